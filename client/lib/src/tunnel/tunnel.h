// The tunnel: many TCP connections (sub-connections) carried over one call.
//
// The call moves two kinds of unit through its `tun_io` table and feeds received units back:
//   control unit: u8 type, u16 payload length (<= 16384), payload (a byte stream; types below)
//   data unit:    u32 id, 0..16384 payload bytes (boundaries kept; exactly 4 bytes is FIN)
// All integers little-endian. The opener speaks SOCKS5 (no authentication, CONNECT only) inside
// each sub-connection; the far side checks the target, resolves, connects and replies.
//
// Flow control: each side may send on an id only as much as the credit its peer granted; the
// receiver's window starts at 256 KiB and doubles up to 4 MiB while the local side keeps up and
// the windows of all sub-connections stay within 64 MiB together. A sub-connection ends when one
// of its ends closes, resets or is found dead (tunnel_gone.cpp), never for making no progress.
// Reading pauses while the call's transport holds more than 1 MiB. Rate groups and a shared
// byte budget limit forwards that ask for it.
//
// Everything runs on the call's loop thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "platform/resolve.h"

struct qix_loop;
struct qix_policy;
struct qix_json_doc;
struct qix_call;
struct qix_tunnel;

// ---- protocol constants -----------------------------------------------------------------------
constexpr uint32_t QIX_TUN_UNIT_MAX = 16384;        // payload bytes of one unit
constexpr uint32_t QIX_TUN_READ_MAX = 4 * QIX_TUN_UNIT_MAX; // bytes of one local read at most
constexpr uint32_t QIX_TUN_CTRL_HDR = 3;            // type, length
constexpr uint32_t QIX_TUN_DATA_HDR = 4;            // id
constexpr uint32_t QIX_TUN_INIT_WINDOW = 262144;    // bytes
constexpr uint32_t QIX_TUN_MAX_WINDOW = 4194304;    // bytes
constexpr int QIX_TUN_MAX_SUBLINKS = 128;           // peer-opened sub-connections at once
constexpr uint32_t QIX_TUN_ID_LIMIT = 2147483632;   // no own id above this
constexpr uint32_t QIX_TUN_SOCKS_BUF = 600;         // bytes of SOCKS5 exchange kept
constexpr int QIX_TUN_MAX_GROUPS = 16;
constexpr int QIX_TUN_MAX_REV = 16;
constexpr int QIX_TUN_HOST_MAX = 255;
constexpr int QIX_TUN_MAX_ADDRS = 8;
constexpr int QIX_TUN_HELLO_MIN_WINDOW = 4096;
constexpr int QIX_TUN_HELLO_MAX_WINDOW = 16777216;
constexpr int QIX_TUN_HELLO_MAX_SUBLINKS = 4096;
constexpr int QIX_TUN_JSON_TOKENS = 512;

enum {
    QIX_TUN_CTRL_JSON = 1,   // hello or a call control message
    QIX_TUN_CTRL_CREDIT = 2, // u32 id, u32 bytes
    QIX_TUN_CTRL_CLOSE = 3,  // u32 id, u8 reason
    QIX_TUN_UNIT_APP = 4,    // application units, handed to tun_unit
    QIX_TUN_UNIT_MEDIA = 5,
    QIX_TUN_UNIT_UDP = 6,
};

// Reasons of a close unit.
enum { QIX_TUN_CLOSE_LOCAL = 1, QIX_TUN_CLOSE_PROTOCOL = 2, QIX_TUN_CLOSE_RESOURCES = 3 };

// SOCKS5 reply codes (REP).
enum {
    QIX_SOCKS_OK = 0,
    QIX_SOCKS_FAILURE = 1,
    QIX_SOCKS_NOT_ALLOWED = 2,
    QIX_SOCKS_NET_UNREACH = 3,
    QIX_SOCKS_HOST_UNREACH = 4,
    QIX_SOCKS_REFUSED = 5,
    QIX_SOCKS_TTL_EXPIRED = 6,
    QIX_SOCKS_BAD_COMMAND = 7,
    QIX_SOCKS_BAD_ATYP = 8,
};

// States of a sub-connection.
enum {
    QIX_SUB_GREETING = 0,       // far side: waiting for the SOCKS5 greeting
    QIX_SUB_REQUEST = 1,        // far side: waiting for the request
    QIX_SUB_RESOLVING = 2,      // far side: resolving the target name
    QIX_SUB_CONNECTING = 3,     // far side: connecting to the target
    QIX_SUB_OPEN = 4,           // both: bytes flow both ways
    QIX_SUB_REPLY_WAIT = 5,     // opener: waiting for the far side's replies
    QIX_SUB_LOCAL_GREETING = 6, // opener (-D): reading the local client's greeting
    QIX_SUB_PLACE_WAIT = 7,     // opener: refused for want of a place, its open sent again soon
};

// ---- tables and records -------------------------------------------------------------------------

struct qix_sublink_stats {
    uint64_t bytes_up;          // local side to tunnel
    uint64_t bytes_down;        // tunnel to local side
    uint32_t ms_established;    // opening to the SOCKS success reply; 4294967295 when none
    uint32_t ms_first_byte;     // opening to the first byte written locally; 4294967295 when none
    const char *reason;         // valid during the callback only
    const char *target;         // the request's target as logged ("" unknown); the same
};

// The call's table. Callbacks may free sub-connections (closing them through the tunnel) but
// never the tunnel itself; the call frees it later from its own timer.
struct tun_io {
    int (*tun_write_ctrl)(qix_call *call, const uint8_t *unit, size_t len); // negative on failure
    int (*tun_write_data)(qix_call *call, const uint8_t *unit, size_t len); // negative on failure
    size_t (*tun_backlog)(qix_call *call);                                  // bytes queued
    void (*tun_ready)(qix_call *call);                                      // both hellos exchanged
    void (*tun_control)(qix_call *call, const qix_json_doc *doc);           // non-hello JSON
    void (*tun_broken)(qix_call *call, const char *reason);
    void (*tun_unit)(qix_call *call, int type, const uint8_t *payload, size_t len);
    int (*tun_target_ok)(qix_call *call, const char *host, uint16_t port, qix_tunnel *t);
    void (*tun_sublink_done)(qix_call *call, uint32_t id, const qix_sublink_stats *stats);
    int (*tun_silent)(qix_call *call); // 1 while the peer does not answer; null: it always does
};

// A virtual endpoint (a connection of the user-space TCP/IP engine), one context per
// sub-connection. v_ready never calls back into the tunnel; the other slots may close any
// virtual sub-connection (qix_tunnel_vclose) or free the whole tunnel, and the tunnel checks
// what survived after each call. After v_closed the context is not used again.
struct qix_tunnel_vops {
    int (*v_read)(void *ctx, uint8_t *buf, size_t max);        // > 0 bytes, 0 end, < 0 none now
    int (*v_write)(void *ctx, const uint8_t *data, size_t len); // taken, 0 full, < 0 failure
    int (*v_ready)(void *ctx);                                  // 1 readable, 2 writable
    void (*v_shutdown)(void *ctx);                              // peer done, all written
    void (*v_closed)(void *ctx, int abort);
};

// A byte allowance shared by tunnels; owned outside them and never freed by a tunnel. While
// bytes remain, forwarded bytes are taken from them; once spent, the throttle rate applies.
struct qix_tunnel_budget {
    int64_t remaining;        // bytes at full speed
    int64_t throttle_rate;    // bytes per second once spent
    double throttle_tokens;
    int64_t throttle_last_ms; // monotonic; 0 before the first refill
    uint32_t notify;          // set: call notify_cb once at the next byte moved, and clear
    void (*notify_cb)(void *arg);
    void *notify_arg;
};

// ---- the tunnel ---------------------------------------------------------------------------------

// Null when memory runs out. caller: 1 on the calling side (odd ids), 0 on the callee (even).
// The table is copied; policy may be null (every target refused on the callee).
qix_tunnel *qix_tunnel_new(qix_loop *loop, int caller, const tun_io *io, qix_call *call,
                           qix_policy *policy);
// Closes every sub-connection with "session_ended" (abort) and frees the tunnel. Null ignored.
void qix_tunnel_free(qix_tunnel *t);
// As qix_tunnel_free, for a tunnel its session replaces: each local socket gets the bytes that
// arrived for it first, and one whose reply arrived whole ends normally (tunnel_handover.cpp).
void qix_tunnel_free_handing_over(qix_tunnel *t);
void qix_tunnel_tails_free(qix_loop *loop); // what is still handed over on this loop ends (stop)
void qix_tunnel_start(qix_tunnel *t); // sends this side's hello once
int qix_tunnel_is_ready(const qix_tunnel *t);

// Received units. 0, or -1 once the tunnel is broken.
int qix_tunnel_input_ctrl(qix_tunnel *t, const uint8_t *bytes, size_t len);
int qix_tunnel_input_data(qix_tunnel *t, const uint8_t *unit, size_t len);

// Opens a sub-connection towards host:port as seen from the peer; returns its id, or -1 (the
// socket then stays the caller's). local_socks: the socket is a SOCKS5 client (-D) whose own
// request names the target. group: 0 for none, else the rate group joined (created at rate
// bytes per second when absent; every open sets the group's rate).
int qix_tunnel_open(qix_tunnel *t, int fd, int local_socks, const char *host, uint16_t port);
int qix_tunnel_open_rated(qix_tunnel *t, int fd, int local_socks, const char *host,
                              uint16_t port, uint32_t group, uint32_t rate);
int qix_tunnel_open_v(qix_tunnel *t, const qix_tunnel_vops *ops, void *ctx, const char *host,
                          uint16_t port);
// The virtual side's readiness may have changed: poll the virtual sub-connections soon.
void qix_tunnel_vkick(qix_tunnel *t, uint32_t id);
// The virtual side closes: abort resets, else the peer gets the end of stream. v_closed is not
// called for this id.
void qix_tunnel_vclose(qix_tunnel *t, uint32_t id, int abort);

// A control unit of type 1 with this JSON text; the write result, or -1 when broken or longer
// than 16384 bytes.
int qix_tunnel_control(qix_tunnel *t, const char *json, size_t len);
// Writes and sends {"v":1,"type":..,["id":..,]["reply_to":..,"status":..,["error":..,]]"data":..}
// with every text escaped; data is JSON text, "{}" when null. The write result, or -1 (also
// when data is not exactly one JSON value or the message would not parse at the peer: too
// deep, too many tokens, too long).
int qix_tunnel_ctl_send(qix_tunnel *t, const char *type, const char *id, const char *reply_to,
                        const char *status, const char *error, const char *data);
// An application unit (types 4..6) once both hellos are in; the write result, or -1.
int qix_tunnel_unit_send(qix_tunnel *t, int type, const uint8_t *payload, size_t len);

void qix_tunnel_kick(qix_tunnel *t); // the transport drained: resume a paused tunnel
int qix_tunnel_count(const qix_tunnel *t);
// Sub-connections this side may still open now: the peer's limit (written to *max) less those
// open, the peer's own included; 0 when full.
int qix_tunnel_places(const qix_tunnel *t, int *max);

// Reverse forwards registered on the caller: the only targets a peer-opened sub-connection may
// reach there. 0, or -1 when 16 are registered or the host is longer than 255 characters.
int qix_tunnel_rev_add(qix_tunnel *t, uint32_t id, const char *host, uint16_t port);
void qix_tunnel_rev_del(qix_tunnel *t, uint32_t id);

int qix_tunnel_group_count(const qix_tunnel *t, uint32_t group);
// Resets every sub-connection of the group with this reason; returns how many.
int qix_tunnel_group_reset(qix_tunnel *t, uint32_t group, const char *reason);
// Resets one sub-connection (reason: its end reason); 1 when there was one, else 0.
int qix_tunnel_sub_reset(qix_tunnel *t, uint32_t id, const char *reason);
void qix_tunnel_set_budget(qix_tunnel *t, qix_tunnel_budget *budget);
void qix_tunnel_local_bytes(const qix_tunnel *t, uint64_t *up, uint64_t *down);

void qix_tunnel_dump(const qix_tunnel *t); // a diagnostic listing on standard error

// The SOCKS5 reply code for a connect error number.
int qix_socks_rep_for_errno(int err);

// Test seam: how the far side reaches its targets. connect starts a non-blocking connect and
// returns its socket, or -1 with *rep the SOCKS5 reply for the failure; resolve and cancel keep
// the contract of qix_resolve_start and qix_resolve_cancel (the callback runs later, on the
// loop). The table is copied; null, or a null slot, stands for the system's (resolve and cancel
// only as a pair). Set it while no tunnel exists.
struct qix_tunnel_far_fns {
    int (*connect)(const sockaddr *sa, socklen_t len, int *rep);
    qix_resolve_job *(*resolve)(qix_loop *loop, const char *host, uint16_t port, int hint,
                                qix_resolve_cb cb, void *arg);
    void (*cancel)(qix_resolve_job *job);
};
void qix_tunnel_set_far_fns(const qix_tunnel_far_fns *fns);
