// The daemon's side of the control interface: the token file, the listener and the checks that
// stand in front of every route:
//   1. Host must name the address the request came to (the control address also as localhost
//      with its port): no DNS rebinding;
//   2. a request to the web console's address of this run goes to ctl_console.cpp;
//   3. at the control address, everything but a note at "/" needs "Authorization: Bearer
//      TOKEN" with the control token, compared in constant time;
//   4. the route answers now (a status) or later (0, then qix_ctl_reply with the request id).
#include "ctl.h"
#include "ctl_internal.h"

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

// Runs the control listener from start to close: qix_ctl_token loads or makes the secret,
// qix_ctl_listen binds a loopback socket and builds the ctl_listener, and the setters add the
// optional parts. The HTTP server then passes requests to handle, which filters them and ends in
// ctl_route_call, the console's handler or an error. A route that returns 0 leaves its connection
// open until qix_ctl_reply finds it again by id. The ctl_listener is the state shared by these
// steps and has to outlive the server that holds a pointer to it. qix_ctl_param and qix_ctl_caller
// help routes read a query and learn who is calling.
constexpr int CTL_BACKLOG = 16;
constexpr size_t HOST_MAX = 127;
constexpr size_t AUTH_MAX = 255;
constexpr size_t TOKEN_RANDOM_BYTES = 32;

// One local user holds at most half the places: a flood of connections from another user
// leaves the rest to the daemon's own users.
static const qix_httpd_limits CTL_LIMITS = {32, 65536, 10000, 30000, 10000, 1, 0, 16};


// Returns 0 with the token in out, or -1. A new token is made only when the read yields no bytes
// and create is set; a file with content that is too short, too long or all whitespace gives -1
// and is left as it is.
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
        // A readable file only earns a warning; the token is still accepted.
        if (qix_file_exposed(path) == 1)
            QIX_LOGW("%s is readable by other users, and whoever reads it commands qix: chmod "
                     "600 %s",
                     path, path);
        // A token cut to fit out is refused, since its stored part would never match what clients
        // read from the file.
        return len >= QIX_CTL_TOKEN_MIN && copy == len ? 0 : -1;
    }
    free(text);
    // 32 random bytes encode to 43 base64url characters, 44 with the terminating NUL, so 45 bytes
    // are enough.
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
    // The token is withdrawn when it could not be stored, because clients would have no file to
    // learn it from.
    if (rc != 0) {
        qix_wipe(out, out_size);
        return -1;
    }
    return 0;
}

// Collects the differing bits of all bytes before deciding, so the loop takes as long for a
// mismatch in the first byte as in the last. An empty stored token matches nothing, not even an
// empty bearer value.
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

void ctl_send_json(ctl_listener *l, qix_http_conn *c, int status, const char *body, size_t len)
{
    // The longest case is 25 characters for the cache line, 11 for the proof's name, 22 for the
    // proof and 2 for the line end: 60, well inside 96.
    char extra[96];
    snprintf(extra, sizeof extra, "Cache-Control: no-store\r\n%s%s%s",
             qix_http_from(c) == CTL_SOCK_CONSOLE ? "Qix-Proof: " : "",
             qix_http_from(c) == CTL_SOCK_CONSOLE ? ctl_web_proof(l->web) : "",
             qix_http_from(c) == CTL_SOCK_CONSOLE ? "\r\n" : "");
    qix_http_send(c, status, "application/json", extra, body, len);
}

void ctl_send_out(ctl_listener *l, qix_http_conn *c, int status, const qix_out *o)
{
    // A failed buffer may hold only part of the JSON, so its contents are not sent.
    if (o->failed)
        qix_http_error(c, 500, "no memory");
    else
        ctl_send_json(l, c, status, o->data, o->len);
}

void ctl_route_call(ctl_listener *l, qix_http_conn *c, const qix_http_request *req,
                    const char *query, const char *as_user)
{
    // This request lives on the stack and points into the connection's data. A route that answers
    // later must keep the id, not the pointer to r.
    qix_ctl_request r{req->method, req->target, query, req->body, (size_t)req->body_len,
                      qix_http_id(c), req->fd, as_user};
    qix_out out{};
    int status = l->route(l->route_ctx, &r, &out);
    if (status != 0)
        ctl_send_out(l, c, status, &out);
    // The reply may carry a secret, so the bytes are wiped before the buffer goes back to the
    // heap.
    if (out.data)
        qix_wipe(out.data, out.len);
    qix_out_free(&out);
}

// Host must name the address the request came to (the control address also as localhost with
// its port): a page whose name was pointed at this machine reaches nothing.
static bool host_ok(const ctl_listener *l, const qix_http_request *req, const char *host)
{
    if (req->user == CTL_SOCK_CONSOLE)
        return strcmp(host, l->console) == 0;
    // "localhost:" takes 10 characters and the port array already counts its NUL, so the joined
    // text fits.
    char local[sizeof l->port + 10];
    snprintf(local, sizeof local, "localhost:%s", l->port);
    return strcmp(host, l->address) == 0 || strcmp(host, local) == 0;
}

static void handle(void *arg, qix_http_conn *c, const qix_http_request *req)
{
    ctl_listener *l = static_cast<ctl_listener *>(arg);
    char host[HOST_MAX + 1];
    if (!qix_http_header(req, "Host", host, sizeof host)) {
        qix_http_error(c, 400, "no Host header");
        return;
    }
    if (!host_ok(l, req, host)) {
        qix_http_error(c, 403, req->user == CTL_SOCK_CONSOLE ? "Host is not the console address"
                                                             : "Host is not the control address");
        return;
    }
    // The target is split in place: "/v1/x?a=1" becomes the path "/v1/x" and the query "a=1". The
    // path comparisons below and the route rely on the query being gone; without one, query is an
    // empty string, not null.
    char *q = strchr(req->target, '?');
    const char *query = "";
    if (q) {
        *q = 0;
        query = q + 1;
    }
    // Console requests leave before the bearer check below, so their authorization is up to
    // ctl_console_handle.
    if (req->user == CTL_SOCK_CONSOLE) {
        ctl_console_handle(l, c, req, query);
        return;
    }
    const char *path = req->target;
    if ((strcmp(req->method, "GET") == 0 || strcmp(req->method, "HEAD") == 0) &&
        (strcmp(path, "/") == 0 || strcmp(path, "/index.html") == 0)) {
        ctl_console_note(c);
        return;
    }
    char auth[AUTH_MAX + 1];
    int ok = qix_http_header(req, "Authorization", auth, sizeof auth) != nullptr;
    const char *as_user = nullptr;
    // The control token is tried first and leaves as_user null, which marks full control.
    // Otherwise cred_who may name a user, but only on exactly cred_path.
    if (ok && !token_ok(l, auth)) {
        if (l->cred_who && strcmp(path, l->cred_path) == 0 && strncmp(auth, "Bearer ", 7) == 0)
            as_user = l->cred_who(l->cred_ctx, auth + 7);
        ok = as_user != nullptr;
    }
    // as_user is still used after this wipe, so cred_who must not return a pointer into the token
    // it was given.
    qix_wipe(auth, sizeof auth);
    if (!ok) {
        qix_http_error(c, 401, "missing or wrong token (Authorization: Bearer, see control.token)");
        return;
    }
    // A caller admitted through cred_who cannot make web codes here, even if cred_path were this
    // path; the request goes on to the route with its user name.
    if (strcmp(path, "/v1/web-code") == 0 && !as_user) {
        ctl_web_code_route(l, c, req, query);
        return;
    }
    ctl_route_call(l, c, req, query, as_user);
}

// Returns the listener, or null with a message in err. Nothing is left open or allocated on
// failure.
ctl_listener *qix_ctl_listen(qix_loop *loop, const char *address, const char *token,
                             qix_ctl_route route, void *route_ctx, char *err, size_t err_size)
{
    sockaddr_storage ss;
    // The length check also guarantees that the copy into l->address below is not cut, which
    // host_ok needs for its exact comparison.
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
        // The message is built before the socket is closed, since closing could replace the error
        // being reported.
        snprintf(err, err_size,
                 "control: cannot listen on %s: %s (another qix running there? set control = "
                 "IP:PORT or control = off)",
                 address, qix_sock_strerror());
        qix_sock_close(fd);
        return nullptr;
    }
    // Zeroed memory means no files, no cred_who and an unopened console until those are set.
    ctl_listener *l = static_cast<ctl_listener *>(calloc(1, sizeof *l));
    if (l) {
        l->server = qix_httpd_new(loop, &CTL_LIMITS, handle, l);
        l->web = ctl_web_new();
    }
    // Adding the socket comes last in the chain, so on any failure here fd is still closed by this
    // function. The 0 is CTL_SOCK_CONTROL, which handle and host_ok later see as req->user.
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
    // The last colon is used because an IPv6 address has colons of its own; the check at the top
    // ensures there is one.
    snprintf(l->port, sizeof l->port, "%s", strrchr(address, ':') + 1);
    snprintf(l->token, sizeof l->token, "%s", token);
    l->route = route;
    l->route_ctx = route_ctx;
    return l;
}

// Keeps the pointer without copying, so the table must outlive the listener. A null listener is
// ignored here and in the other calls that take one.
void qix_ctl_set_files(ctl_listener *l, const qix_web_file *table, int count)
{
    if (!l)
        return;
    l->files = table;
    l->nfiles = count;
}

// The path is kept by pointer too, and it must not be null when who is set, as handle compares
// against it.
void qix_ctl_set_cred(ctl_listener *l, const char *path, qix_ctl_cred_fn who, void *ctx)
{
    if (!l)
        return;
    l->cred_path = path;
    l->cred_who = who;
    l->cred_ctx = ctx;
}

// Looks the connection up by id because it may have closed while the route was working; the reply
// is then dropped.
void qix_ctl_reply(ctl_listener *l, uint64_t id, int status, const char *body, size_t len)
{
    if (!l)
        return;
    qix_http_conn *c = qix_httpd_find(l->server, id);
    if (c)
        ctl_send_json(l, c, status, body, len);
}

void qix_ctl_close(ctl_listener *l)
{
    if (!l)
        return;
    // The server goes first, since its handler uses l and l->web.
    qix_httpd_free(l->server);
    ctl_web_free(l->web);
    qix_wipe(l->token, sizeof l->token);
    free(l);
}

// Returns the first match, cut to fit out and without percent-decoding, or null with out
// untouched.
char *qix_ctl_param(const char *query, const char *name, char *out, size_t out_size)
{
    if (!query || !*query || out_size == 0)
        return nullptr;
    size_t nlen = strlen(name);
    const char *p = query;
    for (;;) {
        const char *amp = strchr(p, '&');
        size_t plen = amp ? (size_t)(amp - p) : strlen(p);
        // Requiring '=' right after the name keeps "code" from matching "codex=1". For "code=abc",
        // plen is 8 and nlen 4, so the value has 8 - 4 - 1 = 3 characters; "code=" gives an empty
        // string, not null.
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

// Finds the local user behind a request from the two ends of its TCP connection. It works for IPv4
// only and returns -1 when the owner or the user's name cannot be found, with elevated left at 0.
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
    // getpwuid_r returns 0 with a null res for a uid that has no entry, so both are tested.
    if (getpwuid_r((uid_t)uid, &pw, buf, sizeof buf, &res) != 0 || !res)
        return -1;
    // pw_name points into buf, which ends with this call, so the name is copied out.
    snprintf(name, name_size, "%s", pw.pw_name);
    *elevated = uid == 0;
    return 0;
}
