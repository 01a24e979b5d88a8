// Reverse mappings over a live direct call: a port opened on the device reaches a service
// beside the caller; the device's refusals; closing, rechecking, and requests that get no
// answer or outlive their call.
#include "call_fixture.h"

#include <memory>

#include "tunnel/tunnel_internal.h"

namespace calltest {
namespace reverse_test {
namespace {

using qixtest::StreamEnd;
using qixtest::TcpServer;

struct Done {
    qix_call *call;
    uint32_t port, id;
    std::string error;
};
std::vector<Done> *g_done;

void on_done(qix_call *call, uint32_t port, uint32_t id, const char *error, void *)
{
    g_done->push_back({call, port, id, error ? error : ""});
}

std::string g_last_error;
int g_replies;
void on_reply(qix_call *, const qix_json_doc *doc, int, void *)
{
    char err[32] = "";
    qix_json_get_str(doc, 0, "error", err, sizeof err);
    g_last_error = err;
    g_replies++;
}

class ReverseTest : public CallFixture {
  public:
    void SetUp() override
    {
        CallFixture::SetUp();
        g_done = &done;
        g_replies = 0;
        ASSERT_EQ(qix_policy_add_reverse(&policy, "lan:*"), 0);
    }
    void TearDown() override
    {
        CallFixture::TearDown();
        g_done = nullptr;
    }

    // Sends a raw "reverse_listen" and returns the device's error word ("" for ok).
    std::string ask(const std::string &data)
    {
        int before = g_replies;
        g_last_error = "(none)";
        if (qix_call_ctl_request(call, "reverse_listen", data.c_str(), on_reply, nullptr) < 0)
            return "(not sent)";
        run_until([&] { return g_replies > before; });
        return g_last_error;
    }

    bool connects(uint16_t port)
    {
        int fd = qixtest::tcp_connect_loopback(port);
        bool ok = fd >= 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }

    std::vector<Done> done;
    ShiftClock clock;
};

TEST_F(ReverseTest, PortOnTheDeviceReachesAServiceBesideTheCaller)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    TcpServer echo(loop, [&](int fd) { return std::make_unique<StreamEnd>(loop, fd, true); });
    ASSERT_EQ(qix_call_reverse(call, "127.0.0.1", 0, "127.0.0.1", echo.port, 0, on_done, nullptr), 0);
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0].error, "");
    uint16_t port = (uint16_t)done[0].port;
    EXPECT_NE(port, 0) << "the port the system chose";
    EXPECT_EQ(done[0].id, 1u);

    const uint64_t total = 1 << 20;
    int fd = qixtest::tcp_connect_loopback(port);
    ASSERT_GE(fd, 0);
    StreamEnd user(loop, fd, false, 7, total, 7, true);
    ASSERT_TRUE(run_until([&] { return user.eof || user.failed || user.mismatch; }));
    EXPECT_FALSE(user.mismatch);
    EXPECT_EQ(user.received, total);

    qix_call_reverse_close(call, done[0].id);
    ASSERT_TRUE(run_until([&] { return peer->nrevs == 0; }));
    EXPECT_FALSE(connects(port)) << "the device's port is closed again";
    EXPECT_EQ(done.size(), 1u) << "done ran once";
}

TEST_F(ReverseTest, RefusalsOfTheDevice)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    const std::string target = ",\"target_host\":\"127.0.0.1\",\"target_port\":80";
    struct {
        const char *name;
        std::string data;
        const char *error;
    } cases[] = {
        {"no target", "{\"port\":0}", "bad_request"},
        {"port out of range", "{\"port\":70000" + target + "}", "bad_request"},
        {"foreign address", "{\"bind\":\"192.0.2.1\",\"port\":0" + target + "}", "forbidden"},
        {"privileged port", "{\"port\":80" + target + "}", "forbidden"},
        {"all interfaces", "{\"bind\":\"*\",\"port\":0" + target + "}", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.data), c.error) << c.name;
    ASSERT_EQ(peer->nrevs, 1);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(peer->revs[0].fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr, htonl(INADDR_ANY)) << "\"*\" is 0.0.0.0";

    // Up to sixteen per call.
    for (int i = 1; i < QIX_CALL_REV_MAX; i++)
        ASSERT_EQ(ask("{\"port\":0" + target + "}"), "") << i;
    EXPECT_EQ(ask("{\"port\":0" + target + "}"), "rate_limited");
    // A port already taken.
    uint16_t taken = peer->revs[0].listen_port;
    qix_call_reverse_close(call, peer->revs[QIX_CALL_REV_MAX - 1].listen_id);
    ASSERT_TRUE(run_until([&] { return peer->nrevs == QIX_CALL_REV_MAX - 1; }));
    EXPECT_EQ(ask("{\"port\":" + std::to_string(taken) + target + "}"), "conflict");

    // Closing an id that is not open is still fine.
    int before = g_replies;
    g_last_error = "(none)";
    ASSERT_EQ(qix_call_ctl_request(call, "reverse_close", "{\"listen_id\":999}", on_reply, nullptr), 0);
    ASSERT_TRUE(run_until([&] { return g_replies > before; }));
    EXPECT_EQ(g_last_error, "");
}

// A port on all interfaces takes connections only from this host's LAN, and only while the
// policy still allows the mapping; what is refused never reaches the tunnel.
TEST_F(ReverseTest, ListenerChecksEachConnection)
{
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    TcpServer echo(loop, [&](int fd) { return std::make_unique<StreamEnd>(loop, fd, true); });
    ASSERT_EQ(qix_call_reverse(call, "*", 0, "127.0.0.1", echo.port, 0, on_done, nullptr), 0);
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    ASSERT_EQ(done[0].error, "");
    uint16_t port = (uint16_t)done[0].port;
    // Connects and waits a while: true when the device closed the connection.
    auto closed = [&] {
        int fd = qixtest::tcp_connect_loopback(port);
        if (fd < 0)
            return true;
        StreamEnd c(loop, fd, false, 0, 0, 0, false);
        return run_until([&] { return c.eof || c.failed; }, 200);
    };

    qix_policy loopback_net;
    memset(&loopback_net, 0, sizeof loopback_net);
    ASSERT_EQ(qix_policy_add(&loopback_net, "127.0.0.0/8"), 0);
    policy.lan_table[0] = loopback_net.tcp[0]; // a LAN of loopback only, fresh for a while
    policy.nlan = 1;
    policy.lan_built_ms = qix_mono_ms();
    EXPECT_FALSE(closed()) << "from the LAN";
    EXPECT_EQ(echo.conns.size(), 1u) << "reached the service beside the caller";

    policy.nlan = 0; // a LAN without loopback in it
    EXPECT_TRUE(closed());
    EXPECT_TRUE(closed());
    EXPECT_EQ(logs.count("is not on this host's LAN, refused"), 1) << "once a minute";

    policy.nlan = 1;
    policy.nrev = 0;
    EXPECT_TRUE(closed()) << "the policy no longer allows the mapping";
    EXPECT_EQ(echo.conns.size(), 1u) << "nothing refused reached the tunnel";
}

TEST_F(ReverseTest, RecheckClosesWhatThePolicyNoLongerAllows)
{
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(qix_call_reverse(call, "127.0.0.1", 0, "127.0.0.1", 9, 0, on_done, nullptr), 0);
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    ASSERT_EQ(done[0].error, "");
    qix_node_reverse_recheck(&device.node);
    EXPECT_EQ(peer->nrevs, 1) << "still allowed";

    qix_policy_clear(&policy);
    qix_node_reverse_recheck(&device.node);
    EXPECT_EQ(peer->nrevs, 0);
    EXPECT_EQ(logs.count("closed: the published resources no longer allow it"), 1);
    ASSERT_TRUE(run_until([&] { return call->tun->nrevs == 0; })) << "the caller forgets it too";
    EXPECT_FALSE(connects((uint16_t)done[0].port));
}

// The done callback runs exactly once, also when no answer ever comes or the call ends first.
TEST_F(ReverseTest, UnansweredRequestsReportOnce)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    peer->path_up = 0; // the device's answers go nowhere from now on
    ASSERT_EQ(qix_call_reverse(call, "127.0.0.1", 0, "127.0.0.1", 9, 0, on_done, nullptr), 0);
    run_passes(20);
    EXPECT_TRUE(done.empty());
    clock.jump(30000);
    ASSERT_TRUE(run_until([&] { return !done.empty(); }, 1000));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, "timeout");
    EXPECT_EQ(done[0].port, QIX_REVERSE_FAILED);
    EXPECT_EQ(done[0].id, 0u);
    // Its slot is free again.
    for (int i = 0; i < QIX_CALL_CTL_SLOTS; i++)
        EXPECT_EQ(qix_call_ctl_request(call, "hold", nullptr, on_reply, nullptr), 0) << i;

    qix_call_end(call, "closed");
    run_passes(4);
    EXPECT_EQ(done.size(), 1u);
}

TEST_F(ReverseTest, CallEndingFirstReportsOnce)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(qix_call_reverse(call, "127.0.0.1", 0, "127.0.0.1", 9, 0, on_done, nullptr), 0);
    ASSERT_EQ(qix_call_reverse(call, "127.0.0.1", 0, "127.0.0.1", 10, 0, on_done, nullptr), 0);
    qix_call *c = call;
    qix_call_end(call, "closed");
    run_passes(4);
    ASSERT_EQ(done.size(), 2u);
    for (const auto &d : done) {
        EXPECT_EQ(d.call, c);
        EXPECT_EQ(d.error, "closed");
        EXPECT_EQ(d.port, QIX_REVERSE_FAILED);
    }
    clock.jump(30000);
    run_passes(10);
    EXPECT_EQ(done.size(), 2u);
}

} // namespace
} // namespace reverse_test
} // namespace calltest
