// The long-term limiter's probe through intervals whose RTT grew, driven by hand-made round ends:
// what the interval's rounds carried tells a queue at the bottleneck (full rounds) from the
// receiver's flush delay on lone datagrams (a few per round, at a policed rate).
#include <gtest/gtest.h>

#include <string>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"

using namespace anltest;

namespace anl_cc_lt_test {

namespace {

constexpr uint32_t MIN_RTT_MS = 40, ROUND_MS = 80, ROUNDS = 4; // one interval: 4 rounds, 320 ms

struct round_bytes {
    uint64_t sent, delivered, lost;
    uint32_t rtt_ms; // the round's smallest RTT
};

// A limiter probing at step 5 (lt_rate x 9/4) from rate, with a reference loss of 4/1000.
anl_conn *probing(uint32_t rate)
{
    anl_config cfg = config(0);
    anl_conn *c = anl_create(0x4c54, &cfg, nullptr);
    EXPECT_NE(c, nullptr);
    c->now = 100000;
    c->interval = 20;
    c->avg_pkt = 1000;
    c->min_rtt = c->srtt = MIN_RTT_MS;
    c->min_rtt_ts = c->now;
    c->cc.phase = CC_PROBE_BW;
    c->cc.full_bw_reached = 1;
    anl_cc_lt &l = c->cc.lt;
    l.started = 1;
    l.start_ts = c->now;
    l.mode = 3;
    l.step = 5;
    l.rate = rate;
    l.ref_loss = 4;
    l.probe_hold = 8;
    return c;
}

void run_interval(anl_conn *c, const round_bytes &r)
{
    for (uint32_t i = 0; i < ROUNDS; i++) {
        c->now += ROUND_MS;
        c->round_sent_bytes = r.sent;
        c->round_delivered_bytes = r.delivered;
        c->round_lost_bytes = r.lost;
        c->last_round_rtt_min = r.rtt_ms;
        cc_lt_round_end(c, 0);
    }
}

} // namespace

// Two intervals each, all RTT-inflated on a 40 ms path. Full rounds (a queue that a transfer at
// the path's rate keeps, as through a burst of loss, or another flow on the path) never fail the
// probe, however lossy or short of the probe rate they are, but raise it when they are clean;
// rounds of a few datagrams are judged on their loss.
TEST(AnlCcLt, AProbeIsJudgedThroughRttGrowthOnlyWhenItsRoundsWereAFewDatagrams)
{
    struct row {
        const char *what;
        uint32_t rate;
        round_bytes r;
        uint8_t mode, step; // after both intervals
    } rows[] = {
        // Probe rate 2.25 MB/s: 180 KB a round.
        {"full rounds, lossy", 1000000, {180000, 100000, 80000, 70}, 3, 5},
        {"full rounds, sending short of the probe", 1000000, {120000, 120000, 0, 70}, 3, 5},
        {"full rounds, clean at the probe rate", 1000000, {180000, 180000, 0, 70}, 3, 7},
        // Probe rate 67.5 KB/s: about 5 datagrams a round, answered at the receiver's flush.
        {"a few datagrams a round, clean", 30000, {5400, 5400, 0, 55}, 3, 7},
        {"a few datagrams a round, lossy", 30000, {5400, 3000, 2400, 55}, 2, 5},
    };
    for (const row &r : rows) {
        anl_conn *c = probing(r.rate);
        ASSERT_TRUE(cc_rtt_inflated(c, r.r.rtt_ms)) << r.what;
        run_interval(c, r.r);
        run_interval(c, r.r);
        EXPECT_EQ(c->cc.lt.mode, r.mode) << r.what;
        EXPECT_EQ(c->cc.lt.step, r.step) << r.what;
        if (r.mode == 3) {
            EXPECT_EQ(c->cc.lt.rate, r.rate) << r.what;
        }
        anl_release(c);
    }
}

} // namespace anl_cc_lt_test
