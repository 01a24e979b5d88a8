// Calls over the platform's relay over WebSocket: a call whose UDP gets nowhere (the UDP relay
// drops everything, punching fails) falls back to it and carries units both ways, also units
// that span the relay's records; a side that reports UDP unusable gets it from the start; UDP
// working again ends the caller's call with "udp_back" so that the next one runs over UDP; a
// record that fails authentication and the relay's loss end the call. A relay that sends a salt
// again cannot make a side take the session's old keys (and with them its old records); an
// assignment naming a server the node does not know connects nothing; a relay that never pairs is
// given up. A call whose UDP dies under it, punched or relayed, carrying no connection, moves to
// the WebSocket relay within seconds; a WebSocket relay that answers nothing for two ping periods
// ends the call.
#include "call_fixture.h"

#include <cstdlib>

#include "channel/wsr.h"
#include "crypto/crypto.h"

#include "tb_noise.h"
#include "tb_probe.h"

namespace wsr_test {

using calltest::CallTest;
using calltest::Side;

namespace {

class WsRelayTest : public CallTest {
  protected:
    WsRelayTest() : CallTest(calltest::kBothRelays, {"QIX_TEST_PUNCH_FAIL", "QIX_NO_UDP"}) {}
    // UDP gets nowhere: the UDP relay drops every datagram and every punch fails.
    std::string call_without_udp()
    {
        tb_platform_set_relay(platform, 1, 1);
        setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
        std::string id = start_call();
        EXPECT_TRUE(advance_until(20000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
        return id;
    }
    // Both sides report UDP unusable: the call gets the WebSocket relay from the start.
    std::string call_over_ws()
    {
        setenv("QIX_NO_UDP", "1", 1);
        std::string id = start_call();
        EXPECT_TRUE(advance_until(5000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
        EXPECT_TRUE(both_path(id, "ws relay"));
        return id;
    }
    tb_relay *relay() { return tb_platform_ws_relay(platform); }
    // Both sides' tunnels are up again after the move to the WebSocket relay.
    bool both_ready(const std::string &id) { return qix_call_ready(caller.find(id)) && qix_call_ready(callee.find(id)); }
    // The frames of one type that the relay passed on, in order.
    std::vector<tb_relay_frame> frames(int type)
    {
        std::vector<tb_relay_frame> r;
        for (auto &f : tb_relay_frames(relay()))
            if (f.type == type)
                r.push_back(f);
        return r;
    }
    // The relay client of the callee: the caller's salt is the first record passed on.
    int callee_client()
    {
        auto salts = frames(1);
        return salts.empty() ? -1 : salts[0].to;
    }
    static std::string random_salt()
    {
        std::string rec(1 + QIX_WS_SALT, '\x01');
        qix_random(reinterpret_cast<uint8_t *>(rec.data()) + 1, QIX_WS_SALT);
        return rec;
    }
    // A "relay_switch" from the platform to one side, assigning a WebSocket relay on a server
    // that no list names.
    void assign_unknown_server(Side &to, const std::string &id)
    {
        std::string msg = "send " + std::to_string(to.number()) + " relay_switch {\"call_id\":\"" + id +
                          "\",\"relay\":{\"mode\":\"ws\",\"relay_id\":\"AAAAAAAAAAA\",\"alloc_key\":\"" +
                          std::string(43, 'A') + "\",\"ws\":{\"url\":\"ws://127.0.0.1:9/relay\",\"server_id\":777}}}";
        std::string out;
        ASSERT_EQ(tb_platform_command(platform, msg, &out), 0) << out;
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
    std::string id = call_over_ws();
    ASSERT_TRUE(both_path(id, "ws relay"));
    EXPECT_TRUE(exchange(id));
    EXPECT_EQ(tb_platform_stats_get(platform).relay_binds, 0);
    EXPECT_EQ(tb_platform_stats_get(platform).rounds, 0);
    // UDP cannot be back while the node is told it is unusable.
    qix_node_ws_calls_udp_back(caller.node());
    settle();
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

// The tunnel gives way to media only while a media stream is open: a relay backlog then counts
// eight times towards the tunnel's pause mark (1 MiB), so that forwards slow down for the
// media. Once the stream closed, the backlog counts as it is again and 256 KB keep forwards
// going.
TEST_F(WsRelayTest, TheTunnelGivesWayToMediaOnlyWhileAStreamIsOpen)
{
    constexpr size_t kPauseMark = 1048576;
    std::string id = call_over_ws();
    qix_call *c = caller.find(id);
    ASSERT_NE(c, nullptr);
    const std::string unit(16000, 'u');
    // The tunnel's backlog once 16 units (256 KB) wait for the relay, which had sent all before.
    auto backlog = [&] {
        EXPECT_TRUE(advance_until(5000, [&] { return call_wsr_backlog(c) == 0; }, 20));
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(qix_call_app_send(c, reinterpret_cast<const uint8_t *>(unit.data()), unit.size()), 0);
        EXPECT_GE(call_wsr_backlog(c), 16 * unit.size());
        return call_tun_io.tun_backlog(c);
    };
    size_t before = backlog();
    EXPECT_EQ(before, call_wsr_backlog(c));
    qix_media_stream_desc desc = {};
    desc.max_age_ms = -1;
    desc.fec = -1;
    int err = 0;
    uint32_t stream = qix_call_media_open(c, &desc, &err);
    ASSERT_NE(stream, 0u) << err;
    EXPECT_GT(backlog(), kPauseMark);
    ASSERT_EQ(qix_call_media_close(c, stream), 0);
    size_t after = backlog();
    EXPECT_EQ(after, call_wsr_backlog(c));
    EXPECT_LT(after, kPauseMark);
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
    EXPECT_TRUE(log.has("UDP works again: leaving the WS relay (the session, carrying nothing, starts again)"));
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

TEST_F(WsRelayTest, ARepeatedSaltIsIgnoredAndTheKeysStay)
{
    qixtest::LogCapture log;
    std::string id = call_over_ws();
    ASSERT_TRUE(exchange(id));
    auto salts = frames(1);
    ASSERT_EQ(salts.size(), 2u); // the caller's, then the callee's answer
    ASSERT_NE(salts[0].to, salts[1].to);
    for (const auto &f : salts)
        ASSERT_EQ(tb_relay_send_to(relay(), f.to, f.bytes), 0);
    settle();
    EXPECT_EQ(log.count("repeated WS relay salt, ignored"), 2);
    // The callee started no fresh session (it would answer with a salt of its own) and both
    // keep their keys and counters: units still pass both ways.
    EXPECT_EQ(frames(1).size(), 2u);
    EXPECT_TRUE(exchange(id));
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

// A hostile relay pushes more salts than a short memory keeps, then the caller's first salt and
// records again: the callee must not take the old key, or the records would open once more
// (the caller's tunnel hello and application unit delivered twice).
TEST_F(WsRelayTest, AnOldSaltCannotReplayTheSessionAfterOtherSalts)
{
    qixtest::LogCapture log;
    std::string id = call_over_ws();
    ASSERT_TRUE(exchange(id));
    int to = callee_client();
    ASSERT_GE(to, 0);
    std::vector<std::string> replay;
    for (const auto &f : tb_relay_frames(relay()))
        if (f.to == to)
            replay.push_back(f.bytes);
    ASSERT_GE(replay.size(), 2u); // the salt and at least one record
    int units = callee.app_units;
    // All in one stream, before the caller could answer anything the salts make the callee send.
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(tb_relay_send_to(relay(), to, random_salt()), 0);
    for (const auto &b : replay)
        ASSERT_EQ(tb_relay_send_to(relay(), to, b), 0);
    ASSERT_TRUE(advance_until(2000, [&] { return callee.state_of(id) == QIX_CALL_ENDED; }, 20));
    EXPECT_EQ(log.count("repeated WS relay salt, ignored"), 1);
    EXPECT_EQ(callee.app_units, units);
    EXPECT_EQ(callee.reason_of(id), "transport_lost");
}

// Each salt restarts the callee's session; a relay that never stops sending them ends the call
// instead of growing what the call remembers.
TEST_F(WsRelayTest, ASaltFloodEndsTheCall)
{
    qixtest::LogCapture log;
    std::string id = call_over_ws();
    int to = callee_client();
    ASSERT_GE(to, 0);
    for (int i = 0; i < QIX_WS_SALTS_MAX; i++)
        ASSERT_EQ(tb_relay_send_to(relay(), to, random_salt()), 0);
    ASSERT_TRUE(advance_until(2000, [&] { return callee.state_of(id) == QIX_CALL_ENDED; }, 20));
    EXPECT_TRUE(log.has("too many WS relay salts"));
    EXPECT_EQ(callee.reason_of(id), "transport_lost");
}

// The assignment names a server whose key the node lacks: nothing is opened, the caller asks
// once for a relay on its own server, and the call comes up over that one.
TEST_F(WsRelayTest, AnAssignmentNamingAnUnknownServerConnectsNothing)
{
    qixtest::LogCapture log;
    tb_platform_set_ws_server(platform, 777);
    std::string id = call_over_ws();
    EXPECT_EQ(log.count("WS relay server 777 not in the server list"), 2); // each side
    EXPECT_EQ(log.count("relay unreachable, asking for one on our own server"), 1);
    EXPECT_EQ(tb_relay_bound(relay()), 2); // the second assignment's pair only
    EXPECT_TRUE(exchange(id));
}

// Such an assignment reaching a call that is up: a call on UDP goes on where it is; a call
// whose WebSocket relay has paired cannot follow the move and ends.
TEST_F(WsRelayTest, AnUnknownServerReachingAnUpCall)
{
    struct Case {
        const char *name;
        bool over_ws;
        bool to_caller;
    };
    for (const Case &k : {Case{"udp call, callee told", false, false}, Case{"ws call, caller told", true, true}}) {
        SCOPED_TRACE(k.name);
        qixtest::LogCapture log;
        std::string id;
        if (k.over_ws) {
            id = call_over_ws();
        } else {
            unsetenv("QIX_NO_UDP");
            id = start_call();
            ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP) && both_path(id, "p2p"); }, 20));
        }
        int switches = tb_platform_stats_get(platform).relay_switches;
        assign_unknown_server(k.to_caller ? caller : callee, id);
        settle();
        EXPECT_EQ(log.count("WS relay server 777 not in the server list"), 1);
        EXPECT_FALSE(log.has("WS relay ws://127.0.0.1:9/relay"));
        if (k.over_ws) {
            ASSERT_TRUE(advance_until(2000, [&] { return ended(id); }, 20));
            EXPECT_EQ(caller.reason_of(id), "transport_lost");
            continue;
        }
        EXPECT_TRUE(both_path(id, "p2p"));
        EXPECT_TRUE(exchange(id));
        EXPECT_EQ(tb_platform_stats_get(platform).relay_switches, switches); // the callee asks nothing
    }
}

// The same assignment reaching a call on the UDP relay: the call stays there, and its keep-alive
// binds still name its own allocation (a refused assignment left its id behind once, so the relay
// no longer knew the side that was told).
TEST_F(WsRelayTest, ARefusedAssignmentLeavesTheUdpRelayAsItWas)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP) && both_path(id, "relay"); }, 20));
    assign_unknown_server(callee, id);
    settle();
    EXPECT_EQ(log.count("WS relay server 777 not in the server list"), 1);
    // Each side binds again every 25 s: four acknowledged binds within 60 s take both sides.
    int binds = tb_platform_stats_get(platform).relay_binds;
    EXPECT_TRUE(advance_until(60000, [&] { return tb_platform_stats_get(platform).relay_binds >= binds + 4; }, 100));
    EXPECT_TRUE(both_path(id, "relay"));
    EXPECT_TRUE(exchange(id));
}

// The WebSocket relay refuses every client, so it never pairs: a call up on the UDP relay, which
// keeps AnLiu until the relay pairs, gives the relay up and stays where it is.
TEST_F(WsRelayTest, ARelayThatNeverPairsIsGivenUp)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP) && both_path(id, "relay"); }, 20));
    tb_relay_refuse(relay(), 1);
    ASSERT_EQ(call_relay_ask_ws(caller.find(id)), 1);
    ASSERT_TRUE(advance_until(5000, [&] { return log.count("WS relay ws://") >= 2; }, 20)); // both opened it
    EXPECT_TRUE(both_path(id, "relay"));
    // Each side gives it up: refused (the caller after asking for one on its own server), or
    // unpaired by the bound.
    ASSERT_TRUE(advance_until(QIX_WS_PAIR_MS + 5000, [&] {
        return log.count("the session stays on its paths") >= 2 && !caller.find(id)->ws.opening &&
               !callee.find(id)->ws.opening;
    }, 100))
        << "still " << path_of(caller, id);
    EXPECT_FALSE(ended(id));
    EXPECT_TRUE(both_path(id, "relay"));
    EXPECT_TRUE(both_ready(id));
    EXPECT_TRUE(exchange(id));
    EXPECT_FALSE(log.has("WS relay paired"));
}

// Every UDP datagram of a punched call vanishes, the direct path's and the UDP relay's alike,
// under data in flight: within seconds the session says that the peer does not answer, and it
// moves to the WebSocket relay in place rather than wait a minute for the transport's idle
// time. Either with the UDP relay of the set-up still bound (it then carries nothing) or with
// the relay released and asked for again (its binds then get nowhere).
TEST_F(WsRelayTest, APunchedCallThatLosesAllUdpMovesToTheWsRelayWithinSeconds)
{
    for (bool released : {false, true}) {
        SCOPED_TRACE(released ? "the relay released before" : "the relay still bound");
        qixtest::LogCapture log;
        tb_platform_set_relay(platform, 1, 0);
        caller.node()->drop_p2p_ms = callee.node()->drop_p2p_ms = 0;
        std::string id = start_call();
        ASSERT_TRUE(advance_until(10000, [&] { return both_path(id, "p2p") && both_at_least(id, QIX_CALL_UP); }, 20));
        if (released) {
            ASSERT_TRUE(advance_until(40000, [&] { return log.has("relay released"); }, 200));
        }
        EXPECT_EQ(qix_call_unanswered_ms(caller.find(id)), 0);

        caller.node()->drop_p2p_ms = callee.node()->drop_p2p_ms = 1;
        tb_platform_set_relay(platform, 1, 1);
        const uint8_t unit[] = "into the void";
        ASSERT_EQ(qix_call_app_send(caller.find(id), unit, sizeof unit), 0);
        ASSERT_TRUE(advance_until(10000, [&] { return qix_call_unanswered_ms(caller.find(id)) > 0; }, 50))
            << "the session tells that the peer does not answer";
        // The transport's idle time is 60 s: only the move comes this early.
        ASSERT_TRUE(advance_until(20000, [&] { return both_path(id, "ws relay") || ended(id); }, 50));
        ASSERT_TRUE(both_path(id, "ws relay")) << caller.reason_of(id);
        EXPECT_EQ(qix_call_unanswered_ms(caller.find(id)), 0);
        ASSERT_TRUE(advance_until(5000, [&] { return both_ready(id); }, 20));
        EXPECT_TRUE(exchange(id));
        qix_call_end(caller.find(id), "closed");
        ASSERT_TRUE(advance_until(5000, [&] { return callee.state_of(id) == QIX_CALL_ENDED; }, 20));
    }
}

// The UDP relay that carries a call stops passing anything under data in flight: the call binds
// again to check it, gets no answer, and moves to the WebSocket relay within seconds.
TEST_F(WsRelayTest, ARelayedCallWhoseUdpRelayGoesDarkMovesToTheWsRelayWithinSeconds)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_PUNCH_FAIL", "1000", 1);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP) && both_path(id, "relay"); }, 20));
    ASSERT_TRUE(exchange(id));

    tb_platform_set_relay(platform, 1, 1);
    const uint8_t unit[] = "into the void";
    ASSERT_EQ(qix_call_app_send(caller.find(id), unit, sizeof unit), 0);
    ASSERT_TRUE(advance_until(10000, [&] { return qix_call_unanswered_ms(caller.find(id)) > 0; }, 50));
    EXPECT_TRUE(log.has("nothing through the UDP relay for"));
    ASSERT_TRUE(advance_until(20000, [&] { return both_path(id, "ws relay") || ended(id); }, 50));
    ASSERT_TRUE(both_path(id, "ws relay")) << caller.reason_of(id);
    ASSERT_TRUE(advance_until(5000, [&] { return both_ready(id); }, 20));
    EXPECT_TRUE(exchange(id));
}

// A paired relay from which nothing arrives, not even the answers to its pings, is dead after
// two ping periods: the call ends on both sides and says why. Answered pings keep an idle
// relay alive however long.
TEST_F(WsRelayTest, ARelayThatAnswersNothingForTwoPingPeriodsEndsTheCall)
{
    qixtest::LogCapture log;
    std::string id = call_over_ws();
    ASSERT_TRUE(exchange(id));
    EXPECT_FALSE(advance_until(3 * QIX_WSR_PING_MS, [&] { return ended(id) || callee.state_of(id) == QIX_CALL_ENDED; }, 500));

    tb_relay_pause_all(relay(), 1);
    ASSERT_TRUE(advance_until(2 * QIX_WSR_PING_MS + 2000,
                              [&] { return ended(id) && callee.state_of(id) == QIX_CALL_ENDED; }, 200));
    EXPECT_EQ(caller.reason_of(id), "transport_lost");
    EXPECT_EQ(callee.reason_of(id), "transport_lost");
    // The side that notices first ends the call, which may end the other side's before it does.
    EXPECT_GE(log.count("WS relay went silent"), 1);
}

} // namespace

} // namespace wsr_test
