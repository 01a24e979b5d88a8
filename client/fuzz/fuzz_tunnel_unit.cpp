// Tunnel units on arbitrary bytes: the ready tunnels of a calling and an answering call, each
// with a virtual sub-connection of its own, take a sequence of control bytes and data units:
//   record: u8 dest (bit 0: 0 callee, 1 caller; bit 1: 0 control bytes, 1 a data unit),
//           u16 length (little-endian), bytes
// The tunnels are the calls' own, with the calls' table behind them: control messages reach
// the call's control handling and the callee's operations, targets are checked against the
// callee's policy (only 127.0.0.1 port 9 is allowed). Look-ups and connects stay in memory
// (fuzz_far_side.h): "loop.test" alone resolves, to 127.0.0.1, and every connect is refused. After
// the records the loop runs twice and the calls end; the sanitizers and the invariants below do
// the checking.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_call.h"
#include "fuzz_far_side.h"

namespace {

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
    static fuzz_node *f = [] {
        fuzz_far_side_install();
        return fuzz_node_get();
    }();
    qix_call *calls[2]; // [0] answering, [1] calling
    calls[0] = fuzz_call_make(f, 0, f->node.fd4, 0x44, QIX_AUTH_IK, FUZZ_HELLO);
    calls[1] = fuzz_call_make(f, 1, f->node.fd4, 0x55, QIX_AUTH_IK, FUZZ_HELLO);
    if (!calls[0] || !calls[1])
        abort();
    int says[2] = {3, 3};
    qix_tunnel_open_v(calls[1]->tun, &vops, &says[0], "10.0.0.1", 80);
    qix_tunnel_open_v(calls[0]->tun, &vops, &says[1], "example.test", 443);

    size_t off = 0;
    while (size - off >= 3) {
        uint8_t dest = data[off];
        size_t len = load16_le(data + off + 1);
        off += 3;
        if (len > size - off)
            len = size - off;
        qix_call *c = calls[dest & 1];
        if (!c->ended && c->tun) {
            if (dest & 2)
                qix_tunnel_input_data(c->tun, data + off, len);
            else
                qix_tunnel_input_ctrl(c->tun, data + off, len);
            check(c->tun);
        }
        off += len;
    }
    for (qix_call *c : calls)
        if (!c->ended && c->tun)
            check(c->tun);
    qix_loop_once(f->loop, 0); // may free ended calls
    qix_loop_once(f->loop, 0);
    call_out_flush();
    fuzz_calls_drop(f);
    return 0;
}
