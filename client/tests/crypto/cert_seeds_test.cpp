// The seed files of the certificate, chain, server-list and grant fuzz targets: built here with
// the fuzz targets' keys, checked against the committed files, and judged by the library so
// that the accepted seeds keep leading the fuzzer past every signature check. After a format
// change, run with QIX_WRITE_SEEDS=1 to rewrite the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../../fuzz/cert_fuzz_keys.h"
#include "crypto/cert.h"
#include "testutil.h"

namespace cert_seeds_test {

namespace {

// One key pair of the fuzz targets, derived from a selector byte. The committed seeds are compared
// byte for byte, so the same selector has to give the same pair on every run.
struct FuzzKey {
    uint8_t pk[32], sk[64];
    explicit FuzzKey(uint8_t which) { fuzz_cert_key(pk, sk, which); }
};

// One corpus file. The folder name also decides which library call judges the bytes in accepted(),
// and the flag holds the verdict expected from that call.
struct Seed {
    std::string dir, name;
    std::vector<uint8_t> bytes;
    bool accepted;
};

const uint32_t NOW = (uint32_t)FUZZ_CERT_NOW_S;

// A certificate valid from one day before NOW to one day after (86400 s each way). The issuer id
// stays zero, which leaves the minting call to fill in the id of whichever key signs.
qix_mint_cert_opts opts(uint8_t role, const FuzzKey &subject, uint16_t mask)
{
    qix_mint_cert_opts c = {};
    c.role = role;
    c.subject_a = 42;
    c.subject_b = 123456789;
    c.not_before = NOW - 86400;
    c.not_after = NOW + 86400;
    c.role_mask = mask;
    memcpy(c.pub1, subject.pk, 32);
    memset(c.pub2, 0x5a, 32);
    return c;
}

// Mints into a buffer larger than the largest certificate, then cuts it to the length returned, so
// no padding gets into a seed.
std::vector<uint8_t> cert(const qix_mint_cert_opts &c, const FuzzKey &signer)
{
    std::vector<uint8_t> out(QIX_CERT_MAX + 64);
    out.resize((size_t)qix_mint_cert(out.data(), out.size(), &c, signer.sk));
    return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The buffer is sized exactly beforehand (fixed part, signer's certificate, text), because the
// result is returned without trimming.
std::vector<uint8_t> serverlist(const std::vector<uint8_t> &signer_cert, const std::string &text,
                                const FuzzKey &signer)
{
    std::vector<uint8_t> out(QIX_SERVERLIST_MIN + signer_cert.size() + text.size());
    qix_mint_serverlist(out.data(), out.size(), signer_cert.data(), signer_cert.size(), text.data(),
                        text.size(), signer.sk);
    return out;
}

// Passing raw bytes supplies the target area as it stands, which lets a malformed area carry a
// proper signature. An empty vector becomes a null pointer, and the target list is used.
std::vector<uint8_t> grant(uint8_t kind, const qix_mint_target *t, size_t count,
                           const std::vector<uint8_t> &raw, const FuzzKey &signer)
{
    qix_mint_grant_opts g = {};
    g.kind = kind;
    g.device = 123456789;
    memset(g.grantee, 0x77, 32);
    g.subject = 1001;
    g.not_before = NOW - 60;
    g.not_after = NOW + 3600;
    g.targets = t;
    g.target_count = count;
    g.raw_targets = raw.empty() ? nullptr : raw.data();
    g.raw_targets_len = raw.size();
    std::vector<uint8_t> out(1024);
    out.resize((size_t)qix_mint_grant(out.data(), out.size(), &g, signer.sk));
    return out;
}

// Everything here comes from constants: a clock reading or a random value would make the bytes
// differ from the committed files.
std::vector<Seed> build_seeds()
{
    const FuzzKey root(FUZZ_KEY_ROOT), root2(FUZZ_KEY_ROOT2), issuer(FUZZ_KEY_ISSUER),
        subject(FUZZ_KEY_SUBJECT);
    // Bit 1 is there for role33.bin: 33 modulo 32 is 1, so a shift that wrapped would find its bit
    // set and let that chain pass.
    const uint16_t mask = 1u << QIX_ROLE_DEVICE | 1u << QIX_ROLE_ACCOUNT | 1u << 1;
    std::vector<Seed> s;

    // cert/
    qix_mint_cert_opts iss = opts(QIX_ROLE_ISSUER, issuer, mask | QIX_MASK_SERVERLIST | QIX_MASK_GRANT);
    const std::vector<uint8_t> issuer_cert = cert(iss, root);
    // Entries of tag, length, value: tags 2 and 3 with 4 bytes, 4 with 8, 6 with 1, and the
    // unknown tag 9 with 3, which makes 30 bytes.
    const uint8_t ext[] = {2, 4, 1, 2, 3, 4, 3, 4, 5, 6, 7, 8, 4, 8, 1, 2, 3, 4, 5, 6, 7, 8,
                           6, 1, 1, 9, 3, 0xff, 0xff, 0xff};
    qix_mint_cert_opts dev = opts(QIX_ROLE_DEVICE, subject, 0);
    dev.key_gen = 3;
    dev.ext = ext;
    dev.ext_len = sizeof ext;
    const std::vector<uint8_t> device_cert = cert(dev, issuer);
    s.push_back({"cert", "issuer.bin", issuer_cert, true});
    s.push_back({"cert", "device.bin", device_cert, true});
    s.push_back({"cert", "plain160.bin", cert(opts(QIX_ROLE_ACCOUNT, subject, 0), issuer), true});
    // Two entries of the unknown tag fill the area exactly: 2 + 255 = 257 bytes, then 2 + 93 = 95,
    // together 352. With the 160 fixed bytes that is the limit of 512.
    std::vector<uint8_t> big(352, 0);
    big[0] = 9, big[1] = 255, big[257] = 9, big[258] = 93;
    qix_mint_cert_opts large = opts(QIX_ROLE_DEVICE, subject, 0);
    large.ext = big.data();
    large.ext_len = big.size();
    s.push_back({"cert", "largest512.bin", cert(large, issuer), true});
    // Tag 5 takes a two-byte mask, so a length of 3 is refused although the certificate is
    // properly signed.
    const uint8_t bad_ext[] = {5, 3, 1, 2, 3};
    qix_mint_cert_opts bad = opts(QIX_ROLE_DEVICE, subject, 0);
    bad.ext = bad_ext;
    bad.ext_len = sizeof bad_ext;
    s.push_back({"cert", "bad_ext.bin", cert(bad, issuer), false});

    // chain/
    s.push_back({"chain", "device.bin", issuer_cert + device_cert, true});
    s.push_back({"chain", "account.bin", issuer_cert + cert(opts(QIX_ROLE_ACCOUNT, subject, 0), issuer), true});
    s.push_back({"chain", "role33.bin", issuer_cert + cert(opts(33, subject, 0), issuer), false});
    qix_mint_cert_opts old = opts(QIX_ROLE_DEVICE, subject, 0);
    // Ended one second before the time the chain is judged at; its start and signature stay good.
    old.not_after = NOW - 1;
    s.push_back({"chain", "expired.bin", issuer_cert + cert(old, issuer), false});
    // Same issuer key under the other root, so the device certificate made above still verifies
    // beneath it.
    qix_mint_cert_opts iss2 = iss;
    s.push_back({"chain", "second_root.bin", cert(iss2, root2) + device_cert, true});
    s.push_back({"chain", "trailing.bin", issuer_cert + device_cert + std::vector<uint8_t>{0}, false});

    // serverlist/
    const std::string list = R"({"serial":3,"servers":[{"id":1,"dh_pub":")"
                             R"(AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","ws":["wss://a.example/ws"]}]})";
    s.push_back({"serverlist", "valid.bin", serverlist(issuer_cert, list, issuer), true});
    // Accepted with no text at all: the verdict covers the certificate and signature, not whether
    // the text is a usable list.
    s.push_back({"serverlist", "empty.bin", serverlist(issuer_cert, "", issuer), true});
    // Carries the issuer's certificate but is signed with the subject's key.
    s.push_back({"serverlist", "wrong_key.bin", serverlist(issuer_cert, list, subject), false});

    // grant/
    const qix_mint_target targets[] = {{"host", 443}, {"10.0.0.5", 22}};
    s.push_back({"grant", "account.bin", grant(QIX_GRANT_ACCOUNT, targets, 2, {}, issuer), true});
    s.push_back({"grant", "hosted.bin", grant(QIX_GRANT_HOSTED, targets, 2, {}, issuer), true});
    s.push_back({"grant", "no_targets.bin", grant(QIX_GRANT_ACCOUNT, nullptr, 0, {}, issuer), true});
    // The signing key is the right one, so the refusal comes from the target bytes.
    s.push_back({"grant", "bad_target.bin", grant(QIX_GRANT_HOSTED, nullptr, 0, {5, 'h', 'o'}, issuer), false});
    return s;
}

// Any folder name not matched above the last line is judged as a grant, so a new folder needs its
// own branch.
bool accepted(const Seed &s)
{
    static const fuzz_cert_roots roots;
    FuzzKey issuer(FUZZ_KEY_ISSUER);
    const uint8_t *b = s.bytes.data();
    size_t n = s.bytes.size();
    qix_cert a, c;
    const uint8_t *list;
    size_t len;
    qix_grant g;
    // The parser returns the certificate's length and tolerates bytes after it; comparing with the
    // full size makes a seed with a tail count as refused. No signature is checked here.
    if (s.dir == "cert")
        return qix_cert_parse(b, n, &a) == (int)n;
    if (s.dir == "chain")
        return qix_cert_chain_parse(roots.keys, 2, b, n, &a, &c, FUZZ_CERT_NOW_S) == 0;
    if (s.dir == "serverlist")
        return qix_serverlist_verify(roots.keys, 2, b, n, &list, &len) == 0;
    return qix_grant_verify(b, n, issuer.pk, &g) == 0;
}

} // namespace

TEST(CertSeeds, CommittedFilesMatchAndAreJudgedAsIntended)
{
    const char *write = std::getenv("QIX_WRITE_SEEDS");
    for (const Seed &s : build_seeds()) {
        EXPECT_EQ(accepted(s), s.accepted) << s.dir << "/" << s.name;
        std::string dir = qixtest::source_path("client/fuzz/corpus/") + s.dir;
        std::string path = dir + "/" + s.name;
        // Writing comes before the comparison below, so a rewrite run also checks what it wrote.
        // The temporary stream closes at the end of its statement, before the file is opened for
        // reading.
        if (write && *write == '1') {
            std::filesystem::create_directories(dir);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(s.bytes.data()), (std::streamsize)s.bytes.size());
        }
        // A missing file reads as empty and so fails the comparison.
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> on_disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(on_disk, s.bytes) << path << " is stale: rerun with QIX_WRITE_SEEDS=1";
    }
}

} // namespace cert_seeds_test
