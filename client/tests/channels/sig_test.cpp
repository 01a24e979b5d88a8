// The signalling channel against the stand-in signalling server, plain and over TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chan_util.h"
#include "crypto/crypto.h"
#include "platform/json.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "channel/sig.h"
#include "tb_noise.h"
#include "tb_tls.h"
#include "tb_ws.h"
#include "channel/ws.h"

namespace sig_test {

namespace {

using chantest::pump;

// What the node's callbacks saw. ch is set to null once the channel is closed from either side, so
// TearDown does not close it a second time.
struct NodeSide {
    int ready = 0, closes = 0;
    std::string reason;
    std::vector<std::string> msgs; // the raw text of each object
    bool close_in_msg = false;
    qix_sig *ch = nullptr;
};

const qix_sig_callbacks k_node_cbs = {
    [](qix_sig *, void *arg) { static_cast<NodeSide *>(arg)->ready++; },
    [](qix_sig *ch, const qix_json_doc *doc, void *arg) {
        NodeSide *n = static_cast<NodeSide *>(arg);
        // Copied by length into a string of its own, so tests can compare it after the callback
        // has returned.
        n->msgs.emplace_back(doc->text, doc->len);
        if (n->close_in_msg) {
            // Closes the channel from within its own callback. Nothing may use ch afterwards,
            // hence the null.
            qix_sig_close(ch);
            n->ch = nullptr;
        }
    },
    [](qix_sig *, const char *reason, void *arg) {
        NodeSide *n = static_cast<NodeSide *>(arg);
        n->closes++;
        n->reason = reason;
        n->ch = nullptr;
    },
};

// peers grows with each connection and is never trimmed, so older entries may belong to
// connections that have ended. open takes the last one.
struct ServerSide {
    std::vector<tb_sig_peer *> peers;
    std::vector<std::string> got;
};

const tb_sig_cbs k_server_cbs = {
    [](tb_sig_peer *p, void *arg) { static_cast<ServerSide *>(arg)->peers.push_back(p); },
    [](tb_sig_peer *, const std::string &text, void *arg) { static_cast<ServerSide *>(arg)->got.push_back(text); },
    nullptr,
};

tb_tls_cert *shared_cert()
{
    // Made on the first call and shared by the TLS tests for the life of the process, so it is
    // never freed.
    static tb_tls_cert *cert = tb_tls_cert_new("sig.test");
    return cert;
}

// The parameter picks the transport: true runs the server with a certificate and a wss URL, false
// without one over ws.
class Sig : public ::testing::TestWithParam<bool> {
  protected:
    qix_loop *loop = qix_loop_new();
    uint8_t server_priv[32], server_pub[32];
    qix_identity node{};
    ServerSide server_side;
    NodeSide node_side;
    tb_sig_server *server = nullptr;

    void SetUp() override
    {
        qix_sys_init();
        qix_random(server_priv, sizeof server_priv);
        // The node is given this public half to check the server against, and the server gets the
        // private half.
        qix_x25519_pub(server_pub, server_priv);
        qix_identity_generate(&node);
        server = tb_sig_server_new(loop, GetParam() ? shared_cert() : nullptr, server_priv, &k_server_cbs, &server_side);
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override
    {
        // Channel and server go before the loop they were created on. The pointer is null if the
        // channel has already closed or was never opened.
        qix_sig_close(node_side.ch);
        tb_sig_server_free(server);
        qix_loop_free(loop);
        qix_identity_wipe(&node);
    }
    std::string url()
    {
        return std::string(GetParam() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(tb_sig_server_port(server)) + "/sig";
    }
    // Opens a channel and waits until both ends are ready.
    tb_sig_peer *open(const uint8_t *key = nullptr)
    {
        // Clears counts left by an earlier channel, which would satisfy the wait below at once.
        // The earlier channel must be closed by now, because its pointer is lost here.
        node_side = NodeSide{};
        // Earlier peers stay in the list, so the new one is recognised by growth, not by the list
        // being non-empty.
        size_t before = server_side.peers.size();
        node_side.ch = qix_sig_open(loop, url().c_str(), key ? key : server_pub, &node, QIX_SIG_PROLOGUE,
                                    &k_node_cbs, &node_side, 0);
        if (!node_side.ch ||
            !pump(loop, [&] { return node_side.ready == 1 && server_side.peers.size() > before; }))
            return nullptr;
        return server_side.peers.back();
    }
    bool closed() { return pump(loop, [&] { return node_side.closes > 0; }); }
};

// An object of exactly n bytes: {"p":"xxx..."}.
std::string object_of(size_t n) { return "{\"p\":\"" + std::string(n - 8, 'x') + "\"}"; }

// An object that parses into exactly n tokens (n > 3): arrays of at most 200 numbers, each
// array costing its key, itself and its elements.
std::string of_tokens(int n)
{
    std::string s = "{";
    // The outer object is the first token. For n = 205, 204 are left: k0 with 200 numbers takes
    // 202, and an empty k1 takes the last 2.
    int left = n - 1;
    for (int k = 0; left > 0; k++) {
        // Sets 2 aside for the key and the array itself.
        int e = std::min(left - 2, 200);
        s += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":[";
        for (int i = 0; i < e; i++)
            s += i ? ",1" : "1";
        s += "]";
        left -= e + 2;
    }
    return s + "}";
}

TEST_P(Sig, BothEndsReachReadyWithEqualHashesAndExchangeJson)
{
    tb_sig_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    // Each end computes the hash by itself, so equality shows that both went through the same
    // handshake.
    EXPECT_EQ(memcmp(qix_sig_hash(node_side.ch), tb_sig_hash(peer), QIX_SIG_HASH), 0);

    const std::string hello = "{\"type\":\"login\",\"id\":1}";
    ASSERT_EQ(qix_sig_send(node_side.ch, hello.data(), hello.size()), 0);
    const std::string biggest = object_of(QIX_SIG_JSON_MAX);
    ASSERT_EQ(qix_sig_send(node_side.ch, biggest.data(), biggest.size()), 0);
    const std::string over = object_of(QIX_SIG_JSON_MAX + 1);
    // One byte over the limit is refused at the sender and the channel stays usable. The server's
    // count of 2 below confirms that it was not sent.
    EXPECT_EQ(qix_sig_send(node_side.ch, over.data(), over.size()), -1);
    ASSERT_TRUE(pump(loop, [&] { return server_side.got.size() == 2; }));
    EXPECT_EQ(server_side.got[0], hello);
    EXPECT_EQ(server_side.got[1], biggest);

    // From the server: binary, base64url text, the largest plaintext, and a reply of exactly
    // as many tokens as a message may have.
    const std::string replies[] = {"{\"reply_to\":1,\"status\":\"ok\"}", "{\"text\":true}", biggest,
                                   of_tokens(QIX_SIG_TOKENS_MAX)};
    ASSERT_EQ(tb_sig_send(peer, replies[0]), 0);
    ASSERT_EQ(tb_sig_send(peer, replies[1], 1), 0);
    ASSERT_EQ(tb_sig_send(peer, replies[2]), 0);
    ASSERT_EQ(tb_sig_send(peer, replies[3]), 0);
    // Stopping on a close as well lets a failure show its reason in the next check instead of just
    // running out of time.
    ASSERT_TRUE(pump(loop, [&] { return node_side.msgs.size() == 4 || node_side.closes; }));
    EXPECT_EQ(node_side.reason, "");
    ASSERT_EQ(node_side.msgs.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(node_side.msgs[i] == replies[i]) << i;

    ASSERT_EQ(qix_sig_ping(node_side.ch), 0);
    EXPECT_GT(qix_sig_last_rx(node_side.ch), 0);
}

TEST_P(Sig, HostileOrBrokenServerGivesEachReason)
{
    // Goes out through tb_sig_send_plain, as do the other ciphertext cases, so the node receives
    // these exact bytes without the server encrypting them.
    const std::string too_long(QIX_SIG_CIPHER_MAX + 1, 'c');
    struct Case {
        const char *what;
        std::function<void(tb_sig_peer *)> act;
        const char *reason;
    };
    const Case cases[] = {
        {"array instead of object", [](tb_sig_peer *p) { tb_sig_send(p, "[1,2]"); }, "bad json"},
        {"not json", [](tb_sig_peer *p) { tb_sig_send(p, "{nope"); }, "bad json"},
        {"one token too many", [](tb_sig_peer *p) { tb_sig_send(p, of_tokens(QIX_SIG_TOKENS_MAX + 1)); }, "bad json"},
        {"forged ciphertext", [](tb_sig_peer *p) { tb_sig_send_plain(p, std::string(40, 'f')); }, "decrypt failed"},
        {"short ciphertext", [](tb_sig_peer *p) { tb_sig_send_plain(p, "abc"); }, "decrypt failed"},
        {"ciphertext one byte over", [&](tb_sig_peer *p) { tb_sig_send_plain(p, too_long); }, "message too large"},
        {"bad base64url", [](tb_sig_peer *p) { tb_ws_send(tb_sig_ws(p), QIX_WS_OP_TEXT, "a+b/", 4); }, "bad base64url"},
        {"close without reason", [](tb_sig_peer *p) { tb_ws_close(tb_sig_ws(p), 1000, ""); }, "connection closed"},
        {"close with reason", [](tb_sig_peer *p) { tb_ws_close(tb_sig_ws(p), 4000, "maintenance"); }, "maintenance"},
        {"dropped", [](tb_sig_peer *p) { tb_ws_drop(tb_sig_ws(p)); }, "connection closed"},
    };
    // Each case ends its channel, so each starts with a new one on the same server. This also
    // shows the server survives the previous case.
    for (const Case &c : cases) {
        tb_sig_peer *peer = open();
        ASSERT_NE(peer, nullptr) << c.what;
        c.act(peer);
        ASSERT_TRUE(closed()) << c.what;
        EXPECT_EQ(node_side.reason, c.reason) << c.what;
        // A rejected message must not reach the message callback before the close is reported.
        EXPECT_TRUE(node_side.msgs.empty()) << c.what;
    }

    // The largest ciphertext is processed: 32784 bytes carrying a 32768-byte object.
    tb_sig_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(tb_sig_send(peer, object_of(QIX_SIG_JSON_MAX)), 0);
    // The counterpart of the one-byte-over case: the limit itself is accepted and the channel
    // stays open.
    ASSERT_TRUE(pump(loop, [&] { return node_side.msgs.size() == 1 || node_side.closes; }));
    EXPECT_EQ(node_side.closes, 0);
}

TEST_P(Sig, WrongServerKeyFailsAuthentication)
{
    uint8_t other_priv[32], other_pub[32];
    qix_random(other_priv, sizeof other_priv);
    qix_x25519_pub(other_pub, other_priv);
    // The server holds the private key for server_pub, so a node that expects other_pub must
    // reject it.
    node_side.ch = qix_sig_open(loop, url().c_str(), other_pub, &node, QIX_SIG_PROLOGUE, &k_node_cbs, &node_side, 0);
    ASSERT_NE(node_side.ch, nullptr);
    const std::string early = "{}";
    // The loop has not run since the open, so the handshake cannot be complete and the send has to
    // fail.
    EXPECT_EQ(qix_sig_send(node_side.ch, early.data(), early.size()), -1) << "not ready yet";
    ASSERT_TRUE(closed());
    EXPECT_EQ(node_side.reason, "server authentication failed");
    EXPECT_EQ(node_side.ready, 0);

    // A different prologue on our side is a different handshake: it must not authenticate.
    node_side = NodeSide{};
    // The key is right this time, which leaves the prologue as the one difference. Noise mixes it
    // into the handshake hash, so the two ends no longer agree.
    node_side.ch = qix_sig_open(loop, url().c_str(), server_pub, &node, "qix-ws-v0", &k_node_cbs, &node_side, 0);
    ASSERT_TRUE(closed());
    EXPECT_EQ(node_side.reason, "server authentication failed");
}

TEST_P(Sig, BypassIsHandedToTheWebSocket)
{
    // Static because the hook is a plain function pointer and its lambda cannot capture. It is
    // reset on the next line since the test runs once per transport in one process.
    static int calls;
    calls = 0;
    qix_udp_hook_set([](int, int, void *) { calls++; return 0; }, nullptr);
    // The final 1 asks for the bypass, where the other tests pass 0. The hook must then run
    // exactly once for the connection.
    node_side.ch = qix_sig_open(loop, url().c_str(), server_pub, &node, QIX_SIG_PROLOGUE, &k_node_cbs, &node_side, 1);
    ASSERT_TRUE(pump(loop, [&] { return node_side.ready == 1 || node_side.closes; })) << node_side.reason;
    EXPECT_EQ(calls, 1);
    // The hook is global and would otherwise stay in place for later tests.
    qix_udp_hook_set(nullptr, nullptr);
}

TEST_P(Sig, ClosingInsideOnMsgStopsEverything)
{
    tb_sig_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    node_side.close_in_msg = true;
    tb_sig_send(peer, "{\"n\":1}");
    // Sent before the loop runs again, so it can already be on its way when the first message
    // closes the channel. It must still not be delivered.
    tb_sig_send(peer, "{\"n\":2}");
    ASSERT_TRUE(pump(loop, [&] { return !node_side.msgs.empty(); }));
    pump(loop, [] { return false; }, 20, 1);
    EXPECT_EQ(node_side.msgs.size(), 1u);
    // Closing from the node's own side does not trigger the close callback.
    EXPECT_EQ(node_side.closes, 0);
    qix_sig_close(nullptr);
}

// Bool() yields false and true, so each TEST_P above runs twice, with names ending in Plain or
// Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Sig, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Tls" : "Plain"; });

} // namespace

} // namespace sig_test
