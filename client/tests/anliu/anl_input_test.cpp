// Input: authentication, replay and age checks, and the parsing of every segment kind.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"

using namespace anltest;

namespace anl_input_test {

namespace {

// One connection of role 1 fed hand-made datagrams from its (absent) peer.
struct rx_fixture : ::testing::Test {
    capture out;
    anl_conn *c = nullptr;
    uint32_t now = 50000;
    uint32_t pn = 0;
    uint16_t t16 = 7000;

    void SetUp() override { make(config(1)); }
    void TearDown() override { anl_release(c); }
    void make(anl_config cfg)
    {
        anl_release(c);
        c = anl_create(0x1234, &cfg, &out);
        anl_setoutput(c, capture::cb);
        anl_update(c, now);
    }
    int feed(const bytes &body, uint8_t type = ANL_TYPE_PLAIN)
    {
        bytes d = seal_for(c, body, pn++, t16, type);
        return anl_input(c, d.data(), (long)d.size());
    }
    std::vector<seg> sent_segments() { return take_segments(c, out); }
    anl_stats stats()
    {
        anl_stats st;
        anl_get_stats(c, &st);
        return st;
    }
};

} // namespace

TEST_F(rx_fixture, LengthChecksChangeNothing)
{
    bytes d = seal_for(c, data_seg(0, 0, "x"), 0, t16);
    EXPECT_EQ(anl_input(c, d.data(), 22), ANL_EMALFORMED);
    bytes big(c->mtu + 1, 0);
    EXPECT_EQ(anl_input(c, big.data(), (long)big.size()), ANL_EMALFORMED);
    EXPECT_EQ(anl_input(nullptr, d.data(), (long)d.size()), ANL_EINVAL);
    EXPECT_EQ(anl_input(c, nullptr, 30), ANL_EINVAL);
    anl_stats st = stats();
    EXPECT_EQ(st.rx + st.authfail + st.replayed + st.stale, 0u);
    EXPECT_EQ(anl_input(c, d.data(), (long)d.size()), 0);
}

TEST_F(rx_fixture, AnyFlippedBitFailsAuthentication)
{
    bytes d = seal_for(c, cat({data_seg(0, 0, "hello"), ctrl_seg(0, 9, {1, 2})}), 0, t16);
    uint64_t flips = 0;
    for (size_t bit = 0; bit < d.size() * 8; bit++) {
        bytes t = d;
        t[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        ASSERT_EQ(anl_input(c, t.data(), (long)t.size()), ANL_EAUTH) << "bit " << bit;
        flips++;
    }
    anl_stats st = stats();
    EXPECT_EQ(st.authfail, flips);
    EXPECT_EQ(st.rx, 0u);
    // Nothing changed: the genuine datagram is still accepted, and delivers.
    EXPECT_EQ(anl_input(c, d.data(), (long)d.size()), 0);
    char buf[8];
    EXPECT_EQ(anl_recv(c, buf, sizeof buf), 5);
}

// Opened elsewhere with a copy of the keys: an authentic datagram becomes its plaintext and is
// taken as anl_input would take it (then refused as a replay like any other); every other one
// is left byte for byte as it was, whatever its length, and refused as before by anl_input.
TEST_F(rx_fixture, OpenedElsewhereAsIfOpenedHere)
{
    anl_config other_cfg = config(1);
    other_cfg.key[3] ^= 1;
    anl_conn *other = anl_create(0x1234, &other_cfg, nullptr);
    bytes good = seal_for(c, data_seg(0, 0, "hello"), 1, t16);
    bytes flipped = seal_for(c, data_seg(0, 0, "x"), 2, t16);
    flipped[25] ^= 4;
    bytes foreign = seal_for(other, data_seg(0, 0, "y"), 3, t16);
    bytes shorter(22, 0x5a), good2 = seal_for(c, data_seg(0, 5, "!"), 4, t16);
    std::vector<bytes> in = {good, flipped, foreign, shorter, good2};
    const uint8_t want_ok[] = {1, 0, 0, 0, 1};
    std::vector<bytes> bufs = in;
    uint8_t *ptr[5];
    uint32_t lens[5];
    uint8_t ok[5];
    for (size_t i = 0; i < bufs.size(); i++) {
        ptr[i] = bufs[i].data();
        lens[i] = (uint32_t)bufs[i].size();
    }
    anl_seal_key key;
    anl_open_key_get(c, &key);
    anl_open_many(&key, 5, ptr, lens, ok);
    for (size_t i = 0; i < bufs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ok[i], want_ok[i]);
        if (!ok[i])
            EXPECT_EQ(bufs[i], in[i]);
        else
            EXPECT_NE(bufs[i], in[i]);
    }
    EXPECT_EQ(anl_input_opened(c, bufs[0].data(), (long)bufs[0].size()), 0);
    EXPECT_EQ(anl_input_opened(c, bufs[4].data(), (long)bufs[4].size()), 0);
    EXPECT_EQ(anl_input_opened(c, bufs[0].data(), (long)bufs[0].size()), ANL_EREPLAY);
    EXPECT_EQ(anl_input_opened(c, bufs[0].data(), 22), ANL_EMALFORMED);
    EXPECT_EQ(anl_input(c, flipped.data(), (long)flipped.size()), ANL_EAUTH);
    EXPECT_EQ(anl_input(c, foreign.data(), (long)foreign.size()), ANL_EAUTH);
    char buf[8];
    EXPECT_EQ(anl_recv(c, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    anl_stats st = stats();
    EXPECT_EQ(st.rx, 2u);
    EXPECT_EQ(st.authfail, 2u);
    EXPECT_EQ(st.replayed, 1u);
    anl_release(other);
}

TEST_F(rx_fixture, TypeAndConversation)
{
    EXPECT_EQ(feed(data_seg(0, 0, "a"), 0x42), ANL_EMALFORMED);
    anl_config other = config(1);
    anl_conn *x = anl_create(0x9999, &other, nullptr);
    bytes d = seal_for(x, data_seg(0, 0, "a"), 0, t16); // same keys, another conv
    EXPECT_EQ(anl_input(c, d.data(), (long)d.size()), ANL_ECONV);
    anl_release(x);
    EXPECT_EQ(stats().rx, 0u);
}

TEST_F(rx_fixture, ReplayWindow)
{
    struct step {
        uint32_t pn;
        int want;
    } steps[] = {
        {100, 0},
        {100, ANL_EREPLAY},           // the same number twice
        {99, 0},                      // older but unseen, inside the window
        {5000, 0},                    // newer
        {5000 - 4095, 0},             // the oldest number the window still holds
        {5000 - 4096, ANL_EREPLAY},   // one behind the window: refused although never seen
        {5000 + (1u << 24), 0},       // exactly 2^24 ahead counts as newer
        {5000 + (1u << 24) + (1u << 24) + 1, ANL_EREPLAY}, // further ahead: refused
        {5000 + (1u << 24) - 1, 0},   // inside the window after the jump
    };
    for (auto &s : steps) {
        bytes d = seal_for(c, {}, s.pn, t16);
        EXPECT_EQ(anl_input(c, d.data(), (long)d.size()), s.want) << s.pn;
    }
    EXPECT_EQ(stats().replayed, 3u);
    EXPECT_EQ(stats().rx, 6u);
}

// The window is a ring: numbers skipped by a newer arrival are cleared, so once the ring has
// gone round, a datagram one place late is still new and a repeat is still refused.
TEST_F(rx_fixture, ReplayWindowClearsSkippedNumbersAfterItWraps)
{
    auto in = [&](uint32_t n) {
        bytes d = seal_for(c, {}, n, t16);
        return anl_input(c, d.data(), (long)d.size());
    };
    uint32_t late = 0;
    for (uint32_t n = 1; n <= 3 * 4096 + 10; n++) {
        if (n % 1000 == 0) { // every thousandth arrives after the next one
            late = n;
            continue;
        }
        ASSERT_EQ(in(n), 0) << n;
        if (late) {
            ASSERT_EQ(in(late), 0) << "one place late: " << late;
            ASSERT_EQ(in(late), ANL_EREPLAY) << late;
            late = 0;
        }
    }
    EXPECT_EQ(stats().replayed, 12u);
}

TEST_F(rx_fixture, StaleDatagrams)
{
    struct step {
        uint32_t advance_ms; // local clock moves first
        uint16_t t16;
        int want;
    } steps[] = {
        {0, 65000, 0},                // the time base
        {0, (uint16_t)(65000 - 1001), ANL_ESTALE},
        {0, (uint16_t)(65000 - 1000), 0},
        {300, 65300, 0},              // the base follows the newest datagram
        {0, (uint16_t)(65300 - 1001), ANL_ESTALE},
        {400, 164, 0},                // 16-bit wrap: 65700 is 164 after 65536
        {0, (uint16_t)(65700 - 999), 0},
        {0, (uint16_t)(65700 - 1001), ANL_ESTALE},
        {5000, (uint16_t)(65700 + 5000 + 3000), 0}, // far ahead: the base moves by the elapsed time only
        {0, (uint16_t)(65700 + 5000 - 1001), ANL_ESTALE},
    };
    int stale = 0;
    for (auto &s : steps) {
        now += s.advance_ms;
        anl_update(c, now);
        bytes d = seal_for(c, {}, pn++, s.t16);
        EXPECT_EQ(anl_input(c, d.data(), (long)d.size()), s.want) << s.t16;
        stale += s.want == ANL_ESTALE;
    }
    EXPECT_EQ(stats().stale, (uint64_t)stale);
}

TEST_F(rx_fixture, PaddingBounds)
{
    bytes body = data_seg(0, 0, "pad");
    bytes ok = body;
    ok.insert(ok.end(), {9, 9, 3});
    EXPECT_EQ(feed(ok, ANL_TYPE_PADDED), 0);
    bytes zero = body;
    zero.push_back(0);
    EXPECT_EQ(feed(zero, ANL_TYPE_PADDED), ANL_EMALFORMED);
    bytes big = body;
    big.push_back((uint8_t)(body.size() + 2));
    EXPECT_EQ(feed(big, ANL_TYPE_PADDED), ANL_EMALFORMED);
    bytes all(5, 0);
    all.back() = 5; // padding only
    EXPECT_EQ(feed(all, ANL_TYPE_PADDED), 0);
}

TEST_F(rx_fixture, MalformedSegments)
{
    const uint8_t rec[5] = {0, 0x10, 0, 0, 0};
    struct row {
        const char *what;
        bytes body;
    } rows[] = {
        {"header bit 5", {0x20}},
        {"id extension zero", {0x10, 0x00}},
        {"id extension overlong 2", {0x10, 0x80, 0x00}},
        {"id extension overlong 3", {0x10, 0x80, 0x80, 0x00}},
        {"id extension unterminated", {0x10, 0x80, 0x80, 0x80}},
        {"data short", {0x00, 0x00, 0x00}},
        {"data frag extension past 32767", {0x00, 0x1f, 0xff, 0xff, 0x01, 0, 0, 0, 0}},
        {"data open record cut", cat({{0x01, 0x80, 0, 0, 0}, {0, 0x10}})},
        {"data payload cut", {0x00, 0x00, 0, 0, 0, 5, 'a', 'b'}},
        {"data frame number cut", {0x00, 0x40, 0, 0, 0, 1}},
        {"ack short", {0x40, 0, 0, 0, 0, 0, 0, 0}},
        {"ack range cut", {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"ack gap 0 after first", ack_seg(0, 0, 10, 0, 0, {{1, 1}, {0, 1}})},
        {"ack length 0", ack_seg(0, 0, 10, 0, 0, {{1, 0}})},
        {"ack span above 32768", ack_seg(0, 0, 10, 0, 0, {{1, 16384}, {1, 16383}})},
        {"ack too many ranges", [] {
             std::vector<std::pair<uint32_t, uint32_t>> r(1400 / 4 + 1, {1, 1});
             return ack_seg(0, 0, 10, 0, 0, r);
         }()},
        {"forward short", {0x80, 1, 2}},
        {"control no code", {0xc0}},
        {"control payload cut", {0xc0, 4, 22, 1, 2}},
        {"control length overlong", {0xc0, 4, 0x80, 0x80, 0x80}},
    };
    (void)rec;
    for (auto &r : rows)
        EXPECT_EQ(feed(r.body), ANL_EMALFORMED) << r.what;
    // Limits that are still well formed.
    EXPECT_EQ(feed(ack_seg(0, 0, 10, 0, 0, {{0, 1}, {1, 16384}, {1, 16381}})), 0);
    EXPECT_EQ(feed(cat({ctrl_seg(0, 99, {1, 2, 3}), ctrl_seg(0, 4, {1})})), 0); // unknown, short: skipped
}

TEST_F(rx_fixture, SegmentsBeforeAMalformedOneTakeEffect)
{
    EXPECT_EQ(feed(cat({data_seg(0, 0, "kept"), bytes{0x20}})), ANL_EMALFORMED);
    char buf[8];
    EXPECT_EQ(anl_recv(c, buf, sizeof buf), 4);
    EXPECT_EQ(memcmp(buf, "kept", 4), 0);
}

TEST_F(rx_fixture, UnknownStreamGetsGoneAndSecondDataDatagramIsAcked)
{
    EXPECT_EQ(feed(data_seg(7, 0, "stray")), 0);
    auto segs = sent_segments(); // answered at once
    bool gone7 = false;
    for (auto &s : segs)
        gone7 |= s.kind == ANL_SEG_CTRL && s.code == ANL_CTL_GONE && s.id == 7;
    EXPECT_TRUE(gone7);

    EXPECT_EQ(feed(data_seg(0, 0, "one")), 0);
    EXPECT_TRUE(sent_segments().empty()); // the first data datagram waits for the flush
    EXPECT_EQ(feed(data_seg(0, 1, "two")), 0);
    int acks = 0;
    for (auto &s : sent_segments())
        if (s.kind == ANL_SEG_ACK) {
            acks++;
            EXPECT_EQ(s.cum, 2u);
            EXPECT_EQ(s.flags, ANL_AF_FRESH);
            EXPECT_EQ(s.echo, t16);
        }
    EXPECT_EQ(acks, 1);
}

// Batched input: an owner that flushes after each batch gets one answer per batch, however
// many datagrams it holds, and one on the way only after the batch's limit of them.
TEST_F(rx_fixture, BatchedInputAnswersOncePerBatch)
{
    auto acks = [&] {
        int n = 0;
        uint32_t cum = 0;
        for (auto &s : sent_segments())
            if (s.kind == ANL_SEG_ACK) {
                n++;
                cum = s.cum;
            }
        return std::make_pair(n, cum);
    };
    anl_set_batched_input(c, 4);
    uint32_t seq = 0;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(feed(data_seg(0, seq++, "x")), 0);
    EXPECT_EQ(acks().first, 0); // three datagrams with data, no answer before the flush
    anl_flush(c);
    EXPECT_EQ(acks(), std::make_pair(1, 3u));

    for (int i = 0; i < 4; i++)
        EXPECT_EQ(feed(data_seg(0, seq++, "x")), 0);
    EXPECT_EQ(acks(), std::make_pair(1, 7u)); // the limit: answered on the way
    EXPECT_EQ(feed(data_seg(0, seq++, "x")), 0);
    EXPECT_EQ(acks().first, 0);
    anl_flush(c);
    EXPECT_EQ(acks(), std::make_pair(1, 8u));

    // A stray stream's data: its "gone" too waits for the flush.
    EXPECT_EQ(feed(data_seg(7, 0, "stray")), 0);
    EXPECT_TRUE(sent_segments().empty());
    anl_flush(c);
    bool gone7 = false;
    for (auto &s : sent_segments())
        gone7 |= s.kind == ANL_SEG_CTRL && s.code == ANL_CTL_GONE && s.id == 7;
    EXPECT_TRUE(gone7);

    anl_set_batched_input(c, 0); // off again: every second datagram is answered at once
    EXPECT_EQ(feed(data_seg(0, seq++, "x")), 0);
    EXPECT_EQ(feed(data_seg(0, seq++, "x")), 0);
    EXPECT_EQ(acks(), std::make_pair(1, 10u));
}

TEST_F(rx_fixture, AckRangesAreReportedThreeTimes)
{
    // Segments 1, 3 and 5 arrive without 0, 2 and 4: three ranges, each acknowledged three
    // times in all, after which acks carry count 0.
    std::map<uint32_t, int> reported; // range start (as sequence) -> times
    std::vector<size_t> counts;
    auto collect = [&] {
        for (auto &s : sent_segments()) {
            if (s.kind != ANL_SEG_ACK)
                continue;
            counts.push_back(s.ranges.size());
            uint32_t prev = s.cum;
            for (auto &r : s.ranges) {
                reported[prev + r.first]++;
                EXPECT_EQ(r.second, 1u);
                prev += r.first + r.second;
            }
        }
    };
    for (uint32_t s : {1u, 3u, 5u}) {
        EXPECT_EQ(feed(data_seg(0, s, "x")), 0);
        collect();
    }
    for (int i = 0; i < 6; i++) {
        now += 20;
        anl_update(c, now);
        c->default_stream->ack_needed = 1; // ask for an ack in every pass
        c->default_stream->ctl_pending = 1;
        flush_control(c);
        collect();
    }
    EXPECT_EQ(reported, (std::map<uint32_t, int>{{1, 3}, {3, 3}, {5, 3}}));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 0u);
    // A duplicate makes its range fresh again.
    EXPECT_EQ(feed(data_seg(0, 3, "x")), 0);
    now += 20;
    anl_update(c, now);
    counts.clear();
    collect();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 1u);
}

TEST_F(rx_fixture, TimeEchoGivesAnRttSample)
{
    // The peer echoes our send time 0x1000 as received 30 ms ago; now is 0x1000 + 130.
    now = 0x1000 + 130;
    anl_update(c, now);
    EXPECT_EQ(feed(ctrl_seg(0, ANL_CTL_ECHO, {0x00, 0x10, 30})), 0);
    EXPECT_EQ(c->echo_rtt, 100u);
    // A larger sample does not replace a fresh smaller one; a smaller one does.
    EXPECT_EQ(feed(ctrl_seg(0, ANL_CTL_ECHO, {0x00, 0x10, 0})), 0);
    EXPECT_EQ(c->echo_rtt, 100u);
    EXPECT_EQ(feed(ctrl_seg(0, ANL_CTL_ECHO, {0x00, 0x10, 120})), 0);
    EXPECT_EQ(c->echo_rtt, 10u);
}

TEST_F(rx_fixture, ReceivedRangesMatchAModelUnderRandomArrivals)
{
    // Segments 0..299 arrive shuffled with duplicates; the application reads now and then, with
    // a receive window of 64. After every arrival the range list must be exactly the received
    // sequence numbers at or beyond the cumulative position, and reading yields the stream.
    const uint8_t rec[5] = {2, 64, 0, 0, 0}; // byte chunks, window 64
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 300; i++)
        order.push_back(i);
    uint64_t x = 12345;
    auto rnd = [&] { return (uint32_t)((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 33); };
    for (size_t i = 0; i < order.size(); i++) {
        size_t span = std::min<size_t>(40, order.size() - i); // local shuffles: stays in window
        std::swap(order[i], order[i + rnd() % span]);
    }
    for (int d = 0; d < 60; d++) {
        size_t at = rnd() % order.size();
        order.insert(order.begin() + (long)at + 1, order[at]); // duplicate, arriving later
    }
    ASSERT_EQ(feed(ctrl_seg(2, ANL_CTL_OPEN, bytes(rec, rec + 5))), 0);
    anl_stream *s = stream_find(c, 2);
    ASSERT_NE(s, nullptr);
    std::set<uint32_t> got;
    std::string read;
    for (size_t i = 0; i < order.size() && i < 5000; i++) {
        uint32_t seq = order[i];
        if (seq >= s->rcv_nxt + s->recv_window) {
            order.push_back(seq); // beyond the window: the sender tries again later
            continue;
        }
        ASSERT_EQ(feed(data_seg(2, seq, std::string(1, (char)('a' + seq % 26)))), 0);
        got.insert(seq);
        std::vector<std::pair<uint32_t, uint32_t>> want, have;
        for (uint32_t q : got) {
            if (q < s->rcv_nxt)
                continue;
            if (!want.empty() && want.back().second == q)
                want.back().second++;
            else
                want.push_back({q, q + 1});
        }
        for (anl_range *r = s->ranges; r; r = r->next)
            have.push_back({r->start, r->end});
        ASSERT_EQ(have, want) << "after seq " << seq;
        if (rnd() % 4 == 0 || i >= 360) {
            char buf[8];
            int n;
            while ((n = anl_stream_recv(s, buf, sizeof buf)) > 0)
                read.append(buf, (size_t)n);
        }
        sent_segments();
    }
    char buf[8];
    int n;
    while ((n = anl_stream_recv(s, buf, sizeof buf)) > 0)
        read.append(buf, (size_t)n);
    std::string want;
    for (uint32_t i = 0; i < s->rcv_nxt; i++)
        want += (char)('a' + i % 26);
    EXPECT_EQ(read.size(), 300u);
    EXPECT_EQ(read, want);
    EXPECT_EQ(c->rcv_bytes, 0u);
    EXPECT_EQ(s->ranges, nullptr);
}

TEST_F(rx_fixture, AckRangesSplitAcrossDatagramsAtTheSmallestMtu)
{
    anl_config cfg = config(1);
    cfg.mtu = ANL_MTU_MIN;
    make(cfg);
    for (uint32_t seq = 1; seq < 120; seq += 2) // 60 ranges of one segment each
        ASSERT_EQ(feed(data_seg(0, seq, "r")), 0);
    sent_segments();
    c->default_stream->ack_needed = c->default_stream->ctl_pending = 1;
    for (anl_range *r = c->default_stream->ranges; r; r = r->next)
        r->reported = 0;
    flush_control(c);
    EXPECT_GT(out.dgs.size(), 1u);
    std::set<uint32_t> reported;
    for (auto &d : out.dgs)
        EXPECT_LE(d.size(), (size_t)ANL_MTU_MIN);
    for (auto &s : sent_segments()) {
        if (s.kind != ANL_SEG_ACK)
            continue;
        uint32_t prev = s.cum;
        for (auto &r : s.ranges) {
            reported.insert(prev + r.first);
            prev += r.first + r.second;
        }
    }
    EXPECT_EQ(reported.size(), 60u);
    // A control payload that can never fit a datagram is not written at all.
    bytes big(200, 1);
    write_ctrl_seg(c, 0, ANL_CTL_REPORT, big.data(), (uint32_t)big.size());
    EXPECT_EQ(c->out_pos, ANL_HDR);
}

// A message sent and acknowledged within one millisecond of the clock still gives a delivery rate
// (as over 1 ms, the least it could have been). On a path of a fraction of a millisecond, paced so
// slowly that each datagram flies alone, every sample reads 0 ms; taking none of them left the
// estimate, and the pacing made from it, where they were for good.
TEST(AnlRate, AnExchangeWithinOneMillisecondIsASample)
{
    pair p;
    std::string msg(800, 'r');
    for (int i = 0; i < 8; i++) {
        p.now += 5;
        anl_update(p.a, p.now);
        anl_update(p.b, p.now);
        ASSERT_EQ(anl_send(p.a, msg.data(), (long)msg.size()), 0);
        anl_flush(p.a);
        p.pump(); // the message reaches b within the millisecond
        anl_flush(p.b); // b acknowledges at once, as a call does after what it read
        p.pump();
        char buf[1000];
        ASSERT_EQ(anl_recv(p.b, buf, sizeof buf), (int)msg.size());
    }
    // One message over a millisecond (start-up reads a short span as half a millisecond longer).
    EXPECT_GE(p.a->cc.bw, 800u * 1000 / 2) << "bytes per second";
}

} // namespace anl_input_test
