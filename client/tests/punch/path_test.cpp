// Calls through the stand-in platform that find a path: a punched direct path on loopback, the
// platform's UDP relay while punching fails, the move from the relay to a direct path when a
// later round succeeds (and the relay's release), a direct path that goes silent falling back to
// the relay and coming back, the end of repunching after ten rounds, a network change punching
// again at once, relay datagrams that are replayed or come from elsewhere, the 15 s wait for
// the punch before the WebSocket relay, and binding without acknowledgements.
#include "call_fixture.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "crypto/siv.h"
#include "platform/bytes.h"

namespace path_test {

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

// The direct path falls silent while the UDP relay of the set-up is still bound: the datagrams go
// both ways and the relay carries them, so the session reads as relayed once the path's check has
// gone unanswered for a moment, not as P2P until the path is declared lost 10 s later, and not as
// unanswered either.
TEST_F(PathTest, ADoubtedPathWhoseTrafficTheRelayCarriesReadsAsRelayed)
{
    qixtest::LogCapture log;
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_path(id, "p2p") && both_at_least(id, QIX_CALL_UP); }, 20));
    ASSERT_TRUE(caller.find(id)->relay_bound);
    caller.node()->drop_p2p_ms = callee.node()->drop_p2p_ms = 1;
    int got = callee.app_units;
    const uint8_t unit[] = "during the cut";
    ASSERT_EQ(qix_call_app_send(caller.find(id), unit, sizeof unit), 0);
    ASSERT_TRUE(advance_until(15000, [&] { return callee.app_units > got; }, 50));
    EXPECT_TRUE(log.has("sending on the relay too"));
    // The callee's acknowledgements come back through the relay too.
    ASSERT_TRUE(advance_until(3000, [&] { return qix_call_unanswered_ms(caller.find(id)) == 0; }, 20));
    ASSERT_TRUE(advance_until(3000, [&] { return path_of(caller, id) == "relay"; }, 20));
    ASSERT_FALSE(log.has("direct path lost"));
    EXPECT_STREQ(qix_call_path_label(caller.find(id)), "Relayed");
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

TEST_F(PathTest, ANetworkChangePunchesAgainAtOnce)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    setenv("QIX_TEST_REPUNCH_MS", "600000", 1); // the back-off alone would wait ten minutes
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    ASSERT_TRUE(advance_until(10000, [&] { return count_punches(0) >= 1; }, 50));
    ASSERT_TRUE(both_path(id, "relay"));
    int rounds = tb_platform_stats_get(platform).rounds;
    node_net_check(caller.node(), "test");
    ASSERT_TRUE(advance_until(10000, [&] { return tb_platform_stats_get(platform).rounds > rounds; }, 50))
        << "a relayed call with rounds left punches when the NAT has settled on the new network";
    EXPECT_TRUE(log.has("the network changed: punching again now"));
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

// Sets an environment variable for one test and unsets it at the end, however the test ends.
struct EnvFor {
    const char *name;
    EnvFor(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
    ~EnvFor() { unsetenv(name); }
};

// The UDP relay gets nothing through and no punching round has finished yet: the call waits
// 15 s for the punch before it asks for the WebSocket relay, not longer and not less.
TEST_F(PathTest, AnUnreachableRelayWaitsFifteenSecondsForThePunch)
{
    qixtest::LogCapture log;
    EnvFor delay("QIX_TEST_PUNCH_DELAY", "600000"); // the round starts long after the wait
    tb_platform_set_relay(platform, 1, 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(20000, [&] { return log.has("waiting for the punch before asking for the WS relay"); }, 20));
    EXPECT_FALSE(log.has("asking for the WS relay\n"));
    advance_until(200, [] { return false; }, 20); // the other side gets there too
    const int waiting = log.count("waiting for the punch before asking for the WS relay");
    advance_until(14600, [] { return false; }, 100);
    EXPECT_FALSE(log.has("no direct path within"));
    EXPECT_EQ(log.count("asking for the WS relay"), waiting) << "only the lines about waiting";
    ASSERT_TRUE(advance_until(400, [&] { return log.count("no direct path within 15 s") == waiting; }, 20));
    EXPECT_EQ(log.count("asking for the WS relay"), 2 * waiting);
}

// With every bind acknowledgement dropped, the relay is bound by the first data that the peer
// sends through it, and carries the call.
TEST_F(PathTest, WithoutBindAcknowledgementsThePeersDataBindsTheRelay)
{
    qixtest::LogCapture log;
    EnvFor drop("QIX_TEST_DROP_BIND_ACK", "1");
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    ASSERT_TRUE(advance_until(5000, [&] { return log.count("UDP relay bound (the peer's data came through it)") == 2; }, 20));
    EXPECT_EQ(log.count("UDP relay bound"), 2) << "no acknowledgement bound either side";
    EXPECT_TRUE(both_path(id, "relay"));
    EXPECT_TRUE(exchange(id));
}

// A relay data datagram as the relay sends it to the call: kind 9, the sequence, AnLiu bytes.
std::vector<uint8_t> relay_datagram(qix_call *c, uint32_t seq)
{
    std::vector<uint8_t> d(12 + 6 + 8, 0x33);
    store16_le(d.data() + 12, 9);
    store32_le(d.data() + 14, seq);
    qix_siv_seal(&c->relay_keys, 1, d.data(), d.size() - 12);
    return d;
}

TEST_F(PathTest, ReplayedRelayDatagramsDoNothing)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    setenv("QIX_TEST_REPUNCH_MS", "600000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    ASSERT_TRUE(both_path(id, "relay"));
    ASSERT_TRUE(exchange(id));
    qix_call *c = caller.find(id);
    ASSERT_NE(c, nullptr);
    qix_node *node = caller.node();
    const sockaddr *relay = reinterpret_cast<const sockaddr *>(&c->relay_addr[c->relay_cur]);
    uint32_t seq = c->relay_rx_top + 5;
    std::vector<uint8_t> d = relay_datagram(c, seq);
    ASSERT_EQ(node_udp_input(node, node->fd4, d.data(), d.size(), relay), 1);

    // Released: the same datagram again must not turn the relay back on.
    call_relay_release_standby(c);
    ASSERT_FALSE(c->relay_active);
    EXPECT_EQ(node_udp_input(node, node->fd4, d.data(), d.size(), relay), 1) << "consumed, without effect";
    EXPECT_FALSE(c->relay_active);
    std::vector<uint8_t> old = relay_datagram(c, seq - QIX_CALL_RELAY_WINDOW);
    EXPECT_EQ(node_udp_input(node, node->fd4, old.data(), old.size(), relay), 1);
    EXPECT_FALSE(c->relay_active) << "older than the window";
    EXPECT_FALSE(log.has("the peer uses the relay again"));

    // From the relay's address but on another socket than the one that binds: not the relay's.
    int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    std::vector<uint8_t> fresh = relay_datagram(c, seq + 1);
    EXPECT_EQ(call_relay_input(c, other, fresh.data(), fresh.size(), relay), 0);
    close(other);
    EXPECT_FALSE(c->relay_active);

    // A datagram not seen before is the peer using the relay again.
    EXPECT_EQ(node_udp_input(node, node->fd4, fresh.data(), fresh.size(), relay), 1);
    EXPECT_TRUE(c->relay_active);
    EXPECT_TRUE(log.has("the peer uses the relay again, keeping it"));
}

} // namespace

} // namespace path_test
