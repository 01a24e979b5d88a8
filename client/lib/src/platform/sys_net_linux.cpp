// Local interface addresses (getifaddrs), and IPv4 routes and addresses by rtnetlink: the
// default gateway, the best route's interface, and the routes and addresses of our TUN device.
// Every request goes through one netlink socket of the calling thread, so it acts on that
// thread's network namespace.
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
static constexpr uint32_t GW_PROBE_ADDR = 0x08080808; // a public address: the route used to the internet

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

// ---- rtnetlink ----------------------------------------------------------------------------

namespace {

// A request: header, family message and room for a few attributes.
struct nl_req {
    nlmsghdr h;
    union {
        rtmsg rt;
        ifaddrmsg ifa;
    };
    char attrs[64];
};

std::atomic<uint32_t> g_seq;

void nl_attr(nl_req *r, uint16_t type, const void *data, size_t len)
{
    rtattr *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(r) + NLMSG_ALIGN(r->h.nlmsg_len));
    a->rta_type = type;
    a->rta_len = (uint16_t)RTA_LENGTH(len);
    memcpy(RTA_DATA(a), data, len);
    r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

void nl_start(nl_req *r, uint16_t type, uint16_t flags, size_t body)
{
    memset(r, 0, sizeof *r);
    r->h.nlmsg_len = (uint32_t)NLMSG_LENGTH(body);
    r->h.nlmsg_type = type;
    r->h.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    r->h.nlmsg_seq = ++g_seq;
}

// The socket, or -errno.
int nl_open(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct timeval tv = {NETLINK_TIMEOUT_MS / 1000, (NETLINK_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends r and reads the answers of its sequence number, handing each message other than the
// acknowledgement to each_msg (when given). 0, or -errno (of the kernel's answer or the socket).
template <class F>
int nl_talk(int fd, const nl_req *r, F each_msg)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, r, r->h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return -errno;
    alignas(nlmsghdr) static thread_local char buf[ROUTE_REPLY_BYTES];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -EIO;
        int left = (int)n;
        // NLMSG_OK with the length cast: the macro compares the u32 header length with an int.
        for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf);
             left >= (int)sizeof *h && h->nlmsg_len >= sizeof *h && h->nlmsg_len <= (uint32_t)left;
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != r->h.nlmsg_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return -EIO;
                return static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error; // 0: acknowledged
            }
            each_msg(h);
            if (!(h->nlmsg_flags & NLM_F_MULTI))
                return 0; // a single answer (a route lookup) needs no acknowledgement
        }
    }
}

int nl_once(nl_req *r)
{
    int fd = nl_open();
    if (fd < 0)
        return fd;
    int rc = nl_talk(fd, r, [](const nlmsghdr *) {});
    close(fd);
    return rc;
}

// An IPv4 route message's attributes; 0 when it is not one.
struct route4 {
    uint32_t dst = 0, gateway = 0, oif = 0, table = 0; // addresses in network order
    uint8_t dst_len = 0, protocol = 0, scope = 0, type = 0;
};

int route_read(const nlmsghdr *h, route4 *out)
{
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return 0;
    const rtmsg *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET)
        return 0;
    *out = route4{};
    out->dst_len = rt->rtm_dst_len;
    out->protocol = rt->rtm_protocol;
    out->scope = rt->rtm_scope;
    out->type = rt->rtm_type;
    out->table = rt->rtm_table;
    int left = (int)RTM_PAYLOAD(h);
    for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (RTA_PAYLOAD(a) != 4)
            continue;
        if (a->rta_type == RTA_DST)
            memcpy(&out->dst, RTA_DATA(a), 4);
        else if (a->rta_type == RTA_GATEWAY)
            memcpy(&out->gateway, RTA_DATA(a), 4);
        else if (a->rta_type == RTA_OIF)
            memcpy(&out->oif, RTA_DATA(a), 4);
        else if (a->rta_type == RTA_TABLE)
            memcpy(&out->table, RTA_DATA(a), 4);
    }
    return 1;
}

// The route the kernel would use towards addr (network order).
int route_get(uint32_t addr, route4 *out)
{
    nl_req r;
    nl_start(&r, RTM_GETROUTE, 0, sizeof r.rt);
    r.rt.rtm_family = AF_INET;
    r.rt.rtm_dst_len = 32;
    nl_attr(&r, RTA_DST, &addr, 4);
    int found = 0;
    int fd = nl_open();
    if (fd < 0)
        return -1;
    int rc = nl_talk(fd, &r, [&](const nlmsghdr *h) { found |= route_read(h, out); });
    close(fd);
    return rc == 0 && found ? 0 : -1;
}

void route_msg(nl_req *r, uint16_t type, uint16_t flags, uint32_t ifindex, uint32_t net,
               int prefix, uint8_t proto)
{
    nl_start(r, type, flags, sizeof r->rt);
    r->rt.rtm_family = AF_INET;
    r->rt.rtm_dst_len = (uint8_t)prefix;
    r->rt.rtm_table = RT_TABLE_MAIN;
    r->rt.rtm_protocol = proto;
    r->rt.rtm_scope = RT_SCOPE_LINK;
    r->rt.rtm_type = RTN_UNICAST;
    nl_attr(r, RTA_DST, &net, 4);
    nl_attr(r, RTA_OIF, &ifindex, 4);
}

} // namespace

int qix_default_gw4(uint32_t *out)
{
    route4 rt;
    if (route_get(htonl(GW_PROBE_ADDR), &rt) != 0 || rt.gateway == 0)
        return -1;
    if (out)
        *out = rt.gateway;
    return 0;
}

int qix_route4_oif(uint32_t addr, uint32_t *ifindex)
{
    route4 rt;
    if (route_get(addr, &rt) != 0 || rt.oif == 0)
        return -1;
    *ifindex = rt.oif;
    return 0;
}

int qix_route4_set(int add, uint32_t ifindex, uint32_t net, int prefix, uint8_t proto)
{
    if (prefix < 0 || prefix > 32 || ifindex == 0)
        return -EINVAL;
    nl_req r;
    route_msg(&r, add ? RTM_NEWROUTE : RTM_DELROUTE,
              add ? NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK : NLM_F_ACK, ifindex, net, prefix, proto);
    int rc = nl_once(&r);
    if ((add && rc == -EEXIST) || (!add && rc == -ESRCH))
        return 0;
    return rc;
}

int qix_route4_flush(uint32_t ifindex, uint8_t proto)
{
    constexpr int MAX_FLUSHED = 256;
    struct {
        uint32_t dst;
        uint8_t len;
    } gone[MAX_FLUSHED];
    int n = 0;
    nl_req r;
    nl_start(&r, RTM_GETROUTE, NLM_F_DUMP, sizeof r.rt);
    r.rt.rtm_family = AF_INET;
    int fd = nl_open();
    if (fd < 0)
        return fd;
    int rc = nl_talk(fd, &r, [&](const nlmsghdr *h) {
        route4 rt;
        if (route_read(h, &rt) && rt.oif == ifindex && rt.protocol == proto &&
            rt.table == RT_TABLE_MAIN && n < MAX_FLUSHED)
            gone[n++] = {rt.dst, rt.dst_len};
    });
    for (int i = 0; rc == 0 && i < n; i++) {
        nl_req d;
        route_msg(&d, RTM_DELROUTE, NLM_F_ACK, ifindex, gone[i].dst, gone[i].len, proto);
        int del = nl_talk(fd, &d, [](const nlmsghdr *) {});
        if (del != 0 && del != -ESRCH)
            rc = del;
    }
    close(fd);
    return rc < 0 ? rc : n;
}

int qix_addr4_add(uint32_t ifindex, uint32_t addr, int prefix)
{
    nl_req r;
    nl_start(&r, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, sizeof r.ifa);
    r.ifa.ifa_family = AF_INET;
    r.ifa.ifa_prefixlen = (uint8_t)prefix;
    r.ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    r.ifa.ifa_index = ifindex;
    nl_attr(&r, IFA_LOCAL, &addr, 4);
    nl_attr(&r, IFA_ADDRESS, &addr, 4);
    int rc = nl_once(&r);
    return rc == -EEXIST ? 0 : rc;
}
