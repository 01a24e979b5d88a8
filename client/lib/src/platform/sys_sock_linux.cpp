// Socket creation and the socket error classes on Linux. Every socket is close-on-exec, so a
// child process never inherits one, and non-blocking unless the caller asks otherwise.
#include "platform/sys.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

constexpr size_t ERR_TEXT_BYTES = 160;

static std::once_flag g_init_once;

int qix_sys_init(void)
{
    // A write to a peer that has gone must fail with EPIPE, not end the process.
    std::call_once(g_init_once, [] { signal(SIGPIPE, SIG_IGN); });
    return 0;
}

int qix_socket(int family, int type, int protocol, int blocking)
{
    qix_sys_init();
    int flags = SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK);
    return socket(family, type | flags, protocol);
}

int qix_accept(int listen_fd)
{
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int qix_set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    if (fl & O_NONBLOCK)
        return 0;
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 ? 0 : -1;
}

static std::atomic<void (*)(int)> g_close_hook{nullptr};

void qix_sock_set_close_hook(void (*hook)(int fd)) { g_close_hook.store(hook); }

void qix_sock_close(int fd)
{
    if (fd < 0)
        return;
    if (auto hook = g_close_hook.load())
        hook(fd);
    close(fd);
}

void qix_sock_set_reset(int fd)
{
    struct linger lg = {1, 0};
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// ---- error classes ------------------------------------------------------------------------

int qix_sock_errno(void) { return errno; }

int qix_sock_again(void)
{
    int e = errno;
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

int qix_sock_inprogress(void)
{
    int e = errno;
    return e == EINPROGRESS || e == EAGAIN || e == EWOULDBLOCK;
}

int qix_sock_in_use(void)
{
    int e = errno;
    return e == EADDRINUSE || e == EACCES;
}

int qix_sock_broken_code(int code)
{
    switch (code) {
    case EBADF:
    case ENOTSOCK:
    case ENETDOWN:
    case ENOTCONN:
    case ESHUTDOWN:
        return 1;
    default:
        return 0;
    }
}

int qix_sock_broken(void) { return qix_sock_broken_code(errno); }

const char *qix_sock_strerror_code(int code)
{
    static thread_local char buf[ERR_TEXT_BYTES];
    int saved = errno;
    char tmp[ERR_TEXT_BYTES];
    const char *text = strerror_r(code, tmp, sizeof tmp); // GNU form: may return a static text
    if (!text || !*text || strncmp(text, "Unknown error", 13) == 0)
        snprintf(buf, sizeof buf, "error %d", code);
    else
        snprintf(buf, sizeof buf, "%s", text);
    buf[strcspn(buf, "\r\n")] = '\0';
    errno = saved;
    return buf;
}

const char *qix_sock_strerror(void) { return qix_sock_strerror_code(errno); }
