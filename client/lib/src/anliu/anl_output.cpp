// AnLiu output: the flush decides what leaves, in which order and when.
//
//  1. refill the pacing credit (bytes) from the controller's pacing rate
//  2. control work of every stream, close handshakes, close acknowledgements
//  3. budget: window allowance = cwnd - packets in flight; resend byte budget
//  4. loss detection on every open stream
//  5. resends: lost-marked segments and expired timers, in stream-list order
//  6. new data: the default stream first, then the others by weighted round robin
//  7. mark the connection application-limited when the window was not used up
//  8. send the last datagram; after a timeout clamp the window; the controller's rate report
//
// Every segment spends pacing credit when its datagram is sealed; a flush that runs out sets
// pace_blocked and anl_check wakes the owner when the credit allows sending again.
#include <cstring>

#include "anliu/anl_internal.h"

static const uint32_t PRIO_WEIGHT[4] = {8, 4, 2, 1}; // segments per round-robin round
static const uint32_t SEG_RTO_MAX_MS = 60000;
static const uint32_t MIN_AVG_PKT = 32;
static const uint32_t TRAIN_MIN_SEGS = 8;
static const uint32_t RESEND_HORIZON_MS = 60000;
// The owner wakes the connection on a millisecond clock, so credit arrives in whole ticks: a
// bank smaller than one tick at the pacing rate would throw away most of what the rate allows
// whenever a tick finds the last flush not blocked (the sender then runs far below its rate).
static const int64_t CLOCK_TICK_MS = 1;

// ---- data segments -------------------------------------------------------------------------

static uint32_t data_seg_size(const anl_stream *s, const anl_seg *seg)
{
    uint32_t n = seg->len + (uint32_t)id_hdr_len(s->id) + (uint32_t)varint_len(seg->len) + 4;
    if (seg->frag >= 31)
        n += (uint32_t)varint_len(seg->frag - 31);
    if (seg->flags & ANL_DF_FRAME)
        n += 2;
    if (!s->peer_knows)
        n += ANL_OPEN_REC;
    return n;
}

// Appends one data segment; -1 when it can never fit a datagram (then nothing is written).
static int write_data_seg(anl_conn *c, const anl_stream *s, const anl_seg *seg)
{
    uint32_t size = data_seg_size(s, seg);
    if (dg_reserve(c, size) < 0)
        return -1;
    uint8_t *p = c->out_buf + c->out_pos;
    uint32_t n = (uint32_t)put_seg_hdr(p, ANL_SEG_DATA, s->id);
    uint8_t flags = (uint8_t)((seg->frag < 31 ? seg->frag : 31) | (seg->flags & (ANL_DF_KEY | ANL_DF_FRAME)));
    if (!s->peer_knows)
        flags |= ANL_DF_OPEN;
    p[n++] = flags;
    if (seg->frag >= 31)
        n += (uint32_t)put_varint(p + n, seg->frag - 31);
    p[n++] = (uint8_t)seg->sn;
    p[n++] = (uint8_t)(seg->sn >> 8);
    p[n++] = (uint8_t)(seg->sn >> 16);
    if (seg->flags & ANL_DF_FRAME) {
        p[n++] = (uint8_t)seg->frame_no;
        p[n++] = (uint8_t)(seg->frame_no >> 8);
    }
    if (!s->peer_knows) {
        open_record(s, p + n);
        n += ANL_OPEN_REC;
    }
    n += (uint32_t)put_varint(p + n, seg->len);
    memcpy(p + n, seg->data, seg->len);
    c->out_pos += n + seg->len;
    c->out_has_data = 1;
    return 0;
}

// ---- pacing --------------------------------------------------------------------------------

int64_t credit_avail(const anl_conn *c)
{
    return c->pace_credit - (c->out_pos > ANL_HDR ? (int64_t)c->out_pos : 0);
}

static uint32_t drain_rate(const anl_conn *c)
{
    uint32_t bw = cc_bw_eff(c);
    return c->train_max_bw > bw ? c->train_max_bw : bw;
}

static uint64_t drained_bytes(const anl_conn *c)
{
    uint32_t rate = drain_rate(c);
    int32_t el = tdiff(c->now, c->queued_since);
    return el > 0 && rate ? (uint64_t)el * rate / 1000 : 0;
}

// Milliseconds that the bytes handed to the path still need to drain at the estimated rate.
int32_t pace_queue_delay(anl_conn *c)
{
    uint32_t rate = drain_rate(c);
    if (c->cc.shared_mode || rate == 0)
        return 0;
    uint64_t drained = drained_bytes(c);
    if (c->queued_bytes <= drained)
        return 0;
    uint64_t d = (c->queued_bytes - drained) * 1000 / rate;
    uint32_t cap = srtt_or_default(c);
    return (int32_t)(d < cap ? d : cap);
}

void pace_queue_charge(anl_conn *c, uint32_t wire)
{
    uint64_t drained = drained_bytes(c);
    c->queued_bytes = (c->queued_bytes > drained ? c->queued_bytes - drained : 0) + wire;
    c->queued_since = c->now;
}

static void pace_refill(anl_conn *c)
{
    c->pace_rate = cc_pace_rate(c);
    int32_t el = tdiff(c->now, c->pace_last);
    if (el > 0) {
        int64_t cap = c->quantum;
        int64_t tick = (int64_t)c->pace_rate * CLOCK_TICK_MS / 1000;
        if (tick > cap)
            cap = tick;
        if (c->pace_blocked) {
            int64_t burst = (int64_t)c->pace_rate * (el < (int32_t)c->interval ? el : (int32_t)c->interval) / 1000;
            if (burst > cap)
                cap = burst;
        }
        int64_t credit = c->pace_credit + (int64_t)el * c->pace_rate / 1000;
        c->pace_credit = credit < cap ? credit : cap;
    }
    c->pace_last = c->now;
    c->pace_blocked = 0;
    c->out_pos = ANL_HDR;
    c->out_has_data = 0;
}

// ---- sending one segment -------------------------------------------------------------------

static uint32_t conn_in_flight(const anl_conn *c)
{
    uint32_t n = 0;
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        n += s->sndl.n;
    return n;
}

static void note_resend_time(anl_stream *s, const anl_seg *seg)
{
    if (s->sndl.n == 1 || tdiff(seg->resend_ts, s->resend_min) < 0)
        s->resend_min = seg->resend_ts;
}

static void send_seg(anl_conn *c, anl_stream *s, anl_seg *seg)
{
    if (write_data_seg(c, s, seg) < 0)
        return; // cannot happen with sizes from seg_size; a timer resends nothing forever
    uint32_t wire = seg->len + ANL_SEG_OVH;
    seg->xmit++;
    seg->ts = c->now;
    if (seg->xmit == 1)
        seg->first_ts = c->now;

    // Delivery-rate snapshot; a new flight starts when nothing else is in flight.
    if (conn_in_flight(c) <= 1) {
        c->first_sent_ts = c->now;
        c->first_sent_delivered = c->delivered;
        c->delivered_ts = c->now;
    }
    c->sent_bytes += wire;
    c->round_sent_bytes += wire;
    seg->rs.delivered = c->delivered;
    seg->rs.delivered_ts = c->delivered_ts;
    seg->rs.first_ts = c->first_sent_ts;
    seg->rs.first_delivered = c->first_sent_delivered;
    seg->rs.sent_bytes = c->sent_bytes;
    seg->rs.app_limited = c->app_limited_until != 0 || (c->rate && c->pace_rate >= c->rate);

    if (seg->xmit == 1 && c->train_on) {
        seg->train_id = c->train_id;
        if (!c->train_first_ts) {
            c->train_first_ts = c->now | 1;
            c->train_first_size = wire;
        }
        c->train_last_ts = c->now | 1;
        c->train_last_size = wire;
        if (c->train_left && --c->train_left == 0)
            c->train_on = 0;
    }

    pace_queue_charge(c, wire);
    int32_t avg = (int32_t)c->avg_pkt + ((int32_t)wire - (int32_t)c->avg_pkt) / 8;
    c->avg_pkt = avg < (int32_t)MIN_AVG_PKT ? MIN_AVG_PKT : (uint32_t)avg;

    if (seg->xmit > 1) {
        s->retrans++;
        c->retrans++;
        return;
    }
    c->payload_sent += seg->len;
    if (s->fec)
        fec_on_first_send(c, s, seg);
}

static void move_and_send(anl_conn *c, anl_stream *s)
{
    anl_seg *seg = s->sndq.head;
    list_remove(&s->sndq, seg);
    list_push(&s->sndl, seg);
    seg->sn = s->snd_nxt++;
    seg->resend_ts = c->now + c->rto;
    seg->seg_rto = c->rto;
    seg->lost = 0;
    seg->xmit_kind = 0;
    send_seg(c, s, seg);
    seg->resend_ts += (uint32_t)pace_queue_delay(c);
    note_resend_time(s, seg);
}

// ---- resends -------------------------------------------------------------------------------

// A timer whose segment went out before the newest acknowledgement, while nothing sent after
// it has been acknowledged, restarts from that acknowledgement instead of firing.
static int timer_restart(anl_conn *c, anl_seg *seg)
{
    if (c->srtt >= c->rto || !c->last_ack_ts || tdiff(c->last_ack_ts, seg->ts) <= 0)
        return 0;
    if (c->newest_acked_valid && tdiff(c->newest_acked_send_ts, seg->ts) > 0)
        return 0;
    uint32_t slack = c->rto - c->srtt;
    if (tdiff(c->now, c->last_ack_ts) >= (int32_t)slack)
        return 0;
    seg->resend_ts = c->last_ack_ts + slack;
    return 1;
}

static uint32_t backoff(uint32_t rto)
{
    uint32_t r = rto + rto / 2;
    return r < SEG_RTO_MAX_MS ? r : SEG_RTO_MAX_MS;
}

struct resend_pass {
    int64_t budget;  // bytes the pass may resend
    int64_t used;
    uint8_t timeout; // a timer fired
    uint8_t stop;    // out of credit or budget
};

static void resend_stream(anl_conn *c, anl_stream *s, resend_pass *rp)
{
    uint32_t next_resend = c->now + RESEND_HORIZON_MS;
    anl_seg *next = nullptr;
    for (anl_seg *seg = s->sndl.head; seg; seg = next) {
        next = seg->next;
        int due = tdiff(c->now, seg->resend_ts) >= 0;
        if (!seg->lost && !due) {
            if (tdiff(seg->resend_ts, next_resend) < 0)
                next_resend = seg->resend_ts;
            continue;
        }
        if (frame_expired(c, s, seg)) {
            next = s->sndl.head; // its frame and the older ones are gone: start over
            continue;
        }
        if (credit_avail(c) < 1) {
            c->pace_blocked = 1;
            rp->stop = 1;
            return;
        }
        if (rp->used >= rp->budget) {
            rp->stop = 1;
            return;
        }
        if (!seg->lost) {
            if (fec_defer_resend(c, s, seg) || timer_restart(c, seg)) {
                if (tdiff(seg->resend_ts, next_resend) < 0)
                    next_resend = seg->resend_ts;
                continue;
            }
            seg->seg_rto = backoff(seg->seg_rto);
            seg->resend_ts = c->now + seg->seg_rto;
            seg->xmit_kind = 2;
            rp->timeout = 1;
        } else {
            if (s->kind == 0 && seg->xmit > 1)
                seg->seg_rto = backoff(seg->seg_rto);
            seg->resend_ts = c->now + seg->seg_rto;
            seg->xmit_kind = 1;
            seg->lost = 0;
            s->lost_cnt--;
        }
        send_seg(c, s, seg);
        seg->resend_ts += (uint32_t)pace_queue_delay(c);
        rp->used += data_seg_size(s, seg);
        if (tdiff(seg->resend_ts, next_resend) < 0)
            next_resend = seg->resend_ts;
        if (s->kind == 0 && seg->xmit >= c->dead_link) {
            c->state = -1; // the link is gone: this was the last transmission
            rp->stop = 1;
            return;
        }
    }
    s->resend_min = next_resend;
}

static void resend_pass_run(anl_conn *c, resend_pass *rp)
{
    if (c->pace_blocked)
        return;
    for (anl_stream *s = c->list_head; s && !rp->stop; s = s->lnext) {
        if (s->state != ANL_ST_OPEN || !s->sndl.n)
            continue;
        if (s->lost_cnt == 0 && tdiff(c->now, s->resend_min) < 0)
            continue;
        resend_stream(c, s, rp);
    }
}

// ---- new data ------------------------------------------------------------------------------

static int sendable(const anl_stream *s)
{
    uint32_t wnd = s->peer_window < s->send_window ? s->peer_window : s->send_window;
    return s->state == ANL_ST_OPEN && s->sndq.n && s->snd_nxt - s->snd_una < wnd;
}

// Sends up to quota new segments of one stream; 0 when the credit or the allowance ran out.
static int send_new(anl_conn *c, anl_stream *s, int32_t *quota)
{
    if (s->fec && sendable(s))
        fec_pump(c, s); // due repairs go before newer data
    while (sendable(s) && (!quota || *quota > 0)) {
        if (c->send_allowance <= 0)
            return 0;
        if (credit_avail(c) < 1) {
            c->pace_blocked = 1;
            return 0;
        }
        move_and_send(c, s);
        c->send_allowance--;
        if (quota)
            (*quota)--;
    }
    return 1;
}

// Weighted round robin over the streams other than the default one.
static int send_round_robin(anl_conn *c)
{
    for (;;) {
        int any = 0, with_quota = 0;
        for (anl_stream *s = c->list_head; s; s = s->lnext) {
            if (s->is_default)
                continue;
            if (!sendable(s)) {
                s->quota = 0;
                continue;
            }
            any = 1;
            with_quota |= s->quota > 0;
        }
        if (!any)
            return 1;
        if (!with_quota)
            for (anl_stream *s = c->list_head; s; s = s->lnext)
                if (!s->is_default)
                    s->quota = (int32_t)PRIO_WEIGHT[s->priority & 3];
        for (anl_stream *s = c->list_head; s; s = s->lnext) {
            if (s->is_default || s->quota <= 0)
                continue;
            if (!send_new(c, s, &s->quota))
                return 0;
        }
    }
}

static void maybe_start_train(anl_conn *c)
{
    if (!c->app_limited_until || c->train_on)
        return;
    uint32_t queued = 0;
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        if (s->state == ANL_ST_OPEN)
            queued += s->sndq.n;
    if (queued < TRAIN_MIN_SEGS)
        return;
    if (++c->train_id == 0)
        c->train_id = 1;
    if (c->train_bw > c->train_max_bw)
        c->train_max_bw = c->train_bw;
    c->train_bw = 0;
    c->train_left = queued;
    c->train_on = 1;
    c->train_first_ts = c->train_last_ts = 0;
}

// ---- the flush -----------------------------------------------------------------------------

static int new_data_waits(const anl_conn *c)
{
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        if (sendable(s))
            return 1;
    return 0;
}

static void count_in_flight(anl_conn *c)
{
    uint32_t n = 0;
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        n += s->sndl.n > s->lost_cnt ? s->sndl.n - s->lost_cnt : 0;
    c->inflight = n;
    c->send_allowance = (int64_t)c->cwnd - n;
}

static void clamp_after_timeout(anl_conn *c)
{
    uint32_t base = c->min_rtt > c->interval ? c->min_rtt : c->interval;
    uint32_t slack = base / 4 > 5 ? base / 4 : 5;
    if (c->last_round_rtt_min > base + slack || (uint64_t)c->loss_avg * 100 > 12800) {
        c->cwnd_clamp = c->inflight;
        c->cwnd_clamp_round = c->round + 1;
        cc_set_cwnd(c);
    }
}

void anl_flush_internal(anl_conn *c)
{
    if (!c->alive || c->state < 0)
        return;
    dg_stage_begin(c);
    pace_refill(c);
    control_pass(c);
    for (anl_stream *s = c->list_head; s; s = s->lnext)
        if (s->kind == 1 && s->state == ANL_ST_OPEN && s->sndq.n)
            semi_drop_check(c, s);

    count_in_flight(c);
    resend_pass rp{};
    rp.budget = INT64_MAX;
    if (new_data_waits(c))
        rp.budget = c->pace_credit >= 1 ? c->pace_credit * 3 / 4 : 0;
    for (anl_stream *s = c->list_head; s; s = s->lnext)
        if (s->state == ANL_ST_OPEN)
            rack_detect(c, s);
    resend_pass_run(c, &rp);
    if (c->state < 0) {
        dg_send_or_drop(c);
        dg_stage_end(c);
        return;
    }

    maybe_start_train(c);
    int served = !c->pace_blocked && send_new(c, c->default_stream, nullptr) && send_round_robin(c);
    if (served && c->send_allowance > 0 && !(c->cc.shared_mode && c->cc.compete_flag && !c->cc.boost_since)) {
        uint64_t used = (uint64_t)((int64_t)c->cwnd - c->send_allowance);
        c->app_limited_until = (used * c->avg_pkt + c->delivered) | 1;
        c->train_on = 0;
    }
    fec_flush(c);
    dg_send_or_drop(c);
    dg_stage_end(c);
    if (rp.timeout)
        clamp_after_timeout(c);
    cc_rate_report(c);
}
