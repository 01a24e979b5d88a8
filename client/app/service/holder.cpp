// The qix that holds a data folder: the daemon of "run" and "listen" locks DIR/qix.lock for its
// whole life and writes into it its process id and, on a second line, when that process started
// (svc_folder_lock_text). One that answers at no control address (a "listen" whose
// configuration sets no control address) is still found so, named by "status" and "restart",
// and ended by "stop":
//   1. the holder is the process that the kernel's lock table names for the file, and only when
//      the file names the same process, started at the same time: a lock taken by anything else
//      is no qix's, and the table keeps naming a locker that has ended while its lock lives on
//      in a descriptor another process inherited, whose id may since be another process's;
//   2. its process is held by a pidfd, and found alive after it was confirmed so, so that what
//      was read of it is its own and a process id used again meanwhile is never signalled;
//   3. all of its user ids are this process's effective user; SIGTERM ends it as "stop" ends a
//      daemon, and the stop waits until it has ended (its process and its lock), within a bound.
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

// The process that the lock file names (its holder wrote its id and start): true with both.
bool written(int fd, pid_t *pid, long long *start)
{
    char text[48] = "";
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    text[n > 0 ? n : 0] = 0;
    char *end = nullptr, *end2 = nullptr;
    long id = strtol(text, &end, 10);
    if (end == text || *end != '\n' || id <= 0)
        return false;
    long long t = strtoll(end + 1, &end2, 10);
    if (end2 == end + 1 || *end2 != '\n' || t < 0)
        return false;
    *pid = (pid_t)id;
    *start = t;
    return true;
}

// The confirmed holder of the lock file open as fd: the lock table names the process that the
// file names, and that process started when the file says. 0 when none does.
pid_t holder_of(int fd)
{
    pid_t pid = app_lock_holder(fd), named = 0;
    long long start = -1;
    if (pid <= 0 || !written(fd, &named, &start) || named != pid)
        return 0;
    return svc_process_started(pid) == start ? pid : 0;
}

// The folder's lock file, read only: its descriptor; -1 when there is none to read (no qix ran
// here), or -2 after a message when this user may not read it (a qix of another user, root's
// say, ran in this folder), as whether a qix holds the folder is then not known.
int open_lock(const app_ctx *ctx, const char *who)
{
    char path[sizeof ctx->data_dir + 16];
    snprintf(path, sizeof path, "%s/qix.lock", ctx->data_dir);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        fprintf(stderr, "%s: %s cannot be read (%s): a qix of another user may hold this folder, "
                        "and whether one runs is not known\n",
                who, path, strerror(errno));
        return -2;
    }
    return fd;
}

// Whether process pid runs as this user: its real, effective and saved user ids (its status,
// which every user may read) all this process's effective one.
bool ours(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", (long)pid);
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    char line[256];
    long real = -1, effective = -1, saved = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Uid: %ld %ld %ld", &real, &effective, &saved) == 3)
            break;
    fclose(f);
    long me = (long)geteuid();
    return real == me && effective == me && saved == me;
}

bool ended(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

} // namespace

long long svc_process_started(pid_t pid)
{
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = 0;
    // The name in parentheses may hold anything: the fields after it start at its last ')'.
    const char *p = strrchr(text, ')');
    for (int field = 2; p && field < 22; field++)
        p = strchr(p + 1, ' ');
    char *end = nullptr;
    long long t = p ? strtoll(p + 1, &end, 10) : -1;
    return p && end != p + 1 && t >= 0 ? t : -1;
}

int svc_folder_lock_text(char *text, size_t size)
{
    long long start = svc_process_started(getpid());
    int n = start >= 0 ? snprintf(text, size, "%ld\n%lld\n", (long)getpid(), start) : -1;
    return n > 0 && (size_t)n < size ? n : -1;
}

pid_t svc_folder_holder(const app_ctx *ctx, const char *who)
{
    int fd = open_lock(ctx, who);
    if (fd < 0)
        return fd == -2 ? -1 : 0;
    pid_t pid = holder_of(fd);
    close(fd);
    return pid;
}

int svc_folder_stop(const app_ctx *ctx)
{
    int fd = open_lock(ctx, "qix stop");
    if (fd < 0)
        return fd == -2 ? 1 : -1;
    pid_t pid = holder_of(fd);
    int pidfd = pid > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
    // Still the holder once its process is held, and alive after that: what was read under its
    // id (its start, its user ids) was that process's own.
    bool confirmed = pidfd >= 0 && holder_of(fd) == pid;
    bool mine = confirmed && ours(pid);
    if (!confirmed || ended(pidfd)) {
        if (pidfd >= 0)
            close(pidfd);
        close(fd);
        return -1;
    }
    int rc = 0;
    if (!mine) {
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
