// A call's path changes under a transfer, between real qix daemons behind the NAT boxes: a call
// that starts on the relay goes direct once punching works; one whose UDP paths or WebSocket relay
// die notices within seconds; a session that carries connections keeps them through a silence of
// its paths, one that carries none moves to the WebSocket relay, and comes back to UDP once it
// carries none again. Every download is compared byte for byte.
#include <gtest/gtest.h>

#include "call_watch.h"
#include "matrix_calls.h"

namespace paths_test {

namespace {

using namespace mxcall;
using namespace callwatch;

// ---- a call's path changes under a transfer ------------------------------------------------

// Two devices behind boxes that map independently and filter by address and port (boxes 4 and
// 12, public 198.18.4.2 and 198.18.12.2): their call goes direct by the candidates alone. The
// platform asks for a ping every 5 s, so that a link cut off is found dead within 15 s.
class PathChanges : public NatBoxes {
  protected:
    static void SetUpTestSuite() { bring_up("eim-apdf", 1, {"--ping-s", "5"}); }
    void TearDown() override
    {
        cut(false);
        cut_box = 4;
    }
    // The box whose nft rules drop(): the caller's (4), or the device's for a figure taken there.
    static inline int cut_box = 4;
    // The caller's box drops all UDP between the two boxes, and nothing else: the signalling,
    // the probe servers and the UDP relay still pass. True when nft did it.
    static bool cut(bool on)
    {
        return drop(on, kBetweenBoxes);
    }
    // The caller's box (or cut_box) drops what the nft rules (quoted lines) match, in both
    // directions, in place of what it dropped before (in one transaction: nothing passes between
    // the two), until called with on false (which lifts every drop). True when nft did it.
    static bool drop(bool on, const std::string &rules)
    {
        std::string box = ns("nat", cut_box);
        if (!on)
            return contest::run("ip netns exec " + box + " nft delete table ip cut").status == 0;
        return contest::run("printf '%s\\n' 'table ip cut' 'delete table ip cut' 'table ip cut {' "
                            "'chain f { type filter hook forward priority -10;' " +
                            rules + " '}' '}' | ip netns exec " + box + " nft -f -")
                   .status == 0;
    }
    static constexpr const char *kAllUdp = "'meta l4proto udp drop'";
    // Everything through the caller's box, TCP too (its signalling), as a Wi-Fi drop does.
    static constexpr const char *kEverything = "'counter drop'";
    // What either side logs when its session keeps its connections through a silence rather than
    // trade them for the WebSocket relay.
    static constexpr const char *kHeld = "connection(s) wait for its paths";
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
    bool unanswered(const Call &c) const { return said_unanswered(state(c)); }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // The first of the texts found in either side's log after the marks; "" when none is by the bound.
    static std::string either_logs(Call &c, size_t mark, size_t mark_callee, const std::vector<std::string> &texts,
                                   int bound_ms)
    {
        std::string found;
        poll_until(bound_ms, [&] {
            std::string a = c.caller.log(), b = c.callee.log();
            for (const std::string &t : texts)
                if (a.find(t, mark) != std::string::npos || b.find(t, mark_callee) != std::string::npos)
                    return !(found = t).empty();
            return false;
        });
        return found;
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

// A session that carries connections keeps them through a silence of its paths that TCP would
// ride out, with the WebSocket relay there to move to: under a download (curl reading at 2 MB/s)
// or an idle connection (the reply's second part held back), all UDP of a punched call is cut, the
// UDP relay of a relayed one goes dark, or the caller's box drops everything, its signalling too.
// Each side says that the other does not answer and keeps its connections rather than move; once
// the cut is lifted the same connection goes on, and the whole download arrives byte for byte.
TEST_F(PathChanges, ASessionKeepsItsConnectionsThroughASilenceOfItsPaths)
{
    struct Case {
        const char *name;
        bool relayed, busy;
        std::string rules;
    } cases[] = {{"punched, all UDP cut, under a download", false, true, kAllUdp},
                 {"relayed, the UDP relay dark, an idle connection", true, false,
                  std::string(kUdpRelay) + " " + kBetweenBoxes},
                 {"punched, everything cut at the caller's box, under a download", false, true, kEverything},
                 {"punched, everything cut at the caller's box, an idle connection", false, false, kEverything}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.relayed) {
            ASSERT_TRUE(cut(true));
        }
        qixtest::TempDir dir;
        Call c;
        ASSERT_EQ(transfer(&c, dir, {1 * MiB, 48 * MiB}, k.relayed ? "punching failed" : kDirect, "2M"), "");
        ASSERT_EQ(c.caller.path(), k.relayed ? "relay" : "p2p");
        if (k.busy) {
            c.server->release(1);
            ASSERT_TRUE(c.fetched_at_least(c.written() + 2 * MiB, kSettleMs)) << c.logs();
        }
        size_t mark = c.caller.daemon->size(), mark_callee = c.callee.daemon->size();
        ASSERT_TRUE(drop(true, k.rules));
        auto cut_at = std::chrono::steady_clock::now();
        // Where the session moved before, it now keeps its connections: lift the cut then.
        std::string seen = either_logs(c, mark, mark_callee, {kHeld, "WS relay paired"}, kNoticeMs);
        double held = secs_since(cut_at);
        ASSERT_TRUE(drop(k.relayed, k.relayed ? kBetweenBoxes : ""));
        printf("%s: \"%s\" after %.1f s, the cut lifted then\n", k.name, seen.c_str(), held);
        EXPECT_EQ(seen, kHeld) << c.logs();
        c.server->release(1);
        EXPECT_EQ(c.fetched(), "") << c.logs(); // the same connection, byte-exact
        printf("%s: the download done %.1f s after the lift\n", k.name, secs_since(cut_at) - held);
        EXPECT_EQ(c.caller.log().find("WS relay paired"), std::string::npos) << c.logs();
        EXPECT_EQ(c.callee.log().find("WS relay paired"), std::string::npos) << c.logs();
        c.stop();
        drop(false, "");
    }
}

// A network that truly lost UDP under a download (a punched call's every datagram dropped, or a
// relayed call's UDP relay gone dark for good): the session keeps its connection until the
// transport's idle time (20 s here, 60 s in use) and says meanwhile that the device does not
// answer; the session that follows takes the WebSocket relay, and a new download goes through.
TEST_F(PathChanges, ABusySessionThatTrulyLostUdpIsFollowedByOneOnTheWsRelay)
{
    struct Case {
        const char *name;
        bool relayed;
        std::string rules;
    } cases[] = {{"punched, all UDP cut", false, kAllUdp},
                 {"relayed, the UDP relay dark", true, std::string(kUdpRelay) + " " + kBetweenBoxes}};
    constexpr int kIdleMs = 20000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.relayed) {
            ASSERT_TRUE(cut(true));
        }
        qixtest::TempDir dir;
        Call c;
        c.env = {"QIX_TEST_IDLE_MS=" + std::to_string(kIdleMs)};
        ASSERT_EQ(transfer(&c, dir, {1 * MiB, 48 * MiB}, k.relayed ? "punching failed" : kDirect, "2M"), "");
        c.server->release(1);
        ASSERT_TRUE(c.fetched_at_least(c.written() + 2 * MiB, kSettleMs)) << c.logs();

        size_t mark = c.caller.daemon->size();
        ASSERT_TRUE(drop(true, k.rules));
        auto cut_at = std::chrono::steady_clock::now();
        std::string seen;
        EXPECT_TRUE(poll_until(kNoticeMs, [&] { return unanswered(c); })) << state(c) << c.logs();
        ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", kIdleMs + kNoticeMs, mark)) << c.logs();
        printf("%s: on the WS relay %.1f s after the cut\n", k.name, secs_since(cut_at));
        EXPECT_EQ(c.caller.path(), "ws relay");
        EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
        c.stop();
        drop(false, "");
    }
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

// A short blip of all UDP under a transfer (curl reads at 4 MB/s), lifted once noticed, then a
// longer cut. The blip is noticed, and once it is over the two sides do not ask each other again
// and again (each answer was the next question). The second cut is noticed as the first was: the
// caller, which only receives, says on its own that the device does not answer; the session keeps
// the download rather than move, and it goes on once the cut is lifted.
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

    size_t mark = c.caller.daemon->size(), mark_callee = c.callee.daemon->size();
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
    EXPECT_EQ(either_logs(c, mark, mark_callee, {kHeld, "WS relay paired"}, notice_left(cut_at)), kHeld) << c.logs();
    ASSERT_TRUE(drop(false, ""));
    printf("the session kept the download; the cut lifted after %.1f s\n", secs_since(cut_at));
    ASSERT_TRUE(c.fetched_at_least(c.written() + 4 * MiB, kSettleMs)) << c.logs();
    EXPECT_EQ(c.caller.log().find("WS relay paired"), std::string::npos) << c.logs();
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
        // The relayed session says so for a few seconds only: from the check of its relay to its
        // move to the WebSocket relay.
        Sample got = sample_until(kNoticeMs, [&] { return state(c); }, said_unanswered, [&] {
            return c.caller.log().find("WS relay paired", mark) != std::string::npos;
        });
        const std::string &seen = got.text;
        printf("%s: \"%s\" sampled %.1f s after the cut\n", k.name, seen.substr(0, seen.find('\n')).c_str(),
               got.began_s);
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
    Sample got = sample_until(kNoticeMs, [&] { return state(c); }, said_unanswered, [&] {
        return c.caller.log().find("WS relay went silent", mark) != std::string::npos;
    });
    const std::string &seen = got.text;
    printf("\"%s\" sampled %.1f s after the cut\n", seen.substr(0, seen.find('\n')).c_str(), got.began_s);
    EXPECT_NE(seen.find("not answering for"), std::string::npos) << seen << c.logs();
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay went silent", kNoticeMs, mark)) << c.logs();
    printf("the relay given up after %.1f s\n", secs_since(cut_at));
    ASSERT_TRUE(drop(true, kAllUdp));
    auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    printf("a new download of 4 MiB done %.1f s after the relay's path came back\n", secs_since(again));
    c.stop();
}

// An idle session moves to the WebSocket relay when its UDP paths go dark (the path between the
// boxes and the UDP relay; the caller's own UDP keeps working: its NAT is measured as before): a
// punched session, and one that the UDP relay carried. A download then runs on the relay, its curl
// paused. Once the drops are lifted, the session finds that UDP answers again (its punched path,
// or its UDP relay) and says that it will go back once idle; it keeps the connection, and goes
// back once curl has taken the whole download.
TEST_F(PathChanges, ASessionOnTheWsRelayGoesBackToUdpOnlyWhenItCarriesNothing)
{
    struct Case {
        const char *name;
        bool relayed;
    } cases[] = {{"punched", false}, {"relayed", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.relayed) {
            ASSERT_TRUE(cut(true));
        }
        qixtest::TempDir dir;
        Call c;
        ASSERT_EQ(transfer(&c, dir, {1 * MiB}, k.relayed ? "punching failed" : kDirect), "");
        ASSERT_EQ(c.fetched(), "");
        size_t mark = c.caller.daemon->size();
        ASSERT_TRUE(drop(true, std::string(kUdpRelay) + " " + kBetweenBoxes));
        ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", kSettleMs, mark)) << c.logs();
        ASSERT_EQ(c.caller.path(), "ws relay");

        c.server.reset();
        c.server = std::make_unique<mx::PatternServer>(c.callee.netns, c.ports.server, ++c.seed,
                                                       std::vector<uint64_t>{8 * MiB});
        unlink(c.out_file.c_str()); // the first download's
        c.fetch("1M");
        ASSERT_TRUE(c.fetched_at_least(64 << 10, kSettleMs)) << c.logs(); // the connection is on the relay
        ASSERT_EQ(kill(c.curl->pid(), SIGSTOP), 0);
        mark = c.caller.daemon->size();
        ASSERT_TRUE(drop(k.relayed, k.relayed ? kBetweenBoxes : ""));
        auto lifted = std::chrono::steady_clock::now();
        std::string seen;
        bool said = poll_until(kSettleMs, [&] { return (seen = state(c)).find("back to UDP when idle") != std::string::npos; });
        printf("%s: \"%s\" %.1f s after the drops were lifted\n", k.name, seen.substr(0, seen.find('\n')).c_str(),
               secs_since(lifted));
        kill(c.curl->pid(), SIGCONT);
        EXPECT_TRUE(said) << seen << c.logs();
        EXPECT_EQ(c.fetched(), "") << c.logs(); // the connection on the relay, whole
        std::string path;
        EXPECT_TRUE(poll_until(kSettleMs, [&] { return (path = c.caller.path()) == (k.relayed ? "relay" : "p2p"); }))
            << path << c.logs();
        printf("%s: back on UDP (%s) %.1f s after the drops were lifted\n", k.name, path.c_str(), secs_since(lifted));
        EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
        c.stop();
        drop(false, "");
    }
}

// A connection opened in the moment an idle session's paths go dark (all UDP cut) is in the
// tunnel before either side notices the silence; the device, which never saw it, carries nothing
// and asks for the WebSocket relay. The caller does not take the relay the platform then offers,
// and the connection waits with the others: once the cut is lifted its download arrives whole.
// The session is quiet at the cut (a unit still in flight there has the silence noticed within
// seconds), so that the connection, opened once the cut is in place, enters it first. A machine
// slower still has the caller notice first: the connection then waits for the path that follows,
// the session carries nothing and rightly moves, and the download arrives whole on the relay (a
// move ends what the session carries). That try proves nothing, and the call is made again, at
// most kTries times.
TEST_F(PathChanges, AConnectionOpenedAsTheSilenceBeginsWaitsForThePath)
{
    constexpr int kTries = 3;
    for (int t = 1; t <= kTries; t++) {
        qixtest::TempDir dir;
        Call c;
        ASSERT_EQ(transfer(&c, dir, {1 * MiB}, kDirect), "");
        ASSERT_EQ(c.fetched(), "");
        ASSERT_TRUE(quiet_for(c, 1500)) << c.logs();
        c.server.reset();
        c.server = std::make_unique<mx::PatternServer>(c.callee.netns, c.ports.server, ++c.seed,
                                                       std::vector<uint64_t>{4 * MiB});
        size_t mark = c.caller.daemon->size();
        ASSERT_TRUE(drop(true, kAllUdp));
        auto cut_at = std::chrono::steady_clock::now();
        c.fetch();
        int got = c.caller.daemon->wait_any({"WS relay offered, but the session carries", "WS relay paired"},
                                            kSettleMs, mark);
        printf("try %d: the caller %s after %.1f s\n", t,
               got == 0 ? "kept its connection" : got == 1 ? "moved" : "heard nothing", secs_since(cut_at));
        ASSERT_TRUE(drop(false, ""));
        std::string fetched = c.fetched();
        printf("try %d: the download %s %.1f s after the cut\n", t, fetched.empty() ? "done" : "failed",
               secs_since(cut_at));
        bool late = got == 1 && fetched.empty();
        if (late && t < kTries) {
            printf("try %d: the connection waited for the relay: the caller noticed the silence before it "
                   "entered the session; again\n", t);
            c.stop();
            continue;
        }
        EXPECT_EQ(got, 0) << (late ? "in every try the caller noticed the silence before the connection entered "
                                     "the session\n"
                                   : "")
                          << c.logs();
        EXPECT_EQ(fetched, "") << c.logs();
        c.stop();
        break;
    }
}

// An idle session, and the caller's box drops everything, its signalling too. The device, whose
// own network is fine, asks for the WebSocket relay and opens the one it gets, but the caller,
// offline, never hears of it: the relay never pairs, and the device gives it up and stays on the
// session's path instead of leaving it alone. Once the cut is lifted the same session carries a
// new download; it never read "connected" on a path that carried nothing.
TEST_F(PathChanges, AMoveThatOnlyOneSideCanMakeIsNotMade)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {1 * MiB}, kDirect), "");
    ASSERT_EQ(c.fetched(), "");
    size_t mark = c.caller.daemon->size(), mark_callee = c.callee.daemon->size();
    ASSERT_TRUE(drop(true, kEverything));
    auto cut_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.caller.daemon->wait_for("signaling: disconnected", kSettleMs, mark)) << c.logs();
    ASSERT_TRUE(c.callee.daemon->wait_for("WS relay ws://", kSettleMs, mark_callee)) << c.logs(); // it opens it
    printf("the device opened the WS relay %.1f s after the cut\n", secs_since(cut_at));
    ASSERT_TRUE(drop(false, ""));
    std::string seen;
    EXPECT_TRUE(poll_until(kSettleMs, [&] { return (seen = state(c)).find("connected (P2P)") != std::string::npos; }))
        << seen << c.logs();
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    EXPECT_TRUE(c.callee.daemon->wait_for("did not pair within", kSettleMs, mark_callee)) << c.logs();
    EXPECT_EQ(c.fetched(), "");
    EXPECT_EQ(count(c.caller.log().substr(mark), ": connected ("), 0u) << c.logs(); // the same session throughout
    EXPECT_EQ(c.callee.log().find("carried nothing within", mark_callee), std::string::npos) << c.logs();
    c.stop();
}

// A relayed call carries a download whose curl is paused (SIGSTOP) once it has begun: the whole
// reply reaches the caller's side, most of it unread. Then the UDP relay goes dark: the session
// keeps the connection rather than move to the WebSocket relay, and curl, let go on, gets the whole
// reply, its connection ending normally.
TEST_F(PathChanges, APausedReaderKeepsItsWholeReplyThroughASilence)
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
    size_t mark = c.caller.daemon->size(), mark_callee = c.callee.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kUdpRelay) + " " + kBetweenBoxes));
    std::string said = either_logs(c, mark, mark_callee, {kHeld, "WS relay paired"}, kSettleMs);
    kill(c.curl->pid(), SIGCONT);
    EXPECT_EQ(said, kHeld) << c.logs();
    printf("curl had read %.1f MiB of 1 when it was paused, the whole reply having arrived\n", had / 1048576.0);
    EXPECT_EQ(c.fetched(), "") << c.logs();
    EXPECT_EQ(c.curl->text(), ""); // no error: the connection ended as the reply did
    c.stop();
}

// ---- the goals, measured ---------------------------------------------------------------------

// A web server for plain TCP on the small internet, beside the stand-in: GET on 9100 gets a
// download, on 9101 a reply whose rest waits until the file named on its command line exists.
constexpr const char *kTcpServer = R"(import os, socket, sys, threading, time
release = sys.argv[1]
def one(c, first, total, wait):
    req = b''
    while b'\r\n\r\n' not in req:
        d = c.recv(1024)
        if not d:
            return
        req += d
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % total)
    blk = bytes(range(256)) * 256
    sent = 0
    while sent < total:
        if wait and sent >= first:
            while not os.path.exists(release):
                time.sleep(0.2)
            wait = False
        n = min(len(blk), total - sent, first - sent if wait else total)
        c.sendall(blk[:n])
        sent += n
    c.close()
def serve(port, first, total, wait):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('0.0.0.0', port))
    s.listen(8)
    while True:
        c, _ = s.accept()
        threading.Thread(target=one, args=(c, first, total, wait), daemon=True).start()
threading.Thread(target=serve, args=(9100, 0, 64 << 20, False), daemon=True).start()
serve(9101, 64 << 10, 1 << 20, True)
)";

// The goals of moves between paths beside plain TCP across the caller's box: a punched qix
// session and plain TCP each carry a download (curl at 2 MB/s) and an idle connection (a reply
// whose rest comes after the outage) while the caller's box drops all UDP, or everything, for 8,
// 12, 20 and 45 s. One line per case says what survived, each byte checked. A tool for the
// figures, not a check: it runs only with QIX_GOALS set ("1" every case, or some of "udp8 udp12
// udp20 udp45 all8 all12 all20 all45"), some 15 minutes. With QIX_GOALS_BOX=device the outage is
// at the device's box instead, and the plain TCP connections start from the device's side.
TEST_F(PathChanges, GoalsOfOutagesBesideTcp)
{
    const char *want = getenv("QIX_GOALS");
    if (!want || !*want)
        GTEST_SKIP() << "the figures of the goals: set QIX_GOALS";
    const char *at = getenv("QIX_GOALS_BOX");
    bool at_device = at && strcmp(at, "device") == 0;
    cut_box = at_device ? 4 + kNumKinds : 4;
    qixtest::TempDir tmp;
    std::string script = tmp.path() + "/tcp_server.py", release = tmp.path() + "/release";
    ASSERT_TRUE(contest::write_file(script, kTcpServer));
    auto bin_of = [](const char *name) {
        std::string bin = contest::run(std::string("command -v ") + name).out;
        return bin.erase(bin.find_last_not_of("\n") + 1);
    };
    mx::Proc tcp_server(ns("inet"), {bin_of("python3"), script, release}, {});
    std::string curl_bin = bin_of("curl");
    auto curl = [&](const std::string &ns_name, const std::string &url, const std::string &out, const char *rate) {
        std::vector<std::string> argv = {curl_bin, "-sS", "--no-buffer", "-o", out};
        if (rate)
            argv.insert(argv.end(), {"--limit-rate", rate});
        argv.push_back(url);
        return std::make_unique<mx::Proc>(ns_name, argv, std::vector<std::string>{});
    };
    auto size_of = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    };
    // Waits for curl's end while its file grows; "kept" when it ended well with the whole reply.
    auto outcome = [&](mx::Proc &p, const std::string &out, uint64_t total, const std::function<bool()> &whole) {
        uint64_t had = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs);
        while (p.wait_exit(1000) < 0 && p.pid() > 0 && std::chrono::steady_clock::now() < until)
            if (uint64_t now = size_of(out); now != had) {
                had = now;
                until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs);
            }
        p.stop();
        return size_of(out) == total && whole() ? std::string("kept") : "lost at " + std::to_string(size_of(out) >> 10) + " KiB";
    };
    struct Case {
        std::string name;
        const char *rules;
        int secs;
    };
    std::vector<Case> cases;
    for (int secs : {8, 12, 20, 45}) {
        cases.push_back({"udp" + std::to_string(secs), kAllUdp, secs});
        cases.push_back({"all" + std::to_string(secs), kEverything, secs});
    }
    for (const Case &k : cases) {
        if (strcmp(want, "1") != 0 && (" " + std::string(want) + " ").find(" " + k.name + " ") == std::string::npos)
            continue;
        SCOPED_TRACE(k.name);
        unlink(release.c_str());
        qixtest::TempDir dir;
        Call c;
        c.dev_conf = "resource = tcp 127.0.0.1:8002 idle\n";
        ASSERT_EQ(transfer(&c, dir, {1 * MiB, 64 * MiB}, kDirect, "2M"), "");
        std::string number = std::to_string(standin->devices[0].first);
        contest::Run r = c.caller.cmd("forward " + number + " add -L 8003:127.0.0.1:8002");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        uint32_t idle_seed = c.seed + 100;
        mx::PatternServer idle_server(c.callee.netns, 8002, idle_seed, {64 << 10, 1 * MiB});
        std::string idle_out = dir.path() + "/idle", tcp_out = dir.path() + "/tcp", tcp_idle_out = dir.path() + "/tcp_idle";
        auto idle = curl(c.caller.netns, "http://127.0.0.1:8003/idle", idle_out, nullptr);
        const std::string &tcp_side = at_device ? c.callee.netns : c.caller.netns;
        auto tcp = curl(tcp_side, "http://198.51.100.1:9100/blob", tcp_out, "2M");
        auto tcp_idle = curl(tcp_side, "http://198.51.100.1:9101/idle", tcp_idle_out, nullptr);
        c.server->release(1);
        ASSERT_TRUE(poll_until(kSettleMs, [&] {
            return size_of(idle_out) >= (64 << 10) && size_of(tcp_idle_out) >= (64 << 10) && size_of(tcp_out) >= 2 * MiB;
        })) << size_of(idle_out) << " " << size_of(tcp_idle_out) << " " << size_of(tcp_out) << " " << tcp_server.text()
            << c.logs();
        ASSERT_TRUE(c.fetched_at_least(c.written() + 2 * MiB, kSettleMs)) << c.logs();
        size_t mark = c.caller.daemon->size();
        double load = 0;
        if (FILE *f = fopen("/proc/loadavg", "r")) {
            if (fscanf(f, "%lf", &load) != 1)
                load = 0;
            fclose(f);
        }
        ASSERT_TRUE(drop(true, k.rules));
        poll(nullptr, 0, k.secs * 1000); // the outage itself
        ASSERT_TRUE(drop(false, ""));
        ASSERT_TRUE(contest::write_file(release, "go"));
        idle_server.release(1);
        std::string qix_dl = c.fetched().empty() ? "kept" : "lost at " + std::to_string(c.written() >> 10) + " KiB";
        std::string qix_idle = outcome(*idle, idle_out, (64 << 10) + MiB, [&] {
            std::string why;
            return mx::file_is_pattern(idle_out, idle_seed, (64 << 10) + MiB, &why);
        });
        std::string tcp_dl = outcome(*tcp, tcp_out, 64 * MiB, [] { return true; });
        std::string tcp_idle_r = outcome(*tcp_idle, tcp_idle_out, MiB, [] { return true; });
        bool same = c.caller.log().find(": connected (", mark) == std::string::npos;
        printf("goals %-6s at the %s's box, qix: download %s, idle %s, session %s | tcp: download %s, idle %s | load %.1f\n",
               k.name.c_str(), at_device ? "device" : "caller", qix_dl.c_str(), qix_idle.c_str(), same ? "the same" : "new", tcp_dl.c_str(),
               tcp_idle_r.c_str(), load);
        fflush(stdout);
        c.stop();
    }
    tcp_server.stop();
}

} // namespace

} // namespace paths_test
