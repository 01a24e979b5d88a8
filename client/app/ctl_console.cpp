// The web console's own listener: an IPv4 loopback address and port chosen at random when the
// daemon starts, so that its origin is new on every run. Whatever another user put in the
// browser at an earlier origin (the control address while qix was down, or an earlier run's
// console address once that run ended: a page, a service worker, a year-cached script) belongs to
// that origin and is never consulted here. There:
//   1. only connections of this process's user or root are served (the kernel names the owner of
//      the peer's socket at the accept), and a request that a page of another origin sent
//      (its Origin header says so) is refused;
//   2. the console's files are served under a path of this run ("/RUN/", random), so that no
//      cached copy of an earlier run's path is ever asked for;
//   3. the page trades the one-time code of its address at POST /v1/web-session for a web session
//      credential and the run's proof, and every other route needs that credential; the control
//      token does not count here.
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "ctl.h"
#include "ctl_internal.h"
#include "httpd.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/sys.h"

constexpr int CONSOLE_BACKLOG = 16;
constexpr int CONSOLE_BIND_TRIES = 8;
constexpr size_t RUN_BYTES = 16;
constexpr size_t WEB_PLAIN_MAX = 16u << 20; // a file decompressed for a client without gzip
constexpr size_t ORIGIN_MAX = 127;
constexpr size_t AUTH_MAX = 255;

static const char CSP[] =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'\r\nX-Frame-Options: DENY\r\n";

// Whether Accept-Encoding takes gzip: an item "gzip" (or "x-gzip", or "*") whose q is not 0.
static bool takes_gzip(const qix_http_request *req)
{
    char ae[256];
    if (!qix_http_header(req, "Accept-Encoding", ae, sizeof ae))
        return false;
    char *save = nullptr;
    for (char *item = strtok_r(ae, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        while (*item == ' ' || *item == '\t')
            item++;
        char *params = strchr(item, ';');
        if (params)
            *params++ = 0;
        size_t n = strlen(item);
        while (n > 0 && (item[n - 1] == ' ' || item[n - 1] == '\t'))
            item[--n] = 0;
        if (strcasecmp(item, "gzip") != 0 && strcasecmp(item, "x-gzip") != 0 && strcmp(item, "*") != 0)
            continue;
        const char *q = params ? strstr(params, "q=") : nullptr;
        if (!q || strtod(q + 2, nullptr) > 0)
            return true;
    }
    return false;
}

static void send_file(qix_http_conn *c, const qix_web_file *f, bool gzip_ok)
{
    std::vector<uint8_t> plain;
    bool inflate = f->gzip && !gzip_ok;
    if (inflate && qix_gunzip(f->data, f->size, &plain, WEB_PLAIN_MAX) != 0) {
        qix_http_error(c, 500, "a web console file does not decompress");
        return;
    }
    char extra[640];
    int assets = strncmp(f->path, "/assets/", 8) == 0;
    snprintf(extra, sizeof extra, "%sCache-Control: %s\r\n%s",
             !f->gzip ? "" : inflate ? "Vary: Accept-Encoding\r\n"
                                     : "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n",
             assets ? "public, max-age=31536000, immutable" : "no-store", CSP);
    if (inflate)
        qix_http_send(c, 200, f->ctype, extra, plain.data(), plain.size());
    else
        qix_http_send(c, 200, f->ctype, extra, f->data, f->size);
}

void ctl_console_note(qix_http_conn *c)
{
    static const char NOTE[] =
        "<!doctype html><meta charset=utf-8><title>qix</title><p>The qix web console opens with "
        "<code>qix web</code>: its address is new every time qix starts.</p>\n";
    qix_http_send(c, 200, "text/html; charset=utf-8",
                  "Cache-Control: no-store\r\nContent-Security-Policy: default-src 'none'\r\n"
                  "X-Frame-Options: DENY\r\n",
                  NOTE, sizeof NOTE - 1);
}

static void send_wiped(ctl_listener *l, qix_http_conn *c, qix_out *o)
{
    ctl_send_out(l, c, 200, o);
    if (o->data)
        qix_wipe(o->data, o->len);
    qix_out_free(o);
}

// POST /v1/web-session {"code":CODE}: the page's one-time code for a session credential.
static void web_session(ctl_listener *l, qix_http_conn *c, const qix_http_request *req)
{
    if (strcmp(req->method, "POST") != 0) {
        qix_http_error(c, 405, "POST");
        return;
    }
    qix_json_tok toks[8];
    qix_json_doc doc;
    char code[64] = "", session[64];
    if (req->body_len == 0 ||
        qix_json_parse(&doc, req->body, (size_t)req->body_len, toks, 8) != 0 ||
        toks[0].type != QIX_JSON_OBJ || qix_json_get_str(&doc, 0, "code", code, sizeof code) < 1) {
        qix_http_error(c, 400, "body: {\"code\": \"...\"}");
        return;
    }
    int rc = ctl_web_trade(l->web, code, session, sizeof session);
    qix_wipe(code, sizeof code);
    if (rc != 0) {
        qix_http_error(c, 403, "this console address was used already or is over a minute old: "
                               "open the console again with qix web");
        return;
    }
    qix_out o{};
    qix_out_printf(&o, "{\"session\":\"%s\",\"proof\":\"%s\"}\n", session, ctl_web_proof(l->web));
    qix_wipe(session, sizeof session);
    send_wiped(l, c, &o);
}

void ctl_web_code_route(ctl_listener *l, qix_http_conn *c, const qix_http_request *req,
                        const char *query)
{
    qix_out o{};
    char code[64];
    if (strcmp(req->method, "POST") == 0) {
        if (!l->console[0]) {
            qix_http_error(c, 503, "the web console is not open in this qix (see its log)");
            return;
        }
        if (ctl_web_code(l->web, code, sizeof code) != 0) {
            qix_http_error(c, 500, "no memory");
            return;
        }
        qix_out_printf(&o, "{\"code\":\"%s\",\"ttl_ms\":%lld,\"console\":\"%s\"}\n", code,
                       (long long)ctl_web_code_ms(l->web), l->console_url);
    } else if (strcmp(req->method, "GET") == 0 && qix_ctl_param(query, "code", code, sizeof code)) {
        int state = ctl_web_code_state(l->web, code);
        qix_out_printf(&o, "{\"pending\":%s,\"taken\":%s}\n",
                       state == CTL_CODE_WAITING ? "true" : "false",
                       state == CTL_CODE_TAKEN ? "true" : "false");
    } else {
        qix_http_error(c, 405, "POST, or GET with ?code=");
        return;
    }
    qix_wipe(code, sizeof code);
    send_wiped(l, c, &o);
}

// The file of a path under this run's prefix; null when there is none.
static const qix_web_file *file_of(const ctl_listener *l, const char *path)
{
    size_t rl = strlen(l->run);
    if (path[0] != '/' || strncmp(path + 1, l->run, rl) != 0 || path[rl + 1] != '/')
        return nullptr;
    const char *rest = path + rl + 1;
    const char *want = strcmp(rest, "/") == 0 ? "/index.html" : rest;
    for (int i = 0; i < l->nfiles; i++)
        if (strcmp(l->files[i].path, want) == 0)
            return &l->files[i];
    return nullptr;
}

void ctl_console_handle(ctl_listener *l, qix_http_conn *c, const qix_http_request *req,
                        const char *query)
{
    long uid = qix_http_owner(c);
    if (uid != 0 && uid != (long)geteuid()) {
        qix_http_error(c, 403, "the web console serves only the user qix runs as");
        return;
    }
    char origin[ORIGIN_MAX + 1], own[sizeof l->console + 8];
    snprintf(own, sizeof own, "http://%s", l->console);
    if (qix_http_header(req, "Origin", origin, sizeof origin) && strcmp(origin, own) != 0) {
        qix_http_error(c, 403, "Origin is not the console");
        return;
    }
    const char *path = req->target;
    if ((strcmp(req->method, "GET") == 0 || strcmp(req->method, "HEAD") == 0) &&
        strncmp(path, "/v1/", 4) != 0) {
        const qix_web_file *f = file_of(l, path);
        if (f)
            send_file(c, f, takes_gzip(req));
        else
            qix_http_error(c, 404, "no such file");
        return;
    }
    if (strcmp(path, "/v1/web-session") == 0) {
        web_session(l, c, req);
        return;
    }
    char auth[AUTH_MAX + 1];
    bool ok = qix_http_header(req, "Authorization", auth, sizeof auth) &&
              strncmp(auth, "Bearer ", 7) == 0 && ctl_web_session_ok(l->web, auth + 7);
    qix_wipe(auth, sizeof auth);
    if (!ok) {
        qix_http_error(c, 401, "missing or wrong session (open the console with qix web)");
        return;
    }
    if (strcmp(path, "/v1/web-code") == 0) {
        ctl_web_code_route(l, c, req, query);
        return;
    }
    ctl_route_call(l, c, req, query, nullptr);
}

// Binds a listening socket on a random 127.A.B.C with a port the kernel chooses; -1 when no try
// succeeds.
static int bind_random(char *addr, size_t size)
{
    for (int i = 0; i < CONSOLE_BIND_TRIES; i++) {
        uint8_t r[3];
        qix_random(r, sizeof r);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000000u | (uint32_t)r[0] << 16 | (uint32_t)r[1] << 8 |
                                  (uint32_t)(1 + r[2] % 254));
        int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
        if (fd < 0)
            return -1;
        // Address reuse as at the control address. Whoever binds this address once the run has
        // ended gets no tab's trust: a tab checks the run's proof in every answer.
        int one = 1;
        socklen_t len = sizeof a;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(fd, CONSOLE_BACKLOG) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
            uint32_t ip = ntohl(a.sin_addr.s_addr);
            snprintf(addr, size, "127.%u.%u.%u:%u", (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
                     ntohs(a.sin_port));
            return fd;
        }
        qix_sock_close(fd);
    }
    return -1;
}

int qix_ctl_console(ctl_listener *l, char *err, size_t err_size)
{
    char addr[sizeof l->console];
    int fd = bind_random(addr, sizeof addr);
    if (fd < 0) {
        snprintf(err, err_size, "control: cannot listen for the web console on 127.0.0.0/8: %s",
                 qix_sock_strerror());
        return -1;
    }
    if (qix_httpd_add(l->server, fd, CTL_SOCK_CONSOLE) != 0) {
        qix_sock_close(fd);
        snprintf(err, err_size, "control: no memory");
        return -1;
    }
    uint8_t raw[RUN_BYTES];
    char text[4 * ((RUN_BYTES + 2) / 3) + 1];
    qix_random(raw, sizeof raw);
    qix_b64url_encode(raw, sizeof raw, text);
    memcpy(l->run, text, CTL_RUN_CHARS); // 16 bytes make 22 characters
    l->run[CTL_RUN_CHARS] = 0;
    snprintf(l->console, sizeof l->console, "%s", addr);
    snprintf(l->console_url, sizeof l->console_url, "http://%s/%s/", l->console, l->run);
    return 0;
}

const char *qix_ctl_console_url(const ctl_listener *l)
{
    return l ? l->console_url : "";
}
