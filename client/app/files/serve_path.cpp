// From a request target to an open handle inside a share:
//   1. the raw target holds no control byte (400: it would reach a Location header);
//   2. the path before '?' or '#' is percent-decoded; a bad escape, a decoded control byte, a
//      backslash or 2048 bytes or more give 404;
//   3. it is cut at '/' into segments (empty ones drop out); a segment that begins with '.',
//      holds ':', ends with a blank or names a reserved device gives 404;
//   4. the joined path is opened beneath the share's root with openat2 and RESOLVE_BENEATH
//      (no symbolic link or ".." can leave it), without blocking, and only a regular file or a
//      folder is kept;
//   5. the handle's real path must still lie under the share's real path, byte for byte.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/log.h"
#include "serve.h"

constexpr size_t DEV_PREFIX_MAX = 16; // only a part before '.' shorter than this is compared

static const char *const DEV[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

static int control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Names that some systems take for devices stay out of every share wherever it is copied.
static int reserved(const char *seg, size_t len)
{
    const char *dot = static_cast<const char *>(memchr(seg, '.', len));
    size_t base = dot ? (size_t)(dot - seg) : len;
    if (base >= DEV_PREFIX_MAX)
        return 0;
    for (const char *d : DEV)
        if (strlen(d) == base && strncasecmp(seg, d, base) == 0)
            return 1;
    return base == 4 && (strncasecmp(seg, "COM", 3) == 0 || strncasecmp(seg, "LPT", 3) == 0) &&
           seg[3] >= '0' && seg[3] <= '9';
}

static int bad_segment(const char *seg, size_t len)
{
    return seg[0] == '.' || memchr(seg, ':', len) || seg[len - 1] == ' ' || reserved(seg, len);
}

int serve_target_read(const char *target, serve_target *t)
{
    memset(t, 0, sizeof *t);
    for (const char *p = target; *p; p++)
        if (control((unsigned char)*p))
            return 400;
    if (target[0] != '/')
        return 404;
    const char *q = strchr(target, '?');
    t->path_len = q ? (size_t)(q - target) : strlen(target);
    t->query = q;
    char dec[SERVE_PATH_MAX];
    long dl = qix_text_pct_decode(target, strcspn(target, "?#"), dec, sizeof dec);
    if (dl < 0 || memchr(dec, '\\', (size_t)dl))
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
        if (bad_segment(dec + s, len))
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
    how.flags = flags | O_CLOEXEC | O_NOCTTY;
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

int serve_open(const serve_share *sh, const char *rel, int *fd_out, struct stat *st,
               const char **why)
{
    *why = "not there";
    int fd = open_beneath(sh->root_fd, rel, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EXDEV || errno == ELOOP || errno == EACCES || errno == EPERM)
            *why = "outside the share";
        return -1;
    }
    if (fstat(fd, st) != 0 || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
        *why = "not a file or a folder";
        close(fd);
        return -1;
    }
    if (!serve_inside(sh, fd)) {
        QIX_LOGW("files %s: %s: it moved out of the share while being opened", sh->name, rel);
        *why = "outside the share";
        close(fd);
        return -1;
    }
    *fd_out = fd;
    return 0;
}
