// AnLiu connection: configuration, key derivation, the random pool, the clock-driven entry
// points (anl_update, anl_check), statistics and release.
//
// Keys: two ChaCha20 blocks of the session key under the nonce "AnLiu-KDF-v1" (counters 0 and
// 1) give, per direction i (the sender's role), a packet key, a SipHash key and a pool seed.
// An end seals with index role and opens with index 1 - role.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "anliu/anl_internal.h"
#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "crypto/siv.h"

static const uint32_t DEF_MTU = 1400, DEF_MAX_PAD = 32;
static const int32_t DEF_INTERVAL_MS = 20, MAX_INTERVAL_MS = 5000;
static const uint32_t DEF_INITIAL_WINDOW = 16;
static const int32_t DEF_DEAD_LINK = 20;
static const int32_t DEF_MAX_AGE_MS = 1000, MAX_MAX_AGE_MS = 30000;
static const int32_t DEF_IDLE_TIMEOUT_MS = 30000; // role 1 only
static const int32_t DEF_WINDOW = 4096;
static const uint32_t INITIAL_RTO_MS = 600;
static const uint32_t RATE_WINDOW_MS = 300;       // a configured rate opens this much data
static const int32_t CLOCK_JUMP_MS = 10000;
static const uint32_t QUIET_MAX_MS = 10000; // the longest sleep anl_next_wake allows
static const uint8_t KDF_NONCE[12] = {'A', 'n', 'L', 'i', 'u', '-', 'K', 'D', 'F', '-', 'v', '1'};

// Distinguishes the pool nonces of connection objects made by this process.
static std::atomic<uint64_t> conn_serial{0};

void *conn_alloc(anl_conn *c, size_t size)
{
    return c->alloc ? c->alloc(c->hook_user, size) : malloc(size);
}

void conn_free(anl_conn *c, void *p)
{
    if (!p)
        return;
    if (c->free)
        c->free(c->hook_user, p);
    else
        ::free(p);
}

void conn_random(anl_conn *c, uint8_t *buf, size_t len)
{
    if (c->random) {
        c->random(c->user, buf, len);
        return;
    }
    while (len) {
        if (c->pool_pos >= 64) {
            qix_chacha20_block(c->pool_key, c->pool_ctr++, c->pool_nonce, c->pool_block);
            c->pool_pos = 0;
        }
        size_t n = 64 - c->pool_pos;
        if (n > len)
            n = len;
        memcpy(buf, c->pool_block + c->pool_pos, n);
        c->pool_pos += (uint32_t)n;
        buf += n;
        len -= n;
    }
}

void anl_config_default(anl_config *cfg, uint32_t role)
{
    if (!cfg)
        return;
    memset(cfg, 0, sizeof *cfg);
    cfg->role = role ? 1 : 0;
    cfg->mtu = DEF_MTU;
    cfg->max_pad = DEF_MAX_PAD;
    cfg->interval = DEF_INTERVAL_MS;
    cfg->initial_window = DEF_INITIAL_WINDOW;
    cfg->dead_link = DEF_DEAD_LINK;
    cfg->max_age = DEF_MAX_AGE_MS;
    cfg->idle_timeout = role ? DEF_IDLE_TIMEOUT_MS : 0;
    cfg->send_window = DEF_WINDOW;
    cfg->recv_window = DEF_WINDOW;
}

static int config_ok(uint32_t conv, const anl_config *cfg)
{
    return conv != 0 && cfg && cfg->role <= 1 && cfg->mtu >= ANL_MTU_MIN && cfg->mtu <= ANL_MTU_MAX &&
           cfg->max_pad <= 255 && cfg->max_age <= MAX_MAX_AGE_MS && cfg->send_window >= 0 &&
           cfg->send_window <= (int32_t)ANL_MAX_WINDOW && cfg->recv_window >= 0 &&
           cfg->recv_window <= (int32_t)ANL_MAX_WINDOW && !cfg->alloc == !cfg->free;
}

static void derive_keys(anl_conn *c, const uint8_t key[32])
{
    uint8_t a[64], b[64];
    qix_chacha20_block(key, 0, KDF_NONCE, a);
    qix_chacha20_block(key, 1, KDF_NONCE, b);
    uint8_t *k = c->key_material;
    memcpy(k, a, 32);          // pkt_key[0]
    memcpy(k + 32, b, 32);     // pkt_key[1]
    memcpy(k + 64, a + 32, 16); // mac_key[0]
    memcpy(k + 80, b + 32, 16); // mac_key[1]
    memcpy(k + 96, a + 48, 16); // pool_seed[0]
    memcpy(k + 112, b + 48, 16); // pool_seed[1]
    qix_wipe(a, sizeof a);
    qix_wipe(b, sizeof b);
}

static void apply_clamps(anl_conn *c, const anl_config *cfg)
{
    c->payload_mtu = cfg->mtu - ANL_OVERHEAD;
    c->mtu = cfg->mtu;
    c->max_pad = cfg->max_pad;
    c->random = cfg->random;
    c->interval = cfg->interval < 1 ? DEF_INTERVAL_MS
                  : cfg->interval > MAX_INTERVAL_MS ? MAX_INTERVAL_MS : (uint32_t)cfg->interval;
    c->initial_window = cfg->initial_window < 1 ? DEF_INITIAL_WINDOW : cfg->initial_window;
    c->dead_link = cfg->dead_link < 1 ? DEF_DEAD_LINK : (uint32_t)cfg->dead_link;
    c->max_age = cfg->max_age < 1 ? DEF_MAX_AGE_MS : (uint32_t)cfg->max_age;
    c->keepalive = cfg->keepalive < 0 ? 0 : (uint32_t)cfg->keepalive;
    c->idle_timeout = cfg->idle_timeout < 0 ? 0 : (uint32_t)cfg->idle_timeout;
    c->pace_override = cfg->pace_override > 0 ? (uint32_t)cfg->pace_override : 0;
    c->quantum = cfg->quantum < 1 ? 4 * cfg->mtu : (uint32_t)cfg->quantum;
    if (cfg->rate > 0) {
        c->rate = (uint32_t)cfg->rate;
        // 64-bit: rate x 300 overflows 32 bits above about 14 MB/s.
        uint64_t w = (uint64_t)c->rate * RATE_WINDOW_MS / 1000 / (cfg->mtu - ANL_HDR);
        if (w > c->initial_window)
            c->initial_window = (uint32_t)w;
        if (c->initial_window > ANL_MAX_WINDOW)
            c->initial_window = ANL_MAX_WINDOW;
        if (cfg->quantum < 1)
            c->quantum = cfg->mtu;
    }
    if (c->initial_window > ANL_MAX_WINDOW)
        c->initial_window = ANL_MAX_WINDOW;
}

static void init_pool(anl_conn *c)
{
    memcpy(c->pool_key, pool_seed(c, c->role), 16);
    memcpy(c->pool_key + 16, pool_seed(c, c->role), 16);
    store64_le(c->pool_nonce, ++conn_serial);
    store32_le(c->pool_nonce + 8, c->conv);
    c->pool_ctr = 0;
    c->pool_pos = 64;
}

anl_conn *anl_create(uint32_t conv, const anl_config *cfg, void *user)
{
    if (!config_ok(conv, cfg))
        return nullptr;
    size_t sz = sizeof(anl_conn);
    anl_conn *c = (anl_conn *)(cfg->alloc ? cfg->alloc(cfg->hook_user, sz) : malloc(sz));
    if (!c)
        return nullptr;
    memset(c, 0, sz);
    c->conv = conv;
    c->role = cfg->role;
    c->user = user;
    c->alloc = cfg->alloc;
    c->free = cfg->free;
    c->hook_user = cfg->hook_user;
    derive_keys(c, cfg->key);
    apply_clamps(c, cfg);

    c->rto = INITIAL_RTO_MS;
    c->reo_mult = 1;
    c->cwnd = c->initial_window;
    c->avg_pkt = c->mtu - 1;
    c->pace_credit = c->quantum;
    c->next_sid = c->role == 0 ? 2 : 1;
    c->out_pos = ANL_HDR;
    cc_init(c);

    c->out_ring = (uint8_t *)conn_alloc(c, (size_t)ANL_SEAL_BATCH * c->mtu);
    c->out_buf = c->out_ring;
    c->in_buf = (uint8_t *)conn_alloc(c, c->mtu);
    c->work = (uint8_t *)conn_alloc(c, 2 * (size_t)c->mtu);
    if (!c->out_ring || !c->in_buf || !c->work) {
        anl_release(c);
        return nullptr;
    }
    init_pool(c);

    anl_stream_opt o;
    anl_stream_opt_default(&o, 0);
    o.priority = 0;
    o.stream_mode = 1;
    o.flush_now = 1;
    o.fec_ratio = 25;
    o.send_window = cfg->send_window < 1 ? DEF_WINDOW : cfg->send_window;
    o.recv_window = cfg->recv_window < 1 ? DEF_WINDOW : cfg->recv_window;
    anl_stream *s = nullptr;
    if (stream_create(c, 0, &o, &s) < 0) {
        anl_release(c);
        return nullptr;
    }
    s->is_default = 1;
    s->peer_knows = 1; // exists on both ends from the start
    c->default_stream = s;
    return c;
}

void anl_release(anl_conn *c)
{
    if (!c)
        return;
    anl_stream *s = c->list_head;
    while (s) {
        anl_stream *next = s->lnext;
        if (s->state != ANL_ST_CLOSED)
            stream_free_ex(c, s, 0);
        recv_free_all(c, s, 0);
        conn_free(c, s);
        s = next;
    }
    seg_cache_free(c);
    dg_give_back(c, c->mtu);
    // The buffers held plaintext: wipe them with the record.
    if (c->out_ring)
        qix_wipe(c->out_ring, (size_t)ANL_SEAL_BATCH * c->mtu);
    if (c->in_buf)
        qix_wipe(c->in_buf, c->mtu);
    conn_free(c, c->out_ring);
    conn_free(c, c->in_buf);
    conn_free(c, c->work);
    void (*free_fn)(void *, void *) = c->free;
    void *hook_user = c->hook_user;
    qix_wipe(c, sizeof *c);
    if (free_fn)
        free_fn(hook_user, c);
    else
        ::free(c);
}

void anl_setoutput(anl_conn *c, anl_output_cb output)
{
    if (c)
        c->output = output;
}

void anl_set_seal_by_sender(anl_conn *c, int on)
{
    if (!c)
        return;
    if (!on)
        dg_unlend(c);
    c->seal_by_sender = on ? 1 : 0;
}

void anl_set_batched_input(anl_conn *c, uint32_t max_dgrams)
{
    if (c)
        c->batch_answer = max_dgrams;
}

void anl_set_lender(anl_conn *c, anl_lend_cb lend)
{
    if (!c)
        return;
    dg_unlend(c);
    c->lend = lend;
}

void anl_seal_key_get(const anl_conn *c, anl_seal_key *key)
{
    memcpy(key->pkt, pkt_key(c, c->role), sizeof key->pkt);
    memcpy(key->mac, mac_key(c, c->role), sizeof key->mac);
}

void anl_open_key_get(const anl_conn *c, anl_seal_key *key)
{
    memcpy(key->pkt, pkt_key(c, 1 - c->role), sizeof key->pkt);
    memcpy(key->mac, mac_key(c, 1 - c->role), sizeof key->mac);
}

void anl_set_accept(anl_conn *c, anl_accept_cb accept)
{
    if (c)
        c->accept = accept;
}

void anl_set_report_callback(anl_conn *c, anl_report_cb cb)
{
    if (c)
        c->report_cb = cb;
}

void anl_set_rate_callback(anl_conn *c, anl_rate_cb cb)
{
    if (!c)
        return;
    c->rate_cb = cb;
    cc_rate_cb_reset(c);
}

void anl_update(anl_conn *c, uint32_t now)
{
    if (!c)
        return;
    c->now = now;
    if (!c->alive) {
        c->alive = 1;
        c->next_flush = now;
        c->last_rx = c->last_tx = now;
        c->pace_last = now;
        uint32_t x = load32_le(c->pool_nonce + 4) ^ now;
        store32_le(c->pool_nonce + 4, x);
        c->pool_pos = 64;
        // Streams made before the clock started (the default stream) count from now: a
        // report time of 0 would otherwise lie in the future for half of the clock's range.
        for (anl_stream *s = c->list_head; s; s = s->lnext)
            s->rxs.report_ts = now;
    }
    if (c->state == 0 && c->idle_timeout > 0 && tdiff(now, c->last_rx) >= (int32_t)c->idle_timeout)
        c->state = -1;
    cc_on_tick(c);

    int32_t d = tdiff(now, c->next_flush);
    if (d < -CLOCK_JUMP_MS || d >= CLOCK_JUMP_MS) {
        c->next_flush = now;
        d = 0;
    }
    if (d < 0) {
        if (c->pace_blocked)
            anl_flush_internal(c);
    } else {
        uint32_t next = c->next_flush + c->interval;
        c->next_flush = tdiff(now, next) >= 0 ? now + c->interval : next;
        anl_flush_internal(c);
    }
    if (c->state == 0 && c->keepalive > 0 && c->output && tdiff(now, c->last_tx) >= (int32_t)c->keepalive)
        keepalive_send(c);
}

// Time at which the pacing credit lets a blocked flush send again.
static uint32_t pace_ready_ts(const anl_conn *c)
{
    if (c->pace_credit > 0 || c->pace_rate == 0)
        return c->pace_last;
    uint64_t num = (uint64_t)c->pace_rate + (uint64_t)(-c->pace_credit) * 1000;
    uint64_t ms = (num + c->pace_rate - 1) / c->pace_rate;
    if (ms > (uint64_t)CLOCK_JUMP_MS)
        ms = CLOCK_JUMP_MS;
    return c->pace_last + (uint32_t)ms;
}

static void earliest(uint32_t now, uint32_t *t, uint32_t cand)
{
    if (tdiff(cand, now) < 0)
        cand = now;
    if (tdiff(cand, *t) < 0)
        *t = cand;
}

uint32_t anl_check(const anl_conn *c, uint32_t now)
{
    if (!c || !c->alive)
        return now;
    if (c->state < 0)
        return now + c->interval;
    int32_t d = tdiff(now, c->next_flush);
    if (d >= 0 || d < -CLOCK_JUMP_MS)
        return now;
    uint32_t t = c->next_flush;
    if (c->pace_blocked)
        earliest(now, &t, pace_ready_ts(c));
    if (c->keepalive > 0 && c->output)
        earliest(now, &t, c->last_tx + c->keepalive);
    if (c->idle_timeout > 0)
        earliest(now, &t, c->last_rx + c->idle_timeout);
    if (tdiff(t, now + c->interval) > 0)
        t = now + c->interval;
    return t;
}

// 1 while no flush within an interval would have anything to do: every periodic duty of the
// flush (resends, delayed and repeated acknowledgements, window probes, announcements, forward
// marks, receiver reports, repairs, the pacer) needs one of these to be pending.
// A receiver report that waits is a deadline of its own (report_ts), not a reason to tick.
static int quiet(const anl_conn *c)
{
    if (!c->alive || c->state < 0 || c->pace_blocked || c->nackids || c->data_dgrams)
        return 0;
    if (c->cc.phase == CC_PROBE_RTT || c->cc.shared_mode || c->cc.boost_since)
        return 0;
    for (const anl_stream *s = c->list_head; s; s = s->lnext) {
        if (s->sndq.n || s->sndl.n || s->rcvbuf.n || s->rcvq.n || s->fec)
            return 0;
        if (s->ack_needed || s->win_update || s->reack_ts || s->probe_ts || !s->peer_knows || s->fwd_pending ||
            s->skip_wait_ts)
            return 0;
        if (s->ctl_pending && s->kind != 0)
            return 0;
    }
    return 1;
}

uint32_t anl_next_wake(const anl_conn *c, uint32_t now)
{
    if (!c || !quiet(c))
        return anl_check(c, now);
    uint32_t t = now + QUIET_MAX_MS;
    if (c->keepalive > 0 && c->output)
        earliest(now, &t, c->last_tx + c->keepalive);
    if (c->idle_timeout > 0)
        earliest(now, &t, c->last_rx + c->idle_timeout);
    for (uint32_t i = 0; i < c->nclosing; i++)
        earliest(now, &t, c->closing[i].due);
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        if (s->state == ANL_ST_OPEN && (s->rxs.qcnt || s->rxs.frames))
            earliest(now, &t, s->rxs.report_ts);
    return t;
}

void anl_flush(anl_conn *c)
{
    if (c)
        anl_flush_internal(c);
}

// Nothing learnt on the old path holds on the new one. What was in flight there is taken as lost
// (not as congestion of the new path: it does not count in the round's losses) and goes again
// under the initial window and pacing, which grow as the new path's acknowledgements come in.
// Its per-segment back-off and its transmission count restart: they measured the old path's
// failure, and would otherwise hold the resends back for seconds or end the connection.
void anl_keepalive_now(anl_conn *c)
{
    if (c && c->alive && c->state == 0 && c->output)
        keepalive_send(c);
}

void anl_path_changed(anl_conn *c)
{
    if (!c || c->state < 0)
        return;
    c->srtt = c->rttvar = c->latest_rtt = 0;
    c->min_rtt = c->min_rtt_ts = c->round_rtt_min = c->last_round_rtt_min = 0;
    c->rev_delay_min = c->rev_delay_min_ts = 0;
    c->rto = INITIAL_RTO_MS;
    c->last_ack_ts = 0;
    c->newest_acked_valid = 0;
    cc_init(c);
    c->cwnd_clamp = c->cwnd_clamp_round = 0;
    c->loss_avg = 0;
    c->round_lost_bytes = 0;
    c->app_limited_until = 0;
    c->queued_bytes = 0;
    c->queued_since = c->now;
    c->train_on = 0;
    c->train_left = 0;
    c->train_max_bw = c->train_bw = 0;
    c->pace_credit = c->quantum;
    c->pace_last = c->now;
    c->pace_blocked = 0;
    for (anl_stream *s = c->list_head; s; s = s->lnext) {
        for (anl_seg *seg = s->sndl.head; seg; seg = seg->next) {
            if (!seg->lost) {
                seg->lost = 1;
                s->lost_cnt++;
            }
            seg->counted = 1;
            seg->seg_rto = c->rto;
            if (seg->xmit > 1)
                seg->xmit = 1;
        }
        s->resend_min = c->now;
    }
    c->next_flush = c->now; // the next update flushes
}

int anl_state(const anl_conn *c) { return !c || c->state < 0 ? -1 : 0; }

int anl_get_stats(const anl_conn *c, anl_stats *st)
{
    if (!c || !st)
        return -1;
    memset(st, 0, sizeof *st);
    st->srtt = c->srtt;
    st->rtt_age = UINT32_MAX;
    if (c->srtt) {
        int32_t age = tdiff(c->now, c->rtt_ts);
        st->rtt_age = age > 0 ? (uint32_t)age : 0;
    }
    st->rttvar = c->rttvar;
    st->rto = c->rto;
    st->cwnd = c->cwnd;
    for (const anl_stream *s = c->list_head; s; s = s->lnext)
        st->inflight += s->sndl.n;
    st->min_rtt = c->min_rtt;
    st->retrans = c->retrans;
    st->pace = c->pace_rate ? c->pace_rate : cc_pace_rate(c);
    st->rcv_bytes = (uint32_t)c->rcv_bytes;
    st->tx = c->tx;
    st->rx = c->rx;
    st->authfail = c->authfail;
    st->stale = c->stale;
    st->replayed = c->replayed;
    st->streams = c->nstreams;
    for (uint32_t i = 0; i < c->nclosing; i++)
        st->closing += c->closing[i].waiting;
    cc_fill_stats(c, st);
    return 0;
}
