// Media streams: the stream records, opening and closing, frames over AnLiu frame streams and
// the figures of a stream. The relay's queue, pump and chunks are in media_relay.cpp.
#include <cstdlib>
#include <cstring>

#include "anliu/anliu.h"
#include "node/media/media_internal.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

// qix_media_drain reads frames up to this size into a stack buffer and allocates only for larger
// ones.
constexpr size_t SMALL_FRAME_BYTES = 2048;
constexpr int64_t CONGESTED_MS = 2000;

// ---- records ----------------------------------------------------------------------------------

media_stream *media_find(const qix_media *m, uint32_t id)
{
    for (int i = 0; i < m->n; i++)
        if (m->streams[i]->id == id)
            return m->streams[i];
    return nullptr;
}

// Records whose stream is closed, and relay records, hold a null s, so a null argument would match
// one of them; qix_media_is_stream rules that out first.
static media_stream *find_anl(const qix_media *m, const anl_stream *s)
{
    for (int i = 0; i < m->n; i++)
        if (m->streams[i]->s == s)
            return m->streams[i];
    return nullptr;
}

// Null means either a full table or no memory. qix_media_open_stream checks the table beforehand,
// so it can report null as -6.
media_stream *media_add(qix_media *m, uint32_t id, uint32_t kind)
{
    if (m->n >= QIX_MEDIA_STREAMS)
        return nullptr;
    auto *ms = static_cast<media_stream *>(calloc(1, sizeof(media_stream)));
    if (!ms)
        return nullptr;
    ms->id = id;
    ms->kind = kind;
    m->streams[m->n++] = ms;
    return ms;
}

void media_drop(qix_media *m, media_stream *ms)
{
    media_relay_free_queue(ms);
    free(ms->re_buf);
    // Only a record that once held an AnLiu stream was counted. anl_closed keeps that fact after s
    // is cleared; a relay record or a failed open has neither and must leave both counters alone.
    if (ms->s || ms->anl_closed) {
        if (ms->sending)
            m->own_anl--;
        else
            m->peer_anl--;
    }
    if (m->reasm_id == ms->id)
        m->reasm_id = 0;
    for (int i = 0; i < m->n; i++)
        if (m->streams[i] == ms) {
            // The last record fills the gap, so order is not kept: dropping index 0 of 3 moves
            // index 2 to 0. A loop that drops must look at the same index again.
            m->streams[i] = m->streams[--m->n];
            m->streams[m->n] = nullptr;
            break;
        }
    free(ms);
}

int media_ended(const qix_media *m) { return m->io.m_ended && m->io.m_ended(m->call); }

int media_stale(const media_stream *ms, int64_t capture_ms, int64_t now)
{
    // A capture time of 0 or in the future is never stale, and a max age of 0 turns the test off.
    // With a limit of 150 and a capture at 1000, a frame is still good at 1150 and stale at 1151.
    return capture_ms > 0 && capture_ms <= now && ms->max_age_ms > 0 && now - capture_ms > ms->max_age_ms;
}

void media_count_drop(qix_media *m, media_stream *ms)
{
    ms->dropped++;
    m->last_drop_ms = qix_mono_ms();
    // On a stream with key gating, the frames after a lost one are held back until the next key
    // frame; anl_send does this through skip_key.
    if (ms->send_key)
        ms->skip_key = 1;
}

// Own ids step by 2 with this side's parity; an id still in use after a wrap is skipped.
static uint32_t new_id(qix_media *m)
{
    for (;;) {
        if (++m->counter == 0)
            m->counter = 1;
        // With the counter at 1 the caller gets 5 and the other side 4. The doubling can overflow
        // to 0, as with counter 0x7fffffff and caller 0; that is passed over because 0 means
        // failure to those who open a stream.
        uint32_t id = (m->counter + 1) * 2 + (uint32_t)m->caller;
        if (id && !media_find(m, id))
            return id;
    }
}

// ---- the layer --------------------------------------------------------------------------------

qix_media *qix_media_new(qix_loop *loop, anl_conn *conn, int caller, const media_io *io, qix_call *call)
{
    auto *m = static_cast<qix_media *>(calloc(1, sizeof(qix_media)));
    if (!m)
        return nullptr;
    m->loop = loop;
    m->anl = conn;
    m->caller = caller ? 1 : 0;
    // The table is copied, so the caller's need not outlive the layer; the connection is only
    // borrowed.
    if (io)
        m->io = *io;
    m->call = call;
    return m;
}

void qix_media_free(qix_media *m)
{
    if (!m)
        return;
    // The timer is cancelled before the records and the layer go, so that it cannot fire on freed
    // memory. No m_closed callback is made for the streams dropped here.
    qix_timer_cancel(m->loop, m->pump_t);
    while (m->n > 0)
        media_drop(m, m->streams[m->n - 1]); // the connection owns and frees the AnLiu streams
    free(m);
}

int qix_media_count(const qix_media *m) { return m ? m->n : 0; }

// ---- opening and closing ------------------------------------------------------------------------

static int anl_open(qix_media *m, media_stream *ms, const qix_media_stream_desc *d)
{
    anl_stream_opt o;
    anl_stream_opt_default(&o, 1);
    // Kind and key-wait flag travel in the tag; qix_media_accept on the other end masks out the
    // flag and subtracts the base to get the kind back.
    o.tag = (int32_t)d->kind + QIX_MEDIA_TAG_BASE + (d->recv_key ? QIX_MEDIA_TAG_KEYWAIT : 0);
    o.priority = d->priority > 3 ? 3 : (int32_t)d->priority;
    o.send_window = o.recv_window = QIX_MEDIA_WINDOW;
    // A negative age, like a negative fec below, keeps the value from anl_stream_opt_default.
    if (d->max_age_ms >= 0)
        o.frame_max_age = d->max_age_ms;
    o.key_gating = d->send_key ? 1 : 0;
    o.latency_factor = (int32_t)(d->latency_factor > 16 ? 17 : d->latency_factor); // 17: refused
    if (d->fec >= 0)
        o.fec = d->fec;
    if (d->fec_ratio > 0)
        o.fec_ratio = d->fec_ratio;
    int err = 0;
    ms->s = anl_stream_open(m->anl, &o, &err);
    // Running out of streams or ids gives -8, no memory -6, anything else -3. The record is not
    // yet counted in own_anl, and with s null media_drop will not subtract it.
    if (!ms->s)
        return err == ANL_ESTREAMS || err == ANL_EIDS ? -8 : err == ANL_ENOMEM ? -6 : -3;
    anl_stream_set_user(ms->s, ms);
    m->own_anl++;
    if (m->io.m_kick)
        m->io.m_kick(m->call);
    return 0;
}

static int relay_open(qix_media *m, media_stream *ms, const qix_media_stream_desc *d)
{
    ms->max_age_ms = d->max_age_ms < 0 ? QIX_MEDIA_DEFAULT_AGE_MS : d->max_age_ms;
    // Eight bytes: type, id in 4 bytes little-endian, kind in 2, then the key-wait flag. Id 5 with
    // kind 1 is written after the type as 05 00 00 00 01 00.
    uint8_t u[8] = {QIX_MEDIA_UNIT_OPEN};
    store32_le(u + 1, ms->id);
    store16_le(u + 5, (uint16_t)ms->kind);
    u[7] = d->recv_key ? 1 : 0;
    return m->io.m_unit && m->io.m_unit(m->call, u, sizeof u) >= 0 ? 0 : -3;
}

uint32_t qix_media_open_stream(qix_media *m, const qix_media_stream_desc *d, int *err)
{
    int e = 0;
    if (!m || !d || d->kind > QIX_MEDIA_KIND_MAX)
        e = -3;
    else if (m->n >= QIX_MEDIA_STREAMS || (m->anl && m->own_anl >= QIX_MEDIA_ANL_STREAMS))
        e = -8;
    media_stream *ms = e ? nullptr : media_add(m, new_id(m), d->kind);
    if (!e && !ms)
        e = -6;
    if (!e) {
        ms->sending = 1;
        // Own streams start as announced, so qix_media_poll does not offer them to the open
        // handler.
        ms->announced = 1;
        ms->priority = d->priority > 3 ? 3 : d->priority;
        ms->max_age_ms = d->max_age_ms < 0 ? QIX_MEDIA_DEFAULT_AGE_MS : d->max_age_ms;
        ms->send_key = d->send_key ? 1 : 0;
        e = m->anl ? anl_open(m, ms, d) : relay_open(m, ms, d);
        if (e)
            media_drop(m, ms);
    }
    if (err)
        *err = e;
    // After a failure ms is already freed; testing e first keeps its id from being read.
    return e ? 0 : ms->id;
}

int qix_media_close_stream(qix_media *m, uint32_t id)
{
    media_stream *ms = m ? media_find(m, id) : nullptr;
    if (!ms)
        return -2;
    // Closing from this side makes no m_closed callback. s is cleared and anl_closed set so that
    // media_drop still lowers the right counter.
    if (ms->s) {
        anl_stream_close(ms->s);
        ms->s = nullptr;
        ms->anl_closed = 1;
        if (m->io.m_kick)
            m->io.m_kick(m->call);
    } else if (!m->anl) {
        uint8_t u[5] = {QIX_MEDIA_UNIT_CLOSE};
        // The result of the send is ignored: the local record goes either way.
        store32_le(u + 1, id);
        if (m->io.m_unit)
            m->io.m_unit(m->call, u, sizeof u);
    }
    media_drop(m, ms);
    return 0;
}

// ---- sending over AnLiu -------------------------------------------------------------------------

static int anl_send(qix_media *m, media_stream *ms, uint32_t flags, const uint8_t *data, size_t len,
                    int64_t capture_ms)
{
    int key = flags & QIX_MEDIA_KEY;
    if (!ms->s)
        return -3;
    // Age is tested before the key rule, so even a key frame can be dropped here, and the stream
    // then waits for another one.
    if (media_stale(ms, capture_ms, qix_mono_ms())) {
        media_count_drop(m, ms);
        return 0;
    }
    if (ms->skip_key && !key) {
        // Counted directly, without media_count_drop: skip_key is already set and must stay so
        // until a key frame passes.
        ms->dropped++;
        return 0;
    }
    ms->skip_key = 0;
    anl_update(m->anl, (uint32_t)qix_mono_ms()); // the frame's age counts from now
    int r = anl_stream_send_frame(ms->s, (uint32_t)key, data, (long)len, nullptr);
    if (r == ANL_EKEYWAIT)
        r = 0; // the transport counted it as dropped
    if (m->io.m_kick)
        m->io.m_kick(m->call);
    if (r == ANL_ECLOSED)
        return -3;
    if (r == ANL_ENOMEM)
        return -6;
    return r < 0 ? -5 : 0;
}

int qix_media_send_frame(qix_media *m, uint32_t id, uint32_t flags, const uint8_t *data, size_t len,
                         int64_t capture_ms)
{
    media_stream *ms = m ? media_find(m, id) : nullptr;
    if (!ms || !ms->sending)
        return -2;
    // The size limit depends on the transport in use. Empty frames are refused on both.
    if (!data || len == 0 || len > (m->anl ? QIX_MEDIA_FRAME_MAX : QIX_MEDIA_RELAY_FRAME_MAX))
        return -5;
    if (m->anl)
        return anl_send(m, ms, flags, data, len, capture_ms);
    return media_relay_send(m, ms, flags, data, len, capture_ms);
}

// ---- receiving over AnLiu -----------------------------------------------------------------------

int qix_media_accept(qix_media *m, anl_stream *s, anl_stream_opt *opt)
{
    // The flag is cleared first so that the range test sees only base plus kind. Tags outside that
    // range are refused without a log line.
    int32_t base = opt->tag & ~QIX_MEDIA_TAG_KEYWAIT;
    if (!m || !m->anl || opt->kind != 1 || base < QIX_MEDIA_TAG_BASE ||
        base - QIX_MEDIA_TAG_BASE > (int32_t)QIX_MEDIA_KIND_MAX || m->n >= QIX_MEDIA_STREAMS)
        return -1;
    const char *why = opt->recv_window > QIX_MEDIA_WINDOW       ? "receive window too large"
                      : m->peer_anl >= QIX_MEDIA_ANL_STREAMS ? "too many streams"
                                                                : nullptr;
    if (why) {
        // Logged once per layer, so a peer that keeps trying cannot fill the log.
        if (!m->refuse_logged)
            QIX_LOGW("media: the peer's stream refused (%s)", why);
        m->refuse_logged = 1;
        return -1;
    }
    // The id comes from this side's own counter; over AnLiu it is a local handle and is not
    // exchanged with the peer. The record stays unannounced until qix_media_poll offers it.
    media_stream *ms = media_add(m, new_id(m), (uint32_t)(base - QIX_MEDIA_TAG_BASE));
    if (!ms)
        return -1;
    ms->s = s;
    ms->recv_key = (opt->tag & QIX_MEDIA_TAG_KEYWAIT) ? 1 : 0;
    opt->recv_gating = ms->recv_key;
    anl_stream_set_user(s, ms);
    m->peer_anl++;
    return 0;
}

int qix_media_is_stream(const qix_media *m, const anl_stream *s) { return m && s && find_anl(m, s); }

int qix_media_poll(qix_media *m)
{
    if (!m)
        return 0;
    for (int i = 0; i < m->n;) {
        media_stream *ms = m->streams[i];
        if (ms->announced) {
            i++;
            continue;
        }
        // Set before the callback, so a poll entered from inside the handler would not offer the
        // stream again.
        ms->announced = 1;
        int ok = m->io.m_open && m->io.m_open(m->call, ms->id, ms->kind);
        if (media_ended(m))
            return -1;
        if (ok) {
            i++;
            continue;
        }
        anl_stream_close(ms->s);
        ms->s = nullptr;
        ms->anl_closed = 1;
        media_drop(m, ms); // the last record took place i
    }
    return 0;
}

// The peer closed the AnLiu stream: a stream it opened ends here; an own one refuses frames.
static int anl_closed(qix_media *m, media_stream *ms)
{
    anl_stream_close(ms->s);
    ms->s = nullptr;
    ms->anl_closed = 1;
    // The record of an own stream stays, and sending on it gives -3 until qix_media_close_stream
    // removes it.
    if (ms->sending)
        return 0;
    // The id is saved because media_drop frees the record; the handler then runs with the stream
    // already gone from the table.
    uint32_t id = ms->id;
    media_drop(m, ms);
    if (m->io.m_closed)
        m->io.m_closed(m->call, id);
    return media_ended(m) ? -1 : 0;
}

int qix_media_drain(qix_media *m, anl_stream *s)
{
    media_stream *ms = m ? find_anl(m, s) : nullptr;
    // Frames of a stream not yet offered stay in AnLiu until qix_media_poll has announced it, so
    // the handler sees the open before the first frame.
    if (!ms || !ms->announced)
        return 0;
    uint8_t small[SMALL_FRAME_BYTES];
    for (;;) {
        int n = anl_stream_peeksize(s);
        if (n == ANL_ECLOSED)
            return anl_closed(m, ms);
        if (n < 0)
            return 0;
        uint8_t *buf = (size_t)n <= sizeof small ? small : static_cast<uint8_t *>(malloc((size_t)n));
        // Without memory the frame has not been taken out yet, so a later drain can try it again.
        if (!buf)
            return 0;
        uint32_t info[3] = {};
        int got = anl_stream_recv_frame(s, buf, n, info);
        if (got >= 0 && !ms->sending && m->io.m_frame) // frames on an own stream are not ours to read
            m->io.m_frame(m->call, ms->id, buf, (size_t)got, info[0], (int)info[1], info[2]);
        // The buffer is reused or freed right after the callback, so a handler that wants to keep
        // the data has to copy it.
        if (buf != small)
            free(buf);
        if (got < 0)
            return 0;
        if (media_ended(m))
            return -1;
    }
}

// ---- figures ------------------------------------------------------------------------------------

static void anl_figures(const qix_media *m, const media_stream *ms, qix_media_stats *out)
{
    anl_stats st;
    // These figures belong to the connection, so streams on it share them; if the call fails they
    // stay at the zeros set by the caller.
    if (anl_get_stats(m->anl, &st) == 0) {
        out->rate = st.target_rate;
        out->srtt_ms = st.srtt;
        out->min_rtt_ms = st.min_rtt;
        out->congested = st.shared_mode;
    }
    anl_stream_stats ss;
    if (!ms->s || anl_stream_get_stats(ms->s, &ss) < 0)
        return;
    // Added to the frames this layer dropped before they reached the transport.
    out->dropped_send += ss.frames_dropped;
    out->dropped_recv += ss.frames_skipped;
    // Rebuilding happens at the receiver, so a sender has to take the number from the peer's
    // report and shows 0 until one is valid.
    out->rebuilt = ms->sending ? (ss.peer_valid ? ss.peer[7] : 0) : ss.fec_rebuilt;
    if (ss.peer_valid) { // jitter, queue delay avg/max, frame delay avg/max, ...
        out->delay_avg_ms = ss.peer[3];
        out->delay_max_ms = ss.peer[4];
        out->jitter_ms = ss.peer[0];
    }
}

int qix_media_stream_stats(qix_media *m, uint32_t id, qix_media_stats *out)
{
    media_stream *ms = m ? media_find(m, id) : nullptr;
    if (!ms || !out)
        return -2;
    memset(out, 0, sizeof *out);
    out->dropped_send = ms->dropped;
    out->dropped_recv = ms->rx_wait_drops;
    if (m->anl) {
        anl_figures(m, ms, out);
    } else {
        out->rate = (uint32_t)(m->rate > UINT32_MAX ? UINT32_MAX : m->rate);
        // A last_drop_ms of 0 means nothing was dropped yet. After a drop at 10000 the stream
        // counts as congested up to 11999 and no longer at 12000. The time is kept per layer, so a
        // drop on one relay stream shows on the others.
        out->congested = m->last_drop_ms && qix_mono_ms() - m->last_drop_ms < CONGESTED_MS;
    }
    return 0;
}
