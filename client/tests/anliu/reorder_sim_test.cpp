// Paths whose delay varies, as on Wi-Fi, cellular links or several routes at once: a share of
// the datagrams each way arrives 7 ms later than the rest, so that later ones overtake them, on
// paths whose whole RTT is shorter than that lateness or longer. A bulk transfer keeps most of
// the link's rate: late datagrams are not taken for lost for long, and the window is not sized
// by the RTT of the few that overtook.
#include <gtest/gtest.h>

#include <string>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "linksim.h"

namespace reorder_sim_test {

namespace {

constexpr uint32_t LATE_US = 7000;
constexpr uint32_t RUN_MS = 8000, MEASURE_FROM_MS = 3000;

struct bulk {
    anl_conn *tx = nullptr;
    anl_stream *out = nullptr;
    uint64_t got = 0, got_at_measure = 0;
};

void bulk_app(linksim *, int side, anl_conn *c, void *arg)
{
    auto *b = static_cast<bulk *>(arg);
    linksim_bulk(side, c, &b->out, 4000, &b->got);
}

struct outcome {
    double share;       // goodput over the link's rate, headers and resends counted against it
    double resent;      // segments resent per segment sent
};

outcome run(uint32_t mbps, uint32_t rtt_ms, uint32_t late_share_pct, uint32_t loss_ppm, uint64_t seed)
{
    linksim_cfg lc{};
    lc.seed = seed;
    linksim_dir d{};
    d.rate_bps = (uint64_t)mbps * 1000000;
    d.delay_us = rtt_ms * 500;
    d.queue_bytes = (uint32_t)(d.rate_bps / 8 * (rtt_ms > 5 ? rtt_ms : 5) / 1000);
    d.reorder_ppm = late_share_pct * 10000;
    d.reorder_us = LATE_US;
    d.loss_ppm = loss_ppm;
    lc.dir[0] = lc.dir[1] = d;
    linksim *sim = linksim_new(&lc);
    bulk b;
    anl_config c0 = anltest::call_config(0), c1 = anltest::call_config(1);
    b.tx = linksim_attach(sim, 0, &c0, 0x7e0e, bulk_app, &b);
    linksim_attach(sim, 1, &c1, 0x7e0e, bulk_app, &b);
    linksim_at(sim, MEASURE_FROM_MS, [](linksim *, void *arg) {
        auto *p = static_cast<bulk *>(arg);
        p->got_at_measure = p->got;
    }, &b);
    linksim_run(sim, RUN_MS);
    uint64_t firsts = 0;
    for (const anl_stream *st = b.tx->list_head; st; st = st->lnext)
        firsts += st->snd_nxt;
    outcome o;
    o.share = (double)(b.got - b.got_at_measure) * 8 / ((RUN_MS - MEASURE_FROM_MS) / 1000.0) / (double)d.rate_bps;
    o.resent = firsts ? (double)b.tx->retrans / (double)firsts : 0;
    linksim_free(sim);
    return o;
}

} // namespace

// One-way delays of 1 ms (the lateness is over three RTTs) and 10 ms, with the late share from
// a few datagrams to nearly all (then the few that come early overtake the rest), at least 0.7
// of the rate. With random loss besides, the loss is still found and repaired in time.
TEST(ReorderSim, APathWhoseDelayVariesKeepsMostOfItsRate)
{
    struct row {
        uint32_t rtt_ms, late_pct, loss_ppm;
        double least;
    } rows[] = {
        {2, 5, 0, 0.7},  {2, 20, 0, 0.7},  {2, 50, 0, 0.7}, {2, 95, 0, 0.7},
        {20, 50, 0, 0.7}, {20, 95, 0, 0.7}, {2, 20, 10000, 0.6},
    };
    for (const row &r : rows) {
        std::string what = "RTT " + std::to_string(r.rtt_ms) + " ms, " + std::to_string(r.late_pct) +
                           "% late, loss " + std::to_string(r.loss_ppm) + " ppm";
        outcome o = run(50, r.rtt_ms, r.late_pct, r.loss_ppm, 0x7e0e0000u + r.rtt_ms * 131 + r.late_pct + r.loss_ppm);
        EXPECT_GE(o.share, r.least) << what;
        // Each late datagram is resent at most once while the window learns its lateness.
        EXPECT_LT(o.resent, 0.25) << what;
    }
}

} // namespace reorder_sim_test
