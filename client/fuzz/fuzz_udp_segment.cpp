// How a received message splits into datagrams, with the control messages and flags the kernel
// hands over: the input is [flags u8][message length u16][control bytes]. Bit 0 of flags sets
// MSG_TRUNC; the control area is taken as the kernel would fill it (up to 64 bytes, aligned).
// The split must be all or nothing: a segment size that steps through the message in pieces
// of at most one datagram of ours, or 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "node/core/node.h"
#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    alignas(cmsghdr) uint8_t ctl[64];
    size_t clen = size - 3 < sizeof ctl ? size - 3 : sizeof ctl;
    memcpy(ctl, data + 3, clen);
    msghdr h = {};
    h.msg_control = clen ? ctl : nullptr;
    h.msg_controllen = clen;
    h.msg_flags = (data[0] & 1) ? MSG_TRUNC : 0;
    size_t len = load16_le(data + 1);
    size_t seg = node_udp_segment(&h, len);
    if (!seg)
        return 0;
    if ((h.msg_flags & MSG_TRUNC) || len == 0 || seg > QIX_UDP_DGRAM_MAX || seg > len)
        abort();
    size_t pieces = 0, covered = 0;
    for (size_t off = 0; off < len; off += seg, pieces++)
        covered += len - off < seg ? len - off : seg;
    if (covered != len || pieces != (len + seg - 1) / seg)
        abort();
    return 0;
}
