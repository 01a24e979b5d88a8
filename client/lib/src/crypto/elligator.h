// Arithmetic modulo p = 2^255 - 19 and the Elligator 2 direct map onto Curve25519
// (representative -> Montgomery u). Everything runs in constant time: no branch or table index
// depends on a field element's value.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t QIX_FE_BYTES = 32;

// A field element in five 51-bit limbs, little-endian. Limbs may exceed 51 bits between
// operations; every operation accepts the outputs of every other.
struct qix_fe {
    uint64_t v[5];
};

// Reads 32 little-endian bytes, ignoring bit 255 (values up to 2^255 - 1, not reduced).
void qix_fe_frombytes(qix_fe *h, const uint8_t s[QIX_FE_BYTES]);
// Writes the canonical encoding (fully reduced below p).
void qix_fe_tobytes(uint8_t s[QIX_FE_BYTES], const qix_fe *h);
void qix_fe_add(qix_fe *h, const qix_fe *f, const qix_fe *g);
void qix_fe_sub(qix_fe *h, const qix_fe *f, const qix_fe *g);
void qix_fe_mul(qix_fe *h, const qix_fe *f, const qix_fe *g);
void qix_fe_sq(qix_fe *h, const qix_fe *f);
// h = f^(p-2): the inverse of a non-zero f, and 0 for 0.
void qix_fe_invert(qix_fe *h, const qix_fe *f);
// h = f^((p-1)/2): 1 for a non-zero square, p-1 for a non-square, 0 for 0.
void qix_fe_chi(qix_fe *h, const qix_fe *f);

// Elligator 2 with the non-square 2: u for the representative rep (its top two bits ignored).
void qix_elligator_map(uint8_t u[QIX_FE_BYTES], const uint8_t rep[QIX_FE_BYTES]);
