// GF(2^8) arithmetic and the block code of forward error correction.
//
// The tables follow from the polynomial 0x11d and the generator 2 and are built at compile
// time: gf_exp holds the 255-cycle twice so that the sum of two logarithms indexes it directly.
// Row operations (dst ^= c x src) go through gf_mul_add, which picks a vector kernel when the
// machine has one (anl_fec_gf_x86.cpp) and otherwise multiplies through a 256-byte product row.
#include <cstring>

#include "anliu/anl_fec.h"

namespace {

struct gf_tables {
    uint8_t exp[512];
    // Zero has no logarithm: log[0] stays 0, the same as log[1], so each lookup has to rule out a
    // zero operand first.
    uint8_t log[256];
    uint8_t coef[FEC_MAX_REPAIR][FEC_MAX_SRC];
};

constexpr gf_tables make_tables()
{
    gf_tables t{};
    uint32_t x = 1;
    for (uint32_t i = 0; i < 255; i++) {
        t.exp[i] = t.exp[i + 255] = (uint8_t)x;
        t.log[x] = (uint8_t)i;
        x <<= 1;
        if (x & 0x100)
            x ^= 0x11d;
    }
    t.exp[510] = t.exp[0];
    t.exp[511] = t.exp[1];
    for (uint32_t r = 0; r < FEC_MAX_REPAIR; r++)
        for (uint32_t i = 0; i < FEC_MAX_SRC; i++)
            t.coef[r][i] = t.exp[255 - t.log[(64 + r) ^ i]];
    return t;
}

constexpr gf_tables GF = make_tables();
static_assert(GF.exp[8] == 0x1d, "x^8 reduces by the polynomial 0x11d");

void xor_bytes(uint8_t *dst, const uint8_t *src, size_t len)
{
    size_t i = 0;
    // memcpy lets the word steps work at any alignment. A length of 29 goes as one step of 16, one
    // of 8 and 5 single bytes.
    for (; i + 16 <= len; i += 16) {
        uint64_t a[2], b[2];
        memcpy(a, dst + i, 16);
        memcpy(b, src + i, 16);
        a[0] ^= b[0];
        a[1] ^= b[1];
        memcpy(dst + i, a, 16);
    }
    for (; i + 8 <= len; i += 8) {
        uint64_t a, b;
        memcpy(&a, dst + i, 8);
        memcpy(&b, src + i, 8);
        a ^= b;
        memcpy(dst + i, &a, 8);
    }
    for (; i < len; i++)
        dst[i] ^= src[i];
}

// c must not be 0, which gf_mul_add has already filtered out: with log[0] = 0 the row would
// multiply by 1 instead. Filling the row costs 255 lookups whatever the length, so short runs go
// through gf_mul_add_ref.
void mul_add_table(uint8_t *dst, const uint8_t *src, size_t len, uint8_t c)
{
    uint8_t row[256];
    uint32_t lc = GF.log[c];
    row[0] = 0;
    for (uint32_t v = 1; v < 256; v++)
        row[v] = GF.exp[lc + GF.log[v]];
    for (size_t i = 0; i < len; i++)
        dst[i] ^= row[src[i]];
}

} // namespace

// A vector kernel of the split-nibble kind, or null; defined beside the kernels themselves.
typedef void (*gf_kernel_fn)(uint8_t *dst, const uint8_t *src, size_t len, const uint8_t lo[16],
                             const uint8_t hi[16]);
gf_kernel_fn gf_pick_kernel();

// Two logarithms add up to at most 508, which stays inside the doubled table, so no reduction
// modulo 255 is needed.
uint8_t gf_mul(uint8_t a, uint8_t b) { return a && b ? GF.exp[GF.log[a] + GF.log[b]] : 0; }
// The inverse of 2^k is 2^(255 - k). For a = 1 the index is 255, the start of the second cycle,
// which again gives 1.
uint8_t gf_inv(uint8_t a) { return GF.exp[255 - GF.log[a]]; }
uint8_t fec_coef(uint32_t r, uint32_t i) { return GF.coef[r][i]; }

void gf_mul_add_ref(uint8_t *dst, const uint8_t *src, size_t len, uint8_t c)
{
    for (size_t i = 0; i < len; i++)
        dst[i] ^= gf_mul(c, src[i]);
}

void gf_mul_add(uint8_t *dst, const uint8_t *src, size_t len, uint8_t c)
{
    // The kernel is picked once, on the first call, and kept for the life of the process.
    static const gf_kernel_fn kernel = gf_pick_kernel();
    if (c == 0 || len == 0)
        return;
    if (c == 1) {
        xor_bytes(dst, src, len);
        return;
    }
    if (!kernel || len < 32) {
        if (len < 64)
            gf_mul_add_ref(dst, src, len, c);
        else
            mul_add_table(dst, src, len, c);
        return;
    }
    // Multiplication distributes over XOR, so c x v is lo[v & 15] ^ hi[v >> 4] and two 16-entry
    // tables cover all bytes. With c = 2 and v = 0xa7: 0x0e ^ 0x5d = 0x53.
    uint8_t lo[16], hi[16];
    for (uint32_t v = 0; v < 16; v++) {
        lo[v] = gf_mul(c, (uint8_t)v);
        hi[v] = gf_mul(c, (uint8_t)(v << 4));
    }
    kernel(dst, src, len, lo, hi);
}

int gf_invert(uint8_t *m, uint32_t n)
{
    uint8_t inv[FEC_MAX_REPAIR * FEC_MAX_REPAIR];
    // inv has room for 16 x 16 entries, so a larger n must be refused before anything is written.
    if (n == 0 || n > FEC_MAX_REPAIR)
        return -1;
    memset(inv, 0, (size_t)n * n);
    for (uint32_t i = 0; i < n; i++)
        inv[i * n + i] = 1;
    for (uint32_t col = 0; col < n; col++) {
        // Field arithmetic is exact, so any nonzero pivot will do; there is no need to look for
        // the largest.
        uint32_t piv = col;
        while (piv < n && m[piv * n + col] == 0)
            piv++;
        if (piv == n)
            return -1;
        if (piv != col)
            for (uint32_t j = 0; j < n; j++) {
                uint8_t t = m[col * n + j];
                m[col * n + j] = m[piv * n + j];
                m[piv * n + j] = t;
                t = inv[col * n + j];
                inv[col * n + j] = inv[piv * n + j];
                inv[piv * n + j] = t;
            }
        // f is read before the scaling loop, which overwrites the pivot with 1.
        uint8_t f = gf_inv(m[col * n + col]);
        for (uint32_t j = 0; j < n; j++) {
            m[col * n + j] = gf_mul(m[col * n + j], f);
            inv[col * n + j] = gf_mul(inv[col * n + j], f);
        }
        // Rows above the pivot are cleared as well as those below, so m ends as the identity and
        // no back substitution follows. g is a copy because the inner loop zeroes its source.
        for (uint32_t row = 0; row < n; row++) {
            uint8_t g = m[row * n + col];
            if (row == col || g == 0)
                continue;
            for (uint32_t j = 0; j < n; j++) {
                m[row * n + j] ^= gf_mul(g, m[col * n + j]);
                inv[row * n + j] ^= gf_mul(g, inv[col * n + j]);
            }
        }
    }
    memcpy(m, inv, (size_t)n * n);
    return 0;
}

void fec_encode(uint8_t *out, uint32_t r, const uint8_t *const *src, const uint32_t *len, uint32_t n,
                uint32_t sym_len)
{
    // Repairs accumulate by XOR, so out must start at zero. A source shorter than sym_len simply
    // stops contributing, which equals padding it with zeros.
    memset(out, 0, sym_len);
    for (uint32_t i = 0; i < n; i++)
        gf_mul_add(out, src[i], len[i] < sym_len ? len[i] : sym_len, GF.coef[r][i]);
}

int fec_recover(uint32_t n, const uint8_t *const *src, const uint32_t *len, const uint32_t *miss, uint32_t k,
                const uint32_t *rows, uint8_t *const *rep, uint32_t sym_len, uint8_t *const *out)
{
    if (k == 0 || k > FEC_MAX_REPAIR || n > FEC_MAX_SRC)
        return -1;
    uint8_t m[FEC_MAX_REPAIR * FEC_MAX_REPAIR];
    for (uint32_t a = 0; a < k; a++)
        for (uint32_t b = 0; b < k; b++)
            m[a * k + b] = GF.coef[rows[a]][miss[b]];
    if (gf_invert(m, k) < 0)
        return -1;
    // Take the known sources out of every repair: what is left is the missing part alone.
    for (uint32_t i = 0; i < n; i++) {
        if (!src[i])
            continue;
        if (len[i] > sym_len)
            return -1;
        for (uint32_t a = 0; a < k; a++)
            gf_mul_add(rep[a], src[i], len[i], GF.coef[rows[a]][i]);
    }
    // Each missing source is a row of the inverse times the reduced repairs. Every repair is read
    // again for each b, so out must not overlap rep. With k = 1 this is just the repair divided by
    // its coefficient.
    for (uint32_t b = 0; b < k; b++) {
        memset(out[b], 0, sym_len);
        for (uint32_t a = 0; a < k; a++)
            gf_mul_add(out[b], rep[a], sym_len, m[b * k + a]);
    }
    return 0;
}

// ---- source symbols ----------------------------------------------------------------------

uint32_t fec_sym_build(uint8_t *out, uint32_t frag, uint8_t flags, uint32_t frame_no, const uint8_t *payload,
                       uint32_t len)
{
    uint32_t n = 0;
    out[n++] = (uint8_t)((frag < 31 ? frag : 31) | (flags & 0x60));
    if (frag >= 31) {
        // Low seven bits go first, with bit 7 set while more follow. Fragment 200 leaves 169,
        // written as 0xa9 0x01; fragment 31 still writes one byte, 0, since the parser expects it.
        uint32_t v = frag - 31;
        while (v >= 128) {
            out[n++] = (uint8_t)(v | 128);
            v >>= 7;
        }
        out[n++] = (uint8_t)v;
    }
    if (flags & 0x40) {
        out[n++] = (uint8_t)frame_no;
        out[n++] = (uint8_t)(frame_no >> 8);
    }
    out[n++] = (uint8_t)len;
    out[n++] = (uint8_t)(len >> 8);
    if (len)
        memcpy(out + n, payload, len);
    return n + len;
}

// The payload pointer in v refers into sym, so it is good only while that buffer is kept
// unchanged. After -1, v may be partly filled.
int fec_sym_parse(const uint8_t *sym, uint32_t sym_len, fec_sym_view *v)
{
    if (sym_len < 3)
        return -1;
    uint32_t off = 1;
    v->flags = sym[0] & 0x60;
    v->frag = sym[0] & 0x1f;
    if (v->frag == 31) {
        uint32_t x = 0, i = 0;
        for (;; i++) {
            // A fourth extension byte is refused, which also keeps the shift at 14 or less.
            if (i == 3 || off >= sym_len)
                return -1;
            uint8_t b = sym[off++];
            x |= (uint32_t)(b & 127) << (7 * i);
            if (!(b & 128))
                break;
        }
        if (x > 32767 - 31)
            return -1;
        v->frag = 31 + x;
    }
    v->frame_no = 0;
    if (v->flags & 0x40) {
        // off never passes sym_len, so this unsigned difference cannot wrap.
        if (sym_len - off < 2)
            return -1;
        v->frame_no = sym[off] | (uint32_t)sym[off + 1] << 8;
        off += 2;
    } else if (v->flags) {
        return -1; // a key-frame mark without a frame start is never written
    }
    if (sym_len - off < 2)
        return -1;
    v->len = sym[off] | (uint32_t)sym[off + 1] << 8;
    off += 2;
    if (v->len > sym_len - off)
        return -1;
    v->payload = sym + off;
    return 0;
}

// ---- loss arithmetic -----------------------------------------------------------------------

uint64_t fec_binom_at_most(uint32_t n, uint32_t k, uint32_t p, uint32_t max_terms)
{
    // When everything is lost, at most k losses holds only for k >= n. Returning here also keeps q
    // above zero for the division below.
    if (p >= 65536)
        return k >= n ? 1ull << 32 : 0;
    uint64_t q = 65536 - p;
    uint64_t x = 1ull << 32;
    // x becomes the chance of no loss, q^n, and stays at or below 2^32, so the product with q fits
    // 64 bits.
    for (uint32_t i = 0; i < n; i++)
        x = x * q >> 16;
    uint64_t sum = x;
    uint32_t last = k < n ? k : n;
    // Stopping early leaves out positive terms, so the result is then an underestimate.
    if (last > max_terms)
        last = max_terms;
    for (uint32_t i = 1; i <= last; i++) {
        // Each term follows from the one before by (n - i + 1) / i x p / q. For n = 2, k = 1, p =
        // 32768: x starts at 2^30, the next term is 2^31, and the sum is 0.75 x 2^32.
        x = x * (n - i + 1) / i * p / q;
        sum += x;
    }
    return sum;
}
