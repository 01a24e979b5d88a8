// The tunnel's table: the only way the tunnel reaches its call. Units go out on AnLiu's default
// stream (control) and the tag-1 stream (data); what comes back up is the call's to handle.
#include "node/call/call.h"
#include "node/media/media.h"
#include "node/udp/udpf.h"
#include "platform/log.h"

// AnLiu: the data stream's segments still waiting to be sent, and what waits for that stream. Those in
// flight are not counted: the stream's window bounds them already, and counting them as well
// would hold a connection to 1 MiB per round trip, far below a long fast path.
// On the WebSocket relay: what waits for the relay, and while a media stream is open eight times
// that and the media's queue, so that the tunnel gives way to media. The media layer outlives
// its streams: once they are closed the tunnel has the relay to itself again.
static size_t backlog(qix_call *call)
{
    if (call->ws_mode) {
        size_t b = call_wsr_backlog(call);
        return qix_media_count(call->media) > 0 ? (b + (size_t)qix_media_ws_queued(call->media)) * 8 : b;
    }
    int queued = call->data ? anl_stream_queued(call->data) : 0;
    return (size_t)(queued > 0 ? queued : 0) * QIX_CALL_MTU + call_pending_bytes(call);
}

static void ready(qix_call *call) { call_up(call); }

static void control(qix_call *call, const qix_json_doc *doc)
{
    if (!call->ended)
        call_ctl_input(call, doc);
}

static void broken(qix_call *call, const char *reason)
{
    QIX_LOGW("call %s: tunnel %s", call->id_text, reason);
    if (!call->ended)
        call_end(call, "error");
}

static void unit(qix_call *call, int type, const uint8_t *payload, size_t len)
{
    qix_node *node = call->node;
    if (call->ended)
        return;
    if (type == QIX_TUN_UNIT_APP && node->cbs.on_app_data)
        node->cbs.on_app_data(node, call, payload, len, node->cbs_arg);
    else if (type == QIX_TUN_UNIT_MEDIA)
        qix_media_unit_input(call_media(call), payload, len);
    else if (type == QIX_TUN_UNIT_UDP)
        qix_udpf_unit_input(call_udpf(call), payload, len);
}

// Only calls opened by a hosted grant restrict targets beyond the policy.
static int target_ok(qix_call *call, const char *host, uint16_t port, qix_tunnel *t)
{
    (void)t;
    return call_target_ok(call, host, port);
}

static void sublink_done(qix_call *call, uint32_t id, const qix_sublink_stats *stats)
{
    call_rev_queue_kick(call); // its place may go to a client of a reverse mapping port
    if (call->sublink_cb)
        call->sublink_cb(call, id, stats, call->sublink_arg);
}

static int silent(qix_call *call) { return qix_call_unanswered_ms(call) > 0; }

const tun_io call_tun_io = {call_write_ctrl, call_write_data, backlog, ready, control,
                            broken, unit, target_ok, sublink_done, silent};
