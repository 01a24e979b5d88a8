// Local ends that are gone. A sub-connection ends when one of its ends closes for good, resets or
// is found dead, never for making no progress: a reader that pauses, a client that half-closed
// and waits for its answer, a target that reads slowly, however long, keep their connection, as
// they would over TCP. A socket that the sub-connection reads finds its own end's reset or death
// (the read fails); one it does not read (no credit, or its end of stream is in) is looked at
// here every TUN_GONE_CHECK_MS while such a socket exists. A socket's keepalive
// (tunnel_sock_linux.cpp) finds an end whose host or kernel let go of it. The sub-connection is
// then reset, so that the other side resets its socket too and the kernel drops what it held.
// A line is logged at most every GONE_LOG_MS per cause.
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

constexpr int64_t GONE_LOG_MS = 10000;

// 1 when s has a socket that nothing reads now, so that only this sweep would see its end go.
static int unread(const qix_sub *s)
{
    if (s->fd < 0 || (s->events & QIX_EV_READ))
        return 0;
    return s->state == QIX_SUB_OPEN || s->state == QIX_SUB_REPLY_WAIT || s->state == QIX_SUB_PLACE_WAIT;
}

static void gone_log(qix_sub *s, const char *why)
{
    qix_tunnel *t = s->tun;
    uint32_t held = 0;
    if (!qix_log_gate_pass(&t->gone_log, why, qix_mono_ms(), GONE_LOG_MS, &held))
        return;
    char more[64] = "";
    if (held)
        snprintf(more, sizeof more, " (%u more since the last line)", held);
    QIX_LOGI("tunnel: a connection%s%s ended: its %s is gone (%s)%s", s->target[0] ? " to " : "",
             s->target, s->peer_opened ? "target" : "client", why, more);
}

static void sweep(qix_loop *, void *arg)
{
    qix_tunnel *t = static_cast<qix_tunnel *>(arg);
    t->gone_timer = nullptr;
    tun_busy busy(t);
    for (qix_sub *s = t->subs; s && !t->freed;) {
        const char *why = unread(s) ? tsock_gone(s->fd) : nullptr;
        if (!why) {
            s = s->next;
            continue;
        }
        gone_log(s, why);
        sub_set_reason(s, "local_reset");
        sub_reset(s, QIX_TUN_CLOSE_LOCAL);
        s = t->subs; // the list changed: look again from the start
    }
    if (t->freed)
        return;
    for (qix_sub *s = t->subs; s; s = s->next)
        if (unread(s)) {
            t->gone_timer = qix_timer_add(t->loop, TUN_GONE_CHECK_MS, sweep, t);
            return;
        }
}

void gone_watch(qix_sub *s)
{
    qix_tunnel *t = s->tun;
    if (!t->gone_timer && !t->freed && unread(s))
        t->gone_timer = qix_timer_add(t->loop, TUN_GONE_CHECK_MS, sweep, t);
}

void gone_cancel(qix_tunnel *t)
{
    if (t->gone_timer) {
        qix_timer_cancel(t->loop, t->gone_timer);
        t->gone_timer = nullptr;
    }
}
