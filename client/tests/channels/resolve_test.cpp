// The name resolver: results on the requesting loop, limits, cancellation and loop-free races.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chan_util.h"
#include "platform/loop.h"
#include "platform/resolve.h"

namespace resolve_test {

namespace {

// Handed to on_result as its void pointer, so it must stay alive until the job has called back,
// been cancelled or lost its loop. The initial -999 keeps a callback that never ran from looking
// like error 0.
struct Result {
    int calls = 0;
    int error = -999;
    std::vector<std::string> addrs;
    std::thread::id thread;
};

void on_result(qix_resolve_job *, int error, const sockaddr_storage *addrs, const int32_t *lens,
               int count, void *arg)
{
    Result *r = static_cast<Result *>(arg);
    // Counted rather than flagged, so a second callback for the same job would show as 2.
    r->calls++;
    r->error = error;
    r->thread = std::this_thread::get_id();
    for (int i = 0; i < count; i++) {
        // The "?" survives when family and length disagree or the family is neither IPv4 nor IPv6,
        // so a bad entry fails a list comparison instead of vanishing.
        char text[64] = "?";
        const sockaddr *sa = (const sockaddr *)&addrs[i];
        if (sa->sa_family == AF_INET && lens[i] == sizeof(sockaddr_in))
            inet_ntop(AF_INET, &((const sockaddr_in *)sa)->sin_addr, text, sizeof text);
        else if (sa->sa_family == AF_INET6 && lens[i] == sizeof(sockaddr_in6))
            inet_ntop(AF_INET6, &((const sockaddr_in6 *)sa)->sin6_addr, text, sizeof text);
        r->addrs.emplace_back(text);
    }
}

// A look-up function under the test's control: it answers from a table of IPv4 addresses and
// can hold every caller until the gate opens.
struct FakeDns {
    std::mutex m;
    std::condition_variable cv;
    bool gate_open = true;
    // Look-ups currently between entry and exit of lookup. Guarded by m, like the gate.
    int inside = 0;
    int addresses = 2;
    bool oversize_first = false;

    static int lookup(const char *, const char *service, const addrinfo *, addrinfo **res, void *arg)
    {
        FakeDns *f = static_cast<FakeDns *>(arg);
        // Held for the whole call except during the wait below, so the settings in this struct
        // cannot change while the answer is built.
        std::unique_lock<std::mutex> l(f->m);
        f->inside++;
        // Wakes wait_inside, which sleeps on the same condition variable as the gate.
        f->cv.notify_all();
        // Waiting releases m. Without that a second worker could not enter and be counted, and
        // open_gate could never take the lock.
        f->cv.wait(l, [f] { return f->gate_open; });
        f->inside--;
        // tail points at the link to fill next, so entries keep their order. With addresses at 0
        // the loop is skipped and the call reports success with a null list.
        addrinfo *head = nullptr, **tail = &head;
        for (int i = 0; i < f->addresses; i++) {
            addrinfo *ai = new addrinfo{};
            sockaddr_in *sin = new sockaddr_in{};
            sin->sin_family = AF_INET;
            sin->sin_port = htons((uint16_t)atoi(service));
            sin->sin_addr.s_addr = htonl(0x0A000001u + (uint32_t)i);
            ai->ai_addr = (sockaddr *)sin;
            ai->ai_addrlen = sizeof *sin;
            // One byte more than the 128 of a Linux sockaddr_storage. The length alone is false:
            // the memory behind it is still a sockaddr_in, which release relies on.
            if (i == 0 && f->oversize_first)
                ai->ai_addrlen = 129;
            *tail = ai;
            tail = &ai->ai_next;
        }
        *res = head;
        return 0;
    }
    // Undoes lookup's two allocations per entry, with the same types. The next pointer is read
    // first because the node is gone after its delete.
    static void release(addrinfo *res, void *)
    {
        while (res) {
            addrinfo *next = res->ai_next;
            delete (sockaddr_in *)res->ai_addr;
            delete res;
            res = next;
        }
    }
    void install()
    {
        // The hook carries this object's address, so it has to be removed before the object dies.
        // The fixture's destructor does that.
        qix_resolve_fn fn = {lookup, release, this};
        qix_resolve_set_fn(&fn);
    }
    void close_gate()
    {
        std::lock_guard<std::mutex> l(m);
        gate_open = false;
    }
    void open_gate()
    {
        std::lock_guard<std::mutex> l(m);
        gate_open = true;
        // Both held look-ups and wait_inside sleep on cv, so waking a single waiter could leave
        // the others stuck.
        cv.notify_all();
    }
    // Bounded, so that a resolver that never runs n look-ups at once fails instead of hanging.
    bool wait_inside(int n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return inside >= n; });
    }
};

struct Resolver : ::testing::Test {
    qix_loop *loop = qix_loop_new();
    FakeDns dns;
    // A destructor body runs before the members are destroyed, so the hook is reset while dns
    // still exists.
    ~Resolver() override
    {
        qix_loop_free(loop);
        qix_resolve_set_fn(nullptr);
    }
    // Polls without pumping the loop. On return, results may be posted to it with their callbacks
    // still to run, which several tests depend on.
    bool settle() // until no job is queued or being resolved
    {
        for (int i = 0; i < 200000 && qix_resolve_active() > 0; i++)
            std::this_thread::yield();
        return qix_resolve_active() == 0;
    }
};

TEST_F(Resolver, LocalhostResolvesOnTheLoopThread)
{
    // dns is not installed here, so this test goes through the default look-up.
    Result r;
    ASSERT_NE(qix_resolve_start(loop, "localhost", 443, SOCK_STREAM, on_result, &r), nullptr);
    ASSERT_TRUE(chantest::pump(loop, [&] { return r.calls > 0; }));
    EXPECT_EQ(r.error, 0);
    ASSERT_FALSE(r.addrs.empty());
    EXPECT_TRUE(r.addrs[0] == "127.0.0.1" || r.addrs[0] == "::1") << r.addrs[0];
    // pump runs the loop on the test's thread, so a callback made directly from a worker would
    // fail here.
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    EXPECT_EQ(r.calls, 1);
}

TEST_F(Resolver, KeepsTheFirstEightUsableAddressesInOrder)
{
    dns.install();
    struct Case {
        int addresses;
        bool oversize_first;
        int error;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {10, false, 0, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}},
        {2, true, 0, {"10.0.0.2"}},
        {1, true, QIX_RESOLVE_NOT_FOUND, {}},
        {0, false, QIX_RESOLVE_NOT_FOUND, {}},
    };
    for (const Case &c : cases) {
        dns.addresses = c.addresses;
        dns.oversize_first = c.oversize_first;
        Result r;
        ASSERT_NE(qix_resolve_start(loop, "many.example", 53, SOCK_DGRAM, on_result, &r), nullptr);
        ASSERT_TRUE(chantest::pump(loop, [&] { return r.calls > 0; }));
        EXPECT_EQ(r.error, c.error) << c.addresses;
        EXPECT_EQ(r.addrs, c.want) << c.addresses;
    }
}

TEST_F(Resolver, RefusesLongHostsAndTheSixtyFifthActiveJob)
{
    dns.install();
    Result r;
    std::string h255(255, 'a'), h256(256, 'a');
    EXPECT_EQ(qix_resolve_start(loop, h256.c_str(), 1, SOCK_STREAM, on_result, &r), nullptr);
    qix_resolve_job *ok = qix_resolve_start(loop, h255.c_str(), 1, SOCK_STREAM, on_result, &r);
    ASSERT_NE(ok, nullptr);
    // Both starts share r, so exactly one call also shows that the refused 256-character host
    // reported nothing.
    ASSERT_TRUE(chantest::pump(loop, [&] { return r.calls == 1; }));

    dns.close_gate();
    // Sized up front: the jobs keep pointers to the elements, and growing the vector would move
    // them.
    std::vector<Result> results(QIX_RESOLVE_MAX_ACTIVE);
    for (Result &each : results)
        ASSERT_NE(qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &each), nullptr);
    // The closed gate keeps the jobs from finishing, so the count stays at the limit while one
    // more is tried.
    EXPECT_EQ(qix_resolve_active(), QIX_RESOLVE_MAX_ACTIVE);
    Result extra;
    EXPECT_EQ(qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &extra), nullptr);
    dns.open_gate();
    ASSERT_TRUE(settle());
    // A place is free once a job is resolved, even though the earlier callbacks have not run:
    // settle does not pump.
    EXPECT_NE(qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &extra), nullptr);
    ASSERT_TRUE(chantest::pump(loop, [&] { return extra.calls == 1; }));
    for (const Result &each : results)
        EXPECT_EQ(each.calls, 1);
}

// Starts in a row all see an idle worker that has not woken yet: each job beyond the idle ones
// must still get a worker of its own, or a hung look-up holds up the ones behind it.
TEST_F(Resolver, EachJobGetsAWorkerUpToFour)
{
    dns.install();
    Result first;
    ASSERT_NE(qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &first), nullptr);
    ASSERT_TRUE(settle()); // at least one worker exists and waits
    dns.close_gate();
    Result r[QIX_RESOLVE_WORKERS];
    for (Result &each : r)
        ASSERT_NE(qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &each), nullptr);
    // With the gate shut no look-up can leave, so the count reaches this number only if that many
    // threads are inside together.
    EXPECT_TRUE(dns.wait_inside(QIX_RESOLVE_WORKERS));
    dns.open_gate();
    ASSERT_TRUE(chantest::pump(loop, [&] {
        for (const Result &each : r)
            if (each.calls != 1)
                return false;
        return true;
    }));
}

TEST_F(Resolver, CancelledJobsNeverCallBack)
{
    dns.install();
    dns.close_gate();
    // Four workers hold the first four jobs; the fifth waits in the queue.
    Result held[4], resolving, queued, posted;
    for (Result &h : held)
        ASSERT_NE(qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &h), nullptr);
    ASSERT_TRUE(dns.wait_inside(4));
    qix_resolve_job *q = qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &queued);
    // Cancelled while still queued, as the four workers are stuck behind the gate. The null cancel
    // after it must be harmless.
    qix_resolve_cancel(q);
    qix_resolve_cancel(nullptr);
    dns.open_gate();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(chantest::pump(loop, [&] { return held[3].calls == 1; }));

    dns.close_gate();
    qix_resolve_job *r = qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &resolving);
    // settle saw the earlier look-ups end, so inside was back to 0 and a count of 1 means this job
    // has been picked up.
    ASSERT_TRUE(dns.wait_inside(1));
    // Cancelled before the gate opens, so the look-up returns an answer for a job nobody wants any
    // more.
    qix_resolve_cancel(r);
    dns.open_gate();

    qix_resolve_job *p = qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &posted);
    ASSERT_TRUE(settle()); // its result now waits in the loop's queue
    qix_resolve_cancel(p);
    // The predicate never holds, so the loop runs until pump gives up, which gives a stray
    // callback its chance to appear.
    chantest::pump(loop, [] { return false; }, 20, 0);
    EXPECT_EQ(queued.calls, 0);
    EXPECT_EQ(resolving.calls, 0);
    EXPECT_EQ(posted.calls, 0);
}

TEST_F(Resolver, FreeingALoopDropsItsJobsAndOthersGoOn)
{
    dns.install();
    dns.close_gate();
    qix_loop *doomed = qix_loop_new();
    std::vector<Result> lost(8);
    for (Result &l : lost)
        ASSERT_NE(qix_resolve_start(doomed, "h", 1, SOCK_STREAM, on_result, &l), nullptr);
    ASSERT_TRUE(dns.wait_inside(4));
    // Free while four are being resolved and four are queued; workers finish meanwhile.
    std::thread opener([&] { dns.open_gate(); });
    // Races with opener on purpose: the workers may finish before, during or after the free.
    qix_loop_free(doomed);
    // Needed before opener leaves scope, since destroying a joinable std::thread ends the process.
    opener.join();
    ASSERT_TRUE(settle());

    // Results already posted to a loop that is then freed are dropped as well.
    qix_loop *later = qix_loop_new();
    Result posted;
    ASSERT_NE(qix_resolve_start(later, "h", 1, SOCK_STREAM, on_result, &posted), nullptr);
    ASSERT_TRUE(settle());
    qix_loop_free(later);

    Result fine;
    ASSERT_NE(qix_resolve_start(loop, "h", 1, SOCK_STREAM, on_result, &fine), nullptr);
    // A job on the surviving loop shows that the workers outlived the freed ones.
    ASSERT_TRUE(chantest::pump(loop, [&] { return fine.calls == 1; }));
    for (const Result &l : lost)
        EXPECT_EQ(l.calls, 0);
    EXPECT_EQ(posted.calls, 0);
}

} // namespace

} // namespace resolve_test
