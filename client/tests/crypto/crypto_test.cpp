// Crypto wrappers, identity and base64url.
#include <gtest/gtest.h>

#include <cstring>
#include <sodium.h>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "platform/sys.h"

namespace crypto_test {

namespace {

// Two digits make one byte, so "0700" gives 07 00. The loop stops at the terminator or before a
// lone last digit, which is dropped without an error, so keep the literals at an even length.
std::vector<uint8_t> unhex(const char *h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        v.push_back((uint8_t)std::stoi(std::string(h + i, 2), nullptr, 16));
    return v;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// Byte i is i * mul + add modulo 256, so pattern(32, 1, 0x80) is 80, 81 up to 9f. The bytes are
// the same on each run, which keeps a failure reproducible.
std::vector<uint8_t> pattern(size_t n, uint8_t mul, uint8_t add)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * mul + add);
    return v;
}

std::string enc(const std::vector<uint8_t> &v)
{
    // One byte beyond the text leaves room for the terminator. The 0xaa filler makes the check of
    // out[n] meaningful: a zero there can only have been written by the encoder.
    std::string out(qix_b64url_len(v.size()) + 1, '\xaa');
    size_t n = qix_b64url_encode(v.data(), v.size(), out.data());
    EXPECT_EQ(n, qix_b64url_len(v.size()));
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

// On success out is cut to the decoded length. On a refusal it keeps out_size bytes, so callers
// must look at the return value before using it.
int dec(const std::string &s, std::vector<uint8_t> *out, size_t out_size = 64)
{
    out->assign(out_size, 0);
    int n = qix_b64url_decode(s.data(), s.size(), out->data(), out_size);
    if (n >= 0)
        out->resize((size_t)n);
    return n;
}

// ---- base64url --------------------------------------------------------------------------------

TEST(B64url, EncodesAndDecodesKnownTexts)
{
    // The inputs cover each tail length: one spare byte takes two characters, two take three, and
    // no padding follows. The 0xff and 0xfb rows reach the last two letters of the alphabet: 0xff
    // splits into 111111 and 110000, which are 63 and 48, hence "_w".
    struct {
        std::vector<uint8_t> in;
        const char *text;
    } cases[] = {
        {{}, ""},
        {bytes_of("f"), "Zg"},
        {bytes_of("fo"), "Zm8"},
        {bytes_of("foo"), "Zm9v"},
        {bytes_of("foob"), "Zm9vYg"},
        {bytes_of("fooba"), "Zm9vYmE"},
        {bytes_of("foobar"), "Zm9vYmFy"},
        {bytes_of("abc"), "YWJj"},
        {{0xff}, "_w"},
        {{0xff, 0xff}, "__8"},
        {{0xfb, 0xff}, "-_8"},
        {{0x00, 0x00, 0x00}, "AAAA"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(enc(c.in), c.text);
        std::vector<uint8_t> out;
        EXPECT_EQ(dec(c.text, &out), (int)c.in.size()) << c.text;
        EXPECT_EQ(out, c.in) << c.text;
    }
}

TEST(B64url, RefusesNonCanonicalAndForeignTexts)
{
    // A 2-character tail carries 12 bits for 8, so the low four bits of its last character must be
    // zero; 'x' is 49, or 110001, and breaks that. A 3-character tail has two spare bits; '9' is
    // 61, or 111101, and breaks that too. The string with an embedded NUL needs its explicit
    // length, or the constructor would stop at "Zm".
    const std::string refused[] = {
        "_x",           // spare bits set in a 2-character tail
        "Zh",           // likewise
        "Zm9",          // spare bits set in a 3-character tail
        "YWJjZ",        // 4k + 1 characters
        "Y",            //
        "Zg==",         // padding
        "Zm9v=",        //
        "Zm9v\n",       // whitespace
        " Zm9v",        //
        "Zm 9v",        //
        "Zm+v",         // the ordinary alphabet's + and /
        "Zm/v",         //
        std::string("Zm\0v", 4),
        "Zm9v\xc3\xa9", // non-ASCII
    };
    for (const auto &s : refused) {
        std::vector<uint8_t> out;
        EXPECT_EQ(dec(s, &out), -1) << s;
    }
}

TEST(B64url, ChecksOutputSizeBeforeDecoding)
{
    // The three filler values differ from the decoded "abc", so a partial write would show. Four
    // characters need three bytes and three characters need two; each text is tried with one byte
    // too few and then with the exact room.
    uint8_t out[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(qix_b64url_decode("YWJj", 4, out, 2), -1);
    EXPECT_EQ(out[0], 0x11); // nothing written
    EXPECT_EQ(qix_b64url_decode("YWJj", 4, out, 3), 3);
    EXPECT_EQ(memcmp(out, "abc", 3), 0);
    EXPECT_EQ(qix_b64url_decode("__8", 3, out, 1), -1);
    EXPECT_EQ(qix_b64url_decode("__8", 3, out, 2), 2);
    // Empty text needs no room, so a null output of size zero is accepted and the result is 0, not
    // an error.
    EXPECT_EQ(qix_b64url_decode("", 0, nullptr, 0), 0);
}

TEST(B64url, RoundTripsRandomBytesOfEveryShortLength)
{
    // Lengths 0 to 64 pass through each remainder modulo 3 many times, including the empty input.
    for (size_t n = 0; n <= 64; n++) {
        std::vector<uint8_t> in(n);
        qix_random(in.data(), n);
        std::string text = enc(in);
        for (char ch : text)
            EXPECT_TRUE(isalnum((unsigned char)ch) || ch == '-' || ch == '_') << text;
        std::vector<uint8_t> out;
        // The room offered is exactly n bytes, so this also fails if the decoder asks for more
        // space than the result takes.
        ASSERT_EQ(dec(text, &out, n), (int)n);
        EXPECT_EQ(out, in);
    }
}

// Every string of 2 or 3 alphabet characters decodes exactly when it is the encoding of what
// it decodes to: each byte string has one accepted text.
TEST(B64url, AcceptsOnlyCanonicalTails)
{
    const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int accepted2 = 0, accepted3 = 0;
    for (int a = 0; a < 64; a++)
        for (int b = 0; b < 64; b++) {
            std::string t{abc[a], abc[b]};
            std::vector<uint8_t> out;
            if (dec(t, &out) >= 0) {
                accepted2++;
                EXPECT_EQ(enc(out), t);
            }
            for (int c = 0; c < 64; c++) {
                std::string t3{abc[a], abc[b], abc[c]};
                if (dec(t3, &out) >= 0) {
                    accepted3++;
                    // ASSERT rather than EXPECT, since a broken decoder could otherwise report
                    // tens of thousands of failures from this loop.
                    ASSERT_EQ(enc(out), t3);
                }
            }
        }
    // One accepted text per byte string means 256 of the 4096 two-character strings and 65536 of
    // the 262144 three-character ones. The counts matter because the re-encoding checks above run
    // only on accepted texts, so a decoder that refused too much would pass them.
    EXPECT_EQ(accepted2, 256);
    EXPECT_EQ(accepted3, 65536);
}

// ---- AEAD -------------------------------------------------------------------------------------

const char *SUNSCREEN = "Ladies and Gentlemen of the class of '99: If I could offer you only one "
                        "tip for the future, sunscreen would be it.";

TEST(Aead, MatchesRfc8439Vector)
{
    auto key = pattern(32, 1, 0x80);
    auto nonce = unhex("070000004041424344454647");
    auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
    auto pt = bytes_of(SUNSCREEN);
    // The first 114 bytes are the ciphertext, as long as the plaintext, and the last 16 are the
    // tag. Sealing must therefore append the tag directly behind the ciphertext.
    auto want = unhex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                      "3ff4def08e4b7a9de576d26586cec64b6116"
                      "1ae10b594f09e26a7e902ecbd0600691");
    std::vector<uint8_t> ct(pt.size() + 16);
    EXPECT_EQ(qix_aead_seal(key.data(), nonce.data(), ad.data(), ad.size(), pt.data(), pt.size(),
                            ct.data()),
              0);
    EXPECT_EQ(ct, want);
    std::vector<uint8_t> back(pt.size());
    ASSERT_EQ(qix_aead_open(key.data(), nonce.data(), ad.data(), ad.size(), ct.data(), ct.size(),
                            back.data()),
              0);
    EXPECT_EQ(back, pt);
}

TEST(Aead, RefusesAnyFlippedBitAndLeavesOutputAlone)
{
    auto key = pattern(32, 3, 1);
    auto nonce = pattern(12, 5, 2);
    auto ad = bytes_of("header");
    auto pt = bytes_of("a short message");
    std::vector<uint8_t> ct(pt.size() + 16);
    qix_aead_seal(key.data(), nonce.data(), ad.data(), ad.size(), pt.data(), pt.size(), ct.data());

    // The output buffer is not reset between attempts, so the single comparison after both loops
    // covers the refused opens in them.
    std::vector<uint8_t> out(pt.size(), 0xaa);
    const std::vector<uint8_t> untouched = out;
    // The message has 15 bytes and the tag 16, which makes 31 * 8 = 248 single-bit changes. Each
    // starts from a fresh copy, so exactly one bit is wrong at a time.
    for (size_t bit = 0; bit < ct.size() * 8; bit++) { // ciphertext and tag
        auto bad = ct;
        bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        ASSERT_EQ(qix_aead_open(key.data(), nonce.data(), ad.data(), ad.size(), bad.data(),
                                bad.size(), out.data()),
                  -1)
            << bit;
    }
    for (size_t bit = 0; bit < ad.size() * 8; bit++) {
        auto bad = ad;
        bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        ASSERT_EQ(qix_aead_open(key.data(), nonce.data(), bad.data(), bad.size(), ct.data(),
                                ct.size(), out.data()),
                  -1)
            << bit;
    }
    EXPECT_EQ(out, untouched);
    // The associated data is authenticated by length as well as content: dropping its last byte
    // must fail just like changing it.
    EXPECT_EQ(qix_aead_open(key.data(), nonce.data(), ad.data(), ad.size() - 1, ct.data(),
                            ct.size(), out.data()),
              -1);
}

TEST(Aead, HandlesShortInputsEmptyPlaintextAndInPlaceUse)
{
    auto key = pattern(32, 7, 9);
    auto nonce = pattern(12, 1, 0);
    uint8_t buf[16 + 100];
    // Fifteen bytes cannot hold a tag, so the call must be refused on length alone; buf has no
    // defined content yet.
    EXPECT_EQ(qix_aead_open(key.data(), nonce.data(), nullptr, 0, buf, 15, buf), -1);

    // An empty plaintext seals to the bare 16-byte tag. With zero lengths the associated data,
    // plaintext and output pointers may all be null.
    uint8_t tag_only[16];
    qix_aead_seal(key.data(), nonce.data(), nullptr, 0, nullptr, 0, tag_only);
    EXPECT_EQ(qix_aead_open(key.data(), nonce.data(), nullptr, 0, tag_only, 16, nullptr), 0);

    // In-place use: the plaintext fills the first 100 bytes of buf and the tag goes into the last
    // 16, so opening takes the full 116 bytes. The check between the two calls makes sure the
    // bytes really changed; a seal and open that both did nothing to them would otherwise pass.
    auto pt = pattern(100, 13, 17);
    memcpy(buf, pt.data(), pt.size());
    qix_aead_seal(key.data(), nonce.data(), "ad", 2, buf, pt.size(), buf);
    EXPECT_NE(memcmp(buf, pt.data(), pt.size()), 0);
    ASSERT_EQ(qix_aead_open(key.data(), nonce.data(), "ad", 2, buf, sizeof buf, buf), 0);
    EXPECT_EQ(memcmp(buf, pt.data(), pt.size()), 0);
}

// ---- hashing ----------------------------------------------------------------------------------

TEST(Hash, JoinsPartsInOrder)
{
    uint8_t h[64];
    qix_hash2(h, "a", 1, "bc", 2); // BLAKE2b-512("abc")
    EXPECT_EQ(std::vector<uint8_t>(h, h + 64),
              unhex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                    "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));

    auto key = pattern(32, 1, 0);
    auto msg = pattern(300, 11, 5);
    uint8_t whole[32], split[32], swapped[32], unkeyed[32];
    qix_kdf(whole, key.data(), key.size(), msg.data(), msg.size());
    // The cut at 120 + 180 must give the same digest as the 300 bytes in one piece. Swapping the
    // parts shows that order counts, and the unkeyed digest shows that the key takes part.
    qix_kdf2(split, key.data(), key.size(), msg.data(), 120, msg.data() + 120, 180);
    qix_kdf2(swapped, key.data(), key.size(), msg.data() + 120, 180, msg.data(), 120);
    crypto_generichash(unkeyed, 32, msg.data(), msg.size(), nullptr, 0);
    EXPECT_EQ(memcmp(whole, split, 32), 0);
    EXPECT_NE(memcmp(whole, swapped, 32), 0);
    EXPECT_NE(memcmp(whole, unkeyed, 32), 0);

    // BLAKE2b takes keys of at most 64 bytes; a longer one gives no digest under another key.
    auto long_key = pattern(65, 1, 1);
    // whole and split still hold the digests from above, so zeros here must have been written by
    // these two calls.
    const uint8_t zero[32] = {};
    qix_kdf(whole, long_key.data(), 65, msg.data(), msg.size());
    qix_kdf2(split, long_key.data(), 65, msg.data(), 1, msg.data(), 1);
    EXPECT_EQ(memcmp(whole, zero, 32), 0);
    EXPECT_EQ(memcmp(split, zero, 32), 0);
}

// The textbook construction, written out plainly.
std::vector<uint8_t> hmac_reference(const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg)
{
    std::vector<uint8_t> k = key;
    // 128 bytes is the BLAKE2b block. A key of exactly that size is used as it is; only a longer
    // one is replaced by its 64-byte digest.
    if (k.size() > 128) {
        std::vector<uint8_t> h(64);
        crypto_generichash(h.data(), 64, k.data(), k.size(), nullptr, 0);
        k = h;
    }
    // Shorter keys, and the digest of a long one, are padded with zeros to the full block before
    // the XOR.
    k.resize(128, 0);
    std::vector<uint8_t> inner_in, outer_in;
    for (uint8_t b : k)
        inner_in.push_back(b ^ 0x36);
    inner_in.insert(inner_in.end(), msg.begin(), msg.end());
    std::vector<uint8_t> inner(64);
    crypto_generichash(inner.data(), 64, inner_in.data(), inner_in.size(), nullptr, 0);
    // The outer hash covers the key block under the second pad and then the 64-byte inner digest,
    // not the message itself.
    for (uint8_t b : k)
        outer_in.push_back(b ^ 0x5c);
    outer_in.insert(outer_in.end(), inner.begin(), inner.end());
    std::vector<uint8_t> out(64);
    crypto_generichash(out.data(), 64, outer_in.data(), outer_in.size(), nullptr, 0);
    return out;
}

TEST(Hmac, MatchesTextbookConstruction)
{
    // The key lengths surround the 128-byte block: 127 is padded, 128 fits exactly, and 129 is the
    // first to be hashed. Message lengths include none at all and one full block.
    const size_t key_lens[] = {0, 1, 32, 64, 127, 128, 129, 150, 300};
    const size_t msg_lens[] = {0, 1, 128, 1000};
    for (size_t kl : key_lens)
        for (size_t ml : msg_lens) {
            auto key = pattern(kl, 7, 3);
            auto msg = pattern(ml, 1, 0);
            uint8_t out[64];
            qix_hmac_blake2b(out, key.data(), kl, msg.data(), ml);
            EXPECT_EQ(std::vector<uint8_t>(out, out + 64), hmac_reference(key, msg))
                << "key " << kl << " msg " << ml;
        }
}

TEST(Hmac, MatchesIndependentValues)
{
    // Fixed digests catch a mistake that the function and hmac_reference might share, which
    // comparing the two with each other cannot.
    struct {
        std::vector<uint8_t> key, msg;
        const char *want;
    } cases[] = {
        {bytes_of("key"), bytes_of("The quick brown fox jumps over the lazy dog"),
         "92294f92c0dfb9b00ec9ae8bd94d7e7d8a036b885a499f149dfe2fd2199394aa"
         "af6b8894a1730cccb2cd050f9bcf5062a38b51b0dab33207f8ef35ae2c9df51b"},
        // a key longer than the block is hashed first
        {pattern(150, 7, 3), pattern(200, 1, 0),
         "07f8bd69046532b22302e636a85c09ce2afcd022c56ce6a554cbddd8fe52dcba"
         "4b012d4349dde15f06b184966d4deaaaf0e658e23faf3b1bf8daa9fb4a07e26e"},
    };
    for (const auto &c : cases) {
        uint8_t out[64];
        qix_hmac_blake2b(out, c.key.data(), c.key.size(), c.msg.data(), c.msg.size());
        EXPECT_EQ(std::vector<uint8_t>(out, out + 64), unhex(c.want));
    }
}

// ---- identity ---------------------------------------------------------------------------------

TEST(Identity, DerivesBothPairsFromTheSeedWithTheirLabels)
{
    auto seed = pattern(32, 3, 7);
    qix_identity a, b;
    qix_identity_from_seed(&a, seed.data());
    qix_identity_from_seed(&b, seed.data());
    // This compares the whole structs, any padding included, although neither was cleared
    // beforehand. A new field in qix_identity that leaves a gap or stays unset could make this
    // check fail.
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(memcmp(a.seed, seed.data(), 32), 0);

    // Independent derivation: keyed BLAKE2b-256 of the labels, then the usual key pairs.
    uint8_t sign_seed[32], dh_sk[32], pk[32], sk[64], dh_pk[32];
    // The seed is the key and the label is the message. The lengths 11 and 9 leave out the
    // terminating zero; counting it would give different keys.
    crypto_generichash(sign_seed, 32, (const uint8_t *)"qix sign v1", 11, seed.data(), 32);
    crypto_generichash(dh_sk, 32, (const uint8_t *)"qix dh v1", 9, seed.data(), 32);
    crypto_sign_seed_keypair(pk, sk, sign_seed);
    crypto_scalarmult_curve25519_base(dh_pk, dh_sk);
    // A libsodium signing key is 64 bytes: the 32-byte seed followed by the public key, so the two
    // halves are checked separately.
    EXPECT_EQ(memcmp(a.sign_sk, sign_seed, 32), 0);
    EXPECT_EQ(memcmp(a.sign_sk + 32, pk, 32), 0);
    EXPECT_EQ(memcmp(a.sign_pk, pk, 32), 0);
    // The stored secret is the raw hash. X25519 clamps the scalar during the multiplication, so
    // clamping it before storing would break this comparison while leaving the public key the
    // same.
    EXPECT_EQ(memcmp(a.dh_sk, dh_sk, 32), 0);
    EXPECT_EQ(memcmp(a.dh_pk, dh_pk, 32), 0);

    // The labels must keep the signing seed, the key-agreement secret and the identity seed
    // different from one another.
    EXPECT_NE(memcmp(a.sign_sk, a.dh_sk, 32), 0);
    EXPECT_NE(memcmp(a.sign_sk, a.seed, 32), 0);
    EXPECT_NE(memcmp(a.dh_sk, a.seed, 32), 0);

    // A single changed bit in the last seed byte must reach both public keys.
    seed[31] ^= 1;
    qix_identity_from_seed(&b, seed.data());
    EXPECT_NE(memcmp(a.sign_pk, b.sign_pk, 32), 0);
    EXPECT_NE(memcmp(a.dh_pk, b.dh_pk, 32), 0);

    qix_identity_wipe(&a);
    const qix_identity zero{};
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
}

TEST(Identity, GeneratedIdentitiesSignAndAgree)
{
    qix_identity a, b;
    qix_identity_generate(&a);
    qix_identity_generate(&b);
    EXPECT_NE(memcmp(a.seed, b.seed, 32), 0);

    uint8_t ab[32], ba[32];
    ASSERT_EQ(qix_x25519(ab, a.dh_sk, b.dh_pk), 0);
    ASSERT_EQ(qix_x25519(ba, b.dh_sk, a.dh_pk), 0);
    EXPECT_EQ(memcmp(ab, ba, 32), 0);

    uint8_t sig[64];
    qix_sign(sig, &a, "hello", 5);
    // The signature over "hello" must verify from two pieces, fail under the other identity's key,
    // and pass in libsodium directly. The last check shows that plain Ed25519 over the bare
    // message is used, with no prefix added.
    EXPECT_EQ(qix_verify2(sig, a.sign_pk, "hel", 3, "lo", 2), 0);
    EXPECT_EQ(qix_verify2(sig, b.sign_pk, "hello", 5, nullptr, 0), -1);
    EXPECT_EQ(crypto_sign_verify_detached(sig, (const uint8_t *)"hello", 5, a.sign_pk), 0);
}

TEST(Identity, FingerprintIsLittleEndianHashPrefix)
{
    auto pub = pattern(32, 1, 0);
    uint8_t h[32];
    crypto_generichash(h, 32, pub.data(), 32, nullptr, 0);
    EXPECT_EQ(qix_fp(pub.data()), load64_le(h));
    // h still holds the hash of the unchanged key, so a fingerprint that ignored the first byte
    // would be caught here.
    pub[0] ^= 1;
    EXPECT_NE(qix_fp(pub.data()), load64_le(h));
}

// ---- signatures -------------------------------------------------------------------------------

TEST(Sign2, SignsTheJoinedPartsUpToTheLimit)
{
    qix_identity id;
    qix_identity_generate(&id);
    auto label = bytes_of("qix test label");
    auto body = pattern(200, 5, 1);
    uint8_t sig[64];
    ASSERT_EQ(qix_sign2(sig, id.sign_sk, label.data(), label.size(), body.data(), body.size()), 0);
    EXPECT_EQ(qix_verify2(sig, id.sign_pk, label.data(), label.size(), body.data(), body.size()), 0);
    // Only the joined bytes count, not where they are split.
    EXPECT_EQ(qix_verify2(sig, id.sign_pk, label.data(), 3, label.data() + 3, 0), -1);
    // The three-byte check above fails because its pieces join to just "qix", not the signed
    // message. Here the full bytes are cut at 20, six bytes into the body as the label has 14, and
    // the same signature must hold.
    std::vector<uint8_t> joined = label;
    joined.insert(joined.end(), body.begin(), body.end());
    EXPECT_EQ(qix_verify2(sig, id.sign_pk, joined.data(), 20, joined.data() + 20,
                          joined.size() - 20),
              0);
    // Flipping the top bit of the very last byte shows that the second part is covered to its end.
    body[199] ^= 0x80;
    EXPECT_EQ(qix_verify2(sig, id.sign_pk, label.data(), label.size(), body.data(), body.size()), -1);

    // The limit of 4096 applies to the sum of both parts: 4000 and 200 are each below it, but 4200
    // together is refused.
    struct {
        size_t a, b;
        int rc;
    } cases[] = {
        {4096, 0, 0}, {0, 4096, 0}, {96, 4000, 0},  // exactly at the limit
        {4097, 0, -1}, {0, 4097, -1}, {4000, 200, -1}, {4096, 1, -1},
    };
    std::vector<uint8_t> big = pattern(4097, 3, 3);
    for (const auto &c : cases) {
        // The filler makes the zero check below meaningful: after a refusal the signature must
        // have been cleared, not merely left alone.
        memset(sig, 0xaa, sizeof sig);
        int rc = qix_sign2(sig, id.sign_sk, big.data(), c.a, big.data(), c.b);
        EXPECT_EQ(rc, c.rc) << c.a << "+" << c.b;
        if (rc == 0) {
            EXPECT_EQ(qix_verify2(sig, id.sign_pk, big.data(), c.a, big.data(), c.b), 0);
        } else {
            const uint8_t zero[64] = {};
            EXPECT_EQ(memcmp(sig, zero, 64), 0);
        }
    }
    // 10 + SIZE_MAX wraps round to 9, so a plain check of the sum would let it through. The call
    // must be refused before it reads the second part.
    EXPECT_EQ(qix_sign2(sig, id.sign_sk, big.data(), 10, big.data(), SIZE_MAX), -1);
}

TEST(Verify2, JoinsLongInputsOnTheHeap)
{
    qix_identity id;
    qix_identity_generate(&id);
    // 10000 bytes is more than qix_sign2 accepts, so the message is signed with qix_sign;
    // verifying has to handle this length from two parts.
    auto msg = pattern(10000, 7, 7);
    uint8_t sig[64];
    qix_sign(sig, &id, msg.data(), msg.size());
    EXPECT_EQ(qix_verify2(sig, id.sign_pk, msg.data(), 5000, msg.data() + 5000, 5000), 0);
    EXPECT_EQ(qix_verify2(sig, id.sign_pk, msg.data(), 5000, msg.data() + 5000, 4999), -1);
    // SIZE_MAX + 2 wraps to 1, so the length check must notice the overflow before anything is
    // copied.
    EXPECT_EQ(qix_verify2(sig, id.sign_pk, msg.data(), SIZE_MAX, msg.data(), 2), -1);
}

// ---- X25519, compare, wipe --------------------------------------------------------------------

TEST(X25519, RefusesLowOrderPeerKeys)
{
    qix_identity id;
    qix_identity_generate(&id);
    uint8_t low_order[][32] = {{0}, {1}}; // zero and the identity point
    for (auto &peer : low_order) {
        uint8_t shared[32];
        // X25519 uses a secret that is a multiple of 8, so these points give an all-zero result
        // whatever the secret is. The call must report that as a failure, and the filler shows
        // that the output was really set to zero.
        memset(shared, 0xaa, sizeof shared);
        EXPECT_EQ(qix_x25519(shared, id.dh_sk, peer), -1);
        const uint8_t zero[32] = {};
        EXPECT_EQ(memcmp(shared, zero, 32), 0);
    }
}

TEST(CtEq, ExaminesEveryByte)
{
    // 33 bytes is one more than a 32-byte key, so a comparison working in larger blocks still has
    // a tail to handle.
    uint8_t a[33], b[33];
    for (int i = 0; i < 33; i++)
        a[i] = b[i] = (uint8_t)i;
    EXPECT_EQ(qix_ct_eq(a, b, 33), 0);
    // Zero bytes compare as equal; 0 means equal and 1 means different.
    EXPECT_EQ(qix_ct_eq(a, b, 0), 0);
    // The first, middle and last byte are changed in turn. Comparing only the first i bytes must
    // still give 0, since the changed byte lies just past them.
    for (int i : {0, 16, 32}) {
        b[i] ^= 0x40;
        EXPECT_EQ(qix_ct_eq(a, b, 33), 1) << i;
        EXPECT_EQ(qix_ct_eq(a, b, (size_t)i), 0) << i;
        // The second XOR restores the byte, so each round has exactly one difference.
        b[i] ^= 0x40;
    }
}

} // namespace

} // namespace crypto_test
