// Noise handshakes over a fixed pattern table (25519 / ChaChaPoly / BLAKE2b).
//
// A message is processed in two passes:
//   1. plan: walk the tokens without touching the state; check the turn, the keys each token
//      needs and the exact message size. Refusals here leave the state usable (a caller may set
//      the psk or grow its buffer and try again).
//   2. run: walk the tokens again, mixing keys and hashes. A failure here (all-zero DH, bad tag)
//      has already changed h and ck, so the whole state is wiped and refuses everything after.
//
// Symmetric state: h (transcript hash), ck (chaining key), k/n (handshake cipher). Every DH
// result, HKDF temporary and decrypted static key lives on the stack and is wiped before return.
#include "crypto/noise.h"

#include <climits>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "platform/sys.h"

namespace {

enum : uint8_t { T_END = 0, T_E = 1, T_S = 2, T_EE = 3, T_ES = 4, T_SE = 5, T_SS = 6, T_PSK = 7 };

constexpr int MAX_MSGS = 3, MAX_TOKENS = 6;

struct noise_pattern {
    const char *name;
    uint8_t pre_rs; // the responder's static key is a pre-message
    uint8_t n_msgs;
    uint8_t msgs[MAX_MSGS][MAX_TOKENS]; // initiator writes even messages, responder odd ones
    uint8_t psk;    // psk handshake: every e token also goes through MixKey
};

const noise_pattern patterns[] = {
    {nullptr, 0, 0, {}, 0},
    {"Noise_XK_25519_ChaChaPoly_BLAKE2b", 1, 3, {{T_E, T_ES}, {T_E, T_EE}, {T_S, T_SE}}, 0},
    {"Noise_IK_25519_ChaChaPoly_BLAKE2b", 1, 2, {{T_E, T_ES, T_S, T_SS}, {T_E, T_EE, T_SE}}, 0},
    {"Noise_XXpsk3_25519_ChaChaPoly_BLAKE2b", 0, 3,
     {{T_E}, {T_E, T_EE, T_S, T_ES}, {T_S, T_SE, T_PSK}}, 1},
    {"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b", 0, 2, {{T_PSK, T_E}, {T_E, T_EE}}, 1},
};
constexpr int N_PATTERNS = (int)(sizeof patterns / sizeof patterns[0]) - 1;

// Largest message the engine will build or accept; keeps every length inside an int.
constexpr size_t MAX_MSG_BYTES = (size_t)INT_MAX / 2;

const noise_pattern *pattern_of(const qix_noise *hs)
{
    if (hs->pattern < 1 || hs->pattern > N_PATTERNS)
        return nullptr;
    return &patterns[hs->pattern];
}

void nonce_of(uint8_t out[QIX_AEAD_NONCE], uint64_t n)
{
    memset(out, 0, 4);
    store64_le(out + 4, n);
}

void mix_hash(qix_noise *hs, const void *data, size_t len)
{
    uint8_t old[QIX_NOISE_HASH];
    memcpy(old, hs->h, sizeof old);
    qix_hash2(hs->h, old, sizeof old, data, len);
}

// HKDF with HMAC-BLAKE2b: two or three 64-byte outputs from ck and the input key material.
void hkdf(const uint8_t ck[QIX_NOISE_HASH], const void *ikm, size_t ikm_len, uint8_t *o1,
          uint8_t *o2, uint8_t *o3)
{
    static const uint8_t none = 0;
    uint8_t temp[QIX_NOISE_HASH], buf[QIX_NOISE_HASH + 1];
    qix_hmac_blake2b(temp, ck, QIX_NOISE_HASH, ikm_len ? ikm : &none, ikm_len);
    buf[0] = 1;
    qix_hmac_blake2b(o1, temp, sizeof temp, buf, 1);
    memcpy(buf, o1, QIX_NOISE_HASH);
    buf[QIX_NOISE_HASH] = 2;
    qix_hmac_blake2b(o2, temp, sizeof temp, buf, sizeof buf);
    if (o3) {
        memcpy(buf, o2, QIX_NOISE_HASH);
        buf[QIX_NOISE_HASH] = 3;
        qix_hmac_blake2b(o3, temp, sizeof temp, buf, sizeof buf);
    }
    qix_wipe(temp, sizeof temp);
    qix_wipe(buf, sizeof buf);
}

void mix_key(qix_noise *hs, const uint8_t *ikm, size_t len)
{
    uint8_t o1[QIX_NOISE_HASH], o2[QIX_NOISE_HASH];
    hkdf(hs->ck, ikm, len, o1, o2, nullptr);
    memcpy(hs->ck, o1, QIX_NOISE_HASH);
    memcpy(hs->k, o2, QIX_NOISE_KEY);
    hs->n = 0;
    hs->has_key = 1;
    qix_wipe(o1, sizeof o1);
    qix_wipe(o2, sizeof o2);
}

void mix_key_and_hash(qix_noise *hs, const uint8_t *ikm, size_t len)
{
    uint8_t o1[QIX_NOISE_HASH], o2[QIX_NOISE_HASH], o3[QIX_NOISE_HASH];
    hkdf(hs->ck, ikm, len, o1, o2, o3);
    memcpy(hs->ck, o1, QIX_NOISE_HASH);
    mix_hash(hs, o2, sizeof o2);
    memcpy(hs->k, o3, QIX_NOISE_KEY);
    hs->n = 0;
    hs->has_key = 1;
    qix_wipe(o1, sizeof o1);
    qix_wipe(o2, sizeof o2);
    qix_wipe(o3, sizeof o3);
}

// Writes len (+16 with a key) bytes to out; -1 only on an exhausted nonce.
int encrypt_and_hash(qix_noise *hs, const void *p, size_t len, uint8_t *out)
{
    static const uint8_t none = 0;
    if (!p)
        p = &none; // len is 0
    if (!hs->has_key) {
        if (len)
            memcpy(out, p, len);
        mix_hash(hs, out, len);
        return 0;
    }
    if (hs->n == UINT64_MAX)
        return -1;
    uint8_t nonce[QIX_AEAD_NONCE];
    nonce_of(nonce, hs->n++);
    qix_aead_seal(hs->k, nonce, hs->h, sizeof hs->h, p, len, out);
    mix_hash(hs, out, len + QIX_AEAD_TAG);
    return 0;
}

// Reads c (len bytes) into out (len, or len - 16 with a key); -1 on a bad tag.
int decrypt_and_hash(qix_noise *hs, const uint8_t *c, size_t len, uint8_t *out)
{
    if (!hs->has_key) {
        if (len)
            memcpy(out, c, len);
        mix_hash(hs, c, len);
        return 0;
    }
    if (len < QIX_AEAD_TAG || hs->n == UINT64_MAX)
        return -1;
    uint8_t ad[QIX_NOISE_HASH], nonce[QIX_AEAD_NONCE];
    memcpy(ad, hs->h, sizeof ad);
    mix_hash(hs, c, len);
    nonce_of(nonce, hs->n);
    if (qix_aead_open(hs->k, nonce, ad, sizeof ad, c, len, out) < 0)
        return -1;
    hs->n++;
    return 0;
}

// The local and remote keys a DH token combines, by role.
void dh_keys(const qix_noise *hs, uint8_t tok, const uint8_t **local, const uint8_t **remote)
{
    bool init = hs->initiator != 0;
    switch (tok) {
    case T_EE: *local = hs->e; *remote = hs->re; break;
    case T_ES: *local = init ? hs->e : hs->s; *remote = init ? hs->rs : hs->re; break;
    case T_SE: *local = init ? hs->s : hs->e; *remote = init ? hs->re : hs->rs; break;
    default:   *local = hs->s; *remote = hs->rs; break; // T_SS
    }
}

int mix_dh(qix_noise *hs, uint8_t tok)
{
    const uint8_t *local, *remote;
    dh_keys(hs, tok, &local, &remote);
    uint8_t dh[QIX_NOISE_DH];
    int rc = qix_x25519(dh, local, remote);
    if (rc == 0)
        mix_key(hs, dh, sizeof dh);
    qix_wipe(dh, sizeof dh);
    return rc < 0 ? -1 : 0;
}

// The tokens that read and write alike: psk, and the DH tokens.
int mix_token(qix_noise *hs, uint8_t tok)
{
    if (tok != T_PSK)
        return mix_dh(hs, tok);
    mix_key_and_hash(hs, hs->psk, QIX_NOISE_KEY);
    return 0;
}

// Which keys a walk through a message has available; the plan simulates the run on these.
struct avail {
    bool e, s, re, rs, psk, key;
};

bool dh_ready(const qix_noise *hs, const avail &a, uint8_t tok)
{
    bool init = hs->initiator != 0;
    switch (tok) {
    case T_EE: return a.e && a.re;
    case T_ES: return init ? a.e && a.rs : a.s && a.re;
    case T_SE: return init ? a.s && a.re : a.e && a.rs;
    default:   return a.s && a.rs; // T_SS
    }
}

// Pass 1 for the current message: the current token list, or null when it is not this side's
// turn to write (writing) or read (!writing), or a token lacks its key. *tok_bytes receives the
// bytes the tokens occupy, *key whether the payload is encrypted.
const uint8_t *plan(const qix_noise *hs, bool writing, size_t *tok_bytes, bool *key)
{
    const noise_pattern *p = pattern_of(hs);
    if (!p || hs->finished || hs->split_done || hs->msg_index >= p->n_msgs)
        return nullptr;
    bool initiator_turn = hs->msg_index % 2 == 0;
    if (initiator_turn != (writing == (hs->initiator != 0)))
        return nullptr;
    const uint8_t *toks = p->msgs[hs->msg_index];
    avail a = {hs->has_e != 0, hs->has_s != 0, hs->has_re != 0,
               hs->has_rs != 0, hs->has_psk != 0, hs->has_key != 0};
    size_t bytes = 0;
    for (int i = 0; i < MAX_TOKENS && toks[i] != T_END; i++) {
        switch (toks[i]) {
        case T_E:
            (writing ? a.e : a.re) = true;
            bytes += QIX_NOISE_DH;
            a.key = a.key || p->psk;
            break;
        case T_S:
            if (writing && !a.s)
                return nullptr;
            if (!writing)
                a.rs = true;
            bytes += QIX_NOISE_DH + (a.key ? QIX_NOISE_TAG : 0);
            break;
        case T_PSK:
            if (!a.psk)
                return nullptr;
            a.key = true;
            break;
        default:
            if (!dh_ready(hs, a, toks[i]))
                return nullptr;
            a.key = true;
            break;
        }
    }
    *tok_bytes = bytes;
    *key = a.key;
    return toks;
}

// A failure after the state changed: nothing in it may be used again.
int fail(qix_noise *hs)
{
    qix_wipe(hs, sizeof *hs);
    return -1;
}

void end_message(qix_noise *hs)
{
    hs->msg_index++;
    if (hs->msg_index == pattern_of(hs)->n_msgs)
        hs->finished = 1;
}

} // namespace

int qix_noise_init(qix_noise *hs, int pattern, int initiator, const void *prologue,
                   size_t prologue_len, const uint8_t *local_static_priv,
                   const uint8_t *remote_static_pub, const uint8_t *psk)
{
    qix_wipe(hs, sizeof *hs);
    if (pattern < 1 || pattern > N_PATTERNS)
        return -1;
    const noise_pattern *p = &patterns[pattern];
    hs->pattern = pattern;
    hs->initiator = initiator ? 1 : 0;

    size_t name_len = strlen(p->name);
    if (name_len <= QIX_NOISE_HASH)
        memcpy(hs->h, p->name, name_len);
    else
        qix_hash2(hs->h, p->name, name_len, nullptr, 0);
    memcpy(hs->ck, hs->h, QIX_NOISE_HASH);
    static const uint8_t none = 0;
    mix_hash(hs, prologue_len ? prologue : &none, prologue_len);

    if (local_static_priv) {
        memcpy(hs->s, local_static_priv, QIX_NOISE_DH);
        qix_x25519_pub(hs->s_pub, hs->s);
        hs->has_s = 1;
    }
    if (remote_static_pub) {
        memcpy(hs->rs, remote_static_pub, QIX_NOISE_DH);
        hs->has_rs = 1;
    }
    if (psk)
        qix_noise_set_psk(hs, psk);
    if (!hs->has_s && pattern != QIX_NOISE_NNPSK0)
        return fail(hs);
    if (p->pre_rs) {
        if (hs->initiator && !hs->has_rs)
            return fail(hs);
        mix_hash(hs, hs->initiator ? hs->rs : hs->s_pub, QIX_NOISE_DH);
    }
    return 0;
}

void qix_noise_set_psk(qix_noise *hs, const uint8_t psk[QIX_NOISE_KEY])
{
    if (!pattern_of(hs) || hs->split_done)
        return;
    memcpy(hs->psk, psk, QIX_NOISE_KEY);
    hs->has_psk = 1;
}

void qix_noise_fix_ephemeral(qix_noise *hs, const uint8_t e[QIX_NOISE_DH])
{
    if (!pattern_of(hs) || hs->split_done)
        return;
    memcpy(hs->e, e, QIX_NOISE_DH);
    hs->e_fixed = 1;
}

int qix_noise_my_turn(const qix_noise *hs)
{
    const noise_pattern *p = pattern_of(hs);
    if (!p || hs->finished || hs->msg_index >= p->n_msgs)
        return 0;
    return (hs->msg_index % 2 == 0) == (hs->initiator != 0);
}

int qix_noise_write(qix_noise *hs, const void *payload, size_t payload_len, uint8_t *out,
                    size_t out_cap)
{
    size_t tok_bytes;
    bool key;
    const uint8_t *toks = plan(hs, true, &tok_bytes, &key);
    if (!toks || !out || (!payload && payload_len) || payload_len > MAX_MSG_BYTES)
        return -1;
    size_t total = tok_bytes + payload_len + (key ? QIX_NOISE_TAG : 0);
    if (total > out_cap)
        return -1;

    bool psk_mode = patterns[hs->pattern].psk != 0;
    size_t len = 0;
    for (int i = 0; i < MAX_TOKENS && toks[i] != T_END; i++) {
        switch (toks[i]) {
        case T_E: /* e */
            if (!hs->e_fixed)
                qix_random(hs->e, QIX_NOISE_DH);
            hs->e_fixed = 0;
            qix_x25519_pub(hs->e_pub, hs->e);
            hs->has_e = 1;
            memcpy(out + len, hs->e_pub, QIX_NOISE_DH);
            len += QIX_NOISE_DH;
            mix_hash(hs, hs->e_pub, QIX_NOISE_DH);
            if (psk_mode)
                mix_key(hs, hs->e_pub, QIX_NOISE_DH);
            break;
        case T_S: /* s */
            if (encrypt_and_hash(hs, hs->s_pub, QIX_NOISE_DH, out + len) < 0)
                return fail(hs);
            len += QIX_NOISE_DH + (hs->has_key ? QIX_NOISE_TAG : 0);
            break;
        default: /* ee, es, se, ss, psk */
            if (mix_token(hs, toks[i]) < 0)
                return fail(hs);
            break;
        }
    }
    if (encrypt_and_hash(hs, payload, payload_len, out + len) < 0)
        return fail(hs);
    len += payload_len + (hs->has_key ? QIX_NOISE_TAG : 0);
    end_message(hs);
    return (int)len;
}

int qix_noise_read(qix_noise *hs, const uint8_t *msg, size_t msg_len, uint8_t *payload_out,
                   size_t payload_cap)
{
    size_t tok_bytes;
    bool key;
    const uint8_t *toks = plan(hs, false, &tok_bytes, &key);
    if (!payload_out)
        payload_cap = 0; // no buffer: only an empty payload can be taken
    if (!toks || !msg || msg_len > MAX_MSG_BYTES)
        return -1;
    size_t overhead = tok_bytes + (key ? QIX_NOISE_TAG : 0);
    if (msg_len < overhead || msg_len - overhead > payload_cap)
        return -1;

    bool psk_mode = patterns[hs->pattern].psk != 0;
    size_t off = 0;
    for (int i = 0; i < MAX_TOKENS && toks[i] != T_END; i++) {
        switch (toks[i]) {
        case T_E: /* e */
            memcpy(hs->re, msg + off, QIX_NOISE_DH);
            hs->has_re = 1;
            off += QIX_NOISE_DH;
            mix_hash(hs, hs->re, QIX_NOISE_DH);
            if (psk_mode)
                mix_key(hs, hs->re, QIX_NOISE_DH);
            break;
        case T_S: { /* s */
            size_t n = QIX_NOISE_DH + (hs->has_key ? QIX_NOISE_TAG : 0);
            uint8_t rs[QIX_NOISE_DH];
            if (decrypt_and_hash(hs, msg + off, n, rs) < 0)
                return fail(hs);
            memcpy(hs->rs, rs, QIX_NOISE_DH);
            hs->has_rs = 1;
            off += n;
            break;
        }
        default: /* ee, es, se, ss, psk */
            if (mix_token(hs, toks[i]) < 0)
                return fail(hs);
            break;
        }
    }
    size_t rest = msg_len - off;
    uint8_t scratch[1];
    uint8_t *dst = payload_out ? payload_out : scratch; // an empty payload needs no buffer
    if (decrypt_and_hash(hs, msg + off, rest, dst) < 0)
        return fail(hs);
    end_message(hs);
    return (int)(rest - (hs->has_key ? QIX_NOISE_TAG : 0));
}

int qix_noise_split(qix_noise *hs, qix_noise_cs *send_cs, qix_noise_cs *recv_cs,
                    uint8_t *key1_out, uint8_t *key2_out, uint8_t *hash_out)
{
    if (!pattern_of(hs) || !hs->finished || hs->split_done)
        return -1;
    uint8_t k1[QIX_NOISE_HASH], k2[QIX_NOISE_HASH];
    hkdf(hs->ck, nullptr, 0, k1, k2, nullptr);
    if (send_cs && recv_cs) {
        qix_noise_cs *first = hs->initiator ? send_cs : recv_cs;
        qix_noise_cs *second = hs->initiator ? recv_cs : send_cs;
        memset(send_cs, 0, sizeof *send_cs);
        memset(recv_cs, 0, sizeof *recv_cs);
        memcpy(first->key, k1, QIX_NOISE_KEY);
        memcpy(second->key, k2, QIX_NOISE_KEY);
        first->has_key = second->has_key = 1;
    }
    if (key1_out)
        memcpy(key1_out, k1, QIX_NOISE_KEY);
    if (key2_out)
        memcpy(key2_out, k2, QIX_NOISE_KEY);
    if (hash_out)
        memcpy(hash_out, hs->h, QIX_NOISE_HASH);
    qix_wipe(k1, sizeof k1);
    qix_wipe(k2, sizeof k2);

    qix_wipe(hs->ck, sizeof hs->ck);
    qix_wipe(hs->k, sizeof hs->k);
    hs->n = 0;
    hs->has_key = 0;
    qix_wipe(hs->s, sizeof hs->s);
    qix_wipe(hs->e, sizeof hs->e);
    qix_wipe(hs->psk, sizeof hs->psk);
    hs->has_psk = hs->e_fixed = 0;
    hs->split_done = 1;
    return 0;
}

const uint8_t *qix_noise_remote_static(const qix_noise *hs)
{
    return hs->has_rs ? hs->rs : nullptr;
}

int qix_noise_encrypt(qix_noise_cs *cs, const void *ad, size_t ad_len, const void *plaintext,
                      size_t len, uint8_t *out)
{
    static const uint8_t none = 0;
    if (!cs->has_key || cs->n == UINT64_MAX || len > MAX_MSG_BYTES)
        return -1;
    uint8_t nonce[QIX_AEAD_NONCE];
    nonce_of(nonce, cs->n++);
    qix_aead_seal(cs->key, nonce, ad_len ? ad : &none, ad_len, len ? plaintext : &none, len, out);
    return (int)(len + QIX_AEAD_TAG);
}

int qix_noise_decrypt(qix_noise_cs *cs, const void *ad, size_t ad_len, const uint8_t *ciphertext,
                      size_t len, uint8_t *out)
{
    static const uint8_t none = 0;
    if (!cs->has_key || cs->n == UINT64_MAX || len < QIX_AEAD_TAG || len > MAX_MSG_BYTES)
        return -1;
    uint8_t nonce[QIX_AEAD_NONCE], scratch[1];
    nonce_of(nonce, cs->n);
    if (qix_aead_open(cs->key, nonce, ad_len ? ad : &none, ad_len, ciphertext, len,
                      len > QIX_AEAD_TAG ? out : scratch) < 0)
        return -1;
    cs->n++;
    return (int)(len - QIX_AEAD_TAG);
}
