// The module "mappings": its record and slots. The executor (pmap.cpp) follows the platform's
// list on login, account changes, peer removals, "mappings_changed" and "mapping sync"; the
// public-port notices become events in every mode, and visits only for a hosted executor
// (hosted.cpp).
#include "mappings.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/cmd/jmembers.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "mappings_int.h"
#include "platform/json.h"
#include "platform/log.h"
#include "pmap.h"
#include "qix/call.h"
#include "tunnel/tunnel.h"

namespace {

// Connects the engine's module slots to one map_state per engine, which m_create stores and map_of
// fetches again. Most slots return early when that state is null. List work goes to the executor
// in pmap, which exists only in the daemon role, and quota and visit work goes to the hosted_
// functions. Platform events enter through m_event and connection notices through the peer_
// functions. Peer removal takes two steps: m_peer_removing marks the affected records, and
// m_peer_removed then opens them again.
constexpr uint32_t PLATFORM_TAG = QIX_PEER_TAG_PLATFORM;

// The address of "HOST:PORT" or "[V6]:PORT" without its port.
void addr_only(const char *from, char *out, size_t size)
{
    const char *end = nullptr;
    if (from[0] == '[' && (end = strchr(from, ']'))) {
        // The length leaves out both brackets: in "[ab]:80" the closing one is at index 3, so 3 -
        // 0 - 1 = 2 characters are copied from index 1.
        snprintf(out, size, "%.*s", (int)(end - from - 1), from + 1);
        return;
    }
    const char *colon = strrchr(from, ':');
    // The port is cut only when the first colon is also the last. "a:80" gives "a", while an
    // unbracketed text with several colons is copied whole, since its last group could be part of
    // the address.
    if (colon && strchr(from, ':') == colon)
        snprintf(out, size, "%.*s", (int)(colon - from), from);
    else
        snprintf(out, size, "%s", from);
}

int m_create(qix_engine *e, char *err, size_t err_len)
{
    map_state *s = new (std::nothrow) map_state();
    // The () zeroes the state first, so pmap stays null in every other role. The qix_pmap_ calls
    // made here accept null, which is why the slots pass it on unchecked.
    if (s && e->role == QIX_ROLE_DAEMON && !(s->pmap = qix_pmap_new(&e->node, e->peers, PLATFORM_TAG))) {
        delete s;
        s = nullptr;
    }
    if (!s) {
        snprintf(err, err_len, "no memory");
        return -1;
    }
    s->e = e;
    s->level = -1;
    qix_mod_set_state(e, &qix_mod_mappings, s);
    return 0;
}

void m_begin(qix_engine *e)
{
    if (map_state *s = map_of(e); s && map_hosted(s))
        hosted_begin(s);
}

int m_end(qix_engine *e, int phase)
{
    map_state *s = map_of(e);
    if (!s)
        return 0;
    // The hosted part ends each phase first, while the executor still exists. Phase 2 then frees
    // the executor and nulls the pointer, so a later slot, or the second free in m_destroy, finds
    // null and does nothing.
    int wait = hosted_end(s, phase);
    if (phase == 2) {
        qix_pmap_free(s->pmap);
        s->pmap = nullptr;
    }
    return wait;
}

void m_destroy(qix_engine *e)
{
    map_state *s = map_of(e);
    if (!s)
        return;
    // The budget is a member of s, so the node must let go of it before the delete or it would
    // keep a dangling pointer. A budget set by something else is left alone.
    if (e->node.budget == &s->budget)
        e->node.budget = nullptr;
    qix_pmap_free(s->pmap);
    hosted_free(s);
    delete s;
    qix_mod_set_state(e, &qix_mod_mappings, nullptr);
}

void m_login(qix_engine *e)
{
    map_state *s = map_of(e);
    if (!s)
        return;
    qix_pmap_sync(s->pmap);
    if (map_hosted(s))
        hosted_login(s);
}

void m_account(qix_engine *e, int)
{
    // With no account id left, a logged-in sync applies an empty list and every carried mapping
    // goes. Otherwise it asks for the first page, or notes a resync if a request is already in
    // flight.
    if (map_state *s = map_of(e))
        qix_pmap_sync(s->pmap);
}

int m_peer_removing(qix_engine *e, qix_peer *p)
{
    map_state *s = map_of(e);
    // Marks each carried record of p as lost and clears its peer pointer before the peer goes. The
    // result is 1 only when p carried at least one mapping.
    return s && qix_pmap_peer_gone(s->pmap, p) > 0 ? 1 : 0;
}

void m_peer_removed(qix_engine *e)
{
    if (map_state *s = map_of(e)) {
        // Reopening uses the last received list, so a lost mapping returns without waiting for a
        // reply. The sync after it then fetches the current list.
        qix_pmap_reopen(s->pmap);
        qix_pmap_sync(s->pmap);
    }
}

void m_peer_fwd(qix_engine *e, qix_peer *p, int index, int up, const char *reason)
{
    if (map_state *s = map_of(e))
        qix_pmap_on_forward(s->pmap, p, index, up, reason);
}

int m_sig_busy(qix_engine *e)
{
    map_state *s = map_of(e);
    return s ? hosted_busy(s) : 0;
}

void m_call_state(qix_engine *e, qix_call *call, int state, const char *)
{
    map_state *s = map_of(e);
    if (s && map_hosted(s))
        hosted_call_state(s, call, state);
}

// The data member of an event as JSON text ("{}" without one).
std::string data_text(const qix_json_doc *doc, int data)
{
    if (data < 0)
        return "{}";
    // The token's offsets cut the original text, so members this module doesn't know reach the
    // event unchanged.
    const qix_json_tok &t = doc->toks[data];
    return std::string(doc->text + t.start, t.end - t.start);
}

void m_event(qix_engine *e, const char *type, const qix_json_doc *doc, int data)
{
    map_state *s = map_of(e);
    if (!s)
        return;
    if (strcmp(type, "mappings_changed") == 0) {
        hosted_quota_now(s);
        qix_pmap_sync(s->pmap);
        qix_emit_json(e, "mappings_changed", "{}");
    } else if (strcmp(type, "quota") == 0 && data >= 0) {
        char state[24] = "";
        qix_json_get_str(doc, data, "state", state, sizeof state);
        // Any state other than the three named ones gets the last text. The choice affects the log
        // line alone, as the event carries the platform's own data.
        const char *what = strcmp(state, "warning") == 0     ? "80% of this month's traffic is used"
                           : strcmp(state, "exhausted") == 0 ? "this month's traffic is used up: relayed sessions are slow"
                           : strcmp(state, "no_public") == 0 ? "the subscription has ended"
                                                             : "traffic available again";
        QIX_LOGI("account quota: %s", what);
        hosted_quota_event(s);
        qix_emit_json(e, "quota", data_text(doc, data).c_str());
    } else if (strcmp(type, "public_moved") == 0 && data >= 0) {
        // These copies serve the log line only; the event below forwards the data as received.
        char id[24] = "", host[64] = "", from[64] = "";
        int64_t port = 0, from_port = 0;
        qix_json_get_str(doc, data, "mapping_id", id, sizeof id);
        qix_json_get_str(doc, data, "public_host", host, sizeof host);
        qix_json_get_str(doc, data, "from_host", from, sizeof from);
        qix_json_get_int(doc, data, "listen_port", 0, 65535, &port);
        qix_json_get_int(doc, data, "from_port", 0, 65535, &from_port);
        QIX_LOGW("public mapping #%s moved to %s:%d (its hosted service %s:%d was offline)", id,
                 host, (int)port, from, (int)from_port);
        qix_emit_json(e, "public_moved", data_text(doc, data).c_str());
    } else if (strcmp(type, "hosted_changed") == 0 && data >= 0 &&
               strcmp(qix_conf_get(&e->conf, "hosted_service", ""), "1") == 0) {
        qix_emit_json(e, "hosted_changed", data_text(doc, data).c_str());
    }
}

// The members every public-port notice's event begins with.
void notice_head(qix_jmembers &j, uint64_t mapping, uint16_t port, const char *client)
{
    char id[24];
    // The id travels as a string because many JSON readers hold numbers as doubles, which lose
    // exactness above 2^53. The object is left open for the caller to add members and close.
    snprintf(id, sizeof id, "%" PRIu64, mapping);
    j.open();
    j.str("mapping_id", id);
    j.num("port", port);
    j.str("from", client);
}

// The state of a hosted executor, with the notice's source address (without its port) in from;
// null in every other mode.
map_state *hosted_source(qix_engine *e, const char *client, char *from, size_t size)
{
    map_state *s = map_of(e);
    // On this path from is not written, so callers may read it only after a non-null result.
    if (!s || !map_hosted(s))
        return nullptr;
    addr_only(client, from, size);
    return s;
}

void peer_opened(qix_engine *e, qix_peer *, uint64_t mapping, uint16_t port, const char *client)
{
    // An opening emits no event of its own; it only reaches the hosted executor's visits.
    char from[80];
    if (map_state *s = hosted_source(e, client, from, sizeof from))
        hosted_opened(s, mapping, port, from);
}

void peer_refused(qix_engine *e, qix_peer *, uint64_t mapping, uint16_t port, const char *client,
                  const char *reason, int was_open)
{
    qix_out out = {};
    qix_jmembers j{&out};
    notice_head(j, mapping, port, client);
    j.str("reason", reason);
    j.close();
    // A failed buffer costs only the event: the refusal still reaches the hosted executor below.
    // The buffer is freed either way.
    if (!out.failed)
        qix_emit_json(e, "public_refused", out.data);
    qix_out_free(&out);
    char from[80];
    if (map_state *s = hosted_source(e, client, from, sizeof from))
        hosted_refused(s, mapping, port, from, reason, was_open);
}

void peer_conn(qix_engine *e, qix_peer *, qix_call *call, uint64_t mapping, uint16_t port,
               const char *client, int64_t start, int64_t end, const qix_sublink_stats *stats)
{
    qix_call_info info;
    // Without a call the zeroed info stands in, so path is null here and becomes "" below.
    memset(&info, 0, sizeof info);
    if (call)
        qix_call_info_get(call, &info);
    const char *path = info.path ? info.path : "";
    uint64_t in = stats ? stats->bytes_up : 0, out_b = stats ? stats->bytes_down : 0;
    // UINT32_MAX marks a time that was never measured and becomes -1, as do missing stats. A
    // measured 0 ms stays 0, so the two remain distinct.
    int conn_ms = stats && stats->ms_established != UINT32_MAX ? (int)stats->ms_established : -1;
    int fb_ms = stats && stats->ms_first_byte != UINT32_MAX ? (int)stats->ms_first_byte : -1;
    const char *result = stats && stats->reason ? stats->reason : "closed";
    // The JSON is built only when a callback will receive it. The hosted record below doesn't
    // depend on that.
    if (e->cbs.event) {
        qix_out out = {};
        qix_jmembers j{&out};
        notice_head(j, mapping, port, client);
        j.num("start", start);
        j.num("end", end);
        j.unum("in", in);
        j.unum("out", out_b);
        j.str("call_id", info.call_id);
        j.num("connect_ms", conn_ms);
        j.num("first_byte_ms", fb_ms);
        j.str("path", path);
        j.str("result", result);
        j.close();
        if (!out.failed)
            e->cbs.event(e->cbs.user, "public_conn", out.data);
        qix_out_free(&out);
    }
    char from[80];
    // The hosted executor gets the address without its port, while the event above keeps the
    // client text whole.
    if (map_state *s = hosted_source(e, client, from, sizeof from))
        hosted_conn(s, mapping, port, from, start, end, in, out_b, conn_ms, fb_ms, path, result);
}

} // namespace

map_state *map_of(qix_engine *e) { return static_cast<map_state *>(qix_mod_state(e, &qix_mod_mappings)); }
bool map_hosted(const map_state *s) { return s->e->node_cfg.hosted_exec != 0; }
bool map_stopping(const map_state *s) { return s->e->step > 0; }

qix_pmap *qix_mappings_pmap(qix_engine *e)
{
    map_state *s = map_of(e);
    return s ? s->pmap : nullptr;
}

void qix_mappings_sync(qix_engine *e)
{
    map_state *s = map_of(e);
    if (!s)
        return;
    hosted_quota_now(s);
    qix_pmap_sync(s->pmap);
}

// C++ requires these initialisers to follow the order in which qix_module declares its members, so
// a new slot must go in at its matching place. The extern declaration in mappings.h gives this
// const object external linkage.
const qix_module qix_mod_mappings = {
    .name = "mappings",
    .create = m_create,
    .begin = m_begin,
    .end = m_end,
    .destroy = m_destroy,
    .login = m_login,
    .event = m_event,
    .sig_busy = m_sig_busy,
    .account = m_account,
    .call_state = m_call_state,
    .peer_fwd = m_peer_fwd,
    .peer_opened = peer_opened,
    .peer_conn = peer_conn,
    .peer_refused = peer_refused,
    .peer_removing = m_peer_removing,
    .peer_removed = m_peer_removed,
};
