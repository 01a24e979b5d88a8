// Where the daemon may write or read a file that a user names (its pid file, its log, its data
// folder with the control token): a qix run as root would otherwise create, truncate or trust
// whatever another user's symbolic link or planted file makes of the name.
//
// The path is walked from "/" one part at a time, following symbolic links by hand, and every
// part must be out of other users' reach: the folder that holds it may be written by nobody else,
// or it is sticky (as /tmp is) and the part belongs to this user or root. A folder on the way
// (the last one included) that belongs to another user, or that others may write, is refused:
// its owner could swap what lies beneath it. The files are then opened with O_NOFOLLOW, so a
// link made after this look at the last part is not followed either.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app.h"

namespace {

constexpr int MAX_LINKS = 40;

bool trusted(uid_t uid) { return uid == geteuid() || uid == 0; }

// Another user may add, remove or rename entries of the folder (a group's write counts unless
// the group is root's or this user's own, as with a private group and umask 002).
bool others_write(const struct stat &st)
{
    bool group = (st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getegid();
    return !trusted(st.st_uid) || group || (st.st_mode & S_IWOTH) != 0;
}

// Prepends the parts of text (a path) to the parts still to walk.
void push_parts(std::vector<std::string> &rest, const char *text)
{
    std::vector<std::string> parts;
    for (const char *p = text; *p;) {
        p += strspn(p, "/");
        size_t len = strcspn(p, "/");
        if (len)
            parts.emplace_back(p, len);
        p += len;
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
}

} // namespace

void app_user_name(uid_t uid, char *out, size_t size)
{
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        snprintf(out, size, "%s", found->pw_name);
    else
        snprintf(out, size, "user %u", (unsigned)uid);
}

int app_place_walk(const char *path, int sticky_last, app_place_fault *fault)
{
    memset(fault, 0, sizeof *fault);
    std::string start;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return 0; // opening it fails with its own reason
        start = cwd;
    }
    std::vector<std::string> rest; // the parts still to walk, the next one last
    push_parts(rest, path);
    if (!start.empty())
        push_parts(rest, start.c_str());
    std::string cur = "/";
    struct stat here;
    if (lstat("/", &here) != 0)
        return 0;
    auto fail = [&](const std::string &at, const struct stat &st) {
        fault->owner = st.st_uid;
        snprintf(fault->at, sizeof fault->at, "%s", at.c_str());
        return -1;
    };
    int links = 0;
    while (!rest.empty()) {
        std::string part = rest.back();
        rest.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            size_t slash = cur.rfind('/');
            cur = slash == 0 ? "/" : cur.substr(0, slash);
            if (lstat(cur.c_str(), &here) != 0)
                return 0;
            continue;
        }
        std::string next = cur == "/" ? "/" + part : cur + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0)
            return 0; // not there (yet): made or opened with its own reason
        // Who can change what this name is: another user who may write the folder, unless the
        // folder is sticky and the entry is this user's or root's.
        if (others_write(here) && !((here.st_mode & S_ISVTX) && trusted(st.st_uid)))
            return fail(cur, here);
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0 || ++links > MAX_LINKS)
                return 0; // the open fails with its own reason (ELOOP)
            target[n] = 0;
            push_parts(rest, target);
            if (target[0] == '/') {
                cur = "/";
                if (lstat("/", &here) != 0)
                    return 0;
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return 0; // a file on the way: the open fails (ENOTDIR)
        cur = next;
        here = st;
    }
    // The folder reached itself: nobody else may write it (a sticky one may hold the file).
    if (others_write(here) && !(sticky_last && (here.st_mode & S_ISVTX)))
        return fail(cur, here);
    snprintf(fault->at, sizeof fault->at, "%s", cur.c_str());
    return 0;
}

int app_write_place_ok(const char *what, const char *path, char *why, size_t size)
{
    char dir[APP_PATH_SIZE];
    const char *slash = strrchr(path, '/');
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else if (slash == path)
        snprintf(dir, sizeof dir, "/");
    else
        snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
    struct stat f;
    bool have = lstat(path, &f) == 0;
    if (have && S_ISLNK(f.st_mode)) {
        snprintf(why, size, "%s %s is a symbolic link: name the file itself", what, path);
        return -1;
    }
    app_place_fault fault;
    if (app_place_walk(dir, 1, &fault) != 0) {
        char owner[64] = "";
        if (!trusted(fault.owner)) {
            snprintf(owner, sizeof owner, " (it belongs to ");
            app_user_name(fault.owner, owner + strlen(owner), sizeof owner - strlen(owner) - 1);
            strcat(owner, ")");
        }
        snprintf(why, size, "%s %s is in %s, which another user may write%s: use a folder of your own",
                 what, path, fault.at, owner);
        return -1;
    }
    // The folder reached is sticky and others write it: only a file of this user, or none yet.
    struct stat d;
    if (stat(fault.at, &d) == 0 && others_write(d) && have && !trusted(f.st_uid)) {
        snprintf(why, size, "%s %s belongs to another user, in a folder that others may write",
                 what, path);
        return -1;
    }
    return 0;
}

// Why another user could change the folder at: it is theirs, or others may write it.
static void folder_fault(const app_place_fault &f, char *out, size_t size)
{
    char owner[64];
    app_user_name(f.owner, owner, sizeof owner);
    if (!trusted(f.owner))
        snprintf(out, size, "%s belongs to %s", f.at, owner);
    else
        snprintf(out, size, "%s (of %s) may be written by other users", f.at, owner);
}

int app_data_dir_ok(const app_ctx *ctx)
{
    app_place_fault f;
    char why[APP_PATH_SIZE + 100];
    if (app_place_walk(ctx->data_dir, 0, &f) != 0) {
        folder_fault(f, why, sizeof why);
        fprintf(stderr, "qix: the data folder %s is not safe to use: %s, who could plant its "
                        "files (the control token among them); give qix a folder of its own "
                        "(--dir, or dir in the configuration)\n",
                ctx->data_dir, why);
        return -1;
    }
    if (strcmp(ctx->ctl_addr, "off") == 0 || !ctx->token_path[0])
        return 0;
    char dir[APP_PATH_SIZE];
    const char *slash = strrchr(ctx->token_path, '/');
    snprintf(dir, sizeof dir, "%.*s", slash ? (int)(slash - ctx->token_path) : 1,
             slash ? ctx->token_path : ".");
    if (slash == ctx->token_path)
        snprintf(dir, sizeof dir, "/");
    struct stat t;
    if (app_place_walk(dir, 0, &f) != 0) {
        folder_fault(f, why, sizeof why);
        fprintf(stderr, "qix: the control token %s is not safe to use: %s; keep it in a folder "
                        "of your own\n",
                ctx->token_path, why);
        return -1;
    }
    if (lstat(ctx->token_path, &t) == 0 &&
        (S_ISLNK(t.st_mode) || !S_ISREG(t.st_mode) || others_write(t))) {
        char owner[64];
        app_user_name(t.st_uid, owner, sizeof owner);
        fprintf(stderr, "qix: the control token %s is not safe to use: %s (it belongs to %s); "
                        "remove it, qix makes a new one\n",
                ctx->token_path,
                S_ISLNK(t.st_mode) ? "it is a symbolic link"
                : !S_ISREG(t.st_mode) ? "it is not a file"
                                      : "another user may write it",
                owner);
        return -1;
    }
    return 0;
}
