// Sealed datagrams: tag = the first 12 bytes of SipHash-2-4-128 of the plaintext, which is then
// the ChaCha20 nonce (counter from 0) for encrypting the plaintext behind it. Deterministic and
// nonce-free; each key set has two directions so that the two ends never share a key.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/siv.h"

namespace {

constexpr size_t CHACHA_KEY_BYTES = 32, SIP_KEY_BYTES = 16;
static_assert(sizeof(qix_siv_keys) == 2 * CHACHA_KEY_BYTES + 2 * SIP_KEY_BYTES);

const uint8_t *chacha_key(const qix_siv_keys *k, int dir) { return k->b + (dir ? 32 : 0); }
const uint8_t *sip_key(const qix_siv_keys *k, int dir) { return k->b + (dir ? 80 : 64); }

} // namespace

void qix_siv_derive(qix_siv_keys *keys, const uint8_t key[32], const uint8_t label[12])
{
    uint8_t blk[64];
    for (int dir = 0; dir < 2; dir++) {
        qix_chacha20_block(key, (uint32_t)dir, label, blk);
        memcpy(keys->b + (dir ? 32 : 0), blk, CHACHA_KEY_BYTES);
        memcpy(keys->b + (dir ? 80 : 64), blk + 32, SIP_KEY_BYTES);
    }
    qix_wipe(blk, sizeof blk);
}

void qix_siv_seal(const qix_siv_keys *keys, int dir, uint8_t *buf, size_t len)
{
    uint8_t tag[16];
    qix_siphash128(sip_key(keys, dir), buf + QIX_SIV_TAG, len, tag);
    memcpy(buf, tag, QIX_SIV_TAG);
    qix_chacha20_xor(chacha_key(keys, dir), buf, 0, buf + QIX_SIV_TAG, len);
}

int qix_siv_open(const qix_siv_keys *keys, int dir, const uint8_t *in, size_t in_len, uint8_t *out)
{
    if (in_len < QIX_SIV_TAG || in_len - QIX_SIV_TAG > (size_t)INT32_MAX)
        return -1;
    size_t len = in_len - QIX_SIV_TAG;
    uint8_t nonce[QIX_SIV_TAG], tag[16];
    memcpy(nonce, in, QIX_SIV_TAG); // out may overlap in
    if (len > 0)
        memmove(out, in + QIX_SIV_TAG, len);
    qix_chacha20_xor(chacha_key(keys, dir), nonce, 0, out, len);
    qix_siphash128(sip_key(keys, dir), out, len, tag);
    if (qix_ct_eq(tag, nonce, QIX_SIV_TAG) != 0) {
        qix_wipe(out, len); // never leave unauthenticated plaintext behind
        return -1;
    }
    return (int)len;
}
