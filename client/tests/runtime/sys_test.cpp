// Platform services: sockets and error classes, the UDP send path and its bypass hook,
// interfaces and the default gateway, paths and private files, scratch buffers.
#include "logcapture.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/vpn.h"
#include "testutil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sys_test {

namespace {

using qixtest::LogCapture;

// Restores the process-wide bypass switch and hook.
struct HookScope {
    int was_on = qix_udp_hook_is_on();
    ~HookScope()
    {
        qix_udp_hook_set(nullptr, nullptr);
        qix_udp_hook_on(was_on);
    }
};

// Runs fn on a thread of its own inside a fresh network namespace prepared by the shell
// script. Returns false (fn not run) when this machine cannot make one.
bool in_netns(const char *script, const std::function<void()> &fn)
{
    if (geteuid() != 0)
        return false;
    bool ran = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        std::string cmd = std::string("set -e; exec >/dev/null 2>&1; ") + script;
        if (std::system(cmd.c_str()) != 0) // children inherit this thread's namespace
            return;
        ran = true;
        fn();
    });
    t.join();
    return ran;
}

// Up and carrying: veth's operational state follows its peer a moment later.
const char *wait_up(const char *dev)
{
    static std::string s;
    s = std::string("for i in $(seq 300); do ip -o link show ") + dev +
        " | grep -q 'state UP' && break; sleep 0.01; done; ip -o link show " + dev +
        " | grep -q 'state UP'; ";
    return s.c_str();
}

sockaddr_in v4(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char *ip, uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

const sockaddr *sa(const void *a) { return static_cast<const sockaddr *>(a); }

// ---- clocks and random bytes --------------------------------------------------------------

// Each clock reads its own system clock: the boot clock never runs behind the monotonic one
// (it also counts suspend), and the wall clock is Unix time.
TEST(Sys, ClocksReadTheirOwnSources)
{
    int64_t mono = qix_mono_ms();
    int64_t boot = qix_boot_ms();
    EXPECT_GE(boot, mono);
    int64_t unix_now = qix_unix_ms();
    int64_t t = (int64_t)time(nullptr) * 1000;
    EXPECT_GE(unix_now, t - 2000);
    EXPECT_LE(unix_now, t + 2000);
    EXPECT_GE(qix_mono_ms(), mono);

    // The test seam replaces each clock while installed, and only the slots it fills.
    {
        qixtest::FakeClock fake(5000, 7000);
        fake.suspend(300);
        EXPECT_EQ(qix_mono_ms(), 5000);
        EXPECT_EQ(qix_boot_ms(), 5300);
        EXPECT_EQ(qix_unix_ms(), 7300);
    }
    qix_clock_src mono_only = {[](void *) -> int64_t { return 42; }, nullptr, nullptr, nullptr};
    qix_clock_set(&mono_only);
    EXPECT_EQ(qix_mono_ms(), 42);
    EXPECT_GE(qix_unix_ms(), t - 2000);
    qix_clock_set(nullptr);
    EXPECT_GE(qix_mono_ms(), mono);
}

TEST(Sys, RandomFillsTheWholeBuffer)
{
    // Large enough to need more than one read of the kernel's generator on some kernels.
    std::vector<uint8_t> a(1 << 20, 0), b(64, 0);
    ASSERT_EQ(qix_random(a.data(), a.size()), 0);
    ASSERT_EQ(qix_random(b.data(), b.size()), 0);
    for (size_t i = 0; i + 32 <= a.size(); i += 32) // no 32-byte stretch left untouched
        ASSERT_NE(std::count(a.begin() + (long)i, a.begin() + (long)i + 32, 0), 32) << i;
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 64), b);
    EXPECT_EQ(qix_random(nullptr, 0), 0);
}

// ---- sockets ------------------------------------------------------------------------------

TEST(Sys, SocketsAreCloseOnExecAndNonBlocking)
{
    ASSERT_EQ(qix_sys_init(), 0);
    struct sigaction act;
    sigaction(SIGPIPE, nullptr, &act);
    EXPECT_EQ(act.sa_handler, SIG_IGN);

    int nb = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
    int bl = qix_socket(AF_INET, SOCK_STREAM, 0, 1);
    ASSERT_GE(nb, 0);
    ASSERT_GE(bl, 0);
    EXPECT_TRUE(fcntl(nb, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(bl, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(nb, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(bl, F_GETFD) & FD_CLOEXEC);

    // bl listens on loopback; nb connects; the accepted socket gets both flags.
    sockaddr_in a = v4("127.0.0.1", 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(bind(bl, sa(&a), sizeof a), 0);
    ASSERT_EQ(listen(bl, 1), 0);
    ASSERT_EQ(getsockname(bl, (sockaddr *)&a, &al), 0);
    int r = connect(nb, sa(&a), sizeof a);
    ASSERT_TRUE(r == 0 || qix_sock_inprogress());
    int acc = qix_accept(bl);
    ASSERT_GE(acc, 0);
    EXPECT_TRUE(fcntl(acc, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(acc, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(qix_accept(acc), -1); // not a listening socket

    ASSERT_EQ(qix_set_nonblock(bl), 0);
    EXPECT_TRUE(fcntl(bl, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(qix_accept(bl), -1);
    EXPECT_TRUE(qix_sock_again());
    EXPECT_EQ(qix_set_nonblock(-1), -1);

    qix_sock_close(acc);
    qix_sock_close(nb);
    qix_sock_close(bl);
    qix_sock_close(-1);
    EXPECT_EQ(fcntl(acc, F_GETFD), -1);
}

TEST(Sys, ErrorClasses)
{
    struct {
        int code;
        int again, inprogress, in_use, broken;
    } cases[] = {
        {EAGAIN, 1, 1, 0, 0},      {EWOULDBLOCK, 1, 1, 0, 0}, {EINTR, 1, 0, 0, 0},
        {EINPROGRESS, 0, 1, 0, 0}, {EADDRINUSE, 0, 0, 1, 0},  {EACCES, 0, 0, 1, 0},
        {EBADF, 0, 0, 0, 1},       {ENOTSOCK, 0, 0, 0, 1},    {ENETDOWN, 0, 0, 0, 1},
        {ENOTCONN, 0, 0, 0, 1},    {ESHUTDOWN, 0, 0, 0, 1},   {ECONNRESET, 0, 0, 0, 0},
        {ENETUNREACH, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        errno = c.code;
        EXPECT_EQ(qix_sock_errno(), c.code);
        EXPECT_EQ(qix_sock_again(), c.again);
        EXPECT_EQ(qix_sock_inprogress(), c.inprogress);
        EXPECT_EQ(qix_sock_in_use(), c.in_use);
        EXPECT_EQ(qix_sock_broken(), c.broken);
        EXPECT_EQ(qix_sock_broken_code(c.code), c.broken);
    }
}

TEST(Sys, ErrorTexts)
{
    errno = ECONNREFUSED;
    std::string refused = qix_sock_strerror();
    EXPECT_EQ(refused, "Connection refused");
    EXPECT_EQ(errno, ECONNREFUSED); // reading the text keeps errno
    EXPECT_STREQ(qix_sock_strerror_code(99999), "error 99999");

    const char *mine = qix_sock_strerror_code(EPIPE);
    const char *other = nullptr;
    std::thread([&] { other = qix_sock_strerror_code(EPERM); }).join();
    EXPECT_NE(mine, other);
    EXPECT_STREQ(mine, "Broken pipe"); // untouched by the other thread
}

// ---- bypass hook and UDP sends ------------------------------------------------------------

struct FakeHook {
    int result = 0;
    int calls = 0;
    int fd = -2, family = -1;
    static int fn(int fd, int family, void *arg)
    {
        auto *h = static_cast<FakeHook *>(arg);
        h->calls++;
        h->fd = fd;
        h->family = family;
        return h->result;
    }
};

TEST(Sys, BypassHookAndSwitch)
{
    HookScope restore;
    FakeHook h;
    qix_udp_hook_on(1);
    qix_udp_hook_set(FakeHook::fn, &h);
    h.result = -7;
    EXPECT_EQ(qix_net_bypass(5, AF_INET6), -7);
    EXPECT_EQ(h.fd, 5);
    EXPECT_EQ(h.family, AF_INET6);
    EXPECT_EQ(qix_net_bypass(-1, AF_INET), 0);
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(qix_net_bypass_active(), 1);

    qix_udp_hook_on(0);
    EXPECT_FALSE(qix_udp_hook_is_on());
    EXPECT_EQ(qix_net_bypass(5, AF_INET), 0);
    EXPECT_EQ(qix_net_bypass_active(), 0);
    int fd = qix_udp_socket(AF_INET, 0);
    ASSERT_GE(fd, 0);
    qix_sock_close(fd);
    EXPECT_EQ(h.calls, 1); // switched off: never asked
}

TEST(Sys, UdpSocketWarnsOnceUntilTheHookSucceeds)
{
    HookScope restore;
    FakeHook h;
    qix_udp_hook_on(1);
    qix_udp_hook_set(FakeHook::fn, &h);
    LogCapture log;
    const std::string warn = "udp: the socket stays on the default route (the platform could "
                             "not bind it: -3)";
    int results[] = {-3, -3, 0, -3};
    size_t want_lines[] = {1, 1, 1, 2};
    for (size_t i = 0; i < 4; i++) {
        h.result = results[i];
        int fd = qix_udp_socket(i % 2 ? AF_INET6 : AF_INET, 0);
        ASSERT_GE(fd, 0); // a hook failure still gives the socket
        EXPECT_EQ(h.fd, fd);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        qix_sock_close(fd);
        auto lines = log.with(warn);
        ASSERT_EQ(lines.size(), want_lines[i]) << "socket " << i;
        EXPECT_EQ(lines.back().first, QIX_LOG_WARN);
    }
}

// One failure is reported per thread and code and minute; the next report counts the ones kept
// back. Each case runs on a fresh thread: the failure memory is per thread.
TEST(Sys, UdpSendFailuresAreRateLimited)
{
    std::thread([] {
        qixtest::FakeClock clock;
        LogCapture log;
        int fd = qix_socket(AF_INET, SOCK_DGRAM, 0, 0); // no bypass check: same on any host
        ASSERT_GE(fd, 0);
        sockaddr_in6 wrong = v6("2001:db8::1", 9); // an IPv4 socket cannot send there
        const std::string first = "udp: sending to 2001:db8::1:9 failed: Address family not "
                                  "supported by protocol";
        const std::string counted = first + " (and 1 more failures of this kind in the last "
                                            "minute)";

        errno = 0;
        EXPECT_EQ(qix_udp_send(fd, "x", 1, sa(&wrong)), -1);
        EXPECT_EQ(errno, EAFNOSUPPORT);
        clock.advance(10000);
        EXPECT_EQ(qix_udp_send(fd, "x", 1, sa(&wrong)), -1);
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_NE(log.entries()[0].second.find(first), std::string::npos) << log.entries()[0].second;
        EXPECT_EQ(log.entries()[0].first, QIX_LOG_DEBUG); // no route of that kind: expected
        EXPECT_EQ(log.entries()[0].second.find("more failures"), std::string::npos);

        clock.advance(61000);
        EXPECT_EQ(qix_udp_send(fd, "x", 1, sa(&wrong)), -1);
        ASSERT_EQ(log.entries().size(), 2u);
        EXPECT_NE(log.entries()[1].second.find(counted), std::string::npos) << log.entries()[1].second;

        // Another code is reported at once, at warn, and takes over the memory.
        sockaddr_in bcast = v4("255.255.255.255", 9); // refused without SO_BROADCAST
        EXPECT_EQ(qix_udp_send(fd, "x", 1, sa(&bcast)), -1);
        EXPECT_EQ(errno, EACCES);
        ASSERT_EQ(log.entries().size(), 3u);
        EXPECT_EQ(log.entries()[2].first, QIX_LOG_WARN);
        EXPECT_NE(log.entries()[2].second.find("udp: sending to 255.255.255.255:9 failed: "
                                           "Permission denied"),
                  std::string::npos);
        EXPECT_EQ(qix_udp_send(fd, "x", 1, sa(&wrong)), -1);
        EXPECT_EQ(log.entries().size(), 4u);
        qix_sock_close(fd);
    }).join();
}

// A socket bound to a device cannot reach loopback; with the bypass on, a loopback send lifts the
// binding for that send and puts it back.
TEST(Sys, LoopbackSendFromADeviceBoundSocket)
{
    HookScope restore;
    bool ran = in_netns("ip link set lo up; ip link add a0 type veth peer name a1; "
                        "ip link set a0 up; ip link set a1 up",
                        [] {
        struct {
            int sock_family, rx_family;
            const char *rx_ip, *to_ip;
        } cases[] = {
            {AF_INET, AF_INET, "127.0.0.1", "127.0.0.1"},
            {AF_INET6, AF_INET6, "::1", "::1"},
            {AF_INET6, AF_INET, "127.0.0.1", "::ffff:127.0.0.1"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.to_ip);
            int rx = qix_udp_socket(c.rx_family, 0);
            sockaddr_storage rxa{};
            socklen_t rl = sizeof rxa;
            if (c.rx_family == AF_INET) {
                sockaddr_in a = v4(c.rx_ip, 0);
                ASSERT_EQ(bind(rx, sa(&a), sizeof a), 0);
            } else {
                sockaddr_in6 a = v6(c.rx_ip, 0);
                ASSERT_EQ(bind(rx, sa(&a), sizeof a), 0);
            }
            ASSERT_EQ(getsockname(rx, (sockaddr *)&rxa, &rl), 0);
            uint16_t port = ntohs(((sockaddr_in *)&rxa)->sin_port); // same offset in both
            sockaddr_in6 to6 = v6(c.to_ip, port);
            sockaddr_in to4 = v4(c.to_ip, port);
            const sockaddr *to = c.sock_family == AF_INET ? sa(&to4) : sa(&to6);

            int tx = qix_udp_socket(c.sock_family, 0);
            ASSERT_GE(tx, 0);
            ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_BINDTODEVICE, "a0", 3), 0);
            char buf[8];
            qix_udp_hook_on(0); // without the rule the datagram is lost (or refused)
            qix_udp_send(tx, "off", 3, to);
            EXPECT_EQ(recv(rx, buf, sizeof buf, MSG_DONTWAIT), -1);

            qix_udp_hook_on(1);
            EXPECT_EQ(qix_udp_send(tx, "on", 2, to), 0);
            EXPECT_EQ(recv(rx, buf, sizeof buf, MSG_DONTWAIT), 2); // loopback delivers in sendto
            char dev[IFNAMSIZ] = "";
            socklen_t dl = sizeof dev;
            ASSERT_EQ(getsockopt(tx, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl), 0);
            EXPECT_STREQ(dev, "a0");
            qix_sock_close(tx);
            qix_sock_close(rx);
        }
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces with veth";
}

// The whole path with the built-in bypass: a tunnel holds the default route, so a new UDP socket
// is bound to the uplink, and that socket still reaches a service on loopback.
TEST(Sys, DefaultBypassBindsToTheUplinkAndKeepsLoopback)
{
    HookScope restore;
    // Later than any check made so far, so that none is reused.
    qixtest::FakeClock clock(qix_mono_ms() + QIX_VPN_RECHECK_MS);
    bool ran = in_netns("ip link set lo up; ip link add up0 type veth peer name up1; "
                        "ip addr add 10.9.0.2/24 dev up0; ip link set up0 up; ip link set up1 up; "
                        "ip tuntap add dev tun0 mode tun; ip addr add 10.9.1.2/24 dev tun0; "
                        "ip link set tun0 up; ip route add default dev tun0 metric 10; "
                        "ip route add default via 10.9.0.1 dev up0 metric 100",
                        [] {
        qix_udp_hook_on(1);
        qix_udp_hook_set(nullptr, nullptr);
        int tx = qix_udp_socket(AF_INET, 0);
        ASSERT_GE(tx, 0);
        char dev[IFNAMSIZ] = "";
        socklen_t dl = sizeof dev;
        ASSERT_EQ(getsockopt(tx, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl), 0);
        EXPECT_STREQ(dev, "up0");
        EXPECT_EQ(qix_net_bypass_active(), 1);

        int rx = qix_socket(AF_INET, SOCK_DGRAM, 0, 0);
        sockaddr_in a = v4("127.0.0.1", 0);
        socklen_t al = sizeof a;
        ASSERT_EQ(bind(rx, sa(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(rx, (sockaddr *)&a, &al), 0);
        EXPECT_EQ(qix_udp_send(tx, "ping", 4, sa(&a)), 0);
        char buf[8];
        EXPECT_EQ(recv(rx, buf, sizeof buf, MSG_DONTWAIT), 4);
        dl = sizeof dev;
        ASSERT_EQ(getsockopt(tx, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl), 0);
        EXPECT_STREQ(dev, "up0");

        qix_udp_hook_on(0); // switched off: sockets stay on the default route
        EXPECT_EQ(qix_net_bypass_active(), 0);
        int plain = qix_udp_socket(AF_INET, 0);
        dl = sizeof dev;
        ASSERT_EQ(getsockopt(plain, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl), 0);
        EXPECT_EQ(dl, 0u);
        qix_sock_close(plain);
        qix_sock_close(rx);
        qix_sock_close(tx);
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces with veth and tun";
}

// ---- interfaces and routes ----------------------------------------------------------------

bool has_entry(const std::vector<qix_if_addr> &l, int family, const char *ip, uint32_t prefix,
               uint32_t loopback)
{
    uint8_t a[16] = {};
    inet_pton(family, ip, a);
    for (const auto &e : l)
        if ((int)e.family == family && memcmp(e.addr, a, family == AF_INET ? 4 : 16) == 0 &&
            e.prefix == prefix && e.loopback == loopback)
            return true;
    return false;
}

std::vector<qix_if_addr> if_list()
{
    std::vector<qix_if_addr> l(64);
    l.resize((size_t)qix_if_list(l.data(), (int)l.size()));
    return l;
}

TEST(Sys, InterfaceListHere)
{
    qix_if_addr one[1];
    EXPECT_EQ(qix_if_list(one, 0), 0);
    EXPECT_EQ(qix_if_list(nullptr, 4), 0);
    EXPECT_EQ(qix_if_list(one, 1), 1);
    EXPECT_TRUE(has_entry(if_list(), AF_INET, "127.0.0.1", 8, 1));
}

TEST(Sys, InterfaceListTakesOnlyWorkingInterfaces)
{
    std::string script = "ip link set lo up; "
                         "ip link add a0 type veth peer name a1; ip addr add 10.9.0.1/24 dev a0; "
                         "ip addr add fd09::1/60 dev a0; ip link set a0 up; ip link set a1 up; "
                         "ip link add b0 type veth peer name b1; ip addr add 10.9.1.1/24 dev b0; "
                         "ip link set b0 up; " // no carrier: its peer stays down
                         "ip link add c0 type veth peer name c1; ip addr add 10.9.2.1/16 dev c0; ";
    script += wait_up("a0");
    bool ran = in_netns(script.c_str(), [] {
        std::vector<qix_if_addr> l = if_list();
        EXPECT_TRUE(has_entry(l, AF_INET, "127.0.0.1", 8, 1));
        EXPECT_TRUE(has_entry(l, AF_INET6, "::1", 128, 1));
        EXPECT_TRUE(has_entry(l, AF_INET, "10.9.0.1", 24, 0));
        EXPECT_TRUE(has_entry(l, AF_INET6, "fd09::1", 60, 0));
        EXPECT_FALSE(has_entry(l, AF_INET, "10.9.1.1", 24, 0));
        EXPECT_FALSE(has_entry(l, AF_INET, "10.9.2.1", 16, 0));
        for (const auto &e : l)
            EXPECT_TRUE(e.family == AF_INET || e.family == AF_INET6);
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces with veth";
}

TEST(Sys, DefaultGateway)
{
    bool ran = in_netns("ip link add a0 type veth peer name a1; ip addr add 10.9.0.1/24 dev a0; "
                        "ip link set a0 up; ip link set a1 up",
                        [] {
        uint32_t gw = 0;
        EXPECT_EQ(qix_default_gw4(&gw), -1); // no default route
        ASSERT_EQ(std::system("ip route add default via 10.9.0.254"), 0);
        ASSERT_EQ(qix_default_gw4(&gw), 0);
        EXPECT_EQ(gw, inet_addr("10.9.0.254")); // network order
        ASSERT_EQ(std::system("ip route replace default dev a0"), 0);
        EXPECT_EQ(qix_default_gw4(&gw), -1); // on-link: no next hop
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces with veth";
}

// ---- files and paths ----------------------------------------------------------------------

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Sys, MakeDirectories)
{
    qixtest::TempDir tmp;
    std::string deep = tmp.path() + "/a/b//c/";
    EXPECT_EQ(qix_mkdir_p(deep.c_str()), 0);
    EXPECT_TRUE(is_dir(tmp.path() + "/a/b/c"));
    EXPECT_EQ(qix_mkdir_p(deep.c_str()), 0); // already there
    EXPECT_EQ(qix_mkdir_p((tmp.path() + "/a").c_str()), 0);

    std::string file = tmp.file("f");
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(qix_mkdir_p((file + "/x/y").c_str()), -1); // a file in the way
    EXPECT_EQ(qix_mkdir_p(file.c_str()), -1);
    EXPECT_EQ(qix_mkdir_p(""), -1);
    EXPECT_EQ(qix_mkdir_p(std::string(1024, 'a').c_str()), -1);

    EXPECT_EQ(qix_mkdir(tmp.file("m").c_str()), 0);
    EXPECT_EQ(qix_mkdir(tmp.file("m").c_str()), 0);
    EXPECT_EQ(qix_mkdir(tmp.file("no/m").c_str()), -1); // parents are not made
}

TEST(Sys, Paths)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string here = strcmp(cwd, "/") == 0 ? "" : cwd;
    struct {
        const char *in;
        std::string want; // empty: refused
    } cases[] = {
        {"a/b", here + "/a/b"},
        {"./not-there/../x/.", here + "/x"},
        {"/x/../../y", "/y"},
        {"//a//b/", "/a/b"},
        {"/", "/"},
        {"/a/..", "/"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[4096];
        int r = qix_abspath(c.in, out, sizeof out);
        EXPECT_EQ(r, c.want.empty() ? -1 : 0) << c.in;
        if (r == 0) {
            EXPECT_EQ(std::string(out), c.want) << c.in;
        }
    }
    char fit[5];
    EXPECT_EQ(qix_abspath("/abcd", fit, 5), -1); // needs room for the terminator
    EXPECT_EQ(qix_abspath("/abc", fit, 5), 0);
    EXPECT_STREQ(fit, "/abc");

    EXPECT_EQ(qix_path_is_abs("/etc"), 1);
    EXPECT_EQ(qix_path_is_abs("etc"), 0);
    EXPECT_EQ(qix_path_is_abs(""), 0);
    EXPECT_EQ(qix_path_is_abs("C:\\x"), 0);
}

TEST(Sys, PrivateFile)
{
    qixtest::TempDir tmp;
    std::string p = tmp.file("key");
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(p.c_str(), 0644);
    EXPECT_EQ(qix_file_too_open(p.c_str()), 1);
    ASSERT_EQ(qix_file_private(p.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(qix_file_too_open(p.c_str()), 0);
    EXPECT_EQ(qix_file_private(tmp.file("none").c_str()), -1);
}

// ---- scratch buffers ----------------------------------------------------------------------

// Four buffers are cached per thread; a fifth is a plain allocation that its return frees (the
// leak checker would see it otherwise). Runs on its own thread for an empty cache.
TEST(Sys, ScratchCache)
{
    std::thread([] {
        void *b[5];
        for (void *&p : b) {
            p = qix_scratch(100);
            ASSERT_NE(p, nullptr);
            memset(p, 0xab, 100);
        }
        for (int i = 0; i < 5; i++)
            qix_scratch_done(b[i]);
        for (int i = 0; i < 4; i++) // the cached ones come back, in slot order
            EXPECT_EQ(qix_scratch(50), b[i]);
        for (int i = 0; i < 4; i++)
            qix_scratch_done(b[i]);

        // Too small everywhere: the first free slot's buffer is replaced, then reused.
        void *busy = qix_scratch(10);
        EXPECT_EQ(busy, b[0]);
        void *big = qix_scratch(5000);
        ASSERT_NE(big, nullptr);
        memset(big, 0, 5000);
        qix_scratch_done(big);
        EXPECT_EQ(qix_scratch(4000), big);
        qix_scratch_done(big);
        qix_scratch_done(nullptr);

        // Trimming frees what is not in use and keeps the busy buffer valid.
        qix_scratch_trim();
        memset(busy, 1, 100);
        qix_scratch_done(busy);
        EXPECT_EQ(qix_scratch(100), busy); // still cached
        qix_scratch_done(busy);
    }).join(); // the thread's cache goes with it
}

} // namespace

} // namespace sys_test
