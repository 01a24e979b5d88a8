// One-shot timers: a binary min-heap of timer records ordered by due time, equal due times by
// creation order. Each record knows its heap index, so cancelling is O(log n) in place.
#include "platform/loop_internal.h"

#include <cstdlib>

#include "platform/sys.h"

constexpr int32_t TIMER_HEAP_FIRST = 64;

static bool earlier(const qix_timer *a, const qix_timer *b)
{
    return a->due < b->due || (a->due == b->due && a->seq < b->seq);
}

static void place(qix_loop *loop, int32_t i, qix_timer *t)
{
    loop->heap[i] = t;
    t->heap_idx = i;
}

static void sift_up(qix_loop *loop, int32_t i)
{
    qix_timer *t = loop->heap[i];
    while (i > 0) {
        int32_t parent = (i - 1) / 2;
        if (!earlier(t, loop->heap[parent]))
            break;
        place(loop, i, loop->heap[parent]);
        i = parent;
    }
    place(loop, i, t);
}

static void sift_down(qix_loop *loop, int32_t i)
{
    qix_timer *t = loop->heap[i];
    for (;;) {
        int32_t c = 2 * i + 1;
        if (c >= loop->heap_count)
            break;
        if (c + 1 < loop->heap_count && earlier(loop->heap[c + 1], loop->heap[c]))
            c++;
        if (!earlier(loop->heap[c], t))
            break;
        place(loop, i, loop->heap[c]);
        i = c;
    }
    place(loop, i, t);
}

// Takes the record at i out of the heap; the last element fills the hole.
static void remove_at(qix_loop *loop, int32_t i)
{
    qix_timer *t = loop->heap[i];
    t->heap_idx = -1;
    qix_timer *last = loop->heap[--loop->heap_count];
    if (i < loop->heap_count) {
        place(loop, i, last);
        sift_up(loop, i);
        sift_down(loop, last->heap_idx);
    }
}

qix_timer *qix_timer_add(qix_loop *loop, int64_t delay_ms, qix_timer_cb cb, void *arg)
{
    if (loop->heap_count == loop->heap_cap) {
        int32_t cap = loop->heap_cap ? loop->heap_cap * 2 : TIMER_HEAP_FIRST;
        void *grown = realloc(loop->heap, (size_t)cap * sizeof *loop->heap);
        if (!grown)
            return nullptr;
        loop->heap = static_cast<qix_timer **>(grown);
        loop->heap_cap = cap;
    }
    qix_timer *t = static_cast<qix_timer *>(malloc(sizeof *t));
    if (!t)
        return nullptr;
    int64_t now = qix_mono_ms();
    if (delay_ms < 0)
        delay_ms = 0;
    t->due = delay_ms > INT64_MAX - now ? INT64_MAX : now + delay_ms;
    t->seq = loop->timer_seq++;
    t->cb = cb;
    t->arg = arg;
    place(loop, loop->heap_count++, t);
    sift_up(loop, t->heap_idx);
    return t;
}

void qix_timer_cancel(qix_loop *loop, qix_timer *t)
{
    // A timer out of the heap is firing right now: the loop frees it after its callback.
    if (!t || t->heap_idx < 0)
        return;
    remove_at(loop, t->heap_idx);
    free(t);
}

bool loop_timer_top(const qix_loop *loop, int64_t *due)
{
    if (loop->heap_count == 0)
        return false;
    *due = loop->heap[0]->due;
    return true;
}

// Each callback may add timers (a zero delay fires in this same call) or cancel any.
void loop_fire_timers(qix_loop *loop)
{
    while (loop->heap_count > 0 && loop->heap[0]->due <= qix_mono_ms()) {
        qix_timer *t = loop->heap[0];
        remove_at(loop, 0);
        t->cb(loop, t->arg);
        free(t);
    }
}

void loop_timers_free(qix_loop *loop)
{
    for (int32_t i = 0; i < loop->heap_count; i++)
        free(loop->heap[i]);
    loop->heap_count = 0;
    free(loop->heap);
    loop->heap = nullptr;
    loop->heap_cap = 0;
}
