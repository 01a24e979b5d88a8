// The HTTP GET client. Map of one request:
// 1. build the request text, start the overall timer;
// 2. resolve (or take the fixed address), then try the addresses in order with a connect
//    timer each (1000 ms while more remain, 5000 ms for the last);
// 3. TLS handshake for https:// URLs, then write the request;
// 4. read into a buffer that doubles as needed until the reply is complete by its framing or
//    the connection ends, then call back once and free.
#include "channel/http.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "channel/tls.h"
#include "channel/ws.h"

// Runs one HTTP GET as a state machine on the event loop. A request is one heap object, passed as
// the argument to the timer, resolver and socket callbacks. on_io moves it forward as the socket
// becomes ready, while try_next opens the sockets, including the replacement when a connect fails
// or takes too long. Once qix_http_get has returned a request, it ends either in finish, which
// reports and frees it, or in qix_http_cancel, which only frees it. Helpers that may end it return
// nonzero, and the caller must not touch the request after that.
static constexpr int64_t CONNECT_NEXT_MS = 1000;
static constexpr int64_t CONNECT_LAST_MS = 5000;

enum { RESOLVING, CONNECTING, TLS_HANDSHAKE, SENDING, RECEIVING };

struct qix_http_req {
    qix_loop *loop;
    // Tells on_io which step the next socket event belongs to.
    int state;
    // -1 while no socket is registered with the loop; close_socket relies on this.
    int fd;
    int is_tls;
    qix_tls *tls;
    int tls_wants_write;
    qix_resolve_job *job;
    // Each is set to null when it fires, so that later cleanup does not cancel a spent timer.
    qix_timer *overall, *connect_timer;
    sockaddr_storage addrs[QIX_RESOLVE_MAX_ADDRS];
    int32_t lens[QIX_RESOLVE_MAX_ADDRS];
    // next is the index of the first address not yet tried; it only grows, so no address is tried
    // twice.
    int naddr, next;
    char host[QIX_WS_HOST_MAX];
    uint16_t port;
    char request[QIX_HTTP_REQUEST_MAX + 1];
    size_t req_len, sent;
    uint8_t *buf; // one spare byte past cap for the terminator
    // len counts everything received, headers and chunk framing included; cap leaves out the spare
    // byte.
    size_t len, cap, max_body;
    qix_http_cb cb;
    void *arg;
};

// Drops what belongs to one connection attempt and keeps the address list and the overall timer,
// so try_next can go on with another address. Each field is reset after its release, which makes a
// second call harmless: finish calls it, then release calls it again.
static void close_socket(qix_http_req *r)
{
    if (r->connect_timer) {
        qix_timer_cancel(r->loop, r->connect_timer);
        r->connect_timer = nullptr;
    }
    qix_tls_free(r->tls);
    r->tls = nullptr;
    if (r->fd >= 0) {
        // The loop must forget the descriptor before it is closed, because the system may give the
        // same number to a new socket.
        qix_loop_del(r->loop, r->fd);
        qix_sock_close(r->fd);
        r->fd = -1;
    }
}

// Frees the request without calling back.
static void release(qix_http_req *r)
{
    close_socket(r);
    qix_resolve_cancel(r->job);
    qix_timer_cancel(r->loop, r->overall);
    free(r->buf);
    free(r);
}

// The socket and connect timer go before the callback, but the request and its buffer stay until
// it returns, because body points into that buffer. After this call r is gone.
static void finish(qix_http_req *r, int status, const uint8_t *body, size_t len, const char *error)
{
    close_socket(r);
    r->cb(status, body, len, error, r->arg);
    release(r);
}

static void fail(qix_http_req *r, const char *error) { finish(r, -1, nullptr, 0, error); }

static void on_io(qix_loop *loop, int fd, int events, void *arg);
static void on_connect_timer(qix_loop *loop, void *arg);

// 0 when a socket is under way, -1 when no address is left.
static int try_next(qix_http_req *r)
{
    close_socket(r);
    while (r->next < r->naddr) {
        int i = r->next++;
        int fd = qix_socket(r->addrs[i].ss_family, SOCK_STREAM, 0, 0);
        if (fd < 0)
            continue;
        // A connect still in progress counts as started; on_io learns its outcome later.
        if (connect(fd, (const sockaddr *)&r->addrs[i], (socklen_t)r->lens[i]) != 0 && !qix_sock_inprogress()) {
            qix_sock_close(fd);
            continue;
        }
        // Up to the assignment of r->fd below, the descriptor is known only to this loop, so each
        // failure path closes it itself; close_socket would not see it.
        if (r->is_tls && !(r->tls = qix_tls_new(fd, r->host))) {
            qix_sock_close(fd);
            continue;
        }
        if (qix_loop_add(r->loop, fd, QIX_EV_READ | QIX_EV_WRITE, on_io, r) != 0) {
            qix_tls_free(r->tls);
            // Cleared so that the next round or close_socket does not free the same session twice.
            r->tls = nullptr;
            qix_sock_close(fd);
            continue;
        }
        r->fd = fd;
        r->state = CONNECTING;
        r->connect_timer = qix_timer_add(r->loop, r->next < r->naddr ? CONNECT_NEXT_MS : CONNECT_LAST_MS,
                                         on_connect_timer, r);
        return 0;
    }
    return -1;
}

static void on_connect_timer(qix_loop *, void *arg)
{
    qix_http_req *r = (qix_http_req *)arg;
    // Cleared before try_next, whose close_socket would otherwise cancel the timer that has just
    // fired.
    r->connect_timer = nullptr;
    if (try_next(r) != 0)
        fail(r, "connect timeout");
}

static void on_overall_timer(qix_loop *, void *arg)
{
    qix_http_req *r = (qix_http_req *)arg;
    r->overall = nullptr;
    fail(r, "timeout");
}

static void on_resolved(qix_resolve_job *, int error, const sockaddr_storage *addrs,
                        const int32_t *lens, int count, void *arg)
{
    qix_http_req *r = (qix_http_req *)arg;
    // The look-up is over, so release must not cancel it.
    r->job = nullptr;
    if (error != 0 || count < 1) {
        fail(r, "cannot resolve");
        return;
    }
    r->naddr = count;
    memcpy(r->addrs, addrs, sizeof(sockaddr_storage) * (size_t)count);
    memcpy(r->lens, lens, sizeof(int32_t) * (size_t)count);
    if (try_next(r) != 0)
        fail(r, "cannot connect");
}

static void watch(qix_http_req *r, int mask) { qix_loop_mod(r->loop, r->fd, mask); }

// Completes the reply in the buffer (the connection ended or the framing says it is whole).
static void complete(qix_http_req *r)
{
    // The spare byte makes this write valid even when len equals cap.
    r->buf[r->len] = 0;
    int status;
    uint8_t *body;
    size_t body_len;
    const char *err = qix_http_resp_finish(r->buf, r->len, &status, &body, &body_len);
    if (err)
        fail(r, err);
    else
        finish(r, status, body, body_len, nullptr);
}

// Reads until the socket would block; the request may be finished (freed) on return: 1.
static int receive(qix_http_req *r)
{
    for (;;) {
        // With the first buffer of 16384 bytes, this is true from 12288 bytes received, when 4096
        // are free, and the buffer then grows to 32768. On the first call both fields are 0, so
        // the buffer is allocated here before any read.
        if (r->cap - r->len < QIX_HTTP_BUF_MIN_FREE) {
            // Compared without the sum, which wraps for a caller's "no limit" of SIZE_MAX.
            if (r->len > QIX_HTTP_HEADROOM && r->len - QIX_HTTP_HEADROOM > r->max_body) {
                fail(r, "response too large");
                return 1;
            }
            size_t cap = r->cap ? r->cap * 2 : QIX_HTTP_BUF_FIRST;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated, and release still has to free it.
            uint8_t *b = (uint8_t *)realloc(r->buf, cap + 1);
            if (!b) {
                fail(r, "no memory");
                return 1;
            }
            r->buf = b;
            r->cap = cap;
        }
        uint8_t *p = r->buf + r->len;
        size_t room = r->cap - r->len;
        ssize_t n;
        if (r->tls) {
            int got = qix_tls_read(r->tls, p, room);
            // TLS may need to write in order to read, and the reverse, so the watched events
            // follow what the session asks for and not the direction of the transfer.
            if (got == QIX_TLS_WANT_READ || got == QIX_TLS_WANT_WRITE) {
                watch(r, got == QIX_TLS_WANT_WRITE ? QIX_EV_READ | QIX_EV_WRITE : QIX_EV_READ);
                return 0;
            }
            n = got;
        } else {
            n = recv(r->fd, p, room, 0);
            if (n < 0 && qix_sock_again())
                return 0;
        }
        if (n < 0) {
            fail(r, "read failed");
            return 1;
        }
        // The peer has closed. For a reply with neither chunks nor a length this is the normal end
        // of the body; otherwise qix_http_resp_finish detects a cut.
        if (n == 0) {
            complete(r);
            return 1;
        }
        r->len += (size_t)n;
        if (qix_http_resp_complete(r->buf, r->len)) {
            complete(r);
            return 1;
        }
    }
}

// Writes the rest of the request; 1 when the request was finished (failed).
static int send_request(qix_http_req *r)
{
    while (r->sent < r->req_len) {
        const char *p = r->request + r->sent;
        size_t n = r->req_len - r->sent;
        ssize_t w;
        if (r->tls) {
            int got = qix_tls_write(r->tls, p, n);
            if (got == QIX_TLS_WANT_READ || got == QIX_TLS_WANT_WRITE) {
                // Returning 0 with the state still SENDING tells on_io that the request is only
                // partly written.
                watch(r, got == QIX_TLS_WANT_WRITE ? QIX_EV_READ | QIX_EV_WRITE : QIX_EV_READ);
                return 0;
            }
            w = got;
        } else {
            w = send(r->fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && qix_sock_again()) {
                watch(r, QIX_EV_READ | QIX_EV_WRITE);
                return 0;
            }
        }
        if (w <= 0) {
            fail(r, "write failed");
            return 1;
        }
        r->sent += (size_t)w;
    }
    r->state = RECEIVING;
    watch(r, QIX_EV_READ);
    return 0;
}

static void on_io(qix_loop *, int, int events, void *arg)
{
    qix_http_req *r = (qix_http_req *)arg;
    if (r->state == CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        // A finished connect may have failed; SO_ERROR holds the reason, or 0 on success.
        if (getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0 || (events & QIX_EV_ERROR)) {
            if (try_next(r) != 0)
                fail(r, "cannot connect to any server address");
            return;
        }
        if (!(events & QIX_EV_WRITE))
            return;
        // From here only the overall timer limits the request, and a later failure ends it without
        // trying another address.
        qix_timer_cancel(r->loop, r->connect_timer);
        r->connect_timer = nullptr;
        r->state = r->tls ? TLS_HANDSHAKE : SENDING;
    }
    if (r->state == TLS_HANDSHAKE) {
        int got = qix_tls_handshake(r->tls);
        if (got == QIX_TLS_WANT_READ || got == QIX_TLS_WANT_WRITE) {
            watch(r, got == QIX_TLS_WANT_WRITE ? QIX_EV_READ | QIX_EV_WRITE : QIX_EV_READ);
            return;
        }
        if (got != 0) {
            fail(r, "tls handshake failed");
            return;
        }
        r->state = SENDING;
    }
    // The order matters: a nonzero result means r is already freed, so r->state may be read only
    // after a 0.
    if (r->state == SENDING && (send_request(r) != 0 || r->state == SENDING))
        return;
    // Tried in the same event, without waiting for another. The result is ignored because nothing
    // may use r afterwards.
    receive(r);
}

qix_http_req *qix_http_get(qix_loop *loop, const char *url, const void *fixed_addr,
                           const char *accept, size_t max_body, int64_t timeout_ms,
                           qix_http_cb cb, void *arg)
{
    qix_http_req *r = (qix_http_req *)calloc(1, sizeof *r);
    if (!r)
        return nullptr;
    r->loop = loop;
    // calloc left 0 here, which is a valid descriptor number.
    r->fd = -1;
    r->cb = cb;
    r->arg = arg;
    r->max_body = max_body;
    char path[QIX_HTTP_PATH_MAX + 1];
    if (qix_url_parse(url, &r->is_tls, r->host, sizeof r->host, &r->port, path, QIX_HTTP_PATH_MAX + 1) != 0 ||
        (r->is_tls && !qix_tls_available())) {
        free(r);
        return nullptr;
    }
    int v6 = strchr(r->host, ':') != nullptr; // an IPv6 literal goes back in its brackets
    int n = snprintf(r->request, sizeof r->request,
                     "GET %s HTTP/1.1\r\nHost: %s%s%s\r\nUser-Agent: qix\r\nAccept: %s\r\n"
                     "Connection: close\r\n\r\n",
                     path, v6 ? "[" : "", r->host, v6 ? "]" : "", accept ? accept : "*/*");
    // snprintf returns the length the full text needs, so 1024 or more means it was truncated.
    if (n < 0 || (size_t)n >= sizeof r->request) {
        free(r);
        return nullptr;
    }
    r->req_len = (size_t)n;
    // Covers the whole request from the look-up to the last byte; progress does not restart it.
    // Before this point a plain free is enough on failure, after it release is needed.
    r->overall = qix_timer_add(loop, timeout_ms < 1 ? QIX_HTTP_TIMEOUT_DEFAULT_MS : timeout_ms, on_overall_timer, r);
    if (!r->overall) {
        free(r);
        return nullptr;
    }
    if (fixed_addr) {
        const sockaddr_storage *ss = (const sockaddr_storage *)fixed_addr;
        int v6 = ss->ss_family == AF_INET6;
        // The address is used as given, port included; the port from the URL serves only the
        // look-up.
        r->lens[0] = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        memcpy(&r->addrs[0], ss, (size_t)r->lens[0]);
        r->naddr = 1;
        if (try_next(r) != 0) {
            release(r);
            return nullptr;
        }
        return r;
    }
    r->job = qix_resolve_start(loop, r->host, r->port, SOCK_STREAM, on_resolved, r);
    if (!r->job) {
        release(r);
        return nullptr;
    }
    return r;
}

void qix_http_cancel(qix_http_req *req)
{
    // finish releases the request itself after the callback, so a cancel from inside the callback
    // would free it twice.
    if (req)
        release(req);
}

