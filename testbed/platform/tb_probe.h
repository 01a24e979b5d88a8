// The stand-in probe servers: three UDP sockets that answer sealed BIND_REQ with BIND_RESP and
// carry out BOUNCE_REQ. Servers 0 and 1 share an address and differ in port; server 2 has
// another address, so that the node's classes mean what their names say.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct qix_loop;
struct tb_probe;

struct tb_probe_cfg {
    uint32_t addr[2];  // network order: servers 0 and 1, then server 2
    uint16_t port[3];  // host order; 0 lets the system pick
    uint8_t keys[2][32]; // probe keys accepted (today's and another day's)
    int32_t nkeys;
    uint8_t ticket[28];
    int32_t check_ticket; // 1: requests with another ticket are dropped
};

struct tb_probe_stats {
    uint32_t binds[3];   // binding requests answered, per server
    uint32_t bounces[3]; // bounced answers sent, per server
    uint32_t dropped;    // datagrams that did not open or did not pass
};

// 127.0.0.1 for servers 0 and 1, 127.0.0.2 for server 2, ports picked by the system.
void tb_probe_cfg_loopback(tb_probe_cfg *cfg, const uint8_t key[32]);
// Null when a socket cannot be bound.
tb_probe *tb_probe_start(qix_loop *loop, const tb_probe_cfg *cfg);
void tb_probe_addrs(const tb_probe *p, sockaddr_in out[3]);
void tb_probe_set_keys(tb_probe *p, const uint8_t (*keys)[32], int n);
void tb_probe_mute(tb_probe *p, int server, int muted); // a muted server drops everything
void tb_probe_stats_get(const tb_probe *p, tb_probe_stats *out);
void tb_probe_stop(tb_probe *p); // null allowed
