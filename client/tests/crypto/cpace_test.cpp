// CPace: agreement on equal inputs, disagreement otherwise, the size limits, low-order shares,
// and the exact hash layout that a peer on another build must reproduce.
#include "crypto/cpace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sodium.h>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/elligator.h"

namespace cpace_test {

namespace {

struct side {
    std::string pw, sid;
    int initiator;
};

// Runs both sides; 0 with both keys written, or -1 when a step failed.
int exchange(const side &a, const side &b, uint8_t ka[32], uint8_t kb[32])
{
    qix_cpace ca, cb;
    uint8_t ya[32], yb[32];
    if (qix_cpace_start(&ca, a.pw.data(), a.pw.size(), a.sid.data(), a.sid.size(), ya) < 0 ||
        qix_cpace_start(&cb, b.pw.data(), b.pw.size(), b.sid.data(), b.sid.size(), yb) < 0)
        return -1;
    if (qix_cpace_finish(&ca, yb, a.initiator, ka) < 0)
        return -1;
    return qix_cpace_finish(&cb, ya, b.initiator, kb);
}

} // namespace

TEST(Cpace, AgreesOnlyOnEqualInputs)
{
    const std::string sid = "call-7f3a:123456789";
    struct {
        side a, b;
        bool agree;
    } cases[] = {
        {{"hunter22", sid, 1}, {"hunter22", sid, 0}, true},
        {{"", sid, 1}, {"", sid, 0}, true},
        {{"hunter22", "", 1}, {"hunter22", "", 0}, true},
        {{"hunter22", sid, 1}, {"hunter23", sid, 0}, false},
        {{"hunter22", sid, 1}, {"Hunter22", sid, 0}, false},
        {{"hunter22", sid, 1}, {"hunter22", sid + "x", 0}, false},
        {{"hunter22", sid, 1}, {"hunter22", sid, 1}, false}, // both claim to be the caller
        // The length bytes keep the split between password and session id unambiguous.
        {{"ab", "c", 1}, {"a", "bc", 0}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.a.pw + "/" + c.a.sid + " vs " + c.b.pw + "/" + c.b.sid);
        uint8_t ka[32], kb[32];
        ASSERT_EQ(0, exchange(c.a, c.b, ka, kb));
        EXPECT_EQ(c.agree, memcmp(ka, kb, 32) == 0);
        uint8_t zero[32] = {};
        EXPECT_NE(0, memcmp(ka, zero, 32));
    }
}

TEST(Cpace, SizeLimits)
{
    std::string pw255(255, 'p'), sid64(64, 's');
    struct {
        size_t pw_len, sid_len;
        int rc;
    } cases[] = {{255, 64, 0}, {256, 64, -1}, {255, 65, -1}, {0, 0, 0}};
    std::string pw(256, 'p'), sid(65, 's');
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pw_len << "/" << c.sid_len);
        qix_cpace ctx;
        uint8_t y[32];
        EXPECT_EQ(c.rc, qix_cpace_start(&ctx, pw.data(), c.pw_len, sid.data(), c.sid_len, y));
    }
    // The longest inputs still agree.
    uint8_t ka[32], kb[32];
    ASSERT_EQ(0, exchange({pw255, sid64, 1}, {pw255, sid64, 0}, ka, kb));
    EXPECT_EQ(0, memcmp(ka, kb, 32));
}

TEST(Cpace, LowOrderPeerShareRefused)
{
    std::vector<std::vector<uint8_t>> shares = {
        std::vector<uint8_t>(32, 0),                         // 0
        [] { std::vector<uint8_t> v(32, 0); v[0] = 1; return v; }(), // 1: order 4
        [] { std::vector<uint8_t> v(32, 0xff); v[0] = 0xed; v[31] = 0x7f; return v; }(), // p = 0
    };
    for (auto &s : shares) {
        qix_cpace ctx;
        uint8_t y[32], key[32];
        ASSERT_EQ(0, qix_cpace_start(&ctx, "pw", 2, "sid", 3, y));
        EXPECT_EQ(-1, qix_cpace_finish(&ctx, s.data(), 1, key));
        uint8_t zero[32] = {};
        EXPECT_EQ(0, memcmp(ctx.scalar, zero, 32)); // no usable secret left
    }
}

// A finished (or never started) context holds no scalar; a second finish must not quietly
// derive a key from the wiped one.
TEST(Cpace, FinishRunsOnce)
{
    qix_cpace a, b;
    uint8_t ya[32], yb[32], k1[32], k2[32];
    ASSERT_EQ(0, qix_cpace_start(&a, "pw", 2, "sid", 3, ya));
    ASSERT_EQ(0, qix_cpace_start(&b, "pw", 2, "sid", 3, yb));
    ASSERT_EQ(0, qix_cpace_finish(&a, yb, 1, k1));
    EXPECT_EQ(-1, qix_cpace_finish(&a, yb, 1, k2));
    qix_cpace fresh = {};
    EXPECT_EQ(-1, qix_cpace_finish(&fresh, yb, 1, k2));
}

// With fixed scalars the shares and key are reproducible, and they follow the documented layout
// (generator hash, map, X25519, keyed session-key hash) byte for byte: another build must derive
// the same key from the same password.
TEST(Cpace, FixedScalarsFollowLayout)
{
    const char pw[] = "correct horse", sid[] = "sid-0123456789";
    uint8_t sa[32], sb[32];
    for (int i = 0; i < 32; i++)
        sa[i] = (uint8_t)(i + 1), sb[i] = (uint8_t)(0xa0 ^ i);

    qix_cpace a, b;
    uint8_t ya[32], yb[32], ka[32], kb[32];
    ASSERT_EQ(0, qix_cpace_start_fixed(&a, pw, strlen(pw), sid, strlen(sid), sa, ya));
    ASSERT_EQ(0, qix_cpace_start_fixed(&b, pw, strlen(pw), sid, strlen(sid), sb, yb));
    ASSERT_EQ(0, qix_cpace_finish(&a, yb, 1, ka));
    ASSERT_EQ(0, qix_cpace_finish(&b, ya, 0, kb));
    EXPECT_EQ(0, memcmp(ka, kb, 32));

    std::vector<uint8_t> in = {'q', 'i', 'x', '-', 'c', 'p', 'a', 'c', 'e', '-', 'v', '1'};
    in.push_back((uint8_t)strlen(pw));
    in.insert(in.end(), pw, pw + strlen(pw));
    in.push_back((uint8_t)strlen(sid));
    in.insert(in.end(), sid, sid + strlen(sid));
    uint8_t hash[32], g[32], y[32], k[32], key[32];
    crypto_generichash(hash, 32, in.data(), in.size(), nullptr, 0);
    qix_elligator_map(g, hash);
    ASSERT_EQ(0, crypto_scalarmult(y, sa, g));
    EXPECT_EQ(0, memcmp(y, ya, 32));
    ASSERT_EQ(0, crypto_scalarmult(k, sa, yb));

    std::string isk = "qix-cpace-isk-v1";
    std::vector<uint8_t> msg(isk.begin(), isk.end());
    msg.insert(msg.end(), sid, sid + strlen(sid));
    msg.insert(msg.end(), ya, ya + 32);
    msg.insert(msg.end(), yb, yb + 32);
    crypto_generichash(key, 32, msg.data(), msg.size(), k, 32);
    EXPECT_EQ(0, memcmp(key, ka, 32));

    // Same scalar, same inputs: same share.
    uint8_t again[32];
    ASSERT_EQ(0, qix_cpace_start_fixed(&a, pw, strlen(pw), sid, strlen(sid), sa, again));
    EXPECT_EQ(0, memcmp(again, ya, 32));
}

} // namespace cpace_test
