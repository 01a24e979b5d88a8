// Event loop: timers against a model, watches and their fd hash, poll result mapping, posted
// work and its per-pass limit, freeing, waking from other threads, and child loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/log.h"
#include "platform/loop.h"
#include "platform/loop_internal.h"
#include "testutil.h"

namespace loop_test {

namespace {

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override { qix_loop_free(loop); }
    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
};

// A callback argument that records its id into a shared list.
struct Rec {
    std::vector<int> *log;
    int id;
};

void record(qix_loop *, void *arg)
{
    Rec *r = static_cast<Rec *>(arg);
    r->log->push_back(r->id);
}

TEST_F(LoopTest, TimersFireByDueTimeThenAddOrder)
{
    std::vector<int> fired;
    const int64_t delays[] = {30, 10, 10, 0, 20, 10, -5};
    std::vector<Rec> recs;
    for (int i = 0; i < 7; i++)
        recs.push_back({&fired, i});
    for (int i = 0; i < 7; i++)
        ASSERT_NE(qix_timer_add(loop, delays[i], record, &recs[i]), nullptr);

    struct {
        int64_t advance;
        std::vector<int> want;
    } steps[] = {{0, {3, 6}}, {9, {}}, {1, {1, 2, 5}}, {10, {4}}, {9, {}}, {1, {0}}};
    for (auto &s : steps) {
        clock.advance(s.advance);
        fired.clear();
        qix_loop_once(loop, 0);
        EXPECT_EQ(fired, s.want) << "after " << s.advance;
        EXPECT_EQ(qix_loop_now(loop), clock.mono());
    }
}

// Random adds, cancels and clock moves, checked against a sorted list.
TEST_F(LoopTest, TimerHeapMatchesModel)
{
    struct Entry {
        qix_timer *t;
        int64_t due;
        int id;
    };
    std::vector<Entry> live; // in add order
    std::vector<int> fired;
    std::vector<Rec> recs(3000);
    std::mt19937 rng(11);
    int next_id = 0;
    for (int step = 0; step < 3000; step++) {
        unsigned r = rng() % 10;
        if (r < 5) {
            int64_t delay = (int64_t)(rng() % 45) - 5;
            recs[next_id] = {&fired, next_id};
            qix_timer *t = qix_timer_add(loop, delay, record, &recs[next_id]);
            ASSERT_NE(t, nullptr);
            live.push_back({t, clock.mono() + std::max<int64_t>(delay, 0), next_id++});
        } else if (r < 7 && !live.empty()) {
            size_t k = rng() % live.size();
            qix_timer_cancel(loop, live[k].t);
            live.erase(live.begin() + (long)k);
        } else {
            clock.advance(rng() % 12);
            std::vector<Entry> due;
            for (auto &e : live)
                if (e.due <= clock.mono())
                    due.push_back(e);
            std::stable_sort(due.begin(), due.end(),
                             [](const Entry &a, const Entry &b) { return a.due < b.due; });
            std::vector<int> want;
            for (auto &e : due)
                want.push_back(e.id);
            fired.clear();
            qix_loop_once(loop, 0);
            ASSERT_EQ(fired, want) << "step " << step;
            std::erase_if(live, [&](const Entry &e) { return e.due <= clock.mono(); });
        }
    }
}

struct TimerPlay {
    qix_loop *loop;
    qix_timer *self = nullptr, *other = nullptr;
    std::vector<int> fired;
    Rec late{&fired, 9};
};

TEST_F(LoopTest, TimerCallbacksMayAddAndCancel)
{
    TimerPlay p{loop};
    // The first callback cancels itself (no effect: it is already out of the heap), cancels a
    // second due timer, and adds a zero-delay one that still fires in this pass.
    auto first = [](qix_loop *l, void *arg) {
        TimerPlay *p = static_cast<TimerPlay *>(arg);
        p->fired.push_back(1);
        qix_timer_cancel(l, p->self);
        qix_timer_cancel(l, p->other);
        qix_timer_cancel(l, nullptr);
        ASSERT_NE(qix_timer_add(l, 0, record, &p->late), nullptr);
    };
    auto second = [](qix_loop *, void *arg) { static_cast<TimerPlay *>(arg)->fired.push_back(2); };
    p.self = qix_timer_add(loop, 5, first, &p);
    p.other = qix_timer_add(loop, 5, second, &p);
    clock.advance(5);
    qix_loop_once(loop, 0);
    EXPECT_EQ(p.fired, (std::vector<int>{1, 9}));
    qix_loop_once(loop, 0);
    EXPECT_EQ(p.fired.size(), 2u);
}

TEST_F(LoopTest, WatchArgumentErrors)
{
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    auto cb = [](qix_loop *, int, int, void *) {};
    EXPECT_EQ(qix_loop_add(loop, -1, QIX_EV_READ, cb, nullptr), -1);
    EXPECT_EQ(qix_loop_mod(loop, efd, QIX_EV_READ), -1);
    qix_loop_del(loop, efd); // unknown: ignored
    EXPECT_EQ(qix_loop_add(loop, efd, QIX_EV_READ, cb, nullptr), 0);
    EXPECT_EQ(qix_loop_add(loop, efd, QIX_EV_WRITE, cb, nullptr), -1);
    EXPECT_EQ(qix_loop_mod(loop, efd, QIX_EV_WRITE), 0);
    qix_loop_del(loop, efd);
    EXPECT_EQ(qix_loop_mod(loop, efd, QIX_EV_READ), -1);
    EXPECT_EQ(qix_loop_add(loop, efd, QIX_EV_READ, cb, nullptr), 0);
    qix_loop_del(loop, efd);
    close(efd);
}

struct FdSlot {
    int fd = -1;
    int calls = 0;
    int events = 0;
};

void count_io(qix_loop *, int fd, int events, void *arg)
{
    FdSlot *s = static_cast<FdSlot *>(arg);
    EXPECT_EQ(fd, s->fd);
    s->calls++;
    s->events = events;
}

// Enough watches to rebuild the hash several times, then holes and reused fd numbers.
TEST_F(LoopTest, ManyWatchesDispatchToTheirOwnCallbacks)
{
    constexpr int N = 300;
    std::vector<FdSlot> slots(N);
    auto open_one = [&](FdSlot &s) {
        s = FdSlot{};
        s.fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC); // readable until closed
        ASSERT_GE(s.fd, 0);
        ASSERT_EQ(qix_loop_add(loop, s.fd, QIX_EV_READ, count_io, &s), 0);
    };
    for (auto &s : slots)
        open_one(s);
    qix_loop_once(loop, 0);
    for (auto &s : slots) {
        EXPECT_EQ(s.calls, 1);
        EXPECT_EQ(s.events, QIX_EV_READ);
    }
    for (int i = 0; i < N; i += 2) {
        qix_loop_del(loop, slots[i].fd);
        close(slots[i].fd);
    }
    for (int i = 0; i < N; i += 2) // the kernel hands the same fd numbers out again
        open_one(slots[i]);
    qix_loop_once(loop, 0);
    for (int i = 0; i < N; i++)
        EXPECT_EQ(slots[i].calls, i % 2 ? 2 : 1) << i;
    for (auto &s : slots) {
        qix_loop_del(loop, s.fd);
        close(s.fd);
    }
    EXPECT_EQ(loop->watch_count, 0);
}

struct Pair {
    qix_loop *loop;
    int fd[2];
    int calls = 0;
};

TEST_F(LoopTest, CallbackMayDeleteAnotherWatch)
{
    Pair p{loop, {eventfd(1, EFD_NONBLOCK), eventfd(1, EFD_NONBLOCK)}};
    // Both are ready in the same pass; whichever runs first deletes the other.
    auto cb = [](qix_loop *l, int fd, int, void *arg) {
        Pair *p = static_cast<Pair *>(arg);
        p->calls++;
        qix_loop_del(l, fd == p->fd[0] ? p->fd[1] : p->fd[0]);
    };
    ASSERT_EQ(qix_loop_add(loop, p.fd[0], QIX_EV_READ, cb, &p), 0);
    ASSERT_EQ(qix_loop_add(loop, p.fd[1], QIX_EV_READ, cb, &p), 0);
    qix_loop_once(loop, 0);
    EXPECT_EQ(p.calls, 1);
    qix_loop_once(loop, 0);
    EXPECT_EQ(p.calls, 2);
    qix_loop_del(loop, p.fd[0]);
    qix_loop_del(loop, p.fd[1]);
    close(p.fd[0]);
    close(p.fd[1]);
}

TEST(LoopEvents, PollBitsMapToEventBits)
{
    struct {
        short revents;
        int want;
    } cases[] = {
        {POLLIN, 1},
        {POLLOUT, 2},
        {POLLIN | POLLOUT, 3},
        {POLLHUP, 1},
        {POLLHUP | POLLOUT, 3},
        {POLLERR, 5},
        {POLLERR | POLLOUT, 7},
        {POLLNVAL, 5},
        {POLLERR | POLLHUP | POLLIN, 5},
        {POLLPRI, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(loop_poll_events(c.revents), c.want) << c.revents;
}

// Runs passes (bounded) until the slot's callback ran.
void pump_until_called(qix_loop *loop, const FdSlot &s)
{
    for (int i = 0; i < 50 && s.calls == 0; i++)
        qix_loop_once(loop, 100);
}

TEST_F(LoopTest, RealSocketsReportErrorAndHangUp)
{
    // A connection refused on loopback: error together with writability.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(lfd, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(getsockname(lfd, (sockaddr *)&sa, &len), 0);
    close(lfd); // nobody listens on that port now
    FdSlot refused;
    refused.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(refused.fd, (sockaddr *)&sa, sizeof sa);
    ASSERT_EQ(qix_loop_add(loop, refused.fd, QIX_EV_WRITE, count_io, &refused), 0);
    pump_until_called(loop, refused);
    EXPECT_EQ(refused.events, 7);
    qix_loop_del(loop, refused.fd);
    close(refused.fd);

    // A pipe whose writer is gone: hang-up alone reads as readable.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    FdSlot hup;
    hup.fd = p[0];
    ASSERT_EQ(qix_loop_add(loop, hup.fd, QIX_EV_READ, count_io, &hup), 0);
    pump_until_called(loop, hup);
    EXPECT_EQ(hup.events, 1);
    qix_loop_del(loop, hup.fd);
    close(hup.fd);
}

TEST_F(LoopTest, PostsRunInOrderAtMost256PerPass)
{
    std::vector<int> ran;
    std::vector<Rec> recs(300);
    for (int i = 0; i < 300; i++) {
        recs[i] = {&ran, i};
        ASSERT_EQ(qix_loop_post(loop, record, &recs[i]), 0);
    }
    qix_loop_once(loop, 0);
    ASSERT_EQ(ran.size(), 256u);
    // Only the loop's own wake makes the next pass take the rest.
    qix_loop_once(loop, 0);
    ASSERT_EQ(ran.size(), 300u);
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(ran[i], i);
}

struct DropCheck {
    qix_loop *loop;
    int dropped = 0;
    int ran = 0;
    bool lock_was_free = true;
};

TEST(LoopFree, DropsUnrunWorkOutsideTheLockAndRunsHooks)
{
    qix_loop *loop = qix_loop_new();
    ASSERT_NE(loop, nullptr);
    DropCheck d{loop};
    auto fn = [](qix_loop *, void *arg) { static_cast<DropCheck *>(arg)->ran++; };
    auto drop = [](void *arg) {
        DropCheck *d = static_cast<DropCheck *>(arg);
        d->dropped++;
        // A drop may wait for a worker that is posting to this loop: the post lock must be
        // free for another thread while drops run.
        std::thread worker([d] {
            if (d->loop->post_lock.try_lock())
                d->loop->post_lock.unlock();
            else
                d->lock_was_free = false;
        });
        worker.join();
    };
    ASSERT_EQ(qix_loop_post_drop(loop, fn, drop, &d), 0);
    ASSERT_EQ(qix_loop_post(loop, fn, &d), 0);
    ASSERT_EQ(qix_loop_post_drop(loop, fn, drop, &d), 0);
    ASSERT_NE(qix_timer_add(loop, 10, [](qix_loop *, void *arg) { static_cast<DropCheck *>(arg)->ran++; }, &d),
              nullptr);

    std::vector<int> hooks;
    std::vector<Rec> recs;
    for (int i = 0; i < 5; i++)
        recs.push_back({&hooks, i});
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(qix_loop_on_free(loop, record, &recs[i]), 0);
    EXPECT_EQ(qix_loop_on_free(loop, record, &recs[4]), -1);

    qix_loop_free(loop);
    EXPECT_EQ(d.dropped, 2);
    EXPECT_EQ(d.ran, 0);
    EXPECT_TRUE(d.lock_was_free);
    EXPECT_EQ(hooks, (std::vector<int>{0, 1, 2, 3}));
    qix_loop_free(nullptr);
}

// The hook runs at the start of the first step after a wake, before the posted work.
TEST_F(LoopTest, WakeHookRunsOncePerWakeBeforePostedWork)
{
    std::vector<int> order;
    qix_loop_on_wake(loop, [](qix_loop *, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(0); },
                     &order);
    qix_loop_once(loop, 0);
    EXPECT_TRUE(order.empty());
    qix_loop_wake(loop);
    qix_loop_wake(loop);
    qix_loop_once(loop, 0);
    EXPECT_EQ(order, (std::vector<int>{0}));
    qix_loop_once(loop, 0);
    EXPECT_EQ(order, (std::vector<int>{0}));

    Rec post{&order, 1};
    ASSERT_EQ(qix_loop_post(loop, record, &post), 0);
    qix_loop_once(loop, 0);
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1}));
}

TEST(LoopThreads, PostAndStopFromAnotherThreadWakeABlockedLoop)
{
    qix_loop *loop = qix_loop_new();
    ASSERT_NE(loop, nullptr);
    std::atomic<int> ran{0};
    auto bump = [](qix_loop *, void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
    // No timers and no other fds: only the post's wake can end this pass before its limit.
    std::thread poster([&] { qix_loop_post(loop, bump, &ran); });
    for (int i = 0; i < 3 && ran.load() == 0; i++)
        qix_loop_once(loop, 10000);
    poster.join();
    EXPECT_EQ(ran.load(), 1);

    std::thread stopper([&] { qix_loop_stop(loop); });
    qix_loop_run(loop); // returns only once the stop arrived
    stopper.join();
    qix_loop_free(loop);
}

// ---- child loops ---------------------------------------------------------------------------

struct ChildState {
    qix_loop *child = nullptr;
    int starts = 0, drains = 0, dones = 0;
    int start_level = -1;
    std::vector<int64_t> drain_times;
    std::vector<int64_t> drain_results;
    bool free_in_done = false;
};

int64_t child_drain(qix_loop *, void *arg)
{
    ChildState *s = static_cast<ChildState *>(arg);
    s->drain_times.push_back(qix_mono_ms());
    int64_t r = s->drains < (int)s->drain_results.size() ? s->drain_results[s->drains] : -1;
    s->drains++;
    return r;
}

const qix_loop_child_ops child_ops = {
    [](qix_loop *, void *arg) {
        ChildState *s = static_cast<ChildState *>(arg);
        s->starts++;
        s->start_level = qix_log_get_level();
    },
    child_drain,
    [](qix_loop *child, void *arg) {
        ChildState *s = static_cast<ChildState *>(arg);
        s->dones++;
        if (s->free_in_done) {
            qix_loop_free(child);
            s->child = nullptr;
        }
    },
};

class ChildTest : public LoopTest {
  protected:
    // A child with its own log context at warn, attached and started.
    void attach(ChildState &s)
    {
        s.child = qix_loop_new_child(loop);
        ASSERT_NE(s.child, nullptr);
        qix_loop_set_logctx(s.child, &ctx);
        ASSERT_EQ(qix_loop_attach(s.child, &child_ops, &s), 0);
        qix_loop_once(loop, 0);
        ASSERT_EQ(s.starts, 1);
        ASSERT_EQ(s.child->attached, 1);
    }
    qix_log_ctx ctx{nullptr, nullptr, QIX_LOG_WARN, nullptr, 0, 0};
};

TEST_F(ChildTest, AttachNeedsAHost)
{
    ChildState s;
    EXPECT_EQ(qix_loop_attach(loop, &child_ops, &s), -1);
    EXPECT_EQ(qix_loop_new_child(nullptr), nullptr);
}

TEST_F(ChildTest, HostRunsChildWorkWithChildContext)
{
    ChildState s;
    attach(s);
    EXPECT_EQ(s.start_level, QIX_LOG_WARN);
    EXPECT_EQ(qix_log_get_level(), QIX_LOG_INFO); // restored after the callback

    struct Seen {
        qix_loop *child;
        std::vector<std::string> what;
    } seen{s.child, {}};
    auto note = [](Seen *w, qix_loop *l, const char *tag) {
        EXPECT_EQ(l, w->child);
        EXPECT_EQ(qix_log_get_level(), QIX_LOG_WARN);
        EXPECT_EQ(qix_loop_now(l), qix_mono_ms());
        w->what.push_back(tag);
    };
    static decltype(note) *note_fn = &note;
    qix_timer_add(s.child, 20, [](qix_loop *l, void *a) { (*note_fn)(static_cast<Seen *>(a), l, "timer"); },
                  &seen);
    qix_loop_post(s.child, [](qix_loop *l, void *a) { (*note_fn)(static_cast<Seen *>(a), l, "post"); }, &seen);
    int efd = eventfd(1, EFD_NONBLOCK);
    qix_loop_add(s.child, efd, QIX_EV_READ,
                 [](qix_loop *l, int fd, int, void *a) {
                     (*note_fn)(static_cast<Seen *>(a), l, "io");
                     qix_loop_del(l, fd);
                 },
                 &seen);
    qix_loop_once(loop, 0);
    EXPECT_EQ(seen.what, (std::vector<std::string>{"io", "post"}));
    clock.advance(20);
    qix_loop_once(loop, 0);
    EXPECT_EQ(seen.what, (std::vector<std::string>{"io", "post", "timer"}));
    close(efd);

    qix_loop_stop(s.child);
    qix_loop_once(loop, 0);
    EXPECT_EQ(s.dones, 1);
    qix_loop_free(s.child);
}

TEST_F(ChildTest, DrainRunsAgainNoEarlierThanItsDelayThenDoneOnce)
{
    ChildState s;
    s.drain_results = {50, 0};
    s.free_in_done = true;
    attach(s);
    qix_loop_once(loop, 0);
    EXPECT_EQ(s.drains, 0); // not stopping: never drained

    int64_t t0 = clock.mono();
    qix_loop_stop(s.child);
    qix_loop_once(loop, 0);
    ASSERT_EQ(s.drains, 1);
    clock.advance(49);
    qix_loop_once(loop, 0);
    EXPECT_EQ(s.drains, 1);
    clock.advance(1);
    qix_loop_once(loop, 0); // returns 0: again at the next pass
    EXPECT_EQ(s.drains, 2);
    qix_loop_once(loop, 0); // returns -1: finished
    EXPECT_EQ(s.drains, 3);
    EXPECT_EQ(s.dones, 1);
    EXPECT_EQ(s.child, nullptr); // freed by its done callback
    EXPECT_EQ(s.drain_times, (std::vector<int64_t>{t0, t0 + 50, t0 + 50}));
    for (int i = 0; i < 3; i++)
        qix_loop_once(loop, 0);
    EXPECT_EQ(s.drains, 3);
    EXPECT_EQ(s.dones, 1);
    EXPECT_EQ(loop->child_count, 0);
}

// Wakes a loop from another thread if a pass is still blocked after a few seconds, so that a
// pass that waits for nothing fails the test instead of hanging it.
class Watchdog {
  public:
    explicit Watchdog(qix_loop *loop)
        : thread_([this, loop] {
              std::unique_lock<std::mutex> lk(lock_);
              if (!cv_.wait_for(lk, std::chrono::seconds(5), [this] { return done_; })) {
                  fired_ = true;
                  qix_loop_wake(loop);
              }
          })
    {
    }
    // True when the watchdog had to wake the loop.
    bool finish()
    {
        {
            std::lock_guard<std::mutex> lk(lock_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
        return fired_;
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// A pass without a time limit waits only until the earliest thing it must do: its own due
// timer, a child's due timer, or a child's scheduled drain.
TEST_F(ChildTest, UnlimitedPassEndsWhenWorkIsDue)
{
    std::vector<int> fired;
    Rec own{&fired, 1}, childs{&fired, 2};
    ASSERT_NE(qix_timer_add(loop, 10, record, &own), nullptr);
    clock.advance(10);
    Watchdog w1(loop);
    qix_loop_once(loop, -1);
    EXPECT_FALSE(w1.finish());
    EXPECT_EQ(fired, (std::vector<int>{1}));

    ChildState s;
    s.drain_results = {30};
    attach(s);
    qix_loop_once(loop, 0); // takes the wake that the attach step left
    ASSERT_NE(qix_timer_add(s.child, 10, record, &childs), nullptr);
    clock.advance(10);
    Watchdog w2(loop);
    qix_loop_once(loop, -1);
    EXPECT_FALSE(w2.finish());
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));

    qix_loop_stop(s.child);
    qix_loop_once(loop, 0);
    ASSERT_EQ(s.drains, 1);
    clock.advance(30);
    Watchdog w3(loop);
    qix_loop_once(loop, -1); // the next drain is due: no waiting
    EXPECT_FALSE(w3.finish());
    EXPECT_EQ(s.drains, 2);
    EXPECT_EQ(s.dones, 1);
    qix_loop_free(s.child);
}

// The last child moves into a finished child's place and still gets its turn in that pass.
TEST_F(ChildTest, RemovalVisitsTheMovedChild)
{
    ChildState a, b, c;
    attach(a);
    attach(b);
    attach(c);
    std::vector<int> fired;
    Rec rc{&fired, 3};
    qix_timer_add(c.child, 0, record, &rc);
    qix_loop_stop(a.child);
    qix_loop_once(loop, 0);
    EXPECT_EQ(a.dones, 1);
    EXPECT_EQ(fired, (std::vector<int>{3}));
    EXPECT_EQ(loop->child_count, 2);
    qix_loop_free(a.child);
    for (ChildState *s : {&b, &c}) {
        qix_loop_stop(s->child);
        qix_loop_once(loop, 0);
        EXPECT_EQ(s->dones, 1);
        qix_loop_free(s->child);
    }
    EXPECT_EQ(loop->child_count, 0);
}

} // namespace

} // namespace loop_test
