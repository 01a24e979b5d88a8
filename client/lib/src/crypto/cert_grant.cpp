// Account grants (a device opened to one caller's key, optionally limited to a list of targets)
// and the statement a device signs to bind itself to an account.
#include "crypto/cert.h"

#include <cstring>

#include "crypto/crypto.h"
#include "platform/bytes.h"

static_assert(QIX_GRANT_FIXED == QIX_GRANT_OFF_TARGETS + 4 + QIX_SIG_LEN);

// Reads the target entry at *pos: 1 with the entry and *pos past it, 0 at the end of the list,
// -1 when the entry runs past it.
static int next_target(const uint8_t *list, size_t len, size_t *pos, const uint8_t **host,
                       size_t *host_len, uint16_t *port)
{
    size_t i = *pos;
    if (i >= len)
        return 0;
    size_t n = list[i];
    // An entry takes a length byte, n host bytes and a 2-byte port: "a.io" has n = 4 and takes 7
    // bytes. Comparing with len - i cannot wrap, since i < len here, and the outputs stay
    // untouched on -1.
    if (n + 3 > len - i)
        return -1;
    *host = list + i + 1;
    *host_len = n;
    *port = load16_le(list + i + 1 + n);
    *pos = i + n + 3;
    return 1;
}

static int targets_well_formed(const uint8_t *list, size_t len)
{
    size_t pos = 0, host_len;
    const uint8_t *host;
    uint16_t port;
    int r;
    // The body is empty because the call itself advances pos, by at least 3 bytes, so the walk
    // ends. The final 0 or -1 is the verdict; an empty list passes.
    while ((r = next_target(list, len, &pos, &host, &host_len, &port)) > 0) {
    }
    return r;
}

int qix_grant_verify(const uint8_t *blob, size_t len, const uint8_t issuer_pub[32], qix_grant *out)
{
    if (!blob || !issuer_pub || !out || len < QIX_GRANT_FIXED ||
        blob[QIX_GRANT_OFF_VERSION] != QIX_GRANT_VERSION)
        return -1;
    size_t targets_len = load16_le(blob + QIX_GRANT_OFF_TARGETS_LEN);
    // Exact equality refuses trailing bytes and keeps the signer id and signature inside blob: one
    // 7-byte target entry requires len 135.
    if (len != QIX_GRANT_FIXED + targets_len)
        return -1;
    const uint8_t *targets = blob + QIX_GRANT_OFF_TARGETS;
    if (targets_well_formed(targets, targets_len) < 0)
        return -1;
    const uint8_t *signer = targets + targets_len;
    // A matching key id proves nothing by itself; it only turns away the wrong issuer before the
    // signature check.
    if (load32_le(signer) != qix_key_id(issuer_pub))
        return -1;
    uint8_t kind = blob[QIX_GRANT_OFF_KIND];
    // Kind 2 has its own label, so a signature made for one label does not verify under the other.
    // Every other kind value takes the plain label and is handed to the caller unjudged.
    const char *label = kind == QIX_GRANT_HOSTED ? QIX_GRANT_HOSTED_LABEL : QIX_GRANT_LABEL;
    size_t label_len = kind == QIX_GRANT_HOSTED ? sizeof QIX_GRANT_HOSTED_LABEL - 1
                                                : sizeof QIX_GRANT_LABEL - 1;
    // The signed bytes run through the issuer key id: 71 of the 135 in the example above.
    size_t signed_len = len - QIX_SIG_LEN;
    if (qix_verify2(blob + signed_len, issuer_pub, label, label_len, blob, signed_len) < 0)
        return -1;

    qix_grant g = {};
    g.kind = kind;
    g.device = load64_le(blob + QIX_GRANT_OFF_DEVICE);
    memcpy(g.grantee, blob + QIX_GRANT_OFF_GRANTEE, 32);
    g.subject = load64_le(blob + QIX_GRANT_OFF_SUBJECT);
    g.not_before = load32_le(blob + QIX_GRANT_OFF_NOT_BEFORE);
    g.not_after = load32_le(blob + QIX_GRANT_OFF_NOT_AFTER);
    // This points into blob, so blob must outlive the grant unless the caller repoints it to a
    // copy.
    g.targets = targets;
    g.targets_len = targets_len;
    *out = g;
    return 0;
}

int qix_grant_target_allowed(const qix_grant *grant, const char *host, uint16_t port)
{
    if (!grant || !grant->targets || !host)
        return 0;
    size_t want_len = strlen(host);
    size_t pos = 0, host_len;
    const uint8_t *entry;
    uint16_t entry_port;
    while (next_target(grant->targets, grant->targets_len, &pos, &entry, &host_len, &entry_port) > 0)
        if (entry_port == port && host_len == want_len && memcmp(entry, host, want_len) == 0)
            return 1;
    return 0;
}

static_assert(QIX_BIND_PROOF_LEN == 8 + 4 + 8 + 16 + 16 + 8);

int qix_bind_proof_msg(uint8_t out[60], uint64_t device, uint32_t key_gen, uint64_t account,
                       const uint8_t operation_id[16], const uint8_t challenge[16], uint64_t expiry)
{
    // Fields are packed without padding at offsets 0, 8, 12, 20, 36 and 52. The domain label is
    // not among these bytes.
    store64_le(out, device);
    store32_le(out + 8, key_gen);
    store64_le(out + 12, account);
    memcpy(out + 20, operation_id, 16);
    memcpy(out + 36, challenge, 16);
    store64_le(out + 52, expiry);
    return (int)QIX_BIND_PROOF_LEN;
}
