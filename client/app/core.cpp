// The library core inside the console process: its creation from the configuration, one
// command run to its end, and the core's callbacks. Callbacks run on the engine thread (or on
// the caller's while the core is not started); each copies what it carries into a job posted to
// the application loop, where the main thread completes the waiting command or handles the
// event.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "crypto/crypto.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "qix/qix.h"

constexpr int PUMP_MS = 200;

struct app_job {
    app_ctx *ctx;
    int is_text;   // 1: the result of the waiting command; 0: an event
    char name[32];
    int code;
    char *text;
};

static void job_free(void *arg)
{
    app_job *j = static_cast<app_job *>(arg);
    if (j->text) {
        qix_wipe(j->text, strlen(j->text));
        free(j->text);
    }
    free(j);
}

// A peer of a one-shot run finished: the run ends when none is left.
static void peer_done(app_ctx *ctx, const char *json)
{
    if (ctx->mode != APP_MODE_ONCE || ctx->sessions_wait <= 0)
        return;
    qix_json_tok toks[16];
    qix_json_doc doc;
    char why[64] = "";
    if (json && qix_json_parse(&doc, json, strlen(json), toks, 16) == 0)
        qix_json_get_str(&doc, 0, "why", why, sizeof why);
    if (strcmp(why, "closed") != 0)
        ctx->exit_code = 1;
    if (--ctx->sessions_wait == 0)
        qix_loop_stop(ctx->loop);
}

static void job_run(qix_loop *, void *arg)
{
    app_job *j = static_cast<app_job *>(arg);
    app_ctx *ctx = j->ctx;
    if (j->is_text) {
        ctx->cmd_done = 1;
        ctx->cmd_code = j->code;
        qix_out_free(&ctx->cmd_text);
        if (j->text)
            qix_out_write(&ctx->cmd_text, j->text, strlen(j->text));
    } else if (strcmp(j->name, "online") == 0 || strcmp(j->name, "account") == 0) {
        if (strcmp(j->name, "online") == 0)
            ctx->online = 1;
        ctx->account_id[0] = 0;
        qix_json_tok toks[32];
        qix_json_doc doc;
        if (j->text && qix_json_parse(&doc, j->text, strlen(j->text), toks, 32) == 0)
            qix_json_get_str(&doc, 0, "account_id", ctx->account_id, sizeof ctx->account_id);
    } else if (strcmp(j->name, "peer_done") == 0) {
        peer_done(ctx, j->text);
    } else if (strcmp(j->name, "stopped") == 0) {
        ctx->stopped = 1;
        qix_loop_stop(ctx->loop);
    }
    job_free(j);
}

static void post_job(app_ctx *ctx, int is_text, const char *name, int code, const char *text)
{
    app_job *j = static_cast<app_job *>(calloc(1, sizeof *j));
    if (!j)
        return;
    j->ctx = ctx;
    j->is_text = is_text;
    snprintf(j->name, sizeof j->name, "%s", name);
    j->code = code;
    j->text = strdup(text ? text : "");
    if (!j->text || qix_loop_post_drop(ctx->loop, job_run, job_free, j) != 0)
        job_free(j);
}

static void on_event(void *user, const char *name, const char *json)
{
    post_job(static_cast<app_ctx *>(user), 0, name, 0, json);
}

static void on_text(void *user, int code, const char *text)
{
    post_job(static_cast<app_ctx *>(user), 1, "", code, text);
}

// ---- the core's operations for the control routes ----------------------------------------
static int core_command(void *core, int argc, const char *const *argv, app_cmd_done done, void *user)
{
    return qix_command(static_cast<qix_engine *>(core), argc, argv, done, user);
}

struct sync_text {
    int code = -1;
    qix_out out{};
};

static void sync_done(void *user, int code, const char *text)
{
    sync_text *s = static_cast<sync_text *>(user);
    s->code = code;
    qix_out_write(&s->out, text, strlen(text));
}

// The engine's status document, from its "status --json" command (run on the engine thread;
// its done callback has run when the call returns).
static char *core_status_json(void *core)
{
    const char *words[] = {"status", "--json"};
    sync_text s;
    if (qix_command(static_cast<qix_engine *>(core), 2, words, sync_done, &s) != 0 || s.code != 0 ||
        s.out.failed) {
        qix_out_free(&s.out);
        return nullptr;
    }
    return s.out.data ? s.out.data : strdup("");
}

static char *core_config_json(void *core) { return qix_config_json(static_cast<qix_engine *>(core)); }

// A platform request through the engine: done runs on the engine thread.
static int core_request(void *core, const char *type, const char *data, int sign, app_req_done done,
                        void *arg)
{
    return qix_request(static_cast<qix_engine *>(core), type, data, sign, done, arg);
}

// A setting through the engine: 0 in effect now, 1 set for the next start, negative refused
// (message in err).
static int core_config_set(void *core, const char *key, const char *value, int save, char *err,
                           size_t err_size)
{
    int rc = qix_config_set(static_cast<qix_engine *>(core), key, value, save, err, err_size);
    if (rc < 0 && !err[0])
        snprintf(err, err_size, "%s", rc == QIX_ENOTHERE ? "settings are not saved here (save: false)" : "failed");
    return rc;
}

static void core_free(char *text) { free(text); }

static const app_core_api CORE_API = {core_command,     core_request,    core_status_json,
                                      core_config_json, core_config_set, core_free};

int app_lib_create(app_ctx *ctx, int role, const char *overrides)
{
    char conf_dir[APP_PATH_SIZE];
    const char *slash = strrchr(ctx->conf_path, '/');
    if (slash)
        snprintf(conf_dir, sizeof conf_dir, "%.*s",
                 (int)(slash == ctx->conf_path ? 1 : slash - ctx->conf_path), ctx->conf_path);
    else
        snprintf(conf_dir, sizeof conf_dir, ".");
    static qix_callbacks cbs;
    qix_callbacks_init_size(&cbs, sizeof cbs);
    cbs.user = ctx;
    cbs.event = on_event;
    qix_options opt;
    qix_options_init_size(&opt, sizeof opt);
    opt.conf_dir = conf_dir;
    opt.data_dir = ctx->data_dir;
    opt.conf_file = ctx->conf_path;
    opt.overrides = overrides;
    opt.role = role;
    opt.callbacks = &cbs;
    opt.app_name = "qix";
    if (!ctx->loop && !(ctx->loop = qix_loop_new()))
        return -1;
    qix_app_modules_register();
    char err[400];
    qix_engine *e = nullptr;
    if (qix_create(&opt, &e, err, sizeof err) != 0) {
        fprintf(stderr, "%s\n", err);
        QIX_LOGE("%s", err);
        return -1;
    }
    ctx->core = e;
    ctx->api = &CORE_API;
    return 0;
}

// Pumps the application loop until the waiting command is done; 0, or -1 when the core stopped.
static int wait_text(app_ctx *ctx)
{
    while (!ctx->cmd_done) {
        if (ctx->stopped)
            return -1;
        qix_loop_once(ctx->loop, PUMP_MS);
    }
    return 0;
}

int app_cmd_wait(app_ctx *ctx, int argc, const char *const *argv)
{
    ctx->cmd_done = 0;
    qix_out_free(&ctx->cmd_text);
    if (qix_command(static_cast<qix_engine *>(ctx->core), argc, argv, on_text, ctx) != 0)
        return -1;
    return wait_text(ctx);
}

int app_lib_command(app_ctx *ctx, int argc, const char *const *argv)
{
    if (app_cmd_wait(ctx, argc, argv) != 0)
        return 1;
    const char *text = ctx->cmd_text.data ? ctx->cmd_text.data : "";
    int code = ctx->cmd_code;
    if (code == 0) {
        fputs(text, stdout);
        fflush(stdout);
    } else if (code == 2 && !*text) {
        code = -2;
    } else {
        fputs(text, stderr);
    }
    qix_out_free(&ctx->cmd_text);
    return code;
}

void app_lib_end(app_ctx *ctx)
{
    if (ctx->core) {
        qix_stop(static_cast<qix_engine *>(ctx->core));
        qix_destroy(static_cast<qix_engine *>(ctx->core));
        ctx->core = nullptr;
    }
    qix_loop_free(ctx->loop);
    ctx->loop = nullptr;
    qix_out_free(&ctx->cmd_text);
}
