// "qix service ...": the program as a systemd service.
//   install   writes /etc/systemd/system/NAME.service (root only), reloads systemd, enables it;
//   uninstall stops and disables it, removes the unit, reloads;
//   start, stop, status go through systemctl;
//   run       the service's body: only under systemd (INVOCATION_ID set), where the daemon
//             sends READY=1 once its control interface listens and STOPPING=1 at its stop;
//   ended     systemd runs it after every end of the body (ExecStopPost): the restart ladder.
// The unit's command line is fixed at installation: the program, "-c" CONFIG, "--dir" DIR,
// "service", "run", "--name" NAME, then the command (run or listen) and its options.
//
// The restart ladder: a body that ends with a failure (an error status, a signal, a time-out) is
// started again after 5 s, then 30 s, then 60 s; a fourth failure within a day of the last one
// is given up on (the service stays stopped with its exit code until "service start"), and a
// day without a failure starts the count again. systemd's own Restart= has one fixed delay
// (RestartSteps= only came with version 254), so "ended" counts the failures in
// /run/qix/NAME.failures and asks for each restart with a transient timer (systemd-run),
// NAME-restart-K.timer for the K-th. "service start" and "service stop" cancel a pending
// restart and start the count again. QIX_TEST_RESTART_MS, in systemd's environment, stands for
// the milliseconds of one second of the ladder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ctime>
#include <vector>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "cli_words.h"
#include "platform/conf.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "service/service.h"

extern char **environ;

char g_svc_name[SVC_NAME_MAX + 1] = "qix";
int g_service;

enum { SVC_STOPPED, SVC_STARTING, SVC_RUNNING, SVC_STOPPING, SVC_OTHER, SVC_MISSING };
static const char *const STATE_WORDS[] = {"stopped", "starting", "running", "stopping", "other",
                                          "not installed"};
constexpr int LADDER_S[] = {5, 30, 60};
constexpr int LADDER_STEPS = sizeof LADDER_S / sizeof LADDER_S[0];
constexpr long long LADDER_RESET_S = 86400;
constexpr const char *FAILURES_DIR = "/run/qix";

// Runs a program found on PATH and waits for it; its exit status, or -1. With out, its standard
// output is collected there; its standard error stays ours, so systemctl's messages reach the
// user as they are, unless quiet.
// With quiet 2 its standard error is collected in out instead of its standard output.
static int run_prog(const char *const *argv, qix_out *out, int quiet = 0)
{
    int p[2] = {-1, -1};
    if (out && pipe2(p, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out)
        posix_spawn_file_actions_adddup2(&fa, p[1], quiet == 2 ? 2 : 1);
    if (quiet == 1)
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

// The unit's state as systemd reports it; *code the main process's exit status, *failed set
// when its last run ended with a failure. A unit waiting to be started again after a failure
// (systemd's auto-restart) is stopped, not starting: nothing runs, and it may never run.
static int state_of(const char *name, int *code, int *failed = nullptr)
{
    char unit[SVC_NAME_MAX + 16];
    snprintf(unit, sizeof unit, "%s.service", name);
    const char *argv[] = {"systemctl", "show", "-p", "LoadState", "-p", "ActiveState", "-p",
                          "SubState", "-p", "Result", "-p", "ExecMainStatus", unit, nullptr};
    qix_out o{};
    *code = 0;
    int bad = 0;
    int rc = run_prog(argv, &o);
    int state = SVC_OTHER;
    if (rc == 0 && o.data) {
        char load[32] = "", active[32] = "", sub[32] = "", result[32] = "";
        for (char *line = strtok(o.data, "\n"); line; line = strtok(nullptr, "\n")) {
            sscanf(line, "LoadState=%31s", load);
            sscanf(line, "ActiveState=%31s", active);
            sscanf(line, "SubState=%31s", sub);
            sscanf(line, "Result=%31s", result);
            sscanf(line, "ExecMainStatus=%d", code);
        }
        bad = *result && strcmp(result, "success") != 0;
        if (strcmp(load, "not-found") == 0)
            state = SVC_MISSING;
        else if (strcmp(active, "active") == 0 || strcmp(active, "reloading") == 0)
            state = SVC_RUNNING;
        else if (strcmp(active, "activating") == 0 && strcmp(sub, "auto-restart") == 0)
            state = SVC_STOPPED, bad = 1;
        else if (strcmp(active, "activating") == 0)
            state = SVC_STARTING;
        else if (strcmp(active, "deactivating") == 0)
            state = SVC_STOPPING;
        else if (strcmp(active, "inactive") == 0 || strcmp(active, "failed") == 0)
            state = SVC_STOPPED;
    }
    qix_out_free(&o);
    if (failed)
        *failed = state == SVC_STOPPED && (bad || *code != 0);
    return state;
}

// "service NAME: STATE", with " (exit code N)" for a stopped service whose last run failed.
static void print_state(int state, int code, int failed)
{
    printf("service %s: %s", g_svc_name, STATE_WORDS[state]);
    if (failed)
        printf(" (exit code %d)", code);
    printf("\n");
}

// The words of the installed unit's command line: -c CONFIG at 1-2, --dir DIR at 3-4; their
// count, or -1 when the unit cannot be read.
static int unit_words(const char *name, char words[][1100], int max)
{
    char path[APP_PATH_SIZE];
    snprintf(path, sizeof path, "%s/%s.service", SVC_UNIT_DIR, name);
    char *text = nullptr;
    if (qix_file_read(path, &text) < 0)
        return -1;
    int n = svc_unit_argv(text, words, max);
    free(text);
    return n;
}

// Where the installed service's daemon logs (as the daemon itself chooses, daemon.cpp): its
// "--log", else the configuration's log (none for "off"; a relative name is relative to "/",
// where systemd runs it), else NAME.log beside the configuration. "" when it writes no file, or
// the unit is not one of ours.
void svc_unit_log(const char *name, char *out, size_t size)
{
    static char words[SVC_MAX_WORDS][1100];
    *out = 0;
    int n = unit_words(name, words, SVC_MAX_WORDS);
    if (n < 5 || strcmp(words[1], "-c") != 0)
        return;
    for (int i = 9; i + 1 < n; i++)
        if (strcmp(words[i], "--log") == 0) {
            snprintf(out, size, "%s", words[i + 1]);
            return;
        }
    qix_conf conf{};
    int read = qix_conf_load(&conf, words[2]) == 0;
    const char *log = read ? qix_conf_get(&conf, "log", "") : "";
    const char *slash = strrchr(words[2], '/');
    if (strcmp(log, "off") == 0)
        ;
    else if (*log)
        snprintf(out, size, "%s%s", *log == '/' ? "" : "/", log);
    else if (read && slash)
        snprintf(out, size, "%.*s/%s.log", (int)(slash - words[2]), words[2], name);
    else
        snprintf(out, size, "%s/%s.log", words[4], name);
    qix_conf_free(&conf);
}

void svc_log_where(const char *name, char *out, size_t size)
{
    char log[APP_PATH_SIZE];
    svc_unit_log(name, log, sizeof log);
    // A path too long for out is cut; the journal's name still says where to look.
    int n = *log ? snprintf(out, size, "%s (or journalctl -u %s)", log, name)
                 : snprintf(out, size, "journalctl -u %s", name);
    if (n < 0 && size)
        *out = 0;
}

static void failures_path(char *out, size_t size, const char *name)
{
    snprintf(out, size, "%s/%s.failures", FAILURES_DIR, name);
}

// A restart that waits is cancelled, and the count of failures starts again.
static void ladder_reset(const char *name)
{
    if (geteuid() != 0)
        return; // neither the count nor the timers are another user's to change
    char path[APP_PATH_SIZE];
    failures_path(path, sizeof path, name);
    unlink(path);
    char timers[LADDER_STEPS][SVC_NAME_MAX + 32];
    const char *argv[5 + LADDER_STEPS] = {"systemctl", "--quiet", "--no-ask-password", "stop"};
    int n = 4;
    for (int k = 0; k < LADDER_STEPS; k++) {
        snprintf(timers[k], sizeof timers[k], "%s-restart-%d.timer", name, k + 1);
        argv[n++] = timers[k];
    }
    argv[n] = nullptr;
    run_prog(argv, nullptr, 1); // timers that are not there are no error
}

// Why the body ended, when its words say it: the unit's command and options read again as its
// daemon read them (the key files, the nodes, the configuration as they are now), and each
// message logged. The daemon said it on its standard error, which only the journal keeps when
// it ends before its log is open.
static void said_why(app_ctx *ctx)
{
    static char words[SVC_MAX_WORDS][1100];
    int n = unit_words(g_svc_name, words, SVC_MAX_WORDS);
    if (n < 10 || strcmp(words[1], "-c") != 0 || strcmp(words[3], "--dir") != 0)
        return;
    std::vector<char *> argv;
    for (int i = 9; i < n; i++)
        argv.push_back(words[i]);
    int fd = memfd_create("qix-why", MFD_CLOEXEC);
    int saved = fd >= 0 ? dup(2) : -1;
    if (saved < 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    fflush(stderr);
    dup2(fd, 2);
    snprintf(ctx->conf_path, sizeof ctx->conf_path, "%s", words[2]);
    int rc = app_load(ctx, words[4], "run");
    if (rc == 0)
        rc = app_run_check(ctx, "service run", (int)argv.size(), argv.data());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    char said[4096];
    ssize_t len = pread(fd, said, sizeof said - 1, 0);
    close(fd);
    said[len > 0 ? len : 0] = 0;
    for (char *line = strtok(said, "\n"); rc != 0 && line; line = strtok(nullptr, "\n"))
        QIX_LOGE("service %s: %s", g_svc_name, line);
}

// "service ended": after the body's end, as systemd's ExecStopPost. A failure climbs the
// ladder: a transient timer starts the service again, or the failure is the one too many.
static int ended(app_ctx *ctx)
{
    const char *result = getenv("SERVICE_RESULT");
    if (!result || strcmp(result, "success") == 0)
        return 0;
    // An end that was asked for (a stop that ran out of time is a failure too) is not restarted.
    char unit_name[SVC_NAME_MAX + 16];
    snprintf(unit_name, sizeof unit_name, "%s.service", g_svc_name);
    const char *jobs_argv[] = {"systemctl", "list-jobs", "--no-legend", "--plain", unit_name,
                               nullptr};
    qix_out jobs{};
    int stopping = run_prog(jobs_argv, &jobs, 1) == 0 && jobs.data && strstr(jobs.data, " stop ");
    qix_out_free(&jobs);
    if (stopping)
        return 0;
    char path[APP_PATH_SIZE], text[64] = "";
    failures_path(path, sizeof path, g_svc_name);
    char *old = nullptr;
    if (qix_file_read(path, &old) >= 0) {
        snprintf(text, sizeof text, "%s", old);
        free(old);
    }
    long long count = 0, last = 0, now = (long long)time(nullptr);
    if (sscanf(text, "%lld %lld", &count, &last) != 2 || count < 0 || now - last >= LADDER_RESET_S ||
        now < last)
        count = 0;
    count++;
    snprintf(text, sizeof text, "%lld %lld\n", count, now);
    qix_mkdir_p(FAILURES_DIR);
    int saved = qix_file_write(path, text, strlen(text), 0600) == 0;

    // The message goes where the body logged: its log file, or with "log = off" only the
    // journal (this program's standard error).
    char log[APP_PATH_SIZE];
    svc_unit_log(g_svc_name, log, sizeof log);
    if (*log)
        qix_log_open_daemon(log);
    const char *code = getenv("EXIT_CODE"), *status = getenv("EXIT_STATUS");
    char why[128];
    snprintf(why, sizeof why, "%s%s%s%s%s", result, code ? ", " : "", code ? code : "",
             status ? " " : "", status ? status : "");
    said_why(ctx);
    if (!saved || count > LADDER_STEPS) {
        QIX_LOGE("service %s: ended (%s) %s; not started again (qix service start starts it)",
                 g_svc_name, why, saved ? "for the fourth time within a day" : "and its count of "
                 "failures cannot be kept");
        return 0;
    }
    const char *knob = getenv("QIX_TEST_RESTART_MS");
    long long unit_ms = knob && atoll(knob) > 0 ? atoll(knob) : 1000;
    char delay[48], unit[SVC_NAME_MAX + 32], target[SVC_NAME_MAX + 16], after[SVC_NAME_MAX + 32];
    snprintf(delay, sizeof delay, "%lldms", LADDER_S[count - 1] * unit_ms);
    snprintf(unit, sizeof unit, "%s-restart-%lld", g_svc_name, count);
    snprintf(target, sizeof target, "%s.service", g_svc_name);
    // After the service's own job: a start job that fails with this end is still pending now,
    // and a start asked for before it has finished would be merged into it and fail with it.
    snprintf(after, sizeof after, "After=%s", target);
    const char *argv[] = {"systemd-run", "--quiet", "--collect", "--unit", unit, "--on-active",
                          delay, "--timer-property=AccuracySec=10ms",
                          "--timer-property=RemainAfterElapse=no", "--property", after,
                          "--description", "restart of qix's service", "systemctl", "start",
                          "--no-block", target, nullptr};
    if (run_prog(argv, nullptr) != 0) {
        QIX_LOGE("service %s: ended (%s); systemd-run cannot start it again", g_svc_name, why);
        return 1;
    }
    QIX_LOGW("service %s: ended (%s); started again in %d s (restart %lld of %d)", g_svc_name,
             why, LADDER_S[count - 1], count, LADDER_STEPS);
    return 0;
}

// Without systemd as the system's manager (/run/systemd/system) systemctl can do nothing.
static int need_systemd(void)
{
    if (sd_booted() > 0)
        return 0;
    fprintf(stderr, "service %s: qix's service needs systemd running, and this system was not "
                    "started with systemd\n", g_svc_name);
    return -1;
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
        fprintf(stderr, "service install: which command? (run ... | listen PORT ...)\n");
        return 2;
    }
    if (need_systemd() != 0 || need_root("install") != 0)
        return 1;
    // The service runs with this configuration: it must be there (nothing is made for one that
    // is not, not even a data folder).
    qix_conf probe{};
    int readable = qix_conf_load(&probe, ctx->conf_path) == 0;
    qix_conf_free(&probe);
    if (!readable) {
        fprintf(stderr, "service install: cannot read the configuration %s (give it with -c FILE "
                        "before service)\n", ctx->conf_path);
        return 1;
    }
    app_load(ctx, dir_opt, "run");
    // A data folder (or token) that the service's daemon would refuse at every start, with a
    // log that does not say why: refused now, named.
    ctl_paths(ctx);
    if (app_data_dir_ok(ctx) != 0)
        return 1;
    // Words that the service's daemon would refuse at every start: refused now, nothing written.
    if (int rc = app_run_check(ctx, "service install", argc, argv))
        return rc;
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
    std::vector<qix_word> role((size_t)argc);
    qix_words_cmd(argc, argv, role.data());
    std::vector<const char *> of = svc_value_of(argc, argv);
    for (int i = 0; i < argc; i++) {
        // The service manager keeps the daemon in the background: "-d" would leave it.
        if (role[(size_t)i].role == QIX_W_FLAG && strcmp(argv[i], "-d") == 0)
            continue;
        if (n > SVC_MAX_WORDS) {
            fprintf(stderr, "service install: at most %d words\n", SVC_MAX_WORDS);
            return 2;
        }
        // systemd runs the service from "/": every file name is made absolute here.
        int made = svc_abs_value(of[(size_t)i], argv[i], abs[n], sizeof abs[n]);
        if (made < 0) {
            fprintf(stderr, "service install: the key file %s has a blank in its name, which a "
                            "--node text cannot hold (move it)\n", abs[n]);
            return 2;
        }
        words[n] = made ? abs[n] : argv[i];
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
    ladder_reset(g_svc_name);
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

// start and stop: systemctl waits for the unit (for start, until the daemon's READY=1). A start
// by hand begins the ladder afresh; a stop cancels a restart that waits.
static int control(int start)
{
    int code, failed;
    if (state_of(g_svc_name, &code) == SVC_MISSING) {
        fprintf(stderr, "service %s: not installed\n", g_svc_name);
        return 1;
    }
    ladder_reset(g_svc_name);
    char unit[SVC_NAME_MAX + 16];
    snprintf(unit, sizeof unit, "%s.service", g_svc_name);
    const char *argv[] = {"systemctl", "--quiet", start ? "start" : "stop", unit, nullptr};
    qix_out said{};
    run_prog(argv, &said, 2);
    int state = state_of(g_svc_name, &code, &failed);
    print_state(state, code, failed);
    int ok = state == (start ? SVC_RUNNING : SVC_STOPPED);
    if (!ok && state == SVC_OTHER && said.data) // systemctl's own reason, when ours says none
        fputs(said.data, stderr);
    if (start && !ok) {
        char where[APP_PATH_SIZE + 80];
        svc_log_where(g_svc_name, where, sizeof where);
        fprintf(stderr, "service %s did not start: see %s\n", g_svc_name, where);
    }
    qix_out_free(&said);
    return ok ? 0 : 1;
}

// 0 for a service that runs, starts, stops or was stopped cleanly; 1 for one whose last run
// failed, or that is not installed.
static int status(void)
{
    int code, failed;
    int state = state_of(g_svc_name, &code, &failed);
    if (state == SVC_MISSING) {
        fprintf(stderr, "service %s: not installed\n", g_svc_name);
        return 1;
    }
    print_state(state, code, failed);
    return failed || state == SVC_OTHER ? 1 : 0;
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
    int body = strcmp(verb, "run") == 0, after = strcmp(verb, "ended") == 0;
    if (body || after) {
        const char *invocation = getenv("INVOCATION_ID");
        if (!invocation || !*invocation) {
            fprintf(stderr, "\"service %s\" is started by the service manager; run the command "
                            "directly\n", verb);
            return 1;
        }
        if (after)
            return ended(ctx);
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
    int known = strcmp(verb, "uninstall") == 0 || strcmp(verb, "start") == 0 ||
                strcmp(verb, "stop") == 0 || strcmp(verb, "status") == 0;
    if (known && need_systemd() != 0)
        return 1;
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
    ladder_reset(name);
    if (systemctl("start", name) != 0) {
        char where[APP_PATH_SIZE + 80];
        svc_log_where(name, where, sizeof where);
        fprintf(stderr, "qix: systemd did not start the service %s (see %s)\n", name, where);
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
    if (ctx->again.len > 0 && !ctx->again.failed) {
        qix_out_printf(out, "\"restart\":");
        qix_out_write(out, ctx->again.data, ctx->again.len);
        qix_out_printf(out, ",\"restart_conf\":");
        qix_out_json_str(out, ctx->conf_path, strlen(ctx->conf_path));
        qix_out_write(out, ",", 1);
    }
    app_rdp_json(ctx->loop, out);
    app_awake_json(ctx->awake, out);
    return 0;
}
