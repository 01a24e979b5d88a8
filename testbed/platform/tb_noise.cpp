// The Noise XK responder of the stand-in signalling server and WebSocket relay.
#include "tb_noise.h"

#include <cstring>

#include "crypto/crypto.h"
#include "platform/sys.h"

int tb_nx_init(tb_nx *nx, const uint8_t static_priv[32], const char *prologue)
{
    memset(nx, 0, sizeof *nx);
    return qix_noise_init(&nx->hs, QIX_NOISE_XK, 0, prologue, strlen(prologue), static_priv, nullptr, nullptr);
}

int tb_nx_step(tb_nx *nx, const uint8_t *msg, size_t len, std::string *reply, size_t payload_len)
{
    uint8_t payload[64];
    if (qix_noise_read(&nx->hs, msg, len, payload, sizeof payload) < 0) {
        if (nx->hs.msg_index != 0)
            return -1;
        // Message 1 made for another key: answer as an impostor would, with bytes that cannot
        // authenticate, so the client is the one to find out.
        uint8_t junk[32 + 64 + QIX_NOISE_TAG];
        qix_random(junk, sizeof junk);
        reply->assign((const char *)junk, sizeof junk);
        return 0;
    }
    if (nx->hs.finished) {
        memcpy(nx->remote, nx->hs.rs, sizeof nx->remote);
        if (qix_noise_split(&nx->hs, &nx->tx, &nx->rx, nullptr, nullptr, nx->hash) != 0)
            return -1;
        nx->ready = 1;
        return 0;
    }
    uint8_t out[256];
    std::string pay(payload_len, 'p');
    int n = qix_noise_write(&nx->hs, pay.data(), pay.size(), out, sizeof out);
    if (n < 0)
        return -1;
    reply->assign((const char *)out, (size_t)n);
    return 0;
}
