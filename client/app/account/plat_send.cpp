// The road of one platform request: through the running daemon (POST /v1/request) or through
// the core made in this process, whose done callback runs on the engine thread and posts the
// reply to the application loop, where the waiting command picks it up.
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "crypto/crypto.h"
#include "ctl.h"
#include "node/core/node.h"
#include "plat.h"
#include "plat_errors.h"
#include "platform/loop.h"

namespace {

// The daemon answers a request it could not finish within its 30 s handler limit with an error,
// so the client waits a little longer than that.
constexpr int REQUEST_TIMEOUT_MS = 35000;
constexpr int PUMP_MS = 200;
// through_daemon() looks for this text in a 503 reply to tell a link lost during the request from
// one that was not there, so it must match the daemon's wording.
const char LINK_LOST[] = "the connection to the platform was lost";

// The reply of the in-process core's request that the command waits for. Replies of a request
// the command gave up on carry an older number and are dropped.
uint64_t g_waiting;
// Cleared for each new request and set by posted_run(). Set while g_text is null, it means that
// the request ended without a reply.
int g_answered;
int g_status;
// Owned here from posted_run() until through_core() hands it to the plat_reply, whose
// plat_reply_free() wipes and frees it.
char *g_text;

// Carries one result from the engine thread to the application loop and owns its text.
struct posted {
    uint64_t seq;
    int status;
    char *text; // null: no reply
};

// Also given to the loop as the drop function, so a result that is never run is wiped and freed as
// well.
void posted_free(void *arg)
{
    posted *p = static_cast<posted *>(arg);
    if (p->text) {
        qix_wipe(p->text, strlen(p->text));
        free(p->text);
    }
    free(p);
}

void posted_run(qix_loop *, void *arg)
{
    posted *p = static_cast<posted *>(arg);
    // If request 5 was given up and 6 is waiting, a late reply to 5 fails this test, and
    // posted_free() below wipes it.
    if (p->seq == g_waiting && !g_answered) {
        g_answered = 1;
        g_status = p->status;
        g_text = p->text;
        // The text now belongs to g_text; clearing the pointer keeps posted_free() from wiping and
        // freeing it.
        p->text = nullptr;
    }
    posted_free(p);
}

// Made by through_core() and freed by core_done(), or by through_core() itself when the request is
// refused.
struct done_arg {
    qix_loop *loop;
    uint64_t seq;
};

// Engine thread.
void core_done(void *arg, int status, const char *reply)
{
    done_arg *d = static_cast<done_arg *>(arg);
    posted *p = static_cast<posted *>(calloc(1, sizeof *p));
    if (p) {
        p->seq = d->seq;
        p->status = status;
        p->text = reply ? strdup(reply) : nullptr;
        if ((reply && !p->text) || qix_loop_post_drop(d->loop, posted_run, posted_free, p) != 0)
            posted_free(p);
    }
    free(d);
}

// Takes over text even when it fails, since r->text is set first and plat_reply_free() releases
// it. Callers ignore the result and go by r->got.
int parse(plat_reply *r, char *text)
{
    r->text = text;
    size_t len = strlen(text);
    // Room for the densest JSON: values are separated by at least one byte, so "[1,1,1]" has 7
    // bytes and 4 tokens, and gets room for 11.
    int cap = (int)(len / 2 + 8);
    r->toks = static_cast<qix_json_tok *>(malloc((size_t)cap * sizeof *r->toks));
    if (!r->toks || qix_json_parse(&r->doc, text, len, r->toks, cap) != 0 ||
        r->toks[0].type != QIX_JSON_OBJ) {
        r->got = 0;
        return -1;
    }
    r->got = 1;
    r->ok = qix_json_eq(&r->doc, qix_json_get(&r->doc, 0, "status"), "ok");
    r->data = qix_json_get(&r->doc, 0, "data");
    // Data that is not an object counts as absent, so everywhere else data >= 0 means an object.
    if (r->data >= 0 && r->toks[r->data].type != QIX_JSON_OBJ)
        r->data = -1;
    return 0;
}

int cannot_send(const char *type, const char *why)
{
    fprintf(stderr, "%s: %s\n", type, why);
    return -1;
}

int through_daemon(app_ctx *ctx, const char *type, const char *body, int sign, plat_reply *r)
{
    qix_out req{};
    qix_out_write(&req, "{\"type\":", 8);
    qix_out_json_str(&req, type, strlen(type));
    qix_out_write(&req, ",\"data\":", 8);
    // The body goes as a JSON string, not as a nested object: {"a":1} is sent as "{\"a\":1}". No
    // body becomes an empty string.
    qix_out_json_str(&req, body ? body : "", body ? strlen(body) : 0);
    qix_out_printf(&req, ",\"proof\":%s}", sign ? "true" : "false");
    qix_out reply{};
    // A request text that could not be built skips the call; -2 matches no HTTP status and ends in
    // the last branch below.
    int st = req.failed ? -2
                        : qix_ctl_http(ctx->ctl_addr, ctx->token, "POST", "/v1/request", req.data,
                                       &reply, REQUEST_TIMEOUT_MS);
    if (req.data)
        qix_wipe(req.data, req.len);
    qix_out_free(&req);
    int rc = 0;
    if (st == 200 && reply.data) {
        parse(r, reply.data);
        // parse() has taken over the text; clearing the pointer keeps the wipe and qix_out_free()
        // below away from it.
        reply.data = nullptr;
    } else if (st == 503 && reply.data && strstr(reply.data, LINK_LOST)) {
        // The result stays 0 because the request did go out; got 0 tells the caller that no reply
        // came.
        r->got = 0;
    } else {
        rc = cannot_send(type, st == 503 ? "not connected to the platform" : "cannot send the request");
    }
    if (reply.data)
        qix_wipe(reply.data, reply.len);
    qix_out_free(&reply);
    return rc;
}

int through_core(app_ctx *ctx, const char *type, const char *body, int sign, plat_reply *r)
{
    done_arg *d = static_cast<done_arg *>(calloc(1, sizeof *d));
    if (!d)
        return cannot_send(type, "cannot send the request");
    d->loop = ctx->loop;
    // The new number and the cleared flag must be in place before the request is made. The first
    // number is 1, so 0 matches no request.
    d->seq = ++g_waiting;
    g_answered = 0;
    int rc = ctx->api->request(ctx->core, type, body, sign, core_done, d);
    if (rc != 0) {
        // A refused request leaves d with this function; once accepted, d belongs to core_done().
        free(d);
        return cannot_send(type, rc == -3 ? "not connected to the platform" : "cannot send the request");
    }
    // Running the loop is what lets posted_run() deliver the reply; a core that stops also ends
    // the wait.
    while (!g_answered && !ctx->stopped)
        qix_loop_once(ctx->loop, PUMP_MS);
    if (!g_answered || !g_text) {
        r->got = 0;
        return 0;
    }
    char *text = g_text;
    g_text = nullptr;
    parse(r, text);
    return 0;
}

} // namespace

int plat_send(app_ctx *ctx, plat_op *op, const char *type, char *body, int sign, plat_reply *r)
{
    *r = plat_reply{};
    // Must be -1 and not 0, because 0 is the index of the reply's outermost object and would pass
    // for data.
    r->data = -1;
    r->type = type;
    int rc = op->relay ? through_daemon(ctx, type, body, sign, r) : through_core(ctx, type, body, sign, r);
    if (body)
        qix_wipe(body, strlen(body));
    return rc;
}

int plat_send_body(app_ctx *ctx, plat_op *op, const char *type, plat_body *b, int sign, plat_reply *r)
{
    char *text = b ? b->text() : nullptr;
    // The body did not fit. Nothing is sent, and r is left empty with data -1, as after a failed
    // plat_send().
    if (b && !text) {
        *r = plat_reply{};
        r->data = -1;
        fprintf(stderr, "%s: cannot send the request\n", type);
        return -1;
    }
    return plat_send(ctx, op, type, text, sign, r);
}

int plat_last(app_ctx *ctx, plat_op *op, const char *type, plat_body *b, int sign, plat_done done)
{
    plat_reply r;
    if (plat_send_body(ctx, op, type, b, sign, &r) != 0)
        return 1;
    // done may read the reply only during this call; it is wiped and freed right after.
    int rc = done(op, &r);
    plat_reply_free(&r);
    return rc;
}

void plat_reply_free(plat_reply *r)
{
    if (r->text) {
        qix_wipe(r->text, strlen(r->text));
        free(r->text);
    }
    free(r->toks);
    // The type is kept across the reset. With the pointers null afterwards, freeing the same reply
    // again does no harm.
    const char *type = r->type;
    *r = plat_reply{};
    r->type = type;
    r->data = -1;
}

void plat_failed(const char *what, const plat_reply *r)
{
    char err[1024];
    // With got 0 the document was not read, so null is passed in its place. Call this before
    // plat_reply_free(), as the document reads the reply's text.
    qix_plat_error_text(r->type, r->got ? &r->doc : nullptr, err, sizeof err);
    fprintf(stderr, "%s failed: %s\n", what, err);
}

int plat_data_str(const plat_reply *r, const char *key, char *out, size_t size)
{
    if (!r->got || r->data < 0)
        return 0;
    int t = qix_json_get(&r->doc, r->data, key);
    // The type is tested first, so a number such as 5 is not taken for the string "5".
    return t >= 0 && r->toks[t].type == QIX_JSON_STR && qix_json_str(&r->doc, t, out, size) >= 0;
}
