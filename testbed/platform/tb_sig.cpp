// The stand-in signalling server: the Noise XK responder with the prologue "qix-ws-v1", then
// one JSON object per message each way.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "tb_noise.h"
#include "tb_ws.h"
#include "channel/ws.h"

struct tb_sig_peer {
    tb_sig_server *server;
    tb_ws_peer *ws;
    tb_nx nx;
};

// The key and the callback table are copied in, so the caller's originals need not outlive the
// constructor.
struct tb_sig_server {
    tb_ws_server *ws;
    uint8_t priv[32];
    tb_sig_cbs cbs;
    void *arg;
    std::vector<tb_sig_peer *> peers;
};

// Frees the peer without any callback. The WebSocket side must be gone or going, because its user
// pointer still holds p.
static void forget(tb_sig_server *s, tb_sig_peer *p)
{
    for (size_t i = 0; i < s->peers.size(); i++)
        if (s->peers[i] == p)
            s->peers.erase(s->peers.begin() + (long)i);
    delete p;
}

static void on_open(tb_ws_peer *wp, void *arg)
{
    tb_sig_server *s = (tb_sig_server *)arg;
    tb_sig_peer *p = new tb_sig_peer{};
    p->server = s;
    p->ws = wp;
    // The prologue is mixed into the handshake hash, so a client with a different one fails the
    // handshake.
    tb_nx_init(&p->nx, s->priv, "qix-ws-v1");
    tb_ws_peer_set_user(wp, p);
    s->peers.push_back(p);
}

static void on_msg(tb_ws_peer *wp, const uint8_t *data, size_t len, int, void *arg)
{
    tb_sig_server *s = (tb_sig_server *)arg;
    tb_sig_peer *p = (tb_sig_peer *)tb_ws_peer_user(wp);
    if (!p->nx.ready) {
        std::string reply;
        if (tb_nx_step(&p->nx, data, len, &reply, 64) != 0) {
            tb_ws_drop(wp); // on_close is not called for our own drop
            forget(s, p);
            return;
        }
        // In XK the client's first message yields a reply and its second yields none but completes
        // the handshake, so on_ready runs once, on that last message.
        if (!reply.empty())
            tb_ws_send(wp, QIX_WS_OP_BINARY, reply.data(), reply.size());
        else if (p->nx.ready && s->cbs.on_ready)
            s->cbs.on_ready(p, s->arg);
        return;
    }
    // The extra byte keeps the buffer non-empty even for a message of no bytes.
    std::vector<uint8_t> plain(len + 1);
    int n = qix_noise_decrypt(&p->nx.rx, nullptr, 0, data, len, plain.data());
    // A message that fails to decrypt gets no callback and the connection stays open. The callback
    // comes last because it may drop the peer and free p.
    if (n >= 0 && s->cbs.on_json)
        s->cbs.on_json(p, std::string((const char *)plain.data(), (size_t)n), s->arg);
}

static void on_close(tb_ws_peer *wp, void *arg)
{
    tb_sig_server *s = (tb_sig_server *)arg;
    tb_sig_peer *p = (tb_sig_peer *)tb_ws_peer_user(wp);
    // The WebSocket layer also reports connections that closed before their upgrade finished;
    // on_open never ran for those, so they have no peer here.
    if (!p)
        return;
    // Called while p is still valid. The callback must not drop the peer itself, since forget
    // frees it next.
    if (s->cbs.on_close)
        s->cbs.on_close(p, s->arg);
    forget(s, p);
}

tb_sig_server *tb_sig_server_new(qix_loop *loop, const tb_tls_cert *cert, const uint8_t static_priv[32],
                                 const tb_sig_cbs *cbs, void *arg)
{
    return tb_sig_server_new_at(loop, nullptr, cert, static_priv, cbs, arg);
}

tb_sig_server *tb_sig_server_new_at(qix_loop *loop, const struct sockaddr *at, const tb_tls_cert *cert,
                                    const uint8_t static_priv[32], const tb_sig_cbs *cbs, void *arg)
{
    tb_sig_server *s = new tb_sig_server{};
    memcpy(s->priv, static_priv, 32);
    s->cbs = *cbs;
    s->arg = arg;
    static const tb_ws_server_cbs ws_cbs = {on_open, on_msg, on_close};
    s->ws = tb_ws_server_new_at(loop, at, cert, &ws_cbs, s);
    if (!s->ws) {
        delete s;
        return nullptr;
    }
    return s;
}

void tb_sig_server_free(tb_sig_server *s)
{
    if (!s)
        return;
    // Freeing the WebSocket server reports no closes, so the peers are still listed and are
    // deleted here by hand.
    tb_ws_server_free(s->ws);
    for (tb_sig_peer *p : s->peers)
        delete p;
    delete s;
}

uint16_t tb_sig_server_port(const tb_sig_server *s) { return tb_ws_server_port(s->ws); }

int tb_sig_send_plain(tb_sig_peer *p, const std::string &bytes, int as_text)
{
    // Nothing is encrypted here: tb_sig_send passes in finished ciphertext, and a direct caller
    // can put any bytes on the wire.
    if (!as_text)
        return tb_ws_send(p->ws, QIX_WS_OP_BINARY, bytes.data(), bytes.size());
    std::string text(qix_b64url_len(bytes.size()) + 1, '\0');
    size_t n = qix_b64url_encode(bytes.data(), bytes.size(), text.data());
    return tb_ws_send(p->ws, QIX_WS_OP_TEXT, text.data(), n);
}

int tb_sig_send(tb_sig_peer *p, const std::string &text, int as_text)
{
    std::string out(text.size() + QIX_NOISE_TAG, '\0');
    // Each encryption advances the nonce in nx.tx, so messages must be sent in the order they were
    // encrypted.
    int n = qix_noise_encrypt(&p->nx.tx, nullptr, 0, text.data(), text.size(), (uint8_t *)out.data());
    if (n < 0)
        return -1;
    return tb_sig_send_plain(p, out, as_text);
}

const uint8_t *tb_sig_hash(const tb_sig_peer *p) { return p->nx.hash; }
const uint8_t *tb_sig_remote(const tb_sig_peer *p) { return p->nx.remote; }

void tb_sig_drop(tb_sig_peer *p)
{
    // The server pointer is read first because forget frees p. The on_close callback does not run
    // for this drop.
    tb_sig_server *s = p->server;
    tb_ws_drop(p->ws);
    forget(s, p);
}
tb_ws_peer *tb_sig_ws(tb_sig_peer *p) { return p->ws; }
qix_noise_cs *tb_sig_tx(tb_sig_peer *p) { return &p->nx.tx; }
