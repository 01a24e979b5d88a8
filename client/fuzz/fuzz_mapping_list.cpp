// A pushed mapping list (the platform's "mapping_list" reply) on arbitrary input, read as the
// executor reads each page: the first byte's low bit says whether this node is a hosted executor
// (public mappings) or not (local ones), the rest is the reply as the signalling channel hands it
// over. Every element that is taken must be a whole mapping the executor can carry out: an id,
// a device number with its check digit, ports in range, a forward text that fits, and an allow
// list each of whose entries the executor's own rule takes, which the user's check of the same
// list takes too (one rule for both), and which makes the same number of access rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/sig.h"
#include "engine/pub/pubport.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/text.h"
#include "pmap_rec.h"
#include "tunnel/policy.h"

namespace {

constexpr size_t INPUT_MAX = 32768;
constexpr int64_t NOW_S = 1767225600; // the executor's clock: some mappings have expired by then

void check(const qix_pmap_rec &m, int hosted)
{
    char num[32];
    snprintf(num, sizeof num, "%llu", (unsigned long long)m.device);
    if (!m.id || qix_number_parse(num) != m.device)
        abort(); // no mapping id, or a device number that does not read back
    if (m.lport < 1 || m.lport > 65535 || m.tport < 1 || m.tport > 65535)
        abort();
    if (!m.lhost[0] || !m.thost[0])
        abort();
    char spec[sizeof m.spec + 64];
    snprintf(spec, sizeof spec, strchr(m.lhost, ':') ? "[%s]:%d:%s:%d" : "%s:%d:%s:%d", m.lhost,
             (int)m.lport, m.thost, (int)m.tport);
    if (strcmp(spec, m.spec) != 0)
        abort(); // the text a mapping is shown and compared by is not the whole mapping
    if (hosted && strcmp(m.lhost, "0.0.0.0") == 0)
        abort(); // a hosted public port listens on both families
    if (m.expiry && NOW_S >= m.expiry && m.enabled)
        abort(); // expired, yet carried out
    if (m.allow_count < 0 || m.allow_count > QIX_PMAP_ALLOW_MAX)
        abort();
    std::string list;
    for (int i = 0; i < m.allow_count; i++) {
        const char *a = m.allow[i];
        qix_rule rule;
        if (!a[0] || !qix_pmap_allow_ok(a) || qix_pub_allow_why(a, &rule) != nullptr)
            abort(); // an entry kept that the rule refuses
        if (rule.port_lo != 0 || rule.port_hi != 65535)
            abort(); // a visitor is matched by address alone
        list += (i ? "," : "") + std::string(a);
    }
    // A whole list the executor carries out is one the user could have given.
    if (!m.bad_allow && m.allow_count) {
        qix_out why = {};
        if (list.size() <= QIX_PMAP_ALLOW_TEXT_MAX && qix_pmap_allow_list_check("", list.c_str(), &why) != 0)
            abort();
        qix_out_free(&why);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > INPUT_MAX)
        return 0;
    int hosted = data[0] & 1;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    size_t len = size - 1;
    size_t ntok = len / 2 + 2;
    if (ntok > QIX_SIG_TOKENS_MAX)
        ntok = QIX_SIG_TOKENS_MAX;
    std::vector<qix_json_tok> toks(ntok);
    qix_json_doc doc;
    if (qix_json_parse(&doc, text.data(), len, toks.data(), (int)ntok) != 0 || doc.ntok < 1 ||
        toks[0].type != QIX_JSON_OBJ)
        return 0;
    int reply = qix_json_get(&doc, 0, "data");
    int arr = reply >= 0 ? qix_json_get(&doc, reply, "mappings") : -1;
    static qix_pmap_rec m; // large: not on the stack
    for (int i = 0, item, taken = 0; arr >= 0 && taken < QIX_PMAP_MAX &&
                                     (item = qix_json_item(&doc, arr, i)) >= 0;
         i++) {
        if (!qix_pmap_read_one(&doc, item, hosted, NOW_S, &m))
            continue;
        taken++;
        check(m, hosted);
    }
    return 0;
}
