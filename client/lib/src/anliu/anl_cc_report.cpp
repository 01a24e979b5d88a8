// Rate report: at most every 200 ms, at the end of a flush, the controller works out the send
// rate it recommends to the application (target_rate), offers it to the rate callback when it
// moved by more than 5%, and judges whether the path is shared with competing traffic.
//
//  1. restart after a gap above 2 s (or the first time); otherwise the interval's figures:
//     payload efficiency, delivery, send and acknowledgement rates and their averages, the spare
//     rate for forward error correction, the 15-second minimum RTT and the queueing marks
//  2. the competing-traffic detectors (windows of at least 2 s)
//  3. the target: 90% of the bandwidth estimate, growing at most 25% per second; with a strong
//     queue it follows what was delivered instead
//  4. the rate callback
//
// The detectors (this implementation's choice). A window of at least 2 s "competes" when every
// report in it saw queueing and it delivered less than 7/8 of the bytes it sent: a queue the
// model's own drain steps cannot empty, with loss, is somebody else's. More than four competing
// windows in a row (and 5 s since the last switch) switch shared_mode on; more than four calm
// windows (some report without queueing and at least 15/16 delivered) switch it off. While
// shared, more than four further competing windows switch the aggressive mode on (boost_since,
// compete_flag and boost_probe; bw_lo is cleared); more than four calm ones switch it off, and
// boost_probe drops at the first window that does not compete. A single transfer over a lossy
// link never competes (no queue), nor does one that fills its own buffer (the loss response
// bounds it, so the queue drains within a window).
#include "anliu/anl_internal.h"

static const uint32_t REPORT_MS = 200, REPORT_GAP_MS = 2000;
static const uint32_t MIN_WINDOW_MS = 15000;
static const uint32_t DETECT_WINDOW_MS = 2000, DETECT_SWITCH_MS = 5000, DETECT_VOTES = 4;
static const uint32_t ACK_SPAN_MIN_MS = 20;
static const uint32_t EFF_MIN = 128, EFF_MAX = 256;

static uint32_t ewma(uint32_t avg, uint64_t sample, uint32_t shift)
{
    int64_t d = (int64_t)sat32(sample) - (int64_t)avg;
    return (uint32_t)((int64_t)avg + d / (1 << shift));
}

void cc_report_on_ack(anl_conn *c, uint64_t acked_bytes)
{
    anl_cc_report &r = c->cc.rep;
    if (!r.ack_first_ts) {
        r.ack_first_ts = c->now | 1; // the first acknowledgement only opens the span
        r.ack_bytes = 0;
    } else {
        r.ack_bytes += acked_bytes;
    }
    r.ack_last_ts = c->now;
}

static void snapshot(anl_conn *c)
{
    anl_cc_report &r = c->cc.rep;
    r.ts = c->now;
    r.delivered = c->delivered;
    r.sent = c->sent_bytes;
    r.payload = c->payload_sent;
    r.repairs = c->repair_bytes;
    r.ack_first_ts = 0;
}

struct report_figures {
    uint32_t dt;
    uint64_t payload, all, delivered;      // bytes over dt
    uint64_t deliv_rate, send_rate, payload_rate;
    uint64_t own_rate;                     // of send_rate, what is not a repair
    uint32_t min15;
    int queueing, strong;
};

static void efficiency(anl_cc_report &r, const report_figures &f, uint32_t mss)
{
    if (f.payload < 2ull * mss || f.all < 4ull * mss)
        return;
    uint64_t ratio = u64min(u64max(f.payload * 256 / f.all, EFF_MIN), EFF_MAX);
    r.efficiency = ewma(r.efficiency, ratio, 2);
}

static void ack_timing(anl_conn *c)
{
    anl_cc_report &r = c->cc.rep;
    int32_t span = r.ack_first_ts ? tdiff(r.ack_last_ts, r.ack_first_ts & ~1u) : 0;
    r.ack_valid = span >= (int32_t)ACK_SPAN_MIN_MS && r.ack_bytes >= 4ull * c->payload_mtu;
    if (r.ack_valid)
        r.ack_rate = sat32(r.ack_bytes * 1000 / (uint32_t)span);
}

static void averages(anl_conn *c, const report_figures &f)
{
    anl_cc_report &r = c->cc.rep;
    r.prev_send_avg = r.send_avg;
    r.send_avg = r.count ? ewma(r.send_avg, f.send_rate, 2) : sat32(f.send_rate);
    if (f.delivered) {
        r.deliv_avg = r.deliv_reports ? ewma(r.deliv_avg, f.deliv_rate, 2) : sat32(f.deliv_rate);
        r.deliv_reports++;
    }
}

// Room the path has beyond what this connection sends other than repairs: forward error
// correction spends it, so its own repairs must not shrink it (protection would fall as loss
// rises). A shared path has none, and what the repair bucket saved is given up.
static void spare(anl_conn *c, const report_figures &f)
{
    anl_cc &m = c->cc;
    if (m.shared_mode) {
        m.spare_rate = 0;
        m.spare_known = 1;
        if (c->repair_bucket > 0)
            c->repair_bucket = 0;
        return;
    }
    // An application-limited sender's own samples show only what it sent; the packet trains
    // measure what the path carries beyond that.
    uint64_t path = u64max(cc_bw_eff(c), c->train_max_bw);
    uint64_t room = path * 9 / 10;
    uint64_t s = room > f.own_rate ? room - f.own_rate : 0;
    m.spare_rate = m.spare_known ? ewma(m.spare_rate, s, 3) : sat32(s);
    m.spare_known = 1;
}

static void min_rtt15(anl_conn *c, report_figures &f)
{
    anl_cc_report &r = c->cc.rep;
    if (!r.min_win_ts || tdiff(c->now, r.min_win_ts) >= (int32_t)MIN_WINDOW_MS) {
        r.min_prev = r.min_cur;
        r.min_cur = c->srtt;
        r.min_win_ts = c->now | 1;
    } else if (c->srtt && (!r.min_cur || c->srtt < r.min_cur)) {
        r.min_cur = c->srtt;
    }
    f.min15 = r.min_prev && r.min_prev < r.min_cur ? r.min_prev : r.min_cur;
    if (!f.min15 || !c->srtt)
        return;
    uint32_t q = c->srtt > f.min15 ? c->srtt - f.min15 : 0;
    f.queueing = q > (f.min15 / 4 > 25 ? f.min15 / 4 : 25);
    f.strong = q > (f.min15 / 2 > 30 ? f.min15 / 2 : 30);
    if (f.queueing)
        c->cc.queue_event_ts = c->now | 1;
}

static void detectors(anl_conn *c, const report_figures &f)
{
    anl_cc &m = c->cc;
    anl_cc_report &r = m.rep;
    if (!r.win_started) {
        r.win_started = 1;
        r.win_ts = c->now;
        r.win_sent = r.win_delivered = 0;
        r.win_queued = 1;
    }
    r.win_sent += f.all;
    r.win_delivered += f.delivered;
    r.win_queued &= (uint8_t)f.queueing;
    if (tdiff(c->now, r.win_ts) < (int32_t)DETECT_WINDOW_MS)
        return;
    int compete = r.win_queued && r.win_delivered * 8 < r.win_sent * 7;
    int calm = !r.win_queued && r.win_delivered * 16 >= r.win_sent * 15;
    r.win_started = 0;
    r.share_votes = compete ? r.share_votes + 1 : 0;
    r.calm_votes = calm ? r.calm_votes + 1 : 0;
    if (!compete)
        m.boost_probe = 0;
    int may_switch = !r.switch_ts || tdiff(c->now, r.switch_ts) >= (int32_t)DETECT_SWITCH_MS;
    if (!may_switch)
        return;
    if (!m.shared_mode && r.share_votes > DETECT_VOTES) {
        m.shared_mode = 1;
        r.switch_ts = c->now | 1;
        r.share_votes = 0;
    } else if (m.shared_mode && !m.boost_since && r.share_votes > DETECT_VOTES) {
        m.boost_since = c->now | 1;
        m.compete_flag = 1;
        m.boost_probe = 1;
        m.bw_lo = 0;
        r.switch_ts = c->now | 1;
        r.share_votes = 0;
    } else if (m.boost_since && r.calm_votes > DETECT_VOTES) {
        m.boost_since = 0;
        m.boost_probe = 0;
        r.switch_ts = c->now | 1;
        r.calm_votes = 0;
    } else if (m.shared_mode && r.calm_votes > DETECT_VOTES) {
        m.shared_mode = 0;
        m.compete_flag = 0;
        r.switch_ts = c->now | 1;
        r.calm_votes = 0;
    }
}

// Target with a strong queue: what the path delivered, at 90%.
static uint64_t target_queued(const anl_conn *c, const report_figures &f, uint64_t cap90, uint64_t floor4)
{
    const anl_cc_report &r = c->cc.rep;
    uint64_t eff = r.efficiency;
    uint64_t base = eff * f.deliv_rate / 256;
    if (!c->cc.compete_flag)
        base = u64max(base, eff * r.deliv_avg / 256);
    if (r.ack_valid && (uint64_t)r.ack_rate * 5 >= (uint64_t)cc_bw_eff(c) * 4)
        base = eff * r.ack_rate / 256;
    uint64_t t = base * 9 / 10;
    if (t < floor4 && r.have_target)
        t = (uint64_t)r.target * 85 / 100;
    t = u64min(cap90, u64max(floor4, t));
    if (r.have_target)
        t = u64min(t, r.target + (uint64_t)f.dt * r.target * 25 / 100000);
    return t;
}

static uint64_t target_free(const anl_conn *c, const report_figures &f, uint64_t cap90)
{
    const anl_cc_report &r = c->cc.rep;
    uint64_t last = r.have_target ? r.target : cap90;
    if (c->cc.boost_since)
        last = u64max(last, r.send_avg);
    uint64_t grow = last + (uint64_t)f.dt * last * 25 / 100000;
    if ((cc_app_limited(c) || c->train_on) && !f.queueing)
        cap90 = u64max(cap90, u64min(f.payload_rate * 5 / 4, grow));
    return u64min(cap90, grow);
}

static void offer(anl_conn *c, uint32_t target)
{
    anl_cc_report &r = c->cc.rep;
    r.target = target;
    r.have_target = 1;
    uint64_t t = target, last = r.last_reported;
    if (c->rate_cb && (!r.reported || t * 20 >= last * 21 || last * 19 >= t * 20)) {
        r.reported = 1;
        r.last_reported = target;
        c->rate_cb(c, target, c->user, r.count);
    }
    r.count++;
}

void cc_rate_report(anl_conn *c)
{
    anl_cc &m = c->cc;
    anl_cc_report &r = m.rep;
    int32_t dt = tdiff(c->now, r.ts);
    if (r.started && dt < (int32_t)REPORT_MS)
        return;
    if (!r.started || dt > (int32_t)REPORT_GAP_MS) {
        r.started = 1;
        r.win_started = 0;
        snapshot(c);
        return;
    }
    report_figures f{};
    f.dt = (uint32_t)dt;
    f.payload = c->payload_sent - r.payload;
    f.all = c->sent_bytes - r.sent;
    f.delivered = c->delivered - r.delivered;
    f.deliv_rate = f.delivered * 1000 / f.dt;
    f.send_rate = f.all * 1000 / f.dt;
    f.payload_rate = f.payload * 1000 / f.dt;
    f.own_rate = (f.all - (c->repair_bytes - r.repairs)) * 1000 / f.dt;
    uint32_t mss = c->payload_mtu;
    efficiency(r, f, mss);
    ack_timing(c);
    averages(c, f);
    min_rtt15(c, f);
    if (m.bw)
        spare(c, f);
    detectors(c, f);
    snapshot(c);

    if (!m.bw || !c->srtt || (!r.have_target && f.delivered < 2ull * mss))
        return;
    uint64_t eff = r.efficiency;
    uint64_t cap90 = eff * cc_bw_eff(c) / 256 * 45 / 50;
    uint64_t floor4 = eff * (4ull * mss * 1000 / c->srtt) / 256;
    uint64_t t = f.strong ? target_queued(c, f, cap90, floor4) : target_free(c, f, cap90);
    if (r.deliv_reports >= 5 && !m.boost_since &&
        (m.shared_mode || (uint64_t)r.deliv_avg * 4 < (uint64_t)r.prev_send_avg * 3)) {
        uint64_t seen = u64max(r.ack_valid ? r.ack_rate : 0, r.deliv_avg);
        t = u64min(t, u64max(seen * 9 / 10, floor4));
    }
    offer(c, sat32(t));
}
