// AnLiu frame streams, receiver side.
//
// Segments reach the receive queue in sequence order (anl_recv); a frame is readable when its
// frame start and every segment after it, with consecutive sequence numbers and fragment
// countdowns down to 0, are there. Skips (a forward mark from the sender, or the receiver's own
// give-up after skip_wait) leave orphans and broken runs behind, which the frame peek discards
// on the way. With receiver gating, a frame after a gap is discarded unless it is a key frame.
#include <cstring>

#include "anliu/anl_internal.h"
#include "platform/bytes.h"

static const uint32_t SKIP_NOTICE_SPAN = 32768; // the notice rides with acks this far
static const uint32_t REPAIR_GRACE_MS = 400;    // a repair this recent may still rebuild the gap

// Frees the segment at the head of the receive queue and the non-start segments after it.
static void drop_to_next_start(anl_conn *c, anl_stream *s)
{
    rcv_drop(c, &s->rcvq, s->rcvq.head);
    while (anl_seg *h = s->rcvq.head) {
        if (h->flags & ANL_DF_FRAME)
            break;
        rcv_drop(c, &s->rcvq, h);
    }
}

static int acceptable(const anl_stream *s, const anl_seg *h)
{
    if ((h->flags & ANL_DF_KEY) || !s->recv_gating)
        return 1;
    uint32_t want = s->last_read_valid ? s->last_read_no + 1 : 0;
    return h->frame_no == want;
}

// Size and segment count of the frame at the head, after discarding what can never be read.
static int peek(anl_conn *c, anl_stream *s, uint32_t *count)
{
    for (;;) {
        anl_seg *h = s->rcvq.head;
        if (!h)
            return -1;
        if (!(h->flags & ANL_DF_FRAME)) {
            rcv_drop(c, &s->rcvq, h); // the rest of a skipped frame
            continue;
        }
        if (!acceptable(s, h)) {
            s->frames_gated++;
            drop_to_next_start(c, s);
            continue;
        }
        uint32_t need = h->frag + 1, n = 1;
        int64_t size = h->len;
        const anl_seg *x = h;
        int broken = 0;
        while (n < need) {
            const anl_seg *y = x->next;
            if (!y)
                return -1; // the rest has not arrived
            if (y->sn != x->sn + 1 || y->frag != x->frag - 1 || (y->flags & ANL_DF_FRAME)) {
                broken = 1;
                break;
            }
            size += y->len;
            n++;
            x = y;
        }
        if (broken) {
            s->frames_skipped++;
            drop_to_next_start(c, s);
            continue;
        }
        *count = n;
        return size > INT32_MAX ? INT32_MAX : (int)size;
    }
}

int frame_peeksize(anl_conn *c, anl_stream *s)
{
    uint32_t count;
    return peek(c, s, &count);
}

int anl_stream_recv_frame(anl_stream *s, void *buf, long len, uint32_t info[3])
{
    if (!s || !buf || len < 0)
        return ANL_EINVAL;
    if (s->kind != 1)
        return ANL_EKIND;
    anl_conn *c = s->conn;
    uint32_t count = 0;
    int size = peek(c, s, &count);
    if (size < 0)
        return s->state == ANL_ST_CLOSED ? ANL_ECLOSED : ANL_EAGAIN;
    if (len < size)
        return ANL_ESMALL;
    uint32_t before = s->rcvq.n;
    const anl_seg *h = s->rcvq.head;
    uint32_t frame_no = h->frame_no;
    if (info) {
        info[0] = frame_no;
        info[1] = (h->flags & ANL_DF_KEY) ? 1 : 0;
        info[2] = s->last_read_valid ? frame_no - s->last_read_no - 1 : frame_no;
    }
    uint8_t *out = (uint8_t *)buf;
    for (uint32_t i = 0; i < count; i++) {
        anl_seg *x = s->rcvq.head;
        memcpy(out, x->data, x->len);
        out += x->len;
        rcv_drop(c, &s->rcvq, x);
    }
    s->last_read_no = frame_no;
    s->last_read_valid = 1;
    move_to_queue(c, s);
    if (before >= s->recv_window && s->rcvq.n < s->recv_window) {
        s->win_update = 1;
        s->ctl_pending = 1;
    }
    return size;
}

void frame_rx_moved(anl_conn *c, anl_stream *s, const anl_seg *seg)
{
    if (seg->flags & ANL_DF_FRAME)
        s->frame_rx_ts = seg->ts | 1;
    if (seg->frag != 0 || !s->frame_rx_ts)
        return;
    int32_t d = tdiff(c->now, s->frame_rx_ts);
    uint32_t delay = d > 0 ? (uint32_t)d : 0;
    anl_rx_stats *x = &s->rxs;
    x->fsum += delay;
    x->fcnt++;
    if (delay > x->fmax)
        x->fmax = delay;
    x->frames++;
    s->frame_rx_ts = 0;
}

// ---- the control pass: giving up on a gap ----------------------------------------------------

static int skip_now(const anl_conn *c, const anl_stream *s, int32_t waited)
{
    if (waited >= s->skip_wait)
        return 1;
    // Give up at once when a resend could not meet the frame deadline anyway.
    uint32_t rtt = c->min_rtt ? c->min_rtt : c->echo_rtt_valid ? c->echo_rtt : 0;
    int32_t deadline = s->frame_max_age;
    if (deadline <= 0 || (uint64_t)deadline >= (uint64_t)rtt * 3 / 2 + rtt / 16 + c->interval)
        return 0;
    return !s->repair_rx_ts || tdiff(c->now, s->repair_rx_ts) > (int32_t)(rtt + REPAIR_GRACE_MS);
}

void frame_rx_control(anl_conn *c, anl_stream *s)
{
    anl_seg *h = s->rcvbuf.head;
    if (s->skip_wait <= 0 || !h || tdiff(h->sn, s->rcv_nxt) <= 0) {
        s->skip_wait_ts = 0;
    } else {
        // Each gap gets its own wait: one filled while the next was already open must not
        // hand its age on to it.
        if (!s->skip_wait_ts || s->skip_wait_sn != s->rcv_nxt) {
            s->skip_wait_ts = c->now | 1;
            s->skip_wait_sn = s->rcv_nxt;
        }
        if (skip_now(c, s, tdiff(c->now, s->skip_wait_ts))) {
            const anl_seg *start = h;
            while (start && !(start->flags & ANL_DF_FRAME))
                start = start->next;
            if (start) {
                uint32_t sn = start->sn;
                skip_to(c, s, sn);
                s->skip_notice = 1;
                s->skip_notice_sn = sn;
                s->skip_wait_ts = 0;
            }
        }
    }
    if (s->recv_gating)
        frame_peeksize(c, s);
}

void frame_skip_notice_tx(anl_conn *c, anl_stream *s)
{
    if (!s->skip_notice)
        return;
    if ((uint32_t)tdiff(s->rcv_nxt, s->skip_notice_sn) >= SKIP_NOTICE_SPAN) {
        s->skip_notice = 0;
        return;
    }
    uint8_t p[4];
    store32_le(p, s->skip_notice_sn);
    write_ctrl_seg(c, s->id, ANL_CTL_SKIP, p, 4);
}
