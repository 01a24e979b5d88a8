// Media streams over a live direct call on loopback: AnLiu frame streams carry frames up to
// 4 MiB, the device's application decides on each stream, and the stream description lands in
// the stream's options where the application meant it.
#include "../call/call_fixture.h"

#include "anliu/anl_internal.h"
#include "node/media/media_internal.h"

namespace calltest {
namespace call_test {
namespace {

// on_frame fills this with a braced list, so the field order must match its argument order:
// stream, data, no, key, skipped.
struct Frame {
    uint32_t stream;
    std::string data;
    uint32_t no;
    int key;
    uint32_t skipped;
};

// What the device's application saw, in the order of the callbacks. Tests set accept before
// opening a stream; on_open returns it as the decision, 1 to take the stream and 0 to refuse it.
struct MediaApp {
    int accept = 1;
    std::vector<std::pair<uint32_t, uint32_t>> opened; // stream, kind
    std::vector<uint32_t> closed;
    std::vector<Frame> frames;
};
// The callbacks ignore their user pointer and reach the running test through this global. They
// don't check it for null, so it must be set for as long as callbacks can run.
MediaApp *g_app;

// The offer is recorded before the decision is returned, so refused streams count in opened too.
int on_open(qix_node *, qix_call *, uint32_t stream, uint32_t kind, void *)
{
    g_app->opened.emplace_back(stream, kind);
    return g_app->accept;
}
// Copies the payload into a string, so a test can compare it after the callback has returned.
void on_frame(qix_node *, qix_call *, uint32_t stream, const uint8_t *d, size_t n, uint32_t no, int key,
              uint32_t skipped, void *)
{
    g_app->frames.push_back({stream, std::string(reinterpret_cast<const char *>(d), n), no, key, skipped});
}
void on_closed(qix_node *, qix_call *, uint32_t stream, void *) { g_app->closed.push_back(stream); }

// A plain description that the tests adjust. Fields not named here stay 0, which leaves send_key,
// recv_key and latency_factor off.
qix_media_stream_desc desc(uint32_t kind)
{
    qix_media_stream_desc d = {};
    d.kind = kind;
    d.priority = 1;
    d.max_age_ms = -1;
    d.fec = -1;
    d.reserved = -1; // the engine's unread value
    return d;
}

class MediaCallTest : public CallFixture {
  public:
    void SetUp() override
    {
        CallFixture::SetUp();
        // g_app and the callbacks are in place before up(), so no event of the new call is missed
        // or meets a null g_app.
        g_app = &app;
        device.node.cbs.on_media_open = on_open;
        device.node.cbs.on_media_frame = on_frame;
        device.node.cbs.on_media_closed = on_closed;
        up();
    }
    void TearDown() override
    {
        // The base class goes first: a callback during its teardown still finds g_app.
        CallFixture::TearDown();
        g_app = nullptr;
    }
    uint32_t open(const qix_media_stream_desc &d)
    {
        // Starts at 1, so the check below passes only if the call really writes 0. The check is an
        // EXPECT because ASSERT macros can't be used in a function that returns a value.
        int err = 1;
        uint32_t id = qix_call_media_open(call, &d, &err);
        EXPECT_EQ(err, 0);
        return id;
    }
    int send(uint32_t id, const std::string &d, uint32_t flags = 0)
    {
        return qix_call_media_send(call, id, flags, reinterpret_cast<const uint8_t *>(d.data()), d.size(), 0);
    }
    // The device's record of the stream it was offered last.
    media_stream *device_stream()
    {
        // Looks the stream up by the id the device was given, not by the caller's id. Returns null
        // before the first offer, hence the null check in the test that uses it.
        return app.opened.empty() ? nullptr : media_find(peer->media, app.opened.back().first);
    }
    MediaApp app;
};

TEST_F(MediaCallTest, FramesUpToFourMegabytesReachTheDevice)
{
    ASSERT_FALSE(HasFatalFailure());
    qix_media_stream_desc d = desc(42);
    d.max_age_ms = 30000; // the size is under test here, not the deadline of a loaded machine
    uint32_t id = open(d);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(send(id, "key", QIX_MEDIA_KEY), 0);
    ASSERT_TRUE(run_until([&] { return app.frames.size() == 1; }));
    ASSERT_EQ(app.opened.size(), 1u);
    EXPECT_EQ(app.opened[0].second, 42u);
    EXPECT_EQ(app.frames[0].data, "key");
    EXPECT_EQ(app.frames[0].key, 1);

    std::string big(QIX_MEDIA_FRAME_MAX, '\0');
    // The low byte of i * 131 repeats every 256 bytes, and i >> 12 shifts it by one for each
    // 4096-byte block. Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks that are swapped or
    // repeated change the content.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 131 + (i >> 12));
    // One byte over the limit is refused without using up a frame number: the full-size frame
    // below still arrives as number 1 with nothing skipped.
    EXPECT_EQ(send(id, big + "x"), -5);
    qix_call_info before;
    qix_call_info_get(call, &before);
    ASSERT_EQ(send(id, big), 0);
    ASSERT_TRUE(run_until([&] { return app.frames.size() == 2; }));
    EXPECT_TRUE(app.frames[1].data == big);
    EXPECT_EQ(app.frames[1].no, 1u);
    EXPECT_EQ(app.frames[1].skipped, 0u);
    qix_call_info after;
    qix_call_info_get(call, &after);
    // bytes_sent grows by the payload alone; headers or repeated packets in the count would break
    // this equality.
    EXPECT_EQ(after.bytes_sent - before.bytes_sent, big.size());

    qix_media_stats st;
    ASSERT_EQ(qix_call_media_get_stats(call, id, &st), 0);
    // On loopback a single figure may well be 0, so it is enough that one of the three was
    // measured.
    EXPECT_GT(st.srtt_ms + st.min_rtt_ms + st.rate, 0u);
    EXPECT_EQ(st.dropped_send, 0u);
    EXPECT_EQ(qix_call_media_get_stats(call, id + 2, &st), -2);

    ASSERT_EQ(qix_call_media_close(call, id), 0);
    ASSERT_TRUE(run_until([&] { return app.closed.size() == 1; }));
    EXPECT_EQ(app.closed[0], app.opened[0].first);
    EXPECT_EQ(qix_media_count(peer->media), 0);
    EXPECT_EQ(send(id, "late"), -2);
    EXPECT_EQ(qix_call_media_close(call, id), -2);
}

TEST_F(MediaCallTest, TheDescriptionLandsWhereTheApplicationMeantIt)
{
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *name;
        uint32_t send_key, recv_key, latency_factor;
    } cases[] = {
        {"plain", 0, 0, 0},
        {"the receiver waits for key frames", 0, 1, 0},
        {"the sender skips to key frames", 1, 0, 4},
        {"both", 1, 1, 16},
    };
    for (const auto &c : cases) {
        qix_media_stream_desc d = desc(7);
        d.send_key = c.send_key;
        d.recv_key = c.recv_key;
        d.latency_factor = c.latency_factor;
        uint32_t id = open(d);
        ASSERT_NE(id, 0u) << c.name;
        ASSERT_EQ(send(id, "k", QIX_MEDIA_KEY), 0);
        // Read before the wait, so that the wait ends with this case's offer and device_stream()
        // doesn't return the stream of the case before.
        size_t n = app.opened.size();
        ASSERT_TRUE(run_until([&] { return app.opened.size() > n; })) << c.name;
        media_stream *own = media_find(call->media, id), *theirs = device_stream();
        ASSERT_NE(theirs, nullptr) << c.name;
        // The tag is the kind plus 16, with 32768 added when the receiver waits for key frames:
        // kind 7 gives 23, or 32791 with recv_key.
        EXPECT_EQ(anl_stream_tag(own->s), 7 + 16 + (c.recv_key ? 32768 : 0)) << c.name;
        // The two key settings act at opposite ends: send_key sets key_gating on the caller's
        // stream, recv_key sets recv_gating on the device's.
        EXPECT_EQ(own->s->key_gating, (int32_t)c.send_key) << c.name;
        EXPECT_EQ((int)own->s->latency_factor, (int)c.latency_factor) << c.name;
        EXPECT_EQ(theirs->recv_key, c.recv_key) << c.name;
        EXPECT_EQ(theirs->s->recv_gating, (int32_t)c.recv_key) << c.name;
        // The device has the bare kind back, without the 16 or the key bit of the tag.
        EXPECT_EQ(theirs->kind, 7u) << c.name;
    }
    qix_media_stream_desc bad = desc(7);
    // The table above shows that 16 is still accepted, so this is the first value out of range.
    bad.latency_factor = 17; // more than the frame stream takes
    int err = 0;
    EXPECT_EQ(qix_call_media_open(call, &bad, &err), 0u);
    EXPECT_EQ(err, -3);
}

TEST_F(MediaCallTest, AStreamNobodyTakesIsClosed)
{
    ASSERT_FALSE(HasFatalFailure());
    app.accept = 0;
    uint32_t id = open(desc(1));
    ASSERT_EQ(send(id, "k", QIX_MEDIA_KEY), 0);
    // The refusal needs time to travel back, so the first send succeeds and the test keeps sending
    // until one fails. The result is -3, not the -2 of an unknown id, because the caller still
    // holds the stream.
    ASSERT_TRUE(run_until([&] { return send(id, "k", QIX_MEDIA_KEY) == -3; }));
    EXPECT_EQ(app.opened.size(), 1u);
    EXPECT_TRUE(app.frames.empty());
    EXPECT_EQ(qix_media_count(peer->media), 0);
    EXPECT_EQ(qix_call_media_close(call, id), 0); // the application still closes its end
}

TEST_F(MediaCallTest, StreamLimitsAndTheDevicesRefusals)
{
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < QIX_MEDIA_ANL_STREAMS; i++)
        ASSERT_NE(open(desc((uint32_t)i)), 0u) << i;
    int err = 0;
    qix_media_stream_desc d = desc(0);
    EXPECT_EQ(qix_call_media_open(call, &d, &err), 0u);
    EXPECT_EQ(err, -8);
    // The device learns of the streams a little later. Waiting for all of them gives the last
    // check of this test a settled count to compare with.
    ASSERT_TRUE(run_until([&] { return qix_media_count(peer->media) == QIX_MEDIA_ANL_STREAMS; }));

    Logs logs;
    // The tag and window are set directly, to offer what a peer could ask for. Tag 15 lies below
    // the offset of 16, and 1016 stands for kind 1000, one above the highest.
    struct Case {
        const char *name;
        int32_t kind, tag, window;
    } cases[] = {
        {"a tag below 16", 1, 15, 512},
        {"a kind above 999", 1, 16 + 1000, 512},
        {"a byte stream", 0, 20, 512},
        {"a window too large", 1, 20, QIX_MEDIA_WINDOW + 1},
    };
    for (const auto &c : cases) {
        anl_stream_opt o;
        anl_stream_opt_default(&o, c.kind);
        o.tag = c.tag;
        o.recv_window = c.window;
        EXPECT_EQ(qix_media_accept(peer->media, nullptr, &o), -1) << c.name;
    }
    // Exactly one line, from the last case; the other refusals don't give this reason.
    EXPECT_EQ(logs.count("media: the peer's stream refused (receive window too large)"), 1);
    EXPECT_EQ(qix_media_count(peer->media), QIX_MEDIA_ANL_STREAMS);
}

TEST_F(MediaCallTest, OperationsNeedALiveCall)
{
    ASSERT_FALSE(HasFatalFailure());
    qix_media_stream_desc d = desc(1);
    int err = 0;
    EXPECT_EQ(qix_call_media_open(nullptr, &d, &err), 0u);
    EXPECT_EQ(err, -3);
    EXPECT_EQ(send(1, "x"), -2); // no media yet
    uint32_t id = open(d);
    // From here on the ended call decides: operations return -3 even though id was opened, where a
    // live call without the stream gave -2 above.
    qix_call_end(call, "closed");
    EXPECT_EQ(send(id, "x"), -3);
    EXPECT_EQ(qix_call_media_open(call, &d, &err), 0u);
    EXPECT_EQ(err, -3);
    qix_media_stats st;
    EXPECT_EQ(qix_call_media_get_stats(call, id, &st), -3);
    EXPECT_EQ(qix_call_media_close(call, id), -3);
}

} // namespace
} // namespace call_test
} // namespace calltest
