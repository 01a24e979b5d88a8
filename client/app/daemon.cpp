// The foreground daemon ("run", "listen", and the one-shot "run --once"):
//   1. log file and, with -d, the detach from the terminal (pid file written after it; the
//      parent waits until the daemon runs or has failed);
//   2. the core, then the nodes of the command line;
//   3. the control listener ("run" always, "listen" only when the configuration sets control);
//   4. the core started on its own thread (the parent of -d told, the service manager hears
//      that it is ready), keep-awake for "run", the application loop run until told to stop;
//   5. teardown in the reverse order.
// Signals are read by the loop from a signalfd: SIGINT and SIGTERM stop, SIGHUP reopens the log,
// SIGUSR1 writes the core's dump.
// The daemon holds keys, passwords and the control token in its memory for its whole life: it
// is not dumpable, so that a crash writes no core file with them in it and no process of its
// user may read its memory (its /proc files other than the public ones then belong to root).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <set>
#include <string>
#include <unistd.h>

#include "app.h"
#include "files/files.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "qix/qix.h"
#include "service/service.h"

static const int HANDLED[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};

// The handled signals are held in every thread from the start of the run on and wait in a
// signalfd until the loop reads them: no handler runs on whichever thread the signal lands on,
// and one that arrives before the loop runs is read when it does.
static int g_sig_fd = -1;
static sigset_t g_sig_old;

static void sig_read(qix_loop *loop, int fd, int, void *arg)
{
    app_ctx *ctx = static_cast<app_ctx *>(arg);
    signalfd_siginfo si;
    while (read(fd, &si, sizeof si) == (ssize_t)sizeof si) {
        int sig = (int)si.ssi_signo;
        if (sig == SIGHUP) {
            qix_log_reopen();
            QIX_LOGI("log reopened (SIGHUP)");
        } else if (sig == SIGUSR1) {
            const char *words[] = {"dump"};
            qix_command(static_cast<qix_engine *>(ctx->core), 1, words, nullptr, nullptr);
        } else {
            QIX_LOGI("%s: stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
            qix_loop_stop(loop);
        }
    }
}

static int signals_on(void)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : HANDLED)
        sigaddset(&set, s);
    if (pthread_sigmask(SIG_BLOCK, &set, &g_sig_old) != 0)
        return -1;
    g_sig_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (g_sig_fd < 0) {
        pthread_sigmask(SIG_SETMASK, &g_sig_old, nullptr);
        return -1;
    }
    return 0;
}

// Signals that came during the teardown are taken and dropped (a second SIGTERM while stopping
// does not cut the teardown short); the mask is then as it was before the run.
static void signals_off(app_ctx *ctx)
{
    if (g_sig_fd < 0)
        return;
    if (ctx->loop)
        qix_loop_del(ctx->loop, g_sig_fd);
    signalfd_siginfo si;
    while (read(g_sig_fd, &si, sizeof si) == (ssize_t)sizeof si) {
    }
    close(g_sig_fd);
    g_sig_fd = -1;
    pthread_sigmask(SIG_SETMASK, &g_sig_old, nullptr);
}

// The byte that tells the waiting parent of "-d" that the daemon runs.
constexpr unsigned char READY_BYTE = 0x06;

// The parent of "-d": reads what the child writes on its standard error during its start until
// the child closes it. The child's last byte is READY_BYTE once it runs: exit 0; anything else
// (the child failed and ended) shows the child's messages: exit 1.
[[noreturn]] static void parent_wait(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    if (!text.empty() && (unsigned char)text.back() == READY_BYTE)
        _exit(0);
    fputs(text.c_str(), stderr);
    fputs("qix: the background qix did not start\n", stderr);
    fflush(stderr);
    _exit(1);
}

// Leaves the terminal: the child leads a new session with standard input and output on
// /dev/null, and its standard error on a pipe to the parent until it runs (daemon_ready). The
// parent waits for that and exits with 0, or with 1 and the child's messages when it fails.
// 0 in the child, or -1.
static int detach(void)
{
    fflush(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid > 0) {
        close(p[1]);
        parent_wait(p[0]);
    }
    close(p[0]);
    if (setsid() < 0)
        return -1;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return -1;
    dup2(null, 0);
    dup2(null, 1);
    dup2(p[1], 2);
    close(p[1]);
    close(null);
    return 0;
}

// The detached daemon runs: the parent hears it and exits 0; from now on nothing goes to the
// terminal. The engine's threads log while this runs: the log stops writing to standard error
// first, so that the ready byte is the last one the parent reads (a line after it would read
// as a failed start, with the daemon left running).
static void daemon_ready(void)
{
    qix_log_detach_terminal();
    unsigned char b = READY_BYTE;
    ssize_t n = write(2, &b, 1);
    (void)n;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
}

// While the daemon runs it holds a shared lock on its control token file; "stop" waits until
// the lock is free. The descriptor is never closed: it closes when the process has ended, ports,
// files and all, and only then does "stop" return.
static void lock_token(app_ctx *ctx)
{
    static int held = -1;
    if (!ctx->ctl || held >= 0)
        return;
    int fd = open(ctx->token_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        fd = -1;
    }
    held = fd;
}

// One daemon per data folder: two that shared one would share its identity, its local.json and
// its control token, and "stop" would ask one and wait for the other. The lock is taken for the
// life of the process (the descriptor is never closed) on "qix.lock" in the folder, which names
// the holder (svc_folder_lock_text) for the message of the next one and for "stop". 0, or -1
// after a message.
static int lock_data_dir(app_ctx *ctx)
{
    static int held = -1;
    if (held >= 0)
        return 0;
    char path[sizeof ctx->data_dir + 16];
    snprintf(path, sizeof path, "%s/qix.lock", ctx->data_dir);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "qix: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[24] = "";
        ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        pid[n > 0 ? n : 0] = 0;
        pid[strcspn(pid, "\n")] = 0;
        fprintf(stderr, "qix: the data folder %s is in use by another qix%s%s%s; give each qix a "
                        "folder of its own (a configuration file in a folder of its own, or --dir)\n",
                ctx->data_dir, *pid ? " (process " : "", pid, *pid ? ")" : "");
        close(fd);
        return -1;
    }
    char text[48];
    int len = svc_folder_lock_text(text, sizeof text);
    if (len < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)len, 0) != len)
        QIX_LOGW("cannot write %s", path);
    held = fd;
    return 0;
}

// Writes the pid file; what it made, to be removed on exit (see remove_pidfile).
static int write_pidfile(const char *path, struct stat *made)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    int ok = write(fd, text, (size_t)n) == n && fstat(fd, made) == 0;
    close(fd);
    return ok ? 0 : -1;
}

// Removes the pid file this daemon wrote, and nothing else that the name has come to stand for.
static void remove_pidfile(const char *path, const struct stat &made)
{
    struct stat now;
    if (lstat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        unlink(path);
}

// The names of the sessions a one-shot run waits for: the "NAME: connecting" lines.
static int count_sessions(const char *text)
{
    std::set<std::string> names;
    for (const char *line = text; line && *line;) {
        const char *eol = strchr(line, '\n');
        const char *hit = strstr(line, ": connecting");
        if (hit && (!eol || hit < eol))
            names.insert(std::string(line, (size_t)(hit - line)));
        line = eol ? eol + 1 : nullptr;
    }
    return (int)names.size();
}

// Adds the nodes of the command line: 0, or the exit status 2.
static int add_nodes(app_ctx *ctx)
{
    if (ctx->mode == APP_MODE_RUN && ctx->node_argc == 0)
        return 0;
    const char *words[APP_NODE_WORDS + 3];
    int n = 0;
    words[n++] = "node";
    words[n++] = "add";
    for (int i = 0; i < ctx->node_argc; i++)
        words[n++] = ctx->node_args[i];
    int temp = ctx->mode == APP_MODE_RUN || (ctx->keep & APP_KEEP_TEMP);
    words[n++] = temp ? "--temp" : "--once";
    int rc = app_cmd_wait(ctx, n, words);
    int code = rc != 0 ? 1 : ctx->cmd_code;
    const char *text = ctx->cmd_text.data ? ctx->cmd_text.data : "";
    if (ctx->mode == APP_MODE_RUN && code != 0 && code != 3) {
        fprintf(stderr, "qix: --node: %s", text);
        return 2;
    }
    if (ctx->mode == APP_MODE_ONCE && code != 0) {
        fputs(text, stderr);
        return 2;
    }
    if (ctx->mode == APP_MODE_ONCE) {
        fputs(text, stdout);
        fflush(stdout);
        ctx->sessions_wait = count_sessions(text);
    }
    qix_out_free(&ctx->cmd_text);
    return 0;
}

int run_long(app_ctx *ctx, int role)
{
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        fprintf(stderr, "qix: cannot keep the daemon out of core dumps: %s\n", strerror(errno));
    // "log = off" in the configuration: no log file (not a file named "off").
    bool log_off = false;
    if (!ctx->log_path[0]) {
        const char *log = qix_conf_get(&ctx->conf, "log", "");
        log_off = strcmp(log, "off") == 0;
        snprintf(ctx->log_path, sizeof ctx->log_path, "%s", log_off ? "" : log);
    }
    if (!ctx->pid_path[0])
        snprintf(ctx->pid_path, sizeof ctx->pid_path, "%s", qix_conf_get(&ctx->conf, "pidfile", ""));
    if (g_service) {
        // systemd keeps the service in the background and watches its main process.
        ctx->daemon = 0;
        ctx->keep |= APP_KEEP_TEMP;
        if (!ctx->log_path[0] && !log_off)
            svc_log_path(ctx, g_svc_name, ctx->log_path, sizeof ctx->log_path);
    }
    // In the background, the nodes of the command line are kept connected; a one-shot run
    // ("--once") still ends with its sessions.
    if (ctx->daemon && ctx->mode != APP_MODE_ONCE)
        ctx->keep |= APP_KEEP_TEMP;
    char why[APP_PATH_SIZE * 2 + 100];
    if ((ctx->log_path[0] && app_write_place_ok("the log", ctx->log_path, why, sizeof why) != 0) ||
        (ctx->daemon && ctx->pid_path[0] &&
         app_write_place_ok("the pid file", ctx->pid_path, why, sizeof why) != 0)) {
        fprintf(stderr, "qix: %s\n", why);
        return 1;
    }
    if (ctx->log_path[0] && qix_log_open_daemon(ctx->log_path) != 0) {
        fprintf(stderr, "qix: cannot open the log %s\n", ctx->log_path);
        return 1;
    }
    if (ctx->daemon && detach() != 0)
        return 1;
    // A one-shot run ("--once") may share the folder of a daemon.
    if (ctx->mode != APP_MODE_ONCE && lock_data_dir(ctx) != 0)
        return 1;
    struct stat pid_made;
    int pid_written = ctx->daemon && ctx->pid_path[0] && write_pidfile(ctx->pid_path, &pid_made) == 0;
    int status = 1;
    if (signals_on() != 0 ||
        app_lib_create(ctx, role, ctx->overrides.data ? ctx->overrides.data : "") != 0) {
        signals_off(ctx);
        app_lib_end(ctx);
    } else if ((status = add_nodes(ctx)) != 0) {
        signals_off(ctx);
        app_lib_end(ctx);
    } else {
        status = 1;
        int want_ctl = ctx->mode == APP_MODE_RUN ||
                       (ctx->mode == APP_MODE_LISTEN && qix_conf_get_n(&ctx->conf, "control", 0));
        if (qix_loop_add(ctx->loop, g_sig_fd, QIX_EV_READ, sig_read, ctx) == 0 &&
            (!want_ctl || app_ctl_start(ctx) == 0) &&
            qix_start(static_cast<qix_engine *>(ctx->core)) == 0 &&
            app_again_keep(ctx) != -2) { // for a restart once this daemon has gone
            lock_token(ctx);
            if (ctx->daemon)
                daemon_ready();
            // A one-shot run ("--once") whose nodes give no session to wait for would wait for
            // ever: it has nothing to run for.
            int nothing = ctx->mode == APP_MODE_ONCE && !(ctx->keep & APP_KEEP_TEMP) &&
                          ctx->sessions_wait == 0;
            // File sharing needs the control interface: its file servers lease through it.
            if (ctx->ctl && !(ctx->files = files_main_new(ctx)))
                QIX_LOGW("files: no memory; no file sharing");
            ctx->status_members = app_status_members;
            qix_svc_ready();
            if (ctx->mode == APP_MODE_RUN)
                ctx->awake = app_awake_new(ctx);
            if (!ctx->stopped && !nothing)
                qix_loop_run(ctx->loop);
            qix_svc_stopping();
            if (ctx->daemon || g_service)
                QIX_LOGI("stopping");
            app_awake_free(ctx->awake);
            ctx->awake = nullptr;
            status = ctx->exit_code;
        }
        files_main_free(ctx->files);
        ctx->files = nullptr;
        app_ctl_stop(ctx);
        signals_off(ctx);
        app_lib_end(ctx);
    }
    if (pid_written)
        remove_pidfile(ctx->pid_path, pid_made);
    return status;
}
