// A shared runtime: a fixed set of loop threads, each hosting the child loops of engines created
// with the runtime in their options. An engine goes to the slot with the fewest engines (the
// lowest index on a tie) and stays there until it is freed.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "engine/core/engine.h"
#include "platform/sys.h"
#include "platform/thread_signals.h"

struct rt_slot {
    qix_loop *loop = nullptr;
    pthread_t thread = {};
    std::atomic<int32_t> tid{0}; // written by the slot's thread, read by the threads starting engines
    int32_t instances = 0;       // runtime lock
};

struct qix_runtime {
    int32_t count;
    rt_slot *slots;
    std::mutex lock; // guards the instance counts
};

namespace {

void *rt_thread_main(void *arg)
{
    rt_slot *slot = static_cast<rt_slot *>(arg);
    slot->tid.store(qix_thread_id());
    qix_loop_run(slot->loop);
    qix_scratch_trim();
    return nullptr;
}

// Stops and joins the first n slots' threads and frees their loops, then the runtime.
void teardown(qix_runtime *rt, int n)
{
    for (int i = 0; i < n; i++) {
        qix_loop_stop(rt->slots[i].loop);
        pthread_join(rt->slots[i].thread, nullptr);
        qix_loop_free(rt->slots[i].loop);
    }
    delete[] rt->slots;
    delete rt;
}

} // namespace

qix_runtime *qix_runtime_new(int threads)
{
    if (threads < 1) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        threads = cpus > 0 ? (int)cpus : 1;
    }
    qix_runtime *rt = new (std::nothrow) qix_runtime();
    if (!rt)
        return nullptr;
    rt->slots = new (std::nothrow) rt_slot[threads];
    if (!rt->slots) {
        delete rt;
        return nullptr;
    }
    rt->count = threads;
    for (int i = 0; i < threads; i++) {
        rt_slot *s = &rt->slots[i];
        s->loop = qix_loop_new();
        int made = -1;
        if (s->loop) {
            qix_signals_held held;
            made = pthread_create(&s->thread, nullptr, rt_thread_main, s);
        }
        if (made != 0) {
            qix_loop_free(s->loop);
            teardown(rt, i);
            return nullptr;
        }
    }
    for (int i = 0; i < threads; i++)
        while (!rt->slots[i].tid.load())
            qix_sleep_ms(1);
    return rt;
}

qix_loop *qix_runtime_child(qix_runtime *rt, int32_t *slot)
{
    std::lock_guard<std::mutex> hold(rt->lock);
    int best = 0;
    for (int i = 1; i < rt->count; i++)
        if (rt->slots[i].instances < rt->slots[best].instances)
            best = i;
    *slot = best;
    qix_loop *child = qix_loop_new_child(rt->slots[best].loop);
    if (child)
        rt->slots[best].instances++;
    return child;
}

void qix_runtime_leave(qix_runtime *rt, int32_t slot)
{
    std::lock_guard<std::mutex> hold(rt->lock);
    if (slot >= 0 && slot < rt->count && rt->slots[slot].instances > 0)
        rt->slots[slot].instances--;
}

int32_t qix_runtime_slot_tid(qix_runtime *rt, int32_t slot)
{
    return slot >= 0 && slot < rt->count ? rt->slots[slot].tid.load() : 0;
}

int32_t qix_runtime_slots(const qix_runtime *rt) { return rt->count; }

int qix_runtime_free(qix_runtime *rt)
{
    if (!rt)
        return 0;
    {
        std::lock_guard<std::mutex> hold(rt->lock);
        for (int i = 0; i < rt->count; i++)
            if (rt->slots[i].instances)
                return QIX_ESTATE;
    }
    teardown(rt, rt->count);
    return 0;
}
