// The reader of one element of a pushed mapping list.
#include "pmap_rec.h"

#include <cstdio>
#include <cstring>

#include "node/core/node.h"
#include "platform/json.h"

namespace {

// 1 to 19 decimal digits: 0, or -1.
int id_parse(const char *text, uint64_t *out)
{
    size_t n = strlen(text);
    // The largest 19-digit value, 9999999999999999999, is below 2^64, so the sum below can't wrap.
    // A 20-digit number could, and is refused even where it would fit.
    if (n < 1 || n > 19)
        return -1;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (uint64_t)(text[i] - '0');
    }
    *out = v;
    return 0;
}

} // namespace

int qix_pmap_read_one(const qix_json_doc *doc, int obj, int hosted, int64_t now_s, qix_pmap_rec *m)
{
    memset(m, 0, sizeof *m);
    // Index 0 is a real forward, so the zeroing above can't stand for "none".
    m->fwd = -1;
    char id[QIX_PMAP_ID_TEXT_MAX + 1], rev[QIX_PMAP_ID_TEXT_MAX + 1], dev[QIX_PMAP_ID_TEXT_MAX + 1];
    int64_t lport, tport;
    if (qix_json_get_str(doc, obj, "mapping_id", id, sizeof id) < 1 ||
        qix_json_get_str(doc, obj, "revision", rev, sizeof rev) < 1 ||
        qix_json_get_str(doc, obj, "device_id", dev, sizeof dev) < 1 ||
        qix_json_get_str(doc, obj, "listen_host", m->lhost, sizeof m->lhost) < 1 ||
        qix_json_get_str(doc, obj, "target_host", m->thost, sizeof m->thost) < 1 ||
        qix_json_get_int(doc, obj, "listen_port", 1, 65535, &lport) < 0 ||
        qix_json_get_int(doc, obj, "target_port", 1, 65535, &tport) < 0 ||
        !qix_json_eq(doc, qix_json_get(doc, obj, "kind"), hosted ? "public" : "local"))
        return 0;
    // Ids 0 and device numbers that parse to 0 are refused, while revision 0 is accepted.
    if (id_parse(id, &m->id) < 0 || id_parse(rev, &m->rev) < 0 || !m->id ||
        !(m->device = qix_number_parse(dev)))
        return 0;
    m->lport = (int32_t)lport;
    m->tport = (int32_t)tport;
    // A mapping without "enabled" counts as enabled.
    int enabled = 1;
    int tok = qix_json_get(doc, obj, "enabled");
    if (tok >= 0)
        qix_json_bool(doc, tok, &enabled);
    m->enabled = enabled;
    int64_t kbps = 0, exp = 0;
    qix_json_get_int(doc, obj, "rate_kbps", 0, QIX_PMAP_RATE_KBPS_MAX, &kbps);
    // Widened before multiplying: the highest rate, 2097152, gives 2147483648, which fits 32 bits.
    // From 4194304 up the field would wrap without the clamp, and a wrap to 0 would mean no limit.
    uint64_t rate = (uint64_t)kbps * 1024u;
    m->rate = rate > UINT32_MAX ? UINT32_MAX : (uint32_t)rate;
    // An entry that does not fit, does not parse or is empty, or one past the limit, makes the
    // whole list bad: dropping it would leave another list than the one asked for, or an empty
    // one, which lets everybody in.
    int arr = qix_json_get(doc, obj, "allow_from");
    for (int i = 0, item; arr >= 0 && !m->bad_allow && (item = qix_json_item(doc, arr, i)) >= 0; i++) {
        if (m->allow_count >= QIX_PMAP_ALLOW_MAX) {
            m->bad_allow = 1;
            break;
        }
        // Each entry is read straight into the next free slot, and the count moves on only once it
        // is accepted, so a refused entry is wiped and never counted.
        char *a = m->allow[m->allow_count];
        if (qix_json_str(doc, item, a, QIX_PMAP_ALLOW_LEN + 1) > 0 && qix_pmap_allow_ok(a)) {
            m->allow_count++;
            continue;
        }
        a[0] = 0;
        m->bad_allow = 1;
    }
    // A string or number here is no list and must not pass for an empty one; null counts as no
    // allow list.
    if (arr >= 0 && doc->toks[arr].type != QIX_JSON_ARR && doc->toks[arr].type != QIX_JSON_NULL)
        m->bad_allow = 1;
    qix_json_get_int(doc, obj, "expires_at", 0, INT64_MAX, &exp);
    m->expiry = exp;
    // The expiry second itself already counts as expired, whatever "enabled" says.
    if (m->expiry && now_s >= m->expiry)
        m->enabled = 0;
    if (hosted && strcmp(m->lhost, "0.0.0.0") == 0)
        snprintf(m->lhost, sizeof m->lhost, "::");
    snprintf(m->spec, sizeof m->spec, strchr(m->lhost, ':') ? "[%s]:%lld:%s:%lld" : "%s:%lld:%s:%lld",
             m->lhost, (long long)m->lport, m->thost, (long long)m->tport);
    return 1;
}

