// The media layer over the WebSocket relay path: two media layers (caller and device) joined by
// queues that play the relay, with the fake clock for ageing and pacing.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "logcapture.h"
#include "node/media/media_internal.h"
#include "platform/bytes.h"
#include "platform/loop.h"
#include "testutil.h"

namespace relay_test {

namespace {

// io_frame fills this with a braced list, so the fields must stay in the order of its arguments.
struct Frame {
    uint32_t stream;
    std::string data;
    uint32_t no;
    int key;
    uint32_t skipped;
};

// One side of the connection: its media layer, what it sent and what its application saw. The
// layer holds the address of this object as its call pointer, so it must not move while m exists.
struct End {
    qix_media *m = nullptr;
    std::deque<std::pair<bool, std::string>> wire; // (chunk?, bytes) towards the peer
    std::vector<std::string> chunks;               // sent
    std::vector<uint32_t> opened, closed;          // peer streams offered, streams ended
    std::vector<Frame> frames;
    int accept = 1;
    // What the relay reports to the layer. Tests set backlog by hand, and writing doesn't raise
    // it; total grows with each chunk written, and a test may add to it to play relay traffic.
    uint64_t backlog = 0, total = 0;
};

// The fixture passes an End where the layer expects a call, and this casts it back. It works only
// while the layer hands the pointer on without looking inside.
End *end_of(qix_call *c) { return reinterpret_cast<End *>(c); }
std::string str(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Units share one queue with the chunks, so a stream's open can't be overtaken by its first frame.
int io_unit(qix_call *c, const uint8_t *u, size_t n)
{
    end_of(c)->wire.emplace_back(false, str(u, n));
    return 0;
}
// Stored twice: wire is emptied on delivery, while chunks keeps the bytes for tests that look at
// how a frame was split.
int io_write(qix_call *c, const uint8_t *p, size_t n)
{
    end_of(c)->chunks.push_back(str(p, n));
    end_of(c)->wire.emplace_back(true, str(p, n));
    end_of(c)->total += n;
    return 0;
}
void io_backlog(qix_call *c, uint64_t *backlog, uint64_t *total)
{
    *backlog = end_of(c)->backlog;
    *total = end_of(c)->total;
}
// Records the offer first, so a refused stream shows up in opened as well.
int io_open(qix_call *c, uint32_t id, uint32_t)
{
    end_of(c)->opened.push_back(id);
    return end_of(c)->accept;
}
void io_frame(qix_call *c, uint32_t id, const uint8_t *d, size_t n, uint32_t no, int key, uint32_t skipped)
{
    end_of(c)->frames.push_back({id, str(d, n), no, key, skipped});
}
void io_closed(qix_call *c, uint32_t id) { end_of(c)->closed.push_back(id); }
// The entries are matched by position, so they must follow the member order of media_io. Two of
// them are null; these tests run without those callbacks.
const media_io test_io = {io_unit, io_write, io_backlog, nullptr, io_open, io_frame, io_closed, nullptr};

// Builds a chunk by hand: stream id in bytes 0 to 3 and frame number in bytes 4 to 7, both
// little-endian, the flags in byte 8, and the data after the header. Tests use it to feed the
// device sequences that a well-behaved sender wouldn't produce.
std::string chunk(uint32_t id, uint32_t no, uint8_t flags, const std::string &data)
{
    std::string c(QIX_MEDIA_CHUNK_HDR, '\0');
    store32_le(reinterpret_cast<uint8_t *>(c.data()), id);
    store32_le(reinterpret_cast<uint8_t *>(c.data()) + 4, no);
    c[8] = (char)flags;
    return c + data;
}

class MediaRelay : public ::testing::Test {
  public:
    void SetUp() override
    {
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        // The third argument is 1 for the caller and 0 for the device, and decides whose ids are
        // odd. Both layers share one loop, so a single loop step serves both.
        caller.m = qix_media_new(loop, nullptr, 1, &test_io, reinterpret_cast<qix_call *>(&caller));
        device.m = qix_media_new(loop, nullptr, 0, &test_io, reinterpret_cast<qix_call *>(&device));
    }
    void TearDown() override
    {
        // The layers are freed before the loop they were created on.
        qix_media_free(caller.m);
        qix_media_free(device.m);
        qix_loop_free(loop);
    }
    static void deliver(End &from, End &to)
    {
        while (!from.wire.empty()) {
            // Copies the entry before removing it, because the bytes must outlive pop_front.
            // Answers to this input go to the other side's queue, so the loop ends once from is
            // empty.
            auto [is_chunk, b] = from.wire.front();
            from.wire.pop_front();
            if (is_chunk)
                qix_media_ws_input(to.m, bytes(b), b.size());
            else
                qix_media_unit_input(to.m, bytes(b), b.size());
        }
    }
    // One round: the caller's output, the device's answers, then one loop step that doesn't block.
    // What a timer sends in that step stays on the wire until the next pass, which is why tests
    // that depend on a timer call this twice.
    void pass()
    {
        deliver(caller, device);
        deliver(device, caller);
        qix_loop_once(loop, 0);
    }
    // Opens a stream from the caller and runs one pass, so the device has already been offered it
    // when this returns.
    uint32_t open(uint32_t kind = 7, uint32_t recv_key = 0, uint32_t send_key = 0, int32_t max_age = -1,
                  uint32_t priority = 1)
    {
        qix_media_stream_desc d = {};
        d.kind = kind;
        d.priority = priority;
        d.max_age_ms = max_age;
        d.send_key = send_key;
        d.fec = -1;
        d.reserved = -1;
        d.recv_key = recv_key;
        int err = 1;
        uint32_t id = qix_media_open_stream(caller.m, &d, &err);
        // The error is checked only when an id came back; after a failed open it is compared with
        // itself, and the test judges the id.
        EXPECT_EQ(err, id ? 0 : err);
        pass();
        return id;
    }
    int send(uint32_t id, const std::string &d, uint32_t flags = 0, int64_t capture = 0)
    {
        return qix_media_send_frame(caller.m, id, flags, bytes(d), d.size(), capture);
    }

    // Declared before the loop pointer and the two ends, so the fake time is in force before SetUp
    // creates anything that reads the clock.
    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    End caller, device;
};

TEST_F(MediaRelay, AStreamOpensCarriesFramesAndCloses)
{
    uint32_t id = open();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(id & 1, 1u); // the caller's ids are odd
    ASSERT_EQ(device.opened, std::vector<uint32_t>{id});
    ASSERT_EQ(send(id, "first", QIX_MEDIA_KEY), 0);
    ASSERT_EQ(send(id, "second"), 0);
    pass();
    ASSERT_EQ(device.frames.size(), 2u);
    EXPECT_EQ(device.frames[0].data, "first");
    EXPECT_EQ(device.frames[0].key, 1);
    EXPECT_EQ(device.frames[1].no, 1u);
    EXPECT_EQ(device.frames[1].skipped, 0u);
    EXPECT_EQ(qix_media_send_frame(device.m, id, 0, bytes(std::string("x")), 1, 0), -2); // not the device's

    ASSERT_EQ(qix_media_close_stream(caller.m, id), 0);
    pass();
    EXPECT_EQ(device.closed, std::vector<uint32_t>{id});
    EXPECT_EQ(qix_media_count(device.m), 0);
    EXPECT_EQ(send(id, "late"), -2);
    EXPECT_EQ(qix_media_close_stream(caller.m, id), -2);
}

TEST_F(MediaRelay, ARefusedStreamIsClosedOnBothSides)
{
    device.accept = 0;
    uint32_t id = open();
    // A second round, in case the close was still on its way after the pass inside open().
    pass();
    EXPECT_EQ(device.opened.size(), 1u);
    EXPECT_EQ(qix_media_count(device.m), 0);
    EXPECT_EQ(caller.closed, std::vector<uint32_t>{id});
    // The caller has dropped the stream as well, so its id is now unknown. On a direct call the
    // same refusal leaves the id in place until the application closes it.
    EXPECT_EQ(send(id, "x"), -2);
}

TEST_F(MediaRelay, PeerOpensWithTheWrongParityOrAnOldIdAreIgnored)
{
    uint8_t u[8] = {QIX_MEDIA_UNIT_OPEN};
    // The order matters: 5 is taken first, 4 and 2 have the wrong parity, and 3 has the right one
    // but comes after a higher id.
    for (uint32_t id : {5u, 4u, 2u, 3u}) { // the device's parity is even: 5 and 3 are caller ids
        store32_le(u + 1, id);
        qix_media_unit_input(device.m, u, sizeof u);
    }
    EXPECT_EQ(device.opened, std::vector<uint32_t>{5}); // 3 is not above 5
    qix_media_unit_input(device.m, u, 4);                // too short
    EXPECT_EQ(device.opened.size(), 1u);
}

// ---- receiving ------------------------------------------------------------------------------------

TEST_F(MediaRelay, GapsAreReportedAndKeyFrameStreamsWaitForAKeyFrame)
{
    struct In {
        uint32_t no;
        int key;
    };
    struct Out {
        uint32_t no;
        uint32_t skipped;
    };
    // In the third case frames 0 and 1 pass, 2 is missing, and 3 is dropped because it isn't a key
    // frame. Frame 4 is one and reports 2 skipped: the missing frame and the dropped one.
    // wait_drops is 1, since it counts just the frame that arrived and was thrown away. Late and
    // repeated frames are discarded without being counted there.
    struct Case {
        const char *name;
        uint32_t recv_key;
        std::vector<In> in;
        std::vector<Out> out;
        uint32_t wait_drops;
    } cases[] = {
        {"in order", 0, {{0, 1}, {1, 0}, {2, 0}}, {{0, 0}, {1, 0}, {2, 0}}, 0},
        {"a gap without key frames", 0, {{0, 1}, {1, 0}, {3, 0}}, {{0, 0}, {1, 0}, {3, 1}}, 0},
        {"a gap waits for the key frame", 1, {{0, 1}, {1, 0}, {3, 0}, {4, 1}}, {{0, 0}, {1, 0}, {4, 2}}, 1},
        {"a key frame after the gap", 1, {{0, 1}, {2, 1}, {3, 0}}, {{0, 0}, {2, 1}, {3, 0}}, 0},
        {"late and repeated frames", 0, {{0, 1}, {2, 0}, {1, 0}, {2, 0}}, {{0, 0}, {2, 1}}, 0},
    };
    uint32_t id = 1; // the caller's ids, as the device sees them
    for (const auto &c : cases) {
        device.frames.clear();
        uint8_t u[8] = {QIX_MEDIA_UNIT_OPEN};
        // A new stream for each case, so frame numbers can start at 0 again. The step of 2 keeps
        // the ids odd and rising, without which the device would ignore the open.
        id += 2;
        store32_le(u + 1, id);
        // The last byte of the open unit tells the receiver whether to wait for key frames after a
        // gap.
        u[7] = (uint8_t)c.recv_key;
        qix_media_unit_input(device.m, u, sizeof u);
        for (const auto &f : c.in) {
            std::string ch = chunk(id, f.no, f.key ? QIX_MEDIA_KEY : 0, "f" + std::to_string(f.no));
            qix_media_ws_input(device.m, bytes(ch), ch.size());
        }
        // Must be an ASSERT: the loop below indexes device.frames by the expected size.
        ASSERT_EQ(device.frames.size(), c.out.size()) << c.name;
        for (size_t i = 0; i < c.out.size(); i++) {
            EXPECT_EQ(device.frames[i].no, c.out[i].no) << c.name << " " << i;
            EXPECT_EQ(device.frames[i].skipped, c.out[i].skipped) << c.name << " " << i;
        }
        qix_media_stats st;
        ASSERT_EQ(qix_media_stream_stats(device.m, id, &st), 0);
        EXPECT_EQ(st.dropped_recv, c.wait_drops) << c.name;
    }
}

TEST_F(MediaRelay, ChunksReassembleIntoFramesAndBrokenFramesAreDiscarded)
{
    uint32_t a = open(), b = open();
    // The cases share streams a and b, so the frame numbers of a rise from case to case; a reused
    // number would be discarded as late. An 8-byte chunk ends before the flags byte. The chunks of
    // a frame must follow each other directly: when b cuts into frame 1 of a, the tail of frame 1
    // is discarded too, and a recovers with frame 2.
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> frames; // delivered, in order
    } cases[] = {
        {"a short chunk", {std::string(8, '\0')}, {}},
        {"an unknown stream", {chunk(99, 0, 0, "x")}, {}},
        {"two chunks", {chunk(a, 0, QIX_MEDIA_MORE, "he"), chunk(a, 0, 0, "llo")}, {"hello"}},
        {"another stream in the middle",
         {chunk(a, 1, QIX_MEDIA_MORE, "lost"), chunk(b, 0, 0, "b0"), chunk(a, 1, 0, "tail"), chunk(a, 2, 0, "a2")},
         {"b0", "a2"}},
        {"another frame in the middle",
         {chunk(a, 3, QIX_MEDIA_MORE, "lost"), chunk(a, 4, QIX_MEDIA_MORE, "fr"), chunk(a, 4, 0, "ame3")},
         {"frame3"}},
        {"an empty frame", {chunk(a, 5, 0, "")}, {""}},
    };
    for (const auto &c : cases) {
        device.frames.clear();
        for (const auto &ch : c.chunks)
            qix_media_ws_input(device.m, bytes(ch), ch.size());
        std::vector<std::string> got;
        for (const auto &f : device.frames)
            got.push_back(f.data);
        EXPECT_EQ(got, c.frames) << c.name;
    }
    // A frame that grows past 4 MiB is dropped and its remaining chunks skipped.
    device.frames.clear();
    std::string piece(QIX_MEDIA_CHUNK_DATA, 'z');
    // The first number of pieces that exceeds the limit. Two more chunks follow, so the overflow
    // comes before the end of the frame, and those two must not be taken for the start of a new
    // one.
    size_t n = QIX_MEDIA_FRAME_MAX / piece.size() + 1;
    for (size_t i = 0; i < n + 2; i++) {
        // The last chunk, at i = n + 1, goes without the flag and ends the oversized frame.
        std::string ch = chunk(a, 6, i + 1 < n + 2 ? QIX_MEDIA_MORE : 0, piece);
        qix_media_ws_input(device.m, bytes(ch), ch.size());
    }
    std::string after = chunk(a, 7, 0, "after");
    qix_media_ws_input(device.m, bytes(after), after.size());
    ASSERT_EQ(device.frames.size(), 1u);
    EXPECT_EQ(device.frames[0].data, "after");
}

// ---- sending ------------------------------------------------------------------------------------

TEST_F(MediaRelay, LargeFramesTravelInChunksUpToTwoMegabytes)
{
    uint32_t id = open();
    std::string frame(QIX_MEDIA_RELAY_FRAME_MAX, '\0');
    // The term i / 251 shifts the pattern as the frame goes on, so chunks joined in the wrong
    // order don't compare equal.
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (char)(i * 7 + i / 251);
    EXPECT_EQ(send(id, frame + "x"), -5);
    ASSERT_EQ(send(id, frame), 0);
    // One pass is enough because the backlog stays 0: the whole frame was written to the wire
    // during send().
    pass();
    ASSERT_EQ(device.frames.size(), 1u);
    EXPECT_TRUE(device.frames[0].data == frame);
    // Rounds up: 10 bytes in chunks of 4 would give (10 + 3) / 4 = 3.
    size_t chunks = (frame.size() + QIX_MEDIA_CHUNK_DATA - 1) / QIX_MEDIA_CHUNK_DATA;
    ASSERT_EQ(caller.chunks.size(), chunks);
    for (size_t i = 0; i < chunks; i++)
        EXPECT_EQ((uint8_t)caller.chunks[i][8] & QIX_MEDIA_MORE, i + 1 < chunks ? QIX_MEDIA_MORE : 0) << i;
}

TEST_F(MediaRelay, ABusyRelayQueuesFramesAndTheOldestGiveWay)
{
    uint32_t id = open();
    caller.backlog = 1u << 20; // the relay is far behind: nothing leaves
    // One frame more than the queue holds. Each send still returns 0, because the newest frame is
    // taken and frame 0 is removed for it.
    for (uint32_t i = 0; i < QIX_MEDIA_QUEUE_FRAMES + 1; i++)
        ASSERT_EQ(send(id, "f"), 0);
    EXPECT_EQ(qix_media_ws_queued(caller.m), QIX_MEDIA_QUEUE_FRAMES);
    qix_media_stats st;
    ASSERT_EQ(qix_media_stream_stats(caller.m, id, &st), 0);
    EXPECT_EQ(st.dropped_send, 1u);
    EXPECT_EQ(st.congested, 1u);
    EXPECT_TRUE(caller.chunks.empty());

    caller.backlog = 0; // the relay drained: the pump timer sends the queue, oldest first
    clock.advance(10);
    // The wire is still empty when this pass delivers; the timer then fills it in the loop step,
    // and the second pass carries the frames across.
    pass();
    pass();
    EXPECT_EQ(qix_media_ws_queued(caller.m), 0u);
    ASSERT_EQ(device.frames.size(), QIX_MEDIA_QUEUE_FRAMES);
    EXPECT_EQ(device.frames[0].no, 1u);
    EXPECT_EQ(device.frames[0].skipped, 1u); // frame 0 gave way
    // The congestion mark outlasts the backlog for a while, but is gone 2001 ms later.
    clock.advance(2001);
    ASSERT_EQ(qix_media_stream_stats(caller.m, id, &st), 0);
    EXPECT_EQ(st.congested, 0u);
}

TEST_F(MediaRelay, StaleFramesAreDroppedAndKeyFrameStreamsSkipToTheNextKeyFrame)
{
    uint32_t id = open(7, 0, 1, 100); // the sender skips to a key frame after a drop
    int64_t now = qix_mono_ms();
    // The limit is 100 ms, so an age of 101 is too old, while the next frame at exactly 100 is
    // still in time and falls only to the wait for a key frame. Both use up a number, so the key
    // frame is number 2 and reports 2 skipped.
    ASSERT_EQ(send(id, "old", 0, now - 101), 0);  // dropped at once, its number used up
    ASSERT_EQ(send(id, "fresh", 0, now - 100), 0); // skipped: waiting for a key frame
    ASSERT_EQ(send(id, "key", QIX_MEDIA_KEY, now), 0);
    ASSERT_EQ(send(id, "next", 0, now), 0);
    pass();
    ASSERT_EQ(device.frames.size(), 2u);
    EXPECT_EQ(device.frames[0].data, "key");
    EXPECT_EQ(device.frames[0].skipped, 2u);
    EXPECT_EQ(device.frames[1].data, "next");
    qix_media_stats st;
    ASSERT_EQ(qix_media_stream_stats(caller.m, id, &st), 0);
    EXPECT_EQ(st.dropped_send, 2u);

    caller.backlog = 1u << 20; // queued frames age too
    ASSERT_EQ(send(id, "queued"), 0);
    clock.advance(101);
    caller.backlog = 0;
    // The timer finds the frame past its limit and removes it: the queue is empty, yet the device
    // still has just the two earlier frames.
    pass();
    pass();
    EXPECT_EQ(device.frames.size(), 2u);
    EXPECT_EQ(qix_media_ws_queued(caller.m), 0u);
}

TEST_F(MediaRelay, TheMostUrgentStreamGoesFirstAndTheRateIsMeasured)
{
    // The last argument is the priority, and the lower number is more urgent: 0 for fast goes
    // before 3 for slow.
    uint32_t slow = open(1, 0, 0, -1, 3), fast = open(2, 0, 0, -1, 0);
    // Holds both frames in the queue. The slow one is queued first, so its later arrival shows
    // that priority decides, not the order of sending.
    caller.backlog = 1u << 20;
    ASSERT_EQ(send(slow, "s"), 0);
    ASSERT_EQ(send(fast, "f"), 0);
    clock.advance(200);
    caller.total += 200000; // the relay sent 200 kB in 200 ms while busy: 1 MB/s
    caller.backlog = 0;
    clock.advance(10);
    pass();
    pass();
    ASSERT_EQ(device.frames.size(), 2u);
    EXPECT_EQ(device.frames[0].data, "f");
    qix_media_stats st;
    ASSERT_EQ(qix_media_stream_stats(caller.m, slow, &st), 0);
    EXPECT_EQ(st.rate, 0u); // the sample needs a busy relay at the moment it is taken
    caller.backlog = 1u << 20;
    ASSERT_EQ(send(slow, "s2"), 0);
    clock.advance(200);
    caller.total += 200000;
    // This send finds the relay still busy 200 ms after the last one, so the growth of total in
    // between can be turned into a rate.
    ASSERT_EQ(send(slow, "s3"), 0);
    ASSERT_EQ(qix_media_stream_stats(caller.m, slow, &st), 0);
    EXPECT_GT(st.rate, 0u);
    EXPECT_EQ(st.srtt_ms, 0u);
}

TEST_F(MediaRelay, ThirtyOneStreamsOpenOverTheRelay)
{
    // One stream more than a direct call allows; that limit doesn't apply on the relay path.
    for (int i = 0; i < QIX_MEDIA_ANL_STREAMS + 1; i++)
        EXPECT_NE(open(), 0u) << i;
    EXPECT_EQ(qix_media_count(caller.m), QIX_MEDIA_ANL_STREAMS + 1);
    qix_media_stream_desc d = {};
    // The first kind above the range. The open returns id 0 and sets the error.
    d.kind = QIX_MEDIA_KIND_MAX + 1;
    int err = 0;
    EXPECT_EQ(qix_media_open_stream(caller.m, &d, &err), 0u);
    EXPECT_EQ(err, -3);
}

} // namespace

} // namespace relay_test
