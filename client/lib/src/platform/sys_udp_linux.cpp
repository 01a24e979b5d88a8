// The UDP socket and send path with the interface-binding (VPN bypass) hook.
//
// When a VPN owns the default route, the bypass hook binds each new UDP socket to the uplink
// device so that punching and relay traffic go around the tunnel. A socket bound to a device
// cannot reach loopback, so a send to a loopback address lifts the binding for that one send.
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/vpn.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

constexpr int64_t SEND_REPORT_INTERVAL_MS = 60000;

// The bypass that applies while no hook is installed: the VPN bypass.
struct default_bypass {
    int (*bind)(int fd, int family); // 0 bound or nothing to do, negative on failure
    int (*in_way)(void);             // 1 when the last check found a VPN to go around
};
static const default_bypass k_default = {qix_vpn_bypass, qix_vpn_in_way};

static std::atomic<const qix_udp_out *> g_out{nullptr}; // null: the sockets
static std::atomic<int> g_udp_hook_on{1};
static std::atomic<int> g_route_warned{0}; // set once the route warning is out, until a success
static std::mutex g_hook_lock;
static qix_bypass_fn g_hook_fn; // guarded by g_hook_lock; null: k_default
static void *g_hook_arg;

// The last reported send failure of this thread, for the once-a-minute rule.
struct send_memory {
    int code;
    int64_t at_ms;
    uint32_t suppressed;
};
static thread_local send_memory t_send;

void qix_udp_set_out(const qix_udp_out *out) { g_out.store(out, std::memory_order_release); }

const qix_udp_out *qix_udp_out_get(void) { return g_out.load(std::memory_order_acquire); }

void qix_udp_hook_on(int on) { g_udp_hook_on.store(on != 0); }

int qix_udp_hook_is_on(void) { return g_udp_hook_on.load(); }

void qix_udp_hook_set(qix_bypass_fn fn, void *arg)
{
    std::lock_guard<std::mutex> lk(g_hook_lock);
    g_hook_fn = fn;
    g_hook_arg = fn ? arg : nullptr;
}

int qix_net_bypass(int fd, int family)
{
    if (fd < 0 || !g_udp_hook_on.load())
        return 0;
    qix_bypass_fn fn;
    void *arg;
    {
        std::lock_guard<std::mutex> lk(g_hook_lock);
        fn = g_hook_fn;
        arg = g_hook_arg;
    }
    if (fn)
        return fn(fd, family, arg);
    return k_default.bind ? k_default.bind(fd, family) : 0;
}

int qix_net_bypass_active(void)
{
    if (!g_udp_hook_on.load())
        return 0;
    {
        std::lock_guard<std::mutex> lk(g_hook_lock);
        if (g_hook_fn)
            return 1;
    }
    return k_default.in_way ? k_default.in_way() : 0;
}

int qix_udp_socket(int family, int blocking)
{
    int fd = qix_socket(family, SOCK_DGRAM, 0, blocking);
    if (fd < 0 || !g_udp_hook_on.load())
        return fd;
    int r = qix_net_bypass(fd, family);
    if (r >= 0)
        g_route_warned.store(0);
    else if (g_route_warned.exchange(1) == 0)
        QIX_LOGW("udp: the socket stays on the default route (the platform could not bind it: %d)",
                 r);
    return fd;
}

static int is_loopback(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *a = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127);
    }
    return 0;
}

static socklen_t addr_len(const struct sockaddr *sa)
{
    return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Sends to loopback with any device binding lifted for the send. The binding and the send's
// errno are restored afterwards. Lifting a binding needs CAP_NET_RAW; without it the send goes
// out as it is.
static ssize_t send_loopback(int fd, const void *data, size_t len, const struct sockaddr *dest)
{
    int ifindex = 0;
    socklen_t il = sizeof ifindex;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, &il) != 0 || ifindex == 0)
        return sendto(fd, data, len, 0, dest, addr_len(dest));
    int none = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &none, sizeof none) != 0)
        return sendto(fd, data, len, 0, dest, addr_len(dest));
    ssize_t n = sendto(fd, data, len, 0, dest, addr_len(dest));
    int saved = errno;
    setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex);
    errno = saved;
    return n;
}

static void dest_text(const struct sockaddr *sa, char *out, size_t size)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    snprintf(out, size, "%s:%u", host, port);
}

// Errors that only say this path is not usable now (no route, no address of that family):
// expected while networks come and go, so they stay at debug.
static int quiet_code(int code)
{
    return code == EAFNOSUPPORT || code == EADDRNOTAVAIL || code == ENETUNREACH ||
           code == EHOSTUNREACH;
}

static void report_failure(int code, const struct sockaddr *dest)
{
    int64_t now = qix_mono_ms();
    send_memory *m = &t_send;
    if (code == m->code && now - m->at_ms < SEND_REPORT_INTERVAL_MS) {
        m->suppressed++;
        return;
    }
    char to[INET6_ADDRSTRLEN + 8];
    dest_text(dest, to, sizeof to);
    int level = quiet_code(code) ? QIX_LOG_DEBUG : QIX_LOG_WARN;
    const char *text = qix_sock_strerror_code(code);
    if (m->suppressed)
        qix_log_at(level, __FILE__, __LINE__,
                   "udp: sending to %s failed: %s%s (and %u more failures of this kind in the "
                   "last minute)",
                   to, text, "", m->suppressed);
    else
        qix_log_at(level, __FILE__, __LINE__, "udp: sending to %s failed: %s%s", to, text, "");
    m->code = code;
    m->at_ms = now;
    m->suppressed = 0;
}

int qix_udp_send(int fd, const void *data, size_t len, const struct sockaddr *dest)
{
    if (!dest) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    if (const qix_udp_out *out = g_out.load(std::memory_order_acquire))
        n = out->send(fd, data, len, dest, out->arg);
    else if (g_udp_hook_on.load() && is_loopback(dest))
        n = send_loopback(fd, data, len, dest);
    else
        n = sendto(fd, data, len, 0, dest, addr_len(dest));
    if (n >= 0)
        return 0;
    int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
        return -1;
    report_failure(code, dest);
    errno = code;
    return -1;
}
