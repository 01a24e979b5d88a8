// The account dialogues: registration and password reset with a verification code, logins by
// password and in a browser, logout, the account's details, deletion and password change.
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "crypto/crypto.h"
#include "plat.h"
#include "platform/sys.h"
#include "platform/text.h"

namespace {

enum { OK = 0, FAIL = 1, UNKEPT = 3 }; // UNKEPT: done, but what keeps it could not be written
// Counted in bytes by strlen, and checked only by passwd(); registration and reset send the
// password without a length check here.
constexpr size_t PASSWORD_MIN = 8;
const char NEW_PASSWORD[] = "new account password (8+ characters)";

// A time from the environment (tests shorten the browser login's), else def.
int64_t env_ms(const char *name, int64_t def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    char *end;
    long long n = strtoll(v, &end, 10);
    // The whole value must be a number that is not negative: "500" gives 500 and "0" gives 0,
    // while "500x" and "-5" give def.
    return *end || n < 0 ? def : (int64_t)n;
}

// The password of "-p", or the answer to the prompt.
int password_of(const plat_op *op, const char *label, char *out, size_t size)
{
    if (!op->password)
        return plat_prompt(label, out, size, 1);
    // Checked before the copy because snprintf would silently cut the password. With a buffer of
    // 160 bytes, 159 characters pass and 160 are refused.
    if (strlen(op->password) >= size) {
        fprintf(stderr, "the password is too long (at most %zu characters)\n", size - 1);
        return -1;
    }
    snprintf(out, size, "%s", op->password);
    return 0;
}

// Sends one request whose reply must be positive: 0 with the reply in r, or 1 after a message
// ("WHAT failed: ..." for a negative reply or none).
int ask(app_ctx *ctx, plat_op *op, const char *type, plat_body *b, int sign, const char *what, plat_reply *r)
{
    // The sending functions have printed their message by now, and r owns nothing, so there is
    // nothing to free.
    if (plat_send_body(ctx, op, type, b, sign, r) != 0)
        return FAIL;
    // From here the caller owns the reply and must call plat_reply_free() once it has copied what
    // it needs.
    if (r->ok)
        return OK;
    // The message is built from the reply's document, so it has to come before the reply is freed.
    plat_failed(what, r);
    plat_reply_free(r);
    return FAIL;
}

// Register and reset: the code sent to the address, then the new password.
int verified(app_ctx *ctx, plat_op *op)
{
    bool reg = op->op == PLAT_REGISTER;
    plat_reply r;
    plat_body begin;
    // An "@" anywhere in the address selects the email channel; without one it is taken for a
    // phone number.
    begin.str("channel", strchr(op->address, '@') ? "email" : "phone").str("address", op->address);
    const char *sending = "sending the verification code";
    if (ask(ctx, op, reg ? "verify_begin" : "password_reset_begin", &begin, 0, sending, &r) != OK)
        return FAIL;
    char vid[PLAT_ID_MAX + 1];
    // The id is copied out before the reply is freed, because all later requests of this dialogue
    // carry it: first with the code, then with the new password.
    int got = plat_data_str(&r, "verification_id", vid, sizeof vid);
    plat_reply_free(&r);
    if (!got) {
        fprintf(stderr, "%s failed: no verification id in the reply\n", sending);
        return FAIL;
    }
    plat_secret<PLAT_CODE_MAX + 1> code;
    if (plat_prompt("verification code", code.text, sizeof code.text, 0) != 0)
        return FAIL;
    plat_body finish;
    finish.str("verification_id", vid).str("code", code.text);
    if (ask(ctx, op, "verify_finish", &finish, 0, "verification", &r) != OK)
        return FAIL;
    plat_reply_free(&r);
    plat_secret<PLAT_PASSWORD_MAX + 1> pw;
    // The password is asked for only after the code has been accepted, so a wrong code ends the
    // dialogue before the user types one.
    if (password_of(op, NEW_PASSWORD, pw.text, sizeof pw.text) != 0)
        return FAIL;
    plat_body last;
    if (reg) {
        // The name is optional in a registration and is left out of the body when the command line
        // gave none.
        if (op->name)
            last.str("name", op->name);
        last.str("password", pw.text).str("verification_id", vid);
    } else {
        last.str("new_password", pw.text).str("verification_id", vid);
    }
    // Both ways end in a login: sign is 1 and plat_got_session() expects a certificate in the
    // reply.
    return plat_last(ctx, op, reg ? "account_register" : "password_reset_finish", &last, 1, plat_got_session);
}

int login(app_ctx *ctx, plat_op *op)
{
    plat_secret<PLAT_PASSWORD_MAX + 1> pw;
    if (password_of(op, "account password", pw.text, sizeof pw.text) != 0)
        return FAIL;
    plat_body b;
    b.str("login", op->address).str("password", pw.text);
    return plat_last(ctx, op, "account_login", &b, 1, plat_got_session);
}

int passwd(app_ctx *ctx, plat_op *op)
{
    plat_secret<PLAT_PASSWORD_MAX + 1> old_pw, new_pw, again;
    // The first answer that fails stops the chain. "-p" replaces only the current password; the
    // new one is always typed, twice.
    if (password_of(op, "current account password", old_pw.text, sizeof old_pw.text) != 0 ||
        plat_prompt(NEW_PASSWORD, new_pw.text, sizeof new_pw.text, 1) != 0 ||
        plat_prompt("new account password again", again.text, sizeof again.text, 1) != 0)
        return FAIL;
    // Also catches the empty answer that plat_prompt() gives at the end of input.
    if (strlen(new_pw.text) < PASSWORD_MIN) {
        fprintf(stderr, "the new password needs at least %zu characters\n", PASSWORD_MIN);
        return FAIL;
    }
    if (strcmp(new_pw.text, again.text) != 0) {
        fprintf(stderr, "the new passwords differ\n");
        return FAIL;
    }
    plat_body b;
    b.str("old_password", old_pw.text).str("new_password", new_pw.text);
    return plat_last(ctx, op, "password_change", &b, 0, plat_simple_done);
}

// Logout, show, and deletion with a password.
int simple(app_ctx *ctx, plat_op *op)
{
    plat_secret<PLAT_PASSWORD_MAX + 1> pw;
    plat_body b;
    // Stays null for logout and show, which send no data; only deletion points it at b.
    plat_body *body = nullptr;
    const char *type = op->op == PLAT_LOGOUT ? "account_logout" : op->op == PLAT_SHOW ? "account_get" : "account_delete";
    if (op->op == PLAT_DELETE) {
        if (password_of(op, "account password (confirms the deletion)", pw.text, sizeof pw.text) != 0)
            return FAIL;
        b.str("password", pw.text);
        body = &b;
    }
    return plat_last(ctx, op, type, body, 0, plat_simple_done);
}

// Polls the browser login until it is ready; 0 with the status reply's suggestion and flag, or
// 1 after a message.
int poll_auth(app_ctx *ctx, plat_op *op, const char *txn, char *suggested, size_t size, int *new_account)
{
    int64_t wait_ms = env_ms("QIX_TEST_AUTH_WAIT_MS", PLAT_AUTH_WAIT_MS);
    int64_t poll_ms = env_ms("QIX_TEST_AUTH_POLL_MS", PLAT_AUTH_POLL_MS);
    // 0 means that no deadline is set yet. It is set after the first reply that is not "ready", so
    // the time taken by that first request does not count.
    int64_t until = 0;
    for (;;) {
        // A new body for each round: text() closes the object and plat_send() wipes it, so a body
        // serves one request.
        plat_body b;
        b.str("transaction_id", txn);
        plat_reply r;
        if (ask(ctx, op, "auth_status", &b, 0, "login", &r) != OK)
            return FAIL;
        char status[PLAT_STATUS_MAX + 1];
        // A status that is absent, not a string or longer than 15 characters counts as "error" and
        // ends the login.
        if (!plat_data_str(&r, "status", status, sizeof status))
            snprintf(status, sizeof status, "error");
        // Each round starts the suggestion afresh, so the caller gets the one of the "ready" reply
        // or an empty text, not one from an earlier round.
        suggested[0] = 0;
        if (!plat_data_str(&r, "suggested_name", suggested, size))
            suggested[0] = 0;
        int t = qix_json_get(&r.doc, r.data, "new_account");
        if (t < 0 || qix_json_bool(&r.doc, t, new_account) != 0)
            *new_account = 0;
        plat_reply_free(&r);
        // Tested before the deadline, so a "ready" that arrives late still counts.
        if (strcmp(status, "ready") == 0)
            return OK;
        int64_t now = qix_mono_ms();
        if (!until)
            until = now + wait_ms;
        if (strcmp(status, "error") == 0) {
            fprintf(stderr, "login failed\n");
            return FAIL;
        }
        if (strcmp(status, "denied") == 0) {
            fprintf(stderr, "login refused or failed in the browser\n");
            return FAIL;
        }
        // Gives up when the next poll would fall after the deadline. With a first reply at 0 and
        // the default times, a round at 1198000 still sleeps (1200000 is not past the limit), and
        // one at 1198001 stops. An unknown status ends here too.
        if (strcmp(status, "waiting") != 0 || now + poll_ms > until) {
            fprintf(stderr, "login expired\n");
            return FAIL;
        }
        qix_sleep_ms((uint32_t)poll_ms);
    }
}

} // namespace

// Opens the JSON object at once, so str() and boolean() can add members directly.
plat_body::plat_body()
{
    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_obj(&w);
}

// Wipes the whole buffer, which also covers the paths that return before the body is sent.
plat_body::~plat_body() { qix_wipe(buf, sizeof buf); }

// Returns the body for chaining. A member that does not fit is not reported here; it shows as a
// null from text().
plat_body &plat_body::str(const char *key, const char *value)
{
    qix_jw_kstr(&w, key, value);
    return *this;
}

plat_body &plat_body::boolean(const char *key, int value)
{
    qix_jw_kbool(&w, key, value);
    return *this;
}

// Call it once, after the last member, since it closes the object. The pointer leads into buf and
// is valid only while the body lives.
char *plat_body::text()
{
    qix_jw_end(&w);
    return qix_jw_finish(&w) < 0 ? nullptr : buf;
}

int plat_got_session(const plat_op *op, const plat_reply *r)
{
    if (!r->ok) {
        plat_failed(op->op == PLAT_REGISTER ? "registration" : op->op == PLAT_RESET ? "password reset" : "login", r);
        return FAIL;
    }
    // A positive reply without a certificate gives no session, so it counts as a failure.
    if (r->data < 0 || qix_json_get(&r->doc, r->data, "cert") < 0) {
        fprintf(stderr, "no certificate in the reply\n");
        return FAIL;
    }
    print_account(stdout, &r->doc, r->data);
    char path[4096];
    // "not_kept" is read from the top of the reply (token 0), beside "data" and not inside it. The
    // login itself succeeded, which is why the status is UNKEPT and not FAIL.
    if (qix_json_get_str(&r->doc, 0, "not_kept", path, sizeof path) >= 0) {
        std::string shown(4 * strlen(path) + 1, '\0');
        fprintf(stderr, "cannot write %s: this login holds for this run only\n",
                qix_text_shown(path, shown.data(), shown.size()));
        return UNKEPT;
    }
    return OK;
}

// Prints the outcome of logout, deletion, password change and show. Deletion comes here from both
// simple() and run_oauth().
int plat_simple_done(const plat_op *op, const plat_reply *r)
{
    if (!r->ok) {
        plat_failed(op->op == PLAT_LOGOUT ? "logout" : op->op == PLAT_PASSWD ? "password change" : "request", r);
        return FAIL;
    }
    if (op->op == PLAT_LOGOUT)
        printf("logged out\n");
    else if (op->op == PLAT_DELETE)
        printf("account deleted\n");
    else if (op->op == PLAT_PASSWD)
        printf("password changed; your other computers and phones log in again\n");
    else if (r->data >= 0)
        print_account(stdout, &r->doc, r->data);
    return OK;
}

int run_account(app_ctx *ctx, plat_op *op)
{
    switch (op->op) {
    case PLAT_REGISTER:
    case PLAT_RESET:
        return verified(ctx, op);
    case PLAT_LOGIN:
        return login(ctx, op);
    case PLAT_PASSWD:
        return passwd(ctx, op);
    // Logout, show and a deletion confirmed by password; dialogue() sends operations with a
    // provider to run_oauth() instead.
    default:
        return simple(ctx, op);
    }
}

// Begins a transaction, shows its address, polls until the browser part is done, then finishes
// with the code the browser shows. The transaction id links all these requests. A deletion takes
// the same road with the purpose "confirm".
int run_oauth(app_ctx *ctx, plat_op *op)
{
    bool del = op->op == PLAT_DELETE;
    plat_body begin;
    begin.str("provider", op->provider).str("purpose", del ? "confirm" : "login");
    plat_reply r;
    if (ask(ctx, op, "auth_begin", &begin, 0, "starting the login", &r) != OK)
        return FAIL;
    char url[PLAT_URL_MAX + 1], txn[PLAT_ID_MAX + 1];
    // Both members are required, and both are copied because the reply is freed on the next line.
    int got = plat_data_str(&r, "url", url, sizeof url) && plat_data_str(&r, "transaction_id", txn, sizeof txn);
    plat_reply_free(&r);
    if (!got) {
        fprintf(stderr, "starting the login failed: no address or transaction in the reply\n");
        return FAIL;
    }
    // Four bytes for each byte of the address make 8192, kept on the heap.
    std::string url_shown(4 * sizeof url, '\0');
    fprintf(stderr, "open this address in a browser%s:\n%s\n",
            strcmp(op->provider, "wechat") == 0 ? " and scan the code with WeChat" : " and log in with Google",
            qix_text_shown(url, url_shown.data(), url_shown.size()));
    app_open_browser(url);
    char suggested[PLAT_NAME_MAX + 1];
    int new_account = 0;
    if (poll_auth(ctx, op, txn, suggested, sizeof suggested, &new_account) != OK)
        return FAIL;
    plat_secret<PLAT_CODE_MAX + 1> code;
    if (plat_prompt("confirmation code shown in the browser", code.text, sizeof code.text, 0) != 0)
        return FAIL;
    plat_body last;
    last.str("transaction_id", txn).str("code", code.text);
    // Only a login that creates an account needs a name; a deletion or a known account skips the
    // question.
    if (!del && new_account) {
        char name[PLAT_NAME_MAX + 1] = "";
        if (op->name) {
            snprintf(name, sizeof name, "%s", op->name);
        } else {
            char label[4 * PLAT_NAME_MAX + 64], shown[4 * PLAT_NAME_MAX + 1];
            snprintf(label, sizeof label, "a new account: its name%s%s%s", suggested[0] ? " [" : "",
                     qix_text_shown(suggested, shown, sizeof shown), suggested[0] ? "]" : "");
            if (plat_prompt(label, name, sizeof name, 0) != 0)
                return FAIL;
            // An empty answer accepts the suggestion shown in brackets. If that is empty as well,
            // the check below ends the command.
            if (!name[0])
                snprintf(name, sizeof name, "%s", suggested);
        }
        if (!name[0]) {
            fprintf(stderr, "an account needs a name\n");
            return FAIL;
        }
        last.str("name", name);
    }
    // A deletion is sent with sign 0 and expects no session; a login is sent with sign 1 and must
    // bring a certificate.
    return plat_last(ctx, op, del ? "account_delete" : "auth_finish", &last, del ? 0 : 1,
                     del ? plat_simple_done : plat_got_session);
}
