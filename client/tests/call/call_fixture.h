// Two nodes without a platform on one loop, joined by a direct connection over loopback UDP:
// node "caller" connects, node "device" listens with the pre-shared key and an access policy.
// A shifted clock lets a test jump time forward while the transport keeps running on real
// time.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "node/call/call.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "qix/call.h"
#include "shift_clock.h"
#include "tcpends.h"
#include "tunnel/policy.h"

namespace calltest {

using qixtest::ShiftClock;

// Collects log lines while alive.
class Logs {
  public:
    // The context holds a pointer to this object, so a Logs must stay where it was built. The
    // destructor puts the previous context back, so several at a time must end in the reverse
    // order of their creation.
    Logs()
    {
        ctx_.fn = on_line;
        ctx_.arg = this;
        ctx_.level = QIX_LOG_DEBUG;
        prev_ = qix_log_ctx_swap(&ctx_);
    }
    ~Logs() { qix_log_ctx_swap(prev_); }
    // Counts lines, not occurrences: a line that holds the part twice adds one.
    int count(const std::string &part) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines;

  private:
    static void on_line(void *arg, int, const char *line) { static_cast<Logs *>(arg)->lines.emplace_back(line); }
    qix_log_ctx ctx_ = {};
    qix_log_ctx *prev_ = nullptr;
};

// The reason is copied, so it can be read after the callback has returned. The call is a bare
// pointer that Side only compares.
struct StateEvent {
    qix_call *call;
    int state;
    std::string reason;
};

// One node with the engine's callbacks recorded.
struct Side {
    qix_node node;
    qix_identity id{};
    std::vector<StateEvent> states;
    std::vector<std::string> app;

    // Tells how often the call has entered the state since init, not whether it is in it now,
    // because events are only ever added.
    int state_count(qix_call *c, int state) const
    {
        int n = 0;
        for (const auto &e : states)
            n += e.call == c && e.state == state;
        return n;
    }
    // The first end event decides. The text for a call that has not ended keeps failure messages
    // readable.
    std::string end_reason(qix_call *c) const
    {
        for (const auto &e : states)
            if (e.call == c && e.state == QIX_CALL_ENDED)
                return e.reason;
        return "(not ended)";
    }

    // The argument is the Side that init passed to the node, so a Side must not move once its node
    // is set up.
    static Side *of(void *arg) { return static_cast<Side *>(arg); }
    static void on_state(qix_node *, qix_call *call, int state, const char *reason, void *arg)
    {
        // A null reason becomes an empty string, since a std::string must not be built from a null
        // pointer.
        of(arg)->states.push_back({call, state, reason ? reason : ""});
    }
    static void on_app(qix_node *, qix_call *, const uint8_t *data, size_t len, void *arg)
    {
        // One element for each unit, built from its length, so zero bytes survive and tests can
        // check where units begin and end.
        of(arg)->app.emplace_back(reinterpret_cast<const char *>(data), len);
    }

    // The identity is filled before the node receives a pointer to it, and calls are attached only
    // to a node that is set up. It returns void because the ASSERT macros need that.
    void init(qix_loop *loop)
    {
        qix_node_cfg cfg = {};
        cfg.no_platform = 1;
        qix_node_cbs cbs = {};
        cbs.on_call_state = on_state;
        cbs.on_app_data = on_app;
        qix_identity_generate(&id);
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, &id, &cbs, this), 0);
        qix_calls_attach(&node);
    }
};

// The node's sessions that have not ended.
inline int live_sessions(qix_node *node)
{
    // Ended calls can stay in the node's list until they are freed, so the walk has to skip them
    // by state.
    int n = 0;
    for (qix_call *c = qix_node_calls(node); c; c = qix_call_next(c))
        n += qix_call_state(c) != QIX_CALL_ENDED;
    return n;
}

// Takes the port in host order; port 0 lets bind choose one. The wide storage type suits both
// families, so callers pass the length of the real address themselves.
inline sockaddr_storage loopback_addr(uint16_t port)
{
    sockaddr_storage ss = {};
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ss;
}

inline sockaddr_storage loopback6_addr(uint16_t port)
{
    sockaddr_storage ss = {};
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return ss;
}

// Reads back the port the kernel chose after a bind to port 0, in host order. The port lies at the
// same offset in IPv4 and IPv6 addresses, so the one cast serves both.
inline uint16_t local_port(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// A UDP socket on an ephemeral loopback port, closed with the object.
struct LoopbackUdp {
    int fd = -1;
    uint16_t port = 0;
    LoopbackUdp()
    {
        fd = qix_udp_socket(AF_INET, 0);
        sockaddr_storage a = loopback_addr(0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
        port = local_port(fd);
    }
    ~LoopbackUdp() { close(fd); }
    LoopbackUdp(const LoopbackUdp &) = delete;
    LoopbackUdp &operator=(const LoopbackUdp &) = delete;
    // Leaves through this object's own socket, so the receiver sees this port as the source.
    void send_to(const LoopbackUdp &to, const std::vector<uint8_t> &d) const
    {
        sockaddr_storage a = loopback_addr(to.port);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
    }
    // The datagrams that have arrived, without waiting for more.
    std::vector<std::vector<uint8_t>> recv_all()
    {
        std::vector<std::vector<uint8_t>> out;
        // Larger than any UDP datagram, so none is cut short.
        uint8_t b[65536];
        for (;;) {
            ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
            // An empty queue shows up as an error here, which ends the loop. A datagram of length
            // zero gives n == 0 and is kept as an empty element.
            if (n < 0)
                return out;
            out.emplace_back(b, b + n);
        }
    }
};

// Both nodes hang on one loop that the test itself turns through run_until or run_passes; a
// handshake gets no further between those calls. A test either calls up for a finished session, or
// listen and then connect to look at an earlier stage.
class CallFixture : public ::testing::Test {
  public:
    void SetUp() override
    {
        qix_sys_init();
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        caller.init(loop);
        device.init(loop);
        memset(&policy, 0, sizeof policy);
        // The device's policy holds this one address, the only target the fixture's forwards name.
        ASSERT_EQ(qix_policy_add(&policy, "127.0.0.1"), 0);
        qix_random(key, sizeof key);
    }

    void TearDown() override
    {
        // The order matters: the listener belongs to the device's node and goes first, the passes
        // run while both nodes still stand, and the loop and identities, which the nodes use by
        // pointer, go last.
        qix_direct_close(listener);
        listener = nullptr;
        run_passes(4);
        qix_node_stop(&caller.node);
        qix_node_stop(&device.node);
        qix_loop_free(loop);
        qix_identity_wipe(&caller.id);
        qix_identity_wipe(&device.id);
    }

    // Without an argument the fixture's key is used; passing another one lets a test make the two
    // ends disagree. The port is chosen by the kernel, so it is read back for connect, which
    // therefore has to come later.
    void listen(const uint8_t *listen_key = nullptr)
    {
        listener = qix_direct_listen(&device.node, "127.0.0.1:0", listen_key ? listen_key : key, &policy);
        ASSERT_NE(listener, nullptr);
        listen_port = local_port(listener->fd);
    }

    // Only starts the handshake and returns; the call is not ready until the loop has been turned.
    qix_call *connect(const uint8_t *k = nullptr)
    {
        sockaddr_storage to = loopback_addr(listen_port);
        return qix_direct_connect(&caller.node, reinterpret_cast<sockaddr *>(&to), k ? k : key);
    }

    // The answering call of the device, or null.
    qix_call *device_call() { return qix_node_calls(&device.node); }

    // Listens, connects and runs until both sides are up.
    void up()
    {
        listen();
        // A failed ASSERT inside listen leaves only listen, so it has to be checked here. Tests do
        // the same after up.
        ASSERT_FALSE(HasFatalFailure());
        call = connect();
        ASSERT_NE(call, nullptr);
        qix_call *c = call;
        // An ended call stops the wait too, so a refused handshake fails at once with its reason
        // instead of using up all the passes.
        ASSERT_TRUE(run_until([&] {
            return caller.state_count(c, QIX_CALL_ENDED) ||
                   (qix_call_ready(c) && qix_call_ready(device_call()));
        }));
        ASSERT_EQ(caller.state_count(c, QIX_CALL_ENDED), 0) << caller.end_reason(c);
        peer = device_call();
    }

    // The condition is tested before each pass and once more after the last, so a limit of 300
    // means up to 301 calls. The limit counts passes, not time, and the condition may have side
    // effects, as in forward.
    template <class F> bool run_until(F done, long max_passes = 200000)
    {
        for (long i = 0; i < max_passes; i++) {
            if (done())
                return true;
            qix_loop_once(loop, 5);
        }
        return done();
    }

    // A local connection handed to the call towards 127.0.0.1:target_port (as a forward's
    // listener would hand it over); the application's end, or -1.
    int forward(qix_call *c, uint16_t target_port)
    {
        uint16_t lp;
        int lfd = qixtest::tcp_listen_loopback(&lp);
        if (lfd < 0)
            return -1;
        int client = qixtest::tcp_connect_loopback(lp);
        int accepted = -1;
        // The condition does the accepting. It is not called again after its first success, so
        // exactly one connection is taken and its descriptor stays in accepted.
        run_until([&] { return (accepted = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 1000);
        close(lfd);
        // A positive result means the call has taken over the accepted descriptor. Otherwise it is
        // still ours, and both ends are closed here.
        if (accepted < 0 || qix_call_open(c, accepted, 0, "127.0.0.1", target_port) <= 0) {
            close(accepted);
            close(client);
            return -1;
        }
        // The test owns this end and has to close it.
        return client;
    }

    // Turns the loop a fixed number of times with no condition, to let pending work settle or to
    // give something unwanted the chance to happen.
    void run_passes(int n)
    {
        for (int i = 0; i < n; i++)
            qix_loop_once(loop, 1);
    }

    qix_loop *loop = nullptr;
    Side caller, device;
    // The listener is given a pointer to this, so it has to outlive the listener.
    qix_policy policy;
    uint8_t key[32];
    qix_direct *listener = nullptr;
    uint16_t listen_port = 0;
    qix_call *call = nullptr; // the caller's
    qix_call *peer = nullptr; // the device's
};

} // namespace calltest
