// UDP flows of the TUN engine: each four-tuple a local application sends from becomes a flow of
// the session's UDP forwarder; its answers leave the device from the flow's destination to its
// source. A flow lives until 60 s without use, its route's removal or the interface going down.
#include <arpa/inet.h>
#include <cstring>

#include "lwip/ip4.h"
#include "platform/sys.h"
#include "tun_internal.h"

namespace {

unsigned bucket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport)
{
    uint32_t h = (src * 2654435761u) ^ sport ^ dst ^ ((uint32_t)dport << 16);
    return (h * 2654435761u) >> 24;
}

void flow_forget(qix_tun *t, tun_flow *f)
{
    t->ses->udp_forget_v(t->node, f);
    t->nflows--;
    delete f;
}

// Drops every flow for which pred holds.
template <class P>
void flows_drop_if(qix_tun *t, P pred)
{
    for (int b = 0; b < TUN_FLOW_BUCKETS; b++)
        for (tun_flow **pp = &t->flows[b]; *pp;) {
            tun_flow *f = *pp;
            if (!pred(f)) {
                pp = &f->next;
                continue;
            }
            *pp = f->next;
            flow_forget(t, f);
        }
}

// The answers of the flow's target, sent back from the flow's destination to its source.
void on_answer(void *key, const uint8_t *data, size_t len)
{
    tun_flow *f = static_cast<tun_flow *>(key);
    qix_tun *t = f->t;
    f->used = qix_mono_ms();
    tun_port *e = t->dev && len <= QIX_TUN_UDP_PAYLOAD_MAX ? tun_port_udp(t, f->dport) : nullptr;
    pbuf *p = e ? pbuf_alloc(PBUF_TRANSPORT, (u16_t)len, PBUF_RAM) : nullptr;
    if (!p) {
        t->dropped++;
        return;
    }
    memcpy(p->payload, data, len);
    ip4_addr_t to, from;
    ip4_addr_set_u32(&to, htonl(f->src));
    ip4_addr_set_u32(&from, htonl(f->dst));
    err_t err = udp_sendto_if_src(static_cast<udp_pcb *>(e->pcb), p, &to, f->sport, tun_netif(), &from);
    pbuf_free(p);
    if (err != ERR_OK)
        t->dropped++;
}

char *addr_text(uint32_t host_order, char out[16])
{
    in_addr a{htonl(host_order)};
    inet_ntop(AF_INET, &a, out, 16);
    return out;
}

} // namespace

void tun_udp_recv(void *arg, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, u16_t port)
{
    qix_tun *t = static_cast<qix_tun *>(arg);
    uint32_t dst = ntohl(ip4_addr_get_u32(ip4_current_dest_addr()));
    uint32_t src = ntohl(ip4_addr_get_u32(ip_2_ip4(addr)));
    uint16_t dport = pcb->local_port;
    const tun_route *r = tun_route_for(t, dst);
    if (!r) {
        pbuf_free(p);
        return;
    }
    unsigned b = bucket(src, port, dst, dport);
    tun_flow *f = t->flows[b];
    while (f && !(f->src == src && f->sport == port && f->dst == dst && f->dport == dport))
        f = f->next;
    if (!f) {
        if (t->nflows >= QIX_TUN_UDP_MAX || !(f = new (std::nothrow) tun_flow{})) {
            t->dropped++;
            pbuf_free(p);
            return;
        }
        *f = tun_flow{t, src, dst, port, dport, r->fwd, 0, t->flows[b]};
        t->flows[b] = f;
        t->nflows++;
        t->udp_total++;
    }
    f->used = qix_mono_ms();
    qix_call *call = t->cbs.tun_call ? t->cbs.tun_call(t->arg, f->fwd) : nullptr;
    u16_t len = pbuf_copy_partial(p, t->udp_buf, (u16_t)QIX_TUN_UDP_PAYLOAD_MAX, 0);
    pbuf_free(p);
    char host[16];
    if (!call || t->ses->udp_send_v(call, f, on_answer, addr_text(dst, host), dport, t->udp_buf,
                                    len) < 0)
        t->dropped++;
}

void tun_flows_drop(qix_tun *t, uint32_t fwd, int all)
{
    flows_drop_if(t, [&](const tun_flow *f) { return all || f->fwd == fwd; });
}

void tun_flows_expire(qix_tun *t, int64_t now)
{
    flows_drop_if(t, [&](const tun_flow *f) { return now - f->used >= TUN_FLOW_IDLE_MS; });
}

int tun_flows_use_port(const qix_tun *t, uint16_t port)
{
    for (int b = 0; b < TUN_FLOW_BUCKETS; b++)
        for (const tun_flow *f = t->flows[b]; f; f = f->next)
            if (f->dport == port)
                return 1;
    return 0;
}
