// What the engine does on its thread when the node or its calls report something: the callee
// and the modules hear of logins, platform events and call states; sessions and media streams
// are entered in their tables; the reports become events for the application, typed (queued)
// or named JSON texts written with the one JSON writer.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/cmd/cmd.h"
#include "engine/core/engine.h"
#include "engine/cmd/jmembers.h"
#include "engine/pub/pub.h"
#include "engine/peers/peers.h"
#include "qix/call.h"

namespace {

constexpr size_t ENROLL_TEXT_MAX = 95;
constexpr size_t OFFLINE_TEXT_MAX = 119;
constexpr size_t PLATFORM_TYPE_MAX = 64;

qix_engine *of(void *arg) { return static_cast<qix_engine *>(arg); }

bool takes_events(const qix_engine *e) { return qix_events_typed(e) || e->cbs.event; }

// A JSON event built with the writer; dropped when memory ran out.
struct json_event {
    // The writer m keeps a pointer to out, so out must stay declared before it.
    qix_out out = {};
    qix_jmembers m{&out};
    json_event() { m.open(); }
    ~json_event() { qix_out_free(&out); }
    void emit(qix_engine *e, const char *name)
    {
        // Closes the object, so emit may be called once and no member may be added afterwards.
        m.close();
        if (!out.failed)
            qix_emit_json(e, name, out.data);
    }
};

// ---- login ----------------------------------------------------------------------------------

void on_login(qix_node *node, void *arg)
{
    qix_engine *e = of(arg);
    // The callee, the peer table and the modules hear of the login before the application's event
    // is queued or called, so their reaction to it has already begun by then.
    if (e->callee)
        qix_callee_on_login(e->callee);
    if (e->peers)
        qix_peers_on_login(e->peers);
    qix_mods_login(e);
    qix_account_info(e);
    if (qix_events_typed(e)) {
        qix_event ev = {};
        ev.type = QIX_EV_ONLINE;
        ev.number = node->account_id;
        qix_ev_queue(e, &ev);
    } else if (e->cbs.event) {
        json_event j;
        j.m.num("server", node->server_id);
        // Without an account the member is written as the number 0 and does not go through
        // dec_or_null.
        if (node->account_id)
            j.m.dec_or_null("account_id", node->account_id);
        else
            j.m.num("account_id", 0);
        j.emit(e, "online");
    }
}

// ---- sessions ---------------------------------------------------------------------------------

void peer_text(const qix_call_info &ci, char *buf, size_t size)
{
    // The number is preferred; a peer without one is shown by the fingerprint of its key as 16 hex
    // digits.
    if (ci.peer)
        snprintf(buf, size, "node %" PRIu64, ci.peer);
    else
        snprintf(buf, size, "key %016llx", (unsigned long long)qix_fp(ci.peer_key));
}

void session_event(qix_engine *e, uint32_t type, const qix_session_ent &s, int code,
                   const char *why)
{
    // The event borrows why from the caller, which is fine because qix_ev_queue copies the texts
    // before it returns.
    qix_event ev = {};
    ev.type = type;
    ev.session_id = s.id;
    ev.peer_id = s.peer_id;
    ev.context = s.context;
    ev.number = s.number;
    ev.direction = s.direction;
    ev.path = s.path;
    ev.code = code;
    ev.text = why;
    qix_ev_queue(e, &ev);
}

void session_up(qix_engine *e, qix_call *call, const qix_call_info &ci)
{
    if (!ci.caller)
        qix_pub_send(e, call); // a caller hears at once what it may reach
    // A call already in the table gets no second "up" event. The resources above are sent before
    // this check, so a repeated report sends them again.
    if (qix_session_of(e, call))
        return;
    qix_session_ent *s = qix_session_add(e, call);
    if (!s)
        return;
    // Calls that belong to no entry of the peer table are still reported, without a peer id or
    // context set here.
    if (qix_peer *p = qix_cmd_call_peer(e, call)) {
        s->peer_id = qix_peer_id(p);
        s->context = qix_peer_ctx(p);
    }
    s->number = ci.peer;
    // 1 when this side made the call, 0 when it was called.
    s->direction = ci.caller ? 1 : 0;
    s->path = (uint32_t)qix_path_code_of(ci.path);
    if (qix_events_typed(e)) {
        session_event(e, QIX_EV_SESSION_UP, *s, 0, nullptr);
    } else if (e->cbs.session) {
        uint32_t id = s->id;
        qix_out out = {};
        qix_session_info_out(e, call, &out);
        if (!out.failed)
            e->cbs.session(e->cbs.user, id, 1, out.data);
        qix_out_free(&out);
    }
}

// Media streams of the session, last first, then the session's end.
void session_closed(qix_engine *e, qix_call *call, const char *reason)
{
    qix_session_ent s;
    // The entry is copied out and removed first, and s is used from here on. A call that never
    // entered the table ends without an event, and a second end of the same call finds nothing.
    if (qix_session_remove(e, call, &s) < 0 || s.id == 0)
        return;
    for (;;) {
        uint32_t mid = 0;
        // The lock is held only for the search and released before the callback, so the
        // application can call the API from it. As the table may change meanwhile, each pass
        // searches afresh from the end: entries 3, 5 and 8 of this session, stored in that order,
        // close as 8, 5, 3.
        qix_api_lock(e);
        for (int i = e->media_count - 1; i >= 0 && !mid; i--)
            if (e->media[i].session == s.id)
                mid = e->media[i].id;
        qix_api_unlock(e);
        if (!mid)
            break;
        // Forgetting the stream before telling the application is what ends this loop, and it
        // means the id is already gone when the callback runs.
        qix_media_forget(e, mid);
        if (e->cbs.media_closed)
            e->cbs.media_closed(e->cbs.user, mid);
    }
    const char *why = reason && *reason ? reason : "closed";
    // The session belonged to a peer that is no longer in the table, so qix_end_code answers 1
    // whatever the reason. A session with a peer id also counts as removed once e->peers is null,
    // as it is after free_peers during shutdown.
    int removed = s.peer_id && (!e->peers || !qix_peers_by_id(e->peers, s.peer_id));
    if (qix_events_typed(e)) {
        session_event(e, QIX_EV_SESSION_CLOSED, s, qix_end_code(reason, removed), why);
    } else if (e->cbs.session) {
        json_event j;
        j.m.str("why", why);
        j.m.close();
        if (!j.out.failed)
            e->cbs.session(e->cbs.user, s.id, 0, j.out.data);
    }
}

void on_call_state(qix_node *, qix_call *call, int state, const char *reason, void *arg)
{
    qix_engine *e = of(arg);
    // Modules hear every state; the session table, the peer table and the log below only see calls
    // coming up or ending.
    qix_mods_call_state(e, call, state, reason);
    if (state != QIX_CALL_UP && state != QIX_CALL_ENDED)
        return;
    qix_call_info ci;
    // Read before the tables change, because the log lines at the end still need the call's
    // details after session_closed has dropped the entry.
    qix_engine_call_info(e, call, &ci);
    if (state == QIX_CALL_UP)
        session_up(e, call, ci);
    else
        session_closed(e, call, reason);
    // A nonzero answer means the peer table has dealt with the state, and the general log lines
    // below are left out.
    if (e->peers && qix_peers_on_call_state(e->peers, call, state, reason))
        return;
    // The longest text is "node " with 20 digits, 26 bytes with the terminator.
    char who[48];
    peer_text(ci, who, sizeof who);
    if (state == QIX_CALL_UP)
        QIX_LOGI("call %s: session with %s established (%s)", ci.call_id, who,
                 qix_engine_call_label(e, call));
    else
        QIX_LOGI("call %s: session with %s closed (%s; rtt %d ms, %u segments sent again)",
                 ci.call_id, who, reason && *reason ? reason : "closed", (int)ci.srtt_ms,
                 (unsigned)ci.retrans);
}

void on_resources(qix_node *, qix_call *call, const qix_json_doc *doc, int data, void *arg)
{
    qix_pub_heard(of(arg), call, doc, data);
}

void on_target_refused(qix_node *, qix_call *call, uint32_t sub, const char *target,
                       const char *why, void *arg)
{
    qix_engine *e = of(arg);
    // The table is taken off the engine before it is freed, and calls can still report after that,
    // so each handler that uses it has to check for null.
    if (e->peers)
        qix_peers_target_why(e->peers, call, sub, target, why);
}

void on_reverse_closed(qix_node *, qix_call *call, uint32_t listen_id, const char *reason,
                       void *arg)
{
    qix_engine *e = of(arg);
    if (e->peers)
        qix_peers_reverse_closed(e->peers, call, listen_id, reason);
}

// ---- platform events, enrolment, the link -----------------------------------------------------

bool event_type_ok(const char *type)
{
    // Accepts 1 to 64 characters from a-z, 0-9 and underscore: "call_2" passes, while "Call",
    // "a.b", an empty type and null do not.
    size_t n = type ? strlen(type) : 0;
    if (n < 1 || n > PLATFORM_TYPE_MAX)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!((type[i] >= 'a' && type[i] <= 'z') || (type[i] >= '0' && type[i] <= '9') || type[i] == '_'))
            return false;
    return true;
}

void on_event(qix_node *, const char *type, const qix_json_doc *doc, int data, void *arg)
{
    qix_engine *e = of(arg);
    // The modules get the event before the filter, so a type the application never sees still
    // reaches them.
    qix_mods_event(e, type, doc, data);
    if (!takes_events(e) || !event_type_ok(type))
        return;
    // The token's own text, whole: the document was parsed strictly, so it is valid JSON.
    const char *text = "null";
    size_t len = 4;
    if (doc && data >= 0 && data < doc->ntok) {
        // A string token's bounds leave out its quotes, so they are widened by one on each side.
        // For abc at start 10 and end 13, the text begins at 9 and has length 5, giving "abc" with
        // its quotes. Other tokens are taken as they stand, and a missing token becomes null.
        const qix_json_tok &t = doc->toks[data];
        bool s = t.type == QIX_JSON_STR;
        text = doc->text + t.start - (s ? 1 : 0);
        len = t.end - t.start + (s ? 2 : 0);
    }
    // The token is a slice in the middle of the document, while the event queue copies texts with
    // strdup and needs a terminated string. Hence this copy, which is freed at the end on both
    // paths.
    qix_out raw = {};
    qix_out_write(&raw, text, len);
    if (qix_events_typed(e)) {
        qix_event ev = {};
        ev.type = QIX_EV_PLATFORM;
        ev.name = type;
        ev.json = raw.data;
        if (!raw.failed)
            qix_ev_queue(e, &ev);
    } else if (!raw.failed) {
        json_event j;
        j.m.str("type", type);
        // Inserted as JSON, not as a quoted string, so the application gets the data as a nested
        // value.
        j.m.raw("data", raw.data, raw.len);
        j.emit(e, "platform");
    }
    qix_out_free(&raw);
}

void on_enrolled(qix_node *, uint64_t number, void *arg)
{
    qix_engine *e = of(arg);
    char err[256];
    // When the change to a node fails, the error is only logged here and the handler ends.
    if (qix_become_node(e, number, nullptr, err, sizeof err) < 0) {
        QIX_LOGE("enrolled: %s", err);
        return;
    }
    QIX_LOGI("enrolled: number %" PRIu64 ", default password in %s (show)", number,
             e->node_json_path);
}

void on_enroll_failed(qix_node *, const char *error, const char *reason, int retry_s, void *arg)
{
    qix_engine *e = of(arg);
    const char *err_text = error ? error : "";
    const char *why = reason ? reason : "";
    if (qix_events_typed(e)) {
        char text[ENROLL_TEXT_MAX + 1];
        // The typed event has one text for both parts: "denied" and "bad serial" become "denied:
        // bad serial", and without a reason the colon is left out. snprintf cuts the result at 95
        // characters. The JSON form keeps the parts separate and whole.
        snprintf(text, sizeof text, "%s%s%s", err_text, *why ? ": " : "", why);
        qix_event ev = {};
        ev.type = QIX_EV_ENROLL_FAILED;
        // The typed event counts in milliseconds and the JSON member in seconds: a retry_s of 30
        // gives 30000 here and 30 there.
        ev.ms = retry_s * 1000;
        ev.text = text;
        qix_ev_queue(e, &ev);
    } else if (e->cbs.event) {
        json_event j;
        j.m.str("error", err_text);
        j.m.str("reason", why);
        j.m.num("retry_in", retry_s);
        j.emit(e, "enroll_failed");
    }
}

void on_offline(qix_node *, const char *reason, void *arg)
{
    qix_engine *e = of(arg);
    char why[OFFLINE_TEXT_MAX + 1];
    size_t n = 0;
    // Quotes, backslashes and control characters are dropped, so a"b becomes ab. The limit of 119
    // counts the bytes kept, not those read, and bytes from 0x80 up pass, so UTF-8 text survives
    // unless the limit cuts it. Both event forms get this cleaned text.
    for (const char *p = reason ? reason : ""; *p && n < OFFLINE_TEXT_MAX; p++)
        if (*p != '"' && *p != '\\' && (unsigned char)*p >= 0x20 && *p != 0x7f)
            why[n++] = *p;
    why[n] = 0;
    if (qix_events_typed(e)) {
        qix_ev_simple(e, QIX_EV_OFFLINE, why);
    } else if (e->cbs.event) {
        json_event j;
        j.m.str("why", why);
        j.emit(e, "offline");
    }
}

void on_net_change(qix_node *, const char *reason, void *arg)
{
    qix_engine *e = of(arg);
    // "lan" covers the networks this computer has now: a network gained since the last reading
    // is published at once, not when the table ages out.
    qix_policy_refresh(&e->policy);
    if (e->callee)
        qix_policy_refresh(&e->callee->policy);
    if (e->peers)
        qix_peers_net_changed(e->peers);
    if (qix_events_typed(e)) {
        qix_ev_simple(e, QIX_EV_NETWORK, reason ? reason : "");
    } else if (e->cbs.event) {
        json_event j;
        j.m.str("why", reason ? reason : "");
        j.emit(e, "network");
    }
}

// ---- application data and media streams -------------------------------------------------------

void on_app_data(qix_node *, qix_call *call, const uint8_t *data, size_t len, void *arg)
{
    qix_engine *e = of(arg);
    // Typed events wait in a queue while data is handed over directly. Flushing first lets the
    // application hear that the session is up before its first data arrives. The id is looked up
    // afterwards because the callbacks may have changed the session table.
    qix_events_flush(e);
    uint32_t id = qix_session_of(e, call);
    if (id && e->cbs.app_data)
        e->cbs.app_data(e->cbs.user, id, data, len);
}

int on_media_open(qix_node *, qix_call *call, uint32_t stream, uint32_t kind, void *arg)
{
    qix_engine *e = of(arg);
    // As for application data: the queued "session up" has to reach the application before a
    // stream of that session does.
    qix_events_flush(e);
    uint32_t sid = qix_session_of(e, call);
    if (!sid || !e->cbs.media_open)
        return 0;
    // The stream is entered before the application is asked, so its id is already valid inside the
    // media_open callback.
    uint32_t mid = qix_media_add(e, sid, call, stream);
    if (!mid)
        return 0;
    if (e->cbs.media_open(e->cbs.user, sid, mid, kind)) {
        qix_media_ent m;
        // The application accepted, but it may have closed the stream from within the callback.
        // Only a stream still in the table is accepted (1); otherwise the answer is a refusal (0).
        return qix_media_find(e, mid, &m) == 0 ? 1 : 0;
    }
    // A refused stream is forgotten without a media_closed callback, as the application never took
    // it.
    qix_media_forget(e, mid);
    return 0;
}

void on_media_frame(qix_node *, qix_call *call, uint32_t stream, const uint8_t *data, size_t len,
                    uint32_t frame, int key, uint32_t skipped, void *arg)
{
    qix_engine *e = of(arg);
    qix_media_ent m;
    // Frames of a stream that is not in the table, such as one refused or already forgotten, are
    // dropped.
    if (qix_media_by_stream(e, call, stream, &m) == 0 && e->cbs.media_frame)
        e->cbs.media_frame(e->cbs.user, m.id, data, len, frame, (uint32_t)key, skipped);
}

void on_media_closed(qix_node *, qix_call *call, uint32_t stream, void *arg)
{
    qix_engine *e = of(arg);
    qix_media_ent m;
    // A stream already forgotten, for instance by session_closed, is not reported a second time.
    if (qix_media_by_stream(e, call, stream, &m) < 0)
        return;
    qix_media_forget(e, m.id);
    if (e->cbs.media_closed)
        e->cbs.media_closed(e->cbs.user, m.id);
}

int sig_busy(qix_node *, void *arg) { return qix_mods_sig_busy(of(arg)); }

// ---- node hooks -------------------------------------------------------------------------------

void on_account_cert(qix_node *node, void *arg)
{
    qix_engine *e = of(arg);
    // A certificate larger than the engine's buffer is not cut: nothing is copied and the length
    // becomes 0.
    size_t n = node->acct_cert_len <= sizeof e->acct_cert ? node->acct_cert_len : 0;
    memcpy(e->acct_cert, node->acct_cert, n);
    e->acct_cert_len = (uint32_t)n;
    qix_save_account_cert(e);
}

void on_account_lost(qix_node *, void *arg)
{
    qix_engine *e = of(arg);
    if (e->acct_cert_path)
        remove(e->acct_cert_path);
    qix_ev_account(e);
}

void on_udp_ready(qix_node *, void *arg)
{
    qix_engine *e = of(arg);
    // The same entry point as after a login, so the peer table can be told more than once while
    // the engine is logged in.
    if (e->peers)
        qix_peers_on_login(e->peers);
}

void on_paired(qix_node *, uint64_t number, const uint8_t key[32], void *arg)
{
    qix_engine *e = of(arg);
    if (e->peers)
        qix_peers_on_paired(e->peers, number, key);
}

} // namespace

// The entries are matched to the fields of qix_node_cbs by position alone. on_net_change and
// on_offline have the same signature, so swapping them would compile and send each report to the
// wrong handler.
const qix_node_cbs k_node_cbs = {
    on_login,      on_call_state,  on_paired,      on_event,        on_enrolled,
    on_app_data,   on_media_open,  on_media_frame, on_media_closed, sig_busy,
    on_resources,  on_net_change,  on_enroll_failed, on_offline,     on_target_refused,
    on_reverse_closed,
};

void qix_engine_hooks(qix_engine *e)
{
    // These three hooks are set on the node one by one, apart from the table above. Each carries
    // the engine as its argument, which of() casts back, so the engine must outlive the node's use
    // of them.
    e->node.acct_cert_hook = qix_node_hook{on_account_cert, e};
    e->node.account_lost = qix_node_hook{on_account_lost, e};
    e->node.udp_ready = qix_node_hook{on_udp_ready, e};
}

