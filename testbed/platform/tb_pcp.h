// The stand-in gateway for port mapping: PCP MAP and NAT-PMP (mapping and external address) on
// one UDP socket, with mappings kept per internal port under their PCP nonce, as a router keeps
// them. Point the node at it with QIX_TEST_PORTMAP_GW=127.0.0.1:PORT.
#pragma once
#include <cstdint>

struct qix_loop;
struct tb_pcp;

enum { TB_PCP_BOTH = 0, TB_PCP_NATPMP_ONLY = 1, TB_PCP_SILENT = 2, TB_PCP_NATPMP_NO_ADDR = 3 };

struct tb_pcp_cfg {
    uint8_t external[4]; // the external address it grants
    int32_t mode;        // TB_PCP_*
    uint16_t port_offset; // external port = internal port + this
    uint32_t max_lifetime; // granted lifetime at most this; 0 no cap
};

struct tb_pcp_stats {
    uint32_t pcp_maps, pcp_deletes, pcp_refused; // refused: NOT_AUTHORIZED (another nonce)
    uint32_t natpmp_maps, natpmp_addrs;
    uint32_t mappings; // held now
};

tb_pcp *tb_pcp_start(qix_loop *loop, const tb_pcp_cfg *cfg); // on 127.0.0.1; null on failure
uint16_t tb_pcp_port(const tb_pcp *g);
void tb_pcp_set_mode(tb_pcp *g, int mode);
void tb_pcp_stats_get(const tb_pcp *g, tb_pcp_stats *out);
void tb_pcp_stop(tb_pcp *g); // null allowed
