// Flows the peer opened: one connected UDP socket per flow towards its target on this side.
//
// 1. the callee checks that the call may forward UDP at all, then the flow count
// 2. the target resolves (a literal at once), its address is checked against the policy
// 3. a connected socket is watched; the flow is confirmed and what waited is sent
// 4. replies read from the socket go back to the peer under the flow's id
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "node/core/node.h"
#include "node/udp/udpf_internal.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "tunnel/policy.h"

constexpr int READS_PER_EVENT = 64;
constexpr size_t READ_BYTES = QIX_UDPF_DGRAM_MAX + 1; // one more: a longer datagram is seen

void udpf_peer_release(qix_udpf *f, udpf_flow *fl)
{
    if (fl->watched)
        qix_loop_del(f->loop, fl->fd);
    if (fl->fd >= 0)
        qix_sock_close(fl->fd);
    fl->fd = UDPF_RESOLVING_FD;
    fl->watched = 0;
    qix_resolve_cancel(fl->job);
    fl->job = nullptr;
    for (int i = 0; i < fl->nqueued; i++)
        free(fl->queued[i]);
    fl->nqueued = 0;
}

void udpf_peer_deliver(qix_udpf *f, udpf_flow *fl, const uint8_t *data, size_t len)
{
    if (fl->fd >= 0) {
        if (send(fl->fd, data, len, MSG_NOSIGNAL) < 0)
            f->st.drops++;
        return;
    }
    uint8_t *copy = fl->nqueued < UDPF_QUEUE ? static_cast<uint8_t *>(malloc(len ? len : 1)) : nullptr;
    if (!copy) {
        f->st.drops++;
        return;
    }
    memcpy(copy, data, len);
    fl->queued[fl->nqueued] = copy;
    fl->queued_len[fl->nqueued++] = len;
}

// ---- replies from the target ------------------------------------------------------------------

static void on_readable(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *fl = static_cast<udpf_flow *>(arg);
    qix_udpf *f = fl->f;
    if (!f->rbuf && !(f->rbuf = static_cast<uint8_t *>(malloc(QIX_UDPF_FRAME_MAX))))
        return;
    for (int i = 0; i < READS_PER_EVENT; i++) {
        ssize_t n = recv(fd, f->rbuf, READ_BYTES, MSG_TRUNC);
        if (n < 0) {
            if (qix_sock_again())
                return;
            continue; // an error queued by an earlier send (port unreachable): read on
        }
        fl->last_ms = qix_mono_ms();
        if ((size_t)n >= READ_BYTES) {
            f->st.drops++;
            continue;
        }
        udpf_send_frame(f, fl, f->rbuf, (size_t)n);
    }
}

// ---- opening ------------------------------------------------------------------------------------

static void fail(qix_udpf *f, udpf_flow *fl, uint8_t reason) { udpf_drop_flow(f, fl, reason); }

static void connect_to(qix_udpf *f, udpf_flow *fl, const sockaddr_storage *sa)
{
    char text[QIX_ADDR_TEXT];
    qix_addr_str(reinterpret_cast<const sockaddr *>(sa), text, sizeof text);
    if (!f->caller && !qix_policy_udp_allowed(f->policy, reinterpret_cast<const sockaddr *>(sa))) {
        if (udpf_refuse_log_ok(f)) {
            char why[320];
            qix_policy_why_udp(f->policy, reinterpret_cast<const sockaddr *>(sa), why, sizeof why);
            QIX_LOGW("udp: %s: refused: %s", text, why);
        }
        f->st.refusals++;
        fail(f, fl, QIX_UDPF_REFUSED);
        return;
    }
    socklen_t len = sa->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int fd = qix_udp_socket(sa->ss_family, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(sa), len) != 0 ||
        qix_loop_add(f->loop, fd, QIX_EV_READ, on_readable, fl) < 0) {
        QIX_LOGW("udp: no socket to %s: %s", text, qix_sock_strerror());
        qix_sock_close(fd);
        fail(f, fl, QIX_UDPF_TARGET_FAILED);
        return;
    }
    fl->fd = fd;
    fl->watched = 1;
    udpf_unit(f, QIX_UDPF_CONFIRM, fl->id, 0);
    for (int i = 0; i < fl->nqueued; i++) {
        if (send(fd, fl->queued[i], fl->queued_len[i], MSG_NOSIGNAL) < 0)
            f->st.drops++;
        free(fl->queued[i]);
    }
    fl->nqueued = 0;
}

static void resolved(qix_resolve_job *job, int error, const sockaddr_storage *addrs,
                     const int32_t *lens, int count, void *arg)
{
    (void)job;
    (void)lens;
    auto *fl = static_cast<udpf_flow *>(arg);
    qix_udpf *f = fl->f;
    fl->job = nullptr;
    if (error || count < 1) {
        QIX_LOGW("udp: %s: the name does not resolve", fl->host);
        fail(f, fl, QIX_UDPF_TARGET_FAILED);
        return;
    }
    int pick = 0;
    if (!f->caller) // the first address the policy allows, else the first (then refused)
        for (int i = 0; i < count; i++)
            if (qix_policy_udp_allowed(f->policy, reinterpret_cast<const sockaddr *>(&addrs[i]))) {
                pick = i;
                break;
            }
    connect_to(f, fl, &addrs[pick]);
}

void udpf_peer_open(qix_udpf *f, uint32_t id, const char *host, uint16_t port, uint32_t map_id,
                    const uint8_t *data, size_t len)
{
    if (!f->caller && (!f->policy || (f->io.u_allowed && !f->io.u_allowed(f->call)))) {
        f->st.refusals++;
        udpf_unit(f, QIX_UDPF_CLOSE, id, QIX_UDPF_REFUSED);
        return;
    }
    auto *fl = f->nflows < (uint32_t)QIX_UDPF_FLOWS_MAX
                   ? static_cast<udpf_flow *>(calloc(1, sizeof(udpf_flow)))
                   : nullptr;
    if (!fl) {
        udpf_unit(f, QIX_UDPF_CLOSE, id, QIX_UDPF_TOO_MANY);
        return;
    }
    fl->f = f;
    fl->id = id;
    fl->fd = UDPF_RESOLVING_FD;
    snprintf(fl->host, sizeof fl->host, "%s", strcmp(host, "localhost") == 0 ? "127.0.0.1" : host);
    fl->port = port;
    fl->map_id = map_id;
    fl->last_ms = qix_mono_ms();
    udpf_flow **b = &f->by_id[id & (UDPF_BUCKETS - 1)];
    fl->id_next = *b;
    *b = fl;
    f->nflows++;
    udpf_idle_start(f);
    udpf_peer_deliver(f, fl, data, len); // kept until the socket exists
    sockaddr_storage sa;
    if (qix_addr_literal(fl->host, port, &sa) == 0) {
        connect_to(f, fl, &sa);
        return;
    }
    fl->job = qix_resolve_start(f->loop, fl->host, port, SOCK_DGRAM, resolved, fl);
    if (!fl->job)
        fail(f, fl, QIX_UDPF_TARGET_FAILED);
}
