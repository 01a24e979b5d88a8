// CPace-style password exchange over X25519, bound to a session id. Its 32-byte output is the
// pre-shared key of the pairing handshake; a wrong password gives the two sides different keys.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t QIX_CPACE_SHARE = 32, QIX_CPACE_KEY = 32;
constexpr size_t QIX_CPACE_MAX_PASSWORD = 255; // its length travels in one byte
constexpr size_t QIX_CPACE_MAX_SID = 64;
constexpr char QIX_CPACE_LABEL[] = "qix-cpace-v1";         // generator hash, 12 bytes
constexpr char QIX_CPACE_ISK_LABEL[] = "qix-cpace-isk-v1"; // session key, 16 bytes

// One side of an exchange; caller-owned, inside the call. Wipe it with the call.
struct qix_cpace {
    uint8_t scalar[32]; // private; wiped by finish
    uint8_t y[QIX_CPACE_SHARE];
    uint8_t sid[QIX_CPACE_MAX_SID];
    uint32_t sid_len;
    uint32_t started; // a scalar is held: finish may run once
};

// Draws a random scalar and writes this side's share. Returns 0, or -1 for a password of 256
// bytes or more, a session id over 64 bytes, or an all-zero share.
int qix_cpace_start(qix_cpace *ctx, const void *password, size_t password_len, const void *sid,
                    size_t sid_len, uint8_t share_out[QIX_CPACE_SHARE]);
// The same with a given scalar (deterministic checks only).
int qix_cpace_start_fixed(qix_cpace *ctx, const void *password, size_t password_len,
                          const void *sid, size_t sid_len, const uint8_t scalar[32],
                          uint8_t share_out[QIX_CPACE_SHARE]);
// Derives the key from the peer's share; the calling device passes initiator = 1. Returns 0, or
// -1 for a low-order peer share (all-zero result) or a context that holds no started exchange.
// The scalar is wiped either way.
int qix_cpace_finish(qix_cpace *ctx, const uint8_t peer_share[QIX_CPACE_SHARE], int initiator,
                     uint8_t key_out[QIX_CPACE_KEY]);
