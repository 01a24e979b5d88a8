// From a request target to an open handle inside a share:
//   1. the raw target holds no control byte (400: it would reach a Location header);
//   2. the path before '?' or '#' is percent-decoded; a bad escape, a NUL or 2048 bytes or more
//      give 404 (any other byte may be part of a name, as the folder page lists it);
//   3. it is cut at '/' into segments (empty ones drop out); a segment that begins with '.'
//      gives 404 (".." and the names a folder page leaves out);
//   4. the joined path is resolved beneath the share's root with openat2 and RESOLVE_BENEATH
//      (no symbolic link or ".." can leave it) into an O_PATH handle, which opens nothing;
//      only a regular file or a folder is then opened for reading, through that handle;
//   5. the handle's real path must still lie under the share's real path, byte for byte.
// The share's root is the folder at its path now: it is looked at again before each request
// (and by the child's sweep), so a folder removed and made again is served, and a gone one is
// told as such, not answered with 404 from a handle to a folder that no path names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/log.h"
#include "serve.h"

static int control(unsigned char c) { return c < 0x20 || c == 0x7f; }

int serve_target_read(const char *target, serve_target *t)
{
    memset(t, 0, sizeof *t);
    for (const char *p = target; *p; p++)
        if (control((unsigned char)*p))
            return 400;
    if (target[0] != '/')
        return 404;
    const char *q = strchr(target, '?');
    t->query = q;
    char dec[SERVE_PATH_MAX];
    long dl = qix_text_pct_decode_name(target, strcspn(target, "?#"), dec, sizeof dec);
    if (dl < 0)
        return 404;
    size_t n = (size_t)dl;
    t->slash = n > 0 && dec[n - 1] == '/';
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        while (i < n && dec[i] == '/')
            i++;
        size_t s = i;
        while (i < n && dec[i] != '/')
            i++;
        if (i == s)
            break;
        size_t len = i - s;
        if (dec[s] == '.') // ".", "..", and names a folder page leaves out
            return 404;
        if (out + (out ? 1 : 0) + len > SERVE_PATH_MAX)
            return 404;
        if (out)
            t->rel[out++] = '/';
        t->last = t->rel + out;
        memcpy(t->rel + out, dec + s, len);
        out += len;
        t->nseg++;
    }
    t->rel[out] = 0;
    if (!t->last)
        t->last = t->rel;
    return 0;
}

static int open_beneath(int root, const char *rel, uint64_t flags)
{
    open_how how{};
    how.flags = flags | O_CLOEXEC; // with O_PATH, openat2 takes no other flag
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do
        fd = syscall(SYS_openat2, root, rel[0] ? rel : ".", &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return (int)fd;
}

int serve_inside(const serve_share *sh, int fd)
{
    char link[64], real[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, real, sizeof real - 1);
    if (n <= 0 || (size_t)n >= sizeof real - 1)
        return 0;
    real[n] = 0;
    size_t rl = strlen(sh->real);
    if (strncmp(real, sh->real, rl) != 0)
        return 0;
    if (real[rl] == 0)
        return 1;
    // Under "/" every path continues it; elsewhere the next byte must start a component.
    return (rl > 0 && sh->real[rl - 1] == '/') || real[rl] == '/';
}

// Opens for reading what the O_PATH handle names, the same file whatever the path holds now.
static int reopen(int path_fd, int flags)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", path_fd);
    int fd;
    do
        fd = open(link, flags | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int serve_open(const serve_share *sh, const char *rel, int *fd_out, struct stat *st,
               const char **why)
{
    *why = "not there";
    // A handle that opens nothing: a device node or a FIFO is only looked at, never opened.
    int pfd = open_beneath(sh->root_fd, rel, O_PATH);
    if (pfd < 0) {
        if (errno == EXDEV || errno == ELOOP || errno == EACCES || errno == EPERM)
            *why = "outside the share";
        return -1;
    }
    if (fstat(pfd, st) != 0 || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
        *why = "not a file or a folder";
        close(pfd);
        return -1;
    }
    if (!serve_inside(sh, pfd)) {
        QIX_LOGW("files %s: %s: it moved out of the share while being opened", sh->name, rel);
        *why = "outside the share";
        close(pfd);
        return -1;
    }
    int fd = reopen(pfd, S_ISDIR(st->st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK);
    close(pfd);
    struct stat again;
    if (fd < 0 || fstat(fd, &again) != 0 || again.st_dev != st->st_dev ||
        again.st_ino != st->st_ino) {
        *why = fd < 0 ? "cannot be read" : "not a file or a folder";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *st = again;
    *fd_out = fd;
    return 0;
}

int serve_share_recheck(serve_share *sh)
{
    if (!sh->in_use || sh->listen_fd < 0)
        return 0;
    char *real = realpath(sh->dir, nullptr);
    int fd = real && strlen(real) < sizeof sh->real ? open(real, O_PATH | O_DIRECTORY | O_CLOEXEC)
                                                    : -1;
    struct stat now, held;
    if (fd >= 0 && sh->root_fd >= 0 && strcmp(real, sh->real) == 0 && fstat(fd, &now) == 0 &&
        fstat(sh->root_fd, &held) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
        close(fd);
        free(real);
        return 0;
    }
    int readable = -1;
    if (fd >= 0 && (readable = reopen(fd, O_RDONLY | O_DIRECTORY)) >= 0)
        close(readable);
    if (readable < 0) {
        if (fd >= 0)
            close(fd);
        free(real);
        const char *why = fd >= 0 ? "not a directory this user can read" : "folder gone";
        if (sh->root_fd < 0 && strcmp(sh->error, why) == 0)
            return 0;
        if (sh->root_fd >= 0)
            close(sh->root_fd);
        sh->root_fd = -1;
        sh->real[0] = 0;
        snprintf(sh->error, sizeof sh->error, "%s", why);
        QIX_LOGW("files %s: %s: %s", sh->name, sh->dir, why);
        return 1;
    }
    if (sh->root_fd >= 0)
        close(sh->root_fd);
    sh->root_fd = fd;
    snprintf(sh->real, sizeof sh->real, "%s", real);
    free(real);
    sh->error[0] = 0;
    QIX_LOGI("files %s: %s is another folder now; serving it", sh->name, sh->dir);
    return 1;
}
