// TCP connections of the TUN engine: each connection the stack accepts becomes a virtual
// sub-connection of the session's tunnel (the stream operations below), or waits up to 30 s for
// a session. The application's bytes are buffered until the tunnel reads them, and the stack's
// receive window opens only as it does, so a slow session slows the local sender.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "tun_internal.h"
#include "tunnel/tunnel.h"

namespace {

constexpr size_t RECV_FIRST_BYTES = 16384;
constexpr size_t WRITE_MAX = 65535;

// A nonzero wait_until is the mark that this connection is counted in nwaiting, so clearing both
// together makes a second call harmless.
void wait_stop(tun_conn *c)
{
    if (c->wait_until) {
        c->wait_until = 0;
        c->t->nwaiting--;
    }
}

// closing only rises: 1 is an orderly close, 2 a reset, and a later 1 cannot soften a 2. Nothing
// is freed here, because callers may be inside a stack or tunnel callback or walking t->conns;
// tun_conns_reap frees it later.
void close_as(tun_conn *c, int state)
{
    wait_stop(c);
    if (c->closing < state)
        c->closing = state;
    tun_reap_soon(c->t);
}

// Puts the connection on the list whose delayed ACKs go out at the input batch's end.
void ack_due(tun_conn *c)
{
    if (c->ack_listed)
        return;
    c->ack_listed = 1;
    c->ack_next = c->t->ack_due;
    c->t->ack_due = c;
}

void kick(tun_conn *c)
{
    if (c->tunnel)
        qix_tunnel_vkick(c->tunnel, c->sub);
}

// Room for n more bytes at the end of the buffer. 0, or -1 when memory runs out.
int room(tun_conn *c, size_t n)
{
    if (c->cap - c->len >= n)
        return 0;
    // The unread bytes lie between rpos and len. Moving them to the front reclaims what the tunnel
    // has already read, which may save growing the buffer.
    if (c->rpos) {
        memmove(c->buf, c->buf + c->rpos, c->len - c->rpos);
        c->len -= c->rpos;
        c->rpos = 0;
        if (c->cap - c->len >= n)
            return 0;
    }
    // Doubles until n fits behind len: with cap 16384, len 10000 and n 10000, 6384 bytes are free,
    // so cap becomes 32768.
    size_t cap = c->cap ? c->cap : RECV_FIRST_BYTES;
    while (cap - c->len < n)
        cap *= 2;
    // A failed realloc leaves the old block valid, and buf and cap still describe it.
    uint8_t *b = static_cast<uint8_t *>(realloc(c->buf, cap));
    if (!b)
        return -1;
    c->buf = b;
    c->cap = cap;
    return 0;
}

// ---- the stream operations (the tunnel's side) -----------------------------------------------

int v_read(void *ctx, uint8_t *buf, size_t max)
{
    tun_conn *c = static_cast<tun_conn *>(ctx);
    size_t have = c->len - c->rpos;
    // 0 tells the tunnel the stream has ended, -1 that nothing is waiting yet; eos counts only
    // once the buffer is drained.
    if (have == 0)
        return c->eos ? 0 : -1;
    size_t n = have < max ? have : max;
    memcpy(buf, c->buf + c->rpos, n);
    c->rpos += n;
    if (c->rpos == c->len)
        c->rpos = c->len = 0;
    if (c->pcb)
        for (size_t left = n; left;) {
            // tcp_recved takes a 16-bit count, so 100000 bytes are reported as 65535 and then
            // 34465.
            u16_t step = (u16_t)(left < 65535 ? left : 65535);
            tcp_recved(c->pcb, step);
            left -= step;
        }
    tun_stack_arm(c->t);
    return (int)n;
}

int v_write(void *ctx, const uint8_t *data, size_t len)
{
    tun_conn *c = static_cast<tun_conn *>(ctx);
    if (!c->pcb)
        return -1;
    // 0 means no room now, not failure; on_sent kicks the tunnel once the local side has
    // acknowledged data.
    if (tcp_sndqueuelen(c->pcb) > TUN_SEG_ROOM)
        return 0;
    size_t n = len;
    if (n > tcp_sndbuf(c->pcb))
        n = tcp_sndbuf(c->pcb);
    if (n > WRITE_MAX)
        n = WRITE_MAX;
    if (n == 0)
        return 0;
    // The stack copies the bytes, so the caller may reuse data at once. The MORE flag leaves PSH
    // off when only part of len was taken.
    err_t err = tcp_write(c->pcb, data, (u16_t)n,
                          TCP_WRITE_FLAG_COPY | (n < len ? TCP_WRITE_FLAG_MORE : 0));
    if (err == ERR_MEM)
        return 0;
    if (err != ERR_OK)
        return -1;
    tcp_output(c->pcb);
    tun_stack_arm(c->t);
    return (int)n;
}

int v_ready(void *ctx)
{
    tun_conn *c = static_cast<tun_conn *>(ctx);
    if (!c->pcb)
        return 3; // the tunnel reads and writes, and so learns of the end
    // Bit 1 says v_read has bytes or the end of the stream to give, bit 2 that v_write would find
    // room.
    int r = (c->len > c->rpos || c->eos) ? 1 : 0;
    if (tcp_sndbuf(c->pcb) > 0 && tcp_sndqueuelen(c->pcb) <= TUN_SEG_ROOM)
        r |= 2;
    return r;
}

void v_shutdown(void *ctx)
{
    tun_conn *c = static_cast<tun_conn *>(ctx);
    // Shuts the sending side only; the application can still send, and v_read still delivers it.
    if (c->pcb)
        tcp_shutdown(c->pcb, 0, 1);
    tun_stack_arm(c->t);
}

void v_closed(void *ctx, int reset)
{
    tun_conn *c = static_cast<tun_conn *>(ctx);
    c->tunnel = nullptr;
    c->sub = 0;
    close_as(c, reset ? 2 : 1);
}

const qix_tunnel_vops vend = {v_read, v_write, v_ready, v_shutdown, v_closed};

// ---- the stack's callbacks --------------------------------------------------------------------

err_t on_recv(void *arg, tcp_pcb *pcb, pbuf *p, err_t)
{
    tun_conn *c = static_cast<tun_conn *>(arg);
    if (c && p)
        ack_due(c);
    // A closing connection discards its input, but still reports it as received so that the window
    // does not stay shut.
    if (!c || c->closing) {
        if (p) {
            tcp_recved(pcb, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    // A null pbuf is the application's end of stream.
    if (!p) {
        c->eos = 1;
    } else {
        if (room(c, p->tot_len) < 0)
            return ERR_MEM; // the stack keeps the data and offers it again
        pbuf_copy_partial(p, c->buf + c->len, p->tot_len, 0);
        c->len += p->tot_len;
        // tcp_recved is not called here: the window stays smaller by these bytes until v_read
        // takes them.
        pbuf_free(p);
    }
    kick(c);
    return ERR_OK;
}

err_t on_sent(void *arg, tcp_pcb *, u16_t)
{
    kick(static_cast<tun_conn *>(arg));
    return ERR_OK;
}

void on_err(void *arg, err_t err)
{
    tun_conn *c = static_cast<tun_conn *>(arg);
    if (!c)
        return;
    c->pcb = nullptr; // the stack has freed it
    // ERR_CLSD gives closing 1, any other error 2.
    int reset = err != ERR_CLSD;
    if (c->tunnel) {
        qix_tunnel *tn = c->tunnel;
        uint32_t id = c->sub;
        // Cleared before qix_tunnel_vclose, so nothing reached from that call can use or close the
        // sub-connection again.
        c->tunnel = nullptr;
        c->sub = 0;
        qix_tunnel_vclose(tn, id, reset);
    }
    close_as(c, reset + 1);
}

// tcp_abort calls the error callback, so this must come before it, or on_err would run on a
// connection being freed.
void detach(tcp_pcb *pcb)
{
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
}

void unlink_free(tun_conn *c)
{
    qix_tun *t = c->t;
    wait_stop(c);
    // ack_listed guarantees that the walk finds c before the list ends.
    if (c->ack_listed) {
        tun_conn **pp = &t->ack_due;
        while (*pp != c)
            pp = &(*pp)->ack_next;
        *pp = c->ack_next;
    }
    if (c->prev)
        c->prev->next = c->next;
    else
        t->conns = c->next;
    if (c->next)
        c->next->prev = c->prev;
    t->nconns--;
    free(c->buf);
    delete c;
}

// Trying the session: 0 when the connection is carried or waits, -1 when the session refused it.
int conn_try(tun_conn *c)
{
    qix_tun *t = c->t;
    qix_call *call = t->cbs.tun_call ? t->cbs.tun_call(t->arg, c->fwd) : nullptr;
    if (!call) {
        // Only the first failed try sets the deadline; later tries do not extend it.
        if (!c->wait_until) {
            c->wait_until = qix_mono_ms() + QIX_TUN_WAIT_MS;
            t->nwaiting++;
        }
        return 0;
    }
    qix_tunnel *tn = nullptr;
    int id = t->ses->open_v(call, &vend, c, c->host, c->port, &tn);
    if (id < 1 || !tn) {
        tun_warn(t, c->host, c->port, "the session takes no more connections (128 at once), reset");
        t->refused++;
        return -1;
    }
    c->tunnel = tn;
    c->sub = (uint32_t)id;
    if (t->cbs.tun_opened)
        t->cbs.tun_opened(t->arg, c->fwd, call, c->sub, c->host, c->port);
    wait_stop(c);
    // Bytes that came during the wait kicked nobody, since kick does nothing without a tunnel.
    if (c->len > c->rpos || c->eos)
        qix_tunnel_vkick(tn, c->sub);
    return 0;
}

} // namespace

err_t tun_tcp_accept(void *arg, tcp_pcb *pcb, err_t err)
{
    qix_tun *t = static_cast<qix_tun *>(arg);
    if (err != ERR_OK || !pcb)
        return ERR_VAL;
    // The pcb's local address is the destination the application dialled, because the interface
    // takes on each packet's destination.
    uint32_t dst = ntohl(ip4_addr_get_u32(ip_2_ip4(&pcb->local_ip)));
    const tun_route *r = tun_route_for(t, dst);
    tun_conn *c = nullptr;
    if (!r || t->nconns >= QIX_TUN_TCP_MAX || !(c = new (std::nothrow) tun_conn{})) {
        tcp_abort(pcb);
        // After tcp_abort the callback must return ERR_ABRT, or the stack would go on using the
        // freed pcb.
        return ERR_ABRT;
    }
    c->t = t;
    c->pcb = pcb;
    c->fwd = r->fwd;
    in_addr a{htonl(dst)};
    inet_ntop(AF_INET, &a, c->host, sizeof c->host);
    c->port = pcb->local_port;
    c->next = t->conns;
    if (t->conns)
        t->conns->prev = c;
    t->conns = c;
    t->nconns++;
    t->tcp_total++;
    tcp_arg(pcb, c);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    tcp_nagle_disable(pcb);
    if (conn_try(c) < 0) {
        detach(pcb);
        unlink_free(c);
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    return ERR_OK;
}

void tun_conn_reset(tun_conn *c)
{
    if (c->tunnel) {
        qix_tunnel *tn = c->tunnel;
        uint32_t id = c->sub;
        c->tunnel = nullptr;
        c->sub = 0;
        qix_tunnel_vclose(tn, id, 1);
    }
    close_as(c, 2);
}

void tun_conns_reset(qix_tun *t, uint32_t fwd, int all)
{
    // Reading c->next afterwards is sound, as a reset only marks the connection.
    for (tun_conn *c = t->conns; c; c = c->next)
        if (!c->closing && (all || c->fwd == fwd))
            tun_conn_reset(c);
}

void tun_conns_expire(qix_tun *t, int64_t now)
{
    for (tun_conn *c = t->conns; c; c = c->next)
        if (!c->closing && c->wait_until && now >= c->wait_until) {
            tun_warn(t, c->host, c->port, "no session within 30 s, reset");
            tun_conn_reset(c);
        }
}

void tun_conns_kick(qix_tun *t)
{
    // Retries the waiting connections; one still without a session keeps waiting, a refused one is
    // reset.
    for (tun_conn *c = t->conns; c; c = c->next)
        if (!c->closing && c->wait_until && conn_try(c) < 0)
            tun_conn_reset(c);
}

void tun_conns_ack(qix_tun *t)
{
    while (tun_conn *c = t->ack_due) {
        t->ack_due = c->ack_next;
        c->ack_next = nullptr;
        c->ack_listed = 0;
        // TF_ACK_DELAY means an acknowledgement is still owed; TF_ACK_NOW makes tcp_output send it
        // even with no data.
        if (c->pcb && (c->pcb->flags & TF_ACK_DELAY)) {
            tcp_set_flags(c->pcb, TF_ACK_NOW);
            tcp_output(c->pcb);
        }
    }
}

void tun_conns_reap(qix_tun *t)
{
    for (tun_conn *c = t->conns, *next; c; c = next) {
        // Saved first, because unlink_free deletes c.
        next = c->next;
        if (!c->closing)
            continue;
        if (tcp_pcb *pcb = c->pcb) {
            detach(pcb);
            c->pcb = nullptr;
            // An orderly close that the stack cannot carry out becomes an abort, so the pcb is not
            // left behind.
            if (c->closing == 2 || tcp_close(pcb) != ERR_OK)
                tcp_abort(pcb);
        }
        unlink_free(c);
    }
}
