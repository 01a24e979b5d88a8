// The WebSocket relay client against the stand-in relay: pairing, forwarded frames, the peer
// leaving and coming back, and each way the relay can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chan_util.h"
#include "crypto/crypto.h"
#include "crypto/noise.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_noise.h"
#include "tb_tls.h"
#include "testutil.h"
#include "channel/wsr.h"

namespace wsr_test {

namespace {

using chantest::pump;
using Bytes = std::vector<uint8_t>;

struct Device {
    qix_identity id{};
    qix_wsr *r = nullptr;
    int paired = 0, peer_gone = 0, drained = 0;
    std::vector<Bytes> records, data;
    std::string fatal;
    Device() { qix_identity_generate(&id); }
    ~Device()
    {
        qix_wsr_close(r);
        qix_identity_wipe(&id);
    }
};

const qix_wsr_callbacks k_cbs = {
    [](qix_wsr *, void *arg) { static_cast<Device *>(arg)->paired++; },
    [](qix_wsr *, const uint8_t rec[16], void *arg) { static_cast<Device *>(arg)->records.emplace_back(rec, rec + 16); },
    [](qix_wsr *, const uint8_t *d, size_t len, void *arg) { static_cast<Device *>(arg)->data.emplace_back(d, d + len); },
    [](qix_wsr *r, const char *reason, void *arg) {
        Device *dev = static_cast<Device *>(arg);
        if (r) {
            EXPECT_STREQ(reason, "peer gone");
            dev->peer_gone++;
        } else {
            dev->fatal = reason;
            dev->r = nullptr;
        }
    },
    [](qix_wsr *, void *arg) { static_cast<Device *>(arg)->drained++; },
};

class Relay : public ::testing::TestWithParam<bool> {
  protected:
    qixtest::FakeClock clock;
    qix_loop *loop = qix_loop_new();
    uint8_t priv[32], pub[32];
    const uint8_t relay_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    tb_relay *relay = nullptr;

    void SetUp() override
    {
        qix_sys_init();
        qix_random(priv, sizeof priv);
        qix_x25519_pub(pub, priv);
        static tb_tls_cert *cert = tb_tls_cert_new("relay.test");
        relay = tb_relay_new(loop, GetParam() ? cert : nullptr, priv);
        ASSERT_NE(relay, nullptr);
    }
    void TearDown() override
    {
        tb_relay_free(relay);
        qix_loop_free(loop);
    }
    std::string url()
    {
        return std::string(GetParam() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(tb_relay_port(relay)) + "/relay";
    }
    void open(Device &d, const uint8_t *key = nullptr)
    {
        d.r = qix_wsr_open(loop, url().c_str(), key ? key : pub, &d.id, relay_id, &k_cbs, &d);
        ASSERT_NE(d.r, nullptr);
    }
    bool until(const std::function<bool()> &f) { return pump(loop, f); }
};

TEST_P(Relay, TwoClientsPairAndSwapRecordsAndData)
{
    Device a, b;
    open(a);
    ASSERT_TRUE(until([&] { return tb_relay_bound(relay) == 1; }));
    EXPECT_EQ(qix_wsr_send(a.r, QIX_WSR_DATA, "early", 5), -1) << "before the peer is paired";
    EXPECT_EQ(qix_wsr_paired(a.r), 0);
    open(b);
    ASSERT_TRUE(until([&] { return a.paired == 1 && b.paired == 1; }));
    EXPECT_EQ(qix_wsr_paired(a.r), 1);

    Bytes rec(16), big(100000);
    for (size_t i = 0; i < rec.size(); i++)
        rec[i] = (uint8_t)(0xA0 + i);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 13);
    ASSERT_EQ(qix_wsr_send(a.r, QIX_WSR_RECORD, rec.data(), 15), 0); // ignored by the receiver
    ASSERT_EQ(qix_wsr_send(a.r, QIX_WSR_RECORD, rec.data(), 16), 0);
    ASSERT_EQ(qix_wsr_send(a.r, QIX_WSR_DATA, big.data(), big.size()), 0);
    ASSERT_EQ(qix_wsr_send(b.r, QIX_WSR_DATA, "back", 4), 0);
    ASSERT_EQ(qix_wsr_send(b.r, QIX_WSR_RECORD, rec.data(), 16), 0);
    Bytes rec17(17, 1);
    ASSERT_EQ(qix_wsr_send(b.r, QIX_WSR_RECORD, rec17.data(), 17), 0); // ignored too
    ASSERT_EQ(qix_wsr_send(b.r, QIX_WSR_DATA, "end", 3), 0);
    ASSERT_TRUE(until([&] { return b.data.size() == 1 && a.data.size() == 2; }));
    EXPECT_EQ(b.records, std::vector<Bytes>{rec});
    EXPECT_TRUE(b.data[0] == big);
    EXPECT_EQ(a.records, std::vector<Bytes>{rec});
    EXPECT_EQ(a.data, (std::vector<Bytes>{Bytes{'b', 'a', 'c', 'k'}, Bytes{'e', 'n', 'd'}}));
    EXPECT_EQ(qix_wsr_pending(a.r), 0u);

    // The ping runs every 25 s from the bind on.
    int pings = tb_relay_pings(relay);
    clock.advance(QIX_WSR_PING_MS);
    ASSERT_TRUE(until([&] { return tb_relay_pings(relay) >= pings + 2; }));
}

// A relay from which nothing arrives, not even the answers to the pings, is dead after two ping
// periods ("went silent"), as behind a path that drops everything while TCP still holds the
// connection open; a relay that answers stays however long nothing else moves.
TEST_P(Relay, ARelayThatAnswersNothingForTwoPingPeriodsIsDead)
{
    Device a, b;
    open(a);
    open(b);
    ASSERT_TRUE(until([&] { return a.paired == 1 && b.paired == 1; }));
    for (int i = 0; i < 3; i++) {
        int pings = tb_relay_pings(relay);
        clock.advance(QIX_WSR_PING_MS);
        ASSERT_TRUE(until([&] { return tb_relay_pings(relay) >= pings + 2; }));
        // A frame each way behind the pongs: once it is in, so is the pong.
        size_t na = a.data.size(), nb = b.data.size();
        ASSERT_EQ(qix_wsr_send(a.r, QIX_WSR_DATA, "tick", 4), 0);
        ASSERT_EQ(qix_wsr_send(b.r, QIX_WSR_DATA, "tock", 4), 0);
        ASSERT_TRUE(until([&] { return a.data.size() > na && b.data.size() > nb; }));
    }
    EXPECT_EQ(a.fatal + b.fatal, "");

    tb_relay_pause_all(relay, 1);
    clock.advance(2 * QIX_WSR_PING_MS);
    ASSERT_TRUE(until([&] { return !a.fatal.empty() && !b.fatal.empty(); }));
    EXPECT_EQ(a.fatal, "went silent");
    EXPECT_EQ(b.fatal, "went silent");
}

// A relay that dies is told (qix_wsr_silent_since) long before it is given up: an idle one once
// its keep-alive ping goes unanswered, one that was just sent a connection's first bytes (which
// the kernel took, so nothing is pending) once nothing came back for them. A relay that answers
// never counts as silent, however long it stays idle.
TEST_P(Relay, ADeadRelayIsToldWithinTheKeepAliveBound)
{
    struct Case {
        const char *what;
        bool send;        // data goes out as the relay stops answering
        int64_t quiet_ms; // then not silent yet this long after it was last heard, silent 1 ms later
    };
    const Case cases[] = {
        {"idle", false, QIX_WSR_KEEP_MS + QIX_WSR_KEEP_LATE_MS - 1},
        {"a new connection's bytes", true, QIX_WSR_QUIET_MS + QIX_WSR_ASK_MS - 1},
    };
    // The clock moves in steps, the loop running its timers at each and reading what they set off
    // (the relay runs on the same loop: a ping's answer is in at the step that sent the ping).
    qix_wsr *watched = nullptr; // while it answers, never silent
    auto pass = [&](int64_t ms) {
        for (int64_t step; ms > 0; ms -= step) {
            step = std::min<int64_t>(ms, 250);
            clock.advance(step);
            pump(loop, [] { return false; }, 12, 1);
            if (watched) {
                EXPECT_EQ(qix_wsr_silent_since(watched), 0) << "at " << qix_mono_ms();
            }
        }
    };
    for (const Case &c : cases) {
        Device a, b;
        open(a);
        open(b);
        ASSERT_TRUE(until([&] { return a.paired == 1 && b.paired == 1; })) << c.what;
        watched = a.r;
        for (int i = 0; i < 2; i++) {
            int pings = tb_relay_pings(relay);
            pass(QIX_WSR_KEEP_MS); // idle: asked, and the answer comes
            ASSERT_TRUE(until([&] { return tb_relay_pings(relay) >= pings + 2; })) << c.what;
            size_t na = a.data.size(), nb = b.data.size();
            ASSERT_EQ(qix_wsr_send(a.r, QIX_WSR_DATA, "tick", 4), 0);
            ASSERT_EQ(qix_wsr_send(b.r, QIX_WSR_DATA, "tock", 4), 0);
            ASSERT_TRUE(until([&] { return a.data.size() > na && b.data.size() > nb; })) << c.what;
            pass(QIX_WSR_QUIET_MS); // quiet after data: asked, and the answer comes last
        }
        watched = nullptr;
        int64_t heard = qix_mono_ms();
        tb_relay_pause_all(relay, 1);
        if (c.send) {
            ASSERT_EQ(qix_wsr_send(a.r, QIX_WSR_DATA, "GET /", 5), 0) << c.what;
        }
        pass(c.quiet_ms);
        EXPECT_EQ(qix_wsr_silent_since(a.r), 0) << c.what;
        pass(1);
        EXPECT_EQ(qix_wsr_silent_since(a.r), heard) << c.what;
        // Told, it waits for the answer or its end without spinning: a millisecond at a time,
        // the relays' timers are set again a few times, not at every step.
        uint64_t timers = loop->timer_seq;
        for (int ms = 0; ms < 300; ms++) {
            clock.advance(1);
            pump(loop, [] { return false; }, 2, 0);
        }
        EXPECT_LT(loop->timer_seq - timers, 30u) << c.what;
        EXPECT_EQ(qix_wsr_silent_since(a.r), heard) << c.what;
        EXPECT_EQ(a.fatal, "") << c.what << ": told, not given up";
        tb_relay_pause_all(relay, 0);
    }
}

TEST_P(Relay, PeerGoneThenPairedAgain)
{
    Device a;
    open(a);
    {
        Device b;
        open(b);
        ASSERT_TRUE(until([&] { return a.paired == 1 && b.paired == 1; }));
    } // b closes
    ASSERT_TRUE(until([&] { return a.peer_gone == 1; }));
    EXPECT_EQ(qix_wsr_paired(a.r), 0);
    EXPECT_EQ(qix_wsr_send(a.r, QIX_WSR_DATA, "x", 1), -1);
    Device c;
    open(c);
    ASSERT_TRUE(until([&] { return a.paired == 2 && c.paired == 1; }));
    ASSERT_EQ(qix_wsr_send(c.r, QIX_WSR_DATA, "again", 5), 0);
    ASSERT_TRUE(until([&] { return a.data.size() == 1; }));
    EXPECT_EQ(a.fatal, "");
}

TEST_P(Relay, FirstMatchingControlTypeWins)
{
    Device a;
    open(a);
    ASSERT_TRUE(until([&] { return tb_relay_bound(relay) == 1; }));
    tb_relay_control_all(relay, "{\"type\":\"relay_error\",\"note\":\"relay_paired\"}");
    tb_relay_control_all(relay, "{\"type\":\"relay_paired\",\"also\":\"a relay_error\"}"); // not quoted alone
    ASSERT_TRUE(until([&] { return a.paired == 2 || !a.fatal.empty(); }));
    EXPECT_EQ(a.fatal, "");
    tb_relay_control_all(relay, "{\"type\":\"something_else\"}");
    pump(loop, [] { return false; }, 20, 1);
    EXPECT_EQ(a.fatal, "");
    // The whole plaintext is searched, a NUL byte before the type included.
    tb_relay_control_all(relay, std::string("{\"pad\":\"\0\",\"type\":\"relay_paired\"}", 33));
    ASSERT_TRUE(until([&] { return a.paired == 3 || !a.fatal.empty(); }));
    EXPECT_EQ(a.fatal, "");
}

TEST_P(Relay, EachFatalReason)
{
    struct Case {
        const char *what;
        std::function<void()> act; // after the bind
        const char *reason;
    };
    const Case cases[] = {
        {"text frame", [&] { tb_relay_raw_all(relay, "hello", 1); }, "text frame"},
        {"forged control", [&] { tb_relay_raw_all(relay, std::string(1, '\0') + std::string(40, 'z')); }, "control decrypt failed"},
        {"oversize control", [&] { tb_relay_raw_all(relay, std::string(1, '\0') + std::string(1041, 'z')); }, "control decrypt failed"},
        {"close frame without reason", [&] { tb_relay_close_all(relay, 1000, ""); }, "relay connection closed"},
        {"close frame with reason", [&] { tb_relay_close_all(relay, 1001, "restarting"); }, "restarting"},
        {"stream ends", [&] { tb_relay_close_all(relay, -1, ""); }, "connection closed"},
    };
    for (const Case &c : cases) {
        Device d;
        int before = tb_relay_bound(relay);
        open(d);
        ASSERT_TRUE(until([&] { return tb_relay_bound(relay) > before; })) << c.what;
        c.act();
        ASSERT_TRUE(until([&] { return !d.fatal.empty(); })) << c.what;
        EXPECT_EQ(d.fatal, c.reason) << c.what;
        EXPECT_EQ(d.r, nullptr);
    }

    Device refused;
    tb_relay_refuse(relay, 1);
    open(refused);
    ASSERT_TRUE(until([&] { return !refused.fatal.empty(); }));
    EXPECT_EQ(refused.fatal, "relay refused the binding");

    uint8_t other_priv[32], other_pub[32];
    qix_random(other_priv, sizeof other_priv);
    qix_x25519_pub(other_pub, other_priv);
    Device fooled;
    open(fooled, other_pub);
    ASSERT_TRUE(until([&] { return !fooled.fatal.empty(); }));
    EXPECT_EQ(fooled.fatal, "relay server authentication failed");
    EXPECT_EQ(fooled.paired, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Relay, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Tls" : "Plain"; });

} // namespace

} // namespace wsr_test
