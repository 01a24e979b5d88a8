// A session whose path dies while it carries little or nothing, between real qix daemons behind
// the NAT boxes: an idle WebSocket relay that stops answering is told as such within the bound an
// idle UDP path meets, and a connection opened meanwhile waits instead of being reset; a session
// that outlived a restart of the platform, once it does not answer, is placed anew for the
// connections that wait, while those it carries wait on it. Every download is compared byte for
// byte.
#include <gtest/gtest.h>

#include "call_watch.h"
#include "matrix_calls.h"

namespace relay_live_test {

namespace {

using namespace mxcall;
using namespace callwatch;

// Two devices behind boxes that map independently and filter by address and port (boxes 4 and
// 12, public 198.18.4.2 and 198.18.12.2): their call goes direct by the candidates alone.
class RelayLive : public NatBoxes {
  protected:
    static void SetUpTestSuite() { bring_up("eim-apdf", 1); }
    void TearDown() override { drop(false, ""); }
    // The caller's box drops what the nft rules (quoted lines) match, in both directions, in
    // place of what it dropped before, until called with on false. True when nft did it.
    static bool drop(bool on, const std::string &rules)
    {
        std::string box = ns("nat", 4);
        if (!on)
            return contest::run("ip netns exec " + box + " nft delete table ip cut 2>/dev/null").status == 0;
        return contest::run("printf '%s\\n' 'table ip cut' 'delete table ip cut' 'table ip cut {' "
                            "'chain f { type filter hook forward priority -10;' " +
                            rules + " '}' '}' | ip netns exec " + box + " nft -f -")
                   .status == 0;
    }
    static constexpr const char *kAllUdp = "'meta l4proto udp drop'";
    static constexpr const char *kWsRelay =
        "'ip daddr 198.51.100.1 tcp dport 8081 drop' 'ip saddr 198.51.100.1 tcp sport 8081 drop'";
    static constexpr const char *kDirect = "direct path 198.18.12.2:"; // the caller's log when punched
    static constexpr uint64_t MiB = 1ull << 20;
    // Long enough for a loaded machine; the bounds under test are far shorter (see kNodeEnv).
    static constexpr int kNoticeMs = 40000;

    std::string start(Call *c, qixtest::TempDir &dir, std::vector<uint64_t> parts)
    {
        std::string err = c->start(*standin, 0, ns("dev", 4 + kNumKinds), ns("dev", 4), dir.path(), std::move(parts));
        return err.empty() ? c->dial(*standin, 0) : err;
    }
    // What the caller's "node state" of the device says (on standard error when not connected).
    std::string state(const Call &c) const
    {
        contest::Run r = c.caller.cmd("node state " + std::to_string(standin->devices[0].first));
        return r.out + r.err;
    }
    // A new web server of `bytes` for the call's forward, and curl fetching through it.
    static void serve_and_fetch(Call *c, uint64_t bytes, const std::string &rate = "")
    {
        if (c->curl)
            c->curl->stop();
        c->server.reset();
        c->server = std::make_unique<mx::PatternServer>(c->callee.netns, c->ports.server, ++c->seed,
                                                        std::vector<uint64_t>{bytes});
        c->fetch(rate);
    }
};

// The caller has no UDP, so its call runs over the WebSocket relay; once a download is done the
// session idles, and then the path to the relay drops everything. Within the keep-alive bound, long
// before the relay is given up, the caller says that the device does not answer; a download begun
// then waits rather than being reset, and arrives whole once the relay's path is back.
TEST_F(RelayLive, AnIdleWsRelayThatDiesIsToldAndANewConnectionWaits)
{
    ASSERT_TRUE(drop(true, kAllUdp));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(start(&c, dir, {1 * MiB}), "");
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", kSettleMs)) << c.logs();
    c.fetch();
    ASSERT_EQ(c.fetched(), "") << c.logs();
    ASSERT_EQ(c.caller.path(), "ws relay");
    // Idle: nothing carried for longer than a ping period (5 s here), so that the last thing the
    // relay brought is an answer to a ping, not data.
    ASSERT_TRUE(quiet_for(c, 7000)) << c.logs();

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kAllUdp) + " " + kWsRelay));
    // It says so for a few seconds only: from its ping's answer late to the relay given up.
    Sample got = sample_until(kNoticeMs, [&] { return state(c); }, said_unanswered, [&] {
        return c.caller.log().find("WS relay went silent", mark) != std::string::npos;
    });
    const std::string &seen = got.text;
    printf("idle relay cut: \"%s\" sampled %.1f s after the cut\n", seen.substr(0, seen.find('\n')).c_str(),
           got.began_s);
    ASSERT_NE(seen.find("not answering for"), std::string::npos) << seen << c.logs();
    EXPECT_FALSE(got.after) << "told only once the relay was given up\n" << c.logs();

    serve_and_fetch(&c, 1 * MiB);
    ASSERT_TRUE(drop(true, kAllUdp));
    auto lifted = std::chrono::steady_clock::now();
    EXPECT_EQ(c.fetched(), "") << c.logs();
    printf("the download begun during the cut done %.1f s after the relay's path came back\n", secs_since(lifted));
    c.stop();
}

// A punched call outlives a restart of the platform, which then knows nothing of it, and carries
// a slow download when all UDP is cut. A second download begun once the session does not answer
// waits; the platform would send that session no other path, so a new one is placed for it (on
// the WebSocket relay, the only path left) and it arrives whole during the cut. The first download
// waits on the old session and arrives whole once UDP is back; then the old session ends.
TEST_F(RelayLive, ASessionThePlatformForgotIsPlacedAnewForItsWaitingConnections)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(start(&c, dir, {1 * MiB}), "");
    ASSERT_TRUE(c.caller.daemon->wait_for(kDirect, kSettleMs)) << c.logs();
    c.fetch();
    ASSERT_EQ(c.fetched(), "") << c.logs();
    const uint16_t server2 = 8002, forward2 = 8003;
    std::string dev = std::to_string(standin->devices[0].first);
    contest::Run added = c.caller.cmd("forward " + dev + " add -L " + std::to_string(forward2) + ":127.0.0.1:" +
                                      std::to_string(server2));
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    contest::Run published = c.callee.cmd("resource add tcp 127.0.0.1:" + std::to_string(server2) + " web2");
    ASSERT_EQ(published.status, 0) << published.out << published.err;

    size_t mark_callee = c.callee.daemon->size(), mark = c.caller.daemon->size();
    ASSERT_TRUE(standin->restart()) << (standin->proc ? standin->proc->text() : "");
    ASSERT_TRUE(c.caller.daemon->wait_for("login: online", kReadyMs, mark)) << c.logs();
    ASSERT_TRUE(c.callee.daemon->wait_for("login: online", kReadyMs, mark_callee)) << c.logs();
    ASSERT_NE(state(c).find("connected (P2P)"), std::string::npos) << state(c);

    serve_and_fetch(&c, 16 * MiB, "1M"); // data in flight: the silence is noticed within seconds
    ASSERT_TRUE(c.fetched_at_least(1 * MiB, kSettleMs)) << c.logs();
    mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, kAllUdp));
    auto cut_at = std::chrono::steady_clock::now();
    std::string seen;
    ASSERT_TRUE(poll_until(kNoticeMs, [&] { return (seen = state(c)).find("not answering for") != std::string::npos; }))
        << seen << c.logs();

    const uint32_t seed2 = c.seed + 1000;
    mx::PatternServer second(c.callee.netns, server2, seed2, {1 * MiB});
    ASSERT_TRUE(second.listening());
    std::string out2 = dir.path() + "/fetched2";
    std::string bin = contest::run("command -v curl").out;
    bin.erase(bin.find_last_not_of("\n") + 1);
    mx::Proc curl2(c.caller.netns, {bin, "-sS", "-o", out2, "http://127.0.0.1:" + std::to_string(forward2) + "/blob"}, {});
    ASSERT_TRUE(c.caller.daemon->wait_for("a new session for the", kNoticeMs, mark)) << c.logs();
    printf("placed anew %.1f s after the cut\n", secs_since(cut_at));
    ASSERT_GE(curl2.wait_exit(kSettleMs), 0) << c.logs();
    std::string why;
    EXPECT_TRUE(mx::file_is_pattern(out2, seed2, 1 * MiB, &why)) << why << curl2.text() << c.logs();
    printf("the download begun in the cut done %.1f s after the cut, UDP still cut\n", secs_since(cut_at));

    ASSERT_TRUE(drop(false, ""));
    EXPECT_EQ(c.fetched(), "") << c.logs();
    // Its last connection done, the old session ends.
    EXPECT_TRUE(c.caller.daemon->wait_for("the old session carries nothing more", kNoticeMs, mark)) << c.logs();
    c.stop();
}

} // namespace

} // namespace relay_live_test
