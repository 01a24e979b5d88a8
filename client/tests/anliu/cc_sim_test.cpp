// The congestion controller over simulated paths: a rate policer, which drops what exceeds its
// rate without ever queueing (the long-term limiter must find its rate), traffic that does not
// yield, which fills the bottleneck queue (shared mode must switch on), and data both ways at
// once, whose queue on the way back is not the sender's own.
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

linksim *start_bulk(const linksim_cfg &lc, bulk &b)
{
    linksim *sim = linksim_new(&lc);
    anl_config c0 = anltest::call_config(0), c1 = anltest::call_config(1);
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

// ---- both ways at once ---------------------------------------------------------------------------
// One connection busy both ways over a lossy path, as a call's tunnel is when an upload and a
// download share it: data each way on the one stream. The download fills the queue on its way
// back, which the upload's acknowledgements cross; the upload's controller must not take that
// queue for its own.

namespace {

constexpr uint32_t CHUNK = 16384;

// Side 0 opens the stream and uploads from upload_at_ms on (a byte before, so that the stream
// reaches side 1); side 1 downloads on the same stream as soon as it has it. Sampled every 250 ms.
struct both_ways {
    uint32_t upload_at_ms = 0;
    anl_conn *ends[2] = {nullptr, nullptr};
    anl_stream *out[2] = {nullptr, nullptr};
    uint64_t got[2] = {0, 0}; // got[1]: the upload as side 1 read it
    struct sample {
        uint32_t ms;
        uint32_t up_bw, down_bw; // each sender's controller estimate (bytes/s)
        uint64_t up_got, down_got;
    };
    std::vector<sample> samples;
};

void both_ways_app(linksim *sim, int side, anl_conn *c, void *arg)
{
    static uint8_t chunk[CHUNK];
    static uint8_t buf[65536];
    auto *w = static_cast<both_ways *>(arg);
    w->ends[side] = c;
    if (side == 0 && !w->out[0]) {
        anl_stream_opt o;
        anl_stream_opt_default(&o, 0);
        o.tag = 1;
        o.stream_mode = 1;
        w->out[0] = anl_stream_open(c, &o, nullptr);
        if (w->out[0])
            anl_stream_send(w->out[0], chunk, 1);
    }
    int sending = side == 1 || tdiff(linksim_clock(sim), w->upload_at_ms) >= 0;
    while (sending && w->out[side] && anl_stream_waitsnd(w->out[side]) < QUEUE_SEGS &&
           anl_stream_send(w->out[side], chunk, CHUNK) == 0) {
    }
    anl_stream *ready[4];
    int n = anl_readable(c, ready, 4);
    for (int i = 0; i < n && i < 4; i++) {
        int k;
        while ((k = anl_stream_recv(ready[i], buf, sizeof buf)) > 0)
            w->got[side] += (uint64_t)k;
        if (side == 1 && !w->out[1] && ready[i] != anl_default_stream(c))
            w->out[1] = ready[i];
    }
}

void upload_starts(linksim *sim, void *) { linksim_kick(sim, 0, 0); }

void both_ways_tick(linksim *sim, void *arg)
{
    auto *w = static_cast<both_ways *>(arg);
    uint32_t ms = (uint32_t)(linksim_now_ns(sim) / 1000000);
    w->samples.push_back({ms, w->ends[0]->cc.bw, w->ends[1]->cc.bw, w->got[1], w->got[0]});
    linksim_at(sim, ms + 250, both_ways_tick, arg);
}

} // namespace

// 100 Mbit/s each way, a queue of one bandwidth-delay product, random loss each way; the
// download runs alone for 2 s, then the upload joins it. From 6 s on, the upload's controller
// keeps its estimate near the path's rate and both directions carry most of it. The queue that
// the download keeps on the way back delays the upload's acknowledgements; read as the upload's
// own queue (together with a lost datagram in a round) it pulled the upload's estimate down to a
// fifth to a third of the rate, for good, in three of these five draws of the link's randomness.
TEST(CcSim, UploadBesideADownloadKeepsItsEstimateNearThePathRate)
{
    struct row {
        uint32_t rtt_ms, loss_ppm, seed;
    } rows[] = {{20, 5000, 0}, {20, 5000, 2}, {20, 5000, 4}, {20, 5000, 6}, {40, 10000, 1}};
    for (const row &r : rows) {
        linksim_cfg lc{};
        lc.seed = 0xb1d1 + r.rtt_ms + r.seed * 7919;
        linksim_dir d{};
        d.rate_bps = 100000000;
        d.queue_bytes = (uint32_t)(d.rate_bps / 8 * r.rtt_ms / 1000);
        d.delay_us = r.rtt_ms * 500;
        d.loss_ppm = r.loss_ppm;
        lc.dir[0] = lc.dir[1] = d;
        linksim *sim = linksim_new(&lc);
        both_ways w;
        w.upload_at_ms = 2000;
        anl_config c0 = anltest::call_config(0), c1 = anltest::call_config(1);
        w.ends[0] = linksim_attach(sim, 0, &c0, 0xb1d1, both_ways_app, &w);
        w.ends[1] = linksim_attach(sim, 1, &c1, 0xb1d1, both_ways_app, &w);
        linksim_at(sim, w.upload_at_ms, upload_starts, &w);
        linksim_at(sim, 250, both_ways_tick, &w);
        linksim_run(sim, 16000);
        linksim_free(sim);

        const double rate = 100e6 / 8; // bytes/s, headers included
        const both_ways::sample *from = nullptr, *to = &w.samples.back();
        std::vector<uint32_t> up_bw;
        uint32_t down_least = UINT32_MAX;
        for (const auto &s : w.samples) {
            if (s.ms < 6000)
                continue;
            if (!from)
                from = &s;
            up_bw.push_back(s.up_bw);
            down_least = std::min(down_least, s.down_bw);
        }
        ASSERT_TRUE(from);
        const char *at = " ms RTT, draw ";
        EXPECT_GE(*std::min_element(up_bw.begin(), up_bw.end()), rate / 2)
            << r.rtt_ms << at << r.seed << ": the upload's least estimate";
        EXPECT_GE(down_least, rate / 2) << r.rtt_ms << at << r.seed << ": the download's least estimate";
        std::nth_element(up_bw.begin(), up_bw.begin() + (long)up_bw.size() / 2, up_bw.end());
        EXPECT_GE(up_bw[up_bw.size() / 2], rate * 8 / 10) << r.rtt_ms << at << r.seed << ": the upload's median estimate";
        double secs = (to->ms - from->ms) / 1000.0;
        EXPECT_GE((double)(to->up_got - from->up_got) / secs, rate * 7 / 10) << r.rtt_ms << at << r.seed << ": upload";
        EXPECT_GE((double)(to->down_got - from->down_got) / secs, rate * 7 / 10) << r.rtt_ms << at << r.seed << ": download";
    }
}

} // namespace cc_sim_test
