// One asynchronous HTTP/1.1 GET over plain TCP or TLS on the event loop, and the response
// framing it uses (Content-Length and chunked bodies).
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_loop;
struct qix_http_req;

constexpr size_t QIX_HTTP_REQUEST_MAX = 1023;      // request text, terminator excluded
constexpr size_t QIX_HTTP_PATH_MAX = 699;         // URL path, terminator excluded
constexpr int64_t QIX_HTTP_TIMEOUT_DEFAULT_MS = 15000;
constexpr size_t QIX_HTTP_BUF_FIRST = 16384;       // response buffer at the start
constexpr size_t QIX_HTTP_BUF_MIN_FREE = 4097;     // doubled when less than this is free
constexpr size_t QIX_HTTP_HEADROOM = 16384;        // bytes past max_body before "too large"

// Called exactly once unless the request is cancelled. Success: the reply's status (any code),
// its body (valid only during the call) and error null. Failure: status -1, body null, len 0
// and one of the texts "timeout", "cannot resolve", "cannot connect", "connect timeout",
// "cannot connect to any server address", "tls handshake failed", "write failed",
// "read failed", "response too large", "no memory", "bad response", "bad chunked body",
// "body cut short". The request is freed right after the callback returns.
typedef void (*qix_http_cb)(int status, const uint8_t *body, size_t len, const char *error,
                            void *arg);

// Starts a GET of url ("https://" or "http://"). fixed_addr, when not null, is a socket address
// (sockaddr_storage form) used instead of resolving the host; the host still names the server
// in the Host header and TLS. accept null means "*/*"; timeout_ms below 1 means 15000. Returns
// null, without a callback, when memory runs out, the URL does not parse, the request text
// would not fit in 1024 bytes, or the look-up or the first connection cannot be started.
qix_http_req *qix_http_get(qix_loop *loop, const char *url, const void *fixed_addr,
                           const char *accept, size_t max_body, int64_t timeout_ms,
                           qix_http_cb cb, void *arg);
// Stops and frees the request; the callback is never called. Null is ignored. Not from inside
// the callback.
void qix_http_cancel(qix_http_req *req);

// ---- response framing (no I/O) -------------------------------------------------------------
// 1 when the buffered reply is complete without waiting for the end of the connection: its
// chunked body validates in full, or its single Content-Length is reached. 0 otherwise.
int qix_http_resp_complete(const uint8_t *buf, size_t len);
// Completes a reply received whole (at the end of the connection or when complete): null and
// the status and body (inside buf; chunked data decoded in place), or the failure text
// "bad response", "bad chunked body" or "body cut short". buf[len] must be readable and 0.
const char *qix_http_resp_finish(uint8_t *buf, size_t len, int *status, uint8_t **body,
                                 size_t *body_len);
// Decodes a chunked body in place (out may equal body, or be null to only check). Returns the
// decoded length, or -1 when the body is invalid or incomplete.
int64_t qix_http_dechunk(const uint8_t *body, size_t len, uint8_t *out);
