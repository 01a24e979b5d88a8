// Crypto wrappers: the one place where the system's constructions are fixed (labels, key sizes,
// concatenation orders), identity keys, and base64url. Primitives from libsodium.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t QIX_AEAD_KEY = 32, QIX_AEAD_NONCE = 12, QIX_AEAD_TAG = 16;

// ChaCha20-Poly1305 (RFC 8439). out holds len + 16 bytes. Returns 0.
int qix_aead_seal(const uint8_t key[32], const uint8_t nonce[12], const void *ad, size_t ad_len,
                  const void *in, size_t len, uint8_t *out);
// 0 and in_len - 16 bytes in out, or -1 (short input or bad tag; out not written).
int qix_aead_open(const uint8_t key[32], const uint8_t nonce[12], const void *ad, size_t ad_len,
                  const uint8_t *in, size_t in_len, uint8_t *out);

void qix_kdf(uint8_t out[32], const void *key, size_t key_len, const void *msg, size_t len);
void qix_kdf2(uint8_t out[32], const void *key, size_t key_len, const void *a, size_t a_len,
              const void *b, size_t b_len);
void qix_hash2(uint8_t out[64], const void *a, size_t a_len, const void *b, size_t b_len);
void qix_hmac_blake2b(uint8_t out[64], const void *key, size_t key_len, const void *msg, size_t len);

// The node's identity: one Ed25519 signing pair and one X25519 pair from a 32-byte seed.
struct qix_identity {
    uint8_t seed[32];
    uint8_t sign_sk[64]; // signing seed followed by the public key
    uint8_t sign_pk[32];
    uint8_t dh_sk[32];
    uint8_t dh_pk[32];
};
void qix_identity_from_seed(qix_identity *id, const uint8_t seed[32]);
void qix_identity_generate(qix_identity *id);
void qix_identity_wipe(qix_identity *id);
uint64_t qix_fp(const uint8_t pub[32]);

void qix_sign(uint8_t sig[64], const qix_identity *id, const void *msg, size_t len);
// Signature over a followed by b; 0, or -1 when a + b exceeds 4096 bytes (sig zeroed).
int qix_sign2(uint8_t sig[64], const uint8_t sk[64], const void *a, size_t a_len, const void *b,
              size_t b_len);
int qix_verify2(const uint8_t sig[64], const uint8_t pk[32], const void *a, size_t a_len,
                const void *b, size_t b_len); // 0, or -1
int qix_x25519(uint8_t shared[32], const uint8_t sk[32], const uint8_t peer_pk[32]); // -1: all zero
void qix_x25519_pub(uint8_t pk[32], const uint8_t sk[32]);
int qix_ct_eq(const void *a, const void *b, size_t len); // 0 equal, 1 different
void qix_wipe(void *p, size_t len);

// base64url without padding.
size_t qix_b64url_encode(const void *in, size_t len, char *out); // out: 4 * ceil(len / 3) + 1
int qix_b64url_decode(const char *text, size_t len, uint8_t *out, size_t out_size); // len, or -1
constexpr size_t qix_b64url_len(size_t n) { return n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0); }

// Wipes an object when the scope ends, on every path.
template <typename T> struct qix_wipe_guard {
    T *p;
    explicit qix_wipe_guard(T *obj) : p(obj) {}
    ~qix_wipe_guard() { qix_wipe(p, sizeof *p); }
    qix_wipe_guard(const qix_wipe_guard &) = delete;
    qix_wipe_guard &operator=(const qix_wipe_guard &) = delete;
};
