// The remote-desktop probe: the status member "rdp" tells a remote user whether this machine
// runs a remote-desktop (RDP) server that a forward to its port reaches.
//   "enabled"  the server's systemd service (xrdp) is active, or something listens on the port;
//   "port"     the port of xrdp's configuration ("port=" of /etc/xrdp/xrdp.ini), else 3389;
//   "listen"   "rdp" when the service's main process listens on the port, "other" when another
//              process does, "none" (the kernel's TCP tables in /proc);
//   "user"     the user of the active graphical session of seat0, else of the first graphical
//              session (logind), present only when there is one.
// The member is left out when there is neither a listener on the port nor such a service. It
// is rebuilt at most every 5 s: status polls come every few seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

#include "platform/file_io.h"
#include "platform/sys.h"
#include "service/service.h"

constexpr int64_t RDP_CACHE_MS = 5000;
constexpr int RDP_PORT = 3389;
constexpr const char *RDP_UNIT_PATH = "/org/freedesktop/systemd1/unit/xrdp_2eservice";
constexpr uint64_t RDP_BUS_TIMEOUT_US = 1000000;

static std::string g_cache; // the last member, "" when there was none
static int64_t g_built_at;
static int g_built;

static int conf_port(void)
{
    char *text = nullptr;
    if (qix_file_read("/etc/xrdp/xrdp.ini", &text) < 0)
        return RDP_PORT;
    int port = RDP_PORT;
    for (char *line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) {
        if (strncmp(line, "port=", 5) != 0)
            continue;
        const char *colon = strrchr(line, ':');
        long p = strtol(colon ? colon + 1 : line + 5, nullptr, 10);
        if (p >= 1 && p <= 65535)
            port = (int)p;
        break;
    }
    free(text);
    return port;
}

// The inodes of the sockets that listen on TCP port, IPv4 and IPv6.
static std::vector<unsigned long> listeners(int port)
{
    std::vector<unsigned long> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE *f = fopen(table, "re");
        if (!f)
            continue;
        char line[512];
        if (!fgets(line, sizeof line, f)) { // the heading
            fclose(f);
            continue;
        }
        while (fgets(line, sizeof line, f)) {
            char local[64];
            unsigned st;
            unsigned long inode;
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (sscanf(line, "%*s %63s %*s %x %*s %*s %*s %*u %*u %lu", local, &st, &inode) != 3)
                continue;
            const char *colon = strrchr(local, ':');
            if (st == 0x0A && colon && strtol(colon + 1, nullptr, 16) == port)
                inodes.push_back(inode);
        }
        fclose(f);
    }
    return inodes;
}

// 1 when process pid holds one of the sockets.
static int owns(pid_t pid, const std::vector<unsigned long> &inodes)
{
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/fd", (int)pid);
    DIR *d = opendir(dir);
    if (!d)
        return 0;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        char path[320], link[64];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        ssize_t n = readlink(path, link, sizeof link - 1);
        unsigned long inode;
        if (n <= 0)
            continue;
        link[n] = 0;
        if (sscanf(link, "socket:[%lu]", &inode) != 1)
            continue;
        for (unsigned long i : inodes)
            found |= i == inode;
    }
    closedir(d);
    return found;
}

// The xrdp service as systemd has it: 1 loaded (active when *active, its main process in *pid),
// else 0 (also when systemd cannot be asked).
static int service(int *active, pid_t *pid)
{
    sd_bus *bus = nullptr;
    char *load = nullptr, *state = nullptr;
    uint32_t main_pid = 0;
    *active = 0;
    *pid = 0;
    int loaded = 0;
    if (sd_bus_open_system(&bus) >= 0 &&
        sd_bus_set_method_call_timeout(bus, RDP_BUS_TIMEOUT_US) >= 0 &&
        sd_bus_get_property_string(bus, "org.freedesktop.systemd1", RDP_UNIT_PATH,
                                   "org.freedesktop.systemd1.Unit", "LoadState", nullptr,
                                   &load) >= 0 &&
        strcmp(load, "loaded") == 0) {
        loaded = 1;
        if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", RDP_UNIT_PATH,
                                       "org.freedesktop.systemd1.Unit", "ActiveState", nullptr,
                                       &state) >= 0)
            *active = strcmp(state, "active") == 0;
        if (sd_bus_get_property_trivial(bus, "org.freedesktop.systemd1", RDP_UNIT_PATH,
                                        "org.freedesktop.systemd1.Service", "MainPID", nullptr,
                                        'u', &main_pid) >= 0)
            *pid = (pid_t)main_pid;
    }
    free(load);
    free(state);
    sd_bus_flush_close_unref(bus);
    return loaded;
}

// The user of the active graphical session of seat0, else of the first graphical session.
static std::string graphical_user(void)
{
    char **sessions = nullptr;
    int n = sd_get_sessions(&sessions);
    std::string user, first;
    for (int i = 0; i < n; i++) {
        char *type = nullptr, *seat = nullptr, name[256], buf[2048];
        uid_t uid;
        struct passwd pw, *found = nullptr;
        if (sd_session_get_type(sessions[i], &type) >= 0 &&
            (strcmp(type, "x11") == 0 || strcmp(type, "wayland") == 0 || strcmp(type, "mir") == 0) &&
            sd_session_get_uid(sessions[i], &uid) >= 0) {
            if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
                snprintf(name, sizeof name, "%s", pw.pw_name);
            else
                snprintf(name, sizeof name, "%u", (unsigned)uid);
            if (first.empty())
                first = name;
            if (user.empty() && sd_session_get_seat(sessions[i], &seat) >= 0 &&
                strcmp(seat, "seat0") == 0 && sd_session_is_active(sessions[i]) > 0)
                user = name;
        }
        free(type);
        free(seat);
        free(sessions[i]);
    }
    free(sessions);
    return user.empty() ? first : user;
}

// The member with its comma, or "" when there is nothing to tell.
static std::string build(void)
{
    int port = conf_port();
    std::vector<unsigned long> inodes = listeners(port);
    int active;
    pid_t pid;
    int loaded = service(&active, &pid);
    if (!loaded && inodes.empty())
        return "";
    const char *listen = inodes.empty() ? "none" : pid > 0 && owns(pid, inodes) ? "rdp" : "other";
    qix_out o{};
    qix_out_printf(&o, "\"rdp\":{\"enabled\":%s,\"port\":%d,\"listen\":\"%s\"",
                   active || !inodes.empty() ? "true" : "false", port, listen);
    std::string user = graphical_user();
    if (!user.empty()) {
        qix_out_write(&o, ",\"user\":", 8);
        qix_out_json_str(&o, user.data(), user.size());
    }
    qix_out_write(&o, "},", 2);
    std::string member = o.failed || !o.data ? "" : std::string(o.data, o.len);
    qix_out_free(&o);
    return member;
}

void app_rdp_json(qix_out *out)
{
    int64_t now = qix_mono_ms();
    if (!g_built || now - g_built_at > RDP_CACHE_MS) {
        g_cache = build();
        g_built_at = now;
        g_built = 1;
    }
    qix_out_write(out, g_cache.data(), g_cache.size());
}
