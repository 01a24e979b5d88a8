// Opening the daemon's control interface with its web console files, and the "web" command.
// The console is served from the folder named by web_dir (a placeholder page when it holds no
// files), else from the files built into the program, else from the "web" folder beside the
// program, else as the placeholder page. A folder holds gzip-compressed files ("x.js.gz" is
// served as /x.js with Content-Encoding: gzip).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "crypto/crypto.h"
#include "ctl.h"
#include "node/core/node.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "service/service.h"
#include "tunnel/policy.h"

constexpr int WEB_MAX_FILES = 256;
constexpr int WEB_MAX_DEPTH = 4;
constexpr long WEB_FILE_MAX = 4194303;

static const char PLACEHOLDER[] =
    "<!doctype html><meta charset=utf-8><title>qix</title><p>The web console is not installed "
    "with this qix: put its files in a directory and name it with web_dir (qix.conf), or in web/ "
    "next to the program.</p>";
static const qix_web_file none_file[] = {{"/index.html", "text/html; charset=utf-8",
                                          reinterpret_cast<const uint8_t *>(PLACEHOLDER),
                                          sizeof PLACEHOLDER - 1, 0}};

// The folder table, read once per process and kept.
static qix_web_file *g_web;
static int g_web_n, g_web_cap;

static const char *type_of(const char *path)
{
    static const struct {
        const char *ext, *type;
    } types[] = {{".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
                 {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
                 {".png", "image/png"},                 {".ico", "image/x-icon"},
                 {".woff2", "font/woff2"}};
    size_t len = strlen(path);
    for (const auto &t : types) {
        size_t el = strlen(t.ext);
        if (len >= el && strcmp(path + len - el, t.ext) == 0)
            return t.type;
    }
    return "application/octet-stream";
}

static void web_add(const char *file, const char *req_path)
{
    if (g_web_n >= WEB_MAX_FILES)
        return;
    char *data = nullptr;
    long n = qix_file_read(file, &data);
    char *path = strdup(req_path);
    if (n < 1 || n > WEB_FILE_MAX || !path) {
        free(data);
        free(path);
        return;
    }
    if (g_web_n == g_web_cap) {
        qix_web_file *t = static_cast<qix_web_file *>(
            realloc(g_web, sizeof *g_web * (size_t)(g_web_cap + 16)));
        if (!t) {
            free(data);
            free(path);
            return;
        }
        g_web = t;
        g_web_cap += 16;
    }
    g_web[g_web_n++] = {path, type_of(path), reinterpret_cast<uint8_t *>(data), (size_t)n, 1};
}

// The console files of a folder tree: loaded into the folder table, or with count_only just
// counted. Returns the number of files found.
static int web_walk(const char *folder, const char *prefix, int depth, bool count_only)
{
    if (depth >= WEB_MAX_DEPTH)
        return 0;
    DIR *d = opendir(folder);
    if (!d)
        return 0;
    int found = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char full[2048], sub[1024];
        snprintf(full, sizeof full, "%s/%s", folder, e->d_name);
        struct stat st;
        if (stat(full, &st) != 0)
            continue;
        size_t nl = strlen(e->d_name);
        if (S_ISDIR(st.st_mode)) {
            snprintf(sub, sizeof sub, "%s/%s", prefix, e->d_name);
            found += web_walk(full, sub, depth + 1, count_only);
        } else if (S_ISREG(st.st_mode) && nl > 3 && strcmp(e->d_name + nl - 3, ".gz") == 0 &&
                   st.st_size >= 1 && st.st_size <= WEB_FILE_MAX) {
            snprintf(sub, sizeof sub, "%s/%.*s", prefix, (int)(nl - 3), e->d_name);
            if (!count_only)
                web_add(full, sub);
            found++;
        }
    }
    closedir(d);
    return found;
}

// The "web" folder beside the program into out; 0, or -1 when the program's folder is unknown.
static int beside_program(char *out, size_t size)
{
    char self[APP_PATH_SIZE];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = 0;
    char *slash = strrchr(self, '/');
    if (!slash || slash == self)
        return -1;
    *slash = 0;
    snprintf(out, size, "%s/web", self);
    return 0;
}

// Loads a folder into the folder table once; 1 when it holds files.
static int load_folder(const char *dir)
{
    if (g_web_n == 0) {
        web_walk(dir, "", 0, false);
        if (g_web_n > 0)
            QIX_LOGI("control: the web console from %s (%d files)", dir, g_web_n);
    }
    return g_web_n > 0;
}

static void choose_files(app_ctx *ctx)
{
    const char *dir = qix_conf_get(&ctx->conf, "web_dir", "");
    char beside[APP_PATH_SIZE + 8];
    if (g_web_n > 0 || (*dir && load_folder(dir)))
        qix_ctl_set_files(ctx->ctl, g_web, g_web_n);
    else if (*dir)
        qix_ctl_set_files(ctx->ctl, none_file, 1);
    else if (qix_web_nfiles > 0)
        qix_ctl_set_files(ctx->ctl, qix_web_files, qix_web_nfiles);
    else if (beside_program(beside, sizeof beside) == 0 && load_folder(beside))
        qix_ctl_set_files(ctx->ctl, g_web, g_web_n);
    else
        qix_ctl_set_files(ctx->ctl, none_file, 1);
}

// Whether the daemon of this configuration serves a page at all: false (with the reason on
// standard error) only when nothing is built in and no folder holds a console. A web_dir that
// holds no console files gives the placeholder page, which is said too, and *note_only is set.
static bool console_exists(app_ctx *ctx, bool *note_only)
{
    *note_only = false;
    const char *dir = qix_conf_get(&ctx->conf, "web_dir", "");
    if (*dir && web_walk(dir, "", 0, true) > 0)
        return true;
    char beside[APP_PATH_SIZE + 8];
    bool builtin = qix_web_nfiles > 0;
    if (*dir && builtin) {
        fprintf(stderr, "qix web: %s holds no web console files (web_dir in the configuration): "
                        "the page only says so\n", dir);
        *note_only = true;
        return true;
    }
    if (!*dir && (builtin || (beside_program(beside, sizeof beside) == 0 &&
                              web_walk(beside, "", 0, true) > 0)))
        return true;
    if (*dir)
        fprintf(stderr, "qix web: %s holds no web console files (web_dir in the configuration), "
                        "and this qix was built without one\n", dir);
    else
        fprintf(stderr, "qix web: this qix was built without the web console, and no web folder "
                        "beside it holds one (or name one with web_dir)\n");
    return false;
}

int app_ctl_start(app_ctx *ctx)
{
    ctl_paths(ctx);
    if (strcmp(ctx->ctl_addr, "off") == 0)
        return 0;
    char token[QIX_CTL_TOKEN_MAX + 1];
    if (qix_ctl_token(ctx->token_path, 1, token, sizeof token) != 0) {
        qix_wipe(token, sizeof token);
        QIX_LOGE("control: cannot read or make the token %s", ctx->token_path);
        return -1;
    }
    char err[300];
    ctx->ctl = qix_ctl_listen(ctx->loop, ctx->ctl_addr, token, app_route, ctx, err, sizeof err);
    qix_wipe(token, sizeof token);
    if (!ctx->ctl) {
        QIX_LOGE("%s", err);
        return -1;
    }
    choose_files(ctx);
    sockaddr_storage ss;
    if (qix_addr_parse(ctx->ctl_addr, &ss) == 0)
        qix_guard_control(reinterpret_cast<sockaddr *>(&ss));
    // The console's address is new on every run; qix web learns it over the control address.
    if (qix_ctl_console(ctx->ctl, err, sizeof err) != 0) {
        QIX_LOGE("%s (qix web cannot open the console)", err);
    } else {
        char addr[64];
        const char *url = qix_ctl_console_url(ctx->ctl) + 7; // after "http://"
        snprintf(addr, sizeof addr, "%.*s", (int)strcspn(url, "/"), url);
        if (qix_addr_parse(addr, &ss) == 0)
            qix_guard_control(reinterpret_cast<sockaddr *>(&ss));
        QIX_LOGI("control: the web console at http://%s/ for this run (qix web opens it)", addr);
    }
    QIX_LOGI("control: http://%s (token in %s)", ctx->ctl_addr, ctx->token_path);
    return 0;
}

void app_ctl_stop(app_ctx *ctx)
{
    qix_ctl_close(ctx->ctl);
    ctx->ctl = nullptr;
}

int app_web(app_ctx *ctx, int argc, char **argv)
{
    int no_open = 0, no_start = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-open") == 0)
            no_open = 1;
        else if (strcmp(argv[i], "--no-start") == 0)
            no_start = 1;
        else
            app_usage();
    }
    bool note_only;
    if (!console_exists(ctx, &note_only))
        return 1;
    ctl_paths(ctx);
    if (strcmp(ctx->ctl_addr, "off") == 0) {
        fprintf(stderr, "qix web: the control interface is off (control = off in the configuration)\n");
        return 1;
    }
    // Without --no-start the daemon is started first when it does not run. Either way the
    // address carries only a one-time code, which the daemon gives over the checked connection
    // (a listener of another user gets nothing).
    if (no_start) {
        if (app_ctl_token_get(ctx) != 0) {
            qix_wipe(ctx->token, sizeof ctx->token);
            fprintf(stderr, "qix web: qix has not run here yet (no control token in %s)\n",
                    ctx->token_path);
            return 3;
        }
    } else {
        if (app_autostart(ctx) != 0)
            return 1;
        if (app_ctl_token_get(ctx) != 0) {
            qix_wipe(ctx->token, sizeof ctx->token);
            fprintf(stderr, "qix web: qix does not answer at %s\n", ctx->ctl_addr);
            return 1;
        }
    }
    qix_web_ticket ticket;
    qix_out err{};
    int rc = qix_web_code(ctx->ctl_addr, ctx->token, &ticket, &err);
    if (rc != 0) {
        qix_wipe(ctx->token, sizeof ctx->token);
        if (rc == -1)
            fprintf(stderr, "qix web: qix does not answer at %s\n", ctx->ctl_addr);
        else
            fprintf(stderr, "qix web: %s", err.data ? err.data : "no reply\n");
        qix_out_free(&err);
        return 1;
    }
    if (no_open) {
        qix_wipe(ctx->token, sizeof ctx->token);
        printf("web console: %s#code=%s\n(the address works once, within a minute)\n",
               ticket.console, ticket.code);
        qix_wipe(&ticket, sizeof ticket);
        return 0;
    }
    printf("web console: %s (opening it in the browser)\n", ticket.console);
    fflush(stdout);
    if (note_only) { // the page that says so takes no code: its address carries none
        rc = app_open_browser(ticket.console);
        if (rc != 0)
            qix_out_printf(&err, "no browser opened the console (xdg-open failed)\n");
    } else {
        rc = qix_web_open(&ticket, ctx->ctl_addr, ctx->token, nullptr, &err);
    }
    qix_wipe(ctx->token, sizeof ctx->token);
    qix_wipe(&ticket, sizeof ticket);
    if (rc == 0)
        printf("opened in the browser\n");
    else
        fprintf(stderr, "qix web: %s(qix web --no-open prints an address to open by hand)\n",
                err.data ? err.data : "");
    qix_out_free(&err);
    return rc == 0 ? 0 : 1;
}
