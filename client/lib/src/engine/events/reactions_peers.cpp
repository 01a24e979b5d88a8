// What the engine does when its peer table reports something: the modules hear of it first,
// then the application gets a typed event or a named JSON text written with the one JSON
// writer. The table's callbacks run inside its operations and must not remove the peer.
#include <cstdio>

#include "engine/core/engine.h"
#include "engine/cmd/jmembers.h"
#include "engine/peers/peers.h"

namespace {

// Carries what the peer table reports into the engine: each callback gets the engine back from its
// user pointer and then passes the report on. Connection reports go to the modules alone. Up, done
// and forward-state reports go to the modules first, and the last two may then become JSON.
// Changed, gone and refused reports only queue a typed event. A queued event holds mainly ids, and
// qix_events_refresh looks these up again before delivery, so the application sees the state of
// that moment; gone events carry their values from the start.
qix_engine *of(void *user) { return static_cast<qix_engine *>(user); }

// Takes over out and frees it on both paths, so callers must not use it afterwards. If a write
// into it failed, the event is dropped whole rather than sent as cut JSON.
void emit_members(qix_engine *e, const char *name, qix_out &out)
{
    if (!out.failed)
        qix_emit_json(e, name, out.data);
    qix_out_free(&out);
}

void peer_up(qix_peer *peer, qix_call *call, void *user)
{
    qix_engine *e = of(user);
    qix_mods_peer_up(e, peer, call);
    if (e->role == QIX_ROLE_LOCAL && qix_peer_tag(peer) == QIX_PEER_TAG_TEMP &&
        qix_peer_forward_used(peer) == 0)
        QIX_LOGI("%s: no -L/-D/-R given; the session stays open", qix_peer_name(peer));
}

void peer_done(qix_peer *peer, const char *reason, void *user)
{
    qix_engine *e = of(user);
    // The log and the JSON get an empty text for a null reason, while the modules are handed the
    // raw pointer and can still tell the two apart.
    const char *why = reason ? reason : "";
    if (e->role == QIX_ROLE_DAEMON)
        QIX_LOGW("%s: gave up (%s)", qix_peer_name(peer), why);
    qix_mods_peer_done(e, peer, reason);
    // Typed mode leaves here without queueing anything, and without an event callback nobody would
    // read the JSON, so it is not built.
    if (qix_events_typed(e) || !e->cbs.event)
        return;
    qix_out out = {};
    qix_jmembers m{&out};
    m.open();
    m.str("peer", qix_peer_name(peer));
    m.str("why", why);
    m.close();
    emit_members(e, "peer_done", out);
}

void peer_fwd(qix_peer *peer, int index, int up, const char *reason, void *user)
{
    qix_engine *e = of(user);
    qix_mods_peer_fwd(e, peer, index, up, reason);
    if (qix_events_typed(e)) {
        // Context, state and code stay zero here; qix_events_refresh fills them from the forward
        // when the event goes out.
        qix_event ev = {};
        ev.type = QIX_EV_FORWARD_STATE;
        ev.peer_id = qix_peer_id(peer);
        ev.forward_id = qix_peer_forward_id(peer, index);
        ev.text = reason ? reason : "";
        qix_ev_queue(e, &ev);
        return;
    }
    if (!e->cbs.event)
        return;
    char letter = 0, status[128];
    const char *text = nullptr;
    qix_out out = {};
    if (qix_peer_forward_info(peer, index, &letter, &text, nullptr, status, sizeof status)) {
        // The 4 extra bytes hold the dash, the letter, the space and the terminator: letter L with
        // text "8080:host:80" gives "-L 8080:host:80".
        char spec[QIX_FWD_TEXT_MAX + 4];
        snprintf(spec, sizeof spec, "-%c %s", letter, text ? text : "");
        qix_jmembers m{&out};
        m.open();
        m.str("peer", qix_peer_name(peer));
        m.str("spec", spec);
        m.boolean("up", up != 0);
        m.str("why", reason ? reason : "");
        m.close();
    } else {
        // When the forward's details cannot be read, the event still goes out, as an empty object
        // without even the peer's name.
        qix_out_printf(&out, "{}");
    }
    emit_members(e, "forward", out);
}

void peer_conn(qix_peer *peer, qix_call *call, uint64_t mapping, uint16_t port, const char *client,
               int64_t start, int64_t end, const qix_sublink_stats *stats, void *user)
{
    qix_mods_peer_conn(of(user), peer, call, mapping, port, client, start, end, stats);
}

void peer_refused(qix_peer *peer, uint64_t mapping, uint16_t port, const char *client,
                  const char *reason, int was_open, void *user)
{
    qix_mods_peer_refused(of(user), peer, mapping, port, client, reason, was_open);
}

void peer_opened(qix_peer *peer, uint64_t mapping, uint16_t port, const char *client, void *user)
{
    qix_mods_peer_opened(of(user), peer, mapping, port, client);
}

void peer_changed(qix_peer *peer, void *user)
{
    qix_event ev = {};
    ev.type = QIX_EV_PEER_CHANGED;
    ev.peer_id = qix_peer_id(peer);
    ev.text = qix_peer_last_why(peer);
    qix_ev_queue(of(user), &ev);
}

void peer_fwd_gone(qix_peer *peer, int index, void *user)
{
    qix_event ev = {};
    ev.type = QIX_EV_FORWARD_GONE;
    ev.peer_id = qix_peer_id(peer);
    ev.forward_id = qix_peer_forward_id(peer, index);
    qix_forward *f = qix_peer_forward_at(peer, index);
    // Has to be read now, because the refresh skips gone events; a forward that is not found gives
    // 0.
    ev.context = f ? f->ctx : 0;
    qix_ev_queue(of(user), &ev);
}

void peer_gone(qix_peer *peer, void *user)
{
    qix_event ev = {};
    ev.type = QIX_EV_PEER_GONE;
    ev.peer_id = qix_peer_id(peer);
    ev.context = qix_peer_ctx(peer);
    ev.number = qix_peer_number(peer);
    ev.code = 1;
    qix_ev_queue(of(user), &ev);
}

void peer_fwd_refused(qix_peer *peer, int index, void *user)
{
    qix_event ev = {};
    ev.type = QIX_EV_FORWARD_REFUSED;
    ev.peer_id = qix_peer_id(peer);
    ev.forward_id = qix_peer_forward_id(peer, index);
    qix_fwd_status st;
    // If the state cannot be read, the text keeps its zero value and the event is queued all the
    // same.
    if (qix_peer_forward_state(peer, index, &st) == 0)
        ev.text = st.refused_text;
    qix_ev_queue(of(user), &ev);
}

} // namespace

// Filled by position, so the order must match the struct. peer_changed and peer_gone share a
// signature, as do peer_fwd_gone and peer_fwd_refused: swapping either pair would still compile.
const qix_peers_cbs k_peers_cbs = {
    peer_up,      peer_done,     peer_fwd,  peer_conn,        peer_refused,
    peer_opened,  peer_changed,  peer_fwd_gone, peer_gone,    peer_fwd_refused,
};

// The peer's and forward's current context and state, just before a queued event goes out.
void qix_events_refresh(qix_engine *e, qix_event *ev)
{
    if (!e->peers || ev->type == QIX_EV_PEER_GONE || ev->type == QIX_EV_FORWARD_GONE)
        return;
    // Tested before the peer id because forward events carry both ids, and their context must be
    // the forward's, not the peer's.
    if (ev->forward_id) {
        int index = -1;
        qix_peer *p = qix_peers_fwd_find(e->peers, ev->forward_id, &index);
        qix_fwd_status st;
        // The forward may have gone since the event was queued; the event then keeps the values it
        // was queued with.
        if (!p || qix_peer_forward_state(p, index, &st) < 0)
            return;
        ev->context = st.ctx;
        if (ev->type == QIX_EV_FORWARD_STATE) {
            ev->state = st.state;
            ev->code = st.state == QIX_FWD_FAILED ? (int32_t)st.err_class : 0;
        }
    } else if (ev->peer_id) {
        qix_peer *p = qix_peers_by_id(e->peers, ev->peer_id);
        if (!p)
            return;
        ev->context = qix_peer_ctx(p);
        if (ev->type == QIX_EV_PEER_CHANGED) {
            uint32_t code = 0;
            int64_t ms = 0;
            ev->state = (uint32_t)qix_peer_state(p, &code, &ms);
            // The field has 32 bits, so a longer time is capped: 3000000000 ms becomes 2147483647.
            ev->ms = (int32_t)(ms > INT32_MAX ? INT32_MAX : ms);
        }
    }
}
