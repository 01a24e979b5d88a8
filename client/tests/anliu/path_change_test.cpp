// A transfer whose path dies under a full window and is replaced by a narrower one with a short
// queue, as when a call's direct path is cut and its data moves to a relay: the owner says the
// path changed, and the transfer goes on at the new path's pace instead of stalling on timers
// backed off on the dead path.
#include <gtest/gtest.h>

#include <string>

#include "anl_testseal.h"
#include "linksim.h"

using namespace anltest;

namespace path_change_test {

namespace {

uint8_t byte_at(uint64_t i) { return (uint8_t)(i * 167 + (i >> 11) * 3 + 5); }

struct flow {
    uint64_t total = 48u << 20;
    anl_stream *out = nullptr;
    uint64_t sent = 0, got = 0;
    bool corrupt = false;
    uint64_t done_ms = 0, switch_ms = 0;
    anl_conn *ends[2] = {nullptr, nullptr};
};

void app(linksim *sim, int side, anl_conn *c, void *arg)
{
    auto *f = static_cast<flow *>(arg);
    static uint8_t buf[65536];
    if (side == 0) {
        if (!f->out) {
            anl_stream_opt o;
            anl_stream_opt_default(&o, 0);
            o.tag = 1;
            o.stream_mode = 1;
            o.send_window = o.recv_window = 4096;
            f->out = anl_stream_open(c, &o, nullptr);
            ASSERT_NE(f->out, nullptr);
        }
        while (f->sent < f->total && anl_stream_waitsnd(f->out) < 8192) {
            uint64_t n = std::min<uint64_t>(16384, f->total - f->sent);
            for (uint64_t i = 0; i < n; i++)
                buf[i] = byte_at(f->sent + i);
            ASSERT_EQ(anl_stream_send(f->out, buf, (long)n), 0);
            f->sent += n;
        }
        return;
    }
    anl_stream *ready[4];
    int n = anl_readable(c, ready, 4);
    for (int k = 0; k < n && k < 4; k++) {
        if (ready[k] == anl_default_stream(c))
            continue;
        int got;
        while ((got = anl_stream_recv(ready[k], buf, sizeof buf)) > 0) {
            for (int i = 0; i < got; i++)
                f->corrupt |= buf[i] != byte_at(f->got + (uint64_t)i);
            f->got += (uint64_t)got;
        }
    }
    if (f->got == f->total || f->corrupt) {
        f->done_ms = linksim_now_ns(sim) / 1000000;
        linksim_stop(sim);
    }
}

// Runs the transfer: a fast path that goes dark at 0.2 s, and from switch_ms on a narrower path
// whose queue holds about 200 datagrams; both ends are told of the change at the switch.
// Returns the milliseconds from the switch to the end, or 0 when the transfer did not finish
// in two minutes (or before the switch).
uint64_t run(flow &f, int *tx_state)
{
    linksim_cfg lc{};
    lc.seed = 21;
    linksim_dir fast{};
    fast.rate_bps = 1000000000;
    fast.queue_bytes = 4u << 20;
    fast.delay_us = 1000;
    lc.dir[0] = lc.dir[1] = fast;
    linksim *sim = linksim_new(&lc);
    anl_config c0 = config(0), c1 = config(1);
    c0.mtu = c1.mtu = 1200;
    f.ends[0] = linksim_attach(sim, 0, &c0, 0x7171, app, &f);
    f.ends[1] = linksim_attach(sim, 1, &c1, 0x7171, app, &f);
    EXPECT_NE(f.ends[0], nullptr);
    EXPECT_NE(f.ends[1], nullptr);
    f.switch_ms = 3200;
    linksim_blackout(sim, -1, 200, f.switch_ms);
    linksim_dir narrow{};
    narrow.rate_bps = 200000000;
    narrow.queue_bytes = 256 * 1024;
    narrow.delay_us = 3000;
    linksim_set_dir(sim, f.switch_ms, 0, &narrow);
    linksim_set_dir(sim, f.switch_ms, 1, &narrow);
    linksim_at(sim, f.switch_ms, [](linksim *, void *arg) {
        for (anl_conn *c : static_cast<flow *>(arg)->ends)
            anl_path_changed(c);
    }, &f);
    linksim_run(sim, 120000);
    *tx_state = anl_state(f.ends[0]);
    linksim_free(sim);
    return f.got == f.total && f.done_ms > f.switch_ms ? f.done_ms - f.switch_ms : 0;
}

TEST(AnlPathChange, TheTransferGoesOnAtTheNewPathsPace)
{
    flow f;
    int state = 0;
    uint64_t ms = run(f, &state);
    ASSERT_FALSE(f.corrupt);
    EXPECT_EQ(state, 0);
    ASSERT_GT(ms, 0u) << "received " << f.got << " of " << f.total;
    // What was left after the first 0.2 s takes about a second and a half at 200 Mbit/s; allow
    // for the restart from the initial window. Resends held back by the back-off learnt on the
    // dead path took over 50 s here.
    EXPECT_LT(ms, 4000u);
}

} // namespace

} // namespace path_change_test
