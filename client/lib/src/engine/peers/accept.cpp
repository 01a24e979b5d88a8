// Traffic on a forward's socket: accepted TCP connections and received UDP datagrams.
//
// 1. Session up: a connection goes to the session's tunnel (conn_open), a datagram through its
//    UDP forwarder.
// 2. A peer that will not get a session for it (a one-off or finished peer): a connection is
//    closed at once, a datagram dropped.
// 3. Otherwise it waits in the peer, keyed by its forward's id, and its arrival starts the
//    session; at session up the waiting traffic moves in queue order (qix_fwds_session_up).
//    A connection that finds the session carrying all it can, or not answering, waits in the
//    same queue for a place or for the answer (places_run); while that queue is full, the peer's
//    listeners are not read, so the clients wait in the system's backlog rather than being
//    accepted only to be reset. A connection waits for a session that does not answer as long
//    as the session lives; for a session that is not there, or for a place, QIX_WAIT_MAX_MS.
// 4. A connection handed to a session leaves a sub-connection record, so that its forward counts
//    its open connections and the targets the device refused; the device's answers to a UDP
//    forward's flows tell its refusals the same way (udp_answered).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "engine/peers/fwd_internal.h"
#include "engine/pub/pubport.h"
#include "node/call/call.h"
#include "node/udp/udpf.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "tunnel/tunnel.h"

namespace {

int session_up(qix_peer *p)
{
    qix_call *call = qix_peer_call(p);
    return call && qix_call_state(call) == QIX_CALL_UP;
}

// Whether a line about key of forward f may be logged now: at most one per key and forward every
// QIX_FWD_REFUSED_LOG_MS, so that an overload cannot flood the log; more gets the count held back
// since the last one (" (N more WORD since the last line)", or empty).
bool fwd_line_pass(qix_forward *f, const char *key, const char *word, char *more, size_t size)
{
    uint32_t held = 0;
    more[0] = 0;
    if (!qix_log_gate_pass(&f->refused_log, key, (int64_t)fwd_now(), QIX_FWD_REFUSED_LOG_MS, &held))
        return false;
    if (held)
        snprintf(more, size, " (%u more %s since the last line)", held, word);
    return true;
}

// Logs a connection of f refused (why), gated as above.
void conn_refused_log(qix_forward *f, const char *why)
{
    char more[64];
    if (fwd_line_pass(f, why, "refused", more, sizeof more))
        QIX_LOGW("%s: %s, connection to %s:%d refused%s", qix_peer_name(f->peer), why, f->bind_host,
                 f->local_port ? f->local_port : f->bind_port, more);
}

// A connection of f that the session has no place for: counted, logged and closed.
void full_refuse(qix_forward *f, int fd, uint64_t pub_id)
{
    qix_sock_close(fd);
    f->full = 1;
    f->full_refused++;
    char why[80];
    snprintf(why, sizeof why, "the session carries all it can (%d connections)", (int)f->full_max);
    conn_refused_log(f, why);
    qix_pub_failed(ptable(f->peer), pub_id, "session_full");
}

// Whether as many connections wait for p's session (or a place in it) as may: then no more are
// accepted, whatever the session does.
bool wait_full(const qix_peer *p) { return pfw(p).conn_count >= QIX_WAIT_CONNS_MAX; }

// A connection that cannot wait because the queue is full; only reached when a listener's
// readiness came before its pause.
void wait_refuse(qix_forward *f, int fd, uint64_t pub_id)
{
    qix_sock_close(fd);
    char more[64];
    if (fwd_line_pass(f, "too many waiting", "refused", more, sizeof more))
        QIX_LOGW("%s: %s: too many connections waiting for the session, refused%s",
                 qix_peer_name(f->peer), f->text, more);
    qix_pub_failed(ptable(f->peer), pub_id, "no_session");
}

// Stops or resumes reading p's TCP listeners.
void listeners_pause(qix_peer *p, bool pause)
{
    for (int i = 0; i < qix_peer_nfwd(p); i++) {
        qix_forward *f = qix_peer_forward_at(p, i);
        if (!f || f->udp || f->reverse || f->fd < 0 || f->paused == (pause ? 1u : 0u))
            continue;
        if (qix_loop_mod(tloop(ptable(p)), f->fd, pause ? 0 : QIX_EV_READ) == 0)
            f->paused = pause ? 1 : 0;
    }
}

// The waiting queue has room again: the listeners are read again.
void listeners_resume(qix_peer *p)
{
    if (!wait_full(p))
        listeners_pause(p, false);
}

// Whether p's session answers with all its places held.
bool no_place(const qix_peer *p)
{
    qix_call *call = qix_peer_call(p);
    return call && qix_call_state(call) == QIX_CALL_UP && qix_call_places(call, nullptr) == 0;
}

// Whether p's session is up but takes no connection now (its peer does not answer, or its tunnel
// starts again): what waits for it waits on.
bool session_away(const qix_peer *p)
{
    qix_call *call = qix_peer_call(p);
    return call && qix_call_state(call) == QIX_CALL_UP && !qix_call_ready(call);
}

// Hands p's waiting connections to its session while it has places, in queue order. Once none
// waits and the session has a place, its forwards no longer show the session full (the last
// waiting client that gave up leaves a session that still carries all it can full).
void hand_waiting(qix_peer *p)
{
    qix_peer_fwds &fw = pfw(p);
    while (fw.conn_count > 0) {
        qix_call *call = qix_peer_call(p);
        if (!call || qix_call_state(call) != QIX_CALL_UP || qix_call_places(call, nullptr) <= 0)
            break;
        qix_wait_conn c = fw.conns[0];
        fw.conn_count--;
        memmove(fw.conns, fw.conns + 1, (size_t)fw.conn_count * sizeof fw.conns[0]);
        if (qix_forward *f = fwd_by_id(p, c.fwd_id)) {
            conn_open(f, c.fd, c.pub_id, c.since);
        } else {
            qix_sock_close(c.fd);
            qix_pub_failed(ptable(p), c.pub_id, "no_session");
        }
    }
    if (fw.conn_count == 0 && !no_place(p))
        for (int i = 0; i < qix_peer_nfwd(p); i++)
            if (qix_forward *f = qix_peer_forward_at(p, i))
                f->full = 0;
    listeners_resume(p);
}

// Whether p has connections waiting and a session that may have a place for them.
bool may_hand(qix_peer *p) { return pfw(p).conn_count > 0 && qix_peer_call(p); }

void places_kick(qix_peers *t, int64_t ms = 0);

void places_run(qix_loop *, void *arg)
{
    auto *t = static_cast<qix_peers *>(arg);
    tfw(t).places_t = nullptr;
    bool away = false;
    for (qix_peer *p = qix_peers_first(t); p; p = qix_peer_next(p))
        if (may_hand(p)) {
            hand_waiting(p);
            away = away || (pfw(p).conn_count > 0 && session_away(p));
        }
    if (away)
        places_kick(t, QIX_WAIT_LOOK_MS);
}

// A sub-connection ended: its place goes to a waiting connection in a turn of the loop of its
// own (not inside the tunnel that is freeing it); or connections wait for a session that does
// not answer now: they are looked at again after ms. Where nothing waits, nothing is scheduled:
// every connection's end passes here.
void places_kick(qix_peers *t, int64_t ms)
{
    qix_fwd_table &fw = tfw(t);
    if (fw.places_t)
        return;
    for (qix_peer *p = qix_peers_first(t); p; p = qix_peer_next(p))
        if (may_hand(p)) {
            fw.places_t = qix_timer_add(tloop(t), ms, places_run, t);
            return;
        }
}

void start_for(qix_peer *p, const char *what, const qix_forward *f)
{
    if (!qix_peer_call(p) && !p_grant_pending(p)) {
        QIX_LOGI("%s: a %s to %s:%d: starting the session", qix_peer_name(p), what, f->bind_host,
                 f->local_port ? f->local_port : f->bind_port);
        qix_peer_session_start(p);
    }
    qix_peer_demand_arm(p);
}

void conn_wait(qix_forward *f, int fd, uint64_t pub_id)
{
    qix_peer *p = f->peer;
    qix_peer_fwds &fw = pfw(p);
    if (wait_full(p)) {
        wait_refuse(f, fd, pub_id);
        return;
    }
    fw.conns[fw.conn_count++] = qix_wait_conn{fd, f->index, f->id, fwd_now(), pub_id};
    start_for(p, "connection", f);
}

int subs_add(qix_peers *t, qix_call *call, uint32_t id, uint32_t fwd_id, const char *host,
             uint16_t port)
{
    qix_fwd_table &fw = tfw(t);
    if (fw.sub_count == fw.sub_cap) {
        int cap = fw.sub_cap ? fw.sub_cap * 2 : QIX_SUBS_FIRST_CAP;
        auto *n = static_cast<sublink_rec *>(realloc(fw.subs, (size_t)cap * sizeof(sublink_rec)));
        if (!n)
            return -1;
        fw.subs = n;
        fw.sub_cap = cap;
    }
    sublink_rec &r = fw.subs[fw.sub_count++];
    r = sublink_rec{call, id, fwd_id, {}, port};
    snprintf(r.host, sizeof r.host, "%s", host ? host : "");
    return 0;
}

// The forward with this id anywhere in the table, or null.
qix_forward *table_fwd(qix_peers *t, uint32_t id)
{
    int index = -1;
    qix_peer *p = qix_peers_fwd_find(t, id, &index);
    return p ? qix_peer_forward_at(p, index) : nullptr;
}

void sub_gone(qix_peers *t, uint32_t fwd_id)
{
    qix_forward *f = table_fwd(t, fwd_id);
    if (f && f->active > 0)
        f->active--;
}

void dgram_take(qix_forward *f, int fd, const uint8_t *data, size_t len, const sockaddr_storage *src,
                socklen_t src_len)
{
    qix_peer *p = f->peer;
    if (session_up(p)) {
        qix_call_udp_send(qix_peer_call(p), fd, reinterpret_cast<const sockaddr *>(src), src_len,
                          f->target_host, (uint16_t)f->target_port, data, len);
        return;
    }
    if (qix_peer_hand_now(p))
        return; // no session will come for it
    qix_peer_fwds &fw = pfw(p);
    if (fw.dgram_count >= QIX_WAIT_DGRAMS_MAX || fw.dgram_bytes + len > QIX_WAIT_DGRAM_BYTES)
        return;
    auto *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!copy)
        return;
    memcpy(copy, data, len);
    qix_wait_dgram &w = fw.dgrams[fw.dgram_count++];
    w = qix_wait_dgram{};
    w.index = f->index;
    w.fwd_id = f->id;
    memcpy(&w.src, src, src_len);
    w.src_len = (int32_t)src_len;
    w.since = fwd_now();
    w.len = len;
    w.data = copy;
    fw.dgram_bytes += len;
    start_for(p, "UDP datagram", f);
}

void dgram_free(qix_peer_fwds &fw, qix_wait_dgram &w)
{
    fw.dgram_bytes -= w.len;
    free(w.data);
    w.data = nullptr;
}

} // namespace

void accept_cb(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *f = static_cast<qix_forward *>(arg);
    // The forward may be stopped (its socket closed) by what a connection sets off. A bounded
    // batch per readiness: the rest waits for the next turn, so the sessions keep being served.
    for (int n = 0; n < QIX_FWD_ACCEPT_BATCH && f->in_use && f->fd == fd; n++) {
        if (wait_full(f->peer)) { // the rest wait in the system's backlog
            listeners_pause(f->peer, true);
            break;
        }
        int s = qix_accept(fd);
        if (s < 0) {
            if (errno == EINTR)
                continue;
            if (!qix_sock_again())
                QIX_LOGD("%s: %s: accept: %s", qix_peer_name(f->peer), f->text, qix_sock_strerror());
            break;
        }
        uint64_t pub_id = 0;
        if (f->pub ? qix_pub_admit(f, s, &pub_id) < 0 : f->draining != 0) {
            if (!f->pub)
                qix_sock_close(s);
            continue;
        }
        if (qix_peer_hand_now(f->peer))
            conn_open(f, s, pub_id);
        else
            conn_wait(f, s, pub_id);
    }
}

void conn_open(qix_forward *f, int fd, uint64_t pub_id, uint64_t since)
{
    qix_peer *p = f->peer;
    qix_call *call = qix_peer_call(p);
    if (!call) {
        qix_sock_close(fd);
        conn_refused_log(f, "session not ready");
        qix_pub_failed(ptable(p), pub_id, "no_session");
        return;
    }
    bool up = qix_call_state(call) == QIX_CALL_UP;
    int max = 0;
    if (up && !qix_call_ready(call)) {
        // The session's peer does not answer, or its tunnel starts again (the session moved to
        // the relay over WebSocket): the connection waits for it, looked at until it is ready.
        qix_peer_fwds &fw = pfw(p);
        if (wait_full(p)) {
            wait_refuse(f, fd, pub_id);
            return;
        }
        fw.conns[fw.conn_count++] = qix_wait_conn{fd, f->index, f->id, since ? since : fwd_now(), pub_id};
        if (wait_full(p))
            listeners_pause(p, true);
        places_kick(ptable(p), QIX_WAIT_LOOK_MS);
        qix_peer_demand_arm(p);
        return;
    }
    if (up && qix_call_places(call, &max) == 0) {
        // No place now: it waits for one behind those that already wait, or is refused.
        f->full = 1;
        f->full_max = max;
        qix_peer_fwds &fw = pfw(p);
        if (fw.conn_count >= QIX_WAIT_CONNS_MAX) {
            full_refuse(f, fd, pub_id);
            return;
        }
        fw.conns[fw.conn_count++] =
            qix_wait_conn{fd, f->index, f->id, since ? since : fwd_now(), pub_id};
        if (wait_full(p))
            listeners_pause(p, true);
        qix_peer_demand_arm(p); // its check closes what waits too long
        char more[64];
        if (fwd_line_pass(f, "full: waiting", "waited", more, sizeof more))
            QIX_LOGI("%s: %s: the session carries all it can (%d connections): connections wait "
                     "for a place%s",
                     qix_peer_name(p), f->text, max, more);
        return;
    }
    int id = qix_call_open_rated(call, fd, (int)f->socks, f->target_host, (uint16_t)f->target_port,
                                 f->pub ? f->id : 0, f->rate);
    if (id < 0) {
        qix_sock_close(fd);
        conn_refused_log(f, up ? "the session refused it" : "session not ready");
        qix_pub_failed(ptable(p), pub_id, up ? "session_full" : "no_session");
        return;
    }
    if (pfw(p).conn_count == 0)
        f->full = 0;
    qix_pub_handed(ptable(p), pub_id, call, (uint32_t)id);
    if (!f->udp && !f->mod && subs_add(ptable(p), call, (uint32_t)id, f->id, nullptr, 0) == 0)
        f->active++;
    qix_call_on_sublink_done(call, conn_sublink_done, ptable(p));
}

// The device refused a target of forward f (why: what it did not publish), or with failed set
// could not reach it, on sub-connection sub of call (none for UDP), target as the device writes
// it (empty when unknown): counted, shown by the forward's status until its traffic goes through
// again, reported at most once a second, and logged at most once per target every
// QIX_FWD_REFUSED_LOG_MS with the count held back and the device's word when it came first.
static void target_refused(qix_forward *f, const char *why, const qix_call *call = nullptr,
                           uint32_t sub = 0, const char *target = "", bool failed = false)
{
    if (failed) {
        f->failed_targets++;
        f->refusing = QIX_FWD_REFUSING_FAILED;
        snprintf(f->failed_text, sizeof f->failed_text, "%s", why);
    } else {
        f->refused_targets++;
        f->refusing = QIX_FWD_REFUSING_DEVICE;
        snprintf(f->refused_text, sizeof f->refused_text, "%s", why);
    }
    f->refused_call = call;
    f->refused_sub = sub;
    snprintf(f->refused_target, sizeof f->refused_target, "%s", target);
    uint64_t now = fwd_now();
    char more[64];
    if (fwd_line_pass(f, why, failed ? "failed" : "refused", more, sizeof more)) {
        char shown[QIX_FWD_TEXT_MAX + 8];
        const char *said = qix_forward_refused_why(f);
        QIX_LOGW("%s: %s: %s%s (%s%s)%s", qix_peer_name(f->peer), fwd_shown(f, shown, sizeof shown),
                 failed ? "" : "refused by the device: ", why,
                 said ? "the device: " : "the device's log says why", said ? said : "", more);
    }
    if (fwd_cb_refused_set(f->peer) && now - f->refused_at > (uint64_t)QIX_FWD_REFUSED_REPORT_MS) {
        f->refused_at = now;
        fwd_cb_refused(f->peer, f->index);
    }
}

// The device's answer to a UDP flow of the forward listening on fd: taken (reason 0), refused by
// its policy, or another failure, which the call has logged.
static void udp_answered(qix_call *call, int fd, int reason, void *arg)
{
    auto *t = static_cast<qix_peers *>(arg);
    for (qix_peer *p = qix_peers_first(t); p; p = qix_peer_next(p)) {
        if (qix_peer_call(p) != call)
            continue;
        for (int i = 0; i < qix_peer_nfwd(p); i++) {
            qix_forward *f = qix_peer_forward_at(p, i);
            if (!f || !f->udp || f->reverse || f->fd != fd)
                continue;
            if (reason == 0)
                f->refusing = QIX_FWD_REFUSING_NO;
            else if (reason == QIX_UDPF_REFUSED) {
                char text[QIX_FWD_REASON_MAX + 1];
                fwd_udp_refused_text(f, text, sizeof text);
                target_refused(f, text);
            }
            return;
        }
    }
}

void conn_sublink_done(qix_call *call, uint32_t id, const qix_sublink_stats *stats, void *arg)
{
    auto *t = static_cast<qix_peers *>(arg);
    places_kick(t);
    qix_pub_sublink_done(t, call, id, stats);
    qix_fwd_table &fw = tfw(t);
    sublink_rec rec{};
    for (int i = 0; i < fw.sub_count; i++)
        if (fw.subs[i].call == call && fw.subs[i].id == id) {
            rec = fw.subs[i];
            fw.subs[i] = fw.subs[--fw.sub_count];
            break;
        }
    qix_forward *f = rec.fwd_id ? table_fwd(t, rec.fwd_id) : nullptr;
    if (!f)
        return;
    if (!f->mod && f->active > 0)
        f->active--;
    bool failed = stats && stats->reason && strcmp(stats->reason, "target_failed") == 0;
    if (!failed && (!stats || !stats->reason || strcmp(stats->reason, "target_refused") != 0)) {
        f->refusing = QIX_FWD_REFUSING_NO;
        return;
    }
    char text[QIX_FWD_REASON_MAX + 1], target[sizeof f->refused_target] = "";
    const char *host = f->mod ? rec.host : f->target_host;
    int port = f->mod ? rec.port : f->target_port;
    bool v6 = strchr(host, ':') != nullptr;
    if (!f->socks)
        snprintf(target, sizeof target, v6 ? "[%s]:%d" : "%s:%d", host, port);
    else if (stats->target) // what the SOCKS client asked for, when it was read
        snprintf(target, sizeof target, "%s", stats->target);
    const char *what = failed ? "not reached by the peer" : "not published by the peer";
    if (f->socks && target[0])
        snprintf(text, sizeof text, "%.37s %s", target, what);
    else if (f->socks)
        snprintf(text, sizeof text, "a target %s", what);
    else
        snprintf(text, sizeof text, v6 && f->mod ? "[%.24s]:%d %s" : "%.24s:%d %s", host, port,
                 what);
    target_refused(f, text, call, id, target, failed);
}

int qix_forward_full(const qix_forward *f)
{
    return no_place(f->peer) || (f->full && pfw(f->peer).conn_count > 0);
}

int qix_forward_full_max(const qix_forward *f)
{
    int max = 0;
    qix_call *call = qix_peer_call(f->peer);
    if (no_place(f->peer) && qix_call_places(call, &max) == 0)
        return max;
    return f->full_max;
}

const char *qix_forward_refused_why(const qix_forward *f)
{
    if (!f || !f->why[0])
        return nullptr;
    bool same_sub = f->refused_call && f->why_call == f->refused_call && f->why_sub == f->refused_sub;
    bool same_target = f->refused_target[0] && strcmp(f->why_target, f->refused_target) == 0;
    return same_sub || same_target ? f->why : nullptr;
}

void qix_peers_target_why(qix_peers *t, const qix_call *call, uint32_t sub, const char *target,
                          const char *why)
{
    if (!t || !call || !target || !why)
        return;
    qix_forward *f = nullptr;
    qix_fwd_table &fw = tfw(t);
    for (int i = 0; i < fw.sub_count && !f; i++)
        if (fw.subs[i].call == call && fw.subs[i].id == sub)
            f = table_fwd(t, fw.subs[i].fwd_id);
    for (qix_peer *p = qix_peers_first(t); p && !f; p = qix_peer_next(p))
        for (int i = 0; i < qix_peer_nfwd(p) && !f; i++) {
            qix_forward *g = qix_peer_forward_at(p, i);
            if (g && g->refused_call == call && g->refused_sub == sub)
                f = g;
        }
    if (!f)
        return;
    f->why_call = call;
    f->why_sub = sub;
    snprintf(f->why_target, sizeof f->why_target, "%s", target);
    snprintf(f->why, sizeof f->why, "%s", why);
}

int qix_peers_fwd_sub(qix_peers *t, uint32_t fwd_id, qix_call *call, uint32_t id,
                      const char *host, uint16_t port)
{
    qix_forward *f = t && fwd_id ? table_fwd(t, fwd_id) : nullptr;
    if (!f || !f->mod || !call || subs_add(t, call, id, fwd_id, host, port) < 0)
        return -1;
    qix_call_on_sublink_done(call, conn_sublink_done, t);
    return 0;
}

void subs_call_gone(qix_peers *t, qix_call *call)
{
    qix_pub_call_gone(t, call);
    qix_fwd_table &fw = tfw(t);
    for (int i = 0; i < fw.sub_count;) {
        if (fw.subs[i].call != call) {
            i++;
            continue;
        }
        uint32_t fwd_id = fw.subs[i].fwd_id;
        fw.subs[i] = fw.subs[--fw.sub_count];
        sub_gone(t, fwd_id);
    }
}

void udp_cb(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *f = static_cast<qix_forward *>(arg);
    qix_fwd_table &fw = tfw(ptable(f->peer));
    if (!fw.udp_buf && !(fw.udp_buf = static_cast<uint8_t *>(malloc(QIX_FWD_UDP_BUF_BYTES))))
        return;
    for (int n = 0; n < QIX_FWD_UDP_BATCH && f->in_use && f->fd == fd; n++) {
        sockaddr_storage src{};
        socklen_t src_len = sizeof src;
        ssize_t len = recvfrom(fd, fw.udp_buf, QIX_FWD_UDP_BUF_BYTES, 0,
                               reinterpret_cast<sockaddr *>(&src), &src_len);
        if (len < 0) {
            if (errno != EINTR && qix_sock_again())
                break;
            continue; // another error counts towards the batch
        }
        if ((size_t)len > QIX_FWD_DGRAM_MAX)
            continue; // filled the buffer: cut, or too long to forward
        dgram_take(f, fd, fw.udp_buf, (size_t)len, &src, src_len);
    }
}

void demand_drop(qix_peer *p, const char *reason)
{
    qix_peer_fwds &fw = pfw(p);
    if (fw.conn_count)
        QIX_LOGW("%s: %d waiting connection(s) closed (%s)", qix_peer_name(p), fw.conn_count,
                 reason ? reason : "");
    for (int i = 0; i < fw.conn_count; i++) {
        qix_sock_close(fw.conns[i].fd);
        qix_pub_failed(ptable(p), fw.conns[i].pub_id, "no_session");
    }
    fw.conn_count = 0;
    listeners_resume(p);
    if (fw.dgram_count)
        QIX_LOGW("%s: %d waiting UDP datagram(s) dropped (%s)", qix_peer_name(p), fw.dgram_count,
                 reason ? reason : "");
    for (int i = 0; i < fw.dgram_count; i++)
        dgram_free(fw, fw.dgrams[i]);
    fw.dgram_count = 0;
    fw.dgram_bytes = 0;
}

void wait_drop_fwd(qix_peer *p, uint32_t fwd_id, int conns)
{
    qix_peer_fwds &fw = pfw(p);
    int keep = 0;
    for (int i = 0; i < fw.dgram_count; i++) {
        if (fw.dgrams[i].fwd_id == fwd_id)
            dgram_free(fw, fw.dgrams[i]);
        else
            fw.dgrams[keep++] = fw.dgrams[i];
    }
    fw.dgram_count = keep;
    if (!conns)
        return;
    keep = 0;
    int closed = 0;
    for (int i = 0; i < fw.conn_count; i++) {
        if (fw.conns[i].fwd_id == fwd_id) {
            qix_sock_close(fw.conns[i].fd);
            qix_pub_failed(ptable(p), fw.conns[i].pub_id, "no_session");
            closed++;
        } else
            fw.conns[keep++] = fw.conns[i];
    }
    fw.conn_count = keep;
    if (closed)
        QIX_LOGW("%s: %d waiting connection(s) of forward #%u closed (the forward goes)",
                 qix_peer_name(p), closed, (unsigned)fwd_id);
    listeners_resume(p);
}

int wait_drop_pub(qix_peer *p, uint64_t pub_id)
{
    qix_peer_fwds &fw = pfw(p);
    for (int i = 0; pub_id && i < fw.conn_count; i++) {
        if (fw.conns[i].pub_id != pub_id)
            continue;
        qix_sock_close(fw.conns[i].fd);
        memmove(&fw.conns[i], &fw.conns[i + 1], (size_t)(fw.conn_count - i - 1) * sizeof fw.conns[0]);
        fw.conn_count--;
        listeners_resume(p);
        return 1;
    }
    return 0;
}

void qix_fwds_session_up(qix_peer *p, qix_call *call)
{
    qix_fwds_start(p);
    qix_call_on_udp_answer(call, udp_answered, ptable(p));
    qix_peer_fwds &fw = pfw(p);
    // Take the queues first: a hand-over may set off anything, the queues stay consistent.
    qix_wait_conn conns[QIX_WAIT_CONNS_MAX];
    int nconn = fw.conn_count;
    memcpy(conns, fw.conns, (size_t)nconn * sizeof conns[0]);
    fw.conn_count = 0;
    for (int i = 0; i < nconn; i++) {
        qix_forward *f = fwd_by_id(p, conns[i].fwd_id);
        if (f)
            conn_open(f, conns[i].fd, conns[i].pub_id, conns[i].since);
        else {
            qix_sock_close(conns[i].fd);
            qix_pub_failed(ptable(p), conns[i].pub_id, "no_session");
        }
    }
    for (int i = 0; i < fw.dgram_count; i++) {
        qix_wait_dgram &w = fw.dgrams[i];
        qix_forward *f = fwd_by_id(p, w.fwd_id);
        if (f && f->udp && f->fd >= 0 && qix_peer_call(p) == call)
            qix_call_udp_send(call, f->fd, reinterpret_cast<const sockaddr *>(&w.src),
                              (socklen_t)w.src_len, f->target_host, (uint16_t)f->target_port,
                              w.data, (size_t)w.len);
        dgram_free(fw, w);
    }
    fw.dgram_count = 0;
    fw.dgram_bytes = 0;
    hand_waiting(p); // clears "full" when nothing waits, reads paused listeners again
    qix_fwd_table &t = tfw(ptable(p));
    for (int i = 0; i < t.kind_count; i++)
        if (t.kinds[i].kind->kick)
            t.kinds[i].kind->kick(t.kinds[i].arg);
}

int qix_fwds_wait_expire(qix_peer *p, uint64_t now)
{
    qix_peer_fwds &fw = pfw(p);
    int keep = 0, closed = 0;
    // With the session answering they waited for a place in it: refused because it stayed full.
    // While it is up but does not answer they wait with it, as long as it may come back (it ends
    // by itself at its idle time): the limit counts from the last look that found it so.
    bool up = session_up(p) && !session_away(p);
    bool away = session_away(p);
    for (int i = 0; i < fw.conn_count; i++) {
        if (away && now > fw.conns[i].since)
            fw.conns[i].since = now;
        if (now > fw.conns[i].since && now - fw.conns[i].since > (uint64_t)QIX_WAIT_MAX_MS) {
            qix_forward *f = up ? fwd_by_id(p, fw.conns[i].fwd_id) : nullptr;
            if (f)
                f->full_refused++;
            qix_sock_close(fw.conns[i].fd);
            qix_pub_failed(ptable(p), fw.conns[i].pub_id, up ? "session_full" : "no_session");
            closed++;
        } else {
            fw.conns[keep++] = fw.conns[i];
        }
    }
    fw.conn_count = keep;
    int max = 0;
    if (closed && up && qix_call_places(qix_peer_call(p), &max) >= 0)
        QIX_LOGW("%s: %d connection(s) waited too long for a place in the session (%d "
                 "connections), closed", qix_peer_name(p), closed, max);
    else if (closed)
        QIX_LOGW("%s: %d connection(s) waited too long for the session, closed", qix_peer_name(p),
                 closed);
    if (up)
        hand_waiting(p);
    else
        listeners_resume(p);
    keep = 0;
    for (int i = 0; i < fw.dgram_count; i++) {
        if (now - fw.dgrams[i].since > (uint64_t)QIX_WAIT_MAX_MS)
            dgram_free(fw, fw.dgrams[i]);
        else
            fw.dgrams[keep++] = fw.dgrams[i];
    }
    fw.dgram_count = keep;
    return closed;
}

int qix_fwds_waiting(const qix_peer *p) { return pfw(p).conn_count + pfw(p).dgram_count; }

void qix_fwd_table_free(qix_peers *t)
{
    qix_fwd_table &fw = tfw(t);
    if (fw.places_t)
        qix_timer_cancel(tloop(t), fw.places_t);
    fw.places_t = nullptr;
    free(fw.subs);
    fw.subs = nullptr;
    fw.sub_count = fw.sub_cap = 0;
    free(fw.udp_buf);
    fw.udp_buf = nullptr;
}
