// The event loop: lifecycle, posting and waking from any thread, the wake step and the plain
// pass of a loop without children. A pass:
//   1. compute the poll time-out from the caller's limit and the earliest timer,
//   2. poll the wake fd and every active watch,
//   3. on a wake: empty the wake fd, run the wake hook and up to POSTS_PER_PASS posted items,
//   4. dispatch readiness by fd (looked up at call time, so callbacks may delete watches),
//   5. fire the due timers.
#include "platform/loop_internal.h"

#include <climits>
#include <cstdlib>
#include <new>

#include "platform/sys.h"

constexpr int POSTS_PER_PASS = 256;

qix_loop *qix_loop_new(void)
{
    if (qix_sys_init() != 0)
        return nullptr;
    qix_loop *loop = new (std::nothrow) qix_loop();
    if (!loop)
        return nullptr;
    loop->wake_fd = loop_wake_open();
    if (loop->wake_fd < 0) {
        delete loop;
        return nullptr;
    }
    loop->now = qix_mono_ms();
    return loop;
}

void qix_loop_free(qix_loop *loop)
{
    if (!loop)
        return;
    for (int32_t i = 0; i < loop->on_free_count; i++)
        loop->on_free[i].fn(loop, loop->on_free[i].arg);
    loop->on_free_count = 0;
    loop_timers_free(loop);
    // Detach the queue under the lock but drop outside it: a drop function may take a lock
    // that a worker holds while it posts to this loop.
    qix_post_item *items;
    {
        std::lock_guard<std::mutex> lk(loop->post_lock);
        items = loop->post_head;
        loop->post_head = loop->post_tail = nullptr;
    }
    while (items) {
        qix_post_item *next = items->next;
        if (items->drop)
            items->drop(items->arg);
        free(items);
        items = next;
    }
    loop_wake_close(loop->wake_fd);
    loop_watches_free(loop);
    free(loop->polls);
    free(loop->poll_owner);
    free(loop->children);
    delete loop;
}

void qix_loop_set_logctx(qix_loop *loop, qix_log_ctx *ctx) { loop->log_ctx = ctx; }

void qix_loop_on_wake(qix_loop *loop, qix_loop_hook fn, void *arg)
{
    loop->wake_hook = fn;
    loop->wake_hook_arg = arg;
}

int qix_loop_on_free(qix_loop *loop, qix_loop_hook fn, void *arg)
{
    if (loop->on_free_count == 4)
        return -1;
    loop->on_free[loop->on_free_count].fn = fn;
    loop->on_free[loop->on_free_count].arg = arg;
    loop->on_free_count++;
    return 0;
}

// Marks the loop and every host above it, then signals the root, whose thread polls for all
// of them. The flags are stored before the signal, so a pass woken by it sees them.
void qix_loop_wake(qix_loop *loop)
{
    qix_loop *root = loop;
    for (qix_loop *l = loop; l; l = l->host) {
        l->woken.store(1, std::memory_order_release);
        root = l;
    }
    loop_wake_signal(root->wake_fd);
}

void qix_loop_stop(qix_loop *loop)
{
    loop->stop.store(1, std::memory_order_release);
    qix_loop_wake(loop);
}

int qix_loop_post_drop(qix_loop *loop, qix_post_cb fn, qix_drop_cb drop, void *arg)
{
    qix_post_item *it = static_cast<qix_post_item *>(malloc(sizeof *it));
    if (!it)
        return -1;
    *it = qix_post_item{fn, drop, arg, nullptr};
    {
        std::lock_guard<std::mutex> lk(loop->post_lock);
        if (loop->post_tail)
            loop->post_tail->next = it;
        else
            loop->post_head = it;
        loop->post_tail = it;
    }
    qix_loop_wake(loop);
    return 0;
}

int qix_loop_post(qix_loop *loop, qix_post_cb fn, void *arg)
{
    return qix_loop_post_drop(loop, fn, nullptr, arg);
}

int64_t qix_loop_now(qix_loop *loop) { return loop->now; }

static qix_post_item *take_post(qix_loop *loop)
{
    std::lock_guard<std::mutex> lk(loop->post_lock);
    qix_post_item *it = loop->post_head;
    if (it) {
        loop->post_head = it->next;
        if (!loop->post_head)
            loop->post_tail = nullptr;
    }
    return it;
}

// The wake hook if a wake came in, then posted work. Past POSTS_PER_PASS items the loop wakes
// itself so that I/O and timers get their turn before the rest.
void loop_wake_step(qix_loop *loop)
{
    if (loop->woken.exchange(0, std::memory_order_acq_rel) && loop->wake_hook)
        loop->wake_hook(loop, loop->wake_hook_arg);
    for (int n = 0; n < POSTS_PER_PASS; n++) {
        qix_post_item *it = take_post(loop);
        if (!it)
            return;
        it->fn(loop, it->arg);
        free(it);
    }
    bool more;
    {
        std::lock_guard<std::mutex> lk(loop->post_lock);
        more = loop->post_head != nullptr;
    }
    if (more)
        qix_loop_wake(loop);
}

int64_t loop_lower_timeout(int64_t timeout_ms, int64_t at, int64_t now)
{
    int64_t wait = at > now ? at - now : 0;
    return timeout_ms < 0 || wait < timeout_ms ? wait : timeout_ms;
}

int64_t loop_timeout(const qix_loop *loop, int64_t timeout_ms, int64_t now)
{
    int64_t due;
    if (timeout_ms < 0)
        timeout_ms = -1;
    return loop_timer_top(loop, &due) ? loop_lower_timeout(timeout_ms, due, now) : timeout_ms;
}

int loop_grow_polls(qix_loop *loop, int64_t needed, int64_t spare)
{
    if (needed <= loop->poll_cap)
        return 0;
    int64_t cap = needed + spare;
    if (cap > INT32_MAX)
        return -1;
    void *polls = realloc(loop->polls, (size_t)cap * sizeof *loop->polls);
    if (!polls)
        return -1;
    loop->polls = static_cast<pollfd *>(polls);
    void *owner = realloc(loop->poll_owner, (size_t)cap * sizeof *loop->poll_owner);
    if (!owner)
        return -1; // the larger poll array is kept; the capacity stays until both grow
    loop->poll_owner = static_cast<int32_t *>(owner);
    loop->poll_cap = (int32_t)cap;
    return 0;
}

int loop_poll(qix_loop *loop, int32_t n, int64_t timeout_ms)
{
    int wait = timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : (int)timeout_ms;
    return poll(loop->polls, (nfds_t)n, wait);
}

static void plain_pass(qix_loop *loop, int timeout_ms)
{
    loop->now = qix_mono_ms();
    int64_t timeout = loop_timeout(loop, timeout_ms, loop->now);
    if (loop_grow_polls(loop, (int64_t)loop->watch_count + 1, LOOP_POLL_SPARE_SLOTS) != 0)
        return;
    loop->polls[0] = pollfd{loop->wake_fd, POLLIN, 0};
    int32_t n = 1 + loop_fill_polls(loop, loop->polls + 1, nullptr, -1);
    if (loop_poll(loop, n, timeout) > 0) {
        loop->now = qix_mono_ms();
        if (loop->polls[0].revents) {
            loop_wake_drain(loop->wake_fd);
            loop_wake_step(loop);
        }
        for (int32_t i = 1; i < n; i++)
            if (loop->polls[i].revents)
                loop_dispatch(loop, loop->polls[i].fd, loop->polls[i].revents);
    }
    loop->now = qix_mono_ms();
    loop_fire_timers(loop);
}

void qix_loop_once(qix_loop *loop, int timeout_ms)
{
    if (loop->child_count > 0)
        loop_host_pass(loop, timeout_ms);
    else
        plain_pass(loop, timeout_ms);
}

void qix_loop_run(qix_loop *loop)
{
    while (!loop->stop.load(std::memory_order_acquire)) {
        loop_wake_step(loop);
        if (loop->child_count > 0)
            loop_host_pass(loop, -1);
        else
            plain_pass(loop, -1);
    }
}
