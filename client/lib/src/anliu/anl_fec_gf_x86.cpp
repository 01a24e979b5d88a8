// Vector kernels for GF(2^8) row operations: dst ^= c x src by split nibbles. The products of c
// with the 16 low nibbles and the 16 high nibbles are two 16-byte tables; a byte shuffle looks
// up 16 (or 32) bytes at once. Chosen once, by what the CPU reports.
#include <cstddef>
#include <cstdint>

// Either table index is a nibble value: lo[v] is c x v and hi[v] is c x (v << 4). Any len works,
// including 0, and no pointer needs alignment.
typedef void (*gf_kernel_fn)(uint8_t *dst, const uint8_t *src, size_t len, const uint8_t lo[16],
                             const uint8_t hi[16]);
gf_kernel_fn gf_pick_kernel();

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

static void tail(uint8_t *dst, const uint8_t *src, size_t len, const uint8_t lo[16], const uint8_t hi[16])
{
    // Multiplication distributes over xor, so for a source byte 0xA7 the product is lo[7] ^
    // hi[10].
    for (size_t i = 0; i < len; i++)
        dst[i] ^= (uint8_t)(lo[src[i] & 15] ^ hi[src[i] >> 4]);
}

// The target attribute enables these instructions for this function alone, so it may run only
// after the CPU check.
__attribute__((target("ssse3"))) static void kernel_ssse3(uint8_t *dst, const uint8_t *src, size_t len,
                                                          const uint8_t lo[16], const uint8_t hi[16])
{
    const __m128i tl = _mm_loadu_si128((const __m128i *)lo);
    const __m128i th = _mm_loadu_si128((const __m128i *)hi);
    const __m128i mask = _mm_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)(src + i));
        __m128i l = _mm_shuffle_epi8(tl, _mm_and_si128(x, mask));
        // The 64-bit shift drags bits of the neighbouring byte into each top nibble. The mask
        // clears them; an index with its high bit set would look up zero.
        __m128i h = _mm_shuffle_epi8(th, _mm_and_si128(_mm_srli_epi64(x, 4), mask));
        __m128i d = _mm_loadu_si128((const __m128i *)(dst + i));
        _mm_storeu_si128((__m128i *)(dst + i), _mm_xor_si128(d, _mm_xor_si128(l, h)));
    }
    tail(dst + i, src + i, len - i, lo, hi);
}

__attribute__((target("avx2"))) static void kernel_avx2(uint8_t *dst, const uint8_t *src, size_t len,
                                                        const uint8_t lo[16], const uint8_t hi[16])
{
    // The 256-bit shuffle looks up within each 128-bit lane, so both lanes need the whole table.
    const __m256i tl = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)lo));
    const __m256i th = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)hi));
    const __m256i mask = _mm256_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i *)(src + i));
        __m256i l = _mm256_shuffle_epi8(tl, _mm256_and_si256(x, mask));
        __m256i h = _mm256_shuffle_epi8(th, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
        __m256i d = _mm256_loadu_si256((const __m256i *)(dst + i));
        _mm256_storeu_si256((__m256i *)(dst + i), _mm256_xor_si256(d, _mm256_xor_si256(l, h)));
    }
    // At most 31 bytes remain: a len of 60 splits into 32 here, 16 in kernel_ssse3 and 12 in tail.
    if (len - i >= 16)
        kernel_ssse3(dst + i, src + i, len - i, lo, hi);
    else
        tail(dst + i, src + i, len - i, lo, hi);
}

gf_kernel_fn gf_pick_kernel()
{
    __builtin_cpu_init();
    // Widest first, because CPUs with AVX2 also report SSSE3.
    if (__builtin_cpu_supports("avx2"))
        return kernel_avx2;
    if (__builtin_cpu_supports("ssse3"))
        return kernel_ssse3;
    // Null means no vector kernel fits, so callers must test the result before calling it.
    return nullptr;
}

#else

gf_kernel_fn gf_pick_kernel() { return nullptr; }

#endif
