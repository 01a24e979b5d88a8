// The node: one device's or client's presence. It holds the settings, the identity, the link to
// the platform's signalling server with the table of outstanding requests, the reports of ended
// calls, the two UDP sockets that every call shares, and the network watch.
//
// Everything runs on the node's loop thread. The node calls the engine through qix_node_cbs,
// the signalling channel through qix_node_chan_ops and the call layer through
// qix_node_call_ops; each table is copied into the node and a null slot is skipped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "crypto/crypto.h"
#include "node/call/call_in_gauge.h"
#include "node/nat/nat.h"
#include "platform/json.h"
#include "platform/loop.h"
#include "platform/sys.h"

struct qix_node;
struct qix_call;
struct qix_sig;
struct qix_conf;
struct qix_out;
struct qix_grant;
struct qix_policy;
struct qix_tunnel_budget;
struct qix_enroll_material;
struct qix_http_req;
struct qix_sig_callbacks;

// ---- protocol constants -------------------------------------------------------------------
constexpr int QIX_NODE_REQUESTS = 16;        // outstanding requests to the platform
constexpr int QIX_NODE_CALL_ENDS = 32;       // call-end reports kept for the platform
constexpr size_t QIX_SIG_MSG_MAX = 32768;    // one envelope as sent
constexpr size_t QIX_SIG_TYPE_MAX = 31;      // characters of a received "type"
constexpr size_t QIX_CALL_END_ID_MAX = 31;   // characters of a reported call id
constexpr size_t QIX_CALL_END_REASON_MAX = 23;
constexpr size_t QIX_UDP_DGRAM_MAX = 2048;   // bytes of a received datagram
constexpr int QIX_UDP_SOCKBUF_BYTES = 4194304;
constexpr size_t QIX_ADDR_TEXT = 64;         // "[IPv6]:port" with its terminator
constexpr int QIX_CERT_BYTES = 1024;         // a stored certificate chain
constexpr int QIX_SERVERS_MAX = 32;
constexpr size_t QIX_SERVER_URL_MAX = 255;
constexpr uint64_t QIX_NUMBER_MIN = 100000000; // device numbers have 9 digits
constexpr int QIX_PROBE_SERVERS = 3;
constexpr int QIX_SOURCE_NAMES = 4;          // DoH names, and HTTPS URLs, of a list
constexpr size_t QIX_SOURCE_NAME_MAX = 127;
constexpr int QIX_SOURCE_REQS = 16;          // source requests in flight
constexpr size_t QIX_SOURCE_LABEL_MAX = 399;
constexpr size_t QIX_ENROLL_SERIAL_MAX = 64;        // characters of an enrolment serial number
constexpr int QIX_ENROLL_HW_MAX = 8;
constexpr const char *QIX_ENROLL_LABEL = "qix-enroll-v1";

// ---- settings -----------------------------------------------------------------------------
// Filled by qix_node_cfg_from_conf, completed by the engine, copied whole by qix_node_init.
// Text pointers point into the configuration store, which outlives the node.
struct qix_node_cfg {
    int node_role;       // 1: a device with a number
    uint64_t number;     // 0 before enrolment
    const char *model, *firmware;
    const char *app_name, *app_version;
    uint8_t root[2][32]; // platform root public keys
    int root_count;      // 1 or 2
    const char *serverlist;       // built-in signed server list
    const char *serverlist_saved; // where newer lists go; null for none
    const char *doh_servers;
    const char *server;           // fixed server URL instead of the list, or null
    uint8_t server_pub[32];
    int udp_port;        // IPv4 socket's local port; 0 any
    int no_platform;     // no list, no signalling, no IPv6 socket, no port mapping
    int max_calls;
    int punch_lead_ms;   // negative: what the platform's firewall needs
    int no_host_report;
    int punch_sockets;
    const qix_enroll_material *enroll; // the engine's record
    int no_portmap;
    int secure;          // connect_mode secure: relays only
    int hosted;
    uint64_t hosted_exec;
    int idle_ms, wake_ms;
    int udp_on_demand;
    int udp_public;
};

// The engine's enrolment material: what a device without a number presents to get one.
struct qix_enroll_hw {
    char name[16];    // with its terminator
    uint8_t hash[16];
};
struct qix_enroll_material {
    uint8_t chain[QIX_CERT_BYTES]; // the model credential: issuer and model certificates
    uint64_t chain_len;
    uint8_t sign_sk[64];           // the model credential's signing key
    char serial[QIX_ENROLL_SERIAL_MAX + 1];
    int32_t hw_count;              // up to QIX_ENROLL_HW_MAX
    qix_enroll_hw hw[QIX_ENROLL_HW_MAX];
    uint8_t key[32];               // enters the signed statement
};

// ---- the engine's callbacks ---------------------------------------------------------------
// Every slot gets the engine's argument last; a null slot is skipped. Only sig_busy and
// on_media_open return what the node reads. No slot may free the node.
struct qix_node_cbs {
    void (*on_login)(qix_node *node, void *arg);
    void (*on_call_state)(qix_node *node, qix_call *call, int state, const char *reason, void *arg);
    void (*on_paired)(qix_node *node, uint64_t number, const uint8_t pub[32], void *arg);
    void (*on_event)(qix_node *node, const char *type, const qix_json_doc *doc, int data,
                     void *arg);
    void (*on_enrolled)(qix_node *node, uint64_t number, void *arg);
    void (*on_app_data)(qix_node *node, qix_call *call, const uint8_t *data, size_t len, void *arg);
    int (*on_media_open)(qix_node *node, qix_call *call, uint32_t stream, uint32_t kind, void *arg);
    void (*on_media_frame)(qix_node *node, qix_call *call, uint32_t stream, const uint8_t *data,
                           size_t len, uint32_t frame, int key, uint32_t skipped, void *arg);
    void (*on_media_closed)(qix_node *node, qix_call *call, uint32_t stream, void *arg);
    int (*sig_busy)(qix_node *node, void *arg);
    void (*on_resources)(qix_node *node, qix_call *call, const qix_json_doc *doc, int data,
                         void *arg);
    void (*on_net_change)(qix_node *node, const char *reason, void *arg);
    void (*on_enroll_failed)(qix_node *node, const char *error, const char *message, int retry_s,
                             void *arg);
    void (*on_offline)(qix_node *node, const char *reason, void *arg);
    // The device told why it refuses, or could not reach, the target of sub-connection sub (its
    // text of the target, and why); calling side only.
    void (*on_target_refused)(qix_node *node, qix_call *call, uint32_t sub, const char *target,
                              const char *why, void *arg);
    // The device closed the reverse mapping listen_id it had opened for this side (reason: its
    // word, "forbidden" when its published resources no longer allow the port); calling side.
    void (*on_reverse_closed)(qix_node *node, qix_call *call, uint32_t listen_id,
                              const char *reason, void *arg);
};

// ---- the signalling channel as the node uses it -------------------------------------------
// qix_node_init installs the real channel's operations; tests put a fake in their place. The
// channel hands each received message to node_sig_msg and its loss to the link code.
struct qix_node_chan_ops {
    int (*send)(qix_sig *ch, const char *json, size_t len); // 0, or -1
    int (*ping)(qix_sig *ch);                               // 0, or -1
    int64_t (*last_rx)(const qix_sig *ch); // monotonic ms of the last frame received, 0 none
    void (*close)(qix_sig *ch);            // frees the channel; no callback
    qix_sig *(*open)(qix_loop *loop, const char *url, const uint8_t pub[32],
                     const qix_identity *id, const char *prologue,
                     const qix_sig_callbacks *cbs, void *arg, int bypass);
    const uint8_t *(*hash)(const qix_sig *ch); // 64 bytes, after the channel is ready
    // Optional: ends the channel in order, the messages sent before it delivered; 1 while the
    // server has not ended it, 0 once it has.
    int (*finish)(qix_sig *ch);
};

// ---- the call layer as the node uses it ---------------------------------------------------
// Installed with qix_node_set_call_ops. Without a call layer, call messages are dropped, no
// datagram is taken and losses concern nobody.
constexpr size_t QIX_OPEN_RUN = 8; // datagrams of a call opened together on the loop at most

struct qix_node_call_ops {
    // Every signalling message the node does not handle itself; data is the "data" token.
    void (*dispatch)(qix_node *node, const char *type, const qix_json_doc *doc, int data);
    // A datagram from a node socket; 1 when taken.
    int (*udp_input)(qix_node *node, int fd, const uint8_t *data, size_t len,
                     const struct sockaddr *from);
    // A datagram of a call that a receiving thread opened with the keys of generation gen.
    int (*udp_input_opened)(qix_node *node, int fd, const uint8_t *plain, size_t len,
                            const struct sockaddr *from, uint64_t gen);
    // Opens in place the run of a call's datagrams at data (of seg bytes each, the last perhaps
    // shorter), at most QIX_OPEN_RUN: gen[k] for each, as udp_input_opened takes it, or 0 for one
    // that goes to udp_input as received; returns how many it looked at (at least 1).
    size_t (*udp_open_run)(qix_node *node, uint8_t *data, size_t len, size_t seg, uint64_t gen[]);
    void (*sig_lost)(qix_node *node);                             // the signalling link is gone
    void (*lost_fd)(qix_node *node, int fd, const char *reason);  // a node socket is gone
    void (*check_paths)(qix_node *node);                          // after a network change
    void (*repunch)(qix_node *node); // the NAT settled after a network change: punch again
    void (*free_all)(qix_node *node);                             // node stop
    // For the callee's answers on a call: its auth mode (1 key, 2 password, 3 grant, 4 direct)
    // and a reply to a control request (error and data may be null). 0, or -1.
    int (*call_auth)(qix_call *call);
    int (*ctl_reply)(qix_call *call, const char *type, const qix_json_doc *request,
                     const char *status, const char *error, const char *data);
};

// ---- the callee as the node uses it -------------------------------------------------------
// Installed by qix_callee_attach; the callee is the context, always the last argument.
struct qix_callee_ops {
    int (*authorized)(qix_node *node, const uint8_t key[32], void *ctx); // 1 paired, else 0
    // The pairing password, or null when no pairing can be offered now (no key slot left).
    const char *(*password)(qix_node *node, void *ctx);
    int64_t (*locked)(qix_node *node, void *ctx); // locked until, platform time in seconds
    // Records a successful pairing: 0 when the key is kept, -1 when it cannot be (the call must
    // then not come up, so that the caller never believes it paired).
    int (*paired)(qix_node *node, const uint8_t key[32], void *ctx);
    void (*pair_failed)(qix_node *node, void *ctx);
    // 0 with the account and the grant record written, or -1 refused.
    int (*grant_check)(qix_node *node, const uint8_t *grant, size_t len, const uint8_t key[32],
                       uint64_t *account, qix_grant *out, void *ctx);
    void (*revoke)(qix_node *node, uint64_t account, int64_t before, int owner, void *ctx);
    void (*bind_committed)(qix_node *node, uint64_t account, const uint8_t op_id[16], void *ctx);
    int (*control)(qix_node *node, qix_call *call, const qix_json_doc *doc, void *ctx);
    qix_policy *policy;
};

// ---- records ------------------------------------------------------------------------------
// callback(node, reply or null, ok, argument): null means the link went down or the node
// stopped; ok is 1 when the reply's "status" is "ok". The slot is free before the call, so the
// callback may make new requests.
typedef void (*qix_node_reply_fn)(qix_node *node, const qix_json_doc *doc, int ok, void *arg);

struct qix_node_req {
    int32_t num;          // "r%d"
    qix_node_reply_fn cb; // null: the slot is free
    void *arg;
};

enum { QIX_END_FREE = 0, QIX_END_TO_SEND = 1, QIX_END_SENT = 2 };

struct qix_call_end_rec {
    char call_id[QIX_CALL_END_ID_MAX + 1];
    char reason[QIX_CALL_END_REASON_MAX + 1];
    int64_t end_ms; // monotonic
    uint32_t state; // QIX_END_*
};

struct qix_node_hook {
    void (*fn)(qix_node *node, void *arg);
    void *arg;
};

// One signalling server of the active list.
struct server_entry {
    uint32_t id;
    int32_t priority; // lower is preferred
    int32_t weight;
    int32_t cdn;
    char urls[2][QIX_SERVER_URL_MAX + 1];
    int32_t url_count;
    uint8_t key[32];
    int32_t relay;
    int32_t failures;
    int64_t penalty_until; // monotonic ms
};

// A day-indexed platform key; day 0 marks an empty slot.
struct qix_day_key {
    int64_t day; // whole days since 1970 in the platform's time
    uint8_t key[32];
};

// What a server list says besides its servers.
struct qix_list_meta {
    int64_t expires; // Unix seconds; 0 never
    int32_t full;    // 0: a seed list, used but not saved
    char doh[QIX_SOURCE_NAMES][QIX_SOURCE_NAME_MAX + 1];
    int32_t doh_count;
    char https[QIX_SOURCE_NAMES][QIX_SERVER_URL_MAX + 1];
    int32_t https_count;
};

// One request of a source round; free when req is null.
struct qix_node_src {
    qix_node *node;
    qix_http_req *req;
    int32_t doh; // the answer is a DNS message
    char label[QIX_SOURCE_LABEL_MAX + 1];
};

enum { QIX_ENROLL_NONE = 0, QIX_ENROLL_BUSY = 1, QIX_ENROLL_DONE = 2, QIX_ENROLL_REFUSED = 3 };

// Test seam for the interface list of the network watch.
typedef int (*qix_node_if_list_fn)(qix_if_addr *out, int max);
typedef int (*qix_into_tun_fn)(void *arg, const struct sockaddr *addr, const char *text,
                               const char *call_id);

// One fixed record, zero-filled by qix_node_init; the node allocates only its server lists.
struct qix_node {
    // 1. loop
    qix_loop *loop;
    // 2. settings
    qix_node_cfg cfg;
    // 3. the engine's callbacks and argument
    qix_node_cbs cbs;
    void *cbs_arg;
    // 4. identity
    qix_identity id;
    // 5. certificates
    uint8_t dev_cert[QIX_CERT_BYTES];
    uint64_t dev_cert_len;
    uint8_t acct_cert[QIX_CERT_BYTES];
    uint64_t acct_cert_len;
    qix_node_hook cert_hook;      // the callee stores a new device certificate
    qix_node_hook acct_cert_hook; // the engine saves a renewed account certificate
    // 6. server list
    server_entry *servers; // active list, heap
    int32_t server_count;
    server_entry *latest;  // last list received, searched for relays
    int32_t latest_count;
    int64_t serial;        // of the active list
    int64_t saved_serial;
    qix_list_meta meta;
    int64_t offline_since; // monotonic ms, 0 while online
    int64_t next_round_ms; // monotonic: the next source round may start
    int32_t round_ms;      // current source-round interval
    qix_node_src srcs[QIX_SOURCE_REQS];
    int32_t src_inflight;
    // 7. signalling link
    int32_t cur_server;    // -1 none
    qix_sig *sig;          // primary channel
    qix_sig *sig2;         // second access point while connecting
    int32_t sig2_server;
    qix_node_chan_ops chan;
    int32_t logged_in;
    int64_t created_unix_ms, created_mono_ms;
    int64_t last_login_ms; // Unix
    int32_t logins;
    int32_t backoff_ms;
    int32_t replaced;
    int32_t replaced_ms;
    int32_t retry_floor_ms; // the next reconnect waits at least this long (then 0)
    int32_t enroll_state;  // QIX_ENROLL_*
    char enroll_err[32];
    char enroll_msg[24];
    int64_t enroll_ms;     // Unix
    qix_timer *reconnect_t, *ping_t, *expect_t, *deadline_t, *idle_t, *wake_t;
    int64_t expect_start;  // monotonic
    int32_t expect_pinged;
    int32_t route_toggle;  // the next attempt takes the default route, not around the VPN
    int32_t asleep;
    int64_t last_need_ms;  // monotonic
    int32_t sleeps;
    int32_t last_req;      // last request number given
    // 8. requests
    qix_node_req reqs[QIX_NODE_REQUESTS];
    // 9. call-end reports
    qix_call_end_rec ends[QIX_NODE_CALL_ENDS];
    // 10. platform session
    uint64_t account_id;
    qix_node_hook account_lost;
    uint32_t server_id;
    uint64_t client_id;
    int64_t clock_offset;  // ms: server Unix time minus local Unix time
    int64_t login_sent_ms; // monotonic
    uint8_t ticket[QIX_TICKET_BYTES];
    qix_day_key probe_keys[2], relay_keys[2];
    struct sockaddr_in probe[QIX_PROBE_SERVERS];
    int32_t probe_count;
    int32_t ping_s;        // 0: the default period
    // 11. UDP and punching
    int32_t punch_lead_ms;
    int32_t sock_budget;
    int64_t last_hard_punch_ms; // monotonic: the last punch that held sockets ended; 0 none
    qix_timer *punch_gap_t;
    int64_t drop_p2p_ms;   // QIX_TEST_DROP_P2P: drop direct traffic of paths older than this
    int32_t drop_p2p_port; // ... only for this peer port when not 0
    int fd4;               // -1 closed
    uint16_t port4;
    int fd6;               // -1 closed
    uint16_t port6;
    int32_t want6;         // IPv6 opens without a platform too: a direct peer has an IPv6 address
    // Their receiving threads (node/call/call_in_linux.cpp), once they carried bulk data faster
    // than the loop could read it (the gauges); null while the loop reads the socket itself.
    struct call_in *in4, *in6;
    call_in_gauge gauge4, gauge6;
    qix_node_nat nat;
    qix_node_portmap pm;
    qix_timer *reopen_t;
    int64_t last_reopen_ms; // monotonic
    qix_timer *watch_t;
    qix_timer *netcheck_t;
    int64_t last_boot_ms;
    uint32_t digest;       // interface addresses; 0 none yet
    int64_t netcheck_start;
    uint32_t net_changes;
    int32_t paths_changed;
    qix_node_hook udp_ready;
    // Drops a peer's candidate before punching (an address routed into our own virtual
    // network): called with into_tun_arg, the address, its text and the call id; non-zero drops
    // it. Null takes every candidate.
    qix_into_tun_fn into_tun;
    void *into_tun_arg;
    qix_node_if_list_fn if_list;
    // 12. calls
    qix_call *calls;
    qix_call *conv[256];   // calls by AnLiu conversation id (the call layer's buckets)
    uint32_t calls_out, calls_in; // calls started and answered
    qix_node_call_ops call_ops;
    qix_callee_ops callee_ops;
    void *callee;
    qix_tunnel_budget *budget;
};

// ---- node ---------------------------------------------------------------------------------
// 0, or -1 (no server while a platform is used; the IPv4 socket cannot be opened).
int qix_node_init(qix_node *node, qix_loop *loop, const qix_node_cfg *cfg,
                  const qix_identity *id, const qix_node_cbs *cbs, void *arg);
void qix_node_start(qix_node *node);
void qix_node_stop(qix_node *node);
// Starts ending the signalling channels in order, so that the messages sent last reach the
// platform before the node stops; the channels open still (their server has not ended them).
int qix_node_sig_finish(qix_node *node);
void qix_node_set_call_ops(qix_node *node, const qix_node_call_ops *ops);
int64_t qix_node_time(const qix_node *node); // platform Unix ms

// ---- envelopes and requests ---------------------------------------------------------------
// data is JSON text or null ("{}"). Without want_id: 0, or -1. With it: the request number,
// or -1. Sending fails without a primary channel or when the envelope does not fit.
int qix_node_send(qix_node *node, const char *type, int want_id, const char *data);
// 0, or -1 (no free slot: nothing is sent; or the send failed). cb is called exactly once.
int qix_node_request(qix_node *node, const char *type, const char *data, qix_node_reply_fn cb,
                     void *arg);
// An envelope without "id"; status, error and data may be null. 0, or -1.
int qix_node_reply(qix_node *node, const char *type, const char *reply_to, const char *status,
                   const char *error, const char *data);
void qix_node_cancel_requests(qix_node *node, void *arg); // the callbacks are not called
void qix_node_call_end(qix_node *node, const char *call_id, const char *reason);

// The channel's on_msg: doc's root is an object and lives only during the call.
void node_sig_msg(qix_sig *ch, const qix_json_doc *doc, void *node);
void node_requests_fail(qix_node *node);  // every callback with a null document
void node_call_ends_send(qix_node *node); // the reports waiting to be sent, when online
void node_chan_close(qix_node *node);     // both channels, no callbacks
// The link is dead: closes the channels, fails the requests, tells the calls and, when it was
// logged in, the engine (on_offline with the reason).
void node_link_dead(qix_node *node, const char *reason);
// The same without the "reconnecting" warning, for a link the node ends on purpose; fail_add is
// added to the current server's failure count (unless the link was replaced), and the engine
// hears of a logged-in link's end only with tell.
void node_link_drop(qix_node *node, const char *reason, int fail_add, int tell);

// ---- login, enrolment, keep-alive and the platform's own messages ------------------------
void node_sig_ready(qix_sig *ch, void *node);                    // the channels' on_ready
void node_sig_down(qix_sig *ch, const char *reason, void *node); // the channels' on_close
void node_login_send(qix_node *node);
void node_enroll_send(qix_node *node);
// Handlers of "login", "server_list", "probe", "replaced", "keys" and "redirect".
void node_msg_login(qix_node *node, const qix_json_doc *doc, int data);
void node_msg_server_list(qix_node *node, const qix_json_doc *doc, int data);
void node_msg_probe(qix_node *node, const qix_json_doc *doc, int data);
void node_msg_replaced(qix_node *node, const qix_json_doc *doc, int data);
void node_msg_keys(qix_node *node, const qix_json_doc *doc, int data);
void node_msg_redirect(qix_node *node, const qix_json_doc *doc, int data);
// Today's key: the slot of today, else the first slot when it is not empty, else null.
const qix_day_key *node_day_key(const qix_node *node, const qix_day_key keys[2]);
// Fills both slots from an array token (-1: none): the first two items with a "day" and a
// 32-byte "key"; an item that fails leaves its slot empty.
void node_parse_daykeys(const qix_json_doc *doc, int arr, qix_day_key keys[2]);
// Up to three IPv4 probe servers from an array of "address:port" texts; 1 when the set changed.
int node_apply_probe(qix_node *node, const qix_json_doc *doc, int arr);
void node_apply_keys(qix_node *node, const qix_json_doc *doc, int data);
// Keep-alive: the expect-reply timer (started by requests with pinged 0, by pings with 1), a
// ping from the call layer when logged in and no such timer runs.
void node_expect_start(qix_node *node, int pinged);
void node_sig_probe(qix_node *node);
void node_keepalive_start(qix_node *node); // the ping timer, at login
void node_keepalive_stop(qix_node *node);  // ping and expect-reply timers

// ---- server list, choice and reconnection -------------------------------------------------
// Entries of a list document (up to max), and its serial: the count, or -1 when the document is
// not an object with "serial" and "servers".
int qix_serverlist_parse(const char *text, size_t len, server_entry *out, int max,
                         int64_t *serial);
void qix_serverlist_meta(const char *text, size_t len, qix_list_meta *out);
// 1 when the list was taken, else 0. source names where it came from (null: the platform).
int node_server_list_update(qix_node *node, const uint8_t *blob, size_t len, const char *source);
int node_servers_load(qix_node *node); // at init: the number of active servers
// The entry of the current server, or null when none is current.
server_entry *node_cur_entry(qix_node *node);
// The index of an entry chosen at the lowest effective priority (prio < 0) or at prio, by
// weight, skipping skip and entries without a URL; -1 when none fits. Resets the failure
// counts of entries whose penalty ran out.
int node_server_pick(server_entry *list, int count, int64_t now, int prio, int skip);
int node_server_prio(const server_entry *e, int64_t now); // the effective priority
// The next back-off delay from the window, which it widens.
int32_t node_backoff_delay(int32_t *window_ms);
void node_connect(qix_node *node);      // choose a server and open the channels
void node_backoff_arm(qix_node *node);  // the reconnect timer, unless one runs
void node_server_failed(qix_node *node, int idx, int add); // failure count, penalty from 3
void node_went_offline(qix_node *node); // offline-since, the source check, the back-off
void node_reconnect_now(qix_node *node);
int qix_node_wake(qix_node *node, const char *reason); // 1 when it was asleep
void node_link_timers_stop(qix_node *node);
void node_idle_start(qix_node *node);
// Sources: a round when the node has been offline long enough or the list expired.
void node_sources_check(qix_node *node);
void node_sources_stop(qix_node *node);
// The resolvers of a "doh_servers" text (null: the built-in ones); the count.
int node_doh_resolvers(const char *text, struct sockaddr_storage *addrs, char (*hosts)[128],
                       int max);

// ---- UDP sockets and the network watch ----------------------------------------------------
// 0, or -1: an IPv6 address in brackets or an IPv4 address, a colon and a port below 65536;
// also a host with a colon in it (IPv6) split at the last colon; or a bare address (port 0).
// Numeric only; the host at most 63 characters. out is zeroed first.
int qix_addr_parse(const char *text, struct sockaddr_storage *out);
char *qix_addr_str(const struct sockaddr *addr, char *out, size_t size); // "-" for others
// An IPv4 or IPv6 address text (no brackets, no port) with this port; 0, or -1. out is zeroed.
int qix_addr_literal(const char *host, uint16_t port, struct sockaddr_storage *out);
// The datagrams of one message read from a socket (seg bytes each, the last perhaps shorter),
// one by one: each run of a call's datagrams is opened in place first (call_ops.udp_open_run);
// an opened one goes to call_ops.udp_input_opened, any other to as_received(arg, ...). After
// each, go_on(arg) says whether to hand the next. Returns how many were handed.
typedef void (*qix_udp_received_fn)(void *arg, int fd, const uint8_t *data, size_t len,
                                    const struct sockaddr *from);
size_t node_udp_hand_message(qix_node *node, int fd, uint8_t *data, size_t len, size_t seg,
                             const struct sockaddr *from, qix_udp_received_fn as_received,
                             bool (*go_on)(void *arg), void *arg);
int qix_node_udp_open(qix_node *node);  // 0, or -1
int qix_node_udp_ready(qix_node *node); // 1 a session may use UDP now, 0 it waits
void qix_node_udp_reset(qix_node *node, const char *reason);
void qix_node_set_secure(qix_node *node, int on);
void node_net_check(qix_node *node, const char *reason);
uint32_t node_addrs_digest(qix_node *node);

// Internal to the node's files.
int node_udp_open_all(qix_node *node); // IPv4 (and IPv6 with a platform); 0, or -1 with errno
// The IPv6 socket for a direct peer at an IPv6 address, opened beside the IPv4 one when it is
// not (also without a platform) and kept from then on. 0, or -1 with errno.
int node_udp_open6(qix_node *node);
void node_udp_close_all(qix_node *node);
void node_udp_announce(qix_node *node);
int node_udp_check(qix_node *node);    // 0, or -1 when a socket failed (a reopen runs)
enum { QIX_UDP_ERR_AGAIN = 0, QIX_UDP_ERR_HARMLESS = 1, QIX_UDP_ERR_BROKEN = 2 };
int node_udp_err_class(int code); // what a send's errno says about the socket
int node_udp_set_buffers(int fd); // 4 MiB each way (forced where permitted), receive offload
// How a received message of len bytes splits into datagrams: with receive offload the kernel
// hands a run of datagrams of one size (the last may be shorter). The size to step by, or 0
// when the message is dropped unread (truncated, empty, or segments longer than ours).
size_t node_udp_segment(const msghdr *h, size_t len);
void node_watch_start(qix_node *node);
void node_timers_cancel(qix_node *node);
// NAT measurement: 1 when a probe started. It needs probe servers and today's probe key,
// which the node learns at login; when none can start the state stays as it is.
int node_nat_refresh(qix_node *node);
// A first measurement for a node that has none (it logged in without a usable probe key or
// probe servers) once it can make one: logged in, the IPv4 socket open, probe servers and
// today's probe key known, no probe running. 1 when a probe started; nothing changes otherwise.
int node_nat_measure_missing(qix_node *node);
void node_nat_cancel(qix_node *node);
void node_nat_regather(qix_node *node);
void qix_node_report_nat(qix_node *node); // "nat_report" when logged in
// After every login: measures the NAT when it can and then calls on_login, once.
void node_nat_login(qix_node *node);

// ---- configuration and texts --------------------------------------------------------------
int qix_node_cfg_from_conf(qix_node_cfg *cfg, const qix_conf *conf); // 0, or -1
int qix_conf_apply_log_level(const qix_conf *conf);                  // 0, or -1
int qix_seed_file(const char *path, uint8_t out[32], int create);    // 0, or -1
// A key file's text: base64url for 32 bytes, trailing white space allowed. 0, or -1.
int qix_seed_text(const char *text, size_t len, uint8_t out[32]);
uint64_t qix_number_parse(const char *text); // the 9-digit number, or 0
void qix_platform_err(const qix_json_doc *doc, char *out, size_t size);
// A string member of obj cut to size - 1 bytes; empty when absent, not a string or escaped
// beyond 255 bytes. doc may be null.
void node_member_cut(const qix_json_doc *doc, int obj, const char *key, char *out, size_t size);
