// The tunnel's units: its life cycle, the hello exchange, control input and data input.
//
// Data input of one unit, in order:
//   1. check the unit and the hello; 2. FIN for a known id; 3. a new id from the peer;
//   4. data after FIN or beyond the window resets; 5. by state: the far side's SOCKS parser,
//   the opener's wait for replies, the -D strip; 6. the rest joins the write queue and flushes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/bytes.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

constexpr size_t CTRL_BUF_START_BYTES = 65536;
constexpr size_t HELLO_TEXT_BYTES = 160;
constexpr int64_t FULL_LOG_MS = 10000;

static const char REASON_PROTOCOL[] = "protocol error";

// ---- sending ------------------------------------------------------------------------------------

int tun_break(qix_tunnel *t, const char *reason)
{
    if (!t->broken) {
        t->broken = 1;
        if (t->io.tun_broken)
            t->io.tun_broken(t->call, reason);
    }
    return -1;
}

int tun_send_ctrl(qix_tunnel *t, int type, const uint8_t *payload, size_t len)
{
    if (t->broken || len > QIX_TUN_UNIT_MAX)
        return -1;
    uint8_t stack[QIX_TUN_CTRL_HDR + 64];
    uint8_t *unit = len <= 64 ? stack : static_cast<uint8_t *>(malloc(QIX_TUN_CTRL_HDR + len));
    if (!unit)
        return -1;
    unit[0] = (uint8_t)type;
    store16_le(unit + 1, (uint16_t)len);
    if (len)
        memcpy(unit + QIX_TUN_CTRL_HDR, payload, len);
    int r = t->io.tun_write_ctrl ? t->io.tun_write_ctrl(t->call, unit, QIX_TUN_CTRL_HDR + len) : -1;
    if (unit != stack)
        free(unit);
    return r;
}

int tun_send_unit(qix_tunnel *t, uint32_t id, uint8_t *unit, size_t payload_len)
{
    if (t->broken)
        return 0;
    store32_le(unit, id);
    int r = t->io.tun_write_data ? t->io.tun_write_data(t->call, unit, QIX_TUN_DATA_HDR + payload_len) : -1;
    return r < 0 ? -1 : 0;
}

int tun_send_data(qix_tunnel *t, uint32_t id, const uint8_t *payload, size_t len)
{
    uint8_t unit[QIX_TUN_DATA_HDR + QIX_TUN_SOCKS_BUF];
    if (len > QIX_TUN_SOCKS_BUF)
        return -1;
    if (len)
        memcpy(unit + QIX_TUN_DATA_HDR, payload, len);
    return tun_send_unit(t, id, unit, len);
}

int tun_send_close(qix_tunnel *t, uint32_t id, int reason)
{
    uint8_t p[5];
    store32_le(p, id);
    p[4] = (uint8_t)reason;
    return tun_send_ctrl(t, QIX_TUN_CTRL_CLOSE, p, sizeof p);
}

int tun_send_credit(qix_tunnel *t, uint32_t id, uint32_t bytes)
{
    uint8_t p[8];
    store32_le(p, id);
    store32_le(p + 4, bytes);
    return tun_send_ctrl(t, QIX_TUN_CTRL_CREDIT, p, sizeof p);
}

int tun_peer_parity(const qix_tunnel *t, uint32_t id) { return (int)(id & 1) == (t->caller ? 0 : 1); }

// ---- the peer's ids -----------------------------------------------------------------------------

enum { PEER_ID_NEW, PEER_ID_USED, PEER_ID_OLD }; // OLD: below the remembered span

static uint64_t *seen_word(qix_tunnel *t, uint32_t id, uint64_t *bit)
{
    uint32_t n = (id >> 1) % TUN_PEER_SEEN_IDS;
    *bit = 1ull << (n % 64);
    return &t->peer_seen[n / 64];
}

static int peer_id_state(qix_tunnel *t, uint32_t id)
{
    if (id > t->peer_high)
        return PEER_ID_NEW;
    if ((t->peer_high - id) / 2 >= TUN_PEER_SEEN_IDS)
        return PEER_ID_OLD;
    uint64_t bit;
    return (*seen_word(t, id, &bit) & bit) ? PEER_ID_USED : PEER_ID_NEW;
}

// Marks a peer id (of the peer's parity) used, moving the span up to it.
static void peer_id_mark(qix_tunnel *t, uint32_t id)
{
    uint64_t bit;
    if (id > t->peer_high) {
        if ((id - t->peer_high) / 2 >= TUN_PEER_SEEN_IDS) {
            memset(t->peer_seen, 0, sizeof t->peer_seen);
        } else {
            uint32_t n = (id - t->peer_high + 1) / 2; // the ids of its parity above peer_high
            for (uint32_t k = 0; k < n; k++)
                *seen_word(t, id - 2 * k, &bit) &= ~bit;
        }
        t->peer_high = id;
    }
    *seen_word(t, id, &bit) |= bit;
}

// ---- life cycle ---------------------------------------------------------------------------------

qix_tunnel *qix_tunnel_new(qix_loop *loop, int caller, const tun_io *io, qix_call *call,
                           qix_policy *policy)
{
    qix_tunnel *t = static_cast<qix_tunnel *>(calloc(1, sizeof *t));
    if (!t)
        return nullptr;
    t->loop = loop;
    t->caller = caller ? 1 : 0;
    if (io)
        t->io = *io;
    t->call = call;
    t->policy = policy;
    t->next_id = t->caller ? 1 : 2;
    t->peer_window = QIX_TUN_INIT_WINDOW;
    t->peer_max_sublinks = QIX_TUN_MAX_SUBLINKS;
    return t;
}

void tun_destroy(qix_tunnel *t)
{
    free(t->rbuf);
    free(t);
}

tun_busy::~tun_busy()
{
    if (--t->depth == 0 && t->freed)
        tun_destroy(t);
}

void qix_tunnel_free(qix_tunnel *t)
{
    if (!t || t->freed)
        return; // a second free from a callback of the first
    t->freed = 1;
    tun_busy busy(t); // the last entry point on the stack releases the memory
    flow_cancel_timers(t);
    if (t->vpoll_timer) {
        qix_timer_cancel(t->loop, t->vpoll_timer);
        t->vpoll_timer = nullptr;
    }
    if (t->flush_timer) {
        qix_timer_cancel(t->loop, t->flush_timer);
        t->flush_timer = nullptr;
    }
    t->broken = 1;
    while (t->subs) {
        sub_set_reason(t->subs, "session_ended");
        sub_free(t->subs, 1);
    }
}

static void send_hello(qix_tunnel *t, int with_socks)
{
    char text[HELLO_TEXT_BYTES];
    int n = snprintf(text, sizeof text,
                     "{\"v\":2,\"type\":\"hello\",\"data\":{\"init_window\":%d,\"max_sublinks\":%d%s}}",
                     (int)QIX_TUN_INIT_WINDOW, QIX_TUN_MAX_SUBLINKS,
                     with_socks ? ",\"socks\":[\"connect\"]" : "");
    t->hello_sent = 1;
    tun_send_ctrl(t, QIX_TUN_CTRL_JSON, reinterpret_cast<const uint8_t *>(text), (size_t)n);
}

void qix_tunnel_start(qix_tunnel *t)
{
    if (!t || t->hello_sent)
        return;
    send_hello(t, !t->caller);
    if (t->hello_recv && !t->broken && t->io.tun_ready)
        t->io.tun_ready(t->call);
}

int qix_tunnel_is_ready(const qix_tunnel *t)
{
    return t && t->hello_sent && t->hello_recv && !t->broken;
}

int qix_tunnel_count(const qix_tunnel *t) { return t ? t->nsubs : 0; }

int qix_tunnel_places(const qix_tunnel *t, int *max)
{
    if (max)
        *max = t ? t->peer_max_sublinks : 0;
    if (!t)
        return 0;
    return t->nsubs < t->peer_max_sublinks ? t->peer_max_sublinks - t->nsubs : 0;
}

// ---- control input ------------------------------------------------------------------------------

static int on_hello(qix_tunnel *t, const qix_json_doc *doc)
{
    if (t->hello_recv)
        return tun_break(t, REASON_PROTOCOL);
    int data = qix_json_get(doc, 0, "data");
    int64_t v;
    t->peer_window = QIX_TUN_INIT_WINDOW;
    t->peer_max_sublinks = QIX_TUN_MAX_SUBLINKS;
    if (qix_json_get_int(doc, data, "init_window", QIX_TUN_HELLO_MIN_WINDOW, QIX_TUN_HELLO_MAX_WINDOW, &v) == 0)
        t->peer_window = (uint32_t)v;
    if (qix_json_get_int(doc, data, "max_sublinks", 1, QIX_TUN_HELLO_MAX_SUBLINKS, &v) == 0)
        t->peer_max_sublinks = (int)v;
    t->hello_recv = 1;
    if (!t->hello_sent) {
        if (!t->caller)
            return 0; // the callee answers when its call starts the tunnel
        send_hello(t, 0);
    }
    if (!t->broken && t->io.tun_ready)
        t->io.tun_ready(t->call);
    return 0;
}

static int on_json(qix_tunnel *t, const uint8_t *p, size_t len)
{
    qix_json_tok toks[QIX_TUN_JSON_TOKENS];
    qix_json_doc doc;
    if (qix_json_parse(&doc, reinterpret_cast<const char *>(p), len, toks, QIX_TUN_JSON_TOKENS) < 0 ||
        toks[0].type != QIX_JSON_OBJ)
        return tun_break(t, REASON_PROTOCOL);
    int type = qix_json_get(&doc, 0, "type");
    if (type < 0 || toks[type].type != QIX_JSON_STR)
        return tun_break(t, REASON_PROTOCOL);
    if (qix_json_eq(&doc, type, "hello"))
        return on_hello(t, &doc);
    if (t->io.tun_control)
        t->io.tun_control(t->call, &doc);
    return 0;
}

static int on_credit(qix_tunnel *t, const uint8_t *p, size_t len)
{
    if (len != 8 || !t->hello_sent || load32_le(p) == 0)
        return tun_break(t, REASON_PROTOCOL);
    qix_sub *s = sub_find(t, load32_le(p));
    if (s) {
        s->credit += load32_le(p + 4);
        sub_events(s);
    }
    return 0;
}

// A line about a connection that found the session full, at most one every FULL_LOG_MS.
static void full_log(qix_tunnel *t, const char *what)
{
    uint32_t held = 0;
    if (!qix_log_gate_pass(&t->refusals, "\x01full", qix_mono_ms(), FULL_LOG_MS, &held))
        return;
    char more[64] = "";
    if (held)
        snprintf(more, sizeof more, " (%u more since the last line)", held);
    QIX_LOGW("tunnel: %s: the session carries all it can%s", what, more);
}

static int on_close(qix_tunnel *t, const uint8_t *p, size_t len)
{
    if (len != 5 || !t->hello_sent || load32_le(p) == 0)
        return tun_break(t, REASON_PROTOCOL);
    uint32_t id = load32_le(p);
    qix_sub *s = sub_find(t, id);
    if (s) {
        if (p[4] == QIX_TUN_CLOSE_RESOURCES && place_unanswered(s)) {
            if (place_wait(s) == 0)
                return 0; // the peer's count still holds a place we gave back: it waits for it
            char what[QIX_TUN_HOST_MAX + 64];
            snprintf(what, sizeof what, "a connection%s%s was refused by the peer",
                     s->target[0] ? " to " : "", s->target);
            full_log(t, what);
            sub_set_reason(s, "session_full");
        }
        if (s->state == QIX_SUB_REPLY_WAIT)
            sub_set_reason(s, p[4] == QIX_TUN_CLOSE_RESOURCES ? "session_full" : "target_failed");
        sub_set_reason(s, "peer_reset");
        sub_free(s, 1);
    } else if (tun_peer_parity(t, id) && peer_id_state(t, id) == PEER_ID_NEW) {
        peer_id_mark(t, id); // late data for it is dropped
    }
    return 0;
}

static int ctrl_unit(qix_tunnel *t, int type, const uint8_t *p, size_t len)
{
    switch (type) {
    case QIX_TUN_CTRL_JSON:
        return on_json(t, p, len);
    case QIX_TUN_CTRL_CREDIT:
        return on_credit(t, p, len);
    case QIX_TUN_CTRL_CLOSE:
        return on_close(t, p, len);
    case QIX_TUN_UNIT_APP:
    case QIX_TUN_UNIT_MEDIA:
    case QIX_TUN_UNIT_UDP:
        if (t->io.tun_unit)
            t->io.tun_unit(t->call, type, p, len);
        return 0;
    default:
        return 0; // unknown types are skipped
    }
}

static int rbuf_append(qix_tunnel *t, const uint8_t *bytes, size_t len)
{
    if (t->rlen + len > t->rcap) {
        size_t cap = t->rcap ? t->rcap : CTRL_BUF_START_BYTES;
        while (cap < t->rlen + len)
            cap *= 2;
        uint8_t *b = static_cast<uint8_t *>(realloc(t->rbuf, cap));
        if (!b)
            return -1;
        t->rbuf = b;
        t->rcap = cap;
    }
    memcpy(t->rbuf + t->rlen, bytes, len);
    t->rlen += len;
    return 0;
}

int qix_tunnel_input_ctrl(qix_tunnel *t, const uint8_t *bytes, size_t len)
{
    if (!t || t->broken)
        return -1;
    tun_busy busy(t);
    if (len && rbuf_append(t, bytes, len) < 0)
        return -1;
    size_t off = 0;
    int rc = 0;
    while (t->rlen - off >= QIX_TUN_CTRL_HDR) {
        const uint8_t *u = t->rbuf + off;
        size_t plen = load16_le(u + 1);
        if (plen > QIX_TUN_UNIT_MAX) {
            rc = tun_break(t, "oversized control unit");
            break;
        }
        if (t->rlen - off < QIX_TUN_CTRL_HDR + plen)
            break;
        off += QIX_TUN_CTRL_HDR + plen;
        if (ctrl_unit(t, u[0], u + QIX_TUN_CTRL_HDR, plen) < 0 || t->broken) {
            rc = -1;
            break;
        }
    }
    if (off) {
        memmove(t->rbuf, t->rbuf + off, t->rlen - off);
        t->rlen -= off;
    }
    return rc;
}

// ---- data input ---------------------------------------------------------------------------------

// A FIN from the peer on a known sub-connection.
static void on_fin(qix_sub *s)
{
    if (!s->eof_sent && s->closed_first == 0)
        s->closed_first = 2;
    s->peer_fin = 1;
    switch (s->state) {
    case QIX_SUB_OPEN:
    case QIX_SUB_REPLY_WAIT:
        if (sub_flush(s) == SUB_GONE)
            return;
        sub_events(s);
        return;
    case QIX_SUB_GREETING:
    case QIX_SUB_REQUEST:
        // The request can no longer complete: tell the opener rather than leave it waiting.
        sub_reset(s, QIX_TUN_CLOSE_PROTOCOL);
        return;
    default:
        // Resolving or connecting: the request is whole; the end of stream is passed on once
        // the target is connected, like any half-close.
        return;
    }
}

// The sub-connections there may be when the peer opens one. Every sub-connection counts, ours
// too, but the peer opens by its own count, which may lag ours: it may not have seen our opens
// that it has not answered (both sides opened in the same moment) or that wait for a place it
// refused, and it may have freed those whose ends went both ways while we still write their
// last bytes. Those take places beyond the
// ones we announced (as many again at most) rather than failing the peer's connection.
static int peer_places(const qix_tunnel *t)
{
    int lag = 0;
    for (const qix_sub *s = t->subs; s; s = s->next)
        lag += place_unanswered(s) || (s->peer_fin && s->eof_sent);
    lag = lag < QIX_TUN_MAX_SUBLINKS ? lag : QIX_TUN_MAX_SUBLINKS;
    return QIX_TUN_MAX_SUBLINKS + lag;
}

// The first unit of an id the peer has not used yet; the new sub-connection, or null when
// the unit is dropped or answered with a close. The peer takes its ids in order but its first
// units need not come in that order (a -D opener sends once its client has greeted): an unused
// id below the highest is a new sub-connection too. One below the remembered span is refused
// with a close, so that an opener never waits for an answer that cannot come.
static qix_sub *peer_open(qix_tunnel *t, uint32_t id, size_t plen)
{
    if (!tun_peer_parity(t, id) || plen == 0)
        return nullptr;
    switch (peer_id_state(t, id)) {
    case PEER_ID_USED:
        return nullptr; // late data for one that ended
    case PEER_ID_OLD:
        tun_send_close(t, id, QIX_TUN_CLOSE_PROTOCOL);
        return nullptr;
    default:
        break;
    }
    peer_id_mark(t, id);
    if (t->caller && t->nrevs == 0) {
        tun_send_close(t, id, QIX_TUN_CLOSE_PROTOCOL);
        return nullptr;
    }
    qix_sub *s = t->nsubs < peer_places(t) ? sub_new(t, id, 1) : nullptr;
    if (!s) {
        if (t->nsubs >= peer_places(t))
            full_log(t, "a connection that the peer opened was refused");
        tun_send_close(t, id, QIX_TUN_CLOSE_RESOURCES);
        return nullptr;
    }
    s->state = QIX_SUB_GREETING;
    return s;
}

static int payload_input(qix_sub *s, const uint8_t *p, size_t n)
{
    if (s->peer_fin)
        return sub_reset(s, QIX_TUN_CLOSE_PROTOCOL);
    if ((uint64_t)s->wq_len + s->socks_len + n + s->uncredited > s->window)
        return sub_reset(s, QIX_TUN_CLOSE_PROTOCOL);
    if (s->state == QIX_SUB_GREETING || s->state == QIX_SUB_REQUEST) {
        if (s->socks_len + n > QIX_TUN_SOCKS_BUF)
            return sub_reset(s, QIX_TUN_CLOSE_PROTOCOL);
        memcpy(s->socks + s->socks_len, p, n);
        s->socks_len += (uint32_t)n;
        return socks_far_input(s);
    }
    if (n && s->keep)
        place_drop(s); // the far side answers: it took the place, nothing will be sent again
    if (s->state == QIX_SUB_REPLY_WAIT && socks_reply_input(s, &p, &n) == SUB_GONE)
        return SUB_GONE;
    if (s->state == QIX_SUB_OPEN && (s->strip_left || s->look_reply) &&
        socks_strip_input(s, &p, &n) == SUB_GONE)
        return SUB_GONE;
    if (n && sub_queue(s, p, n) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_RESOURCES);
    if (s->state == QIX_SUB_OPEN && sub_flush_soon(s) == SUB_GONE)
        return SUB_GONE;
    sub_events(s);
    return 0;
}

int qix_tunnel_input_data(qix_tunnel *t, const uint8_t *unit, size_t len)
{
    if (!t || t->broken)
        return -1;
    if (len < QIX_TUN_DATA_HDR || len - QIX_TUN_DATA_HDR > QIX_TUN_UNIT_MAX)
        return tun_break(t, "bad data message");
    uint32_t id = load32_le(unit);
    if (id == 0 || !t->hello_sent)
        return tun_break(t, REASON_PROTOCOL);
    size_t plen = len - QIX_TUN_DATA_HDR;
    tun_busy busy(t);
    qix_sub *s = sub_find(t, id);
    if (s && plen == 0) {
        on_fin(s);
        return t->broken ? -1 : 0;
    }
    if (!s && !(s = peer_open(t, id, plen)))
        return 0;
    payload_input(s, unit + QIX_TUN_DATA_HDR, plen);
    return t->broken ? -1 : 0;
}

// ---- sending control and application units ------------------------------------------------------

int qix_tunnel_control(qix_tunnel *t, const char *json, size_t len)
{
    if (!t || t->broken || len > QIX_TUN_UNIT_MAX)
        return -1;
    return tun_send_ctrl(t, QIX_TUN_CTRL_JSON, reinterpret_cast<const uint8_t *>(json), len);
}

// Whether text parses as one JSON value, an object when object is set, within the token budget
// the peer reads control units with.
static int json_ok(const char *text, size_t len, int object)
{
    auto *toks = static_cast<qix_json_tok *>(malloc(sizeof(qix_json_tok) * QIX_TUN_JSON_TOKENS));
    if (!toks)
        return 0;
    qix_json_doc doc;
    int ok = qix_json_parse(&doc, text, len, toks, QIX_TUN_JSON_TOKENS) == 0 &&
             (!object || toks[0].type == QIX_JSON_OBJ);
    free(toks);
    return ok;
}

int qix_tunnel_ctl_send(qix_tunnel *t, const char *type, const char *id, const char *reply_to,
                        const char *status, const char *error, const char *data)
{
    if (!t || !type)
        return -1;
    // data is the caller's JSON text, copied in as it is: anything but one value could add
    // members to the envelope ("reply_to", "status"), and a message the peer cannot parse
    // breaks its tunnel. Both are refused here.
    if (data && !json_ok(data, strlen(data), 0))
        return -1;
    char *buf = static_cast<char *>(malloc(QIX_TUN_UNIT_MAX + 1));
    if (!buf)
        return -1;
    qix_jw w;
    qix_jw_init(&w, buf, QIX_TUN_UNIT_MAX + 1);
    qix_jw_obj(&w);
    qix_jw_kint(&w, "v", 1);
    qix_jw_kstr(&w, "type", type);
    if (id)
        qix_jw_kstr(&w, "id", id);
    if (reply_to)
        qix_jw_kstr(&w, "reply_to", reply_to);
    if (status)
        qix_jw_kstr(&w, "status", status);
    if (error)
        qix_jw_kstr(&w, "error", error);
    qix_jw_key(&w, "data");
    const char *d = data ? data : "{}";
    qix_jw_raw(&w, d, strlen(d));
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    int r = n < 0 || !json_ok(buf, (size_t)n, 1) ? -1 : qix_tunnel_control(t, buf, (size_t)n);
    free(buf);
    return r;
}

int qix_tunnel_unit_send(qix_tunnel *t, int type, const uint8_t *payload, size_t len)
{
    if (!t || type < QIX_TUN_UNIT_APP || type > QIX_TUN_UNIT_UDP || !qix_tunnel_is_ready(t))
        return -1;
    return tun_send_ctrl(t, type, payload, len);
}

// ---- reverse forwards ---------------------------------------------------------------------------

int qix_tunnel_rev_add(qix_tunnel *t, uint32_t id, const char *host, uint16_t port)
{
    if (!t || !host || t->nrevs >= QIX_TUN_MAX_REV || strlen(host) > (size_t)QIX_TUN_HOST_MAX)
        return -1;
    qix_rev_fwd *r = &t->revs[t->nrevs++];
    r->id = id;
    snprintf(r->host, sizeof r->host, "%s", host);
    r->port = port;
    return 0;
}

void qix_tunnel_rev_del(qix_tunnel *t, uint32_t id)
{
    if (!t)
        return;
    for (int i = 0; i < t->nrevs; i++)
        if (t->revs[i].id == id) {
            t->revs[i] = t->revs[--t->nrevs];
            return;
        }
}

// ---- diagnostics --------------------------------------------------------------------------------

void qix_tunnel_dump(const qix_tunnel *t)
{
    if (!t)
        return;
    size_t backlog = t->io.tun_backlog ? t->io.tun_backlog(t->call) : 0;
    fprintf(stderr, "  tunnel: caller=%d subs=%d paused=%d backlog=%zu peer_window=%u rbuf=%zu\n",
            t->caller, t->nsubs, t->paused, backlog, t->peer_window, t->rlen);
    for (const qix_sub *s = t->subs; s; s = s->next)
        fprintf(stderr,
                "    sub %u fd=%d state=%d credit=%lld rx_freed=%u wq=%zu sl=%zu eof=%d fin=%d shut=%d ev=%u\n",
                s->id, s->fd, s->state, (long long)s->credit, s->uncredited, s->wq_len,
                (size_t)s->socks_len, s->eof_sent, s->peer_fin, s->shut, s->events);
}
