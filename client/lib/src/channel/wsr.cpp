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
    int64_t ping_ms, next_ping, bound_at; // monotonic ms
    int64_t data_rx; // monotonic ms the last data frame arrived
    int64_t asked;   // monotonic ms of the ping that asks a relay gone quiet; 0 none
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

// Pings every period; a relay from which nothing (not even a pong) arrived for two periods is
// dead, whatever its TCP connection says: a path that drops everything leaves it open for many
// minutes.
static int64_t heard_at(const qix_wsr *r)
{
    int64_t rx = r->ws ? qix_ws_last_rx(r->ws) : 0;
    return rx > r->bound_at ? rx : r->bound_at;
}

// Whether the relay was carrying something when it went quiet: bytes wait to be sent, or the last
// thing it brought was data.
static bool was_busy(const qix_wsr *r, int64_t heard)
{
    return qix_ws_pending(r->ws) > 0 || (r->data_rx && r->data_rx + 1000 >= heard);
}

// Pings every period, and asks at once a relay that went quiet while busy; a relay from which
// nothing (not even a pong) arrived for two periods is dead, whatever its TCP connection says: a
// path that drops everything leaves it open for many minutes.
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
    if (r->asked && heard > r->asked)
        r->asked = 0; // answered
    bool ask = !r->asked && now - heard >= QIX_WSR_QUIET_MS && was_busy(r, heard);
    if (now >= r->next_ping || ask) {
        qix_ws_ping(r->ws);
        r->next_ping = now + r->ping_ms;
        if (ask)
            r->asked = now;
    }
    int64_t due = heard + QIX_WSR_SILENT_PERIODS * r->ping_ms;
    int64_t at = due < r->next_ping ? due : r->next_ping;
    if (!r->asked && heard + QIX_WSR_QUIET_MS > now && heard + QIX_WSR_QUIET_MS < at)
        at = heard + QIX_WSR_QUIET_MS; // the moment it would count as quiet
    r->ping = qix_timer_add(r->loop, at > now ? at - now : 1, on_ping, r);
}

int64_t qix_wsr_silent_since(const qix_wsr *r)
{
    if (!r || !r->ws || !r->asked)
        return 0;
    int64_t heard = heard_at(r);
    return heard < r->asked && qix_mono_ms() - r->asked >= QIX_WSR_ASK_MS ? heard : 0;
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
    r->ping = qix_timer_add(r->loop, r->ping_ms, on_ping, r);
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
    return rc;
}

size_t qix_wsr_pending(const qix_wsr *r) { return r && r->ws ? qix_ws_pending(r->ws) : 0; }
int qix_wsr_paired(const qix_wsr *r) { return r ? r->paired : 0; }

void qix_wsr_close(qix_wsr *r)
{
    if (r)
        destroy(r);
}
