// The account and device commands of the console program ("account", "bind", "unbind",
// "share", "share-accept", and "enroll", "mapping" and "node" when no daemon answers). Each
// account or device operation is a short dialogue of platform requests whose replies are JSON
// documents; the requests travel through the running daemon (its /v1/request route) or, when
// none answers, through a core made in this process for the one command.
//
// Secrets typed by the user (passwords, codes) are read after a prompt on standard error, with
// the terminal's echo off for passwords, and wiped after use together with the bodies that
// carried them. Every text from the user or the platform enters a request body through the JSON
// writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/crypto.h"
#include "platform/json.h"

struct app_ctx;

// A request body: one JSON object written with the JSON writer, wiped when it goes.
struct plat_body {
    char buf[4096];
    qix_jw w;
    plat_body();
    ~plat_body();
    plat_body(const plat_body &) = delete;
    plat_body &str(const char *key, const char *value);
    plat_body &boolean(const char *key, int value);
    char *text(); // the finished body, or null when it does not fit
};

// A typed secret (password, code) that is wiped when it goes.
template <size_t N> struct plat_secret {
    char text[N] = {};
    ~plat_secret() { qix_wipe(text, N); }
};

// Operation numbers.
enum {
    PLAT_REGISTER = 1, PLAT_LOGIN = 2, PLAT_LOGOUT = 3, PLAT_SHOW = 4, PLAT_RESET = 5,
    PLAT_DELETE = 6, PLAT_PASSWD = 7, PLAT_BIND = 8, PLAT_UNBIND = 10, PLAT_SHARE = 11,
    PLAT_ACCEPT = 12, PLAT_ENROLL = 13, PLAT_CORE = 16,
};

constexpr size_t PLAT_PASSWORD_MAX = 159, PLAT_CODE_MAX = 31, PLAT_ID_MAX = 63;
constexpr size_t PLAT_URL_MAX = 2047, PLAT_NAME_MAX = 159, PLAT_STATUS_MAX = 15;
constexpr int64_t PLAT_AUTH_WAIT_MS = 1200000; // the browser login's 20 minutes
constexpr int64_t PLAT_AUTH_POLL_MS = 2000;

// One operation, as the command line gave it.
struct plat_op {
    int op;
    const char *address, *name, *password, *provider;
    uint64_t device;
    const char *invite;
    const char *verb;    // share: null, "list", "public" or "revoke"
    const char *account; // share public / revoke
    int pub;
    int argc;            // operations 8, 13, 16: the core's command
    char **argv;
    int relay;           // the requests go through the daemon
};

// One reply: ok when its "status" is "ok"; doc and data (-1 when absent) read its text.
struct plat_reply {
    const char *type; // the request's type (a text that outlives the reply)
    int got; // a reply came (0: the link was lost before one did)
    int ok;
    char *text;
    qix_json_tok *toks;
    qix_json_doc doc;
    int data;
};

int app_is_platform_cmd(const char *word);
// The words of "account", "bind", "unbind", "share" or "share-accept" (the command word first)
// into op: 0, -1 for a usage error, or 2 after a message.
int app_platform_parse(const char *command, int argc, char **argv, plat_op *op);
// The command from its first word on; its exit status (0 success, 1 failure, 2 usage).
int app_platform_cmd(app_ctx *ctx, const char *command, int argc, char **argv);

// Sends one request and waits for its reply: 0 with r filled (r->got 0 when the link went down),
// or -1 when the request could not be sent ("TYPE: ..." printed). The body is wiped.
int plat_send(app_ctx *ctx, plat_op *op, const char *type, char *body, int sign, plat_reply *r);
// The same with a body (null: none) that is finished here.
int plat_send_body(app_ctx *ctx, plat_op *op, const char *type, plat_body *b, int sign, plat_reply *r);
// The last request of a dialogue: its reply goes to done, whose result is the exit status (1
// when the request could not be sent).
typedef int (*plat_done)(const plat_op *op, const plat_reply *r);
int plat_last(app_ctx *ctx, plat_op *op, const char *type, plat_body *b, int sign, plat_done done);
void plat_reply_free(plat_reply *r);
// "%s failed: %s\n" with what and the text of the failed reply (qix_plat_error_text: the
// error, what it means for the request and what to do).
void plat_failed(const char *what, const plat_reply *r);
// A string member of the reply's data into out: 1, or 0 when absent, not a string or too long.
int plat_data_str(const plat_reply *r, const char *key, char *out, size_t size);

// Reads one answer after the prompt "LABEL: " on standard error; end of input is an empty
// answer. 0, or -1 when the answer is longer than size - 1 (a message printed).
int plat_prompt(const char *label, char *out, size_t size, int secret);

// The dialogues; each returns the exit status.
int run_account(app_ctx *ctx, plat_op *op);
int run_devices(app_ctx *ctx, plat_op *op);
int run_oauth(app_ctx *ctx, plat_op *op);
int plat_got_session(const plat_op *op, const plat_reply *r);
int plat_simple_done(const plat_op *op, const plat_reply *r);

// Printing (print.cpp).
void print_account(FILE *f, const qix_json_doc *doc, int data);
void plat_size_text(char *out, size_t size, int64_t bytes); // "1.0 MB", "1024 KB", ...
int plat_share_done(const plat_op *op, const plat_reply *r);
