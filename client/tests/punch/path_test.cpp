// Calls through the stand-in platform that find a path: a punched direct path on loopback, the
// platform's UDP relay while punching fails, the move from the relay to a direct path when a
// later round succeeds (and the relay's release), a direct path that goes silent falling back to
// the relay and coming back, and the end of repunching after ten rounds.
#include "call_fixture.h"

#include <cstdlib>

using calltest::CallTest;

namespace {

class PathTest : public CallTest {
  protected:
    PathTest() : CallTest(calltest::kUdpRelay, {"QIX_TEST_PUNCH_FAIL", "QIX_TEST_REPUNCH_MS"}) {}
    int count_punches(int ok)
    {
        int n = 0;
        for (const auto &r : tb_platform_punches(platform))
            n += r.ok == ok && !r.callee;
        return n;
    }
};

TEST_F(PathTest, APunchedCallComesUpAndCarriesUnits)
{
    tb_platform_set_relay(platform, 0, 0);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    EXPECT_TRUE(both_path(id, "p2p"));
    EXPECT_STREQ(qix_call_path_label(caller.find(id)), "P2P");
    EXPECT_TRUE(exchange(id));
    auto punches = tb_platform_punches(platform);
    ASSERT_EQ(punches.size(), 2u);
    for (const auto &r : punches) {
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.strategy, "S1");
        EXPECT_EQ(r.round, 1);
    }
    EXPECT_EQ(tb_platform_stats_get(platform).relay_binds, 0);
}

TEST_F(PathTest, TheRelayCarriesTheCallUntilALaterRoundGoesDirect)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    setenv("QIX_TEST_REPUNCH_MS", "3000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    EXPECT_TRUE(both_path(id, "relay"));
    EXPECT_STREQ(qix_call_path_label(caller.find(id)), "Relayed");
    EXPECT_TRUE(exchange(id));
    EXPECT_GT(tb_platform_stats_get(platform).relayed, 0);
    ASSERT_TRUE(advance_until(10000, [&] { return count_punches(0) >= 2; }, 50));

    // Punching works again: the next round takes the call off the relay.
    unsetenv("QIX_TEST_PUNCH_FAIL");
    ASSERT_TRUE(advance_until(15000, [&] { return both_path(id, "p2p"); }, 20));
    EXPECT_TRUE(exchange(id));
    // After the standby the proven path releases the relay; units keep flowing.
    ASSERT_TRUE(advance_until(40000, [&] { return tb_platform_stats_get(platform).relay_releases > 0; }, 200));
    EXPECT_TRUE(log.has("relay released"));
    int relayed = tb_platform_stats_get(platform).relayed;
    EXPECT_TRUE(exchange(id));
    EXPECT_EQ(tb_platform_stats_get(platform).relayed, relayed);
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

TEST_F(PathTest, ACutDirectPathFallsBackToTheRelayAndComesBack)
{
    qixtest::LogCapture log;
    // The next round comes 20 s after the path is lost (the cut drops only the path's own
    // traffic, not a new round's probes).
    setenv("QIX_TEST_REPUNCH_MS", "20000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_path(id, "p2p") && both_at_least(id, QIX_CALL_UP); }, 20));
    ASSERT_TRUE(advance_until(40000, [&] { return log.has("relay released"); }, 200));

    // Every direct datagram now vanishes on both sides.
    caller.node()->drop_p2p_ms = callee.node()->drop_p2p_ms = 1;
    int got = callee.app_units;
    const uint8_t unit[] = "during the cut";
    ASSERT_EQ(qix_call_app_send(caller.find(id), unit, sizeof unit), 0);
    // Silence with data in flight starts a check and asks for a relay; the relay carries it.
    ASSERT_TRUE(advance_until(20000, [&] { return callee.app_units > got; }, 50));
    EXPECT_TRUE(log.has("asking for a relay"));
    ASSERT_TRUE(advance_until(15000, [&] { return log.has("direct path lost, staying on the relay"); }, 50));
    EXPECT_EQ(path_of(caller, id), "relay");
    // The callee finds its side of the path silent on its own and sends on the relay too.
    EXPECT_TRUE(exchange(id, 15000));

    // The cut heals: a new round brings the direct path back.
    caller.node()->drop_p2p_ms = callee.node()->drop_p2p_ms = 0;
    ASSERT_TRUE(advance_until(60000, [&] { return both_path(id, "p2p"); }, 50));
    EXPECT_TRUE(exchange(id));
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
    EXPECT_EQ(callee.state_of(id), QIX_CALL_UP);
}

TEST_F(PathTest, ACheckOfALivePathIsAnsweredBothWays)
{
    qixtest::LogCapture log;
    tb_platform_set_relay(platform, 0, 0);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    qix_node_check_paths(caller.node(), "test");
    EXPECT_TRUE(log.has("test: checking the direct path"));
    ASSERT_TRUE(advance_until(5000, [&] { return log.has("direct path alive again (checked both ways)"); }, 20));
    EXPECT_TRUE(both_path(id, "p2p"));
}

TEST_F(PathTest, RepunchingStopsAfterTenRounds)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    // Back-off 10, 30, 60, 120 s, then 180 s for every later round.
    ASSERT_TRUE(advance_until(1200000, [&] { return log.has("10 punching rounds, no more"); }, 1000));
    EXPECT_EQ(tb_platform_stats_get(platform).rounds, 10);
    advance_until(400000, [] { return false; }, 2000);
    EXPECT_EQ(tb_platform_stats_get(platform).rounds, 10);
    EXPECT_EQ(path_of(caller, id), "relay");
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

} // namespace
