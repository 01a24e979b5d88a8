// The signalling channel.
//   -> e, es          node to server, 48 bytes (the empty payload's tag)
//   <- e, ee          server to node, payload of at most 64 bytes, ignored
//   -> s, se          node to server, 64 bytes
// Then each message is ChaCha20-Poly1305 of one JSON object with counter nonces. The node
// sends binary messages; it accepts binary ones and base64url text ones.
#include "channel/sig.h"

#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/noise.h"
#include "platform/json.h"
#include "channel/ws.h"
#include "channel/xk_client.h"

struct qix_sig {
    qix_loop *loop;
    qix_ws *ws;
    qix_sig_callbacks cbs;
    void *arg;
    qix_noise hs;
    qix_noise_cs tx, rx;
    uint8_t hash[QIX_SIG_HASH];
    int ready;
};

static void destroy(qix_sig *ch)
{
    qix_wipe(ch, sizeof *ch);
    free(ch);
}

static void fail(qix_sig *ch, const char *reason)
{
    qix_ws_free(ch->ws);
    ch->ws = nullptr;
    if (ch->cbs.on_close)
        ch->cbs.on_close(ch, reason, ch->arg);
    destroy(ch);
}

static void ws_open(qix_ws *ws, void *arg)
{
    qix_sig *ch = (qix_sig *)arg;
    if (qix_xk_send_first(&ch->hs, ws) != 0)
        fail(ch, "noise write failed");
}

// Reads message 2, answers with message 3 and splits. Null, or the failure reason.
static const char *finish_handshake(qix_sig *ch, const uint8_t *msg, size_t len)
{
    int rc = qix_xk_finish(&ch->hs, ch->ws, msg, len, &ch->tx, &ch->rx, ch->hash);
    return rc == -1 ? "server authentication failed" : rc != 0 ? "noise handshake failed" : nullptr;
}

// Decrypts and parses one transport message, then hands it over. Null, or the failure reason.
// Returns "" when the callback ran (the channel may be gone).
static const char *deliver(qix_sig *ch, const uint8_t *msg, size_t len)
{
    if (len > QIX_SIG_CIPHER_MAX)
        return "message too large";
    // Worst case of a JSON text: one token per two bytes ("[1,1,...]"); no message needs more
    // than QIX_SIG_TOKENS_MAX, and a peer cannot make the array larger.
    size_t ntok = len / 2 + 2;
    if (ntok > QIX_SIG_TOKENS_MAX)
        ntok = QIX_SIG_TOKENS_MAX;
    char *text = (char *)malloc(len + 1);
    qix_json_tok *toks = (qix_json_tok *)malloc(ntok * sizeof *toks);
    const char *reason = nullptr;
    int n = -1;
    qix_json_doc doc;
    if (!text || !toks)
        reason = "no memory";
    else if ((n = qix_noise_decrypt(&ch->rx, nullptr, 0, msg, len, (uint8_t *)text)) < 0)
        reason = "decrypt failed";
    else if (qix_json_parse(&doc, text, (size_t)n, toks, (int)ntok) != 0 || doc.ntok < 1 ||
             toks[0].type != QIX_JSON_OBJ)
        reason = "bad json";
    if (!reason) {
        text[n] = 0;
        ch->cbs.on_msg(ch, &doc, ch->arg); // ch may be gone from here on
        reason = "";
    }
    if (text)
        qix_wipe(text, len + 1);
    free(text);
    free(toks);
    return reason;
}

static void ws_msg(qix_ws *, const uint8_t *data, size_t len, int binary, void *arg)
{
    qix_sig *ch = (qix_sig *)arg;
    uint8_t *decoded = nullptr;
    const char *reason = nullptr;
    if (binary) {
        if (len > QIX_SIG_BINARY_MAX)
            reason = "message too large";
    } else {
        size_t cap = len / 4 * 3 + 3 < QIX_SIG_BINARY_MAX ? len / 4 * 3 + 3 : QIX_SIG_BINARY_MAX;
        int n = -1;
        if (!(decoded = (uint8_t *)malloc(cap)))
            reason = "no memory";
        else if ((n = qix_b64url_decode((const char *)data, len, decoded, cap)) < 0)
            reason = "bad base64url";
        data = decoded;
        len = n < 0 ? 0 : (size_t)n;
    }
    if (!reason && !ch->ready) {
        reason = finish_handshake(ch, data, len);
        if (!reason) {
            ch->ready = 1;
            free(decoded);
            if (ch->cbs.on_ready)
                ch->cbs.on_ready(ch, ch->arg);
            return;
        }
    } else if (!reason) {
        reason = deliver(ch, data, len);
    }
    free(decoded);
    if (reason && *reason)
        fail(ch, reason);
}

static void ws_close(qix_ws *, int, const char *reason, void *arg)
{
    qix_sig *ch = (qix_sig *)arg;
    ch->ws = nullptr; // it frees itself
    if (ch->cbs.on_close)
        ch->cbs.on_close(ch, reason && *reason ? reason : "connection closed", ch->arg);
    destroy(ch);
}

qix_sig *qix_sig_open(qix_loop *loop, const char *url, const uint8_t server_static_pub[32],
                      const qix_identity *id, const char *prologue, const qix_sig_callbacks *cbs,
                      void *arg, int bypass)
{
    if (!cbs || !cbs->on_msg)
        return nullptr;
    qix_sig *ch = (qix_sig *)calloc(1, sizeof *ch);
    if (!ch)
        return nullptr;
    ch->loop = loop;
    ch->cbs = *cbs;
    ch->arg = arg;
    if (qix_noise_init(&ch->hs, QIX_NOISE_XK, 1, prologue, strlen(prologue), id->dh_sk, server_static_pub,
                       nullptr) != 0) {
        destroy(ch);
        return nullptr;
    }
    static const qix_ws_callbacks ws_cbs = {ws_open, ws_msg, ws_close, nullptr};
    ch->ws = qix_ws_connect_ext(loop, url, &ws_cbs, ch, bypass);
    if (!ch->ws) {
        destroy(ch);
        return nullptr;
    }
    return ch;
}

int qix_sig_send(qix_sig *ch, const char *json_text, size_t len)
{
    if (!ch || !ch->ready || !ch->ws || len > QIX_SIG_JSON_MAX)
        return -1;
    uint8_t *out = (uint8_t *)malloc(len + QIX_NOISE_TAG);
    if (!out)
        return -1;
    int n = qix_noise_encrypt(&ch->tx, nullptr, 0, json_text, len, out);
    int rc = n < 0 ? -1 : qix_ws_send(ch->ws, out, (size_t)n, 1);
    free(out);
    return rc;
}

int qix_sig_finish(qix_sig *ch) { return ch && ch->ready && ch->ws ? qix_ws_finish(ch->ws) : 0; }
int qix_sig_ping(qix_sig *ch) { return ch && ch->ws ? qix_ws_ping(ch->ws) : -1; }
int64_t qix_sig_last_rx(const qix_sig *ch) { return ch && ch->ws ? qix_ws_last_rx(ch->ws) : 0; }
const uint8_t *qix_sig_hash(const qix_sig *ch) { return ch->hash; }

void qix_sig_close(qix_sig *ch)
{
    if (!ch)
        return;
    qix_ws_free(ch->ws);
    destroy(ch);
}
