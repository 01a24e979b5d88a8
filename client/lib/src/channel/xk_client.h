// The initiator's side of the Noise XK handshake run over a WebSocket, shared by the signalling
// channel and the relay client (each adds its own prologue and failure texts):
//   -> e, es (empty payload)   <- e, ee (payload ignored)   -> s, se (empty payload), split
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/noise.h"

struct qix_ws;

// Writes and sends message 1 as a binary message; 0, or -1.
int qix_xk_send_first(qix_noise *hs, qix_ws *ws);
// Reads message 2, sends message 3 and splits (hash_out may be null). 0; -1 when message 2 does
// not authenticate; -2 when writing, splitting or sending fails.
int qix_xk_finish(qix_noise *hs, qix_ws *ws, const uint8_t *msg, size_t len, qix_noise_cs *tx,
                  qix_noise_cs *rx, uint8_t *hash_out);
