// The far side of a sub-connection the peer opened: after its SOCKS5 request is parsed,
//   1. check the target: on the caller it must be a registered reverse forward; on the callee
//      the call's hook must accept it;
//   2. an address is checked against the policy and the control-interface guard at once, a
//      name after it resolved (every address must pass);
//   3. connect to the addresses in order, non-blocking, under one 10 s timer;
//   4. reply: success opens the sub-connection, failure answers with the REP code and FIN.
// A target refused by the policy or for want of a reverse forward, and one that could not be
// reached (nothing listens there, no route, no answer, a name that does not resolve), is logged
// with its reason, at most once per target every REFUSED_LOG_MS (and a few lines in all), with a
// count of those held back; the callee tells the opener its reason with each line it logs.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "tunnel/policy.h"
#include "tunnel/tunnel_internal.h"

constexpr int64_t CONNECT_TIMEOUT_MS = 10000;
constexpr int MAX_RESOLVING = 16;
constexpr size_t REPLY_BYTES = 10;
constexpr int64_t REFUSED_LOG_MS = 10000;

enum { ATYP_V4 = 1, ATYP_NAME = 3, ATYP_V6 = 4 };

// How targets are reached: the system's calls, or a test's.
static const qix_tunnel_far_fns system_fns = {tsock_connect, qix_resolve_start, qix_resolve_cancel};
static qix_tunnel_far_fns g_fns = system_fns;

void qix_tunnel_set_far_fns(const qix_tunnel_far_fns *fns)
{
    g_fns = fns ? *fns : system_fns;
    if (!g_fns.connect)
        g_fns.connect = system_fns.connect;
    if (!g_fns.resolve || !g_fns.cancel) { // a job is cancelled by whoever started it
        g_fns.resolve = system_fns.resolve;
        g_fns.cancel = system_fns.cancel;
    }
}

// ---- replies ------------------------------------------------------------------------------------

static void reply_bytes(uint8_t *out, int rep)
{
    static const uint8_t head[4] = {5, 0, 0, 1};
    memcpy(out, head, sizeof head);
    out[1] = (uint8_t)rep;
    memset(out + 4, 0, REPLY_BYTES - 4);
}

int socks_fail(qix_sub *s, int rep)
{
    uint8_t reply[REPLY_BYTES];
    reply_bytes(reply, rep);
    if (tun_send_data(s->tun, s->id, reply, sizeof reply) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_LOCAL); // an end with no reply would read as success
    s->credit -= (int64_t)sizeof reply;
    if (sub_send_fin(s) == SUB_GONE)
        return SUB_GONE;
    sub_free(s, 0);
    return SUB_GONE;
}

void far_release(qix_sub *s)
{
    if (s->timer) {
        qix_timer_cancel(s->tun->loop, s->timer);
        s->timer = nullptr;
    }
    if (s->job) {
        g_fns.cancel(s->job);
        s->job = nullptr;
    }
}

static void log_failed(qix_sub *s, const char *why);

static void on_timeout(qix_loop *, void *arg)
{
    qix_sub *s = static_cast<qix_sub *>(arg);
    s->timer = nullptr;
    tun_busy busy(s->tun);
    log_failed(s, s->state == QIX_SUB_RESOLVING ? "the name did not resolve within 10 s"
                                                : "no answer within 10 s");
    socks_fail(s, QIX_SOCKS_TTL_EXPIRED);
}

static void start_timer(qix_sub *s)
{
    if (!s->timer)
        s->timer = qix_timer_add(s->tun->loop, CONNECT_TIMEOUT_MS, on_timeout, s);
}

// ---- target checks ------------------------------------------------------------------------------

// Address text in binary form, IPv4-mapped IPv6 taken as IPv4; the family, or 0 for a name.
static int parse_ip(const char *text, uint8_t out[16])
{
    if (inet_pton(AF_INET, text, out) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, text, out) != 1)
        return 0;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(out, mapped, sizeof mapped) == 0) {
        memmove(out, out + 12, 4);
        return AF_INET;
    }
    return AF_INET6;
}

// Addresses are compared as addresses ("0:0::1" is "::1"), names as text.
static int rev_matches(const qix_rev_fwd *f, const char *host, uint16_t port)
{
    if (f->port != port)
        return 0;
    uint8_t a[16], b[16];
    int fa = parse_ip(f->host, a);
    int fb = parse_ip(host, b);
    if (fa || fb)
        return fa == fb && memcmp(a, b, fa == AF_INET ? 4 : 16) == 0;
    return strcmp(f->host, host) == 0;
}

static void addr_text(const sockaddr *sa, char *out, size_t size)
{
    char ip[INET6_ADDRSTRLEN] = "?";
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        snprintf(out, size, "%s:%u", ip, ntohs(in->sin_port));
    } else {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        snprintf(out, size, "[%s]:%u", ip, ntohs(in6->sin6_port));
    }
}

// Tells the opener why its sub-connection's target is refused (type "target_refused") or could
// not be reached ("target_failed"): the control message {"sub": id, "target": "ADDR:PORT", "why":
// text}, sent before the reply that refuses it (control and data travel apart, so either may
// arrive first). A peer that does not know the message drops it (it carries no "id" to answer).
// Sent only with a logged line.
static void tell_opener(qix_sub *s, const char *type, const char *target, const char *why)
{
    char data[512];
    qix_jw w;
    qix_jw_init(&w, data, sizeof data);
    qix_jw_obj(&w);
    qix_jw_kint(&w, "sub", s->id);
    qix_jw_kstr(&w, "target", target);
    qix_jw_kstr(&w, "why", why);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) > 0)
        qix_tunnel_ctl_send(s->tun, type, nullptr, nullptr, nullptr, nullptr, data);
}

// Logs the refusal of a target through the tunnel's gate: the address that the policy refused
// (sa), or with sa null a target (text) that no reverse forward of this side names.
static void log_refused(qix_sub *s, const sockaddr *sa, const char *text)
{
    char target[QIX_TUN_HOST_MAX + 8], why[320], more[64] = "";
    if (sa)
        addr_text(sa, target, sizeof target);
    else // a name the peer chose: its control characters and the like go to the log as escapes
        qix_text_shown(text, target, sizeof target);
    uint32_t held = 0;
    if (!qix_log_gate_pass(&s->tun->refusals, target, qix_mono_ms(), REFUSED_LOG_MS, &held))
        return;
    if (sa)
        qix_policy_why(s->tun->policy, sa, why, sizeof why);
    else
        snprintf(why, sizeof why, "no reverse forward here names it");
    if (held)
        snprintf(more, sizeof more, " (%u more refused since the last line)", held);
    QIX_LOGW("tunnel: the peer's connection to %s refused: %s%s", target, why, more);
    if (sa && !s->tun->caller)
        tell_opener(s, "target_refused", target, why);
}

// Logs a target that could not be reached (why: in words) through the tunnel's gate, as a
// refusal is, and tells the opener when it is the callee's.
static void log_failed(qix_sub *s, const char *why)
{
    char more[64] = "";
    uint32_t held = 0;
    if (!qix_log_gate_pass(&s->tun->refusals, s->target, qix_mono_ms(), REFUSED_LOG_MS, &held))
        return;
    if (held)
        snprintf(more, sizeof more, " (%u more failed since the last line)", held);
    QIX_LOGW("tunnel: the peer's connection to %s failed: %s%s", s->target, why, more);
    if (!s->tun->caller)
        tell_opener(s, "target_failed", s->target, why);
}

// A connect's failure (its SOCKS5 reply code) in words.
static const char *rep_words(int rep)
{
    switch (rep) {
    case QIX_SOCKS_REFUSED:
        return "connection refused (nothing listens there)";
    case QIX_SOCKS_NET_UNREACH:
        return "network unreachable";
    case QIX_SOCKS_HOST_UNREACH:
        return "host unreachable";
    case QIX_SOCKS_TTL_EXPIRED:
        return "no answer";
    default:
        return "cannot connect";
    }
}

static int policy_ok(qix_sub *s, const sockaddr *sa)
{
    if (s->rev_match || qix_policy_allowed(s->tun->policy, sa))
        return 1;
    log_refused(s, sa, nullptr);
    return 0;
}

static int guard_ok(const sockaddr *sa)
{
    if (!qix_guard_blocked(sa))
        return 1;
    char text[INET6_ADDRSTRLEN + 8];
    addr_text(sa, text, sizeof text);
    QIX_LOGW("tunnel: %s is this computer's control interface (the web console): not forwarded", text);
    return 0;
}

// ---- connecting ---------------------------------------------------------------------------------

// Tries the addresses left in order; SUB_GONE after a failure reply when none could start.
static int connect_next(qix_sub *s)
{
    while (s->next_addr < s->naddrs) {
        int i = s->next_addr++;
        int rep = QIX_SOCKS_FAILURE;
        int fd = g_fns.connect(reinterpret_cast<const sockaddr *>(&s->addrs[i]), s->addr_lens[i], &rep);
        if (fd < 0) {
            s->last_rep = rep;
            continue;
        }
        s->fd = fd;
        s->events = 0;
        s->state = QIX_SUB_CONNECTING;
        start_timer(s);
        sub_events(s);
        return 0;
    }
    log_failed(s, rep_words(s->last_rep));
    return socks_fail(s, s->last_rep);
}

int far_connected(qix_sub *s)
{
    int rep = tsock_connect_result(s->fd);
    if (rep != QIX_SOCKS_OK) {
        sub_watch(s, 0);
        tsock_close(s->fd, 0);
        s->fd = -1;
        s->last_rep = rep;
        return connect_next(s);
    }
    if (s->timer) {
        qix_timer_cancel(s->tun->loop, s->timer);
        s->timer = nullptr;
    }
    s->naddrs = s->next_addr = 0;
    uint8_t reply[REPLY_BYTES];
    reply_bytes(reply, QIX_SOCKS_OK);
    if (tun_send_data(s->tun, s->id, reply, sizeof reply) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
    s->credit -= (int64_t)sizeof reply;
    s->state = QIX_SUB_OPEN;
    s->t_established = qix_mono_ms();
    if (sub_flush(s) == SUB_GONE)
        return SUB_GONE;
    sub_events(s);
    return 0;
}

// ---- resolving ----------------------------------------------------------------------------------

static void on_resolved(qix_resolve_job *, int error, const sockaddr_storage *addrs,
                        const int32_t *lens, int count, void *arg)
{
    qix_sub *s = static_cast<qix_sub *>(arg);
    s->job = nullptr;
    tun_busy busy(s->tun);
    if (error || count <= 0) {
        log_failed(s, "the name does not resolve");
        socks_fail(s, QIX_SOCKS_HOST_UNREACH);
        return;
    }
    for (int i = 0; i < count; i++)
        if (!policy_ok(s, reinterpret_cast<const sockaddr *>(&addrs[i]))) {
            socks_fail(s, QIX_SOCKS_NOT_ALLOWED);
            return;
        }
    for (int i = 0; i < count; i++)
        if (!guard_ok(reinterpret_cast<const sockaddr *>(&addrs[i]))) {
            socks_fail(s, QIX_SOCKS_NOT_ALLOWED);
            return;
        }
    s->naddrs = count < QIX_TUN_MAX_ADDRS ? count : QIX_TUN_MAX_ADDRS;
    for (int i = 0; i < s->naddrs; i++) {
        s->addrs[i] = addrs[i];
        s->addr_lens[i] = (socklen_t)lens[i];
    }
    s->next_addr = 0;
    connect_next(s);
}

static int resolve(qix_sub *s, const char *name, uint16_t port)
{
    int resolving = 0;
    for (const qix_sub *o = s->tun->subs; o; o = o->next)
        resolving += o->state == QIX_SUB_RESOLVING;
    if (resolving >= MAX_RESOLVING)
        return socks_fail(s, QIX_SOCKS_FAILURE);
    s->state = QIX_SUB_RESOLVING;
    s->job = g_fns.resolve(s->tun->loop, name, port, SOCK_STREAM, on_resolved, s);
    if (!s->job)
        return socks_fail(s, QIX_SOCKS_FAILURE);
    start_timer(s);
    return 0;
}

// ---- the request --------------------------------------------------------------------------------

static int target_allowed(qix_sub *s, const char *host, uint16_t port)
{
    qix_tunnel *t = s->tun;
    if (t->caller) {
        for (int i = 0; i < t->nrevs; i++)
            if (rev_matches(&t->revs[i], host, port)) {
                s->rev_match = 1;
                return 1;
            }
        char text[QIX_TUN_HOST_MAX + 8];
        snprintf(text, sizeof text, strchr(host, ':') ? "[%s]:%u" : "%s:%u", host, (unsigned)port);
        log_refused(s, nullptr, text);
        return 0;
    }
    return !t->io.tun_target_ok || t->io.tun_target_ok(t->call, host, port, t);
}

int far_request(qix_sub *s, const socks_req *r)
{
    char host[QIX_TUN_HOST_MAX + 1];
    socks_target(r, host, sizeof host, s->target, sizeof s->target);
    if (!target_allowed(s, host, r->port))
        return socks_fail(s, QIX_SOCKS_NOT_ALLOWED);
    if (r->atyp == ATYP_NAME)
        return resolve(s, r->name, r->port);

    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (r->atyp == ATYP_V4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, r->addr, 4);
        in->sin_port = htons(r->port);
        len = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, r->addr, 16);
        in6->sin6_port = htons(r->port);
        len = sizeof *in6;
    }
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&ss);
    if (!policy_ok(s, sa) || !guard_ok(sa))
        return socks_fail(s, QIX_SOCKS_NOT_ALLOWED);
    s->addrs[0] = ss;
    s->addr_lens[0] = len;
    s->naddrs = 1;
    s->next_addr = 0;
    return connect_next(s);
}
