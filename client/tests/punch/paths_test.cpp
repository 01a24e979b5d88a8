// A call's path changes under a transfer, between real qix daemons behind the NAT boxes: a call
// that starts on the relay goes direct once punching works; one whose UDP paths or WebSocket relay
// die notices within seconds and moves on. Every download is compared byte for byte.
#include <gtest/gtest.h>

#include "matrix_calls.h"

namespace paths_test {

namespace {

using namespace mxcall;

// ---- a call's path changes under a transfer ------------------------------------------------

// Two devices behind boxes that map independently and filter by address and port (boxes 4 and
// 12, public 198.18.4.2 and 198.18.12.2): their call goes direct by the candidates alone.
class PathChanges : public NatBoxes {
  protected:
    static void SetUpTestSuite() { bring_up("eim-apdf", 1); }
    void TearDown() override { cut(false); }
    // The caller's box drops all UDP between the two boxes, and nothing else: the signalling,
    // the probe servers and the UDP relay still pass. True when nft did it.
    static bool cut(bool on)
    {
        return drop(on, kBetweenBoxes);
    }
    // The caller's box drops what the nft rules (quoted lines) match, in both directions, in
    // place of what it dropped before (in one transaction: nothing passes between the two), until
    // called with on false (which lifts every drop). True when nft did it.
    static bool drop(bool on, const std::string &rules)
    {
        std::string box = ns("nat", 4);
        if (!on)
            return contest::run("ip netns exec " + box + " nft delete table ip cut").status == 0;
        return contest::run("printf '%s\\n' 'table ip cut' 'delete table ip cut' 'table ip cut {' "
                            "'chain f { type filter hook forward priority -10;' " +
                            rules + " '}' '}' | ip netns exec " + box + " nft -f -")
                   .status == 0;
    }
    static constexpr const char *kAllUdp = "'meta l4proto udp drop'";
    // UDP between the two boxes (the device's box is 198.18.12.2).
    static constexpr const char *kBetweenBoxes =
        "'ip daddr 198.18.12.2 meta l4proto udp drop' 'ip saddr 198.18.12.2 meta l4proto udp drop'";
    static constexpr const char *kUdpRelay =
        "'ip daddr 198.51.100.1 udp dport 3480 drop' 'ip saddr 198.51.100.1 udp sport 3480 drop'";
    static constexpr const char *kWsRelay =
        "'ip daddr 198.51.100.1 tcp dport 8081 drop' 'ip saddr 198.51.100.1 tcp sport 8081 drop'";
    // What is left of kNoticeMs since `from` (at least 1 ms).
    static int notice_left(std::chrono::steady_clock::time_point from)
    {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
        return std::max(1, kNoticeMs - (int)spent.count());
    }
    // Waits until the check holds, asking again every 200 ms; false at the bound.
    static bool poll_until(int bound_ms, const std::function<bool()> &holds)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        bool ok;
        while (!(ok = holds()) && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 200);
        return ok;
    }
    // A new fetch of the whole pattern through the forward, from a new web server; "" or what
    // went wrong.
    static std::string fetch_again(Call *c, uint64_t bytes)
    {
        if (c->curl)
            c->curl->stop();
        c->server.reset(); // its port: one that never got its connection still listens
        c->server = std::make_unique<mx::PatternServer>(c->callee.netns, c->ports.server, ++c->seed,
                                                        std::vector<uint64_t>{bytes});
        if (!c->server->listening())
            return "the web server cannot listen again";
        c->fetch();
        return c->fetched();
    }
    std::string start(Call *c, qixtest::TempDir &dir, std::vector<uint64_t> parts)
    {
        std::string err = c->start(*standin, 0, ns("dev", 4 + kNumKinds), ns("dev", 4), dir.path(), std::move(parts));
        return err.empty() ? c->dial(*standin, 0) : err;
    }
    // Starts the call with the web server's parts, waits until the caller's log says `settled`,
    // and fetches until the first part is in; "" or what failed, with the logs.
    std::string transfer(Call *c, qixtest::TempDir &dir, std::vector<uint64_t> parts, const char *settled,
                         const std::string &rate = "")
    {
        uint64_t first = parts[0];
        std::string err = start(c, dir, std::move(parts));
        if (!err.empty())
            return err;
        if (!c->caller.daemon->wait_for(settled, kSettleMs))
            return std::string("no \"") + settled + "\" in the caller's log\n" + c->logs();
        c->fetch(rate);
        return c->fetched_at_least(first, kSettleMs) ? "" : "the first part did not arrive\n" + c->logs();
    }
    // What the caller's "node state" of the device says (on standard error when not connected).
    std::string state(const Call &c) const
    {
        contest::Run r = c.caller.cmd("node state " + std::to_string(standin->devices[0].first));
        return r.out + r.err;
    }
    // The bytes the caller's session received so far (its status).
    static uint64_t rx_bytes(const Call &c)
    {
        std::string js = c.caller.cmd("status --json").out;
        size_t at = js.find("\"direction\":\"out\"");
        at = at == std::string::npos ? at : js.find("\"rx_bytes\":", at);
        return at == std::string::npos ? 0 : strtoull(js.c_str() + at + 11, nullptr, 10);
    }
    bool unanswered(const Call &c) const { return state(c).find("not answering for") != std::string::npos; }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    static double secs_since(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    static constexpr const char *kDirect = "direct path 198.18.12.2:"; // the caller's log when punched
    static constexpr uint64_t MiB = 1ull << 20;
    // A session whose paths die moves or ends within this; the transport's idle time alone takes
    // 60 s, and a dead TCP connection many minutes.
    static constexpr int kNoticeMs = 40000;
};

TEST_F(PathChanges, ARelayedCallGoesDirectOncePunchingWorks)
{
    ASSERT_TRUE(cut(true));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, "punching failed"), "");
    EXPECT_EQ(c.caller.path(), "relay");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(cut(false));
    ASSERT_TRUE(c.caller.daemon->wait_for(kDirect, kSettleMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "p2p");
    c.server->release(1);
    EXPECT_EQ(c.fetched(), ""); // one connection from start to end, byte-exact
    c.stop();
}

// The direct path is cut under a transfer: both sides fall back to the UDP relay, the transfer
// goes on there, and the call goes direct again once the path is let through.
TEST_F(PathChanges, ACutDirectPathFallsBackToTheRelayAndComesBack)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 6 * MiB, 6 * MiB}, kDirect), "");
    EXPECT_EQ(c.caller.path(), "p2p");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(cut(true));
    c.server->release(1);
    ASSERT_TRUE(c.fetched_at_least(10 * MiB, kSettleMs)) << c.logs();
    ASSERT_TRUE(c.caller.daemon->wait_for("direct path lost", kSettleMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "relay");

    mark = c.caller.daemon->size();
    ASSERT_TRUE(cut(false));
    ASSERT_TRUE(c.caller.daemon->wait_for(kDirect, kSettleMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "p2p");
    c.server->release(2);
    EXPECT_EQ(c.fetched(), ""); // one connection from start to end, byte-exact
    c.stop();
}

// Every UDP datagram of a punched call is dropped under a transfer: within seconds the status
// says that the other side does not answer, and the session moves to the WebSocket relay in place
// (the cut download is lost with the transport it ran on); the next download goes through.
TEST_F(PathChanges, APunchedCallThatLosesAllUdpMovesToTheWsRelay)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, kDirect), "");
    EXPECT_EQ(c.caller.path(), "p2p");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, kAllUdp));
    auto cut_at = std::chrono::steady_clock::now();
    c.server->release(1);
    // The side with data in flight notices first: the device here, whose sessions read "no
    // answer"; the caller's node state reads "not answering" once it notices on its own.
    std::string number = std::to_string(standin->devices[0].first);
    std::string seen;
    EXPECT_TRUE(poll_until(notice_left(cut_at), [&] {
        seen = c.caller.cmd("node state " + number).out + c.callee.cmd("status").out;
        return seen.find("not answering for") != std::string::npos || seen.find(" no answer ") != std::string::npos;
    })) << seen << c.logs();
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", notice_left(cut_at), mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "ws relay");
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    c.stop();
}

// The UDP relay that carries a call goes dark under a transfer (the caller's box drops its
// datagrams): the call notices within seconds and moves to the WebSocket relay.
TEST_F(PathChanges, ARelayedCallWhoseUdpRelayGoesDarkMovesToTheWsRelay)
{
    ASSERT_TRUE(cut(true));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, "punching failed"), "");
    ASSERT_EQ(c.caller.path(), "relay");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kUdpRelay) + " " + kBetweenBoxes));
    c.server->release(1);
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", kNoticeMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "ws relay");
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    c.stop();
}

// The caller has no UDP at all, so the call runs over the WebSocket relay; then the path to that
// relay drops everything under a transfer, leaving the TCP connection open. The caller gives the
// relay up after two ping periods and says so; once the path is back, a new session carries a
// new download, and nothing blamed the device for what it never saw.
TEST_F(PathChanges, AWsRelayThatAnswersNothingIsGivenUp)
{
    ASSERT_TRUE(drop(true, kAllUdp));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, "WS relay paired"), "");
    EXPECT_EQ(c.caller.path(), "ws relay");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kAllUdp) + " " + kWsRelay));
    c.server->release(1);
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay went silent", kNoticeMs, mark)) << c.logs();

    ASSERT_TRUE(drop(true, kAllUdp));
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    EXPECT_EQ(c.caller.path(), "ws relay");
    EXPECT_EQ(c.caller.log().find("not reached by the peer"), std::string::npos) << c.logs();
    c.stop();
}

// A short blip of all UDP under a transfer (curl reads at 4 MB/s), lifted once noticed, then a cut
// that lasts. The blip is noticed, and once it is over the two sides do not ask each other again
// and again (each answer was the next question). The second cut is noticed as the first was: the
// caller, which only receives, says on its own that the device does not answer, before the
// session moves to the WebSocket relay; the next download goes through.
TEST_F(PathChanges, ASilenceAfterAShortBlipIsCheckedAsTheFirstWas)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 2048 * MiB}, kDirect, "4M"), "");
    c.server->release(1);
    ASSERT_TRUE(c.fetched_at_least(c.written() + 4 * MiB, kSettleMs)) << c.logs();

    size_t blip_mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, kAllUdp));
    auto blip = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until(kNoticeMs, [&] { return unanswered(c); })) << state(c) << c.logs();
    double first = secs_since(blip);
    ASSERT_TRUE(drop(false, ""));
    double lifted = secs_since(blip);
    // The blip is over once the caller's check of the path is answered and the path carries again.
    ASSERT_TRUE(c.caller.daemon->wait_for("direct path alive again", kNoticeMs, blip_mark)) << c.logs();
    ASSERT_TRUE(poll_until(kNoticeMs, [&] { return state(c).find("connected (P2P)") != std::string::npos; }))
        << state(c) << c.logs();
    ASSERT_TRUE(c.fetched_at_least(c.written() + 4 * MiB, kSettleMs)) << c.logs();
    EXPECT_LE(count(c.caller.log(), "direct path alive again"), 2u) << c.logs();
    EXPECT_LE(count(c.callee.log(), "direct path alive again"), 2u) << c.logs();

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, kAllUdp));
    auto cut_at = std::chrono::steady_clock::now();
    std::string seen;
    bool noticed = poll_until(notice_left(cut_at), [&] {
        bool moved = c.caller.log().find("WS relay paired", mark) != std::string::npos;
        seen = state(c);
        return seen.find("not answering for") != std::string::npos || moved;
    });
    double second = secs_since(cut_at);
    printf("blip noticed after %.1f s, lifted after %.1f s; the next cut: \"%s\" after %.1f s\n", first, lifted,
           seen.substr(0, seen.find('\n')).c_str(), second);
    EXPECT_TRUE(noticed && seen.find("not answering for") != std::string::npos) << seen << c.logs();
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", notice_left(cut_at), mark)) << c.logs();
    printf("on the WS relay after %.1f s\n", secs_since(cut_at));
    auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    printf("a new download of 4 MiB done after %.1f s\n", secs_since(again));
    c.stop();
}

// An idle session whose every path dies: the caller says within a keep-alive period and a few
// seconds that the device does not answer (before the session moves on), and a connection that
// arrives then waits for the new path instead of going down with the old one: its download
// arrives whole. Punched, all UDP cut; relayed, the UDP relay cut.
TEST_F(PathChanges, AnIdleSessionWhosePathsDieSaysSoAndANewConnectionWaits)
{
    struct Case {
        const char *name;
        bool relayed;
        std::string rules;
    } cases[] = {{"punched, all UDP cut", false, kAllUdp},
                 {"relayed, the UDP relay cut", true, std::string(kUdpRelay) + " " + kBetweenBoxes}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.relayed) {
            ASSERT_TRUE(cut(true));
        }
        qixtest::TempDir dir;
        Call c;
        ASSERT_EQ(transfer(&c, dir, {1 * MiB}, k.relayed ? "punching failed" : kDirect), "");
        ASSERT_EQ(c.fetched(), "");
        ASSERT_EQ(c.caller.path(), k.relayed ? "relay" : "p2p");

        size_t mark = c.caller.daemon->size();
        ASSERT_TRUE(drop(true, k.rules));
        auto cut_at = std::chrono::steady_clock::now();
        std::string seen;
        poll_until(kNoticeMs, [&] {
            bool moved = c.caller.log().find("WS relay paired", mark) != std::string::npos;
            seen = state(c);
            return seen.find("not answering for") != std::string::npos || moved;
        });
        printf("%s: \"%s\" after %.1f s\n", k.name, seen.substr(0, seen.find('\n')).c_str(), secs_since(cut_at));
        EXPECT_NE(seen.find("not answering for"), std::string::npos) << seen << c.logs();
        auto again = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
        printf("%s: a new download of 4 MiB, started then, done after %.1f s (%.1f s after the cut)\n", k.name,
               secs_since(again), secs_since(cut_at));
        c.stop();
        drop(false, "");
    }
}

// A punched call outlives a restart of the platform, which then knows nothing of it; all UDP is
// cut, and the WebSocket relay the call asks for never comes. Once the direct path has gone
// unanswered for its whole bound, the caller still says that the device does not answer (not
// "connected" with no path under it); once UDP is back the same session answers again within
// seconds, and a new download goes through.
TEST_F(PathChanges, APathThatNothingReplacesIsStillCheckedAndComesBack)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {1 * MiB}, kDirect), "");
    ASSERT_EQ(c.fetched(), "");
    size_t mark_callee = c.callee.daemon->size(), mark = c.caller.daemon->size();
    ASSERT_TRUE(standin->restart()) << (standin->proc ? standin->proc->text() : "");
    ASSERT_TRUE(c.caller.daemon->wait_for("login: online", kReadyMs, mark)) << c.logs();
    ASSERT_TRUE(c.callee.daemon->wait_for("login: online", kReadyMs, mark_callee)) << c.logs();
    ASSERT_EQ(state(c).find("connected (P2P)") != std::string::npos, true) << state(c);

    mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, kAllUdp));
    auto cut_at = std::chrono::steady_clock::now();
    c.curl.reset();
    c.server.reset();
    c.server = std::make_unique<mx::PatternServer>(c.callee.netns, c.ports.server, ++c.seed,
                                                   std::vector<uint64_t>{64 * MiB});
    c.fetch("1M"); // data in flight, so that the path's bound runs out well within the transport's
    ASSERT_GE(c.caller.daemon->wait_any({"direct path lost", "nothing else carries the session"}, kNoticeMs, mark), 0)
        << c.logs();
    double lost = secs_since(cut_at);
    std::string seen = state(c);
    printf("the direct path unanswered after %.1f s: \"%s\"\n", lost, seen.substr(0, seen.find('\n')).c_str());
    EXPECT_NE(seen.find("not answering for"), std::string::npos) << seen << c.logs();

    ASSERT_TRUE(drop(false, ""));
    auto lifted = std::chrono::steady_clock::now();
    EXPECT_TRUE(poll_until(kNoticeMs, [&] { return (seen = state(c)).find("connected (P2P)") != std::string::npos; }))
        << seen << c.logs();
    printf("UDP back: \"%s\" after %.1f s\n", seen.substr(0, seen.find('\n')).c_str(), secs_since(lifted));
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    printf("a new download of 4 MiB done %.1f s after UDP came back\n", secs_since(lifted));
    c.stop();
}

// The caller has no UDP, so the call runs over the WebSocket relay; the path to that relay drops
// everything under a download. Within seconds, long before the relay is given up, the caller says
// that the device does not answer.
TEST_F(PathChanges, AWsRelaySilentUnderADownloadSaysNotAnswering)
{
    ASSERT_TRUE(drop(true, kAllUdp));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 2048 * MiB}, "WS relay paired", "4M"), "");
    ASSERT_EQ(c.caller.path(), "ws relay");
    c.server->release(1);
    ASSERT_TRUE(c.fetched_at_least(c.written() + 4 * MiB, kSettleMs)) << c.logs();

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kAllUdp) + " " + kWsRelay));
    auto cut_at = std::chrono::steady_clock::now();
    std::string seen;
    poll_until(kNoticeMs, [&] {
        bool gone = c.caller.log().find("WS relay went silent", mark) != std::string::npos;
        seen = state(c);
        return seen.find("not answering for") != std::string::npos || gone;
    });
    printf("\"%s\" after %.1f s\n", seen.substr(0, seen.find('\n')).c_str(), secs_since(cut_at));
    EXPECT_NE(seen.find("not answering for"), std::string::npos) << seen << c.logs();
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay went silent", kNoticeMs, mark)) << c.logs();
    printf("the relay given up after %.1f s\n", secs_since(cut_at));
    ASSERT_TRUE(drop(true, kAllUdp));
    auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    printf("a new download of 4 MiB done %.1f s after the relay's path came back\n", secs_since(again));
    c.stop();
}

// A punched call loses the path between the boxes and the UDP relay (the caller's own UDP keeps
// working: its NAT is measured as before), so it moves to the WebSocket relay. Once the drops are
// lifted, the session asks its old path again, finds it answers and goes back to a direct path;
// a new download goes through there.
TEST_F(PathChanges, ASessionOnTheWsRelayGoesBackOnceItsPathAnswers)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {1 * MiB}, kDirect), "");
    ASSERT_EQ(c.fetched(), "");
    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kUdpRelay) + " " + kBetweenBoxes));
    c.server.reset();
    c.server = std::make_unique<mx::PatternServer>(c.callee.netns, c.ports.server, ++c.seed,
                                                   std::vector<uint64_t>{64 * MiB});
    c.fetch("1M"); // data in flight: the path's loss is noticed within seconds
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", kNoticeMs, mark)) << c.logs();
    ASSERT_EQ(c.caller.path(), "ws relay");

    mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(false, ""));
    auto lifted = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.caller.daemon->wait_for("the direct path answers again", kSettleMs, mark)) << c.logs();
    std::string path;
    EXPECT_TRUE(poll_until(kSettleMs, [&] { return (path = c.caller.path()) == "p2p"; })) << path << c.logs();
    printf("back on a direct path %.1f s after the drops were lifted\n", secs_since(lifted));
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    c.stop();
}

// A relayed call carries a download whose curl is paused (SIGSTOP) once it has begun: the whole
// reply reaches the caller's side, most of it unread. Then the UDP relay goes dark and the session
// moves to the WebSocket relay; curl goes on: what had arrived still reaches it, and the
// connection, whose reply was whole, ends normally.
TEST_F(PathChanges, AMoveDeliversWhatHadArrivedAndEndsAWholeReplyNormally)
{
    ASSERT_TRUE(cut(true));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(start(&c, dir, {1 * MiB}), "");
    ASSERT_TRUE(c.caller.daemon->wait_for("punching failed", kSettleMs)) << c.logs();
    c.fetch();
    ASSERT_TRUE(c.fetched_at_least(1, kSettleMs)) << c.logs();
    ASSERT_EQ(kill(c.curl->pid(), SIGSTOP), 0);
    // The whole reply is in once the session's count passed it and stopped growing for 2 s (a
    // count just past 1 MiB may still have the reply's last units on the way).
    uint64_t seen = 0;
    auto grew = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until(kSettleMs, [&] {
        uint64_t now = rx_bytes(c);
        if (now != seen) {
            seen = now;
            grew = std::chrono::steady_clock::now();
        }
        return now >= 1 * MiB && std::chrono::steady_clock::now() - grew >= std::chrono::seconds(2);
    })) << rx_bytes(c) << c.logs();
    uint64_t had = c.written();
    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kUdpRelay) + " " + kBetweenBoxes));
    bool moved = c.caller.daemon->wait_for("WS relay paired", kNoticeMs, mark);
    kill(c.curl->pid(), SIGCONT);
    ASSERT_TRUE(moved) << c.logs();
    printf("curl had read %.1f MiB of 1 when it was paused, the whole reply having arrived\n", had / 1048576.0);
    EXPECT_EQ(c.fetched(), "") << c.logs();
    EXPECT_EQ(c.curl->text(), ""); // no error: the connection ended as the reply did
    c.stop();
}

} // namespace

} // namespace paths_test
