// The TUN engine on arbitrary packets from the device, without a real device: an in-memory
// device, routes 10.0.0.0/8 and 192.168.0.0/16, and a ready tunnel that takes the virtual
// sub-connections (whatever it sends is dropped); the host's own interfaces are a fixed list, so
// that no input opens a socket. The input is a list of steps, each an operation byte and its
// operands:
//   0 LEN16 BYTES  a packet whose IPv4 length, checksums and TCP/UDP checksum are made right
//   1 LEN16 BYTES  a packet as it is
//   2 N            the clock moves N * 50 ms and the loop runs what is due
//   3 ID LEN BYTES a data unit from the far side for sub-connection ID (1 to 8)
//   4              the session of 192.168.0.0/16 comes up or goes (and waiting connections retry)
//   5 K LEN BYTES  a datagram back to UDP flow K (of those the engine sent through the session)
//   6              the route 10.0.0.0/8 goes, or comes back
//   7 F LEN BYTES  the application answers the last TCP segment the engine wrote: ACK (F bit 0:
//                  also FIN, bit 1: RST instead) with the bytes, as a packet with right sums
// The clock only moves forward from one input to the next, since the stack's timers are global.
#include <cstdint>
#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tun.h"
#include "tunnel/tunnel_internal.h"
#include "fuzz_tunnel.h"
#include "../tests/tun/packets.h"

namespace {

using tunpkt::fold;
using tunpkt::sum16;

int64_t g_now = 1000000;
void log_off(void *, int, const char *) {}
int64_t now_ms(void *) { return g_now; }
const qix_clock_src k_clock = {now_ms, now_ms, now_ms, nullptr};

struct flow {
    void *key;
    qix_udpf_deliver_fn deliver;
};

struct world {
    qix_loop *loop = nullptr;
    qix_tun *tun = nullptr;
    qix_tunnel *tunnel = nullptr;
    qix_tundev_readable_fn readable = nullptr;
    void *readable_arg = nullptr;
    bool open = false, session = false;
    const uint8_t *pkt = nullptr; // the packet the next read returns
    size_t pkt_len = 0;
    std::vector<flow> flows;
    std::vector<uint8_t> last_tcp; // the last TCP segment written to the device
};
world *g_w;

// ---- the device ----
qix_tundev *d_open(qix_loop *, const char *, int, char *name_out, size_t size,
                   qix_tundev_readable_fn readable, void *arg, char *, size_t)
{
    g_w->open = true;
    g_w->readable = readable;
    g_w->readable_arg = arg;
    snprintf(name_out, size, "fz0");
    return reinterpret_cast<qix_tundev *>(g_w);
}
void d_close(qix_tundev *) { g_w->open = false; }
int d_addr(qix_tundev *, uint32_t, char *, size_t) { return 0; }
int d_route(qix_tundev *, int, uint32_t, int, char *, size_t) { return 0; }
int d_read(qix_tundev *, uint8_t *buf, size_t size)
{
    if (!g_w->pkt)
        return 0;
    size_t n = g_w->pkt_len < size ? g_w->pkt_len : size;
    memcpy(buf, g_w->pkt, n);
    g_w->pkt = nullptr;
    return (int)n;
}
int d_write(qix_tundev *, const uint8_t *pkt, size_t len)
{
    if (len > 65535)
        abort();
    if (len >= 40 && (pkt[0] >> 4) == 4 && pkt[9] == 6)
        g_w->last_tcp.assign(pkt, pkt + len);
    return 0;
}
const qix_tundev_ops k_dev = {d_open, d_close, d_addr, d_route, d_read, d_write};

// ---- the host ----
// One network of the host's own, beside loopback, that the routes' checks look at.
int host_ifs(qix_if_addr *out, int max)
{
    static const uint8_t lan[4] = {172, 20, 0, 2}, lo[4] = {127, 0, 0, 1};
    int n = 0;
    for (const uint8_t *a : {lan, lo}) {
        if (n == max)
            break;
        out[n] = qix_if_addr{};
        out[n].family = AF_INET;
        memcpy(out[n].addr, a, 4);
        out[n].prefix = a == lo ? 8 : 16;
        out[n].loopback = a == lo;
        n++;
    }
    return n;
}

// ---- the session ----
qix_call *call_of(void *, uint32_t fwd)
{
    return fwd == 2 && g_w->session ? reinterpret_cast<qix_call *>(g_w) : nullptr;
}
int s_open(qix_call *, const qix_tunnel_vops *ops, void *ctx, const char *host, uint16_t port,
           qix_tunnel **tun)
{
    *tun = g_w->tunnel;
    return qix_tunnel_open_v(g_w->tunnel, ops, ctx, host, port);
}
int s_udp(qix_call *, void *key, qix_udpf_deliver_fn deliver, const char *, uint16_t,
          const uint8_t *, size_t len)
{
    if (len > QIX_TUN_UDP_PAYLOAD_MAX)
        abort();
    for (const flow &f : g_w->flows)
        if (f.key == key)
            return 0;
    g_w->flows.push_back({key, deliver});
    return 0;
}
void s_forget(qix_node *, void *key)
{
    for (size_t i = 0; i < g_w->flows.size(); i++)
        if (g_w->flows[i].key == key) {
            g_w->flows.erase(g_w->flows.begin() + (long)i);
            return;
        }
}
const qix_tun_session_ops k_session = {s_open, s_udp, s_forget};

// ---- the far side's tunnel ----
int write_unit(qix_call *, const uint8_t *, size_t) { return 0; }
size_t backlog(qix_call *) { return 0; }
const tun_io k_io = {write_unit, write_unit, backlog, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The IPv4 total length, the header checksum and an unfragmented TCP or UDP checksum made
// right, so that the stack looks past them.
void fix(uint8_t *p, size_t n)
{
    if (n < 20 || n > 65535)
        return;
    p[0] = (uint8_t)(0x40 | (p[0] & 15));
    size_t hl = (size_t)(p[0] & 15) * 4;
    if (hl < 20 || hl > n)
        return;
    store16_be(p + 2, (uint16_t)n);
    store16_be(p + 10, 0);
    store16_be(p + 10, fold(sum16(p, hl, 0)));
    if ((load16_be(p + 6) & 0x3fff) != 0)
        return; // a fragment
    size_t l4 = n - hl, at;
    if (p[9] == 6 && l4 >= 20)
        at = 16;
    else if (p[9] == 17 && l4 >= 8)
        at = 6;
    else
        return;
    if (p[9] == 17)
        store16_be(p + hl + 4, (uint16_t)l4);
    store16_be(p + hl + at, 0);
    uint32_t s = sum16(p + 12, 8, 0) + p[9] + (uint32_t)l4;
    store16_be(p + hl + at, fold(sum16(p + hl, l4, s)));
}

void packet(const uint8_t *p, size_t n, bool fixed)
{
    if (!g_w->open)
        return;
    std::vector<uint8_t> copy(p, p + n);
    if (fixed)
        fix(copy.data(), n);
    g_w->pkt = copy.data();
    g_w->pkt_len = n;
    g_w->readable(g_w->readable_arg, reinterpret_cast<qix_tundev *>(g_w));
    g_w->pkt = nullptr;
}

// Step 7: the answer to the last segment, its addresses and ports swapped.
void answer(uint8_t f, const uint8_t *data, size_t len)
{
    const std::vector<uint8_t> &l = g_w->last_tcp;
    if (l.empty())
        return;
    size_t hl = (size_t)(l[0] & 15) * 4, thl = l.size() >= hl + 13 ? (size_t)(l[hl + 12] >> 4) * 4 : 0;
    if (hl < 20 || thl < 20 || l.size() < hl + thl)
        return;
    uint8_t flags = l[hl + 13];
    uint32_t seq_end = load32_be(&l[hl + 4]) + (uint32_t)(l.size() - hl - thl) +
                       ((flags & 0x03) ? 1 : 0); // SYN or FIN count one
    std::vector<uint8_t> p(40 + len);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = 6;
    memcpy(&p[12], &l[16], 4);
    memcpy(&p[16], &l[12], 4);
    memcpy(&p[20], &l[hl + 2], 2);
    memcpy(&p[22], &l[hl], 2);
    store32_be(&p[24], load32_be(&l[hl + 8]));
    store32_be(&p[28], seq_end);
    p[32] = 5 << 4;
    p[33] = (f & 2) ? 0x14 : (uint8_t)(0x18 | (f & 1));
    store16_be(&p[34], 65535);
    memcpy(&p[40], data, len);
    packet(p.data(), p.size(), true);
}

void pump()
{
    for (int i = 0; i < 4; i++)
        qix_loop_once(g_w->loop, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qix_log_ctx quiet = {};
    static bool once = (qix_clock_set(&k_clock), quiet.fn = log_off, quiet.level = QIX_LOG_TRACE,
                        qix_log_ctx_swap(&quiet), true);
    (void)once;
    world w;
    g_w = &w;
    w.loop = qix_loop_new();
    w.tunnel = qix_tunnel_new(w.loop, 1, &k_io, nullptr, nullptr);
    fuzz_tunnel_ready(w.tunnel, "{\"v\":2,\"type\":\"hello\",\"data\":{}}");
    qix_tun_settings s{};
    s.mtu = 1500;
    s.dev = &k_dev;
    s.session = &k_session;
    s.if_list = host_ifs;
    qix_tun_cbs cbs{call_of, nullptr};
    w.tun = qix_tun_new(w.loop, nullptr, &s, &cbs, nullptr);
    char err[160];
    if (!w.tun || qix_tun_route_add(w.tun, 1, "10.0.0.0/8", err, sizeof err) < 0 ||
        qix_tun_route_add(w.tun, 2, "192.168.0.0/16", err, sizeof err) < 0)
        abort();

    size_t at = 0;
    auto take = [&](size_t n) -> const uint8_t * {
        if (size - at < n)
            return nullptr;
        const uint8_t *p = data + at;
        at += n;
        return p;
    };
    for (int steps = 0; at < size && steps < 256; steps++) {
        uint8_t op = data[at++] % 8;
        const uint8_t *h, *b;
        switch (op) {
        case 0:
        case 1: {
            if (!(h = take(2)))
                break;
            size_t n = load16_be(h);
            if (n > size - at)
                n = size - at;
            packet(take(n), n, op == 0);
            break;
        }
        case 2:
            if ((h = take(1))) {
                g_now += (int64_t)h[0] * 50;
                pump();
            }
            break;
        case 3: {
            if (!(h = take(2)) || !(b = take(h[1])))
                break;
            uint8_t unit[QIX_TUN_DATA_HDR + 255];
            store32_le(unit, (uint32_t)(h[0] % 8 + 1));
            memcpy(unit + QIX_TUN_DATA_HDR, b, h[1]);
            qix_tunnel_input_data(w.tunnel, unit, QIX_TUN_DATA_HDR + h[1]);
            pump();
            break;
        }
        case 4:
            w.session = !w.session;
            qix_tun_kick(w.tun);
            pump();
            break;
        case 5:
            if (!(h = take(2)) || !(b = take(h[1])))
                break;
            if (!w.flows.empty()) {
                flow f = w.flows[h[0] % w.flows.size()];
                f.deliver(f.key, b, h[1]);
                pump();
            }
            break;
        case 6:
            if (qix_tun_route_count(w.tun) == 2)
                qix_tun_route_del(w.tun, 1);
            else
                qix_tun_route_add(w.tun, 1, "10.0.0.0/8", err, sizeof err);
            pump();
            break;
        case 7:
            if (!(h = take(2)) || !(b = take(h[1])))
                break;
            answer(h[0], b, h[1]);
            pump();
            break;
        }
    }
    qix_tun_free(w.tun);
    if (w.open)
        abort(); // the device outlived the engine
    qix_tunnel_free(w.tunnel);
    qix_loop_free(w.loop);
    g_now += 1000;
    g_w = nullptr;
    return 0;
}
