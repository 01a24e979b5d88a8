// The punched direct path of a call: bringing it up, reading its own socket, sealed path checks
// when it falls silent, dropping it when checks go unanswered, and the standby that releases a
// UDP relay once the path has proven itself.
//
// A direct connection (pre-shared key) has no other path: its silences are direct_watch.cpp's,
// with the same checks.
//
// Path check, 22 bytes: SIV tag (12), then sealed kind u16 (10 request, 11 answer) and the check
// id (8), with the path-check keys in the sender's direction (0 caller, 1 callee).
#include <cstdio>
#include <cstring>

#include "channel/wsr.h"
#include "node/call/call.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr size_t CHECK_BYTES = 22;
constexpr uint16_t CHECK_REQ = 10, CHECK_ANS = 11;
constexpr int64_t CHECK_EVERY_MS = 500;
constexpr int64_t CHECK_LOST_MS = 9999;
constexpr int64_t SILENT_MIN_MS = 3000;
constexpr int64_t SILENT_MAX_MS = 6000;
constexpr int64_t STREAM_GAP_MS = 1000; // data this close before the silence: a stream stopped
constexpr int64_t ALIVE_LOG_MS = 10000;
constexpr int64_t PATHS_AGAIN_MS = 10000; // while nothing answers, the other paths are asked again
constexpr int64_t LIGHT_CHECK_MS = 1000; // a check of the path alone, unanswered: the path is doubted
constexpr int64_t STANDBY_MS = 30000;
constexpr int64_t IDLE_LATE_MS = 2000; // an idle direct peer's keep-alive, late by this much
// A platform call whose peer no UDP path has carried since a check began: the WebSocket relay.
constexpr int64_t PEER_LOST_MS = 8000;
constexpr int MAX_ROUNDS = 10;
constexpr size_t READ_BYTES = 2048;

static int my_dir(const qix_call *call) { return call->caller ? 0 : 1; }

static void seal_check(qix_call *call, uint16_t kind, const uint8_t id[8], uint8_t buf[CHECK_BYTES])
{
    store16_le(buf + 12, kind);
    memcpy(buf + 14, id, 8);
    qix_siv_seal(&call->pcheck, my_dir(call), buf, CHECK_BYTES - 12);
}

static void send_check_to(qix_call *call, uint16_t kind, const uint8_t id[8], const sockaddr *to)
{
    if (!call->path_up || call->path_fd < 0 || call_drop_p2p(call))
        return;
    uint8_t buf[CHECK_BYTES];
    seal_check(call, kind, id, buf);
    qix_udp_send(call->path_fd, buf, sizeof buf, to);
}

static void send_check(qix_call *call, uint16_t kind, const uint8_t id[8])
{
    send_check_to(call, kind, id, reinterpret_cast<sockaddr *>(&call->peer));
}

void call_check_send_to(qix_call *call, const sockaddr *to, const uint8_t id[8])
{
    send_check_to(call, CHECK_REQ, id, to);
}

int call_check_answer_of(qix_call *call, const uint8_t *data, size_t len, const uint8_t id[8])
{
    if (len != CHECK_BYTES || !call->pcheck_ready)
        return 0;
    uint8_t plain[CHECK_BYTES];
    if (qix_siv_open(&call->pcheck, 1 - my_dir(call), data, len, plain) != (int)(CHECK_BYTES - 12))
        return 0;
    return load16_le(plain) == CHECK_ANS && memcmp(plain + 2, id, 8) == 0;
}

// 1 when data is a path check of this call (answered the way it came, or recorded).
static int take_check(qix_call *call, const uint8_t *data, size_t len, bool relayed = false)
{
    if (len != CHECK_BYTES || !call->pcheck_ready)
        return 0;
    uint8_t plain[CHECK_BYTES];
    if (qix_siv_open(&call->pcheck, 1 - my_dir(call), data, len, plain) != (int)(CHECK_BYTES - 12))
        return 0;
    uint16_t kind = load16_le(plain);
    if (kind == CHECK_REQ && relayed) {
        uint8_t buf[CHECK_BYTES];
        seal_check(call, CHECK_ANS, plain + 2, buf);
        call_relay_send_check(call, buf, sizeof buf);
    } else if (kind == CHECK_REQ) {
        send_check(call, CHECK_ANS, plain + 2);
    } else if (kind == CHECK_ANS && call->check_started && memcmp(plain + 2, call->check_id, 8) == 0) {
        call->check_answered = qix_mono_ms();
    }
    return 1;
}

void call_path_check_relayed(qix_call *call)
{
    if (!call->check_started || call->check_answered >= call->check_started)
        return;
    uint8_t buf[CHECK_BYTES];
    seal_check(call, CHECK_REQ, call->check_id, buf);
    call_relay_send_check(call, buf, sizeof buf);
}

int call_path_take_relayed(qix_call *call, const uint8_t *data, size_t len)
{
    return take_check(call, data, len, true);
}

int call_path_check_input(qix_call *call, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    if (!call->path_up || fd != call->path_fd ||
        !call_addr_eq(from, reinterpret_cast<const sockaddr *>(&call->peer)))
        return 0;
    return take_check(call, data, len);
}

static void path_read(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *call = static_cast<qix_call *>(arg);
    uint8_t buf[READ_BYTES];
    while ((!call->ended || call->closing) && call->path_fd == fd) {
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            break;
        auto *f = reinterpret_cast<sockaddr *>(&from);
        if (call->punch && qix_punch_input(call->punch, fd, buf, (size_t)n, f))
            continue;
        if (take_check(call, buf, (size_t)n))
            continue;
        if (call_drop_p2p(call))
            continue;
        if (call_anl_feed(call, buf, (size_t)n) == 0 && !call->ended)
            call->last_rx = qix_mono_ms();
    }
    call_out_flush();
}

static void close_own(qix_call *call)
{
    if (call->own_fd && call->path_fd >= 0) {
        qix_loop_del(call->node->loop, call->path_fd);
        qix_sock_close(call->path_fd);
    }
    call->own_fd = 0;
}

static void standby_fire(qix_loop *loop, void *arg);

static void arm_standby(qix_call *call)
{
    qix_timer_cancel(call->node->loop, call->standby_t);
    call->standby_t = qix_timer_add(call->node->loop, STANDBY_MS, standby_fire, call);
}

void call_path_up(qix_call *call, int fd, const sockaddr *peer)
{
    qix_node *node = call->node;
    if (call->path_up && call->path_fd != fd)
        close_own(call);
    call->path_up = 1;
    call->path_fd = fd;
    memset(&call->peer, 0, sizeof call->peer);
    memcpy(&call->peer, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    call->path_start = call->last_rx = qix_mono_ms();
    call->first_inflight = 0;
    call->path_kept = 0;
    call->check_started = call->check_answered = call->silent_since = 0;
    call->relay_check = 0;
    if (fd != node->fd4 && fd != node->fd6) {
        call->own_fd = 1;
        if (qix_loop_add(node->loop, fd, QIX_EV_READ, path_read, call) < 0)
            QIX_LOGW("call %s: the path's socket cannot be watched", call->id_text);
    }
    if (call->relay_active)
        arm_standby(call);
    if (!call->caller && call->tun && !qix_tunnel_is_ready(call->tun))
        qix_tunnel_start(call->tun);
    call_kick(call);
}

void call_path_down(qix_call *call)
{
    close_own(call);
    call->path_up = 0;
    call->path_fd = -1;
    call->check_started = call->silent_since = 0;
    call->standby_check = call->light_check = 0;
    call->path_kept = 0;
    qix_timer_cancel(call->node->loop, call->pcheck_t);
    call->pcheck_t = nullptr;
}

// ---- checks -------------------------------------------------------------------------------------

static void check_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->pcheck_t = nullptr;
    if (call->ended || !call->path_up || !call->check_started)
        return;
    if (call->check_answered < call->check_started)
        send_check(call, CHECK_REQ, call->check_id);
    call->pcheck_t = qix_timer_add(call->node->loop, CHECK_EVERY_MS, check_fire, call);
}

void call_check_send(qix_call *call) { send_check(call, CHECK_REQ, call->check_id); }

static void check_start(qix_call *call)
{
    call->check_started = qix_mono_ms();
    call->check_answered = call->silent_since = 0;
    qix_random(call->check_id, sizeof call->check_id);
    qix_timer_cancel(call->node->loop, call->pcheck_t);
    call->pcheck_t = qix_timer_add(call->node->loop, 0, check_fire, call);
}

void call_path_suspect(qix_call *call, const char *why)
{
    check_start(call);
    call->standby_check = call->light_check = 0;
    qix_timer_cancel(call->node->loop, call->standby_t);
    call->standby_t = nullptr;
    if (call->relay_active) {
        QIX_LOGI("call %s: %s, sending on the relay too", call->id_text, why);
        call_anl_path_failed(call);
    } else if (!call->relay_requested) {
        QIX_LOGI("call %s: %s, asking for a relay", call->id_text, why);
        char body[64];
        snprintf(body, sizeof body, "{\"call_id\":\"%s\",\"mode\":\"udp\"}", call->id_text);
        qix_node_send(call->node, "relay_switch", 0, body);
        call->relay_requested = 1;
    }
    call_kick(call);
}

void call_path_check(qix_call *call, const char *why)
{
    if (call->ended || !call->path_up || call->direct || !call->anl || call->check_started)
        return;
    QIX_LOGI("call %s: %s, checking the direct path", call->id_text, why);
    check_start(call);
    call->standby_check = 0;
    call->silent_since = call->heard > call->path_start ? call->heard : call->path_start;
}

int64_t call_peer_silent_since(const qix_call *call)
{
    if (call->ended || call->direct)
        return 0;
    if (call->ws_mode) // the relay went quiet under a transfer and did not answer its ping
        return call->ws.send_ready && call->ws.recv_ready ? qix_wsr_silent_since(call->ws.wsr) : 0;
    if (call->path_up) {
        bool open = call->check_started && !call->standby_check && !call->light_check &&
                    call->check_answered < call->check_started;
        return open && call->heard < call->check_started ? (call->silent_since ? call->silent_since : call->check_started)
                                                         : 0;
    }
    if (call->relay_check && call->heard < call->relay_check)
        return call->relay_silent_since ? call->relay_silent_since : call->relay_check;
    return 0;
}

// Asks again for every other path while nothing answers: a punching round (calling side), the
// UDP relay (bound again, or asked for) and, while the session carries nothing, the WebSocket
// relay; an answer to any of them ends the silence, and the transport's idle time ends the
// session meanwhile.
static void paths_again(qix_call *call, int64_t now)
{
    call->paths_tried = now;
    QIX_LOGI("call %s: nothing answers yet: asking for the paths again", call->id_text);
    if (call->caller && call_may_punch(call) && !call->req_outstanding && call->rounds_requested < MAX_ROUNDS - 1)
        call_punch_request(call);
    if (call->relay_active && !call->relay_bound && !call->relay_bind_t) {
        call_relay_retry_bind(call);
    } else if (!call->relay_active) {
        char body[64];
        snprintf(body, sizeof body, "{\"call_id\":\"%s\",\"mode\":\"udp\"}", call->id_text);
        qix_node_send(call->node, "relay_switch", 0, body);
    }
    if (!call->ws.opening)
        call_relay_ask_ws(call); // not while the session carries connections
}

// No UDP path has carried anything of the peer for PEER_LOST_MS since a check began, and no bind
// of the UDP relay is still under way. A session that carries nothing asks for the WebSocket relay
// now rather than wait for the transport's idle time; one that carries connections keeps them
// (a silence that TCP would ride out costs none of them): they wait for its paths, which it asks
// for again, until the transport's idle time, and the session placed after that one takes the
// WebSocket relay if UDP is truly gone.
static void no_udp_path(qix_call *call, int64_t now)
{
    int64_t since = call_peer_silent_since(call);
    int64_t began = call->path_up ? call->check_started : call->relay_check;
    if (!since)
        call->ws_held = 0;
    if (!since || now - began < PEER_LOST_MS)
        return;
    if (call->ws_asked || call->ws_held) {
        if (now - call->paths_tried >= PATHS_AGAIN_MS)
            paths_again(call, now);
        return;
    }
    if (call->relay_active && !call->relay_bound && call->relay_bind_t)
        return; // the binds decide (an unreachable relay asks for the WebSocket relay itself)
    call->paths_tried = now;
    if (int n = call_carries(call)) {
        QIX_LOGW("call %s: no UDP path answers (the peer silent for %lld s): its %d connection(s) wait for its "
                 "paths, up to the transport's idle time",
                 call->id_text, (long long)((now - since) / 1000), n);
        call->ws_held = 1;
        return;
    }
    QIX_LOGW("call %s: no UDP path answers (the peer silent for %lld s): moving to the WS relay", call->id_text,
             (long long)((now - since) / 1000));
    call_relay_ask_ws(call);
}

int call_path_ask_again(qix_call *call, bool on)
{
    if (!on) {
        qix_timer_cancel(call->node->loop, call->pcheck_t);
        call->pcheck_t = nullptr;
        call->check_started = call->silent_since = 0;
        call->light_check = call->standby_check = 0;
        return 0;
    }
    if (!call->check_started)
        check_start(call);
    return call->check_answered >= call->check_started;
}

void qix_node_check_paths(qix_node *node, const char *why)
{
    char text[96];
    snprintf(text, sizeof text, "%s: checking the direct path", why);
    for (qix_call *c = node->calls; c; c = c->next)
        if (!c->ended && c->path_up && !c->direct && c->anl && !c->check_started)
            call_path_suspect(c, text);
}

static void lost(qix_call *call)
{
    // Nothing else carries the session: dropping the path would leave none at all (the status
    // would read connected with nothing under it). It stays, its checks go on, and the first
    // answer brings it back; a new round or a relay takes its place meanwhile.
    // A bound UDP relay carries it only when the peer was heard since the check began (a relay
    // that a restarted platform forgot still counts as bound here).
    if (!call->ws_mode && !(call->relay_active && call->relay_bound && call->heard > call->check_started)) {
        if (!call->path_kept)
            QIX_LOGW("call %s: direct path silent for %lld s and nothing else carries the session: still checking it",
                     call->id_text, (long long)((qix_mono_ms() - call->check_started) / 1000));
        call->path_kept = 1;
        return;
    }
    if (call->path_kept && !call->ws_mode) {
        // Every path was silent and now the relay is heard again: the network is back, and the
        // direct path most likely with it (its answer may come a moment after the relay's). One
        // fresh check decides before the path goes.
        QIX_LOGI("call %s: the peer is heard on the relay again: checking the direct path once more",
                 call->id_text);
        call->path_kept = 0;
        check_start(call);
        return;
    }
    QIX_LOGW("call %s: direct path lost, staying on the relay", call->id_text);
    call_path_down(call);
    call_kick(call);
    if (call->caller && !call->relay_active && call_may_punch(call) && !call->ws_mode) {
        if (call->rounds_requested >= MAX_ROUNDS - 1)
            QIX_LOGI("call %s: %d punching rounds, no more", call->id_text, MAX_ROUNDS);
        else
            call_punch_request(call);
    } else {
        call_repunch_schedule(call);
    }
}

static void check_clear(qix_call *call)
{
    call->check_started = call->silent_since = 0;
    call->light_check = call->path_kept = 0;
    qix_timer_cancel(call->node->loop, call->pcheck_t);
    call->pcheck_t = nullptr;
}

void call_check_start(qix_call *call) { check_start(call); }
void call_check_clear(qix_call *call) { check_clear(call); }

static int64_t later(int64_t a, int64_t b) { return a > b ? a : b; }

int64_t call_direct_idle_silent_ms(void) { return call_keepalive_ms() + IDLE_LATE_MS; }

static int64_t silent_from(qix_call *call, int64_t now, int64_t *limit)
{
    anl_stats st;
    if (!call->anl || anl_get_stats(call->anl, &st) < 0)
        return 0;
    int64_t heard = later(call->last_rx, call->check_answered);
    if (st.inflight == 0) {
        call->first_inflight = 0;
        *limit = call_direct_idle_silent_ms();
        return call->direct ? heard : 0;
    }
    if (!call->first_inflight)
        call->first_inflight = now;
    *limit = later(2 * (int64_t)st.rto, SILENT_MIN_MS);
    return later(call->first_inflight, call->direct ? heard : call->last_rx);
}

int64_t call_peer_silence(qix_call *call, int64_t now, int64_t heard, int64_t *limit, bool note, bool stream,
                          bool *streamed)
{
    anl_stats st;
    if (streamed)
        *streamed = false;
    if (!heard || !call->anl || anl_get_stats(call->anl, &st) < 0)
        return 0;
    int64_t first = call->first_inflight, moving = call->recv_moving;
    if (call->bytes_recv != call->recv_seen)
        moving = now;
    if (st.inflight && !first)
        first = now;
    if (note) {
        call->first_inflight = st.inflight ? first : 0;
        call->recv_seen = call->bytes_recv;
        call->recv_moving = moving;
    }
    int64_t busy = later(2 * (int64_t)st.rto, SILENT_MIN_MS);
    busy = busy < SILENT_MAX_MS ? busy : SILENT_MAX_MS;
    *limit = busy;
    if (st.inflight)
        return later(first, heard);
    if (stream && moving && moving + STREAM_GAP_MS >= heard) {
        if (streamed)
            *streamed = true;
        return heard;
    }
    *limit = call_direct_idle_silent_ms();
    return heard;
}

// The platform call's UDP path that counts the peer's silence, and when it last heard the peer:
// the punched path (its datagrams and check answers), else the bound UDP relay. 0: none.
static int64_t platform_heard(const qix_call *call)
{
    if (call->ended || call->ws_mode || !call->anl)
        return 0;
    if (call->path_up)
        return call->check_started ? 0 : later(call->last_rx, call->check_answered);
    if (call->relay_active && call->relay_bound && !call->relay_check)
        return call->heard;
    return 0;
}

int64_t call_path_idle_due_ms(qix_call *call)
{
    if (!call->direct) {
        int64_t now = qix_mono_ms(), limit;
        int64_t since = call_peer_silence(call, now, platform_heard(call), &limit, false, call->path_up, nullptr);
        if (!since)
            return -1;
        return since + limit > now ? since + limit - now + 1 : 1;
    }
    return direct_idle_due_ms(call);
}

static void punched_liveness(qix_call *call, int64_t now);

void call_path_liveness(qix_call *call)
{
    if (call->ended)
        return;
    int64_t now = qix_mono_ms();
    if (call->direct) {
        if (call->path_up)
            direct_watch_step(call, now);
        return;
    }
    if (call->path_up)
        punched_liveness(call, now);
    else
        call_relay_liveness(call, now);
    if (!call->ended)
        no_udp_path(call, now);
}

static void punched_liveness(qix_call *call, int64_t now)
{
    if (!call->check_started) {
        bool streamed;
        int64_t limit, since = call_peer_silence(call, now, platform_heard(call), &limit, true, true, &streamed);
        if (since && now - since >= limit && streamed) { // asked on the path alone first
            check_start(call);
            call->light_check = 1;
            call->silent_since = since;
            return;
        }
        if (since && now - since >= limit) {
            char why[64];
            snprintf(why, sizeof why, "direct path silent for %lld ms", (long long)(now - since));
            call_path_suspect(call, why);
            call->silent_since = since;
        }
        return;
    }
    if (call->check_answered >= call->check_started) {
        check_clear(call);
        if (call->light_check) { // a pause of the peer's stream, no more
            call->light_check = 0;
            return;
        }
        if (call->standby_check) {
            call->standby_check = 0;
            if (call->relay_active) {
                call_relay_release_standby(call);
                qix_timer_cancel(call->node->loop, call->standby_t);
                call->standby_t = nullptr;
            }
            return;
        }
        if (now - call->alive_log_ms >= ALIVE_LOG_MS) {
            QIX_LOGI("call %s: direct path alive again (checked both ways)", call->id_text);
            call->alive_log_ms = now;
        }
        if (call->relay_active && !call->standby_t)
            arm_standby(call);
        return;
    }
    if (call->light_check && now - call->check_started >= LIGHT_CHECK_MS) {
        char why[64];
        int64_t since = call->silent_since;
        snprintf(why, sizeof why, "direct path silent for %lld ms", (long long)(now - since));
        call->light_check = 0;
        call_path_suspect(call, why); // a new check, and the relay as well
        call->silent_since = since;
        return;
    }
    if (now - call->check_started > CHECK_LOST_MS)
        lost(call);
}

static void standby_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->standby_t = nullptr;
    if (call->ended || !call->path_up || !call->relay_active)
        return;
    if (call->check_started && !call->standby_check) {
        arm_standby(call);
        return;
    }
    if (call->check_answered < call->path_start) {
        check_start(call);
        call->standby_check = 1;
        arm_standby(call);
        return;
    }
    call_relay_release_standby(call);
}

int64_t call_silent_from(qix_call *call, int64_t now, int64_t *limit) { return silent_from(call, now, limit); }

void call_path_free(qix_call *call)
{
    direct_watch_free(call);
    qix_loop *loop = call->node->loop;
    qix_timer_cancel(loop, call->pcheck_t);
    qix_timer_cancel(loop, call->standby_t);
    call->pcheck_t = call->standby_t = nullptr;
}
