// The call record: creation, the four states, ending (by this side, by the peer or the platform)
// and the deferred free.
//
// Ending by this side: 1. ended flag, 2. "close" to the peer while the tunnel is ready, flushed
// at once, 3. the report to the platform (not for direct connections), 4. state 4 published,
// 5. the service timer cancelled, 6. the free on a 0 ms timer, or, while the close waits in the
// transport (its window full, or not yet acknowledged), once the peer has it (call_anl.cpp).
#include "node/call/call.h"
#include "node/media/media.h"
#include "node/udp/udpf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "crypto/crypto.h"
#include "platform/log.h"
#include "platform/sys.h"

// ---- creation -----------------------------------------------------------------------------

static void setup_timeout(qix_loop *loop, void *arg);

// Restarts the limit at 25 s from now, however much was left. The old timer goes first, because a
// second one left running would still end the call at its earlier time.
void call_setup_arm(qix_call *call)
{
    qix_timer_cancel(call->node->loop, call->setup_t);
    call->setup_t = qix_timer_add(call->node->loop, QIX_CALL_SETUP_MS, setup_timeout, call);
}

qix_call *call_new(qix_node *node, int caller)
{
    auto *call = static_cast<qix_call *>(calloc(1, sizeof(qix_call)));
    if (!call)
        return nullptr;
    call->node = node;
    call->caller = caller ? 1 : 0;
    // Zeroed memory would read as descriptor 0, which is valid, so "no socket" has to be set as
    // -1.
    call->path_fd = -1;
    call->login_no = node->logins;
    qix_random(call->call_id, sizeof call->call_id);
    qix_b64url_encode(call->call_id, sizeof call->call_id, call->id_text);
    call->setup_t = qix_timer_add(node->loop, QIX_CALL_SETUP_MS, setup_timeout, call);
    // The call is not in the list or the counters yet, so freeing the record is all there is to
    // undo.
    if (!call->setup_t) {
        free(call);
        return nullptr;
    }
    call->next = node->calls;
    node->calls = call;
    if (caller)
        node->calls_out++;
    else
        node->calls_in++;
    return call;
}

static void setup_timeout(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    // The timer has fired. Dropping its handle keeps call_free from cancelling it later.
    call->setup_t = nullptr;
    QIX_LOGW("call %s: timed out", call->id_text);
    qix_node *node = call->node;
    if (call->caller && !call->direct && node->sig && node->chan.ping)
        node->chan.ping(node->sig); // a silent channel shows itself sooner
    if (!call->ended)
        call_end(call, "timeout");
}

// ---- states ---------------------------------------------------------------------------------

void call_set_state(qix_call *call, int state, const char *reason)
{
    // Stored even for a held call, so that tests of the state, as in call_up and call_end, work
    // although nothing is published.
    call->state = state;
    qix_node *node = call->node;
    if (call->held) // not anyone's yet (direct_watch.cpp)
        return;
    if (node->cbs.on_call_state)
        node->cbs.on_call_state(node, call, state, reason, node->cbs_arg);
}

void call_up(qix_call *call)
{
    qix_node *node = call->node;
    if (call->ended)
        return;
    if (call->caller && call->auth == QIX_AUTH_PAKE && node->cbs.on_paired)
        node->cbs.on_paired(node, call->callee, call->peer_key, node->cbs_arg);
    // The pairing callback may have ended the call, so the flag is read a second time. A call
    // already up keeps its first up_ms.
    if (call->ended || call->state == QIX_CALL_UP)
        return;
    call->up_ms = qix_mono_ms();
    // setup_timeout looks only at the ended flag, so left armed it would end a working session
    // with "timeout".
    qix_timer_cancel(node->loop, call->setup_t);
    call->setup_t = nullptr;
    call_set_state(call, QIX_CALL_UP, nullptr);
    if (call->held && call->discard)
        call_end(call, "closed"); // a session made for nothing: its close ends the peer's too
}

int call_paired(qix_call *call)
{
    qix_node *node = call->node;
    // A callee without this hook counts as one that cannot keep the key: the call then ends with
    // "error" as well.
    if (node->callee_ops.paired && node->callee_ops.paired(node, call->peer_key, node->callee) == 0)
        return 0;
    QIX_LOGW("call %s: the pairing cannot be kept, ending the session", call->id_text);
    call_end(call, "error");
    return -1;
}

// ---- ending ---------------------------------------------------------------------------------

static void free_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    // call_free cancels all the call's timers, this one included, so the handle of the fired timer
    // is cleared first.
    call->free_t = nullptr;
    call_free(call);
}

void call_free_later(qix_call *call)
{
    // One free at most is pending, however often ending asks for it; a second would run on freed
    // memory.
    if (call->free_t)
        return;
    call->free_t = qix_timer_add(call->node->loop, 0, free_cb, call);
    // Without a timer the call stays listed as ended; node stop frees it.
}

static void send_close(qix_call *call, const char *reason)
{
    if (!call->tun || !qix_tunnel_is_ready(call->tun))
        return;
    // Written compactly, {"reason":""} takes 13 characters, so with the longest reason of 31 and
    // the terminator it needs 45 of these 47 bytes. When the writer reports a failure, no close is
    // sent.
    char data[QIX_CALL_REASON_MAX + 16];
    qix_jw w;
    qix_jw_init(&w, data, sizeof data);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "reason", reason);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0)
        return;
    qix_tunnel_ctl_send(call->tun, "close", nullptr, nullptr, nullptr, nullptr, data);
    // call_end cancels the service timer soon after, so the close is pushed out now instead of
    // waiting for its next pass.
    call_anl_flush_now(call);
}

void call_end(qix_call *call, const char *reason)
{
    // One copy, cut to 31 characters, gives the peer, the platform and the state callback the same
    // text. Null becomes "closed".
    char why[QIX_CALL_REASON_MAX + 1];
    snprintf(why, sizeof why, "%s", reason ? reason : "closed");
    // Set before anything calls out, so that a callback reaching qix_call_end or
    // qix_node_end_calls skips this call instead of ending it again.
    call->ended = 1;
    send_close(call, why);
    if (!call->direct)
        qix_node_call_end(call->node, call->id_text, why);
    if (call->state != QIX_CALL_ENDED)
        call_set_state(call, QIX_CALL_ENDED, why);
    qix_timer_cancel(call->node->loop, call->anl_t);
    call->anl_t = nullptr;
    if (!call_anl_linger(call))
        call_free_later(call);
}

void qix_call_end(qix_call *call, const char *reason)
{
    if (call && !call->ended)
        call_end(call, reason);
}

// Sends neither a close nor a report, so there is no close to linger for and the free is scheduled
// directly.
void call_close_local(qix_call *call, const char *reason)
{
    call->ended = 1;
    if (call->state != QIX_CALL_ENDED)
        call_set_state(call, QIX_CALL_ENDED, reason);
    qix_timer_cancel(call->node->loop, call->anl_t);
    call->anl_t = nullptr;
    call_free_later(call);
}

void qix_node_end_calls(qix_node *node, const char *reason)
{
    // Ending may run callbacks that end other calls; none is freed before the loop's next pass.
    for (qix_call *c = node->calls; c; c = c->next)
        if (!c->ended)
            call_end(c, reason);
}

int qix_node_calls_closing(qix_node *node)
{
    int n = 0;
    // The field is added as a number, so the sum is a count of calls only while it holds 0 or 1.
    for (qix_call *c = node->calls; c; c = c->next)
        n += c->closing;
    return n;
}

void qix_node_calls_lost_fd(qix_node *node, int fd, const char *reason)
{
    for (qix_call *c = node->calls; c; c = c->next) {
        if (c->ended)
            continue;
        // The path is cleared before call_end, so that ending does not aim at the lost socket. A
        // call with its own socket is passed over here.
        if (c->path_fd == fd && !c->own_fd) {
            c->path_up = 0;
            c->path_fd = -1;
            // Losing fd4 ends a platform call even when its path runs elsewhere: with fd4 = 7 and
            // path_fd = 9, losing 7 ends it.
            call_end(c, reason);
        } else if (!c->direct && fd == node->fd4) {
            call_end(c, reason);
        }
    }
}

// ---- freeing --------------------------------------------------------------------------------

static void unlink_call(qix_call *call)
{
    // p points at the link itself, so removing the head needs no special case.
    for (qix_call **p = &call->node->calls; *p; p = &(*p)->next)
        if (*p == call) {
            *p = call->next;
            return;
        }
}

void call_io_free(qix_call *call)
{
    qix_udpf_free(call->udpf);
    call->udpf = nullptr;
    qix_media_free(call->media);
    call->media = nullptr;
    qix_tunnel_free(call->tun);
    call->tun = nullptr;
}

void call_free(qix_call *call)
{
    // Kept in locals because the record is wiped and freed before the node's list is looked at
    // again.
    qix_node *node = call->node;
    qix_loop *loop = node->loop;
    // At node stop a call can come here without having been ended, and the reports below must
    // already find it ended.
    call->ended = 1;
    call_rev_free(call); // reports outstanding mappings while the call is still listed
    unlink_call(call);
    // Ending leaves the set-up timer armed; uncancelled it would fire with a pointer to freed
    // memory.
    qix_timer *timers[] = {call->anl_t, call->setup_t, call->retry_t, call->free_t};
    for (qix_timer *t : timers)
        qix_timer_cancel(loop, t);
    call_punch_free(call);
    call_path_free(call);
    call_relay_free(call);
    call_wsr_free(call);
    call_io_free(call);
    free(call->grant);
    call->grant = nullptr;
    call_pending_free(call);
    call_anl_release(call);
    // Only a socket the call owns is closed, since others may still use a shared one. It leaves
    // the loop first, as the system may reuse the number once closed.
    if (call->own_fd && call->path_fd >= 0) {
        qix_loop_del(loop, call->path_fd);
        qix_sock_close(call->path_fd);
    }
    // The record holds the session secret, keys and password, which free alone would leave in the
    // heap.
    qix_wipe(call, sizeof *call);
    free(call);
    if (!node->calls)
        qix_scratch_trim();
}

void node_calls_free(qix_node *node)
{
    qix_timer_cancel(node->loop, node->punch_gap_t);
    node->punch_gap_t = nullptr;
    // call_free unlinks the call, which is what ends this loop. Rereading the head holds even if a
    // callback changes the list.
    while (node->calls)
        call_free(node->calls);
    qix_tunnel_tails_free(node->loop);
}

// ---- look-ups -------------------------------------------------------------------------------

qix_call *call_find_id(qix_node *node, const uint8_t id[16])
{
    // Ended calls are found too until they are freed; call_live tells them apart.
    for (qix_call *c = node->calls; c; c = c->next)
        if (memcmp(c->call_id, id, 16) == 0)
            return c;
    return nullptr;
}

int call_live(const qix_call *call) { return call && !call->ended; }

// Two settings combine: with 5000 ms and port 40000, traffic passes at 4999 ms, and from 5000 ms
// only a peer on port 40000 is dropped. A port alone applies at once, a time alone to every port.
int call_drop_p2p(const qix_call *call)
{
    const qix_node *node = call->node;
    if (!node->drop_p2p_ms && !node->drop_p2p_port)
        return 0;
    if (qix_mono_ms() - call->path_start < node->drop_p2p_ms)
        return 0;
    if (!node->drop_p2p_port)
        return 1;
    const sockaddr *peer = reinterpret_cast<const sockaddr *>(&call->peer);
    // Without a peer address the zeroed record reads as port 0, which cannot match because the
    // setting is non-zero here.
    uint16_t port = peer->sa_family == AF_INET6
                        ? reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_port
                        : reinterpret_cast<const sockaddr_in *>(peer)->sin_port;
    return ntohs(port) == node->drop_p2p_port;
}

int call_addr_eq(const sockaddr *a, const sockaddr *b)
{
    // An IPv4 address and its IPv6-mapped form differ in family and so compare unequal.
    if (a->sa_family != b->sa_family)
        return 0;
    if (a->sa_family == AF_INET) {
        auto *x = reinterpret_cast<const sockaddr_in *>(a);
        auto *y = reinterpret_cast<const sockaddr_in *>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
        auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
        // Scope and flow label are ignored, so the same link-local address on two interfaces
        // compares equal.
        return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    return 0;
}
