// Keys and times shared by the certificate, server-list and grant tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/cert.h"
#include "mint.h"

namespace certtest {

// Platform time of the fixtures, in seconds.
constexpr int64_t NOW = 1767225600;

struct Key {
    uint8_t pk[32];
    uint8_t sk[64];
};

// A key from a seed of one repeated byte with n in its first four bytes (little-endian).
inline Key make_key(uint8_t fill, uint32_t n = 0)
{
    uint8_t seed[32];
    memset(seed, fill, sizeof seed);
    memcpy(seed, &n, sizeof n);
    Key k;
    qix_mint_keypair(k.pk, k.sk, seed);
    return k;
}

inline qix_mint_cert_opts cert_opts(uint8_t role, const Key &subject, uint16_t role_mask = 0)
{
    qix_mint_cert_opts c = {};
    c.role = role;
    c.subject_a = 0x1111222233334444ull;
    c.subject_b = 123456789;
    c.not_before = (uint32_t)(NOW - 1000);
    c.not_after = (uint32_t)(NOW + 1000);
    c.role_mask = role_mask;
    memcpy(c.pub1, subject.pk, 32);
    memset(c.pub2, 0x5a, 32);
    return c;
}

inline std::vector<uint8_t> mint(const qix_mint_cert_opts &c, const Key &signer)
{
    std::vector<uint8_t> out(QIX_CERT_MAX + 64);
    int n = qix_mint_cert(out.data(), out.size(), &c, signer.sk);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Root keys as the array of 32-byte keys that the chain functions take.
struct Roots {
    std::vector<uint8_t> keys;
    explicit Roots(const std::vector<const Key *> &ks)
    {
        for (const Key *k : ks)
            keys.insert(keys.end(), k->pk, k->pk + 32);
    }
    const uint8_t (*ptr() const)[32] { return reinterpret_cast<const uint8_t (*)[32]>(keys.data()); }
    size_t count() const { return keys.size() / 32; }
};

} // namespace certtest
