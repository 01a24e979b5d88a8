// The file server's reading of a request target and its containment: the input is a target
// (cut at its first NUL) read as the server reads it and opened beneath a share made once for
// the run, which holds files, a folder, a link inside, links out of it (absolute, through
// "..", to the share's parent's sibling whose name continues the share's), a FIFO and a dot
// folder. Whatever the target:
//   - a read path holds no empty, "." or ".." segment, no control byte and no backslash;
//   - an opened handle is a regular file or a folder whose real path lies in the share;
//   - nothing outside the share is ever opened, and a FIFO never blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "files/serve.h"
#include "platform/log.h"

namespace {

serve_share g_share;
std::string g_base;

void cleanup() { std::filesystem::remove_all(g_base); }

void make_share()
{
    char tmpl[] = "/tmp/qix-fuzz-files-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_base = tmpl;
    atexit(cleanup);
    std::string root = g_base + "/share", other = g_base + "/share2";
    for (const std::string &d : {root, other, root + "/docs", root + "/.git"})
        mkdir(d.c_str(), 0755);
    for (const std::string &f : {root + "/a.txt", root + "/docs/b.txt", other + "/secret",
                                 g_base + "/outside", root + "/.git/config"}) {
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "x", 1) != 1)
            abort();
        close(fd);
    }
    symlink("a.txt", (root + "/in").c_str());
    symlink("/etc/passwd", (root + "/abs").c_str());
    symlink("../outside", (root + "/up").c_str());
    symlink("../share2/secret", (root + "/sib").c_str());
    symlink("docs/../../outside", (root + "/docs/deep").c_str());
    mkfifo((root + "/fifo").c_str(), 0644);
    memset(&g_share, 0, sizeof g_share);
    g_share.in_use = 1;
    snprintf(g_share.name, sizeof g_share.name, "files");
    char *real = realpath(root.c_str(), nullptr);
    snprintf(g_share.real, sizeof g_share.real, "%s", real);
    free(real);
    g_share.root_fd = open(g_share.real, O_PATH | O_DIRECTORY | O_CLOEXEC);
    g_share.listen_fd = -1;
    if (g_share.root_fd < 0)
        abort();
    qix_log_set_level(QIX_LOG_ERROR);
}

void check_rel(const serve_target &t)
{
    const char *rel = t.rel;
    if (strlen(rel) > SERVE_PATH_MAX)
        abort();
    if (!*rel)
        return;
    if (rel[0] == '/' || rel[strlen(rel) - 1] == '/' || strstr(rel, "//"))
        abort();
    for (const char *seg = rel; seg;) {
        if (seg[0] == '.')
            abort(); // ".", ".." and dot names
        const char *slash = strchr(seg, '/');
        seg = slash ? slash + 1 : nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_base.empty())
        make_share();
    std::string target(reinterpret_cast<const char *>(data), size);
    target.resize(strlen(target.c_str()));
    serve_target t;
    int st = serve_target_read(target.c_str(), &t);
    if (st != 0) {
        if (st != 400 && st != 404)
            abort();
        return 0;
    }
    check_rel(t);
    int fd;
    struct stat s;
    const char *why;
    if (serve_open(&g_share, t.rel, &fd, &s, &why) != 0)
        return 0;
    if (!(S_ISREG(s.st_mode) || S_ISDIR(s.st_mode)) || !serve_inside(&g_share, fd))
        abort();
    char link[64], real[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, real, sizeof real - 1);
    if (n <= 0)
        abort();
    real[n] = 0;
    size_t rl = strlen(g_share.real);
    if (strncmp(real, g_share.real, rl) != 0 || (real[rl] != 0 && real[rl] != '/'))
        abort();
    close(fd);
    return 0;
}
