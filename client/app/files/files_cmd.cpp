// The "files" command: in the daemon (ls, add, del, browse, from POST /v1/cmd) and on the
// command line, which forwards it to the running daemon with its own user and full paths.
// Who may act: with the caller check on, a caller that is not root may share, delete and
// browse only for its own account; user names are compared exactly.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files_state.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr int CMD_TOKENS = 48;
constexpr int CMD_WORDS = 16;
constexpr size_t CMD_WORD_MAX = 1099;
constexpr int FORWARD_WORDS = 20;
constexpr int GROUPS_MAX = 256;

static const char USAGE[] = "files [ls] | files add DIRECTORY [--name NAME] [--desc TEXT] [--user "
                            "USER] | files del NAME\n";
static const char REFUSED[] = "who is asking cannot be told: refused\n";

static void not_yours(qix_out *out, const char *caller, const char *user)
{
    qix_out_printf(out,
                   "%s may share and browse only its own folders, not %s's (an administrator may: "
                   "run elevated)\n",
                   caller, user);
}

// With the check on and a caller that is not root, user must be the caller: 0, or 2 with the
// message written.
static int may_act(files_state *s, const char *user, qix_out *out)
{
    if (!s->check || s->elevated)
        return 0;
    if (!s->caller[0]) {
        qix_out_printf(out, "%s", REFUSED);
        return 2;
    }
    if (strcmp(s->caller, user) != 0) {
        not_yours(out, s->caller, user);
        return 2;
    }
    return 0;
}

// Whose file server a command means: the given user, else the caller (when checked and not
// root), else the one live file server's user, else this daemon's own user when it starts its
// own file server; null when none (live counts the live file servers).
static const char *pick_user(files_state *s, const char *given, int *live)
{
    const char *one = nullptr;
    *live = 0;
    for (files_server &fs : s->servers)
        if (files_alive(s, &fs)) {
            one = fs.user;
            (*live)++;
        }
    if (given)
        return given;
    if (s->check && s->caller[0] && !s->elevated)
        return s->caller;
    if (*live == 1)
        return one;
    return s->spawn ? s->own_user : nullptr;
}

static int list(files_state *s, qix_out *out)
{
    if (s->nshares == 0) {
        qix_out_printf(out, "no shares (qix files add DIRECTORY [--name NAME])\n");
        return 0;
    }
    for (int i = 0; i < s->nshares; i++) {
        const files_share *sh = &s->shares[i];
        qix_out_printf(out, "%-16s %s  (%s)  ", sh->name, sh->dir, sh->user);
        int port;
        const char *error;
        const char *state = files_share_state(s, sh, &port, &error);
        if (strcmp(state, "serving") == 0)
            qix_out_printf(out, "serving on 127.0.0.1:%d\n", port);
        else if (error)
            qix_out_printf(out, "error: %s\n", error);
        else if (strcmp(state, "starting") == 0)
            qix_out_printf(out, "starting\n");
        else if (s->spawn && strcmp(sh->user, s->own_user) == 0)
            qix_out_printf(out, "waiting for its user's file server (it runs while the user is "
                                "logged in)\n");
        else // no one starts it for that user but the user
            qix_out_printf(out, "waiting for %s's file server (qix starts only its own user's; %s "
                                "runs qix files-serve)\n",
                           sh->user, sh->user);
    }
    return 0;
}

static int del(files_state *s, const char *name, qix_out *out)
{
    int i = 0;
    while (i < s->nshares && strcmp(s->shares[i].name, name) != 0)
        i++;
    if (i == s->nshares) {
        qix_out_printf(out, "%s: no such share (qix files ls)\n", name);
        return 1;
    }
    int rc = may_act(s, s->shares[i].user, out);
    if (rc)
        return rc;
    free(s->shares[i].dir);
    s->shares[i] = s->shares[--s->nshares];
    s->shares[s->nshares] = files_share{};
    char done[FILES_NAME_MAX + 32];
    snprintf(done, sizeof done, "%s: no longer shared", name);
    if (files_changed(s, done) != 0) {
        qix_out_printf(out, "%s: deleted for this run only (%s cannot be written)\n", name,
                       s->state_file);
        return 3;
    }
    qix_out_printf(out, "%s: deleted\n", name);
    return 0;
}

int files_published_elsewhere(files_state *s, const char *name)
{
    for (int i = 0; i < s->npub; i++)
        if (strcmp(s->published[i].name, name) == 0)
            return 0;
    app_ctx *ctx = s->owner;
    char *doc = ctx->api->status_json(ctx->core);
    if (!doc)
        return 0;
    qix_out want{};
    qix_out_write(&want, "{\"name\":", 8);
    qix_out_json_str(&want, name, strlen(name));
    int found = 0;
    const char *res = strstr(doc, "\"resources\":");
    const char *end = res ? strstr(res, "\"peers\":") : nullptr;
    for (const char *p = res; p && want.data && (p = strstr(p, want.data)) && (!end || p < end);
         p += want.len) {
        char after = p[want.len];
        if (after == ',' || after == '}')
            found = 1;
    }
    qix_out_free(&want);
    ctx->api->free_str(doc);
    return found;
}

// A name that goes into addresses, pages and lines of text: no '|' (the resource line), no
// separator of a path, nothing a page would read as markup, no control byte, not "." or "..".
static int bad_name(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > FILES_NAME_MAX || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 1;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p < 0x20 || *p == 0x7f || strchr("|/\\<>&\"'", *p))
            return 1;
    return 0;
}

static int has_control(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return 1;
    return 0;
}

// Runs fn(arg) as the user pw in a child process (this daemon is root then) and returns its
// result, an errno or another small number; EIO when the child does not end so.
static int as_user(const passwd *pw, int (*fn)(const void *), const void *arg)
{
    gid_t groups[GROUPS_MAX];
    int ngroups = GROUPS_MAX;
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &ngroups) < 0)
        ngroups = 0;
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0) { // only system calls here: the daemon has other threads
        if (setgroups((size_t)ngroups, groups) != 0 || setgid(pw->pw_gid) != 0 ||
            setuid(pw->pw_uid) != 0)
            _exit(EPERM);
        _exit(fn(arg) & 0xff);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : EIO;
}

static int open_dir(const void *arg)
{
    int fd = open(static_cast<const char *>(arg), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    return err;
}

// Whether user can open dir as a folder: 0, or the errno. The folder is opened, never read.
static int user_opens_dir(const char *dir, const passwd *pw)
{
    return pw->pw_uid == geteuid() ? open_dir(dir) : as_user(pw, open_dir, dir);
}

// The first folder of an absolute path that may not be entered: its number (the one under the
// root is 1, the next 2, ...), or 0 when every one may. At most 250, so that it is an exit status.
static int folder_closed(const void *arg)
{
    const char *path = static_cast<const char *>(arg);
    char prefix[APP_PATH_SIZE];
    int n = 0;
    for (size_t i = 0; path[i] && i + 1 < sizeof prefix; i++) {
        if (path[i + 1] != '/' && path[i + 1] != 0)
            continue;
        memcpy(prefix, path, i + 1);
        prefix[i + 1] = 0;
        n++;
        if (access(prefix, X_OK) != 0)
            return n < 250 ? n : 250;
    }
    return 0;
}

// Another user's file server reads its lease credential in this daemon's data directory (qix
// makes that folder private): the user must be able to enter it and the folders above it. 0,
// or 2 with the reason and what to do written.
static int check_user_reaches(files_state *s, const passwd *pw, qix_out *out)
{
    char data[APP_PATH_SIZE];
    if (!realpath(s->owner->data_dir, data))
        snprintf(data, sizeof data, "%s", s->owner->data_dir);
    int n = as_user(pw, folder_closed, data);
    if (n == 0)
        return 0;
    size_t end = 0; // the n-th folder of data ends before the next '/'
    for (int k = 0; k < n && data[end]; k++)
        for (end++; data[end] && data[end] != '/'; end++) {
        }
    data[end] = 0;
    qix_out_printf(out,
                   "%s cannot enter %s, where its file server reads its lease credential: let it "
                   "in (chmod o+x %s; the files there stay private) or run qix with a data "
                   "directory it can enter (--dir)\n",
                   pw->pw_name, data, data);
    return 2;
}

// The share's user must exist, be one whose file server this daemon can lead (its own, or any
// when it runs as root), and be able to open the folder: 0, or 2 with the reason written.
static int check_user_dir(files_state *s, const char *dir, const char *user, qix_out *out)
{
    passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwnam_r(user, &pw, buf, sizeof buf, &res) != 0 || !res) {
        qix_out_printf(out, "%s: no such user\n", user);
        return 2;
    }
    if (geteuid() != 0 && pw.pw_uid != geteuid()) {
        qix_out_printf(out,
                       "%s: this qix runs as %s, and only a qix run as root shares another user's "
                       "folders\n",
                       user, s->own_user[0] ? s->own_user : "another user");
        return 2;
    }
    int err = user_opens_dir(dir, &pw);
    if (err == 0)
        return pw.pw_uid == geteuid() ? 0 : check_user_reaches(s, &pw, out);
    if (err == ENOENT)
        qix_out_printf(out, "%s: no such directory\n", dir);
    else if (err == ENOTDIR)
        qix_out_printf(out, "%s: not a directory\n", dir);
    else
        qix_out_printf(out, "%s: %s cannot open this directory (%s)\n", dir, user, strerror(err));
    return 2;
}

static int add(files_state *s, int argc, const char *const *argv, qix_out *out)
{
    const char *dir = argv[2], *name = nullptr, *desc = "", *user = nullptr;
    for (int i = 3; i < argc; i += 2) {
        const char *o = argv[i];
        if (i + 1 >= argc || (strcmp(o, "--name") != 0 && strcmp(o, "--desc") != 0 &&
                              strcmp(o, "--user") != 0)) {
            qix_out_printf(out, "files add DIRECTORY [--name NAME] [--desc TEXT] [--user USER]: %s?\n",
                           o);
            return 2;
        }
        const char *v = argv[i + 1];
        if (o[2] == 'n')
            name = v;
        else if (o[2] == 'd')
            desc = v;
        else
            user = v;
    }
    if (dir[0] != '/' || strlen(dir) > FILES_DIR_ADD_MAX) {
        qix_out_printf(out, "%s: the directory as a full path\n", dir);
        return 2;
    }
    if (has_control(dir)) {
        qix_out_printf(out, "the directory's name holds a control character: give another\n");
        return 2;
    }
    std::string last;
    if (!name) {
        std::string d = dir;
        while (!d.empty() && (d.back() == '/' || d.back() == '\\'))
            d.pop_back();
        last = d.substr(d.find_last_of("/\\") + 1);
        if (last.empty() || last.find(':') != std::string::npos)
            last = "files";
        name = last.c_str();
    }
    if (bad_name(name) || strlen(desc) > FILES_DESC_MAX || strchr(desc, '|')) {
        qix_out_printf(out,
                       "%s: a name of 1 to %d bytes without '|', '/', '\\', '<', '>', '&', quotes or "
                       "control characters, not . or .. (a description: under %d bytes)\n",
                       name, (int)FILES_NAME_MAX, (int)FILES_DESC_MAX + 1);
        return 2;
    }
    for (int i = 0; i < s->nshares; i++)
        if (strcmp(s->shares[i].name, name) == 0) {
            qix_out_printf(out, "%s: there is a share of that name (qix files del %s first)\n", name,
                           name);
            return 2;
        }
    if (files_published_elsewhere(s, name)) {
        qix_out_printf(out, "%s: a resource of that name is published already; give another (--name)\n",
                       name);
        return 2;
    }
    int live;
    user = pick_user(s, user, &live);
    if (!user || !*user || strlen(user) > FILES_NAME_MAX) {
        qix_out_printf(out, "whose file server serves it? %s (--user NAME)\n",
                       live > 1 ? "several users' are running"
                                : "none runs now: it starts when its user logs in");
        return 2;
    }
    int rc = may_act(s, user, out);
    if (rc)
        return rc;
    if ((rc = check_user_dir(s, dir, user, out)) != 0)
        return rc;
    if (s->nshares >= FILES_MAX_SHARES) {
        qix_out_printf(out, "at most %d shares\n", FILES_MAX_SHARES);
        return 2;
    }
    files_share *sh = &s->shares[s->nshares];
    *sh = files_share{};
    if (!(sh->dir = strdup(dir))) {
        qix_out_printf(out, "no memory\n");
        return 1;
    }
    snprintf(sh->name, sizeof sh->name, "%s", name);
    snprintf(sh->user, sizeof sh->user, "%s", user);
    snprintf(sh->desc, sizeof sh->desc, "%s", desc);
    s->nshares++;
    files_creds_ensure(s, sh->user);
    std::string done = std::string(sh->name) + ": " + sh->dir + " shared (" + sh->user + ")";
    int saved = files_changed(s, done.c_str());
    qix_out_printf(out, "%s: %s shared; it is published once the file server of %s serves it (qix files ls)\n",
                   sh->name, sh->dir, sh->user);
    if (saved != 0) {
        qix_out_printf(out, "for this run only: %s cannot be written\n", s->state_file);
        return 3;
    }
    return 0;
}

int files_cmd(files_state *s, int argc, const char *const *argv, qix_out *out)
{
    const char *verb = argc > 1 ? argv[1] : "ls";
    if (strcmp(verb, "ls") == 0 && argc <= 2)
        return list(s, out);
    if (strcmp(verb, "del") == 0 && argc == 3)
        return del(s, argv[2], out);
    if (strcmp(verb, "add") == 0 && argc >= 3)
        return add(s, argc, argv, out);
    qix_out_printf(out, "%s", USAGE);
    return 2;
}

static int reply(qix_out *out, int code, const char *text)
{
    qix_out_printf(out, "{\"code\":%d,\"out\":", code);
    qix_out_json_str(out, text, strlen(text));
    qix_out_write(out, "}\n", 2);
    return 200;
}

static int browse(files_state *s, int argc, const char *const *argv, const qix_ctl_request *req,
                  qix_out *out)
{
    const char *path = "", *user = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--user") == 0 && i + 1 < argc)
            user = argv[++i];
        else
            path = argv[i];
    }
    int live;
    user = pick_user(s, user, &live);
    if (!user || !*user || strlen(user) > FILES_NAME_MAX)
        return reply(out, 1, "no user's file server runs now (several do: --user)");
    qix_out msg{};
    int rc = may_act(s, user, &msg);
    if (rc) {
        reply(out, rc, msg.data ? msg.data : "");
        qix_out_free(&msg);
        return 200;
    }
    files_browse *b = nullptr;
    for (files_browse &x : s->browse)
        if (!x.in_use && !b)
            b = &x;
    if (!b)
        return reply(out, 1, "busy: try again");
    if (strlen(path) > FILES_BROWSE_PATH_MAX)
        return reply(out, 1, "a path of up to 2000 bytes");
    if (!(b->path = strdup(path)))
        return reply(out, 1, "no memory");
    b->in_use = 1;
    b->delivered = 0;
    b->id = ++s->browse_ids;
    b->created = files_now(s);
    b->req_id = req->id;
    snprintf(b->user, sizeof b->user, "%s", user);
    files_tick_arm(s);
    files_spawn(s);
    for (files_server &fs : s->servers)
        if (fs.in_use && fs.parked && strcmp(fs.user, user) == 0)
            files_unpark(s, &fs);
    return 0;
}

static int refuse(qix_out *out, int code, const char *fmt, const char *name)
{
    qix_out text{};
    qix_out_printf(&text, fmt, name, name);
    reply(out, code, text.data ? text.data : "");
    qix_out_free(&text);
    return 200;
}

// The resources of the shares are the daemon's to change: "resource add" of a share's name (its
// resource would name another target while the share goes on as "serving") and "resource del
// NAME" of a published share's resource are refused. "resource del all" goes through, and the
// shares' resources are published again by the next pass. -1 for anything else (the general
// route runs it).
static int resource_guard(files_state *s, qix_json_doc *doc, int arr, qix_out *out)
{
    char verb[8], name[FILES_NAME_MAX + 2];
    int n = doc->toks[arr].count;
    if (n < 3 || qix_json_str(doc, qix_json_item(doc, arr, 1), verb, sizeof verb) < 0)
        return -1;
    if (strcmp(verb, "add") == 0) {
        if (n < 5 || qix_json_str(doc, qix_json_item(doc, arr, 4), name, sizeof name) < 0)
            return -1;
        for (int i = 0; i < s->nshares; i++)
            if (strcmp(s->shares[i].name, name) == 0)
                return refuse(out, 2, "%s: the resource of a shared folder (qix files): give "
                                      "another name, or qix files del %s first\n", name);
        return -1;
    }
    if (n != 3 || strcmp(verb, "del") != 0 ||
        qix_json_str(doc, qix_json_item(doc, arr, 2), name, sizeof name) < 0)
        return -1;
    if (strcmp(name, "all") == 0) {
        s->npub = 0; // withdrawn by the command itself
        files_tick_arm(s);
        return -1;
    }
    for (int i = 0; i < s->npub; i++)
        if (strcmp(s->published[i].name, name) == 0)
            return refuse(out, 1, "%s: the resource of a shared folder (qix files del %s)\n", name);
    return -1;
}

int files_cmd_route(files_state *s, const qix_ctl_request *req, qix_out *out)
{
    if (strcmp(req->path, "/v1/cmd") != 0 || strcmp(req->method, "POST") != 0 || !req->body_len)
        return -1;
    qix_json_tok toks[CMD_TOKENS];
    qix_json_doc doc;
    int arr;
    if (qix_json_parse(&doc, req->body, req->body_len, toks, CMD_TOKENS) != 0 ||
        toks[0].type != QIX_JSON_OBJ || (arr = qix_json_get(&doc, 0, "argv")) < 0 ||
        toks[arr].type != QIX_JSON_ARR || toks[arr].count < 1)
        return -1;
    if (qix_json_eq(&doc, qix_json_item(&doc, arr, 0), "resource"))
        return resource_guard(s, &doc, arr, out);
    if (!qix_json_eq(&doc, qix_json_item(&doc, arr, 0), "files"))
        return -1;
    static char words[CMD_WORDS][CMD_WORD_MAX + 1];
    const char *argv[CMD_WORDS];
    int argc = 0;
    for (int i = 0; i < toks[arr].count && argc < CMD_WORDS; i++)
        if (qix_json_str(&doc, qix_json_item(&doc, arr, i), words[argc], sizeof words[argc]) >= 0) {
            argv[argc] = words[argc];
            argc++;
        }
    files_caller_check(s, req);
    if (argc >= 2 && strcmp(argv[1], "browse") == 0)
        return browse(s, argc, argv, req, out);
    qix_out text{};
    int code = files_cmd(s, argc, argv, &text);
    reply(out, code, text.data ? text.data : "");
    qix_out_free(&text);
    return 200;
}

// ---- the command line ---------------------------------------------------------------------

// A browse answer as a listing: the folder, then its folders one a line with a final '/'; the
// places, each its name and path. 0, or 1 when the folder cannot be opened.
static int print_browse(const char *text, size_t len)
{
    constexpr int TOKENS = 4096;
    qix_json_tok *toks = static_cast<qix_json_tok *>(calloc(TOKENS, sizeof *toks));
    qix_json_doc doc;
    if (!toks || qix_json_parse(&doc, text, len, toks, TOKENS) != 0 ||
        toks[0].type != QIX_JSON_OBJ) {
        free(toks);
        fprintf(stderr, "qix files: an answer that cannot be read: %.*s\n", (int)len, text);
        return 1;
    }
    static char path[FILES_DIR_MAX + 1], item[FILES_DIR_MAX + 1], where[FILES_DIR_MAX + 1];
    path[0] = 0;
    qix_json_get_str(&doc, 0, "path", path, sizeof path);
    if (qix_json_get(&doc, 0, "error") >= 0) {
        free(toks);
        fprintf(stderr, "qix files: %s: cannot open this folder\n", path);
        return 1;
    }
    int places = qix_json_get(&doc, 0, "places");
    if (places >= 0 && toks[places].type == QIX_JSON_ARR) {
        for (int i = 0; i < toks[places].count; i++) {
            int it = qix_json_item(&doc, places, i);
            if (qix_json_get_str(&doc, it, "name", item, sizeof item) >= 0 &&
                qix_json_get_str(&doc, it, "path", where, sizeof where) >= 0)
                printf("%-12s %s\n", item, where);
        }
        free(toks);
        return 0;
    }
    printf("%s\n", path);
    int dirs = qix_json_get(&doc, 0, "dirs");
    for (int i = 0; dirs >= 0 && toks[dirs].type == QIX_JSON_ARR && i < toks[dirs].count; i++)
        if (qix_json_str(&doc, qix_json_item(&doc, dirs, i), item, sizeof item) >= 0)
            printf("  %s/\n", item);
    int more = qix_json_get(&doc, 0, "more"), cut = 0;
    if (more >= 0 && qix_json_bool(&doc, more, &cut) == 0 && cut)
        printf("  (more folders than shown)\n");
    free(toks);
    return 0;
}

// "files browse [PATH] [--json]": the answer as a listing, or as its JSON with a line end.
static int browse_forward(app_ctx *ctx, int n, char **words)
{
    int json = 0, k = 0;
    for (int i = 0; i < n; i++) {
        if (i > 1 && strcmp(words[i], "--json") == 0)
            json = 1;
        else
            words[k++] = words[i];
    }
    qix_out out{};
    int rc = app_ctl_text(ctx, k, words, &out);
    if (rc < 0) {
        qix_out_free(&out);
        fprintf(stderr, "qix is not running (start it: qix start); it keeps the shares\n");
        return 3;
    }
    if (rc != 0 || out.failed) {
        fprintf(stderr, "%s%s", out.data ? out.data : "no memory\n",
                out.len && out.data[out.len - 1] != '\n' ? "\n" : "");
    } else if (json) {
        printf("%s\n", out.data ? out.data : "");
    } else {
        rc = print_browse(out.data ? out.data : "", out.len);
    }
    qix_out_free(&out);
    return rc;
}

int app_files_forward(app_ctx *ctx, int argc, char **argv)
{
    char *words[FORWARD_WORDS + 2];
    int n = 0;
    for (int i = 0; i < argc && n < FORWARD_WORDS; i++)
        words[n++] = argv[i];
    int has_user = 0;
    for (int i = 1; i < n; i++)
        has_user |= strcmp(words[i], "--user") == 0;
    static char own[FILES_NAME_MAX + 1];
    static char full[APP_PATH_SIZE];
    const char *verb = n > 1 ? words[1] : "";
    if ((strcmp(verb, "browse") == 0 || strcmp(verb, "add") == 0) && !has_user &&
        files_os_user(own, sizeof own) == 0) {
        static char opt[] = "--user";
        words[n++] = opt;
        words[n++] = own;
    }
    if (strcmp(verb, "add") == 0 && n > 2) {
        struct stat st;
        if (qix_abspath(words[2], full, sizeof full) != 0 || stat(full, &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "qix files: %s: no such directory\n", words[2]);
            return 2;
        }
        words[2] = full;
    }
    if (strcmp(verb, "browse") == 0)
        return browse_forward(ctx, n, words);
    int rc = app_ctl_forward(ctx, n, words);
    if (rc < 0) {
        fprintf(stderr, "qix is not running (start it: qix start); it keeps the shares\n");
        return 3;
    }
    return rc;
}
