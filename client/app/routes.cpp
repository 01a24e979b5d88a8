// The daemon's control routes, behind the listener's Host and token checks. A route answers at
// once (its status) or later: commands and platform requests run on the engine thread, whose
// done callback fills a late record of its own and posts it to the application loop, where
// late_run replies by request id. A reply whose connection is gone is dropped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "service/service.h"
#include "crypto/crypto.h"
#include "ctl.h"
#include "files/files.h"
#include "platform/json.h"
#include "platform/loop.h"

// Turns control requests into calls on ctx->api and writes their results as JSON. app_route lends
// a token array for the body, route picks the handler, and a handler returns an HTTP status with
// the body in out, or 0 when the reply will come later. Later replies travel in a heap late_reply:
// the handler owns it until the api call returns 0, then the done callback, then the loop, and
// whoever holds it last frees it. Short commands such as the log use a sync_result on the stack
// instead. Command words are heap copies, wiped and freed once the api call returns.
constexpr int ROUTE_TOKENS = 600;
constexpr int CMD_MAX_WORDS = 256;
constexpr size_t WORD_MAX = 1023;
constexpr int NODE_MAX_WORDS = 68;
constexpr size_t NODE_TEXT_MAX = 1023;
constexpr size_t VALUE_MAX = 511;
constexpr size_t REQ_DATA_BYTES = 32768;
constexpr size_t REQ_TYPE_MAX = 31;

// One pending reply. It holds the request's id, not a pointer to the request, since it outlives
// the route call. It must start zeroed (calloc), so that body is an empty buffer.
struct late_reply {
    app_ctx *ctx;
    uint64_t id;
    int status;
    qix_out body;
};

// The wipe comes first because it needs the buffer that qix_out_free releases; body.data is null
// when nothing was written.
static void late_free(late_reply *r)
{
    if (r->body.data)
        qix_wipe(r->body.data, r->body.len);
    qix_out_free(&r->body);
    free(r);
}

static void late_run(qix_loop *, void *arg)
{
    late_reply *r = static_cast<late_reply *>(arg);
    // A body that ran out of memory may be cut short, so a fixed text goes out in its place; 22 is
    // its length with the newline.
    if (r->body.failed)
        qix_ctl_reply(r->ctx->ctl, r->id, 500, "{\"error\":\"no memory\"}\n", 22);
    else
        qix_ctl_reply(r->ctx->ctl, r->id, r->status, r->body.data, r->body.len);
    late_free(r);
}

// Handed to the loop beside late_run: releases the record without replying.
static void late_drop(void *arg) { late_free(static_cast<late_reply *>(arg)); }

static void late_post(late_reply *r)
{
    // After a successful post the record belongs to the loop and must not be touched here. When
    // the post is refused, neither callback will own it, so it is freed at once.
    if (qix_loop_post_drop(r->ctx->loop, late_run, late_drop, r) != 0)
        late_free(r);
}

// A null text becomes an empty string, so the "out" member is present in every reply:
// {"code":0,"out":""}.
static void cmd_body(qix_out *o, int code, const char *text)
{
    qix_out_printf(o, "{\"code\":%d,\"out\":", code);
    qix_out_json_str(o, text ? text : "", text ? strlen(text) : 0);
    qix_out_write(o, "}\n", 2);
}

// Engine thread.
static void cmd_done(void *user, int code, const char *text)
{
    late_reply *r = static_cast<late_reply *>(user);
    // The HTTP status tells only that the command ran; its own failure is in the "code" member.
    r->status = 200;
    cmd_body(&r->body, code, text);
    late_post(r);
}

// Done callback of a platform request. The reply text is passed on unchanged with 200, and a null
// reply is what marks a lost connection; the status argument plays no part.
static void request_done(void *arg, int status, const char *reply)
{
    late_reply *r = static_cast<late_reply *>(arg);
    (void)status;
    if (reply) {
        r->status = 200;
        qix_out_write(&r->body, reply, strlen(reply));
    } else {
        r->status = 503;
        qix_out_printf(&r->body, "{\"error\":\"the connection to the platform was lost\"}\n");
    }
    late_post(r);
}

// Result of a command run by run_sync. It can live on the caller's stack only because the done
// callback has finished before that call returns.
struct sync_result {
    int ran;
    int code;
    qix_out text;
};

static void sync_done(void *user, int code, const char *text)
{
    sync_result *s = static_cast<sync_result *>(user);
    s->ran = 1;
    s->code = code;
    qix_out_write(&s->text, text, strlen(text));
}

// Writes the error body and hands the status back, so that a route can end with "return
// error(...)". The message is escaped as JSON, so it may quote user text.
static int error(qix_out *out, int status, const char *message)
{
    qix_out_write(out, "{\"error\":", 9);
    qix_out_json_str(out, message, strlen(message));
    qix_out_write(out, "}\n", 2);
    return status;
}

// Needs n non-null strings, as the wipe measures each with strlen; a partly filled array is passed
// with the count filled so far.
static void free_words(char **words, int n)
{
    for (int i = 0; i < n; i++) {
        qix_wipe(words[i], strlen(words[i]));
        free(words[i]);
    }
}

// Runs words as a command whose reply comes later; the words are wiped and freed.
static int run_late(app_ctx *ctx, const qix_ctl_request *req, char **words, int n, qix_out *out)
{
    late_reply *r = static_cast<late_reply *>(calloc(1, sizeof *r));
    if (!r) {
        free_words(words, n);
        return error(out, 500, "no memory");
    }
    r->ctx = ctx;
    r->id = req->id;
    // From here the callback may run on the engine thread before this call even returns, so ctx
    // and id are set beforehand, and r is not touched again when rc is 0.
    int rc = ctx->api->command(ctx->core, n, words, cmd_done, r);
    free_words(words, n);
    if (rc == 0)
        return 0;
    // The command was not accepted, so the record is still owned here.
    late_free(r);
    return error(out, 503, "qix is stopping");
}

static int parse_body(const qix_ctl_request *req, qix_json_doc *doc, qix_json_tok *toks)
{
    // The empty body is tested first for a reason: app_route then lends an array of a single
    // token, while the parser is told it has ROUTE_TOKENS of them.
    if (req->body_len == 0 || qix_json_parse(doc, req->body, req->body_len, toks, ROUTE_TOKENS) != 0 ||
        toks[0].type != QIX_JSON_OBJ)
        return -1;
    return 0;
}

static int route_cmd(app_ctx *ctx, const qix_ctl_request *req, qix_out *out, qix_json_tok *toks)
{
    if (strcmp(req->method, "POST") != 0)
        return error(out, 405, "POST");
    qix_json_doc doc;
    // Staying at -1 when the body does not parse lets one test below cover a bad body and a
    // missing "argv" alike.
    int arr = -1;
    if (parse_body(req, &doc, toks) == 0)
        arr = qix_json_get(&doc, 0, "argv");
    if (arr < 0 || toks[arr].type != QIX_JSON_ARR || toks[arr].count == 0)
        return error(out, 400, "body: {\"argv\": [\"command\", ...]}");
    int n = toks[arr].count < CMD_MAX_WORDS ? toks[arr].count : CMD_MAX_WORDS;
    char *words[CMD_MAX_WORDS];
    char word[WORD_MAX + 1];
    for (int i = 0; i < n; i++) {
        int t = qix_json_item(&doc, arr, i);
        int len = qix_json_str(&doc, t, word, sizeof word);
        if (len < 0) {
            // Only the i words before this one have been allocated.
            free_words(words, i);
            // A word past the limit is named as such: "strings only" would send its user looking
            // for another fault.
            char why[64];
            snprintf(why, sizeof why, "argv: a word of more than %zu bytes", WORD_MAX);
            return error(out, 400, toks[t].type == QIX_JSON_STR ? why : "argv: strings only");
        }
        // len does not count the closing NUL, which the copy below takes along.
        words[i] = static_cast<char *>(malloc((size_t)len + 1));
        if (!words[i]) {
            free_words(words, i);
            qix_wipe(word, sizeof word);
            return error(out, 500, "no memory");
        }
        memcpy(words[i], word, (size_t)len + 1);
    }
    qix_wipe(word, sizeof word);
    return run_late(ctx, req, words, n, out);
}

static int route_request(app_ctx *ctx, const qix_ctl_request *req, qix_out *out, qix_json_tok *toks)
{
    if (strcmp(req->method, "POST") != 0)
        return error(out, 405, "POST");
    static const char *usage = "body: {\"type\": \"...\", \"data\": \"{...}\", \"proof\": false}";
    qix_json_doc doc;
    char type[REQ_TYPE_MAX + 1];
    // Fewer than one character refuses an empty type as well as a missing one.
    if (parse_body(req, &doc, toks) != 0 || qix_json_get_str(&doc, 0, "type", type, sizeof type) < 1)
        return error(out, 400, usage);
    char *data = static_cast<char *>(malloc(REQ_DATA_BYTES));
    if (!data)
        return error(out, 500, "no memory");
    int dlen = qix_json_get_str(&doc, 0, "data", data, REQ_DATA_BYTES);
    int proof = 0;
    int pt = qix_json_get(&doc, 0, "proof");
    // "data" must be present, though it may be empty; "proof" may be left out and then stays 0,
    // but must be a boolean when given.
    if (dlen < 0 || (pt >= 0 && qix_json_bool(&doc, pt, &proof) != 0)) {
        free(data);
        return error(out, 400, usage);
    }
    late_reply *r = static_cast<late_reply *>(calloc(1, sizeof *r));
    if (!r) {
        qix_wipe(data, REQ_DATA_BYTES);
        free(data);
        return error(out, 500, "no memory");
    }
    r->ctx = ctx;
    r->id = req->id;
    // Empty data goes to the engine as a null pointer. As in run_late, r belongs to request_done
    // once this returns 0.
    int rc = ctx->api->request(ctx->core, type, dlen > 0 ? data : nullptr, proof, request_done, r);
    qix_wipe(data, REQ_DATA_BYTES);
    free(data);
    if (rc == 0)
        return 0;
    late_free(r);
    // -1 means the request itself was refused, which trying again will not change; another
    // non-zero result is reported as 503.
    if (rc == -1)
        return error(out, 403, "not a request the command line may send (or bad data)");
    return error(out, 503, "not connected to the platform yet");
}

// Puts extra members in front of those of the engine's status by writing a "{" of its own, then
// the members, then the engine's text without its first character. For {"a":1}, of length 7, the
// last write is the 6 bytes "a":1}. Each added member must therefore end with a comma.
static int route_status(app_ctx *ctx, qix_out *out)
{
    char *doc = ctx->api->status_json(ctx->core);
    size_t len = doc ? strlen(doc) : 0;
    const char *p = doc ? doc + 1 : nullptr;
    while (p && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r'))
        p++;
    // An empty object gets no extra members: their last comma would have nothing after it, and the
    // JSON would be invalid.
    if (!doc || doc[0] != '{' || *p == '}') {
        qix_out_write(out, "{}\n", 3);
    } else {
        qix_out_write(out, "{", 1);
        svc_status_member(out);
        files_status_member(ctx->files, out);
        if (ctx->status_members)
            ctx->status_members(ctx, out);
        qix_out_write(out, doc + 1, len - 1);
    }
    if (doc)
        ctx->api->free_str(doc);
    return 200;
}

// Cuts the peers array out of the status text without parsing it. This relies on "sessions"
// following "peers" directly, with no blanks between; if the engine's layout changes, the answer
// becomes an empty list.
static int route_nodes_get(app_ctx *ctx, qix_out *out)
{
    char *doc = ctx->api->status_json(ctx->core);
    const char *start = doc ? strstr(doc, "\"peers\":") : nullptr;
    const char *end = start ? strstr(start, "],\"sessions\"") : nullptr;
    qix_out_write(out, "{\"nodes\":", 9);
    // "peers": is 8 characters long, and end + 1 takes in the closing bracket. In
    // "peers":[1],"sessions" the bracket is at offset 10, so 10 + 1 - 8 = 3 bytes, [1], are
    // written.
    if (start && end)
        qix_out_write(out, start + 8, (size_t)(end + 1 - (start + 8)));
    else
        qix_out_write(out, "[]", 2);
    qix_out_write(out, "}\n", 2);
    if (doc)
        ctx->api->free_str(doc);
    return 200;
}

// A body {"MEMBER": "text", "save": BOOL} ("save" true when absent): the text's length, or -1
// when the body is not of that form.
static int text_and_save(const qix_ctl_request *req, qix_json_tok *toks, const char *member,
                         char *text, size_t size, int *save)
{
    qix_json_doc doc;
    *save = 1;
    if (parse_body(req, &doc, toks) != 0)
        return -1;
    int len = qix_json_get_str(&doc, 0, member, text, size);
    int sv = qix_json_get(&doc, 0, "save");
    // An absent "save" keeps the default of 1; one that is present but no boolean fails the whole
    // body.
    if (len < 0 || (sv >= 0 && qix_json_bool(&doc, sv, save) != 0))
        return -1;
    return len;
}

static int route_nodes_post(app_ctx *ctx, const qix_ctl_request *req, qix_out *out,
                            qix_json_tok *toks)
{
    char text[NODE_TEXT_MAX + 1];
    int save;
    if (text_and_save(req, toks, "node", text, sizeof text, &save) < 1)
        return error(out, 400,
                     "body: {\"node\": \"NUMBER|NAME|HOST:PORT [-p PW] [-L ...]\", \"save\": true}");
    // Room for "node" and "add", NODE_MAX_WORDS words of the text, and "--temp": 2 + 68 + 1 = 71.
    // The loop stops at 70 so that "--temp" still fits.
    char *words[NODE_MAX_WORDS + 3];
    int n = 0;
    const char *fixed[] = {"node", "add"};
    for (const char *w : fixed)
        words[n++] = strdup(w);
    // Splits at blanks and tabs only; quotes mean nothing here. "7  -p x" gives node add 7 -p x,
    // and blanks at the end add no word.
    for (char *p = text; *p && n < NODE_MAX_WORDS + 2;) {
        while (*p == ' ' || *p == '\t')
            p++;
        char *w = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (p > w)
            words[n++] = strndup(w, (size_t)(p - w));
    }
    if (!save)
        words[n++] = strdup("--temp");
    // The text can hold a pairing password; from here on only the copies in words have it.
    qix_wipe(text, sizeof text);
    // The copies are checked together here. free_words cannot clean up after a failure, since it
    // would call strlen on the null entry.
    for (int i = 0; i < n; i++)
        if (!words[i]) {
            for (int j = 0; j < n; j++)
                if (words[j])
                    free(words[j]);
            return error(out, 500, "no memory");
        }
    return run_late(ctx, req, words, n, out);
}

// The percent-decoded path text into out (at most size - 1 bytes): 0; -1 for a '%' without two
// hex digits, a decoded NUL or control byte (below 0x20, or 0x7f), or a text too long.
static int path_decode(const char *in, char *out, size_t size)
{
    return qix_text_pct_decode(in, strlen(in), out, size) < 0 ? -1 : 0;
}

static int route_nodes_del(app_ctx *ctx, const qix_ctl_request *req, const char *raw, qix_out *out)
{
    char name[WORD_MAX + 1];
    if (!*raw || path_decode(raw, name, sizeof name) != 0)
        return error(out, 400, "node name: percent-encoded text without control characters");
    char v[8];
    const char *p = qix_ctl_param(req->query, "forget", v, sizeof v);
    // Only the exact value 1 asks for --forget; without it the fourth word stays null and n leaves
    // it out.
    int forget = p && strcmp(v, "1") == 0;
    char *words[4] = {strdup("node"), strdup("del"), strdup(name), forget ? strdup("--forget") : nullptr};
    int n = forget ? 4 : 3;
    for (int i = 0; i < n; i++)
        if (!words[i]) {
            // All four entries are set, and free accepts the null ones.
            for (int j = 0; j < 4; j++)
                free(words[j]);
            return error(out, 500, "no memory");
        }
    return run_late(ctx, req, words, n, out);
}

static int route_config_put(app_ctx *ctx, const qix_ctl_request *req, const char *key,
                            qix_out *out, qix_json_tok *toks)
{
    char value[VALUE_MAX + 1];
    int save;
    // Less than 0, not less than 1: an empty value is a valid setting.
    if (text_and_save(req, toks, "value", value, sizeof value, &save) < 0)
        return error(out, 400, "body: {\"value\": \"...\", \"save\": true}");
    char err[300] = "";
    int rc = ctx->api->config_set(ctx->core, key, value, save, err, sizeof err);
    qix_wipe(value, sizeof value);
    if (rc < 0)
        return error(out, 400, err[0] ? err : "failed");
    // A result of 0 is reported as live, a positive one as accepted but not live.
    qix_out_printf(out, "{\"ok\":true,\"live\":%s}\n", rc == 0 ? "true" : "false");
    return 200;
}

// A command whose done callback has run by the time the call returns.
static int run_sync(app_ctx *ctx, int argc, const char *const *argv, sync_result *s)
{
    return ctx->api->command(ctx->core, argc, const_cast<const char *const *>(argv), sync_done, s);
}

static int route_log(app_ctx *ctx, const qix_ctl_request *req, qix_out *out)
{
    char n[12];
    // The count stays text and is passed on as the command's own word; 100 is used when the query
    // has none.
    if (!qix_ctl_param(req->query, "n", n, sizeof n))
        strcpy(n, "100");
    const char *words[] = {"log", "-n", n};
    sync_result s{};
    run_sync(ctx, 3, words, &s);
    qix_out_write(out, "{\"lines\":", 9);
    // The buffer is null if the command wrote nothing, hence the empty string.
    qix_out_json_str(out, s.text.data ? s.text.data : "", s.text.len);
    qix_out_write(out, "}\n", 2);
    qix_out_free(&s.text);
    return 200;
}

static int route_stop(app_ctx *ctx, qix_out *out)
{
    const char *words[] = {"stop"};
    sync_result s{};
    run_sync(ctx, 1, words, &s);
    // The command's output is not part of the reply, but its buffer still has to be released.
    qix_out_free(&s.text);
    qix_out_write(out, "{\"ok\":true}\n", 12);
    return 200;
}

// The file routes see each request first, and a negative result means the path is not theirs. Of
// the routes below, cmd and request check the method themselves and answer 405; the others match
// path and method together, so a wrong method ends in 404.
static int route(app_ctx *ctx, const qix_ctl_request *req, qix_out *out, qix_json_tok *toks)
{
    const char *m = req->method;
    const char *path = req->path;
    int files = ctx->files ? files_route(ctx->files, req, out) : -1;
    if (files >= 0)
        return files;
    if (strcmp(path, "/v1/cmd") == 0)
        return route_cmd(ctx, req, out, toks);
    if (strcmp(path, "/v1/request") == 0)
        return route_request(ctx, req, out, toks);
    if (strcmp(path, "/v1/status") == 0 && strcmp(m, "GET") == 0)
        return route_status(ctx, out);
    if (strcmp(path, "/v1/nodes") == 0 && strcmp(m, "GET") == 0)
        return route_nodes_get(ctx, out);
    if (strcmp(path, "/v1/nodes") == 0 && strcmp(m, "POST") == 0)
        return route_nodes_post(ctx, req, out, toks);
    // 10 is the length of "/v1/nodes/", so the handler gets the name still percent-encoded:
    // "/v1/nodes/my%20pc" passes on "my%20pc".
    if (strncmp(path, "/v1/nodes/", 10) == 0 && strcmp(m, "DELETE") == 0)
        return route_nodes_del(ctx, req, path + 10, out);
    if (strcmp(path, "/v1/config") == 0 && strcmp(m, "GET") == 0) {
        // The engine allocates this text, so it goes back through free_str, not free.
        char *doc = ctx->api->config_json(ctx->core);
        if (doc)
            qix_out_write(out, doc, strlen(doc));
        else
            qix_out_write(out, "{}\n", 3);
        if (doc)
            ctx->api->free_str(doc);
        return 200;
    }
    if (strncmp(path, "/v1/config/", 11) == 0 && strcmp(m, "PUT") == 0)
        return route_config_put(ctx, req, path + 11, out, toks);
    if (strcmp(path, "/v1/log") == 0 && strcmp(m, "GET") == 0)
        return route_log(ctx, req, out);
    if (strcmp(path, "/v1/stop") == 0 && strcmp(m, "POST") == 0)
        return route_stop(ctx, out);
    return error(out, 404, "no such route");
}

int app_route(void *arg, const qix_ctl_request *req, qix_out *out)
{
    app_ctx *ctx = static_cast<app_ctx *>(arg);
    qix_json_tok *toks = nullptr;
    // The large token array is allocated only for requests with a body; the others share one
    // static token per thread, which parse_body never reads.
    if (req->body_len > 0) {
        toks = static_cast<qix_json_tok *>(calloc(ROUTE_TOKENS, sizeof *toks));
        if (!toks)
            return error(out, 500, "no memory");
    } else {
        static thread_local qix_json_tok none[1];
        toks = none;
    }
    int status = route(ctx, req, out, toks);
    // Must be the same test as the one that chose the array, or the static token would be passed
    // to free. Freeing is right even when the reply comes later, as the handlers copy what they
    // need out of the body.
    if (req->body_len > 0)
        free(toks);
    return status;
}
