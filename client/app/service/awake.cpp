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
// out: closing it releases it, and so does the end of the process however it ends.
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
constexpr uint64_t INHIBIT_TIMEOUT_US = 2000000;

struct app_awake {
    app_ctx *ctx;
    qix_loop *loop;
    qix_timer *timer;
    int64_t tick_ms;
    int fd;                          // logind's inhibitor while held, else -1
    char why[AWAKE_MODE_MAX + 1];    // the mode that holds it, "" while not held
    char mode[AWAKE_MODE_MAX + 1];
    int battery, ac;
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

// logind's Inhibit("sleep:idle", ...) over the system bus: the descriptor, or -1.
static int inhibit(void)
{
    sd_bus *bus = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1, got = -1;
    if (sd_bus_open_system(&bus) >= 0 &&
        sd_bus_set_method_call_timeout(bus, INHIBIT_TIMEOUT_US) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                           "sleep:idle", "qix", "keeping remote access reachable", "block") >= 0 &&
        sd_bus_message_read(reply, "h", &got) >= 0)
        fd = fcntl(got, F_DUPFD_CLOEXEC, 3); // the message owns its own copy
    if (fd < 0)
        QIX_LOGD("keep_awake: no sleep inhibitor from logind: %s",
                 error.message ? error.message : "no system bus");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return fd;
}

static void hold(app_awake *a, const char *why)
{
    if (a->fd < 0 && (a->fd = inhibit()) >= 0)
        QIX_LOGI("keep_awake: the system kept awake (%s)", why);
    snprintf(a->why, sizeof a->why, "%s", a->fd >= 0 ? why : "");
}

static void release(app_awake *a)
{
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
    qix_out_printf(out, ",\"battery\":%s,\"ac\":%s},", a->battery ? "true" : "false",
                   a->ac ? "true" : "false");
}
