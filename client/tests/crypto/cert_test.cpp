// Certificates and chains: the wire format and its extension area, issuer signatures, roots,
// roles and validity windows, and whole-or-nothing parsing of truncated or padded input.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "cert_fixture.h"
#include "platform/bytes.h"

using namespace certtest;

namespace cert_test {

namespace {

// Each key has its own fill byte, so all five differ. They live as long as the program, which lets
// Chain and the case tables keep plain pointers to them.
const Key root = make_key(0x11), root2 = make_key(0x12), issuer_key = make_key(0x21),
          subject_key = make_key(0x31), stranger = make_key(0x41);

// A device chain as the platform issues it; each case changes one thing.
struct Chain {
    // The device bit is what allows this issuer to certify the subject below; the subject's own
    // mask stays 0.
    qix_mint_cert_opts issuer = cert_opts(QIX_ROLE_ISSUER, issuer_key, 1u << QIX_ROLE_DEVICE | QIX_MASK_GRANT);
    qix_mint_cert_opts subject = cert_opts(QIX_ROLE_DEVICE, subject_key);
    // Signers are kept apart from the fields. As the issuer id is left zero, minting names whoever
    // signs: swapping a signer alone changes both the signature and the name. A case that wants
    // them to disagree sets issuer_id too.
    const Key *issuer_signer = &root;
    const Key *subject_signer = &issuer_key;
    std::vector<const Key *> roots = {&root};

    // Mints anew on each call, so changes made to the fields or signers beforehand take effect.
    // The issuer comes first, the subject directly after it.
    std::vector<uint8_t> bytes() const
    {
        return cat(mint(issuer, *issuer_signer), mint(subject, *subject_signer));
    }
    // On success both certificates point into buf, so the caller must keep buf alive while it uses
    // them.
    int parse(const std::vector<uint8_t> &buf, int64_t now, qix_cert *a, qix_cert *b) const
    {
        Roots r(roots);
        return qix_cert_chain_parse(r.ptr(), r.count(), buf.data(), buf.size(), a, b, now);
    }
    // For cases that need the verdict only: the minted bytes are a temporary, so the parsed
    // certificates must not leave this method.
    int parse(int64_t now) const
    {
        qix_cert a, b;
        return parse(bytes(), now, &a, &b);
    }
};

// Mints a device certificate with the given extension area and parses it; rc receives its length
// or -1. out->raw points into the returned vector, so a caller that drops the result may read only
// the plain fields.
std::vector<uint8_t> ext_cert(const std::vector<uint8_t> &ext, qix_cert *out, int *rc)
{
    // With no mask and no key_gen nothing else is put in the extension area: it holds just the
    // bytes given.
    qix_mint_cert_opts c = cert_opts(QIX_ROLE_DEVICE, subject_key);
    c.ext = ext.data();
    c.ext_len = ext.size();
    std::vector<uint8_t> b = mint(c, issuer_key);
    *rc = qix_cert_parse(b.data(), b.size(), out);
    return b;
}

} // namespace

TEST(CertKeyId, IsFirstFourBytesOfBlake2b256LittleEndian)
{
    for (const Key *k : {&root, &stranger}) {
        uint8_t h[32];
        crypto_generichash(h, sizeof h, k->pk, 32, nullptr, 0);
        // The cast comes before the last shift because a top byte of 128 or more would otherwise
        // be shifted into the sign bit of an int.
        uint32_t want = h[0] | h[1] << 8 | h[2] << 16 | (uint32_t)h[3] << 24;
        EXPECT_EQ(qix_key_id(k->pk), want);
    }
}

TEST(CertParse, ReadsEveryField)
{
    // Tags 1 and 5 are absent because minting writes them from key_gen and role_mask. The values
    // are little-endian: 1, 2, 3, 4 under tag 2 reads as 0x04030201. Tag 9 is unknown and leaves
    // no trace in the result.
    const std::vector<uint8_t> ext = {2, 4, 1, 2, 3, 4,       3, 4, 5, 6, 7, 8,
                                      4, 8, 1, 2, 3, 4, 5, 6, 7, 8,
                                      6, 1, 9,                9, 3, 0xff, 0xff, 0xff};
    qix_mint_cert_opts c = cert_opts(QIX_ROLE_DEVICE, subject_key, 0x0208);
    c.key_gen = 7;
    c.ext = ext.data();
    c.ext_len = ext.size();
    std::vector<uint8_t> b = mint(c, issuer_key);
    size_t cert_len = b.size();
    b.push_back(0xee); // what follows a certificate is its container's business

    qix_cert out;
    // The result is the certificate's own length, one less than the buffer, which is how a caller
    // finds what follows.
    ASSERT_EQ(qix_cert_parse(b.data(), b.size(), &out), (int)cert_len);
    EXPECT_EQ(out.role, QIX_ROLE_DEVICE);
    EXPECT_EQ(out.issuer_id, qix_key_id(issuer_key.pk));
    EXPECT_EQ(out.subject_a, c.subject_a);
    EXPECT_EQ(out.subject_b, c.subject_b);
    EXPECT_EQ(out.not_before, c.not_before);
    EXPECT_EQ(out.not_after, c.not_after);
    // key_gen reads back as ext1.
    EXPECT_EQ(out.ext1, 7u);
    EXPECT_EQ(out.ext2, 0x04030201u);
    EXPECT_EQ(out.ext3, 0x08070605u);
    EXPECT_EQ(out.ext4, 0x0807060504030201ull);
    EXPECT_EQ(out.role_mask, 0x0208);
    // The byte under tag 6 was 9: a value other than 0 and 1 reads as 1.
    EXPECT_EQ(out.flag, 1);
    EXPECT_EQ(0, memcmp(out.pub1, subject_key.pk, 32));
    EXPECT_EQ(0, memcmp(out.pub2, c.pub2, 32));
    EXPECT_EQ(0, memcmp(out.sig, b.data() + cert_len - 64, 64));
    // The parsed certificate refers to the input instead of copying it. The extra byte was
    // therefore added before parsing, since push_back may move the buffer.
    EXPECT_EQ(out.raw, b.data());
    EXPECT_EQ(out.raw_len, cert_len);
    EXPECT_EQ(qix_cert_check_sig(&out, issuer_key.pk), 0);
}

// Known tags demand their exact length, unknown ones may have any, even 0, and tag 0 is refused.
// Entries must end exactly at the end of the area: in {9, 0, 7} the 7 is a tag with no length
// byte, and {9, 4, 1, 2, 3} promises four bytes but has three.
TEST(CertParse, ExtensionArea)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> ext;
        bool ok;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"unknown tag skipped", {9, 5, 1, 2, 3, 4, 5}, true},
        {"unknown tag, no value", {255, 0}, true},
        {"tag 0", {0, 0}, false},
        {"tag 0 with a value", {0, 1, 7}, false},
        {"u32 tag with 8 bytes", {1, 8, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"u64 tag with 4 bytes", {4, 4, 0, 0, 0, 0}, false},
        {"role mask with 3 bytes", {5, 3, 1, 2, 3}, false},
        {"flag with no byte", {6, 0}, false},
        {"one byte left over", {9, 0, 7}, false},
        {"value runs past the area", {9, 4, 1, 2, 3}, false},
    };
    for (const Case &t : cases) {
        qix_cert out;
        int rc;
        std::vector<uint8_t> b = ext_cert(t.ext, &out, &rc);
        EXPECT_EQ(rc, t.ok ? (int)b.size() : -1) << t.name;
    }
}

// Repeated tags are not an error. The mask goes from 0x0001 to 0x0008 and the flag from 1 to 0,
// because entries are applied in order; clearing the flag shows that a later zero counts too.
TEST(CertParse, LaterExtensionOverwritesEarlier)
{
    qix_cert out;
    int rc;
    ext_cert({5, 2, 0x01, 0x00, 6, 1, 1, 5, 2, 0x08, 0x00, 6, 1, 0}, &out, &rc);
    ASSERT_GT(rc, 0);
    EXPECT_EQ(out.role_mask, 0x0008);
    EXPECT_EQ(out.flag, 0);
}

TEST(CertParse, LengthLimits)
{
    qix_cert out;
    std::vector<uint8_t> plain = mint(cert_opts(QIX_ROLE_DEVICE, subject_key), issuer_key);
    ASSERT_EQ(plain.size(), QIX_CERT_FIXED);
    EXPECT_EQ(qix_cert_parse(plain.data(), plain.size(), &out), 160);
    // One byte short of the fixed part, which is the smallest certificate there is.
    EXPECT_EQ(qix_cert_parse(plain.data(), 159, &out), -1);
    EXPECT_EQ(qix_cert_parse(nullptr, 0, &out), -1);

    // An extension area of 352 bytes makes the largest certificate, 512 bytes; 353 is too many
    // even when the buffer holds them.
    for (size_t area : {352u, 353u}) {
        std::vector<uint8_t> ext(area, 0);
        // The second entry takes what is left after 257 bytes and its own two-byte head: 93 for
        // 352, 94 for 353. Both areas are thus well formed, and only the size differs.
        ext[0] = 9, ext[1] = 255, ext[257] = 9, ext[258] = (uint8_t)(area - 259);
        int rc;
        std::vector<uint8_t> b = ext_cert(ext, &out, &rc);
        // Parsed again from a padded buffer, so that the end of the data is not what stops the
        // parser. The padding does not count: the smaller one still returns 512.
        b.resize(600, 0);
        EXPECT_EQ(qix_cert_parse(b.data(), b.size(), &out), area == 352 ? 512 : -1) << area;
    }

    // An extension length beyond the buffer.
    std::vector<uint8_t> big = plain;
    big.resize(600, 0);
    // The area would need 65535 bytes where 600 are present in total. The edit also spoils the
    // signature, but parsing does not look at it.
    store16_le(big.data() + QIX_CERT_OFF_EXT_LEN, 0xffff);
    EXPECT_EQ(qix_cert_parse(big.data(), big.size(), &out), -1);
}

TEST(CertParse, TruncatedAtEveryLengthFails)
{
    qix_cert out;
    int rc;
    std::vector<uint8_t> full = ext_cert({9, 3, 1, 2, 3, 5, 2, 8, 0}, &out, &rc);
    // The uncut certificate must parse, or the failures below would prove nothing about the cuts.
    ASSERT_EQ(rc, (int)full.size());
    for (size_t n = 0; n < full.size(); n++) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + (long)n); // exact size for ASan
        EXPECT_EQ(qix_cert_parse(cut.data(), cut.size(), &out), -1) << n;
    }
}

TEST(CertParse, OnlyVersionOne)
{
    for (uint8_t v : {0, 2, 255}) {
        std::vector<uint8_t> b = mint(cert_opts(QIX_ROLE_DEVICE, subject_key), issuer_key);
        b[0] = v;
        // Signed again after the edit, so the version is the only thing wrong with the
        // certificate.
        qix_mint_cert_resign(b.data(), b.size(), issuer_key.sk);
        qix_cert out;
        EXPECT_EQ(qix_cert_parse(b.data(), b.size(), &out), -1) << (int)v;
    }
}

TEST(CertSig, IssuerKeyAndEveryByteCount)
{
    std::vector<uint8_t> b = mint(cert_opts(QIX_ROLE_DEVICE, subject_key, 0x0008), issuer_key);
    qix_cert c;
    ASSERT_GT(qix_cert_parse(b.data(), b.size(), &c), 0);
    EXPECT_EQ(qix_cert_check_sig(&c, issuer_key.pk), 0);
    // The certificate names the issuer's key id, and the stranger's key has neither that id nor
    // the signature.
    EXPECT_EQ(qix_cert_check_sig(&c, stranger.pk), -1);

    // Signed by the issuer but naming another key: neither key is accepted.
    qix_mint_cert_opts o = cert_opts(QIX_ROLE_DEVICE, subject_key);
    o.issuer_id = qix_key_id(stranger.pk);
    std::vector<uint8_t> misnamed = mint(o, issuer_key);
    // Parsing succeeds: a wrong issuer name is found only by the signature check. That check needs
    // both the id and the signature to fit one key. The issuer's key fails on the id, the
    // stranger's on the signature.
    ASSERT_GT(qix_cert_parse(misnamed.data(), misnamed.size(), &c), 0);
    EXPECT_EQ(qix_cert_check_sig(&c, issuer_key.pk), -1);
    EXPECT_EQ(qix_cert_check_sig(&c, stranger.pk), -1);

    // A flipped bit may already break the layout, for example in the version byte, and then the
    // parser refuses it. Where parsing still succeeds, the signature check has to catch the
    // change.
    for (size_t i = 0; i < b.size(); i++) {
        std::vector<uint8_t> f = b;
        f[i] ^= 0x01;
        if (qix_cert_parse(f.data(), f.size(), &c) > 0) {
            EXPECT_EQ(qix_cert_check_sig(&c, issuer_key.pk), -1) << "byte " << i;
        }
    }
}

TEST(CertChain, FieldsAndSigners)
{
    struct Case {
        const char *name;
        std::function<void(Chain &)> change;
        int want;
    };
    // An unknown signer is tried in two ways: under its own id, which matches no root, and under
    // the root's id, where the id matches and the signature must fail. The subject's cases do the
    // same one level down.
    const Case cases[] = {
        {"valid", [](Chain &) {}, 0},
        {"issuer under the second root", [](Chain &c) { c.roots = {&root2, &root}; }, 0},
        {"no roots", [](Chain &c) { c.roots.clear(); }, -1},
        {"issuer signed by an unknown key", [](Chain &c) { c.issuer_signer = &stranger; }, -1},
        {"issuer names the root, another key signed",
         [](Chain &c) {
             c.issuer_signer = &stranger;
             c.issuer.issuer_id = qix_key_id(root.pk);
         },
         -1},
        {"issuer names the other root",
         [](Chain &c) {
             // Both roots are present, but none fits: the first made the signature and the second
             // only has the id named.
             c.roots = {&root, &root2};
             c.issuer.issuer_id = qix_key_id(root2.pk);
         },
         -1},
        {"issuer role 0", [](Chain &c) { c.issuer.role = 0; }, -1},
        {"issuer role 2", [](Chain &c) { c.issuer.role = 2; }, -1},
        {"issuer role 3", [](Chain &c) { c.issuer.role = QIX_ROLE_DEVICE; }, -1},
        {"issuer without a role mask", [](Chain &c) { c.issuer.role_mask = 0; }, -1},
        {"issuer may not certify the role", [](Chain &c) { c.issuer.role_mask = 1u << 5 | QIX_MASK_GRANT; }, -1},
        {"subject signed by the root", [](Chain &c) { c.subject_signer = &root; }, -1},
        {"subject names the issuer, another key signed",
         [](Chain &c) {
             c.subject_signer = &stranger;
             c.subject.issuer_id = qix_key_id(issuer_key.pk);
         },
         -1},
        {"subject names another issuer", [](Chain &c) { c.subject.issuer_id = qix_key_id(stranger.pk); }, -1},
        {"issuer certifies another key", [](Chain &c) { memcpy(c.issuer.pub1, stranger.pk, 32); }, -1},
    };
    // A fresh chain for each case keeps one change from reaching the next.
    for (const Case &t : cases) {
        Chain c;
        t.change(c);
        EXPECT_EQ(c.parse(NOW), t.want) << t.name;
    }
}

// Both ends of a window are inclusive, and each certificate has to be inside its own. A time of 0
// means that no time is known and skips the check, so even expired chains pass.
TEST(CertChain, ValidityWindows)
{
    struct Case {
        const char *name;
        int64_t issuer_from, issuer_to, subject_from, subject_to, now;
        int want;
    };
    const int64_t N = NOW;
    // In the last case now is 2^32, one more than the largest end time. Cut to 32 bits it would be
    // 0, which means no time, and the chain would pass; -1 shows that the full value is compared.
    const Case cases[] = {
        {"inside both", N - 10, N + 10, N - 5, N + 5, N, 0},
        {"issuer starts now", N, N + 10, N - 5, N + 5, N, 0},
        {"issuer starts in a second", N + 1, N + 10, N - 5, N + 5, N, -1},
        {"issuer ends now", N - 10, N, N - 5, N + 5, N, 0},
        {"issuer ended a second ago", N - 10, N - 1, N - 5, N + 5, N, -1},
        {"subject starts now", N - 10, N + 10, N, N + 5, N, 0},
        {"subject starts in a second", N - 10, N + 10, N + 1, N + 5, N, -1},
        {"subject ends now", N - 10, N + 10, N - 5, N, N, 0},
        {"subject ended a second ago", N - 10, N + 10, N - 5, N - 1, N, -1},
        {"inverted window", N + 10, N - 10, N - 5, N + 5, N, -1},
        {"no time: both expired", N - 10, N - 5, N - 10, N - 5, 0, 0},
        {"no time: neither valid yet", N + 5, N + 10, N + 5, N + 10, 0, 0},
        {"far past the u32 range", N - 10, 0xffffffff, N - 10, 0xffffffff, 0x100000000ll, -1},
    };
    for (const Case &t : cases) {
        Chain c;
        c.issuer.not_before = (uint32_t)t.issuer_from;
        c.issuer.not_after = (uint32_t)t.issuer_to;
        c.subject.not_before = (uint32_t)t.subject_from;
        c.subject.not_after = (uint32_t)t.subject_to;
        EXPECT_EQ(c.parse(t.now), t.want) << t.name;
    }
}

// The role bit asked of the issuer is 1 << role. Only roles 0..15 fit a 16-bit mask, so 16..31
// never pass; 32 and above have no bit at all and are refused rather than wrapped onto 0..15
// (role 33 must not pass as role 1).
TEST(CertChain, SubjectRoles)
{
    struct Case {
        // An int, so that a failure prints the role as a number; a uint8_t would print as a
        // character.
        int role;
        uint16_t mask;
        int want;
    };
    // The masks for 32, 33 and 47 hold just the bit that a shift taken modulo 32 would reach (0, 1
    // and 15). Role 16 would need 0x10000, which no 16-bit mask contains.
    const Case cases[] = {
        {0, 0x0001, 0},   {3, 0x0008, 0},  {3, 0x0010, -1},  {15, 0x8000, 0}, {15, 0x4000, -1},
        {16, 0xffff, -1}, {31, 0xffff, -1}, {32, 0x0001, -1}, {32, 0xffff, -1}, {33, 0x0002, -1},
        {33, 0xffff, -1}, {47, 0x8000, -1}, {48, 0xffff, -1}, {255, 0xffff, -1},
    };
    for (const Case &t : cases) {
        Chain c;
        c.subject.role = (uint8_t)t.role;
        c.issuer.role_mask = t.mask;
        EXPECT_EQ(c.parse(NOW), t.want) << "role " << t.role << " mask " << t.mask;
    }
}

// The verify call takes certificates already parsed and a mask chosen by the caller, where the
// chain parser derives the bit from the subject's role. Role 16 has no bit in the mask and would
// be refused there.
TEST(CertChain, VerifyWithCallersMask)
{
    Chain c;
    c.issuer.role_mask = QIX_MASK_GRANT | 1u << QIX_ROLE_DEVICE;
    c.subject.role = 16;
    std::vector<uint8_t> buf = c.bytes();
    qix_cert a, b;
    ASSERT_GT(qix_cert_parse(buf.data(), buf.size(), &a), 0);
    // The subject starts where the issuer ends; both keep pointing into buf.
    ASSERT_GT(qix_cert_parse(buf.data() + a.raw_len, buf.size() - a.raw_len, &b), 0);
    Roots r(c.roots);
    // A role beyond the mask passes once the issuer shares a bit with the caller's mask.
    EXPECT_EQ(qix_cert_chain_verify(r.ptr(), r.count(), &a, QIX_MASK_GRANT, &b, NOW), 0);
    // The issuer holds the grant and device bits, so it shares none with this mask.
    EXPECT_EQ(qix_cert_chain_verify(r.ptr(), r.count(), &a, QIX_MASK_SERVERLIST, &b, NOW), -1);
    // Issuer alone.
    EXPECT_EQ(qix_cert_chain_verify(r.ptr(), r.count(), &a, QIX_MASK_GRANT, nullptr, NOW), 0);
    // One second past the end of the window. The ll suffix makes the sum 64 bits wide, so it
    // cannot wrap.
    EXPECT_EQ(qix_cert_chain_verify(r.ptr(), r.count(), &a, QIX_MASK_GRANT, nullptr, c.issuer.not_after + 1ll), -1);
    EXPECT_EQ(qix_cert_chain_verify(r.ptr(), 0, &a, QIX_MASK_GRANT, nullptr, NOW), -1);
}

// Two roots whose keys share a key id (seeds found by search): the one whose signature fails is
// passed over for the next.
TEST(CertChain, RootsSharingAKeyId)
{
    static const Key a = make_key(0x77, 58039), b = make_key(0x77, 98294);
    // The cases rest on this collision. If the way keys are made changed, the ids would differ and
    // no root would have to be passed over.
    ASSERT_EQ(qix_key_id(a.pk), qix_key_id(b.pk));
    struct Case {
        std::vector<const Key *> roots;
        const Key *signer;
        int want;
    };
    // The first two cases put the wrong root first, so the search has to go on after a failed
    // signature. In the last two a matching id alone is not enough, even when the same root is
    // listed twice.
    const Case cases[] = {
        {{&a, &b}, &b, 0},
        {{&b, &a}, &a, 0},
        {{&a}, &b, -1},
        {{&a, &a}, &b, -1},
    };
    for (const Case &t : cases) {
        Chain c;
        c.roots = t.roots;
        c.issuer_signer = t.signer;
        EXPECT_EQ(c.parse(NOW), t.want);
    }
}

TEST(CertChain, WholeOrNothing)
{
    Chain c;
    std::vector<uint8_t> full = c.bytes();
    qix_cert a, b;
    ASSERT_EQ(c.parse(full, NOW, &a, &b), 0);
    EXPECT_EQ(a.raw, full.data());
    EXPECT_EQ(b.raw, full.data() + a.raw_len);
    EXPECT_EQ(b.subject_b, c.subject.subject_b);
    EXPECT_EQ(0, memcmp(b.pub1, subject_key.pk, 32));

    // One of these cuts falls exactly between the certificates: a complete issuer without a
    // subject is refused too.
    for (size_t n = 0; n < full.size(); n++) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + (long)n);
        EXPECT_EQ(c.parse(cut, NOW, &a, &b), -1) << "cut at " << n;
    }
    std::vector<uint8_t> longer = full;
    longer.push_back(0);
    // Unlike a lone certificate, a chain has to fill its buffer: a single byte more and it fails.
    EXPECT_EQ(c.parse(longer, NOW, &a, &b), -1);

    // Every byte is covered by one of the two signatures.
    for (size_t i = 0; i < full.size(); i++) {
        std::vector<uint8_t> f = full;
        f[i] ^= 0x40;
        EXPECT_EQ(c.parse(f, NOW, &a, &b), -1) << "byte " << i;
    }

    // Nothing is written on failure.
    qix_cert sa, sb;
    // A fill pattern makes any write to the outputs visible, and the copies below are what they
    // are compared with.
    memset(&sa, 0xcd, sizeof sa);
    memset(&sb, 0xcd, sizeof sb);
    qix_cert ka = sa, kb = sb;
    // Only the subject is bad here. The issuer passes its own checks, so this would catch a result
    // that is stored before the whole chain has been accepted.
    c.subject_signer = &stranger;
    EXPECT_EQ(c.parse(c.bytes(), NOW, &sa, &sb), -1);
    EXPECT_EQ(0, memcmp(&sa, &ka, sizeof sa));
    EXPECT_EQ(0, memcmp(&sb, &kb, sizeof sb));
}

} // namespace cert_test
