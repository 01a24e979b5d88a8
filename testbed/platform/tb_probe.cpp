// The stand-in probe servers. A BIND_REQ is answered with the sender's address as seen here; a
// BOUNCE_REQ is answered the same way, and a second BIND_RESP with the transaction id of the
// bounce target goes from the same socket to the target address.
#include "tb_probe.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "node/nat/nat.h"
#include "platform/bytes.h"
#include "platform/loop.h"
#include "platform/sys.h"

// Answers sealed binding requests on three datagram sockets that one tb_probe owns and registers
// with the loop. read_cb finds which server a descriptor belongs to, and serve opens the datagram,
// checks it and has respond seal and send each answer. The keys, mute flags and counters are
// shared by all three servers' traffic. The loop holds p as the callback argument, so
// tb_probe_stop takes the sockets out of it before the memory is freed.
struct tb_probe {
    qix_loop *loop;
    tb_probe_cfg cfg;
    qix_siv_keys keys[2];
    int nkeys;
    int fd[3];
    sockaddr_in addr[3];
    int muted[3];
    tb_probe_stats stats;
};

void tb_probe_cfg_loopback(tb_probe_cfg *cfg, const uint8_t key[32])
{
    // Zeroed ports let the system pick, and a zero check_ticket accepts requests with whatever
    // ticket they carry.
    memset(cfg, 0, sizeof *cfg);
    cfg->addr[0] = htonl(0x7f000001);
    cfg->addr[1] = htonl(0x7f000002);
    memcpy(cfg->keys[0], key, 32);
    cfg->nkeys = 1;
}

static void respond(tb_probe *p, int s, int key, const uint8_t id[QIX_PKT_ID], uint32_t field,
                    const sockaddr_in *seen, const sockaddr_in *to)
{
    uint8_t payload[QIX_BIND_RESP_MIN6];
    size_t plen = qix_bind_resp_write(payload, 4, ntohs(seen->sin_port),
                                      reinterpret_cast<const uint8_t *>(&seen->sin_addr),
                                      (uint64_t)qix_unix_ms());
    uint8_t out[QIX_PKT_MAX];
    size_t total = qix_rand_range(QIX_BIND_MIN_BYTES, QIX_BIND_MAX_BYTES);
    if (qix_pkt_seal(&p->keys[key], 1, QIX_PKT_BIND_RESP, id, field, payload, plen, total, out) > 0)
        qix_udp_send(p->fd[s], out, total, reinterpret_cast<const sockaddr *>(to));
}

static void serve(tb_probe *p, int s, const uint8_t *data, size_t len, const sockaddr_in *from)
{
    uint8_t plain[QIX_PKT_MAX];
    qix_pkt v;
    int key = -1;
    if (len > QIX_PKT_MAX) {
        p->stats.dropped++;
        return;
    }
    // The index of the key that opened the request is kept, because the answer is sealed under the
    // same key.
    for (int k = 0; k < p->nkeys && key < 0; k++)
        if (qix_pkt_open(&p->keys[k], 0, data, len, plain, &v) == 0)
            key = k;
    // A bounce request too short for both ticket and target leaves this 0 and is dropped by the
    // next test.
    int bounce = key >= 0 && v.type == QIX_PKT_BOUNCE_REQ &&
                 v.len >= QIX_TICKET_BYTES + QIX_BOUNCE_TARGET;
    // key is tested first because v is filled in by a successful open, and the length before
    // memcmp reads the ticket.
    if (key < 0 || (v.type != QIX_PKT_BIND_REQ && !bounce) || v.len < QIX_TICKET_BYTES ||
        (p->cfg.check_ticket && memcmp(v.payload, p->cfg.ticket, QIX_TICKET_BYTES) != 0)) {
        p->stats.dropped++;
        return;
    }
    respond(p, s, key, v.id, v.field, from, from);
    p->stats.binds[s]++;
    if (!bounce)
        return;
    // The target is the payload's tail: family, port in little-endian order, IPv4 address,
    // transaction id. Port bytes 0x39 0x30 load as 0x3039, port 12345.
    const uint8_t *t = v.payload + v.len - QIX_BOUNCE_TARGET;
    if (t[0] != 4)
        return;
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(load16_le(t + 1));
    memcpy(&target.sin_addr, t + 3, 4);
    respond(p, s, key, t + 7, v.field, &target, &target);
    p->stats.bounces[s]++;
}

static void read_cb(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *p = static_cast<tb_probe *>(arg);
    int s = fd == p->fd[0] ? 0 : fd == p->fd[1] ? 1 : 2;
    for (int i = 0; i < 64; i++) {
        uint8_t buf[2048];
        sockaddr_in from = {};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            return;
        // Datagrams to a muted server are read and thrown away without counting as dropped.
        if (p->muted[s] || from.sin_family != AF_INET)
            continue;
        serve(p, s, buf, (size_t)n, &from);
    }
}

tb_probe *tb_probe_start(qix_loop *loop, const tb_probe_cfg *cfg)
{
    auto *p = static_cast<tb_probe *>(calloc(1, sizeof(tb_probe)));
    if (!p)
        return nullptr;
    p->loop = loop;
    p->cfg = *cfg;
    // calloc left 0, which is a valid descriptor; -1 lets tb_probe_stop skip sockets not yet
    // opened.
    p->fd[0] = p->fd[1] = p->fd[2] = -1;
    tb_probe_set_keys(p, cfg->keys, cfg->nkeys);
    for (int s = 0; s < 3; s++) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = cfg->addr[s < 2 ? 0 : 1];
        a.sin_port = htons(cfg->port[s]);
        int fd = qix_socket(AF_INET, SOCK_DGRAM, 0, 0);
        socklen_t alen = sizeof a;
        // Stored before bind is tried, so that tb_probe_stop closes it on failure.
        p->fd[s] = fd;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0 ||
            qix_loop_add(loop, fd, QIX_EV_READ, read_cb, p) != 0) {
            tb_probe_stop(p);
            return nullptr;
        }
        p->addr[s] = a;
    }
    return p;
}

void tb_probe_addrs(const tb_probe *p, sockaddr_in out[3]) { memcpy(out, p->addr, sizeof p->addr); }

void tb_probe_set_keys(tb_probe *p, const uint8_t (*keys)[32], int n)
{
    // Clamped to the two slots: 5 becomes 2 and -1 becomes 0, with which every datagram is
    // dropped.
    p->nkeys = n < 0 ? 0 : n > 2 ? 2 : n;
    for (int k = 0; k < p->nkeys; k++)
        qix_siv_derive(&p->keys[k], keys[k], QIX_LABEL_PROBE);
}

void tb_probe_mute(tb_probe *p, int server, int muted)
{
    if (server >= 0 && server < 3)
        p->muted[server] = muted;
}

void tb_probe_stats_get(const tb_probe *p, tb_probe_stats *out) { *out = p->stats; }

void tb_probe_stop(tb_probe *p)
{
    if (!p)
        return;
    for (int fd : p->fd) {
        if (fd < 0)
            continue;
        qix_loop_del(p->loop, fd);
        qix_sock_close(fd);
    }
    free(p);
}
