// Shared by the channel fuzz targets: the far side of a WebSocket, played by the target over
// the client's in-memory pipe (no socket). The client's output, its upgrade request and then its
// frames, is kept as written; what the input says goes to the client as bytes read, through the
// same reading and parsing a socket event runs, and its callbacks run before the write returns.
// The client runs on the target's loop and on a fake clock that the target moves. The target can
// also play the server's side of a Noise XK handshake with a fixed static key, so that what
// follows reaches the channel's messages.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/ws.h"
#include "crypto/crypto.h"
#include "crypto/noise.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

inline void fuzz_chan_log_off(void *, int, const char *) {}

struct fuzz_server {
    qix_loop *loop;
    int64_t now_ms;        // the monotonic, boot and wall clocks
    const char *url;
    qix_ws *ws;            // the client's connection until it drops its end
    std::string req;       // the upgrade request as written
    bool have_req;
    char key[QIX_WS_KEY_LEN + 1];
    std::vector<uint8_t> in; // bytes from the client after the request
    qix_ws_asm as;
};

inline int64_t fuzz_chan_clock(void *arg) { return static_cast<fuzz_server *>(arg)->now_ms; }

// The client's output: the request until its blank line, then frames. Takes everything.
inline int64_t fuzz_server_take(qix_ws *ws, const uint8_t *data, size_t len, void *arg)
{
    auto *s = static_cast<fuzz_server *>(arg);
    s->ws = ws;
    if (s->have_req) {
        s->in.insert(s->in.end(), data, data + len);
        return (int64_t)len;
    }
    s->req.append(reinterpret_cast<const char *>(data), len);
    size_t end = s->req.find("\r\n\r\n");
    if (end != std::string::npos) {
        s->in.assign(s->req.begin() + (long)end + 4, s->req.end());
        s->req.resize(end + 4);
        s->have_req = true;
    }
    return (int64_t)len;
}

inline void fuzz_server_closed(qix_ws *ws, void *arg)
{
    auto *s = static_cast<fuzz_server *>(arg);
    if (s->ws == ws)
        s->ws = nullptr;
}

// Made once per process: the loop, the fake clock and the pipe.
inline fuzz_server *fuzz_server_get()
{
    static fuzz_server *s = [] {
        static qix_log_ctx quiet = {};
        quiet.fn = fuzz_chan_log_off;
        quiet.level = QIX_LOG_TRACE;
        qix_log_ctx_swap(&quiet);
        qix_sys_init();
        auto *srv = new fuzz_server();
        srv->now_ms = 1000000;
        static const qix_clock_src clock = {fuzz_chan_clock, fuzz_chan_clock, fuzz_chan_clock, srv};
        qix_clock_set(&clock);
        static const qix_ws_pipe pipe = {fuzz_server_take, nullptr, fuzz_server_closed, srv};
        qix_ws_set_pipe(&pipe);
        srv->loop = qix_loop_new();
        srv->url = "ws://127.0.0.1:9/fuzz";
        if (!srv->loop)
            abort();
        return srv;
    }();
    return s;
}

// Checks that the client made its connection and wrote its upgrade request; keeps the key.
// 0, or -1.
inline int fuzz_server_accept(fuzz_server *s)
{
    if (!s->ws || !s->have_req)
        return -1;
    size_t k = s->req.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos || s->req.size() - k < 19 + QIX_WS_KEY_LEN)
        return -1;
    memcpy(s->key, s->req.data() + k + 19, QIX_WS_KEY_LEN);
    s->key[QIX_WS_KEY_LEN] = 0;
    return 0;
}

// Hands the bytes to the client as read at once. 0, or -1 when the client went away.
inline int fuzz_server_write(fuzz_server *s, const void *data, size_t len)
{
    if (!s->ws)
        return -1;
    qix_ws_input(s->ws, static_cast<const uint8_t *>(data), len, 0);
    return 0;
}

// One unmasked frame from the server.
inline int fuzz_server_frame(fuzz_server *s, int opcode, const void *data, size_t len)
{
    std::vector<uint8_t> f(14 + len);
    size_t h = qix_ws_frame_header(f.data(), opcode, len, nullptr);
    if (len)
        memcpy(f.data() + h, data, len);
    return fuzz_server_write(s, f.data(), h + len);
}

// The 101 reply that accepts the client's upgrade.
inline int fuzz_server_upgrade(fuzz_server *s)
{
    char accept[QIX_WS_ACCEPT_LEN + 1], reply[256];
    qix_ws_accept_for(s->key, accept);
    int n = snprintf(reply, sizeof reply,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\n\r\n",
                     accept);
    return fuzz_server_write(s, reply, (size_t)n);
}

// Takes the next whole message the client wrote into msg. 0, or -1 when there is none (or a
// close frame comes first).
inline int fuzz_server_read(fuzz_server *s, std::vector<uint8_t> *msg)
{
    while (s->in.size() >= 2) {
        qix_ws_event ev;
        int64_t n = qix_ws_read_frame(&s->as, s->in.data(), s->in.size(), 1, &ev);
        if (n <= 0)
            return -1;
        std::vector<uint8_t> data;
        if (ev.kind == QIX_WS_EV_MSG)
            data.assign(ev.data, ev.data + ev.len);
        s->in.erase(s->in.begin(), s->in.begin() + n);
        if (ev.kind == QIX_WS_EV_MSG) {
            *msg = std::move(data);
            return 0;
        }
        if (ev.kind == QIX_WS_EV_CLOSE)
            return -1;
    }
    return -1;
}

// Ends the stream from the server's side when the client is still there, then forgets the
// connection, ready for the next.
inline void fuzz_server_drop(fuzz_server *s)
{
    if (s->ws)
        qix_ws_input(s->ws, nullptr, 0, 1);
    s->ws = nullptr;
    s->req.clear();
    s->have_req = false;
    s->in.clear();
    qix_ws_asm_free(&s->as);
    s->as = qix_ws_asm{};
}

// The node's identity from a seed of 32 copies of the byte.
inline qix_identity fuzz_identity(uint8_t seed_byte)
{
    qix_identity id;
    uint8_t seed[32];
    memset(seed, seed_byte, sizeof seed);
    qix_identity_from_seed(&id, seed);
    return id;
}

// The server's side of Noise XK with the static key of seed 0x5e (prologue as the client's).
struct fuzz_xk_server {
    qix_noise hs;
    qix_noise_cs tx, rx;
    uint8_t pub[32];
    uint8_t sk[32];
};

// The handshake state as it starts is the same for every input: made once per prologue (the
// two X25519 operations of the static key are not repeated), then copied.
inline void fuzz_xk_init(fuzz_xk_server *x, const char *prologue)
{
    struct start {
        const char *prologue;
        fuzz_xk_server x;
    };
    static std::vector<start> made;
    for (const start &m : made)
        if (strcmp(m.prologue, prologue) == 0) {
            *x = m.x;
            return;
        }
    memset(x->sk, 0x5e, sizeof x->sk);
    qix_x25519_pub(x->pub, x->sk);
    if (qix_noise_init(&x->hs, QIX_NOISE_XK, 0, prologue, strlen(prologue), x->sk, nullptr, nullptr) != 0)
        abort();
    uint8_t e[32];
    memset(e, 0x6e, sizeof e);
    qix_noise_fix_ephemeral(&x->hs, e);
    made.push_back(start{prologue, *x});
}

// Reads message 1 and writes message 2 with payload into out. Its length, or -1.
inline int fuzz_xk_answer(fuzz_xk_server *x, const std::vector<uint8_t> &msg1, const uint8_t *payload,
                          size_t plen, uint8_t *out, size_t cap)
{
    uint8_t p[64];
    if (qix_noise_read(&x->hs, msg1.data(), msg1.size(), p, sizeof p) < 0)
        return -1;
    return qix_noise_write(&x->hs, payload, plen, out, cap);
}

// Reads message 3 and splits. 0, or -1.
inline int fuzz_xk_done(fuzz_xk_server *x, const std::vector<uint8_t> &msg3)
{
    uint8_t p[64];
    if (qix_noise_read(&x->hs, msg3.data(), msg3.size(), p, sizeof p) < 0)
        return -1;
    return qix_noise_split(&x->hs, &x->tx, &x->rx, nullptr, nullptr, nullptr);
}
