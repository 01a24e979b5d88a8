// Public calls and the engine's lifecycle across threads: calls while not running, from other
// threads, from the engine thread and from callbacks; start, run, stop and destroy; callers left
// waiting when the engine stops; the shared runtime.
#include "engine_fixture.h"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

#include "logcapture.h"
#include "testutil.h"

using namespace enginetest;

namespace api_test {

namespace {

// What a body saw.
struct Probe {
    std::atomic<int32_t> tid{0};
    std::atomic<int> runs{0};
    std::atomic<int> inside{0}, overlap{0};
    static int body(qix_engine *, void *arg)
    {
        Probe *p = static_cast<Probe *>(arg);
        if (p->inside.fetch_add(1) != 0)
            p->overlap = 1;
        p->tid = qix_thread_id();
        std::this_thread::yield();
        p->runs++;
        p->inside.fetch_sub(1);
        return 7;
    }
};

// A body that holds the engine thread until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    std::function<void()> inside; // run in the body, once entered
    static int body(qix_engine *, void *arg)
    {
        Gate *g = static_cast<Gate *>(arg);
        std::unique_lock<std::mutex> lk(g->m);
        g->entered = true;
        g->cv.notify_all();
        if (g->inside) {
            lk.unlock();
            g->inside();
            lk.lock();
        }
        g->cv.wait(lk, [g] { return g->open; });
        return 0;
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
};

// Four threads making fifty calls each at once.
void hammer(qix_engine *e, Probe *p)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([e, p] {
            for (int k = 0; k < 50; k++)
                EXPECT_EQ(qix_api_op(e, Probe::body, p), 7);
        });
    for (auto &t : ts)
        t.join();
}

bool job_queued(qix_engine *e)
{
    std::lock_guard<std::mutex> g(e->loop->post_lock);
    return e->loop->post_head != nullptr;
}

// Waits (bounded) until cond holds; the other thread makes progress without the test's help.
template <typename F> bool eventually(F cond)
{
    return qixtest::wait_until(cond, 20000, 1);
}

class Api : public EngineFixture {};

} // namespace

TEST_F(Api, NotRunningCallsRunOnTheCallerOneAtATime)
{
    ASSERT_EQ(create(), 0) << err;
    Probe p;
    EXPECT_EQ(qix_api_op(engine, Probe::body, &p), 7);
    EXPECT_EQ(p.tid.load(), qix_thread_id());
    hammer(engine, &p);
    EXPECT_EQ(p.runs.load(), 201);
    EXPECT_EQ(p.overlap.load(), 0);
    EXPECT_EQ(qix_api_op(nullptr, Probe::body, &p), -1);
}

// A program's signal handler (the daemon's SIGTERM) must run on one of the program's threads: the
// engine thread takes none of the asynchronous signals, still takes faults, and making it leaves
// the caller's own mask as it was.
TEST_F(Api, TheEngineThreadTakesNoneOfTheProgramsSignals)
{
    ASSERT_EQ(create(), 0) << err;
    sigset_t before, after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    ASSERT_EQ(qix_start(engine), 0);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    struct Mask {
        sigset_t set;
        static int body(qix_engine *, void *arg)
        {
            return pthread_sigmask(SIG_SETMASK, nullptr, &static_cast<Mask *>(arg)->set);
        }
    } m;
    ASSERT_EQ(qix_api_op(engine, Mask::body, &m), 0);
    const struct {
        int sig;
        int held;
    } cases[] = {{SIGTERM, 1}, {SIGINT, 1}, {SIGHUP, 1}, {SIGUSR1, 1}, {SIGCHLD, 1},
                 {SIGSEGV, 0}, {SIGBUS, 0},  {SIGFPE, 0},  {SIGABRT, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(sigismember(&m.set, c.sig), c.held) << strsignal(c.sig);
        EXPECT_EQ(sigismember(&after, c.sig), sigismember(&before, c.sig)) << strsignal(c.sig);
    }
}

TEST_F(Api, RunningCallsGoToTheEngineThread)
{
    ASSERT_EQ(create(), 0) << err;
    ASSERT_EQ(qix_start(engine), 0);
    EXPECT_EQ(qix_start(engine), -3); // once only
    EXPECT_EQ(qix_run(engine), -3);
    Probe p;
    hammer(engine, &p);
    EXPECT_EQ(p.runs.load(), 200);
    EXPECT_EQ(p.overlap.load(), 0);
    EXPECT_NE(p.tid.load(), qix_thread_id());
    EXPECT_NE(p.tid.load(), 0);
    // A body that calls again from the engine thread runs the inner call at once.
    struct Nested {
        Probe inner;
        int result = 0;
        static int body(qix_engine *e, void *arg)
        {
            Nested *n = static_cast<Nested *>(arg);
            n->result = qix_api_op(e, Probe::body, &n->inner);
            return 0;
        }
    } n;
    EXPECT_EQ(qix_api_op(engine, Nested::body, &n), 0);
    EXPECT_EQ(n.result, 7);
    EXPECT_EQ(n.inner.tid.load(), p.tid.load());
    qix_stop(engine);
    qix_destroy(engine);
    owned.clear();
}

TEST_F(Api, StopBeforeStartForbidsBoth)
{
    ASSERT_EQ(create(), 0) << err;
    qix_stop(engine);
    EXPECT_EQ(qix_start(engine), -3);
    EXPECT_EQ(qix_run(engine), -3);
    Probe p;
    EXPECT_EQ(qix_api_op(engine, Probe::body, &p), 7); // calls still run, on the caller
}

TEST_F(Api, RunOnTheCallersThreadUntilStopped)
{
    ASSERT_EQ(create(), 0) << err;
    std::atomic<int> ran{-100};
    std::thread runner([&] { ran = qix_run(engine); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(engine->api->lock);
        return engine->engine_tid != 0;
    }));
    Probe p;
    EXPECT_EQ(qix_api_op(engine, Probe::body, &p), 7);
    qix_stop(engine);
    runner.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(engine->stopped);
    EXPECT_EQ(qix_api_op(engine, Probe::body, &p), -3); // ended: bodies no longer run
    EXPECT_EQ(qix_start(engine), -3);
}

namespace {

// Events of an engine; the event callback may act on the engine from its own thread.
struct EventSide {
    qix_engine *e = nullptr;
    std::mutex m;
    std::vector<std::string> names;
    std::function<void(qix_engine *)> on_stopped;
    std::vector<std::string> logs;
    static void log(void *user, int, const char *line)
    {
        EventSide *s = static_cast<EventSide *>(user);
        std::lock_guard<std::mutex> g(s->m);
        s->logs.emplace_back(line);
    }
    static void cb(void *user, const char *name, const char *json)
    {
        EventSide *s = static_cast<EventSide *>(user);
        {
            std::lock_guard<std::mutex> g(s->m);
            s->names.push_back(std::string(name) + " " + json);
        }
        if (strcmp(name, "stopped") == 0 && s->on_stopped)
            s->on_stopped(s->e);
    }
};

} // namespace

TEST_F(Api, CallsAndDestroyFromACallback)
{
    EventSide side;
    qix_callbacks cb;
    qix_callbacks_init(&cb);
    cb.user = &side;
    cb.event = EventSide::cb;
    cb.log = EventSide::log;
    opt.callbacks = &cb;
    ASSERT_EQ(create(), 0) << err;
    side.e = engine;
    int inner = 0;
    Probe p;
    side.on_stopped = [&](qix_engine *e) {
        qix_destroy(e); // refused: the engine would wait for itself
        inner = qix_api_op(e, Probe::body, &p);
        qix_stop(e);
    };
    ASSERT_EQ(qix_start(engine), 0);
    qix_stop(engine);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(engine->api->lock);
        return !engine->running;
    }));
    EXPECT_EQ(inner, -3); // the engine had ended by the time "stopped" was told
    EXPECT_EQ(p.runs.load(), 0);
    std::lock_guard<std::mutex> g(side.m);
    EXPECT_EQ(side.names, std::vector<std::string>{"stopped {}"});
    int refusals = 0;
    for (const std::string &l : side.logs)
        refusals += l.find("qix_destroy from a callback of the same instance: refused") != std::string::npos;
    EXPECT_EQ(refusals, 1);
}

// A call posted while the engine stops returns -3 and its body never runs: it is posted from
// inside the modules' first end phase and reaches the loop after the engine has ended.
std::function<void(qix_engine *)> g_on_end0;

static int end_slot(qix_engine *e, int phase)
{
    if (phase == 0 && g_on_end0)
        g_on_end0(e);
    return 0;
}

TEST_F(Api, BlockedCallerGetsStateErrorWhenEnded)
{
    static qix_module m = {};
    m.name = "ender";
    m.end = end_slot;
    ASSERT_EQ(qix_register_module(&m), 0);
    ASSERT_EQ(create(), 0) << err;
    Probe late;
    std::atomic<int> late_result{-100};
    std::thread waiter;
    g_on_end0 = [&](qix_engine *e) {
        waiter = std::thread([&, e] { late_result = qix_api_op(e, Probe::body, &late); });
        ASSERT_TRUE(eventually([&] { return job_queued(e); }));
    };
    ASSERT_EQ(qix_start(engine), 0);
    qix_stop(engine);
    ASSERT_TRUE(eventually([&] { return late_result.load() != -100; }));
    waiter.join();
    g_on_end0 = nullptr;
    EXPECT_EQ(late_result.load(), -3);
    EXPECT_EQ(late.runs.load(), 0);
}

// A call posted after the engine's last pass: its caller gives up with -3 when the engine
// thread ends, and the job is freed once, when the loop is freed.
TEST_F(Api, CallerGoneJobFreedOnce)
{
    EventSide side;
    qix_callbacks cb;
    qix_callbacks_init(&cb);
    cb.user = &side;
    cb.event = EventSide::cb;
    opt.callbacks = &cb;
    ASSERT_EQ(create(), 0) << err;
    side.e = engine;
    Probe p;
    std::atomic<int> result{-100};
    std::thread caller;
    side.on_stopped = [&](qix_engine *e) {
        caller = std::thread([&, e] { result = qix_api_op(e, Probe::body, &p); });
        ASSERT_TRUE(eventually([&] { return job_queued(e); }));
    };
    ASSERT_EQ(qix_start(engine), 0);
    qix_stop(engine);
    ASSERT_TRUE(eventually([&] { return result.load() != -100; }));
    caller.join();
    EXPECT_EQ(result.load(), -3);
    EXPECT_TRUE(job_queued(engine)); // still there: freed with the loop
    qix_destroy(engine);
    owned.clear();
    EXPECT_EQ(p.runs.load(), 0);
}

// Calls that begin while qix_destroy waits are refused at entry.
TEST_F(Api, CallsDuringDestroyAreRefused)
{
    ASSERT_EQ(create(), 0) << err;
    Gate gate;
    std::thread holder([&] { EXPECT_EQ(qix_api_op(engine, Gate::body, &gate), 0); }); // exclusive
    gate.wait_entered();
    std::thread destroyer([&] { qix_destroy(engine); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(engine->api->lock);
        return engine->api->destroying != 0;
    }));
    Probe p;
    EXPECT_EQ(qix_api_op(engine, Probe::body, &p), -3);
    EXPECT_EQ(qix_start(engine), -3);
    gate.release();
    holder.join();
    destroyer.join();
    owned.clear();
    EXPECT_EQ(p.runs.load(), 0);
}

TEST_F(Api, SharedRuntimeSlots)
{
    qix_runtime *rt = qix_runtime_new(2);
    ASSERT_NE(rt, nullptr);
    opt.runtime = rt;
    qix_engine *made[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(create(), 0) << err;
        made[i] = engine;
    }
    EXPECT_EQ(made[0]->slot, 0);
    EXPECT_EQ(made[1]->slot, 1);
    EXPECT_EQ(made[2]->slot, 0);
    EXPECT_EQ(qix_run(made[0]), -3); // a runtime engine runs only through qix_start
    EXPECT_EQ(qix_runtime_free(rt), -3);
    for (qix_engine *e : made)
        ASSERT_EQ(qix_start(e), 0);
    // A call from the runtime's thread (a body of one engine calling another on the same slot)
    // runs at once.
    struct Cross {
        qix_engine *other;
        Probe inner;
        int result = 0;
        static int body(qix_engine *, void *arg)
        {
            Cross *c = static_cast<Cross *>(arg);
            c->result = qix_api_op(c->other, Probe::body, &c->inner);
            return 0;
        }
    } cross;
    cross.other = made[2];
    EXPECT_EQ(qix_api_op(made[0], Cross::body, &cross), 0);
    EXPECT_EQ(cross.result, 7);
    EXPECT_EQ(cross.inner.tid.load(), qix_runtime_slot_tid(rt, 0));
    for (qix_engine *e : made)
        qix_destroy(e);
    owned.clear();
    EXPECT_EQ(qix_runtime_free(rt), 0);
    EXPECT_EQ(qix_runtime_free(nullptr), 0);
}

TEST_F(Api, RuntimeOfOneSlotPerProcessor)
{
    qix_runtime *rt = qix_runtime_new(0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(qix_runtime_slots(rt), (int)std::thread::hardware_concurrency());
    EXPECT_EQ(qix_runtime_free(rt), 0);
}

} // namespace api_test
