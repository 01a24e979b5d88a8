// The published resources on arbitrary input, as they arrive: the first byte says how the rest
// is read.
//   0: a peer's "resources" event data ({"resources":[...]}) or a saved list ([...]);
//   1: a resource line of qix.conf ("TYPE[/SERVICE] TARGET NAME [| DESCRIPTION]").
// Whatever is accepted is written as the resources message, which must read back strictly as
// the same list, make access rules, and print again to the same text (a list that is kept,
// saved or passed on is never refused the next time it is read).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/local.h"
#include "platform/json.h"
#include "platform/text.h"
#include "tunnel/policy.h"

namespace {

constexpr int TOKS = 2048;
constexpr size_t INPUT_MAX = 16384;

bool same(const qix_res &a, const qix_res &b)
{
    return !strcmp(a.name, b.name) && !strcmp(a.target, b.target) && !strcmp(a.type, b.type) &&
           !strcmp(a.service, b.service) && !strcmp(a.desc, b.desc) && !strcmp(a.path, b.path);
}

// The list written, read back and written again.
void round_trip(const qix_res *list, int n)
{
    qix_out out = {};
    qix_res_json(&out, list, n);
    if (out.failed) {
        qix_out_free(&out);
        return;
    }
    std::vector<qix_json_tok> toks(TOKS);
    qix_json_doc doc;
    std::vector<qix_res> back(QIX_RES_LIST_MAX);
    if (qix_json_parse(&doc, out.data, out.len, toks.data(), TOKS) != 0)
        abort(); // the message is not JSON
    char err[200] = "";
    int m = qix_res_parse(&doc, 0, back.data(), QIX_RES_LIST_MAX, err, sizeof err);
    if (m != n)
        abort(); // a list that was accepted does not read back
    for (int i = 0; i < n; i++)
        if (!same(list[i], back[i]))
            abort();
    char *canon = qix_res_normalize(out.data, out.len);
    if (!canon)
        abort();
    bool fixed = false;
    for (int i = 0; i < n; i++)
        fixed = fixed || list[i].fixed;
    if (!fixed && strcmp(canon, out.data) != 0)
        abort(); // the written form is not its own normal form
    free(canon);
    static qix_policy policy;
    if (qix_res_rules(&policy, list, n) != 0)
        abort(); // checked resources that make no rules
    qix_out_free(&out);
}

void as_message(const char *text, size_t len)
{
    std::vector<qix_json_tok> toks(TOKS);
    qix_json_doc doc;
    if (qix_json_parse(&doc, text, len, toks.data(), TOKS) != 0)
        return;
    int arr = toks[0].type == QIX_JSON_OBJ ? qix_json_get(&doc, 0, "resources") : 0;
    std::vector<qix_res> list(QIX_RES_LIST_MAX);
    char err[200] = "";
    int n = qix_res_parse(&doc, arr, list.data(), QIX_RES_LIST_MAX, err, sizeof err);
    if (n < 0) {
        if (!err[0])
            abort(); // refused without a reason
        return;
    }
    round_trip(list.data(), n);
}

void as_line(const char *text)
{
    qix_res r;
    char err[200] = "";
    if (qix_res_from_line(&r, text, err, sizeof err) < 0) {
        if (!err[0])
            abort();
        return;
    }
    if (!r.fixed)
        abort();
    round_trip(&r, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > INPUT_MAX)
        return 0;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    if (data[0] & 1)
        as_line(text.data());
    else
        as_message(text.data(), size - 1);
    return 0;
}
