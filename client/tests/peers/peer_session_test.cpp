// Sessions of the peer table: how they start (pinned key, password, account grant), back-off
// and its resets, the start spread after login, session ends and the reasons that finish a
// peer, on-demand idle ends, connect modes, wake-ups and pairing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_fixture.h"

namespace peer_session_test {

using peertest::Bench;
using peertest::device_number;

namespace {

// The wait the peer's retry timer was armed with.
int64_t wait_of(Bench &b, const qix_peer *p) { return p->retry_due - b.clock.mono(); }

// Lets the retry timer fire.
void fire_retry(Bench &b, qix_peer *p) { b.tick(wait_of(b, p)); }

// A peer whose first session could not start: it waits on its retry timer.
qix_peer *retrying(Bench &b)
{
    b.login();
    b.refuse_starts = 1;
    qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_KEEP, "pw");
    qix_peers_on_login(b.t);
    return p;
}

struct NoSpread {
    NoSpread() { setenv("QIX_TEST_NO_SPREAD", "1", 1); }
    ~NoSpread() { unsetenv("QIX_TEST_NO_SPREAD"); }
};

} // namespace

TEST(PeerSession, NotPairedThenAPasswordStartsAtOnce)
{
    Bench b;
    b.login();
    qix_peer *p = b.by_number(device_number(12345678));
    qix_peers_on_login(b.t);
    EXPECT_TRUE(b.starts.empty());
    EXPECT_TRUE(qix_peer_finished(p));
    EXPECT_STREQ(qix_peer_last_why(p), "not_paired");
    EXPECT_EQ(b.logs.count(": not paired yet: give its password (-p)"), 1);
    EXPECT_EQ(qix_peer_password_try(p, ""), -1);
    EXPECT_EQ(qix_peer_password_try(p, std::string(128, 'x').c_str()), -1);
    ASSERT_EQ(qix_peer_password_try(p, "secret"), 0);
    ASSERT_EQ(b.starts.size(), 1u);
    EXPECT_EQ(b.starts[0].password, "secret");
    EXPECT_FALSE(b.starts[0].key);
    EXPECT_FALSE(qix_peer_finished(p));
}

TEST(PeerSession, PasswordRefusedAtFirstFinishesLaterIsRetried)
{
    Bench b;
    b.login();
    qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_KEEP, "bad");
    qix_peers_on_login(b.t);
    ASSERT_EQ(b.starts.size(), 1u);
    Bench::end(b.starts[0].call, "auth_failed");
    EXPECT_TRUE(qix_peer_finished(p));
    EXPECT_STREQ(qix_peer_last_why(p), "wrong_password");
    EXPECT_STREQ(p->password, "");
    EXPECT_EQ(b.logs.count("the password was not accepted: give it again (-p)"), 1);
    EXPECT_EQ(b.count("done 1 wrong_password"), 1);
    // Starting again without a password keeps the reason it finished with.
    qix_peer_wake_now(p);
    EXPECT_STREQ(qix_peer_last_why(p), "wrong_password");

    Bench c;
    c.login();
    qix_peer *q = c.by_number(device_number(12345678), QIX_CONNECT_KEEP, "good");
    qix_peers_on_login(c.t);
    Bench::up(c.starts[0].call);
    Bench::end(c.starts[0].call, "auth_failed");
    EXPECT_FALSE(qix_peer_finished(q));
    EXPECT_EQ(c.state(q), QIX_PEER_RETRY);
    EXPECT_STREQ(q->password, "good");
}

TEST(PeerSession, PinnedKeyRefusedFinishesWithPairingLost)
{
    Bench b;
    b.login();
    const uint64_t n = device_number(12345678);
    b.pin(n);
    qix_peer *p = b.by_number(n);
    qix_peers_on_login(b.t);
    ASSERT_EQ(b.starts.size(), 1u);
    EXPECT_TRUE(b.starts[0].key);
    EXPECT_EQ(b.starts[0].password, "");
    Bench::end(b.starts[0].call, "unauthorized");
    EXPECT_TRUE(qix_peer_finished(p));
    EXPECT_STREQ(qix_peer_last_why(p), "pairing_lost");
    EXPECT_TRUE(qix_peer_pairing_lost(p));
    uint32_t code;
    EXPECT_EQ(b.state(p, &code), QIX_PEER_FINISHED);
    EXPECT_EQ(code, (uint32_t)QIX_PEER_WHY_PAIRING_LOST);
    // Without a password the next start finishes it again at once.
    qix_peer_wake_now(p);
    EXPECT_EQ(b.starts.size(), 1u);
    EXPECT_TRUE(qix_peer_finished(p));
    // With one, both the pinned key and the password are offered.
    ASSERT_EQ(qix_peer_password_try(p, "pw"), 0);
    ASSERT_EQ(b.starts.size(), 2u);
    EXPECT_TRUE(b.starts[1].key);
    EXPECT_EQ(b.starts[1].password, "pw");
    // A pairing clears the loss and the password.
    uint8_t key[32] = {9};
    qix_peers_on_paired(b.t, n, key);
    EXPECT_EQ(p->pairing_lost, 0u);
    EXPECT_STREQ(p->password, "");
    const local_device *d = qix_local_dev(&b.local, std::to_string(n).c_str(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pub[0], 9);
    EXPECT_EQ(b.logs.count("the new key replaces the pinned one"), 1);
}

// The pairing password kept in local.json for a saved device not paired yet goes once it is
// used up, from memory and from the file: when the device pairs, and when it refuses it.
TEST(PeerSession, AKeptPairingPasswordGoesOnceUsedUp)
{
    const std::string path = "local.json";
    for (const char *ending : {"paired", "refused"}) {
        SCOPED_TRACE(ending);
        Bench b;
        b.login();
        const uint64_t n = device_number(12345678);
        local_device *d = qix_local_dev(&b.local, std::to_string(n).c_str(), 1);
        ASSERT_NE(d, nullptr);
        d->save = 1;
        snprintf(d->password, sizeof d->password, "kept-pw");
        ASSERT_EQ(qix_local_save(&b.local), 0);
        ASSERT_NE(qixtest::read_file(b.dir.file(path.c_str())).find("kept-pw"), std::string::npos);
        b.by_number(n, QIX_CONNECT_KEEP, "kept-pw");
        qix_peers_on_login(b.t);
        ASSERT_EQ(b.starts.size(), 1u);
        if (!strcmp(ending, "paired")) {
            uint8_t key[32] = {9};
            qix_peers_on_paired(b.t, n, key);
        } else {
            Bench::end(b.starts[0].call, "auth_failed");
        }
        d = qix_local_dev(&b.local, std::to_string(n).c_str(), 0);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->password, "");
        EXPECT_EQ(qixtest::read_file(b.dir.file(path.c_str())).find("kept-pw"), std::string::npos);
    }
}

TEST(PeerSession, BackOffDoublesToItsCapAndResets)
{
    Bench b;
    qix_peer *p = b.direct_peer("127.0.0.1", 9000);
    b.refuse_starts = 100;
    qix_peers_start(b.t);
    const int64_t lows[] = {750, 1500, 3000, 6000, 12000, 24000, 48000, 90000, 90000};
    const int64_t highs[] = {1251, 2501, 5001, 10001, 20001, 40001, 80001, 150001, 150001};
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(b.state(p), QIX_PEER_RETRY) << i;
        int64_t w = wait_of(b, p);
        EXPECT_GE(w, lows[i]) << "failure " << i + 1;
        EXPECT_LE(w, highs[i]) << "failure " << i + 1;
        fire_retry(b, p);
    }
    // A network change resets the back-off.
    qix_peers_net_changed(b.t);
    fire_retry(b, p);
    EXPECT_LE(wait_of(b, p), 1251);

    // A session that stayed up for more than a minute resets it too; a shorter one does not.
    b.refuse_starts = 0;
    fire_retry(b, p);
    ASSERT_EQ(b.starts.size(), 1u);
    Bench::up(b.starts.back().call);
    b.tick(30000);
    Bench::end(b.starts.back().call, "closed");
    EXPECT_GE(wait_of(b, p), 1500);
    fire_retry(b, p);
    Bench::up(b.starts.back().call);
    b.tick(60000);
    Bench::end(b.starts.back().call, "closed");
    EXPECT_LE(wait_of(b, p), 1251);
}

TEST(PeerSession, SavedPeersStartSpreadAfterLogin)
{
    Bench b;
    b.login();
    qix_peer *ps[3];
    for (int i = 0; i < 3; i++)
        ps[i] = b.by_number(device_number(11111111 * (uint64_t)(i + 1)), QIX_CONNECT_KEEP, "pw");
    qix_peers_on_login(b.t);
    EXPECT_TRUE(b.starts.empty());
    int64_t last = 0;
    for (qix_peer *p : ps) {
        EXPECT_EQ(b.state(p), QIX_PEER_WAITING);
        EXPECT_STREQ(qix_peer_last_why(p), "starting");
        EXPECT_GE(wait_of(b, p), 0);
        EXPECT_LE(wait_of(b, p), 2000);
        EXPECT_EQ(b.status(p).rfind("retry in ", 0), 0u);
        last = std::max(last, wait_of(b, p));
    }
    b.tick(last);
    EXPECT_EQ(b.starts.size(), 3u);

    Bench c;
    c.login();
    for (int i = 0; i < 3; i++)
        c.by_number(device_number(11111111 * (uint64_t)(i + 1)), QIX_CONNECT_KEEP, "pw");
    {
        NoSpread ns;
        qix_peers_on_login(c.t);
    }
    EXPECT_EQ(c.starts.size(), 3u);

    Bench d;
    d.login();
    d.by_number(device_number(12345678), QIX_CONNECT_KEEP, "pw");
    qix_peers_on_login(d.t);
    EXPECT_EQ(d.starts.size(), 1u); // a single peer starts at once
}

TEST(PeerSession, NothingStartsBeforeLogin)
{
    Bench b;
    qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_KEEP, "pw");
    qix_peer_start_call(p);
    EXPECT_TRUE(b.starts.empty());
    EXPECT_EQ(b.state(p), QIX_PEER_WAITING);
}

TEST(PeerSession, OnDemandSessionEndsWhenIdle)
{
    Bench b;
    b.login();
    const int32_t idle = 20000;
    qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_ON_DEMAND, "pw", idle);
    qix_peers_on_login(b.t);
    EXPECT_TRUE(b.starts.empty()); // no traffic, no session
    EXPECT_EQ(qix_peer_wake_now(p), 0);
    ASSERT_EQ(b.starts.size(), 1u);
    qix_call *call = b.starts[0].call;
    Bench::up(call);
    int64_t up_at = b.clock.mono();
    while (qix_peer_call(p) && b.clock.mono() - up_at < 60000)
        b.tick(1000);
    int64_t lasted = b.clock.mono() - up_at;
    EXPECT_GE(lasted, idle);
    EXPECT_LE(lasted, idle + 10000);
    EXPECT_EQ(b.state(p), QIX_PEER_ON_DEMAND);
    EXPECT_STREQ(qix_peer_last_why(p), "idle");
    EXPECT_EQ(b.logs.count("no connection for 20 s: the session ends (the next connection starts one)"), 1);
    EXPECT_EQ(p->demand_t, nullptr); // nothing left to watch
}

TEST(PeerSession, ConnectionsThatWaitTooLongAreClosed)
{
    Bench b; // not logged in: the session cannot start
    qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_ON_DEMAND, "pw");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    p->fw.conns[0] = {sv[0], 0, 1, (uint64_t)b.clock.mono(), 0};
    p->fw.conn_count = 1;
    qix_peer_demand_arm(p);
    for (int i = 0; i < 7 && p->fw.conn_count; i++)
        b.tick(QIX_PEER_DEMAND_MS);
    EXPECT_EQ(p->fw.conn_count, 0);
    EXPECT_GT(b.clock.mono() - 1000000, QIX_PEER_WAIT_MAX_MS);
    EXPECT_LE(b.clock.mono() - 1000000, QIX_PEER_WAIT_MAX_MS + QIX_PEER_DEMAND_MS);
    EXPECT_EQ(b.logs.count(": 1 connection(s) waited too long for the session, closed"), 1);
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0);
    close(sv[1]);
    b.tick(QIX_PEER_DEMAND_MS);
    EXPECT_EQ(p->demand_t, nullptr);
}

// A session that does not answer while a connection waits is set aside for a new one only when
// the platform forgot it (this computer logged in again since it began): it would get no other
// path. Set aside, it is no longer the peer's session; carrying nothing, it ends at once.
TEST(PeerSession, ASilentSessionThePlatformForgotIsSetAsideForTheWaitingConnections)
{
    NoSpread no_spread;
    Bench b;
    b.login();
    qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_KEEP, "pw");
    qix_peers_on_login(b.t);
    ASSERT_EQ(b.starts.size(), 1u);
    qix_call *old = b.starts[0].call;
    Bench::up(old);
    old->path_up = 1;
    old->check_started = b.clock.mono(); // its path checked, nothing heard since
    b.tick(1000);
    ASSERT_GT(qix_call_unanswered_ms(old), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    p->fw.conns[0] = {sv[0], 0, 1, (uint64_t)b.clock.mono(), 0};
    p->fw.conn_count = 1;
    qix_peer_demand_arm(p);

    b.tick(QIX_PEER_DEMAND_MS); // the platform still knows it: it may yet move
    EXPECT_EQ(b.starts.size(), 1u);
    EXPECT_EQ(qix_peer_call(p), old);
    EXPECT_EQ(b.status(p).rfind("not answering for", 0), 0u) << b.status(p);

    b.node.logins++; // the link dropped and logged in again
    b.tick(QIX_PEER_DEMAND_MS);
    ASSERT_EQ(b.starts.size(), 2u);
    qix_call *fresh = b.starts[1].call;
    EXPECT_EQ(qix_peer_call(p), fresh);
    EXPECT_EQ(p->fw.conn_count, 1); // it waits for the new session
    EXPECT_EQ(b.logs.count("a new session for the 1 waiting connection(s); the 0 open one(s) wait on the old one"), 1);
    EXPECT_EQ(b.logs.count("the old session carries nothing more: it ends"), 1);
    EXPECT_EQ(p->old_call, nullptr);
    EXPECT_EQ(b.status(p), "connecting");
    EXPECT_FALSE(fresh->ended);
    close(sv[1]);
}

// Traffic on a peer that will not start a session for it is refused at once instead of waiting
// for the demand check.
TEST(PeerSession, WhoTakesTrafficNow)
{
    Bench b;
    b.login();
    qix_peer *od = b.by_number(device_number(11111111), QIX_CONNECT_ON_DEMAND);
    qix_peer *once = b.by_number(device_number(22222222), QIX_CONNECT_ONCE, "pw");
    qix_peer *keep = b.by_number(device_number(33333333), QIX_CONNECT_KEEP, "pw");
    EXPECT_EQ(qix_peer_hand_now(od), 0);   // waits and starts its session
    EXPECT_EQ(qix_peer_hand_now(once), 1); // connects once: nothing starts for it later
    EXPECT_EQ(qix_peer_hand_now(keep), 0);
    qix_peer_wake_now(od); // no password, no account: it finishes with "not_paired"
    ASSERT_TRUE(qix_peer_finished(od));
    EXPECT_EQ(qix_peer_hand_now(od), 1);
    qix_peer_start_call(keep);
    Bench::up(b.starts.back().call);
    EXPECT_EQ(qix_peer_hand_now(keep), 1);
}

TEST(PeerSession, GrantFlows)
{
    const uint64_t n = device_number(12345678);
    const std::string granted =
        R"({"type":"grant_get","status":"ok","data":{"cert":"AQID","grant":"BAUG"}})";
    struct Row {
        const char *reply; // null: the link went down
        bool call;         // a session was started with the grant
        bool finished;
        const char *why;
    } rows[] = {
        {granted.c_str(), true, false, ""},
        {R"({"type":"grant_get","status":"error","error":"unavailable"})", false, true, "not_paired"},
        {R"({"type":"grant_get","status":"error","error":"busy"})", false, false, "busy"},
        {R"({"type":"grant_get","status":"ok","data":{"cert":"AQID"}})", false, false, "error"},
        {nullptr, false, false, "no reply"},
    };
    for (const Row &r : rows) {
        Bench b;
        b.login(42);
        qix_peer *p = b.by_number(n);
        qix_peers_on_login(b.t);
        EXPECT_EQ(b.last_request, "grant_get {\"callee\":\"" + std::to_string(n) + "\"}");
        EXPECT_EQ(b.state(p), QIX_PEER_CONNECTING);
        EXPECT_EQ(b.status(p), "connecting");
        b.answer(r.reply);
        EXPECT_EQ(qix_peer_call(p) != nullptr, r.call) << r.why;
        EXPECT_EQ(qix_peer_finished(p), r.finished) << r.why;
        if (r.call) {
            ASSERT_EQ(b.starts.size(), 1u);
            EXPECT_TRUE(b.starts[0].grant);
            EXPECT_EQ(p->account_used, 1u);
        } else if (!r.finished) {
            EXPECT_EQ(b.state(p), QIX_PEER_RETRY) << r.why;
        }
        EXPECT_STREQ(qix_peer_last_why(p), r.why);
    }
}

// A hosted executor renews the grant of an open session: "grant_get" again, then "grant_update"
// over the session (which these sessions, without a tunnel, cannot carry). An empty or refused
// renewal ends the session; a renewal answered after its session ended starts the peer again,
// although the retry that fell due while it was out found the peer busy.
TEST(PeerSession, GrantRenewalOfAnOpenSession)
{
    const uint64_t n = device_number(12345678);
    const std::string granted = R"({"type":"grant_get","status":"ok","data":{"cert":"AQID","grant":"BAUG"}})";
    const std::string ask = "grant_get {\"callee\":\"" + std::to_string(n) + "\"}";
    // A peer of a logged-in executor whose session by grant is up.
    auto open = [&](Bench &b, bool hosted = true) {
        b.node.cfg.hosted_exec = hosted ? 1 : 0;
        b.login(42);
        qix_peer *p = b.by_number(n);
        qix_peers_on_login(b.t);
        b.answer(granted.c_str());
        EXPECT_EQ(b.starts.size(), 1u);
        Bench::up(b.starts.back().call);
        b.last_request.clear();
        return p;
    };
    {
        Bench b;
        qix_peer *p = open(b, false);
        qix_peer_grant_update(p); // not an executor: nothing to renew
        EXPECT_EQ(b.pending(), nullptr);
        EXPECT_EQ(b.last_request, "");
    }
    struct Row {
        const char *reply; // null: the link went down
        const char *log;
    } ended[] = {
        {R"({"type":"grant_get","status":"error","error":"forbidden"})",
         "no new grant: the session ends (no target left?)"},
        {R"({"type":"grant_get","status":"ok","data":{}})", "no new grant: the session ends (no target left?)"},
        {nullptr, "no new grant: the session ends (no target left?)"},
        {granted.c_str(), "session closed (closed)"}, // "grant_update" cannot be sent
    };
    for (const Row &r : ended) {
        SCOPED_TRACE(r.reply ? r.reply : "no reply");
        Bench b;
        qix_peer *p = open(b);
        qix_peer_grant_update(p);
        EXPECT_EQ(b.last_request, ask);
        b.last_request.clear();
        qix_peer_grant_update(p); // one renewal at a time
        EXPECT_EQ(b.last_request, "");
        EXPECT_EQ(b.state(p), QIX_PEER_CONNECTED);
        b.answer(r.reply);
        EXPECT_TRUE(b.logs.has(r.log));
        EXPECT_EQ(qix_peer_call(p), nullptr);
        EXPECT_EQ(b.state(p), QIX_PEER_RETRY);
        EXPECT_STREQ(qix_peer_last_why(p), "closed");
        // The retry starts the peer again with a fresh grant.
        fire_retry(b, p);
        EXPECT_EQ(b.last_request, ask);
    }
    for (bool retry_first : {true, false}) {
        SCOPED_TRACE(retry_first ? "the retry fell due first" : "the reply came first");
        Bench b;
        qix_peer *p = open(b);
        qix_peer_grant_update(p);
        Bench::end(b.starts[0].call, "error");
        EXPECT_NE(p->retry_t, nullptr);
        if (retry_first)
            fire_retry(b, p); // the peer is busy with the renewal: nothing starts
        EXPECT_EQ(b.starts.size(), 1u);
        b.answer(granted.c_str());
        EXPECT_EQ(b.starts.size(), 1u) << "no update for a session that is gone";
        if (!retry_first) {
            EXPECT_EQ(b.state(p), QIX_PEER_RETRY);
            fire_retry(b, p);
        }
        // Either way a fresh grant is asked for and the next session starts with it.
        EXPECT_EQ(b.state(p), QIX_PEER_CONNECTING);
        b.answer(granted.c_str());
        ASSERT_EQ(b.starts.size(), 2u);
        EXPECT_TRUE(b.starts[1].grant);
    }
}

TEST(PeerSession, GrantRequestThatCannotBeSentRetries)
{
    Bench b;
    b.login(42);
    b.refuse_requests = true;
    qix_peer *p = b.by_number(device_number(12345678));
    qix_peers_on_login(b.t);
    EXPECT_EQ(b.state(p), QIX_PEER_RETRY);
    EXPECT_STREQ(qix_peer_last_why(p), "error");
}

TEST(PeerSession, AccountLoggedOutAfterAGrantedSession)
{
    Bench b;
    b.login(42);
    qix_peer *p = b.by_number(device_number(12345678));
    qix_peers_on_login(b.t);
    b.answer(R"({"status":"ok","data":{"cert":"AQID","grant":"BAUG"}})");
    Bench::up(b.starts[0].call);
    b.node.account_id = 0;
    Bench::end(b.starts[0].call, "closed");
    fire_retry(b, p);
    EXPECT_TRUE(qix_peer_finished(p));
    EXPECT_STREQ(qix_peer_last_why(p), "no_account");
    EXPECT_TRUE(qix_peer_needs_account(p));
    // An account login tries it again.
    b.node.account_id = 43;
    qix_peers_retry_now(b.t);
    EXPECT_FALSE(qix_peer_finished(p));
    EXPECT_NE(b.pending(), nullptr);
}

TEST(PeerSession, EndReasonsByConnectMode)
{
    struct Row {
        int mode;
        const char *reason;
        int state;
        bool retry_armed;
    } rows[] = {
        {QIX_CONNECT_KEEP, "closed", QIX_PEER_RETRY, true},
        {QIX_CONNECT_ONCE, "closed", QIX_PEER_FINISHED, false},
        {QIX_CONNECT_ON_DEMAND, "closed", QIX_PEER_ON_DEMAND, false},
        {QIX_CONNECT_KEEP, "wrong_password", QIX_PEER_FINISHED, false},
        {QIX_CONNECT_KEEP, "offline", QIX_PEER_RETRY, true},
        {QIX_CONNECT_KEEP, "not_found", QIX_PEER_FINISHED, false}, // no such device: no retry mends it
        {QIX_CONNECT_ON_DEMAND, "not_found", QIX_PEER_FINISHED, false},
        {QIX_CONNECT_KEEP, "forbidden", QIX_PEER_FINISHED, false},
        {QIX_CONNECT_KEEP, "udp_back", QIX_PEER_RETRY, true},
        {QIX_CONNECT_KEEP, nullptr, QIX_PEER_RETRY, true},
    };
    for (const Row &r : rows) {
        Bench b;
        b.login();
        qix_peer *p = b.by_number(device_number(12345678), r.mode, "pw");
        qix_peer_wake_now(p);
        qix_peer_start_call(p);
        ASSERT_EQ(b.starts.size(), 1u);
        Bench::end(b.starts[0].call, r.reason);
        std::string what = std::to_string(r.mode) + " " + (r.reason ? r.reason : "(none)");
        EXPECT_EQ(b.state(p), r.state) << what;
        EXPECT_EQ(p->retry_t != nullptr, r.retry_armed) << what;
        EXPECT_STREQ(qix_peer_last_why(p), r.reason ? r.reason : "closed") << what;
        if (r.reason && !strcmp(r.reason, "udp_back")) {
            EXPECT_EQ(wait_of(b, p), 0); // again at once, without back-off
            EXPECT_EQ(p->retry_delay, 0);
            b.tick();
            EXPECT_EQ(b.starts.size(), 2u);
        }
    }
}

TEST(PeerSession, ConnectModeChanges)
{
    Bench b;
    qix_peer *p = retrying(b);
    ASSERT_EQ(b.state(p), QIX_PEER_RETRY);

    qix_peer_connect_put(p, QIX_CONNECT_ON_DEMAND, 0, 1);
    EXPECT_EQ(b.state(p), QIX_PEER_ON_DEMAND);
    EXPECT_EQ(p->retry_t, nullptr);
    EXPECT_EQ(p->demand_idle, QIX_PEER_IDLE_DEFAULT_MS);
    EXPECT_EQ(p->fw.started, 1u);

    qix_peer_connect_put(p, QIX_CONNECT_ONCE, 0, 1);
    EXPECT_EQ(b.state(p), QIX_PEER_FINISHED);
    EXPECT_STREQ(qix_peer_last_why(p), "error"); // finishes with its last reason

    qix_peer_connect_put(p, QIX_CONNECT_KEEP, 0, 1);
    EXPECT_FALSE(qix_peer_finished(p));
    ASSERT_EQ(b.starts.size(), 1u);
    EXPECT_EQ(b.state(p), QIX_PEER_CONNECTING);

    qix_peer_idle_put(p, 9000); // not on demand: only stored
    EXPECT_EQ(qix_peer_idle_asked(p), 9000);
    EXPECT_EQ(p->demand_idle, 0);
    qix_peer_set_on_demand(p, 0); // the table's default is 0: stays off
    EXPECT_FALSE(qix_peer_on_demand(p));
    qix_peer_set_on_demand(p, 4000);
    EXPECT_TRUE(qix_peer_on_demand(p));
    EXPECT_EQ(p->demand_idle, 4000);
    EXPECT_NE(p->demand_t, nullptr); // it has a session to watch

    qix_peer *q = b.by_number(device_number(23456789), QIX_CONNECT_ONCE, "pw");
    qix_peer_connect_put(q, QIX_CONNECT_ONCE, 0, 1);
    EXPECT_STREQ(qix_peer_last_why(q), "local");
}

TEST(PeerSession, WakeRestartsAWaitingPeerNow)
{
    Bench b;
    qix_peer *p = retrying(b);
    ASSERT_EQ(b.state(p), QIX_PEER_RETRY);
    EXPECT_EQ(qix_peer_wake_now(p), 0);
    EXPECT_EQ(b.starts.size(), 1u);
    EXPECT_EQ(b.logs.count(": retrying now"), 1);
    EXPECT_EQ(qix_peer_wake_now(p), 1); // a session exists already
    EXPECT_EQ(b.starts.size(), 1u);
}

TEST(PeerSession, DirectPeersStartWithTheTable)
{
    Bench b;
    qix_peer *keep = b.direct_peer("127.0.0.1", 9000);
    qix_peer *od = b.direct_peer("127.0.0.1", 9001, QIX_CONNECT_ON_DEMAND);
    qix_peers_start(b.t);
    ASSERT_EQ(b.starts.size(), 1u); // on-demand peers wait for traffic
    EXPECT_EQ(qix_peer_call(keep), b.starts[0].call);
    EXPECT_EQ(qix_peer_call(od), nullptr);
    qix_peers_on_login(b.t); // login starts no direct peer
    EXPECT_EQ(b.starts.size(), 1u);
    EXPECT_EQ(b.count("changed 1 2 0"), 1);
}

} // namespace peer_session_test
