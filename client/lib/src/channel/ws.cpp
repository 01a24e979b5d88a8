// The WebSocket client connection. Map of one connection:
// 1. connect: parse the URL, resolve (or take the address literal), try the addresses in order
//    with a connect timer each (1000 ms while more remain, 5000 ms for the last);
// 2. TLS handshake for wss:// URLs;
// 3. the upgrade request and the check of the 101 reply;
// 4. frames both ways until a failure, the peer's close or qix_ws_free.
//
// Every entry from the loop (socket event, timer, resolver result) raises the dispatch depth;
// a close inside a callback only marks the connection, and the memory goes when the depth is
// back to 0. The input buffer never holds more than one largest frame: bytes are parsed
// between reads, so a peer cannot make it grow without bound; nor can its pings grow the
// output, since while much output waits only the latest ping's pong is kept, to go once the
// output has drained.
//
// A connection made while an in-memory pipe is set has no socket: it writes to the pipe, and
// qix_ws_input hands it the server's bytes through the same event handler a socket has.
#include "channel/ws.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/base64.h>

#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "channel/tls.h"

static constexpr size_t BUF_FIRST_BYTES = 4096;
static constexpr size_t READ_FREE_BYTES = 4096;
static constexpr size_t INPUT_MAX_BYTES = QIX_WS_MSG_MAX + QIX_WS_HEADER_MAX;
// Pongs are queued at once only while the output is this short: a server that sends pings and
// never reads would otherwise grow the output buffer without bound. Past it, only the latest
// ping's payload is kept and answered once the output drains back below the mark.
static constexpr size_t PONG_BACKLOG_MAX_BYTES = 65536;
static constexpr int64_t CONNECT_NEXT_MS = 1000;
static constexpr int64_t CONNECT_LAST_MS = 5000;

struct ws_buf {
    uint8_t *data;
    size_t len, cap;
};

struct qix_ws {
    qix_loop *loop;
    qix_ws_callbacks cbs;
    void *arg;
    int fd;
    qix_tls *tls;
    int state;
    char host[QIX_WS_HOST_MAX];
    char path[QIX_WS_PATH_MAX];
    uint16_t port;
    int is_tls, bypass;
    char key[QIX_WS_KEY_LEN + 1];
    ws_buf out, in;
    qix_ws_asm as;
    int tls_wants_write;
    size_t tls_held; // bytes at the head of out the TLS layer took into a record not yet sent
    int wrote;  // output written during this dispatch
    int depth;  // dispatch depth
    int freed;  // release when depth returns to 0
    int finishing; // qix_ws_finish: nothing more is sent or delivered; ends without callbacks
    int shut;      // the write side is shut (after the close frame went out)
    int watched;
    qix_resolve_job *job;
    qix_timer *timer;
    sockaddr_storage addrs[QIX_WS_MAX_ADDRS];
    int32_t lens[QIX_WS_MAX_ADDRS];
    int naddr, next;
    int64_t last_rx;
    uint8_t pong_owed[QIX_WS_CONTROL_MAX]; // the latest unanswered ping's payload
    size_t pong_owed_len;
    int pong_owed_set;
    qix_ws_pipe pipe;  // the in-memory transport, while piped
    int piped;
    const uint8_t *pipe_in; // bytes of the qix_ws_input call under way
    size_t pipe_len;
    int pipe_end;
};

static std::atomic<const qix_ws_pipe *> g_pipe{nullptr};

static int reserve(ws_buf *b, size_t extra, size_t limit)
{
    if (b->cap - b->len >= extra)
        return 0;
    size_t cap = b->cap ? b->cap : BUF_FIRST_BYTES;
    while (cap - b->len < extra)
        cap *= 2;
    if (cap > limit)
        cap = limit;
    if (cap - b->len < extra)
        return -1;
    uint8_t *d = (uint8_t *)realloc(b->data, cap);
    if (!d)
        return -1;
    b->data = d;
    b->cap = cap;
    return 0;
}

static void close_socket(qix_ws *ws)
{
    if (ws->timer) {
        qix_timer_cancel(ws->loop, ws->timer);
        ws->timer = nullptr;
    }
    qix_tls_free(ws->tls);
    ws->tls = nullptr;
    ws->tls_held = 0;
    if (ws->fd >= 0) {
        if (ws->watched)
            qix_loop_del(ws->loop, ws->fd);
        qix_sock_close(ws->fd);
    }
    ws->fd = -1;
    ws->watched = 0;
    if (ws->piped) {
        ws->piped = 0;
        if (ws->pipe.closed)
            ws->pipe.closed(ws, ws->pipe.arg);
    }
}

static void release(qix_ws *ws)
{
    close_socket(ws);
    qix_resolve_cancel(ws->job);
    free(ws->out.data);
    free(ws->in.data);
    qix_ws_asm_free(&ws->as);
    free(ws);
}

static void enter(qix_ws *ws) { ws->depth++; }

// Ends an entry: the drain notice, then the deferred release.
static void leave(qix_ws *ws)
{
    if (ws->depth == 1 && !ws->freed && ws->state == QIX_WS_OPEN && ws->wrote && ws->out.len == 0 &&
        ws->cbs.on_drain) {
        ws->wrote = 0;
        ws->cbs.on_drain(ws, ws->arg);
    }
    if (--ws->depth == 0 && ws->freed)
        release(ws);
}

// Moves to the closed state and tells the owner; the memory goes when the entry ends.
static void fail(qix_ws *ws, int code, const char *reason)
{
    if (ws->state == QIX_WS_CLOSED)
        return;
    ws->state = QIX_WS_CLOSED;
    close_socket(ws);
    qix_resolve_cancel(ws->job);
    ws->job = nullptr;
    if (ws->finishing)
        return; // the owner frees it
    if (ws->cbs.on_close)
        ws->cbs.on_close(ws, code, reason, ws->arg);
    ws->freed = 1;
}

static int gone(const qix_ws *ws) { return ws->freed || ws->state == QIX_WS_CLOSED; }

static void set_watch(qix_ws *ws)
{
    if (ws->fd < 0)
        return;
    int mask = QIX_EV_READ;
    if (ws->state == QIX_WS_CONNECTING || ws->out.len > 0 || ws->tls_wants_write)
        mask |= QIX_EV_WRITE;
    qix_loop_mod(ws->loop, ws->fd, mask);
}

static int queue_frame(qix_ws *ws, int opcode, const void *data, size_t len);

// Writes what the socket takes. 0, or -1 on a write error. A TLS write that could not finish
// holds its record: the retry must offer exactly the same bytes, or the layer reports the
// larger count as written while only the held record went out.
static int flush(qix_ws *ws)
{
    size_t done = 0;
    int rc = 0;
    while (done < ws->out.len) {
        const uint8_t *p = ws->out.data + done;
        size_t n = ws->out.len - done;
        if (ws->tls) {
            if (ws->tls_held)
                n = ws->tls_held;
            int w = qix_tls_write(ws->tls, p, n);
            if (w > 0) {
                ws->tls_held = 0;
                done += (size_t)w;
                continue;
            }
            if (w == QIX_TLS_WANT_READ || w == QIX_TLS_WANT_WRITE)
                ws->tls_held = n;
            ws->tls_wants_write = w == QIX_TLS_WANT_WRITE;
            if (w != QIX_TLS_WANT_READ && w != QIX_TLS_WANT_WRITE)
                rc = -1;
            break;
        }
        ssize_t w = ws->piped ? (ssize_t)ws->pipe.write(ws, p, n, ws->pipe.arg)
                              : send(ws->fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            done += (size_t)w;
            continue;
        }
        if (w < 0 && (ws->piped || !qix_sock_again()))
            rc = -1;
        break;
    }
    if (done > 0) {
        memmove(ws->out.data, ws->out.data + done, ws->out.len - done);
        ws->out.len -= done;
        ws->wrote = 1;
        // Whole frames only ever follow the partly written one, so the pong goes behind them.
        if (ws->pong_owed_set && ws->out.len <= PONG_BACKLOG_MAX_BYTES &&
            queue_frame(ws, QIX_WS_OP_PONG, ws->pong_owed, ws->pong_owed_len) == 0)
            ws->pong_owed_set = 0;
    }
    if (rc == 0 && ws->finishing && !ws->shut && ws->out.len == 0 && !ws->tls_held &&
        (ws->fd >= 0 || ws->piped)) {
        // Everything, the close frame last, has gone: the server reads the end of the stream
        // after it, and its own end (or close frame) ends the connection.
        if (ws->piped && ws->pipe.shut)
            ws->pipe.shut(ws, ws->pipe.arg);
        else if (!ws->piped)
            shutdown(ws->fd, SHUT_WR);
        ws->shut = 1;
    }
    set_watch(ws);
    return rc;
}

static int queue_frame(qix_ws *ws, int opcode, const void *data, size_t len)
{
    if (reserve(&ws->out, QIX_WS_HEADER_MAX + len, SIZE_MAX) != 0)
        return -1;
    uint8_t mask[4];
    qix_random(mask, sizeof mask);
    uint8_t *p = ws->out.data + ws->out.len;
    size_t hl = qix_ws_frame_header(p, opcode, len, mask);
    if (len)
        memcpy(p + hl, data, len);
    qix_ws_mask(p + hl, len, mask);
    ws->out.len += hl + len;
    return 0;
}

// ---- connecting -----------------------------------------------------------------------------

static void on_io(qix_loop *loop, int fd, int events, void *arg);
static void on_connect_timer(qix_loop *loop, void *arg);

// Starts a socket on the next address. 0 when one is under way, -1 when none is left.
static int try_next(qix_ws *ws)
{
    close_socket(ws);
    while (ws->next < ws->naddr) {
        int i = ws->next++;
        int family = ws->addrs[i].ss_family;
        int fd = qix_socket(family, SOCK_STREAM, 0, 0);
        if (fd < 0)
            continue;
        if (ws->bypass)
            qix_net_bypass(fd, family);
        if (connect(fd, (const sockaddr *)&ws->addrs[i], (socklen_t)ws->lens[i]) != 0 &&
            !qix_sock_inprogress()) {
            qix_sock_close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ws->is_tls && !(ws->tls = qix_tls_new(fd, ws->host))) {
            qix_sock_close(fd);
            continue;
        }
        if (qix_loop_add(ws->loop, fd, QIX_EV_READ | QIX_EV_WRITE, on_io, ws) != 0) {
            qix_tls_free(ws->tls);
            ws->tls = nullptr;
            qix_sock_close(fd);
            continue;
        }
        ws->fd = fd;
        ws->watched = 1;
        ws->state = QIX_WS_CONNECTING;
        ws->timer = qix_timer_add(ws->loop, ws->next < ws->naddr ? CONNECT_NEXT_MS : CONNECT_LAST_MS,
                                  on_connect_timer, ws);
        return 0;
    }
    return -1;
}

static void on_connect_timer(qix_loop *, void *arg)
{
    qix_ws *ws = (qix_ws *)arg;
    ws->timer = nullptr;
    enter(ws);
    if (try_next(ws) != 0)
        fail(ws, 0, "connect timeout");
    leave(ws);
}

static void on_resolved(qix_resolve_job *, int error, const sockaddr_storage *addrs,
                        const int32_t *lens, int count, void *arg)
{
    qix_ws *ws = (qix_ws *)arg;
    ws->job = nullptr;
    enter(ws);
    if (error != 0 || count < 1) {
        fail(ws, 0, "cannot resolve the server name");
    } else {
        ws->naddr = count > QIX_WS_MAX_ADDRS ? QIX_WS_MAX_ADDRS : count;
        memcpy(ws->addrs, addrs, sizeof(sockaddr_storage) * (size_t)ws->naddr);
        memcpy(ws->lens, lens, sizeof(int32_t) * (size_t)ws->naddr);
        ws->next = 0;
        if (try_next(ws) != 0)
            fail(ws, 0, "cannot connect");
    }
    leave(ws);
}

static int send_upgrade(qix_ws *ws)
{
    uint8_t raw[16];
    qix_random(raw, sizeof raw);
    size_t olen = 0;
    mbedtls_base64_encode((uint8_t *)ws->key, sizeof ws->key, &olen, raw, sizeof raw);
    ws->key[olen] = 0;
    int v6 = strchr(ws->host, ':') != nullptr;
    char req[1024];
    int n = snprintf(req, sizeof req,
                     "GET %s HTTP/1.1\r\nHost: %s%s%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
                     ws->path, v6 ? "[" : "", ws->host, v6 ? "]" : "", ws->key);
    if (n < 0 || (size_t)n >= sizeof req || reserve(&ws->out, (size_t)n, SIZE_MAX) != 0)
        return -1;
    memcpy(ws->out.data + ws->out.len, req, (size_t)n);
    ws->out.len += (size_t)n;
    ws->state = QIX_WS_UPGRADING;
    return flush(ws);
}

// ---- receiving ------------------------------------------------------------------------------

static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// 1 when the reply headers accept the upgrade.
static int upgrade_ok(const qix_ws *ws, const char *head, size_t len)
{
    static const char status[] = "HTTP/1.1 101";
    static const char name[] = "sec-websocket-accept:";
    if (len < sizeof status - 1 || memcmp(head, status, sizeof status - 1) != 0)
        return 0;
    char want[QIX_WS_ACCEPT_LEN + 1];
    qix_ws_accept_for(ws->key, want);
    for (size_t i = 0; i + 1 < len; i++) {
        if (head[i] != '\n')
            continue;
        size_t p = i + 1, k = 0;
        while (k < sizeof name - 1 && p < len && lower((uint8_t)head[p]) == name[k])
            p++, k++;
        if (k < sizeof name - 1)
            continue;
        while (p < len && (head[p] == ' ' || head[p] == '\t'))
            p++;
        return len - p >= QIX_WS_ACCEPT_LEN && memcmp(head + p, want, QIX_WS_ACCEPT_LEN) == 0;
    }
    return 0;
}

// Consumes the reply headers once whole; 0 go on, -1 the connection failed.
static int parse_upgrade(qix_ws *ws, size_t *pos)
{
    const char *d = (const char *)ws->in.data;
    size_t scan = ws->in.len < QIX_WS_UPGRADE_MAX ? ws->in.len : QIX_WS_UPGRADE_MAX;
    const char *end = (const char *)memmem(d, scan, "\r\n\r\n", 4);
    if (!end) {
        if (ws->in.len > QIX_WS_UPGRADE_MAX) {
            fail(ws, 0, "websocket upgrade rejected");
            return -1;
        }
        return 0;
    }
    size_t head_len = (size_t)(end - d) + 4;
    if (!upgrade_ok(ws, d, head_len)) {
        fail(ws, 0, "websocket upgrade rejected");
        return -1;
    }
    *pos = head_len;
    ws->state = QIX_WS_OPEN;
    ws->cbs.on_open(ws, ws->arg);
    return gone(ws) ? -1 : 0;
}

// Parses whole frames from the input buffer; -1 once the connection is closed or freed.
static int parse_frames(qix_ws *ws, size_t *pos)
{
    while (ws->in.len - *pos >= 2) {
        qix_ws_event ev;
        int64_t n = qix_ws_read_frame(&ws->as, ws->in.data + *pos, ws->in.len - *pos, 0, &ev);
        if (n == 0)
            return 0;
        if (n < 0) {
            fail(ws, n == -1 ? QIX_WS_CLOSE_PROTOCOL : 0, n == -1 ? "protocol error" : "out of memory");
            return -1;
        }
        *pos += (size_t)n;
        ws->last_rx = qix_mono_ms();
        if (ws->finishing && ev.kind != QIX_WS_EV_CLOSE)
            continue; // read only to reach the server's end
        if (ev.kind == QIX_WS_EV_MSG) {
            ws->cbs.on_msg(ws, ev.data, ev.len, ev.binary, ws->arg);
            if (gone(ws))
                return -1;
        } else if (ev.kind == QIX_WS_EV_PING && ws->out.len <= PONG_BACKLOG_MAX_BYTES) {
            if (queue_frame(ws, QIX_WS_OP_PONG, ev.data, ev.len) != 0) {
                fail(ws, 0, "out of memory");
                return -1;
            }
            ws->pong_owed_set = 0;
        } else if (ev.kind == QIX_WS_EV_PING) {
            ws->pong_owed_len = ev.len < sizeof ws->pong_owed ? ev.len : sizeof ws->pong_owed;
            if (ws->pong_owed_len)
                memcpy(ws->pong_owed, ev.data, ws->pong_owed_len);
            ws->pong_owed_set = 1;
        } else if (ev.kind == QIX_WS_EV_CLOSE) {
            fail(ws, ev.code, ev.reason);
            return -1;
        }
    }
    return 0;
}

// Handles the buffered input for the current state and drops what was consumed.
static int process(qix_ws *ws)
{
    size_t pos = 0;
    int rc = 0;
    if (ws->state == QIX_WS_UPGRADING)
        rc = parse_upgrade(ws, &pos);
    if (rc == 0 && ws->state == QIX_WS_OPEN)
        rc = parse_frames(ws, &pos);
    if (rc != 0)
        return -1;
    memmove(ws->in.data, ws->in.data + pos, ws->in.len - pos);
    ws->in.len -= pos;
    return 0;
}

// The free space at the end of the input buffer for the next read, at least one byte; null
// once the connection failed (the buffer is full without a whole frame).
static uint8_t *input_room(qix_ws *ws, size_t *room)
{
    size_t want = READ_FREE_BYTES;
    if (ws->in.cap - ws->in.len < want && reserve(&ws->in, want, INPUT_MAX_BYTES) != 0 &&
        reserve(&ws->in, 1, INPUT_MAX_BYTES) != 0) {
        // Full with no whole frame in it: only an oversize frame gets here.
        fail(ws, ws->in.len >= INPUT_MAX_BYTES ? QIX_WS_CLOSE_PROTOCOL : 0,
             ws->in.len >= INPUT_MAX_BYTES ? "protocol error" : "out of memory");
        return nullptr;
    }
    *room = ws->in.cap - ws->in.len;
    return ws->in.data + ws->in.len;
}

// Takes the result of a read into the room: n bytes, 0 for the end of the stream, < 0 for a
// failure. Parses what is whole. 0, or -1 once closed.
static int input_took(qix_ws *ws, ssize_t n)
{
    if (n < 0) {
        fail(ws, 0, "read failed");
        return -1;
    }
    if (n == 0) {
        fail(ws, 0, "connection closed");
        return -1;
    }
    ws->in.len += (size_t)n;
    return process(ws);
}

// Reads until the socket would block, parsing between reads. -1 once closed.
static int read_socket(qix_ws *ws)
{
    for (;;) {
        size_t room;
        uint8_t *p = input_room(ws, &room);
        if (!p)
            return -1;
        ssize_t n;
        if (ws->tls) {
            int r = qix_tls_read(ws->tls, p, room);
            if (r == QIX_TLS_WANT_READ || r == QIX_TLS_WANT_WRITE) {
                ws->tls_wants_write = r == QIX_TLS_WANT_WRITE;
                return 0;
            }
            n = r == QIX_TLS_FAIL ? -1 : r;
        } else {
            n = recv(ws->fd, p, room, 0);
            if (n < 0 && qix_sock_again())
                return 0;
        }
        if (input_took(ws, n) != 0)
            return -1;
    }
}

// Reads the bytes of the qix_ws_input call as read_socket reads a socket. -1 once closed.
static int read_pipe(qix_ws *ws)
{
    const uint8_t *data = ws->pipe_in;
    size_t len = ws->pipe_len;
    int end = ws->pipe_end;
    ws->pipe_in = nullptr;
    ws->pipe_len = 0;
    ws->pipe_end = 0;
    while (len > 0) {
        size_t room;
        uint8_t *p = input_room(ws, &room);
        if (!p)
            return -1;
        size_t n = len < room ? len : room;
        memcpy(p, data, n);
        data += n;
        len -= n;
        if (input_took(ws, (ssize_t)n) != 0)
            return -1;
    }
    return end ? input_took(ws, 0) : 0;
}

static int read_input(qix_ws *ws) { return ws->piped ? read_pipe(ws) : read_socket(ws); }

static void handle_connecting(qix_ws *ws, int events)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(ws->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0 || (events & QIX_EV_ERROR)) {
        if (try_next(ws) != 0)
            fail(ws, 0, "cannot connect to any server address");
        return;
    }
    if (!(events & QIX_EV_WRITE))
        return;
    if (ws->timer) {
        qix_timer_cancel(ws->loop, ws->timer);
        ws->timer = nullptr;
    }
    if (ws->tls)
        ws->state = QIX_WS_TLS;
    else if (send_upgrade(ws) != 0)
        fail(ws, 0, "write failed");
}

static void handle_tls(qix_ws *ws)
{
    int r = qix_tls_handshake(ws->tls);
    if (r == QIX_TLS_WANT_READ || r == QIX_TLS_WANT_WRITE) {
        ws->tls_wants_write = r == QIX_TLS_WANT_WRITE;
        set_watch(ws);
    } else if (r != 0) {
        fail(ws, 0, "tls handshake failed");
    } else {
        ws->tls_wants_write = 0;
        if (send_upgrade(ws) != 0)
            fail(ws, 0, "write failed");
    }
}

static void on_io(qix_loop *, int, int events, void *arg)
{
    qix_ws *ws = (qix_ws *)arg;
    enter(ws);
    ws->wrote = 0;
    if (ws->state == QIX_WS_CONNECTING)
        handle_connecting(ws, events);
    if (!gone(ws) && ws->state == QIX_WS_TLS)
        handle_tls(ws);
    if (!gone(ws) && ws->state >= QIX_WS_UPGRADING && flush(ws) != 0)
        fail(ws, 0, "write failed");
    if (!gone(ws) && ws->state >= QIX_WS_UPGRADING && read_input(ws) == 0 && flush(ws) != 0)
        fail(ws, 0, "write failed");
    leave(ws);
}

// ---- interface ------------------------------------------------------------------------------

static int literal(const char *host, uint16_t port, sockaddr_storage *ss, int32_t *len)
{
    memset(ss, 0, sizeof *ss);
    sockaddr_in *a4 = (sockaddr_in *)ss;
    sockaddr_in6 *a6 = (sockaddr_in6 *)ss;
    if (inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        *len = sizeof *a4;
        return 1;
    }
    if (inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        *len = sizeof *a6;
        return 1;
    }
    return 0;
}

// Starts a connection on the pipe: the upgrade request is written at once. 0, or -1.
static int open_pipe(qix_ws *ws, const qix_ws_pipe *pipe)
{
    if (ws->is_tls || !pipe->write)
        return -1;
    ws->pipe = *pipe;
    ws->piped = 1;
    return send_upgrade(ws);
}

qix_ws *qix_ws_connect_ext(qix_loop *loop, const char *url, const qix_ws_callbacks *cbs,
                           void *arg, int bypass)
{
    if (!cbs || !cbs->on_open || !cbs->on_msg)
        return nullptr;
    qix_ws *ws = (qix_ws *)calloc(1, sizeof *ws);
    if (!ws)
        return nullptr;
    ws->loop = loop;
    ws->cbs = *cbs;
    ws->arg = arg;
    ws->bypass = bypass;
    ws->fd = -1;
    if (qix_url_parse(url, &ws->is_tls, ws->host, sizeof ws->host, &ws->port, ws->path, sizeof ws->path) != 0 ||
        (ws->is_tls && !qix_tls_available())) {
        free(ws);
        return nullptr;
    }
    if (const qix_ws_pipe *pipe = g_pipe.load(std::memory_order_acquire)) {
        if (open_pipe(ws, pipe) != 0) {
            release(ws);
            return nullptr;
        }
        return ws;
    }
    if (literal(ws->host, ws->port, &ws->addrs[0], &ws->lens[0])) {
        ws->naddr = 1;
        if (try_next(ws) != 0) {
            release(ws);
            return nullptr;
        }
        return ws;
    }
    ws->job = qix_resolve_start(loop, ws->host, ws->port, SOCK_STREAM, on_resolved, ws);
    if (!ws->job) {
        release(ws);
        return nullptr;
    }
    return ws;
}

qix_ws *qix_ws_connect(qix_loop *loop, const char *url, const qix_ws_callbacks *cbs, void *arg)
{
    return qix_ws_connect_ext(loop, url, cbs, arg, 0);
}

int qix_ws_send(qix_ws *ws, const void *data, size_t len, int binary)
{
    if (!ws || gone(ws) || ws->state != QIX_WS_OPEN || ws->finishing)
        return -1;
    if (queue_frame(ws, binary ? QIX_WS_OP_BINARY : QIX_WS_OP_TEXT, data, len) != 0)
        return -1;
    return flush(ws);
}

int qix_ws_ping(qix_ws *ws)
{
    if (!ws || gone(ws) || ws->state != QIX_WS_OPEN || ws->finishing ||
        queue_frame(ws, QIX_WS_OP_PING, nullptr, 0) != 0)
        return -1;
    return flush(ws);
}

size_t qix_ws_pending(const qix_ws *ws) { return ws ? ws->out.len : 0; }
int64_t qix_ws_last_rx(const qix_ws *ws) { return ws ? ws->last_rx : 0; }
int qix_ws_state(const qix_ws *ws) { return ws ? ws->state : QIX_WS_CLOSED; }
size_t qix_ws_rx_capacity(const qix_ws *ws) { return ws ? ws->in.cap : 0; }

int qix_ws_finish(qix_ws *ws)
{
    if (!ws || ws->freed || ws->state != QIX_WS_OPEN)
        return 0;
    if (!ws->finishing) {
        const uint8_t normal[2] = {0x03, 0xe8}; // 1000, a normal end
        ws->finishing = 1;
        ws->pong_owed_set = 0;
        if (queue_frame(ws, QIX_WS_OP_CLOSE, normal, sizeof normal) != 0 || flush(ws) != 0) {
            fail(ws, 0, "write failed");
            return 0;
        }
    }
    return ws->state == QIX_WS_OPEN;
}

void qix_ws_free(qix_ws *ws)
{
    // A finished connection that the server ended is closed but still the owner's to free.
    if (!ws || ws->freed)
        return;
    ws->state = QIX_WS_CLOSED;
    ws->freed = 1;
    close_socket(ws);
    qix_resolve_cancel(ws->job);
    ws->job = nullptr;
    if (ws->depth == 0)
        release(ws);
}

void qix_ws_set_pipe(const qix_ws_pipe *pipe) { g_pipe.store(pipe, std::memory_order_release); }

void qix_ws_input(qix_ws *ws, const uint8_t *data, size_t len, int end)
{
    if (!ws || gone(ws) || !ws->piped)
        return;
    ws->pipe_in = data;
    ws->pipe_len = len;
    ws->pipe_end = end;
    on_io(ws->loop, -1, QIX_EV_READ | QIX_EV_WRITE, ws);
}
