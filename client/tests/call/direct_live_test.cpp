// A direct session whose path goes silent: it says so within seconds, rides out a cut up to
// the transport's idle time, and is replaced by the new handshake of a peer that restarted.
#include "call_fixture.h"

#include <memory>

#include "tcpends.h"
#include "testutil.h"

namespace calltest {
namespace direct_live_test {
namespace {

using qixtest::StreamEnd;
using qixtest::TcpServer;

constexpr uint64_t MiB = 1024 * 1024;

// ---- a peer that stops answering ------------------------------------------------------------

// The link is cut both ways: each side drops what the session sends and receives on its path
// (the drop of QIX_TEST_DROP_P2P, which also holds back the path checks and a new handshake), so
// nothing of either reaches the other. The clock jumps; the transports keep running between the
// jumps.
class DirectLiveness : public CallFixture {
  protected:
    void cut(bool settle = true)
    {
        if (settle)
            run_passes(40); // what set-up left in flight is acknowledged
        caller.node.drop_p2p_ms = device.node.drop_p2p_ms = 1;
        cut_at = qix_mono_ms();
    }
    void mend() { caller.node.drop_p2p_ms = device.node.drop_p2p_ms = 0; }
    // The device forgets the session without a word, as a killed process does; its listener,
    // like a restarted one, still answers a first message.
    void device_restarts()
    {
        run_passes(40);
        call_close_local(peer, "restart");
        run_passes(4);
    }
    void advance(int64_t ms)
    {
        clock.jump(ms);
        run_passes(20);
    }
    // Jumps in steps of at most a second up to ms in all.
    void advance_by_seconds(int64_t ms)
    {
        for (int64_t done = 0; done < ms; done += 1000)
            advance(ms - done < 1000 ? ms - done : 1000);
    }
    // Jumps a second at a time until ms have passed since the cut, counting the real time that
    // passed too (on a loaded machine a pass takes long): the marks of a test stay where they
    // are against the peers' timers however slowly it runs.
    void advance_to_after_cut(int64_t ms)
    {
        for (int64_t left; (left = cut_at + ms - qix_mono_ms()) > 0;)
            advance(left < 1000 ? left : 1000);
    }
    // Jumps half a second at a time, up to max_ms in all, until done() holds; whether it did.
    // done() is asked between passes, so that the test acts at once when it holds.
    template <class F> bool advance_until(F done, int64_t max_ms)
    {
        for (int64_t gone = 0; gone < max_ms; gone += 500) {
            clock.jump(500);
            if (run_until(done, 20))
                return true;
        }
        return done();
    }
    bool ended(Side &side, qix_call *c)
    {
        return run_until([&] { return side.state_count(c, QIX_CALL_ENDED) > 0; }, 4000);
    }
    ShiftClock clock;
    int64_t cut_at = 0;
};

// A cut path, busy (data unacknowledged for 3 s) or idle (the peer's 15 s keep-alive 2 s late):
// the state says "not answering" within seconds, but the session waits for the transport's idle
// time, trying a new handshake beside it that nothing answers, and only then ends, saying why.
class DirectCut : public DirectLiveness, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectCut, EndsTheSessionOnlyAtTheIdleTime)
{
    bool busy = GetParam();
    {
        up();
        ASSERT_FALSE(HasFatalFailure());
        if (!busy) // only keep-alives for a while: the peer's data stopped long ago
            advance(QIX_CALL_KEEPALIVE_MS + 500);
        Logs logs;
        cut();
        if (busy) {
            const uint8_t unit[] = "are you there";
            ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
            run_passes(10);
        }
        int64_t bound = busy ? 3000 : QIX_CALL_KEEPALIVE_MS + 2000;
        advance_to_after_cut(bound - 2000);
        EXPECT_EQ(qix_call_unanswered_ms(call), 0) << "checked before the bound";
        advance_to_after_cut(bound + 500);
        const char *checking = busy ? "(data unacknowledged), checking it" : "(idle), checking it";
        EXPECT_TRUE(run_until([&] { return qix_call_unanswered_ms(call) >= bound; }, 2000));
        EXPECT_TRUE(run_until([&] { return logs.count(checking) >= (busy ? 1 : 2); }, 2000));
        EXPECT_EQ(logs.count(checking), busy ? 1 : 2);
        advance_to_after_cut(bound + 3500);
        const char *beside = "trying a new handshake beside the session";
        EXPECT_TRUE(run_until([&] { return logs.count(beside) >= 1; }, 2000));
        EXPECT_EQ(logs.count(beside), 1);
        advance_to_after_cut(QIX_CALL_IDLE_MS - 3500);
        ASSERT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0) << caller.end_reason(call);
        ASSERT_EQ(device.state_count(peer, QIX_CALL_ENDED), 0) << device.end_reason(peer);
        EXPECT_TRUE(run_until([&] { return qix_call_unanswered_ms(call) > 40000; }, 2000));
        advance_to_after_cut(QIX_CALL_IDLE_MS + 500);
        ASSERT_TRUE(ended(caller, call));
        ASSERT_TRUE(ended(device, peer));
        EXPECT_EQ(caller.end_reason(call), "transport_lost");
        EXPECT_EQ(device.end_reason(peer), "transport_lost");
        const char *idle = "the transport's idle time: the session ends";
        EXPECT_TRUE(run_until([&] { return logs.count(idle) >= 2; }, 2000));
        EXPECT_EQ(logs.count(idle), 2);
        EXPECT_EQ(logs.count("answers a new handshake"), 0);
        EXPECT_EQ(live_sessions(&device.node), 0) << "no handshake got through";
    }
}

INSTANTIATE_TEST_SUITE_P(BusyOrIdle, DirectCut, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Busy" : "Idle"; });

// A cut of ten seconds under a transfer: both sides wait, and once the link is back the
// transfer goes on where it stopped and completes intact, in the one session.
TEST_F(DirectLiveness, ATransferGoesOnAfterATenSecondCut)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    Logs logs;
    const uint64_t total = 64 * MiB;
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 7, total, 0, true);
        target = e.get();
        return e;
    });
    int fd = forward(call, server.port);
    ASSERT_GE(fd, 0);
    StreamEnd client(loop, fd, false, 0, 0, 7, false);
    ASSERT_TRUE(run_until([&] { return client.received > total / 16 || client.failed; }, 200000));
    cut(false);
    uint64_t at_cut = client.received;
    advance_by_seconds(10000);
    EXPECT_TRUE(run_until([&] { return qix_call_unanswered_ms(call) + qix_call_unanswered_ms(peer) > 0; }, 2000))
        << "the silence is shown";
    EXPECT_LT(client.received, total);
    mend();
    ASSERT_TRUE(run_until([&] { return client.eof || client.failed || client.mismatch; }, 400000))
        << client.received << " of " << total << " (" << at_cut << " at the cut)";
    EXPECT_FALSE(client.mismatch);
    EXPECT_FALSE(client.failed);
    EXPECT_EQ(client.received, total);
    EXPECT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0) << caller.end_reason(call);
    EXPECT_EQ(device.state_count(peer, QIX_CALL_ENDED), 0) << device.end_reason(peer);
    EXPECT_GE(logs.count("the peer answers again"), 1);
    EXPECT_EQ(qix_call_unanswered_ms(call), 0);
}

// A device that lost the session (restarted) answers the new handshake but not the session: the
// session ends at once and the new one, made of that handshake, takes its place and carries data;
// no other session is made on the device.
TEST_F(DirectLiveness, ARestartedDeviceIsReplacedByTheNewSession)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    Logs logs;
    device_restarts();
    const uint8_t unit[] = "are you there";
    ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
    run_passes(10);
    advance_by_seconds(3500);
    // A loaded machine may find the restart before the test looks (the ended call is freed).
    EXPECT_TRUE(run_until([&] { return caller.state_count(call, QIX_CALL_ENDED) || qix_call_unanswered_ms(call) > 0; },
                          2000));
    advance_by_seconds(2000);
    ASSERT_TRUE(ended(caller, call)) << "found within 2 s of the check";
    EXPECT_EQ(caller.end_reason(call), "transport_lost");
    EXPECT_EQ(logs.count("answers a new handshake but not this session"), 1);
    // The ended session may be freed by now (its free is timed, and a loaded machine's passes take
    // long): the new one is the caller's one session left.
    ASSERT_EQ(live_sessions(&caller.node), 1);
    qix_call *next = qix_node_calls(&caller.node);
    while (next && qix_call_state(next) == QIX_CALL_ENDED)
        next = qix_call_next(next);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(run_until([&] { return qix_call_ready(next) || caller.state_count(next, QIX_CALL_ENDED); }));
    EXPECT_EQ(caller.state_count(next, QIX_CALL_UP), 1);
    EXPECT_EQ(live_sessions(&device.node), 1);
    ASSERT_EQ(qix_call_app_send(next, unit, sizeof unit), 0);
    ASSERT_TRUE(run_until([&] { return !device.app.empty(); }, 2000));
    EXPECT_EQ(device.app.back(), std::string(reinterpret_cast<const char *>(unit), sizeof unit));
}

// The race at the end of a cut: the device answers the new handshake, and then the session
// too. The session made of the handshake was held (nothing published of it); it ends, and its
// close ends the device's side of it, so no second session is left there.
TEST_F(DirectLiveness, ASessionThatAnswersAfterTheNewHandshakeStaysAndTheOtherEnds)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    Logs logs;
    run_passes(40);
    device.node.drop_p2p_ms = 1; // the device hears the session no more; its listener still answers
    const uint8_t unit[] = "are you there";
    ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
    run_passes(10);
    ASSERT_TRUE(advance_until([&] { return call->successor != nullptr; }, 20000)) << "the new handshake was answered";
    qix_call *held = call->successor;
    device.node.drop_p2p_ms = 0;
    call_check_send(call); // the check that the session now answers, before the grace is up
    ASSERT_TRUE(run_until([&] { return caller.state_count(call, QIX_CALL_ENDED) || !call->check_started; }, 4000));
    ASSERT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0) << caller.end_reason(call);
    ASSERT_TRUE(run_until([&] { return live_sessions(&device.node) == 1; }, 20000)) << "the other session closed";
    EXPECT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0) << caller.end_reason(call);
    EXPECT_EQ(caller.state_count(held, QIX_CALL_CONNECTING) + caller.state_count(held, QIX_CALL_UP) +
                  caller.state_count(held, QIX_CALL_ENDED), 0) << "nothing of it was published";
    EXPECT_EQ(logs.count("answers a new handshake but not this session"), 0);
    bool closed = false;
    for (const auto &e : device.states)
        closed |= e.call != peer && e.state == QIX_CALL_ENDED && e.reason == "closed";
    EXPECT_TRUE(closed) << "the device's side of it ended by its close";
    ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
    ASSERT_TRUE(run_until([&] { return device.app.size() >= 2; }, 4000));
}

// A peer that is there answers: an idle session lives through silences longer than the check's
// bound and past the transport's idle time, each check answered, and a check stops showing once
// the peer is heard again.
TEST_F(DirectLiveness, APeerThatAnswersKeepsItsSession)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    Logs logs;
    for (int i = 0; i < 4; i++) {
        advance(QIX_CALL_KEEPALIVE_MS + 5000);
        ASSERT_TRUE(run_until([&] { return !qix_call_unanswered_ms(call) && !qix_call_unanswered_ms(peer); }, 400))
            << "round " << i;
    }
    run_passes(20);
    EXPECT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0) << caller.end_reason(call);
    EXPECT_EQ(device.state_count(peer, QIX_CALL_ENDED), 0) << device.end_reason(peer);
    EXPECT_EQ(logs.count("the peer stopped answering"), 0);
    EXPECT_EQ(logs.count("checking it"), logs.count("the peer answers again"));
    // Busy again after the silences: data still goes both ways.
    const uint8_t unit[] = "still here";
    ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
    ASSERT_TRUE(run_until([&] { return !device.app.empty(); }, 2000));
    EXPECT_EQ(device.app.back(), std::string(reinterpret_cast<const char *>(unit), sizeof unit));
}

} // namespace
} // namespace direct_live_test
} // namespace calltest
