// Directories, paths and private files on Linux.
#include "platform/sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

constexpr size_t MKDIR_PATH_MAX = 1023;

int qix_mkdir(const char *path)
{
    if (mkdir(path, 0777) == 0 || errno == EEXIST)
        return 0;
    return -1;
}

int qix_mkdir_p(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    if (n == 0 || n > MKDIR_PATH_MAX)
        return -1;
    char buf[MKDIR_PATH_MAX + 1];
    memcpy(buf, path, n + 1);
    // Every parent, outermost first; a parent that cannot be made shows in the final check.
    for (size_t i = 1; i < n; i++) {
        if (buf[i] != '/' || buf[i - 1] == '/')
            continue;
        buf[i] = '\0';
        mkdir(buf, 0700);
        buf[i] = '/';
    }
    mkdir(buf, 0700);
    struct stat st;
    return stat(buf, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int qix_path_is_abs(const char *path) { return path && path[0] == '/'; }

// The absolute form of path, resolved against the working directory without touching the file
// system beyond it, so that it works for paths that do not exist yet: "." and empty components
// are dropped and ".." removes the component before it (at the root it stays at the root).
int qix_abspath(const char *path, char *out, size_t out_size)
{
    if (!path || !*path || !out || out_size == 0)
        return -1;
    std::vector<char> full;
    if (path[0] != '/') {
        full.resize(4096);
        while (!getcwd(full.data(), full.size())) {
            if (errno != ERANGE || full.size() > (1u << 20))
                return -1;
            full.resize(full.size() * 2);
        }
        full.resize(strlen(full.data()));
        full.push_back('/');
    }
    full.insert(full.end(), path, path + strlen(path));

    // Components are appended to out as "/name"; ".." cuts back to the previous '/'.
    size_t n = 0;
    for (size_t i = 0; i < full.size();) {
        size_t j = i;
        while (j < full.size() && full[j] != '/')
            j++;
        size_t clen = j - i;
        if (clen == 2 && full[i] == '.' && full[i + 1] == '.') {
            while (n > 0 && out[--n] != '/') {
            }
        } else if (clen > 0 && !(clen == 1 && full[i] == '.')) {
            if (n + 1 + clen >= out_size)
                return -1;
            out[n++] = '/';
            memcpy(out + n, &full[i], clen);
            n += clen;
        }
        i = j + 1;
    }
    if (n == 0) {
        if (out_size < 2)
            return -1;
        out[n++] = '/';
    }
    out[n] = 0;
    return 0;
}

int qix_file_private(const char *path) { return chmod(path, 0600) == 0 ? 0 : -1; }

// The effective capability set of /proc/self/status ("CapEff:\t" and 16 hex digits).
int qix_net_admin(void)
{
    constexpr int CAP_NET_ADMIN_BIT = 12;
    FILE *f = fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    char line[256];
    unsigned long long caps = 0;
    int found = 0;
    while (!found && fgets(line, sizeof line, f))
        found = sscanf(line, "CapEff: %llx", &caps) == 1;
    fclose(f);
    return found && ((caps >> CAP_NET_ADMIN_BIT) & 1);
}
