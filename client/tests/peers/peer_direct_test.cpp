// A direct peer between two real engines on loopback: it comes up, is seen through the public
// interface, and goes back to waiting when the listener goes away; over IPv6 as over IPv4.
#include <gtest/gtest.h>

#include <cstdio>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "crypto/crypto.h"
#include "engine_pair.h"

namespace peer_direct_test {

using qixtest::EnginePair;
using qixtest::EventSeen;

TEST(PeerDirect, ComesUpAndIsDescribed)
{
    EnginePair pair;
    ASSERT_TRUE(pair.ok) << pair.error;
    ASSERT_TRUE(pair.wait_up());
    qix_peer_info info;
    qix_peer_info_init(&info);
    ASSERT_EQ(qix_peer_get(pair.caller.e, pair.peer_id, &info), 0);
    EXPECT_EQ(info.target, 2u);
    EXPECT_STREQ(info.host, "127.0.0.1");
    EXPECT_EQ(info.port, pair.port);
    EXPECT_EQ(info.state, 3u);
    EXPECT_STREQ(info.last_reason, "");
    EXPECT_NE(info.session, 0u);
    // The session's event names the peer.
    uint32_t pid = pair.peer_id;
    EXPECT_GE(pair.caller.wait([pid](const EventSeen &s) { return s.type == QIX_EV_SESSION_UP && s.peer_id == pid; }), 0);
    uint32_t id = 0;
    std::string target = "127.0.0.1:" + std::to_string(pair.port);
    EXPECT_EQ(qix_peer_find(pair.caller.e, target.c_str(), &id), 0);
    EXPECT_EQ(id, pair.peer_id);
    // Creating it again gives the first one's id.
    uint32_t again = 0;
    EXPECT_EQ(pair.connect(), QIX_EEXISTS);
    EXPECT_EQ(qix_peer_find(pair.caller.e, target.c_str(), &again), 0);
    EXPECT_EQ(again, pair.peer_id);
}

TEST(PeerDirect, ListenerGoneSendsThePeerToRetry)
{
    EnginePair pair;
    ASSERT_TRUE(pair.ok) << pair.error;
    ASSERT_TRUE(pair.wait_up());
    qix_destroy(pair.listener.e);
    pair.listener.e = nullptr;
    ASSERT_TRUE(pair.wait_closed());
    qix_peer_info info;
    qix_peer_info_init(&info);
    ASSERT_EQ(qix_peer_get(pair.caller.e, pair.peer_id, &info), 0);
    EXPECT_EQ(info.state, 4u); // retry wait, with back-off
    EXPECT_GT(info.retry_in_ms, 0u);
    EXPECT_NE(info.end_code, 0u);
}

TEST(PeerDirect, ConnectOnceFinishesWhenTheSessionEnds)
{
    EnginePair pair("", "", false);
    ASSERT_TRUE(pair.ok) << pair.error;
    ASSERT_EQ(pair.connect(QIX_CONNECT_ONCE), 0) << pair.error;
    ASSERT_TRUE(pair.wait_up());
    qix_destroy(pair.listener.e);
    pair.listener.e = nullptr;
    uint32_t id = pair.peer_id;
    EXPECT_GE(pair.caller.wait([id](const EventSeen &s) {
        return s.type == QIX_EV_PEER_CHANGED && s.peer_id == id && s.state == 5;
    }), 0);
}

// Removing the peer ends its session: the listener's side sees it close.
TEST(PeerDirect, RemovalEndsTheSession)
{
    EnginePair pair;
    ASSERT_TRUE(pair.ok) << pair.error;
    ASSERT_TRUE(pair.wait_up());
    EXPECT_EQ(qix_peer_remove_id(pair.caller.e, pair.peer_id), 0);
    uint32_t id = pair.peer_id;
    EXPECT_GE(pair.caller.wait([id](const EventSeen &s) { return s.type == QIX_EV_PEER_GONE && s.peer_id == id; }), 0);
    EXPECT_EQ(qix_peer_remove_id(pair.caller.e, pair.peer_id), QIX_ENOTFOUND);
    uint32_t count = 9;
    EXPECT_EQ(qix_peer_list(pair.caller.e, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
}

// A listener on the IPv6 loopback given by a setup record (no configuration file), and a direct
// peer to it by its IPv6 address: the session comes up and the peer is described by that address.
TEST(PeerDirect, OverIPv6FromASetupRecord)
{
    uint16_t port = qixtest::free_port6();
    if (!port)
        GTEST_SKIP() << "no IPv6 loopback here";
    uint8_t key[32];
    qix_random(key, sizeof key);
    qix_setup s;
    qix_setup_init(&s);
    s.direct_host = "::1";
    s.direct_port = port;
    s.direct_psk = key;
    qixtest::TempDir ldir, cdir;
    qixtest::PairEngine listener, caller;
    struct Destroy {
        qixtest::PairEngine &a, &b;
        ~Destroy()
        {
            qix_destroy(b.e);
            qix_destroy(a.e);
        }
    } destroy{listener, caller};
    qix_callbacks lcbs, ccbs;
    for (auto [pe, cbs] : {std::pair{&listener, &lcbs}, std::pair{&caller, &ccbs}}) {
        qix_callbacks_init(cbs);
        cbs->user = pe;
        cbs->event_typed = qixtest::PairEngine::on_event;
        cbs->log = qixtest::PairEngine::on_log;
    }
    qix_options o;
    qix_options_init(&o);
    o.data_dir = ldir.path().c_str();
    o.role = QIX_ROLE_DIRECT;
    o.callbacks = &lcbs;
    o.setup = &s;
    char err[256] = "";
    ASSERT_EQ(qix_create(&o, &listener.e, err, sizeof err), 0) << err;
    std::string error;
    caller.e = qixtest::direct_engine(cdir.path(), &ccbs, "udp_port = 0\n", &error);
    ASSERT_NE(caller.e, nullptr) << error;
    ASSERT_EQ(qix_start(listener.e), 0);
    ASSERT_EQ(qix_start(caller.e), 0);

    qix_peer_opt po;
    qix_peer_opt_init(&po);
    po.target = 2;
    po.host = "::1";
    po.port = port;
    po.key = key;
    uint32_t id = 0;
    ASSERT_EQ(qix_peer_create(caller.e, &po, &id, err, sizeof err), 0) << err;
    EXPECT_GE(caller.wait([id](const qixtest::EventSeen &e) {
        return e.type == QIX_EV_PEER_CHANGED && e.peer_id == id && e.state == 3;
    }), 0);
    EXPECT_GE(listener.wait([](const qixtest::EventSeen &e) { return e.type == QIX_EV_SESSION_UP; }), 0);
    qix_peer_info info;
    qix_peer_info_init(&info);
    ASSERT_EQ(qix_peer_get(caller.e, id, &info), 0);
    EXPECT_STREQ(info.host, "::1");
    EXPECT_EQ(info.port, port);
    uint32_t found = 0;
    EXPECT_EQ(qix_peer_find(caller.e, ("[::1]:" + std::to_string(port)).c_str(), &found), 0);
    EXPECT_EQ(found, id);
    qix_wipe(key, sizeof key);
}

// In a network namespace of its own, whose loopback is down, this computer has no way to any
// IPv6 address: a direct peer at one is refused when it is added, saying why, and nothing is
// kept. Exit 0 when it was, 77 when the namespace cannot be made.
namespace {
int refused_without_ipv6()
{
    if (unshare(CLONE_NEWNET) != 0)
        return 77;
    qixtest::TempDir dir;
    std::string error;
    qix_engine *e = qixtest::direct_engine(dir.path(), nullptr, "udp_port = 0\n", &error);
    if (!e) {
        fprintf(stderr, "no engine: %s\n", error.c_str());
        return 1;
    }
    uint8_t key[32] = {1};
    qix_peer_opt po;
    qix_peer_opt_init(&po);
    po.target = 2;
    po.host = "::1";
    po.port = 9850;
    po.key = key;
    uint32_t id = 0, count = 9;
    char err[256] = "";
    int rc = qix_peer_create(e, &po, &id, err, sizeof err);
    qix_peer_list(e, nullptr, 0, &count);
    qix_destroy(e);
    std::string want = "peer [::1]:9850: no way to it over IPv6 here (";
    if (rc == 0 || std::string(err).rfind(want, 0) != 0 ||
        std::string(err).find("): direct links need IPv4") == std::string::npos || count != 0) {
        fprintf(stderr, "rc %d, %u peers, \"%s\"\n", rc, count, err);
        return 1;
    }
    return 0;
}
} // namespace

TEST(PeerDirect, AnIPv6PeerIsRefusedAtOnceWhereThereIsNoIPv6)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(refused_without_ipv6());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace peer_direct_test
