// A small HTTP/1.1 server inside an event loop, without threads of its own: one request per
// connection, handed to one handler that replies at once or later (whole body or streamed);
// every reply closes the connection once it is sent. Limits come from a record that each user
// fills (connections, body size, idle time per connection state).
//
// Everything runs on the loop thread that owns the server: callbacks, replies, the sweep. A late
// reply looks its connection up by request id (qix_httpd_find) on that thread; a connection that
// closed meanwhile is simply not found.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_loop;
struct qix_httpd;
struct qix_http_conn;

constexpr size_t QIX_HTTP_HEAD_MAX = 8192;   // bytes of a header block without its blank line
constexpr size_t QIX_HTTP_IN_SLACK = 8198;   // request buffer bound: max body + this (the
                                             // largest header block, its blank line, room)
constexpr int64_t QIX_HTTP_SWEEP_MS = 2000;  // period of the idle sweep
constexpr int64_t QIX_HTTP_RATE_GRACE_MS = 10000; // a reply's time before its rate counts
constexpr int64_t QIX_HTTP_SLOW_PLACE_MS = 2000;  // a reply's time before a newcomer to a full
                                                  // server may take its place for being slow
constexpr int64_t QIX_HTTP_LINGER_MS = 2000;  // reading after an error reply, before closing

struct qix_httpd_limits {
    int32_t max_conns;      // open connections at most: a new one beyond it takes the place of
                            // the oldest that has sent nothing, else of the oldest still reading
                            // its request, else (with a minimum rate) of the slowest reply below
                            // it, or is closed at once
    uint64_t max_body;      // the largest Content-Length accepted (0: no body at all)
    int32_t idle_read_ms;   // time from the accept within which the whole request must arrive
    int32_t idle_handler_ms; // wait allowed for the handler's reply
    int32_t idle_write_ms;  // time without progress allowed while the reply is sent
    uint32_t json_errors;   // 1: error replies carry {"error":MESSAGE}; 0: "STATUS PHRASE\n"
    uint32_t min_rate;      // bytes per second of a reply its client must acknowledge on average
                            // once it has been sent for QIX_HTTP_RATE_GRACE_MS, or it is cut (0:
                            // no such bound)
    int32_t max_per_owner;  // open connections at most of one local user (the peer socket's
                            // owner): a new one beyond it takes the place of that user's oldest
                            // unfinished one, or is closed (0: no such bound)
    const char *headers;    // header lines every reply carries, each ending "\r\n" (or null)
};

// Built for the handler call; the texts point into the connection's input buffer, which lives
// until the connection closes (so a late reply may still read the body).
struct qix_http_request {
    char method[8];        // at most 7 characters
    char *target;          // begins with '/'; the handler may cut it (at '?')
    const char *headers;   // from the line end closing the request line to the last header line
    const char *body;      // body_len bytes and an end of text
    uint64_t body_len;     // the Content-Length value (0 when none)
    intptr_t user;         // the value given with the listening socket
    int fd;                // the connection's socket
};

// The parse of one request as its bytes arrive, apart from any socket: the server keeps one per
// connection (zeroed at the accept) and runs qix_http_parse after every read.
struct qix_http_parser {
    size_t header_len; // through the blank line; 0 until found
    uint64_t body_len; // the Content-Length value once the header block is in
};
constexpr int QIX_HTTP_MORE = 0, QIX_HTTP_DONE = 1;
// in holds len bytes and a NUL after them, of which the first before were seen by an earlier
// call. QIX_HTTP_MORE while the request is not whole; QIX_HTTP_DONE once it is, with req filled
// but for user and fd (its texts point into in, which is cut in place); else the error status
// (400 or 413) with its message.
int qix_http_parse(qix_http_parser *p, char *in, size_t len, size_t before, uint64_t max_body,
                   qix_http_request *req, const char **message);

// Called for every complete request; it must see to it that a reply is queued on the
// connection, at once or later (while qix_httpd_find still finds it).
typedef void (*qix_httpd_handler)(void *arg, qix_http_conn *conn, const qix_http_request *req);
// A streamed body: read fills 1..room bytes and returns how many; done runs once at the end,
// when the connection closes early too.
typedef size_t (*qix_http_read_fn)(void *arg, char *buf, size_t room);
typedef void (*qix_http_done_fn)(void *arg);

qix_httpd *qix_httpd_new(qix_loop *loop, const qix_httpd_limits *limits, qix_httpd_handler handler,
                         void *arg); // null when memory or the timer fails
int qix_httpd_add(qix_httpd *s, int listen_fd, intptr_t user); // 0, or -1; the server owns the fd
// Stops watching the socket, closes every connection accepted from it, closes it.
void qix_httpd_remove(qix_httpd *s, int listen_fd);
void qix_httpd_free(qix_httpd *s); // every socket and connection closed; null ignored
qix_http_conn *qix_httpd_find(qix_httpd *s, uint64_t id); // waiting for its handler, or null
int qix_httpd_count(const qix_httpd *s);                   // open connections
uint64_t qix_http_id(const qix_http_conn *c);
// The uid that owns the peer's socket, as the kernel told at the accept; -1 when it was not
// asked (no per-owner bound in the limits) or not told.
long qix_http_owner(const qix_http_conn *c);
// The user value of the listening socket that accepted the connection.
intptr_t qix_http_from(const qix_http_conn *c);

// The value of the first header line NAME: (name compared without case; blanks after the colon
// skipped), cut to out_size - 1; out, or null when there is none.
char *qix_http_header(const qix_http_request *req, const char *name, char *out, size_t out_size);
const char *qix_http_reason(int status);
// Status line and headers (extra: complete lines, or null); the connection starts writing.
void qix_http_head(qix_http_conn *c, int status, const char *ctype, uint64_t len,
                   const char *extra);
void qix_http_write(qix_http_conn *c, const void *data, size_t len); // not for HEAD
void qix_http_send(qix_http_conn *c, int status, const char *ctype, const char *extra,
                   const void *body, size_t len);
// The error reply of the server's mode (JSON or plain text).
void qix_http_error(qix_http_conn *c, int status, const char *message);
// A body of len bytes pulled from read after qix_http_head; for HEAD or len 0 done runs at once.
void qix_http_stream(qix_http_conn *c, uint64_t len, qix_http_read_fn read, qix_http_done_fn done,
                     void *arg);
