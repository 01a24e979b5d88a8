// Media streams through the public interface: open, send, figures, close.
//
// Frames may come from any thread. On the engine's thread, or while the engine is not running,
// a frame goes straight to the call; from another thread it is copied into a job posted to the
// engine's loop, so that the producer never waits for the engine. The queue is bounded per
// engine (frames and bytes, counted under the API lock); a full queue refuses the frame with
// QIX_EFULL and the producer decides what to drop. Jobs run in the order they were posted; one
// whose stream is gone, or that reaches an ended engine, is dropped; the loop's free drops the
// rest (each job is freed exactly once, by its run or by its drop).
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/core/engine.h"
#include "platform/sys.h"
#include "qix/call.h"

namespace {

constexpr size_t OPT_MIN_BYTES = 44;
constexpr uint32_t KIND_MAX = 999;
constexpr uint32_t PRIORITY_MAX = 3, PRIORITY_OTHER = 1; // 4 and above count as 1
constexpr int32_t DESC_UNREAD = -1;
constexpr uint32_t QUEUE_FRAMES_MAX = 4096;
constexpr uint64_t QUEUE_BYTES_MAX = 16777216;
static_assert(sizeof(qix_media_stats) == sizeof(qix_media_stats_rec{}.stats));

using Lock = std::unique_lock<std::mutex>;

// The media layer's description from the application's options, each value where it means it:
// the stream value is the sender's key-frame flag (kept by the media layer and handed to the
// frame stream), the group value the frame stream's latency factor (0..16), and the flag the
// receiver's key-frame wait that travels to the peer.
qix_media_stream_desc describe(const qix_media_opt &o)
{
    qix_media_stream_desc d = {};
    d.kind = o.kind;
    d.priority = o.priority > PRIORITY_MAX ? PRIORITY_OTHER : o.priority;
    d.max_age_ms = o.max_age_ms;
    d.send_key = o.stream_value;
    d.fec = o.repair_count;
    d.fec_ratio = o.repair_ratio;
    d.latency_factor = o.group;
    d.reserved = DESC_UNREAD;
    d.recv_key = o.flag;
    return d;
}

// ---- open -------------------------------------------------------------------------------------

struct open_args {
    uint32_t session;
    qix_media_stream_desc desc;
    uint32_t id;
};

int open_body(qix_engine *e, void *arg)
{
    auto *a = static_cast<open_args *>(arg);
    qix_call *call = qix_session_call(e, a->session);
    if (!call)
        return QIX_ENOTFOUND;
    qix_api_lock(e);
    bool full = e->media_count >= QIX_MEDIA_MAX;
    qix_api_unlock(e);
    if (full)
        return QIX_EFULL;
    int err = 0;
    uint32_t stream = qix_call_media_open(call, &a->desc, &err);
    if (!stream)
        return err ? err : QIX_ESTATE;
    a->id = qix_media_add(e, a->session, call, stream);
    if (!a->id) {
        qix_call_media_close(call, stream);
        return QIX_ENOMEM;
    }
    return 0;
}

int open_stream(qix_engine *e, uint32_t session, const qix_media_opt *opt, uint32_t *id)
{
    if (!e)
        return QIX_ESTATE;
    qix_media_opt o;
    qix_media_opt_default_size(&o, sizeof o);
    if (opt) {
        if (opt->size < OPT_MIN_BYTES)
            return QIX_EARG;
        memcpy(&o, opt, opt->size < sizeof o ? (size_t)opt->size : sizeof o);
    }
    if (o.kind > KIND_MAX)
        return QIX_EARG;
    open_args a = {session, describe(o), 0};
    int r = qix_api_op(e, open_body, &a);
    *id = a.id;
    return r;
}

// ---- send -------------------------------------------------------------------------------------

struct frame {
    uint32_t media;
    uint32_t flags;
    const uint8_t *data;
    size_t len;
    int64_t taken_ms; // monotonic ms when the application handed it over
};

// On the engine thread: to the call, unless the stream is gone.
int deliver(qix_engine *e, const frame *f)
{
    qix_media_ent m;
    if (qix_media_find(e, f->media, &m) < 0)
        return QIX_ENOTFOUND;
    return qix_call_media_send(m.call, m.stream, f->flags & 1, f->data, f->len, f->taken_ms);
}

int send_body(qix_engine *e, void *arg) { return deliver(e, static_cast<const frame *>(arg)); }

// A queued frame: the job header, then the frame's bytes.
struct frame_job {
    qix_engine *e;
    frame f;
};

void uncount(qix_engine *e, size_t len)
{
    e->mq_frames--;
    e->mq_bytes -= len;
}

void frame_run(qix_loop *, void *arg)
{
    auto *job = static_cast<frame_job *>(arg);
    qix_engine *e = job->e;
    Lock lk(e->api->lock);
    uncount(e, job->f.len);
    bool ended = e->ended;
    lk.unlock();
    if (!ended)
        deliver(e, &job->f); // the producer has gone on: the result has nobody to go to
    free(job);
}

void frame_drop(void *arg)
{
    auto *job = static_cast<frame_job *>(arg);
    {
        Lock lk(job->e->api->lock);
        uncount(job->e, job->f.len);
    }
    free(job);
}

// Copies the frame into a job for the engine's loop, within the queue's bounds.
int queue_frame(qix_engine *e, Lock &lk, const frame &f)
{
    if (e->mq_frames >= QUEUE_FRAMES_MAX || e->mq_bytes + f.len > QUEUE_BYTES_MAX)
        return QIX_EFULL;
    e->mq_frames++;
    e->mq_bytes += f.len;
    lk.unlock();
    auto *job = static_cast<frame_job *>(malloc(sizeof(frame_job) + f.len));
    if (!job) {
        lk.lock();
        uncount(e, f.len);
        return QIX_ENOMEM;
    }
    uint8_t *copy = reinterpret_cast<uint8_t *>(job + 1);
    memcpy(copy, f.data, f.len);
    *job = {e, f};
    job->f.data = copy;
    if (qix_loop_post_drop(e->loop, frame_run, frame_drop, job) < 0)
        return QIX_ENOMEM; // the drop function has counted it out and freed it
    return 0;
}

int send_frame(qix_engine *e, const frame &f)
{
    qix_media_ent m;
    {
        Lock lk(e->api->lock);
        if (e->ended)
            return QIX_ESTATE;
    }
    if (qix_media_find(e, f.media, &m) < 0)
        return QIX_ENOTFOUND;
    if (f.len > m.frame_max)
        return QIX_ESIZE;
    Lock lk(e->api->lock);
    if (e->running && e->engine_tid != qix_thread_id())
        return queue_frame(e, lk, f);
    lk.unlock();
    // Here, on the engine's thread or under the exclusive flag; should the engine have begun
    // running on another thread meanwhile, the frame is refused as if the queue were full.
    frame copy = f;
    return qix_api_op_here(e, send_body, &copy);
}

} // namespace

uint32_t qix_media_open(qix_engine *e, uint32_t session, const qix_media_opt *opt, int *err)
{
    uint32_t id = 0;
    int r = open_stream(e, session, opt, &id);
    if (err)
        *err = r;
    return r ? 0 : id;
}

int qix_media_send(qix_engine *e, uint32_t media, uint32_t flags, const void *data, size_t len)
{
    int64_t taken = qix_mono_ms();
    if (!e)
        return QIX_ESTATE;
    if (!data || !len)
        return QIX_EARG;
    if (len > QIX_MEDIA_FRAME_MAX)
        return QIX_ESIZE;
    if (qix_api_enter(e) < 0)
        return QIX_ESTATE;
    frame f = {media, flags, static_cast<const uint8_t *>(data), len, taken};
    return qix_api_leave(e, send_frame(e, f));
}

// ---- figures and close ------------------------------------------------------------------------

namespace {

struct stats_args {
    uint32_t media;
    qix_media_stats st;
};

int stats_body(qix_engine *e, void *arg)
{
    auto *a = static_cast<stats_args *>(arg);
    qix_media_ent m;
    if (qix_media_find(e, a->media, &m) < 0)
        return QIX_ENOTFOUND;
    int r = qix_call_media_get_stats(m.call, m.stream, &a->st);
    return r < 0 ? r : 0;
}

int close_body(qix_engine *e, void *arg)
{
    qix_media_ent m;
    if (qix_media_find(e, *static_cast<uint32_t *>(arg), &m) < 0)
        return QIX_ENOTFOUND;
    int r = qix_call_media_close(m.call, m.stream);
    if (r == 0)
        qix_media_forget(e, m.id);
    return r;
}

} // namespace

int qix_media_stats_get(qix_engine *e, uint32_t media, qix_media_stats_rec *out)
{
    if (!e)
        return QIX_ESTATE;
    if (!out || out->size < sizeof *out)
        return QIX_EARG;
    stats_args a = {media, {}};
    int r = qix_api_op(e, stats_body, &a);
    if (r == 0) {
        qix_media_stats_rec rec;
        rec.size = sizeof rec;
        memcpy(rec.stats, &a.st, sizeof rec.stats);
        memcpy(out, &rec, sizeof rec);
    }
    return r;
}

int qix_media_close(qix_engine *e, uint32_t media)
{
    if (!e)
        return QIX_ESTATE;
    return qix_api_op(e, close_body, &media);
}
