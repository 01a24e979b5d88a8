// Calls over the platform's relay over WebSocket: a call whose UDP gets nowhere (the UDP relay
// drops everything, punching fails) falls back to it and carries units both ways, also units
// that span the relay's records; a side that reports UDP unusable gets it from the start; UDP
// working again ends the caller's call with "udp_back" so that the next one runs over UDP; a
// record that fails authentication and the relay's loss end the call.
#include "call_fixture.h"

#include <cstdlib>

#include "tb_noise.h"
#include "tb_probe.h"

using calltest::CallTest;

namespace {

class WsRelayTest : public CallTest {
  protected:
    void SetUp() override
    {
        opts.relay_loopback = true;
        opts.ws_relay_loopback = true;
        CallTest::SetUp();
    }
    void TearDown() override
    {
        for (const char *v : {"QIX_TEST_PUNCH_FAIL", "QIX_NO_UDP"})
            unsetenv(v);
        CallTest::TearDown();
    }
    // UDP gets nowhere: the UDP relay drops every datagram and every punch fails.
    std::string call_without_udp()
    {
        tb_platform_set_relay(platform, 1, 1);
        setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
        std::string id = start_call();
        EXPECT_TRUE(advance_until(20000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
        return id;
    }
};

TEST_F(WsRelayTest, ACallWhoseUdpGetsNowhereRunsOverTheWsRelay)
{
    qixtest::LogCapture log;
    std::string id = call_without_udp();
    EXPECT_TRUE(log.has("UDP relay unreachable"));
    EXPECT_TRUE(log.has("asking for the WS relay"));
    EXPECT_TRUE(log.has("WS relay paired"));
    EXPECT_TRUE(both_path(id, "ws relay"));
    EXPECT_STREQ(qix_call_path_label(caller.find(id)), "Relayed");
    EXPECT_TRUE(exchange(id));

    // Many units in one turn: records of 64 KiB, units split between them, all in order.
    std::string sent;
    for (int i = 0; i < 12; i++) {
        std::string unit(16000, (char)('a' + i));
        unit[0] = (char)i;
        ASSERT_EQ(qix_call_app_send(caller.find(id), reinterpret_cast<const uint8_t *>(unit.data()), unit.size()), 0);
        sent += unit;
    }
    callee.app_bytes.clear();
    ASSERT_TRUE(advance_until(5000, [&] { return callee.app_bytes.size() >= sent.size(); }, 20));
    EXPECT_TRUE(callee.app_bytes == sent);
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

TEST_F(WsRelayTest, ASideWithoutUdpGetsTheWsRelayFromTheStart)
{
    setenv("QIX_NO_UDP", "1", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(5000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    EXPECT_TRUE(both_path(id, "ws relay"));
    EXPECT_TRUE(exchange(id));
    EXPECT_EQ(tb_platform_stats_get(platform).relay_binds, 0);
    EXPECT_EQ(tb_platform_stats_get(platform).rounds, 0);
    // UDP cannot be back while the node is told it is unusable.
    qix_node_ws_calls_udp_back(caller.node());
    settle();
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

TEST_F(WsRelayTest, UdpWorkingAgainEndsTheCallSoTheNextRunsOverUdp)
{
    qixtest::LogCapture log;
    std::string id = call_without_udp();
    ASSERT_TRUE(both_path(id, "ws relay"));
    // Only callers leave: the callee's end comes from the platform.
    qix_node_ws_calls_udp_back(callee.node());
    settle();
    EXPECT_EQ(callee.state_of(id), QIX_CALL_UP);
    qix_node_ws_calls_udp_back(caller.node());
    EXPECT_TRUE(log.has("UDP works again: leaving the WS relay (the session starts again)"));
    EXPECT_EQ(caller.reason_of(id), "udp_back");
    ASSERT_TRUE(advance_until(2000, [&] { return callee.state_of(id) == QIX_CALL_ENDED; }, 20));

    tb_platform_set_relay(platform, 1, 0);
    unsetenv("QIX_TEST_PUNCH_FAIL");
    std::string next = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(next, QIX_CALL_UP) && both_path(next, "p2p"); }, 20));
    EXPECT_TRUE(exchange(next));
}

TEST_F(WsRelayTest, AProbeThatWorksAgainAfterFailingBringsTheCallerBack)
{
    qixtest::LogCapture log;
    // No UDP at all: the probe servers are silent too, so the measurement that the move to the
    // relay starts fails.
    for (int s = 0; s < 3; s++)
        tb_probe_mute(tb_platform_probe(platform), s, 1);
    std::string id = call_without_udp();
    ASSERT_TRUE(both_path(id, "ws relay"));
    ASSERT_TRUE(advance_until(3000, [&] { return caller.node()->nat.have_result && !caller.node()->nat.udp_ok; }, 50));
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
    // UDP is back: the next measurement (5 s after the failure) ends the call for a new one.
    for (int s = 0; s < 3; s++)
        tb_probe_mute(tb_platform_probe(platform), s, 0);
    ASSERT_TRUE(advance_until(10000, [&] { return ended(id); }, 50));
    EXPECT_EQ(caller.reason_of(id), "udp_back");
}

TEST_F(WsRelayTest, AForgedRecordEndsTheCall)
{
    qixtest::LogCapture log;
    std::string id = call_without_udp();
    std::string forged(1 + 200, '\x5a');
    forged[0] = 2; // a data record
    tb_relay_raw_all(tb_platform_ws_relay(platform), forged);
    ASSERT_TRUE(advance_until(2000, [&] { return ended(id); }, 20));
    EXPECT_TRUE(log.has("WS relay record failed authentication"));
    EXPECT_EQ(caller.reason_of(id), "transport_lost");
}

TEST_F(WsRelayTest, LosingThePairedRelayEndsTheCall)
{
    std::string id = call_without_udp();
    tb_relay_close_all(tb_platform_ws_relay(platform), 1001, "going away");
    ASSERT_TRUE(advance_until(2000, [&] { return ended(id) && callee.state_of(id) == QIX_CALL_ENDED; }, 20));
    EXPECT_EQ(caller.reason_of(id), "transport_lost");
}

} // namespace
