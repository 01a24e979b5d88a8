// Directories, paths and private files on Linux.
#include "platform/sys.h"

#include <cerrno>
#include <cstring>
#include <string>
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
        mkdir(buf, 0777);
        buf[i] = '/';
    }
    mkdir(buf, 0777);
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
    std::string full;
    if (path[0] != '/') {
        std::vector<char> cwd(4096);
        while (!getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE || cwd.size() > (1u << 20))
                return -1;
            cwd.resize(cwd.size() * 2);
        }
        full = cwd.data();
        full += '/';
    }
    full += path;

    std::vector<std::string> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        std::string comp = full.substr(i, j - i);
        if (comp == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            parts.push_back(comp);
        }
        i = j + 1;
    }
    std::string res;
    for (const std::string &p : parts)
        res += "/" + p;
    if (res.empty())
        res = "/";
    if (res.size() >= out_size)
        return -1;
    memcpy(out, res.c_str(), res.size() + 1);
    return 0;
}

int qix_file_private(const char *path) { return chmod(path, 0600) == 0 ? 0 : -1; }
