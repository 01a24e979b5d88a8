// The hole-punching engine: one run per punching round of a call. Both peers run it with the same
// id, keys and strategy; role 0 nominates the path, role 1 accepts the nomination.
//
// A run probes the peer's candidates (and, by strategy, opens extra sockets or sprays ports of
// the peer's public address), answers the peer's probes, validates a path at the first
// acknowledgement of one of its probes, agrees on that path by a nomination exchange, and
// reports exactly once: the path (socket and peer address) or failure at the deadline.
//
// Punching datagrams are sealed probe datagrams (node/nat/nat.h), 64 to 256 bytes of random size:
//   PROBE         punch keys, payload punch_id (8), socket index u16
//   PROBE_ACK     punch keys, payload punch_id, socket index u16, family u8 (4 or 6), port u16,
//                 address (4 or 16) as seen by the answering side
//   NOMINATE      nomination keys, payload punch_id
//   NOMINATE_ACK  nomination keys, payload punch_id
// Everything runs on the node's loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

struct qix_loop;
struct qix_punch;

constexpr int QIX_PUNCH_SOCKETS = 512;      // the shared socket and up to 511 of the run's own
constexpr int QIX_PUNCH_CANDS = 16;
constexpr int QIX_PUNCH_TRIGGERED = 64;
constexpr int QIX_PUNCH_SEEN = 16;
constexpr int QIX_PUNCH_S2B_PORTS = 512;
constexpr int32_t QIX_PUNCH_DEFAULT_MS = 8000;

enum {
    QIX_PUNCH_CANDIDATES = 1, // candidates only
    QIX_PUNCH_HARD_EASY = 3,  // extra sockets on the hard side, a port spray on the easy side
    QIX_PUNCH_SPRAY = 5,      // a random spray from a fresh socket
    QIX_PUNCH_S2B = 20,       // a fresh socket measured against a probe server, then port passes
};

struct qix_punch_cfg;
typedef void (*qix_punch_port_fn)(qix_punch *run, uint16_t port, void *arg);

struct qix_punch_cfg {
    uint32_t role;     // 0 nominates, 1 accepts
    uint32_t strategy; // QIX_PUNCH_*; other values only answer the peer
    uint32_t hard;     // strategy 3: 1 on the hard side
    uint64_t punch_id;
    uint8_t punch_key[32];
    uint8_t nomin_key[32];
    struct sockaddr_storage peer_public; // the hard side's extra sockets probe this
    uint32_t peer_public_len;
    uint32_t pub_ip;   // the peer's public IPv4 address, network order: target of sprays
    uint16_t port_lo, port_hi; // spray range; 0 means 1024 and 65535
    int32_t n_sockets; // strategy 3, hard side
    int32_t m_total;   // strategy 3, easy side: spray probes
    int32_t pps;       // spray rate
    int32_t timeout_ms; // below 1: 8000
    int32_t delta;      // own port delta (not read here)
    int32_t peer_delta; // S2B: step between the peer's ports
    int32_t window;     // S2B: ports per pass; below 1: 32
    int32_t passes;     // S2B; below 1: 4
    struct sockaddr_storage cand[QIX_PUNCH_CANDS];
    int32_t ncand;
    int32_t sock6;      // the node's IPv6 socket, or -1
    int32_t mute;       // consume and ignore every punch packet (tests)
    struct sockaddr_in probe_servers[2]; // S2B
    uint8_t probe_key[32];               // S2B: today's probe key
    uint8_t ticket[28];                  // S2B: the login ticket
    int64_t clock_offset;                // S2B: added to Unix ms in BIND_REQ
    qix_punch_port_fn on_port;           // S2B: this side's fresh mapped port
};

struct qix_punch_result {
    uint32_t ok;
    int32_t sock; // index in the run's socket table, -1 without a path
    struct sockaddr_storage peer;
    uint32_t peer_len;
    uint32_t local_port;
    uint32_t elapsed_ms;
    uint32_t probes_sent, probes_recv, acks_recv;
    int32_t rtt_ms; // role 0: the nomination's round trip; -1 when not measured
    uint16_t seen[QIX_PUNCH_SEEN];
    uint32_t nseen;
    uint32_t unsolicited;
};

// fd: the path's socket (the caller's from now on when it is not the shared one), or -1.
typedef void (*qix_punch_cb)(qix_punch *run, const qix_punch_result *res, int fd, void *arg);

// Null on allocation failure. shared_fd is the node's IPv4 socket, never closed by the run.
qix_punch *qix_punch_new(qix_loop *loop, const qix_punch_cfg *cfg, int shared_fd, qix_punch_cb cb,
                         void *arg);
// A datagram of the node's shared sockets: 1 when it was the run's.
int qix_punch_input(qix_punch *run, int fd, const uint8_t *data, size_t len,
                    const struct sockaddr *from);
void qix_punch_peer_port(qix_punch *run, uint16_t port); // S2B: the peer's fresh mapping
int qix_punch_finished(const qix_punch *run);
int qix_punch_sockets(const qix_punch *run); // sockets in its table now
void qix_punch_free(qix_punch *run);         // null allowed
// The strategy number of a "strategy" word.
uint32_t qix_punch_strategy_of(const char *word);
