// The peers of the public interface: create, remove, find, list, describe, wake and set options,
// with the helpers that keep a saved peer's device entry in local.json in step. Each public call
// checks its arguments on the caller's thread and runs its body on the engine thread.
//
// Also the peer table's part of engine creation: the table, and the peers saved in local.json.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "engine/pub/pubport.h"
#include "platform/log.h"
#include "qix/call.h"

namespace {

constexpr size_t PEER_OPT_SIZE = 96;
constexpr size_t TARGET_TEXT = 320;
// 24 hours in milliseconds: 24 * 60 * 60 * 1000.
constexpr uint32_t IDLE_MAX_MS = 86400000;

// The order matters. Options up to OPT_SAVED carry a 4-byte integer and are refused for platform
// peers; the later ones carry a pointer with length 0. Both qix_peer_setopt and setopt_body test
// this with a comparison against OPT_SAVED.
enum {
    OPT_CONNECT = 1,
    OPT_IDLE = 2,
    OPT_SAVED = 3,
    OPT_LABEL = 4,
    OPT_NICK = 5,
    OPT_CONTEXT = 6,
    OPT_PASSWORD = 7,
};

bool no_saving(const qix_engine *e) { return (e->flags & QIX_OPT_NO_SAVED_OBJECTS) != 0; }

int refuse(char *err, size_t len, int code, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Returns the given code unchanged, so a check can refuse in one statement. A null buffer or zero
// length drops the message but keeps the code, which opt_label relies on.
int refuse(char *err, size_t len, int code, const char *fmt, ...)
{
    if (err && len) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, len, fmt, ap);
        va_end(ap);
    }
    return code;
}

// Entries are keyed by the peer's target name, not its label, so renaming a peer keeps its entry.
// The result can be null, with create set as well, and callers check for it.
local_device *record_of(qix_engine *e, const qix_peer *p, int create)
{
    return qix_local_dev(&e->local, qix_peer_name(p), create);
}

int save_local(qix_engine *e) { return qix_local_save(&e->local) < 0 ? QIX_EUNSAVED : 0; }

bool is_builtin(char kind) { return kind == 'L' || kind == 'D' || kind == 'R'; }

// The saved entries of the peer's built-in forwards replace the record's built-in entries;
// entries of module kinds stay (also those of a kind this program lacks, or that failed to
// come back), and each saved module-kind forward is added when it has no entry yet.
void record_forwards(qix_engine *e, local_device *d, const qix_peer *p)
{
    // Counting down means that closing the gap left by a removed entry cannot shift one that is
    // still to be visited.
    for (int i = d->fwd_count - 1; i >= 0; i--)
        if (is_builtin(d->fwds[i].kind))
            qix_local_fwd_del(d, &d->fwds[i]);
    for (int i = 0; i < p->fw.used; i++) {
        const qix_forward *f = qix_peer_forward_at(const_cast<qix_peer *>(p), i);
        // Forwards without the saved flag are left out, so that flag must be right before this
        // runs; opt_saved sets it first for that reason.
        if (f && f->saved)
            qix_fwd_record(e, d, f, 1);
    }
}

// The pairing password of a saved device not paired yet is kept with it (a restart before the
// device is seen still pairs); the pairing or a refusal drops it (session.cpp).
void keep_password(local_device *d, const qix_peer *p)
{
    // This applies to peers addressed by number that have no key yet. In any other case the stored
    // copy is wiped, so calling this again after pairing also clears an old password.
    if (p->number && p->password[0] && !d->has_key)
        snprintf(d->password, sizeof d->password, "%s", p->password);
    else
        qix_wipe(d->password, sizeof d->password);
}

// The name check of creation and option 4: 0, or a code with its message.
int name_check(qix_engine *e, const qix_peer *self, const char *target, const char *name, char *err,
               size_t len)
{
    // An empty name means no name, and many peers may have none.
    if (!*name)
        return 0;
    if (!qix_name_valid(name))
        return refuse(err, len, QIX_EARG,
                      "%s: a name is 1 to 32 letters, digits, '.', '_', '-', not only digits", name);
    // The saved entries are searched as well as the live table, because an entry can hold a name
    // without a peer being loaded for it. An entry whose key is this same target is the peer's own
    // and does not clash.
    const local_device *d = qix_local_by_name(&e->local, name);
    if (d && strcmp(d->key, target))
        return refuse(err, len, QIX_EEXISTS, "the name %s is another peer's", name);
    // Catches labels of peers that have no entry in local.json. Creation passes a null self, so
    // every live peer is compared.
    for (qix_peer *p = qix_peers_first(e->peers); p; p = qix_peer_next(p))
        if (p != self && !strcmp(qix_peer_label(p), name))
            return refuse(err, len, QIX_EEXISTS, "the name %s is another peer's", name);
    return 0;
}

// The names step: label and nick on the peer, then into its device record.
int names_step(qix_engine *e, qix_peer *p, const char *label, const char *nick)
{
    // Null means leave as it is, while an empty string clears the value. The peer is updated
    // first, so the change holds even where nothing is saved.
    if (label)
        qix_peer_set_label(p, label);
    if (nick)
        qix_peer_set_nick_here(p, nick);
    if (no_saving(e))
        return 0;
    local_device *d = record_of(e, p, 1);
    if (!d)
        return QIX_EFULL;
    if (label)
        snprintf(d->name, sizeof d->name, "%s", label);
    if (!nick)
        return save_local(e);
    snprintf(d->nick, sizeof d->nick, "%s", nick);
    // The nick now lives in the device record, so the copy put on the peer above is dropped. Where
    // saving is off, the function has already returned and the peer's copy stays in use.
    qix_peer_set_nick_here(p, nullptr);
    int r = save_local(e);
    // The modules hear of the nick even when the write failed, since the record in memory has
    // changed; the write's result is returned afterwards.
    qix_mods_nick_set(e, d->key, d->nick);
    return r;
}

// ---- create ---------------------------------------------------------------------------------------

struct create_op {
    const qix_peer_opt *o;
    uint32_t id;
    char *err;
    size_t len;
};

int check_opt(qix_engine *e, const qix_peer_opt &o, char *err, size_t len)
{
    if (!e->peers)
        return refuse(err, len, QIX_ENOTHERE, "no peers in this build");
    // Target 1 is a peer addressed by its number and target 2 a direct one with host, port and
    // key. The role check comes before the range checks, so a direct-only engine answers
    // QIX_ENOTHERE for any number peer.
    if (e->role == QIX_ROLE_DIRECT && o.target == 1)
        return refuse(err, len, QIX_ENOTHERE, "no platform here (QIX_ROLE_DIRECT)");
    if ((o.target != 1 && o.target != 2) || o.flags > QIX_PERSIST || o.connect > QIX_CONNECT_ON_DEMAND ||
        o.idle_ms < 0)
        return refuse(err, len, QIX_EARG, "bad target, connect or flags");
    bool persist = o.flags & QIX_PERSIST;
    if (o.connect == QIX_CONNECT_ONCE && persist)
        return refuse(err, len, QIX_EARG, "a one-off peer is not saved (QIX_CONNECT_ONCE with QIX_PERSIST)");
    // Together with the check above: a one-off peer must not be saved, an on-demand one must be,
    // and the remaining mode may be either.
    if (o.connect == QIX_CONNECT_ON_DEMAND && !persist)
        return refuse(err, len, QIX_EARG, "on demand is for saved peers (QIX_CONNECT_ON_DEMAND needs QIX_PERSIST)");
    if ((o.connect == QIX_CONNECT_ON_DEMAND || persist) && no_saving(e))
        return refuse(err, len, QIX_ENOTHERE, "peers are not saved here (QIX_OPT_NO_SAVED_OBJECTS)");
    if (o.target == 2 && (!o.host || !*o.host || !o.port || !o.key))
        return refuse(err, len, QIX_EARG, "a direct peer needs a host, a port and its key");
    if (o.target == 1) {
        // The number goes through the text parser so that its length and check digit follow one
        // rule. A 64-bit value has at most 20 digits and fits the buffer.
        char text[24];
        snprintf(text, sizeof text, "%llu", (unsigned long long)o.number);
        if (!qix_number_parse(text))
            return refuse(err, len, QIX_EARG, "%s: not a number (9 digits with a check digit)", text);
    }
    // An empty password is refused, but an empty name passes and later counts as no name.
    if ((o.password && (!*o.password || strlen(o.password) > QIX_PEER_PASSWORD_MAX)) ||
        (o.name && strlen(o.name) > QIX_PEER_LABEL_MAX) || (o.nick && !qix_nick_valid(o.nick)))
        return refuse(err, len, QIX_EARG, "the password, name or nick is too long or not valid");
    return 0;
}

int create_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<create_op *>(arg);
    const qix_peer_opt &o = *c->o;
    // Every check up to qix_peers_create runs before anything is changed, so a refusal leaves the
    // table and the saved entries as they were.
    if (int r = check_opt(e, o, c->err, c->len))
        return r;
    bool persist = o.flags & QIX_PERSIST;
    uint64_t number = o.target == 1 ? o.number : 0;
    char target[TARGET_TEXT];
    if (qix_peer_target_name(number, o.host, o.port, target, sizeof target) < 0)
        return refuse(c->err, c->len, QIX_EARG, "bad target");
    if (qix_peer *p = qix_peers_find(e->peers, target)) {
        // The existing peer's id is handed back with QIX_EEXISTS, so the caller can go on with
        // that peer.
        c->id = qix_peer_id(p);
        return refuse(c->err, c->len, QIX_EEXISTS, "%s is a peer already", target);
    }
    if (o.name)
        if (int r = name_check(e, nullptr, target, o.name, c->err, c->len))
            return r;
    // An add is refused where no attempt could reach the peer; a saved peer loaded at start is
    // kept and waits for a route (its attempts say why).
    sockaddr_storage to;
    // A host that does not resolve at this moment is let through; the refusal needs an address
    // that resolved and has no route.
    if (o.target == 2 && qix_direct_resolve(target, &to) == 0 && qix_direct_route(&to) < 0)
        return refuse(c->err, c->len, QIX_EARG,
                      "peer %s: no way to it over IPv6 here (%s): direct links need IPv4", target,
                      qix_sock_strerror());
    // A target that already has an entry reuses it, so a full file blocks just new targets.
    if (persist && !qix_local_dev(&e->local, target, 0) && e->local.dev_count >= QIX_LOCAL_DEVICES_MAX)
        return refuse(c->err, c->len, QIX_EFULL, "local.json holds as many peers as it may");
    qix_peer_params pp = {number, o.host, o.port, o.key, o.password, (int32_t)o.connect, o.idle_ms};
    int code = 0;
    qix_peer *p = qix_peers_create(e->peers, &pp, c->err, c->len, &code);
    // The message was already written by qix_peers_create; the private code is turned into a
    // public one here.
    if (!p)
        return code == 1 ? QIX_EARG : code == 2 ? QIX_EEXISTS : QIX_ENOTMADE;
    // The tag must be set before anything is recorded or reported, as qix_ops_flags and the option
    // calls decide by it.
    qix_peer_set_tag(p, persist ? QIX_PEER_TAG_SAVED : QIX_PEER_TAG_TEMP);
    qix_peer_ctx_put(p, o.context);
    int result = 0;
    if ((o.name && *o.name) || o.nick)
        if (names_step(e, p, o.name && *o.name ? o.name : nullptr, o.nick) == QIX_EUNSAVED)
            result = QIX_EUNSAVED;
    if (persist) {
        if (qix_ops_record(e, p, 1, nullptr) == QIX_EUNSAVED)
            result = QIX_EUNSAVED;
        // qix_ops_record stores a key just when the entry has neither key nor key file. An older
        // entry for this target could hold another key, so the caller's key is written over it
        // here. The file name is cleared because loading prefers the file.
        local_device *d = record_of(e, p, 0);
        if (o.target == 2 && d) {
            qix_b64url_encode(o.key, 32, d->psk);
            d->psk_file[0] = 0;
            if (save_local(e) < 0)
                result = QIX_EUNSAVED;
        }
    }
    // From here the peer exists, and QIX_EUNSAVED means it works now but may be missing after a
    // restart. The id is therefore set in that case too.
    c->id = qix_peer_id(p);
    if (result == QIX_EUNSAVED)
        QIX_LOGW("peer %s added, but cannot write %s: not saved yet", qix_peer_shown(p), e->local.path);
    else
        QIX_LOGI("peer %s added%s", qix_peer_shown(p), persist ? " and saved" : "");
    qix_start_peers(e);
    return result;
}

// ---- the others ---------------------------------------------------------------------------------

struct id_op {
    uint32_t id;
    const char *text;
    uint32_t *ids;
    uint32_t cap, count;
    qix_peer_info *info;
    int option;
    const void *value;
};

// The peer of the operation, one that the application manages: 0, -2 or -11.
int managed(qix_engine *e, const id_op *c, qix_peer **p)
{
    *p = qix_peers_by_id(e->peers, c->id);
    if (!*p)
        return QIX_ENOTFOUND;
    // Platform peers can be looked up and described, but not removed or woken through this
    // interface.
    return qix_peer_tag(*p) == QIX_PEER_TAG_PLATFORM ? QIX_EMODULE : 0;
}

int remove_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<id_op *>(arg);
    qix_peer *p;
    if (int r = managed(e, c, &p))
        return r;
    // The modules are told while the peer and its forwards still exist, and the entry is unsaved
    // before the peer goes because that step reads it. A failed write does not stop the removal.
    int told = qix_mods_peer_removing(e, p);
    int r = qix_peer_tag(p) == QIX_PEER_TAG_SAVED ? qix_ops_record(e, p, 0, nullptr) : 0;
    if (r == QIX_EUNSAVED)
        QIX_LOGW("peer %s removed, but cannot write %s: not saved yet", qix_peer_shown(p),
                 e->local.path);
    else
        QIX_LOGI("peer %s removed", qix_peer_shown(p));
    qix_peers_remove(e->peers, p);
    // The second notice follows the removal, so modules then see a table without the peer. It is
    // sent when the first one returned nonzero.
    if (told)
        qix_mods_peer_removed(e);
    return r;
}

int find_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<id_op *>(arg);
    qix_peer *p = qix_peers_find(e->peers, c->text);
    if (!p)
        return QIX_ENOTFOUND;
    c->id = qix_peer_id(p);
    return 0;
}

int list_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<id_op *>(arg);
    c->count = 0;
    for (qix_peer *p = qix_peers_first(e->peers); p; p = qix_peer_next(p)) {
        // Counting continues past the capacity: 4 peers with cap 2 store two ids, report 4 and
        // return QIX_ESIZE.
        if (c->count < c->cap)
            c->ids[c->count] = qix_peer_id(p);
        c->count++;
    }
    return c->count > c->cap ? QIX_ESIZE : 0;
}

int get_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<id_op *>(arg);
    qix_peer *p = qix_peers_by_id(e->peers, c->id);
    if (!p)
        return QIX_ENOTFOUND;
    // This is the local record of qix_peer_get, already initialised, so fields skipped below, such
    // as the host of a number peer, keep their initial values.
    qix_peer_info &i = *c->info;
    i.target = qix_peer_number(p) ? 1 : 2;
    i.number = qix_peer_number(p);
    const char *host;
    int port;
    if (qix_peer_direct_target(p, &host, &port) == 0) {
        snprintf(i.host, sizeof i.host, "%s", host);
        i.port = (uint16_t)port;
    }
    snprintf(i.label, sizeof i.label, "%s", qix_peer_label(p));
    snprintf(i.nick, sizeof i.nick, "%s", qix_peer_nick(p));
    i.connect = (uint32_t)qix_peer_connect_mode(p);
    i.flags = qix_ops_flags(e, p);
    // A failed write of local.json makes this false for every saved peer, because the file is
    // written as a whole.
    i.saved_on_disk = qix_peer_tag(p) == QIX_PEER_TAG_SAVED && !e->local.write_failed;
    uint32_t code;
    int64_t ms;
    i.state = (uint32_t)qix_peer_state(p, &code, &ms);
    i.problem = code;
    i.retry_in_ms = (uint32_t)ms;
    const char *why = qix_peer_last_why(p);
    // A connected peer reports no reason, even if an earlier session left one. An empty reason or
    // "starting" does not describe an end, so neither gets an end code.
    if (i.state != QIX_PEER_CONNECTED) {
        snprintf(i.last_reason, sizeof i.last_reason, "%s", why);
        if (*why && strcmp(why, "starting"))
            i.end_code = (uint32_t)qix_end_code(why, 0);
    }
    i.session = i.state == QIX_PEER_CONNECTED ? qix_session_of(e, qix_peer_call(p)) : 0;
    i.forwards = (uint32_t)qix_peer_forward_used(p);
    i.context = qix_peer_ctx(p);
    return 0;
}

int connect_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<id_op *>(arg);
    qix_peer *p;
    if (int r = managed(e, c, &p))
        return r;
    // Waking needs a started engine; with no start time set, the request is refused instead of
    // being kept for later.
    if (!e->start_time)
        return QIX_ESTATE;
    qix_peer_wake_now(p);
    return 0;
}

bool has_reverse(qix_peer *p)
{
    for (int i = 0; i < p->fw.used; i++)
        if (const qix_forward *f = qix_peer_forward_at(p, i); f && f->kind == 'R')
            return true;
    return false;
}

// Every forward of a built-in kind follows the peer's saved flag.
void mark_saved(qix_peer *p, int saved)
{
    for (int i = 0; i < p->fw.used; i++)
        if (const qix_forward *f = qix_peer_forward_at(p, i); f && !f->mod)
            qix_peer_forward_perm_set(p, i, saved);
}

int opt_connect(qix_engine *e, qix_peer *p, uint32_t mode)
{
    bool saved = qix_peer_tag(p) == QIX_PEER_TAG_SAVED;
    // On demand needs a saved peer with no 'R' forward, and one-off needs an unsaved peer. These
    // match the rules at creation, so an option cannot reach a combination that qix_peer_create
    // would refuse.
    if (mode > QIX_CONNECT_ON_DEMAND || (mode == QIX_CONNECT_ONCE && saved) ||
        (mode == QIX_CONNECT_ON_DEMAND && (!saved || has_reverse(p))))
        return QIX_EARG;
    // Already on demand, so neither the connection state nor the file is touched.
    if (mode == QIX_CONNECT_ON_DEMAND && qix_peer_on_demand(p))
        return 0;
    // The idle time asked for earlier is passed along, so changing the mode does not lose it.
    qix_peer_connect_put(p, (int)mode, qix_peer_idle_asked(p), e->start_time != 0);
    return saved ? qix_ops_record(e, p, 1, nullptr) : 0;
}

int opt_saved(qix_engine *e, qix_peer *p, uint32_t save)
{
    if (save > 1)
        return QIX_EARG;
    // Refused before the no-change test below, so a one-off peer gets QIX_EARG and not a silent
    // success. An on-demand peer likewise has to change its mode before it can be unsaved.
    if (save && qix_peer_connect_mode(p) == QIX_CONNECT_ONCE)
        return QIX_EARG;
    if (save && no_saving(e))
        return QIX_ENOTHERE;
    if (!save && qix_peer_connect_mode(p) == QIX_CONNECT_ON_DEMAND)
        return QIX_EARG;
    // Nothing is saved where saving is off, so turning it off already holds.
    if (!save && no_saving(e))
        return 0;
    if ((qix_peer_tag(p) == QIX_PEER_TAG_SAVED) == (save == 1))
        return 0;
    // The tag and the forwards' flags are set before recording, because record_forwards copies
    // just the forwards marked saved. In the reverse order a newly saved peer would be written
    // without them.
    qix_peer_set_tag(p, save ? QIX_PEER_TAG_SAVED : QIX_PEER_TAG_TEMP);
    mark_saved(p, (int)save);
    return qix_ops_record(e, p, (int)save, nullptr);
}

int opt_label(qix_engine *e, qix_peer *p, const char *label)
{
    // Passing the peer as self lets it keep its present label. An empty label skips the check and
    // clears the name.
    if (*label && name_check(e, p, qix_peer_name(p), label, nullptr, 0))
        return name_check(e, p, qix_peer_name(p), label, nullptr, 0);
    qix_peer_set_label(p, label);
    if (no_saving(e))
        return 0;
    // An entry is created even for an unsaved peer, so its name is remembered. The entry's save
    // flag is not set here, and load_one skips entries without it.
    local_device *d = record_of(e, p, 1);
    if (!d)
        return QIX_EFULL;
    snprintf(d->name, sizeof d->name, "%s", label);
    return save_local(e);
}

int setopt_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<id_op *>(arg);
    qix_peer *p = qix_peers_by_id(e->peers, c->id);
    if (!p)
        return QIX_ENOTFOUND;
    if (qix_peer_tag(p) == QIX_PEER_TAG_PLATFORM && c->option <= OPT_SAVED)
        return QIX_EMODULE;
    const char *text = static_cast<const char *>(c->value);
    // The value is read as an integer just for the first three options. For the others it may be
    // null or an arbitrary context value, so it must not be dereferenced here.
    uint32_t v = c->option <= OPT_SAVED ? *static_cast<const uint32_t *>(c->value) : 0;
    switch (c->option) {
    case OPT_CONNECT:
        return opt_connect(e, p, v);
    case OPT_IDLE:
        // An unchanged idle time returns early and avoids rewriting local.json.
        if ((int32_t)v == qix_peer_idle_asked(p))
            return 0;
        qix_peer_idle_put(p, (int32_t)v);
        return qix_peer_tag(p) == QIX_PEER_TAG_SAVED ? qix_ops_record(e, p, 1, nullptr) : 0;
    case OPT_SAVED:
        return opt_saved(e, p, v);
    case OPT_LABEL:
        return opt_label(e, p, text ? text : "");
    case OPT_NICK:
        // Null or an empty text clears the nick, so the format check applies to a real one.
        if (text && *text && !qix_nick_valid(text))
            return QIX_EARG;
        return names_step(e, p, nullptr, text ? text : "");
    case OPT_CONTEXT:
        // The pointer itself is the context value; what it points at is not read.
        qix_peer_ctx_put(p, (uint64_t)(uintptr_t)c->value);
        return 0;
    default:
        // A pairing password belongs to peers addressed by number; a direct peer connects with its
        // key.
        if (qix_peer_tag(p) == QIX_PEER_TAG_PLATFORM || !qix_peer_number(p))
            return QIX_EARG;
        if (qix_peer_password_try(p, text) < 0)
            return QIX_EARG;
        // For an unsaved peer the password stays in memory. For a saved one, keep_password decides
        // whether it is stored or wiped.
        if (qix_peer_tag(p) != QIX_PEER_TAG_SAVED || no_saving(e))
            return 0;
        if (local_device *d = record_of(e, p, 0)) {
            keep_password(d, p);
            return save_local(e);
        }
        return 0;
    }
}

// A saved device entry's direct target and key; 1 when it makes a direct peer, 0 to skip it
// silently, -1 with the warning given.
int saved_direct(qix_engine *e, const local_device *d, char *host, size_t size, int *port, uint8_t key[32])
{
    // The last colon divides host and port, because an IPv6 host has colons of its own. For
    // "host:4000", n is 4, the host is "host" and the port 4000.
    const char *colon = strrchr(d->key, ':');
    if (!colon)
        return 0;
    size_t n = (size_t)(colon - d->key);
    const char *from = d->key;
    // The brackets around an IPv6 host belong to the key's text, not to the address, so both are
    // left out of the copy.
    if (n >= 2 && from[0] == '[' && from[n - 1] == ']') {
        from++;
        n -= 2;
    }
    // Equality is refused as well, since the terminating zero needs a byte.
    if (n >= size)
        return 0;
    memcpy(host, from, n);
    host[n] = 0;
    *port = atoi(colon + 1);
    char path[QIX_ENGINE_PATH_MAX + sizeof d->psk_file + 2];
    // A key file name without a leading slash is taken relative to the data directory.
    if (d->psk_file[0])
        snprintf(path, sizeof path, "%s%s%s", d->psk_file[0] == '/' ? "" : e->data_dir,
                 d->psk_file[0] == '/' ? "" : "/", d->psk_file);
    // The key file wins over the key stored in the entry, and exactly one of the two is passed on.
    // That is why code that stores a key directly also clears the file name.
    if ((!d->psk_file[0] && !d->psk[0]) ||
        qix_direct_psk(d->psk_file[0] ? nullptr : d->psk, d->psk_file[0] ? path : nullptr, key) < 0) {
        QIX_LOGW("local.json: %s: no key to connect with: left out", d->key);
        return -1;
    }
    return 1;
}

void load_forwards(const local_device *d, qix_peer *p)
{
    for (int i = 0; i < d->fwd_count; i++) {
        const local_forward &f = d->fwds[i];
        char err[QIX_FWD_ERR_MAX] = "";
        int r;
        // Built-in kinds are rebuilt from their separate fields, while a module's kind is rebuilt
        // from its spec text.
        if (is_builtin(f.kind)) {
            qix_fwd_parts parts = {f.kind, f.udp, f.listen, f.port, f.host, f.hostport};
            r = qix_peer_forward_add_parts(p, &parts, 1, 0, err, sizeof err);
        } else {
            r = qix_peer_forward_add_kind(p, f.kind, f.spec, 1, err, sizeof err);
        }
        // One bad forward does not stop the others, and the entry itself is not changed here.
        if (r < 0)
            QIX_LOGW("local.json: %s: a forward left out: %s", d->key, err);
    }
}

void load_one(qix_engine *e, int index)
{
    const local_device *d = &e->local.devs[index];
    // Entries also exist for peers that just have a name or nick, so the save flag decides. The
    // lookup skips a target that is already in the table.
    if (!d->save || qix_peers_find(e->peers, d->key))
        return;
    qix_peer_params pp = {};
    char host[QIX_PEER_TARGET_MAX + 1];
    uint8_t key[32];
    // A key that does not parse as a number gives 0 and is then tried as a direct target.
    pp.number = qix_number_parse(d->key);
    if (!pp.number) {
        if (saved_direct(e, d, host, sizeof host, &pp.port, key) <= 0)
            return;
        pp.host = host;
        pp.psk = key;
    }
    pp.connect = d->on_demand ? QIX_CONNECT_ON_DEMAND : QIX_CONNECT_KEEP;
    pp.idle_ms = d->idle_ms;
    // The same condition under which keep_password stores it: a number peer without a key yet.
    if (pp.number && d->password[0] && !d->has_key)
        pp.password = d->password;
    char err[200] = "";
    qix_peer *p = qix_peers_create(e->peers, &pp, err, sizeof err, nullptr);
    // pp.psk points at this buffer, so it must stay intact until qix_peers_create has returned.
    qix_wipe(key, sizeof key);
    if (!p) {
        QIX_LOGW("local.json: %s: %s: left out", d->key, err);
        return;
    }
    qix_peer_set_tag(p, QIX_PEER_TAG_SAVED);
    load_forwards(d, p);
}

} // namespace

// ---- engine creation ------------------------------------------------------------------------------

int qix_engine_peers_make(qix_engine *e, char *err, size_t len)
{
    e->peers = qix_peers_new(&e->node, &e->local, &k_peers_cbs, e);
    if (!e->peers)
        return qix_engine_fail(err, len, "no memory");
    if (no_saving(e))
        qix_peers_no_cache(e->peers);
    // Unset or 0: saved peers keep connected, and one on demand by its own choice ends an idle
    // session after the table's fallback (QIX_PEER_IDLE_DEFAULT_MS); "get" shows what is in force.
    long idle_s = 0;
    qix_conf_number(qix_conf_get(&e->conf, "peer_idle", "0"), 0, QIX_PEER_IDLE_MAX_S, &idle_s);
    // The setting is in seconds and the table takes milliseconds: 90 becomes 90000.
    qix_peers_set_idle(e->peers, (int32_t)idle_s * 1000);
    // A hosted executor's public ports are held to the configured limits. The mappings module,
    // which opens those ports, sets them again when it begins (that module is a later step).
    if (e->node_cfg.hosted_exec)
        qix_peers_limits_conf(e->peers, &e->conf, nullptr, 0);
    return 0;
}

void qix_engine_peers_load(qix_engine *e)
{
    if (e->role == QIX_ROLE_LOCAL || no_saving(e))
        return;
    for (int i = 0; i < e->local.dev_count; i++)
        load_one(e, i);
}

// ---- saving helpers --------------------------------------------------------------------------------

uint32_t qix_ops_flags(qix_engine *, const qix_peer *p)
{
    uint32_t tag = qix_peer_tag(p);
    return tag == QIX_PEER_TAG_SAVED ? 1 : tag == QIX_PEER_TAG_PLATFORM ? 8 : 0;
}

int qix_ops_record(qix_engine *e, qix_peer *p, int save, const char *key_file)
{
    if (no_saving(e))
        return 0;
    // The save flag doubles as the create flag. Unsaving therefore adds no entry, and a missing
    // one counts as success.
    local_device *d = record_of(e, p, save);
    if (!d)
        return save ? QIX_EFULL : 0;
    if (save) {
        d->save = 1;
        d->on_demand = qix_peer_connect_mode(p) == QIX_CONNECT_ON_DEMAND;
        d->idle_ms = qix_peer_idle_asked(p);
        // A named key file replaces a stored key. Without one, an entry keeps the key or file it
        // has, and an entry with neither takes the peer's current key.
        if (key_file) {
            snprintf(d->psk_file, sizeof d->psk_file, "%s", key_file);
            d->psk[0] = 0;
        } else if (!d->psk_file[0] && !d->psk[0] && qix_peer_psk(p)) {
            qix_b64url_encode(qix_peer_psk(p), 32, d->psk);
        }
        record_forwards(e, d, p);
        keep_password(d, p);
    } else {
        qix_local_unsave(d);
    }
    // The modules are told after the entry has its final content and before the write, whose
    // result is what the caller gets.
    qix_mods_fwds_saved(e, d);
    return save_local(e);
}

// ---- public interface ------------------------------------------------------------------------------

int qix_peer_create(qix_engine *e, const qix_peer_opt *opt, uint32_t *id, char *err, size_t err_size)
{
    // Both outputs are cleared before the first check, so a refusal cannot leave an old message or
    // id behind.
    if (err && err_size)
        err[0] = 0;
    if (id)
        *id = 0;
    if (!opt || opt->size < PEER_OPT_SIZE)
        return refuse(err, err_size, QIX_EARG, "options not initialised (qix_peer_opt_init)");
    qix_peer_opt o;
    qix_peer_opt_init_size(&o, sizeof o);
    memcpy(&o, opt, sizeof o);
    create_op c = {&o, 0, err, err_size};
    int r = qix_api_op(e, create_body, &c);
    // Copied for failures too: QIX_EEXISTS brings the id of the peer already there, other refusals
    // 0.
    if (id)
        *id = c.id;
    return r;
}

int qix_peer_remove_id(qix_engine *e, uint32_t id)
{
    id_op c = {};
    c.id = id;
    return qix_api_op(e, remove_body, &c);
}

int qix_peer_find(qix_engine *e, const char *text, uint32_t *id)
{
    if (!text || !id)
        return QIX_EARG;
    *id = 0;
    id_op c = {};
    c.text = text;
    int r = qix_api_op(e, find_body, &c);
    *id = c.id;
    return r;
}

int qix_peer_list(qix_engine *e, uint32_t *ids, uint32_t cap, uint32_t *count)
{
    if (!count || (!ids && cap))
        return QIX_EARG;
    id_op c = {};
    c.ids = ids;
    c.cap = cap;
    int r = qix_api_op(e, list_body, &c);
    *count = c.count;
    return r;
}

int qix_peer_get(qix_engine *e, uint32_t id, qix_peer_info *info)
{
    if (!info || info->size < 8)
        return QIX_EARG;
    // The body fills a local record, so the caller's is left untouched when the peer is not found.
    qix_peer_info full;
    qix_peer_info_init_size(&full, sizeof full);
    id_op c = {};
    c.id = id;
    c.info = &full;
    int r = qix_api_op(e, get_body, &c);
    if (r != 0)
        return r;
    // The size is saved first because the copy overwrites it; it is restored at the end. Space
    // beyond the library's record is zeroed.
    uint64_t size = info->size;
    size_t take = size < sizeof full ? (size_t)size : sizeof full;
    memcpy(info, &full, take);
    if (size > sizeof full)
        memset(reinterpret_cast<char *>(info) + sizeof full, 0, (size_t)size - sizeof full);
    info->size = size;
    return 0;
}

int qix_peer_connect_now(qix_engine *e, uint32_t id)
{
    id_op c = {};
    c.id = id;
    return qix_api_op(e, connect_body, &c);
}

int qix_peer_setopt(qix_engine *e, uint32_t id, int option, const void *value, size_t len)
{
    if (option < OPT_CONNECT || option > OPT_PASSWORD)
        return QIX_EARG;
    if (option <= OPT_SAVED) {
        if (!value || len != 4)
            return QIX_EARG;
        // The comparison is unsigned, so a negative idle time is refused as well: -1 reads as
        // 4294967295, above the limit.
        if (option == OPT_IDLE && *static_cast<const uint32_t *>(value) > IDLE_MAX_MS)
            return QIX_EARG;
    } else if (len != 0) {
        return QIX_EARG;
    }
    const char *text = static_cast<const char *>(value);
    // Null is accepted for label and nick, where it clears the value, but a password must be
    // present and not empty.
    if ((option == OPT_LABEL && text && strlen(text) > QIX_PEER_LABEL_MAX) ||
        (option == OPT_NICK && text && strlen(text) > QIX_PEER_NICK_MAX) ||
        (option == OPT_PASSWORD && (!text || !*text || strlen(text) > QIX_PEER_PASSWORD_MAX)))
        return QIX_EARG;
    id_op c = {};
    c.id = id;
    c.option = option;
    c.value = value;
    return qix_api_op(e, setopt_body, &c);
}
