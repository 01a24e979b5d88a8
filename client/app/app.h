// The console program `qix`: its one application context and the functions its parts share.
//
// Threads: the main thread runs the application loop (control listener, HTTP server, the core's
// events); the core runs on its own engine thread. The core's callbacks copy what they carry and
// post it to the application loop; nothing else is shared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/conf.h"
#include "platform/text.h"

struct qix_loop;
struct ctl_listener;
struct files_state;
struct app_awake;

constexpr size_t APP_PATH_SIZE = 1100;
constexpr int APP_NODE_WORDS = 250;
constexpr int APP_MAX_NODES = 32;

enum { APP_MODE_ONCE = 0, APP_MODE_RUN = 14, APP_MODE_LISTEN = 15 };
enum { APP_KEEP_TEMP = 1, APP_KEEP_PSK = 2 };
enum { APP_ROLE_DAEMON = 0, APP_ROLE_LOCAL = 1, APP_ROLE_DIRECT = 2 };

// Done callbacks of the core, called on the engine thread.
typedef void (*app_cmd_done)(void *user, int code, const char *text);
typedef void (*app_req_done)(void *arg, int status, const char *reply);

// The operations of the library core that the console uses; the real one binds the public API,
// tests give a fake. Results as the public API's (0 accepted, negative refused).
struct app_core_api {
    int (*command)(void *core, int argc, const char *const *argv, app_cmd_done done, void *user);
    int (*request)(void *core, const char *type, const char *data, int sign, app_req_done done,
                   void *arg);
    char *(*status_json)(void *core); // freed with free_str; null when none
    char *(*config_json)(void *core);
    int (*config_set)(void *core, const char *key, const char *value, int save, char *err,
                      size_t err_size);
    void (*free_str)(char *text);
};

struct app_ctx {
    uint32_t mode;               // APP_MODE_*
    qix_conf conf;
    int conf_read;               // the configuration file was read
    int conf_named;              // the file was named with -c on the command line
    char conf_path[APP_PATH_SIZE];
    char data_dir[1024];
    int dev_cred;                // the configuration has cred or model_cred
    const char *node_args[APP_NODE_WORDS]; // the --node words, nodes separated by "+"
    int node_argc;
    int sessions_wait;           // one-shot run: sessions still open
    uint32_t keep;               // APP_KEEP_*
    qix_out overrides;           // key = value lines laid over the configuration
    uint32_t daemon;             // -d
    char log_path[APP_PATH_SIZE];
    char pid_path[APP_PATH_SIZE];
    const app_core_api *api;
    void *core;
    qix_loop *loop;
    uint32_t online, stopped;
    int exit_code;
    char account_id[24];
    ctl_listener *ctl;
    char ctl_addr[64];
    char token_path[APP_PATH_SIZE];
    char token[96];
    const char *argv0;
    // The command the main thread waits for (in-process core, daemon start-up).
    uint32_t cmd_done;
    int cmd_code;
    qix_out cmd_text;
    int (*status_members)(app_ctx *ctx, qix_out *out); // members added to /v1/status, or null
    files_state *files; // the daemon's file sharing, or null
    app_awake *awake;            // keep-awake of the daemon ("run"), or null
    qix_out again;               // what a restart brings back: JSON (status member "restart")
};

// ---- the words of run and listen (run_words.cpp) -----------------------------------------
// What the words of "run" or "listen" make of the daemon, read whole and checked; reading opens,
// binds and starts nothing.
struct app_run_words {
    uint32_t mode = 0;           // APP_MODE_*
    int role = 0;                // APP_ROLE_*
    uint32_t daemon = 0;         // -d
    uint32_t keep = 0;           // APP_KEEP_*
    int allow = 0;               // listen: --allow given
    int no_platform = 0;         // run: the configuration names no platform (direct nodes only)
    int all_direct = 0;          // run: nodes given, all of them direct (HOST:PORT)
    qix_out overrides{};         // key = value lines laid over the configuration
    int direct_given = 0;        // the words set the direct listener (direct, below)
    std::string direct, psk_file, log_path, pid_path; // file names absolute
    std::vector<std::string> node_args;  // the --node words, nodes separated by "+"
    std::vector<std::string> key_files;  // every key file the words name
    std::vector<std::string> keyless;    // direct nodes given without a key
};
// Reads argv ("run ..." or "listen PORT ...") into w; messages begin with who ("qix run",
// "qix restart", "service install"). 0, or the exit status after the message: 2 for words the
// daemon refuses, 1 when run without a configuration has a node that is not direct.
int app_run_read(const app_ctx *ctx, const char *who, int argc, char **argv, app_run_words *w);
void app_run_words_free(app_run_words *w);
// The same reading, and what the core would refuse of them at its start: a key file it cannot
// read or that holds no key, a direct node without a key that is not saved, a direct listener
// without a key. For the words that a daemon is started with later. 0, or the exit status.
int app_run_check(const app_ctx *ctx, const char *who, int argc, char **argv);
// The port of an address text "[ADDR:]PORT" from lo to 65535: 0, or -1 after a message that
// names what gave it (what: "qix listen", "control = ...").
int app_port_ok(const char *what, const char *addr, long lo);

extern app_ctx g_app;
extern const char *g_cmd; // the command word of this run, for messages

// ---- command tables and help (cmds.cpp) ---------------------------------------------------
int app_is_cmd(const char *word);
void app_help(FILE *stream, const char *conf_path);
int app_help_cmd(FILE *stream, const char *name); // 0, or 2 for an unknown name
void app_usage_of(const char *name);              // the short usage, on standard error
int app_check_args(app_ctx *ctx, int argc, char **argv); // 0, or 2 after its message
[[noreturn]] void app_usage(void);                // the current command's usage; exit 2

// ---- control: paths, client side (ctl_app.cpp) --------------------------------------------
void ctl_paths(app_ctx *ctx);
int app_ctl_token_get(app_ctx *ctx);  // 0, or -1 when "off" or unreadable
int app_ctl_is_remote(const char *word);
int app_ctl_forward(app_ctx *ctx, int argc, char **argv); // daemon's code, 1, or -1 none
int app_ctl_text(app_ctx *ctx, int argc, const char *const *argv, qix_out *out);
int app_ctl_reachable(app_ctx *ctx);
// The process (not this one) that holds a lock on the file open as fd, as the kernel's lock
// table (/proc/locks) shows it; 0 when none is found.
pid_t app_lock_holder(int fd);
// After a qix was told to stop: waits until it has ended, its process (pidfd, -1 when unknown)
// and its lock on the file open as fd. 0, or 1 after a message when the bound passes first.
int app_wait_gone(int fd, int pidfd);
// Runs xdg-open on the address or file and waits for it: its exit status (0 opened), or -1
// when it cannot be run.
int app_open_browser(const char *url);
// Takes the secrets of the command line (-p, --psk, both also in a --node text of run, a secret
// key's value of set, passwd's password) out of the arguments, which other users read; "-" reads
// one from standard input. Refuses them in the words that start, restart and service install
// keep (secret_args.cpp). 0, or -1 after a message.
int app_take_secrets(const char *cmd, int argc, char **argv);
// The option of a node text ("NODE [OPTION VALUE]...") whose value is a secret: "-p" or "--psk",
// the first one found; nullptr when it has none.
const char *app_node_secret(const char *text);
// Whether the secret of option ("--psk", "-p") was read from standard input ("-") by
// app_take_secrets rather than taken from the command line: 1 or 0.
int app_secret_typed(const char *option);
// Whether the daemon may write the file at path (what: "the pid file", "the log"): 0, or -1
// with the reason in why for a symbolic link, or a folder on the way that another user may
// write, or the last folder unless it is sticky and the file is this user's or does not exist
// (write_place.cpp).
int app_write_place_ok(const char *what, const char *path, char *why, size_t size);
// What app_place_walk found: the folder reached (0), or the folder at fault and its owner (-1).
struct app_place_fault {
    uid_t owner;
    char at[APP_PATH_SIZE];
};
// Walks path (a folder) from "/", following links by hand: -1 when another user could change
// what it names (a folder on the way or the folder itself that belongs to another user or that
// others may write; the last one may be sticky when sticky_last), else 0.
int app_place_walk(const char *path, int sticky_last, app_place_fault *fault);
// The name of the user uid, or "user N".
void app_user_name(uid_t uid, char *out, size_t size);
// Whether the data folder and the control token are out of other users' reach (neither they nor
// a folder on their way belongs to another user or may be written by others): 0, or -1 after a
// message that names the folder or file and its owner.
int app_data_dir_ok(const app_ctx *ctx);
int app_call_cmd(app_ctx *ctx, int argc, const char *const *argv, qix_out *out, int timeout_ms);

// ---- control: the daemon's side (routes.cpp, web.cpp) -------------------------------------
int app_ctl_start(app_ctx *ctx); // 0 (also with control = off), or -1
void app_ctl_stop(app_ctx *ctx);
int app_route(void *ctx, const struct qix_ctl_request *req, qix_out *out);
int app_web(app_ctx *ctx, int argc, char **argv);

// ---- the daemon and the core (daemon.cpp, core.cpp) ---------------------------------------
int run_long(app_ctx *ctx, int role);
void qix_app_modules_register(void); // the compiled-in modules, once per process
int app_lib_create(app_ctx *ctx, int role, const char *overrides); // 0, or -1
// Runs one command in the core and prints its text (standard output for 0, else standard
// error); its exit code, -2 for a usage error without text, 1 when the core refused or stopped.
int app_lib_command(app_ctx *ctx, int argc, const char *const *argv);
// Runs one command in the core and waits for it: 0 with cmd_code and cmd_text set, or -1.
int app_cmd_wait(app_ctx *ctx, int argc, const char *const *argv);
int app_main(int argc, char **argv); // the program's entry; its exit status
// Loads the configuration of ctx->conf_path and finds the data directory (dir_opt, the key
// dir, the configuration's folder, the default); 0, or an exit status after the message when
// cmd needs a configuration that cannot be read.
int app_load(app_ctx *ctx, const char *dir_opt, const char *cmd);
void app_lib_end(app_ctx *ctx);
