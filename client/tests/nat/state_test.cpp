// The node's NAT state: probing at login against the stand-in probe servers, the login callback
// exactly once, the "nat_report", candidate gathering and its order and limits, the predicted
// port, secure mode, and the retries after a failed probe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../node/node_fixture.h"
#include "crypto/crypto.h"
#include "fake_ifs.h"
#include "node/call/call.h"
#include "node/nat/nat.h"
#include "platform/json.h"
#include "tb_probe.h"

namespace state_test {

namespace {

using nodetest::FakeChan;

const uint8_t kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4,
                          3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8};

using qixtest::fake_if_list;
using qixtest::fake_if4;
using qixtest::fake_if6;
using qixtest::fake_ifs;

// A node with a recorded signalling channel, a made-up interface list and real UDP sockets on
// loopback. Tests set up what the platform would have told it, call into the NAT state, turn the
// loop and then read the messages in chan.sent.
class NatState : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_ifs = {fake_if4("127.0.0.1", 1), fake_if4("192.168.1.10"), fake_if4("169.254.9.9"), fake_if4("10.0.0.5")};
        loop = qix_loop_new();
        qix_node_cfg cfg = nodetest::platform_cfg(false);
        qix_node_cbs cbs = {};
        // The callbacks are plain function pointers, so these lambdas capture nothing and find the
        // fixture through arg.
        cbs.on_login = [](qix_node *, void *arg) { static_cast<NatState *>(arg)->logins++; };
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, &cbs, this), 0);
        node.chan = FakeChan::ops;
        node.sig = chan.ch();
        node.if_list = fake_if_list;
        qix_calls_attach(&node); // datagrams reach the prober through the call layer
        node.udp_ready.fn = [](qix_node *, void *arg) { static_cast<NatState *>(arg)->ready++; };
        node.udp_ready.arg = this;
        ASSERT_EQ(qix_node_udp_open(&node), 0);
        tb_probe_cfg pc;
        tb_probe_cfg_loopback(&pc, kKey);
        probe = tb_probe_start(loop, &pc);
        ASSERT_NE(probe, nullptr);
    }
    void TearDown() override
    {
        qix_node_stop(&node);
        tb_probe_stop(probe);
        qix_loop_free(loop);
        // The environment belongs to the whole process, so a variable left set would change the
        // tests that run after this one.
        for (const char *v : {"QIX_TEST_HOST6", "QIX_TEST_ONLY_HOST6", "QIX_NO_UDP"})
            unsetenv(v);
    }
    void give_probe_servers()
    {
        tb_probe_addrs(probe, node.probe);
        node.probe_count = 3;
        // A probe key is valid for one day, numbered by the node's clock in milliseconds divided
        // by 86400000: 1700000000000 gives day 19675. The key has to carry today's number to be
        // usable.
        node.probe_keys[0].day = qix_node_time(&node) / 86400000;
        memcpy(node.probe_keys[0].key, kKey, 32);
    }
    // Returns at once if no probe is running. Otherwise it allows 500 turns of 20 ms, 10 s of fake
    // time, until the node drops its probe.
    void run_until_settled()
    {
        for (int i = 0; i < 500 && node.nat.probe; i++) {
            qix_loop_once(loop, 0);
            clock.advance(20);
        }
    }
    std::vector<std::string> reports()
    {
        std::vector<std::string> out;
        for (const auto &m : chan.sent)
            if (m.find("\"nat_report\"") != std::string::npos)
                out.push_back(m);
        return out;
    }
    std::string cands()
    {
        std::string s;
        for (int i = 0; i < node.nat.ncand; i++) {
            char t[QIX_ADDR_TEXT];
            s += std::string(node.nat.cands[i].type) + " " +
                 qix_addr_str((const sockaddr *)&node.nat.cands[i].addr, t, sizeof t) + "\n";
        }
        return s;
    }
    // node_nat_write_all() writes members, not a whole value, so the object around them is opened
    // and closed here. An empty string means that the text did not fit the buffer.
    std::string write_both()
    {
        char buf[4096];
        qix_jw w;
        qix_jw_init(&w, buf, sizeof buf);
        qix_jw_obj(&w);
        node_nat_write_all(&node, &w);
        qix_jw_end(&w);
        return qix_jw_finish(&w) < 0 ? "" : buf;
    }
    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    qix_node node;
    FakeChan chan;
    tb_probe *probe = nullptr;
    int logins = 0, ready = 0;
};

// With no servers there is nothing to wait for. The login is still called back and reported, with
// the mapping unknown.
TEST_F(NatState, LoginWithoutProbeServersCallsBackOnce)
{
    node.logged_in = 1;
    node_nat_login(&node);
    run_until_settled();
    EXPECT_EQ(logins, 1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("\"udp\":true"), std::string::npos);
    EXPECT_NE(reports()[0].find("\"map\":\"UNKNOWN\""), std::string::npos);
}

TEST_F(NatState, LoginWaitsForTheProbeThenReports)
{
    nodetest::LogCapture log;
    give_probe_servers();
    node.logged_in = 1;
    node_nat_login(&node);
    EXPECT_EQ(logins, 0); // waits for the measurement
    ASSERT_NE(node.nat.probe, nullptr);
    run_until_settled();
    EXPECT_EQ(logins, 1);
    EXPECT_TRUE(node.nat.have_result);
    EXPECT_TRUE(node.nat.udp_ok);
    // The servers on loopback see the node's own port, so the public port equals the local one and
    // counts as kept.
    EXPECT_EQ(node.nat.pub_port, node.port4);
    EXPECT_TRUE(node.nat.port_kept);
    ASSERT_EQ(reports().size(), 1u);
    const std::string r = reports()[0];
    for (const char *want : {"\"udp\":true", "\"map\":\"EIM\"", "\"alloc\":\"PRESERVE\"",
                             "\"filter\":\"EIF\"", "\"pub_ip\":\"127.0.0.1\"", "\"delta\":0"})
        EXPECT_NE(r.find(want), std::string::npos) << want << " in " << r;
    EXPECT_EQ(r.find("\"block\""), std::string::npos);
    EXPECT_TRUE(log.has("nat: udp=1 map=EIM alloc=PRESERVE filter=EIF srflx=127.0.0.1:"));

    // Then srflx and the usable host addresses with the socket's port, in that order.
    std::string p = std::to_string(node.port4);
    EXPECT_EQ(cands(), "srflx 127.0.0.1:" + p + "\nhost4 192.168.1.10:" + p + "\nhost4 10.0.0.5:" + p + "\n");

    // A second login with a result in hand calls back at once, and measures again.
    node_nat_login(&node);
    // The second login does not wait because a result is already there. The measurement it starts
    // must not call back again when it ends, so the count is still 2 afterwards.
    EXPECT_EQ(logins, 2);
    run_until_settled();
    EXPECT_EQ(logins, 2);
}

// A node that logged in without a usable probe key stays unmeasured until a "keys" message
// brings one: it measures then, although the probe servers did not change. Keys without a
// probe key measure nothing, and a measured node waits for new servers or a network change.
TEST_F(NatState, KeysLetAnUnmeasuredNodeMeasure)
{
    nodetest::LogCapture log;
    // The servers are known but no key is, unlike in give_probe_servers(). The login therefore
    // goes through without a result.
    tb_probe_addrs(probe, node.probe);
    node.probe_count = 3;
    node.logged_in = 1;
    node_nat_login(&node);
    run_until_settled();
    EXPECT_EQ(logins, 1);
    ASSERT_FALSE(node.nat.have_result);
    ASSERT_EQ(reports().size(), 1u);

    auto b64 = [](const uint8_t *p, size_t n) {
        // The extra byte makes room for the terminator. The string is then cut to the length the
        // encoder returns.
        std::string t(qix_b64url_len(n) + 1, '\0');
        t.resize(qix_b64url_encode(p, n, t.data()));
        return t;
    };
    std::string servers;
    // Writes out the very servers the node already has, so that a probe started later can only be
    // due to the key.
    for (int i = 0; i < node.probe_count; i++) {
        char t[QIX_ADDR_TEXT];
        servers += std::string(i ? "," : "") + "\"" +
                   qix_addr_str(reinterpret_cast<const sockaddr *>(&node.probe[i]), t, sizeof t) + "\"";
    }
    uint8_t ticket[28];
    memset(ticket, 0x33, sizeof ticket);
    const std::string today = std::to_string(qix_node_time(&node) / 86400000);
    // What the platform sends: a new ticket, the day keys (or none) and the same servers.
    auto keys = [&](bool probe_key) {
        std::string msg = R"({"type":"keys","data":{"ticket":")" + b64(ticket, sizeof ticket) +
                          R"(","probe_keys":[)" +
                          (probe_key ? R"({"day":)" + today + R"(,"key":")" + b64(kKey, 32) + R"("})" : "") +
                          R"(],"relay_keys":[],"probe":[)" + servers + "]}}";
        nodetest::Msg m(msg);
        ASSERT_TRUE(m.ok) << msg;
        node_sig_msg(chan.ch(), &m.doc, &node);
    };
    // The new ticket is taken over even though the message brings no probe key and starts no
    // measurement.
    keys(false);
    EXPECT_EQ(node.nat.probe, nullptr);
    EXPECT_EQ(memcmp(node.ticket, ticket, sizeof ticket), 0);
    EXPECT_EQ(reports().size(), 1u);

    keys(true);
    ASSERT_NE(node.nat.probe, nullptr);
    run_until_settled();
    EXPECT_TRUE(node.nat.have_result);
    EXPECT_TRUE(node.nat.udp_ok);
    EXPECT_EQ(logins, 1); // the login was called back before, once
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_NE(reports()[1].find("\"map\":\"EIM\""), std::string::npos) << reports()[1];
    EXPECT_TRUE(log.has("nat: measuring now that the probe servers and keys are known"));

    // Only the ticket changes in this message. The node has its result and the servers are the
    // same, so no probe and no report follow.
    ticket[0] ^= 1;
    keys(true);
    EXPECT_EQ(node.nat.probe, nullptr);
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(NatState, CandidateOrderFiltersAndLimit)
{
    // Only the two 2001:db8 addresses and the IPv4 one may be offered. Link-local, unique-local,
    // IPv4-mapped, loopback, multicast and site-local addresses are dropped.
    fake_ifs = {fake_if6("2001:db8::1"), fake_if6("fe80::1"), fake_if6("fd00::1"), fake_if6("::ffff:1.2.3.4"), fake_if6("::1"),
             fake_if6("ff02::1"), fake_if6("fec0::1"), fake_if6("2001:db8::2"), fake_if4("198.51.100.20")};
    ASSERT_GE(node.fd6, 0);
    // A router mapping filled in by hand, as if the port mapper held one. It has to appear as the
    // "mapped" candidate.
    node.pm.have = 1;
    node.pm.held.external_port = 41000;
    inet_pton(AF_INET, "203.0.113.5", node.pm.held.external_addr);
    qix_nat_result r = {};
    r.mapping = QIX_MAP_EIM;
    r.alloc = QIX_ALLOC_SEQUENTIAL;
    r.delta = 2;
    r.nalloc = 2;
    r.alloc_answered[0] = r.alloc_answered[1] = 1;
    // Two sockets were given 40000 and 40002, so with a delta of 2 the next one should get 40004.
    // That port is offered as "pred" on the address server 0 saw, beside the socket's own port
    // 30000.
    r.alloc_mapped[0] = 40000, r.alloc_mapped[1] = 40002;
    r.mapped_addr[0].sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.7", &r.mapped_addr[0].sin_addr);
    r.mapped_addr[0].sin_port = htons(30000);
    node_nat_probe_done(&node, 1, &r);
    std::string p4 = std::to_string(node.port4), p6 = std::to_string(node.port6);
    EXPECT_EQ(cands(), "host6 [2001:db8::1]:" + p6 + "\nhost6 [2001:db8::2]:" + p6 +
                           "\nmapped 203.0.113.5:41000\nsrflx 198.51.100.7:30000\npred 198.51.100.7:40004"
                           "\nhost4 198.51.100.20:" + p4 + "\n");

    setenv("QIX_TEST_ONLY_HOST6", "1", 1);
    node_nat_regather(&node);
    EXPECT_EQ(cands(), "host6 [2001:db8::1]:" + p6 + "\nhost6 [2001:db8::2]:" + p6 + "\n");

    // Sixteen at most, duplicates skipped.
    std::string many = "2001:db8::1";
    // Makes 38 different addresses, far above the limit. The decimal digits are read as
    // hexadecimal groups, which still keeps them distinct.
    for (int i = 3; i < 40; i++)
        many += ",2001:db8::" + std::to_string(i);
    setenv("QIX_TEST_HOST6", many.c_str(), 1);
    node_nat_regather(&node);
    EXPECT_EQ(node.nat.ncand, QIX_CANDS_MAX);
    node.pm.have = 0; // held by hand: nothing to delete at a router
}

TEST_F(NatState, PredictedPortStaysInRange)
{
    struct {
        uint16_t last;
        uint16_t delta;
        uint16_t pred;
    } cases[] = {{40000, 3, 40003}, {65534, 3, 0}, {65532, 3, 65535}, {1000, 3, 0}};
    for (const auto &c : cases) {
        qix_nat_result r = {};
        r.alloc = QIX_ALLOC_SEQUENTIAL;
        r.delta = c.delta;
        r.nalloc = 3;
        // The third socket's port of 7 has to be ignored because its answered flag is 0. Counting
        // it as the last port would spoil the prediction of 40003.
        r.alloc_answered[0] = r.alloc_answered[1] = 1; // the third got no answer
        r.alloc_mapped[0] = (uint16_t)(c.last - c.delta);
        r.alloc_mapped[1] = c.last;
        r.alloc_mapped[2] = 7;
        r.mapped_addr[0].sin_family = AF_INET;
        node_nat_probe_done(&node, 1, &r);
        EXPECT_EQ(node.nat.pred_port, c.pred) << c.last;
    }
}

TEST_F(NatState, SecureModeSaysNothingMore)
{
    node.cfg.secure = 1;
    node_nat_regather(&node);
    EXPECT_EQ(write_both(), "{\"nat\":{\"udp\":true,\"secure\":true},\"cand\":[]}");
    // The second text differs although nothing was gathered again, so the variable is looked up
    // while writing.
    setenv("QIX_NO_UDP", "1", 1);
    EXPECT_EQ(write_both(), "{\"nat\":{\"udp\":false,\"secure\":true},\"cand\":[]}");
}

// Probes that fail (every probe server silent) are tried again after 5, 20, 60 and 180 s, then
// every 5 minutes for as long as they fail: a node that logged in during a long outage measures
// its NAT once UDP works again, and says so to the platform.
TEST_F(NatState, FailedProbesRetryQuicklyThenSlowlyUntilOneWorks)
{
    nodetest::LogCapture log;
    give_probe_servers();
    for (int s = 0; s < 3; s++)
        tb_probe_mute(probe, s, 1);
    node.logged_in = 1;
    node_nat_login(&node);
    // The clock stops where the probe ended, so the retry's delay reads exactly.
    auto probe_to_end = [this] {
        for (int i = 0; i < 500 && node.nat.probe; i++) {
            clock.advance(20);
            qix_loop_once(loop, 0);
        }
    };
    std::vector<int64_t> delays;
    // Seven failures go through the four growing delays and then show the last one, 300000 ms,
    // three times.
    for (int i = 0; i < 7; i++) {
        probe_to_end();
        ASSERT_TRUE(node.nat.have_result);
        ASSERT_FALSE(node.nat.udp_ok);
        ASSERT_NE(node.nat.retry_t, nullptr) << "no probe after failure " << i + 1;
        delays.push_back(node.nat.retry_t->due - qix_mono_ms());
        // Moves exactly to the moment the timer is due, so that a single turn fires it and starts
        // the next probe.
        clock.advance(delays.back());
        qix_loop_once(loop, 0);
        ASSERT_NE(node.nat.probe, nullptr);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{5000, 20000, 60000, 180000, 300000, 300000, 300000}));
    EXPECT_EQ(logins, 1);
    ASSERT_FALSE(reports().empty());
    EXPECT_NE(reports().back().find("\"udp\":false"), std::string::npos);

    // The probe started in the last round is still running here. With the servers answering again,
    // it is the one that succeeds.
    for (int s = 0; s < 3; s++)
        tb_probe_mute(probe, s, 0);
    run_until_settled();
    EXPECT_TRUE(node.nat.udp_ok);
    EXPECT_EQ(node.nat.retry_t, nullptr);
    EXPECT_NE(reports().back().find("\"udp\":true"), std::string::npos);
    EXPECT_NE(reports().back().find("\"map\":\"EIM\""), std::string::npos);
    EXPECT_TRUE(log.has("nat: udp=1 map=EIM"));

    // A later failure starts the quick retries again.
    node_nat_probe_done(&node, 0, nullptr);
    ASSERT_NE(node.nat.retry_t, nullptr);
    // The delay is 5000 again and not 300000, because the success in between set the sequence back
    // to its start.
    EXPECT_EQ(node.nat.retry_t->due - qix_mono_ms(), 5000);
}

TEST_F(NatState, TwoBlocksOfOneAddressMerge)
{
    auto block = [this](uint16_t a, uint16_t b) {
        qix_nat_result r = {};
        r.alloc = QIX_ALLOC_BLOCK;
        r.block[0] = a, r.block[1] = b;
        r.mapped_addr[0].sin_family = AF_INET;
        inet_pton(AF_INET, "198.51.100.7", &r.mapped_addr[0].sin_addr);
        node_nat_probe_done(&node, 1, &r);
    };
    // The two ranges overlap and were seen on one public address, so the lowest start and the
    // highest end are kept: 1000-2000 and 1500-3000 become 1000-3000.
    block(1000, 2000);
    block(1500, 3000);
    EXPECT_EQ(node.nat.block[0], 1000);
    EXPECT_EQ(node.nat.block[1], 3000);
    EXPECT_NE(write_both().find("\"block\":[1000,3000]"), std::string::npos);
}

TEST_F(NatState, UdpReadyWaiterIsCalledWhenTheProbeEnds)
{
    give_probe_servers();
    node.nat.have_result = 0;
    // Sets the wait flag by hand. A refresh that returns 1 has started a probe, and its end must
    // call udp_ready once and clear the flag.
    node.nat.udp_ready_wait = 1;
    ASSERT_EQ(node_nat_refresh(&node), 1);
    run_until_settled();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(node.nat.udp_ready_wait, 0);
}

} // namespace

} // namespace state_test
