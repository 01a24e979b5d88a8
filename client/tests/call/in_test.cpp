// Datagrams read by a receiving thread: a call's are opened there with a copy of its keys, the
// rest arrive as received, all in the order sent; a call closed while its datagrams are being
// opened gets none of them afterwards, and its retired keys open nothing later. Then the same
// through two nodes joined by a direct connection, whose sockets get their threads at once.
#include "call_fixture.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "anl_testseal.h"
#include "platform/bytes.h"
#include "tcpends.h"
#include "testutil.h"

namespace calltest {
namespace in_test {
namespace {

using anltest::bytes;

constexpr uint32_t CONV = 0x51a7e3u;

struct Got {
    uint64_t gen;
    bytes data;
};

// The owner of a receiver: records what arrives; on_input may act on it from inside.
struct Owner {
    std::vector<Got> got;
    int failed = 0, dones = 0;
    std::function<void(const Got &)> on_input;
};

void owner_input(void *arg, int fd, const uint8_t *data, size_t len, const sockaddr *from, uint64_t gen)
{
    (void)fd;
    (void)from;
    auto *o = static_cast<Owner *>(arg);
    o->got.push_back({gen, bytes(data, data + len)});
    if (o->on_input)
        o->on_input(o->got.back());
}

void owner_failed(void *arg, int fd, int code)
{
    (void)fd;
    (void)code;
    static_cast<Owner *>(arg)->failed++;
}

void owner_done(void *arg) { static_cast<Owner *>(arg)->dones++; }

const call_in_ops OPS = {owner_input, owner_failed, owner_done, nullptr};

using Sock = LoopbackUdp;

struct Conn {
    anl_conn *c;
    explicit Conn(const anl_config &cfg) : c(anl_create(CONV, &cfg, nullptr)) {}
    ~Conn() { anl_release(c); }
    void release()
    {
        anl_release(c);
        c = nullptr;
    }
};

// The body of a datagram numbered pn, and one for c with it.
bytes body_of(uint32_t pn)
{
    bytes body(40);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (uint8_t)(pn * 7 + i);
    return body;
}

bytes for_conn(const anl_conn *c, uint32_t pn) { return anltest::seal_for(c, body_of(pn), pn, 0); }

// What an opened datagram numbered pn holds after its tag: its header in clear, then its body.
bytes clear_of(uint32_t pn)
{
    bytes b(11);
    store32_le(b.data(), CONV);
    b[4] = ANL_TYPE_PLAIN;
    store16_le(b.data() + 5, 0);
    store32_le(b.data() + 7, pn);
    bytes body = body_of(pn);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class CallIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override
    {
        call_in_stop(rx_reader);
        qix_loop_free(loop);
    }
    template <class F> bool run_until(F done, int64_t max_ms = 60000)
    {
        int64_t end = qix_mono_ms() + max_ms;
        while (!done() && qix_mono_ms() < end)
            qix_loop_once(loop, 5);
        return done();
    }
    qix_loop *loop = nullptr;
    Sock rx, tx;
    Owner owner;
    call_in *rx_reader = nullptr;
};

TEST_F(CallIn, OpensTheCallsDatagramsAndHandsTheRestAsReceived)
{
    anl_config cfg = anltest::config(1), other_cfg = anltest::config(1);
    other_cfg.key[0] ^= 1;
    Conn conn(cfg), other(other_cfg);
    uint64_t gen = call_in_key_add(&owner, CONV, conn.c);
    ASSERT_NE(gen, 0u);
    bytes tampered = for_conn(conn.c, 3);
    tampered[30] ^= 1;
    bytes junk(60, 0xab), tiny(10, 0x01);
    const bytes sent[] = {
        for_conn(conn.c, 1),  // opened
        junk,                 // no call's: as received
        for_conn(conn.c, 2),  // opened
        tampered,             // not authentic: as received, for the loop to judge
        for_conn(other.c, 4), // another key under the same number: as received
        tiny,                 // shorter than any datagram of a call
        for_conn(conn.c, 5),  // opened
    };
    const uint64_t want_gen[] = {gen, 0, gen, 0, 0, 0, gen};
    const uint32_t pn[] = {1, 0, 2, 0, 0, 0, 5};
    for (const bytes &d : sent)
        tx.send_to(rx, d);
    rx_reader = call_in_start(loop, rx.fd, &owner, &OPS, &owner);
    ASSERT_NE(rx_reader, nullptr);
    ASSERT_TRUE(run_until([&] { return owner.got.size() >= std::size(sent); }));
    ASSERT_EQ(owner.got.size(), std::size(sent));
    for (size_t i = 0; i < std::size(sent); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(owner.got[i].gen, want_gen[i]);
        if (want_gen[i]) {
            ASSERT_EQ(owner.got[i].data.size(), sent[i].size());
            EXPECT_EQ(bytes(owner.got[i].data.begin() + 12, owner.got[i].data.end()), clear_of(pn[i]));
        } else {
            EXPECT_EQ(owner.got[i].data, sent[i]) << "untouched";
        }
    }
    EXPECT_EQ(anl_input(conn.c, tampered.data(), (long)tampered.size()), ANL_EAUTH);
    EXPECT_GT(owner.dones, 0);
    EXPECT_EQ(owner.failed, 0);
    call_in_key_remove(gen);
}

// A call closed (its keys out of the table and its connection freed) from inside the input
// while a sender floods its datagrams: none opened with its keys reaches the owner afterwards,
// and a new transport under the same number does not open them either. Then the receiver is
// stopped from inside its input while datagrams still arrive.
TEST_F(CallIn, AClosedCallGetsNoneOfItsDatagrams)
{
    anl_config cfg = anltest::config(1), next_cfg = anltest::config(1);
    next_cfg.key[5] ^= 0x40;
    Conn conn(cfg), next(next_cfg);
    std::vector<bytes> flood;
    for (uint32_t pn = 1; pn <= 256; pn++)
        flood.push_back(for_conn(conn.c, pn));
    uint64_t gen = call_in_key_add(&owner, CONV, conn.c), next_gen = 0;
    ASSERT_NE(gen, 0u);

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (long i = 0; !stop.load() && i < 50000000; i++) {
            tx.send_to(rx, flood[(size_t)i % flood.size()]);
            if (i % 64 == 63)
                std::this_thread::yield();
        }
    });
    const size_t OPEN_BEFORE = 3000, AFTER = 3000;
    size_t opened = 0, after = 0, opened_after = 0, after_stop = 0;
    bool closed = false, stopped = false;
    owner.on_input = [&](const Got &g) {
        if (stopped) {
            after_stop++;
            return;
        }
        if (!closed) {
            opened += g.gen == gen;
            if (opened == OPEN_BEFORE) { // close the call: keys out, connection freed
                call_in_key_remove(gen);
                conn.release();
                next_gen = call_in_key_add(&owner, CONV, next.c);
                closed = true;
            }
            return;
        }
        after++;
        opened_after += g.gen != 0;
        if (after == AFTER) {
            call_in_stop(rx_reader);
            rx_reader = nullptr;
            stopped = true;
        }
    };
    rx_reader = call_in_start(loop, rx.fd, &owner, &OPS, &owner);
    ASSERT_NE(rx_reader, nullptr);
    bool done = run_until([&] { return stopped; });
    size_t seen = owner.got.size();
    run_until([&] { return false; }, 50); // a stopped receiver hands nothing over any more
    stop.store(true);
    sender.join();
    ASSERT_TRUE(done) << "opened " << opened << ", after the close " << after;
    EXPECT_EQ(opened_after, 0u) << "opened with the closed call's keys, or the new one's";
    EXPECT_EQ(after_stop, 0u);
    EXPECT_EQ(owner.got.size(), seen);
    call_in_key_remove(next_gen);
}

// A socket gets its receiving thread only when its loop cannot keep up: nearly every read pass
// of a window stopped at its share while the loop thread was busy nearly all the time. Each row
// feeds passes (full or dry) spread evenly over a span, with the thread's CPU time a share of it,
// three times over; windows close at 100 ms and 16 passes, and three behind in a row start the
// thread.
TEST(CallInGauge, StartsTheThreadOnlyForALoopThatCannotKeepUp)
{
    struct Row {
        const char *what;
        uint32_t passes, full; // the full ones spread among them
        int64_t span_us, busy_pct;
        bool behind;   // the verdict of the last pass
        uint64_t rate; // given with it: datagrams per second (256 a full pass, 100 a dry one)
        int closed;    // windows closed in the three runs (each needs the thread's CPU time)
    };
    const Row rows[] = {
        {"every pass full, the loop busy throughout", 32, 32, 100000, 100, true, 32 * 256 * 10, 3},
        {"three in four full, busy four fifths", 32, 24, 100000, 80, true, (24 * 256 + 8 * 100) * 10, 3},
        {"a longer window: the same datagrams, half the rate", 32, 32, 200000, 100, true, 32 * 256 * 5, 6},
        {"the loop keeps up: most passes read the socket dry", 32, 16, 100000, 100, false, 0, 3},
        {"the loop is not given a core (a loaded machine)", 32, 32, 100000, 50, false, 0, 3},
        {"a window too short", 32, 32, 50000, 100, false, 0, 1},
        {"too few passes", 8, 8, 200000, 100, false, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        call_in_gauge g = {};
        const int64_t wall0 = 5000000, cpu0 = 700000;
        uint64_t rate = 1;
        // As the socket's pass does it: the thread's CPU clock (a system call) is read only
        // where the gauge needs it, else the window's start value stands in.
        int cpu_reads = 0;
        auto pass = [&](bool full, uint32_t dgrams, int64_t wall, int64_t cpu) {
            if (call_in_gauge_needs_cpu(&g, wall))
                cpu_reads++;
            else
                cpu = g.cpu0_us;
            return call_in_gauge_judge(&g, full, dgrams, wall, cpu, &rate);
        };
        EXPECT_FALSE(pass(true, 999, wall0, cpu0)) << "the first pass opens the window";
        // The row's windows three times over: only the third run of them can find the loop
        // behind (the start of a transfer is past by then).
        bool last = false;
        for (int k = 0; k < 3; k++) {
            for (uint32_t i = 1; i <= r.passes; i++) {
                int64_t t = r.span_us * (k * r.passes + i) / r.passes;
                bool full = i * r.full / r.passes != (i - 1) * r.full / r.passes;
                last = pass(full, full ? 256 : 100, wall0 + t, cpu0 + t * r.busy_pct / 100);
                if (k < 2 && r.closed == 3) {
                    EXPECT_FALSE(last) << "a single window behind";
                }
            }
        }
        EXPECT_EQ(last, r.behind);
        EXPECT_EQ(rate, r.rate);
        EXPECT_EQ(cpu_reads, 1 + r.closed) << "the CPU clock where a window starts or closes only";
    }

    // Only windows behind in a row count: one where the loop kept up ends the run, and so does
    // a clock that goes back.
    call_in_gauge g = {};
    uint64_t rate = 0;
    int64_t t = 1000000;
    auto window = [&](bool full) { // 16 passes over 160 ms after the window's first
        bool behind = false;
        for (int i = 0; i < 16; i++) {
            t += 10000;
            behind = call_in_gauge_judge(&g, full, 256, t, t, &rate);
        }
        return behind;
    };
    call_in_gauge_judge(&g, true, 256, t, t, &rate);
    EXPECT_FALSE(window(true));
    EXPECT_FALSE(window(true));
    EXPECT_FALSE(window(false)) << "the loop kept up";
    EXPECT_FALSE(window(true));
    EXPECT_FALSE(window(true));
    EXPECT_TRUE(window(true)) << "three in a row";
    EXPECT_FALSE(window(true)) << "a new run begins";
    EXPECT_FALSE(window(true));
    t -= 5000000;
    EXPECT_FALSE(call_in_gauge_judge(&g, true, 256, t, t, &rate)) << "the clock went back";
    EXPECT_EQ(g.passes, 0u);
    EXPECT_FALSE(window(true));
    EXPECT_FALSE(window(true));
    EXPECT_TRUE(window(true));
}

// Whether full passes of a busy loop, the first at wall_us and 48 more over 480 ms (three
// windows), find the loop behind.
bool behind_window(call_in_gauge *g, int64_t wall_us)
{
    uint64_t rate = 0;
    bool behind = false;
    for (int i = 0; i <= 48; i++) {
        int64_t t = wall_us + i * 10000;
        behind = call_in_gauge_judge(g, true, 256, t, t, &rate) || behind;
    }
    return behind;
}

// After a trial that did not pay, the gauge judges nothing for 10 s, twice as long after each
// further one up to 10 minutes; a trial that pays ends the back-off, and a clock that goes back
// does not end it early.
TEST(CallInGauge, WaitsLongerAfterEachFailedTrial)
{
    const int64_t S = 1000000;
    struct Row {
        const char *what;
        int fails_before;  // failed trials in a row before the last one
        bool paid_between; // a trial paid before the last failed one
        int64_t backoff_s; // how long the gauge waits after the last
    };
    const Row rows[] = {
        {"the first failed trial", 0, false, 10},
        {"the second doubles it", 1, false, 20},
        {"the fourth", 3, false, 80},
        {"capped at ten minutes", 9, false, 600},
        {"a trial that paid between starts again at 10 s", 5, true, 10},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        call_in_gauge g = {};
        int64_t t = 1000 * S;
        for (int i = 0; i < r.fails_before; i++) {
            ASSERT_TRUE(behind_window(&g, t));
            call_in_gauge_trial_at(&g, false, t);
            t += 1000 * S;
        }
        if (r.paid_between) {
            ASSERT_TRUE(behind_window(&g, t));
            call_in_gauge_trial_at(&g, true, t);
            EXPECT_TRUE(behind_window(&g, t + S)) << "no back-off after a trial that paid";
            t += 1000 * S;
        }
        ASSERT_TRUE(behind_window(&g, t));
        call_in_gauge_trial_at(&g, false, t);
        EXPECT_FALSE(behind_window(&g, t + S));
        EXPECT_FALSE(behind_window(&g, t + r.backoff_s * S - 200000)) << "the back-off holds to its end";
        EXPECT_TRUE(behind_window(&g, t + r.backoff_s * S)) << "and judges again once it is over";
    }

    call_in_gauge g = {};
    int64_t t = 1000 * S;
    ASSERT_TRUE(behind_window(&g, t));
    call_in_gauge_trial_at(&g, false, t);
    EXPECT_FALSE(behind_window(&g, t - 500 * S)) << "the clock went back";
    EXPECT_FALSE(behind_window(&g, t - 500 * S + 9 * S)) << "the back-off counts from there";
    EXPECT_TRUE(behind_window(&g, t - 500 * S + 10 * S));
}

// The trial's verdict: pending until its time passed, then the thread pays when it took the
// datagrams at least a tenth faster than the loop did.
TEST(CallInTrial, KeepsTheThreadOnlyWhenItRaisesTheRateATenth)
{
    struct Row {
        const char *what;
        uint64_t before, dgrams;
        int64_t elapsed_ms;
        call_in_verdict verdict;
    };
    const Row rows[] = {
        {"its time has not passed", 100000, 1000000, 299, CALL_IN_TRIAL_PENDING},
        {"a tenth faster", 100000, 33000, 300, CALL_IN_TRIAL_PAYS},
        {"a datagram short of a tenth", 100000, 32999, 300, CALL_IN_TRIAL_FAILS},
        {"the same rate", 100000, 30000, 300, CALL_IN_TRIAL_FAILS},
        {"slower", 100000, 20000, 300, CALL_IN_TRIAL_FAILS},
        {"nothing arrived", 100000, 0, 300, CALL_IN_TRIAL_FAILS},
        {"judged late: the rate over the whole time", 100000, 110000, 1000, CALL_IN_TRIAL_PAYS},
        {"judged late, too slow then", 100000, 109999, 1000, CALL_IN_TRIAL_FAILS},
        {"a tiny rate before", 1, 2, 1000, CALL_IN_TRIAL_PAYS},
        {"a rate before no thread can beat", UINT64_MAX, UINT64_MAX / 1000, 300, CALL_IN_TRIAL_FAILS},
        {"huge counts over a long time", 1000000000, 700000000000, 600000, CALL_IN_TRIAL_PAYS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(call_in_trial_verdict(r.before, r.dgrams, r.elapsed_ms), r.verdict);
    }
}

// A receiver on trial, its owner reading the socket itself after the thread leaves. The
// datagrams are numbered (no call's: they arrive as received); the sender keeps at most
// IN_FLIGHT of them unread, so the kernel drops none.
class CallInTrialTest : public CallIn {
protected:
    static constexpr uint32_t IN_FLIGHT = 512;
    void SetUp() override
    {
        CallIn::SetUp();
        int big = 8 << 20;
        setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big); // room for IN_FLIGHT
        owner.on_input = [this](const Got &) { taken.store(owner.got.size()); };
    }
    void TearDown() override
    {
        stop_sender();
        if (watching)
            qix_loop_del(loop, rx.fd);
        CallIn::TearDown();
    }
    void send_numbered(uint32_t count)
    {
        for (uint32_t i = 0; i < count; i++) {
            bytes d(200, 0x5c);
            store32_le(d.data(), next++);
            tx.send_to(rx, d);
        }
    }
    // A thread sends count datagrams as the owner takes them.
    void start_sender(uint32_t count)
    {
        stop_sender();
        sender = std::thread([this, count] {
            int64_t end = qix_mono_ms() + 60000;
            for (uint32_t i = 0; i < count && !quit.load(); i++) {
                while (next - taken.load() >= IN_FLIGHT && !quit.load() && qix_mono_ms() < end)
                    std::this_thread::yield();
                send_numbered(1);
            }
        });
    }
    void stop_sender()
    {
        quit.store(true);
        if (sender.joinable())
            sender.join();
        quit.store(false);
    }
    bool got_all() { return owner.got.size() >= next; }
    static void on_trial(void *arg, int fd, bool paid)
    {
        auto *t = static_cast<CallInTrialTest *>(arg);
        EXPECT_EQ(fd, t->rx.fd);
        if (paid) {
            t->paid++;
            return;
        }
        t->leaves++;
        t->at_leave = t->owner.got.size();
        if (t->stop_inside)
            call_in_stop(t->rx_reader); // does nothing: it is leaving
        t->rx_reader = nullptr;
        t->watching = qix_loop_add(t->loop, fd, QIX_EV_READ, read_cb, t) == 0;
        EXPECT_TRUE(t->watching);
    }
    // The owner reads the socket itself again.
    static void read_cb(qix_loop *, int fd, int, void *arg)
    {
        auto *t = static_cast<CallInTrialTest *>(arg);
        uint8_t b[2048];
        sockaddr_storage from;
        for (int i = 0; i < 64; i++) {
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0)
                return;
            owner_input(&t->owner, fd, b, (size_t)n, reinterpret_cast<sockaddr *>(&from), 0);
        }
    }
    size_t open_fds()
    {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            n += !e.path().empty();
        return n;
    }
    // Every datagram arrived once, in the order sent.
    void expect_in_order()
    {
        ASSERT_EQ(owner.got.size(), (size_t)next);
        for (uint32_t i = 0; i < next; i++) {
            ASSERT_GE(owner.got[i].data.size(), 4u);
            ASSERT_EQ(load32_le(owner.got[i].data.data()), i) << "lost, twice or out of order";
        }
    }
    static void input(void *arg, int fd, const uint8_t *data, size_t len, const sockaddr *from, uint64_t gen)
    {
        owner_input(&static_cast<CallInTrialTest *>(arg)->owner, fd, data, len, from, gen);
    }
    static void failed(void *arg, int fd, int code)
    {
        owner_failed(&static_cast<CallInTrialTest *>(arg)->owner, fd, code);
    }
    static void done(void *arg) { owner_done(&static_cast<CallInTrialTest *>(arg)->owner); }
    // Still but for the test's jumps: a trial's time passes only when the test says so, however
    // slowly a loaded machine hands the datagrams over.
    qixtest::FakeClock clock;
    const call_in_ops trial_ops = {input, failed, done, on_trial};
    std::atomic<uint32_t> next{0};
    std::atomic<size_t> taken{0};
    std::atomic<bool> quit{false};
    std::thread sender;
    int paid = 0, leaves = 0;
    size_t at_leave = 0;
    bool watching = false, stop_inside = false;
};

// A thread that cannot beat the loop's rate gives the socket back: its trial ends once, after
// its time; every datagram sent before, during and after reaches the owner once and in order,
// the ones after through the owner's own reads; the receiver's descriptors are gone.
TEST_F(CallInTrialTest, AThreadThatDoesNotPayGivesTheSocketBackLosingNothing)
{
    for (bool stop_inside_leave : {false, true}) {
        SCOPED_TRACE(stop_inside_leave ? "stopped from inside its leaving" : "left alone");
        stop_inside = stop_inside_leave;
        const size_t fds = open_fds();
        send_numbered(100); // queued before the thread starts
        rx_reader = call_in_start(loop, rx.fd, &owner, &trial_ops, this);
        ASSERT_NE(rx_reader, nullptr);
        call_in_trial(rx_reader, UINT64_MAX / 1000000);
        // Half of the flow while on trial; its time passes when the owner has taken 2000.
        const uint32_t first = 10000, second = 10000;
        owner.on_input = [this](const Got &) {
            taken.store(owner.got.size());
            if (owner.got.size() == 2000)
                clock.advance(1000);
        };
        start_sender(first);
        ASSERT_TRUE(run_until([&] { return leaves > 0 || HasFailure(); }));
        EXPECT_EQ(leaves, 1);
        EXPECT_EQ(paid, 0);
        EXPECT_GE(at_leave, 2000u);
        ASSERT_TRUE(run_until([&] { return (sender.joinable() && next == 100 + first && got_all()) || HasFailure(); }));
        start_sender(second); // after the thread left: the owner reads them itself
        ASSERT_TRUE(run_until([&] { return (next == 100 + first + second && got_all()) || HasFailure(); }));
        stop_sender();
        EXPECT_EQ(leaves, 1) << "the trial ends once";
        EXPECT_LT(at_leave, owner.got.size());
        expect_in_order();
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(open_fds(), fds) << "the receiver's descriptors closed";
        EXPECT_GT(owner.dones, 0);
        EXPECT_EQ(owner.failed, 0);

        qix_loop_del(loop, rx.fd); // the next round starts afresh
        watching = false;
        owner.got.clear();
        taken.store(0);
        next.store(0);
        leaves = 0;
    }
}

// A thread that beats a tiny rate stays: its trial pays once, and it reads on for good.
TEST_F(CallInTrialTest, AThreadThatPaysStays)
{
    send_numbered(50);
    rx_reader = call_in_start(loop, rx.fd, &owner, &trial_ops, this);
    ASSERT_NE(rx_reader, nullptr);
    call_in_trial(rx_reader, 1);
    ASSERT_TRUE(run_until([&] { return got_all(); }));
    clock.advance(1000);
    send_numbered(50); // the wake after its time judges the trial
    ASSERT_TRUE(run_until([&] { return got_all() && paid > 0; }));
    clock.advance(1000000);
    send_numbered(50);
    ASSERT_TRUE(run_until([&] { return got_all(); }));
    EXPECT_EQ(paid, 1);
    EXPECT_EQ(leaves, 0);
    EXPECT_FALSE(watching);
    expect_in_order();
}

// Two nodes whose sockets get their receiving threads at their first read: a forwarded
// connection carries its bytes exactly both ways, the device's call closed while its data
// flows ends both sides, and a second call through the same listener and threads works.
class InDirectTest : public CallFixture {
protected:
    void SetUp() override
    {
        call_in_set_at_once(true);
        CallFixture::SetUp();
    }
    void TearDown() override
    {
        CallFixture::TearDown();
        call_in_set_at_once(false);
    }
};

TEST_F(InDirectTest, ForwardsThroughReceivingThreadsAndSurvivesACloseMidFlow)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t total = 16 * 1024 * 1024;
    auto exchange = [&](qix_call *c, uint64_t bytes_each, bool close_mid) {
        qixtest::StreamEnd *target = nullptr;
        qixtest::TcpServer server(loop, [&](int fd) {
            auto e = std::make_unique<qixtest::StreamEnd>(loop, fd, false, 2, bytes_each, 1, true);
            target = e.get();
            return e;
        });
        int fd = forward(c, server.port);
        ASSERT_GE(fd, 0);
        qixtest::StreamEnd client(loop, fd, false, 1, bytes_each, 2, true);
        if (close_mid) {
            ASSERT_TRUE(run_until([&] { return client.received > bytes_each / 4 || client.failed; }, 50000000));
            qix_call_end(device_call(), "closed");
            ASSERT_TRUE(run_until([&] { return caller.state_count(c, QIX_CALL_ENDED) > 0; }, 50000000));
            return;
        }
        ASSERT_TRUE(run_until([&] {
            return (client.eof && target && target->eof) || client.failed || client.mismatch ||
                   (target && (target->failed || target->mismatch));
        }, 50000000));
        EXPECT_FALSE(client.mismatch);
        EXPECT_EQ(client.received, bytes_each);
        ASSERT_NE(target, nullptr);
        EXPECT_FALSE(target->mismatch);
        EXPECT_EQ(target->received, bytes_each);
    };
    exchange(call, total, false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(caller.node.in4, nullptr) << "the caller's socket is read by its thread";
    EXPECT_NE(listener->reader, nullptr) << "the listener's socket is read by its thread";

    exchange(call, total * 4, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(run_until([&] { return device_call() == nullptr; }, 50000000)) << "the device's call freed";

    call = connect();
    ASSERT_NE(call, nullptr);
    qix_call *c = call;
    ASSERT_TRUE(run_until([&] {
        return caller.state_count(c, QIX_CALL_ENDED) || (qix_call_ready(c) && qix_call_ready(device_call()));
    }));
    peer = device_call();
    exchange(call, total, false);
}

} // namespace
} // namespace in_test
} // namespace calltest
