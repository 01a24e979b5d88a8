// The modules registry: a process-wide array of module records filled before engines exist,
// copied by each engine at creation, and the engine's calls of the modules' slots.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "engine/core/engine.h"
#include "platform/text.h"

namespace {

// Must hold g_lock to read or change either.
std::mutex g_lock;
// Holds the callers' pointers, not copies, so a record must stay valid while it is registered and
// while an engine that took it may still use it. Only the first g_count entries count.
const qix_module *g_mods[QIX_MODULES_MAX];
int g_count;

bool empty(const char *s) { return !s || !*s; }

// The command list ends at the first null or empty word; a null list means no commands.
bool has_word(const qix_module *m, const char *word)
{
    for (const qix_module_cmd *c = m->cmds; c && !empty(c->word); c++)
        if (strcmp(c->word, word) == 0)
            return true;
    return false;
}

bool has_key(const qix_module *m, const char *key)
{
    for (const char *const *k = m->conf_keys; k && !empty(*k); k++)
        if (strcmp(*k, key) == 0)
            return true;
    return false;
}

// Must hold g_lock.
bool clashes(const qix_module *m)
{
    for (int i = 0; i < g_count; i++)
        if (strcmp(g_mods[i]->name, m->name) == 0)
            return true;
    // One bad command refuses the whole module. Words must be unique across modules because
    // qix_mods_cmd runs the first match, so a second owner would never be reached.
    for (const qix_module_cmd *c = m->cmds; c && !empty(c->word); c++) {
        if (!c->handler || qix_cmd_builtin(c->word))
            return true;
        for (int i = 0; i < g_count; i++)
            if (has_word(g_mods[i], c->word))
                return true;
    }
    // Keys need a single owner for the same reason: qix_mods_check asks only the first module that
    // lists the key.
    for (const char *const *k = m->conf_keys; k && !empty(*k); k++) {
        if (qix_conf_known(*k))
            return true;
        for (int i = 0; i < g_count; i++)
            if (has_key(g_mods[i], *k))
                return true;
    }
    return false;
}

// Compares record addresses in the engine's own copy, so it needs no lock. The result also indexes
// mod_state.
int index_of(qix_engine *e, const qix_module *m)
{
    for (int i = 0; i < e->mod_count; i++)
        if (e->mods[i] == m)
            return i;
    return -1;
}

} // namespace

// Calls slot(e, args...) of every module that has it, in registration order, once the engine's
// modules are all created.
#define EACH_MOD(e, slot, ...)                                                                    \
    do {                                                                                          \
        if (!(e)->mods_ready)                                                                     \
            break;                                                                                \
        for (int i_ = 0; i_ < (e)->mod_count; i_++)                                               \
            if ((e)->mods[i_]->slot)                                                              \
                (e)->mods[i_]->slot((e) __VA_OPT__(, ) __VA_ARGS__);                                        \
    } while (0)

// Returns -1 and leaves the registry as it was for a null record, an empty name, a full array or a
// clash.
int qix_register_module(const qix_module *m)
{
    if (!m || empty(m->name))
        return -1;
    // One lock covers both the clash check and the append; otherwise two threads could each pass
    // the check with the same name.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_count >= QIX_MODULES_MAX || clashes(m))
        return -1;
    g_mods[g_count++] = m;
    return 0;
}

// Only the count is reset. Engines that already took their copy keep their modules.
void qix_mods_registry_clear(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_count = 0;
}

// After this the engine works from its own array without g_lock, and later registrations do not
// reach it. Entries at mod_count and beyond have no meaning.
void qix_mods_take(qix_engine *e)
{
    std::lock_guard<std::mutex> hold(g_lock);
    memcpy(e->mods, g_mods, sizeof e->mods);
    e->mod_count = g_count;
}

// Stops at the first module that fails. That module is not counted in mods_created, so its create
// must undo its own work. Example: if the second of three fails, mods_created is 1, mods_ready is
// not set, and qix_mods_destroy reaches only the first.
int qix_mods_create(qix_engine *e, char *err, size_t err_len)
{
    for (int i = 0; i < e->mod_count; i++) {
        if (e->mods[i]->create && e->mods[i]->create(e, err, err_len) < 0) {
            // A message from the module itself is kept. The test reads err[0], so the caller must
            // pass err already set to an empty string.
            if (err && err_len && !err[0])
                snprintf(err, err_len, "module %s: cannot start", e->mods[i]->name);
            return -1;
        }
        e->mods_created = i + 1;
    }
    // Set only after the last create, so that EACH_MOD calls no slot while some modules are still
    // to be created.
    e->mods_ready = 1;
    return 0;
}

// Returns the largest wait a module asks for, or 0: answers of 0, 50 and 20 give 50. The loop goes
// by mods_created, not mods_ready, so it also covers a start that failed halfway.
int qix_mods_end(qix_engine *e, int phase)
{
    int wait = 0;
    for (int i = 0; i < e->mods_created; i++)
        if (e->mods[i]->end) {
            int w = e->mods[i]->end(e, phase);
            if (w > wait)
                wait = w;
        }
    return wait;
}

// Goes in reverse order of creation, so a module can still rely on those created before it.
// Resetting the counters makes a second call do nothing.
void qix_mods_destroy(qix_engine *e)
{
    for (int i = e->mods_created - 1; i >= 0; i--)
        if (e->mods[i]->destroy)
            e->mods[i]->destroy(e);
    e->mods_created = 0;
    e->mods_ready = 0;
}

void qix_mods_begin(qix_engine *e) { EACH_MOD(e, begin); }
void qix_mods_login(qix_engine *e) { EACH_MOD(e, login); }
void qix_mods_event(qix_engine *e, const char *type, const qix_json_doc *doc, int data)
{
    EACH_MOD(e, event, type, doc, data);
}
void qix_mods_account(qix_engine *e, int on) { EACH_MOD(e, account, on); }
void qix_mods_call_state(qix_engine *e, qix_call *call, int state, const char *reason)
{
    EACH_MOD(e, call_state, call, state, reason);
}
void qix_mods_peer_up(qix_engine *e, qix_peer *peer, qix_call *call) { EACH_MOD(e, peer_up, peer, call); }
void qix_mods_peer_done(qix_engine *e, qix_peer *peer, const char *reason)
{
    EACH_MOD(e, peer_done, peer, reason);
}
void qix_mods_peer_fwd(qix_engine *e, qix_peer *peer, int fwd, int up, const char *reason)
{
    EACH_MOD(e, peer_fwd, peer, fwd, up, reason);
}
void qix_mods_peer_opened(qix_engine *e, qix_peer *peer, uint64_t mapping, uint16_t port,
                          const char *client)
{
    EACH_MOD(e, peer_opened, peer, mapping, port, client);
}
void qix_mods_peer_conn(qix_engine *e, qix_peer *peer, qix_call *call, uint64_t mapping,
                        uint16_t port, const char *client, int64_t start, int64_t end,
                        const qix_sublink_stats *stats)
{
    EACH_MOD(e, peer_conn, peer, call, mapping, port, client, start, end, stats);
}
void qix_mods_peer_refused(qix_engine *e, qix_peer *peer, uint64_t mapping, uint16_t port,
                           const char *client, const char *reason, int was_open)
{
    EACH_MOD(e, peer_refused, peer, mapping, port, client, reason, was_open);
}
void qix_mods_peer_removed(qix_engine *e) { EACH_MOD(e, peer_removed); }
void qix_mods_nick_set(qix_engine *e, const char *device, const char *nick)
{
    EACH_MOD(e, nick_set, device, nick);
}
void qix_mods_fwds_saved(qix_engine *e, const local_device *dev) { EACH_MOD(e, fwds_saved, dev); }
void qix_mods_status_json(qix_engine *e, qix_out *out, int *first) { EACH_MOD(e, status_json, out, first); }
void qix_mods_status_text(qix_engine *e, qix_out *out) { EACH_MOD(e, status_text, out); }

// Stops at the first busy module, so the ones after it are not asked.
int qix_mods_sig_busy(qix_engine *e)
{
    if (!e->mods_ready)
        return 0;
    for (int i = 0; i < e->mod_count; i++)
        if (e->mods[i]->sig_busy && e->mods[i]->sig_busy(e))
            return 1;
    return 0;
}

int qix_mods_peer_removing(qix_engine *e, qix_peer *peer)
{
    if (!e->mods_ready)
        return 0;
    int held = 0;
    // Unlike qix_mods_sig_busy, this goes on after a module answers yes, so that each module with
    // the slot hears of the removal.
    for (int i = 0; i < e->mod_count; i++)
        if (e->mods[i]->peer_removing && e->mods[i]->peer_removing(e, peer))
            held = 1;
    return held;
}

// Returns 1 when a module owns the word, with the handler's result in *code. On 0, *code is
// untouched and the caller must not read it as a result.
int qix_mods_cmd(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                 qix_out *out, int *code)
{
    if (!e->mods_ready || argc < 1 || !argv[0])
        return 0;
    for (int i = 0; i < e->mod_count; i++)
        for (const qix_module_cmd *c = e->mods[i]->cmds; c && !empty(c->word); c++)
            if (strcmp(c->word, argv[0]) == 0) {
                *code = c->handler(e, argc, argv, done, user, out);
                return 1;
            }
    return 0;
}

// Each module with the slot gets the key, whether or not it lists it in conf_keys. mods_ready is
// not tested, so conf_set can run before the module's create if a setting arrives that early.
void qix_mods_conf_set(qix_engine *e, const char *key, const char *value)
{
    for (int i = 0; i < e->mod_count; i++)
        if (e->mods[i]->conf_set)
            e->mods[i]->conf_set(e, key, value);
}

// Returns -1 when no module lists the key. A listed key without a conf_check is accepted with 0;
// otherwise the module's own answer is passed on.
int qix_mods_check(qix_engine *e, const char *key, const char *value, qix_out *out)
{
    for (int i = 0; i < e->mod_count; i++)
        if (has_key(e->mods[i], key))
            return e->mods[i]->conf_check ? e->mods[i]->conf_check(e, key, value, out) : 0;
    return -1;
}

// Asks the shared registry, so it works without an engine. It takes g_lock, which is not
// recursive: code that already holds the lock must use has_key, as clashes does.
int qix_mods_registered_key(const char *key)
{
    std::lock_guard<std::mutex> hold(g_lock);
    for (int i = 0; i < g_count; i++)
        if (has_key(g_mods[i], key))
            return 1;
    return 0;
}

// Asks the engine's copy instead, which can differ from the registry once modules are registered
// or cleared after qix_mods_take.
int qix_mod_key_known(qix_engine *e, const char *key)
{
    for (int i = 0; i < e->mod_count; i++)
        if (has_key(e->mods[i], key))
            return 1;
    return 0;
}

void *qix_mod_state(qix_engine *e, const qix_module *m)
{
    int i = e ? index_of(e, m) : -1;
    return i < 0 ? nullptr : e->mod_state[i];
}

// Does nothing when the engine is null or did not take the module, so the caller still owns state
// then. Otherwise the pointer is only stored; qix_mods_destroy does not free it, which leaves that
// to the module's destroy slot.
void qix_mod_set_state(qix_engine *e, const qix_module *m, void *state)
{
    int i = e ? index_of(e, m) : -1;
    if (i >= 0)
        e->mod_state[i] = state;
}

// The caller sets *first to 1 before the first member: keys a and b then give "a": and ,"b": in
// turn. The key is written without escaping, so it must hold no quotes or backslashes.
void qix_mod_jkey(qix_out *out, int *first, const char *key)
{
    qix_out_printf(out, "%s\"%s\":", *first ? "" : ",", key);
    *first = 0;
}
