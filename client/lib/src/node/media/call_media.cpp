// Media streams in the call: the media layer's table and the operations of the engine.
#include "node/call/call.h"
#include "node/media/media.h"

// ---- the media layer's table ----------------------------------------------------------------------

static int unit(qix_call *call, const uint8_t *u, size_t len)
{
    return qix_tunnel_unit_send(call->tun, QIX_TUN_UNIT_MEDIA, u, len);
}

static int ws_write(qix_call *call, const uint8_t *chunk, size_t len)
{
    return call_wsr_unit(call, QIX_WS_UNIT_MEDIA, chunk, len);
}

static void ws_backlog(qix_call *call, uint64_t *backlog, uint64_t *total)
{
    *backlog = call_wsr_backlog(call);
    *total = call->ws.out_total;
}

// With no handler set the answer is 0, which qix_media_poll takes as a refusal, so the peer's
// stream is closed.
static int open(qix_call *call, uint32_t stream, uint32_t kind)
{
    qix_node *node = call->node;
    return node->cbs.on_media_open ? node->cbs.on_media_open(node, call, stream, kind, node->cbs_arg) : 0;
}

static void frame(qix_call *call, uint32_t stream, const uint8_t *data, size_t len, uint32_t no, int key,
                  uint32_t skipped)
{
    qix_node *node = call->node;
    // Counted before the handler test, so the total also includes frames that no handler takes.
    call->bytes_recv += len;
    if (node->cbs.on_media_frame)
        node->cbs.on_media_frame(node, call, stream, data, len, no, key, skipped, node->cbs_arg);
}

static void closed(qix_call *call, uint32_t stream)
{
    qix_node *node = call->node;
    if (node->cbs.on_media_closed)
        node->cbs.on_media_closed(node, call, stream, node->cbs_arg);
}

// The media layer asks this after its callbacks, since a handler may have ended the call; nonzero
// makes qix_media_poll and qix_media_drain stop with -1.
static int ended(qix_call *call) { return call->ended; }

// The entries are matched by position. unit and ws_write have the same signature, so swapping them
// would still compile.
static const media_io call_media_io = {unit, ws_write, ws_backlog, call_kick, open, frame, closed, ended};

qix_media *call_media(qix_call *call)
{
    // The layer is made on first use, and whether call->anl is set at that moment decides if it is
    // built with an AnLiu connection or for the relay. An ended call gets no new layer, but an
    // existing one is still returned.
    if (!call->media && (call->anl || (call->ws_mode && call->tun)) && !call->ended)
        call->media = qix_media_new(call->node->loop, call->anl, call->caller, &call_media_io, call);
    return call->media;
}

// ---- operations -----------------------------------------------------------------------------------

uint32_t qix_call_media_open(qix_call *call, const qix_media_stream_desc *desc, int *err)
{
    // Stays -3 when the call is null, ended or not up, or has no media layer; otherwise
    // qix_media_open_stream overwrites it.
    int e = -3;
    uint32_t id = 0;
    if (call && !call->ended && call->state == QIX_CALL_UP && call_media(call))
        id = qix_media_open_stream(call->media, desc, &e);
    if (err)
        *err = id ? 0 : e;
    return id;
}

// Gives -3 for a null or ended call and -2 when no stream was ever opened or accepted; unlike
// call_media it does not create the layer.
static int usable(const qix_call *call)
{
    if (!call || call->ended)
        return -3;
    return call->media ? 0 : -2;
}

int qix_call_media_send(qix_call *call, uint32_t stream, uint32_t flags, const uint8_t *data, size_t len,
                        int64_t capture_ms)
{
    int r = usable(call);
    // A frame dropped over AnLiu for its age or while waiting for a key also returns 0, so
    // bytes_sent counts what was accepted, not what was sent.
    if (r == 0 && (r = qix_media_send_frame(call->media, stream, flags, data, len, capture_ms)) == 0)
        call->bytes_sent += len;
    return r;
}

int qix_call_media_get_stats(qix_call *call, uint32_t stream, qix_media_stats *out)
{
    int r = usable(call);
    return r ? r : qix_media_stream_stats(call->media, stream, out);
}

int qix_call_media_close(qix_call *call, uint32_t stream)
{
    int r = usable(call);
    return r ? r : qix_media_close_stream(call->media, stream);
}
