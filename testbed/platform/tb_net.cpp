// Accepted connections of the stand-in servers.
#include "tb_net.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_tls.h"
#include "channel/tls.h"

// Runs the server side of stream connections on the event loop: a listener accepts sockets,
// optionally wraps them in TLS and keeps them in one list. Socket events of a connection go
// through a single dispatch that finishes the handshake, flushes queued output, reads until the
// socket would block and then hands the buffer to the owner's callbacks. Closing and freeing are
// separate steps: a closed connection is only marked dead while a dispatch, counted by depth, is
// still using it. A failed write leaves the last read and the close notice to a zero-delay timer.
static constexpr size_t READ_CHUNK_BYTES = 16384;
// Reads run until the socket would block before anything is parsed, so the limit must hold what
// loopback socket buffers can carry at once (several MiB) plus a frame.
static constexpr size_t INPUT_LIMIT_BYTES = 32 << 20;

struct tb_listener {
    qix_loop *loop;
    int fd;
    uint16_t port;
    const tb_tls_cert *cert;
    tb_conn_ops ops;
    void *arg;
    std::vector<tb_conn *> conns;
};

// Frees the connection whatever its depth, so callers first make sure that no dispatch still holds
// it. A pending reap timer is cancelled because it carries this pointer.
static void conn_release(tb_conn *c)
{
    tb_listener *l = c->listener;
    if (c->reap)
        qix_timer_cancel(l->loop, c->reap);
    for (size_t i = 0; i < l->conns.size(); i++)
        if (l->conns[i] == c) {
            l->conns.erase(l->conns.begin() + (long)i);
            break;
        }
    if (c->fd >= 0) {
        qix_loop_del(l->loop, c->fd);
        qix_sock_close(c->fd);
    }
    tb_tls_free(c->tls);
    delete c;
}

// Closes the socket at once but keeps the object, so that code further up the stack can still test
// dead. The fd becomes -1, which stops flush and set_watch and keeps conn_release from closing it
// twice.
static void conn_kill(tb_conn *c)
{
    if (c->dead)
        return;
    c->dead = 1;
    if (c->fd >= 0) {
        qix_loop_del(c->listener->loop, c->fd);
        qix_sock_close(c->fd);
        c->fd = -1;
    }
}

static int read_some(tb_conn *c);

static void on_reap(qix_loop *, void *arg)
{
    tb_conn *c = (tb_conn *)arg;
    tb_listener *l = c->listener;
    // The timer has fired, so conn_release must not cancel it.
    c->reap = nullptr;
    c->depth++;
    if (c->fd >= 0) {
        // The peer's last messages, sent before it went, are still taken.
        size_t before = c->in.size();
        read_some(c);
        // write_failed already took the fd out of the loop, so closing it is enough.
        qix_sock_close(c->fd);
        c->fd = -1;
        if (c->in.size() > before && l->ops.on_data)
            l->ops.on_data(c, l->arg);
    }
    if (l->ops.on_closed)
        l->ops.on_closed(c, l->arg);
    c->depth--;
    conn_release(c);
}

// A write failed outside the connection's own dispatch: nothing more goes out or is watched
// now; what the peer sent before it went is read and handed on from the loop, then its owner
// is told.
static void write_failed(tb_conn *c)
{
    if (c->dead)
        return;
    c->dead = 1;
    c->out.clear();
    if (c->fd >= 0)
        qix_loop_del(c->listener->loop, c->fd);
    // While this timer is set, the other paths leave the release to on_reap.
    if (!c->reap)
        c->reap = qix_timer_add(c->listener->loop, 0, on_reap, c);
}

static void set_watch(tb_conn *c)
{
    if (c->fd < 0)
        return;
    // A paused connection with nothing to send gets mask 0 but stays registered.
    int mask = c->paused ? 0 : QIX_EV_READ;
    if (!c->out.empty() || c->tls_wants_write)
        mask |= QIX_EV_WRITE;
    qix_loop_mod(c->listener->loop, c->fd, mask);
}

// -1 on a write error.
static int flush(tb_conn *c)
{
    size_t done = 0;
    int rc = 0;
    while (done < c->out.size() && c->fd >= 0) {
        ssize_t n;
        if (c->tls) {
            // A record that could not go out is held by the TLS layer: retry with exactly its
            // bytes, or the larger count comes back as written.
            size_t len = c->tls_held ? c->tls_held : c->out.size() - done;
            int w = tb_tls_write(c->tls, c->out.data() + done, len);
            c->tls_wants_write = w == QIX_TLS_WANT_WRITE;
            if (w == QIX_TLS_WANT_READ || w == QIX_TLS_WANT_WRITE) {
                // Example: 100 queued bytes block, so tls_held is 100; another 50 are queued
                // meanwhile; the retry offers exactly 100, and the 50 follow in the next turn.
                c->tls_held = len;
                break;
            }
            c->tls_held = 0;
            n = w;
        } else {
            n = send(c->fd, c->out.data() + done, c->out.size() - done, MSG_NOSIGNAL);
            if (n < 0 && qix_sock_again())
                break;
        }
        if (n <= 0) {
            rc = -1;
            break;
        }
        done += (size_t)n;
    }
    c->out.erase(c->out.begin(), c->out.begin() + (long)done);
    // A graceful close ends here with 0, not an error, so callers have to look at dead afterwards.
    if (rc == 0 && c->out.empty() && c->close_after_flush && c->fd >= 0) {
        shutdown(c->fd, SHUT_WR);
        conn_kill(c);
        return 0;
    }
    set_watch(c);
    return rc;
}

// Reads what is there; 1 when the stream ended or failed, else 0.
static int read_some(tb_conn *c)
{
    uint8_t buf[READ_CHUNK_BYTES];
    for (;;) {
        ssize_t n;
        if (c->tls) {
            // The TLS layer can hold decrypted bytes that the socket no longer reports as
            // readable, so reading goes on until it asks to wait.
            int r = tb_tls_read(c->tls, buf, sizeof buf);
            if (r == QIX_TLS_WANT_READ || r == QIX_TLS_WANT_WRITE) {
                c->tls_wants_write = r == QIX_TLS_WANT_WRITE;
                return 0;
            }
            n = r;
        } else {
            n = recv(c->fd, buf, sizeof buf, 0);
            if (n < 0 && qix_sock_again())
                return 0;
        }
        // Going over the limit counts as the end of the stream: this chunk is dropped and what was
        // buffered before stays. A total of exactly 32 MiB still passes.
        if (n <= 0 || c->in.size() + (size_t)n > INPUT_LIMIT_BYTES)
            return 1;
        c->in.insert(c->in.end(), buf, buf + n);
    }
}

static void on_conn_io(qix_loop *, int, int events, void *arg)
{
    tb_conn *c = (tb_conn *)arg;
    tb_listener *l = c->listener;
    // Held above 0 while callbacks run, so that tb_conn_close only marks the connection and the
    // release waits for the end of this function.
    c->depth++;
    if (c->tls && !c->tls_ready) {
        int r = tb_tls_handshake(c->tls);
        if (r == 0)
            c->tls_ready = 1;
        else if (r == QIX_TLS_FAIL)
            events |= QIX_EV_ERROR;
        c->tls_wants_write = r == QIX_TLS_WANT_WRITE;
    }
    int ended = 0;
    if (!c->dead && (!c->tls || c->tls_ready)) {
        if (flush(c) != 0)
            ended = 1;
        // What the peer sent before it went is read even when writing to it failed: a client
        // that sends its last reports and closes makes the next write fail.
        size_t before = c->in.size();
        if (!c->dead && !c->paused && read_some(c))
            ended = 1;
        // Only new bytes trigger on_data; leftovers that the owner did not consume wait for the
        // next arrival.
        if (!c->dead && c->in.size() > before && l->ops.on_data)
            l->ops.on_data(c, l->arg);
    }
    if (!c->dead && (ended || (events & QIX_EV_ERROR))) {
        conn_kill(c);
        if (l->ops.on_closed)
            l->ops.on_closed(c, l->arg);
    }
    if (!c->dead)
        set_watch(c);
    // With a reap timer pending, on_reap still needs the object and frees it.
    if (--c->depth == 0 && c->dead && !c->reap)
        conn_release(c);
}

static void on_accept_io(qix_loop *loop, int fd, int, void *arg)
{
    tb_listener *l = (tb_listener *)arg;
    for (;;) {
        int cfd = qix_accept(fd);
        if (cfd < 0)
            return;
        tb_conn *c = new tb_conn{};
        c->listener = l;
        c->fd = cfd;
        if (l->cert && !(c->tls = tb_tls_new(cfd, l->cert))) {
            qix_sock_close(cfd);
            delete c;
            continue;
        }
        if (qix_loop_add(loop, cfd, QIX_EV_READ | QIX_EV_WRITE, on_conn_io, c) != 0) {
            tb_tls_free(c->tls);
            qix_sock_close(cfd);
            delete c;
            continue;
        }
        // Listed before on_accept runs, because a close inside that callback leads to
        // conn_release, which removes the entry.
        l->conns.push_back(c);
        c->depth++;
        if (l->ops.on_accept)
            l->ops.on_accept(c, l->arg);
        if (--c->depth == 0 && c->dead && !c->reap)
            conn_release(c);
    }
}

tb_listener *tb_listen(qix_loop *loop, const tb_tls_cert *cert, const tb_conn_ops *ops, void *arg)
{
    return tb_listen_at(loop, nullptr, cert, ops, arg);
}

tb_listener *tb_listen_at(qix_loop *loop, const sockaddr *at, const tb_tls_cert *cert,
                          const tb_conn_ops *ops, void *arg)
{
    sockaddr_storage ss{};
    if (at) {
        memcpy(&ss, at, at->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    } else {
        sockaddr_in *a4 = (sockaddr_in *)&ss;
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    int fd = qix_socket(ss.ss_family, SOCK_STREAM, 0, 0);
    if (fd < 0)
        return nullptr;
    int one = 1; // a restarted server takes its port back at once
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // len is the size for bind and then the in/out size for getsockname, which fills in the port
    // the system picked when 0 was asked for.
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, (sockaddr *)&ss, len) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, (sockaddr *)&ss, &len) != 0) {
        qix_sock_close(fd);
        return nullptr;
    }
    uint16_t port = ntohs(ss.ss_family == AF_INET6 ? ((sockaddr_in6 *)&ss)->sin6_port
                                                   : ((sockaddr_in *)&ss)->sin_port);
    tb_listener *l = new tb_listener{loop, fd, port, cert, *ops, arg, {}};
    if (qix_loop_add(loop, fd, QIX_EV_READ, on_accept_io, l) != 0) {
        qix_sock_close(fd);
        delete l;
        return nullptr;
    }
    return l;
}

uint16_t tb_listener_port(const tb_listener *l) { return l->port; }

// Dead connections can stay in the list until their dispatch or reap timer ends, so they are left
// out.
int tb_listener_count(const tb_listener *l)
{
    int n = 0;
    for (const tb_conn *c : l->conns)
        n += !c->dead;
    return n;
}

// Must not run from a connection's callback: conn_release ignores depth, and on_conn_io would go
// on using the freed object. The loop ends because each release removes its entry.
void tb_listener_free(tb_listener *l)
{
    if (!l)
        return;
    while (!l->conns.empty())
        conn_release(l->conns.back());
    qix_loop_del(l->loop, l->fd);
    qix_sock_close(l->fd);
    delete l;
}

int tb_conn_write(tb_conn *c, const void *data, size_t len)
{
    if (c->dead)
        return -1;
    const uint8_t *p = (const uint8_t *)data;
    c->out.insert(c->out.end(), p, p + len);
    // Until the handshake is done the bytes wait in out; on_conn_io flushes them once TLS is
    // ready.
    if (c->tls && !c->tls_ready)
        return 0;
    if (flush(c) != 0) {
        write_failed(c);
        return -1;
    }
    // flush may have finished a close that was waiting for the output; outside a dispatch c is
    // then freed here although the result is 0.
    if (c->dead && c->depth == 0 && !c->reap)
        conn_release(c);
    return 0;
}

void tb_conn_consume(tb_conn *c, size_t n)
{
    c->in.erase(c->in.begin(), c->in.begin() + (long)(n < c->in.size() ? n : c->in.size()));
}

void tb_conn_pause(tb_conn *c, int paused)
{
    c->paused = paused;
    set_watch(c);
}

void tb_conn_close(tb_conn *c, int after_flush)
{
    if (c->dead)
        return;
    // The remaining output goes out on a later write event, and flush then shuts down and closes.
    // Until then input is still read and passed to on_data.
    if (after_flush && !c->out.empty()) {
        c->close_after_flush = 1;
        return;
    }
    if (after_flush && c->fd >= 0)
        shutdown(c->fd, SHUT_WR);
    conn_kill(c);
    if (c->depth == 0 && !c->reap)
        conn_release(c);
}

