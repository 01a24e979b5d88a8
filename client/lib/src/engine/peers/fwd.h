// Forwards of the peer table: the forward record, its listeners, the reverse mappings and the
// forward kinds that modules add; the traffic that arrives on a forward's socket (accepted TCP
// connections, UDP datagrams), its wait for the peer's session and its hand-over.
//
// Ownership. A peer (peers.h) owns its forward slots and what waits for its session, both in its
// `fw` block (qix_peer_fwds); the table owns the sub-connection records, the UDP receive buffer
// and the registered kinds in its own `fw` block (qix_fwd_table). Everything runs on the engine's
// loop thread; nothing is locked.
//
// Identity. A forward is named across time by its id (never reused in a table), not by its slot
// index or its record: a slot is reused after a delete. Everything that outlives a moment (a
// waiting connection or datagram, a reverse request, a sub-connection record) keeps the id and
// looks the forward up again when it is needed.
//
// Files: fwd.cpp (add, compare, delete, status, kinds, accessors), fwd_run.cpp (start, stop,
// retry, report, reverse mappings), fwd_heard.cpp (forwards judged by what the peer publishes),
// listen_linux.cpp (listening sockets), accept.cpp (accepted connections, datagrams, waiting
// traffic, sub-connection records), api_fwd.cpp (the public forward operations).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "platform/log_gate.h"

struct qix_peer;
struct qix_peers;
struct qix_call;
struct qix_timer;
struct qix_loop;
struct qix_rule;
struct qix_policy;
struct qix_res;
struct qix_sublink_stats;
struct qix_engine;
struct local_device;

// ---- limits ---------------------------------------------------------------------------------
constexpr int QIX_FWD_MAX = 16;               // forward slots per peer
constexpr int QIX_KINDS_MAX = 4;              // forward kinds of modules per table
constexpr int QIX_WAIT_CONNS_MAX = 64;        // connections waiting for one peer's session
constexpr int QIX_WAIT_DGRAMS_MAX = 32;       // datagrams waiting for one peer's session
constexpr uint64_t QIX_WAIT_DGRAM_BYTES = 262144; // their bytes together
constexpr int64_t QIX_WAIT_MAX_MS = 30000;    // longest wait of a connection or datagram
// How often connections that wait for a session that does not answer now look at it again.
constexpr int64_t QIX_WAIT_LOOK_MS = 200;
constexpr size_t QIX_FWD_UDP_BUF_BYTES = 65001; // one read; a datagram that fills it is dropped
constexpr size_t QIX_FWD_DGRAM_MAX = QIX_FWD_UDP_BUF_BYTES - 1;
constexpr int QIX_FWD_UDP_BATCH = 64;         // datagrams read per readiness
// The system's queue of a TCP listener, which holds the clients beyond the session's places and
// the connections that wait while the listener is not read (the system caps it at somaxconn): a
// crowd waits there, where a short queue would drop their SYNs into retries of 1, 3, 7, 15 s.
constexpr int QIX_LISTEN_BACKLOG = 4096;
constexpr int QIX_FWD_ACCEPT_BATCH = 64;      // connections accepted per readiness
constexpr int QIX_SUBS_FIRST_CAP = 32;        // sub-connection records, doubling
constexpr int32_t QIX_FWD_RETRY_FIRST_MS = 1000, QIX_FWD_RETRY_CAP_MS = 60000;
constexpr int64_t QIX_FWD_REFUSED_REPORT_MS = 999; // at most one refused-target report a second
constexpr int64_t QIX_FWD_REFUSED_LOG_MS = 10000; // a refused target's log line, per target
constexpr size_t QIX_FWD_SUB_HOST_MAX = 45;        // a module kind's target address (IPv4 or IPv6 text)
constexpr size_t QIX_FWD_WHY_MAX = 319;            // the device's word on a refused target

constexpr size_t QIX_FWD_BIND_MAX = 63;       // bind host characters
constexpr size_t QIX_FWD_HOST_MAX = 255;      // target host characters
constexpr size_t QIX_FWD_REASON_MAX = 63;
// The longest canonical text: "remote udp [BIND]:65535 -> [TARGET]:65535".
constexpr size_t QIX_FWD_TEXT_MAX = (sizeof "remote udp " - 1) + 2 + QIX_FWD_BIND_MAX + 6 +
                                    (sizeof " -> " - 1) + 2 + QIX_FWD_HOST_MAX + 6;
// A module kind's text is kept in local.json whole: its parse writes at most this much.
constexpr size_t QIX_FWD_KIND_TEXT_MAX = 299;
constexpr size_t QIX_FWD_ERR_MAX = 160;       // error text a kind's slot may write

// Reported states and error classes of a forward.
enum { QIX_FWD_WAITING = 0, QIX_FWD_UP = 1, QIX_FWD_FAILED = 2 };
enum {
    QIX_FWD_ERR_NONE = 0,
    QIX_FWD_ERR_IN_USE = 1,   // port in use
    QIX_FWD_ERR_LISTEN = 2,   // cannot listen
    QIX_FWD_ERR_POLICY = 3,   // refused by the device's policy
    QIX_FWD_ERR_LIMIT = 4,    // a limit was reached
    QIX_FWD_ERR_REVERSE = 5,  // another error of a reverse forward
    QIX_FWD_ERR_OTHER = 6,
};

// Why an up forward's traffic would not go through (its status says "up, refused: ...", or
// "up, failed: ..." when the device could not reach the target).
enum {
    QIX_FWD_REFUSING_NO = 0,
    QIX_FWD_REFUSING_DEVICE = 1, // the device refused the last of its traffic that it answered
    QIX_FWD_REFUSING_LIST = 2,   // the list the peer's session told does not publish the target
    QIX_FWD_REFUSING_FAILED = 3, // the device could not reach the target of the last of it
};
// What the peer's list says of a forward's target (fwd_heard.cpp).
enum { QIX_FWD_HEARD_UNKNOWN = 0, QIX_FWD_HEARD_PUBLISHED = 1, QIX_FWD_HEARD_NOT = 2 };

// ---- module kinds ---------------------------------------------------------------------------
// How a module adds a kind of forward (read-only, owned by the module). Every slot but letter may
// be null (skipped); parse may not be null for qix_peer_forward_add_kind. Slots run on the
// engine thread; none may remove a peer or a forward.
struct qix_peer_kind {
    char letter; // 'A'..'Z' but not 'D', 'L' or 'R'
    // 0 or more when text is a forward of this kind; writes the canonical text into out.
    int (*parse)(void *arg, const char *text, char *out, size_t out_size, char *err,
                 size_t err_size);
    // 0 or more: may add; -3: not now (what it needs is held elsewhere); else refused.
    int (*check)(void *arg, const char *canon, char *err, size_t err_size);
    int (*up)(void *arg, uint32_t fwd_id, const char *canon, char *err, size_t err_size);
    void (*down)(void *arg, uint32_t fwd_id);
    void (*kick)(void *arg);          // the peer's session came up: waiting traffic may move
    const char *(*name)(void *arg);   // shown in "through %s" and "up (%s)"
};

struct qix_kind_pair {
    const qix_peer_kind *kind;
    void *arg;
};

// ---- the forward ----------------------------------------------------------------------------
struct qix_forward {
    qix_peer *peer;
    uint32_t in_use;
    uint32_t id;          // unique in the table, from 1
    char kind;            // 'L', 'D', 'R' or a module kind's letter
    char text[QIX_FWD_TEXT_MAX + 1]; // canonical text
    uint32_t saved;       // part of the peer's saved record in local.json
    uint64_t mapping_id;  // the platform mapping that owns it, or a module's value; 0 none
    uint32_t socks;       // kind D
    uint32_t reverse;     // kind R
    uint32_t udp;         // an L or R forward of UDP
    const qix_kind_pair *mod; // the table's pair of a module kind, null for the built-in kinds
    char bind_host[QIX_FWD_BIND_MAX + 1];
    int32_t bind_port;    // 0: the system chooses
    char target_host[QIX_FWD_HOST_MAX + 1]; // empty for kind D
    int32_t target_port;  // 0 for kind D
    int32_t fd;           // listening TCP or bound UDP socket, -1 none
    uint32_t up;
    uint32_t asked;       // a reverse request is out
    uint32_t listen_id;   // the device's id of an open reverse mapping
    int32_t callee_port;  // where the device listens for a reverse mapping
    int32_t retry_delay;  // ms, the last back-off delay; 0 none yet
    qix_timer *retry_t;
    uint64_t retry_due;   // monotonic ms
    char reason[QIX_FWD_REASON_MAX + 1]; // the last error
    uint32_t refused;     // the device refused the reverse mapping by policy: not retried
    // Public ports (pubport.cpp): admission of the connections of a public L forward.
    uint32_t pub;
    qix_rule *allow;      // owned; freed with the slot
    int32_t allow_count;
    uint32_t rate;
    uint32_t draining;
    uint64_t drain_since; // monotonic ms when draining began
    int32_t pub_open;     // open public connections
    uint32_t quota_closed;
    int32_t index;        // slot index in the peer
    uint64_t ctx;         // the application's value
    int32_t local_port;   // the port listened on (the callee port of an up reverse mapping); 0
    uint32_t err_class;   // QIX_FWD_ERR_*
    int32_t active;       // open sub-connections
    uint32_t refused_targets; // sub-connections whose target the device did not publish
    char refused_text[QIX_FWD_REASON_MAX + 1];
    uint32_t failed_targets;  // sub-connections whose target the device could not reach
    char failed_text[QIX_FWD_REASON_MAX + 1];
    uint64_t refused_at;  // monotonic ms of the last refused- or failed-target report
    uint32_t refusing;    // QIX_FWD_REFUSING_*: why the forward's traffic would not go through
    uint32_t heard_says;  // QIX_FWD_HEARD_*: the verdict of the list the session told last
    qix_log_gate refused_log; // the refused targets' and refused connections' log lines
    // Connections that found the peer's session carrying all it can: they wait for a place with
    // those that wait for the session; full_refused counts those that could not.
    uint32_t full;        // the last of them waits or was refused (status "up, full: ...")
    int32_t full_max;     // the session's limit then
    uint32_t full_refused;
    uint32_t paused;      // its listener is not read while the session and the wait are full
    // The last refused or failed sub-connection (compared, never followed) and its target text
    // (empty for -D), and the device's word on such a target: its text of the target and why.
    const qix_call *refused_call;
    uint32_t refused_sub;
    char refused_target[QIX_FWD_SUB_HOST_MAX + 8];
    const qix_call *why_call;
    uint32_t why_sub;
    char why_target[QIX_FWD_SUB_HOST_MAX + 8];
    char why[QIX_FWD_WHY_MAX + 1];
    int32_t rep_state, rep_port, rep_class; // last reported; rep_state -1 forces a report
};

// The parts of a built-in forward.
struct qix_fwd_parts {
    int32_t kind;         // 'L', 'D' or 'R'
    int32_t udp;
    const char *bind_host; // null: 127.0.0.1
    int32_t bind_port;
    const char *target_host;
    int32_t target_port;
    // Made closed for quota (draining, never started) until qix_peer_forward_drain lets it
    // open: a public port that the quota keeps shut never listens, not even for a moment.
    int32_t quota_closed;
};

// What qix_peer_forward_state fills (the caller's record).
struct qix_fwd_status {
    uint32_t kind;
    uint32_t udp;
    uint32_t saved;
    char bind_host[QIX_FWD_BIND_MAX + 1];
    int32_t bind_port;
    int32_t port;         // up: the callee port of a reverse forward, else the local port; else 0
    char target_host[QIX_FWD_HOST_MAX + 1];
    int32_t target_port;
    uint32_t state;       // QIX_FWD_WAITING, _UP, _FAILED
    uint32_t err_class;   // with state 2 only
    char reason[QIX_FWD_REASON_MAX + 1]; // empty when up
    int32_t active;       // open sub-connections, or live flows of a UDP forward
    uint32_t refused_targets;
    char refused_text[QIX_FWD_REASON_MAX + 1];
    uint32_t failed_targets;
    char failed_text[QIX_FWD_REASON_MAX + 1];
    uint32_t refusing;    // QIX_FWD_REFUSING_*: nonzero while the status says "up, refused"
    uint32_t full;        // nonzero while the status says "up, full"
    int32_t full_max;
    uint32_t full_refused;
    uint64_t ctx;
    uint64_t mapping_id;
    char text[QIX_FWD_TEXT_MAX + 1];
};

// ---- traffic waiting for the session --------------------------------------------------------
// An accepted connection. fwd_id names the forward; the slot index is only a hint, checked
// against the id, so a connection never goes to a forward added after its own was deleted.
struct qix_wait_conn {
    int32_t fd;
    int32_t index;
    uint32_t fwd_id;
    uint64_t since;       // monotonic ms
    uint64_t pub_id;      // public connection id, 0 none
};

struct qix_wait_dgram {
    int32_t index;
    uint32_t fwd_id;
    struct sockaddr_storage src; // the local client
    int32_t src_len;
    uint64_t since;       // monotonic ms
    uint64_t len;
    uint8_t *data;        // owned
};

// One TCP connection handed to a session by an L or D forward, or by a module kind's forward
// (qix_peers_fwd_sub), whose target it keeps.
struct sublink_rec {
    qix_call *call;
    uint32_t id;          // sub-connection id
    uint32_t fwd_id;
    char host[QIX_FWD_SUB_HOST_MAX + 1]; // a module kind's target; empty for L and D
    uint16_t port;
};

// The forward side of a peer: the member `fw` of qix_peer.
struct qix_peer_fwds {
    qix_forward *slot[QIX_FWD_MAX]; // records made on first use, kept for reuse
    int32_t used;         // slots in use so far (a deleted forward leaves its slot free)
    uint32_t started;     // the forwards have been started (listeners opened)
    qix_wait_conn conns[QIX_WAIT_CONNS_MAX];
    int32_t conn_count;
    qix_wait_dgram dgrams[QIX_WAIT_DGRAMS_MAX];
    int32_t dgram_count;
    uint64_t dgram_bytes;
    // The rules of what the peer publishes, as its current session told last (owned); null
    // while no list was told in this session or the rules did not fit.
    qix_policy *heard;
};

// The forward side of the table: the member `fw` of qix_peers.
struct qix_fwd_table {
    uint32_t fwd_id_last; // forward ids start at 1 and are never reused
    sublink_rec *subs;
    int32_t sub_count, sub_cap;
    uint8_t *udp_buf;     // QIX_FWD_UDP_BUF_BYTES, made at the first datagram
    qix_kind_pair kinds[QIX_KINDS_MAX];
    int32_t kind_count;
    qix_timer *places_t;  // hands waiting connections to sessions that have places again
};

// ---- forwards of a peer (fwd.cpp) -------------------------------------------------------------
// Slot index, or -1 (bad parts, duplicate, refused by a check), -2 (16 forwards), -3 (port taken,
// no memory, a kind's check says what it needs is held elsewhere); the refusal's message goes
// into err. A saved add of a forward that the peer holds for this run only marks that one saved
// and gives its index.
int qix_peer_forward_add_parts(qix_peer *p, const qix_fwd_parts *parts, int saved,
                               uint64_t mapping_id, char *err, size_t err_size);
int qix_peer_forward_add_kind(qix_peer *p, char letter, const char *text, int saved, char *err,
                              size_t err_size);
int qix_peer_forward_del_at(qix_peer *p, int index);                       // 0, or -1
int qix_peer_forward_state(qix_peer *p, int index, qix_fwd_status *out);   // 0, or -1
// buf with the status text, or null for a bad index or a free slot. letter, text and saved may
// be null; text points into the forward (valid until it is deleted).
const char *qix_peer_forward_info(qix_peer *p, int index, char *letter, const char **text,
                                  int *saved, char *buf, size_t size);
qix_peer *qix_peers_fwd_find(qix_peers *t, uint32_t id, int *index);
int qix_peers_add_kind(qix_peers *t, const qix_peer_kind *kind, void *arg); // 0, or -1
const char *qix_peers_kind_norm(qix_peers *t, char letter, const char *text, char *out,
                                size_t size);
qix_call *qix_peers_fwd_call(qix_peers *t, uint32_t id);
// The session's tunnel opened sub-connection id on call for a connection of module-kind forward
// fwd_id to host:port: its end is watched like an L forward's, so that a target the device
// refuses is counted, logged and shown on that forward. 0, or -1 (no such forward, no memory).
int qix_peers_fwd_sub(qix_peers *t, uint32_t fwd_id, qix_call *call, uint32_t id,
                      const char *host, uint16_t port);
// The device said why it refuses the target of sub-connection sub of call (target as it wrote
// it, why): kept on the forward that opened it, whether the sub-connection has ended yet or not.
void qix_peers_target_why(qix_peers *t, const qix_call *call, uint32_t sub, const char *target,
                          const char *why);
// The device closed the reverse mapping listen_id of the forward it belongs to (reason
// "forbidden": its published resources no longer allow the port): the forward is down, refused
// until a list of the device's allows the port again (then asked again), or retried.
void qix_peers_reverse_closed(qix_peers *t, const qix_call *call, uint32_t listen_id,
                              const char *reason);
// The device's word on the forward's last refused or failed target, or null when it has given
// none.
const char *qix_forward_refused_why(const qix_forward *f);
// Whether f's status says "full": the session of its peer answers with all its places held
// (whichever forward holds them), or connections of f wait for a place in it.
int qix_forward_full(const qix_forward *f);
// The session's number of places for the status's "full: N connections": the session's own
// while its places are all held, else what it was when a connection of f last waited for one.
int qix_forward_full_max(const qix_forward *f);

uint32_t qix_peer_forward_id(qix_peer *p, int index);     // 0 for a bad index or a free slot
int qix_peer_forward_by_id(qix_peer *p, uint32_t id);     // index, or -1
void qix_peer_forward_set_ctx(qix_peer *p, int index, uint64_t value);
void qix_peer_forward_perm_set(qix_peer *p, int index, int saved);
void qix_peer_forward_mark(qix_peer *p, int saved);
void qix_peer_forward_set_ext(qix_peer *p, int index, uint64_t value);
uint64_t qix_peer_forward_ext(qix_peer *p, int index);
int qix_peer_forward_udp(qix_peer *p, int index);
int qix_peer_forward_ends(qix_peer *p, int index, int *bind_port, const char **target_host,
                          int *target_port); // 0, or -1
int qix_peer_forward_used(qix_peer *p);
qix_forward *qix_peer_forward_at(qix_peer *p, int index); // in use, else null

// The canonical text of a built-in forward; 0, or -1 when it does not fit.
int qix_fwd_canon(char kind, int udp, const char *bind_host, int bind_port,
                  const char *target_host, int target_port, char *out, size_t size);
// The error class of a reported reason (QIX_FWD_ERR_*).
uint32_t qix_fwd_err_class(const char *reason, int reverse, int refused);

// ---- saving (api_fwd.cpp) ----------------------------------------------------------------------
// Adds (add 1) or removes the forward's entry in local.json in the device record d (in memory).
// An entry of a module kind is matched by its normal form (the kind's parse), so a hand-written
// "10.1.2.3/8" stands for the forward "10.0.0.0/8" it became: it is not added twice, and a
// delete removes it.
void qix_fwd_record(qix_engine *e, local_device *d, const qix_forward *f, int add);
// Adds (add 1) or removes the entry of a saved forward (any kind) of a saved peer and writes
// local.json; 0 (also when nothing is kept), or -9.
int qix_ops_record_fwd(qix_engine *e, qix_peer *p, int index, int add);

// ---- running forwards (fwd_run.cpp), called by the peer table --------------------------------
void fwd_start(qix_forward *f);
void fwd_stop(qix_forward *f);
void fwd_retry(qix_forward *f, const char *reason);
void fwd_report(qix_forward *f, int up, const char *reason);
// Delay before the next retry after the last delay *delay (updated); rnd draws 0..n inclusive.
int32_t qix_fwd_backoff(int32_t *delay, uint32_t (*rnd)(uint32_t n));
void qix_fwds_start(qix_peer *p);         // every forward; the started flag set
void qix_fwds_stop(qix_peer *p);          // every forward; the started flag cleared
void qix_fwds_free(qix_peer *p);          // wipes and frees every record (the peer goes)
void qix_fwds_session_end(qix_peer *p);   // reverse forwards reset; the next session asks again
void qix_fwds_net_changed(qix_peer *p);   // forwards waiting on their retry timer start now
void qix_fwd_table_free(qix_peers *t);    // sub-connection records and the UDP buffer

// ---- what the peer publishes (fwd_heard.cpp) ------------------------------------------------
// The peer's current session told the list it publishes (its "resources" event): kept as rules
// until the session ends; every UDP -L forward is judged by it, and a reverse forward that the
// device refused by policy is asked again when the list now allows it.
void qix_fwds_heard(qix_peer *p, const qix_res *list, int count);
void qix_fwds_heard_end(qix_peer *p);     // the session ended: its list no longer counts
// A UDP -L forward that came up, or a reverse one the device refused, judged by the list heard.
void fwd_judge(qix_forward *f);

// ---- listening sockets (listen_linux.cpp) -----------------------------------------------------
// A listening TCP (SOCK_STREAM) or bound UDP (SOCK_DGRAM) socket on host:port, non-blocking and
// close-on-exec; or -1 with the text in err and *in_use set for address-in-use or access-denied.
int listen_on(const char *host, int port, int type, char *err, size_t err_size, int *in_use);
int qix_sock_local_port(int fd); // the bound port, or -1

// ---- accepted connections and datagrams (accept.cpp) -----------------------------------------
void accept_cb(qix_loop *loop, int fd, int events, void *arg);
void udp_cb(qix_loop *loop, int fd, int events, void *arg);
// Hands one connection to the peer's session; the socket is the session's, or closed, or, when
// the session carries all it can, waits for a place (since: when it came, 0 now).
void conn_open(qix_forward *f, int fd, uint64_t pub_id, uint64_t since = 0);
void conn_sublink_done(qix_call *call, uint32_t id, const qix_sublink_stats *stats, void *arg);
void subs_call_gone(qix_peers *t, qix_call *call);
void demand_drop(qix_peer *p, const char *reason);
// At session up: waiting connections handed over and datagrams sent, in queue order; those of
// forwards gone meanwhile closed or freed. Then every module kind is kicked once.
void qix_fwds_session_up(qix_peer *p, qix_call *call);
// Closes connections and frees datagrams that waited more than QIX_WAIT_MAX_MS (connections
// wait on, their time not counted, while the session is up but does not answer); the count of
// connections closed.
int qix_fwds_wait_expire(qix_peer *p, uint64_t now);
int qix_fwds_waiting(const qix_peer *p); // connections and datagrams that wait

// ---- services of the peer table (peers.cpp) that forwards use --------------------------------
// Traffic arrived for a peer without session: unless it has a session, a grant request or is
// finished, its retry timer is cancelled and a session started.
void qix_peer_session_start(qix_peer *p);
void qix_peer_demand_arm(qix_peer *p); // the demand timer, when it is not armed
