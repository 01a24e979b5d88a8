// Output and loss recovery: RTT figures, loss detection, resend timers, the dead link, pacing,
// priorities and window probes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <algorithm>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "platform/bytes.h"

using namespace anltest;

namespace anl_output_test {

namespace {

anl_stream_opt opt(int priority = 2, int stream_mode = 0)
{
    anl_stream_opt o;
    anl_stream_opt_default(&o, 0);
    o.priority = priority;
    o.stream_mode = stream_mode;
    return o;
}

// A lone connection whose output is captured and whose peer is played by hand.
struct lone {
    capture out;
    anl_conn *c;
    uint32_t now = 100000, pn = 0;
    explicit lone(anl_config cfg = config(0))
    {
        c = anl_create(0x4242, &cfg, &out);
        anl_setoutput(c, capture::cb);
        anl_update(c, now);
    }
    ~lone() { anl_release(c); }
    lone(const lone &) = delete;
    lone &operator=(const lone &) = delete;
    void at(uint32_t t)
    {
        now = t;
        anl_update(c, now);
    }
    int feed(const bytes &body)
    {
        bytes d = seal_for(c, body, pn++, (uint16_t)(now + 3));
        return anl_input(c, d.data(), (long)d.size());
    }
    std::vector<seg> sent() { return take_segments(c, out); }
};

int data_count(const std::vector<seg> &segs, uint32_t id, uint32_t seq)
{
    int n = 0;
    for (auto &s : segs)
        n += s.kind == ANL_SEG_DATA && s.id == id && s.seq == seq;
    return n;
}

} // namespace

TEST(AnlRtt, SmoothingAndTimeout)
{
    struct row {
        uint32_t srtt, rttvar, sample, interval;
        uint32_t want_srtt, want_rttvar, want_rto;
    } rows[] = {
        {0, 0, 100, 20, 100, 50, 300},   // first sample: rto = 100 + 4 x 50
        {10, 0, 10, 20, 10, 0, 50},      // 10 + 2 x interval
        {1, 0, 1, 5, 1, 0, 30},          // never below 30
        {0, 0, 0, 20, 1, 0, 41},         // a zero first sample still counts as a sample
        {100, 10, 300, 20, 125, 57, 353},
        {40000, 100, 60000, 20, 42500, 5075, 60000}, // never above 60000
        {1000, 0, 1000, 5000, 1000, 0, 11000},
    };
    for (auto &r : rows) {
        anl_config cfg = config(0);
        cfg.interval = (int32_t)r.interval;
        lone l(cfg);
        l.c->srtt = r.srtt;
        l.c->rttvar = r.rttvar;
        rtt_update(l.c, r.sample);
        EXPECT_EQ(l.c->srtt, r.want_srtt) << r.sample;
        EXPECT_EQ(l.c->rttvar, r.want_rttvar) << r.sample;
        EXPECT_EQ(l.c->rto, r.want_rto) << r.sample;
        EXPECT_EQ(l.c->min_rtt, r.sample ? r.sample : 1) << r.sample;
    }
}

TEST(AnlRtt, EchoSamplesAboveSixtySecondsAreIgnored)
{
    for (uint32_t sample : {60000u, 60001u}) {
        lone l;
        ASSERT_EQ(l.feed(ack_seg(0, 0, 4096, (uint16_t)(l.now - sample), ANL_AF_FRESH)), 0);
        EXPECT_EQ(l.c->srtt, sample <= 60000 ? sample : 0u) << sample;
    }
}

TEST(AnlRtt, MinRttExpiresAfterTenSeconds)
{
    lone l;
    rtt_update(l.c, 50);
    l.at(l.now + 9000);
    rtt_update(l.c, 80);
    EXPECT_EQ(l.c->min_rtt, 50u);
    l.at(l.now + 1001);
    rtt_update(l.c, 80);
    EXPECT_EQ(l.c->min_rtt, 80u);
    EXPECT_EQ(l.c->min_rtt_ts, l.now);
}

TEST(AnlRack, LossWaitsForTheReorderingWindow)
{
    lone l;
    uint32_t t0 = l.now;
    ASSERT_EQ(anl_send(l.c, "zero", 4), 0);
    ASSERT_EQ(anl_send(l.c, "one", 3), 0);
    anl_stream *s = l.c->default_stream;
    ASSERT_EQ(s->sndl.n, 2u);
    anl_seg *first = s->sndl.head;
    l.sent();
    // Segment 1 arrives, 0 does not; the ack echoes t0 and comes 50 ms later.
    l.at(t0 + 50);
    ASSERT_EQ(l.feed(ack_seg(0, 0, 4096, (uint16_t)t0, ANL_AF_FRESH, {{1, 1}})), 0);
    EXPECT_EQ(l.c->rack_rtt, 50u);
    uint32_t reo = l.c->min_rtt / 16; // 3 ms
    ASSERT_EQ(reo, 3u);
    EXPECT_EQ(first->lost, 0);
    EXPECT_EQ(first->xmit, 1u);
    uint32_t rto_before = first->seg_rto;
    l.at(t0 + 50 + reo - 1);
    anl_flush(l.c);
    EXPECT_EQ(first->xmit, 1u);
    l.at(t0 + 50 + reo);
    anl_flush(l.c);
    EXPECT_EQ(first->xmit, 2u); // marked lost and resent at once
    EXPECT_EQ(first->xmit_kind, 1);
    EXPECT_EQ(first->seg_rto, rto_before); // unchanged by its first fast resend
    EXPECT_EQ(data_count(l.sent(), 0, 0), 1);
    EXPECT_EQ(l.c->round_lost_bytes, 4u + ANL_SEG_OVH);
}

TEST(AnlRack, ReorderingWidensTheWindowAtMostOncePerSrtt)
{
    lone l;
    l.c->srtt = 100;
    std::vector<uint32_t> mult;
    for (int i = 0; i < 12; i++) {
        reo_event(l.c);
        mult.push_back(l.c->reo_mult);
        l.at(l.now + 50);
    }
    EXPECT_EQ(mult, (std::vector<uint32_t>{2, 2, 4, 4, 8, 8, 16, 16, 16, 16, 16, 16}));
}

// A datagram that keeps arriving 7 ms after later ones, on a path of 2 ms: each loss that its
// arrival proves false widens the window towards that lateness (at most doubling per round
// trip), until it is no longer resent at all; ten seconds without reordering give the short
// window back, and a real loss is resent as fast as before.
TEST(AnlRack, FalseLossesWidenTheWindowToTheirLatenessUntilItLapses)
{
    lone l;
    anl_stream *s = l.c->default_stream;
    uint32_t sn = 0;
    // Sends A and B, acknowledges B 2 ms later, then A at +late (echoing A's first send) unless
    // late is 0; returns after how many ms A was resent, 0 when it was not.
    auto cycle = [&](uint32_t late) {
        uint32_t t = l.now, a = sn;
        EXPECT_EQ(anl_send(l.c, "A", 1), 0);
        EXPECT_EQ(anl_send(l.c, "B", 1), 0);
        sn += 2;
        l.sent();
        l.at(t + 2);
        EXPECT_EQ(l.feed(ack_seg(0, a, 4096, (uint16_t)t, ANL_AF_FRESH, {{1, 1}})), 0);
        uint32_t resent = 0;
        for (uint32_t ms = 2; ms < (late ? late : 20); ms++) {
            l.at(t + ms);
            anl_flush(l.c);
            if (!resent && data_count(l.sent(), 0, a))
                resent = ms;
        }
        l.at(t + (late ? late : 20));
        EXPECT_EQ(l.feed(ack_seg(0, a + 2, 4096, (uint16_t)(late ? t : l.now - 1), ANL_AF_FRESH)), 0);
        EXPECT_EQ(s->sndl.n, 0u);
        l.at(t + 30);
        return resent;
    };
    std::vector<uint32_t> resent;
    for (int i = 0; i < 6; i++)
        resent.push_back(cycle(9));
    EXPECT_GT(resent[0], 0u);
    EXPECT_LE(resent[0], 4u) << "the first time, the window is the path's";
    EXPECT_EQ(resent[4], 0u) << "still resent after four false losses";
    EXPECT_EQ(resent[5], 0u);
    // Quiet for over 10 s (acknowledgements keep the link alive), then a real loss.
    for (int i = 0; i < 21; i++) {
        l.at(l.now + 500);
        EXPECT_EQ(l.feed(ack_seg(0, sn, 4096, (uint16_t)l.now, 0)), 0);
    }
    uint32_t real = cycle(0);
    EXPECT_GT(real, 0u);
    EXPECT_LE(real, 4u);
}

TEST(AnlResend, FastResendBackoffAndCap)
{
    lone l;
    ASSERT_EQ(anl_send(l.c, "data", 4), 0);
    anl_stream *s = l.c->default_stream;
    anl_seg *seg = s->sndl.head;
    auto mark = [&] {
        seg->lost = 1;
        s->lost_cnt++;
    };
    seg->seg_rto = 300;
    mark();
    anl_flush(l.c);
    EXPECT_EQ(seg->xmit, 2u);
    EXPECT_EQ(seg->seg_rto, 300u); // first fast resend keeps it
    EXPECT_EQ(s->lost_cnt, 0u);
    mark();
    anl_flush(l.c);
    EXPECT_EQ(seg->xmit, 3u);
    EXPECT_EQ(seg->seg_rto, 450u); // sent more than once before: x1.5
    seg->seg_rto = 50000;
    mark();
    anl_flush(l.c);
    EXPECT_EQ(seg->seg_rto, 60000u);
    EXPECT_EQ(seg->resend_ts, l.now + 60000);
    anl_stats st;
    anl_get_stats(l.c, &st);
    EXPECT_EQ(st.retrans, 3u);
}

TEST(AnlResend, TimeoutsBackOffAndTheTwentiethTransmissionKills)
{
    lone l;
    uint32_t t0 = l.now;
    ASSERT_EQ(anl_send(l.c, "lonely", 6), 0);
    std::vector<uint32_t> times;
    int state_at_19 = 99;
    for (uint32_t t = t0; t < t0 + 2000000 && anl_state(l.c) == 0; t += 10) {
        l.at(t);
        int n = data_count(l.sent(), 0, 0);
        for (int i = 0; i < n; i++)
            times.push_back(t - t0);
        if (times.size() == 19 && state_at_19 == 99)
            state_at_19 = anl_state(l.c);
    }
    EXPECT_EQ(state_at_19, 0);
    ASSERT_EQ(times.size(), 20u);
    EXPECT_EQ(anl_state(l.c), -1);
    // 600 ms first, then x1.5 per timeout, at most 60 s (resends leave on 20 ms flushes).
    uint32_t want = 600;
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_NEAR(times[i] - times[i - 1], want, 20) << i;
        want = std::min(want + want / 2, 60000u);
    }
    EXPECT_EQ(want, 60000u);
    // Dead: nothing more leaves, stream calls fail, reading still works.
    l.at(l.now + 100000);
    EXPECT_TRUE(l.sent().empty());
    EXPECT_EQ(anl_send(l.c, "x", 1), ANL_EDEAD);
    EXPECT_EQ(anl_check(l.c, l.now), l.now + 20);
}

TEST(AnlResend, AckTimerRestartsFromTheNewestAck)
{
    lone l;
    // An RTT of 100 ms: rto 300 exceeds srtt.
    uint32_t t0 = l.now;
    ASSERT_EQ(anl_send(l.c, "a", 1), 0);
    l.at(t0 + 100);
    ASSERT_EQ(l.feed(ack_seg(0, 1, 4096, (uint16_t)t0, ANL_AF_FRESH)), 0);
    ASSERT_EQ(l.c->srtt, 100u);
    ASSERT_EQ(l.c->rto, 300u);
    // x (seq 1) then b (seq 2) 5 ms later; x is acknowledged late, just before b's timer.
    uint32_t t1 = l.now;
    ASSERT_EQ(anl_send(l.c, "x", 1), 0);
    l.at(t1 + 5);
    ASSERT_EQ(anl_send(l.c, "b", 1), 0);
    anl_seg *b = l.c->default_stream->sndl.tail;
    // rto, plus what the pacing queue still holds at the measured rate (at most srtt).
    uint32_t due = b->resend_ts;
    ASSERT_GE(tdiff(due, t1 + 305), 0);
    ASSERT_LE(tdiff(due, t1 + 405), 0);
    l.at(t1 + 290);
    ASSERT_EQ(l.feed(ack_seg(0, 2, 4096, (uint16_t)t1, 0)), 0);
    l.sent();
    l.at(due);
    anl_flush(l.c);
    // Nothing sent after b has been acknowledged, and the ack is younger than rto - srtt.
    EXPECT_EQ(b->xmit, 1u);
    EXPECT_EQ(b->resend_ts, (l.c->last_ack_ts) + 200);
    EXPECT_EQ(data_count(l.sent(), 0, 2), 0);
    l.at(b->resend_ts);
    anl_flush(l.c);
    EXPECT_EQ(b->xmit, 2u);
    EXPECT_EQ(b->xmit_kind, 2);
    EXPECT_EQ(b->seg_rto, 450u);
}

TEST(AnlPacing, OutOfCreditBlocksAndTheNextFlushMayExceedTheQuantum)
{
    anl_config cfg = config(0);
    cfg.quantum = 1000;
    cfg.initial_window = 100;
    lone l(cfg);
    anl_stream_opt o = opt(2, 1);
    o.flush_now = 0;
    anl_stream *s = anl_stream_open(l.c, &o, nullptr);
    std::string data(100000, 'p'); // 74 segments: more than the credit, less than the window
    ASSERT_EQ(anl_stream_send(s, data.data(), (long)data.size()), 0);
    l.sent();
    l.c->pace_credit = 0;
    l.c->pace_last = l.now;
    anl_flush(l.c);
    EXPECT_TRUE(l.sent().empty());
    EXPECT_EQ(l.c->pace_blocked, 1);
    uint32_t ready = anl_check(l.c, l.now);
    EXPECT_EQ(ready, l.now + 1); // credit 0: ceil(rate / rate) ms after the refill
    uint32_t rate = l.c->pace_rate;
    ASSERT_GT((uint64_t)rate * 10 / 1000, 1000u);

    l.now += 10;
    l.c->now = l.now;
    anl_flush(l.c);
    size_t bytes_out = 0;
    for (auto &d : l.out.dgs)
        bytes_out += d.size();
    l.sent();
    // The blocked flush banks up to rate x min(elapsed, interval) / 1000, beyond the quantum.
    EXPECT_GT(bytes_out, 1000u + cfg.mtu);
    EXPECT_LE(bytes_out, (size_t)rate * 10 / 1000 + cfg.mtu);
    EXPECT_EQ(l.c->pace_blocked, 1);
}

// Credit comes in whole clock ticks: a tick that finds the last flush not blocked still banks
// one tick at the pacing rate, not just the quantum, else a fast sender loses most of its rate.
TEST(AnlPacing, AnUnblockedFlushBanksOneClockTickAtTheRate)
{
    anl_config cfg = config(0);
    cfg.quantum = 1000;
    cfg.initial_window = 100;
    lone l(cfg);
    anl_stream_opt o = opt(2, 1);
    o.flush_now = 0;
    anl_stream *s = anl_stream_open(l.c, &o, nullptr);
    anl_flush(l.c);
    l.sent();
    l.c->pace_credit = 0;
    l.c->pace_last = l.now;
    l.c->pace_blocked = 0;
    l.c->srtt = l.c->interval; // a measured path: the start-up rate follows it
    std::string data(100000, 'p');
    ASSERT_EQ(anl_stream_send(s, data.data(), (long)data.size()), 0);
    uint32_t rate = cc_pace_rate(l.c);
    ASSERT_GT((uint64_t)rate / 1000, 3u * cfg.mtu); // one tick is worth several datagrams

    for (uint32_t el : {1u, 3u}) { // one tick; several ticks without a blocked flush between
        l.now += el;
        l.c->now = l.now;
        anl_flush(l.c);
        size_t bytes_out = 0;
        for (auto &d : l.out.dgs)
            bytes_out += d.size();
        l.sent();
        SCOPED_TRACE(el);
        EXPECT_GT(bytes_out, (size_t)rate / 1000 - cfg.mtu);
        EXPECT_LE(bytes_out, (size_t)rate / 1000 + cfg.mtu);
        l.c->pace_blocked = 0; // as after a flush that ran out of data, not of credit
        l.c->pace_credit = 0;
    }
}

TEST(AnlPriority, RoundRobinQuotasFollowPriority)
{
    anl_config cfg = config(0);
    cfg.initial_window = 1000;
    cfg.quantum = 100000000;
    lone l(cfg);
    anl_stream_opt o0 = opt(0, 1), o3 = opt(3, 1);
    anl_stream *p0 = anl_stream_open(l.c, &o0, nullptr);
    anl_stream *p3 = anl_stream_open(l.c, &o3, nullptr);
    std::string chunk((p0->seg_size - ANL_OPEN_REC) * 40, 'x');
    ASSERT_EQ(anl_stream_send(p3, chunk.data(), (long)chunk.size()), 0);
    ASSERT_EQ(anl_stream_send(p0, chunk.data(), (long)chunk.size()), 0);
    l.sent();
    anl_flush(l.c);
    std::string order;
    for (auto &s : l.sent())
        if (s.kind == ANL_SEG_DATA)
            order += s.id == anl_stream_id(p0) ? '0' : '3';
    std::string want;
    for (int i = 0; i < 5; i++)
        want += "000000003";
    want += std::string(35, '3');
    EXPECT_EQ(order, want);
}

TEST(AnlWindow, ClosedWindowIsProbedAndReopened)
{
    pair p;
    anl_stream_opt o = opt();
    o.recv_window = 4;
    anl_stream *s = anl_stream_open(p.a, &o, nullptr);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(anl_stream_send(s, "msg", 3), 0);
    int probes = 0;
    auto step = [&](uint32_t ms) {
        p.now += ms;
        anl_update(p.a, p.now);
        anl_update(p.b, p.now);
        for (int r = 0; r < 16 && (!p.out_a.dgs.empty() || !p.out_b.dgs.empty()); r++) {
            std::vector<bytes> from_a, from_b;
            from_a.swap(p.out_a.dgs);
            from_b.swap(p.out_b.dgs);
            for (auto &d : from_a) {
                std::vector<seg> segs;
                parse(open_from(p.a, d), &segs);
                for (auto &x : segs)
                    probes += x.kind == ANL_SEG_ACK && (x.flags & ANL_AF_PROBE);
                anl_input(p.b, d.data(), (long)d.size());
            }
            for (auto &d : from_b)
                anl_input(p.a, d.data(), (long)d.size());
        }
    };
    for (int i = 0; i < 400; i++)
        step(5);
    EXPECT_EQ(s->peer_window, 0u);
    EXPECT_EQ(anl_stream_waitsnd(s), 6);
    EXPECT_GE(probes, 2);
    anl_stream *r = stream_find(p.b, anl_stream_id(s));
    ASSERT_NE(r, nullptr);
    char buf[8];
    int got = 0;
    for (int i = 0; i < 400 && got < 10; i++) {
        while (anl_stream_recv(r, buf, sizeof buf) == 3)
            got++;
        step(5);
    }
    EXPECT_EQ(got, 10);
    for (int i = 0; i < 20; i++)
        step(5);
    EXPECT_EQ(anl_stream_waitsnd(s), 0);
}

TEST(AnlEcho, DataDatagramsCarryATimeEcho)
{
    lone l;
    uint32_t t0 = l.now;
    ASSERT_EQ(l.feed(data_seg(0, 0, "x")), 0); // sets the peer's time base
    l.at(t0 + 20);                              // our ack of it is written here
    l.at(t0 + 60);                              // and repeated once, an interval later
    l.sent();
    l.at(t0 + 150);
    ASSERT_EQ(l.feed(ack_seg(0, 0, 4096, 0, 0)), 0); // an ack arrived: echoes may flow
    uint16_t peer_t16 = (uint16_t)(l.now + 3);       // the send time lone::feed writes
    l.at(t0 + 200);
    ASSERT_EQ(anl_send(l.c, "data", 4), 0);
    std::vector<seg> segs = l.sent();
    int echoes = 0;
    for (auto &s : segs)
        if (s.kind == ANL_SEG_CTRL && s.code == ANL_CTL_ECHO) {
            echoes++;
            ASSERT_EQ(s.payload.size(), 3u);
            EXPECT_EQ(s.payload[0] | s.payload[1] << 8, peer_t16);
            EXPECT_EQ(s.payload[2], 50); // ms since that datagram arrived
        }
    EXPECT_EQ(echoes, 1);
    // Not again without a newer ack, nor within 100 ms.
    l.at(t0 + 400);
    ASSERT_EQ(anl_send(l.c, "more", 4), 0);
    for (auto &s : l.sent())
        EXPECT_FALSE(s.kind == ANL_SEG_CTRL && s.code == ANL_CTL_ECHO);
}

namespace {

struct report_seen {
    int calls = 0;
    anl_report last{};
    anl_stream *stream = nullptr;
};

void on_report(anl_conn *, anl_stream *s, const anl_report *r, void *user)
{
    auto *seen = static_cast<report_seen *>(static_cast<capture *>(user)->ctx);
    seen->calls++;
    seen->last = *r;
    seen->stream = s;
}

int accept_quiet(anl_conn *, anl_stream *, anl_stream_opt *o, void *)
{
    o->reports = 0;
    return 0;
}

} // namespace

TEST(AnlReport, ReceiverReportsReachTheSenderUnlessSwitchedOff)
{
    for (int quiet = 0; quiet < 2; quiet++) {
        pair p;
        report_seen seen;
        p.out_a.ctx = &seen;
        anl_set_report_callback(p.a, on_report);
        if (quiet)
            anl_set_accept(p.b, accept_quiet);
        anl_stream_opt o = opt();
        anl_stream *s = anl_stream_open(p.a, &o, nullptr);
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(anl_stream_send(s, "reported", 8), 0);
            anl_flush(p.a);
            p.run(10);
        }
        p.run(300);
        anl_stream *r = stream_find(p.b, anl_stream_id(s));
        ASSERT_NE(r, nullptr);
        anl_stream_stats rs, ss;
        anl_stream_get_stats(r, &rs);
        anl_stream_get_stats(s, &ss);
        EXPECT_EQ(rs.own_valid, 1u) << quiet; // made either way
        if (quiet) {
            EXPECT_EQ(seen.calls, 0);
            EXPECT_EQ(ss.peer_valid, 0u);
            continue;
        }
        EXPECT_GE(seen.calls, 1);
        EXPECT_EQ(seen.stream, s);
        EXPECT_EQ(ss.peer_valid, 1u);
        EXPECT_EQ(ss.peer[8], seen.last.rx_bytes);
        EXPECT_EQ(seen.last.rx_bytes, p.b->rx_bytes_ovh); // counts payload + 34 per data segment
        EXPECT_EQ(p.b->rx_bytes_ovh, 5u * (8 + ANL_SEG_OVH));
        EXPECT_LE(ss.peer_age, 300u);
    }
}

// One flush that finishes more datagrams than are sealed together (two full groups and a part):
// every one is handed out before the flush returns, in order, each opening with the next
// packet number and carrying the next segment.
TEST(AnlOutput, AFlushHandsOutEveryDatagramInOrder)
{
    for (uint32_t segs : {1u, ANL_SEAL_BATCH, 2 * ANL_SEAL_BATCH + 5}) {
        anl_config cfg = config(0);
        cfg.quantum = 1000000;
        cfg.initial_window = 100;
        lone l(cfg);
        anl_stream_opt o = opt(2, 0);
        o.flush_now = 0;
        anl_stream *s = anl_stream_open(l.c, &o, nullptr);
        l.sent();
        uint32_t first_pn = l.c->tx_pn;
        std::string msg(1000, 'm');
        for (uint32_t i = 0; i < segs; i++)
            ASSERT_EQ(anl_stream_send(s, msg.data(), (long)msg.size()), 0);
        anl_flush(l.c);
        EXPECT_EQ(l.c->nstaged, 0u);
        ASSERT_EQ(l.out.dgs.size(), (size_t)segs) << segs;
        for (uint32_t i = 0; i < segs; i++) {
            bytes clear = open_from(l.c, l.out.dgs[i].data(), l.out.dgs[i].size());
            ASSERT_FALSE(clear.empty()) << i;
            EXPECT_EQ(load32_le(clear.data() + 19), first_pn + i);
        }
        std::vector<seg> got = l.sent();
        uint32_t next = 0;
        for (auto &g : got) {
            if (g.kind == ANL_SEG_DATA) {
                EXPECT_EQ(g.seq, next++);
            }
        }
        EXPECT_EQ(next, segs);
    }
}

// With credit to spare, a flush still sends no more new segments than the congestion window
// has room for, and a sender that filled the window is not application-limited (its samples
// then count as full measurements of the path).
TEST(AnlWindow, NewDataStaysWithinTheCongestionWindow)
{
    anl_config cfg = config(0);
    cfg.initial_window = 4;
    lone l(cfg);
    anl_stream_opt o = opt(2, 1);
    o.flush_now = 0;
    anl_stream *s = anl_stream_open(l.c, &o, nullptr);
    anl_flush(l.c);
    l.sent();
    std::string data(100000, 'w');
    ASSERT_EQ(anl_stream_send(s, data.data(), (long)data.size()), 0);
    l.c->pace_credit = 1 << 24;
    l.c->pace_last = l.now;
    l.c->app_limited_until = 0; // the idle flush before marked it
    ASSERT_EQ(l.c->cwnd, 4u);
    anl_flush(l.c);
    int segs = 0;
    for (const seg &g : l.sent())
        segs += g.kind == ANL_SEG_DATA && g.id == s->id;
    EXPECT_EQ(segs, 4);
    EXPECT_EQ(l.c->send_allowance, 0);
    EXPECT_EQ(l.c->app_limited_until, 0u);

    // Nothing more while the four are unacknowledged.
    l.c->pace_credit = 1 << 24;
    anl_flush(l.c);
    segs = 0;
    for (const seg &g : l.sent())
        segs += g.kind == ANL_SEG_DATA && g.id == s->id && g.seq >= 4;
    EXPECT_EQ(segs, 0);
    EXPECT_EQ(l.c->app_limited_until, 0u);
}

// An acknowledgement can only cover what was sent: one whose cumulative point lies beyond the
// stream's next sequence (a forged, corrupted or misrouted ack) changes nothing, whether or not
// it carries ranges, and the segments it claims are still resent and acknowledged later.
TEST(AnlAck, BeyondTheNextSequenceIsIgnored)
{
    struct row {
        const char *name;
        uint32_t cum;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    } rows[] = {
        {"one past", 3, {}},
        {"far past", 5000, {}},
        {"past with a range", 3, {{1, 2}}},
    };
    for (auto &r : rows) {
        lone l;
        uint32_t t0 = l.now;
        ASSERT_EQ(anl_send(l.c, "zero", 4), 0);
        ASSERT_EQ(anl_send(l.c, "one", 3), 0);
        anl_stream *s = l.c->default_stream;
        ASSERT_EQ(s->snd_nxt, 2u);
        l.at(t0 + 40);
        anl_flush(l.c);
        l.sent();
        uint64_t backlog = s->backlog;
        uint32_t inflight = l.c->inflight;
        ASSERT_EQ(inflight, 2u);
        ASSERT_EQ(l.feed(ack_seg(0, r.cum, 4096, (uint16_t)t0, ANL_AF_FRESH, r.ranges)), 0) << r.name;
        EXPECT_EQ(s->sndl.n, 2u) << r.name;
        EXPECT_EQ(s->snd_una, 0u) << r.name;
        EXPECT_EQ(s->backlog, backlog) << r.name;
        EXPECT_EQ(l.c->inflight, inflight) << r.name;
        EXPECT_EQ(l.c->srtt, 0u) << r.name << ": no RTT sample either";
        // The true acknowledgement still takes both.
        ASSERT_EQ(l.feed(ack_seg(0, 2, 4096, (uint16_t)t0, ANL_AF_FRESH)), 0);
        EXPECT_EQ(s->sndl.n, 0u) << r.name;
        EXPECT_EQ(s->backlog, 0u) << r.name;
    }
}

} // namespace anl_output_test
