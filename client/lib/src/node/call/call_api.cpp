// The operations through which the engine and the modules read and use calls.
#include <cstdio>
#include <cstring>

#include "node/call/call.h"
#include "node/udp/udpf.h"
#include "platform/sys.h"

// ---- reading --------------------------------------------------------------------------------

int qix_call_state(const qix_call *call) { return call ? call->state : 0; }
int qix_call_auth(const qix_call *call) { return call ? call->auth : 0; }
uint64_t qix_call_grant_account(const qix_call *call) { return call ? call->grant_account : 0; }
uint64_t qix_call_peer(const qix_call *call) { return call ? call->callee : 0; }
qix_call *qix_node_calls(qix_node *node) { return node ? node->calls : nullptr; }
qix_call *qix_call_next(qix_call *call) { return call ? call->next : nullptr; }

// The direct path's check has gone unanswered for a while (a live path, however lossy, answers
// well within it), and the bound UDP relay carries the datagrams.
constexpr int64_t PATH_DOUBTED_MS = 1500;

// True while the direct path still counts as up but its check has been open for at least
// PATH_DOUBTED_MS. With check_started at 10000 and check_answered at 9000, this turns true at
// 11500; an answer at or after 10000 makes it false. Standby and light checks are left out, so
// their silence does not change the path shown.
static bool relay_carries(const qix_call *call)
{
    return call->relay_active && call->relay_bound && call->check_started && !call->standby_check &&
           !call->light_check && call->check_answered < call->check_started && qix_mono_ms() - call->check_started >= PATH_DOUBTED_MS;
}

// The order of the tests decides the answer: a direct call or one on the WebSocket relay is named
// before path_up is looked at. A path that is up but doubted falls through to the relay tests, and
// since relay_carries() needs relay_bound, it then reads "relay", not "relay (binding)".
const char *qix_call_path(const qix_call *call)
{
    if (!call)
        return "none";
    if (call->direct)
        return "direct";
    if (call->ws_mode)
        return "ws relay";
    if (call->path_up && !relay_carries(call))
        return "p2p";
    if (!call->relay_active)
        return "none";
    return call->relay_bound ? "relay" : "relay (binding)";
}

// Follows the same order as qix_call_path() but folds the relay kinds together: a UDP relay that
// is still binding already reads "Relayed". The udp_back case has to come before the general
// ws_mode ones, or its longer text would not be reached.
const char *qix_call_path_label(const qix_call *call)
{
    if (!call)
        return "none";
    if (call->direct)
        return "Direct";
    if (call->ws_mode && call->ws.udp_back)
        return "Relayed, back to UDP when idle";
    if (call->path_up)
        return call->ws_mode || relay_carries(call) ? "Relayed" : "P2P";
    return call->ws_mode || call->relay_active ? "Relayed" : "none";
}

// A session whose peer does not answer takes no new connection: it waits for the path found
// next (or the session that follows), rather than go down with this one; so does one about to
// move to the WebSocket relay (a move ends what AnLiu carries).
int qix_call_ready(const qix_call *call)
{
    return call && !call->ended && call->state == QIX_CALL_UP && call->tun &&
           qix_tunnel_is_ready(call->tun) && !qix_call_unanswered_ms(call) && !call->ws.opening;
}

// Returns 0 when the peer is not considered silent, otherwise the milliseconds of silence.
// qix_call_ready() and tunnel_usable() use the result as a yes or no, so 0 must not be returned
// for a silent peer.
int64_t qix_call_unanswered_ms(const qix_call *call)
{
    if (!call || call->ended)
        return 0;
    int64_t since = call->direct ? call->silent_since : call_peer_silent_since(call);
    // For a direct call the silence counts only while a path check is running and neither relay is
    // in use.
    if (!since || (call->direct && (!call->check_started || call->relay_active || call->ws_mode)))
        return 0;
    int64_t ms = qix_mono_ms() - since;
    // Silence that began in this very millisecond gives 0, which would read as an answering peer,
    // so it is raised to 1.
    return ms > 0 ? ms : 1;
}

// True once the node is logged in and its login count has passed the number held by the call:
// login_no 3 with logins 4 gives 1. While the node is logged out the answer is 0, as it is for
// direct calls.
int qix_call_forgotten(const qix_call *call)
{
    return call && !call->ended && !call->direct && call->node->logged_in && call->node->logins > call->login_no;
}

// Defaults are written before the call is looked at, so a null call still gives a readable result:
// path "none", an empty app, and -1 for times that are not known.
void qix_call_info_get(qix_call *call, qix_call_info *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    out->path = "none";
    out->app = "";
    out->up_secs = -1;
    out->srtt_ms = -1;
    out->rtt_age_ms = -1;
    if (!call)
        return;
    snprintf(out->call_id, sizeof out->call_id, "%s", call->id_text);
    out->caller = (uint32_t)call->caller;
    out->direct = (uint32_t)call->direct;
    out->state = (uint32_t)call->state;
    // The two ends keep the other's number in different fields: the calling side in callee, the
    // answering side in peer_number.
    out->peer = call->caller ? call->callee : call->peer_number;
    if (!call->direct)
        memcpy(out->peer_key, call->peer_key, sizeof out->peer_key);
    out->path = qix_call_path(call);
    // This follows path_up alone, so direct_up can be 1 while path says "relay", when the direct
    // path is doubted.
    if (call->path_up) {
        out->direct_addr = call->peer;
        out->direct_up = 1;
    }
    if (call->up_ms)
        out->up_secs = (qix_mono_ms() - call->up_ms) / 1000;
    out->bytes_sent = call->bytes_sent;
    out->bytes_recv = call->bytes_recv;
    anl_stats st;
    if (call->anl && anl_get_stats(call->anl, &st) == 0) {
        out->srtt_ms = (int32_t)st.srtt;
        // UINT32_MAX means there is no age to report and leaves the -1 in place. Other ages above
        // INT32_MAX are clamped, so 3000000000 becomes 2147483647 and not a negative number.
        if (st.rtt_age != UINT32_MAX)
            out->rtt_age_ms = st.rtt_age > INT32_MAX ? INT32_MAX : (int32_t)st.rtt_age;
        out->retrans = st.retrans;
    }
    out->sublinks = (uint32_t)qix_tunnel_count(call->tun);
    qix_udpf_stats us;
    qix_udpf_get_stats(call->udpf, &us);
    out->udp_flows = us.flows;
    out->udp_frames_out = us.frames_out;
    out->udp_frames_in = us.frames_in;
    out->udp_drops = us.drops;
    out->udp_long = us.long_frames;
    if (!call->caller) {
        // Points at the call's own desc, not at a copy, so it must not be used once the call is
        // gone.
        out->app = call->desc;
        out->hosted = (uint32_t)call->hosted;
    }
}

// ---- tunnel ---------------------------------------------------------------------------------

static int tunnel_usable(const qix_call *call)
{
    // Looser than qix_call_ready(): neither the call's state nor a pending move to the WebSocket
    // relay is tested here.
    return call && !call->ended && call->tun && qix_tunnel_is_ready(call->tun) && !qix_call_unanswered_ms(call);
}

int qix_call_open(qix_call *call, int fd, int local_socks, const char *host, uint16_t port)
{
    return qix_call_open_rated(call, fd, local_socks, host, port, 0, 0);
}

int qix_call_open_rated(qix_call *call, int fd, int local_socks, const char *host, uint16_t port,
                        uint32_t group, uint32_t rate)
{
    // On this return fd has not been handed to the tunnel, so it still belongs to the code that
    // passed it in.
    if (!tunnel_usable(call))
        return -1;
    return qix_tunnel_open_rated(call->tun, fd, local_socks, host, port, group, rate);
}

int qix_call_places(const qix_call *call, int *max)
{
    // Cleared first, so that a call that is not usable leaves 0 here along with the -1.
    if (max)
        *max = 0;
    return tunnel_usable(call) ? qix_tunnel_places(call->tun, max) : -1;
}

int qix_call_open_v(qix_call *call, const qix_tunnel_vops *ops, void *ctx, const char *host,
                    uint16_t port, qix_tunnel **tun)
{
    // Only the calling side may open this way, and the full readiness test applies, so a call
    // about to move to the WebSocket relay is refused too.
    if (!qix_call_ready(call) || !call->caller)
        return -1;
    // Set before the open is tried: tun is filled even when the open then fails, but is left
    // untouched by the return above.
    if (tun)
        *tun = call->tun;
    return qix_tunnel_open_v(call->tun, ops, ctx, host, port);
}

void qix_call_on_sublink_done(qix_call *call, qix_call_sublink_cb cb, void *arg)
{
    if (!call)
        return;
    // There is one callback per call; setting another replaces it.
    call->sublink_cb = cb;
    call->sublink_arg = arg;
}

int qix_call_group_count(qix_call *call, uint32_t group)
{
    return call ? qix_tunnel_group_count(call->tun, group) : 0;
}

int qix_call_group_reset(qix_call *call, uint32_t group, const char *reason)
{
    return call ? qix_tunnel_group_reset(call->tun, group, reason) : 0;
}

int qix_call_sub_reset(qix_call *call, uint32_t id, const char *reason)
{
    return call ? qix_tunnel_sub_reset(call->tun, id, reason) : 0;
}

// Gives the bytes counted since the last take and moves the marks up to the present totals. With u
// at 500 and usage_up at 300 it reports 200, and a second take without traffic reports 0. The
// marks move even when up or down is null, so bytes not collected then are not reported later.
int qix_call_usage_take(qix_call *call, uint64_t *up, uint64_t *down)
{
    uint64_t u = 0, d = 0;
    if (call)
        qix_tunnel_local_bytes(call->tun, &u, &d);
    // The differences must be taken before the marks move below. A total under its mark gives 0
    // instead of wrapping round, and a null call gives 0 as well.
    if (up)
        *up = call && u > call->usage_up ? u - call->usage_up : 0;
    if (down)
        *down = call && d > call->usage_down ? d - call->usage_down : 0;
    if (!call)
        return -1;
    // The mark only rises, so a total that has dropped is not counted again until it passes the
    // old mark.
    if (u > call->usage_up)
        call->usage_up = u;
    if (d > call->usage_down)
        call->usage_down = d;
    return 0;
}

int qix_call_app_send(qix_call *call, const uint8_t *data, size_t len)
{
    // Oversized data is refused whole, not cut. Unlike the opens above, this does not ask whether
    // the tunnel is ready or the peer is answering.
    if (!call || call->ended || !call->tun || len > QIX_CALL_APP_MAX)
        return -1;
    return qix_tunnel_unit_send(call->tun, QIX_TUN_UNIT_APP, data, len) < 0 ? -1 : 0;
}

// ---- diagnostics ----------------------------------------------------------------------------

static void dump_anl(const qix_call *call)
{
    anl_stats st;
    if (anl_get_stats(call->anl, &st) < 0)
        return;
    // Zeroed so that the stream fields print as 0 while there is no data stream; waitsnd shows -1
    // in that case.
    anl_stream_stats ss = {};
    if (call->data)
        anl_stream_get_stats(call->data, &ss);
    fprintf(stderr,
            "  anl: waitsnd=%d state=%d srtt=%u rto=%u min_rtt=%u cwnd=%u inflight=%u pace=%u bw=%u "
            "cc=%d retrans=%u tx=%llu rx=%llu authfail=%llu stale=%llu rcv_bytes=%u t_anl=%p | "
            "stream state=%d rmt_wnd=%u backlog=%u\n",
            call->data ? anl_stream_waitsnd(call->data) : -1, anl_state(call->anl), st.srtt, st.rto,
            st.min_rtt, st.cwnd, st.inflight, st.pace, st.bw, st.cc, st.retrans,
            (unsigned long long)st.tx, (unsigned long long)st.rx, (unsigned long long)st.authfail,
            (unsigned long long)st.stale, st.rcv_bytes, static_cast<void *>(call->anl_t),
            (int)ss.state, ss.rmt_wnd, ss.backlog);
}

void qix_node_dump(qix_node *node)
{
    if (!node)
        return;
    for (const qix_call *c = node->calls; c; c = c->next) {
        fprintf(stderr, "%lld call %s caller=%d state=%d path=%s\n", (long long)qix_mono_ms(),
                c->id_text, c->caller, c->state, qix_call_path(c));
        // A call without an AnLiu connection, such as one started on the WebSocket relay, gets no
        // transport line.
        if (c->anl)
            dump_anl(c);
        qix_tunnel_dump(c->tun);
    }
}
