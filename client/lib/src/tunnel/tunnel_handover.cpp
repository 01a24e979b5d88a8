// A tunnel that its session gives up for another (the session moved to the relay over WebSocket)
// hands the bytes it received over before it goes: each local socket with bytes queued towards
// it, or whose far side had ended its reply, keeps a small tail of its own that writes them out.
// A reply that had arrived whole then ends normally (FIN, then the client's close); one that had
// not ends with a reset once its bytes are out (the rest went with the transport). A client that
// pauses is waited for, as TCP would; one that is gone (closed, reset, or found dead by the
// socket's keepalive) ends its tail. What the tails of one thread hold together stays within
// TUN_WINDOWS_MAX_BYTES: a socket past it is reset as before. Tails live on their loop's thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

namespace {

struct tail {
    tail *next;
    qix_loop *loop;
    int fd;
    uint8_t *buf;
    size_t off, len;
    int fin;       // the far side's reply was whole: FIN once written
    int shut;      // FIN sent: waiting for the client's end
};

thread_local tail *tails;
thread_local uint64_t tails_bytes; // what the tails of this thread hold

void tail_end(tail *k, int abort)
{
    for (tail **p = &tails; *p; p = &(*p)->next)
        if (*p == k) {
            *p = k->next;
            break;
        }
    tails_bytes -= k->len;
    qix_loop_del(k->loop, k->fd);
    tsock_close(k->fd, abort);
    free(k->buf);
    free(k);
}

void tail_io(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *k = static_cast<tail *>(arg);
    if (k->shut) { // the client's end (or anything it still sends, dropped)
        uint8_t b[4096];
        int n;
        while ((n = tsock_read(fd, b, sizeof b)) > 0)
            ;
        if (n != -1)
            tail_end(k, n != 0);
        return;
    }
    while (k->off < k->len) {
        int n = tsock_write(fd, k->buf + k->off, k->len - k->off);
        if (n < 0) {
            tail_end(k, 1);
            return;
        }
        if (n == 0)
            return; // the client reads on
        k->off += (size_t)n;
    }
    if (!k->fin) {
        tail_end(k, 1);
        return;
    }
    shutdown(fd, SHUT_WR);
    k->shut = 1;
    qix_loop_mod(k->loop, fd, QIX_EV_READ);
}

// Takes the socket of s with what it still owes the client; false when it cannot (then the
// sub-connection is reset as before).
bool hand_over(qix_tunnel *t, qix_sub *s)
{
    if (s->fd < 0 || s->has_vops || s->shut || (!s->wq_len && !s->peer_fin) ||
        tails_bytes + s->wq_len > TUN_WINDOWS_MAX_BYTES)
        return false;
    auto *k = static_cast<tail *>(calloc(1, sizeof(tail)));
    uint8_t *buf = s->wq_len ? static_cast<uint8_t *>(malloc(s->wq_len)) : nullptr;
    if (!k || (s->wq_len && !buf)) {
        free(k);
        free(buf);
        return false;
    }
    if (s->wq_len)
        memcpy(buf, s->wq + s->wq_off, s->wq_len);
    if (s->events)
        qix_loop_del(t->loop, s->fd);
    s->events = 0;
    if (qix_loop_add(t->loop, s->fd, QIX_EV_WRITE, tail_io, k) < 0) {
        free(k);
        free(buf);
        return false;
    }
    k->loop = t->loop;
    k->fd = s->fd;
    k->buf = buf;
    k->len = s->wq_len;
    k->fin = s->peer_fin;
    tails_bytes += k->len;
    k->next = tails;
    tails = k;
    s->fd = -1; // the tail's now
    snprintf(s->reason, sizeof s->reason, "%s", "handed_over");
    return true;
}

} // namespace

void qix_tunnel_free_handing_over(qix_tunnel *t)
{
    if (!t || t->freed)
        return;
    for (qix_sub *s = t->subs; s; s = s->next)
        hand_over(t, s);
    qix_tunnel_free(t);
}

void qix_tunnel_tails_free(qix_loop *loop)
{
    for (tail **p = &tails; *p;) {
        if ((*p)->loop != loop) {
            p = &(*p)->next;
            continue;
        }
        tail_end(*p, 1);
    }
}
