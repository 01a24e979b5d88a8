// Field arithmetic modulo 2^255 - 19 in 5 x 51-bit limbs, and the Elligator 2 direct map.
//
// Constant time: exponents are public constants, the only choice on a secret value is a masked
// conditional move, and limb products go through 128-bit integers without data-dependent paths.
#include "crypto/elligator.h"

#include <cstring>

#include "crypto/crypto.h"
#include "platform/bytes.h"

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t MASK51 = (1ULL << 51) - 1;
constexpr uint64_t CURVE_A = 486662; // y^2 = x^3 + A x^2 + x

// 4p in limbs: added before a subtraction so that no limb goes below zero.
constexpr uint64_t FOUR_P0 = 4 * ((1ULL << 51) - 19), FOUR_PN = 4 * MASK51;

// One carry pass: limbs 1..4 below 2^51, limb 0 below 2^51 + 19 * 2^13.
void carry(qix_fe *h)
{
    uint64_t *v = h->v;
    for (int i = 0; i < 4; i++) {
        v[i + 1] += v[i] >> 51;
        v[i] &= MASK51;
    }
    v[0] += 19 * (v[4] >> 51);
    v[4] &= MASK51;
}

void carry_wide(qix_fe *h, const u128 r[5])
{
    uint64_t c;
    u128 t[5] = {r[0], r[1], r[2], r[3], r[4]};
    for (int i = 0; i < 4; i++) {
        t[i + 1] += (uint64_t)(t[i] >> 51);
        h->v[i] = (uint64_t)t[i] & MASK51;
    }
    c = (uint64_t)(t[4] >> 51);
    h->v[4] = (uint64_t)t[4] & MASK51;
    h->v[0] += 19 * c;
    h->v[1] += h->v[0] >> 51;
    h->v[0] &= MASK51;
    qix_wipe(t, sizeof t);
}

void fe_set(qix_fe *h, uint64_t small)
{
    memset(h, 0, sizeof *h);
    h->v[0] = small;
}

// h = f when flag is 1, unchanged when 0.
void fe_cmov(qix_fe *h, const qix_fe *f, uint64_t flag)
{
    uint64_t mask = 0 - flag;
    for (int i = 0; i < 5; i++)
        h->v[i] ^= mask & (h->v[i] ^ f->v[i]);
}

// 1 when f is 1 modulo p, else 0.
uint64_t fe_is_one(const qix_fe *f)
{
    uint8_t a[QIX_FE_BYTES], one[QIX_FE_BYTES] = {1};
    qix_fe_tobytes(a, f);
    uint64_t r = (uint64_t)(1 - qix_ct_eq(a, one, sizeof a));
    qix_wipe(a, sizeof a);
    return r;
}

// h = f^e for a public 255-bit exponent e (little-endian bytes).
void fe_pow(qix_fe *h, const qix_fe *f, const uint8_t e[QIX_FE_BYTES])
{
    qix_fe acc;
    fe_set(&acc, 1);
    for (int bit = 254; bit >= 0; bit--) {
        qix_fe_sq(&acc, &acc);
        if ((e[bit / 8] >> (bit % 8)) & 1) // the exponent is a constant, not a secret
            qix_fe_mul(&acc, &acc, f);
    }
    *h = acc;
    qix_wipe(&acc, sizeof acc);
}

// p - 2 = 2^255 - 21 and (p - 1) / 2 = 2^254 - 10, little-endian.
const uint8_t EXP_P_MINUS_2[QIX_FE_BYTES] = {
    0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
const uint8_t EXP_HALF_P_MINUS_1[QIX_FE_BYTES] = {
    0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};

} // namespace

void qix_fe_frombytes(qix_fe *h, const uint8_t s[QIX_FE_BYTES])
{
    h->v[0] = load64_le(s) & MASK51;
    h->v[1] = (load64_le(s + 6) >> 3) & MASK51;
    h->v[2] = (load64_le(s + 12) >> 6) & MASK51;
    h->v[3] = (load64_le(s + 19) >> 1) & MASK51;
    h->v[4] = (load64_le(s + 24) >> 12) & MASK51;
}

void qix_fe_tobytes(uint8_t s[QIX_FE_BYTES], const qix_fe *f)
{
    qix_fe h = *f;
    carry(&h);
    carry(&h);
    // Now h < 2^255 + 2^52 < 2p. q = 1 exactly when h >= p, that is when h + 19 >= 2^255.
    uint64_t q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; i++)
        q = (h.v[i] + q) >> 51;
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; i++) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= MASK51;
    }
    h.v[4] &= MASK51; // drops the 2^255 that h + 19q carried when q = 1
    store64_le(s, h.v[0] | h.v[1] << 51);
    store64_le(s + 8, h.v[1] >> 13 | h.v[2] << 38);
    store64_le(s + 16, h.v[2] >> 26 | h.v[3] << 25);
    store64_le(s + 24, h.v[3] >> 39 | h.v[4] << 12);
    qix_wipe(&h, sizeof h);
}

void qix_fe_add(qix_fe *h, const qix_fe *f, const qix_fe *g)
{
    for (int i = 0; i < 5; i++)
        h->v[i] = f->v[i] + g->v[i];
    carry(h);
}

void qix_fe_sub(qix_fe *h, const qix_fe *f, const qix_fe *g)
{
    // Carry g first so each of its limbs is below the matching limb of 4p.
    qix_fe t = *g;
    carry(&t);
    h->v[0] = f->v[0] + FOUR_P0 - t.v[0];
    for (int i = 1; i < 5; i++)
        h->v[i] = f->v[i] + FOUR_PN - t.v[i];
    carry(h);
    qix_wipe(&t, sizeof t);
}

void qix_fe_mul(qix_fe *h, const qix_fe *f, const qix_fe *g)
{
    const uint64_t *a = f->v, *b = g->v;
    uint64_t b19[5];
    for (int i = 0; i < 5; i++)
        b19[i] = 19 * b[i];
    u128 r[5];
    r[0] = (u128)a[0] * b[0] + (u128)a[1] * b19[4] + (u128)a[2] * b19[3] + (u128)a[3] * b19[2] +
           (u128)a[4] * b19[1];
    r[1] = (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * b19[4] + (u128)a[3] * b19[3] +
           (u128)a[4] * b19[2];
    r[2] = (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0] + (u128)a[3] * b19[4] +
           (u128)a[4] * b19[3];
    r[3] = (u128)a[0] * b[3] + (u128)a[1] * b[2] + (u128)a[2] * b[1] + (u128)a[3] * b[0] +
           (u128)a[4] * b19[4];
    r[4] = (u128)a[0] * b[4] + (u128)a[1] * b[3] + (u128)a[2] * b[2] + (u128)a[3] * b[1] +
           (u128)a[4] * b[0];
    carry_wide(h, r);
    qix_wipe(r, sizeof r);
    qix_wipe(b19, sizeof b19);
}

void qix_fe_sq(qix_fe *h, const qix_fe *f)
{
    qix_fe_mul(h, f, f);
}

void qix_fe_invert(qix_fe *h, const qix_fe *f)
{
    fe_pow(h, f, EXP_P_MINUS_2);
}

void qix_fe_chi(qix_fe *h, const qix_fe *f)
{
    fe_pow(h, f, EXP_HALF_P_MINUS_1);
}

// With the non-square 2 and r the representative:
//   w = -A / (1 + 2 r^2)            (1 + 2 r^2 is never 0: -1/2 is not a square)
//   e = chi(w^3 + A w^2 + w)        (never 0: A^2 - 4 is not a square)
//   u = w when e = 1, else -w - A
void qix_elligator_map(uint8_t u[QIX_FE_BYTES], const uint8_t rep[QIX_FE_BYTES])
{
    uint8_t r_bytes[QIX_FE_BYTES];
    memcpy(r_bytes, rep, sizeof r_bytes);
    r_bytes[31] &= 0x3f; // representatives are 254 bits

    struct {
        qix_fe r, t, w, g, a, one, zero, alt;
    } x;
    fe_set(&x.a, CURVE_A);
    fe_set(&x.one, 1);
    fe_set(&x.zero, 0);
    qix_fe_frombytes(&x.r, r_bytes);

    qix_fe_sq(&x.t, &x.r);
    qix_fe_add(&x.t, &x.t, &x.t);   // 2 r^2
    qix_fe_add(&x.t, &x.t, &x.one); // 1 + 2 r^2
    qix_fe_invert(&x.t, &x.t);
    qix_fe_mul(&x.w, &x.t, &x.a);
    qix_fe_sub(&x.w, &x.zero, &x.w); // w = -A / (1 + 2 r^2)

    qix_fe_add(&x.g, &x.w, &x.a);
    qix_fe_mul(&x.g, &x.g, &x.w);
    qix_fe_add(&x.g, &x.g, &x.one);
    qix_fe_mul(&x.g, &x.g, &x.w); // w (w (w + A) + 1) = w^3 + A w^2 + w
    qix_fe_chi(&x.t, &x.g);
    uint64_t square = fe_is_one(&x.t);

    qix_fe_sub(&x.alt, &x.zero, &x.w);
    qix_fe_sub(&x.alt, &x.alt, &x.a); // -w - A
    fe_cmov(&x.alt, &x.w, square);
    qix_fe_tobytes(u, &x.alt);

    qix_wipe(&x, sizeof x);
    qix_wipe(r_bytes, sizeof r_bytes);
}
