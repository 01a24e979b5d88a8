// The web console's files are kept gzip-compressed; a client that does not accept gzip gets
// them decompressed here. A small inflate (RFC 1951) behind the gzip member's header and trailer
// (RFC 1952): stored, fixed and dynamic Huffman blocks, every read bounded by the input, the
// output bounded by a limit, the length and CRC-32 of the trailer checked.
#include "ctl.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Turns one gzip member held in memory back into plain bytes and refuses malformed or oversized
// input. qix_gunzip steps over the header, then runs block after block on one inflater, which
// carries the read position, the leftover bits and the output. The two compressed block kinds
// differ only in where their Huffman tables come from; codes decodes both. Running out of input
// sets a flag that is never cleared, so several reads can be made before it is tested once.
constexpr int MAX_BITS = 15;
constexpr int MAX_LCODES = 286, MAX_DCODES = 30, FIX_LCODES = 288;

struct inflater {
    const uint8_t *in;
    size_t len, pos;
    uint32_t bitbuf;
    int bitcnt;
    std::vector<uint8_t> *out;
    size_t limit;
    bool bad;

    // Takes bits lowest first and fetches a byte only when short, so fewer than 8 bits stay
    // buffered between calls. A need of 0 reads nothing and gives 0. A 0 can also mean the input
    // ended, so bad must be tested before the value is trusted.
    int bits(int need)
    {
        uint32_t val = bitbuf;
        while (bitcnt < need) {
            if (pos >= len) {
                bad = true;
                return 0;
            }
            val |= (uint32_t)in[pos++] << bitcnt;
            bitcnt += 8;
        }
        bitbuf = val >> need;
        bitcnt -= need;
        return (int)(val & ((1u << need) - 1));
    }
};

// count[n] is the number of codes n bits long; symbol lists the coded symbols by code length, then
// by value.
struct huffman {
    short count[MAX_BITS + 1];
    short symbol[FIX_LCODES];
};

// Canonical code lengths into a decoding table; 0 when complete or incomplete but usable,
// negative when over-subscribed.
int construct(huffman *h, const short *length, int n)
{
    memset(h->count, 0, sizeof h->count);
    for (int s = 0; s < n; s++)
        h->count[length[s]]++;
    // With no codes at all this counts as usable, as a block of literals needs no distances;
    // decode then fails on any attempt to use the table.
    if (h->count[0] == n)
        return 0;
    // left counts the unused codes at each length: 30 codes of 5 bits leave 32 - 30 = 2 there,
    // which doubles with each further length.
    int left = 1;
    for (int len = 1; len <= MAX_BITS; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0)
            return left;
    }
    short offs[MAX_BITS + 1];
    offs[1] = 0;
    for (int len = 1; len < MAX_BITS; len++)
        offs[len + 1] = (short)(offs[len] + h->count[len]);
    for (int s = 0; s < n; s++)
        if (length[s] != 0)
            h->symbol[offs[length[s]]++] = (short)s;
    return left;
}

// Grows the code bit by bit, while first is the lowest code of the current length and index its
// place in symbol. In the fixed table 24 codes have 7 bits, so at 8 bits first is 48 and index 24:
// code 48 gives symbol[24], which is literal 0.
int decode(inflater *s, const huffman *h)
{
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_BITS; len++) {
        code |= s->bits(1);
        if (s->bad)
            return -1;
        int count = h->count[len];
        if (code - count < first)
            return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

bool put(inflater *s, uint8_t b)
{
    if (s->out->size() >= s->limit)
        return false;
    s->out->push_back(b);
    return true;
}

const short LBASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const short LEXT[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const short DBASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const short DEXT[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool codes(inflater *s, const huffman *lencode, const huffman *distcode)
{
    for (;;) {
        int sym = decode(s, lencode);
        if (sym < 0)
            return false;
        if (sym < 256) {
            if (!put(s, (uint8_t)sym))
                return false;
        } else if (sym == 256) {
            return true;
        } else {
            // Length symbol 265 becomes 8: base 11 plus one extra bit, so 11 or 12 bytes. Symbols
            // 286 and 287 have fixed codes but no length, hence the check.
            sym -= 257;
            if (sym >= 29)
                return false;
            int len = LBASE[sym] + s->bits(LEXT[sym]);
            int ds = decode(s, distcode);
            if (ds < 0 || ds >= 30)
                return false;
            size_t dist = (size_t)(DBASE[ds] + s->bits(DEXT[ds]));
            // One test covers both extra-bit reads above, and a distance may not reach back before
            // the start of the output.
            if (s->bad || dist > s->out->size())
                return false;
            // Must go byte by byte with the size read afresh, because the copy may overlap what it
            // writes: distance 1 with length 5 repeats the last byte five times.
            while (len--)
                if (!put(s, (*s->out)[s->out->size() - dist]))
                    return false;
        }
    }
}

bool stored(inflater *s)
{
    // Stored data starts on a byte boundary. Only the rest of the current byte is dropped, as bits
    // never buffers a whole unused one.
    s->bitbuf = 0;
    s->bitcnt = 0;
    if (s->pos + 4 > s->len)
        return false;
    unsigned len = s->in[s->pos] | (s->in[s->pos + 1] << 8);
    unsigned nlen = s->in[s->pos + 2] | (s->in[s->pos + 3] << 8);
    s->pos += 4;
    if (len != (~nlen & 0xffff) || s->pos + len > s->len)
        return false;
    while (len--)
        if (!put(s, s->in[s->pos++]))
            return false;
    return true;
}

struct fixed_tables {
    huffman lencode, distcode;
    fixed_tables()
    {
        short lengths[FIX_LCODES];
        int sym = 0;
        for (; sym < 144; sym++)
            lengths[sym] = 8;
        for (; sym < 256; sym++)
            lengths[sym] = 9;
        for (; sym < 280; sym++)
            lengths[sym] = 7;
        for (; sym < FIX_LCODES; sym++)
            lengths[sym] = 8;
        construct(&lencode, lengths, FIX_LCODES);
        for (sym = 0; sym < MAX_DCODES; sym++)
            lengths[sym] = 5;
        construct(&distcode, lengths, MAX_DCODES);
    }
};

bool fixed(inflater *s)
{
    static const fixed_tables t; // made once, before any thread reads it
    return codes(s, &t.lencode, &t.distcode);
}

bool dynamic(inflater *s)
{
    // The order in which the lengths of the code-length codes are sent; those not sent must be set
    // to 0, since the array starts uninitialised.
    static const short order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    short lengths[MAX_LCODES + MAX_DCODES];
    int nlen = s->bits(5) + 257, ndist = s->bits(5) + 1, ncode = s->bits(4) + 4;
    if (s->bad || nlen > MAX_LCODES || ndist > MAX_DCODES)
        return false;
    int index = 0;
    for (; index < ncode; index++)
        lengths[order[index]] = (short)s->bits(3);
    for (; index < 19; index++)
        lengths[order[index]] = 0;
    huffman lencode, distcode;
    if (s->bad || construct(&lencode, lengths, 19) != 0)
        return false;
    // Literal and distance lengths form one run, so a repeat may cross from the first set into the
    // second. lencode serves here for the code lengths and is rebuilt afterwards.
    for (index = 0; index < nlen + ndist;) {
        int sym = decode(s, &lencode);
        if (sym < 0)
            return false;
        if (sym < 16) {
            lengths[index++] = (short)sym;
            continue;
        }
        short len = 0;
        int rep;
        if (sym == 16) {
            if (index == 0)
                return false;
            len = lengths[index - 1];
            rep = 3 + s->bits(2);
        } else if (sym == 17) {
            rep = 3 + s->bits(3);
        } else {
            rep = 11 + s->bits(7);
        }
        if (s->bad || index + rep > nlen + ndist)
            return false;
        while (rep--)
            lengths[index++] = len;
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0)
        return false;
    int err = construct(&lencode, lengths, nlen);
    // An incomplete set passes only when exactly one symbol has a code.
    if (err < 0 || (err > 0 && nlen - lencode.count[0] != 1))
        return false;
    err = construct(&distcode, lengths + nlen, ndist);
    if (err < 0 || (err > 0 && ndist - distcode.count[0] != 1))
        return false;
    return codes(s, &lencode, &distcode);
}

uint32_t crc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        // The subtraction gives an all-ones mask when the low bit is set and zero otherwise,
        // replacing a branch.
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

} // namespace

// Returns 0 or -1. After a failure out may hold part of the data, so callers must not use it.
int qix_gunzip(const uint8_t *in, size_t len, std::vector<uint8_t> *out, size_t limit)
{
    out->clear();
    // The member's header: magic, deflate, flags, then the optional fields the flags name.
    if (len < 18 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8 || (in[3] & 0xe0))
        return -1;
    uint8_t flags = in[3];
    size_t pos = 10;
    if (flags & 4) { // FEXTRA
        if (pos + 2 > len)
            return -1;
        pos += 2 + (size_t)(in[pos] | (in[pos + 1] << 8));
    }
    for (int f : {8, 16}) // FNAME, FCOMMENT: texts ended by a zero byte
        if (flags & f) {
            while (pos < len && in[pos])
                pos++;
            pos++;
        }
    if (flags & 2) // FHCRC
        pos += 2;
    // The skips above may run past the end; this catches them before pos is used.
    if (pos + 8 > len)
        return -1;
    // The trailer is kept out of the inflater's input, so no block can read into it.
    inflater s{in, len - 8, pos, 0, 0, out, limit, false};
    int last;
    do {
        last = s.bits(1);
        int type = s.bits(2);
        bool ok = !s.bad && (type == 0   ? stored(&s)
                             : type == 1 ? fixed(&s)
                             : type == 2 ? dynamic(&s)
                                         : false);
        if (!ok || s.bad)
            return -1;
    } while (!last);
    const uint8_t *t = in + len - 8;
    uint32_t want_crc = (uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24;
    uint32_t want_len = (uint32_t)t[4] | (uint32_t)t[5] << 8 | (uint32_t)t[6] << 16 | (uint32_t)t[7] << 24;
    // The blocks must end right at the trailer, so stray bytes or a second member are refused.
    if (s.pos != s.len || want_len != (uint32_t)out->size() || want_crc != crc32(out->data(), out->size()))
        return -1;
    return 0;
}
