// Who owns a TCP connection's socket on this host: the kernel names the uid that made each
// socket; a socket a listener accepted carries the listener's uid, also while the listener has
// not accepted it yet. It is asked for the one socket by its two ends over sock_diag (exact,
// whatever the tables hold), else read from the TCP tables (/proc/net/tcp and tcp6, as this
// thread's network namespace sees them), which a reader may see incomplete while thousands of
// connections come and go.
#include "ctl.h"

#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An end as the tables print it: the address as 32-bit words in host order, in hex, then ':'
// and the port in hex. In tcp6 an IPv4 end appears in its v4-mapped form.
void row_end(const sockaddr_storage *a, int v6_table, char *out, size_t size)
{
    if (a->ss_family == AF_INET && !v6_table) {
        const sockaddr_in *s = reinterpret_cast<const sockaddr_in *>(a);
        snprintf(out, size, "%08X:%04X", (unsigned)s->sin_addr.s_addr, ntohs(s->sin_port));
        return;
    }
    uint32_t w[4];
    unsigned port;
    if (a->ss_family == AF_INET) {
        const sockaddr_in *s = reinterpret_cast<const sockaddr_in *>(a);
        uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(mapped + 12, &s->sin_addr, 4);
        memcpy(w, mapped, sizeof w);
        port = ntohs(s->sin_port);
    } else {
        const sockaddr_in6 *s = reinterpret_cast<const sockaddr_in6 *>(a);
        memcpy(w, &s->sin6_addr, sizeof w);
        port = ntohs(s->sin6_port);
    }
    snprintf(out, size, "%08X%08X%08X%08X:%04X", (unsigned)w[0], (unsigned)w[1], (unsigned)w[2],
             (unsigned)w[3], port);
}

long table_uid(const char *file, int v6_table, const sockaddr_storage *local,
               const sockaddr_storage *remote)
{
    if (local->ss_family == AF_INET6 && !v6_table)
        return -1;
    FILE *f = fopen(file, "re");
    if (!f)
        return -1;
    char want_l[48], want_r[48];
    row_end(local, v6_table, want_l, sizeof want_l);
    row_end(remote, v6_table, want_r, sizeof want_r);
    char line[512];
    long uid = -1;
    while (uid < 0 && fgets(line, sizeof line, f)) {
        char sl[16], loc[48], rem[48], st[8], q[40], tr[40], rt[16];
        long u;
        if (sscanf(line, "%15s %47s %47s %7s %39s %39s %15s %ld", sl, loc, rem, st, q, tr, rt,
                   &u) != 8)
            continue;
        if (strcasecmp(loc, want_l) == 0 && strcasecmp(rem, want_r) == 0)
            uid = u;
    }
    fclose(f);
    return uid;
}

constexpr long NO_OWNER = -3;
constexpr uint8_t TCP_STATE_SYN_RECV = 3, TCP_STATE_TIME_WAIT = 6, TCP_STATE_NEW_SYN_RECV = 12;

// The uid of the socket whose own end is local and other end remote, asked of sock_diag; -1
// when there is no such socket or the kernel cannot be asked, NO_OWNER when the socket is one
// that has no owner to tell.
long diag_uid(const sockaddr_storage *local, const sockaddr_storage *remote)
{
    if (local->ss_family != remote->ss_family ||
        (local->ss_family != AF_INET && local->ss_family != AF_INET6))
        return -1;
    inet_diag_sockid id{};
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local->ss_family == AF_INET) {
        const sockaddr_in *l = reinterpret_cast<const sockaddr_in *>(local);
        const sockaddr_in *r = reinterpret_cast<const sockaddr_in *>(remote);
        id.idiag_sport = l->sin_port;
        id.idiag_dport = r->sin_port;
        memcpy(id.idiag_src, &l->sin_addr, 4);
        memcpy(id.idiag_dst, &r->sin_addr, 4);
    } else {
        const sockaddr_in6 *l = reinterpret_cast<const sockaddr_in6 *>(local);
        const sockaddr_in6 *r = reinterpret_cast<const sockaddr_in6 *>(remote);
        id.idiag_sport = l->sin6_port;
        id.idiag_dport = r->sin6_port;
        memcpy(id.idiag_src, &l->sin6_addr, 16);
        memcpy(id.idiag_dst, &r->sin6_addr, 16);
    }
    int fd = qix_tcp_diag_ask(local->ss_family, ~0u, &id);
    if (fd < 0)
        return -1;
    long uid = -1;
    alignas(nlmsghdr) char buf[8192];
    {
        pollfd p{fd, POLLIN, 0};
        ssize_t n = poll(&p, 1, 1000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
        const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf);
        if (n >= (ssize_t)sizeof *h && NLMSG_OK(h, (size_t)n) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const inet_diag_msg *m = reinterpret_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // A closed socket's remains (TIME_WAIT) or a half-open one name no owner: their uid
            // reads 0, which is not root's.
            uid = m->idiag_state == TCP_STATE_TIME_WAIT || m->idiag_state == TCP_STATE_SYN_RECV ||
                          m->idiag_state == TCP_STATE_NEW_SYN_RECV
                      ? NO_OWNER
                      : (long)m->idiag_uid;
        }
    }
    close(fd);
    return uid;
}

} // namespace

int qix_tcp_diag_ask(int family, uint32_t states, const inet_diag_sockid *id)
{
    struct {
        nlmsghdr nh;
        inet_diag_req_v2 r;
    } q{};
    q.nh.nlmsg_len = sizeof q;
    q.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.nh.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | (id ? 0 : NLM_F_DUMP));
    q.r.sdiag_family = (uint8_t)family;
    q.r.sdiag_protocol = IPPROTO_TCP;
    q.r.idiag_states = states;
    if (id)
        q.r.id = *id;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd >= 0 && send(fd, &q, sizeof q, MSG_NOSIGNAL) != (ssize_t)sizeof q) {
        close(fd);
        fd = -1;
    }
    return fd;
}

long qix_tcp_owner(const sockaddr_storage *local, const sockaddr_storage *remote)
{
    long diag = diag_uid(local, remote);
    if (diag >= 0)
        return diag;
    if (diag == NO_OWNER) // the tables would show its uid as 0
        return -1;
    // This thread's view of the tables (a thread may have entered another network namespace);
    // the process's where the kernel has no per-thread view.
    const char *dir = "/proc/thread-self/net";
    FILE *probe = fopen("/proc/thread-self/net/tcp", "re");
    if (probe)
        fclose(probe);
    else
        dir = "/proc/net";
    char v4[64], v6[64];
    snprintf(v4, sizeof v4, "%s/tcp", dir);
    snprintf(v6, sizeof v6, "%s/tcp6", dir);
    long uid = table_uid(v4, 0, local, remote);
    return uid >= 0 ? uid : table_uid(v6, 1, local, remote);
}
