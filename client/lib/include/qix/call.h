// Calls: one peer-to-peer session each, owned by the node. The engine and the modules start and
// end calls, read their state, open tunnel sub-connections, send application units and control
// messages, and ask the peer for reverse mappings through these operations only. A direct peer
// is reached at host:port with a pre-shared key, without the platform.
//
// Everything runs on the node's loop thread. A call is never freed inside a callback that was
// handed it: after it ended (state 4) it stays readable until the loop's next pass frees it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct qix_node;
struct qix_call;
struct qix_direct;
struct qix_policy;
struct qix_tunnel;
struct qix_tunnel_vops;
struct qix_sublink_stats;
struct qix_json_doc;
typedef void (*qix_udpf_deliver_fn)(void *key, const uint8_t *data, size_t len);

enum qix_call_state { QIX_CALL_CALLING = 1, QIX_CALL_CONNECTING = 2, QIX_CALL_UP = 3, QIX_CALL_ENDED = 4 };
enum qix_call_auth_mode { QIX_AUTH_IK = 1, QIX_AUTH_PAKE = 2, QIX_AUTH_GRANT = 3, QIX_AUTH_DIRECT = 4 };

constexpr size_t QIX_DIRECT_KEY_TEXT = 44; // 43 characters of base64url and the terminator
constexpr uint32_t QIX_REVERSE_FAILED = 4294967295u; // the port a failed reverse mapping reports

// A snapshot of a call, zeroed and filled by qix_call_info_get.
struct qix_call_info {
    char call_id[32];          // base64url text
    uint32_t caller;           // 1 on the calling side
    uint32_t direct;           // a direct connection with a pre-shared key
    uint32_t state;            // qix_call_state
    uint64_t peer;             // the callee's number on the caller, the caller's on the callee
    uint8_t peer_key[32];      // zero for direct connections
    const char *path;          // as qix_call_path
    struct sockaddr_storage direct_addr;
    uint32_t direct_up;        // direct_addr is the peer of a live direct path
    int64_t up_secs;           // since the call came up; -1 before
    uint64_t bytes_sent, bytes_recv; // units through the call's tables
    int32_t srtt_ms;           // -1 without a transport
    int32_t rtt_age_ms;        // since the transport's latest round-trip sample; -1 none
    uint32_t retrans;
    uint32_t sublinks;         // tunnel sub-connections
    uint32_t udp_flows;        // UDP forwarding figures; zero without a forwarder
    uint64_t udp_frames_out, udp_frames_in, udp_drops, udp_long;
    const char *app;           // the caller's application on the answering side, else ""
    uint32_t hosted;           // answering side: the caller runs hosted
};

// A media stream as the application describes it, in the order the engine's options carry it.
struct qix_media_stream_desc {
    uint32_t kind;           // 0..999
    uint32_t priority;       // 0 (most urgent) .. 3
    int32_t max_age_ms;      // a frame older than this is dropped; negative: 500
    uint32_t send_key;       // after this side drops a frame, skip to the next key frame
    int32_t fec;             // forward error correction: negative the default, 0 off, > 0 on
    int32_t fec_ratio;       // percent of repairs; 0 or less the default
    uint32_t latency_factor; // 0..16, handed to the frame stream
    int32_t reserved;        // not read
    uint32_t recv_key;       // after a gap the receiver drops frames until a key frame
};

// Figures of one media stream (zeroed first). Over the WebSocket relay only rate,
// dropped_send, dropped_recv and congested are kept.
struct qix_media_stats {
    uint32_t rate;         // bytes per second the path takes
    uint32_t srtt_ms, min_rtt_ms;
    uint32_t dropped_send; // frames this side dropped before or while sending
    uint32_t dropped_recv; // frames dropped while waiting for a key frame
    uint32_t rebuilt;      // segments rebuilt by forward error correction
    uint32_t delay_avg_ms, delay_max_ms, jitter_ms; // the receiver's last report
    uint32_t congested;    // the path is shared with competing traffic / dropped lately
};

// Reply of a control request: doc is the peer's reply, ok is 1 when its "status" is "ok".
typedef void (*qix_call_ctl_cb)(qix_call *call, const qix_json_doc *doc, int ok, void *arg);
// Result of a reverse mapping: the port opened on the peer and its listen id, or
// QIX_REVERSE_FAILED, 0 and the error text. Called exactly once.
typedef void (*qix_call_reverse_cb)(qix_call *call, uint32_t port, uint32_t listen_id,
                                    const char *error, void *arg);
typedef void (*qix_call_sublink_cb)(qix_call *call, uint32_t id, const qix_sublink_stats *stats,
                                    void *arg);

// ---- the call layer -----------------------------------------------------------------------
// Installs the call layer into the node (its dispatch, datagram input and losses).
void qix_calls_attach(qix_node *node);

// ---- starting and ending ------------------------------------------------------------------
// A call through the platform to the device callee: pairing by its password when password is
// given, else with its static key peer_key (32 bytes). Null when the node is not logged in, on
// allocation failure, or when the handshake or the message cannot be built.
qix_call *qix_call_start(qix_node *node, uint64_t callee, const char *password,
                         const uint8_t *peer_key);
// A call opened by an account grant (at most 512 bytes), with the platform's certificate chain of
// the device, which gives the device's key. Null as above, or when the chain does not verify.
qix_call *qix_call_start_grant(qix_node *node, uint64_t callee, const uint8_t *chain,
                               size_t chain_len, const uint8_t *grant, size_t grant_len);
// Sends the "close" message when the tunnel is ready, reports state 4 with the reason before it
// returns and frees the call on the loop's next pass, or, when the close cannot leave at once or
// is not yet acknowledged, once the peer has acknowledged it (2 s at the most).
// A second call does nothing.
void qix_call_end(qix_call *call, const char *reason);
void qix_node_end_calls(qix_node *node, const char *reason);
// The ended calls that still wait for their close to reach the peer.
int qix_node_calls_closing(qix_node *node);
void qix_node_calls_lost_fd(qix_node *node, int fd, const char *reason);

// ---- punching -----------------------------------------------------------------------------
// Sockets that hard-side punches of all calls may hold together.
int qix_node_punch_budget(qix_node *node);
// The network changed: callers on a relay ask for a punching round now.
void qix_node_repunch_now(qix_node *node);
// Checks every live direct path now; why starts the log line.
void qix_node_check_paths(qix_node *node, const char *why);
// UDP works again: callers on the WebSocket relay end their calls with "udp_back", so that
// the next session runs over UDP.
void qix_node_ws_calls_udp_back(qix_node *node);

// ---- reading ------------------------------------------------------------------------------
int qix_call_state(const qix_call *call);  // 1..4
int qix_call_auth(const qix_call *call);   // 1..4
uint64_t qix_call_grant_account(const qix_call *call);
uint64_t qix_call_peer(const qix_call *call);
qix_call *qix_node_calls(qix_node *node);
qix_call *qix_call_next(qix_call *call);
void qix_call_info_get(qix_call *call, qix_call_info *out);
const char *qix_call_path(const qix_call *call);
const char *qix_call_path_label(const qix_call *call);
int qix_call_ready(const qix_call *call); // live, up and its tunnel ready
// While the peer is being checked after it fell silent (and no relay carries the session): the
// ms since it was last heard; 0 otherwise.
int64_t qix_call_unanswered_ms(const qix_call *call);
// 1 for a live call through the platform placed before the node's link dropped and logged in
// again: the platform knows nothing of it any more (no relay, no punching round will come for it).
int qix_call_forgotten(const qix_call *call);
// Diagnostic lines for every call on standard error.
void qix_node_dump(qix_node *node);

// ---- tunnel, application units, usage -------------------------------------------------------
// Hands a connected local socket to the tunnel towards host:port as seen from the peer
// (local_socks: the socket speaks SOCKS5 and names the target itself). The sub-connection id,
// or -1 (the socket stays the caller's).
int qix_call_open(qix_call *call, int fd, int local_socks, const char *host, uint16_t port);
int qix_call_open_rated(qix_call *call, int fd, int local_socks, const char *host, uint16_t port,
                        uint32_t group, uint32_t rate);
// A virtual sub-connection on a calling side that is up; the tunnel is written to *tun.
int qix_call_open_v(qix_call *call, const qix_tunnel_vops *ops, void *ctx, const char *host,
                    uint16_t port, qix_tunnel **tun);
void qix_call_on_sublink_done(qix_call *call, qix_call_sublink_cb cb, void *arg);
// Connections the call's tunnel may still take now (0 when it carries all it can), with the
// limit the peer set written to *max; -1 when no tunnel is ready.
int qix_call_places(const qix_call *call, int *max);
int qix_call_group_count(qix_call *call, uint32_t group);
int qix_call_group_reset(qix_call *call, uint32_t group, const char *reason);
// Resets one sub-connection of the call's tunnel; 1 when there was one, else 0.
int qix_call_sub_reset(qix_call *call, uint32_t id, const char *reason);
// The growth of the tunnel's local byte counters since the last take; 0, or -1 without a call.
int qix_call_usage_take(qix_call *call, uint64_t *up, uint64_t *down);
// One application unit of at most 16384 bytes; 0, or -1 (ended, no tunnel, too long).
int qix_call_app_send(qix_call *call, const uint8_t *data, size_t len);

// ---- UDP datagrams --------------------------------------------------------------------------
// A datagram a local client sent to a UDP forward's socket fd, for host:port as seen from the
// peer; the answers go back to the client from fd. Calling side only, on a live call that is
// up. 0, or -1 (not sent).
int qix_call_udp_send(qix_call *call, int fd, const struct sockaddr *src, socklen_t src_len,
                      const char *host, uint16_t port, const uint8_t *data, size_t len);
// The same for the TUN engine: its flow key; answers reach deliver(key, ...).
int qix_call_udp_send_v(qix_call *call, void *key, qix_udpf_deliver_fn deliver, const char *host,
                        uint16_t port, const uint8_t *data, size_t len);
void qix_call_udp_forget(qix_call *call, int fd);   // the forward's socket closes
// The live UDP flows of one forward: opened from its socket fd (when fd >= 0) or by the peer
// towards its reverse mapping map_id (when not 0). 0 without a call or UDP forwarding.
int qix_call_udp_flows(const qix_call *call, int fd, uint32_t map_id);
// The peer's answer to a flow opened from a forward's socket fd: reason 0 when it took the flow,
// else the close reason (2 refused: not a published udp resource; 3 too many flows; 4 the target
// failed). Calling side; one hook per call, replaced by the next; cb null removes it.
typedef void (*qix_call_udp_answer_cb)(qix_call *call, int fd, int reason, void *arg);
void qix_call_on_udp_answer(qix_call *call, qix_call_udp_answer_cb cb, void *arg);
void qix_node_udp_forget_v(qix_node *node, void *key); // the TUN flow ended, on every call

// ---- media streams ------------------------------------------------------------------------
// The stream id, or 0 with *err: -3 (the call is not up, or the stream could not be opened),
// -8 (too many streams), -6 (no memory). err may be null.
uint32_t qix_call_media_open(qix_call *call, const qix_media_stream_desc *desc, int *err);
// flags bit 0: key frame; capture_ms: monotonic ms the frame was taken, 0 for now. 0, -3 ended,
// -2 no such stream, -5 too long, -6 no memory.
int qix_call_media_send(qix_call *call, uint32_t stream, uint32_t flags, const uint8_t *data,
                        size_t len, int64_t capture_ms);
int qix_call_media_get_stats(qix_call *call, uint32_t stream, qix_media_stats *out); // 0, -2, -3
int qix_call_media_close(qix_call *call, uint32_t stream);                           // 0, -2, -3

// ---- control messages -----------------------------------------------------------------------
// data is JSON text or null ("{}"). 0, or -1 (ended, tunnel not ready, all 4 request slots
// taken, or the message does not fit one control unit). The callback runs once with the
// matching reply; a request that is never answered keeps its slot until the call ends.
int qix_call_ctl_request(qix_call *call, const char *type, const char *data, qix_call_ctl_cb cb,
                         void *arg);
int qix_call_ctl_event(qix_call *call, const char *type, const char *data);
// Answers the request doc (its "id"); error and data may be null. 0, or -1.
int qix_call_ctl_reply(qix_call *call, const char *type, const qix_json_doc *request,
                       const char *status, const char *error, const char *data);

// ---- reverse mappings -------------------------------------------------------------------------
// Asks the peer to listen on bind:port and to forward what arrives back to target_host:
// target_port as seen from this side. 0 (done runs exactly once later, also when no reply comes
// or the call ends first), or -1 (done is not called).
int qix_call_reverse(qix_call *call, const char *bind, uint32_t port, const char *target_host,
                     uint16_t target_port, int udp, qix_call_reverse_cb done, void *arg);
void qix_call_reverse_close(qix_call *call, uint32_t listen_id);
// Closes the peers' mappings that the access policy no longer allows.
void qix_node_reverse_recheck(qix_node *node);

// ---- direct connections with a pre-shared key -------------------------------------------------
// addr is "host:port", "[IPv6-address]:port" ([::] takes IPv4 too) or a bare port (all IPv4
// addresses); policy decides what the sessions may reach (null: nothing). Null on failure.
qix_direct *qix_direct_listen(qix_node *node, const char *addr, const uint8_t key[32],
                              qix_policy *policy);
void qix_direct_close(qix_direct *d); // ends its sessions with "closed"; null ignored
qix_call *qix_direct_connect(qix_node *node, const struct sockaddr *addr, const uint8_t key[32]);
// "host:port" (split at the last colon; an empty host is 0.0.0.0) or "[IPv6-address]:port" to a
// socket address: a name gives its first IPv4 address, else its first IPv6 one. A host with a
// colon outside brackets, and port 0, give -1. 0, or -1.
int qix_direct_resolve(const char *text, struct sockaddr_storage *out);
// Whether this computer has a way to that IPv6 address (IPv4 always passes): 0, or -1 with errno
// (no IPv6 here, or no route to it).
int qix_direct_route(const struct sockaddr_storage *to);
// The key from base64url text, else from the key file at path. 0, or -1 (logged).
int qix_direct_psk(const char *text, const char *path, uint8_t key[32]);
// The same without logging: on -1 why holds the reason (the file missing or unreadable, readable
// by others, or not a key), for the user who gave it.
constexpr size_t QIX_DIRECT_WHY_MAX = 1200;
int qix_direct_psk_why(const char *text, const char *path, uint8_t key[32], char *why,
                       size_t why_size);
void qix_direct_genpsk(char out[QIX_DIRECT_KEY_TEXT]);
