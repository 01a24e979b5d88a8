// Sealed datagrams (synthetic IV): a 12-byte SipHash-2-4-128 tag of the plaintext serves as the
// ChaCha20 nonce, so nothing else is sent and a corrupted datagram is refused. The ChaCha20 and
// SipHash functions here also carry the AnLiu transport.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t QIX_SIV_TAG = 12;

// Key set, 96 bytes: ChaCha20 keys of direction 0 and 1, then SipHash keys of direction 0 and 1.
struct qix_siv_keys {
    uint8_t b[96];
};

void qix_chacha20_block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]);
void qix_chacha20_xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, uint8_t *buf, size_t len);
// n messages under one key, each with its own nonce and from counter 0: the bytes qix_chacha20_xor
// gives each. Each nonce is read before its message is written, so it may lie in the message's
// own bytes (in a datagram it is the 12 bytes before them), but not in another message's.
void qix_chacha20_xor_many(const uint8_t key[32], size_t n, const uint8_t *const nonces[], uint8_t *const bufs[],
                           const size_t lens[]);
void qix_siphash128(const uint8_t key[16], const void *data, size_t len, uint8_t out[16]);
// n messages under one key at once, each of its own length: out[i] is message i's tag, the
// bytes qix_siphash128 gives. Several side by side cost little more than one.
void qix_siphash128_x(const uint8_t key[16], size_t n, const uint8_t *const data[], const size_t len[],
                      uint8_t (*out)[16]);

void qix_siv_derive(qix_siv_keys *keys, const uint8_t key[32], const uint8_t label[12]);
// buf holds 12 free bytes then len bytes of plaintext; on return the sealed datagram (len + 12).
void qix_siv_seal(const qix_siv_keys *keys, int dir, uint8_t *buf, size_t len);
// Plaintext length (in_len - 12) in out, or -1 (shorter than 12 bytes, or the tag does not
// match; out is then zeroed). out holds in_len - 12 bytes and may overlap in.
int qix_siv_open(const qix_siv_keys *keys, int dir, const uint8_t *in, size_t in_len, uint8_t *out);
