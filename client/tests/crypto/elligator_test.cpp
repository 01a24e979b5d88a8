// Field arithmetic modulo 2^255 - 19 against a slow big-integer model, and the Elligator 2 map
// against the published vectors and the model.
#include "crypto/elligator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace elligator_test {

namespace {

// ---- the model: plain 512-bit integers, reduced by schoolbook long division -------------------

struct big {
    // Sixteen words are enough for the full 512-bit product of two 256-bit values. The zero
    // initialiser matters because from_bytes, mul and small write or OR into only some of the
    // words.
    std::array<uint32_t, 16> w{}; // little-endian words
};

// Bit 255 is cleared by default, as the field decoding ignores it, so the result stays below 2^255
// but may still be P or above.
big from_bytes(const uint8_t b[32], bool drop_top_bit = true)
{
    big x;
    for (int i = 0; i < 32; i++)
        x.w[i / 4] |= (uint32_t)b[i] << (8 * (i % 4));
    if (drop_top_bit)
        x.w[7] &= 0x7fffffff;
    return x;
}

// Writes the low 256 bits and drops the rest, so callers pass values that are already reduced or
// at least below 2^256.
std::array<uint8_t, 32> to_bytes(const big &x)
{
    std::array<uint8_t, 32> b{};
    for (int i = 0; i < 32; i++)
        b[i] = (uint8_t)(x.w[i / 4] >> (8 * (i % 4)));
    return b;
}

int cmp(const big &a, const big &b)
{
    for (int i = 15; i >= 0; i--)
        if (a.w[i] != b.w[i])
            return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

// A carry out of the top word is lost. That can't happen with the sums formed here, since mod
// keeps r below P and so doubles to less than 2^256.
big add(const big &a, const big &b)
{
    big r;
    uint64_t c = 0;
    for (int i = 0; i < 16; i++) {
        c += (uint64_t)a.w[i] + b.w[i];
        r.w[i] = (uint32_t)c;
        c >>= 32;
    }
    return r;
}

// A negative running value means a borrow: 0 - 1 leaves 0xffffffff in the word and passes -1 to
// the next one. With a < b the result would wrap modulo 2^512.
big sub(const big &a, const big &b) // a >= b
{
    big r;
    int64_t c = 0;
    for (int i = 0; i < 16; i++) {
        c += (int64_t)a.w[i] - b.w[i];
        r.w[i] = (uint32_t)c;
        c = c < 0 ? -1 : 0;
    }
    return r;
}

big mul(const big &a, const big &b) // both below 2^256
{
    big r;
    for (int i = 0; i < 8; i++) {
        uint64_t c = 0;
        for (int j = 0; j < 8; j++) {
            // The sum can't overflow 64 bits: (2^32 - 1)^2 plus two terms of at most 2^32 - 1 is
            // exactly 2^64 - 1.
            c += (uint64_t)a.w[i] * b.w[j] + r.w[i + j];
            r.w[i + j] = (uint32_t)c;
            c >>= 32;
        }
        // Plain assignment is enough, because earlier rows reached no further than word i + 7.
        r.w[i + 8] = (uint32_t)c;
    }
    return r;
}

const big P = [] {
    big p;
    p.w.fill(0);
    for (int i = 0; i < 8; i++)
        p.w[i] = 0xffffffff;
    p.w[7] = 0x7fffffff;
    // 2^255 - 1 has 0xffffffff in its low word, and taking off 18 more gives 0xffffffed with no
    // borrow.
    p.w[0] = 0xffffffed;
    return p;
}();

// Feeds in the bits of x from the top, keeping r < P before each step. Doubling and adding a bit
// gives at most 2P - 1, so one subtraction restores the rule. For x = P + 1 the last step makes r
// = P + 1 and leaves 1.
big mod(const big &x)
{
    big r;
    for (int bit = 511; bit >= 0; bit--) {
        r = add(r, r);
        r.w[0] |= (x.w[bit / 32] >> (bit % 32)) & 1;
        if (cmp(r, P) >= 0)
            r = sub(r, P);
    }
    return r;
}

big small(uint32_t v)
{
    big x;
    x.w[0] = v;
    return x;
}

big addm(const big &a, const big &b) { return mod(add(a, b)); }
// P is added before subtracting to meet the a >= b precondition of sub, so 0 - 1 becomes P - 1
// instead of wrapping at 2^512.
big subm(const big &a, const big &b) { return mod(sub(add(mod(a), P), mod(b))); }
big mulm(const big &a, const big &b) { return mod(mul(mod(a), mod(b))); }
// Square-and-multiply from the top exponent bit down. The exponent is an ordinary integer below
// 2^256 and is not reduced; an exponent of 0 gives 1.
big powm(const big &a, const big &e)
{
    big r = small(1);
    for (int bit = 255; bit >= 0; bit--) {
        r = mulm(r, r);
        if ((e.w[bit / 32] >> (bit % 32)) & 1)
            r = mulm(r, a);
    }
    return r;
}

big half_p() // (p - 1) / 2
{
    big h = sub(P, small(1));
    // Going upwards, each word takes the low bit of the next one before that word is itself
    // shifted. P - 1 is even, so no bit is lost at the bottom.
    for (int i = 0; i < 15; i++)
        h.w[i] = (h.w[i] >> 1) | (h.w[i + 1] << 31);
    h.w[15] >>= 1;
    return h;
}

// ---- helpers --------------------------------------------------------------------------------

std::array<uint8_t, 32> canon(const qix_fe &f)
{
    std::array<uint8_t, 32> b;
    // Results are compared as encoded bytes, since different limb values can stand for the same
    // field element.
    qix_fe_tobytes(b.data(), &f);
    return b;
}

// Passes x on unreduced, so a sample such as P + 1 reaches qix_fe_frombytes in its non-canonical
// form.
qix_fe fe(const big &x)
{
    qix_fe f;
    qix_fe_frombytes(&f, to_bytes(x).data());
    return f;
}

// A fixed non-zero seed repeats the same sequence on each run; xorshift would stay at zero forever
// if started there. The state is shared, so the values a test gets depend on which tests ran
// before it.
uint64_t rng_state = 0x9e3779b97f4a7c15ULL;
uint64_t rng()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

big random_big()
{
    uint8_t b[32];
    for (auto &c : b)
        c = (uint8_t)rng();
    return from_bytes(b);
}

// Values at the limb and modulus boundaries, and a few random ones. All below 2^255, which is
// all that a 32-byte encoding with bit 255 ignored can carry; p and above are non-canonical.
std::vector<big> sample_values()
{
    std::vector<big> v = {small(0), small(1), small(2), small(19), small(486662)};
    big limb;
    limb.w[1] = 0x80000; // 2^51
    v.push_back(limb);
    v.push_back(sub(limb, small(1)));
    // The four values around the modulus must come out as P - 1, 0, 1 and 18 after reduction.
    v.push_back(sub(P, small(1)));
    v.push_back(P);
    v.push_back(add(P, small(1)));
    v.push_back(add(P, small(18))); // 2^255 - 1
    big top;
    top.w[7] = 0x40000000; // 2^254
    v.push_back(top);
    for (int i = 0; i < 6; i++)
        v.push_back(random_big());
    return v;
}

// Reads two digits per byte and drops an odd last digit. A pair such as "zz" makes std::stoi
// throw, which fails the test.
std::vector<uint8_t> hex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The model of the map, written straight from the curve equation.
std::array<uint8_t, 32> model_map(const uint8_t rep[32])
{
    uint8_t r_bytes[32];
    memcpy(r_bytes, rep, 32);
    // Both top bits go, leaving a representative below 2^254.
    r_bytes[31] &= 0x3f;
    big r = from_bytes(r_bytes), A = small(486662), one = small(1);
    big d = addm(one, mulm(small(2), mulm(r, r)));
    // w = -A / (1 + 2r^2), with the inverse taken as d^(p-2) by Fermat. d can't be zero, because
    // -1/2 is not a square modulo p.
    big w = subm(small(0), mulm(A, powm(d, sub(P, small(2)))));
    // The right-hand side of the curve equation v^2 = u^3 + A u^2 + u, evaluated at u = w.
    big g = addm(addm(mulm(w, mulm(w, w)), mulm(A, mulm(w, w))), w);
    big chi = powm(g, half_p());
    // If g is a square, w is already on the curve. Otherwise the other candidate, -w - A, is,
    // because the two values of g differ by a non-square factor.
    big u = cmp(chi, one) == 0 ? w : subm(subm(small(0), w), A);
    return to_bytes(u);
}

} // namespace

TEST(Field, MatchesModel)
{
    std::vector<big> vals = sample_values();
    for (const big &a : vals) {
        qix_fe fa = fe(a);
        EXPECT_EQ(canon(fa), to_bytes(mod(a))); // frombytes/tobytes reduce non-canonical input
        qix_fe h;
        qix_fe_sq(&h, &fa);
        EXPECT_EQ(canon(h), to_bytes(mulm(a, a)));
        // Takes ordered pairs, 18 by 18, so subtraction meets both a - b and b - a, and each value
        // also meets itself.
        for (const big &b : vals) {
            qix_fe fb = fe(b);
            qix_fe_add(&h, &fa, &fb);
            EXPECT_EQ(canon(h), to_bytes(addm(a, b)));
            qix_fe_sub(&h, &fa, &fb);
            EXPECT_EQ(canon(h), to_bytes(subm(a, b)));
            qix_fe_mul(&h, &fa, &fb);
            EXPECT_EQ(canon(h), to_bytes(mulm(a, b)));
        }
    }
}

// Long chains feed outputs back as inputs, so limbs that an operation leaves above 51 bits meet
// every other operation.
TEST(Field, ChainsMatchModel)
{
    for (int round = 0; round < 4; round++) {
        big x = random_big(), y = random_big();
        // The first round starts at the edge, from P - 1 and the non-canonical 2^255 - 1; the
        // other three start from random values.
        if (round == 0)
            x = sub(P, small(1)), y = add(P, small(18));
        qix_fe fx = fe(x), fy = fe(y), t;
        for (int i = 0; i < 200; i++) {
            // Each operation runs 50 times per round, with most outputs written over an input, so
            // aliasing is tested too. The model reduces after each step, while fx and fy keep
            // whatever limbs the operations leave.
            switch (i % 4) {
            case 0: qix_fe_mul(&fx, &fx, &fy); x = mulm(x, y); break;
            case 1: qix_fe_sub(&fx, &fx, &fy); x = subm(x, y); break;
            case 2: qix_fe_add(&fy, &fy, &fx); y = addm(y, x); break;
            case 3:
                qix_fe_sub(&t, &fy, &fx);
                qix_fe_sq(&fy, &t);
                y = mulm(subm(y, x), subm(y, x));
                break;
            }
        }
        EXPECT_EQ(canon(fx), to_bytes(mod(x)));
        EXPECT_EQ(canon(fy), to_bytes(mod(y)));
    }
}

TEST(Field, InvertAndChi)
{
    big half = half_p();
    for (const big &a : sample_values()) {
        qix_fe fa = fe(a), h;
        qix_fe_invert(&h, &fa);
        big inv = from_bytes(canon(h).data());
        // P counts as zero as well as 0 itself. Zero has no inverse, so the product expected there
        // is 0 instead of 1.
        bool zero = cmp(mod(a), small(0)) == 0;
        EXPECT_EQ(to_bytes(mulm(a, inv)), to_bytes(small(zero ? 0 : 1)));

        // a^2 is a square and 2 a^2 is not (2 is a non-square modulo p).
        big sq = mulm(a, a), nsq = mulm(small(2), sq);
        qix_fe fsq = fe(sq), fnsq = fe(nsq);
        qix_fe_chi(&h, &fsq);
        EXPECT_EQ(canon(h), to_bytes(small(zero ? 0 : 1)));
        qix_fe_chi(&h, &fnsq);
        // The character of a non-square is -1, which encodes as P - 1.
        EXPECT_EQ(canon(h), to_bytes(zero ? small(0) : sub(P, small(1))));
    }
    for (int i = 0; i < 3; i++) {
        big a = random_big();
        qix_fe fa = fe(a), h;
        qix_fe_chi(&h, &fa);
        // Euler's criterion: a^((p-1)/2) is 1 for a square, P - 1 for a non-square and 0 for zero,
        // so the model needs no separate case.
        EXPECT_EQ(canon(h), to_bytes(powm(mod(a), half)));
    }
}

TEST(Elligator, PublishedVectors)
{
    std::ifstream f(qixtest::vector_path("elligator-direct.txt"));
    ASSERT_TRUE(f.good());
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) {
        // Strips trailing colons and white space, a carriage return included. The cast is needed
        // because isspace is undefined for negative char values.
        while (!line.empty() && (line.back() == ':' || isspace((unsigned char)line.back())))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    // Lines pair up as representative, then expected u. An odd count would shift the pairs.
    ASSERT_EQ(0u, lines.size() % 2);
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); i += 2) {
        SCOPED_TRACE(lines[i]);
        std::vector<uint8_t> rep = hex(lines[i]), want = hex(lines[i + 1]);
        ASSERT_EQ(32u, rep.size());
        ASSERT_EQ(32u, want.size());
        uint8_t u[32];
        for (uint8_t top : {0x00, 0x40, 0x80, 0xc0}) { // the top two bits are ignored
            // Clears the two bits before setting them, so a last byte of 0x7f is tried as 0x3f,
            // 0x7f, 0xbf and 0xff, all with the same expected result.
            rep[31] = (uint8_t)((rep[31] & 0x3f) | top);
            qix_elligator_map(u, rep.data());
            EXPECT_EQ(std::vector<uint8_t>(u, u + 32), want);
        }
    }
}

TEST(Elligator, MatchesModel)
{
    std::vector<std::array<uint8_t, 32>> reps(6);
    reps[0].fill(0);   // r = 0
    reps[1].fill(0xff); // r = 2^254 - 1 after masking
    for (size_t i = 2; i < reps.size(); i++)
        for (auto &c : reps[i])
            c = (uint8_t)rng();
    for (auto &rep : reps) {
        uint8_t u[32];
        qix_elligator_map(u, rep.data());
        auto want = model_map(rep.data());
        EXPECT_EQ(0, memcmp(u, want.data(), 32));
    }
}

} // namespace elligator_test
