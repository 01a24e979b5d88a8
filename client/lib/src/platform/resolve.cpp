// The name resolver. One lock guards the queue, the counters, the per-loop list, every
// record's reference count and every job's cancelled flag; look-ups run outside it.
//
// A job is always in exactly one place: the queue, a worker, its loop's posted-work queue, or
// freed. A worker posts a result while still holding the lock, and the loop-gone hook takes the
// same lock, so no post can reach a loop after its hook has run; the loop's free then drops
// whatever was already posted through the drop function. Lock order: the resolver's lock, then
// a loop's post lock; the loop never calls back into the resolver while holding its own.
#include "platform/resolve.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/loop.h"
#include "platform/thread_signals.h"

struct loop_ref {
    qix_loop *loop;  // null once the loop is freed
    uint32_t refs;   // 1 for the list while the loop lives, plus 1 per job naming it
    loop_ref *next;
};

struct qix_resolve_job {
    loop_ref *ref;
    char host[QIX_RESOLVE_HOST_MAX + 1];
    uint16_t port;
    int hint;
    qix_resolve_cb cb;
    void *arg;
    int cancelled;
    int error;
    int count;
    sockaddr_storage addrs[QIX_RESOLVE_MAX_ADDRS];
    int32_t lens[QIX_RESOLVE_MAX_ADDRS];
    qix_resolve_job *next;
};

static_assert(sizeof(sockaddr_storage) == 128, "address slots are 128 bytes");

struct resolver {
    std::mutex lock;
    std::condition_variable cv;
    qix_resolve_job *head, *tail;
    int active, workers, idle;
    int queued; // jobs in the queue, not yet taken by a worker
    loop_ref *loops;
    qix_resolve_fn fn;
};

// Never freed: workers live as long as the process and may still be waiting at exit.
static resolver *g = new resolver{};

static int sys_lookup(const char *host, const char *service, const addrinfo *hints, addrinfo **res, void *)
{
    return getaddrinfo(host, service, hints, res);
}

static void sys_release(addrinfo *res, void *) { freeaddrinfo(res); }

void qix_resolve_set_fn(const qix_resolve_fn *fn)
{
    std::lock_guard<std::mutex> l(g->lock);
    g->fn = fn ? *fn : qix_resolve_fn{sys_lookup, sys_release, nullptr};
}

// Must hold the lock.
static void unref(loop_ref *r)
{
    if (--r->refs > 0)
        return;
    for (loop_ref **pp = &g->loops; *pp; pp = &(*pp)->next)
        if (*pp == r) {
            *pp = r->next;
            break;
        }
    free(r);
}

static void loop_gone(qix_loop *, void *arg)
{
    std::lock_guard<std::mutex> l(g->lock);
    loop_ref *r = (loop_ref *)arg;
    r->loop = nullptr;
    for (loop_ref **pp = &g->loops; *pp; pp = &(*pp)->next)
        if (*pp == r) {
            *pp = r->next;
            break;
        }
    r->next = nullptr;
    if (--r->refs == 0)
        free(r);
}

static void deliver(qix_loop *, void *arg)
{
    qix_resolve_job *job = (qix_resolve_job *)arg;
    int cancelled;
    {
        std::lock_guard<std::mutex> l(g->lock);
        unref(job->ref);
        cancelled = job->cancelled;
    }
    if (!cancelled)
        job->cb(job, job->error, job->addrs, job->lens, job->count, job->arg);
    free(job);
}

static void drop(void *arg)
{
    qix_resolve_job *job = (qix_resolve_job *)arg;
    {
        std::lock_guard<std::mutex> l(g->lock);
        unref(job->ref);
    }
    free(job);
}

static void resolve(qix_resolve_job *job, const qix_resolve_fn &fn)
{
    char service[8];
    snprintf(service, sizeof service, "%u", (unsigned)job->port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = job->hint;
    addrinfo *res = nullptr;
    int rc = fn.lookup(job->host, service, &hints, &res, fn.arg);
    if (rc != 0) {
        job->error = rc;
        return;
    }
    for (addrinfo *p = res; p && job->count < QIX_RESOLVE_MAX_ADDRS; p = p->ai_next) {
        if (!p->ai_addr || p->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        memcpy(&job->addrs[job->count], p->ai_addr, p->ai_addrlen);
        job->lens[job->count++] = (int32_t)p->ai_addrlen;
    }
    if (res)
        fn.release(res, fn.arg);
    if (job->count == 0)
        job->error = QIX_RESOLVE_NOT_FOUND;
}

static void worker(void)
{
    std::unique_lock<std::mutex> l(g->lock);
    for (;;) {
        g->idle++;
        g->cv.wait(l, [] { return g->head != nullptr; });
        g->idle--;
        qix_resolve_job *job = g->head;
        g->queued--;
        g->head = job->next;
        if (!g->head)
            g->tail = nullptr;
        job->next = nullptr;
        if (!job->cancelled && job->ref->loop) {
            qix_resolve_fn fn = g->fn;
            l.unlock();
            resolve(job, fn);
            l.lock();
        }
        g->active--;
        if (!job->cancelled && job->ref->loop &&
            qix_loop_post_drop(job->ref->loop, deliver, drop, job) == 0)
            continue;
        unref(job->ref);
        free(job);
    }
}

// Must hold the lock. A worker counts as idle until it wakes and takes a job, so several starts
// in a row would all see the same idle worker; only idle workers beyond the queued jobs are
// free for a new one. Otherwise one slow look-up would hold up every later one.
static int ensure_worker(void)
{
    if (g->idle > g->queued || g->workers >= QIX_RESOLVE_WORKERS)
        return 0;
    try {
        qix_signals_held held;
        std::thread(worker).detach();
        g->workers++;
    } catch (...) {
        if (g->workers == 0)
            return -1;
    }
    return 0;
}

qix_resolve_job *qix_resolve_start(qix_loop *loop, const char *host, uint16_t port, int hint,
                                   qix_resolve_cb cb, void *arg)
{
    size_t hl = strlen(host);
    if (hl > (size_t)QIX_RESOLVE_HOST_MAX)
        return nullptr;
    qix_resolve_job *job = (qix_resolve_job *)calloc(1, sizeof *job);
    if (!job)
        return nullptr;
    memcpy(job->host, host, hl + 1);
    job->port = port;
    job->hint = hint;
    job->cb = cb;
    job->arg = arg;
    std::lock_guard<std::mutex> l(g->lock);
    if (!g->fn.lookup)
        g->fn = qix_resolve_fn{sys_lookup, sys_release, nullptr};
    loop_ref *r = g->loops;
    while (r && r->loop != loop)
        r = r->next;
    if (g->active >= QIX_RESOLVE_MAX_ACTIVE)
        goto fail;
    if (!r) {
        r = (loop_ref *)calloc(1, sizeof *r);
        if (!r)
            goto fail;
        *r = loop_ref{loop, 1, nullptr};
        if (qix_loop_on_free(loop, loop_gone, r) != 0) {
            free(r);
            goto fail;
        }
        r->next = g->loops;
        g->loops = r;
    }
    if (ensure_worker() != 0)
        goto fail;
    r->refs++;
    job->ref = r;
    if (g->tail)
        g->tail->next = job;
    else
        g->head = job;
    g->tail = job;
    g->queued++;
    g->active++;
    g->cv.notify_one();
    return job;
fail:
    free(job);
    return nullptr;
}

void qix_resolve_cancel(qix_resolve_job *job)
{
    if (!job)
        return;
    std::lock_guard<std::mutex> l(g->lock);
    job->cancelled = 1;
}

int qix_resolve_active(void)
{
    std::lock_guard<std::mutex> l(g->lock);
    return g->active;
}
