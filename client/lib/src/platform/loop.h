// The event loop: socket readiness callbacks, one-shot millisecond timers, work posted from
// other threads, and child loops driven by a host loop's thread. All callbacks of a loop and of
// its children run on the host's thread; only posting, waking, stopping and attaching may be
// called from other threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <poll.h>

struct qix_loop;
struct qix_log_ctx;

typedef void (*qix_io_cb)(qix_loop *loop, int fd, int events, void *arg); // events: 1 read, 2 write, 4 error
typedef void (*qix_timer_cb)(qix_loop *loop, void *arg);
typedef void (*qix_post_cb)(qix_loop *loop, void *arg);
typedef void (*qix_drop_cb)(void *arg);
typedef void (*qix_loop_hook)(qix_loop *loop, void *arg);

enum { QIX_EV_READ = 1, QIX_EV_WRITE = 2, QIX_EV_ERROR = 4 };

// Operations of a child loop, run by its host: start once attached, drain while stopping
// (returns the delay in ms before the next drain, negative once finished), done once after.
struct qix_loop_child_ops {
    void (*start)(qix_loop *child, void *arg);
    int64_t (*drain)(qix_loop *child, void *arg);
    void (*done)(qix_loop *child, void *arg);
};

struct qix_timer {
    int64_t due;      // monotonic ms
    uint64_t seq;     // orders equal due times by creation
    qix_timer_cb cb;
    void *arg;
    int32_t heap_idx; // -1 once out of the heap
};

struct qix_watch {
    qix_io_cb cb;
    void *arg;
    uint32_t active;
    uint32_t fd;
    uint32_t mask; // bit 1 read, bit 2 write
};

struct qix_post_item;

struct qix_loop {
    qix_watch *watches;
    int32_t watch_count; // entries in use, holes included
    qix_timer **heap;
    int32_t heap_count, heap_cap;
    uint64_t timer_seq;
    int64_t now;         // cached monotonic ms
    std::atomic<int32_t> stop;
    std::atomic<int32_t> woken; // set by any thread; taken by the loop thread with one exchange
    qix_loop_hook wake_hook;    // run at the start of the first step after a wake
    void *wake_hook_arg;
    int wake_fd;         // eventfd the loop polls; -1 in a child
    std::mutex post_lock; // guards post_head and post_tail
    qix_post_item *post_head, *post_tail;
    struct { qix_loop_hook fn; void *arg; } on_free[4];
    int32_t on_free_count;
    int32_t watch_cap;
    pollfd *polls;
    int32_t poll_cap;
    int32_t *fd_slots; // 0 empty, -1 deleted, k > 0 watch entry k-1
    int32_t fd_slot_count, fd_deleted;
    qix_loop **children;
    int32_t child_count, child_cap;
    int32_t *poll_owner; // per poll slot: -1 this loop, k child k
    qix_loop *host;
    qix_loop_child_ops child_ops;
    void *child_arg;
    qix_log_ctx *log_ctx;
    int32_t drain_scheduled;
    int64_t next_drain;
    int32_t attached;
};

qix_loop *qix_loop_new(void);
qix_loop *qix_loop_new_child(qix_loop *host);
int qix_loop_attach(qix_loop *child, const qix_loop_child_ops *ops, void *arg); // 0, or -1
void qix_loop_set_logctx(qix_loop *loop, qix_log_ctx *ctx);
void qix_loop_on_wake(qix_loop *loop, qix_loop_hook fn, void *arg);
// Runs the on-free hooks, frees pending timers uncalled, drops unrun posted work (drop
// functions called outside the post lock), closes the wake fd. Null is ignored. A child is
// not detached from its host: free it only after its done callback.
void qix_loop_free(qix_loop *loop);

int qix_loop_add(qix_loop *loop, int fd, int mask, qix_io_cb cb, void *arg); // 0, or -1
int qix_loop_mod(qix_loop *loop, int fd, int mask);                         // 0, or -1 if unknown
void qix_loop_del(qix_loop *loop, int fd);

// One-shot timer due delay_ms from now (negative counts as 0); null if memory runs out. The
// record is freed after its callback has run; cancelling it from inside that callback is a no-op.
qix_timer *qix_timer_add(qix_loop *loop, int64_t delay_ms, qix_timer_cb cb, void *arg);
void qix_timer_cancel(qix_loop *loop, qix_timer *t);

int qix_loop_post(qix_loop *loop, qix_post_cb fn, void *arg); // any thread; 0, or -1
int qix_loop_post_drop(qix_loop *loop, qix_post_cb fn, qix_drop_cb drop, void *arg);
int qix_loop_on_free(qix_loop *loop, qix_loop_hook fn, void *arg); // 0, or -1 past 4 hooks
void qix_loop_wake(qix_loop *loop); // any thread
void qix_loop_stop(qix_loop *loop); // any thread
void qix_loop_once(qix_loop *loop, int timeout_ms); // one pass; -1 = no time-out
void qix_loop_run(qix_loop *loop);                  // passes until stopped
int64_t qix_loop_now(qix_loop *loop);
