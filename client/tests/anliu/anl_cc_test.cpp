// The congestion controller's formulas, from tables: the window and the pacing rate for given
// model states, and the phase machine driven through hand-made rate samples and round ends.
#include <gtest/gtest.h>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"

using namespace anltest;

namespace anl_cc_test {

namespace {

struct cc_conn {
    anl_conn *c = nullptr;
    explicit cc_conn(uint32_t mtu = 1400, uint32_t init_wnd = 16)
    {
        anl_config cfg = config(0);
        cfg.mtu = (int32_t)mtu;
        cfg.initial_window = (int32_t)init_wnd;
        c = anl_create(0x4343, &cfg, nullptr);
        EXPECT_NE(c, nullptr);
        c->avg_pkt = 1000;
    }
    ~cc_conn() { anl_release(c); }
    cc_conn(const cc_conn &) = delete;
    cc_conn &operator=(const cc_conn &) = delete;
    void set_bw(uint32_t bw)
    {
        for (uint32_t &s : c->cc.bw_slots)
            s = 0;
        c->cc.bw_slots[c->cc.bw_idx] = bw;
        c->cc.bw = bw;
    }
};

} // namespace

TEST(AnlCc, PacingRateTable)
{
    struct row {
        const char *what;
        uint32_t srtt, bw, bw_lo, gain, lt_mode, lt_rate, rate_cap, override_cap;
        uint32_t want;
    } rows[] = {
        // No estimate: 16 x 1365 x 1000 / 200 x 739 / 256.
        {"fresh", 200, 0, 0, 739, 0, 0, 0, 0, 315229},
        {"fresh, srtt unknown counts 200", 0, 0, 0, 739, 0, 0, 0, 0, 315229},
        // srtt below the 20 ms interval counts as the interval.
        {"fresh, srtt under interval", 5, 0, 0, 739, 0, 0, 0, 0, 16 * 1365 * 1000 / 20 * 739 / 256},
        {"cruise", 100, 1000000, 0, 256, 0, 0, 0, 0, 1000000},
        {"down", 100, 1000000, 0, 230, 0, 0, 0, 0, 1000000ull * 230 / 256},
        {"up", 100, 1000000, 0, 320, 0, 0, 0, 0, 1250000},
        {"loss bound", 100, 1000000, 600000, 320, 0, 0, 0, 0, 600000 * 320 / 256},
        {"bound above bw ignored", 100, 1000000, 2000000, 256, 0, 0, 0, 0, 1000000},
        // Four segments per RTT: 1365 x 4000 / 100 = 54600.
        {"floor", 100, 1000, 0, 256, 0, 0, 0, 0, 54600},
        {"limited: gain never lifts it", 100, 1000000, 0, 739, 1, 300000, 0, 0, 300000},
        {"limited: gain lowers it", 100, 1000000, 0, 230, 1, 300000, 0, 0, 300000 * 230 / 256},
        {"holding", 100, 1000000, 0, 320, 2, 400000, 0, 0, 400000},
        {"limited below the floor keeps the limit", 100, 1000000, 0, 230, 2, 20000, 0, 0, 20000},
        {"configured rate caps", 100, 1000000, 0, 320, 0, 0, 500000, 0, 500000},
        {"override caps", 100, 1000000, 0, 320, 0, 0, 0, 700000, 700000},
        {"saturates", 100, 4000000000u, 0, 739, 0, 0, 0, 0, 4294967295u},
    };
    for (const row &r : rows) {
        cc_conn k;
        anl_conn *c = k.c;
        c->srtt = r.srtt;
        k.set_bw(r.bw);
        c->cc.bw_lo = r.bw_lo;
        c->cc.pacing_gain = r.gain;
        c->cc.lt.mode = (uint8_t)r.lt_mode;
        c->cc.lt.rate = r.lt_rate;
        c->rate = r.rate_cap;
        c->pace_override = r.override_cap;
        c->min_rtt = r.srtt;
        EXPECT_EQ(cc_pace_rate(c), r.want) << r.what;
    }
}

TEST(AnlCc, WindowTable)
{
    struct row {
        const char *what;
        uint32_t bw, min_rtt, phase, inflight_hi, clamp, clamp_round;
        uint32_t want;
    } rows[] = {
        // 3 x 1000 + 512/256 x (1000000 x 100 / 1000) = 203000 bytes -> 203 packets.
        {"model", 1000000, 100, CC_PROBE_BW, 0, 0, 0, 203},
        // The product is the path's, also under the 20 ms flush interval.
        {"min_rtt under interval", 1000000, 5, CC_PROBE_BW, 0, 0, 0, (3000 + 2 * 5000) / 1000},
        {"no bandwidth: initial window", 0, 100, CC_PROBE_BW, 0, 0, 0, 16},
        {"no min_rtt: initial window", 1000000, 0, CC_PROBE_BW, 0, 0, 0, 16},
        {"inflight_hi bounds it", 1000000, 100, CC_PROBE_BW, 50000, 0, 0, 50},
        {"PROBE_RTT halves the product", 1000000, 100, CC_PROBE_RTT, 0, 0, 0, 100000 / 2 / 1000},
        {"never below 4", 1000, 20, CC_PROBE_BW, 0, 0, 0, 4},
        {"never above 32768", 4000000000u, 1000, CC_PROBE_BW, 0, 0, 0, 32768},
        {"clamped after a timeout until its round", 1000000, 100, CC_PROBE_BW, 0, 30, 5, 30},
        {"clamp of 1 still leaves 4", 1000000, 100, CC_PROBE_BW, 0, 1, 5, 4},
    };
    for (const row &r : rows) {
        cc_conn k;
        anl_conn *c = k.c;
        k.set_bw(r.bw);
        c->min_rtt = r.min_rtt;
        c->srtt = r.min_rtt;
        c->cc.phase = (uint8_t)r.phase;
        c->cc.inflight_hi = r.inflight_hi;
        c->cwnd_clamp = r.clamp;
        c->cwnd_clamp_round = r.clamp_round;
        c->round = 2;
        cc_set_cwnd(c);
        EXPECT_EQ(c->cwnd, r.want) << r.what;
    }
}

// An application-limited sender without a recent full sample keeps start-up levels, so the
// first burst after a pause is not starved by a model made of its own trickle.
TEST(AnlCc, ApplicationLimitedKeepsStartupLevels)
{
    cc_conn k;
    anl_conn *c = k.c;
    k.set_bw(10000);
    c->min_rtt = c->srtt = 100;
    c->cc.phase = CC_PROBE_BW;
    c->cc.pacing_gain = 256;
    c->round = 40;
    cc_set_cwnd(c);
    EXPECT_EQ(c->cwnd, 5u); // (3 x 1000 + 2 x 1000) / 1000
    EXPECT_EQ(cc_pace_rate(c), 54600u); // the floor
    c->app_limited_until = 12345 | 1;
    c->cc.have_full_sample = 1;
    c->cc.last_full_sample_round = 30; // 10 rounds ago: still recent
    cc_set_cwnd(c);
    EXPECT_EQ(c->cwnd, 5u);
    c->cc.last_full_sample_round = 29; // 11 rounds
    cc_set_cwnd(c);
    EXPECT_EQ(c->cwnd, 16u);
    EXPECT_EQ(cc_pace_rate(c), 54600u); // 10000 x 739 / 256 is still below the floor
    k.set_bw(100000);
    EXPECT_EQ(cc_pace_rate(c), 100000u * 739 / 256);
}

namespace {

// Feeds one round: a rate sample of bw (not application-limited) and a round end.
void round_with(anl_conn *c, uint32_t bw, uint32_t step_ms = 100)
{
    c->now += step_ms;
    anl_rate_sample rs{};
    rs.delivered = (uint64_t)bw * step_ms / 1000;
    rs.interval_ms = step_ms;
    rs.rate = bw;
    rs.acked_bytes = 1000;
    cc_on_ack(c, &rs);
    c->round++;
    c->round_sent_bytes = 100000;
    c->round_lost_bytes = 0;
    cc_on_round_end(c, 0);
}

} // namespace

TEST(AnlCc, StartupEndsAfterThreeFlatRoundsThenDrainsIntoProbeBw)
{
    cc_conn k;
    anl_conn *c = k.c;
    c->min_rtt = c->srtt = 100;
    c->min_rtt_ts = c->now;
    uint32_t bw = 100000;
    for (int i = 0; i < 6; i++, bw *= 2)
        round_with(c, bw);
    EXPECT_EQ(c->cc.phase, CC_STARTUP);
    EXPECT_EQ(c->cc.pacing_gain, 739u);
    // Growth below 25% per round: the third such round ends STARTUP.
    bw = bw / 2;
    round_with(c, bw + bw / 5);
    round_with(c, bw + bw / 5);
    EXPECT_EQ(c->cc.phase, CC_STARTUP);
    round_with(c, bw + bw / 5);
    EXPECT_TRUE(c->cc.full_bw_reached);
    // Nothing in flight: DRAIN and DOWN are over at once (in flight at most the product), so
    // the cycle cruises, with a probe due 2 to 3 seconds after DOWN began.
    EXPECT_EQ(c->cc.phase, CC_PROBE_BW);
    EXPECT_EQ(c->cc.cycle_idx, CYC_CRUISE);
    EXPECT_EQ(c->cc.pacing_gain, 256u);
    int32_t wait = tdiff(c->cc.next_probe, c->cc.cycle_start);
    EXPECT_GE(wait, 2000);
    EXPECT_LE(wait, 3000);
}

// Loss above 2% with an inflated RTT bounds the model: bw_lo at 70% of the estimate (or the
// round's best sample when higher) and inflight_hi at the larger of the product and 70% of the
// window; a clean round later lets inflight_hi grow again.
namespace {

// A round that lost 5000 of 100000 bytes while the RTT showed a queue, in PROBE_BW's CRUISE at
// 1 MB/s on a 100 ms path with a window of 200.
void lossy_queued_round(cc_conn &k)
{
    anl_conn *c = k.c;
    c->min_rtt = c->srtt = 100;
    c->min_rtt_ts = c->now;
    c->cc.full_bw_reached = 1;
    c->cc.phase = CC_PROBE_BW;
    c->cc.cycle_idx = CYC_CRUISE;
    c->cc.pacing_gain = 256;
    k.set_bw(1000000);
    c->cwnd = 200;
    c->cc.next_probe = c->now + 5000; // no probe (which would clear the bound) in this round
    c->cc.cycle_round = c->round;
    c->last_round_rtt_min = 150; // the round's smallest RTT: well above 100 + 25
    c->now += 100;
    c->round++;
    c->round_sent_bytes = 100000;
    c->round_lost_bytes = 5000;
    cc_on_round_end(c, 0);
}

} // namespace

TEST(AnlCc, LossWithQueueingBoundsTheModel)
{
    cc_conn k;
    anl_conn *c = k.c;
    lossy_queued_round(k);
    EXPECT_EQ(c->cc.bw_lo, 1000000u * 179 / 256);
    EXPECT_EQ(c->cc.inflight_hi, 200ull * 1000 * 179 / 256);
    EXPECT_EQ(cc_bw_eff(c), 1000000u * 179 / 256);
    // Same loss without queueing: no response in CRUISE.
    cc_conn k2;
    anl_conn *d = k2.c;
    d->min_rtt = d->srtt = 100;
    d->min_rtt_ts = d->now;
    d->cc.full_bw_reached = 1;
    d->cc.phase = CC_PROBE_BW;
    d->cc.cycle_idx = CYC_CRUISE;
    k2.set_bw(1000000);
    d->last_round_rtt_min = 110;
    d->round++;
    d->round_sent_bytes = 100000;
    d->round_lost_bytes = 5000;
    cc_on_round_end(d, 0);
    EXPECT_EQ(d->cc.bw_lo, 0u);
    EXPECT_EQ(d->cc.inflight_hi, 0u);
}

// Losses that prove false (the datagrams were only late) undo the response they caused once
// what remains of the round's loss is below the response's threshold, and only while they
// come within an RTO of it: later proofs belong to other losses.
TEST(AnlCc, LossesProvedFalseUndoTheirResponse)
{
    struct row {
        const char *what;
        uint64_t proved;   // bytes, in two halves
        uint32_t after_ms; // after the response
        bool undone;
    } rows[] = {
        // 5000 lost of 100000 sent: 3000 above the 2% threshold.
        {"enough, in time", 3000, 50, true},
        {"too little", 2998, 50, false},
        {"too late", 5000, 301, false},
    };
    for (const row &r : rows) {
        cc_conn k;
        anl_conn *c = k.c;
        c->rto = 300;
        lossy_queued_round(k);
        ASSERT_EQ(c->cc.bw_lo, 1000000u * 179 / 256) << r.what;
        uint32_t cwnd_cut = c->cwnd;
        c->now += r.after_ms / 2;
        cc_on_false_loss(c, r.proved / 2);
        c->now += r.after_ms - r.after_ms / 2;
        cc_on_false_loss(c, r.proved - r.proved / 2);
        EXPECT_EQ(c->cc.bw_lo, r.undone ? 0u : 1000000u * 179 / 256) << r.what;
        EXPECT_EQ(c->cc.inflight_hi, r.undone ? 0u : 200ull * 1000 * 179 / 256) << r.what;
        EXPECT_EQ(c->cwnd > cwnd_cut, r.undone) << r.what;
    }
}

// PROBE_RTT: entered when min_rtt expires (not while application-limited), the window falls to
// half the product, and it lasts at least 200 ms and one round (no round with nothing sent
// unacknowledged: none could end); then PROBE_BW when full bandwidth was reached, else STARTUP.
// Entered by queue detection, it takes the RTT it measured.
TEST(AnlCc, ProbeRttHalvesTheWindowForAtLeast200MsAndARound)
{
    for (int full : {1, 0}) {
        cc_conn k;
        anl_conn *c = k.c;
        c->now = 50000;
        c->min_rtt = c->srtt = 100;
        c->cc.full_bw_reached = (uint8_t)full;
        c->cc.phase = full ? CC_PROBE_BW : CC_STARTUP;
        k.set_bw(1000000);
        c->app_limited_until = 1;
        cc_on_min_rtt_expired(c);
        EXPECT_NE(c->cc.phase, CC_PROBE_RTT); // application-limited: no probe
        c->app_limited_until = 0;
        cc_on_min_rtt_expired(c);
        ASSERT_EQ(c->cc.phase, CC_PROBE_RTT);
        EXPECT_EQ(c->cwnd, 50u); // 100000 / 2 / 1000
        EXPECT_EQ(c->cc.pacing_gain, 256u);
        anl_stream *s = anl_default_stream(c);
        s->sndl.n = 1; // one datagram in flight (counted, not listed)
        cc_on_tick(c); // the 200 ms start now
        uint32_t start = c->now;
        c->now = start + 199;
        c->round++;
        cc_on_tick(c);
        EXPECT_EQ(c->cc.phase, CC_PROBE_RTT) << "before 200 ms";
        c->now = start + 400;
        c->round--;
        cc_on_tick(c);
        EXPECT_EQ(c->cc.phase, CC_PROBE_RTT) << "before a round";
        if (full) {
            s->sndl.n = 0; // acknowledged, and nothing more sent: no round can end now
        } else {
            c->round++;
            s->sndl.n = 0;
        }
        cc_on_tick(c);
        EXPECT_EQ(c->cc.phase, full ? CC_PROBE_BW : CC_STARTUP);
        EXPECT_EQ(c->min_rtt_ts, c->now);
        EXPECT_EQ(c->min_rtt, 100u); // expiry keeps the sample that replaced it
    }
    cc_conn k;
    anl_conn *c = k.c;
    c->now = 50000;
    c->min_rtt = c->srtt = 100;
    c->min_rtt_ts = c->now - 5000;
    c->cc.full_bw_reached = 1;
    c->cc.phase = CC_PROBE_BW;
    c->cc.cycle_idx = CYC_CRUISE;
    c->cc.next_probe = c->now + 100000;
    k.set_bw(1000000);
    // Rounds whose smallest RTT stays at 140 (inflated, steady): the fifth enters PROBE_RTT.
    int rounds = 0;
    while (c->cc.phase != CC_PROBE_RTT && rounds < 10) {
        c->last_round_rtt_min = 140;
        c->round++;
        c->round_sent_bytes = 10000;
        c->round_lost_bytes = 0;
        cc_on_round_end(c, 0);
        rounds++;
    }
    EXPECT_EQ(rounds, 5);
    cc_on_tick(c);
    c->now += 200;
    c->round += 1;
    c->round_rtt_min = 130;
    cc_on_tick(c);
    EXPECT_EQ(c->cc.phase, CC_PROBE_BW);
    EXPECT_EQ(c->min_rtt, 130u);
}

namespace {

struct offered {
    int calls = 0;
    uint32_t rate = 0, count = 0;
};

// A connection between two rate reports: the first report restarts the counters; the test
// then sets the figures and moves the clock 200 ms for the next.
struct report_conn : cc_conn {
    offered seen;
    report_conn()
    {
        c->user = &seen;
        anl_set_rate_callback(c, [](anl_conn *, uint32_t rate, void *user, uint32_t count) {
            offered *o = static_cast<offered *>(user);
            o->calls++;
            o->rate = rate;
            o->count = count;
        });
        c->now = 10000;
        c->srtt = c->min_rtt = 100;
        cc_rate_report(c);
    }
    void next() { c->now += 200, cc_rate_report(c); }
};

} // namespace

// The room left for repairs is the path's 90% less what the connection sends other than its
// repairs: more repairs on a lossier path must not take protection away.
TEST(AnlCcReport, SpareRateLeavesRepairsOut)
{
    struct row {
        const char *what;
        uint64_t sent, repairs; // bytes over the 200 ms
        uint32_t want;
    } rows[] = {
        {"no repairs", 100000, 0, 900000 - 500000},
        {"some repairs", 100000, 40000, 900000 - 300000},
        {"mostly repairs", 100000, 90000, 900000 - 50000},
        {"more than the room", 200000, 0, 0},
    };
    for (const row &r : rows) {
        report_conn k;
        k.set_bw(1000000);
        k.c->sent_bytes += r.sent;
        k.c->repair_bytes += r.repairs;
        k.next();
        EXPECT_EQ(k.c->cc.spare_known, 1) << r.what;
        EXPECT_EQ(k.c->cc.spare_rate, r.want) << r.what; // the first value is taken as it is
    }
}

// A shared path leaves no room: the spare rate is 0 and what the repair bucket saved goes;
// a debt stays to be paid off.
TEST(AnlCcReport, SharedModeEmptiesARepairBucketButKeepsADebt)
{
    for (int64_t bucket : {int64_t(50000), int64_t(0), int64_t(-3000)}) {
        report_conn k;
        k.set_bw(1000000);
        k.c->cc.shared_mode = 1;
        k.c->cc.spare_rate = 123456;
        k.c->repair_bucket = bucket;
        k.next();
        EXPECT_EQ(k.c->cc.spare_rate, 0u) << bucket;
        EXPECT_EQ(k.c->repair_bucket, bucket > 0 ? 0 : bucket);
    }
}

// The rate callback hears the first target whatever it is, then only moves of 5% or more.
TEST(AnlCcReport, OffersTheFirstTargetThenMovesOfFivePercent)
{
    struct row {
        const char *what;
        int reported;     // a rate was offered before (the last one, kept even when forgotten: 900000)
        uint32_t target;  // a multiple of 9: the report's cap is 9/10 of the bandwidth
        int offered;
    } rows[] = {
        {"first", 0, 900000, 1},
        {"same", 1, 900000, 0},
        {"up 5%", 1, 945000, 1},
        {"up just under 5%", 1, 944991, 0},
        {"down 5%", 1, 855000, 1},
        {"down just under 5%", 1, 855009, 0},
    };
    for (const row &r : rows) {
        report_conn k;
        anl_cc_report &rep = k.c->cc.rep;
        rep.count = 7;
        rep.reported = (uint8_t)r.reported;
        rep.last_reported = 900000;
        rep.have_target = 1;
        rep.target = 4000000000u; // the cap decides
        rep.efficiency = 256;
        k.set_bw(r.target / 9 * 10);
        k.next();
        EXPECT_EQ(rep.target, r.target) << r.what;
        EXPECT_EQ(k.seen.calls, r.offered) << r.what;
        if (r.offered) {
            EXPECT_EQ(k.seen.rate, r.target) << r.what;
            EXPECT_EQ(k.seen.count, 7u) << r.what;
            EXPECT_EQ(rep.last_reported, r.target) << r.what;
        } else {
            EXPECT_EQ(rep.last_reported, 900000u) << r.what;
        }
        EXPECT_EQ(rep.count, 8u) << r.what;
    }
}

} // namespace anl_cc_test
