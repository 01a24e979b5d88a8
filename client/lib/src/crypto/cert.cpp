// Certificates and two-certificate chains: parsing the compact binary form, checking a signature
// against an issuer key, and walking root -> issuer certificate -> subject certificate.
#include "crypto/cert.h"

#include <cstring>

#include "crypto/crypto.h"
#include "platform/bytes.h"

static_assert(QIX_CERT_FIXED == QIX_CERT_HEAD + 32 + 32 + QIX_SIG_LEN);
static_assert(QIX_CERT_OFF_EXT_LEN + 2 == QIX_CERT_HEAD);

// Value width of each extension tag with a meaning (index = tag); 0 marks tag 0, never valid.
static const uint8_t ext_width[] = {0, 4, 4, 4, 8, 2, 1};
constexpr unsigned EXT_KNOWN = sizeof ext_width; // tags at or above this are skipped

uint32_t qix_key_id(const uint8_t pub[32])
{
    // The fingerprint is the first 8 bytes of the same digest, read little-endian.
    return (uint32_t)qix_fp(pub);
}

static void apply_ext(qix_cert *c, uint8_t tag, const uint8_t *v)
{
    switch (tag) {
    case QIX_EXT_U32_1: c->ext1 = load32_le(v); break;
    case QIX_EXT_U32_2: c->ext2 = load32_le(v); break;
    case QIX_EXT_U32_3: c->ext3 = load32_le(v); break;
    case QIX_EXT_U64_4: c->ext4 = load64_le(v); break;
    case QIX_EXT_ROLE_MASK: c->role_mask = load16_le(v); break;
    case QIX_EXT_FLAG: c->flag = v[0] != 0; break;
    default: break;
    }
}

// Walks the extension area {tag, length, value}...; a later tag overwrites an earlier one.
static int read_exts(const uint8_t *p, size_t n, qix_cert *c)
{
    size_t i = 0;
    while (i < n) {
        if (n - i < 2)
            return -1;
        uint8_t tag = p[i], width = p[i + 1];
        i += 2;
        if (width > n - i)
            return -1;
        if (tag < EXT_KNOWN) {
            if (ext_width[tag] == 0 || width != ext_width[tag])
                return -1;
            apply_ext(c, tag, p + i);
        }
        i += width;
    }
    return 0;
}

int qix_cert_parse(const uint8_t *buf, size_t len, qix_cert *out)
{
    if (!buf || !out || len < QIX_CERT_FIXED || buf[QIX_CERT_OFF_VERSION] != QIX_CERT_VERSION)
        return -1;
    size_t ext_len = load16_le(buf + QIX_CERT_OFF_EXT_LEN);
    size_t total = QIX_CERT_FIXED + ext_len;
    if (total > len || total > QIX_CERT_MAX)
        return -1;

    qix_cert c = {};
    c.role = buf[QIX_CERT_OFF_ROLE];
    c.issuer_id = load32_le(buf + QIX_CERT_OFF_ISSUER);
    c.subject_a = load64_le(buf + QIX_CERT_OFF_SUBJECT_A);
    c.subject_b = load64_le(buf + QIX_CERT_OFF_SUBJECT_B);
    c.not_before = load32_le(buf + QIX_CERT_OFF_NOT_BEFORE);
    c.not_after = load32_le(buf + QIX_CERT_OFF_NOT_AFTER);
    if (read_exts(buf + QIX_CERT_HEAD, ext_len, &c) < 0)
        return -1;
    const uint8_t *keys = buf + QIX_CERT_HEAD + ext_len;
    memcpy(c.pub1, keys, 32);
    memcpy(c.pub2, keys + 32, 32);
    memcpy(c.sig, keys + 64, QIX_SIG_LEN);
    c.raw = buf;
    c.raw_len = total;
    *out = c;
    return (int)total;
}

int qix_cert_check_sig(const qix_cert *cert, const uint8_t issuer_pub[32])
{
    if (!cert || !issuer_pub || !cert->raw || cert->raw_len < QIX_CERT_FIXED)
        return -1;
    if (cert->issuer_id != qix_key_id(issuer_pub))
        return -1;
    return qix_verify2(cert->sig, issuer_pub, QIX_CERT_LABEL, sizeof QIX_CERT_LABEL - 1,
                       cert->raw, cert->raw_len - QIX_SIG_LEN);
}

static bool in_window(const qix_cert *c, int64_t now_s)
{
    return now_s == 0 || (c->not_before <= now_s && now_s <= c->not_after);
}

// Roots may share a key id: one whose signature fails is passed over for the next.
static bool signed_by_root(const uint8_t (*roots)[32], size_t count, const qix_cert *c)
{
    for (size_t i = 0; i < count; i++)
        if (qix_cert_check_sig(c, roots[i]) == 0)
            return true;
    return false;
}

int qix_cert_chain_verify(const uint8_t (*roots)[32], size_t root_count, const qix_cert *issuer,
                          uint32_t role_mask, const qix_cert *subject, int64_t now_s)
{
    if (!roots || root_count == 0 || !issuer)
        return -1;
    if (issuer->role != QIX_ROLE_ISSUER || (role_mask & issuer->role_mask) == 0 ||
        !in_window(issuer, now_s))
        return -1;
    if (!signed_by_root(roots, root_count, issuer))
        return -1;
    if (!subject)
        return 0;
    if (qix_cert_check_sig(subject, issuer->pub1) < 0 || !in_window(subject, now_s))
        return -1;
    // A 16-bit mask names roles 0..15 only; other roles rest on the role_mask check above.
    if (subject->role > 15)
        return 0;
    return (issuer->role_mask >> subject->role) & 1 ? 0 : -1;
}

int qix_cert_chain_parse(const uint8_t (*roots)[32], size_t root_count, const uint8_t *buf,
                         size_t len, qix_cert *issuer_out, qix_cert *subject_out, int64_t now_s)
{
    qix_cert issuer, subject;
    int n1 = qix_cert_parse(buf, len, &issuer);
    if (n1 < 0)
        return -1;
    int n2 = qix_cert_parse(buf + n1, len - (size_t)n1, &subject);
    if (n2 < 0 || (size_t)n1 + (size_t)n2 != len)
        return -1;
    // Roles run to 255 but a role bit exists only below 32: a higher role would otherwise
    // borrow the bit of a low one (role 33 passing as role 1), so it is refused outright.
    if (subject.role >= 32)
        return -1;
    uint32_t mask = 1u << subject.role;
    if (qix_cert_chain_verify(roots, root_count, &issuer, mask, &subject, now_s) < 0)
        return -1;
    if (issuer_out)
        *issuer_out = issuer;
    if (subject_out)
        *subject_out = subject;
    return 0;
}
