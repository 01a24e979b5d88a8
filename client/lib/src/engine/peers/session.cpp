// How a peer gets its session and keeps it: starting a session (direct, pinned key, password or
// an account grant fetched first), back-off, the start spread after login, session up and end,
// the demand check of on-demand peers, pairing, passwords, wake-ups and connect modes.
//
// Connect modes: 0 always (retried for ever), 1 once (the first end finishes the peer), 2 on
// demand (no session until traffic arrives; an idle session ends; never retried). Whatever the
// mode, a refusal that no retry mends finishes the peer: a wrong password, a pairing the device
// no longer accepts, a number the platform has no device for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "crypto/crypto.h"
#include "engine/core/local.h"
#include "engine/peers/peers.h"
#include "node/call/call.h"
#include "node/core/node.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "qix/call.h"
#include "qix/qix.h"

namespace {

bool why_is(const qix_peer *p, const char *reason) { return !strcmp(p->why, reason); }
bool busy(const qix_peer *p) { return p->call || p->grant_pending || p->resolving; }
bool waiting(const qix_peer *p) { return qix_fwds_waiting(p) > 0; }
qix_loop *loop_of(const qix_peer *p) { return p->table->node->loop; }

void cancel_retry(qix_peer *p)
{
    qix_timer_cancel(loop_of(p), p->retry_t);
    p->retry_t = nullptr;
}

void retry_cb(qix_loop *, void *arg)
{
    auto *p = static_cast<qix_peer *>(arg);
    p->retry_t = nullptr;
    qix_peer_start_call(p);
}

void arm_retry(qix_peer *p, int64_t wait)
{
    p->retry_due = qix_mono_ms() + wait;
    p->retry_t = qix_timer_add(loop_of(p), wait, retry_cb, p);
}

// A uniform whole number from lo to hi, both included.
int64_t rand_range(int64_t lo, int64_t hi)
{
    uint64_t span = (uint64_t)(hi - lo) + 1, limit = UINT64_MAX - UINT64_MAX % span, v;
    do
        qix_random(&v, sizeof v);
    while (v >= limit);
    return lo + (int64_t)(v % span);
}

// The session's pinned key from the peer's device entry; 1 when there is one.
int pinned_key(const qix_peer *p, uint8_t key[32])
{
    qix_local *l = p->table->local;
    if (!l || p->table->node->cfg.hosted_exec)
        return 0;
    char name[24];
    snprintf(name, sizeof name, "%llu", (unsigned long long)p->number);
    const local_device *d = qix_local_dev(l, name, 0);
    if (!d || !d->has_key)
        return 0;
    memcpy(key, d->pub, 32);
    return 1;
}

void grant_get(qix_peer *p);

// Refusals of a session that no retry mends, and the words that tell the user: the peer
// finishes with them when its session never came up, however it connects.
const struct {
    const char *reason, *words;
} k_refusals[] = {
    {"not_found", "the platform has no device with this number (check the number)"},
    {"forbidden", "the platform does not allow this computer to call it"},
};

// Steps 3 to 9 of starting a session by number.
void start_by_number(qix_peer *p)
{
    qix_node *node = p->table->node;
    if (!node->logged_in) {
        if (waiting(p)) {
            qix_node_udp_open(node);
            qix_node_wake(node, "a connection to a public port");
        }
        return;
    }
    if (!qix_node_udp_ready(node))
        return; // the login reaction runs again once UDP is ready
    const qix_peer_calls *ops = qix_peers_calls();
    const char *pw = p->password[0] ? p->password : nullptr;
    uint8_t key[32];
    qix_call *call = nullptr;
    if (pinned_key(p, key)) {
        if (p->pairing_lost && !pw) {
            peer_finish(p, "pairing_lost");
            return;
        }
        p->key_only = !pw;
        call = ops->start(node, p->number, pw, key);
        qix_wipe(key, sizeof key);
    } else if (pw) {
        p->key_only = 0;
        call = ops->start(node, p->number, pw, nullptr);
    } else if (node->account_id) {
        grant_get(p);
        return;
    } else {
        const char *why;
        if (p->account_used) {
            QIX_LOGW("%s: the account is logged out (its session expired or was revoked): log in again",
                     qix_peer_shown(p));
            why = "no_account";
        } else {
            QIX_LOGI("%s: not paired yet: give its password (-p)", qix_peer_shown(p));
            why = why_is(p, "wrong_password") ? "wrong_password" : "not_paired";
        }
        peer_finish(p, why);
        return;
    }
    if (!call) {
        peer_again(p, "error");
        return;
    }
    p->call = call;
    qix_peer_changed(p);
}

void grant_get(qix_peer *p)
{
    char data[64];
    snprintf(data, sizeof data, "{\"callee\":\"%llu\"}", (unsigned long long)p->number);
    if (qix_peers_calls()->request(p->table->node, "grant_get", data, peer_grant_got, p) < 0) {
        peer_again(p, "error");
        return;
    }
    p->grant_pending = 1;
    qix_peer_changed(p);
}

void start_forwards(qix_peer *p)
{
    if (!p->fw.started)
        qix_fwds_start(p);
}

void demand_tick(qix_loop *, void *arg);

// Step 2 of the demand check: an up on-demand session that carries nothing ends after its idle
// time. 1 when the session was ended.
int idle_check(qix_peer *p)
{
    if (p->demand_idle <= 0 || !p->call || qix_call_state(p->call) != QIX_CALL_UP)
        return 0;
    qix_call_info info;
    qix_call_info_get(p->call, &info);
    int64_t now = qix_mono_ms();
    if (info.sublinks || info.udp_flows || waiting(p)) {
        p->idle_since = 0;
        return 0;
    }
    if (!p->idle_since) {
        p->idle_since = now;
        return 0;
    }
    if (now - p->idle_since < p->demand_idle)
        return 0;
    QIX_LOGI("%s: no connection for %d s: the session ends (the next connection starts one)",
             qix_peer_shown(p), p->demand_idle / 1000);
    p->idle_since = 0;
    qix_call_end(p->call, "idle");
    return 1;
}

// Ends the session set aside and forgets it; its connections go with it.
void old_call_end(qix_peer *p, const char *reason)
{
    qix_call *old = p->old_call;
    if (!old)
        return;
    p->old_call = nullptr;
    subs_call_gone(p->table, old);
    qix_call_end(old, reason);
}

// A session that the platform forgot (this computer's link dropped and logged in again since it
// began) gets no new path from it: once it does not answer while connections wait, it is set
// aside with the connections it carries, which wait on it until it answers or its idle time ends,
// and a new session is placed for the waiting ones. 1 when it was.
int set_aside(qix_peer *p)
{
    qix_call *call = p->call;
    if (!call || !waiting(p) || qix_call_state(call) != QIX_CALL_UP || !qix_call_unanswered_ms(call) ||
        !qix_call_forgotten(call))
        return 0;
    old_call_end(p, "replaced"); // one set aside at a time
    qix_call_info info;
    qix_call_info_get(call, &info);
    QIX_LOGI("%s: the session does not answer and the platform no longer knows it (this computer "
             "logged in again): a new session for the %d waiting connection(s); the %u open one(s) "
             "wait on the old one",
             qix_peer_shown(p), qix_fwds_waiting(p), (unsigned)info.sublinks);
    p->old_call = call;
    p->call = nullptr;
    p->up_since = 0;
    qix_fwds_session_end(p); // a reverse mapping is asked for again on the new session
    qix_peer_start_call(p);
    qix_peer_changed(p);
    return 1;
}

// The session set aside ends once it carries nothing (it answered and its connections ended, or
// they all closed while it was silent).
void old_call_check(qix_peer *p)
{
    if (!p->old_call)
        return;
    qix_call_info info;
    qix_call_info_get(p->old_call, &info);
    if (info.sublinks || info.udp_flows)
        return;
    QIX_LOGI("%s: the old session carries nothing more: it ends", qix_peer_shown(p));
    old_call_end(p, "replaced");
}

void demand_tick(qix_loop *, void *arg)
{
    auto *p = static_cast<qix_peer *>(arg);
    p->demand_t = nullptr;
    qix_fwds_wait_expire(p, (uint64_t)qix_mono_ms()); // warns of the connections it closed
    set_aside(p);
    old_call_check(p);
    if (idle_check(p))
        return;
    if (waiting(p) || p->old_call || (p->demand_idle > 0 && busy(p)))
        qix_peer_demand_arm(p);
}

void session_up(qix_peer *p, qix_call *call)
{
    qix_peers *t = p->table;
    QIX_LOGI("%s: connected (%s)", qix_peer_shown(p), qix_call_path_label(call));
    p->up_since = qix_mono_ms();
    qix_fwds_start(p);
    p->idle_since = 0;
    qix_fwds_session_up(p, call);
    if (p->demand_idle > 0)
        qix_peer_demand_arm(p);
    if (t->cbs.peer_up)
        t->cbs.peer_up(p, call, t->user);
    qix_peer_changed(p);
}

// A pairing password kept in local.json for a device not paired yet goes once it is used up:
// paired, or refused.
void forget_saved_password(qix_peers *t, const char *target)
{
    local_device *d = t->local ? qix_local_dev(t->local, target, 0) : nullptr;
    if (!d || !d->password[0])
        return;
    qix_wipe(d->password, sizeof d->password);
    if (qix_local_save(t->local) < 0)
        QIX_LOGW("%s: cannot write %s: its used pairing password is still there", target, t->local->path);
}

void session_end(qix_peer *p, qix_call *call, const char *reason_in)
{
    qix_peers *t = p->table;
    char reason[QIX_PEER_REASON_MAX + 1];
    snprintf(reason, sizeof reason, "%s", reason_in ? reason_in : "closed");
    QIX_LOGI("%s: session closed (%s)", qix_peer_shown(p), reason_in ? reason_in : "");
    const char *refused = p->up_since ? nullptr : qix_peer_refusal_words(reason);
    p->call = nullptr;
    subs_call_gone(t, call);
    if (!strcmp(reason, "auth_failed") && p->password[0] && !p->up_since) {
        snprintf(reason, sizeof reason, "wrong_password");
        QIX_LOGW("%s: the password was not accepted: give it again (-p)", qix_peer_shown(p));
        qix_wipe(p->password, sizeof p->password);
        forget_saved_password(t, p->target);
    } else if (!strcmp(reason, "unauthorized") && p->key_only) {
        snprintf(reason, sizeof reason, "pairing_lost");
        QIX_LOGW("%s: the device no longer accepts this computer's pairing (reset, reinstalled, or the "
                 "pairing revoked): pair again with its password (-p)",
                 qix_peer_shown(p));
        p->pairing_lost = 1;
    }
    p->key_only = 0;
    qix_fwds_session_end(p);
    if (p->up_since && qix_mono_ms() - p->up_since > QIX_PEER_BACKOFF_RESET_MS)
        p->retry_delay = 0;
    p->up_since = 0;
    // A direct session whose peer lost it (restarted) hands over to the session that found that
    // out: no back-off, no new handshake.
    qix_call *next = call->successor;
    if (next && !next->ended && !next->held) {
        QIX_LOGI("%s: going on with the new session", qix_peer_shown(p));
        p->call = next;
        peer_set_why(p, reason);
        qix_peer_changed(p);
    } else if (!strcmp(reason, "wrong_password") || !strcmp(reason, "pairing_lost")) {
        peer_finish(p, reason);
    } else if (refused) {
        QIX_LOGW("%s: refused (%s): %s", qix_peer_shown(p), reason, refused);
        peer_finish(p, reason);
    } else if (p->demand_idle > 0) {
        demand_drop(p, reason);
        peer_set_why(p, reason);
        qix_peer_changed(p);
    } else {
        peer_again(p, reason);
        if (!p->finished && !p->retry_t)
            qix_peer_changed(p);
    }
}

// Steps 2 to 5 of a password or a wake-up; 1 when a session or grant request existed already.
int wake(qix_peer *p)
{
    if (busy(p))
        return 1;
    if (p->finished) {
        QIX_LOGI("%s: trying again", qix_peer_shown(p));
        p->finished = 0;
        p->retry_delay = 0;
        cancel_retry(p);
        qix_peer_start_call(p);
        if (p->demand_idle > 0 && busy(p))
            qix_peer_demand_arm(p);
        qix_peer_changed(p);
    } else if (p->demand_idle > 0) {
        QIX_LOGI("%s: woken: starting the session", qix_peer_shown(p));
        qix_peer_start_call(p);
        qix_peer_demand_arm(p);
    } else if (p->retry_t) {
        // A direct peer waiting on its retry timer is woken too: a wake that leaves the peer
        // waiting would report success for nothing.
        cancel_retry(p);
        QIX_LOGI("%s: retrying now", qix_peer_shown(p));
        qix_peer_start_call(p);
    }
    return 0;
}

} // namespace

// ---- the steps shared by the session files -------------------------------------------------------

const char *qix_peer_refusal_words(const char *reason)
{
    for (const auto &r : k_refusals)
        if (reason && !strcmp(r.reason, reason))
            return r.words;
    return nullptr;
}

void peer_set_why(qix_peer *p, const char *reason)
{
    if (reason == p->why)
        return;
    snprintf(p->why, sizeof p->why, "%s", reason ? reason : "");
}

void peer_finish(qix_peer *p, const char *reason)
{
    if (p->finished)
        return;
    p->finished = 1;
    demand_drop(p, reason);
    peer_set_why(p, reason);
    qix_peers *t = p->table;
    if (t->cbs.peer_done)
        t->cbs.peer_done(p, p->why, t->user);
    qix_peer_changed(p);
}

int64_t qix_peer_backoff(int32_t *delay, int32_t cap)
{
    int64_t d = *delay ? (int64_t)*delay * 2 : QIX_PEER_BACKOFF_FIRST_MS;
    if (d > cap)
        d = cap;
    *delay = (int32_t)d;
    return 3 * d / 4 + rand_range(0, d / 2 + 1);
}

void peer_again(qix_peer *p, const char *reason)
{
    if (p->demand_idle > 0) {
        demand_drop(p, reason);
        peer_set_why(p, reason);
        qix_peer_changed(p);
        return;
    }
    if (!strcmp(reason, "udp_back")) {
        peer_set_why(p, reason);
        if (!p->retry_t)
            arm_retry(p, 0);
        return;
    }
    if (p->connect == QIX_CONNECT_ONCE) {
        peer_finish(p, reason);
        return;
    }
    if (p->retry_t)
        return;
    int64_t wait = qix_peer_backoff(&p->retry_delay, QIX_PEER_BACKOFF_CAP_MS);
    peer_set_why(p, reason);
    QIX_LOGI("%s: reconnecting in %d s", qix_peer_shown(p), (int)((wait + 999) / 1000));
    arm_retry(p, wait);
    qix_peer_changed(p);
}

void peer_stop(qix_peer *p)
{
    p->finished = 1;
    qix_call *call = p->call;
    p->call = nullptr;
    cancel_retry(p);
    if (p->grant_pending)
        qix_node_cancel_requests(p->table->node, p);
    p->grant_pending = 0;
    qix_timer_cancel(loop_of(p), p->demand_t);
    p->demand_t = nullptr;
    qix_resolve_cancel(p->resolving);
    p->resolving = nullptr;
    demand_drop(p, "closed");
    if (call)
        qix_call_end(call, "closed");
    old_call_end(p, "closed");
    qix_fwds_stop(p);
}

void peer_renewal_late(qix_peer *p)
{
    if (!busy(p) && !p->finished && !p->retry_t) {
        if (p->demand_idle <= 0) {
            qix_peer_start_call(p);
        } else if (waiting(p)) {
            qix_peer_start_call(p);
            qix_peer_demand_arm(p);
        }
    }
    qix_peer_changed(p);
}

// ---- starting sessions -------------------------------------------------------------------------

// ---- direct sessions: the target's address at each attempt ----------------------------------

namespace {

// A direct peer's host is a name (not an address): it is looked up again at each attempt, since
// what it names may move (DHCP, a dynamic DNS name).
bool host_is_name(const qix_peer *p, char *host, size_t size, int *port)
{
    const char *h;
    if (qix_peer_direct_target(p, &h, port) != 0)
        return false;
    snprintf(host, size, "%s", h);
    in6_addr any;
    return inet_pton(AF_INET, host, &any) != 1 && inet_pton(AF_INET6, host, &any) != 1;
}

// The call to the address in p->addr, unless this computer has no route to it (an IPv6 address
// without IPv6 here): the peer then waits for its retry like after any failed attempt, and says
// why.
void dial_direct(qix_peer *p)
{
    if (qix_direct_route(&p->addr) < 0) {
        if (strcmp(p->why, "no_ipv6_route"))
            QIX_LOGW("%s: no route to it over IPv6 here (%s): waiting for one", qix_peer_shown(p),
                     qix_sock_strerror());
        peer_again(p, "no_ipv6_route");
        return;
    }
    qix_call *call = qix_peers_calls()->direct(p->table->node, (const sockaddr *)&p->addr, p->psk);
    if (!call) {
        peer_again(p, "error");
        return;
    }
    p->call = call;
    qix_peer_changed(p);
}

// The first IPv4 address among the results, else the first IPv6 one (as at the add), an IPv4
// address written as IPv6 taken as IPv4; -1 when neither.
int pick_address(const sockaddr_storage *addrs, const int32_t *lens, int count, sockaddr_storage *out)
{
    int at = -1;
    for (int i = 0; i < count && (at < 0 || addrs[at].ss_family != AF_INET); i++)
        if (addrs[i].ss_family == AF_INET || (addrs[i].ss_family == AF_INET6 && at < 0))
            at = i;
    if (at < 0 || lens[at] <= 0 || (size_t)lens[at] > sizeof *out)
        return -1;
    memset(out, 0, sizeof *out);
    memcpy(out, &addrs[at], (size_t)lens[at]);
    qix_direct_unmap(out);
    return 0;
}

bool same_address(const sockaddr_storage *a, const sockaddr_storage *b)
{
    if (a->ss_family != b->ss_family)
        return false;
    if (a->ss_family == AF_INET) {
        auto *x = reinterpret_cast<const sockaddr_in *>(a), *y = reinterpret_cast<const sockaddr_in *>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    auto *x = reinterpret_cast<const sockaddr_in6 *>(a), *y = reinterpret_cast<const sockaddr_in6 *>(b);
    return x->sin6_port == y->sin6_port && !memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) &&
           x->sin6_scope_id == y->sin6_scope_id;
}

void on_resolved(qix_resolve_job *job, int error, const sockaddr_storage *addrs, const int32_t *lens,
                 int count, void *arg)
{
    (void)job;
    auto *p = static_cast<qix_peer *>(arg);
    p->resolving = nullptr;
    sockaddr_storage to;
    if (error || pick_address(addrs, lens, count, &to) < 0) {
        if (strcmp(p->why, "not_resolved"))
            QIX_LOGW("%s: its name does not resolve now (%s): waiting to look it up again",
                     qix_peer_shown(p), error ? gai_strerror(error) : "no address");
        peer_again(p, "not_resolved");
        return;
    }
    if (!same_address(&to, &p->addr)) {
        char was[64], now[64];
        QIX_LOGI("%s: its name now gives %s (was %s)", qix_peer_shown(p),
                 qix_addr_str(reinterpret_cast<const sockaddr *>(&to), now, sizeof now),
                 qix_addr_str(reinterpret_cast<const sockaddr *>(&p->addr), was, sizeof was));
        p->addr = to;
    }
    if (!p->finished)
        dial_direct(p);
}

} // namespace

void qix_peer_start_call(qix_peer *p)
{
    if (busy(p) || p->finished)
        return;
    if (!p->direct) {
        start_by_number(p);
        return;
    }
    char host[QIX_PEER_TARGET_MAX + 1];
    int port;
    if (!host_is_name(p, host, sizeof host, &port)) {
        dial_direct(p);
        return;
    }
    p->resolving = qix_resolve_start(loop_of(p), host, (uint16_t)port, SOCK_DGRAM, on_resolved, p);
    if (!p->resolving) {
        peer_again(p, "not_resolved");
        return;
    }
    qix_peer_changed(p);
}

void qix_peer_demand_arm(qix_peer *p)
{
    if (!p->demand_t)
        p->demand_t = qix_timer_add(loop_of(p), QIX_PEER_DEMAND_MS, demand_tick, p);
}

void qix_peer_session_start(qix_peer *p)
{
    if (busy(p) || p->finished)
        return;
    cancel_retry(p);
    qix_peer_start_call(p);
}

void qix_peers_start(qix_peers *t)
{
    // On-demand peers wait for traffic, and a peer on its retry timer keeps its back-off.
    for (qix_peer *p = t ? t->peers : nullptr; p; p = p->next)
        if (p->direct && !p->retry_t && p->demand_idle <= 0)
            qix_peer_start_call(p);
}

void qix_peers_on_login(qix_peers *t)
{
    if (!t)
        return;
    int ready = 0;
    for (qix_peer *p = t->peers; p; p = p->next)
        ready += p->demand_idle <= 0 && !p->direct && !p->retry_t && !busy(p) && !p->finished;
    bool no_spread = getenv("QIX_TEST_NO_SPREAD") != nullptr;
    for (qix_peer *p = t->peers; p; p = p->next) {
        if (p->demand_idle > 0) {
            start_forwards(p);
            if (waiting(p) && !busy(p))
                qix_peer_start_call(p);
        } else if (!p->direct && !p->retry_t) {
            if (ready <= 1 || busy(p) || p->finished || no_spread) {
                qix_peer_start_call(p);
            } else {
                int64_t delay = rand_range(0, QIX_PEER_SPREAD_MS);
                peer_set_why(p, "starting");
                arm_retry(p, delay);
                qix_peer_changed(p);
            }
        }
    }
}

int qix_peers_on_call_state(qix_peers *t, qix_call *call, int state, const char *reason)
{
    qix_peer *p = t ? t->peers : nullptr;
    while (p && p->call != call && p->old_call != call)
        p = p->next;
    if (!p || !call)
        return 0;
    if (p->old_call == call) {
        if (state == QIX_CALL_ENDED) {
            QIX_LOGI("%s: the old session ended (%s)", qix_peer_shown(p), reason && *reason ? reason : "closed");
            p->old_call = nullptr;
            subs_call_gone(t, call);
        }
        return 1;
    }
    if (state == QIX_CALL_UP)
        session_up(p, call);
    else if (state == QIX_CALL_ENDED)
        session_end(p, call, reason);
    return 1;
}

void qix_peers_on_paired(qix_peers *t, uint64_t number, const uint8_t key[32])
{
    if (!t)
        return;
    if (qix_local *l = t->local) {
        char name[24];
        snprintf(name, sizeof name, "%llu", (unsigned long long)number);
        local_device *d = qix_local_dev(l, name, 0);
        if (d && d->has_key && memcmp(d->pub, key, 32))
            QIX_LOGI("note: the key of %llu changed; the new key replaces the pinned one",
                     (unsigned long long)number);
        if (!d)
            d = qix_local_dev(l, name, 1);
        if (d) {
            memcpy(d->pub, key, 32);
            d->has_key = 1;
            qix_wipe(d->password, sizeof d->password); // paired: the password is used up
        }
        if (!d || qix_local_save(l) < 0)
            QIX_LOGE("cannot write %s", l->path);
    }
    QIX_LOGI("paired with %llu; later connections need no password", (unsigned long long)number);
    for (qix_peer *p = t->peers; p; p = p->next) {
        if (p->number == number) {
            qix_wipe(p->password, sizeof p->password);
            p->pairing_lost = 0;
        }
    }
}

void qix_peers_retry_now(qix_peers *t)
{
    for (qix_peer *p = t ? t->peers : nullptr; p; p = p->next) {
        if (p->direct || busy(p))
            continue;
        if (p->finished && (why_is(p, "no_account") || why_is(p, "not_paired"))) {
            QIX_LOGI("%s: an account session: trying again", qix_peer_shown(p));
            p->finished = 0;
            p->retry_delay = 0;
            qix_peer_start_call(p);
        } else if (!p->finished && p->demand_idle <= 0 && p->retry_t) {
            cancel_retry(p);
            QIX_LOGI("%s: retrying now", qix_peer_shown(p));
            qix_peer_start_call(p);
        }
    }
}

void qix_peers_net_changed(qix_peers *t)
{
    for (qix_peer *p = t ? t->peers : nullptr; p; p = p->next) {
        p->retry_delay = 0;
        qix_fwds_net_changed(p);
    }
    qix_peers_retry_now(t);
}

// ---- passwords, wake-ups and modes -------------------------------------------------------------

int qix_peer_password_try(qix_peer *p, const char *password)
{
    if (!password || !*password || strlen(password) > QIX_PEER_PASSWORD_MAX)
        return -1;
    snprintf(p->password, sizeof p->password, "%s", password);
    if (why_is(p, "not_paired") || why_is(p, "wrong_password") || why_is(p, "no_account") ||
        why_is(p, "pairing_lost"))
        p->why[0] = 0;
    QIX_LOGI("%s: password given", qix_peer_shown(p));
    wake(p);
    return 0;
}

int qix_peer_wake_now(qix_peer *p) { return wake(p); }

void qix_peer_connect_put(qix_peer *p, int mode, int32_t idle_ms, int start)
{
    if (mode == QIX_CONNECT_ON_DEMAND) {
        p->idle_asked = idle_ms > 0 ? idle_ms : 0;
        p->connect = mode;
        p->retry = 1;
        cancel_retry(p);
        p->idle_since = 0;
        p->demand_idle = peer_demand_idle(p->table, p->idle_asked);
        start_forwards(p);
        if (p->call)
            qix_peer_demand_arm(p);
    } else {
        p->connect = mode;
        p->demand_idle = 0;
        p->retry = mode != QIX_CONNECT_ONCE;
        if (mode == QIX_CONNECT_KEEP) {
            start_forwards(p);
            if (p->finished) {
                p->finished = 0;
                p->retry_delay = 0;
            }
            if (start && !busy(p) && !p->direct && !p->retry_t)
                qix_peer_start_call(p);
        } else if (!busy(p)) {
            cancel_retry(p);
            peer_finish(p, p->why[0] ? p->why : "local");
        }
    }
    qix_peer_changed(p);
}

void qix_peer_idle_put(qix_peer *p, int32_t idle_ms)
{
    p->idle_asked = idle_ms > 0 ? idle_ms : 0;
    if (p->connect != QIX_CONNECT_ON_DEMAND)
        return;
    p->demand_idle = peer_demand_idle(p->table, p->idle_asked);
    qix_peer_changed(p);
}

void qix_peer_set_on_demand(qix_peer *p, int32_t idle_ms)
{
    p->idle_asked = idle_ms > 0 ? idle_ms : 0;
    p->demand_idle = p->idle_asked >= 1 ? p->idle_asked : p->table->idle_default;
    if (p->demand_idle > 0) {
        p->connect = QIX_CONNECT_ON_DEMAND;
        cancel_retry(p);
        start_forwards(p);
        if (p->call)
            qix_peer_demand_arm(p);
    } else {
        p->connect = QIX_CONNECT_KEEP;
    }
    qix_peer_changed(p);
}
