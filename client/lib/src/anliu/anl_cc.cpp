// The congestion controller's model: bandwidth filter, phases, loss bounds, window and pacing
// rate (the long-term limiter is anl_cc_lt.cpp, the rate report anl_cc_report.cpp).
//
// On every acknowledgement that delivered data (cc_on_ack):
//  1. the delivery-rate sample raises the current slot of the bandwidth filter
//  2. the phase machine runs (STARTUP -> DRAIN -> PROBE_BW cycle, PROBE_RTT)
//  3. the window is recomputed
// At every round end (cc_on_round_end):
//  1. the filter moves to its next slot when the round took samples
//  2. STARTUP exit, bandwidth-collapse check, loss and queue response, UP growth count,
//     queue detection, long-term limiter
//  3. the phase machine and the window again
//
// All figures are integers: rates in bytes/s (saturating at 2^32 - 1), gains in 1/256, times in
// u32 ms compared by signed difference.
#include "anliu/anl_internal.h"

static const uint32_t STARTUP_GAIN = 739, DRAIN_GAIN = 88, CWND_GAIN = 512; // 1/256
static const uint32_t DOWN_GAIN = 230, CRUISE_GAIN = 256, UP_GAIN = 320, UNIT_GAIN = 256;
static const uint32_t LOSS_CUT = 179;                  // 1/256: bounds fall to 70%
static const uint32_t FLOOR_SEGS = 4;                  // pacing floor: segments per RTT
static const uint32_t CWND_MIN = 4, CWND_MAX = 32768;  // packets
static const uint32_t PROBE_WAIT_MS = 2000, PROBE_SPREAD_MS = 1001;
static const uint32_t PROBE_ROUNDS_MAX = 63;
static const uint32_t PROBE_RTT_MS = 200;
static const uint32_t QUEUE_MIN_RTT_AGE_MS = 999;
static const uint32_t QUEUE_STABLE_ROUNDS = 3;         // more than this enters PROBE_RTT
static const uint8_t COLLAPSE_CHECK_ROUNDS = 8;
static const uint32_t FULL_SAMPLE_MIN_MS = 10;
static const uint32_t PATH_MIN_MS = 2;                 // the shortest RTT the window is sized by
static const uint32_t SHORT_SPAN_MS = 10;              // below: the clock's 1 ms is over a tenth
static const uint32_t APP_LIMITED_ROUNDS = 11;         // no full sample for this long: boost
static const uint32_t FULL_BW_ROUNDS = 2;              // more than this many flat rounds

// ---- shared figures ----------------------------------------------------------------------------

uint32_t cc_base_ms(const anl_conn *c) { return c->min_rtt > c->interval ? c->min_rtt : c->interval; }
// The bandwidth-delay product is the path's: acknowledgements clock the sender between
// flushes, so the flush interval does not lengthen it. A window sized by a 20 ms interval on a
// 2 ms path would hold ten products and queue nine of them at the bottleneck. An RTT read as
// 1 ms on the millisecond clock lasted up to 2: the product counts 2.
//
// On a path whose delay varies, where datagrams overtake one another (losses proved false
// measure by how much, reo_extent), the least RTT is that of the few that overtook: the rest
// spend longer in flight, and a window sized by the least RTT would carry a fraction of the
// rate (each round's delivery rate then shrinking the window further). There the product's RTT
// is the typical one: the smoothed RTT at its least over the last 15 to 30 s (the rate report's
// figure, which leaves out what this sender's own queue adds at times), at most the least RTT
// plus that extent.
uint32_t cc_path_ms(const anl_conn *c)
{
    if (!c->min_rtt)
        return cc_base_ms(c);
    uint32_t ms = c->min_rtt > PATH_MIN_MS ? c->min_rtt : PATH_MIN_MS;
    uint32_t late = reo_extent_now(c);
    if (!late)
        return ms;
    uint32_t typical = c->srtt;
    const anl_cc_report &r = c->cc.rep;
    uint32_t low = r.min_prev && r.min_prev < r.min_cur ? r.min_prev : r.min_cur;
    if (low && low < typical)
        typical = low;
    if (typical > ms)
        ms = typical < ms + late ? typical : ms + late;
    return ms;
}

// A sample may show up to a flush interval more than the path without any queue: the receiver
// answers a lone datagram at its next flush. Queue detection and the policer's test use this.
int cc_rtt_inflated(const anl_conn *c, uint32_t rtt)
{
    uint32_t base = cc_base_ms(c);
    uint32_t thr = base + base / 4;
    if (thr < base + 5)
        thr = base + 5;
    return rtt > thr;
}

// The smallest RTT of a round of bulk sending (acknowledged every second datagram, so without
// the receiver's flush delay) shows a queue at the bottleneck: a quarter above the path's RTT,
// or on a path of a few ms, one ms (the clock's step) above it, which every sample of the round
// then read. A queue of one product doubles a 2 ms path's RTT and stays far below the interval.
static int path_queued(const anl_conn *c, uint32_t rtt)
{
    uint32_t base = cc_path_ms(c);
    uint32_t thr = base + base / 4;
    if (thr < base + 1)
        thr = base + 1;
    return rtt >= thr;
}

int cc_app_limited(const anl_conn *c) { return c->app_limited_until != 0; }

uint32_t cc_bw_eff(const anl_conn *c)
{
    const anl_cc &m = c->cc;
    if (m.lt.mode == 2)
        return m.lt.rate;
    if (m.lt.mode == 3)
        return sat32((uint64_t)m.lt.rate * (m.lt.step + 4u) / 4);
    uint32_t b = m.bw;
    if (m.bw_lo && m.bw_lo < b)
        b = m.bw_lo;
    if (m.lt.mode == 1 && m.lt.rate < b)
        b = m.lt.rate;
    return b;
}

static uint64_t bdp_bytes(const anl_conn *c) { return (uint64_t)cc_bw_eff(c) * cc_path_ms(c) / 1000; }

// Packets in flight not marked lost, counted now (acknowledgements lower it between flushes).
static uint64_t in_flight_bytes(const anl_conn *c)
{
    uint64_t n = 0;
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        n += s->sndl.n > s->lost_cnt ? s->sndl.n - s->lost_cnt : 0;
    return n * c->avg_pkt;
}

static uint32_t in_flight_pkts(const anl_conn *c) { return (uint32_t)(in_flight_bytes(c) / c->avg_pkt); }

// Nothing sent waits for its acknowledgement (lost or not).
static bool all_acked(const anl_conn *c)
{
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        if (s->sndl.n)
            return false;
    return true;
}

void cc_bw_reset(anl_conn *c, uint32_t rate)
{
    for (uint32_t &s : c->cc.bw_slots)
        s = rate;
    c->cc.bw = rate;
}

// No full (not application-limited) sample for 11 rounds while application-limited: the window
// and the gain stay at start-up levels so that the first burst after a pause is not starved.
static int app_limited_long(const anl_conn *c)
{
    const anl_cc &m = c->cc;
    return cc_app_limited(c) &&
           (!m.have_full_sample || c->round - m.last_full_sample_round >= APP_LIMITED_ROUNDS);
}

// The measured train rate may lift the window and the rate of an application-limited sender
// whose own samples only show what it sent, while the RTT shows no queue.
static int train_allowed(const anl_conn *c)
{
    if (c->cc.lt.mode != 0 || !(c->train_on || cc_app_limited(c)))
        return 0;
    return (uint64_t)cc_bw_eff(c) * 3 < (uint64_t)c->train_max_bw * 2 &&
           !cc_rtt_inflated(c, c->last_round_rtt_min);
}

// ---- phases ----------------------------------------------------------------------------------

static void enter_startup(anl_conn *c)
{
    c->cc.phase = CC_STARTUP;
    c->cc.pacing_gain = STARTUP_GAIN;
    c->cc.cwnd_gain = CWND_GAIN;
}

static void enter_drain(anl_conn *c)
{
    c->cc.phase = CC_DRAIN;
    c->cc.pacing_gain = DRAIN_GAIN;
    c->cc.collapse_rounds = COLLAPSE_CHECK_ROUNDS;
}

// PROBE_BW, step DOWN; the next probe is due 2000..3000 ms later.
static void bbr_set_phase(anl_conn *c)
{
    anl_cc &m = c->cc;
    m.phase = CC_PROBE_BW;
    m.cycle_idx = CYC_DOWN;
    m.cycle_start = c->now;
    m.pacing_gain = DOWN_GAIN;
    m.cwnd_gain = CWND_GAIN;
    m.cycle_round = c->round;
    uint8_t r[2];
    conn_random(c, r, 2);
    m.next_probe = c->now + PROBE_WAIT_MS + ((uint32_t)r[0] << 8 | r[1]) % PROBE_SPREAD_MS;
}

static void enter_probe_rtt(anl_conn *c, int by_queue)
{
    anl_cc &m = c->cc;
    m.probe_rtt_from_bw = m.phase == CC_PROBE_BW;
    m.phase = CC_PROBE_RTT;
    m.pacing_gain = UNIT_GAIN;
    m.cwnd_gain = CWND_GAIN;
    m.probe_rtt_armed = 0;
    m.probe_rtt_by_queue = (uint8_t)by_queue;
    m.qd_rounds = 0;
    m.qd_rtt = 0;
}

static void start_refill(anl_conn *c)
{
    anl_cc &m = c->cc;
    m.cycle_idx = CYC_REFILL;
    m.pacing_gain = CRUISE_GAIN;
    m.bw_lo = 0;
    m.cycle_start = c->now;
    m.cycle_round = c->round + 1;
}

static int probe_due(const anl_conn *c)
{
    const anl_cc &m = c->cc;
    if (tdiff(c->now, m.next_probe) >= 0 || m.boost_probe)
        return 1;
    uint64_t rounds = u64min(u64min(c->cwnd, PROBE_ROUNDS_MAX), bdp_bytes(c) / c->avg_pkt);
    return c->round - m.cycle_round >= rounds;
}

static void update_probe_bw(anl_conn *c)
{
    anl_cc &m = c->cc;
    uint64_t bdp = bdp_bytes(c);
    switch (m.cycle_idx) {
    case CYC_DOWN:
        if (probe_due(c)) {
            start_refill(c);
        } else if (in_flight_bytes(c) <= bdp) {
            m.cycle_idx = CYC_CRUISE;
            m.pacing_gain = CRUISE_GAIN;
        }
        break;
    case CYC_CRUISE:
        if (probe_due(c))
            start_refill(c);
        break;
    case CYC_REFILL:
        if (tdiff(c->round, m.cycle_round) >= 0) {
            m.cycle_idx = CYC_UP;
            m.pacing_gain = UP_GAIN;
            m.cycle_start = c->now;
            m.up_rounds_flat = 0;
            m.up_bw = m.bw;
        }
        break;
    default: { // UP
        uint32_t least = c->min_rtt ? c->min_rtt : ANL_NO_SRTT_MS;
        if (tdiff(c->now, m.cycle_start) < (int32_t)least)
            break;
        int full = in_flight_bytes(c) >= bdp * UP_GAIN / UNIT_GAIN && (!m.boost_probe || m.up_rounds_flat == 0);
        if (full || m.up_rounds_flat > 1)
            bbr_set_phase(c);
        break;
    }
    }
}

static void update_probe_rtt(anl_conn *c)
{
    anl_cc &m = c->cc;
    if (!m.probe_rtt_armed) {
        if (c->cwnd >= in_flight_pkts(c)) {
            m.probe_rtt_armed = 1;
            m.probe_rtt_done_ts = c->now + PROBE_RTT_MS;
            m.probe_rtt_round = c->round + 1;
        }
        return;
    }
    // A round ends with the acknowledgement of data sent in it: a connection that went idle
    // meanwhile ends none, and its probe is over once its time is (nothing in flight: the queue
    // it measures is empty). Otherwise it would stay here, ticking, for as long as it idles.
    if (tdiff(c->now, m.probe_rtt_done_ts) < 0 || (tdiff(c->round, m.probe_rtt_round) < 0 && !all_acked(c)))
        return;
    if (m.probe_rtt_by_queue) {
        // The queue would not drain: the RTT measured at half the product is the path's now.
        uint32_t r = c->round_rtt_min ? c->round_rtt_min : c->last_round_rtt_min;
        if (r)
            c->min_rtt = r;
    }
    c->min_rtt_ts = c->now;
    if (!m.full_bw_reached) {
        enter_startup(c);
        return;
    }
    // The probe that was due keeps its time: a PROBE_RTT entered on a standing queue comes
    // round every second or two, and starting the wait anew each time would never probe
    // again (and never lift bw_lo).
    uint32_t pending = m.next_probe;
    int had = m.probe_rtt_from_bw;
    bbr_set_phase(c);
    if (had)
        m.next_probe = pending;
}

static void update_phase(anl_conn *c)
{
    anl_cc &m = c->cc;
    if (m.phase == CC_STARTUP && m.full_bw_reached)
        enter_drain(c);
    if (m.phase == CC_DRAIN && in_flight_bytes(c) <= bdp_bytes(c))
        bbr_set_phase(c);
    if (m.phase == CC_PROBE_BW)
        update_probe_bw(c);
    else if (m.phase == CC_PROBE_RTT)
        update_probe_rtt(c);
}

// ---- acknowledgements --------------------------------------------------------------------------

static void take_sample(anl_conn *c, const anl_rate_sample *rs)
{
    anl_cc &m = c->cc;
    m.last_app_limited = rs->app_limited;
    if (!rs->rate || !rs->interval_ms)
        return;
    // An interval shorter than the minimum RTT is an artefact of acknowledgements bunched
    // together or of the millisecond clock, not a rate the path delivered.
    if (c->min_rtt && rs->interval_ms < c->min_rtt)
        return;
    // The spans are read on a millisecond clock: one read as n ms lasted anywhere from n - 1 to
    // n + 1, and the filter keeps the largest sample, so on a path of a few ms it settles up to
    // half above the link. In STARTUP the window is twice the estimate and binds, and an
    // estimate a quarter high fills a queue of one product before the exit; one a little low
    // costs part of a round of growth. There a short span counts half a millisecond longer.
    uint32_t rate = rs->rate;
    if (m.phase == CC_STARTUP && rs->interval_ms < SHORT_SPAN_MS)
        rate = sat32(rs->delivered * 2000 / (2ull * rs->interval_ms + 1));
    if (rate > m.bw_slots[m.bw_idx])
        m.bw_slots[m.bw_idx] = rate;
    if (rate > m.bw)
        m.bw = rate;
    if (rate > m.round_max_sample)
        m.round_max_sample = rate;
    m.round_sampled = 1;
    uint32_t full_ms = c->interval > FULL_SAMPLE_MIN_MS ? c->interval : FULL_SAMPLE_MIN_MS;
    if (!rs->app_limited && rs->interval_ms >= full_ms) {
        m.have_full_sample = 1;
        m.last_full_sample_round = c->round;
    }
}

void cc_on_ack(anl_conn *c, const anl_rate_sample *rs)
{
    cc_report_on_ack(c, rs->acked_bytes);
    take_sample(c, rs);
    update_phase(c);
    cc_set_cwnd(c);
}

void cc_on_tick(anl_conn *c)
{
    if (!c->cc.round_start_ts)
        c->cc.round_start_ts = c->now | 1;
    if (c->cc.phase == CC_PROBE_RTT) {
        update_probe_rtt(c);
        cc_set_cwnd(c);
    }
}

void cc_on_min_rtt_expired(anl_conn *c)
{
    if (c->cc.phase != CC_PROBE_RTT && !cc_app_limited(c)) {
        enter_probe_rtt(c, 0);
        cc_set_cwnd(c);
    }
}

// ---- round ends --------------------------------------------------------------------------------

struct round_figures {
    uint64_t sent, lost, delivered;
    uint32_t rate; // delivered over the round, bytes/s (0 unknown)
    int app_limited;
};

static void filter_advance(anl_cc &m)
{
    if (!m.round_sampled)
        return;
    m.round_sampled = 0;
    m.bw_idx = (m.bw_idx + 1) % CC_BW_SLOTS;
    m.bw_slots[m.bw_idx] = 0;
    m.bw = 0;
    for (uint32_t s : m.bw_slots)
        if (s > m.bw)
            m.bw = s;
}

static void startup_exit(anl_conn *c, const round_figures &r)
{
    anl_cc &m = c->cc;
    if (!r.app_limited) {
        if (m.bw < (uint64_t)m.full_bw + m.full_bw / 4) {
            if (++m.full_bw_cnt > FULL_BW_ROUNDS)
                m.full_bw_reached = 1;
        } else {
            m.full_bw = m.bw;
            m.full_bw_cnt = 0;
        }
    }
    // Heavy loss on a path that holds at least four initial windows ends STARTUP too.
    uint64_t four_windows = (uint64_t)c->initial_window * c->payload_mtu * 4000;
    if ((uint64_t)c->min_rtt * m.bw >= four_windows && r.lost > 8ull * c->avg_pkt && r.sent * 40 < r.lost * 100) {
        m.full_bw_reached = 1;
        if (r.rate && r.rate < m.bw / 2) {
            cc_bw_reset(c, r.rate);
            m.bw_lo = 0;
        }
    }
}

// Right after STARTUP: a path whose rate collapsed (heavy loss at half the estimate) restarts
// its filter from what it delivered.
static void collapse_check(anl_conn *c, const round_figures &r)
{
    anl_cc &m = c->cc;
    if (!m.collapse_rounds)
        return;
    m.collapse_rounds--;
    if (r.app_limited || r.sent >= 4 * r.lost || r.sent * 2 < (uint64_t)c->cwnd * c->avg_pkt)
        return;
    if (r.rate && r.rate < m.bw / 2) {
        cc_bw_reset(c, r.rate);
        m.bw_lo = 0;
        m.collapse_rounds = 0;
    }
}

static void loss_response(anl_conn *c, const round_figures &r)
{
    anl_cc &m = c->cc;
    if (!r.sent)
        return;
    uint64_t ratio = u64min(r.lost * 256 / r.sent, 256);
    int64_t avg = (int64_t)c->loss_avg + ((int64_t)ratio - (int64_t)c->loss_avg) / 4;
    int above2 = r.lost * 100 > r.sent * 2;
    int respond = (above2 && path_queued(c, c->last_round_rtt_min)) ||
                  (m.phase == CC_PROBE_BW && r.lost * 100 > r.sent * 50);
    if (respond) {
        if (!m.undo_armed || tdiff(c->now, m.undo_ts) > (int32_t)c->rto) {
            m.undo_armed = 1;
            m.undo_bw_lo = m.bw_lo;
            m.undo_hi = m.inflight_hi;
            m.undo_need = m.undo_false = 0;
        }
        // Once this much of the round's loss proves false, what remains is below the threshold.
        m.undo_need += r.lost - u64min(r.lost, r.sent * 2 / 100);
        m.undo_ts = c->now;
        uint64_t bw_eff = cc_bw_eff(c);
        uint64_t lo = u64max(m.round_max_sample, bw_eff * LOSS_CUT / 256);
        if (r.app_limited && avg <= 31)
            lo = u64max(lo, r.rate);
        m.bw_lo = sat32(lo);
        if (!r.app_limited)
            m.inflight_hi = u64max(bw_eff * cc_path_ms(c) / 1000, (uint64_t)c->cwnd * c->avg_pkt * LOSS_CUT / 256);
        m.hi_rounds = 0;
        if (m.phase == CC_STARTUP)
            m.full_bw_reached = 1;
        else if (m.phase == CC_PROBE_BW && (m.cycle_idx == CYC_REFILL || m.cycle_idx == CYC_UP))
            bbr_set_phase(c);
    } else if (m.phase == CC_PROBE_BW && m.inflight_hi) {
        if (++m.hi_rounds >= 2)
            m.inflight_hi += m.inflight_hi / 4;
        if (m.inflight_hi > 4 * bdp_bytes(c) + 8ull * c->avg_pkt)
            m.inflight_hi = 0;
    }
    c->loss_avg = avg < 0 ? 0 : (uint32_t)avg;
}

// Losses that arrive after all undo the responses they caused: a path that reorders would
// otherwise have its bounds cut round after round by datagrams that were only late.
void cc_on_false_loss(anl_conn *c, uint64_t bytes)
{
    anl_cc &m = c->cc;
    if (!m.undo_armed)
        return;
    if (tdiff(c->now, m.undo_ts) > (int32_t)c->rto) {
        m.undo_armed = 0;
        return;
    }
    m.undo_false += bytes;
    if (m.undo_false < m.undo_need)
        return;
    m.undo_armed = 0;
    m.bw_lo = m.undo_bw_lo;
    m.inflight_hi = m.undo_hi;
    cc_set_cwnd(c);
}

// A queue that PROBE_BW's own DOWN and CRUISE steps do not drain (the RTT stays inflated and
// steady for more than three rounds) means the minimum RTT is out of date or the queue is not
// ours: PROBE_RTT measures again.
static void queue_detect(anl_conn *c, const round_figures &r)
{
    anl_cc &m = c->cc;
    if (m.phase != CC_PROBE_BW) {
        m.qd_rounds = 0;
        m.qd_rtt = 0;
        return;
    }
    if (m.cycle_idx != CYC_DOWN && m.cycle_idx != CYC_CRUISE)
        return;
    uint32_t rtt = c->last_round_rtt_min;
    if (!rtt || !cc_rtt_inflated(c, rtt)) {
        m.qd_rounds = 0;
        m.qd_rtt = 0;
        return;
    }
    uint32_t d = rtt > m.qd_rtt ? rtt - m.qd_rtt : m.qd_rtt - rtt;
    if (m.qd_rtt && d <= m.qd_rtt / 16)
        m.qd_rounds++;
    else
        m.qd_rounds = 0;
    m.qd_rtt = rtt;
    if (m.qd_rounds > QUEUE_STABLE_ROUNDS && !r.app_limited &&
        tdiff(c->now, c->min_rtt_ts) > (int32_t)QUEUE_MIN_RTT_AGE_MS) {
        enter_probe_rtt(c, 1);
    }
}

static void up_round(anl_conn *c)
{
    anl_cc &m = c->cc;
    if (m.phase != CC_PROBE_BW || m.cycle_idx != CYC_UP)
        return;
    if (m.bw < (uint64_t)m.up_bw + m.up_bw / 8) {
        m.up_rounds_flat++;
    } else {
        m.up_bw = m.bw;
        m.up_rounds_flat = 0;
    }
}

void cc_on_round_end(anl_conn *c, int app_limited)
{
    anl_cc &m = c->cc;
    round_figures r{};
    r.sent = c->round_sent_bytes;
    r.lost = c->round_lost_bytes;
    r.delivered = c->round_delivered_bytes;
    r.app_limited = app_limited;
    int32_t ms = tdiff(c->now, m.round_start_ts);
    if (m.round_start_ts && ms > 0)
        r.rate = sat32(r.delivered * 1000 / (uint32_t)ms);

    // Rounds at half the product measure the RTT, not the bandwidth: on a short path PROBE_RTT
    // spans a hundred rounds, and a filter moving on through them would forget the path's rate
    // and shrink the window each round after.
    if (m.phase != CC_PROBE_RTT)
        filter_advance(m);
    if (m.phase == CC_STARTUP)
        startup_exit(c, r);
    collapse_check(c, r);
    loss_response(c, r);
    up_round(c);
    queue_detect(c, r);
    cc_lt_round_end(c, app_limited);

    m.round_max_sample = 0;
    m.round_start_ts = c->now | 1;
    update_phase(c);
    cc_set_cwnd(c);
}

// ---- window and pacing rate --------------------------------------------------------------------

static uint32_t cwnd_limit(const anl_conn *c, uint64_t bytes)
{
    if (c->cc.inflight_hi && bytes > c->cc.inflight_hi)
        bytes = c->cc.inflight_hi;
    return (uint32_t)u64min(bytes / c->avg_pkt, CWND_MAX);
}

void cc_set_cwnd(anl_conn *c)
{
    const anl_cc &m = c->cc;
    uint32_t bw = cc_bw_eff(c), base = cc_path_ms(c), avg = c->avg_pkt;
    uint32_t w = c->initial_window;
    if (bw && c->min_rtt) {
        uint64_t bdp = (uint64_t)base * bw / 1000;
        w = cwnd_limit(c, 3ull * avg + m.cwnd_gain * bdp / 256);
        if (m.phase == CC_PROBE_RTT)
            w = (uint32_t)u64min(w, bdp / 2 / avg);
    }
    if (m.boost_since || app_limited_long(c))
        w = (uint32_t)u64max(w, c->initial_window);
    if (train_allowed(c))
        w = (uint32_t)u64max(w, cwnd_limit(c, 3ull * avg + 2ull * base * c->train_max_bw / 1000));
    if (tdiff(c->round, c->cwnd_clamp_round) < 0)
        w = (uint32_t)u64min(w, u64max(c->cwnd_clamp, CWND_MIN));
    c->cwnd = w < CWND_MIN ? CWND_MIN : w;
}

uint32_t cc_pace_rate(const anl_conn *c)
{
    const anl_cc &m = c->cc;
    uint64_t rtt = u64max(srtt_or_default(c), c->interval);
    uint64_t floor_rate = (uint64_t)c->payload_mtu * FLOOR_SEGS * 1000 / rtt;
    uint64_t gain = m.pacing_gain;
    if (m.boost_since || app_limited_long(c))
        gain = u64max(gain, STARTUP_GAIN);
    uint64_t rate;
    if (m.bw) {
        uint64_t bw = cc_bw_eff(c);
        if (m.lt.mode) {
            // The gain never lifts a limited rate.
            rate = bw * u64min(gain, UNIT_GAIN) / UNIT_GAIN;
            rate = u64max(rate, u64min(bw, floor_rate));
        } else {
            rate = u64max(bw * gain / UNIT_GAIN, floor_rate);
        }
    } else {
        rate = (uint64_t)c->initial_window * c->payload_mtu * 1000 / rtt * STARTUP_GAIN / UNIT_GAIN;
        rate = u64max(rate, floor_rate);
    }
    if (train_allowed(c))
        rate = u64max(rate, (uint64_t)c->train_max_bw * 5 / 4);
    if (c->rate)
        rate = u64min(rate, c->rate);
    if (c->pace_override)
        rate = u64min(rate, c->pace_override);
    return sat32(rate);
}

// ---- lifecycle and statistics ------------------------------------------------------------------

void cc_init(anl_conn *c)
{
    c->cc = anl_cc{};
    enter_startup(c);
    c->cc.rep.efficiency = 230;
    c->cwnd = c->initial_window;
}

void cc_fill_stats(const anl_conn *c, anl_stats *st)
{
    const anl_cc &m = c->cc;
    st->bw = cc_bw_eff(c);
    st->bw_sample_flag = m.last_app_limited;
    st->since_mark = m.queue_event_ts ? (uint32_t)tdiff(c->now, m.queue_event_ts & ~1u) : UINT32_MAX;
    st->cc = m.phase;
    st->target_rate = m.rep.target;
    st->shared_mode = m.shared_mode;
}

void cc_rate_cb_reset(anl_conn *c) { c->cc.rep.reported = 0; }
