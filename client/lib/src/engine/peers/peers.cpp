// The peer table: creation, lookup, removal and freeing of peers, the canonical target names,
// device names kept in local.json, and the plain accessors.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "engine/core/local.h"
#include "engine/peers/peers.h"
#include "engine/pub/pubport.h"
#include "node/core/node.h"
#include "platform/log.h"
#include "qix/call.h"

namespace {

// Cuts src to fit and takes null as the empty text.
void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// The value goes to *code, while the result is -1 whatever the value, so callers can return the
// call itself. A null code or err is skipped.
int fail(char *err, size_t len, int *code, int value, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int fail(char *err, size_t len, int *code, int value, const char *fmt, ...)
{
    if (code)
        *code = value;
    if (err && len) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, len, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// Walks the links rather than the peers, so the head of the list needs no case of its own. A peer
// that is not in the list changes nothing.
void unlink_peer(qix_peers *t, qix_peer *p)
{
    for (qix_peer **at = &t->peers; *at; at = &(*at)->next) {
        if (*at == p) {
            *at = p->next;
            p->next = nullptr;
            return;
        }
    }
}

// Step 7 of removal: what the peer owns, then the record itself, wiped.
void free_peer(qix_peer *p)
{
    // The peer must be off the list by now, or never have been on it, as when creation fails. The
    // forwards go before the wipe, since their slots are in the record; the wipe clears the
    // password and the pre-shared key.
    free(p->resources);
    qix_fwds_free(p);
    qix_wipe(p, sizeof *p);
    free(p);
}

} // namespace

// The peer's own wish comes first, then the table's default, then the built-in fallback. The
// result is meant to be positive, because a demand_idle of 0 reads as "not on demand" elsewhere.
int32_t peer_demand_idle(const qix_peers *t, int32_t asked)
{
    if (asked >= 1)
        return asked;
    return t->idle_default >= 1 ? t->idle_default : QIX_PEER_IDLE_DEFAULT_MS;
}

// ---- canonical target ------------------------------------------------------------------------

int qix_peer_target_name(uint64_t number, const char *host, int port, char *out, size_t size)
{
    int n;
    // A number takes precedence: host and port are then not even looked at.
    if (number) {
        n = snprintf(out, size, "%llu", (unsigned long long)number);
        return n < 0 || (size_t)n >= size ? -1 : 0;
    }
    // The length test also guarantees that the lower-case copy below fits into low.
    if (!host || !*host || port <= 0 || port > 65535 || strlen(host) > QIX_PEER_HOST_MAX ||
        strpbrk(host, " \t"))
        return -1;
    char low[QIX_PEER_HOST_MAX + 1];
    size_t i = 0;
    for (; host[i]; i++)
        low[i] = host[i] >= 'A' && host[i] <= 'Z' ? (char)(host[i] - 'A' + 'a') : host[i];
    low[i] = 0;
    unsigned char bin[16];
    char text[INET6_ADDRSTRLEN];
    // An address goes to binary and back, so that all spellings of it give one name:
    // "2001:DB8:0:0::1" with port 443 becomes "[2001:db8::1]:443". Peers are compared by this
    // text.
    if (inet_pton(AF_INET, low, bin) == 1) {
        inet_ntop(AF_INET, bin, text, sizeof text);
        n = snprintf(out, size, "%s:%u", text, (unsigned)port);
    } else if (inet_pton(AF_INET6, low, bin) == 1) {
        inet_ntop(AF_INET6, bin, text, sizeof text);
        n = snprintf(out, size, "[%s]:%u", text, (unsigned)port);
    } else if (strchr(low, ':')) {
        // A colon in something that is no IPv6 address would be confused with the one before the
        // port.
        return -1;
    } else {
        n = snprintf(out, size, "%s:%u", low, (unsigned)port);
    }
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

// ---- table -----------------------------------------------------------------------------------

qix_peers *qix_peers_new(qix_node *node, qix_local *local, const qix_peers_cbs *cbs, void *user)
{
    // Zeroed memory is the valid empty table: no peers, no callbacks, no idle default. The
    // callbacks are copied, while node and local stay the caller's and are not freed with the
    // table.
    auto *t = static_cast<qix_peers *>(calloc(1, sizeof(qix_peers)));
    if (!t)
        return nullptr;
    t->node = node;
    t->local = local;
    if (cbs)
        t->cbs = *cbs;
    t->user = user;
    return t;
}

void qix_peers_free(qix_peers *t)
{
    if (!t)
        return;
    // Nothing is reported from here on: the engine that would hear it is going away, and the
    // drop paths (waiting traffic, public connections, forwards) would otherwise report.
    memset(&t->cbs, 0, sizeof t->cbs);
    // Each peer leaves the list before it is stopped, so code that walks the table during the stop
    // does not meet it. The head is read afresh each round.
    while (qix_peer *p = t->peers) {
        t->peers = p->next;
        p->next = nullptr;
        peer_stop(p);
        free_peer(p);
    }
    // The node's calls can outlive the table, so their callbacks are cleared before the table's
    // memory goes.
    for (qix_call *c = qix_node_calls(t->node); c; c = qix_call_next(c))
    {
        qix_call_on_sublink_done(c, nullptr, nullptr);
        qix_call_on_udp_answer(c, nullptr, nullptr);
    }
    // Both take the table itself, so they must run before it is freed.
    qix_pubport_free(t);
    qix_fwd_table_free(t);
    free(t);
}

// Returns the new peer, owned by the table, or null with a text in err. The code is 1 for bad
// parameters, 2 for a peer that exists and 3 for no memory; read it only when the result is null.
qix_peer *qix_peers_create(qix_peers *t, const qix_peer_params *pp, char *err, size_t err_len,
                           int *code)
{
    if (err && err_len)
        err[0] = 0;
    if (code)
        *code = 1;
    // Leaves room for one character over the limit, which the strlen test below then refuses.
    char target[QIX_PEER_TARGET_MAX + 2];
    if (!t || !pp ||
        qix_peer_target_name(pp->number, pp->host, pp->port, target, sizeof target) < 0 ||
        strlen(target) > QIX_PEER_TARGET_MAX) {
        fail(err, err_len, code, 1, "peer: a number, or a host and a port");
        return nullptr;
    }
    if (pp->number && pp->number == t->node->cfg.number) {
        fail(err, err_len, code, 1, "%llu is this computer's own number: it cannot connect to itself",
             (unsigned long long)pp->number);
        return nullptr;
    }
    if (pp->password && strlen(pp->password) > QIX_PEER_PASSWORD_MAX) {
        fail(err, err_len, code, 1, "peer %s: the password is too long", target);
        return nullptr;
    }
    if (!pp->number && !pp->psk) {
        fail(err, err_len, code, 1, "peer %s: a direct peer needs its pre-shared key", target);
        return nullptr;
    }
    // The target is canonical here, so another spelling of the same address is found as a
    // duplicate too.
    if (qix_peers_find(t, target)) {
        fail(err, err_len, code, 2, "%s is a peer already", target);
        return nullptr;
    }
    if (code)
        *code = 3;
    auto *p = static_cast<qix_peer *>(calloc(1, sizeof(qix_peer)));
    if (!p) {
        fail(err, err_len, code, 3, "no memory");
        return nullptr;
    }
    p->table = t;
    copy_text(p->target, sizeof p->target, target);
    p->number = pp->number;
    if (!pp->number) {
        p->direct = 1;
        // The peer is not linked yet, so a failure here only has to free it.
        if (qix_direct_resolve(target, &p->addr) < 0) {
            free_peer(p);
            fail(err, err_len, code, 1, "peer %s: cannot resolve", target);
            return nullptr;
        }
        memcpy(p->psk, pp->psk, sizeof p->psk);
    }
    copy_text(p->password, sizeof p->password, pp->password);
    p->connect = pp->connect;
    // Keeps what the caller asked for apart from the value in force: 0 means the peer follows the
    // table's default, and qix_peers_set_idle later changes only such peers.
    p->idle_asked = pp->idle_ms > 0 ? pp->idle_ms : 0;
    p->retry = pp->connect != QIX_CONNECT_ONCE;
    if (pp->connect == QIX_CONNECT_ON_DEMAND)
        p->demand_idle = peer_demand_idle(t, p->idle_asked);
    if (t->local)
        if (local_device *d = qix_local_dev(t->local, target, 0))
            copy_text(p->label, sizeof p->label, d->name);
    // No real state is -1, so the first qix_peer_changed always reports.
    p->last_state = -1;
    // Ids start at 1, leaving 0 for "no peer". The counter is not turned back on removal, so a
    // late answer that carries the id of a removed peer does not reach a newer one.
    p->id = ++t->peer_ids;
    // Added at the end: the list keeps the order of creation, and qix_peers_find returns the
    // oldest match.
    qix_peer **at = &t->peers;
    while (*at)
        at = &(*at)->next;
    *at = p;
    // Its forwards listen from the start, before any session: a connection waits for the
    // session. A one-off peer's forwards listen once its one session is up (nothing would
    // start another for a connection that came before).
    if (pp->connect != QIX_CONNECT_ONCE)
        p->fw.started = 1;
    return p;
}

// Removes one peer and reports it; p is invalid afterwards. The order matters: the peer leaves the
// list before it is stopped, and the callbacks run last but before the free, so they can still
// read the record.
void qix_peers_remove(qix_peers *t, qix_peer *p)
{
    if (!t || !p)
        return;
    qix_pub_peer_gone(t, p); // its public connections run on without it
    unlink_peer(t, p);
    // Must come before peer_stop, while the peer still holds its call.
    if (p->call)
        subs_call_gone(t, p->call);
    peer_stop(p); // the session set aside too
    // The forwards are reported gone before their peer, each by its slot index.
    for (int i = 0; i < p->fw.used; i++)
        if (qix_peer_forward_at(p, i) && t->cbs.peer_fwd_gone)
            t->cbs.peer_fwd_gone(p, i, t->user);
    if (t->cbs.peer_gone)
        t->cbs.peer_gone(p, t->user);
    free_peer(p);
}

// Accepts the canonical target, a peer number, another spelling of host and port, or the label.
// The first peer in the list that matches in any of these ways is returned.
qix_peer *qix_peers_find(qix_peers *t, const char *text)
{
    if (!t || !text)
        return nullptr;
    uint64_t number = qix_number_parse(text);
    char canon[QIX_PEER_TARGET_MAX + 1] = "";
    const char *colon = strrchr(text, ':');
    // Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:80" gives "::1"
    // and 80. A bare "::1" splits into ":" and 1, which qix_peer_target_name refuses, so canon
    // stays empty.
    if (colon && colon > text && (size_t)(colon - text) < QIX_PEER_TARGET_MAX + 1) {
        std::string host(text, (size_t)(colon - text));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        char *end = nullptr;
        long port = strtol(colon + 1, &end, 10);
        // Refuses a port without digits or with something after them.
        if (end == colon + 1 || *end || qix_peer_target_name(0, host.c_str(), (int)port, canon, sizeof canon) < 0)
            canon[0] = 0;
    }
    // The guards keep empty values from matching: direct peers have number 0, and a peer without a
    // label would otherwise match an empty text.
    for (qix_peer *p = t->peers; p; p = p->next) {
        if (!strcmp(p->target, text) || (number && p->number == number) ||
            (canon[0] && !strcmp(p->target, canon)) || (p->label[0] && !strcmp(p->label, text)))
            return p;
    }
    return nullptr;
}

// For answers that come later and carry an id instead of a pointer: null tells them that the peer
// is gone.
qix_peer *qix_peers_by_id(qix_peers *t, uint32_t id)
{
    if (!t || !id)
        return nullptr;
    for (qix_peer *p = t->peers; p; p = p->next)
        if (p->id == id)
            return p;
    return nullptr;
}

qix_peer *qix_peers_first(qix_peers *t) { return t ? t->peers : nullptr; }
qix_peer *qix_peer_next(qix_peer *p) { return p ? p->next : nullptr; }

int qix_peers_count(const qix_peers *t)
{
    int n = 0;
    for (const qix_peer *p = t ? t->peers : nullptr; p; p = p->next)
        n++;
    return n;
}

void qix_peers_set_idle(qix_peers *t, int32_t ms)
{
    if (!t)
        return;
    // With 60000 here, an on-demand peer that asked for nothing changes to 60000, while one that
    // asked for 30000 keeps it.
    t->idle_default = ms > 0 ? ms : 0;
    // 0 too: those peers go back to the fallback, as one made now would.
    for (qix_peer *p = t->peers; p; p = p->next)
        if (p->connect == QIX_CONNECT_ON_DEMAND && p->idle_asked == 0)
            p->demand_idle = peer_demand_idle(t, 0);
}

int32_t qix_peers_idle(const qix_peers *t) { return t ? t->idle_default : 0; }

// Keeps qix_peer_resources_set from writing to local.json; names set by qix_peers_name_set are
// still saved.
void qix_peers_no_cache(qix_peers *t)
{
    if (t)
        t->no_save = 1;
}

// Turns a saved device name into its target. The result is either buf or text itself, so both must
// live as long as it is used; a null text comes back as null.
const char *qix_peers_resolve(qix_peers *t, const char *text, char *buf, size_t size)
{
    if (t && t->local && text && qix_name_valid(text)) {
        if (local_device *d = qix_local_by_name(t->local, text)) {
            snprintf(buf, size, "%s", d->key);
            return buf;
        }
    }
    return text;
}

// Gives a target a name in local.json, or takes it away when name is null or empty. The target
// need not be a peer of the table.
int qix_peers_name_set(qix_peers *t, const char *name, const char *target, char *err, size_t len)
{
    int *none = nullptr;
    if (!t || !t->local)
        return fail(err, len, none, 0, "no local.json to keep names in");
    name = name ? name : "";
    if (*name && !qix_name_valid(name))
        return fail(err, len, none, 0,
                    "%s: a name is letters, digits, '.', '_', '-' (at most 32), not only digits", name);
    if (*name) {
        local_device *other = qix_local_by_name(t->local, name);
        // Setting a target's own name again is no conflict.
        if (other && strcmp(other->key, target))
            return fail(err, len, none, 0, "the name %s is %s's already", name, other->key);
    }
    local_device *d = qix_local_dev(t->local, target, 1);
    if (!d)
        return fail(err, len, none, 0, "too many devices in %s", t->local->path);
    copy_text(d->name, sizeof d->name, name);
    if (qix_local_save(t->local) < 0)
        return fail(err, len, none, 0, "cannot write %s", t->local->path);
    // Labels follow only once the file is written.
    for (qix_peer *p = t->peers; p; p = p->next)
        if (!strcmp(p->target, target))
            copy_text(p->label, sizeof p->label, name);
    return 0;
}

// ---- names, nick and resources ------------------------------------------------------------------

const char *qix_peer_nick(const qix_peer *p)
{
    // The flag, not the text, decides: an empty nick set here still hides the saved one.
    if (p->has_nick)
        return p->nick;
    qix_local *l = p->table->local;
    const local_device *d = l ? qix_local_dev(l, p->target, 0) : nullptr;
    return d ? d->nick : "";
}

const char *qix_peer_resources(const qix_peer *p)
{
    // What was set on this peer wins over the saved copy. The text belongs to the peer or to the
    // local record, and setting the resources again may free it.
    if (p->resources)
        return p->resources;
    qix_local *l = p->table->local;
    const local_device *d = l ? qix_local_dev(l, p->target, 0) : nullptr;
    return d ? d->resources : nullptr;
}

int qix_peer_resources_set(qix_peer *p, const char *text)
{
    // Copied before the old text is freed, so that running out of memory leaves the peer as it
    // was.
    char *copy = text ? strdup(text) : nullptr;
    if (text && !copy)
        return -1;
    free(p->resources);
    p->resources = copy;
    qix_peers *t = p->table;
    local_device *d = t->local && !t->no_save ? qix_local_dev(t->local, p->target, 0) : nullptr;
    // An unchanged text, or null on both sides, does not cause another write of the file.
    if (!d || (d->resources && text && !strcmp(d->resources, text)) || (!d->resources && !text))
        return 0;
    // A second copy, because the peer and the local record each free their own.
    char *saved = text ? strdup(text) : nullptr;
    if (text && !saved)
        return -1;
    free(d->resources);
    d->resources = saved;
    return qix_local_save(t->local);
}

void qix_peer_set_label(qix_peer *p, const char *text) { copy_text(p->label, sizeof p->label, text); }

// Null takes the nick away again, and qix_peer_nick falls back to the saved one.
void qix_peer_set_nick_here(qix_peer *p, const char *text)
{
    copy_text(p->nick, sizeof p->nick, text);
    p->has_nick = text != nullptr;
}

// ---- accessors --------------------------------------------------------------------------------

uint32_t qix_peer_id(const qix_peer *p) { return p->id; }
const char *qix_peer_name(const qix_peer *p) { return p->target; }
const char *qix_peer_label(const qix_peer *p) { return p->label; }
const char *qix_peer_shown(const qix_peer *p) { return p->label[0] ? p->label : p->target; }
uint64_t qix_peer_number(const qix_peer *p) { return p->number; }
qix_call *qix_peer_call(const qix_peer *p) { return p->call; }
// The bound for slot indexes, not a count of forwards: a slot below it can be empty.
int qix_peer_nfwd(const qix_peer *p) { return p->fw.used; }
uint64_t qix_peer_ctx(const qix_peer *p) { return p->ctx; }
void qix_peer_ctx_put(qix_peer *p, uint64_t value) { p->ctx = value; }
uint32_t qix_peer_tag(const qix_peer *p) { return p->tag; }
void qix_peer_set_tag(qix_peer *p, uint32_t tag) { p->tag = tag; }
int qix_peer_connect_mode(const qix_peer *p) { return p->connect; }
int32_t qix_peer_idle_asked(const qix_peer *p) { return p->idle_asked; }
int qix_peer_finished(const qix_peer *p) { return p->finished != 0; }
int qix_peer_on_demand(const qix_peer *p) { return p->demand_idle > 0; }
const char *qix_peer_last_why(const qix_peer *p) { return p->why; }
const uint8_t *qix_peer_psk(const qix_peer *p) { return p->direct ? p->psk : nullptr; }

// Splits the canonical target of a direct peer again: "[2001:db8::1]:443" gives "2001:db8::1" and
// 443. The host points into a buffer that the next call on the same thread overwrites. Returns -1
// for a peer reached by number; host and port may be null.
int qix_peer_direct_target(const qix_peer *p, const char **host, int *port)
{
    // Per thread: engines on different runtime threads each get their own.
    thread_local char buf[QIX_PEER_TARGET_MAX + 1];
    if (!p->direct)
        return -1;
    const char *colon = strrchr(p->target, ':');
    size_t n = colon ? (size_t)(colon - p->target) : strlen(p->target);
    const char *from = p->target;
    if (n >= 2 && from[0] == '[' && from[n - 1] == ']') {
        from++;
        n -= 2;
    }
    memcpy(buf, from, n);
    buf[n] = 0;
    if (host)
        *host = buf;
    if (port)
        *port = colon ? atoi(colon + 1) : 0;
    return 0;
}
