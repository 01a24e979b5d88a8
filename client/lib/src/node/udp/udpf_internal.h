// The forwarder's records and what its files share. Tests read them too.
//
// Flow tables: every flow is in the id table (bucket id & 255); flows this side opened are also
// in the source table, keyed by (listening socket, client address) or by the TUN key.
#pragma once
#include "node/udp/udpf.h"

struct qix_resolve_job;
struct qix_timer;

constexpr int UDPF_BUCKETS = 256;
constexpr int UDPF_RING = 32;          // recently closed peer ids
constexpr int UDPF_QUEUE = 4;          // datagrams kept while the target resolves
constexpr int UDPF_TUN_FD = -2;        // the listening socket of a TUN flow
constexpr int UDPF_RESOLVING_FD = -1;  // a peer flow's socket before its target is known

struct udpf_flow {
    udpf_flow *id_next;
    udpf_flow *src_next; // own flows
    qix_udpf *f;
    uint32_t id;
    uint8_t own;       // opened by this side from a local datagram
    uint8_t confirmed; // own: the far end has its socket; later frames carry no target
    uint8_t watched;   // peer: the socket is on the loop
    int fd;            // own: the listening socket (UDPF_TUN_FD for TUN); peer: connected socket
    void *vkey;        // TUN flows
    qix_udpf_deliver_fn deliver;
    struct sockaddr_storage src; // own: the client's address (zero-filled past src_len)
    socklen_t src_len;
    char host[QIX_UDPF_HOST_MAX + 1];
    uint16_t port;
    uint32_t map_id;
    int64_t last_ms; // monotonic ms of the last datagram either way
    qix_resolve_job *job;
    uint8_t *queued[UDPF_QUEUE];
    size_t queued_len[UDPF_QUEUE];
    int nqueued;
};

struct udpf_rev {
    uint32_t id;
    char host[QIX_UDPF_HOST_MAX + 1];
    uint16_t port;
};

struct qix_udpf {
    qix_loop *loop;
    anl_conn *anl; // null over the WebSocket relay
    int caller;
    qix_policy *policy;
    udp_io io;
    qix_call *call;
    anl_stream *stream;
    udpf_flow *by_id[UDPF_BUCKETS];
    udpf_flow *by_src[UDPF_BUCKETS];
    uint32_t nflows;
    uint32_t counter; // the last id counter used: ids 2c - 1 (caller) or 2c (callee)
    uint32_t ring[UDPF_RING];
    uint32_t ring_n;
    udpf_rev revs[QIX_UDPF_REV_MAX];
    int nrevs;
    qix_timer *idle_t;
    uint8_t *sbuf; // an outgoing frame, allocated on first use
    uint8_t *rbuf; // a received frame or datagram
    qix_udpf_stats st;
    int64_t refuse_log_ms;
};

// ---- udpf.cpp -------------------------------------------------------------------------------
udpf_flow *udpf_find_id(const qix_udpf *f, uint32_t id);
// Sends one datagram of the flow to the peer; 0, or -1 (counted as a drop).
int udpf_send_frame(qix_udpf *f, udpf_flow *fl, const uint8_t *data, size_t len);
void udpf_unit(qix_udpf *f, uint8_t kind, uint32_t id, uint8_t reason); // a control unit
void udpf_drop_flow(qix_udpf *f, udpf_flow *fl, uint8_t reason);        // reason 0: no close unit
void udpf_idle_start(qix_udpf *f);
int udpf_refuse_log_ok(qix_udpf *f); // at most once per 10 s

// ---- udpf_peer.cpp: flows towards targets on this side --------------------------------------
// Opens a peer flow for the frame's id and hands it the first datagram; answers refusals.
void udpf_peer_open(qix_udpf *f, uint32_t id, const char *host, uint16_t port, uint32_t map_id,
                    const uint8_t *data, size_t len);
// A datagram for the peer flow's target (queued while it resolves).
void udpf_peer_deliver(qix_udpf *f, udpf_flow *fl, const uint8_t *data, size_t len);
void udpf_peer_release(qix_udpf *f, udpf_flow *fl); // socket, look-up and queue
