// End-to-end transfers over the simulated link: loss, reordering, duplication, corruption,
// blackouts and link changes; determinism of the simulation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "anl_testseal.h"
#include "linksim.h"

using namespace anltest;

namespace anl_sim_test {

namespace {

// Content of the byte stream at offset i, and of message k.
uint8_t stream_byte(uint64_t i) { return (uint8_t)(i * 131 + (i >> 13) * 7 + 11); }
// Lengths run from 1 to 12000 and follow from k alone, so both ends can compute them: k = 0 gives
// 1, k = 1 gives 7920, k = 2 gives 15838 % 12000 + 1 = 3839. The send buffer in msg_sender relies
// on that upper bound.
uint32_t msg_len(uint32_t k) { return 1 + (k * 7919u) % 12000; }
uint8_t msg_byte(uint32_t k, uint32_t i) { return (uint8_t)(k * 31 + i * 17 + (i >> 8)); }

// Side 0 sends a byte stream and numbered messages on two streams it opens; side 1 checks
// every byte and message as it reads them.
struct transfer {
    // Tests may lower both totals before the run. They must not change once it has started, since
    // done() and both senders compare against them.
    uint64_t total_bytes = 10u << 20;
    uint32_t total_msgs = 1000;
    // sender
    anl_stream *bytes_out = nullptr, *msgs_out = nullptr;
    uint64_t sent_bytes = 0;
    uint32_t sent_msgs = 0;
    // receiver
    uint64_t got_bytes = 0;
    uint32_t got_msgs = 0;
    bool corrupt = false;
    std::string why;
    // Equality, not >=: a receiver that is handed surplus bytes or messages never counts as done,
    // and the run then ends at its time limit.
    bool done() const { return got_bytes == total_bytes && got_msgs == total_msgs; }
};

// Counted in segments, as anl_stream_waitsnd reports them. The limit is tested before a send, so
// one chunk or message can still carry the queue past it.
const uint32_t QUEUE_SEGS = 512; // the sender keeps at most this much queued per stream

// Runs on each callback of side 0 and resumes at sent_bytes: it refills the queue up to the limit
// and leaves the rest for a later call, when acknowledgements have made room.
void sender(anl_stream *s, transfer *t)
{
    static uint8_t chunk[16384];
    while (t->sent_bytes < t->total_bytes && anl_stream_waitsnd(s) < (int)QUEUE_SEGS) {
        // The last chunk may be short: 400000 bytes make 24 chunks of 16384 and one of 6784.
        uint64_t n = std::min<uint64_t>(sizeof chunk, t->total_bytes - t->sent_bytes);
        for (uint64_t i = 0; i < n; i++)
            chunk[i] = stream_byte(t->sent_bytes + i);
        // A failed ASSERT returns from this function before sent_bytes moves, so the counter
        // covers accepted bytes only.
        ASSERT_EQ(anl_stream_send(s, chunk, (long)n), 0);
        t->sent_bytes += n;
    }
}

void msg_sender(anl_stream *s, transfer *t)
{
    static uint8_t buf[12001];
    // Message k is built from its number alone, and sent_msgs rises only after the send was
    // accepted, so the receiver can number messages by counting them.
    while (t->sent_msgs < t->total_msgs && anl_stream_waitsnd(s) < (int)QUEUE_SEGS) {
        uint32_t k = t->sent_msgs, n = msg_len(k);
        for (uint32_t i = 0; i < n; i++)
            buf[i] = msg_byte(k, i);
        ASSERT_EQ(anl_stream_send(s, buf, n), 0);
        t->sent_msgs++;
    }
}

void receive(anl_stream *s, transfer *t)
{
    static uint8_t buf[65536];
    int n;
    // Drains the stream until a call yields no data. The buffer exceeds the longest message (12000
    // bytes), so a message is never too large to read here.
    while ((n = anl_stream_recv(s, buf, sizeof buf)) > 0) {
        // The tag chosen by side 0 tells the streams apart. On the byte stream the sizes of the
        // reads mean nothing, so the position comes from got_bytes; on the other stream one read
        // is one whole message.
        if (anl_stream_tag(s) == 1) {
            for (int i = 0; i < n; i++)
                if (buf[i] != stream_byte(t->got_bytes + (uint64_t)i) && !t->corrupt) {
                    // Only the first mismatch is kept, since one lost or extra byte makes nearly
                    // everything after it differ as well.
                    t->corrupt = true;
                    t->why = "byte " + std::to_string(t->got_bytes + (uint64_t)i);
                }
            t->got_bytes += (uint64_t)n;
        } else {
            uint32_t k = t->got_msgs++;
            // A wrong length already decides the matter, and the content loop is then skipped.
            bool ok = (uint32_t)n == msg_len(k);
            for (int i = 0; ok && i < n; i++)
                ok = buf[i] == msg_byte(k, (uint32_t)i);
            if (!ok && !t->corrupt) {
                t->corrupt = true;
                t->why = "message " + std::to_string(k);
            }
        }
    }
}

// Callback for both ends, which share one transfer: side 0 opens the streams on its first call and
// then feeds them, side 1 reads and checks, and stops the simulation once everything has arrived
// or something is wrong.
void app(linksim *sim, int side, anl_conn *c, void *arg)
{
    transfer *t = static_cast<transfer *>(arg);
    if (side == 0) {
        if (!t->bytes_out) {
            anl_stream_opt o;
            anl_stream_opt_default(&o, 0);
            o.tag = 1;
            o.stream_mode = 1;
            t->bytes_out = anl_stream_open(c, &o, nullptr);
            o.tag = 2;
            // The options are reused from the byte stream, so stream_mode has to be cleared again;
            // with it set, message boundaries would be lost and the length check in receive would
            // fail.
            o.stream_mode = 0;
            o.priority = 1;
            t->msgs_out = anl_stream_open(c, &o, nullptr);
            ASSERT_NE(t->bytes_out, nullptr);
            ASSERT_NE(t->msgs_out, nullptr);
        }
        sender(t->bytes_out, t);
        msg_sender(t->msgs_out, t);
        return;
    }
    anl_stream *ready[8];
    int n = anl_readable(c, ready, 8);
    // The second bound keeps the index inside the array even if the count returned were larger
    // than its size.
    for (int i = 0; i < n && i < 8; i++)
        if (ready[i] != anl_default_stream(c))
            receive(ready[i], t);
    if (t->done() || t->corrupt)
        linksim_stop(sim);
}

// Used for both directions, so acknowledgements suffer the same losses, copies and reordering as
// the data.
linksim_dir lossy_dir()
{
    linksim_dir d{};
    d.rate_bps = 100000000; // 100 Mbit/s
    // A full queue of 524288 bytes takes about 42 ms to leave at 100 Mbit/s, which adds to the 10
    // ms delay.
    d.queue_bytes = 512 * 1024;
    d.delay_us = 10000;
    d.jitter_us = 500;
    d.reorder_ppm = 20000; // 2% held back 4 ms
    d.reorder_us = 4000;
    d.loss_ppm = 50000;    // 5%
    d.dup_ppm = 10000;     // 1%
    d.dup_us = 3000;
    return d;
}

// Figures copied out of the simulation before it is freed; tx is side 0, the sender, and rx is
// side 1.
struct run_result {
    uint64_t hash;
    uint32_t ms;
    int tx_state;
    anl_stats rx_stats, tx_stats;
    linksim_stats link;
};

// Runs one transfer; setup may schedule blackouts and link changes first.
run_result run_transfer(const linksim_cfg &lc, transfer &t, uint32_t window = 128,
                        void (*setup)(linksim *) = nullptr, uint32_t mtu = 1400)
{
    linksim *sim = linksim_new(&lc);
    anl_config c0 = config(0), c1 = config(1);
    c0.initial_window = c1.initial_window = window;
    c0.mtu = c1.mtu = mtu;
    anl_conn *a = linksim_attach(sim, 0, &c0, 0x5151, app, &t);
    anl_conn *b = linksim_attach(sim, 1, &c1, 0x5151, app, &t);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    // Runs after both ends are attached and before any simulated time passes, so what it schedules
    // can start from the first millisecond.
    if (setup)
        setup(sim);
    // An upper limit in simulated milliseconds. The callback normally stops the run much sooner; a
    // stalled transfer ends here with done() false, which the tests then report.
    linksim_run(sim, 120000);
    run_result r{};
    r.hash = linksim_hash(sim);
    // Unsigned subtraction stays right when the clock wraps: from 0xfffff000 to 0x00001000 gives
    // 0x2000, or 8192 ms.
    r.ms = linksim_clock(sim) - lc.start_ms;
    r.tx_state = anl_state(a);
    anl_get_stats(b, &r.rx_stats);
    anl_get_stats(a, &r.tx_stats);
    // Copied by value, because the simulation that owns the statistics is freed on the next line.
    r.link = *linksim_get_stats(sim);
    linksim_free(sim);
    return r;
}

} // namespace

TEST(AnlSim, TenMegabytesAndAThousandMessagesAcrossALossyLink)
{
    linksim_cfg lc{};
    lc.seed = 1;
    // The wrap comes 4096 ms after the start.
    lc.start_ms = 0xfffff000u; // the transport clock wraps during the transfer
    lc.dir[0] = lc.dir[1] = lossy_dir();
    // Only the direction towards side 1 corrupts, so the failures are looked for in the receiver's
    // counters.
    lc.dir[0].flip_ppm = 2000; // and a few corrupted datagrams
    transfer t;
    run_result r = run_transfer(lc, t);
    ASSERT_FALSE(t.corrupt) << t.why;
    EXPECT_EQ(t.got_bytes, t.total_bytes);
    EXPECT_EQ(t.got_msgs, t.total_msgs);
    const linksim_dir_stats &d = r.link.dir[0];
    // Loose bounds: 10 MiB needs at least 7490 datagrams of 1400 bytes, so 5% loss alone predicts
    // well over 300.
    EXPECT_GT(d.losses, 100u);
    EXPECT_GT(d.duplicates, 10u);
    EXPECT_GT(d.flips, 5u);
    EXPECT_GT(r.tx_stats.retrans, d.losses / 2);
    // Every refusal is accounted for: corrupted copies fail authentication, duplicates are
    // replays (or stale when they lag far behind).
    EXPECT_GE(r.rx_stats.authfail, d.flips);
    EXPECT_GT(r.rx_stats.replayed, 0u);
    EXPECT_EQ(d.refused, r.rx_stats.authfail + r.rx_stats.replayed + r.rx_stats.stale);
    EXPECT_LE(r.rx_stats.replayed, d.duplicates) << "only copies are replays";
    EXPECT_EQ(anl_state(nullptr), -1);
    EXPECT_EQ(r.link.spin_guards, 0u);
}

TEST(AnlSim, OneSeedOneTrace)
{
    linksim_cfg lc{};
    lc.seed = 42;
    lc.dir[0] = lc.dir[1] = lossy_dir();
    lc.dir[0].ge_enter_ppm = 5000; // bursts too
    lc.dir[0].ge_leave_ppm = 200000;
    lc.dir[0].ge_loss_ppm = 500000;
    // Each run needs a transfer of its own, since the struct carries the progress counters and the
    // stream pointers; a used one would count as finished at once and point at freed streams.
    transfer t1, t2, t3;
    t1.total_bytes = t2.total_bytes = t3.total_bytes = 1u << 20;
    t1.total_msgs = t2.total_msgs = t3.total_msgs = 100;
    run_result r1 = run_transfer(lc, t1), r2 = run_transfer(lc, t2);
    ASSERT_TRUE(t1.done() && t2.done());
    EXPECT_EQ(r1.hash, r2.hash);
    EXPECT_EQ(r1.ms, r2.ms);
    EXPECT_EQ(r1.link.events, r2.link.events);
    // The counterpart to the equal hashes above: a hash that ignored the events would pass those
    // checks but fail this one.
    lc.seed = 43;
    run_result r3 = run_transfer(lc, t3);
    ASSERT_TRUE(t3.done());
    EXPECT_NE(r1.hash, r3.hash);
}

TEST(AnlSim, StaleAndReplayedDatagramsAreRefusedWithoutHarm)
{
    linksim_cfg lc{};
    lc.seed = 7;
    linksim_dir d{};
    d.rate_bps = 10000000;
    d.delay_us = 5000;
    d.reorder_ppm = 20000; // 2% arrive 1.2 s late: beyond max_age, inside the replay window
    d.reorder_us = 1200000;
    d.dup_ppm = 50000;
    d.dup_us = 20000;
    lc.dir[0] = lc.dir[1] = d;
    transfer t;
    t.total_bytes = 2u << 20;
    t.total_msgs = 200;
    run_result r = run_transfer(lc, t);
    ASSERT_FALSE(t.corrupt) << t.why;
    EXPECT_TRUE(t.done());
    EXPECT_GT(r.rx_stats.stale, 0u);
    EXPECT_GT(r.rx_stats.replayed, 0u);
    // Nothing is corrupted on this link, so late datagrams and copies must be counted under their
    // own reasons and not as failed authentication.
    EXPECT_EQ(r.rx_stats.authfail, 0u);
}

TEST(AnlSim, BlackoutAndRateChangeMidTransfer)
{
    linksim_cfg lc{};
    lc.seed = 9;
    linksim_dir d{};
    d.rate_bps = 40000000;
    d.queue_bytes = 256 * 1024;
    d.delay_us = 15000;
    d.loss_ppm = 10000;
    lc.dir[0] = lc.dir[1] = d;
    transfer t;
    t.total_bytes = 4u << 20;
    t.total_msgs = 300;
    run_result r = run_transfer(lc, t, 64, [](linksim *sim) {
        linksim_blackout(sim, -1, 300, 2300);
        // This replaces the whole profile of direction 0, including the fields left at zero here;
        // direction 1 keeps the first profile. It takes effect 200 ms after the blackout ends.
        linksim_dir slow{};
        slow.rate_bps = 5000000;
        slow.delay_us = 40000;
        slow.loss_ppm = 10000;
        linksim_set_dir(sim, 2500, 0, &slow);
    });
    ASSERT_FALSE(t.corrupt) << t.why;
    EXPECT_TRUE(t.done());
    // Two seconds of silence must not be enough to declare the connection dead.
    EXPECT_EQ(r.tx_state, 0);
    EXPECT_GT(r.link.dir[0].blackout_drops, 0u);
    // 5 Mbit/s is 5000 bits per ms, so 4 MiB take 33554432 / 5000 = 6710 ms and the bound is 9010
    // ms. At the first rate the same bytes would need about 839 ms.
    EXPECT_GT(r.ms, 2300u + (4u << 20) * 8 / 5000); // most of it went at the lower rate
}

// Smaller transfers over harsher links, at MTUs from the smallest up: every byte and message
// arrives exactly, whatever the seed.
TEST(AnlSim, HarshLinksAcrossSeedsAndMtus)
{
    struct row {
        uint64_t seed;
        uint32_t mtu, loss_ppm, ge_enter_ppm, reorder_ppm, dup_ppm, queue_bytes;
    } rows[] = {
        {101, ANL_MTU_MIN, 100000, 0, 50000, 50000, 0},
        {102, 576, 150000, 0, 100000, 20000, 64 * 1024},
        {103, 1400, 20000, 20000, 20000, 20000, 32 * 1024},
        {104, 1400, 200000, 0, 0, 0, 0},
        {105, 9000, 50000, 10000, 100000, 100000, 256 * 1024},
        {106, 65535, 50000, 0, 50000, 50000, 0},
        {107, ANL_MTU_MIN, 0, 0, 100000, 0, 0}, // reordering alone, thousands of datagrams
    };
    for (auto &r : rows) {
        linksim_cfg lc{};
        lc.seed = r.seed;
        // The clock passes 0x80000000 about four seconds in: for seed 101 after 4096 - 101 = 3995
        // ms.
        lc.start_ms = 0x7ffff000u + (uint32_t)r.seed; // the signed difference flips sign
        linksim_dir d{};
        d.rate_bps = 20000000;
        d.queue_bytes = r.queue_bytes;
        d.delay_us = 8000;
        d.jitter_us = 2000;
        d.reorder_ppm = r.reorder_ppm;
        d.reorder_us = 15000;
        d.loss_ppm = r.loss_ppm;
        d.ge_enter_ppm = r.ge_enter_ppm;
        // Leaving and loss chances are set only where the row enters bursts at all; the other rows
        // have independent losses alone.
        d.ge_leave_ppm = r.ge_enter_ppm ? 250000 : 0;
        d.ge_loss_ppm = r.ge_enter_ppm ? 700000 : 0;
        d.dup_ppm = r.dup_ppm;
        d.dup_us = 5000;
        lc.dir[0] = lc.dir[1] = d;
        transfer t;
        t.total_bytes = 400000;
        t.total_msgs = 60;
        run_result res = run_transfer(lc, t, 64, nullptr, r.mtu);
        // ASSERT ends the whole test, so later rows do not run after corrupted data, while the
        // EXPECT lines below let the loop go on to the next row.
        ASSERT_FALSE(t.corrupt) << r.seed << ": " << t.why;
        EXPECT_TRUE(t.done()) << r.seed << ": " << t.got_bytes << " bytes, " << t.got_msgs << " messages";
        EXPECT_EQ(res.tx_state, 0) << r.seed;
        EXPECT_EQ(res.link.spin_guards, 0u) << r.seed;
        // Only a copy is ever a replay: a datagram that is merely late is taken.
        EXPECT_LE(res.rx_stats.replayed, res.link.dir[0].duplicates) << r.seed;
        // The same rule for the way back: what side 0 receives travels through direction 1.
        EXPECT_LE(res.tx_stats.replayed, res.link.dir[1].duplicates) << r.seed;
    }
}

namespace {

struct dead_watch {
    anl_conn *a = nullptr;
    // Zero stands for "not dead yet", so the clock must not read 0 at the moment of death.
    uint32_t died_at = 0;
    uint64_t transmissions = 0;
};

// Polls the state of side 0 on each callback and, at the first negative one, notes the time and
// ends the run long before its limit of an hour.
void dead_app(linksim *sim, int side, anl_conn *c, void *arg)
{
    dead_watch *w = static_cast<dead_watch *>(arg);
    if (side == 0 && w->died_at == 0 && anl_state(c) < 0) {
        w->died_at = linksim_clock(sim);
        linksim_stop(sim);
    }
}

} // namespace

TEST(AnlSim, DeadLinkIsReportedAtTheTwentiethTransmission)
{
    linksim_cfg lc{};
    lc.seed = 3;
    lc.dir[0].delay_us = lc.dir[1].delay_us = 20000;
    dead_watch w;
    linksim *sim = linksim_new(&lc);
    anl_config c0 = config(0), c1 = config(1);
    w.a = linksim_attach(sim, 0, &c0, 0x99, dead_app, &w);
    linksim_attach(sim, 1, &c1, 0x99, dead_app, &w);
    // An exchange establishes the RTT, then the link goes dark for good.
    ASSERT_EQ(anl_send(w.a, "hello", 5), 0);
    linksim_run(sim, 1000);
    // The greeting must be acknowledged before the link goes dark; otherwise its own repeats would
    // be mixed into the count of twenty.
    ASSERT_EQ(anl_waitsnd(w.a), 0);
    uint64_t sent_before = linksim_get_stats(sim)->dir[0].sent;
    // An end too far off to be reached, yet small enough that multiplying it by 1000 does not
    // overflow 64 bits.
    linksim_blackout(sim, -1, 1000, UINT64_MAX / 2000000);
    ASSERT_EQ(anl_send(w.a, "into the void", 13), 0);
    EXPECT_EQ(linksim_run(sim, 3600000), 0);
    EXPECT_EQ(anl_state(w.a), -1);
    // One datagram per transmission of the one segment (the peer's acks never come).
    EXPECT_EQ(linksim_get_stats(sim)->dir[0].sent - sent_before, 20u);
    anl_stats st;
    anl_get_stats(w.a, &st);
    // Twenty transmissions are the first one and 19 repeats; the greeting added none.
    EXPECT_EQ(st.retrans, 19u);
    linksim_free(sim);
}

} // namespace anl_sim_test
