// A fixed-window congestion controller: the window stays at the initial window, and the pacing
// rate spreads one window over one RTT at the start-up gain, never below four segments per RTT,
// capped by the configured rate and pacing ceiling. It measures no bandwidth and keeps no
// phases; the model-based controller replaces this file behind the same interface.
#include "anliu/anl_internal.h"

static const uint32_t STARTUP_GAIN = 739; // 1/256
static const uint32_t NO_SRTT_MS = 200;
static const uint32_t FLOOR_SEGS = 4;     // pacing floor: segments per RTT
static const uint32_t CWND_MIN = 4;

void cc_init(anl_conn *c)
{
    c->cwnd = c->initial_window;
    c->cc = anl_cc{};
}

void cc_on_tick(anl_conn *c) { (void)c; }
void cc_on_ack(anl_conn *c, const anl_rate_sample *rs) { (void)c, (void)rs; }
void cc_on_round_end(anl_conn *c, int app_limited) { (void)c, (void)app_limited; }
void cc_on_min_rtt_expired(anl_conn *c) { (void)c; }

void cc_set_cwnd(anl_conn *c)
{
    uint32_t w = c->initial_window;
    if (tdiff(c->round, c->cwnd_clamp_round) < 0 && c->cwnd_clamp < w)
        w = c->cwnd_clamp;
    c->cwnd = w < CWND_MIN ? CWND_MIN : w;
}

static uint64_t u64max(uint64_t a, uint64_t b) { return a > b ? a : b; }

uint32_t cc_pace_rate(const anl_conn *c)
{
    uint64_t rtt = u64max(c->srtt ? c->srtt : NO_SRTT_MS, c->interval);
    uint64_t mss = c->payload_mtu;
    uint64_t floor_rate = mss * FLOOR_SEGS * 1000 / rtt;
    uint64_t rate = (uint64_t)c->initial_window * mss * 1000 / rtt * STARTUP_GAIN / 256;
    rate = u64max(rate, floor_rate);
    if (c->rate && rate > c->rate)
        rate = c->rate;
    if (c->pace_override && rate > c->pace_override)
        rate = c->pace_override;
    return rate > UINT32_MAX ? UINT32_MAX : (uint32_t)rate;
}

uint32_t cc_bw_eff(const anl_conn *c)
{
    (void)c;
    return 0;
}

void cc_rate_report(anl_conn *c) { (void)c; }

void cc_fill_stats(const anl_conn *c, anl_stats *st)
{
    st->bw = c->cc.bw;
    st->since_mark = UINT32_MAX;
    st->cc = 0;
    st->target_rate = c->cc.target_rate;
    st->shared_mode = c->cc.shared_mode;
}

void cc_rate_cb_reset(anl_conn *c) { c->cc.reported = 0; }
