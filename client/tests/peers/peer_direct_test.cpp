// A direct peer between two real engines on loopback: it comes up, is seen through the public
// interface, and goes back to waiting when the listener goes away.
#include <gtest/gtest.h>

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

} // namespace peer_direct_test
