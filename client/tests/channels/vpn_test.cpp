// VPN bypass: the tunnel test, the adapter pick, and the whole check in a network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "chan_util.h"
#include "platform/vpn.h"
#include "testutil.h"

namespace vpn_test {

namespace {

TEST(VpnBypass, TunnelNames)
{
    const struct {
        const char *name;
        int tunnel;
    } cases[] = {{"WG0", 1}, {"eth0", 0}, {"tun3", 1}, {"utun1", 1}, {"Tailscale0", 1},
                 {"enp3s0", 0}, {"wlan0", 0}, {"ppp0", 1}, {"zt7", 1}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(qix_if_tunnel_name(c.name), c.tunnel) << c.name;
}

qix_vpn_adapter adapter(const char *name, int type, int physical, int gateway, uint32_t metric,
                        const char *addr, int tun = 0)
{
    qix_vpn_adapter a{};
    snprintf(a.name, sizeof a.name, "%s", name);
    a.up = 1;
    a.hw_type = type;
    a.physical = physical;
    a.has_gateway = gateway;
    a.metric = metric;
    a.tun_driver = tun;
    if (addr) {
        inet_pton(AF_INET, addr, &a.v4[0]);
        a.v4_count = 1;
    }
    return a;
}

TEST(VpnBypass, PickPrefersPhysicalThenLowerMetric)
{
    uint32_t route;
    inet_pton(AF_INET, "10.8.0.2", &route);
    const qix_vpn_adapter vpn = adapter("wg0", ARPHRD_NONE, 0, 1, 0, "10.8.0.2");
    const qix_vpn_adapter tap = adapter("tap1", ARPHRD_ETHER, 0, 1, 1, "10.9.0.2", 1);
    const qix_vpn_adapter bridge = adapter("br0", ARPHRD_ETHER, 0, 1, 5, "192.0.2.9");
    const qix_vpn_adapter wifi = adapter("wlan0", ARPHRD_ETHER, 1, 1, 600, "192.0.2.7");
    const qix_vpn_adapter eth = adapter("eth0", ARPHRD_ETHER, 1, 1, 100, "192.0.2.8");
    const qix_vpn_adapter eth_tie = adapter("eth1", ARPHRD_ETHER, 1, 1, 100, "192.0.2.10");
    const qix_vpn_adapter no_gw = adapter("eth2", ARPHRD_ETHER, 1, 0, 1, "192.0.2.11");
    struct Case {
        const char *what;
        std::vector<qix_vpn_adapter> list;
        int in_way;
        const char *chosen; // null: none
    };
    const Case cases[] = {
        {"only a virtual switch: taken", {vpn, bridge}, 1, "br0"},
        {"physical wins whatever its metric", {vpn, bridge, wifi}, 1, "wlan0"},
        {"lower metric among physical", {vpn, wifi, eth}, 1, "eth0"},
        {"first wins a tie", {vpn, eth, eth_tie}, 1, "eth0"},
        {"tunnels and gateway-less adapters skipped", {vpn, tap, no_gw}, 1, nullptr},
        {"route on a physical adapter: no VPN", {eth, wifi}, 0, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<qix_vpn_adapter> list = c.list;
        uint32_t r = c.in_way ? route : list[0].v4[0];
        int ri, ci;
        EXPECT_EQ(qix_vpn_pick(list.data(), (int)list.size(), r, &ri, &ci), c.in_way) << c.what;
        if (c.chosen) {
            ASSERT_GE(ci, 0) << c.what;
            EXPECT_STREQ(list[(size_t)ci].name, c.chosen) << c.what;
        } else {
            EXPECT_EQ(ci, -1) << c.what;
        }
    }
    std::vector<qix_vpn_adapter> none = {eth};
    int ri, ci;
    EXPECT_EQ(qix_vpn_pick(none.data(), 1, route, &ri, &ci), 0) << "no adapter has the address";
    EXPECT_EQ(ri, -1);
}

// Topology, made per test and removed afterwards:
//
//   [ns qixvpn-A]                                  [ns qixvpn-B]
//     tun0 10.231.1.2/24  default dev tun0 metric 10
//     veth0 10.231.0.2/24 default via .0.1 metric 100 ---- veth1 10.231.0.1/24
//
// The check runs on a thread that entered ns A, so it sees only these adapters.
class Netns {
  public:
    Netns()
    {
        a_ = "qixvpn-a-" + std::to_string(getpid());
        b_ = "qixvpn-b-" + std::to_string(getpid());
        ok_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
              ip("link add veth0 type veth peer name veth1 netns " + b_) &&
              ip("link set lo up") && ip("addr add 10.231.0.2/24 dev veth0") &&
              ip("link set veth0 up") &&
              sh("ip -n " + b_ + " addr add 10.231.0.1/24 dev veth1") &&
              sh("ip -n " + b_ + " link set veth1 up") && ip("tuntap add dev tun0 mode tun") &&
              ip("addr add 10.231.1.2/24 dev tun0") && ip("link set tun0 up") &&
              ip("route add default dev tun0 metric 10") &&
              ip("route add default via 10.231.0.1 dev veth0 metric 100");
    }
    ~Netns()
    {
        sh("ip netns del " + a_);
        sh("ip netns del " + b_);
    }
    bool ok() const { return ok_; }
    bool ip(const std::string &args) { return sh("ip -n " + a_ + " " + args); }
    std::string path() const { return "/var/run/netns/" + a_; }

  private:
    static bool sh(const std::string &cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }
    std::string a_, b_;
    bool ok_ = false;
};

// The device a socket is bound to, "" when none.
std::string bound_to(int fd)
{
    char dev[IFNAMSIZ] = {0};
    socklen_t len = sizeof dev;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) != 0)
        return "?";
    return std::string(dev, strnlen(dev, len));
}

// Raises or lowers CAP_NET_RAW in the calling thread's effective set (capabilities belong to
// threads); the permitted set keeps it, so it can come back.
bool set_net_raw(bool on)
{
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    if (on)
        data[0].effective |= 1u << CAP_NET_RAW;
    else
        data[0].effective &= ~(1u << CAP_NET_RAW);
    return syscall(SYS_capset, &hdr, data) == 0;
}

TEST(VpnBypass, BindsAroundATunnelOnTheDefaultRoute)
{
    if (!qixtest::can_use_netns())
        GTEST_SKIP() << "needs root and network namespaces";
    Netns ns;
    ASSERT_TRUE(ns.ok());
    qixtest::FakeClock clock;
    std::thread t([&] {
        int nsfd = open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nsfd, 0);
        ASSERT_EQ(setns(nsfd, CLONE_NEWNET), 0);
        close(nsfd);
        chantest::LogCapture log;
        auto fresh = [](int family) { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); };

        // 1. A tunnel has the default route and veth0 has a gateway: both families go out on veth0.
        int s4 = fresh(AF_INET), s6 = fresh(AF_INET6);
        EXPECT_EQ(qix_vpn_bypass(s4, AF_INET), 0);
        EXPECT_EQ(qix_vpn_bypass(s6, AF_INET6), 0);
        EXPECT_EQ(bound_to(s4), "veth0");
        EXPECT_EQ(bound_to(s6), "veth0");
        EXPECT_EQ(qix_vpn_in_way(), 1);
        EXPECT_EQ(log.count("a VPN (tun0) has the default route: the UDP sockets and the signaling go out on veth0"), 1);

        // Rebinding a socket needs CAP_NET_RAW: without it the socket keeps its binding, the
        // call fails, and that is said once however often it happens.
        for (int i = 0; i < 2; i++) {
            int s = fresh(AF_INET);
            ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2), 0);
            ASSERT_TRUE(set_net_raw(false));
            EXPECT_EQ(qix_vpn_bypass(s, AF_INET), -1);
            ASSERT_TRUE(set_net_raw(true));
            EXPECT_EQ(bound_to(s), "lo");
            close(s);
        }
        EXPECT_EQ(log.count("binding sockets to veth0 is not permitted here"), 1);

        // 2. Within 3 s the result is reused: the uplink vanishing is not seen yet.
        ASSERT_TRUE(ns.ip("route del default via 10.231.0.1 dev veth0"));
        clock.advance(2999);
        int s = fresh(AF_INET);
        EXPECT_EQ(qix_vpn_bypass(s, AF_INET), 0);
        EXPECT_EQ(bound_to(s), "veth0");
        close(s);

        // 3. Then the tunnel is the only way out: -1, said once, nothing bound.
        clock.advance(1);
        s = fresh(AF_INET);
        EXPECT_EQ(qix_vpn_bypass(s, AF_INET), -1);
        EXPECT_EQ(bound_to(s), "");
        EXPECT_EQ(qix_vpn_in_way(), 0);
        clock.advance(3000);
        EXPECT_EQ(qix_vpn_bypass(s, AF_INET), -1);
        EXPECT_EQ(log.count("no other network is up"), 1);
        close(s);

        // 4. The VPN goes away: said once, sockets stay unbound.
        ASSERT_TRUE(ns.ip("route del default dev tun0"));
        ASSERT_TRUE(ns.ip("route add default via 10.231.0.1 dev veth0"));
        clock.advance(3000);
        s = fresh(AF_INET);
        EXPECT_EQ(qix_vpn_bypass(s, AF_INET), 0);
        EXPECT_EQ(bound_to(s), "");
        EXPECT_EQ(log.count("no VPN in the way any more"), 1);
        close(s);
        close(s4);
        close(s6);
    });
    t.join();
}

} // namespace

} // namespace vpn_test
