// A fresh connection's start-up over simulated short paths: the window it grows into must match
// what the path holds (its delay times its rate, plus the bottleneck's queue), whatever the flush
// interval, so that the first second resends next to nothing and still fills the link.
#include <gtest/gtest.h>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "linksim.h"

namespace startup_sim_test {

namespace {

constexpr uint32_t MTU = 1200;
constexpr int QUEUE_SEGS = 6000;

// One bulk transfer from side 0; the receiver reads everything.
struct startup_bulk {
    anl_stream *out = nullptr;
    anl_conn *tx = nullptr;
    uint64_t resent = 0, firsts = 0, drops = 0; // the first second's figures
};

void startup_app(linksim *, int side, anl_conn *c, void *arg)
{
    linksim_bulk(side, c, &static_cast<startup_bulk *>(arg)->out, QUEUE_SEGS, nullptr);
}

void first_second_end(linksim *sim, void *arg)
{
    auto *b = static_cast<startup_bulk *>(arg);
    b->resent = b->tx->retrans;
    for (const anl_stream *s = b->tx->list_head; s; s = s->lnext)
        b->firsts += s->snd_nxt;
    b->drops = linksim_get_stats(sim)->dir[0].queue_drops;
    linksim_stop(sim);
}

} // namespace

// The ends flush every 20 ms, as a call's do, on paths far shorter than that. The bottleneck
// queue holds one bandwidth-delay product. Within its first second the flow resends less than
// 1% of what it sent for the first time and still sends at least 80% of the link's capacity.
TEST(StartupSim, FirstSecondOnShortPathsResendsUnderOnePercent)
{
    struct row {
        uint32_t mbps, rtt_ms;
    } rows[] = {{1000, 2}, {300, 2}, {1000, 4}};
    for (const row &r : rows) {
        linksim_cfg lc{};
        lc.seed = 0x5747 + r.mbps + r.rtt_ms;
        linksim_dir d{};
        d.rate_bps = (uint64_t)r.mbps * 1000000;
        d.delay_us = r.rtt_ms * 500;
        d.queue_bytes = (uint32_t)(d.rate_bps / 8 * r.rtt_ms / 1000);
        lc.dir[0] = lc.dir[1] = d;
        linksim *sim = linksim_new(&lc);
        anl_config c0 = anltest::config(0), c1 = anltest::config(1);
        c0.mtu = c1.mtu = MTU;
        ASSERT_EQ(c0.interval, 20);
        startup_bulk b;
        b.tx = linksim_attach(sim, 0, &c0, 0x5747, startup_app, &b);
        linksim_attach(sim, 1, &c1, 0x5747, startup_app, &b);
        linksim_at(sim, 1000, first_second_end, &b);
        linksim_run(sim, 1001);
        linksim_free(sim);

        uint64_t capacity = d.rate_bps / 8 / (MTU + LINKSIM_HEADER_BYTES);
        EXPECT_LT(b.resent * 100, b.firsts) << r.mbps << " Mbit/s, " << r.rtt_ms << " ms: resent " << b.resent
                                            << " of " << b.firsts << ", " << b.drops << " dropped at the bottleneck";
        EXPECT_GE(b.firsts * 10, capacity * 8) << r.mbps << " Mbit/s, " << r.rtt_ms << " ms: sent " << b.firsts
                                               << " of a capacity of " << capacity << " datagrams";
    }
}

} // namespace startup_sim_test
