// The loop's wake primitive on Linux: an eventfd. Any thread adds to its counter; the loop
// polls it for reading and empties it when it is readable.
#include "platform/loop_internal.h"

#include <sys/eventfd.h>
#include <unistd.h>

int loop_wake_open(void) { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void loop_wake_signal(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n; // only a saturated counter refuses, and that already reads as woken
}

void loop_wake_drain(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

void loop_wake_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
