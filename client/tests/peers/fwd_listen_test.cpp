// Listening sockets of forwards: TCP listeners take connections, a port in use is told apart
// from other failures, UDP sockets never share a port, and only the IPv6 wildcard takes IPv4.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <chrono>
#include <vector>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/peers/fwd.h"
#include "platform/sys.h"

namespace fwd_listen_test {

namespace {

int opt(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

int connect_to(int family, const char *addr, int port)
{
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    }
    int fd = socket(family, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(FwdListen, TcpListenerTakesConnectionsOnTheChosenPort)
{
    char err[64] = "";
    int in_use = -1;
    int fd = listen_on("127.0.0.1", 0, SOCK_STREAM, err, sizeof err, &in_use);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(in_use, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int port = qix_sock_local_port(fd);
    ASSERT_GT(port, 0);
    int c = connect_to(AF_INET, "127.0.0.1", port);
    ASSERT_GE(c, 0);
    int s = -1;
    for (int i = 0; i < 1000 && s < 0; i++)
        s = qix_accept(fd);
    EXPECT_GE(s, 0);
    close(s);
    close(c);
    close(fd);
}

// A crowd of clients beyond the session's places and the connections that wait in qix waits in
// the listener's queue, which qix does not read while it is full: every client's handshake
// completes there instead of its SYN being dropped (and retried after 1, 3, 7, 15 s).
TEST(FwdListen, ACrowdWaitsInTheListenersQueue)
{
    const int crowd = 1000;
    char err[64] = "";
    int fd = listen_on("127.0.0.1", 0, SOCK_STREAM, err, sizeof err, nullptr);
    ASSERT_GE(fd, 0) << err;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)qix_sock_local_port(fd));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int i = 0; i < crowd; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(c, 0);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        clients.push_back(c);
    }
    // Nothing accepts: count the clients whose handshake completed, until all have (or the
    // deadline, far beyond what loopback needs, passes).
    int established = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (established < crowd && std::chrono::steady_clock::now() < deadline) {
        established = 0;
        for (int c : clients) {
            tcp_info ti{};
            socklen_t len = sizeof ti;
            if (getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
                ti.tcpi_state == TCP_ESTABLISHED)
                established++;
        }
        if (established < crowd)
            poll(nullptr, 0, 50);
    }
    EXPECT_EQ(established, crowd);
    for (int c : clients)
        close(c);
    close(fd);
}

// Address reuse only on TCP: a second UDP socket on a port in use is refused as "in use", as is
// a second TCP listener.
TEST(FwdListen, PortInUseIsToldApart)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        char err[64] = "";
        int in_use = 0;
        int a = listen_on("127.0.0.1", 0, type, err, sizeof err, &in_use);
        ASSERT_GE(a, 0) << err;
        EXPECT_EQ(opt(a, SOL_SOCKET, SO_REUSEADDR), type == SOCK_STREAM ? 1 : 0);
        int port = qix_sock_local_port(a);
        EXPECT_EQ(listen_on("127.0.0.1", port, type, err, sizeof err, &in_use), -1);
        EXPECT_EQ(in_use, 1);
        EXPECT_STREQ(err, "cannot listen: Address already in use");
        EXPECT_EQ(qix_fwd_err_class(err, 0, 0), (uint32_t)QIX_FWD_ERR_IN_USE);
        // The wildcard on the same port is refused as well.
        EXPECT_EQ(listen_on("0.0.0.0", port, type, err, sizeof err, &in_use), -1);
        EXPECT_EQ(in_use, 1);
        close(a);
    }
}

TEST(FwdListen, OtherFailuresAreNotInUse)
{
    char err[64] = "";
    int in_use = 1;
    // An address of no interface here (TEST-NET-1).
    EXPECT_EQ(listen_on("192.0.2.1", 0, SOCK_STREAM, err, sizeof err, &in_use), -1);
    EXPECT_EQ(in_use, 0);
    EXPECT_EQ(std::string(err).rfind("cannot listen: ", 0), 0u) << err;
    EXPECT_EQ(qix_fwd_err_class(err, 0, 0), (uint32_t)QIX_FWD_ERR_LISTEN);
    in_use = 1;
    EXPECT_EQ(listen_on("127.0.0.1", 70000, SOCK_STREAM, err, sizeof err, &in_use), -1);
    EXPECT_EQ(in_use, 0);
    EXPECT_STREQ(err, "bad bind address");
}

TEST(FwdListen, OnlyTheIpv6WildcardTakesIpv4)
{
    char err[64] = "";
    int any = listen_on("::", 0, SOCK_STREAM, err, sizeof err, nullptr);
    if (any < 0)
        GTEST_SKIP() << "no IPv6 here: " << err;
    EXPECT_EQ(opt(any, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    int c = connect_to(AF_INET, "127.0.0.1", qix_sock_local_port(any));
    EXPECT_GE(c, 0);
    close(c);
    int one = listen_on("::1", 0, SOCK_STREAM, err, sizeof err, nullptr);
    ASSERT_GE(one, 0) << err;
    EXPECT_EQ(opt(one, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    close(one);
    close(any);
}

} // namespace

} // namespace fwd_listen_test
