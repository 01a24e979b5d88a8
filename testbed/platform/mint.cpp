// Minting of the platform's signed formats. The signing here is the platform's side, so it calls
// the primitive library directly and takes messages of any length.
#include "mint.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/cert.h"
#include "crypto/crypto.h"
#include "platform/bytes.h"

// Builds certificates, chains, server lists and grants in caller buffers and signs them with
// Ed25519. A builder checks the space, writes its fields, appends the parts of varying length and
// ends in qix_mint_sign, which joins a label to the message so that the signature is tied to its
// format. qix_mint_chain is two runs of qix_mint_cert, and qix_mint_bind_check goes the other way
// and verifies a device's signature. No state is kept between calls.
void qix_mint_keypair(uint8_t pk[32], uint8_t sk[64], const uint8_t seed[32])
{
    if (sodium_init() < 0)
        abort();
    crypto_sign_seed_keypair(pk, sk, seed);
}

void qix_mint_sign(uint8_t sig[64], const uint8_t sk[64], const char *label, const void *msg,
                   size_t len)
{
    // sodium_init returns 1 when the library is already set up, so it can run before each
    // signature; a negative result is the failure.
    if (sodium_init() < 0)
        abort();
    size_t label_len = strlen(label);
    std::vector<uint8_t> joined(label_len + len);
    memcpy(joined.data(), label, label_len);
    // An empty message may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (len)
        memcpy(joined.data() + label_len, msg, len);
    crypto_sign_detached(sig, nullptr, joined.data(), joined.size(), sk);
}

// The public half of an Ed25519 secret key in the library's form.
static const uint8_t *sk_pub(const uint8_t sk[64]) { return sk + 32; }

// Must match what qix_mint_cert writes: 6 is type, length and a 4-byte value, 4 is type, length
// and a 2-byte value. With both set and 5 further bytes the area is 6 + 4 + 5 = 15.
static size_t ext_area_len(const qix_mint_cert_opts *c)
{
    return (c->key_gen ? 6 : 0) + (c->role_mask ? 4 : 0) + c->ext_len;
}

int qix_mint_cert(uint8_t *out, size_t cap, const qix_mint_cert_opts *c, const uint8_t issuer_sk[64])
{
    size_t ext_len = ext_area_len(c);
    size_t total = QIX_CERT_FIXED + ext_len;
    // The extension length is stored in 16 bits. Both limits are tested before the first write, so
    // a refused certificate leaves out untouched.
    if (ext_len > 0xffff || total > cap)
        return -1;
    memset(out, 0, total);
    out[QIX_CERT_OFF_VERSION] = QIX_CERT_VERSION;
    out[QIX_CERT_OFF_ROLE] = c->role;
    store32_le(out + QIX_CERT_OFF_ISSUER, c->issuer_id ? c->issuer_id : qix_key_id(sk_pub(issuer_sk)));
    store64_le(out + QIX_CERT_OFF_SUBJECT_A, c->subject_a);
    store64_le(out + QIX_CERT_OFF_SUBJECT_B, c->subject_b);
    store32_le(out + QIX_CERT_OFF_NOT_BEFORE, c->not_before);
    store32_le(out + QIX_CERT_OFF_NOT_AFTER, c->not_after);
    store16_le(out + QIX_CERT_OFF_EXT_LEN, (uint16_t)ext_len);
    uint8_t *p = out + QIX_CERT_HEAD;
    if (c->key_gen) {
        p[0] = QIX_EXT_U32_1;
        p[1] = 4;
        store32_le(p + 2, c->key_gen);
        p += 6;
    }
    if (c->role_mask) {
        p[0] = QIX_EXT_ROLE_MASK;
        p[1] = 2;
        store16_le(p + 2, c->role_mask);
        p += 4;
    }
    if (c->ext_len) {
        memcpy(p, c->ext, c->ext_len);
        p += c->ext_len;
    }
    // The keys come after the extensions, so their place moves with ext_len.
    memcpy(p, c->pub1, 32);
    memcpy(p + 32, c->pub2, 32);
    qix_mint_cert_resign(out, total, issuer_sk);
    return (int)total;
}

void qix_mint_cert_resign(uint8_t *cert, size_t len, const uint8_t issuer_sk[64])
{
    size_t body = len - QIX_SIG_LEN;
    qix_mint_sign(cert + body, issuer_sk, QIX_CERT_LABEL, cert, body);
}

int qix_mint_chain(uint8_t *out, size_t cap, const qix_mint_cert_opts *issuer, const uint8_t root_sk[64],
                   const qix_mint_cert_opts *subject, const uint8_t issuer_sk[64])
{
    int n1 = qix_mint_cert(out, cap, issuer, root_sk);
    if (n1 < 0)
        return -1;
    // n1 is at most cap, so the remaining room cannot wrap. When the second certificate does not
    // fit, the first stays in out although the result is -1.
    int n2 = qix_mint_cert(out + n1, cap - (size_t)n1, subject, issuer_sk);
    return n2 < 0 ? -1 : n1 + n2;
}

int qix_mint_serverlist(uint8_t *out, size_t cap, const uint8_t *cert, size_t cert_len,
                        const void *list, size_t list_len, const uint8_t signer_sk[64])
{
    size_t total = QIX_SERVERLIST_MIN + cert_len + list_len;
    if (cert_len > 0xffff || list_len > 0xffffffffu || total > cap)
        return -1;
    out[0] = QIX_SERVERLIST_VERSION;
    out[1] = 0;
    store16_le(out + 2, (uint16_t)cert_len);
    memcpy(out + 4, cert, cert_len);
    uint8_t *p = out + 4 + cert_len;
    store32_le(p, (uint32_t)list_len);
    if (list_len)
        memcpy(p + 4, list, list_len);
    // The signature covers the label and the list bytes. With a 200-byte certificate the list
    // starts at 4 + 200 + 4 = 208, and the signature follows the list.
    qix_mint_sign(p + 4 + list_len, signer_sk, QIX_SERVERLIST_LABEL, p + 4, list_len);
    return (int)total;
}

// Writes the target entries; their length, or -1 when they do not fit.
static int put_targets(uint8_t *out, size_t cap, const qix_mint_target *t, size_t count)
{
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        size_t host_len = strlen(t[i].host);
        // An entry takes a length byte, the host and two port bytes, so host a.b needs 6. The test
        // keeps n at or below cap, which is why cap - n cannot wrap.
        if (host_len > 255 || host_len + 3 > cap - n)
            return -1;
        out[n] = (uint8_t)host_len;
        memcpy(out + n + 1, t[i].host, host_len);
        store16_le(out + n + 1 + host_len, t[i].port);
        n += host_len + 3;
    }
    return (int)n;
}

int qix_mint_grant(uint8_t *out, size_t cap, const qix_mint_grant_opts *g, const uint8_t issuer_sk[64])
{
    if (cap < QIX_GRANT_FIXED)
        return -1;
    // The length of the targets goes into a 16-bit field, so the room is held to 0xffff even in a
    // larger buffer.
    size_t room = cap - QIX_GRANT_FIXED < 0xffff ? cap - QIX_GRANT_FIXED : 0xffff;
    uint8_t *targets = out + QIX_GRANT_OFF_TARGETS;
    int targets_len;
    if (g->raw_targets) {
        targets_len = g->raw_targets_len <= room ? (int)g->raw_targets_len : -1;
        if (targets_len > 0)
            memcpy(targets, g->raw_targets, g->raw_targets_len);
    } else {
        targets_len = put_targets(targets, room, g->targets, g->target_count);
    }
    if (targets_len < 0)
        return -1;
    out[QIX_GRANT_OFF_VERSION] = QIX_GRANT_VERSION;
    out[QIX_GRANT_OFF_KIND] = g->kind;
    store64_le(out + QIX_GRANT_OFF_DEVICE, g->device);
    memcpy(out + QIX_GRANT_OFF_GRANTEE, g->grantee, 32);
    store64_le(out + QIX_GRANT_OFF_SUBJECT, g->subject);
    store32_le(out + QIX_GRANT_OFF_NOT_BEFORE, g->not_before);
    store32_le(out + QIX_GRANT_OFF_NOT_AFTER, g->not_after);
    store16_le(out + QIX_GRANT_OFF_TARGETS_LEN, (uint16_t)targets_len);
    uint8_t *signer = targets + targets_len;
    store32_le(signer, g->issuer_id ? g->issuer_id : qix_key_id(sk_pub(issuer_sk)));
    const char *label = g->label ? g->label
                        : g->kind == QIX_GRANT_HOSTED ? QIX_GRANT_HOSTED_LABEL
                                                      : QIX_GRANT_LABEL;
    // The signed body runs through the 4-byte issuer id that follows the targets.
    size_t body = QIX_GRANT_OFF_TARGETS + (size_t)targets_len + 4;
    qix_mint_sign(out + body, issuer_sk, label, out, body);
    return (int)(body + QIX_SIG_LEN);
}

int qix_mint_bind_check(const uint8_t sig[64], const uint8_t device_pub[32], uint64_t device,
                        uint32_t key_gen, uint64_t account, const uint8_t operation_id[16],
                        const uint8_t challenge[16], uint64_t expiry)
{
    uint8_t msg[QIX_BIND_PROOF_LEN];
    qix_bind_proof_msg(msg, device, key_gen, account, operation_id, challenge, expiry);
    // sizeof counts the label's terminator, so one is taken off to match the strlen in
    // qix_mint_sign.
    return qix_verify2(sig, device_pub, QIX_BIND_LABEL, sizeof QIX_BIND_LABEL - 1, msg, sizeof msg);
}
