// The congestion controller's interface to the rest of the transport. The output path asks it
// for the window (conn->cwnd, kept current by cc_set_cwnd) and the pacing rate; input feeds it
// delivery-rate samples, round ends and RTT events. Its state lives in anl_cc inside the
// connection record and belongs to anl_cc.cpp alone; the few flags other files read are named
// below.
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

struct anl_cc {
    // Read by the output path (flags of the full model; the fixed-window controller leaves
    // them 0).
    uint8_t shared_mode;   // no pacing-queue delay on resends
    uint8_t compete_flag;  // with shared_mode: do not mark the connection application-limited
    uint32_t boost_since;  // ms, 0 off
    // Private to anl_cc.cpp.
    uint32_t bw;           // bytes/s, 0 unknown
    uint32_t target_rate, last_reported;
    uint8_t reported;
    uint32_t report_ts, reports;
    uint8_t report_started;
};

void cc_init(anl_conn *c);                                 // at creation
void cc_on_tick(anl_conn *c);                              // each anl_update
void cc_on_ack(anl_conn *c, const anl_rate_sample *rs);    // acknowledgement delivered data
void cc_on_round_end(anl_conn *c, int app_limited);        // after the round counter advanced
void cc_on_min_rtt_expired(anl_conn *c);                   // min_rtt was replaced by age
void cc_set_cwnd(anl_conn *c);                             // recompute conn->cwnd
uint32_t cc_pace_rate(const anl_conn *c);                  // bytes/s
uint32_t cc_bw_eff(const anl_conn *c);                     // bytes/s, 0 unknown
void cc_rate_report(anl_conn *c);                          // end of every flush
void cc_fill_stats(const anl_conn *c, anl_stats *st);      // bw, flag, mark, phase, target
void cc_rate_cb_reset(anl_conn *c);                        // a new rate callback was set
