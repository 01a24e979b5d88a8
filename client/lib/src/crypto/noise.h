// Noise handshakes: a compact, allocation-free engine driven by a fixed table of four patterns,
// all with the suite 25519 / ChaChaPoly / BLAKE2b, and the transport cipher states that the
// split of a finished handshake yields.
#pragma once
#include <cstddef>
#include <cstdint>

// Pattern numbers: the index into the engine's pattern table.
constexpr int QIX_NOISE_XK = 1;     // -> e, es  <- e, ee  -> s, se        (responder static known)
constexpr int QIX_NOISE_IK = 2;     // -> e, es, s, ss  <- e, ee, se       (responder static known)
constexpr int QIX_NOISE_XXPSK3 = 3; // -> e  <- e, ee, s, es  -> s, se, psk
constexpr int QIX_NOISE_NNPSK0 = 4; // -> psk, e  <- e, ee

constexpr size_t QIX_NOISE_DH = 32;   // X25519 keys and shared secrets
constexpr size_t QIX_NOISE_KEY = 32;  // ChaCha20-Poly1305 keys and pre-shared keys
constexpr size_t QIX_NOISE_HASH = 64; // BLAKE2b-512: h, ck and the exported handshake hash
constexpr size_t QIX_NOISE_TAG = 16;

// Transport cipher state, written by qix_noise_split.
struct qix_noise_cs {
    uint8_t key[QIX_NOISE_KEY];
    uint64_t n; // next nonce; 2^64-1 is never used
    uint32_t has_key;
};

// Handshake state. Caller-owned; qix_noise_init zeroes it. Holds secrets until the split (or a
// failure) wipes them; callers wipe the record before they free it.
struct qix_noise {
    int32_t pattern;    // 1..4; 0 once a failure made the state unusable
    int32_t initiator;  // flag
    uint32_t msg_index; // messages written or read so far
    uint32_t finished;  // set when msg_index reaches the pattern's message count
    uint8_t ck[QIX_NOISE_HASH];
    uint8_t h[QIX_NOISE_HASH];
    uint8_t k[QIX_NOISE_KEY];
    uint64_t n;
    uint32_t has_key;
    uint8_t s[QIX_NOISE_DH], s_pub[QIX_NOISE_DH];
    uint8_t e[QIX_NOISE_DH], e_pub[QIX_NOISE_DH];
    uint8_t rs[QIX_NOISE_DH], re[QIX_NOISE_DH];
    uint8_t psk[QIX_NOISE_KEY];
    uint32_t has_s, has_e, has_rs, has_re, has_psk, e_fixed;
    uint32_t split_done; // keys were handed out; a second split would derive garbage
};

// Starts a handshake. local_static_priv is required by every pattern but NNpsk0;
// remote_static_pub is required by an XK or IK initiator. Returns 0, or -1 (bad pattern, missing
// key; the record is wiped).
int qix_noise_init(qix_noise *hs, int pattern, int initiator, const void *prologue,
                   size_t prologue_len, const uint8_t *local_static_priv,
                   const uint8_t *remote_static_pub, const uint8_t *psk);
// Stores the pre-shared key after init (the caller of a password pairing learns it late).
void qix_noise_set_psk(qix_noise *hs, const uint8_t psk[QIX_NOISE_KEY]);
// Makes the next e token use this private key instead of a random one. Tests only.
void qix_noise_fix_ephemeral(qix_noise *hs, const uint8_t e[QIX_NOISE_DH]);
// 1 when the next operation is a write; 0 when it is a read or the handshake is over.
int qix_noise_my_turn(const qix_noise *hs);

// Writes the next handshake message carrying payload. Returns its length, or -1: out of turn,
// finished, missing psk or key, out_cap too small (these leave the state as it was), or an
// all-zero DH result (the state is wiped and refuses everything after).
int qix_noise_write(qix_noise *hs, const void *payload, size_t payload_len, uint8_t *out,
                    size_t out_cap);
// Reads the next handshake message. Returns the payload length, or -1: out of turn, finished,
// missing psk, a message of the wrong size or a payload over payload_cap (these leave the state
// as it was), or an all-zero DH result or an authentication failure (the state is wiped and
// refuses everything after).
int qix_noise_read(qix_noise *hs, const uint8_t *msg, size_t msg_len, uint8_t *payload_out,
                   size_t payload_cap);

// Derives the transport keys of a finished handshake. When both send_cs and recv_cs are given
// they receive the cipher states for this side; key1_out and key2_out (32 bytes each) receive
// the raw keys, hash_out (64 bytes) the handshake hash. Then wipes every secret of hs but h and
// rs. Returns 0, or -1 before the handshake finished or when it was already split.
int qix_noise_split(qix_noise *hs, qix_noise_cs *send_cs, qix_noise_cs *recv_cs,
                    uint8_t *key1_out, uint8_t *key2_out, uint8_t *hash_out);
// The peer's static key once known (given to init or read from a message), else null.
const uint8_t *qix_noise_remote_static(const qix_noise *hs);

// Transport messages. encrypt returns len + 16, decrypt len - 16; -1 without a key, on an
// exhausted nonce, a short input or a bad tag. A failed decrypt leaves the nonce unchanged.
int qix_noise_encrypt(qix_noise_cs *cs, const void *ad, size_t ad_len, const void *plaintext,
                      size_t len, uint8_t *out);
int qix_noise_decrypt(qix_noise_cs *cs, const void *ad, size_t ad_len, const uint8_t *ciphertext,
                      size_t len, uint8_t *out);
