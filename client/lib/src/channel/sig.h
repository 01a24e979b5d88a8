// The signalling channel: one Noise XK handshake (the node initiates and knows the server's
// static key) inside a WebSocket, then one Noise transport message per WebSocket message, each
// carrying one JSON object. The handshake hash is exported as the channel binding.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_loop;
struct qix_sig;
struct qix_identity;
struct qix_json_doc;

constexpr size_t QIX_SIG_JSON_MAX = 32768;                  // plaintext of one message
constexpr size_t QIX_SIG_CIPHER_MAX = QIX_SIG_JSON_MAX + 16; // with its tag
constexpr size_t QIX_SIG_BINARY_MAX = QIX_SIG_JSON_MAX + 64; // any binary message accepted
constexpr size_t QIX_SIG_TOKENS_MAX = 2048;                 // JSON tokens of one received message
constexpr size_t QIX_SIG_HASH = 64;
constexpr const char *QIX_SIG_PROLOGUE = "qix-ws-v1";

// Copied into the channel. on_msg is required. on_close runs at most once, for a failure or
// the server's close; the channel is freed right after it returns. Any callback may call
// qix_sig_close; nothing of the channel is touched after on_ready or on_msg return.
struct qix_sig_callbacks {
    void (*on_ready)(qix_sig *ch, void *arg);
    void (*on_msg)(qix_sig *ch, const qix_json_doc *doc, void *arg); // root is an object
    void (*on_close)(qix_sig *ch, const char *reason, void *arg);
};

// Opens the channel to url with the server's 32-byte static key. Null, without a callback, when
// memory runs out, Noise cannot start, or the WebSocket connect fails at once.
qix_sig *qix_sig_open(qix_loop *loop, const char *url, const uint8_t server_static_pub[32],
                      const qix_identity *id, const char *prologue, const qix_sig_callbacks *cbs,
                      void *arg, int bypass);
// 0, or -1 when not ready, without a WebSocket, len over 32768, no memory, or the send fails.
int qix_sig_send(qix_sig *ch, const char *json_text, size_t len);
int qix_sig_ping(qix_sig *ch);              // qix_ws_ping's result, -1 without a WebSocket
int64_t qix_sig_last_rx(const qix_sig *ch); // 0 without a WebSocket
const uint8_t *qix_sig_hash(const qix_sig *ch); // 64 bytes; meaningful after on_ready
void qix_sig_close(qix_sig *ch);            // no callback; null ignored
// Ends a ready channel in order (qix_ws_finish): 1 while the server has not ended it, else 0.
// No callback follows; qix_sig_close still frees it.
int qix_sig_finish(qix_sig *ch);
