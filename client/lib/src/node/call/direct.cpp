// Direct connections: a session with a peer at host:port that both sides authenticate with a
// pre-shared key, without the platform. One round trip of Noise NNpsk0:
//   -> psk, e   payload: the sender's Unix time in ms (u64 LE), then 0..64 random bytes
//   <- e, ee    payload: random bytes, at most as many as the first message had beyond 48
// with the prologue "qix-direct-v1". The connecting side resends its first message (300, 600,
// 1200 ms, then every 2 s) and gives up after the eighth resend. The listener answers a resent
// message from its cache, limits attempts per source address, and refuses timestamps more than
// a minute away from its own clock, so an old message cannot open a session again.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>

#include "crypto/crypto.h"
#include "node/call/call.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr int64_t RETRY_FIRST_MS = 300;
constexpr int RETRY_DOUBLINGS = 3;   // 300, 600, 1200 ms
constexpr int64_t RETRY_LATER_MS = 2000;
constexpr int RETRY_RESENDS = 8;
constexpr size_t NOISE_OVERHEAD = 48; // e and the payload's tag
constexpr size_t TIMESTAMP_BYTES = 8;

static uint32_t random_below(uint32_t n) // uniform in 0..n-1
{
    uint32_t limit = UINT32_MAX - UINT32_MAX % n, v;
    do
        qix_random(&v, sizeof v);
    while (v >= limit);
    return v % n;
}

static int noise_start(qix_noise *hs, int initiator, const uint8_t key[32])
{
    return qix_noise_init(hs, QIX_NOISE_NNPSK0, initiator, QIX_DIRECT_PROLOGUE,
                          sizeof QIX_DIRECT_PROLOGUE - 1, nullptr, nullptr, key);
}

// The session secret from the finished handshake, the path marked up, the transport started,
// state 2. 0, or -1.
static int direct_up(qix_call *call)
{
    uint8_t k1[32], k2[32];
    int r = qix_noise_split(&call->hs, nullptr, nullptr, k1, k2, nullptr);
    memcpy(call->secret, k1, 32);
    memcpy(call->secret + 32, k2, 32);
    qix_wipe(k1, sizeof k1);
    qix_wipe(k2, sizeof k2);
    qix_wipe(&call->hs, sizeof call->hs);
    if (r < 0)
        return -1;
    call->path_up = 1;
    if (call_start_transport(call) < 0)
        return -1;
    if (!call->ended)
        call_set_state(call, QIX_CALL_CONNECTING, nullptr);
    return 0;
}

static void mark_direct(qix_call *call, int fd, const sockaddr *peer)
{
    call->secure = 1;
    call->auth = QIX_AUTH_DIRECT;
    call->direct = 1;
    call->path_fd = fd;
    memcpy(&call->peer, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    call->path_start = call->last_rx = qix_mono_ms();
}

// ---- connecting side ------------------------------------------------------------------------

// Sends the first message again: 0, or the system's error when it has no way to the peer at
// all (no route, as for an address of a network this computer is not on). Anything else (a
// full buffer) is left to the next resend.
static int resend(qix_call *call)
{
    if (qix_udp_send(call->path_fd, call->first_msg, call->first_len,
                     reinterpret_cast<sockaddr *>(&call->peer)) == 0)
        return 0;
    int code = errno;
    return code == ENETUNREACH || code == EHOSTUNREACH ? code : 0;
}

// The system said that nothing reaches the peer from here: said at once, with the system's
// words, rather than as a silence after the eighth resend.
static void unreachable_said(qix_call *call, int code)
{
    char peer[QIX_ADDR_TEXT];
    QIX_LOGW("direct %s: %s: %s (this computer has no route to it: check the address)", call->id_text,
             qix_addr_str(reinterpret_cast<sockaddr *>(&call->peer), peer, sizeof peer), strerror(code));
}

// The end's reason: "unreachable" (no route to the network) or "no_route" (none to the host).
static const char *unreachable_why(int code) { return code == ENETUNREACH ? "unreachable" : "no_route"; }

static void unreachable_fire(qix_call *call, int code)
{
    call->retry_t = nullptr;
    if (!call->ended && !call->hs_done)
        call_end(call, unreachable_why(code));
}
static void net_unreachable_fire(qix_loop *, void *arg)
{
    unreachable_fire(static_cast<qix_call *>(arg), ENETUNREACH);
}
static void host_unreachable_fire(qix_loop *, void *arg)
{
    unreachable_fire(static_cast<qix_call *>(arg), EHOSTUNREACH);
}

static void retry_fire(qix_loop *loop, void *arg)
{
    auto *call = static_cast<qix_call *>(arg);
    call->retry_t = nullptr;
    if (call->ended || call->hs_done)
        return;
    if (++call->attempts > RETRY_RESENDS) {
        char peer[QIX_ADDR_TEXT];
        QIX_LOGW("direct %s: no answer from %s (wrong key, or the port is not reachable)",
                 call->id_text, qix_addr_str(reinterpret_cast<sockaddr *>(&call->peer), peer, sizeof peer));
        call_end(call, "timeout");
        return;
    }
    if (int code = resend(call)) {
        unreachable_said(call, code);
        call_end(call, unreachable_why(code));
        return;
    }
    int64_t next = call->attempts < RETRY_DOUBLINGS ? RETRY_FIRST_MS << call->attempts : RETRY_LATER_MS;
    call->retry_t = qix_timer_add(loop, next, retry_fire, call);
}

int direct_first_message(qix_noise *hs, const uint8_t key[32], uint8_t *msg, size_t size)
{
    uint8_t payload[TIMESTAMP_BYTES + QIX_DIRECT_PAD_MAX];
    size_t pad = random_below(QIX_DIRECT_PAD_MAX + 1);
    store64_le(payload, (uint64_t)qix_unix_ms());
    qix_random(payload + TIMESTAMP_BYTES, pad);
    if (noise_start(hs, 1, key) < 0)
        return -1;
    return qix_noise_write(hs, payload, TIMESTAMP_BYTES + pad, msg, size);
}

static int first_message(qix_call *call, const uint8_t key[32])
{
    int n = direct_first_message(&call->hs, key, call->first_msg, sizeof call->first_msg);
    if (n < 0)
        return -1;
    call->first_len = (size_t)n;
    memcpy(call->psk, key, 32);
    return 0;
}

// The node's socket of the peer's family, opened when it is not; -1 when there is none.
static int node_socket_for(qix_node *node, const sockaddr *addr)
{
    if (node->fd4 < 0 && qix_node_udp_open(node) < 0)
        return -1;
    if (addr->sa_family == AF_INET || node->fd4 < 0)
        return node->fd4;
    if (node_udp_open6(node) < 0) {
        QIX_LOGW("direct: no IPv6 socket here (%s): direct links need IPv4", qix_sock_strerror());
        return -1;
    }
    return node->fd6;
}

qix_call *qix_direct_connect(qix_node *node, const sockaddr *addr, const uint8_t key[32])
{
    if (!node || !addr || !key || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return nullptr;
    int fd = node_socket_for(node, addr);
    if (fd < 0)
        return nullptr;
    qix_call *call = call_new(node, 1);
    if (!call)
        return nullptr;
    mark_direct(call, fd, addr);
    if (first_message(call, key) < 0) {
        call_free(call);
        return nullptr;
    }
    call->state = QIX_CALL_CALLING;
    char peer[QIX_ADDR_TEXT];
    QIX_LOGI("direct %s: connecting to %s", call->id_text, qix_addr_str(addr, peer, sizeof peer));
    if (int code = resend(call)) {
        unreachable_said(call, code); // ended from the loop, once the caller holds the call
        call->retry_t = qix_timer_add(node->loop, 0,
                                      code == ENETUNREACH ? net_unreachable_fire : host_unreachable_fire, call);
    } else {
        call->retry_t = qix_timer_add(node->loop, RETRY_FIRST_MS, retry_fire, call);
    }
    return call;
}

qix_call *direct_session_from(qix_node *node, int fd, const sockaddr *peer, qix_noise *hs,
                              const uint8_t key[32], int held)
{
    qix_call *call = call_new(node, 1);
    if (!call) {
        qix_wipe(hs, sizeof *hs);
        return nullptr;
    }
    call->held = held ? 1 : 0;
    mark_direct(call, fd, peer);
    memcpy(call->psk, key, 32);
    call->hs = *hs;
    qix_wipe(hs, sizeof *hs);
    call->state = QIX_CALL_CALLING;
    if (direct_up(call) < 0) {
        if (!call->ended)
            call_end(call, "error");
        return nullptr;
    }
    return call;
}

int direct_answer_input(qix_node *node, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    for (qix_call *c = node->calls; c; c = c->next)
        if (c->direct && c->roam.sent && direct_roam_answer(c, fd, data, len, from))
            return 1;
    if (fd < 0 || (fd != node->fd4 && fd != node->fd6) || len > QIX_DIRECT_MSG_MAX)
        return 0;
    for (qix_call *c = node->calls; c; c = c->next) {
        if (!c->ended && c->direct && c->caller && c->hs_done && direct_probe_input(c, fd, data, len, from))
            return 1;
        if (c->ended || !c->direct || !c->caller || c->hs_done || c->path_fd != fd ||
            !call_addr_eq(from, reinterpret_cast<sockaddr *>(&c->peer)))
            continue;
        qix_noise trial = c->hs; // a datagram that does not read leaves the state as it was
        qix_wipe_guard<qix_noise> wipe_trial(&trial);
        uint8_t payload[QIX_DIRECT_MSG_MAX];
        if (qix_noise_read(&trial, data, len, payload, sizeof payload) < 0)
            continue;
        c->hs = trial;
        qix_timer_cancel(node->loop, c->retry_t);
        c->retry_t = nullptr;
        if (direct_up(c) < 0) {
            if (!c->ended)
                call_end(c, "error");
        } else {
            QIX_LOGD("direct %s: handshake done", c->id_text);
        }
        return 1;
    }
    return 0;
}

// ---- listening side -------------------------------------------------------------------------

static int answering_sessions(const qix_node *node)
{
    int n = 0;
    for (const qix_call *c = node->calls; c; c = c->next)
        n += c->direct && !c->caller && !c->ended;
    return n;
}

// Reads the first message into hs: its sender's timestamp (Unix ms), or -1 when it is no first
// message under the listener's key. Reading costs no Diffie-Hellman (that comes with the answer).
static int read_first(qix_direct *d, qix_noise *hs, const uint8_t *msg, size_t len, uint64_t *sent)
{
    uint8_t payload[QIX_DIRECT_MSG_MAX];
    if (noise_start(hs, 0, d->key) < 0)
        return -1;
    int n = qix_noise_read(hs, msg, len, payload, sizeof payload);
    if (n < (int)TIMESTAMP_BYTES)
        return -1;
    *sent = load64_le(payload);
    return 0;
}

// 1 when the timestamp is within the window of the listener's clock; a stale one is logged.
static int fresh(uint64_t sent)
{
    // Unsigned distance: any 64-bit value the sender put there is only a number out of range.
    uint64_t now = (uint64_t)qix_unix_ms();
    uint64_t skew = now > sent ? now - sent : sent - now;
    if (skew <= (uint64_t)QIX_DIRECT_SKEW_MS)
        return 1;
    QIX_LOGW("direct: handshake with a stale timestamp ignored (clock skew or replay)");
    return 0;
}

// Only a first message under the key spends a token of its source: whatever else reaches the
// listener's socket (a lost session's checks, keep-alives and resends, after a restart) must not
// use up the tokens of the caller whose new handshake follows.
static void answer_first(qix_direct *d, const uint8_t *msg, size_t len, const sockaddr *from)
{
    if (len < QIX_DIRECT_MSG_MIN || len > QIX_DIRECT_MSG_MAX)
        return;
    if (direct_cache_check(d, msg, from))
        return;
    qix_noise hs;
    qix_wipe_guard<qix_noise> wipe_hs(&hs);
    uint64_t sent = 0;
    if (read_first(d, &hs, msg, len, &sent) < 0 || !direct_rate_take(d, from))
        return;
    qix_node *node = d->node;
    if (answering_sessions(node) >= QIX_DIRECT_SESSIONS || !fresh(sent))
        return;
    uint8_t pad[QIX_DIRECT_MSG_MAX], answer[QIX_DIRECT_MSG_MAX];
    size_t npad = random_below((uint32_t)(len - NOISE_OVERHEAD + 1));
    qix_random(pad, npad);
    int n = qix_noise_write(&hs, pad, npad, answer, sizeof answer);
    if (n < 0)
        return;
    qix_call *call = call_new(node, 0);
    if (!call)
        return;
    mark_direct(call, d->fd, from);
    call->listener = d;
    call->policy = d->policy;
    call->hs = hs;
    call->state = QIX_CALL_CONNECTING;
    direct_cache_put(d, msg, from, answer, (size_t)n);
    qix_udp_send(d->fd, answer, (size_t)n, from);
    char peer[QIX_ADDR_TEXT];
    qix_addr_str(from, peer, sizeof peer);
    if (direct_up(call) < 0) {
        if (!call->ended)
            call_end(call, "error");
        return;
    }
    QIX_LOGI("direct %s: session from %s", call->id_text, peer);
}

static void direct_free(qix_direct *d)
{
    qix_wipe(d, sizeof *d);
    free(d);
}

void direct_input(qix_direct *d, const uint8_t *data, size_t len, const sockaddr *src)
{
    if (len > QIX_UDP_DGRAM_MAX) // longer than any datagram of ours
        return;
    if (node_udp_input(d->node, d->fd, data, len, src))
        return;
    answer_first(d, data, len, src);
}

static void direct_io(qix_loop *loop, int fd, int events, void *arg);

static void direct_as_received(void *arg, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    (void)fd;
    direct_input(static_cast<qix_direct *>(arg), data, len, from);
}

static bool direct_open(void *arg) { return !static_cast<qix_direct *>(arg)->closed; }

// A receiving thread reads the socket once it carries bulk data faster than the loop reads it
// (see call_in_gauge.h).
static void reader_input(void *arg, int fd, const uint8_t *data, size_t len, const sockaddr *from,
                         uint64_t gen)
{
    auto *d = static_cast<qix_direct *>(arg);
    if (gen)
        node_udp_input_opened(d->node, fd, data, len, from, gen);
    else
        direct_input(d, data, len, from);
}

static void reader_failed(void *arg, int fd, int code)
{
    (void)fd;
    auto *d = static_cast<qix_direct *>(arg);
    QIX_LOGW("direct: the socket of %s failed (%s); no more sessions arrive there", d->addr_text,
             qix_sock_strerror_code(code));
}

static void reader_done(void *arg)
{
    (void)arg;
    call_out_flush();
}

static void watch_again(qix_direct *d)
{
    if (qix_loop_add(d->node->loop, d->fd, QIX_EV_READ, direct_io, d) != 0)
        QIX_LOGW("direct: the socket of %s cannot be read again (%s); no more sessions arrive there",
                 d->addr_text, qix_sock_strerror());
}

// The loop reads the socket again unless the thread took its datagrams faster.
static void reader_trial(void *arg, int fd, bool paid)
{
    (void)fd;
    auto *d = static_cast<qix_direct *>(arg);
    call_in_gauge_trial(&d->gauge, paid);
    if (paid)
        return;
    QIX_LOGD("direct: the receiving thread did not raise the rate: the loop reads the socket of %s again",
             d->addr_text);
    d->reader = nullptr;
    watch_again(d);
}

static const call_in_ops reader_ops = {reader_input, reader_failed, reader_done, reader_trial};

// On trial against the loop's rate before when one is given.
static void start_reader(qix_direct *d, uint64_t rate_before = 0)
{
    if (d->reader || d->closed)
        return;
    qix_loop_del(d->node->loop, d->fd);
    d->reader = call_in_start(d->node->loop, d->fd, d->node, &reader_ops, d);
    if (!d->reader)
        watch_again(d);
    call_in_trial(d->reader, rate_before);
}

// Reads up to QIX_DIRECT_RECV_BATCH messages. With receive offload on, a message may hold a run
// of datagrams from one source, all of one size but the last: each is handled on its own.
static void direct_io(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *d = static_cast<qix_direct *>(arg);
    if (call_in_at_once()) {
        start_reader(d);
        if (d->reader)
            return;
    }
    mmsghdr msgs[QIX_DIRECT_RECV_BATCH];
    iovec iov[QIX_DIRECT_RECV_BATCH];
    sockaddr_storage from[QIX_DIRECT_RECV_BATCH];
    alignas(cmsghdr) uint8_t ctl[QIX_DIRECT_RECV_BATCH][CMSG_SPACE(sizeof(int))];
    for (int i = 0; i < QIX_DIRECT_RECV_BATCH; i++) {
        iov[i] = {d->rbuf[i], sizeof d->rbuf[i]};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
    }
    int n = recvmmsg(fd, msgs, QIX_DIRECT_RECV_BATCH, MSG_DONTWAIT, nullptr);
    d->in_io = 1;
    size_t bytes = 0, dgrams = 0;
    for (int i = 0; i < n && !d->closed; i++) {
        auto *src = reinterpret_cast<const sockaddr *>(&from[i]);
        size_t len = msgs[i].msg_len, seg = node_udp_segment(&msgs[i].msg_hdr, len);
        if (!seg)
            continue;
        bytes += len;
        dgrams += (len + seg - 1) / seg;
        node_udp_hand_message(d->node, fd, d->rbuf[i], len, seg, src, direct_as_received, direct_open, d);
    }
    call_out_flush();
    d->in_io = 0;
    uint64_t rate = 0;
    if (d->closed)
        direct_free(d);
    else if (call_in_gauge_pass(&d->gauge, n == QIX_DIRECT_RECV_BATCH &&
                                            bytes >= dgrams * QIX_BULK_DGRAM_BYTES, // bulk data
                                (uint32_t)dgrams, &rate))
        start_reader(d, rate);
}

// The listener's socket, bound to sa; -1 with errno. One on every IPv6 address ([::]) takes
// IPv4 too, as a listener on every address would be expected to.
static int listen_socket(const sockaddr_storage *sa)
{
    int v6 = sa->ss_family == AF_INET6;
    int fd = qix_udp_socket(sa->ss_family, 0);
    if (fd < 0)
        return -1;
    int off = 0;
    if ((v6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr) &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr *>(sa), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0 ||
        node_udp_set_buffers(fd) != 0) {
        int saved = errno;
        qix_sock_close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

qix_direct *qix_direct_listen(qix_node *node, const char *addr, const uint8_t key[32],
                              qix_policy *policy)
{
    if (!node || !addr || !key)
        return nullptr;
    char text[QIX_TUN_HOST_MAX + 16];
    if (!strchr(addr, ':'))
        snprintf(text, sizeof text, "0.0.0.0:%s", addr);
    else
        snprintf(text, sizeof text, "%s", addr);
    sockaddr_storage sa;
    if (direct_resolve_any(text, &sa, 1) < 0) {
        QIX_LOGE("direct: cannot use %s as a listening address", addr);
        return nullptr;
    }
    auto *d = static_cast<qix_direct *>(calloc(1, sizeof(qix_direct)));
    if (!d)
        return nullptr;
    d->node = node;
    memcpy(d->key, key, 32);
    d->policy = policy;
    d->fd = listen_socket(&sa);
    if (d->fd < 0 || qix_loop_add(node->loop, d->fd, QIX_EV_READ, direct_io, d) != 0) {
        if (sa.ss_family == AF_INET6 && errno == EAFNOSUPPORT)
            QIX_LOGE("direct: cannot listen on %s: this computer has no IPv6: direct links need IPv4",
                     text);
        else
            QIX_LOGE("direct: cannot listen on %s: %s", text, qix_sock_strerror());
        qix_sock_close(d->fd);
        direct_free(d);
        return nullptr;
    }
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    unsigned port = 0;
    if (getsockname(d->fd, reinterpret_cast<sockaddr *>(&bound), &blen) == 0) {
        qix_addr_str(reinterpret_cast<sockaddr *>(&bound), d->addr_text, sizeof d->addr_text);
        port = ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    }
    // Callers come over UDP: a firewall that lets only TCP in stops them without a word.
    QIX_LOGI("direct: listening on UDP %s (a firewall must let UDP port %u in)", d->addr_text, port);
    return d;
}

void qix_direct_close(qix_direct *d)
{
    if (!d || d->closed)
        return;
    qix_node *node = d->node;
    for (qix_call *c = node->calls; c; c = c->next) {
        if (c->path_fd != d->fd || c->own_fd)
            continue;
        if (!c->ended)
            call_end(c, "closed"); // the close message still leaves on the socket
        c->path_up = 0;
        c->path_fd = -1;
        c->listener = nullptr;
    }
    call_out_flush();
    call_in_stop(d->reader);
    d->reader = nullptr;
    qix_loop_del(node->loop, d->fd);
    qix_sock_close(d->fd);
    d->fd = -1;
    d->closed = 1;
    if (!d->in_io)
        direct_free(d);
}
