// The initiator's side of the Noise XK handshake over a WebSocket.
#include "channel/xk_client.h"

#include "channel/ws.h"

// These are capacities, not wire sizes: only the n bytes that qix_noise_write reports are sent, so
// a short message goes out without padding.
static constexpr size_t MSG1_BYTES = 64;
static constexpr size_t MSG2_PAYLOAD_BYTES = 64;
static constexpr size_t MSG3_BYTES = 128;

int qix_xk_send_first(qix_noise *hs, qix_ws *ws)
{
    uint8_t msg[MSG1_BYTES];
    int n = qix_noise_write(hs, nullptr, 0, msg, sizeof msg);
    return n < 0 || qix_ws_send(ws, msg, (size_t)n, 1) != 0 ? -1 : 0;
}

int qix_xk_finish(qix_noise *hs, qix_ws *ws, const uint8_t *msg, size_t len, qix_noise_cs *tx,
                  qix_noise_cs *rx, uint8_t *hash_out)
{
    uint8_t payload[MSG2_PAYLOAD_BYTES];
    if (qix_noise_read(hs, msg, len, payload, sizeof payload) < 0)
        return -1;
    uint8_t out[MSG3_BYTES];
    int n = qix_noise_write(hs, nullptr, 0, out, sizeof out);
    // The split comes before the send, so a -2 from a failed send leaves tx, rx and any hash_out
    // already filled; use them only after a 0.
    if (n < 0 || qix_noise_split(hs, tx, rx, nullptr, nullptr, hash_out) != 0 ||
        qix_ws_send(ws, out, (size_t)n, 1) != 0)
        return -2;
    return 0;
}
