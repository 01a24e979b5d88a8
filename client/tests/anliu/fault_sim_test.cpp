// A bulk transfer through a burst of loss, on each kind of path: once the burst ends the data
// flows again at a fair share of the path, not at the rate the loss left behind; and once there is
// nothing left to send, the connection sleeps until its next deadline whatever state the transfer
// left its congestion control in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "linksim.h"

using namespace anltest;

namespace fault_sim_test {

namespace {

constexpr uint32_t SEG = 1000;

struct bulk {
    linksim *sim = nullptr;
    anl_conn *a = nullptr, *b = nullptr;
    bool sending = true;
    uint64_t got = 0;
};

void app(linksim *, int side, anl_conn *c, void *arg)
{
    auto *t = static_cast<bulk *>(arg);
    uint8_t buf[8192];
    if (side == 0) {
        memset(buf, 0x5a, SEG);
        while (t->sending && anl_waitsnd(c) < 256 && anl_send(c, buf, SEG) == 0) {
        }
        return;
    }
    int n;
    while ((n = anl_recv(c, buf, sizeof buf)) > 0)
        t->got += (uint64_t)n;
}

void stop_sending(linksim *, void *arg) { static_cast<bulk *>(arg)->sending = false; }

// 20 Mbit/s each way, 40 ms round trip; the kinds differ in what the path adds.
enum { LOSS, QUEUE, REORDER, JITTER };
const char *const kKinds[] = {"loss", "queue", "reorder", "jitter"};

linksim_dir path(int kind)
{
    linksim_dir d{};
    d.rate_bps = 20000000;
    d.queue_bytes = 128 * 1024;
    d.delay_us = 20000;
    if (kind == QUEUE)
        d.queue_bytes = 24 * 1024;
    if (kind == REORDER)
        d.reorder_ppm = 20000, d.reorder_us = 15000;
    if (kind == JITTER)
        d.jitter_us = 10000;
    return d;
}

void open_bulk(bulk &t, const linksim_cfg &lc)
{
    t.sim = linksim_new(&lc);
    linksim_set_next_wake(t.sim, true); // ends sleep while quiet, as a call's do
    anl_config c0 = call_config(0), c1 = call_config(1);
    t.a = linksim_attach(t.sim, 0, &c0, 0x4242, app, &t);
    t.b = linksim_attach(t.sim, 1, &c1, 0x4242, app, &t);
    ASSERT_NE(t.a, nullptr);
    ASSERT_NE(t.b, nullptr);
    linksim_kick(t.sim, 0, 0);
}

// Wake-ups of both ends over span_ms of simulated time from now on.
uint64_t wakes_over(linksim *sim, uint64_t from_ms, uint64_t span_ms)
{
    uint64_t before = linksim_get_stats(sim)->wakes;
    linksim_run(sim, from_ms + span_ms);
    return linksim_get_stats(sim)->wakes - before;
}

constexpr uint64_t IDLE_SPAN_MS = 30000;
constexpr uint64_t IDLE_WAKES_MAX = 20; // keepalives and their answers: a few per 15 s per end

// Two bulk transfers of streams that keep the sender's queue full: the first from the start, the
// second once it is started (flow 1), sharing the path's bottleneck.
struct shared {
    anl_conn *first = nullptr;
    anl_stream *out[2] = {};
    uint64_t got[2] = {};
};

void shared_app0(linksim *, int side, anl_conn *c, void *arg)
{
    auto *t = static_cast<shared *>(arg);
    linksim_bulk(side, c, &t->out[0], 4000, &t->got[0]);
}

void shared_app1(linksim *, int side, anl_conn *c, void *arg)
{
    auto *t = static_cast<shared *>(arg);
    linksim_bulk(side, c, &t->out[1], 4000, &t->got[1]);
}

void second_start(linksim *sim, void *arg)
{
    anl_config c0 = call_config(0), c1 = call_config(1);
    linksim_attach_flow(sim, 1, 0, &c0, 0x5151, shared_app1, arg);
    linksim_attach_flow(sim, 1, 1, &c1, 0x5151, shared_app1, arg);
}

} // namespace

// 20 s of 30% loss each way under a transfer, then a clean path again for 15 s, then nothing to
// send. Loss of that kind looks like a rate policer, so the long-term limiter may engage at what
// little got through; once the loss is gone it must climb off it (whatever the round trips read:
// at such a rate each round is a few datagrams, acknowledged late). After the transfer both ends
// sleep until their keepalives.
TEST(AnlFault, AfterALossBurstTheTransferRecoversAndThenSleeps)
{
    for (int kind = LOSS; kind <= JITTER; kind++) {
        for (uint64_t seed = 1; seed <= 8; seed++) {
            SCOPED_TRACE(std::string(kKinds[kind]) + " seed " + std::to_string(seed));
            linksim_cfg lc{};
            lc.seed = seed;
            lc.dir[0] = lc.dir[1] = path(kind);
            bulk t;
            open_bulk(t, lc);
            linksim_dir bad = path(kind);
            bad.loss_ppm = 300000;
            for (int dir = 0; dir < 2; dir++) {
                linksim_set_dir(t.sim, 5000, dir, &bad);
                linksim_set_dir(t.sim, 25000, dir, &lc.dir[dir]);
            }
            linksim_at(t.sim, 40000, stop_sending, &t);
            linksim_run(t.sim, 25000);
            uint64_t at_end = t.got;
            linksim_run(t.sim, 40000);
            double mb = (double)(t.got - at_end) / 1e6;
            printf("%-7s seed %llu: %5.1f MB in the 15 s after the burst\n", kKinds[kind],
                   (unsigned long long)seed, mb);
            // The path carries 37 MB in 15 s; a limiter stuck at the burst's rate, about 0.8.
            EXPECT_GE(mb, 2.0);
            linksim_run(t.sim, 45000);
            EXPECT_LE(wakes_over(t.sim, 45000, IDLE_SPAN_MS), IDLE_WAKES_MAX);
            EXPECT_EQ(anl_state(t.a), 0);
            EXPECT_EQ(anl_state(t.b), 0);
            linksim_free(t.sim);
        }
    }
}

// The same burst, and then a second transfer starts on the path and shares its bottleneck for
// 40 s. The queue that the two keep there makes the first one's round trips read grown: the
// long-term limit that the burst left must still be let go, and the first take a fair share
// rather than what the limit allows beside a newcomer that has none.
TEST(AnlFault, AfterALossBurstATransferTakesItsShareBesideANewcomer)
{
    for (uint64_t seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        linksim_cfg lc{};
        lc.seed = seed;
        lc.dir[0] = lc.dir[1] = path(LOSS);
        linksim *sim = linksim_new(&lc);
        shared t;
        anl_config c0 = call_config(0), c1 = call_config(1);
        t.first = linksim_attach(sim, 0, &c0, 0x4242, shared_app0, &t);
        ASSERT_NE(linksim_attach(sim, 1, &c1, 0x4242, shared_app0, &t), nullptr);
        ASSERT_NE(t.first, nullptr);
        linksim_dir bad = path(LOSS);
        bad.loss_ppm = 300000;
        for (int dir = 0; dir < 2; dir++) {
            linksim_set_dir(sim, 5000, dir, &bad);
            linksim_set_dir(sim, 25000, dir, &lc.dir[dir]);
        }
        linksim_at(sim, 25000, second_start, &t);
        linksim_run(sim, 25000);
        uint64_t at_end = t.got[0];
        linksim_run(sim, 65000);
        double first = (double)(t.got[0] - at_end) / 1e6, second = (double)t.got[1] / 1e6;
        printf("seed %llu: %5.1f MB after the burst, the newcomer %5.1f MB\n", (unsigned long long)seed,
               first, second);
        // About 48 MB each when shared fairly. Held by the limit, the first got an eighth of what
        // the newcomer got.
        EXPECT_GE(first * 3, second);
        EXPECT_EQ(t.first->cc.lt.mode, 0);
        linksim_free(sim);
    }
}

// A transfer that ends while the sender measures the path's round trip (PROBE_RTT, 200 ms every
// ten seconds or so, and more often on a queue that will not drain) leaves nothing in flight, so
// no round can end: the probe still ends once its time is up, and the idle connection sleeps
// instead of ticking every flush interval for as long as it idles. (The burst above ends so for
// some seeds; here the state is set where the transfer left the connection idle.)
TEST(AnlFault, AConnectionLeftIdleInARoundTripProbeSleeps)
{
    linksim_cfg lc{};
    lc.seed = 9;
    lc.dir[0] = lc.dir[1] = path(LOSS);
    bulk t;
    open_bulk(t, lc);
    linksim_at(t.sim, 5000, stop_sending, &t);
    linksim_run(t.sim, 10000);
    anl_stats st;
    anl_get_stats(t.a, &st);
    ASSERT_EQ(st.inflight, 0u);
    t.a->cc.phase = CC_PROBE_RTT;
    t.a->cc.probe_rtt_armed = 0;
    linksim_kick(t.sim, 0, 0);
    linksim_run(t.sim, 11000);
    EXPECT_NE(t.a->cc.phase, CC_PROBE_RTT);
    EXPECT_LE(wakes_over(t.sim, 11000, IDLE_SPAN_MS), IDLE_WAKES_MAX);
    EXPECT_EQ(anl_state(t.a), 0);
    linksim_free(t.sim);
}

} // namespace fault_sim_test
