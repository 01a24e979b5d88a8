// Starting an engine, shutting it down in steps and freeing it. One step function serves an
// engine on its own thread, on the caller's thread and on a shared runtime's thread.
//
// Shutdown steps (each answers the wait in ms before the next, -1 at the end):
//   0. modules end, phase 0 (an answer of 0 skips phase 1 and runs step 2 at once)
//   1. modules end, phase 1
//   2. modules end, phase 2; the API's ended flag; the peer table freed (no callback; its
//      sessions end with "closed" unseen by it); the other calls ended with "closed"; wait 50 ms
//   3. while ended calls still wait for the peer to take their close (each at most 2 s): passes
//      of CLOSING_PASS_MS; then the signalling link is ended in order and, for at most
//      SIG_END_WAIT_MS, its end from the platform awaited (the last reports are read before the
//      link goes); then direct listener closed, node stopped, "stopped" told; the end
#include <cstdlib>
#include <cstring>

#include "engine/core/engine.h"
#include "engine/pub/pub.h"
#include "engine/peers/peers.h"
#include "platform/sys.h"
#include "qix/call.h"

namespace {

constexpr int64_t CALLS_END_WAIT_MS = 50;
constexpr int64_t CLOSING_PASS_MS = 20;
constexpr int64_t SIG_END_WAIT_MS = 500;

// The table is taken off the engine first: the ends of its sessions that it reports to the
// engine must not reach a table being freed.
void free_peers(qix_engine *e)
{
    qix_peers *t = e->peers;
    e->peers = nullptr;
    qix_peers_free(t);
}

int64_t end_calls(qix_engine *e)
{
    qix_mods_end(e, 2);
    qix_api_lock(e);
    e->ended = 1;
    qix_api_unlock(e);
    free_peers(e);
    if (e->node_up)
        qix_node_end_calls(&e->node, "closed");
    return CALLS_END_WAIT_MS;
}

void stop_node(qix_engine *e)
{
    qix_direct_close(e->direct);
    e->direct = nullptr;
    if (e->node_up)
        qix_node_stop(&e->node);
    e->node_up = 0;
}

} // namespace

void qix_engine_begin(qix_engine *e)
{
    e->start_time = qix_unix_ms() / 1000;
    qix_events_start(e);
    if (e->role == QIX_ROLE_DAEMON)
        QIX_LOGI("qix %s: %s %llu, %d peer(s), UDP port %u", QIX_LIB_VERSION,
                 e->number ? "node" : "client", (unsigned long long)e->number,
                 qix_peers_count(e->peers), (unsigned)e->node.port4);
    qix_node_start(&e->node);
    qix_peers_start(e->peers);
    qix_mods_begin(e);
}

int64_t qix_engine_end_step(qix_engine *e)
{
    switch (e->step++) {
    case 0: {
        int wait = qix_mods_end(e, 0);
        if (wait > 0)
            return wait;
        e->step = 3;
        return end_calls(e);
    }
    case 1:
        return qix_mods_end(e, 1);
    case 2:
        return end_calls(e);
    default:
        if (e->node_up && qix_node_calls_closing(&e->node) > 0)
            return CLOSING_PASS_MS; // a close held back by a full window or not yet acknowledged
        if (e->node_up) {
            // Closing the socket at once would lose what was sent last whenever a message of
            // the platform arrives after it: the kernel answers that with a reset.
            int64_t now = (int64_t)qix_mono_ms();
            if (!e->sig_end_by)
                e->sig_end_by = now + SIG_END_WAIT_MS;
            if (qix_node_sig_finish(&e->node) > 0 && now < e->sig_end_by)
                return CLOSING_PASS_MS;
        }
        stop_node(e);
        e->stopped = 1;
        if (qix_events_typed(e))
            qix_events_stop(e);
        else if (e->cbs.event)
            e->cbs.event(e->cbs.user, "stopped", "{}");
        e->start_time = 0;
        return -1;
    }
}

int qix_engine_run(qix_engine *e)
{
    qix_engine_begin(e);
    qix_loop_run(e->loop);
    for (;;) {
        int64_t wait = qix_engine_end_step(e);
        if (wait < 0)
            break;
        qix_loop_once(e->loop, (int)wait);
    }
    return 0;
}

void qix_engine_free(qix_engine *e)
{
    if (!e)
        return;
    qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
    if (prev == &e->log)
        prev = e->log_prev;
    if (!e->stopped) {
        qix_mods_end(e, 2);
        free_peers(e);
        stop_node(e);
    }
    qix_mods_destroy(e);
    qix_pub_free(e);
    qix_events_clear(e);
    if (e->loop) {
        qix_loop_free(e->loop);
        e->loop = nullptr;
        if (e->runtime)
            qix_runtime_leave(e->runtime, e->slot);
    }
    qix_local_free(&e->local);
    qix_conf_free(&e->conf_file);
    qix_conf_free(&e->conf_over);
    qix_conf_free(&e->over_keys);
    qix_conf_free(&e->conf);
    qix_out_free(&e->conf_warnings);
    free(e->acct_cert_path);
    free(e->node_json_path);
    free(e->state_path);
    if (e->callee) {
        qix_wipe(e->callee, sizeof *e->callee);
        free(e->callee);
    }
    qix_engine_model_free(e);
    qix_engine_enroll_free(e);
    qix_sessions_free(e);
    qix_identity_wipe(&e->id);
    qix_wipe(e->seed, sizeof e->seed);
    qix_wipe(e->password, sizeof e->password);
    qix_wipe(e->acct_cert, sizeof e->acct_cert);
    qix_log_ctx_swap(prev);
    qix_api_fini(e);
    free(e->log.ring);
    delete e;
}

void qix_start_peers(qix_engine *e)
{
    if (!e->start_time || !e->peers)
        return;
    qix_peers_start(e->peers);
    if (e->node.logged_in)
        qix_peers_on_login(e->peers);
}
