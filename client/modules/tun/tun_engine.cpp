// The TUN engine's routes and its interface: a route per -T forward; the first route brings the
// interface up (the process's stack owned, the device opened and addressed, timers armed), the
// last route's removal takes it down again.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "node/call/call.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "qix/call.h"
#include "tun_internal.h"

namespace {

constexpr uint32_t DEFAULT_ADDR = 0xC613FF01; // 198.19.255.1
constexpr int IF_ADDRS_MAX = 64;

const qix_tun_session_ops call_layer = {qix_call_open_v, qix_call_udp_send_v,
                                        qix_node_udp_forget_v};

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. mask_of(16) is
// 0xFFFF0000, in host order like the networks it is applied to.
uint32_t mask_of(int prefix) { return prefix ? 0xFFFFFFFFu << (32 - prefix) : 0; }

const char *plural(int n) { return n == 1 ? "" : "s"; }

// Whether a and b agree in their first m bits.
bool agree(uint32_t a, uint32_t b, int m) { return ((a ^ b) & mask_of(m)) == 0; }

// Expects net in host order with its host bits already cleared, as qix_tun_parse leaves it; the
// equality tests against the masked addresses rely on that. Each refusal keeps traffic that
// belongs to this host or to a session's own path out of the TUN.
int route_checks(const qix_tun_settings *s, qix_node *node, const char *spec, uint32_t net,
                 int prefix, char *err, size_t err_len)
{
    uint32_t mask = mask_of(prefix);
    if ((ntohl(s->addr) & mask) == net) {
        snprintf(err, err_len, "-T %s: covers the TUN's own address (tun_addr)", spec);
        return -1;
    }
    qix_if_addr ifs[IF_ADDRS_MAX];
    int n = s->if_list ? s->if_list(ifs, IF_ADDRS_MAX) : qix_if_list(ifs, IF_ADDRS_MAX);
    // A count above the array's size is cut so that the loop stays inside ifs; a negative count
    // skips the loop.
    if (n > IF_ADDRS_MAX)
        n = IF_ADDRS_MAX;
    for (int i = 0; i < n; i++) {
        if (ifs[i].family != AF_INET || ifs[i].loopback)
            continue;
        uint32_t a;
        memcpy(&a, ifs[i].addr, 4);
        int p = (int)ifs[i].prefix;
        if (agree(ntohl(a), net, p < prefix ? p : prefix)) {
            char text[16];
            inet_ntop(AF_INET, ifs[i].addr, text, sizeof text);
            snprintf(err, err_len,
                     "-T %s: meets this host's own network (%s/%d): its own traffic would go "
                     "into the TUN", spec, text, p);
            return -1;
        }
    }
    // The packets of a direct session travel to this address. Routed into the TUN, they would
    // enter the very tunnel they are meant to carry.
    for (qix_call *c = qix_node_calls(node); c; c = qix_call_next(c)) {
        qix_call_info ci;
        qix_call_info_get(c, &ci);
        if (!ci.direct_up || ci.direct_addr.ss_family != AF_INET)
            continue;
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(&ci.direct_addr);
        if ((ntohl(in->sin_addr.s_addr) & mask) == net) {
            char text[16];
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            snprintf(err, err_len, "-T %s: covers %s, the direct address of a session", spec, text);
            return -1;
        }
    }
    return 0;
}

// Takes the stack first, then opens the device, then sets its address; a failure undoes the
// earlier steps in reverse, so the caller finds t->dev null and the stack released. Timers start
// only once nothing can fail any more. No system route is made here: qix_tun_route_add does that
// afterwards.
int iface_up(qix_tun *t, char *err, size_t err_len)
{
    if (tun_stack_take(t) < 0) {
        snprintf(err, err_len, "another qix instance of this program has the TUN (one per process)");
        return -1;
    }
    t->dev = t->dev_ops->open(t->loop, t->s.name, t->s.mtu, t->dev_name, sizeof t->dev_name,
                              tun_on_readable, t, err, err_len);
    if (!t->dev) {
        tun_stack_release(t);
        return -1;
    }
    if (t->dev_ops->addr(t->dev, t->s.addr, err, err_len) < 0) {
        t->dev_ops->close(t->dev);
        t->dev = nullptr;
        tun_stack_release(t);
        return -1;
    }
    tun_tick_start(t);
    // The address is kept in network order, so its bytes in memory already read from left to right
    // as in dotted text.
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&t->s.addr);
    QIX_LOGI("tun: %s up (%d.%d.%d.%d, MTU %d)", t->dev_name, a[0], a[1], a[2], a[3], t->s.mtu);
    tun_stack_arm(t);
    return 0;
}

} // namespace

// Also runs on an engine that never came up, or whose creation failed halfway, which is why the
// endpoints are touched only when owned and the device only when open. Connections and flows go
// before the ports, and the stack is released last, since the steps before it still work on its
// endpoints. In the calls below, the final 1 means all forwards, so the 0 before it picks none.
void tun_iface_down(qix_tun *t)
{
    if (t->owns) {
        tun_conns_reset(t, 0, 1);
        tun_conns_reap(t);
        tun_flows_drop(t, 0, 1);
        tun_ports_close(t);
    }
    tun_timers_stop(t);
    if (t->dev) {
        t->dev_ops->close(t->dev);
        t->dev = nullptr;
        QIX_LOGI("tun: %s down", t->dev_name);
    }
    // Cleared only after the log line above has used it.
    t->dev_name[0] = 0;
    tun_stack_release(t);
}

namespace {

// The system routes of the table through a device opened again after the earlier one failed (a
// route whose system route cannot be made stays in the table, as it was, with a warning).
void routes_restore(qix_tun *t)
{
    // On the very first route the table is still empty and nothing happens. The new route is not
    // in the table yet, so qix_tun_route_add makes its system route separately.
    for (int i = 0; i < t->nroutes; i++) {
        const tun_route *r = &t->routes[i];
        char err[160] = "";
        if (t->dev_ops->route(t->dev, 1, r->net, r->prefix, err, sizeof err) < 0)
            QIX_LOGW("tun: %s: %s", r->spec, err);
        else
            QIX_LOGI("tun: %s through %s again", r->spec, t->dev_name);
    }
}

// Deletes the system route of routes[i] and takes it out of the table (the last one moves in).
void route_remove(qix_tun *t, int i)
{
    // With three routes, removing index 0 moves routes[2] into slot 0 and leaves two. Indexes and
    // pointers into the table are therefore stale after the call, and r must not be used for the
    // old route past the last line.
    tun_route *r = &t->routes[i];
    char err[160] = "";
    // A failed deletion is only logged: the entry leaves the table anyway, so that callers which
    // loop until the table is empty come to an end. With no open device there is nothing to delete
    // through.
    if (t->dev && t->dev_ops->route(t->dev, 0, r->net, r->prefix, err, sizeof err) < 0)
        QIX_LOGW("tun: %s: %s", r->spec, err);
    *r = t->routes[--t->nroutes];
}

} // namespace

// A value out of range is not clamped to the nearer limit: 575 gives 9000, not 576.
int qix_tun_mtu_of(long mtu) { return mtu >= QIX_TUN_MTU_MIN && mtu <= QIX_TUN_MTU_MAX ? (int)mtu : QIX_TUN_MTU_MAX; }

qix_tun *qix_tun_new(qix_loop *loop, qix_node *node, const qix_tun_settings *s,
                     const qix_tun_cbs *cbs, void *arg)
{
    // The braces zero every field. qix_tun_free depends on that when a buffer cannot be allocated,
    // as it then sees no routes, no device and no ownership, and free accepts the null buffers.
    qix_tun *t = new (std::nothrow) qix_tun{};
    if (!t)
        return nullptr;
    t->in_buf = static_cast<uint8_t *>(malloc(TUN_BUF_BYTES));
    t->out_buf = static_cast<uint8_t *>(malloc(TUN_BUF_BYTES));
    t->udp_buf = static_cast<uint8_t *>(malloc(TUN_BUF_BYTES));
    if (!t->in_buf || !t->out_buf || !t->udp_buf) {
        qix_tun_free(t);
        return nullptr;
    }
    t->loop = loop;
    t->node = node;
    if (s)
        t->s = *s;
    // The settings are a private copy, so the defaults are filled in here without touching the
    // caller's; a null s ends up with all of them.
    if (!t->s.name[0])
        snprintf(t->s.name, sizeof t->s.name, "qix0");
    t->s.mtu = qix_tun_mtu_of(t->s.mtu);
    if (!t->s.addr)
        t->s.addr = htonl(DEFAULT_ADDR);
    t->dev_ops = t->s.dev ? t->s.dev : &qix_tundev_system;
    t->ses = t->s.session ? t->s.session : &call_layer;
    if (cbs)
        t->cbs = *cbs;
    t->arg = arg;
    return t;
}

void qix_tun_free(qix_tun *t)
{
    if (!t)
        return;
    // Routes go while the device is still open, because their system routes are deleted through
    // it. Taking the last entry each time means nothing has to be moved.
    while (t->nroutes)
        route_remove(t, t->nroutes - 1);
    tun_iface_down(t);
    free(t->in_buf);
    free(t->out_buf);
    free(t->udp_buf);
    delete t;
}

int qix_tun_parse(const char *spec_in, uint32_t *network, int *prefix, char *err, size_t err_len)
{
    char spec[QIX_TUN_SPEC_MAX + 1];
    // Two copies are kept: addr is cut at the slash for inet_pton, while spec stays whole for the
    // messages.
    snprintf(spec, sizeof spec, "%s", spec_in ? spec_in : "");
    char addr[QIX_TUN_SPEC_MAX + 1];
    snprintf(addr, sizeof addr, "%s", spec);
    char *slash = strchr(addr, '/');
    if (slash)
        *slash = 0;
    in_addr a;
    if (inet_pton(AF_INET, addr, &a) != 1) {
        snprintf(err, err_len, strchr(spec, ':') ? "-T %s: IPv4 networks only"
                                                 : "-T %s: not a network (10.1.0.0/16)", spec);
        return -1;
    }
    long n = 32;
    if (slash) {
        const char *d = slash + 1;
        char *end = nullptr;
        n = (*d >= '0' && *d <= '9') ? strtol(d, &end, 10) : -1;
        if (n < 0 || n > 32 || *end) {
            snprintf(err, err_len, "-T %s: bad prefix length", spec);
            return -1;
        }
    }
    if (n < 8) {
        snprintf(err, err_len, "-T %s: at least /8 (a default route is not supported yet)", spec);
        return -1;
    }
    uint32_t net = ntohl(a.s_addr) & mask_of((int)n);
    // Blocks that no route through an interface carries: this host answers loopback itself (the
    // local routing table comes first), and the others are not unicast destinations. A network of
    // /8 or longer lies wholly inside such a block or wholly outside it.
    static const struct {
        uint32_t net;
        int prefix;
        const char *what;
    } never[] = {
        {0x00000000u, 8, "0.0.0.0/8, no destination"},
        {0x7f000000u, 8, "127.0.0.0/8, this host's loopback: it answers there itself"},
        {0xe0000000u, 4, "224.0.0.0/4, multicast"},
        {0xf0000000u, 4, "240.0.0.0/4, reserved and broadcast"},
    };
    for (const auto &b : never)
        if ((net & mask_of(b.prefix)) == b.net) {
            snprintf(err, err_len, "-T %s: lies in %s (nothing is ever routed into the TUN there)", spec, b.what);
            return -1;
        }
    *prefix = (int)n;
    *network = net;
    return 0;
}

int qix_tun_check(const qix_tun_settings *s, qix_node *node, const char *spec, char *err,
                  size_t err_len)
{
    uint32_t net;
    int prefix;
    char text[QIX_TUN_SPEC_MAX + 1];
    snprintf(text, sizeof text, "%s", spec ? spec : "");
    qix_tun_settings d{};
    // An address of 0 gets the same default that qix_tun_new would give it, in a local copy
    // because s is const; otherwise the test against the TUN's own address would compare with
    // 0.0.0.0.
    if (!s->addr) {
        d = *s;
        d.addr = htonl(DEFAULT_ADDR);
        s = &d;
    }
    if (qix_tun_parse(text, &net, &prefix, err, err_len) < 0)
        return -1;
    return route_checks(s, node, text, net, prefix, err, err_len);
}

// Repeating a forward that is already in the table answers 0 and changes nothing, even if spec
// differs. Otherwise the order is: parse and check, bring the interface up if it is down, make the
// system route, and only then store the entry, so a failure leaves the table as it was.
int qix_tun_route_add(qix_tun *t, uint32_t fwd, const char *spec, char *err, size_t err_len)
{
    for (int i = 0; i < t->nroutes; i++)
        if (t->routes[i].fwd == fwd)
            return 0;
    if (t->nroutes >= QIX_TUN_ROUTES_MAX) {
        snprintf(err, err_len, "at most %d -T networks", QIX_TUN_ROUTES_MAX);
        return -1;
    }
    tun_route r{};
    r.fwd = fwd;
    snprintf(r.spec, sizeof r.spec, "%s", spec ? spec : "");
    uint32_t net;
    if (qix_tun_parse(r.spec, &net, &r.prefix, err, err_len) < 0 ||
        route_checks(&t->s, t->node, r.spec, net, r.prefix, err, err_len) < 0)
        return -1;
    r.net = net;
    r.mask = mask_of(r.prefix);
    // The device can be missing while the table has entries, after it failed. The next added route
    // then opens it again and brings the kept ones back.
    if (!t->dev) {
        if (iface_up(t, err, err_len) < 0)
            return -1;
        routes_restore(t); // routes kept from a device that failed
    }
    if (t->dev_ops->route(t->dev, 1, r.net, r.prefix, err, err_len) < 0) {
        // An interface raised for this route alone is taken down again; if other routes are in the
        // table, it stays up for them.
        if (t->nroutes == 0)
            tun_iface_down(t);
        return -1;
    }
    t->routes[t->nroutes++] = r;
    QIX_LOGI("tun: %s through %s", r.spec, t->dev_name);
    return 0;
}

// An unknown forward is ignored. The route goes first, then the connections and flows of that
// forward alone; removing the last route closes the whole interface, which does its own reaping
// and stops the timers.
void qix_tun_route_del(qix_tun *t, uint32_t fwd)
{
    int i = 0;
    while (i < t->nroutes && t->routes[i].fwd != fwd)
        i++;
    if (i == t->nroutes)
        return;
    route_remove(t, i);
    if (t->owns) {
        tun_conns_reset(t, fwd, 0);
        tun_flows_drop(t, fwd, 0);
    }
    if (t->nroutes) {
        tun_conns_reap(t);
        tun_stack_arm(t);
    } else {
        tun_iface_down(t);
    }
}

int qix_tun_route_count(const qix_tun *t) { return t ? t->nroutes : 0; }

// Only the owner of the stack has connections that could be waiting, so without it there is
// nothing to retry. Those that ended during the retry are reaped before the stack's timer is set
// anew.
void qix_tun_kick(qix_tun *t)
{
    if (!t || !t->owns)
        return;
    tun_conns_kick(t);
    tun_conns_reap(t);
    tun_stack_arm(t);
}

const char *qix_tun_name(const qix_tun *t) { return t && t->dev ? t->dev_name : ""; }

void qix_tun_summary(const qix_tun *t, char *buf, size_t size)
{
    // No device has two meanings, told apart by the table: kept routes mean that the device was
    // lost, an empty table that no forward is up. t must not be null here, unlike in qix_tun_name
    // and qix_tun_route_count.
    if (!t->dev && t->nroutes) { // the device failed: its routes wait for the next route
        snprintf(buf, size, "%s down (the device is gone; %d -T network%s kept)", t->s.name,
                 t->nroutes, plural(t->nroutes));
        return;
    }
    if (!t->dev) {
        snprintf(buf, size, "%s down (no -T network)", t->s.name);
        return;
    }
    snprintf(buf, size,
             "%s up, %d network%s, %d TCP connection%s (%d waiting for a session), %d UDP flow%s",
             t->dev_name, t->nroutes, plural(t->nroutes), t->nconns, plural(t->nconns),
             t->nwaiting, t->nflows, plural(t->nflows));
}

void qix_tun_status_json(const qix_tun *t, qix_out *out)
{
    // While the interface is down dev_name is empty, so the configured name is shown instead.
    const char *name = t->dev ? t->dev_name : t->s.name;
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&t->s.addr);
    qix_out_printf(out, "{\"built\":true,\"up\":%s,\"name\":", t->dev ? "true" : "false");
    qix_out_json_str(out, name, strlen(name));
    // Writes the value only; the caller has already put the key before it. The 64-bit counters are
    // cast because %llu requires exactly unsigned long long.
    qix_out_printf(out,
                   ",\"addr\":\"%d.%d.%d.%d\",\"mtu\":%d,\"routes\":%d,\"tcp\":%d,\"waiting\":%d,"
                   "\"udp\":%d,\"tcp_total\":%llu,\"udp_total\":%llu,\"packets_in\":%llu,"
                   "\"packets_out\":%llu,\"dropped\":%llu,\"refused\":%llu}",
                   a[0], a[1], a[2], a[3], t->s.mtu, t->nroutes, t->nconns, t->nwaiting, t->nflows,
                   (unsigned long long)t->tcp_total, (unsigned long long)t->udp_total,
                   (unsigned long long)t->pk_in, (unsigned long long)t->pk_out,
                   (unsigned long long)t->dropped, (unsigned long long)t->refused);
}

int qix_tun_built(void) { return 1; }
