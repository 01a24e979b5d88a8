/* The program's side of lwIP: clock, assertion hook and random source. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <sodium.h>

#include "lwip/arch.h"
#include "lwip/sys.h"

u32_t sys_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Computed in 64 bits, then cut to 32, so the clock wraps about every 49.7 days; 5 s and
       250000000 ns give 5250. */
    return (u32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void qix_lwip_assert(const char *msg, const char *file, int line)
{
    fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", msg, file, line);
    /* Returning would let lwIP run on past the failed check. */
    abort();
}

unsigned int qix_lwip_rand(void)
{
    return (unsigned int)randombytes_random();
}
