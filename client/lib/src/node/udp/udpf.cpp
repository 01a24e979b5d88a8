// The UDP forwarder: flow tables, flows this side opens, frames in and out, control units and
// the idle sweep. Flows towards targets on this side are in udpf_peer.cpp.
//
// 1. a local datagram finds its flow by source (or opens one, evicting the least recently
//    active when a listener or the forwarder is full) and leaves as a frame
// 2. a received frame goes to its flow by id; an unknown peer id opens a flow towards the
//    target it names (callee) or the reverse map it names (caller)
// 3. the far end confirms a flow once it has a socket, or closes it with a reason
// 4. a flow without traffic for the idle limit is closed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "anliu/anliu.h"
#include "node/udp/udpf_internal.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

// Keeps each live flow in by_id, and the flows opened here also in by_src, so that a local
// datagram finds its flow by source and a received frame by id. Public send entries validate their
// input, then share own_send, which finds or opens the flow and passes the datagram to
// udpf_send_frame for the AnLiu stream or the relay. Received frames from either transport meet in
// frame_in. Flows end through udpf_drop_flow, which keeps both tables, the flow count and the list
// of retired peer ids in step. One timer, armed while flows exist, closes the idle ones.
constexpr int64_t SWEEP_MS = 5000;
constexpr int64_t SWEEP_TEST_MS = 500;
constexpr int64_t REFUSE_LOG_MS = 10000;
constexpr int32_t AGE_MIN_MS = 200, AGE_MAX_MS = 1000, AGE_PAD_MS = 100;

static int64_t env_ms(const char *name)
{
    const char *v = getenv(name);
    // Unset or empty gives -1, which callers read as "use the built-in value"; 0 is a real
    // setting.
    return v && *v ? strtoll(v, nullptr, 10) : -1;
}

// ---- parsing ----------------------------------------------------------------------------------

int qix_udpf_frame_parse(const uint8_t *p, size_t n, qix_udpf_frame *out)
{
    // Each length is checked before the bytes it covers are read. With flags 1, host "a.b" and
    // port 53, the datagram starts at offset 5 + 1 + 3 + 2 = 11. A zero port passes here and is
    // turned away in frame_in.
    if (n < QIX_UDPF_HDR)
        return -1;
    out->id = load32_le(p);
    out->flags = p[4];
    out->host[0] = 0;
    out->port = 0;
    out->map_id = 0;
    size_t off = QIX_UDPF_HDR;
    if (out->flags == QIX_UDPF_TARGET) {
        if (n < off + 1)
            return -1;
        size_t hl = p[off++];
        // A NUL inside the host would make the C string shorter than the name that was sent, so
        // such a frame is malformed.
        if (hl == 0 || n < off + hl + 2 || memchr(p + off, 0, hl))
            return -1;
        memcpy(out->host, p + off, hl);
        out->host[hl] = 0;
        off += hl;
        out->port = load16_le(p + off);
        off += 2;
    } else if (out->flags == QIX_UDPF_MAP) {
        if (n < off + 4)
            return -1;
        out->map_id = load32_le(p + off);
        off += 4;
    } else if (out->flags != 0) {
        return -1;
    }
    if (n - off > QIX_UDPF_DGRAM_MAX)
        return -1;
    // Points into the caller's buffer: the parsed frame is usable just as long as those bytes stay
    // in place.
    out->data = p + off;
    out->len = n - off;
    return 0;
}

// ---- tables -----------------------------------------------------------------------------------

static uint32_t src_hash(int fd, const void *key, size_t key_len)
{
    uint32_t h = (uint32_t)fd * 2654435761u;
    const auto *b = static_cast<const uint8_t *>(key);
    for (size_t i = 0; i < key_len; i++)
        h = (h ^ b[i]) * 16777619u;
    // The mask selects a bucket evenly just while UDPF_BUCKETS is a power of two.
    return h & (UDPF_BUCKETS - 1);
}

static size_t family_len(const sockaddr_storage *ss)
{
    return ss->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Must hash exactly the bytes that find_src hashes, or a flow would be linked in one bucket and
// looked for in another. TUN flows hash the key pointer's own value, not what it points to.
static uint32_t flow_src_hash(const udpf_flow *fl)
{
    if (fl->fd == UDPF_TUN_FD)
        return src_hash(fl->fd, &fl->vkey, sizeof fl->vkey);
    return src_hash(fl->fd, &fl->src, family_len(&fl->src));
}

udpf_flow *udpf_find_id(const qix_udpf *f, uint32_t id)
{
    for (udpf_flow *fl = f->by_id[id & (UDPF_BUCKETS - 1)]; fl; fl = fl->id_next)
        if (fl->id == id)
            return fl;
    return nullptr;
}

// The next member is a parameter so that one routine serves both the id chains and the source
// chains. A flow that is not in the chain leaves it unchanged.
static void unlink_from(udpf_flow **head, udpf_flow *fl, udpf_flow *udpf_flow::*next)
{
    for (udpf_flow **p = head; *p; p = &((*p)->*next))
        if (*p == fl) {
            *p = fl->*next;
            return;
        }
}

static void ring_add(qix_udpf *f, uint32_t id)
{
    // Overwrites the oldest entry once the ring is full, so just the last UDPF_RING retired peer
    // ids are remembered.
    f->ring[f->ring_n++ % UDPF_RING] = id;
}

static int ring_has(const qix_udpf *f, uint32_t id)
{
    // Until the ring has filled once, the slots past ring_n hold no id and are left out.
    uint32_t n = f->ring_n < UDPF_RING ? f->ring_n : UDPF_RING;
    for (uint32_t i = 0; i < n; i++)
        if (f->ring[i] == id)
            return 1;
    return 0;
}

// Tells which side numbered a flow: id 7 is the caller's own and id 8 the callee's.
static int own_parity(const qix_udpf *f, uint32_t id) { return (int)(id & 1) == (f->caller ? 1 : 0); }

void udpf_unit(qix_udpf *f, uint8_t kind, uint32_t id, uint8_t reason)
{
    uint8_t u[6] = {kind};
    store32_le(u + 1, id);
    u[5] = reason;
    // The reason byte travels just with a close: that unit is 6 bytes long, a confirm 5.
    if (f->io.u_unit)
        f->io.u_unit(f->call, u, kind == QIX_UDPF_CLOSE ? 6 : 5);
}

// Unlinks, retires and frees a flow; the pointer is dead afterwards, so loops fetch the next flow
// first. A reason of 0 sends no close unit, for when the far end has closed the flow already or
// the whole forwarder goes away.
void udpf_drop_flow(qix_udpf *f, udpf_flow *fl, uint8_t reason)
{
    unlink_from(&f->by_id[fl->id & (UDPF_BUCKETS - 1)], fl, &udpf_flow::id_next);
    if (fl->own)
        unlink_from(&f->by_src[flow_src_hash(fl)], fl, &udpf_flow::src_next);
    else
        ring_add(f, fl->id);
    f->nflows--;
    if (reason)
        udpf_unit(f, QIX_UDPF_CLOSE, fl->id, reason);
    if (!fl->own)
        udpf_peer_release(f, fl);
    free(fl);
}

int udpf_refuse_log_ok(qix_udpf *f)
{
    int64_t now = qix_mono_ms();
    // A stamp of 0 means no refusal was logged yet, so the first one gets through; after it, one
    // per ten seconds for the whole forwarder.
    if (f->refuse_log_ms && now - f->refuse_log_ms < REFUSE_LOG_MS)
        return 0;
    f->refuse_log_ms = now;
    return 1;
}

// ---- idle sweep ---------------------------------------------------------------------------------

static void sweep(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *f = static_cast<qix_udpf *>(arg);
    // The timer that called this is spent. Clearing the handle first lets udpf_idle_start arm a
    // new one at the end.
    f->idle_t = nullptr;
    int64_t limit = env_ms("QIX_TEST_UDP_IDLE_MS");
    if (limit < 0)
        limit = QIX_UDPF_IDLE_MS;
    int64_t now = qix_mono_ms();
    for (auto &head : f->by_id) {
        udpf_flow *fl = head;
        while (fl) {
            udpf_flow *next = fl->id_next;
            // Flows are checked just at sweeps: with the 60 s limit and a sweep every 5 s, a
            // silent flow is closed up to about 5 s late.
            if (now - fl->last_ms >= limit)
                udpf_drop_flow(f, fl, QIX_UDPF_CLOSED);
            fl = next;
        }
    }
    if (f->nflows)
        udpf_idle_start(f);
}

void udpf_idle_start(qix_udpf *f)
{
    // A timer already pending is kept, so opening many flows does not push the sweep back.
    if (!f->idle_t)
        f->idle_t = qix_timer_add(f->loop, env_ms("QIX_TEST_UDP_IDLE_MS") >= 0 ? SWEEP_TEST_MS : SWEEP_MS,
                                  sweep, f);
}

// ---- the forwarder ------------------------------------------------------------------------------

qix_udpf *qix_udpf_new(qix_loop *loop, anl_conn *conn, int caller, qix_policy *policy,
                       const udp_io *io, qix_call *call)
{
    // Zeroed memory is the valid empty state: empty buckets, no stream, and a counter of 0, which
    // makes the first own id 1 on the caller and 2 on the callee.
    auto *f = static_cast<qix_udpf *>(calloc(1, sizeof(qix_udpf)));
    if (!f)
        return nullptr;
    f->loop = loop;
    f->anl = conn;
    f->caller = caller ? 1 : 0;
    f->policy = policy;
    if (io)
        f->io = *io;
    f->call = call;
    return f;
}

void qix_udpf_free(qix_udpf *f)
{
    if (!f)
        return;
    qix_timer_cancel(f->loop, f->idle_t);
    for (auto &head : f->by_id)
        while (head)
            udpf_drop_flow(f, head, 0);
    free(f->sbuf);
    free(f->rbuf);
    free(f);
}

void qix_udpf_get_stats(const qix_udpf *f, qix_udpf_stats *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    if (f) {
        *out = f->st;
        // The live count is kept in nflows, so it replaces whatever the copied counters hold.
        out->flows = f->nflows;
    }
}

int qix_udpf_flows_of(const qix_udpf *f, int fd, uint32_t map_id)
{
    if (!f)
        return 0;
    int n = 0;
    // The two ways of counting apply to different flows: fd counts those opened here, map_id those
    // the peer opened. Passing a negative fd or a zero map_id turns that half off.
    for (const udpf_flow *head : f->by_id)
        for (const udpf_flow *fl = head; fl; fl = fl->id_next)
            if ((fl->own && fd >= 0 && fl->fd == fd) || (!fl->own && map_id && fl->map_id == map_id))
                n++;
    return n;
}

// ---- the AnLiu stream ---------------------------------------------------------------------------

static int32_t frame_age_ms(const qix_udpf *f)
{
    int64_t env = env_ms("QIX_TEST_UDP_MAX_AGE_MS");
    if (env >= 0)
        return (int32_t)env;
    anl_stats st;
    if (anl_get_stats(f->anl, &st) < 0 || st.srtt == 0)
        return AGE_MIN_MS;
    // Twice the smoothed round trip plus 100 ms, held between 200 and 1000: an srtt of 40 gives
    // 180 and is raised to 200, 150 gives 400, and 600 gives 1300 and is cut to 1000.
    int64_t age = 2 * (int64_t)st.srtt + AGE_PAD_MS;
    return (int32_t)(age < AGE_MIN_MS ? AGE_MIN_MS : age > AGE_MAX_MS ? AGE_MAX_MS : age);
}

static void stream_opts(const qix_udpf *f, anl_stream_opt *o)
{
    anl_stream_opt_default(o, 1);
    o->tag = QIX_UDPF_TAG;
    o->priority = QIX_UDPF_PRIORITY;
    o->send_window = o->recv_window = QIX_UDPF_WINDOW;
    o->fec = 0;
    o->frame_max_age = frame_age_ms(f);
}

static void open_stream(qix_udpf *f)
{
    // Does nothing when a stream is held, so it can run before every frame. After a failed open
    // the next frame simply tries again.
    if (!f->caller || !f->anl || f->stream)
        return;
    anl_stream_opt o;
    stream_opts(f, &o);
    int err = 0;
    f->stream = anl_stream_open(f->anl, &o, &err);
    if (!f->stream) {
        QIX_LOGW("udp: no AnLiu stream for the UDP forwards (%d)", err);
        return;
    }
    QIX_LOGI("udp: stream open (frames kept %d ms)", (int)o.frame_max_age);
    // Asks for a flush so that the new stream is announced even when no frame follows, as after
    // qix_udpf_prepare.
    if (f->io.m_kick)
        f->io.m_kick(f->call);
}

void qix_udpf_prepare(qix_udpf *f)
{
    if (f)
        open_stream(f);
}

int qix_udpf_accept(qix_udpf *f, anl_stream *s, anl_stream_opt *opt)
{
    if (!f || f->caller || f->stream || opt->kind != 1 || opt->recv_window > QIX_UDPF_WINDOW)
        return -1;
    // The limit on a frame's age is this side's own choice, taken from its own round-trip
    // estimate, and replaces the value in the passed options.
    opt->frame_max_age = frame_age_ms(f);
    f->stream = s;
    return 0;
}

int qix_udpf_is_stream(const qix_udpf *f, const anl_stream *s) { return f && s && f->stream == s; }

static void frame_in(qix_udpf *f, const uint8_t *p, size_t n);

void qix_udpf_drain(qix_udpf *f, anl_stream *s)
{
    if (!qix_udpf_is_stream(f, s))
        return;
    // The receive buffer is allocated at the first drain and kept until the forwarder is freed. If
    // that fails the frames stay in the stream for a later drain.
    if (!f->rbuf && !(f->rbuf = static_cast<uint8_t *>(malloc(QIX_UDPF_FRAME_MAX))))
        return;
    for (;;) {
        int n = anl_stream_peeksize(s);
        if (n == ANL_ECLOSED) {
            anl_stream_close(s);
            // Forgetting the stream lets the caller open another one, or the callee accept one.
            // The flows stay in their tables and carry on over the new stream.
            f->stream = nullptr;
            return;
        }
        if (n < 0)
            return;
        if ((size_t)n > QIX_UDPF_FRAME_MAX) { // no frame of ours is that long: read it away
            uint8_t *big = static_cast<uint8_t *>(malloc((size_t)n));
            if (!big)
                return;
            // An oversized frame has to be taken out whole, or the next peek would report the same
            // one again and nothing behind it would be read.
            anl_stream_recv_frame(s, big, n, nullptr);
            free(big);
            f->st.drops++;
            continue;
        }
        n = anl_stream_recv_frame(s, f->rbuf, (long)QIX_UDPF_FRAME_MAX, nullptr);
        if (n < 0)
            return;
        frame_in(f, f->rbuf, (size_t)n);
    }
}

// ---- sending ------------------------------------------------------------------------------------

static size_t build_frame(const udpf_flow *fl, uint8_t *b, const uint8_t *data, size_t len)
{
    store32_le(b, fl->id);
    size_t off = QIX_UDPF_HDR;
    b[4] = 0;
    if (fl->own && !fl->confirmed && fl->map_id) {
        b[4] = QIX_UDPF_MAP;
        store32_le(b + off, fl->map_id);
        off += 4;
    } else if (fl->own && !fl->confirmed) {
        size_t hl = strlen(fl->host);
        b[4] = QIX_UDPF_TARGET;
        // One byte holds the length because the public entries refuse hosts longer than 255
        // characters.
        b[off++] = (uint8_t)hl;
        memcpy(b + off, fl->host, hl);
        off += hl;
        store16_le(b + off, fl->port);
        off += 2;
    }
    memcpy(b + off, data, len);
    return off + len;
}

static int send_anl(qix_udpf *f, const uint8_t *frame, size_t len)
{
    open_stream(f); // the callee never opens it: without the caller's stream the frame is lost
    if (!f->stream)
        return -1;
    anl_update(f->anl, (uint32_t)qix_mono_ms()); // the frame's age counts from now
    int r = anl_stream_send_frame(f->stream, 0, frame, (long)len, nullptr);
    // This datagram is lost and counted as a drop by udpf_send_frame.
    if (r == ANL_ECLOSED) { // the next frame opens a new one
        anl_stream_close(f->stream);
        f->stream = nullptr;
    }
    if (f->io.m_kick) // the frame, or the close, leaves with the next flush
        f->io.m_kick(f->call);
    return r < 0 ? -1 : 0;
}

static int send_ws(qix_udpf *f, const uint8_t *frame, size_t len)
{
    // Above the backlog limit new datagrams are dropped, not queued behind data that is already
    // waiting, since late UDP is of little use.
    if (f->io.u_ws_backlog && f->io.u_ws_backlog(f->call) > QIX_UDPF_WS_BACKLOG_MAX)
        return -1;
    return f->io.u_ws_write && f->io.u_ws_write(f->call, frame, len) >= 0 ? 0 : -1;
}

int udpf_send_frame(qix_udpf *f, udpf_flow *fl, const uint8_t *data, size_t len)
{
    if (len > QIX_UDPF_DGRAM_MAX || (!f->sbuf && !(f->sbuf = static_cast<uint8_t *>(malloc(QIX_UDPF_FRAME_MAX))))) {
        f->st.drops++;
        return -1;
    }
    size_t n = build_frame(fl, f->sbuf, data, len);
    // The transport follows from the connection given at creation: with an AnLiu connection a
    // failed send is never retried over the relay.
    if ((f->anl ? send_anl(f, f->sbuf, n) : send_ws(f, f->sbuf, n)) < 0) {
        f->st.drops++;
        return -1;
    }
    f->st.frames_out++;
    f->st.bytes_out += len;
    // Compares the whole frame, header included, while bytes_out counts just the datagram. On a
    // confirmed flow 1145 bytes make a frame of 1150, which is not long, and 1146 bytes make one
    // that is.
    if (n > QIX_UDPF_LONG_FRAME)
        f->st.long_frames++;
    return 0;
}

// ---- flows this side opens ----------------------------------------------------------------------

static udpf_flow *find_src(const qix_udpf *f, int fd, const sockaddr_storage *src, void *vkey)
{
    // The bucket is worked out as in flow_src_hash, from the fd and either the key's value or the
    // address bytes of its family. The target plays no part in the match.
    uint32_t b = fd == UDPF_TUN_FD ? src_hash(fd, &vkey, sizeof vkey) : src_hash(fd, src, family_len(src));
    for (udpf_flow *fl = f->by_src[b]; fl; fl = fl->src_next) {
        if (fl->fd != fd)
            continue;
        if (fd == UDPF_TUN_FD ? fl->vkey == vkey : memcmp(&fl->src, src, family_len(src)) == 0)
            return fl;
    }
    return nullptr;
}

// The least recently active own flow; of one listener unless fd is negative.
static udpf_flow *oldest_own(const qix_udpf *f, int fd, int *count)
{
    udpf_flow *best = nullptr;
    int n = 0;
    for (udpf_flow *const &head : f->by_src)
        for (udpf_flow *fl = head; fl; fl = fl->src_next) {
            if (fd >= 0 && fl->fd != fd)
                continue;
            n++;
            if (!best || fl->last_ms < best->last_ms)
                best = fl;
        }
    *count = n;
    return best;
}

static void make_room(qix_udpf *f, int fd)
{
    int n = 0;
    // A listener cannot hold 256 flows while the forwarder has fewer in total, so the scan of the
    // whole table is skipped until then.
    if (f->nflows >= (uint32_t)QIX_UDPF_FLOWS_PER_LISTENER) {
        udpf_flow *old = oldest_own(f, fd, &n);
        if (old && n >= QIX_UDPF_FLOWS_PER_LISTENER)
            udpf_drop_flow(f, old, QIX_UDPF_CLOSED);
    }
    // At the overall limit the victim may belong to another listener. Flows the peer opened are
    // not in by_src and so are never evicted here.
    if (f->nflows >= (uint32_t)QIX_UDPF_FLOWS_MAX) {
        udpf_flow *old = oldest_own(f, -1, &n);
        if (old)
            udpf_drop_flow(f, old, QIX_UDPF_CLOSED);
    }
}

// The next own id that no live flow holds: after a wrap a long-lived flow may still hold one.
static uint32_t next_id(qix_udpf *f)
{
    for (;;) {
        // Counter 1 gives id 1 on the caller and 2 on the callee, counter 2 gives 3 and 4. At the
        // maximum of 2147483646 the ids are 4294967291 and 4294967292, which still fit 32 bits;
        // then it restarts at 1, so 0 is never used.
        f->counter = f->counter >= QIX_UDPF_COUNTER_MAX ? 1 : f->counter + 1;
        uint32_t id = f->caller ? 2 * f->counter - 1 : 2 * f->counter;
        if (!udpf_find_id(f, id))
            return id;
    }
}

static udpf_flow *own_open(qix_udpf *f, int fd, const sockaddr *src, socklen_t src_len, void *vkey)
{
    // Room is made before the allocation, so an old flow may be evicted even when opening the new
    // one then fails.
    make_room(f, fd);
    if (f->nflows >= (uint32_t)QIX_UDPF_FLOWS_MAX) // only peer flows left: nothing to evict
        return nullptr;
    auto *fl = static_cast<udpf_flow *>(calloc(1, sizeof(udpf_flow)));
    if (!fl)
        return nullptr;
    fl->f = f;
    fl->own = 1;
    fl->fd = fd;
    fl->vkey = vkey;
    if (src) {
        memcpy(&fl->src, src, src_len);
        fl->src_len = src_len;
    }
    fl->id = next_id(f);
    udpf_flow **idb = &f->by_id[fl->id & (UDPF_BUCKETS - 1)];
    fl->id_next = *idb;
    *idb = fl;
    // The hash reads fd, vkey and src, so these must be set before the flow is linked and must not
    // change while it is live.
    udpf_flow **sb = &f->by_src[flow_src_hash(fl)];
    fl->src_next = *sb;
    *sb = fl;
    f->nflows++;
    udpf_idle_start(f);
    return fl;
}

static int copy_src(const sockaddr *src, socklen_t len, sockaddr_storage *out)
{
    // Clearing first and copying just the family's own length gives equal bytes for equal
    // addresses, which the hash and memcmp in find_src rely on.
    memset(out, 0, sizeof *out);
    if (!src || (src->sa_family != AF_INET && src->sa_family != AF_INET6))
        return -1;
    size_t need = src->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if ((size_t)len < need)
        return -1;
    memcpy(out, src, need);
    return 0;
}

// Finds or opens the flow and sends; the checks of the public entries are done.
static int own_send(qix_udpf *f, int fd, const sockaddr_storage *src, void *vkey,
                    qix_udpf_deliver_fn deliver, const char *host, uint16_t port, uint32_t map_id,
                    const uint8_t *data, size_t len)
{
    udpf_flow *fl = find_src(f, fd, src, vkey);
    if (!fl) {
        fl = own_open(f, fd, fd == UDPF_TUN_FD ? nullptr : reinterpret_cast<const sockaddr *>(src),
                      (socklen_t)family_len(src), vkey);
        if (!fl) {
            f->st.drops++;
            return -1;
        }
        // The target is fixed when the flow opens; later datagrams from the same source use it
        // whatever host and port they come with.
        fl->deliver = deliver;
        if (host)
            snprintf(fl->host, sizeof fl->host, "%s", host);
        fl->port = port;
        fl->map_id = map_id;
    }
    // Stamped before sending, so local traffic keeps a flow alive even when its frames are
    // dropped.
    fl->last_ms = qix_mono_ms();
    return udpf_send_frame(f, fl, data, len);
}

int qix_udpf_send(qix_udpf *f, int fd, const sockaddr *src, socklen_t src_len, const char *host,
                  uint16_t port, const uint8_t *data, size_t len)
{
    if (!f)
        return -1;
    sockaddr_storage ss;
    if (!f->caller || fd < 0 || port == 0 || !host || !host[0] || strlen(host) > QIX_UDPF_HOST_MAX ||
        copy_src(src, src_len, &ss) < 0) {
        f->st.drops++;
        return -1;
    }
    return own_send(f, fd, &ss, nullptr, nullptr, host, port, 0, data, len);
}

int qix_udpf_send_v(qix_udpf *f, void *key, qix_udpf_deliver_fn deliver, const char *host,
                    uint16_t port, const uint8_t *data, size_t len)
{
    if (!f)
        return -1;
    if (!f->caller || !key || !deliver || port == 0 || !host || !host[0] ||
        strlen(host) > QIX_UDPF_HOST_MAX) {
        f->st.drops++;
        return -1;
    }
    // TUN flows are matched by key, so the address is just a zeroed placeholder for the shared
    // signature.
    sockaddr_storage none = {};
    return own_send(f, UDPF_TUN_FD, &none, key, deliver, host, port, 0, data, len);
}

int qix_udpf_send_rev(qix_udpf *f, int fd, const sockaddr *src, socklen_t src_len, uint32_t map_id,
                      const uint8_t *data, size_t len)
{
    if (!f)
        return -1;
    sockaddr_storage ss;
    if (f->caller || fd < 0 || map_id == 0 || copy_src(src, src_len, &ss) < 0) {
        f->st.drops++;
        return -1;
    }
    return own_send(f, fd, &ss, nullptr, nullptr, nullptr, 0, map_id, data, len);
}

void qix_udpf_forget_v(qix_udpf *f, void *key)
{
    if (!f || !key)
        return;
    sockaddr_storage none = {};
    // One lookup is enough: own_send searches by key before it opens a flow, so a key has at most
    // one.
    if (udpf_flow *fl = find_src(f, UDPF_TUN_FD, &none, key))
        udpf_drop_flow(f, fl, QIX_UDPF_CLOSED);
}

void qix_udpf_forget_fd(qix_udpf *f, int fd)
{
    if (!f || fd < 0)
        return;
    // Replies go out through the flow's fd, so its flows have to be gone before the descriptor is
    // closed and its number is reused for another socket.
    for (auto &head : f->by_src) {
        udpf_flow *fl = head;
        while (fl) {
            udpf_flow *next = fl->src_next;
            if (fl->fd == fd)
                udpf_drop_flow(f, fl, QIX_UDPF_CLOSED);
            fl = next;
        }
    }
}

// ---- reverse maps -------------------------------------------------------------------------------

int qix_udpf_rev_add(qix_udpf *f, uint32_t map_id, const char *host, uint16_t port)
{
    if (!f || !f->caller || f->nrevs >= QIX_UDPF_REV_MAX || !host || !host[0] ||
        strlen(host) > QIX_UDPF_HOST_MAX)
        return -1;
    udpf_rev *r = &f->revs[f->nrevs++];
    r->id = map_id;
    snprintf(r->host, sizeof r->host, "%s", host);
    r->port = port;
    return 0;
}

void qix_udpf_rev_del(qix_udpf *f, uint32_t map_id)
{
    if (!f)
        return;
    for (int i = 0; i < f->nrevs; i++)
        if (f->revs[i].id == map_id) {
            // The last entry fills the gap: with three maps, removing index 0 moves index 2 there.
            // Lookups go by id, so the changed order does not matter.
            f->revs[i] = f->revs[--f->nrevs];
            break;
        }
    for (auto &head : f->by_id) {
        udpf_flow *fl = head;
        while (fl) {
            udpf_flow *next = fl->id_next;
            // Flows opened through the map hold their own copy of its id and would outlive the
            // entry, so they are closed here and the far end is told.
            if (!fl->own && fl->map_id == map_id)
                udpf_drop_flow(f, fl, QIX_UDPF_CLOSED);
            fl = next;
        }
    }
}

static const udpf_rev *rev_find(const qix_udpf *f, uint32_t map_id)
{
    for (int i = 0; i < f->nrevs; i++)
        if (f->revs[i].id == map_id)
            return &f->revs[i];
    return nullptr;
}

// ---- receiving ----------------------------------------------------------------------------------

static void deliver_own(qix_udpf *f, udpf_flow *fl, const uint8_t *data, size_t len)
{
    if (fl->fd == UDPF_TUN_FD) {
        fl->deliver(fl->vkey, data, len);
        return;
    }
    // Sending from the listening socket itself makes the reply come from the address the client
    // wrote to.
    if (qix_udp_send(fl->fd, data, len, reinterpret_cast<const sockaddr *>(&fl->src)) < 0)
        f->st.drops++;
}

static void frame_in(qix_udpf *f, const uint8_t *p, size_t n)
{
    qix_udpf_frame fr;
    if (qix_udpf_frame_parse(p, n, &fr) < 0 || fr.id == 0)
        return;
    f->st.frames_in++;
    f->st.bytes_in += fr.len;
    // The lookup comes before the parity test because replies arrive under ids this side numbered.
    // For a known flow the flags and any repeated target are ignored.
    if (udpf_flow *fl = udpf_find_id(f, fr.id)) {
        fl->last_ms = qix_mono_ms();
        if (fl->own)
            deliver_own(f, fl, fr.data, fr.len);
        else
            udpf_peer_deliver(f, fl, fr.data, fr.len);
        return;
    }
    // An unknown id of this side's parity belongs to a flow already dropped here, since the peer
    // may open just the other parity. The close makes the far end release its half as well.
    if (own_parity(f, fr.id) || ring_has(f, fr.id)) { // gone here, or never ours to know
        f->st.drops++;
        udpf_unit(f, QIX_UDPF_CLOSE, fr.id, QIX_UDPF_CLOSED);
        return;
    }
    if (f->caller) {
        // Without a map id there is no telling where the flow should go, as when a frame without a
        // target arrives for a flow no longer known. The close lets the opener start over with a
        // new id.
        if (fr.flags != QIX_UDPF_MAP) {
            udpf_unit(f, QIX_UDPF_CLOSE, fr.id, QIX_UDPF_CLOSED);
            return;
        }
        const udpf_rev *r = rev_find(f, fr.map_id);
        if (!r) {
            f->st.refusals++;
            udpf_unit(f, QIX_UDPF_CLOSE, fr.id, QIX_UDPF_REFUSED);
            return;
        }
        // The target comes from the map registered here; the frame names just the map's id, never
        // a host.
        udpf_peer_open(f, fr.id, r->host, r->port, r->id, fr.data, fr.len);
        return;
    }
    if (fr.flags != QIX_UDPF_TARGET || fr.port == 0) {
        udpf_unit(f, QIX_UDPF_CLOSE, fr.id, QIX_UDPF_CLOSED);
        return;
    }
    udpf_peer_open(f, fr.id, fr.host, fr.port, 0, fr.data, fr.len);
}

void qix_udpf_ws_input(qix_udpf *f, const uint8_t *frame, size_t len)
{
    if (f)
        frame_in(f, frame, len);
}

// caller is the side that writes the log, so the text describes what the opposite side refused.
static const char *refusal_text(int caller, uint8_t reason)
{
    if (reason == QIX_UDPF_REFUSED)
        return caller ? "not a published udp resource, refused" : "not a mapping there, refused";
    if (reason == QIX_UDPF_TOO_MANY)
        return "too many UDP flows, refused";
    return caller ? "failed" : "the target failed";
}

void qix_udpf_unit_input(qix_udpf *f, const uint8_t *unit, size_t len)
{
    // Five bytes are the kind and the id; the reason byte is optional and is checked separately
    // below.
    if (!f || len < 5)
        return;
    udpf_flow *fl = udpf_find_id(f, load32_le(unit + 1));
    if (!fl)
        return;
    if (unit[0] == QIX_UDPF_CONFIRM) {
        // Just the first confirm of an own flow counts. From then on build_frame leaves the target
        // out, and a repeated confirm is not reported again.
        if (fl->own && !fl->confirmed) {
            fl->confirmed = 1;
            if (f->io.u_answer)
                f->io.u_answer(f->call, fl->fd, 0);
        }
        return;
    }
    if (unit[0] != QIX_UDPF_CLOSE)
        return;
    // Reason 1 is an ordinary end, such as idling out, so it is neither counted as a refusal nor
    // reported. A close without a reason byte is handled the same way.
    if (len >= 6 && fl->own && unit[5] != QIX_UDPF_CLOSED) {
        f->st.refusals++;
        if (udpf_refuse_log_ok(f)) {
            if (f->caller)
                QIX_LOGW("udp: %s:%u: %s on the other side", fl->host, (unsigned)fl->port,
                         refusal_text(1, unit[5]));
            else
                QIX_LOGW("udp: reverse mapping %u: %s on the caller's side", fl->map_id,
                         refusal_text(0, unit[5]));
        }
        if (f->io.u_answer)
            f->io.u_answer(f->call, fl->fd, unit[5]);
    }
    // The far end has already let go of the flow, so no close goes back. This comes last because
    // the log and the answer above still read the flow.
    udpf_drop_flow(f, fl, 0);
}
