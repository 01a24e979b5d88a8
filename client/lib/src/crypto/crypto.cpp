// Crypto wrappers over libsodium: AEAD, BLAKE2b derivations, HMAC-BLAKE2b, Ed25519, X25519,
// constant-time compare and wiping, and the node identity derived from one seed.
#include "crypto/crypto.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sodium.h>

#include "platform/bytes.h"
#include "platform/sys.h"

namespace {

constexpr size_t SIGN_JOIN_MAX_BYTES = 4096; // signed a || b is joined in a buffer this large
constexpr size_t HMAC_BLOCK_BYTES = 128;     // BLAKE2b block size
constexpr size_t HASH_BYTES = 64;            // BLAKE2b-512
constexpr size_t KDF_KEY_MAX_BYTES = crypto_generichash_KEYBYTES_MAX;

constexpr char LABEL_SIGN[] = "qix sign v1";
constexpr char LABEL_DH[] = "qix dh v1";
static_assert(sizeof LABEL_SIGN - 1 == 11 && sizeof LABEL_DH - 1 == 9);
static_assert(sizeof(qix_identity) == 32 + 64 + 32 + 32 + 32);
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == QIX_AEAD_TAG);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == QIX_AEAD_NONCE);

// libsodium picks its fastest implementations in sodium_init. If that ever failed, the portable
// implementations it starts with still give the same results, so there is nothing to report.
void init()
{
    static std::once_flag once;
    std::call_once(once, [] { [[maybe_unused]] int rc = sodium_init(); });
}

// BLAKE2b keys are at most 64 bytes. Every caller passes a fixed-size key; an oversized one is a
// programming error and yields a zero digest rather than a digest under some other key.
bool kdf_key_ok(uint8_t *out, size_t out_len, size_t key_len)
{
    if (key_len <= KDF_KEY_MAX_BYTES)
        return true;
    qix_wipe(out, out_len);
    return false;
}

} // namespace

int qix_aead_seal(const uint8_t key[32], const uint8_t nonce[12], const void *ad, size_t ad_len,
                  const void *in, size_t len, uint8_t *out)
{
    init();
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out, out + len, nullptr, static_cast<const uint8_t *>(in), len,
        static_cast<const uint8_t *>(ad), ad_len, nullptr, nonce, key);
    return 0;
}

int qix_aead_open(const uint8_t key[32], const uint8_t nonce[12], const void *ad, size_t ad_len,
                  const uint8_t *in, size_t in_len, uint8_t *out)
{
    init();
    if (in_len < QIX_AEAD_TAG)
        return -1;
    size_t len = in_len - QIX_AEAD_TAG;
    // Verify first (a null message only checks the tag) so that out stays untouched on failure;
    // then decrypt with the block counter starting at 1, as the AEAD does.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, in, len, in + len,
                                                           static_cast<const uint8_t *>(ad),
                                                           ad_len, nonce, key) != 0)
        return -1;
    if (len > 0)
        crypto_stream_chacha20_ietf_xor_ic(out, in, len, nonce, 1, key);
    return 0;
}

void qix_kdf(uint8_t out[32], const void *key, size_t key_len, const void *msg, size_t len)
{
    init();
    if (!kdf_key_ok(out, 32, key_len))
        return;
    crypto_generichash(out, 32, static_cast<const uint8_t *>(msg), len,
                       static_cast<const uint8_t *>(key), key_len);
}

void qix_kdf2(uint8_t out[32], const void *key, size_t key_len, const void *a, size_t a_len,
              const void *b, size_t b_len)
{
    init();
    if (!kdf_key_ok(out, 32, key_len))
        return;
    crypto_generichash_state st;
    qix_wipe_guard<crypto_generichash_state> g(&st);
    crypto_generichash_init(&st, static_cast<const uint8_t *>(key), key_len, 32);
    crypto_generichash_update(&st, static_cast<const uint8_t *>(a), a_len);
    crypto_generichash_update(&st, static_cast<const uint8_t *>(b), b_len);
    crypto_generichash_final(&st, out, 32);
}

void qix_hash2(uint8_t out[64], const void *a, size_t a_len, const void *b, size_t b_len)
{
    init();
    crypto_generichash_state st;
    qix_wipe_guard<crypto_generichash_state> g(&st);
    crypto_generichash_init(&st, nullptr, 0, 64);
    crypto_generichash_update(&st, static_cast<const uint8_t *>(a), a_len);
    crypto_generichash_update(&st, static_cast<const uint8_t *>(b), b_len);
    crypto_generichash_final(&st, out, 64);
}

// RFC 2104 over BLAKE2b-512: H((K ^ opad) || H((K ^ ipad) || m)), K padded to the 128-byte
// block, a longer key hashed first.
void qix_hmac_blake2b(uint8_t out[64], const void *key, size_t key_len, const void *msg, size_t len)
{
    init();
    struct scratch {
        uint8_t k[HMAC_BLOCK_BYTES];
        uint8_t pad[HMAC_BLOCK_BYTES];
        uint8_t inner[HASH_BYTES];
        crypto_generichash_state st;
    } s;
    qix_wipe_guard<scratch> g(&s);
    memset(s.k, 0, sizeof s.k);
    if (key_len > HMAC_BLOCK_BYTES)
        crypto_generichash(s.k, HASH_BYTES, static_cast<const uint8_t *>(key), key_len, nullptr, 0);
    else if (key_len > 0)
        memcpy(s.k, key, key_len);

    for (size_t i = 0; i < HMAC_BLOCK_BYTES; i++)
        s.pad[i] = (uint8_t)(s.k[i] ^ 0x36);
    crypto_generichash_init(&s.st, nullptr, 0, HASH_BYTES);
    crypto_generichash_update(&s.st, s.pad, sizeof s.pad);
    crypto_generichash_update(&s.st, static_cast<const uint8_t *>(msg), len);
    crypto_generichash_final(&s.st, s.inner, HASH_BYTES);

    for (size_t i = 0; i < HMAC_BLOCK_BYTES; i++)
        s.pad[i] = (uint8_t)(s.k[i] ^ 0x5c);
    crypto_generichash_init(&s.st, nullptr, 0, HASH_BYTES);
    crypto_generichash_update(&s.st, s.pad, sizeof s.pad);
    crypto_generichash_update(&s.st, s.inner, sizeof s.inner);
    crypto_generichash_final(&s.st, out, HASH_BYTES);
}

void qix_identity_from_seed(qix_identity *id, const uint8_t seed[32])
{
    init();
    uint8_t sign_seed[32];
    qix_wipe_guard<uint8_t[32]> g(&sign_seed);
    memmove(id->seed, seed, 32);
    qix_kdf(sign_seed, id->seed, 32, LABEL_SIGN, sizeof LABEL_SIGN - 1);
    crypto_sign_seed_keypair(id->sign_pk, id->sign_sk, sign_seed);
    qix_kdf(id->dh_sk, id->seed, 32, LABEL_DH, sizeof LABEL_DH - 1);
    qix_x25519_pub(id->dh_pk, id->dh_sk);
}

void qix_identity_generate(qix_identity *id)
{
    uint8_t seed[32];
    qix_wipe_guard<uint8_t[32]> g(&seed);
    qix_random(seed, sizeof seed);
    qix_identity_from_seed(id, seed);
}

void qix_identity_wipe(qix_identity *id) { qix_wipe(id, sizeof *id); }

uint64_t qix_fp(const uint8_t pub[32])
{
    init();
    uint8_t h[32];
    crypto_generichash(h, sizeof h, pub, 32, nullptr, 0);
    return load64_le(h);
}

void qix_sign(uint8_t sig[64], const qix_identity *id, const void *msg, size_t len)
{
    init();
    crypto_sign_detached(sig, nullptr, static_cast<const uint8_t *>(msg), len, id->sign_sk);
}

int qix_sign2(uint8_t sig[64], const uint8_t sk[64], const void *a, size_t a_len, const void *b,
              size_t b_len)
{
    init();
    if (a_len > SIGN_JOIN_MAX_BYTES || b_len > SIGN_JOIN_MAX_BYTES - a_len) {
        memset(sig, 0, 64);
        return -1;
    }
    uint8_t joined[SIGN_JOIN_MAX_BYTES];
    if (a_len > 0)
        memcpy(joined, a, a_len);
    if (b_len > 0)
        memcpy(joined + a_len, b, b_len);
    crypto_sign_detached(sig, nullptr, joined, a_len + b_len, sk);
    return 0;
}

int qix_verify2(const uint8_t sig[64], const uint8_t pk[32], const void *a, size_t a_len,
                const void *b, size_t b_len)
{
    init();
    if (b_len > SIZE_MAX - a_len)
        return -1;
    size_t total = a_len + b_len;
    uint8_t fixed[SIGN_JOIN_MAX_BYTES];
    uint8_t *joined = fixed;
    if (total > sizeof fixed) {
        joined = static_cast<uint8_t *>(malloc(total));
        if (!joined)
            return -1;
    }
    if (a_len > 0)
        memcpy(joined, a, a_len);
    if (b_len > 0)
        memcpy(joined + a_len, b, b_len);
    int rc = crypto_sign_verify_detached(sig, joined, total, pk) == 0 ? 0 : -1;
    if (joined != fixed)
        free(joined);
    return rc;
}

int qix_x25519(uint8_t shared[32], const uint8_t sk[32], const uint8_t peer_pk[32])
{
    init();
    // libsodium refuses low-order peer keys before computing and an all-zero result after.
    if (crypto_scalarmult_curve25519(shared, sk, peer_pk) != 0) {
        qix_wipe(shared, 32);
        return -1;
    }
    return 0;
}

void qix_x25519_pub(uint8_t pk[32], const uint8_t sk[32])
{
    init();
    crypto_scalarmult_curve25519_base(pk, sk);
}

int qix_ct_eq(const void *a, const void *b, size_t len)
{
    if (len == 0)
        return 0;
    return sodium_memcmp(a, b, len) == 0 ? 0 : 1;
}

void qix_wipe(void *p, size_t len)
{
    if (len > 0)
        sodium_memzero(p, len);
}
