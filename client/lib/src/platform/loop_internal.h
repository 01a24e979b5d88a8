// Shared by the event loop's files: loop.cpp (passes, posting, waking), loop_timer.cpp (the
// timer heap), loop_watch.cpp (watches and the fd hash), loop_child.cpp (child loops and the
// host pass) and loop_wake_linux.cpp (the wake primitive).
#pragma once
#include <cstdint>
#include <poll.h>

#include "platform/loop.h"

struct qix_post_item {
    qix_post_cb fn;
    qix_drop_cb drop; // null: nothing to release when the loop is freed unrun
    void *arg;
    qix_post_item *next;
};

// Wake primitive: an eventfd, readable while a wake is pending.
int loop_wake_open(void);          // fd, or -1
void loop_wake_signal(int fd);     // any thread; a failure is ignored (the woken flag is set)
void loop_wake_drain(int fd);      // empties it
void loop_wake_close(int fd);

// Timers.
bool loop_timer_top(const qix_loop *loop, int64_t *due); // false when no timer is pending
void loop_fire_timers(qix_loop *loop);
void loop_timers_free(qix_loop *loop); // frees pending timers without calling them

// Watches.
int loop_poll_events(short revents); // poll's result bits -> QIX_EV_* bits
// Appends one pollfd per active watch from out; owner (if not null) gets owner_id for each.
int32_t loop_fill_polls(const qix_loop *loop, pollfd *out, int32_t *owner, int32_t owner_id);
// Calls the callback of fd's watch if fd is still watched at this moment.
void loop_dispatch(qix_loop *loop, int fd, short revents);
void loop_watches_free(qix_loop *loop);

// Passes.
constexpr int32_t LOOP_POLL_SPARE_SLOTS = 64; // the poll array grows to what a pass needs plus this
void loop_wake_step(qix_loop *loop);
int64_t loop_timeout(const qix_loop *loop, int64_t timeout_ms, int64_t now); // -1 = none
int64_t loop_lower_timeout(int64_t timeout_ms, int64_t at, int64_t now);
int loop_grow_polls(qix_loop *loop, int64_t needed, int64_t spare); // 0, or -1
int loop_poll(qix_loop *loop, int32_t n, int64_t timeout_ms);       // poll's result
void loop_host_pass(qix_loop *host, int timeout_ms);
