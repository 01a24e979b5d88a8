// The WebSocket relay client.
//   -> e, es   <- e, ee   -> s, se      handshake messages without a type byte
//   -> 0 + relay_bind                   encrypted control, then the ping timer runs
//   <- 0 + relay_bound | relay_paired | relay_peer_gone | relay_error
//   <-> 1 + 16-byte record, 2 + data   forwarded to and from the other device
#include "channel/wsr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/noise.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "channel/ws.h"
#include "channel/xk_client.h"

static constexpr size_t BIND_TEXT_BYTES = 128;
static constexpr size_t CONTROL_TEXT_MAX = 1023;

struct qix_wsr {
    qix_loop *loop;
    qix_ws *ws;
    qix_wsr_callbacks cbs;
    void *arg;
    qix_noise hs;
    qix_noise_cs tx, rx;
    uint8_t relay_id[QIX_WSR_ID_LEN];
    int handshake_done, bound, paired;
    qix_timer *ping;
    int64_t ping_ms, keep_ms;             // the ping period, and when an idle relay is asked
    int64_t next_ping, bound_at, wake_at; // monotonic ms; wake_at: when the ping timer fires
    int64_t data_rx; // monotonic ms the last data frame arrived
    int64_t sent_at; // monotonic ms of the first data frame sent since the relay was last heard
    int64_t asked;   // monotonic ms of the ping that asks the relay; 0 none
    int64_t ask_ms;  // how long that ping may go unanswered before the relay counts as silent
};

// The ping period: QIX_WSR_PING_MS, or QIX_TEST_WSR_PING_MS when a test shortens it.
static int64_t ping_period()
{
    const char *v = getenv("QIX_TEST_WSR_PING_MS");
    long ms = v && *v ? strtol(v, nullptr, 10) : 0;
    return ms > 0 ? (int64_t)ms : QIX_WSR_PING_MS;
}

static void destroy(qix_wsr *r)
{
    if (r->ping)
        qix_timer_cancel(r->loop, r->ping);
    qix_ws_free(r->ws);
    qix_wipe(r, sizeof *r);
    free(r);
}

static void fatal(qix_wsr *r, const char *reason)
{
    void (*gone)(qix_wsr *, const char *, void *) = r->cbs.gone;
    void *arg = r->arg;
    destroy(r);
    if (gone)
        gone(nullptr, reason, arg);
}

// When the relay was last heard: its last frame, or its binding.
static int64_t heard_at(const qix_wsr *r)
{
    int64_t rx = r->ws ? qix_ws_last_rx(r->ws) : 0;
    return rx > r->bound_at ? rx : r->bound_at;
}

// Since when the relay has been quiet while carrying something (bytes wait to be sent, data went
// out after it was last heard, or the last thing it brought was data), else 0.
static int64_t busy_since(const qix_wsr *r, int64_t heard)
{
    if (r->sent_at >= heard)
        return r->sent_at; // a new connection's first bytes lie in the kernel's buffer
    return qix_ws_pending(r->ws) > 0 || (r->data_rx && r->data_rx + 1000 >= heard) ? heard : 0;
}

static void on_ping(qix_loop *, void *arg);

static void ping_arm(qix_wsr *r, int64_t at, int64_t now)
{
    r->wake_at = at > now ? at : now + 1;
    r->ping = qix_timer_add(r->loop, r->wake_at - now, on_ping, r);
}

// Pings every period; asks a relay that went quiet while busy at once, and an idle one once
// nothing came for keep_ms, so that a relay that died is told within the bound an idle UDP path
// meets. A relay from which nothing (not even a pong) arrived for two periods is dead, whatever
// its TCP connection says: a path that drops everything leaves it open for many minutes.
static void on_ping(qix_loop *, void *arg)
{
    qix_wsr *r = (qix_wsr *)arg;
    r->ping = nullptr;
    if (!r->ws)
        return;
    int64_t now = qix_mono_ms(), heard = heard_at(r);
    if (now - heard >= QIX_WSR_SILENT_PERIODS * r->ping_ms) {
        fatal(r, "went silent");
        return;
    }
    if (r->asked && heard >= r->asked)
        r->asked = 0; // answered
    int64_t busy = busy_since(r, heard);
    bool ask_busy = !r->asked && busy && now - busy >= QIX_WSR_QUIET_MS;
    bool ask_idle = !r->asked && now - heard >= r->keep_ms;
    if (now >= r->next_ping || ask_busy || ask_idle) {
        qix_ws_ping(r->ws);
        r->next_ping = now + r->ping_ms;
        if (ask_busy || ask_idle) {
            r->asked = now;
            r->ask_ms = ask_busy ? QIX_WSR_ASK_MS : QIX_WSR_KEEP_LATE_MS;
        }
    }
    int64_t at = heard + QIX_WSR_SILENT_PERIODS * r->ping_ms;
    if (r->next_ping < at)
        at = r->next_ping;
    if (r->asked) { // its answer clears the ask, and the next is planned from there
        int64_t due = r->asked + r->ask_ms;
        int64_t look = due > now ? due : now + QIX_WSR_ASK_MS; // unanswered: again each ASK_MS
        if (look < at)
            at = look;
    }
    if (!r->asked && heard + r->keep_ms < at)
        at = heard + r->keep_ms;
    if (!r->asked && busy && busy + QIX_WSR_QUIET_MS > now && busy + QIX_WSR_QUIET_MS < at)
        at = busy + QIX_WSR_QUIET_MS; // when it would count as quiet; data moving pulls it in
    ping_arm(r, at, now);
}

// The relay started to carry something: the ping timer looks again once it could count as quiet.
static void pull_in(qix_wsr *r, int64_t now)
{
    if (r->ping && !r->asked && r->wake_at > now + QIX_WSR_QUIET_MS) {
        qix_timer_cancel(r->loop, r->ping);
        ping_arm(r, now + QIX_WSR_QUIET_MS, now);
    }
}

int64_t qix_wsr_silent_since(const qix_wsr *r)
{
    if (!r || !r->ws || !r->asked)
        return 0;
    int64_t heard = heard_at(r);
    return heard < r->asked && qix_mono_ms() - r->asked >= r->ask_ms ? heard : 0;
}

static void ws_open(qix_ws *ws, void *arg)
{
    qix_wsr *r = (qix_wsr *)arg;
    if (qix_xk_send_first(&r->hs, ws) != 0)
        fatal(r, "noise write failed");
}

// Sends one encrypted control message; 0 or -1.
static int send_control(qix_wsr *r, const char *text, size_t len)
{
    uint8_t out[1 + BIND_TEXT_BYTES + QIX_NOISE_TAG];
    if (len > BIND_TEXT_BYTES)
        return -1;
    out[0] = QIX_WSR_CONTROL;
    int n = qix_noise_encrypt(&r->tx, nullptr, 0, text, len, out + 1);
    return n < 0 ? -1 : qix_ws_send(r->ws, out, 1 + (size_t)n, 1);
}

// Null, or the fatal reason.
static const char *handshake(qix_wsr *r, const uint8_t *msg, size_t len)
{
    int rc = qix_xk_finish(&r->hs, r->ws, msg, len, &r->tx, &r->rx, nullptr);
    if (rc != 0)
        return rc == -1 ? "relay server authentication failed" : "noise handshake failed";
    r->handshake_done = 1;
    char id[qix_b64url_len(QIX_WSR_ID_LEN) + 2];
    qix_b64url_encode(r->relay_id, sizeof r->relay_id, id);
    char bind[BIND_TEXT_BYTES];
    int len_bind = snprintf(bind, sizeof bind, "{\"v\":1,\"type\":\"relay_bind\",\"data\":{\"relay_id\":\"%s\"}}", id);
    if (len_bind < 0 || send_control(r, bind, (size_t)len_bind) != 0)
        return "send failed";
    r->bound_at = qix_mono_ms();
    r->next_ping = r->bound_at + r->ping_ms;
    ping_arm(r, r->bound_at + (r->keep_ms < r->ping_ms ? r->keep_ms : r->ping_ms), r->bound_at);
    return nullptr;
}

// The control types, tried in this order; the first whose quoted name occurs anywhere in the
// len bytes wins (a NUL byte among them ends nothing).
static int control_kind(const char *text, size_t len)
{
    static const char *const names[] = {"\"relay_bound\"", "\"relay_paired\"", "\"relay_peer_gone\"",
                                        "\"relay_error\""};
    for (int i = 0; i < 4; i++)
        if (memmem(text, len, names[i], strlen(names[i])))
            return i;
    return -1;
}

// Null, or the fatal reason. The relay may be gone once a callback has run.
static const char *control(qix_wsr *r, const uint8_t *c, size_t len)
{
    uint8_t plain[QIX_WSR_CONTROL_MAX];
    if (len > QIX_WSR_CONTROL_MAX)
        return "control decrypt failed";
    int n = qix_noise_decrypt(&r->rx, nullptr, 0, c, len, plain);
    if (n < 0)
        return "control decrypt failed";
    char text[CONTROL_TEXT_MAX + 1];
    size_t tl = (size_t)n > CONTROL_TEXT_MAX ? CONTROL_TEXT_MAX : (size_t)n;
    memcpy(text, plain, tl);
    text[tl] = 0;
    qix_wipe(plain, sizeof plain);
    switch (control_kind(text, tl)) {
    case 0:
        r->bound = 1;
        break;
    case 1:
        r->paired = 1;
        if (r->cbs.paired)
            r->cbs.paired(r, r->arg);
        break;
    case 2:
        r->paired = 0;
        if (r->cbs.gone)
            r->cbs.gone(r, "peer gone", r->arg);
        break;
    case 3:
        return "relay refused the binding";
    }
    return nullptr;
}

static void ws_msg(qix_ws *, const uint8_t *data, size_t len, int binary, void *arg)
{
    qix_wsr *r = (qix_wsr *)arg;
    const char *reason = nullptr;
    if (!binary)
        reason = "text frame";
    else if (!r->handshake_done)
        reason = handshake(r, data, len);
    else if (len == 0)
        return;
    else if (data[0] == QIX_WSR_RECORD) {
        if (len - 1 == QIX_WSR_RECORD_LEN && r->cbs.record)
            r->cbs.record(r, data + 1, r->arg);
    } else if (data[0] == QIX_WSR_DATA) {
        r->data_rx = qix_mono_ms();
        pull_in(r, r->data_rx);
        if (r->cbs.data)
            r->cbs.data(r, data + 1, len - 1, r->arg);
    } else if (data[0] == QIX_WSR_CONTROL) {
        reason = control(r, data + 1, len - 1);
    }
    if (reason)
        fatal(r, reason);
}

static void ws_close(qix_ws *, int, const char *reason, void *arg)
{
    qix_wsr *r = (qix_wsr *)arg;
    r->ws = nullptr;
    fatal(r, reason && *reason ? reason : "relay connection closed");
}

static void ws_drain(qix_ws *, void *arg)
{
    qix_wsr *r = (qix_wsr *)arg;
    if (r->cbs.drained)
        r->cbs.drained(r, r->arg);
}

qix_wsr *qix_wsr_open(qix_loop *loop, const char *url, const uint8_t relay_static_pub[32],
                      const qix_identity *id, const uint8_t relay_id[8],
                      const qix_wsr_callbacks *cbs, void *arg)
{
    qix_wsr *r = (qix_wsr *)calloc(1, sizeof *r);
    if (!r)
        return nullptr;
    r->loop = loop;
    if (cbs)
        r->cbs = *cbs;
    r->arg = arg;
    r->ping_ms = ping_period();
    r->keep_ms = r->ping_ms < QIX_WSR_KEEP_MS ? r->ping_ms : QIX_WSR_KEEP_MS;
    memcpy(r->relay_id, relay_id, QIX_WSR_ID_LEN);
    if (qix_noise_init(&r->hs, QIX_NOISE_XK, 1, QIX_WSR_PROLOGUE, strlen(QIX_WSR_PROLOGUE), id->dh_sk,
                       relay_static_pub, nullptr) != 0) {
        destroy(r);
        return nullptr;
    }
    static const qix_ws_callbacks ws_cbs = {ws_open, ws_msg, ws_close, ws_drain};
    r->ws = qix_ws_connect(loop, url, &ws_cbs, r);
    if (!r->ws) {
        destroy(r);
        return nullptr;
    }
    return r;
}

// Data went out: the first since the relay was last heard starts the wait for its answer.
static void data_sent(qix_wsr *r)
{
    int64_t now = qix_mono_ms();
    if (r->sent_at >= heard_at(r))
        return;
    r->sent_at = now;
    pull_in(r, now);
}

int qix_wsr_send(qix_wsr *r, int type, const void *data, size_t len)
{
    if (!r || !r->ws || !r->paired)
        return -1;
    uint8_t *msg = (uint8_t *)malloc(len + 1);
    if (!msg)
        return -1;
    msg[0] = (uint8_t)type;
    if (len)
        memcpy(msg + 1, data, len);
    int rc = qix_ws_send(r->ws, msg, len + 1, 1);
    free(msg);
    if (rc == 0 && type == QIX_WSR_DATA)
        data_sent(r);
    return rc;
}

size_t qix_wsr_pending(const qix_wsr *r) { return r && r->ws ? qix_ws_pending(r->ws) : 0; }
int qix_wsr_paired(const qix_wsr *r) { return r ? r->paired : 0; }

void qix_wsr_close(qix_wsr *r)
{
    if (r)
        destroy(r);
}
