// Helpers of the command tests: a text the library returned, taken and freed, and whether a
// text parses whole with the project's strict JSON reader.
#pragma once
#include <string>
#include <vector>

#include "platform/json.h"
#include "qix/qix.h"

namespace jsoncheck {

inline std::string take(char *text)
{
    std::string s = text ? text : "";
    qix_free(text);
    return s;
}

inline bool strict_ok(const std::string &text)
{
    std::vector<qix_json_tok> toks(4096);
    qix_json_doc doc;
    return qix_json_parse(&doc, text.data(), text.size(), toks.data(), (int)toks.size()) == 0;
}

} // namespace jsoncheck
