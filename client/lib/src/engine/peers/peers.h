// The peer table: the remote nodes this engine calls, each with its session, retries, forwards
// and the traffic that waits for its session. One table per engine, made at creation and freed
// at teardown.
//
// Files:
//   peers.cpp       the table: create, find, remove, free, names, accessors
//   peer_state.cpp  the peer's state, reason code, status text and change reports
//   session.cpp     starting sessions, back-off, login, session up and end, connect modes
//   grant.cpp       account grants before a call and for an open session; the call seam
//   api_peers.cpp   the peer operations of the public interface and the saving helpers
//   fwd*.cpp, accept.cpp, listen_linux.cpp (fwd.h): forwards, listeners, waiting traffic
//
// Rules:
//   1. Everything runs on the engine's loop thread; nothing is locked.
//   2. Callbacks run synchronously inside table operations; a callback may read the peer but
//      must not remove it.
//   3. Freeing the table (qix_peers_free) calls no callback at all.
//   4. Dropping a peer clears its session pointer before ending the call, so that end is not
//      taken for the peer's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "engine/peers/fwd.h"
#include "qix/qix.h"

struct qix_node;
struct qix_call;
struct qix_local;
struct qix_timer;
struct qix_sublink_stats;
struct qix_json_doc;
struct qix_pub_conn; // a public connection record (public ports)
struct qix_pub_addr; // a slot of the per-address table (public ports)

// ---- constants --------------------------------------------------------------------------------
constexpr size_t QIX_PEER_TARGET_MAX = 299;   // characters of a canonical target
constexpr size_t QIX_PEER_LABEL_MAX = 32;
constexpr size_t QIX_PEER_NICK_MAX = 128;
constexpr size_t QIX_PEER_PASSWORD_MAX = 127;
constexpr size_t QIX_PEER_REASON_MAX = 31;
constexpr size_t QIX_PEER_HOST_MAX = 255;     // a direct peer's host as given
constexpr int64_t QIX_PEER_BACKOFF_FIRST_MS = 1000;
constexpr int64_t QIX_PEER_BACKOFF_CAP_MS = 120000;
constexpr int64_t QIX_PEER_BACKOFF_RESET_MS = 59999; // a session that lasted longer resets it
constexpr int64_t QIX_PEER_SPREAD_MS = 2000;
constexpr int64_t QIX_PEER_DEMAND_MS = 5000;
constexpr int64_t QIX_PEER_WAIT_MAX_MS = 30000;
constexpr int32_t QIX_PEER_IDLE_DEFAULT_MS = 300000;
constexpr long QIX_PEER_IDLE_MAX_S = 86400; // the most of the setting peer_idle

// Peer states (qix_peer_state) and reason codes.
enum {
    QIX_PEER_ON_DEMAND = 0,
    QIX_PEER_WAITING = 1,   // for the server (also during the start spread)
    QIX_PEER_CONNECTING = 2,
    QIX_PEER_CONNECTED = 3,
    QIX_PEER_RETRY = 4,
    QIX_PEER_FINISHED = 5,
};
enum {
    QIX_PEER_WHY_NONE = 0,
    QIX_PEER_WHY_NOT_PAIRED = 1,
    QIX_PEER_WHY_WRONG_PASSWORD = 3,
    QIX_PEER_WHY_PAIRING_LOST = 5,
    QIX_PEER_WHY_NO_ACCOUNT = 8,
};
enum { QIX_PEER_TAG_TEMP = 0, QIX_PEER_TAG_SAVED = 1, QIX_PEER_TAG_PLATFORM = 3 };

struct qix_peer;
struct qix_peers;

// ---- the table's callbacks ----------------------------------------------------------------------
// Each slot may be null; each gets the table's user last and runs on the engine thread.
struct qix_peers_cbs {
    void (*peer_up)(qix_peer *peer, qix_call *call, void *user);
    void (*peer_done)(qix_peer *peer, const char *reason, void *user);
    void (*peer_fwd)(qix_peer *peer, int index, int up, const char *reason, void *user);
    void (*peer_conn)(qix_peer *peer, qix_call *call, uint64_t mapping, uint16_t port,
                      const char *client, int64_t start, int64_t end,
                      const qix_sublink_stats *stats, void *user);
    void (*peer_refused)(qix_peer *peer, uint64_t mapping, uint16_t port, const char *client,
                         const char *reason, int was_open, void *user);
    void (*peer_opened)(qix_peer *peer, uint64_t mapping, uint16_t port, const char *client,
                        void *user);
    void (*peer_changed)(qix_peer *peer, void *user);
    void (*peer_fwd_gone)(qix_peer *peer, int index, void *user);
    void (*peer_gone)(qix_peer *peer, void *user);
    void (*peer_fwd_refused)(qix_peer *peer, int index, void *user);
};

// ---- records ------------------------------------------------------------------------------------
struct qix_peers {
    qix_node *node;         // its loop runs every timer and socket of the table
    qix_local *local;       // local.json, or null
    qix_peers_cbs cbs;
    void *user;
    qix_peer *peers;        // creation order
    // Public ports (owned by their code): connection records, per-address table, limits.
    qix_pub_conn *pubs;
    int32_t pub_count, pub_cap;
    uint64_t pub_ids;
    qix_pub_addr *pub_addrs; // made at first need
    int32_t pub_max_per_map, pub_max_per_addr, pub_rate_per_addr; // 0: no limit
    uint32_t closing;       // public ports are being stopped
    int32_t idle_default;   // ms: on-demand idle of peers that asked for none
    uint32_t no_save;       // resources heard from peers are not written into local.json
    uint32_t peer_ids;      // the last peer id given
    // Forwards (fwd.h): forward ids, sub-connection records, UDP buffer, module kinds.
    qix_fwd_table fw;
};

struct qix_peer {
    qix_peer *next;
    qix_peers *table;
    uint32_t id;
    uint64_t ctx;           // the application's value
    int32_t connect;        // QIX_CONNECT_KEEP, _ONCE, _ON_DEMAND
    int32_t idle_asked;     // ms; 0: the table's default
    char nick[QIX_PEER_NICK_MAX + 1]; // held here while the device entry is not saved
    uint32_t has_nick;
    int32_t last_state;     // last reported; -1 forces the first report
    uint32_t last_code;
    char target[QIX_PEER_TARGET_MAX + 1];
    char label[QIX_PEER_LABEL_MAX + 1];
    uint64_t number;        // 0 for a direct peer
    uint32_t direct;
    struct sockaddr_storage addr; // a direct peer's resolved target (again at each attempt
                                  // when its host is a name)
    struct qix_resolve_job *resolving; // that look-up, while it runs
    uint8_t psk[32];        // direct peers only
    char password[QIX_PEER_PASSWORD_MAX + 1];
    // Forwards and the traffic that waits for the session (fwd.h): slots, the started flag,
    // waiting connections and datagrams.
    qix_peer_fwds fw;
    uint32_t retry;         // 1 unless the connect mode is once
    int64_t up_since;       // monotonic ms; 0 while no session is up
    int32_t retry_delay;    // ms; the last back-off delay, 0 none yet
    qix_timer *retry_t;     // also the start spread and an immediate restart
    char *resources;        // published by the peer in its current or last session
    qix_call *call;
    // A session set aside for a new one (the platform forgot it, and it did not answer): it keeps
    // the connections it carries until it answers and they end, or until its idle time.
    qix_call *old_call;
    uint32_t grant_pending; // a "grant_get" is out
    uint32_t key_only;      // the session started with the pinned key and no password
    uint32_t pairing_lost;
    uint32_t account_used;  // the last session started with an account grant
    uint32_t finished;
    uint32_t tag;           // QIX_PEER_TAG_*: stored, not read here
    int32_t demand_idle;    // ms; > 0 exactly when the peer connects on demand
    qix_timer *demand_t;
    int64_t idle_since;     // monotonic ms; 0 when not counting
    int64_t retry_due;      // monotonic ms
    char why[QIX_PEER_REASON_MAX + 1]; // the last reason
};

// The caller's parameters of a new peer, read once.
struct qix_peer_params {
    uint64_t number;        // 0 for a direct peer
    const char *host;
    int port;
    const uint8_t *psk;     // 32 bytes, direct peers only
    const char *password;   // or null
    int32_t connect;
    int32_t idle_ms;
};

// ---- table --------------------------------------------------------------------------------------
qix_peers *qix_peers_new(qix_node *node, qix_local *local, const qix_peers_cbs *cbs, void *user);
void qix_peers_free(qix_peers *t); // no callback; null ignored
// The new peer, or null with err written and *code set: 1 bad argument, 2 exists, 3 memory.
qix_peer *qix_peers_create(qix_peers *t, const qix_peer_params *p, char *err, size_t err_len,
                           int *code);
void qix_peers_remove(qix_peers *t, qix_peer *p);
qix_peer *qix_peers_find(qix_peers *t, const char *text);
qix_peer *qix_peers_by_id(qix_peers *t, uint32_t id);
qix_peer *qix_peers_first(qix_peers *t);
qix_peer *qix_peer_next(qix_peer *p);
int qix_peers_count(const qix_peers *t);
void qix_peers_set_idle(qix_peers *t, int32_t ms);
int32_t qix_peers_idle(const qix_peers *t);
void qix_peers_no_cache(qix_peers *t);
// The target of the device named text in local.json (copied into buf), else text itself.
const char *qix_peers_resolve(qix_peers *t, const char *text, char *buf, size_t size);
int qix_peers_name_set(qix_peers *t, const char *name, const char *target, char *err,
                       size_t err_len); // 0, or -1
// "%llu" of a number, else "host:port" ("[v6]:port"); 0, or -1.
int qix_peer_target_name(uint64_t number, const char *host, int port, char *out, size_t size);

// ---- peer: state and texts -----------------------------------------------------------------------
int qix_peer_state(const qix_peer *p, uint32_t *code, int64_t *ms);
char *qix_peer_status(const qix_peer *p, char *buf, size_t size);
void qix_peer_changed(qix_peer *p); // reports a changed (state, reason code) pair once
const char *qix_peer_nick(const qix_peer *p);
const char *qix_peer_resources(const qix_peer *p);
int qix_peer_resources_set(qix_peer *p, const char *text); // 0, or -1
void qix_peer_set_label(qix_peer *p, const char *text);
void qix_peer_set_nick_here(qix_peer *p, const char *text);
// Each false while the peer has a password or a session.
int qix_peer_needs_password(const qix_peer *p);
int qix_peer_pairing_lost(const qix_peer *p);
int qix_peer_needs_account(const qix_peer *p);
int qix_peer_password_wrong(const qix_peer *p);
// 1 when traffic accepted on the peer's forwards must not wait for a session: the session is
// up (hand it over), or no session will come for it (the peer finished, or connects once and
// is not on demand): refused at once.
int qix_peer_hand_now(const qix_peer *p);

// ---- peer: accessors -----------------------------------------------------------------------------
uint32_t qix_peer_id(const qix_peer *p);
const char *qix_peer_name(const qix_peer *p);
const char *qix_peer_label(const qix_peer *p);
const char *qix_peer_shown(const qix_peer *p);
uint64_t qix_peer_number(const qix_peer *p);
qix_call *qix_peer_call(const qix_peer *p);
int qix_peer_nfwd(const qix_peer *p);
uint64_t qix_peer_ctx(const qix_peer *p);
void qix_peer_ctx_put(qix_peer *p, uint64_t value);
uint32_t qix_peer_tag(const qix_peer *p);
void qix_peer_set_tag(qix_peer *p, uint32_t tag);
int qix_peer_connect_mode(const qix_peer *p);
int32_t qix_peer_idle_asked(const qix_peer *p);
int qix_peer_finished(const qix_peer *p);
int qix_peer_on_demand(const qix_peer *p);
const char *qix_peer_last_why(const qix_peer *p);
const uint8_t *qix_peer_psk(const qix_peer *p);
// A direct peer's host (brackets removed; a buffer of the calling thread that its next call
// overwrites) and port: 0, or -1 for a peer by number.
int qix_peer_direct_target(const qix_peer *p, const char **host, int *port);

// ---- sessions (session.cpp, grant.cpp) -------------------------------------------------------------
void qix_peers_start(qix_peers *t);    // direct peers connect
void qix_peers_on_login(qix_peers *t); // also when the node's UDP is ready
// 1 when the call is a peer's session, else 0.
int qix_peers_on_call_state(qix_peers *t, qix_call *call, int state, const char *reason);
void qix_peers_on_paired(qix_peers *t, uint64_t number, const uint8_t key[32]);
void qix_peers_retry_now(qix_peers *t);
void qix_peers_net_changed(qix_peers *t);
int qix_peer_password_try(qix_peer *p, const char *password); // 0, or -1
int qix_peer_wake_now(qix_peer *p); // 1 when a session or grant request existed already
void qix_peer_connect_put(qix_peer *p, int mode, int32_t idle_ms, int start);
void qix_peer_idle_put(qix_peer *p, int32_t idle_ms);
void qix_peer_set_on_demand(qix_peer *p, int32_t idle_ms);
void qix_peer_grant_update(qix_peer *p);
// The words for a refusal that finishes a peer whose session never came up (the platform has no
// such device, or does not allow the call), or null for a reason that is retried.
const char *qix_peer_refusal_words(const char *reason);
// What a reason reads as in the status texts: its words, or the reason itself when it has none.
const char *qix_peer_why_words(const char *reason);
// Starts the peer's session when none exists, no grant is pending and it has not finished.
void qix_peer_start_call(qix_peer *p);
// qix_peer_session_start and qix_peer_demand_arm (declared in fwd.h) serve the forwards.
// Internal to the session files: the peer gives up with reason, or retries with back-off.
void peer_finish(qix_peer *p, const char *reason);
void peer_again(qix_peer *p, const char *reason);
void peer_set_why(qix_peer *p, const char *reason);
void peer_stop(qix_peer *p); // drop: finished, timers, grant, waiting traffic, session, forwards
// The on-demand idle for an asked idle: itself when at least 1, else the table's default, else
// 300 s.
int32_t peer_demand_idle(const qix_peers *t, int32_t asked);
// The reply to "grant_get" before a call.
void peer_grant_got(qix_node *node, const qix_json_doc *doc, int ok, void *arg);
// A grant renewal answered after its session ended: the starts that fell due while it was out
// found the peer busy and did nothing, so the peer starts again now (unless its retry timer is
// still armed, it finished, or it is on demand and nothing waits).
void peer_renewal_late(qix_peer *p);
// The next back-off wait in ms; *delay is the last delay (0: none yet) and becomes the new one:
// D = 1000 first, else min(2 * delay, cap); the wait is 3D/4 plus a uniform 0 to D/2 + 1.
int64_t qix_peer_backoff(int32_t *delay, int32_t cap);

// ---- the call seam ----------------------------------------------------------------------------------
// How the table starts sessions and asks the platform: the call layer and the node by default.
// Process-wide; tests script it.
struct qix_peer_calls {
    qix_call *(*start)(qix_node *node, uint64_t number, const char *password,
                       const uint8_t *key);
    qix_call *(*start_grant)(qix_node *node, uint64_t number, const uint8_t *cert,
                             size_t cert_len, const uint8_t *grant, size_t grant_len);
    qix_call *(*direct)(qix_node *node, const struct sockaddr *addr, const uint8_t key[32]);
    int (*request)(qix_node *node, const char *type, const char *data,
                   void (*cb)(qix_node *, const qix_json_doc *, int, void *), void *arg);
};
void qix_peers_calls_set(const qix_peer_calls *ops); // null restores the defaults
const qix_peer_calls *qix_peers_calls(void);
