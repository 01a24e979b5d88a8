// The account and device commands: reading the command line into an operation, and choosing
// where its requests go (the running daemon, or a core made here for the one command).
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "crypto/crypto.h"
#include "node/core/node.h"
#include "plat.h"
#include "platform/loop.h"
#include "qix/qix.h"
#include "service/service.h"

namespace {

constexpr int PUMP_MS = 200;
// A core made for one command waits this long for the platform before it gives up.
constexpr int64_t ONLINE_WAIT_MS = 30000;
constexpr size_t ACCOUNT_DIGITS_MAX = 20;

enum { OK = 0, FAIL = 1, USAGE = 2 };

bool is(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

bool account_id_ok(const char *s)
{
    size_t n = strlen(s);
    return n > 0 && n <= ACCOUNT_DIGITS_MAX && strspn(s, "0123456789") == n;
}

// "-p PASSWORD" from word i on, and nothing else; 0, or -1 for any other word.
int password_words(plat_op *op, int argc, char **argv, int i)
{
    for (; i < argc; i += 2) {
        if (!is(argv[i], "-p") || i + 1 >= argc)
            return -1;
        op->password = argv[i + 1];
    }
    return 0;
}

// "account ...": 0, or -1 for a usage error.
int parse_account(plat_op *op, int argc, char **argv)
{
    const char *verb = argc >= 2 ? argv[1] : "";
    int i = 2;
    if (is(verb, "register") && argc >= 4) {
        op->op = PLAT_REGISTER;
        op->address = argv[2];
        i = 3;
        if (!is(argv[3], "-p")) {
            op->name = argv[3];
            i = 4;
        }
    } else if (is(verb, "login") && argc >= 3) {
        op->op = PLAT_LOGIN;
        if (is(argv[2], "--google") || is(argv[2], "--wechat")) {
            op->provider = argv[2] + 2;
            i = 3;
            if (i + 1 < argc && is(argv[i], "--name")) {
                op->name = argv[i + 1];
                i += 2;
            }
            return i == argc ? 0 : -1;
        }
        op->address = argv[2];
        i = 3;
    } else if (is(verb, "logout") || is(verb, "show") || is(verb, "passwd")) {
        op->op = is(verb, "logout") ? PLAT_LOGOUT : is(verb, "show") ? PLAT_SHOW : PLAT_PASSWD;
    } else if (is(verb, "delete")) {
        op->op = PLAT_DELETE;
        if (argc >= 3 && (is(argv[2], "--google") || is(argv[2], "--wechat"))) {
            op->provider = argv[2] + 2;
            return argc == 3 ? 0 : -1;
        }
    } else if (is(verb, "reset") && argc >= 3) {
        op->op = PLAT_RESET;
        op->address = argv[2];
        i = 3;
    } else {
        return -1;
    }
    if (op->op == PLAT_LOGOUT || op->op == PLAT_SHOW)
        return i == argc ? 0 : -1;
    return password_words(op, argc, argv, i);
}

// "unbind", "share", "share-accept": 0, 2 after a message, or -1 for a usage error.
int parse_devices(plat_op *op, const char *command, int argc, char **argv)
{
    if (is(command, "share-accept")) {
        op->op = PLAT_ACCEPT;
        op->invite = argv[1];
        return argc == 2 ? 0 : -1;
    }
    op->device = qix_number_parse(argv[1]);
    if (!op->device) {
        fprintf(stderr, "%s %s: not a device number (9 digits with a check digit)\n", command, argv[1]);
        return USAGE;
    }
    if (is(command, "unbind")) {
        op->op = PLAT_UNBIND;
        return argc == 2 ? 0 : -1;
    }
    op->op = PLAT_SHARE;
    if (argc == 2)
        return 0;
    op->verb = argv[2];
    if (is(op->verb, "list"))
        return argc == 3 ? 0 : -1;
    if (is(op->verb, "public") && argc == 5 && account_id_ok(argv[3]) &&
        (is(argv[4], "on") || is(argv[4], "off"))) {
        op->account = argv[3];
        op->pub = is(argv[4], "on");
        return 0;
    }
    if (is(op->verb, "revoke") && argc == 4 && account_id_ok(argv[3])) {
        op->account = argv[3];
        return 0;
    }
    return -1;
}

// The core's command of operations 8, 13 and 16: its words.
void core_words(plat_op *op, const char *command, int argc, char **argv)
{
    static char ls[] = "ls";
    static char *mapping_ls[3];
    op->argc = argc;
    op->argv = argv;
    if (is(command, "mapping") && argc == 1) {
        mapping_ls[0] = argv[0];
        mapping_ls[1] = ls;
        op->argc = 2;
        op->argv = mapping_ls;
    }
}

// Makes and starts the core and waits until it is online; 0, or 1 after a message.
int core_up(app_ctx *ctx)
{
    // Its log would mix with the prompts and the answers: only warnings and errors show.
    if (app_lib_create(ctx, APP_ROLE_LOCAL, "log_level = warn\n") != 0)
        return FAIL;
    if (qix_start(static_cast<qix_engine *>(ctx->core)) != 0) {
        fprintf(stderr, "qix: the core did not start\n");
        return FAIL;
    }
    int64_t deadline = qix_mono_ms() + ONLINE_WAIT_MS;
    while (!ctx->online && !ctx->stopped && qix_mono_ms() < deadline)
        qix_loop_once(ctx->loop, PUMP_MS);
    if (ctx->online)
        return OK;
    fprintf(stderr, "qix: %s\n", ctx->stopped ? "the core stopped" : "cannot reach the platform now");
    return FAIL;
}

// Operations 3, 4, 6, 7 need an account session; 10-12 too, with another message.
int session_check(const app_ctx *ctx, const plat_op *op)
{
    if (op->relay || ctx->account_id[0])
        return OK;
    if (op->op == PLAT_LOGOUT || op->op == PLAT_SHOW || op->op == PLAT_DELETE || op->op == PLAT_PASSWD) {
        fprintf(stderr, "not logged in to an account\n");
        return FAIL;
    }
    if (op->op == PLAT_UNBIND || op->op == PLAT_SHARE || op->op == PLAT_ACCEPT) {
        fprintf(stderr, "log in to an account first (qix account login)\n");
        return FAIL;
    }
    return OK;
}

int dialogue(app_ctx *ctx, plat_op *op)
{
    int rc = session_check(ctx, op);
    if (rc != OK)
        return rc;
    if (op->op >= PLAT_UNBIND)
        return run_devices(ctx, op);
    if (op->provider)
        return run_oauth(ctx, op);
    return run_account(ctx, op);
}

// The operation in a core of this process.
int in_core(app_ctx *ctx, plat_op *op)
{
    int rc = core_up(ctx);
    if (rc == OK) {
        if (op->op == PLAT_BIND || op->op == PLAT_ENROLL || op->op == PLAT_CORE)
            rc = app_lib_command(ctx, op->argc, op->argv);
        else
            rc = dialogue(ctx, op);
    }
    app_lib_end(ctx);
    if (rc == -2)
        app_usage();
    return rc;
}

} // namespace

int app_is_platform_cmd(const char *word)
{
    static const char *const words[] = {"account", "bind", "unbind", "share", "share-accept"};
    for (const char *w : words)
        if (strcmp(w, word) == 0)
            return 1;
    return 0;
}

int app_platform_cmd(app_ctx *ctx, const char *command, int argc, char **argv)
{
    plat_op op{};
    if (is(command, "enroll") || is(command, "mapping") || is(command, "node")) {
        op.op = is(command, "enroll") ? PLAT_ENROLL : PLAT_CORE;
        core_words(&op, command, argc, argv);
        return in_core(ctx, &op);
    }
    int rc = 0;
    if (is(command, "bind")) {
        if (argc < 2)
            app_usage();
        op.op = PLAT_BIND;
        core_words(&op, command, argc, argv);
    } else if (is(command, "account")) {
        rc = parse_account(&op, argc, argv);
    } else {
        rc = parse_devices(&op, command, argc, argv);
    }
    if (rc < 0)
        app_usage();
    if (rc > 0)
        return rc;
    if (ctx->dev_cred) {
        fprintf(stderr, "a device credential has no account session: use a separate identity (-c / --dir)\n");
        return FAIL;
    }
    // The daemon is started in the background first (unless control = off); its requests go
    // through it when it answers.
    if (app_autostart(ctx) != 0)
        return FAIL;
    if (!app_ctl_reachable(ctx)) {
        qix_wipe(ctx->token, sizeof ctx->token);
        return in_core(ctx, &op);
    }
    if (op.op == PLAT_BIND) {
        rc = app_ctl_forward(ctx, argc, argv);
        qix_wipe(ctx->token, sizeof ctx->token);
        return rc < 0 ? FAIL : rc;
    }
    op.relay = 1;
    rc = dialogue(ctx, &op);
    qix_wipe(ctx->token, sizeof ctx->token);
    return rc;
}
