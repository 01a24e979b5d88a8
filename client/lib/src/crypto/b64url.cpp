// base64url without padding (the URL-safe alphabet: A-Z a-z 0-9 - _). Decoding is strict so that
// every byte string has exactly one accepted text: no padding, no whitespace, no + or /, and the
// spare low bits of a partial final group must be zero.
#include <array>
#include <cstring>

#include "crypto/crypto.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t BAD = 0xff;

constexpr std::array<uint8_t, 256> make_rev()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = BAD;
    for (int i = 0; i < 64; i++)
        t[(uint8_t)ALPHABET[i]] = (uint8_t)i;
    return t;
}
constexpr std::array<uint8_t, 256> REV = make_rev();

} // namespace

size_t qix_b64url_encode(const void *in, size_t len, char *out)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = ((uint32_t)p[i] << 16) | ((uint32_t)p[i + 1] << 8) | p[i + 2];
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = ALPHABET[(v >> 6) & 63];
        *o++ = ALPHABET[v & 63];
    }
    size_t rest = len - i;
    if (rest > 0) {
        uint32_t v = (uint32_t)p[i] << 16;
        if (rest == 2)
            v |= (uint32_t)p[i + 1] << 8;
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        if (rest == 2)
            *o++ = ALPHABET[(v >> 6) & 63];
    }
    *o = '\0';
    return (size_t)(o - out);
}

int qix_b64url_decode(const char *text, size_t len, uint8_t *out, size_t out_size)
{
    size_t tail = len % 4;
    if (tail == 1)
        return -1;
    size_t need = len / 4 * 3 + (tail ? tail - 1 : 0);
    if (need > out_size || need > (size_t)INT32_MAX)
        return -1;

    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
    uint8_t *o = out;
    uint8_t bad = 0; // any character outside the alphabet sets the high bit
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint8_t a = REV[t[i]], b = REV[t[i + 1]], c = REV[t[i + 2]], d = REV[t[i + 3]];
        bad |= a | b | c | d;
        uint32_t v = ((uint32_t)a << 18) | ((uint32_t)b << 12) | ((uint32_t)c << 6) | d;
        *o++ = (uint8_t)(v >> 16);
        *o++ = (uint8_t)(v >> 8);
        *o++ = (uint8_t)v;
    }
    if (tail > 0) {
        uint8_t a = REV[t[i]], b = REV[t[i + 1]], c = tail == 3 ? REV[t[i + 2]] : 0;
        bad |= a | b | c;
        uint32_t v = ((uint32_t)a << 18) | ((uint32_t)b << 12) | ((uint32_t)c << 6);
        // Bits below the last whole byte must be zero: 4 of them after 2 characters, 2 after 3.
        uint32_t spare = tail == 2 ? (v & 0xffff) : (v & 0xff);
        if (spare != 0)
            bad |= 0x80;
        *o++ = (uint8_t)(v >> 16);
        if (tail == 3)
            *o++ = (uint8_t)(v >> 8);
    }
    if (bad & 0x80) {
        memset(out, 0, need);
        return -1;
    }
    return (int)need;
}
