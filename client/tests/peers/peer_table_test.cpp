// The peer table: canonical targets, creation and its refusals, lookup, removal and freeing,
// and the state, reason code and status text of a peer in each of its situations.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "peer_fixture.h"

namespace peer_table_test {

using peertest::Bench;
using peertest::device_number;

// Drives the peer table through a Bench, which holds the table b.t, the local store, a clock and
// the sessions it was asked to start. Callbacks arrive as strings in b.events, such as "changed 1
// 5 0" for peer id, state and code, so tests clear that list before the step they measure.
// Sessions move only by hand: a start lands in b.starts, and Bench::up and Bench::end then play
// its outcome. Tests that need a table make a fresh Bench, so their first peer has id 1.
TEST(PeerTable, CanonicalTargets)
{
    struct Row {
        uint64_t number;
        const char *host;
        int port;
        const char *want; // null: refused
    };
    // Rows keep only borrowed pointers, so this string and by_number below must outlive the loop.
    const std::string too_long(256, 'h');
    Row rows[] = {
        {device_number(12345678), nullptr, 0, nullptr},
        {0, "EXAMPLE.Org", 80, "example.org:80"},
        {0, "::1", 22, "[::1]:22"},
        {0, "::FFFF:10.0.0.1", 9, "[::ffff:10.0.0.1]:9"},
        {0, "10.0.0.1", 65535, "10.0.0.1:65535"},
        {0, "a:b", 1, nullptr},         // a colon, and no IPv6 literal
        {0, "", 80, nullptr},
        {0, nullptr, 80, nullptr},
        {0, "host", 0, nullptr},
        {0, "host", 65536, nullptr},
        {0, "two words", 80, nullptr},
        {0, too_long.c_str(), 80, nullptr},
    };
    // The first row's null is a placeholder until here: its expected text is the bare number,
    // known only at run time.
    std::string by_number = std::to_string(device_number(12345678));
    rows[0].want = by_number.c_str();
    for (const Row &r : rows) {
        char out[QIX_PEER_TARGET_MAX + 1];
        int got = qix_peer_target_name(r.number, r.host, r.port, out, sizeof out);
        if (!r.want) {
            EXPECT_EQ(got, -1) << (r.host ? r.host : "(null)");
        } else {
            EXPECT_EQ(got, 0) << r.want;
            EXPECT_STREQ(out, r.want);
        }
    }
    char small[8];
    EXPECT_EQ(qix_peer_target_name(0, "10.0.0.1", 80, small, sizeof small), -1);
}

TEST(PeerTable, CreationRefusals)
{
    const uint64_t own = device_number(11111111), other = device_number(22222222);
    Bench b(own);
    ASSERT_NE(b.by_number(other), nullptr);
    ASSERT_NE(b.direct_peer("127.0.0.1", 9000), nullptr);
    // Without a free IPv6 port the third peer and its duplicate row are both left out, and the
    // final count is 2 instead of 3.
    const bool v6 = qixtest::free_port6() != 0; // an IPv6 literal is a direct peer's host too
    if (v6) {
        ASSERT_NE(b.direct_peer("::1", 22), nullptr);
    }
    // Given to direct rows that must fail for some reason other than a missing key.
    static const uint8_t key[32] = {};
    std::string long_pw(128, 'p');
    struct Row {
        qix_peer_params p;
        int code;
        std::string msg;
    };
    // Code 1 marks parameters that cannot make a peer, code 2 a target the table already holds.
    // The duplicates repeat the peers made above, so those must exist first.
    std::vector<Row> rows = {
        {{own, nullptr, 0, nullptr, nullptr, 0, 0}, 1,
         std::to_string(own) + " is this computer's own number: it cannot connect to itself"},
        {{device_number(33333333), nullptr, 0, nullptr, long_pw.c_str(), 0, 0}, 1,
         "peer " + std::to_string(device_number(33333333)) + ": the password is too long"},
        {{0, "127.0.0.2", 80, nullptr, nullptr, 0, 0}, 1, "peer 127.0.0.2:80: a direct peer needs its pre-shared key"},
        {{0, "10.0.0.1", 0, key, nullptr, 0, 0}, 1, "peer: a number, or a host and a port"},
        {{other, nullptr, 0, nullptr, nullptr, 0, 0}, 2, std::to_string(other) + " is a peer already"},
        {{0, "127.0.0.1", 9000, key, nullptr, 0, 0}, 2, "127.0.0.1:9000 is a peer already"},
    };
    if (v6)
        rows.push_back({{0, "::1", 22, key, nullptr, 0, 0}, 2, "[::1]:22 is a peer already"});
    for (const Row &r : rows) {
        // The "x" makes a refusal that writes no message fail the comparison below.
        char err[200] = "x";
        int code = 0;
        EXPECT_EQ(qix_peers_create(b.t, &r.p, err, sizeof err, &code), nullptr) << r.msg;
        EXPECT_EQ(code, r.code) << r.msg;
        EXPECT_EQ(std::string(err), r.msg);
    }
    // Refused creations must leave nothing behind: only the peers made at the top are counted.
    EXPECT_EQ(qix_peers_count(b.t), v6 ? 3 : 2);
}

TEST(PeerTable, FindByTargetNumberCanonicalFormAndLabel)
{
    Bench b;
    const uint64_t n = device_number(12345678);
    qix_peer *byn = b.by_number(n);
    qix_peer *dir = b.direct_peer("127.0.0.1", 9000);
    std::string digits = std::to_string(n);
    // Puts separators into the number as a person might type it: digits 123456789 would become
    // "123-456 789". The lookup has to ignore them.
    std::string spaced = digits.substr(0, 3) + "-" + digits.substr(3, 3) + " " + digits.substr(6);
    EXPECT_EQ(qix_peers_find(b.t, digits.c_str()), byn);
    EXPECT_EQ(qix_peers_find(b.t, spaced.c_str()), byn);
    EXPECT_EQ(qix_peers_find(b.t, "127.0.0.1:9000"), dir);
    // Brackets are accepted around an IPv4 host too, and lead to the same canonical target.
    EXPECT_EQ(qix_peers_find(b.t, "[127.0.0.1]:9000"), dir);
    EXPECT_EQ(qix_peers_find(b.t, "127.0.0.1:9001"), nullptr);
    // Looked up before and after the label is set, so the later match can come only from the
    // label.
    EXPECT_EQ(qix_peers_find(b.t, "nas"), nullptr);
    qix_peer_set_label(dir, "nas");
    EXPECT_EQ(qix_peers_find(b.t, "nas"), dir);
    EXPECT_EQ(qix_peers_find(b.t, ""), nullptr); // an empty label never matches
    EXPECT_STREQ(qix_peer_shown(dir), "nas");
    // A peer without a label is shown by its target, here the plain digits.
    EXPECT_STREQ(qix_peer_shown(byn), digits.c_str());
    // Ids start at 1, so 0 can stand for no peer.
    EXPECT_EQ(qix_peers_by_id(b.t, 0), nullptr);
    EXPECT_EQ(qix_peers_by_id(b.t, qix_peer_id(dir)), dir);
    const char *host;
    int port;
    ASSERT_EQ(qix_peer_direct_target(dir, &host, &port), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, 9000);
    // A peer known by number has no host and port to give.
    EXPECT_EQ(qix_peer_direct_target(byn, &host, &port), -1);
}

TEST(PeerTable, IdsAreNeverReusedAndRemovalReports)
{
    Bench b;
    qix_peer *first = b.by_number(device_number(12345678));
    EXPECT_EQ(qix_peer_id(first), 1u);
    char err[160];
    // Fills forward slots 0, 1 and 2. Deleting slot 1 does not renumber the others, which is why
    // the removal below reports 0 and 2.
    for (int port : {80, 81, 82}) {
        qix_fwd_parts parts = {'L', 0, "127.0.0.1", 0, "10.0.0.5", port};
        ASSERT_GE(qix_peer_forward_add_parts(first, &parts, 0, 0, err, sizeof err), 0) << err;
    }
    ASSERT_EQ(qix_peer_forward_del_at(first, 1), 0);
    b.events.clear();
    qix_peers_remove(b.t, first);
    // Each forward still in use, in slot order, then the peer.
    EXPECT_EQ(b.events, (std::vector<std::string>{"fwd_gone 1 0", "fwd_gone 1 2", "gone 1"}));
    // The number is free again once its peer is removed, yet the new peer gets id 2, so an id kept
    // from the first one can never reach the second.
    qix_peer *second = b.by_number(device_number(12345678));
    EXPECT_EQ(qix_peer_id(second), 2u);
    EXPECT_EQ(qix_peers_first(b.t), second);
    EXPECT_EQ(qix_peer_next(second), nullptr);
}

TEST(PeerTable, RemovingAPeerEndsItsSessionUnseen)
{
    Bench b;
    b.login();
    qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_KEEP, "pw");
    // The login is what starts the peer that is to be kept connected; creating it started no
    // session.
    qix_peers_on_login(b.t);
    ASSERT_EQ(b.starts.size(), 1u);
    // Kept apart from the peer, because the call's state is read after the peer is gone.
    qix_call *call = b.starts[0].call;
    Bench::up(call);
    b.events.clear();
    qix_peers_remove(b.t, p);
    EXPECT_EQ(qix_call_state(call), QIX_CALL_ENDED);
    EXPECT_EQ(b.events, std::vector<std::string>{"gone 1"}); // no retry, no report of the end
}

// Freeing the table at teardown reports nothing, whatever its peers were doing: sessions up,
// grants out, traffic waiting, retries armed.
TEST(PeerTable, FreeingCallsNoCallback)
{
    Bench b;
    b.login(77);
    qix_peer *up = b.by_number(device_number(11111111), QIX_CONNECT_KEEP, "pw");
    b.by_number(device_number(22222222));                          // asks for a grant
    qix_peer *waits = b.by_number(device_number(33333333), QIX_CONNECT_ON_DEMAND, "pw");
    qix_peer *retries = b.direct_peer("127.0.0.1", 9000);
    // Set only around the login step and removed at once, since the environment is shared by every
    // test in the process.
    setenv("QIX_TEST_NO_SPREAD", "1", 1);
    qix_peers_on_login(b.t);
    unsetenv("QIX_TEST_NO_SPREAD");
    // Set after the login has started the session of up, so the refusal falls on the direct peer
    // and leaves it in retry.
    b.refuse_starts = 1;
    qix_peers_start(b.t);
    ASSERT_NE(qix_peer_call(up), nullptr);
    char err[160];
    qix_fwd_parts parts = {'L', 0, "127.0.0.1", 0, "10.0.0.5", 80};
    ASSERT_GE(qix_peer_forward_add_parts(up, &parts, 0, 0, err, sizeof err), 0) << err;
    Bench::up(qix_peer_call(up)); // its forward listens now
    // One end goes to the table, the other stays here to observe when the first is closed.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Plants a waiting connection directly in the peer's forward state. The count has to agree
    // with the filled slot, and sv[0] now belongs to the peer, so the test does not close it.
    waits->fw.conns[0] = {sv[0], 0, 1, (uint64_t)b.clock.mono(), 0};
    waits->fw.conn_count = 1;
    ASSERT_EQ(b.state(retries), QIX_PEER_RETRY);
    ASSERT_NE(b.pending(), nullptr);
    b.events.clear();
    qix_peers_free(b.t);
    // The table is gone, so the bench must not keep a pointer to it.
    b.t = nullptr;
    // The streamed part is evaluated only on failure, so events[0] is not touched when the list is
    // empty.
    EXPECT_TRUE(b.events.empty()) << b.events[0];
    EXPECT_EQ(b.pending(), nullptr); // the grant request was withdrawn
    char c;
    // A read of 0 bytes is end of stream, which comes only once the other end is closed.
    EXPECT_EQ(read(sv[1], &c, 1), 0); // the waiting connection was closed
    close(sv[1]);
}

TEST(PeerTable, StatesCodesAndStatusTexts)
{
    Bench b;
    const uint64_t n = device_number(12345678);
    qix_peer *p = b.by_number(n);
    EXPECT_EQ(b.state(p), QIX_PEER_WAITING);
    EXPECT_EQ(b.status(p), "waiting for the server");

    qix_peer *od = b.by_number(device_number(23456789), QIX_CONNECT_ON_DEMAND);
    EXPECT_EQ(b.state(od), QIX_PEER_ON_DEMAND);
    EXPECT_EQ(b.status(od), "on demand");

    b.login(); // no password, key or account: the peer finishes
    // Starting with nothing to authenticate with finishes the peer without a session: b.starts is
    // still empty, as the count of 1 after the password shows.
    qix_peer_start_call(p);
    uint32_t code;
    EXPECT_EQ(b.state(p, &code), QIX_PEER_FINISHED);
    EXPECT_EQ(code, (uint32_t)QIX_PEER_WHY_NOT_PAIRED);
    EXPECT_EQ(b.status(p), "ended (not paired yet)");
    EXPECT_TRUE(qix_peer_needs_password(p));

    // A password revives a finished peer at once, and its old reason code returns to 0.
    ASSERT_EQ(qix_peer_password_try(p, "pw"), 0);
    ASSERT_EQ(b.starts.size(), 1u);
    EXPECT_EQ(b.state(p, &code), QIX_PEER_CONNECTING);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(b.status(p), "connecting");
    Bench::up(b.starts[0].call);
    EXPECT_EQ(b.state(p), QIX_PEER_CONNECTED);
    EXPECT_EQ(b.status(p), "connected");

    Bench::end(b.starts[0].call, "closed");
    int64_t ms;
    EXPECT_EQ(b.state(p, &code, &ms), QIX_PEER_RETRY);
    // The bounds fit a one-second wait spread by a quarter either way, 750 to 1250 ms, with 1 ms
    // of slack.
    EXPECT_GE(ms, 750);
    EXPECT_LE(ms, 1251);
    // Seconds are rounded up, so the text never says 0 while time is left: 750 ms gives 1 s, 1001
    // ms gives 2 s.
    EXPECT_EQ(b.status(p), "retry in " + std::to_string((ms + 999) / 1000) + " s (the other side closed the session)");
}

TEST(PeerTable, ReasonCodesOfAFinishedPeer)
{
    struct Row {
        const char *why;
        uint32_t code;
        int needs_password, pairing_lost, needs_account, wrong;
    };
    std::vector<Row> rows = {
        {"not_paired", QIX_PEER_WHY_NOT_PAIRED, 1, 0, 0, 0},
        {"wrong_password", QIX_PEER_WHY_WRONG_PASSWORD, 1, 0, 0, 1},
        {"pairing_lost", QIX_PEER_WHY_PAIRING_LOST, 1, 1, 0, 0},
        {"no_account", QIX_PEER_WHY_NO_ACCOUNT, 0, 0, 1, 0},
        {"error", QIX_PEER_WHY_NONE, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        // A new bench for each row keeps the peer's id at 1, which the expected event strings rely
        // on.
        Bench b;
        qix_peer *p = b.by_number(device_number(12345678), QIX_CONNECT_ONCE);
        // Finishes the peer directly, so each reason is tested without the session that would lead
        // to it. A reason with no code of its own, such as "error", yields QIX_PEER_WHY_NONE and
        // raises no flag.
        peer_finish(p, r.why);
        uint32_t code;
        EXPECT_EQ(b.state(p, &code), QIX_PEER_FINISHED) << r.why;
        EXPECT_EQ(code, r.code) << r.why;
        EXPECT_EQ(qix_peer_needs_password(p), r.needs_password) << r.why;
        EXPECT_EQ(qix_peer_pairing_lost(p), r.pairing_lost) << r.why;
        EXPECT_EQ(qix_peer_needs_account(p), r.needs_account) << r.why;
        EXPECT_EQ(qix_peer_password_wrong(p), r.wrong) << r.why;
        EXPECT_EQ(b.count("done 1 " + std::string(r.why)), 1);
        // Reported once, with the pair it finished with.
        EXPECT_EQ(b.events.back(), "changed 1 5 " + std::to_string(r.code));
    }
}

TEST(PeerTable, ChangesAreReportedOncePerPair)
{
    Bench b;
    qix_peer *p = b.by_number(device_number(12345678));
    qix_peer_changed(p); // first report: the last pair is unset
    qix_peer_changed(p);
    qix_peer_changed(p);
    // Three calls with state and code unchanged give one event.
    EXPECT_EQ(b.events, std::vector<std::string>{"changed 1 1 0"});
}

TEST(PeerTable, IdleDefaultReachesOnDemandPeersThatAskedForNone)
{
    Bench b;
    qix_peer *plain = b.by_number(device_number(11111111), QIX_CONNECT_ON_DEMAND);
    // This peer brings its own idle time, so the table's default must not replace it.
    qix_peer *own = b.by_number(device_number(22222222), QIX_CONNECT_ON_DEMAND, nullptr, 5000);
    EXPECT_EQ(plain->demand_idle, QIX_PEER_IDLE_DEFAULT_MS);
    qix_peers_set_idle(b.t, 60000);
    EXPECT_EQ(plain->demand_idle, 60000);
    EXPECT_EQ(own->demand_idle, 5000);
    // A negative default is stored as 0, meaning none set, and peers that follow the default
    // return to the built-in value.
    qix_peers_set_idle(b.t, -5);
    EXPECT_EQ(qix_peers_idle(b.t), 0);
    EXPECT_EQ(plain->demand_idle, QIX_PEER_IDLE_DEFAULT_MS) << "back to the fallback";
}

TEST(PeerTable, NamesKeptInLocalJson)
{
    Bench b;
    qix_peer *p = b.direct_peer("127.0.0.1", 9000);
    char err[200];
    // Naming a target also labels the peer already in the table.
    EXPECT_EQ(qix_peers_name_set(b.t, "nas", "127.0.0.1:9000", err, sizeof err), 0) << err;
    EXPECT_STREQ(qix_peer_label(p), "nas");
    char buf[QIX_PEER_TARGET_MAX + 1];
    EXPECT_STREQ(qix_peers_resolve(b.t, "nas", buf, sizeof buf), "127.0.0.1:9000");
    // An unknown name comes back unchanged, so callers can pass either a name or a target.
    EXPECT_STREQ(qix_peers_resolve(b.t, "other", buf, sizeof buf), "other");
    // A name in use is refused, not moved to the new target.
    EXPECT_EQ(qix_peers_name_set(b.t, "nas", "127.0.0.1:9001", err, sizeof err), -1);
    EXPECT_STREQ(err, "the name nas is 127.0.0.1:9000's already");
    // A name of digits only could not be told from a peer number.
    EXPECT_EQ(qix_peers_name_set(b.t, "123", "127.0.0.1:9001", err, sizeof err), -1);
    EXPECT_STREQ(err, "123: a name is letters, digits, '.', '_', '-' (at most 32), not only digits");
    // An empty name takes the existing one away.
    EXPECT_EQ(qix_peers_name_set(b.t, "", "127.0.0.1:9000", err, sizeof err), 0);
    EXPECT_STREQ(qix_peer_label(p), "");
    // A peer made later takes the name its device entry holds.
    EXPECT_EQ(qix_peers_name_set(b.t, "box", "127.0.0.1:9002", err, sizeof err), 0);
    EXPECT_STREQ(qix_peer_label(b.direct_peer("127.0.0.1", 9002)), "box");
}

TEST(PeerTable, ResourcesFollowTheSavedEntry)
{
    Bench b;
    qix_peer *p = b.by_number(device_number(12345678));
    EXPECT_EQ(qix_peer_resources(p), nullptr);
    local_device *saved = qix_local_dev(&b.local, std::to_string(device_number(12345678)).c_str(), 1);
    ASSERT_NE(saved, nullptr);
    // With save set, the resources set below also reach local.json.
    saved->save = 1;
    EXPECT_EQ(qix_peer_resources_set(p, "[]"), 0);
    EXPECT_STREQ(qix_peer_resources(p), "[]");
    // Loaded afresh from the directory, so the check proves what is on disk and not what b.local
    // holds in memory.
    qix_local reread = {};
    char err[200];
    ASSERT_EQ(qix_local_load(&reread, b.dir.path().c_str(), err, sizeof err), 0) << err;
    const local_device *d = qix_local_dev(&reread, std::to_string(device_number(12345678)).c_str(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->resources, "[]");
    qix_local_free(&reread);
}

} // namespace peer_table_test
