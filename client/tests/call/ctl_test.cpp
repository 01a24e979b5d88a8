// Control messages over a live direct call: requests and their replies, the four slots,
// replies nobody asked for, events, application units and usage figures.
#include "call_fixture.h"

#include <algorithm>

namespace calltest {
namespace ctl_test {
namespace {

// Copies of the reply's fields, so tests can look at them after the callback has returned.
struct Reply {
    qix_call *call;
    int ok;
    std::string status, error, type;
};

// Points at the running test's vector between SetUp and TearDown. on_reply finds its target here,
// so the tests pass null as its argument.
std::vector<Reply> *g_replies;

void on_reply(qix_call *call, const qix_json_doc *doc, int ok, void *)
{
    // The buffers start out empty, so a field that the getter leaves unwritten is recorded as an
    // empty string, such as the error of a successful reply.
    char status[16] = "", error[32] = "", type[32] = "";
    qix_json_get_str(doc, 0, "status", status, sizeof status);
    qix_json_get_str(doc, 0, "error", error, sizeof error);
    qix_json_get_str(doc, 0, "type", type, sizeof type);
    g_replies->push_back({call, ok, status, error, type});
}

class CtlTest : public CallFixture {
  public:
    void SetUp() override
    {
        CallFixture::SetUp();
        g_replies = &replies;
    }
    void TearDown() override
    {
        // The nodes are stopped while g_replies still points at the vector, so a callback during
        // the shutdown has somewhere to write.
        CallFixture::TearDown();
        g_replies = nullptr;
    }
    std::vector<Reply> replies;
};

// The device's callee answers "echo" itself and leaves "hold" unanswered.
int device_control(qix_node *node, qix_call *call, const qix_json_doc *doc, void *)
{
    // Three outcomes for the tests to choose from by type: a good reply with data, silence, and an
    // error for anything else.
    char type[32] = "";
    qix_json_get_str(doc, 0, "type", type, sizeof type);
    if (strcmp(type, "echo") == 0)
        return node->call_ops.ctl_reply(call, type, doc, "ok", nullptr, "{\"said\":1}");
    // Returning without a reply leaves the request open, so it goes on holding one of the
    // requester's slots.
    if (strcmp(type, "hold") == 0)
        return 0;
    return node->call_ops.ctl_reply(call, type, doc, "error", "unsupported_type", nullptr);
}

// Sends two requests from the caller and one from the device, so both directions and both kinds of
// answer are covered by a single wait.
TEST_F(CtlTest, RequestsGetTheirReplies)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    // Installed on the device alone, so a request to the caller meets no handler.
    device.node.callee_ops.control = device_control;
    ASSERT_EQ(qix_call_ctl_request(call, "echo", "{\"x\":1}", on_reply, nullptr), 0);
    ASSERT_EQ(qix_call_ctl_request(call, "nonsense", nullptr, on_reply, nullptr), 0);
    // The calling side has no handler for it: it answers for itself.
    ASSERT_EQ(qix_call_ctl_request(peer, "whatever", nullptr, on_reply, nullptr), 0);
    ASSERT_TRUE(run_until([&] { return replies.size() == 3; }));
    // Replies may arrive in any order across the two directions. Sorting by type gives fixed
    // places: echo, nonsense, whatever.
    std::sort(replies.begin(), replies.end(), [](const Reply &a, const Reply &b) { return a.type < b.type; });
    EXPECT_EQ(replies[0].type, "echo");
    EXPECT_EQ(replies[0].ok, 1);
    EXPECT_EQ(replies[1].type, "nonsense");
    EXPECT_EQ(replies[1].ok, 0);
    EXPECT_EQ(replies[1].error, "unsupported_type");
    EXPECT_EQ(replies[2].type, "whatever");
    // The callback gets the call that made the request, here the device's side.
    EXPECT_EQ(replies[2].call, peer);
    EXPECT_EQ(replies[2].error, "unsupported_type");
    // Every slot is free again.
    for (int i = 0; i < QIX_CALL_CTL_SLOTS; i++)
        EXPECT_EQ(qix_call_ctl_request(call, "hold", nullptr, on_reply, nullptr), 0) << i;
}

// Fills the slots with requests that are never answered, then shows that neither stray replies nor
// the end of the call completes any of them.
TEST_F(CtlTest, FourSlotsAndRepliesNobodyAskedFor)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    device.node.callee_ops.control = device_control;
    for (int i = 0; i < QIX_CALL_CTL_SLOTS; i++)
        ASSERT_EQ(qix_call_ctl_request(call, "hold", nullptr, on_reply, nullptr), 0) << i;
    // Refused at once with -1, not queued until a slot is free.
    EXPECT_EQ(qix_call_ctl_request(call, "echo", nullptr, on_reply, nullptr), -1) << "the fifth";
    EXPECT_EQ(qix_call_ctl_request(call, "echo", std::string(17000, ' ').c_str(), on_reply, nullptr), -1);
    // An event expects no reply, so it goes out even while the slots are full.
    EXPECT_EQ(qix_call_ctl_event(call, "note", "{\"a\":1}"), 0) << "events need no slot";

    // Replies whose id matches no open request are dropped.
    for (const char *id : {"c99", "c0", "x1", "c", "c4294967297"}) {
        // The ids cover numbers not in use, a wrong prefix and a missing number. The last is 2 to
        // the power 32 plus 1, which would turn into 1 if it were cut to 32 bits.
        std::string text = std::string("{\"v\":1,\"type\":\"hold\",\"id\":\"") + id + "\",\"data\":{}}";
        qix_json_tok toks[16];
        qix_json_doc doc;
        ASSERT_EQ(qix_json_parse(&doc, text.data(), text.size(), toks, 16), 0);
        // A reply takes its id from the request document it is given, so a hand-made document lets
        // the device answer with an id of the test's choosing.
        ASSERT_EQ(qix_call_ctl_reply(peer, "hold", &doc, "ok", nullptr, nullptr), 0);
    }
    // This wait is meant to run out: its result is ignored, and the 300 passes give the stray
    // replies time to arrive.
    run_until([&] { return !replies.empty(); }, 300);
    EXPECT_TRUE(replies.empty());
    // The refusal proves that the stray replies released no slot either.
    EXPECT_EQ(qix_call_ctl_request(call, "echo", nullptr, on_reply, nullptr), -1) << "still held";

    // Ending the call drops the requests that were never answered without calling anyone.
    qix_call_end(call, "closed");
    run_passes(4);
    EXPECT_TRUE(replies.empty());
}

// The loop is not turned after connect, so the call exists but its handshake cannot have finished.
// Requests, events, application units and both ways of opening a connection must all refuse.
TEST_F(CtlTest, RequestsNeedAReadyTunnel)
{
    listen();
    ASSERT_FALSE(HasFatalFailure());
    call = connect();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(qix_call_ctl_request(call, "echo", nullptr, on_reply, nullptr), -1);
    EXPECT_EQ(qix_call_ctl_event(call, "note", nullptr), -1);
    EXPECT_EQ(qix_call_app_send(call, reinterpret_cast<const uint8_t *>("x"), 1), -1);
    qix_tunnel_vops ops = {};
    qix_tunnel *t = nullptr;
    EXPECT_EQ(qix_call_open_v(call, &ops, nullptr, "127.0.0.1", 80, &t), -1);
    EXPECT_EQ(qix_call_open(call, 0, 0, "127.0.0.1", 80), -1);
}

// Virtual sub-connections are for the calling side only; nothing opens on an ended call.
TEST_F(CtlTest, OpeningNeedsTheRightSideAndALiveCall)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    qix_tunnel_vops ops = {};
    qix_tunnel *t = nullptr;
    // The session is up and the arguments are the same as on the calling side, so the side is what
    // is refused. The out pointer stays null.
    EXPECT_EQ(qix_call_open_v(peer, &ops, nullptr, "127.0.0.1", 80, &t), -1);
    EXPECT_EQ(t, nullptr);
    qix_call_end(call, "closed");
    // A real socket, so that the refusals below come from the ended call and not from a bad
    // descriptor.
    int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
    EXPECT_EQ(qix_call_open(call, fd, 0, "127.0.0.1", 80), -1);
    EXPECT_EQ(qix_call_open_rated(call, fd, 0, "127.0.0.1", 80, 1, 1000), -1);
    EXPECT_EQ(qix_call_open_v(call, &ops, nullptr, "127.0.0.1", 80, &t), -1);
    EXPECT_EQ(qix_call_app_send(call, reinterpret_cast<const uint8_t *>("x"), 1), -1);
    close(fd); // still the caller's
}

TEST_F(CtlTest, ApplicationUnitsAndUsage)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    // The largest unit that is accepted; one byte more is refused below. Reading that extra byte
    // would be legal, as a std::string's data ends with a zero byte.
    std::string big(16384, 'b');
    EXPECT_EQ(qix_call_app_send(call, reinterpret_cast<const uint8_t *>("hello"), 5), 0);
    EXPECT_EQ(qix_call_app_send(call, reinterpret_cast<const uint8_t *>(big.data()), big.size()), 0);
    EXPECT_EQ(qix_call_app_send(call, reinterpret_cast<const uint8_t *>(big.data()), big.size() + 1), -1);
    // Two units, not three: the refused one must not arrive.
    ASSERT_TRUE(run_until([&] { return device.app.size() == 2; }));
    EXPECT_EQ(device.app[0], "hello");
    EXPECT_EQ(device.app[1], big);

    // Both start at 1, so reading 0 afterwards shows that the function wrote them.
    uint64_t up_bytes = 1, down_bytes = 1;
    EXPECT_EQ(qix_call_usage_take(call, &up_bytes, &down_bytes), 0);
    // Usage leaves application units out: 16389 bytes were just sent, yet both figures are 0.
    EXPECT_EQ(up_bytes, 0u);
    EXPECT_EQ(down_bytes, 0u);
    EXPECT_EQ(qix_call_usage_take(call, &up_bytes, &down_bytes), 0);
    EXPECT_EQ(up_bytes + down_bytes, 0u);

    qix_call_info info;
    qix_call_info_get(call, &info);
    EXPECT_STREQ(info.call_id, call->id_text);
    EXPECT_EQ(info.caller, 1u);
    EXPECT_EQ(info.direct, 1u);
    EXPECT_EQ(info.state, (uint32_t)QIX_CALL_UP);
    EXPECT_STREQ(info.path, "direct");
    // The call has only just come up, so its age and round trip may round down to 0; only a
    // negative value would be wrong.
    EXPECT_GE(info.up_secs, 0);
    EXPECT_GE(info.srtt_ms, 0);
    EXPECT_EQ(info.direct_up, 1u);
    // Unlike the usage figures, this one does include the application units, and it exceeds the
    // big one alone.
    EXPECT_GT(info.bytes_sent, big.size());
    EXPECT_STREQ(qix_call_path_label(call), "Direct");
}

// The tunnel's backlog is what still waits to be sent: segments in flight (here never
// acknowledged, the device being mute) do not count, the stream's window bounds them.
TEST_F(CtlTest, BacklogCountsOnlyWhatWaitsToBeSent)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    // From here on the device is mute, so nothing that the caller sends is acknowledged.
    peer->path_up = 0;
    std::vector<uint8_t> bytes(8 * 1024, 0x61); // fewer segments than a window
    ASSERT_EQ(call_write_data(call, bytes.data(), bytes.size()), 0);
    // Checked before the loop is turned again, while all 8192 bytes still wait.
    EXPECT_GE(call_tun_io.tun_backlog(call), bytes.size()) << "nothing sent yet";
    // The backlog can reach 0 only if segments stop counting once they are sent, since no
    // acknowledgement will remove them.
    ASSERT_TRUE(run_until([&] { return call_tun_io.tun_backlog(call) == 0; }, 400));
    // The stream still holds the segments that the backlog no longer counts. At up to 1365 bytes
    // each, 8192 bytes need at least 7.
    EXPECT_GE(anl_stream_waitsnd(call->data), 7) << "all in flight, none acknowledged";
}

// One line per call, the transport's figures under it; ended calls are listed until freed.
TEST_F(CtlTest, DumpListsEveryCall)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    // The dump is written to stderr, so it is captured there.
    testing::internal::CaptureStderr();
    qix_node_dump(&caller.node);
    std::string out = testing::internal::GetCapturedStderr();
    // A live call prints state 3. The newline in the pattern checks that the line ends after the
    // path.
    EXPECT_NE(out.find(std::string(" call ") + call->id_text + " caller=1 state=3 path=direct\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("  anl: waitsnd="), std::string::npos) << out;
    EXPECT_NE(out.find("| stream state="), std::string::npos) << out;
    qix_call_end(call, "closed");
    testing::internal::CaptureStderr();
    qix_node_dump(&caller.node);
    out = testing::internal::GetCapturedStderr();
    // The loop has not been turned since the call ended, and the call is still listed, now with
    // state 4 and its path unchanged.
    EXPECT_NE(out.find("caller=1 state=4 path=direct"), std::string::npos) << out;
}

} // namespace
} // namespace ctl_test
} // namespace calltest
