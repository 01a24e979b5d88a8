// Keep-awake: while `keep_awake` says so the daemon holds systemd-logind's sleep inhibitor, so a
// machine that others reach does not fall asleep under them.
//   always  held all the time;
//   ac      held on mains power (or on a machine without a battery), else as busy;
//   busy    (the default, also for a missing or unknown value) held while an incoming session
//           carries traffic: a sub-connection or a UDP flow among the status document's
//           sessions, read as JSON;
//   off     never held.
// Every tick (5 s) reads the mode from the engine's working configuration, so "qix set
// keep_awake" takes effect without a restart. The inhibitor is a descriptor that logind hands
// out: closing it releases it, and so does the end of the process however it ends. logind is
// asked on the system bus without waiting (bus.cpp): one question at a time, its answer taken
// when it comes, so that a logind that never answers does not hold the loop.
// The status member's sleep and lid values come from logind's settings, read every tick:
//   "sleep_ac", "sleep_dc"  the seconds of idleness after which logind puts the machine to sleep
//                           (IdleActionUSec when IdleAction suspends or hibernates; 0: never);
//                           logind has one setting for both, so the two are the same;
//   "lid_ac"                what closing the lid does on mains power (HandleLidSwitch-
//                           ExternalPower, or HandleLidSwitch when that is empty): 0 nothing
//                           (ignore, lock), 1 sleep (suspend, hybrid-sleep, suspend-then-
//                           hibernate), 2 hibernate, 3 shut down (poweroff, halt, reboot, kexec);
//                           only on a machine with a battery and once logind answered.
// QIX_TEST_AWAKE_MS shortens the tick and QIX_TEST_POWER_DIR replaces /sys/class/power_supply.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "qix/qix.h"
#include "service/service.h"

constexpr int AWAKE_TICK_MS = 5000;
constexpr int AWAKE_FIRST_MS = 1000;
constexpr size_t AWAKE_MODE_MAX = 7;
constexpr uint64_t LOGIND_TIMEOUT_US = 2000000;
constexpr const char *LOGIND = "org.freedesktop.login1";
constexpr const char *LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char *LOGIND_MANAGER = "org.freedesktop.login1.Manager";

struct app_awake {
    app_ctx *ctx;
    qix_loop *loop;
    qix_timer *timer;
    int64_t tick_ms;
    svc_bus *bus;
    sd_bus_slot *asking;             // the Inhibit call while it waits for its answer
    sd_bus_slot *reading;            // the settings' GetAll while it waits
    int fd;                          // logind's inhibitor while held, else -1
    char want[AWAKE_MODE_MAX + 1];   // the mode that wants it held, "" when none
    char why[AWAKE_MODE_MAX + 1];    // the mode that holds it, "" while not held
    char mode[AWAKE_MODE_MAX + 1];
    int battery, ac;
    uint64_t sleep_s;                // logind's idle sleep, seconds (0: never or not known)
    int lid, lid_read;               // the lid's action on mains power, once read
};

static int read_word(const char *dir, const char *entry, const char *file, char *out, size_t size)
{
    char path[1200];
    snprintf(path, sizeof path, "%s/%s/%s", dir, entry, file);
    char *text = nullptr;
    if (qix_file_read(path, &text) < 0)
        return -1;
    snprintf(out, size, "%s", text);
    out[strcspn(out, "\r\n")] = 0;
    free(text);
    return 0;
}

// Battery and mains from the kernel's power supplies. A battery of a device (a mouse) is not
// the machine's; a machine without a battery runs on mains.
static void power_read(app_awake *a)
{
    const char *dir = getenv("QIX_TEST_POWER_DIR");
    if (!dir || !*dir)
        dir = "/sys/class/power_supply";
    DIR *d = opendir(dir);
    if (!d)
        return;
    int battery = 0, mains = 0;
    while (struct dirent *e = readdir(d)) {
        char type[32], scope[32], online[8];
        if (e->d_name[0] == '.' || read_word(dir, e->d_name, "type", type, sizeof type) != 0)
            continue;
        if (strcmp(type, "Battery") == 0) {
            if (read_word(dir, e->d_name, "scope", scope, sizeof scope) != 0 ||
                strcmp(scope, "Device") != 0)
                battery = 1;
        } else if (strcmp(type, "Mains") == 0) {
            mains |= read_word(dir, e->d_name, "online", online, sizeof online) == 0 &&
                     strcmp(online, "1") == 0;
        }
    }
    closedir(d);
    a->battery = battery;
    a->ac = mains || !battery;
}

// An incoming session that carries traffic, from the "sessions" of the engine's status
// document parsed whole: 1, or 0 (also when the document cannot be had or read).
static int busy(app_awake *a)
{
    char *doc = qix_status_json(static_cast<qix_engine *>(a->ctx->core));
    if (!doc)
        return 0;
    size_t len = strlen(doc);
    // Every token but the first follows a ':' or a ',' or opens after '{' or '[': a bound.
    int cap = 2;
    for (const char *p = doc; *p; p++)
        cap += *p == ':' || *p == ',' || *p == '{' || *p == '[';
    qix_json_tok *toks = static_cast<qix_json_tok *>(calloc((size_t)cap, sizeof *toks));
    qix_json_doc jd;
    int found = 0, arr = -1;
    if (toks && qix_json_parse_file(&jd, doc, len, toks, cap) == 0 &&
        toks[0].type == QIX_JSON_OBJ && (arr = qix_json_get(&jd, 0, "sessions")) >= 0 &&
        toks[arr].type == QIX_JSON_ARR) {
        for (int i = 0; !found; i++) {
            int s = qix_json_item(&jd, arr, i);
            if (s < 0)
                break;
            int64_t sublinks = 0, flows = 0;
            int dir = qix_json_get(&jd, s, "direction");
            if (dir < 0 || !qix_json_eq(&jd, dir, "in"))
                continue;
            qix_json_get_int(&jd, s, "sublinks", 0, INT64_MAX, &sublinks);
            int udp = qix_json_get(&jd, s, "udp");
            if (udp >= 0 && toks[udp].type == QIX_JSON_OBJ)
                qix_json_get_int(&jd, udp, "flows", 0, INT64_MAX, &flows);
            found = sublinks > 0 || flows > 0;
        }
    }
    free(toks);
    qix_free(doc);
    return found;
}

// The system bus, made again after a lost connection; null when there is none.
static sd_bus *bus_of(app_awake *a)
{
    if (a->bus && !svc_bus_ok(a->bus)) {
        svc_bus_free(a->bus); // its calls are gone with it
        a->bus = nullptr;
        a->asking = a->reading = nullptr;
    }
    if (!a->bus)
        a->bus = svc_bus_new(a->loop);
    return svc_bus_get(a->bus);
}

static void held_now(app_awake *a, int fd)
{
    a->fd = fd;
    snprintf(a->why, sizeof a->why, "%s", a->want);
    QIX_LOGI("keep_awake: the system kept awake (%s)", a->why);
}

// logind's answer to Inhibit("sleep:idle", ...): the descriptor, kept while still wanted.
static int on_inhibit(sd_bus_message *reply, void *arg, sd_bus_error *)
{
    app_awake *a = static_cast<app_awake *>(arg);
    a->asking = sd_bus_slot_unref(a->asking);
    const sd_bus_error *e = sd_bus_message_get_error(reply);
    int got = -1, fd = -1;
    if (!e && sd_bus_message_read(reply, "h", &got) >= 0)
        fd = fcntl(got, F_DUPFD_CLOEXEC, 3); // the message owns its own copy
    if (fd < 0) {
        QIX_LOGD("keep_awake: no sleep inhibitor from logind: %s",
                 e && e->message ? e->message : "no descriptor");
        return 0;
    }
    if (a->fd >= 0 || !a->want[0]) // no longer wanted
        close(fd);
    else
        held_now(a, fd);
    return 0;
}

static void inhibit(app_awake *a)
{
    if (a->asking)
        return; // the answer to the last question is still to come
    sd_bus *bus = bus_of(a);
    if (!bus)
        return;
    sd_bus_message *m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "Inhibit") >= 0 &&
        sd_bus_message_append(m, "ssss", "sleep:idle", "qix", "keeping remote access reachable",
                              "block") >= 0 &&
        sd_bus_call_async(bus, &a->asking, m, on_inhibit, a, LOGIND_TIMEOUT_US) >= 0)
        svc_bus_pump(a->bus);
    sd_bus_message_unref(m);
}

static int lid_action(const char *what)
{
    static const struct {
        const char *name;
        int value;
    } map[] = {{"suspend", 1}, {"hybrid-sleep", 1}, {"suspend-then-hibernate", 1},
               {"hibernate", 2}, {"poweroff", 3},   {"halt", 3},
               {"reboot", 3},   {"kexec", 3}};
    for (const auto &m : map)
        if (strcmp(what, m.name) == 0)
            return m.value;
    return 0; // ignore, lock, and anything else that leaves the machine running
}

// logind's settings: IdleAction, IdleActionUSec, HandleLidSwitch, HandleLidSwitchExternalPower.
static int on_settings(sd_bus_message *reply, void *arg, sd_bus_error *)
{
    app_awake *a = static_cast<app_awake *>(arg);
    a->reading = sd_bus_slot_unref(a->reading);
    if (sd_bus_message_get_error(reply) || sd_bus_message_enter_container(reply, 'a', "{sv}") < 0)
        return 0;
    char idle[32] = "", lid[32] = "", lid_ext[32] = "";
    uint64_t idle_us = 0;
    int seen = 0;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char *name = nullptr;
        if (sd_bus_message_read(reply, "s", &name) < 0)
            return 0;
        char *text = strcmp(name, "IdleAction") == 0                     ? idle
                     : strcmp(name, "HandleLidSwitch") == 0              ? lid
                     : strcmp(name, "HandleLidSwitchExternalPower") == 0 ? lid_ext
                                                                         : nullptr;
        const char *s = nullptr;
        if (text) {
            if (sd_bus_message_read(reply, "v", "s", &s) < 0)
                return 0;
            snprintf(text, 32, "%s", s);
            seen |= text == lid || text == lid_ext;
        } else if (strcmp(name, "IdleActionUSec") == 0) {
            if (sd_bus_message_read(reply, "v", "t", &idle_us) < 0)
                return 0;
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            return 0;
        }
        sd_bus_message_exit_container(reply);
    }
    a->sleep_s = lid_action(idle) == 1 || lid_action(idle) == 2 ? idle_us / 1000000 : 0;
    a->lid = lid_action(*lid_ext ? lid_ext : lid);
    a->lid_read = seen;
    return 0;
}

static void read_settings(app_awake *a)
{
    if (a->reading)
        return;
    sd_bus *bus = bus_of(a);
    if (bus && sd_bus_call_method_async(bus, &a->reading, LOGIND, LOGIND_PATH,
                                        "org.freedesktop.DBus.Properties", "GetAll", on_settings, a,
                                        "s", LOGIND_MANAGER) >= 0)
        svc_bus_pump(a->bus);
}

static void hold(app_awake *a, const char *why)
{
    snprintf(a->want, sizeof a->want, "%s", why);
    if (a->fd >= 0)
        snprintf(a->why, sizeof a->why, "%s", why);
    else
        inhibit(a);
}

static void release(app_awake *a)
{
    a->want[0] = 0;
    if (a->fd >= 0) {
        close(a->fd);
        a->fd = -1;
        QIX_LOGI("keep_awake: the system may sleep again");
    }
    a->why[0] = 0;
}

static void tick(qix_loop *loop, void *arg)
{
    app_awake *a = static_cast<app_awake *>(arg);
    a->timer = nullptr;
    char mode[AWAKE_MODE_MAX + 1] = "";
    if (qix_config_get(static_cast<qix_engine *>(a->ctx->core), "keep_awake", mode,
                       sizeof mode) != 0 ||
        (strcmp(mode, "always") != 0 && strcmp(mode, "ac") != 0 && strcmp(mode, "off") != 0))
        snprintf(mode, sizeof mode, "busy");
    snprintf(a->mode, sizeof a->mode, "%s", mode);
    power_read(a);
    read_settings(a);
    if (strcmp(mode, "always") == 0)
        hold(a, "always");
    else if (strcmp(mode, "ac") == 0 && a->ac)
        hold(a, "ac");
    else if (strcmp(mode, "off") != 0 && busy(a))
        hold(a, "busy");
    else
        release(a);
    a->timer = qix_timer_add(loop, a->tick_ms, tick, a);
}

app_awake *app_awake_new(app_ctx *ctx)
{
    app_awake *a = static_cast<app_awake *>(calloc(1, sizeof *a));
    if (!a)
        return nullptr;
    a->ctx = ctx;
    a->loop = ctx->loop;
    a->fd = -1;
    const char *knob = getenv("QIX_TEST_AWAKE_MS");
    a->tick_ms = knob && atoi(knob) > 0 ? atoi(knob) : AWAKE_TICK_MS;
    snprintf(a->mode, sizeof a->mode, "busy");
    power_read(a);
    a->timer = qix_timer_add(a->loop, a->tick_ms < AWAKE_FIRST_MS ? a->tick_ms : AWAKE_FIRST_MS,
                             tick, a);
    if (!a->timer) {
        free(a);
        return nullptr;
    }
    return a;
}

void app_awake_free(app_awake *a)
{
    if (!a)
        return;
    if (a->timer)
        qix_timer_cancel(a->loop, a->timer);
    release(a);
    sd_bus_slot_unref(a->asking);
    sd_bus_slot_unref(a->reading);
    svc_bus_free(a->bus);
    free(a);
}

void app_awake_json(app_awake *a, qix_out *out)
{
    if (!a)
        return;
    qix_out_printf(out, "\"power\":{\"keep_awake\":\"%s\",\"held\":%s", a->mode,
                   a->fd >= 0 ? "true" : "false");
    if (a->fd >= 0)
        qix_out_printf(out, ",\"why\":\"%s\"", a->why);
    qix_out_printf(out, ",\"battery\":%s,\"ac\":%s,\"sleep_ac\":%llu,\"sleep_dc\":%llu",
                   a->battery ? "true" : "false", a->ac ? "true" : "false",
                   (unsigned long long)a->sleep_s, (unsigned long long)a->sleep_s);
    if (a->battery && a->lid_read)
        qix_out_printf(out, ",\"lid_ac\":%d", a->lid);
    qix_out_write(out, "},", 2);
}
