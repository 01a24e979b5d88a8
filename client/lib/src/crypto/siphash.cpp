// SipHash-2-4 with the 128-bit output: two compression rounds per 8-byte word, four
// finalisation rounds per output half. Keys the sealed datagrams' tags and the transport.
//
// One message is a chain of dependent rounds, so a lone hash runs at the latency of that chain.
// Several messages under one key go side by side instead: 8 per AVX-512 register, 4 per AVX2
// register, one 64-bit lane each, every lane on its own length (a lane that has taken its last
// word keeps its state while the longer ones go on). Every path yields the scalar bytes.
#include <cstring>

#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "crypto/siv.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t IV0 = 0x736f6d6570736575ULL, IV1 = 0x646f72616e646f6dULL;
constexpr uint64_t IV2 = 0x6c7967656e657261ULL, IV3 = 0x7465646279746573ULL;

inline uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

struct sip {
    uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t squeeze()
    {
        round();
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// The last word: the remaining 0-7 bytes, the length's low byte on top.
uint64_t last_word(const uint8_t *p, size_t len)
{
    size_t whole = len & ~(size_t)7;
    uint64_t b = (uint64_t)len << 56;
    for (size_t i = 0; i < (len & 7); i++)
        b |= (uint64_t)p[whole + i] << (8 * i);
    return b;
}

void hash1(const uint8_t key[16], const uint8_t *p, size_t len, uint8_t out[16])
{
    const uint64_t k0 = load64_le(key), k1 = load64_le(key + 8);
    sip s = {k0 ^ IV0, k1 ^ IV1, k0 ^ IV2, k1 ^ IV3};
    s.v1 ^= 0xee; // the 128-bit variant

    size_t whole = len & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8)
        s.absorb(load64_le(p + i));
    s.absorb(last_word(p, len));

    s.v2 ^= 0xee;
    store64_le(out, s.squeeze());
    s.v1 ^= 0xdd;
    store64_le(out + 8, s.squeeze());
    qix_wipe(&s, sizeof s);
}

// One group of at most `width` messages, as a vector kernel takes them: per lane its address,
// its count of whole words (-1 for an empty lane, which never takes a word) and its last word.
struct group {
    uint64_t addr[8];
    int64_t words[8];
    uint64_t last[8];
    int64_t most; // the largest word count of the group
};

void make_group(group *g, int width, const uint8_t *const data[], const size_t len[], size_t n)
{
    g->most = 0;
    for (int l = 0; l < width; l++) {
        g->addr[l] = (size_t)l < n ? (uint64_t)(uintptr_t)data[l] : 0;
        g->words[l] = (size_t)l < n ? (int64_t)(len[l] / 8) : -1;
        g->last[l] = (size_t)l < n ? last_word(data[l], len[l]) : 0;
        if (g->words[l] > g->most)
            g->most = g->words[l];
    }
}

typedef void (*group_fn)(const uint8_t key[16], const group *g, uint64_t lo[8], uint64_t hi[8]);

#if defined(__x86_64__)

// ---- AVX2: four lanes; rotations by shifts, or by byte moves where they are whole bytes ----

#define AVX2 __attribute__((target("avx2"), always_inline)) inline

template <int N> AVX2 __m256i rol4(__m256i x)
{
    if constexpr (N == 32)
        return _mm256_shuffle_epi32(x, 0xb1);
    else if constexpr (N == 16)
        return _mm256_shuffle_epi8(x, _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13,
                                                       6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13));
    else
        return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
}

struct sip4 {
    __m256i v0, v1, v2, v3;

    AVX2 void round()
    {
        v0 = _mm256_add_epi64(v0, v1); v1 = rol4<13>(v1); v1 = _mm256_xor_si256(v1, v0); v0 = rol4<32>(v0);
        v2 = _mm256_add_epi64(v2, v3); v3 = rol4<16>(v3); v3 = _mm256_xor_si256(v3, v2);
        v0 = _mm256_add_epi64(v0, v3); v3 = rol4<21>(v3); v3 = _mm256_xor_si256(v3, v0);
        v2 = _mm256_add_epi64(v2, v1); v1 = rol4<17>(v1); v1 = _mm256_xor_si256(v1, v2); v2 = rol4<32>(v2);
    }
    AVX2 __m256i squeeze()
    {
        round();
        round();
        round();
        round();
        return _mm256_xor_si256(_mm256_xor_si256(v0, v1), _mm256_xor_si256(v2, v3));
    }
};

AVX2 __m256i pick4(__m256i mask, __m256i yes, __m256i no) { return _mm256_blendv_epi8(no, yes, mask); }

__attribute__((target("avx2"))) void group4_avx2(const uint8_t key[16], const group *g, uint64_t lo[8], uint64_t hi[8])
{
    const uint64_t k0 = load64_le(key), k1 = load64_le(key + 8);
    sip4 s = {_mm256_set1_epi64x((long long)(k0 ^ IV0)), _mm256_set1_epi64x((long long)(k1 ^ IV1 ^ 0xee)),
              _mm256_set1_epi64x((long long)(k0 ^ IV2)), _mm256_set1_epi64x((long long)(k1 ^ IV3))};
    __m256i addr = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(g->addr));
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(g->words));
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(g->last));
    const __m256i eight = _mm256_set1_epi64x(8);
    // Word i of a lane is a whole word while i < its count, its last word at i == count.
    for (int64_t i = 0; i <= g->most; i++) {
        __m256i vi = _mm256_set1_epi64x(i);
        __m256i whole = _mm256_cmpgt_epi64(words, vi), at_last = _mm256_cmpeq_epi64(words, vi);
        __m256i m = _mm256_mask_i64gather_epi64(_mm256_setzero_si256(), static_cast<const long long *>(nullptr),
                                                addr, whole, 1);
        m = pick4(at_last, last, m);
        __m256i take = _mm256_or_si256(whole, at_last);
        sip4 t = s;
        t.v3 = _mm256_xor_si256(t.v3, m);
        t.round();
        t.round();
        t.v0 = _mm256_xor_si256(t.v0, m);
        s.v0 = pick4(take, t.v0, s.v0);
        s.v1 = pick4(take, t.v1, s.v1);
        s.v2 = pick4(take, t.v2, s.v2);
        s.v3 = pick4(take, t.v3, s.v3);
        addr = _mm256_add_epi64(addr, eight);
    }
    s.v2 = _mm256_xor_si256(s.v2, _mm256_set1_epi64x(0xee));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lo), s.squeeze());
    s.v1 = _mm256_xor_si256(s.v1, _mm256_set1_epi64x(0xdd));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(hi), s.squeeze());
}

#undef AVX2

// ---- AVX-512: eight lanes, rotations in one instruction, lanes chosen by mask registers ----

#define AVX512 __attribute__((target("avx512f"), always_inline)) inline

// The masked form with every lane set: the plain one starts from an undefined register.
template <int N> AVX512 __m512i rol8(__m512i x) { return _mm512_mask_rol_epi64(x, 0xff, x, N); }

struct sip8 {
    __m512i v0, v1, v2, v3;

    AVX512 void round()
    {
        v0 = _mm512_add_epi64(v0, v1); v1 = rol8<13>(v1); v1 = _mm512_xor_si512(v1, v0); v0 = rol8<32>(v0);
        v2 = _mm512_add_epi64(v2, v3); v3 = rol8<16>(v3); v3 = _mm512_xor_si512(v3, v2);
        v0 = _mm512_add_epi64(v0, v3); v3 = rol8<21>(v3); v3 = _mm512_xor_si512(v3, v0);
        v2 = _mm512_add_epi64(v2, v1); v1 = rol8<17>(v1); v1 = _mm512_xor_si512(v1, v2); v2 = rol8<32>(v2);
    }
    AVX512 __m512i squeeze()
    {
        round();
        round();
        round();
        round();
        return _mm512_xor_si512(_mm512_xor_si512(v0, v1), _mm512_xor_si512(v2, v3));
    }
};

__attribute__((target("avx512f"))) void group8_avx512(const uint8_t key[16], const group *g, uint64_t lo[8], uint64_t hi[8])
{
    const uint64_t k0 = load64_le(key), k1 = load64_le(key + 8);
    sip8 s = {_mm512_set1_epi64((long long)(k0 ^ IV0)), _mm512_set1_epi64((long long)(k1 ^ IV1 ^ 0xee)),
              _mm512_set1_epi64((long long)(k0 ^ IV2)), _mm512_set1_epi64((long long)(k1 ^ IV3))};
    __m512i addr = _mm512_loadu_si512(g->addr);
    const __m512i words = _mm512_loadu_si512(g->words);
    const __m512i last = _mm512_loadu_si512(g->last);
    const __m512i eight = _mm512_set1_epi64(8);
    for (int64_t i = 0; i <= g->most; i++) {
        __m512i vi = _mm512_set1_epi64(i);
        __mmask8 whole = _mm512_cmpgt_epi64_mask(words, vi), at_last = _mm512_cmpeq_epi64_mask(words, vi);
        __m512i m = _mm512_mask_i64gather_epi64(last, whole, addr, nullptr, 1);
        __mmask8 take = (__mmask8)(whole | at_last);
        sip8 t = s;
        t.v3 = _mm512_xor_si512(t.v3, m);
        t.round();
        t.round();
        s.v0 = _mm512_mask_xor_epi64(s.v0, take, t.v0, m);
        s.v1 = _mm512_mask_mov_epi64(s.v1, take, t.v1);
        s.v2 = _mm512_mask_mov_epi64(s.v2, take, t.v2);
        s.v3 = _mm512_mask_mov_epi64(s.v3, take, t.v3);
        addr = _mm512_add_epi64(addr, eight);
    }
    s.v2 = _mm512_xor_si512(s.v2, _mm512_set1_epi64(0xee));
    _mm512_storeu_si512(lo, s.squeeze());
    s.v1 = _mm512_xor_si512(s.v1, _mm512_set1_epi64(0xdd));
    _mm512_storeu_si512(hi, s.squeeze());
}

#undef AVX512

#endif

struct kernel_set {
    group_fn run; // null: one message at a time
    int width;
};

// Kernel sets: 0 everything this processor has, 1 without AVX-512, 2 scalar only.
kernel_set pick(int set)
{
#if defined(__x86_64__)
    if (set < 1 && __builtin_cpu_supports("avx512f"))
        return {group8_avx512, 8};
    if (set < 2 && __builtin_cpu_supports("avx2"))
        return {group4_avx2, 4};
#else
    (void)set;
#endif
    return {nullptr, 1};
}

kernel_set &active()
{
    static kernel_set k = pick(0);
    return k;
}

} // namespace

void qix_siphash128(const uint8_t key[16], const void *data, size_t len, uint8_t out[16])
{
    hash1(key, static_cast<const uint8_t *>(data), len, out);
}

void qix_siphash128_x(const uint8_t key[16], size_t n, const uint8_t *const data[], const size_t len[],
                      uint8_t (*out)[16])
{
    const kernel_set &k = active();
    size_t i = 0;
    // A lone message gains nothing from a vector kernel, so a last single one goes alone too.
    for (; k.run && n - i >= 2; i += (size_t)k.width) {
        group g;
        uint64_t lo[8], hi[8];
        size_t take = n - i < (size_t)k.width ? n - i : (size_t)k.width;
        make_group(&g, k.width, data + i, len + i, take);
        k.run(key, &g, lo, hi);
        for (size_t l = 0; l < take; l++) {
            store64_le(out[i + l], lo[l]);
            store64_le(out[i + l] + 8, hi[l]);
        }
        qix_wipe(&g, sizeof g);
        if (take < (size_t)k.width) {
            i += take;
            break;
        }
    }
    for (; i < n; i++)
        hash1(key, data[i], len[i], out[i]);
}

// Tests only: uses kernel set `set` (0 all, 1 without AVX-512, 2 scalar), so that every path
// can be checked on one machine.
void qix_siphash_test_kernels(int set) { active() = pick(set); }
