// Tunnel units on arbitrary bytes: a ready caller tunnel and a ready callee tunnel, each with a
// virtual sub-connection of its own, take a sequence of control bytes and data units:
//   record: u8 dest (bit 0: 0 callee, 1 caller; bit 1: 0 control bytes, 1 a data unit),
//           u16 length (little-endian), bytes
// The callee refuses every target and the caller has no reverse forward, so nothing reaches
// the network. After the records the loop runs twice and both tunnels are freed; the
// sanitizers and the invariants below do the checking.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "tunnel/tunnel_internal.h"
#include "fuzz_tunnel.h"

namespace {

struct Side {
    qix_tunnel *t;
    size_t written;
    int broken;
};

int write_unit(qix_call *call, const uint8_t *, size_t len)
{
    auto *s = reinterpret_cast<Side *>(call);
    s->written += len;
    return 0;
}
size_t backlog(qix_call *) { return 0; }
void broken(qix_call *call, const char *) { reinterpret_cast<Side *>(call)->broken = 1; }
int refuse(qix_call *, const char *, uint16_t, qix_tunnel *) { return 0; }

const tun_io io = {write_unit, write_unit, backlog, nullptr, nullptr, broken, nullptr, refuse, nullptr};

// A virtual endpoint that says a little, then ends, and always has room to listen.
int v_read(void *ctx, uint8_t *buf, size_t max)
{
    int *left = static_cast<int *>(ctx);
    if (*left == 0)
        return 0;
    (*left)--;
    size_t n = max < 64 ? max : 64;
    memset(buf, 'v', n);
    return (int)n;
}
int v_write(void *, const uint8_t *, size_t len) { return (int)(len > 1000 ? 1000 : len); }
int v_ready(void *) { return 3; }
void v_shutdown(void *) {}
void v_closed(void *, int) {}
const qix_tunnel_vops vops = {v_read, v_write, v_ready, v_shutdown, v_closed};

int no_lookup(const char *, const char *, const addrinfo *, addrinfo **, void *) { return EAI_NONAME; }
void no_release(addrinfo *, void *) {}
const qix_resolve_fn no_names = {no_lookup, no_release, nullptr};

const char HELLO[] = "{\"v\":2,\"type\":\"hello\",\"data\":{\"init_window\":262144,\"max_sublinks\":128}}";

void check(const qix_tunnel *t)
{
    int n = 0;
    for (const qix_sub *s = t->subs; s; s = s->next) {
        n++;
        if (s->socks_len > QIX_TUN_SOCKS_BUF || s->wq_len > s->wq_cap || s->state > QIX_SUB_LOCAL_GREETING)
            abort();
        if ((uint64_t)s->wq_len + s->socks_len + s->uncredited > s->window)
            abort(); // more held than the window lets the peer send
    }
    if (n != t->nsubs)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qix_loop *loop = [] {
        qix_resolve_set_fn(&no_names);
        return qix_loop_new();
    }();
    Side callee = {nullptr, 0, 0}, caller = {nullptr, 0, 0};
    callee.t = qix_tunnel_new(loop, 0, &io, reinterpret_cast<qix_call *>(&callee), nullptr);
    caller.t = qix_tunnel_new(loop, 1, &io, reinterpret_cast<qix_call *>(&caller), nullptr);
    fuzz_tunnel_ready(callee.t, HELLO);
    fuzz_tunnel_ready(caller.t, HELLO);
    int says[2] = {3, 3};
    qix_tunnel_open_v(caller.t, &vops, &says[0], "10.0.0.1", 80);
    qix_tunnel_open_v(callee.t, &vops, &says[1], "example.test", 443);

    size_t off = 0;
    while (size - off >= 3) {
        uint8_t dest = data[off];
        size_t len = load16_le(data + off + 1);
        off += 3;
        if (len > size - off)
            len = size - off;
        Side *s = (dest & 1) ? &caller : &callee;
        if (dest & 2)
            qix_tunnel_input_data(s->t, data + off, len);
        else
            qix_tunnel_input_ctrl(s->t, data + off, len);
        off += len;
        check(s->t);
    }
    qix_loop_once(loop, 0);
    qix_loop_once(loop, 0);
    check(caller.t);
    check(callee.t);
    qix_tunnel_free(caller.t);
    qix_tunnel_free(callee.t);
    qix_loop_once(loop, 0);
    return 0;
}
