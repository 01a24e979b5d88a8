// Account grants (framing, issuer signature with the label of the grant's kind, the target list)
// and the bind statement a device signs for the platform.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cert_fixture.h"
#include "crypto/crypto.h"
#include "platform/bytes.h"

using namespace certtest;

namespace grant_test {

namespace {

// The issuer signs, the caller is the grantee, and the stranger is the key that must not verify.
const Key grant_issuer = make_key(0x61), caller = make_key(0x71), stranger = make_key(0x41);
// The third entry has an empty host, which must be framed and matched like any other name.
const qix_mint_target two_targets[] = {{"host", 443}, {"10.0.0.5", 22}, {"", 80}};

// Builds a valid account grant that a test can change before bytes() mints it. It holds pointers
// to the targets and not copies, so whatever a test puts there must live until bytes() has run.
struct Grant {
    // Starting from zero leaves label, issuer_id and raw_targets unset; tests fill these in to
    // force a grant that would not normally be minted.
    qix_mint_grant_opts g = {};
    // Kept apart from the options, so a test can sign with one key while the grant names another.
    const Key *signer = &grant_issuer;
    Grant()
    {
        g.kind = QIX_GRANT_ACCOUNT;
        g.device = 123456789;
        memcpy(g.grantee, caller.pk, 32);
        g.subject = 0xa11ce;
        g.not_before = (uint32_t)(NOW - 60);
        g.not_after = (uint32_t)(NOW + 3600);
        g.targets = two_targets;
        g.target_count = 3;
    }
    std::vector<uint8_t> bytes() const
    {
        // 0xffff is the largest value the 16-bit target length field can hold, so any list it can
        // describe fits.
        std::vector<uint8_t> out(QIX_GRANT_FIXED + 0xffff);
        int n = qix_mint_grant(out.data(), out.size(), &g, signer->sk);
        // A failed mint becomes an empty vector. Tests that expect a refusal must rule this out
        // first, since an empty blob is refused too.
        out.resize(n < 0 ? 0 : (size_t)n);
        return out;
    }
};

int verify(const std::vector<uint8_t> &blob, qix_grant *out, const Key &key = grant_issuer)
{
    return qix_grant_verify(blob.data(), blob.size(), key.pk, out);
}

} // namespace

TEST(Grant, ReadsEveryField)
{
    Grant g;
    std::vector<uint8_t> b = g.bytes();
    qix_grant out;
    ASSERT_EQ(verify(b, &out), 0);
    EXPECT_EQ(out.kind, QIX_GRANT_ACCOUNT);
    EXPECT_EQ(out.device, 123456789u);
    EXPECT_EQ(0, memcmp(out.grantee, caller.pk, 32));
    EXPECT_EQ(out.subject, 0xa11ceu);
    EXPECT_EQ(out.not_before, g.g.not_before);
    EXPECT_EQ(out.not_after, g.g.not_after);
    // The record points into the blob and doesn't copy the list, so the blob must outlive it.
    EXPECT_EQ(out.targets, b.data() + QIX_GRANT_OFF_TARGETS);
    // An entry is a length byte, the name and a two-byte port, so it takes the name length plus 3:
    // 7 + 11 + 3 = 21 bytes here.
    EXPECT_EQ(out.targets_len, (4u + 3) + (8 + 3) + 3);
    EXPECT_EQ(b.size(), QIX_GRANT_FIXED + out.targets_len);
}

TEST(Grant, KindsSignersAndTargets)
{
    struct Case {
        const char *name;
        // Applied to a fresh valid grant before minting, so each case differs from the valid one
        // by just this change.
        std::function<void(Grant &)> change;
        int want;
    };
    // Claims a 5-byte name but only 4 bytes follow.
    static const uint8_t past_end[] = {5, 'h', 'o', 's', 't'};
    // The name is complete, but a single port byte is left where two are needed.
    static const uint8_t tail_short[] = {4, 'h', 'o', 's', 't', 0xbb};
    static std::string long_host(250, 'h');
    // 20 entries of 250 + 3 bytes make 5060, above 4096. The strings and the vector are static
    // because the grants keep raw pointers to them and the lambdas capture nothing.
    static std::vector<qix_mint_target> many(20, qix_mint_target{long_host.c_str(), 1});
    const Case cases[] = {
        {"account grant", [](Grant &) {}, 0},
        {"hosted grant", [](Grant &g) { g.g.kind = QIX_GRANT_HOSTED; }, 0},
        {"other kinds take the account label", [](Grant &g) { g.g.kind = 9; }, 0},
        {"no targets", [](Grant &g) { g.g.target_count = 0; }, 0},
        {"target list past 4 KiB",
         [](Grant &g) {
             g.g.targets = many.data();
             g.g.target_count = many.size();
         },
         0},
        {"hosted grant under the account label",
         [](Grant &g) {
             // Setting the label by hand signs a hosted grant under the account label. The
             // signature itself is made with the right key, so the label alone makes it fail.
             g.g.kind = QIX_GRANT_HOSTED;
             g.g.label = QIX_GRANT_LABEL;
         },
         -1},
        {"account grant under the hosted label", [](Grant &g) { g.g.label = QIX_GRANT_HOSTED_LABEL; }, -1},
        {"signed by another key", [](Grant &g) { g.signer = &stranger; }, -1},
        {"signed by another key that it names",
         [](Grant &g) {
             g.signer = &stranger;
             // The id now matches the issuer that verification expects, so naming the right key
             // must not make up for a signature from the wrong one.
             g.g.issuer_id = qix_key_id(grant_issuer.pk);
         },
         -1},
        {"names another issuer", [](Grant &g) { g.g.issuer_id = qix_key_id(stranger.pk); }, -1},
        {"target runs past the list",
         [](Grant &g) {
             // The malformed list is still signed by the right issuer, so the refusal has to come
             // from parsing the list.
             g.g.raw_targets = past_end;
             g.g.raw_targets_len = sizeof past_end;
         },
         -1},
        {"target port cut short",
         [](Grant &g) {
             g.g.raw_targets = tail_short;
             g.g.raw_targets_len = sizeof tail_short;
         },
         -1},
    };
    for (const Case &t : cases) {
        Grant g;
        t.change(g);
        std::vector<uint8_t> b = g.bytes();
        // Without this check a failed mint would give -1 from verify and pass the refusal cases
        // for the wrong reason.
        ASSERT_FALSE(b.empty()) << t.name;
        qix_grant out;
        EXPECT_EQ(verify(b, &out), t.want) << t.name;
    }
}

TEST(Grant, FramingAndEveryByte)
{
    const std::vector<uint8_t> valid = Grant().bytes();
    qix_grant out;
    // Tries each proper prefix, the empty blob included.
    for (size_t n = 0; n < valid.size(); n++) {
        std::vector<uint8_t> cut(valid.begin(), valid.begin() + (long)n);
        EXPECT_EQ(verify(cut, &out), -1) << "cut at " << n;
    }
    std::vector<uint8_t> longer = valid;
    longer.push_back(0);
    EXPECT_EQ(verify(longer, &out), -1);

    const uint16_t targets_len = load16_le(&valid[QIX_GRANT_OFF_TARGETS_LEN]);
    // With the usual 21 bytes of targets this states 20, 22 and 65535, so the length disagrees
    // with the blob size in both directions.
    for (uint16_t t : {(uint16_t)(targets_len - 1), (uint16_t)(targets_len + 1), (uint16_t)0xffff}) {
        std::vector<uint8_t> b = valid;
        store16_le(&b[QIX_GRANT_OFF_TARGETS_LEN], t);
        EXPECT_EQ(verify(b, &out), -1) << "target length " << t;
    }

    // Every byte is signed, the version included.
    for (size_t i = 0; i < valid.size(); i++) {
        std::vector<uint8_t> f = valid;
        f[i] ^= 0x01;
        EXPECT_EQ(verify(f, &out), -1) << "byte " << i;
    }

    // Nothing is written on failure.
    qix_grant keep;
    // A recognisable fill makes any write to the output show up in the comparison below.
    memset(&keep, 0xcd, sizeof keep);
    out = keep;
    // The blob is valid and just the key is wrong, so this failure comes from the issuer check and
    // not from bad framing.
    EXPECT_EQ(verify(valid, &out, stranger), -1);
    EXPECT_EQ(0, memcmp(&out, &keep, sizeof out));
}

TEST(Grant, VersionMustBeOne)
{
    Grant g;
    std::vector<uint8_t> b = g.bytes();
    b[0] = 2;
    size_t body = b.size() - 64;
    // Signs the changed body again over its last 64 bytes. Otherwise the old signature would fail
    // first and the version check would not be tested.
    qix_mint_sign(b.data() + body, grant_issuer.sk, QIX_GRANT_LABEL, b.data(), body);
    qix_grant out;
    EXPECT_EQ(verify(b, &out), -1);
}

TEST(GrantTargets, ExactHostAndPort)
{
    std::vector<uint8_t> b = Grant().bytes();
    qix_grant g;
    ASSERT_EQ(verify(b, &g), 0);
    struct Case {
        const char *host;
        uint16_t port;
        int want;
    };
    // The refused cases cover a trailing dot, a prefix, an extension, a change of case, and the
    // host of one entry with the port of another.
    const Case cases[] = {
        {"host", 443, 1},      {"10.0.0.5", 22, 1}, {"", 80, 1},        {"host.", 443, 0},
        {"host", 8443, 0},     {"hos", 443, 0},     {"HOST", 443, 0},   {"10.0.0.5", 443, 0},
        {"host", 22, 0},       {"", 443, 0},        {"10.0.0.50", 22, 0},
    };
    for (const Case &t : cases)
        EXPECT_EQ(qix_grant_target_allowed(&g, t.host, t.port), t.want) << t.host << ":" << t.port;

    Grant none;
    // An empty list must allow nothing; it does not mean that any target is allowed.
    none.g.target_count = 0;
    std::vector<uint8_t> nb = none.bytes();
    ASSERT_EQ(verify(nb, &g), 0);
    EXPECT_EQ(qix_grant_target_allowed(&g, "host", 443), 0);
    EXPECT_EQ(qix_grant_target_allowed(&g, "", 0), 0);

    // A record over a kept copy of a list that was cut short is read only within its length.
    const uint8_t cut[] = {4, 'h', 'o', 's'};
    // Built by hand, without qix_grant_verify, so the lookup can't rely on a list that was checked
    // before. The entry claims 4 name bytes but 3 are there.
    qix_grant copy = {};
    copy.targets = cut;
    copy.targets_len = sizeof cut;
    EXPECT_EQ(qix_grant_target_allowed(&copy, "hos", 0), 0);
    EXPECT_EQ(qix_grant_target_allowed(&copy, "host", 443), 0);
}

TEST(BindProof, LayoutAndSignature)
{
    uint8_t op[16], challenge[16];
    // The two arrays use different ranges, so swapping them in the layout would show.
    for (int i = 0; i < 16; i++)
        op[i] = (uint8_t)(0xa0 + i), challenge[i] = (uint8_t)(0xc0 + i);
    uint8_t msg[QIX_BIND_PROOF_LEN];
    // The length is 8 device + 4 key generation + 8 account + 16 operation + 16 challenge + 8
    // expiry = 60 bytes.
    ASSERT_EQ(qix_bind_proof_msg(msg, 0x0102030405060708ull, 0x11223344, 0x99887766554433ull, op,
                                 challenge, 1767225600),
              60);
    // The integers are little-endian. The account constant has seven significant bytes, so its
    // eighth byte is 0.
    const uint8_t want_head[] = {8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11,
                                 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0};
    EXPECT_EQ(0, memcmp(msg, want_head, sizeof want_head));
    EXPECT_EQ(0, memcmp(msg + 20, op, 16));
    EXPECT_EQ(0, memcmp(msg + 36, challenge, 16));
    EXPECT_EQ(load64_le(msg + 52), 1767225600u);

    // The device signs it with its identity under the bind label; the platform checks it
    // against the fields it expects.
    uint8_t seed[32];
    memset(seed, 0x33, sizeof seed);
    qix_identity id;
    qix_identity_from_seed(&id, seed);
    uint8_t sig[64];
    // sizeof counts the terminating zero of the label, which is not part of what is signed.
    ASSERT_EQ(qix_sign2(sig, id.sign_sk, QIX_BIND_LABEL, sizeof QIX_BIND_LABEL - 1, msg, sizeof msg), 0);

    uint8_t other[16];
    memset(other, 0, sizeof other);
    struct Case {
        const char *name;
        uint64_t device;
        uint32_t key_gen;
        uint64_t account;
        const uint8_t *op, *challenge;
        uint64_t expiry;
        int want;
    };
    // After the first case each row changes one field, mostly by a single unit, so a field left
    // out of the signed message would let its row pass.
    const Case cases[] = {
        {"as signed", 0x0102030405060708ull, 0x11223344, 0x99887766554433ull, op, challenge, 1767225600, 0},
        {"other device", 0x0102030405060709ull, 0x11223344, 0x99887766554433ull, op, challenge, 1767225600, -1},
        {"other key generation", 0x0102030405060708ull, 0x11223345, 0x99887766554433ull, op, challenge, 1767225600, -1},
        {"other account", 0x0102030405060708ull, 0x11223344, 0x99887766554434ull, op, challenge, 1767225600, -1},
        {"other operation", 0x0102030405060708ull, 0x11223344, 0x99887766554433ull, other, challenge, 1767225600, -1},
        {"other challenge", 0x0102030405060708ull, 0x11223344, 0x99887766554433ull, op, other, 1767225600, -1},
        {"other expiry", 0x0102030405060708ull, 0x11223344, 0x99887766554433ull, op, challenge, 1767225601, -1},
    };
    for (const Case &t : cases)
        EXPECT_EQ(qix_mint_bind_check(sig, id.sign_pk, t.device, t.key_gen, t.account, t.op,
                                      t.challenge, t.expiry),
                  t.want)
            << t.name;
    // All fields are right and just the public key is wrong.
    EXPECT_EQ(qix_mint_bind_check(sig, stranger.pk, 0x0102030405060708ull, 0x11223344,
                                  0x99887766554433ull, op, challenge, 1767225600),
              -1);
    qix_identity_wipe(&id);
}

} // namespace grant_test
