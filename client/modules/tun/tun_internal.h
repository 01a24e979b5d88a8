// The TUN engine's records and the functions its files share (tun.h has the interface).
//
// Files: tun_engine.cpp (creation, routes, bringing the interface up and down, status),
// tun_stack.cpp (the process's stack, the device's packets, the port table, timers),
// tun_check.cpp (a packet's header and checksums before the stack sees it), tun_tcp.cpp (TCP
// connections and the stream operations), tun_udp.cpp (UDP flows).
//
// Invariants: a connection with a close state other than 0 has no sub-connection; a connection
// counts as waiting exactly when wait_until is not 0; only the owner of the stack (the engine
// whose interface is up) has stack endpoints.
#pragma once
#include <cstdint>

#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "platform/loop.h"
#include "tun.h"

constexpr int TUN_PORT_BUCKETS = 64;
constexpr int TUN_FLOW_BUCKETS = 256;
constexpr size_t TUN_BUF_BYTES = 65536;
constexpr int TUN_READ_BATCH = 64;       // packets per readable callback
constexpr int64_t TUN_TICK_MS = 1000;
constexpr int64_t TUN_FLOW_IDLE_MS = 60000;
constexpr int64_t TUN_PORT_IDLE_MS = 120000;
constexpr int64_t TUN_WARN_GAP_MS = 9999;
constexpr int TUN_SEG_ROOM = 2031;       // queued segments beyond which a connection takes no data

struct tun_route {
    uint32_t fwd;
    uint32_t net, mask; // host order
    int prefix;
    char spec[QIX_TUN_SPEC_MAX + 1];
};

struct tun_conn {
    qix_tun *t;
    tcp_pcb *pcb;       // null once the stack dropped it
    uint32_t fwd;
    char host[16];      // the destination the application connected to
    uint16_t port;
    uint8_t *buf;       // bytes from the application not read by the tunnel yet
    size_t rpos, len, cap;
    int eos;            // the application sent its FIN
    qix_tunnel *tunnel; // with sub while a sub-connection is open
    uint32_t sub;
    int64_t wait_until; // monotonic ms; 0 when not waiting for a session
    int closing;        // 0 open, 1 closed gracefully, 2 reset
    tun_conn *prev, *next;
    tun_conn *ack_next; // on the engine's list of connections that took data in this input batch
    int ack_listed;
};

struct tun_port {
    uint16_t port;
    void *pcb; // tcp_pcb (listening) or udp_pcb
    int64_t used;
    tun_port *next;
};

struct tun_flow {
    qix_tun *t;
    uint32_t src, dst; // host order
    uint16_t sport, dport;
    uint32_t fwd;
    int64_t used;
    tun_flow *next;
};

struct qix_tun {
    qix_loop *loop;
    qix_node *node;
    qix_tun_settings s;
    qix_tun_cbs cbs;
    void *arg;
    const qix_tundev_ops *dev_ops;
    const qix_tun_session_ops *ses;
    qix_tundev *dev; // the open device while the interface is up
    char dev_name[QIX_TUNDEV_NAME_MAX + 1];
    int owns;        // this engine owns the process's stack
    tun_route routes[QIX_TUN_ROUTES_MAX];
    int nroutes;
    tun_conn *conns;
    int nconns, nwaiting;
    tun_conn *ack_due; // connections that took data in the current input batch
    tun_port *tcp_ports[TUN_PORT_BUCKETS], *udp_ports[TUN_PORT_BUCKETS];
    tun_flow *flows[TUN_FLOW_BUCKETS];
    int nflows;
    qix_timer *tick, *stack_t, *reap_t;
    int64_t stack_due;
    uint8_t *in_buf, *out_buf, *udp_buf;
    int64_t warned_ms; // last rate-limited warning; 0 none yet
    int warned;
    int icmp_said;     // the log said once that ping (ICMP) is not carried
    uint64_t pk_in, pk_out, dropped, tcp_total, udp_total, refused;
};

// tun_engine.cpp
// Takes the interface down: connections reset, flows dropped, the stack's endpoints and timers
// gone, the device closed and the stack released. The routes stay in the table.
void tun_iface_down(qix_tun *t);

// tun_stack.cpp
int tun_stack_take(qix_tun *t);    // 0, or -1 when another engine owns the stack
void tun_stack_release(qix_tun *t);
void tun_on_readable(void *arg, qix_tundev *dev);
void tun_stack_arm(qix_tun *t);
void tun_reap_soon(qix_tun *t);
void tun_tick_start(qix_tun *t);
void tun_timers_stop(qix_tun *t);
void tun_ports_close(qix_tun *t);
tun_port *tun_port_udp(qix_tun *t, uint16_t port); // found or made; null when it cannot be
const tun_route *tun_route_for(const qix_tun *t, uint32_t dst);
void tun_warn(qix_tun *t, const char *host, unsigned port, const char *what); // rate-limited
netif *tun_netif(void);
// A packet of n bytes from the device: its total length when the stack may take it, else -1
// (count it as dropped). *whole: 1 when it is no fragment and its transport checksum was
// checked here.
int tun_packet_sound(const uint8_t *p, size_t n, int *whole);

// tun_tcp.cpp
err_t tun_tcp_accept(void *arg, tcp_pcb *pcb, err_t err);
void tun_conn_reset(tun_conn *c);
void tun_conns_reset(qix_tun *t, uint32_t fwd, int all);
void tun_conns_expire(qix_tun *t, int64_t now);
void tun_conns_reap(qix_tun *t);
void tun_conns_kick(qix_tun *t);
// At the end of an input batch: the ACK the stack still delays for each connection that took
// data in it goes out now.
void tun_conns_ack(qix_tun *t);

// tun_udp.cpp
void tun_udp_recv(void *arg, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, u16_t port);
void tun_flows_drop(qix_tun *t, uint32_t fwd, int all);
void tun_flows_expire(qix_tun *t, int64_t now);
int tun_flows_use_port(const qix_tun *t, uint16_t port);
