// The login reply member by member, over a fake channel: the clock offset, the keep-alive
// period, the ticket, day keys, probe servers, the account, and a refused login.
#include "../node/node_fixture.h"

namespace reply_test {

using nodetest::FakeChan;
using nodetest::Msg;

namespace {

// Gives the base64url text of n bytes that all equal fill. The buffer has one character to spare,
// and the resize cuts it to the length the encoder returns.
std::string b64(size_t n, uint8_t fill)
{
    std::string bytes(n, (char)fill), t(qix_b64url_len(n) + 1, '\0');
    t.resize(qix_b64url_encode(bytes.data(), n, t.data()));
    return t;
}

// Hands hand-written replies straight to node_sig_msg, so no server or socket takes part. The
// callbacks only count, and the tests read the results from the node's own fields.
class ReplyTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        qix_node_cfg cfg = nodetest::platform_cfg(false);
        qix_node_cbs cbs = {};
        cbs.on_login = [](qix_node *, void *a) { static_cast<ReplyTest *>(a)->logins++; };
        cbs.on_offline = [](qix_node *, const char *, void *a) { static_cast<ReplyTest *>(a)->offline++; };
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, &cbs, this), 0);
        // Set after qix_node_init so that the node's channel calls, such as the close after a
        // refusal, land in the fake.
        node.chan = FakeChan::ops;
        node.sig = chan.ch();
        node.account_lost = {[](qix_node *, void *a) { static_cast<ReplyTest *>(a)->lost++; }, this};
    }
    void TearDown() override
    {
        // The node goes first: it was set up on this loop.
        qix_node_stop(&node);
        qix_loop_free(loop);
    }
    // A login reply with these members; the node is logged out first.
    void login(const std::string &members, const char *status = "ok")
    {
        // Both are set again for each call, because a refused reply clears node.sig and an
        // accepted one logs the node in. A failed ASSERT here leaves only this helper, not the
        // calling test.
        node.logged_in = 0;
        node.sig = chan.ch();
        Msg m(std::string(R"({"type":"login","reply_to":"r1","status":")") + status +
              R"(","data":{)" + members + "}}");
        ASSERT_TRUE(m.ok) << members;
        node_sig_msg(chan.ch(), &m.doc, &node);
    }

    qixtest::FakeClock clock;
    FakeChan chan;
    qix_loop *loop = nullptr;
    qix_node node;
    int logins = 0, offline = 0, lost = 0;
};

TEST_F(ReplyTest, ClockOffsetAddsHalfARoundTripBelowTenSeconds)
{
    const struct {
        int64_t rtt, half;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {9999, 4999}, {10000, 0}};
    for (const auto &k : cases) {
        // The fake clock stands still between this line and the reply, so the sum is exact: a 9999
        // ms round trip gives 5000 + 4999, while 10000 ms adds nothing.
        node.login_sent_ms = qix_mono_ms() - k.rtt;
        login(R"("time":)" + std::to_string(qix_unix_ms() + 5000));
        EXPECT_EQ(node.clock_offset, 5000 + k.half) << k.rtt;
    }
    EXPECT_EQ(logins, 5);
}

TEST_F(ReplyTest, OutOfRangeMembersKeepTheOldValues)
{
    login(R"("ping_s":4,"ticket":")" + b64(27, 1) + R"(")");
    EXPECT_EQ(node.ping_s, 0);
    uint8_t zero[QIX_TICKET_BYTES] = {};
    EXPECT_EQ(memcmp(node.ticket, zero, sizeof zero), 0);
    // Sets known values at the accepted sizes, so that the next reply, with a ping of 3601, a
    // 29-byte ticket and too large a server id, can show that they stay.
    login(R"("ping_s":5,"ticket":")" + b64(28, 7) + R"(","server_id":3,"client_id":"77")");
    EXPECT_EQ(node.ping_s, 5);
    EXPECT_EQ(node.ticket[27], 7);
    EXPECT_EQ(node.server_id, 3u);
    EXPECT_EQ(node.client_id, 77u);
    login(R"("ping_s":3601,"ticket":")" + b64(29, 9) + R"(","server_id":1073741825)");
    EXPECT_EQ(node.ping_s, 5);
    EXPECT_EQ(node.ticket[0], 7);
    EXPECT_EQ(node.server_id, 3u);
}

TEST_F(ReplyTest, DayKeysAndProbeServers)
{
    int64_t today = qix_node_time(&node) / 86400000;
    std::string k32 = b64(32, 5), k31 = b64(31, 5);
    // The day 9 key must not displace the first two. Of the six probe entries the IPv6 one and "x"
    // are skipped and the list stops at three, so the last one kept has port 3.
    login(R"("probe_keys":[{"day":1,"key":")" + k32 + R"("},{"day":)" + std::to_string(today) +
          R"(,"key":")" + k32 + R"("},{"day":9,"key":")" + k32 + R"("}],)" +
          R"("relay_keys":[{"day":4,"key":")" + k31 + R"("},{"day":5,"key":")" + k32 + R"("}],)" +
          R"("probe":["10.0.0.1:1","10.0.0.2:2","[::1]:3","10.0.0.3:3","10.0.0.4:4","x"])");
    EXPECT_EQ(node.probe_keys[0].day, 1);
    EXPECT_EQ(node_day_key(&node, node.probe_keys), &node.probe_keys[1]);
    EXPECT_EQ(node.relay_keys[0].day, 0) << "a 31-byte key leaves its slot empty";
    EXPECT_EQ(node.relay_keys[1].day, 5);
    // Slot 0 is empty and slot 1 holds day 5: a key for another day is not used from the second
    // slot.
    EXPECT_EQ(node_day_key(&node, node.relay_keys), nullptr);
    ASSERT_EQ(node.probe_count, 3);
    EXPECT_EQ(ntohs(node.probe[2].sin_port), 3);
    // Neither slot is today's: the first one, when it is not empty.
    node.relay_keys[0].day = 2;
    EXPECT_EQ(node_day_key(&node, node.relay_keys), &node.relay_keys[0]);
}

// A reply that leaves "account_id" out says nothing about the account; only an explicit 0
// ends it.
TEST_F(ReplyTest, OnlyAnExplicitZeroAccountEndsTheAccount)
{
    // A non-zero length stands for a held certificate; dropping the account resets it.
    node.acct_cert_len = 10;
    login(R"("server_id":1)");
    EXPECT_EQ(node.acct_cert_len, 10u);
    EXPECT_EQ(lost, 0);
    login(R"("account_id":"42")");
    EXPECT_EQ(node.account_id, 42u);
    EXPECT_EQ(lost, 0);
    login(R"("account_id":"0")");
    EXPECT_EQ(node.acct_cert_len, 0u);
    EXPECT_EQ(node.account_id, 0u);
    EXPECT_EQ(lost, 1);
}

TEST_F(ReplyTest, ARefusedLoginPenalisesTheServerAndRetries)
{
    node.cur_server = 0;
    qixtest::LogCapture log;
    login("", "error");
    // The brackets are empty because the reply carries no error text.
    EXPECT_TRUE(log.has("login: rejected ()"));
    EXPECT_EQ(node.servers[0].failures, 3);
    EXPECT_EQ(node.sig, nullptr);
    EXPECT_EQ(chan.closed, 1);
    // The node was not logged in, so a refusal is not reported as going offline.
    EXPECT_EQ(offline, 0);
    EXPECT_NE(node.reconnect_t, nullptr);
    EXPECT_EQ(logins, 0);
}

} // namespace

} // namespace reply_test
