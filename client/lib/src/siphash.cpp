// SipHash-2-4 with the 128-bit output: two compression rounds per 8-byte word, four
// finalisation rounds per output half. Keys the sealed datagrams' tags and the transport.
#include "crypto.h"
#include "platform/bytes.h"
#include "siv.h"

namespace {

inline uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

struct sip {
    uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t squeeze()
    {
        round();
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

} // namespace

void qix_siphash128(const uint8_t key[16], const void *data, size_t len, uint8_t out[16])
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint64_t k0 = load64_le(key), k1 = load64_le(key + 8);
    sip s = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
    s.v1 ^= 0xee; // the 128-bit variant

    size_t whole = len & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8)
        s.absorb(load64_le(p + i));

    // Last word: the remaining 0-7 bytes, the length's low byte on top.
    uint64_t b = (uint64_t)len << 56;
    for (size_t i = 0; i < (len & 7); i++)
        b |= (uint64_t)p[whole + i] << (8 * i);
    s.absorb(b);

    s.v2 ^= 0xee;
    store64_le(out, s.squeeze());
    s.v1 ^= 0xdd;
    store64_le(out + 8, s.squeeze());
    qix_wipe(&s, sizeof s);
}
