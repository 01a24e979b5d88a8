// Node UDP sockets on loopback: delivery to the input hook, IPv6-only beside IPv4, broken
// sockets and resets reopening both, on-demand opening, the connect-mode switch, and the
// address texts.
#include "node_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace udp_test {

using nodetest::LogCapture;

namespace {

struct Datagram {
    int fd;
    std::string data;
    std::string from;
};

class UdpTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        current = this;
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override
    {
        if (started)
            qix_node_stop(&node);
        qix_loop_free(loop);
        for (int fd : peers)
            close(fd);
        qix_udp_hook_on(1);
        current = nullptr;
    }

    void init(qix_node_cfg cfg)
    {
        qix_node_cbs cbs = {};
        cbs.on_net_change = on_net_change;
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, &cbs, this), 0);
        started = true;
        qix_node_call_ops ops = {};
        ops.udp_input = input;
        ops.lost_fd = lost_fd;
        qix_node_set_call_ops(&node, &ops);
    }

    // Runs the loop until done() holds, for a bounded number of passes.
    template <class F> bool pump(F done)
    {
        for (int i = 0; i < 100 && !done(); i++)
            qix_loop_once(loop, 20);
        return done();
    }

    // A loopback UDP port free at the moment (bound once, then released).
    uint16_t free_port()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        return port;
    }

    int peer(int family)
    {
        int fd = socket(family, SOCK_DGRAM, 0);
        peers.push_back(fd);
        return fd;
    }
    bool send_to(int fd, int family, uint16_t port, const std::string &data)
    {
        sockaddr_storage ss = {};
        socklen_t len;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&ss), len) ==
               (ssize_t)data.size();
    }
    // Puts a non-socket under the node's descriptor: every socket call on it now fails.
    void break_fd(int fd)
    {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        ASSERT_EQ(dup2(null, fd), fd);
        close(null);
    }

    static int input(qix_node *node, int fd, const uint8_t *data, size_t len, const sockaddr *from)
    {
        char text[QIX_ADDR_TEXT];
        current->got.push_back({fd, std::string(reinterpret_cast<const char *>(data), len),
                                qix_addr_str(from, text, sizeof text)});
        if (current->stop_in_input) {
            qix_node_stop(node);
            current->started = false;
        }
        return 1;
    }
    static void lost_fd(qix_node *, int fd, const char *reason)
    {
        current->lost.push_back(std::to_string(fd) + " " + reason);
    }
    static void on_net_change(qix_node *, const char *reason, void *)
    {
        current->changes.push_back(reason);
    }

    static UdpTest *current;
    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    qix_node node;
    bool started = false;
    bool stop_in_input = false; // the input hook stops the node
    std::vector<int> peers;
    std::vector<Datagram> got;
    std::vector<std::string> lost;
    std::vector<std::string> changes;
};

UdpTest *UdpTest::current;

TEST_F(UdpTest, DatagramsReachTheInputHookOnBothFamilies)
{
    init(nodetest::platform_cfg(true));
    ASSERT_GE(node.fd4, 0);
    ASSERT_NE(node.port4, 0);

    int p4 = peer(AF_INET);
    ASSERT_TRUE(send_to(p4, AF_INET, node.port4, std::string(3000, 'x'))); // too long: dropped
    ASSERT_TRUE(send_to(p4, AF_INET, node.port4, "hello"));
    ASSERT_TRUE(send_to(p4, AF_INET, node.port4, std::string(QIX_UDP_DGRAM_MAX, 'm')));
    ASSERT_TRUE(pump([&] { return got.size() >= 2; }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fd, node.fd4);
    EXPECT_EQ(got[0].data, "hello");
    EXPECT_EQ(got[0].from.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(got[1].data.size(), QIX_UDP_DGRAM_MAX);

    if (node.fd6 < 0)
        GTEST_SKIP() << "no IPv6 on this host";
    int only = 0;
    socklen_t len = sizeof only;
    ASSERT_EQ(getsockopt(node.fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len), 0);
    EXPECT_EQ(only, 1);
    EXPECT_EQ(node.port6, node.port4); // the same port when it is free
    got.clear();
    int p6 = peer(AF_INET6);
    ASSERT_TRUE(send_to(p6, AF_INET6, node.port6, "six"));
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].fd, node.fd6);
    EXPECT_EQ(got[0].data, "six");
    EXPECT_EQ(got[0].from.rfind("[::1]:", 0), 0u);
}

// The input hook may stop the node, closing its sockets: the read loop ends there, the rest
// of the batch is not handed on, and nothing is reopened on the stopped node.
TEST_F(UdpTest, ReadingStopsAtASocketClosedByTheInputHook)
{
    LogCapture log;
    init(nodetest::platform_cfg(true));
    int p4 = peer(AF_INET);
    for (const char *d : {"one", "two", "three", "four"})
        ASSERT_TRUE(send_to(p4, AF_INET, node.port4, d));
    stop_in_input = true;
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    for (int i = 0; i < 5; i++)
        qix_loop_once(loop, 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "one");
    EXPECT_EQ(node.fd4, -1);
    EXPECT_EQ(node.reopen_t, nullptr);
    EXPECT_FALSE(log.has("reopening"));
    EXPECT_TRUE(lost.empty());
}

// Reads take many messages at once and, with receive offload, a message may be a run of
// datagrams: every datagram of a batch and of a run reaches the hook, in order and whole;
// too long ones (alone or as a run's segment size) are dropped without losing the rest.
TEST_F(UdpTest, EveryDatagramOfABatchOrACoalescedRunReachesTheHook)
{
    init(nodetest::platform_cfg(true));
    ASSERT_GE(node.fd4, 0);
    int p4 = peer(AF_INET);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(node.port4);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One run of segments of `seg` bytes (the last may be shorter), sent as one message.
    auto send_run = [&](const std::string &bytes, uint16_t seg) {
        iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
        alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr h = {};
        h.msg_name = &to;
        h.msg_namelen = sizeof to;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = ctl;
        h.msg_controllen = sizeof ctl;
        cmsghdr *cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof seg);
        memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        return sendmsg(p4, &h, 0) == (ssize_t)bytes.size();
    };
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++) { // more than one read's worth of messages
        want.push_back(std::string((size_t)(20 + 37 * i), (char)('A' + i % 26)) + std::to_string(i));
        ASSERT_TRUE(send_to(p4, AF_INET, node.port4, want.back()));
    }
    std::string run;
    for (int i = 0; i < 10; i++) {
        std::string d = std::string(1199, (char)('a' + i)) + std::to_string(i);
        want.push_back(d.substr(0, 1200));
        run += want.back();
    }
    want.push_back(std::string(300, 'z'));
    run += want.back();
    if (!send_run(run, 1200))
        GTEST_SKIP() << "no segmentation offload here";
    ASSERT_TRUE(send_run(std::string(3 * 3000, 'L'), 3000));                // a run of too long ones
    ASSERT_TRUE(send_to(p4, AF_INET, node.port4, std::string(3000, 'x'))); // too long alone
    want.push_back("end");
    ASSERT_TRUE(send_to(p4, AF_INET, node.port4, want.back()));

    ASSERT_TRUE(pump([&] { return got.size() >= want.size(); }));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].data, want[i]) << i;
        EXPECT_EQ(got[i].fd, node.fd4);
        EXPECT_EQ(got[i].from.rfind("127.0.0.1:", 0), 0u);
    }
}

// Datagrams that are dropped unread still count towards the callback's share, so a flood of
// junk cannot keep the loop inside one read callback: what follows it waits for a later pass.
TEST_F(UdpTest, DroppedDatagramsCountTowardsOneCallbacksShare)
{
    init(nodetest::platform_cfg(true));
    ASSERT_GE(node.fd4, 0);
    int p4 = peer(AF_INET);
    for (int i = 0; i < 300; i++) // more than one callback takes
        ASSERT_TRUE(send_to(p4, AF_INET, node.port4, ""));
    ASSERT_TRUE(send_to(p4, AF_INET, node.port4, "after"));
    qix_loop_once(loop, 100);
    EXPECT_TRUE(got.empty()) << "one callback read past its share";
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].data, "after");
}

TEST_F(UdpTest, BuffersAreAsLargeAsThePlatformAllows)
{
    init(nodetest::platform_cfg(true));
    long cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    int got_rcv = 0;
    socklen_t len = sizeof got_rcv;
    ASSERT_EQ(getsockopt(node.fd4, SOL_SOCKET, SO_RCVBUF, &got_rcv, &len), 0);
    // The kernel reports twice what was granted; without privilege the cap applies.
    long want = geteuid() == 0 ? QIX_UDP_SOCKBUF_BYTES : std::min<long>(cap, QIX_UDP_SOCKBUF_BYTES);
    EXPECT_GE(got_rcv / 2, want);
}

TEST_F(UdpTest, WithoutAPlatformOnlyIPv4Opens)
{
    qix_node_cfg cfg = {};
    cfg.no_platform = 1;
    init(cfg);
    EXPECT_GE(node.fd4, 0);
    EXPECT_EQ(node.fd6, -1);
}

TEST_F(UdpTest, ConfiguredPortIsUsed)
{
    int port = free_port();
    ASSERT_NE(port, 0);

    qix_node_cfg cfg = {};
    cfg.no_platform = 1;
    cfg.udp_port = port;
    init(cfg);
    EXPECT_EQ(node.port4, port);
}

TEST_F(UdpTest, BrokenSocketIsReopenedAndTheCallsAreTold)
{
    LogCapture log;
    init(nodetest::platform_cfg(true));
    int old4 = node.fd4, old6 = node.fd6;
    break_fd(old4);
    // The failure is noticed on one pass and the reopen runs on its timer in the same pass.
    ASSERT_TRUE(pump([&] { return !lost.empty(); }));
    EXPECT_TRUE(log.has("udp: the IPv4 socket failed (Socket operation on non-socket), reopening"));
    ASSERT_EQ(node.reopen_t, nullptr);
    std::vector<std::string> want = {std::to_string(old4) + " udp_socket_failed"};
    if (old6 >= 0)
        want.push_back(std::to_string(old6) + " udp_socket_failed");
    EXPECT_EQ(lost, want);
    ASSERT_GE(node.fd4, 0);
    EXPECT_TRUE(log.has("udp: open (port"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "the UDP socket was reopened");

    int p4 = peer(AF_INET);
    ASSERT_TRUE(send_to(p4, AF_INET, node.port4, "after"));
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].data, "after");
    EXPECT_EQ(got[0].fd, node.fd4);
}

// The configured port is taken by someone else when the reopen runs: it is tried again every
// 5 s, and the node gets its port back once it is free.
TEST_F(UdpTest, AReopenThatCannotOpenTriesAgain)
{
    LogCapture log;
    uint16_t port = free_port();
    ASSERT_NE(port, 0);

    qix_node_cfg cfg = {};
    cfg.no_platform = 1;
    cfg.udp_port = port;
    init(cfg);
    ASSERT_EQ(node.port4, port);
    break_fd(node.fd4); // the node's socket is gone, and with it its port
    int holder = peer(AF_INET);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    ASSERT_TRUE(pump([&] { return !lost.empty(); }));
    EXPECT_TRUE(log.has("udp: cannot open the socket again: Address already in use; trying "
                        "again in 5 s"));
    EXPECT_EQ(node.fd4, -1);
    EXPECT_NE(node.reopen_t, nullptr);
    EXPECT_TRUE(changes.empty());

    clock.advance(4999);
    qix_loop_once(loop, 0);
    EXPECT_EQ(node.fd4, -1);
    close(holder);
    peers.pop_back();
    clock.advance(1);
    qix_loop_once(loop, 0);
    ASSERT_GE(node.fd4, 0);
    EXPECT_EQ(node.port4, port);
    EXPECT_EQ(node.reopen_t, nullptr);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "the UDP socket was reopened");
    EXPECT_EQ(lost.size(), 1u); // the calls heard of the loss once

    int p4 = peer(AF_INET);
    ASSERT_TRUE(send_to(p4, AF_INET, port, "back"));
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].data, "back");
}

TEST_F(UdpTest, ASocketThatFailsRightAfterAReopenWaits)
{
    LogCapture log;
    init(nodetest::platform_cfg(true));
    break_fd(node.fd4);
    ASSERT_TRUE(pump([&] { return changes.size() == 1; }));
    ASSERT_EQ(node.reopen_t, nullptr);
    break_fd(node.fd4);
    ASSERT_TRUE(pump([&] { return node.reopen_t != nullptr; }));
    qix_loop_once(loop, 0);
    EXPECT_NE(node.reopen_t, nullptr); // not on the very next pass
    EXPECT_EQ(changes.size(), 1u);
    clock.advance(5000);
    qix_loop_once(loop, 0);
    EXPECT_EQ(node.reopen_t, nullptr);
    EXPECT_EQ(changes.size(), 2u);
}

// What a failed send of the socket check says about the socket.
TEST(UdpErrClass, OnlyABrokenSocketIsReopened)
{
    struct {
        int code;
        int cls;
    } cases[] = {
        {EAGAIN, QIX_UDP_ERR_AGAIN},          {EWOULDBLOCK, QIX_UDP_ERR_AGAIN},
        {EINTR, QIX_UDP_ERR_AGAIN},           {ENOBUFS, QIX_UDP_ERR_AGAIN},
        {ECONNREFUSED, QIX_UDP_ERR_HARMLESS}, {EHOSTUNREACH, QIX_UDP_ERR_HARMLESS},
        {ENETUNREACH, QIX_UDP_ERR_HARMLESS},  {EPERM, QIX_UDP_ERR_HARMLESS},
        {EACCES, QIX_UDP_ERR_HARMLESS},       {EADDRNOTAVAIL, QIX_UDP_ERR_HARMLESS},
        {EBADF, QIX_UDP_ERR_BROKEN},          {ENOTSOCK, QIX_UDP_ERR_BROKEN},
        {ENETDOWN, QIX_UDP_ERR_BROKEN},       {EINVAL, QIX_UDP_ERR_BROKEN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(node_udp_err_class(c.code), c.cls) << strerror(c.code);
}

// Runs in a child inside a network namespace of its own, whose loopback is down: sends to
// 127.0.0.1 find no route and sends to [::1] no such address, as on a host with IPv6 switched
// off. Exit 0 when the check took neither for a broken socket, 77 when this cannot be set up.
int check_without_loopback()
{
    if (unshare(CLONE_NEWNET) != 0)
        return 77;
    qix_loop *loop = qix_loop_new();
    qix_node node;
    qix_node_cfg cfg = nodetest::platform_cfg(true);
    if (!loop || qix_node_init(&node, loop, &cfg, nullptr, nullptr, nullptr) != 0)
        return 77;
    sockaddr_storage to;
    qix_addr_parse("127.0.0.1:9", &to);
    int e4 = sendto(node.fd4, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(sockaddr_in)) < 0
                 ? errno
                 : 0;
    int e6 = EADDRNOTAVAIL;
    if (node.fd6 >= 0) {
        qix_addr_parse("[::1]:9", &to);
        e6 = sendto(node.fd6, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(sockaddr_in6)) < 0
                 ? errno
                 : 0;
    }
    if (e4 != ENETUNREACH || e6 != EADDRNOTAVAIL)
        return 77; // this kernel answers otherwise: nothing to learn here
    int fd4 = node.fd4, fd6 = node.fd6;
    int r = node_udp_check(&node);
    int same = node.reopen_t == nullptr && node.fd4 == fd4 && node.fd6 == fd6;
    qix_node_stop(&node);
    qix_loop_free(loop);
    return r == 0 && same ? 0 : 1;
}

TEST_F(UdpTest, AnUnreachableLoopbackIsNoSocketFailure)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(check_without_loopback());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace with these errors here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the socket check reopened healthy sockets";
}

TEST_F(UdpTest, ResetReopensOnTheNextPassOnce)
{
    LogCapture log;
    init(nodetest::platform_cfg(true));
    int old4 = node.fd4;
    qix_node_udp_reset(&node, "test");
    qix_node_udp_reset(&node, "again");
    EXPECT_TRUE(log.has("udp: opening the sockets again (test)"));
    EXPECT_FALSE(log.has("(again)"));
    EXPECT_EQ(node.fd4, old4); // still open until the reopen runs
    qix_loop_once(loop, 0);
    EXPECT_EQ(lost.front(), std::to_string(old4) + " udp_socket_failed");
    EXPECT_GE(node.fd4, 0);
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(UdpTest, ConnectModeSwitch)
{
    LogCapture log;
    init(nodetest::platform_cfg(true));
    qix_node_set_secure(&node, 0); // already p2p: nothing
    EXPECT_EQ(node.reopen_t, nullptr);
    EXPECT_FALSE(log.has("connect_mode"));

    qix_node_set_secure(&node, 1);
    EXPECT_TRUE(log.has("connect_mode secure: relays only, no address to the peers, a VPN kept"));
    EXPECT_EQ(qix_udp_hook_is_on(), 0);
    EXPECT_TRUE(log.has("udp: opening the sockets again (connect_mode changed)"));
    qix_loop_once(loop, 0);
    qix_node_set_secure(&node, 5);
    EXPECT_EQ(node.reopen_t, nullptr);
    qix_node_set_secure(&node, 0);
    EXPECT_TRUE(log.has("connect_mode p2p: direct paths first, around a VPN"));
    EXPECT_EQ(qix_udp_hook_is_on(), 1);
}

TEST_F(UdpTest, OnDemandOpensForASessionAndClosesOnReopen)
{
    LogCapture log;
    qix_node_cfg cfg = nodetest::platform_cfg(false);
    init(cfg);
    EXPECT_EQ(node.fd4, -1);
    qix_node_start(&node);
    EXPECT_EQ(node.watch_t, nullptr); // no watch while UDP is on demand

    // No probe can run yet: the session goes on at once.
    EXPECT_EQ(qix_node_udp_ready(&node), 1);
    ASSERT_GE(node.fd4, 0);
    EXPECT_TRUE(log.has("its NAT profile to be measured"));
    int fd = node.fd4;
    EXPECT_EQ(qix_node_udp_open(&node), 0);
    EXPECT_EQ(node.fd4, fd);

    qix_node_udp_reset(&node, "test");
    qix_loop_once(loop, 0);
    EXPECT_EQ(node.fd4, -1);
    EXPECT_EQ(node.fd6, -1);
    EXPECT_TRUE(log.has("udp: closed until a session needs it"));
    EXPECT_EQ(qix_node_udp_open(&node), 0);
    EXPECT_GE(node.fd4, 0);
}

// A session that needs UDP while no socket can be opened goes on without it (over the relays).
TEST_F(UdpTest, OnDemandWithoutASocketLetsTheSessionGoOn)
{
    LogCapture log;
    int holder = peer(AF_INET);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);
    qix_node_cfg cfg = nodetest::platform_cfg(false);
    cfg.udp_port = ntohs(a.sin_port);
    init(cfg);
    EXPECT_EQ(qix_node_udp_ready(&node), 1);
    EXPECT_TRUE(log.has("udp: cannot open the socket: Address already in use"));
    EXPECT_EQ(qix_node_udp_open(&node), -1);
    EXPECT_EQ(node.fd4, -1);
    EXPECT_EQ(node.fd6, -1);
    EXPECT_EQ(node.nat.udp_ready_wait, 0);
}

TEST_F(UdpTest, PortAnnouncementKeepsAPublicPortOrMeasuresAgain)
{
    struct {
        int udp_public, have, udp_ok, open, alloc_known;
        const char *log;
        int have_after, mapping_only;
    } cases[] = {
        {1, 1, 1, 1, 0, "public as configured", 1, 0},
        {1, 1, 1, 0, 1, "its mapping to be measured", 0, 1},
        {0, 1, 1, 1, 1, "its mapping to be measured", 0, 1},
        {0, 1, 0, 0, 1, "its NAT profile to be measured", 0, 0},
        {0, 1, 1, 0, 0, "its NAT profile to be measured", 0, 0},
    };
    qix_node_cfg cfg = {};
    cfg.no_platform = 1;
    init(cfg);
    for (const auto &c : cases) {
        LogCapture log;
        node.cfg.udp_public = c.udp_public;
        node.nat = {};
        node.nat.have_result = c.have;
        node.nat.udp_ok = c.udp_ok;
        node.nat.open = c.open;
        node.nat.alloc_known = c.alloc_known;
        node_udp_announce(&node);
        EXPECT_TRUE(log.has(c.log)) << c.log;
        EXPECT_TRUE(log.has("udp: open (port " + std::to_string(node.port4) + "), "));
        EXPECT_EQ(node.nat.have_result, c.have_after);
        EXPECT_EQ(node.nat.mapping_only, c.mapping_only);
        if (c.have_after) {
            EXPECT_EQ(node.nat.pub_port, node.port4);
        }
    }
}

TEST(AddrText, ParseAndFormat)
{
    struct {
        const char *text;
        const char *shown; // null: refused
    } cases[] = {
        {"1.2.3.4:80", "1.2.3.4:80"},
        {"[::1]:443", "[::1]:443"},
        {"[2001:db8::1]:0", "[2001:db8::1]:0"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"::1:80", "[::1]:80"}, // unbracketed: the last colon splits
        {"1.2.3.4", "1.2.3.4:0"},
        {"::1", "[::1]:0"},
        {"2001:db8::", "[2001:db8::]:0"},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:80x", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4: 80", nullptr},
        {"1.2.3.4:+80", nullptr},
        {"[::1]", nullptr},
        {"[::1]80", nullptr},
        {"[::1]:", nullptr},
        {"[1.2.3.4]:80", nullptr},
        {"host.example:80", nullptr},
        {"", nullptr},
        {":80", nullptr},
        {"1.2.3:80", nullptr},
    };
    for (const auto &c : cases) {
        sockaddr_storage ss;
        memset(&ss, 0xAB, sizeof ss);
        int r = qix_addr_parse(c.text, &ss);
        char out[QIX_ADDR_TEXT];
        if (c.shown) {
            ASSERT_EQ(r, 0) << c.text;
            EXPECT_STREQ(qix_addr_str(reinterpret_cast<sockaddr *>(&ss), out, sizeof out), c.shown);
        } else {
            EXPECT_EQ(r, -1) << c.text;
            sockaddr_storage zero = {};
            EXPECT_EQ(memcmp(&ss, &zero, sizeof ss), 0) << c.text;
        }
    }
    // The host part holds at most 63 characters.
    std::string v6 = "0000:0000:0000:0000:0000:0000:0000:0001";
    sockaddr_storage ss;
    EXPECT_EQ(qix_addr_parse(("[" + v6 + "]:1").c_str(), &ss), 0);
    EXPECT_EQ(qix_addr_parse((std::string(64, '1') + ":1").c_str(), &ss), -1);

    sockaddr other = {};
    other.sa_family = AF_UNIX;
    char out[8];
    EXPECT_STREQ(qix_addr_str(&other, out, sizeof out), "-");
}

} // namespace

} // namespace udp_test
