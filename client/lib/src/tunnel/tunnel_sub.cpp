// Sub-connections: opening, the local side's reads and writes, half-close, reset and free, and
// the polling of virtual endpoints.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

constexpr size_t WQ_START_BYTES = 16384;
constexpr int VPOLL_MAX_ROUNDS = 64;
constexpr uint32_t NO_TIME = 4294967295u;

// ---- records ------------------------------------------------------------------------------------

qix_sub *sub_find(const qix_tunnel *t, uint32_t id)
{
    for (qix_sub *s = t->subs; s; s = s->next)
        if (s->id == id)
            return s;
    return nullptr;
}

qix_sub *sub_find_open(const qix_tunnel *t, uint32_t id)
{
    for (qix_sub *s = t->subs; s; s = s->next)
        if (s->open_id == id)
            return s;
    return nullptr;
}

qix_sub *sub_new(qix_tunnel *t, uint32_t id, int peer_opened)
{
    qix_sub *s = static_cast<qix_sub *>(calloc(1, sizeof *s));
    if (!s)
        return nullptr;
    s->tun = t;
    s->id = s->open_id = id;
    s->fd = -1;
    s->peer_opened = peer_opened ? 1 : 0;
    s->credit = t->peer_window;
    s->window = QIX_TUN_INIT_WINDOW;
    s->t_open = qix_mono_ms();
    t->windows += s->window;
    s->next = t->subs;
    t->subs = s;
    t->nsubs++;
    return s;
}

void sub_set_reason(qix_sub *s, const char *reason)
{
    if (!s->reason[0] && reason)
        snprintf(s->reason, sizeof s->reason, "%s", reason);
}

static void unlink_sub(qix_sub *s)
{
    qix_tunnel *t = s->tun;
    if (s->flush_due)
        for (qix_sub **pp = &t->flush_head; *pp; pp = &(*pp)->flush_next)
            if (*pp == s) {
                *pp = s->flush_next;
                break;
            }
    for (qix_sub **pp = &t->subs; *pp; pp = &(*pp)->next)
        if (*pp == s) {
            *pp = s->next;
            t->nsubs--;
            t->windows -= s->window;
            return;
        }
}

static uint32_t ms_since_open(const qix_sub *s, int64_t at)
{
    if (at == 0)
        return NO_TIME;
    int64_t d = at - s->t_open;
    return d < 0 ? 0 : d >= (int64_t)NO_TIME ? NO_TIME - 1 : (uint32_t)d;
}

// Frees the sub-connection: its timer, look-up and socket (with a reset on abort) or its virtual
// endpoint (told once), then reports the figures of one this side opened.
void sub_free(qix_sub *s, int abort)
{
    qix_tunnel *t = s->tun;
    const char *reason = s->reason[0] ? s->reason
                         : abort      ? "local_reset"
                         : s->closed_first == 2 ? "peer_closed"
                                                : "local_closed";
    char why[REASON_MAX];
    snprintf(why, sizeof why, "%s", reason);
    char target[sizeof s->target];
    snprintf(target, sizeof target, "%s", s->target);
    qix_sublink_stats st = {s->bytes_up, s->bytes_down, ms_since_open(s, s->t_established),
                            ms_since_open(s, s->t_first_byte), why, target};
    int report = !s->peer_opened && !s->rev_match;
    uint32_t id = s->open_id;

    unlink_sub(s);
    far_release(s);
    place_drop(s);
    if (s->fd >= 0) {
        if (s->events)
            qix_loop_del(t->loop, s->fd);
        tsock_close(s->fd, abort);
    }
    if (s->has_vops && s->vops.v_closed)
        s->vops.v_closed(s->vctx, abort);
    free(s->wq);
    free(s);
    if (report && t->io.tun_sublink_done)
        t->io.tun_sublink_done(t->call, id, &st);
}

int sub_reset(qix_sub *s, int close_reason)
{
    tun_send_close(s->tun, s->id, close_reason);
    sub_free(s, 1);
    return SUB_GONE;
}

// After a call into a virtual endpoint, which may have closed this sub-connection or freed the
// whole tunnel (its memory lasts until the entry point returns): whether it is still there.
static int survived(const qix_tunnel *t, const qix_sub *s, uint32_t id)
{
    for (const qix_sub *o = t->subs; o; o = o->next)
        if (o == s && o->id == id)
            return 1;
    return 0;
}

// ---- the write queue ----------------------------------------------------------------------------

int sub_queue(qix_sub *s, const uint8_t *data, size_t len)
{
    if (s->wq_off && s->wq_off + s->wq_len + len > s->wq_cap) {
        memmove(s->wq, s->wq + s->wq_off, s->wq_len);
        s->wq_off = 0;
    }
    if (s->wq_len + len > s->wq_cap) {
        size_t cap = s->wq_cap ? s->wq_cap : WQ_START_BYTES;
        while (cap < s->wq_len + len)
            cap *= 2;
        uint8_t *b = static_cast<uint8_t *>(realloc(s->wq, cap));
        if (!b)
            return -1;
        s->wq = b;
        s->wq_cap = cap;
    }
    memcpy(s->wq + s->wq_off + s->wq_len, data, len);
    s->wq_len += len;
    return 0;
}

int sub_maybe_done(qix_sub *s)
{
    if (s->eof_sent && s->peer_fin && s->wq_len == 0 && s->shut) {
        sub_free(s, 0);
        return SUB_GONE;
    }
    return 0;
}

// Writes the queue within the down allowance; shuts the local send side once the peer's FIN is
// in and everything was written.
int sub_flush(qix_sub *s)
{
    qix_tunnel *t = s->tun;
    uint32_t id = s->id;
    while (s->wq_len > 0) {
        int64_t allow = flow_allowance(s, DIR_DOWN, (int64_t)s->wq_len);
        if (allow <= 0)
            break;
        const uint8_t *p = s->wq + s->wq_off;
        int r;
        if (s->fd >= 0) {
            r = tsock_write(s->fd, p, (size_t)allow);
        } else if (s->has_vops) {
            r = s->vops.v_write(s->vctx, p, (size_t)allow);
            if (!survived(t, s, id))
                return SUB_GONE;
        } else {
            break; // far side still connecting
        }
        if (r < 0)
            return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
        if (r == 0)
            break;
        s->wq_off += (size_t)r;
        s->wq_len -= (size_t)r;
        if (s->wq_len == 0)
            s->wq_off = 0;
        flow_account(s, DIR_DOWN, (size_t)r);
        if (flow_credit_back(s, (size_t)r) == SUB_GONE)
            return SUB_GONE;
    }
    if (s->wq_len == 0 && s->peer_fin && !s->shut && (s->fd >= 0 || s->has_vops)) {
        s->shut = 1;
        if (s->fd >= 0) {
            tsock_shut_wr(s->fd);
        } else if (s->vops.v_shutdown) {
            s->vops.v_shutdown(s->vctx);
            if (!survived(t, s, id))
                return SUB_GONE;
        }
    }
    return sub_maybe_done(s);
}

static void flush_due_run(qix_loop *, void *arg)
{
    qix_tunnel *t = static_cast<qix_tunnel *>(arg);
    t->flush_timer = nullptr;
    tun_busy busy(t);
    while (t->flush_head && !t->freed) {
        qix_sub *s = t->flush_head;
        t->flush_head = s->flush_next;
        s->flush_next = nullptr;
        s->flush_due = 0;
        if (sub_flush(s) != SUB_GONE)
            sub_events(s);
    }
}

int sub_flush_soon(qix_sub *s)
{
    if (s->fd < 0 || s->wq_len >= SUB_FLUSH_NOW) // a virtual endpoint's write is no system call
        return sub_flush(s);
    if (s->flush_due)
        return 0;
    qix_tunnel *t = s->tun;
    if (!t->flush_timer && !(t->flush_timer = qix_timer_add(t->loop, 0, flush_due_run, t)))
        return sub_flush(s);
    s->flush_due = 1;
    s->flush_next = t->flush_head;
    t->flush_head = s;
    return 0;
}

// ---- the local side's reads ---------------------------------------------------------------------

int sub_send_fin(qix_sub *s)
{
    if (s->closed_first == 0)
        s->closed_first = 1;
    s->eof_sent = 1;
    uint8_t unit[QIX_TUN_DATA_HDR];
    if (tun_send_unit(s->tun, s->id, unit, 0) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_LOCAL); // the peer would wait for an end that never comes
    return 0;
}

// One read of at most min(credit, 4 x 16384, allowance) bytes, sent as data units of at most
// 16384 bytes each. A bulk sender keeps the socket readable: a larger read saves system calls,
// the polls of every socket between them, and the window updates that each read sends back.
static int read_local(qix_sub *s)
{
    qix_tunnel *t = s->tun;
    int64_t most = place_read_max(s); // until the reply, no more than is kept to be sent again
    int64_t want = s->credit < most ? s->credit : most;
    int64_t n = want > 0 ? flow_allowance(s, DIR_UP, want) : 0;
    if (n <= 0)
        return 0;
    uint8_t *payload = t->unit + QIX_TUN_DATA_HDR;
    int r;
    if (s->fd >= 0) {
        r = tsock_read(s->fd, payload, (size_t)n);
        if (r == -1)
            return 0;
        if (r < 0)
            return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
    } else {
        if (!s->has_vops)
            return 0;
        // A virtual endpoint is asked for a unit at most at a time; for more while each fills it.
        uint32_t id = s->id;
        r = 0;
        for (int64_t want = 0; r < n; r += want) {
            want = n - r < (int64_t)QIX_TUN_UNIT_MAX ? n - r : (int64_t)QIX_TUN_UNIT_MAX;
            int k = s->vops.v_read(s->vctx, payload + r, (size_t)want);
            if (!survived(t, s, id))
                return SUB_GONE;
            if (k <= 0 || k < want) {
                if (k < 0 && r == 0)
                    return 0; // nothing available now
                r += k > 0 ? k : 0; // an end after data is read again next time
                break;
            }
        }
    }
    if (r == 0) {
        if (sub_send_fin(s) == SUB_GONE)
            return SUB_GONE;
        return sub_maybe_done(s);
    }
    place_keep(s, payload, (size_t)r); // before the ids below write over it
    // Each unit's id goes in front of its payload, over the end of the unit before it: the
    // transport has taken a copy of that one by then. A unit the transport refuses would leave a
    // hole in the byte stream: reset instead.
    for (int off = 0; off < r; off += (int)QIX_TUN_UNIT_MAX) {
        size_t len = (size_t)(r - off) < QIX_TUN_UNIT_MAX ? (size_t)(r - off) : QIX_TUN_UNIT_MAX;
        if (tun_send_unit(t, s->id, payload + off - QIX_TUN_DATA_HDR, len) < 0)
            return sub_reset(s, QIX_TUN_CLOSE_LOCAL);
    }
    if (s->look_reply) // a -D opener: its client's request goes by
        socks_note_request(s, payload, (size_t)r);
    s->credit -= r;
    flow_account(s, DIR_UP, (size_t)r);
    flow_after_send(t);
    return 0;
}

static void fd_cb(qix_loop *, int, int events, void *arg)
{
    qix_sub *s = static_cast<qix_sub *>(arg);
    tun_busy busy(s->tun);
    sub_io(s, events);
}

void sub_io(qix_sub *s, int events)
{
    int ev = events & (int)s->events;
    if (ev == 0 || (events & QIX_EV_ERROR))
        ev = (int)s->events; // a hang-up or error: let the call that wanted something find it
    switch (s->state) {
    case QIX_SUB_CONNECTING:
        if ((ev & QIX_EV_WRITE) && far_connected(s) == SUB_GONE)
            return;
        break;
    case QIX_SUB_LOCAL_GREETING:
        if ((ev & QIX_EV_READ) && socks_local_greeting(s) == SUB_GONE)
            return;
        break;
    case QIX_SUB_OPEN:
    case QIX_SUB_REPLY_WAIT:
        if ((ev & QIX_EV_WRITE) && sub_flush(s) == SUB_GONE)
            return;
        if ((ev & QIX_EV_READ) && read_local(s) == SUB_GONE)
            return;
        break;
    default:
        break;
    }
    sub_events(s);
}

// Registers, changes or removes the socket's watch for the wanted events.
void sub_watch(qix_sub *s, uint32_t want)
{
    qix_tunnel *t = s->tun;
    if (want == s->events)
        return;
    if (s->events == 0)
        qix_loop_add(t->loop, s->fd, (int)want, fd_cb, s);
    else if (want == 0)
        qix_loop_del(t->loop, s->fd);
    else
        qix_loop_mod(t->loop, s->fd, (int)want);
    s->events = want;
}

// ---- opening ------------------------------------------------------------------------------------

static int open_sub(qix_tunnel *t, int fd, const qix_tunnel_vops *ops, void *ctx, int local_socks,
                    const char *host, uint16_t port, uint32_t group, uint32_t rate)
{
    if (!t || !qix_tunnel_is_ready(t) || t->next_id > QIX_TUN_ID_LIMIT)
        return -1;
    if (t->nsubs >= t->peer_max_sublinks) // those the peer opened count too
        return -1;
    if (group && !flow_group(t, group, 0, 0) && t->ngroups >= QIX_TUN_MAX_GROUPS)
        return -1;
    uint8_t req[QIX_TUN_DATA_HDR + 3 + 6 + 1 + QIX_TUN_HOST_MAX + 2];
    int req_len = 0;
    if (!local_socks && (req_len = socks_build_request(host ? host : "", port, req + QIX_TUN_DATA_HDR)) < 0)
        return -1;
    if (fd >= 0 && tsock_prepare(fd) < 0)
        return -1;
    qix_sub *s = sub_new(t, t->next_id, 0);
    if (!s)
        return -1;
    if (!local_socks && tun_send_unit(t, s->id, req, (size_t)req_len) < 0) {
        unlink_sub(s); // never seen by the peer: no close, no report, the socket stays the caller's
        free(s);
        return -1;
    }
    if (!local_socks)
        place_keep_request(s, req + QIX_TUN_DATA_HDR, (size_t)req_len); // without: no second try
    t->next_id += 2;
    s->fd = fd;
    if (ops) {
        s->vops = *ops;
        s->vctx = ctx;
        s->has_vops = 1;
    }
    if (group) {
        s->group = flow_group(t, group, 1, rate);
        s->group->rate = rate; // each open sets the rate of the whole group
    }
    if (local_socks) {
        s->state = QIX_SUB_LOCAL_GREETING;
        socks_deadline(s, TUN_GREETING_MS);
    } else {
        s->credit -= req_len;
        s->state = QIX_SUB_REPLY_WAIT;
        socks_deadline(s, TUN_REPLY_MS);
    }
    sub_events(s);
    return (int)s->id;
}

int qix_tunnel_open(qix_tunnel *t, int fd, int local_socks, const char *host, uint16_t port)
{
    return fd < 0 ? -1 : open_sub(t, fd, nullptr, nullptr, local_socks, host, port, 0, 0);
}

int qix_tunnel_open_rated(qix_tunnel *t, int fd, int local_socks, const char *host, uint16_t port,
                          uint32_t group, uint32_t rate)
{
    return fd < 0 ? -1 : open_sub(t, fd, nullptr, nullptr, local_socks, host, port, group, rate);
}

int qix_tunnel_open_v(qix_tunnel *t, const qix_tunnel_vops *ops, void *ctx, const char *host,
                      uint16_t port)
{
    if (!ops || !ops->v_read || !ops->v_write || !ops->v_ready)
        return -1;
    return open_sub(t, -1, ops, ctx, 0, host, port, 0, 0);
}

// ---- virtual endpoints --------------------------------------------------------------------------

void qix_tunnel_vclose(qix_tunnel *t, uint32_t id, int abort)
{
    qix_sub *s = t ? sub_find_open(t, id) : nullptr;
    if (!s || !s->has_vops)
        return;
    tun_busy busy(t);
    s->has_vops = 0; // detached: v_closed is not called
    if (abort) {
        sub_set_reason(s, "local_reset");
        sub_reset(s, QIX_TUN_CLOSE_LOCAL);
        return;
    }
    if (!s->eof_sent && sub_send_fin(s) == SUB_GONE)
        return;
    if (s->peer_fin && s->wq_len == 0) {
        sub_free(s, 0);
        return;
    }
    sub_reset(s, QIX_TUN_CLOSE_LOCAL); // nowhere left to write what the peer still sends
}

static void vpoll(qix_loop *, void *arg);

void vpoll_schedule(qix_tunnel *t)
{
    if (t->vpoll_timer || t->in_poll || t->broken)
        return;
    t->vpoll_timer = qix_timer_add(t->loop, 0, vpoll, t);
}

void qix_tunnel_vkick(qix_tunnel *t, uint32_t)
{
    if (t)
        vpoll_schedule(t);
}

// What a round of the poll can change on a sub-connection; equal before and after means the
// endpoint said it was ready yet nothing moved.
struct vmark {
    uint64_t moved;
    size_t queued;
    int state;
    uint8_t eof_sent, shut;
};

static vmark mark_of(const qix_sub *s)
{
    return vmark{s->bytes_up + s->bytes_down, s->wq_len, s->state, s->eof_sent, s->shut};
}

static int same_mark(const vmark &a, const vmark &b)
{
    return a.moved == b.moved && a.queued == b.queued && a.state == b.state && a.eof_sent == b.eof_sent &&
           a.shut == b.shut;
}

// Rounds over the virtual sub-connections whose readiness meets their wanted events, until a
// round moves nothing (at most 64; more work left schedules another poll). An endpoint that
// says it is ready but takes or gives nothing (a stack whose queue is full although its buffer
// has room) waits for its own kick rather than spinning the loop.
static void vpoll(qix_loop *, void *arg)
{
    qix_tunnel *t = static_cast<qix_tunnel *>(arg);
    t->vpoll_timer = nullptr;
    tun_busy busy(t);
    t->in_poll = 1;
    std::vector<uint32_t> ids;
    int worked = 0;
    for (int round = 0; round < VPOLL_MAX_ROUNDS && !t->freed; round++) {
        ids.clear();
        for (qix_sub *s = t->subs; s; s = s->next)
            if (s->has_vops && s->events)
                ids.push_back(s->id);
        worked = 0;
        for (uint32_t id : ids) {
            qix_sub *s = sub_find(t, id);
            if (!s || !s->has_vops)
                continue;
            int ready = s->vops.v_ready(s->vctx) & (int)s->events;
            if (!ready)
                continue;
            vmark before = mark_of(s);
            sub_io(s, ready);
            if (t->freed)
                break;
            s = sub_find(t, id);
            if (!s || !same_mark(before, mark_of(s)))
                worked = 1;
        }
        if (!worked)
            break;
    }
    t->in_poll = 0;
    if (worked && !t->freed)
        vpoll_schedule(t);
}
