// Datagrams read by a receiving thread: a call's are opened there with a copy of its keys, the
// rest arrive as received, all in the order sent; a call closed while its datagrams are being
// opened gets none of them afterwards, and its retired keys open nothing later. Then the same
// through two nodes joined by a direct connection, whose sockets get their threads at once.
#include "call_fixture.h"

#include <atomic>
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

const call_in_ops OPS = {owner_input, owner_failed, owner_done};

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
// feeds passes (full or dry) spread evenly over a span, with the thread's CPU time a share of it;
// the last pass closes the window (100 ms and 16 passes) when the span is long enough.
TEST(CallInGauge, StartsTheThreadOnlyForALoopThatCannotKeepUp)
{
    struct Row {
        const char *what;
        uint32_t passes, full; // the full ones spread among them
        int64_t span_us, busy_pct;
        bool behind; // the verdict of the last pass
    };
    const Row rows[] = {
        {"every pass full, the loop busy throughout", 32, 32, 100000, 100, true},
        {"three in four full, busy four fifths", 32, 24, 100000, 80, true},
        {"the loop keeps up: most passes read the socket dry", 32, 16, 100000, 100, false},
        {"the loop is not given a core (a loaded machine)", 32, 32, 100000, 50, false},
        {"a window too short", 32, 32, 50000, 100, false},
        {"too few passes", 8, 8, 200000, 100, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        call_in_gauge g = {};
        const int64_t wall0 = 5000000, cpu0 = 700000;
        EXPECT_FALSE(call_in_gauge_judge(&g, true, wall0, cpu0)) << "the first pass opens the window";
        bool last = false;
        for (uint32_t i = 1; i <= r.passes; i++) {
            int64_t t = r.span_us * i / r.passes;
            bool full = i * r.full / r.passes != (i - 1) * r.full / r.passes;
            last = call_in_gauge_judge(&g, full, wall0 + t, cpu0 + t * r.busy_pct / 100);
        }
        EXPECT_EQ(last, r.behind);
    }

    // Each window is judged on its own: a busy one does not carry into the next, and a clock that
    // goes back starts the window again.
    call_in_gauge g = {};
    int64_t t = 1000000;
    call_in_gauge_judge(&g, true, t, t);
    bool behind = false;
    for (int i = 0; i < 16; i++) {
        t += 10000;
        behind = call_in_gauge_judge(&g, true, t, t);
    }
    EXPECT_TRUE(behind);
    t += 10000;
    EXPECT_FALSE(call_in_gauge_judge(&g, true, t, t)) << "the next window has one pass";
    EXPECT_FALSE(call_in_gauge_judge(&g, true, t - 500000, t)) << "the clock went back";
    EXPECT_EQ(g.passes, 0u);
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
