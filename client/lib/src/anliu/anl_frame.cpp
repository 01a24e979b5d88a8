// AnLiu frame streams, sender side: numbered frames with partial reliability.
//
//  1. a frame is cut into segments (fragment countdown to 0, frame-start and key flags on the
//     first, a key mark on all) and queued; a refused frame still takes its number
//  2. semi_drop_check drops the oldest frames while the stream holds more than queue_limit
//     bytes, and queued frames older than frame_max_age; the flush drops in-flight frames that
//     outlived it instead of resending them (frame_expired)
//  3. drop_frame purges one frame; with key gating also the frames after it up to the next key
//     frame, and non-key frames are refused (-7) until a key frame is queued
//  4. when a dropped frame had begun to leave, the forward mark tells the receiver to skip past
//     it; the control pass repeats it until an acknowledgement or a skip notice reaches it
#include <cstring>

#include "anliu/anl_internal.h"

static const uint32_t FRAME_KEY = 1; // flags bit of anl_stream_send_frame

static uint32_t frame_payload(const anl_stream *s) { return s->seg_size - (s->peer_knows ? 0 : ANL_OPEN_REC); }

static void note_frame_size(anl_stream *s, uint32_t len, int key)
{
    if (!s->have_avg) {
        s->avg_frame_size = (int32_t)len;
        s->have_avg = 1;
    } else if (!key) {
        s->avg_frame_size += ((int32_t)len - s->avg_frame_size) / 8;
    }
}

int anl_stream_send_frame(anl_stream *s, uint32_t flags, const void *data, long len, uint32_t *frame_no)
{
    if (!s || !data || len < 1)
        return ANL_EINVAL;
    anl_conn *c = s->conn;
    if (c->state < 0)
        return ANL_EDEAD;
    if (s->kind != 1)
        return ANL_EKIND;
    if (s->state != ANL_ST_OPEN)
        return ANL_ECLOSED;
    uint32_t size = frame_payload(s);
    uint64_t n = ((uint64_t)len + size - 1) / size;
    if (n > s->send_window)
        return ANL_ETOOBIG;
    uint32_t no = (uint32_t)s->next_frame_no++;
    if (frame_no)
        *frame_no = no;
    int key = (flags & FRAME_KEY) != 0;
    if (key) {
        s->send_gate = 0;
        s->last_key_size = (uint32_t)len;
    } else if (s->send_gate) {
        s->frames_refused++;
        return ANL_EKEYWAIT;
    }
    note_frame_size(s, (uint32_t)len, key);

    const uint8_t *src = (const uint8_t *)data;
    uint64_t rest = (uint64_t)len;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t piece = rest > size ? size : (uint32_t)rest;
        anl_seg *seg = seg_new(c, piece);
        if (!seg)
            return ANL_ENOMEM; // what is queued stays: the receiver drops the broken frame
        memcpy(seg->data, src, piece);
        src += piece;
        rest -= piece;
        seg->frag = (uint32_t)(n - 1 - i);
        seg->flags = (uint8_t)((i == 0 ? ANL_DF_FRAME | (key ? ANL_DF_KEY : 0) : 0) | (key ? ANL_SF_KEYMARK : 0));
        seg->frame_no = no;
        seg->ts = c->now;
        list_push(&s->sndq, seg);
        s->backlog += piece;
    }
    semi_drop_check(c, s);
    if (s->flush_now)
        anl_flush_internal(c);
    return 0;
}

// ---- dropping ------------------------------------------------------------------------------

static void count_dropped(anl_conn *c, anl_stream *s, const anl_seg *seg)
{
    s->backlog -= seg->len;
    s->bytes_dropped += seg->len;
    c->dropped_bytes += seg->len;
}

// Removes a frame's segments. Bit 0: the frame was found; bit 1: part of it had left (the
// receiver must skip), *skip_sn then raised past it.
static int purge_frame(anl_conn *c, anl_stream *s, uint32_t frame_no, uint32_t *skip_sn)
{
    int found = 0;
    anl_seg *seg = s->sndl.head;
    while (seg && seg->frame_no != frame_no)
        seg = seg->next;
    while (seg && seg->frame_no == frame_no) {
        anl_seg *next = seg->next;
        if (tdiff(seg->sn + 1, *skip_sn) > 0)
            *skip_sn = seg->sn + 1;
        if (seg->lost)
            s->lost_cnt--;
        count_dropped(c, s, seg);
        list_remove(&s->sndl, seg);
        seg_free(c, seg);
        found = 3;
        seg = next;
    }
    anl_seg *h = s->sndq.head;
    if (h && h->frame_no == frame_no) {
        found |= 1;
        if (!(h->flags & ANL_DF_FRAME)) {
            *skip_sn = s->snd_nxt; // its first segments have left
            found |= 2;
        }
        while ((h = s->sndq.head) && h->frame_no == frame_no) {
            count_dropped(c, s, h);
            list_remove(&s->sndq, h);
            seg_free(c, h);
        }
    }
    return found;
}

// The first segment of the frame after frame_no still held, in flight first, then queued.
static anl_seg *next_frame(const anl_stream *s, uint32_t frame_no)
{
    for (anl_seg *seg = s->sndl.head; seg; seg = seg->next)
        if (tdiff(seg->frame_no, frame_no) > 0)
            return seg;
    return s->sndq.head;
}

static void arm_forward(anl_conn *c, anl_stream *s, uint32_t skip_sn)
{
    if (!s->fwd_pending) {
        s->fwd_sn = skip_sn;
        s->fwd_ts = c->now;
        s->fwd_backoff = s->fwd_sends = 0;
        s->fwd_sent = 0;
    } else if (tdiff(skip_sn, s->fwd_sn) > 0) {
        s->fwd_sn = skip_sn;
    }
    s->fwd_pending = 1;
    s->ctl_pending = 1;
}

void drop_frame(anl_conn *c, anl_stream *s, uint32_t frame_no)
{
    uint32_t skip_sn = s->snd_una;
    int r = purge_frame(c, s, frame_no, &skip_sn);
    if (!(r & 1))
        return;
    s->frames_dropped++;
    if (s->key_gating) {
        s->send_gate = 1;
        while (anl_seg *seg = next_frame(s, frame_no)) {
            if (seg->flags & ANL_SF_KEYMARK) {
                s->send_gate = 0; // decoding restarts there
                break;
            }
            frame_no = seg->frame_no;
            r |= purge_frame(c, s, frame_no, &skip_sn);
            s->frames_dropped++;
        }
    }
    if (r & 2)
        arm_forward(c, s, skip_sn);
    s->snd_una = s->sndl.head ? s->sndl.head->sn : s->snd_nxt;
}

void semi_drop_check(anl_conn *c, anl_stream *s)
{
    if (s->kind != 1 || (!s->queue_limit && !s->frame_max_age))
        return;
    for (;;) {
        if (s->queue_limit && s->backlog > (uint64_t)s->queue_limit) {
            anl_seg *h = s->sndl.head ? s->sndl.head : s->sndq.head;
            if (!h)
                return;
            drop_frame(c, s, h->frame_no);
            continue;
        }
        anl_seg *h = s->sndq.head;
        if (!s->frame_max_age || !h || tdiff(c->now, h->ts) <= s->frame_max_age)
            return;
        // Dropping an older frame with key gating can purge this one too, h with it: only its
        // number is used from here on (drop_frame ignores a frame already gone).
        uint32_t frame_no = h->frame_no;
        if (!(h->flags & ANL_DF_FRAME)) // it started leaving: older frames in flight go first
            while (s->sndl.head && tdiff(s->sndl.head->frame_no, frame_no) < 0)
                drop_frame(c, s, s->sndl.head->frame_no);
        drop_frame(c, s, frame_no);
    }
}

int frame_expired(anl_conn *c, anl_stream *s, const anl_seg *seg)
{
    if (s->kind != 1 || !s->frame_max_age || tdiff(c->now, seg->first_ts) <= s->frame_max_age)
        return 0;
    if (s->fec && s->rack_valid && tdiff(seg->sn, s->rack_sn) < 0)
        c->fec_loss_ts = c->now | 1; // later data arrived: a loss repairs did not cover
    uint32_t frame_no = seg->frame_no;
    while (s->sndl.head && tdiff(s->sndl.head->frame_no, frame_no) <= 0)
        drop_frame(c, s, s->sndl.head->frame_no);
    return 1;
}

// ---- the receiver's answers ------------------------------------------------------------------

void frame_fwd_acked(anl_stream *s, uint32_t cum)
{
    if (s->fwd_pending && tdiff(cum, s->fwd_sn) >= 0) {
        s->fwd_pending = 0;
        s->fwd_sends = s->fwd_backoff = 0;
        s->fwd_sent = 0;
    }
}

int frame_skip_notice_rx(anl_conn *c, anl_stream *s, uint32_t sn)
{
    if (s->kind != 1 || tdiff(sn, s->snd_nxt) > 0)
        return 0;
    frame_fwd_acked(s, sn);
    if (tdiff(sn, s->snd_una) <= 0)
        return 0;
    int released = 0;
    while (anl_seg *h = s->sndl.head) {
        if (tdiff(h->sn, sn) >= 0)
            break;
        if (h->lost)
            s->lost_cnt--;
        s->backlog -= h->len;
        list_remove(&s->sndl, h);
        seg_free(c, h);
        released = 1;
    }
    s->snd_una = sn;
    uint32_t wnd = s->peer_window < s->send_window ? s->peer_window : s->send_window;
    return released && s->snd_nxt - s->snd_una < wnd;
}
