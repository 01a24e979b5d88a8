// The qix that holds a data folder: the daemon of "run" and "listen" locks DIR/qix.lock for its
// whole life and writes its process id into it (daemon.cpp). One that answers at no control
// address (a "listen" whose configuration sets no control address) is still found so, named by
// "status" and "restart", and ended by "stop":
//   1. the holder is the process that the kernel's lock table names for the file, and only when
//      the file names the same process: a lock taken by anything else is no qix's;
//   2. its process is held by a pidfd, and found again as the holder after that, so that a
//      process id used again meanwhile is never signalled;
//   3. it runs as this user; SIGTERM ends it as "stop" ends a daemon, and the stop waits until it
//      has ended (its process and its lock), within a bound.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app.h"
#include "service/service.h"

namespace {

// The process id that the lock file names (its holder wrote it), or 0.
pid_t written_pid(int fd)
{
    char text[24] = "";
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    text[n > 0 ? n : 0] = 0;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    return end != text && (*end == '\n' || *end == 0) && pid > 0 ? (pid_t)pid : 0;
}

// The confirmed holder of the lock file open as fd: the lock table and the file name the same
// process. 0 when none does.
pid_t holder_of(int fd)
{
    pid_t pid = app_lock_holder(fd);
    return pid > 0 && written_pid(fd) == pid ? pid : 0;
}

int open_lock(const app_ctx *ctx)
{
    char path[sizeof ctx->data_dir + 16];
    snprintf(path, sizeof path, "%s/qix.lock", ctx->data_dir);
    return open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// The effective user of process pid (its status, which every user may read), or -1.
long user_of(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", (long)pid);
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char line[256];
    long real = -1, effective = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Uid: %ld %ld", &real, &effective) == 2)
            break;
    fclose(f);
    return effective;
}

bool ended(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

} // namespace

pid_t svc_folder_holder(const app_ctx *ctx)
{
    int fd = open_lock(ctx);
    if (fd < 0)
        return 0;
    pid_t pid = holder_of(fd);
    close(fd);
    return pid;
}

int svc_folder_stop(const app_ctx *ctx)
{
    int fd = open_lock(ctx);
    if (fd < 0)
        return -1;
    pid_t pid = holder_of(fd);
    int pidfd = pid > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
    // Still the holder once its process is held, and alive then: the process of the pidfd is
    // the one that the lock table named.
    if (pidfd < 0 || holder_of(fd) != pid || ended(pidfd)) {
        if (pidfd >= 0)
            close(pidfd);
        close(fd);
        return -1;
    }
    int rc = 0;
    if (user_of(pid) != (long)geteuid()) {
        fprintf(stderr, "qix stop: the qix of %s (process %ld) runs as another user: not ended\n",
                ctx->data_dir, (long)pid);
        rc = 1;
    } else if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
        fprintf(stderr, "qix stop: cannot end the qix of %s (process %ld): %s\n", ctx->data_dir,
                (long)pid, strerror(errno));
        rc = 1;
    } else if ((rc = app_wait_gone(fd, pidfd)) == 0) {
        printf("stopped the qix of %s (process %ld), which answers at no control address\n",
               ctx->data_dir, (long)pid);
    }
    close(pidfd);
    close(fd);
    return rc;
}
