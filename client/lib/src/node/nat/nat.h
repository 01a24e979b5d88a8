// NAT discovery: the sealed probe datagram, the NAT prober with its classification, and port
// mapping by PCP and NAT-PMP. The node's NAT state and candidates (node_nat.cpp) and its port
// mapping (node_portmap.cpp) stand on these.
//
// Sealed probe datagram (every field enciphered but the tag; integers little-endian):
//   0  12  SIV tag over bytes 12..end
//   12  1  type          13  1  zero (not checked)     14  2  payload length L
//   16 12  transaction id                              28  4  field (a clock value in ms)
//   32  L  payload       32+L   random padding up to the size the sender chose
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "crypto/siv.h"

struct qix_loop;
struct qix_timer;
struct qix_node;
struct qix_jw;

// ---- sealed probe datagrams ---------------------------------------------------------------
constexpr size_t QIX_PKT_HDR = 32;
constexpr size_t QIX_PKT_MAX = 1500;
constexpr size_t QIX_PKT_ID = 12;
constexpr size_t QIX_TICKET_BYTES = 28;
constexpr size_t QIX_BOUNCE_TARGET = 19; // family, port, IPv4, transaction id
constexpr size_t QIX_BIND_RESP_MIN4 = 15, QIX_BIND_RESP_MIN6 = 27;
constexpr uint32_t QIX_BIND_MIN_BYTES = 96, QIX_BIND_MAX_BYTES = 200;
constexpr uint32_t QIX_PUNCH_MIN_BYTES = 64, QIX_PUNCH_MAX_BYTES = 256;
// Labels of the three key sets (12 bytes each).
extern const uint8_t QIX_LABEL_PROBE[12];  // "QIX-PROBE-v1"
extern const uint8_t QIX_LABEL_PUNCH[12];  // "QIX-PUNCH-v1"
extern const uint8_t QIX_LABEL_NOMIN[12];  // "QIX-NOMIN-v1"
extern const uint8_t QIX_LABEL_RBIND[12];  // "QIX-RBIND-v1"

enum {
    QIX_PKT_BIND_REQ = 1,
    QIX_PKT_BIND_RESP = 2,
    QIX_PKT_PROBE = 3,
    QIX_PKT_PROBE_ACK = 4,
    QIX_PKT_NOMINATE = 5,
    QIX_PKT_NOMINATE_ACK = 6,
    QIX_PKT_BOUNCE_REQ = 7, // under the probe key
    QIX_PKT_RELAY_BIND = 7, // under the relay key
};

// An opened datagram; payload points into the caller's plaintext buffer.
struct qix_pkt {
    uint32_t type;
    uint8_t id[QIX_PKT_ID];
    uint32_t field;
    const uint8_t *payload;
    uint32_t len;
};

struct qix_bind_resp {
    uint8_t family; // 4 or 6
    uint16_t port;  // host order
    uint8_t addr[16];
    uint64_t server_ms;
};

// Writes exactly total bytes into out and seals them. total, or -1 (total over 1500, a payload
// over 65535 bytes, or total below the payload + 32; nothing is written then).
int qix_pkt_seal(const qix_siv_keys *keys, int dir, uint32_t type, const uint8_t id[QIX_PKT_ID],
                 uint32_t field, const uint8_t *payload, size_t plen, size_t total, uint8_t *out);
// 0 with view filled, or -1 (the tag does not match, or the plaintext is shorter than its
// header or than its length field says). plain holds len - 12 bytes.
int qix_pkt_open(const qix_siv_keys *keys, int dir, const uint8_t *data, size_t len,
                 uint8_t *plain, qix_pkt *view);
// A BIND_RESP payload of the minimum size for its family: 0, or -1.
int qix_bind_resp_parse(const qix_pkt *view, qix_bind_resp *out);
// The payload of a binding response (family 4 or 6, address in network order): its length.
size_t qix_bind_resp_write(uint8_t *out, int family, uint16_t port, const uint8_t *addr,
                           uint64_t server_ms);
// Uniform in [lo, hi]; lo when lo >= hi.
uint32_t qix_rand_range(uint32_t lo, uint32_t hi);
// Blocking binding request to one server from an IPv4 socket: 0 with out = the mapped address,
// or -1 at the time-out.
int qix_bind_query(int fd, const sockaddr_in *server, const qix_siv_keys *keys,
                   const uint8_t *payload, size_t plen, int64_t clock_offset, sockaddr_in *out,
                   int timeout_ms);

// ---- NAT classification -------------------------------------------------------------------
enum { QIX_MAP_UNKNOWN = 0, QIX_MAP_EIM = 1, QIX_MAP_ADM = 2, QIX_MAP_APDM = 3 };
enum {
    QIX_ALLOC_UNKNOWN = 0,
    QIX_ALLOC_PRESERVE = 1,
    QIX_ALLOC_SEQUENTIAL = 2,
    QIX_ALLOC_BLOCK = 3,
    QIX_ALLOC_RANDOM = 4,
};
enum { QIX_FILTER_UNKNOWN = 0, QIX_FILTER_EIF = 1, QIX_FILTER_ADF = 2, QIX_FILTER_APDF = 3 };
constexpr int QIX_NATPROBE_SERVERS = 3;
constexpr int QIX_NATPROBE_ALLOC_MAX = 32;

struct qix_nat_result {
    uint8_t mapping, alloc, filter;
    uint16_t delta;
    uint16_t block[2];
    uint8_t open, ip_varies;
    uint32_t at; // Unix seconds
    uint16_t local_port;
    uint32_t answered[QIX_NATPROBE_SERVERS];
    sockaddr_in mapped_addr[QIX_NATPROBE_SERVERS];
    uint32_t rtt[QIX_NATPROBE_SERVERS];
    uint32_t sends[QIX_NATPROBE_SERVERS];
    uint32_t nalloc;
    uint32_t alloc_answered[QIX_NATPROBE_ALLOC_MAX];
    uint16_t alloc_local[QIX_NATPROBE_ALLOC_MAX];
    uint16_t alloc_mapped[QIX_NATPROBE_ALLOC_MAX];
    uint32_t clock_valid;
    int64_t clock_offset;
};

const char *qix_nat_mapping_str(int v); // "EIM", "ADM", "APDM", else "UNKNOWN"
const char *qix_nat_alloc_str(int v);   // "PRESERVE", "SEQUENTIAL", "BLOCK", "RANDOM", else "UNKNOWN"
const char *qix_nat_filter_str(int v);  // "EIF", "ADF", "APDF", else "UNKNOWN"

// The decisions, on what the phases measured. The mapping from the servers' answers (fills
// mapping and ip_varies; answered/mapped_addr as in the result):
void qix_nat_decide_mapping(qix_nat_result *r, int nservers);
// The allocation from k answered ports in socket order, each with its local port: fills alloc,
// delta and block.
void qix_nat_decide_alloc(qix_nat_result *r, const uint16_t *mapped, const uint16_t *local,
                          int k);
// The filtering from what the bounces did: sN_req = the bounce request to server N answered,
// sN_bounced = its bounced answer arrived.
int qix_nat_decide_filter(int s1_req, int s1_bounced, int s2_bounced);
// The block of two measurements together: 0 with out set when a merged block under 4096
// ports exists, else -1.
int qix_nat_block_merge(const uint16_t a[2], const uint16_t b[2], uint16_t out[2]);

// ---- the prober ---------------------------------------------------------------------------
struct qix_natprobe_cfg {
    sockaddr_in servers[QIX_NATPROBE_SERVERS];
    int32_t nservers;
    uint8_t probe_key[32];
    uint8_t ticket[QIX_TICKET_BYTES];
    int64_t clock_offset;
    int32_t alloc_sockets;
    int32_t filter_test;
    int sock; // the shared IPv4 socket; must be open
};
struct qix_natprobe;
// ok 1 with the result, or ok 0 (server 0 never answered; result null).
typedef void (*qix_natprobe_cb)(int ok, const qix_nat_result *result, void *arg);

void qix_natprobe_cfg_init(qix_natprobe_cfg *cfg);
// Null when no server is given, the socket is closed or unreadable, or memory runs out. The
// callback runs exactly once unless the run is cancelled; the run is freed right before it.
qix_natprobe *qix_natprobe_start(qix_loop *loop, const qix_natprobe_cfg *cfg,
                                 qix_natprobe_cb cb, void *arg);
// A datagram of the shared socket: 1 when the run took it.
int qix_natprobe_input(qix_natprobe *run, int fd, const uint8_t *data, size_t len,
                       const sockaddr *from);
void qix_natprobe_cancel(qix_natprobe *run); // no callback; null allowed
// The same measurement, blocking on the caller's thread: 0 with result, or -1.
int qix_natprobe_run(const qix_natprobe_cfg *cfg, qix_nat_result *result);

// ---- port mapping -------------------------------------------------------------------------
constexpr uint16_t QIX_PORTMAP_PORT = 5351;
constexpr size_t QIX_PCP_MAP_BYTES = 60;
constexpr size_t QIX_NATPMP_MAP_BYTES = 12;
constexpr size_t QIX_PCP_NONCE = 12;
enum { QIX_PORTMAP_PCP = 1, QIX_PORTMAP_NATPMP = 2 };

struct qix_portmap_result {
    uint32_t method;
    uint16_t internal_port, external_port; // host order
    uint8_t family;                        // 4 or 6
    uint8_t external_addr[16];             // network order; IPv4 in the first 4 bytes
    uint32_t lifetime;                     // seconds
    uint32_t epoch;
};

const char *qix_portmap_method_str(uint32_t method); // "PCP", "NAT-PMP", else "none"
// client4 is the local IPv4 address in network order. Returns 60.
size_t qix_pcp_build_map(uint8_t out[QIX_PCP_MAP_BYTES], const uint8_t nonce[QIX_PCP_NONCE],
                         uint32_t client4, uint16_t internal_port, uint16_t suggested_port,
                         uint32_t lifetime);
// A success MAP answer to nonce: 0 with out filled (method PCP), or -1.
int qix_pcp_parse_map(const uint8_t *data, size_t len, const uint8_t nonce[QIX_PCP_NONCE],
                      qix_portmap_result *out);
size_t qix_natpmp_build_map(uint8_t out[QIX_NATPMP_MAP_BYTES], uint16_t internal_port,
                            uint16_t suggested_port, uint32_t lifetime); // 12
// A success mapping answer: 0 with ports, lifetime and epoch filled, or -1.
int qix_natpmp_parse_map(const uint8_t *data, size_t len, qix_portmap_result *out);
// A success external-address answer: 0 with the address (network order), or -1.
int qix_natpmp_parse_addr(const uint8_t *data, size_t len, uint8_t out[4]);
int qix_portmap_gateway_v4(uint32_t *out); // the default IPv4 gateway (network order)
// Blocking: PCP, then NAT-PMP. nonce is the mapping's: the same nonce keeps a PCP mapping
// across renewals and its deletion. 0 with out filled, or -1.
int qix_portmap_request(uint16_t internal_port, uint32_t lifetime,
                        const uint8_t nonce[QIX_PCP_NONCE], qix_portmap_result *out);
// 1 for an IPv4 address (network order) that is not private, shared or special.
int qix_portmap_addr_public(const uint8_t addr[4]);

// ---- the node's NAT state, candidates and port mapping --------------------------------------
constexpr int QIX_CANDS_MAX = 16;
constexpr int QIX_HOST_CANDS_MAX = 8; // per family
constexpr size_t QIX_CAND_TYPE = 8;

// One address under which a peer may reach the node: "host4", "host6", "mapped", "srflx" or
// "pred".
struct qix_cand {
    char type[QIX_CAND_TYPE];
    sockaddr_storage addr;
};

// The node's picture of its NAT. The UDP code resets it when a socket opens; a probe fills it.
struct qix_node_nat {
    int32_t have_result;    // a probe ended since the last reset
    int32_t udp_ok;         // the last probe succeeded
    int32_t open;           // no NAT and no filtering in front of the socket
    int32_t alloc_known;    // the port allocation class is known
    uint16_t pub_port;      // public port of the IPv4 socket (what server 0 saw)
    int32_t mapping_only;   // the next probe measures the mapping only
    int32_t udp_ready_wait; // a session waits for the measurement
    void *probe;            // the running probe (qix_natprobe), or null
    // the classification of the last probe
    uint8_t mapping, alloc, filter, ip_varies;
    uint16_t delta;
    uint16_t block[2];
    uint32_t at;            // Unix seconds
    uint32_t pub_ip;        // network order
    uint16_t pred_port;     // predicted next public port; 0 none
    int32_t port_kept;      // the public port is the socket's own and stays so
    int32_t login_wait;     // the engine's login callback waits for the NAT to settle
    int32_t retries;        // quick retries made since the last success
    qix_timer *retry_t;     // the next probe after a failure
    qix_cand cands[QIX_CANDS_MAX];
    int32_t ncand;
};

struct qix_node_pm_job;
struct qix_node_portmap {
    qix_portmap_result held;
    int32_t have;                 // a mapping is held
    int32_t ended;                // at least one request has ended
    qix_node_pm_job *job;         // the running request, or null
    qix_timer *timer;             // renewal, or the next try
    uint8_t nonce[QIX_PCP_NONCE]; // the mapping's: its renewals and its deletion carry it
    int32_t nonce_set;
    int32_t active;               // started by the node and not stopped since
};

// On login: measures the NAT when it can; the engine's on_login runs once it has settled.
void node_nat_login(qix_node *node);
// A new measurement (new probe servers or keys, a network change, UDP reopened): 1 when a probe
// started; when none can, the state settles at once and 0.
int node_nat_refresh(qix_node *node);
// A first measurement for a node that has none (it logged in without a usable probe key or
// probe servers) once it can make one: logged in, the IPv4 socket open, probe servers and
// today's probe key known, no probe running. 1 when a probe started; nothing changes otherwise.
int node_nat_measure_missing(qix_node *node);
void node_nat_cancel(qix_node *node); // the probe and the retry timer
// A probe's end as the prober reports it (ok 0: server 0 never answered; r null then).
void node_nat_probe_done(qix_node *node, int ok, const qix_nat_result *r);
void node_nat_regather(qix_node *node);
void qix_node_report_nat(qix_node *node); // "nat_report" when logged in
// The members "nat" and "cand" into an open object; 0, or -1.
int qix_node_write_nat(qix_node *node, qix_jw *w);
int qix_node_write_cands(qix_node *node, qix_jw *w);
int node_nat_write_all(qix_node *node, qix_jw *w); // both
// The running probe's datagrams from the node's sockets: 1 when taken.
int node_nat_input(qix_node *node, int fd, const uint8_t *data, size_t len, const sockaddr *from);
// The host's usable addresses with port 0.
int qix_gather_host4(sockaddr_storage *out, int max);
int qix_gather_host6(sockaddr_storage *out, int max);

void node_portmap_start(qix_node *node);
void node_portmap_restart(qix_node *node); // another port: the old mapping is forgotten
void node_portmap_stop(qix_node *node);    // deletes a held mapping (blocking)
int node_portmap_cand(const qix_node *node, sockaddr_in *out); // 1 with the mapping, or 0
// Request threads still running in the process (a stopped node's request may outlive it): a
// test waits for none before its fake clock goes away.
int node_portmap_workers(void);
