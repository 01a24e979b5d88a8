// The WebSocket relay of a call: where UDP does not get through, the call leaves AnLiu and
// carries its units itself in encrypted records through the platform's relay over WebSocket.
//
// 0. When: a move ends every connection the session carries (they run on AnLiu, the relay carries
//    a new tunnel), so none happens while any runs. A session that carries nothing asks for the
//    relay when its paths fall silent, and takes an assignment; one that carries connections
//    neither asks nor takes it, and keeps them on its paths until an answer or the transport's
//    idle time. A call going back to UDP ends with "udp_back" (the next call starts over UDP), so
//    the calling side leaves once UDP answers again and the session carries nothing, and says
//    meanwhile that it will ("Relayed, back to UDP when idle").
// 1. Assignment: the call opens the relay (Noise XK with the key of the server the assignment
//    names). A call without AnLiu yet leaves it at once; one that AnLiu carries keeps it until
//    the relay pairs (the peer took the relay too: neither side moves alone), and only then frees
//    its tunnel, UDP forwarder, media and AnLiu connection. A relay that does not pair is closed
//    and AnLiu goes on.
// 2. Keys: each side picks a random 16-byte salt for its sending direction and sends it as a
//    relay record; the key is qix_kdf(session secret, label "qix ws tunnel v1a2b" (caller to
//    callee) or "...v1b2a", then the salt). The caller sends its salt once the relay pairs; the
//    callee answers a salt with a fresh session and its own salt, and starts the tunnel. A salt
//    the call received before is ignored, however long ago: its key's records could be replayed.
// 3. Records: ChaCha20-Poly1305 under the direction's key, nonce 4 zero bytes and the record
//    counter (u64 LE); the plaintexts form a stream of units (type u8, length u16 LE, payload)
//    that may span records.
// 4. Output: units collect in a buffer that a 0 ms timer seals in records of up to 64 KiB.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/wsr.h"
#include "crypto/crypto.h"
#include "node/call/call.h"
#include "node/media/media.h"
#include "node/udp/udpf.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr size_t URL_MAX = 255;
enum { BACK_SAID_NAT = 1, BACK_SAID_BUSY = 2 };
constexpr int64_t UDP_AGAIN_MS = 60000; // the punched path is asked again this often
constexpr int64_t UDP_ASK_MS = 10000;   // for this long each time
constexpr int64_t UDP_TICK_MS = 1000;
constexpr int64_t SERVER_ID_MAX = 1073741824;
constexpr size_t UNIT_HEAD = 3;
constexpr size_t UNIT_MAX = 65535;
constexpr size_t BUF_FIRST = 65536;
constexpr size_t SEALED_MAX = QIX_WS_RECORD_MAX + QIX_AEAD_TAG;
inline constexpr char LABEL_A2B[] = "qix ws tunnel v1a2b";
inline constexpr char LABEL_B2A[] = "qix ws tunnel v1b2a";
static_assert(sizeof LABEL_A2B == sizeof LABEL_B2A, "derive() takes both at one length");


static void derive(const qix_call *call, const char *label, const uint8_t salt[QIX_WS_SALT], uint8_t out[32])
{
    uint8_t msg[sizeof LABEL_A2B - 1 + QIX_WS_SALT];
    memcpy(msg, label, sizeof LABEL_A2B - 1);
    memcpy(msg + sizeof LABEL_A2B - 1, salt, QIX_WS_SALT);
    qix_kdf(out, call->secret, QIX_CALL_SECRET, msg, sizeof msg);
}

static void nonce_of(uint64_t ctr, uint8_t nonce[QIX_AEAD_NONCE])
{
    memset(nonce, 0, 4);
    store64_le(nonce + 4, ctr);
}

// Grows a buffer to hold need bytes: 64 KiB first, then doubling. 0, or -1.
static int grow(uint8_t **buf, size_t *cap, size_t need)
{
    if (need <= *cap)
        return 0;
    size_t c = *cap ? *cap : BUF_FIRST;
    while (c < need)
        c *= 2;
    auto *b = static_cast<uint8_t *>(realloc(*buf, c));
    if (!b)
        return -1;
    *buf = b;
    *cap = c;
    return 0;
}

// ---- failing -------------------------------------------------------------------------------------

static void send_unreachable(qix_call *call)
{
    char body[96];
    snprintf(body, sizeof body, "{\"call_id\":\"%s\",\"unreachable\":true}", call->id_text);
    qix_node_send(call->node, "relay_switch", 0, body);
    QIX_LOGI("call %s: relay unreachable, asking for one on our own server", call->id_text);
}

static void pair_cancel(qix_call *call);

// A relay opened beside AnLiu is given up: AnLiu goes on carrying the session.
static void give_up_opening(qix_call *call, const char *why)
{
    QIX_LOGW("call %s: the WS relay %s: the session stays on its paths", call->id_text, why);
    call->ws.opening = 0;
    pair_cancel(call);
    qix_wsr_close(call->ws.wsr);
    call->ws.wsr = nullptr;
}

// The relay is lost or cannot be reached: after pairing the session is gone with it; before,
// the caller asks once for a relay on its own server, and a relay opened beside AnLiu is given up.
static void relay_lost(qix_call *call)
{
    if (call->ended)
        return;
    if (call->ws.paired) {
        call_end(call, "transport_lost");
        return;
    }
    if (call->caller && !call->ws.asked_own) {
        call->ws.asked_own = 1;
        send_unreachable(call);
        return;
    }
    if (call->ws.opening)
        give_up_opening(call, "is lost before it paired");
}

static void fail(qix_call *call)
{
    QIX_LOGW("call %s: WS relay %s", call->id_text, "cannot connect");
    relay_lost(call);
}

static void pair_cancel(qix_call *call)
{
    qix_timer_cancel(call->node->loop, call->ws.pair_t);
    call->ws.pair_t = nullptr;
}

static void pair_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->ws.pair_t = nullptr;
    if (call->ended || (call->ws.send_ready && call->ws.recv_ready))
        return;
    if (call->ws.opening) { // the peer never took it: a move that only this side can make
        char why[48];
        snprintf(why, sizeof why, "did not pair within %d s", (int)(QIX_WS_PAIR_MS / 1000));
        give_up_opening(call, why);
        return;
    }
    QIX_LOGW("call %s: the WS relay carried nothing within %d s", call->id_text, (int)(QIX_WS_PAIR_MS / 1000));
    call_end(call, "transport_lost");
}

// ---- the punched path, asked again ----------------------------------------------------------------

static int64_t udp_again_ms()
{
    const char *v = getenv("QIX_TEST_WS_UDP_MS");
    long ms = v && *v ? strtol(v, nullptr, 10) : 0;
    return ms > 0 ? (int64_t)ms : UDP_AGAIN_MS;
}

static void udp_fire(qix_loop *loop, void *arg);

static void udp_arm(qix_call *call, int64_t ms)
{
    qix_timer_cancel(call->node->loop, call->ws.udp_t);
    call->ws.udp_t = qix_timer_add(call->node->loop, ms, udp_fire, call);
}

// UDP works again (calling side): the call leaves the relay once the session carries nothing and
// the node's NAT reading says UDP works (else the next call would take the relay again at once:
// the reading is measured again, and its success brings qix_node_ws_calls_udp_back). Until then
// the status says that it will.
static void back_try(qix_call *call)
{
    call_ws &ws = call->ws;
    qix_node *node = call->node;
    if (node->nat.have_result && !node->nat.udp_ok) {
        if (!(ws.back_said & BACK_SAID_NAT)) { // once: a failed measurement is retried on its own schedule
            QIX_LOGI("call %s: UDP answers again: measuring the NAT before leaving the WS relay", call->id_text);
            if (!node->nat.probe)
                node_nat_refresh(node);
        }
        ws.back_said |= BACK_SAID_NAT;
        return;
    }
    if (int n = call_carries(call)) {
        if (!(ws.back_said & BACK_SAID_BUSY))
            QIX_LOGI("call %s: UDP works again: leaving the WS relay once its %d connection(s) end", call->id_text, n);
        ws.back_said |= BACK_SAID_BUSY;
        return;
    }
    QIX_LOGI("call %s: UDP works again: leaving the WS relay (the session, carrying nothing, starts again)",
             call->id_text);
    call_end(call, "udp_back");
}

static void udp_works(qix_call *call)
{
    if (!call->caller || call->ws.udp_back)
        return;
    call->ws.udp_back = 1;
    back_try(call);
}

// Both sides ask (each side's checks open its own NAT toward the other), for UDP_ASK_MS every
// udp_again_ms(): the punched path, and the UDP relay with the checks carried as its data; the
// calling side learns at the first answer that UDP works again. Once it knows, it looks every
// UDP_TICK_MS whether the session may leave.
static void udp_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->ws.udp_t = nullptr;
    if (call->ended || !call->ws_mode)
        return;
    if (call->ws.udp_back) {
        back_try(call);
        if (!call->ended)
            udp_arm(call, UDP_TICK_MS);
        return;
    }
    int64_t now = qix_mono_ms();
    bool asking = call->check_started && now - call->check_started < UDP_ASK_MS;
    if (asking || !call->check_started) {
        int answered = call_path_ask_again(call, true);
        if (!answered)
            call_relay_ask_again(call);
        if (answered && call->caller) {
            QIX_LOGI("call %s: %s answers again", call->id_text, call->path_up ? "the direct path" : "the UDP relay");
            call_path_ask_again(call, false);
            udp_works(call);
            if (!call->ended)
                udp_arm(call, UDP_TICK_MS);
            return;
        }
        udp_arm(call, UDP_TICK_MS);
        return;
    }
    call_path_ask_again(call, false);
    udp_arm(call, udp_again_ms());
}

// ---- the session over the relay ------------------------------------------------------------------

static void flush_cancel(qix_call *call)
{
    qix_timer_cancel(call->node->loop, call->ws.flush_t);
    call->ws.flush_t = nullptr;
}

// A new tunnel with the same policy and budget; media and UDP forwarding gone; buffers and
// counters emptied; no key ready. The salts seen stay, so an old one is still refused.
static int reset_session(qix_call *call)
{
    call_ws &ws = call->ws;
    qix_tunnel_free_handing_over(call->tun); // what arrived still reaches its sockets
    call->tun = nullptr;
    call_io_free(call);
    call->tun = qix_tunnel_new(call->node->loop, call->caller, &call_tun_io, call, call_tunnel_policy(call));
    if (call->tun && call->node->budget)
        qix_tunnel_set_budget(call->tun, call->node->budget);
    flush_cancel(call);
    ws.out_len = ws.in_len = 0;
    ws.send_ctr = ws.recv_ctr = 0;
    ws.send_ready = ws.recv_ready = 0;
    qix_wipe(ws.send_key, sizeof ws.send_key);
    qix_wipe(ws.recv_key, sizeof ws.recv_key);
    return call->tun ? 0 : -1;
}

// Picks this side's salt, derives the sending key from it and sends it. 0, or -1.
static int send_salt(qix_call *call)
{
    uint8_t salt[QIX_WS_SALT];
    qix_random(salt, sizeof salt);
    derive(call, call->caller ? LABEL_A2B : LABEL_B2A, salt, call->ws.send_key);
    if (qix_wsr_send(call->ws.wsr, QIX_WSR_RECORD, salt, sizeof salt) < 0)
        return -1;
    call->ws.send_ready = 1;
    return 0;
}

// The caller's step once both the relay and the handshake are there.
static void caller_start(qix_call *call)
{
    if (reset_session(call) < 0 || send_salt(call) < 0)
        call_end(call, "transport_lost");
}

// 1 when the call received this salt before, 0 for a new one (now kept), -1 when no more can
// be kept.
static int salt_seen(qix_call *call, const uint8_t salt[QIX_WS_SALT])
{
    call_ws &ws = call->ws;
    for (int i = 0; i < ws.nsalts; i++)
        if (memcmp(ws.salts[i], salt, QIX_WS_SALT) == 0)
            return 1;
    if (ws.nsalts == QIX_WS_SALTS_MAX)
        return -1;
    memcpy(ws.salts[ws.nsalts++], salt, QIX_WS_SALT);
    return 0;
}

static void take_salt(qix_call *call, const uint8_t salt[QIX_WS_SALT])
{
    call_ws &ws = call->ws;
    if (!call->hs_done) {
        memcpy(ws.early_salt, salt, QIX_WS_SALT);
        ws.early = 1;
        return;
    }
    int seen = salt_seen(call, salt);
    if (seen > 0) {
        QIX_LOGW("call %s: repeated WS relay salt, ignored", call->id_text);
        return;
    }
    if (seen < 0) {
        QIX_LOGW("call %s: too many WS relay salts", call->id_text);
        call_end(call, "transport_lost");
        return;
    }
    if (call->caller) {
        derive(call, LABEL_B2A, salt, ws.recv_key);
        ws.recv_ready = 1;
        ws.recv_ctr = 0;
        ws.in_len = 0;
        return;
    }
    if (reset_session(call) < 0) {
        call_end(call, "transport_lost");
        return;
    }
    derive(call, LABEL_A2B, salt, ws.recv_key);
    ws.recv_ready = 1;
    if (send_salt(call) < 0) {
        call_end(call, "transport_lost");
        return;
    }
    qix_tunnel_start(call->tun);
}

// ---- input ---------------------------------------------------------------------------------------

// Hands one unit to its owner: 0, or -1 when this record must stop.
static int unit_in(qix_call *call, int type, const uint8_t *p, size_t n)
{
    switch (type) {
    case QIX_WS_UNIT_CTRL:
        qix_tunnel_input_ctrl(call->tun, p, n);
        return 0;
    case QIX_WS_UNIT_DATA:
        return qix_tunnel_input_data(call->tun, p, n) < 0 ? -1 : 0;
    case QIX_WS_UNIT_MEDIA:
        qix_media_ws_input(call_media(call), p, n);
        return 0;
    case QIX_WS_UNIT_UDP:
        qix_udpf_ws_input(call_udpf(call), p, n);
        return 0;
    default:
        return 0;
    }
}

// Every complete unit of the input buffer; an incomplete one stays for the next record.
static void units_in(qix_call *call)
{
    call_ws &ws = call->ws;
    size_t off = 0;
    while (ws.in_len - off >= UNIT_HEAD && !call->ended) {
        size_t n = load16_le(ws.in + off + 1);
        if (ws.in_len - off - UNIT_HEAD < n)
            break;
        int type = ws.in[off];
        const uint8_t *p = ws.in + off + UNIT_HEAD;
        off += UNIT_HEAD + n;
        if (unit_in(call, type, p, n) < 0) {
            off = ws.in_len;
            break;
        }
    }
    if (call->ended)
        return;
    memmove(ws.in, ws.in + off, ws.in_len - off);
    ws.in_len -= off;
}

static void take_record(qix_call *call, const uint8_t *data, size_t len)
{
    call_ws &ws = call->ws;
    if (!ws.recv_ready || len > SEALED_MAX || len < QIX_AEAD_TAG || !call->tun)
        return;
    size_t plain = len - QIX_AEAD_TAG;
    if (grow(&ws.in, &ws.in_cap, ws.in_len + plain) < 0) {
        call_end(call, "transport_lost");
        return;
    }
    uint8_t nonce[QIX_AEAD_NONCE];
    nonce_of(ws.recv_ctr, nonce);
    if (qix_aead_open(ws.recv_key, nonce, nullptr, 0, data, len, ws.in + ws.in_len) < 0) {
        QIX_LOGW("call %s: WS relay record failed authentication", call->id_text);
        call_end(call, "transport_lost");
        return;
    }
    ws.recv_ctr++;
    ws.in_len += plain;
    call->bytes_recv += plain;
    units_in(call);
    if (!call->ended && call->tun)
        qix_tunnel_kick(call->tun);
}

// ---- output --------------------------------------------------------------------------------------

static void flush(qix_call *call)
{
    call_ws &ws = call->ws;
    flush_cancel(call);
    if (!ws.out_len || !ws.wsr)
        return;
    auto *buf = static_cast<uint8_t *>(qix_scratch(SEALED_MAX));
    if (!buf) {
        call_end(call, "transport_lost");
        return;
    }
    int failed = 0;
    for (size_t off = 0; off < ws.out_len && !failed;) {
        size_t n = ws.out_len - off < QIX_WS_RECORD_MAX ? ws.out_len - off : QIX_WS_RECORD_MAX;
        uint8_t nonce[QIX_AEAD_NONCE];
        nonce_of(ws.send_ctr++, nonce);
        failed = qix_aead_seal(ws.send_key, nonce, nullptr, 0, ws.out + off, n, buf) < 0 ||
                 qix_wsr_send(ws.wsr, QIX_WSR_DATA, buf, n + QIX_AEAD_TAG) < 0;
        off += n;
    }
    qix_scratch_done(buf);
    ws.out_len = 0;
    if (failed) {
        call_end(call, "transport_lost");
        return;
    }
    qix_tunnel_kick(call->tun);
}

static void flush_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->ws.flush_t = nullptr;
    if (!call->ended)
        flush(call);
}

static void flush_arm(qix_call *call)
{
    if (!call->ws.flush_t)
        call->ws.flush_t = qix_timer_add(call->node->loop, 0, flush_fire, call);
}

int call_wsr_unit(qix_call *call, int type, const uint8_t *data, size_t len)
{
    call_ws &ws = call->ws;
    if (!ws.send_ready || len > UNIT_MAX || call->ended ||
        grow(&ws.out, &ws.out_cap, ws.out_len + UNIT_HEAD + len) < 0)
        return -1;
    uint8_t *p = ws.out + ws.out_len;
    p[0] = (uint8_t)type;
    store16_le(p + 1, (uint16_t)len);
    memcpy(p + UNIT_HEAD, data, len);
    ws.out_len += UNIT_HEAD + len;
    ws.out_total += UNIT_HEAD + len;
    call->bytes_sent += len;
    flush_arm(call);
    return 0;
}

size_t call_wsr_backlog(const qix_call *call)
{
    return call->ws.out_len + qix_wsr_pending(call->ws.wsr);
}

void call_wsr_flush_now(qix_call *call)
{
    if (call->ws_mode && call->ws.wsr)
        flush(call);
}

// ---- the relay's callbacks -----------------------------------------------------------------------

static void drop_anl(qix_call *call);

// The relay opened beside AnLiu paired, or brought the peer's salt: the peer is on it, and the
// session moves there.
static void take_relay(qix_call *call)
{
    if (!call->ws.opening)
        return;
    call->ws.opening = 0;
    QIX_LOGI("call %s: the peer took the WS relay too: the session moves there", call->id_text);
    drop_anl(call);
}

static void on_paired(qix_wsr *r, void *arg)
{
    (void)r;
    auto *call = static_cast<qix_call *>(arg);
    QIX_LOGI("call %s: WS relay paired", call->id_text);
    take_relay(call);
    call->ws.paired = 1;
    // Whether UDP works again shows in the NAT measurement: one starts now, and a failed one
    // is retried on its own schedule; a success after a failure ends this call ("udp_back").
    if (call->caller && !call->node->nat.probe)
        node_nat_refresh(call->node);
    call_path_ask_again(call, false); // a check of the path that failed ends here
    if ((call->path_up || call->nrelay > 0) && call->pcheck_ready && !call->secure && !qix_env_set("QIX_NO_UDP"))
        udp_arm(call, udp_again_ms());
    if (call->caller && call->hs_done && !call->ended)
        caller_start(call);
}

static void on_record(qix_wsr *r, const uint8_t rec[16], void *arg)
{
    (void)r;
    auto *call = static_cast<qix_call *>(arg);
    if (call->ended)
        return;
    take_relay(call);
    take_salt(call, rec);
}

static void on_data(qix_wsr *r, const uint8_t *data, size_t len, void *arg)
{
    (void)r;
    auto *call = static_cast<qix_call *>(arg);
    if (!call->ended)
        take_record(call, data, len);
}

static void on_gone(qix_wsr *r, const char *reason, void *arg)
{
    auto *call = static_cast<qix_call *>(arg);
    if (!r)
        call->ws.wsr = nullptr; // it freed itself
    QIX_LOGW("call %s: WS relay %s", call->id_text, reason);
    relay_lost(call);
}

static void on_drained(qix_wsr *r, void *arg)
{
    (void)r;
    auto *call = static_cast<qix_call *>(arg);
    if (call->ended)
        return;
    if (call->ws.out_len)
        flush_arm(call);
    qix_tunnel_kick(call->tun);
}

static const qix_wsr_callbacks wsr_cbs = {on_paired, on_record, on_data, on_gone, on_drained};

// ---- assignment ----------------------------------------------------------------------------------

// The key of the server that the assignment names: an entry of the server lists or the server
// of the link. Null when none has that id.
static const uint8_t *server_key(qix_node *node, int64_t id)
{
    const server_entry *lists[2] = {node->servers, node->latest};
    const int32_t counts[2] = {node->server_count, node->latest_count};
    for (int l = 0; l < 2; l++)
        for (int i = 0; lists[l] && i < counts[l]; i++)
            if (lists[l][i].id == (uint32_t)id)
                return lists[l][i].key;
    const server_entry *cur = node_cur_entry(node);
    return cur && (int64_t)cur->id == id ? cur->key : nullptr;
}

// The call leaves AnLiu for good (its UDP relay's allocation is kept, to be asked again).
static void drop_anl(qix_call *call)
{
    qix_loop *loop = call->node->loop;
    qix_tunnel_free_handing_over(call->tun); // what arrived still reaches its sockets
    call->tun = nullptr;
    call_io_free(call);
    call_anl_release(call);
    call_pending_free(call);
    qix_timer_cancel(loop, call->anl_t);
    call->anl_t = nullptr;
    call->flush_pending = 0;
    call->ws_mode = 1;
    call->relay_active = call->relay_bound = 0;
    call_relay_free(call);
}

// A relay of a new assignment: the previous one, and what it carried, go.
static void relay_reset(qix_call *call)
{
    qix_wsr_close(call->ws.wsr);
    call->ws.wsr = nullptr;
    call->ws.paired = 0;
    call->ws.opening = 0;
    call->ws.send_ready = call->ws.recv_ready = 0;
    flush_cancel(call);
}

void call_wsr_assign(qix_call *call, const qix_json_doc *doc, int relay, const uint8_t relay_id[8])
{
    qix_node *node = call->node;
    int ws = qix_json_get(doc, relay, "ws");
    char url[URL_MAX + 1];
    int64_t server_id = -1;
    if (ws < 0 || qix_json_get_str(doc, ws, "url", url, sizeof url) < 1 ||
        qix_json_get_int(doc, ws, "server_id", 0, SERVER_ID_MAX, &server_id) < 0) {
        fail(call);
        return;
    }
    const uint8_t *key = server_key(node, server_id);
    if (!key) {
        QIX_LOGW("call %s: WS relay server %lld not in the server list", call->id_text, (long long)server_id);
        fail(call);
        return;
    }
    if (int n = !call->ws_mode && call->anl ? call_carries(call) : 0) {
        QIX_LOGI("call %s: WS relay offered, but the session carries %d connection(s): staying on its paths",
                 call->id_text, n);
        return;
    }
    uint8_t relay_key[32];
    memcpy(relay_key, key, sizeof relay_key); // the lists may change while the relay opens
    relay_reset(call);
    if (!call->ws_mode && call->anl)
        call->ws.opening = 1; // AnLiu carries the session until the peer is on the relay too
    else
        drop_anl(call);
    pair_cancel(call);
    call->ws.pair_t = qix_timer_add(node->loop, QIX_WS_PAIR_MS, pair_fire, call);
    if (qix_env_has("QIX_TEST_BLOCK_RELAY", url)) {
        fail(call);
        return;
    }
    call->ws.wsr = qix_wsr_open(node->loop, url, relay_key, &node->id, relay_id, &wsr_cbs, call);
    QIX_LOGI("call %s: WS relay %s", call->id_text, url);
    if (!call->ws.wsr)
        fail(call);
}

int call_wsr_transport(qix_call *call)
{
    call_ws &ws = call->ws;
    if (ws.early) {
        ws.early = 0;
        take_salt(call, ws.early_salt);
    } else if (call->caller && ws.wsr && qix_wsr_paired(ws.wsr)) {
        caller_start(call);
    }
    return call->ended ? -1 : 0;
}

void call_wsr_free(qix_call *call)
{
    call_ws &ws = call->ws;
    flush_cancel(call);
    pair_cancel(call);
    qix_timer_cancel(call->node->loop, ws.udp_t);
    ws.udp_t = nullptr;
    qix_wsr_close(ws.wsr);
    ws.wsr = nullptr;
    if (ws.out)
        qix_wipe(ws.out, ws.out_cap);
    if (ws.in)
        qix_wipe(ws.in, ws.in_cap);
    free(ws.out);
    free(ws.in);
    ws.out = ws.in = nullptr;
    ws.out_cap = ws.in_cap = ws.out_len = ws.in_len = 0;
}

// ---- UDP works again -----------------------------------------------------------------------------

int call_carries(const qix_call *call)
{
    qix_udpf_stats us;
    qix_udpf_get_stats(call->udpf, &us);
    return qix_tunnel_count(call->tun) + (int)us.flows + qix_media_count(call->media);
}

void qix_node_ws_calls_udp_back(qix_node *node)
{
    if (!node || qix_env_set("QIX_NO_UDP"))
        return;
    for (qix_call *c = node->calls; c; c = c->next) {
        if (c->ended || !c->caller || !c->ws_mode || c->secure)
            continue;
        c->ws.back_said &= ~BACK_SAID_NAT;
        if (c->ws.udp_back) {
            back_try(c);
        } else {
            udp_works(c);
        }
        if (!c->ended)
            udp_arm(c, UDP_TICK_MS);
    }
}
