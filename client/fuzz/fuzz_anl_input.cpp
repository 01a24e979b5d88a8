// The transport's input from untrusted datagrams. The input is a script of records, each
// [op u8][length u16 little-endian][bytes]:
//   op 0: the bytes as a raw datagram;
//   op 1: the bytes as a segment area, sealed under the peer's keys (so that it passes the tag
//         check and reaches the segment parser), with the next packet number and a send time
//         that follows the clock;
//   op 2: advance the clock by the first byte (ms) and update;
//   op 3: the application reads every readable stream and frees the closed ones;
//   op 4: the application sends the bytes: [how u8][bytes]; bit 0 of how: on the default
//         stream; else bit 2: as a frame (bit 6: a key frame) on a frame stream, the last one
//         it opened when bit 7 is set, else a new one (forward error correction from bits 3-4:
//         off, on, automatic per frame, on at a fixed ratio); else on a message stream it
//         opens (bit 1: byte chunks);
//   op 5: [packet number offset i32][send time offset i16][segment area]: sealed under the
//         peer's keys with a packet number and send time of the input's choosing, so that the
//         replay window and the age test see old, repeated and far-ahead datagrams.
// Frame streams the peer opens are accepted with key gating, receive gating and skip waits
// chosen by their id, and read frame by frame, so that gating and skips run. The first byte
// of the input chooses the role. Every call must keep the connection usable:
// no crash, no leak, statistics that add up.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "anliu/anl_internal.h"

namespace {

const uint8_t KEY[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const int MAX_OPS = 256;

struct state {
    anl_conn *c;
    uint32_t now, pn;
    uint64_t out_bytes;
    anl_stream *frames; // the frame stream opened last, or null
};

int out_cb(const uint8_t *data, int len, anl_conn *, void *user)
{
    state *st = static_cast<state *>(user);
    if (len < (int)ANL_HDR || (uint32_t)len > st->c->mtu || !data)
        abort();
    st->out_bytes += (uint64_t)len;
    return 0;
}

int accept_cb(anl_conn *, anl_stream *s, anl_stream_opt *o, void *)
{
    uint32_t id = anl_stream_id(s);
    if (id % 5 == 4)
        return -1;
    o->priority = (int32_t)(id & 3);
    if (o->kind == 1) {
        o->key_gating = (int32_t)(id >> 2 & 1);
        o->recv_gating = (int32_t)(id >> 3 & 1);
        o->skip_wait = (id >> 4 & 1) ? -1 : (int32_t)(id >> 5 & 63);
        o->reports = (int32_t)(id >> 6 & 1);
    }
    return 0;
}

void random_cb(void *, uint8_t *buf, size_t len) { memset(buf, 0x5a, len); }

// The books the transport keeps must match its queues whatever the input did.
void check_books(const anl_conn *c)
{
    uint64_t held = 0;
    uint32_t listed_live = 0;
    for (const anl_stream *s = c->list_head; s; s = s->lnext) {
        if (s->lnext && s->lnext->lprev != s)
            abort();
        for (const anl_seg *x = s->rcvq.head; x; x = x->next)
            held += x->len;
        uint32_t prev_sn = 0, lost = 0, n = 0;
        for (const anl_seg *x = s->rcvbuf.head; x; x = x->next, n++) {
            held += x->len;
            if (n && (int32_t)(x->sn - prev_sn) <= 0)
                abort(); // reassembly in sequence order, no duplicates
            prev_sn = x->sn;
        }
        uint64_t queued = 0;
        for (const anl_seg *x = s->sndq.head; x; x = x->next)
            queued += x->len;
        n = 0;
        for (const anl_seg *x = s->sndl.head; x; x = x->next, n++) {
            queued += x->len;
            lost += x->lost;
            if (n && (int32_t)(x->sn - prev_sn) <= 0)
                abort(); // in flight in sequence order
            prev_sn = x->sn;
        }
        if (queued != s->backlog || lost != s->lost_cnt || n != s->sndl.n)
            abort();
        listed_live += s->live;
    }
    if (held != c->rcv_bytes || listed_live != c->nstreams || c->nstreams > ANL_MAX_STREAMS ||
        c->nackids > ANL_MAX_ACKIDS || c->nclosing > ANL_MAX_CLOSING || c->out_pos != ANL_HDR)
        abort();
}

void drain(state *st)
{
    anl_stream *ready[16];
    int n = anl_readable(st->c, ready, 16);
    static uint8_t buf[65536];
    for (int i = 0; i < n && i < 16; i++) {
        int r;
        while ((r = anl_stream_recv(ready[i], buf, sizeof buf)) >= 0) {
        }
        if (r == ANL_EKIND) { // a frame stream
            uint32_t info[3];
            while ((r = anl_stream_recv_frame(ready[i], buf, sizeof buf, info)) >= 0) {
            }
        }
        if (r == ANL_ECLOSED && ready[i] != anl_default_stream(st->c)) {
            if (ready[i] == st->frames)
                st->frames = nullptr;
            anl_stream_close(ready[i]);
        }
    }
}

void send(state *st, const uint8_t *data, uint16_t len)
{
    if (!len)
        return;
    if (data[0] & 1) {
        anl_send(st->c, data, len);
        return;
    }
    if (data[0] & 4) {
        anl_stream *s = (data[0] & 0x80) ? st->frames : nullptr;
        if (!s) {
            anl_stream_opt o;
            anl_stream_opt_default(&o, 1);
            static const int32_t fec[4] = {0, 1, -1, 1};
            o.fec = fec[data[0] >> 3 & 3];
            o.fec_ratio = (data[0] >> 3 & 3) == 3 ? 50 : 0;
            o.key_gating = data[0] >> 5 & 1;
            s = anl_stream_open(st->c, &o, nullptr);
            if (s)
                st->frames = s;
        }
        if (s)
            anl_stream_send_frame(s, data[0] >> 6 & 1, data, len, nullptr);
        return;
    }
    anl_stream_opt o;
    anl_stream_opt_default(&o, 0);
    o.stream_mode = data[0] >> 1 & 1;
    o.recv_window = 1 + data[0];
    anl_stream *s = anl_stream_open(st->c, &o, nullptr);
    if (s)
        anl_stream_send(s, data, len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    anl_config cfg;
    anl_config_default(&cfg, data[0] & 1);
    memcpy(cfg.key, KEY, 32);
    cfg.mtu = 200 + (data[0] >> 1) * 8;
    cfg.random = random_cb;
    cfg.keepalive = 50;
    state st{};
    st.now = 0xfffffe00u + data[0];
    st.c = anl_create(0x1234, &cfg, &st);
    if (!st.c)
        abort();
    anl_setoutput(st.c, out_cb);
    anl_set_accept(st.c, accept_cb);
    anl_update(st.c, st.now);

    static uint8_t dg[65536];
    size_t pos = 1;
    for (int ops = 0; ops < MAX_OPS && size - pos >= 3; ops++) {
        uint8_t op = data[pos];
        uint16_t len = (uint16_t)(data[pos + 1] | data[pos + 2] << 8);
        pos += 3;
        if (len > size - pos)
            len = (uint16_t)(size - pos);
        const uint8_t *p = data + pos;
        pos += len;
        switch (op % 6) {
        case 0:
            anl_input(st.c, p, len);
            break;
        case 1:
            if (len <= st.c->mtu - ANL_HDR) {
                int n = anl_seal_raw(st.c, 1 - st.c->role, len && p[0] == 0xff ? ANL_TYPE_PADDED : ANL_TYPE_PLAIN,
                                     (uint16_t)(st.now + 5), st.pn++, p, len, dg);
                int rc = anl_input(st.c, dg, n);
                if (rc == ANL_EAUTH || rc == ANL_ECONV)
                    abort(); // sealed under the right keys and conv: never refused as forged
            }
            break;
        case 5:
            if (len >= 6 && len - 6u <= st.c->mtu - ANL_HDR) {
                uint32_t pn = st.pn + (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
                uint16_t t16 = (uint16_t)(st.now + 5 + (uint16_t)(p[4] | p[5] << 8));
                int n = anl_seal_raw(st.c, 1 - st.c->role, ANL_TYPE_PLAIN, t16, pn, p + 6, len - 6u, dg);
                anl_stats before, after;
                anl_get_stats(st.c, &before);
                int rc = anl_input(st.c, dg, n);
                anl_get_stats(st.c, &after);
                if (rc == ANL_EAUTH || rc == ANL_ECONV)
                    abort();
                // A refused datagram is counted once, as what it was refused for.
                if ((rc == ANL_EREPLAY) != (after.replayed == before.replayed + 1) ||
                    (rc == ANL_ESTALE) != (after.stale == before.stale + 1) || (rc == ANL_EREPLAY && after.rx != before.rx))
                    abort();
            }
            break;
        case 2:
            st.now += len ? p[0] : 1;
            anl_update(st.c, st.now);
            break;
        case 3:
            drain(&st);
            break;
        default:
            send(&st, p, len);
            break;
        }
        check_books(st.c);
    }
    anl_stats s;
    if (anl_get_stats(st.c, &s) != 0 || s.streams > ANL_MAX_STREAMS)
        abort();
    anl_release(st.c);
    return 0;
}
