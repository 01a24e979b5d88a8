// The link simulator itself: serialisation, queue, loss models, blackouts and changes. The
// transport tests trust these figures, so they are checked against hand-computed ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "linksim.h"

namespace linksim_test {

namespace {

struct observed {
    std::vector<uint32_t> ids;   // id of every intact delivered datagram, in order
    std::vector<uint32_t> at_ms; // its delivery time
    uint32_t corrupt = 0;        // deliveries whose bytes were changed on the way
};

// Datagrams carry their id twice, then zeros: a flipped bit shows.
void tap(linksim *sim, int, const uint8_t *data, int len, void *arg)
{
    auto *o = static_cast<observed *>(arg);
    uint32_t a, b;
    memcpy(&a, data, 4);
    memcpy(&b, data + 4, 4);
    bool intact = a == b;
    for (int i = 8; i < len; i++)
        intact = intact && data[i] == 0;
    if (!intact) {
        o->corrupt++;
        return;
    }
    o->ids.push_back(a);
    o->at_ms.push_back((uint32_t)(linksim_now_ns(sim) / 1000000));
}

void inject(linksim *sim, uint32_t first, uint32_t n, int len)
{
    std::vector<uint8_t> buf((size_t)len, 0);
    for (uint32_t i = first; i < first + n; i++) {
        memcpy(buf.data(), &i, 4);
        memcpy(buf.data() + 4, &i, 4);
        linksim_inject(sim, 0, buf.data(), len);
    }
}

} // namespace

TEST(LinkSim, SerialisationDelayAndQueue)
{
    linksim_cfg lc{};
    lc.dir[0].rate_bps = 8000000; // one byte per microsecond
    lc.dir[0].delay_us = 10000;
    lc.dir[0].queue_bytes = 3000;
    linksim *sim = linksim_new(&lc);
    observed o;
    linksim_set_tap(sim, tap, &o);
    inject(sim, 0, 10, 1000 - LINKSIM_HEADER_BYTES);
    linksim_run(sim, 100);
    // 1000 bytes with the IP and UDP headers take 1 ms: three fit the 3000-byte limit (the one
    // on the wire included).
    EXPECT_EQ(o.ids, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(o.at_ms, (std::vector<uint32_t>{11, 12, 13}));
    const linksim_stats *st = linksim_get_stats(sim);
    EXPECT_EQ(st->dir[0].queue_drops, 7u);
    EXPECT_EQ(st->dir[0].delivered, 3u);
    EXPECT_EQ(st->dir[0].bytes_delivered, 3 * (1000u - LINKSIM_HEADER_BYTES));
    linksim_free(sim);
}

// A policer passes a burst, then its rate, and drops the rest at once: nothing waits, so every
// datagram it passes arrives after the bare propagation delay.
TEST(LinkSim, PolicerDropsAboveItsRateWithoutQueueing)
{
    linksim_cfg lc{};
    lc.dir[0].delay_us = 10000;
    lc.dir[0].police_bps = 8000000; // one byte per microsecond
    lc.dir[0].police_burst = 3000;
    linksim *sim = linksim_new(&lc);
    observed o;
    linksim_set_tap(sim, tap, &o);
    inject(sim, 0, 10, 1000 - LINKSIM_HEADER_BYTES); // three fit the burst
    linksim_run(sim, 1);
    EXPECT_EQ(o.ids, (std::vector<uint32_t>{}));
    // 2 ms later two more have been earned; a datagram of 1001 bytes then finds 1000 left.
    linksim_run(sim, 2);
    inject(sim, 10, 2, 1000 - LINKSIM_HEADER_BYTES);
    inject(sim, 12, 1, 1001 - LINKSIM_HEADER_BYTES);
    linksim_run(sim, 100);
    EXPECT_EQ(o.ids, (std::vector<uint32_t>{0, 1, 2, 10, 11}));
    EXPECT_EQ(o.at_ms, (std::vector<uint32_t>{10, 10, 10, 12, 12}));
    const linksim_stats *st = linksim_get_stats(sim);
    EXPECT_EQ(st->dir[0].police_drops, 8u);
    EXPECT_EQ(st->dir[0].queue_drops, 0u);
    linksim_free(sim);
}

namespace {

struct burst_probe {
    linksim *sim;
    uint32_t next = 0;
};

void send_one(linksim *sim, void *arg)
{
    auto *b = static_cast<burst_probe *>(arg);
    inject(sim, b->next++, 1, 100);
}

} // namespace

TEST(LinkSim, LossModels)
{
    struct row {
        const char *what;
        uint32_t loss, enter, leave, bad_loss;
        double lo, hi;      // loss fraction
        double burst_lo;    // mean run length of consecutive losses
    } rows[] = {
        {"bernoulli 5%", 50000, 0, 0, 0, 0.045, 0.055, 1.0},
        {"gilbert-elliott", 0, 100000, 500000, 1000000, 0.15, 0.185, 1.8},
    };
    for (auto &r : rows) {
        linksim_cfg lc{};
        lc.seed = 5;
        lc.dir[0].loss_ppm = r.loss;
        lc.dir[0].ge_enter_ppm = r.enter;
        lc.dir[0].ge_leave_ppm = r.leave;
        lc.dir[0].ge_loss_ppm = r.bad_loss;
        linksim *sim = linksim_new(&lc);
        observed o;
        linksim_set_tap(sim, tap, &o);
        const uint32_t n = 40000;
        inject(sim, 0, n, 100);
        linksim_run(sim, 10);
        double lost = 1.0 - (double)o.ids.size() / n;
        EXPECT_GT(lost, r.lo) << r.what;
        EXPECT_LT(lost, r.hi) << r.what;
        uint32_t runs = 0, losses = 0, expect = 0;
        for (uint32_t id : o.ids) {
            if (id != expect)
                runs++, losses += id - expect;
            expect = id + 1;
        }
        if (expect != n)
            runs++, losses += n - expect;
        EXPECT_GE((double)losses / runs, r.burst_lo) << r.what;
        EXPECT_EQ(linksim_get_stats(sim)->dir[0].losses, (uint64_t)losses) << r.what;
        linksim_free(sim);
    }
}

TEST(LinkSim, ReorderDuplicateFlipBlackoutAndChange)
{
    linksim_cfg lc{};
    lc.seed = 11;
    lc.dir[0].delay_us = 1000;
    lc.dir[0].reorder_ppm = 100000;
    lc.dir[0].reorder_us = 25000; // passes the next two datagrams
    lc.dir[0].dup_ppm = 100000;
    lc.dir[0].dup_us = 100;
    lc.dir[0].flip_ppm = 100000;
    linksim *sim = linksim_new(&lc);
    observed o;
    linksim_set_tap(sim, tap, &o);
    burst_probe b{sim};
    for (uint32_t t = 0; t < 200; t++)
        linksim_at(sim, t * 10, send_one, &b); // one datagram every 10 ms
    linksim_blackout(sim, 0, 1000, 1200);      // datagrams 100..119 vanish
    linksim_dir slow = lc.dir[0];
    slow.delay_us = 50000;
    linksim_set_dir(sim, 1500, 0, &slow);
    linksim_run(sim, 3000);
    const linksim_dir_stats &st = linksim_get_stats(sim)->dir[0];
    EXPECT_EQ(st.sent, 200u);
    EXPECT_EQ(st.blackout_drops, 20u);
    EXPECT_GT(st.duplicates, 5u);
    EXPECT_GT(st.flips, 5u);
    EXPECT_EQ(st.delivered, 180u + st.duplicates);
    EXPECT_GE(o.corrupt, st.flips); // a flipped datagram's duplicate is flipped too
    EXPECT_EQ(o.ids.size() + o.corrupt, st.delivered);
    int out_of_order = 0;
    for (size_t i = 1; i < o.ids.size(); i++)
        out_of_order += o.ids[i] < o.ids[i - 1];
    EXPECT_GT(out_of_order, 5);
    for (size_t i = 0; i < o.ids.size(); i++) {
        EXPECT_FALSE(o.ids[i] >= 100 && o.ids[i] < 120) << o.ids[i];
        if (o.ids[i] >= 160) { // sent after the change: at least 50 ms on the way
            EXPECT_GE(o.at_ms[i], o.ids[i] * 10 + 50);
        }
    }
    linksim_free(sim);
}

namespace {

// Datagrams carrying their id three times: one flipped bit still leaves the id readable.
struct tally {
    std::vector<uint32_t> ids; // every delivery, duplicates and corrupted copies included
    uint64_t first_ns = UINT64_MAX, last_ns = 0;
};

void tally_tap(linksim *sim, int, const uint8_t *data, int, void *arg)
{
    auto *t = static_cast<tally *>(arg);
    uint32_t v[3];
    memcpy(v, data, sizeof v);
    t->ids.push_back(v[0] == v[1] || v[0] == v[2] ? v[0] : v[1]);
    t->first_ns = std::min(t->first_ns, linksim_now_ns(sim));
    t->last_ns = std::max(t->last_ns, linksim_now_ns(sim));
}

} // namespace

// Each kind of decision draws from its own random stream: switching on jitter, reordering,
// duplication or corruption leaves the losses of the same seed exactly where they were.
TEST(LinkSim, DecisionKindsDrawFromTheirOwnStreams)
{
    struct row {
        const char *what;
        void (*edit)(linksim_dir *);
    } rows[] = {
        {"losses only", [](linksim_dir *) {}},
        {"jitter", [](linksim_dir *d) { d->jitter_us = 3000; }},
        {"reordering", [](linksim_dir *d) { d->reorder_ppm = 200000, d->reorder_us = 5000; }},
        {"duplication", [](linksim_dir *d) { d->dup_ppm = 200000, d->dup_us = 500; }},
        {"bit flips", [](linksim_dir *d) { d->flip_ppm = 200000; }},
        {"everything", [](linksim_dir *d) {
             d->jitter_us = 3000, d->reorder_ppm = 200000, d->reorder_us = 5000;
             d->dup_ppm = 200000, d->dup_us = 500, d->flip_ppm = 200000;
         }},
    };
    const uint32_t n = 3000;
    std::vector<uint32_t> baseline;
    for (auto &r : rows) {
        linksim_cfg lc{};
        lc.seed = 77;
        lc.dir[0].delay_us = 10000;
        lc.dir[0].loss_ppm = 50000;
        lc.dir[0].ge_enter_ppm = 20000; // bursts as well: the state walk is its own stream too
        lc.dir[0].ge_leave_ppm = 300000;
        lc.dir[0].ge_loss_ppm = 600000;
        r.edit(&lc.dir[0]);
        linksim *sim = linksim_new(&lc);
        tally t;
        linksim_set_tap(sim, tally_tap, &t);
        std::vector<uint8_t> buf(40, 0);
        for (uint32_t i = 0; i < n; i++) {
            for (int k = 0; k < 3; k++)
                memcpy(buf.data() + 4 * k, &i, 4);
            linksim_inject(sim, 0, buf.data(), (int)buf.size());
        }
        linksim_run(sim, 1000);
        std::vector<uint32_t> got = t.ids;
        std::sort(got.begin(), got.end());
        got.erase(std::unique(got.begin(), got.end()), got.end());
        const linksim_dir_stats &st = linksim_get_stats(sim)->dir[0];
        EXPECT_EQ(st.losses, n - got.size()) << r.what;
        EXPECT_EQ(t.ids.size(), got.size() + st.duplicates) << r.what;
        if (baseline.empty())
            baseline = got;
        else
            EXPECT_TRUE(got == baseline) << r.what;
        // All were sent at time 0: the spread of arrivals is the jitter, reordering and
        // duplication delays, never less than the propagation delay.
        EXPECT_GE(t.first_ns, 10000000u) << r.what;
        uint64_t extra = (uint64_t)lc.dir[0].jitter_us + lc.dir[0].reorder_us + lc.dir[0].dup_us;
        EXPECT_LE(t.last_ns, 10000000u + extra * 1000) << r.what;
        if (lc.dir[0].jitter_us) {
            EXPECT_GT(t.last_ns - t.first_ns, 2000000u) << r.what;
        }
        linksim_free(sim);
    }
    EXPECT_GT(n - baseline.size(), 100u);
}

} // namespace linksim_test
