// The account and device commands: reading the command line into an operation, and choosing
// where its requests go (the running daemon, or a core made here for the one command).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app.h"
#include "cli_words.h"
#include "console.h"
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

// "account ...", as the reader of its words reads them (cli_words.h): its own words (the verb,
// an address, a name) in their order, "-p PASSWORD", and for a login in a browser "--google" or
// "--wechat" with "--name NAME". 0, or -1 for a usage error.
int parse_account(plat_op *op, int argc, char **argv)
{
    std::vector<qix_word> w((size_t)argc);
    qix_words_cmd(argc, argv, w.data());
    const char *own[3] = {};
    int n = 0, named = 0;
    for (int i = 1; i < argc; i++) {
        if (w[i].role == QIX_W_WORD) {
            if (n == 3)
                return -1;
            own[n++] = argv[i];
        } else if (w[i].role == QIX_W_FLAG) {
            if (op->provider)
                return -1;
            op->provider = argv[i] + 2; // "--google", "--wechat"
        } else if (qix_word_value(w[i], QIX_V_SECRET)) {
            op->password = argv[i];
        } else if (w[i].role == QIX_W_VALUE) {
            op->name = argv[i]; // --name
            named = 1;
        } else if (w[i].role != QIX_W_OPTION) {
            return -1; // unknown, or an option without its value
        }
    }
    const char *verb = n > 0 ? own[0] : "";
    // What each verb takes beside its own words: a password, a provider, a name.
    int password = 1, provider = 0, name = 0, words;
    if (is(verb, "register")) {
        op->op = PLAT_REGISTER;
        words = n == 3 ? 3 : 2; // an address, and a name unless -p follows the address
        op->name = n == 3 ? own[2] : nullptr;
    } else if (is(verb, "login")) {
        op->op = PLAT_LOGIN;
        provider = 1;
        name = op->provider != nullptr;
        password = op->provider == nullptr;
        words = op->provider ? 1 : 2;
    } else if (is(verb, "logout") || is(verb, "show")) {
        op->op = is(verb, "logout") ? PLAT_LOGOUT : PLAT_SHOW;
        password = 0;
        words = 1;
    } else if (is(verb, "passwd")) {
        op->op = PLAT_PASSWD;
        words = 1;
    } else if (is(verb, "delete")) {
        op->op = PLAT_DELETE;
        provider = 1;
        password = op->provider == nullptr;
        words = 1;
    } else if (is(verb, "reset")) {
        op->op = PLAT_RESET;
        words = 2;
    } else {
        return -1;
    }
    if (n != words || (op->provider && !provider) || (named && !name) ||
        (op->password && !password))
        return -1;
    if (words >= 2)
        op->address = own[1];
    return 0;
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

int app_platform_parse(const char *command, int argc, char **argv, plat_op *op)
{
    *op = plat_op{};
    if (is(command, "bind")) {
        uint64_t number;
        const char *password;
        qix_out why{};
        int rc = qix_plat_bind_words(argc, argv, &number, &password, &why);
        if (rc != 0)
            fprintf(stderr, "%s", why.data ? why.data : "");
        qix_out_free(&why);
        if (rc != 0)
            return USAGE;
        op->op = PLAT_BIND;
        op->device = number;
        op->password = password;
        core_words(op, command, argc, argv);
        return 0;
    }
    if (is(command, "account"))
        return parse_account(op, argc, argv);
    return parse_devices(op, command, argc, argv);
}

int app_platform_cmd(app_ctx *ctx, const char *command, int argc, char **argv)
{
    plat_op op{};
    if (is(command, "enroll") || is(command, "mapping") || is(command, "node")) {
        op.op = is(command, "enroll") ? PLAT_ENROLL : PLAT_CORE;
        core_words(&op, command, argc, argv);
        return in_core(ctx, &op);
    }
    int rc = app_platform_parse(command, argc, argv, &op);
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
