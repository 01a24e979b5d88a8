// The control interface: the token in a private file of the data directory, the loopback
// listener that checks the Host header and the token in front of every route, and the blocking
// client that the command line uses to reach the running daemon.
//
// The listener and its routes run on the daemon's application loop; qix_ctl_reply must be
// called on that thread. qix_ctl_http blocks its caller for at most its time-out and keeps no
// shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/text.h"

struct qix_loop;
struct ctl_listener;
struct sockaddr_storage;

constexpr const char *QIX_CTL_DEFAULT = "127.158.73.84:2441";
constexpr size_t QIX_CTL_ADDR_MAX = 63;   // characters of a control address
constexpr size_t QIX_CTL_TOKEN_MAX = 95;  // characters of a token
constexpr size_t QIX_CTL_TOKEN_MIN = 16;  // a shorter token is refused
constexpr size_t QIX_CTL_PATH_MAX = 1099; // characters of the token path

// What a route sees; valid only during the call (the body until the reply is sent).
struct qix_ctl_request {
    const char *method;
    char *path;        // the target up to its first '?'
    const char *query; // after the first '?', "" when none
    const char *body;
    size_t body_len;
    uint64_t id;       // for a late reply through qix_ctl_reply
    int fd;
    const char *as_user; // null with the control token; else whose route credential it was
};

// Writes the reply body into out and returns its HTTP status, or 0 when it answers later.
typedef int (*qix_ctl_route)(void *ctx, const qix_ctl_request *req, qix_out *out);

// One web console file; data is stored gzip-compressed when gzip is 1.
struct qix_web_file {
    const char *path; // request path, beginning with '/'
    const char *ctype;
    const uint8_t *data;
    size_t size;
    int gzip;
};

// The web console built into the program (made from client/app/web by the build); the count is
// 0 when the program was built without it.
extern const qix_web_file qix_web_files[];
extern const int qix_web_nfiles;

// The token of path into out: 0, or -1 when it is missing, blank or shorter than 16 characters
// (a short one is still copied). With create, a missing or empty file gets a new token (32
// random bytes as base64url), written with mode 0600.
int qix_ctl_token(const char *path, int create, char *out, size_t out_size);

// Opens the listener on a loopback IP:PORT; null with a message in err.
ctl_listener *qix_ctl_listen(qix_loop *loop, const char *address, const char *token,
                             qix_ctl_route route, void *route_ctx, char *err, size_t err_size);
// Opens the web console's own listener in the same server: an IPv4 loopback address and port
// chosen at random now, so that the console's origin is new on every run (a page, service worker
// or cached script that another user planted at an earlier origin is never loaded again), its
// files under a path prefix of this run. Only connections of this process's user or root are
// served there, and only web session credentials count there, never the control token; the
// control address serves neither the console nor its code trade. 0, or -1 with a message.
int qix_ctl_console(ctl_listener *l, char *err, size_t err_size);
// "http://IP:PORT/RUN/" of this run's console, or "" before qix_ctl_console. Null-safe.
const char *qix_ctl_console_url(const ctl_listener *l);
// The console's files, served at its address under this run's prefix (null-safe).
void qix_ctl_set_files(ctl_listener *l, const qix_web_file *table, int count);
// A second kind of credential, good on one path only (the file servers' lease route): who gives
// the user a bearer token belongs to, or null; the route then sees that user in as_user.
typedef const char *(*qix_ctl_cred_fn)(void *ctx, const char *token);
void qix_ctl_set_cred(ctl_listener *l, const char *path, qix_ctl_cred_fn who, void *ctx);
// The late reply of a route that returned 0; dropped when the connection is gone. Null-safe.
void qix_ctl_reply(ctl_listener *l, uint64_t id, int status, const char *body, size_t len);
void qix_ctl_close(ctl_listener *l); // null-safe; wipes the token
// The value of NAME=VALUE in a query of '&'-separated pairs (not percent-decoded); out, or null.
char *qix_ctl_param(const char *query, const char *name, char *out, size_t out_size);
// The user on the other end of a control connection (IPv4 only) and whether it is root; 0, or -1.
int qix_ctl_caller(const qix_ctl_request *req, char *name, size_t name_size, int *elevated);

// ---- the web console's credentials (ctl_web.cpp) ----------------------------------------------
// The daemon keeps them in memory only. A client that holds the control token (at the control
// address) or a web session (at the console's) asks POST /v1/web-code for a one-time code (good
// once, for QIX_WEB_CODE_MS, or QIX_TEST_WEB_CODE_MS) and the console's address of this run
// ({"code":CODE,"ttl_ms":N,"console":URL}); the page trades the code at the console's address,
// without any other credential, at POST /v1/web-session ({"code":CODE}) for a web session
// credential and the run's proof ({"session":CRED,"proof":PROOF}); the console's listener then
// takes the credential as a bearer token and marks each reply to it with the header
// "Qix-Proof: PROOF", by which the page tells its qix from whatever answers at the address once
// qix has stopped. GET /v1/web-code?code=CODE tells what became of a code
// ({"pending":BOOL,"taken":BOOL}: waiting, traded, or neither once it is too old or unknown).
constexpr int64_t QIX_WEB_CODE_MS = 60000;
constexpr size_t QIX_WEB_PROOF_CHARS = 22;
struct ctl_web_creds;
ctl_web_creds *ctl_web_new(void);
void ctl_web_free(ctl_web_creds *w); // wipes; null-safe
int64_t ctl_web_code_ms(const ctl_web_creds *w); // a code's life
const char *ctl_web_proof(const ctl_web_creds *w); // the run's proof (22 characters)
// A new code into out (at least 24 bytes); 0, or -1.
int ctl_web_code(ctl_web_creds *w, char *out, size_t size);
enum { CTL_CODE_GONE = -1, CTL_CODE_TAKEN = 0, CTL_CODE_WAITING = 1 };
// What became of a code: waiting (made, not traded, not expired), taken (traded, within the
// code's life), else gone (expired, or never made here).
int ctl_web_code_state(ctl_web_creds *w, const char *code);
// Trades a waiting code (it is used up) for a new session credential into session (at least 48
// bytes); 0, or -1 for a code that is unknown, used or expired.
int ctl_web_trade(ctl_web_creds *w, const char *code, char *session, size_t size);
int ctl_web_session_ok(const ctl_web_creds *w, const char *given);

// A gzip member's content into out (at most limit bytes), its length and CRC checked: 0, or -1
// for anything else (web_gunzip.cpp). For a client that does not accept gzip.
int qix_gunzip(const uint8_t *in, size_t len, std::vector<uint8_t> *out, size_t limit);

// ---- opening the web console (web_open.cpp, the command line's and the tray's side) ------------
// What the daemon gives for one opening of the console.
struct qix_web_ticket {
    char code[64];     // the one-time code
    char console[96];  // "http://IP:PORT/RUN/": the console's address of this run
    int64_t ttl_ms;    // the code's life
};
// A one-time code and the console's address from the daemon at address, asked with cred (the
// control token at the control address, or a web session at the console's) over qix_ctl_http
// (so only of a listener of this user or root): 0, or qix_ctl_http's -1 (nobody answers) or -2 /
// another status with the reason in err.
int qix_web_code(const char *address, const char *cred, qix_web_ticket *out, qix_out *err);
// Opens the ticket's console ("CONSOLE#code=CODE", and "&to=PAGE" with a page) in the browser
// without the code on any command line: a private redirect file (0600, in $XDG_RUNTIME_DIR,
// else in a new private folder of the temporary folder) carries it, and xdg-open gets only the
// file's name. Redirect files that an earlier opening left (it was killed) are removed first
// once their code is over. Waits until the page has traded the code (asked at address with cred)
// or the code is over, then removes the file. 0 once the page took the code; -1 with the reason
// in err (no browser opened, or the page did not take the code in time).
int qix_web_open(const qix_web_ticket *t, const char *address, const char *cred, const char *page,
                 qix_out *err);

// A sock_diag socket that has asked the kernel about the TCP sockets of the family in the states
// (a bit per state): the one whose ends id names, or with no id all of them (a dump); the
// socket, whose replies the caller reads and then closes, or -1 when the kernel cannot be asked.
struct inet_diag_sockid;
int qix_tcp_diag_ask(int family, uint32_t states, const inet_diag_sockid *id);

// The uid that owns the local TCP socket whose own end is local and whose other end is remote,
// from the kernel's TCP tables; -1 when no such socket is listed.
long qix_tcp_owner(const sockaddr_storage *local, const sockaddr_storage *remote);

// One request to the daemon: the HTTP status with the reply body appended to out, -1 when nobody
// accepts the connection within the time-out, -2 for any other failure (a message in out).
// The token goes only to a listener owned by this process's user or by root: the control
// address is the same for every user, and whoever binds it first would otherwise receive the
// token of everyone who asks. A listener of another user is told in out, and nothing is sent.
int qix_ctl_http(const char *address, const char *token, const char *method, const char *path,
                 const char *body, qix_out *out, int timeout_ms);
