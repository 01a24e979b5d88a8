// SOCKS5 inside a sub-connection (no authentication, CONNECT only):
//   opener:    05 01 00 | 05 01 00 ATYP ADDR PORT          (greeting and request in one unit)
//   far side:  05 00 | 05 REP 00 01 00 00 00 00 00 00      (method, then the reply)
// A -D opener answers its local client's greeting itself and passes the client's own request
// on; it strips the far side's method reply and lets the CONNECT reply through.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "tunnel/tunnel_internal.h"

enum { VER = 5, CMD_CONNECT = 1, ATYP_V4 = 1, ATYP_NAME = 3, ATYP_V6 = 4, METHOD_NONE = 0, METHOD_REFUSED = 0xff };

constexpr size_t REPLY_HEAD_BYTES = 7; // method reply, then VER REP RSV ATYP and one more byte

// ---- pure encoders and parsers ------------------------------------------------------------------

int socks_build_request(const char *host, uint16_t port, uint8_t *out)
{
    static const uint8_t head[6] = {VER, 1, METHOD_NONE, VER, CMD_CONNECT, 0};
    memcpy(out, head, sizeof head);
    size_t n = sizeof head;
    if (inet_pton(AF_INET, host, out + n + 1) == 1) {
        out[n] = ATYP_V4;
        n += 1 + 4;
    } else if (inet_pton(AF_INET6, host, out + n + 1) == 1) {
        out[n] = ATYP_V6;
        n += 1 + 16;
    } else {
        size_t len = strnlen(host, QIX_TUN_HOST_MAX + 1);
        if (len == 0 || len > (size_t)QIX_TUN_HOST_MAX)
            return -1;
        out[n] = ATYP_NAME;
        out[n + 1] = (uint8_t)len;
        memcpy(out + n + 2, host, len);
        n += 2 + len;
    }
    store16_be(out + n, port);
    return (int)(n + 2);
}

int socks_parse_greeting(const uint8_t *b, size_t n, int *no_auth)
{
    if (n < 2)
        return 0;
    if (b[0] != VER)
        return -1;
    size_t need = 2 + (size_t)b[1];
    if (n < need)
        return 0;
    *no_auth = memchr(b + 2, METHOD_NONE, b[1]) != nullptr;
    return (int)need;
}

int socks_parse_request(const uint8_t *b, size_t n, socks_req *r)
{
    if (n < 5)
        return 0;
    if (b[0] != VER || b[2] != 0)
        return -1;
    size_t need;
    switch (b[3]) {
    case ATYP_V4:
        need = 10;
        break;
    case ATYP_V6:
        need = 22;
        break;
    case ATYP_NAME:
        need = 7 + (size_t)b[4];
        break;
    default:
        return -2;
    }
    if (n < need)
        return 0;
    memset(r, 0, sizeof *r);
    r->cmd = b[1];
    r->atyp = b[3];
    if (r->atyp == ATYP_V4)
        memcpy(r->addr, b + 4, 4);
    else if (r->atyp == ATYP_V6)
        memcpy(r->addr, b + 4, 16);
    else
        memcpy(r->name, b + 5, b[4]);
    r->port = load16_be(b + need - 2);
    return (int)need;
}

void socks_target(const socks_req *r, char *host, size_t host_size, char *shown, size_t shown_size)
{
    if (r->atyp == ATYP_NAME)
        snprintf(host, host_size, "%s", r->name);
    else
        inet_ntop(r->atyp == ATYP_V4 ? AF_INET : AF_INET6, r->addr, host, (socklen_t)host_size);
    // A name the other side chose goes to the log with its control characters and the like
    // escaped.
    char esc[QIX_TUN_HOST_MAX + 8];
    snprintf(shown, shown_size, r->atyp == ATYP_V6 ? "[%s]:%u" : "%s:%u",
             qix_text_shown(host, esc, sizeof esc), (unsigned)r->port);
}

void socks_note_request(qix_sub *s, const uint8_t *data, size_t len)
{
    socks_req r;
    char host[QIX_TUN_HOST_MAX + 1];
    if (!s->target[0] && socks_parse_request(data, len, &r) > 0)
        socks_target(&r, host, sizeof host, s->target, sizeof s->target);
}

// ---- far side: greeting and request -------------------------------------------------------------

static void socks_consume(qix_sub *s, size_t n)
{
    memmove(s->socks, s->socks + n, s->socks_len - n);
    s->socks_len -= (uint32_t)n;
}

static int far_greeting(qix_sub *s)
{
    int no_auth = 0;
    int g = socks_parse_greeting(s->socks, s->socks_len, &no_auth);
    if (g <= 0)
        return g < 0 ? sub_reset(s, QIX_TUN_CLOSE_PROTOCOL) : 0;
    if (!no_auth) {
        static const uint8_t refuse[2] = {VER, METHOD_REFUSED};
        if (tun_send_data(s->tun, s->id, refuse, sizeof refuse) < 0)
            return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
        if (sub_send_fin(s) == SUB_GONE)
            return SUB_GONE;
        sub_free(s, 0);
        return SUB_GONE;
    }
    static const uint8_t accept[2] = {VER, METHOD_NONE};
    if (tun_send_data(s->tun, s->id, accept, sizeof accept) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
    s->credit -= sizeof accept;
    socks_consume(s, (size_t)g);
    s->state = QIX_SUB_REQUEST;
    return flow_credit_back(s, (size_t)g);
}

static int far_request_input(qix_sub *s)
{
    socks_req r;
    int q = socks_parse_request(s->socks, s->socks_len, &r);
    if (q == 0)
        return 0;
    if (q == -1)
        return sub_reset(s, QIX_TUN_CLOSE_PROTOCOL);
    if (q == -2)
        return socks_fail(s, QIX_SOCKS_BAD_ATYP);
    if (r.cmd != CMD_CONNECT)
        return socks_fail(s, QIX_SOCKS_BAD_COMMAND);
    if (r.atyp == ATYP_NAME && r.name[0] == '\0')
        return socks_fail(s, QIX_SOCKS_HOST_UNREACH);
    // Bytes behind the request are the first bytes for the target.
    if (s->socks_len > (uint32_t)q && sub_queue(s, s->socks + q, s->socks_len - (uint32_t)q) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_RESOURCES);
    s->socks_len = 0;
    if (flow_credit_back(s, (size_t)q) == SUB_GONE)
        return SUB_GONE;
    return far_request(s, &r);
}

int socks_far_input(qix_sub *s)
{
    if (s->state == QIX_SUB_GREETING) {
        if (far_greeting(s) == SUB_GONE)
            return SUB_GONE;
        if (s->state == QIX_SUB_GREETING)
            return 0;
    }
    if (s->state == QIX_SUB_REQUEST)
        return far_request_input(s);
    return 0;
}

// ---- opener: deadlines --------------------------------------------------------------------------

static void deadline_expired(qix_loop *, void *arg)
{
    qix_sub *s = static_cast<qix_sub *>(arg);
    s->timer = nullptr;
    tun_busy busy(s->tun);
    if (s->state == QIX_SUB_LOCAL_GREETING) {
        sub_free(s, 1); // the peer never heard of it
        return;
    }
    // A peer that does not answer cannot reply: the connection waits with its session, which
    // ends by itself at its idle time, and has the whole deadline once the peer answers again.
    qix_tunnel *t = s->tun;
    int64_t now = qix_mono_ms();
    if (t->io.tun_silent && t->io.tun_silent(t->call)) {
        s->silent_at = now;
        socks_deadline(s, TUN_SILENT_LOOK_MS);
        return;
    }
    if (s->silent_at && now - s->silent_at < (int64_t)TUN_REPLY_MS) {
        socks_deadline(s, (uint32_t)(TUN_REPLY_MS - (now - s->silent_at)));
        return;
    }
    if (s->state == QIX_SUB_PLACE_WAIT) {
        place_gave_up(s);
        return;
    }
    // No reply at all: the request may never have reached the far side (a session whose path
    // died says nothing), so this is not the far side's failure to reach the target.
    sub_set_reason(s, "no_reply");
    sub_reset(s, QIX_TUN_CLOSE_LOCAL);
}

void socks_deadline(qix_sub *s, uint32_t ms)
{
    if (s->timer) {
        qix_timer_cancel(s->tun->loop, s->timer);
        s->timer = nullptr;
    }
    if (ms)
        s->timer = qix_timer_add(s->tun->loop, ms, deadline_expired, s);
}

// ---- opener: the far side's replies ------------------------------------------------------------

static int reply_failed(qix_sub *s, const char *reason)
{
    sub_set_reason(s, reason);
    return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
}

int socks_reply_input(qix_sub *s, const uint8_t **data, size_t *len)
{
    while (*len > 0 && s->state == QIX_SUB_REPLY_WAIT) {
        size_t total = REPLY_HEAD_BYTES;
        if (s->socks_len >= REPLY_HEAD_BYTES) {
            switch (s->socks[5]) {
            case ATYP_V4:
                total = 2 + 10;
                break;
            case ATYP_V6:
                total = 2 + 22;
                break;
            case ATYP_NAME:
                total = 2 + 7 + (size_t)s->socks[6];
                break;
            default:
                return reply_failed(s, "target_failed");
            }
        }
        size_t take = total - s->socks_len < *len ? total - s->socks_len : *len;
        memcpy(s->socks + s->socks_len, *data, take);
        s->socks_len += (uint32_t)take;
        *data += take;
        *len -= take;
        if (s->socks_len >= 2 && (s->socks[0] != VER || s->socks[1] != METHOD_NONE))
            return reply_failed(s, "target_failed");
        if (s->socks_len >= REPLY_HEAD_BYTES && s->socks[3] != QIX_SOCKS_OK)
            return reply_failed(s, s->socks[3] == QIX_SOCKS_NOT_ALLOWED ? "target_refused" : "target_failed");
        if (s->socks_len == total && total > REPLY_HEAD_BYTES) {
            socks_deadline(s, 0);
            s->state = QIX_SUB_OPEN;
            s->t_established = qix_mono_ms();
            s->socks_len = 0;
            if (flow_credit_back(s, total) == SUB_GONE)
                return SUB_GONE;
        }
    }
    return 0;
}

int socks_strip_input(qix_sub *s, const uint8_t **data, size_t *len)
{
    size_t stripped = 0;
    while (*len > 0 && s->strip_left) {
        uint8_t want = s->strip_left == 2 ? VER : METHOD_NONE;
        if (**data != want)
            return sub_reset(s, QIX_TUN_CLOSE_PROTOCOL);
        (*data)++;
        (*len)--;
        s->strip_left--;
        stripped++;
    }
    if (stripped && flow_credit_back(s, stripped) == SUB_GONE)
        return SUB_GONE;
    // The CONNECT reply passes through to the client; only its first two bytes are read here.
    for (size_t i = 0; i < *len && s->look_reply; i++) {
        if (s->look_n == 0) {
            s->look_first = (*data)[i];
            s->look_n = 1;
            continue;
        }
        if (s->look_first == VER && (*data)[i] == QIX_SOCKS_NOT_ALLOWED)
            sub_set_reason(s, "target_refused");
        else if (s->look_first == VER && (*data)[i] == QIX_SOCKS_OK)
            s->t_established = qix_mono_ms();
        else if (s->look_first == VER)
            sub_set_reason(s, "target_failed"); // the far side could not reach the target
        s->look_reply = 0;
        socks_deadline(s, 0); // the far side answered; the client reads the rest itself
    }
    return 0;
}

// ---- opener: the local client's greeting (-D) ---------------------------------------------------

int socks_local_greeting(qix_sub *s)
{
    int r = tsock_read(s->fd, s->socks + s->socks_len, QIX_TUN_SOCKS_BUF - s->socks_len);
    if (r == -1)
        return 0;
    if (r <= 0) {
        sub_free(s, r < 0);
        return SUB_GONE;
    }
    s->socks_len += (uint32_t)r;
    int no_auth = 0;
    int g = socks_parse_greeting(s->socks, s->socks_len, &no_auth);
    if (g == 0)
        return s->socks_len < QIX_TUN_SOCKS_BUF ? 0 : (sub_free(s, 1), SUB_GONE);
    if (g < 0) {
        sub_free(s, 1);
        return SUB_GONE;
    }
    if (!no_auth) {
        static const uint8_t refuse[2] = {VER, METHOD_REFUSED};
        tsock_write(s->fd, refuse, sizeof refuse);
        sub_free(s, 0);
        return SUB_GONE;
    }
    static const uint8_t accept[2] = {VER, METHOD_NONE};
    if (tsock_write(s->fd, accept, sizeof accept) != (int)sizeof accept) {
        sub_free(s, 0);
        return SUB_GONE;
    }
    // Our own greeting, then whatever the client sent after its greeting (its request).
    size_t rest = s->socks_len - (size_t)g;
    uint8_t unit[QIX_TUN_DATA_HDR + 3 + QIX_TUN_SOCKS_BUF];
    static const uint8_t greeting[3] = {VER, 1, METHOD_NONE};
    memcpy(unit + QIX_TUN_DATA_HDR, greeting, sizeof greeting);
    memcpy(unit + QIX_TUN_DATA_HDR + sizeof greeting, s->socks + g, rest);
    if (tun_send_unit(s->tun, s->id, unit, sizeof greeting + rest) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
    place_keep_request(s, unit + QIX_TUN_DATA_HDR, sizeof greeting + rest); // without: no second try
    s->credit -= (int64_t)(sizeof greeting + rest);
    if (rest) {
        socks_note_request(s, s->socks + g, rest);
        flow_account(s, DIR_UP, rest);
    }
    s->socks_len = 0;
    s->strip_left = 2;
    s->look_reply = 1;
    s->state = QIX_SUB_OPEN;
    socks_deadline(s, TUN_REPLY_MS);
    return 0;
}
