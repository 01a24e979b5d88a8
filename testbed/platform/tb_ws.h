// The stand-in WebSocket server: upgrades connections (or refuses them in chosen ways), reads
// masked client frames, and sends frames, raw bytes and closes as a test asks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct qix_loop;
struct tb_tls_cert;
struct tb_ws_server;
struct tb_ws_peer;

// How the server answers an upgrade request.
enum {
    TB_UPGRADE_OK,
    TB_UPGRADE_WRONG_ACCEPT, // 101 with an accept value for another key
    TB_UPGRADE_NO_ACCEPT,    // 101 without the accept header
    TB_UPGRADE_STATUS_200,   // a plain 200 reply
    TB_UPGRADE_HUGE_HEADER,  // more than 8 KiB of headers
    TB_UPGRADE_SILENT,       // no reply at all
};

// on_open after a successful upgrade; on_msg per message from the client (pings are answered
// and closes end the peer); on_close when the peer is gone for any reason but
// tb_ws_server_free. The peer is freed after on_close returns.
struct tb_ws_server_cbs {
    void (*on_open)(tb_ws_peer *p, void *arg);
    void (*on_msg)(tb_ws_peer *p, const uint8_t *data, size_t len, int binary, void *arg);
    void (*on_close)(tb_ws_peer *p, void *arg);
};

// A server on 127.0.0.1; with cert, over TLS. Null on failure.
tb_ws_server *tb_ws_server_new(qix_loop *loop, const tb_tls_cert *cert, const tb_ws_server_cbs *cbs,
                               void *arg);
// The same on a chosen address (null: 127.0.0.1 with any port).
tb_ws_server *tb_ws_server_new_at(qix_loop *loop, const struct sockaddr *at, const tb_tls_cert *cert,
                                  const tb_ws_server_cbs *cbs, void *arg);
void tb_ws_server_free(tb_ws_server *s);
uint16_t tb_ws_server_port(const tb_ws_server *s);
void tb_ws_server_set_upgrade(tb_ws_server *s, int mode);
int tb_ws_server_peers(const tb_ws_server *s);
int tb_ws_server_pings(const tb_ws_server *s); // pings received from clients so far
int tb_ws_server_pongs(const tb_ws_server *s); // pongs received from clients so far
std::string tb_ws_server_last_pong(const tb_ws_server *s); // the latest pong's payload
// The last upgrade request's text (for checking what the client sent).
const char *tb_ws_server_last_request(const tb_ws_server *s);

int tb_ws_send(tb_ws_peer *p, int opcode, const void *data, size_t len); // one final frame
int tb_ws_send_raw(tb_ws_peer *p, const void *bytes, size_t len);
// Sends a close frame (code < 0: none at all; code 0: an empty payload), then ends the stream.
void tb_ws_close(tb_ws_peer *p, int code, const char *reason);
void tb_ws_drop(tb_ws_peer *p); // ends the TCP stream at once, no frame
void tb_ws_reset(tb_ws_peer *p); // resets the TCP connection (the client's reads fail)
void tb_ws_pause(tb_ws_peer *p, int paused); // stops reading what the client sends
size_t tb_ws_pending(const tb_ws_peer *p);    // bytes queued to the client, not yet written
void tb_ws_peer_set_user(tb_ws_peer *p, void *user);
void *tb_ws_peer_user(const tb_ws_peer *p);
