// The remote-desktop probe: the status member "rdp" tells a remote user whether this machine
// runs a remote-desktop (RDP) server that a forward to its port reaches.
//   "enabled"  a remote-desktop server runs: its systemd service (xrdp) is active, or the
//              program that listens on the port is that service's;
//   "port"     the port of xrdp's configuration ("port=" of /etc/xrdp/xrdp.ini), else 3389;
//   "listen"   "rdp" when a socket that listens on the port belongs to the service, "other"
//              when only other programs listen there, "none";
//   "user"     the user of the active graphical session of seat0, else of the first graphical
//              session (logind), present only when there is one.
// Who owns a listener is told by what any user may read, so that an unprivileged daemon tells
// it as well as root: the kernel's socket tables through sock_diag give each listening socket's
// cgroup, which is the service's when the cgroup2 directory of the unit's ControlGroup has that
// id (its inode). Only where the kernel gives no cgroup does the probe look for the socket among
// the descriptors of the service's main process (which needs root).
// systemd is asked about the service on the daemon's loop without waiting (bus.cpp), and the
// member is built when it answers, from its answer and the listeners read then: one snapshot, in
// which the listeners were the same when the question left (else systemd is asked again, a few
// times at most), never an old answer beside new listeners. Until the first answer the member is
// left out; a status meanwhile shows the last one. The member is left out when there is neither a
// listener on the port nor such a service. It is rebuilt at most every 5 s (status polls come
// every few seconds).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

#include "ctl.h"
#include "platform/file_io.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "service/service.h"

constexpr int64_t RDP_CACHE_MS = 5000;
constexpr int RDP_PORT = 3389;
constexpr const char *RDP_UNIT_PATH = "/org/freedesktop/systemd1/unit/xrdp_2eservice";
constexpr uint64_t RDP_BUS_TIMEOUT_US = 1000000;
constexpr int TCP_LISTEN_STATE = 10;
constexpr int RDP_ASK_AGAIN_MAX = 3; // questions more while the listeners change under them

static std::string g_cache; // the last member, "" when there was none
static int64_t g_built_at;
static int g_built;

// The desktop service as systemd last told it, and the question on its way.
static struct {
    int loaded, active;
    pid_t pid;
    std::string cgroup; // its ControlGroup, "" when none
} g_unit;
static svc_bus *g_bus;
static sd_bus_slot *g_asking;
static qix_loop *g_hooked; // the loop whose end frees the bus
static std::vector<unsigned long> g_asked_socks; // the listeners when the question left
static int g_asked_again;

struct listener {
    unsigned long inode;
    uint64_t cgroup; // 0 when the kernel did not say
};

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

// The sockets that listen on TCP port, IPv4 and IPv6, from sock_diag with their cgroups; 0, or
// -1 when the kernel cannot be asked.
static int diag_listeners(int port, std::vector<listener> &out)
{
    for (int family : {AF_INET, AF_INET6}) {
        int fd = qix_tcp_diag_ask(family, 1u << TCP_LISTEN_STATE, nullptr);
        if (fd < 0)
            return -1;
        alignas(nlmsghdr) char buf[16384];
        int done = 0;
        while (!done) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            int len = (int)n;
            for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, (unsigned)len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = 1;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    close(fd);
                    return -1;
                }
                const inet_diag_msg *m = (const inet_diag_msg *)NLMSG_DATA(h);
                if (ntohs(m->id.idiag_sport) != port)
                    continue;
                listener l{m->idiag_inode, 0};
                int alen = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
                for (rtattr *a = (rtattr *)(m + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
                    if (a->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(a) >= sizeof(uint64_t))
                        memcpy(&l.cgroup, RTA_DATA(a), sizeof l.cgroup);
                out.push_back(l);
            }
        }
        close(fd);
    }
    return 0;
}

// The same from the kernel's TCP tables in /proc, without cgroups.
static std::vector<listener> listeners(int port)
{
    std::vector<listener> found;
    if (diag_listeners(port, found) == 0)
        return found;
    found.clear();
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
                found.push_back({inode, 0});
        }
        fclose(f);
    }
    return found;
}

// The ids a cgroup of the cgroup2 hierarchy may have (its directory's inode): one for each
// mount of that hierarchy where the path is found (a container may see the host's mount beside
// its own, each rooted elsewhere).
static std::vector<uint64_t> cgroup_ids(const std::string &path)
{
    std::vector<uint64_t> ids;
    FILE *f = path.empty() ? nullptr : fopen("/proc/self/mountinfo", "re");
    if (!f)
        return ids;
    char line[1024], point[512];
    while (fgets(line, sizeof line, f)) {
        struct stat st;
        if (strstr(line, " - cgroup2 ") && sscanf(line, "%*s %*s %*s %*s %511s", point) == 1 &&
            stat((std::string(point) + path).c_str(), &st) == 0)
            ids.push_back((uint64_t)st.st_ino);
    }
    fclose(f);
    return ids;
}

// 1 when process pid holds one of the sockets.
static int owns(pid_t pid, const std::vector<listener> &inodes)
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
        for (const listener &l : inodes)
            found |= l.inode == inode;
    }
    closedir(d);
    return found;
}

// Nothing known of the service (systemd cannot be asked, or did not say).
static void unit_unknown(void)
{
    g_unit.loaded = g_unit.active = 0;
    g_unit.pid = 0;
    g_unit.cgroup.clear();
}

// systemd's answer about the xrdp service: the properties of its Unit and Service interfaces.
static void read_unit(sd_bus_message *reply)
{
    unit_unknown();
    if (sd_bus_message_get_error(reply) || sd_bus_message_enter_container(reply, 'a', "{sv}") < 0)
        return;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char *name = nullptr, *text = nullptr;
        uint32_t pid = 0;
        if (sd_bus_message_read(reply, "s", &name) < 0)
            return;
        int r;
        if (strcmp(name, "LoadState") == 0 && (r = sd_bus_message_read(reply, "v", "s", &text)) >= 0)
            g_unit.loaded = strcmp(text, "loaded") == 0;
        else if (strcmp(name, "ActiveState") == 0 &&
                 (r = sd_bus_message_read(reply, "v", "s", &text)) >= 0)
            g_unit.active = strcmp(text, "active") == 0;
        else if (strcmp(name, "ControlGroup") == 0 &&
                 (r = sd_bus_message_read(reply, "v", "s", &text)) >= 0)
            g_unit.cgroup = text;
        else if (strcmp(name, "MainPID") == 0 && (r = sd_bus_message_read(reply, "v", "u", &pid)) >= 0)
            g_unit.pid = (pid_t)pid;
        else
            r = sd_bus_message_skip(reply, "v");
        if (r < 0)
            return;
        sd_bus_message_exit_container(reply);
    }
}

static std::vector<unsigned long> inodes_of(const std::vector<listener> &socks)
{
    std::vector<unsigned long> ids;
    for (const listener &l : socks)
        ids.push_back(l.inode);
    return ids;
}

static std::string build(int port, const std::vector<listener> &socks);
static int ask(qix_loop *loop);

static void snapshot(int port, const std::vector<listener> &socks)
{
    g_cache = build(port, socks);
    g_built_at = qix_mono_ms();
    g_built = 1;
}

static int on_unit(sd_bus_message *reply, void *, sd_bus_error *)
{
    g_asking = sd_bus_slot_unref(g_asking);
    read_unit(reply);
    int port = conf_port();
    std::vector<listener> socks = listeners(port);
    // Listeners that changed while systemd answered may belong to a service in another state
    // than the one it told: asked again.
    if (inodes_of(socks) != g_asked_socks && g_asked_again < RDP_ASK_AGAIN_MAX) {
        g_asked_again++;
        if (ask(g_hooked))
            return 0;
    }
    g_asked_again = 0;
    snapshot(port, socks);
    return 0;
}

// Asks systemd about the service, unless a question is on its way: all properties of the unit
// (an empty interface name: every interface's). 1 while a question is on its way, 0 when
// systemd cannot be asked.
static int ask(qix_loop *loop)
{
    if (g_asking)
        return 1;
    if (g_bus && !svc_bus_ok(g_bus)) {
        svc_bus_free(g_bus);
        g_bus = nullptr;
    }
    if (!g_bus) {
        // The bus lives on this loop: it goes when the loop goes (and is not made when that
        // cannot be arranged).
        if (g_hooked != loop) {
            if (qix_loop_on_free(loop, [](qix_loop *, void *) { app_rdp_end(); }, nullptr) != 0) {
                unit_unknown();
                return 0;
            }
            g_hooked = loop;
        }
        if (!(g_bus = svc_bus_new(loop))) {
            unit_unknown(); // no system bus: the listeners alone tell
            return 0;
        }
    }
    g_asked_socks = inodes_of(listeners(conf_port()));
    sd_bus_message *m = nullptr;
    if (sd_bus_message_new_method_call(svc_bus_get(g_bus), &m, "org.freedesktop.systemd1",
                                       RDP_UNIT_PATH, "org.freedesktop.DBus.Properties",
                                       "GetAll") >= 0 &&
        sd_bus_message_append(m, "s", "") >= 0 &&
        sd_bus_call_async(svc_bus_get(g_bus), &g_asking, m, on_unit, nullptr,
                          RDP_BUS_TIMEOUT_US) >= 0)
        svc_bus_pump(g_bus);
    else
        unit_unknown();
    sd_bus_message_unref(m);
    return g_asking != nullptr;
}

void app_rdp_end(void)
{
    g_built = 0;
    g_hooked = nullptr;
    g_asked_again = 0;
    g_asking = sd_bus_slot_unref(g_asking);
    svc_bus_free(g_bus);
    g_bus = nullptr;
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

// The member with its comma, or "" when there is nothing to tell: from systemd's last answer
// and the listeners on port.
static std::string build(int port, const std::vector<listener> &socks)
{
    if (!g_unit.loaded && socks.empty())
        return "";
    // The service's own: its cgroup's id among the sockets' cgroups; where the kernel gave
    // none, its main process's descriptors.
    std::vector<uint64_t> unit_cg = g_unit.loaded ? cgroup_ids(g_unit.cgroup) : std::vector<uint64_t>();
    int rdp = 0, unknown = 0;
    for (const listener &l : socks) {
        for (uint64_t id : unit_cg)
            rdp |= l.cgroup == id;
        unknown |= l.cgroup == 0;
    }
    if (!rdp && unknown && g_unit.loaded && g_unit.pid > 0)
        rdp = owns(g_unit.pid, socks);
    const char *listen = socks.empty() ? "none" : rdp ? "rdp" : "other";
    qix_out o{};
    qix_out_printf(&o, "\"rdp\":{\"enabled\":%s,\"port\":%d,\"listen\":\"%s\"",
                   (g_unit.loaded && g_unit.active) || rdp ? "true" : "false", port, listen);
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

void app_rdp_json(qix_loop *loop, qix_out *out)
{
    int64_t now = qix_mono_ms();
    // With a loop, systemd's answer builds the member (on_unit); without one, or when systemd
    // cannot be asked, it is built now from the listeners alone.
    if ((!g_built || now - g_built_at > RDP_CACHE_MS) && !(loop && ask(loop))) {
        int port = conf_port();
        snapshot(port, listeners(port));
    }
    qix_out_write(out, g_cache.data(), g_cache.size());
}
