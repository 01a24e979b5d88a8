// Keys of the certificate fuzz targets. The generator of their seed files signs with the same
// keys, so that the seeds carry valid signatures and lead the fuzzer past the signature checks.
#pragma once
#include <cstdint>
#include <cstring>

#include "mint.h"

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
