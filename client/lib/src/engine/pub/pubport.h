// Public ports: L forwards that the platform's mappings open to anybody who reaches this node,
// within an allow list and limits. The peer table admits each connection (allow list, draining
// for quota, connections per mapping, connections and new connections per client address),
// keeps one record per admitted connection until it ends, and reports every opening, end and
// refusal through its callbacks (peer_opened, peer_conn, peer_refused). Engine thread only.
//
// Accounting rule: a connection raises its forward's and its address slot's open counts only
// together with a record that lowers them again when it ends, so no failure path leaves a count
// raised.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct qix_peer;
struct qix_peers;
struct qix_forward;
struct qix_call;
struct qix_out;
struct qix_sublink_stats;
struct qix_conf;
struct qix_rule;

constexpr int QIX_PUB_ALLOW_MAX = 64;
constexpr int QIX_PUB_ADDR_SLOTS = 1024;
constexpr int QIX_PUB_CONNS_FIRST_CAP = 32;

// One slot of the per-address table; slots are reused, never freed one by one.
struct qix_pub_addr {
    uint8_t key[16]; // IPv6, or IPv4 in the IPv4-mapped form
    uint32_t in_use;
    int32_t open;
    double tokens;
    uint64_t last; // monotonic ms
};

// One admitted connection, until it ends.
struct qix_pub_conn {
    uint64_t id;
    qix_peer *peer; // null once the peer was removed
    uint32_t index, fwd_id;
    int32_t port;
    uint64_t mapping;
    qix_call *call; // set at hand-over
    uint32_t sub;
    struct sockaddr_storage client;
    int64_t start;  // node time, Unix ms
    int32_t slot;   // -1 none
};


// One entry of a public port's allow list: an IPv4 or IPv6 address or network, each part in its
// range, with no port (a visitor is matched by address alone), not in the IPv4-mapped form
// (visitors over IPv4 are matched as IPv4) and no number with a leading zero ("*" and "lan" are
// no such entry). Null with the rule in out (when not null), or why the text is none, for a user.
const char *qix_pub_allow_why(const char *text, struct qix_rule *out);
int qix_pub_allow_parse(const char *text, struct qix_rule *out); // 0, or -1
// Makes the forward public: allow-list texts (each exactly one access rule; none: any client)
// and the rate handed to every connection. 0, or -1 (bad index, free slot, UDP, more than 64
// entries, an entry that is not one rule) with the forward unchanged. A new list applies to the
// open connections too: those it refuses end ("allow_from"), the others go on.
int qix_peer_forward_set_public(qix_peer *p, int index, const char *const *allow, int count,
                                uint32_t rate);
// Connections per mapping, per client address, new connections per address per minute (0 no
// limit; negative values count as 0).
void qix_peers_set_limits(qix_peers *t, int per_mapping, int per_address, int per_minute);
// The same three from the configuration keys hosted_max_conns, hosted_ip_conns and
// hosted_ip_rate (defaults 128, 32 and 120); key, when not null, is one of them and takes value
// instead (a run-time setting). A configured value that is not a number from 0 to 100000 is
// warned of and its default used.
void qix_peers_limits_conf(qix_peers *t, const qix_conf *conf, const char *key, int value);
// Draining (quota spent): new connections are refused with "quota", open ones go on for at most
// qix_pub_drain_ms(), after which qix_peer_forward_drained ends them ("quota"): a visit under
// way when the quota runs out moves at most the slow rate times that long.
constexpr int QIX_PUB_DRAIN_MAX_MS = 10000;
int qix_pub_drain_ms(void); // QIX_PUB_DRAIN_MAX_MS, or QIX_TEST_DRAIN_MS for tests
int qix_peer_forward_drain(qix_peer *p, int index, int on); // 0, or -1
// Polled while draining: 1 once the forward is closed for quota (no open connection left, the
// listener stopped), else 0; ends what still runs once the drain's time is over.
int qix_peer_forward_drained(qix_peer *p, int index);
// The public ports document; closing first stops the public listeners for good.
void qix_peers_public_json(qix_peers *t, int closing, qix_out *out);

// ---- the accept path (accept.cpp) ------------------------------------------------------------
// Admission of a connection accepted on a public forward: 0 admitted (*pub_id names its record,
// 0 when none could be kept), or -1 refused (the socket is closed and the refusal reported).
int qix_pub_admit(qix_forward *f, int fd, uint64_t *pub_id);
// The connection went to a session as sub-connection id.
void qix_pub_handed(qix_peers *t, uint64_t pub_id, qix_call *call, uint32_t id);
// The connection ended before it reached a session: reason "no_session" or "session_full".
void qix_pub_failed(qix_peers *t, uint64_t pub_id, const char *reason);
// A sub-connection ended, or a whole session: the records they carried end with figures.
void qix_pub_sublink_done(qix_peers *t, qix_call *call, uint32_t id, const qix_sublink_stats *stats);
void qix_pub_call_gone(qix_peers *t, qix_call *call);
void qix_pub_peer_gone(qix_peers *t, qix_peer *p); // records keep running without their peer
void qix_pubport_free(qix_peers *t); // the records and the address table

// Test seam: the allocator of the record array (null: realloc).
void qix_pub_alloc_set(void *(*fn)(void *ptr, size_t size));
