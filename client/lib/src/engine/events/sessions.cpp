// The engine's session and media tables. A session is a call that came up, from state 3 to
// state 4; its id comes from a counter that skips 0. The session table is touched only on the
// engine thread; the media table is also read by public calls from other threads, so every
// change and every read takes the API lock.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/engine.h"
#include "engine/cmd/jmembers.h"
#include "qix/call.h"

namespace {

// Keeps two tables that map numeric ids to live calls, and reads calls either through the hooks in
// e->calls or from the node. Sessions sit in a growing array that keeps its order on removal;
// media streams sit in a bounded one where the last entry fills a gap. Session lookups return
// pointers into the array, which hold only until the next add, remove or free, while media lookups
// copy the entry out under the lock. In both tables id 0 means none, so it never matches an entry.
constexpr int32_t SESSIONS_FIRST_CAP = 4;

// The counter is raised before use, so a zeroed one yields 1 first. After 4294967295 it wraps to
// 0, and the second increment makes that 1.
uint32_t next_id(uint32_t *counter)
{
    if (++*counter == 0)
        ++*counter;
    return *counter;
}

int index_of(const qix_engine *e, const qix_call *call)
{
    for (int i = 0; i < e->sess_count; i++)
        if (e->sess[i].call == call)
            return i;
    return -1;
}

void node_info(qix_call *call, qix_call_info *out) { qix_call_info_get(call, out); }

} // namespace

// ---- the calls as the engine reads them -------------------------------------------------------

qix_call *qix_engine_call_first(qix_engine *e)
{
    // The fallback is decided per hook: a table without this one still leads to the node, which is
    // asked only while it is up.
    if (e->calls && e->calls->first)
        return e->calls->first(e);
    return e->node_up ? qix_node_calls(&e->node) : nullptr;
}

qix_call *qix_engine_call_next(qix_engine *e, qix_call *call)
{
    // A hook table that supplies first needs next as well, otherwise its calls are walked with the
    // node's qix_call_next.
    if (e->calls && e->calls->next)
        return e->calls->next(e, call);
    return qix_call_next(call);
}

void qix_engine_call_info(qix_engine *e, qix_call *call, qix_call_info *out)
{
    (e->calls && e->calls->info ? e->calls->info : node_info)(call, out);
}

const char *qix_engine_call_label(qix_engine *e, qix_call *call)
{
    if (e->calls && e->calls->label)
        return e->calls->label(call);
    return qix_call_path_label(call);
}

int qix_engine_call_event(qix_engine *e, qix_call *call, const char *type, const char *data)
{
    // Unlike the readers above, this has no fallback: once a hook table is set, a missing
    // ctl_event gives -1 and the node is not tried.
    if (e->calls)
        return e->calls->ctl_event ? e->calls->ctl_event(call, type, data) : -1;
    return qix_call_ctl_event(call, type, data);
}

int qix_path_code_of(const char *text)
{
    if (!text)
        return 0;
    if (!strcmp(text, "direct") || !strcmp(text, "p2p"))
        return 1;
    // A prefix test, so any text that begins with "relay" gives 2. "ws relay" does not begin that
    // way and reaches its own test, giving 3; null or unknown text gives 0.
    if (!strncmp(text, "relay", 5))
        return 2;
    if (!strcmp(text, "ws relay"))
        return 3;
    return 0;
}

int qix_path_code(const char *text) { return qix_path_code_of(text); }

// ---- sessions ---------------------------------------------------------------------------------

uint32_t qix_session_of(qix_engine *e, qix_call *call)
{
    int i = call ? index_of(e, call) : -1;
    return i < 0 ? 0 : e->sess[i].id;
}

const qix_session_ent *qix_session_find(qix_engine *e, uint32_t id)
{
    for (int i = 0; id && i < e->sess_count; i++)
        if (e->sess[i].id == id)
            return &e->sess[i];
    return nullptr;
}

qix_call *qix_session_call(qix_engine *e, uint32_t id)
{
    const qix_session_ent *s = qix_session_find(e, id);
    return s ? s->call : nullptr;
}

// Returns null when the table is full or memory runs out, leaving the existing entries as they
// were. It does not look for the call first; if one were added twice, lookups by call would find
// the older entry.
qix_session_ent *qix_session_add(qix_engine *e, qix_call *call)
{
    if (e->sess_count >= QIX_SESSIONS_MAX)
        return nullptr;
    if (e->sess_count == e->sess_cap) {
        int32_t cap = e->sess_cap ? e->sess_cap * 2 : SESSIONS_FIRST_CAP;
        // The result goes into a temporary because a failed realloc leaves the old block valid,
        // and e->sess must go on pointing to it.
        void *p = realloc(e->sess, (size_t)cap * sizeof *e->sess);
        if (!p)
            return nullptr;
        e->sess = static_cast<qix_session_ent *>(p);
        e->sess_cap = cap;
    }
    qix_session_ent *s = &e->sess[e->sess_count++];
    *s = qix_session_ent{};
    s->id = next_id(&e->sess_next);
    s->call = call;
    return s;
}

// The entry is copied to out before the shift overwrites it; for an unknown call out is left
// untouched.
int qix_session_remove(qix_engine *e, qix_call *call, qix_session_ent *out)
{
    int i = index_of(e, call);
    if (i < 0)
        return -1;
    *out = e->sess[i];
    // With 5 entries and i = 1, the 3 behind it move down one slot; for the last entry the length
    // is 0.
    memmove(&e->sess[i], &e->sess[i + 1], (size_t)(e->sess_count - i - 1) * sizeof *e->sess);
    e->sess_count--;
    return 0;
}

// sess_next is not reset, so sessions added later continue the numbering instead of reusing ids.
void qix_sessions_free(qix_engine *e)
{
    free(e->sess);
    e->sess = nullptr;
    e->sess_count = e->sess_cap = 0;
}

void qix_session_info_out(qix_engine *e, qix_call *call, qix_out *out)
{
    static const uint8_t zero[32] = {};
    qix_call_info ci;
    qix_engine_call_info(e, call, &ci);
    qix_jmembers m{out};
    m.open();
    // Writes 0 if the call is not in the session table, for example once qix_session_remove has
    // taken it out.
    m.unum("session", qix_session_of(e, call));
    if (ci.peer) {
        m.unum("peer", ci.peer);
    } else {
        char key[32];
        snprintf(key, sizeof key, "key:%016llx",
                 (unsigned long long)(memcmp(ci.peer_key, zero, 32) ? qix_fp(ci.peer_key) : 0));
        m.str("peer", key);
    }
    m.str("path", ci.path);
    m.str("direction", ci.caller ? "out" : "in");
    m.str("call_id", ci.call_id);
    // app and hosted are written only when set, so a reader must take a missing member as empty or
    // false.
    if (ci.app && *ci.app)
        m.str("app", ci.app);
    if (ci.hosted)
        m.boolean("hosted", true);
    m.close();
}

// ---- media streams ----------------------------------------------------------------------------

uint32_t qix_media_add(qix_engine *e, uint32_t session, qix_call *call, uint32_t stream)
{
    qix_call_info ci;
    qix_engine_call_info(e, call, &ci);
    // The frame limit is chosen from the path at this moment and stored with the entry; the
    // functions here do not adjust it later.
    uint64_t max = ci.path && !strcmp(ci.path, "ws relay") ? QIX_MEDIA_FRAME_MAX_WS : QIX_MEDIA_FRAME_MAX;
    qix_api_lock(e);
    uint32_t id = 0;
    // A full table returns 0 and uses up no id.
    if (e->media_count < QIX_MEDIA_MAX) {
        id = next_id(&e->media_next);
        e->media[e->media_count++] = qix_media_ent{id, session, call, max, stream};
    }
    qix_api_unlock(e);
    return id;
}

// Gives a copy rather than a pointer, since another entry may be moved into the slot as soon as
// the lock is released.
int qix_media_find(qix_engine *e, uint32_t id, qix_media_ent *out)
{
    int r = -1;
    qix_api_lock(e);
    for (int i = 0; id && i < e->media_count; i++)
        if (e->media[i].id == id) {
            *out = e->media[i];
            r = 0;
            break;
        }
    qix_api_unlock(e);
    return r;
}

int qix_media_by_stream(qix_engine *e, qix_call *call, uint32_t stream, qix_media_ent *out)
{
    int r = -1;
    qix_api_lock(e);
    for (int i = 0; i < e->media_count; i++)
        if (e->media[i].call == call && e->media[i].stream == stream) {
            *out = e->media[i];
            r = 0;
            break;
        }
    qix_api_unlock(e);
    return r;
}

void qix_media_forget(qix_engine *e, uint32_t id)
{
    qix_api_lock(e);
    for (int i = 0; id && i < e->media_count; i++)
        if (e->media[i].id == id) {
            // The last entry fills the gap, so order is not kept: forgetting the first of three
            // puts the third in slot 0. An unknown id changes nothing.
            e->media[i] = e->media[--e->media_count];
            break;
        }
    qix_api_unlock(e);
}
