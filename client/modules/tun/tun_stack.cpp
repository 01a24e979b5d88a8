// The process's TCP/IP stack and the device's packets:
// 1. ownership: one engine at a time owns the stack and its one interface (an atomic owner);
// 2. input: up to 64 packets per readable callback, checked (tun_check.cpp), filtered, routed,
//    handed to the stack with the interface's address set to each packet's destination (so that
//    the stack takes packets for every address of the routed networks);
// 3. output: the interface's IPv4 output writes to the device; pure ACKs made during an input
//    batch wait for its end, the newest of each connection only, and no ACK is delayed past it;
// 4. the port table: a listener or UDP endpoint per destination port, made on demand;
// 5. timers: the 1 s tick, the stack timer (armed only as early as the stack needs), the reap.
#include <arpa/inet.h>
#include <atomic>
#include <cstring>

#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/timeouts.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "tun_internal.h"

namespace {

constexpr uint8_t TCP_FLAG_SYN = 0x02, TCP_FLAG_ACK = 0x10;

std::atomic<qix_tun *> g_owner{nullptr};
netif g_netif;
bool g_stack_ready; // only the owner's thread touches it

// Pure ACKs held during an input batch (owner's thread only). The stack acknowledges every
// second segment, and each ACK written costs a system call in which the kernel also runs the
// local sender: a batch of 64 segments would write 32. Only the newest ACK of each connection
// goes out at the batch's end. An ACK replaces a held one only when it acknowledges more from
// the same sequence number: a repeated acknowledgement (a duplicate, which tells the sender of
// a loss) and any packet that is not a pure ACK first flush what is held, so each connection's
// packets keep their order.
// The stack's own delayed ACK (every second segment, else its timer, which runs only every
// 250 ms) is not kept: at a batch's end each connection that took data acknowledges all of it
// (tun_conns_ack). The local sender's round trip through the device is well under a
// millisecond: a last odd segment acknowledged up to 250 ms late stalled a sender waiting for
// its window, and put the sender's loss probe and retransmission timer (about 200 ms) in a
// race with the ACK.
constexpr size_t PURE_ACK_BYTES = 40; // IPv4 and TCP headers without options
constexpr int ACKS_HELD_MAX = 16;
uint8_t g_acks[ACKS_HELD_MAX][PURE_ACK_BYTES];
int g_nacks;
bool g_batch;

bool pure_ack(const uint8_t *p, size_t n)
{
    return n == PURE_ACK_BYTES && p[0] == 0x45 && p[9] == IP_PROTO_TCP &&
           load16_be(p + 2) == PURE_ACK_BYTES && (load16_be(p + 6) & 0x3fff) == 0 &&
           (p[32] >> 4) == 5 && p[33] == TCP_FLAG_ACK;
}

bool same_conn(const uint8_t *a, const uint8_t *b)
{
    return memcmp(a + 12, b + 12, 8) == 0 && memcmp(a + 20, b + 20, 4) == 0;
}

void dev_write(qix_tun *t, const uint8_t *pkt, size_t len)
{
    if (t->dev_ops->write(t->dev, pkt, len) == 0)
        t->pk_out++;
    else
        t->dropped++;
}

void acks_flush(qix_tun *t)
{
    for (int i = 0; i < g_nacks && t->dev; i++)
        dev_write(t, g_acks[i], PURE_ACK_BYTES);
    g_nacks = 0;
}

// 1 when the ACK is held (or replaced a held one), 0 when it must be written now.
int ack_hold(qix_tun *t, const uint8_t *pkt)
{
    for (int i = 0; i < g_nacks; i++) {
        uint8_t *h = g_acks[i];
        if (!same_conn(h, pkt))
            continue;
        if (load32_be(h + 24) == load32_be(pkt + 24) &&
            (int32_t)(load32_be(pkt + 28) - load32_be(h + 28)) > 0) {
            memcpy(h, pkt, PURE_ACK_BYTES);
            return 1;
        }
        acks_flush(t);
        return 0;
    }
    if (g_nacks == ACKS_HELD_MAX)
        acks_flush(t);
    memcpy(g_acks[g_nacks++], pkt, PURE_ACK_BYTES);
    return 1;
}

err_t if_output(netif *nif, pbuf *p, const ip4_addr_t *)
{
    qix_tun *t = static_cast<qix_tun *>(nif->state);
    if (!t || !t->dev)
        return ERR_IF;
    const uint8_t *pkt = static_cast<const uint8_t *>(p->payload);
    size_t len = p->tot_len;
    if (p->next) {
        len = pbuf_copy_partial(p, t->out_buf, (u16_t)(TUN_BUF_BYTES - 1), 0);
        pkt = t->out_buf;
    }
    if (g_batch && pure_ack(pkt, len) && ack_hold(t, pkt))
        return ERR_OK;
    acks_flush(t);
    dev_write(t, pkt, len);
    return ERR_OK;
}

err_t if_init(netif *nif)
{
    nif->name[0] = 'q';
    nif->name[1] = 'i';
    nif->output = if_output;
    nif->mtu = 1500; // the engine's MTU replaces it at bring-up
    return ERR_OK;
}

void on_stack_timer(qix_loop *, void *arg)
{
    qix_tun *t = static_cast<qix_tun *>(arg);
    t->stack_t = nullptr;
    sys_check_timeouts();
    tun_conns_reap(t);
    tun_stack_arm(t);
}

void on_reap(qix_loop *, void *arg)
{
    qix_tun *t = static_cast<qix_tun *>(arg);
    t->reap_t = nullptr;
    tun_conns_reap(t);
    tun_stack_arm(t);
}

void ports_expire(qix_tun *t, int64_t now)
{
    for (int b = 0; b < TUN_PORT_BUCKETS; b++) {
        for (tun_port **pp = &t->tcp_ports[b]; *pp;) {
            tun_port *e = *pp;
            if (now - e->used < TUN_PORT_IDLE_MS) {
                pp = &e->next;
                continue;
            }
            *pp = e->next;
            tcp_close(static_cast<tcp_pcb *>(e->pcb)); // its accepted connections stay
            delete e;
        }
        for (tun_port **pp = &t->udp_ports[b]; *pp;) {
            tun_port *e = *pp;
            if (now - e->used < TUN_PORT_IDLE_MS || tun_flows_use_port(t, e->port)) {
                pp = &e->next;
                continue;
            }
            *pp = e->next;
            udp_remove(static_cast<udp_pcb *>(e->pcb));
            delete e;
        }
    }
}

void on_tick(qix_loop *, void *arg)
{
    qix_tun *t = static_cast<qix_tun *>(arg);
    t->tick = nullptr;
    int64_t now = qix_mono_ms();
    tun_conns_expire(t, now);
    tun_flows_expire(t, now);
    ports_expire(t, now);
    sys_check_timeouts();
    tun_conns_reap(t);
    tun_stack_arm(t);
    if (t->dev)
        tun_tick_start(t);
}

tun_port *port_find(tun_port **buckets, uint16_t port)
{
    for (tun_port *e = buckets[port % TUN_PORT_BUCKETS]; e; e = e->next)
        if (e->port == port) {
            e->used = qix_mono_ms();
            return e;
        }
    return nullptr;
}

tun_port *port_add(tun_port **buckets, uint16_t port, void *pcb)
{
    tun_port *e = new (std::nothrow) tun_port{port, pcb, qix_mono_ms(), buckets[port % TUN_PORT_BUCKETS]};
    if (e)
        buckets[port % TUN_PORT_BUCKETS] = e;
    return e;
}

tun_port *port_tcp(qix_tun *t, uint16_t port)
{
    tun_port *e = port_find(t->tcp_ports, port);
    if (e)
        return e;
    tcp_pcb *pcb = tcp_new();
    if (!pcb)
        return nullptr;
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        tcp_close(pcb);
        return nullptr;
    }
    err_t err;
    tcp_pcb *lp = tcp_listen_with_backlog_and_err(pcb, 255, &err);
    if (!lp) {
        tcp_close(pcb);
        return nullptr;
    }
    tcp_arg(lp, t);
    tcp_accept(lp, tun_tcp_accept);
    e = port_add(t->tcp_ports, port, lp);
    if (!e)
        tcp_close(lp);
    return e;
}

// Step 2 of input, on a sound packet (tun_packet_sound) of n bytes: 0 to hand it to the stack,
// -1 to drop it.
int packet_check(qix_tun *t, const uint8_t *p, size_t n, uint32_t *dst)
{
    size_t hl = (size_t)(p[0] & 15) * 4;
    uint8_t proto = p[9];
    if (t->nroutes == 0)
        return -1;
    *dst = load32_be(p + 16);
    if (!tun_route_for(t, *dst))
        return -1;
    if (proto != IP_PROTO_TCP && proto != IP_PROTO_UDP) {
        // A ping gets no answer and nothing says why: the log says so, once.
        if (proto == IP_PROTO_ICMP && !t->icmp_said) {
            t->icmp_said = 1;
            QIX_LOGW("tun: %s: ping (ICMP) to %u.%u.%u.%u is not carried: -T carries TCP and UDP "
                     "only (try a TCP port, e.g. curl or nc -z)", t->dev_name, p[16], p[17], p[18],
                     p[19]);
        }
        return -1;
    }
    if ((load16_be(p + 6) & 0x1fff) != 0)
        return 0; // a later fragment: the stack reassembles it
    if (proto == IP_PROTO_TCP && n >= hl + 14) {
        uint16_t port = load16_be(p + hl + 2);
        uint8_t flags = p[hl + 13];
        if (port && (flags & TCP_FLAG_SYN) && !(flags & TCP_FLAG_ACK) && !port_tcp(t, port))
            return -1;
    } else if (proto == IP_PROTO_UDP && n >= hl + 4) {
        uint16_t port = load16_be(p + hl + 2);
        if (port && !tun_port_udp(t, port))
            return -1;
    }
    return 0;
}

// The checks the stack need not repeat: the IP header's always, a whole datagram's transport
// checksum once tun_packet_sound checked it.
constexpr u16_t CHECKED_ALL = NETIF_CHECKSUM_CHECK_IP | NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_UDP;

void packet_in(qix_tun *t, const uint8_t *p, size_t len)
{
    uint32_t dst;
    int whole;
    int tot = tun_packet_sound(p, len, &whole);
    size_t n = tot < 0 ? 0 : (size_t)tot;
    if (tot < 0 || packet_check(t, p, n, &dst) < 0) {
        t->dropped++;
        return;
    }
    NETIF_SET_CHECKSUM_CTRL(&g_netif, NETIF_CHECKSUM_ENABLE_ALL & ~(whole ? CHECKED_ALL : NETIF_CHECKSUM_CHECK_IP));
    pbuf *b = pbuf_alloc(PBUF_RAW, (u16_t)n, PBUF_RAM);
    if (!b) {
        t->dropped++;
        return;
    }
    memcpy(b->payload, p, n);
    // Not netif_set_ipaddr: that would abort every connection bound to the previous address.
    ip4_addr_set_u32(ip_2_ip4(&g_netif.ip_addr), htonl(dst));
    t->pk_in++;
    if (g_netif.input(b, &g_netif) != ERR_OK)
        pbuf_free(b);
}

} // namespace

netif *tun_netif(void) { return &g_netif; }

int tun_stack_take(qix_tun *t)
{
    qix_tun *none = nullptr;
    if (!g_owner.compare_exchange_strong(none, t) && none != t)
        return -1;
    if (!g_stack_ready) {
        lwip_init();
        netif_add(&g_netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, nullptr, if_init, ip4_input);
        netif_set_default(&g_netif);
        g_stack_ready = true;
    }
    ip4_addr_t addr;
    ip4_addr_set_u32(&addr, t->s.addr);
    netif_set_addr(&g_netif, &addr, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
    g_netif.state = t;
    g_netif.mtu = (u16_t)t->s.mtu;
    netif_set_link_up(&g_netif);
    netif_set_up(&g_netif);
    t->owns = 1;
    return 0;
}

void tun_stack_release(qix_tun *t)
{
    if (!t->owns)
        return;
    netif_set_down(&g_netif);
    g_netif.state = nullptr;
    t->owns = 0;
    g_owner.store(nullptr);
}

void tun_on_readable(void *arg, qix_tundev *dev)
{
    qix_tun *t = static_cast<qix_tun *>(arg);
    int n = 0;
    g_batch = true;
    for (int i = 0; i < TUN_READ_BATCH && t->dev == dev; i++) {
        if ((n = t->dev_ops->read(dev, t->in_buf, TUN_BUF_BYTES)) <= 0)
            break;
        packet_in(t, t->in_buf, (size_t)n);
    }
    tun_conns_ack(t);
    // The batch ends while this engine still owns the stack: the held ACKs are its own.
    g_batch = false;
    acks_flush(t);
    if (n < 0) {
        QIX_LOGW("tun: %s: read failed: the device is gone", t->dev_name);
        tun_iface_down(t); // the routes stay: the next route brings them back
    }
    tun_conns_reap(t);
    tun_stack_arm(t);
}

void tun_stack_arm(qix_tun *t)
{
    if (!t->owns)
        return;
    u32_t wait = sys_timeouts_sleeptime();
    if (wait == SYS_TIMEOUTS_SLEEPTIME_INFINITE)
        return;
    int64_t due = qix_loop_now(t->loop) + wait;
    if (t->stack_t && t->stack_due <= due)
        return;
    if (t->stack_t)
        qix_timer_cancel(t->loop, t->stack_t);
    t->stack_t = qix_timer_add(t->loop, wait, on_stack_timer, t);
    t->stack_due = due;
}

void tun_reap_soon(qix_tun *t)
{
    if (!t->reap_t)
        t->reap_t = qix_timer_add(t->loop, 0, on_reap, t);
}

void tun_tick_start(qix_tun *t)
{
    if (!t->tick)
        t->tick = qix_timer_add(t->loop, TUN_TICK_MS, on_tick, t);
}

void tun_timers_stop(qix_tun *t)
{
    qix_timer **all[] = {&t->tick, &t->stack_t, &t->reap_t};
    for (qix_timer **p : all) {
        if (*p)
            qix_timer_cancel(t->loop, *p);
        *p = nullptr;
    }
}

void tun_ports_close(qix_tun *t)
{
    for (int b = 0; b < TUN_PORT_BUCKETS; b++) {
        while (tun_port *e = t->tcp_ports[b]) {
            t->tcp_ports[b] = e->next;
            tcp_close(static_cast<tcp_pcb *>(e->pcb));
            delete e;
        }
        while (tun_port *e = t->udp_ports[b]) {
            t->udp_ports[b] = e->next;
            udp_remove(static_cast<udp_pcb *>(e->pcb));
            delete e;
        }
    }
}

tun_port *tun_port_udp(qix_tun *t, uint16_t port)
{
    tun_port *e = port_find(t->udp_ports, port);
    if (e)
        return e;
    udp_pcb *pcb = udp_new();
    if (!pcb)
        return nullptr;
    ip_set_option(pcb, SOF_REUSEADDR);
    if (udp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        udp_remove(pcb);
        return nullptr;
    }
    udp_recv(pcb, tun_udp_recv, t);
    e = port_add(t->udp_ports, port, pcb);
    if (!e)
        udp_remove(pcb);
    return e;
}

const tun_route *tun_route_for(const qix_tun *t, uint32_t dst)
{
    const tun_route *best = nullptr;
    for (int i = 0; i < t->nroutes; i++) {
        const tun_route *r = &t->routes[i];
        if ((dst & r->mask) == r->net && (!best || r->prefix > best->prefix))
            best = r;
    }
    return best;
}

void tun_warn(qix_tun *t, const char *host, unsigned port, const char *what)
{
    int64_t now = qix_mono_ms();
    if (t->warned && now - t->warned_ms <= TUN_WARN_GAP_MS)
        return;
    t->warned = 1;
    t->warned_ms = now;
    QIX_LOGW("tun: %s:%u: %s", host, port, what);
}
