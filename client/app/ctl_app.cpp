// The command line's side of the control interface: where the daemon listens and its token,
// forwarding a command line to it, the wait after "node add" for the nodes to connect, and the
// wait after "stop" for the daemon to end.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "cli_words.h"
#include "crypto/crypto.h"
#include "ctl.h"
#include "engine/core/local.h"
#include "engine/peers/peers.h"
#include "platform/json.h"
#include "platform/sys.h"

constexpr int FORWARD_MAX_WORDS = 256;
constexpr int PSK_FILE_OPTIONS = 4;
constexpr int CMD_TIMEOUT_MS = 15000;
// Commands that wait on the platform. The daemon answers a request it could not finish within
// its 30 s handler limit with an error, so the client waits a little longer than that.
constexpr int CMD_PLATFORM_TIMEOUT_MS = 35000;
constexpr int REACH_TIMEOUT_MS = 3000;
constexpr int NODE_WAIT_MS = 30000;
constexpr int NODE_POLL_MS = 300;
constexpr int STOP_WAIT_MS = 15000;
constexpr int STOP_POLL_MS = 50;

void ctl_paths(app_ctx *ctx)
{
    snprintf(ctx->ctl_addr, sizeof ctx->ctl_addr, "%s",
             qix_conf_get(&ctx->conf, "control", QIX_CTL_DEFAULT));
    const char *tp = qix_conf_get(&ctx->conf, "control_token", "");
    if (*tp)
        snprintf(ctx->token_path, sizeof ctx->token_path, "%s", tp);
    else
        snprintf(ctx->token_path, sizeof ctx->token_path, "%s/control.token", ctx->data_dir);
}

int app_ctl_token_get(app_ctx *ctx)
{
    ctl_paths(ctx);
    if (strcmp(ctx->ctl_addr, "off") == 0)
        return -1;
    return qix_ctl_token(ctx->token_path, 0, ctx->token, sizeof ctx->token);
}

int app_ctl_is_remote(const char *word)
{
    static const char *const remote[] = {"status", "node",   "forward", "get",         "set",
                                         "log",    "stop",   "show",    "passwd",      "unpair",
                                         "owner-reset", "mapping", "enroll", "resource", "app"};
    for (const char *r : remote)
        if (strcmp(r, word) == 0)
            return 1;
    return 0;
}

// POST /v1/cmd with the words; the daemon's code with its text appended to out, 1 with the
// failure in out, or -1 when no daemon answers. Uses the token in ctx.
int app_call_cmd(app_ctx *ctx, int argc, const char *const *argv, qix_out *out, int timeout_ms)
{
    qix_out body{};
    qix_out_write(&body, "{\"argv\":[", 9);
    for (int i = 0; i < argc; i++) {
        if (i)
            qix_out_write(&body, ",", 1);
        qix_out_json_str(&body, argv[i], strlen(argv[i]));
    }
    qix_out_write(&body, "]}", 2);
    if (body.failed) {
        qix_out_free(&body);
        qix_out_printf(out, "no memory\n");
        return 1;
    }
    qix_out reply{};
    int st = qix_ctl_http(ctx->ctl_addr, ctx->token, "POST", "/v1/cmd", body.data, &reply, timeout_ms);
    qix_wipe(body.data, body.len);
    qix_out_free(&body);
    int result = 1;
    if (st == -1) {
        result = -1;
    } else if (st == 200 && reply.data) {
        qix_json_tok toks[8];
        qix_json_doc doc;
        int64_t code;
        int t = -1;
        if (qix_json_parse_reply(&doc, reply.data, reply.len, toks, 8) == 0 &&
            qix_json_get_int(&doc, 0, "code", INT32_MIN, INT32_MAX, &code) == 0 &&
            (t = qix_json_get(&doc, 0, "out")) >= 0 && toks[t].type == QIX_JSON_STR) {
            size_t cap = toks[t].end - toks[t].start + 1;
            char *text = static_cast<char *>(malloc(cap));
            int n = text ? qix_json_str(&doc, t, text, cap) : -1;
            if (n >= 0) {
                qix_out_write(out, text, (size_t)n);
                result = out->failed ? -1 : (int)code;
            } else {
                qix_out_printf(out, "control: bad reply from the control address\n");
            }
            free(text);
        } else {
            qix_out_printf(out, "control: %s", reply.data);
        }
    } else if (st == -2) {
        qix_out_printf(out, "control: %s", reply.data ? reply.data : "no reply\n");
    } else {
        qix_out_printf(out, "control: %s%s", st == 401 ? "the token was refused\n" : "",
                       reply.data && reply.len ? reply.data : "no reply\n");
    }
    if (reply.data)
        qix_wipe(reply.data, reply.len);
    qix_out_free(&reply);
    return result;
}

int app_ctl_text(app_ctx *ctx, int argc, const char *const *argv, qix_out *out)
{
    if (app_ctl_token_get(ctx) != 0) {
        qix_wipe(ctx->token, sizeof ctx->token);
        return -1;
    }
    int rc = app_call_cmd(ctx, argc, argv, out, CMD_TIMEOUT_MS);
    qix_wipe(ctx->token, sizeof ctx->token);
    return rc;
}

int app_ctl_reachable(app_ctx *ctx)
{
    if (app_ctl_token_get(ctx) != 0)
        return 0;
    qix_out reply{};
    int st = qix_ctl_http(ctx->ctl_addr, ctx->token, "GET", "/v1/status", nullptr, &reply,
                          REACH_TIMEOUT_MS);
    qix_out_free(&reply);
    return st == 200;
}

static void print_code(int code, const qix_out *o)
{
    if (o->len)
        fputs(o->data, code == 0 ? stdout : stderr);
    fflush(code == 0 ? stdout : stderr);
}

// How the wait for one node after "node add" ended.
enum node_wait_end {
    WAIT_UP,          // connected
    WAIT_REFUSED,     // its session ended: refused by the platform or the device, or a --once one
    WAIT_NO_ANSWER,   // a direct node whose attempt nobody answered (a wrong key looks the same)
    WAIT_STILL,       // still trying when the bound passed (a device that is offline)
    WAIT_INTERRUPTED, // Ctrl+C or SIGTERM
    WAIT_GONE,        // the daemon did not answer
};

// A node that this "node add" made and that did not connect, for a reason that keeping it
// would not mend: nothing of it stays (with forget, the name or nick that the add gave goes
// too).
static void drop_failed(app_ctx *ctx, const char *name, int forget, const char *why)
{
    const char *words[] = {"node", "del", name, "--forget"};
    qix_out o{};
    int code = app_call_cmd(ctx, forget ? 4 : 3, words, &o, CMD_TIMEOUT_MS);
    if (code == 0)
        fprintf(stderr, "%s: not kept (%s)\n", name, why);
    else
        fprintf(stderr, "%s: not connected, and still there: %s", name, o.len ? o.data : "\n");
    qix_out_free(&o);
}

// Ctrl+C or SIGTERM during the wait after "node add": the wait ends and the add is undone.
static volatile sig_atomic_t g_node_wait_stop;
static void on_wait_signal(int) { g_node_wait_stop = 1; }

// The wait's bound: QIX_TEST_NODE_WAIT_MS shortens it for tests.
static int node_wait_ms(void)
{
    const char *v = getenv("QIX_TEST_NODE_WAIT_MS");
    int ms = v ? atoi(v) : 0;
    return ms > 0 ? ms : NODE_WAIT_MS;
}

// Whether a text of node state gives reason as the end of the node's last attempt ("retry in N
// s (WORDS)", "connecting again (last: WORDS)").
static bool state_says(const char *text, const char *reason)
{
    char words[96];
    snprintf(words, sizeof words, "%s)", qix_peer_why_words(reason));
    const char *at = strstr(text, words);
    return at && at > text && (at[-1] == '(' || (at - text >= 6 && !strncmp(at - 6, "last: ", 6)));
}

// After "node add": asks a node that is connecting for its state until it is connected or
// ended, or (direct nodes) its first attempt went unanswered, or the bound passed, or the wait
// was interrupted. Its message in o.
static node_wait_end wait_one(app_ctx *ctx, const char *name, int64_t deadline, int direct, qix_out *o)
{
    const char *words[] = {"node", "state", name};
    bool said = false; // the wait is shown once it is not over at the first look
    for (;;) {
        qix_out_free(o);
        int code = app_call_cmd(ctx, 3, words, o, CMD_TIMEOUT_MS);
        if (code == -1) {
            qix_out_free(o);
            qix_out_printf(o, "%s: qix stopped before it connected\n", name);
            return WAIT_GONE;
        }
        if (code == 0)
            return WAIT_UP;
        if (code == 3)
            return WAIT_REFUSED;
        // A direct node retries after an attempt that nobody answered, or that the system could
        // not send (no route to the address): the add has its answer.
        if (direct && o->data && state_says(o->data, "timeout")) {
            qix_out_free(o);
            qix_out_printf(o, "%s: no answer: wrong key, or the port is not reachable (qix log "
                              "shows the attempts)\n", name);
            return WAIT_NO_ANSWER;
        }
        for (const char *why : {"unreachable", "no_route"}) {
            if (direct && o->data && state_says(o->data, why)) {
                qix_out_free(o);
                qix_out_printf(o, "%s: %s: this computer has no route to its address (check the "
                                  "address)\n", name, qix_peer_why_words(why));
                return WAIT_NO_ANSWER;
            }
        }
        if (g_node_wait_stop) {
            qix_out_free(o);
            qix_out_printf(o, "%s: interrupted before it connected\n", name);
            return WAIT_INTERRUPTED;
        }
        if (!said) {
            fprintf(stderr, "%s: waiting until it is connected (at most %d s; Ctrl+C stops the wait)\n",
                    name, (int)((deadline - qix_mono_ms() + 999) / 1000));
            said = true;
        }
        if (qix_mono_ms() >= deadline) {
            const char *state = o->data ? strstr(o->data, ": ") : nullptr;
            char was[200];
            snprintf(was, sizeof was, "%.*s", state ? (int)strcspn(state + 2, "\n") : 0,
                     state ? state + 2 : "");
            qix_out_free(o);
            qix_out_printf(o, "%s: not connected within %d s (%s)\n", name, node_wait_ms() / 1000, was);
            return direct ? WAIT_NO_ANSWER : WAIT_STILL;
        }
        qix_sleep_ms(NODE_POLL_MS);
    }
}

// What becomes of a node this add made ("NAME: connecting", with " (saved)" when saved) that did
// not connect: one the platform or the device refused is dropped, and so is a direct node that
// never answered; a device that is only offline is kept, as node add promises.
static void after_failed(app_ctx *ctx, const char *name, int saved, node_wait_end end, int forget)
{
    if (end == WAIT_REFUSED)
        drop_failed(ctx, name, forget, "its session ended");
    else if (end == WAIT_NO_ANSWER)
        drop_failed(ctx, name, forget, "it never answered; --no-wait keeps a node that does not answer yet");
    else if (end == WAIT_INTERRUPTED)
        drop_failed(ctx, name, forget, "interrupted");
    else if (end == WAIT_STILL && saved)
        fprintf(stderr, "%s: kept: it connects once it can be reached (qix node del %s --forget "
                        "forgets it)\n", name, name);
    else if (end == WAIT_STILL)
        fprintf(stderr, "%s: kept for this run: it connects once it can be reached (qix node del "
                        "%s ends it)\n", name, name);
}

// After qix stopped during the wait: whether a node that this add made and saved is still in
// local.json once that qix has ended (daemon: a pidfd of it, or -1), and not pending there (the
// next start drops a node still pending). qix keeps a device that is only offline, and drops a
// direct node that never answered.
static int kept_after_stop(app_ctx *ctx, const char *name, int daemon)
{
    if (daemon >= 0) {
        pollfd p{daemon, POLLIN, 0};
        poll(&p, 1, STOP_WAIT_MS);
    }
    qix_local l{};
    char err[300];
    int kept = 0;
    if (qix_local_load(&l, ctx->data_dir, err, sizeof err) == 0) {
        const local_device *d = qix_local_by_name(&l, name);
        if (!d)
            d = qix_local_dev(&l, name, 0);
        kept = d && d->save && !qix_local_ext(d, "pending");
    }
    qix_local_free(&l);
    return kept;
}

static int wait_nodes(app_ctx *ctx, const char *text, int forget, int direct, int daemon)
{
    int result = 0;
    int64_t deadline = qix_mono_ms() + node_wait_ms();
    for (const char *line = text; line && *line;) {
        const char *eol = strchr(line, '\n');
        const char *hit = strstr(line, ": connecting");
        if (hit && (!eol || hit < eol)) {
            // The node's name ends at the first ": " ("NAME: password given: connecting").
            const char *sep = strstr(line, ": ");
            char name[300];
            snprintf(name, sizeof name, "%.*s", (int)(sep - line), line);
            qix_out o{};
            node_wait_end end = wait_one(ctx, name, deadline, direct, &o);
            int code = end == WAIT_UP ? 0 : end == WAIT_GONE ? -1 : 3;
            print_code(code, &o);
            if (code != 0)
                result = 1;
            // "NAME: connecting" or "NAME: connecting (saved)": a node this add made.
            int saved = strncmp(hit + 12, " (saved)", 8) == 0;
            int made = hit == sep && (hit[12] == 0 || hit[12] == '\n' || saved);
            if (made && end != WAIT_UP && end != WAIT_GONE)
                after_failed(ctx, name, saved, end, forget);
            else if (made && saved && end == WAIT_GONE && kept_after_stop(ctx, name, daemon))
                fprintf(stderr, "%s: kept: it connects once qix runs and it can be reached (qix node "
                                "del %s --forget forgets it)\n", name, name);
            else if (made && saved && end == WAIT_GONE)
                fprintf(stderr, "%s: not kept (it never answered)\n", name);
            qix_out_free(&o);
        }
        line = eol ? eol + 1 : nullptr;
    }
    if (g_node_wait_stop)
        return 130;
    return result;
}

// Every node of the words ("node add TARGET [options] [+ TARGET ...]") is direct (HOST:PORT).
static int all_direct(int argc, char **argv)
{
    if (argc < 3)
        return 0;
    std::vector<qix_word> w((size_t)(argc - 2));
    qix_words_node(argc - 2, argv + 2, w.data());
    int any = 0;
    for (int i = 0; i < argc - 2; i++)
        if (w[i].role == QIX_W_TARGET) {
            if (!strchr(argv[i + 2], ':'))
                return 0;
            any = 1;
        }
    return any;
}

pid_t app_lock_holder(int fd)
{
    struct stat st;
    FILE *f = fstat(fd, &st) == 0 ? fopen("/proc/locks", "re") : nullptr;
    if (!f)
        return 0;
    char line[256];
    long pid = 0;
    while (pid <= 0 && fgets(line, sizeof line, f)) {
        // "N: FLOCK  ADVISORY  READ PID MAJ:MIN:INODE START END"; blocked waiters have "->".
        char kind[16];
        long who;
        unsigned maj, min;
        unsigned long long ino;
        if (strstr(line, "->") ||
            sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%llu", kind, &who, &maj, &min, &ino) != 5)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && ino == (unsigned long long)st.st_ino &&
            maj == major(st.st_dev) && min == minor(st.st_dev) && who > 0 && who != getpid())
            pid = who;
    }
    fclose(f);
    return pid > 0 ? (pid_t)pid : 0;
}

// The process that holds a lock on the file open as fd (the daemon, on its token file): a pidfd
// of it, or -1 when none is found.
static int lock_holder(int fd)
{
    pid_t pid = app_lock_holder(fd);
    return pid > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
}

// After "stop": waits until the daemon has ended. Its lock on the token file (opened as fd
// before the stop was sent) is freed when the process closes its files, a moment before the
// process itself has ended; so the wait is on the process (pidfd, found before the stop was
// sent) when the lock table named it, and on the lock in any case. 0, or 1 after a message when
// the bound passes first.
int app_wait_gone(int fd, int pidfd)
{
    int64_t deadline = qix_mono_ms() + STOP_WAIT_MS;
    for (;;) {
        bool ended = pidfd < 0;
        if (!ended) {
            pollfd p{pidfd, POLLIN, 0};
            ended = poll(&p, 1, 0) > 0;
        }
        if (ended && flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (qix_mono_ms() >= deadline) {
            fprintf(stderr, "qix: still running %d s after it was told to stop\n",
                    STOP_WAIT_MS / 1000);
            return 1;
        }
        qix_sleep_ms(STOP_POLL_MS);
    }
}

// The words of node add give a node a name or a nick.
static int named(int argc, char **argv)
{
    if (argc < 3)
        return 0;
    std::vector<qix_word> w((size_t)(argc - 2));
    qix_words_node(argc - 2, argv + 2, w.data());
    for (int i = 0; i < argc - 2; i++)
        if (w[i].role == QIX_W_OPTION && w[i].opt->word &&
            (strcmp(w[i].opt->word, "--name") == 0 || strcmp(w[i].opt->word, "--nick") == 0))
            return 1;
    return 0;
}

int app_ctl_forward(app_ctx *ctx, int argc, char **argv)
{
    ctl_paths(ctx);
    if (strcmp(ctx->ctl_addr, "off") == 0)
        return -1;
    if (qix_ctl_token(ctx->token_path, 0, ctx->token, sizeof ctx->token) != 0) {
        qix_wipe(ctx->token, sizeof ctx->token);
        int fd = open(ctx->token_path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            fprintf(stderr, "cannot read %s\n", ctx->token_path);
            return 1;
        }
        return -1;
    }
    const char *words[FORWARD_MAX_WORDS];
    static char abs[PSK_FILE_OPTIONS][APP_PATH_SIZE];
    int n = 0, psk = 0, wait = 1;
    // The key files of node add's words, made absolute for the daemon, which runs elsewhere.
    int node_add = argc >= 2 && strcmp(argv[0], "node") == 0 && strcmp(argv[1], "add") == 0;
    std::vector<qix_word> role(node_add ? (size_t)argc : 0);
    if (node_add)
        qix_words_node(argc - 2, argv + 2, role.data() + 2);
    for (int i = 0; i < argc && n < FORWARD_MAX_WORDS; i++) {
        if (strcmp(argv[i], "--no-wait") == 0) {
            wait = 0;
            // "node add" hands it on: the daemon then drops the node it saved if its first
            // session is refused, since nobody waits here to do it.
            if (!(i >= 2 && strcmp(argv[0], "node") == 0 && strcmp(argv[1], "add") == 0))
                continue;
        }
        int file = node_add && i >= 2 && qix_word_value(role[(size_t)i], QIX_V_FILE) &&
                   psk < PSK_FILE_OPTIONS;
        words[n++] = file && qix_abspath(argv[i], abs[psk], APP_PATH_SIZE) == 0 ? abs[psk++] : argv[i];
    }
    const char *first = n > 0 ? words[0] : "";
    int timeout = strcmp(first, "bind") == 0 || strcmp(first, "mapping") == 0 ||
                          strcmp(first, "enroll") == 0
                      ? CMD_PLATFORM_TIMEOUT_MS
                      : CMD_TIMEOUT_MS;
    int stop = strcmp(first, "stop") == 0;
    // A "node add" that waits for its nodes is undone by Ctrl+C, from its sending on (the
    // daemon may have made the node before an interruption could end this process). Should
    // qix stop meanwhile, the add tells what that qix kept once it has ended (its pidfd).
    int add_wait = wait && n >= 2 && strcmp(words[0], "node") == 0 && strcmp(words[1], "add") == 0;
    int lock_fd = stop || add_wait ? open(ctx->token_path, O_RDONLY | O_CLOEXEC) : -1;
    int pidfd = lock_fd >= 0 ? lock_holder(lock_fd) : -1;
    if (!stop && lock_fd >= 0) {
        close(lock_fd);
        lock_fd = -1;
    }
    // A closed terminal (SIGHUP) ends the wait as Ctrl+C does.
    struct sigaction sa{}, old_int{}, old_term{}, old_hup{};
    if (add_wait) {
        sa.sa_handler = on_wait_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        g_node_wait_stop = 0;
        sigaction(SIGINT, &sa, &old_int);
        sigaction(SIGTERM, &sa, &old_term);
        sigaction(SIGHUP, &sa, &old_hup);
    }
    qix_out out{};
    int code = app_call_cmd(ctx, n, words, &out, timeout);
    if (code == -1) {
        if (add_wait) {
            sigaction(SIGINT, &old_int, nullptr);
            sigaction(SIGTERM, &old_term, nullptr);
            sigaction(SIGHUP, &old_hup, nullptr);
        }
        qix_out_free(&out);
        qix_wipe(ctx->token, sizeof ctx->token);
        if (lock_fd >= 0)
            close(lock_fd);
        if (pidfd >= 0)
            close(pidfd);
        return -1;
    }
    print_code(code, &out);
    if (lock_fd >= 0) {
        if (code == 0)
            code = app_wait_gone(lock_fd, pidfd);
        close(lock_fd);
    }
    if (code == 0 && add_wait && out.data)
        code = wait_nodes(ctx, out.data, named(argc, argv), all_direct(argc, argv), pidfd);
    if (pidfd >= 0)
        close(pidfd);
    if (add_wait) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGHUP, &old_hup, nullptr);
    }
    qix_out_free(&out);
    qix_wipe(ctx->token, sizeof ctx->token);
    return code;
}

int app_open_browser(const char *url)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        sigset_t none; // the browser starts with no signal held, whatever its caller held
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execlp("xdg-open", "xdg-open", url, (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
