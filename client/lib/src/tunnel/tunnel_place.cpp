// An open that the peer refused for want of a place waits for one.
//
// Each side counts every sub-connection, both sides' opens alike, and opens only below the
// count the peer announced. The two counts differ for a moment: a close travels with the
// control units and an open with the data units, which the transport carries apart, so a close
// sent before an open may arrive after it. The peer then still counts the place that we gave
// back, and refuses the open that took it ("session_full") though neither side is full.
//
// 1. Until the far side's first reply byte, the opener keeps what it sent: the request (a -D
//    opener: its greeting and what its client sent with its own), and at most TUN_KEPT_BYTES of
//    its local side (which is not read further meanwhile).
// 2. A refusal for want of a place, before any reply byte, leaves the sub-connection waiting
//    (QIX_SUB_PLACE_WAIT): it keeps its place in our count and its socket, which is not read.
// 3. It sends what it kept again under a new id after PLACE_AGAIN_FIRST_MS, the wait doubling up
//    to PLACE_AGAIN_MAX_MS while the peer refuses: by then the close has arrived. The request
//    goes in a unit of its own, as it did the first time: the far side takes no more with it.
// 4. The opener's reply deadline bounds the whole wait (it counts only while the peer answers):
//    a sub-connection that finds no place by then ends with "session_full", logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

constexpr int64_t PLACE_AGAIN_FIRST_MS = 100;
constexpr int64_t PLACE_AGAIN_MAX_MS = 1600;
constexpr int64_t PLACE_LOG_MS = 10000;

int place_keep_request(qix_sub *s, const uint8_t *req, size_t len)
{
    s->kept = static_cast<uint8_t *>(malloc(len + TUN_KEPT_BYTES));
    if (!s->kept)
        return -1;
    memcpy(s->kept, req, len);
    s->kept_len = s->kept_req = (uint32_t)len;
    s->keep = 1;
    return 0;
}

void place_keep(qix_sub *s, const uint8_t *data, size_t len)
{
    if (!s->keep)
        return;
    if (s->kept_len - s->kept_req + len > TUN_KEPT_BYTES) { // read past place_read_max
        place_drop(s);
        return;
    }
    memcpy(s->kept + s->kept_len, data, len);
    s->kept_len += (uint32_t)len;
}

void place_drop(qix_sub *s)
{
    if (s->again_t) {
        qix_timer_cancel(s->tun->loop, s->again_t);
        s->again_t = nullptr;
    }
    free(s->kept);
    s->kept = nullptr;
    s->kept_len = s->kept_req = 0;
    s->keep = 0;
}

uint32_t place_read_max(const qix_sub *s)
{
    if (!s->keep)
        return QIX_TUN_READ_MAX;
    return TUN_KEPT_BYTES - (s->kept_len - s->kept_req);
}

int place_unanswered(const qix_sub *s)
{
    if (s->peer_opened)
        return 0;
    return s->state == QIX_SUB_PLACE_WAIT || (s->state == QIX_SUB_REPLY_WAIT && s->socks_len == 0) ||
           (s->state == QIX_SUB_OPEN && s->strip_left == 2); // a -D opener, nothing stripped yet
}

// A line about a connection that waits for a place (key "\x02wait"), or gave up waiting
// ("\x02gone"), at most one of each every PLACE_LOG_MS.
static void place_log(qix_sub *s, const char *key, const char *what)
{
    uint32_t held = 0;
    if (!qix_log_gate_pass(&s->tun->refusals, key, qix_mono_ms(), PLACE_LOG_MS, &held))
        return;
    char more[64] = "";
    if (held)
        snprintf(more, sizeof more, " (%u more since the last line)", held);
    QIX_LOGI("tunnel: a connection%s%s %s%s", s->target[0] ? " to " : "", s->target, what, more);
}

// Sends what was kept again under a new id: the request, the local side's bytes, its end.
static void again(qix_loop *, void *arg)
{
    qix_sub *s = static_cast<qix_sub *>(arg);
    qix_tunnel *t = s->tun;
    s->again_t = nullptr;
    if (t->broken || s->state != QIX_SUB_PLACE_WAIT)
        return;
    tun_busy busy(t);
    if (t->next_id > QIX_TUN_ID_LIMIT) {
        sub_set_reason(s, "session_full");
        sub_free(s, 1);
        return;
    }
    s->id = t->next_id;
    t->next_id += 2;
    s->credit = t->peer_window;
    s->state = s->again_state;
    for (uint32_t off = 0; off < s->kept_len;) {
        uint32_t left = off < s->kept_req ? s->kept_req - off : s->kept_len - off;
        uint32_t len = left < QIX_TUN_UNIT_MAX ? left : QIX_TUN_UNIT_MAX;
        memcpy(t->unit + QIX_TUN_DATA_HDR, s->kept + off, len);
        if (tun_send_unit(t, s->id, t->unit, len) < 0) {
            sub_set_reason(s, "session_full");
            sub_reset(s, QIX_TUN_CLOSE_LOCAL);
            return;
        }
        s->credit -= len;
        off += len;
    }
    if (s->eof_sent) {
        uint8_t fin[QIX_TUN_DATA_HDR];
        if (tun_send_unit(t, s->id, fin, 0) < 0) {
            sub_set_reason(s, "session_full");
            sub_reset(s, QIX_TUN_CLOSE_LOCAL);
            return;
        }
    }
    sub_events(s);
}

int place_wait(qix_sub *s)
{
    qix_tunnel *t = s->tun;
    if (!s->keep || t->broken || !place_unanswered(s) || s->state == QIX_SUB_PLACE_WAIT)
        return -1;
    s->again_state = s->state;
    s->state = QIX_SUB_PLACE_WAIT;
    s->again_ms = s->again_ms ? s->again_ms * 2 : PLACE_AGAIN_FIRST_MS;
    if (s->again_ms > PLACE_AGAIN_MAX_MS)
        s->again_ms = PLACE_AGAIN_MAX_MS;
    s->again_t = qix_timer_add(t->loop, s->again_ms, again, s);
    if (!s->again_t) {
        s->state = s->again_state;
        return -1;
    }
    place_log(s, "\x02wait", "found the peer's places all held: it waits for one");
    sub_events(s); // its socket is not read meanwhile
    return 0;
}

int place_gave_up(qix_sub *s)
{
    char what[96];
    snprintf(what, sizeof what, "waited %lld s for a place in the session: closed",
             (long long)((qix_mono_ms() - s->t_open) / 1000));
    place_log(s, "\x02gone", what);
    sub_set_reason(s, "session_full");
    sub_free(s, 1); // the peer refused its last id: nothing to close there
    return SUB_GONE;
}
