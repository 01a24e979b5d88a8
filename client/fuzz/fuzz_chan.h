// Shared by the channel fuzz targets: the far side of a WebSocket on loopback, played by the
// target. It accepts the client's connection, reads its upgrade request, and then writes what
// the input says; the client runs on the target's loop, which the helpers pump (a bounded
// number of passes) while they wait. It can also play the server's side of a Noise XK
// handshake with a fixed static key, so that what follows reaches the channel's messages.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "channel/ws.h"
#include "crypto/crypto.h"
#include "crypto/noise.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

constexpr int FUZZ_PUMP_PASSES = 2000;

// One pass of the loop: at once for the first passes of a wait, then waiting up to 1 ms.
inline void fuzz_pump(qix_loop *loop, int pass) { qix_loop_once(loop, pass < 100 ? 0 : 1); }

inline void fuzz_chan_log_off(void *, int, const char *) {}

struct fuzz_server {
    qix_loop *loop;
    int lfd = -1, fd = -1;
    uint16_t port;
    char url[64];
    std::string req;    // the upgrade request as read
    char key[QIX_WS_KEY_LEN + 1];
    std::vector<uint8_t> in; // bytes from the client after the request
    qix_ws_asm as = {};
};

// Made once per process: a loop and a listening socket on 127.0.0.1.
inline fuzz_server *fuzz_server_get()
{
    static fuzz_server *s = [] {
        static qix_log_ctx quiet = {};
        quiet.fn = fuzz_chan_log_off;
        quiet.level = QIX_LOG_TRACE;
        qix_log_ctx_swap(&quiet);
        qix_sys_init();
        auto *srv = new fuzz_server();
        srv->loop = qix_loop_new();
        srv->lfd = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        if (!srv->loop || srv->lfd < 0 || bind(srv->lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(srv->lfd, 16) != 0 || getsockname(srv->lfd, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
            abort();
        srv->port = ntohs(a.sin_port);
        snprintf(srv->url, sizeof srv->url, "ws://127.0.0.1:%u/fuzz", srv->port);
        return srv;
    }();
    return s;
}

// Pumps the loop until the client's connection is accepted and its upgrade request read.
// 0, or -1.
inline int fuzz_server_accept(fuzz_server *s)
{
    s->req.clear();
    s->in.clear();
    for (int i = 0; i < FUZZ_PUMP_PASSES && s->fd < 0; i++) {
        fuzz_pump(s->loop, i);
        s->fd = qix_accept(s->lfd);
    }
    for (int i = 0; i < FUZZ_PUMP_PASSES && s->fd >= 0; i++) {
        char buf[2048];
        ssize_t n = recv(s->fd, buf, sizeof buf, 0);
        if (n > 0)
            s->req.append(buf, (size_t)n);
        size_t end = s->req.find("\r\n\r\n");
        if (end != std::string::npos) {
            s->in.assign(s->req.begin() + (long)end + 4, s->req.end());
            s->req.resize(end + 4);
            size_t k = s->req.find("Sec-WebSocket-Key: ");
            if (k == std::string::npos || s->req.size() - k < 19 + QIX_WS_KEY_LEN)
                return -1;
            memcpy(s->key, s->req.data() + k + 19, QIX_WS_KEY_LEN);
            s->key[QIX_WS_KEY_LEN] = 0;
            return 0;
        }
        if (n == 0)
            return -1;
        fuzz_pump(s->loop, i);
    }
    return -1;
}

// Writes all bytes to the client (the client's loop is pumped while the socket is full), then
// runs one pass so that the client reads them. 0, or -1 when the client went away.
inline int fuzz_server_write(fuzz_server *s, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (int i = 0; len && i < FUZZ_PUMP_PASSES; i++) {
        ssize_t n = send(s->fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (n > 0) {
            p += n;
            len -= (size_t)n;
        }
        qix_loop_once(s->loop, 0);
    }
    qix_loop_once(s->loop, 0);
    return len ? -1 : 0;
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

// Pumps the loop until a whole message from the client is read into msg. 0, or -1.
inline int fuzz_server_read(fuzz_server *s, std::vector<uint8_t> *msg)
{
    for (int i = 0; i < FUZZ_PUMP_PASSES; i++) {
        while (s->in.size() >= 2) {
            qix_ws_event ev;
            int64_t n = qix_ws_read_frame(&s->as, s->in.data(), s->in.size(), 1, &ev);
            if (n <= 0)
                break;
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
        uint8_t buf[4096];
        ssize_t n = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return -1;
        if (n > 0)
            s->in.insert(s->in.end(), buf, buf + n);
        else
            fuzz_pump(s->loop, i);
    }
    return -1;
}

// Ends the connection from the server's side and pumps the loop a little so that the client
// sees it.
inline void fuzz_server_drop(fuzz_server *s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    qix_ws_asm_free(&s->as);
    s->as = qix_ws_asm{};
    for (int i = 0; i < 4; i++)
        qix_loop_once(s->loop, 0);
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

inline void fuzz_xk_init(fuzz_xk_server *x, const char *prologue)
{
    memset(x->sk, 0x5e, sizeof x->sk);
    qix_x25519_pub(x->pub, x->sk);
    if (qix_noise_init(&x->hs, QIX_NOISE_XK, 0, prologue, strlen(prologue), x->sk, nullptr, nullptr) != 0)
        abort();
    uint8_t e[32];
    memset(e, 0x6e, sizeof e);
    qix_noise_fix_ephemeral(&x->hs, e);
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
