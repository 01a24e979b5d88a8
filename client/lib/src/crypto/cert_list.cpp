// The signed server list: a signer certificate issued by a root for server lists, the list
// text, and the signer's signature over the list.
#include "crypto/cert.h"

#include "crypto/crypto.h"
#include "platform/bytes.h"

// Offsets of the head; the certificate of C bytes follows it, then L u32, the list, the signature.
enum { OFF_VERSION = 0, OFF_CERT_LEN = 2, OFF_CERT = 4 };
static_assert(QIX_SERVERLIST_MIN == OFF_CERT + 4 + QIX_SIG_LEN);

int qix_serverlist_verify(const uint8_t (*roots)[32], size_t root_count, const uint8_t *blob,
                          size_t len, const uint8_t **list, size_t *list_len)
{
    if (!blob || !list || !list_len || len < QIX_SERVERLIST_MIN ||
        blob[OFF_VERSION] != QIX_SERVERLIST_VERSION)
        return -1;
    size_t cert_len = load16_le(blob + OFF_CERT_LEN);
    if (cert_len > len - QIX_SERVERLIST_MIN)
        return -1;
    qix_cert signer;
    if (qix_cert_parse(blob + OFF_CERT, cert_len, &signer) != (int)cert_len)
        return -1;
    // No window check: a built-in list must stay readable; the list's own expiry rules.
    if (qix_cert_chain_verify(roots, root_count, &signer, QIX_MASK_SERVERLIST, nullptr, 0) < 0)
        return -1;
    const uint8_t *len_field = blob + OFF_CERT + cert_len;
    uint32_t body_len = load32_le(len_field);
    if (body_len != len - QIX_SERVERLIST_MIN - cert_len)
        return -1;
    const uint8_t *body = len_field + 4;
    if (qix_verify2(body + body_len, signer.pub1, QIX_SERVERLIST_LABEL,
                    sizeof QIX_SERVERLIST_LABEL - 1, body, body_len) < 0)
        return -1;
    *list = body;
    *list_len = body_len;
    return 0;
}
