// VPN bypass on Linux. The check, at most every 3 s and on demand:
// 1. the local IPv4 address of the default route (a UDP socket connected to 1.1.1.1:53; no
//    packet is sent);
// 2. the adapters (getifaddrs: link type, flags, IPv4 addresses), their driver (ethtool: tun
//    devices, bus or virtual) and the routes through a gateway (a netlink route dump);
// 3. the pick (qix_vpn_pick), a log line when the summary changes.
// Every step goes through sockets of the calling thread, so the check sees that thread's
// network namespace. Sockets are bound with SO_BINDTODEVICE.
#include "platform/vpn.h"

#include <net/if.h> // before the linux/ headers, which redefine its flags otherwise

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/sys.h"

// Finds the tunnel adapter that holds the default route and binds sockets past it, with one cached
// answer for the whole process. qix_vpn_bypass reruns check() under g_lock when the answer is old,
// then binds the socket after releasing the lock. check() takes the default route's source
// address, lists the links, adds driver and gateway facts to those same entries, and lets
// qix_vpn_pick decide. The links must be listed first, because the later readers only fill entries
// that already exist. The result stays in g_ch, which qix_vpn_in_way reads without a new check.
static constexpr int MAX_ADAPTERS = 64;
static constexpr size_t NETLINK_BUF_BYTES = 32768;

// Compared with the start of the lower-cased name only: "tun0" matches, "mytun0" does not match
// here.
static const char *const g_prefixes[] = {"utun", "tun", "tap", "wg", "ppp", "ipsec", "tailscale",
                                         "zt", "nordlynx", "gpd", "proton", "vpn"};
// Searched anywhere in the name, so "office-vpn0" counts as a tunnel although it starts with none
// of the prefixes.
static const char *const g_tunnel_words[] = {"wintun", "tap-", "wireguard", "tun", "vpn"};

// Must hold g_lock for all of these.
static std::mutex g_lock;
// One whole interval in the past: at clock 0 the age is already 3000 ms, which counts as old.
static int64_t g_at = -QIX_VPN_RECHECK_MS;
static int g_checked;
// Cleared and refilled by each check. in_way set with an empty chosen means a VPN with no way
// round it.
static struct {
    int in_way;
    char chosen[QIX_VPN_NAME_BYTES]; // empty: no usable adapter
    char vpn[QIX_VPN_NAME_BYTES];
} g_ch;
// Summary last logged: empty before the first check, "-" for no VPN, "tun0>eth0" for a VPN and its
// bypass, "tun0>" when there is no other adapter.
static char g_said[160];
static int g_perm_said;

// Lowers A to Z only, whatever the locale. cap must be at least 1, as the terminator is written in
// every case; longer names are cut to cap - 1 characters.
static void lower_copy(char *out, size_t cap, const char *in)
{
    size_t i = 0;
    for (; in[i] && i + 1 < cap; i++)
        out[i] = (char)(in[i] >= 'A' && in[i] <= 'Z' ? in[i] + 32 : in[i]);
    out[i] = 0;
}

int qix_if_tunnel_name(const char *name)
{
    char low[64];
    lower_copy(low, sizeof low, name);
    for (const char *p : g_prefixes)
        if (strncmp(low, p, strlen(p)) == 0)
            return 1;
    return 0;
}

int qix_vpn_adapter_is_tunnel(const qix_vpn_adapter *a)
{
    // Link type and driver come before the name, so a renamed tunnel is still recognised. A tap
    // device has the Ethernet link type, which is why the driver test is needed beside the type.
    if (a->hw_type == ARPHRD_NONE || a->hw_type == ARPHRD_PPP || a->tun_driver)
        return 1;
    char low[QIX_VPN_NAME_BYTES];
    lower_copy(low, sizeof low, a->name);
    for (const char *w : g_tunnel_words)
        if (strstr(low, w))
            return 1;
    return qix_if_tunnel_name(a->name);
}

int qix_vpn_pick(const qix_vpn_adapter *list, int n, uint32_t route_addr, int *route, int *chosen)
{
    *route = -1;
    *chosen = -1;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < list[i].v4_count; k++)
            if (list[i].up && list[i].v4[k] == route_addr)
                *route = i; // the last one listed wins
    // On this return *route may be set while *chosen is still -1: an ordinary adapter holds the
    // default route, or no adapter that is up has its address.
    if (*route < 0 || !qix_vpn_adapter_is_tunnel(&list[*route]))
        return 0;
    for (int i = 0; i < n; i++) {
        const qix_vpn_adapter *a = &list[i];
        if (i == *route || !a->up || qix_vpn_adapter_is_tunnel(a) || !a->has_gateway ||
            a->v4_count == 0 || a->hw_type != ARPHRD_ETHER)
            continue;
        if (*chosen < 0) {
            *chosen = i;
            continue;
        }
        const qix_vpn_adapter *best = &list[*chosen];
        // A physical adapter with metric 600 replaces a virtual one with metric 100; between two
        // physical ones 100 replaces 600. Equal metrics keep the earlier entry.
        if ((a->physical && !best->physical) || (a->physical == best->physical && a->metric < best->metric))
            *chosen = i;
    }
    return 1;
}

// ---- the system's view ----------------------------------------------------------------------

static int route_addr4(uint32_t *out)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(53);
    dst.sin_addr.s_addr = htonl(0x01010101);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a datagram socket makes the kernel choose a route and a source address, which
    // getsockname then reads. The socket is left unbound so that it follows the default route even
    // when other sockets are bound elsewhere.
    int rc = connect(fd, (sockaddr *)&dst, sizeof dst) == 0 &&
                     getsockname(fd, (sockaddr *)&local, &len) == 0 ? 0 : -1;
    close(fd);
    *out = local.sin_addr.s_addr;
    return rc;
}

static qix_vpn_adapter *find_index(qix_vpn_adapter *list, int n, uint32_t index)
{
    for (int i = 0; i < n; i++)
        if (list[i].index == index)
            return &list[i];
    return nullptr;
}

// One entry per link name. A link without a hardware address (a tun device) has no AF_PACKET
// entry, so the type comes from the socket layer instead.
static int list_links(qix_vpn_adapter *list, int max)
{
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) != 0)
        return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int n = 0;
    for (ifaddrs *p = ifa; p && fd >= 0; p = p->ifa_next) {
        uint32_t index = if_nametoindex(p->ifa_name);
        // getifaddrs gives an entry per address, so one link can appear several times; the index
        // test keeps the first. Index 0 means the name no longer resolves to a link.
        if (index == 0 || find_index(list, n, index) || n >= max)
            continue;
        qix_vpn_adapter *a = &list[n];
        memset(a, 0, sizeof *a);
        snprintf(a->name, sizeof a->name, "%s", p->ifa_name);
        a->index = index;
        a->up = (p->ifa_flags & IFF_UP) != 0;
        // The highest value, so that the first gateway route noted can lower it.
        a->metric = UINT32_MAX;
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", p->ifa_name);
        // On failure n has not moved, so the next link overwrites this half-filled slot.
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0)
            continue;
        a->hw_type = ifr.ifr_hwaddr.sa_family;
        n++;
    }
    if (fd >= 0)
        close(fd);
    // Addresses need a second pass: the first one keeps a single entry per link and skips the
    // repeats that carry the other addresses. Those beyond QIX_VPN_ADDRS are dropped.
    for (ifaddrs *p = ifa; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
            continue;
        qix_vpn_adapter *a = find_index(list, n, if_nametoindex(p->ifa_name));
        if (a && a->v4_count < QIX_VPN_ADDRS)
            a->v4[a->v4_count++] = ((const sockaddr_in *)p->ifa_addr)->sin_addr.s_addr;
    }
    freeifaddrs(ifa);
    return n;
}

static void read_drivers(qix_vpn_adapter *list, int n)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    for (int i = 0; i < n; i++) {
        ethtool_drvinfo info{};
        info.cmd = ETHTOOL_GDRVINFO;
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", list[i].name); // IFNAMSIZ - 1
        ifr.ifr_data = (char *)&info;
        // A driver that does not answer leaves tun_driver and physical at the 0 set by list_links;
        // the adapter then counts as virtual but can still be chosen.
        if (ioctl(fd, SIOCETHTOOL, &ifr) != 0)
            continue;
        list[i].tun_driver = strcmp(info.driver, "tun") == 0;
        // A device on a real bus reports its bus position here; an empty text, "N/A" and "tun"
        // mark the ones without a bus.
        list[i].physical = info.bus_info[0] != 0 && strcmp(info.bus_info, "N/A") != 0 &&
                           strcmp(info.bus_info, "tun") != 0;
    }
    close(fd);
}

static void note_gateway(qix_vpn_adapter *list, int n, uint32_t oif, uint32_t metric)
{
    // Routes through links that list_links did not keep are ignored. With several gateway routes
    // on one link the lowest metric stays: 600 then 100 leaves 100.
    qix_vpn_adapter *a = find_index(list, n, oif);
    if (!a)
        return;
    a->has_gateway = 1;
    if (metric < a->metric)
        a->metric = metric;
}

static void read_route(qix_vpn_adapter *list, int n, const nlmsghdr *h)
{
    // The attributes are gathered first and judged after the loop, since interface, metric and
    // gateway are separate items. A directly connected route has no gateway and marks nothing; a
    // route without a priority attribute counts as metric 0.
    const rtmsg *rt = (const rtmsg *)NLMSG_DATA(h);
    int len = (int)RTM_PAYLOAD(h);
    uint32_t oif = 0, metric = 0;
    int gateway = 0;
    for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4)
            memcpy(&oif, RTA_DATA(a), 4);
        else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4)
            memcpy(&metric, RTA_DATA(a), 4);
        else if (a->rta_type == RTA_GATEWAY)
            gateway = 1;
        else if (a->rta_type == RTA_MULTIPATH) {
            // A multipath route keeps its interfaces in a nested list of next hops, each with its
            // own length and interface index, so the outer interface attribute cannot stand for
            // them.
            const rtnexthop *nh = (const rtnexthop *)RTA_DATA(a);
            int left = (int)RTA_PAYLOAD(a);
            // The length must cover at least the header, or a zero length would keep the loop on
            // the same hop; it must also fit in what is left.
            while (left >= (int)sizeof *nh && nh->rtnh_len >= sizeof *nh && nh->rtnh_len <= left) {
                if (nh->rtnh_len > sizeof *nh)
                    note_gateway(list, n, (uint32_t)nh->rtnh_ifindex, metric);
                left -= NLMSG_ALIGN(nh->rtnh_len);
                nh = (const rtnexthop *)((const char *)nh + NLMSG_ALIGN(nh->rtnh_len));
            }
        }
    }
    if (gateway && oif)
        note_gateway(list, n, oif, metric);
}

// Must hold g_lock (the buffer is shared).
static void read_gateways(qix_vpn_adapter *list, int n)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    struct {
        nlmsghdr h;
        rtmsg r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    // Unspecified family asks for IPv4 and IPv6 routes in one dump.
    req.r.rtm_family = AF_UNSPEC;
    static char buf[NETLINK_BUF_BYTES]; // only check() gets here, under g_lock
    if (send(fd, &req, sizeof req, 0) == (ssize_t)sizeof req) {
        // The dump can span several datagrams, so reading goes on until the end marker, an error
        // message or a failed recv. Routes read before an early stop keep their effect on the
        // list.
        for (int done = 0; !done;) {
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                break;
            int left = (int)got;
            // NLMSG_OK with the length cast: the macro compares the u32 header length with an int.
            for (const nlmsghdr *h = (const nlmsghdr *)buf;
                 left >= (int)sizeof *h && h->nlmsg_len >= sizeof *h && h->nlmsg_len <= (uint32_t)left;
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = 1;
                    break;
                }
                if (h->nlmsg_type == RTM_NEWROUTE)
                    read_route(list, n, h);
            }
        }
    }
    close(fd);
}

// Must hold g_lock.
static void check(void)
{
    // Cleared first, so a failure at any later step leaves "no VPN in the way" rather than the
    // previous answer.
    memset(&g_ch, 0, sizeof g_ch);
    uint32_t addr;
    static qix_vpn_adapter list[MAX_ADAPTERS]; // under g_lock, like the rest of the check
    int route = -1, chosen = -1, n = 0;
    // addr is set to a usable value only on success; otherwise n stays 0, and the pick below is
    // skipped.
    if (route_addr4(&addr) == 0) {
        n = list_links(list, MAX_ADAPTERS);
        read_drivers(list, n);
        read_gateways(list, n);
    }
    char said[sizeof g_said] = "-";
    if (n > 0 && qix_vpn_pick(list, n, addr, &route, &chosen)) {
        g_ch.in_way = 1;
        snprintf(g_ch.vpn, sizeof g_ch.vpn, "%s", list[route].name);
        if (chosen >= 0)
            snprintf(g_ch.chosen, sizeof g_ch.chosen, "%s", list[chosen].name);
        snprintf(said, sizeof said, "%s>%s", g_ch.vpn, g_ch.chosen);
    }
    // Only the logging is skipped for an unchanged summary; g_ch has already been refreshed above.
    if (strcmp(said, g_said) == 0)
        return;
    if (g_ch.in_way && g_ch.chosen[0])
        QIX_LOGI("udp: a VPN (%s) has the default route: the UDP sockets and the signaling go "
                 "out on %s (connect_mode p2p)", g_ch.vpn, g_ch.chosen);
    else if (g_ch.in_way)
        QIX_LOGI("udp: a VPN (%s) has the default route and no other network is up: the UDP "
                 "sockets go through it", g_ch.vpn);
    else if (g_said[0] && strcmp(g_said, "-") != 0)
        QIX_LOGI("udp: no VPN in the way any more");
    snprintf(g_said, sizeof g_said, "%s", said);
}

int qix_vpn_bypass(int fd, int family)
{
    (void)family; // SO_BINDTODEVICE serves both families
    char chosen[QIX_VPN_NAME_BYTES];
    {
        // The lock covers the check and the copy of the name. The bind below works on the copy, so
        // another thread may refresh g_ch meanwhile.
        std::lock_guard<std::mutex> g(g_lock);
        int64_t now = qix_mono_ms();
        // A clock that went back (a swapped test clock) must not keep an old answer for long.
        if (!g_checked || now - g_at >= QIX_VPN_RECHECK_MS || now < g_at) {
            check();
            g_at = now;
            g_checked = 1;
        }
        if (!g_ch.in_way)
            return 0;
        memcpy(chosen, g_ch.chosen, sizeof chosen);
    }
    // No adapter to bind to: the socket is untouched and stays on the default route.
    if (!chosen[0])
        return -1;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, chosen, (socklen_t)strlen(chosen)) == 0)
        return 0;
    // The first lock ended with its block, so g_lock can be taken again here; it guards the
    // once-only flag.
    if (errno == EPERM) {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_perm_said) {
            g_perm_said = 1;
            QIX_LOGW("udp: binding sockets to %s is not permitted here: they stay on the default "
                     "route", chosen);
        }
    }
    return -1;
}

int qix_vpn_in_way(void)
{
    // Before the first check g_ch is all zero, so the answer is 0.
    std::lock_guard<std::mutex> g(g_lock);
    return g_ch.in_way && g_ch.chosen[0];
}
