// The node's envelopes over the real signalling channel, against the stand-in signalling
// server: a request and its reply, a platform message for the call layer, and the node's stop.
#include "node_fixture.h"

#include "channel/sig.h"
#include "tb_noise.h"

namespace link_test {

namespace {

struct Server {
    std::vector<tb_sig_peer *> peers;
    std::vector<std::string> got;
};

const tb_sig_cbs k_server_cbs = {
    [](tb_sig_peer *p, void *arg) { static_cast<Server *>(arg)->peers.push_back(p); },
    [](tb_sig_peer *, const std::string &text, void *arg) {
        static_cast<Server *>(arg)->got.push_back(text);
    },
    nullptr,
};

struct Seen {
    int ready = 0;
    int replies = 0;
    // Set to -1 when a request ends without a document, which keeps a stop apart from an error
    // reply (0).
    int ok = -1;
    std::vector<std::string> dispatched;
};
// The dispatch callback has no user argument, so it finds the running test's record here. Valid
// from SetUp to the end of TearDown.
Seen *g_seen;

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_seen = &seen;
        qix_sys_init();
        // The loop comes first because both the server and the node are created on it.
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        qix_random(server_priv, sizeof server_priv);
        qix_x25519_pub(server_pub, server_priv);
        server = tb_sig_server_new(loop, nullptr, server_priv, &k_server_cbs, &srv);
        ASSERT_NE(server, nullptr);
        qix_identity_generate(&id);
        qix_node_cfg cfg = nodetest::platform_cfg(false);
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, &id, nullptr, nullptr), 0);
        qix_node_call_ops ops = {};
        ops.dispatch = [](qix_node *, const char *type, const qix_json_doc *, int) {
            g_seen->dispatched.push_back(type);
        };
        qix_node_set_call_ops(&node, &ops);
    }
    void TearDown() override
    {
        // The node stops while the loop, the server and g_seen still exist, since stopping can run
        // reply callbacks that write through g_seen.
        qix_node_stop(&node);
        tb_sig_server_free(server);
        qix_loop_free(loop);
        qix_identity_wipe(&id);
        g_seen = nullptr;
    }
    // Turns the loop until the condition holds, or gives up after 2000 turns, so a lost message
    // fails an assertion and does not hang. The last call of done counts a success on the final
    // turn.
    template <class F> bool pump(F done)
    {
        for (int i = 0; i < 2000 && !done(); i++)
            qix_loop_once(loop, 5);
        return done();
    }

    qix_loop *loop = nullptr;
    uint8_t server_priv[32], server_pub[32];
    tb_sig_server *server = nullptr;
    Server srv;
    qix_identity id{};
    qix_node node;
    Seen seen;
};

TEST_F(LinkTest, RequestAndReplyOverTheChannel)
{
    static const qix_sig_callbacks cbs = {
        [](qix_sig *, void *) { g_seen->ready++; },
        node_sig_msg,
        nullptr,
    };
    std::string url = "ws://127.0.0.1:" + std::to_string(tb_sig_server_port(server)) + "/sig";
    node.sig = qix_sig_open(loop, url.c_str(), server_pub, &node.id, QIX_SIG_PROLOGUE, &cbs, &node,
                            0);
    ASSERT_NE(node.sig, nullptr);
    // Waits for both ends, since the client can be ready before the server has recorded the peer
    // used below.
    ASSERT_TRUE(pump([&] { return seen.ready == 1 && srv.peers.size() == 1; }));

    auto cb = [](qix_node *, const qix_json_doc *doc, int ok, void *) {
        g_seen->replies++;
        g_seen->ok = doc ? ok : -1;
    };
    ASSERT_EQ(qix_node_request(&node, "account_get", R"({"x":1})", cb, nullptr), 0);
    ASSERT_TRUE(pump([&] { return srv.got.size() == 1; }));
    EXPECT_EQ(srv.got[0], R"({"v":1,"type":"account_get","id":"r1","data":{"x":1}})");

    tb_sig_peer *peer = srv.peers[0];
    // Sent ahead of the reply, so once the reply has arrived this message must have been
    // dispatched too.
    ASSERT_EQ(tb_sig_send(peer, R"({"type":"incoming","id":"p9","data":{}})"), 0);
    ASSERT_EQ(tb_sig_send(peer, R"({"type":"account_get","reply_to":"r1","status":"ok","data":{}})",
                          1),
              0);
    ASSERT_TRUE(pump([&] { return seen.replies == 1; }));
    EXPECT_EQ(seen.ok, 1);
    ASSERT_EQ(seen.dispatched.size(), 1u);
    EXPECT_EQ(seen.dispatched[0], "incoming");
    EXPECT_GT(node.chan.last_rx(node.sig), 0);

    // Stop closes the channel and fails what is still outstanding.
    ASSERT_EQ(qix_node_request(&node, "account_get", nullptr, cb, nullptr), 0);
    qix_node_stop(&node);
    EXPECT_EQ(node.sig, nullptr);
    // The second callback comes from the stop itself: the server has sent no answer to this
    // request.
    EXPECT_EQ(seen.replies, 2);
    EXPECT_EQ(seen.ok, -1);
}

} // namespace

} // namespace link_test
