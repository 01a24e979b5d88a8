// ChaCha20 (RFC 8439: 20 rounds, 32-bit block counter, 96-bit nonce) for the sealed datagrams
// and the transport. The key stream is made 16 blocks at a time with AVX-512, 8 with AVX2 and 4
// with SSE2 where the processor has them, one block at a time otherwise; every path yields the
// same bytes. What is left after the widest groups goes through the narrowest kernel that covers
// it in one call; with AVX-512 a rest of up to four blocks (a datagram's tail, a short datagram)
// takes a kernel that holds one block per 128-bit lane. Several messages under one key (a group
// of datagrams) can be done at once: with AVX-512 the blocks after each one's whole groups of 16
// are gathered into sixteen lanes of their own nonces and counters, so the short rests no longer
// run one by one. Nothing is allocated; the only scratch is a small stack block, wiped after use.
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "crypto/siv.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr size_t BLOCK_BYTES = 64;
constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574}; // "expand 32-byte k"

// Initial state: constants, key, counter, nonce (little-endian words).
void setup(uint32_t s[16], const uint8_t key[32], uint32_t counter, const uint8_t nonce[12])
{
    for (int i = 0; i < 4; i++)
        s[i] = SIGMA[i];
    for (int i = 0; i < 8; i++)
        s[4 + i] = load32_le(key + 4 * i);
    s[12] = counter;
    for (int i = 0; i < 3; i++)
        s[13 + i] = load32_le(nonce + 4 * i);
}

// One column round and one diagonal round over the 16 state words x, whatever their width.
#define DOUBLE_ROUND(qr, x)                                                                        \
    do {                                                                                           \
        qr(x[0], x[4], x[8], x[12]);                                                               \
        qr(x[1], x[5], x[9], x[13]);                                                               \
        qr(x[2], x[6], x[10], x[14]);                                                              \
        qr(x[3], x[7], x[11], x[15]);                                                              \
        qr(x[0], x[5], x[10], x[15]);                                                              \
        qr(x[1], x[6], x[11], x[12]);                                                              \
        qr(x[2], x[7], x[8], x[13]);                                                               \
        qr(x[3], x[4], x[9], x[14]);                                                               \
    } while (0)

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void qr(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d)
{
    a += b; d = rotl(d ^ a, 16);
    c += d; b = rotl(b ^ c, 12);
    a += b; d = rotl(d ^ a, 8);
    c += d; b = rotl(b ^ c, 7);
}

// One block of key stream as 16 words: the 10 double rounds, then the input added back.
void block_words(const uint32_t s[16], uint32_t x[16])
{
    for (int i = 0; i < 16; i++)
        x[i] = s[i];
    for (int r = 0; r < 10; r++) {
        DOUBLE_ROUND(qr, x);
    }
    for (int i = 0; i < 16; i++)
        x[i] += s[i];
}

// XORs one block of key stream over 64 bytes at p, eight bytes at a time.
void xor1(const uint32_t s[16], uint8_t *p)
{
    uint32_t x[16];
    block_words(s, x);
    for (int i = 0; i < 8; i++) {
        uint64_t k = (uint64_t)x[2 * i] | ((uint64_t)x[2 * i + 1] << 32);
        store64_le(p + 8 * i, load64_le(p + 8 * i) ^ k);
    }
    qix_wipe(x, sizeof x);
}

// A multi-block kernel XORs `blocks` blocks of key stream over p, counters s[12], s[12] + 1...
struct kernel {
    void (*run)(const uint32_t s[16], uint8_t *p);
    size_t blocks;
    int small; // takes any rest it covers: never cheaper to go narrower
};
constexpr int KERNELS_MAX = 4;
// Sixteen blocks of key stream under one key, each of its own message: lane j is the block
// at counter w[0][j] under nonce words w[1..3][j], XORed over the len[j] (0..64) bytes at p[j].
constexpr int LANES = 16;
struct lane_jobs {
    uint32_t w[4][LANES]; // state words 12..15 of each lane
    uint8_t *p[LANES];
    uint32_t len[LANES];
};
struct kernels {
    kernel k[KERNELS_MAX]; // widest first; the last is the single block
    int n;
    // Where set, k[0] is 16 blocks wide and this takes the rests of several messages at once.
    void (*lanes)(const uint32_t s[16], const lane_jobs *j);
};

#if defined(__x86_64__)

// ---- SSE2: four blocks, one per 32-bit lane -------------------------------------------------

template <int N> inline __m128i rol4(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

inline void qr4(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    a = _mm_add_epi32(a, b); d = rol4<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rol4<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b); d = rol4<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rol4<7>(_mm_xor_si128(b, c));
}

inline void xor16(uint8_t *p, __m128i k)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_xor_si128(v, k));
}

void xor4_sse2(const uint32_t s[16], uint8_t *p)
{
    __m128i o[16], x[16];
    for (int i = 0; i < 16; i++)
        o[i] = _mm_set1_epi32((int)s[i]);
    o[12] = _mm_add_epi32(o[12], _mm_setr_epi32(0, 1, 2, 3));
    for (int i = 0; i < 16; i++)
        x[i] = o[i];
    for (int r = 0; r < 10; r++) {
        DOUBLE_ROUND(qr4, x);
    }
    // Lane k of word w belongs to block k: transpose each group of four words into the
    // 16-byte pieces of the four blocks.
    for (int g = 0; g < 4; g++) {
        __m128i a = _mm_add_epi32(x[4 * g], o[4 * g]);
        __m128i b = _mm_add_epi32(x[4 * g + 1], o[4 * g + 1]);
        __m128i c = _mm_add_epi32(x[4 * g + 2], o[4 * g + 2]);
        __m128i d = _mm_add_epi32(x[4 * g + 3], o[4 * g + 3]);
        __m128i ab_lo = _mm_unpacklo_epi32(a, b), cd_lo = _mm_unpacklo_epi32(c, d);
        __m128i ab_hi = _mm_unpackhi_epi32(a, b), cd_hi = _mm_unpackhi_epi32(c, d);
        xor16(p + 0 * BLOCK_BYTES + 16 * g, _mm_unpacklo_epi64(ab_lo, cd_lo));
        xor16(p + 1 * BLOCK_BYTES + 16 * g, _mm_unpackhi_epi64(ab_lo, cd_lo));
        xor16(p + 2 * BLOCK_BYTES + 16 * g, _mm_unpacklo_epi64(ab_hi, cd_hi));
        xor16(p + 3 * BLOCK_BYTES + 16 * g, _mm_unpackhi_epi64(ab_hi, cd_hi));
    }
}

// ---- AVX2: eight blocks, one per 32-bit lane ------------------------------------------------

#define AVX2 __attribute__((target("avx2"), always_inline)) inline

template <int N> AVX2 __m256i rol8(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}
// Rotations by whole bytes are a byte shuffle within each word.
AVX2 __m256i rol8_16(__m256i x)
{
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, m);
}
AVX2 __m256i rol8_8(__m256i x)
{
    const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                       3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
}

AVX2 void qr8(__m256i &a, __m256i &b, __m256i &c, __m256i &d)
{
    a = _mm256_add_epi32(a, b); d = rol8_16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rol8<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b); d = rol8_8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rol8<7>(_mm256_xor_si256(b, c));
}

AVX2 void xor32(uint8_t *p, __m256i k)
{
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_xor_si256(v, k));
}

// Transposes four words within each 128-bit half: r[k] gets words 4g..4g+3 of block k in its
// low half and of block k + 4 in its high half.
AVX2 void transpose4(const __m256i w[4], __m256i r[4])
{
    __m256i ab_lo = _mm256_unpacklo_epi32(w[0], w[1]), cd_lo = _mm256_unpacklo_epi32(w[2], w[3]);
    __m256i ab_hi = _mm256_unpackhi_epi32(w[0], w[1]), cd_hi = _mm256_unpackhi_epi32(w[2], w[3]);
    r[0] = _mm256_unpacklo_epi64(ab_lo, cd_lo);
    r[1] = _mm256_unpackhi_epi64(ab_lo, cd_lo);
    r[2] = _mm256_unpacklo_epi64(ab_hi, cd_hi);
    r[3] = _mm256_unpackhi_epi64(ab_hi, cd_hi);
}

__attribute__((target("avx2"))) void xor8_avx2(const uint32_t s[16], uint8_t *p)
{
    __m256i o[16], x[16];
    for (int i = 0; i < 16; i++)
        o[i] = _mm256_set1_epi32((int)s[i]);
    o[12] = _mm256_add_epi32(o[12], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int i = 0; i < 16; i++)
        x[i] = o[i];
    for (int r = 0; r < 10; r++) {
        DOUBLE_ROUND(qr8, x);
    }
    for (int i = 0; i < 16; i++)
        x[i] = _mm256_add_epi32(x[i], o[i]);
    // Words 0-7 and 8-15 of each block are 32 bytes each: pair groups (0, 1) and (2, 3).
    for (int h = 0; h < 2; h++) {
        __m256i lo[4], hi[4];
        transpose4(x + 8 * h, lo);
        transpose4(x + 8 * h + 4, hi);
        for (int k = 0; k < 4; k++) {
            xor32(p + k * BLOCK_BYTES + 32 * h, _mm256_permute2x128_si256(lo[k], hi[k], 0x20));
            xor32(p + (k + 4) * BLOCK_BYTES + 32 * h, _mm256_permute2x128_si256(lo[k], hi[k], 0x31));
        }
    }
}

#undef AVX2

// ---- AVX-512: sixteen blocks, one per 32-bit lane -------------------------------------------

#define AVX512 __attribute__((target("avx512f"), always_inline)) inline

// The unmasked forms of these start from an undefined register, which this compiler reports
// as uninitialised; the masked forms with every lane selected give the same results.
template <int N> AVX512 __m512i rol16(__m512i x) { return _mm512_mask_rol_epi32(x, 0xffff, x, N); }
AVX512 __m512i unlo32(__m512i a, __m512i b) { return _mm512_mask_unpacklo_epi32(a, 0xffff, a, b); }
AVX512 __m512i unhi32(__m512i a, __m512i b) { return _mm512_mask_unpackhi_epi32(a, 0xffff, a, b); }
AVX512 __m512i unlo64(__m512i a, __m512i b) { return _mm512_mask_unpacklo_epi64(a, 0xff, a, b); }
AVX512 __m512i unhi64(__m512i a, __m512i b) { return _mm512_mask_unpackhi_epi64(a, 0xff, a, b); }
template <int IMM> AVX512 __m512i lanes(__m512i a, __m512i b)
{
    return _mm512_mask_shuffle_i32x4(a, 0xffff, a, b, IMM);
}

AVX512 void qr16(__m512i &a, __m512i &b, __m512i &c, __m512i &d)
{
    a = _mm512_add_epi32(a, b); d = rol16<16>(_mm512_xor_si512(d, a));
    c = _mm512_add_epi32(c, d); b = rol16<12>(_mm512_xor_si512(b, c));
    a = _mm512_add_epi32(a, b); d = rol16<8>(_mm512_xor_si512(d, a));
    c = _mm512_add_epi32(c, d); b = rol16<7>(_mm512_xor_si512(b, c));
}

AVX512 void xor64(uint8_t *p, __m512i k)
{
    __m512i v = _mm512_loadu_si512(p);
    _mm512_storeu_si512(p, _mm512_xor_si512(v, k));
}

// Within each 128-bit lane: r[k] gets words 4g..4g+3 of block k + 4 x lane.
AVX512 void transpose4x(const __m512i w[4], __m512i r[4])
{
    __m512i ab_lo = unlo32(w[0], w[1]), cd_lo = unlo32(w[2], w[3]);
    __m512i ab_hi = unhi32(w[0], w[1]), cd_hi = unhi32(w[2], w[3]);
    r[0] = unlo64(ab_lo, cd_lo);
    r[1] = unhi64(ab_lo, cd_lo);
    r[2] = unlo64(ab_hi, cd_hi);
    r[3] = unhi64(ab_hi, cd_hi);
}

// The 20 rounds over sixteen blocks whose inputs are o, one block per 32-bit lane; ks[j] gets
// the key stream of the block in lane j.
AVX512 void blocks16(const __m512i o[16], __m512i ks[16])
{
    __m512i x[16];
    for (int i = 0; i < 16; i++)
        x[i] = o[i];
    for (int r = 0; r < 10; r++) {
        DOUBLE_ROUND(qr16, x);
    }
    for (int i = 0; i < 16; i++)
        x[i] = _mm512_add_epi32(x[i], o[i]);
    // t[g][k]: words 4g..4g+3 of blocks k, k + 4, k + 8, k + 12 in its four lanes. Block
    // k + 4L is lane L of t[0][k] .. t[3][k]: a 4 x 4 transpose of 128-bit lanes.
    __m512i t[4][4];
    for (int g = 0; g < 4; g++)
        transpose4x(x + 4 * g, t[g]);
    for (int k = 0; k < 4; k++) {
        __m512i u0 = lanes<0x44>(t[0][k], t[1][k]), u1 = lanes<0xee>(t[0][k], t[1][k]);
        __m512i u2 = lanes<0x44>(t[2][k], t[3][k]), u3 = lanes<0xee>(t[2][k], t[3][k]);
        ks[k + 0] = lanes<0x88>(u0, u2);
        ks[k + 4] = lanes<0xdd>(u0, u2);
        ks[k + 8] = lanes<0x88>(u1, u3);
        ks[k + 12] = lanes<0xdd>(u1, u3);
    }
}

// Constants and key (words 0..11 of s) in every lane.
AVX512 void broadcast_key(const uint32_t s[16], __m512i o[16])
{
    for (int i = 0; i < 12; i++)
        o[i] = _mm512_set1_epi32((int)s[i]);
}

__attribute__((target("avx512f"))) void xor16_avx512(const uint32_t s[16], uint8_t *p)
{
    __m512i o[16];
    broadcast_key(s, o);
    for (int i = 12; i < 16; i++)
        o[i] = _mm512_set1_epi32((int)s[i]);
    o[12] = _mm512_add_epi32(o[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    __m512i ks[16];
    blocks16(o, ks);
    for (int j = 0; j < 16; j++)
        xor64(p + j * BLOCK_BYTES, ks[j]);
}

// ---- AVX-512: sixteen blocks of as many messages ------------------------------------------

// For the rests of a group of messages (a datagram's last blocks, short datagrams): one block
// per lane as above, with each lane's counter, nonce and place its own. A short last block
// must not touch the bytes after its message: with AVX-512BW a masked load and store, without
// it a zero-padded copy on the stack.

// The key streams of the sixteen lanes into ks, XORed over the lanes that take a whole block.
AVX512 void lanes_whole(const uint32_t s[16], const lane_jobs *j, __m512i ks[16])
{
    __m512i o[16];
    broadcast_key(s, o);
    for (int i = 0; i < 4; i++)
        o[12 + i] = _mm512_loadu_si512(j->w[i]);
    blocks16(o, ks);
    for (int l = 0; l < LANES; l++)
        if (j->len[l] == BLOCK_BYTES)
            xor64(j->p[l], ks[l]);
}

__attribute__((target("avx512f"))) void xor_lanes_avx512(const uint32_t s[16], const lane_jobs *j)
{
    __m512i ks[16];
    lanes_whole(s, j, ks);
    for (int l = 0; l < LANES; l++) {
        uint32_t len = j->len[l];
        if (len > 0 && len < BLOCK_BYTES) {
            uint8_t tmp[BLOCK_BYTES];
            memcpy(tmp, j->p[l], len);
            memset(tmp + len, 0, BLOCK_BYTES - len);
            xor64(tmp, ks[l]);
            memcpy(j->p[l], tmp, len);
            qix_wipe(tmp, sizeof tmp);
        }
    }
}

__attribute__((target("avx512f,avx512bw"))) void xor_lanes_avx512bw(const uint32_t s[16], const lane_jobs *j)
{
    __m512i ks[16];
    lanes_whole(s, j, ks);
    for (int l = 0; l < LANES; l++) {
        uint32_t len = j->len[l];
        if (len > 0 && len < BLOCK_BYTES) {
            __mmask64 m = ((uint64_t)1 << len) - 1;
            __m512i v = _mm512_maskz_loadu_epi8(m, j->p[l]);
            _mm512_mask_storeu_epi8(j->p[l], m, _mm512_xor_si512(v, ks[l]));
        }
    }
}

// ---- AVX-512: four blocks, one per 128-bit lane ---------------------------------------------

// For the short rest of a message: each register holds one row of four blocks, so a double
// round is a few instructions on four registers (a dependent chain, but short), cheaper than
// the one-block path even for a single block.
template <int IMM> AVX512 __m512i words(__m512i x) { return _mm512_mask_shuffle_epi32(x, 0xffff, x, (_MM_PERM_ENUM)IMM); }

AVX512 __m512i row(const uint32_t *w)
{
    return _mm512_setr_epi32((int)w[0], (int)w[1], (int)w[2], (int)w[3], (int)w[0], (int)w[1], (int)w[2], (int)w[3],
                             (int)w[0], (int)w[1], (int)w[2], (int)w[3], (int)w[0], (int)w[1], (int)w[2], (int)w[3]);
}

__attribute__((target("avx512f"))) void xor4_avx512(const uint32_t s[16], uint8_t *p)
{
    __m512i o[4] = {row(s), row(s + 4), row(s + 8), row(s + 12)};
    o[3] = _mm512_add_epi32(o[3], _mm512_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0));
    __m512i a = o[0], b = o[1], c = o[2], d = o[3];
    for (int r = 0; r < 10; r++) {
        qr16(a, b, c, d);
        // Diagonals into columns: rows b, c, d turn left by 1, 2, 3 words, and back after.
        b = words<0x39>(b), c = words<0x4e>(c), d = words<0x93>(d);
        qr16(a, b, c, d);
        b = words<0x93>(b), c = words<0x4e>(c), d = words<0x39>(d);
    }
    a = _mm512_add_epi32(a, o[0]), b = _mm512_add_epi32(b, o[1]);
    c = _mm512_add_epi32(c, o[2]), d = _mm512_add_epi32(d, o[3]);
    // Block k is lane k of a, b, c, d: a 4 x 4 transpose of 128-bit lanes.
    __m512i u0 = lanes<0x44>(a, b), u1 = lanes<0xee>(a, b);
    __m512i u2 = lanes<0x44>(c, d), u3 = lanes<0xee>(c, d);
    xor64(p + 0 * BLOCK_BYTES, lanes<0x88>(u0, u2));
    xor64(p + 1 * BLOCK_BYTES, lanes<0xdd>(u0, u2));
    xor64(p + 2 * BLOCK_BYTES, lanes<0x88>(u1, u3));
    xor64(p + 3 * BLOCK_BYTES, lanes<0xdd>(u1, u3));
}

#undef AVX512

// Kernel sets, widest first: 0 everything this processor has, 1 without AVX-512, 2 SSE2 only,
// 4 as 0 but without the byte masks of AVX-512BW.
void add_simd(kernels *k, int set)
{
    int avx512 = (set == 0 || set == 4) && __builtin_cpu_supports("avx512f");
    if (avx512) {
        k->k[k->n++] = {xor16_avx512, 16, 0};
        int bw = set == 0 && __builtin_cpu_supports("avx512bw");
        k->lanes = bw ? xor_lanes_avx512bw : xor_lanes_avx512;
    }
    if (set < 2 && __builtin_cpu_supports("avx2"))
        k->k[k->n++] = {xor8_avx2, 8, 0};
    if (avx512)
        k->k[k->n++] = {xor4_avx512, 4, 1};
    else
        k->k[k->n++] = {xor4_sse2, 4, 0}; // SSE2 is part of x86-64
}

#else

void add_simd(kernels *, int) {}

#endif

// Set 3: one block at a time only.
kernels pick(int set)
{
    kernels k = {};
    if (set != 3)
        add_simd(&k, set);
    k.k[k.n++] = {xor1, 1, 1};
    return k;
}

kernels &active()
{
    static kernels k = pick(0);
    return k;
}

// Runs kernel k over whole groups of its blocks; returns the bytes done.
size_t run_whole(const kernel &k, uint32_t s[16], uint8_t *p, size_t len)
{
    size_t step = k.blocks * BLOCK_BYTES, done = 0;
    for (; len - done >= step; done += step) {
        k.run(s, p + done);
        s[12] += (uint32_t)k.blocks;
    }
    return done;
}

// The last partial group goes through a zero-padded stack copy.
void run_tail(const uint32_t s[16], const kernel &k, uint8_t *p, size_t len)
{
    uint8_t tmp[16 * BLOCK_BYTES];
    size_t bytes = k.blocks * BLOCK_BYTES;
    memcpy(tmp, p, len);
    memset(tmp + len, 0, bytes - len);
    k.run(s, tmp);
    memcpy(p, tmp, len);
    qix_wipe(tmp, bytes);
}

// The rests gathered into lanes are run 16 at a time.
struct lane_queue {
    lane_jobs j;
    int n;
};

void lanes_flush(const kernels &k, const uint32_t s[16], lane_queue *q)
{
    if (q->n == 0)
        return;
    for (int l = q->n; l < LANES; l++)
        q->j.len[l] = 0;
    k.lanes(s, &q->j);
    q->n = 0;
}

// Up to LANES messages: the nonces are all read first, then each message's whole groups of 16
// blocks go through k[0] and every block after them joins the lanes.
void xor_group(const kernels &k, uint32_t s[16], size_t n, const uint8_t *const nonces[], uint8_t *const bufs[],
               const size_t lens[])
{
    uint32_t nw[LANES][3];
    for (size_t i = 0; i < n; i++)
        for (int w = 0; w < 3; w++)
            nw[i][w] = lens[i] ? load32_le(nonces[i] + 4 * w) : 0;
    lane_queue q;
    q.n = 0;
    for (size_t i = 0; i < n; i++) {
        s[12] = 0;
        for (int w = 0; w < 3; w++)
            s[13 + w] = nw[i][w];
        size_t done = run_whole(k.k[0], s, bufs[i], lens[i]);
        for (uint32_t b = 0; done < lens[i]; b++, done += BLOCK_BYTES) {
            size_t left = lens[i] - done;
            q.j.w[0][q.n] = s[12] + b;
            for (int w = 0; w < 3; w++)
                q.j.w[1 + w][q.n] = nw[i][w];
            q.j.p[q.n] = bufs[i] + done;
            q.j.len[q.n] = (uint32_t)(left < BLOCK_BYTES ? left : BLOCK_BYTES);
            if (++q.n == LANES)
                lanes_flush(k, s, &q);
        }
    }
    lanes_flush(k, s, &q);
}

} // namespace

void qix_chacha20_block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64])
{
    uint32_t s[16], x[16];
    setup(s, key, counter, nonce);
    block_words(s, x);
    for (int i = 0; i < 16; i++)
        store32_le(out + 4 * i, x[i]);
    qix_wipe(s, sizeof s);
    qix_wipe(x, sizeof x);
}

void qix_chacha20_xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, uint8_t *buf, size_t len)
{
    if (len == 0)
        return;
    const kernels &k = active();
    uint32_t s[16];
    setup(s, key, counter, nonce);
    size_t done = run_whole(k.k[0], s, buf, len), rest = len - done;
    if (rest > 0) {
        // One call of the narrowest kernel that covers the rest: cheaper than several narrower.
        int i = 0;
        while (!k.k[i].small && i + 1 < k.n && k.k[i + 1].blocks * BLOCK_BYTES >= rest)
            i++;
        run_tail(s, k.k[i], buf + done, rest);
    }
    qix_wipe(s, sizeof s);
}

void qix_chacha20_xor_many(const uint8_t key[32], size_t n, const uint8_t *const nonces[], uint8_t *const bufs[],
                           const size_t lens[])
{
    const kernels &k = active();
    if (!k.lanes) {
        for (size_t i = 0; i < n; i++)
            qix_chacha20_xor(key, nonces[i], 0, bufs[i], lens[i]);
        return;
    }
    static const uint8_t zero_nonce[12] = {};
    uint32_t s[16];
    setup(s, key, 0, zero_nonce);
    for (size_t i = 0; i < n; i += LANES) {
        size_t m = n - i < (size_t)LANES ? n - i : (size_t)LANES;
        xor_group(k, s, m, nonces + i, bufs + i, lens + i);
    }
    qix_wipe(s, sizeof s);
}

// Tests only: uses kernel set `set` (0 all, 1 without AVX-512, 2 SSE2 only, 3 one block at a
// time, 4 all but AVX-512BW), so that every path can be checked on one machine.
void qix_chacha20_test_kernels(int set) { active() = pick(set); }
