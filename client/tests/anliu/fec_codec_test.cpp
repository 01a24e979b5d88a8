// The erasure code on its own: field arithmetic against a slow model, the vector kernels against
// the byte-wise reference, symbols, the loss arithmetic, and the decoding bound of a full block;
// then the sender's choice of the number of repairs and the adaptation of the repair share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "anl_testseal.h"
#include "anliu/anl_fec.h"
#include "anliu/anl_internal.h"

namespace fec_codec_test {

namespace {

// Carry-less multiplication reduced by x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t slow_mul(uint8_t a, uint8_t b)
{
    uint32_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b >> i & 1)
            r ^= (uint32_t)a << i;
    for (int i = 15; i >= 8; i--)
        if (r >> i & 1)
            r ^= 0x11du << (i - 8);
    return (uint8_t)r;
}

using sym = std::vector<uint8_t>;

} // namespace

TEST(FecCodec, FieldAgreesWithTheSlowModel)
{
    for (uint32_t a = 0; a < 256; a++)
        for (uint32_t b = 0; b < 256; b++)
            ASSERT_EQ(gf_mul((uint8_t)a, (uint8_t)b), slow_mul((uint8_t)a, (uint8_t)b)) << a << " " << b;
    for (uint32_t a = 1; a < 256; a++)
        EXPECT_EQ(gf_mul((uint8_t)a, gf_inv((uint8_t)a)), 1) << a;
    // C[r][i] = 1 / ((64 + r) ^ i): never 0, and C[0][0] is the inverse of 64.
    EXPECT_EQ(slow_mul(fec_coef(0, 0), 64), 1);
    for (uint32_t r = 0; r < FEC_MAX_REPAIR; r++)
        for (uint32_t i = 0; i < FEC_MAX_SRC; i++) {
            ASSERT_NE(fec_coef(r, i), 0);
            ASSERT_EQ(slow_mul(fec_coef(r, i), (uint8_t)((64 + r) ^ i)), 1);
        }
}

TEST(FecCodec, KernelsMatchTheReferenceAtEveryLengthAndAlignment)
{
    std::mt19937 rng(5);
    std::vector<uint8_t> src(700), a(700), b(700);
    for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 255u, 511u, 600u}) {
        for (uint32_t off = 0; off < 4; off++) {
            for (uint32_t c : {0u, 1u, 2u, 0x1du, 0x8eu, 255u, (uint32_t)(rng() % 256)}) {
                for (auto &x : src)
                    x = (uint8_t)rng();
                for (size_t i = 0; i < a.size(); i++)
                    a[i] = b[i] = (uint8_t)rng();
                gf_mul_add(a.data() + off, src.data() + 3 - off % 3, len, (uint8_t)c);
                gf_mul_add_ref(b.data() + off, src.data() + 3 - off % 3, len, (uint8_t)c);
                ASSERT_EQ(a, b) << "len " << len << " off " << off << " c " << c;
            }
        }
    }
}

TEST(FecCodec, InversionFindsSingularMatrices)
{
    uint8_t m[4] = {3, 6, 3, 6}; // equal rows
    EXPECT_EQ(gf_invert(m, 2), -1);
    uint8_t z[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1}; // needs a row swap
    ASSERT_EQ(gf_invert(z, 3), 0);
    const uint8_t want[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(z, want, 9), 0);
    // Every square submatrix of the Cauchy matrix inverts.
    std::mt19937 rng(9);
    for (int t = 0; t < 200; t++) {
        uint32_t k = 1 + rng() % 16;
        std::vector<uint32_t> rows(16), cols(64);
        for (uint32_t i = 0; i < 16; i++)
            rows[i] = i;
        for (uint32_t i = 0; i < 64; i++)
            cols[i] = i;
        std::shuffle(rows.begin(), rows.end(), rng);
        std::shuffle(cols.begin(), cols.end(), rng);
        uint8_t mat[256], orig[256];
        for (uint32_t a = 0; a < k; a++)
            for (uint32_t b = 0; b < k; b++)
                mat[a * k + b] = orig[a * k + b] = fec_coef(rows[a], cols[b]);
        ASSERT_EQ(gf_invert(mat, k), 0);
        for (uint32_t a = 0; a < k; a++)
            for (uint32_t b = 0; b < k; b++) {
                uint8_t s = 0;
                for (uint32_t j = 0; j < k; j++)
                    s ^= gf_mul(orig[a * k + j], mat[j * k + b]);
                ASSERT_EQ(s, a == b ? 1 : 0);
            }
    }
}

TEST(FecCodec, OneSegmentWithOneRepairIsTheSymbolTimesTheInverseOf64)
{
    uint8_t s[40];
    const uint8_t pay[5] = {1, 2, 3, 4, 5};
    uint32_t n = fec_sym_build(s, 0, 0x60, 0x1234, pay, 5);
    ASSERT_EQ(n, 1u + 2 + 2 + 5);
    const uint8_t want[10] = {0x60, 0x34, 0x12, 5, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(memcmp(s, want, n), 0);
    const uint8_t *src[1] = {s};
    uint32_t len[1] = {n};
    uint8_t rep[10];
    fec_encode(rep, 0, src, len, 1, n);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(rep[i], slow_mul(s[i], fec_coef(0, 0)));
}

TEST(FecCodec, SymbolsRoundTripAndRefuseMalformedBytes)
{
    struct row {
        uint32_t frag;
        uint8_t flags;
        uint32_t frame, len, sym_len;
    } rows[] = {
        {0, 0, 0, 0, 3},            // lead, length
        {30, 0x40, 7, 3, 8},        // no extension below 31
        {31, 0x40, 9, 2, 8},        // extension 0
        {31 + 200, 0, 0, 1, 6},     // two extension bytes
        {32767, 0x60, 65535, 9, 17},
    };
    for (auto &r : rows) {
        std::vector<uint8_t> pay(r.len, 0xab), s(r.len + FEC_SYM_MAX_HDR + 4, 0);
        uint32_t n = fec_sym_build(s.data(), r.frag, r.flags, r.frame, pay.data(), r.len);
        EXPECT_EQ(n, r.sym_len) << r.frag;
        fec_sym_view v{};
        ASSERT_EQ(fec_sym_parse(s.data(), n + 4, &v), 0) << r.frag; // padding after it is fine
        EXPECT_EQ(v.frag, r.frag);
        EXPECT_EQ(v.flags, r.flags);
        EXPECT_EQ(v.frame_no, r.frame);
        EXPECT_EQ(v.len, r.len);
        ASSERT_LT(fec_sym_parse(s.data(), n - 1, &v), 0) << "cut " << r.frag;
    }
    const std::vector<sym> bad = {
        {0x1f, 0x80, 0x80, 0x80, 0, 0},      // extension without an end
        {0x1f, 0xff, 0xff, 0x01, 0, 0},      // fragment index above 32767
        {0x20, 0, 0},                        // key mark without a frame start
        {0x00, 5, 0, 1, 2},                  // length beyond the symbol
        {0x00, 0},                           // too short
    };
    for (auto &b : bad) {
        fec_sym_view v{};
        EXPECT_LT(fec_sym_parse(b.data(), (uint32_t)b.size(), &v), 0);
    }
}

TEST(FecCodec, BinomialTail)
{
    const uint64_t one = 1ull << 32;
    EXPECT_EQ(fec_binom_at_most(10, 10, 0, 15), one);
    EXPECT_EQ(fec_binom_at_most(10, 0, 0, 15), one);
    // (1 - 1/2)^2 + 2 (1/2)(1/2) = 3/4 for at most one of two lost.
    EXPECT_NEAR((double)fec_binom_at_most(2, 1, 32768, 15) / one, 0.75, 1e-6);
    // 10% loss, 20 packets: at most 2 lost is 0.6769, at most 5 is 0.9887.
    EXPECT_NEAR((double)fec_binom_at_most(20, 2, 6554, 15) / one, 0.6769, 1e-3);
    EXPECT_NEAR((double)fec_binom_at_most(20, 5, 6554, 15) / one, 0.9887, 1e-3);
    // The terms are capped.
    EXPECT_LT(fec_binom_at_most(20, 5, 6554, 2), fec_binom_at_most(20, 5, 6554, 15));
}

// A full block of 64 sources and 16 repairs: any 16 of the 80 symbols may go missing and the
// sources come back exactly; at 17 the repairs left are always one short.
TEST(FecCodec, UpToSixteenErasuresOfAFullBlockAlwaysDecode)
{
    std::mt19937 rng(77);
    for (int trial = 0; trial < 400; trial++) {
        std::vector<sym> src(64);
        std::vector<const uint8_t *> sp(64);
        std::vector<uint32_t> sl(64);
        uint32_t sym_len = 0;
        for (uint32_t i = 0; i < 64; i++) {
            std::vector<uint8_t> pay(rng() % 1200);
            for (auto &x : pay)
                x = (uint8_t)rng();
            src[i].resize(pay.size() + FEC_SYM_MAX_HDR);
            sl[i] = fec_sym_build(src[i].data(), rng() % 40, i % 5 ? 0 : 0x40, i, pay.data(), (uint32_t)pay.size());
            src[i].resize(sl[i]);
            sp[i] = src[i].data();
            sym_len = std::max(sym_len, sl[i]);
        }
        std::vector<sym> rep(16, sym(sym_len));
        for (uint32_t r = 0; r < 16; r++)
            fec_encode(rep[r].data(), r, sp.data(), sl.data(), 64, sym_len);

        uint32_t erasures = trial % 2 ? 16 : 1 + rng() % 16;
        if (trial % 7 == 0)
            erasures = 17;
        std::vector<uint32_t> all(80);
        for (uint32_t i = 0; i < 80; i++)
            all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        std::vector<bool> gone(80, false);
        for (uint32_t i = 0; i < erasures; i++)
            gone[all[i]] = true;

        std::vector<uint32_t> miss, rows;
        std::vector<const uint8_t *> known(sp);
        for (uint32_t i = 0; i < 64; i++)
            if (gone[i]) {
                miss.push_back(i);
                known[i] = nullptr;
            }
        for (uint32_t r = 0; r < 16; r++)
            if (!gone[64 + r])
                rows.push_back(r);
        if (erasures > 16) {
            ASSERT_LT(rows.size(), miss.size()) << trial;
            continue;
        }
        ASSERT_GE(rows.size(), miss.size()) << trial;
        if (miss.empty())
            continue;
        uint32_t k = (uint32_t)miss.size();
        std::vector<sym> work(k), out(k, sym(sym_len));
        std::vector<uint8_t *> wp(k), op(k);
        for (uint32_t j = 0; j < k; j++) {
            work[j] = rep[rows[j]];
            wp[j] = work[j].data();
            op[j] = out[j].data();
        }
        ASSERT_EQ(fec_recover(64, known.data(), sl.data(), miss.data(), k, rows.data(), wp.data(), sym_len, op.data()),
                  0);
        for (uint32_t j = 0; j < k; j++) {
            sym want = src[miss[j]];
            want.resize(sym_len, 0);
            ASSERT_EQ(out[j], want) << "trial " << trial << " position " << miss[j];
        }
    }
}

// ---- the sender ------------------------------------------------------------------------------

namespace {

// A connection without output and one protected frame stream whose blocks the test fills by
// hand (the first transmissions of send_seg).
struct fec_end {
    anl_conn *c = nullptr;
    anl_stream *s = nullptr;
    uint32_t sn = 0;
    fec_end(int32_t fec, int32_t ratio)
    {
        anl_config cfg = anltest::config(0);
        c = anl_create(0x4646, &cfg, nullptr);
        anl_update(c, 1000);
        anl_stream_opt o;
        anl_stream_opt_default(&o, 1);
        o.fec = fec;
        o.fec_ratio = ratio;
        s = anl_stream_open(c, &o, nullptr);
    }
    ~fec_end() { anl_release(c); }
    fec_end(const fec_end &) = delete;
    fec_end &operator=(const fec_end &) = delete;
    void first_sends(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            anl_seg *g = seg_new(c, 100);
            g->sn = sn++;
            g->xmit = 1;
            fec_on_first_send(c, s, g);
            seg_free(c, g);
        }
    }
    // Closes a block of n and returns its repair count.
    uint32_t block(uint32_t n, uint32_t loss = 0)
    {
        first_sends(n);
        c->fec_loss = loss;
        fec_close_block(c, s);
        return s->fec->prev_made;
    }
};

// The smallest k (below 16 and below n) with P(at most k lost of n + k) >= 99.9%, in doubles.
uint32_t loss_rule(uint32_t n, double p)
{
    uint32_t kmax = std::min(15u, n - 1);
    for (uint32_t k = 0; k < kmax; k++) {
        double sum = 0;
        for (uint32_t i = 0; i <= k; i++)
            sum += std::exp(std::lgamma(n + k + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n + k - i + 1.0)) *
                   std::pow(p, i) * std::pow(1 - p, n + k - i);
        if (sum >= 0.999)
            return k;
    }
    return kmax;
}

} // namespace

TEST(FecSend, RepairCountTable)
{
    // A fixed share keeps its remainder from block to block: 25% of 10, 10, 10, 10 is 2, 3, 2, 3.
    {
        fec_end e(1, 25);
        ASSERT_NE(e.s->fec, nullptr);
        EXPECT_EQ(e.s->seg_size, seg_size_for(e.c, e.s->id) - FEC_SEG_RESERVE);
        uint32_t got[4];
        for (uint32_t &g : got)
            g = e.block(10);
        EXPECT_EQ(std::vector<uint32_t>(got, got + 4), (std::vector<uint32_t>{2, 3, 2, 3}));
        EXPECT_EQ(e.block(64), 16u); // never more than 16
    }
    struct row {
        const char *what;
        uint32_t n, loss;  // 1/65536
        int spare;         // -1 unknown, else bytes/s with an empty bucket
        uint32_t want;
    } rows[] = {
        {"share alone", 20, 0, -1, 5},                                    // 25% of 20
        {"loss rule, held to 30%", 20, 6554, -1, std::min(loss_rule(20, 0.1), 6u)},
        {"loss rule below the share", 40, 655, -1, 10},                   // 25% of 40 wins
        {"loss rule above the share", 35, 4588, -1, loss_rule(35, 0.07)}, // 9: share 8, cap 11
        {"empty budget keeps 10%", 20, 6554, 0, 2},
        {"one segment", 1, 6554, -1, 0},                                  // 25% of 1 rounds down
    };
    for (const row &r : rows) {
        fec_end e(1, 0);
        if (r.spare >= 0) {
            e.c->cc.spare_known = 1;
            e.c->cc.spare_rate = (uint32_t)r.spare;
        }
        EXPECT_EQ(e.block(r.n, r.loss), r.want) << r.what << " (loss rule " << loss_rule(r.n, r.loss / 65536.0) << ")";
        EXPECT_LE(e.c->repair_bucket, 0) << r.what; // repairs are paid for
    }
}

TEST(FecSend, AdaptationKeepsTheShareBetween10And100)
{
    fec_end e(1, 0);
    anl_fec *f = e.s->fec;
    EXPECT_EQ(f->pct, 25u);
    // Quiet: a fifth less every 200 packets, down to 10.
    for (int i = 0; i < 5000; i++)
        fec_auto_count(e.c, e.s, 0);
    EXPECT_EQ(f->pct, 10u);
    // Loss events faster than one per 100 packets: up by half plus 5, at most once per
    // repair delay plus two RTTs, up to 100.
    uint32_t seen_max = 0;
    for (int i = 0; i < 400; i++) {
        e.c->now += 50;
        fec_auto_count(e.c, e.s, 2);
        fec_auto_count(e.c, e.s, 2);
        seen_max = std::max(seen_max, f->pct);
        EXPECT_GE(f->pct, 10u);
    }
    EXPECT_EQ(seen_max, 100u);
    EXPECT_EQ(f->pct, 100u);
    // Event 1 is not a loss signal.
    fec_end q(1, 0);
    for (int i = 0; i < 100; i++) {
        q.c->now += 1000;
        fec_auto_count(q.c, q.s, 1);
    }
    EXPECT_EQ(q.s->fec->pct, 25u);
    // A fixed share never adapts.
    fec_end fixed(1, 40);
    for (int i = 0; i < 1000; i++)
        fec_auto_count(fixed.c, fixed.s, 0);
    EXPECT_EQ(fixed.s->fec->pct, 40u);
}

// A small block's repair goes out on its own and once more with the next data, where it fits;
// not while the loss rate is high.
TEST(FecSend, HeldRepairsRideWithTheNextData)
{
    for (uint32_t loss : {0u, 6554u}) {
        fec_end e(1, 50);
        e.c->pace_credit = 1 << 20;
        EXPECT_EQ(e.block(2, loss), 1u);
        anl_fec *f = e.s->fec;
        EXPECT_TRUE(f->held);
        EXPECT_EQ(f->sent, loss ? 1u : 0u); // a small repair on a quiet path waits 25 ms
        e.c->now += 25;
        fec_pump(e.c, e.s);
        EXPECT_EQ(f->sent, 1u);
        uint32_t pos = e.c->out_pos;
        e.first_sends(1);
        EXPECT_EQ(f->carried, loss ? 0u : 1u) << loss;
        EXPECT_EQ(e.c->out_pos > pos, loss == 0) << loss;
        e.first_sends(1); // once only
        EXPECT_EQ(f->carried, loss ? 0u : 1u) << loss;
    }
}

// A timed-out first transmission whose block carries repairs waits for them once when they
// very likely rebuild it, and is resent at once otherwise.
TEST(FecSend, TimeoutResendWaitsForLikelyRepairsOnce)
{
    struct row {
        const char *what;
        uint8_t held;
        uint32_t loss, samples, in_block, r;
        int queue, shared, age_limit;
        int defers;
    } rows[] = {
        {"held, quiet path", 1, 65, 1, 2, 1, 0, 0, 0, 1},
        {"held, 10% loss", 1, 3277, 1, 2, 1, 0, 0, 0, 0},
        {"held, recent queueing", 1, 65, 1, 2, 1, 1, 0, 0, 0},
        {"loss rate never sampled", 1, 65, 0, 2, 1, 0, 0, 0, 0},
        {"shared path", 1, 65, 1, 2, 1, 0, 1, 0, 0},
        {"sent repairs, quiet path", 0, 65, 1, 4, 2, 0, 0, 0, 1},
        {"sent repairs, frame would expire", 0, 65, 1, 4, 2, 0, 0, 200, 0},
        {"no repairs", 0, 65, 1, 4, 0, 0, 0, 0, 0},
    };
    for (const row &w : rows) {
        fec_end e(1, 0);
        anl_conn *c = e.c;
        c->now = 10000;
        c->srtt = 100;
        c->rttvar = 10;
        c->fec_loss = w.loss;
        c->fec_samples = w.samples;
        c->cc.shared_mode = (uint8_t)w.shared;
        c->cc.queue_event_ts = w.queue ? (c->now - 1000) | 1 : 0;
        e.s->frame_max_age = w.age_limit;
        for (uint32_t i = 0; i < w.in_block; i++) {
            anl_seg *g = seg_new(c, 100);
            g->sn = 40 + i;
            g->xmit = 1;
            g->first_ts = g->ts = c->now - 10;
            g->fec_base = 40;
            g->fec_n = (uint8_t)w.in_block;
            g->fec_r = (uint8_t)w.r;
            g->fec_held = w.held;
            g->repair_ts = c->now - 5;
            g->resend_ts = c->now;
            list_push(&e.s->sndl, g);
        }
        anl_seg *seg = e.s->sndl.head;
        int got = fec_defer_resend(c, e.s, seg);
        EXPECT_EQ(got, w.defers) << w.what;
        if (got) {
            uint32_t want = w.held ? c->now + 100 : seg->repair_ts + 100 + 2 * (c->interval + 20);
            EXPECT_EQ(seg->resend_ts, want) << w.what;
            EXPECT_EQ(fec_defer_resend(c, e.s, seg), 0) << w.what << ": only once";
        } else {
            EXPECT_EQ(seg->resend_ts, c->now) << w.what;
        }
    }
}

// Automatic protection decides per block: on while losses are recent and a resend could not
// meet the latency budget, or in the warm-up of a stream of small frames; off on a shared path.
TEST(FecSend, AutomaticSwitchingTable)
{
    struct row {
        const char *what;
        int32_t avg_frame;
        uint32_t srtt, since_first_ms;
        int loss_recent;
        uint32_t loss, samples;
        int shared;
        bool protects;
    } rows[] = {
        {"quiet, large frames", 4000, 200, 5000, 0, 0, 0, 0, false},
        {"recent loss, large frames", 4000, 200, 5000, 1, 3277, 1, 0, true},
        {"recent loss, rate not sampled yet", 4000, 200, 5000, 1, 0, 0, 0, true},
        {"recent loss at a low rate", 4000, 200, 5000, 1, 300, 1, 0, false},
        {"recent loss on a shared path", 4000, 200, 5000, 1, 3277, 1, 1, false},
        {"recent loss, a resend fits the budget", 4000, 20, 5000, 1, 3277, 1, 0, false},
        {"warm-up with small frames", 100, 200, 100, 0, 0, 0, 0, true},
        {"after the warm-up, small frames", 100, 200, 1500, 0, 0, 0, 0, false},
    };
    for (const row &w : rows) {
        fec_end e(-1, 0);
        anl_conn *c = e.c;
        c->now = 20000;
        c->srtt = w.srtt;
        c->rttvar = 0;
        c->pace_rate = 1000000;
        e.s->avg_frame_size = w.avg_frame;
        e.s->have_avg = 1;
        e.first_sends(20); // the stream's first sends start its warm-up
        c->now += w.since_first_ms;
        c->fec_loss = w.loss;
        c->fec_samples = w.samples;
        c->fec_loss_ts = w.loss_recent ? (c->now - 100) | 1 : 0;
        c->cc.shared_mode = (uint8_t)w.shared;
        e.s->fec->n = 0; // a fresh block of 20 opened now
        e.first_sends(20);
        fec_close_block(c, e.s);
        EXPECT_EQ(e.s->fec->prev_made > 0, w.protects) << w.what;
        EXPECT_EQ(e.s->fec->on, w.protects) << w.what;
        EXPECT_EQ(fec_pct_now(e.s) > 0, w.protects) << w.what;
    }
}

// The deferral counts the in-flight segments of the resent segment's own block, on both sides
// of it, and none of the neighbouring blocks: more resent segments in the block than it has
// repairs make a deferral pointless, wherever they sit.
TEST(FecSend, TimeoutResendCountsTheWholeBlockAndOnlyIt)
{
    struct row {
        const char *what;
        uint8_t stale; // resent segments of the middle block [48, 56), bit i = segment 48 + i
        uint32_t at;   // the timed-out segment
        int defers;
    } rows[] = {
        {"quiet block, first segment", 0x00, 48, 1},
        {"quiet block, last segment", 0x00, 55, 1},
        {"one resent, last segment", 0x01, 55, 1},
        {"four resent at the start, last segment", 0x0f, 55, 0},
        {"four resent at the end, first segment", 0xf0, 48, 0},
        {"two resent at each end, middle segment", 0xc3, 51, 0},
    };
    for (const row &w : rows) {
        fec_end e(1, 0);
        anl_conn *c = e.c;
        c->now = 10000;
        c->srtt = 100;
        c->rttvar = 10;
        c->fec_loss = 65;
        c->fec_samples = 1;
        // Blocks [40, 48) and [56, 64) were resent entirely; [48, 56) has three repairs.
        anl_seg *at = nullptr;
        for (uint32_t sn = 40; sn < 64; sn++) {
            anl_seg *g = seg_new(c, 100);
            bool mid = sn >= 48 && sn < 56;
            g->sn = sn;
            g->xmit = !mid || (w.stale >> (sn - 48) & 1) ? 2 : 1;
            g->first_ts = g->ts = c->now - 10;
            g->fec_base = sn < 48 ? 40 : sn < 56 ? 48 : 56;
            g->fec_n = 8;
            g->fec_r = 3;
            g->repair_ts = c->now - 5;
            g->resend_ts = c->now;
            list_push(&e.s->sndl, g);
            if (sn == w.at)
                at = g;
        }
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(fec_defer_resend(c, e.s, at), w.defers) << w.what;
    }
}

// An automatic stream that stops protecting releases its source buffers at the next segment it
// does not store, and takes new ones when it protects again.
TEST(FecSend, SourceBuffersAreReleasedWhileAutomaticProtectionIsOff)
{
    fec_end e(-1, 0);
    anl_conn *c = e.c;
    anl_fec *f = e.s->fec;
    c->now = 20000;
    e.s->avg_frame_size = 4000;
    e.first_sends(20); // before any loss sample every segment is stored
    ASSERT_NE(f->src[19], nullptr);
    c->now += 3000;
    fec_close_block(c, e.s); // no loss, large frames: no repairs
    EXPECT_EQ(f->made, 0u);
    EXPECT_EQ(f->on, 0);
    c->fec_samples = 1; // sampled, no loss: nothing is stored any more
    e.first_sends(1);
    EXPECT_EQ(f->n, 0u);
    for (uint32_t i = 0; i < FEC_MAX_SRC; i++) {
        EXPECT_EQ(f->src[i], nullptr) << i;
        EXPECT_EQ(f->src_cap[i], 0u) << i;
    }
    c->fec_samples = 0;
    e.first_sends(5);
    EXPECT_EQ(f->n, 5u);
    EXPECT_NE(f->src[4], nullptr);
}

} // namespace fec_codec_test
