// The stand-in WebSocket relay: the Noise XK responder with the prologue "qix-relay-v1", then
// type-0 control messages ("relay_bind" answered by "relay_bound", or "relay_error" when told
// to refuse), pairing of the two clients that bound the same id ("relay_paired" to both,
// "relay_peer_gone" to the one left), and forwarding of type-1 and type-2 frames. The first
// frames it forwards are kept, so that tests can send them again (a relay that replays).
#include <cstring>
#include <string>
#include <vector>

#include "tb_noise.h"
#include "tb_ws.h"
#include "channel/ws.h"

// Lets two WebSocket clients that name the same relay id exchange frames. on_open makes a
// relay_client for each connection, on_msg takes it through the handshake and then sorts its
// messages by their first byte, and bind links two clients through their partner pointers. forget
// undoes the link and deletes the client, so the pointers must agree on both sides while a pair
// lasts. The remaining functions let a test steer the relay: refuse, pause, close, or send bytes
// of its own choosing.
constexpr size_t FRAMES_KEPT = 64;

// One connection, owned by the relay's clients list and also reachable as the peer's user pointer.
// partner is null until another client binds the same id.
struct relay_client {
    int serial; // 0 for the first client that connected
    tb_ws_peer *ws;
    tb_nx nx;
    std::string id; // base64url text once bound
    relay_client *partner;
};

struct tb_relay {
    tb_ws_server *ws;
    uint8_t priv[32];
    int refuse;
    int bound;
    int opened;
    std::vector<relay_client *> clients;
    std::vector<tb_relay_frame> frames; // the first ones forwarded
};

// The type byte 0 goes ahead of the ciphertext and is not encrypted, so the buffer needs one byte
// more than text and tag. Encryption moves the tx state on, so messages must be sent in the order
// they are encrypted.
static void send_control(relay_client *c, const std::string &text)
{
    std::string out(1 + text.size() + QIX_NOISE_TAG, '\0');
    out[0] = 0;
    int n = qix_noise_encrypt(&c->nx.tx, nullptr, 0, text.data(), text.size(), (uint8_t *)out.data() + 1);
    if (n >= 0)
        tb_ws_send(c->ws, QIX_WS_OP_BINARY, out.data(), 1 + (size_t)n);
}

static std::string typed(const char *type) { return std::string("{\"v\":1,\"type\":\"") + type + "\",\"data\":{}}"; }

static void bind(tb_relay *r, relay_client *c, const std::string &text)
{
    // The text is searched and not parsed, so the member must be spelled without a space after the
    // colon.
    size_t at = text.find("\"relay_id\":\"");
    if (text.find("\"relay_bind\"") == std::string::npos || at == std::string::npos)
        return;
    if (r->refuse) {
        send_control(c, typed("relay_error"));
        return;
    }
    // Skips the 12 characters of "relay_id":" including the value's opening quote: a match at 20
    // puts the id's first character at 32.
    at += 12;
    c->id = text.substr(at, text.find('"', at) - at);
    r->bound++;
    send_control(c, typed("relay_bound"));
    // Clients that already have a partner are passed over, so a third one with the same id is
    // bound but stays unpaired.
    for (relay_client *o : r->clients)
        if (o != c && !o->partner && o->id == c->id) {
            o->partner = c;
            c->partner = o;
            send_control(o, typed("relay_paired"));
            send_control(c, typed("relay_paired"));
            return;
        }
}

// Drops a client from the relay (its WebSocket is gone or being dropped).
static void forget(tb_relay *r, relay_client *c)
{
    // The partner's pointer is cleared before c is deleted. The partner keeps its id, so a client
    // that binds the same id later is paired with it.
    if (c->partner) {
        c->partner->partner = nullptr;
        send_control(c->partner, typed("relay_peer_gone"));
    }
    for (size_t i = 0; i < r->clients.size(); i++)
        if (r->clients[i] == c)
            r->clients.erase(r->clients.begin() + (long)i);
    delete c;
}

static void on_open(tb_ws_peer *wp, void *arg)
{
    tb_relay *r = (tb_relay *)arg;
    relay_client *c = new relay_client{};
    // Serials count up and are not given out again after a client leaves, so a kept frame's
    // receiver stays unambiguous.
    c->serial = r->opened++;
    c->ws = wp;
    tb_nx_init(&c->nx, r->priv, "qix-relay-v1");
    tb_ws_peer_set_user(wp, c);
    r->clients.push_back(c);
}

static void on_msg(tb_ws_peer *wp, const uint8_t *data, size_t len, int, void *arg)
{
    tb_relay *r = (tb_relay *)arg;
    relay_client *c = (relay_client *)tb_ws_peer_user(wp);
    if (!c->nx.ready) {
        std::string reply;
        if (tb_nx_step(&c->nx, data, len, &reply, 16) != 0) {
            tb_ws_drop(wp);
            // forget deletes c, so nothing below may use it; the return after the branches sees to
            // that.
            forget(r, c);
        } else if (!reply.empty())
            tb_ws_send(wp, QIX_WS_OP_BINARY, reply.data(), reply.size());
        return;
    }
    // An empty message has no type byte to look at.
    if (len == 0)
        return;
    if (data[0] == 0) {
        std::vector<uint8_t> plain(len);
        int n = qix_noise_decrypt(&c->nx.rx, nullptr, 0, data + 1, len - 1, plain.data());
        if (n >= 0)
            bind(r, c, std::string((const char *)plain.data(), (size_t)n));
    } else if ((data[0] == 1 || data[0] == 2) && c->partner) {
        // Stored whole, type byte included, under the receiver's serial, so tb_relay_send_to can
        // deliver the same bytes again. Forwarding goes on after the 64 places are full.
        if (r->frames.size() < FRAMES_KEPT)
            r->frames.push_back({c->partner->serial, data[0], std::string((const char *)data, len)});
        tb_ws_send(c->partner->ws, QIX_WS_OP_BINARY, data, len);
    }
}

static void on_close(tb_ws_peer *wp, void *arg)
{
    tb_relay *r = (tb_relay *)arg;
    if (relay_client *c = (relay_client *)tb_ws_peer_user(wp))
        forget(r, c); // none when the peer went before it opened
}

tb_relay *tb_relay_new(qix_loop *loop, const tb_tls_cert *cert, const uint8_t static_priv[32])
{
    return tb_relay_new_at(loop, nullptr, cert, static_priv);
}

tb_relay *tb_relay_new_at(qix_loop *loop, const sockaddr *at, const tb_tls_cert *cert,
                          const uint8_t static_priv[32])
{
    tb_relay *r = new tb_relay{};
    memcpy(r->priv, static_priv, 32);
    static const tb_ws_server_cbs cbs = {on_open, on_msg, on_close};
    r->ws = tb_ws_server_new_at(loop, at, cert, &cbs, r);
    if (!r->ws) {
        delete r;
        return nullptr;
    }
    return r;
}

void tb_relay_free(tb_relay *r)
{
    if (!r)
        return;
    // The server goes first, as its peers still point to the clients deleted below.
    tb_ws_server_free(r->ws);
    for (relay_client *c : r->clients)
        delete c;
    delete r;
}

uint16_t tb_relay_port(const tb_relay *r) { return tb_ws_server_port(r->ws); }
void tb_relay_refuse(tb_relay *r, int refuse) { r->refuse = refuse; }
int tb_relay_bound(const tb_relay *r) { return r->bound; }

void tb_relay_control_all(tb_relay *r, const std::string &text)
{
    for (relay_client *c : r->clients)
        if (!c->id.empty())
            send_control(c, text);
}

// Sends the bytes as they are, with no type byte or encryption added, to each client whose
// handshake is done.
void tb_relay_raw_all(tb_relay *r, const std::string &bytes, int as_text)
{
    for (relay_client *c : r->clients)
        if (c->nx.ready)
            tb_ws_send(c->ws, as_text ? QIX_WS_OP_TEXT : QIX_WS_OP_BINARY, bytes.data(), bytes.size());
}

std::vector<tb_relay_frame> tb_relay_frames(const tb_relay *r) { return r->frames; }

// Returns -1 also when the client has left or has not finished its handshake.
int tb_relay_send_to(tb_relay *r, int to, const std::string &bytes)
{
    for (relay_client *c : r->clients)
        if (c->serial == to && c->nx.ready)
            return tb_ws_send(c->ws, QIX_WS_OP_BINARY, bytes.data(), bytes.size()) < 0 ? -1 : 0;
    return -1;
}

int tb_relay_pings(const tb_relay *r) { return tb_ws_server_pings(r->ws); }

void tb_relay_pause_all(tb_relay *r, int paused)
{
    for (relay_client *c : r->clients)
        tb_ws_pause(c->ws, paused);
}

void tb_relay_close_all(tb_relay *r, int code, const char *reason)
{
    while (!r->clients.empty()) {
        relay_client *c = r->clients.back();
        tb_ws_close(c->ws, code, reason); // no on_close for our own close
        // Keeps forget from announcing "relay_peer_gone" to a client that this loop closes as
        // well. That client's own pointer is cleared here on its turn, before forget reads it.
        c->partner = nullptr;
        forget(r, c);
    }
}
