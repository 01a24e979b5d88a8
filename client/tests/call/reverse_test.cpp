// Reverse mappings over a live direct call: a port opened on the device reaches a service
// beside the caller; the device's refusals; closing, rechecking, and requests that get no
// answer or outlive their call.
#include "call_fixture.h"

#include <algorithm>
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
    // The call is freed, and its requests answered, once the device acknowledges its close.
    ASSERT_TRUE(run_until([&] { return done.size() >= 2; }));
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

// A port that another direct session of the same key holds, asked for by a second session. The
// holder keeps it while it may live (it answers, or it is silent only for a while: a cut link);
// it passes at once on evidence that the holder is gone: its session ended, or the new session
// came from the holder's peer's very address (the same socket began again).
class HeldPorts : public ReverseTest {
  public:
    void SetUp() override
    {
        ReverseTest::SetUp();
        other.init(loop);
    }
    void TearDown() override
    {
        qix_node_stop(&other.node); // on the loop, which the fixture frees
        qix_identity_wipe(&other.id);
        ReverseTest::TearDown();
    }
    // The first session's ports on the device: n of them, chosen by the system.
    std::vector<uint16_t> hold(int n)
    {
        std::vector<uint16_t> ports;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(qix_call_reverse(call, "127.0.0.1", 0, "127.0.0.1", 9, 0, on_done, nullptr), 0);
        run_until([&] { return (int)done.size() == n; });
        for (const auto &d : done) {
            EXPECT_EQ(d.error, "");
            ports.push_back((uint16_t)d.port);
        }
        done.clear();
        return ports;
    }
    // A session of the same key from the node given, up.
    qix_call *second(Side &from)
    {
        sockaddr_storage to = loopback_addr(listen_port);
        qix_call *c = qix_direct_connect(&from.node, reinterpret_cast<sockaddr *>(&to), key);
        EXPECT_NE(c, nullptr);
        EXPECT_TRUE(run_until([&] { return qix_call_ready(c) || from.state_count(c, QIX_CALL_ENDED); }));
        EXPECT_EQ(from.state_count(c, QIX_CALL_ENDED), 0) << from.end_reason(c);
        return c;
    }
    void ask_all(qix_call *c, const std::vector<uint16_t> &ports)
    {
        for (uint16_t p : ports)
            ASSERT_EQ(qix_call_reverse(c, "127.0.0.1", p, "127.0.0.1", 9, 0, on_done, nullptr), 0);
    }
    Side other;
};

// The holder's link is cut for 3.4 s while another computer with the key asks for its port: the
// request waits, the holder answers again, and the port stays with it; the asker is told that
// another session of the key holds it. A holder that stays silent keeps its port too, for a
// while, and the asker hears the same.
TEST_F(HeldPorts, ALiveHolderKeepsItsPortThroughABlip)
{
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint16_t> ports = hold(1);
    qix_call *asker = second(other);
    ASSERT_NE(asker, nullptr);
    caller.node.drop_p2p_ms = 1; // the holder's peer hears and says nothing
    ask_all(asker, ports);
    run_passes(10);
    for (int t = 0; t < 3400; t += 200) {
        clock.jump(200);
        run_passes(5);
    }
    EXPECT_TRUE(done.empty()) << "answered during the holder's silence: " << (done.empty() ? "" : done[0].error);
    caller.node.drop_p2p_ms = 0;
    ASSERT_TRUE(run_until([&] { return !done.empty(); }, 20000));
    EXPECT_EQ(done[0].error, QIX_REVERSE_HELD_TEXT);
    EXPECT_EQ(done[0].port, QIX_REVERSE_FAILED);
    EXPECT_EQ(peer->nrevs, 1) << "the holder keeps it";
    EXPECT_EQ(logs.count("passes to session"), 0);

    // Silent through the whole wait: still held, and said so.
    done.clear();
    caller.node.drop_p2p_ms = 1;
    ask_all(asker, ports);
    for (int t = 0; t < 25000 && done.empty(); t += 500) {
        clock.jump(500);
        run_passes(5);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, QIX_REVERSE_HELD_TEXT);
    EXPECT_EQ(peer->nrevs, 1);
}

// Evidence that the holder is gone passes all its ports at once, each asked for in one go: its
// peer closed the session (the device's side of it lingers a moment for the close's
// acknowledgement, its listeners still bound), or a new session came from its peer's address.
TEST_F(HeldPorts, AGoneHolderPassesEveryPortAtOnce)
{
    Logs logs;
    struct Case {
        const char *name;
        bool closed; // else the caller forgets the session without a word and starts again
    } cases[] = {{"the holder's session closed", true}, {"the holder's address began again", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (Side *s : {&caller, &device, &other}) // a freed call's address may come back
            s->states.clear();
        up();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<uint16_t> ports = hold(3);
        if (k.closed) { // and the process is gone: nothing acknowledges the device's own close
            qix_call_end(call, "closed");
            caller.node.drop_p2p_ms = 1;
            ASSERT_TRUE(run_until([&] { return device.state_count(peer, QIX_CALL_ENDED) > 0; }, 4000));
        } else {
            call_close_local(call, "restart");
            run_passes(4);
            caller.states.clear(); // the call is freed: its address may come back
        }
        qix_call *next = second(k.closed ? other : caller);
        ASSERT_NE(next, nullptr);
        ask_all(next, ports);
        ASSERT_TRUE(run_until([&] { return done.size() == ports.size(); }, 2000)) << done.size() << " answered";
        for (size_t i = 0; i < done.size(); i++)
            EXPECT_EQ(done[i].error, "") << i;
        std::vector<uint16_t> got;
        for (const auto &d : done)
            got.push_back((uint16_t)d.port);
        std::sort(got.begin(), got.end());
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(got, ports);
        EXPECT_EQ(logs.count("passes to session"), (int)ports.size());
        // Clean up for the next case: every session and listener goes.
        done.clear();
        logs.lines.clear();
        caller.node.drop_p2p_ms = 0;
        qix_direct_close(listener);
        listener = nullptr;
        run_passes(10);
    }
}

} // namespace
} // namespace reverse_test
} // namespace calltest
