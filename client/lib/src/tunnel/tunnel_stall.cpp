// Stalled sub-connections. A sub-connection holds bytes that make no progress: a target that
// never reads keeps the opener's bytes in the write queue, or the opener waits for credit that
// does not come. Nothing else would end it, and it would hold a place of the session and up to a
// window of memory for good. It is reset once nothing has moved on it for TUN_STALL_MS when
//   1. the other end has finished (its FIN is in) and the queue still holds bytes: the opener's
//      last bytes that the target will never take;
//   2. every place of the session is taken (when the sweep begins), so that connections that
//      wait get the places of all those that stopped moving (the end of stream of a client that
//      left may sit behind bytes that no credit lets this side read, where 1 and 3 cannot see
//      it);
//   3. it waits for credit and its local client has left (its socket has the end of stream).
// A connection that moves, however slowly, or that holds nothing, is never reset here. A line is
// logged at most every STALL_LOG_MS per cause.
//
// The sweep runs every TUN_STALL_CHECK_MS while some sub-connection holds such bytes.
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

constexpr int64_t STALL_LOG_MS = 10000;

// Every place of the session is taken: new connections wait for one.
static int session_full(const qix_tunnel *t)
{
    return t->nsubs >= t->peer_max_sublinks || t->nsubs >= QIX_TUN_MAX_SUBLINKS;
}

// 1 when s holds bytes that may stop moving: queued towards its local side, or waiting on its
// local side for credit before its own end of stream.
static int may_stall(const qix_sub *s)
{
    if (s->state != QIX_SUB_OPEN)
        return 0;
    return s->wq_len > 0 || (!s->eof_sent && s->credit <= 0 && s->fd >= 0);
}

// Why s is stalled (nothing moved for TUN_STALL_MS, and an end closed or the session was full
// when the sweep began), or null when it is not.
static const char *stalled(const qix_sub *s, int64_t now, int full)
{
    if (!may_stall(s) || now - s->t_moved < TUN_STALL_MS)
        return nullptr;
    if (s->wq_len > 0 && s->peer_fin)
        return "after the other end finished";
    if (full)
        return "while the session was full";
    if (s->wq_len == 0 && tsock_peer_closed(s->fd))
        return "after its client left"; // with bytes it cannot send for want of credit
    return nullptr;
}

static void stall_log(qix_sub *s, const char *why)
{
    qix_tunnel *t = s->tun;
    uint32_t held = 0;
    if (!qix_log_gate_pass(&t->stalls, why, qix_mono_ms(), STALL_LOG_MS, &held))
        return;
    char more[64] = "";
    if (held)
        snprintf(more, sizeof more, " (%u more since the last line)", held);
    QIX_LOGW("tunnel: a connection%s%s made no progress for %d s %s (%zu bytes held): reset, "
             "its place freed%s",
             s->target[0] ? " to " : "", s->target, (int)(TUN_STALL_MS / 1000), why, s->wq_len,
             more);
}

static void sweep(qix_loop *, void *arg)
{
    qix_tunnel *t = static_cast<qix_tunnel *>(arg);
    t->stall_timer = nullptr;
    tun_busy busy(t);
    int64_t now = qix_mono_ms();
    int full = session_full(t); // then every stalled one goes, for those that wait
    for (qix_sub *s = t->subs; s && !t->freed;) {
        const char *why = stalled(s, now, full);
        if (!why) {
            s = s->next;
            continue;
        }
        stall_log(s, why);
        sub_set_reason(s, "stalled");
        sub_reset(s, QIX_TUN_CLOSE_LOCAL);
        s = t->subs; // the list changed: look again from the start
    }
    if (t->freed)
        return;
    for (qix_sub *s = t->subs; s; s = s->next)
        if (may_stall(s)) {
            t->stall_timer = qix_timer_add(t->loop, TUN_STALL_CHECK_MS, sweep, t);
            return;
        }
}

void stall_watch(qix_sub *s)
{
    qix_tunnel *t = s->tun;
    if (!t->stall_timer && !t->freed && may_stall(s))
        t->stall_timer = qix_timer_add(t->loop, TUN_STALL_CHECK_MS, sweep, t);
}

void stall_cancel(qix_tunnel *t)
{
    if (t->stall_timer) {
        qix_timer_cancel(t->loop, t->stall_timer);
        t->stall_timer = nullptr;
    }
}
