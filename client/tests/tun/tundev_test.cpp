// The TUN device layer, as root in network namespaces the tests make: the device, its address,
// MTU, queue length, flags and routes as ip(8) shows them; routes of an earlier run deleted when the device
// opens; packets both ways, checksummed; a local TCP stream in packets beyond the MTU; closing
// from inside the readable callback; the errors without /dev/net/tun and without CAP_NET_ADMIN.
#include "packets.h"
#include "platform/bytes.h"
#include "platform/loop.h"
#include "testutil.h"
#include "tundev.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tundev_test {

namespace {

// Runs fn on a thread of its own inside a fresh network namespace (and a mount namespace of its
// own with mounts_too). False when this machine cannot make one.
bool in_netns(const std::function<void()> &fn, bool mounts_too = false)
{
    if (!qixtest::can_use_netns())
        return false;
    bool ran = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET | (mounts_too ? CLONE_NEWNS : 0)) != 0)
            return;
        ran = true;
        fn();
    });
    t.join();
    return ran;
}

// The output of a shell command run in the calling thread's namespaces.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct Dev {
    qix_loop *loop = qix_loop_new();
    qix_tundev *dev = nullptr;
    char name[32] = "";
    char err[256] = "";
    std::function<void(qix_tundev *)> on_read;
    static void readable(void *arg, qix_tundev *d) { static_cast<Dev *>(arg)->on_read(d); }
    bool open(const char *want, int mtu)
    {
        dev = qix_tundev_open(loop, want, mtu, name, sizeof name, readable, this, err, sizeof err);
        return dev != nullptr;
    }
    ~Dev()
    {
        qix_tundev_close(dev);
        qix_loop_free(loop);
    }
};

// The TCP or UDP checksum of a whole IPv4 datagram verifies.
bool transport_sum_ok(const uint8_t *p, size_t n)
{
    size_t hl = (size_t)(p[0] & 15) * 4;
    uint32_t pseudo = tunpkt::sum16(p + 12, 8) + p[9] + (uint32_t)(n - hl);
    return tunpkt::fold(tunpkt::sum16(p + hl, n - hl, pseudo)) == 0;
}

uint16_t ip_sum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += load16_be(p + i);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

TEST(TunDev, OpensConfiguredAndRoutesAsTheSystemShowsThem)
{
    bool ran = in_netns([] {
        Dev d;
        ASSERT_TRUE(d.open("qixt0", 1400)) << d.err;
        EXPECT_STREQ(d.name, "qixt0");
        std::string link = sh("ip -o link show qixt0");
        EXPECT_TRUE(has(link, "mtu 1400")) << link;
        EXPECT_TRUE(has(link, ",UP")) << link;
        EXPECT_TRUE(has(link, "qlen 2995")) << "4 MiB of packets of the MTU: " << link;
        EXPECT_EQ(sh("cat /proc/sys/net/ipv6/conf/qixt0/disable_ipv6"), "1\n");

        uint32_t addr = htonl(0xC613FF01); // 198.19.255.1
        ASSERT_EQ(qix_tundev_addr(d.dev, addr, d.err, sizeof d.err), 0) << d.err;
        ASSERT_EQ(qix_tundev_addr(d.dev, addr, d.err, sizeof d.err), 0) << "twice: " << d.err;
        EXPECT_TRUE(has(sh("ip -4 -o addr show dev qixt0"), "inet 198.19.255.1/32"));
        EXPECT_EQ(sh("ip -6 -o addr show dev qixt0"), "") << "no IPv6 address of its own";

        for (int twice = 0; twice < 2; twice++)
            ASSERT_EQ(qix_tundev_route(d.dev, 1, 0x0A4D0000, 16, d.err, sizeof d.err), 0) << d.err;
        std::string routes = sh("ip -4 route show dev qixt0");
        EXPECT_TRUE(has(routes, "10.77.0.0/16 proto 113 scope link")) << routes;
        EXPECT_TRUE(has(sh("ip -4 route get 10.77.3.4"), "dev qixt0"));
        for (int twice = 0; twice < 2; twice++)
            ASSERT_EQ(qix_tundev_route(d.dev, 0, 0x0A4D0000, 16, d.err, sizeof d.err), 0) << d.err;
        EXPECT_FALSE(has(sh("ip -4 route show dev qixt0"), "10.77.0.0/16"));

        qix_tundev_close(d.dev);
        d.dev = nullptr;
        EXPECT_TRUE(has(sh("ip link show qixt0"), "does not exist"));
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces";
}

TEST(TunDev, RoutesOfAnEarlierRunAreDeletedAtOpenOthersKept)
{
    bool ran = in_netns([] {
        // A device that outlived its run (persistent), with one of our routes and a static one.
        ASSERT_EQ(sh("ip tuntap add dev qixt1 mode tun && ip link set qixt1 up && "
                     "ip route add 10.78.0.0/16 dev qixt1 proto 113 && "
                     "ip route add 10.79.0.0/16 dev qixt1 proto static && echo ok"), "ok\n");
        Dev d;
        ASSERT_TRUE(d.open("qixt1", 1500)) << d.err;
        std::string routes = sh("ip -4 route show dev qixt1");
        EXPECT_FALSE(has(routes, "10.78.0.0/16")) << routes;
        EXPECT_TRUE(has(routes, "10.79.0.0/16 proto static")) << routes;
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces";
}

// A datagram sent into the routed network is read from the device; the answer written to the
// device reaches the sender; the callback that closes the device is the last thing it touches.
TEST(TunDev, CarriesPacketsBothWaysAndClosesFromItsCallback)
{
    bool ran = in_netns([] {
        Dev d;
        ASSERT_TRUE(d.open("qixt2", 1500)) << d.err;
        ASSERT_EQ(qix_tundev_addr(d.dev, htonl(0xC613FF01), d.err, sizeof d.err), 0);
        ASSERT_EQ(qix_tundev_route(d.dev, 1, 0x0A4D0000, 16, d.err, sizeof d.err), 0);

        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5000);
        inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
        timeval tv{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(sendto(s, "ping", 4, 0, (sockaddr *)&to, sizeof to), 4);

        int reads = 0, closed = 0;
        d.on_read = [&](qix_tundev *dev) {
            uint8_t pkt[2048];
            int n;
            while ((n = qix_tundev_read(dev, pkt, sizeof pkt)) > 0) {
                reads++;
                if (n != 32 || pkt[9] != 17 || load32_be(pkt + 16) != 0x0A4D0009)
                    continue; // not our datagram
                EXPECT_TRUE(transport_sum_ok(pkt, 32)) << "the checksum the system left to the device";
                // The answer: addresses and ports swapped, "pong", no UDP checksum.
                uint8_t ans[32];
                memcpy(ans, pkt, 20);
                memcpy(ans + 12, pkt + 16, 4);
                memcpy(ans + 16, pkt + 12, 4);
                store16_be(ans + 10, 0);
                store16_be(ans + 10, ip_sum(ans, 20));
                memcpy(ans + 20, pkt + 22, 2);
                memcpy(ans + 22, pkt + 20, 2);
                store16_be(ans + 24, 12);
                store16_be(ans + 26, 0);
                memcpy(ans + 28, "pong", 4);
                EXPECT_EQ(qix_tundev_write(dev, ans, sizeof ans), 0);
                qix_tundev_close(dev);
                d.dev = nullptr;
                closed = 1;
                return;
            }
        };
        for (int i = 0; i < 500 && !closed; i++)
            qix_loop_once(d.loop, 10);
        ASSERT_TRUE(closed);
        char buf[16];
        ASSERT_EQ(recv(s, buf, sizeof buf, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "pong");
        close(s);
        EXPECT_TRUE(has(sh("ip link show qixt2"), "does not exist"));
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces";
}

// The system leaves a local TCP sender's segmentation and checksums to the device: its stream
// arrives whole, in order, every packet checksummed, some of them longer than the MTU.
TEST(TunDev, ALocalTcpStreamComesInPacketsBeyondTheMtuChecksummed)
{
    bool ran = in_netns([] {
        Dev d;
        ASSERT_TRUE(d.open("qixt4", 1500)) << d.err;
        const uint32_t self = 0xC613FF01, far = 0x0A4D0009; // 198.19.255.1, 10.77.0.9
        ASSERT_EQ(qix_tundev_addr(d.dev, htonl(self), d.err, sizeof d.err), 0);
        ASSERT_EQ(qix_tundev_route(d.dev, 1, 0x0A4D0000, 16, d.err, sizeof d.err), 0);

        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int big = 1 << 20;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7000);
        to.sin_addr.s_addr = htonl(far);
        ASSERT_NE(connect(s, (sockaddr *)&to, sizeof to), 0); // in progress

        // The far end, played by hand: answers the SYN, acknowledges what comes in order.
        const std::string want = [] {
            std::string w(200000, 0);
            for (size_t i = 0; i < w.size(); i++)
                w[i] = (char)(i * 7 + i / 251);
            return w;
        }();
        uint16_t sport = 0;
        uint32_t rcv = 0, iss = 5000;
        size_t sent = 0, longest = 0;
        int bad_sums = 0;
        std::string got;
        d.on_read = [&](qix_tundev *dev) {
            uint8_t pkt[65536];
            int n;
            while ((n = qix_tundev_read(dev, pkt, sizeof pkt)) > 0) {
                tunpkt::Seg g = tunpkt::parse(tunpkt::Bytes(pkt, pkt + n));
                if (!g.ok || g.proto != 6 || g.dst != far || g.dport != 7000)
                    continue;
                bad_sums += !transport_sum_ok(pkt, (size_t)n);
                if ((size_t)n > longest)
                    longest = (size_t)n;
                if (g.flags & tunpkt::SYN) {
                    sport = g.sport;
                    rcv = g.seq + 1;
                } else if (g.seq == rcv) {
                    got += g.data;
                    rcv += (uint32_t)g.data.size();
                } else {
                    continue;
                }
                uint8_t flags = tunpkt::ACK | ((g.flags & tunpkt::SYN) ? tunpkt::SYN : 0);
                tunpkt::Bytes ans = tunpkt::tcp(far, 7000, self, sport, iss, rcv, flags);
                EXPECT_EQ(qix_tundev_write(dev, ans.data(), ans.size()), 0);
                if (flags & tunpkt::SYN)
                    iss++;
            }
        };
        for (int i = 0; i < 2000 && got.size() < want.size(); i++) {
            if (rcv && sent < want.size()) {
                ssize_t k = send(s, want.data() + sent, want.size() - sent, MSG_NOSIGNAL);
                if (k > 0)
                    sent += (size_t)k;
            }
            qix_loop_once(d.loop, 10);
        }
        close(s);
        EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes in order";
        EXPECT_EQ(bad_sums, 0);
        EXPECT_GT(longest, 1500u) << "the system segmented the stream itself";
    });
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces";
}

// Drops CAP_NET_ADMIN from the calling thread's effective set.
bool drop_net_admin()
{
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &h, data) != 0)
        return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &h, data) == 0;
}

TEST(TunDev, ClearErrorsWithoutTheDriverOrTheRight)
{
    bool ran = in_netns(
        [] {
            {
                Dev d;
                ASSERT_TRUE(drop_net_admin());
                EXPECT_FALSE(d.open("qixt3", 1500));
                EXPECT_STREQ(d.err, "cannot create the TUN qixt3: needs CAP_NET_ADMIN (run qix as root)");
            }
            // Without /dev/net/tun: an empty directory over /dev/net in this mount namespace.
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(mount("none", "/dev/net", "tmpfs", 0, nullptr), 0);
            Dev d;
            EXPECT_FALSE(d.open("qixt3", 1500));
            EXPECT_STREQ(d.err, "no /dev/net/tun here (load the tun driver: modprobe tun)");
        },
        true);
    if (!ran)
        GTEST_SKIP() << "needs root and network namespaces";
}

} // namespace

} // namespace tundev_test
