// The resources this engine publishes: the fixed ones of qix.conf and those added at run time
// (kept in local.json). The list decides what callers may reach: every change rebuilds the
// access policies from it, closes reverse mappings no longer allowed, tells the connected
// callers and saves the changeable part. A change that does not fit is undone whole.
//
// The resources message a caller gets must fit one control message with room to spare, so the
// list is held to PUB_MESSAGE_MAX bytes of message: at load, a resource that would push it over
// is left out with a warning (fixed ones too); at run time such a change is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "engine/pub/pub.h"
#include "platform/json.h"
#include "platform/text.h"
#include "qix/call.h"

namespace {

// Token budget for one stored list. A text that needs more fails to parse, and qix_pub_read
// returns -1 for the whole of it.
constexpr int SAVED_TOKENS = 516;

// The list's resources message in out; 0, or -1 when it cannot be written or is too long.
int list_message(const qix_res *list, int count, qix_out *out)
{
    // The limit is inclusive: a len of exactly 12000 passes and 12001 does not.
    qix_res_json(out, list, count);
    return out->failed || out->len > QIX_PUB_MESSAGE_MAX ? -1 : 0;
}

// Measures by writing the whole message and throwing it away, so the answer always agrees with
// what qix_res_json would send. A write that fails counts as not fitting.
bool fits(const qix_res *list, int count)
{
    qix_out out = {};
    bool ok = list_message(list, count, &out) == 0;
    qix_out_free(&out);
    return ok;
}

// Exact, case-sensitive match. The index holds only until the list next changes, because
// qix_pub_remove closes gaps by moving entries down.
int find(const qix_engine *e, const char *name)
{
    for (int i = 0; i < e->pub_count; i++)
        if (strcmp(e->pub[i].name, name) == 0)
            return i;
    return -1;
}

// Appends r at load; a name taken, a full list or a message over the limit leaves it out.
void load_one(qix_engine *e, const qix_res &r, const char *from)
{
    // The full-list test must come before the write below, which uses the slot at pub_count.
    const char *why = find(e, r.name) >= 0   ? "qix.conf has one of that name"
                      : e->pub_count >= QIX_RES_LIST_MAX ? "too many"
                                                         : nullptr;
    if (!why) {
        // The candidate goes into the slot just past the end and is counted only once it fits, so
        // a refusal needs no undo. With 5 entries it lands at index 5, and fits measures 6.
        e->pub[e->pub_count] = r;
        if (fits(e->pub, e->pub_count + 1)) {
            e->pub_count++;
            return;
        }
        why = "the list would be too long: descriptions take room";
    }
    QIX_LOGW("resources: %s of %s left out (%s)", r.name, from, why);
}

// Runs after the qix.conf lines are in, so a fixed resource wins both the name and the room. A
// text that does not read gives -1, the loop is skipped, and the engine starts with the fixed ones
// alone.
void load_saved(qix_engine *e)
{
    const char *text = e->local.resources;
    if (!text || (e->flags & QIX_OPT_NO_SAVED_OBJECTS))
        return;
    qix_res *list = static_cast<qix_res *>(malloc(sizeof(qix_res) * QIX_RES_LIST_MAX));
    int n = list ? qix_pub_read(text, list) : -1;
    for (int i = 0; i < n; i++) {
        // save() keeps only entries with this flag, so without it the next write would drop what
        // was just loaded.
        list[i].save = 1;
        load_one(e, list[i], "local.json");
    }
    free(list);
}

// Fills the engine's own policy and, when there is a callee, that one too. The first may already
// hold the new rules when the second fails, so whoever puts an old list back must call this again.
int rebuild(qix_engine *e)
{
    if (qix_res_rules(&e->policy, e->pub, e->pub_count) < 0 ||
        (e->callee && qix_res_rules(&e->callee->policy, e->pub, e->pub_count) < 0)) {
        QIX_LOGE("resources: a target does not fit the policy table");
        return -1;
    }
    // Comes after both policies are built, since the recheck has to judge open mappings by the new
    // rules.
    if (e->node_up)
        qix_node_reverse_recheck(&e->node);
    return 0;
}

void push(qix_engine *e)
{
    // Only calls that the other side started and that are up get the list. One failed send is
    // logged in qix_pub_send and does not stop the rest.
    for (qix_call *c = qix_engine_call_first(e); c; c = qix_engine_call_next(e, c)) {
        qix_call_info info;
        qix_engine_call_info(e, c, &info);
        if (!info.caller && info.state == QIX_CALL_UP)
            qix_pub_send(e, c);
    }
}

// The changeable part of the list into local.json; 0, or -9 with the message. A change of what
// is not saved (a resource for this run only) writes nothing, unless an earlier write failed.
int save(qix_engine *e, char *err, size_t len)
{
    qix_res *keep = static_cast<qix_res *>(malloc(sizeof(qix_res) * QIX_RES_LIST_MAX));
    int n = 0;
    for (int i = 0; keep && i < e->pub_count; i++)
        if (e->pub[i].save && !e->pub[i].fixed)
            keep[n++] = e->pub[i];
    qix_out text = {};
    // With nothing to keep, text stays empty and the stored pointer becomes null below, rather
    // than holding an empty array.
    if (keep && n)
        qix_res_json(&text, keep, n);
    free(keep);
    int r = -1;
    const char *was = e->local.resources;
    // Unchanged means the same text as stored, or no stored text when n is 0. Adding a run-only
    // resource beside two saved ones gives the same text, so the file is left alone.
    if (keep && !text.failed && !e->local.write_failed &&
        (n ? was && strcmp(was, text.data) == 0 : !was)) {
        r = 0;
    } else if (keep && !text.failed) {
        // The buffer of text moves to e->local.resources, and text is reset so that qix_out_free
        // below does not free it as well. The new text stays in memory even if the write fails,
        // ready for a later attempt.
        free(e->local.resources);
        e->local.resources = n ? text.data : nullptr;
        text = {};
        r = qix_local_save(&e->local);
    }
    qix_out_free(&text);
    // No rollback here: the policies and the callers already have the new list, and only the file
    // lags behind.
    if (r < 0) {
        qix_engine_fail(err, len, "in effect now, but cannot write %s yet", e->local.path);
        return QIX_EUNSAVED;
    }
    return 0;
}

// The common tail of put and remove; old holds the list before the change.
int change(qix_engine *e, const qix_res *old, int old_count, char *err, size_t len)
{
    if (rebuild(e) < 0) {
        // The list goes back first, then the policies are built from it again, because the failed
        // attempt may have changed one of them. Callers have heard nothing yet.
        memcpy(e->pub, old, sizeof(qix_res) * (size_t)old_count);
        e->pub_count = old_count;
        rebuild(e);
        qix_engine_fail(err, len, "too many targets for the policy table");
        return QIX_ENOTMADE;
    }
    // Sent only once the policies accept the list, so callers are not told of a resource that was
    // then undone.
    push(e);
    if (e->flags & QIX_OPT_NO_SAVED_OBJECTS)
        return 0;
    return save(e, err, len);
}

// Null when the engine has no peers or the call is not the session of one.
qix_peer *peer_of(qix_engine *e, qix_call *call)
{
    for (qix_peer *p = e->peers ? qix_peers_first(e->peers) : nullptr; p; p = qix_peer_next(p))
        if (qix_peer_call(p) == call)
            return p;
    return nullptr;
}

// A peer's list, read and written again in canonical form: kept with the peer whose session
// this call is, logged and given to the application with the call's session.
void told(qix_engine *e, qix_call *call, const char *text, int count)
{
    qix_peer *peer = peer_of(e, call);
    char who[48];
    // Without a peer entry the list is not kept. The log then names the caller by node number, or
    // by key fingerprint when that number is 0.
    if (peer) {
        qix_peer_resources_set(peer, text);
        snprintf(who, sizeof who, "%s", qix_peer_name(peer));
    } else {
        qix_call_info info;
        qix_engine_call_info(e, call, &info);
        if (info.peer)
            snprintf(who, sizeof who, "node %llu", (unsigned long long)info.peer);
        else
            snprintf(who, sizeof who, "key %016llx", (unsigned long long)qix_fp(info.peer_key));
    }
    QIX_LOGI("%s: %d resource%s published", who, count, count == 1 ? "" : "s");
    uint32_t session = qix_session_of(e, call);
    // A typed event carries only the ids, not the list. The callback gets the whole list in its
    // JSON.
    if (qix_events_typed(e)) {
        qix_event ev = {};
        ev.type = QIX_EV_RESOURCES;
        ev.session_id = session;
        ev.peer_id = peer ? qix_peer_id(peer) : 0;
        qix_ev_queue(e, &ev);
    } else if (e->cbs.event) {
        qix_out ev = {};
        // text goes in unquoted because it is already a JSON array, as in
        // {"session":7,"resources":[...]}. The string is freed right after the callback returns.
        qix_out_printf(&ev, "{\"session\":%u,\"resources\":%s}", session, text);
        if (!ev.failed)
            e->cbs.event(e->cbs.user, "resources", ev.data);
        qix_out_free(&ev);
    }
}

qix_res *copy_list(const qix_engine *e)
{
    // Room for a full list even when there is nothing to copy, so null means no memory and never
    // an empty list. The caller frees it.
    qix_res *c = static_cast<qix_res *>(malloc(sizeof(qix_res) * QIX_RES_LIST_MAX));
    size_t n = e->pub_count > 0 ? (size_t)e->pub_count : 0;
    if (n > QIX_RES_LIST_MAX)
        n = QIX_RES_LIST_MAX;
    if (c && n)
        memcpy(c, e->pub, sizeof(qix_res) * n);
    return c;
}

} // namespace

// Running out of memory also gives -1, the same as a text that does not parse.
int qix_pub_read(const char *text, qix_res *list)
{
    auto *toks = static_cast<qix_json_tok *>(malloc(sizeof(qix_json_tok) * SAVED_TOKENS));
    qix_json_doc doc;
    int n = -1;
    if (toks && qix_json_parse(&doc, text, strlen(text), toks, SAVED_TOKENS) == 0)
        n = qix_res_parse(&doc, 0, list, QIX_RES_LIST_MAX, nullptr, 0);
    free(toks);
    return n;
}

int qix_pub_load(qix_engine *e, char *err, size_t len)
{
    // Allocated once at full size and never grown, so adding a resource does not move the others.
    if (!e->pub && !(e->pub = static_cast<qix_res *>(calloc(QIX_RES_LIST_MAX, sizeof(qix_res)))))
        return qix_engine_fail(err, len, "no memory");
    e->pub_count = 0;
    if (qix_conf_get(&e->conf, "allow", nullptr) || qix_conf_get(&e->conf, "allow_all", nullptr))
        QIX_LOGW("config: allow / allow_all are gone: what callers may reach is what this node "
                 "publishes (resource lines, the resource command)");
    for (int i = 0; const char *line = qix_conf_get_n(&e->conf, "resource", i); i++) {
        // Too many lines, a bad line or a repeated name fail the whole load, while a list that is
        // merely too long only loses the resource that did not fit.
        if (i >= QIX_RES_LIST_MAX)
            return qix_engine_fail(err, len, "config: at most %d resources", QIX_RES_LIST_MAX);
        qix_res r;
        char msg[200];
        if (qix_res_from_line(&r, line, msg, sizeof msg) < 0)
            return qix_engine_fail(err, len, "%s: resource = %s: %s",
                                   e->conf.path[0] ? e->conf.path : "config", line, msg);
        // Checked here so that a repeat within the configuration is an error. load_one would only
        // warn and go on.
        for (int k = 0; k < e->pub_count; k++)
            if (strcmp(e->pub[k].name, r.name) == 0)
                return qix_engine_fail(err, len, "config: two resources named %s", r.name);
        load_one(e, r, "qix.conf");
    }
    load_saved(e);
    if (rebuild(e) < 0)
        return qix_engine_fail(err, len, "resources: too many targets");
    return 0;
}

void qix_pub_free(qix_engine *e)
{
    free(e->pub);
    e->pub = nullptr;
    e->pub_count = 0;
}

// Neither tells callers nor saves, since the list itself has not changed.
int qix_pub_apply(qix_engine *e) { return rebuild(e); }

int qix_pub_put(qix_engine *e, const qix_res *res, char *err, size_t len)
{
    int at = find(e, res->name);
    // The comma runs qix_engine_fail for its message, then returns the code that follows it. The
    // refusals below work the same way.
    if (at >= 0 && e->pub[at].fixed)
        return qix_engine_fail(err, len, "%s: fixed (qix.conf): not changed here", res->name), QIX_EMODULE;
    // Only a new name needs a free slot, so replacing still works when the list is full.
    if (at < 0 && e->pub_count >= QIX_RES_LIST_MAX)
        return qix_engine_fail(err, len, "at most %d resources", QIX_RES_LIST_MAX), QIX_EFULL;
    if (res->save && (e->flags & QIX_OPT_NO_SAVED_OBJECTS))
        return qix_engine_fail(err, len, "resources are not saved here (QIX_OPT_NO_SAVED_OBJECTS)"),
               QIX_ENOTHERE;
    qix_res *old = copy_list(e);
    if (!old)
        return qix_engine_fail(err, len, "no memory"), QIX_ENOMEM;
    int old_count = e->pub_count;
    // A replacement keeps its place in the list. A new name takes the slot at the old count.
    qix_res *slot = at >= 0 ? &e->pub[at] : &e->pub[e->pub_count++];
    *slot = *res;
    // Cleared whatever the caller passed, since a fixed entry could be neither removed nor saved
    // later.
    slot->fixed = 0;
    int r;
    // Undoing here takes only the list: the policies have not been rebuilt yet.
    if (!fits(e->pub, e->pub_count)) {
        memcpy(e->pub, old, sizeof(qix_res) * (size_t)old_count);
        e->pub_count = old_count;
        r = QIX_EARG;
        qix_engine_fail(err, len, "the list would be too long (descriptions take room)");
    } else {
        r = change(e, old, old_count, err, len);
    }
    free(old);
    if (r == 0)
        QIX_LOGI("resource %s: %s%s%s %s%s", res->name, res->type, res->service[0] ? "/" : "",
                 res->service, res->target, res->path);
    else if (r == QIX_EUNSAVED)
        QIX_LOGW("resource %s: %s%s%s %s%s, but cannot write %s: not saved yet", res->name,
                 res->type, res->service[0] ? "/" : "", res->service, res->target, res->path,
                 e->local.path);
    return r;
}

int qix_pub_remove(qix_engine *e, const char *name, char *err, size_t len)
{
    const char *what = name ? name : "all";
    const char *none = name ? "no such resource added here" : "nothing to delete";
    if (e->pub_count == 0)
        return qix_engine_fail(err, len, "%s: %s", what, none), QIX_ENOTFOUND;
    // Naming a fixed resource is an error, whereas removing all passes over the fixed ones
    // silently.
    if (name && find(e, name) >= 0 && e->pub[find(e, name)].fixed)
        return qix_engine_fail(err, len, "%s: fixed (qix.conf): not changed here", name), QIX_EMODULE;
    qix_res *old = copy_list(e);
    if (!old)
        return qix_engine_fail(err, len, "no memory"), QIX_ENOMEM;
    int old_count = e->pub_count, n = 0;
    // Reads from the copy and packs the survivors to the front of e->pub. Removing B from A, B, C
    // writes A to 0 and C to 1, leaving n at 2.
    for (int i = 0; i < old_count; i++) {
        bool drop = !old[i].fixed && (!name || strcmp(old[i].name, name) == 0);
        if (!drop)
            e->pub[n++] = old[i];
    }
    int r;
    // Nothing was dropped, so each entry was written back to its own place and there is nothing to
    // undo.
    if (n == old_count) {
        r = QIX_ENOTFOUND;
        qix_engine_fail(err, len, "%s: %s", what, none);
    } else {
        e->pub_count = n;
        // Needs no length check as in qix_pub_put, because dropping entries only shortens the
        // message.
        r = change(e, old, old_count, err, len);
    }
    free(old);
    if (r == 0)
        QIX_LOGI("resource %s deleted", what);
    else if (r == QIX_EUNSAVED)
        QIX_LOGW("resource %s deleted, but cannot write %s: not saved yet", what, e->local.path);
    return r;
}

void qix_pub_send(qix_engine *e, qix_call *call)
{
    qix_out msg = {};
    // The length limit covers the array alone. This wrapper adds 14 bytes, so a list at the limit
    // makes 12014.
    qix_out_printf(&msg, "{\"resources\":");
    qix_res_json(&msg, e->pub, e->pub_count);
    qix_out_printf(&msg, "}");
    if (msg.failed || qix_engine_call_event(e, call, "resources", msg.data) < 0)
        QIX_LOGD("resources: not sent (the session is going)");
    qix_out_free(&msg);
}

void qix_pub_json(qix_engine *e, qix_out *out) { qix_res_json(out, e->pub, e->pub_count); }

void qix_pub_heard(qix_engine *e, qix_call *call, const qix_json_doc *doc, int data)
{
    qix_res *list = static_cast<qix_res *>(malloc(sizeof(qix_res) * QIX_RES_LIST_MAX));
    // Preset for the case where list is null, as qix_res_parse is then not called and writes no
    // message.
    char msg[200] = "no memory";
    int arr = data >= 0 ? qix_json_get(doc, data, "resources") : -1;
    int n = list ? qix_res_parse(doc, arr, list, QIX_RES_LIST_MAX, msg, sizeof msg) : -1;
    // A refused list changes nothing: the one kept earlier for the peer and its forwards stay as
    // they were.
    if (n < 0) {
        QIX_LOGW("resources from the peer refused: %s", msg);
        free(list);
        return;
    }
    qix_out text = {};
    qix_res_json(&text, list, n);
    if (!text.failed) {
        told(e, call, text.data, n);
        // Looked up again because told may have run the application's callback in between.
        // Forwards are updated only for a call that belongs to a peer.
        if (qix_peer *peer = peer_of(e, call))
            qix_fwds_heard(peer, list, n);
    }
    free(list);
    qix_out_free(&text);
}
