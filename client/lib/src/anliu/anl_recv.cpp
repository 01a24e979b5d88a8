// AnLiu receive side of a stream: reassembly of incoming data segments, the received-range list
// that feeds acknowledgements, the receive queue the application reads, and the statistics of
// the receiver report.
//
// Segments beyond a gap wait in the reassembly buffer (in sequence order); every received
// sequence number at or beyond the cumulative position rcv_nxt is covered by exactly one range.
// In-order segments move to the receive queue while it holds fewer than recv_window segments;
// what cannot move keeps its range (acknowledged with gap 0) until the application reads.
#include <cstring>

#include "anliu/anl_internal.h"

static const uint32_t BASE_WINDOW_MS = 5000; // base delay: minimum over this window and the last
static const uint32_t U16_MAX = 65535;

// ---- ranges --------------------------------------------------------------------------------

static anl_range *range_find(anl_stream *s, uint32_t seq)
{
    for (anl_range *r = s->ranges_tail; r; r = r->prev) {
        if (tdiff(seq, r->end) >= 0)
            return nullptr;
        if (tdiff(seq, r->start) >= 0)
            return r;
    }
    return nullptr;
}

static void range_unlink(anl_conn *c, anl_stream *s, anl_range *r)
{
    if (r->prev)
        r->prev->next = r->next;
    else
        s->ranges = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        s->ranges_tail = r->prev;
    conn_free(c, r);
}

// Adds seq (not yet covered) to the range list; -1 when a new range cannot be allocated.
static int range_add(anl_conn *c, anl_stream *s, uint32_t seq)
{
    anl_range *before = s->ranges_tail; // the last range that starts before seq
    while (before && tdiff(before->start, seq) > 0)
        before = before->prev;
    anl_range *after = before ? before->next : s->ranges;
    if (before && before->end == seq) {
        before->end = seq + 1;
        before->reported = 0;
        if (after && after->start == seq + 1) {
            before->end = after->end;
            range_unlink(c, s, after);
        }
        return 0;
    }
    if (after && after->start == seq + 1) {
        after->start = seq;
        after->reported = 0;
        return 0;
    }
    anl_range *r = (anl_range *)conn_alloc(c, sizeof(anl_range));
    if (!r)
        return -1;
    r->start = seq;
    r->end = seq + 1;
    r->reported = 0;
    r->prev = before;
    r->next = after;
    if (before)
        before->next = r;
    else
        s->ranges = r;
    if (after)
        after->prev = r;
    else
        s->ranges_tail = r;
    return 0;
}

static void ranges_trim(anl_conn *c, anl_stream *s)
{
    while (anl_range *r = s->ranges) {
        if (tdiff(r->end, s->rcv_nxt) <= 0) {
            range_unlink(c, s, r);
            continue;
        }
        if (tdiff(r->start, s->rcv_nxt) < 0)
            r->start = s->rcv_nxt;
        break;
    }
}

// ---- queues --------------------------------------------------------------------------------

void rcv_drop(anl_conn *c, anl_seg_list *l, anl_seg *seg)
{
    list_remove(l, seg);
    c->rcv_bytes -= seg->len;
    seg_free(c, seg);
}

static void free_queue(anl_conn *c, anl_seg_list *l)
{
    while (l->head)
        rcv_drop(c, l, l->head);
}

void recv_free_all(anl_conn *c, anl_stream *s, int keep_rcvq)
{
    free_queue(c, &s->rcvbuf);
    while (s->ranges)
        range_unlink(c, s, s->ranges);
    if (!keep_rcvq) {
        free_queue(c, &s->rcvq);
        return;
    }
    // A frame stream keeps whole frames only.
    if (s->kind == 1 && s->rcvq.tail && s->rcvq.tail->frag != 0) {
        while (anl_seg *t = s->rcvq.tail) {
            int start = (t->flags & ANL_DF_FRAME) != 0;
            rcv_drop(c, &s->rcvq, t);
            if (start)
                break;
        }
    }
}

void move_to_queue(anl_conn *c, anl_stream *s)
{
    int moved = 0;
    while (anl_seg *h = s->rcvbuf.head) {
        if (h->sn != s->rcv_nxt || s->rcvq.n >= s->recv_window)
            break;
        list_remove(&s->rcvbuf, h);
        list_push(&s->rcvq, h);
        s->rcv_nxt++;
        moved = 1;
        if (s->kind == 1)
            frame_rx_moved(c, s, h);
    }
    if (moved)
        ranges_trim(c, s);
}

// ---- receiver statistics ---------------------------------------------------------------------

static void rx_sample(anl_conn *c, anl_stream *s, uint32_t send_ts)
{
    anl_rx_stats *x = &s->rxs;
    int32_t d = tdiff(c->now, send_ts);
    if (x->have_d) {
        int64_t diff = (int64_t)d - x->prev_d;
        if (diff < 0)
            diff = -diff;
        int64_t j = (int64_t)x->jitter16 + diff - x->jitter16 / 16;
        x->jitter16 = j < 0 ? 0 : j > INT32_MAX ? INT32_MAX : (uint32_t)j;
    }
    x->prev_d = d;
    x->have_d = 1;
    if (!x->base_valid || tdiff(c->now, x->base_start) >= (int32_t)BASE_WINDOW_MS) {
        x->base_prev = x->base_cur;
        x->base_prev_valid = x->base_valid;
        x->base_cur = d;
        x->base_start = c->now;
        x->base_valid = 1;
    } else if (d < x->base_cur) {
        x->base_cur = d;
    }
    int32_t base = x->base_cur;
    if (x->base_prev_valid && x->base_prev < base)
        base = x->base_prev;
    uint32_t q = d > base ? (uint32_t)(d - base) : 0;
    x->qsum += q;
    x->qcnt++;
    if (q > x->qmax)
        x->qmax = q;
}

static uint16_t sat16(uint64_t v) { return (uint16_t)(v > U16_MAX ? U16_MAX : v); }

void rx_report_make(anl_conn *c, anl_stream *s, uint8_t out[ANL_REPORT_LEN])
{
    anl_rx_stats *x = &s->rxs;
    anl_report *r = &s->own_report;
    r->jitter = x->jitter16 / 16;
    r->qdelay_avg = x->qcnt ? (uint32_t)(x->qsum / x->qcnt) : 0;
    r->qdelay_max = x->qmax;
    r->fdelay_avg = x->fcnt ? (uint32_t)(x->fsum / x->fcnt) : 0;
    r->fdelay_max = x->fmax;
    r->frames = x->frames;
    r->skipped = s->frames_skipped;
    r->rebuilt = s->fec_rebuilt;
    r->rx_bytes = c->rx_bytes_ovh;
    r->peer_time = c->base_peer & 0xffff;
    s->own_valid = 1;
    s->own_ts = c->now;
    const uint16_t v[8] = {sat16(r->jitter),     sat16(r->qdelay_avg), sat16(r->qdelay_max),
                           sat16(r->fdelay_avg), sat16(r->fdelay_max), sat16(r->frames),
                           (uint16_t)r->skipped, (uint16_t)fec_rebuilt_for_report(c, s)};
    for (int i = 0; i < 8; i++) {
        out[2 * i] = (uint8_t)v[i];
        out[2 * i + 1] = (uint8_t)(v[i] >> 8);
    }
    for (int i = 0; i < 4; i++)
        out[16 + i] = (uint8_t)(r->rx_bytes >> (8 * i));
    out[20] = (uint8_t)r->peer_time;
    out[21] = (uint8_t)(r->peer_time >> 8);
    x->qsum = x->fsum = 0;
    x->qcnt = x->qmax = x->fcnt = x->fmax = x->frames = 0;
}

// ---- incoming data -------------------------------------------------------------------------

static void handle_one(anl_conn *c, anl_stream *s, uint32_t seq, uint32_t frag, uint8_t flags,
                       uint32_t frame_no, const uint8_t *payload, uint32_t len, uint32_t send_ts,
                       int recovered)
{
    if (s->kind == 0 && (flags & ANL_DF_FRAME)) {
        // Frame data on a message stream: the peer is broken.
        if (!s->is_default)
            stream_reset(c, s);
        return;
    }
    if (!recovered) {
        s->echo16 = (uint16_t)send_ts;
        s->new_data = 1;
        fec_rx_copy(c, s, seq);
    }
    if (tdiff(seq, s->rcv_nxt + s->recv_window) >= 0) {
        if (s->kind == 1)
            s->ack_needed = s->ctl_pending = 1;
        return;
    }
    s->ack_needed = 1;
    s->ctl_pending = 1;
    if (tdiff(seq, s->rcv_nxt) < 0)
        return; // duplicate
    if (seq != s->rcv_nxt && !recovered)
        c->last_ooo_ts = c->now | 1;
    if (anl_range *r = range_find(s, seq)) {
        r->reported = 0; // duplicate: the peer may have missed our ack, repeat the range
        return;
    }
    anl_seg *seg = seg_new(c, len);
    if (!seg)
        return;
    seg->sn = seq;
    seg->frag = frag;
    seg->flags = flags & (ANL_DF_KEY | ANL_DF_FRAME);
    seg->ts = c->now;
    if (len)
        memcpy(seg->data, payload, len);
    if (!recovered)
        rx_sample(c, s, send_ts);
    if (flags & ANL_DF_FRAME) {
        uint32_t full = s->high_frame_no + (uint32_t)(int16_t)(uint16_t)(frame_no - s->high_frame_no);
        if (tdiff(full, s->high_frame_no) > 0)
            s->high_frame_no = full;
        seg->frame_no = full;
    }
    c->rcv_bytes += len;
    if (seq == s->rcv_nxt && s->rcvq.n < s->recv_window) {
        // In order with room to read: straight to the receive queue, no range to keep.
        list_push(&s->rcvq, seg);
        s->rcv_nxt++;
        if (s->kind == 1)
            frame_rx_moved(c, s, seg);
        move_to_queue(c, s);
        ranges_trim(c, s);
        return;
    }
    if (range_add(c, s, seq) < 0) {
        c->rcv_bytes -= len;
        seg_free(c, seg);
        return;
    }
    anl_seg *at = s->rcvbuf.tail; // insert after the last segment below seq
    while (at && tdiff(at->sn, seq) > 0)
        at = at->prev;
    list_insert_before(&s->rcvbuf, at ? at->next : s->rcvbuf.head, seg);
    move_to_queue(c, s);
}

void handle_data(anl_conn *c, anl_stream *s, uint32_t seq, uint32_t frag, uint8_t flags,
                 uint32_t frame_no, const uint8_t *payload, uint32_t len, uint32_t send_ts,
                 int recovered)
{
    handle_one(c, s, seq, frag, flags, frame_no, payload, len, send_ts, recovered);
    // Kept for decoding after it was placed, so a rebuild it completes lands behind it.
    if (s->fec && s->state == ANL_ST_OPEN)
        fec_rx_data(c, s, seq, frag, flags, frame_no, payload, len, recovered);
}

// Receiver side of a forward mark on a frame stream: give up everything below sn.
void skip_to(anl_conn *c, anl_stream *s, uint32_t sn)
{
    while (anl_seg *h = s->rcvbuf.head) {
        if (tdiff(h->sn, sn) >= 0)
            break;
        rcv_drop(c, &s->rcvbuf, h);
    }
    if (s->rcvq.tail && s->rcvq.tail->frag != 0) {
        while (anl_seg *t = s->rcvq.tail) {
            int start = (t->flags & ANL_DF_FRAME) != 0;
            rcv_drop(c, &s->rcvq, t);
            if (start)
                break;
        }
    }
    s->frames_skipped++;
    s->frame_rx_ts = 0;
    s->rcv_nxt = sn;
    ranges_trim(c, s);
    move_to_queue(c, s);
    s->ack_needed = s->ctl_pending = 1;
}

// ---- reading -------------------------------------------------------------------------------

// Length of the next message and its segment count, or -4 / -13.
static long next_message(const anl_stream *s, uint32_t *count)
{
    const anl_seg *h = s->rcvq.head;
    int gone = s->state == ANL_ST_CLOSED ? ANL_ECLOSED : ANL_EAGAIN;
    if (!h)
        return gone;
    uint32_t need = h->frag + 1;
    if (s->rcvq.n < need)
        return gone;
    long len = 0;
    uint32_t n = 0;
    for (const anl_seg *x = h; x && n < need; x = x->next) {
        len += x->len;
        n++;
        if (x->frag == 0)
            break;
    }
    *count = n;
    return len;
}

int anl_stream_recv(anl_stream *s, void *buf, long cap)
{
    if (!s || !buf || cap < 0)
        return ANL_EINVAL;
    if (s->kind == 1)
        return ANL_EKIND;
    uint32_t count = 0;
    long len = next_message(s, &count);
    if (len < 0)
        return (int)len;
    if (cap < len)
        return ANL_ESMALL;
    anl_conn *c = s->conn;
    uint32_t before = s->rcvq.n;
    uint8_t *out = (uint8_t *)buf;
    for (uint32_t i = 0; i < count; i++) {
        anl_seg *h = s->rcvq.head;
        memcpy(out, h->data, h->len);
        out += h->len;
        rcv_drop(c, &s->rcvq, h);
    }
    move_to_queue(c, s);
    if (before >= s->recv_window && s->rcvq.n < s->recv_window) {
        s->win_update = 1;
        s->ctl_pending = 1;
    }
    return (int)len;
}

int anl_stream_peeksize(const anl_stream *s)
{
    if (!s)
        return ANL_EINVAL;
    if (s->kind == 1) {
        // The frame peek discards what can never be read: it changes the queue, not the data.
        int n = frame_peeksize(s->conn, const_cast<anl_stream *>(s));
        return n >= 0 ? n : s->state == ANL_ST_CLOSED ? ANL_ECLOSED : ANL_EAGAIN;
    }
    uint32_t count;
    return (int)next_message(s, &count);
}

int anl_readable(anl_conn *c, anl_stream **out, int max)
{
    if (!c || max < 0 || (max > 0 && !out))
        return -1;
    int n = 0;
    for (anl_stream *s = c->list_head; s; s = s->lnext) {
        if (s->state != ANL_ST_CLOSED && anl_stream_peeksize(s) < 0)
            continue;
        if (n < max)
            out[n] = s;
        n++;
    }
    return n;
}
