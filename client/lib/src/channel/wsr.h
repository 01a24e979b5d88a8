// The WebSocket relay client: a Noise XK handshake with the relay, a binding of the call's
// 8-byte relay id, then frames forwarded to and from the other device of the call. Every
// message after the handshake is binary: a type byte, then the content.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_loop;
struct qix_wsr;
struct qix_identity;

enum { QIX_WSR_CONTROL = 0, QIX_WSR_RECORD = 1, QIX_WSR_DATA = 2 };
constexpr size_t QIX_WSR_RECORD_LEN = 16;
constexpr size_t QIX_WSR_CONTROL_MAX = 1040; // ciphertext of a control message
constexpr size_t QIX_WSR_ID_LEN = 8;
constexpr int64_t QIX_WSR_PING_MS = 25000;
constexpr int QIX_WSR_SILENT_PERIODS = 2; // nothing received for this many ping periods: dead
constexpr const char *QIX_WSR_PROLOGUE = "qix-relay-v1";

// Copied into the relay object; every slot may be null. gone(r, "peer gone") leaves the relay
// open and unpaired; gone(null, reason) means it failed or closed and is already freed (among the
// reasons "went silent": nothing arrived for QIX_WSR_SILENT_PERIODS ping periods).
struct qix_wsr_callbacks {
    void (*paired)(qix_wsr *r, void *arg);
    void (*record)(qix_wsr *r, const uint8_t rec[16], void *arg);
    void (*data)(qix_wsr *r, const uint8_t *data, size_t len, void *arg);
    void (*gone)(qix_wsr *r, const char *reason, void *arg);
    void (*drained)(qix_wsr *r, void *arg);
};

// Null when memory runs out, Noise cannot start or the WebSocket connect fails at once.
qix_wsr *qix_wsr_open(qix_loop *loop, const char *url, const uint8_t relay_static_pub[32],
                      const qix_identity *id, const uint8_t relay_id[8],
                      const qix_wsr_callbacks *cbs, void *arg);
// Sends type then data as one message; 0, or -1 without a WebSocket, before the peer is
// paired, out of memory, or when the send fails (the relay stays open).
int qix_wsr_send(qix_wsr *r, int type, const void *data, size_t len);
size_t qix_wsr_pending(const qix_wsr *r);
int qix_wsr_paired(const qix_wsr *r);
// A relay that was carrying something (bytes wait to be sent, data went out since it was last
// heard, or the last thing received was data) and then brought nothing for QIX_WSR_QUIET_MS is
// asked with a ping; unanswered for QIX_WSR_ASK_MS, it counts as silent. An idle relay is asked
// once nothing came for QIX_WSR_KEEP_MS (the ping period when a test makes that shorter), and
// counts as silent when its answer is QIX_WSR_KEEP_LATE_MS late: the bound that an idle peer's
// keep-alive meets on UDP paths. Silent: the monotonic ms it was last heard, else 0. Nothing of
// it ends the relay (two ping periods of silence do).
constexpr int64_t QIX_WSR_QUIET_MS = 3000;
constexpr int64_t QIX_WSR_ASK_MS = 1000;
constexpr int64_t QIX_WSR_KEEP_MS = 15000;
constexpr int64_t QIX_WSR_KEEP_LATE_MS = 2000;
int64_t qix_wsr_silent_since(const qix_wsr *r);
void qix_wsr_close(qix_wsr *r); // no callback; null ignored
