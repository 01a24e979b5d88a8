// Where the daemon may write a file that a user names (its pid file, its log): a qix run as root
// would otherwise create or truncate whatever another user's symbolic link points to. A name that
// is a symbolic link is refused, and so is a folder that another user may write, unless it is
// sticky (as /tmp is) and the file is this user's or does not exist yet. The files are then
// opened with O_NOFOLLOW, so a link made after this look is not followed either.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"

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
    uid_t me = geteuid();
    struct stat f;
    bool have = lstat(path, &f) == 0;
    if (have && S_ISLNK(f.st_mode)) {
        snprintf(why, size, "%s %s is a symbolic link: name the file itself", what, path);
        return -1;
    }
    struct stat d;
    if (stat(dir, &d) != 0)
        return 0; // opening it fails with its own reason
    bool others = (d.st_uid != me && d.st_uid != 0) || (d.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!others || ((d.st_mode & S_ISVTX) && (!have || f.st_uid == me)))
        return 0;
    if (d.st_mode & S_ISVTX)
        snprintf(why, size, "%s %s belongs to another user, in a folder that others may write", what,
                 path);
    else
        snprintf(why, size,
                 "%s %s is in %s, which another user may write: use a folder of your own", what,
                 path, dir);
    return -1;
}
