// Forward error correction, sender side.
//
//  1. every first transmission of a protected stream is copied into the open block as a source
//     symbol; a segment that does not continue the block, 64 symbols or the block's repair
//     delay close it
//  2. closing decides the number of repairs: the repair percentage, raised to what the
//     measured loss rate needs, then held to the repair byte budget; automatic streams first
//     decide whether this block is protected at all (switching)
//  3. the repairs are coded and leave one per datagram, 5 ms apart, under the pacing credit
//  4. the in-flight segments of the block learn that repairs cover them, so loss detection and
//     the resend timer give the repairs a chance first (fec_defer_resend)
//  5. the repair percentage adapts: down a fifth after 200 quiet packets, up by half after
//     loss events that come faster than one per 100 packets
#include <cstring>

#include "anliu/anl_fec.h"
#include "anliu/anl_internal.h"

static const uint32_t START_PCT = 25;
static const uint32_t MIN_PCT = 10, MAX_PCT = 100, SHARED_MAX_PCT = 30;
static const uint32_t REPAIR_GAP_MS = 5;
static const uint32_t HELD_BYTES = 2048;      // n x symbol length of a small block
static const uint32_t HELD_SMALL_REPAIR = 512;
static const uint32_t HELD_WAIT_MS = 25;
static const uint32_t DELAY_PLAIN_MS = 100, DELAY_MAX_MS = 400;
static const uint32_t LOSS_RECENT_MS = 30000;
static const uint32_t QUEUE_RECENT_MS = 15000;
static const uint32_t SWITCH_GAP_MS = 2000;
static const uint32_t WARMUP_MS = 1000;
static const uint32_t SMALL_FRAME = 256;
static const uint32_t BUCKET_WINDOW_MS = 500;
static const uint32_t QUIET_PKTS = 200, PKTS_PER_EVENT = 100;
static const uint32_t LOSS_FIRST_WINDOW = 50, LOSS_WINDOW = 200;
static const uint64_t ONE = 1ull << 32;

static int recent(const anl_conn *c, uint32_t ts, uint32_t ms) { return ts && tdiff(c->now, ts) < (int32_t)ms; }
static int loss_recent(const anl_conn *c) { return recent(c, c->fec_loss_ts, LOSS_RECENT_MS); }
static int queue_recent(const anl_conn *c) { return recent(c, c->cc.queue_event_ts, QUEUE_RECENT_MS); }

// ---- set-up --------------------------------------------------------------------------------

void fec_free(anl_conn *c, anl_stream *s)
{
    anl_fec *f = s->fec;
    if (!f)
        return;
    for (uint32_t i = 0; i < FEC_MAX_SRC; i++)
        conn_free(c, f->src[i]);
    for (uint32_t i = 0; i < FEC_MAX_REPAIR; i++)
        conn_free(c, f->rep[i]);
    for (uint32_t i = 0; i < FEC_RX_RING; i++)
        conn_free(c, f->ring[i].p);
    for (uint32_t i = 0; i < FEC_RX_STORE; i++)
        conn_free(c, f->store[i].p);
    conn_free(c, f);
    s->fec = nullptr;
    s->seg_size = seg_size_for(c, s->id);
}

// The protection mode follows the fec option: -1 automatic (switched per block, adaptive
// share), a positive value with ratio 0 always on with an adaptive share, with a positive ratio
// always on at that fixed share.
static void fec_mode(anl_fec *f, const anl_stream *s)
{
    f->switched = s->fec_cfg < 0;
    f->adaptive = s->fec_cfg < 0 || s->fec_ratio == 0;
    f->pct = f->adaptive ? START_PCT : (uint32_t)s->fec_ratio;
    f->on = !f->switched;
}

int fec_stream_setup(anl_conn *c, anl_stream *s)
{
    int want = s->fec_cfg != 0;
    if (s->snd_nxt != 0 || s->sndq.n)
        return 0;
    if (want && s->fec) {
        fec_mode(s->fec, s); // options applied again (after acceptance): nothing was sent yet
        return 0;
    }
    if (!want) {
        fec_free(c, s);
        return 0;
    }
    auto *f = (anl_fec *)conn_alloc(c, sizeof(anl_fec));
    if (!f)
        return ANL_ENOMEM;
    memset(f, 0, sizeof *f);
    fec_mode(f, s);
    s->fec = f;
    // A repair carries a symbol header and its own segment header: the segments leave room.
    s->seg_size = seg_size_for(c, s->id) - FEC_SEG_RESERVE;
    return 0;
}

int fec_grow(anl_conn *c, uint8_t **p, uint32_t *cap, uint32_t need)
{
    if (*cap >= need)
        return 0;
    // Doubling up to the largest symbol a datagram can carry keeps regrowth rare, and a buffer
    // never holds more than twice the largest symbol it was asked for.
    uint32_t want = umax(need, umin(2 * *cap, c->mtu + FEC_SYM_MAX_HDR));
    auto *q = (uint8_t *)conn_alloc(c, want);
    if (!q)
        return -1;
    conn_free(c, *p);
    *p = q;
    *cap = want;
    return 0;
}

// ---- timing --------------------------------------------------------------------------------

static uint32_t reo_window(const anl_conn *c)
{
    uint32_t srtt = srtt_or_default(c);
    uint32_t base = c->min_rtt ? c->min_rtt : srtt;
    return umax(1, umin(srtt, base / 16));
}

static uint32_t margin_ms(const anl_conn *c)
{
    return (c->srtt ? c->srtt / 2 : 100) + 4 * c->rttvar + 2 * c->interval;
}

uint32_t fec_budget(const anl_conn *c, const anl_stream *s)
{
    uint32_t cfg = s->latency_budget > 0 ? (uint32_t)s->latency_budget : 0;
    if (!s->latency_factor || !c->min_rtt)
        return cfg;
    uint32_t b = (uint32_t)s->latency_factor * c->min_rtt;
    if (s->frame_max_age > 0)
        b = umin(b, (uint32_t)s->frame_max_age);
    return umax(cfg, b);
}

uint32_t fec_repair_ms(const anl_conn *c, const anl_stream *s, uint32_t bytes, int strict, int plain)
{
    uint32_t srtt = c->srtt ? c->srtt : 0;
    uint32_t send = c->pace_rate ? (uint32_t)umin((uint32_t)((uint64_t)bytes * 1000 / c->pace_rate), 10000) : 10000;
    uint32_t t = (srtt ? srtt + srtt / 2 : 300) + send + c->interval + reo_window(c);
    if (plain || !s->fec || !s->fec->switched || bytes <= SMALL_FRAME || !c->fec_samples)
        return t;
    uint32_t payload = s->seg_size ? s->seg_size : 1;
    uint64_t segs = (bytes + payload - 1) / payload;
    uint64_t q = (uint64_t)c->fec_loss * c->fec_loss * segs >> 16;
    uint32_t extra = srtt_or_default(c) + c->interval + reo_window(c);
    uint64_t limit = 655360;
    if (strict)
        limit = 65536;
    else if (s->key_gating)
        limit = s->frame_max_age > 0 && (uint32_t)s->frame_max_age < 2 * (t + extra) ? 65536 : 655360;
    return q * 1000 > limit ? t + extra : t;
}

// ---- the loss rate and the repair percentage ---------------------------------------------------

static void loss_sample(anl_conn *c)
{
    uint32_t window = c->fec_samples ? LOSS_WINDOW : LOSS_FIRST_WINDOW;
    if (c->fec_sent < window)
        return;
    uint32_t ratio = (uint32_t)((uint64_t)umin(c->fec_sent, c->fec_lost) * 65536 / c->fec_sent);
    if (c->fec_samples < 3 && ratio > c->fec_loss)
        c->fec_loss = ratio;
    else
        c->fec_loss = (uint32_t)((int32_t)c->fec_loss + ((int32_t)ratio - (int32_t)c->fec_loss) / 4);
    c->fec_samples++;
    c->fec_loss_events++;
    c->fec_sent = c->fec_lost = 0;
}

static int64_t bucket_limit(const anl_conn *c)
{
    uint32_t mss = c->mtu - 35;
    int64_t lim = (int64_t)8 * mss;
    int64_t half = c->cc.spare_rate / 2;
    return half > lim ? half : lim;
}

void fec_auto_count(anl_conn *c, anl_stream *s, int event)
{
    anl_fec *f = s->fec;
    if (event == 0) {
        c->fec_sent++;
        loss_sample(c);
    }
    if (!f || !f->adaptive || event == 1)
        return;
    if (event == 0) {
        if (++f->pkts >= QUIET_PKTS) {
            if (f->events < 2)
                f->pct = umax(f->pct * 4 / 5, MIN_PCT);
            f->pkts = 0;
            f->events = 0;
        }
    } else {
        f->events++;
        uint32_t wait = f->repair_delay + 2 * srtt_or_default(c);
        if (f->events >= 2 && f->pkts < PKTS_PER_EVENT * f->events &&
            (!f->raise_ts || tdiff(c->now, f->raise_ts) > (int32_t)wait)) {
            f->pct = umin(f->pct * 3 / 2 + 5, MAX_PCT);
            f->raise_ts = c->now | 1;
            f->pkts = 0;
            f->events = 0;
        }
    }
    int short_budget = s->avg_frame_size > (int32_t)SMALL_FRAME && c->repair_bucket < bucket_limit(c) / 2 &&
                       (!c->app_limited_until || cc_rtt_inflated(c, c->last_round_rtt_min));
    if (c->cc.shared_mode || short_budget)
        f->pct = umin(f->pct, SHARED_MAX_PCT);
}

void fec_on_loss(anl_conn *c, anl_stream *s, const anl_seg *seg)
{
    (void)seg;
    c->fec_lost++;
    loss_sample(c);
    c->fec_loss_ts = c->now | 1;
    if (s->fec && s->fec->on)
        s->fec->loss_seen = 1;
    fec_auto_count(c, s, 2);
}

// ---- blocks --------------------------------------------------------------------------------

static uint32_t open_delay(const anl_conn *c, const anl_stream *s)
{
    const anl_fec *f = s->fec;
    uint32_t budget = fec_budget(c, s);
    if (!f->adaptive || !budget || !c->srtt)
        return DELAY_PLAIN_MS;
    uint32_t used = (f->prev_made >= 2 ? REPAIR_GAP_MS * (f->prev_made - 1) : 0) + margin_ms(c);
    if (budget <= used || budget - used <= DELAY_PLAIN_MS)
        return DELAY_PLAIN_MS;
    return umin(budget - used, DELAY_MAX_MS);
}

// Whether a segment of an automatic stream that is not protecting now enters a block.
static int store_while_off(const anl_conn *c, const anl_stream *s, const anl_seg *seg)
{
    if (!c->fec_samples && !c->fec_loss_ts)
        return 1;
    uint32_t budget = fec_budget(c, s);
    if (!loss_recent(c) || !c->srtt || !budget)
        return 0;
    if ((seg->flags & ANL_SF_KEYMARK) && s->key_gating)
        return 1;
    return budget < 2 * fec_repair_ms(c, s, (uint32_t)(s->avg_frame_size > 0 ? s->avg_frame_size : 0), 0, 0);
}

// A small block's repairs ride along with the data that follows it, once each, where the
// datagram has room: on a quiet path a second copy is nearly free and saves a resend.
static void carry_held_repair(anl_conn *c, anl_stream *s, const anl_seg *seg)
{
    anl_fec *f = s->fec;
    if (!f->made || !f->held || f->carried >= f->sent || f->rep_len > HELD_SMALL_REPAIR ||
        c->fec_loss > 6553 || queue_recent(c) || tdiff(seg->sn, f->rep_base + f->rep_n) < 0)
        return;
    uint32_t len = FEC_REPAIR_HDR + f->rep_len;
    uint32_t need = (uint32_t)id_hdr_len(s->id) + 1 + (uint32_t)varint_len(len) + len;
    if (c->out_pos + need > c->mtu)
        return;
    write_ctrl_seg(c, s->id, ANL_CTL_REPAIR, f->rep[f->carried++], len);
}

// An automatic stream that stopped protecting gives its source buffers back.
static void release_src(anl_conn *c, anl_fec *f)
{
    for (uint32_t i = 0; i < FEC_MAX_SRC; i++) {
        conn_free(c, f->src[i]);
        f->src[i] = nullptr;
        f->src_cap[i] = 0;
    }
}

void fec_on_first_send(anl_conn *c, anl_stream *s, const anl_seg *seg)
{
    anl_fec *f = s->fec;
    if (!f->first_send_ts)
        f->first_send_ts = c->now | 1;
    if (f->n && seg->sn != f->base + f->n)
        fec_close_block(c, s);
    if (f->switched && !f->on && !store_while_off(c, s, seg)) {
        if (!f->n && f->sent >= f->made)
            release_src(c, f);
        fec_auto_count(c, s, 0);
        return;
    }
    if (!f->n) {
        f->base = seg->sn;
        f->open_ts = c->now;
        f->repair_delay = open_delay(c, s);
        f->key_data = 0;
    }
    carry_held_repair(c, s, seg);
    uint32_t i = f->n;
    if (fec_grow(c, &f->src[i], &f->src_cap[i], seg->len + FEC_SYM_MAX_HDR) < 0) {
        fec_close_block(c, s); // no room for this one: the block ends before it
    } else {
        f->src_len[i] = fec_sym_build(f->src[i], seg->frag, seg->flags & (ANL_DF_KEY | ANL_DF_FRAME), seg->frame_no,
                                      seg->data, seg->len);
        f->n++;
        f->key_data |= (seg->flags & ANL_SF_KEYMARK) != 0;
        if (f->n == FEC_MAX_SRC)
            fec_close_block(c, s);
    }
    fec_auto_count(c, s, 0);
}

// Sends one repair in a datagram of its own.
static void send_repair(anl_conn *c, anl_stream *s)
{
    anl_fec *f = s->fec;
    uint32_t len = FEC_REPAIR_HDR + f->rep_len;
    dg_send_or_drop(c);
    write_ctrl_seg(c, s->id, ANL_CTL_REPAIR, f->rep[f->sent], len);
    dg_send_or_drop(c);
    pace_queue_charge(c, f->rep_len + FEC_REPAIR_OVH);
    c->sent_bytes += f->rep_len + FEC_REPAIR_OVH;
    c->repair_bytes += f->rep_len + FEC_REPAIR_OVH;
    c->send_allowance--;
    f->sent++;
    f->next_repair_ts = c->now + REPAIR_GAP_MS;
}

void fec_pump(anl_conn *c, anl_stream *s)
{
    anl_fec *f = s->fec;
    if (!f || f->sent >= f->made)
        return;
    uint32_t due = f->next_repair_ts;
    if (f->held && f->rep_len <= HELD_SMALL_REPAIR && c->fec_loss < 6554 && !queue_recent(c))
        due += HELD_WAIT_MS;
    if (tdiff(c->now, due) < 0)
        return;
    if (credit_avail(c) < 1) {
        c->pace_blocked = 1;
        return;
    }
    send_repair(c, s);
}

// Switching of an automatic stream: whether this block gets repairs.
static int switch_decide(anl_conn *c, anl_stream *s)
{
    anl_fec *f = s->fec;
    uint32_t avg = s->avg_frame_size > 0 ? (uint32_t)s->avg_frame_size : 0;
    uint32_t budget = fec_budget(c, s);
    int small = avg <= SMALL_FRAME;
    int warm = f->first_send_ts && tdiff(c->now, f->first_send_ts) < (int32_t)umin(WARMUP_MS, 2 * srtt_or_default(c));
    int want = loss_recent(c) || (warm && small);
    if (c->srtt && budget) {
        uint32_t rt = fec_repair_ms(c, s, avg, 0, 0);
        if (small) {
            if (f->on)
                want = want && (uint64_t)budget * 3 <= (uint64_t)rt * 4;
            else
                want = want && budget < rt;
        } else if (f->on) {
            if ((uint64_t)budget * 3 > (uint64_t)rt * 4)
                want = 0;
            else if (c->fec_samples >= 2)
                want = want && c->fec_loss > 163;
        } else {
            want = loss_recent(c) && budget < rt && (!c->fec_samples || c->fec_loss > 654);
        }
    }
    if (c->cc.shared_mode)
        want = 0;
    int soon = f->switch_ts && tdiff(c->now, f->switch_ts) < (int32_t)SWITCH_GAP_MS;
    if (want && !f->on) {
        int detector_soon = c->cc.rep.switch_ts && tdiff(c->now, c->cc.rep.switch_ts) < (int32_t)SWITCH_GAP_MS;
        if (!(detector_soon || (soon && f->loss_seen))) {
            f->on = 1;
            f->switch_ts = c->now | 1;
            f->pkts = f->events = 0;
        }
    } else if (!want && f->on) {
        if (c->cc.shared_mode || !(soon && (loss_recent(c) || warm))) {
            f->on = 0;
            f->switch_ts = c->now | 1;
        }
    }
    if (f->on)
        return 1;
    // Key-frame data on a gated stream is still worth protecting when a resend cannot make it.
    return f->key_data && s->key_gating && budget && budget < fec_repair_ms(c, s, s->last_key_size, 1, 0) &&
           loss_recent(c) && (!c->fec_samples || c->fec_loss > 654);
}

static void refill_bucket(anl_conn *c)
{
    if (!c->repair_bucket_set) {
        c->repair_bucket_set = 1;
        c->repair_bucket_ts = c->now;
    }
    int32_t el = tdiff(c->now, c->repair_bucket_ts);
    if (el > 0) {
        c->repair_bucket += (int64_t)c->cc.spare_rate * umin((uint32_t)el, BUCKET_WINDOW_MS) / 1000;
        c->repair_bucket_ts = c->now;
    }
    int64_t lim = bucket_limit(c);
    if (c->repair_bucket > lim)
        c->repair_bucket = lim;
    if (c->repair_bucket < -lim)
        c->repair_bucket = -lim;
}

static uint32_t repair_count(anl_conn *c, anl_stream *s, uint32_t n, uint32_t sym_len)
{
    anl_fec *f = s->fec;
    uint32_t e = (n * f->pct + f->carry) / 100;
    f->carry = (n * f->pct + f->carry) % 100;
    if (!f->adaptive)
        return umin(e, FEC_MAX_REPAIR);
    // What the loss rate needs: 99.9%, or 99% when a resend still fits the latency budget.
    uint32_t p = c->fec_loss;
    uint32_t budget = fec_budget(c, s);
    uint64_t target = budget && budget > 2 * fec_repair_ms(c, s, sym_len, 0, 1) ? ONE * 99 / 100 : ONE * 999 / 1000;
    uint32_t k = 0;
    if (p) {
        uint32_t kmax = umin(FEC_MAX_REPAIR - 1, n - 1);
        while (k < kmax && fec_binom_at_most(n + k, k, p, 15) < target)
            k++;
    }
    e = umax(e, k);
    uint32_t lo = (n + 5) / 10, hi = umax(lo, (3 * n + 9) / 10);
    if (c->cc.spare_known) {
        refill_bucket(c);
        uint32_t cost = sym_len + FEC_REPAIR_OVH;
        int64_t allowed = c->repair_bucket > 0 ? c->repair_bucket / cost : 0;
        if (queue_recent(c))
            allowed = umin((uint32_t)allowed, c->cc.spare_rate / 10 / cost);
        e = umin(e, (uint32_t)umin((uint32_t)allowed, FEC_MAX_REPAIR));
        e = umax(e, lo);
    }
    return umin(umin(e, hi), FEC_MAX_REPAIR);
}

// Tells the block's in-flight first transmissions what covers them.
static void mark_block(anl_conn *c, anl_stream *s, uint32_t base, uint32_t n, uint32_t e, uint8_t held)
{
    uint32_t repair_ts = c->now + REPAIR_GAP_MS * e - REPAIR_GAP_MS;
    if (!repair_ts)
        repair_ts = 1;
    uint32_t budget = fec_budget(c, s), margin = margin_ms(c);
    // The send list is in sequence order and the block holds the newest first transmissions:
    // walk back from the tail to the block's base only.
    for (anl_seg *seg = s->sndl.tail; seg && tdiff(seg->sn, base) >= 0; seg = seg->prev) {
        if (seg->xmit != 1 || tdiff(seg->sn, base + n) >= 0)
            continue;
        seg->fec_base = base;
        seg->fec_n = (uint8_t)n;
        seg->fec_r = (uint8_t)e;
        seg->fec_held = held;
        seg->repair_ts = repair_ts;
        if (budget > margin) {
            uint32_t a = seg->first_ts + budget - margin, b = repair_ts + seg->seg_rto;
            uint32_t later = tdiff(a, b) < 0 ? a : b;
            if (tdiff(later, seg->resend_ts) > 0)
                seg->resend_ts = later;
        }
    }
}

void fec_close_block(anl_conn *c, anl_stream *s)
{
    anl_fec *f = s->fec;
    if (!f || !f->n)
        return;
    while (f->sent < f->made) // the previous block's repairs go before the new ones replace them
        send_repair(c, s);
    uint32_t n = f->n;
    f->n = 0;
    uint32_t sym_len = 0;
    for (uint32_t i = 0; i < n; i++)
        sym_len = umax(sym_len, f->src_len[i]);
    int protect = !f->switched || switch_decide(c, s);
    uint32_t e = protect ? repair_count(c, s, n, sym_len) : 0;
    f->prev_made = e;
    f->made = f->sent = f->carried = 0;
    if (!e)
        return;
    uint32_t made = 0;
    for (; made < e; made++) {
        if (fec_grow(c, &f->rep[made], &f->rep_cap[made], FEC_REPAIR_HDR + sym_len) < 0)
            break; // the repairs made so far still go
        uint8_t *r = f->rep[made];
        r[0] = (uint8_t)f->base;
        r[1] = (uint8_t)(f->base >> 8);
        r[2] = (uint8_t)(f->base >> 16);
        r[3] = (uint8_t)n;
        r[4] = (uint8_t)e;
        r[5] = (uint8_t)made;
        fec_encode(r + FEC_REPAIR_HDR, made, f->src, f->src_len, n, sym_len);
    }
    for (uint32_t j = 0; j < made; j++)
        f->rep[j][4] = (uint8_t)made;
    if (!made)
        return;
    f->made = made;
    f->rep_len = sym_len;
    f->rep_base = f->base;
    f->rep_n = n;
    f->held = n * sym_len <= HELD_BYTES;
    f->next_repair_ts = c->now;
    c->repair_bucket -= (int64_t)(sym_len + FEC_REPAIR_OVH) * made;
    mark_block(c, s, f->base, n, made, f->held);
    fec_pump(c, s);
}

uint32_t fec_pct_now(const anl_stream *s)
{
    const anl_fec *f = s->fec;
    return f && f->on ? f->pct : 0;
}

// ---- deferring resends ---------------------------------------------------------------------

// At most k losses among n at p = min(2 x fec_loss, 1/2), at least the given share (1/10000).
static int likely(const anl_conn *c, uint32_t n, uint32_t k, uint64_t per10000)
{
    uint32_t p = umin(2 * c->fec_loss, 32768);
    return fec_binom_at_most(n, k, p, n) * 10000 >= per10000 * ONE;
}

int fec_defer_resend(anl_conn *c, anl_stream *s, anl_seg *seg)
{
    if (!s->fec || seg->xmit != 1 || !seg->fec_r || !c->fec_samples || c->cc.shared_mode)
        return 0;
    uint32_t r = seg->fec_r, srtt = srtt_or_default(c);
    uint32_t slack = 2 * (c->interval + 2 * c->rttvar);
    uint32_t in_block = 0, fresh = 0, stale = 0;
    // The send list is in sequence order, so the block's segments in flight are seg's
    // neighbours: at most 63 on either side.
    uint32_t base = seg->fec_base, end = base + seg->fec_n;
    anl_seg *first = seg;
    while (first->prev && tdiff(first->prev->sn, base) >= 0)
        first = first->prev;
    for (anl_seg *o = first; o && tdiff(o->sn, end) < 0; o = o->next) {
        if (o->fec_base != base || !o->fec_n)
            continue;
        in_block++;
        if (o->xmit == 1 && tdiff(c->now, o->first_ts) <= (int32_t)(srtt + slack))
            fresh++;
        else
            stale++;
    }
    if (seg->fec_held) {
        if (queue_recent(c))
            return 0;
        if (!likely(c, in_block + r, r, 9999))
            return 0;
        seg->resend_ts = c->now + srtt;
        seg->fec_r = 0;
        return 1;
    }
    uint32_t expected = seg->repair_ts + srtt + slack;
    if (tdiff(expected, c->now) <= 0)
        return 0;
    if (s->frame_max_age > 0 &&
        tdiff(expected + slack + srtt / 2, seg->first_ts + (uint32_t)s->frame_max_age) > 0)
        return 0;
    if (r < stale || !likely(c, fresh + r, r - stale, 9970))
        return 0;
    seg->resend_ts = expected;
    seg->fec_r = 0;
    return 1;
}

// ---- the flush -----------------------------------------------------------------------------

void fec_flush(anl_conn *c)
{
    uint32_t keep = umax(200, 2 * c->rto);
    for (anl_stream *s = c->list_head; s; s = s->lnext) {
        anl_fec *f = s->fec;
        if (!f)
            continue;
        if (f->n && tdiff(c->now, f->open_ts) >= (int32_t)f->repair_delay)
            fec_close_block(c, s);
        if (!c->pace_blocked)
            fec_pump(c, s);
        for (fec_rx_rep &r : f->store)
            if (r.valid && tdiff(c->now, r.ts) > (int32_t)keep)
                r.valid = 0;
    }
}
