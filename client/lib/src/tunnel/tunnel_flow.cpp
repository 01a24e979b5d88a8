// Flow control: how many bytes a sub-connection may move and when it wants to be read or
// written.
//   credit  - the peer's grant for what we send; the window - what we let the peer send us,
//             credited back a quarter at a time and doubled (256 KiB .. 4 MiB) whenever the
//             local side has taken everything by then, while the windows of the tunnel's
//             sub-connections together stay within TUN_WINDOWS_MAX_BYTES (what one session may
//             make this side hold, whatever its local sides take);
//   pause   - no reading while the transport holds more than 1 MiB, until a kick finds it at
//             512 KiB or less;
//   groups  - token buckets per direction, refilled to at most one second's worth;
//   budget  - bytes shared through the call; once spent, a throttle rate.
// A bucket or throttle that is empty starts the tunnel's 50 ms rate timer, which re-evaluates
// the limited sub-connections.
#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

constexpr size_t PAUSE_BACKLOG_BYTES = 1048576;
constexpr size_t RESUME_BACKLOG_BYTES = 524288;
constexpr int64_t RATE_TIMER_MS = 50;
constexpr int64_t MS_PER_S = 1000;
constexpr int64_t IDLE_FULL_MS = 86400000; // a day at the highest rate still fits in 64 bits

// ---- events -------------------------------------------------------------------------------------

static uint32_t wanted(qix_sub *s)
{
    const qix_tunnel *t = s->tun;
    switch (s->state) {
    case QIX_SUB_CONNECTING:
        return QIX_EV_WRITE;
    case QIX_SUB_LOCAL_GREETING:
        return QIX_EV_READ;
    case QIX_SUB_OPEN:
    case QIX_SUB_REPLY_WAIT: {
        uint32_t ev = 0;
        if (!s->eof_sent && s->credit >= 1 && !t->paused && !t->broken && place_read_max(s) > 0 &&
            flow_allowance(s, DIR_UP, 1) > 0)
            ev |= QIX_EV_READ;
        if (s->wq_len > 0 && flow_allowance(s, DIR_DOWN, 1) > 0)
            ev |= QIX_EV_WRITE;
        return ev;
    }
    default:
        return 0;
    }
}

void sub_events(qix_sub *s)
{
    uint32_t want = wanted(s);
    if (s->fd >= 0) {
        sub_watch(s, want);
    } else if (s->has_vops) {
        s->events = want;
        if (want && (s->vops.v_ready(s->vctx) & (int)want))
            vpoll_schedule(s->tun);
    } else {
        s->events = want;
    }
    gone_watch(s);
}

void tun_events_all(qix_tunnel *t)
{
    for (qix_sub *s = t->subs; s; s = s->next)
        sub_events(s);
}

// ---- rates --------------------------------------------------------------------------------------

static void rate_timer_fire(qix_loop *, void *arg);

static void rate_timer_start(qix_tunnel *t)
{
    if (!t->rate_timer)
        t->rate_timer = qix_timer_add(t->loop, RATE_TIMER_MS, rate_timer_fire, t);
}

static void group_refill(qix_rate_group *g, int64_t now)
{
    if (now <= g->last_ms)
        return;
    if (now - g->last_ms > IDLE_FULL_MS) {
        // Long idle: the buckets are full whatever they held, and the product below could
        // overflow.
        g->last_ms = now;
        g->tokens[DIR_UP] = g->tokens[DIR_DOWN] = g->rate;
        return;
    }
    int64_t due = (now - g->last_ms) * (int64_t)g->rate;
    if (due < MS_PER_S)
        return;
    g->last_ms = now;
    for (int64_t &tokens : g->tokens) {
        tokens += due / MS_PER_S;
        if (tokens > (int64_t)g->rate)
            tokens = g->rate;
    }
}

static void throttle_refill(qix_tunnel_budget *b, int64_t now)
{
    double rate = (double)b->throttle_rate;
    if (b->throttle_last_ms == 0)
        b->throttle_tokens = rate;
    else if (b->throttle_tokens > rate)
        b->throttle_tokens = rate;
    else
        b->throttle_tokens += (double)(now - b->throttle_last_ms) * rate / MS_PER_S;
    if (b->throttle_tokens > rate)
        b->throttle_tokens = rate;
    b->throttle_last_ms = now;
}

int64_t flow_allowance(qix_sub *s, int dir, int64_t n)
{
    qix_tunnel *t = s->tun;
    int64_t allow = n;
    qix_rate_group *g = s->group;
    int64_t now = qix_mono_ms();
    if (g && g->rate) {
        group_refill(g, now);
        if (g->tokens[dir] < 1) {
            rate_timer_start(t);
            return 0;
        }
        if (g->tokens[dir] < allow)
            allow = g->tokens[dir];
    }
    qix_tunnel_budget *b = t->budget;
    if (b) {
        if (b->remaining >= 1) {
            if (b->remaining < allow)
                allow = b->remaining;
        } else {
            throttle_refill(b, now);
            if (b->throttle_tokens < 1.0) {
                rate_timer_start(t);
                return 0;
            }
            if ((int64_t)b->throttle_tokens < allow)
                allow = (int64_t)b->throttle_tokens;
        }
    }
    return allow;
}

void flow_account(qix_sub *s, int dir, size_t n)
{
    qix_tunnel *t = s->tun;
    if (s->group)
        s->group->tokens[dir] -= (int64_t)n;
    qix_tunnel_budget *b = t->budget;
    if (b) {
        if (b->notify && b->notify_cb) {
            b->notify = 0;
            b->notify_cb(b->notify_arg);
        }
        if (b->remaining > 0)
            b->remaining -= (int64_t)n;
        else
            b->throttle_tokens -= (double)n;
    }
    if (dir == DIR_UP) {
        t->bytes_up += n;
        s->bytes_up += n;
    } else {
        t->bytes_down += n;
        s->bytes_down += n;
        if (s->t_first_byte == 0)
            s->t_first_byte = qix_mono_ms();
    }
}

static void rate_timer_fire(qix_loop *, void *arg)
{
    qix_tunnel *t = static_cast<qix_tunnel *>(arg);
    t->rate_timer = nullptr;
    int64_t now = qix_mono_ms();
    for (int i = 0; i < t->ngroups; i++)
        if (t->groups[i].rate)
            group_refill(&t->groups[i], now);
    for (qix_sub *s = t->subs; s; s = s->next)
        if (s->group || t->budget)
            sub_events(s);
}

qix_rate_group *flow_group(qix_tunnel *t, uint32_t id, int create, uint32_t rate)
{
    for (int i = 0; i < t->ngroups; i++)
        if (t->groups[i].id == id)
            return &t->groups[i];
    if (!create || t->ngroups >= QIX_TUN_MAX_GROUPS)
        return nullptr;
    qix_rate_group *g = &t->groups[t->ngroups++];
    g->id = id;
    g->rate = rate;
    g->tokens[DIR_UP] = g->tokens[DIR_DOWN] = rate;
    g->last_ms = qix_mono_ms();
    return g;
}

void flow_cancel_timers(qix_tunnel *t)
{
    gone_cancel(t);
    if (t->rate_timer) {
        qix_timer_cancel(t->loop, t->rate_timer);
        t->rate_timer = nullptr;
    }
}

// ---- credit and pause ---------------------------------------------------------------------------

int flow_credit_back(qix_sub *s, size_t n)
{
    s->uncredited += (uint32_t)n;
    if (s->uncredited < s->window / 4)
        return 0;
    uint32_t amount = s->uncredited;
    qix_tunnel *t = s->tun;
    if (s->wq_len == 0 && s->window < QIX_TUN_MAX_WINDOW &&
        t->windows + s->window <= TUN_WINDOWS_MAX_BYTES) {
        amount += s->window;
        t->windows += s->window;
        s->window *= 2;
    }
    s->uncredited = 0;
    if (s->tun->broken)
        return 0;
    if (tun_send_credit(s->tun, s->id, amount) < 0)
        return sub_reset(s, QIX_TUN_CLOSE_LOCAL); // without it the peer would stall for good
    return 0;
}

void flow_after_send(qix_tunnel *t)
{
    if (t->paused || !t->io.tun_backlog || t->io.tun_backlog(t->call) <= PAUSE_BACKLOG_BYTES)
        return;
    t->paused = 1;
    tun_events_all(t);
}

void qix_tunnel_kick(qix_tunnel *t)
{
    if (!t || !t->paused)
        return;
    if (t->io.tun_backlog && t->io.tun_backlog(t->call) > RESUME_BACKLOG_BYTES)
        return;
    t->paused = 0;
    tun_events_all(t);
}

// ---- groups, budget, counters -------------------------------------------------------------------

int qix_tunnel_group_count(const qix_tunnel *t, uint32_t group)
{
    int n = 0;
    if (!t || group == 0)
        return 0;
    for (const qix_sub *s = t->subs; s; s = s->next)
        n += s->group && s->group->id == group;
    return n;
}

int qix_tunnel_group_reset(qix_tunnel *t, uint32_t group, const char *reason)
{
    int n = 0;
    if (!t || group == 0)
        return 0;
    tun_busy busy(t);
    for (;;) {
        qix_sub *s = t->subs;
        while (s && !(s->group && s->group->id == group))
            s = s->next;
        if (!s)
            return n;
        sub_set_reason(s, reason);
        sub_reset(s, QIX_TUN_CLOSE_LOCAL);
        n++;
    }
}

int qix_tunnel_sub_reset(qix_tunnel *t, uint32_t id, const char *reason)
{
    qix_sub *s = t ? sub_find_open(t, id) : nullptr;
    if (!s)
        return 0;
    tun_busy busy(t);
    sub_set_reason(s, reason);
    sub_reset(s, QIX_TUN_CLOSE_LOCAL);
    return 1;
}

void qix_tunnel_set_budget(qix_tunnel *t, qix_tunnel_budget *budget)
{
    if (t)
        t->budget = budget;
}

void qix_tunnel_local_bytes(const qix_tunnel *t, uint64_t *up, uint64_t *down)
{
    if (up)
        *up = t ? t->bytes_up : 0;
    if (down)
        *down = t ? t->bytes_down : 0;
}
