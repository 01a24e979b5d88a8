// Every run of `qix` enters here. The entry works out the configuration file and the data
// directory, loads the configuration, checks the arguments against the command tables and sends
// the command down one of its roads:
//   1. help and key generation, answered at once;
//   2. background start and restart, and the web console's address;
//   3. commands that the running daemon serves, forwarded over the control interface;
//   4. commands run by a core made inside this process for one command ("id", and the device
//      commands when no daemon answers), and the account and device commands (account/),
//      through the daemon or such a core;
//   5. "run" and "listen": the daemon in the foreground.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "account/plat.h"
#include "app.h"
#include "cli.h"
#include "cli_words.h"
#include "crypto/crypto.h"
#include "console.h"
#include "files/files.h"
#include "qix/call.h"
#include "qix/qix.h"
#include "engine/cmd/cmd.h"
#include "engine/core/local.h"
#include "node/core/node.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "service/service.h"

app_ctx g_app;

static_assert(APP_NODE_WORDS == QIX_RUN_NODE_WORDS_MAX && APP_MAX_NODES == QIX_RUN_NODES_MAX,
              "run keeps every node and word that its reader lets through");

// Exit statuses of the program.
enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2, EXIT_NO_DAEMON = 3 };

static char g_default_dir[1024];
static char g_default_conf[APP_PATH_SIZE];

static int file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The user's configuration folder, or the machine's when the user has none and it has one.
static void defaults(void)
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    if (xdg && *xdg)
        snprintf(g_default_dir, sizeof g_default_dir, "%s/qix", xdg);
    else if (home && *home)
        snprintf(g_default_dir, sizeof g_default_dir, "%s/.config/qix", home);
    else
        snprintf(g_default_dir, sizeof g_default_dir, ".");
    char user_conf[APP_PATH_SIZE];
    snprintf(user_conf, sizeof user_conf, "%s/qix.conf", g_default_dir);
    if (!file_exists(user_conf) && file_exists("/etc/qix/qix.conf"))
        snprintf(g_default_dir, sizeof g_default_dir, "/etc/qix");
    snprintf(g_default_conf, sizeof g_default_conf, "%s/qix.conf", g_default_dir);
}

static void set_path(char *out, size_t size, const char *path)
{
    if (qix_abspath(path, out, size) != 0)
        snprintf(out, size, "%s", path);
}

// The configuration's ports: the control address for every command (every one may ask the
// daemon), and for the commands that start one, the direct listener and the UDP port. 0, or -1
// after the message.
static int conf_ports_ok(app_ctx *ctx, const char *cmd)
{
    char what[APP_PATH_SIZE + QIX_CONF_VALUE_MAX + 64];
    const char *ctl = qix_conf_get(&ctx->conf, "control", nullptr);
    snprintf(what, sizeof what, "qix: control = %s in %s", ctl ? ctl : "", ctx->conf_path);
    if (ctl && strcmp(ctl, "off") != 0 && (!strchr(ctl, ':') || app_port_ok(what, ctl, 1) != 0)) {
        if (!strchr(ctl, ':'))
            fprintf(stderr, "%s: the control address is IP:PORT (or off)\n", what);
        return -1;
    }
    int starts = strcmp(cmd, "run") == 0 || strcmp(cmd, "listen") == 0 ||
                 strcmp(cmd, "start") == 0 || strcmp(cmd, "restart") == 0 ||
                 app_autostart_cmd(cmd);
    if (!starts)
        return 0;
    for (const char *key : {"direct", "udp_port"}) {
        const char *v = qix_conf_get(&ctx->conf, key, "");
        snprintf(what, sizeof what, "qix: %s = %s in %s", key, v, ctx->conf_path);
        if (*v && app_port_ok(what, v, 0) != 0)
            return -1;
    }
    return 0;
}

static int not_running(app_ctx *ctx, const char *cmd)
{
    // A qix of this folder that has no control address to be asked at ("listen"): "stop" ends
    // it through its lock on the folder, the others name it.
    char who[64];
    snprintf(who, sizeof who, "qix %s", cmd);
    if (strcmp(cmd, "stop") == 0) {
        int rc = svc_folder_stop(ctx);
        if (rc >= 0)
            return rc;
    } else if (pid_t pid = svc_folder_holder(ctx, who); pid < 0) {
        return 1;
    } else if (pid > 0) {
        fprintf(stderr, "qix %s: the qix of %s (process %ld) does not answer at the control address "
                        "%s: a qix listen answers only where the configuration sets control = "
                        "IP:PORT (qix stop ends it)\n",
                cmd, ctx->data_dir, (long)pid, ctx->ctl_addr);
        return EXIT_NO_DAEMON;
    }
    fprintf(stderr, "qix is not running%s (start it: qix start)%s\n",
            strcmp(ctx->ctl_addr, "off") == 0 ? " with a control address (control = off)" : "",
            strcmp(cmd, "node") == 0 ? "; qix run --node \"...\" runs a node in the foreground" : "");
    if (!ctx->conf_read)
        fprintf(stderr, "(no configuration %s: a qix started with -c FILE is reached with the "
                        "same -c FILE; a qix run without a configuration file has no control "
                        "address: Ctrl+C or kill ends it)\n",
                ctx->conf_path);
    return EXIT_NO_DAEMON;
}

// Remote commands that may run in a core of this process when no daemon answers.
static int is_local_cmd(const char *cmd)
{
    return strcmp(cmd, "show") == 0 || strcmp(cmd, "passwd") == 0 ||
           strcmp(cmd, "unpair") == 0 || strcmp(cmd, "owner-reset") == 0 ||
           strcmp(cmd, "mapping") == 0 || strcmp(cmd, "enroll") == 0 || strcmp(cmd, "node") == 0;
}

// One command in a core made for it: direct only, no UDP port, no direct listener.
static int in_process(app_ctx *ctx, int argc, char **argv)
{
    if (app_lib_create(ctx, APP_ROLE_DIRECT, "udp_port = 0\ndirect =\n") != 0)
        return EXIT_FAIL;
    int rc = app_lib_command(ctx, argc, argv);
    app_lib_end(ctx);
    if (rc == -2)
        app_usage();
    return rc;
}

// The words read (run_words.cpp) become the daemon's: kept in the context for its whole run.
static void take_words(app_ctx *ctx, app_run_words *w)
{
    static std::vector<std::string> node_words;
    ctx->mode = w->mode;
    ctx->daemon |= w->daemon;
    ctx->keep = w->keep;
    qix_out_write(&ctx->overrides, w->overrides.data ? w->overrides.data : "", w->overrides.len);
    snprintf(ctx->log_path, sizeof ctx->log_path, "%s", w->log_path.c_str());
    snprintf(ctx->pid_path, sizeof ctx->pid_path, "%s", w->pid_path.c_str());
    node_words = w->node_args;
    ctx->node_argc = 0;
    for (const std::string &word : node_words)
        if (ctx->node_argc < APP_NODE_WORDS)
            ctx->node_args[ctx->node_argc++] = word.c_str();
}

// "run" [options]: the daemon, or a one-shot run of the nodes given.
static int run_options(app_ctx *ctx, int argc, char **argv)
{
    app_run_words w;
    int rc = app_run_read(ctx, "qix run", argc, argv, &w);
    if (rc == EXIT_OK) {
        take_words(ctx, &w);
        if (ctx->mode == APP_MODE_RUN)
            app_again_note(ctx, argc, argv);
        if (w.no_platform)
            fprintf(stderr, "qix: %s names no platform (no \"root =\" line, the platform's "
                            "key): direct nodes only\n", ctx->conf_path);
    }
    int role = w.role;
    app_run_words_free(&w);
    return rc == EXIT_OK ? run_long(ctx, role) : rc;
}

// Something is published here: the configuration's resources, or those that local.json keeps
// (published at run time, or set there).
static int published(app_ctx *ctx)
{
    if (qix_conf_get_n(&ctx->conf, "resource", 0))
        return 1;
    qix_local l;
    char err[1200];
    if (qix_local_load(&l, ctx->data_dir, err, sizeof err) != 0)
        return 0;
    int any = (l.resources && strchr(l.resources, '{')) ||
              qix_conf_get_n(&l.settings, "resource", 0);
    qix_local_free(&l);
    return any;
}

static int listen_options(app_ctx *ctx, int argc, char **argv)
{
    app_run_words w;
    int rc = app_run_read(ctx, "qix listen", argc, argv, &w);
    int allow = w.allow;
    if (rc == EXIT_OK) {
        take_words(ctx, &w);
        // Keep-awake runs for "run" only: "off" is what holds here, whatever a setting says.
        qix_out_printf(&ctx->overrides, "keep_awake = off\n");
    }
    app_run_words_free(&w);
    if (rc != EXIT_OK)
        return rc;
    app_again_note(ctx, argc, argv);
    if (!allow && !published(ctx))
        fprintf(stderr, "note: nothing is published here, so the other side reaches nothing "
                        "through this listener (--allow lan: this computer and the private "
                        "subnets of its interfaces)\n");
    return run_long(ctx, APP_ROLE_DIRECT);
}

// Commands that only the running daemon serves: without a configuration they still look for
// it at the default control address, and say that it is not running.
static int daemon_only(const char *cmd)
{
    return app_ctl_is_remote(cmd) && !is_local_cmd(cmd);
}

// Loads the configuration and finds the data directory; 0, or an exit status.
int app_load(app_ctx *ctx, const char *dir_opt, const char *cmd)
{
    ctx->conf_read = qix_conf_load(&ctx->conf, ctx->conf_path) == 0;
    if (ctx->conf.full_line) {
        char why[APP_PATH_SIZE + 120];
        qix_conf_full_why(&ctx->conf, why, sizeof why);
        fprintf(stderr, "qix: %s\n", why);
        return EXIT_USAGE;
    }
    // A file named with -c that is not there is a mistyped name: nothing may start without it
    // (a daemon started so would take another data directory, and its own -c would not reach
    // it). The commands that only ask the running qix say that none runs with that file.
    int asks_only = daemon_only(cmd) && !app_autostart_cmd(cmd);
    if (!ctx->conf_read && ctx->conf_named && !asks_only && access(ctx->conf_path, F_OK) != 0 &&
        errno == ENOENT) {
        fprintf(stderr, "qix: no configuration file %s (named with -c); create it, or leave -c out "
                        "for the default one\n", ctx->conf_path);
        return EXIT_USAGE;
    }
    if (!ctx->conf_read && strcmp(cmd, "listen") != 0 && strcmp(cmd, "run") != 0 &&
        strcmp(cmd, "id") != 0 && strcmp(cmd, "files-serve") != 0 && !daemon_only(cmd)) {
        fprintf(stderr,
                "qix: cannot read the configuration %s\nGive the configuration file with -c FILE "
                "(qix -c FILE %s ...); qix help explains the commands.\n",
                ctx->conf_path, cmd);
        return EXIT_FAIL;
    }
    const char *key_dir = qix_conf_get(&ctx->conf, "dir", "");
    if (dir_opt) {
        set_path(ctx->data_dir, sizeof ctx->data_dir, dir_opt);
    } else if (*key_dir) {
        snprintf(ctx->data_dir, sizeof ctx->data_dir, "%s", key_dir);
    } else if (ctx->conf_read) {
        const char *slash = strrchr(ctx->conf_path, '/');
        if (slash)
            snprintf(ctx->data_dir, sizeof ctx->data_dir, "%.*s",
                     (int)(slash == ctx->conf_path ? 1 : slash - ctx->conf_path), ctx->conf_path);
        else
            snprintf(ctx->data_dir, sizeof ctx->data_dir, ".");
    } else {
        snprintf(ctx->data_dir, sizeof ctx->data_dir, "%s", g_default_dir);
    }
    qix_mkdir_p(ctx->data_dir);
    // The run-time settings of local.json are laid over the configuration by the core itself;
    // the command line reads only qix.conf (the control address is not a run-time setting).
    ctx->dev_cred = qix_conf_get_n(&ctx->conf, "cred", 0) || qix_conf_get_n(&ctx->conf, "model_cred", 0);
    return EXIT_OK;
}

// A direct node of "node add" (HOST:PORT) with no key (--psk-file or --psk) is new to a daemon
// that is not running: one started for it would load only the saved nodes, and a node that is
// neither refuses the add. 0, or -1 after the message.
static int direct_key_given(app_ctx *ctx, int argc, char **argv)
{
    if (argc < 3 || strcmp(argv[0], "node") != 0 || strcmp(argv[1], "add") != 0)
        return 0;
    // The first direct node whose group gives no key, as node add reads the groups.
    std::vector<qix_word> w((size_t)(argc - 2));
    qix_words_node(argc - 2, argv + 2, w.data());
    const char *lacking = nullptr, *node = nullptr;
    int key = 0;
    for (int i = 0; i <= argc - 2 && !lacking; i++) {
        if (i == argc - 2 || w[i].role == QIX_W_TARGET || w[i].role == QIX_W_PLUS) {
            if (node && strchr(node, ':') && !key)
                lacking = node;
            node = i < argc - 2 && w[i].role == QIX_W_TARGET ? argv[i + 2] : nullptr;
            key = 0;
        } else if (w[i].role == QIX_W_OPTION && w[i].opt->word) {
            key |= !strcmp(w[i].opt->word, "--psk") || !strcmp(w[i].opt->word, "--psk-file");
        }
    }
    if (!lacking || app_ctl_reachable(ctx))
        return 0;
    qix_local l;
    char err[1200];
    int saved = 0;
    if (qix_local_load(&l, ctx->data_dir, err, sizeof err) == 0) {
        saved = qix_local_dev(&l, lacking, 0) != nullptr;
        qix_local_free(&l);
    }
    if (saved)
        return 0;
    fprintf(stderr, "qix node: peer %s: needs --psk-file F (or --psk - to type its key)\n", lacking);
    return -1;
}

// Every word of a command that the running daemon serves, checked as the daemon and its modules
// check them, before one is started to ask (or the command line says that none runs): 0, or 2
// after the message.
static int words_ok(app_ctx *ctx, int argc, char **argv)
{
    qix_app_modules_register(); // their keys are settings too
    qix_out why{};
    long lines;
    int rc = qix_cmd_settings_check(argc, argv, &why);
    if (rc == 0 && strcmp(argv[0], "log") == 0)
        rc = qix_cmd_log_lines(argc, argv, &lines, &why);
    if (rc == 0)
        rc = qix_console_words_check(argc, argv, &why);
    if (rc != 0)
        fprintf(stderr, "%s", why.data ? why.data : "");
    qix_out_free(&why);
    if (rc == 0 && direct_key_given(ctx, argc, argv) != 0)
        rc = EXIT_USAGE;
    return rc ? EXIT_USAGE : 0;
}

static int dispatch(app_ctx *ctx, int argc, char **argv)
{
    const char *cmd = argv[0];
    if (strcmp(cmd, "start") == 0)
        return app_start(ctx, argc - 1, argv + 1, 1);
    if (strcmp(cmd, "restart") == 0)
        return app_restart(ctx, argc - 1, argv + 1);
    if (strcmp(cmd, "web") == 0)
        return app_web(ctx, argc, argv);
    if (words_ok(ctx, argc, argv) != 0)
        return EXIT_USAGE;
    if (app_ctl_is_remote(cmd)) {
        int need_daemon = strcmp(cmd, "node") == 0 && argc > 1 &&
                          (strcmp(argv[1], "add") == 0 || strcmp(argv[1], "del") == 0);
        if (app_autostart_cmd(cmd) && app_autostart(ctx) != 0)
            return EXIT_FAIL;
        int rc = app_ctl_forward(ctx, argc, argv);
        if (rc >= 0) {
            if (strcmp(cmd, "stop") != 0)
                app_note_old(ctx);
            return rc;
        }
        int local = strcmp(cmd, "show") == 0 || strcmp(cmd, "passwd") == 0 ||
                    strcmp(cmd, "unpair") == 0 || strcmp(cmd, "owner-reset") == 0;
        // The platform's commands run in a core of their own when the configuration names a
        // platform.
        int platform = strcmp(cmd, "node") == 0 || strcmp(cmd, "mapping") == 0 || strcmp(cmd, "enroll") == 0;
        if (platform && !need_daemon && qix_conf_get_n(&ctx->conf, "root", 0))
            return app_platform_cmd(ctx, cmd, argc, argv);
        if (!local || need_daemon)
            return not_running(ctx, cmd);
        return in_process(ctx, argc, argv);
    }
    if (strcmp(cmd, "id") == 0)
        return in_process(ctx, argc, argv);
    if (app_is_platform_cmd(cmd))
        return app_platform_cmd(ctx, cmd, argc, argv); // starts the daemon once the words hold
    if (strcmp(cmd, "run") == 0)
        return run_options(ctx, argc, argv);
    if (strcmp(cmd, "listen") == 0)
        return listen_options(ctx, argc, argv);
    if (strcmp(cmd, "files") == 0)
        return app_files_forward(ctx, argc, argv);
    if (strcmp(cmd, "files-serve") == 0)
        return app_files_serve(ctx, argc, argv);
    fprintf(stderr, "qix %s: not available in this build of qix\n", cmd);
    return EXIT_FAIL;
}

static int real_main(int argc, char **argv)
{
    app_ctx *ctx = &g_app;
    ctx->argv0 = argv[0];
    defaults();
    snprintf(ctx->conf_path, sizeof ctx->conf_path, "%s", g_default_conf);
    const char *dir_opt = nullptr;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-c") == 0) {
        set_path(ctx->conf_path, sizeof ctx->conf_path, argv[i + 1]);
        ctx->conf_named = 1;
        i += 2;
    }
    if (i + 1 < argc && strcmp(argv[i], "--dir") == 0) {
        dir_opt = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        app_help(stdout, ctx->conf_path);
        return EXIT_USAGE;
    }
    char **args = argv + i;
    int nargs = argc - i;
    const char *cmd = args[0];
    if (strcmp(cmd, "--version") == 0) {
        printf("qix %s\n", qix_version());
        return EXIT_OK;
    }
    if (strcmp(cmd, "help") == 0 || strcmp(cmd, "-h") == 0 || strcmp(cmd, "--help") == 0) {
        if (nargs > 1)
            return app_help_cmd(stdout, args[1]);
        app_help(stdout, ctx->conf_path);
        return EXIT_OK;
    }
    g_cmd = cmd;
    if (!app_is_cmd(cmd)) {
        fprintf(stderr, "qix: no command \"%s\" (qix help lists them)\n", cmd);
        return EXIT_USAGE;
    }
    for (int k = 1; k < nargs; k++)
        if (strcmp(args[k], "--help") == 0 || strcmp(args[k], "-h") == 0)
            return app_help_cmd(stdout, cmd);
    qix_app_modules_register(); // their forward kinds are words to read too
    if (app_take_secrets(cmd, nargs, args) != 0)
        return EXIT_FAIL;
    if (strcmp(cmd, "genpsk") == 0) {
        if (app_check_args(ctx, nargs, args) != 0)
            return EXIT_USAGE;
        char key[QIX_DIRECT_KEY_TEXT];
        qix_direct_genpsk(key);
        printf("%s\n", key);
        return EXIT_OK;
    }
    if (strcmp(cmd, "service") == 0) {
        // "service run" under systemd goes on with the command the service runs.
        int shift, rc = app_service(ctx, dir_opt, nargs, args, &shift);
        if (rc >= 0)
            return rc;
        args += shift;
        nargs -= shift;
        // The service's own command line names the file the service was installed with,
        // whether it existed then or not.
        ctx->conf_named = 0;
        if (nargs < 1) {
            app_help(stdout, ctx->conf_path);
            return EXIT_USAGE;
        }
        cmd = g_cmd = args[0];
        if (!app_is_cmd(cmd)) {
            fprintf(stderr, "qix: no command \"%s\" (qix help lists them)\n", cmd);
            return EXIT_USAGE;
        }
    }
    int rc = app_load(ctx, dir_opt, cmd);
    if (rc != EXIT_OK)
        return rc;
    if (app_check_args(ctx, nargs, args) != 0 || conf_ports_ok(ctx, cmd) != 0)
        return EXIT_USAGE;
    ctl_paths(ctx);
    // The file server runs as its user, in that user's folders, which the daemon checked.
    if (strcmp(cmd, "files-serve") != 0 && app_data_dir_ok(ctx) != 0)
        return EXIT_FAIL;
    return dispatch(ctx, nargs, args);
}

int app_main(int argc, char **argv)
{
    qix_sys_init();
    int rc = real_main(argc, argv);
    fflush(stdout);
    qix_out_free(&g_app.overrides);
    qix_out_free(&g_app.again);
    qix_conf_free(&g_app.conf);
    return rc;
}
