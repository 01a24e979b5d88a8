// Answering side: clients of the reverse mapping ports that the session cannot take now.
//
// 1. A client accepted on a port of the call waits here, in arrival order, while the session's
//    peer does not answer (its tunnel cannot carry it), while all the session's places are held,
//    or while others wait before it.
// 2. While it waits for the peer it waits as long as the session lives (the session ends by
//    itself at its idle time, and its clients with it); waiting for a place, it is closed after
//    REVQ_PLACE_MS, counted from the last look that found the peer silent.
// 3. The queue is looked at every REVQ_LOOK_MS while anything waits, and at once when one of the
//    session's sub-connections ends; each client that finds a place goes to the tunnel.
// 4. With REVQ_MAX clients waiting, the call's ports are not read: the next clients wait in the
//    system's backlog, as TCP clients of a busy server do, rather than being accepted and reset.
// Every close of a waiting client is logged here, with its reason.
#include <cstdlib>
#include <cstring>

#include "node/call/call.h"
#include "platform/log.h"

constexpr int REVQ_MAX = 64;
constexpr int64_t REVQ_LOOK_MS = 200;
constexpr int64_t REVQ_PLACE_MS = 30000;
constexpr int64_t REVQ_LOG_MS = 10000; // a "wait for a place" line at most this often

struct call_rev_client {
    int fd;
    uint32_t listen_id;
    int64_t since; // monotonic ms: when it came, or when the peer was last found silent
};

struct call_rev_queue {
    call_rev_client c[REVQ_MAX];
    int n;
    qix_timer *t;
    int64_t logged; // monotonic ms of the last "wait for a place" line
};

static call_rev_listener *listener_of(qix_call *call, uint32_t listen_id)
{
    for (int i = 0; i < call->nrevs; i++)
        if (call->revs[i].listen_id == listen_id)
            return &call->revs[i];
    return nullptr;
}

// Reads (or stops reading) every TCP port of the call.
static void ports_read(qix_call *call, bool on)
{
    for (int i = 0; i < call->nrevs; i++) {
        call_rev_listener *l = &call->revs[i];
        if (l->udp || l->paused == (on ? 0 : 1))
            continue;
        if (qix_loop_mod(call->node->loop, l->fd, on ? QIX_EV_READ : 0) == 0)
            l->paused = on ? 0 : 1;
    }
}

static void remove_at(call_rev_queue *q, int i)
{
    memmove(&q->c[i], &q->c[i + 1], (size_t)(q->n - i - 1) * sizeof q->c[0]);
    q->n--;
}

static void look(qix_loop *loop, void *arg);

static void arm(qix_call *call, int64_t ms)
{
    call_rev_queue *q = call->rev_queue;
    if (q && q->n > 0 && !q->t)
        q->t = qix_timer_add(call->node->loop, ms, look, call);
}

// Hands waiting clients to the tunnel in order while the session answers and has places;
// closes those that waited too long for a place.
static void hand_over(qix_call *call)
{
    call_rev_queue *q = call->rev_queue;
    int64_t now = qix_mono_ms();
    if (call->ended) {
        call_rev_queue_drop(call, 0, "the session ended");
        return;
    }
    int max = 0, expired = 0;
    while (q->n > 0) {
        call_rev_client &c = q->c[0];
        call_rev_listener *l = listener_of(call, c.listen_id);
        if (!qix_call_ready(call)) { // the peer does not answer: all wait with the session
            for (int i = 0; i < q->n; i++)
                q->c[i].since = now;
            break;
        }
        if (qix_call_places(call, &max) <= 0)
            break;
        int fd = c.fd;
        uint16_t port = l ? l->listen_port : 0;
        remove_at(q, 0);
        if (!l || qix_tunnel_open(call->tun, fd, 0, l->host, l->port) < 0) {
            qix_sock_close(fd);
            QIX_LOGW("call %s: reverse mapping port %u: a waiting connection could not be opened "
                     "in the tunnel, closed", call->id_text, (unsigned)port);
        }
    }
    if (q->n > 0 && qix_call_ready(call)) { // no place: those that waited too long go
        for (int i = 0; i < q->n;) {
            if (now - q->c[i].since <= REVQ_PLACE_MS) {
                i++;
                continue;
            }
            qix_sock_close(q->c[i].fd);
            remove_at(q, i);
            expired++;
        }
        if (expired)
            QIX_LOGW("call %s: %d connection(s) to reverse mapping ports waited too long for a "
                     "place in the session (%d connections), closed",
                     call->id_text, expired, max);
    }
    if (q->n < REVQ_MAX)
        ports_read(call, true);
    arm(call, REVQ_LOOK_MS);
}

static void look(qix_loop *, void *arg)
{
    auto *call = static_cast<qix_call *>(arg);
    call->rev_queue->t = nullptr;
    hand_over(call);
}

int call_rev_queue_full(const qix_call *call)
{
    return call->rev_queue && call->rev_queue->n >= REVQ_MAX;
}

int call_rev_queue_count(const qix_call *call) { return call->rev_queue ? call->rev_queue->n : 0; }

void call_rev_queue_pause(qix_call *call) { ports_read(call, false); }

int call_rev_queue_open(call_rev_listener *l, int fd)
{
    qix_call *call = l->call;
    if (call_rev_queue_count(call) == 0 && qix_call_ready(call) && qix_call_places(call, nullptr) > 0 &&
        qix_tunnel_open(call->tun, fd, 0, l->host, l->port) >= 0)
        return 0;
    if (!call->rev_queue && !(call->rev_queue = static_cast<call_rev_queue *>(calloc(1, sizeof(call_rev_queue))))) {
        qix_sock_close(fd);
        QIX_LOGW("call %s: reverse mapping port %u: no memory for a waiting connection, closed",
                 call->id_text, (unsigned)l->listen_port);
        return -1;
    }
    call_rev_queue *q = call->rev_queue;
    if (q->n >= REVQ_MAX) { // the ports are paused at this count: only a late readiness
        qix_sock_close(fd);
        QIX_LOGW("call %s: reverse mapping port %u: too many connections waiting for the session, "
                 "refused", call->id_text, (unsigned)l->listen_port);
        return -1;
    }
    int64_t now = qix_mono_ms();
    q->c[q->n++] = call_rev_client{fd, l->listen_id, now};
    int max = 0;
    if (qix_call_ready(call) && qix_call_places(call, &max) == 0 &&
        (!q->logged || now - q->logged >= REVQ_LOG_MS)) {
        q->logged = now;
        QIX_LOGI("call %s: reverse mapping port %u: the session carries all it can (%d "
                 "connections): connections wait for a place",
                 call->id_text, (unsigned)l->listen_port, max);
    } else if (!qix_call_ready(call)) {
        QIX_LOGD("call %s: reverse mapping port %u: a connection waits for the peer to answer",
                 call->id_text, (unsigned)l->listen_port);
    }
    if (q->n >= REVQ_MAX)
        ports_read(call, false);
    arm(call, REVQ_LOOK_MS);
    return 1;
}

void call_rev_queue_kick(qix_call *call)
{
    call_rev_queue *q = call->rev_queue;
    if (!q || q->n == 0)
        return;
    if (q->t) {
        qix_timer_cancel(call->node->loop, q->t);
        q->t = nullptr;
    }
    arm(call, 0); // in a turn of its own, not inside the tunnel that ends a sub-connection
}

void call_rev_queue_drop(qix_call *call, uint32_t listen_id, const char *why)
{
    call_rev_queue *q = call->rev_queue;
    if (!q)
        return;
    int closed = 0;
    uint16_t port = 0;
    for (int i = 0; i < q->n;) {
        if (listen_id && q->c[i].listen_id != listen_id) {
            i++;
            continue;
        }
        if (call_rev_listener *l = listener_of(call, q->c[i].listen_id))
            port = l->listen_port;
        qix_sock_close(q->c[i].fd);
        remove_at(q, i);
        closed++;
    }
    if (closed && listen_id)
        QIX_LOGW("call %s: reverse mapping port %u: %d waiting connection(s) closed (%s)",
                 call->id_text, (unsigned)port, closed, why);
    else if (closed)
        QIX_LOGW("call %s: %d connection(s) waiting on reverse mapping ports closed (%s)",
                 call->id_text, closed, why);
    if (q->n == 0 && q->t) {
        qix_timer_cancel(call->node->loop, q->t);
        q->t = nullptr;
    }
    if (q->n < REVQ_MAX && !call->ended)
        ports_read(call, true);
}

void call_rev_queue_free(qix_call *call)
{
    call_rev_queue *q = call->rev_queue;
    if (!q)
        return;
    call_rev_queue_drop(call, 0, "the session ended");
    free(q);
    call->rev_queue = nullptr;
}
