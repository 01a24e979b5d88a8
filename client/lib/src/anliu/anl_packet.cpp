// AnLiu packet layout, sealing, and the control pass.
//
// A datagram is a 23-byte header (tag 12, conv 4, type 1, send time 2, packet number 4), then
// segments back to back, then optional padding whose last byte holds its length. The tag is the
// first 12 bytes of SipHash-2-4-128 over bytes 12..end in clear; bytes 16..end are encrypted with
// ChaCha20 under the tag as nonce; conv is masked last with four tag bytes, so a receiver can
// pick the connection before it holds keys.
//
// Every segment writer reserves its bytes first (dg_reserve): a datagram that lacks room is
// sent and a new one started; a segment that cannot fit even an empty datagram is not written.
#include <cstring>

#include "anliu/anl_internal.h"
#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "crypto/siv.h"

static const uint32_t ECHO_QUIET_MS = 100;     // no time echo this soon after an ack or echo
static const uint32_t ECHO_MAX_AGE_MS = 255;   // the age field is one byte
static const uint32_t NO_SRTT_BACKOFF_MS = 200;
static const uint32_t ANNOUNCE_MAX_MS = 5000;        // announcements and closes
static const uint32_t PROBE_MAX_MS = 60000;
static const uint32_t FWD_MAX_MS = 60000;
static const uint32_t REPORT_MIN_MS = 100;
static const uint32_t RANGE_REPORTS = 3;       // times one received range is acknowledged
static const uint32_t ACK_RANGE_SPAN = 32768;  // the reader refuses more
static const uint32_t IPUDP_BYTES = 28;        // counted against a configured rate

// ---- varints and segment headers ----------------------------------------------------------

int varint_len(uint32_t v) { return v < 128 ? 1 : v < 16384 ? 2 : 3; }

int put_varint(uint8_t *p, uint32_t v)
{
    int n = 0;
    while (v >= 128) {
        p[n++] = (uint8_t)(v | 128);
        v >>= 7;
    }
    p[n++] = (uint8_t)v;
    return n;
}

int get_varint(const uint8_t *p, uint32_t avail, uint32_t *v)
{
    uint32_t x = 0;
    for (uint32_t i = 0; i < 3; i++) {
        if (i >= avail)
            return -1;
        x |= (uint32_t)(p[i] & 127) << (7 * i);
        if (!(p[i] & 128)) {
            *v = x;
            return (int)i + 1;
        }
    }
    return -1; // the third byte carried a continuation bit
}

int id_hdr_len(uint32_t id) { return id < 16 ? 1 : 1 + varint_len(id >> 4); }

int put_seg_hdr(uint8_t *p, uint32_t kind, uint32_t id)
{
    p[0] = (uint8_t)(kind << 6 | (id & 15) | (id >= 16 ? 0x10 : 0));
    return id < 16 ? 1 : 1 + put_varint(p + 1, id >> 4);
}

// ---- sealing ----------------------------------------------------------------------------

// conv XOR four tag bytes from 1 + (tag[0] & 7): never bytes 12..15 themselves.
static void mask_conv(uint8_t *buf)
{
    uint32_t off = 1 + (buf[0] & 7);
    for (uint32_t i = 0; i < 4; i++)
        buf[12 + i] ^= buf[off + i];
}

// The bodies (bytes 16..) of datagrams whose tags (bytes 0..11) are in place.
struct anl_bodies {
    const uint8_t *nonce[ANL_SEAL_BATCH];
    uint8_t *body[ANL_SEAL_BATCH];
    size_t len[ANL_SEAL_BATCH];
    uint32_t n;
};

static void bodies_add(anl_bodies *b, uint8_t *buf, uint32_t len)
{
    b->nonce[b->n] = buf;
    b->body[b->n] = buf + 16;
    b->len[b->n++] = len - 16;
}

// Encrypts or decrypts the bodies together, each under its tag as nonce.
static void bodies_xor(const uint8_t *pkt, const anl_bodies *b)
{
    qix_chacha20_xor_many(pkt, b->n, b->nonce, b->body, b->len);
}

// Seals n datagrams side by side: the tags together, the key streams together, then the masks.
static void seal_group(const uint8_t *pkt, const uint8_t *mac, uint32_t n, uint8_t *const bufs[],
                       const uint32_t lens[])
{
    const uint8_t *data[ANL_SEAL_BATCH] = {};
    size_t len[ANL_SEAL_BATCH] = {};
    uint8_t tags[ANL_SEAL_BATCH][16];
    for (uint32_t i = 0; i < n; i++) {
        data[i] = bufs[i] + 12;
        len[i] = lens[i] - 12;
    }
    qix_siphash128_x(mac, n, data, len, tags);
    anl_bodies b;
    b.n = 0;
    for (uint32_t i = 0; i < n; i++) {
        memcpy(bufs[i], tags[i], ANL_TAG);
        bodies_add(&b, bufs[i], lens[i]);
    }
    bodies_xor(pkt, &b);
    for (uint32_t i = 0; i < n; i++)
        mask_conv(bufs[i]);
}

// Tags, encrypts and masks a datagram whose clear header fields (12..22) are written.
static void seal_in_place(const anl_conn *c, uint32_t dir, uint8_t *buf, uint32_t len)
{
    seal_group(pkt_key(c, dir), mac_key(c, dir), 1, &buf, &len);
}

void anl_seal_many(const anl_seal_key *key, uint32_t n, uint8_t *const bufs[], const uint32_t lens[])
{
    for (uint32_t i = 0; i < n; i += ANL_SEAL_BATCH) {
        uint32_t k = n - i < ANL_SEAL_BATCH ? n - i : ANL_SEAL_BATCH;
        seal_group(key->pkt, key->mac, k, bufs + i, lens + i);
    }
}

// Seals the waiting datagrams (unless the sender seals them) and hands them out in the order
// they were finished.
static void seal_staged(anl_conn *c)
{
    uint8_t *bufs[ANL_SEAL_BATCH] = {};
    uint32_t n = c->nstaged;
    for (uint32_t i = 0; i < n; i++)
        bufs[i] = c->out_ring + (size_t)i * c->mtu;
    c->nstaged = 0;
    if (!c->seal_by_sender)
        seal_group(pkt_key(c, c->role), mac_key(c, c->role), n, bufs, c->staged_len);
    for (uint32_t i = 0; i < n; i++)
        c->output(bufs[i], (int)c->staged_len[i], c, c->user);
}

static void put_clear_header(const anl_conn *c, uint8_t *buf, uint8_t type, uint16_t t16, uint32_t pn)
{
    store32_le(buf + 12, c->conv);
    buf[16] = type;
    store16_le(buf + 17, t16);
    store32_le(buf + 19, pn);
}

int anl_seal_raw(const anl_conn *c, uint32_t dir, uint8_t type, uint16_t t16, uint32_t pn,
                 const uint8_t *body, uint32_t len, uint8_t *out)
{
    put_clear_header(c, out, type, t16, pn);
    if (len)
        memmove(out + ANL_HDR, body, len);
    seal_in_place(c, dir & 1, out, ANL_HDR + len);
    return (int)(ANL_HDR + len);
}

// Unmasks and decrypts a datagram copied to b; the tag check follows. Its own inverse.
static void unseal_with(const uint8_t *pkt, uint8_t *b, uint32_t len)
{
    mask_conv(b);
    qix_chacha20_xor(pkt, b, 0, b + 16, len - 16);
}

static void unseal_body(const anl_conn *c, uint8_t *b, uint32_t len)
{
    unseal_with(pkt_key(c, 1 - c->role), b, len);
}

void anl_open_many(const anl_seal_key *key, uint32_t n, uint8_t *const bufs[], const uint32_t lens[],
                   uint8_t ok[])
{
    for (uint32_t i = 0; i < n;) {
        const uint8_t *plain[ANL_SEAL_BATCH] = {};
        size_t plen[ANL_SEAL_BATCH] = {};
        uint32_t idx[ANL_SEAL_BATCH], k = 0;
        anl_bodies b;
        b.n = 0;
        for (; i < n && k < ANL_SEAL_BATCH; i++) {
            ok[i] = 0;
            if (lens[i] < ANL_HDR || lens[i] > 65535)
                continue;
            // As unseal_with: conv unmasked (from tag bytes only), the bodies below together.
            mask_conv(bufs[i]);
            bodies_add(&b, bufs[i], lens[i]);
            idx[k] = i;
            plain[k] = bufs[i] + 12;
            plen[k++] = lens[i] - 12;
        }
        bodies_xor(key->pkt, &b);
        uint8_t tags[ANL_SEAL_BATCH][16];
        qix_siphash128_x(key->mac, k, plain, plen, tags);
        for (uint32_t j = 0; j < k; j++) {
            uint32_t d = idx[j];
            ok[d] = qix_ct_eq(tags[j], bufs[d], ANL_TAG) == 0;
            if (!ok[d]) // as received again: the one who takes it may try other keys
                unseal_with(key->pkt, bufs[d], lens[d]);
        }
    }
}

const uint8_t *pkt_open(anl_conn *c, const uint8_t *data, uint32_t len)
{
    uint8_t *b = c->in_buf;
    memcpy(b, data, len);
    unseal_body(c, b, len);
    uint8_t tag[16];
    qix_siphash128(mac_key(c, 1 - c->role), b + 12, len - 12, tag);
    return qix_ct_eq(tag, b, ANL_TAG) == 0 ? b : nullptr;
}

// Appends the time echo (control 6 on stream 0) when the rules allow one.
static void maybe_echo(anl_conn *c)
{
    if (!c->out_has_data || c->mtu - c->out_pos <= 5 || !c->time_synced || !c->last_ack_rx_ts)
        return;
    if (c->last_ack_written && tdiff(c->now, c->last_ack_written) < (int32_t)ECHO_QUIET_MS)
        return;
    if (c->last_echo_sent && (tdiff(c->last_ack_rx_ts, c->last_echo_sent) <= 0 ||
                              tdiff(c->now, c->last_echo_sent) < (int32_t)ECHO_QUIET_MS))
        return;
    int32_t age = tdiff(c->now, c->base_local);
    if (age < 0 || age > (int32_t)ECHO_MAX_AGE_MS)
        return;
    uint8_t *p = c->out_buf + c->out_pos;
    p[0] = (uint8_t)(ANL_SEG_CTRL << 6);
    p[1] = ANL_CTL_ECHO;
    p[2] = 3;
    store16_le(p + 3, (uint16_t)c->base_peer);
    p[5] = (uint8_t)age;
    c->out_pos += 6;
    c->last_echo_sent = c->now | 1;
}

// ---- datagrams -----------------------------------------------------------------------------

// Starts the datagram in a buffer of the owner when it lends one (see anl_set_lender).
static void dg_borrow(anl_conn *c)
{
    if (c->out_lent || !c->lend || !c->seal_by_sender || !c->output || c->out_pos != ANL_HDR)
        return;
    uint8_t *b = c->lend(c, c->mtu, nullptr, c->user);
    if (b) {
        c->out_buf = b;
        c->out_lent = 1;
    }
}

void dg_give_back(anl_conn *c, uint32_t wipe)
{
    if (!c->out_lent)
        return;
    uint8_t *b = c->out_buf;
    c->out_lent = 0;
    c->out_buf = c->out_ring;
    qix_wipe(b, wipe);
    c->lend(c, 0, b, c->user);
}

void dg_unlend(anl_conn *c)
{
    if (!c->out_lent)
        return;
    memcpy(c->out_ring, c->out_buf, c->out_pos);
    dg_give_back(c, c->out_pos);
}

void dg_output(anl_conn *c, uint32_t flags)
{
    dg_borrow(c); // an empty datagram (a keepalive) starts here
    uint8_t *buf = c->out_buf;
    maybe_echo(c);
    uint8_t type = ANL_TYPE_PLAIN;
    uint32_t room = c->mtu - c->out_pos;
    if (room > 0 && ((c->max_pad > 0 && !c->out_has_data) || (flags & 1))) {
        uint32_t cap = c->max_pad ? c->max_pad : 16;
        uint8_t r;
        conn_random(c, &r, 1);
        uint32_t pad = r % cap + 1;
        if (pad > room)
            pad = room;
        if (pad > 1)
            conn_random(c, buf + c->out_pos, pad - 1);
        buf[c->out_pos + pad - 1] = (uint8_t)pad;
        c->out_pos += pad;
        type = ANL_TYPE_PADDED;
    }
    uint32_t len = c->out_pos;
    put_clear_header(c, buf, type, (uint16_t)c->now, c->tx_pn++);
    uint8_t had_data = c->out_has_data;
    c->out_pos = ANL_HDR;
    c->out_has_data = 0;
    c->tx++;
    c->last_tx = c->now;
    if (had_data)
        c->pace_credit -= len + (c->rate ? IPUDP_BYTES : 0);
    if (c->staging && c->output && !c->seal_by_sender) {
        c->staged_len[c->nstaged++] = len;
        if (c->nstaged == ANL_SEAL_BATCH)
            seal_staged(c);
        c->out_buf = c->out_ring + (size_t)c->nstaged * c->mtu;
        return;
    }
    if (!c->seal_by_sender)
        seal_in_place(c, c->role, buf, len);
    if (!c->output) {
        dg_give_back(c, len);
        return;
    }
    if (c->out_lent) { // filled: the owner's again
        c->out_lent = 0;
        c->out_buf = c->out_ring;
    }
    c->output(buf, (int)len, c, c->user);
}

void dg_stage_begin(anl_conn *c) { c->staging = 1; }

void dg_stage_end(anl_conn *c)
{
    c->staging = 0;
    if (c->nstaged)
        seal_staged(c);
    if (!c->out_lent)
        c->out_buf = c->out_ring;
}

void dg_send_or_drop(anl_conn *c)
{
    if (c->out_pos > ANL_HDR && c->output) {
        dg_output(c, 0);
        return;
    }
    dg_give_back(c, c->out_pos);
    c->out_pos = ANL_HDR;
    c->out_has_data = 0;
}

int dg_reserve(anl_conn *c, uint32_t need)
{
    if (need > c->mtu - ANL_HDR)
        return -1;
    if (c->mtu - c->out_pos < need)
        dg_send_or_drop(c);
    dg_borrow(c);
    return 0;
}

void keepalive_send(anl_conn *c)
{
    if (c->out_pos > ANL_HDR)
        dg_send_or_drop(c);
    dg_output(c, 1);
}

// ---- segment writers ----------------------------------------------------------------------

void write_ctrl_seg(anl_conn *c, uint32_t id, uint32_t code, const uint8_t *payload, uint32_t len)
{
    uint32_t need = (uint32_t)id_hdr_len(id) + 1 + (uint32_t)varint_len(len) + len;
    if (len > ANL_VARINT_MAX || dg_reserve(c, need) < 0)
        return;
    uint8_t *p = c->out_buf + c->out_pos;
    uint32_t n = (uint32_t)put_seg_hdr(p, ANL_SEG_CTRL, id);
    p[n++] = (uint8_t)code;
    n += (uint32_t)put_varint(p + n, len);
    if (len)
        memcpy(p + n, payload, len);
    c->out_pos += n + len;
    if (code == ANL_CTL_REPAIR)
        c->out_has_data = 1;
}

void write_fwd_seg(anl_conn *c, anl_stream *s, uint32_t seq)
{
    if (dg_reserve(c, (uint32_t)id_hdr_len(s->id) + 3) < 0)
        return;
    uint8_t *p = c->out_buf + c->out_pos;
    uint32_t n = (uint32_t)put_seg_hdr(p, ANL_SEG_FWD, s->id);
    p[n] = (uint8_t)seq;
    p[n + 1] = (uint8_t)(seq >> 8);
    p[n + 2] = (uint8_t)(seq >> 16);
    c->out_pos += n + 3;
}

static void put24(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
}

// Writes one ack segment (more when its ranges do not fit one datagram).
static void write_ack(anl_conn *c, anl_stream *s, uint8_t flags)
{
    uint32_t fixed = (uint32_t)id_hdr_len(s->id) + 1 + 3 + 2 + 2;
    uint32_t q = s->rcvq.n;
    uint32_t wnd = s->recv_window > q ? s->recv_window - q : 0;
    if (wnd > 65535)
        wnd = 65535;
    anl_range *r = s->ranges;
    while (r && r->reported >= RANGE_REPORTS)
        r = r->next;
    for (int guard = 0; guard < 64; guard++) {
        // Room for the segment with its count and at least one range (when any remain).
        uint32_t min_need = fixed + 1 + (r ? 6 : 0);
        if (dg_reserve(c, min_need) < 0)
            return;
        uint32_t avail = c->mtu - c->out_pos;
        uint32_t room = avail > fixed + 3 ? avail - fixed - 3 : 0; // the count takes at most 3
        uint32_t count = 0, bytes = 0, span = 0, prev = s->rcv_nxt;
        anl_range *end = r;
        while (end && count < c->mtu / 4) {
            if (end->reported < RANGE_REPORTS) {
                uint32_t gap = end->start - prev, len = end->end - end->start;
                uint32_t sz = (uint32_t)(varint_len(gap) + varint_len(len));
                if (bytes + sz > room || span + gap + len > ACK_RANGE_SPAN)
                    break;
                bytes += sz;
                span += gap + len;
                prev = end->end;
                count++;
            }
            end = end->next;
        }
        uint8_t *p = c->out_buf + c->out_pos;
        uint32_t n = (uint32_t)put_seg_hdr(p, ANL_SEG_ACK, s->id);
        p[n++] = flags;
        put24(p + n, s->rcv_nxt);
        n += 3;
        store16_le(p + n, (uint16_t)wnd);
        n += 2;
        store16_le(p + n, s->echo16);
        n += 2;
        n += (uint32_t)put_varint(p + n, count);
        prev = s->rcv_nxt;
        for (anl_range *x = r; x != end; x = x->next) {
            if (x->reported >= RANGE_REPORTS)
                continue;
            n += (uint32_t)put_varint(p + n, x->start - prev);
            n += (uint32_t)put_varint(p + n, x->end - x->start);
            prev = x->end;
            x->reported++;
        }
        c->out_pos += n;
        r = end;
        while (r && r->reported >= RANGE_REPORTS)
            r = r->next;
        // Ranges beyond the span the reader accepts wait for the cumulative ack to move.
        if (!r || r->end - s->rcv_nxt > ACK_RANGE_SPAN)
            break;
        dg_send_or_drop(c);
    }
}

// ---- control pass -----------------------------------------------------------------------

// Announcements and closes repeat after srtt-based backoff (200 ms, or rto), doubling to 5 s.
static uint32_t next_backoff(const anl_conn *c, uint32_t prev)
{
    if (!prev)
        return c->srtt == 0 ? NO_SRTT_BACKOFF_MS : c->rto;
    return prev * 2 < ANNOUNCE_MAX_MS ? prev * 2 : ANNOUNCE_MAX_MS;
}

static void stream_acks(anl_conn *c, anl_stream *s)
{
    // Window probe: the peer's window is shut while we have something to send.
    uint8_t probe = 0;
    if (s->peer_window == 0 && s->sndq.n + s->sndl.n > 0) {
        if (!s->probe_ts) {
            s->probe_ts = (c->now + c->rto) | 1;
        } else if (tdiff(c->now, s->probe_ts) >= 0) {
            probe = 1;
            uint32_t p = s->probe_period > c->rto ? s->probe_period : c->rto;
            p = p * 3 / 2;
            s->probe_period = p < PROBE_MAX_MS ? p : PROBE_MAX_MS;
            s->probe_ts = (c->now + s->probe_period) | 1;
        }
    } else {
        s->probe_ts = 0;
    }
    uint8_t reack = s->reack_ts && tdiff(c->now, s->reack_ts) >= 0;
    if (!(reack || probe || s->ack_needed || s->win_update))
        return;
    uint8_t flags = (uint8_t)((probe ? ANL_AF_PROBE : 0) | (s->new_data ? ANL_AF_FRESH : 0));
    if (s->kind == 1)
        frame_skip_notice_tx(c, s);
    write_ack(c, s, flags);
    c->last_ack_written = c->now | 1;
    s->reack_ts = (flags & ANL_AF_FRESH) ? (c->now + c->interval) | 1 : 0;
    s->ack_needed = s->new_data = s->win_update = 0;
}

static void stream_report(anl_conn *c, anl_stream *s)
{
    if ((s->rxs.qcnt == 0 && s->rxs.frames == 0) || tdiff(c->now, s->rxs.report_ts) < 0)
        return;
    uint8_t rep[ANL_REPORT_LEN];
    rx_report_make(c, s, rep);
    if (s->reports)
        write_ctrl_seg(c, s->id, ANL_CTL_REPORT, rep, ANL_REPORT_LEN);
    uint32_t next = c->srtt == 0 ? NO_SRTT_BACKOFF_MS : c->srtt > REPORT_MIN_MS ? c->srtt : REPORT_MIN_MS;
    s->rxs.report_ts = c->now + next;
}

static void stream_announce(anl_conn *c, anl_stream *s)
{
    if (s->peer_knows || tdiff(c->now, s->announce_ts) < 0)
        return;
    uint8_t rec[ANL_OPEN_REC];
    open_record(s, rec);
    write_ctrl_seg(c, s->id, ANL_CTL_OPEN, rec, sizeof rec);
    s->announce_backoff = next_backoff(c, s->announce_backoff);
    s->announce_ts = c->now + s->announce_backoff;
}

// Forward mark of a frame stream that dropped frames: the peer is told to skip to fwd_sn.
static void stream_forward(anl_conn *c, anl_stream *s)
{
    if (!s->fwd_pending)
        return;
    if (tdiff(c->now, s->fwd_ts) >= 0) {
        write_fwd_seg(c, s, s->fwd_sn);
        if (!s->fwd_backoff) {
            s->fwd_backoff = c->rto;
        } else {
            uint32_t b = s->fwd_backoff * 3 / 2;
            s->fwd_backoff = b < FWD_MAX_MS ? b : FWD_MAX_MS;
        }
        s->fwd_ts = c->now + s->fwd_backoff;
        s->fwd_sent_sn = s->fwd_sn;
        s->fwd_sent = 1;
        if (++s->fwd_sends > c->dead_link)
            c->state = -1;
    } else if (!s->fwd_sent || tdiff(s->fwd_sn, s->fwd_sent_sn) > 0) {
        write_fwd_seg(c, s, s->fwd_sn);
        s->fwd_sent_sn = s->fwd_sn;
        s->fwd_sent = 1;
    }
}

static void control_stream(anl_conn *c, anl_stream *s)
{
    s->ctl_pending = 0;
    if (s->state != ANL_ST_OPEN)
        return;
    if (s->kind == 1)
        frame_rx_control(c, s);
    stream_acks(c, s);
    stream_report(c, s);
    stream_announce(c, s);
    stream_forward(c, s);
    // Armed timers keep the stream in the control pass until they have fired.
    if (s->reack_ts || s->probe_ts || !s->peer_knows || s->fwd_pending || s->skip_wait_ts || s->rxs.qcnt ||
        s->rxs.frames)
        s->ctl_pending = 1;
}

static void flush_closing(anl_conn *c)
{
    uint32_t i = 0;
    while (i < c->nclosing) {
        anl_srec *e = &c->closing[i];
        if (tdiff(c->now, e->due) < 0) {
            i++;
            continue;
        }
        if (e->waiting && e->tries < c->dead_link) {
            e->tries++;
            write_ctrl_seg(c, e->id, ANL_CTL_CLOSE, nullptr, 0);
            e->backoff = next_backoff(c, e->backoff);
            e->due = c->now + e->backoff;
            i++;
            continue;
        }
        c->closing[i] = c->closing[--c->nclosing];
    }
}

void control_pass(anl_conn *c)
{
    for (anl_stream *s = c->list_head; s; s = s->lnext)
        if (s->ctl_pending)
            control_stream(c, s);
    flush_closing(c);
    for (uint32_t i = 0; i < c->nackids; i++)
        write_ctrl_seg(c, c->ackids[i], ANL_CTL_GONE, nullptr, 0);
    c->nackids = 0;
    c->data_dgrams = 0;
}

void flush_control(anl_conn *c)
{
    c->out_pos = ANL_HDR;
    c->out_has_data = 0;
    control_pass(c);
    dg_send_or_drop(c);
}

// ---- closing table ----------------------------------------------------------------------

anl_srec *srec_find(anl_conn *c, uint32_t id)
{
    for (uint32_t i = 0; i < c->nclosing; i++)
        if (c->closing[i].id == id)
            return &c->closing[i];
    return nullptr;
}

anl_srec *srec_get(anl_conn *c, uint32_t id)
{
    anl_srec *e = srec_find(c, id);
    if (e)
        return e;
    if (c->nclosing == ANL_MAX_CLOSING) {
        // Evict: entries not waiting first (earliest due), else the waiting one with most tries.
        uint32_t victim = 0;
        int have_idle = 0;
        for (uint32_t i = 0; i < c->nclosing; i++) {
            const anl_srec *x = &c->closing[i], *v = &c->closing[victim];
            if (!x->waiting) {
                if (!have_idle || tdiff(x->due, v->due) < 0)
                    victim = i;
                have_idle = 1;
            } else if (!have_idle && x->tries > v->tries) {
                victim = i;
            }
        }
        c->closing[victim] = c->closing[--c->nclosing];
    }
    e = &c->closing[c->nclosing++];
    *e = anl_srec{id, 0, 0, 0, 0};
    return e;
}
