// AnLiu RTT figures and time-based loss detection.
//
// An acknowledgement echoes the 16-bit send time of the datagram that carried the newest data
// the receiver got; input turns it into an RTT sample and a loss-detection reference. A segment
// is lost when something sent after it (or, on its own stream, something sent no later and
// numbered higher) has been delivered, and it has been outstanding longer than the RTT of that
// delivery plus a reordering window. The window widens when losses turn out to be reordering.
//
// On a path whose delay varies (Wi-Fi, cellular, several routes) a datagram may arrive several
// ms after ones sent later, more than the path's whole least RTT: a window bounded by that RTT
// judged every such datagram lost however often that proved false, and each false loss cut the
// rate. So a loss found false also measures how late its datagram came (reo_extent), and the
// window of reliable streams grows to cover that, up to the RTT's own spread (srtt + 4 rttvar);
// its bytes are taken back from the loss the controller reads (reo_false_loss).
#include "anliu/anl_internal.h"

static const uint32_t MIN_RTT_LIFE_MS = 10000;
static const uint32_t RTO_MIN_MS = 30, RTO_MAX_MS = 60000;
static const uint32_t REO_MULT_MAX = 16;
static const uint32_t REO_CALM_SRTTS = 16; // no reordering for this many srtt lowers the window
static const uint32_t REO_EXTENT_LIFE_MS = 10000; // the measured lateness lapses without reordering

// The return path's queueing as one datagram met it: its delay (arrival minus the peer's send time,
// offset by the difference of the two clocks) above the least such delay of the last 10 s. The
// least delay is taken afresh when it ages out, as the RTT minimum is.
uint32_t rev_queue_sample(anl_conn *c, uint32_t t_send)
{
    uint32_t delay = c->now - t_send;
    uint32_t above = delay - c->rev_delay_min;
    if (!c->rev_delay_min_ts || (int32_t)above < 0 || tdiff(c->now, c->rev_delay_min_ts) > (int32_t)MIN_RTT_LIFE_MS) {
        c->rev_delay_min = delay;
        c->rev_delay_min_ts = c->now | 1;
        return 0;
    }
    return above;
}

// rev_queue: how long the datagram that brought the acknowledgement queued on the return path.
// The timers take the whole sample (they must outlast it), while the path's minimum and the
// round's least RTT, which the controller reads as its own queue, leave that part out: a queue
// that the peer's own data builds on the way back is not this side's to drain, and read as its
// own it would shrink this side's rate to a fraction whenever both ways are busy.
void rtt_update(anl_conn *c, uint32_t rtt, uint32_t rev_queue)
{
    uint32_t own = rtt > rev_queue ? rtt - rev_queue : 1;
    int expired = c->min_rtt && tdiff(c->now, c->min_rtt_ts) > (int32_t)MIN_RTT_LIFE_MS;
    if (!c->min_rtt || own < c->min_rtt || expired) {
        c->min_rtt = umax(own, 1);
        c->min_rtt_ts = c->now;
        if (expired)
            cc_on_min_rtt_expired(c);
    }
    c->latest_rtt = rtt;
    c->rtt_ts = c->now;
    c->round_rtt_min = umax(c->round_rtt_min ? umin(c->round_rtt_min, own) : own, 1);
    if (c->srtt == 0) {
        c->srtt = umax(rtt, 1);
        c->rttvar = rtt / 2;
    } else {
        uint32_t dev = rtt > c->srtt ? rtt - c->srtt : c->srtt - rtt;
        c->rttvar = (3 * c->rttvar + dev) / 4;
        c->srtt = umax((7 * c->srtt + rtt) / 8, 1);
    }
    uint32_t margin = umax(umax(4 * c->rttvar, c->srtt / 4), 2 * c->interval);
    c->rto = umin(umax(c->srtt + margin, RTO_MIN_MS), RTO_MAX_MS);
}

uint32_t reo_extent_now(const anl_conn *c)
{
    if (!c->reo_extent || tdiff(c->now, c->reo_raised_ts) > (int32_t)REO_EXTENT_LIFE_MS)
        return 0;
    return c->reo_extent;
}

static uint32_t reo_wnd(const anl_conn *c, const anl_stream *s)
{
    uint32_t srtt = srtt_or_default(c);
    uint32_t base = c->min_rtt ? c->min_rtt : srtt;
    if (s->kind == 0)
        base *= c->reo_mult;
    uint32_t w = umax(1, umin(srtt, base / 16));
    // Frame streams keep the short window: their data has a deadline, and a resend in time is
    // worth more than one saved.
    uint32_t late = s->kind == 0 ? reo_extent_now(c) : 0;
    if (late)
        w = umax(w, umin(late + late / 8 + 1, c->rto));
    return w;
}

void rack_on_ack(anl_conn *c, anl_stream *s, uint32_t echo_ts, uint32_t sn_mark)
{
    if (!c->rack_valid || tdiff(echo_ts, c->rack_xmit_ts) >= 0) {
        c->rack_valid = 1;
        c->rack_xmit_ts = echo_ts;
        int32_t r = tdiff(c->now, echo_ts);
        c->rack_rtt = r > 0 ? (uint32_t)r : 0;
    }
    if (!s->rack_valid || tdiff(echo_ts, s->rack_xmit_ts) > 0)
        s->rack_xmit_ts = echo_ts;
    if (!s->rack_valid || tdiff(sn_mark, s->rack_sn) > 0)
        s->rack_sn = sn_mark;
    s->rack_valid = 1;
    rack_detect(c, s);
}

static void mark_lost(anl_conn *c, anl_stream *s, anl_seg *seg)
{
    seg->lost = 1;
    s->lost_cnt++;
    if (!seg->counted && seg->xmit_kind != 2) {
        seg->counted = 1;
        c->round_lost_bytes += seg->len + ANL_SEG_OVH;
    }
    if (seg->xmit == 1 && s->fec)
        fec_on_loss(c, s, seg);
}

static int judged_lost(const anl_conn *c, const anl_stream *s, const anl_seg *seg, uint32_t wait)
{
    uint32_t eff = seg->ts;
    int repair_later = seg->xmit == 1 && seg->repair_ts && tdiff(seg->repair_ts, eff) > 0;
    if (repair_later)
        eff = seg->repair_ts;
    int lost = tdiff(eff, c->rack_xmit_ts) < 0 ||
               (s->rack_valid && tdiff(eff, s->rack_xmit_ts) <= 0 && tdiff(seg->sn, s->rack_sn) < 0);
    // A repair that covers it may still rebuild it.
    if (lost && repair_later && tdiff(c->now - wait, seg->repair_ts) < 0)
        lost = 0;
    return lost;
}

int rack_detect(anl_conn *c, anl_stream *s)
{
    if (!c->rack_valid)
        return 0;
    uint32_t ref = c->rack_xmit_ts;
    if (s->rack_valid && tdiff(s->rack_xmit_ts, ref) > 0)
        ref = s->rack_xmit_ts;
    uint32_t wait = c->rack_rtt + reo_wnd(c, s);
    int marked = 0;
    for (anl_seg *seg = s->sndl.head; seg; seg = seg->next) {
        if (seg->lost || seg->xmit == 0)
            continue;
        if (tdiff(seg->ts, ref) > 0 || tdiff(c->now, seg->ts) < (int32_t)wait) {
            // First transmissions leave in sequence order, so nothing later qualifies; a
            // resend sits among older first transmissions and is only passed over.
            if (seg->xmit > 1)
                continue;
            break;
        }
        if (seg->xmit > 1 && s->kind == 0) {
            uint32_t hold = umin(seg->seg_rto, 1u << umin(seg->xmit, 16));
            if (tdiff(c->now, seg->ts) < (int32_t)hold)
                continue;
        }
        if (judged_lost(c, s, seg, wait)) {
            mark_lost(c, s, seg);
            marked++;
        }
    }
    if (marked && c->reo_mult >= 2) {
        uint32_t srtt = srtt_or_default(c);
        if (tdiff(c->now, c->reo_raised_ts) >= (int32_t)(REO_CALM_SRTTS * srtt) &&
            tdiff(c->now, c->reo_changed_ts) >= (int32_t)c->srtt) {
            c->reo_mult--;
            c->reo_changed_ts = c->now ? c->now : 1;
        }
    }
    return marked;
}

void reo_false_loss(anl_conn *c, anl_seg *seg)
{
    // How much later than the newest delivery's RTT its first copy came: the window it needed.
    // That also reads lost acknowledgements as lateness, so the measure at most doubles per
    // srtt: a path that keeps reordering reaches its extent within a few round trips, while
    // the odd burst of lost acknowledgements widens the window a little.
    int32_t late = tdiff(c->now, seg->first_ts) - (int32_t)c->rack_rtt;
    uint32_t have = reo_extent_now(c);
    if (late > 0 && (uint32_t)late > have &&
        (!have || tdiff(c->now, c->reo_extent_ts) >= (int32_t)srtt_or_default(c))) {
        c->reo_extent = umin((uint32_t)late, 2 * umax(have, 1));
        c->reo_extent_ts = c->now;
    }
    if (seg->counted && seg->xmit_kind != 2) {
        seg->counted = 0;
        c->false_lost_bytes += seg->len + ANL_SEG_OVH;
        cc_on_false_loss(c, seg->len + ANL_SEG_OVH);
    }
    reo_event(c);
}

void reo_event(anl_conn *c)
{
    c->reo_raised_ts = c->now;
    if (c->reo_mult <= REO_MULT_MAX - 1 &&
        (c->reo_changed_ts == 0 || tdiff(c->now, c->reo_changed_ts) >= (int32_t)srtt_or_default(c))) {
        c->reo_mult = umin(2 * c->reo_mult, REO_MULT_MAX);
        c->reo_changed_ts = c->now ? c->now : 1;
    }
}
