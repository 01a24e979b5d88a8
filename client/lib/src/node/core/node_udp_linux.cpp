// The node's two UDP sockets: IPv4, and IPv6-only beside it (without a platform only once a
// direct peer at an IPv6 address needs it). Every
// call sends and receives through them. A socket that breaks is taken out of the loop and both
// are reopened; the calls that used them are told. With UDP on demand they stay closed until a
// session needs them. A socket that carries bulk data faster than the loop can read it (passes
// that read their whole share, of datagrams full on average, while the loop is busy: see
// node/call/call_in_gauge.h) is read by a receiving thread (node/call/call_in_linux.cpp), which
// opens the calls' datagrams beside the loop; it stays when it takes the datagrams faster than
// the loop did, else the loop reads the socket again and its gauge waits before judging anew.
// The thread is stopped before the socket closes or leaves the loop.
#include "node/core/node.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include "node/call/call.h"
#include "platform/log.h"

constexpr int64_t REOPEN_RETRY_MS = 5000;
// A socket that fails again right after a reopen waits this long instead of looping.
constexpr int64_t REOPEN_MIN_GAP_MS = 5000;
constexpr int READ_BATCH = 256; // datagrams per readiness callback; the rest on the next pass
constexpr int READ_MSGS = 16;   // messages per system call
// With receive offload a message is a run of datagrams from one source: the buffer holds the
// largest run whole, else the kernel would cut it and the rest would be lost.
constexpr size_t READ_MSG_BYTES = 65536;


// ---- errno classes ------------------------------------------------------------------------

// What a failed send says about the socket itself. A full buffer is a moment's congestion, and
// a destination this socket cannot reach now (no route, a local policy, no loopback address of
// that family, as where IPv6 is switched off) says nothing about the socket: reopening it would
// only cut every call that uses it. What is left means the socket is gone.
static_assert(EWOULDBLOCK == EAGAIN, "one case covers both");

int node_udp_err_class(int code)
{
    switch (code) {
    case EAGAIN: // also EWOULDBLOCK
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
        return QIX_UDP_ERR_AGAIN;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:
    case EACCES:
    case EADDRNOTAVAIL:
        return QIX_UDP_ERR_HARMLESS;
    default:
        return QIX_UDP_ERR_BROKEN;
    }
}

// ---- opening ------------------------------------------------------------------------------

// Asks for the full size even above the system's cap when the process may; else what the cap
// allows. 0, or -1 when neither call takes.
int node_udp_set_buffers(int fd)
{
    int v = QIX_UDP_SOCKBUF_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0)
        return -1;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0)
        return -1;
    int one = 1; // receive offload where the system has it: runs of datagrams in one read
    setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    return 0;
}

static int bound_port(int fd, uint16_t *port)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET)
        *port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    else
        *port = ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

static void close_keep_errno(int fd)
{
    int saved = errno;
    qix_sock_close(fd);
    errno = saved;
}

static void udp_cb(qix_loop *loop, int fd, int events, void *arg);

static int open_udp4(qix_node *node)
{
    int fd = qix_udp_socket(AF_INET, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)node->cfg.udp_port);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || bound_port(fd, &port) != 0 ||
        node_udp_set_buffers(fd) != 0 || qix_loop_add(node->loop, fd, QIX_EV_READ, udp_cb, node) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    node->fd4 = fd;
    node->port4 = port;
    return 0;
}

static int bind6(int fd, uint16_t port)
{
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// IPv6 on the IPv4 socket's port when it is free, else any port. 0, or -1 with errno; callers
// other than a direct peer's ignore a failure: the node works with IPv4 alone.
static int open_udp6(qix_node *node)
{
    int fd = qix_udp_socket(AF_INET6, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    uint16_t port = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        (bind6(fd, node->port4) != 0 && bind6(fd, 0) != 0) || bound_port(fd, &port) != 0 ||
        node_udp_set_buffers(fd) != 0 || qix_loop_add(node->loop, fd, QIX_EV_READ, udp_cb, node) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    node->fd6 = fd;
    node->port6 = port;
    return 0;
}

static int uses_udp6(const qix_node *node) { return !node->cfg.no_platform || node->want6; }

int node_udp_open_all(qix_node *node)
{
    if (open_udp4(node) < 0)
        return -1;
    if (uses_udp6(node))
        open_udp6(node);
    return 0;
}

int node_udp_open6(qix_node *node)
{
    if (node->fd6 >= 0)
        return 0;
    if (node->fd4 < 0) {
        errno = EBADF;
        return -1;
    }
    if (open_udp6(node) < 0)
        return -1;
    node->want6 = 1;
    return 0;
}

// Where the receiving thread of the node's socket fd is kept; null for another descriptor.
static call_in **reader_slot(qix_node *node, int fd)
{
    return fd < 0 ? nullptr : fd == node->fd4 ? &node->in4 : fd == node->fd6 ? &node->in6 : nullptr;
}

// The socket's receiving thread stopped, if it has one.
static void stop_reader(qix_node *node, int fd)
{
    call_in **slot = reader_slot(node, fd);
    if (!slot || !*slot)
        return;
    call_in *r = *slot;
    *slot = nullptr;
    call_in_stop(r);
}

void node_udp_close_all(qix_node *node)
{
    stop_reader(node, node->fd4);
    stop_reader(node, node->fd6);
    int fds[2] = {node->fd4, node->fd6};
    node->fd4 = node->fd6 = -1;
    node->port4 = node->port6 = 0;
    for (int fd : fds) {
        if (fd < 0)
            continue;
        qix_loop_del(node->loop, fd);
        qix_sock_close(fd);
    }
}

// After every open: a configured public port stays public; otherwise the NAT is measured anew
// (only the mapping when the allocation class is known).
void node_udp_announce(qix_node *node)
{
    qix_node_nat *nat = &node->nat;
    if (node->cfg.udp_public && nat->have_result && nat->udp_ok && nat->open) {
        nat->pub_port = node->port4;
        node_nat_regather(node);
        QIX_LOGI("udp: open (port %u), public as configured", (unsigned)node->port4);
        return;
    }
    int known = nat->udp_ok && nat->alloc_known;
    nat->have_result = 0;
    nat->mapping_only = known;
    QIX_LOGI("udp: open (port %u), %s", (unsigned)node->port4,
             known ? "its mapping to be measured (the NAT's port allocation is known)"
                   : "its NAT profile to be measured");
}

// ---- failure and reopening ----------------------------------------------------------------

static void udp_reopen_cb(qix_loop *loop, void *arg);

static void reopen_soon(qix_node *node, int64_t delay_ms)
{
    if (!node->reopen_t)
        node->reopen_t = qix_timer_add(node->loop, delay_ms, udp_reopen_cb, node);
}

// A fresh socket that fails at once would otherwise be reopened on every pass of the loop.
static int64_t reopen_delay(const qix_node *node)
{
    int64_t since = qix_mono_ms() - node->last_reopen_ms;
    return node->last_reopen_ms && since < REOPEN_MIN_GAP_MS ? REOPEN_MIN_GAP_MS - since : 0;
}

static void socket_failed(qix_node *node, int fd, int code)
{
    stop_reader(node, fd);
    qix_loop_del(node->loop, fd);
    if (node->reopen_t)
        return;
    QIX_LOGW("udp: the %s socket failed (%s), reopening", fd == node->fd6 ? "IPv6" : "IPv4",
             qix_sock_strerror_code(code));
    reopen_soon(node, reopen_delay(node));
}

static void udp_reopen_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    node->reopen_t = nullptr;
    node->last_reopen_ms = qix_mono_ms();
    uint16_t old_port = node->port4;
    node_nat_cancel(node);
    int fds[2] = {node->fd4, node->fd6};
    for (int fd : fds)
        if (fd >= 0 && node->call_ops.lost_fd)
            node->call_ops.lost_fd(node, fd, "udp_socket_failed");
    node_udp_close_all(node);
    if (node->cfg.udp_on_demand) {
        QIX_LOGI("udp: closed until a session needs it");
        return;
    }
    if (open_udp4(node) < 0) {
        QIX_LOGW("udp: cannot open the socket again: %s; trying again in %d s", qix_sock_strerror(),
                 (int)(REOPEN_RETRY_MS / 1000));
        reopen_soon(node, REOPEN_RETRY_MS);
        return;
    }
    if (uses_udp6(node))
        open_udp6(node);
    node_udp_announce(node);
    if (node->port4 != old_port && !node->cfg.no_platform)
        node_portmap_restart(node);
    node_net_check(node, "the UDP socket was reopened");
}

// ---- reading ------------------------------------------------------------------------------

static int pending_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// The buffers of one read, per thread (a megabyte: not on the stack).
struct read_batch {
    uint8_t data[READ_MSGS][READ_MSG_BYTES];
    sockaddr_storage from[READ_MSGS];
    iovec iov[READ_MSGS];
    mmsghdr msgs[READ_MSGS];
    alignas(cmsghdr) uint8_t ctl[READ_MSGS][CMSG_SPACE(sizeof(int))];
};

thread_local std::unique_ptr<read_batch> t_read;

static read_batch *get_read_batch()
{
    if (!t_read)
        t_read.reset(new (std::nothrow) read_batch);
    read_batch *b = t_read.get();
    for (int i = 0; b && i < READ_MSGS; i++) {
        b->iov[i] = {b->data[i], sizeof b->data[i]};
        msghdr &h = b->msgs[i].msg_hdr;
        h = {};
        h.msg_name = &b->from[i];
        h.msg_namelen = sizeof b->from[i];
        h.msg_iov = &b->iov[i];
        h.msg_iovlen = 1;
        h.msg_control = b->ctl[i];
        h.msg_controllen = sizeof b->ctl[i];
    }
    return b;
}

// The segment size a coalesced read carries in its UDP_GRO control message, or 0. A message
// cut short by a full control area (MSG_CTRUNC) keeps its whole length in cmsg_len, so the
// value is read only when it lies inside the area.
static size_t gro_size(const msghdr *h)
{
    const auto *end = static_cast<const uint8_t *>(h->msg_control) + h->msg_controllen;
    for (const cmsghdr *cm = CMSG_FIRSTHDR(h); cm; cm = CMSG_NXTHDR(const_cast<msghdr *>(h), const_cast<cmsghdr *>(cm))) {
        const uint8_t *value = CMSG_DATA(cm);
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int)) &&
            value <= end && (size_t)(end - value) >= sizeof(int)) {
            int seg;
            memcpy(&seg, value, sizeof seg);
            return seg > 0 ? (size_t)seg : 0;
        }
    }
    return 0;
}

size_t node_udp_segment(const msghdr *h, size_t len)
{
    size_t seg = gro_size(h);
    if (!seg || seg > len)
        seg = len;
    // Truncated: longer than any run of ours; too long a segment: not one of our datagrams.
    if ((h->msg_flags & MSG_TRUNC) || len == 0 || seg > QIX_UDP_DGRAM_MAX)
        return 0;
    return seg;
}

size_t node_udp_hand_message(qix_node *node, int fd, uint8_t *data, size_t len, size_t seg,
                             const sockaddr *from, qix_udp_received_fn as_received,
                             bool (*go_on)(void *arg), void *arg)
{
    const qix_node_call_ops &ops = node->call_ops;
    uint64_t gen[QIX_OPEN_RUN] = {};
    size_t k = 0;
    for (size_t off = 0, first = 0, run = 0; off < len; off += seg) {
        if (k == first + run) { // the next run of a call's datagrams opens in place, together
            first = k;
            run = ops.udp_open_run ? ops.udp_open_run(node, data + off, len - off, seg, gen) : 1;
        }
        size_t l = len - off < seg ? len - off : seg;
        uint64_t g = gen[k - first];
        if (g && ops.udp_input_opened)
            ops.udp_input_opened(node, fd, data + off, l, from, g);
        else
            as_received(arg, fd, data + off, l, from);
        k++;
        if (!go_on(arg))
            break;
    }
    return k;
}

// A node socket's read: it goes on while the socket is still the node's.
struct socket_turn {
    qix_node *node;
    int fd;
};

static bool socket_kept(void *arg)
{
    auto *t = static_cast<socket_turn *>(arg);
    return t->fd == t->node->fd4 || t->fd == t->node->fd6;
}

static void input_as_received(void *arg, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    qix_node *node = static_cast<socket_turn *>(arg)->node;
    if (node->call_ops.udp_input)
        node->call_ops.udp_input(node, fd, data, len, from);
}

// Hands every datagram of one message to the input hook: 0, or -1 when the socket was closed
// or replaced from inside the input. *count grows by the datagrams handed, and by one for a
// message dropped unread, so that a flood of junk cannot hold the loop in one callback; *handed
// (when given) by the datagrams handed alone.
static int deliver(qix_node *node, int fd, const mmsghdr *m, int *count, uint32_t *handed = nullptr)
{
    const msghdr &h = m->msg_hdr;
    size_t len = m->msg_len, seg = node_udp_segment(&h, len);
    if (!seg) {
        ++*count;
        return 0;
    }
    socket_turn t = {node, fd};
    size_t n = node_udp_hand_message(node, fd, static_cast<uint8_t *>(h.msg_iov->iov_base), len, seg,
                                     static_cast<const sockaddr *>(h.msg_name), input_as_received,
                                     socket_kept, &t);
    *count += (int)n;
    if (handed)
        *handed += (uint32_t)n;
    return socket_kept(&t) ? 0 : -1;
}

// Without memory for a batch: one datagram at a time through the stack, as the socket stays
// readable (a coalesced run longer than this buffer is cut and dropped; the transport resends).
static void read_unbatched(qix_node *node, int fd)
{
    uint8_t buf[QIX_UDP_DGRAM_MAX];
    for (int count = 0; count < READ_BATCH;) {
        sockaddr_storage from;
        alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(int))];
        iovec iov = {buf, sizeof buf};
        mmsghdr m = {};
        m.msg_hdr.msg_name = &from;
        m.msg_hdr.msg_namelen = sizeof from;
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
        m.msg_hdr.msg_control = ctl;
        m.msg_hdr.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd, &m.msg_hdr, MSG_DONTWAIT);
        if (n < 0) {
            int code = errno;
            if (qix_sock_broken_code(code))
                socket_failed(node, fd, code);
            return;
        }
        m.msg_len = (unsigned)n;
        if (deliver(node, fd, &m, &count) < 0)
            return;
    }
}

static void reader_input(void *arg, int fd, const uint8_t *data, size_t len, const sockaddr *from,
                         uint64_t gen)
{
    auto *node = static_cast<qix_node *>(arg);
    if (gen) {
        if (node->call_ops.udp_input_opened)
            node->call_ops.udp_input_opened(node, fd, data, len, from, gen);
    } else if (node->call_ops.udp_input) {
        node->call_ops.udp_input(node, fd, data, len, from);
    }
}

static void reader_failed(void *arg, int fd, int code)
{
    socket_failed(static_cast<qix_node *>(arg), fd, code);
}

static call_in_gauge *gauge_of(qix_node *node, int fd)
{
    return fd < 0 ? nullptr : fd == node->fd4 ? &node->gauge4 : fd == node->fd6 ? &node->gauge6 : nullptr;
}

// The loop reads the socket again unless the thread took its datagrams faster.
static void reader_trial(void *arg, int fd, bool paid)
{
    auto *node = static_cast<qix_node *>(arg);
    if (call_in_gauge *g = gauge_of(node, fd))
        call_in_gauge_trial(g, paid);
    if (paid)
        return;
    QIX_LOGD("udp: the receiving thread did not raise the rate: the loop reads the %s socket again",
             fd == node->fd6 ? "IPv6" : "IPv4");
    if (call_in **slot = reader_slot(node, fd))
        *slot = nullptr;
    if (qix_loop_add(node->loop, fd, QIX_EV_READ, udp_cb, node) != 0)
        socket_failed(node, fd, errno);
}

static const call_in_ops reader_ops = {reader_input, reader_failed, nullptr, reader_trial};

// From now on a receiving thread reads the socket, when one can be made; on trial against the
// loop's rate before when one is given.
static void start_reader(qix_node *node, int fd, uint64_t rate_before = 0)
{
    call_in **slot = reader_slot(node, fd);
    if (!slot || *slot)
        return;
    qix_loop_del(node->loop, fd);
    *slot = call_in_start(node->loop, fd, node, &reader_ops, node);
    if (!*slot && qix_loop_add(node->loop, fd, QIX_EV_READ, udp_cb, node) != 0)
        socket_failed(node, fd, errno);
    call_in_trial(*slot, rate_before);
}

static void udp_cb(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    if (call_in_at_once()) {
        start_reader(node, fd);
        call_in **slot = reader_slot(node, fd);
        if (slot && *slot)
            return;
    }
    if (events & QIX_EV_ERROR) {
        int err = pending_error(fd);
        if (qix_sock_broken_code(err)) {
            socket_failed(node, fd, err);
            return;
        }
    }
    int count = 0;
    uint32_t handed = 0;
    size_t bytes = 0;
    while (count < READ_BATCH) {
        read_batch *b = get_read_batch();
        if (!b) {
            read_unbatched(node, fd);
            return;
        }
        int n = recvmmsg(fd, b->msgs, READ_MSGS, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            int code = errno;
            if (qix_sock_broken_code(code))
                socket_failed(node, fd, code);
            return;
        }
        for (int i = 0; i < n; i++) {
            bytes += b->msgs[i].msg_len;
            if (deliver(node, fd, &b->msgs[i], &count, &handed) < 0)
                return;
        }
        if (n < READ_MSGS)
            break; // drained
    }
    // A whole share of full datagrams, more perhaps waiting: whether the loop keeps up.
    bool full = count >= READ_BATCH && bytes >= (size_t)count * QIX_BULK_DGRAM_BYTES;
    call_in_gauge *g = gauge_of(node, fd);
    uint64_t rate = 0;
    if (g && call_in_gauge_pass(g, full, handed, &rate))
        start_reader(node, fd, rate);
}

// ---- checking -----------------------------------------------------------------------------

// A zero-length datagram to the discard port on loopback: a socket that cannot send it any more
// is broken.
int node_udp_check(qix_node *node)
{
    sockaddr_in to4 = {};
    to4.sin_family = AF_INET;
    to4.sin_port = htons(9);
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 to6 = {};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(9);
    to6.sin6_addr = in6addr_loopback;
    struct {
        int fd;
        const sockaddr *to;
    } socks[2] = {{node->fd4, reinterpret_cast<sockaddr *>(&to4)},
                  {node->fd6, reinterpret_cast<sockaddr *>(&to6)}};
    for (const auto &s : socks) {
        if (s.fd < 0 || qix_udp_send(s.fd, "", 0, s.to) == 0)
            continue;
        int code = errno;
        if (node_udp_err_class(code) != QIX_UDP_ERR_BROKEN)
            continue;
        socket_failed(node, s.fd, code);
        return -1;
    }
    return 0;
}

// ---- operations ---------------------------------------------------------------------------

int qix_node_udp_open(qix_node *node)
{
    if (!node->cfg.udp_on_demand || node->fd4 >= 0)
        return 0;
    if (node_udp_open_all(node) < 0) {
        QIX_LOGW("udp: cannot open the socket: %s", qix_sock_strerror());
        return -1;
    }
    node_udp_announce(node);
    return 0;
}

int qix_node_udp_ready(qix_node *node)
{
    if (!node->cfg.udp_on_demand)
        return 1;
    if (node->fd4 < 0) {
        if (node_udp_open_all(node) < 0) {
            QIX_LOGW("udp: cannot open the socket: %s", qix_sock_strerror());
            return 1; // the session goes on over the relays
        }
        node_udp_announce(node);
    }
    if (node->nat.have_result)
        return 1;
    if (!node->nat.probe && !node_nat_refresh(node))
        return 1;
    node->nat.udp_ready_wait = 1;
    return 0;
}

void qix_node_udp_reset(qix_node *node, const char *reason)
{
    if (node->reopen_t || (node->fd4 < 0 && node->fd6 < 0))
        return;
    QIX_LOGI("udp: opening the sockets again (%s)", reason);
    stop_reader(node, node->fd4);
    stop_reader(node, node->fd6);
    if (node->fd4 >= 0)
        qix_loop_del(node->loop, node->fd4);
    if (node->fd6 >= 0)
        qix_loop_del(node->loop, node->fd6);
    reopen_soon(node, 0);
}

void qix_node_set_secure(qix_node *node, int on)
{
    on = on ? 1 : 0;
    if (node->cfg.secure == on)
        return;
    node->cfg.secure = on;
    qix_udp_hook_on(!on);
    QIX_LOGI("connect_mode %s: %s", on ? "secure" : "p2p",
             on ? "relays only, no address to the peers, a VPN kept"
                : "direct paths first, around a VPN");
    qix_node_report_nat(node);
    qix_node_udp_reset(node, "connect_mode changed");
}
