// A direct session's silences. Its one path is the link between two addresses, which may be cut
// for a while (a Wi-Fi handover, a router's reboot), may change at this end (a new address, a
// new network), or may lead to a peer that lost the session (restarted). Only the last ends the
// session early: the forwarded connections ride out the rest, as TCP does.
//
//  1. Silence: data unacknowledged for max(2 x RTO, 3 s); or the idle peer's keep-alive 2 s
//     late. Sealed path checks every 500 ms; the status reads "not answering for N s". A peer
//     that was sending data and has been quiet for 2 s (a download that stopped dead, or only
//     paused) is checked too, but counts as silent only once that check goes unanswered.
//  2. Anything of the session heard again: the peer answers; after a long silence the transport
//     resends at once what it has in flight instead of waiting out its backed-off timers.
//  3. The connecting side, once checks went unanswered for a while, also tries a new handshake
//     beside the session, every half second (the same first message, which the listener answers
//     from its cache, until its timestamp ages), each time up to two round trips after a check,
//     so that a session whose path just came back answers before the listener could start
//     another.
//  4. The new handshake answered: a session is made of it at once, held (its states are not
//     published), so that it takes the peer's first words; one more check goes out. Still no
//     word of the old session after a grace of a few round trips: the peer lost it. The old
//     session ends ("transport_lost") and the held one takes its place (call->successor), within
//     a round trip or two of the peer's return. The old session answering after all: the held
//     one ends once up, its close ending the peer's side of it too; so does one made of an
//     answer that comes only after the old session answered (the listener made a session of
//     that handshake, which would otherwise wait for its set-up time on the peer).
//  5. Nothing answers: a cut path. The session waits until the transport's idle time is nearly
//     up, then ends, saying so.
//  6. This computer's addresses changed: every direct session sends one authenticated datagram
//     at once, resends what is in flight and checks its peer; a peer that cannot follow us to
//     the new address (step 7) answers the new handshake instead, soon after (step 3).
//  7. An authenticated datagram of the session from another address of the peer (on the
//     session's socket) has that address checked; the session moves there once it answers, as a
//     VPN follows a roaming peer. Replayed and forged datagrams are refused by the transport
//     before they get here; one withheld on the way and sent from elsewhere is authentic, but
//     that address cannot answer the check.
#include <cstring>

#include "crypto/crypto.h"
#include "node/call/call.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr int64_t PROBE_AFTER_MS = 500;    // checks unanswered this long (or 3 round trips, up to
constexpr int64_t PROBE_AFTER_MAX_MS = 3000; // this): a new handshake too
constexpr int64_t PROBE_EVERY_MS = 500; // a restarted peer is found within about this of its return
constexpr int64_t PROBE_FRESH_MS = 30000;  // a first message older than this is made anew
constexpr int64_t PROBE_LATE_MS = 10000;   // a handshake given up: its answer still taken this long
constexpr int64_t PRE_CHECK_MIN_MS = 50;
constexpr int64_t GRACE_MIN_MS = 300;      // for the session to answer once the handshake did
constexpr int64_t GRACE_RTTS = 3;
constexpr int64_t RESEND_AFTER_MS = 1000;  // a silence at least this long: resend at once
constexpr int64_t IDLE_MARGIN_MS = 1000;   // the session ends this much before the transport would
constexpr int64_t RX_ACTIVE_MS = 5000;     // data from the peer this recently: it was sending
constexpr int64_t RX_QUIET_MS = 2000;      // ... and a quiet this long is a silence
constexpr int64_t CHECK_EVERY_MS = 500;    // as the checks go

static int64_t later(int64_t a, int64_t b) { return a > b ? a : b; }

static const char *addr_text(const sockaddr_storage *a, char *buf, size_t size)
{
    return qix_addr_str(reinterpret_cast<const sockaddr *>(a), buf, size);
}

// ---- the new handshake ----------------------------------------------------------------------

static void probe_stop(qix_call *call)
{
    call_probe *p = &call->probe;
    qix_timer_cancel(call->node->loop, p->t);
    qix_wipe(p, sizeof *p);
}

// The session answered before the new handshake did: no more of it goes out, but the listener
// may have answered one already, and made a session that nobody takes up. Its answer, arriving
// within PROBE_LATE_MS, still makes the session, which ends once up and so closes that one.
static void probe_give_up(qix_call *call, int64_t now)
{
    call_probe *p = &call->probe;
    if (!p->made || p->answered || !p->sent) {
        probe_stop(call);
        return;
    }
    qix_timer_cancel(call->node->loop, p->t);
    p->t = nullptr;
    p->late_until = now + PROBE_LATE_MS;
}

static void drop_successor(qix_call *call);

void direct_watch_free(qix_call *call)
{
    probe_stop(call);
    drop_successor(call);
}

static int probe_make(qix_call *call, int64_t now)
{
    call_probe *p = &call->probe;
    int n = direct_first_message(&p->hs, call->psk, p->msg, sizeof p->msg);
    if (n < 0)
        return -1;
    p->len = (size_t)n;
    p->made = now;
    return 0;
}

static void probe_send(qix_call *call, int64_t now)
{
    call_probe *p = &call->probe;
    p->sent = now;
    if (call_drop_p2p(call))
        return;
    qix_udp_send(call->path_fd, p->msg, p->len, reinterpret_cast<sockaddr *>(&p->to));
}

// Two round trips, at least PRE_CHECK_MIN_MS: a session that answers the check sent this long
// before a resend of the handshake stops it, so that a path coming back does not make the
// listener answer (and start) a session that nobody takes up.
static int64_t pre_check_ms(const qix_call *call)
{
    anl_stats st;
    int64_t ms = call->anl && anl_get_stats(call->anl, &st) == 0 ? 2 * (int64_t)st.srtt : 0;
    ms = later(ms, PRE_CHECK_MIN_MS);
    return ms < PROBE_EVERY_MS / 2 ? ms : PROBE_EVERY_MS / 2;
}

// Every PROBE_EVERY_MS: a check, then, unless the session answered it, the handshake.
static void probe_fire(qix_loop *loop, void *arg)
{
    auto *call = static_cast<qix_call *>(arg);
    call_probe *p = &call->probe;
    p->t = nullptr;
    if (call->ended || !p->made || p->answered || !call->check_started)
        return;
    int64_t pre = pre_check_ms(call);
    if (!p->checked) {
        p->checked = 1;
        call_check_send(call);
        p->t = qix_timer_add(loop, pre, probe_fire, call);
        return;
    }
    p->checked = 0;
    int64_t now = qix_mono_ms();
    if (now - p->made >= PROBE_FRESH_MS && probe_make(call, now) < 0)
        return;
    probe_send(call, now);
    p->t = qix_timer_add(loop, PROBE_EVERY_MS - pre, probe_fire, call);
}

static void probe_start(qix_call *call, int64_t now)
{
    call_probe *p = &call->probe;
    probe_stop(call); // one given up before is over
    memcpy(&p->to, &call->peer, sizeof p->to);
    if (probe_make(call, now) < 0)
        return;
    char to[QIX_ADDR_TEXT];
    QIX_LOGI("direct %s: no answer from %s: trying a new handshake beside the session", call->id_text,
             addr_text(&p->to, to, sizeof to));
    p->checked = 1; // checks went unanswered all along
    probe_fire(call->node->loop, call);
}

// The session made of the new handshake, while it is live; null otherwise.
static qix_call *held_successor(qix_call *call)
{
    qix_call *next = call->successor;
    for (qix_call *c = call->node->calls; next && c; c = c->next)
        if (c == next)
            return c->ended ? nullptr : c;
    return nullptr;
}

// The old session answers after all: the held one is not wanted.
static void drop_successor(qix_call *call)
{
    qix_call *next = held_successor(call);
    call->successor = nullptr;
    if (!next || !next->held)
        return;
    if (next->state == QIX_CALL_UP)
        call_end(next, "closed");
    else
        next->discard = 1;
}

// The peer answered the new handshake and, through the grace, nothing of the session: it lost
// the session. The held session takes this one's place.
static void take_new_session(qix_call *call)
{
    call_probe *p = &call->probe;
    char to[QIX_ADDR_TEXT];
    addr_text(&p->to, to, sizeof to);
    QIX_LOGW("direct %s: %s answers a new handshake but not this session: it lost the session "
             "(restarted?); the new session takes over",
             call->id_text, to);
    qix_call *next = held_successor(call);
    call->successor = next;
    probe_stop(call);
    if (next)
        next->held = 0;
    call_end(call, "transport_lost");
    if (!next)
        return;
    QIX_LOGI("direct %s: new session %s with %s", call->id_text, next->id_text, to);
    if (!next->ended) // what it reached while held, now told
        call_set_state(next, next->state, nullptr);
}

static void grace_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->probe.t = nullptr;
    if (call->ended || !call->probe.answered)
        return;
    // The session answered meanwhile: the step cleared the check and dropped the handshake.
    if (!call->check_started)
        return;
    take_new_session(call);
}

// The answer to a new handshake given up: the session made of it ends once up.
static int late_answer(qix_call *call, int fd, const qix_noise *hs)
{
    call_probe *p = &call->probe;
    qix_noise done = *hs;
    sockaddr_storage peer = p->to;
    probe_stop(call);
    QIX_LOGD("direct %s: the new handshake given up is answered late: its session ends at once", call->id_text);
    qix_call *extra = direct_session_from(call->node, fd, reinterpret_cast<sockaddr *>(&peer), &done, call->psk, 1);
    if (extra)
        extra->discard = 1;
    return 1;
}

int direct_probe_input(qix_call *call, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    call_probe *p = &call->probe;
    int64_t now = qix_mono_ms();
    if (p->late_until && now >= p->late_until)
        probe_stop(call);
    if (!p->made || p->answered || call->path_fd != fd ||
        !call_addr_eq(from, reinterpret_cast<const sockaddr *>(&p->to)))
        return 0;
    qix_noise trial = p->hs; // a datagram that does not read leaves the state as it was
    qix_wipe_guard<qix_noise> wipe_trial(&trial);
    uint8_t payload[QIX_DIRECT_MSG_MAX];
    if (qix_noise_read(&trial, data, len, payload, sizeof payload) < 0)
        return 0;
    if (p->late_until)
        return late_answer(call, fd, &trial);
    p->hs = trial;
    p->answered = now;
    qix_timer_cancel(call->node->loop, p->t);
    p->t = nullptr;
    sockaddr_storage peer = p->to;
    call->successor = direct_session_from(call->node, fd, reinterpret_cast<sockaddr *>(&peer), &p->hs,
                                          call->psk, 1);
    // The round trip of the handshake bounds the session's: a live session answers one more
    // check within a few of them.
    int64_t grace = later(GRACE_MIN_MS, GRACE_RTTS * (now - p->sent));
    QIX_LOGD("direct %s: the new handshake answered; the session has %lld ms to answer too", call->id_text,
             (long long)grace);
    call_check_send(call);
    p->t = qix_timer_add(call->node->loop, grace, grace_fire, call);
    return 1;
}

// ---- the steps --------------------------------------------------------------------------------

static void answered(qix_call *call, int64_t now)
{
    int64_t silence = call->silent_since ? now - call->silent_since : 0;
    if (call->silent_since)
        QIX_LOGI("call %s: the peer answers again (silent for %lld ms)", call->id_text, (long long)silence);
    else
        QIX_LOGD("call %s: the peer answers the check", call->id_text);
    call->quiet_since = 0;
    if (call->probe.answered)
        QIX_LOGD("direct %s: the session answers after all: the new session made beside it ends", call->id_text);
    call_check_clear(call);
    probe_give_up(call, now);
    drop_successor(call);
    if (silence >= RESEND_AFTER_MS)
        call_anl_path_failed(call); // what waits on backed-off timers goes now
}

static int64_t probe_after_ms(const qix_call *call)
{
    anl_stats st;
    if (!call->anl || anl_get_stats(call->anl, &st) != 0)
        return PROBE_AFTER_MS;
    int64_t ms = later(PROBE_AFTER_MS, 3 * (int64_t)st.srtt);
    return ms < PROBE_AFTER_MAX_MS ? ms : PROBE_AFTER_MAX_MS;
}

// Data from the peer lately: it was sending, and a short quiet means it stopped.
static bool receiving(qix_call *call, int64_t now)
{
    if (call->bytes_recv != call->rx_seen) {
        call->rx_seen = call->bytes_recv;
        call->rx_data_ms = now;
    }
    return call->rx_data_ms && now - call->rx_data_ms < RX_ACTIVE_MS;
}

int64_t direct_idle_due_ms(qix_call *call)
{
    if (!call->path_up || call->ended || call->check_started)
        return -1;
    int64_t now = qix_mono_ms();
    int64_t heard = later(call->last_rx, call->check_answered);
    if (!heard)
        return -1;
    int64_t bound = receiving(call, now) ? RX_QUIET_MS : call_direct_idle_silent_ms();
    int64_t left = heard + bound - now;
    return left > 0 ? left + 1 : -1;
}

// With every check, one authenticated datagram of the transport: a peer that knows the session
// follows it to this side's address of now (a check alone moves nothing: it could be replayed),
// and then answers the checks there.
static void show_where(qix_call *call, int64_t now)
{
    if (call->anl && now - call->shown_ms >= CHECK_EVERY_MS) {
        call->shown_ms = now;
        anl_keepalive_now(call->anl);
    }
}

bool direct_watch_idle_over(qix_call *call, int64_t now)
{
    int64_t heard = later(call->last_rx, call->check_answered);
    if (!call->direct || !call->check_started || now - heard < call_idle_ms() - IDLE_MARGIN_MS)
        return false;
    QIX_LOGW("call %s: the peer silent for %lld s, the transport's idle time: the session ends",
             call->id_text, (long long)((now - heard + 500) / 1000));
    call_end(call, "transport_lost");
    return true;
}

void direct_watch_step(qix_call *call, int64_t now)
{
    bool rx = receiving(call, now);
    if (!call->check_started) {
        int64_t limit, since = call_silent_from(call, now, &limit);
        bool quiet = !call->first_inflight && rx;
        if (quiet && limit > RX_QUIET_MS)
            limit = RX_QUIET_MS;
        if (!since || now - since < limit)
            return;
        call_check_start(call);
        show_where(call, now);
        if (quiet) { // most often a pause of the peer's stream: it counts once the check goes unanswered
            QIX_LOGD("call %s: the peer's data stopped %lld ms ago, checking it", call->id_text,
                     (long long)(now - since));
            call->silent_since = 0;
            call->quiet_since = since;
            return;
        }
        QIX_LOGI("call %s: the peer silent for %lld ms (%s), checking it", call->id_text, (long long)(now - since),
                 call->first_inflight ? "data unacknowledged" : "idle");
        call->silent_since = since;
        return;
    }
    // The answer to this check (its id is new), or anything else the peer sent since.
    if (call->check_answered >= call->check_started || call->last_rx > call->check_started) {
        answered(call, now);
        return;
    }
    show_where(call, now);
    if (direct_watch_idle_over(call, now))
        return;
    if (now - call->check_started < probe_after_ms(call))
        return;
    if (!call->silent_since && call->quiet_since) { // the peer's data stopped, and it is silent
        QIX_LOGI("call %s: the peer silent for %lld ms (its data stopped), checking it", call->id_text,
                 (long long)(now - call->quiet_since));
        call->silent_since = call->quiet_since;
    } else if (!call->silent_since) { // a check after a network change, unanswered
        call->silent_since = call->check_started;
    }
    if (call->caller && (!call->probe.made || call->probe.late_until))
        probe_start(call, now);
}

void direct_net_changed(qix_node *node, const char *why)
{
    for (qix_call *c = node->calls; c; c = c->next) {
        if (c->ended || !c->direct || !c->path_up || !c->anl)
            continue;
        call_anl_path_failed(c); // what was in flight left from the old address, or not at all
        c->shown_ms = qix_mono_ms();
        anl_keepalive_now(c->anl);
        if (c->check_started) {
            call_check_send(c);
        } else {
            QIX_LOGI("call %s: %s: checking the peer", c->id_text, why);
            call_check_start(c);
            c->silent_since = 0; // not silent yet: only asked
        }
        call_out_flush();
    }
}

void direct_roamed(qix_call *call, const sockaddr *from)
{
    call_roam *r = &call->roam;
    int64_t now = qix_mono_ms();
    bool same = r->sent && call_addr_eq(from, reinterpret_cast<const sockaddr *>(&r->to));
    if (same && now - r->sent < CHECK_EVERY_MS)
        return;
    if (!same) {
        char at[QIX_ADDR_TEXT];
        QIX_LOGD("call %s: a datagram of the session from %s: checking that address", call->id_text,
                 qix_addr_str(from, at, sizeof at));
        memset(&r->to, 0, sizeof r->to);
        memcpy(&r->to, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        qix_random(r->id, sizeof r->id);
    }
    r->sent = now ? now : 1;
    call_check_send_to(call, from, r->id);
}

int direct_roam_answer(qix_call *call, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    call_roam *r = &call->roam;
    if (!r->sent || call->ended || !call->path_up || call->path_fd != fd ||
        !call_addr_eq(from, reinterpret_cast<const sockaddr *>(&r->to)) ||
        !call_check_answer_of(call, data, len, r->id))
        return 0;
    char was[QIX_ADDR_TEXT], now_at[QIX_ADDR_TEXT];
    addr_text(&call->peer, was, sizeof was);
    QIX_LOGI("call %s: the peer now sends from %s (was %s): the session follows it", call->id_text,
             qix_addr_str(from, now_at, sizeof now_at), was);
    int64_t now = qix_mono_ms();
    bool quiet = now - later(call->last_rx, call->check_answered) >= RESEND_AFTER_MS;
    memset(&call->peer, 0, sizeof call->peer);
    memcpy(&call->peer, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    call->last_rx = now;
    qix_wipe(r, sizeof *r);
    if (quiet)
        call_anl_path_failed(call); // what went to the old address goes to the new one now
    return 1;
}
