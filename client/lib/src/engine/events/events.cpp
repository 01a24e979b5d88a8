// The typed event queue and the end codes. With event_typed set, events are copied into a queue
// and delivered from a zero-delay timer on the engine thread, refreshed from the peer table just
// before delivery; without it, named JSON events go to the event callback at once.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/engine.h"

// Until delivery the pointers inside ev are still those of the code that queued the event and may
// dangle. qix_events_flush points them at the owned copies before anything reads them.
struct qix_ev_node {
    qix_ev_node *next;
    qix_event ev;
    char *text, *name, *json; // owned copies; json may stay null
};

namespace {

// A null input gives null without raising *failed, so an absent text is not mistaken for a lack of
// memory.
char *dup_text(const char *s, bool *failed)
{
    if (!s)
        return nullptr;
    char *d = strdup(s);
    if (!d)
        *failed = true;
    return d;
}

void node_free(qix_ev_node *n)
{
    free(n->text);
    free(n->name);
    free(n->json);
    free(n);
}

void flush_timer(qix_loop *, void *arg)
{
    qix_engine *e = static_cast<qix_engine *>(arg);
    // This timer has fired. Forgetting it first lets arm() add a new one later and keeps free_all
    // from cancelling a spent timer.
    e->evq.flush_t = nullptr;
    qix_events_flush(e);
}

void arm(qix_engine *e)
{
    // One timer serves the whole queue. During a flush none is needed, since the running loop also
    // picks up what the callback adds.
    if (!e->evq.flush_t && !e->evq.flushing)
        e->evq.flush_t = qix_timer_add(e->loop, 0, flush_timer, e);
}

void free_all(qix_engine *e)
{
    qix_timer_cancel(e->loop, e->evq.flush_t);
    e->evq.flush_t = nullptr;
    while (qix_ev_node *n = e->evq.head) {
        e->evq.head = n->next;
        node_free(n);
    }
    e->evq.tail = nullptr;
    e->evq.started = 0;
}

} // namespace

int qix_events_typed(const qix_engine *e) { return e->cbs.event_typed != nullptr; }

// Events are dropped silently before qix_events_start, after qix_events_stop and when memory runs
// out, so callers cannot count on delivery.
void qix_ev_queue(qix_engine *e, const qix_event *ev)
{
    if (!qix_events_typed(e) || !e->evq.started)
        return;
    qix_ev_node *n = static_cast<qix_ev_node *>(calloc(1, sizeof *n));
    if (!n)
        return;
    bool failed = false;
    n->ev = *ev;
    n->ev.size = QIX_EVENT_SIZE;
    n->text = dup_text(ev->text, &failed);
    n->name = dup_text(ev->name, &failed);
    n->json = dup_text(ev->json, &failed);
    if (failed) {
        node_free(n);
        return;
    }
    if (e->evq.tail)
        e->evq.tail->next = n;
    else
        e->evq.head = n;
    e->evq.tail = n;
    arm(e);
}

void qix_ev_simple(qix_engine *e, uint32_t type, const char *text)
{
    qix_event ev = {};
    ev.type = type;
    ev.text = text;
    qix_ev_queue(e, &ev);
}

void qix_events_start(qix_engine *e) { e->evq.started = 1; }

void qix_events_flush(qix_engine *e)
{
    // A callback may lead back here. The inner call returns at once and the outer loop delivers
    // the rest, which keeps the order and avoids nesting.
    if (e->evq.flushing)
        return;
    e->evq.flushing = 1;
    while (e->evq.head && qix_events_typed(e)) {
        qix_ev_node *n = e->evq.head;
        e->evq.head = n->next;
        // Without this reset, an event queued by the callback would be linked behind the node
        // about to be freed.
        if (!e->evq.head)
            e->evq.tail = nullptr;
        // The application gets "" for a missing text or name, but null for missing JSON.
        n->ev.text = n->text ? n->text : "";
        n->ev.name = n->name ? n->name : "";
        n->ev.json = n->json;
        qix_events_refresh(e, &n->ev);
        e->cbs.event_typed(e->cbs.user, &n->ev);
        node_free(n);
    }
    e->evq.flushing = 0;
}

void qix_events_stop(qix_engine *e)
{
    if (!e->evq.started)
        return;
    if (qix_events_typed(e))
        qix_ev_simple(e, QIX_EV_STOPPED, nullptr);
    // Delivers what is still waiting, with the stopped event last, without relying on the loop to
    // run the timer again. free_all then cancels that timer and clears started, so a second stop
    // does nothing.
    qix_events_flush(e);
    free_all(e);
}

void qix_events_clear(qix_engine *e) { free_all(e); }

// The checks run in order. A removed peer gives 1 whatever the reason; null, empty or "closed"
// gives 2; then the table decides, so "busy" gives 4; a reason not listed gives 7.
int qix_end_code(const char *reason, int removed)
{
    static const struct {
        const char *reason;
        int code;
    } table[] = {
        {"transport_lost", 3}, {"timeout", 3},
        {"auth_failed", 4},    {"unauthorized", 4}, {"wrong_password", 4}, {"not_paired", 4},
        {"pairing_lost", 4},   {"no_account", 4},   {"revoked", 4},        {"forbidden", 4},
        {"busy", 4},
        {"no_path", 5},        {"unreachable", 5},  {"no_route", 5},       {"offline", 5},
        {"quota", 6},          {"secure_plan", 6},  {"plan_limit", 6},
        {"idle", 1},
    };
    if (removed)
        return 1;
    if (!reason || !*reason || strcmp(reason, "closed") == 0)
        return 2;
    for (const auto &row : table)
        if (strcmp(row.reason, reason) == 0)
            return row.code;
    return 7;
}

void qix_emit_json(qix_engine *e, const char *name, const char *json)
{
    if (qix_events_typed(e)) {
        qix_event ev = {};
        ev.type = QIX_EV_EMITTED;
        ev.name = name;
        ev.json = json;
        qix_ev_queue(e, &ev);
    } else if (e->cbs.event) {
        e->cbs.event(e->cbs.user, name, json);
    }
}

// The whole text, however long: a JSON text cut short would no longer parse.
void qix_emit(qix_engine *e, const char *name, const char *fmt, ...)
{
    // Spares the formatting when nobody listens.
    if (!qix_events_typed(e) && !e->cbs.event)
        return;
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return; // no memory: the event is dropped
    qix_emit_json(e, name, text);
    free(text);
}
