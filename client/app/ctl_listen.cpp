// The daemon's side of the control interface: the token file, the listener and the checks that
// stand in front of every route:
//   1. Host must name the control address (or localhost with its port): no DNS rebinding;
//   2. web console files are served without a token, and the page trades the one-time code of
//      its address for a web session credential (ctl_web.cpp) without one;
//   3. everything else needs "Authorization: Bearer TOKEN" with the control token or a web
//      session credential, compared in constant time;
//   4. the route answers now (a status) or later (0, then qix_ctl_reply with the request id).
#include "ctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "httpd.h"
#include "node/core/node.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/sys.h"

constexpr int CTL_BACKLOG = 16;
constexpr size_t HOST_MAX = 127;
constexpr size_t AUTH_MAX = 255;
constexpr size_t TOKEN_RANDOM_BYTES = 32;

// One local user holds at most half the places: a flood of connections from another user
// leaves the rest to the daemon's own users.
static const qix_httpd_limits CTL_LIMITS = {32, 65536, 10000, 30000, 10000, 1, 0, 16};

struct ctl_listener {
    qix_httpd *server;
    char address[QIX_CTL_ADDR_MAX + 1];
    char port[8];
    char token[QIX_CTL_TOKEN_MAX + 1];
    qix_ctl_route route;
    void *route_ctx;
    const qix_web_file *files;
    int nfiles;
    const char *cred_path; // the one path where cred_who's tokens count
    qix_ctl_cred_fn cred_who;
    void *cred_ctx;
    ctl_web_creds *web;    // the web console's codes and sessions
};

int qix_ctl_token(const char *path, int create, char *out, size_t out_size)
{
    if (out_size == 0)
        return -1;
    out[0] = 0;
    char *text = nullptr;
    long n = qix_file_read(path, &text);
    if (n > 0) {
        size_t len = (size_t)n;
        while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\r' ||
                           text[len - 1] == '\n' || text[len - 1] == '\v' || text[len - 1] == '\f'))
            len--;
        size_t copy = len < out_size - 1 ? len : out_size - 1;
        memcpy(out, text, copy);
        out[copy] = 0;
        qix_wipe(text, (size_t)n);
        free(text);
        if (qix_file_exposed(path) == 1)
            QIX_LOGW("%s is readable by other users, and whoever reads it commands qix: chmod "
                     "600 %s",
                     path, path);
        return len >= QIX_CTL_TOKEN_MIN && copy == len ? 0 : -1;
    }
    free(text);
    if (!create || out_size < 45)
        return -1;
    uint8_t raw[TOKEN_RANDOM_BYTES];
    qix_random(raw, sizeof raw);
    qix_b64url_encode(raw, sizeof raw, out);
    qix_wipe(raw, sizeof raw);
    char line[64];
    int len = snprintf(line, sizeof line, "%s\n", out);
    int rc = qix_file_write(path, line, (size_t)len, 0600);
    qix_wipe(line, sizeof line);
    if (rc != 0) {
        qix_wipe(out, out_size);
        return -1;
    }
    return 0;
}

static int token_ok(const ctl_listener *l, const char *auth)
{
    if (strncmp(auth, "Bearer ", 7) != 0)
        return 0;
    const char *given = auth + 7;
    size_t len = strlen(l->token);
    if (len == 0 || strlen(given) != len)
        return 0;
    uint8_t diff = 0;
    for (size_t i = 0; i < len; i++)
        diff |= (uint8_t)(given[i] ^ l->token[i]);
    return diff == 0;
}

constexpr size_t WEB_PLAIN_MAX = 16u << 20; // a file decompressed for a client without gzip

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
    snprintf(extra, sizeof extra,
             "%sCache-Control: %s\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; "
             "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
             "frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\nX-Frame-Options: "
             "DENY\r\n",
             !f->gzip ? "" : inflate ? "Vary: Accept-Encoding\r\n"
                                     : "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n",
             assets ? "public, max-age=31536000, immutable" : "no-store");
    if (inflate)
        qix_http_send(c, 200, f->ctype, extra, plain.data(), plain.size());
    else
        qix_http_send(c, 200, f->ctype, extra, f->data, f->size);
}

static void send_json(qix_http_conn *c, int status, const qix_out *o)
{
    if (o->failed)
        qix_http_error(c, 500, "no memory");
    else
        qix_http_send(c, status, "application/json", "Cache-Control: no-store\r\n", o->data, o->len);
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
    qix_out_printf(&o, "{\"session\":\"%s\"}\n", session);
    qix_wipe(session, sizeof session);
    send_json(c, 200, &o);
    if (o.data)
        qix_wipe(o.data, o.len);
    qix_out_free(&o);
}

// /v1/web-code: POST makes a one-time code; GET ?code=CODE says whether it still waits.
static void web_code(ctl_listener *l, qix_http_conn *c, const qix_http_request *req,
                     const char *query)
{
    qix_out o{};
    char code[64];
    if (strcmp(req->method, "POST") == 0) {
        if (ctl_web_code(l->web, code, sizeof code) != 0) {
            qix_http_error(c, 500, "no memory");
            return;
        }
        qix_out_printf(&o, "{\"code\":\"%s\",\"ttl_ms\":%lld}\n", code,
                       (long long)QIX_WEB_CODE_MS);
    } else if (strcmp(req->method, "GET") == 0 && qix_ctl_param(query, "code", code, sizeof code)) {
        qix_out_printf(&o, "{\"pending\":%s}\n", ctl_web_pending(l->web, code) ? "true" : "false");
    } else {
        qix_http_error(c, 405, "POST, or GET with ?code=");
        return;
    }
    qix_wipe(code, sizeof code);
    send_json(c, 200, &o);
    if (o.data)
        qix_wipe(o.data, o.len);
    qix_out_free(&o);
}

static void handle(void *arg, qix_http_conn *c, const qix_http_request *req)
{
    ctl_listener *l = static_cast<ctl_listener *>(arg);
    char host[HOST_MAX + 1];
    if (!qix_http_header(req, "Host", host, sizeof host)) {
        qix_http_error(c, 400, "no Host header");
        return;
    }
    char local[sizeof l->port + 10];
    snprintf(local, sizeof local, "localhost:%s", l->port);
    if (strcmp(host, l->address) != 0 && strcmp(host, local) != 0) {
        qix_http_error(c, 403, "Host is not the control address");
        return;
    }
    char *q = strchr(req->target, '?');
    const char *query = "";
    if (q) {
        *q = 0;
        query = q + 1;
    }
    const char *path = req->target;
    if (l->files && (strcmp(req->method, "GET") == 0 || strcmp(req->method, "HEAD") == 0) &&
        strncmp(path, "/v1/", 4) != 0) {
        const char *want = strcmp(path, "/") == 0 ? "/index.html" : path;
        for (int i = 0; i < l->nfiles; i++)
            if (strcmp(l->files[i].path, want) == 0) {
                send_file(c, &l->files[i], takes_gzip(req));
                return;
            }
        qix_http_error(c, 404, "no such file");
        return;
    }
    if (strcmp(path, "/v1/web-session") == 0) {
        web_session(l, c, req);
        return;
    }
    char auth[AUTH_MAX + 1];
    int ok = qix_http_header(req, "Authorization", auth, sizeof auth) != nullptr;
    const char *as_user = nullptr;
    if (ok && !token_ok(l, auth) &&
        !(strncmp(auth, "Bearer ", 7) == 0 && ctl_web_session_ok(l->web, auth + 7))) {
        if (l->cred_who && strcmp(path, l->cred_path) == 0 && strncmp(auth, "Bearer ", 7) == 0)
            as_user = l->cred_who(l->cred_ctx, auth + 7);
        ok = as_user != nullptr;
    }
    qix_wipe(auth, sizeof auth);
    if (!ok) {
        qix_http_error(c, 401, "missing or wrong token (Authorization: Bearer, see control.token)");
        return;
    }
    if (strcmp(path, "/v1/web-code") == 0 && !as_user) {
        web_code(l, c, req, query);
        return;
    }
    qix_ctl_request r{req->method, req->target, query, req->body, (size_t)req->body_len,
                      qix_http_id(c), req->fd, as_user};
    qix_out out{};
    int status = l->route(l->route_ctx, &r, &out);
    if (status != 0) {
        if (out.failed)
            qix_http_error(c, 500, "no memory");
        else
            qix_http_send(c, status, "application/json", "Cache-Control: no-store\r\n", out.data,
                          out.len);
    }
    if (out.data)
        qix_wipe(out.data, out.len);
    qix_out_free(&out);
}

ctl_listener *qix_ctl_listen(qix_loop *loop, const char *address, const char *token,
                             qix_ctl_route route, void *route_ctx, char *err, size_t err_size)
{
    sockaddr_storage ss;
    if (strlen(address) > QIX_CTL_ADDR_MAX || !strchr(address, ':') ||
        qix_addr_parse(address, &ss) != 0) {
        snprintf(err, err_size, "control: bad address %s (IP:PORT)", address);
        return nullptr;
    }
    if (ss.ss_family == AF_INET) {
        const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(&ss);
        if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) {
            snprintf(err, err_size, "control: %s is not a loopback address", address);
            return nullptr;
        }
    } else {
        const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        if (memcmp(&a->sin6_addr, &in6addr_loopback, sizeof a->sin6_addr) != 0) {
            snprintf(err, err_size, "control: %s is not a loopback address", address);
            return nullptr;
        }
    }
    int fd = qix_socket(ss.ss_family, SOCK_STREAM, 0, 0);
    if (fd < 0) {
        snprintf(err, err_size, "control: %s", qix_sock_strerror());
        return nullptr;
    }
    // Address reuse lets a restarted daemon bind while old connections linger in TIME_WAIT;
    // a second daemon still cannot listen on an address that one is listening on.
    int one = 1;
    socklen_t slen = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&ss), slen) != 0 || listen(fd, CTL_BACKLOG) != 0) {
        snprintf(err, err_size,
                 "control: cannot listen on %s: %s (another qix running there? set control = "
                 "IP:PORT or control = off)",
                 address, qix_sock_strerror());
        qix_sock_close(fd);
        return nullptr;
    }
    ctl_listener *l = static_cast<ctl_listener *>(calloc(1, sizeof *l));
    if (l) {
        l->server = qix_httpd_new(loop, &CTL_LIMITS, handle, l);
        l->web = ctl_web_new();
    }
    if (!l || !l->server || !l->web || qix_httpd_add(l->server, fd, 0) != 0) {
        if (l) {
            qix_httpd_free(l->server);
            ctl_web_free(l->web);
        }
        free(l);
        qix_sock_close(fd);
        snprintf(err, err_size, "control: no memory");
        return nullptr;
    }
    snprintf(l->address, sizeof l->address, "%s", address);
    snprintf(l->port, sizeof l->port, "%s", strrchr(address, ':') + 1);
    snprintf(l->token, sizeof l->token, "%s", token);
    l->route = route;
    l->route_ctx = route_ctx;
    return l;
}

void qix_ctl_set_files(ctl_listener *l, const qix_web_file *table, int count)
{
    if (!l)
        return;
    l->files = table;
    l->nfiles = count;
}

void qix_ctl_set_cred(ctl_listener *l, const char *path, qix_ctl_cred_fn who, void *ctx)
{
    if (!l)
        return;
    l->cred_path = path;
    l->cred_who = who;
    l->cred_ctx = ctx;
}

void qix_ctl_reply(ctl_listener *l, uint64_t id, int status, const char *body, size_t len)
{
    if (!l)
        return;
    qix_http_conn *c = qix_httpd_find(l->server, id);
    if (c)
        qix_http_send(c, status, "application/json", "Cache-Control: no-store\r\n", body, len);
}

void qix_ctl_close(ctl_listener *l)
{
    if (!l)
        return;
    qix_httpd_free(l->server);
    ctl_web_free(l->web);
    qix_wipe(l->token, sizeof l->token);
    free(l);
}

char *qix_ctl_param(const char *query, const char *name, char *out, size_t out_size)
{
    if (!query || !*query || out_size == 0)
        return nullptr;
    size_t nlen = strlen(name);
    const char *p = query;
    for (;;) {
        const char *amp = strchr(p, '&');
        size_t plen = amp ? (size_t)(amp - p) : strlen(p);
        if (plen > nlen && strncmp(p, name, nlen) == 0 && p[nlen] == '=') {
            size_t vlen = plen - nlen - 1;
            if (vlen > out_size - 1)
                vlen = out_size - 1;
            memcpy(out, p + nlen + 1, vlen);
            out[vlen] = 0;
            return out;
        }
        if (!amp)
            return nullptr;
        p = amp + 1;
    }
}

int qix_ctl_caller(const qix_ctl_request *req, char *name, size_t name_size, int *elevated)
{
    *elevated = 0;
    sockaddr_storage me, peer;
    socklen_t ml = sizeof me, pl = sizeof peer;
    if (getsockname(req->fd, reinterpret_cast<sockaddr *>(&me), &ml) != 0 ||
        getpeername(req->fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
        me.ss_family != AF_INET || peer.ss_family != AF_INET)
        return -1;
    // The caller's own socket: its local end is our peer, its remote end is us.
    long uid = qix_tcp_owner(&peer, &me);
    if (uid < 0)
        return -1;
    passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r((uid_t)uid, &pw, buf, sizeof buf, &res) != 0 || !res)
        return -1;
    snprintf(name, name_size, "%s", pw.pw_name);
    *elevated = uid == 0;
    return 0;
}
