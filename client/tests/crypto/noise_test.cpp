// Noise engine: the published vectors for all four patterns, turn and size rules, tampering,
// wrong pre-shared keys, the split and the transport cipher states.
#include "crypto/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "testutil.h"

namespace noise_test {

namespace {

using bytes = std::vector<uint8_t>;

// ---- a small JSON reader for the vectors file: objects, arrays and strings only ----------------

struct jval {
    enum { STR, ARR, OBJ } type = STR;
    std::string str;
    std::vector<jval> arr;
    std::map<std::string, jval> obj;
    // at() throws on a missing key, so a vector without a required field fails the test instead of
    // being read as an empty string.
    const jval &operator[](const char *k) const { return obj.at(k); }
    bool has(const char *k) const { return obj.count(k) != 0; }
};

// A recursive reader with one shared position i. peek skips white space and looks, expect also
// consumes, and string and value are built on these two. Bad input throws.
struct jparser {
    // A reference, so the text must outlive the parser. The returned jval owns copies of its
    // strings and doesn't depend on the text.
    const std::string &s;
    size_t i = 0;
    void ws()
    {
        while (i < s.size() && isspace((unsigned char)s[i]))
            i++;
    }
    void expect(char c)
    {
        ws();
        if (i >= s.size() || s[i] != c)
            throw std::runtime_error(std::string("vectors: expected ") + c);
        i++;
    }
    bool peek(char c)
    {
        ws();
        return i < s.size() && s[i] == c;
    }
    std::string string()
    {
        expect('"');
        size_t end = s.find('"', i); // the vectors hold no escapes
        if (end == std::string::npos)
            throw std::runtime_error("vectors: open string");
        std::string out = s.substr(i, end - i);
        i = end + 1;
        return out;
    }
    // Objects and arrays recurse through this method. Anything else must be a string, so a number,
    // true or null throws at the missing quote.
    jval value()
    {
        jval v;
        if (peek('{')) {
            v.type = jval::OBJ;
            expect('{');
            while (!peek('}')) {
                std::string k = string();
                expect(':');
                v.obj[k] = value();
                // A comma is required unless the closing bracket follows. A comma just before the
                // bracket is accepted as well, because the loop condition then ends the list.
                if (!peek('}'))
                    expect(',');
            }
            expect('}');
        } else if (peek('[')) {
            v.type = jval::ARR;
            expect('[');
            while (!peek(']')) {
                v.arr.push_back(value());
                if (!peek(']'))
                    expect(',');
            }
            expect(']');
        } else {
            v.str = string();
        }
        return v;
    }
};

// An empty string gives an empty vector, which is how an empty payload or prologue is carried.
bytes hex(const std::string &h)
{
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

jval load_vectors()
{
    std::ifstream f(qixtest::vector_path("noise-25519-chachapoly-blake2b.json"));
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // If the file can't be read the text is empty and value() throws, so missing vectors can't
    // pass as an empty set.
    jparser p{text};
    return p.value();
}

// Returns 0 for an unknown name. The pattern constants run from 1 to 4, so 0 can't be mistaken for
// one of them.
int pattern_by_name(const std::string &name)
{
    static const std::map<std::string, int> names = {
        {"Noise_XK_25519_ChaChaPoly_BLAKE2b", QIX_NOISE_XK},
        {"Noise_IK_25519_ChaChaPoly_BLAKE2b", QIX_NOISE_IK},
        {"Noise_XXpsk3_25519_ChaChaPoly_BLAKE2b", QIX_NOISE_XXPSK3},
        {"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b", QIX_NOISE_NNPSK0},
    };
    auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

// One side of a vector, set up as the vector says.
void init_side(qix_noise *hs, const jval &v, int pattern, bool initiator, bool with_psk = true)
{
    const char *pre = initiator ? "init_" : "resp_";
    // Returns a temporary string. Using c_str() on it is valid because it lives until the end of
    // the full expression.
    auto field = [&](const char *name) { return std::string(pre) + name; };
    bytes prologue = hex(v[field("prologue").c_str()].str);
    bytes s, rs, psk;
    if (v.has(field("static").c_str()))
        s = hex(v[field("static").c_str()].str);
    if (v.has(field("remote_static").c_str()))
        rs = hex(v[field("remote_static").c_str()].str);
    // Leaving out the psk sets up the side that learns it later, through qix_noise_set_psk.
    if (with_psk && v.has(field("psks").c_str()))
        psk = hex(v[field("psks").c_str()].arr.at(0).str);
    // Keys that the vector doesn't give are passed as null. The ASSERT returns from this helper
    // only, so the calling test goes on after recording the failure.
    ASSERT_EQ(0, qix_noise_init(hs, pattern, initiator, prologue.data(), prologue.size(),
                                s.empty() ? nullptr : s.data(), rs.empty() ? nullptr : rs.data(),
                                psk.empty() ? nullptr : psk.data()));
    bytes e = hex(v[field("ephemeral").c_str()].str);
    // The published ciphertexts depend on the ephemeral keys, so a random one would never match
    // them.
    qix_noise_fix_ephemeral(hs, e.data());
}

} // namespace

TEST(Noise, PublishedVectors)
{
    jval doc = load_vectors();
    const jval &vectors = doc["vectors"];
    // Counts the vectors by pattern, so a file that lacks one of the four fails at the end instead
    // of skipping it in silence.
    std::map<int, int> seen;
    for (const jval &v : vectors.arr) {
        std::string name = v["protocol_name"].str;
        SCOPED_TRACE(name);
        int pattern = pattern_by_name(name);
        ASSERT_NE(0, pattern);
        seen[pattern]++;
        qix_noise hs[2];
        init_side(&hs[0], v, pattern, true);
        init_side(&hs[1], v, pattern, false);

        qix_noise_cs send[2], recv[2];
        bool split = false;
        const jval &msgs = v["messages"];
        for (size_t i = 0; i < msgs.arr.size(); i++) {
            SCOPED_TRACE("message " + std::to_string(i));
            bytes payload = hex(msgs.arr[i]["payload"].str);
            bytes want = hex(msgs.arr[i]["ciphertext"].str);
            // The initiator sends the even messages. The count runs on through the transport
            // phase, so the direction keeps alternating after the handshake.
            int from = i % 2 == 0 ? 0 : 1, to = 1 - from;
            uint8_t out[1024], back[1024];
            // Messages up to the end of the handshake go through write and read. Later ones in the
            // same list use the transport keys.
            if (!hs[0].finished) {
                ASSERT_EQ(1, qix_noise_my_turn(&hs[from]));
                ASSERT_EQ(0, qix_noise_my_turn(&hs[to]));
                int n = qix_noise_write(&hs[from], payload.data(), payload.size(), out, sizeof out);
                // On failure n is -1, and clamping it to 0 gives an empty vector to compare
                // instead of an invalid range. The match with the expected bytes also makes the
                // cast of n below sound.
                ASSERT_EQ(bytes(out, out + std::max(n, 0)), want);
                int m = qix_noise_read(&hs[to], out, (size_t)n, back, sizeof back);
                ASSERT_EQ(bytes(back, back + std::max(m, 0)), payload);
                continue;
            }
            // Done once, at the first transport message, when both sides must have finished. Each
            // side gets its own send and receive state, so send[from] pairs with recv[to].
            if (!split) {
                uint8_t h0[64], h1[64];
                ASSERT_TRUE(hs[1].finished);
                ASSERT_EQ(0, qix_noise_split(&hs[0], &send[0], &recv[0], nullptr, nullptr, h0));
                ASSERT_EQ(0, qix_noise_split(&hs[1], &send[1], &recv[1], nullptr, nullptr, h1));
                // Both sides must reach the published hash, which covers the whole handshake
                // transcript.
                EXPECT_EQ(bytes(h0, h0 + 64), hex(v["handshake_hash"].str));
                EXPECT_EQ(bytes(h1, h1 + 64), hex(v["handshake_hash"].str));
                split = true;
            }
            // The cipher states persist between messages and count their own nonces, so transport
            // messages must be processed in the order of the vector.
            int n = qix_noise_encrypt(&send[from], nullptr, 0, payload.data(), payload.size(), out);
            ASSERT_EQ(bytes(out, out + std::max(n, 0)), want);
            int m = qix_noise_decrypt(&recv[to], nullptr, 0, out, (size_t)n, back);
            ASSERT_EQ(bytes(back, back + std::max(m, 0)), payload);
        }
        // Fails for a vector with no transport message, since its split and hash would not have
        // been checked.
        EXPECT_TRUE(split);
    }
    for (int p = 1; p <= 4; p++)
        EXPECT_GT(seen[p], 0) << "no vector for pattern " << p;
}

// The caller of a password pairing learns the psk only after the answer: its third message must
// fail cleanly before qix_noise_set_psk and then produce exactly the published bytes.
TEST(Noise, LatePskGivesPublishedMessage)
{
    jval doc = load_vectors();
    for (const jval &v : doc["vectors"].arr) {
        if (pattern_by_name(v["protocol_name"].str) != QIX_NOISE_XXPSK3)
            continue;
        qix_noise in, rs;
        // Only the initiator starts without the psk; the responder has it from the beginning.
        init_side(&in, v, QIX_NOISE_XXPSK3, true, false);
        init_side(&rs, v, QIX_NOISE_XXPSK3, false);
        const jval &msgs = v["messages"];
        uint8_t out[512], back[512];
        // The first two messages work without the psk, because psk3 mixes it in at the end of the
        // third.
        for (int i = 0; i < 2; i++) {
            qix_noise *a = i == 0 ? &in : &rs, *b = i == 0 ? &rs : &in;
            bytes p = hex(msgs.arr[i]["payload"].str);
            int n = qix_noise_write(a, p.data(), p.size(), out, sizeof out);
            ASSERT_GT(n, 0);
            ASSERT_GE(qix_noise_read(b, out, (size_t)n, back, sizeof back), 0);
        }
        bytes p = hex(msgs.arr[2]["payload"].str);
        EXPECT_EQ(-1, qix_noise_write(&in, p.data(), p.size(), out, sizeof out));
        // The refused write must not use up the turn, or the retry after the psk is set would
        // fail.
        EXPECT_EQ(1, qix_noise_my_turn(&in));
        bytes psk = hex(v["init_psks"].arr.at(0).str);
        qix_noise_set_psk(&in, psk.data());
        int n = qix_noise_write(&in, p.data(), p.size(), out, sizeof out);
        // Matching the published bytes shows that the failed attempt left the handshake hash, keys
        // and nonce as they were.
        ASSERT_EQ(bytes(out, out + std::max(n, 0)), hex(msgs.arr[2]["ciphertext"].str));
        EXPECT_EQ((int)p.size(), qix_noise_read(&rs, out, (size_t)n, back, sizeof back));
        // One XXpsk3 vector is enough; reaching the end of the loop means none was found.
        return;
    }
    FAIL() << "no XXpsk3 vector";
}

namespace {

// Private static keys for both sides, the responder's public key, which the initiator may need in
// advance, and a shared psk.
struct keys {
    uint8_t s_i[32], s_r[32], pub_r[32], psk[32];
};

keys make_keys()
{
    keys k;
    qix_random(k.s_i, 32);
    qix_random(k.s_r, 32);
    qix_random(k.psk, 32);
    // Must come after s_r has been filled, since the public key is derived from it.
    qix_x25519_pub(k.pub_r, k.s_r);
    return k;
}

const char PROLOGUE[] = "qix-test-v1";

// Both sides of a handshake with random ephemerals; psk_r differs from psk_i when asked.
void start(qix_noise *in, qix_noise *rs, int pattern, const keys &k, const uint8_t *psk_r = nullptr)
{
    // NNpsk0 has no static keys, so both sides pass null for them.
    bool nn = pattern == QIX_NOISE_NNPSK0;
    bool psk = pattern == QIX_NOISE_XXPSK3 || nn;
    // The responder's public key is passed for XXpsk3 as well, although that pattern can start
    // without it. The responder is never told the initiator's key and has to learn it from the
    // handshake.
    ASSERT_EQ(0, qix_noise_init(in, pattern, 1, PROLOGUE, sizeof PROLOGUE - 1, nn ? nullptr : k.s_i,
                                nn ? nullptr : k.pub_r, psk ? k.psk : nullptr));
    ASSERT_EQ(0, qix_noise_init(rs, pattern, 0, PROLOGUE, sizeof PROLOGUE - 1,
                                nn ? nullptr : k.s_r, nullptr,
                                psk ? (psk_r ? psk_r : k.psk) : nullptr));
}

// XK and XXpsk3 send the initiator's static key in a third message; IK and NNpsk0 finish in two.
int message_count(int pattern)
{
    return pattern == QIX_NOISE_XK || pattern == QIX_NOISE_XXPSK3 ? 3 : 2;
}

// Runs messages [0, upto) and returns 0, or the index of the first message the reader refused.
int run(qix_noise *in, qix_noise *rs, int upto)
{
    for (int i = 0; i < upto; i++) {
        qix_noise *a = i % 2 == 0 ? in : rs, *b = i % 2 == 0 ? rs : in;
        uint8_t out[256], back[256];
        int n = qix_noise_write(a, "hi", 2, out, sizeof out);
        // A failed write counts as a refusal too. The result is counted from 1, so that 0 can mean
        // success: a refused first message returns 1.
        if (n < 0 || qix_noise_read(b, out, (size_t)n, back, sizeof back) != 2)
            return i + 1;
    }
    return 0;
}

bool all_zero(const void *p, size_t len)
{
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < len; i++)
        if (b[i])
            return false;
    return true;
}

} // namespace

// Every byte of every handshake message is authenticated: a flipped bit anywhere (including the
// top bit of an ephemeral key, which X25519 itself ignores) makes the reader refuse, and the
// reader's state is wiped and refuses the genuine message afterwards.
TEST(Noise, TamperedHandshakeMessageRefused)
{
    keys k = make_keys();
    for (int pattern = 1; pattern <= 4; pattern++) {
        for (int step = 0; step < message_count(pattern); step++) {
            for (int where : {0, 31, -1}) { // first byte, top byte of the first key, last byte
                SCOPED_TRACE(testing::Message() << "pattern " << pattern << " step " << step
                                                << " byte " << where);
                qix_noise in, rs;
                start(&in, &rs, pattern, k);
                // Brings both sides to the message under test with genuine traffic. With step 0
                // nothing is exchanged.
                ASSERT_EQ(0, run(&in, &rs, step));
                // The writer a and the reader b follow from the parity of the step, as in run.
                qix_noise *a = step % 2 == 0 ? &in : &rs, *b = step % 2 == 0 ? &rs : &in;
                uint8_t out[256], back[256];
                int n = qix_noise_write(a, "hi", 2, out, sizeof out);
                // Makes sure that byte 31 exists and differs from the last byte.
                ASSERT_GT(n, 32);
                uint8_t bad[256];
                memcpy(bad, out, (size_t)n);
                // Byte 31 gets its top bit flipped, the others their lowest. Where the message
                // starts with an ephemeral key, X25519 gives the same shared secret despite that
                // flip, so the refusal has to come from the transcript hash. In the third message
                // of XK and XXpsk3 the byte lies in the encrypted static key.
                bad[where < 0 ? n - 1 : where] ^= where == 31 ? 0x80 : 0x01;
                EXPECT_EQ(-1, qix_noise_read(b, bad, (size_t)n, back, sizeof back));
                EXPECT_TRUE(all_zero(b, sizeof *b));
                // The untouched message is refused as well, because the wiped state has nothing
                // left to decrypt it with. A failed read ends the handshake, and the caller must
                // start again.
                EXPECT_EQ(-1, qix_noise_read(b, out, (size_t)n, back, sizeof back));
                EXPECT_EQ(0, qix_noise_my_turn(b));
            }
        }
    }
}

TEST(Noise, WrongPskRefused)
{
    keys k = make_keys();
    uint8_t other[32];
    memcpy(other, k.psk, 32);
    // A single differing bit in the psk must be enough.
    other[7] ^= 1;
    struct {
        // NNpsk0 mixes the psk in before the first message, so that one already fails. XXpsk3
        // mixes it in at the end of the third, so two messages pass first.
        int pattern, refused_at; // 1-based message that the responder's read refuses
    } cases[] = {{QIX_NOISE_NNPSK0, 1}, {QIX_NOISE_XXPSK3, 3}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        qix_noise in, rs;
        start(&in, &rs, c.pattern, k, other);
        EXPECT_EQ(c.refused_at, run(&in, &rs, message_count(c.pattern)));
        EXPECT_FALSE(rs.finished);
    }
}

TEST(Noise, InitRules)
{
    keys k = make_keys();
    qix_noise hs;
    // Pattern numbers 0 and 5 lie just outside the valid range of 1 to 4. The remaining refusals
    // each lack a static key that the pattern needs from the start, while a missing psk is
    // accepted.
    struct {
        int pattern, initiator;
        bool s, rs, psk;
        int rc;
    } cases[] = {
        {0, 1, true, true, true, -1},
        {5, 1, true, true, true, -1},
        {QIX_NOISE_XK, 1, true, false, false, -1},  // initiator must know the responder
        {QIX_NOISE_IK, 1, true, false, false, -1},
        {QIX_NOISE_XK, 0, false, false, false, -1}, // responder without its own key
        {QIX_NOISE_XXPSK3, 1, false, false, true, -1},
        {QIX_NOISE_XK, 0, true, false, false, 0},
        {QIX_NOISE_XXPSK3, 1, true, false, false, 0}, // psk may come later
        {QIX_NOISE_NNPSK0, 1, false, false, true, 0},
        {QIX_NOISE_NNPSK0, 0, false, false, false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern " << c.pattern << " initiator " << c.initiator);
        // The non-zero fill means a zero state after a refusal must have been written by
        // qix_noise_init. It also shows that init doesn't depend on what the memory held before.
        memset(&hs, 0xa5, sizeof hs);
        int rc = qix_noise_init(&hs, c.pattern, c.initiator, "p", 1, c.s ? k.s_i : nullptr,
                                c.rs ? k.pub_r : nullptr, c.psk ? k.psk : nullptr);
        EXPECT_EQ(c.rc, rc);
        if (rc < 0) {
            EXPECT_TRUE(all_zero(&hs, sizeof hs)); // no key left behind
        }
    }
}

TEST(Noise, TurnsSizesAndSplit)
{
    keys k = make_keys();
    qix_noise in, rs;
    start(&in, &rs, QIX_NOISE_XK, k);
    uint8_t out[256], back[256];
    qix_noise_cs cs[2];

    // The contents of out don't matter here, because the turn check refuses the call.
    EXPECT_EQ(-1, qix_noise_read(&in, out, 48, back, sizeof back)); // initiator writes first
    // Too small an output buffer (e 32 + payload 2 + tag 16 = 50) leaves the state usable.
    EXPECT_EQ(-1, qix_noise_write(&in, "hi", 2, out, 49));
    EXPECT_EQ(-1, qix_noise_write(&in, nullptr, 2, out, sizeof out)); // a length without bytes
    EXPECT_EQ(-1, qix_noise_write(&in, "hi", 2, nullptr, sizeof out));
    // Exactly 50 bytes is enough, and the write succeeds after three refused ones, so none of them
    // changed the state.
    int n = qix_noise_write(&in, "hi", 2, out, 50);
    ASSERT_EQ(50, n);
    EXPECT_EQ(-1, qix_noise_write(&in, "hi", 2, out, sizeof out)); // twice in a row
    // Short message and small payload buffer: refused without consuming the message.
    EXPECT_EQ(-1, qix_noise_read(&rs, out, 47, back, sizeof back));
    EXPECT_EQ(-1, qix_noise_read(&rs, out, (size_t)n, back, 1));
    EXPECT_EQ(-1, qix_noise_read(&rs, out, (size_t)n, nullptr, sizeof back)); // no buffer, no room
    // A buffer of exactly the payload size is accepted, and the same message still reads after the
    // three refusals above.
    EXPECT_EQ(2, qix_noise_read(&rs, out, (size_t)n, back, 2));

    // Splitting after one of three messages is refused.
    EXPECT_EQ(-1, qix_noise_split(&in, &cs[0], &cs[1], nullptr, nullptr, nullptr));
    // A null payload is allowed when its length is 0. The message is then 32 bytes of ephemeral
    // key plus a 16-byte tag, 48 in all.
    n = qix_noise_write(&rs, nullptr, 0, out, sizeof out);
    ASSERT_EQ(48, n);
    EXPECT_EQ(0, qix_noise_read(&in, out, (size_t)n, nullptr, 0));
    n = qix_noise_write(&in, "hi", 2, out, sizeof out);
    // The third message of XK is the static key with its tag, then the payload with its tag: 66
    // bytes.
    ASSERT_EQ(32 + 16 + 2 + 16, n);
    // The initiator is finished once it has written the third message, but the responder is not
    // until it has read it.
    EXPECT_EQ(-1, qix_noise_split(&rs, &cs[0], &cs[1], nullptr, nullptr, nullptr));
    EXPECT_EQ(2, qix_noise_read(&rs, out, (size_t)n, back, sizeof back));
    EXPECT_TRUE(in.finished && rs.finished);
    EXPECT_EQ(0, qix_noise_my_turn(&in));
    EXPECT_EQ(0, qix_noise_my_turn(&rs));
    EXPECT_EQ(-1, qix_noise_write(&in, "hi", 2, out, sizeof out));
    EXPECT_EQ(-1, qix_noise_write(&rs, "hi", 2, out, sizeof out));

    uint8_t pub_i[32];
    qix_x25519_pub(pub_i, k.s_i);
    // The responder was given no peer key at the start, so this one came out of the third message.
    ASSERT_NE(nullptr, qix_noise_remote_static(&rs));
    EXPECT_EQ(0, memcmp(qix_noise_remote_static(&rs), pub_i, 32));

    qix_noise_cs si, ri, sr, rr;
    uint8_t k1[2][32], k2[2][32], h[2][64];
    // The two keys and the hash are optional outputs; other calls pass null for them.
    ASSERT_EQ(0, qix_noise_split(&in, &si, &ri, k1[0], k2[0], h[0]));
    ASSERT_EQ(0, qix_noise_split(&rs, &sr, &rr, k1[1], k2[1], h[1]));
    EXPECT_EQ(0, memcmp(k1[0], k1[1], 32));
    EXPECT_EQ(0, memcmp(k2[0], k2[1], 32));
    EXPECT_EQ(0, memcmp(h[0], h[1], 64));
    // What one side sends with, the other receives with. The first exported key is the one the
    // initiator sends with, and the two directions must not share a key.
    EXPECT_EQ(0, memcmp(si.key, rr.key, 32));
    EXPECT_EQ(0, memcmp(sr.key, ri.key, 32));
    EXPECT_EQ(0, memcmp(si.key, k1[0], 32));
    EXPECT_NE(0, memcmp(si.key, sr.key, 32));
    // The secrets are gone; the hash and the peer's key stay.
    for (qix_noise *hs : {&in, &rs}) {
        EXPECT_TRUE(all_zero(hs->ck, sizeof hs->ck));
        EXPECT_TRUE(all_zero(hs->k, sizeof hs->k));
        EXPECT_TRUE(all_zero(hs->s, sizeof hs->s));
        EXPECT_TRUE(all_zero(hs->e, sizeof hs->e));
        EXPECT_TRUE(all_zero(hs->psk, sizeof hs->psk));
        // Both sides are compared with the hash exported before the wipe, so it can still be read
        // after the split.
        EXPECT_EQ(0, memcmp(hs->h, h[0], 64));
        EXPECT_NE(nullptr, qix_noise_remote_static(hs));
    }
    // A second split would derive keys from the wiped chaining key.
    EXPECT_EQ(-1, qix_noise_split(&in, &si, &ri, k1[0], nullptr, nullptr));
}

TEST(Noise, TransportCipherStates)
{
    keys k = make_keys();
    qix_noise in, rs;
    start(&in, &rs, QIX_NOISE_IK, k);
    ASSERT_EQ(0, run(&in, &rs, 2));
    qix_noise_cs si, ri, sr, rr;
    ASSERT_EQ(0, qix_noise_split(&in, &si, &ri, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, qix_noise_split(&rs, &sr, &rr, nullptr, nullptr, nullptr));

    uint8_t c1[64], c2[64], p[64];
    // Ciphertext is the plaintext plus a 16-byte tag: 5 + 16 = 21 and 6 + 16 = 22. Both are made
    // before either is read, so they use successive nonces.
    ASSERT_EQ(21, qix_noise_encrypt(&si, nullptr, 0, "first", 5, c1));
    ASSERT_EQ(22, qix_noise_encrypt(&si, nullptr, 0, "second", 6, c2));
    // Steps of 37 bits over 168 touch bytes 0, 4, 9, 13 and 18, two in the text and three in the
    // tag, each time at a different bit position.
    for (int bit = 0; bit < 21 * 8; bit += 37) { // altered anywhere: refused, nonce unchanged
        c1[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        EXPECT_EQ(-1, qix_noise_decrypt(&rr, nullptr, 0, c1, 21, p));
        // The same XOR undoes the change, so c1 is genuine again for the next round and for the
        // read after the loop.
        c1[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    }
    // 15 bytes can't even hold the tag.
    EXPECT_EQ(-1, qix_noise_decrypt(&rr, nullptr, 0, c1, 15, p));
    // Succeeds only because the refused attempts did not advance the receiving nonce. A receiver
    // that counted them would lose step with the sender for good.
    EXPECT_EQ(5, qix_noise_decrypt(&rr, nullptr, 0, c1, 21, p));
    EXPECT_EQ(0, memcmp(p, "first", 5));
    EXPECT_EQ(-1, qix_noise_decrypt(&rr, nullptr, 0, c1, 21, p)); // replay: nonce moved on
    EXPECT_EQ(6, qix_noise_decrypt(&rr, nullptr, 0, c2, 22, p));
    EXPECT_EQ(0, memcmp(p, "second", 6));

    // An empty message is just the tag. The null input and output are fine because no plaintext
    // byte is read or written.
    ASSERT_EQ(16, qix_noise_encrypt(&sr, nullptr, 0, nullptr, 0, c1)); // empty message
    EXPECT_EQ(0, qix_noise_decrypt(&ri, nullptr, 0, c1, 16, nullptr));

    // The nonce 2^64-1 is never used, in either direction.
    si.n = UINT64_MAX - 1;
    // Both counters are set by hand to the last usable nonce, since no test could count that far.
    rr.n = UINT64_MAX - 1;
    ASSERT_EQ(17, qix_noise_encrypt(&si, nullptr, 0, "x", 1, c1));
    EXPECT_EQ(1, qix_noise_decrypt(&rr, nullptr, 0, c1, 17, p));
    // The counter now stands at 2^64 - 1, which Noise reserves. Refusing here also keeps it from
    // wrapping to 0 and using nonces again under the same key.
    EXPECT_EQ(-1, qix_noise_encrypt(&si, nullptr, 0, "x", 1, c1));
    EXPECT_EQ(-1, qix_noise_decrypt(&rr, nullptr, 0, c1, 17, p));

    qix_noise_cs none = {};
    // The Noise framework lets a cipher state without a key pass plaintext through. This one must
    // refuse instead, so using a state before the split can't send data in the clear.
    EXPECT_EQ(-1, qix_noise_encrypt(&none, nullptr, 0, "x", 1, c1));
}

// All four patterns agree end to end with random ephemerals, and each side learns the other's
// static key where the pattern carries it.
TEST(Noise, PatternsAgree)
{
    keys k = make_keys();
    uint8_t pub_i[32];
    qix_x25519_pub(pub_i, k.s_i);
    for (int pattern = 1; pattern <= 4; pattern++) {
        SCOPED_TRACE(pattern);
        qix_noise in, rs;
        start(&in, &rs, pattern, k);
        ASSERT_EQ(0, run(&in, &rs, message_count(pattern)));
        // The other three patterns give both sides the peer's static key, either in advance or
        // during the handshake. NNpsk0 has none, and the accessor returns null.
        if (pattern != QIX_NOISE_NNPSK0) {
            ASSERT_NE(nullptr, qix_noise_remote_static(&in));
            ASSERT_NE(nullptr, qix_noise_remote_static(&rs));
            EXPECT_EQ(0, memcmp(qix_noise_remote_static(&in), k.pub_r, 32));
            EXPECT_EQ(0, memcmp(qix_noise_remote_static(&rs), pub_i, 32));
        } else {
            EXPECT_EQ(nullptr, qix_noise_remote_static(&in));
        }
        qix_noise_cs si, ri, sr, rr;
        ASSERT_EQ(0, qix_noise_split(&in, &si, &ri, nullptr, nullptr, nullptr));
        ASSERT_EQ(0, qix_noise_split(&rs, &sr, &rr, nullptr, nullptr, nullptr));
        uint8_t c[32], p[32];
        // Sends from the responder to the initiator, 3 + 16 = 19 bytes, so each pattern is also
        // checked in the return direction.
        ASSERT_EQ(19, qix_noise_encrypt(&sr, nullptr, 0, "abc", 3, c));
        EXPECT_EQ(3, qix_noise_decrypt(&ri, nullptr, 0, c, 19, p));
    }
}

} // namespace noise_test
