// AnLiu input: one received datagram.
//
//  1. size check, then open (copy, unmask conv, decrypt, compare the tag): -8 on a mismatch
//  2. type and conv: -10, -9
//  3. replay window over the last 4096 packet numbers: -17
//  4. age against the peer's time base: -14
//  5. segments in order; a malformed one stops the datagram with -10, what came before stays
//  6. RTT sample and round bookkeeping from the acknowledgements
//  7. a flush when something was acknowledged, else a control pass when an answer is due (with
//     batched input both wait for the owner's flush after the batch)
#include <cstring>

#include "anliu/anl_internal.h"
#include "platform/bytes.h"

static const uint32_t REPLAY_BITS = 4096;
static const uint32_t NEWER_SPAN = 1u << 24;   // packet numbers further ahead are refused
static const int32_t BASE_JUMP_MS = 1000;      // a send time this far ahead moves the base slowly
static const uint32_t MAX_RTT_MS = 60000;
static const uint32_t ECHO_RTT_KEEP_MS = 10000;
static const uint32_t ACK_SPAN_MAX = 32768;

// ---- datagram checks -------------------------------------------------------------------------

int anl_peek_conv(const uint8_t *data, long len, uint32_t *conv)
{
    if (!data || !conv)
        return ANL_EINVAL;
    if (len < (long)ANL_HDR || len > (long)ANL_MTU_MAX)
        return ANL_EMALFORMED;
    uint32_t off = 1 + (data[0] & 7);
    *conv = load32_le(data + 12) ^ load32_le(data + off);
    return 0;
}

static int bit_get(const anl_conn *c, uint32_t pn) { return (int)(c->rx_bits[(pn % REPLAY_BITS) / 64] >> (pn % 64) & 1); }
static void bit_set(anl_conn *c, uint32_t pn) { c->rx_bits[(pn % REPLAY_BITS) / 64] |= 1ull << (pn % 64); }
static void bit_clear(anl_conn *c, uint32_t pn) { c->rx_bits[(pn % REPLAY_BITS) / 64] &= ~(1ull << (pn % 64)); }

static int is_newer(const anl_conn *c, uint32_t pn)
{
    uint32_t d = pn - c->rx_pn_max;
    return d >= 1 && d <= NEWER_SPAN;
}

static int replay_check(const anl_conn *c, uint32_t pn)
{
    if (!c->rx_seen || is_newer(c, pn))
        return 0;
    return c->rx_pn_max - pn > REPLAY_BITS - 1 || bit_get(c, pn) ? -1 : 0;
}

static void replay_note(anl_conn *c, uint32_t pn)
{
    if (!c->rx_seen) {
        memset(c->rx_bits, 0, sizeof c->rx_bits);
        c->rx_pn_max = pn;
        c->rx_seen = 1;
    } else if (is_newer(c, pn)) {
        if (pn - c->rx_pn_max > REPLAY_BITS - 1)
            memset(c->rx_bits, 0, sizeof c->rx_bits);
        else
            for (uint32_t x = c->rx_pn_max + 1; x != pn; x++)
                bit_clear(c, x);
        c->rx_pn_max = pn;
    }
    bit_set(c, pn);
}

// Age test against the time base; the datagram's unwrapped send time goes to *t.
static int age_check(anl_conn *c, uint16_t t16, uint32_t *t)
{
    if (!c->time_synced) {
        c->time_synced = 1;
        c->base_peer = t16;
        c->base_local = c->now;
        *t = t16;
        return 0;
    }
    int32_t elapsed = tdiff(c->now, c->base_local);
    if (elapsed < 0)
        elapsed = 0;
    uint32_t expected = c->base_peer + (uint32_t)elapsed;
    int32_t d = (int16_t)(uint16_t)(t16 - (uint16_t)expected);
    *t = expected + (uint32_t)d;
    int32_t rel = elapsed + d;
    if (rel < -(int32_t)c->max_age)
        return -1;
    if (rel > 0) {
        c->base_peer = d < BASE_JUMP_MS + 1 ? *t : expected;
        c->base_local = c->now;
    }
    return 0;
}

// ---- acknowledgements ------------------------------------------------------------------------

struct ack_seg {
    uint8_t flags;
    uint32_t cum24, window, echo16, count;
    const uint32_t *ranges; // count pairs of offsets from the cumulative ack: start, end
};

static void on_seg_acked(anl_conn *c, anl_stream *s, anl_seg *seg, uint32_t echo_ts, anl_ack_ctx *x)
{
    s->backlog -= seg->len;
    // The echo is the send time of the datagram that reached the receiver last. Only where the
    // copy that arrived is sure to be the first is the loss false; else it is only reordering.
    if (seg->lost) {
        s->lost_cnt--;
        if (seg->xmit == 1)
            reo_false_loss(c, seg); // marked lost, yet its first copy arrived
        else
            reo_event(c);
    } else if (seg->xmit_kind == 1 && tdiff(echo_ts, seg->ts) < 0) {
        if (seg->xmit == 2)
            reo_false_loss(c, seg); // resent once after a loss mark, but acked by a datagram sent before the resend
        else
            reo_event(c);
    }
    c->delivered += seg->len + ANL_SEG_OVH;
    c->round_delivered_bytes += seg->len + ANL_SEG_OVH;
    if (!c->newest_acked_valid || tdiff(seg->ts, c->newest_acked_send_ts) > 0) {
        c->newest_acked_send_ts = seg->ts;
        c->newest_acked_valid = 1;
    }
    if (!x->rs_valid || seg->rs.delivered >= x->rs.delivered) {
        x->rs = seg->rs;
        x->rs_send_ts = seg->ts;
        x->rs_valid = 1;
    }
    if (seg->train_id && seg->train_id == c->train_ack_id) {
        c->train_ack_bytes += seg->len + ANL_SEG_OVH;
        int32_t span = tdiff(c->now, c->train_ack_first_ts);
        if (span > 0) {
            uint64_t bw = c->train_ack_bytes * 1000 / (uint32_t)span;
            c->train_bw = bw > UINT32_MAX ? UINT32_MAX : (uint32_t)bw;
        }
    } else if (seg->train_id && seg->train_id == c->train_id) {
        c->train_ack_id = seg->train_id;
        c->train_ack_first_ts = c->now;
        c->train_ack_bytes = 0; // the first arrival only opens the measurement
    }
    x->acked = 1;
}

// Removes every in-flight segment below cum or inside a range; 1 when any was removed.
static int ack_apply(anl_conn *c, anl_stream *s, uint32_t cum, const ack_seg *a, uint32_t echo_ts, anl_ack_ctx *x)
{
    int any = 0;
    uint32_t ri = 0;
    anl_seg *seg = s->sndl.head;
    while (seg) {
        anl_seg *next = seg->next;
        int acked = tdiff(seg->sn, cum) < 0;
        if (!acked) {
            while (ri < a->count && tdiff(seg->sn, cum + a->ranges[2 * ri + 1]) >= 0)
                ri++;
            if (ri == a->count)
                break;
            acked = tdiff(seg->sn, cum + a->ranges[2 * ri]) >= 0;
        }
        if (acked) {
            on_seg_acked(c, s, seg, echo_ts, x);
            list_remove(&s->sndl, seg);
            seg_free(c, seg);
            any = 1;
        }
        seg = next;
    }
    s->snd_una = s->sndl.head ? s->sndl.head->sn : s->snd_nxt;
    return any;
}

static void rate_sample(anl_conn *c, anl_ack_ctx *x, uint64_t acked_bytes)
{
    anl_rate_sample rs{};
    rs.delivered = c->delivered - x->rs.delivered;
    int32_t send_el = tdiff(x->rs_send_ts, x->rs.first_ts);
    int32_t ack_el = tdiff(c->now, x->rs.delivered_ts);
    int32_t iv = send_el > ack_el ? send_el : ack_el;
    // The clock counts milliseconds: a flight sent and acknowledged within one reads as 0 ms and
    // took up to 1. Reading it as 1 gives the least rate it could have been, not none: on a path
    // of well under a millisecond, paced so slowly that each datagram flies alone, every sample
    // would read 0 ms, and the estimate (and the pacing made from it) could never grow again.
    // A span that reads negative is no sample, as before.
    if (iv == 0 && rs.delivered)
        iv = 1;
    rs.interval_ms = iv > 0 ? (uint32_t)iv : 0;
    if (rs.interval_ms) {
        uint64_t r = rs.delivered * 1000 / rs.interval_ms;
        rs.rate = r > UINT32_MAX ? UINT32_MAX : (uint32_t)r;
    }
    rs.acked_bytes = acked_bytes;
    rs.app_limited = x->rs.app_limited;
    c->first_sent_ts = x->rs_send_ts;
    c->first_sent_delivered = x->rs.delivered;
    c->round_app_limited |= rs.app_limited;
    if (x->rs.delivered >= c->round_next_delivered) {
        c->round_next_delivered = c->delivered;
        x->round_end = 1;
    }
    cc_on_ack(c, &rs);
}

static void handle_ack(anl_conn *c, anl_stream *s, const ack_seg *a, anl_ack_ctx *x)
{
    s->peer_window = a->window;
    s->peer_knows = 1;
    if (a->window == 0 && s->sndq.n + s->sndl.n)
        s->ctl_pending = 1; // arms the window probe
    if (a->flags & ANL_AF_PROBE) {
        s->ack_needed = s->ctl_pending = 1;
        x->answer = 1;
    }
    uint32_t cum = unwrap24(a->cum24, s->snd_una);
    if (tdiff(cum, s->snd_nxt) > 0)
        return;
    if (s->kind == 1)
        frame_fwd_acked(s, cum); // the receiver is past the mark: no need to repeat it
    uint32_t echo_ts = c->now - ((c->now - a->echo16) & 0xffff);
    uint64_t before = c->delivered;
    x->rs_valid = 0;
    int any = ack_apply(c, s, cum, a, echo_ts, x);
    if (any) {
        c->last_ack_ts = c->now | 1;
        c->delivered_ts = c->now;
        if (c->app_limited_until && c->delivered > c->app_limited_until)
            c->app_limited_until = 0; // the application-limited flight has been delivered
        uint32_t mark = a->count ? cum + a->ranges[2 * (a->count - 1) + 1] : cum;
        rack_on_ack(c, s, echo_ts, mark);
        if (c->alive && x->rs_valid)
            rate_sample(c, x, c->delivered - before);
    }
    if (a->flags & ANL_AF_FRESH) {
        if (!any && c->rx_gap && tdiff(c->now, echo_ts) > (int32_t)c->rto)
            return;
        if (!x->has_cand || tdiff(echo_ts, x->cand) > 0) {
            x->cand = echo_ts;
            x->has_cand = 1;
        }
    }
}

// ---- segment parsers: each returns bytes used, or -10 --------------------------------------

static int parse_ack(anl_conn *c, uint32_t id, const uint8_t *p, uint32_t n, anl_ack_ctx *x)
{
    if (n < 8)
        return ANL_EMALFORMED;
    ack_seg a{};
    a.flags = p[0];
    a.cum24 = p[1] | p[2] << 8 | (uint32_t)p[3] << 16;
    a.window = load16_le(p + 4);
    a.echo16 = load16_le(p + 6);
    uint32_t off = 8;
    int k = get_varint(p + off, n - off, &a.count);
    if (k < 0 || a.count > c->mtu / 4)
        return ANL_EMALFORMED;
    off += (uint32_t)k;
    uint32_t *ranges = (uint32_t *)c->work; // 2 x mtu bytes hold mtu / 4 pairs
    uint32_t pos = 0;
    for (uint32_t i = 0; i < a.count; i++) {
        uint32_t gap, len;
        if ((k = get_varint(p + off, n - off, &gap)) < 0)
            return ANL_EMALFORMED;
        off += (uint32_t)k;
        if ((k = get_varint(p + off, n - off, &len)) < 0)
            return ANL_EMALFORMED;
        off += (uint32_t)k;
        if ((gap == 0 && i > 0) || len == 0 || pos + gap + len > ACK_SPAN_MAX)
            return ANL_EMALFORMED;
        ranges[2 * i] = pos + gap;
        ranges[2 * i + 1] = pos + gap + len;
        pos += gap + len;
    }
    a.ranges = ranges;
    c->last_ack_rx_ts = c->now | 1;
    if (anl_stream *s = stream_find(c, id))
        handle_ack(c, s, &a, x);
    return (int)off;
}

static int parse_data(anl_conn *c, uint32_t id, const uint8_t *p, uint32_t n, anl_ack_ctx *x)
{
    if (n < 4)
        return ANL_EMALFORMED;
    uint8_t flags = p[0];
    uint32_t off = 1, frag = flags & ANL_DF_FRAG, v;
    if (frag == 31) {
        int k = get_varint(p + off, n - off, &v);
        if (k < 0 || v + 31 > ANL_FRAG_MAX)
            return ANL_EMALFORMED;
        frag = v + 31;
        off += (uint32_t)k;
    }
    if (n - off < 3)
        return ANL_EMALFORMED;
    uint32_t seq24 = p[off] | p[off + 1] << 8 | (uint32_t)p[off + 2] << 16;
    off += 3;
    uint32_t frame_no = 0;
    if (flags & ANL_DF_FRAME) {
        if (n - off < 2)
            return ANL_EMALFORMED;
        frame_no = load16_le(p + off);
        off += 2;
    }
    const uint8_t *rec = nullptr;
    if (flags & ANL_DF_OPEN) {
        if (n - off < ANL_OPEN_REC)
            return ANL_EMALFORMED;
        rec = p + off;
        off += ANL_OPEN_REC;
    }
    uint32_t len;
    int k = get_varint(p + off, n - off, &len);
    if (k < 0 || len > n - off - (uint32_t)k)
        return ANL_EMALFORMED;
    off += (uint32_t)k;
    c->rx_bytes_ovh += len + ANL_SEG_OVH;
    anl_stream *s;
    if (rec) {
        s = stream_for_open(c, id, rec);
        x->answer = 1;
    } else if ((s = stream_find(c, id))) {
        s->peer_knows = 1;
    } else if (id != 0) {
        ackid_add(c, id); // the peer learns that the stream is gone
        x->answer = 1;
    }
    if (s)
        handle_data(c, s, unwrap24(seq24, s->rcv_nxt), frag, flags & (ANL_DF_KEY | ANL_DF_FRAME), frame_no,
                    p + off, len, x->t_send, 0);
    x->has_data = 1;
    return (int)(off + len);
}

static void store_report(anl_conn *c, anl_stream *s, const uint8_t *p, uint32_t t_send)
{
    s->peer_knows = 1;
    if (s->peer_valid && tdiff(t_send, s->peer_send_ts) <= 0)
        return;
    anl_report *r = &s->peer_report;
    uint32_t v[8];
    for (int i = 0; i < 8; i++)
        v[i] = load16_le(p + 2 * i);
    r->jitter = v[0];
    r->qdelay_avg = v[1];
    r->qdelay_max = v[2];
    r->fdelay_avg = v[3];
    r->fdelay_max = v[4];
    r->frames = v[5];
    r->skipped = v[6];
    r->rebuilt = v[7];
    r->rx_bytes = load32_le(p + 16);
    r->peer_time = load16_le(p + 20);
    s->peer_valid = 1;
    s->peer_ts = c->now;
    s->peer_send_ts = t_send;
    if (c->report_cb)
        c->report_cb(c, s, r, c->user);
}

static void echo_sample(anl_conn *c, const uint8_t *p)
{
    int32_t sample = (int32_t)((c->now - load16_le(p)) & 0xffff) - p[2];
    if (sample > (int32_t)MAX_RTT_MS)
        return;
    if (!c->echo_rtt_valid || (int32_t)c->echo_rtt >= sample || tdiff(c->now, c->echo_rtt_ts) > (int32_t)ECHO_RTT_KEEP_MS) {
        c->echo_rtt = sample < 1 ? 1 : (uint32_t)sample;
        c->echo_rtt_ts = c->now;
        c->echo_rtt_valid = 1;
    }
}

static void handle_ctrl(anl_conn *c, uint32_t id, uint32_t code, const uint8_t *p, uint32_t len, anl_ack_ctx *x)
{
    anl_stream *s;
    switch (code) {
    case ANL_CTL_REPAIR:
        c->rx_bytes_ovh += len + ANL_SEG_OVH;
        if ((s = stream_find(c, id))) {
            s->peer_knows = 1;
            fec_rx_repair(c, s, p, len);
        }
        break;
    case ANL_CTL_OPEN:
        if (len < ANL_OPEN_REC)
            break;
        if ((s = stream_for_open(c, id, p))) {
            s->win_update = 1;
            s->ctl_pending = 1;
        }
        x->answer = 1;
        break;
    case ANL_CTL_GONE:
        if (id == 0)
            break;
        if ((s = stream_find(c, id)))
            stream_free_ex(c, s, 0);
        sid_close_done(c, id);
        break;
    case ANL_CTL_REPORT:
        if (len >= ANL_REPORT_LEN && (s = stream_find(c, id)))
            store_report(c, s, p, x->t_send);
        break;
    case ANL_CTL_SKIP:
        // Only frame streams act on a skip notice; for others it only shows the stream known.
        if (len >= 4 && (s = stream_find(c, id))) {
            s->peer_knows = 1;
            if (frame_skip_notice_rx(c, s, load32_le(p)))
                x->acked = 1; // room in the window: new frames may leave
        }
        break;
    case ANL_CTL_ECHO:
        if (len >= 3 && c->alive)
            echo_sample(c, p);
        break;
    case ANL_CTL_CLOSE:
        if (id == 0)
            break;
        if ((s = stream_find(c, id)))
            stream_free_ex(c, s, 1);
        sid_close_done(c, id);
        ackid_add(c, id);
        x->answer = 1;
        break;
    default:
        break;
    }
}

static int parse_ctrl(anl_conn *c, uint32_t id, const uint8_t *p, uint32_t n, anl_ack_ctx *x)
{
    if (n < 1)
        return ANL_EMALFORMED;
    uint32_t len;
    int k = get_varint(p + 1, n - 1, &len);
    if (k < 0 || len > n - 1 - (uint32_t)k)
        return ANL_EMALFORMED;
    handle_ctrl(c, id, p[0], p + 1 + k, len, x);
    return 1 + k + (int)len;
}

static int parse_fwd(anl_conn *c, uint32_t id, const uint8_t *p, uint32_t n, anl_ack_ctx *x)
{
    if (n < 3)
        return ANL_EMALFORMED;
    uint32_t mark24 = p[0] | p[1] << 8 | (uint32_t)p[2] << 16;
    if (anl_stream *s = stream_find(c, id)) {
        s->peer_knows = 1;
        if (s->kind == 1) {
            s->ack_needed = s->ctl_pending = 1;
            if (sdiff24(mark24, s->rcv_nxt) > 0)
                skip_to(c, s, unwrap24(mark24, s->rcv_nxt));
        } else if (!s->is_default) {
            stream_reset(c, s);
        }
    }
    x->answer = 1;
    return 3;
}

// Segment header: kind and stream id (extension in its shortest form only). Bytes, or -10.
static int parse_hdr(const uint8_t *p, uint32_t n, uint32_t *kind, uint32_t *id)
{
    uint8_t h = p[0];
    if (h & 0x20)
        return ANL_EMALFORMED;
    *kind = h >> 6;
    *id = h & 15;
    if (!(h & 0x10))
        return 1;
    uint32_t v;
    int k = get_varint(p + 1, n - 1, &v);
    if (k < 0 || (k == 1 && v == 0) || (k == 2 && v < 128) || (k == 3 && v < 16384))
        return ANL_EMALFORMED;
    *id |= v << 4;
    return 1 + k;
}

static int parse_segments(anl_conn *c, const uint8_t *b, uint32_t end, anl_ack_ctx *x)
{
    uint32_t pos = ANL_HDR;
    while (pos < end) {
        uint32_t kind, id;
        int k = parse_hdr(b + pos, end - pos, &kind, &id);
        if (k < 0)
            return k;
        pos += (uint32_t)k;
        const uint8_t *p = b + pos;
        uint32_t n = end - pos;
        switch (kind) {
        case ANL_SEG_DATA: k = parse_data(c, id, p, n, x); break;
        case ANL_SEG_ACK: k = parse_ack(c, id, p, n, x); break;
        case ANL_SEG_FWD: k = parse_fwd(c, id, p, n, x); break;
        default: k = parse_ctrl(c, id, p, n, x); break;
        }
        if (k < 0)
            return k;
        pos += (uint32_t)k;
    }
    return 0;
}

// ---- the entry point -------------------------------------------------------------------------

static void after_acks(anl_conn *c, anl_ack_ctx *x)
{
    if (x->has_cand && c->alive && c->state == 0) {
        int32_t sample = tdiff(c->now, x->cand);
        if (sample >= 0) {
            if (sample <= (int32_t)c->rto)
                c->rx_gap = 0;
            if (sample <= (int32_t)MAX_RTT_MS)
                rtt_update(c, (uint32_t)sample, x->rev_queue);
        }
    }
    if (x->round_end) {
        // Losses proved false in this round were marked in earlier ones, whose responses they
        // undo (cc_on_false_loss); the round's own marks are likely as false: they count net.
        c->round_lost_bytes -= c->round_lost_bytes < c->false_lost_bytes ? c->round_lost_bytes : c->false_lost_bytes;
        c->false_lost_bytes = 0;
        c->round++;
        c->last_round_rtt_min = c->round_rtt_min;
        c->round_rtt_min = 0;
        cc_on_round_end(c, c->round_app_limited);
        c->round_app_limited = 0;
        c->round_lost_bytes = 0;
        c->round_sent_bytes = 0;
        c->round_delivered_bytes = 0;
    }
}

// The part of anl_input after opening: b holds the n bytes of an authentic datagram in clear.
static int input_plain(anl_conn *c, const uint8_t *b, uint32_t n)
{
    uint8_t type = b[16];
    if (type != ANL_TYPE_PLAIN && type != ANL_TYPE_PADDED)
        return ANL_EMALFORMED;
    if (load32_le(b + 12) != c->conv)
        return ANL_ECONV;
    uint32_t pn = load32_le(b + 19);
    if (replay_check(c, pn) < 0) {
        c->replayed++;
        return ANL_EREPLAY;
    }
    anl_ack_ctx x{};
    if (age_check(c, load16_le(b + 17), &x.t_send) < 0) {
        c->stale++;
        return ANL_ESTALE;
    }
    replay_note(c, pn);
    x.rev_queue = rev_queue_sample(c, x.t_send);
    if (c->srtt > 0 && tdiff(c->now, c->last_rx) > (int32_t)c->rto) {
        c->rx_gap = 1;
        c->gap_ts = c->now | 1;
    }
    c->rx++;
    c->last_rx = c->now;

    uint32_t end = n;
    if (type == ANL_TYPE_PADDED) {
        uint32_t pad = b[n - 1];
        if (pad < 1 || pad > n - ANL_HDR)
            return ANL_EMALFORMED;
        end = n - pad;
    }
    int rc = parse_segments(c, b, end, &x);
    after_acks(c, &x);
    if (rc < 0)
        return rc;

    int live = c->alive && c->state == 0;
    if (x.has_data)
        c->data_dgrams++;
    if (!live)
        return 0;
    if (c->batch_answer) {
        // The owner's anl_flush after the batch answers and sends; only a long batch is
        // answered on the way, so that the peer's clock keeps ticking.
        if (c->data_dgrams >= c->batch_answer)
            flush_control(c);
        return 0;
    }
    if (x.acked)
        anl_flush_internal(c);
    else if (c->data_dgrams >= 2 || x.answer)
        flush_control(c);
    return 0;
}

int anl_input(anl_conn *c, const uint8_t *data, long len)
{
    if (!c || !data)
        return ANL_EINVAL;
    if (len < (long)ANL_HDR || len > (long)c->mtu)
        return ANL_EMALFORMED;
    uint32_t n = (uint32_t)len;
    const uint8_t *b = pkt_open(c, data, n);
    if (!b) {
        c->authfail++;
        return ANL_EAUTH;
    }
    return input_plain(c, b, n);
}

int anl_input_opened(anl_conn *c, const uint8_t *plain, long len)
{
    if (!c || !plain)
        return ANL_EINVAL;
    if (len < (long)ANL_HDR || len > (long)c->mtu)
        return ANL_EMALFORMED;
    return input_plain(c, plain, (uint32_t)len);
}
