// AnLiu: the reliable, encrypted transport a call runs over UDP-sized datagrams.
//
// One anl_conn is one end of one conversation. It owns no socket, timer or thread: the owner
// hands it the clock (anl_update, anl_check), every received datagram (anl_input), and gets
// every sealed datagram back through the output callback. Time is an unsigned 32-bit
// millisecond clock compared by signed difference; rates are bytes per second, gains 1/256.
//
// Calling order: anl_config_default, overrides, anl_create, anl_setoutput, anl_set_accept;
// then on every timer anl_update(now) and re-arm at anl_check(now); anl_input for every
// datagram of the conversation; anl_release at the end. Callbacks run synchronously inside
// anl_update, anl_flush, anl_input and the stream calls; they must not release the connection.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- wire constants --------------------------------------------------------------------------
constexpr uint32_t ANL_HDR = 23;          // tag 12, conv 4, type 1, send time 2, packet number 4
constexpr uint32_t ANL_TAG = 12;
constexpr uint32_t ANL_OVERHEAD = 35;     // budget per datagram: payload_mtu = mtu - 35
constexpr uint32_t ANL_MTU_MIN = 106, ANL_MTU_MAX = 65535;
constexpr uint8_t ANL_TYPE_PLAIN = 0x40, ANL_TYPE_PADDED = 0x41;
constexpr uint32_t ANL_VARINT_MAX = (1u << 21) - 1; // 3-byte LEB128
constexpr uint32_t ANL_SID_LIMIT = 1u << 25;        // stream ids stay below
constexpr uint32_t ANL_OPEN_REC = 5;                // open record: flags u8, window u16, tag u16
constexpr uint32_t ANL_REPORT_LEN = 22;             // receiver report payload
constexpr uint32_t ANL_MAX_STREAMS = 64;
constexpr uint32_t ANL_MAX_ACKIDS = 128;  // ids waiting for a close acknowledgement (code 3)
constexpr uint32_t ANL_MAX_CLOSING = 128; // closing table entries
constexpr uint32_t ANL_MAX_WINDOW = 32768;
constexpr uint32_t ANL_SEG_OVH = 34;      // per-segment overhead counted in byte figures

// Segment kinds (bits 7-6 of the segment header).
enum { ANL_SEG_DATA = 0, ANL_SEG_ACK = 1, ANL_SEG_FWD = 2, ANL_SEG_CTRL = 3 };
// Control codes.
enum {
    ANL_CTL_REPAIR = 1, // forward error correction repair symbol
    ANL_CTL_OPEN = 2,   // stream announcement (open record)
    ANL_CTL_GONE = 3,   // id not open here: close acknowledgement or refusal
    ANL_CTL_REPORT = 4, // receiver report
    ANL_CTL_SKIP = 5,   // frame-stream receiver skipped to seq
    ANL_CTL_ECHO = 6,   // time echo
    ANL_CTL_CLOSE = 7,  // the sender closed the stream
};

// Error codes of the whole transport (0 or a positive count is success).
enum {
    ANL_EINVAL = -1,    // bad argument, or the operation does not apply
    ANL_EKIND = -3,     // wrong stream kind for the call, or a frame refused
    ANL_EAGAIN = -4,    // nothing to read yet
    ANL_ESMALL = -5,    // caller's buffer too small for the next message
    ANL_ETOOBIG = -6,   // message too large for the window or the segment count
    ANL_EKEYWAIT = -7,  // frame refused until a key frame
    ANL_EAUTH = -8,     // datagram failed authentication
    ANL_ECONV = -9,     // datagram for another conversation
    ANL_EMALFORMED = -10,
    ANL_ENOMEM = -11,
    ANL_ECLOSED = -13,  // stream closed
    ANL_ESTALE = -14,   // datagram too old
    ANL_EDEAD = -15,    // connection dead
    ANL_ESTREAMS = -16, // too many streams
    ANL_EREPLAY = -17,  // replayed datagram
    ANL_EIDS = -18,     // stream ids exhausted
};

struct anl_conn;
struct anl_stream;

// ---- configuration ---------------------------------------------------------------------------
// Filled by anl_config_default, read once by anl_create, not kept. anl_create fails on: conv 0,
// role > 1, mtu outside 106..65535, max_pad > 255, max_age > 30000, a window above 32768 or
// negative, alloc without free or the reverse. Everything else is clamped (see anl_create).
struct anl_config {
    uint8_t key[32];   // session key, the same on both ends
    uint32_t role;     // 0 or 1; the two ends differ
    uint32_t mtu;      // largest datagram
    uint32_t max_pad;  // 0..255; 0 pads only datagrams asked to be padded, up to 16 bytes
    void (*random)(void *user, uint8_t *buf, size_t len); // optional; user is anl_create's
    void *(*alloc)(void *hook_user, size_t size);         // set together with free, or neither
    void (*free)(void *hook_user, void *ptr);
    void *hook_user;
    int32_t interval;        // ms between flushes, 1..5000
    uint32_t initial_window; // packets
    int32_t dead_link;       // transmissions of one segment that kill the connection
    int32_t max_age;         // ms a datagram may lag behind the newest one
    int32_t keepalive;       // ms of silence before an empty datagram; 0 off
    int32_t idle_timeout;    // ms without an accepted datagram before death; 0 never
    int32_t pace_override;   // bytes/s cap on the pacing rate; 0 none
    int32_t quantum;         // bytes of pacing credit a flush may bank
    int32_t send_window;     // segments, default stream
    int32_t recv_window;     // segments, default stream
    int32_t rate;            // bytes/s fixed ceiling of the pacing rate; 0 none
};

// ---- stream options ---------------------------------------------------------------------------
struct anl_stream_opt {
    int32_t kind;           // 0 message stream, 1 frame stream
    int32_t tag;            // 0..65535, the application's label, sent to the peer
    int32_t priority;       // 0 (most urgent) .. 3
    int32_t send_window;    // segments, 1..32768
    int32_t recv_window;    // segments, 1..32768
    int32_t stream_mode;    // kind 0: 1 = byte chunks without message boundaries
    int32_t flush_now;      // flush after every send
    int32_t fec;            // 0 off, -1 automatic per frame (frame streams), > 0 on
    int32_t fec_ratio;      // percent of repairs, 0 adaptive; at most 100
    int32_t latency_budget; // ms
    int32_t latency_factor; // 0..16, frame streams only
    int32_t frame_max_age;  // ms
    int32_t queue_limit;    // bytes
    int32_t key_gating;
    int32_t skip_wait;      // ms, -1 = 60% of frame_max_age
    int32_t recv_gating;
    int32_t reports;        // send receiver reports
};

// ---- statistics ---------------------------------------------------------------------------------
struct anl_stats {
    uint32_t srtt, rttvar, rto, cwnd, inflight, bw, bw_sample_flag, since_mark, min_rtt;
    int32_t cc;
    uint32_t retrans, pace, target_rate, rcv_bytes;
    uint64_t tx, rx, authfail, stale, replayed;
    uint32_t shared_mode, streams, closing;
    uint32_t rtt_age; // ms since the latest round-trip sample; UINT32_MAX before the first
};

// The nine values of a receiver report, as received or as made (16-bit fields widened).
struct anl_report {
    uint32_t jitter, qdelay_avg, qdelay_max, fdelay_avg, fdelay_max, frames, skipped, rebuilt;
    uint32_t rx_bytes, peer_time;
};

struct anl_stream_stats {
    uint32_t state;   // 0 open and unknown to the peer, 1 open and known, 2 closed
    uint32_t waitsnd; // segments queued plus in flight
    uint32_t backlog; // bytes
    uint32_t rmt_wnd, retrans, frames_dropped, frames_skipped, fec_rebuilt, fec_pct;
    uint32_t frames_gated;
    uint32_t own_valid, own_age;   // the last report this end made
    uint32_t own[9];
    uint32_t peer_valid, peer_age; // the peer's last report
    uint32_t peer[9];
};

// ---- callbacks (all get anl_create's user last) --------------------------------------------------
// Once per sealed datagram, inside the flush; the buffer is reused after the call (a lent one
// is the owner's: see anl_set_lender).
typedef int (*anl_output_cb)(const uint8_t *data, int len, anl_conn *conn, void *user);
// The peer opened a stream: >= 0 accepts (opt may be changed), < 0 refuses.
typedef int (*anl_accept_cb)(anl_conn *conn, anl_stream *stream, anl_stream_opt *opt, void *user);
// The recommended send rate moved by more than 5%; count = rate reports computed before.
typedef void (*anl_rate_cb)(anl_conn *conn, uint32_t rate, void *user, uint32_t count);
// A receiver report of the peer arrived for stream.
typedef void (*anl_report_cb)(anl_conn *conn, anl_stream *stream, const anl_report *report, void *user);

// ---- connection ---------------------------------------------------------------------------------
void anl_config_default(anl_config *cfg, uint32_t role);
anl_conn *anl_create(uint32_t conv, const anl_config *cfg, void *user); // null on any failure
void anl_release(anl_conn *conn);                                       // null ignored
void anl_setoutput(anl_conn *conn, anl_output_cb output);
// Sealing by the sender: with it on, the output callback gets each datagram whole but unsealed
// (its clear header written, its body in the clear); whoever sends it seals it first with
// anl_seal_many and a copy of the sending direction's keys (anl_seal_key_get), on any thread,
// so that sealing can leave the connection's thread. Off by default.
struct anl_seal_key {
    uint8_t pkt[32];
    uint8_t mac[16];
};
void anl_set_seal_by_sender(anl_conn *conn, int on);
// Lent buffers, with sealing by the sender: the transport asks lend(conn, size, nullptr, user)
// for a buffer of size (its mtu) bytes when it starts a datagram and builds the datagram there,
// so that the owner can send it from where it lies. A lent buffer that is filled goes to the
// output callback, and from then on the owner's again; one that is not (nothing was written, or
// the connection is released: its bytes are wiped first) comes back as lend(conn, 0, buf, user),
// whose result is ignored. A null result leaves the datagram in the transport's own buffer.
typedef uint8_t *(*anl_lend_cb)(anl_conn *conn, uint32_t size, uint8_t *back, void *user);
void anl_set_lender(anl_conn *conn, anl_lend_cb lend);
void anl_seal_key_get(const anl_conn *conn, anl_seal_key *key);
// Seals n datagrams in place, as the connection would have (eight at a time side by side):
// bufs[i] holds lens[i] bytes.
void anl_seal_many(const anl_seal_key *key, uint32_t n, uint8_t *const bufs[], const uint32_t lens[]);
// Opening off the connection's thread, the mirror of sealing by the sender: a copy of the
// receiving direction's keys (anl_open_key_get) opens datagrams in place on any thread with
// anl_open_many, and the connection takes each opened one with anl_input_opened. ok[i] is 1
// when datagram i was authentic (bufs[i] then holds its plaintext), else 0 with bufs[i] as it
// was (a length outside 23..65535 is left alone).
void anl_open_key_get(const anl_conn *conn, anl_seal_key *key);
void anl_open_many(const anl_seal_key *key, uint32_t n, uint8_t *const bufs[], const uint32_t lens[],
                   uint8_t ok[]);
// Batched input, for an owner that reads datagrams in batches and calls anl_flush after each
// batch: input then leaves the answer to data (an acknowledgement) and the flush that an
// acknowledgement starts to that anl_flush, unless max_dgrams datagrams with data came since the
// last answer. Off (0) by default: every second datagram with data is answered at once.
void anl_set_batched_input(anl_conn *conn, uint32_t max_dgrams);
void anl_set_accept(anl_conn *conn, anl_accept_cb accept);
void anl_set_report_callback(anl_conn *conn, anl_report_cb cb);
void anl_set_rate_callback(anl_conn *conn, anl_rate_cb cb); // also forgets the last rate reported
void anl_update(anl_conn *conn, uint32_t now);
uint32_t anl_check(const anl_conn *conn, uint32_t now); // clock value of the next anl_update
// For an owner that sleeps while nothing happens: anl_check while the connection has work within
// an interval (data queued, in flight or held out of order, acknowledgements, control or closes
// owed to the peer, a blocked pacer, a stream with forward error correction, the controller
// probing the round-trip time or judging a shared path); once it is quiet, the next deadline
// instead (the keepalive, the idle time-out, the closing table), at most 10 s ahead. Anything
// the owner writes or feeds afterwards needs a fresh look (new data is due at once).
uint32_t anl_next_wake(const anl_conn *conn, uint32_t now);
void anl_flush(anl_conn *conn);
int anl_state(const anl_conn *conn); // 0 alive, -1 dead (also for null)
// The datagrams now take another path, the old one having failed: the estimates of the old path
// are dropped (round-trip time, congestion window and pacing restart as on a new connection),
// everything in flight is resent at once under the new pacing, and transmissions on the old path
// no longer count toward the dead-link limit. Null ignored.
void anl_path_changed(anl_conn *conn);
// One empty datagram (header and padding, authenticated like every other) now, as the
// keep-alive would send it: an owner whose own address changed shows the peer where it is now.
// Nothing from a dead connection, one not started, or one without output. Null ignored.
void anl_keepalive_now(anl_conn *conn);
int anl_get_stats(const anl_conn *conn, anl_stats *stats); // 0, or -1 for a null argument

// 0 when accepted (some segments may have been ignored); -1 null argument, -8 authentication,
// -9 another conversation, -10 malformed, -14 too old, -17 replayed. data is not modified.
int anl_input(anl_conn *conn, const uint8_t *data, long len);
// anl_input for a datagram that anl_open_many opened with this connection's keys.
int anl_input_opened(anl_conn *conn, const uint8_t *plain, long len);
// conv of a datagram before any key is known: 0, -1 null argument, -10 length outside 23..65535.
int anl_peek_conv(const uint8_t *data, long len, uint32_t *conv);

// ---- streams ------------------------------------------------------------------------------------
void anl_stream_opt_default(anl_stream_opt *opt, int kind);
// err: 0, -1 bad argument or options, -15 dead, -16 too many streams, -18 ids exhausted,
// -11 no memory; err may be null.
anl_stream *anl_stream_open(anl_conn *conn, const anl_stream_opt *opt, int *err);
// 0, or -1 for null, the default stream, or a stream inside its accept callback (refuse it
// instead); s is gone after.
int anl_stream_close(anl_stream *s);
anl_stream *anl_default_stream(anl_conn *conn);
// 0, or -1 bad argument, -15 dead, -3 frame stream, -13 not open, -6 too large, -11 no memory.
// A refused send leaves the stream as it was.
int anl_stream_send(anl_stream *s, const void *data, long len);
// Bytes of the next message, or -1, -3, -4 nothing yet, -5 buffer too small, -13 closed.
int anl_stream_recv(anl_stream *s, void *buf, long cap);
int anl_stream_peeksize(const anl_stream *s); // size of the next message, or -1, -4, -13
int anl_readable(anl_conn *conn, anl_stream **out, int max); // streams to read or closed
int anl_stream_waitsnd(const anl_stream *s); // segments queued + in flight, -1 for null
int anl_stream_queued(const anl_stream *s);  // segments not yet sent, -1 for null
int anl_stream_get_stats(const anl_stream *s, anl_stream_stats *stats); // 0, -1
long anl_stream_id(const anl_stream *s);  // -1 for null
long anl_stream_tag(const anl_stream *s); // -1 for null
anl_conn *anl_stream_conn(const anl_stream *s);
void *anl_stream_get_user(const anl_stream *s);
void anl_stream_set_user(anl_stream *s, void *user);
// ---- frame streams ------------------------------------------------------------------------------
// Queues one frame; flags bit 0 marks a key frame. 0 with the frame's number in *frame_no (may
// be null), or -1 bad argument, -15 dead, -3 not a frame stream, -13 not open, -6 more segments
// than the send window, -7 a non-key frame while the stream waits for a key frame (the number
// is used up all the same), -11 no memory (segments already queued stay).
int anl_stream_send_frame(anl_stream *s, uint32_t flags, const void *data, long len, uint32_t *frame_no);
// Copies the next complete frame into buf: its size, or -1 bad argument, -3 not a frame stream,
// -4 none complete yet, -13 none and the peer closed the stream, -5 buf smaller than the frame.
// info (may be null): the frame number, 1 for a key frame, and the frames missing since the
// frame read before (for the first frame read: its number).
int anl_stream_recv_frame(anl_stream *s, void *buf, long len, uint32_t info[3]);

// The same calls on the default stream; -1 for a null conn.
int anl_send(anl_conn *conn, const void *data, long len);
int anl_recv(anl_conn *conn, void *buf, long cap);
int anl_peeksize(const anl_conn *conn);
int anl_waitsnd(const anl_conn *conn);
