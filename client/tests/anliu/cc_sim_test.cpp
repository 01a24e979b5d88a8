// The congestion controller over simulated paths: a rate policer, which drops what exceeds its
// rate without ever queueing (the long-term limiter must find its rate), and traffic that does
// not yield, which fills the bottleneck queue (shared mode must switch on).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "linksim.h"

namespace cc_sim_test {

namespace {

constexpr uint32_t MTU = 1200;
constexpr int QUEUE_SEGS = 4000;

// One bulk transfer, side 0 to side 1, sampled every 250 ms.
struct bulk {
    anl_conn *tx = nullptr;
    anl_stream *out = nullptr;
    uint64_t got = 0;
    struct sample {
        uint32_t ms;
        uint8_t lt_mode, shared;
        uint32_t lt_rate;
        uint64_t got;
    };
    std::vector<sample> samples;
};

void bulk_app(linksim *, int side, anl_conn *c, void *arg)
{
    auto *b = static_cast<bulk *>(arg);
    linksim_bulk(side, c, &b->out, QUEUE_SEGS, &b->got);
}

void sample_tick(linksim *sim, void *arg)
{
    auto *b = static_cast<bulk *>(arg);
    uint32_t ms = (uint32_t)(linksim_now_ns(sim) / 1000000);
    const anl_cc &m = b->tx->cc;
    b->samples.push_back({ms, m.lt.mode, m.shared_mode, m.lt.rate, b->got});
    linksim_at(sim, ms + 250, sample_tick, arg);
}

anl_config call_config(uint32_t role)
{
    anl_config c = anltest::config(role);
    c.mtu = MTU;
    c.keepalive = 15000;
    c.idle_timeout = 60000;
    return c;
}

linksim *start_bulk(const linksim_cfg &lc, bulk &b)
{
    linksim *sim = linksim_new(&lc);
    anl_config c0 = call_config(0), c1 = call_config(1);
    b.tx = linksim_attach(sim, 0, &c0, 0x7a7a, bulk_app, &b);
    linksim_attach(sim, 1, &c1, 0x7a7a, bulk_app, &b);
    linksim_at(sim, 250, sample_tick, &b);
    return sim;
}

} // namespace

namespace {

// Traffic that never yields: every millisecond, datagrams of MTU bytes at a fixed share of the
// link, injected ahead of side 1 (which refuses them).
struct flood {
    uint32_t gap_us = 0;
};

void flood_tick(linksim *sim, void *arg)
{
    static const uint8_t junk[MTU] = {};
    auto *f = static_cast<flood *>(arg);
    linksim_inject(sim, 0, junk, (int)MTU);
    linksim_at_us(sim, linksim_now_ns(sim) / 1000 + f->gap_us, flood_tick, arg);
}

} // namespace

// A policer well below the link's rate: its drops come without any RTT growth, so only the
// long-term limiter can find the rate. It engages within seconds (a few dozen round trips) and from then on holds
// (or probes from) a rate within 25% of the policed one, headers included.
TEST(CcSim, PolicedPathHoldsTheLimiterNearThePolicedRate)
{
    struct row {
        uint32_t police_mbps, rtt_ms;
    } rows[] = {{5, 40}, {10, 40}, {10, 100}};
    for (const row &r : rows) {
        linksim_cfg lc{};
        lc.seed = 11 + r.police_mbps + r.rtt_ms;
        linksim_dir d{};
        d.rate_bps = 100000000;
        d.queue_bytes = (uint32_t)(d.rate_bps / 8 * r.rtt_ms / 1000);
        d.delay_us = r.rtt_ms * 500;
        lc.dir[0] = lc.dir[1] = d;
        lc.dir[0].police_bps = (uint64_t)r.police_mbps * 1000000;
        lc.dir[0].police_burst = 32 * 1024;
        bulk b;
        linksim *sim = start_bulk(lc, b);
        linksim_run(sim, 25000);
        EXPECT_GT(linksim_get_stats(sim)->dir[0].police_drops, 0u);
        EXPECT_EQ(linksim_get_stats(sim)->dir[0].queue_drops, 0u) << "the policer is the only bottleneck";
        linksim_free(sim);

        const double policed = r.police_mbps * 1e6 / 8;
        size_t engaged = b.samples.size();
        for (size_t i = 0; i < b.samples.size(); i++)
            if (b.samples[i].lt_mode) {
                engaged = i;
                break;
            }
        ASSERT_LT(engaged, b.samples.size()) << r.police_mbps << " Mbit/s: the limiter never engaged";
        EXPECT_LE(b.samples[engaged].ms, 15000u) << r.police_mbps;
        int off = 0;
        for (size_t i = engaged; i < b.samples.size(); i++) {
            const auto &s = b.samples[i];
            if (!s.lt_mode) {
                off++;
                continue;
            }
            EXPECT_NEAR(s.lt_rate, policed, policed / 4) << r.police_mbps << " Mbit/s at " << s.ms << " ms";
        }
        EXPECT_EQ(off, 0) << r.police_mbps << " Mbit/s: the limiter let go on a path that stayed policed";
    }
}

// Traffic that never yields (120% of the link, evenly spaced) arrives after 5 s and keeps the
// bottleneck queue full: within a few detection windows the connection switches shared mode
// on. Half the link taken by the same traffic leaves room, no standing queue, and no switch.
TEST(CcSim, TrafficThatNeverYieldsSwitchesSharedModeOn)
{
    struct row {
        uint32_t flood_pct;
        bool shared;
    } rows[] = {{0, false}, {50, false}, {120, true}};
    for (const row &r : rows) {
        const uint64_t rate = 20000000;
        linksim_cfg lc{};
        lc.seed = 12;
        linksim_dir d{};
        d.rate_bps = rate;
        d.queue_bytes = (uint32_t)(rate / 8 * 80 / 1000); // two BDPs
        d.delay_us = 20000;
        lc.dir[0] = lc.dir[1] = d;
        bulk b;
        flood f;
        f.gap_us = r.flood_pct ? (uint32_t)((MTU + LINKSIM_HEADER_BYTES) * 8 * 1000000ull * 100 / rate / r.flood_pct) : 0;
        linksim *sim = start_bulk(lc, b);
        if (r.flood_pct)
            linksim_at(sim, 5000, flood_tick, &f);
        linksim_run(sim, 30000);
        linksim_free(sim);
        uint32_t switched_at = 0;
        for (const auto &s : b.samples)
            if (s.shared && !switched_at)
                switched_at = s.ms;
        EXPECT_EQ(switched_at != 0, r.shared) << r.flood_pct << "%: switched at " << switched_at << " ms";
        if (r.shared) {
            EXPECT_LE(switched_at, 25000u) << r.flood_pct;
        }
    }
}

} // namespace cc_sim_test
