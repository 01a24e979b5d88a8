// Whole-file read and atomic write on Linux.
//
// Atomic write: 1. create "<path>.tmp.<pid>.<tid>.<seq>.<random>" with O_EXCL, 2. write it
// whole, 3. fsync, 4. rename it over the path, 5. fsync the directory so that the rename
// survives a crash. Any failure before the rename removes the temporary file and leaves the
// old file as it was. A writer that dies between 1 and 4 leaves its temporary file behind: the
// sweep at start removes those whose process is gone.
#include "platform/file_io.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys.h"

namespace {

constexpr int TMP_NAME_TRIES = 8; // fresh names tried when one exists (a crashed writer's)

std::atomic<uint32_t> g_tmp_seq{0};

int write_all(int fd, const uint8_t *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// Creates a temporary file of a name no other writer uses, beside path; the descriptor, or -1.
int create_tmp(const char *path, char *tmp, size_t tmp_size)
{
    for (int i = 0; i < TMP_NAME_TRIES; i++) {
        uint32_t rnd;
        qix_random(&rnd, sizeof rnd);
        int n = snprintf(tmp, tmp_size, "%s.tmp.%ld.%ld.%u.%08x", path, (long)getpid(),
                         (long)gettid(), g_tmp_seq.fetch_add(1), rnd);
        if (n < 0 || (size_t)n >= tmp_size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void sync_dir(const char *path)
{
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else {
        size_t n = slash == path ? 1 : (size_t)(slash - path);
        if (n >= sizeof dir)
            return;
        memcpy(dir, path, n);
        dir[n] = 0;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd); // some file systems cannot sync a directory; the rename is done either way
    close(fd);
}

// The writer's process id of a temporary file name "<name>.tmp.<pid>.<tid>.<seq>.<8 hex>", or
// -1 when the name is not of that form.
long tmp_writer(const char *name)
{
    const char *tmp = nullptr;
    for (const char *p = strstr(name, ".tmp."); p; p = strstr(p + 1, ".tmp."))
        tmp = p;
    if (!tmp || tmp == name)
        return -1;
    const char *p = tmp + 5;
    long pid = 0;
    for (int field = 0; field < 3; field++) { // pid, tid, seq: decimal, each followed by '.'
        const char *start = p;
        long v = 0;
        while (*p >= '0' && *p <= '9' && p - start < 10)
            v = v * 10 + (*p++ - '0');
        if (p == start || *p != '.')
            return -1;
        p++;
        if (field == 0)
            pid = v;
    }
    for (int i = 0; i < 8; i++, p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return -1;
    return *p == 0 && pid > 0 ? pid : -1;
}

} // namespace

int qix_file_exposed(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

int qix_file_tmp_sweep(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    int removed = 0;
    while (const dirent *ent = readdir(d)) {
        long pid = tmp_writer(ent->d_name);
        if (pid <= 0 || pid == (long)getpid() || kill((pid_t)pid, 0) == 0 || errno != ESRCH)
            continue; // not ours, or its writer may still be at work
        struct stat st;
        if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dirfd(d), ent->d_name, 0) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}

long qix_file_read(const char *path, char **out)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; it is refused
    // below like any other file that is not regular. Reads of a regular file ignore the flag.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > QIX_FILE_READ_MAX) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    size_t len = (size_t)st.st_size;
    char *buf = (char *)malloc(len + 1);
    if (!buf) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got < len) {
        free(buf);
        errno = EIO;
        return -1;
    }
    buf[len] = 0;
    *out = buf;
    return (long)len;
}

int qix_file_write(const char *path, const void *bytes, size_t len, uint32_t mode)
{
    if (!path || !*path || (!bytes && len > 0))
        return -1;
    char tmp[PATH_MAX];
    int fd = create_tmp(path, tmp, sizeof tmp);
    if (fd < 0)
        return -1;
    // Private files are 0600 whatever the umask; others get what the caller asked for.
    mode_t m = (mode & 077) == 0 ? 0600 : (mode_t)(mode & 0777);
    if (fchmod(fd, m) < 0 || write_all(fd, (const uint8_t *)bytes, len) < 0 || fsync(fd) < 0) {
        int e = errno;
        close(fd);
        unlink(tmp);
        errno = e;
        return -1;
    }
    if (close(fd) < 0 || rename(tmp, path) < 0) {
        int e = errno;
        unlink(tmp);
        errno = e;
        return -1;
    }
    sync_dir(path);
    return 0;
}
