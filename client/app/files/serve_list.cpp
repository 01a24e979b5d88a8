// Folder pages of a share and the browse answers for the daemon's folder picker.
// A page lists regular files and folders only, folders first, then by name in byte order; a
// symbolic link is listed only when it resolves beneath the share (RESOLVE_BENEATH), as a
// request for it would be served. Names that begin with '.' are left out everywhere.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "httpd.h"
#include "serve.h"

namespace {

// One row of a folder page. For a symbolic link, dir, size and mtime are those of its target,
// while name stays the link's own.
struct entry {
    std::string name;
    int dir;
    uint64_t size;
    time_t mtime;
};

// What a link at rel resolves to beneath the share: 0 with st, or -1 when it leaves it.
int link_beneath(const serve_share *sh, const std::string &rel, struct stat *st)
{
    // The kernel resolves rel from root_fd and fails the call on an absolute link or a ".." that
    // climbs above it. O_PATH yields a handle without opening the target for I/O, so a link to a
    // FIFO or a device is merely looked at. Where openat2 is not available the call fails too, and
    // links are left off the page.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, sh->root_fd, rel.c_str(), &how, sizeof how);
    if (fd < 0)
        return -1;
    int ok = fstat((int)fd, st) == 0 && serve_inside(sh, (int)fd);
    close((int)fd);
    return ok ? 0 : -1;
}

// The entries of an open folder; -1 when it cannot be read.
int read_entries(const serve_share *sh, const serve_target *t, int dir_fd, std::vector<entry> &out,
                 int *full)
{
    // A second descriptor, because closedir closes the one given to fdopendir, while dir_fd stays
    // the caller's to close.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *full = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // Tested once a further visible name has turned up, so a folder with exactly
        // SERVE_LIST_MAX names is not reported as cut.
        if ((int)out.size() >= SERVE_LIST_MAX) {
            *full = 1;
            break;
        }
        struct stat st;
        // Links are not followed here, so that they show up as links and go through link_beneath.
        // An entry removed since readdir is skipped.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            // link_beneath starts at the share's top, not at this folder, so the name needs its
            // full path: "c" in folder "a/b" becomes "a/b/c".
            std::string rel = t->rel[0] ? std::string(t->rel) + "/" + e->d_name : e->d_name;
            // On success st now describes the target, which the type test below and the row both
            // use.
            if (link_beneath(sh, rel, &st) != 0)
                continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            continue;
        out.push_back({e->d_name, S_ISDIR(st.st_mode) ? 1 : 0, (uint64_t)st.st_size, st.st_mtime});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const entry &a, const entry &b) {
        if (a.dir != b.dir)
            return a.dir > b.dir;
        // strcmp compares bytes, so "B" (0x42) comes before "a" (0x61).
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return 0;
}

// Divides by 1024 until the value is below it or TB is reached: 1023 gives "1023 B", 1536 gives
// "1.5 KB", 5242880 gives "5.0 MB".
void size_text(char *buf, size_t size, uint64_t n)
{
    static const char *const UNITS[] = {"KB", "MB", "GB", "TB"};
    if (n < 1024) {
        snprintf(buf, size, "%.0f %s", (double)n, "B");
        return;
    }
    double v = (double)n / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        u++;
    }
    snprintf(buf, size, "%.1f %s", v, UNITS[u]);
}

// Percent-encodes everything but unreserved characters, so the result needs no HTML escaping
// inside href, and a name such as "x:y" is not read as a URL scheme. The bytes are taken as
// unsigned so that those from 0x80 up print as two hex digits.
void url_name(qix_out *o, const std::string &name)
{
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            strchr("-._~", c))
            qix_out_write(o, &c, 1);
        else
            qix_out_printf(o, "%%%02X", c);
    }
}

} // namespace

// The links are relative, so the page is right only at a URL ending in '/'; serve_request
// redirects other folder requests first. The whole page is built in memory before any status is
// sent, which leaves room for a 403 or 503. dir_fd is left open for the caller.
void serve_list_page(qix_http_conn *c, const serve_share *sh, const serve_target *t, int dir_fd)
{
    std::vector<entry> list;
    int full = 0;
    if (read_entries(sh, t, dir_fd, list, &full) != 0) {
        qix_http_error(c, 403, "cannot list");
        return;
    }
    // The top shows as "/", and rel "a/b" as "/a/b/".
    std::string shown = "/" + std::string(t->rel) + (t->nseg ? "/" : "");
    qix_out o{};
    qix_out_printf(&o, "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                       "content=\"width=device-width,initial-scale=1\"><title>");
    serve_html(&o, sh->name, strlen(sh->name));
    serve_html(&o, shown.data(), shown.size());
    // This is a printf format, so "100%%" comes out as "100%".
    qix_out_printf(&o, "</title><style>body{font:14px system-ui,sans-serif;margin:24px;color:#1e293b}"
                       "h1{font-size:18px;font-weight:600}table{border-collapse:collapse;width:100%%;"
                       "max-width:960px}td{padding:6px 10px;border-bottom:1px solid #e2e8f0}td.n{"
                       "text-align:right;color:#64748b;white-space:nowrap}a{color:#4f46e5;text-"
                       "decoration:none}a:hover{text-decoration:underline}</style></head><body><h1>");
    serve_html(&o, sh->name, strlen(sh->name));
    qix_out_write(&o, " ", 1);
    serve_html(&o, shown.data(), shown.size());
    qix_out_printf(&o, "</h1><table>");
    if (t->nseg)
        qix_out_printf(&o, "<tr><td><a href=\"../\">../</a></td><td class=\"n\"></td><td "
                           "class=\"n\"></td></tr>");
    for (const entry &e : list) {
        qix_out_write(&o, "<tr><td><a href=\"", 17);
        url_name(&o, e.name);
        // The final '/' on a folder's link spares the browser the 301 redirect.
        qix_out_printf(&o, "%s\">", e.dir ? "/" : "");
        serve_html(&o, e.name.data(), e.name.size());
        char size[32] = "", when[32];
        if (!e.dir)
            size_text(size, sizeof size, e.size);
        struct tm tm;
        gmtime_r(&e.mtime, &tm);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
        qix_out_printf(&o, "%s</a></td><td class=\"n\">%s</td><td class=\"n\">%s UTC</td></tr>",
                       e.dir ? "/" : "", size, when);
    }
    qix_out_printf(&o, "</table>%s</body></html>\n",
                   full ? "<p>Only the first 10000 entries are shown.</p>" : "");
    if (o.failed)
        qix_http_error(c, 503, "no memory");
    else
        qix_http_send(c, 200, "text/html; charset=utf-8", "Cache-Control: no-cache\r\n", o.data,
                      o.len);
    qix_out_free(&o);
}

// ---- browse answers -----------------------------------------------------------------------

static const char *const SUB[] = {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music"};
// Paired with SUB by index in places(), so both arrays must keep the same order and length.
static const char *const XDG_KEY[] = {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR",
                                      "XDG_PICTURES_DIR", "XDG_VIDEOS_DIR", "XDG_MUSIC_DIR"};

static int is_dir(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HOME wins over the password database. "" means no home was found, and places() then offers just
// "/".
static std::string home_dir(void)
{
    const char *h = getenv("HOME");
    if (h && *h)
        return h;
    passwd pw, *res = nullptr;
    char buf[4096];
    // pw_dir points into buf; the returned string copies it before buf goes away.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res)
        return pw.pw_dir;
    return "";
}

// The user folder of key from user-dirs.dirs ("$HOME/..." or an absolute path), else HOME/name.
static std::string xdg_dir(const std::string &home, const char *key, const char *name)
{
    const char *cfg = getenv("XDG_CONFIG_HOME");
    std::string file = (cfg && *cfg ? std::string(cfg) : home + "/.config") + "/user-dirs.dirs";
    FILE *f = fopen(file.c_str(), "re");
    std::string found;
    char line[1200];
    while (f && fgets(line, sizeof line, f)) {
        size_t kl = strlen(key);
        // The '=' right after the key keeps a longer key with the same start from matching;
        // commented lines fail the comparison at their '#'.
        if (strncmp(line, key, kl) != 0 || line[kl] != '=' || line[kl + 1] != '"')
            continue;
        std::string v(line + kl + 2);
        size_t q = v.find('"');
        if (q == std::string::npos)
            continue;
        v.resize(q);
        // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs". A value that is still not
        // absolute is ignored, and of several valid lines the last one wins.
        if (v.rfind("$HOME", 0) == 0)
            v = home + v.substr(5);
        if (!v.empty() && v[0] == '/')
            found = v;
    }
    if (f)
        fclose(f);
    return found.empty() ? home + "/" + name : found;
}

// Appends one place, or nothing when path is not a folder. first is cleared only after a write, so
// skipped places leave no stray comma.
static void place(qix_out *out, int *first, const char *name, const std::string &path)
{
    if (!is_dir(path))
        return;
    qix_out_printf(out, "%s{\"name\":", *first ? "" : ",");
    qix_out_json_str(out, name, strlen(name));
    qix_out_write(out, ",\"path\":", 8);
    qix_out_json_str(out, path.data(), path.size());
    qix_out_write(out, "}", 1);
    *first = 0;
}

// Finishes the object that serve_browse_answer began, including its closing brace.
static void places(qix_out *out)
{
    qix_out_printf(out, "\"path\":\"\",\"parent\":\"\",\"dirs\":[],\"places\":[");
    int first = 1;
    std::string home = home_dir();
    if (!home.empty()) {
        place(out, &first, "home", home);
        for (size_t i = 0; i < sizeof SUB / sizeof SUB[0]; i++)
            place(out, &first, SUB[i], xdg_dir(home, XDG_KEY[i], SUB[i]));
    }
    place(out, &first, "/", "/");
    qix_out_write(out, "]}", 2);
}

// Each of the three outcomes (places, error, listing) completes the object opened here. Unlike a
// folder page, the listing is not confined to a share: any folder this process can open is
// answered.
void serve_browse_answer(qix_out *out, int64_t id, const char *path)
{
    qix_out_printf(out, "{\"id\":%lld,\"sep\":\"/\",", (long long)id);
    if (!*path) {
        places(out);
        return;
    }
    char *real = realpath(path, nullptr);
    DIR *d = real ? opendir(real) : nullptr;
    if (!d) {
        free(real);
        qix_out_write(out, "\"path\":", 7);
        qix_out_json_str(out, path, strlen(path));
        qix_out_printf(out, ",\"error\":\"cannot open this folder\"}");
        return;
    }
    std::vector<std::string> names;
    int more = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        // Flags of 0 follow links, so a link to a folder counts as a folder wherever it leads.
        if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if ((int)names.size() >= SERVE_BROWSE_DIRS_MAX) {
            more = 1;
            break;
        }
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string r = real, parent;
    free(real);
    // "/home/u" has parent "/home", "/home" has "/", and "/" itself keeps an empty parent.
    if (r != "/") {
        size_t slash = r.rfind('/');
        parent = slash == 0 ? "/" : r.substr(0, slash);
    }
    // The names are gathered apart because "more" is written before them, and its value is known
    // only once they have been fitted.
    qix_out dirs{};
    for (const std::string &n : names) {
        size_t before = dirs.len;
        if (dirs.len)
            qix_out_write(&dirs, ",", 1);
        qix_out_json_str(&dirs, n.data(), n.size());
        // The path is counted twice, for itself and its parent, plus 64 bytes for the fixed text:
        // with a 20-byte path the names may take 12000 - 104 = 11896 bytes.
        if (dirs.len + r.size() * 2 + 64 > SERVE_BROWSE_ANSWER_MAX) {
            dirs.len = before; // the answer must fit the lease body: cut here and say so
            if (dirs.data)
                dirs.data[before] = 0;
            more = 1;
            break;
        }
    }
    qix_out_write(out, "\"path\":", 7);
    qix_out_json_str(out, r.data(), r.size());
    qix_out_write(out, ",\"parent\":", 10);
    qix_out_json_str(out, parent.data(), parent.size());
    qix_out_printf(out, ",\"more\":%s,\"dirs\":[", more ? "true" : "false");
    if (dirs.len)
        qix_out_write(out, dirs.data, dirs.len);
    qix_out_write(out, "]}", 2);
    qix_out_free(&dirs);
}
