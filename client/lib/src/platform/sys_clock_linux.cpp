// Clocks, random bytes, process limits and the environment on Linux.
#include "platform/sys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

// Wraps Linux clocks, sleep, kernel random bytes, the open-file limit and environment tests. The
// three clock readers load one shared atomic pointer per call and fall back to the system clock
// when the table or its slot is null; the other functions keep no state here.
static std::atomic<const qix_clock_src *> g_clock{nullptr};

static int64_t clock_ms(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    // Rounds down to whole milliseconds: 2 s and 1999999 ns give 2001.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Stores only the pointer, so the table must outlive its use; release pairs with the readers'
// acquire, making its fields visible.
void qix_clock_set(const qix_clock_src *src) { g_clock.store(src, std::memory_order_release); }

int64_t qix_mono_ms(void)
{
    const qix_clock_src *c = g_clock.load(std::memory_order_acquire);
    return c && c->mono_ms ? c->mono_ms(c->arg) : clock_ms(CLOCK_MONOTONIC);
}

int64_t qix_boot_ms(void)
{
    const qix_clock_src *c = g_clock.load(std::memory_order_acquire);
    return c && c->boot_ms ? c->boot_ms(c->arg) : clock_ms(CLOCK_BOOTTIME);
}

int64_t qix_unix_ms(void)
{
    const qix_clock_src *c = g_clock.load(std::memory_order_acquire);
    return c && c->unix_ms ? c->unix_ms(c->arg) : clock_ms(CLOCK_REALTIME);
}

void qix_sleep_ms(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into ts, so the retry sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int qix_random(void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fputs("getrandom failed\n", stderr);
            abort();
        }
        // getrandom may return fewer bytes than asked, so the loop continues after those already
        // filled.
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int qix_fd_limit(int wanted)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    if (wanted > 0 && rl.rlim_cur < (rlim_t)wanted) {
        rlim_t want = (rlim_t)wanted;
        // With soft 1024, hard 4096 and wanted 10000, this asks for 4096.
        if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max)
            want = rl.rlim_max;
        struct rlimit nl = {want, rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &nl) == 0)
            rl.rlim_cur = want;
    }
    // Clamps to fit int; an unlimited soft limit returns 0x7fffffff.
    return rl.rlim_cur > (rlim_t)0x7fffffff ? 0x7fffffff : (int)rl.rlim_cur;
}

int64_t qix_firewall_lead_ms(void) { return 0; }

int qix_file_too_open(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    return (st.st_mode & 077) != 0;
}

int qix_env_set(const char *name)
{
    const char *v = getenv(name);
    return v && *v;
}

int qix_env_has(const char *name, const char *text)
{
    const char *v = getenv(name);
    return v && *v && strstr(v, text);
}
