// Forward error correction, receiver side.
//
//  1. every data segment of a protected stream is kept as its source symbol in a ring indexed
//     by sequence number
//  2. repairs are kept in a small store until their block is complete or they grow old
//  3. when a block misses no more segments than it has repairs of one length, the missing
//     symbols are rebuilt (Gauss-Jordan over GF(2^8)) and handed to data handling as if they
//     had arrived
#include <cstring>

#include "anliu/anl_fec.h"
#include "anliu/anl_internal.h"

static const uint32_t REPORT_RECENT_MS = 200;
// Late copies come only while segments arrive out of order; after this long without one the
// rebuild history is of no use and is dropped.
static const uint32_t HISTORY_KEEP_MS = 30000;

static const fec_rx_sym *ring_get(const anl_fec *f, uint32_t sn)
{
    const fec_rx_sym *e = &f->ring[sn % FEC_RX_RING];
    return e->valid && e->sn == sn ? e : nullptr;
}

void fec_rx_data(anl_conn *c, anl_stream *s, uint32_t sn, uint32_t frag, uint8_t flags, uint32_t frame_no,
                 const uint8_t *payload, uint32_t len, int recovered)
{
    anl_fec *f = s->fec;
    if (!f)
        return;
    fec_rx_sym *e = &f->ring[sn % FEC_RX_RING];
    if (e->valid && e->sn == sn)
        return;
    if (fec_grow(c, &e->p, &e->cap, len + FEC_SYM_MAX_HDR) < 0) {
        e->valid = 0;
        return;
    }
    e->len = fec_sym_build(e->p, frag, flags & (ANL_DF_KEY | ANL_DF_FRAME), frame_no, payload, len);
    e->sn = sn;
    e->valid = 1;
    if (recovered)
        return;
    // A late segment may complete a block whose repairs are already here.
    for (uint32_t i = 0; i < FEC_RX_STORE && s->fec; i++) {
        const fec_rx_rep &r = s->fec->store[i];
        if (r.valid && tdiff(sn, r.base) >= 0 && tdiff(sn, r.base + r.n) < 0)
            fec_block_decode(c, s, r.base, r.n);
    }
}

void fec_rx_repair(anl_conn *c, anl_stream *s, const uint8_t *p, uint32_t len)
{
    anl_fec *f = s->fec;
    if (!f || len <= FEC_REPAIR_HDR || len - FEC_REPAIR_HDR > s->seg_size + FEC_SYM_SLACK)
        return;
    uint32_t base = unwrap24((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16, s->rcv_nxt);
    uint32_t n = p[3], m = p[4], r = p[5];
    if (n < 1 || n > FEC_MAX_SRC || m < 1 || m > FEC_MAX_REPAIR || r >= m)
        return;
    s->repair_rx_ts = c->now | 1;
    if (tdiff(base + n, s->rcv_nxt) <= 0)
        return; // the whole block is already in order
    fec_rx_rep *slot = nullptr;
    for (fec_rx_rep &e : f->store) {
        if (e.valid && e.base == base && e.n == n && e.r == r)
            return; // a copy
        if (!e.valid)
            slot = slot && !slot->valid ? slot : &e;
        else if (!slot || (slot->valid && tdiff(e.ts, slot->ts) < 0))
            slot = &e;
    }
    uint32_t sym = len - FEC_REPAIR_HDR;
    if (fec_grow(c, &slot->p, &slot->cap, sym) < 0) {
        slot->valid = 0;
        return;
    }
    memcpy(slot->p, p + FEC_REPAIR_HDR, sym);
    slot->len = sym;
    slot->base = base;
    slot->n = n;
    slot->r = r;
    slot->ts = c->now;
    slot->valid = 1;
    fec_block_decode(c, s, base, n);
}

static void note_recovered(anl_conn *c, anl_stream *s, uint32_t sn)
{
    anl_fec *f = s->fec;
    f->recovered_sn[f->recovered_idx] = sn;
    f->recovered_ts[f->recovered_idx] = c->now;
    f->recovered_live |= 1u << f->recovered_idx;
    f->recovered_idx = (f->recovered_idx + 1) % FEC_RECOVERED;
    s->fec_rebuilt++;
}

void fec_rx_copy(anl_conn *c, anl_stream *s, uint32_t sn)
{
    anl_fec *f = s->fec;
    if (!f || !f->recovered_live)
        return;
    if (!c->last_ooo_ts || tdiff(c->now, c->last_ooo_ts) >= (int32_t)HISTORY_KEEP_MS) {
        f->recovered_live = 0;
        return;
    }
    for (uint32_t i = 0; i < FEC_RECOVERED; i++)
        if ((f->recovered_live >> i & 1) && f->recovered_sn[i] == sn) {
            f->recovered_live &= ~(1u << i);
            s->fec_rebuilt_late++;
        }
}

uint32_t fec_rebuilt_for_report(const anl_conn *c, const anl_stream *s)
{
    uint32_t n = s->fec_rebuilt - s->fec_rebuilt_late;
    if (const anl_fec *f = s->fec)
        for (uint32_t i = 0; i < FEC_RECOVERED; i++)
            if ((f->recovered_live >> i & 1) && tdiff(c->now, f->recovered_ts[i]) < (int32_t)REPORT_RECENT_MS && n)
                n--;
    return n;
}

static void forget_block(anl_fec *f, uint32_t base, uint32_t n)
{
    for (fec_rx_rep &e : f->store)
        if (e.valid && e.base == base && e.n == n)
            e.valid = 0;
}

void fec_block_decode(anl_conn *c, anl_stream *s, uint32_t base, uint32_t n)
{
    anl_fec *f = s->fec;
    if (!f || n < 1 || n > FEC_MAX_SRC)
        return;
    uint32_t miss[FEC_MAX_REPAIR], k = 0;
    int needed = 0;
    const uint8_t *src[FEC_MAX_SRC];
    uint32_t slen[FEC_MAX_SRC];
    for (uint32_t i = 0; i < n; i++) {
        const fec_rx_sym *e = ring_get(f, base + i);
        src[i] = e ? e->p : nullptr;
        slen[i] = e ? e->len : 0;
        if (e)
            continue;
        if (k == FEC_MAX_REPAIR)
            return; // more missing than any block has repairs
        miss[k++] = i;
        needed |= tdiff(base + i, s->rcv_nxt) >= 0;
    }
    if (!k || !needed) {
        if (!k)
            forget_block(f, base, n);
        return;
    }
    uint32_t rows[FEC_MAX_REPAIR], have = 0, sym_len = 0;
    const fec_rx_rep *reps[FEC_MAX_REPAIR];
    for (const fec_rx_rep &e : f->store) {
        if (!e.valid || e.base != base || e.n != n)
            continue;
        if (!have)
            sym_len = e.len;
        if (e.len != sym_len || have == k)
            continue;
        rows[have] = e.r;
        reps[have++] = &e;
    }
    if (have < k)
        return; // wait for more repairs
    for (uint32_t i = 0; i < n; i++)
        if (src[i] && slen[i] > sym_len)
            return; // a source longer than the repairs: not this block's coding
    auto *work = (uint8_t *)conn_alloc(c, (size_t)2 * k * sym_len);
    if (!work)
        return; // tried again when the next repair or segment of the block comes
    uint8_t *rep[FEC_MAX_REPAIR], *out[FEC_MAX_REPAIR];
    for (uint32_t j = 0; j < k; j++) {
        rep[j] = work + (size_t)j * sym_len;
        out[j] = work + (size_t)(k + j) * sym_len;
        memcpy(rep[j], reps[j]->p, sym_len);
    }
    if (fec_recover(n, src, slen, miss, k, rows, rep, sym_len, out) == 0) {
        forget_block(f, base, n);
        for (uint32_t j = 0; j < k && s->fec && s->state == ANL_ST_OPEN; j++) {
            uint32_t sn = base + miss[j];
            fec_sym_view v;
            if (tdiff(sn, s->rcv_nxt) < 0 || tdiff(sn, s->rcv_nxt + s->recv_window) >= 0)
                continue;
            if (fec_sym_parse(out[j], sym_len, &v) < 0)
                continue; // malformed: the resend will bring it
            note_recovered(c, s, sn);
            handle_data(c, s, sn, v.frag, v.flags, v.frame_no, v.payload, v.len, 0, 1);
        }
    }
    conn_free(c, work);
}
