// The tray's place in the desktop session: the autostart entry and the one-instance lock.
//
// Autostart is a desktop entry in the user's autostart folder whose Exec line starts this tray
// with "--start-qix" (and "-c" with its configuration). An entry of the same name in the system's
// folder starts it for every user; the menu then shows autostart as on and not changeable.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "tray.h"

static const char ENTRY_NAME[] = "qix-tray.desktop";
static const char SYSTEM_ENTRY[] = "/etc/xdg/autostart/qix-tray.desktop";
static const char LOCK_NAME[] = "qix-tray.lock";

void tray_autostart_paths(char *user, size_t user_size, char *system, size_t system_size)
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    if (xdg && xdg[0] == '/')
        snprintf(user, user_size, "%s/autostart/%s", xdg, ENTRY_NAME);
    else
        snprintf(user, user_size, "%s/.config/autostart/%s", home ? home : "", ENTRY_NAME);
    const char *test = getenv("QIX_TEST_TRAY_SYSTEM_AUTOSTART");
    snprintf(system, system_size, "%s", test && *test ? test : SYSTEM_ENTRY);
}

// One word of an Exec line: in double quotes, with the characters that the entry's quoting and
// its string escapes give meaning to escaped. False for a word that cannot be written (a line
// break).
static bool exec_word(std::string &line, const char *word)
{
    line += '"';
    for (const char *p = word; *p; p++) {
        if (*p == '\n' || *p == '\r')
            return false;
        if (*p == '"' || *p == '`' || *p == '$')
            line += "\\\\";
        else if (*p == '\\')
            line += "\\\\\\";
        else if (*p == '%')
            line += '%';
        line += *p;
    }
    line += '"';
    return true;
}

static bool exec_line(const char *self, const char *conf, std::string &line)
{
    line = "Exec=";
    if (!exec_word(line, self))
        return false;
    line += " --start-qix";
    if (conf && *conf) {
        line += " -c ";
        return exec_word(line, conf);
    }
    return true;
}

int tray_autostart_get(const char *self, const char *conf)
{
    char user[1200], system[1200];
    tray_autostart_paths(user, sizeof user, system, sizeof system);
    struct stat st;
    if (stat(system, &st) == 0 && S_ISREG(st.st_mode))
        return TRAY_AUTO_SYSTEM;
    std::string want;
    char *text = nullptr;
    if (!exec_line(self, conf, want) || qix_file_read(user, &text) < 0)
        return TRAY_AUTO_OFF;
    int on = TRAY_AUTO_OFF;
    for (char *line = strtok(text, "\n"); line; line = strtok(nullptr, "\n"))
        if (want == line)
            on = TRAY_AUTO_ON;
    free(text);
    return on;
}

// mkdir -p of the folder that holds path.
static int make_parent(const char *path)
{
    std::string dir(path);
    dir.resize(dir.rfind('/'));
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

int tray_autostart_set(const char *self, const char *conf, int on)
{
    char user[1200], system[1200];
    tray_autostart_paths(user, sizeof user, system, sizeof system);
    if (!on)
        return unlink(user) == 0 || errno == ENOENT ? 0 : -1;
    std::string exec;
    if (!exec_line(self, conf, exec)) {
        errno = EINVAL;
        return -1;
    }
    std::string entry = "[Desktop Entry]\nType=Application\nName=qix\nComment=qix 托盘\n" + exec +
                        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (make_parent(user) != 0)
        return -1;
    return qix_file_write(user, entry.data(), entry.size(), 0600);
}

int tray_lock(void)
{
    const char *run = getenv("XDG_RUNTIME_DIR");
    const char *home = getenv("HOME");
    char path[1200];
    if (run && run[0] == '/')
        snprintf(path, sizeof path, "%s/%s", run, LOCK_NAME);
    else
        snprintf(path, sizeof path, "%s/.cache/%s", home ? home : "", LOCK_NAME);
    if (make_parent(path) != 0)
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
