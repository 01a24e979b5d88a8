// Rate groups and the byte budget under the fake clock: time moves only in 50 ms steps taken by
// the test, and the loop runs a bounded number of passes in between.
#include "tunfix.h"

#include "testutil.h"

namespace qixtest {
namespace flow_test {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

struct FlowTest : TunnelFixture {
    FakeClock clock; // before SetUp makes the loop
    std::unique_ptr<TcpServer> sink;
    std::vector<std::unique_ptr<StreamEnd>> clients;

    void SetUp() override
    {
        TunnelFixture::SetUp();
        sink = std::make_unique<TcpServer>(loop, [this](int fd) {
            return std::make_unique<StreamEnd>(loop, fd, false, 0, 0, 7, false);
        });
    }
    void TearDown() override
    {
        clients.clear();
        sink.reset();
        TunnelFixture::TearDown();
    }

    // A client sending total bytes through a new sub-connection in group (0: none).
    int open_sender(uint64_t total, uint32_t group = 0, uint32_t rate = 0)
    {
        int c;
        int a = local_pair(&c);
        if (a < 0)
            return -1;
        int id = qix_tunnel_open_rated(pipe->caller.tun, a, 0, "127.0.0.1", sink->port, group, rate);
        clients.push_back(std::make_unique<StreamEnd>(loop, c, false, 7, total, 0, false));
        return id;
    }

    void ticks(int n)
    {
        for (int i = 0; i < n; i++) {
            run_passes(200);
            clock.advance(50);
        }
        run_passes(200);
    }

    uint64_t up() const { return pipe->caller.tun->bytes_up; }
};

TEST_F(FlowTest, RateGroupHoldsItsRate)
{
    const uint32_t rate = 100000;
    ASSERT_GT(open_sender(16 * MiB, 1, rate), 0);
    ticks(20);
    uint64_t first_second = up();
    EXPECT_GE(first_second, (uint64_t)rate) << "a full bucket to start with";
    EXPECT_LE(first_second, 2 * (uint64_t)rate + 5000);
    ticks(20);
    uint64_t second_second = up() - first_second;
    EXPECT_GE(second_second, rate - rate / 20);
    EXPECT_LE(second_second, rate + rate / 20);
    ticks(40);
    uint64_t next_two = up() - first_second - second_second;
    EXPECT_GE(next_two, 2 * (uint64_t)(rate - rate / 20));
    EXPECT_LE(next_two, 2 * (uint64_t)(rate + rate / 20));
    EXPECT_EQ(qix_tunnel_group_count(pipe->caller.tun, 1), 1);
}

// A rated forward that sat idle for a year: the refill must not overflow (the sanitizers stop
// the test if it does), and the group moves bytes again at once.
TEST_F(FlowTest, GroupAfterLongIdle)
{
    const uint32_t rate = 1000000000;
    ASSERT_GT(open_sender(64 * 1024, 3, rate), 0);
    ASSERT_TRUE(run_until([&] { return up() == 64 * 1024; }));
    clock.advance(365LL * 24 * 3600 * 1000);
    clients[0]->send_total += 64 * 1024;
    clients[0]->set_reading(true); // re-arms its watch for the new bytes
    ASSERT_TRUE(run_until([&] { return up() == 128 * 1024; }));
    EXPECT_EQ(pipe->caller.tun->groups[0].tokens[DIR_UP], (int64_t)rate - 64 * 1024) << "a full bucket less what moved";
}

TEST_F(FlowTest, GroupOfRateZeroNeverLimits)
{
    ASSERT_GT(open_sender(4 * MiB, 2, 0), 0);
    ASSERT_TRUE(run_until([&] { return up() == 4 * MiB; })) << "no time passes, yet everything moves";
}

TEST_F(FlowTest, GroupResetGivesItsReason)
{
    int a = open_sender(64 * 1024, 5, 0);
    int b = open_sender(64 * 1024, 5, 0);
    int c = open_sender(64 * 1024, 6, 0);
    ASSERT_GT(c, 0);
    run_passes(200);
    EXPECT_EQ(qix_tunnel_group_count(pipe->caller.tun, 5), 2);
    EXPECT_EQ(qix_tunnel_group_reset(pipe->caller.tun, 5, "quota_exceeded"), 2);
    EXPECT_EQ(qix_tunnel_group_count(pipe->caller.tun, 5), 0);
    EXPECT_EQ(qix_tunnel_group_count(pipe->caller.tun, 6), 1);
    ASSERT_EQ(pipe->caller.done.size(), 2u);
    for (const TunDone &d : pipe->caller.done) {
        EXPECT_TRUE(d.id == (uint32_t)a || d.id == (uint32_t)b);
        EXPECT_EQ(d.reason, "quota_exceeded");
    }
    EXPECT_EQ(qix_tunnel_group_reset(pipe->caller.tun, 5, "again"), 0);
}

int g_notified;
void on_notify(void *arg) { *static_cast<int *>(arg) += 1; }

TEST_F(FlowTest, BudgetRunsOutThenThrottles)
{
    g_notified = 0;
    qix_tunnel_budget budget = {};
    budget.remaining = 100000;
    budget.throttle_rate = 0;
    budget.notify = 1;
    budget.notify_cb = on_notify;
    budget.notify_arg = &g_notified;
    qix_tunnel_set_budget(pipe->caller.tun, &budget);
    ASSERT_GT(open_sender(4 * MiB), 0);
    ticks(20);
    EXPECT_EQ(up(), 100000u) << "exactly the budget, then nothing";
    EXPECT_EQ(budget.remaining, 0);
    EXPECT_EQ(g_notified, 1) << "the notify flag is taken once";
    EXPECT_NE(pipe->caller.tun->rate_timer, nullptr) << "the rate timer keeps looking";
    ticks(20);
    EXPECT_EQ(up(), 100000u);
    EXPECT_NE(pipe->caller.tun->rate_timer, nullptr);

    budget.throttle_rate = 50000;
    ticks(20);
    uint64_t throttled = up() - 100000;
    EXPECT_GE(throttled, 45000u);
    EXPECT_LE(throttled, 55000u);
    EXPECT_EQ(g_notified, 1);

    budget.remaining = 1000000; // topped up: full speed again
    budget.notify = 1;
    ticks(1); // the rate timer finds it
    ASSERT_TRUE(run_until([&] { return budget.remaining == 0; }));
    EXPECT_EQ(g_notified, 2);
}

} // namespace
} // namespace flow_test
} // namespace qixtest
