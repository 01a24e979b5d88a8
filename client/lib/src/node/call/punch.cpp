// The hole-punching engine (see punch.h): creation, the 10 ms tick with the strategies, probes
// and their answers, validation, nomination and the single result.
#include "node/call/punch.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "crypto/crypto.h"
#include "node/nat/nat.h"
#include "node/core/node.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

// Drives one attempt to open a direct UDP path to a peer, from a timer that re-arms itself and
// from datagrams arriving on the shared or extra sockets. qix_punch_new sets up the run, tick
// sends whatever the strategy has due, and input opens the sealed packets that come back. The
// first PROBE_ACK fixes a path; role 0 then repeats NOMINATE on it until a NOMINATE_ACK comes,
// while role 1 takes the path on which a NOMINATE arrives. Both outcomes go through finish, which
// hands the callback the winning descriptor, or -1 at the deadline. The run's state has no locks,
// so these functions belong on the loop's thread.
constexpr int64_t TICK_MS = 10;
constexpr int64_t CAND_FAST_MS = 50, CAND_SLOW_MS = 200, CAND_FAST_FOR_MS = 2000;
constexpr int64_t EXTRA_STAGGER = 50, EXTRA_EVERY_MS = 1000;
constexpr int64_t SPRAY_START_MS = 150;
// The test in tick is strictly greater, so the first NOMINATE leaves once 200 ms have passed since
// validation.
constexpr int64_t NOMINATE_AFTER_MS = 199, NOMINATE_EVERY_MS = 200;
constexpr int64_t TRIGGER_AGAIN_MS = 500;
constexpr int64_t S2B_PASS_MS = 300, S2B_RESEND_MS = 1000;
// Wait after each bind request: with an immediate first one, requests leave at about 0, 200, 600
// and 1400 ms. The last wait has no effect because the count is then used up.
constexpr int64_t S2B_BIND_NEXT[4] = {200, 400, 800, 1600};
constexpr int S2B_BINDS = 4;
constexpr int SPRAY_BURST = 8; // spray probes one tick may send to catch up
constexpr int PORT_DRAWS = 64;
constexpr size_t READ_MAX = 512;
constexpr size_t PROBE_PAYLOAD = 10;
constexpr size_t NOMIN_PAYLOAD = 8;
constexpr int LOGGED_PROBES = 3;

// Slot 0 holds the caller's shared descriptor and is never owned. Slots from 1 up are opened here,
// and their index travels in the probe payload.
struct punch_sock {
    int fd;
    int owned;
    int64_t next; // monotonic ms: the next probe of an extra socket
};

// One source already probed back, keyed by address and receiving socket together, with the time of
// the last such probe.
struct punch_trig {
    sockaddr_storage addr;
    int sock;
    int64_t at;
};

struct qix_punch {
    qix_loop *loop;
    qix_punch_cfg cfg;
    qix_siv_keys pkeys, nkeys, probekeys;
    punch_sock socks[QIX_PUNCH_SOCKETS];
    int nsock;
    int64_t start, deadline, next_cand, next_spray;
    int32_t sprayed;
    // The path as socket index and descriptor. Both are needed because IPv6 traffic uses cfg.sock6
    // but is filed under index 0.
    int validated, vsock, vfd;
    sockaddr_storage vpeer;
    int64_t vtime;
    int nominated;
    int64_t next_nominate;
    int finished;
    punch_trig trig[QIX_PUNCH_TRIGGERED];
    int ntrig;
    // S2B
    uint8_t s2b_id[QIX_PKT_ID];
    int binds_sent;
    int64_t next_bind;
    // Zero means not known yet for both ports; the S2B passes wait until both are set.
    uint16_t own_port, peer_port;
    int pass;
    int64_t next_pass, next_resend;
    uint16_t s2b_ports[QIX_PUNCH_S2B_PORTS];
    int n_s2b;
    // One bit per IPv4 port already probed, whatever the address. Port 40000 is byte 5000, bit 0.
    uint8_t probed[65536 / 8];
    qix_punch_result res;
    qix_timer *tick;
    qix_punch_cb cb;
    void *arg;
};

// Unknown names fall back to plain candidates. The three names that share HARD_EASY are not told
// apart here; cfg.hard picks the behaviour. The pointer goes straight to strcmp, so it must not be
// null.
uint32_t qix_punch_strategy_of(const char *w)
{
    if (!strcmp(w, "S2") || !strcmp(w, "S3") || !strcmp(w, "S4"))
        return QIX_PUNCH_HARD_EASY;
    if (!strcmp(w, "S2B"))
        return QIX_PUNCH_S2B;
    if (!strcmp(w, "S5"))
        return QIX_PUNCH_SPRAY;
    return QIX_PUNCH_CANDIDATES;
}

static void on_readable(qix_loop *loop, int fd, int events, void *arg);
static void tick(qix_loop *loop, void *arg);

static uint16_t port_of(const sockaddr *a)
{
    return a->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
}

// 28 and 16 are the sizes of sockaddr_in6 and sockaddr_in.
static socklen_t len_of(const sockaddr *a) { return a->sa_family == AF_INET6 ? 28 : 16; }

// Compares field by field, since a memcmp of whole structures would also compare padding and other
// fields that say nothing about the endpoint.
static int same_addr(const sockaddr *a, const sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return 0;
    if (a->sa_family == AF_INET) {
        auto *x = reinterpret_cast<const sockaddr_in *>(a), *y = reinterpret_cast<const sockaddr_in *>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    auto *x = reinterpret_cast<const sockaddr_in6 *>(a), *y = reinterpret_cast<const sockaddr_in6 *>(b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

// An IPv4 socket bound to any port and watched by the loop, or -1.
static int open_sock(qix_punch *run)
{
    int fd = qix_udp_socket(AF_INET, 0);
    if (fd < 0)
        return -1;
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    // Port 0 lets the kernel choose, so every extra socket gets its own local port and can get its
    // own NAT mapping.
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0 ||
        qix_loop_add(run->loop, fd, QIX_EV_READ, on_readable, run) < 0) {
        qix_sock_close(fd);
        return -2;
    }
    return fd;
}

qix_punch *qix_punch_new(qix_loop *loop, const qix_punch_cfg *cfg, int shared_fd, qix_punch_cb cb,
                         void *arg)
{
    // Zeroed memory is relied on: unknown ports, counters, flags and the probed bitmap all start
    // at 0.
    auto *run = static_cast<qix_punch *>(calloc(1, sizeof(qix_punch)));
    if (!run)
        return nullptr;
    run->loop = loop;
    run->cfg = *cfg;
    run->cb = cb;
    run->arg = arg;
    run->res.sock = -1;
    run->res.rtt_ms = -1;
    qix_siv_derive(&run->pkeys, cfg->punch_key, QIX_LABEL_PUNCH);
    qix_siv_derive(&run->nkeys, cfg->nomin_key, QIX_LABEL_NOMIN);
    // The clamp keeps the candidate loop in tick inside cfg.cand.
    if (run->cfg.ncand < 0 || run->cfg.ncand > QIX_PUNCH_CANDS)
        run->cfg.ncand = run->cfg.ncand < 0 ? 0 : QIX_PUNCH_CANDS;
    // Not owned, so drop_sock leaves the shared descriptor open and registered as the caller had
    // it.
    run->socks[0] = {shared_fd, 0, 0};
    run->nsock = 1;
    run->start = run->next_cand = qix_mono_ms();
    run->deadline = run->start + (cfg->timeout_ms < 1 ? QIX_PUNCH_DEFAULT_MS : cfg->timeout_ms);
    const qix_punch_cfg &c = run->cfg;
    if (c.strategy == QIX_PUNCH_HARD_EASY && !c.hard)
        run->next_spray = run->start + SPRAY_START_MS;
    if (c.strategy == QIX_PUNCH_HARD_EASY && c.hard) {
        // One slot is already taken by the shared socket. If opening fails midway, the run goes on
        // with the sockets it has.
        int want = c.n_sockets < QIX_PUNCH_SOCKETS - 1 ? c.n_sockets : QIX_PUNCH_SOCKETS - 1;
        for (int k = 0; k < want; k++) {
            int fd = open_sock(run);
            if (fd < 0)
                break;
            // Spreads the first probes over 50 ms: socket k = 7 starts at 7 ms and k = 60 at 10
            // ms, so a large set does not fire in a single tick.
            run->socks[run->nsock++] = {fd, 1, run->start + k % EXTRA_STAGGER};
        }
    }
    // These strategies work from a fresh socket that must sit at index 1, which the sending code
    // uses directly. If it cannot be opened, nsock stays 1 and tick skips their sending.
    if (c.strategy == QIX_PUNCH_SPRAY || c.strategy == QIX_PUNCH_S2B) {
        int fd = open_sock(run);
        if (fd >= 0)
            run->socks[run->nsock++] = {fd, 1, 0};
        qix_siv_derive(&run->probekeys, c.probe_key, QIX_LABEL_PROBE);
        // One id serves all the repeated bind requests, so an answer to any of them matches in
        // s2b_filter.
        qix_random(run->s2b_id, sizeof run->s2b_id);
        run->next_bind = run->next_spray = run->start;
    }
    run->tick = qix_timer_add(loop, TICK_MS, tick, run);
    return run;
}

// ---- sending ------------------------------------------------------------------------------

static void send_pkt(qix_punch *run, const qix_siv_keys *keys, int dir, int fd, uint32_t type,
                     const uint8_t *payload, size_t plen, uint32_t field, const sockaddr *to)
{
    uint8_t id[QIX_PKT_ID], out[QIX_PUNCH_MAX_BYTES];
    qix_random(id, sizeof id);
    // The sealed size is drawn at random for each packet, so length does not reveal the packet
    // type. Receivers must therefore use the payload length from the opened packet, not the
    // datagram size.
    size_t total = qix_rand_range(QIX_PUNCH_MIN_BYTES, QIX_PUNCH_MAX_BYTES);
    if (qix_pkt_seal(keys, dir, type, id, field, payload, plen, total, out) > 0)
        qix_udp_send(fd, out, total, to);
    (void)run;
}

static void probe(qix_punch *run, int i, const sockaddr *to)
{
    int fd = run->socks[i].fd;
    if (to->sa_family == AF_INET6) {
        // IPv6 has a single socket, tied to index 0. Extra sockets are IPv4, so an IPv6 target for
        // them is skipped without being counted.
        if (i != 0 || run->cfg.sock6 < 0)
            return;
        fd = run->cfg.sock6;
    }
    uint8_t payload[PROBE_PAYLOAD];
    store64_le(payload, run->cfg.punch_id);
    store16_le(payload + 8, (uint16_t)i);
    send_pkt(run, &run->pkeys, (int)run->cfg.role, fd, QIX_PKT_PROBE, payload, sizeof payload,
             (uint32_t)qix_mono_ms(), to);
    if (to->sa_family == AF_INET) {
        uint16_t p = port_of(to);
        // Remembered so that input can tell a probe from a port tried here from an unsolicited
        // one.
        run->probed[p >> 3] |= (uint8_t)(1u << (p & 7));
    }
    if (i == 0 && run->res.probes_sent < (uint32_t)run->cfg.ncand) {
        char text[QIX_ADDR_TEXT];
        QIX_LOGI("punch: PROBE -> %s", qix_addr_str(to, text, sizeof text));
    }
    run->res.probes_sent++;
}

static void probe_port(qix_punch *run, int i, uint16_t port)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = run->cfg.pub_ip;
    to.sin_port = htons(port);
    probe(run, i, reinterpret_cast<sockaddr *>(&to));
}

// Draws a port from the configured range, in 16-bit arithmetic so that a range may wrap. With lo
// 65000 and hi 2000 the span is 2536, and lo + 2536 wraps to 2000. Draws below 1024 are repeated;
// after 64 of them, as with a range wholly below 1024, the full range is used.
static uint16_t pick_port(const qix_punch *run)
{
    uint32_t lo = run->cfg.port_lo ? run->cfg.port_lo : 1024;
    uint32_t hi = run->cfg.port_hi ? run->cfg.port_hi : 65535;
    uint32_t span = (hi - lo) & 0xFFFF;
    for (int i = 0; i < PORT_DRAWS; i++) {
        uint32_t port = (lo + qix_rand_range(0, span)) & 0xFFFF;
        if (port > 1023)
            return (uint16_t)port;
    }
    return (uint16_t)qix_rand_range(1024, 65535);
}

// Sends from socket 1, because the port the server reports must be that socket's mapping; the
// caller has to make sure the socket exists. The field carries the corrected wall clock in ms, cut
// to 32 bits.
static void send_bind_req(qix_punch *run, int server, const uint8_t id[QIX_PKT_ID])
{
    uint8_t out[QIX_BIND_MAX_BYTES];
    size_t total = qix_rand_range(QIX_BIND_MIN_BYTES, QIX_BIND_MAX_BYTES);
    uint32_t field = (uint32_t)(qix_unix_ms() + run->cfg.clock_offset);
    if (qix_pkt_seal(&run->probekeys, 0, QIX_PKT_BIND_REQ, id, field, run->cfg.ticket,
                     sizeof run->cfg.ticket, total, out) > 0)
        qix_udp_send(run->socks[1].fd, out, total,
                     reinterpret_cast<const sockaddr *>(&run->cfg.probe_servers[server]));
}

// ---- finishing ----------------------------------------------------------------------------

static void drop_sock(qix_punch *run, int i, int close_it)
{
    if (!run->socks[i].owned)
        return;
    // Leaves the loop before closing, so the loop never watches a closed number that the system
    // may reuse.
    qix_loop_del(run->loop, run->socks[i].fd);
    if (close_it)
        qix_sock_close(run->socks[i].fd);
    // Clearing the flag makes a second drop do nothing, and marks a socket left open as belonging
    // to someone else.
    run->socks[i].owned = 0;
}

// The single exit of a run; the guard makes later calls harmless, so the callback fires once.
// Sockets are released before the callback, which therefore gets a descriptor the loop no longer
// watches if it was an extra one.
static void finish(qix_punch *run, int ok)
{
    if (run->finished)
        return;
    run->finished = 1;
    qix_punch_result &r = run->res;
    r.ok = ok ? 1 : 0;
    r.elapsed_ms = (uint32_t)(qix_mono_ms() - run->start);
    qix_timer_cancel(run->loop, run->tick);
    run->tick = nullptr;
    int fd = -1;
    if (ok) {
        r.peer = run->vpeer;
        r.peer_len = len_of(reinterpret_cast<sockaddr *>(&run->vpeer));
        r.sock = run->vsock;
        fd = run->vfd;
        sockaddr_storage local = {};
        socklen_t ll = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) == 0)
            r.local_port = port_of(reinterpret_cast<sockaddr *>(&local));
        // The winner is taken off the loop but left open for the callback's receiver; the other
        // extra sockets are closed.
        for (int i = 1; i < run->nsock; i++)
            drop_sock(run, i, i != run->vsock);
        // With the winner at index 0, qix_punch_input still accepts its datagrams after the end,
        // so a repeated NOMINATE gets another answer if the first was lost. res.sock keeps the
        // index from before this move.
        run->socks[0] = {fd, 0, 0};
        run->nsock = 1;
    } else {
        for (int i = 1; i < run->nsock; i++)
            drop_sock(run, i, 1);
        // No sockets left makes qix_punch_input refuse every datagram after a failure.
        run->nsock = 0;
    }
    // The callback must not free the run: on_readable reads it again once input returns.
    run->cb(run, &run->res, fd, run->arg);
}

// ---- the tick -----------------------------------------------------------------------------

static void tick_s2b(qix_punch *run, int64_t now)
{
    const qix_punch_cfg &c = run->cfg;
    if (!run->own_port) {
        if (run->binds_sent < S2B_BINDS && now >= run->next_bind) {
            send_bind_req(run, 0, run->s2b_id);
            run->next_bind = now + S2B_BIND_NEXT[run->binds_sent++];
        }
        return;
    }
    int w = c.window < 1 ? 32 : c.window, passes = c.passes < 1 ? 4 : c.passes;
    if (run->peer_port && run->pass < passes && now >= run->next_pass) {
        int p = run->pass;
        if (c.role == 0 && (p & 1)) {
            uint8_t id[QIX_PKT_ID];
            qix_random(id, sizeof id);
            // Sent with a throwaway id; s2b_filter drops whatever server 1 answers.
            send_bind_req(run, 1, id);
        }
        for (int j = 0; j < w; j++) {
            // The roles walk the same window from opposite ends. With w = 32, pass 0 has role 0 go
            // from k = 1 to 32 and role 1 from 32 to 1; pass 1 covers 33 to 64. With peer_port
            // 40000 and a delta of 2, k = 1 gives port 40002.
            int64_t k = c.role == 1 ? (int64_t)(p + 1) * w - j : (int64_t)p * w + j + 1;
            int64_t port = k * c.peer_delta + run->peer_port;
            if (port < 1024 || port > 65535)
                continue;
            // Ports beyond the table's capacity are still probed once, but are not part of the
            // resends.
            if (run->n_s2b < QIX_PUNCH_S2B_PORTS)
                run->s2b_ports[run->n_s2b++] = (uint16_t)port;
            probe_port(run, 1, (uint16_t)port);
        }
        if (run->pass == 0)
            run->next_resend = now + S2B_RESEND_MS;
        run->pass++;
        run->next_pass = now + S2B_PASS_MS;
    } else if (run->pass > 0 && now >= run->next_resend) {
        for (int i = 0; i < run->n_s2b; i++)
            probe_port(run, 1, run->s2b_ports[i]);
        run->next_resend = now + S2B_RESEND_MS;
    }
}

static void tick(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *run = static_cast<qix_punch *>(arg);
    // The timer has fired, so its handle is dropped before finish could cancel it.
    run->tick = nullptr;
    int64_t now = qix_mono_ms();
    if (now >= run->deadline) {
        finish(run, 0);
        return;
    }
    const qix_punch_cfg &c = run->cfg;
    int hard3 = c.strategy == QIX_PUNCH_HARD_EASY && c.hard;
    // Once extra sockets exist in the hard case they replace candidate probing; if none could be
    // opened, candidates remain the fallback.
    if ((c.strategy == QIX_PUNCH_CANDIDATES || c.strategy == QIX_PUNCH_HARD_EASY) &&
        !(hard3 && run->nsock > 1) && now >= run->next_cand) {
        for (int i = 0; i < c.ncand; i++)
            probe(run, 0, reinterpret_cast<const sockaddr *>(&c.cand[i]));
        run->next_cand = now + (now - run->start < CAND_FAST_FOR_MS ? CAND_FAST_MS : CAND_SLOW_MS);
    }
    if (hard3) {
        for (int i = 1; i < run->nsock; i++)
            if (now >= run->socks[i].next) {
                probe(run, i, reinterpret_cast<const sockaddr *>(&c.peer_public));
                run->socks[i].next = now + EXTRA_EVERY_MS;
            }
    }
    if (c.strategy == QIX_PUNCH_HARD_EASY && !c.hard) {
        // A rate of 200 per second gives 5 ms, so about two probes per tick. Here overdue slots
        // are all made up, until m_total is reached.
        int64_t every = c.pps < 1 ? 5 : 1000 / c.pps;
        while (run->sprayed < c.m_total && now >= run->next_spray) {
            probe_port(run, 0, pick_port(run));
            run->sprayed++;
            run->next_spray += every;
        }
    }
    if (c.strategy == QIX_PUNCH_S2B && run->nsock > 1)
        tick_s2b(run, now);
    if (c.strategy == QIX_PUNCH_SPRAY && run->nsock > 1) {
        // The catch-up after a stall is bounded: slots missed beyond a few are skipped.
        int64_t every = c.pps < 1 ? 250 : (c.pps > 1000 ? 1 : 1000 / c.pps);
        int burst = 0;
        while (now >= run->next_spray && burst < SPRAY_BURST) {
            probe_port(run, 1, pick_port(run));
            run->sprayed++;
            burst++;
            run->next_spray += every;
        }
        // At 100 per second, a 200 ms stall leaves about 20 slots due: 8 are sent and the schedule
        // restarts from now.
        if (now >= run->next_spray)
            run->next_spray = now + every;
    }
    // Role 0 alone nominates, so both sides cannot pick different paths. It repeats every 200 ms
    // until the answer or the deadline ends the run.
    if (c.role == 0 && run->validated &&
        ((!run->nominated && now - run->vtime > NOMINATE_AFTER_MS) ||
         (run->nominated && now >= run->next_nominate))) {
        uint8_t payload[NOMIN_PAYLOAD];
        store64_le(payload, c.punch_id);
        send_pkt(run, &run->nkeys, 0, run->vfd, QIX_PKT_NOMINATE, payload, sizeof payload, 0,
                 reinterpret_cast<sockaddr *>(&run->vpeer));
        run->nominated = 1;
        run->next_nominate = now + NOMINATE_EVERY_MS;
    }
    if (!run->finished)
        run->tick = qix_timer_add(run->loop, TICK_MS, tick, run);
}

// ---- receiving ----------------------------------------------------------------------------

static void answer_probe(qix_punch *run, int i, int fd, const uint8_t *payload, const sockaddr *from)
{
    qix_punch_result &r = run->res;
    r.probes_recv++;
    char text[QIX_ADDR_TEXT];
    if (r.probes_recv <= LOGGED_PROBES)
        QIX_LOGI("punch: PROBE from %s (sock %d, %d ms) -> PROBE_ACK", qix_addr_str(from, text, sizeof text),
                 i, (int)(qix_mono_ms() - run->start));
    uint8_t ack[8 + 2 + 1 + 2 + 16];
    memcpy(ack, payload, 10); // punch_id and the probe's socket index
    // Id, index, family and port fill 13 bytes; the address brings the length to 17 for IPv4 or 29
    // for IPv6.
    size_t alen = 13;
    if (from->sa_family == AF_INET6) {
        auto *s = reinterpret_cast<const sockaddr_in6 *>(from);
        ack[10] = 6;
        store16_le(ack + 11, ntohs(s->sin6_port));
        memcpy(ack + 13, &s->sin6_addr, 16);
        alen += 16;
    } else {
        auto *s = reinterpret_cast<const sockaddr_in *>(from);
        ack[10] = 4;
        store16_le(ack + 11, ntohs(s->sin_port));
        memcpy(ack + 13, &s->sin_addr, 4);
        alen += 4;
    }
    send_pkt(run, &run->pkeys, (int)run->cfg.role, fd, QIX_PKT_PROBE_ACK, ack, alen,
             (uint32_t)qix_mono_ms(), from);
    // With a path in hand, probes are still acknowledged, because the peer may need the answer to
    // validate its own side.
    if (run->validated || run->finished)
        return;
    int64_t now = qix_mono_ms();
    for (int k = 0; k < run->ntrig; k++) {
        punch_trig &t = run->trig[k];
        if (t.sock == i && same_addr(reinterpret_cast<sockaddr *>(&t.addr), from)) {
            // Limits the return probes to one per 500 ms for a source, so two ends cannot keep
            // triggering each other without pause.
            if (now - t.at >= TRIGGER_AGAIN_MS) {
                t.at = now;
                probe(run, i, from);
            }
            return;
        }
    }
    // With the table full, new sources get acknowledgements but no return probe.
    if (run->ntrig == QIX_PUNCH_TRIGGERED)
        return;
    punch_trig &t = run->trig[run->ntrig++];
    memset(&t.addr, 0, sizeof t.addr);
    memcpy(&t.addr, from, len_of(from));
    t.sock = i;
    t.at = now;
    QIX_LOGI("punch: triggered PROBE -> %s (sock %d)", qix_addr_str(from, text, sizeof text), i);
    probe(run, i, from);
}

// Catches what the probe servers send to socket 1, and takes this side's mapped port from the
// first matching answer of server 0. Returning 0 passes the datagram on to the peer handling in
// input.
static int s2b_filter(qix_punch *run, int i, const uint8_t *data, size_t len, const sockaddr *from)
{
    if (run->cfg.strategy != QIX_PUNCH_S2B || i != 1 || from->sa_family != AF_INET || len < 1 ||
        len > QIX_PKT_MAX)
        return 0;
    auto *f = reinterpret_cast<const sockaddr_in *>(from);
    int server = -1;
    for (int s = 0; s < 2; s++)
        if (f->sin_addr.s_addr == run->cfg.probe_servers[s].sin_addr.s_addr &&
            f->sin_port == run->cfg.probe_servers[s].sin_port)
            server = s;
    if (server < 0)
        return 0;
    uint8_t plain[QIX_PKT_MAX];
    qix_pkt v;
    qix_bind_resp br;
    if (server == 0 && !run->own_port && qix_pkt_open(&run->probekeys, 1, data, len, plain, &v) == 0 &&
        memcmp(v.id, run->s2b_id, QIX_PKT_ID) == 0 && v.type == QIX_PKT_BIND_RESP &&
        qix_bind_resp_parse(&v, &br) == 0 && br.family == 4) {
        run->own_port = br.port;
        QIX_LOGI("punch: S2B: the fresh socket's mapping is port %u", (unsigned)br.port);
        if (run->cfg.on_port)
            run->cfg.on_port(run, br.port, run->arg);
        // If the peer's port came first, the first pass can start at the next tick.
        if (run->peer_port)
            run->next_pass = qix_mono_ms();
    }
    return 1; // everything else from the probe servers is dropped here
}

// 1 when the datagram was the run's.
static int input(qix_punch *run, int i, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    if (s2b_filter(run, i, data, len, from))
        return 1;
    if (len < QIX_PUNCH_MIN_BYTES || len > QIX_PUNCH_MAX_BYTES)
        return 0;
    uint8_t plain[QIX_PUNCH_MAX_BYTES];
    qix_pkt v;
    const qix_punch_cfg &c = run->cfg;
    // Each side seals with its own role as direction, so a packet reflected back to its sender
    // does not open.
    int peer_dir = 1 - (int)c.role;
    if (qix_pkt_open(&run->pkeys, peer_dir, data, len, plain, &v) == 0 &&
        (v.type == QIX_PKT_PROBE || v.type == QIX_PKT_PROBE_ACK) && v.len >= PROBE_PAYLOAD &&
        load64_le(v.payload) == c.punch_id) {
        // Muted runs swallow probes and acknowledgements before any counting, answer or
        // validation.
        if (c.mute)
            return 1;
        qix_punch_result &r = run->res;
        if (from->sa_family == AF_INET) {
            uint16_t p = port_of(from);
            int known = 0;
            for (uint32_t k = 0; k < r.nseen; k++)
                known |= r.seen[k] == p;
            if (!known && r.nseen < QIX_PUNCH_SEEN)
                r.seen[r.nseen++] = p;
            if (v.type == QIX_PKT_PROBE && !(run->probed[p >> 3] & (1u << (p & 7))))
                r.unsolicited++;
        }
        if (v.type == QIX_PKT_PROBE) {
            answer_probe(run, i, fd, v.payload, from);
            return 1;
        }
        r.acks_recv++;
        // The first acknowledgement wins; later ones are counted but do not move the path.
        if (!run->validated && !run->finished) {
            run->validated = 1;
            run->vsock = i;
            run->vfd = fd;
            memset(&run->vpeer, 0, sizeof run->vpeer);
            memcpy(&run->vpeer, from, len_of(from));
            run->vtime = qix_mono_ms();
            char text[QIX_ADDR_TEXT];
            QIX_LOGI("punch: path validated via %s (sock %d, %d ms)", qix_addr_str(from, text, sizeof text),
                     i, (int)(run->vtime - run->start));
        }
        return 1;
    }
    // Not a probe packet, so it is tried under the nomination keys. A 0 from here tells the caller
    // that the datagram belongs to someone else.
    if (qix_pkt_open(&run->nkeys, peer_dir, data, len, plain, &v) < 0 || v.len < NOMIN_PAYLOAD ||
        load64_le(v.payload) != c.punch_id)
        return 0;
    if (v.type == QIX_PKT_NOMINATE && c.role == 1) {
        uint8_t payload[NOMIN_PAYLOAD];
        store64_le(payload, c.punch_id);
        // Answered even when the run is over, since role 0 keeps repeating until an answer gets
        // through.
        send_pkt(run, &run->nkeys, 1, fd, QIX_PKT_NOMINATE_ACK, payload, sizeof payload, 0, from);
        if (!run->finished) {
            // The nominated path replaces one this side validated itself, and no own validation is
            // needed.
            run->vsock = i;
            run->vfd = fd;
            memset(&run->vpeer, 0, sizeof run->vpeer);
            memcpy(&run->vpeer, from, len_of(from));
            finish(run, 1);
        }
    } else if (v.type == QIX_PKT_NOMINATE_ACK && c.role == 0 && run->nominated && !run->finished) {
        // next_nominate minus the interval is the time of the latest send: sent at 1000, next due
        // at 1200, answered at 1045 gives 45 ms.
        int64_t rtt = qix_mono_ms() - (run->next_nominate - NOMINATE_EVERY_MS);
        run->res.rtt_ms = (int32_t)(rtt < 0 ? 0 : rtt);
        finish(run, 1);
    }
    return 1;
}

// Entry for the descriptors the caller reads itself: the shared one and the IPv6 one, both handled
// as index 0. A 0 leaves the datagram to the caller.
int qix_punch_input(qix_punch *run, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    if (!run || run->nsock == 0 || (fd != run->socks[0].fd && fd != run->cfg.sock6))
        return 0;
    return input(run, 0, fd, data, len, from);
}

static void on_readable(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *run = static_cast<qix_punch *>(arg);
    int i = 1;
    // The index is looked up on each event because finish can move or release sockets.
    while (i < run->nsock && !(run->socks[i].fd == fd && run->socks[i].owned))
        i++;
    if (i >= run->nsock)
        return;
    uint8_t buf[READ_MAX];
    for (;;) {
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            return;
        input(run, i, fd, buf, (size_t)n, reinterpret_cast<sockaddr *>(&from));
        // A finish inside moved the sockets: a socket no longer owned is read by its new owner.
        if (run->finished && (i >= run->nsock || run->socks[i].fd != fd || !run->socks[i].owned))
            return;
    }
}

// The first non-zero port stays; later calls are ignored. Probing still waits for this side's own
// mapping.
void qix_punch_peer_port(qix_punch *run, uint16_t port)
{
    if (!run || run->finished || run->cfg.strategy != QIX_PUNCH_S2B || run->peer_port)
        return;
    run->peer_port = port;
    QIX_LOGI("punch: S2B: the peer's fresh mapping is port %u", (unsigned)port);
    run->next_pass = qix_mono_ms();
}

int qix_punch_finished(const qix_punch *run) { return run ? run->finished : 0; }
int qix_punch_sockets(const qix_punch *run) { return run ? run->nsock : 0; }

// Ends a run at any stage without calling the callback. After a finish there are no extra slots
// left, so a winning descriptor already handed over stays open.
void qix_punch_free(qix_punch *run)
{
    if (!run)
        return;
    qix_timer_cancel(run->loop, run->tick);
    for (int i = 1; i < run->nsock; i++)
        drop_sock(run, i, 1);
    // The structure holds derived keys as well as the configured ones, so it is wiped before the
    // memory is released.
    qix_wipe(run, sizeof *run);
    free(run);
}
