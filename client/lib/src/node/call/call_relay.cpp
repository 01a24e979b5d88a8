// The platform's UDP relay for a call: the "relay" assignment, the sealed bind and its
// keep-alive, relay datagrams in both directions, the fallback to the WebSocket relay when UDP
// does not get through, and the release once a direct path has proven itself.
//
// Bind: a sealed probe datagram of type 7 under the node's relay day key (direction 0), the
// relay id as payload, 96 to 200 bytes. Relay datagram: SIV tag (12), then sealed with the
// allocation's keys kind u16 (9 data, 8 bind acknowledgement), sequence u32, the AnLiu datagram;
// nodes seal in direction 0 and open in direction 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/call/call.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr int64_t BIND_EVERY_MS = 700;
constexpr int64_t KEEPALIVE_MS = 25000;
constexpr int64_t RELAY_WAIT_MS = 15000;
// After a check of the direct path was answered, the peer's data on the relay (its own check still
// going) is no reason for another for this long: each answer would start the next.
constexpr int64_t PEER_RELAY_HOLD_MS = 2000;
constexpr int BINDS_PER_ADDR = 4;
constexpr size_t RELAY_HEAD = 12 + 6;
constexpr size_t RELAY_SEND_MAX = 2048;
constexpr size_t RELAY_RECV_MAX = 2060;
constexpr uint16_t KIND_DATA = 9, KIND_BOUND = 8;
inline constexpr uint8_t LABEL_RELAY[12] = {'Q', 'I', 'X', '-', 'R', 'E', 'L', 'A', 'Y', '-', 'v', '1'};



static void send_switch(qix_call *call, const char *mode)
{
    char body[96];
    snprintf(body, sizeof body, "{\"call_id\":\"%s\",\"mode\":\"%s\"}", call->id_text, mode);
    qix_node_send(call->node, "relay_switch", 0, body);
}

int call_relay_ask_ws(qix_call *call)
{
    // A move to the WebSocket relay ends every connection that AnLiu carries: they are not traded
    // for it, and wait for the session's paths (or its idle time) instead.
    if (int n = call->anl ? call_carries(call) : 0) {
        if (!call->ws_held)
            QIX_LOGI("call %s: not asking for the WS relay: the session's %d connection(s) wait for its paths",
                     call->id_text, n);
        call->ws_held = 1;
        return 0;
    }
    QIX_LOGI("call %s: asking for the WS relay", call->id_text);
    send_switch(call, "ws");
    call->relay_requested = 1;
    call->ws_asked = 1;
    return 1;
}

// ---- binding ------------------------------------------------------------------------------------

static void send_bind(qix_call *call)
{
    qix_node *node = call->node;
    const qix_day_key *k = node_day_key(node, node->relay_keys);
    if (!k || node->fd4 < 0 || call->relay_cur >= call->nrelay)
        return;
    qix_siv_keys keys;
    qix_siv_derive(&keys, k->key, QIX_LABEL_RBIND);
    uint8_t id[QIX_PKT_ID], out[QIX_BIND_MAX_BYTES];
    qix_random(id, sizeof id);
    size_t total = qix_rand_range(QIX_BIND_MIN_BYTES, QIX_BIND_MAX_BYTES);
    if (qix_pkt_seal(&keys, 0, QIX_PKT_RELAY_BIND, id, (uint32_t)qix_node_time(node), call->relay_id,
                     sizeof call->relay_id, total, out) > 0)
        qix_udp_send(node->fd4, out, total, reinterpret_cast<sockaddr *>(&call->relay_addr[call->relay_cur]));
    qix_wipe(&keys, sizeof keys);
}

static void bind_fire(qix_loop *loop, void *arg);
static void wait_fire(qix_loop *loop, void *arg);

static void arm_bind(qix_call *call, int64_t ms)
{
    qix_timer_cancel(call->node->loop, call->relay_bind_t);
    call->relay_bind_t = qix_timer_add(call->node->loop, ms, bind_fire, call);
}

static void arm_wait(qix_call *call)
{
    if (!call->relay_wait_t)
        call->relay_wait_t = qix_timer_add(call->node->loop, RELAY_WAIT_MS, wait_fire, call);
}

static int punch_holds_budget(const qix_call *self)
{
    for (const qix_call *c = self->node->calls; c; c = c->next)
        if (c != self && !c->ended && c->punch_held)
            return 1;
    return 0;
}

static void all_tried(qix_call *call)
{
    if (call->path_up) {
        QIX_LOGI("call %s: UDP relay unreachable; the direct path carries the session", call->id_text);
        // The relay was asked for because the path fell silent, on this side or the other: it
        // must prove itself now, or the session moves to the WebSocket relay within seconds.
        call_path_check(call, "the UDP relay unreachable");
        return;
    }
    if (!call->waited_for_punch && punch_holds_budget(call)) {
        QIX_LOGI("call %s: UDP relay unreachable while a punch holds the NAT's ports: trying again when it ends",
                 call->id_text);
        call->relay_only_punch_wait = call->waited_for_punch = 1;
        arm_wait(call);
        return;
    }
    if (!call->round_finished && call_may_punch(call)) {
        QIX_LOGI("call %s: UDP relay unreachable; waiting for the punch before asking for the WS relay",
                 call->id_text);
        arm_wait(call);
        return;
    }
    QIX_LOGI("call %s: UDP relay unreachable", call->id_text);
    qix_timer_cancel(call->node->loop, call->relay_wait_t);
    call->relay_wait_t = nullptr;
    call_relay_ask_ws(call);
}

static void bind_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->relay_bind_t = nullptr;
    if (call->ended || !call->relay_active)
        return;
    if (call->relay_bound) {
        send_bind(call);
        arm_bind(call, KEEPALIVE_MS);
        return;
    }
    if (++call->relay_attempts >= BINDS_PER_ADDR) {
        call->relay_attempts = 0;
        if (++call->relay_cur >= call->nrelay) {
            call->relay_cur = 0;
            all_tried(call);
            return;
        }
    }
    send_bind(call);
    arm_bind(call, BIND_EVERY_MS);
}

static void start_binding(qix_call *call)
{
    call->relay_active = 1;
    call->relay_bound = 0;
    call->relay_cur = 0;
    call->relay_attempts = 0;
    send_bind(call);
    arm_bind(call, BIND_EVERY_MS);
}

void call_relay_retry_bind(qix_call *call)
{
    if (call->nrelay > 0 && !call->ws_mode && !call->ended)
        start_binding(call);
}

static void wait_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->relay_wait_t = nullptr;
    call->relay_only_punch_wait = 0;
    if (call->ended || call->path_up || call->relay_bound)
        return;
    QIX_LOGI("call %s: no direct path within %d s", call->id_text, (int)(RELAY_WAIT_MS / 1000));
    call_relay_ask_ws(call);
}

void call_relay_liveness(qix_call *call, int64_t now)
{
    if (call->path_up || !call->relay_active || call->ws_mode || !call->anl) {
        call->relay_check = 0;
        return;
    }
    if (call->relay_check) {
        if (call->heard > call->relay_check) {
            QIX_LOGI("call %s: the peer is heard through the UDP relay again", call->id_text);
            call->relay_check = 0;
        }
        return;
    }
    int64_t limit, since = call->relay_bound ? call_peer_silence(call, now, call->heard, &limit, true, false, nullptr) : 0;
    if (!since || now - since < limit)
        return;
    QIX_LOGI("call %s: nothing through the UDP relay for %lld ms: binding again to check it", call->id_text,
             (long long)(now - since));
    call->relay_check = now;
    call->relay_silent_since = since;
    call->relay_bound = 0;
    call->relay_attempts = 0;
    send_bind(call);
    arm_bind(call, BIND_EVERY_MS);
}

void call_relay_after_punch(qix_call *call, int ok)
{
    if (!call->relay_wait_t)
        return;
    qix_timer_cancel(call->node->loop, call->relay_wait_t);
    call->relay_wait_t = nullptr;
    if (ok)
        return;
    if (call->relay_retried || call->relay_active) {
        call_relay_ask_ws(call);
        return;
    }
    call->relay_retried = 1;
    QIX_LOGI("call %s: trying the UDP relay once more before the WS relay", call->id_text);
    call_relay_retry_bind(call);
}

static void bound(qix_call *call, const char *note)
{
    call->relay_bound = 1;
    call->relay_only_punch_wait = 0;
    qix_timer_cancel(call->node->loop, call->relay_wait_t);
    call->relay_wait_t = nullptr;
    arm_bind(call, KEEPALIVE_MS);
    QIX_LOGI("call %s: UDP relay bound%s", call->id_text, note);
    // A relay that arrives after the direct path failed takes over that path's datagrams.
    if (call->path_start && call_path_doubted(call))
        call_anl_path_failed(call);
    if (!call->caller && call->tun && !qix_tunnel_is_ready(call->tun))
        qix_tunnel_start(call->tun);
    call_kick(call);
}

// ---- the assignment -----------------------------------------------------------------------------

void call_relay_setup(qix_call *call, const qix_json_doc *doc, int data)
{
    int relay = qix_json_get(doc, data, "relay");
    uint8_t id[8], key[32];
    if (relay < 0 || doc->toks[relay].type != QIX_JSON_OBJ ||
        qix_json_get_b64(doc, relay, "relay_id", id, sizeof id) != (int)sizeof id ||
        qix_json_get_b64(doc, relay, "alloc_key", key, sizeof key) != (int)sizeof key)
        return;
    qix_timer_cancel(call->node->loop, call->standby_t);
    call->standby_t = nullptr;
    call->relay_requested = 0;
    int mode = qix_json_get(doc, relay, "mode");
    if (qix_json_eq(doc, mode, "ws")) {
        qix_wipe(key, sizeof key);
        call_wsr_assign(call, doc, relay, id);
        return;
    }
    if (!qix_json_eq(doc, mode, "udp") || call->ws_mode) { // a call on the WebSocket relay stays there
        qix_wipe(key, sizeof key);
        return;
    }
    memcpy(call->relay_id, id, sizeof id);
    int arr = qix_json_get(doc, relay, "udp");
    call->nrelay = 0;
    for (int i = 0; call->nrelay < 4; i++) {
        int item = qix_json_item(doc, arr, i);
        if (item < 0)
            break;
        char text[QIX_ADDR_TEXT];
        sockaddr_storage ss;
        if (qix_json_str(doc, item, text, sizeof text) < 0 || qix_addr_parse(text, &ss) < 0 ||
            ss.ss_family != AF_INET)
            continue;
        memcpy(&call->relay_addr[call->nrelay++], &ss, sizeof(sockaddr_in));
    }
    qix_siv_keys keys;
    qix_siv_derive(&keys, key, LABEL_RELAY);
    qix_wipe(key, sizeof key);
    if (memcmp(&keys, &call->relay_keys, sizeof keys) != 0) { // a new allocation numbers afresh
        call->relay_keys = keys;
        call->relay_rx_any = 0;
        call->relay_rx_top = 0;
        memset(call->relay_rx_seen, 0, sizeof call->relay_rx_seen);
    }
    qix_wipe(&keys, sizeof keys);
    if (call->nrelay > 0)
        start_binding(call);
}

void call_relay_switch(qix_call *call, const qix_json_doc *doc, int data)
{
    call_relay_setup(call, doc, data);
}

void call_relay_release_standby(qix_call *call)
{
    call->relay_active = 0;
    call->relay_bound = 0;
    qix_timer_cancel(call->node->loop, call->relay_bind_t);
    call->relay_bind_t = nullptr;
    if (call->caller) {
        char body[64];
        snprintf(body, sizeof body, "{\"call_id\":\"%s\"}", call->id_text);
        qix_node_send(call->node, "relay_release", 0, body);
    }
    QIX_LOGI("call %s: relay released", call->id_text);
}

// ---- datagrams ----------------------------------------------------------------------------------

// Takes an authenticated datagram's sequence: 1 when it is new (and is now remembered), 0 for
// one taken before or too old to tell.
static int relay_seq_take(qix_call *call, uint32_t seq)
{
    const uint32_t win = QIX_CALL_RELAY_WINDOW;
    auto bit_of = [&](uint32_t n, uint64_t **word) {
        *word = &call->relay_rx_seen[(n % win) / 64];
        return 1ull << (n % 64);
    };
    uint64_t *w;
    if (!call->relay_rx_any || (int32_t)(seq - call->relay_rx_top) > 0) {
        uint32_t ahead = call->relay_rx_any ? seq - call->relay_rx_top : win;
        if (ahead >= win) {
            memset(call->relay_rx_seen, 0, sizeof call->relay_rx_seen);
        } else {
            for (uint32_t k = 0; k < ahead; k++) { // the sequences the window moves onto
                uint64_t b = bit_of(seq - k, &w);
                *w &= ~b;
            }
        }
        call->relay_rx_any = 1;
        call->relay_rx_top = seq;
        uint64_t b = bit_of(seq, &w);
        *w |= b;
        return 1;
    }
    if (call->relay_rx_top - seq >= win)
        return 0;
    uint64_t b = bit_of(seq, &w);
    if (*w & b)
        return 0;
    *w |= b;
    return 1;
}

static void relay_out(qix_call *call, const uint8_t *data, size_t len)
{
    qix_node *node = call->node;
    if (call->relay_cur >= call->nrelay || node->fd4 < 0 || RELAY_HEAD + len > RELAY_SEND_MAX)
        return;
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&call->relay_addr[call->relay_cur]);
    char text[QIX_ADDR_TEXT];
    if (qix_env_set("QIX_TEST_BLOCK_RELAY") && qix_env_has("QIX_TEST_BLOCK_RELAY", qix_addr_str(to, text, sizeof text)))
        return;
    uint8_t buf[RELAY_SEND_MAX];
    store16_le(buf + 12, KIND_DATA);
    store32_le(buf + 14, call->relay_seq++);
    memcpy(buf + RELAY_HEAD, data, len);
    qix_siv_seal(&call->relay_keys, 0, buf, len + 6);
    call_out_send(node->fd4, buf, RELAY_HEAD + len, to);
}

void call_relay_send(qix_call *call, const uint8_t *data, size_t len)
{
    if (call->relay_active)
        relay_out(call, data, len);
}

void call_relay_send_check(qix_call *call, const uint8_t *data, size_t len)
{
    if (call->ws_mode && call->nrelay > 0) {
        relay_out(call, data, len);
        call_out_flush();
    }
}

void call_relay_ask_again(qix_call *call)
{
    if (!call->ws_mode || call->nrelay == 0 || !call->pcheck_ready)
        return;
    send_bind(call); // each side's binds tell the relay where it is now
    call_path_check_relayed(call);
}

int call_relay_input(qix_call *call, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    // The relay answers the socket the binds leave from, and only from its own addresses.
    if (call->nrelay == 0 || fd != call->node->fd4 || from->sa_family != AF_INET || len > RELAY_RECV_MAX ||
        len < RELAY_HEAD)
        return 0;
    int idx = -1;
    for (int i = 0; i < call->nrelay; i++)
        if (call_addr_eq(from, reinterpret_cast<const sockaddr *>(&call->relay_addr[i])))
            idx = i;
    if (idx < 0)
        return 0;
    uint8_t plain[RELAY_RECV_MAX];
    int n = qix_siv_open(&call->relay_keys, 1, data, len, plain);
    if (n < 6)
        return 0;
    uint16_t kind = load16_le(plain);
    if (!relay_seq_take(call, load32_le(plain + 2)))
        return 1; // a replay: it must not bind, reactivate or feed anything again
    if (idx != call->relay_cur) {
        if (!call->relay_active || call->relay_bound)
            return 1;
        call->relay_cur = idx;
        call->relay_attempts = 0;
    }
    if (call->ws_mode) { // AnLiu is gone: only the checks of the relay itself arrive this way
        if (kind == KIND_DATA && !call->ended)
            call_path_take_relayed(call, plain + 6, (size_t)n - 6);
        return 1;
    }
    if (kind == KIND_BOUND) {
        if (!call->relay_bound && call->relay_active && !qix_env_set("QIX_TEST_DROP_BIND_ACK"))
            bound(call, "");
        return 1;
    }
    if (kind != KIND_DATA)
        return 1;
    if (!call->relay_active) {
        QIX_LOGI("call %s: the peer uses the relay again, keeping it", call->id_text);
        call->relay_active = call->relay_bound = 1;
        send_bind(call);
        arm_bind(call, KEEPALIVE_MS);
    } else if (!call->relay_bound) {
        bound(call, " (the peer's data came through it)");
    }
    // The peer sends data on the relay only when it has no direct path or doubts it: a side that
    // only receives would otherwise keep answering on a path that may be dead, unheard, until its
    // own checks notice, and the transfer stalls meanwhile.
    if (call->path_up && !call->direct && call->anl && !call->check_started && !call->ended &&
        (!call->check_answered || qix_mono_ms() - call->check_answered >= PEER_RELAY_HOLD_MS))
        call_path_suspect(call, "the peer sends on the relay");
    if (!call->ended || call->closing)
        call_anl_feed(call, plain + 6, (size_t)n - 6);
    return 1;
}

void call_relay_free(qix_call *call)
{
    qix_loop *loop = call->node->loop;
    qix_timer_cancel(loop, call->relay_bind_t);
    qix_timer_cancel(loop, call->relay_wait_t);
    call->relay_bind_t = call->relay_wait_t = nullptr;
}
