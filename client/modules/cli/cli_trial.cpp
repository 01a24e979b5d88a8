// Nodes on trial: "node add --no-wait" cannot wait to see whether the node it saved connects, so
// the engine does: a node that such an add created and saved is kept only if its first session
// is not refused. When the peer gives up before any session came up (not paired, a wrong
// password, no account, a number that no device has), it is removed again, and its name and
// nick forgotten when the add gave them; a first session that comes up ends the trial. A direct
// node whose link is not answered yet is retried, not refused, and stays.
//
// A direct node that an add which waits created and saved is pending until it answers, for as
// long as that add may wait (the client's bound, with room): its device entry in local.json says
// so ("pending": "forget" when the add made the entry, "unsave" when the entry was there
// before), and its first session, a later add of it or the end of that bound takes the mark
// away. When qix stops meanwhile, the add learns only that qix stopped, and the node, which
// never answered, is not kept, as that add promises; and a start drops every node still
// pending, which qix left during the wait without a stop (killed, a crash), unless an older qix
// that ran since reached it (what the node published is in its entry, which the add made).
//
// The removal runs from a zero-delay timer: the peer table's callbacks must not remove the peer.
#include <cstdio>
#include <cstring>
#include <new>

#include "cli.h"
#include "cli_int.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace {

constexpr int TRIALS_MAX = 32; // the oldest leaves the list when a newer one needs its place
constexpr int64_t WAITED_MS = 60000; // an add waits 30 s at most
constexpr const char *PENDING = "pending"; // the device entry's mark
constexpr const char *PENDING_FORGET = "\"forget\"", *PENDING_UNSAVE = "\"unsave\"";

struct trial {
    uint32_t peer_id;
    int forget;    // the add gave a name or nick: forget them with the node
    int done;      // the peer gave up: remove it at the timer
    int64_t waited; // an add waits for it (monotonic ms of the add), or 0
};

struct cli_state {
    qix_engine *e;
    qix_timer *timer;
    qix_timer *bound; // the end of the earliest wait
    trial list[TRIALS_MAX];
    int n;
    cli_rev_wait *rev_waits; // the forward adds that wait for the device (cli_rev_wait.cpp)
};

cli_state *state_of(qix_engine *e) { return static_cast<cli_state *>(qix_mod_state(e, &qix_mod_cli)); }

int find(const cli_state *s, uint32_t peer_id)
{
    for (int i = 0; i < s->n; i++)
        if (s->list[i].peer_id == peer_id)
            return i;
    return -1;
}

void take_out(cli_state *s, int i)
{
    memmove(&s->list[i], &s->list[i + 1], (size_t)(s->n - i - 1) * sizeof s->list[0]);
    s->n--;
}

// Removes the peer and, when asked, its device entry; the reason is the peer's last.
void drop(qix_engine *e, const trial &t)
{
    qix_peer *p = qix_peers_by_id(e->peers, t.peer_id);
    if (!p || !qix_peer_finished(p))
        return;
    char key[QIX_CLI_TEXT_MAX], why[64];
    snprintf(key, sizeof key, "%s", qix_peer_name(p));
    snprintf(why, sizeof why, "%s", qix_peer_last_why(p));
    int rc = qix_peer_remove_id(e, t.peer_id);
    if (rc == 0 && t.forget) {
        qix_local_drop(&e->local, key);
        if (qix_local_save(&e->local) != 0)
            rc = QIX_EUNSAVED;
    }
    if (rc == 0)
        QIX_LOGW("%s: not kept: its first session was refused (%s)", key, why);
    else
        QIX_LOGW("%s: its first session was refused (%s), but %s still holds it", key, why,
                 e->local.path);
}

void on_timer(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *s = static_cast<cli_state *>(arg);
    s->timer = nullptr;
    for (int i = 0; i < s->n;) {
        if (!s->list[i].done) {
            i++;
            continue;
        }
        trial t = s->list[i];
        take_out(s, i);
        drop(s->e, t);
    }
}

// qix stops: the direct nodes that an add still waits for, never answered, go.
void drop_waited(cli_state *s)
{
    for (int i = 0; i < s->n; i++) {
        const trial &t = s->list[i];
        qix_peer *p = t.waited ? qix_peers_by_id(s->e->peers, t.peer_id) : nullptr;
        if (!p || qix_peer_number(p) || qix_mono_ms() - t.waited > WAITED_MS)
            continue;
        char key[QIX_CLI_TEXT_MAX];
        snprintf(key, sizeof key, "%s", qix_peer_name(p));
        int rc = qix_peer_remove_id(s->e, t.peer_id);
        if (rc == 0 && t.forget) {
            qix_local_drop(&s->e->local, key);
            if (qix_local_save(&s->e->local) != 0)
                rc = QIX_EUNSAVED;
        }
        if (rc == 0)
            QIX_LOGW("%s: not kept: qix stopped before it answered", key);
        else
            QIX_LOGW("%s: qix stopped before it answered, but %s still holds it", key, s->e->local.path);
    }
}

bool saving(const qix_engine *e)
{
    return e->role != QIX_ROLE_LOCAL && !(e->flags & QIX_OPT_NO_SAVED_OBJECTS);
}

// The mark of a node that an add which waits saved; 0, or -1 when local.json could not be
// written.
int mark_pending(qix_engine *e, qix_peer *p, int forget)
{
    local_device *d = saving(e) ? qix_local_dev(&e->local, qix_peer_name(p), 0) : nullptr;
    if (!d)
        return 0;
    if (qix_local_ext_set(d, PENDING, forget ? PENDING_FORGET : PENDING_UNSAVE) != 0)
        return -1;
    return qix_local_save(&e->local) == 0 ? 0 : -1;
}

// The node answered, or an add asked to keep it: no longer pending.
void unmark_pending(qix_engine *e, qix_peer *p)
{
    local_device *d = p && saving(e) ? qix_local_dev(&e->local, qix_peer_name(p), 0) : nullptr;
    if (!d || !qix_local_ext(d, PENDING))
        return;
    qix_local_ext_set(d, PENDING, nullptr);
    if (qix_local_save(&e->local) != 0)
        QIX_LOGW("%s: kept, but cannot write %s yet (until it is written, a start drops the node)",
                 qix_peer_shown(p), e->local.path);
}

// At the start, before the saved nodes are made: a node still pending never answered.
void drop_pending(qix_engine *e)
{
    if (!saving(e))
        return;
    bool changed = false;
    for (int i = 0; i < e->local.dev_count;) {
        local_device *d = &e->local.devs[i];
        const char *how = qix_local_ext(d, PENDING);
        if (!how) {
            i++;
            continue;
        }
        changed = true;
        char key[QIX_LOCAL_KEY_MAX + 1], shown[QIX_LOCAL_KEY_MAX + 1];
        snprintf(key, sizeof key, "%s", d->key);
        snprintf(shown, sizeof shown, "%s", d->name[0] ? d->name : d->key);
        bool saved = d->save;
        // An older qix, which keeps the mark without knowing it, may have run since and reached
        // the node: what the node published then stands in the entry, which the add made
        // without any. It answered: kept.
        if (saved && strcmp(how, PENDING_FORGET) == 0 && d->resources) {
            qix_local_ext_set(d, PENDING, nullptr);
            QIX_LOGI("%s: kept: it answered after qix ended during its add", shown);
            i++;
            continue;
        }
        if (saved && strcmp(how, PENDING_FORGET) == 0) {
            qix_local_drop(&e->local, key);
        } else {
            if (saved)
                qix_local_unsave(d);
            qix_local_ext_set(d, PENDING, nullptr);
            i++;
        }
        if (saved)
            QIX_LOGW("%s: not kept: qix ended before it answered", shown);
    }
    if (changed && qix_local_save(&e->local) != 0)
        QIX_LOGW("cannot write %s yet: the nodes that never answered are still in it",
                 e->local.path);
}

void arm_bound(cli_state *s);

// The waits that are over: no add waits for those nodes any more, and they are kept as any.
void on_bound(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *s = static_cast<cli_state *>(arg);
    s->bound = nullptr;
    for (int i = 0; i < s->n;) {
        if (!s->list[i].waited || qix_mono_ms() - s->list[i].waited < WAITED_MS) {
            i++;
            continue;
        }
        uint32_t id = s->list[i].peer_id;
        take_out(s, i);
        unmark_pending(s->e, qix_peers_by_id(s->e->peers, id));
    }
    arm_bound(s);
}

void arm_bound(cli_state *s)
{
    int64_t first = 0;
    for (int i = 0; i < s->n; i++)
        if (s->list[i].waited && (!first || s->list[i].waited < first))
            first = s->list[i].waited;
    if (s->bound || !first)
        return;
    int64_t left = first + WAITED_MS - qix_mono_ms();
    s->bound = qix_timer_add(s->e->loop, left > 0 ? left : 0, on_bound, s);
}

void cancel(cli_state *s)
{
    if (s->timer)
        qix_timer_cancel(s->e->loop, s->timer);
    if (s->bound)
        qix_timer_cancel(s->e->loop, s->bound);
    s->timer = nullptr;
    s->bound = nullptr;
    s->n = 0;
}

} // namespace

int cli_create(qix_engine *e, char *err, size_t err_len)
{
    auto *s = new (std::nothrow) cli_state();
    if (!s) {
        snprintf(err, err_len, "no memory");
        return -1;
    }
    s->e = e;
    qix_mod_set_state(e, &qix_mod_cli, s);
    drop_pending(e);
    return 0;
}

int cli_end(qix_engine *e, int phase)
{
    if (cli_state *s = state_of(e); s && phase == 0) {
        drop_waited(s);
        cancel(s);
        qix_cli_rev_end(e);
    }
    return 0;
}

cli_rev_wait **qix_cli_rev_list(qix_engine *e)
{
    cli_state *s = state_of(e);
    return s ? &s->rev_waits : nullptr;
}

void cli_destroy(qix_engine *e)
{
    cli_state *s = state_of(e);
    if (!s)
        return;
    cancel(s);
    qix_cli_rev_end(e);
    delete s;
    qix_mod_set_state(e, &qix_mod_cli, nullptr);
}

int qix_cli_trial_add(qix_engine *e, qix_peer *p, int forget, int waited)
{
    cli_state *s = state_of(e);
    if (!s)
        return 0;
    if (s->n == TRIALS_MAX) {
        uint32_t oldest = s->list[0].waited ? s->list[0].peer_id : 0;
        take_out(s, 0);
        if (oldest)
            unmark_pending(e, qix_peers_by_id(e->peers, oldest));
    }
    s->list[s->n++] = trial{qix_peer_id(p), forget, 0, waited ? qix_mono_ms() : 0};
    if (waited) { // the add that waits undoes it itself when it is refused
        arm_bound(s);
        return mark_pending(e, p, forget);
    }
    if (qix_peer_finished(p)) // refused while it was being added
        cli_peer_done(e, p, nullptr);
    return 0;
}

void qix_cli_trial_end(qix_engine *e, uint32_t peer_id)
{
    cli_state *s = state_of(e);
    int i = s ? find(s, peer_id) : -1;
    if (i >= 0)
        take_out(s, i);
    unmark_pending(e, qix_peers_by_id(e->peers, peer_id));
}

void cli_peer_up(qix_engine *e, qix_peer *peer, qix_call *call)
{
    (void)call;
    qix_cli_trial_end(e, qix_peer_id(peer));
}

void cli_peer_done(qix_engine *e, qix_peer *peer, const char *reason)
{
    (void)reason;
    qix_cli_rev_peer_done(e, peer);
    cli_state *s = state_of(e);
    int i = s ? find(s, qix_peer_id(peer)) : -1;
    if (i < 0 || s->list[i].waited)
        return;
    s->list[i].done = 1;
    if (!s->timer)
        s->timer = qix_timer_add(e->loop, 0, on_timer, s);
}
