// AnLiu streams: options, ids, opening and acceptance, the close handshake, and sending.
//
// Role 0 opens even ids, role 1 odd ids; id 0 is the default stream, which both ends have from
// the start and which never closes. A stream lives in two places: the fixed table of live
// streams (conn->streams, looked up by id) and the stream list ordered by priority (which also
// keeps closed streams until the application frees them, so that it can read what is left).
#include <cstring>

#include "anliu/anl_internal.h"
#include "crypto/crypto.h"

static const uint32_t REMEMBER_MIN_MS = 2000;   // a closed peer id is refused for at least this
static const uint32_t REMEMBER_EXTRA_MS = 1000; // ... or max_age plus this
static const int32_t DEF_WINDOW = 4096, DEF_FRAME_WINDOW = 512;
static const int32_t DEF_FRAME_MAX_AGE_MS = 500;
static const int32_t DEF_FEC_RATIO = 25;
// Freed segments kept per connection: as many as the congestion window holds (a flight's worth
// is freed and taken again each round trip), between these bounds.
static const uint32_t SEG_CACHE_BYTES = 262144;
static const uint32_t SEG_CACHE_MAX_BYTES = 4194304;

// ---- segment lists -----------------------------------------------------------------------

void list_push(anl_seg_list *l, anl_seg *seg) { list_insert_before(l, nullptr, seg); }

// Links seg in front of at, or at the tail when at is null, which is how list_push uses it. The
// segment must be on no other list, since its links are simply overwritten.
void list_insert_before(anl_seg_list *l, anl_seg *at, anl_seg *seg)
{
    seg->next = at;
    seg->prev = at ? at->prev : l->tail;
    if (seg->prev)
        seg->prev->next = seg;
    else
        l->head = seg;
    if (at)
        at->prev = seg;
    else
        l->tail = seg;
    l->n++;
}

// Unlinks without freeing. A null link is taken to mean that seg is the head or tail of l, so
// passing a segment that is not on l would overwrite the ends of the list.
void list_remove(anl_seg_list *l, anl_seg *seg)
{
    if (seg->prev)
        seg->prev->next = seg->next;
    else
        l->head = seg->next;
    if (seg->next)
        seg->next->prev = seg->prev;
    else
        l->tail = seg->prev;
    seg->next = seg->prev = nullptr;
    l->n--;
}

// Segments longer than half an mtu (those of bulk data) are all made an mtu long, so that any
// freed one can serve again; shorter ones take what they need.
static int seg_full(const anl_conn *c, uint32_t len) { return len > c->mtu / 2 && len <= c->mtu; }

static uint32_t seg_cache_max(const anl_conn *c)
{
    // Turns the byte bounds into segments: with an mtu of 1400 the cache holds at least 187 and at
    // most 2995 segments, and in between as many as cwnd.
    uint32_t lo = SEG_CACHE_BYTES / c->mtu, hi = SEG_CACHE_MAX_BYTES / c->mtu;
    return c->cwnd < lo ? lo : c->cwnd > hi ? hi : c->cwnd;
}

// The segment must already be off its list, because next becomes the cache link. When cwnd
// shrinks, segments already cached stay; only further ones go back to the allocator.
void seg_free(anl_conn *c, anl_seg *seg)
{
    // Only full segments are cached, since seg_new takes whichever is on top without looking at
    // its size.
    if (seg->full && c->seg_cached < seg_cache_max(c)) {
        seg->next = c->seg_cache;
        c->seg_cache = seg;
        c->seg_cached++;
        return;
    }
    conn_free(c, seg);
}

anl_seg *seg_new(anl_conn *c, uint32_t len)
{
    anl_seg *seg = nullptr;
    // With an mtu of 1400, a length of 700 gets exactly 700 bytes, while 701 to 1400 get 1400 and
    // can be cached. Anything longer than the mtu is again allocated to its exact length.
    int full = seg_full(c, len);
    if (full && c->seg_cache) {
        // A cached segment is taken to have room for c->mtu bytes, so the mtu must not grow while
        // any are cached.
        seg = c->seg_cache;
        c->seg_cache = seg->next;
        c->seg_cached--;
    } else {
        seg = (anl_seg *)conn_alloc(c, sizeof(anl_seg) + (full ? c->mtu : len));
    }
    if (seg) {
        // Clears only the header, including the old cache link. A reused payload still holds
        // earlier bytes, so the caller must fill all len bytes.
        memset(seg, 0, sizeof *seg);
        seg->len = len;
        seg->full = (uint8_t)full;
    }
    return seg;
}

// At release: the cached segments held plaintext.
void seg_cache_free(anl_conn *c)
{
    while (anl_seg *seg = c->seg_cache) {
        c->seg_cache = seg->next;
        // The whole allocation is wiped, not just len bytes: every cached segment was made with an
        // mtu of payload, and an earlier use may have filled more than the last one.
        qix_wipe(seg, sizeof *seg + c->mtu);
        conn_free(c, seg);
    }
    c->seg_cached = 0;
}

static void list_free(anl_conn *c, anl_seg_list *l)
{
    anl_seg *seg = l->head;
    while (seg) {
        // Read before seg_free, which may reuse next as the cache link.
        anl_seg *next = seg->next;
        seg_free(c, seg);
        seg = next;
    }
    *l = anl_seg_list{};
}

// ---- options -----------------------------------------------------------------------------

void anl_stream_opt_default(anl_stream_opt *o, int kind)
{
    if (!o)
        return;
    memset(o, 0, sizeof *o);
    o->kind = kind == 1 ? 1 : 0;
    o->priority = 2;
    o->send_window = o->recv_window = o->kind ? DEF_FRAME_WINDOW : DEF_WINDOW;
    o->flush_now = o->kind;
    o->fec = o->kind ? -1 : 0;
    o->fec_ratio = DEF_FEC_RATIO;
    o->frame_max_age = o->kind ? DEF_FRAME_MAX_AGE_MS : 0;
    o->skip_wait = o->kind ? -1 : 0;
    o->reports = 1;
}

// Checks what stream_apply_local and open_record use as given. Negative values of frame_max_age,
// queue_limit and latency_budget pass, because stream_apply_local turns them into 0 or a derived
// default.
int stream_opt_check(const anl_stream_opt *o)
{
    const int32_t maxw = (int32_t)ANL_MAX_WINDOW;
    if (o->kind != 0 && o->kind != 1)
        return -1;
    // The tag must fit the two bytes it gets in the open record.
    if (o->tag < 0 || o->tag > 65535 || o->priority < 0 || o->priority > 3)
        return -1;
    if (o->send_window < 1 || o->send_window > maxw || o->recv_window < 1 || o->recv_window > maxw)
        return -1;
    if (o->stream_mode < 0 || o->stream_mode > 1)
        return -1;
    if (o->fec < -1 || (o->fec == -1 && o->kind == 0))
        return -1;
    if (o->fec != 0 && (o->fec_ratio < 0 || o->fec_ratio > 100))
        return -1;
    if (o->latency_factor < 0 || o->latency_factor > 16 || (o->latency_factor && o->kind == 0))
        return -1;
    if (o->skip_wait < -1)
        return -1;
    return 0;
}

// payload_mtu already allows for one byte of id header; a longer id takes its extra bytes from the
// segment.
uint32_t seg_size_for(const anl_conn *c, uint32_t id) { return c->payload_mtu - (uint32_t)(id_hdr_len(id) - 1); }

// Packs what the peer must know to create its end; stream_for_open unpacks it. Bit 0 of the first
// byte is the kind and bit 1 the stream mode. Window and tag go low byte first, so a window of
// 4096 becomes 0, 16.
void open_record(const anl_stream *s, uint8_t rec[5])
{
    rec[0] = (uint8_t)(s->kind == 1 ? 1 : (s->stream_mode ? 2 : 0));
    rec[1] = (uint8_t)s->recv_window;
    rec[2] = (uint8_t)(s->recv_window >> 8);
    rec[3] = (uint8_t)s->tag;
    rec[4] = (uint8_t)(s->tag >> 8);
}

// Applies the options a stream's own end chooses (at creation and after acceptance).
static int stream_apply_local(anl_conn *c, anl_stream *s, const anl_stream_opt *o)
{
    // An accepted stream passes through here twice, first with defaults in stream_create and then
    // with the application's choices. Kind, tag, receive window and stream mode are left alone, as
    // they come from the announcement. A new priority does not move the stream in the list; the
    // caller must relink it.
    s->priority = (uint32_t)o->priority;
    s->flush_now = o->flush_now ? 1 : 0;
    s->reports = o->reports ? 1 : 0;
    s->send_window = (uint32_t)o->send_window;
    s->fec_cfg = o->fec;
    s->fec_ratio = o->fec_ratio;
    // Runs after fec_cfg and fec_ratio are stored, as the setup is given only the connection and
    // the stream.
    if (fec_stream_setup(c, s) < 0)
        return ANL_ENOMEM;
    if (s->kind == 1) {
        s->latency_factor = o->latency_factor;
        s->frame_max_age = o->frame_max_age < 0 ? 0 : o->frame_max_age;
        s->queue_limit = o->queue_limit < 0 ? 0 : o->queue_limit;
        s->key_gating = o->key_gating;
        s->recv_gating = o->recv_gating;
        // Derived from the age already clamped above: the default of 500 ms gives a skip_wait of
        // 300 and, on the next line, a latency_budget of 250.
        s->skip_wait = o->skip_wait == -1 ? s->frame_max_age * 6 / 10 : o->skip_wait;
        s->latency_budget = o->latency_budget > 0 ? o->latency_budget : s->frame_max_age / 2;
    } else {
        s->latency_budget = o->latency_budget > 0 ? o->latency_budget : 0;
    }
    return 0;
}

// ---- the stream table and list -------------------------------------------------------------

anl_stream *stream_find(anl_conn *c, uint32_t id)
{
    // Finds live streams only. A closed one has left the table even while the application still
    // holds it.
    for (uint32_t i = 0; i < c->nstreams; i++)
        if (c->streams[i]->id == id)
            return c->streams[i];
    return nullptr;
}

static void table_remove(anl_conn *c, anl_stream *s)
{
    if (!s->live)
        return;
    for (uint32_t i = 0; i < c->nstreams; i++)
        if (c->streams[i] == s) {
            // The last entry fills the hole, so the table keeps no order and must not be changed
            // like this in the middle of a forward walk over it.
            c->streams[i] = c->streams[--c->nstreams];
            c->streams[c->nstreams] = nullptr;
            break;
        }
    s->live = 0;
}

static void list_unlink(anl_conn *c, anl_stream *s)
{
    // The checks against list_head and list_tail make this do nothing for a stream that is not on
    // the list.
    if (s->lprev)
        s->lprev->lnext = s->lnext;
    else if (c->list_head == s)
        c->list_head = s->lnext;
    if (s->lnext)
        s->lnext->lprev = s->lprev;
    else if (c->list_tail == s)
        c->list_tail = s->lprev;
    s->lnext = s->lprev = nullptr;
}

// The default stream first, then by priority, after the streams of the same priority.
static void list_insert(anl_conn *c, anl_stream *s)
{
    anl_stream *at = c->list_head;
    // Lower numbers come first: a new stream of priority 2 goes behind the existing 2s and before
    // the first 3. The default stream skips the search and takes the head whatever its priority.
    if (!s->is_default)
        while (at && (at->is_default || at->priority <= s->priority))
            at = at->lnext;
    s->lnext = at;
    s->lprev = at ? at->lprev : c->list_tail;
    if (s->lprev)
        s->lprev->lnext = s;
    else
        c->list_head = s;
    if (at)
        at->lprev = s;
    else
        c->list_tail = s;
}

// On success the stream is in both the table and the list. On failure it is in neither, and *out
// is not written.
int stream_create(anl_conn *c, uint32_t id, const anl_stream_opt *o, anl_stream **out)
{
    if (c->nstreams >= ANL_MAX_STREAMS)
        return ANL_ESTREAMS;
    anl_stream *s = (anl_stream *)conn_alloc(c, sizeof(anl_stream));
    if (!s)
        return ANL_ENOMEM;
    memset(s, 0, sizeof *s);
    s->conn = c;
    s->id = id;
    s->tag = (uint32_t)o->tag;
    s->kind = (uint32_t)o->kind;
    s->stream_mode = o->kind == 0 && o->stream_mode ? 1 : 0;
    s->state = ANL_ST_OPEN;
    // Both windows start from one option. For a stream the peer opened that is the announced
    // window, so the two ends agree.
    s->recv_window = s->peer_window = (uint32_t)o->recv_window;
    s->seg_size = seg_size_for(c, id);
    s->announce_ts = c->now;
    s->rxs.report_ts = c->now;
    s->is_default = id == 0;
    // Done before the stream enters the table and the list, so a failure has nothing to
    // unregister.
    int rc = stream_apply_local(c, s, o);
    if (rc < 0) {
        conn_free(c, s);
        return rc;
    }
    c->streams[c->nstreams++] = s;
    s->live = 1;
    list_insert(c, s);
    *out = s;
    return 0;
}

// Frees a stream record that the application never saw (refused at acceptance).
static void stream_discard(anl_conn *c, anl_stream *s)
{
    // Out of the table and the list first, so neither can lead to the record once it is freed.
    table_remove(c, s);
    list_unlink(c, s);
    recv_free_all(c, s, 0);
    list_free(c, &s->sndq);
    list_free(c, &s->sndl);
    fec_free(c, s);
    conn_free(c, s);
}

// ---- ids remembered after a close --------------------------------------------------------

static uint32_t remember_ms(const anl_conn *c)
{
    // A max_age of 500 gives 1500, raised to 2000 ms; a max_age of 3000 gives 4000 ms.
    uint32_t t = c->max_age + REMEMBER_EXTRA_MS;
    return t > REMEMBER_MIN_MS ? t : REMEMBER_MIN_MS;
}

// Id 0 counts as even and so as role 0's own, but as the peer's for role 1; that is why callers
// test for 0 separately.
static int own_parity(const anl_conn *c, uint32_t id) { return (id & 1) == c->role; }

void sid_remember(anl_conn *c, uint32_t id)
{
    if (id == 0 || own_parity(c, id))
        return;
    anl_srec *e = srec_get(c, id);
    // A record still waiting for its close to finish keeps its due time; sid_close_done sets it
    // later.
    if (!e->waiting)
        e->due = c->now + remember_ms(c);
}

void sid_close_done(anl_conn *c, uint32_t id)
{
    // Our own ids need no memory after the close, because next_sid only grows and never hands one
    // out again. A peer's id is kept for a while instead, so that a late announcement does not
    // bring the stream back.
    if (own_parity(c, id)) {
        anl_srec *e = srec_find(c, id);
        if (e)
            *e = c->closing[--c->nclosing];
        return;
    }
    if (id == 0)
        return;
    anl_srec *e = srec_get(c, id);
    e->waiting = 0;
    e->due = c->now + remember_ms(c);
}

// Queues each id at most once. When the table is full the id is dropped silently.
void ackid_add(anl_conn *c, uint32_t id)
{
    if (id == 0 || c->nackids >= ANL_MAX_ACKIDS)
        return;
    for (uint32_t i = 0; i < c->nackids; i++)
        if (c->ackids[i] == id)
            return;
    c->ackids[c->nackids++] = id;
}

// ---- closing -------------------------------------------------------------------------------

void stream_free_ex(anl_conn *c, anl_stream *s, int keep)
{
    // Ends the stream but not its record, which stays on the stream list until anl_stream_close.
    // With keep set, recv_free_all leaves the receive queue for the application to read.
    list_free(c, &s->sndq);
    list_free(c, &s->sndl);
    recv_free_all(c, s, keep);
    fec_free(c, s);
    // The send lists are empty now, so nothing may count as outstanding, queued or lost.
    s->snd_una = s->snd_nxt;
    s->backlog = 0;
    s->lost_cnt = 0;
    s->fwd_pending = 0;
    s->skip_wait_ts = 0;
    s->skip_notice = 0;
    // Also drops any acknowledgement or window update still due, as the stream is finished.
    s->ctl_pending = s->ack_needed = s->new_data = s->win_update = 0;
    s->reack_ts = s->probe_ts = 0;
    s->state = ANL_ST_CLOSED;
    table_remove(c, s);
    sid_remember(c, s->id);
}

// The record stays allocated, which handle_data relies on when it reads the state after handle_one
// may have reset the stream.
void stream_reset(anl_conn *c, anl_stream *s)
{
    ackid_add(c, s->id);
    stream_free_ex(c, s, 0);
}

int anl_stream_close(anl_stream *s)
{
    // A stream inside its accept callback cannot be closed, since stream_for_open goes on using it
    // once the callback returns.
    if (!s || s->is_default || s->accepting)
        return -1;
    anl_conn *c = s->conn;
    int was_open = s->state != ANL_ST_CLOSED;
    if (was_open)
        stream_free_ex(c, s, 0);
    // A stream that was closed earlier may still hold received data kept for reading.
    recv_free_all(c, s, 0);
    list_unlink(c, s); // the record is freed below: nothing may reach it through the list
    uint32_t id = s->id;
    conn_free(c, s);
    if (was_open && c->state == 0) {
        // Replaces the record that stream_free_ex may have just made for a peer's id. A stream
        // that had already ended gets no new one.
        anl_srec *e = srec_get(c, id);
        *e = anl_srec{id, c->now, 0, 0, 1};
        if (c->alive)
            flush_control(c);
    }
    return 0;
}

// ---- opening -------------------------------------------------------------------------------

anl_stream *anl_stream_open(anl_conn *c, const anl_stream_opt *o, int *err)
{
    int dummy;
    if (!err)
        err = &dummy;
    if (!c || !o || stream_opt_check(o) < 0) {
        *err = ANL_EINVAL;
        return nullptr;
    }
    if (c->state < 0) {
        *err = ANL_EDEAD;
        return nullptr;
    }
    // Closes still waiting take up a slot each, so opening and closing in quick turn cannot exceed
    // the limit.
    uint32_t waiting = 0;
    for (uint32_t i = 0; i < c->nclosing; i++)
        waiting += c->closing[i].waiting;
    if (c->nstreams + waiting >= ANL_MAX_STREAMS) {
        *err = ANL_ESTREAMS;
        return nullptr;
    }
    if (c->next_sid > ANL_SID_LIMIT - 1) {
        *err = ANL_EIDS;
        return nullptr;
    }
    anl_stream *s = nullptr;
    int rc = stream_create(c, c->next_sid, o, &s);
    if (rc < 0) {
        *err = rc == ANL_ESTREAMS ? ANL_ESTREAMS : rc == ANL_ENOMEM ? ANL_ENOMEM : ANL_EINVAL;
        return nullptr;
    }
    // Taken only after success, so a failed open uses up no id. Steps of two keep the parity of
    // our role.
    c->next_sid += 2;
    s->ctl_pending = 1;
    *err = 0;
    // Before the connection is alive the announcement just stays pending in ctl_pending.
    if (c->alive && c->state == 0)
        flush_control(c); // the announcement leaves now
    return s;
}

// Remembering the id makes a repeated announcement fail the srec_find test in stream_for_open, so
// it is refused again and its id queued again, without asking the application.
static void refuse(anl_conn *c, uint32_t id)
{
    ackid_add(c, id);
    sid_remember(c, id);
}

// Returns the stream an announcement belongs to, creating it if needed, or null when it is
// refused. Repeated announcements are expected and find the existing stream.
anl_stream *stream_for_open(anl_conn *c, uint32_t id, const uint8_t rec[5])
{
    uint32_t kind = rec[0] & 1;
    uint32_t mode = kind == 0 ? (rec[0] >> 1) & 1 : 0;
    anl_stream *s = stream_find(c, id);
    if (s) {
        // The peer has the stream, so anl_stream_send no longer leaves room for the open record.
        s->peer_knows = 1;
        if (s->kind == kind && (kind != 0 || s->stream_mode == mode))
            return s;
        // The two ends disagree on what the stream is. The default stream is left open even then,
        // as it never closes.
        if (!s->is_default)
            stream_reset(c, s);
        return nullptr;
    }
    if (c->state < 0)
        return nullptr;
    // An id of our own parity that is not in the table cannot be the peer's to open, and one still
    // remembered belongs to a stream that was closed or refused.
    if (id == 0 || own_parity(c, id) || srec_find(c, id) || c->nstreams >= ANL_MAX_STREAMS) {
        refuse(c, id);
        return nullptr;
    }
    anl_stream_opt o;
    anl_stream_opt_default(&o, (int)kind);
    o.stream_mode = (int32_t)mode;
    o.tag = rec[3] | rec[4] << 8;
    // The announced window is 16 bits on the wire; ours never exceeds the largest we allow.
    int32_t w = rec[1] | rec[2] << 8;
    // An announced 0 becomes 1, since a window of 0 would let nothing into the receive queue.
    o.recv_window = w < 1 ? 1 : w > (int32_t)ANL_MAX_WINDOW ? (int32_t)ANL_MAX_WINDOW : w;
    if (stream_create(c, id, &o, &s) < 0) {
        refuse(c, id);
        return nullptr;
    }
    s->peer_knows = 1;
    if (c->accept) {
        s->accepting = 1;
        // The callback may change o; a negative result refuses the stream.
        int rc = c->accept(c, s, &o, c->user);
        s->accepting = 0;
        if (rc >= 0) {
            // Puts the announced properties back over whatever the callback wrote, so only the
            // local options can change.
            o.kind = (int32_t)s->kind;
            o.tag = (int32_t)s->tag;
            o.recv_window = (int32_t)s->recv_window;
            o.stream_mode = (int32_t)s->stream_mode;
            if (stream_opt_check(&o) < 0 || stream_apply_local(c, s, &o) < 0)
                rc = -1;
        }
        if (rc < 0) {
            stream_discard(c, s);
            refuse(c, id);
            return nullptr;
        }
        // The callback may have chosen another priority, so the stream is placed again.
        list_unlink(c, s);
        list_insert(c, s);
    }
    return s;
}

// ---- sending -------------------------------------------------------------------------------

int anl_stream_send(anl_stream *s, const void *data, long len)
{
    // Queues the data whole or not at all. A result of 0 means queued, not delivered; the bytes
    // are copied, so the caller may reuse its buffer at once.
    if (!s || !data || len < 1)
        return ANL_EINVAL;
    anl_conn *c = s->conn;
    if (c->state < 0)
        return ANL_EDEAD;
    if (s->kind == 1)
        return ANL_EKIND;
    if (s->state != ANL_ST_OPEN)
        return ANL_ECLOSED;
    const uint8_t *src = (const uint8_t *)data;
    uint64_t total = (uint64_t)len;
    // Until the peer knows the stream, each segment leaves room for the open record.
    uint32_t size = s->seg_size - (s->peer_knows ? 0 : ANL_OPEN_REC);

    // Stream mode tops up the last queued segment first.
    anl_seg *old_tail = nullptr, *topped = nullptr;
    uint64_t rest = total;
    if (s->stream_mode && s->sndq.tail && s->sndq.tail->len < size) {
        old_tail = s->sndq.tail;
        // With a size of 1000, a tail of 900 and 250 new bytes, 100 top up the tail and the other
        // 150 make one fresh segment.
        uint32_t take = size - old_tail->len;
        if (take > rest)
            take = (uint32_t)rest;
        rest -= take;
    }
    uint64_t n = (rest + size - 1) / size;
    // A message can be read only when all its segments are in the receive queue, which takes in no
    // more than recv_window; a longer one would never complete. Stream mode has no such limit, as
    // each segment is readable alone.
    if (!s->stream_mode && n > s->recv_window)
        return ANL_ETOOBIG;
    if (n > ANL_VARINT_MAX)
        return ANL_ETOOBIG;

    // Build everything aside first: a refused send leaves the stream as it was.
    anl_seg_list fresh{};
    if (old_tail) {
        uint32_t take = (uint32_t)(total - rest);
        // A larger copy is built because the old tail may have been allocated to its exact length.
        // The old tail stays queued until nothing can fail any more.
        topped = seg_new(c, old_tail->len + take);
        if (!topped)
            return ANL_ENOMEM;
        memcpy(topped->data, old_tail->data, old_tail->len);
        memcpy(topped->data + old_tail->len, src, take);
        src += take;
    }
    for (uint64_t i = 0; i < n; i++) {
        uint32_t piece = rest > size ? size : (uint32_t)rest;
        anl_seg *seg = seg_new(c, piece);
        if (!seg) { // what was built goes back to the allocator, not to the cache
            for (anl_seg *f = fresh.head, *next; f; f = next) {
                next = f->next;
                conn_free(c, f);
            }
            conn_free(c, topped);
            return ANL_ENOMEM;
        }
        memcpy(seg->data, src, piece);
        src += piece;
        rest -= piece;
        // Counts down to 0 at the last segment: three pieces get 2, 1, 0. The reader takes the
        // first one's frag plus 1 as the number of segments to wait for.
        seg->frag = s->stream_mode ? 0 : (uint32_t)(n - 1 - i);
        seg->ts = c->now;
        list_push(&fresh, seg);
    }

    if (topped) {
        topped->ts = c->now;
        // The copy takes the exact place of the old tail, before the fresh segments are added
        // behind it.
        list_insert_before(&s->sndq, old_tail, topped);
        list_remove(&s->sndq, old_tail);
        seg_free(c, old_tail);
    }
    while (anl_seg *seg = fresh.head) {
        list_remove(&fresh, seg);
        list_push(&s->sndq, seg);
    }
    // The old tail's bytes were counted when they were first queued, so only the new ones are
    // added.
    s->backlog += total;
    if (s->flush_now)
        anl_flush_internal(c);
    return 0;
}

// ---- accessors -----------------------------------------------------------------------------

anl_stream *anl_default_stream(anl_conn *c) { return c ? c->default_stream : nullptr; }
// Counts segments, not bytes or messages: those still queued plus those on the sent list.
int anl_stream_waitsnd(const anl_stream *s) { return s ? (int)(s->sndq.n + s->sndl.n) : -1; }
int anl_stream_queued(const anl_stream *s) { return s ? (int)s->sndq.n : -1; }
long anl_stream_id(const anl_stream *s) { return s ? (long)s->id : -1; }
long anl_stream_tag(const anl_stream *s) { return s ? (long)s->tag : -1; }
anl_conn *anl_stream_conn(const anl_stream *s) { return s ? s->conn : nullptr; }
void *anl_stream_get_user(const anl_stream *s) { return s ? s->user : nullptr; }

void anl_stream_set_user(anl_stream *s, void *user)
{
    if (s)
        s->user = user;
}

int anl_send(anl_conn *c, const void *data, long len) { return c ? anl_stream_send(c->default_stream, data, len) : -1; }
int anl_recv(anl_conn *c, void *buf, long cap) { return c ? anl_stream_recv(c->default_stream, buf, cap) : -1; }
int anl_peeksize(const anl_conn *c) { return c ? anl_stream_peeksize(c->default_stream) : -1; }
int anl_waitsnd(const anl_conn *c) { return c ? anl_stream_waitsnd(c->default_stream) : -1; }

// The order of the nine values is what callers of anl_stream_get_stats see, so it must not change.
// The report's peer_time is left out.
static void report_values(const anl_report *r, uint32_t out[9])
{
    const uint32_t v[9] = {r->jitter, r->qdelay_avg, r->qdelay_max, r->fdelay_avg, r->fdelay_max,
                           r->frames, r->skipped, r->rebuilt, r->rx_bytes};
    memcpy(out, v, sizeof v);
}

int anl_stream_get_stats(const anl_stream *s, anl_stream_stats *st)
{
    if (!s || !st)
        return -1;
    const anl_conn *c = s->conn;
    memset(st, 0, sizeof *st);
    // 2 is closed, 1 is known to the peer, 0 is opened here but not yet known there.
    st->state = s->state == ANL_ST_CLOSED ? 2 : s->peer_knows ? 1 : 0;
    st->waitsnd = s->sndq.n + s->sndl.n;
    st->backlog = s->backlog > UINT32_MAX ? UINT32_MAX : (uint32_t)s->backlog;
    st->rmt_wnd = s->peer_window;
    st->retrans = s->retrans;
    st->frames_dropped = s->frames_dropped + s->frames_refused;
    st->frames_skipped = s->frames_skipped;
    st->fec_rebuilt = s->fec_rebuilt;
    st->fec_pct = fec_pct_now(s);
    st->frames_gated = s->frames_gated;
    // Without a report the values and age stay 0 from the memset, so callers must test the valid
    // flag first.
    if (s->own_valid) {
        st->own_valid = 1;
        st->own_age = (uint32_t)tdiff(c->now, s->own_ts);
        report_values(&s->own_report, st->own);
    }
    if (s->peer_valid) {
        st->peer_valid = 1;
        st->peer_age = (uint32_t)tdiff(c->now, s->peer_ts);
        report_values(&s->peer_report, st->peer);
    }
    return 0;
}
