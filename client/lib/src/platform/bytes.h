// Load and store helpers for wire formats: explicit widths and byte orders, no alignment needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// Builds integers from single bytes with shifts and splits them the same way, so results do not
// depend on the host's byte order; no function takes a length, so the caller must provide all the
// bytes of the width.
static inline uint16_t load16_le(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint16_t load16_be(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t load32_le(const uint8_t *p)
{
    // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24
    // would not fit.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint32_t load32_be(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline uint64_t load64_le(const uint8_t *p)
{
    return (uint64_t)load32_le(p) | ((uint64_t)load32_le(p + 4) << 32);
}
static inline uint64_t load64_be(const uint8_t *p)
{
    // Widened first: shifting a 32-bit value by 32 is undefined.
    return ((uint64_t)load32_be(p) << 32) | (uint64_t)load32_be(p + 4);
}
static inline void store16_le(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
static inline void store16_be(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static inline void store32_le(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
static inline void store32_be(uint8_t *p, uint32_t v)
{
    // Each cast keeps the low 8 bits: 0x12345678 is stored as 12 34 56 78.
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}
static inline void store64_le(uint8_t *p, uint64_t v) { store32_le(p, (uint32_t)v); store32_le(p + 4, (uint32_t)(v >> 32)); }
// The high half goes first; the cast of v drops its upper 32 bits.
static inline void store64_be(uint8_t *p, uint64_t v) { store32_be(p, (uint32_t)(v >> 32)); store32_be(p + 4, (uint32_t)v); }
