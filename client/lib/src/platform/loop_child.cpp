// Child loops: loops without a thread or wake fd of their own, driven by a host loop. The host
// pass polls the host's and all children's watches in one poll, then gives each child its
// posted work, its due timers and, once it is stopping, its drain steps, each child's callbacks
// running with the child's log context current. Children live in the host's array from the
// attach step until their drain reports them finished.
#include "platform/loop_internal.h"

#include <cstdlib>
#include <new>

#include "platform/log.h"
#include "platform/sys.h"

constexpr int32_t CHILDREN_FIRST = 16;

qix_loop *qix_loop_new_child(qix_loop *host)
{
    if (!host)
        return nullptr;
    qix_loop *child = new (std::nothrow) qix_loop();
    if (!child)
        return nullptr;
    child->host = host;
    child->wake_fd = -1;
    child->now = qix_mono_ms();
    return child;
}

// Posted to the host: runs on the host's thread.
static void attach_step(qix_loop *host, void *arg)
{
    qix_loop *child = static_cast<qix_loop *>(arg);
    if (host->child_count == host->child_cap) {
        int32_t cap = host->child_cap ? host->child_cap * 2 : CHILDREN_FIRST;
        void *grown = realloc(host->children, (size_t)cap * sizeof *host->children);
        if (!grown) {
            if (child->child_ops.done)
                child->child_ops.done(child, child->child_arg);
            return;
        }
        host->children = static_cast<qix_loop **>(grown);
        host->child_cap = cap;
    }
    host->children[host->child_count++] = child;
    child->attached = 1;
    child->now = qix_mono_ms();
    qix_log_ctx *prev = qix_log_ctx_swap(child->log_ctx);
    if (child->child_ops.start)
        child->child_ops.start(child, child->child_arg);
    qix_log_ctx_swap(prev);
    qix_loop_wake(child);
}

int qix_loop_attach(qix_loop *child, const qix_loop_child_ops *ops, void *arg)
{
    if (!child || !child->host || !ops)
        return -1;
    child->child_ops = *ops;
    child->child_arg = arg;
    return qix_loop_post(child->host, attach_step, child);
}

static bool is_woken(const qix_loop *loop) { return loop->woken.load(std::memory_order_acquire); }
static bool is_stopping(const qix_loop *loop) { return loop->stop.load(std::memory_order_acquire); }

// The poll time-out lowered to when a child next needs the host's attention.
static int64_t children_timeout(const qix_loop *host, int64_t timeout_ms, int64_t now)
{
    for (int32_t i = 0; i < host->child_count; i++) {
        const qix_loop *c = host->children[i];
        if (is_woken(c) || (is_stopping(c) && !c->drain_scheduled)) {
            timeout_ms = loop_lower_timeout(timeout_ms, now, now);
            continue;
        }
        int64_t due;
        if (loop_timer_top(c, &due))
            timeout_ms = loop_lower_timeout(timeout_ms, due, now);
        if (c->drain_scheduled)
            timeout_ms = loop_lower_timeout(timeout_ms, c->next_drain, now);
    }
    return timeout_ms;
}

// Polls the host's and the children's watches; 0, or -1 when the arrays cannot grow.
static int poll_all(qix_loop *host, int64_t timeout_ms)
{
    int64_t needed = 1 + (int64_t)host->watch_count;
    for (int32_t i = 0; i < host->child_count; i++)
        needed += host->children[i]->watch_count;
    if (loop_grow_polls(host, needed, LOOP_POLL_SPARE_SLOTS) != 0)
        return -1;
    host->polls[0] = pollfd{host->wake_fd, POLLIN, 0};
    host->poll_owner[0] = -1;
    int32_t n = 1 + loop_fill_polls(host, host->polls + 1, host->poll_owner + 1, -1);
    for (int32_t k = 0; k < host->child_count; k++)
        n += loop_fill_polls(host->children[k], host->polls + n, host->poll_owner + n, k);
    if (loop_poll(host, n, timeout_ms) <= 0)
        return 0;
    host->now = qix_mono_ms();
    if (host->polls[0].revents)
        loop_wake_drain(host->wake_fd); // the wake step follows in every host pass
    for (int32_t i = 1; i < n; i++) {
        if (!host->polls[i].revents)
            continue;
        qix_loop *owner = host->poll_owner[i] < 0 ? host : host->children[host->poll_owner[i]];
        owner->now = host->now;
        qix_log_ctx *prev = qix_log_ctx_swap(owner->log_ctx);
        loop_dispatch(owner, host->polls[i].fd, host->polls[i].revents);
        qix_log_ctx_swap(prev);
    }
    return 0;
}

// Runs one child's share of the pass; false when its drain finished and it left the array
// (the child at index i is then another one, not yet visited).
static bool visit_child(qix_loop *host, int32_t i)
{
    qix_loop *c = host->children[i];
    qix_log_ctx *prev = qix_log_ctx_swap(c->log_ctx);
    c->now = host->now;
    int64_t due;
    if (loop_timer_top(c, &due) && due <= host->now) {
        if (is_woken(c))
            loop_wake_step(c);
        loop_fire_timers(c);
    } else if (is_woken(c)) {
        loop_wake_step(c);
    }
    if (is_stopping(c) && !c->drain_scheduled) {
        c->drain_scheduled = 1;
        c->next_drain = host->now;
    }
    if (c->drain_scheduled && qix_mono_ms() >= c->next_drain) {
        int64_t d = c->child_ops.drain ? c->child_ops.drain(c, c->child_arg) : -1;
        if (d < 0) {
            qix_log_ctx_swap(prev);
            host->children[i] = host->children[--host->child_count];
            c->attached = 0;
            if (c->child_ops.done)
                c->child_ops.done(c, c->child_arg); // may free the child
            return false;
        }
        int64_t now = qix_mono_ms();
        c->next_drain = d > INT64_MAX - now ? INT64_MAX : now + d;
    }
    qix_log_ctx_swap(prev);
    return true;
}

void loop_host_pass(qix_loop *host, int timeout_ms)
{
    host->now = qix_mono_ms();
    int64_t timeout = loop_timeout(host, timeout_ms, host->now);
    timeout = children_timeout(host, timeout, host->now);
    if (poll_all(host, timeout) != 0)
        return;
    host->now = qix_mono_ms();
    loop_wake_step(host);
    loop_fire_timers(host);
    for (int32_t i = 0; i < host->child_count;)
        if (visit_child(host, i))
            i++;
}
