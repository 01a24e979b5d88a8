// The platform-mapping executor: asks the platform for the mappings this node carries out
// ("mapping_list", page by page), turns each into an L forward of a peer for its device, keeps
// them in step with each new list, stops them at their expiry, switches public ones off and on
// for the account's quota, and reports each mapping's state ("mapping_report").
#include "pmap.h"
#include "pmap_rec.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/peers/peers.h"
#include "engine/pub/pubport.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "tunnel/policy.h"

namespace {

constexpr size_t QUOTA_TEXT_MAX = 63, CURSOR_MAX = 31;
constexpr size_t ERROR_MAX = QIX_PMAP_ERROR_MAX;
constexpr char BAD_ALLOW_KEPT[] = "bad allow_from, the list it serves stays";
constexpr char ETC[] = ",...";
constexpr int64_t EXPIRY_TIMER_CAP_MS = 3600000, EXPIRY_SLACK_MS = 200;
constexpr int64_t HOSTED_IDLE_MS = 60000;
constexpr char BAD_ALLOW[] = "bad allow_from";

using rec = qix_pmap_rec;

// A list of records with a capacity that is a power of two up to QIX_PMAP_MAX.
struct list {
    rec *r = nullptr;
    int count = 0, cap = 0;
};

bool list_grow(list *l, int want)
{
    if (want <= l->cap)
        return true;
    int cap = l->cap ? l->cap : 1;
    while (cap < want && cap < QIX_PMAP_MAX)
        cap *= 2;
    if (cap < want)
        return false;
    rec *r = static_cast<rec *>(realloc(l->r, sizeof(rec) * (size_t)cap));
    if (!r)
        return false;
    l->r = r;
    l->cap = cap;
    return true;
}

void list_free(list *l)
{
    free(l->r);
    *l = list();
}

} // namespace

struct qix_pmap {
    qix_node *node;
    qix_peers *peers;
    uint32_t tag;
    list carried;
    list recv;   // the last whole list received: what the expiry timer reads
    list build;  // the pages of the list being received
    int in_flight;
    int resync;
    int quota_off;
    char quota_text[QUOTA_TEXT_MAX + 1];
    qix_timer *expiry_t;
};

namespace {

bool hosted(const qix_pmap *x) { return x->node->cfg.hosted_exec != 0; }
bool online(const qix_pmap *x) { return x->node->logged_in && x->node->account_id; }
int64_t now_s(const qix_pmap *x) { return qix_node_time(x->node) / 1000; }

void report(qix_pmap *x, rec *m)
{
    if (!m->state[0] || !online(x))
        return;
    char id[24], rev[24], body[256];
    snprintf(id, sizeof id, "%" PRIu64, m->id);
    snprintf(rev, sizeof rev, "%" PRIu64, m->rev);
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "mapping_id", id);
    qix_jw_kstr(&w, "revision", rev);
    qix_jw_kstr(&w, "state", m->state);
    if (m->error[0])
        qix_jw_kstr(&w, "error", m->error);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) >= 0 && qix_node_send(x->node, "mapping_report", 0, body) == 0)
        m->reported = 1;
}

void set_state(qix_pmap *x, rec *m, const char *state, const char *error)
{
    if (!error)
        error = "";
    if (strcmp(m->state, state) == 0 && strcmp(m->error, error) == 0)
        return;
    snprintf(m->state, sizeof m->state, "%s", state);
    snprintf(m->error, sizeof m->error, "%s", error);
    m->reported = 0;
    report(x, m);
}

const char *kind_name(const qix_pmap *x)
{
    return hosted(x) ? "hosted client" : x->node->cfg.number ? "node" : "client";
}

void page_reply(qix_node *node, const qix_json_doc *doc, int ok, void *arg);

// Asks for one page (cursor null: the first). 0, or -1 (warned).
int ask_page(qix_pmap *x, const char *cursor)
{
    char id[24], body[256];
    const char *kind;
    if (hosted(x)) {
        kind = "hosted";
        snprintf(id, sizeof id, "%" PRIu64, x->node->cfg.hosted_exec);
    } else if (x->node->cfg.number) {
        kind = "node";
        snprintf(id, sizeof id, "%" PRIu64, x->node->cfg.number);
    } else {
        kind = "client";
        snprintf(id, sizeof id, "%" PRIu64, x->node->client_id);
    }
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_key(&w, "executor");
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "kind", kind);
    qix_jw_kstr(&w, "id", id);
    qix_jw_end(&w);
    qix_jw_kint(&w, "limit", QIX_PMAP_PAGE);
    if (cursor)
        qix_jw_kstr(&w, "cursor", cursor);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0 || qix_node_request(x->node, "mapping_list", body, page_reply, x) < 0) {
        QIX_LOGW("platform mappings: cannot ask for the list");
        return -1;
    }
    x->in_flight = 1;
    return 0;
}

// ---- applying a list ----------------------------------------------------------------------

bool same(const rec *a, const rec *b)
{
    if (a->rev != b->rev || a->device != b->device || strcmp(a->spec, b->spec) != 0 ||
        strcmp(a->lhost, b->lhost) != 0 || strcmp(a->thost, b->thost) != 0 ||
        a->allow_count != b->allow_count || a->bad_allow != b->bad_allow || a->rate != b->rate)
        return false;
    for (int i = 0; i < QIX_PMAP_ALLOW_MAX; i++)
        if (strcmp(a->allow[i], b->allow[i]) != 0)
            return false;
    return true;
}

void note(uint64_t *notes, int *count, uint64_t number)
{
    for (int i = 0; i < *count; i++)
        if (notes[i] == number)
            return;
    if (*count < QIX_PMAP_MAX)
        notes[(*count)++] = number;
}

// Removes a peer of ours that no forward uses any more.
void drop_if_unused(qix_pmap *x, qix_peer *p)
{
    if (qix_peer_tag(p) != x->tag || qix_peer_forward_used(p))
        return;
    QIX_LOGI("%s: no platform mapping left, session closed", qix_peer_name(p));
    for (int i = 0; i < x->carried.count; i++)
        if (x->carried.r[i].peer == p) {
            x->carried.r[i].peer = nullptr;
            x->carried.r[i].fwd = -1;
        }
    qix_peers_remove(x->peers, p);
}

// Adds the forward of a new carried mapping; its peer exists. 0, or -1 (state set).
void add_forward(qix_pmap *x, rec *m)
{
    qix_fwd_parts parts = {};
    parts.kind = 'L';
    parts.bind_host = m->lhost;
    parts.bind_port = m->lport;
    parts.target_host = m->thost;
    parts.target_port = m->tport;
    // While the quota is used up a public port is made closed: it never listens until it is back.
    parts.quota_closed = hosted(x) && x->quota_off;
    char err[QIX_FWD_ERR_MAX];
    err[0] = 0;
    int idx = -1;
    if (hosted(x) && m->bad_allow)
        snprintf(err, sizeof err, "%s", BAD_ALLOW);
    else
        idx = qix_peer_forward_add_parts(m->peer, &parts, 0, m->id, err, sizeof err);
    if (idx >= 0 && hosted(x)) {
        const char *allow[QIX_PMAP_ALLOW_MAX];
        for (int i = 0; i < m->allow_count; i++)
            allow[i] = m->allow[i];
        if (qix_peer_forward_set_public(m->peer, idx, allow, m->allow_count, m->rate) < 0) {
            qix_peer_forward_del_at(m->peer, idx);
            idx = -1;
            snprintf(err, sizeof err, "%s", BAD_ALLOW);
        }
    }
    if (idx >= 0) {
        m->fwd = idx;
        QIX_LOGI("platform mapping %" PRIu64 ": -L %s on %s", m->id, m->spec, qix_peer_name(m->peer));
        if (parts.quota_closed) // closed until the quota is back
            set_state(x, m, "error", x->quota_text);
        return;
    }
    QIX_LOGW("platform mapping %" PRIu64 ": %s", m->id, err);
    set_state(x, m, "error", strstr(err, "already") ? "listen address in use by another mapping" : err);
}

// The platform hears the state of c again, under its revision now.
void report_again(qix_pmap *x, rec *c)
{
    c->reported = 0;
    report(x, c);
}

// The error of a public mapping whose new allow list was refused: QIX_PMAP_ALLOW_REFUSED and the
// list in force ("any" when empty), cut at an entry with ",..." when it does not fit.
void refused_text(const rec *c, char *out, size_t size)
{
    std::string t = QIX_PMAP_ALLOW_REFUSED;
    if (!c->allow_count)
        t += "any";
    for (int i = 0; i < c->allow_count; i++) {
        bool last = i + 1 == c->allow_count;
        size_t need = (i ? 1 : 0) + strlen(c->allow[i]) + (last ? 0 : strlen(ETC));
        if (t.size() + need >= size) {
            t += i ? ETC : ETC + 1;
            break;
        }
        t += (i ? "," : "") + std::string(c->allow[i]);
    }
    snprintf(out, size, "%s", t.c_str());
}

// A public mapping that serves gets a new revision with an allow list that it cannot carry out
// whole: it goes on as it is, with the list it has, and says under the new revision that the
// new list was refused and which list is in force.
void keep_serving(qix_pmap *x, rec *c, const rec *got)
{
    QIX_LOGW("platform mapping %" PRIu64 ": %s", c->id, BAD_ALLOW_KEPT);
    bool told = c->rev == got->rev;
    c->rev = got->rev;
    // Only a listening one tells it in its state: an error already says more than this.
    char text[ERROR_MAX + 1];
    refused_text(c, text, sizeof text);
    if (strcmp(c->state, "listening") == 0 && strcmp(c->error, text) != 0) {
        snprintf(c->error, sizeof c->error, "%s", text);
        told = false;
    }
    if (!told)
        report_again(x, c);
}

// The same forward: a new revision that differs in nothing else than its allow list and its
// expiry is carried out by the forward that runs.
bool same_forward(const rec *a, const rec *b)
{
    return a->device == b->device && strcmp(a->spec, b->spec) == 0 && strcmp(a->lhost, b->lhost) == 0 &&
           strcmp(a->thost, b->thost) == 0 && a->rate == b->rate;
}

// A public mapping that serves takes a new allow list (or expiry) in place: the port stays, the
// visits the new list admits go on, those it refuses end. False when the forward refused it.
bool change_in_place(qix_pmap *x, rec *c, const rec *got)
{
    const char *allow[QIX_PMAP_ALLOW_MAX];
    for (int i = 0; i < got->allow_count; i++)
        allow[i] = got->allow[i];
    if (qix_peer_forward_set_public(c->peer, c->fwd, allow, got->allow_count, got->rate) < 0)
        return false;
    QIX_LOGI("platform mapping %" PRIu64 ": changed, its port stays", c->id);
    c->rev = got->rev;
    c->expiry = got->expiry;
    c->allow_count = got->allow_count;
    c->bad_allow = 0;
    memcpy(c->allow, got->allow, sizeof c->allow);
    if (strcmp(c->state, "listening") == 0)
        c->error[0] = 0; // a refusal of an earlier list is over
    report_again(x, c);
    return true;
}

void apply(qix_pmap *x)
{
    list &recv = x->recv, &car = x->carried;
    for (int i = 0; i < recv.count; i++)
        recv.r[i].kept = 0;
    uint64_t notes[QIX_PMAP_MAX];
    int note_count = 0;
    int kept = 0;
    for (int i = 0; i < car.count; i++) {
        rec *c = &car.r[i];
        rec *got = nullptr;
        for (int j = 0; j < recv.count && !got; j++)
            if (recv.r[j].id == c->id)
                got = &recv.r[j];
        if (got && got->enabled && same(c, got) && c->lost) {
            // Its peer was removed (node del): the received record is added again below, on
            // a peer of its own if need be, so the mapping goes on as the platform shows it.
            QIX_LOGI("platform mapping %" PRIu64 ": its session was closed here, opening it again", c->id);
            continue;
        }
        bool keep = got && got->enabled && same(c, got);
        if (!keep && got && got->enabled && hosted(x) && c->peer && c->fwd >= 0) {
            if (got->bad_allow) {
                keep_serving(x, c, got);
                keep = true;
            } else if (same_forward(c, got)) {
                keep = change_in_place(x, c, got);
            }
        }
        if (keep) {
            got->kept = 1;
            if (kept != i)
                car.r[kept] = *c;
            kept++;
            continue;
        }
        QIX_LOGI("platform mapping %" PRIu64 ": %s", c->id,
                 got && got->enabled ? "changed" : got ? "disabled" : "deleted");
        rec gone = *c;
        if (gone.peer) {
            note(notes, &note_count, qix_peer_number(gone.peer));
            // The record lets go of its peer first: the forward's end is not reported as its
            // error, and the peer's removal finds no carried mapping of it but those kept.
            c->peer = nullptr;
            c->fwd = -1;
            if (gone.fwd >= 0)
                qix_peer_forward_del_at(gone.peer, gone.fwd);
            if (qix_peer_tag(gone.peer) == x->tag && !qix_peer_forward_used(gone.peer)) {
                bool others = false;
                for (int k = 0; k < kept; k++)
                    others = others || car.r[k].peer == gone.peer;
                if (!others)
                    drop_if_unused(x, gone.peer);
            }
        }
        if (got && !got->enabled) {
            gone.state[0] = gone.error[0] = 0;
            set_state(x, &gone, "stopped", nullptr);
        }
    }
    car.count = kept;
    int want = kept;
    for (int j = 0; j < recv.count; j++)
        want += recv.r[j].enabled && !recv.r[j].kept;
    if (want > QIX_PMAP_MAX)
        want = QIX_PMAP_MAX;
    if (!list_grow(&car, want)) {
        QIX_LOGW("platform mappings: out of memory");
        want = car.cap;
        if (want < kept)
            want = kept;
    }
    bool created = false;
    for (int j = 0; j < recv.count && car.count < want; j++) {
        const rec *g = &recv.r[j];
        if (!g->enabled || g->kept)
            continue;
        rec *m = &car.r[car.count++];
        *m = *g;
        m->state[0] = m->error[0] = 0;
        m->peer = nullptr;
        m->fwd = -1;
        m->reported = 0;
        char key[24];
        snprintf(key, sizeof key, "%" PRIu64, m->device);
        qix_peer *p = qix_peers_find(x->peers, key);
        bool made = false;
        if (!p) {
            qix_peer_params pp = {};
            pp.number = m->device;
            pp.connect = QIX_CONNECT_KEEP;
            char err[160];
            int code = 0;
            p = qix_peers_create(x->peers, &pp, err, sizeof err, &code);
            if (!p) {
                set_state(x, m, "error", err);
                continue;
            }
            qix_peer_set_tag(p, x->tag);
            if (hosted(x)) {
                const char *ms = getenv("QIX_TEST_IDLE_MS");
                qix_peer_set_on_demand(p, ms ? atoi(ms) : (int32_t)HOSTED_IDLE_MS);
            }
            made = created = true;
        } else {
            note(notes, &note_count, m->device);
        }
        m->peer = p;
        add_forward(x, m);
        if (m->fwd < 0) {
            m->peer = nullptr;
            if (made)
                drop_if_unused(x, p);
        }
    }
    for (int i = 0; i < car.count; i++)
        if (car.r[i].state[0] && !car.r[i].reported)
            report(x, &car.r[i]);
    if (hosted(x))
        for (int i = 0; i < note_count; i++) {
            char key[24];
            snprintf(key, sizeof key, "%" PRIu64, notes[i]);
            if (qix_peer *p = qix_peers_find(x->peers, key))
                qix_peer_grant_update(p);
        }
    if (created) {
        qix_peers_start(x->peers);
        if (x->node->logged_in)
            qix_peers_on_login(x->peers);
    }
}

// ---- expiry -------------------------------------------------------------------------------

void expiry_arm(qix_pmap *x);

void expiry_run(qix_loop *, void *arg)
{
    qix_pmap *x = static_cast<qix_pmap *>(arg);
    x->expiry_t = nullptr;
    if (!x->in_flight) {
        int64_t now = now_s(x);
        bool any = false;
        for (int i = 0; i < x->recv.count; i++) {
            rec *m = &x->recv.r[i];
            if (m->enabled && m->expiry && now >= m->expiry) {
                QIX_LOGI("platform mapping %" PRIu64 ": its time is up", m->id);
                m->enabled = 0;
                any = true;
            }
        }
        if (any)
            apply(x);
    }
    expiry_arm(x);
}

void expiry_arm(qix_pmap *x)
{
    if (x->expiry_t) {
        qix_timer_cancel(x->node->loop, x->expiry_t);
        x->expiry_t = nullptr;
    }
    int64_t first = 0;
    for (int i = 0; i < x->recv.count; i++) {
        const rec *m = &x->recv.r[i];
        if (m->enabled && m->expiry && (!first || m->expiry < first))
            first = m->expiry;
    }
    if (!first)
        return;
    int64_t now = now_s(x), delay = EXPIRY_SLACK_MS;
    if (now < first) {
        int64_t left = (first - now) * 1000;
        delay += left < EXPIRY_TIMER_CAP_MS ? left : EXPIRY_TIMER_CAP_MS;
    }
    x->expiry_t = qix_timer_add(x->node->loop, delay, expiry_run, x);
}

// ---- receiving ----------------------------------------------------------------------------

void list_done(qix_pmap *x);

void page_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    qix_pmap *x = static_cast<qix_pmap *>(arg);
    x->in_flight = 0;
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    if (data < 0) {
        char err[32];
        snprintf(err, sizeof err, "no reply");
        if (doc)
            node_member_cut(doc, 0, "error", err, sizeof err);
        QIX_LOGW("platform mappings: mapping_list failed (%s)", err[0] ? err : "no reply");
        x->build.count = 0; // the carried and the last whole list stay as they are
        x->resync = 0;
        return;
    }
    int arr = qix_json_get(doc, data, "mappings");
    bool full = false;
    for (int i = 0, item; arr >= 0 && (item = qix_json_item(doc, arr, i)) >= 0; i++) {
        if (x->build.count >= QIX_PMAP_MAX) {
            full = true;
            break;
        }
        if (!list_grow(&x->build, x->build.count + 1))
            break;
        rec *m = &x->build.r[x->build.count];
        if (qix_pmap_read_one(doc, item, hosted(x), now_s(x), m))
            x->build.count++;
    }
    int complete = 1;
    int tok = qix_json_get(doc, data, "complete");
    if (tok >= 0)
        qix_json_bool(doc, tok, &complete);
    char cursor[CURSOR_MAX + 1] = "";
    qix_json_get_str(doc, data, "next_cursor", cursor, sizeof cursor);
    if (!complete && cursor[0]) {
        if (!full && x->build.count < QIX_PMAP_MAX) {
            if (ask_page(x, cursor) < 0)
                x->build.count = 0;
            return;
        }
        full = true;
    }
    if (full)
        QIX_LOGW("platform mappings: more than %d for this %s, only the first %d are carried out",
                 QIX_PMAP_MAX, kind_name(x), QIX_PMAP_MAX);
    list_done(x);
}

// Every page is in: the new list replaces the last one and is applied.
void list_done(qix_pmap *x)
{
    list old = x->recv;
    x->recv = x->build;
    x->build = old;
    x->build.count = 0;
    QIX_LOGI("platform mappings: %d for this %s", x->recv.count, kind_name(x));
    apply(x);
    expiry_arm(x);
    if (x->resync) {
        x->resync = 0;
        qix_pmap_sync(x);
    }
}

} // namespace

qix_pmap *qix_pmap_new(qix_node *node, qix_peers *peers, uint32_t tag)
{
    qix_pmap *x = new (std::nothrow) qix_pmap();
    if (!x)
        return nullptr;
    x->node = node;
    x->peers = peers;
    x->tag = tag;
    return x;
}

void qix_pmap_free(qix_pmap *x)
{
    if (!x)
        return;
    qix_node_cancel_requests(x->node, x);
    if (x->expiry_t)
        qix_timer_cancel(x->node->loop, x->expiry_t);
    list_free(&x->carried);
    list_free(&x->recv);
    list_free(&x->build);
    delete x;
}

void qix_pmap_sync(qix_pmap *x)
{
    if (!x)
        return;
    if (!x->node->logged_in) {
        qix_node_wake(x->node, "mapping sync");
        return;
    }
    if (x->in_flight) {
        x->resync = 1;
        return;
    }
    x->build.count = 0;
    if (x->node->account_id) {
        ask_page(x, nullptr);
    } else if (x->carried.count || x->recv.count) {
        list_done(x); // the empty list: every carried mapping goes
    }
}

int qix_pmap_peer_gone(qix_pmap *x, qix_peer *p)
{
    int n = 0;
    for (int i = 0; x && i < x->carried.count; i++)
        if (x->carried.r[i].peer == p) {
            x->carried.r[i].peer = nullptr;
            x->carried.r[i].fwd = -1;
            x->carried.r[i].lost = 1;
            n++;
        }
    return n;
}

void qix_pmap_reopen(qix_pmap *x)
{
    for (int i = 0; x && i < x->carried.count; i++)
        if (x->carried.r[i].lost) {
            apply(x);
            return;
        }
}

void qix_pmap_on_forward(qix_pmap *x, qix_peer *p, int index, int up, const char *reason)
{
    uint64_t id = x ? qix_peer_forward_ext(p, index) : 0;
    // A forward down without a reason waits for its session: not an error, nothing to report.
    if (!id || (!up && (!reason || !*reason)))
        return;
    for (int i = 0; i < x->carried.count; i++) {
        rec *m = &x->carried.r[i];
        if (m->id != id || m->peer != p)
            continue;
        if (up && x->quota_off) // draining: it takes no visitor
            set_state(x, m, "error", x->quota_text);
        else
            set_state(x, m, up ? "listening" : "error", up ? nullptr : reason);
    }
}

void qix_pmap_quota(qix_pmap *x, int off, const char *text)
{
    if (!x || !!x->quota_off == !!off)
        return;
    x->quota_off = off ? 1 : 0;
    snprintf(x->quota_text, sizeof x->quota_text, "%s", text ? text : "");
    QIX_LOGI("platform mappings: %s", off ? x->quota_text : "the quota is back, listening again");
    for (int i = 0; i < x->carried.count; i++) {
        rec *m = &x->carried.r[i];
        if (!m->peer || m->fwd < 0)
            continue;
        qix_peer_forward_drain(m->peer, m->fwd, x->quota_off);
        // A forward that listens again says so: its platform state was the quota's error. One
        // that drains takes no visitor from now on, and says so now: it closes once its last
        // connection ends (at once when it has none; qix_pmap_tick for the others).
        const qix_forward *f = qix_peer_forward_at(m->peer, m->fwd);
        if (!x->quota_off && f && f->up)
            set_state(x, m, "listening", nullptr);
        if (x->quota_off) {
            qix_peer_forward_drained(m->peer, m->fwd);
            set_state(x, m, "error", x->quota_text);
        }
    }
}

int qix_pmap_tick(qix_pmap *x)
{
    if (!x || !x->quota_off)
        return 0;
    int draining = 0;
    for (int i = 0; i < x->carried.count; i++) {
        rec *m = &x->carried.r[i];
        if (!m->peer || m->fwd < 0)
            continue;
        if (qix_peer_forward_drained(m->peer, m->fwd))
            set_state(x, m, "error", x->quota_text);
        else
            draining++;
    }
    return draining;
}

void qix_pmap_leave(qix_pmap *x, const char *why)
{
    if (!x)
        return;
    for (int i = 0; i < x->carried.count; i++)
        set_state(x, &x->carried.r[i], "stopped", why);
    x->recv.count = 0;
    apply(x);
    expiry_arm(x);
}

int qix_pmap_allow_ok(const char *text)
{
    qix_rule rule;
    return text && strlen(text) <= QIX_PMAP_ALLOW_LEN && qix_pub_allow_parse(text, &rule) == 0;
}

int qix_pmap_allow_list_check(const char *opt, const char *text, qix_out *out)
{
    if (strcmp(text, "any") == 0)
        return 0;
    const char *sep = *opt ? " " : "";
    int count = 0;
    for (const char *p = text; *p;) {
        size_t n = strcspn(p, ",");
        count += n > 0;
        p += n + (p[n] == ',');
    }
    if (count > QIX_PMAP_ALLOW_MAX) {
        qix_out_printf(out, "%s%s%.40s...: %d addresses or networks, at most %d\n", opt, sep, text, count,
                       QIX_PMAP_ALLOW_MAX);
        return -1;
    }
    if (strlen(text) > QIX_PMAP_ALLOW_TEXT_MAX) {
        qix_out_printf(out, "%s%s%.40s...: longer than %zu characters\n", opt, sep, text, QIX_PMAP_ALLOW_TEXT_MAX);
        return -1;
    }
    if (count == 0) {
        qix_out_printf(out, "%s%s%s: no address or network (any lets everybody in)\n", opt, sep, text);
        return -1;
    }
    char entry[QIX_PMAP_ALLOW_TEXT_MAX + 1];
    for (const char *p = text; *p;) {
        size_t n = strcspn(p, ",");
        snprintf(entry, sizeof entry, "%.*s", (int)n, p);
        p += n + (p[n] == ',');
        if (!n)
            continue;
        const char *why = n > QIX_PMAP_ALLOW_LEN ? "longer than 47 characters" : qix_pub_allow_why(entry, nullptr);
        if (why) {
            qix_out_printf(out, "%s%s%s: %s\n", opt, sep, entry, why);
            return -1;
        }
    }
    return 0;
}

int qix_pmap_count(const qix_pmap *x) { return x ? x->carried.count : 0; }

const char *qix_pmap_info(const qix_pmap *x, int index, uint64_t *id, uint64_t *device,
                          const char **state)
{
    if (!x || index < 0 || index >= x->carried.count)
        return nullptr;
    const rec *m = &x->carried.r[index];
    if (id)
        *id = m->id;
    if (device)
        *device = m->device;
    if (state)
        *state = m->state[0] ? m->state : "waiting";
    return m->spec;
}
