// Server lists from outside the platform: when no server answers for a long time (or the list
// has expired), the node downloads the signed list from the HTTPS URLs the list names and reads
// it from the TXT records of its DNS names through public DNS-over-HTTPS resolvers.
//
// Rounds are spaced by an interval that doubles from 1 minute to 1 hour (a login resets it);
// at most 16 requests are in flight. An accepted list reconnects at once.
#include "node/core/node.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/dns.h"
#include "channel/http.h"
#include "platform/log.h"

// Decides when to look for a list elsewhere, sends a round of requests and hands the bodies to
// node_server_list_update. node_sources_check starts a round only while the node is logged out,
// has no request in flight and is past its waiting time. Each request occupies a slot in
// node->srcs from start_get until src_done, and src_inflight counts them. An installed list leads
// straight to a reconnect, while a refused one leaves the matter to a later round.
constexpr int64_t SOURCES_AFTER_MS = 600000;
constexpr int32_t ROUND_FIRST_MS = 60000;
constexpr int32_t ROUND_MAX_MS = 3600000;
constexpr size_t HTTPS_BODY_MAX = 131072;
constexpr size_t DOH_BODY_MAX = 65536;
constexpr int64_t SOURCE_TIMEOUT_MS = 15000;
constexpr size_t B64_TEXT_MAX = 174761; // what 131072 bytes encode to
constexpr size_t DNS_QUERY_MAX = 300;
constexpr int RESOLVERS_MAX = 8;
constexpr size_t RESOLVER_TEXT_MAX = 511;

static const char *const k_builtin_resolvers[] = {
    "1.1.1.1:443=cloudflare-dns.com",
    "8.8.8.8:443=dns.google",
    "9.9.9.9:443=dns.quad9.net",
    "1.0.0.1:443=cloudflare-dns.com",
};

// Takes an item of the form address=host name. The result is added to the caller's count, so a bad
// item gives 0 and the next one overwrites its place. host must have room for 128 bytes, hence the
// limit of 127.
static int add_resolver(const char *item, sockaddr_storage *addr, char *host)
{
    const char *eq = strchr(item, '=');
    if (!eq || !eq[1] || (size_t)(eq - item) >= QIX_ADDR_TEXT || strlen(eq + 1) > 127)
        return 0;
    char text[QIX_ADDR_TEXT];
    snprintf(text, sizeof text, "%.*s", (int)(eq - item), item);
    if (qix_addr_parse(text, addr) < 0)
        return 0;
    snprintf(host, 128, "%s", eq + 1);
    return 1;
}

// Null selects the built-in resolvers. A text without one valid item gives 0 instead of falling
// back to them, and ask_doh then sends nothing.
int node_doh_resolvers(const char *text, sockaddr_storage *addrs, char (*hosts)[128], int max)
{
    int n = 0;
    if (!text) {
        for (const char *item : k_builtin_resolvers)
            if (n < max)
                n += add_resolver(item, &addrs[n], hosts[n]);
        return n;
    }
    // strtok_r writes into its input, so it works on a copy, which holds at most 511 bytes of the
    // text.
    char copy[RESOLVER_TEXT_MAX + 1];
    snprintf(copy, sizeof copy, "%s", text);
    char *save = nullptr;
    for (char *p = strtok_r(copy, ", \t", &save); p && n < max; p = strtok_r(nullptr, ", \t", &save))
        n += add_resolver(p, &addrs[n], hosts[n]);
    return n;
}

static uint32_t random_below(uint32_t n)
{
    uint32_t r = 0;
    qix_random(&r, sizeof r);
    return (uint32_t)(((uint64_t)r * n) >> 32);
}

// The environment value counts only when all of it is a number of 0 or more: "5000" is taken,
// while "5s" and "-1" leave the ten minutes in force.
static int64_t sources_after_ms()
{
    const char *v = getenv("QIX_TEST_SOURCES_AFTER_MS");
    if (v && *v) {
        char *end;
        long long ms = strtoll(v, &end, 10);
        if (*end == '\0' && ms >= 0)
            return ms;
    }
    return SOURCES_AFTER_MS;
}

// ---- answers ------------------------------------------------------------------------------

static int is_b64_text(const uint8_t *p, size_t len)
{
    if (len == 0)
        return 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return 0;
    }
    return 1;
}

// A signed blob, or base64url text of one (trailing line ends and blanks cut); 1 when taken.
static int try_list(qix_node *node, const uint8_t *p, size_t len, const char *label)
{
    size_t n = len;
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r' || p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
    // Anything outside the base64url alphabet is taken as a raw blob and passed with its full
    // length, since trailing bytes that look like blanks may belong to it.
    if (!is_b64_text(p, n))
        return node_server_list_update(node, p, len, label);
    if (n > B64_TEXT_MAX)
        return 0;
    // Rounds up for an incomplete last group: 6 characters give room for 6 bytes, though they
    // decode to 4.
    size_t cap = n / 4 * 3 + 3;
    auto *blob = static_cast<uint8_t *>(malloc(cap));
    if (!blob)
        return 0;
    int got = qix_b64url_decode((const char *)p, n, blob, cap);
    int r = got > 0 ? node_server_list_update(node, blob, (size_t)got, label) : 0;
    free(blob);
    return r;
}

// Carries the node through the TXT walk. Once a record has been installed, taken makes on_txt pass
// over the remaining ones.
struct txt_ctx {
    qix_node *node;
    const char *label;
    int taken;
};

static void on_txt(const uint8_t *text, size_t len, void *arg)
{
    auto *t = static_cast<txt_ctx *>(arg);
    if (!t->taken)
        t->taken = try_list(t->node, text, len, t->label);
}

static void src_done(int status, const uint8_t *body, size_t len, const char *error, void *arg)
{
    auto *slot = static_cast<qix_node_src *>(arg);
    qix_node *node = slot->node;
    char label[QIX_SOURCE_LABEL_MAX + 1];
    // The slot may be reused once req is cleared, so the label is copied while it still belongs to
    // this request.
    memcpy(label, slot->label, sizeof label);
    int doh = slot->doh;
    slot->req = nullptr; // the request frees itself after this call
    // Slot and count are given back before the list is handled, so code reached through
    // node_reconnect_now finds both up to date.
    node->src_inflight--;
    int taken = 0;
    if (status == 200 && doh) {
        txt_ctx t = {node, label, 0};
        if (qix_dns_txt_answers(body, len, on_txt, &t) <= 0)
            QIX_LOGD("server list: %s: no TXT answer", label);
        taken = t.taken;
    } else if (status == 200) {
        taken = try_list(node, body, len, label);
    } else if (doh) {
        QIX_LOGD("server list: %s: %s", label, error ? error : "HTTP error");
    } else {
        QIX_LOGD("server list: %s: %s (%d)", label, error ? error : "HTTP error", status);
    }
    // The same list from a second source is refused for its serial, so it does not cause another
    // reconnect.
    if (taken)
        node_reconnect_now(node);
}

// ---- rounds -------------------------------------------------------------------------------

static qix_node_src *free_slot(qix_node *node)
{
    for (auto &s : node->srcs)
        if (!s.req)
            return &s;
    return nullptr;
}

// 1 when the request started, 0 when it could not, -1 when no slot is left.
static int start_get(qix_node *node, const char *url, const sockaddr_storage *addr, int doh,
                     const char *label)
{
    qix_node_src *slot = free_slot(node);
    if (!slot)
        return -1;
    slot->node = node;
    slot->doh = doh;
    snprintf(slot->label, sizeof slot->label, "%s", label);
    slot->req = qix_http_get(node->loop, url, addr,
                             doh ? "application/dns-message" : "application/octet-stream",
                             doh ? DOH_BODY_MAX : HTTPS_BODY_MAX, SOURCE_TIMEOUT_MS, src_done, slot);
    // A slot counts as taken only through req, so a request that could not start leaves it free.
    // The result 0 lets the round go on to the next source, while -1 ends it.
    if (!slot->req)
        return 0;
    node->src_inflight++;
    return 1;
}

// Sends the same query for one name to at most two resolvers and adds the requests begun to
// *started. A missing resolver or a name that makes no query gives 0, so the round continues with
// the next name; -1 means that the slots ran out.
static int ask_doh(qix_node *node, const char *name, int *started)
{
    sockaddr_storage addrs[RESOLVERS_MAX];
    char hosts[RESOLVERS_MAX][128];
    int n = node_doh_resolvers(node->cfg.doh_servers, addrs, hosts, RESOLVERS_MAX);
    if (n == 0)
        return 0;
    uint8_t query[DNS_QUERY_MAX];
    uint16_t id;
    qix_random(&id, sizeof id);
    int qlen = qix_dns_txt_query(name, id, query, sizeof query);
    if (qlen < 0)
        return 0;
    char b64[qix_b64url_len(DNS_QUERY_MAX) + 1];
    qix_b64url_encode(query, (size_t)qlen, b64);
    int r = (int)random_below((uint32_t)n);
    // Begins at a random resolver and wraps around: of 4, a start at 3 asks 3 and then 0. A single
    // resolver is asked once.
    for (int k = 0; k < (n > 1 ? 2 : 1); k++) {
        int i = (r + k) % n;
        char url[QIX_HTTP_REQUEST_MAX], label[QIX_SOURCE_LABEL_MAX + 1];
        snprintf(url, sizeof url, "https://%.127s/dns-query?dns=%.419s", hosts[i], b64);
        snprintf(label, sizeof label, "DoH %.127s (%.127s)", name, hosts[i]);
        int s = start_get(node, url, &addrs[i], 1, label);
        if (s < 0)
            return -1;
        *started += s;
    }
    return 0;
}

// HTTPS sources come first and may use up the slots before the DNS names get a turn.
static void start_round(qix_node *node, const char *reason)
{
    int started = 0;
    for (int i = 0; i < node->meta.https_count; i++) {
        char label[QIX_SOURCE_LABEL_MAX + 1];
        snprintf(label, sizeof label, "%.399s", node->meta.https[i]);
        int s = start_get(node, node->meta.https[i], nullptr, 0, label);
        if (s < 0)
            break;
        started += s;
    }
    for (int i = 0; i < node->meta.doh_count; i++)
        if (ask_doh(node, node->meta.doh[i], &started) < 0)
            break;
    if (started)
        QIX_LOGI("server list: %s; asking the external channels (%d requests)", reason, started);
}

void node_sources_check(qix_node *node)
{
    if (node->logged_in || node->src_inflight > 0 || node->cfg.no_platform)
        return;
    int64_t now = qix_mono_ms();
    if (node->next_round_ms && now < node->next_round_ms)
        return;
    // Tested before the interval is advanced, so a node without sources does not lengthen its wait
    // for nothing.
    if (node->meta.doh_count == 0 && node->meta.https_count == 0)
        return;
    char reason[64];
    // A zero in offline_since or expires means not set and gives no reason. expires is in Unix
    // seconds, hence the division of the clock.
    if (node->offline_since && now - node->offline_since >= sources_after_ms())
        snprintf(reason, sizeof reason, "no server reachable for %" PRId64 " s",
                 (now - node->offline_since) / 1000);
    else if (node->meta.expires && qix_unix_ms() / 1000 > node->meta.expires)
        snprintf(reason, sizeof reason, "the list has expired");
    else
        return;
    // The interval runs 60, 120, 240, 480, 960 and 1920 seconds, then stays at 3600.
    int32_t interval = node->round_ms <= 0                  ? ROUND_FIRST_MS
                       : node->round_ms >= ROUND_MAX_MS / 2 ? ROUND_MAX_MS
                                                            : node->round_ms * 2;
    node->round_ms = interval;
    // The wait is three to five quarters of the interval, 45 to 75 s for the first. It is set
    // before the round starts, so a round in which no request could start waits as well.
    node->next_round_ms = now + interval * 3 / 4 + random_below((uint32_t)interval / 2 + 1);
    start_round(node, reason);
}

// Resets the slots and the count itself, so a later check finds nothing in flight; the interval
// and the time of the next round stay.
void node_sources_stop(qix_node *node)
{
    for (auto &s : node->srcs) {
        if (s.req)
            qix_http_cancel(s.req);
        s.req = nullptr;
    }
    node->src_inflight = 0;
}
