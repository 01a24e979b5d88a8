// The public forward operations: create, remove, list, describe and set an option, and the
// helper that keeps a saved forward's entry in local.json in step. Each public function checks
// what it can on the caller's thread and runs its body on the engine thread (qix_api_op).
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "engine/core/engine.h"
#include "engine/peers/fwd_internal.h"

namespace {

constexpr size_t FWD_OPT_MIN = 64;
// An entry's spec must take a module's longest text and its terminator, which entry_of and
// same_module_entry rely on.
static_assert(QIX_FWD_KIND_TEXT_MAX + 1 == sizeof(local_forward::spec));
// Forwards can be saved only on a TAG_SAVED peer; those of a TAG_PLATFORM peer can be neither
// created nor removed here.
constexpr uint32_t TAG_SAVED = 1, TAG_PLATFORM = 3;
constexpr uint32_t FLAG_MODULE = 8;

// Hands code back unchanged, so a check can report and return in one statement. A null or
// zero-sized buffer drops the text, and a long text is cut to fit.
int fail(char *err, size_t size, int code, const char *text)
{
    if (err && size)
        snprintf(err, size, "%s", text);
    return code;
}

int no_saving(const qix_engine *e) { return (e->flags & QIX_OPT_NO_SAVED_OBJECTS) != 0; }

// The peer's device record in local.json when it is kept there, else null.
local_device *saved_record(qix_engine *e, qix_peer *p)
{
    if (no_saving(e))
        return nullptr;
    // Null covers three cases: saving switched off, no record for this name, and a record not
    // marked for saving. qix_ops_record_fwd takes each as nothing to do, not as an error.
    local_device *d = qix_local_dev(&e->local, qix_peer_name(p), 0);
    return d && d->save ? d : nullptr;
}

int write_local(qix_engine *e, const local_device *d)
{
    // The modules are told before the write, so they hear of the change even when the save then
    // fails and QIX_EUNSAVED is returned.
    qix_mods_fwds_saved(e, d);
    return qix_local_save(&e->local) == 0 ? 0 : QIX_EUNSAVED;
}

// The bind address of a remote forward: an address of the peer, never a name.
const char *reverse_bind(const char *host)
{
    if (!host || !*host || !strcmp(host, "localhost"))
        return "127.0.0.1";
    if (!strcmp(host, "*"))
        return "0.0.0.0";
    unsigned char buf[16];
    if (inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1)
        return host;
    return nullptr;
}

// Carries one create call to the engine thread and its id back. o is a shallow copy: its host
// strings still belong to the caller, who waits while the body runs.
struct create_op {
    uint32_t peer_id;
    qix_forward_opt o;
    uint32_t id;
    char *err;
    size_t err_size;
};

int create_body(qix_engine *e, void *arg)
{
    auto *c = static_cast<create_op *>(arg);
    const qix_forward_opt &o = c->o;
    qix_peer *p = qix_peers_by_id(e->peers, c->peer_id);
    if (!p)
        return QIX_ENOTFOUND;
    if (qix_peer_tag(p) == TAG_PLATFORM)
        return QIX_EMODULE;
    // This range check must come before letters[o.kind] below, which has entries for kinds 0 to 3
    // only. Kind 2 takes no UDP.
    if (o.flags > 1 || o.kind < 1 || o.kind > 3 || o.protocol > 1 || (o.kind == 2 && o.protocol))
        return fail(c->err, c->err_size, QIX_EARG, "bad kind, protocol or flags (UDP: LOCAL and REMOTE)");
    int save = (o.flags & QIX_PERSIST) != 0;
    if (save && qix_peer_tag(p) != TAG_SAVED)
        return fail(c->err, c->err_size, QIX_EARG, "a saved forward needs a saved peer");
    if (save && no_saving(e))
        return fail(c->err, c->err_size, QIX_ENOTHERE,
                    "forwards are not saved here (QIX_OPT_NO_SAVED_OBJECTS)");
    if (o.kind != 2 && (!o.target_host || !*o.target_host || !o.target_port))
        return fail(c->err, c->err_size, QIX_EARG, "the target needs a host and a port");
    if (o.kind == 3 && qix_peer_connect_mode(p) == QIX_CONNECT_ON_DEMAND)
        return fail(c->err, c->err_size, QIX_EARG, "an on-demand node cannot have a reverse forward");
    // Kinds 1 and 2 keep the given host as it is, with loopback for null or empty; for kind 3 the
    // next test replaces it with what reverse_bind accepts.
    const char *bind = o.bind_host && *o.bind_host ? o.bind_host : "127.0.0.1";
    if (o.kind == 3 && !(bind = reverse_bind(o.bind_host)))
        return fail(c->err, c->err_size, QIX_EARG,
                    "a remote forward listens on an address of the peer (an IP address)");
    static const char letters[] = {0, 'L', 'D', 'R'};
    qix_fwd_parts parts{letters[o.kind], (int32_t)o.protocol, bind, o.bind_port,
                        o.kind == 2 ? nullptr : o.target_host, o.kind == 2 ? 0 : o.target_port};
    // Adding may return a forward that already existed. Comparing the count before and after tells
    // the two apart, so that the failure path below deletes only what this call made.
    int before = qix_peer_forward_used(p);
    int index = qix_peer_forward_add_parts(p, &parts, save, 0, c->err, c->err_size);
    if (index < 0)
        return index == -1 ? QIX_EARG : index == -2 ? QIX_EFULL : QIX_ENOTMADE;
    qix_forward *f = qix_peer_forward_at(p, index);
    bool made = qix_peer_forward_used(p) > before; // else a temporary one kept
    // A new forward that could not listen would stay behind and retry; the caller gets an error
    // instead, so it is removed.
    if (made && !f->up && (f->err_class == QIX_FWD_ERR_IN_USE || f->err_class == QIX_FWD_ERR_LISTEN) &&
        f->retry_t) {
        // The reason is copied out before the deletion, since it lives in the forward. The code 0
        // is not used.
        fail(c->err, c->err_size, 0, f->reason);
        qix_peer_forward_del_at(p, index);
        return QIX_ENOTMADE;
    }
    f->ctx = o.context;
    // Set before the record is written: with QIX_EUNSAVED the forward exists all the same, and
    // qix_forward_create still hands out its id.
    c->id = f->id;
    return qix_ops_record_fwd(e, p, index, 1); // kept only when saved
}

// Shared by remove, setopt and get: value is used by setopt alone, info by get alone.
struct id_op {
    uint32_t id;
    uint64_t value;
    qix_forward_info *info;
};

int remove_body(qix_engine *e, void *arg)
{
    auto *r = static_cast<id_op *>(arg);
    int index = -1;
    qix_peer *p = qix_peers_fwd_find(e->peers, r->id, &index);
    qix_forward *f = p ? qix_peer_forward_at(p, index) : nullptr;
    if (!f)
        return QIX_ENOTFOUND;
    if (qix_peer_tag(p) == TAG_PLATFORM || f->mod)
        return QIX_EMODULE;
    // The entry is dropped first, because qix_ops_record_fwd reads the forward at index. A failed
    // write does not stop the removal: the forward goes and QIX_EUNSAVED is returned.
    int result = qix_peer_tag(p) == TAG_SAVED ? qix_ops_record_fwd(e, p, index, 0) : 0;
    qix_peer_forward_del_at(p, index);
    return result;
}

int setopt_body(qix_engine *e, void *arg)
{
    auto *r = static_cast<id_op *>(arg);
    int index = -1;
    qix_peer *p = qix_peers_fwd_find(e->peers, r->id, &index);
    if (!p)
        return QIX_ENOTFOUND;
    qix_peer_forward_set_ctx(p, index, r->value);
    return 0;
}

int get_body(qix_engine *e, void *arg)
{
    auto *r = static_cast<id_op *>(arg);
    int index = -1;
    qix_peer *p = qix_peers_fwd_find(e->peers, r->id, &index);
    qix_fwd_status st;
    if (!p || qix_peer_forward_state(p, index, &st) != 0)
        return QIX_ENOTFOUND;
    const qix_forward *f = qix_peer_forward_at(p, index);
    qix_forward_info &i = *r->info;
    i.peer_id = qix_peer_id(p);
    // The reverse of the letters table in create_body, with 0 for a module's forward, whose letter
    // is not one of the public kinds.
    i.kind = f->mod ? 0 : f->kind == 'L' ? 1 : f->kind == 'D' ? 2 : 3;
    i.protocol = st.udp;
    i.flags = (st.saved ? 1u : 0u) | (f->mod || qix_peer_tag(p) == TAG_PLATFORM ? FLAG_MODULE : 0u);
    // A saved forward reads 0 here while local.json's last write is marked as failed, although its
    // saved flag stays set.
    i.saved_on_disk = st.saved && !e->local.write_failed ? 1 : 0;
    snprintf(i.bind_host, sizeof i.bind_host, "%s", st.bind_host);
    i.listen_port = (uint16_t)(f->up ? f->local_port : 0);
    snprintf(i.target_host, sizeof i.target_host, "%s", st.target_host);
    i.target_port = (uint16_t)st.target_port;
    i.state = st.state;
    i.error = st.err_class;
    snprintf(i.state_text, sizeof i.state_text, "%s", st.reason);
    i.connections = (uint32_t)(st.active > 0 ? st.active : 0);
    i.refused = st.refused_targets;
    snprintf(i.refusal, sizeof i.refusal, "%s", st.refused_text);
    i.context = st.ctx;
    return 0;
}

struct list_op {
    uint32_t peer_id;
    uint32_t *ids;
    size_t cap;
    size_t count;
};

int list_body(qix_engine *e, void *arg)
{
    auto *l = static_cast<list_op *>(arg);
    qix_peer *only = nullptr;
    if (l->peer_id && !(only = qix_peers_by_id(e->peers, l->peer_id)))
        return QIX_ENOTFOUND;
    l->count = 0;
    // With one peer asked for, the step yields null after it, so the same loop serves one peer or
    // all of them.
    for (qix_peer *p = only ? only : qix_peers_first(e->peers); p; p = only ? nullptr : qix_peer_next(p))
        for (int i = 0; i < pfw(p).used; i++) {
            uint32_t id = qix_peer_forward_id(p, i);
            if (!id)
                continue;
            if (l->count < l->cap)
                l->ids[l->count] = id;
            // Counts past cap too, so the caller learns the size needed: 5 forwards with cap 2
            // store 2 ids, set count to 5 and return QIX_ESIZE.
            l->count++;
        }
    return l->count > l->cap ? QIX_ESIZE : 0;
}

// The entry of forward f in local.json.
local_forward entry_of(const qix_forward *f)
{
    // Zeroed first, so the memcpy below, which copies no terminator, still leaves spec terminated.
    local_forward lf = {};
    lf.kind = f->kind;
    if (f->mod) {
        // A module's text is at most QIX_FWD_KIND_TEXT_MAX long: its parse writes no more.
        memcpy(lf.spec, f->text, strnlen(f->text, sizeof lf.spec - 1));
    } else {
        lf.udp = (uint8_t)f->udp;
        snprintf(lf.listen, sizeof lf.listen, "%s", f->bind_host);
        lf.port = (uint16_t)f->bind_port;
        snprintf(lf.host, sizeof lf.host, "%s", f->target_host);
        lf.hostport = (uint16_t)f->target_port;
    }
    return lf;
}

// An entry of a module kind stands for f when its text reads as f's normal form.
bool same_module_entry(qix_engine *e, const local_forward &lf, const qix_forward *f)
{
    char norm[QIX_FWD_KIND_TEXT_MAX + 1];
    return lf.kind == f->kind &&
           strcmp(qix_peers_kind_norm(e->peers, lf.kind, lf.spec, norm, sizeof norm), f->text) == 0;
}

} // namespace

// Changes only the record in memory; qix_ops_record_fwd writes it to disk afterwards. Module
// entries are matched by normal form, since their stored text may differ from f's, and a removal
// drops every match, not just the first.
void qix_fwd_record(qix_engine *e, local_device *d, const qix_forward *f, int add)
{
    if (f->mod) {
        // Runs from the end so that a deletion does not disturb the indexes still to be visited.
        for (int i = d->fwd_count - 1; i >= 0; i--) {
            if (!same_module_entry(e, d->fwds[i], f))
                continue;
            if (add)
                return; // already kept, maybe as written by hand
            qix_local_fwd_del(d, &d->fwds[i]);
        }
        if (!add)
            return;
    }
    local_forward lf = entry_of(f);
    if (add)
        qix_local_fwd_add(d, &lf);
    else
        qix_local_fwd_del(d, &lf);
}

// Module kinds included: their forwards come back at start from these entries.
int qix_ops_record_fwd(qix_engine *e, qix_peer *p, int index, int add)
{
    const qix_forward *f = qix_peer_forward_at(p, index);
    // A temporary forward gives null here as well, so the callers need not check before recording
    // it.
    local_device *d = f && f->saved ? saved_record(e, p) : nullptr;
    if (!d)
        return 0;
    qix_fwd_record(e, d, f, add);
    return write_local(e, d);
}

int qix_forward_create(qix_engine *e, uint32_t peer_id, const qix_forward_opt *opt, uint32_t *id,
                       char *err, size_t err_size)
{
    // Cleared first, because some failures, such as an unknown peer, return a code without any
    // text.
    if (err && err_size)
        err[0] = 0;
    if (id)
        *id = 0;
    if (!opt || opt->size < FWD_OPT_MIN)
        return fail(err, err_size, QIX_EARG, "options not initialised (qix_forward_opt_init)");
    create_op c{peer_id, {}, 0, err, err_size};
    memcpy(&c.o, opt, sizeof c.o); // every layout holds at least the whole record
    int r = qix_api_op(e, create_body, &c);
    if (id && (r == 0 || r == QIX_EUNSAVED))
        *id = c.id;
    return r;
}

int qix_forward_remove(qix_engine *e, uint32_t forward_id)
{
    id_op r{forward_id, 0, nullptr};
    return qix_api_op(e, remove_body, &r);
}

int qix_forward_list(qix_engine *e, uint32_t peer_id, uint32_t *ids, size_t cap, size_t *count)
{
    // Null ids with cap 0 is allowed and asks for the count alone.
    if (!count || (!ids && cap))
        return QIX_EARG;
    *count = 0;
    list_op l{peer_id, ids, cap, 0};
    int r = qix_api_op(e, list_body, &l);
    if (r == 0 || r == QIX_ESIZE)
        *count = l.count;
    return r;
}

int qix_forward_get(qix_engine *e, uint32_t forward_id, qix_forward_info *info)
{
    if (!info || info->size < 8)
        return QIX_EARG;
    // Kept aside because the copy below overwrites info->size with the full record's size; it is
    // put back at the end.
    size_t size = (size_t)info->size;
    // The body fills a full record whatever layout the caller has; only the part that fits is
    // copied. A caller with size 8 gets the first 8 bytes, one with a larger record gets zeros
    // behind the known fields. On failure the caller's record is untouched.
    qix_forward_info full;
    qix_forward_info_init_size(&full, sizeof full);
    id_op r{forward_id, 0, &full};
    int result = qix_api_op(e, get_body, &r);
    if (result != 0)
        return result;
    size_t take = size < sizeof full ? size : sizeof full;
    memcpy(info, &full, take);
    if (size > sizeof full)
        memset(reinterpret_cast<char *>(info) + sizeof full, 0, size - sizeof full);
    info->size = size;
    return 0;
}

int qix_forward_setopt(qix_engine *e, uint32_t forward_id, int option, const void *value,
                       size_t length)
{
    // The pointer itself is the context value and is never read through, hence the length of 0.
    if (option != 1 || length != 0)
        return QIX_EARG;
    id_op r{forward_id, (uint64_t)(uintptr_t)value, nullptr};
    return qix_api_op(e, setopt_body, &r);
}
