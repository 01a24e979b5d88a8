// IPv4, TCP and UDP packets built and read by hand for the TUN engine's tests: a local
// application's side of the interface, in memory.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace tunpkt {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

// Adds big-endian words to s without folding, so a sum can go on over several pieces. Only the
// last piece may have an odd length, as its final byte counts as the high half of a word. The 32
// bits suffice: 65535 bytes are at most 32768 words, under 2^31 in sum.
inline uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += load16_be(p + i);
    if (n & 1)
        s += (uint32_t)p[n - 1] << 8;
    return s;
}

// Loops because adding the carry can carry again: 0x2fffe gives 0x10000, then 1, and the result is
// 0xfffe. Over data that includes its own correct checksum the result is 0, which parse relies on.
inline uint16_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

// Addresses are in host order. l4 must reach past its checksum field, 18 bytes for TCP and 8 for
// UDP; any protocol but 6 is treated as UDP.
inline Bytes ip4(uint8_t proto, uint32_t src, uint32_t dst, const Bytes &l4)
{
    Bytes p(20 + l4.size());
    p[0] = 0x45;
    store16_be(&p[2], (uint16_t)p.size());
    p[8] = 64;
    p[9] = proto;
    store32_be(&p[12], src);
    store32_be(&p[16], dst);
    // Comes after the other header fields are set, with its own field still zero from the vector.
    store16_be(&p[10], fold(sum16(p.data(), 20)));
    memcpy(p.data() + 20, l4.data(), l4.size());
    // The transport checksum over the pseudo-header.
    uint32_t s = sum16(&p[12], 8) + proto + (uint32_t)l4.size();
    // The checksum lies 16 bytes into a TCP header and 6 into a UDP one, after the 20 bytes of IP.
    size_t at = proto == 6 ? 36 : 26;
    store16_be(&p[at], 0);
    uint16_t c = fold(sum16(p.data() + 20, l4.size(), s));
    // In UDP a zero means no checksum, so a computed zero is sent as 0xffff, its equal in one's
    // complement.
    store16_be(&p[at], proto == 17 && c == 0 ? 0xffff : c);
    return p;
}

inline Bytes tcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq,
                 uint32_t ack, uint8_t flags, const std::string &data = "", uint16_t win = 65535)
{
    // A SYN has 4 bytes of MSS option, so its offset byte is 0x60 (six words) instead of 0x50.
    size_t hl = (flags & SYN) ? 24 : 20;
    Bytes t(hl + data.size());
    store16_be(&t[0], sport);
    store16_be(&t[2], dport);
    store32_be(&t[4], seq);
    store32_be(&t[8], ack);
    t[12] = (uint8_t)((hl / 4) << 4);
    t[13] = flags;
    store16_be(&t[14], win);
    if (flags & SYN) { // MSS 1460
        t[20] = 2;
        t[21] = 4;
        store16_be(&t[22], 1460);
    }
    memcpy(t.data() + hl, data.data(), data.size());
    return ip4(6, src, dst, t);
}

inline Bytes udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string &data)
{
    Bytes u(8 + data.size());
    store16_be(&u[0], sport);
    store16_be(&u[2], dport);
    store16_be(&u[4], (uint16_t)u.size());
    memcpy(u.data() + 8, data.data(), data.size());
    return ip4(17, src, dst, u);
}

// A packet the stack wrote, read back. ok is false for anything but well-formed IPv4 TCP or UDP.
struct Seg {
    bool ok = false;
    uint8_t proto = 0;
    uint32_t src = 0, dst = 0;
    // frag is the raw field, flags and offset together.
    uint16_t sport = 0, dport = 0, frag = 0, id = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    std::string data;
};

// The transport checksum is not verified, and fields may be filled in although ok is false.
inline Seg parse(const Bytes &p)
{
    Seg s;
    if (p.size() < 20 || (p[0] >> 4) != 4)
        return s;
    size_t hl = (size_t)(p[0] & 15) * 4, len = load16_be(&p[2]);
    // The length tests come first, so the sum stays inside the packet. Bytes past len are ignored.
    if (len > p.size() || hl > len || fold(sum16(p.data(), hl)) != 0)
        return s;
    s.proto = p[9];
    s.src = load32_be(&p[12]);
    s.dst = load32_be(&p[16]);
    s.id = load16_be(&p[4]);
    s.frag = load16_be(&p[6]);
    // The offset or the more-fragments bit marks a fragment; don't-fragment alone does not. Ports
    // stay 0, and a first fragment's data includes its transport header.
    if ((s.frag & 0x1fff) != 0 || (s.frag & 0x2000)) { // a fragment: raw payload
        s.data.assign(p.begin() + (long)hl, p.begin() + (long)len);
        s.ok = true;
        return s;
    }
    const uint8_t *l4 = p.data() + hl;
    size_t n = len - hl;
    if (s.proto == 6 && n >= 20) {
        size_t thl = (size_t)(l4[12] >> 4) * 4;
        if (thl < 20 || thl > n)
            return s;
        s.sport = load16_be(l4);
        s.dport = load16_be(l4 + 2);
        s.seq = load32_be(l4 + 4);
        s.ack = load32_be(l4 + 8);
        s.flags = l4[13];
        s.data.assign((const char *)l4 + thl, n - thl);
        s.ok = true;
    } else if (s.proto == 17 && n >= 8) {
        s.sport = load16_be(l4);
        s.dport = load16_be(l4 + 2);
        s.data.assign((const char *)l4 + 8, n - 8);
        s.ok = true;
    }
    return s;
}

inline uint32_t addr(int a, int b, int c, int d) { return (uint32_t)(a << 24 | b << 16 | c << 8 | d); }

} // namespace tunpkt
