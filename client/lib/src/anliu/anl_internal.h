// AnLiu internals shared by the transport's files: the connection, stream and segment records
// and the functions one file offers the others. Nothing here is part of the public API, but the
// tests' sealer and the fuzz target reach the seal seam (anl_seal_raw) through it.
//
// Files: anl_conn (configuration, keys, clock, random pool), anl_packet (wire layout, sealing,
// control pass), anl_input (opening and segment dispatch), anl_stream (stream lifecycle and
// sending), anl_recv (reassembly and reading), anl_rtt (RTT and loss detection), anl_output
// (the flush), anl_cc (the congestion controller behind anl_cc.h), anl_frame and anl_frame_recv
// (frame streams), anl_fec* (forward error correction, anl_fec.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "anliu/anl_cc.h"
#include "anliu/anl_fec.h"
#include "anliu/anliu.h"

// Data segment flag bits (the frame bits also travel in the segment record's flags).
constexpr uint8_t ANL_DF_FRAG = 0x1f, ANL_DF_KEY = 0x20, ANL_DF_FRAME = 0x40, ANL_DF_OPEN = 0x80;
// Segment-record mark, never on the wire: every segment of a key frame (the wire flag is on the
// first one only).
constexpr uint8_t ANL_SF_KEYMARK = 0x01;
constexpr uint32_t ANL_FRAG_MAX = 32767;
// Ack flags.
constexpr uint8_t ANL_AF_PROBE = 0x80, ANL_AF_FRESH = 0x40;
// The round-trip time assumed until the first sample.
constexpr uint32_t ANL_NO_SRTT_MS = 200;
// Datagrams a flush seals side by side: one AVX-512 group of tags.
constexpr uint32_t ANL_SEAL_BATCH = 8;
// Stream states.
enum { ANL_ST_OPEN = 1, ANL_ST_CLOSED = 2 };

// Delivery-rate snapshot a segment takes at each send.
struct anl_rs {
    uint64_t delivered;       // conn->delivered at the send
    uint64_t first_delivered; // conn->delivered at the first send of the current flight
    uint64_t sent_bytes;      // bytes sent so far, this segment included
    uint32_t delivered_ts;    // time of the last delivery before the send
    uint32_t first_ts;        // time of the first send of the current flight
    uint8_t app_limited;
};

// One data segment: queued, in flight, buffered out of order or ready to read. One allocation
// of sizeof(anl_seg) + len.
struct anl_seg {
    anl_seg *next, *prev;
    uint32_t len;
    uint32_t sn;       // sequence number (24 bits on the wire)
    uint32_t frag;     // segments of the message or frame still to come; 0 on the last
    uint8_t flags;     // ANL_DF_KEY, ANL_DF_FRAME, ANL_SF_KEYMARK
    uint8_t lost;      // marked lost by loss detection, not yet resent
    uint8_t counted;   // its loss is already in round_lost_bytes
    uint8_t xmit_kind; // 1 resent after a loss mark, 2 after a timeout
    uint8_t full;      // room for a whole mtu of data: may wait in the connection's cache
    uint32_t xmit;     // transmissions so far
    uint32_t frame_no;
    uint32_t ts;       // enqueue time, then the time of the last send
    uint32_t first_ts; // first send time
    uint32_t resend_ts, seg_rto;
    uint32_t repair_ts; // send time of a later repair that covers it, 0 none
    uint32_t fec_base;  // protected first transmission: sequence of its block's position 0,
    uint8_t fec_n, fec_r, fec_held; // the block's size, its repairs (0: none) and held flag
    uint32_t train_id;
    anl_rs rs;
    uint8_t data[];
};

struct anl_seg_list {
    anl_seg *head, *tail;
    uint32_t n;
};

// A run of received sequence numbers [start, end) beyond the cumulative position.
struct anl_range {
    anl_range *next, *prev;
    uint32_t start, end;
    uint32_t reported; // times sent in an ack; at most 3
};

// Receive-side statistics that feed the receiver report.
struct anl_rx_stats {
    uint32_t jitter16;       // 16 x the interarrival jitter
    int32_t prev_d;          // previous D (now - send time)
    uint8_t have_d;
    int32_t base_cur, base_prev; // minimum D of the current and previous window
    uint32_t base_start;         // start of the current window
    uint8_t base_valid, base_prev_valid;
    uint64_t qsum;
    uint32_t qcnt, qmax;
    uint64_t fsum;
    uint32_t fcnt, fmax, frames;
    uint32_t report_ts; // next report time
};

struct anl_fec; // forward error correction state of a stream (anl_fec.h)

struct anl_stream {
    anl_stream *lnext, *lprev; // connection's stream list, by priority
    uint8_t ctl_pending;
    anl_conn *conn;
    void *user;
    uint32_t id, tag, kind, stream_mode, priority, flush_now, reports;
    uint32_t state;     // ANL_ST_OPEN, ANL_ST_CLOSED
    uint8_t is_default;
    uint8_t live;       // present in conn->streams
    uint8_t accepting;  // inside the accept callback: the record may not be freed yet
    uint32_t recv_window, peer_window, send_window;
    uint32_t snd_una, snd_nxt, rcv_nxt;
    uint32_t seg_size;
    anl_seg_list sndq;  // not yet sent
    anl_seg_list sndl;  // in flight, in sequence order
    anl_seg_list rcvbuf; // beyond a gap, in sequence order
    anl_seg_list rcvq;  // in order, ready to read
    anl_range *ranges, *ranges_tail;
    uint64_t backlog;   // bytes queued or in flight
    uint32_t lost_cnt;  // in-flight segments marked lost
    uint32_t resend_min; // earliest resend time of the send list
    int32_t quota;       // round-robin quota
    uint32_t retrans;
    // Control state.
    uint8_t ack_needed, new_data, win_update, peer_knows;
    uint16_t echo16;     // send time of the datagram with the newest data received here
    uint32_t reack_ts;   // 0 none, else time | 1
    uint32_t probe_ts, probe_period; // window probe timer, 0 off
    uint32_t announce_ts, announce_backoff;
    // Forward mark (frame streams).
    uint8_t fwd_pending;
    uint32_t fwd_sn, fwd_sent_sn, fwd_ts, fwd_backoff, fwd_sends;
    uint8_t fwd_sent;
    // Per-stream loss detection state.
    uint8_t rack_valid;
    uint32_t rack_xmit_ts, rack_sn;
    // Receiver reports.
    anl_rx_stats rxs;
    anl_report own_report, peer_report;
    uint8_t own_valid, peer_valid;
    uint32_t own_ts, peer_ts, peer_send_ts;
    // Frame-stream and FEC options, kept for their code.
    int32_t frame_max_age, queue_limit, key_gating, recv_gating, skip_wait;
    int32_t latency_budget, latency_factor, fec_cfg, fec_ratio;
    uint32_t frames_dropped, frames_skipped, fec_rebuilt, frames_gated;
    uint32_t fec_rebuilt_late; // of fec_rebuilt, segments whose own copy arrived afterwards
    uint32_t high_frame_no;
    anl_fec *fec; // null: forward error correction off
    // Frame streams, sender (anl_frame).
    uint64_t next_frame_no;
    int32_t avg_frame_size;      // bytes, gain 1/8; set by the first non-key frame
    uint32_t last_key_size;
    uint8_t send_gate;           // non-key frames refused until a key frame
    uint8_t have_avg;
    uint32_t frames_refused;
    uint64_t bytes_dropped;
    // Frame streams, receiver (anl_frame_recv).
    uint8_t last_read_valid;
    uint32_t last_read_no;
    uint32_t skip_wait_ts;       // a gap has been waited on since (| 1), 0 none
    uint32_t skip_wait_sn;       // the cumulative position that gap began at
    uint8_t skip_notice;         // a skip notice (control 5) rides with the acks
    uint32_t skip_notice_sn;
    uint32_t frame_rx_ts;        // arrival of the first segment of the frame being completed
    uint32_t repair_rx_ts;       // last repair symbol received (| 1), 0 never
};

// Closing-table entry.
struct anl_srec {
    uint32_t id, due, backoff, tries;
    uint8_t waiting;
};

// Per-input bookkeeping of acknowledgements.
struct anl_ack_ctx {
    uint8_t acked;       // some segment was newly acknowledged
    uint8_t has_cand;    // an RTT candidate exists
    uint32_t cand;       // its echo time
    uint8_t answer;      // a control pass must run before returning
    uint8_t has_data;    // the datagram carried data
    uint32_t t_send;     // unwrapped send time of the datagram
    uint32_t rev_queue;  // ms the datagram queued on its way here beyond the least seen
    uint8_t round_end;   // a segment sent after the round began was acknowledged
    uint8_t rs_valid;    // a snapshot of the newest acknowledged segment was kept
    anl_rs rs;
    uint32_t rs_send_ts; // that segment's last send time
};

struct anl_conn {
    uint32_t conv, role;
    // pkt_key[2] (32 each), mac_key[2] (16 each), pool_seed[2] (16 each); index = sender's role.
    uint8_t key_material[128];
    void *user;
    anl_output_cb output;
    uint32_t payload_mtu, mtu, max_pad;
    void (*random)(void *user, uint8_t *buf, size_t len);
    void *(*alloc)(void *hook_user, size_t size);
    void (*free)(void *hook_user, void *ptr);
    void *hook_user;
    uint32_t interval, initial_window, dead_link, max_age, keepalive, idle_timeout;
    uint32_t pace_override, rate, quantum;

    // RTT and loss detection (anl_rtt).
    uint32_t srtt, rttvar, rto, latest_rtt, min_rtt, min_rtt_ts, round_rtt_min, last_round_rtt_min;
    uint32_t rtt_ts; // the clock at the latest round-trip sample
    uint8_t rack_valid;
    uint32_t rack_xmit_ts, rack_rtt;
    uint32_t reo_mult, reo_raised_ts, reo_changed_ts;
    uint32_t reo_extent;      // ms: how late datagrams found falsely lost arrived, 0 none
    uint32_t reo_extent_ts;   // ms of its last change
    uint64_t round_lost_bytes;
    uint64_t false_lost_bytes; // counted losses proved false since the last round end
    uint32_t fec_sent, fec_lost, fec_loss, fec_samples, fec_loss_events;
    uint32_t fec_loss_ts; // now | 1 of the last loss forward error correction should have covered

    // Forward error correction budget (anl_fec_send).
    int64_t repair_bucket;  // bytes
    uint32_t repair_bucket_ts;
    uint8_t repair_bucket_set;

    // Congestion control (anl_cc).
    uint32_t cwnd;
    anl_cc cc;

    // Delivery accounting and rounds.
    uint64_t delivered, first_sent_delivered, app_limited_until;
    uint64_t sent_bytes;   // every transmission, payload + 34
    uint64_t repair_bytes; // of sent_bytes, the repair symbols of forward error correction
    uint64_t payload_sent; // first transmissions, payload only
    uint32_t delivered_ts, first_sent_ts;
    uint32_t round;
    uint64_t round_next_delivered; // a round ends when a segment sent after this is acked
    uint8_t round_app_limited;
    uint64_t round_sent_bytes, round_delivered_bytes;
    uint32_t last_ack_ts;          // now | 1 of the newest acknowledgement that acked something
    uint32_t newest_acked_send_ts;
    uint8_t newest_acked_valid;

    // Output and pacing (anl_output).
    uint32_t pace_rate;
    int64_t pace_credit;
    uint32_t pace_last;
    uint8_t pace_blocked;
    uint32_t inflight;
    int64_t send_allowance;
    uint32_t avg_pkt;
    uint64_t queued_bytes;
    uint32_t queued_since;
    uint32_t cwnd_clamp, cwnd_clamp_round;
    uint32_t loss_avg;
    uint32_t train_id, train_left, train_first_ts, train_first_size, train_last_ts, train_last_size;
    uint8_t train_on;
    uint32_t train_max_bw, train_bw;
    uint32_t train_ack_first_ts;  // ack-side measurement of the current train
    uint64_t train_ack_bytes;
    uint32_t train_ack_id;

    // Clock.
    uint32_t now;
    uint8_t alive;
    uint32_t next_flush, last_rx, last_tx;
    int state;

    // Receive side (anl_input).
    uint8_t rx_seen, rx_gap, time_synced;
    uint32_t rx_pn_max;
    uint64_t rx_bits[4096 / 64];
    uint32_t gap_ts;
    uint32_t base_peer, base_local; // time base: peer send time (unwrapped) and local arrival
    uint32_t rx_bytes_ovh;
    uint32_t last_ack_rx_ts;        // now | 1
    uint32_t echo_rtt, echo_rtt_ts;
    uint8_t echo_rtt_valid;
    // The return path's delay: arrival minus the peer's send time (its clock's offset included),
    // its least value over the RTT minimum's lifetime, and when that was taken (0: none yet).
    uint32_t rev_delay_min, rev_delay_min_ts;
    uint32_t data_dgrams;           // datagrams with data since the last control pass
    // Batched input (anl_set_batched_input): the answer owed to data, and the flush owed to an
    // acknowledgement, wait for the owner's anl_flush after the batch, or for this many
    // datagrams with data; 0 answers every second one at once.
    uint32_t batch_answer;
    uint32_t ackids[ANL_MAX_ACKIDS];
    uint32_t nackids;
    uint32_t last_ooo_ts;

    // Streams (anl_stream).
    anl_stream *streams[ANL_MAX_STREAMS];
    uint32_t nstreams;
    anl_stream *list_head, *list_tail;
    anl_stream *default_stream;
    uint32_t next_sid;
    anl_accept_cb accept;
    anl_rate_cb rate_cb;
    anl_report_cb report_cb;
    anl_srec closing[ANL_MAX_CLOSING];
    uint32_t nclosing;

    // Datagram being built (anl_packet). While a flush runs, finished datagrams wait in the
    // slots of out_ring (ANL_SEAL_BATCH of mtu bytes) and are sealed side by side; out_buf is
    // the slot after them. Nothing waits once the flush returns.
    uint8_t *out_buf, *in_buf, *work, *out_ring;
    // Freed segments with room for an mtu, kept for the next ones (seg_new, seg_free): a busy
    // stream frees and takes them by the thousand a second.
    anl_seg *seg_cache;
    uint32_t seg_cached;
    uint32_t out_pos;
    uint32_t nstaged, staged_len[ANL_SEAL_BATCH];
    uint8_t staging;
    uint8_t seal_by_sender; // the output callback gets datagrams unsealed (anl_set_seal_by_sender)
    // With a lender (anl_set_lender) and sealing by the sender, the datagram being built lies in
    // a buffer of the owner (out_lent) and leaves at once when finished; the ring is not used.
    anl_lend_cb lend;
    uint8_t out_lent;
    uint8_t out_has_data;
    uint32_t tx_pn;
    uint32_t last_ack_written, last_echo_sent; // now | 1, 0 never
    uint8_t pool_key[32], pool_nonce[12], pool_block[64];
    uint32_t pool_ctr, pool_pos;

    // Counters.
    uint64_t tx, rx, authfail, stale, replayed;
    uint32_t retrans;
    uint64_t rcv_bytes;
    uint64_t dropped_bytes; // frame-stream bytes dropped by the sender
};

static inline const uint8_t *pkt_key(const anl_conn *c, uint32_t dir) { return c->key_material + 32 * dir; }
static inline const uint8_t *mac_key(const anl_conn *c, uint32_t dir) { return c->key_material + 64 + 16 * dir; }
static inline const uint8_t *pool_seed(const anl_conn *c, uint32_t dir) { return c->key_material + 96 + 16 * dir; }

// Signed time difference a - b of two u32 millisecond clocks.
static inline int32_t tdiff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }
static inline uint32_t srtt_or_default(const anl_conn *c) { return c->srtt ? c->srtt : ANL_NO_SRTT_MS; }
static inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline uint32_t umax(uint32_t a, uint32_t b) { return a > b ? a : b; }
static inline uint64_t u64min(uint64_t a, uint64_t b) { return a < b ? a : b; }
static inline uint64_t u64max(uint64_t a, uint64_t b) { return a > b ? a : b; }
static inline uint32_t sat32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }
// Signed difference of two 24-bit sequence numbers, and a 24-bit value unwrapped around ref.
static inline int32_t sdiff24(uint32_t a, uint32_t b)
{
    uint32_t d = (a - b) & 0xffffff;
    return d & 0x800000 ? (int32_t)d - 0x1000000 : (int32_t)d;
}
static inline uint32_t unwrap24(uint32_t v24, uint32_t ref) { return ref + (uint32_t)sdiff24(v24, ref); }

// ---- anl_conn.cpp ----
void *conn_alloc(anl_conn *c, size_t size);
void conn_free(anl_conn *c, void *p);
void conn_random(anl_conn *c, uint8_t *buf, size_t len);

// ---- anl_packet.cpp ----
int varint_len(uint32_t v);
int put_varint(uint8_t *p, uint32_t v);              // bytes written (shortest form)
int get_varint(const uint8_t *p, uint32_t avail, uint32_t *v); // bytes read, or -1
int id_hdr_len(uint32_t id);
int put_seg_hdr(uint8_t *p, uint32_t kind, uint32_t id);
// Makes room for need bytes in the datagram being built (sending or discarding what it holds);
// 0 when the bytes fit, -1 when they never can (nothing is written then).
int dg_reserve(anl_conn *c, uint32_t need);
void dg_output(anl_conn *c, uint32_t flags);
void dg_send_or_drop(anl_conn *c); // seal and send when it holds segments, else reset
// Datagrams finished from here on wait to be sealed together; dg_stage_end, called when no
// datagram is being built, seals and hands out those waiting, in order, and stops the waiting.
// A transport whose sender seals does not wait: nothing is sealed here.
void dg_stage_begin(anl_conn *c);
void dg_stage_end(anl_conn *c);
void write_ctrl_seg(anl_conn *c, uint32_t id, uint32_t code, const uint8_t *payload, uint32_t len);
void write_fwd_seg(anl_conn *c, anl_stream *s, uint32_t seq);
void control_pass(anl_conn *c); // control work of every stream, closes, close acknowledgements
void flush_control(anl_conn *c);
anl_srec *srec_get(anl_conn *c, uint32_t id);
anl_srec *srec_find(anl_conn *c, uint32_t id);
void keepalive_send(anl_conn *c);
// The lent buffer (if any) goes back to the owner, its first wipe bytes wiped: nothing in it is
// kept (dg_give_back), or the datagram begun there moves to the transport's own buffer (dg_unlend).
void dg_give_back(anl_conn *c, uint32_t wipe);
void dg_unlend(anl_conn *c);
// Opens a datagram: its plaintext (in c->in_buf), or null on a tag mismatch.
const uint8_t *pkt_open(anl_conn *c, const uint8_t *data, uint32_t len);
// Test seam: seals body (the segment area) as the sender of direction dir of this connection,
// with the given type, send time and packet number, into out (23 + len bytes). Returns the
// datagram length. The type byte is written as given (invalid types can be tested).
int anl_seal_raw(const anl_conn *c, uint32_t dir, uint8_t type, uint16_t t16, uint32_t pn,
                 const uint8_t *body, uint32_t len, uint8_t *out);

// ---- anl_stream.cpp ----
anl_stream *stream_find(anl_conn *c, uint32_t id);
int stream_create(anl_conn *c, uint32_t id, const anl_stream_opt *opt, anl_stream **out);
int stream_opt_check(const anl_stream_opt *opt);
anl_stream *stream_for_open(anl_conn *c, uint32_t id, const uint8_t rec[5]);
void stream_free_ex(anl_conn *c, anl_stream *s, int keep);
void stream_reset(anl_conn *c, anl_stream *s); // id to the acknowledge list, closed without data
void sid_close_done(anl_conn *c, uint32_t id);
void sid_remember(anl_conn *c, uint32_t id); // peer id refused or closed: remember for a while
void ackid_add(anl_conn *c, uint32_t id);
anl_seg *seg_new(anl_conn *c, uint32_t len); // zeroed record with room for len bytes, or null
void seg_free(anl_conn *c, anl_seg *seg);
void seg_cache_free(anl_conn *c);
void list_push(anl_seg_list *l, anl_seg *seg);
void list_remove(anl_seg_list *l, anl_seg *seg);
void list_insert_before(anl_seg_list *l, anl_seg *at, anl_seg *seg); // at null: append
void open_record(const anl_stream *s, uint8_t rec[5]);
uint32_t seg_size_for(const anl_conn *c, uint32_t id);

// ---- anl_recv.cpp ----
void handle_data(anl_conn *c, anl_stream *s, uint32_t seq, uint32_t frag, uint8_t flags,
                 uint32_t frame_no, const uint8_t *payload, uint32_t len, uint32_t send_ts,
                 int recovered);
void move_to_queue(anl_conn *c, anl_stream *s);
void rcv_drop(anl_conn *c, anl_seg_list *l, anl_seg *seg); // unlink and free a received segment
void recv_free_all(anl_conn *c, anl_stream *s, int keep_rcvq);
void rx_report_make(anl_conn *c, anl_stream *s, uint8_t out[ANL_REPORT_LEN]);
void skip_to(anl_conn *c, anl_stream *s, uint32_t sn);

// ---- anl_rtt.cpp ----
void rtt_update(anl_conn *c, uint32_t rtt, uint32_t rev_queue = 0);
uint32_t rev_queue_sample(anl_conn *c, uint32_t t_send);
void rack_on_ack(anl_conn *c, anl_stream *s, uint32_t echo_ts, uint32_t sn_mark);
int rack_detect(anl_conn *c, anl_stream *s);
void reo_event(anl_conn *c);
void reo_false_loss(anl_conn *c, anl_seg *seg); // seg was marked lost, yet its first copy arrived
uint32_t reo_extent_now(const anl_conn *c);     // reo_extent while reordering is recent, else 0

// ---- anl_output.cpp ----
void anl_flush_internal(anl_conn *c);
int32_t pace_queue_delay(anl_conn *c);
int64_t credit_avail(const anl_conn *c); // pacing credit left for the datagram being built
void pace_queue_charge(anl_conn *c, uint32_t wire); // bytes handed to the path

// ---- anl_frame.cpp (sender) ----
void semi_drop_check(anl_conn *c, anl_stream *s);
void drop_frame(anl_conn *c, anl_stream *s, uint32_t frame_no);
// A resend is due for seg: when its frame outlived frame_max_age, it and every older frame in
// flight are dropped instead (1; the send list has changed), else 0.
int frame_expired(anl_conn *c, anl_stream *s, const anl_seg *seg);
// A skip notice (control 5) from the receiver; 1 when in-flight segments were released.
int frame_skip_notice_rx(anl_conn *c, anl_stream *s, uint32_t sn);
// An acknowledgement moved the cumulative position to cum: a forward mark it reached is done.
void frame_fwd_acked(anl_stream *s, uint32_t cum);

// ---- anl_frame_recv.cpp ----
int frame_peeksize(anl_conn *c, anl_stream *s);
void frame_rx_control(anl_conn *c, anl_stream *s); // skip wait of the control pass
void frame_skip_notice_tx(anl_conn *c, anl_stream *s); // before an ack
void frame_rx_moved(anl_conn *c, anl_stream *s, const anl_seg *seg); // a segment became readable
