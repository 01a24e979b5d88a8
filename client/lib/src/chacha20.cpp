// ChaCha20 (RFC 8439: 20 rounds, 32-bit block counter, 96-bit nonce) for the sealed datagrams
// and the transport. The key stream is made 8 blocks at a time with AVX2 and 4 at a time with
// SSE2 where the processor has them, one block at a time otherwise; every path yields the same
// bytes. Nothing is allocated; the only scratch is a small stack block, wiped after use.
#include <cstring>

#include "crypto.h"
#include "platform/bytes.h"
#include "siv.h"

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
};
struct kernels {
    kernel wide;   // 8 blocks, where the processor has it
    kernel narrow; // 4 blocks; also makes the key stream for a tail of 2 or 3 blocks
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

kernels pick()
{
    kernels k = {{nullptr, 0}, {xor4_sse2, 4}}; // SSE2 is part of x86-64
    if (__builtin_cpu_supports("avx2"))
        k.wide = {xor8_avx2, 8};
    return k;
}

#else

kernels pick() { return {{nullptr, 0}, {nullptr, 0}}; }

#endif

const kernels &simd()
{
    static const kernels k = pick();
    return k;
}

// Runs kernel k over whole groups of its blocks; returns the bytes done.
size_t run_whole(const kernel &k, uint32_t s[16], uint8_t *p, size_t len)
{
    if (!k.run)
        return 0;
    size_t step = k.blocks * BLOCK_BYTES, done = 0;
    for (; len - done >= step; done += step) {
        k.run(s, p + done);
        s[12] += (uint32_t)k.blocks;
    }
    return done;
}

// The last partial group goes through a zero-padded stack copy.
template <size_t BYTES> void run_tail(const uint32_t s[16], void (*run)(const uint32_t *, uint8_t *),
                                      uint8_t *p, size_t len)
{
    uint8_t tmp[BYTES];
    memcpy(tmp, p, len);
    memset(tmp + len, 0, BYTES - len);
    run(s, tmp);
    memcpy(p, tmp, len);
    qix_wipe(tmp, sizeof tmp);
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
    const kernels &k = simd();
    uint32_t s[16];
    setup(s, key, counter, nonce);
    size_t done = run_whole(k.wide, s, buf, len);
    done += run_whole(k.narrow, s, buf + done, len - done);
    size_t rest = len - done;
    if (rest > BLOCK_BYTES && k.narrow.run) {
        // Cheaper to make four blocks at once than two or three one at a time.
        run_tail<4 * BLOCK_BYTES>(s, k.narrow.run, buf + done, rest);
    } else {
        for (; rest >= BLOCK_BYTES; rest -= BLOCK_BYTES, done += BLOCK_BYTES) {
            xor1(s, buf + done);
            s[12]++;
        }
        if (rest > 0)
            run_tail<BLOCK_BYTES>(s, xor1, buf + done, rest);
    }
    qix_wipe(s, sizeof s);
}
