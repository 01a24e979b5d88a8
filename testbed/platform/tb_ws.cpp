// The stand-in WebSocket server.
#include "tb_ws.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "tb_net.h"
#include "channel/ws.h"

// Speaks the server side of WebSocket over raw connections. on_accept creates the peer, and
// on_data answers the HTTP upgrade, then splits the buffered bytes into frames and hands on
// messages, pings and closes. Peer and connection point at each other until peer_gone cuts the
// link and frees the peer. A callback may cause that, so on_data checks c->user == p before using
// p again. Closes by the client and bad frames are reported through on_close, while drops made
// from this side are not.
struct tb_ws_peer {
    tb_ws_server *server;
    tb_conn *conn;
    int open;
    qix_ws_asm as;
    void *user;
};

// Owns its peers, which include connections that have not finished the upgrade. The ping and pong
// counts are of frames received.
struct tb_ws_server {
    tb_listener *listener;
    tb_ws_server_cbs cbs;
    void *arg;
    int upgrade;
    int pings, pongs;
    std::string last_pong; // payload of the latest pong, unmasked
    std::string last_request;
    std::vector<tb_ws_peer *> peers;
};

// Detaches the peer from its connection (which the caller closes) and frees it.
static void peer_gone(tb_ws_peer *p, int tell)
{
    tb_ws_server *s = p->server;
    // Cleared before the callback, so a later close event on the connection finds no peer and
    // cannot free it twice. The peer itself stays valid until the callback returns.
    p->conn->user = nullptr;
    if (tell && s->cbs.on_close)
        s->cbs.on_close(p, s->arg);
    for (size_t i = 0; i < s->peers.size(); i++)
        if (s->peers[i] == p) {
            s->peers.erase(s->peers.begin() + (long)i);
            break;
        }
    qix_ws_asm_free(&p->as);
    delete p;
}

static void reply_upgrade(tb_ws_peer *p, const std::string &req)
{
    tb_ws_server *s = p->server;
    std::string key;
    size_t at = req.find("Sec-WebSocket-Key: ");
    // The value starts 19 characters on, the length of "Sec-WebSocket-Key: ". The request ends in
    // a blank line, so a line end is always found after it.
    if (at != std::string::npos)
        key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
    char accept[QIX_WS_ACCEPT_LEN + 1];
    // The wrong-accept mode hashes a fixed key instead of the client's, giving a well-formed value
    // that does not match.
    qix_ws_accept_for(s->upgrade == TB_UPGRADE_WRONG_ACCEPT ? "AAAAAAAAAAAAAAAAAAAAAA==" : key.c_str(), accept);
    std::string reply;
    switch (s->upgrade) {
    case TB_UPGRADE_SILENT:
        // Nothing is sent and the peer stays unopened.
        return;
    case TB_UPGRADE_STATUS_200:
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        break;
    case TB_UPGRADE_NO_ACCEPT:
        reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        break;
    case TB_UPGRADE_HUGE_HEADER:
        // The padding puts more than 9000 bytes ahead of a correct accept value, to test a
        // client's header limit.
        reply = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(9000, 'p') + "\r\n";
        reply += "Sec-WebSocket-Accept: " + std::string(accept) + "\r\n\r\n";
        break;
    // Also used by the wrong-accept mode, whose value was chosen above.
    default: // the header name in another letter case, as servers may send it
        reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "sec-websocket-ACCEPT:   " + std::string(accept) + "\r\n\r\n";
        break;
    }
    tb_conn_write(p->conn, reply.data(), reply.size());
    if (s->upgrade != TB_UPGRADE_OK && s->upgrade != TB_UPGRADE_HUGE_HEADER)
        return;
    // Only the normal mode opens the peer. In the others, further bytes are collected as another
    // HTTP request.
    p->open = s->upgrade == TB_UPGRADE_OK;
    // Last, because the callback may drop the peer and free p.
    if (p->open && s->cbs.on_open)
        s->cbs.on_open(p, s->arg);
}

static void on_accept(tb_conn *c, void *arg)
{
    tb_ws_peer *p = new tb_ws_peer{};
    p->server = (tb_ws_server *)arg;
    p->conn = c;
    c->user = p;
    // Listed before the upgrade, so on_close can arrive for a peer that on_open never announced.
    p->server->peers.push_back(p);
}

static void on_data(tb_conn *c, void *arg)
{
    tb_ws_server *s = (tb_ws_server *)arg;
    tb_ws_peer *p = (tb_ws_peer *)c->user;
    // The peer was already released; late bytes are ignored.
    if (!p)
        return;
    if (!p->open) {
        std::string text(c->in.begin(), c->in.end());
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        // Takes only the headers; frames that came in the same read stay buffered for the loop
        // below.
        tb_conn_consume(c, end + 4);
        s->last_request = text.substr(0, end + 4);
        reply_upgrade(p, s->last_request);
        // The pointer comparison must come first, since p may have been freed in on_open; p->open
        // is read only if it is still linked.
        if (c->user != p || c->dead || !p->open)
            return;
    }
    size_t pos = 0;
    // Two bytes are the shortest frame header. The link is tested again on each pass because a
    // callback may have dropped the peer.
    while (c->user == p && !c->dead && c->in.size() - pos >= 2) {
        qix_ws_event ev;
        qix_ws_frame f;
        // Pongs are picked out by a separate look at the frame, as the event handling below acts
        // only on messages, pings and closes.
        if (qix_ws_frame_parse(c->in.data() + pos, c->in.size() - pos, 1, &f) > 0 &&
            f.opcode == QIX_WS_OP_PONG) {
            s->pongs++;
            s->last_pong.assign((const char *)c->in.data() + pos + f.header_len, f.payload_len);
            // Unmasks the copy only; the buffered frame must stay masked for the read that
            // follows.
            qix_ws_mask((uint8_t *)s->last_pong.data(), f.payload_len, f.mask);
        }
        int64_t n = qix_ws_read_frame(&p->as, c->in.data() + pos, c->in.size() - pos, 1, &ev);
        // An incomplete frame stays in the buffer until more bytes arrive.
        if (n == 0)
            break;
        if (n < 0) {
            // The peer goes before the connection is closed, so on_closed finds no user and does
            // not report it again.
            peer_gone(p, 1);
            tb_conn_close(c, 0);
            return;
        }
        pos += (size_t)n;
        if (ev.kind == QIX_WS_EV_MSG && s->cbs.on_msg) {
            s->cbs.on_msg(p, ev.data, ev.len, ev.binary, s->arg);
        } else if (ev.kind == QIX_WS_EV_PING) {
            s->pings++;
            // A pong must carry the ping's payload back unchanged.
            tb_ws_send(p, QIX_WS_OP_PONG, ev.data, ev.len);
        } else if (ev.kind == QIX_WS_EV_CLOSE) {
            peer_gone(p, 1);
            tb_conn_close(c, 0);
            return;
        }
    }
    // Frames are consumed together here. If the connection died but the peer is still linked, it
    // is reported and freed; if the link is gone, neither is touched.
    if (c->user == p && !c->dead)
        tb_conn_consume(c, pos);
    else if (c->user == p)
        peer_gone(p, 1);
}

static void on_closed(tb_conn *c, void *)
{
    if (c->user)
        peer_gone((tb_ws_peer *)c->user, 1);
}

tb_ws_server *tb_ws_server_new(qix_loop *loop, const tb_tls_cert *cert, const tb_ws_server_cbs *cbs,
                               void *arg)
{
    return tb_ws_server_new_at(loop, nullptr, cert, cbs, arg);
}

tb_ws_server *tb_ws_server_new_at(qix_loop *loop, const struct sockaddr *at, const tb_tls_cert *cert,
                                  const tb_ws_server_cbs *cbs, void *arg)
{
    tb_ws_server *s = new tb_ws_server{};
    s->cbs = *cbs;
    s->arg = arg;
    static const tb_conn_ops ops = {on_accept, on_data, on_closed};
    s->listener = tb_listen_at(loop, at, cert, &ops, s);
    if (!s->listener) {
        delete s;
        return nullptr;
    }
    return s;
}

void tb_ws_server_free(tb_ws_server *s)
{
    if (!s)
        return;
    // Peers go before the listener because peer_gone writes to their connections. Each pass
    // removes the last entry, so the loop ends.
    while (!s->peers.empty())
        peer_gone(s->peers.back(), 0);
    tb_listener_free(s->listener);
    delete s;
}

uint16_t tb_ws_server_port(const tb_ws_server *s) { return tb_listener_port(s->listener); }
void tb_ws_server_set_upgrade(tb_ws_server *s, int mode) { s->upgrade = mode; }
int tb_ws_server_peers(const tb_ws_server *s) { return tb_listener_count(s->listener); }
int tb_ws_server_pings(const tb_ws_server *s) { return s->pings; }
int tb_ws_server_pongs(const tb_ws_server *s) { return s->pongs; }
std::string tb_ws_server_last_pong(const tb_ws_server *s) { return s->last_pong; }
// The pointer is good until the next upgrade request or until the server is freed.
const char *tb_ws_server_last_request(const tb_ws_server *s) { return s->last_request.c_str(); }

int tb_ws_send(tb_ws_peer *p, int opcode, const void *data, size_t len)
{
    uint8_t h[QIX_WS_HEADER_MAX];
    // No mask is passed, as frames from a server must be unmasked.
    size_t hl = qix_ws_frame_header(h, opcode, len, nullptr);
    std::string frame((const char *)h, hl);
    frame.append((const char *)data, len);
    return tb_conn_write(p->conn, frame.data(), frame.size());
}

int tb_ws_send_raw(tb_ws_peer *p, const void *bytes, size_t len) { return tb_conn_write(p->conn, bytes, len); }

void tb_ws_close(tb_ws_peer *p, int code, const char *reason)
{
    // A negative code sends no close frame, 0 sends an empty one, and a positive code goes high
    // byte first, followed by the reason: 1000 becomes 03 E8. The peer is dropped and freed in all
    // three cases.
    if (code >= 0) {
        std::string payload;
        if (code > 0) {
            payload.push_back((char)(code >> 8));
            payload.push_back((char)code);
            payload += reason ? reason : "";
        }
        tb_ws_send(p, QIX_WS_OP_CLOSE, payload.data(), payload.size());
    }
    tb_ws_drop(p);
}

void tb_ws_drop(tb_ws_peer *p)
{
    // Read before peer_gone frees p.
    tb_conn *c = p->conn;
    peer_gone(p, 0);
    tb_conn_close(c, 1);
}

void tb_ws_reset(tb_ws_peer *p)
{
    tb_conn *c = p->conn;
    // Lingering for zero seconds makes the close send a reset instead of an orderly end, so it
    // must be set before the connection is closed.
    struct linger lg = {1, 0};
    if (c->fd >= 0)
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    peer_gone(p, 0);
    tb_conn_close(c, 0);
}

void tb_ws_pause(tb_ws_peer *p, int paused) { tb_conn_pause(p->conn, paused); }
size_t tb_ws_pending(const tb_ws_peer *p) { return p->conn->out.size(); }
// The pointer is only stored, so its owner must free it.
void tb_ws_peer_set_user(tb_ws_peer *p, void *user) { p->user = user; }
void *tb_ws_peer_user(const tb_ws_peer *p) { return p->user; }
