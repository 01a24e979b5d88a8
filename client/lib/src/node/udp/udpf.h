// UDP forwarding: the UDP flows of one call.
//
// On the caller, datagrams that local clients send to a UDP forward's socket (or that the TUN
// engine hands over) open flows towards a target on the callee's side; on the callee,
// datagrams on a reverse UDP listener open flows towards a target registered on the caller.
// The far end keeps one connected UDP socket per flow, checks the target, and sends replies
// back under the flow's id.
//
// Frame (one AnLiu frame on the tag-2 frame stream, or one relay unit), little-endian:
//   u32 flow id (odd: opened by the caller, even: by the callee), u8 flags,
//   flags 1: u8 host length (1..255), host (no NUL), u16 port (nonzero)
//   flags 2: u32 reverse map id
//   then the datagram (0..65000 bytes)
// The opener sends the target (or map id) in every frame until the far end confirms the flow.
// Control unit (a tunnel application unit of type 6): u8 kind, u32 flow id[, u8 reason];
// kind 1 confirm, kind 2 close.
//
// Everything runs on the call's loop thread. The `udp_io` callbacks never free the forwarder:
// the call frees it from its own deferred free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct qix_loop;
struct qix_call;
struct qix_policy;
struct qix_udpf;
struct anl_conn;
struct anl_stream;
struct anl_stream_opt;

// ---- protocol constants ------------------------------------------------------------------
constexpr int32_t QIX_UDPF_TAG = 2;              // the AnLiu stream tag
constexpr int32_t QIX_UDPF_PRIORITY = 1;
constexpr int32_t QIX_UDPF_WINDOW = 512;         // frames
constexpr size_t QIX_UDPF_DGRAM_MAX = 65000;     // payload of one frame
constexpr size_t QIX_UDPF_HDR = 5;               // id, flags
constexpr size_t QIX_UDPF_FRAME_MAX = QIX_UDPF_HDR + 1 + 255 + 2 + 4 + QIX_UDPF_DGRAM_MAX;
constexpr size_t QIX_UDPF_LONG_FRAME = 1150;     // frames above this count as long
constexpr int QIX_UDPF_FLOWS_PER_LISTENER = 256;
constexpr int QIX_UDPF_FLOWS_MAX = 1024;
constexpr int QIX_UDPF_REV_MAX = 16;
constexpr int QIX_UDPF_HOST_MAX = 255;
constexpr uint32_t QIX_UDPF_COUNTER_MAX = 2147483646; // the id counter restarts at 1 after it
constexpr int64_t QIX_UDPF_IDLE_MS = 60000;
constexpr size_t QIX_UDPF_WS_BACKLOG_MAX = 262144;

enum { QIX_UDPF_TARGET = 1, QIX_UDPF_MAP = 2 }; // frame flags
enum { QIX_UDPF_CONFIRM = 1, QIX_UDPF_CLOSE = 2 }; // control unit kinds
// Close reasons.
enum {
    QIX_UDPF_CLOSED = 1,  // idle, unknown or stale id, evicted, forgotten
    QIX_UDPF_REFUSED = 2, // not a published UDP resource, no such map, UDP not allowed
    QIX_UDPF_TOO_MANY = 3,
    QIX_UDPF_TARGET_FAILED = 4,
};

// ---- tables and records -------------------------------------------------------------------
// The call's table; each slot gets the call first. Null slots are skipped (u_allowed: allowed).
struct udp_io {
    int (*u_unit)(qix_call *call, const uint8_t *unit, size_t len);     // a control unit
    int (*u_ws_write)(qix_call *call, const uint8_t *frame, size_t len); // negative on failure
    size_t (*u_ws_backlog)(qix_call *call);                              // bytes on the relay
    void (*m_kick)(qix_call *call);                                      // flush AnLiu soon
    int (*u_allowed)(qix_call *call); // nonzero: this call may carry UDP forwarding at all
    // The far end's answer to a flow this side opened from listening socket fd (-2 for TUN
    // flows): 0 when it confirmed the flow (its first confirm), else the close reason (2, 3,
    // 4) of a flow it refused or could not open. Must not free the forwarder.
    void (*u_answer)(qix_call *call, int fd, int reason);
};

struct qix_udpf_stats {
    uint32_t flows;
    uint64_t frames_out, frames_in, bytes_out, bytes_in, drops, long_frames, refusals;
};

// A TUN flow's way back: the datagram the target answered.
typedef void (*qix_udpf_deliver_fn)(void *key, const uint8_t *data, size_t len);

// ---- the forwarder ----------------------------------------------------------------------------
// conn is null over the WebSocket relay. policy decides (on the callee) which targets a flow may
// reach; null refuses every flow there. The table is copied. Null when memory runs out.
qix_udpf *qix_udpf_new(qix_loop *loop, anl_conn *conn, int caller, qix_policy *policy,
                       const udp_io *io, qix_call *call);
// Frees every flow (closing peer sockets, cancelling look-ups) without sending close units.
void qix_udpf_free(qix_udpf *f);

// Datagrams of local clients. Each returns 0 when sent, or -1 (counted as a drop):
//   send:     caller; from a UDP forward's socket fd and the client's address, to host:port
//   send_v:   caller; from the TUN engine, keyed by its flow key, answers through deliver
//   send_rev: callee; from a reverse UDP listener fd, towards the caller's map id
int qix_udpf_send(qix_udpf *f, int fd, const struct sockaddr *src, socklen_t src_len,
                  const char *host, uint16_t port, const uint8_t *data, size_t len);
int qix_udpf_send_v(qix_udpf *f, void *key, qix_udpf_deliver_fn deliver, const char *host,
                    uint16_t port, const uint8_t *data, size_t len);
int qix_udpf_send_rev(qix_udpf *f, int fd, const struct sockaddr *src, socklen_t src_len,
                      uint32_t map_id, const uint8_t *data, size_t len);
void qix_udpf_forget_v(qix_udpf *f, void *key); // drops that TUN flow (close reason 1)
void qix_udpf_forget_fd(qix_udpf *f, int fd);   // drops the listener's flows; fd stays open

// Reverse maps on the caller: the targets the callee's flows may reach. 0, or -1 (callee, 16
// present, host empty or longer than 255 characters).
int qix_udpf_rev_add(qix_udpf *f, uint32_t map_id, const char *host, uint16_t port);
void qix_udpf_rev_del(qix_udpf *f, uint32_t map_id); // also drops the flows that used it

// The AnLiu stream.
void qix_udpf_prepare(qix_udpf *f); // caller: open the stream now
// Callee: takes a frame stream the caller opened (none held yet, window <= 512); 0, or -1.
int qix_udpf_accept(qix_udpf *f, anl_stream *s, anl_stream_opt *opt);
int qix_udpf_is_stream(const qix_udpf *f, const anl_stream *s);
void qix_udpf_drain(qix_udpf *f, anl_stream *s); // every waiting frame; forgets a closed stream

// Received frames and control units.
void qix_udpf_ws_input(qix_udpf *f, const uint8_t *frame, size_t len);
void qix_udpf_unit_input(qix_udpf *f, const uint8_t *unit, size_t len);

void qix_udpf_get_stats(const qix_udpf *f, qix_udpf_stats *out); // zeros for null
// The live flows of one forward: those this side opened from listening socket fd (when fd >= 0)
// and those the peer opened towards reverse map map_id (when not 0). 0 for null.
int qix_udpf_flows_of(const qix_udpf *f, int fd, uint32_t map_id);

// ---- parsing (exposed for tests and fuzzing) ----------------------------------------------------
struct qix_udpf_frame {
    uint32_t id;
    uint8_t flags;
    char host[QIX_UDPF_HOST_MAX + 1]; // flags 1
    uint16_t port;                     // flags 1
    uint32_t map_id;                   // flags 2
    const uint8_t *data;
    size_t len;
};
// 0, or -1 when the frame is malformed (short, unknown flags, bad host, too long a datagram).
int qix_udpf_frame_parse(const uint8_t *p, size_t n, qix_udpf_frame *out);
