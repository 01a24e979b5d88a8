// "qix start": the daemon ("qix run") in the background, or the installed service that runs this
// configuration, then a wait until it answers on the control interface and, for a while more,
// until it is online.
//   1. already answering: nothing to do;
//   2. the options: those given (remembered in local.json as "start"), else the remembered ones;
//   3. the child: the program spawned with "-c CONF --dir DIR run -d [--log] [--pidfile]
//      OPTIONS" in a session of its own, its standard input and output on /dev/null, its
//      standard error on a pipe to us and no other descriptor inherited. "-d" detaches the
//      daemon and holds the child until the daemon runs: it then ends with 0, or with 1 and the
//      daemon's messages as soon as the daemon fails, which are shown at once;
//   4. the waits: for the answer (10 s) and for the platform (20 s).
// "restart" stops the running daemon through the control interface, waits until it is gone and
// starts it again as it ran (again.cpp: its words from its status, or from DIR/restart.json when
// none runs); what it cannot bring back it says, and starts nothing. QIX_TEST_ANSWER_MS and
// QIX_TEST_ONLINE_MS shorten the two waits for tests.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <initializer_list>
#include <string>
#include <spawn.h>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_words.h"
#include "crypto/crypto.h"
#include "ctl.h"
#include "engine/core/local.h"
#include "platform/json.h"
#include "platform/sys.h"
#include "service/service.h"

extern char **environ;

constexpr int PROBE_TIMEOUT_MS = 3000;
constexpr int ANSWER_WAIT_MS = 10000;
constexpr int ANSWER_POLL_MS = 100;
constexpr int ONLINE_WAIT_MS = 20000;
constexpr int ONLINE_POLL_MS = 200;
constexpr int STOP_WAIT_MS = 15000;
constexpr int STOP_POLL_MS = 100;
constexpr int STOP_SETTLE_MS = 300;
constexpr int START_MAX_WORDS = QIX_LOCAL_START_MAX;
constexpr size_t START_WORD_BYTES = 1024; // a remembered word with its terminator

static int wait_ms(const char *knob, int def)
{
    const char *v = getenv(knob);
    int n = v ? atoi(v) : 0;
    return n > 0 ? n : def;
}

// GET /v1/status with the token read afresh: the HTTP status (200: the daemon answers), with
// the body in out when given; -1 when the token cannot be read or nobody answers.
static int probe(app_ctx *ctx, qix_out *out)
{
    if (app_ctl_token_get(ctx) != 0)
        return -1;
    qix_out body{};
    int st = qix_ctl_http(ctx->ctl_addr, ctx->token, "GET", "/v1/status", nullptr, &body,
                          PROBE_TIMEOUT_MS);
    qix_wipe(ctx->token, sizeof ctx->token);
    if (out && st == 200)
        qix_out_write(out, body.data ? body.data : "", body.len);
    qix_out_free(&body);
    return st;
}

static int probe_online(app_ctx *ctx)
{
    qix_out body{};
    int st = probe(ctx, &body);
    int online = st == 200 && body.data && strstr(body.data, "\"online\":true");
    qix_out_free(&body);
    return st != 200 ? -1 : online;
}

int app_autostart_cmd(const char *word)
{
    static const char *const cmds[] = {"node",  "forward", "get",   "set",          "mapping",
                                       "enroll", "account", "bind", "unbind", "share",
                                       "share-accept"};
    for (const char *c : cmds)
        if (strcmp(c, word) == 0)
            return 1;
    return 0;
}

// The options of "run" that a background start may carry: 0, or -1 after the usage.
static int options_ok(int argc, char **argv)
{
    std::vector<const char *> cmd = {"start"};
    cmd.insert(cmd.end(), argv, argv + argc);
    std::vector<qix_word> role(cmd.size());
    qix_words_cmd((int)cmd.size(), cmd.data(), role.data());
    for (size_t i = 1; i < cmd.size(); i++)
        if (role[i].role == QIX_W_UNKNOWN || role[i].role == QIX_W_LACKING) {
            fprintf(stderr, role[i].role == QIX_W_UNKNOWN ? "qix start: %s is not an option of run\n"
                                                          : "qix start: %s needs a value\n",
                    cmd[i]);
            app_usage_of("start");
            return -1;
        }
    if (argc > START_MAX_WORDS) {
        fprintf(stderr, "qix start: at most %d words of options\n", START_MAX_WORDS);
        return -1;
    }
    // Each word is remembered whole or not at all.
    for (int i = 0; i < argc; i++)
        if (strlen(argv[i]) >= START_WORD_BYTES) {
            fprintf(stderr, "qix start: a word of at most %zu characters (%.40s...)\n",
                    START_WORD_BYTES - 1, argv[i]);
            return -1;
        }
    return 0;
}

std::vector<const char *> svc_value_of(int argc, const char *const *argv)
{
    std::vector<qix_word> role((size_t)argc);
    qix_words_cmd(argc, argv, role.data());
    std::vector<const char *> of((size_t)argc, "");
    for (size_t i = 0; i < role.size(); i++)
        if (role[i].role == QIX_W_VALUE && role[i].opt && role[i].opt->word)
            of[i] = role[i].opt->word;
    return of;
}

int svc_abs_value(const char *option, const char *word, char *out, size_t size)
{
    if (strcmp(option, "--psk-file") == 0 || strcmp(option, "--log") == 0 ||
        strcmp(option, "--pidfile") == 0)
        return qix_abspath(word, out, size) == 0;
    if (strcmp(option, "--node") != 0)
        return 0;
    // A node text: its words joined by one blank, the key file's made absolute.
    std::vector<char> buf(strlen(word) + 1);
    std::vector<const char *> w(QIX_RUN_NODE_WORDS_MAX);
    int count = qix_words_split(word, buf.data(), buf.size(), w.data(), nullptr,
                                QIX_RUN_NODE_WORDS_MAX);
    std::vector<qix_word> role(count > 0 ? (size_t)count : 0);
    qix_words_node((int)role.size(), w.data(), role.data());
    std::string text;
    int changed = 0;
    for (size_t i = 0; i < role.size(); i++) {
        std::string one = w[i];
        char path[APP_PATH_SIZE];
        if (qix_word_value(role[i], QIX_V_FILE) && qix_abspath(w[i], path, sizeof path) == 0) {
            // The text is split at blanks where it is read: such a name cannot be carried.
            if (strpbrk(path, " \t")) {
                snprintf(out, size, "%s", path);
                return -1;
            }
            changed |= one != path;
            one = path;
        }
        text += (text.empty() ? "" : " ") + one;
    }
    if (!changed || text.size() >= size)
        return 0;
    snprintf(out, size, "%s", text.c_str());
    return 1;
}

// The options of this start: the words given, else the remembered ones. Copies of the words go
// into words; their count, or -1 after a message.
static int options(app_ctx *ctx, int argc, char **argv, char words[][START_WORD_BYTES])
{
    int n = 0;
    if (argc > 0) {
        // Remembered for a later start from another folder, by the tray too: absolute names.
        std::vector<const char *> cmd = {"start"};
        cmd.insert(cmd.end(), argv, argv + argc);
        std::vector<const char *> of = svc_value_of((int)cmd.size(), cmd.data());
        for (int i = 0; i < argc; i++, n++) {
            int abs = svc_abs_value(of[(size_t)i + 1], argv[i], words[n], START_WORD_BYTES);
            if (abs < 0) {
                fprintf(stderr, "qix start: the key file %s has a blank in its name, which a "
                                "--node text cannot hold (move it)\n", words[n]);
                return -1;
            }
            if (abs == 0)
                snprintf(words[n], START_WORD_BYTES, "%s", argv[i]);
        }
        return n;
    }
    qix_local l;
    char err[1200];
    if (qix_local_load(&l, ctx->data_dir, err, sizeof err) != 0) {
        fprintf(stderr, "qix: %s\n", err);
        return 0;
    }
    for (int i = 0; i < l.start_count && n < START_MAX_WORDS; i++)
        snprintf(words[n++], START_WORD_BYTES, "%s", l.start[i]);
    qix_local_free(&l);
    return n;
}

// The words of a start that ran, remembered for the next one (in local.json as "start").
static void remember(app_ctx *ctx, char words[][START_WORD_BYTES], int n)
{
    qix_local l;
    char err[1200];
    if (qix_local_load(&l, ctx->data_dir, err, sizeof err) != 0) {
        fprintf(stderr, "qix: %s\n", err);
        return;
    }
    qix_local_start_clear(&l);
    for (int i = 0; i < n; i++)
        qix_local_start_add(&l, words[i]);
    if (qix_local_save(&l) != 0)
        fprintf(stderr, "qix: cannot write %s\n", l.path);
    qix_local_free(&l);
}

// The words a daemon is to be started with (the command of again, else "run", and opts) read as
// the daemon will read them, before anything is stopped, remembered or started: 0, or the exit
// status after the message (2 for words it would refuse).
static int words_hold(app_ctx *ctx, const char *who, const svc_again *again,
                      const char *const *opts, int nopts)
{
    std::vector<char *> argv;
    static char run[] = "run";
    for (int i = 0; i < (again ? again->nhead : 0); i++)
        argv.push_back(const_cast<char *>(again->head[i]));
    if (!again)
        argv.push_back(run);
    for (int i = 0; i < nopts; i++)
        argv.push_back(const_cast<char *>(opts[i]));
    return app_run_check(ctx, who, (int)argv.size(), argv.data());
}

// For each of the options of the command to start (head: "listen" and its port, or "run" when
// null), the option whose value it is, as the words' reader finds it ("" for the others).
static std::vector<const char *> values_of(const svc_again *head, const char *const *opts,
                                           int nopts)
{
    std::vector<const char *> cmd;
    for (int i = 0; i < (head ? head->nhead : 0); i++)
        cmd.push_back(head->head[i]);
    if (!head)
        cmd.push_back("run");
    size_t first = cmd.size();
    cmd.insert(cmd.end(), opts, opts + nopts);
    std::vector<const char *> of = svc_value_of((int)cmd.size(), cmd.data());
    return std::vector<const char *>(of.begin() + (long)first, of.end());
}

// The value of option among those options; nullptr when it is not given.
static const char *option_value(const svc_again *head, const char *const *opts, int nopts,
                                const char *option)
{
    std::vector<const char *> of = values_of(head, opts, nopts);
    const char *v = nullptr;
    for (int i = 0; i < nopts; i++)
        if (strcmp(of[(size_t)i], option) == 0)
            v = opts[i];
    return v;
}

// Spawns the daemon's parent ("run" with opts, or the command in head); its process id with the
// read end of its standard error in *err, or -1 after a message.
static pid_t spawn(app_ctx *ctx, const svc_again *head, const char *const *opts, int nopts,
                   const char *log, int *err)
{
    static char prog[APP_PATH_SIZE], log_def[APP_PATH_SIZE], pid_def[APP_PATH_SIZE];
    ssize_t len = readlink("/proc/self/exe", prog, sizeof prog - 1);
    if (len <= 0 || (size_t)len >= sizeof prog - 1)
        snprintf(prog, sizeof prog, "%s", ctx->argv0);
    else
        prog[len] = 0;
    snprintf(log_def, sizeof log_def, "%s/qix.log", ctx->data_dir);
    snprintf(pid_def, sizeof pid_def, "%s/qix.pid", ctx->data_dir);
    const char *argv[SVC_AGAIN_WORDS + 14];
    int n = 0;
    for (const char *w : {(const char *)prog, "-c", (const char *)ctx->conf_path, "--dir",
                          (const char *)ctx->data_dir})
        argv[n++] = w;
    for (int i = 0; i < (head ? head->nhead : 0); i++)
        argv[n++] = head->head[i];
    if (!head)
        argv[n++] = "run";
    argv[n++] = "-d";
    if (!option_value(head, opts, nopts, "--log") && !qix_conf_get_n(&ctx->conf, "log", 0)) {
        argv[n++] = "--log";
        argv[n++] = log_def;
    }
    if (!option_value(head, opts, nopts, "--pidfile") && !qix_conf_get_n(&ctx->conf, "pidfile", 0)) {
        argv[n++] = "--pidfile";
        argv[n++] = pid_def;
    }
    // "-d" is given above; a "-d" of the options is left out, and a value "-d" stays.
    std::vector<const char *> of = values_of(head, opts, nopts);
    for (int i = 0; i < nopts; i++)
        if (strcmp(opts[i], "-d") != 0 || *of[(size_t)i])
            argv[n++] = opts[i];
    argv[n] = nullptr;

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fprintf(stderr, "qix: could not start in the background: %s (see %s)\n", strerror(errno),
                log);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_init(&at);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&dflt, s);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &dflt);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
    // The program by its name, so that the daemon is "qix" in the process list; the running
    // image itself when its file was replaced or cannot be named.
    pid_t pid;
    const char *image = len > 0 && prog[0] == '/' && access(prog, X_OK) == 0 ? prog : "/proc/self/exe";
    int rc = posix_spawn(&pid, image, &fa, &at, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        fprintf(stderr, "qix: could not start in the background: %s (see %s)\n", strerror(rc), log);
        return -1;
    }
    *err = p[0];
    return pid;
}

// The daemon's parent ends once the daemon runs (0) or has failed (1: its messages in said); 2
// when it says nothing in time.
static int wait_started(pid_t pid, int fd, std::string *said)
{
    std::string &text = *said;
    int64_t end = qix_mono_ms() + wait_ms("QIX_TEST_ANSWER_MS", ANSWER_WAIT_MS);
    for (;;) {
        int left = (int)(end - qix_mono_ms());
        pollfd pf{fd, POLLIN, 0};
        int r = left > 0 ? poll(&pf, 1, left) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            close(fd);
            return 2;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}

// Starts of one data folder one at a time (commands that start qix on their own may run
// together): the lock on DIR/start.lock, held until the start is done. Its descriptor, or -1
// when there is no lock to have (the start goes on without).
static int start_lock(app_ctx *ctx)
{
    char path[APP_PATH_SIZE + 16];
    snprintf(path, sizeof path, "%s/start.lock", ctx->data_dir);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // The other start is bounded by its own waits.
    int64_t end = qix_mono_ms() + wait_ms("QIX_TEST_ANSWER_MS", ANSWER_WAIT_MS) +
                  wait_ms("QIX_TEST_ONLINE_MS", ONLINE_WAIT_MS) + STOP_WAIT_MS;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || qix_mono_ms() >= end)
            break;
        qix_sleep_ms(ANSWER_POLL_MS);
    }
    return fd;
}

// The daemon answers (0), or it did not answer in time (1, with the message).
static int wait_answer(app_ctx *ctx, const char *log)
{
    int64_t end = qix_mono_ms() + wait_ms("QIX_TEST_ANSWER_MS", ANSWER_WAIT_MS);
    while (probe(ctx, nullptr) != 200) {
        if (qix_mono_ms() >= end) {
            fprintf(stderr, "qix: started, but it does not answer (see %s)\n", log);
            return 1;
        }
        qix_sleep_ms(ANSWER_POLL_MS);
    }
    return 0;
}

// A qix that holds this data folder but does not answer on the control interface (a "listen"
// whose configuration sets no control address): nothing may be started in its place, and it
// cannot be asked to stop. 0 when there is none, else 1 after the message (also when the lock
// file is another user's, so that whether a qix holds the folder is not known).
static int held_elsewhere(app_ctx *ctx, const char *who)
{
    pid_t pid = svc_folder_holder(ctx, who);
    if (pid <= 0)
        return pid < 0;
    fprintf(stderr, "%s: a qix runs in %s (process %ld) and does not answer at the control "
                    "address %s (a qix listen answers only where the configuration sets "
                    "control = IP:PORT); end it (qix stop), then start it again\n",
            who, ctx->data_dir, (long)pid, ctx->ctl_addr);
    return 1;
}

// What a start without words brings back: what ran here last (DIR/restart.json) when it ran with
// this configuration; 1 with its words in again, 0 when none did (the remembered options of
// "start" are then used), or -1 after the message when it cannot be brought back or read.
static int last_words(app_ctx *ctx, const char *who, svc_again *again)
{
    char why[700] = "";
    int rc = svc_again_load(ctx, again, why, sizeof why);
    if (rc == 0 || (*again->conf && strcmp(again->conf, ctx->conf_path) != 0))
        return 0;
    if (rc == 1)
        return 1;
    if (rc == -1)
        fprintf(stderr, "%s: the qix that ran here last cannot be started again as it ran: %s; "
                        "start it as before, or with other options (qix start OPTIONS)\n",
                who, why);
    else
        fprintf(stderr, "%s: %s; move it away to start qix with the options of qix start\n",
                who, why);
    return -1;
}

static int start_locked(app_ctx *ctx, const char *who, int argc, char **argv, int verbose,
                        const svc_again *again);

// A start with the words given (or remembered), or with what a restart brings back (again).
static int start_with(app_ctx *ctx, const char *who, int argc, char **argv, int verbose,
                      const svc_again *again)
{
    if (probe(ctx, nullptr) == 200) {
        if (verbose)
            printf("qix is already running (qix restart starts it again)\n");
        return 0;
    }
    int lock = start_lock(ctx);
    int rc = start_locked(ctx, who, argc, argv, verbose, again);
    if (lock >= 0)
        close(lock);
    return rc;
}

int app_start(app_ctx *ctx, int argc, char **argv, int verbose)
{
    return start_with(ctx, "qix start", argc, argv, verbose, nullptr);
}

static int start_locked(app_ctx *ctx, const char *who, int argc, char **argv, int verbose,
                        const svc_again *again)
{
    // Another start may have run while this one waited for the lock.
    if (probe(ctx, nullptr) == 200) {
        if (verbose)
            printf("qix is already running (qix restart starts it again)\n");
        return 0;
    }
    ctl_paths(ctx);
    if (strcmp(ctx->ctl_addr, "off") == 0) {
        fprintf(stderr, "qix: the configuration turns the control interface off (control = off): "
                        "qix cannot be started or reached in the background; run it with qix "
                        "run\n");
        return 1;
    }
    if (options_ok(argc, argv) != 0)
        return 2;
    char log[APP_PATH_SIZE + 80];
    static char remembered[START_MAX_WORDS][START_WORD_BYTES];
    const char *key_log = qix_conf_get(&ctx->conf, "log", "");
    char svc[SVC_NAME_MAX + 1] = "";
    if (qix_svc_find(ctx->conf_path, svc, sizeof svc) == 0) {
        if (argc > 0)
            fprintf(stderr, "qix: runs as service %s, whose command line is fixed: options not "
                            "used\n", svc);
        svc_log_where(svc, log, sizeof log);
        if (qix_svc_start(svc) != 0)
            return 1;
    } else {
        // The daemon would fail on it, naming it as given with -c (as its command line does).
        if (!ctx->conf_read && !ctx->conf_named && access(ctx->conf_path, F_OK) != 0) {
            fprintf(stderr, "qix: no configuration file %s (the default: no -c FILE was given); "
                            "create it, or name one with -c FILE\n", ctx->conf_path);
            return 1;
        }
        if (held_elsewhere(ctx, who))
            return 1;
        // Without words: what ran here last comes back, not something else in its place.
        static svc_again last;
        if (!again && argc == 0) {
            int rc = last_words(ctx, who, &last);
            if (rc < 0)
                return 1;
            if (rc == 1)
                again = &last;
        }
        int n = again ? again->nopts : options(ctx, argc, argv, remembered);
        if (n < 0)
            return 2;
        const char *opts[SVC_AGAIN_WORDS] = {};
        for (int i = 0; i < n; i++)
            opts[i] = again ? again->opts[i] : remembered[i];
        if (int rc = words_hold(ctx, who, again, opts, n))
            return rc;
        const char *opt_log = option_value(again, opts, n, "--log");
        if (opt_log)
            snprintf(log, sizeof log, "%s", opt_log);
        else if (*key_log)
            snprintf(log, sizeof log, "%s", key_log);
        else
            snprintf(log, sizeof log, "%s/qix.log", ctx->data_dir);
        int err = -1;
        pid_t pid = spawn(ctx, again, opts, n, log, &err);
        if (pid < 0)
            return 1;
        std::string said;
        int started = wait_started(pid, err, &said);
        if (started == 2) {
            fprintf(stderr, "qix: started, but it does not answer (see %s)\n", log);
            return 1;
        }
        if (started != 0) {
            // A qix started elsewhere (a foreground run, a start of another folder's qix with
            // the same control address) may have won: its answer is as good as ours.
            if (probe(ctx, nullptr) == 200) {
                if (verbose)
                    printf("qix is already running (qix restart starts it again)\n");
                return 0;
            }
            fputs(said.c_str(), stderr);
            if (said.empty())
                fprintf(stderr, "qix: the background qix did not start (see %s)\n", log);
            return 1;
        }
    }
    // A listen answers only where the configuration sets a control address, and never reaches
    // the platform: that it runs, its parent said.
    int listen = !*svc && again && strcmp(again->head[0], "listen") == 0;
    if ((!listen || qix_conf_get_n(&ctx->conf, "control", 0)) && wait_answer(ctx, log) != 0)
        return 1;
    // Only words that started a qix replace the remembered ones.
    if (argc > 0 && !again && !*svc)
        remember(ctx, remembered, argc);
    // Online means reaching the platform: a configuration that names none (no root) never is.
    int online = 1;
    if (!listen && qix_conf_get_n(&ctx->conf, "root", 0)) {
        online = probe_online(ctx);
        int64_t end = qix_mono_ms() + wait_ms("QIX_TEST_ONLINE_MS", ONLINE_WAIT_MS);
        while (online == 0 && qix_mono_ms() < end) {
            qix_sleep_ms(ONLINE_POLL_MS);
            online = probe_online(ctx);
        }
    }
    fprintf(stderr, "qix started in the background%s (log: %s)\n",
            online == 1 ? "" : ", not online yet", log);
    return 0;
}

// Whether local.json remembers options of "start" (a data folder from before restart.json).
static int remembers_options(app_ctx *ctx)
{
    qix_local l;
    char err[1200];
    if (qix_local_load(&l, ctx->data_dir, err, sizeof err) != 0)
        return 0;
    int any = l.start_count > 0;
    qix_local_free(&l);
    return any;
}

// The words of a restart when none are given: what the running daemon says of itself
// (status), or what the last daemon here left (DIR/restart.json) when none runs. 1 with the
// words in again; 0 for the remembered options of "start" (a daemon of an older qix that says
// nothing, the installed service, whose command line is fixed, or a data folder of an older qix
// that remembers them); -1 after the message when it cannot be brought back as it ran, it ran
// with another configuration, or nobody knows how it ran.
static int restart_words(app_ctx *ctx, const char *status, svc_again *again)
{
    char why[700] = "";
    if (status) {
        int rc = svc_again_read(status, again, why, sizeof why);
        if (rc >= 0 && *again->conf && strcmp(again->conf, ctx->conf_path) != 0) {
            fprintf(stderr, "qix restart: the qix that runs here has the configuration %s, not "
                            "%s: qix -c %s restart starts it again (it goes on running)\n",
                    again->conf, ctx->conf_path, again->conf);
            return -1;
        }
        if (rc >= 0)
            return rc;
        fprintf(stderr, "qix restart: the running qix cannot be started again as it runs: %s "
                        "(it goes on running)\n", why);
        return -1;
    }
    char svc[SVC_NAME_MAX + 1];
    if (qix_svc_find(ctx->conf_path, svc, sizeof svc) == 0)
        return 0;
    int rc = svc_again_load(ctx, again, why, sizeof why);
    if (rc != 0 && *again->conf && strcmp(again->conf, ctx->conf_path) != 0) {
        fprintf(stderr, "qix restart: qix is not running, and the qix that ran here last had the "
                        "configuration %s: qix -c %s restart brings it back\n",
                again->conf, again->conf);
        return -1;
    }
    if (rc == 1)
        return 1;
    if (rc == 0 && remembers_options(ctx))
        return 0;
    if (rc == -1)
        fprintf(stderr, "qix restart: qix is not running, and the qix that ran here last cannot "
                        "be started again as it ran: %s\n", why);
    else
        fprintf(stderr, "qix restart: qix is not running, and how it ran here is not known "
                        "(%s); start it with qix start, or as before (qix run -d, qix listen ... "
                        "-d)\n", why);
    return -1;
}

// The words of again as one line, for a message.
static std::string words_line(const svc_again *again)
{
    std::string line;
    for (int i = 0; i < again->nhead; i++)
        line += (line.empty() ? "" : " ") + std::string(again->head[i]);
    for (int i = 0; i < again->nopts; i++) {
        bool blank = strpbrk(again->opts[i], " \t") != nullptr;
        line += std::string(" ") + (blank ? "\"" : "") + again->opts[i] + (blank ? "\"" : "");
    }
    return line;
}

int app_restart(app_ctx *ctx, int argc, char **argv)
{
    static svc_again again;
    // Words given choose the start, once they hold (nothing is stopped for words that do not);
    // else what ran is brought back, or nothing is stopped.
    if (argc > 0 && options_ok(argc, argv) != 0)
        return 2;
    int brought = 0;
    qix_out status{};
    int running = probe(ctx, &status) == 200;
    if (!running && held_elsewhere(ctx, "qix restart"))
        return 1;
    if (argc == 0) {
        brought = restart_words(ctx, running ? (status.data ? status.data : "") : nullptr, &again);
        if (brought < 0) {
            qix_out_free(&status);
            return 1;
        }
        if (running && brought == 0)
            fprintf(stderr, "note: the running qix does not say how it was started (an older "
                            "qix); it starts again with the options of qix start\n");
    }
    if (running && brought > 0) {
        qix_out changed{};
        svc_again_changes(status.data, &again, &changed);
        if (changed.len)
            fprintf(stderr, "note: changed since it started: %s; a restart starts it again as it "
                            "was started (%s), not as it is now\n",
                    changed.data, words_line(&again).c_str());
        qix_out_free(&changed);
    }
    qix_out_free(&status);
    // The words of the new qix are read before the running one is stopped.
    static char remembered[START_MAX_WORDS][START_WORD_BYTES];
    const char *opts[START_MAX_WORDS];
    int nopts = 0, held = 0;
    char svc[SVC_NAME_MAX + 1];
    if (argc > 0) {
        held = words_hold(ctx, "qix restart", nullptr, argv, argc);
    } else if (brought > 0) {
        std::vector<const char *> words;
        for (int i = 0; i < again.nopts; i++)
            words.push_back(again.opts[i]);
        held = words_hold(ctx, "qix restart", &again, words.data(), again.nopts);
    } else if (qix_svc_find(ctx->conf_path, svc, sizeof svc) != 0) {
        nopts = options(ctx, 0, nullptr, remembered);
        for (int i = 0; i < nopts; i++)
            opts[i] = remembered[i];
        held = words_hold(ctx, "qix restart", nullptr, opts, nopts);
    }
    if (held != 0) {
        if (running)
            fprintf(stderr, "qix restart: nothing was stopped\n");
        return held;
    }
    if (running) {
        char stop[] = "stop";
        char *words[] = {stop};
        if (app_ctl_forward(ctx, 1, words) != 0)
            return 1;
        int64_t end = qix_mono_ms() + STOP_WAIT_MS;
        while (probe(ctx, nullptr) == 200) {
            if (qix_mono_ms() >= end) {
                fprintf(stderr, "qix: the running qix did not stop\n");
                return 1;
            }
            qix_sleep_ms(STOP_POLL_MS);
        }
        qix_sleep_ms(STOP_SETTLE_MS);
    }
    return start_with(ctx, "qix restart", argc, argv, 0, brought > 0 ? &again : nullptr);
}

int app_autostart(app_ctx *ctx)
{
    ctl_paths(ctx);
    if (strcmp(ctx->ctl_addr, "off") == 0)
        return 0;
    return app_start(ctx, 0, nullptr, 0) == 0 ? 0 : 1;
}

void app_note_old(app_ctx *ctx)
{
    qix_out body{};
    if (probe(ctx, &body) != 200) {
        qix_out_free(&body);
        return;
    }
    const char *s = body.data ? strstr(body.data, "\"started\":") : nullptr;
    long long started = s ? atoll(s + strlen("\"started\":")) : 0;
    qix_out_free(&body);
    char prog[APP_PATH_SIZE];
    ssize_t len = readlink("/proc/self/exe", prog, sizeof prog - 1);
    if (len <= 0 || (size_t)len >= sizeof prog - 1)
        return;
    prog[len] = 0;
    // A program file replaced while this process runs: the link names the new file.
    char *del = strstr(prog, " (deleted)");
    if (del && del[strlen(" (deleted)")] == 0)
        *del = 0;
    struct stat st;
    if (stat(prog, &st) != 0)
        return;
    if (started == 0 || (long long)st.st_mtime > started + 1)
        fprintf(stderr, "note: the running qix is older than %s; qix restart runs the new "
                        "version\n", prog);
}
