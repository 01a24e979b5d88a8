// Children of the tray: the console program run with its output on a pipe, under a deadline.
//
// The child gets a process group of its own. Its output is read until the pipe ends or the child
// has ended (what the pipe holds then is still read): a daemon or a browser that the command
// started may keep the pipe open for hours, and the action must not wait for it. A child still
// running at the deadline is killed with its whole group, grandchildren included.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tray.h"

extern char **environ;

constexpr size_t READ_PIECE_BYTES = 512;
constexpr int NO_PIDFD_SLICE_MS = 50; // how often the child is looked at without a pidfd

namespace {

struct sink {
    char *out;
    size_t size, len;
};

// Reads what the pipe holds now; 1 at its end, 0 when it would block, -1 on an error.
int read_some(int fd, sink *s)
{
    char piece[READ_PIECE_BYTES];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n == 0)
            return 1;
        if (n < 0)
            return errno == EINTR ? 0 : errno == EAGAIN ? 0 : -1;
        size_t keep = s->size > s->len + 1 ? s->size - 1 - s->len : 0;
        if (keep > (size_t)n)
            keep = (size_t)n;
        memcpy(s->out + s->len, piece, keep);
        s->len += keep;
    }
}

int spawn(const char *const *argv, int out_fd, pid_t *pid)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_init(&attr);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE); // the tray ignores it; the child must not inherit that
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    char *const *args = const_cast<char *const *>(argv);
    int rc = strchr(argv[0], '/') ? posix_spawn(pid, argv[0], &fa, &attr, args, environ)
                                   : posix_spawnp(pid, argv[0], &fa, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? 0 : -1;
}

// Whether the child has ended, without reaping it.
bool ended(pid_t pid)
{
    siginfo_t si{};
    return waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

} // namespace

int tray_run(const char *const *argv, char *out, size_t size, int deadline_ms)
{
    if (size)
        out[0] = 0;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid;
    if (spawn(argv, p[1], &pid) != 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    close(p[1]);
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    sink s{out, size, 0};
    int64_t deadline = tray_ms() + deadline_ms;
    bool pipe_open = true, child_done = false;
    while (!child_done) {
        int64_t left = deadline - tray_ms();
        if (left <= 0) {
            kill(-pid, SIGKILL); // the child and everything it started in its group
            break;
        }
        pollfd pf[2] = {{pipe_open ? p[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int wait_ms = pidfd < 0 ? NO_PIDFD_SLICE_MS : left > 1000000 ? 1000000 : (int)left;
        if (poll(pf, 2, wait_ms) < 0 && errno != EINTR)
            break;
        if (pipe_open && (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) && read_some(p[0], &s) != 0)
            pipe_open = false;
        child_done = pidfd >= 0 ? (pf[1].revents & POLLIN) != 0 : ended(pid);
    }
    // What the pipe holds now is the child's last output; a grandchild's later writes are not
    // waited for.
    if (pipe_open)
        read_some(p[0], &s);
    close(p[0]);
    if (pidfd >= 0)
        close(pidfd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (size)
        out[s.len] = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

int tray_spawn(const char *const *argv)
{
    // Two forks: the grandchild runs on in a session of its own, and the tray never holds a
    // child that nobody reaps.
    pid_t mid = fork();
    if (mid < 0)
        return -1;
    if (mid == 0) {
        if (fork() != 0)
            _exit(0);
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int st = 0;
    while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}
