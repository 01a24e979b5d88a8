// The node's NAT state: when probes run (login, new probe servers or keys, a network change,
// UDP reopened, retries after a failure: four quick ones, then a slow pace for as long as it
// fails), what a finished probe leaves in the node, the candidate addresses a peer may reach it
// under, and settling: the report to the platform, the deferred login callback and the
// UDP-ready hook.
//
// Candidates, at most 16, in this order: "host6" (with an IPv6 socket), "mapped" (a port
// mapping held), "srflx" and "pred" (a usable probe result), "host4".
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/nat/nat.h"
#include "node/core/node.h"
#include "qix/call.h"
#include "platform/json.h"
#include "platform/log.h"

// nat->retries indexes the table below and stops counting at this value, which keeps the index
// inside it.
constexpr int RETRIES = 4;
constexpr int64_t AGAIN_S[RETRIES] = {5, 20, 60, 180};
// Past the quick retries a node whose UDP still fails keeps measuring at this pace, so that a
// session carried by the WebSocket relay moves back to UDP once it works again.
constexpr int64_t SLOW_AGAIN_S = 300;
constexpr int32_t NODE_ALLOC_SOCKETS = 4;
constexpr int IF_LOOKED_AT = 64;
constexpr size_t TEST_HOST6_MAX = 255;
constexpr uint16_t PRED_PORT_MIN = 1025;

// ---- host addresses -----------------------------------------------------------------------

static int usable4(const qix_if_addr *a)
{
    return a->family == AF_INET && !a->loopback && a->addr[0] != 127 &&
           !(a->addr[0] == 169 && a->addr[1] == 254);
}

static int usable6(const qix_if_addr *a)
{
    static const uint8_t zero[16] = {}, v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const uint8_t *b = a->addr;
    if (a->family != AF_INET6 || a->loopback || memcmp(b, zero, 16) == 0)
        return 0;
    if (memcmp(b, zero, 15) == 0 && b[15] == 1) // ::1
        return 0;
    if (memcmp(b, v4mapped, 12) == 0 || memcmp(b, zero, 12) == 0) // ::ffff:a.b.c.d, ::a.b.c.d
        return 0;
    // The mask keeps the top two bits of the second byte, so fe80 through febf match; fec0 through
    // feff fall to the next test.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) // fe80::/10
        return 0;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) // fec0::/10
        return 0;
    return b[0] != 0xFF && (b[0] & 0xFE) != 0xFC; // ff00::/8, fc00::/7
}

// Returns how many addresses it wrote, in the order of the interface list. Ports stay 0 for the
// caller to set; a null list_fn gives 0.
static int gather_host(qix_node_if_list_fn list_fn, int family, sockaddr_storage *out, int max)
{
    qix_if_addr list[IF_LOOKED_AT];
    int n = list_fn ? list_fn(list, IF_LOOKED_AT) : 0, count = 0;
    for (int i = 0; i < n && count < max; i++) {
        // The whole storage is cleared because add_cand compares it byte by byte; leftover bytes
        // would make equal addresses look different. A skipped interface leaves count alone, so
        // its slot is used again.
        memset(&out[count], 0, sizeof out[count]);
        if (family == AF_INET && usable4(&list[i])) {
            auto *s = reinterpret_cast<sockaddr_in *>(&out[count++]);
            s->sin_family = AF_INET;
            memcpy(&s->sin_addr, list[i].addr, 4);
        } else if (family == AF_INET6 && usable6(&list[i])) {
            auto *s = reinterpret_cast<sockaddr_in6 *>(&out[count++]);
            s->sin6_family = AF_INET6;
            memcpy(&s->sin6_addr, list[i].addr, 16);
        }
    }
    return count;
}

int qix_gather_host4(sockaddr_storage *out, int max) { return gather_host(qix_if_list, AF_INET, out, max); }
int qix_gather_host6(sockaddr_storage *out, int max) { return gather_host(qix_if_list, AF_INET6, out, max); }

// ---- candidates ---------------------------------------------------------------------------

static void set_port(sockaddr_storage *a, uint16_t port)
{
    if (a->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
}

// Adds an address once, whatever its type, so the first caller wins: on a host with a public
// address and an unchanged port, "srflx" is kept and the equal "host4" is dropped. The order of
// calls in gather therefore decides the label, and also who loses when the list is full.
static void add_cand(qix_node_nat *nat, const char *type, const sockaddr_storage *addr)
{
    if (nat->ncand >= QIX_CANDS_MAX)
        return;
    for (int i = 0; i < nat->ncand; i++)
        if (memcmp(&nat->cands[i].addr, addr, sizeof *addr) == 0)
            return;
    qix_cand *c = &nat->cands[nat->ncand++];
    memset(c, 0, sizeof *c);
    snprintf(c->type, sizeof c->type, "%s", type);
    c->addr = *addr;
}

static void add_v4(qix_node_nat *nat, const char *type, uint32_t ip, uint16_t port)
{
    sockaddr_storage ss = {};
    auto *s = reinterpret_cast<sockaddr_in *>(&ss);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = ip;
    s->sin_port = htons(port);
    add_cand(nat, type, &ss);
}

static void add_test_host6(qix_node *node)
{
    const char *v = getenv("QIX_TEST_HOST6");
    if (!v || !*v)
        return;
    char list[TEST_HOST6_MAX + 1];
    // strtok_r writes into its input, so it works on a copy and leaves the environment untouched.
    // Text past 255 characters is cut.
    snprintf(list, sizeof list, "%s", v);
    char *save = nullptr;
    for (char *tok = strtok_r(list, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        sockaddr_storage ss = {};
        auto *s = reinterpret_cast<sockaddr_in6 *>(&ss);
        if (inet_pton(AF_INET6, tok, &s->sin6_addr) != 1)
            continue;
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(node->port6);
        add_cand(&node->nat, "host6", &ss);
    }
}

static void gather(qix_node *node)
{
    qix_node_nat *nat = &node->nat;
    sockaddr_storage host[QIX_HOST_CANDS_MAX];
    nat->ncand = 0;
    if (node->fd6 >= 0) {
        int n = gather_host(node->if_list, AF_INET6, host, QIX_HOST_CANDS_MAX);
        for (int i = 0; i < n; i++) {
            set_port(&host[i], node->port6);
            add_cand(nat, "host6", &host[i]);
        }
        add_test_host6(node);
    }
    const char *only6 = getenv("QIX_TEST_ONLY_HOST6");
    if (only6 && *only6)
        return;
    sockaddr_in mapped;
    if (node_portmap_cand(node, &mapped))
        add_v4(nat, "mapped", mapped.sin_addr.s_addr, ntohs(mapped.sin_port));
    // have_result is also set after a failed probe, so udp_ok has to be tested with it.
    if (nat->have_result && nat->udp_ok) {
        add_v4(nat, "srflx", nat->pub_ip, nat->pub_port);
        if (nat->pred_port)
            add_v4(nat, "pred", nat->pub_ip, nat->pred_port);
    }
    int n = gather_host(node->if_list, AF_INET, host, QIX_HOST_CANDS_MAX);
    for (int i = 0; i < n; i++) {
        set_port(&host[i], node->port4);
        add_cand(nat, "host4", &host[i]);
    }
}

// The port mapping calls this when a delivered result adds, changes or removes the mapping; it
// renews the list without the report and callbacks of settle.
void node_nat_regather(qix_node *node)
{
    gather(node);
    QIX_LOGI("nat: %d candidates", (int)node->nat.ncand);
}

// ---- settling -----------------------------------------------------------------------------

static void settle(qix_node *node)
{
    // Runs after a finished probe, and at once when none could start. The candidates come first so
    // that the hooks below see the new list.
    qix_node_nat *nat = &node->nat;
    gather(node);
    char srflx[QIX_ADDR_TEXT] = "-";
    if (nat->have_result && nat->udp_ok)
        for (int i = 0; i < nat->ncand; i++)
            if (strcmp(nat->cands[i].type, "srflx") == 0)
                qix_addr_str(reinterpret_cast<sockaddr *>(&nat->cands[i].addr), srflx, sizeof srflx);
    QIX_LOGI("nat: udp=%d map=%s alloc=%s filter=%s srflx=%s cands=%d", (int)nat->udp_ok,
             qix_nat_mapping_str(nat->mapping), qix_nat_alloc_str(nat->alloc),
             qix_nat_filter_str(nat->filter), srflx, (int)nat->ncand);
    // Before login the flag stays set, so a later settle can still act on it. It is cleared before
    // the hook, so a settle reached from the hook does not repeat it.
    if (node->paths_changed && node->logged_in) {
        node->paths_changed = 0;
        if (node->call_ops.repunch)
            node->call_ops.repunch(node);
    }
    if (node->logged_in)
        qix_node_report_nat(node);
    // Cleared before the callback, so it fires once. The wait ends even if the node is no longer
    // logged in, but then on_login is not called.
    if (nat->login_wait) {
        nat->login_wait = 0;
        if (node->logged_in && node->cbs.on_login)
            node->cbs.on_login(node, node->cbs_arg);
    }
    if (nat->udp_ready_wait) {
        nat->udp_ready_wait = 0;
        if (node->udp_ready.fn)
            node->udp_ready.fn(node, node->udp_ready.arg);
    }
}

// ---- probing ------------------------------------------------------------------------------

static void probe_done(int ok, const qix_nat_result *r, void *arg);

static void cancel_probe(qix_node *node)
{
    qix_natprobe_cancel(static_cast<qix_natprobe *>(node->nat.probe));
    node->nat.probe = nullptr;
}

// 1 when a probe started: it needs probe servers, today's probe key and the IPv4 socket.
static int start_probe(qix_node *node)
{
    // A running probe is dropped before the checks, so a node has at most one, and a return of 0
    // leaves none.
    cancel_probe(node);
    const qix_day_key *key = node_day_key(node, node->probe_keys);
    if (node->probe_count < 1 || !key || node->fd4 < 0)
        return 0;
    qix_natprobe_cfg c;
    qix_natprobe_cfg_init(&c);
    c.nservers = node->probe_count < QIX_NATPROBE_SERVERS ? node->probe_count : QIX_NATPROBE_SERVERS;
    memcpy(c.servers, node->probe, (size_t)c.nservers * sizeof c.servers[0]);
    memcpy(c.probe_key, key->key, sizeof c.probe_key);
    memcpy(c.ticket, node->ticket, sizeof c.ticket);
    c.clock_offset = node->clock_offset;
    // With 0 sockets the allocation test is left out; probe_succeeded then keeps the earlier
    // allocation result.
    c.alloc_sockets = node->nat.mapping_only ? 0 : NODE_ALLOC_SOCKETS;
    // The probe uses the node's own socket, so the public port it finds can be compared with port4
    // in port_kept. Datagrams reach it through node_nat_input.
    c.sock = node->fd4;
    node->nat.probe = qix_natprobe_start(node->loop, &c, probe_done, node);
    // c holds the probe key and the ticket, which should not remain on the stack.
    qix_wipe(&c, sizeof c);
    return node->nat.probe != nullptr;
}

static void retry_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    // The timer has fired. probe_failed arms a new one only when retry_t is null, so a stale
    // pointer would end the retries.
    node->nat.retry_t = nullptr;
    if (!node->nat.probe && node->fd4 >= 0)
        start_probe(node);
}

static void clear_class(qix_node_nat *nat)
{
    nat->mapping = nat->alloc = nat->filter = nat->ip_varies = 0;
    nat->delta = 0;
    nat->block[0] = nat->block[1] = 0;
    nat->open = 0;
    nat->alloc_known = 0;
}

static void probe_failed(qix_node *node)
{
    qix_node_nat *nat = &node->nat;
    clear_class(nat);
    nat->udp_ok = 0;
    nat->pub_ip = 0;
    nat->pub_port = 0;
    nat->pred_port = 0;
    nat->port_kept = 0;
    // A timer already pending is kept, so a failure from another trigger neither delays it nor
    // uses up a step.
    if (!nat->retry_t) {
        // First failure: retries is 0, the wait is 5 s and the count becomes 1. Fifth: retries is
        // 4, the table is not read and the wait is 300 s.
        int64_t again_s = nat->retries < RETRIES ? AGAIN_S[nat->retries++] : SLOW_AGAIN_S;
        nat->retry_t = qix_timer_add(node->loop, again_s * 1000, retry_cb, node);
    }
    nat->mapping_only = 0;
    // Failure counts as a result too: later logins stop waiting for a probe, and udp_ok tells the
    // two outcomes apart.
    nat->have_result = 1;
}

// The port that the next fresh mapping will get, from the last answered allocation socket.
static uint16_t predict(const qix_nat_result *r)
{
    if (r->alloc != QIX_ALLOC_SEQUENTIAL || !r->delta)
        return 0;
    for (int i = (int)r->nalloc - 1; i >= 0; i--) {
        if (!r->alloc_answered[i])
            continue;
        // 40000 with a delta of 2 gives 40002. The sum is wider than 16 bits, so 65530 plus 10
        // gives 65540 and is refused instead of wrapping to port 4.
        uint32_t p = (uint32_t)r->alloc_mapped[i] + r->delta;
        return p >= PRED_PORT_MIN && p <= 65535 ? (uint16_t)p : 0;
    }
    return 0;
}

static void probe_succeeded(qix_node *node, const qix_nat_result *r)
{
    qix_node_nat *nat = &node->nat;
    // Read now, since mapping_only is cleared below; the previous values are likewise saved before
    // they are overwritten.
    int measured_alloc = !nat->mapping_only;
    int prev_ok = nat->have_result && nat->udp_ok;
    uint8_t prev_alloc = nat->alloc;
    uint16_t prev_block[2] = {nat->block[0], nat->block[1]};
    uint32_t prev_ip = nat->pub_ip;
    nat->mapping = r->mapping;
    nat->open = r->open;
    nat->ip_varies = r->ip_varies;
    nat->at = r->at;
    if (measured_alloc) {
        nat->alloc = r->alloc;
        nat->filter = r->filter;
        nat->delta = r->delta;
        nat->block[0] = r->block[0];
        nat->block[1] = r->block[1];
    }
    nat->udp_ok = 1;
    nat->pub_ip = r->mapped_addr[0].sin_addr.s_addr;
    nat->pub_port = ntohs(r->mapped_addr[0].sin_port);
    uint16_t merged[2];
    // Two runs may each see a part of a port block, so their ranges are joined, provided both
    // found block allocation behind the same public address. Anything but 0 from the merge keeps
    // the new range.
    if (prev_ok && measured_alloc && prev_alloc == QIX_ALLOC_BLOCK && nat->alloc == QIX_ALLOC_BLOCK &&
        prev_ip == nat->pub_ip && qix_nat_block_merge(prev_block, nat->block, merged) == 0) {
        nat->block[0] = merged[0];
        nat->block[1] = merged[1];
    }
    // With port4 and pub_port both 5000 this is still 0 unless the mapping is QIX_MAP_EIM or the
    // node is open.
    nat->port_kept = nat->pub_port == node->port4 && (nat->mapping == QIX_MAP_EIM || nat->open);
    nat->pred_port = measured_alloc ? predict(r) : 0;
    nat->alloc_known = nat->alloc != QIX_ALLOC_UNKNOWN;
    nat->retries = 0;
    nat->mapping_only = 0;
    nat->have_result = 1;
}

void node_nat_probe_done(qix_node *node, int ok, const qix_nat_result *r)
{
    node->nat.probe = nullptr; // the run freed itself
    // Has to be read before probe_succeeded sets udp_ok. The first probe of a node does not count
    // as a recovery.
    int udp_was_failing = node->nat.have_result && !node->nat.udp_ok;
    if (ok)
        probe_succeeded(node, r);
    else
        probe_failed(node);
    settle(node);
    // Calls that fell back to the WebSocket relay while UDP failed start again over UDP.
    if (ok && udp_was_failing)
        qix_node_ws_calls_udp_back(node);
}

static void probe_done(int ok, const qix_nat_result *r, void *arg)
{
    node_nat_probe_done(static_cast<qix_node *>(arg), ok, r);
}

// 1 when a probe started and settling follows later; 0 when none could, and settle has already
// run, so a waiting login is not left hanging.
int node_nat_refresh(qix_node *node)
{
    if (start_probe(node))
        return 1;
    settle(node);
    return 0;
}

int node_nat_measure_missing(qix_node *node)
{
    // The conditions of start_probe are tested here as well, because node_nat_refresh would settle
    // and send a report even when no probe can start.
    if (node->nat.have_result || node->nat.probe || !node->logged_in || node->fd4 < 0 ||
        node->probe_count < 1 || !node_day_key(node, node->probe_keys))
        return 0;
    QIX_LOGI("nat: measuring now that the probe servers and keys are known");
    return node_nat_refresh(node);
}

void node_nat_login(qix_node *node)
{
    if (node->fd4 < 0) {
        if (node->logged_in && node->cbs.on_login)
            node->cbs.on_login(node, node->cbs_arg);
        return;
    }
    int waits = !node->nat.have_result;
    // Set before the refresh: if no probe can start, the refresh settles at once and makes the
    // callback itself.
    if (waits)
        node->nat.login_wait = 1;
    node_nat_refresh(node);
    // Tests the saved value, because the refresh may already have made the callback for a waiting
    // login.
    if (!waits && node->logged_in && node->cbs.on_login)
        node->cbs.on_login(node, node->cbs_arg);
}

void node_nat_cancel(qix_node *node)
{
    cancel_probe(node);
    qix_timer_cancel(node->loop, node->nat.retry_t);
    node->nat.retry_t = nullptr;
}

int node_nat_input(qix_node *node, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    return qix_natprobe_input(static_cast<qix_natprobe *>(node->nat.probe), fd, data, len, from);
}
