// Keys of the certificate fuzz targets. The generator of their seed files signs with the same
// keys, so that the seeds carry valid signatures and lead the fuzzer past the signature checks.
// The targets also sign mutated bodies with them (fuzz_cert_sign), so that the code behind the
// checks runs on more than the seeds.
#pragma once
#include <cstdint>
#include <cstring>

#include "crypto/cert.h"
#include "mint.h"
#include "platform/bytes.h"

// Platform time the targets check validity windows against, in seconds.
constexpr int64_t FUZZ_CERT_NOW_S = 1767225600;

enum { FUZZ_KEY_ROOT = 0xa1, FUZZ_KEY_ROOT2 = 0xa2, FUZZ_KEY_ISSUER = 0xb1, FUZZ_KEY_SUBJECT = 0xc1 };

// The Ed25519 key pair whose seed is 32 copies of which.
static inline void fuzz_cert_key(uint8_t pk[32], uint8_t sk[64], uint8_t which)
{
    uint8_t seed[32];
    memset(seed, which, sizeof seed);
    qix_mint_keypair(pk, sk, seed);
}

// The two root public keys, in the array form the chain functions take.
struct fuzz_cert_roots {
    uint8_t keys[2][32];
    fuzz_cert_roots()
    {
        uint8_t sk[64];
        fuzz_cert_key(keys[0], sk, FUZZ_KEY_ROOT);
        fuzz_cert_key(keys[1], sk, FUZZ_KEY_ROOT2);
    }
};

// ---- signing inside the targets ---------------------------------------------------------
// Each certificate target also signs a copy of its input with these keys before checking it,
// so that the code behind the signature checks runs on mutated bodies too, not only on seeds.

struct fuzz_key {
    uint8_t pk[32], sk[64];
    explicit fuzz_key(uint8_t which) { fuzz_cert_key(pk, sk, which); }
};

// Signs the certificate at the front of buf as issued by key: its issuer id names the key and
// the signature covers its body; key 1 of the certificate becomes key1 when given. Returns
// the certificate's length, or 0 when it does not parse.
static inline size_t fuzz_cert_sign(uint8_t *buf, size_t len, const fuzz_key &key, const uint8_t *key1)
{
    qix_cert c;
    int n = qix_cert_parse(buf, len, &c);
    if (n < 0)
        return 0;
    store32_le(buf + QIX_CERT_OFF_ISSUER, qix_key_id(key.pk));
    if (key1)
        memcpy(buf + n - QIX_SIG_LEN - 64, key1, 32);
    qix_mint_cert_resign(buf, (size_t)n, key.sk);
    return (size_t)n;
}
