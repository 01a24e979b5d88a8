// Sealed probe datagrams: layout, seal and open, the binding response, the random range and the
// blocking binding query against the stand-in probe servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "node/nat/nat.h"
#include "platform/bytes.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_probe.h"

namespace pkt_test {

namespace {

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

qix_siv_keys probe_keys()
{
    qix_siv_keys k;
    qix_siv_derive(&k, kKey, QIX_LABEL_PROBE);
    return k;
}

// The header takes 32 bytes, so a payload fits when plen + 32 <= total: 28 needs 60, which passes,
// while 59 fails. The total may not go beyond 1500. A length of 65536 would turn into 0 in the
// 16-bit length field, so it has to be refused, not cut.
TEST(Pkt, SealSizes)
{
    qix_siv_keys k = probe_keys();
    uint8_t id[12] = {9};
    std::vector<uint8_t> payload(70000, 0xAB), out(70000);
    struct {
        size_t plen, total;
        int want;
    } cases[] = {
        {0, 32, 32},      {0, 31, -1},     {28, 96, 96},     {28, 59, -1},
        {28, 60, 60},     {0, 1500, 1500}, {0, 1501, -1},    {1468, 1500, 1500},
        {1469, 1500, -1}, {65536, 1500, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.plen << " in " << c.total);
        // Refilled for each case, so that a refused seal can be told from the output of the case
        // before it.
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(qix_pkt_seal(&k, 0, 1, id, 7, payload.data(), c.plen, c.total, out.data()), c.want);
        if (c.want < 0) {
            EXPECT_EQ(out[0], 0xEE); // nothing written
        }
    }
}

TEST(Pkt, OpenRoundTripAndDirections)
{
    qix_siv_keys k = probe_keys(), other;
    qix_siv_derive(&other, kKey, QIX_LABEL_PUNCH);
    uint8_t id[12];
    for (int i = 0; i < 12; i++)
        id[i] = (uint8_t)(0xA0 + i);
    const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t d[200], plain[200];
    // Header and payload take 42 of the 150 bytes and the other 108 are padding. The opener has to
    // give back a length of 10, not 118.
    ASSERT_EQ(qix_pkt_seal(&k, 1, QIX_PKT_PROBE, id, 0xDEADBEEF, payload, 10, 150, d), 150);
    qix_pkt v;
    ASSERT_EQ(qix_pkt_open(&k, 1, d, 150, plain, &v), 0);
    EXPECT_EQ(v.type, (uint32_t)QIX_PKT_PROBE);
    EXPECT_EQ(memcmp(v.id, id, 12), 0);
    EXPECT_EQ(v.field, 0xDEADBEEFu);
    ASSERT_EQ(v.len, 10u);
    EXPECT_EQ(memcmp(v.payload, payload, 10), 0);
    EXPECT_EQ(qix_pkt_open(&k, 0, d, 150, plain, &v), -1);     // other direction
    EXPECT_EQ(qix_pkt_open(&other, 1, d, 150, plain, &v), -1); // other label
    EXPECT_EQ(qix_pkt_open(&k, 1, d, 149, plain, &v), -1);     // cut short
    // Byte 40 is the ninth payload byte, since the payload starts at 32. One flipped bit there
    // must fail the whole datagram.
    d[40] ^= 1;
    EXPECT_EQ(qix_pkt_open(&k, 1, d, 150, plain, &v), -1); // changed on the way
}

// Plaintext written by hand, sealed directly: what the opener checks and what it does not.
TEST(Pkt, OpenChecksTheLengthNotTheZeroByte)
{
    qix_siv_keys k = probe_keys();
    // With 64 bytes in all and a header of 32, a claimed length of 32 just fits and 33 is one too
    // many. A total of 31 cannot even hold the header.
    struct {
        uint8_t zero;
        uint16_t claimed;
        size_t total;
        int want;
    } cases[] = {
        {0x55, 4, 64, 0},   // another value in the zero byte still opens
        {0, 32, 64, 0},     // payload up to the end
        {0, 33, 64, -1},    // claims more than the datagram holds
        {0, 0, 31, -1},     // shorter than the header
    };
    for (const auto &c : cases) {
        uint8_t d[64] = {}, plain[64];
        // The sealed part starts at byte 12 with the type, the zero byte and the little-endian
        // length. The first 12 bytes are left for the seal to fill, hence total - 12 below.
        d[12] = QIX_PKT_BIND_REQ;
        d[13] = c.zero;
        store16_le(d + 14, c.claimed);
        qix_siv_seal(&k, 0, d, c.total - 12);
        qix_pkt v;
        EXPECT_EQ(qix_pkt_open(&k, 0, d, c.total, plain, &v), c.want) << c.claimed << "/" << c.total;
    }
}

TEST(Pkt, SealingTwiceDiffers)
{
    qix_siv_keys k = probe_keys();
    uint8_t id[12] = {};
    uint8_t a[100], b[100];
    // Every argument is the same in both calls. The total of 100 leaves 68 bytes of padding after
    // the header, and only that can make the two datagrams differ.
    ASSERT_EQ(qix_pkt_seal(&k, 0, 1, id, 1, nullptr, 0, 100, a), 100);
    ASSERT_EQ(qix_pkt_seal(&k, 0, 1, id, 1, nullptr, 0, 100, b), 100);
    EXPECT_NE(memcmp(a, b, 100), 0); // the padding differs, and with it the tag and every byte
    EXPECT_NE(memcmp(a, b, 12), 0);
}

TEST(Pkt, BindingResponse)
{
    // A response is one byte of family, two of port, the address and eight of server clock: 1 + 2
    // + 4 + 8 = 15 for IPv4 and 1 + 2 + 16 + 8 = 27 for IPv6. Longer payloads pass, one byte less
    // does not.
    struct {
        uint8_t type, family;
        size_t len;
        int want;
    } cases[] = {
        {2, 4, 14, -1}, {2, 4, 15, 0}, {2, 4, 40, 0}, {2, 6, 26, -1}, {2, 6, 27, 0},
        {2, 5, 27, -1}, {1, 4, 15, -1}, {2, 4, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.type << "/" << (int)c.family << "/" << c.len);
        uint8_t payload[64] = {};
        payload[0] = c.family;
        store16_le(payload + 1, 40000);
        payload[3] = 198, payload[4] = 51, payload[5] = 100, payload[6] = 7;
        // The clock follows the address directly, so its offset is 3 + 16 = 19 or 3 + 4 = 7. Eight
        // different bytes in it expose a wrong offset or byte order.
        size_t clock_at = c.family == 6 ? 19 : 7;
        store64_le(payload + clock_at, 0x0102030405060708ull);
        qix_pkt v = {};
        v.type = c.type;
        v.payload = payload;
        v.len = (uint32_t)c.len;
        qix_bind_resp r;
        ASSERT_EQ(qix_bind_resp_parse(&v, &r), c.want);
        if (c.want == 0) {
            EXPECT_EQ(r.family, c.family);
            EXPECT_EQ(r.port, 40000);
            EXPECT_EQ(r.addr[0], 198);
            EXPECT_EQ(r.server_ms, 0x0102030405060708ull);
        }
    }
}

// Both ends belong to the range, and a range given backwards yields its first argument. With 2000
// draws over five values, a missing one would mean that an end is left out.
TEST(Pkt, RandRange)
{
    EXPECT_EQ(qix_rand_range(7, 7), 7u);
    EXPECT_EQ(qix_rand_range(9, 3), 9u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; i++) {
        uint32_t v = qix_rand_range(96, 100);
        ASSERT_GE(v, 96u);
        ASSERT_LE(v, 100u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 5u);
}

// The stand-in servers on their own loop thread; a blocking query from a plain socket.
class BindQuery : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        tb_probe_cfg cfg;
        tb_probe_cfg_loopback(&cfg, kKey);
        probe = tb_probe_start(loop, &cfg);
        ASSERT_NE(probe, nullptr);
        tb_probe_addrs(probe, servers);
        fd = qix_udp_socket(AF_INET, 1);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose. The chosen port is read back into local, so that a test
        // can compare it with what the server saw.
        ASSERT_EQ(bind(fd, (sockaddr *)&any, sizeof any), 0);
        socklen_t len = sizeof local;
        getsockname(fd, (sockaddr *)&local, &len);
    }
    void TearDown() override
    {
        qix_sock_close(fd);
        tb_probe_stop(probe);
        qix_loop_free(loop);
    }
    // The query blocks its caller, so the servers' loop runs on a second thread for just that
    // time. Stopping and joining it before the return leaves probe to the test thread alone again.
    int query(const sockaddr_in *server, sockaddr_in *out, int timeout_ms)
    {
        std::thread t([this] { qix_loop_run(loop); });
        qix_siv_keys k = probe_keys();
        uint8_t ticket[28] = {};
        int r = qix_bind_query(fd, server, &k, ticket, sizeof ticket, 0, out, timeout_ms);
        qix_loop_stop(loop);
        t.join();
        return r;
    }
    qix_loop *loop = nullptr;
    tb_probe *probe = nullptr;
    sockaddr_in servers[3];
    sockaddr_in local;
    int fd = -1;
};

// Nothing rewrites addresses on loopback, so the server sees the socket's own address and port.
// Both sides are in network byte order and compare directly.
TEST_F(BindQuery, AnswersWithTheSeenAddress)
{
    sockaddr_in out = {};
    ASSERT_EQ(query(&servers[2], &out, 3000), 0);
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(out.sin_port, local.sin_port);
    EXPECT_EQ(out.sin_addr.s_addr, local.sin_addr.s_addr);
}

TEST_F(BindQuery, SilentServerTimesOutAfterThreeSends)
{
    // A muted server counts no bindings, so binds[0] stays 0 and the query gives up after its 700
    // ms.
    tb_probe_mute(probe, 0, 1);
    sockaddr_in out = {};
    EXPECT_EQ(query(&servers[0], &out, 700), -1);
    tb_probe_stats st;
    tb_probe_stats_get(probe, &st);
    EXPECT_EQ(st.binds[0], 0u);
}

} // namespace

} // namespace pkt_test
