// Forwards of a peer: adding (from parts or through a module's kind), the duplicate and port
// checks, deleting, the status record and text, module kinds and the small accessors.
//
// Adding a forward:
// 1. the parts are checked and normalised (bind host defaults, kind, ports, target),
// 2. the canonical text is written (its field holds the longest text the parts allow),
// 3. fwd_put: duplicates (a saved add of a temporary one keeps that one), module checks,
//    reverse on demand, port conflicts, a free slot,
// 4. the forward is reported waiting, or started when its peer's forwards run.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/peers/fwd_internal.h"
#include "node/call/call.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace {

// Exact string match only: another spelling of the all-interfaces address, such as
// 0:0:0:0:0:0:0:0, counts as an ordinary host.
int wildcard(const char *host) { return !strcmp(host, "0.0.0.0") || !strcmp(host, "::"); }

const char *loopback_as(const char *host) { return !strcmp(host, "localhost") ? "127.0.0.1" : host; }

int hosts_conflict(const char *a, const char *b)
{
    return wildcard(a) || wildcard(b) || !strcmp(loopback_as(a), loopback_as(b));
}

// Compares only what the user asked for, never the id, the saved flag or the run state. The hosts
// are compared as they are stored, which works because qix_peer_forward_add_parts normalises the
// bind host before it fills the record.
int same_builtin(const qix_forward *a, const qix_forward *b)
{
    return !a->mod && !b->mod && a->kind == b->kind && a->udp == b->udp &&
           a->bind_port == b->bind_port && a->target_port == b->target_port &&
           !strcmp(a->bind_host, b->bind_host) && !strcmp(a->target_host, b->target_host);
}

int refuse(char *err, size_t err_size, int code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Writes the message, cut to the buffer, and hands back code, so a caller can refuse in a single
// return statement. A null or zero-sized err just drops the text.
int refuse(char *err, size_t err_size, int code, const char *fmt, ...)
{
    if (err && err_size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, err_size, fmt, ap);
        va_end(ap);
    }
    return code;
}

// The index of p's forward that is rec already, or -1.
int same_at(qix_peer *p, const qix_forward *rec)
{
    const qix_peer_fwds &fw = pfw(p);
    for (int i = 0; i < fw.used; i++) {
        // Slots can be empty or left over from a deleted forward, so each walk over them tests
        // both before it reads a record.
        const qix_forward *o = fw.slot[i];
        if (!o || !o->in_use)
            continue;
        // A module forward is the same when it has the same registered kind, compared by pointer,
        // and the same parsed text. Its host and port fields stay zero and would tell nothing.
        if ((!rec->mod && same_builtin(o, rec)) ||
            (rec->mod && o->mod == rec->mod && !strcmp(o->text, rec->text)))
            return i;
    }
    return -1;
}

// Duplicates and module checks (steps 1 and 2 of fwd_put); 0 or -1.
int check_same(qix_peer *p, const qix_forward *rec, char *err, size_t err_size)
{
    // p's own forwards come first, so a repeat on the same node gets the plainer message; the walk
    // below then finds the text on another node.
    int same = same_at(p, rec);
    if (same >= 0) {
        const qix_forward *o = pfw(p).slot[same];
        return refuse(err, err_size, -1, "%s: forward #%u is that one already (%s)",
                      qix_peer_name(p), o->id, o->text);
    }
    if (!rec->mod)
        return 0;
    // A module text may exist once in the whole table, not once per node: if one node carries it,
    // adding it to a second one is refused with the first node's name.
    for (qix_peer *q = qix_peers_first(ptable(p)); q; q = qix_peer_next(q))
        for (int i = 0; i < pfw(q).used; i++) {
            const qix_forward *o = pfw(q).slot[i];
            if (o && o->in_use && o->mod == rec->mod && !strcmp(o->text, rec->text))
                return refuse(err, err_size, -1, "-%c %s goes through %s already (forward #%u)",
                              rec->kind, rec->text, qix_peer_name(q), o->id);
        }
    const qix_kind_pair *m = rec->mod;
    if (m->kind->check) {
        // Starts empty so that a check that fails without writing a reason still yields a valid,
        // empty message.
        char why[QIX_FWD_ERR_MAX] = "";
        int rc = m->kind->check(m->arg, rec->text, why, sizeof why);
        // Only -3 passes through as it is; any other negative result of the module becomes -1,
        // which keeps -2 for a node that has no slot left.
        if (rc < 0)
            return refuse(err, err_size, rc == -3 ? -3 : -1, "%s", why);
    }
    return 0;
}

// A forward that listens here against every other listening built-in forward of the table.
int check_port(qix_peer *p, const qix_forward *rec, uint64_t mapping_id, char *err,
               size_t err_size)
{
    // Reverse forwards listen on the other side, module forwards have no port here, and port 0
    // names no fixed port, so none of them can clash. A forward with a mapping id skips the test
    // for itself, yet once it is in the table it still blocks later ones.
    if (rec->reverse || rec->mod || mapping_id || rec->bind_port == 0)
        return 0;
    for (qix_peer *q = qix_peers_first(ptable(p)); q; q = qix_peer_next(q))
        for (int i = 0; i < pfw(q).used; i++) {
            const qix_forward *o = pfw(q).slot[i];
            if (!o || !o->in_use || o->mod || o->reverse || o->udp != rec->udp ||
                o->bind_port != rec->bind_port || !hosts_conflict(o->bind_host, rec->bind_host))
                continue;
            return refuse(err, err_size, -3, "%s: port %d is taken by forward #%u (%s: %s)",
                          qix_peer_name(p), rec->bind_port, o->id, qix_peer_name(q), o->text);
        }
    return 0;
}

// A free slot: the first one not in use, else a new one. Its index, or -2, -3.
int take_slot(qix_peer *p, char *err, size_t err_size)
{
    // Does not mark the slot as taken: in_use is set only when fwd_put copies its record in.
    // Nothing that can fail may come between the two, or the index would be handed out again.
    qix_peer_fwds &fw = pfw(p);
    // Indexes of deleted forwards are reused before the list grows, so an index can come to mean
    // another forward, while the id does not.
    for (int i = 0; i < fw.used; i++)
        if (!fw.slot[i] || !fw.slot[i]->in_use) {
            if (!fw.slot[i] && !(fw.slot[i] = static_cast<qix_forward *>(calloc(1, sizeof(qix_forward)))))
                return refuse(err, err_size, -3, "no memory");
            return i;
        }
    if (fw.used >= QIX_FWD_MAX)
        return refuse(err, err_size, -2, "%s: at most %d forwards per node", qix_peer_name(p),
                      QIX_FWD_MAX);
    if (!fw.slot[fw.used] &&
        !(fw.slot[fw.used] = static_cast<qix_forward *>(calloc(1, sizeof(qix_forward)))))
        return refuse(err, err_size, -3, "no memory");
    // Raised only after the allocation worked, so a failure leaves the count as it was.
    return fw.used++;
}

// Returns the slot index, or -1 for a refused forward, -2 for a full node and -3 for a taken port
// or no memory. Every check runs before take_slot, so a refusal changes nothing in the table.
int fwd_put(qix_peer *p, const qix_forward *rec, int saved, uint64_t mapping_id, char *err,
            size_t err_size)
{
    // Kept: a forward that runs for this run only is the one a saved add of it keeps, as it is
    // (its id, its listener and its connections).
    int same = saved && !mapping_id ? same_at(p, rec) : -1;
    // Only a temporary forward without a mapping id is turned into a saved one. If the match is
    // saved already or belongs to a mapping, the add goes on to check_same and is refused as a
    // duplicate.
    if (same >= 0 && !pfw(p).slot[same]->saved && !pfw(p).slot[same]->mapping_id) {
        pfw(p).slot[same]->saved = 1;
        return same;
    }
    int r = check_same(p, rec, err, err_size);
    if (r < 0)
        return r;
    // A mapping id lifts this rule as well.
    if (rec->reverse && qix_peer_on_demand(p) && !mapping_id)
        return refuse(err, err_size, -1, "%s: an on-demand node cannot have a reverse forward",
                      qix_peer_name(p));
    if ((r = check_port(p, rec, mapping_id, err, err_size)) < 0)
        return r;
    int index = take_slot(p, err, err_size);
    if (index < 0)
        return index;
    // The copy overwrites everything a deleted forward left in the slot, and claims the slot
    // through in_use. The fields that belong to this place in the table must therefore be set
    // after it.
    qix_forward *f = pfw(p).slot[index];
    *f = *rec;
    f->peer = p;
    f->index = index;
    // The counter belongs to the table, not to the peer, so an id names one forward among all
    // nodes and qix_peers_fwd_find can search by id alone.
    f->id = ++tfw(ptable(p)).fwd_id_last;
    f->rep_state = -1;
    f->saved = saved ? 1 : 0;
    f->mapping_id = mapping_id;
    // Either sign of life is enough to start at once: the peer's forwards were started, or it has
    // a call.
    if (!pfw(p).started && !qix_peer_call(p))
        fwd_report(f, 0, nullptr);
    else
        fwd_start(f);
    return index;
}

void record_init(qix_forward *rec)
{
    // Zero is right for the counters, flags and pointers, but not for fd, since 0 is a valid
    // descriptor; -1 stands for no socket.
    memset(rec, 0, sizeof *rec);
    rec->fd = -1;
    rec->in_use = 1;
}

} // namespace

// The result is that of fwd_put: an index, or a negative code with the reason in err. The strings
// in parts are copied into the record, so they need to live only for the call.
int qix_peer_forward_add_parts(qix_peer *p, const qix_fwd_parts *parts, int saved,
                               uint64_t mapping_id, char *err, size_t err_size)
{
    if (err && err_size)
        err[0] = 0;
    if (!p || !parts)
        return refuse(err, err_size, -1, "bad forward");
    const char *bind = parts->bind_host;
    // A missing host means loopback only, while an empty one or "*" opens the port on all IPv4
    // interfaces. Doing this before anything is compared lets "localhost" and a missing host count
    // as the same forward.
    if (!bind || !strcmp(bind, "localhost"))
        bind = "127.0.0.1";
    else if (!*bind || !strcmp(bind, "*"))
        bind = "0.0.0.0";
    int kind = parts->kind;
    if (kind != 'L' && kind != 'D' && kind != 'R')
        return refuse(err, err_size, -1, "-L, -D or -R");
    // Port 0 is allowed for listening, but not for the target below.
    if (parts->bind_port < 0 || parts->bind_port > 65535 || strlen(bind) > QIX_FWD_BIND_MAX)
        return refuse(err, err_size, -1, "bad listening port or address");
    const char *target = parts->target_host ? parts->target_host : "";
    if (kind == 'D') {
        if (parts->udp)
            return refuse(err, err_size, -1, "UDP forwards are -L or -R, not -D");
        // A -D forward takes its targets from its clients, so a host passed in is dropped, as is
        // the port further down. Two -D forwards that differ only there are duplicates.
        target = "";
    } else if (!*target || strlen(target) > QIX_FWD_HOST_MAX || strpbrk(target, " \t\r\n") ||
               parts->target_port < 1 || parts->target_port > 65535) {
        return refuse(err, err_size, -1, "the target needs a host and a port");
    }
    qix_forward rec;
    record_init(&rec);
    rec.kind = (char)kind;
    rec.socks = kind == 'D';
    rec.reverse = kind == 'R';
    rec.udp = parts->udp ? 1 : 0;
    snprintf(rec.bind_host, sizeof rec.bind_host, "%s", bind);
    rec.bind_port = parts->bind_port;
    snprintf(rec.target_host, sizeof rec.target_host, "%s", target);
    rec.target_port = kind == 'D' ? 0 : parts->target_port;
    // A forward whose quota is used up already is added with both flags set, so it never passes
    // for an open one.
    rec.draining = rec.quota_closed = parts->quota_closed ? 1 : 0;
    if (qix_fwd_canon(rec.kind, (int)rec.udp, rec.bind_host, rec.bind_port, rec.target_host,
                      rec.target_port, rec.text, sizeof rec.text) < 0)
        return refuse(err, err_size, -1, "bad forward"); // cannot happen: the field holds the longest
    return fwd_put(p, &rec, saved, mapping_id, err, err_size);
}

// The module's parse decides what text is valid and writes its normal form, which is what
// duplicates are compared by. Such a forward never has a mapping id, so fwd_put applies all its
// rules to it.
int qix_peer_forward_add_kind(qix_peer *p, char letter, const char *text, int saved, char *err,
                              size_t err_size)
{
    if (err && err_size)
        err[0] = 0;
    if (!p || !text)
        return refuse(err, err_size, -1, "bad forward");
    qix_fwd_table &t = tfw(ptable(p));
    const qix_kind_pair *m = nullptr;
    // The loop does not stop at a match, so of two kinds with the same letter the one registered
    // last is used.
    for (int i = 0; i < t.kind_count; i++)
        if (t.kinds[i].kind->letter == letter)
            m = &t.kinds[i];
    if (!m || !m->kind->parse)
        return refuse(err, err_size, -1, "%s: no kind of forward -%c here", qix_peer_name(p),
                      letter);
    qix_forward rec;
    record_init(&rec);
    char why[QIX_FWD_ERR_MAX] = "";
    // The parser is told a size of the limit plus its terminator, and the line after ends the text
    // at that limit whatever the parser wrote.
    if (m->kind->parse(m->arg, text, rec.text, QIX_FWD_KIND_TEXT_MAX + 1, why, sizeof why) < 0)
        return refuse(err, err_size, -1, "%s", why);
    rec.text[QIX_FWD_KIND_TEXT_MAX] = 0;
    rec.kind = letter;
    // Points into the table's own array of kinds, so an entry must keep its place there for as
    // long as forwards refer to it.
    rec.mod = m;
    return fwd_put(p, &rec, saved, 0, err, err_size);
}

// Returns -1 when the index holds no forward. The order matters: the session is told first, while
// up and listen_id still describe the listener, then the forward is stopped, its waiters dropped
// and the owner told, and only then is the slot released.
int qix_peer_forward_del_at(qix_peer *p, int index)
{
    qix_forward *f = qix_peer_forward_at(p, index);
    if (!f)
        return -1;
    qix_call *call = qix_peer_call(p);
    if (f->reverse && f->up && call)
        qix_call_reverse_close(call, f->listen_id);
    // Connections of a public port are ended with the reason "mapping_closed"; the log line
    // appears only if there were some.
    if (f->pub && call && qix_call_group_reset(call, f->id, "mapping_closed") > 0)
        QIX_LOGI("%s: %s: closed, its open connections ended", qix_peer_name(p), f->text);
    fwd_stop(f);
    // Connections that wait for this forward go with it: none may reach a forward that takes
    // its slot later.
    wait_drop_fwd(p, f->id, 1);
    // The record is still in use here, so the callback can look the forward up by its index one
    // last time.
    fwd_cb_gone(p, index);
    free(f->allow);
    f->allow = nullptr;
    f->allow_count = 0;
    // Frees the slot, not its memory: the record stays allocated for take_slot to hand out again.
    // The id is left in it, which is harmless because lookups by id skip records not in use.
    f->in_use = 0;
    f->mapping_id = 0;
    f->ctx = 0;
    f->pub = f->rate = f->draining = f->quota_closed = 0;
    f->pub_open = 0;
    return 0;
}

// A UDP forward carries flows, not sub-connections: its live ones (a flow lives until a minute
// without a datagram either way), read from its peer's session.
static int udp_flows(const qix_forward *f)
{
    // A forward that is not up has no flows to count, and its peer may have no call to ask.
    if (!f->udp || f->mod || !f->up)
        return 0;
    // A reverse forward is named by its listen id and a local one by its socket; the other
    // argument gets its "none" value, -1 or 0.
    return qix_call_udp_flows(qix_peer_call(f->peer), f->reverse ? -1 : f->fd,
                              f->reverse ? f->listen_id : 0);
}

// Fills a copy of the forward's state, so the result stays valid after the forward changes or
// goes. Returns -1 and leaves out alone when there is no such forward.
int qix_peer_forward_state(qix_peer *p, int index, qix_fwd_status *out)
{
    const qix_forward *f = qix_peer_forward_at(p, index);
    if (!f || !out)
        return -1;
    memset(out, 0, sizeof *out);
    out->kind = (uint32_t)(unsigned char)f->kind;
    out->udp = f->udp;
    out->saved = f->saved;
    snprintf(out->bind_host, sizeof out->bind_host, "%s", f->bind_host);
    out->bind_port = f->bind_port;
    // The port really listened on, which may differ from bind_port when that is 0: the other
    // side's port for a reverse forward, the local one otherwise, and 0 while it is not up.
    out->port = f->up ? (f->reverse ? f->callee_port : f->local_port) : 0;
    snprintf(out->target_host, sizeof out->target_host, "%s", f->target_host);
    out->target_port = f->target_port;
    // A forward that is down counts as failed if a retry is scheduled or it was refused, and as
    // waiting otherwise. The error class is given only with the failed state, so an old one does
    // not show later.
    out->state = f->up ? QIX_FWD_UP : (f->retry_t || f->refused) ? QIX_FWD_FAILED : QIX_FWD_WAITING;
    out->err_class = out->state == QIX_FWD_FAILED ? f->err_class : 0;
    if (!f->up)
        snprintf(out->reason, sizeof out->reason, "%s", f->reason);
    out->active = f->active + udp_flows(f);
    out->refused_targets = f->refused_targets;
    snprintf(out->refused_text, sizeof out->refused_text, "%s", f->refused_text);
    out->failed_targets = f->failed_targets;
    snprintf(out->failed_text, sizeof out->failed_text, "%s", f->failed_text);
    out->refusing = f->refusing;
    out->full = (uint32_t)qix_forward_full(f);
    out->full_max = qix_forward_full_max(f);
    out->full_refused = f->full_refused;
    out->ctx = f->ctx;
    out->mapping_id = f->mapping_id;
    snprintf(out->text, sizeof out->text, "%s", f->text);
    return 0;
}

// "refused: TEXT", or "failed: TEXT" when the device could not reach the target.
static const char *refusing_text(const qix_forward *f, char *buf, size_t size)
{
    bool failed = f->refusing == QIX_FWD_REFUSING_FAILED;
    snprintf(buf, size, "%s: %s", failed ? "failed" : "refused",
             failed ? f->failed_text : f->refused_text);
    return buf;
}

// Why a forward that listens cannot carry a connection now, its node having no session that
// answers ("dev not connected"); false when it can, or when the first connection starts the
// session of an on-demand node.
static bool session_wait(const qix_peer *p, char *buf, size_t size)
{
    // Up is not enough: the session must also have nothing unanswered. After 4500 ms of silence
    // the text says 4 s, as the division cuts the rest.
    if (p->call && qix_call_state(p->call) == QIX_CALL_UP) {
        int64_t silent = qix_call_unanswered_ms(p->call);
        if (!silent)
            return false;
        snprintf(buf, size, "%s not answering for %lld s", qix_peer_shown(p), (long long)(silent / 1000));
        return true;
    }
    // An on-demand node with no call, no grant pending and not finished is ready as it is, so it
    // must not be shown as disconnected.
    if (!p->call && !p->grant_pending && p->demand_idle > 0 && !p->finished)
        return false;
    snprintf(buf, size, "%s not connected", qix_peer_shown(p));
    return true;
}

// Returns buf, or null when there is no such forward or no buffer. letter, text and saved may each
// be null; text points into the record, so it must not be kept past the forward's deletion.
const char *qix_peer_forward_info(qix_peer *p, int index, char *letter, const char **text,
                                  int *saved, char *buf, size_t size)
{
    char why[QIX_FWD_REASON_MAX + 16];
    const qix_forward *f = qix_peer_forward_at(p, index);
    if (!f || !buf || !size)
        return nullptr;
    if (letter)
        *letter = f->kind;
    if (text)
        *text = f->text;
    if (saved)
        *saved = (int)f->saved;
    char wait[QIX_PEER_TARGET_MAX + 64];
    // The first matching case wins, so the order sets what is shown: a reverse forward never
    // reaches the quota or session cases, and a missing session hides the full and refusing ones.
    if (f->up && f->reverse && qix_forward_full(f)) { // the device's clients wait for a place
        snprintf(buf, size, "up (callee port %d), full: %d connections", f->callee_port,
                 qix_forward_full_max(f));
    } else if (f->up && f->reverse) {
        snprintf(buf, size, "up (callee port %d)", f->callee_port);
    } else if (f->up && f->draining) { // a public port whose quota is used up
        snprintf(buf, size, "up, draining (quota): new connections refused");
    } else if (f->quota_closed) {
        snprintf(buf, size, "closed (quota)");
    } else if (f->up && session_wait(p, wait, sizeof wait)) { // connections wait for a session
        // Both the name function and its result may be null; the brackets are then left out too.
        const char *name = f->mod && f->mod->kind->name ? f->mod->kind->name(f->mod->arg) : nullptr;
        snprintf(buf, size, "up%s%s%s, waiting: %s", name ? " (" : "", name ? name : "",
                 name ? ")" : "", wait);
    } else if (f->up && f->mod) {
        const char *name = f->mod->kind->name ? f->mod->kind->name(f->mod->arg) : "";
        if (f->refusing)
            snprintf(buf, size, "up (%s), %s", name ? name : "", refusing_text(f, why, sizeof why));
        else
            snprintf(buf, size, "up (%s)", name ? name : "");
    } else if (f->up && qix_forward_full(f)) { // connections wait for a place, or were refused
        snprintf(buf, size, "up, full: %d connections, %u refused", qix_forward_full_max(f),
                 f->full_refused);
    } else if (f->up && f->refusing) { // listening, but the device refuses what it carries
        snprintf(buf, size, "up, %s", refusing_text(f, why, sizeof why));
    } else if (f->up) {
        snprintf(buf, size, "up");
    } else if (f->retry_t) {
        // Subtracted as signed numbers, because a retry that is overdue would wrap to a huge value
        // as unsigned.
        int64_t left = (int64_t)f->retry_due - (int64_t)fwd_now();
        // Rounded up, so 1500 ms left shows as 2 s and 1 ms as 1 s; an overdue retry shows 0
        // instead of a negative time.
        snprintf(buf, size, "retry in %lld s (%s)", (long long)((left + 999) / 1000 > 0 ? (left + 999) / 1000 : 0),
                 qix_peer_why_words(f->reason));
    } else if (!f->refused) {
        snprintf(buf, size, "%s",
                 f->reverse ? (f->asked ? "asked" : "waiting for the session") : "waiting");
    } else {
        snprintf(buf, size, "%s", f->reason);
    }
    return buf;
}

// ---- lookups and module kinds -----------------------------------------------------------------

qix_forward *fwd_by_id(qix_peer *p, uint32_t id)
{
    // Id 0 means no forward, the value qix_peer_forward_id gives for an empty index.
    if (!p || !id)
        return nullptr;
    for (int i = 0; i < pfw(p).used; i++) {
        qix_forward *f = pfw(p).slot[i];
        if (f && f->in_use && f->id == id)
            return f;
    }
    return nullptr;
}

// Returns the peer that holds the forward and, if index is given, its slot there. When nothing is
// found index is left untouched.
qix_peer *qix_peers_fwd_find(qix_peers *t, uint32_t id, int *index)
{
    if (!t || !id)
        return nullptr;
    for (qix_peer *q = qix_peers_first(t); q; q = qix_peer_next(q))
        if (qix_forward *f = fwd_by_id(q, id)) {
            if (index)
                *index = f->index;
            return q;
        }
    return nullptr;
}

// Only the pointers kind and arg are stored, so both must outlive the table. D, L and R are kept
// for the built-in forwards, and other letters must be capitals.
int qix_peers_add_kind(qix_peers *t, const qix_peer_kind *kind, void *arg)
{
    if (!t || !kind)
        return -1;
    char c = kind->letter;
    qix_fwd_table &fw = tfw(t);
    if (fw.kind_count >= QIX_KINDS_MAX || c < 'A' || c > 'Z' || c == 'D' || c == 'L' || c == 'R')
        return -1;
    fw.kinds[fw.kind_count++] = qix_kind_pair{kind, arg};
    return 0;
}

// Use the returned pointer, not out: it is out when a kind of that letter could parse the text,
// and the caller's own text otherwise. A parse that failed may have left something in out.
const char *qix_peers_kind_norm(qix_peers *t, char letter, const char *text, char *out,
                                size_t size)
{
    if (!t || !text || !out || !size)
        return text;
    qix_fwd_table &fw = tfw(t);
    for (int i = 0; i < fw.kind_count; i++) {
        const qix_kind_pair &m = fw.kinds[i];
        char why[QIX_FWD_ERR_MAX];
        if (m.kind->letter == letter && m.kind->parse &&
            m.kind->parse(m.arg, text, out, size, why, sizeof why) >= 0)
            return out;
    }
    return text;
}

// For module forwards only; an id of a built-in one gives null. Null also means "not yet": the
// call that finds no session starts one and returns without waiting, so the caller has to ask
// again.
qix_call *qix_peers_fwd_call(qix_peers *t, uint32_t id)
{
    int index = -1;
    qix_peer *p = qix_peers_fwd_find(t, id, &index);
    qix_forward *f = p ? pfw(p).slot[index] : nullptr;
    if (!f || !f->mod)
        return nullptr;
    qix_call *call = qix_peer_call(p);
    if (call && qix_call_ready(call)) {
        p_idle_reset(p);
        return call;
    }
    // A call that exists but is not ready is left to come up, and a pending grant or a finished
    // peer also rules out a second start.
    if (!call && !p_grant_pending(p) && !qix_peer_finished(p)) {
        QIX_LOGI("%s: a connection through -%c %s: starting the session", qix_peer_name(p),
                 f->kind, f->text);
        qix_peer_session_start(p);
        if (qix_peer_on_demand(p))
            qix_peer_demand_arm(p);
    }
    return nullptr;
}

// ---- accessors ----------------------------------------------------------------------------------

qix_forward *qix_peer_forward_at(qix_peer *p, int index)
{
    if (!p || index < 0 || index >= pfw(p).used)
        return nullptr;
    qix_forward *f = pfw(p).slot[index];
    return f && f->in_use ? f : nullptr;
}

uint32_t qix_peer_forward_id(qix_peer *p, int index)
{
    const qix_forward *f = qix_peer_forward_at(p, index);
    return f ? f->id : 0;
}

int qix_peer_forward_by_id(qix_peer *p, uint32_t id)
{
    const qix_forward *f = fwd_by_id(p, id);
    return f ? f->index : -1;
}

void qix_peer_forward_set_ctx(qix_peer *p, int index, uint64_t value)
{
    if (qix_forward *f = qix_peer_forward_at(p, index))
        f->ctx = value;
}

void qix_peer_forward_perm_set(qix_peer *p, int index, int saved)
{
    if (qix_forward *f = qix_peer_forward_at(p, index))
        f->saved = saved ? 1 : 0;
}

// Sets the flag on every allocated slot. Deleted ones are included without effect, as fwd_put sets
// saved anew when it reuses a slot.
void qix_peer_forward_mark(qix_peer *p, int saved)
{
    for (int i = 0; p && i < pfw(p).used; i++)
        if (pfw(p).slot[i])
            pfw(p).slot[i]->saved = saved ? 1 : 0;
}

void qix_peer_forward_set_ext(qix_peer *p, int index, uint64_t value)
{
    if (p && index >= 0 && index < pfw(p).used && pfw(p).slot[index])
        pfw(p).slot[index]->mapping_id = value;
}

uint64_t qix_peer_forward_ext(qix_peer *p, int index)
{
    const qix_forward *f = qix_peer_forward_at(p, index);
    return f ? f->mapping_id : 0;
}

int qix_peer_forward_udp(qix_peer *p, int index)
{
    const qix_forward *f = qix_peer_forward_at(p, index);
    return f && f->udp ? 1 : 0;
}

// Each output may be null. The host points into the record and is not a copy; a -D forward gives
// an empty host and port 0.
int qix_peer_forward_ends(qix_peer *p, int index, int *bind_port, const char **target_host,
                          int *target_port)
{
    const qix_forward *f = qix_peer_forward_at(p, index);
    if (!f)
        return -1;
    if (bind_port)
        *bind_port = f->bind_port;
    if (target_host)
        *target_host = f->target_host;
    if (target_port)
        *target_port = f->target_port;
    return 0;
}

// Counts live forwards, unlike the used field, which is how far the slots reach. With three slots
// and the middle one deleted, the field is 3 and this returns 2.
int qix_peer_forward_used(qix_peer *p)
{
    int n = 0;
    for (int i = 0; p && i < pfw(p).used; i++)
        n += pfw(p).slot[i] && pfw(p).slot[i]->in_use;
    return n;
}

// A module's text is stored without its letter, so it is put in front here. For a built-in forward
// buf stays unwritten, so only the returned pointer may be used.
const char *fwd_shown(const qix_forward *f, char *buf, size_t size)
{
    if (!f->mod)
        return f->text;
    snprintf(buf, size, "-%c %s", f->kind, f->text);
    return buf;
}

// Monotonic, so retry times do not jump when the system clock is set.
uint64_t fwd_now(void) { return (uint64_t)qix_mono_ms(); }

// ---- the table's callbacks ------------------------------------------------------------------------

void fwd_cb_state(qix_forward *f, int up, const char *reason)
{
    qix_peers *t = ptable(f->peer);
    if (t->cbs.peer_fwd)
        t->cbs.peer_fwd(f->peer, f->index, up, reason, t->user);
}

// Must run before the slot is released, as qix_peer_forward_del_at does, since the owner gets only
// an index.
void fwd_cb_gone(qix_peer *p, int index)
{
    qix_peers *t = ptable(p);
    if (t->cbs.peer_fwd_gone)
        t->cbs.peer_fwd_gone(p, index, t->user);
}

// Tells whether the owner handles refusals at all, so a caller can choose another way when no
// callback is set.
int fwd_cb_refused_set(qix_peer *p) { return ptable(p)->cbs.peer_fwd_refused != nullptr; }

void fwd_cb_refused(qix_peer *p, int index)
{
    qix_peers *t = ptable(p);
    if (t->cbs.peer_fwd_refused)
        t->cbs.peer_fwd_refused(p, index, t->user);
}
