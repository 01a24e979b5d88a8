// One connection busy both ways at once over a simulated lossy path, as a call's tunnel is when
// an upload and a download share it: data each way on the one stream. The download fills the
// queue on its way back, which the upload's acknowledgements cross; the upload's controller must
// not take that queue for its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "linksim.h"

namespace bidir_sim_test {

namespace {

constexpr uint32_t MTU = 1200;
constexpr int QUEUE_SEGS = 4000;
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

void app(linksim *sim, int side, anl_conn *c, void *arg)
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

void sample_tick(linksim *sim, void *arg)
{
    auto *w = static_cast<both_ways *>(arg);
    uint32_t ms = (uint32_t)(linksim_now_ns(sim) / 1000000);
    w->samples.push_back({ms, w->ends[0]->cc.bw, w->ends[1]->cc.bw, w->got[1], w->got[0]});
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

} // namespace

// 100 Mbit/s each way, a queue of one bandwidth-delay product, random loss each way; the
// download runs alone for 2 s, then the upload joins it. From 6 s on, the upload's controller
// keeps its estimate near the path's rate and both directions carry most of it. The queue that
// the download keeps on the way back delays the upload's acknowledgements; read as the upload's
// own queue (together with a lost datagram in a round) it pulled the upload's estimate down to a
// fifth to a third of the rate, for good, in three of these five draws of the link's randomness.
TEST(BidirSim, UploadBesideADownloadKeepsItsEstimateNearThePathRate)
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
        anl_config c0 = call_config(0), c1 = call_config(1);
        w.ends[0] = linksim_attach(sim, 0, &c0, 0xb1d1, app, &w);
        w.ends[1] = linksim_attach(sim, 1, &c1, 0xb1d1, app, &w);
        linksim_at(sim, w.upload_at_ms, upload_starts, &w);
        linksim_at(sim, 250, sample_tick, &w);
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

} // namespace bidir_sim_test
