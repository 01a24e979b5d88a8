// ChaCha20, SipHash-2-4-128 and the sealed datagrams built on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sodium.h>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "platform/sys.h"
#include "crypto/siv.h"

// Picks the key-stream kernels: 0 all, 1 without AVX-512, 2 SSE2 only, 3 one block at a time
// (chacha20.cpp).
void qix_chacha20_test_kernels(int set);
// Picks the SipHash kernels: 0 all, 1 without AVX-512, 2 scalar only (siphash.cpp).
void qix_siphash_test_kernels(int set);

namespace siv_test {

namespace {

// Takes two digits at a time; an odd last digit is dropped, so "0a1" gives the single byte 0x0a.
// Writing the bound as i + 1 also keeps an empty string from underflowing.
std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return v;
}

// Values wrap at 256 through the cast: seq(3, 0xff) gives ff, 00, 01.
std::vector<uint8_t> seq(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(first + i);
    return v;
}

std::vector<uint8_t> random_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    qix_random(v.data(), n);
    return v;
}

// ---- ChaCha20 ---------------------------------------------------------------------------------

struct block_case {
    // These pointers own nothing. Where they come from c_str(), the string must outlive the table
    // and stay unchanged.
    const char *name, *key, *nonce;
    uint32_t counter;
    const char *out;
};

// These strings must stay above BLOCK_VECTORS: within one source file, globals are initialised in
// order of definition, and the table takes their c_str() pointers while it is being built.
const std::string ZERO32(64, '0');
const std::string K_SEQ = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 62 zeros and "01" make 64 digits, a 32-byte key whose last byte is 1.
const std::string K_ONE = ZERO32.substr(0, 62) + "01";
const std::string K_FF = "00ff" + ZERO32.substr(0, 60);
const block_case BLOCK_VECTORS[] = {
    {"block function", K_SEQ.c_str(), "000000090000004a00000000", 1,
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
     "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"zero key, counter 0", ZERO32.c_str(), "000000000000000000000000", 0,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"zero key, counter 1", ZERO32.c_str(), "000000000000000000000000", 1,
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
     "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"key ends in 1", K_ONE.c_str(), "000000000000000000000000", 1,
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
     "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"key 00ff, counter 2", K_FF.c_str(), "000000000000000000000000", 2,
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
     "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {"nonce ends in 2", ZERO32.c_str(), "000000000000000000000002", 0,
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
     "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
};

// Runs every vector through both entry points, the single block function and the stream function,
// so that the two cannot drift apart.
TEST(ChaCha20, BlockMatchesPublishedVectors)
{
    for (const auto &c : BLOCK_VECTORS) {
        auto key = unhex(c.key), nonce = unhex(c.nonce);
        uint8_t out[64];
        qix_chacha20_block(key.data(), c.counter, nonce.data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 64), unhex(c.out)) << c.name;
        // The stream over zeros is the same key stream.
        std::vector<uint8_t> buf(64, 0);
        // The counter comes after the nonce here but before it in the block function. XOR with
        // zeros leaves the bare key stream, which can be compared with the same expected block.
        qix_chacha20_xor(key.data(), nonce.data(), c.counter, buf.data(), buf.size());
        EXPECT_EQ(buf, unhex(c.out)) << c.name;
    }
}

// Neither text is a multiple of 64 bytes long, so both cases also exercise a partial last block.
TEST(ChaCha20, EncryptionMatchesPublishedVectors)
{
    struct {
        std::string key, nonce;
        uint32_t counter;
        std::string plain, cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "000000000000004a00000000", 1,
         "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
         "future, sunscreen would be it.",
         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
         "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
         "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
         "5af90bbf74a35be6b40b8eedf2785e42874d"},
        {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
         "000000000000000000000002", 42,
         "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were "
         "the borogoves,\nAnd the mome raths outgrabe.",
         "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf"
         "166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553eb"
         "f39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f77"
         "04c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
    };
    for (const auto &c : cases) {
        auto key = unhex(c.key), nonce = unhex(c.nonce);
        std::vector<uint8_t> buf(c.plain.begin(), c.plain.end());
        qix_chacha20_xor(key.data(), nonce.data(), c.counter, buf.data(), buf.size());
        EXPECT_EQ(buf, unhex(c.cipher));
        // The cipher is its own inverse: a second pass with the same key, nonce and counter
        // cancels the key stream and must bring the text back.
        qix_chacha20_xor(key.data(), nonce.data(), c.counter, buf.data(), buf.size());
        EXPECT_EQ(std::string(buf.begin(), buf.end()), c.plain);
    }
}

// Every length up to a few wide groups, at odd alignments and counters, with every set of
// kernels this processor has (AVX-512, AVX2, SSE2, one block): the multi-block and tail paths
// must give exactly the one-block key stream (checked against libsodium).
TEST(ChaCha20, EveryLengthAndAlignmentMatchesReference)
{
    auto key = random_bytes(32), nonce = random_bytes(12);
    // The 3 extra bytes make room for the largest start offset. The furthest range is length 2199
    // at offset 3, which ends at 2202 of 2203 bytes.
    auto data = random_bytes(2200 + 3);
    // ASSERT leaves the test function at once, so the kernel choice is put back by a destructor.
    // Otherwise a failure would leave later tests running on a reduced set.
    struct restore {
        ~restore() { qix_chacha20_test_kernels(0); }
    } guard;
    for (int set = 0; set < 4; set++) {
        for (uint32_t counter : {0u, 1u, 7u, 1000003u}) {
            qix_chacha20_test_kernels(set);
            SCOPED_TRACE(set);
            for (size_t len = 0; len <= 2200; len++) {
                // Ties the alignment to the length instead of looping over both: lengths 4, 5, 6
                // and 7 start at offsets 0, 1, 2 and 3.
                size_t off = len % 4;
                std::vector<uint8_t> want(data.begin() + off, data.begin() + off + len);
                // An empty vector may have a null data pointer, so the reference is skipped for
                // length 0. Our own function is still called with that length and must change
                // nothing.
                if (len > 0)
                    crypto_stream_chacha20_ietf_xor_ic(want.data(), want.data(), len, nonce.data(),
                                                       counter, key.data());
                // Copies the whole pool, not just the range, so that the bytes on both sides can
                // be compared with the original afterwards.
                std::vector<uint8_t> buf = data;
                qix_chacha20_xor(key.data(), nonce.data(), counter, buf.data() + off, len);
                ASSERT_EQ(std::vector<uint8_t>(buf.begin() + off, buf.begin() + off + len), want)
                    << counter << "/" << len;
                // Bytes around the range are untouched.
                ASSERT_EQ(0, memcmp(buf.data(), data.data(), off));
                // At least one byte remains behind the range for every length used, so a write one
                // past the end is always visible.
                ASSERT_EQ(0, memcmp(buf.data() + off + len, data.data() + off + len,
                                    data.size() - off - len));
            }
        }
    }
}

// ---- ChaCha20 over a group of messages --------------------------------------------------------

struct restore_kernels {
    ~restore_kernels() { qix_chacha20_test_kernels(0); }
};
// 0 all, 1 without AVX-512, 2 SSE2 only, 3 one block at a time, 4 all but AVX-512BW.
constexpr int CHACHA_KERNEL_SETS = 5;

// Messages laid out as datagrams in one buffer: each one's 12-byte nonce, 4 bytes, the message,
// then a few bytes that must stay as they were.
struct message_group {
    // The three vectors below hold pointers into and lengths for this buffer. Resizing it would
    // leave the pointers dangling, and a copied group would still point at the buffer of the
    // original.
    std::vector<uint8_t> buf;
    std::vector<const uint8_t *> nonces;
    std::vector<uint8_t *> bufs;
    std::vector<size_t> lens;

    // Works out all offsets before allocating, because pointers may be taken only once the buffer
    // has its final size. Sizes {1, 0, 1} need 24, 23 and 24 bytes: the nonces start at 0, 24 and
    // 47, the messages at 16, 40 and 63, and the total is 71.
    explicit message_group(const std::vector<size_t> &sizes)
    {
        std::vector<size_t> at;
        size_t total = 0;
        for (size_t len : sizes) {
            at.push_back(total);
            total += 16 + len + 7;
        }
        // One random fill supplies the nonces, the messages and the gaps, so a stray write into a
        // gap is very unlikely to go unnoticed.
        buf = random_bytes(total);
        for (size_t i = 0; i < sizes.size(); i++) {
            nonces.push_back(buf.data() + at[i]);
            bufs.push_back(buf.data() + at[i] + 16);
            lens.push_back(sizes[i]);
        }
    }
    // Encrypts in place and so destroys the plaintext. Call expected() first, since it starts from
    // the current contents.
    void xor_many(const uint8_t *key)
    {
        qix_chacha20_xor_many(key, lens.size(), nonces.data(), bufs.data(), lens.data());
    }
    // What the group should become: each message through the reference, nothing else touched.
    std::vector<uint8_t> expected(const uint8_t *key) const
    {
        std::vector<uint8_t> want = buf;
        for (size_t i = 0; i < lens.size(); i++) {
            // Carries the message's offset over into the copy. The nonce is then found 16 bytes
            // before it, and the counter starts at 0 as it does for the group function.
            uint8_t *p = want.data() + (bufs[i] - buf.data());
            if (lens[i] > 0)
                crypto_stream_chacha20_ietf_xor_ic(p, p, lens[i], p - 16, 0, key);
        }
        return want;
    }
};

// Groups of 1..8 messages of mixed lengths, groups whose rests fill the lanes several times
// over, and more messages than the lanes: the same bytes as each message alone, on every set
// of kernels, and no byte outside a message changes.
TEST(ChaCha20, GroupMatchesEachMessageAlone)
{
    // Lengths on both sides of one block (64) and of sixteen blocks (1024), plus an empty message
    // and some that span several wide groups.
    const std::vector<size_t> mixed = {1184, 0, 1, 63, 64, 65, 1023, 1024, 1025, 1200, 4096};
    std::vector<std::vector<size_t>> groups = {
        {0},
        {1, 0, 1},
        std::vector<size_t>(8, 1184),
        std::vector<size_t>(8, 1200),
        std::vector<size_t>(8, 1023),
        std::vector<size_t>(8, 160),
        std::vector<size_t>(20, 100),
        {4096, 65535, 1, 2048 + 65},
        mixed,
    };
    // Adds the prefixes of the mixed list, {1184}, {1184, 0}, {1184, 0, 1} and so on, so every
    // count from 1 to 8 is tried with unequal lengths.
    for (size_t n = 1; n <= 8; n++)
        groups.emplace_back(mixed.begin(), mixed.begin() + (ptrdiff_t)n);
    auto key = random_bytes(32);
    restore_kernels guard;
    for (int set = 0; set < CHACHA_KERNEL_SETS; set++) {
        qix_chacha20_test_kernels(set);
        for (const auto &sizes : groups) {
            message_group g(sizes);
            // Has to come before the call below, which overwrites the buffer this is computed
            // from.
            auto want = g.expected(key.data());
            g.xor_many(key.data());
            ASSERT_EQ(g.buf, want) << "set " << set << ", " << sizes.size() << " messages, first "
                                   << sizes[0];
        }
    }
}

// The published blocks come out of a group at their counters: a message that ends with the
// block (in the lanes) beside one that holds it in a whole group of sixteen.
TEST(ChaCha20, GroupMatchesPublishedVectors)
{
    restore_kernels guard;
    for (int set = 0; set < CHACHA_KERNEL_SETS; set++) {
        qix_chacha20_test_kernels(set);
        for (const auto &c : BLOCK_VECTORS) {
            auto key = unhex(c.key), nonce = unhex(c.nonce);
            // The group function takes no counter and numbers blocks from 0, so a vector for
            // counter 2 is found at byte 128 of the key stream.
            size_t at = c.counter * 64;
            // The first message ends exactly with the wanted block, 192 bytes for counter 2. The
            // second has 1124 bytes, sixteen full blocks and a rest of 100, and the wanted block
            // lies within those sixteen. Both are zeros, so the output is the key stream itself.
            std::vector<uint8_t> a(at + 64, 0), b(1024 + 100, 0);
            // Both messages share one nonce, so the same published block must come out of each,
            // whichever path produced it.
            const uint8_t *nonces[] = {nonce.data(), nonce.data()};
            uint8_t *bufs[] = {a.data(), b.data()};
            const size_t lens[] = {a.size(), b.size()};
            qix_chacha20_xor_many(key.data(), 2, nonces, bufs, lens);
            EXPECT_EQ(std::vector<uint8_t>(a.begin() + (ptrdiff_t)at, a.end()), unhex(c.out))
                << set << " " << c.name;
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + (ptrdiff_t)at, b.begin() + (ptrdiff_t)at + 64),
                      unhex(c.out))
                << set << " " << c.name;
        }
    }
}

// ---- SipHash ----------------------------------------------------------------------------------

// SipHash-2-4, 128-bit output, key 00..0f, message 00..(n-1) for n = 0..63.
const char *SIP128_VECTORS[] = {
        "a3817f04ba25a8e66df67214c7550293",
        "da87c1d86b99af44347659119b22fc45",
        "8177228da4a45dc7fca38bdef60affe4",
        "9c70b60c5267a94e5f33b6b02985ed51",
        "f88164c12d9c8faf7d0f6e7c7bcd5579",
        "1368875980776f8854527a07690e9627",
        "14eeca338b208613485ea0308fd7a15e",
        "a1f1ebbed8dbc153c0b84aa61ff08239",
        "3b62a9ba6258f5610f83e264f31497b4",
        "264499060ad9baabc47f8b02bb6d71ed",
        "00110dc378146956c95447d3f3d0fbba",
        "0151c568386b6677a2b4dc6f81e5dc18",
        "d626b266905ef35882634df68532c125",
        "9869e247e9c08b10d029934fc4b952f7",
        "31fcefac66d7de9c7ec7485fe4494902",
        "5493e99933b0a8117e08ec0f97cfc3d9",
        "6ee2a4ca67b054bbfd3315bf85230577",
        "473d06e8738db89854c066c47ae47740",
        "a426e5e423bf4885294da481feaef723",
        "78017731cf65fab074d5208952512eb1",
        "9e25fc833f2290733e9344a5e83839eb",
        "568e495abe525a218a2214cd3e071d12",
        "4a29b54552d16b9a469c10528eff0aae",
        "c9d184ddd5a9f5e0cf8ce29a9abf691c",
        "2db479ae78bd50d8882a8a178a6132ad",
        "8ece5f042d5e447b5051b9eacb8d8f6f",
        "9c0b53b4b3c307e87eaee08678141f66",
        "abf248af69a6eae4bfd3eb2f129eeb94",
        "0664da1668574b88b935f3027358aef4",
        "aa4b9dc4bf337de90cd4fd3c467c6ab7",
        "ea5c7f471faf6bde2b1ad7d4686d2287",
        "2939b0183223fafc1723de4f52c43d35",
        "7c3956ca5eeafc3e363e9d556546eb68",
        "77c6077146f01c32b6b69d5f4ea9ffcf",
        "37a6986cb8847edf0925f0f1309b54de",
        "a705f0e69da9a8f907241a2e923c8cc8",
        "3dc47d1f29c448461e9e76ed904f6711",
        "0d62bf01e6fc0e1a0d3c4751c5d3692b",
        "8c03468bca7c669ee4fd5e084bbee7b5",
        "528a5bb93baf2c9c4473cce5d0d22bd9",
        "df6a301e95c95dad97ae0cc8c6913bd8",
        "801189902c857f39e73591285e70b6db",
        "e617346ac9c231bb3650ae34ccca0c5b",
        "27d93437efb721aa401821dcec5adf89",
        "89237d9ded9c5e78d8b1c9b166cc7342",
        "4a6d8091bf5e7d651189fa94a250b14c",
        "0e33f96055e7ae893ffc0e3dcf492902",
        "e61c432b720b19d18ec8d84bdc63151b",
        "f7e5aef549f782cf379055a608269b16",
        "438d030fd0b7a54fa837f2ad201a6403",
        "a590d3ee4fbf04e3247e0d27f286423f",
        "5fe2c1a172fe93c4b15cd37caef9f538",
        "2c97325cbd06b36eb2133dd08b3a017c",
        "92c814227a6bca949ff0659f002ad39e",
        "dce850110bd8328cfbd50841d6911d87",
        "67f14984c7da791248e32bb5922583da",
        "1938f2cf72d54ee97e94166fa91d2a36",
        "74481e9646ed49fe0f6224301604698e",
        "57fca5de98a9d6d8006438d0583d8a1d",
        "9fecde1cefdc1cbed4763674d9575359",
        "e3040c00eb28f15366ca73cbd872e740",
        "7697009a6a831dfecca91c5993670f7a",
        "5853542321f567a005d547a4f04759bd",
        "5150d1772f50834a503e069a973fbd7c",
};

// The index into the table is also the message length. Lengths 0 to 63 cover the empty message and
// each possible tail of 0 to 7 bytes after the 8-byte words.
TEST(SipHash128, MatchesReferenceVectors)
{
    auto key = seq(16);
    auto msg = seq(64);
    for (size_t n = 0; n < 64; n++) {
        uint8_t out[16];
        qix_siphash128(key.data(), msg.data(), n, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), unhex(SIP128_VECTORS[n])) << n;
    }
}

TEST(SipHash128, ReadsOnlyItsInputAtAnyAlignment)
{
    auto key = seq(16);
    auto msg = seq(64);
    // Offsets 1 to 7 are all the ways to miss 8-byte alignment. The length of 63 leaves a 7-byte
    // tail, so loading the last word whole would read one byte beyond the allocation.
    for (size_t off = 1; off < 8; off++) {
        // An exact-size heap copy at an odd offset: reading past it would be caught.
        std::vector<uint8_t> moved(off + 63);
        memcpy(moved.data() + off, msg.data(), 63);
        uint8_t a[16], b[16];
        qix_siphash128(key.data(), msg.data(), 63, a);
        qix_siphash128(key.data(), moved.data() + off, 63, b);
        EXPECT_EQ(0, memcmp(a, b, 16)) << off;
    }
}

// Many messages at once: with every kernel set, each lane count of one group and a few past
// it, each lane on its own length, so that every length 0..2200 falls in every lane, short and
// long lanes side by side. Each message is an exact-size heap block at its own alignment.
TEST(SipHash128, ManyAtOnceMatchesOneAtATime)
{
    auto key = random_bytes(16);
    // A message starts at most 60 bytes into the pool and is at most 2200 long, so it ends at 2260
    // or earlier, inside the 2264 bytes.
    auto pool = random_bytes(2200 + 64);
    // Puts the full kernel set back even when an ASSERT ends the test early.
    struct restore {
        ~restore() { qix_siphash_test_kernels(0); }
    } guard;
    const size_t MAX_LEN = 2200;
    for (int set = 0; set < 3; set++) {
        qix_siphash_test_kernels(set);
        SCOPED_TRACE(set);
        for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17}) {
            size_t step = n <= 8 ? 1 : 7; // past one group, lengths in strides
            for (size_t len = 0; len <= MAX_LEN; len += step) {
                std::vector<std::vector<uint8_t>> msgs(n);
                std::vector<const uint8_t *> data(n);
                std::vector<size_t> lens(n);
                for (size_t l = 0; l < n; l++) {
                    // Spreads the lanes over the range and wraps at 2201. For length 0 the first
                    // three lanes get 0, 613 and 1226; for length 2000 the second lane gets 2613 -
                    // 2201 = 412. With a step of 1, each lane passes through every length once.
                    lens[l] = (len + 613 * l) % (MAX_LEN + 1);
                    // Every lane starts at a different pool offset, so the messages differ in
                    // content too and results swapped between lanes would be noticed.
                    msgs[l].assign(pool.begin() + (long)(l % 61), pool.begin() + (long)(l % 61 + lens[l]));
                    // The pointer is taken after the assignment, which may reallocate. The outer
                    // vector already has its full size, so the messages do not move later.
                    data[l] = msgs[l].data();
                }
                std::vector<uint8_t> got(16 * n, 0), want(16 * n);
                // The flat vector is viewed as rows of 16 bytes, so lane l writes at offset 16 *
                // l, the same layout the loop below builds.
                qix_siphash128_x(key.data(), n, data.data(), lens.data(), reinterpret_cast<uint8_t(*)[16]>(got.data()));
                // The yardstick is our own single-message function, so this test shows agreement
                // only. Its correctness rests on the comparison with the reference vectors above.
                for (size_t l = 0; l < n; l++)
                    qix_siphash128(key.data(), data[l], lens[l], want.data() + 16 * l);
                ASSERT_EQ(got, want) << n << " lanes, first length " << len;
            }
        }
    }
}

TEST(SipHash128, ManyAtOnceMatchesReferenceVectors)
{
    auto key = seq(16);
    auto msg = seq(64);
    struct restore {
        ~restore() { qix_siphash_test_kernels(0); }
    } guard;
    const uint8_t *data[64];
    size_t lens[64];
    for (size_t n = 0; n < 64; n++) {
        // All 64 entries point at the same bytes and differ only in length, so the single call
        // hashes every prefix from 0 to 63 and row n must equal vector n.
        data[n] = msg.data();
        lens[n] = n;
    }
    for (int set = 0; set < 3; set++) {
        qix_siphash_test_kernels(set);
        uint8_t out[64][16];
        qix_siphash128_x(key.data(), 64, data, lens, out);
        for (size_t n = 0; n < 64; n++)
            EXPECT_EQ(std::vector<uint8_t>(out[n], out[n] + 16), unhex(SIP128_VECTORS[n])) << set << "/" << n;
    }
}

// ---- sealed datagrams -------------------------------------------------------------------------

qix_siv_keys make_keys()
{
    // Fixed inputs, so the keys are the same in each test. The label has 12 bytes because the
    // derivation uses it as a ChaCha20 nonce.
    auto secret = seq(32, 0x40);
    const uint8_t label[12] = {'q', 'i', 'x', ' ', 't', 'e', 's', 't', ' ', 's', 'i', 'v'};
    qix_siv_keys k;
    qix_siv_derive(&k, secret.data(), label);
    return k;
}

// Sealing works in place: the caller leaves QIX_SIV_TAG bytes free in front of the plaintext and
// passes the plaintext length without them.
std::vector<uint8_t> seal(const qix_siv_keys &k, int dir, const std::vector<uint8_t> &plain)
{
    std::vector<uint8_t> buf(QIX_SIV_TAG);
    buf.insert(buf.end(), plain.begin(), plain.end());
    qix_siv_seal(&k, dir, buf.data(), plain.size());
    return buf;
}

TEST(Siv, DerivesKeysFromTwoBlocks)
{
    auto secret = seq(32, 0x40);
    const uint8_t label[12] = {'q', 'i', 'x', ' ', 't', 'e', 's', 't', ' ', 's', 'i', 'v'};
    // The key block holds 96 bytes: cipher keys for directions 0 and 1 at 0 and 32, then hash keys
    // for directions 0 and 1 at 64 and 80. The tests below rely on these offsets.
    qix_siv_keys k = make_keys();
    uint8_t b0[64], b1[64];
    // Block 0 feeds direction 0 and block 1 feeds direction 1. Each gives 32 bytes of cipher key
    // and then 16 of hash key; its last 16 bytes are not used.
    qix_chacha20_block(secret.data(), 0, label, b0);
    qix_chacha20_block(secret.data(), 1, label, b1);
    EXPECT_EQ(0, memcmp(k.b + 0, b0, 32));
    EXPECT_EQ(0, memcmp(k.b + 32, b1, 32));
    EXPECT_EQ(0, memcmp(k.b + 64, b0 + 32, 16));
    EXPECT_EQ(0, memcmp(k.b + 80, b1 + 32, 16));
}

// The datagram is the 12-byte tag and the ciphertext under that tag as nonce, built here from
// libsodium's ChaCha20 instead of ours.
TEST(Siv, SealsAsTagThenCiphertext)
{
    qix_siv_keys k = make_keys();
    for (int dir : {0, 1}) {
        auto plain = seq(100, 3);
        auto got = seal(k, dir, plain);
        uint8_t tag[16];
        qix_siphash128(k.b + (dir ? 80 : 64), plain.data(), plain.size(), tag);
        // SipHash yields 16 bytes but only the first 12 are sent. The same 12 bytes are the nonce
        // for the encryption, so the receiver finds the nonce in the tag.
        std::vector<uint8_t> want(tag, tag + 12);
        std::vector<uint8_t> ct(plain.size());
        crypto_stream_chacha20_ietf_xor_ic(ct.data(), plain.data(), plain.size(), tag, 0,
                                           k.b + (dir ? 32 : 0));
        want.insert(want.end(), ct.begin(), ct.end());
        EXPECT_EQ(got, want) << dir;
    }
}

// Sealing takes no counter or random input, so the same plaintext in the same direction always
// gives the same datagram. The direction alone must change the result, because it selects other
// keys.
TEST(Siv, IsDeterministicPerDirection)
{
    qix_siv_keys k = make_keys();
    auto plain = seq(40);
    EXPECT_EQ(seal(k, 0, plain), seal(k, 0, plain));
    EXPECT_EQ(seal(k, 1, plain), seal(k, 1, plain));
    EXPECT_NE(seal(k, 0, plain), seal(k, 1, plain));
    auto other = plain;
    // Flips the lowest bit of the last byte and then compares only the tags. The tag is computed
    // over the plaintext, so even this change must reach it.
    other[39] ^= 1;
    EXPECT_NE(0, memcmp(seal(k, 0, plain).data(), seal(k, 0, other).data(), QIX_SIV_TAG));
}

TEST(Siv, RoundTripsAcrossBlockBoundaries)
{
    qix_siv_keys k = make_keys();
    // Sizes around the 12-byte tag and around multiples of the 64-byte block, then two typical of
    // whole packets.
    for (size_t n : {0, 1, 11, 12, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1200, 1500}) {
        auto plain = random_bytes(n);
        for (int dir : {0, 1}) {
            auto sealed = seal(k, dir, plain);
            ASSERT_EQ(sealed.size(), n + 12);
            // The additional byte is a marker against overruns, and it keeps the buffer from being
            // empty when n is 0.
            std::vector<uint8_t> out(n + 1, 0xaa);
            ASSERT_EQ(qix_siv_open(&k, dir, sealed.data(), sealed.size(), out.data()), (int)n);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), plain) << n;
            EXPECT_EQ(out[n], 0xaa) << n; // nothing written past the plaintext
            // Opening with the other direction's keys must fail. This comes after the checks on
            // the output because a failed open may overwrite that buffer.
            EXPECT_EQ(qix_siv_open(&k, dir ^ 1, sealed.data(), sealed.size(), out.data()), -1);
            // In place, the plaintext landing over the tag or where it was.
            auto copy = sealed;
            // Here the output starts 12 bytes before the ciphertext it is read from, so the ranges
            // overlap and the decryption must not overwrite input it still needs.
            ASSERT_EQ(qix_siv_open(&k, dir, copy.data(), copy.size(), copy.data()), (int)n);
            EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + n), plain);
            // The previous open replaced the start of the datagram with plaintext, so a fresh copy
            // is needed for the second layout.
            copy = sealed;
            ASSERT_EQ(qix_siv_open(&k, dir, copy.data(), copy.size(), copy.data() + 12), (int)n);
            EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 12, copy.end()), plain);
        }
    }
}

TEST(Siv, RefusesShortAndCorruptedDatagrams)
{
    qix_siv_keys k = make_keys();
    uint8_t out[64];
    // An empty message is still a full tag. Opening it returns 0, which means success with no
    // bytes, so callers must test for a negative result and not for zero.
    auto empty = seal(k, 0, {});
    ASSERT_EQ(empty.size(), 12u);
    EXPECT_EQ(qix_siv_open(&k, 0, empty.data(), 12, out), 0);
    EXPECT_EQ(qix_siv_open(&k, 0, empty.data(), 11, out), -1);
    EXPECT_EQ(qix_siv_open(&k, 0, empty.data(), 0, out), -1);

    auto plain = seq(30, 0x61);
    auto sealed = seal(k, 1, plain);
    // 30 bytes of plaintext seal to 42, giving 336 single-bit changes. Bits 0 to 95 hit the tag
    // and the rest the ciphertext: bit 100 is bit 4 of byte 12, the first ciphertext byte.
    for (size_t bit = 0; bit < sealed.size() * 8; bit++) {
        auto bad = sealed;
        bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        // The filler is not zero, so the zeros checked below can only have been written by the
        // failed open.
        memset(out, 0x55, sizeof out);
        ASSERT_EQ(qix_siv_open(&k, 1, bad.data(), bad.size(), out), -1) << bit;
        // No unauthenticated plaintext is left for a careless caller.
        for (size_t i = 0; i < plain.size(); i++)
            ASSERT_EQ(out[i], 0) << bit;
    }
    // A truncated or extended datagram is another message, not a prefix of this one.
    EXPECT_EQ(qix_siv_open(&k, 1, sealed.data(), sealed.size() - 1, out), -1);
    // Done last because it alters the datagram that the truncation check and the loop above start
    // from.
    sealed.push_back(0);
    EXPECT_EQ(qix_siv_open(&k, 1, sealed.data(), sealed.size(), out), -1);
}

} // namespace

} // namespace siv_test
