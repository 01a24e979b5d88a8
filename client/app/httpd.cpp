// The HTTP server. A connection moves through three states:
//   0 reading: bytes gathered until the header block, then the announced body, are in;
//   1 handler: the handler owns the request; bytes from the client are read and dropped;
//   2 writing: the queued reply (then a streamed body) goes out; the connection closes after;
//   3 lingering: after an error reply to a request that was not read whole, the sending side is
//     shut and what the client still sends is read and dropped until it closes (or for
//     QIX_HTTP_LINGER_MS): closing with unread bytes would reset the connection and could take
//     the reply with it, above all through a forward.
// Every 413 and 400 passes through state 1 into state 2 with its error reply. A sweep timer
// closes connections that stayed idle past their state's limit, except that one whose handler
// is overdue is first answered with 503. It runs only while connections are open.
//
// Local processes cannot lock others out: a request must be in whole within the reading limit
// counted from its accept (bytes that trickle in do not extend it), and a server at its
// connection limit makes room for a new connection by closing the oldest one that has sent
// nothing (whose bytes have not arrived either), else the oldest still reading its request.
// With a bound per local user (the peer socket's owner, from the kernel), one user's flood of
// connections takes at most that many places, and makes room only among its own.
// Only connections whose requests are complete (handler or reply) hold a place for good, so a
// proper request is always served; with a minimum rate, a reply that its client acknowledges
// slower than it is cut once its grace time is over (bytes the kernel took but the client has not
// acknowledged do not count), and meanwhile a newcomer to a full server takes the place of the
// slowest such reply, so slow readers hold the places neither for ever nor all at once. A reply
// cut for its slowness (or stalled past the writing limit) ends with a reset: the kernel drops
// what it still held for that client instead of delivering it after the cut.
// Requests and replies carry tokens, passwords and keys: a connection's buffers are wiped before
// they are freed, and a buffer that grows is copied into a new one and the old one wiped (a
// realloc would leave the old bytes in freed memory).
#include "httpd.h"

#include "ctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "crypto/crypto.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "platform/text.h"

constexpr size_t IN_START_BYTES = 1024;
constexpr size_t OUT_START_BYTES = 1024;
constexpr size_t STREAM_PIECE_BYTES = 65536;
constexpr size_t SCRATCH_BYTES = 256;

struct http_listener {
    qix_httpd *server;
    int fd;
    intptr_t user;
    http_listener *next;
};

struct qix_http_conn {
    qix_httpd *server;
    http_listener *from;
    int fd;
    int state;       // 0 reading, 1 handler, 2 writing, 3 lingering
    int unread;      // the request was not read whole: linger after the reply
    int head;        // a HEAD request: no body bytes are sent
    int failed;      // an allocation failed: close once the queued output is sent
    char *in;
    size_t in_len, in_cap;
    qix_http_parser parse;
    char *out;
    size_t out_len, out_off, out_cap;
    qix_http_read_fn s_read;
    qix_http_done_fn s_done;
    void *s_arg;
    uint64_t s_left;
    int64_t stamp;   // loop ms of the accept (reading), else of the last activity
    int64_t write_start; // loop ms at which the reply began (state 2)
    uint64_t sent;   // bytes of the reply handed to the kernel
    long owner;      // uid of the peer's socket; -1 when not told (another host's, or no bound)
    uint64_t id;
    qix_http_conn *next;
};

struct qix_httpd {
    qix_loop *loop;
    qix_httpd_limits lim;
    qix_httpd_handler handler;
    void *arg;
    http_listener *listeners;
    qix_http_conn *conns;
    int count;
    qix_timer *sweep;
    uint64_t last_id;
};

static void conn_io(qix_loop *loop, int fd, int events, void *arg);

static void buf_free(char *buf, size_t cap)
{
    if (buf)
        qix_wipe(buf, cap);
    free(buf);
}

// *buf (cap bytes, the first used of them in use) moved into a new buffer of new_cap bytes; the
// old one wiped and freed. 0, or -1 with *buf unchanged.
static int buf_grow(char **buf, size_t used, size_t cap, size_t new_cap)
{
    char *grown = static_cast<char *>(malloc(new_cap));
    if (!grown)
        return -1;
    if (used)
        memcpy(grown, *buf, used);
    buf_free(*buf, cap);
    *buf = grown;
    return 0;
}

// Clears the stream first, so that its done callback runs exactly once.
static void stream_end(qix_http_conn *c)
{
    qix_http_done_fn done = c->s_done;
    void *arg = c->s_arg;
    c->s_read = nullptr;
    c->s_done = nullptr;
    if (done)
        done(arg);
}

static void conn_close(qix_http_conn *c)
{
    qix_httpd *s = c->server;
    for (qix_http_conn **p = &s->conns; *p; p = &(*p)->next)
        if (*p == c) {
            *p = c->next;
            break;
        }
    s->count--;
    stream_end(c);
    qix_loop_del(s->loop, c->fd);
    qix_sock_close(c->fd);
    buf_free(c->in, c->in_cap);
    buf_free(c->out, c->out_cap);
    free(c);
}

// Cuts a reply its client takes too slowly: the reset drops what the kernel still holds for the
// client, which an orderly close would go on delivering to the reader the cut is meant to stop.
static void conn_cut(qix_http_conn *c)
{
    qix_sock_set_reset(c->fd);
    conn_close(c);
}

// Bytes of the reply that the client has acknowledged: those handed to the kernel less those it
// still holds, unsent or unacknowledged. The kernel takes megabytes at once, so what it was
// handed tells nothing of how fast the client reads.
static uint64_t acked(const qix_http_conn *c)
{
    int queued = 0;
    if (ioctl(c->fd, SIOCOUTQ, &queued) != 0 || queued < 0)
        queued = 0;
    return c->sent > (uint64_t)queued ? c->sent - (uint64_t)queued : 0;
}

// A reply that has averaged less than the minimum rate since its grace time ended.
static int too_slow(const qix_httpd *s, const qix_http_conn *c, int64_t now)
{
    int64_t counted = now - c->write_start - QIX_HTTP_RATE_GRACE_MS;
    if (c->state != 2 || s->lim.min_rate == 0 || counted <= 0)
        return 0;
    return acked(c) < (uint64_t)counted * s->lim.min_rate / 1000;
}

// Makes room among the replies: closes the one that its client takes slowest, when it has been
// sent for QIX_HTTP_SLOW_PLACE_MS and has averaged less than the minimum rate from its start
// (one the rate would cut after its grace time). 0, or -1 when there is none, so that readers
// slower than the rule allows cannot hold every place until they are cut.
static int evict_slowest_reply(qix_httpd *s)
{
    int64_t now = qix_loop_now(s->loop);
    qix_http_conn *victim = nullptr;
    double worst = 0;
    for (qix_http_conn *c = s->conns; s->lim.min_rate && c; c = c->next) {
        int64_t age = now - c->write_start;
        if (c->state != 2 || age < QIX_HTTP_SLOW_PLACE_MS)
            continue;
        double rate = (double)acked(c) * 1000.0 / (double)age;
        if (rate < s->lim.min_rate && (!victim || rate <= worst)) {
            victim = c;
            worst = rate;
        }
    }
    if (!victim)
        return -1;
    conn_cut(victim);
    return 0;
}

static void sweep(qix_loop *loop, void *arg)
{
    qix_httpd *s = static_cast<qix_httpd *>(arg);
    s->sweep = nullptr;
    int64_t now = qix_loop_now(loop);
    qix_http_conn *c = s->conns;
    while (c) {
        qix_http_conn *next = c->next;
        int64_t limit = c->state == 0   ? s->lim.idle_read_ms
                        : c->state == 1 ? s->lim.idle_handler_ms
                        : c->state == 2 ? s->lim.idle_write_ms
                                        : QIX_HTTP_LINGER_MS;
        if (too_slow(s, c, now)) {
            conn_cut(c);
        } else if (now - c->stamp <= limit) {
        } else if (c->state == 1) {
            // The handler took too long: tell the client now, before its own time-out, rather
            // than leaving it to guess from a closed connection. A late reply finds no waiter.
            qix_http_error(c, 503, "no answer in time (the request may still take effect)");
        } else if (c->state == 2) {
            conn_cut(c); // a reply that made no progress
        } else {
            conn_close(c);
        }
        c = next;
    }
    // A server without connections sleeps; the next accept arms the sweep again.
    if (s->conns)
        s->sweep = qix_timer_add(loop, QIX_HTTP_SWEEP_MS, sweep, s);
}

// 1 when bytes of the connection wait in the kernel, not yet read.
static int bytes_waiting(const qix_http_conn *c)
{
    char b;
    return recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Makes room for one more connection: closes the oldest that has sent nothing, else the oldest
// still reading its request (one whose request waits unread in the kernel goes last), among
// the connections of owner (any when owner is -2). 0, or -1 when there is none to close.
static int evict_oldest_reading(qix_httpd *s, long owner)
{
    qix_http_conn *silent = nullptr, *partial = nullptr, *waiting = nullptr;
    for (qix_http_conn *c = s->conns; c; c = c->next) { // newest first: the last one wins
        if (c->state != 0 || (owner != -2 && c->owner != owner))
            continue;
        if (c->in_len > 0)
            partial = c;
        else if (bytes_waiting(c))
            waiting = c;
        else
            silent = c;
    }
    qix_http_conn *victim = silent ? silent : partial ? partial : waiting;
    if (!victim)
        return -1;
    conn_cut(victim);
    return 0;
}

// The uid of the process on the other end of fd, from the kernel; -1 when it cannot be told.
static long peer_owner(int fd)
{
    sockaddr_storage me{}, peer{};
    socklen_t ml = sizeof me, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
        return -1;
    return qix_tcp_owner(&peer, &me);
}

// Whether a connection of owner may be let in, making room when a bound is reached: 0, or -1.
static int make_room(qix_httpd *s, long owner)
{
    if (s->lim.max_per_owner > 0 && owner >= 0) {
        int mine = 0;
        for (qix_http_conn *c = s->conns; c; c = c->next)
            mine += c->owner == owner;
        if (mine >= s->lim.max_per_owner && evict_oldest_reading(s, owner) != 0)
            return -1;
    }
    if (s->count < s->lim.max_conns)
        return 0;
    return evict_oldest_reading(s, -2) == 0 ? 0 : evict_slowest_reply(s);
}

static void on_accept(qix_loop *, int, int, void *arg)
{
    http_listener *l = static_cast<http_listener *>(arg);
    qix_httpd *s = l->server;
    for (;;) {
        int cfd = qix_accept(l->fd);
        if (cfd < 0)
            return;
        // No connection is kept without the sweep that ends it.
        if (!s->sweep && !(s->sweep = qix_timer_add(s->loop, QIX_HTTP_SWEEP_MS, sweep, s))) {
            qix_sock_close(cfd);
            continue;
        }
        qix_http_conn *c = nullptr;
        long owner = s->lim.max_per_owner > 0 ? peer_owner(cfd) : -1;
        if (make_room(s, owner) == 0)
            c = static_cast<qix_http_conn *>(calloc(1, sizeof *c));
        if (c)
            c->in = static_cast<char *>(malloc(IN_START_BYTES));
        if (!c || !c->in || qix_loop_add(s->loop, cfd, QIX_EV_READ, conn_io, c) != 0) {
            if (c)
                free(c->in);
            free(c);
            qix_sock_close(cfd);
            continue;
        }
        c->server = s;
        c->from = l;
        c->fd = cfd;
        c->owner = owner;
        c->in_cap = IN_START_BYTES;
        c->stamp = qix_loop_now(s->loop);
        c->next = s->conns;
        s->conns = c;
        s->count++;
    }
}

// The value of header `name` inside [block, block + len); copied into out, or null.
static char *header_in(const char *block, size_t len, const char *name, char *out, size_t out_size)
{
    size_t nlen = strlen(name);
    const char *end = block + len;
    const char *p = block;
    while (p < end) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        const char *line_end = eol ? eol : end;
        if (line_end > p && line_end[-1] == '\r' && eol)
            line_end--;
        if ((size_t)(line_end - p) > nlen && strncasecmp(p, name, nlen) == 0 && p[nlen] == ':') {
            const char *v = p + nlen + 1;
            while (v < line_end && (*v == ' ' || *v == '\t'))
                v++;
            size_t n = (size_t)(line_end - v);
            if (out_size == 0)
                return nullptr;
            if (n > out_size - 1)
                n = out_size - 1;
            memcpy(out, v, n);
            out[n] = 0;
            return out;
        }
        if (!eol)
            break;
        p = eol + 1;
    }
    return nullptr;
}

char *qix_http_header(const qix_http_request *req, const char *name, char *out, size_t out_size)
{
    return header_in(req->headers, strlen(req->headers), name, out, out_size);
}

// Step 3: the header block [in, in + header_len) is in. 0 to go on, or 413 when the announced
// body is not a number or exceeds max_body.
static int take_length(qix_http_parser *p, const char *in, uint64_t max_body)
{
    char v[32];
    if (!header_in(in, p->header_len - 2, "Content-Length", v, sizeof v))
        return 0;
    size_t n = strlen(v);
    uint64_t len = 0;
    int ok = n > 0 && n <= 20;
    for (size_t i = 0; ok && i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            ok = 0;
        else if (len > (UINT64_MAX - 9) / 10)
            ok = 0;
        else
            len = len * 10 + (uint64_t)(v[i] - '0');
    }
    if (!ok || len > max_body)
        return 413;
    p->body_len = len;
    return 0;
}

// Steps 5 and 6: the request [in, in + header_len + body_len) is complete.
static int take_request(const qix_http_parser *p, char *in, qix_http_request *req,
                        const char **message)
{
    char *line = in;
    // Found: the header block ends in a blank line.
    char *eol = static_cast<char *>(memmem(line, p->header_len, "\r\n", 2));
    char *sp1 = static_cast<char *>(memchr(line, ' ', (size_t)(eol - line)));
    char *sp2 = sp1 ? static_cast<char *>(memchr(sp1 + 1, ' ', (size_t)(eol - sp1 - 1))) : nullptr;
    *message = "bad request line (HTTP/1.x)";
    if (!sp1 || sp1 == line || sp1 - line > 7 || !sp2 || sp1[1] != '/' ||
        (size_t)(eol - sp2 - 1) < 7 || memcmp(sp2 + 1, "HTTP/1.", 7) != 0)
        return 400;
    // A method or target with a control byte (a bare CR or LF, a NUL) is refused: a target
    // would otherwise reach handlers that copy it into a header line, such as a redirect's
    // Location, and a method cut short by a NUL would be read as another one.
    for (const char *t = line; t < sp2; t++)
        if ((unsigned char)*t < 0x20 || *t == 0x7f)
            return 400;
    *req = qix_http_request{};
    memcpy(req->method, line, (size_t)(sp1 - line));
    req->method[sp1 - line] = 0;
    *sp2 = 0;
    req->target = sp1 + 1;
    in[p->header_len - 2] = 0; // the header block without its final line end
    req->headers = eol;
    in[p->header_len + p->body_len] = 0;
    req->body = in + p->header_len;
    req->body_len = p->body_len;
    return QIX_HTTP_DONE;
}

int qix_http_parse(qix_http_parser *p, char *in, size_t len, size_t before, uint64_t max_body,
                   qix_http_request *req, const char **message)
{
    if (p->header_len == 0) {
        size_t from = before > 3 ? before - 3 : 0;
        char *blank = static_cast<char *>(memmem(in + from, len - from, "\r\n\r\n", 4));
        if (!blank || (size_t)(blank - in) > QIX_HTTP_HEAD_MAX) {
            // Without its blank line yet, the block may still end in time: the line can have
            // begun within the bound and be split by the reads.
            if (blank || len > QIX_HTTP_HEAD_MAX + 3) {
                *message = "headers too large";
                return 413;
            }
            return QIX_HTTP_MORE;
        }
        p->header_len = (size_t)(blank - in) + 4;
        if (take_length(p, in, max_body) != 0) {
            *message = "body too large";
            return 413;
        }
    }
    if (len < p->header_len + p->body_len)
        return QIX_HTTP_MORE;
    return take_request(p, in, req, message);
}

// State 0. Returns when it must wait for more bytes or the connection is gone or answered.
static void conn_read(qix_http_conn *c, int events)
{
    qix_httpd *s = c->server;
    for (;;) {
        if (c->in_len + 2 > c->in_cap) {
            size_t bound = (size_t)s->lim.max_body + QIX_HTTP_IN_SLACK;
            size_t cap = c->in_cap * 2 > bound ? bound : c->in_cap * 2;
            if (c->in_len + 2 > cap) {
                c->state = 1;
                c->unread = 1;
                qix_http_error(c, 413, "request too large");
                return;
            }
            if (buf_grow(&c->in, c->in_len + 1, c->in_cap, cap) != 0) {
                conn_close(c);
                return;
            }
            c->in_cap = cap;
        }
        ssize_t n = recv(c->fd, c->in + c->in_len, c->in_cap - c->in_len - 1, 0);
        if (n == 0 || (n < 0 && (!qix_sock_again() || (events & QIX_EV_ERROR)))) {
            conn_close(c);
            return;
        }
        if (n < 0)
            return;
        size_t before = c->in_len;
        c->in_len += (size_t)n;
        c->in[c->in_len] = 0; // the stamp stays at the accept: the request has one deadline
        qix_http_request req;
        const char *message = nullptr;
        int got = qix_http_parse(&c->parse, c->in, c->in_len, before, s->lim.max_body, &req,
                                 &message);
        if (got == QIX_HTTP_MORE)
            continue;
        c->state = 1;
        if (got != 413) { // a whole request, or a bad request line: the request takes an id
            c->id = ++s->last_id;
            c->stamp = qix_loop_now(s->loop);
        }
        if (got != QIX_HTTP_DONE) {
            c->unread = 1; // the rest of the request may still come
            qix_http_error(c, got, message);
            return;
        }
        req.user = c->from->user;
        req.fd = c->fd;
        c->head = strcmp(req.method, "HEAD") == 0;
        s->handler(s->arg, c, &req);
        return;
    }
}

static int out_room(qix_http_conn *c, size_t need)
{
    if (c->out_off > 0) {
        memmove(c->out, c->out + c->out_off, c->out_len - c->out_off);
        c->out_len -= c->out_off;
        c->out_off = 0;
    }
    if (c->out_cap - c->out_len >= need)
        return 0;
    size_t cap = c->out_cap ? c->out_cap : OUT_START_BYTES;
    while (cap - c->out_len < need)
        cap *= 2;
    if (buf_grow(&c->out, c->out_len, c->out_cap, cap) != 0) {
        c->failed = 1;
        return -1;
    }
    c->out_cap = cap;
    return 0;
}

static void out_put(qix_http_conn *c, const void *data, size_t len)
{
    if (c->failed || len == 0 || out_room(c, len) != 0)
        return;
    memcpy(c->out + c->out_len, data, len);
    c->out_len += len;
}

// The reply is out but the client may still be sending its request: the sending side is shut
// (the client reads the reply and its end), and what comes in is dropped until the client
// closes or the linger time passes.
static void linger(qix_http_conn *c)
{
    shutdown(c->fd, SHUT_WR);
    c->state = 3;
    c->stamp = qix_loop_now(c->server->loop);
    qix_loop_mod(c->server->loop, c->fd, QIX_EV_READ);
}

// State 2: send what is queued, then pull the stream; close when all is out.
static void conn_write(qix_http_conn *c)
{
    for (;;) {
        if (c->out_off == c->out_len) {
            c->out_off = c->out_len = 0;
            if (c->unread && !c->failed && c->s_left == 0) {
                linger(c);
                return;
            }
            if (c->failed || c->s_left == 0) {
                conn_close(c);
                return;
            }
            size_t want = c->s_left < STREAM_PIECE_BYTES ? (size_t)c->s_left : STREAM_PIECE_BYTES;
            if (out_room(c, want) != 0) {
                conn_close(c);
                return;
            }
            size_t got = c->s_read(c->s_arg, c->out, want);
            if (got < 1 || got > want) {
                conn_close(c);
                return;
            }
            c->out_len = got;
            c->s_left -= got;
            if (c->s_left == 0)
                stream_end(c);
        }
        ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
        if (n < 0) {
            if (!qix_sock_again())
                conn_close(c);
            return;
        }
        c->out_off += (size_t)n;
        c->sent += (uint64_t)n;
        c->stamp = qix_loop_now(c->server->loop);
    }
}

static void conn_io(qix_loop *, int, int events, void *arg)
{
    qix_http_conn *c = static_cast<qix_http_conn *>(arg);
    if (c->state == 0) {
        conn_read(c, events);
    } else if (c->state == 1 || c->state == 3) {
        char scratch[SCRATCH_BYTES];
        ssize_t n;
        do
            n = recv(c->fd, scratch, sizeof scratch, 0);
        while (n > 0 && c->state == 3); // lingering: drain all there is
        if (n == 0 || (n < 0 && !qix_sock_again()))
            conn_close(c);
    } else {
        conn_write(c);
    }
}

qix_httpd *qix_httpd_new(qix_loop *loop, const qix_httpd_limits *limits, qix_httpd_handler handler,
                         void *arg)
{
    qix_httpd *s = static_cast<qix_httpd *>(calloc(1, sizeof *s));
    if (!s)
        return nullptr;
    s->loop = loop;
    s->lim = *limits;
    s->handler = handler;
    s->arg = arg;
    return s;
}

int qix_httpd_add(qix_httpd *s, int listen_fd, intptr_t user)
{
    http_listener *l = static_cast<http_listener *>(calloc(1, sizeof *l));
    if (!l)
        return -1;
    l->server = s;
    l->fd = listen_fd;
    l->user = user;
    if (qix_loop_add(s->loop, listen_fd, QIX_EV_READ, on_accept, l) != 0) {
        free(l);
        return -1;
    }
    l->next = s->listeners;
    s->listeners = l;
    return 0;
}

static void drop_listener(qix_httpd *s, http_listener *l)
{
    qix_http_conn *c = s->conns;
    while (c) {
        qix_http_conn *next = c->next;
        if (c->from == l)
            conn_close(c);
        c = next;
    }
    qix_loop_del(s->loop, l->fd);
    qix_sock_close(l->fd);
    free(l);
}

void qix_httpd_remove(qix_httpd *s, int listen_fd)
{
    for (http_listener **p = &s->listeners; *p; p = &(*p)->next)
        if ((*p)->fd == listen_fd) {
            http_listener *l = *p;
            *p = l->next;
            drop_listener(s, l);
            return;
        }
}

void qix_httpd_free(qix_httpd *s)
{
    if (!s)
        return;
    while (s->listeners) {
        http_listener *l = s->listeners;
        s->listeners = l->next;
        drop_listener(s, l);
    }
    while (s->conns)
        conn_close(s->conns);
    qix_timer_cancel(s->loop, s->sweep);
    free(s);
}

qix_http_conn *qix_httpd_find(qix_httpd *s, uint64_t id)
{
    for (qix_http_conn *c = s->conns; c; c = c->next)
        if (c->id == id && c->state == 1)
            return c;
    return nullptr;
}

int qix_httpd_count(const qix_httpd *s) { return s->count; }

uint64_t qix_http_id(const qix_http_conn *c) { return c->id; }
long qix_http_owner(const qix_http_conn *c) { return c->owner; }
intptr_t qix_http_from(const qix_http_conn *c) { return c->from ? c->from->user : 0; }

const char *qix_http_reason(int status)
{
    switch (status) {
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: break;
    }
    if (status < 400)
        return "OK";
    return status < 500 ? "Bad Request" : "Internal Server Error";
}

void qix_http_head(qix_http_conn *c, int status, const char *ctype, uint64_t len, const char *extra)
{
    qix_out o{};
    qix_out_printf(&o, "HTTP/1.1 %d %s\r\n", status, qix_http_reason(status));
    if (ctype)
        qix_out_printf(&o, "Content-Type: %s\r\n", ctype);
    qix_out_printf(&o,
                   "Content-Length: %llu\r\nConnection: close\r\nX-Content-Type-Options: "
                   "nosniff\r\nReferrer-Policy: no-referrer\r\n%s%s\r\n",
                   (unsigned long long)len, c->server->lim.headers ? c->server->lim.headers : "",
                   extra ? extra : "");
    if (o.failed)
        c->failed = 1;
    else
        out_put(c, o.data, o.len);
    qix_out_free(&o);
    if (c->state != 2) {
        c->state = 2;
        c->stamp = c->write_start = qix_loop_now(c->server->loop);
        qix_loop_mod(c->server->loop, c->fd, QIX_EV_WRITE);
    }
}

void qix_http_write(qix_http_conn *c, const void *data, size_t len)
{
    if (c->head || len == 0)
        return;
    out_put(c, data, len);
}

void qix_http_send(qix_http_conn *c, int status, const char *ctype, const char *extra,
                   const void *body, size_t len)
{
    qix_http_head(c, status, ctype, len, extra);
    qix_http_write(c, body, len);
}

void qix_http_error(qix_http_conn *c, int status, const char *message)
{
    qix_out body{};
    if (c->server->lim.json_errors) {
        qix_out_write(&body, "{\"error\":", 9);
        qix_out_json_str(&body, message, strlen(message));
        qix_out_write(&body, "}\n", 2);
        if (body.failed)
            c->failed = 1;
        qix_http_send(c, status, "application/json", "Cache-Control: no-store\r\n", body.data,
                      body.len);
    } else {
        qix_out_printf(&body, "%d %s\n", status, qix_http_reason(status));
        if (body.failed)
            c->failed = 1;
        qix_http_send(c, status, "text/plain; charset=utf-8", nullptr, body.data, body.len);
    }
    qix_out_free(&body);
}

void qix_http_stream(qix_http_conn *c, uint64_t len, qix_http_read_fn read, qix_http_done_fn done,
                     void *arg)
{
    stream_end(c);
    c->s_left = 0;
    if (c->head || len == 0) {
        if (done)
            done(arg);
        return;
    }
    c->s_read = read;
    c->s_done = done;
    c->s_arg = arg;
    c->s_left = len;
}
