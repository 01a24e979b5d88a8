// The program's side of lwIP: its clock (the monotonic clock, so that tests drive the stack's
// timers through the clock seam), its assertion hook and its random source.
#include <cstdint>
#include <cstdlib>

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
}
