// The file-server child, "qix files-serve":
//   1. options, log, user name, loop and HTTP server;
//   2. standalone (--root): one share named "files", its address printed;
//      leased: the lease thread asks the daemon for this user's shares and applies each reply
//      on the loop (open what is new, close what is gone), reporting ports and errors back;
//   3. the parent is watched through a pidfd: when it ends, so does this process;
//   4. every 3 s (and before each request) the shares' folders are looked at again: a folder
//      gone is reported as such, one made again at its path is served.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "app.h"
#include "ctl.h"
#include "httpd.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "platform/thread_signals.h"
#include "serve.h"

constexpr int LISTEN_BACKLOG = 64;
constexpr int64_t LOG_ROTATE_BYTES = 1048576;
constexpr int64_t SWEEP_MS = 3000;
constexpr int64_t WAKE_MS = 500;
constexpr int APPLY_CHECK_MS = 20;
constexpr int APPLY_SLOW_CHECKS = 500;
constexpr int RETRY_FIRST_MS = 2000, RETRY_LATER_MS = 10000, RETRY_FIRST_TIMES = 4;
constexpr int LEASE_TOKENS = 272;
// Room the lease body keeps for its user, revision and share report before browse answers.
constexpr size_t LEASE_BODY_ROOM = FILES_LEASE_BODY_MAX - 2048;

// A download's client must acknowledge 2 KiB/s on average after its first 10 s, so that slow
// readers cannot hold the server's places for as long as they trickle.
constexpr uint32_t SERVE_MIN_RATE = 2048;
// Every reply, the server's own errors too, is for pages of its own origin only: a browser
// hands none of it to a page of another site that embeds it (a script, an image).
static const qix_httpd_limits SERVE_LIMITS = {
    64, 0, 15000, 15000, 60000, 0, SERVE_MIN_RATE, 0,
    "Cross-Origin-Resource-Policy: same-origin\r\n"};

namespace {

struct lease_item {
    char name[FILES_NAME_MAX + 1];
    char dir[FILES_DIR_MAX + 1];
    int port;
};

struct lease_list {
    int64_t rev;
    int n;
    lease_item items[FILES_MAX_SHARES];
};

struct server {
    app_ctx *ctx;
    qix_loop *loop;
    qix_httpd *http;
    serve_share shares[FILES_MAX_SHARES];
    char user[FILES_NAME_MAX + 1];
    long parent;
    int pidfd;
    int standalone;
    std::atomic<int> stop{0};
    std::mutex lock;            // guards the three below
    std::condition_variable applied_cv;
    int64_t applied = -1;       // the last lease revision the loop applied
    std::string report;         // "\"shares\":[...]"
    std::string browsed;        // browse answers not yet taken by the daemon, joined with ','
};

server *g_srv;

void usage_exit(const char *word)
{
    fprintf(stderr,
            "qix files-serve: %s?\nUsage: qix files-serve [--parent PID] [--user NAME] [--log FILE]\n"
            "       qix files-serve --root DIR [--listen 127.0.0.1:PORT]\n",
            word);
    exit(2);
}

// ---- shares (loop thread) -----------------------------------------------------------------

void report_make(server *s)
{
    qix_out o{};
    qix_out_write(&o, "\"shares\":[", 10);
    int first = 1;
    for (const serve_share &sh : s->shares) {
        if (!sh.in_use)
            continue;
        qix_out_printf(&o, "%s{\"name\":", first ? "" : ",");
        qix_out_json_str(&o, sh.name, strlen(sh.name));
        // A share whose folder is gone keeps its port for when it is back, but is not served.
        qix_out_printf(&o, ",\"port\":%d,\"error\":",
                       sh.listen_fd >= 0 && sh.root_fd >= 0 ? sh.port : 0);
        qix_out_json_str(&o, sh.error, strlen(sh.error));
        qix_out_write(&o, "}", 1);
        first = 0;
    }
    qix_out_write(&o, "]", 1);
    std::lock_guard<std::mutex> g(s->lock);
    s->report.assign(o.failed ? "\"shares\":[]" : o.data);
    qix_out_free(&o);
}

void share_fail(serve_share *sh, const char *error)
{
    snprintf(sh->error, sizeof sh->error, "%s", error);
    QIX_LOGW("files %s: %s: %s", sh->name, sh->dir, sh->error);
}

// Opens a share in slot sh: its folder, then its listening socket. Failures stay in the slot
// as its error text.
void share_open(server *s, int idx, const char *name, const char *dir, const char *listen,
                int want)
{
    serve_share *sh = &s->shares[idx];
    memset(sh, 0, sizeof *sh);
    sh->in_use = 1;
    sh->root_fd = sh->listen_fd = -1;
    snprintf(sh->name, sizeof sh->name, "%s", name);
    snprintf(sh->dir, sizeof sh->dir, "%s", dir);
    char *real = realpath(dir, nullptr);
    if (!real || strlen(real) >= sizeof sh->real) {
        free(real);
        share_fail(sh, "no such directory, or this user cannot read it");
        return;
    }
    snprintf(sh->real, sizeof sh->real, "%s", real);
    free(real);
    int probe = open(sh->real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    sh->root_fd = probe >= 0 ? open(sh->real, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (probe >= 0)
        close(probe);
    if (sh->root_fd < 0) {
        sh->real[0] = 0;
        share_fail(sh, "not a directory this user can read");
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)(want >= 1 && want <= 65535 ? want : 0));
    if (listen) {
        const char *colon = strrchr(listen, ':');
        char host[64];
        long port = colon ? strtol(colon + 1, nullptr, 10) : -1;
        if (!colon || (size_t)(colon - listen) >= sizeof host || port < 0 || port > 65535 ||
            (snprintf(host, sizeof host, "%.*s", (int)(colon - listen), listen),
             inet_pton(AF_INET, host, &a.sin_addr) != 1)) {
            char e[FILES_ERR_MAX + 1];
            snprintf(e, sizeof e, "%s: not IPv4 ADDR:PORT", listen);
            share_fail(sh, e);
            return;
        }
        a.sin_port = htons((uint16_t)port);
    }
    int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
    if (fd < 0) {
        share_fail(sh, "no socket");
        return;
    }
    // The port a share served before is had again at once, though the connections this server
    // closed there linger in the kernel (a restarted daemon's callers forward to that port);
    // a port that another socket listens on stays taken.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (!bound && !listen && a.sin_port != 0) {
        QIX_LOGI("files %s: 127.0.0.1:%d is taken, another port", sh->name, ntohs(a.sin_port));
        a.sin_port = 0;
        bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    socklen_t al = sizeof a;
    if (!bound || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al) != 0 ||
        ::listen(fd, LISTEN_BACKLOG) != 0 || qix_httpd_add(s->http, fd, idx) != 0) {
        qix_sock_close(fd);
        char e[FILES_ERR_MAX + 1];
        snprintf(e, sizeof e, "cannot listen on %s", listen ? listen : "127.0.0.1");
        share_fail(sh, e);
        return;
    }
    sh->listen_fd = fd;
    sh->port = ntohs(a.sin_port);
    QIX_LOGI("files %s: %s on 127.0.0.1:%d", sh->name, sh->real, sh->port);
}

void share_close(server *s, serve_share *sh)
{
    QIX_LOGI("files %s: no longer shared", sh->name);
    if (sh->listen_fd >= 0)
        qix_httpd_remove(s->http, sh->listen_fd);
    if (sh->root_fd >= 0)
        close(sh->root_fd);
    memset(sh, 0, sizeof *sh);
    sh->root_fd = sh->listen_fd = -1;
}

void apply(qix_loop *, void *arg)
{
    lease_list *l = static_cast<lease_list *>(arg);
    server *s = g_srv;
    for (serve_share &sh : s->shares) {
        if (!sh.in_use)
            continue;
        int keep = 0;
        for (int i = 0; i < l->n && !keep; i++)
            keep = strcmp(l->items[i].name, sh.name) == 0 && strcmp(l->items[i].dir, sh.dir) == 0;
        if (!keep)
            share_close(s, &sh);
    }
    for (int i = 0; i < l->n; i++) {
        int have = 0, free_slot = -1;
        for (int k = 0; k < FILES_MAX_SHARES; k++) {
            if (s->shares[k].in_use && strcmp(s->shares[k].name, l->items[i].name) == 0)
                have = 1;
            else if (!s->shares[k].in_use && free_slot < 0)
                free_slot = k;
        }
        if (!have && free_slot >= 0)
            share_open(s, free_slot, l->items[i].name, l->items[i].dir, nullptr, l->items[i].port);
    }
    report_make(s);
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->applied = l->rev;
    }
    s->applied_cv.notify_all();
    free(l);
}

void apply_drop(void *arg) { free(arg); }

// ---- the lease thread ---------------------------------------------------------------------

// Reads a reply: answers its browse questions, posts its list to the loop; the revision, or
// -1 when the reply is not one.
int64_t lease_reply(server *s, const char *body, size_t len)
{
    qix_json_tok toks[LEASE_TOKENS];
    qix_json_doc doc;
    int64_t rev;
    int arr;
    if (qix_json_parse(&doc, body, len, toks, LEASE_TOKENS) != 0 || toks[0].type != QIX_JSON_OBJ ||
        qix_json_get_int(&doc, 0, "rev", 0, INT64_MAX, &rev) != 0 ||
        (arr = qix_json_get(&doc, 0, "shares")) < 0 || toks[arr].type != QIX_JSON_ARR)
        return -1;
    int br = qix_json_get(&doc, 0, "browse");
    for (int i = 0; br >= 0 && toks[br].type == QIX_JSON_ARR && i < toks[br].count; i++) {
        int it = qix_json_item(&doc, br, i);
        int64_t id;
        char path[FILES_DIR_MAX + 1] = "";
        if (qix_json_get_int(&doc, it, "id", INT64_MIN, INT64_MAX, &id) != 0)
            continue;
        qix_json_get_str(&doc, it, "path", path, sizeof path);
        qix_out a{};
        serve_browse_answer(&a, id, path);
        if (a.failed || a.len > LEASE_BODY_ROOM / 2) {
            qix_out_free(&a);
            qix_out_printf(&a, "{\"id\":%lld,\"sep\":\"/\",\"path\":\"\",\"error\":\"cannot open "
                               "this folder\"}", (long long)id);
        }
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->browsed.empty())
            s->browsed += ",";
        s->browsed.append(a.data ? a.data : "");
        qix_out_free(&a);
    }
    lease_list *l = static_cast<lease_list *>(calloc(1, sizeof *l));
    if (!l)
        return -1;
    l->rev = rev;
    for (int i = 0; i < toks[arr].count && l->n < FILES_MAX_SHARES; i++) {
        int it = qix_json_item(&doc, arr, i);
        lease_item *e = &l->items[l->n];
        int64_t port = 0;
        int pt = qix_json_get(&doc, it, "port");
        if (qix_json_get_str(&doc, it, "name", e->name, sizeof e->name) < 1 ||
            qix_json_get_str(&doc, it, "dir", e->dir, sizeof e->dir) < 1 ||
            (pt >= 0 && qix_json_int(&doc, pt, 0, 65535, &port) != 0))
            continue;
        e->port = (int)port;
        l->n++;
    }
    if (qix_loop_post_drop(s->loop, apply, apply_drop, l) != 0) {
        free(l);
        return -1;
    }
    return rev;
}

// The request body; the browse answers it carries are counted in *taken (bytes of browsed).
std::string lease_body(server *s, size_t *taken)
{
    qix_out u{};
    qix_out_json_str(&u, s->user, strlen(s->user));
    std::lock_guard<std::mutex> g(s->lock);
    std::string b = "{\"user\":" + std::string(u.data ? u.data : "\"\"") +
                    ",\"pid\":" + std::to_string((long)getpid()) +
                    ",\"rev\":" + std::to_string(s->applied) + "," +
                    (s->report.empty() ? std::string("\"shares\":[]") : s->report);
    qix_out_free(&u);
    // Whole answers only, as many as fit; the rest go with the next request.
    size_t cut = 0;
    for (size_t p = 0; p <= s->browsed.size();) {
        size_t end = p;
        int depth = 0, in_str = 0;
        for (; end < s->browsed.size(); end++) {
            char ch = s->browsed[end];
            if (in_str) {
                if (ch == '\\')
                    end++;
                else if (ch == '"')
                    in_str = 0;
            } else if (ch == '"') {
                in_str = 1;
            } else if (ch == '{') {
                depth++;
            } else if (ch == '}' && --depth == 0) {
                end++;
                break;
            }
        }
        if (end == p || b.size() + end + 16 > LEASE_BODY_ROOM)
            break;
        cut = end;
        p = end + 1; // past the ','
    }
    *taken = cut;
    if (cut)
        b += ",\"browsed\":[" + s->browsed.substr(0, cut) + "]";
    return b + "}";
}

void wait_ms(server *s, int ms)
{
    for (int t = 0; t < ms && !s->stop; t += APPLY_CHECK_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(APPLY_CHECK_MS));
}

// The lease credential: the control token, else this user's own lease token.
int read_token(server *s)
{
    if (app_ctl_token_get(s->ctx) == 0)
        return 0;
    char path[APP_PATH_SIZE];
    files_lease_token_path(s->ctx->data_dir, s->user, path, sizeof path);
    return qix_ctl_token(path, 0, s->ctx->token, sizeof s->ctx->token);
}

void control_thread(server *s)
{
    int fails = 0;
    while (!s->stop) {
        size_t taken = 0;
        std::string body = lease_body(s, &taken);
        qix_out reply{};
        int st = qix_ctl_http(s->ctx->ctl_addr, s->ctx->token, "POST", FILES_LEASE_PATH,
                              body.c_str(), &reply, FILES_LEASE_TIMEOUT_MS);
        int64_t rev = -1;
        if (st == 200 && reply.len > 0) {
            {
                std::lock_guard<std::mutex> g(s->lock); // the daemon took these answers
                s->browsed.erase(0, taken < s->browsed.size() ? taken + 1 : taken);
            }
            rev = lease_reply(s, reply.data, reply.len);
        }
        qix_out_free(&reply);
        if (s->stop)
            break;
        if (rev < 0) {
            if (fails++ == 0 && st == 409)
                QIX_LOGW("files: another file server of %s serves its shares; trying again later",
                         s->user);
            else if (fails == 1)
                QIX_LOGW("files: the running qix at %s does not answer (%d); trying again",
                         s->ctx->ctl_addr, st);
            if (st == 401 || st == 403)
                read_token(s);
            wait_ms(s, fails <= RETRY_FIRST_TIMES ? RETRY_FIRST_MS : RETRY_LATER_MS);
            continue;
        }
        fails = 0;
        std::unique_lock<std::mutex> g(s->lock);
        for (int checks = 0; s->applied != rev && !s->stop; checks++) {
            if (checks == APPLY_SLOW_CHECKS)
                QIX_LOGW("files: opening a shared folder takes long%s", "");
            s->applied_cv.wait_for(g, std::chrono::milliseconds(APPLY_CHECK_MS));
        }
    }
}

// ---- timers -------------------------------------------------------------------------------

void parent_gone(qix_loop *loop, int, int, void *arg)
{
    server *s = static_cast<server *>(arg);
    QIX_LOGI("files: the process that started this one is gone, stopping");
    s->stop = 1;
    qix_loop_del(loop, s->pidfd);
    qix_loop_stop(loop);
}

void wake(qix_loop *loop, void *arg) { qix_timer_add(loop, WAKE_MS, wake, arg); }

// Watches the parent through a pidfd: readable the moment it ends, whatever its number
// becomes later. 0, or -1 when it is gone already.
int watch_parent(server *s)
{
    long fd = syscall(SYS_pidfd_open, (pid_t)s->parent, 0);
    if (fd < 0)
        return -1;
    s->pidfd = (int)fd;
    return qix_loop_add(s->loop, s->pidfd, QIX_EV_READ, parent_gone, s);
}

void shares_changed() { report_make(g_srv); }

// The shares' folders looked at again, so that a folder gone or made again is told in the next
// report without waiting for a request (the pidfd tells of the parent at once).
void sweep(qix_loop *loop, void *arg)
{
    server *s = static_cast<server *>(arg);
    int changed = 0;
    for (serve_share &sh : s->shares)
        changed |= serve_share_recheck(&sh);
    if (changed)
        report_make(s);
    qix_timer_add(loop, SWEEP_MS, sweep, arg);
}

int options(server *s, int argc, char **argv, const char **root, const char **listen,
            const char **log)
{
    for (int i = 1; i < argc; i += 2) {
        const char *a = argv[i];
        if (i + 1 >= argc)
            usage_exit(a);
        const char *v = argv[i + 1];
        if (strcmp(a, "--parent") == 0) {
            char *end;
            s->parent = strtol(v, &end, 10);
            if (*end || s->parent <= 0)
                usage_exit(a);
        } else if (strcmp(a, "--user") == 0 && strlen(v) <= FILES_NAME_MAX) {
            snprintf(s->user, sizeof s->user, "%s", v);
        } else if (strcmp(a, "--log") == 0) {
            *log = v;
        } else if (strcmp(a, "--root") == 0) {
            *root = v;
        } else if (strcmp(a, "--listen") == 0) {
            *listen = v;
        } else {
            usage_exit(a);
        }
    }
    return 0;
}

int run(server *s, const char *root, const char *listen)
{
    if (root) {
        s->standalone = 1;
        share_open(s, 0, "files", root, listen ? listen : "127.0.0.1:0", 0);
        if (s->shares[0].listen_fd < 0) {
            fprintf(stderr, "qix files-serve: %s\n", s->shares[0].error);
            return 1;
        }
        printf("http://127.0.0.1:%d/\n", s->shares[0].port);
        fflush(stdout);
    } else if (read_token(s) != 0) {
        // The qix of this user's own data directory gives its control token; another user's
        // qix (run as root) gives this user a lease credential there.
        struct stat st;
        char cred[APP_PATH_SIZE];
        files_lease_token_path(s->ctx->data_dir, s->user, cred, sizeof cred);
        if (stat(s->ctx->data_dir, &st) == 0 && st.st_uid == geteuid())
            fprintf(stderr,
                    "qix files-serve: no control token in %s (qix has not run here, or this user "
                    "cannot read it)\n",
                    s->ctx->token_path);
        else
            fprintf(stderr,
                    "qix files-serve: cannot read the lease credential %s (the qix that shares "
                    "this user's folders makes it there; this user must be able to enter that "
                    "folder)\n",
                    cred);
        return 1;
    } else {
        report_make(s);
        QIX_LOGI("files: serving the shares of %s, from the qix at %s", s->user[0] ? s->user : "?",
                 s->ctx->ctl_addr);
    }
    if (s->parent && watch_parent(s) != 0) {
        QIX_LOGI("files: the process that started this one is gone, stopping");
        return 0;
    }
    std::thread lease;
    if (!root) {
        qix_signals_held held;
        lease = std::thread(control_thread, s);
    }
    qix_timer_add(s->loop, SWEEP_MS, sweep, s);
    qix_timer_add(s->loop, WAKE_MS, wake, s);
    qix_loop_run(s->loop);
    s->stop = 1;
    QIX_LOGI("files: stopping");
    // The lease thread may sit in a request the daemon holds for up to its time-out; the
    // process ends without waiting for it.
    if (lease.joinable())
        lease.detach();
    return 0;
}

} // namespace

int app_files_serve(app_ctx *ctx, int argc, char **argv)
{
    server *s = new server;
    g_srv = s;
    s->ctx = ctx;
    s->pidfd = -1;
    s->parent = 0;
    s->standalone = 0;
    s->user[0] = 0;
    for (serve_share &sh : s->shares) {
        memset(&sh, 0, sizeof sh);
        sh.root_fd = sh.listen_fd = -1;
    }
    const char *root = nullptr, *listen = nullptr, *log = nullptr;
    options(s, argc, argv, &root, &listen, &log);
    if (log && qix_log_open(log, LOG_ROTATE_BYTES) != 0)
        fprintf(stderr, "qix files-serve: cannot write %s\n", log);
    if (!s->user[0])
        files_os_user(s->user, sizeof s->user);
    s->loop = qix_loop_new();
    s->http = s->loop ? qix_httpd_new(s->loop, &SERVE_LIMITS, serve_request, s) : nullptr;
    if (!s->http) {
        fprintf(stderr, "qix files-serve: no memory\n");
        return 1;
    }
    serve_set_shares(s->shares, shares_changed);
    int rc = run(s, root, listen);
    fflush(nullptr);
    // The process ends here: the lease thread may still hold the server, so it is not freed.
    _exit(rc);
}
