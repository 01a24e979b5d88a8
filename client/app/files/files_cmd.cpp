// The "files" command: in the daemon (ls, add, del, browse, from POST /v1/cmd) and on the
// command line, which forwards it to the running daemon with its own user and full paths.
// Who may act: with the caller check on, a caller that is not root may share, delete and
// browse only for its own account; user names are compared exactly.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "files_state.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr int CMD_TOKENS = 48;
constexpr int CMD_WORDS = 16;
constexpr size_t CMD_WORD_MAX = 1099;
constexpr int FORWARD_WORDS = 20;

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
        files_server *fs = files_server_of(s, sh->user);
        const files_served *sv = nullptr;
        for (int k = 0; fs && k < fs->nserved; k++)
            if (strcmp(fs->served[k].name, sh->name) == 0)
                sv = &fs->served[k];
        if (sv && sv->port)
            qix_out_printf(out, "serving on 127.0.0.1:%d\n", sv->port);
        else if (sv && sv->error[0])
            qix_out_printf(out, "error: %s\n", sv->error);
        else if (fs)
            qix_out_printf(out, "starting\n");
        else
            qix_out_printf(out, "waiting for its user's file server (it runs while the user is "
                                "logged in)\n");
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
    QIX_LOGI("files %s: no longer shared", name);
    files_changed(s);
    qix_out_printf(out, "%s: deleted\n", name);
    return 0;
}

// A resource of that name published by the engine (not by this daemon's shares).
static int published_elsewhere(files_state *s, const char *name)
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

static int bad_name(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > FILES_NAME_MAX)
        return 1;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p == '|' || *p < 0x20 || *p == 0x7f)
            return 1;
    return 0;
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
        qix_out_printf(out, "%s: a name of 1 to %d bytes without '|' (a description: under %d bytes)\n",
                       name, (int)FILES_NAME_MAX, (int)FILES_DESC_MAX + 1);
        return 2;
    }
    for (int i = 0; i < s->nshares; i++)
        if (strcmp(s->shares[i].name, name) == 0) {
            qix_out_printf(out, "%s: there is a share of that name (qix files del %s first)\n", name,
                           name);
            return 2;
        }
    if (published_elsewhere(s, name)) {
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
    QIX_LOGI("files %s: %s shared (%s)", sh->name, sh->dir, sh->user);
    files_creds_ensure(s, sh->user);
    files_changed(s);
    qix_out_printf(out, "%s: %s shared; it is published once the file server of %s serves it (qix files ls)\n",
                   sh->name, sh->dir, sh->user);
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

int files_cmd_route(files_state *s, const qix_ctl_request *req, qix_out *out)
{
    if (strcmp(req->path, "/v1/cmd") != 0 || strcmp(req->method, "POST") != 0 || !req->body_len)
        return -1;
    qix_json_tok toks[CMD_TOKENS];
    qix_json_doc doc;
    int arr;
    if (qix_json_parse(&doc, req->body, req->body_len, toks, CMD_TOKENS) != 0 ||
        toks[0].type != QIX_JSON_OBJ || (arr = qix_json_get(&doc, 0, "argv")) < 0 ||
        toks[arr].type != QIX_JSON_ARR || toks[arr].count < 1 ||
        !qix_json_eq(&doc, qix_json_item(&doc, arr, 0), "files"))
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
    int rc = app_ctl_forward(ctx, n, words);
    if (rc < 0) {
        fprintf(stderr, "qix is not running (start it: qix start); it keeps the shares\n");
        return 3;
    }
    return rc;
}
