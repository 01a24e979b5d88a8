// Port mapping: the PCP and NAT-PMP messages, the blocking request against the stand-in
// gateway, and the node holding a mapping, renewing it under its own nonce and deleting it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <atomic>

#include "../node/node_fixture.h"
#include "node/nat/nat.h"
#include "platform/bytes.h"
#include "tb_pcp.h"

namespace pcp_test {

namespace {

const uint8_t kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PcpMessages, MapRequestLayout)
{
    uint8_t m[60];
    uint32_t client;
    inet_pton(AF_INET, "192.168.1.20", &client);
    ASSERT_EQ(qix_pcp_build_map(m, kNonce, client, 40000, 40000, 3600), 60u);
    const uint8_t want_head[8] = {2, 1, 0, 0, 0, 0, 0x0E, 0x10};
    EXPECT_EQ(memcmp(m, want_head, 8), 0);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20};
    EXPECT_EQ(memcmp(m + 8, mapped, 16), 0);
    EXPECT_EQ(memcmp(m + 24, kNonce, 12), 0);
    EXPECT_EQ(m[36], 17);
    EXPECT_EQ(m[37] | m[38] | m[39], 0);
    EXPECT_EQ(load16_be(m + 40), 40000);
    EXPECT_EQ(load16_be(m + 42), 40000);
    for (int i = 44; i < 60; i++)
        EXPECT_EQ(m[i], 0) << i;

    uint8_t n[12];
    ASSERT_EQ(qix_natpmp_build_map(n, 40000, 40001, 7200), 12u);
    const uint8_t want_n[12] = {0, 1, 0, 0, 0x9C, 0x40, 0x9C, 0x41, 0, 0, 0x1C, 0x20};
    EXPECT_EQ(memcmp(n, want_n, 12), 0);
}

std::string pcp_reply()
{
    uint8_t r[60] = {2, 0x81, 0, 0};
    store32_be(r + 4, 7200);
    store32_be(r + 8, 99);
    memcpy(r + 24, kNonce, 12);
    r[36] = 17;
    store16_be(r + 40, 40000);
    store16_be(r + 42, 50000);
    r[54] = r[55] = 0xFF;
    r[56] = 203, r[57] = 0, r[58] = 113, r[59] = 9;
    return std::string((char *)r, 60);
}

TEST(PcpMessages, MapReplies)
{
    struct {
        const char *name;
        int at;       // byte to change, -1 none
        uint8_t value;
        size_t len;
        int want;
    } cases[] = {
        {"success", -1, 0, 60, 0},    {"longer", -1, 0, 60, 0},      {"59 bytes", -1, 0, 59, -1},
        {"version 1", 0, 1, 60, -1},  {"a request", 1, 1, 60, -1},   {"result 2", 3, 2, 60, -1},
        {"another nonce", 30, 0xAA, 60, -1}, {"TCP", 36, 6, 60, -1},
    };
    for (const auto &c : cases) {
        std::string r = pcp_reply();
        if (c.at >= 0)
            r[(size_t)c.at] = (char)c.value;
        qix_portmap_result out;
        ASSERT_EQ(qix_pcp_parse_map((const uint8_t *)r.data(), c.len, kNonce, &out), c.want) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(out.method, (uint32_t)QIX_PORTMAP_PCP);
            EXPECT_EQ(out.lifetime, 7200u);
            EXPECT_EQ(out.epoch, 99u);
            EXPECT_EQ(out.internal_port, 40000);
            EXPECT_EQ(out.external_port, 50000);
            EXPECT_EQ(out.family, 4);
            EXPECT_EQ(out.external_addr[0], 203);
            EXPECT_EQ(out.external_addr[3], 9);
        }
    }
    std::string v6 = pcp_reply();
    v6[44] = 0x20; // not IPv4-mapped
    qix_portmap_result out;
    ASSERT_EQ(qix_pcp_parse_map((const uint8_t *)v6.data(), 60, kNonce, &out), 0);
    EXPECT_EQ(out.family, 6);
    EXPECT_EQ(out.external_addr[0], 0x20);
}

TEST(PcpMessages, NatPmpReplies)
{
    const uint8_t map[16] = {0, 0x81, 0, 0, 0, 0, 0, 5, 0x9C, 0x40, 0xC3, 0x50, 0, 0, 0x0E, 0x10};
    struct {
        int at;
        uint8_t v;
        size_t len;
        int want;
    } cases[] = {{-1, 0, 16, 0}, {-1, 0, 15, -1}, {0, 1, 16, -1}, {1, 0x80, 16, -1}, {3, 1, 16, -1}};
    for (const auto &c : cases) {
        uint8_t b[16];
        memcpy(b, map, 16);
        if (c.at >= 0)
            b[c.at] = c.v;
        qix_portmap_result out;
        ASSERT_EQ(qix_natpmp_parse_map(b, c.len, &out), c.want) << c.at << "/" << c.len;
        if (c.want == 0) {
            EXPECT_EQ(out.method, (uint32_t)QIX_PORTMAP_NATPMP);
            EXPECT_EQ(out.epoch, 5u);
            EXPECT_EQ(out.internal_port, 40000);
            EXPECT_EQ(out.external_port, 50000);
            EXPECT_EQ(out.lifetime, 3600u);
        }
    }
    const uint8_t addr[12] = {0, 0x80, 0, 0, 0, 0, 0, 5, 198, 51, 100, 4};
    uint8_t a[4];
    ASSERT_EQ(qix_natpmp_parse_addr(addr, 12, a), 0);
    EXPECT_EQ(a[0], 198);
    EXPECT_EQ(qix_natpmp_parse_addr(addr, 11, a), -1);
    EXPECT_EQ(qix_natpmp_parse_addr(map, 12, a), -1); // a mapping answer is no address
    EXPECT_STREQ(qix_portmap_method_str(1), "PCP");
    EXPECT_STREQ(qix_portmap_method_str(2), "NAT-PMP");
    EXPECT_STREQ(qix_portmap_method_str(0), "none");
}

TEST(PcpMessages, PublicAddresses)
{
    struct {
        const char *ip;
        int pub;
    } cases[] = {
        {"0.1.2.3", 0},     {"10.9.8.7", 0},     {"127.0.0.1", 0},   {"100.64.1.2", 0},
        {"100.127.255.255", 0}, {"100.128.0.1", 1}, {"100.63.0.1", 1}, {"169.254.3.4", 0},
        {"172.16.0.1", 0},  {"172.31.255.1", 0}, {"172.32.0.1", 1},  {"172.15.0.1", 1},
        {"192.168.0.1", 0}, {"192.169.0.1", 1},  {"203.0.113.9", 1}, {"8.8.8.8", 1},
    };
    for (const auto &c : cases) {
        uint8_t a[4];
        inet_pton(AF_INET, c.ip, a);
        EXPECT_EQ(qix_portmap_addr_public(a), c.pub) << c.ip;
    }
}

// ---- against the stand-in gateway ---------------------------------------------------------

// The gateway runs on a loop thread of its own, as a router would: the node's loop may block
// in the delete at stop while the gateway answers.
class Gateway : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gw_loop = qix_loop_new();
        tb_pcp_cfg cfg = {};
        cfg.external[0] = 198, cfg.external[1] = 51, cfg.external[2] = 100, cfg.external[3] = 4;
        cfg.port_offset = 1000;
        cfg.max_lifetime = 600;
        gw = tb_pcp_start(gw_loop, &cfg);
        ASSERT_NE(gw, nullptr);
        std::string v = "127.0.0.1:" + std::to_string(tb_pcp_port(gw));
        setenv("QIX_TEST_PORTMAP_GW", v.c_str(), 1);
        resume();
    }
    void TearDown() override
    {
        pause();
        unsetenv("QIX_TEST_PORTMAP_GW");
        tb_pcp_stop(gw);
        qix_loop_free(gw_loop);
    }
    void resume()
    {
        gw_loop->stop = 0;
        gw_thread = std::thread([this] { qix_loop_run(gw_loop); });
    }
    void pause()
    {
        if (!gw_thread.joinable())
            return;
        qix_loop_stop(gw_loop);
        gw_thread.join();
    }
    tb_pcp_stats stats()
    {
        pause();
        tb_pcp_stats s;
        tb_pcp_stats_get(gw, &s);
        resume();
        return s;
    }
    void set_mode(int mode)
    {
        pause();
        tb_pcp_set_mode(gw, mode);
        resume();
    }
    qix_loop *gw_loop = nullptr;
    tb_pcp *gw = nullptr;
    std::thread gw_thread;
};

// The request on a thread of its own while the test's clock runs fast: a router that does not
// speak PCP costs the tries' waits, in the clock's time.
static int request(uint16_t port, qix_portmap_result *r)
{
    qixtest::FakeClock clock;
    std::atomic<int> done{0};
    int rc = -2;
    std::thread t([&] {
        rc = qix_portmap_request(port, 3600, kNonce, r);
        done = 1;
    });
    for (int i = 0; i < 20000 && !done; i++) {
        clock.advance(10);
        qix_sleep_ms(1);
    }
    t.join();
    return rc;
}

TEST_F(Gateway, PcpFirstThenNatPmp)
{
    qix_portmap_result r;
    ASSERT_EQ(request(4000, &r), 0);
    EXPECT_EQ(r.method, (uint32_t)QIX_PORTMAP_PCP);
    EXPECT_EQ(r.external_port, 5000);
    EXPECT_EQ(r.lifetime, 600u);
    EXPECT_EQ(r.external_addr[0], 198);

    set_mode(TB_PCP_NATPMP_ONLY);
    ASSERT_EQ(request(4001, &r), 0);
    EXPECT_EQ(r.method, (uint32_t)QIX_PORTMAP_NATPMP);
    EXPECT_EQ(r.family, 4);
    EXPECT_EQ(r.external_port, 5001);
    EXPECT_EQ(r.external_addr[3], 4);

    set_mode(TB_PCP_NATPMP_NO_ADDR); // mapped, but the address stays unknown
    ASSERT_EQ(request(4002, &r), 0);
    EXPECT_EQ(r.method, (uint32_t)QIX_PORTMAP_NATPMP);
    EXPECT_EQ(r.external_addr[0] | r.external_addr[1] | r.external_addr[2] | r.external_addr[3], 0);
}

TEST_F(Gateway, BadGatewayVariableFailsAtOnce)
{
    for (const char *v : {"not-an-address", "127.0.0.1:70000", "127.0.0.1:", "::1"}) {
        setenv("QIX_TEST_PORTMAP_GW", v, 1);
        qix_portmap_result r;
        EXPECT_EQ(qix_portmap_request(4000, 3600, kNonce, &r), -1) << v;
    }
}

// A node with its UDP socket open and a fixed server (port mapping needs a platform).
class NodeMapping : public Gateway {
  protected:
    void SetUp() override
    {
        Gateway::SetUp();
        loop = qix_loop_new();
        node = new qix_node;
        qix_node_cfg cfg = nodetest::platform_cfg(false);
        ASSERT_EQ(qix_node_init(node, loop, &cfg, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(qix_node_udp_open(node), 0);
    }
    void TearDown() override
    {
        if (node) {
            qix_node_stop(node);
            delete node;
        }
        // A request thread still running reads the clock: it ends before the clock goes (the
        // gateway answers, or its tries run out on the moving clock).
        for (int i = 0; i < 20000 && node_portmap_workers() > 0; i++) {
            qix_loop_once(loop, 0);
            clock.advance(10);
            qix_sleep_ms(1);
        }
        EXPECT_EQ(node_portmap_workers(), 0);
        qix_loop_free(loop);
        Gateway::TearDown();
    }
    // Runs the loop until the request in flight has been delivered, then moves time on.
    // tick_ms moves the clock on while waiting, for the tries a router without PCP costs.
    void settle_then(int64_t advance_ms, int64_t tick_ms = 0)
    {
        for (int i = 0; i < 5000 && node->pm.job; i++) {
            qix_loop_once(loop, 1);
            clock.advance(tick_ms);
        }
        clock.advance(advance_ms);
        qix_loop_once(loop, 0);
    }
    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    qix_node *node = nullptr;
};

TEST_F(NodeMapping, HeldRenewedUnderItsNonceAndDeletedAtStop)
{
    nodetest::LogCapture log;
    node_portmap_start(node);
    settle_then(299000);
    sockaddr_in cand;
    ASSERT_EQ(node_portmap_cand(node, &cand), 1);
    EXPECT_EQ(ntohs(cand.sin_port), node->port4 + 1000);
    EXPECT_TRUE(log.has("portmap: PCP mapping 198.51.100.4:"));
    EXPECT_TRUE(log.has("for 600 s"));
    EXPECT_EQ(node->pm.job, nullptr); // not renewed before half the lifetime

    // A granted 600 s is renewed after 300 s, twice, with the mapping's nonce each time.
    for (int renewal = 1; renewal <= 2; renewal++) {
        clock.advance(1000);
        qix_loop_once(loop, 0);
        ASSERT_NE(node->pm.job, nullptr) << renewal;
        settle_then(299000);
    }
    tb_pcp_stats s = stats();
    EXPECT_EQ(s.pcp_maps, 3u);
    EXPECT_EQ(s.pcp_refused, 0u); // a fresh nonce per request would be refused here
    EXPECT_EQ(s.natpmp_maps, 0u);
    EXPECT_EQ(node_portmap_cand(node, &cand), 1);

    qix_node_stop(node);
    delete node;
    node = nullptr;
    s = stats();
    EXPECT_EQ(s.pcp_deletes, 1u);
    EXPECT_EQ(s.pcp_refused, 0u);
    EXPECT_EQ(s.mappings, 0u);
}

TEST_F(NodeMapping, AnAddressBehindAnotherNatIsNotOffered)
{
    nodetest::LogCapture log;
    pause();
    tb_pcp_stop(gw);
    tb_pcp_cfg cfg = {};
    cfg.external[0] = 100, cfg.external[1] = 64, cfg.external[2] = 1, cfg.external[3] = 2;
    cfg.mode = TB_PCP_NATPMP_ONLY;
    gw = tb_pcp_start(gw_loop, &cfg);
    ASSERT_NE(gw, nullptr);
    std::string v = "127.0.0.1:" + std::to_string(tb_pcp_port(gw));
    setenv("QIX_TEST_PORTMAP_GW", v.c_str(), 1);
    resume();
    node_portmap_start(node);
    settle_then(0, 10);
    sockaddr_in cand;
    EXPECT_EQ(node_portmap_cand(node, &cand), 0);
    EXPECT_TRUE(log.has("not public (another NAT behind it): not used"));
    EXPECT_NE(node->pm.timer, nullptr); // tries again later
}

TEST_F(NodeMapping, FailureIsLoggedOnceAndRetriedAfterHalfAnHour)
{
    nodetest::LogCapture log;
    setenv("QIX_TEST_PORTMAP_GW", "bad", 1);
    node_portmap_start(node);
    settle_then(1799000);
    EXPECT_TRUE(log.has("portmap: no PCP / NAT-PMP answer from the gateway"));
    EXPECT_EQ(node->pm.job, nullptr);
    clock.advance(1000);
    qix_loop_once(loop, 0);
    ASSERT_NE(node->pm.job, nullptr);
    settle_then(0);
    EXPECT_EQ(log.count("no PCP / NAT-PMP answer"), 1);
}

// Stopping while a request runs: its result arrives after the node is gone and is dropped
// without touching it (the sanitizer sees any access to the freed node).
TEST_F(NodeMapping, ResultAfterStopTouchesNothing)
{
    pause(); // the request waits in the gateway's socket
    node_portmap_start(node);
    ASSERT_NE(node->pm.job, nullptr);
    qix_node_stop(node);
    delete node;
    node = nullptr;
    resume();
    for (int i = 0; i < 300; i++)
        qix_loop_once(loop, 2);
    tb_pcp_stats s = stats();
    EXPECT_EQ(s.pcp_maps, 1u); // the request was answered; nobody holds it
}

} // namespace

} // namespace pcp_test
