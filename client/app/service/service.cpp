// "qix service ...": the program as a systemd service.
//   install   writes /etc/systemd/system/NAME.service (root only), reloads systemd, enables it;
//   uninstall stops and disables it, removes the unit, reloads;
//   start, stop, status go through systemctl;
//   run       the service's body: only under systemd (INVOCATION_ID set), where the daemon
//             sends READY=1 once its control interface listens and STOPPING=1 at its stop.
// The unit's command line is fixed at installation: the program, "-c" CONFIG, "--dir" DIR,
// "service", "run", "--name" NAME, then the command (run or listen) and its options.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/sys.h"
#include "service/service.h"

extern char **environ;

char g_svc_name[SVC_NAME_MAX + 1] = "qix";
int g_service;

enum { SVC_STOPPED, SVC_STARTING, SVC_RUNNING, SVC_STOPPING, SVC_OTHER, SVC_MISSING };
static const char *const STATE_WORDS[] = {"stopped", "starting", "running", "stopping", "other",
                                          "not installed"};

// Runs a program found on PATH and waits for it; its exit status, or -1. With out, its standard
// output is collected there; its standard error stays ours, so systemctl's messages reach the
// user as they are, unless quiet.
static int run_prog(const char *const *argv, qix_out *out, int quiet = 0)
{
    int p[2] = {-1, -1};
    if (out && pipe2(p, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out)
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (quiet)
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out)
        close(p[1]);
    if (rc != 0) {
        if (out)
            close(p[0]);
        fprintf(stderr, "%s: %s\n", argv[0], strerror(rc));
        return -1;
    }
    if (out) {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                qix_out_write(out, buf, (size_t)n);
        close(p[0]);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// systemctl VERB NAME.service, or systemctl VERB for no name.
static int systemctl(const char *verb, const char *name, int quiet = 0)
{
    char unit[SVC_NAME_MAX + 16] = "";
    if (name)
        snprintf(unit, sizeof unit, "%s.service", name);
    const char *argv[] = {"systemctl", "--quiet", verb, name ? unit : nullptr, nullptr};
    return run_prog(argv, nullptr, quiet);
}

static void unit_path(char *out, size_t size, const char *name)
{
    snprintf(out, size, "%s/%s.service", SVC_UNIT_DIR, name);
}

// The unit's state as systemd reports it; *code the main process's exit status.
static int state_of(const char *name, int *code)
{
    char unit[SVC_NAME_MAX + 16];
    snprintf(unit, sizeof unit, "%s.service", name);
    const char *argv[] = {"systemctl", "show", "-p", "LoadState", "-p", "ActiveState", "-p",
                          "ExecMainStatus", unit, nullptr};
    qix_out o{};
    *code = 0;
    int rc = run_prog(argv, &o);
    int state = SVC_OTHER;
    if (rc == 0 && o.data) {
        char load[32] = "", active[32] = "";
        for (char *line = strtok(o.data, "\n"); line; line = strtok(nullptr, "\n")) {
            sscanf(line, "LoadState=%31s", load);
            sscanf(line, "ActiveState=%31s", active);
            sscanf(line, "ExecMainStatus=%d", code);
        }
        if (strcmp(load, "not-found") == 0)
            state = SVC_MISSING;
        else if (strcmp(active, "active") == 0 || strcmp(active, "reloading") == 0)
            state = SVC_RUNNING;
        else if (strcmp(active, "activating") == 0)
            state = SVC_STARTING;
        else if (strcmp(active, "deactivating") == 0)
            state = SVC_STOPPING;
        else if (strcmp(active, "inactive") == 0 || strcmp(active, "failed") == 0)
            state = SVC_STOPPED;
    }
    qix_out_free(&o);
    return state;
}

static int need_root(const char *verb)
{
    if (geteuid() == 0)
        return 0;
    fprintf(stderr, "service %s: systemd's units belong to root (run it with sudo)\n", verb);
    return -1;
}

static int program_path(char *out, size_t size)
{
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n <= 0 || (size_t)n >= size - 1) {
        fprintf(stderr, "service install: cannot read the program's own path\n");
        return -1;
    }
    out[n] = 0;
    return 0;
}

static int install(app_ctx *ctx, const char *dir_opt, int argc, char **argv)
{
    if (argc == 0 || (strcmp(argv[0], "run") != 0 && strcmp(argv[0], "listen") != 0)) {
        fprintf(stderr, "service install: which command? (run | listen ... | connect ...)\n");
        return 2;
    }
    if (need_root("install") != 0)
        return 1;
    app_load(ctx, dir_opt, "run");
    static char prog[APP_PATH_SIZE], dir[APP_PATH_SIZE], abs[SVC_MAX_WORDS + 1][APP_PATH_SIZE];
    if (qix_abspath(ctx->data_dir, dir, sizeof dir) != 0)
        snprintf(dir, sizeof dir, "%s", ctx->data_dir);
    if (program_path(prog, sizeof prog) != 0)
        return 1;
    const char *words[SVC_MAX_WORDS + 1];
    int n = 0;
    const char *fixed[] = {prog, "-c", ctx->conf_path, "--dir", dir, "service", "run",
                           "--name", g_svc_name};
    for (const char *w : fixed)
        words[n++] = w;
    for (int i = 0; i < argc; i++) {
        // The service manager keeps the daemon in the background: "-d" would leave it.
        if (strcmp(argv[i], "-d") == 0)
            continue;
        if (n > SVC_MAX_WORDS) {
            fprintf(stderr, "service install: at most %d words\n", SVC_MAX_WORDS);
            return 2;
        }
        const char *prev = words[n - 1];
        if (i > 0 && (strcmp(prev, "--psk-file") == 0 || strcmp(prev, "--log") == 0) &&
            qix_abspath(argv[i], abs[n], sizeof abs[n]) == 0)
            words[n] = abs[n];
        else
            words[n] = argv[i];
        n++;
    }
    char path[APP_PATH_SIZE], err[300];
    unit_path(path, sizeof path, g_svc_name);
    struct stat st;
    if (stat(path, &st) == 0) {
        fprintf(stderr, "service %s: already installed (qix service uninstall --name %s first)\n",
                g_svc_name, g_svc_name);
        return 1;
    }
    qix_out unit{};
    if (svc_unit_text(&unit, g_svc_name, n, words, err, sizeof err) != 0) {
        fprintf(stderr, "service install: %s\n", err);
        qix_out_free(&unit);
        return 1;
    }
    int rc = qix_file_write(path, unit.data, unit.len, 0644);
    if (rc != 0) {
        fprintf(stderr, "service install: cannot write %s: %s\n", path, strerror(errno));
    } else if (systemctl("daemon-reload", nullptr) != 0 || systemctl("enable", g_svc_name) != 0) {
        fprintf(stderr, "service install: systemd did not take %s\n", path);
        unlink(path);
        systemctl("daemon-reload", nullptr);
        rc = -1;
    } else {
        const char *line = strstr(unit.data, "\nExecStart=") + strlen("\nExecStart=");
        printf("service %s installed: %.*s\n", g_svc_name, (int)strcspn(line, "\n"), line);
    }
    qix_out_free(&unit);
    return rc == 0 ? 0 : 1;
}

static int uninstall(void)
{
    if (need_root("uninstall") != 0)
        return 1;
    char path[APP_PATH_SIZE];
    unit_path(path, sizeof path, g_svc_name);
    if (access(path, F_OK) != 0) {
        fprintf(stderr, "service %s: not installed\n", g_svc_name);
        return 1;
    }
    int code;
    systemctl("stop", g_svc_name);
    if (state_of(g_svc_name, &code) != SVC_STOPPED) {
        fprintf(stderr, "service %s: it did not stop; not removed\n", g_svc_name);
        return 1;
    }
    systemctl("reset-failed", g_svc_name, 1); // a failed run is no longer of interest
    systemctl("disable", g_svc_name);
    if (unlink(path) != 0) {
        fprintf(stderr, "service %s: cannot remove %s: %s\n", g_svc_name, path, strerror(errno));
        return 1;
    }
    systemctl("daemon-reload", nullptr);
    printf("service %s removed\n", g_svc_name);
    return 0;
}

// start and stop: systemctl waits for the unit (for start, until the daemon's READY=1).
static int control(int start)
{
    int code;
    if (state_of(g_svc_name, &code) == SVC_MISSING) {
        fprintf(stderr, "service %s: not installed\n", g_svc_name);
        return 1;
    }
    systemctl(start ? "start" : "stop", g_svc_name);
    int state = state_of(g_svc_name, &code);
    printf("service %s: %s\n", g_svc_name, STATE_WORDS[state]);
    return state == (start ? SVC_RUNNING : SVC_STOPPED) ? 0 : 1;
}

static int status(void)
{
    int code;
    int state = state_of(g_svc_name, &code);
    if (state == SVC_MISSING) {
        fprintf(stderr, "service %s: not installed\n", g_svc_name);
        return 1;
    }
    printf("service %s: %s", g_svc_name, STATE_WORDS[state]);
    if (state == SVC_STOPPED && code != 0)
        printf(" (exit code %d)", code);
    printf("\n");
    return 0;
}

int app_service(app_ctx *ctx, const char *dir_opt, int argc, char **argv, int *shift)
{
    *shift = 0;
    const char *verb = argc > 1 ? argv[1] : "";
    int at = 2;
    if (argc > 3 && strcmp(argv[2], "--name") == 0) {
        if (!svc_name_ok(argv[3])) {
            fprintf(stderr, "service: a name of 1 to %zu letters, digits, '_', '.' or '-' (not "
                            "first)\n", SVC_NAME_MAX);
            return 2;
        }
        snprintf(g_svc_name, sizeof g_svc_name, "%s", argv[3]);
        at = 4;
    }
    if (strcmp(verb, "run") == 0) {
        const char *invocation = getenv("INVOCATION_ID");
        if (!invocation || !*invocation) {
            fprintf(stderr, "\"service run\" is started by the service manager; run the command "
                            "directly\n");
            return 1;
        }
        g_service = 1;
        *shift = at;
        return -1;
    }
    if (strcmp(verb, "install") == 0)
        return install(ctx, dir_opt, argc - at, argv + at);
    if (at < argc) {
        app_usage_of("service");
        return 2;
    }
    if (strcmp(verb, "uninstall") == 0)
        return uninstall();
    if (strcmp(verb, "start") == 0 || strcmp(verb, "stop") == 0)
        return control(strcmp(verb, "start") == 0);
    if (strcmp(verb, "status") == 0)
        return status();
    app_usage_of("service");
    return 2;
}

int qix_svc_find(const char *conf_path, char *out, size_t size)
{
    DIR *d = opendir(SVC_UNIT_DIR);
    if (!d)
        return -1;
    static char words[12][1100];
    int found = -1;
    while (struct dirent *e = readdir(d)) {
        size_t len = strlen(e->d_name);
        if (len <= 8 || strcmp(e->d_name + len - 8, ".service") != 0 || len - 8 > SVC_NAME_MAX)
            continue;
        char path[APP_PATH_SIZE], name[SVC_NAME_MAX + 1];
        snprintf(name, sizeof name, "%.*s", (int)(len - 8), e->d_name);
        snprintf(path, sizeof path, "%s/%s", SVC_UNIT_DIR, e->d_name);
        char *text = nullptr;
        if (qix_file_read(path, &text) < 0)
            continue;
        int n = svc_unit_argv(text, words, 12);
        free(text);
        // Our own units only: "-c CONFIG --dir DIR service run --name NAME COMMAND".
        if (n >= 10 && strcmp(words[1], "-c") == 0 && strcmp(words[2], conf_path) == 0 &&
            strcmp(words[5], "service") == 0 && strcmp(words[6], "run") == 0 &&
            strcmp(words[7], "--name") == 0 && strcmp(words[8], name) == 0) {
            snprintf(out, size, "%s", name);
            found = 0;
            break;
        }
    }
    closedir(d);
    return found;
}

int qix_svc_start(const char *name)
{
    if (systemctl("start", name) != 0) {
        fprintf(stderr, "qix: systemd did not start the service %s (systemctl status %s)\n", name,
                name);
        return -1;
    }
    return 0;
}

void qix_svc_ready(void) { sd_notify(0, "READY=1"); }

void qix_svc_stopping(void) { sd_notify(0, "STOPPING=1"); }

void svc_log_path(const app_ctx *ctx, const char *name, char *out, size_t size)
{
    const char *slash = strrchr(ctx->conf_path, '/');
    if (ctx->conf_read && slash)
        snprintf(out, size, "%.*s/%s.log", (int)(slash - ctx->conf_path), ctx->conf_path, name);
    else
        snprintf(out, size, "%s/%s.log", ctx->data_dir, name);
}

void svc_status_member(qix_out *out)
{
    if (g_service) {
        qix_out_write(out, "\"service\":", 10);
        qix_out_json_str(out, g_svc_name, strlen(g_svc_name));
        qix_out_write(out, ",", 1);
    }
}

int app_status_members(app_ctx *ctx, qix_out *out)
{
    app_rdp_json(out);
    app_awake_json(ctx->awake, out);
    return 0;
}
