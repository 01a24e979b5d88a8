// The stand-in port-mapping gateway. PCP: a MAP for an internal port that is mapped under
// another nonce is refused with NOT_AUTHORIZED (result 2); lifetime 0 deletes. NAT-PMP: opcode
// 1 maps, opcode 0 gives the external address.
#include "tb_pcp.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/bytes.h"
#include "platform/loop.h"
#include "platform/sys.h"

// Answers PCP and NAT-PMP requests on one loopback UDP socket, as a port-mapping router would. The
// read callback tells the protocols apart by the version byte; the handler for each checks the
// datagram, updates the shared table of mappings by internal port and replies within the same
// call. Requests that are too short, have another opcode or are switched off by the mode get no
// answer. Nothing expires: a granted lifetime is only reported, and an entry stays until it is
// deleted or replaced.
constexpr uint8_t PCP_NOT_AUTHORIZED = 2;
constexpr uint32_t EPOCH_S = 4242;

struct mapping {
    uint8_t nonce[12];
    int pcp;
};

struct tb_pcp {
    qix_loop *loop;
    tb_pcp_cfg cfg;
    int fd;
    uint16_t port;
    std::map<uint16_t, mapping> maps; // by internal port
    tb_pcp_stats stats;
};

static uint32_t granted(const tb_pcp *g, uint32_t asked)
{
    // With a cap of 3600, asking for 7200 gives 3600 and asking for 600 gives 600.
    return g->cfg.max_lifetime && asked > g->cfg.max_lifetime ? g->cfg.max_lifetime : asked;
}

static void reply(tb_pcp *g, const uint8_t *data, size_t len, const sockaddr_in *to)
{
    sendto(g->fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to), sizeof *to);
}

static void pcp(tb_pcp *g, const uint8_t *req, size_t len, const sockaddr_in *from)
{
    if (len < 60 || req[1] != 1 || g->cfg.mode != TB_PCP_BOTH)
        return;
    uint8_t out[60];
    // Starting from the request echoes the nonce, protocol and internal port, which a client
    // matches against what it asked.
    memcpy(out, req, 60);
    out[1] = 0x81;
    out[2] = 0;
    uint16_t internal = load16_be(req + 40);
    uint32_t life = load32_be(req + 4);
    auto it = g->maps.find(internal);
    if (it != g->maps.end() && memcmp(it->second.nonce, req + 24, 12) != 0) {
        g->stats.pcp_refused++;
        out[3] = PCP_NOT_AUTHORIZED;
        reply(g, out, sizeof out, from);
        return;
    }
    out[3] = 0;
    store32_be(out + 8, EPOCH_S);
    // The nonce check above also covers deletes. Deleting a port that has no mapping still
    // succeeds and is counted.
    if (life == 0) {
        g->maps.erase(internal);
        g->stats.pcp_deletes++;
        store32_be(out + 4, 0);
    } else {
        mapping m;
        memcpy(m.nonce, req + 24, 12);
        m.pcp = 1;
        g->maps[internal] = m;
        g->stats.pcp_maps++;
        store32_be(out + 4, granted(g, life));
    }
    // The sum wraps at 16 bits: port 65000 with offset 1000 gives 464.
    store16_be(out + 42, (uint16_t)(internal + g->cfg.port_offset));
    // The address field is 16 bytes, so the IPv4 address goes in its mapped form: ten zero bytes,
    // two of 0xFF, then the four address bytes.
    memset(out + 44, 0, 10);
    out[54] = out[55] = 0xFF;
    memcpy(out + 56, g->cfg.external, 4);
    g->stats.mappings = (uint32_t)g->maps.size();
    reply(g, out, sizeof out, from);
}

static void natpmp(tb_pcp *g, const uint8_t *req, size_t len, const sockaddr_in *from)
{
    if (len >= 2 && req[1] == 0) {
        if (g->cfg.mode == TB_PCP_NATPMP_NO_ADDR)
            return;
        uint8_t out[12] = {0, 0x80, 0, 0};
        store32_be(out + 4, EPOCH_S);
        memcpy(out + 8, g->cfg.external, 4);
        g->stats.natpmp_addrs++;
        reply(g, out, sizeof out, from);
        return;
    }
    if (len < 12 || req[1] != 1)
        return;
    uint16_t internal = load16_be(req + 4);
    uint32_t life = load32_be(req + 8);
    uint8_t out[16] = {0, 0x81, 0, 0};
    store32_be(out + 4, EPOCH_S);
    store16_be(out + 8, internal);
    store16_be(out + 10, life ? (uint16_t)(internal + g->cfg.port_offset) : 0);
    store32_be(out + 12, granted(g, life));
    // NAT-PMP carries no nonce, so this replaces or removes a PCP mapping of the same port without
    // a check.
    if (life)
        g->maps[internal] = mapping{{}, 0};
    else
        g->maps.erase(internal);
    g->stats.natpmp_maps++;
    g->stats.mappings = (uint32_t)g->maps.size();
    reply(g, out, sizeof out, from);
}

static void read_cb(qix_loop *, int fd, int, void *arg)
{
    auto *g = static_cast<tb_pcp *>(arg);
    // At most 64 datagrams per wake-up, so that a burst does not keep other loop work waiting.
    for (int i = 0; i < 64; i++) {
        uint8_t buf[1100];
        sockaddr_in from = {};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            return;
        // Silent mode still drains the socket, so requests from that time are not answered after a
        // mode change.
        if (n < 2 || g->cfg.mode == TB_PCP_SILENT)
            continue;
        if (buf[0] == 2)
            pcp(g, buf, (size_t)n, &from);
        else if (buf[0] == 0)
            natpmp(g, buf, (size_t)n, &from);
    }
}

tb_pcp *tb_pcp_start(qix_loop *loop, const tb_pcp_cfg *cfg)
{
    auto *g = new tb_pcp();
    g->loop = loop;
    g->cfg = *cfg;
    g->fd = qix_socket(AF_INET, SOCK_DGRAM, 0, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (g->fd < 0 || bind(g->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(g->fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0 ||
        qix_loop_add(loop, g->fd, QIX_EV_READ, read_cb, g) != 0) {
        qix_sock_close(g->fd);
        delete g;
        return nullptr;
    }
    g->port = ntohs(a.sin_port);
    return g;
}

uint16_t tb_pcp_port(const tb_pcp *g) { return g->port; }
void tb_pcp_set_mode(tb_pcp *g, int mode) { g->cfg.mode = mode; }
void tb_pcp_stats_get(const tb_pcp *g, tb_pcp_stats *out) { *out = g->stats; }

void tb_pcp_stop(tb_pcp *g)
{
    if (!g)
        return;
    // Leaves the loop before the delete, since read_cb would otherwise be called with a freed
    // pointer.
    qix_loop_del(g->loop, g->fd);
    qix_sock_close(g->fd);
    delete g;
}
