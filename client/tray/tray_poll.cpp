// One poll of the daemon:
//   1. while no credential is known, learn the console's address of this run and a one-time
//      code from "qix web --no-open --no-start" (at most once in 10 s; exit status 3 means qix
//      never ran here) and trade the code there for a web session credential (then whether the
//      daemon has a platform configured, from its status text); the tray asks the console's
//      address from then on;
//   2. GET /v1/status with it: not 200 is "not running", and a 401 (a new daemon), nobody at
//      the address (that run ended) or a credential learned over 30 s ago is forgotten, so that
//      a later poll learns one again;
//   3. the status members, then GET /v1/nodes for the mapping lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "ctl.h"
#include "platform/json.h"
#include "platform/text.h"
#include "tray.h"

constexpr size_t WEB_OUT_BYTES = 1024;
constexpr size_t TOKEN_SEARCH_CHARS = 128;
constexpr int REPLY_TOKENS = 16384; // a daemon with a few hundred forwards; a longer reply gets more
static const char WEB_PREFIX[] = "web console: http://";
static const char CODE_MARK[] = "/#code=";
static const char DIRECT_LINE[] = "server:  none (direct connections only)";

static void forget(tray_core *t)
{
    qix_wipe(t->token, sizeof t->token);
    t->addr[0] = 0;
    t->direct = 0;
}

// The code for a session credential into t->token; 0, or -1.
static int trade(tray_core *t, const char *code)
{
    char body[128];
    snprintf(body, sizeof body, "{\"code\":\"%s\"}", code);
    qix_out reply{};
    int st = qix_ctl_http(t->addr, "", "POST", "/v1/web-session", body, &reply, TRAY_HTTP_MS);
    qix_wipe(body, sizeof body);
    qix_json_tok toks[8];
    qix_json_doc doc;
    int rc = st == 200 && reply.data &&
                     qix_json_parse(&doc, reply.data, reply.len, toks, 8) == 0 &&
                     toks[0].type == QIX_JSON_OBJ &&
                     qix_json_get_str(&doc, 0, "session", t->token, sizeof t->token) > 0
                 ? 0
                 : -1;
    if (reply.data)
        qix_wipe(reply.data, reply.len);
    qix_out_free(&reply);
    if (rc != 0)
        qix_wipe(t->token, sizeof t->token);
    return rc;
}

// Whether the daemon says in its status text that it has no platform configured.
static int ask_direct(const tray_core *t)
{
    qix_out reply{};
    int st = qix_ctl_http(t->addr, t->token, "POST", "/v1/cmd", "{\"argv\":[\"status\"]}",
                          &reply, TRAY_HTTP_MS);
    int direct = 0;
    qix_json_tok toks[8];
    qix_json_doc doc;
    if (st == 200 && reply.data && qix_json_parse_reply(&doc, reply.data, reply.len, toks, 8) == 0 &&
        toks[0].type == QIX_JSON_OBJ) {
        std::vector<char> text(reply.len + 1);
        if (qix_json_get_str(&doc, 0, "out", text.data(), text.size()) >= 0)
            direct = strstr(text.data(), DIRECT_LINE) != nullptr;
    }
    qix_out_free(&reply);
    return direct;
}

// Takes the address and a code from the output of "web" and trades the code; 0, or the state
// to show.
static int learn_from(tray_core *t, const char *out, int rc)
{
    if (rc == 3)
        return TRAY_NEVER;
    if (rc != 0)
        return TRAY_DOWN;
    const char *a = strstr(out, WEB_PREFIX);
    if (!a)
        return TRAY_DOWN;
    a += sizeof WEB_PREFIX - 1;
    // "web console: http://IP:PORT/RUN/#code=CODE": the console's address of this run.
    const char *mark = strstr(a, CODE_MARK);
    if (!mark || (size_t)(mark - a) > TOKEN_SEARCH_CHARS)
        return TRAY_DOWN;
    const char *tok = mark + sizeof CODE_MARK - 1;
    size_t tlen = strcspn(tok, "\r\n &");
    size_t alen = strcspn(a, "/");
    char code[64];
    if (alen == 0 || alen >= sizeof t->addr || tlen == 0 || tlen >= sizeof code)
        return TRAY_DOWN;
    memcpy(t->addr, a, alen);
    t->addr[alen] = 0;
    memcpy(code, tok, tlen);
    code[tlen] = 0;
    int traded = trade(t, code);
    qix_wipe(code, sizeof code);
    if (traded != 0) {
        forget(t);
        return TRAY_DOWN;
    }
    t->direct = ask_direct(t);
    return 0;
}

// A string member cut to size - 1 bytes on a character boundary; "" when absent or not a string.
static void text_of(const qix_json_doc *doc, int obj, const char *key, char *out, size_t size)
{
    char buf[1024];
    out[0] = 0;
    if (qix_json_get_str(doc, obj, key, buf, sizeof buf) >= 0)
        tray_cut(out, size, buf, size - 1);
}

// A reply as long as the daemon made it: a value takes a byte and a separator at least, so
// half its length in tokens (and a few) always suffices.
static bool parse(const qix_out *body, qix_json_doc *doc, std::vector<qix_json_tok> &toks)
{
    if (!body->data || body->len / 2 + 2 > (size_t)INT32_MAX)
        return false;
    if (toks.size() < body->len / 2 + 2)
        toks.resize(body->len / 2 + 2);
    return qix_json_parse_reply(doc, body->data, body->len, toks.data(), (int)toks.size()) == 0 &&
           doc->toks[0].type == QIX_JSON_OBJ;
}

static void read_status(const tray_core *t, const qix_json_doc *doc, tray_state *st)
{
    int online = 0;
    int tok = qix_json_get(doc, 0, "online");
    if (tok >= 0)
        qix_json_bool(doc, tok, &online);
    st->state = online ? TRAY_ONLINE : TRAY_RUNNING;
    int64_t server = 0;
    if (qix_json_get_int(doc, 0, "server", 0, 65535, &server) == 0)
        st->server = (int)server;
    text_of(doc, 0, "account", st->account, sizeof st->account);
    text_of(doc, 0, "account_login", st->login, sizeof st->login);
    text_of(doc, 0, "number", st->number, sizeof st->number);
    text_of(doc, 0, "version", st->version, sizeof st->version);
    text_of(doc, 0, "service", st->service, sizeof st->service);
    int files = qix_json_get(doc, 0, "files");
    if (files >= 0 && doc->toks[files].type == QIX_JSON_OBJ) {
        st->files = 1;
        int users = qix_json_get(doc, files, "users");
        for (int i = 0, it; t->user[0] && (it = qix_json_item(doc, users, i)) >= 0; i++)
            if (qix_json_eq(doc, it, t->user))
                st->files_user = 1;
    }
    int sessions = qix_json_get(doc, 0, "sessions");
    if (sessions >= 0 && doc->toks[sessions].type == QIX_JSON_ARR)
        st->sessions = doc->toks[sessions].count;
}

static void read_nodes(const qix_json_doc *doc, tray_state *st)
{
    int nodes = qix_json_get(doc, 0, "nodes");
    for (int i = 0, node; (node = qix_json_item(doc, nodes, i)) >= 0; i++) {
        char name[48];
        text_of(doc, node, "label", name, sizeof name);
        if (!name[0])
            text_of(doc, node, "name", name, sizeof name);
        int maps = qix_json_get(doc, node, "mappings");
        for (int k = 0, m; (m = qix_json_item(doc, maps, k)) >= 0; k++) {
            int at = st->mappings++;
            if (at >= TRAY_MAX_LINES)
                continue;
            char kind[16], proto[8], listen[64], target[100], spec[200], status[64];
            text_of(doc, m, "kind", kind, sizeof kind);
            text_of(doc, m, "proto", proto, sizeof proto);
            text_of(doc, m, "listen_host", listen, sizeof listen);
            text_of(doc, m, "target_host", target, sizeof target);
            text_of(doc, m, "spec", spec, sizeof spec);
            text_of(doc, m, "status", status, sizeof status);
            tray_mapping map{kind, proto, listen[0] ? listen : "127.0.0.1", target, spec, status,
                             0, 0};
            qix_json_get_int(doc, m, "port", 0, 65535, &map.port);
            qix_json_get_int(doc, m, "target_port", 0, 65535, &map.target_port);
            tray_mapping_line(name, &map, st->lines[at], sizeof st->lines[at]);
        }
    }
}

void tray_poll(tray_core *t, tray_state *st)
{
    memset(st, 0, sizeof *st);
    st->began_ms = tray_ms();
    if (!t->token[0]) {
        int64_t now = tray_ms();
        if (t->web_ms && now - t->web_ms < TRAY_WEB_AGAIN_MS) {
            st->state = t->web_state;
            return;
        }
        char out[WEB_OUT_BYTES];
        int rc = tray_qix(t, out, sizeof out, "web", "--no-open", "--no-start");
        t->web_ms = now ? now : 1;
        t->web_state = learn_from(t, out, rc);
        qix_wipe(out, sizeof out);
        if (t->web_state != 0) {
            st->state = t->web_state;
            return;
        }
    }
    qix_out body{};
    int code = qix_ctl_http(t->addr, t->token, "GET", "/v1/status", nullptr, &body, TRAY_HTTP_MS);
    if (code != 200) {
        qix_out_free(&body);
        st->state = TRAY_DOWN;
        // Nobody at the console's address: that run has ended (the next one has another
        // address), so it is learned again once "web" may run.
        if (code == 401 || code == -1 || tray_ms() - t->web_ms > TRAY_FORGET_MS) {
            forget(t);
            if (code == 401)
                t->web_ms = 0; // a new daemon: learn a credential at the next poll
        }
        return;
    }
    std::vector<qix_json_tok> toks(REPLY_TOKENS);
    qix_json_doc doc;
    if (!parse(&body, &doc, toks)) {
        qix_out_free(&body);
        st->state = TRAY_RUNNING;
        return;
    }
    read_status(t, &doc, st);
    st->direct = st->state == TRAY_RUNNING && t->direct;
    qix_out_free(&body);
    code = qix_ctl_http(t->addr, t->token, "GET", "/v1/nodes", nullptr, &body, TRAY_HTTP_MS);
    if (code == 200 && parse(&body, &doc, toks))
        read_nodes(&doc, st);
    qix_out_free(&body);
}

void tray_after_action(tray_core *t) { t->web_ms = 0; }

int tray_open_console(const tray_core *t, const char *page, char *msg, size_t size)
{
    static const char FAIL[] = "打开控制台失败";
    qix_web_ticket ticket;
    qix_out err{};
    int rc = t->token[0] ? qix_web_code(t->addr, t->token, &ticket, &err) : -2;
    if (rc == 0)
        rc = qix_web_open(&ticket, t->addr, t->token, page, &err);
    qix_wipe(&ticket, sizeof ticket);
    if (rc == 0)
        snprintf(msg, size, "%s", "");
    else
        snprintf(msg, size, "%s\n%s", FAIL,
                 err.data ? err.data : rc == -1 ? "qix 未运行" : "没有控制台的凭据");
    if (size) { // the reason's own line end is not shown
        size_t len = strlen(msg);
        while (len > 0 && msg[len - 1] == '\n')
            msg[--len] = 0;
    }
    qix_out_free(&err);
    return rc == 0 ? 0 : -1;
}
