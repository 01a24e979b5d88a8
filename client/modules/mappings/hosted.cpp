// A hosted executor's bookkeeping: the account's traffic quota (asked for as traffic flows, and
// public mappings drained while it is used up), visits (the public connections of one source to
// one mapping close together in time) sent as "conn_report" records, and the traffic of each call
// this node placed sent as "usage_report".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/cmd/jmembers.h"
#include "engine/core/engine.h"
#include "mappings_int.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "pmap.h"
#include "qix/call.h"

namespace {

// The body of one "conn_report", with room left for the envelope around it.
constexpr size_t MAP_REPORT_BODY_MAX = QIX_SIG_MSG_MAX - 64;

qix_loop *loop_of(map_state *s) { return s->e->node.loop; }
bool online(map_state *s) { return s->e->node.logged_in != 0; }
int64_t mono(void) { return (int64_t)qix_mono_ms(); }
int64_t node_ms(map_state *s) { return qix_node_time(&s->e->node); }

// Clears the handle as well, because the rest of the code takes a non-null handle to mean that the
// timer is armed.
void cancel(map_state *s, qix_timer **t)
{
    if (*t) {
        qix_timer_cancel(loop_of(s), *t);
        *t = nullptr;
    }
}

// ---- reports ------------------------------------------------------------------------------

// The pending records are kept one to a line: the JSON writer escapes every line break inside a
// string, so each line is one whole record whatever texts it carries.
size_t record_end(const qix_out *o, size_t at)
{
    // Gives the offset of the line break that ends the record starting at at, or the length of the
    // text if there is none. The next record starts one byte further on.
    const void *nl = memchr(o->data + at, '\n', o->len - at);
    return nl ? (size_t)(static_cast<const char *>(nl) - o->data) : o->len;
}

// Drops the first records of the pending text: bytes long, count of them.
void pending_drop(map_state *s, size_t bytes, int32_t count)
{
    // The bytes and the count must describe the same records, or pending_count no longer matches
    // the text. What remains is copied to a new buffer before the old one is freed.
    qix_out rest = {};
    if (bytes < s->pending.len)
        qix_out_write(&rest, s->pending.data + bytes, s->pending.len - bytes);
    qix_out_free(&s->pending);
    s->pending = rest;
    s->pending_count -= count;
}

// Sends the pending records, oldest first, in messages of at most MAP_PENDING_BATCH records that
// fit one signalling envelope; what is not sent stays for the next try.
void send_pending(map_state *s)
{
    if (!s->pending_count || !online(s) || s->pending.failed)
        return;
    size_t done = 0;
    int32_t sent = 0;
    while (done < s->pending.len) {
        qix_out body = {};
        qix_out_printf(&body, "{\"conns\":[");
        size_t at = done;
        int n = 0;
        while (at < s->pending.len && n < MAP_PENDING_BATCH) {
            size_t end = record_end(&s->pending, at);
            // Counts the comma, the record and the closing "]}". With a body of 210 bytes and a
            // record of 200, the message would be 413 bytes long. The first record is taken
            // without this test, since otherwise one that is too large would leave the loop
            // without progress.
            if (n && body.len + 1 + (end - at) + 2 > MAP_REPORT_BODY_MAX)
                break;
            if (n)
                qix_out_write(&body, ",", 1);
            qix_out_write(&body, s->pending.data + at, end - at);
            at = end < s->pending.len ? end + 1 : end;
            n++;
        }
        qix_out_printf(&body, "]}");
        bool ok = !body.failed && qix_node_send(&s->e->node, "conn_report", 0, body.data) == 0;
        qix_out_free(&body);
        if (!ok)
            break;
        // Moves on only after the message was accepted. A failed send leaves done at the start of
        // that batch, so its records are kept and go out again later.
        done = at;
        sent += n;
    }
    if (sent)
        pending_drop(s, done, sent);
}

// Reports the traffic of one call. Calls not placed by this node, direct calls and calls without
// an id are skipped. The counters are taken after these checks, so a call that is skipped while
// offline has nothing taken from it.
void usage_one(map_state *s, qix_call *call)
{
    if (!map_hosted(s) || !online(s))
        return;
    qix_call_info info;
    memset(&info, 0, sizeof info);
    qix_engine_call_info(s->e, call, &info);
    if (!info.caller || info.direct || !info.call_id[0])
        return;
    uint64_t up = 0, down = 0;
    if (qix_call_usage_take(call, &up, &down) < 0 || (!up && !down))
        return;
    qix_out body = {};
    qix_jmembers j{&body};
    j.open();
    j.str("call_id", info.call_id);
    j.unum("up", up);
    j.unum("down", down);
    j.close();
    if (!body.failed)
        qix_node_send(&s->e->node, "usage_report", 0, body.data);
    qix_out_free(&body);
}

bool has_calls(map_state *s) { return qix_engine_call_first(s->e) != nullptr; }

void usage_tick(qix_loop *, void *arg);

void usage_arm(map_state *s)
{
    // Keeps at most one timer and arms it only while there are calls or unsent records, so an idle
    // node does not tick. No timer is started once stopping has begun.
    if (!s->usage_t && !map_stopping(s) && (has_calls(s) || s->pending_count))
        s->usage_t = qix_timer_add(loop_of(s), MAP_USAGE_MS, usage_tick, s);
}

void usage_tick(qix_loop *, void *arg)
{
    map_state *s = static_cast<map_state *>(arg);
    // The timer has fired, so its handle is cleared first. If it stayed set, usage_arm would
    // believe the timer was still running and the ticks would end here.
    s->usage_t = nullptr;
    for (qix_call *c = qix_engine_call_first(s->e); c; c = qix_engine_call_next(s->e, c))
        usage_one(s, c);
    // Records that could not be sent earlier are tried again with each usage tick.
    send_pending(s);
    usage_arm(s);
}

void report_tick(qix_loop *, void *arg)
{
    map_state *s = static_cast<map_state *>(arg);
    s->report_t = nullptr;
    send_pending(s);
}

// ---- visits -------------------------------------------------------------------------------

int avg(int64_t sum, int32_t n) { return n ? (int)(sum / n) : -1; }

// Turns a visit into a pending record and removes it from the table. The last visit moves into the
// free place, so indexes and pointers into visits are stale afterwards. Loops that flush must run
// from the end to the start.
void flush(map_state *s, int index)
{
    map_visit *v = &s->visits[index];
    qix_out rec = {};
    qix_jmembers j{&rec};
    j.open();
    char id[24];
    snprintf(id, sizeof id, "%" PRIu64, v->mapping);
    j.str("mapping_id", id);
    j.num("port", v->port);
    j.str("from", v->from);
    j.num("start", v->first_start);
    j.num("end", v->last_end);
    j.num("conns", v->done);
    j.num("refused", v->refused);
    j.unum("in", v->in);
    j.unum("out", v->out);
    // -1 stands for "not measured", since 0 ms is a valid time. avg does the same, and otherwise
    // cuts to whole milliseconds: 90 over 4 connections gives 22.
    j.num("connect_ms", v->conn_n ? v->conn_min : -1);
    j.num("connect_avg", avg(v->conn_sum, v->conn_n));
    j.num("first_byte_ms", v->fb_n ? v->fb_min : -1);
    j.num("first_byte_avg", avg(v->fb_sum, v->fb_n));
    j.str("path", v->path);
    j.str("result", v->result);
    j.close();
    if (map_hosted(s) && !rec.failed) {
        if (s->pending_count >= MAP_PENDING_MAX) {
            // Only the oldest batch goes: the newest records stay for the next report.
            QIX_LOGW("public connection records: %d not reported, the oldest dropped", MAP_PENDING_BATCH);
            size_t cut = 0;
            // Finds the end of the oldest batch by stepping over its lines. Each step goes one
            // past the line break, so cut ends up at the start of a record.
            for (int n = 0; n < MAP_PENDING_BATCH && cut < s->pending.len; n++)
                cut = record_end(&s->pending, cut) + 1;
            pending_drop(s, cut, MAP_PENDING_BATCH);
        }
        qix_out_write(&s->pending, rec.data, rec.len);
        qix_out_write(&s->pending, "\n", 1);
        s->pending_count++;
        // A full batch goes out at once. Fewer records wait for the report timer, which is not
        // restarted by later ones, so a steady flow of visits cannot put the report off.
        if (s->pending_count >= MAP_PENDING_BATCH)
            send_pending(s);
        else if (!s->report_t)
            s->report_t = qix_timer_add(loop_of(s), MAP_REPORT_TIMER_MS, report_tick, s);
        usage_arm(s);
    }
    qix_out_free(&rec);
    s->visits[index] = s->visits[--s->visit_count];
}

void visit_tick(qix_loop *, void *arg)
{
    map_state *s = static_cast<map_state *>(arg);
    s->visit_t = nullptr;
    int64_t now = node_ms(s);
    // Runs backwards because flush puts the last visit in the place of the removed one, and that
    // one has already been looked at. A visit with open connections stays, however long ago its
    // last one ended.
    for (int i = s->visit_count - 1; i >= 0; i--)
        if (s->visits[i].open <= 0 && now - s->visits[i].last_end >= MAP_VISIT_GAP_MS)
            flush(s, i);
    if (s->visit_count && !map_stopping(s))
        s->visit_t = qix_timer_add(loop_of(s), MAP_VISIT_TIMER_MS, visit_tick, s);
}

// The visit of this source to this mapping, made when none is current; null when no room.
map_visit *visit(map_state *s, uint64_t mapping, int port, const char *from, int64_t now)
{
    for (int i = 0; i < s->visit_count; i++) {
        map_visit *v = &s->visits[i];
        if (v->mapping != mapping || strcmp(v->from, from) != 0)
            continue;
        // An open connection keeps the visit current whatever the gap. A connection that started
        // before last_end gives a negative difference and joins the visit too.
        if (v->open > 0 || now - v->last_end < MAP_VISIT_GAP_MS)
            return v;
        flush(s, i);
        break;
    }
    if (s->visit_count >= MAP_VISITS_MAX) {
        int oldest = -1;
        // With the table full, the visit that ended longest ago and has nothing open makes room.
        // If each one has an open connection, the result is null and the callers leave the event
        // uncounted.
        for (int i = 0; i < s->visit_count; i++)
            if (s->visits[i].open <= 0 && (oldest < 0 || s->visits[i].last_end < s->visits[oldest].last_end))
                oldest = i;
        if (oldest < 0)
            return nullptr;
        flush(s, oldest);
    }
    if (s->visit_count == s->visit_cap) {
        int cap = s->visit_cap ? s->visit_cap * 2 : MAP_VISITS_FIRST_CAP;
        // The old array stays in place until realloc has succeeded, so a failure loses no visits.
        // Growing may move the array, so a pointer returned from here is good only until the next
        // call.
        auto *nv = static_cast<map_visit *>(realloc(s->visits, sizeof(map_visit) * (size_t)cap));
        if (!nv)
            return nullptr;
        s->visits = nv;
        s->visit_cap = cap;
    }
    map_visit *v = &s->visits[s->visit_count++];
    memset(v, 0, sizeof *v);
    v->mapping = mapping;
    v->port = port;
    snprintf(v->from, sizeof v->from, "%s", from);
    v->first_start = v->last_end = now;
    if (!s->visit_t && !map_stopping(s))
        s->visit_t = qix_timer_add(loop_of(s), MAP_VISIT_TIMER_MS, visit_tick, s);
    return v;
}

// ---- quota --------------------------------------------------------------------------------

void quota_tick(qix_loop *, void *arg);
void quota_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg);

// Sets the one quota timer for the current mode. In active use it ticks at a fixed interval. When
// idle it asks to be notified of traffic through quota_wake, and sets a timer only if a question
// to the platform is due. Draining keeps it in the active mode.
void quota_schedule(map_state *s)
{
    cancel(s, &s->quota_t);
    if (map_stopping(s))
        return;
    int64_t now = mono();
    if (s->idle_ticks > MAP_IDLE_TICKS && !s->draining) {
        s->budget.notify = 1;
        if (!online(s) || !s->due)
            return;
        s->quota_t = qix_timer_add(loop_of(s), s->due <= now ? 0 : s->due - now, quota_tick, s);
        return;
    }
    s->budget.notify = 0;
    s->quota_t = qix_timer_add(loop_of(s), MAP_QUOTA_TICK_MS, quota_tick, s);
}

void quota_ask(map_state *s, int64_t want)
{
    char body[48];
    snprintf(body, sizeof body, "{\"want\":%" PRId64 "}", want);
    // due is cleared only when the request went out, and the reply sets the next time. After a
    // failed send the old value stays, so the question remains due.
    if (qix_node_request(&s->e->node, "quota", body, quota_reply, s) == 0) {
        s->quota_in_flight = 1;
        s->due = 0;
    }
}

void quota_tick(qix_loop *, void *arg)
{
    map_state *s = static_cast<map_state *>(arg);
    s->quota_t = nullptr;
    s->draining = qix_pmap_tick(s->pmap);
    int64_t balance = s->budget.remaining;
    // What was spent since the last tick. Grants are added to both seen and remaining, so they do
    // not show up as use: with seen at 10 and a balance of 4, used is 6.
    int64_t used = s->seen - balance;
    s->seen = balance;
    int64_t low, want;
    // The idle count rises only on a tick without use, as the second test is skipped otherwise. A
    // short pause still takes the other branch while smoothed is above 0, so the estimate fades
    // over several ticks.
    if (used < 1 && (++s->idle_ticks > MAP_IDLE_TICKS || s->smoothed < 1)) {
        if (s->idle_ticks > MAP_IDLE_TICKS)
            s->smoothed = 0;
        low = MAP_MIB;
        want = 4 * MAP_MIB;
    } else {
        if (used >= 1)
            s->idle_ticks = 0;
        // Steady use settles at five times the amount per tick. From 0, a use of 2 MiB gives 2.5
        // MiB, and want becomes 5 MiB; later it nears 10 and 20 MiB. With no use, a quarter is
        // lost per tick. want is kept between 4 and 64 MiB.
        s->smoothed = (5 * (used > 0 ? used : 0) + 3 * s->smoothed) / 4;
        low = s->smoothed > MAP_MIB ? s->smoothed : MAP_MIB;
        want = 2 * s->smoothed;
        want = want < 4 * MAP_MIB ? 4 * MAP_MIB : want > 64 * MAP_MIB ? 64 * MAP_MIB : want;
    }
    if (online(s) && s->e->node.account_id && !s->quota_in_flight) {
        int64_t now = mono();
        bool due = s->due && s->due <= now;
        // While the state is not ok, the platform is asked only when due, not at each tick. In the
        // ok state a balance below low asks at once, and a sufficient one leads just to the
        // periodic question with a want of 0.
        if (s->not_ok) {
            if (due)
                quota_ask(s, balance < low ? want : 0);
        } else if (balance >= low) {
            if (due)
                quota_ask(s, 0);
        } else {
            quota_ask(s, want);
        }
    }
    quota_schedule(s);
}

void quota_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    map_state *s = static_cast<map_state *>(arg);
    s->quota_in_flight = 0;
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    // A failed request leaves budget and state as they were and sets a time for the next try.
    if (data < 0) {
        s->due = mono() + MAP_QUOTA_RETRY_MS;
        if (map_hosted(s))
            quota_schedule(s);
        return;
    }
    int64_t granted = 0, slow = 0, level = -1;
    char state[24] = "";
    qix_json_get_int(doc, data, "granted", 0, INT64_MAX, &granted);
    qix_json_get_int(doc, data, "slow_kbps", 1, 1048576, &slow);
    qix_json_get_str(doc, data, "state", state, sizeof state);
    qix_json_get_int(doc, data, "level", 0, INT32_MAX, &level);
    s->last_reply = mono();
    // Needs a level from an earlier reply, so the first one is not taken for a change. The old
    // balance is dropped before this reply's grant is added below, so the grant itself survives.
    if (s->level >= 0 && level >= 0 && level != s->level) {
        QIX_LOGI("account quota: the plan changed (level %" PRId64 " -> %" PRId64 ")", s->level, level);
        s->seen = s->budget.remaining = 0;
        qix_pmap_sync(s->pmap);
    }
    if (level >= 0)
        s->level = level;
    s->budget.remaining += granted;
    s->seen += granted;
    // A slow_kbps of 800 sets a throttle rate of 100000. Without the member the previous rate
    // stays.
    if (slow)
        s->budget.throttle_rate = slow * 125;
    const char *again = getenv("QIX_TEST_QUOTA_AGAIN_MS");
    s->due = mono() + (again ? atoi(again) : MAP_QUOTA_AGAIN_MS);
    s->not_ok = strcmp(state, "ok") != 0;
    if (s->not_ok) {
        // The platform's word counts at once: what was granted before is not spent first (a
        // visitor would be served for as long as that lasts, a minute and more).
        bool no_public = strcmp(state, "no_public") == 0;
        if (no_public || strcmp(state, "exhausted") == 0)
            s->seen = s->budget.remaining = 0;
        if (no_public || s->budget.remaining <= 0) {
            // Done once on entering the blocked state, so repeated replies do not log the warning
            // or block the mappings again. The first reply with state "ok" lifts it below.
            if (!s->blocked) {
                s->blocked = 1;
                if (no_public)
                    s->due = mono() + MAP_QUOTA_RETRY_MS;
                const char *text = strcmp(state, "exhausted") == 0 ? "quota: this month's traffic is used up"
                                                                   : "quota: the plan has no public mapping";
                QIX_LOGW("%s", text);
                qix_pmap_quota(s->pmap, 1, text);
                s->draining = qix_pmap_tick(s->pmap); // the tick runs on while they drain
            }
        }
    } else if (s->blocked) {
        s->blocked = 0;
        qix_pmap_quota(s->pmap, 0, nullptr);
    }
    if (map_hosted(s))
        quota_schedule(s);
}

void quota_wake(void *arg)
{
    map_state *s = static_cast<map_state *>(arg);
    s->idle_ticks = 0;
    // 1 is a moment already past on the monotonic clock, so the question counts as due at once. A
    // time already set is left alone, and a recent reply prevents another question.
    if (mono() - s->last_reply >= MAP_QUOTA_AGAIN_MS && !s->due)
        s->due = 1;
    if (map_hosted(s) && !map_stopping(s)) {
        cancel(s, &s->quota_t);
        // Goes through a timer with no delay so that the tick runs from the loop and not inside
        // the code that reported the traffic. The old timer is cancelled first, so there are never
        // two.
        s->quota_t = qix_timer_add(loop_of(s), 0, quota_tick, s);
    }
}

void quota_rearm_now(map_state *s)
{
    if (map_hosted(s) && !map_stopping(s)) {
        cancel(s, &s->quota_t);
        s->quota_t = qix_timer_add(loop_of(s), 0, quota_tick, s);
    }
}

} // namespace

void hosted_begin(map_state *s)
{
    // The public-port limits (hosted_max_conns, hosted_ip_conns, hosted_ip_rate) are the peer
    // table's own, set when it was made for a hosted executor.
    qix_engine *e = s->e;
    // The node keeps a pointer to this budget and the callback a pointer to s, so s must outlive
    // their use. notify starts at 0 and is switched on by quota_schedule when things go idle.
    memset(&s->budget, 0, sizeof s->budget);
    s->budget.throttle_rate = MAP_SLOW_RATE;
    s->budget.notify_cb = quota_wake;
    s->budget.notify_arg = s;
    e->node.budget = &s->budget;
    s->budget_on = 1;
    s->quota_t = qix_timer_add(loop_of(s), 10, quota_tick, s);
}

int hosted_end(map_state *s, int phase)
{
    // The phases must run in order. Phase 0 reports the usage of the calls and then ends them.
    // Phase 1 flushes the visits, including those of connections that just ended, and sends the
    // records. The last one frees what is left.
    if (phase == 0) {
        cancel(s, &s->usage_t);
        cancel(s, &s->quota_t);
        if (!map_hosted(s))
            return 0;
        for (qix_call *c = qix_engine_call_first(s->e); c; c = qix_engine_call_next(s->e, c))
            usage_one(s, c);
        qix_node_end_calls(&s->e->node, "closed");
        return 50;
    }
    if (phase == 1) {
        for (int i = s->visit_count - 1; i >= 0; i--)
            flush(s, i);
        send_pending(s);
        return 50;
    }
    cancel(s, &s->report_t);
    cancel(s, &s->visit_t);
    free(s->visits);
    s->visits = nullptr;
    s->visit_count = s->visit_cap = 0;
    qix_out_free(&s->pending);
    s->pending_count = 0;
    return 0;
}

void hosted_free(map_state *s)
{
    cancel(s, &s->usage_t);
    cancel(s, &s->quota_t);
    cancel(s, &s->report_t);
    cancel(s, &s->visit_t);
    free(s->visits);
    s->visits = nullptr;
    s->visit_count = s->visit_cap = 0;
    qix_out_free(&s->pending);
    s->pending_count = 0;
}

void hosted_login(map_state *s)
{
    // While blocked, the question is made due so that a new login finds out at once whether the
    // block still holds. Records kept while offline are sent here too.
    if (s->blocked)
        s->due = 1;
    quota_rearm_now(s);
    send_pending(s);
}

void hosted_call_state(map_state *s, qix_call *call, int state)
{
    // Arms the timer on a state change, so that usage is reported while a call runs. The ended
    // call is reported here as well, because a later tick may no longer find it in the list.
    usage_arm(s);
    if (state == QIX_CALL_ENDED)
        usage_one(s, call);
}

void hosted_quota_event(map_state *s)
{
    s->due = 1;
    quota_rearm_now(s);
}

// Asks ahead of time only while blocked. hosted_quota_event does so in either state.
void hosted_quota_now(map_state *s)
{
    if (s->blocked)
        hosted_quota_event(s);
}

void hosted_opened(map_state *s, uint64_t mapping, int port, const char *from)
{
    if (map_visit *v = visit(s, mapping, port, from, node_ms(s)))
        v->open++;
}

void hosted_refused(map_state *s, uint64_t mapping, int port, const char *from,
                    const char *reason, int was_open)
{
    int64_t now = node_ms(s);
    map_visit *v = visit(s, mapping, port, from, now);
    if (!v)
        return;
    // was_open says that the connection had been counted by hosted_opened. The count must be taken
    // back, or the visit would stay open and never be flushed by the timer.
    if (was_open && v->open > 0)
        v->open--;
    v->refused++;
    if (now > v->last_end)
        v->last_end = now;
    snprintf(v->result, sizeof v->result, "refused:%s", reason);
}

void hosted_conn(map_state *s, uint64_t mapping, int port, const char *from, int64_t start,
                 int64_t end, uint64_t in, uint64_t out, int connect_ms, int fb_ms,
                 const char *path, const char *result)
{
    // The visit is looked up by the start of the connection, not by its end, so a long connection
    // is not split off by its own length.
    map_visit *v = visit(s, mapping, port, from, start);
    if (!v)
        return;
    // The guard covers a visit newly made by the call above, which has no open connection to take
    // back.
    if (v->open > 0)
        v->open--;
    if (start < v->first_start)
        v->first_start = start;
    if (end > v->last_end)
        v->last_end = end;
    v->done++;
    v->in += in;
    v->out += out;
    if (connect_ms >= 0) {
        // The table entry starts zeroed, so the count decides whether a minimum exists yet.
        // Comparing alone would keep the 0 for good.
        if (!v->conn_n || connect_ms < v->conn_min)
            v->conn_min = connect_ms;
        v->conn_sum += connect_ms;
        v->conn_n++;
    }
    if (fb_ms >= 0) {
        if (!v->fb_n || fb_ms < v->fb_min)
            v->fb_min = fb_ms;
        v->fb_sum += fb_ms;
        v->fb_n++;
    }
    snprintf(v->path, sizeof v->path, "%s", path);
    snprintf(v->result, sizeof v->result, "%s", result);
}

// Visits still in the table do not count as busy; they do so once flush has made records of them.
int hosted_busy(const map_state *s) { return s->pending_count > 0 || s->quota_in_flight ? 1 : 0; }
