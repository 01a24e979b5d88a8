// Local interface addresses (getifaddrs) and the default IPv4 gateway (a netlink route query).
#include "platform/sys.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

constexpr int NETLINK_TIMEOUT_MS = 1000;
constexpr size_t ROUTE_REPLY_BYTES = 8192;
static const uint8_t GW_PROBE_ADDR[4] = {8, 8, 8, 8}; // a public address: the route used to the internet

// Length of the run of leading one bits of a netmask.
static uint32_t mask_prefix(const uint8_t *mask, size_t len)
{
    uint32_t n = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = mask[i];
        while (b & 0x80) {
            n++;
            b = (uint8_t)(b << 1);
        }
        if (mask[i] != 0xff)
            break;
    }
    return n;
}

// One entry from an address of an up interface; 0 when it is not an IPv4 or IPv6 unicast one.
static int if_entry(const struct ifaddrs *ifa, qix_if_addr *e)
{
    const struct sockaddr *sa = ifa->ifa_addr;
    const struct sockaddr *nm = ifa->ifa_netmask;
    memset(e, 0, sizeof *e);
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        memcpy(e->addr, &in->sin_addr, 4);
        e->prefix = 32;
        if (nm && nm->sa_family == AF_INET)
            e->prefix = mask_prefix(
                reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(nm)->sin_addr), 4);
    } else if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (IN6_IS_ADDR_MULTICAST(&in6->sin6_addr))
            return 0;
        memcpy(e->addr, &in6->sin6_addr, 16);
        e->prefix = 128;
        if (nm && nm->sa_family == AF_INET6)
            e->prefix = mask_prefix(reinterpret_cast<const sockaddr_in6 *>(nm)->sin6_addr.s6_addr, 16);
    } else {
        return 0;
    }
    e->family = sa->sa_family;
    e->loopback = (ifa->ifa_flags & IFF_LOOPBACK) ? 1 : 0;
    return 1;
}

int qix_if_list(qix_if_addr *out, int max)
{
    if (!out || max <= 0)
        return 0;
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return 0;
    int n = 0;
    for (struct ifaddrs *ifa = list; ifa && n < max; ifa = ifa->ifa_next) {
        // Up and operational: an interface without carrier carries nothing.
        unsigned up = IFF_UP | IFF_RUNNING;
        if (!ifa->ifa_addr || (ifa->ifa_flags & up) != up)
            continue;
        if (if_entry(ifa, &out[n]))
            n++;
    }
    freeifaddrs(list);
    return n;
}

// ---- default gateway ----------------------------------------------------------------------

struct route_req {
    struct nlmsghdr nh;
    struct rtmsg rt;
    char attrs[RTA_SPACE(4)];
};

// Sends one RTM_GETROUTE towards GW_PROBE_ADDR; returns the socket, or -1.
static int route_query(uint32_t seq)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct timeval tv = {NETLINK_TIMEOUT_MS / 1000, (NETLINK_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    route_req req;
    memset(&req, 0, sizeof req);
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.rt);
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = seq;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = 32;
    struct rtattr *rta = reinterpret_cast<struct rtattr *>(
        reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
    rta->rta_type = RTA_DST;
    rta->rta_len = RTA_LENGTH(4);
    memcpy(RTA_DATA(rta), GW_PROBE_ADDR, 4);
    req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_LENGTH(4);

    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
               sizeof kernel) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The RTA_GATEWAY of a route message (network order), or 0 when it has none.
static uint32_t route_gateway(const struct nlmsghdr *nh)
{
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return 0;
    const struct rtmsg *rt = static_cast<const struct rtmsg *>(NLMSG_DATA(nh));
    if (rt->rtm_family != AF_INET)
        return 0;
    int left = (int)RTM_PAYLOAD(nh);
    for (const struct rtattr *a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
            uint32_t gw;
            memcpy(&gw, RTA_DATA(a), 4);
            return gw;
        }
    }
    return 0;
}

int qix_default_gw4(uint32_t *out)
{
    static std::atomic<uint32_t> seq_counter;
    uint32_t seq = ++seq_counter;
    int fd = route_query(seq);
    if (fd < 0)
        return -1;
    alignas(struct nlmsghdr) char buf[ROUTE_REPLY_BYTES];
    uint32_t gw = 0;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        int left = (int)n;
        const struct nlmsghdr *nh = reinterpret_cast<const struct nlmsghdr *>(buf);
        int done = 0;
        // NLMSG_OK with the length cast: the macro compares the u32 header length with an int.
        for (; left >= (int)sizeof *nh && nh->nlmsg_len >= sizeof *nh && nh->nlmsg_len <= (uint32_t)left;
             nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_seq != seq)
                continue;
            if (nh->nlmsg_type == RTM_NEWROUTE)
                gw = route_gateway(nh);
            done = 1; // the answer, an error (no route) or the end of a dump
        }
        if (done)
            break;
    }
    close(fd);
    if (gw == 0)
        return -1;
    if (out)
        *out = gw;
    return 0;
}
