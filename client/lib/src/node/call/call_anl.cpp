// The call's AnLiu attachment: keys from the session secret, the connection and its streams,
// feeding received datagrams, the service timer and the drain into the tunnel.
//
// Time: AnLiu runs on the low 32 bits of the monotonic clock. The service timer is kept at the
// earliest moment AnLiu asked for, which for a quiet connection is its next deadline (the
// keepalive, seconds away) rather than every flush interval; a write only marks a flush pending
// and pulls the timer to 0 ms, so every unit written in one turn of the loop leaves in one flush.
//
// Closing: the "close" of an ended call is flushed at once, but the transport may hold it back
// (a window full of data in flight, an empty pacer) or lose it. Such a call keeps its
// connection, fed with received datagrams and serviced by the linger timer instead of the
// service timer, until the peer acknowledges every control unit or QIX_CALL_CLOSE_LINGER_MS
// passed; nothing is drained into the tunnel any more.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "node/call/call.h"
#include "node/media/media.h"
#include "node/udp/udpf.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr int DRAIN_STREAMS = 8;
constexpr size_t DRAIN_CHUNK_BYTES = 65536;
constexpr uint64_t AUTHFAIL_REPORT_COUNT = 100;
constexpr int64_t AUTHFAIL_REPORT_MS = 60000;
// Datagrams with data answered together at most: a batch of reads is answered once, by the
// service pass after it (an acknowledgement per two datagrams cost the receiver a third of its
// CPU time in small sends, and the sender as much again in reading and handling them).
constexpr uint32_t ANSWER_BATCH = 16;

struct call_pending {
    call_pending *next;
    size_t len;
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
};

static uint32_t anl_now(void) { return (uint32_t)qix_mono_ms(); }

uint32_t call_conv_bucket(uint32_t c) { return (c ^ c >> 8 ^ c >> 16 ^ c >> 24) & 255; }

// ---- service timer ------------------------------------------------------------------------

static void service(qix_loop *loop, void *arg);
static void linger(qix_loop *loop, void *arg);

// Keeps an earlier timer: firing early only re-arms. A closing call's timer is the linger.
static void arm(qix_call *call, int64_t delay_ms)
{
    qix_loop *loop = call->node->loop;
    int64_t due = qix_mono_ms() + (delay_ms < 0 ? 0 : delay_ms);
    if (call->anl_t && call->anl_due <= due)
        return;
    qix_timer_cancel(loop, call->anl_t);
    call->anl_t = qix_timer_add(loop, delay_ms, call->closing ? linger : service, call);
    call->anl_due = due;
}

static void rearm(qix_call *call)
{
    if (call->ended || !call->anl)
        return;
    if (call->flush_pending) {
        arm(call, 0);
        return;
    }
    // A quiet connection sleeps until its next deadline, unless the call itself needs the
    // service pass: a direct-path check counting towards its loss, or units that wait for the
    // data stream.
    uint32_t now = anl_now();
    bool ticks = call->check_started || call->pend_head;
    int32_t wait = (int32_t)((ticks ? anl_check(call->anl, now) : anl_next_wake(call->anl, now)) - now);
    // A sleeping direct call still wakes when its peer's keep-alive is late, to check the peer.
    int64_t idle_due = ticks ? -1 : call_path_idle_due_ms(call);
    if (idle_due >= 0 && idle_due < wait)
        wait = (int32_t)idle_due;
    arm(call, wait < 0 ? 0 : wait);
}

void call_kick(qix_call *call)
{
    if (call->flush_pending || call->ended || !call->anl)
        return;
    call->flush_pending = 1;
    arm(call, 0);
}

void call_anl_path_failed(qix_call *call)
{
    if (call->ended || !call->anl)
        return;
    anl_update(call->anl, anl_now());
    anl_path_changed(call->anl);
    call_kick(call);
}

static void drain(qix_call *call);
static void pending_send(qix_call *call);

static void report_authfail(qix_call *call)
{
    anl_stats st;
    if (anl_get_stats(call->anl, &st) < 0 || st.authfail < call->authfail_seen + AUTHFAIL_REPORT_COUNT)
        return;
    int64_t now = qix_mono_ms();
    if (call->authfail_log_ms && now - call->authfail_log_ms < AUTHFAIL_REPORT_MS)
        return;
    QIX_LOGW("call %s: %llu datagram(s) with this session's conv failed authentication (forged or "
             "replayed: dropped)",
             call->id_text, (unsigned long long)(st.authfail - call->authfail_seen));
    call->authfail_seen = st.authfail;
    call->authfail_log_ms = now;
}

static void service(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->anl_t = nullptr;
    if (call->ended || !call->anl)
        return;
    anl_update(call->anl, anl_now());
    if (call->flush_pending) {
        call->flush_pending = 0;
        anl_flush(call->anl);
    }
    call_out_flush();
    if (anl_state(call->anl) < 0) {
        if (direct_watch_idle_over(call, qix_mono_ms()))
            return;
        QIX_LOGW("call %s: connection dead", call->id_text);
        call_end(call, "transport_lost");
        return;
    }
    report_authfail(call);
    pending_send(call);
    drain(call);
    if (!call->ended)
        call_path_liveness(call);
    call_out_flush();
    rearm(call);
}

// ---- closing -------------------------------------------------------------------------------

// 1 while control units of the ended call wait to be sent or acknowledged.
static bool close_waits(const qix_call *call)
{
    return call->anl && anl_state(call->anl) == 0 &&
           anl_stream_waitsnd(anl_default_stream(call->anl)) > 0;
}

static void linger_end(qix_call *call)
{
    call->closing = 0;
    qix_timer_cancel(call->node->loop, call->anl_t);
    call->anl_t = nullptr;
    call_free_later(call);
}

static void linger(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->anl_t = nullptr;
    call_anl_flush_now(call);
    int64_t left = call->close_until - qix_mono_ms();
    bool waits = close_waits(call);
    if (!waits || left <= 0) {
        if (waits)
            QIX_LOGD("call %s: close not acknowledged", call->id_text);
        linger_end(call);
        return;
    }
    uint32_t now = anl_now();
    int32_t wait = (int32_t)(anl_check(call->anl, now) - now);
    arm(call, wait < 0 ? 0 : wait < left ? wait : left);
}

int call_anl_linger(qix_call *call)
{
    if (!close_waits(call))
        return 0;
    call->closing = 1;
    call->close_until = qix_mono_ms() + QIX_CALL_CLOSE_LINGER_MS;
    arm(call, 0);
    if (!call->anl_t) {
        call->closing = 0; // no timer: freed as usual
        return 0;
    }
    return 1;
}

void call_anl_flush_now(qix_call *call)
{
    call_wsr_flush_now(call);
    if (!call->anl)
        return;
    anl_update(call->anl, anl_now());
    anl_flush(call->anl);
    call->flush_pending = 0;
    call_out_flush();
}

// ---- output and streams ---------------------------------------------------------------------

// The transport leaves sealing to us: a datagram for the direct path alone is sealed by the
// thread that sends it (see call_out_linux.cpp); one that also goes to the relay is sealed here.
// The transport builds its datagrams in the buffer that the send batches lend (anl_lend): one for
// the direct path alone is queued where it lies, any other is copied and the buffer given back.
static int anl_out(const uint8_t *data, int len, anl_conn *conn, void *user)
{
    auto *call = static_cast<qix_call *>(user);
    bool path = call->path_up && call->path_fd >= 0 && !call_drop_p2p(call);
    bool relay = call->relay_active && call_path_doubted(call);
    if (!path && !relay) {
        uint8_t *buf = const_cast<uint8_t *>(data);
        qix_wipe(buf, (size_t)len); // in the clear
        call_out_give_back(buf);
        return 0;
    }
    anl_seal_key key;
    anl_seal_key_get(conn, &key);
    auto *peer = reinterpret_cast<sockaddr *>(&call->peer);
    uint8_t *buf = const_cast<uint8_t *>(data); // the transport's own, sent and then reused
    if (!relay) {
        call_out_send_unsealed(call->path_fd, buf, (size_t)len, peer, &key);
    } else {
        uint32_t n = (uint32_t)len;
        anl_seal_many(&key, 1, &buf, &n);
        if (path)
            call_out_send(call->path_fd, data, (size_t)len, peer);
        call_relay_send(call, data, (size_t)len);
    }
    call_out_give_back(data);
    qix_wipe(&key, sizeof key);
    return 0;
}

static uint8_t *anl_lend(anl_conn *conn, uint32_t size, uint8_t *back, void *user)
{
    (void)conn;
    (void)user;
    if (back) {
        call_out_give_back(back);
        return nullptr;
    }
    return call_out_lend(size);
}

// Sends the pending list into the data stream, in order. What the stream refuses (out of
// memory) stays at the head; the next write and every service pass try again.
static void pending_send(qix_call *call)
{
    int sent = 0;
    while (call->pend_head && call->data) {
        call_pending *p = call->pend_head;
        if (anl_stream_send(call->data, p->bytes(), (long)p->len) < 0)
            break;
        call->pend_head = p->next;
        if (!call->pend_head)
            call->pend_tail = nullptr;
        call->pend_bytes -= p->len;
        free(p);
        sent = 1;
    }
    if (sent)
        call_kick(call);
}

static int anl_accept(anl_conn *conn, anl_stream *s, anl_stream_opt *opt, void *user)
{
    (void)conn;
    auto *call = static_cast<qix_call *>(user);
    if (call->ended)
        return -1;
    if (opt->tag == QIX_UDPF_TAG)
        return call->caller ? -1 : qix_udpf_accept(call_udpf(call), s, opt);
    if ((opt->tag & ~QIX_MEDIA_TAG_KEYWAIT) >= QIX_MEDIA_TAG_BASE)
        return qix_media_accept(call_media(call), s, opt);
    if (call->caller || opt->tag != QIX_CALL_DATA_TAG || call->data)
        return -1;
    if (opt->kind != 0 || opt->stream_mode != 0)
        return -1;
    if (opt->recv_window > QIX_CALL_WINDOW) {
        QIX_LOGW("call %s: the peer's data stream refused: receive window %d > %d", call->id_text,
                 (int)opt->recv_window, (int)QIX_CALL_WINDOW);
        return -1;
    }
    call->data = s;
    pending_send(call);
    if (call->pend_head)
        QIX_LOGW("call %s: %zu byte(s) for the peer wait: the data stream took none yet", call->id_text,
                 call->pend_bytes);
    return 0;
}

static void derive_keys(qix_call *call, uint8_t anl_key[32])
{
    const uint8_t *s = call->secret;
    qix_kdf(anl_key, s, QIX_CALL_SECRET, QIX_LABEL_ANL_KEY, sizeof QIX_LABEL_ANL_KEY - 1);
    uint8_t k[32];
    qix_kdf(k, s, QIX_CALL_SECRET, QIX_LABEL_ANL_CONV, sizeof QIX_LABEL_ANL_CONV - 1);
    call->conv = load32_le(k);
    if (call->conv == 0)
        call->conv = 1;
    qix_kdf(call->nominate, s, QIX_CALL_SECRET, QIX_LABEL_NOMINATE, sizeof QIX_LABEL_NOMINATE - 1);
    qix_kdf(k, s, QIX_CALL_SECRET, QIX_LABEL_PATH, sizeof QIX_LABEL_PATH - 1);
    qix_siv_derive(&call->pcheck, k, QIX_LABEL_PCHECK);
    qix_wipe(k, sizeof k);
    call->pcheck_ready = 1;
}

static int pace_override(void)
{
    const char *v = getenv("QIX_TEST_PACE");
    return v && *v ? atoi(v) : 0;
}

// QIX_TEST_IDLE_MS (tests): a shorter idle time, the keep-alive a quarter of it at most.
int32_t call_idle_ms(void)
{
    static const int32_t ms = [] {
        const char *v = getenv("QIX_TEST_IDLE_MS");
        int n = v && *v ? atoi(v) : 0;
        return n >= 1000 && n < QIX_CALL_IDLE_MS ? (int32_t)n : QIX_CALL_IDLE_MS;
    }();
    return ms;
}

int32_t call_keepalive_ms(void)
{
    int32_t quarter = call_idle_ms() / 4;
    return quarter < QIX_CALL_KEEPALIVE_MS ? quarter : QIX_CALL_KEEPALIVE_MS;
}

static int open_anl(qix_call *call, const uint8_t key[32])
{
    anl_config cfg;
    anl_config_default(&cfg, call->caller ? 0 : 1);
    memcpy(cfg.key, key, 32);
    cfg.mtu = QIX_CALL_MTU;
    cfg.keepalive = call_keepalive_ms();
    cfg.idle_timeout = call_idle_ms();
    cfg.pace_override = pace_override();
    call->anl = anl_create(call->conv, &cfg, call);
    qix_wipe(&cfg, sizeof cfg);
    if (!call->anl)
        return -1;
    uint32_t b = call_conv_bucket(call->conv);
    call->conv_next = call->node->conv[b];
    call->node->conv[b] = call;
    call->anl_gen = call_in_key_add(call->node, call->conv, call->anl);
    anl_setoutput(call->anl, anl_out);
    anl_set_seal_by_sender(call->anl, 1); // anl_out seals, or the thread that sends
    anl_set_lender(call->anl, anl_lend);
    anl_set_batched_input(call->anl, ANSWER_BATCH); // feed leaves the answers to the service pass
    anl_set_accept(call->anl, anl_accept);
    anl_update(call->anl, anl_now());
    return 0;
}

static int open_data_stream(qix_call *call)
{
    anl_stream_opt o;
    anl_stream_opt_default(&o, 0);
    o.tag = QIX_CALL_DATA_TAG;
    o.priority = QIX_CALL_DATA_PRIORITY;
    o.send_window = o.recv_window = QIX_CALL_WINDOW;
    o.stream_mode = 0;
    call->data = anl_stream_open(call->anl, &o, nullptr);
    return call->data ? 0 : -1;
}

int call_start_transport(qix_call *call)
{
    uint8_t key[32];
    qix_wipe_guard<uint8_t[32]> wipe_key(&key);
    derive_keys(call, key);
    call->hs_done = 1;
    if (call->ws_mode) // assigned the WebSocket relay before the handshake ended
        return call_wsr_transport(call);
    if (open_anl(call, key) < 0)
        return -1;
    call->tun = qix_tunnel_new(call->node->loop, call->caller, &call_tun_io, call, call_tunnel_policy(call));
    if (!call->tun)
        return -1;
    if (call->node->budget)
        qix_tunnel_set_budget(call->tun, call->node->budget);
    if (call->caller) {
        if (open_data_stream(call) < 0)
            return -1;
    } else if (call->path_up || call->relay_bound) {
        qix_tunnel_start(call->tun);
    }
    arm(call, 0);
    call_out_flush();
    return 0;
}

void call_anl_release(qix_call *call)
{
    if (!call->anl)
        return;
    qix_call **p = &call->node->conv[call_conv_bucket(call->conv)];
    for (; *p; p = &(*p)->conv_next)
        if (*p == call) {
            *p = call->conv_next;
            break;
        }
    call->conv_next = nullptr;
    call_in_key_remove(call->anl_gen);
    call->anl_gen = 0;
    anl_release(call->anl);
    call->anl = nullptr;
    call->data = nullptr;
}

// ---- writing through the tables -------------------------------------------------------------

int call_write_ctrl(qix_call *call, const uint8_t *unit, size_t len)
{
    if (call->ws_mode)
        return call_wsr_unit(call, QIX_WS_UNIT_CTRL, unit, len);
    if (!call->anl)
        return -1;
    int r = anl_send(call->anl, unit, (long)len);
    if (r < 0)
        return r;
    call->bytes_sent += len;
    call_kick(call);
    return 0;
}

static int pending_add(qix_call *call, const uint8_t *unit, size_t len)
{
    auto *p = static_cast<call_pending *>(malloc(sizeof(call_pending) + len));
    if (!p)
        return -1;
    p->next = nullptr;
    p->len = len;
    memcpy(p->bytes(), unit, len);
    if (call->pend_tail)
        call->pend_tail->next = p;
    else
        call->pend_head = p;
    call->pend_tail = p;
    call->pend_bytes += len;
    return 0;
}

int call_write_data(qix_call *call, const uint8_t *unit, size_t len)
{
    if (call->ws_mode)
        return call_wsr_unit(call, QIX_WS_UNIT_DATA, unit, len);
    if (!call->anl)
        return -1;
    if (call->pend_head)
        pending_send(call);
    if (!call->data || call->pend_head) {
        if (call->caller || pending_add(call, unit, len) < 0)
            return -1;
        call->bytes_sent += len;
        return 0;
    }
    int r = anl_stream_send(call->data, unit, (long)len);
    if (r < 0)
        return r;
    call->bytes_sent += len;
    call_kick(call);
    return 0;
}

size_t call_pending_bytes(const qix_call *call) { return call->pend_bytes; }

void call_pending_free(qix_call *call)
{
    while (call->pend_head) {
        call_pending *p = call->pend_head;
        call->pend_head = p->next;
        free(p);
    }
    call->pend_tail = nullptr;
    call->pend_bytes = 0;
}

// ---- input ----------------------------------------------------------------------------------

static int feed(qix_call *call, const uint8_t *data, size_t len, bool opened)
{
    if (!call->anl)
        return -1;
    anl_update(call->anl, anl_now());
    int r = opened ? anl_input_opened(call->anl, data, (long)len) : anl_input(call->anl, data, (long)len);
    if (r < 0)
        return r;
    call->heard = qix_mono_ms();
    if (call->closing) {
        arm(call, 0); // the linger sends what the acknowledgements allow, or frees the call
        return 0;
    }
    // The drain, the acknowledgements and new data wait for the service pass that follows
    // this turn's reads, so a batch of datagrams costs one drain and one send batch (and one
    // timer: the first datagram of the batch sets it).
    call_kick(call);
    return 0;
}

int call_anl_feed(qix_call *call, const uint8_t *data, size_t len) { return feed(call, data, len, false); }

int call_anl_feed_opened(qix_call *call, const uint8_t *plain, size_t len)
{
    return feed(call, plain, len, true);
}

// Reads one stream into the tunnel until it is empty: 0, or -1 when the drain must stop.
static int read_stream(qix_call *call, anl_stream *s, int ctrl, uint8_t *buf)
{
    for (;;) {
        int n = anl_stream_recv(s, buf, DRAIN_CHUNK_BYTES);
        if (n == ANL_EAGAIN)
            return 0;
        if (n == ANL_ECLOSED) {
            if (ctrl)
                return 0;
            QIX_LOGI("call %s: tunnel stream closed", call->id_text);
            call_end(call, "closed");
            return -1;
        }
        if (n == ANL_ESMALL) { // no unit of ours is that long
            QIX_LOGW("call %s: oversized message from the peer", call->id_text);
            call_end(call, "error");
            return -1;
        }
        if (n < 0)
            return 0;
        call->bytes_recv += (uint64_t)n;
        int r = ctrl ? qix_tunnel_input_ctrl(call->tun, buf, (size_t)n)
                     : qix_tunnel_input_data(call->tun, buf, (size_t)n);
        if (r < 0 || call->ended)
            return -1;
    }
}

static void drain(qix_call *call)
{
    if (!call->anl || !call->tun || call->ended)
        return;
    if (qix_media_poll(call->media) < 0)
        return;
    anl_stream *ready[DRAIN_STREAMS];
    int n = anl_readable(call->anl, ready, DRAIN_STREAMS);
    if (n <= 0) {
        qix_tunnel_kick(call->tun);
        return;
    }
    auto *buf = static_cast<uint8_t *>(qix_scratch(DRAIN_CHUNK_BYTES));
    if (!buf)
        return;
    anl_stream *def = anl_default_stream(call->anl);
    for (int i = 0; i < n && !call->ended; i++) {
        anl_stream *s = ready[i];
        if (s == def || s == call->data) {
            if (read_stream(call, s, s == def, buf) < 0)
                break;
        } else if (qix_udpf_is_stream(call->udpf, s)) {
            qix_udpf_drain(call->udpf, s);
        } else if (qix_media_is_stream(call->media, s)) {
            if (qix_media_drain(call->media, s) < 0)
                break;
        } else if (anl_stream_peeksize(s) == ANL_ECLOSED) {
            anl_stream_close(s);
        }
    }
    qix_scratch_done(buf);
    if (!call->ended)
        qix_tunnel_kick(call->tun);
}
