// Frame streams end to end over the simulated link: a 30 fps source with a key frame every
// second, checked frame by frame at the receiver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "linksim.h"

using namespace anltest;

namespace frame_sim_test {

namespace {

uint8_t frame_byte(uint32_t no, uint32_t i) { return (uint8_t)(no * 31 + i * 7 + (i >> 9)); }

struct frame_run {
    // Source: frame k leaves at k x 1000 / fps ms; every key_every-th frame is a key frame.
    uint32_t fps = 30, key_every = 30, key_size = 12000, size = 4000;
    anl_stream_opt opt{};
    // Sender.
    anl_stream *out = nullptr;
    uint32_t start = 0, sent = 0, refused = 0;
    uint32_t marked = 0; // sends that found a forward mark pending
    std::vector<uint32_t> sent_at; // by frame number
    // Receiver.
    anl_stream *in = nullptr;
    uint32_t got = 0, ontime = 0, last_no = 0;
    bool corrupt = false;
    std::string why;
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 17);

    uint32_t frame_size(uint32_t no) const { return no % key_every == 0 ? key_size : size + no % 97; }
};

void send_frames(linksim *sim, anl_conn *c, frame_run *r)
{
    uint32_t now = linksim_clock(sim);
    if (!r->out) {
        r->out = anl_stream_open(c, &r->opt, nullptr);
        ASSERT_NE(r->out, nullptr);
        r->start = now;
    }
    if (anl_state(c) < 0)
        return;
    r->marked += r->out->fwd_pending;
    std::vector<uint8_t> data;
    while (tdiff(now, r->start + (uint32_t)((uint64_t)r->sent_at.size() * 1000 / r->fps)) >= 0) {
        uint32_t no = (uint32_t)r->sent_at.size();
        data.resize(r->frame_size(no));
        for (uint32_t i = 0; i < data.size(); i++)
            data[i] = frame_byte(no, i);
        uint32_t got_no = 0;
        int rc = anl_stream_send_frame(r->out, no % r->key_every == 0, data.data(), (long)data.size(), &got_no);
        ASSERT_TRUE(rc == 0 || rc == ANL_EKEYWAIT) << rc;
        ASSERT_EQ(got_no, no);
        r->sent_at.push_back(now);
        (rc == 0 ? r->sent : r->refused)++;
    }
}

void read_frames(linksim *sim, frame_run *r)
{
    uint32_t info[3];
    int n;
    while ((n = anl_stream_recv_frame(r->in, r->buf.data(), (long)r->buf.size(), info)) >= 0) {
        uint32_t no = info[0];
        bool ok = no < r->sent_at.size() && (uint32_t)n == r->frame_size(no) && (r->got == 0 || no > r->last_no);
        for (int i = 0; ok && i < n; i++)
            ok = r->buf[(size_t)i] == frame_byte(no, (uint32_t)i);
        if (!ok && !r->corrupt) {
            r->corrupt = true;
            r->why = "frame " + std::to_string(no) + " size " + std::to_string(n);
        }
        if (ok && tdiff(linksim_clock(sim), r->sent_at[no]) <= r->opt.frame_max_age)
            r->ontime++;
        r->got++;
        r->last_no = no;
    }
}

void frame_app(linksim *sim, int side, anl_conn *c, void *arg)
{
    frame_run *r = static_cast<frame_run *>(arg);
    if (side == 0) {
        send_frames(sim, c, r);
        return;
    }
    anl_stream *ready[4];
    int n = anl_readable(c, ready, 4);
    for (int i = 0; i < n && i < 4; i++)
        if (ready[i] != anl_default_stream(c)) {
            r->in = ready[i];
            read_frames(sim, r);
        }
}

struct sim_result {
    int state0, state1;
    anl_stream_stats tx, rx;
    linksim_stats link;
};

sim_result run_frames(const linksim_cfg &lc, frame_run &r, uint32_t ms, int32_t dead_link = 20)
{
    linksim *sim = linksim_new(&lc);
    anl_config c0 = config(0), c1 = config(1);
    c0.dead_link = c1.dead_link = dead_link;
    anl_conn *a = linksim_attach(sim, 0, &c0, 0x7070, frame_app, &r);
    anl_conn *b = linksim_attach(sim, 1, &c1, 0x7070, frame_app, &r);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    linksim_run(sim, ms);
    sim_result res{};
    res.state0 = anl_state(a);
    res.state1 = anl_state(b);
    if (r.out)
        anl_stream_get_stats(r.out, &res.tx);
    if (r.in)
        anl_stream_get_stats(r.in, &res.rx);
    res.link = *linksim_get_stats(sim);
    linksim_free(sim);
    return res;
}

} // namespace

// A source that offers more than the link carries drops frames all the time; every drop of a
// frame in flight arms a forward mark. The marks are settled by the acknowledgements that pass
// them, so they never add up to a dead link.
TEST(FrameSim, AStreamThatKeepsDroppingFramesStaysAliveOnAHealthyLink)
{
    linksim_cfg lc{};
    lc.seed = 11;
    linksim_dir d{};
    d.rate_bps = 1000000;
    d.queue_bytes = 64 * 1024;
    d.delay_us = 40000;
    lc.dir[0] = lc.dir[1] = d;
    frame_run r;
    anl_stream_opt_default(&r.opt, 1);
    r.opt.fec = 0;
    r.opt.queue_limit = 24000;
    r.opt.key_gating = 1;
    sim_result res = run_frames(lc, r, 600000, 5);
    ASSERT_FALSE(r.corrupt) << r.why;
    EXPECT_EQ(res.state0, 0);
    EXPECT_EQ(res.state1, 0);
    EXPECT_GT(res.tx.frames_dropped, 10000u);
    EXPECT_GT(r.marked, 1000u);
    EXPECT_GT(r.got, 1500u);
    EXPECT_GT(r.ontime, r.got * 9 / 10);
    EXPECT_EQ(res.link.dir[0].losses + res.link.dir[1].losses, 0u);
}

// 10% loss each way on a 150 ms path: repairs rebuild most losses before a resend could, so
// with protection nearly every frame arrives within its age limit and unharmed; the rebuilt
// count shows that the repairs, not resends, did it.
TEST(FrameSim, RepairsRebuildLossesOnALossyLink)
{
    struct row {
        int32_t fec, ratio;
        uint32_t min_rebuilt;
    } rows[] = {{1, 30, 300}, {1, 0, 300}, {-1, 0, 300}, {0, 0, 0}};
    uint32_t ontime_off = 0, ontime_on = 0;
    for (const row &w : rows) {
        linksim_cfg lc{};
        lc.seed = 23;
        linksim_dir d{};
        d.rate_bps = 20000000;
        d.queue_bytes = 256 * 1024;
        d.delay_us = 75000;
        d.loss_ppm = 100000;
        lc.dir[0] = lc.dir[1] = d;
        frame_run r;
        anl_stream_opt_default(&r.opt, 1);
        r.opt.fec = w.fec;
        r.opt.fec_ratio = w.ratio;
        r.opt.key_gating = 1;
        r.opt.recv_gating = 1;
        sim_result res = run_frames(lc, r, 60000);
        SCOPED_TRACE("fec " + std::to_string(w.fec) + " ratio " + std::to_string(w.ratio));
        ASSERT_FALSE(r.corrupt) << r.why;
        EXPECT_EQ(res.state0, 0);
        EXPECT_GE(res.rx.fec_rebuilt, w.min_rebuilt);
        if (w.fec == 0) {
            EXPECT_EQ(res.rx.fec_rebuilt, 0u);
        }
        uint32_t frames = (uint32_t)r.sent_at.size();
        (w.fec ? ontime_on : ontime_off) = r.ontime;
        if (w.fec) {
            EXPECT_GE(r.ontime * 100, frames * 99);
        }
    }
    EXPECT_GT(ontime_on, ontime_off);
}

} // namespace frame_sim_test
