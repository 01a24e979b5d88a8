// Frame streams: cutting frames into segments, the send errors, key-frame gating on both ends,
// drops by queue limit and age with their forward marks, the receiver's skips, reading frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "platform/bytes.h"

using namespace anltest;

namespace frame_stream_test {

namespace {

using opt_edit = std::function<void(anl_stream_opt *)>;

const uint32_t RX_ID = 2; // the first stream a role-0 peer opens

anl_stream_opt frame_opt(const opt_edit &edit = nullptr)
{
    anl_stream_opt o;
    anl_stream_opt_default(&o, 1);
    o.fec = 0;
    if (edit)
        edit(&o);
    return o;
}

void put24(bytes &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)(v >> 16));
}

// A data segment of a frame stream: flags 0x40 on a frame start, 0x20 in addition on a key frame.
bytes frame_seg(uint32_t id, uint32_t seq, uint32_t frag, uint8_t flags, uint32_t frame_no, const std::string &pay)
{
    bytes b;
    put_hdr(b, ANL_SEG_DATA, id);
    b.push_back((uint8_t)((frag < 31 ? frag : 31) | flags));
    if (frag >= 31)
        put_varint(b, frag - 31);
    put24(b, seq);
    if (flags & 0x40) {
        b.push_back((uint8_t)frame_no);
        b.push_back((uint8_t)(frame_no >> 8));
    }
    put_varint(b, (uint32_t)pay.size());
    b.insert(b.end(), pay.begin(), pay.end());
    return b;
}

bytes fwd_seg(uint32_t id, uint32_t seq)
{
    bytes b;
    put_hdr(b, ANL_SEG_FWD, id);
    put24(b, seq);
    return b;
}

bytes u32le(uint32_t v)
{
    bytes b(4);
    store32_le(b.data(), v);
    return b;
}

int accept_edit(anl_conn *, anl_stream *, anl_stream_opt *o, void *user)
{
    auto *edit = static_cast<opt_edit *>(static_cast<capture *>(user)->ctx);
    if (edit && *edit)
        (*edit)(o);
    return 0;
}

// One end of a connection whose peer the test plays: datagrams in by hand, output captured.
struct end {
    capture out;
    opt_edit edit;
    anl_conn *c;
    uint32_t now = 5000, pn = 0;
    explicit end(anl_config cfg)
    {
        out.ctx = &edit;
        c = anl_create(0x3131, &cfg, &out);
        anl_setoutput(c, capture::cb);
        anl_set_accept(c, accept_edit);
        anl_update(c, now);
    }
    explicit end(uint32_t role = 0) : end(config(role)) {}
    ~end() { anl_release(c); }
    end(const end &) = delete;
    end &operator=(const end &) = delete;
    void at(uint32_t t)
    {
        now = t;
        anl_update(c, now);
    }
    int feed(const bytes &body)
    {
        bytes d = seal_for(c, body, pn++, (uint16_t)now);
        return anl_input(c, d.data(), (long)d.size());
    }
    std::vector<seg> sent() { return take_segments(c, out); }

    // Sender: a frame stream of this end, already known to the peer.
    anl_stream *open_frames(const opt_edit &e = nullptr)
    {
        anl_stream_opt o = frame_opt(e);
        anl_stream *s = anl_stream_open(c, &o, nullptr);
        s->peer_knows = 1;
        out.dgs.clear();
        return s;
    }
    // Receiver (role 1): the peer announces frame stream RX_ID.
    anl_stream *accept_frames(const opt_edit &e = nullptr)
    {
        edit = [e](anl_stream_opt *o) {
            o->fec = 0;
            if (e)
                e(o);
        };
        const uint8_t rec[5] = {1, 0x00, 0x02, 0, 0};
        feed(ctrl_seg(RX_ID, ANL_CTL_OPEN, bytes(rec, rec + 5)));
        out.dgs.clear();
        return stream_find(c, RX_ID);
    }
};

std::vector<seg> of_kind(const std::vector<seg> &segs, int kind)
{
    std::vector<seg> r;
    for (auto &s : segs)
        if (s.kind == kind)
            r.push_back(s);
    return r;
}

std::string text(size_t n, char ch = 'f') { return std::string(n, ch); }

// Reads every complete frame: their numbers, and the info of each.
std::vector<std::array<uint32_t, 3>> read_frames(anl_stream *s)
{
    std::vector<std::array<uint32_t, 3>> got;
    std::vector<uint8_t> buf(1 << 16);
    uint32_t info[3];
    while (anl_stream_recv_frame(s, buf.data(), (long)buf.size(), info) >= 0)
        got.push_back({info[0], info[1], info[2]});
    return got;
}

} // namespace

TEST(FrameStream, FramesAreCutIntoSegmentsWithCountdownAndFlags)
{
    struct row {
        const char *what;
        int extra; // bytes beyond a whole number of segment payloads
        int segs_full;
        uint32_t key;
    } rows[] = {
        {"one byte", 1, 0, 0},
        {"one byte key frame", 1, 0, 1},
        {"exactly one payload", 0, 1, 0},
        {"one payload and a byte", 1, 1, 0},
        {"three payloads, key", 0, 3, 1},
    };
    for (auto &r : rows) {
        end e;
        anl_stream *s = e.open_frames();
        uint32_t size = s->seg_size;
        std::string data = text(size * (uint32_t)r.segs_full + (uint32_t)r.extra);
        uint32_t no = 99;
        ASSERT_EQ(anl_stream_send_frame(s, r.key, data.data(), (long)data.size(), &no), 0) << r.what;
        EXPECT_EQ(no, 0u);
        auto data_segs = of_kind(e.sent(), ANL_SEG_DATA);
        uint32_t n = (uint32_t)r.segs_full + (r.extra ? 1 : 0);
        ASSERT_EQ(data_segs.size(), n) << r.what;
        size_t total = 0;
        for (uint32_t i = 0; i < n; i++) {
            const seg &g = data_segs[i];
            EXPECT_EQ(g.seq, i) << r.what;
            EXPECT_EQ(g.frag, n - 1 - i) << r.what;
            uint8_t want = i ? 0 : r.key ? 0x60 : 0x40;
            EXPECT_EQ(g.flags & 0xe0, want) << r.what << " segment " << i;
            total += g.payload.size();
        }
        EXPECT_EQ(total, data.size()) << r.what;
    }
}

TEST(FrameStream, SendErrors)
{
    end e;
    anl_stream *s = e.open_frames([](anl_stream_opt *o) { o->send_window = 2; });
    std::string big = text(s->seg_size * 2 + 1), one = "x";
    uint32_t no = 0;
    EXPECT_EQ(anl_stream_send_frame(nullptr, 0, "x", 1, &no), ANL_EINVAL);
    EXPECT_EQ(anl_stream_send_frame(s, 0, nullptr, 1, &no), ANL_EINVAL);
    EXPECT_EQ(anl_stream_send_frame(s, 0, "x", 0, &no), ANL_EINVAL);
    EXPECT_EQ(anl_stream_send_frame(anl_default_stream(e.c), 0, "x", 1, &no), ANL_EKIND);
    EXPECT_EQ(anl_stream_send(s, "x", 1), ANL_EKIND);
    EXPECT_EQ(anl_stream_send_frame(s, 0, big.data(), (long)big.size(), &no), ANL_ETOOBIG);
    EXPECT_EQ(s->next_frame_no, 0u); // a frame that never fits takes no number
    // The peer refuses the stream: it is closed, sends are refused.
    end e2;
    anl_stream *s2 = e2.open_frames();
    ASSERT_EQ(e2.feed(ctrl_seg((uint32_t)anl_stream_id(s2), ANL_CTL_GONE)), 0);
    EXPECT_EQ(anl_stream_send_frame(s2, 0, "x", 1, &no), ANL_ECLOSED);
    e.c->state = -1;
    EXPECT_EQ(anl_stream_send_frame(s, 0, "x", 1, &no), ANL_EDEAD);
}

TEST(FrameStream, SenderGatingAfterADropWalksToTheNextKeyFrame)
{
    struct row {
        const char *what;
        int gating;
        std::array<uint32_t, 3> keys; // of frames 1..3 (frame 0 is the one that ages out)
        std::vector<uint32_t> left;   // frames still queued afterwards
        uint8_t gate;
        uint32_t dropped;
    } rows[] = {
        {"key frame next", 1, {1, 0, 0}, {1, 2, 3}, 0, 1},
        {"key frame after one", 1, {0, 1, 0}, {2, 3}, 0, 2},
        {"no key frame", 1, {0, 0, 0}, {}, 1, 4},
        {"gating off", 0, {0, 0, 0}, {1, 2, 3}, 0, 1},
    };
    for (auto &r : rows) {
        end e;
        anl_stream *s = e.open_frames([&](anl_stream_opt *o) { o->key_gating = r.gating; });
        s->peer_window = 0; // nothing leaves: every frame stays queued
        ASSERT_EQ(anl_stream_send_frame(s, 1, "k", 1, nullptr), 0);
        e.at(e.now + 400);
        for (uint32_t i = 0; i < 3; i++)
            ASSERT_EQ(anl_stream_send_frame(s, r.keys[i], "abc", 3, nullptr), 0) << r.what;
        e.at(e.now + 101); // frame 0 is 501 ms old
        std::vector<uint32_t> left;
        for (anl_seg *g = s->sndq.head; g; g = g->next)
            left.push_back(g->frame_no);
        EXPECT_EQ(left, r.left) << r.what;
        EXPECT_EQ(s->send_gate, r.gate) << r.what;
        EXPECT_EQ(s->frames_dropped, r.dropped) << r.what;
        EXPECT_FALSE(s->fwd_pending) << r.what; // nothing had left: nothing to skip
        // While the gate is shut non-key frames are refused, and still numbered.
        uint32_t no = 0;
        int rc = anl_stream_send_frame(s, 0, "n", 1, &no);
        EXPECT_EQ(rc, r.gate ? ANL_EKEYWAIT : 0) << r.what;
        EXPECT_EQ(no, 4u) << r.what;
        ASSERT_EQ(anl_stream_send_frame(s, 1, "K", 1, &no), 0) << r.what;
        EXPECT_EQ(no, 5u);
        EXPECT_EQ(anl_stream_send_frame(s, 0, "n", 1, &no), 0) << r.what;
        anl_stream_stats st;
        anl_stream_get_stats(s, &st);
        EXPECT_EQ(st.frames_dropped, r.dropped + (r.gate ? 1 : 0)) << r.what; // refusals count
    }
}

TEST(FrameStream, QueueLimitDropsTheOldestFrameAndMarksTheSkip)
{
    end e;
    anl_stream *s = e.open_frames([](anl_stream_opt *o) { o->queue_limit = 2500; });
    std::string k = text(1000);
    ASSERT_EQ(anl_stream_send_frame(s, 1, k.data(), 1000, nullptr), 0);
    ASSERT_EQ(anl_stream_send_frame(s, 0, k.data(), 1000, nullptr), 0);
    e.sent();
    // The third frame takes the stream past 2500 bytes: frame 0, in flight, goes.
    ASSERT_EQ(anl_stream_send_frame(s, 0, k.data(), 1000, nullptr), 0);
    EXPECT_EQ(s->frames_dropped, 1u);
    EXPECT_EQ(s->backlog, 2000u);
    EXPECT_EQ(e.c->dropped_bytes, 1000u);
    EXPECT_EQ(s->snd_una, 1u);
    auto segs = e.sent();
    auto fw = of_kind(segs, ANL_SEG_FWD);
    ASSERT_EQ(fw.size(), 1u);
    EXPECT_EQ(fw[0].seq, 1u);
    auto data = of_kind(segs, ANL_SEG_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].seq, 2u);
}

TEST(FrameStream, AgeDropsInFlightQueuedAndHalfSentFrames)
{
    struct row {
        const char *what;
        uint32_t window; // peer window: how much may leave
        uint32_t segs;   // segments of the frame
        bool fwd;        // a forward mark follows
        uint32_t fwd_sn;
    } rows[] = {
        {"in flight, its resend is due", 16, 1, true, 1},
        {"never left", 0, 1, false, 0},
        {"half sent", 1, 3, true, 1},
    };
    for (auto &r : rows) {
        end e;
        anl_stream *s = e.open_frames([](anl_stream_opt *o) { o->frame_max_age = 100; });
        s->peer_window = r.window;
        std::string f = text(s->seg_size * (r.segs - 1) + 10);
        ASSERT_EQ(anl_stream_send_frame(s, 1, f.data(), (long)f.size(), nullptr), 0) << r.what;
        e.sent();
        e.at(e.now + 700); // past the age and past the first resend time (rto 600)
        e.at(e.now + 20);  // the mark leaves with the next control pass
        auto segs = e.sent();
        EXPECT_EQ(s->frames_dropped, 1u) << r.what;
        EXPECT_EQ(anl_stream_waitsnd(s), 0) << r.what;
        EXPECT_EQ(s->backlog, 0u) << r.what;
        EXPECT_TRUE(of_kind(segs, ANL_SEG_DATA).empty()) << r.what << ": nothing is resent";
        auto fw = of_kind(segs, ANL_SEG_FWD);
        ASSERT_EQ(fw.size(), r.fwd ? 1u : 0u) << r.what;
        if (r.fwd) {
            EXPECT_EQ(fw[0].seq, r.fwd_sn) << r.what;
        }
        EXPECT_EQ(e.c->retrans, 0u) << r.what;
    }
}

// A half-sent frame ages out while an older key frame is still in flight: dropping the older
// frame with gating on takes the half-sent one with it, and the check must not read it after.
TEST(FrameStream, AgeDropOfAnOlderFrameMayTakeTheHalfSentOneWithIt)
{
    end e;
    anl_stream *s = e.open_frames([](anl_stream_opt *o) {
        o->frame_max_age = 100;
        o->key_gating = 1;
    });
    s->peer_window = 2; // the key frame and the first segment of the next one leave
    ASSERT_EQ(anl_stream_send_frame(s, 1, "k", 1, nullptr), 0);
    std::string f = text(s->seg_size + 10); // its short last segment is freed, not cached
    ASSERT_EQ(anl_stream_send_frame(s, 0, f.data(), (long)f.size(), nullptr), 0);
    e.sent();
    ASSERT_EQ(s->sndl.n, 2u);
    ASSERT_EQ(s->sndq.n, 1u);
    e.at(e.now + 101);
    EXPECT_EQ(s->frames_dropped, 2u);
    EXPECT_EQ(s->sndl.n + s->sndq.n, 0u);
    EXPECT_EQ(s->backlog, 0u);
    EXPECT_EQ(s->send_gate, 1); // no key frame left to restart from
    EXPECT_TRUE(s->fwd_pending);
    EXPECT_EQ(s->fwd_sn, 2u);
}

// The forward mark repeats with backoff until the receiver shows it is past the mark: by a
// skip notice, or by an acknowledgement that reaches it.
TEST(FrameStream, ForwardMarkRepeatsUntilTheReceiverIsPastIt)
{
    struct row {
        const char *what;
        bool by_ack;
    } rows[] = {{"acknowledged", true}, {"skip notice", false}};
    for (auto &r : rows) {
        end e;
        anl_stream *s = e.open_frames([](anl_stream_opt *o) { o->frame_max_age = 100; });
        std::string f = text(50);
        ASSERT_EQ(anl_stream_send_frame(s, 1, f.data(), 50, nullptr), 0);
        e.at(e.now + 700);
        ASSERT_TRUE(s->fwd_pending);
        e.at(e.now + 20);
        EXPECT_EQ(of_kind(e.sent(), ANL_SEG_FWD).size(), 1u);
        e.at(e.now + 1000); // the first backoff is one rto
        EXPECT_EQ(of_kind(e.sent(), ANL_SEG_FWD).size(), 1u) << r.what;
        EXPECT_EQ(s->fwd_sends, 2u);
        if (r.by_ack)
            ASSERT_EQ(e.feed(ack_seg(2, 1, 512, 0, 0)), 0);
        else
            ASSERT_EQ(e.feed(ctrl_seg(2, ANL_CTL_SKIP, u32le(1))), 0);
        EXPECT_FALSE(s->fwd_pending) << r.what;
        for (int i = 0; i < 50; i++)
            e.at(e.now + 2000);
        EXPECT_TRUE(of_kind(e.sent(), ANL_SEG_FWD).empty()) << r.what;
        EXPECT_EQ(anl_state(e.c), 0) << r.what;
    }
}

TEST(FrameStream, SkipNoticeReleasesWhatTheReceiverGaveUp)
{
    end e;
    anl_stream *s = e.open_frames();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(anl_stream_send_frame(s, i == 0, "abc", 3, nullptr), 0);
    ASSERT_EQ(s->sndl.n, 5u);
    // A notice beyond what was sent, or not past the oldest, changes nothing.
    for (uint32_t bad : {6u, 0u}) {
        ASSERT_EQ(e.feed(ctrl_seg(2, ANL_CTL_SKIP, u32le(bad))), 0);
        EXPECT_EQ(s->sndl.n, 5u) << bad;
    }
    ASSERT_EQ(e.feed(ctrl_seg(2, ANL_CTL_SKIP, u32le(3))), 0);
    EXPECT_EQ(s->sndl.n, 2u);
    EXPECT_EQ(s->snd_una, 3u);
    EXPECT_EQ(s->backlog, 6u);
    EXPECT_EQ(s->sndl.head->sn, 3u);
}

// The receiver reads frames 0..6 with frame 2 lost and skipped by a forward mark; frame 5 is a
// key frame.
TEST(FrameStream, ReceiverGatingDiscardsUntilAKeyFrame)
{
    struct row {
        const char *what;
        int gating;
        std::vector<std::array<uint32_t, 3>> want; // frame, key, missing
        uint32_t gated;
    } rows[] = {
        {"gating", 1, {{0, 1, 0}, {1, 0, 0}, {5, 1, 3}, {6, 0, 0}}, 2},
        {"no gating", 0, {{0, 1, 0}, {1, 0, 0}, {3, 0, 1}, {4, 0, 0}, {5, 1, 0}, {6, 0, 0}}, 0},
    };
    for (auto &r : rows) {
        end e(1);
        anl_stream *s = e.accept_frames([&](anl_stream_opt *o) { o->recv_gating = r.gating; });
        ASSERT_NE(s, nullptr);
        for (uint32_t f = 0; f <= 6; f++) {
            if (f == 2)
                continue;
            uint8_t flags = f == 0 || f == 5 ? 0x60 : 0x40;
            ASSERT_EQ(e.feed(frame_seg(RX_ID, f, 0, flags, f, "frame" + std::to_string(f))), 0);
        }
        EXPECT_EQ(anl_stream_peeksize(s), 6); // frame 0
        ASSERT_EQ(e.feed(fwd_seg(RX_ID, 3)), 0);
        EXPECT_EQ(s->frames_skipped, 1u);
        EXPECT_EQ(read_frames(s), r.want) << r.what;
        EXPECT_EQ(s->frames_gated, r.gated) << r.what;
        EXPECT_EQ(anl_stream_peeksize(s), ANL_EAGAIN);
    }
}

TEST(FrameStream, ReadingWaitsForWholeFramesAndDropsBrokenOnes)
{
    end e(1);
    anl_stream *s = e.accept_frames();
    char buf[64];
    uint32_t info[3];
    EXPECT_EQ(anl_stream_recv_frame(s, buf, sizeof buf, info), ANL_EAGAIN);
    // Frame 0 in three segments; its last has not arrived.
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 0, 2, 0x60, 0, "ab")), 0);
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 1, 1, 0, 0, "cd")), 0);
    EXPECT_EQ(anl_stream_recv_frame(s, buf, sizeof buf, info), ANL_EAGAIN);
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 2, 0, 0, 0, "e")), 0);
    EXPECT_EQ(anl_stream_recv_frame(s, buf, 4, info), ANL_ESMALL);
    ASSERT_EQ(anl_stream_recv_frame(s, buf, 5, info), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(info[0], 0u);
    EXPECT_EQ(info[1], 1u);
    // A broken run: frame 1 claims two segments but a frame start follows its first.
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 3, 1, 0x40, 1, "xx")), 0);
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 4, 0, 0x40, 2, "yy")), 0);
    // And an orphan: the tail of a frame whose start was never seen.
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 5, 0, 0, 2, "zz")), 0);
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 6, 0, 0x40, 3, "w")), 0);
    ASSERT_EQ(anl_stream_recv_frame(s, buf, sizeof buf, info), 2);
    EXPECT_EQ(std::string(buf, 2), "yy");
    EXPECT_EQ(s->frames_skipped, 1u);
    ASSERT_EQ(anl_stream_recv_frame(s, buf, sizeof buf, info), 1);
    EXPECT_EQ(info[0], 3u);
    EXPECT_EQ(info[2], 0u);
    EXPECT_EQ(anl_stream_recv_frame(nullptr, buf, 1, info), ANL_EINVAL);
    EXPECT_EQ(anl_stream_recv_frame(s, nullptr, 1, info), ANL_EINVAL);
    EXPECT_EQ(anl_stream_recv_frame(s, buf, -1, info), ANL_EINVAL);
    EXPECT_EQ(anl_stream_recv_frame(anl_default_stream(e.c), buf, 1, info), ANL_EKIND);
    // The peer closes with a frame left: it is read, then -13.
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 7, 0, 0x40, 4, "last")), 0);
    ASSERT_EQ(e.feed(ctrl_seg(RX_ID, ANL_CTL_CLOSE)), 0);
    EXPECT_EQ(anl_stream_recv_frame(s, buf, sizeof buf, nullptr), 4);
    EXPECT_EQ(anl_stream_recv_frame(s, buf, sizeof buf, nullptr), ANL_ECLOSED);
    EXPECT_EQ(anl_stream_peeksize(s), ANL_ECLOSED);
}

// Frame 0 arrived, frame 1 (two segments) lost its first, frame 2 starts at seq 3: the receiver
// gives up on the gap after skip_wait, or at once when a resend could not meet the deadline.
TEST(FrameStream, ReceiverSkipsAGapItCannotWaitFor)
{
    struct row {
        const char *what;
        int32_t max_age, skip_wait;
        uint32_t min_rtt;
        bool repair_lately;
        uint32_t wait_ms;
        bool skips;
    } rows[] = {
        {"before skip_wait", 500, -1, 0, false, 280, false},
        {"at skip_wait", 500, -1, 0, false, 320, true},
        {"deadline shorter than a resend", 100, 1000, 80, false, 20, true},
        {"deadline long enough", 300, 1000, 80, false, 20, false},
        {"a repair may still come", 100, 1000, 80, true, 20, false},
        {"no skip wait", 500, 0, 0, false, 5000, false},
    };
    for (auto &r : rows) {
        end e(1);
        anl_stream *s = e.accept_frames([&](anl_stream_opt *o) {
            o->frame_max_age = r.max_age;
            o->skip_wait = r.skip_wait;
        });
        e.c->min_rtt = r.min_rtt;
        ASSERT_EQ(e.feed(frame_seg(RX_ID, 0, 0, 0x60, 0, "a")), 0);
        ASSERT_EQ(e.feed(frame_seg(RX_ID, 2, 0, 0, 1, "c")), 0);
        ASSERT_EQ(e.feed(frame_seg(RX_ID, 3, 0, 0x40, 2, "d")), 0);
        e.sent();
        if (r.repair_lately)
            s->repair_rx_ts = e.now | 1;
        for (uint32_t t = 0; t < r.wait_ms; t += 20)
            e.at(e.now + 20);
        auto segs = e.sent();
        bool notice = false;
        for (auto &g : segs)
            if (g.kind == ANL_SEG_CTRL && g.code == ANL_CTL_SKIP && g.payload == u32le(3))
                notice = true;
        EXPECT_EQ(s->frames_skipped, r.skips ? 1u : 0u) << r.what;
        EXPECT_EQ(notice, r.skips) << r.what;
        EXPECT_EQ(s->rcv_nxt, r.skips ? 4u : 1u) << r.what;
        auto got = read_frames(s);
        EXPECT_EQ(got.size(), r.skips ? 2u : 1u) << r.what;
        if (r.skips) {
            EXPECT_EQ(got[1], (std::array<uint32_t, 3>{2, 0, 1})) << r.what;
        }
    }
}

// Two gaps open at once: when the first is filled after 200 ms, the second gets a full wait of
// its own from then on instead of inheriting what the first had waited.
TEST(FrameStream, EachGapGetsItsOwnSkipWait)
{
    end e(1);
    anl_stream *s = e.accept_frames(); // frame_max_age 500: skip wait 300
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 0, 0, 0x60, 0, "a")), 0);
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 2, 0, 0x40, 2, "c")), 0); // 1 missing
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 4, 0, 0x40, 4, "e")), 0); // 3 missing
    for (int i = 0; i < 10; i++)
        e.at(e.now + 20);
    ASSERT_EQ(e.feed(frame_seg(RX_ID, 1, 0, 0x40, 1, "b")), 0); // the first gap is filled
    EXPECT_EQ(s->rcv_nxt, 3u);
    for (int i = 0; i < 13; i++) // 260 ms into the second gap's wait: still waiting
        e.at(e.now + 20);
    EXPECT_EQ(s->frames_skipped, 0u);
    EXPECT_EQ(s->rcv_nxt, 3u);
    for (int i = 0; i < 5; i++) // the wait began at the control pass after the fill
        e.at(e.now + 20);
    EXPECT_EQ(s->frames_skipped, 1u);
    EXPECT_EQ(s->rcv_nxt, 5u);
    auto got = read_frames(s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], (std::array<uint32_t, 3>{4, 0, 1}));
}

// A protected stream between two ends: every transmission of sequence number 1 is lost, so
// only the repairs can bring it; repairs that are malformed or name an impossible block are
// ignored without harm.
TEST(FrameStream, RepairsRebuildALostSegmentAndBadRepairsAreIgnored)
{
    pair p;
    anl_stream_opt o;
    anl_stream_opt_default(&o, 1);
    o.fec = 1;
    o.fec_ratio = 100;
    anl_stream *s = anl_stream_open(p.a, &o, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->fec, nullptr);
    p.pump();
    auto carries_sn1 = [&](const bytes &d) {
        std::vector<seg> segs;
        if (!parse(open_from(p.a, d), &segs))
            return false;
        for (const seg &g : segs)
            if (g.kind == ANL_SEG_DATA && g.id == s->id && g.seq == 1)
                return true;
        return false;
    };
    auto step = [&](uint32_t ms) {
        p.now += ms;
        anl_update(p.a, p.now);
        anl_update(p.b, p.now);
        for (int r = 0; r < 64 && (!p.out_a.dgs.empty() || !p.out_b.dgs.empty()); r++) {
            std::vector<bytes> from_a, from_b;
            from_a.swap(p.out_a.dgs);
            from_b.swap(p.out_b.dgs);
            for (auto &d : from_a)
                if (!carries_sn1(d))
                    anl_input(p.b, d.data(), (long)d.size());
            for (auto &d : from_b)
                anl_input(p.a, d.data(), (long)d.size());
        }
    };
    std::vector<uint8_t> frame(3 * s->seg_size - 7);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)(i * 13 + 5);
    ASSERT_EQ(anl_stream_send_frame(s, 1, frame.data(), (long)frame.size(), nullptr), 0);
    anl_stream *in = nullptr;
    std::vector<uint8_t> buf(frame.size() + 16);
    int got = -1;
    for (int t = 0; t < 100 && got < 0; t++) {
        step(5);
        anl_stream *ready[4];
        int n = anl_readable(p.b, ready, 4);
        for (int i = 0; i < n; i++)
            if (ready[i] != anl_default_stream(p.b))
                in = ready[i];
        if (in)
            got = anl_stream_recv_frame(in, buf.data(), (long)buf.size(), nullptr);
    }
    ASSERT_EQ(got, (int)frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin()));
    anl_stream_stats st;
    anl_stream_get_stats(in, &st);
    EXPECT_EQ(st.fec_rebuilt, 1u);
    EXPECT_EQ(anl_state(p.b), 0);

    // Malformed repairs: too short, n 0, n 65, m 17, r not below m, a symbol above the MTU.
    auto repair = [&](uint32_t base, uint8_t n, uint8_t m, uint8_t r, size_t sym) {
        bytes pl = {(uint8_t)base, (uint8_t)(base >> 8), (uint8_t)(base >> 16), n, m, r};
        pl.resize(6 + sym, 0xaa);
        return pl;
    };
    std::vector<bytes> bad = {bytes{1, 2, 3},          repair(3, 0, 1, 0, 10), repair(3, 65, 1, 0, 10),
                              repair(3, 2, 17, 0, 10), repair(3, 2, 2, 2, 10), repair(3, 2, 2, 0, 2000)};
    uint32_t pn = p.a->tx_pn + 100; // ahead of a, within the replay window
    for (const bytes &pl : bad) {
        bytes dg = seal_for(p.b, ctrl_seg(in->id, ANL_CTL_REPAIR, pl), pn++, (uint16_t)p.now);
        anl_input(p.b, dg.data(), (long)dg.size());
    }
    for (const fec_rx_rep &r : in->fec->store)
        EXPECT_FALSE(r.valid && r.base == 3) << r.n << " " << r.r;
    // A well-formed repair for a block that is still open is kept, and the stream goes on.
    bytes dg = seal_for(p.b, ctrl_seg(in->id, ANL_CTL_REPAIR, repair(in->rcv_nxt + 5, 2, 1, 0, 40)), pn++,
                        (uint16_t)p.now);
    anl_input(p.b, dg.data(), (long)dg.size());
    int kept = 0;
    for (const fec_rx_rep &r : in->fec->store)
        kept += r.valid && r.base == in->rcv_nxt + 5;
    EXPECT_EQ(kept, 1);
    ASSERT_EQ(anl_stream_send_frame(s, 1, "x", 1, nullptr), 0);
    step(5);
    EXPECT_EQ(anl_stream_recv_frame(in, buf.data(), (long)buf.size(), nullptr), 1);
    EXPECT_EQ(anl_state(p.b), 0);
}

// The receiver report's rebuilt count leaves out rebuilds whose own copy came afterwards (the
// loss was only a delay) and those of the last 200 ms (whose copy may still come); stream
// statistics keep the plain count. A repair symbol may be the segment size + 10 bytes long.
TEST(FrameStream, ReportedRebuildsLeaveOutLateCopiesAndTheLast200Ms)
{
    pair p;
    anl_stream_opt o;
    anl_stream_opt_default(&o, 1);
    o.fec = 1;
    o.fec_ratio = 100;
    anl_stream *s = anl_stream_open(p.a, &o, nullptr);
    ASSERT_NE(s, nullptr);
    p.pump();
    auto carries_sn1 = [&](const bytes &d) {
        std::vector<seg> segs;
        if (!parse(open_from(p.a, d), &segs))
            return false;
        for (const seg &g : segs)
            if (g.kind == ANL_SEG_DATA && g.id == s->id && g.seq == 1)
                return true;
        return false;
    };
    auto step = [&](uint32_t ms) {
        p.now += ms;
        anl_update(p.a, p.now);
        anl_update(p.b, p.now);
        for (int r = 0; r < 64 && (!p.out_a.dgs.empty() || !p.out_b.dgs.empty()); r++) {
            std::vector<bytes> from_a, from_b;
            from_a.swap(p.out_a.dgs);
            from_b.swap(p.out_b.dgs);
            for (auto &d : from_a)
                if (!carries_sn1(d))
                    anl_input(p.b, d.data(), (long)d.size());
            for (auto &d : from_b)
                anl_input(p.a, d.data(), (long)d.size());
        }
    };
    std::vector<uint8_t> frame(3 * s->seg_size - 7, 0x5a);
    ASSERT_EQ(anl_stream_send_frame(s, 1, frame.data(), (long)frame.size(), nullptr), 0);
    anl_stream *in = nullptr;
    for (int t = 0; t < 100 && !(in && in->fec_rebuilt); t++) {
        step(5);
        in = stream_find(p.b, s->id);
    }
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->fec_rebuilt, 1u);
    auto reported = [&] {
        uint8_t rep[ANL_REPORT_LEN];
        rx_report_make(p.b, in, rep);
        return load16_le(rep + 14);
    };
    EXPECT_EQ(reported(), 0u) << "rebuilt just now";
    p.now += 200;
    anl_update(p.b, p.now);
    EXPECT_EQ(reported(), 1u);
    // The lost segment's own copy turns up after all, twice.
    uint32_t pn = p.a->tx_pn + 100;
    for (int copy = 0; copy < 2; copy++) {
        bytes dg = seal_for(p.b, frame_seg(in->id, 1, 1, 0, 0, "late"), pn++, (uint16_t)p.now);
        anl_input(p.b, dg.data(), (long)dg.size());
        EXPECT_EQ(reported(), 0u) << copy;
    }
    anl_stream_stats st;
    anl_stream_get_stats(in, &st);
    EXPECT_EQ(st.fec_rebuilt, 1u);

    // Repairs for a block still open: one of the segment size + 10 is kept, one byte more is not.
    for (uint32_t extra : {11u, 10u}) {
        bytes pl = {(uint8_t)(in->rcv_nxt + 5), (uint8_t)((in->rcv_nxt + 5) >> 8), (uint8_t)((in->rcv_nxt + 5) >> 16),
                    2, 1, 0};
        pl.resize(6 + in->seg_size + extra, 0xaa);
        bytes dg = seal_for(p.b, ctrl_seg(in->id, ANL_CTL_REPAIR, pl), pn++, (uint16_t)p.now);
        anl_input(p.b, dg.data(), (long)dg.size());
        int kept = 0;
        for (const fec_rx_rep &r : in->fec->store)
            kept += r.valid && r.base == in->rcv_nxt + 5;
        EXPECT_EQ(kept, extra == 10u) << extra;
    }
    EXPECT_EQ(anl_state(p.b), 0);
}

// Random repairs and data around the receive position of a protected stream (under the
// sanitizers): whatever they claim, decoding reads and writes only what it owns, symbols that
// come out as garbage are dropped, and the stream keeps delivering frames.
TEST(FrameStream, RandomRepairsNeverHurtTheReceiver)
{
    end e(1);
    anl_stream *s = e.accept_frames([](anl_stream_opt *o) {
        o->fec = 1;
        o->fec_ratio = 0;
    });
    ASSERT_NE(s->fec, nullptr);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto rnd = [&](uint32_t n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return (uint32_t)(x % n);
    };
    std::vector<uint8_t> buf(1 << 16);
    for (int i = 0; i < 3000; i++) {
        // Mostly blocks of 8 near the receive position, so repairs of one block meet.
        bool wild = rnd(8) == 0;
        uint32_t base = wild ? s->rcv_nxt + rnd(200) - 100 : (s->rcv_nxt & ~7u) + 8 * rnd(3);
        if (rnd(3)) {
            uint8_t n = wild ? (uint8_t)rnd(70) : 8, m = wild ? (uint8_t)rnd(20) : (uint8_t)(1 + rnd(4));
            uint8_t r = (uint8_t)rnd(m ? m + 1 : 2);
            bytes pl = {(uint8_t)base, (uint8_t)(base >> 8), (uint8_t)(base >> 16), n, m, r};
            size_t len = wild ? rnd(1400) : 30;
            for (size_t k = 0; k < len; k++)
                pl.push_back((uint8_t)rnd(256));
            ASSERT_GE(e.feed(ctrl_seg(RX_ID, ANL_CTL_REPAIR, pl)), ANL_EMALFORMED);
        } else {
            uint32_t sn = base + rnd(8), no = sn & 0xffff;
            ASSERT_EQ(e.feed(frame_seg(RX_ID, sn & 0xffffff, 0, 0x40, no, text(1 + rnd(20), 'a'))), 0);
        }
        if (i % 50 == 0)
            e.at(e.now + 20);
        int n;
        while ((n = anl_stream_recv_frame(s, buf.data(), (long)buf.size(), nullptr)) >= 0)
            ASSERT_GT(n, 0);
    }
    EXPECT_GT(s->rcv_nxt, 100u);
    EXPECT_EQ(anl_state(e.c), 0);
}

// The options the application gives an accepted stream replace the automatic protection it was
// created with: a fixed share protects every block at that share, ratio 0 protects every block
// with the adaptive share, 0 turns protection off.
TEST(FrameStream, AcceptedStreamTakesTheProtectionTheApplicationChose)
{
    struct row {
        const char *what;
        int32_t fec, ratio;
        uint8_t switched, adaptive;
        uint32_t pct, repairs; // of one block of four segments
    } rows[] = {
        {"fixed share", 1, 50, 0, 0, 50, 2},
        {"every block, adaptive share", 1, 0, 0, 1, 25, 1},
        {"automatic", -1, 25, 1, 1, 25, 0},
    };
    for (const row &r : rows) {
        end e(1);
        anl_stream *s = e.accept_frames([&](anl_stream_opt *o) {
            o->fec = r.fec;
            o->fec_ratio = r.ratio;
        });
        ASSERT_NE(s, nullptr) << r.what;
        ASSERT_NE(s->fec, nullptr) << r.what;
        EXPECT_EQ(s->fec->switched, r.switched) << r.what;
        EXPECT_EQ(s->fec->adaptive, r.adaptive) << r.what;
        EXPECT_EQ(s->fec->pct, r.pct) << r.what;
        EXPECT_EQ(s->fec->on, !r.switched) << r.what;
        EXPECT_EQ(s->seg_size, seg_size_for(e.c, s->id) - FEC_SEG_RESERVE) << r.what;

        // A frame of four segments: its block closes after the repair delay, and its repairs
        // leave one by one.
        std::string data = text(4 * s->seg_size - 10);
        ASSERT_EQ(anl_stream_send_frame(s, 1, data.data(), (long)data.size(), nullptr), 0) << r.what;
        std::vector<uint32_t> idx;
        for (int t = 0; t < 40; t++) {
            e.at(e.now + 5);
            for (const seg &g : e.sent())
                if (g.kind == ANL_SEG_CTRL && g.code == ANL_CTL_REPAIR && g.id == RX_ID) {
                    ASSERT_GE(g.payload.size(), 6u) << r.what;
                    EXPECT_EQ(g.payload[3], 4u) << r.what;
                    EXPECT_EQ(g.payload[4], r.repairs) << r.what;
                    idx.push_back(g.payload[5]);
                }
        }
        std::sort(idx.begin(), idx.end());
        idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
        EXPECT_EQ(idx.size(), r.repairs) << r.what;
    }
    end e(1);
    anl_stream *s = e.accept_frames([](anl_stream_opt *o) { o->fec = 0; });
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fec, nullptr);
    EXPECT_EQ(s->seg_size, seg_size_for(e.c, s->id));
}

namespace {

// Allocation hooks that count the bytes alive.
struct byte_count {
    size_t live = 0, peak = 0;
    static void *alloc(void *u, size_t n)
    {
        auto *b = static_cast<byte_count *>(u);
        auto *p = static_cast<size_t *>(malloc(n + sizeof(max_align_t)));
        if (!p)
            return nullptr;
        *p = n;
        b->live += n;
        b->peak = std::max(b->peak, b->live);
        return reinterpret_cast<char *>(p) + sizeof(max_align_t);
    }
    static void free(void *u, void *q)
    {
        if (!q)
            return;
        auto *p = reinterpret_cast<size_t *>(static_cast<char *>(q) - sizeof(max_align_t));
        static_cast<byte_count *>(u)->live -= *p;
        ::free(p);
    }
};

} // namespace

// At the largest MTU, a protected stream that carries small frames keeps buffers the size of
// its symbols, not of a datagram: on the sender (source symbols, repairs) and on the receiver
// (received segments, received repairs).
TEST(FrameStream, ProtectionBuffersFollowTheSymbolSizes)
{
    byte_count bc;
    anl_config cfg = config(1);
    cfg.mtu = 65535;
    cfg.alloc = byte_count::alloc;
    cfg.free = byte_count::free;
    cfg.hook_user = &bc;
    end e(cfg);
    anl_stream *rx = e.accept_frames([](anl_stream_opt *o) {
        o->fec = 1;
        o->fec_ratio = 50;
    });
    ASSERT_NE(rx, nullptr);
    anl_stream *tx = e.open_frames([](anl_stream_opt *o) {
        o->fec = 1;
        o->fec_ratio = 50;
    });
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(tx->fec, nullptr);
    size_t before = bc.live;

    // Sender: 40 frames of 20 bytes, protected at half.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(anl_stream_send_frame(tx, 1, text(20).data(), 20, nullptr), 0);
    for (int t = 0; t < 40; t++)
        e.at(e.now + 5);
    uint32_t repairs = 0;
    for (const seg &g : e.sent())
        repairs += g.kind == ANL_SEG_CTRL && g.code == ANL_CTL_REPAIR;
    EXPECT_GT(repairs, 0u);
    // Receiver: 40 segments with one missing, and repairs for their block.
    for (uint32_t sn = 0; sn < 40; sn++)
        if (sn != 7) {
            ASSERT_EQ(e.feed(frame_seg(RX_ID, sn, 0, 0x40, sn, text(20, 'a'))), 0);
        }
    for (uint8_t r = 0; r < 3; r++) {
        bytes pl = {40, 0, 0, 8, 3, r};
        pl.resize(6 + 30, 0x55);
        ASSERT_EQ(e.feed(ctrl_seg(RX_ID, ANL_CTL_REPAIR, pl)), 0);
    }
    int valid = 0;
    for (const fec_rx_sym &y : rx->fec->ring)
        valid += y.valid;
    EXPECT_EQ(valid, 39);
    // Every buffer holds at most twice its symbol (25 bytes, a repair 31, a received repair
    // 30); all of them and the segments in flight together stay far below one datagram.
    const uint32_t most = 64;
    for (uint32_t i = 0; i < FEC_MAX_SRC; i++)
        EXPECT_LE(tx->fec->src_cap[i], most) << i;
    for (uint32_t i = 0; i < FEC_MAX_REPAIR; i++)
        EXPECT_LE(tx->fec->rep_cap[i], most) << i;
    for (const fec_rx_sym &y : rx->fec->ring)
        EXPECT_LE(y.cap, most);
    for (const fec_rx_rep &y : rx->fec->store)
        EXPECT_LE(y.cap, most);
    EXPECT_LT(bc.peak - before, (size_t)cfg.mtu) << bc.peak - before;
}

} // namespace frame_stream_test
