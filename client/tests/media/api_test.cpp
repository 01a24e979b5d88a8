// Media streams through the public interface, between two engines of role 2 joined by a direct
// link on loopback: 4 MiB frames end to end (one byte more refused), the figures and closing;
// the application's options landing where it means them, on both ends; the frame queue's
// bounds while the engine thread is busy; and the refusals of bad arguments.
#include "../engine/engine_fixture.h"
#include "engine_pair.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "anliu/anl_internal.h"
#include "node/call/call.h"
#include "node/media/media_internal.h"

using namespace enginetest;

namespace api_test {

namespace {

constexpr auto WAIT = std::chrono::seconds(60);
constexpr size_t MiB = 1024 * 1024;

// What one engine's application heard; the engine thread writes, the test thread waits.
struct App {
    std::mutex lock;
    std::condition_variable cv;
    uint32_t session = 0; // the first session that came up
    std::vector<std::pair<uint32_t, uint32_t>> opened; // media id, kind
    std::vector<std::string> frames;
    std::vector<uint32_t> closed;

    static App *of(void *u) { return static_cast<App *>(u); }
    static void typed(void *u, const qix_event *ev)
    {
        std::lock_guard<std::mutex> g(of(u)->lock);
        if (ev->type == QIX_EV_SESSION_UP && !of(u)->session)
            of(u)->session = ev->session_id;
        of(u)->cv.notify_all();
    }
    static int media_open(void *u, uint32_t, uint32_t media, uint32_t kind)
    {
        std::lock_guard<std::mutex> g(of(u)->lock);
        of(u)->opened.emplace_back(media, kind);
        of(u)->cv.notify_all();
        return 1;
    }
    static void media_frame(void *u, uint32_t, const uint8_t *d, size_t n, uint32_t, uint32_t, uint32_t)
    {
        std::lock_guard<std::mutex> g(of(u)->lock);
        of(u)->frames.emplace_back(reinterpret_cast<const char *>(d), n);
        of(u)->cv.notify_all();
    }
    static void media_closed(void *u, uint32_t media)
    {
        std::lock_guard<std::mutex> g(of(u)->lock);
        of(u)->closed.push_back(media);
        of(u)->cv.notify_all();
    }
    template <class F> bool wait(F done)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, WAIT, done);
    }
};

// The engine thread waits here until the test opens the gate.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool inside = false, open = false;
};

int gate_body(qix_engine *, void *arg)
{
    Gate *g = static_cast<Gate *>(arg);
    std::unique_lock<std::mutex> lk(g->lock);
    g->inside = true;
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return g->open; });
    return 0;
}

int noop_body(qix_engine *, void *) { return 0; }

// A media stream as its ends keep it: read on the engine thread.
struct StreamView {
    uint32_t media = 0;
    bool found = false;
    uint32_t priority = 0, send_key = 0, tag = 0;
    int32_t key_gating = 0, recv_gating = 0, latency_factor = 0, fec_cfg = 0, fec_ratio = 0;
};

int view_body(qix_engine *e, void *arg)
{
    auto *v = static_cast<StreamView *>(arg);
    qix_media_ent m;
    if (qix_media_find(e, v->media, &m) < 0 || !m.call->media)
        return -2;
    media_stream *ms = media_find(m.call->media, m.stream);
    if (!ms || !ms->s)
        return -2;
    v->found = true;
    v->priority = ms->priority;
    v->send_key = ms->send_key;
    v->tag = ms->s->tag;
    v->key_gating = ms->s->key_gating;
    v->recv_gating = ms->s->recv_gating;
    v->latency_factor = ms->s->latency_factor;
    v->fec_cfg = ms->s->fec_cfg;
    v->fec_ratio = ms->s->fec_ratio;
    return 0;
}

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 131 + (i >> 12) + seed);
    return s;
}

class MediaApi : public DirectCall {
  public:
    static qix_callbacks callbacks(App *app)
    {
        qix_callbacks cb;
        qix_callbacks_init(&cb);
        cb.user = app;
        cb.event_typed = App::typed;
        cb.media_open = App::media_open;
        cb.media_frame = App::media_frame;
        cb.media_closed = App::media_closed;
        return cb;
    }
    // The device listens, the caller dials; both run on their own threads until both are up.
    void connect()
    {
        dial(callbacks(&app_dev), callbacks(&app_caller));
        ASSERT_FALSE(HasFatalFailure());
        dev = listener;
        ASSERT_TRUE(app_dev.wait([&] { return app_dev.session != 0; }));
        ASSERT_TRUE(app_caller.wait([&] { return app_caller.session != 0; }));
    }
    // Opens a stream from the caller; its media id and the device's, or 0.
    std::pair<uint32_t, uint32_t> open(const qix_media_opt *o, int *err)
    {
        size_t before;
        {
            std::lock_guard<std::mutex> g(app_dev.lock);
            before = app_dev.opened.size();
        }
        uint32_t id = qix_media_open(caller, app_caller.session, o, err);
        if (!id)
            return {0, 0};
        if (!app_dev.wait([&] { return app_dev.opened.size() > before; }))
            return {id, 0};
        std::lock_guard<std::mutex> g(app_dev.lock);
        return {id, app_dev.opened.back().first};
    }
    uint32_t queued(qix_engine *e)
    {
        qix_api_lock(e);
        uint32_t n = e->mq_frames;
        qix_api_unlock(e);
        return n;
    }
    App app_dev, app_caller;
    qix_engine *dev = nullptr; // the listener
};

} // namespace

TEST_F(MediaApi, FourMebibyteFramesFiguresAndClose)
{
    connect();
    ASSERT_FALSE(HasFatalFailure());
    // A deadline long enough for 4 MiB on a loaded machine: an older frame would be dropped.
    qix_media_opt o;
    qix_media_opt_default_size(&o, sizeof o);
    o.max_age_ms = 60000;
    int err = 1;
    auto [id, peer_id] = open(&o, &err);
    ASSERT_NE(id, 0u) << err;
    EXPECT_EQ(err, 0);
    ASSERT_NE(peer_id, 0u);
    EXPECT_EQ(app_dev.opened.back().second, 0u) << "the default kind";

    // From this thread, with the engine on its own: the frame is copied and queued.
    const std::string big = pattern(4 * MiB, 7);
    ASSERT_EQ(qix_media_send(caller, id, 1, big.data(), big.size()), 0);
    EXPECT_EQ(qix_media_send(caller, id, 1, big.data(), big.size() + 1), QIX_ESIZE);
    ASSERT_TRUE(app_dev.wait([&] { return !app_dev.frames.empty(); }));
    {
        std::lock_guard<std::mutex> g(app_dev.lock);
        ASSERT_EQ(app_dev.frames.size(), 1u);
        EXPECT_TRUE(app_dev.frames[0] == big) << "the frame arrives whole and unchanged";
    }

    // The figures fill the first 48 bytes of the caller's record and nothing after them.
    struct {
        qix_media_stats_rec rec;
        uint8_t after[16];
    } out;
    memset(&out, 0xa5, sizeof out);
    out.rec.size = sizeof out;
    ASSERT_EQ(qix_media_stats_get(caller, id, &out.rec), 0);
    EXPECT_EQ(out.rec.size, 48u);
    for (uint8_t b : out.after)
        EXPECT_EQ(b, 0xa5);
    qix_media_stats st;
    memcpy(&st, out.rec.stats, sizeof st);
    EXPECT_EQ(st.dropped_send, 0u);
    out.rec.size = 47;
    EXPECT_EQ(qix_media_stats_get(caller, id, &out.rec), QIX_EARG);
    EXPECT_EQ(qix_media_stats_get(caller, id, nullptr), QIX_EARG);

    // Closing reaches the device's application; the id is then unknown.
    ASSERT_EQ(qix_media_close(caller, id), 0);
    ASSERT_TRUE(app_dev.wait([&] { return !app_dev.closed.empty(); }));
    EXPECT_EQ(app_dev.closed[0], peer_id);
    EXPECT_EQ(qix_media_close(caller, id), QIX_ENOTFOUND);
    EXPECT_EQ(qix_media_send(caller, id, 0, "x", 1), QIX_ENOTFOUND);
    EXPECT_EQ(qix_media_stats_get(caller, id, &out.rec), QIX_EARG);
    out.rec.size = 48;
    EXPECT_EQ(qix_media_stats_get(caller, id, &out.rec), QIX_ENOTFOUND);
}

// The options record and the media layer's description order their values differently: each
// value must reach what the application means by it, the stream value the sender's key-frame
// skipping, the group value the frame stream's latency factor, the flag the receiver's wait for
// a key frame (at the other end), a priority of 4 or more the default 1.
TEST_F(MediaApi, OptionsLandWhereTheApplicationMeansThem)
{
    connect();
    ASSERT_FALSE(HasFatalFailure());
    struct row {
        uint32_t kind, priority, stream_value;
        int32_t repair_count, repair_ratio;
        uint32_t group, flag;
        int err; // 0: opened
        uint32_t want_priority;
    } rows[] = {
        {7, 9, 1, 2, 30, 5, 1, 0, 1},
        {12, 2, 0, -1, 0, 0, 0, 0, 2},
        {999, 0, 0, -1, 0, 16, 1, 0, 0},
        {1, 1, 0, -1, 0, 17, 0, QIX_ESTATE, 0},   // the frame stream takes 0..16
        {1, 1, 0, -1, 101, 0, 0, QIX_ESTATE, 0},  // and at most 100% of repairs
    };
    for (const row &r : rows) {
        qix_media_opt o;
        qix_media_opt_default_size(&o, sizeof o);
        o.kind = r.kind;
        o.priority = r.priority;
        o.stream_value = r.stream_value;
        o.repair_count = r.repair_count;
        o.repair_ratio = r.repair_ratio;
        o.group = r.group;
        o.flag = r.flag;
        int err = 1;
        auto [id, peer_id] = open(&o, &err);
        EXPECT_EQ(err, r.err) << r.kind;
        if (r.err) {
            EXPECT_EQ(id, 0u) << r.kind;
            continue;
        }
        ASSERT_NE(peer_id, 0u) << r.kind;
        EXPECT_EQ(app_dev.opened.back().second, r.kind);
        StreamView mine, theirs;
        mine.media = id;
        theirs.media = peer_id;
        ASSERT_EQ(qix_api_op(caller, view_body, &mine), 0) << r.kind;
        ASSERT_EQ(qix_api_op(dev, view_body, &theirs), 0) << r.kind;
        EXPECT_EQ(mine.priority, r.want_priority) << r.kind;
        EXPECT_EQ(mine.send_key, r.stream_value) << r.kind;
        EXPECT_EQ(mine.key_gating, (int32_t)r.stream_value) << r.kind;
        EXPECT_EQ(mine.latency_factor, (int32_t)r.group) << r.kind;
        EXPECT_EQ(mine.fec_cfg, r.repair_count < 0 ? -1 : r.repair_count) << r.kind;
        if (r.repair_ratio > 0) {
            EXPECT_EQ(mine.fec_ratio, r.repair_ratio) << r.kind;
        }
        EXPECT_EQ(mine.tag, r.kind + 16 + (r.flag ? 32768u : 0u)) << r.kind;
        EXPECT_EQ(theirs.recv_gating, (int32_t)r.flag) << r.kind << ": the receiver waits for a key frame";
        EXPECT_EQ(qix_media_close(caller, id), 0);
    }
}

// While the engine thread is busy, frames from another thread wait in its queue: 4096 frames
// or 16 MiB at most; the next is refused with QIX_EFULL and nothing is lost of the rest. Frames
// still queued when the engine is destroyed are freed once.
TEST_F(MediaApi, QueueHoldsAtMost4096FramesAnd16MiB)
{
    connect();
    ASSERT_FALSE(HasFatalFailure());
    int err = 1;
    auto [id, peer_id] = open(nullptr, &err);
    ASSERT_NE(peer_id, 0u) << err;
    struct row {
        size_t frame;
        uint32_t fit;
        bool byte_fits; // one more byte still fits after the refused frame
    } rows[] = {{1, 4096, false}, {4 * MiB, 4, false}, {3 * MiB, 5, true}};
    const std::string data = pattern(4 * MiB, 3);
    for (const row &r : rows) {
        Gate gate;
        std::thread busy([&] { qix_api_op(caller, gate_body, &gate); });
        {
            std::unique_lock<std::mutex> lk(gate.lock);
            ASSERT_TRUE(gate.cv.wait_for(lk, WAIT, [&] { return gate.inside; }));
        }
        for (uint32_t i = 0; i < r.fit; i++)
            ASSERT_EQ(qix_media_send(caller, id, 1, data.data(), r.frame), 0) << r.frame << " #" << i;
        EXPECT_EQ(qix_media_send(caller, id, 1, data.data(), r.frame), QIX_EFULL) << r.frame;
        EXPECT_EQ(qix_media_send(caller, id, 1, data.data(), 1), r.byte_fits ? 0 : QIX_EFULL) << r.frame;
        EXPECT_EQ(queued(caller), r.fit + (r.byte_fits ? 1 : 0)) << r.frame;
        {
            std::lock_guard<std::mutex> lk(gate.lock);
            gate.open = true;
            gate.cv.notify_all();
        }
        busy.join();
        // A job posted now runs after every queued frame.
        ASSERT_EQ(qix_api_op(caller, noop_body, nullptr), 0);
        EXPECT_EQ(queued(caller), 0u) << r.frame;
    }
    // Frames left in the queue of an engine that stops and is destroyed.
    Gate gate;
    std::thread busy([&] { qix_api_op(caller, gate_body, &gate); });
    {
        std::unique_lock<std::mutex> lk(gate.lock);
        ASSERT_TRUE(gate.cv.wait_for(lk, WAIT, [&] { return gate.inside; }));
    }
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(qix_media_send(caller, id, 0, data.data(), 1 + (size_t)i * MiB / 4), 0);
    qix_stop(caller);
    {
        std::lock_guard<std::mutex> lk(gate.lock);
        gate.open = true;
        gate.cv.notify_all();
    }
    busy.join();
    qix_destroy(caller);
    caller = nullptr;
}

// Refusals that need no session: every one leaves the engine as it was.
TEST_F(MediaApi, BadArgumentsAreRefused)
{
    qixtest::TempDir dir;
    App app;
    qix_engine *e = make(dir, callbacks(&app), "");
    ASSERT_NE(e, nullptr);
    qix_media_opt o;
    qix_media_opt_default_size(&o, sizeof o);
    int err = 0;
    EXPECT_EQ(qix_media_open(nullptr, 1, nullptr, &err), 0u);
    EXPECT_EQ(err, QIX_ESTATE);
    o.size = 43;
    EXPECT_EQ(qix_media_open(e, 1, &o, &err), 0u);
    EXPECT_EQ(err, QIX_EARG);
    o.size = 44; // the flag, the last field, is then the default's
    o.kind = 1000;
    EXPECT_EQ(qix_media_open(e, 1, &o, &err), 0u);
    EXPECT_EQ(err, QIX_EARG);
    o.kind = 999;
    EXPECT_EQ(qix_media_open(e, 1, &o, &err), 0u);
    EXPECT_EQ(err, QIX_ENOTFOUND) << "no such session";
    EXPECT_EQ(qix_media_open(e, 0, nullptr, nullptr), 0u);

    const std::string frame(4 * MiB + 1, 'f');
    struct row {
        const char *what;
        qix_engine *e;
        const void *data;
        size_t len;
        int want;
    } rows[] = {
        {"no engine", nullptr, frame.data(), 1, QIX_ESTATE},
        {"no data", e, nullptr, 1, QIX_EARG},
        {"empty", e, frame.data(), 0, QIX_EARG},
        {"4 MiB + 1", e, frame.data(), frame.size(), QIX_ESIZE},
        {"unknown stream", e, frame.data(), 4 * MiB, QIX_ENOTFOUND},
    };
    for (const row &r : rows)
        EXPECT_EQ(qix_media_send(r.e, 5, 1, r.data, r.len), r.want) << r.what;
    qix_media_stats_rec rec;
    rec.size = sizeof rec;
    EXPECT_EQ(qix_media_stats_get(e, 5, &rec), QIX_ENOTFOUND);
    EXPECT_EQ(qix_media_close(e, 5), QIX_ENOTFOUND);
    EXPECT_EQ(qix_media_close(nullptr, 5), QIX_ESTATE);
    qix_destroy(e);
}

} // namespace api_test
