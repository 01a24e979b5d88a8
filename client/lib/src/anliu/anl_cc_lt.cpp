// Long-term rate limiter for rate-policed paths.
//
// A policer drops what exceeds its rate without building a queue, so the model's loss response
// (which needs a growing RTT) never sees it and PROBE_BW keeps probing into the drops. The
// limiter measures intervals of at least 4 rounds and 300 ms; two consecutive intervals with
// high loss, no RTT growth and delivery rates within 25% of each other mean a policer: the rate
// is held at their mean (mode 1). From there it probes upward in quarter steps (mode 3) while
// the loss stays near the reference it measured when it engaged, holds what it found when a
// probe fails twice (mode 2), and lets go when an interval delivers what it sent.
//
// Choices of this implementation: the undelivered share of an interval is its lost bytes over
// the bytes that left the flight (delivered + lost), the same figure as its loss; the rates are
// measured from delivered bytes over the interval's length; a released limiter rests for 48
// intervals (8 after an application-limited one) before it may engage again, and after a probe
// that climbed sixteen steps for none; on a fast path, a probing interval whose RTT grew is told
// by the size of its rounds, and one of full rounds may only raise the probe (mode_probing).
#include "anliu/anl_internal.h"

static const uint32_t LT_MIN_ROUNDS = 4, LT_MIN_MS = 300;
static const uint32_t LT_GAP_MS = 5000;          // intervals ending this soon after a receive gap
static const uint32_t LT_HIGH_LOSS = 100, LT_HIGH_LOSS_APP = 250; // 1/1000
static const uint32_t LT_HOLD = 48, LT_HOLD_APP = 8;
static const uint32_t LT_PROBE_HOLD = 8, LT_PROBE_HOLD_MAX = 64;
static const uint32_t LT_STEP_MAX = 16;
static const uint32_t LT_REF_MAX = 500, LT_REF_CLEAN = 20, LT_MARGIN = 100; // 1/1000
static const uint32_t LT_FAST_PATH_MS = 74;      // probing goes on through RTT growth up to this
static const uint32_t LT_FEW_SEGS = 8;           // datagrams a round: fewer on average are "a few"

struct lt_figures {
    uint64_t v, s;   // delivery and send rates, bytes/s
    uint32_t w;      // loss, 1/1000
    int app, inflated;
    int few;         // its rounds delivered a few datagrams each
};

static void lt_restart(anl_conn *c)
{
    anl_cc_lt &l = c->cc.lt;
    l.started = 1;
    l.start_ts = c->now;
    l.rounds = 0;
    l.sent = l.delivered = l.lost = 0;
    l.app_limited = l.inflated = 0;
}

static int within_quarter(uint64_t a, uint64_t b) { return a + b / 4 >= b && b + b / 4 >= a; }

// Loss-corrected rate: what the interval would have delivered without the reference loss.
static uint64_t corrected(uint64_t v, uint32_t ref) { return ref < 1000 ? v * 1000 / (1000 - ref) : v; }

static void release(anl_conn *c, uint32_t hold)
{
    anl_cc &m = c->cc;
    m.lt.mode = 0;
    m.lt.hold = hold;
    m.lt.prev_valid = 0;
    if (m.lt.saved_bw > m.bw_slots[m.bw_idx])
        m.bw_slots[m.bw_idx] = m.lt.saved_bw;
    if (m.lt.saved_bw > m.bw)
        m.bw = m.lt.saved_bw;
}

static void start_probe(anl_cc_lt &l)
{
    l.mode = 3;
    l.step = 1;
    l.bad = 0;
    l.low_send = 0;
}

static void mode_off(anl_conn *c, const lt_figures &f)
{
    anl_cc_lt &l = c->cc.lt;
    if (l.hold) {
        l.hold--;
        return;
    }
    uint32_t high = f.app ? LT_HIGH_LOSS_APP : LT_HIGH_LOSS;
    if (c->cc.shared_mode || f.inflated || f.w <= high || !f.v) {
        l.prev_valid = 0;
        return;
    }
    if (c->cc.phase != CC_STARTUP && l.prev_valid && within_quarter(f.v, l.prev_rate)) {
        l.mode = 1;
        l.rate = sat32((f.v + l.prev_rate) / 2);
        l.ref_loss = (f.w + l.prev_loss) / 2;
        l.saved_bw = c->cc.bw;
        l.best_rate = 0;
        l.tolerated = 0;
        l.hi_valid = 0;
        l.probe_hold = LT_PROBE_HOLD;
        l.prev_valid = 0;
        return;
    }
    l.prev_valid = 1;
    l.prev_rate = sat32(f.v);
    l.prev_loss = f.w;
}

static void mode_limited(anl_conn *c, const lt_figures &f)
{
    anl_cc_lt &l = c->cc.lt;
    if (f.w * 2 < l.ref_loss) {
        start_probe(l);
        l.ref_loss = (uint32_t)u64min(f.w, LT_REF_MAX);
        l.rate = sat32(corrected(l.rate, l.ref_loss));
        return;
    }
    if (f.s * 2 >= l.rate && !f.inflated && f.v * 8 >= u64min(f.s, l.rate) * 7) {
        release(c, f.app ? LT_HOLD_APP : LT_HOLD);
        return;
    }
    if (f.app && f.s * 2 < l.rate && !l.tolerated) {
        l.tolerated = 1;
        return;
    }
    if (f.v < l.rate)
        l.rate = sat32(u64max(f.v, c->payload_mtu));
}

static void mode_probing(anl_conn *c, const lt_figures &f)
{
    anl_cc_lt &l = c->cc.lt;
    uint64_t probe = (uint64_t)l.rate * (l.step + 4u) / 4;
    if (f.inflated && f.v * 4 < l.rate) {
        l.mode = 2, l.hold = l.probe_hold;
        return;
    }
    if (f.inflated && cc_base_ms(c) > LT_FAST_PATH_MS) {
        release(c, LT_HOLD);
        return;
    }
    // On a fast path an inflated interval goes on probing, and the size of its rounds tells why
    // it read inflated. At a policed rate every round is a few datagrams, whose acknowledgements
    // carry the receiver's flush delay: each interval reads inflated, and one that only kept its
    // step would hold the limit long after the loss that set it has gone, so it is judged on its
    // loss like any other. Full rounds grew by a queue at the bottleneck (which a transfer at the
    // path's rate keeps, or another flow sharing it): such an interval never counts against the
    // probe, since through a burst of loss most of them would, and as failed or short probes hold
    // the limit and then lower it to what got through. It still raises the step when its loss
    // allows: one that only kept its step would hold the limit for as long as the queue stays,
    // as beside a transfer that shares the path.
    bool judged = !f.inflated || f.few;
    if (f.app) {
        if (!judged)
            return;
        l.mode = 2;
        l.hold = l.probe_hold;
        return;
    }
    if (f.s * 8 < probe * 7 && f.w <= LT_MARGIN) {
        if (!judged)
            return;
        if (++l.low_send >= 2) {
            l.mode = 2;
            l.hold = l.probe_hold;
        }
        return;
    }
    uint32_t allowed = l.step * 1000u / (l.step + 4u) / 2;
    if (f.w < l.ref_loss + (allowed > LT_MARGIN ? allowed : LT_MARGIN)) {
        l.best_rate = sat32(u64max(l.best_rate, probe));
        if (++l.step > LT_STEP_MAX) {
            cc_bw_reset(c, sat32(f.v));
            release(c, 0);
        }
        return;
    }
    if (!judged || ++l.bad < 2)
        return;
    l.mode = 2;
    l.rate = sat32(u64max(u64min(corrected(f.v, l.ref_loss), probe), (uint64_t)l.rate * 7 / 8));
    uint32_t cap = (uint64_t)l.rate * 8 < (uint64_t)l.best_rate * 7 ? LT_PROBE_HOLD : LT_PROBE_HOLD_MAX;
    l.probe_hold = l.probe_hold * 2 < cap ? l.probe_hold * 2 : cap;
    l.hold = l.probe_hold;
    l.hi_valid = 0;
}

static void mode_holding(anl_conn *c, const lt_figures &f)
{
    anl_cc_lt &l = c->cc.lt;
    if (f.w >= l.ref_loss + LT_MARGIN) {
        uint64_t r = corrected(f.v, l.ref_loss);
        uint64_t three_q = (uint64_t)l.rate * 3 / 4;
        if (l.hi_valid && r + r / 8 >= l.hi_rate && l.hi_rate + l.hi_rate / 8 >= r && r < three_q &&
            l.hi_rate < three_q) {
            l.rate = sat32(u64max(r, l.hi_rate));
            l.mode = 1;
            l.hi_valid = 0;
            return;
        }
        l.hi_valid = 1;
        l.hi_rate = sat32(r);
    } else {
        l.hi_valid = 0;
    }
    if (l.hold)
        l.hold--;
    if (l.hold)
        return;
    if (l.ref_loss < LT_REF_CLEAN) {
        start_probe(l);
    } else {
        l.mode = 1;
        l.rate = sat32((uint64_t)l.rate * (1000 - l.ref_loss) * 7 / 8000);
    }
}

void cc_lt_round_end(anl_conn *c, int app_limited)
{
    anl_cc_lt &l = c->cc.lt;
    if (!l.started) {
        lt_restart(c);
        return;
    }
    l.rounds++;
    l.sent += c->round_sent_bytes;
    l.delivered += c->round_delivered_bytes;
    l.lost += c->round_lost_bytes;
    l.app_limited |= (uint8_t)(app_limited != 0);
    l.inflated |= (uint8_t)(c->last_round_rtt_min && cc_rtt_inflated(c, c->last_round_rtt_min));
    int32_t ms = tdiff(c->now, l.start_ts);
    if (l.rounds < LT_MIN_ROUNDS || ms < (int32_t)LT_MIN_MS)
        return;
    if (c->gap_ts && tdiff(c->now, c->gap_ts & ~1u) < (int32_t)LT_GAP_MS) {
        lt_restart(c);
        return;
    }
    lt_figures f{};
    f.v = l.delivered * 1000 / (uint32_t)ms;
    f.s = l.sent * 1000 / (uint32_t)ms;
    uint64_t left = l.delivered + l.lost;
    f.w = left ? (uint32_t)(l.lost * 1000 / left) : 0;
    f.app = l.app_limited;
    f.inflated = l.inflated;
    f.few = l.delivered < (uint64_t)l.rounds * LT_FEW_SEGS * c->avg_pkt;
    switch (l.mode) {
    case 0: mode_off(c, f); break;
    case 1: mode_limited(c, f); break;
    case 2: mode_holding(c, f); break;
    default: mode_probing(c, f); break;
    }
    lt_restart(c);
}
