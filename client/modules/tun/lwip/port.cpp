// The program's side of lwIP: its clock (the monotonic clock, so that tests drive the stack's
// timers through the clock seam), its assertion hook, its random source and its checksum.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/sys.h"

extern "C" {

uint32_t sys_now(void) { return (uint32_t)qix_mono_ms(); }

void qix_lwip_assert(const char *msg, const char *file, int line)
{
    qix_log_at(QIX_LOG_ERROR, file, line, "lwIP: %s", msg);
    abort();
}

unsigned int qix_lwip_rand(void)
{
    uint32_t r = 0;
    qix_random(&r, sizeof r);
    return r;
}

// The ones' complement sum of the bytes read as 16-bit words in memory order from data (a last
// odd byte is the first byte of a word whose second is zero), folded to 16 bits, not inverted.
// Summing the 32-bit halves of 64-bit words into 64 bits and folding at the end gives the same
// sum as adding 16-bit words with end-around carry (2^16 is 1 modulo 2^16 - 1).
unsigned short qix_lwip_chksum(const void *data, int len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t n = len > 0 ? (size_t)len : 0;
    uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        acc += (w & 0xffffffffu) + (w >> 32);
    }
    for (; n >= 2; p += 2, n -= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        acc += w;
    }
    if (n) {
        uint8_t last[2] = {p[0], 0};
        uint16_t w;
        memcpy(&w, last, 2);
        acc += w;
    }
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return (unsigned short)acc;
}
}
