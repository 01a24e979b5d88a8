// The platform's side of the Noise XK channels, on the stand-in WebSocket server: a signalling
// server (prologue "qix-ws-v1") that exchanges JSON objects with each node, and a WebSocket
// relay (prologue "qix-relay-v1") that pairs two clients by relay id and forwards their record
// and data frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/noise.h"

struct qix_loop;
struct tb_tls_cert;
struct tb_ws_peer;

// One responder handshake and its transport states.
struct tb_nx {
    qix_noise hs;
    qix_noise_cs tx, rx;
    uint8_t hash[QIX_NOISE_HASH];
    uint8_t remote[32]; // the initiator's static key, once ready
    int ready;
};
int tb_nx_init(tb_nx *nx, const uint8_t static_priv[32], const char *prologue);
// Feeds a handshake message. Message 1: *reply gets message 2 (with a payload of payload_len
// bytes), or random bytes when message 1 was made for another key. Message 3: ready. 0, or -1
// when message 3 does not authenticate.
int tb_nx_step(tb_nx *nx, const uint8_t *msg, size_t len, std::string *reply, size_t payload_len = 0);

// ---- signalling server ------------------------------------------------------------------------
struct tb_sig_server;
struct tb_sig_peer;
struct tb_sig_cbs {
    void (*on_ready)(tb_sig_peer *p, void *arg);
    void (*on_json)(tb_sig_peer *p, const std::string &text, void *arg);
    void (*on_close)(tb_sig_peer *p, void *arg);
};
tb_sig_server *tb_sig_server_new(qix_loop *loop, const tb_tls_cert *cert, const uint8_t static_priv[32],
                                 const tb_sig_cbs *cbs, void *arg);
// The same on a chosen address (null: 127.0.0.1 with any port).
tb_sig_server *tb_sig_server_new_at(qix_loop *loop, const struct sockaddr *at, const tb_tls_cert *cert,
                                    const uint8_t static_priv[32], const tb_sig_cbs *cbs, void *arg);
void tb_sig_server_free(tb_sig_server *s);
uint16_t tb_sig_server_port(const tb_sig_server *s);
// Encrypts text and sends it as a binary message, or as base64url text when as_text is set.
int tb_sig_send(tb_sig_peer *p, const std::string &text, int as_text = 0);
// Sends bytes as one message as they are (hostile tests): binary, or text when as_text.
int tb_sig_send_plain(tb_sig_peer *p, const std::string &bytes, int as_text = 0);
const uint8_t *tb_sig_hash(const tb_sig_peer *p);
const uint8_t *tb_sig_remote(const tb_sig_peer *p); // the node's static key, once ready
// Ends the peer's connection without a callback (its pointer is dead afterwards).
void tb_sig_drop(tb_sig_peer *p);
tb_ws_peer *tb_sig_ws(tb_sig_peer *p);
qix_noise_cs *tb_sig_tx(tb_sig_peer *p);

// ---- WebSocket relay --------------------------------------------------------------------------
struct tb_relay;
tb_relay *tb_relay_new(qix_loop *loop, const tb_tls_cert *cert, const uint8_t static_priv[32]);
// The same on a chosen address (null: 127.0.0.1 with any port).
tb_relay *tb_relay_new_at(qix_loop *loop, const struct sockaddr *at, const tb_tls_cert *cert,
                          const uint8_t static_priv[32]);
void tb_relay_free(tb_relay *r);
uint16_t tb_relay_port(const tb_relay *r);
void tb_relay_refuse(tb_relay *r, int refuse); // answer binds with relay_error
int tb_relay_bound(const tb_relay *r);         // clients bound so far
int tb_relay_pings(const tb_relay *r);         // WebSocket pings received
// Sends a control text to every bound client (hostile and ordering tests).
void tb_relay_control_all(tb_relay *r, const std::string &text);
// Closes every client: a close frame (code < 0: none, the stream just ends), then the stream.
void tb_relay_close_all(tb_relay *r, int code, const char *reason);
// Stops (or resumes) reading from every client: their pings go unanswered, their frames stay
// in the kernel, and the relay sends nothing of its own, as behind a path that drops everything.
void tb_relay_pause_all(tb_relay *r, int paused);
// Sends raw message bytes to every client whose handshake is done.
void tb_relay_raw_all(tb_relay *r, const std::string &bytes, int as_text = 0);
// A record or data frame that the relay passed on: the receiving client (numbered from 0 in the
// order the clients connected), the frame type (1 or 2) and the whole message. The first 64 are
// kept.
struct tb_relay_frame {
    int to;
    int type;
    std::string bytes;
};
std::vector<tb_relay_frame> tb_relay_frames(const tb_relay *r);
// Sends message bytes to one client as they are (a replay); 0, or -1 when it is not connected.
int tb_relay_send_to(tb_relay *r, int to, const std::string &bytes);
