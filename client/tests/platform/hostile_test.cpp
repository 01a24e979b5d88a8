// Servers that never let the node log in: one that accepts TCP and never answers, one that
// sends garbage, one that completes the channel handshake and then closes. The node keeps
// trying with growing waits and never spins.
#include "platform_fixture.h"

#include "tb_net.h"
#include "tb_noise.h"

namespace hostile_test {

using platformtest::PlatformTest;

namespace {

enum Kind { SILENT, GARBAGE, CLOSES_AFTER_HANDSHAKE };

struct Hostile {
    tb_listener *listener = nullptr;
    tb_sig_server *sig = nullptr;
    int accepted = 0;
    uint16_t port() const { return listener ? tb_listener_port(listener) : tb_sig_server_port(sig); }
    ~Hostile()
    {
        tb_listener_free(listener);
        tb_sig_server_free(sig);
    }
};

const tb_conn_ops k_silent = {[](tb_conn *, void *a) { static_cast<Hostile *>(a)->accepted++; },
                              nullptr, nullptr};
const tb_conn_ops k_garbage = {
    [](tb_conn *c, void *a) {
        static_cast<Hostile *>(a)->accepted++;
        static const char junk[] = "HTTP/1.1 101 \x01\x02\xff\r\n\r\n\x88\x00\xfe\xfe garbage";
        tb_conn_write(c, junk, sizeof junk - 1);
    },
    [](tb_conn *c, void *) {
        static const char more[] = "\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff";
        tb_conn_write(c, more, sizeof more - 1);
        tb_conn_consume(c, c->in.size());
    },
    nullptr};
const tb_sig_cbs k_closer = {
    [](tb_sig_peer *p, void *a) {
        static_cast<Hostile *>(a)->accepted++;
        tb_sig_drop(p);
    },
    nullptr, nullptr};

TEST_F(PlatformTest, HostileServersLeaveTheNodeRetryingWithBackOff)
{
    for (Kind kind : {SILENT, GARBAGE, CLOSES_AFTER_HANDSHAKE}) {
        SCOPED_TRACE(kind);
        Hostile h;
        uint8_t priv[32], pub[32];
        qix_random(priv, sizeof priv);
        qix_x25519_pub(pub, priv);
        if (kind == SILENT)
            h.listener = tb_listen(loop, nullptr, &k_silent, &h);
        else if (kind == GARBAGE)
            h.listener = tb_listen(loop, nullptr, &k_garbage, &h);
        else
            h.sig = tb_sig_server_new(loop, nullptr, priv, &k_closer, &h);
        std::string url = "ws://127.0.0.1:" + std::to_string(h.port()) + "/sig";
        qix_node_cfg c = cfg();
        c.server = url.c_str();
        memcpy(c.server_pub, pub, 32);

        qixtest::LogCapture log;
        platformtest::TestNode *n = add_node(c);
        qix_node_start(&n->node);
        ASSERT_TRUE(pump([&] { return h.accepted == 1; }));
        // Three minutes: waits of 0.5-1 s doubling to 30-60 s (a silent server also takes its
        // time-outs) allow only a handful of attempts, and with the clock stopped none at all.
        for (int i = 0; i < 1800; i++) {
            clock.advance(100);
            for (int k = 0; k < 3; k++)
                qix_loop_once(loop, 0);
        }
        int attempts = log.count("signaling: connecting to server");
        EXPECT_GE(attempts, 4);
        EXPECT_LE(attempts, 14);
        settle(100);
        EXPECT_EQ(log.count("signaling: connecting to server"), attempts);
        EXPECT_FALSE(n->node.logged_in);
        EXPECT_GE(n->node.backoff_ms, 30000);
        nodes.clear();
    }
}

} // namespace

} // namespace hostile_test
