// The transport over simulated links, in virtual time: one line per scenario,
//   anl scenario=NAME rate_mbps=R rtt_ms=T loss_pct=P goodput_mbps=G utilisation=U
//       p99_queue_ms=Q retx_ratio=X [more key=value pairs]
// A scenario is a row of the table at the bottom plus the function that runs it.
//
// Figures, all over the row's measuring window (after its warm-up):
// - goodput: application bytes read by the receivers per second;
// - utilisation: goodput over the link's capacity (its mean capacity when the rate steps), so
//   datagram headers and retransmissions count against it;
// - p99_queue_ms: the 99th percentile of the time datagrams waited in the bottleneck queue
//   before their serialisation began (the queueing the transport added to the path's RTT);
// - retx_ratio: retransmitted segments over segments sent for the first time, whole run;
// - spin_guards: the simulator's count of ends woken too often within one transport ms;
// - first_s_retx=R/S first_s_drops=D (bulk rows): the first flow's first second, segments resent
//   R and sent for the first time S, and datagrams the bottleneck dropped D (start-up overshoot);
// - bidir rows: goodput is the upload's (side 0 to side 1) while side 1 downloads on the same
//   stream; down_mbps and down_utilisation are the download's, up_bw_mbps and down_bw_mbps each
//   sender's controller estimate at the end.
// The ends are configured as a call configures them (MTU 1200, 20 ms flush interval, stream
// windows 4096); the bottleneck holds one bandwidth-delay product of bytes unless a row says
// otherwise, and loss applies to both directions.
//
// bench_anl [-v] [-s SEED] [NAME...] runs the named scenarios only (-v: the controller's state
// of every flow once per second on stderr; -s: another seed for the link's random draws);
// --list prints the names.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "linksim.h"

namespace {

constexpr uint32_t MTU = 1200;
constexpr uint32_t KEEPALIVE_MS = 15000, IDLE_MS = 60000;
constexpr int QUEUE_SEGS = 6000;  // the bulk sender keeps this much queued or in flight
constexpr uint32_t CHUNK = 16384; // bytes per anl_stream_send

struct rate_step {
    uint32_t at_s, mbps;
};

struct outcome {
    double goodput_mbps = 0, utilisation = 0, p99_queue_ms = 0, retx_ratio = 0;
    std::string extra; // " key=value" pairs
};

struct scenario {
    const char *name;
    uint32_t rate_mbps, rtt_ms;
    double loss_pct;                 // average loss each way (printed)
    uint32_t loss_ppm;               // independent loss
    uint32_t burst_enter_ppm;        // Gilbert-Elliott: into the bad state, where all is lost
    uint32_t burst_leave_ppm;
    uint32_t flows;                  // bulk transfers sharing the link
    uint32_t start_gap_s;            // later flows start this much after the previous one
    uint32_t secs, measure_from_s;   // run length and warm-up
    const rate_step *steps;          // rate changes (buffer re-sized with the rate), or null
    int variant;                     // free for the run function
    outcome (*run)(const scenario &);
    // Paths whose delay varies (Wi-Fi, cellular, multipath): this share of the datagrams, each
    // way, waits REORDER_US more than the rest, so that later ones overtake them; the queue then
    // holds max(one RTT, 5 ms) at the rate, as the testbed's box does.
    uint32_t reorder_ppm = 0;
};

constexpr uint32_t REORDER_US = 7000;

// ---- the link ------------------------------------------------------------------------------------

linksim_dir make_dir(const scenario &s, uint32_t mbps)
{
    linksim_dir d{};
    d.rate_bps = (uint64_t)mbps * 1000000;
    d.delay_us = s.rtt_ms * 500;
    d.queue_bytes = (uint32_t)((uint64_t)mbps * 1000000 / 8 * s.rtt_ms / 1000); // one BDP
    if (s.reorder_ppm) {
        d.queue_bytes = (uint32_t)((uint64_t)mbps * 1000000 / 8 * std::max<uint32_t>(s.rtt_ms, 5) / 1000);
        d.reorder_ppm = s.reorder_ppm;
        d.reorder_us = REORDER_US;
    }
    d.loss_ppm = s.loss_ppm;
    d.ge_enter_ppm = s.burst_enter_ppm;
    d.ge_leave_ppm = s.burst_leave_ppm;
    d.ge_loss_ppm = s.burst_enter_ppm ? 1000000 : 0;
    return d;
}

// Waits in the data direction's queue during the measuring window.
struct queue_log {
    uint64_t from_ns = 0;
    std::vector<uint32_t> wait_us;
};

void queue_probe(linksim *sim, int dir, int, uint64_t wait_ns, int, void *arg)
{
    auto *q = static_cast<queue_log *>(arg);
    if (dir == 0 && linksim_now_ns(sim) >= q->from_ns)
        q->wait_us.push_back((uint32_t)std::min<uint64_t>(wait_ns / 1000, UINT32_MAX));
}

double p99_ms(std::vector<uint32_t> &v)
{
    if (v.empty())
        return 0;
    size_t k = v.size() * 99 / 100;
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k] / 1000.0;
}

anl_config call_config(uint32_t role)
{
    anl_config c = anltest::config(role);
    c.mtu = MTU;
    c.keepalive = KEEPALIVE_MS;
    c.idle_timeout = IDLE_MS;
    return c;
}

// ---- bulk transfers --------------------------------------------------------------------------

struct bulk_flow {
    int index = 0;
    anl_conn *tx = nullptr, *rx = nullptr;
    anl_stream *out = nullptr;
    uint64_t got = 0, got_at_measure = 0;
};

void bulk_app(linksim *, int side, anl_conn *c, void *arg)
{
    static uint8_t chunk[CHUNK];
    static uint8_t buf[65536];
    auto *f = static_cast<bulk_flow *>(arg);
    if (side == 0) {
        if (!f->out) {
            anl_stream_opt o;
            anl_stream_opt_default(&o, 0);
            o.tag = 1;
            o.priority = 2;
            o.stream_mode = 1;
            f->out = anl_stream_open(c, &o, nullptr);
            if (!f->out)
                return;
        }
        while (anl_stream_waitsnd(f->out) < QUEUE_SEGS && anl_stream_send(f->out, chunk, CHUNK) == 0) {
        }
        return;
    }
    anl_stream *ready[8];
    int n = anl_readable(c, ready, 8);
    for (int i = 0; i < n && i < 8; i++) {
        int k;
        while ((k = anl_stream_recv(ready[i], buf, sizeof buf)) > 0)
            f->got += (uint64_t)k;
    }
}

bool verbose = false;
uint64_t seed_mix = 0;

struct bulk_run {
    const scenario *s;
    linksim *sim;
    bulk_flow flows[LINKSIM_FLOWS];
    queue_log q;
    uint64_t got_last[LINKSIM_FLOWS];
    // The first flow's first second: segments resent and sent for the first time, datagrams the
    // bottleneck queue dropped.
    uint64_t first_retx, first_sent, first_drops;
};

uint64_t first_sends(const anl_conn *c)
{
    uint64_t n = 0;
    for (const anl_stream *st = c->list_head; st; st = st->lnext)
        n += st->snd_nxt;
    return n;
}

void first_second(linksim *sim, void *arg)
{
    auto *r = static_cast<bulk_run *>(arg);
    if (!r->flows[0].tx)
        return;
    r->first_retx = r->flows[0].tx->retrans;
    r->first_sent = first_sends(r->flows[0].tx);
    r->first_drops = linksim_get_stats(sim)->dir[0].queue_drops;
}

void trace_tick(linksim *sim, void *arg)
{
    auto *r = static_cast<bulk_run *>(arg);
    uint32_t t = (uint32_t)(linksim_now_ns(sim) / 1000000);
    for (uint32_t i = 0; i < r->s->flows; i++) {
        bulk_flow &f = r->flows[i];
        if (!f.tx)
            continue;
        const anl_conn *c = f.tx;
        const anl_cc &m = c->cc;
        fprintf(stderr,
                "t=%u flow=%u mbps=%.1f phase=%d/%d bw=%u lo=%u hi=%llu lt=%d/%u cwnd=%u infl=%u min_rtt=%u "
                "srtt=%u pace=%u target=%u shared=%d boost=%d\n",
                t, i, (double)(f.got - r->got_last[i]) * 8 / 1e6, m.phase, m.cycle_idx, m.bw, m.bw_lo,
                (unsigned long long)m.inflight_hi, m.lt.mode, m.lt.rate, c->cwnd, c->inflight, c->min_rtt, c->srtt,
                c->pace_rate, m.rep.target, m.shared_mode, m.boost_since != 0);
        r->got_last[i] = f.got;
    }
    if (t + 1000 < r->s->secs * 1000)
        linksim_at(sim, t + 1000, trace_tick, arg);
}

void attach_flow(bulk_run *r, int i)
{
    anl_config c0 = call_config(0), c1 = call_config(1);
    uint32_t conv = 0x51510 + (uint32_t)i;
    r->flows[i].index = i;
    r->flows[i].tx = linksim_attach_flow(r->sim, i, 0, &c0, conv, bulk_app, &r->flows[i]);
    r->flows[i].rx = linksim_attach_flow(r->sim, i, 1, &c1, conv, bulk_app, &r->flows[i]);
}

struct flow_start {
    bulk_run *r;
    int i;
};

void start_later(linksim *, void *arg)
{
    auto *fs = static_cast<flow_start *>(arg);
    attach_flow(fs->r, fs->i);
}

void measure_start(linksim *, void *arg)
{
    auto *r = static_cast<bulk_run *>(arg);
    for (auto &f : r->flows)
        f.got_at_measure = f.got;
}

// Mean capacity over [from_s, to_s) in Mbit/s.
double mean_capacity(const scenario &s)
{
    if (!s.steps)
        return s.rate_mbps;
    double sum = 0;
    for (uint32_t t = s.measure_from_s; t < s.secs; t++) {
        uint32_t mbps = s.rate_mbps;
        for (const rate_step *st = s.steps; st->mbps; st++)
            if (st->at_s <= t)
                mbps = st->mbps;
        sum += mbps;
    }
    return sum / (s.secs - s.measure_from_s);
}

std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

// Times an end asked to be woken at once more than 64 times within one transport millisecond
// and was pushed on to the next one: non-zero means the figures hide a busy loop.
std::string spin_guards(const linksim *sim)
{
    return " spin_guards=" + std::to_string(linksim_get_stats(sim)->spin_guards);
}

outcome run_bulk(const scenario &s)
{
    linksim_cfg lc{};
    lc.seed = (0x5eed0000u + (uint64_t)s.rtt_ms * 7 + s.loss_ppm + s.reorder_ppm) ^ (seed_mix * 0x9e3779b97f4a7c15ull);
    lc.dir[0] = lc.dir[1] = make_dir(s, s.rate_mbps);
    bulk_run r{};
    r.s = &s;
    r.sim = linksim_new(&lc);
    r.q.from_ns = (uint64_t)s.measure_from_s * 1000000000ull;
    linksim_set_queue_probe(r.sim, queue_probe, &r.q);
    for (const rate_step *st = s.steps; st && st->mbps; st++) {
        linksim_dir d = make_dir(s, st->mbps);
        linksim_set_dir(r.sim, (uint64_t)st->at_s * 1000, 0, &d);
        linksim_set_dir(r.sim, (uint64_t)st->at_s * 1000, 1, &d);
    }
    std::vector<flow_start> later(s.flows);
    attach_flow(&r, 0);
    for (uint32_t i = 1; i < s.flows; i++) {
        later[i] = flow_start{&r, (int)i};
        linksim_at(r.sim, (uint64_t)i * s.start_gap_s * 1000, start_later, &later[i]);
    }
    linksim_at(r.sim, (uint64_t)s.measure_from_s * 1000, measure_start, &r);
    linksim_at(r.sim, 1000, first_second, &r);
    if (verbose)
        linksim_at(r.sim, 1000, trace_tick, &r);
    linksim_run(r.sim, (uint64_t)s.secs * 1000);

    double window_s = s.secs - s.measure_from_s;
    outcome o;
    double total = 0, sum = 0, sumsq = 0;
    uint64_t retrans = 0, firsts = 0;
    int phase_sum = 0;
    for (uint32_t i = 0; i < s.flows; i++) {
        bulk_flow &f = r.flows[i];
        double mbps = (double)(f.got - f.got_at_measure) * 8 / window_s / 1e6;
        total += mbps;
        sum += mbps;
        sumsq += mbps * mbps;
        if (f.tx) {
            retrans += f.tx->retrans;
            firsts += first_sends(f.tx);
            phase_sum += f.tx->cc.phase == CC_PROBE_BW;
        }
        if (s.flows > 1)
            o.extra += " flow" + std::to_string(i) + "_mbps=" + fmt("%.1f", mbps);
    }
    o.goodput_mbps = total;
    o.utilisation = total / mean_capacity(s);
    o.p99_queue_ms = p99_ms(r.q.wait_us);
    o.retx_ratio = firsts ? (double)retrans / (double)firsts : 0;
    if (s.flows > 1)
        o.extra += " jain=" + fmt("%.3f", sumsq > 0 ? sum * sum / (s.flows * sumsq) : 0);
    o.extra += " probe_bw=" + std::to_string(phase_sum) + "/" + std::to_string(s.flows);
    o.extra += " first_s_retx=" + std::to_string(r.first_retx) + "/" + std::to_string(r.first_sent) +
               " first_s_drops=" + std::to_string(r.first_drops);
    o.extra += spin_guards(r.sim);
    linksim_free(r.sim);
    return o;
}

// A link with the row's rate, delay and loss both ways, its random draws seeded from seed_base,
// and q logging the data direction's queue from the row's measuring window on.
linksim *new_link(const scenario &s, uint64_t seed_base, queue_log *q)
{
    linksim_cfg lc{};
    lc.seed = seed_base ^ (seed_mix * 0x9e3779b97f4a7c15ull);
    lc.dir[0] = lc.dir[1] = make_dir(s, s.rate_mbps);
    linksim *sim = linksim_new(&lc);
    q->from_ns = (uint64_t)s.measure_from_s * 1000000000ull;
    linksim_set_queue_probe(sim, queue_probe, q);
    return sim;
}

// ---- both ways at once -----------------------------------------------------------------------

// One connection carrying bulk data both ways on one stream, as a call's tunnel does (an upload
// from side 0, which opens the stream, and a download from side 1 as soon as the stream reaches
// it); variant 1 starts the upload 2 s after the download.
struct bidir_run {
    const scenario *s;
    anl_conn *ends[2] = {nullptr, nullptr};
    anl_stream *out[2] = {nullptr, nullptr};
    uint64_t got[2] = {0, 0}, got_at_measure[2] = {0, 0}, got_last[2] = {0, 0};
    uint32_t start_ms[2] = {0, 0};
};

void bidir_app(linksim *sim, int side, anl_conn *c, void *arg)
{
    static uint8_t chunk[CHUNK];
    static uint8_t buf[65536];
    auto *r = static_cast<bidir_run *>(arg);
    r->ends[side] = c;
    if (!r->out[side] && side == 0) {
        anl_stream_opt o;
        anl_stream_opt_default(&o, 0);
        o.tag = 1;
        o.priority = 2;
        o.stream_mode = 1;
        r->out[side] = anl_stream_open(c, &o, nullptr);
        if (r->out[side])
            anl_stream_send(r->out[side], chunk, 1); // the stream reaches the other side
    }
    while (r->out[side] && tdiff(linksim_clock(sim), r->start_ms[side]) >= 0 &&
           anl_stream_waitsnd(r->out[side]) < QUEUE_SEGS && anl_stream_send(r->out[side], chunk, CHUNK) == 0) {
    }
    anl_stream *ready[8];
    int n = anl_readable(c, ready, 8);
    for (int i = 0; i < n && i < 8; i++) {
        int k;
        while ((k = anl_stream_recv(ready[i], buf, sizeof buf)) > 0)
            r->got[side] += (uint64_t)k;
        if (side == 1 && !r->out[1] && ready[i] != anl_default_stream(c))
            r->out[1] = ready[i];
    }
}

void bidir_measure(linksim *, void *arg)
{
    auto *r = static_cast<bidir_run *>(arg);
    r->got_at_measure[0] = r->got[0];
    r->got_at_measure[1] = r->got[1];
}

void bidir_kick(linksim *sim, void *) { linksim_kick(sim, 0, 0); }

void bidir_trace(linksim *sim, void *arg)
{
    auto *r = static_cast<bidir_run *>(arg);
    uint32_t t = (uint32_t)(linksim_now_ns(sim) / 1000000);
    for (int side = 0; side < 2; side++) {
        const anl_conn *c = r->ends[side];
        if (!c)
            continue;
        const anl_cc &m = c->cc;
        // got[1] is what side 1 received: side 0's upload.
        fprintf(stderr,
                "t=%u side=%d mbps=%.1f phase=%d/%d bw=%u lo=%u hi=%llu lt=%d/%u cwnd=%u infl=%u min_rtt=%u "
                "srtt=%u pace=%u target=%u shared=%d boost=%d retx=%llu\n",
                t, side, (double)(r->got[1 - side] - r->got_last[1 - side]) * 8 / 1e6, m.phase, m.cycle_idx, m.bw,
                m.bw_lo, (unsigned long long)m.inflight_hi, m.lt.mode, m.lt.rate, c->cwnd, c->inflight, c->min_rtt,
                c->srtt, c->pace_rate, m.rep.target, m.shared_mode, m.boost_since != 0,
                (unsigned long long)c->retrans);
        r->got_last[1 - side] = r->got[1 - side];
    }
    if (t + 1000 < r->s->secs * 1000)
        linksim_at(sim, t + 1000, bidir_trace, arg);
}

outcome run_bidir(const scenario &s)
{
    queue_log q;
    linksim *sim = new_link(s, 0xb1d10000u + (uint64_t)s.rtt_ms * 7 + s.loss_ppm, &q);
    bidir_run r;
    r.s = &s;
    r.start_ms[0] = s.variant ? 2000 : 0;
    anl_config c0 = call_config(0), c1 = call_config(1);
    r.ends[0] = linksim_attach(sim, 0, &c0, 0xb1d1, bidir_app, &r);
    r.ends[1] = linksim_attach(sim, 1, &c1, 0xb1d1, bidir_app, &r);
    linksim_at(sim, r.start_ms[0], bidir_kick, &r);
    linksim_at(sim, (uint64_t)s.measure_from_s * 1000, bidir_measure, &r);
    if (verbose)
        linksim_at(sim, 1000, bidir_trace, &r);
    linksim_run(sim, (uint64_t)s.secs * 1000);

    double window_s = s.secs - s.measure_from_s;
    double up = (double)(r.got[1] - r.got_at_measure[1]) * 8 / window_s / 1e6;
    double down = (double)(r.got[0] - r.got_at_measure[0]) * 8 / window_s / 1e6;
    outcome o;
    o.goodput_mbps = up;
    o.utilisation = up / s.rate_mbps;
    o.p99_queue_ms = p99_ms(q.wait_us);
    uint64_t firsts = first_sends(r.ends[0]);
    o.retx_ratio = firsts ? (double)r.ends[0]->retrans / (double)firsts : 0;
    o.extra = " down_mbps=" + fmt("%.1f", down) + " down_utilisation=" + fmt("%.3f", down / s.rate_mbps) +
              " up_bw_mbps=" + fmt("%.1f", r.ends[0]->cc.bw * 8 / 1e6) +
              " down_bw_mbps=" + fmt("%.1f", r.ends[1]->cc.bw * 8 / 1e6) + spin_guards(sim);
    linksim_free(sim);
    return o;
}

// ---- frames --------------------------------------------------------------------------------------

// A 30 fps source with a key frame every second (key frames four times the size of the others),
// key-frame gating at the sender, the receiver's stream as accepted by default; variant 1 turns forward error correction on (automatic per
// frame, the frame streams' default), 0 off. ontime: the share of the frames sent in the
// measuring window that the receiver read unharmed within frame_max_age.
constexpr uint32_t FPS = 30, KEY_EVERY = 30, FRAME_BYTES = 6000, KEY_BYTES = 24000;

struct frame_flow {
    const scenario *s;
    anl_stream_opt opt{};
    anl_stream *out = nullptr;
    uint32_t start = 0;
    std::vector<uint32_t> sent_at; // by frame number
    uint32_t measure_from_no = 0;
    uint64_t got_bytes = 0;
    std::vector<uint8_t> ontime; // by frame number
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 17);
    std::vector<uint8_t> data = std::vector<uint8_t>(KEY_BYTES);
};

uint32_t frame_bytes(uint32_t no) { return no % KEY_EVERY == 0 ? KEY_BYTES : FRAME_BYTES + no % 97; }

void frame_app(linksim *sim, int side, anl_conn *c, void *arg)
{
    auto *f = static_cast<frame_flow *>(arg);
    uint32_t now = linksim_clock(sim);
    if (side == 0) {
        if (!f->out) {
            f->out = anl_stream_open(c, &f->opt, nullptr);
            if (!f->out)
                return;
            f->start = now;
        }
        while (tdiff(now, f->start + (uint32_t)((uint64_t)f->sent_at.size() * 1000 / FPS)) >= 0) {
            uint32_t no = (uint32_t)f->sent_at.size();
            anl_stream_send_frame(f->out, no % KEY_EVERY == 0, f->data.data(), frame_bytes(no), nullptr);
            f->sent_at.push_back(now);
        }
        return;
    }
    anl_stream *ready[4];
    int n = anl_readable(c, ready, 4);
    for (int i = 0; i < n && i < 4; i++) {
        if (ready[i] == anl_default_stream(c))
            continue;
        uint32_t info[3];
        int k;
        while ((k = anl_stream_recv_frame(ready[i], f->buf.data(), (long)f->buf.size(), info)) >= 0) {
            uint32_t no = info[0];
            if (no < f->measure_from_no || no >= f->sent_at.size())
                continue;
            f->got_bytes += (uint64_t)k;
            if ((uint32_t)k == frame_bytes(no) && tdiff(now, f->sent_at[no]) <= f->opt.frame_max_age) {
                if (f->ontime.size() <= no)
                    f->ontime.resize(no + 1);
                f->ontime[no] = 1;
            }
        }
    }
}

void frames_measure(linksim *, void *arg)
{
    auto *f = static_cast<frame_flow *>(arg);
    f->measure_from_no = (uint32_t)f->sent_at.size();
}

outcome run_frames(const scenario &s)
{
    queue_log q;
    linksim *sim = new_link(s, 0xf7a3e000u + s.rtt_ms, &q);
    frame_flow f;
    f.s = &s;
    anl_stream_opt_default(&f.opt, 1);
    f.opt.fec = s.variant ? -1 : 0;
    f.opt.key_gating = 1;
    anl_config c0 = call_config(0), c1 = call_config(1);
    anl_conn *tx = linksim_attach(sim, 0, &c0, 0xf4a3e, frame_app, &f);
    linksim_attach(sim, 1, &c1, 0xf4a3e, frame_app, &f);
    linksim_at(sim, (uint64_t)s.measure_from_s * 1000, frames_measure, &f);
    linksim_run(sim, (uint64_t)s.secs * 1000);

    outcome o;
    double window_s = s.secs - s.measure_from_s;
    // Frames sent in the last frame_max_age could not yet be late: they do not count.
    uint32_t tail = (uint32_t)(f.opt.frame_max_age * FPS / 1000);
    uint32_t end_no = (uint32_t)f.sent_at.size() > tail ? (uint32_t)f.sent_at.size() - tail : 0;
    uint32_t frames = end_no > f.measure_from_no ? end_no - f.measure_from_no : 0, ontime = 0;
    for (uint32_t no = f.measure_from_no; no < end_no && no < f.ontime.size(); no++)
        ontime += f.ontime[no];
    o.goodput_mbps = (double)f.got_bytes * 8 / window_s / 1e6;
    o.utilisation = o.goodput_mbps / s.rate_mbps;
    o.p99_queue_ms = p99_ms(q.wait_us);
    uint64_t firsts = 0;
    for (const anl_stream *st = tx->list_head; st; st = st->lnext)
        firsts += st->snd_nxt;
    o.retx_ratio = firsts ? (double)tx->retrans / (double)firsts : 0;
    o.extra = std::string(" fec=") + (s.variant ? "on" : "off") +
              " ontime=" + fmt("%.4f", frames ? (double)ontime / frames : 0) + spin_guards(sim);
    linksim_free(sim);
    return o;
}

// ---- the grid ------------------------------------------------------------------------------------

const rate_step STEP_50_5_50[] = {{10, 5}, {20, 50}, {0, 0}};

// name, Mbit/s, RTT ms, loss %, loss ppm, burst in/out ppm, flows, start gap s, run s,
// measured from s, rate steps, variant, run
const scenario GRID[] = {
    {"clean-100m-50ms", 100, 50, 0, 0, 0, 0, 1, 0, 20, 5, nullptr, 0, run_bulk},
    {"loss1-100m-50ms", 100, 50, 1, 10000, 0, 0, 1, 0, 20, 5, nullptr, 0, run_bulk},
    {"loss5-100m-50ms", 100, 50, 5, 50000, 0, 0, 1, 0, 20, 5, nullptr, 0, run_bulk},
    // Bursts of five datagrams on average, 2% of the time: 4082 / (4082 + 200000).
    {"burst-100m-50ms", 100, 50, 2, 0, 4082, 200000, 1, 0, 20, 5, nullptr, 0, run_bulk},
    {"long-20m-200ms", 20, 200, 0.5, 5000, 0, 0, 1, 0, 40, 10, nullptr, 0, run_bulk},
    {"fast-1g-2ms", 1000, 2, 0, 0, 0, 0, 1, 0, 6, 2, nullptr, 0, run_bulk},
    {"step-50-5-50", 50, 50, 0, 0, 0, 0, 1, 0, 30, 2, STEP_50_5_50, 0, run_bulk},
    {"fair2-100m-50ms", 100, 50, 0, 0, 0, 0, 2, 2, 40, 10, nullptr, 0, run_bulk},
    {"bidir-100m-40ms-loss1", 100, 40, 1, 10000, 0, 0, 1, 0, 30, 5, nullptr, 0, run_bidir},
    {"bidir-100m-20ms-loss05", 100, 20, 0.5, 5000, 0, 0, 1, 0, 30, 5, nullptr, 1, run_bidir},
    {"frames30-loss10-150ms", 20, 150, 10, 100000, 0, 0, 1, 0, 60, 5, nullptr, 0, run_frames},
    {"frames30-loss10-150ms", 20, 150, 10, 100000, 0, 0, 1, 0, 60, 5, nullptr, 1, run_frames},
    // A share of the datagrams 7 ms late each way: on a 2 ms path they arrive after later ones.
    {"reorder5-100m-2ms", 100, 2, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 50000},
    {"reorder20-100m-2ms", 100, 2, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 200000},
    {"reorder50-100m-2ms", 100, 2, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 500000},
    {"reorder95-100m-2ms", 100, 2, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 950000},
    {"reorder5-100m-20ms", 100, 20, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 50000},
    {"reorder20-100m-20ms", 100, 20, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 200000},
    {"reorder50-100m-20ms", 100, 20, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 500000},
    {"reorder95-100m-20ms", 100, 20, 0, 0, 0, 0, 1, 0, 10, 3, nullptr, 0, run_bulk, 950000},
    {"reorder95-1g-2ms", 1000, 2, 0, 0, 0, 0, 1, 0, 6, 2, nullptr, 0, run_bulk, 950000},
};

void print(const scenario &s, const outcome &o, double wall_s)
{
    printf("anl scenario=%s rate_mbps=%u rtt_ms=%u loss_pct=%g goodput_mbps=%.1f utilisation=%.3f "
           "p99_queue_ms=%.1f retx_ratio=%.4f%s wall_s=%.1f\n",
           s.name, s.rate_mbps, s.rtt_ms, s.loss_pct, o.goodput_mbps, o.utilisation, o.p99_queue_ms,
           o.retx_ratio, o.extra.c_str(), wall_s);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (const scenario &s : GRID)
            printf("%s\n", s.name);
        return 0;
    }
    int first = 1;
    for (;;) {
        if (first < argc && strcmp(argv[first], "-v") == 0) {
            verbose = true;
            first++;
        } else if (first + 1 < argc && strcmp(argv[first], "-s") == 0) {
            seed_mix = strtoull(argv[first + 1], nullptr, 0);
            first += 2;
        } else {
            break;
        }
    }
    int ran = 0;
    for (const scenario &s : GRID) {
        bool wanted = argc == first;
        for (int i = first; i < argc; i++)
            wanted = wanted || strcmp(argv[i], s.name) == 0;
        if (!wanted)
            continue;
        auto t0 = std::chrono::steady_clock::now();
        outcome o = s.run(s);
        std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
        print(s, o, wall.count());
        ran++;
    }
    if (!ran) {
        fprintf(stderr, "bench_anl: no such scenario (--list shows them)\n");
        return 2;
    }
    return 0;
}
