// The answer of "forward NODE add -R ..." waits for the device: a reverse forward is only asked
// of the device once the node's session is up, and the device's policy may refuse it. An add
// that asked for one holds its answer (its text so far and its exit code) until the device has
// answered every reverse forward it asked for, the session ended, or a bound passed. The add
// said "asked of the device" for each; one that the device opened is then said added, one that
// does not run says that it waits and why, with the exit code 1 that a kept node that is not
// connected gives.
//
// The waits live in the module's state (cli_trial.cpp); the engine's slots (peer_fwd,
// peer_done) and a timer end them. Each done callback is called once.
#include <cstdio>
#include <cstring>
#include <new>

#include "cli.h"
#include "cli_int.h"
#include "engine/core/engine.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "platform/loop.h"

constexpr int REVERSE_ANSWER_MS = 10000; // the device answers within a round trip

struct cli_rev_wait {
    qix_engine *e;
    uint32_t peer_id;
    uint32_t fwd_ids[QIX_FWD_MAX];
    int n;          // forwards still waiting for the device's answer
    int code;       // the add's exit code so far
    qix_out text;   // the add's text so far
    qix_cmd_done done;
    void *user;
    qix_timer *timer;
    cli_rev_wait *next;
};

namespace {

// The reverse forwards of p among ids (the forwards an add made) that the device was asked for
// and has not answered yet.
bool awaits(qix_peer *p, uint32_t id)
{
    int i = qix_peer_forward_by_id(p, id);
    qix_forward *f = i >= 0 ? qix_peer_forward_at(p, i) : nullptr;
    return f && f->reverse && f->asked && !f->up && !f->refused;
}

void unlink_wait(cli_rev_wait *w)
{
    for (cli_rev_wait **at = qix_cli_rev_list(w->e); at && *at; at = &(*at)->next)
        if (*at == w) {
            *at = w->next;
            return;
        }
}

// Ends the wait: the held answer goes out and the record is freed.
void finish(cli_rev_wait *w)
{
    unlink_wait(w);
    if (w->timer)
        qix_timer_cancel(w->e->loop, w->timer);
    w->timer = nullptr;
    w->done(w->user, w->code, w->text.data ? w->text.data : "");
    qix_out_free(&w->text);
    delete w;
}

// A forward of the wait that does not run: why, into the held text, and exit code 1.
void say_waits(cli_rev_wait *w, qix_peer *p, int index, const char *why)
{
    char text[QIX_CLI_TEXT_MAX], hint[300] = "";
    if (qix_cli_fwd_text(p, index, text, sizeof text) != 0)
        return;
    qix_cli_fwd_hint(p, index, hint, sizeof hint);
    qix_out_printf(&w->text, "%s: %s waits: %s%s\n", qix_peer_shown(p), text, why, hint);
    if (w->code == 0 || w->code == 3)
        w->code = 1;
}

// Takes forward id out of the wait; true when it was in it.
bool take(cli_rev_wait *w, uint32_t id)
{
    for (int i = 0; i < w->n; i++)
        if (w->fwd_ids[i] == id) {
            w->fwd_ids[i] = w->fwd_ids[--w->n];
            return true;
        }
    return false;
}

void on_timer(qix_loop *, void *arg)
{
    auto *w = static_cast<cli_rev_wait *>(arg);
    w->timer = nullptr;
    qix_peer *p = qix_peers_by_id(w->e->peers, w->peer_id);
    for (int i = 0; p && i < w->n; i++)
        say_waits(w, p, qix_peer_forward_by_id(p, w->fwd_ids[i]), "the device has not answered yet");
    finish(w);
}

} // namespace

int qix_cli_rev_hold(qix_engine *e, qix_peer *p, const uint32_t *ids, int n, int code,
                     qix_out *out, qix_cmd_done done, void *user)
{
    cli_rev_wait **list = qix_cli_rev_list(e);
    if (!done || !list)
        return code;
    auto *w = new (std::nothrow) cli_rev_wait();
    if (!w)
        return code;
    for (int i = 0; i < n && w->n < QIX_FWD_MAX; i++)
        if (awaits(p, ids[i]))
            w->fwd_ids[w->n++] = ids[i];
    if (w->n == 0) {
        delete w;
        return code;
    }
    w->e = e;
    w->peer_id = qix_peer_id(p);
    w->code = code;
    w->done = done;
    w->user = user;
    qix_out_write(&w->text, out->data ? out->data : "", out->len);
    if (w->text.failed || !(w->timer = qix_timer_add(e->loop, REVERSE_ANSWER_MS, on_timer, w))) {
        qix_out_free(&w->text);
        delete w;
        return code;
    }
    w->next = *list;
    *list = w;
    return -1;
}

void cli_peer_fwd(qix_engine *e, qix_peer *peer, int fwd, int up, const char *reason)
{
    cli_rev_wait **list = qix_cli_rev_list(e);
    uint32_t id = qix_peer_forward_id(peer, fwd);
    for (cli_rev_wait *w = list ? *list : nullptr, *next; w; w = next) {
        next = w->next;
        if (w->peer_id != qix_peer_id(peer) || !take(w, id))
            continue;
        char text[QIX_CLI_TEXT_MAX];
        if (!up)
            say_waits(w, peer, fwd, reason && *reason ? reason : "refused by the device");
        else if (qix_cli_fwd_text(peer, fwd, text, sizeof text) == 0)
            qix_out_printf(&w->text, "%s: %s added\n", qix_peer_shown(peer), text);
        if (w->n == 0)
            finish(w);
    }
}

void qix_cli_rev_peer_done(qix_engine *e, qix_peer *peer)
{
    cli_rev_wait **list = qix_cli_rev_list(e);
    for (cli_rev_wait *w = list ? *list : nullptr, *next; w; w = next) {
        next = w->next;
        if (w->peer_id != qix_peer_id(peer))
            continue;
        char why[160];
        snprintf(why, sizeof why, "%s not connected", qix_peer_shown(peer));
        for (int i = 0; i < w->n; i++)
            say_waits(w, peer, qix_peer_forward_by_id(peer, w->fwd_ids[i]), why);
        finish(w);
    }
}

void qix_cli_rev_end(qix_engine *e)
{
    cli_rev_wait **list = qix_cli_rev_list(e);
    while (list && *list) {
        (*list)->code = (*list)->code == 0 ? 1 : (*list)->code;
        qix_out_printf(&(*list)->text, "qix stopped before the device answered\n");
        finish(*list);
    }
}
