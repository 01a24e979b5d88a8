// Media over the WebSocket relay: this side queues, ages and paces frames itself.
//
// Sending: 1. a frame is queued with its time and number (the oldest others give way past
// 2 MiB or 4096 frames), 2. the pump ages every queue, 3. then sends head frames, the most
// urgent stream first, while the relay's backlog stays under about 200 ms of its measured
// rate, 4. a 10 ms timer pumps again while frames wait.
// Receiving: chunks are reassembled into frames; a gap in frame numbers is reported with the
// next delivered frame, and on a stream that asked for it frames wait for the next key frame.
#include <cstdlib>
#include <cstring>

#include "node/media/media_internal.h"
#include "platform/bytes.h"
#include "platform/loop.h"
#include "platform/sys.h"

constexpr int64_t PUMP_MS = 10;
constexpr int64_t RATE_SAMPLE_MS = 200;
constexpr uint64_t RATE_MIN_BACKLOG = 16384;    // the relay must be busy for a rate sample
constexpr uint64_t TARGET_NO_RATE = 262144;     // bytes in the relay before a rate is known
constexpr uint64_t TARGET_SLOW = 32768;
constexpr uint64_t TARGET_FAST_RATE = 163839;   // above this rate: a fifth of a second's worth
constexpr uint64_t TARGET_RATE_DIV = 5;

// ---- queue --------------------------------------------------------------------------------------

static media_frame *pop_head(media_stream *ms)
{
    media_frame *f = ms->q_head;
    ms->q_head = f->next;
    if (!ms->q_head)
        ms->q_tail = nullptr;
    ms->q_bytes -= f->len;
    ms->q_frames--;
    return f;
}

void media_relay_free_queue(media_stream *ms)
{
    while (ms->q_head)
        free(pop_head(ms));
}

// Drops the oldest frame that is not keep.
static int drop_oldest(qix_media *m, media_stream *ms, const media_frame *keep)
{
    media_frame **p = &ms->q_head, *prev = nullptr;
    while (*p && *p == keep) {
        prev = *p;
        p = &(*p)->next;
    }
    media_frame *f = *p;
    if (!f)
        return -1;
    *p = f->next;
    if (ms->q_tail == f)
        ms->q_tail = prev;
    ms->q_bytes -= f->len;
    ms->q_frames--;
    free(f);
    media_count_drop(m, ms);
    return 0;
}

static void pump(qix_media *m);

int media_relay_send(qix_media *m, media_stream *ms, uint32_t flags, const uint8_t *data, size_t len,
                     int64_t capture_ms)
{
    int64_t now = qix_mono_ms();
    uint32_t no = ms->next_no++;
    if (media_stale(ms, capture_ms, now)) { // its number is used up: the receiver sees the gap
        media_count_drop(m, ms);
        return 0;
    }
    auto *f = static_cast<media_frame *>(malloc(sizeof(media_frame) + len));
    if (!f)
        return -6;
    f->next = nullptr;
    f->at_ms = capture_ms > 0 ? capture_ms : now;
    f->no = no;
    f->key = (flags & QIX_MEDIA_KEY) ? 1 : 0;
    f->len = len;
    memcpy(f->bytes(), data, len);
    if (ms->q_tail)
        ms->q_tail->next = f;
    else
        ms->q_head = f;
    ms->q_tail = f;
    ms->q_bytes += len;
    ms->q_frames++;
    while (ms->q_bytes > QIX_MEDIA_QUEUE_BYTES || ms->q_frames > QIX_MEDIA_QUEUE_FRAMES)
        if (drop_oldest(m, ms, f) < 0)
            break;
    pump(m);
    return 0;
}

uint64_t qix_media_ws_queued(const qix_media *m)
{
    uint64_t n = 0;
    for (int i = 0; m && i < m->n; i++)
        n += m->streams[i]->q_bytes;
    return n;
}

// ---- pump ---------------------------------------------------------------------------------------

static void pump_timer(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *m = static_cast<qix_media *>(arg);
    m->pump_t = nullptr;
    pump(m);
}

static uint64_t measure(qix_media *m, int64_t now)
{
    uint64_t backlog = 0, total = 0;
    if (m->io.m_ws_backlog)
        m->io.m_ws_backlog(m->call, &backlog, &total);
    if (m->rate_ms == 0) {
        m->rate_ms = now;
        m->rate_total = total;
    } else if (now - m->rate_ms >= RATE_SAMPLE_MS && backlog > RATE_MIN_BACKLOG) {
        uint64_t sample = (total - m->rate_total) * 1000 / (uint64_t)(now - m->rate_ms);
        m->rate = m->rate ? (3 * m->rate + sample) / 4 : sample;
        m->rate_ms = now;
        m->rate_total = total;
    }
    return backlog;
}

static uint64_t target(const qix_media *m)
{
    if (!m->rate)
        return TARGET_NO_RATE;
    return m->rate > TARGET_FAST_RATE ? m->rate / TARGET_RATE_DIV : TARGET_SLOW;
}

static void age(qix_media *m, media_stream *ms, int64_t now)
{
    while (ms->q_head) {
        media_frame *f = ms->q_head;
        if (ms->max_age_ms > 0 && now - f->at_ms > ms->max_age_ms) {
            free(pop_head(ms));
            media_count_drop(m, ms);
        } else if (ms->skip_key && !f->key) {
            free(pop_head(ms));
            ms->dropped++;
        } else {
            ms->skip_key = 0;
            return;
        }
    }
}

static media_stream *most_urgent(const qix_media *m)
{
    media_stream *best = nullptr;
    for (int i = 0; i < m->n; i++) {
        media_stream *ms = m->streams[i];
        if (!ms->q_head)
            continue;
        if (!best || ms->priority < best->priority ||
            (ms->priority == best->priority && ms->q_head->at_ms < best->q_head->at_ms))
            best = ms;
    }
    return best;
}

// Sends one frame as chunks; the bytes handed to the relay.
static uint64_t send_frame(qix_media *m, uint32_t id, const media_frame *f, uint8_t *chunk)
{
    uint64_t sent = 0;
    size_t off = 0;
    do {
        size_t piece = f->len - off > QIX_MEDIA_CHUNK_DATA ? QIX_MEDIA_CHUNK_DATA : f->len - off;
        store32_le(chunk, id);
        store32_le(chunk + 4, f->no);
        chunk[8] = (uint8_t)((f->key ? QIX_MEDIA_KEY : 0) | (off + piece < f->len ? QIX_MEDIA_MORE : 0));
        memcpy(chunk + QIX_MEDIA_CHUNK_HDR, f->bytes() + off, piece);
        if (!m->io.m_ws_write || m->io.m_ws_write(m->call, chunk, QIX_MEDIA_CHUNK_HDR + piece) < 0)
            break; // the rest of this frame is lost
        sent += piece + QIX_MEDIA_CHUNK_HDR;
        off += piece;
    } while (off < f->len);
    return sent;
}

static void pump(qix_media *m)
{
    int64_t now = qix_mono_ms();
    uint64_t backlog = measure(m, now), limit = target(m), sent = 0;
    for (int i = 0; i < m->n; i++)
        age(m, m->streams[i], now);
    uint8_t *chunk = static_cast<uint8_t *>(qix_scratch(QIX_MEDIA_CHUNK_HDR + QIX_MEDIA_CHUNK_DATA));
    while (chunk && backlog + sent < limit) {
        media_stream *ms = most_urgent(m);
        if (!ms)
            break;
        media_frame *f = pop_head(ms);
        sent += send_frame(m, ms->id, f, chunk);
        free(f);
    }
    qix_scratch_done(chunk);
    if (!m->pump_t && qix_media_ws_queued(m))
        m->pump_t = qix_timer_add(m->loop, PUMP_MS, pump_timer, m);
}

// ---- receiving ------------------------------------------------------------------------------------

static void deliver(qix_media *m, media_stream *ms, const uint8_t *data, size_t len, uint32_t no, int key)
{
    int32_t gap = (int32_t)(no - ms->rx_next);
    if (gap < 0)
        return; // late or repeated
    ms->rx_next = no + 1;
    ms->rx_skipped += (uint32_t)gap;
    if (gap > 0 && ms->recv_key)
        ms->rx_wait_key = 1;
    if (ms->rx_wait_key && !key) {
        ms->rx_wait_drops++;
        ms->rx_skipped++;
        return;
    }
    ms->rx_wait_key = 0;
    uint32_t skipped = ms->rx_skipped;
    ms->rx_skipped = 0;
    if (m->io.m_frame)
        m->io.m_frame(m->call, ms->id, data, len, no, key, skipped);
}

static void end_partial(media_stream *ms)
{
    ms->re_active = 0;
    ms->re_discard = 0;
    ms->re_len = 0;
}

static int grow(media_stream *ms, size_t need)
{
    if (need <= ms->re_cap)
        return 0;
    size_t cap = ms->re_cap ? ms->re_cap : 65536;
    while (cap < need)
        cap *= 2;
    auto *b = static_cast<uint8_t *>(realloc(ms->re_buf, cap));
    if (!b)
        return -1;
    ms->re_buf = b;
    ms->re_cap = cap;
    return 0;
}

// A frame broken off mid-way is never delivered: the rest of its chunks are skipped.
void qix_media_ws_input(qix_media *m, const uint8_t *c, size_t len)
{
    if (!m || len < QIX_MEDIA_CHUNK_HDR)
        return;
    uint32_t id = load32_le(c), no = load32_le(c + 4);
    uint8_t flags = c[8];
    size_t n = len - QIX_MEDIA_CHUNK_HDR;
    if (m->reasm_id && m->reasm_id != id) // chunks never interleave: that frame is broken
        if (media_stream *other = media_find(m, m->reasm_id))
            other->re_discard = 1;
    m->reasm_id = 0;
    media_stream *ms = media_find(m, id);
    if (!ms || ms->sending)
        return;
    if (ms->re_active && ms->re_no != no) // another frame began: the partial one is broken
        end_partial(ms);
    if (!ms->re_active) {
        ms->re_active = 1;
        ms->re_no = no;
    }
    if (!ms->re_discard && (ms->re_len + n > QIX_MEDIA_FRAME_MAX || grow(ms, ms->re_len + n) < 0))
        ms->re_discard = 1; // too long, or no memory: the frame is lost
    if (!ms->re_discard) {
        memcpy(ms->re_buf + ms->re_len, c + QIX_MEDIA_CHUNK_HDR, n);
        ms->re_len += n;
    }
    if (flags & QIX_MEDIA_MORE) {
        m->reasm_id = id;
        return;
    }
    if (!ms->re_discard)
        deliver(m, ms, ms->re_buf, ms->re_len, no, flags & QIX_MEDIA_KEY);
    end_partial(ms);
}

// ---- control units --------------------------------------------------------------------------------

static void answer_close(qix_media *m, uint32_t id)
{
    uint8_t u[5] = {QIX_MEDIA_UNIT_CLOSE};
    store32_le(u + 1, id);
    if (m->io.m_unit)
        m->io.m_unit(m->call, u, sizeof u);
}

void qix_media_unit_input(qix_media *m, const uint8_t *u, size_t len)
{
    if (!m || m->anl || len < 5)
        return;
    uint32_t id = load32_le(u + 1);
    if (u[0] == QIX_MEDIA_UNIT_CLOSE) {
        if (media_stream *ms = media_find(m, id)) {
            media_drop(m, ms);
            if (m->io.m_closed)
                m->io.m_closed(m->call, id);
        }
        return;
    }
    if (u[0] != QIX_MEDIA_UNIT_OPEN || len < 8 || (id & 1) == (uint32_t)m->caller || id <= m->peer_high)
        return;
    m->peer_high = id;
    media_stream *ms = media_add(m, id, load16_le(u + 5));
    if (!ms) {
        answer_close(m, id);
        return;
    }
    ms->announced = 1;
    ms->recv_key = u[7] & 1;
    if (m->io.m_open && m->io.m_open(m->call, id, ms->kind))
        return;
    media_drop(m, ms);
    answer_close(m, id);
}
