// A peer table on a "caller" node and a "device" node that listens for direct connections, both
// on one loop over loopback: a direct peer of the table reaches the device with the pre-shared
// key, and its forwards carry traffic to loopback services through the device.
//
//   client --TCP/UDP--> forward (caller's table) ==session over loopback UDP==> device --> target
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "logcapture.h"
#include "node/call/call.h"
#include "node/core/node.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "qix/call.h"
#include "testutil.h"
#include "tunnel/policy.h"

namespace fwdtest {

// Runs both ends of a forward in one process, on a loop that the test turns by hand. A test that
// needs a session calls listen(), then peer(), which takes the device's port at that moment, then
// add(), and up() or real traffic to start the call. The nodes' callbacks get the fixture as arg
// and pass call states and refused targets on to the table, whose own forward callbacks fill
// reports and gone. Nothing moves between loop passes, so a wait that blocks the test's thread
// stops both ends.
struct Report {
    qix_peer *peer;
    int index, up;
    std::string reason;
};

class FwdFixture : public ::testing::Test {
  public:
    void SetUp() override
    {
        qix_sys_init();
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        node_init(&caller, &caller_id, on_call_state);
        node_init(&device, &device_id, nullptr);
        memset(&policy, 0, sizeof policy);
        ASSERT_EQ(qix_policy_add(&policy, "127.0.0.1"), 0);
        ASSERT_EQ(qix_policy_add_udp(&policy, "127.0.0.1"), 0);
        ASSERT_EQ(qix_policy_add_reverse(&policy, "20000-29999"), 0);
        qix_random(key, sizeof key);
        qix_peers_cbs cbs{};
        cbs.peer_fwd = on_fwd;
        cbs.peer_fwd_gone = on_fwd_gone;
        table = qix_peers_new(&caller, nullptr, &cbs, this);
        ASSERT_NE(table, nullptr);
    }

    void TearDown() override
    {
        // Each part goes before what it was built on: the table before its node, both nodes before
        // their loop, and the identities last, since the nodes were given pointers to them.
        qix_peers_free(table);
        qix_direct_close(listener);
        for (int i = 0; i < 4; i++)
            qix_loop_once(loop, 1);
        qix_node_stop(&caller);
        qix_node_stop(&device);
        qix_loop_free(loop);
        qix_identity_wipe(&caller_id);
        qix_identity_wipe(&device_id);
    }

    // The device listens for direct connections.
    void listen()
    {
        listener = qix_direct_listen(&device, "127.0.0.1:0", key, &policy);
        ASSERT_NE(listener, nullptr);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(listener->fd, reinterpret_cast<sockaddr *>(&ss), &len);
        listen_port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }

    // A direct peer towards the device (port: another, so that peers differ).
    qix_peer *peer(int mode, int port = 0)
    {
        qix_peer_params pp{};
        pp.host = "127.0.0.1";
        pp.port = port ? port : (listen_port ? listen_port : 9);
        pp.psk = key;
        pp.connect = mode;
        char err[160] = "";
        qix_peer *p = qix_peers_create(table, &pp, err, sizeof err, nullptr);
        EXPECT_NE(p, nullptr) << err;
        return p;
    }

    int add(qix_peer *p, char kind, int udp, const char *bind, int port, const char *target,
            int target_port, std::string *msg = nullptr, uint64_t mapping = 0)
    {
        qix_fwd_parts parts{kind, udp, bind, port, target, target_port};
        char err[400] = "";
        int r = qix_peer_forward_add_parts(p, &parts, 0, mapping, err, sizeof err);
        if (msg)
            *msg = err;
        return r;
    }

    // The bound counts passes, not time, so a busy loop uses it up sooner. done() is asked once
    // more after the last pass, whose work may have met it.
    template <class F> bool run_until(F done, long max_passes = 20000)
    {
        for (long i = 0; i < max_passes; i++) {
            if (done())
                return true;
            qix_loop_once(loop, 5);
        }
        return done();
    }

    void run_passes(int n)
    {
        for (int i = 0; i < n; i++)
            qix_loop_once(loop, 1);
    }

    // Being up is not enough: qix_call_ready must hold as well before forwards can be expected to
    // carry traffic. A peer with no call counts as not ready.
    bool session_ready(qix_peer *p)
    {
        qix_call *c = qix_peer_call(p);
        return c && qix_call_state(c) == QIX_CALL_UP && qix_call_ready(c);
    }

    // Starts the peer's session and runs until it is up.
    void up(qix_peer *p)
    {
        qix_peer_start_call(p);
        ASSERT_TRUE(run_until([&] { return session_ready(p); }));
    }

    qix_forward *fwd(qix_peer *p, int index) { return qix_peer_forward_at(p, index); }

    qix_loop *loop = nullptr;
    qix_node caller{}, device{};
    qix_identity caller_id{}, device_id{};
    qix_policy policy{};
    uint8_t key[32]{};
    qix_direct *listener = nullptr;
    uint16_t listen_port = 0;
    qix_peers *table = nullptr;
    std::vector<Report> reports;
    std::vector<int> gone;
    qixtest::LogCapture logs{QIX_LOG_DEBUG};

  private:
    void node_init(qix_node *node, qix_identity *id,
                   void (*state)(qix_node *, qix_call *, int, const char *, void *))
    {
        qix_node_cfg cfg = {};
        cfg.no_platform = 1;
        qix_node_cbs cbs = {};
        cbs.on_call_state = state;
        cbs.on_target_refused = on_target_refused;
        qix_identity_generate(id);
        ASSERT_EQ(qix_node_init(node, loop, &cfg, id, &cbs, this), 0);
        qix_calls_attach(node);
    }

    static FwdFixture *of(void *arg) { return static_cast<FwdFixture *>(arg); }
    static void on_call_state(qix_node *, qix_call *call, int state, const char *reason, void *arg)
    {
        if (of(arg)->table)
            qix_peers_on_call_state(of(arg)->table, call, state, reason);
    }
    static void on_target_refused(qix_node *, qix_call *call, uint32_t sub, const char *target,
                                  const char *why, void *arg)
    {
        if (of(arg)->table)
            qix_peers_target_why(of(arg)->table, call, sub, target, why);
    }
    static void on_fwd(qix_peer *p, int index, int up, const char *reason, void *arg)
    {
        // A std::string cannot be built from a null pointer, so a null reason is stored as
        // "(null)", which also keeps it apart from an empty one.
        of(arg)->reports.push_back({p, index, up, reason ? reason : "(null)"});
    }
    static void on_fwd_gone(qix_peer *, int index, void *arg) { of(arg)->gone.push_back(index); }
};

// A connected blocking TCP client of 127.0.0.1:port, or -1.
inline int tcp_client(int port)
{
    // The kernel completes the connection from the listener's backlog, so this blocking connect
    // returns although the loop, on the same thread, has not accepted yet.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = qixtest::loopback4((uint16_t)port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// 1 when the peer of fd has closed it (end of stream or reset), 0 while it is open.
inline int closed_by_peer(int fd)
{
    // Does not wait, but takes one byte if data is there, so a later read would miss it. The end
    // of the stream gives 0 and a reset an error, both answered with 1, while EAGAIN and a byte
    // read give 0.
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

} // namespace fwdtest
