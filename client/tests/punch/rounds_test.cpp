// Punching rounds in the cases that the ordinary calls do not reach: a hard side forced by
// QIX_TEST_S3_HARD (extra sockets held from the node's budget, the path on a socket of the
// run's own), a second hard-side punch that waits for the first and then for the NAT's gap,
// a "punch_info" that comes before its round's "punch_start", and a round that no strategy
// can serve.
#include "call_fixture.h"

#include <cstdlib>

namespace rounds_test {

using calltest::CallTest;

namespace {

class RoundsTest : public CallTest {
  protected:
    RoundsTest()
        : CallTest(calltest::kBothRelays, {"QIX_TEST_PUNCH_FAIL", "QIX_TEST_S3_HARD", "QIX_TEST_PUNCH_GAP_MS"})
    {
    }
    // A message of the platform to the caller's node.
    void to_caller(const std::string &type, const std::string &json)
    {
        std::string out;
        ASSERT_EQ(tb_platform_command(platform,
                                      "send " + std::to_string(caller.n->node.client_id) + " " + type + " " + json,
                                      &out),
                  0)
            << out;
    }
};

TEST_F(RoundsTest, AForcedHardSideHoldsItsSocketsAndHandsThePathsSocketToTheCall)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_S3_HARD", "8", 1);
    tb_platform_set_relay(platform, 0, 0);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(2000, [&] { qix_call *c = caller.find(id); return c && c->punch; }, 10));
    EXPECT_TRUE(log.has("call " + id + ": punch round 1 S3 hard"));
    EXPECT_EQ(caller.find(id)->punch_held, 8);
    EXPECT_EQ(qix_punch_sockets(caller.find(id)->punch), 9); // the node's socket and eight more
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    qix_call *c = caller.find(id);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(qix_call_path(c), "p2p");
    EXPECT_EQ(c->own_fd, 1); // one of the run's extra sockets carries the path
    EXPECT_NE(c->path_fd, caller.node()->fd4);
    EXPECT_EQ(c->punch_held, 0);
}

TEST_F(RoundsTest, ASecondHardSidePunchWaitsForTheFirstThenForTheGap)
{
    qixtest::LogCapture log;
    setenv("QIX_TEST_S3_HARD", "8", 1);
    setenv("QIX_TEST_PUNCH_FAIL", "3000", 1);
    setenv("QIX_TEST_PUNCH_GAP_MS", "5000", 1);
    std::string a = start_call(), b = start_call();
    auto has = [&](const std::string &id, const std::string &text) {
        for (const auto &l : log.with(text))
            if (l.second.find("call " + id + ": ") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(advance_until(2000, [&] {
        return has(a, "punch round 1 S3 hard") && has(b, "punch round 1 S3 hard") &&
               (caller.find(a)->punch || caller.find(b)->punch);
    }, 10));
    // Whichever started first holds the NAT's ports; the other waits.
    std::string first = caller.find(a)->punch ? a : b, second = first == a ? b : a;
    ASSERT_TRUE(advance_until(500, [&] { return has(second, "another hard-side punch holds the NAT's ports"); }, 10));
    EXPECT_EQ(caller.find(second)->punch, nullptr);

    // The first fails; the second goes only once the gap has passed since then.
    ASSERT_TRUE(advance_until(5000, [&] { return has(first, "punching failed"); }, 20));
    EXPECT_TRUE(has(second, "the next hard-side punch in 5 s"));
    advance_until(4000, [] { return false; }, 100);
    EXPECT_FALSE(has(second, "punch round 2"));
    ASSERT_TRUE(advance_until(3000, [&] { return has(second, "punch round 2 S3 hard"); }, 20));
    EXPECT_TRUE(has(second, "punching again (round 2 of at most 10)"));
}

TEST_F(RoundsTest, APeerPortThatComesBeforeItsRoundIsKeptForIt)
{
    qixtest::LogCapture log;
    tb_platform_set_punch(platform, 0, 0);
    std::string id = start_call();
    ASSERT_TRUE(advance_until(3000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    to_caller("punch_info", "{\"call_id\":\"" + id + "\",\"round\":1,\"port\":40000}");
    settle();
    // An older round's port is dropped when the round comes; this one belongs to round 1.
    to_caller("punch_start", "{\"call_id\":\"" + id + "\",\"round\":1,\"punch_id\":\"AAAAAAAAAAA\","
                             "\"punch_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"strategy\":\"S2B\","
                             "\"peer\":{\"cand\":[],\"pub_ip\":\"127.0.0.1\"},\"range\":[1024,65535],"
                             "\"timeout_ms\":2000}");
    ASSERT_TRUE(advance_until(1000, [&] { return caller.find(id)->punch != nullptr; }, 10));
    EXPECT_TRUE(log.has("punch: S2B: the peer's fresh mapping is port 40000"));
}

TEST_F(RoundsTest, ARoundWithoutAStrategyEndsTheWaitForThePunch)
{
    qixtest::LogCapture log;
    tb_platform_set_punch(platform, 0, 0);
    tb_platform_set_relay(platform, 1, 1); // the UDP relay gets nothing through
    std::string id = start_call();
    // Both sides log the wait under the call's id: wait for the caller's own.
    ASSERT_TRUE(advance_until(5000, [&] {
        qix_call *c = caller.find(id);
        return c && c->relay_wait_t;
    }, 20));
    EXPECT_TRUE(log.has("call " + id + ": UDP relay unreachable; waiting for the punch before asking for the WS relay"));
    EXPECT_FALSE(log.has("call " + id + ": asking for the WS relay"));
    to_caller("punch_start", "{\"call_id\":\"" + id + "\",\"round\":1,\"skip\":\"no_strategy\"}");
    // The clock stands still: without waiting out the 15 s, the call moves on to the WebSocket relay.
    ASSERT_TRUE(pump([&] { return log.has("call " + id + ": asking for the WS relay"); }));
    EXPECT_TRUE(log.has("call " + id + ": punch round 1: both NATs are hard, no strategy works between them"));
    ASSERT_TRUE(advance_until(3000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    EXPECT_STREQ(qix_call_path(caller.find(id)), "ws relay");
}

} // namespace

} // namespace rounds_test
