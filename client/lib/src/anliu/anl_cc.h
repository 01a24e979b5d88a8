// The congestion controller's interface to the rest of the transport. The output path asks it
// for the window (conn->cwnd, kept current by cc_set_cwnd) and the pacing rate; input feeds it
// delivery-rate samples, round ends and RTT events. Its state lives in anl_cc inside the
// connection record and belongs to the anl_cc*.cpp files; the few fields other files read are
// grouped first.
//
// The model: a windowed maximum of delivery-rate samples (bw) and the minimum RTT give the
// bandwidth-delay product; the window is a gain times that product and the pacing rate a gain
// times bw. Phases: STARTUP (fast growth until bw stops growing), DRAIN (empty the queue that
// STARTUP built), PROBE_BW (a cycle DOWN, CRUISE, REFILL, UP that probes for more bandwidth
// every two to three seconds) and PROBE_RTT (a short spell at half the product to measure the
// RTT again). Loss with a growing RTT bounds the model from above (bw_lo, inflight_hi); a
// long-term limiter holds the rate of a policed path; a rate report offers the application a
// send rate.
#pragma once
#include <cstdint>

struct anl_conn;
struct anl_stats;

// One delivery-rate sample, taken when an acknowledgement delivers new segments.
struct anl_rate_sample {
    uint64_t delivered;   // bytes delivered over the sample's interval
    uint32_t interval_ms; // the longer of the send and the acknowledgement intervals
    uint32_t rate;        // delivered x 1000 / interval_ms, bytes/s (0 when interval_ms is 0)
    uint64_t acked_bytes; // bytes this acknowledgement newly delivered
    uint8_t app_limited;  // the newest acknowledged segment was sent while application-limited
};

// Phases and PROBE_BW steps (anl_stats.cc reports the phase).
enum { CC_STARTUP = 0, CC_DRAIN = 1, CC_PROBE_BW = 2, CC_PROBE_RTT = 3 };
enum { CYC_DOWN = 0, CYC_CRUISE = 1, CYC_REFILL = 2, CYC_UP = 3 };
constexpr uint32_t CC_BW_SLOTS = 10;

// Long-term limiter for rate-policed paths (anl_cc_lt.cpp).
struct anl_cc_lt {
    uint8_t mode;        // 0 off, 1 limited, 2 holding, 3 probing up
    uint8_t step;        // probing factor (step + 4) / 4, 1..16
    uint8_t bad;         // bad probing intervals seen
    uint8_t low_send;    // probing intervals that sent below 7/8 of the probe rate
    uint8_t tolerated;   // an application-limited low-rate interval was let pass in mode 1
    uint8_t prev_valid;  // prev_rate/prev_loss hold the last high-loss interval
    uint8_t hi_valid;    // mode 2: the last interval was high-loss; hi_rate holds its rate
    uint32_t rate;       // bytes/s
    uint32_t hold;       // intervals left before re-evaluation
    uint32_t probe_hold; // hold that a failed probe starts, 8..64
    uint32_t ref_loss;   // reference undelivered share, 1/1000
    uint32_t prev_rate, prev_loss, hi_rate;
    uint32_t best_rate;  // highest rate a probe reached
    uint32_t saved_bw;   // bw when the limiter engaged, put back on release
    // The interval being measured.
    uint8_t started, app_limited, inflated;
    uint32_t start_ts, rounds;
    uint64_t sent, delivered, lost;
};

// Rate report (anl_cc_report.cpp).
struct anl_cc_report {
    uint8_t started;          // a report restarted the counters
    uint8_t have_target, reported;
    uint32_t ts;              // time of the last report
    uint32_t count;           // reports computed
    uint32_t target, last_reported;
    uint32_t efficiency;      // payload share of sent bytes, 1/256, 128..256
    uint64_t delivered, sent, payload, repairs; // connection counters at the last report
    uint32_t deliv_avg, send_avg, prev_send_avg; // averages of the per-report rates, bytes/s
    uint32_t deliv_reports;   // reports with a delivery-rate average
    // Acknowledgement timing: bytes acknowledged between the first and the last ack of the
    // report interval; the ack rate is valid when the span is long enough.
    uint32_t ack_first_ts, ack_last_ts;
    uint64_t ack_bytes;
    uint32_t ack_rate;
    uint8_t ack_valid;
    // Minimum srtt over 15-second windows.
    uint32_t min_win_ts, min_cur, min_prev;
    // Competing-traffic detectors: judged over windows of at least 2 s.
    uint32_t win_ts;
    uint64_t win_sent, win_delivered;
    uint8_t win_queued;       // queueing was seen in every report of the window
    uint8_t win_started;
    uint32_t share_votes, calm_votes, boost_votes, unboost_votes;
    uint32_t switch_ts;       // last switch of any detector, 0 never
};

struct anl_cc {
    // Read by the output path and forward error correction.
    uint8_t shared_mode;   // competing traffic: no pacing-queue delay on resends, no FEC deferral
    uint8_t compete_flag;  // with shared_mode: do not mark the connection application-limited
    uint8_t boost_probe;   // PROBE_BW probes at once
    uint32_t boost_since;  // ms the aggressive mode began, 0 off
    uint32_t queue_event_ts; // now | 1 of the last queueing event of the rate report, 0 none
    uint32_t spare_rate;   // bytes/s the path has beyond what is sent (valid with spare_known)
    uint8_t spare_known;

    // Model.
    uint8_t phase, cycle_idx;
    uint32_t pacing_gain, cwnd_gain; // 1/256
    uint32_t cycle_start, cycle_round, next_probe;
    uint32_t up_rounds_flat, up_bw;
    uint32_t bw_slots[CC_BW_SLOTS];
    uint32_t bw_idx, bw;             // bw 0: unknown
    uint8_t round_sampled;           // a rate sample was taken in this round
    uint32_t bw_lo;                  // 0: no bound
    uint64_t inflight_hi;            // bytes, 0: no bound
    uint32_t hi_rounds;              // rounds since the last loss response
    uint32_t full_bw, full_bw_cnt;
    uint8_t full_bw_reached;
    uint8_t probe_rtt_armed, probe_rtt_by_queue, probe_rtt_from_bw;
    uint32_t probe_rtt_done_ts, probe_rtt_round;
    uint8_t have_full_sample;
    uint32_t last_full_sample_round;
    uint32_t round_max_sample;
    uint32_t round_start_ts;
    uint32_t qd_rounds, qd_rtt;      // queue detection: stable inflated rounds, reference RTT
    uint8_t collapse_rounds;
    // The bounds before the loss responses of the current episode, put back when losses at
    // least undo_need bytes large prove false within an RTO of the last response.
    uint8_t undo_armed;
    uint32_t undo_bw_lo, undo_ts;
    uint64_t undo_hi, undo_need, undo_false;
    uint8_t last_app_limited;        // flag of the newest sample (anl_stats)
    anl_cc_lt lt;
    anl_cc_report rep;
};

void cc_init(anl_conn *c);                                 // at creation
void cc_on_tick(anl_conn *c);                              // each anl_update
void cc_on_ack(anl_conn *c, const anl_rate_sample *rs);    // acknowledgement delivered data
void cc_on_round_end(anl_conn *c, int app_limited);        // after the round counter advanced
void cc_on_min_rtt_expired(anl_conn *c);                   // min_rtt was replaced by age
void cc_on_false_loss(anl_conn *c, uint64_t bytes);        // counted lost bytes arrived after all
void cc_set_cwnd(anl_conn *c);                             // recompute conn->cwnd
uint32_t cc_pace_rate(const anl_conn *c);                  // bytes/s
uint32_t cc_bw_eff(const anl_conn *c);                     // bytes/s, 0 unknown
void cc_rate_report(anl_conn *c);                          // end of every flush
void cc_fill_stats(const anl_conn *c, anl_stats *st);      // bw, flag, mark, phase, target
void cc_rate_cb_reset(anl_conn *c);                        // a new rate callback was set

// Between the controller's own files.
uint32_t cc_base_ms(const anl_conn *c);                   // max(min_rtt, interval): RTT without a queue
uint32_t cc_path_ms(const anl_conn *c);                   // the BDP's RTT: min_rtt, at least 2 ms
int cc_rtt_inflated(const anl_conn *c, uint32_t rtt);      // above base x 1.25, at least + 5 ms
int cc_app_limited(const anl_conn *c);
void cc_bw_reset(anl_conn *c, uint32_t rate);              // every filter slot set to rate
void cc_lt_round_end(anl_conn *c, int app_limited);        // long-term limiter bookkeeping
void cc_report_on_ack(anl_conn *c, uint64_t acked_bytes);  // acknowledgement timing
