// How a public call reaches the engine thread. A call from another thread posts its body as a
// job and waits on the instance's condition variable; a call from the engine thread runs at
// once; while the engine is not running the caller runs the body itself under the exclusive
// flag, one caller at a time. Every waiter re-checks its condition after each wake-up.
//
// Lock order: the API lock is never held while a body runs, while the engine runs or while a
// thread is joined.
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "engine/core/engine.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "platform/thread_signals.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

// Counts the caller in; -3 while the engine is being destroyed.
int enter(qix_engine *e)
{
    e->api->in_flight.fetch_add(1);
    Lock lk(e->api->lock);
    if (!e->api->destroying)
        return 0;
    e->api->in_flight.fetch_sub(1);
    e->api->cv.notify_all();
    return QIX_ESTATE;
}

int leave(qix_engine *e, int result)
{
    Lock lk(e->api->lock);
    e->api->in_flight.fetch_sub(1);
    e->api->cv.notify_all();
    return result;
}

int run_body(qix_engine *e, qix_api_body body, void *arg)
{
    qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
    int r = body(e, arg);
    qix_log_ctx_swap(prev);
    return r;
}

void job_run(qix_loop *, void *arg)
{
    qix_api_job *job = static_cast<qix_api_job *>(arg);
    qix_engine *e = job->e;
    Lock lk(e->api->lock);
    if (job->state == 1) {
        free(job);
        return;
    }
    int ended = e->ended;
    lk.unlock();
    int result = ended ? QIX_ESTATE : job->body(e, job->arg);
    lk.lock();
    job->result = result;
    if (ended)
        job->state = -1;
    job->done = 1;
    // Told after the unlock, so that the woken caller does not wait again for the lock this thread
    // still holds (the engine outlives the job: its loop is running it).
    lk.unlock();
    e->api->cv.notify_all();
}

void job_drop(void *arg)
{
    qix_api_job *job = static_cast<qix_api_job *>(arg);
    qix_engine *e = job->e;
    Lock lk(e->api->lock);
    if (job->state == 1) {
        free(job);
        return;
    }
    job->done = 1;
    job->state = -1;
    e->api->cv.notify_all();
}

int post(qix_engine *e, qix_api_body body, void *arg)
{
    qix_api_job *job = static_cast<qix_api_job *>(calloc(1, sizeof *job));
    if (!job)
        return QIX_ENOMEM;
    job->e = e;
    job->body = body;
    job->arg = arg;
    if (qix_loop_post_drop(e->loop, job_run, job_drop, job) < 0) {
        free(job);
        return QIX_ENOMEM;
    }
    Lock lk(e->api->lock);
    while (!job->done) {
        if (!e->running) {
            job->state = 1; // job_run or job_drop frees it
            return QIX_ESTATE;
        }
        e->api->cv.wait(lk);
    }
    int state = job->state, result = job->result;
    lk.unlock();
    free(job);
    return state < 0 ? QIX_ESTATE : result;
}

// may_post 0: a caller on another thread than the running engine's gets QIX_EFULL instead.
int dispatch(qix_engine *e, qix_api_body body, void *arg, bool may_post = true)
{
    int32_t tid = qix_thread_id();
    Lock lk(e->api->lock);
    for (;;) {
        if (e->running) {
            if (e->engine_tid != tid) {
                lk.unlock();
                return may_post ? post(e, body, arg) : QIX_EFULL;
            }
            int ended = e->ended;
            lk.unlock();
            return ended ? QIX_ESTATE : run_body(e, body, arg);
        }
        if (e->excl && e->excl_tid == tid) {
            int ended = e->ended;
            lk.unlock();
            return ended ? QIX_ESTATE : run_body(e, body, arg);
        }
        if (!e->excl) {
            e->excl = 1;
            e->excl_tid = tid;
            int ended = e->ended;
            lk.unlock();
            int r = ended ? QIX_ESTATE : run_body(e, body, arg);
            lk.lock();
            e->excl = 0;
            e->excl_tid = 0;
            e->api->cv.notify_all();
            return r;
        }
        e->api->cv.wait(lk);
    }
}

// Must hold the API lock: waits while another thread runs a body exclusively.
void wait_exclusive(qix_engine *e, Lock &lk, int32_t tid)
{
    while (e->excl && e->excl_tid != tid)
        e->api->cv.wait(lk);
}

// Must hold the API lock: 1 when the engine may start running now (not started before, no stop
// asked, not inside a body run exclusively, not on a runtime when that is refused).
bool may_run(qix_engine *e, Lock &lk, int32_t tid, bool refuse_runtime)
{
    wait_exclusive(e, lk, tid);
    return !(e->started || e->stop_req || e->excl || (refuse_runtime && e->runtime));
}

void run_done(qix_engine *e)
{
    Lock lk(e->api->lock);
    e->running = 0;
    e->engine_tid = 0;
    e->api->cv.notify_all();
}

void *thread_main(void *arg)
{
    qix_engine *e = static_cast<qix_engine *>(arg);
    qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
    {
        Lock lk(e->api->lock);
        e->engine_tid = qix_thread_id();
    }
    qix_engine_run(e);
    qix_scratch_trim();
    run_done(e);
    qix_log_ctx_swap(prev);
    return nullptr;
}

void rt_start(qix_loop *, void *arg) { qix_engine_begin(static_cast<qix_engine *>(arg)); }

int64_t rt_end(qix_loop *, void *arg) { return qix_engine_end_step(static_cast<qix_engine *>(arg)); }

void rt_done(qix_loop *, void *arg) { run_done(static_cast<qix_engine *>(arg)); }

void free_words(char **owned, const char **words, int argc)
{
    for (int i = 0; owned && i < argc; i++)
        if (owned[i]) {
            qix_wipe(owned[i], strlen(owned[i]));
            free(owned[i]);
        }
    free(owned);
    free(words);
}

// The command line's words, copied so that the interpreter may reorder them and wiped after. A
// module command that answers later keeps them until its answer: the record is then freed by
// the answer (engine thread), never by the caller.
struct cmd_words {
    char **owned;
    const char **words;
    int argc;
    qix_cmd_done done;
    void *user;
    int32_t held;     // a pending command owns the record
    int32_t answered;
};

void cmd_words_free(cmd_words *w)
{
    free_words(w->owned, w->words, w->argc);
    free(w);
}

// The done callback a module receives: the caller's, then the words go once the command waits.
void pending_done(void *arg, int code, const char *text)
{
    cmd_words *w = static_cast<cmd_words *>(arg);
    if (w->done)
        w->done(w->user, code, text);
    w->answered = 1;
    if (w->held)
        cmd_words_free(w);
}

struct cmd_args {
    cmd_words *w;
    int32_t pending; // set on the engine thread; the caller reads it once dispatch returned
};

int c_run(qix_engine *e, void *arg)
{
    cmd_args *c = static_cast<cmd_args *>(arg);
    cmd_words *w = c->w;
    qix_out out = {};
    int code = qix_cmd_run(e, w->argc, w->words, &out, pending_done, w);
    if (code >= 0 && w->done) {
        if (out.failed)
            w->done(w->user, 1, "no memory");
        else
            w->done(w->user, code, out.data ? out.data : "");
    }
    if (code < 0 && !w->answered) {
        w->held = 1;
        c->pending = 1;
    }
    if (out.data)
        qix_wipe(out.data, out.len);
    qix_out_free(&out);
    return 0;
}

} // namespace

const qix_loop_child_ops rt_fns = {rt_start, rt_end, rt_done};

int32_t qix_thread_id(void) { return (int32_t)gettid(); }

int qix_api_init(qix_engine *e)
{
    e->api = new (std::nothrow) qix_api_sync();
    return e->api ? 0 : -1;
}

void qix_api_fini(qix_engine *e)
{
    delete e->api;
    e->api = nullptr;
}

void qix_api_lock(qix_engine *e) { e->api->lock.lock(); }

void qix_api_unlock(qix_engine *e) { e->api->lock.unlock(); }

int qix_api_op(qix_engine *e, qix_api_body body, void *arg)
{
    if (!e)
        return QIX_EARG;
    if (enter(e) < 0)
        return QIX_ESTATE;
    return leave(e, dispatch(e, body, arg));
}

int qix_api_op_here(qix_engine *e, qix_api_body body, void *arg)
{
    if (!e)
        return QIX_EARG;
    if (enter(e) < 0)
        return QIX_ESTATE;
    return leave(e, dispatch(e, body, arg, false));
}

int qix_api_enter(qix_engine *e) { return enter(e); }

int qix_api_leave(qix_engine *e, int result) { return leave(e, result); }

int qix_start(qix_engine *e)
{
    if (!e)
        return QIX_EARG;
    if (enter(e) < 0)
        return QIX_ESTATE;
    Lock lk(e->api->lock);
    if (!may_run(e, lk, qix_thread_id(), false)) {
        lk.unlock();
        return leave(e, QIX_ESTATE);
    }
    e->started = 1;
    e->running = 1;
    if (!e->runtime) {
        // The thread records itself under this lock, so the handle is stored before it can end.
        e->engine_tid = 0;
        int made;
        {
            qix_signals_held held;
            made = pthread_create(&e->thread, nullptr, thread_main, e);
        }
        if (made != 0) {
            e->started = 0;
            e->running = 0;
            e->api->cv.notify_all();
            lk.unlock();
            return leave(e, QIX_ENOTMADE);
        }
        e->has_thread = 1;
        lk.unlock();
        return leave(e, 0);
    }
    // Running and the engine thread in one hold: a call from the runtime's thread in between
    // would otherwise post to its own loop and wait for itself.
    e->engine_tid = qix_runtime_slot_tid(e->runtime, e->slot);
    lk.unlock();
    if (qix_loop_attach(e->loop, &rt_fns, e) < 0) {
        lk.lock();
        e->started = 0;
        e->running = 0;
        e->engine_tid = 0;
        e->api->cv.notify_all();
        lk.unlock();
        return leave(e, QIX_ENOMEM);
    }
    return leave(e, 0);
}

int qix_run(qix_engine *e)
{
    if (!e)
        return QIX_EARG;
    if (enter(e) < 0)
        return QIX_ESTATE;
    int32_t tid = qix_thread_id();
    Lock lk(e->api->lock);
    if (!may_run(e, lk, tid, true)) {
        lk.unlock();
        return leave(e, QIX_ESTATE);
    }
    e->started = 1;
    e->running = 1;
    e->engine_tid = tid;
    lk.unlock();
    qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
    qix_engine_run(e);
    qix_scratch_trim();
    run_done(e);
    qix_log_ctx_swap(prev);
    return leave(e, 0);
}

void qix_stop(qix_engine *e)
{
    if (!e || enter(e) < 0)
        return;
    {
        Lock lk(e->api->lock);
        e->stop_req = 1;
        qix_loop_stop(e->loop);
    }
    leave(e, 0);
}

void qix_destroy(qix_engine *e)
{
    if (!e)
        return;
    int32_t tid = qix_thread_id();
    Lock lk(e->api->lock);
    if ((e->running && e->engine_tid == tid) || (e->excl && e->excl_tid == tid)) {
        lk.unlock();
        QIX_LOGE("qix_destroy from a callback of the same instance: refused");
        return;
    }
    e->api->destroying = 1;
    e->stop_req = 1;
    qix_loop_stop(e->loop);
    while (e->api->in_flight.load() || e->running || e->excl)
        e->api->cv.wait(lk);
    int joined = e->has_thread;
    pthread_t thread = e->thread;
    e->has_thread = 0;
    lk.unlock();
    if (joined)
        pthread_join(thread, nullptr);
    qix_engine_free(e);
}

int qix_command(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user)
{
    if (!e)
        return QIX_EARG;
    if (enter(e) < 0)
        return QIX_ESTATE;
    if (argc < 1 || !argv)
        return leave(e, QIX_EARG);
    cmd_words *w = static_cast<cmd_words *>(calloc(1, sizeof *w));
    char **owned = static_cast<char **>(calloc((size_t)argc + 1, sizeof *owned));
    const char **words = static_cast<const char **>(calloc((size_t)argc + 1, sizeof *words));
    bool short_of_memory = !w || !owned || !words;
    for (int i = 0; i < argc && !short_of_memory; i++) {
        owned[i] = strdup(argv[i] ? argv[i] : "");
        short_of_memory = !owned[i];
        words[i] = owned[i];
    }
    if (short_of_memory) {
        free_words(owned, words, argc);
        free(w);
        return leave(e, QIX_ENOMEM);
    }
    *w = {owned, words, argc, done, user, 0, 0};
    cmd_args c = {w, 0};
    int r = dispatch(e, c_run, &c);
    if (!c.pending)
        cmd_words_free(w);
    return leave(e, r);
}
