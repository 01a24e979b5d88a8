// AnLiu forward error correction: a systematic erasure code over GF(2^8) that protects the data
// segments of a stream.
//
// Consecutive first transmissions form a block of up to 64 source symbols; the sender adds up to
// 16 repair symbols, repair r being the sum over source positions i of C[r][i] x S_i with the
// Cauchy matrix C[r][i] = 1 / ((64 + r) XOR i) (rows 64..79 against columns 0..63, so every
// square submatrix is invertible and any m repairs rebuild any m missing sources). A receiver
// that misses up to 16 segments of a block rebuilds them by Gauss-Jordan elimination.
//
// Source symbol of one segment (shorter symbols are zero-padded to the block's longest):
//   lead u8       bits 0-4 fragment index (31: 31 or more), bits 5-6 the frame flags 0x20, 0x40
//   extension     LEB128 of fragment - 31, only when bits 0-4 are 31 (at most 3 bytes)
//   frame u16     low 16 bits of the frame number, only with 0x40
//   length u16    payload length
//   payload
// Repair control segment (code 1) payload: base u24 (sequence of position 0), n u8 (1..64),
// m u8 (1..16), r u8 (< m), the repair symbol. All little-endian.
//
// Files: anl_fec_gf (field arithmetic, coding, matrix inversion), anl_fec_gf_x86 (vector row
// kernels), anl_fec_send (blocks, repair count, switching, adaptation, deferral of resends),
// anl_fec_recv (received symbols, repair store, decoding).
#pragma once
#include <cstddef>
#include <cstdint>

struct anl_conn;
struct anl_stream;
struct anl_seg;

constexpr uint32_t FEC_MAX_SRC = 64, FEC_MAX_REPAIR = 16;
constexpr uint32_t FEC_RX_RING = 128;     // received symbols kept, by sequence number
constexpr uint32_t FEC_RX_STORE = 32;     // received repairs kept
constexpr uint32_t FEC_RECOVERED = 16;    // last rebuilt sequence numbers kept
constexpr uint32_t FEC_REPAIR_HDR = 6;    // base u24, n, m, r
constexpr uint32_t FEC_SEG_RESERVE = 11;  // a protected stream's segments are this much smaller
constexpr uint32_t FEC_SYM_MAX_HDR = 8;   // lead, extension (3), frame number, length
constexpr uint32_t FEC_SYM_SLACK = 10;    // a received repair symbol: the segment size + this at most
constexpr uint32_t FEC_REPAIR_OVH = 40;   // bytes counted per repair on top of its symbol

// ---- GF(2^8), polynomial 0x11d, generator 2 (anl_fec_gf.cpp) ----
uint8_t gf_mul(uint8_t a, uint8_t b);
uint8_t gf_inv(uint8_t a); // a != 0
uint8_t fec_coef(uint32_t r, uint32_t i); // C[r][i], r < 16, i < 64; never 0
// dst ^= c x src over len bytes: the fastest kernel this machine has.
void gf_mul_add(uint8_t *dst, const uint8_t *src, size_t len, uint8_t c);
// The same, one byte at a time through the log and exp tables (the reference for the kernels).
void gf_mul_add_ref(uint8_t *dst, const uint8_t *src, size_t len, uint8_t c);
// Inverts the n x n row-major matrix m in place by Gauss-Jordan elimination with row swaps;
// 0, or -1 when it is singular (m is then undefined).
int gf_invert(uint8_t *m, uint32_t n);

// Repair symbol r (sym_len bytes) of the n source symbols src[i] of lengths len[i] <= sym_len.
void fec_encode(uint8_t *out, uint32_t r, const uint8_t *const *src, const uint32_t *len, uint32_t n,
                uint32_t sym_len);
// Rebuilds k missing sources of a block of n. src[i]/len[i] are the known sources (src null at
// the missing positions miss[0..k-1]); rows[j] is the index of repair rep[j] (k repairs of
// sym_len bytes, consumed: they are overwritten). out[j] receives the source at miss[j], zero
// padded to sym_len. 0, or -1 when a known source is longer than sym_len or the system is
// singular (which the Cauchy matrix never is).
int fec_recover(uint32_t n, const uint8_t *const *src, const uint32_t *len, const uint32_t *miss, uint32_t k,
                const uint32_t *rows, uint8_t *const *rep, uint32_t sym_len, uint8_t *const *out);

// Source symbol of one segment: its length (at most payload + 8) written into out.
uint32_t fec_sym_build(uint8_t *out, uint32_t frag, uint8_t flags, uint32_t frame_no, const uint8_t *payload,
                       uint32_t len);
// Parses a rebuilt symbol of sym_len bytes (zero padding allowed after the payload). 0, or -1
// when malformed.
struct fec_sym_view {
    uint32_t frag, frame_no, len;
    uint8_t flags;
    const uint8_t *payload;
};
int fec_sym_parse(const uint8_t *sym, uint32_t sym_len, fec_sym_view *v);

// ---- a stream's protection (anl_fec_send.cpp, anl_fec_recv.cpp) ----

struct fec_rx_sym {      // a received or rebuilt segment, as its source symbol
    uint8_t *p;
    uint32_t cap, len, sn;
    uint8_t valid;
};
struct fec_rx_rep {   // a received repair symbol
    uint8_t *p;
    uint32_t cap, len, base, n, r, ts;
    uint8_t valid;
};

struct anl_fec {
    // Sender: the open block (symbols copied at the first transmission).
    uint8_t *src[FEC_MAX_SRC];
    uint32_t src_cap[FEC_MAX_SRC], src_len[FEC_MAX_SRC];
    uint32_t n, base, open_ts, repair_delay;
    uint8_t key_data;         // the block holds key-frame data
    // The last closed block's repairs: each buffer is the repair payload (header + symbol).
    uint8_t *rep[FEC_MAX_REPAIR];
    uint32_t rep_cap[FEC_MAX_REPAIR];
    uint32_t rep_len;         // symbol length
    uint32_t made, sent, next_repair_ts, rep_base, rep_n, prev_made;
    uint32_t carried;         // held repairs sent again alongside new data
    uint8_t held;
    // Repair share and its adaptation.
    uint8_t adaptive, switched, on, loss_seen;
    uint32_t pct, carry, pkts, events, raise_ts, switch_ts, first_send_ts;
    // Receiver.
    fec_rx_sym ring[FEC_RX_RING];
    fec_rx_rep store[FEC_RX_STORE];
    // The latest rebuilds: sequence number and time; bit i of recovered_live is set while entry
    // i holds a rebuild whose own copy has not come since.
    uint32_t recovered_sn[FEC_RECOVERED], recovered_ts[FEC_RECOVERED], recovered_idx;
    uint32_t recovered_live;
    static_assert(FEC_RECOVERED <= 32, "one bit per entry");
};

// Sets up (on) or frees (off) a stream's protection from its fec option, or applies a changed
// option to protection already set up; only while nothing was numbered or queued. 0, or -11
// when memory runs out (protection stays off).
int fec_stream_setup(anl_conn *c, anl_stream *s);
void fec_free(anl_conn *c, anl_stream *s);
// Makes *p (of *cap bytes) hold at least need bytes, without keeping its contents; 0, or -1
// when memory runs out (the old buffer stays). Buffers grow as larger symbols come.
int fec_grow(anl_conn *c, uint8_t **p, uint32_t *cap, uint32_t need);
// A first transmission of a protected stream enters the open block (from send_seg).
void fec_on_first_send(anl_conn *c, anl_stream *s, const anl_seg *seg);
// Loss detection marked a first transmission of a protected stream lost.
void fec_on_loss(anl_conn *c, anl_stream *s, const anl_seg *seg);
void fec_close_block(anl_conn *c, anl_stream *s);
void fec_pump(anl_conn *c, anl_stream *s);
void fec_auto_count(anl_conn *c, anl_stream *s, int event);
uint32_t fec_repair_ms(const anl_conn *c, const anl_stream *s, uint32_t bytes, int strict, int plain);
// The stream's latency budget in ms (configured, or a factor of min_rtt), 0 none.
uint32_t fec_budget(const anl_conn *c, const anl_stream *s);
// A timeout resend of seg may wait for the repairs of its block: 1 when it was postponed.
int fec_defer_resend(anl_conn *c, anl_stream *s, anl_seg *seg);
// End of a flush: close aged blocks, send due repairs, forget old received repairs.
void fec_flush(anl_conn *c);
// Receiver: a data segment arrived (or was rebuilt) / a repair control segment arrived.
void fec_rx_data(anl_conn *c, anl_stream *s, uint32_t sn, uint32_t frag, uint8_t flags, uint32_t frame_no,
                 const uint8_t *payload, uint32_t len, int recovered);
void fec_rx_repair(anl_conn *c, anl_stream *s, const uint8_t *p, uint32_t len);
// Receiver: a data segment's own copy arrived (not rebuilt); counts it when it was rebuilt.
void fec_rx_copy(anl_conn *c, anl_stream *s, uint32_t sn);
// The rebuilt count of the receiver report: rebuilds less those whose own copy arrived
// afterwards and less those of the last 200 ms (whose copy may still be on its way).
uint32_t fec_rebuilt_for_report(const anl_conn *c, const anl_stream *s);
// Rebuilds the missing segments of block [base, base + n) when enough of its repairs are here;
// otherwise the block waits for more repairs or for resends.
void fec_block_decode(anl_conn *c, anl_stream *s, uint32_t base, uint32_t n);
uint32_t fec_pct_now(const anl_stream *s); // repair percentage in use, 0 when not protecting

// Probability that at most k of n packets are lost at loss rate p (1/65536, below 65536), in
// 32.32 fixed point (1.0 = 2^32); at most max_terms terms past the first.
uint64_t fec_binom_at_most(uint32_t n, uint32_t k, uint32_t p, uint32_t max_terms);
