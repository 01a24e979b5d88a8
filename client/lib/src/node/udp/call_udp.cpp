// UDP forwarding in the call: the forwarder's table, the operations of the engine and the TUN
// module, and the datagrams of reverse UDP listeners.
#include <cstring>
#include <sys/socket.h>

#include "crypto/cert.h"
#include "node/call/call.h"
#include "node/udp/udpf.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "tunnel/policy.h"

// Connects a call to its UDP forwarder. call_udpf creates the forwarder on first use and gives it
// the udp_io table, through which frames, control units and flushes go back to the call. Datagrams
// come in from the sending calls on the caller's side, or from call_rev_udp_read when a reverse
// listener's socket is readable. Both paths check the state of the call before they ask for the
// forwarder.
constexpr int REV_READS_PER_EVENT = 64;
constexpr size_t REV_READ_BYTES = QIX_UDPF_DGRAM_MAX + 1; // one more: a longer one is seen
constexpr int64_t LAN_LOG_MS = 60000;

// A policy held by the call itself wins; without one the node's answering-side policy applies.
qix_policy *call_policy(const qix_call *call)
{
    return call->policy ? call->policy : call->node->callee_ops.policy;
}

// The caller gets no fallback to the node's policy, so the result is null there when the call
// holds none.
qix_policy *call_tunnel_policy(const qix_call *call) { return call->caller ? call->policy : call_policy(call); }

// ---- the forwarder's table ------------------------------------------------------------------------

static int unit(qix_call *call, const uint8_t *u, size_t len)
{
    return qix_tunnel_unit_send(call->tun, QIX_TUN_UNIT_UDP, u, len);
}

static int ws_write(qix_call *call, const uint8_t *frame, size_t len)
{
    return call_wsr_unit(call, QIX_WS_UNIT_UDP, frame, len);
}

static size_t ws_backlog(qix_call *call) { return call_wsr_backlog(call); }

// A hosted grant's target list allows no UDP forwarding.
static int allowed(qix_call *call)
{
    return !call->ended && !(call->auth == QIX_AUTH_GRANT && call->grant_kind == QIX_GRANT_HOSTED);
}

static void answer(qix_call *call, int fd, int reason)
{
    // Just the caller's side reports answers; a refusal of a reverse flow ends here without a
    // callback.
    if (call->caller && call->udp_answer_cb)
        call->udp_answer_cb(call, fd, reason, call->udp_answer_arg);
}

static const udp_io call_udp_io = {unit, ws_write, ws_backlog, call_kick, allowed, answer};

qix_udpf *call_udpf(qix_call *call)
{
    // Creation waits for a transport: an AnLiu connection, or relay mode with its tunnel. An ended
    // call gets no new forwarder, but one that already exists is still returned, so callers check
    // the call's state themselves.
    if (!call->udpf && (call->anl || (call->ws_mode && call->tun)) && !call->ended)
        call->udpf = qix_udpf_new(call->node->loop, call->anl, call->caller,
                                  call->caller ? nullptr : call_policy(call), &call_udp_io, call);
    return call->udpf;
}

// ---- operations -----------------------------------------------------------------------------------

static qix_udpf *sender(qix_call *call)
{
    // Local datagrams are accepted just on the caller's side of a call that is up; otherwise both
    // send operations return -1.
    if (!call || call->ended || call->state != QIX_CALL_UP || !call->caller)
        return nullptr;
    return call_udpf(call);
}

int qix_call_udp_send(qix_call *call, int fd, const sockaddr *src, socklen_t src_len, const char *host,
                      uint16_t port, const uint8_t *data, size_t len)
{
    qix_udpf *f = sender(call);
    return f ? qix_udpf_send(f, fd, src, src_len, host, port, data, len) : -1;
}

int qix_call_udp_send_v(qix_call *call, void *key, qix_udpf_deliver_fn deliver, const char *host,
                        uint16_t port, const uint8_t *data, size_t len)
{
    qix_udpf *f = sender(call);
    return f ? qix_udpf_send_v(f, key, deliver, host, port, data, len) : -1;
}

void qix_call_udp_forget(qix_call *call, int fd)
{
    if (call)
        qix_udpf_forget_fd(call->udpf, fd);
}

int qix_call_udp_flows(const qix_call *call, int fd, uint32_t map_id)
{
    return call ? qix_udpf_flows_of(call->udpf, fd, map_id) : 0;
}

void qix_call_on_udp_answer(qix_call *call, qix_call_udp_answer_cb cb, void *arg)
{
    if (!call)
        return;
    call->udp_answer_cb = cb;
    call->udp_answer_arg = arg;
}

void qix_node_udp_forget_v(qix_node *node, void *key)
{
    // The key alone does not tell which call carries the flow, so each call of the node is asked.
    for (qix_call *c = node ? node->calls : nullptr; c; c = c->next)
        qix_udpf_forget_v(c->udpf, key);
}

// ---- reverse UDP listeners (answering side) ---------------------------------------------------------

static int lan_ok(call_rev_listener *l, const sockaddr *from)
{
    qix_policy *p = call_policy(l->call);
    if (!l->non_loopback)
        return 1;
    if (p && qix_policy_lan_peer(p, from))
        return 1;
    int64_t now = qix_mono_ms();
    // last_lan_log of 0 means nothing was logged yet. Later drops on this listener log at most
    // once a minute, and without a policy the datagram is dropped silently.
    if (p && (!l->last_lan_log || now - l->last_lan_log >= LAN_LOG_MS)) {
        l->last_lan_log = now;
        char text[QIX_ADDR_TEXT];
        QIX_LOGW("call %s: reverse mapping port (UDP): %s is not on this host's LAN, dropped",
                 l->call->id_text, qix_addr_str(from, text, sizeof text));
    }
    return 0;
}

void call_rev_udp_read(call_rev_listener *l)
{
    qix_call *call = l->call;
    auto *buf = static_cast<uint8_t *>(qix_scratch(REV_READ_BYTES));
    if (!buf)
        return;
    // The bound limits how long one busy port can hold the loop thread in a single event.
    for (int i = 0; i < REV_READS_PER_EVENT; i++) {
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        // MSG_TRUNC returns the datagram's real length even when it was cut: 65000 bytes pass,
        // while 65001 or more are dropped below instead of being forwarded short.
        ssize_t n = recvfrom(l->fd, buf, REV_READ_BYTES, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) {
            if (qix_sock_again())
                break;
            continue;
        }
        // The datagram has already left the socket, so continue discards it. The policy is asked
        // again for each datagram, which makes a changed rule apply to a listener that is already
        // open.
        if ((size_t)n >= REV_READ_BYTES || call->ended ||
            !qix_policy_reverse_ok(call_policy(call), l->listen_port, l->non_loopback) ||
            !lan_ok(l, reinterpret_cast<sockaddr *>(&from)) || call->state != QIX_CALL_UP)
            continue;
        qix_udpf *f = call_udpf(call);
        if (f)
            qix_udpf_send_rev(f, l->fd, reinterpret_cast<sockaddr *>(&from), flen, l->listen_id, buf, (size_t)n);
    }
    qix_scratch_done(buf);
}
