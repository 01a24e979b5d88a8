// The erasure code on its own: field arithmetic against a slow model, the vector kernels against
// the byte-wise reference, symbols, the loss arithmetic, and the decoding bound of a full block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "anliu/anl_fec.h"

namespace {

// Carry-less multiplication reduced by x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t slow_mul(uint8_t a, uint8_t b)
{
    uint32_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b >> i & 1)
            r ^= (uint32_t)a << i;
    for (int i = 15; i >= 8; i--)
        if (r >> i & 1)
            r ^= 0x11du << (i - 8);
    return (uint8_t)r;
}

using sym = std::vector<uint8_t>;

} // namespace

TEST(FecCodec, FieldAgreesWithTheSlowModel)
{
    for (uint32_t a = 0; a < 256; a++)
        for (uint32_t b = 0; b < 256; b++)
            ASSERT_EQ(gf_mul((uint8_t)a, (uint8_t)b), slow_mul((uint8_t)a, (uint8_t)b)) << a << " " << b;
    for (uint32_t a = 1; a < 256; a++)
        EXPECT_EQ(gf_mul((uint8_t)a, gf_inv((uint8_t)a)), 1) << a;
    // C[r][i] = 1 / ((64 + r) ^ i): never 0, and C[0][0] is the inverse of 64.
    EXPECT_EQ(slow_mul(fec_coef(0, 0), 64), 1);
    for (uint32_t r = 0; r < FEC_MAX_REPAIR; r++)
        for (uint32_t i = 0; i < FEC_MAX_SRC; i++) {
            ASSERT_NE(fec_coef(r, i), 0);
            ASSERT_EQ(slow_mul(fec_coef(r, i), (uint8_t)((64 + r) ^ i)), 1);
        }
}

TEST(FecCodec, KernelsMatchTheReferenceAtEveryLengthAndAlignment)
{
    std::mt19937 rng(5);
    std::vector<uint8_t> src(700), a(700), b(700);
    for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 255u, 511u, 600u}) {
        for (uint32_t off = 0; off < 4; off++) {
            for (uint32_t c : {0u, 1u, 2u, 0x1du, 0x8eu, 255u, (uint32_t)(rng() % 256)}) {
                for (auto &x : src)
                    x = (uint8_t)rng();
                for (size_t i = 0; i < a.size(); i++)
                    a[i] = b[i] = (uint8_t)rng();
                gf_mul_add(a.data() + off, src.data() + 3 - off % 3, len, (uint8_t)c);
                gf_mul_add_ref(b.data() + off, src.data() + 3 - off % 3, len, (uint8_t)c);
                ASSERT_EQ(a, b) << "len " << len << " off " << off << " c " << c;
            }
        }
    }
}

TEST(FecCodec, InversionFindsSingularMatrices)
{
    uint8_t m[4] = {3, 6, 3, 6}; // equal rows
    EXPECT_EQ(gf_invert(m, 2), -1);
    uint8_t z[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1}; // needs a row swap
    ASSERT_EQ(gf_invert(z, 3), 0);
    const uint8_t want[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(z, want, 9), 0);
    // Every square submatrix of the Cauchy matrix inverts.
    std::mt19937 rng(9);
    for (int t = 0; t < 200; t++) {
        uint32_t k = 1 + rng() % 16;
        std::vector<uint32_t> rows(16), cols(64);
        for (uint32_t i = 0; i < 16; i++)
            rows[i] = i;
        for (uint32_t i = 0; i < 64; i++)
            cols[i] = i;
        std::shuffle(rows.begin(), rows.end(), rng);
        std::shuffle(cols.begin(), cols.end(), rng);
        uint8_t mat[256], orig[256];
        for (uint32_t a = 0; a < k; a++)
            for (uint32_t b = 0; b < k; b++)
                mat[a * k + b] = orig[a * k + b] = fec_coef(rows[a], cols[b]);
        ASSERT_EQ(gf_invert(mat, k), 0);
        for (uint32_t a = 0; a < k; a++)
            for (uint32_t b = 0; b < k; b++) {
                uint8_t s = 0;
                for (uint32_t j = 0; j < k; j++)
                    s ^= gf_mul(orig[a * k + j], mat[j * k + b]);
                ASSERT_EQ(s, a == b ? 1 : 0);
            }
    }
}

TEST(FecCodec, OneSegmentWithOneRepairIsTheSymbolTimesTheInverseOf64)
{
    uint8_t s[40];
    const uint8_t pay[5] = {1, 2, 3, 4, 5};
    uint32_t n = fec_sym_build(s, 0, 0x60, 0x1234, pay, 5);
    ASSERT_EQ(n, 1u + 2 + 2 + 5);
    const uint8_t want[10] = {0x60, 0x34, 0x12, 5, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(memcmp(s, want, n), 0);
    const uint8_t *src[1] = {s};
    uint32_t len[1] = {n};
    uint8_t rep[10];
    fec_encode(rep, 0, src, len, 1, n);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(rep[i], slow_mul(s[i], fec_coef(0, 0)));
}

TEST(FecCodec, SymbolsRoundTripAndRefuseMalformedBytes)
{
    struct row {
        uint32_t frag;
        uint8_t flags;
        uint32_t frame, len, sym_len;
    } rows[] = {
        {0, 0, 0, 0, 3},            // lead, length
        {30, 0x40, 7, 3, 8},        // no extension below 31
        {31, 0x40, 9, 2, 8},        // extension 0
        {31 + 200, 0, 0, 1, 6},     // two extension bytes
        {32767, 0x60, 65535, 9, 17},
    };
    for (auto &r : rows) {
        std::vector<uint8_t> pay(r.len, 0xab), s(r.len + FEC_SYM_MAX_HDR + 4, 0);
        uint32_t n = fec_sym_build(s.data(), r.frag, r.flags, r.frame, pay.data(), r.len);
        EXPECT_EQ(n, r.sym_len) << r.frag;
        fec_sym_view v{};
        ASSERT_EQ(fec_sym_parse(s.data(), n + 4, &v), 0) << r.frag; // padding after it is fine
        EXPECT_EQ(v.frag, r.frag);
        EXPECT_EQ(v.flags, r.flags);
        EXPECT_EQ(v.frame_no, r.frame);
        EXPECT_EQ(v.len, r.len);
        ASSERT_LT(fec_sym_parse(s.data(), n - 1, &v), 0) << "cut " << r.frag;
    }
    const std::vector<sym> bad = {
        {0x1f, 0x80, 0x80, 0x80, 0, 0},      // extension without an end
        {0x1f, 0xff, 0xff, 0x01, 0, 0},      // fragment index above 32767
        {0x20, 0, 0},                        // key mark without a frame start
        {0x00, 5, 0, 1, 2},                  // length beyond the symbol
        {0x00, 0},                           // too short
    };
    for (auto &b : bad) {
        fec_sym_view v{};
        EXPECT_LT(fec_sym_parse(b.data(), (uint32_t)b.size(), &v), 0);
    }
}

TEST(FecCodec, BinomialTail)
{
    const uint64_t one = 1ull << 32;
    EXPECT_EQ(fec_binom_at_most(10, 10, 0, 15), one);
    EXPECT_EQ(fec_binom_at_most(10, 0, 0, 15), one);
    // (1 - 1/2)^2 + 2 (1/2)(1/2) = 3/4 for at most one of two lost.
    EXPECT_NEAR((double)fec_binom_at_most(2, 1, 32768, 15) / one, 0.75, 1e-6);
    // 10% loss, 20 packets: at most 2 lost is 0.6769, at most 5 is 0.9887.
    EXPECT_NEAR((double)fec_binom_at_most(20, 2, 6554, 15) / one, 0.6769, 1e-3);
    EXPECT_NEAR((double)fec_binom_at_most(20, 5, 6554, 15) / one, 0.9887, 1e-3);
    // The terms are capped.
    EXPECT_LT(fec_binom_at_most(20, 5, 6554, 2), fec_binom_at_most(20, 5, 6554, 15));
}

// A full block of 64 sources and 16 repairs: any 16 of the 80 symbols may go missing and the
// sources come back exactly; at 17 the repairs left are always one short.
TEST(FecCodec, UpToSixteenErasuresOfAFullBlockAlwaysDecode)
{
    std::mt19937 rng(77);
    for (int trial = 0; trial < 400; trial++) {
        std::vector<sym> src(64);
        std::vector<const uint8_t *> sp(64);
        std::vector<uint32_t> sl(64);
        uint32_t sym_len = 0;
        for (uint32_t i = 0; i < 64; i++) {
            std::vector<uint8_t> pay(rng() % 1200);
            for (auto &x : pay)
                x = (uint8_t)rng();
            src[i].resize(pay.size() + FEC_SYM_MAX_HDR);
            sl[i] = fec_sym_build(src[i].data(), rng() % 40, i % 5 ? 0 : 0x40, i, pay.data(), (uint32_t)pay.size());
            src[i].resize(sl[i]);
            sp[i] = src[i].data();
            sym_len = std::max(sym_len, sl[i]);
        }
        std::vector<sym> rep(16, sym(sym_len));
        for (uint32_t r = 0; r < 16; r++)
            fec_encode(rep[r].data(), r, sp.data(), sl.data(), 64, sym_len);

        uint32_t erasures = trial % 2 ? 16 : 1 + rng() % 16;
        if (trial % 7 == 0)
            erasures = 17;
        std::vector<uint32_t> all(80);
        for (uint32_t i = 0; i < 80; i++)
            all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        std::vector<bool> gone(80, false);
        for (uint32_t i = 0; i < erasures; i++)
            gone[all[i]] = true;

        std::vector<uint32_t> miss, rows;
        std::vector<const uint8_t *> known(sp);
        for (uint32_t i = 0; i < 64; i++)
            if (gone[i]) {
                miss.push_back(i);
                known[i] = nullptr;
            }
        for (uint32_t r = 0; r < 16; r++)
            if (!gone[64 + r])
                rows.push_back(r);
        if (erasures > 16) {
            ASSERT_LT(rows.size(), miss.size()) << trial;
            continue;
        }
        ASSERT_GE(rows.size(), miss.size()) << trial;
        if (miss.empty())
            continue;
        uint32_t k = (uint32_t)miss.size();
        std::vector<sym> work(k), out(k, sym(sym_len));
        std::vector<uint8_t *> wp(k), op(k);
        for (uint32_t j = 0; j < k; j++) {
            work[j] = rep[rows[j]];
            wp[j] = work[j].data();
            op[j] = out[j].data();
        }
        ASSERT_EQ(fec_recover(64, known.data(), sl.data(), miss.data(), k, rows.data(), wp.data(), sym_len, op.data()),
                  0);
        for (uint32_t j = 0; j < k; j++) {
            sym want = src[miss[j]];
            want.resize(sym_len, 0);
            ASSERT_EQ(out[j], want) << "trial " << trial << " position " << miss[j];
        }
    }
}
