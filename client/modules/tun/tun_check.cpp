// The checks of a packet read from the device before the stack sees it. The stack drops a packet
// that fails its own checks without a word (its input still reports success and its counters
// are compiled out), so such a packet would count as received. Here it counts as dropped.
//
// IPv4 only (the stack is built without IPv6): version 4; a header of 20 to 60 bytes within the
// total length; the total length within what was read (bytes past it are cut); the header
// checksum. For a whole datagram (not a fragment) also its transport: a TCP header whose data
// offset lies within the datagram, or a UDP length equal to the datagram's payload; and the
// transport checksum over the pseudo-header (a UDP checksum of 0 means none was sent). The
// stack checks a fragmented datagram's transport itself, once reassembled.
#include <cstring>

#include "lwip/prot/ip.h"
#include "platform/bytes.h"
#include "tun_internal.h"

namespace {

constexpr size_t IP_HDR_MIN = 20, TCP_HDR_MIN = 20, UDP_HDR = 8;

uint32_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return s;
}

// The ones' complement sum of the pseudo-header and the transport bytes is all ones.
bool transport_sum_ok(const uint8_t *ip, size_t hl, size_t tl, uint8_t proto)
{
    uint8_t pseudo[12] = {};
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = proto;
    store16_be(pseudo + 10, (uint16_t)tl);
    uint32_t s = (uint32_t)qix_lwip_chksum(pseudo, sizeof pseudo) + qix_lwip_chksum(ip + hl, (int)tl);
    return fold(s) == 0xffff;
}

bool transport_ok(const uint8_t *p, size_t hl, size_t tl, uint8_t proto)
{
    const uint8_t *l4 = p + hl;
    if (proto == IP_PROTO_TCP) {
        if (tl < TCP_HDR_MIN)
            return false;
        size_t doff = (size_t)(l4[12] >> 4) * 4;
        if (doff < TCP_HDR_MIN || doff > tl)
            return false;
    } else if (proto == IP_PROTO_UDP) {
        if (tl < UDP_HDR || load16_be(l4 + 4) != tl)
            return false;
        if (load16_be(l4 + 6) == 0)
            return true;
    } else {
        return true; // not carried: the routing check drops it
    }
    return transport_sum_ok(p, hl, tl, proto);
}

} // namespace

int tun_packet_sound(const uint8_t *p, size_t n, int *whole)
{
    *whole = 0;
    if (n < IP_HDR_MIN || (p[0] >> 4) != 4)
        return -1;
    size_t hl = (size_t)(p[0] & 15) * 4;
    size_t tot = load16_be(p + 2);
    if (hl < IP_HDR_MIN || tot < hl || tot > n)
        return -1;
    if (fold(qix_lwip_chksum(p, (int)hl)) != 0xffff)
        return -1;
    if ((load16_be(p + 6) & 0x3fff) != 0) // more fragments, or an offset
        return (int)tot;
    if (!transport_ok(p, hl, tot - hl, p[9]))
        return -1;
    *whole = 1;
    return (int)tot;
}
