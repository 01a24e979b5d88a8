// A connection that sleeps while it is quiet (its owner re-arms at anl_next_wake, as a call
// does): an idle minute costs a handful of wake-ups instead of one per flush interval, and yet
// acknowledgements, resends, keepalives and later messages go as before.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "anl_testseal.h"
#include "linksim.h"

using namespace anltest;

namespace quiet_sim_test {

namespace {

constexpr uint32_t KEEPALIVE_MS = 15000, IDLE_MS = 60000;

// Side 0 sends `due` messages of MSG_LEN bytes at its next service over the default stream (a
// byte stream); side 1 checks every byte and notes when each message was complete.
constexpr uint32_t MSG_LEN = 3000; // three datagrams

struct chat {
    linksim *sim = nullptr;
    anl_conn *a = nullptr, *b = nullptr;
    uint32_t start_ms = 0;
    int due = 0;
    uint64_t sent = 0, got = 0;   // bytes
    std::vector<uint32_t> got_ms; // completion of each message, ms from the start
    bool corrupt = false;
};

uint8_t byte_at(uint64_t i) { return (uint8_t)(i * 29 + i / 251); }

void app(linksim *sim, int side, anl_conn *c, void *arg)
{
    auto *t = static_cast<chat *>(arg);
    uint8_t buf[MSG_LEN];
    if (side == 0) {
        for (; t->due > 0; t->due--) {
            for (uint32_t i = 0; i < MSG_LEN; i++)
                buf[i] = byte_at(t->sent + i);
            ASSERT_EQ(anl_send(c, buf, MSG_LEN), 0);
            t->sent += MSG_LEN;
        }
        return;
    }
    int n;
    while ((n = anl_recv(c, buf, sizeof buf)) > 0) {
        for (int i = 0; i < n; i++)
            t->corrupt |= buf[i] != byte_at(t->got + (uint64_t)i);
        t->got += (uint64_t)n;
        while (t->got >= (t->got_ms.size() + 1) * MSG_LEN)
            t->got_ms.push_back(linksim_clock(sim) - t->start_ms);
    }
}

// A message from side 0 at this time (ms), written from outside a service pass.
void send_later(linksim *sim, void *arg)
{
    auto *t = static_cast<chat *>(arg);
    t->due++;
    linksim_kick(sim, 0, 0);
}

linksim_dir path_20ms()
{
    linksim_dir d{};
    d.rate_bps = 50000000;
    d.queue_bytes = 256 * 1024;
    d.delay_us = 10000;
    return d;
}

void open_chat(chat &t, const linksim_cfg &lc, bool next_wake)
{
    t.sim = linksim_new(&lc);
    t.start_ms = lc.start_ms;
    linksim_set_next_wake(t.sim, next_wake);
    anl_config c0 = config(0), c1 = config(1);
    c0.keepalive = c1.keepalive = KEEPALIVE_MS;
    c0.idle_timeout = c1.idle_timeout = IDLE_MS;
    t.due = 1;
    t.a = linksim_attach(t.sim, 0, &c0, 0x7a7a, app, &t);
    t.b = linksim_attach(t.sim, 1, &c1, 0x7a7a, app, &t);
    ASSERT_NE(t.a, nullptr);
    ASSERT_NE(t.b, nullptr);
    linksim_kick(t.sim, 0, 0); // the first message
}

} // namespace

// The same exchange driven both ways: every message arrives, nothing is resent on a clean path,
// both ends stay alive through 100 s of silence (longer than the idle time-out: the keepalives
// carry it), and the quiet minute costs at most a few wake-ups per keepalive instead of 50 a
// second per end.
TEST(AnlQuiet, AnIdleConnectionSleepsUntilItsKeepaliveAndStillDeliversAtOnce)
{
    uint64_t wakes[2] = {0, 0};
    for (int sleepy = 0; sleepy < 2; sleepy++) {
        SCOPED_TRACE(sleepy ? "anl_next_wake" : "anl_check");
        linksim_cfg lc{};
        lc.seed = 7;
        lc.start_ms = 0xffff0000u; // the clock wraps during the silence
        lc.dir[0] = lc.dir[1] = path_20ms();
        chat t;
        open_chat(t, lc, sleepy);
        linksim_at(t.sim, 100000, send_later, &t);
        linksim_run(t.sim, 20000);
        uint64_t before = linksim_get_stats(t.sim)->wakes;
        linksim_run(t.sim, 80000); // 60 s with nothing to send
        wakes[sleepy] = linksim_get_stats(t.sim)->wakes - before;
        linksim_run(t.sim, 101000);
        ASSERT_EQ(t.got_ms.size(), 2u);
        EXPECT_FALSE(t.corrupt);
        EXPECT_LT(t.got_ms[0], 200u);
        // Sent at 100 s: one path delay later, not at the next keepalive.
        EXPECT_GE(t.got_ms[1], 100000u);
        EXPECT_LT(t.got_ms[1], 100100u);
        anl_stats sa, sb;
        anl_get_stats(t.a, &sa);
        anl_get_stats(t.b, &sb);
        EXPECT_EQ(anl_state(t.a), 0);
        EXPECT_EQ(anl_state(t.b), 0);
        EXPECT_EQ(sa.retrans, 0u); // the acknowledgements were not held back either
        EXPECT_EQ(sb.retrans, 0u);
        linksim_free(t.sim);
    }
    EXPECT_GT(wakes[0], 5000u);
    EXPECT_LE(wakes[1], 40u);
}

// Work that a quiet connection gets keeps it ticking until done: a message whose datagrams are
// lost in a blackout is resent by the retransmission timer, and a lost acknowledgement is
// repaired the same way, however long the connection slept before.
TEST(AnlQuiet, LossAfterASilenceIsRepairedByTheResendTimers)
{
    for (int dir = 0; dir < 2; dir++) {
        SCOPED_TRACE(dir == 0 ? "data lost" : "acknowledgements lost");
        linksim_cfg lc{};
        lc.seed = 11;
        lc.dir[0] = lc.dir[1] = path_20ms();
        chat t;
        open_chat(t, lc, true);
        linksim_at(t.sim, 40000, send_later, &t);
        linksim_blackout(t.sim, dir, 40000, 40300);
        linksim_run(t.sim, 45000);
        ASSERT_EQ(t.got_ms.size(), 2u);
        EXPECT_FALSE(t.corrupt);
        if (dir == 0) {
            EXPECT_GT(t.got_ms[1], 40300u); // only a resend could bring it
        }
        EXPECT_LT(t.got_ms[1], 42000u);
        anl_stats sa;
        anl_get_stats(t.a, &sa);
        EXPECT_GT(sa.retrans, 0u);
        EXPECT_EQ(sa.inflight, 0u); // everything acknowledged in the end
        linksim_free(t.sim);
    }
}

// A quiet connection takes no round-trip sample (its keepalives ask for no acknowledgement): the
// latest sample's age says how old the smoothed round trip is, and a new exchange makes it fresh
// again, across the clock's wrap.
TEST(AnlQuiet, TheRoundTripsAgeGrowsWhileQuietAndRenewsWithTraffic)
{
    linksim_cfg lc{};
    lc.seed = 5;
    lc.start_ms = 0xffff0000u;
    lc.dir[0] = lc.dir[1] = path_20ms();
    chat t;
    open_chat(t, lc, true);
    linksim_at(t.sim, 100000, send_later, &t);
    linksim_run(t.sim, 1000);
    anl_stats st;
    anl_get_stats(t.a, &st);
    ASSERT_GT(st.srtt, 0u);
    EXPECT_LT(st.rtt_age, 1000u);
    linksim_run(t.sim, 90000);
    anl_get_stats(t.a, &st);
    EXPECT_GT(st.srtt, 0u);
    EXPECT_GE(st.rtt_age, 60000u);
    EXPECT_LE(st.rtt_age, 90000u);
    linksim_run(t.sim, 101000);
    ASSERT_EQ(t.got_ms.size(), 2u);
    anl_get_stats(t.a, &st);
    EXPECT_LT(st.rtt_age, 1000u);
    linksim_free(t.sim);
}

// The default stream exists before the clock starts; its receiver reports follow the data
// wherever the clock starts, also in the upper half of its range (where a report time taken
// before the start would lie in the future until the clock wrapped).
TEST(AnlQuiet, TheDefaultStreamReportsWhereverTheClockStarts)
{
    static int reports;
    const uint32_t starts[] = {0, 0x7ffff000u, 0x90000000u, 0xfff00000u};
    for (uint32_t start : starts) {
        SCOPED_TRACE(start);
        for (int sleepy = 0; sleepy < 2; sleepy++) {
            linksim_cfg lc{};
            lc.seed = 3;
            lc.start_ms = start;
            lc.dir[0] = lc.dir[1] = path_20ms();
            chat t;
            open_chat(t, lc, sleepy);
            reports = 0;
            anl_set_report_callback(t.a, [](anl_conn *, anl_stream *, const anl_report *, void *) { reports++; });
            linksim_run(t.sim, 2000);
            EXPECT_EQ(t.got_ms.size(), 1u);
            EXPECT_GT(reports, 0);
            linksim_free(t.sim);
        }
    }
}

} // namespace quiet_sim_test
