// Punching rounds of a call: "punch_start" fills the engine's configuration and arms the start,
// the start runs the engine (hard-side rounds share the node's socket budget and wait for each
// other), "punch_info" hands the peer's fresh port over, the result goes to the platform as
// "punch_result" and brings the direct path up, and the caller asks for further rounds with a
// back-off while the session runs over a relay.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node/call/call.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"

// Time a successful engine is kept after its result: punch_done arms linger_end with it, and until
// then call_punch_input can still hand packets to call->punch.
constexpr int64_t LINGER_MS = 10000;
// Pause after the end of a hard-side punch before the caller starts another one on this node; see
// gap_left.
constexpr int64_t PUNCH_GAP_MS = 15000;
constexpr int64_t REQUEST_WAIT_MS = 30000;
constexpr int64_t SKIP_RETRY_MS = 2000;
constexpr int64_t QUEUE_SHORT_MS = 2000;
// Counts the first round, which comes without a request, so at most nine rounds are asked for
// (rounds_requested stops at MAX_ROUNDS - 1).
constexpr int MAX_ROUNDS = 10;
constexpr int MAX_SKIPS = 4;
// Indexed by backoff_step; once the steps run past the table, the last value repeats.
constexpr int BACKOFF_S[] = {10, 30, 60, 120, 180};
constexpr size_t REQUEST_BYTES = 4096;
constexpr size_t RESULT_BYTES = 768;
constexpr size_t INFO_BYTES = 160;

// Returns 1 only for a set, non-empty variable. Otherwise *out is left untouched, so a caller may
// preload it with a default, as gap_left does. Text that is not a number reads as 0.
static int env_int(const char *name, int *out)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return 0;
    *out = atoi(v);
    return 1;
}


int call_may_punch(const qix_call *call) { return !call->secure && !qix_env_set("QIX_NO_P2P"); }

static const char *strategy_text(uint32_t s)
{
    switch (s) {
    case QIX_PUNCH_HARD_EASY: return "S3";
    case QIX_PUNCH_SPRAY: return "S5";
    case QIX_PUNCH_S2B: return "S2B";
    default: return "S1";
    }
}

// A positive configured value wins over the node's own sock_budget.
int qix_node_punch_budget(qix_node *node)
{
    return node->cfg.punch_sockets > 0 ? node->cfg.punch_sockets : node->sock_budget;
}

// ---- the queue of hard-side punches ---------------------------------------------------------

static int others_hold(const qix_node *node, const qix_call *self)
{
    // Adds up the sockets of hard-side engines that are still running. Pass nullptr as self to
    // count all calls; a finished engine, such as one that lingers after success, counts for
    // nothing.
    int held = 0;
    for (const qix_call *c = node->calls; c; c = c->next)
        if (c != self && !c->ended && c->punch && !qix_punch_finished(c->punch))
            held += c->punch_held;
    return held;
}

// Milliseconds until the next hard-side punch may go, 0 when none has ended yet or the gap is
// over. With the last end at 100000 and the clock at 104000, 100000 + 15000 - 104000 leaves 11000.
static int64_t gap_left(const qix_node *node)
{
    if (!node->last_hard_punch_ms)
        return 0;
    int gap = PUNCH_GAP_MS;
    env_int("QIX_TEST_PUNCH_GAP_MS", &gap);
    int64_t left = node->last_hard_punch_ms + gap - qix_mono_ms();
    return left < 0 ? 0 : left;
}

static void repunch_fire(qix_loop *loop, void *arg);

// repunch_t is one slot shared by the back-off, the quick retry after a skip, the port queue and
// the wait for a requested round. Arming it here replaces whatever was pending.
static void arm_repunch(qix_call *call, int64_t ms)
{
    qix_timer_cancel(call->node->loop, call->repunch_t);
    call->repunch_t = qix_timer_add(call->node->loop, ms, repunch_fire, call);
}

// Moves the queue on by one call. It runs when a hard-side punch gives its sockets back, when the
// gap timer fires and when a call that held sockets is freed.
static void punch_next(qix_node *node)
{
    // While another engine holds sockets nothing is picked; the release of those sockets leads
    // back here.
    if (others_hold(node, nullptr))
        return;
    int retried = 0;
    // Calls whose UDP relay bind was put off during the punch get their retry first, before a new
    // punch can take the ports again. The flag is cleared beforehand, so each is retried once per
    // wait.
    for (qix_call *c = node->calls; c; c = c->next)
        if (!c->ended && c->relay_only_punch_wait && !c->relay_bound && !c->ws_mode) {
            c->relay_only_punch_wait = 0;
            QIX_LOGI("call %s: the punch gave the NAT's ports back: trying the UDP relay again", c->id_text);
            call_relay_retry_bind(c);
            retried = 1;
        }
    qix_call *pick = nullptr;
    // The first waiting call in list order is the fallback, but the first one with an open tunnel
    // goes ahead of it. Only one call is picked; the others keep waiting_ports for a later pass.
    for (qix_call *c = node->calls; c; c = c->next) {
        if (c->ended || !c->waiting_ports || c->path_up || c->ws_mode)
            continue;
        if (!pick)
            pick = c;
        if (c->tun && qix_tunnel_count(c->tun) > 0) {
            pick = c;
            break;
        }
    }
    if (!pick)
        return;
    pick->waiting_ports = 0;
    int64_t left = gap_left(node), delay = left;
    if (left > QUEUE_SHORT_MS)
        QIX_LOGI("call %s: the next hard-side punch in %d s (the NAT may still hold the last one's ports)",
                 pick->id_text, (int)(left / 1000));
    // A relay retry just started gets at least two seconds before the punch: with 500 ms left of
    // the gap the delay becomes 2000, with 9000 left it stays 9000.
    if (retried && left < QUEUE_SHORT_MS)
        delay = QUEUE_SHORT_MS;
    if (!node->last_hard_punch_ms && !retried)
        delay = 0;
    // The round that was put off is not resumed. The timer leads to repunch_fire, which asks for a
    // new round with a new number.
    arm_repunch(pick, delay);
}

static void gap_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    // Cleared first, because hard_side_budget arms a new gap timer only while this is null.
    node->punch_gap_t = nullptr;
    punch_next(node);
}

// Does nothing for a round that held no sockets, so easy rounds neither start the gap nor move the
// queue.
static void release_sockets(qix_call *call)
{
    if (!call->punch_held)
        return;
    // The count must be zero and the end time stamped before punch_next: it checks for held
    // sockets and then works out the delay from that time.
    call->punch_held = 0;
    call->node->last_hard_punch_ms = qix_mono_ms();
    punch_next(call->node);
}

// ---- repunch (caller) ---------------------------------------------------------------------------

static int no_more_rounds(qix_call *call, const char *fmt_tail)
{
    if (call->rounds_requested < MAX_ROUNDS - 1)
        return 0;
    QIX_LOGI("call %s: %d punching rounds%s", call->id_text, MAX_ROUNDS, fmt_tail);
    return 1;
}

// Only the caller asks for rounds. A pending repunch_t stands as it is, so calling this twice
// neither shortens the wait nor uses up a back-off step.
void call_repunch_schedule(qix_call *call)
{
    if (!call->caller || call->repunch_t || call->ws_mode || !call_may_punch(call) || call->ended)
        return;
    if (no_more_rounds(call, ", no more: the session stays on the relay"))
        return;
    // Clamped to the last index of BACKOFF_S: successive calls wait 10, 30, 60, 120, 180 and then
    // 180 s each time.
    int step = call->backoff_step < 4 ? call->backoff_step : 4;
    int64_t ms = (int64_t)BACKOFF_S[step] * 1000;
    int test_ms;
    if (env_int("QIX_TEST_REPUNCH_MS", &test_ms))
        ms = test_ms;
    call->backoff_step++;
    arm_repunch(call, ms);
}

static void request_timeout(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    // Must be cleared before call_repunch_schedule, which returns at once while a timer is set.
    // The unanswered request stays counted in rounds_requested.
    call->repunch_t = nullptr;
    call->req_outstanding = 0;
    if (call->ended)
        return;
    QIX_LOGI("call %s: no punching round came for the request", call->id_text);
    call_repunch_schedule(call);
}

// The reply is ignored, since the round itself arrives as a "punch_start" message.
static void request_reply(qix_node *, const qix_json_doc *, int, void *) {}

// Asks for one more round and arms the wait for it. It does not check the round limit itself;
// call_repunch_schedule and qix_node_repunch_now do that before they lead here.
void call_punch_request(qix_call *call)
{
    qix_node *node = call->node;
    char *body = static_cast<char *>(malloc(REQUEST_BYTES));
    if (!body)
        return;
    qix_jw w;
    qix_jw_init(&w, body, REQUEST_BYTES);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "call_id", call->id_text);
    if (call_plugins.write_nat && call_plugins.write_nat(node, &w) < 0)
        w.failed = 1;
    qix_jw_end(&w);
    // If the body could not be built, nothing is sent, yet the round is counted and the wait armed
    // below, so request_timeout still leads on to the back-off.
    if (qix_jw_finish(&w) >= 0)
        qix_node_request(node, "punch_request", body, request_reply, nullptr);
    free(body);
    call->rounds_requested++;
    QIX_LOGI("call %s: punching again (round %d of at most %d)", call->id_text,
             call->rounds_requested + 1, MAX_ROUNDS);
    // Tells punch_start that repunch_t now holds the wait for an answer and not a back-off, so the
    // next round that arrives may cancel it.
    call->req_outstanding = 1;
    qix_timer_cancel(node->loop, call->repunch_t);
    call->repunch_t = qix_timer_add(node->loop, REQUEST_WAIT_MS, request_timeout, call);
}

static void repunch_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->repunch_t = nullptr;
    // A path that is up rules out a new round unless path_kept is set, the same rule that
    // punch_start applies.
    if (call->ended || (call->path_up && !call->path_kept) || call->ws_mode)
        return;
    call_punch_request(call);
}

// Called on a network change: eligible calls skip the rest of their back-off and ask at once.
void qix_node_repunch_now(qix_node *node)
{
    if (qix_env_set("QIX_NO_P2P"))
        return;
    for (qix_call *c = node->calls; c; c = c->next) {
        // round_finished is set when a round reports its result, waits for ports or is skipped for
        // want of a strategy; until then the call is passed over.
        if (c->ended || !c->caller || c->path_up || c->ws_mode || !call_may_punch(c) ||
            !c->round_finished || c->direct)
            continue;
        qix_timer_cancel(node->loop, c->repunch_t);
        c->repunch_t = nullptr;
        // The next failure starts again from the shortest wait. The round count is not reset, so
        // network changes cannot get past MAX_ROUNDS.
        c->backoff_step = 0;
        if (c->rounds_requested >= MAX_ROUNDS - 1) {
            QIX_LOGI("call %s: the network changed; %d punching rounds already, no more", c->id_text,
                     MAX_ROUNDS);
            continue;
        }
        QIX_LOGI("call %s: the network changed: punching again now", c->id_text);
        call_punch_request(c);
    }
}

// ---- the result -------------------------------------------------------------------------------

static void linger_end(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    // Cleared before the engine goes, so that no one cancels a timer that has already fired.
    call->linger_t = nullptr;
    qix_punch_free(call->punch);
    call->punch = nullptr;
}

// Reports success and failure alike; fd and r->peer are used only when r->ok is set. A body that
// does not fit the buffer is not sent.
static void send_result(qix_call *call, const qix_punch_result *r, int fd)
{
    char body[RESULT_BYTES], text[QIX_ADDR_TEXT];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "call_id", call->id_text);
    qix_jw_kint(&w, "round", call->round);
    qix_jw_kbool(&w, "ok", (int)r->ok);
    if (r->ok) {
        // The local end is read from the socket that won, since a hard-side round may succeed on
        // one of its own sockets rather than on the node's.
        sockaddr_storage local = {};
        socklen_t ll = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll);
        qix_jw_key(&w, "path");
        qix_jw_obj(&w);
        qix_jw_kstr(&w, "local", qix_addr_str(reinterpret_cast<sockaddr *>(&local), text, sizeof text));
        qix_jw_kstr(&w, "peer", qix_addr_str(reinterpret_cast<const sockaddr *>(&r->peer), text, sizeof text));
        qix_jw_end(&w);
    }
    qix_jw_kint(&w, "elapsed_ms", r->elapsed_ms);
    qix_jw_kint(&w, "probes_sent", r->probes_sent);
    qix_jw_kint(&w, "probes_recv", r->probes_recv);
    qix_jw_kint(&w, "rtt_ms", r->rtt_ms);
    if (r->nseen) {
        qix_jw_key(&w, "seen");
        qix_jw_arr(&w);
        for (uint32_t i = 0; i < r->nseen; i++)
            qix_jw_int(&w, r->seen[i]);
        qix_jw_end(&w);
    }
    if (r->unsolicited)
        qix_jw_kint(&w, "unsolicited", r->unsolicited);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) >= 0)
        qix_node_send(call->node, "punch_result", 0, body);
}

// The engine's final callback. The sockets are released before the check for an ended call, so
// that a call which ended meanwhile does not block the queue for the others.
static void punch_done(qix_punch *run, const qix_punch_result *r, int fd, void *arg)
{
    (void)run;
    auto *call = static_cast<qix_call *>(arg);
    release_sockets(call);
    call->round_finished = 1;
    if (call->ended)
        return;
    call_relay_after_punch(call, (int)r->ok);
    send_result(call, r, fd);
    qix_loop *loop = call->node->loop;
    // linger_t may still belong to an earlier engine; both branches below set it anew.
    qix_timer_cancel(loop, call->linger_t);
    if (!r->ok) {
        QIX_LOGI("call %s: punching failed after %u ms (%u probes sent, %u received)", call->id_text,
                 r->elapsed_ms, r->probes_sent, r->probes_recv);
        call->linger_t = qix_timer_add(loop, 0, linger_end, call); // not inside its own callback
        call_repunch_schedule(call);
        return;
    }
    // After a success, a later loss of the path starts the back-off from its first step.
    call->backoff_step = 0;
    char text[QIX_ADDR_TEXT];
    QIX_LOGI("call %s: direct path %s (%u ms)", call->id_text,
             qix_addr_str(reinterpret_cast<const sockaddr *>(&r->peer), text, sizeof text), r->elapsed_ms);
    call->linger_t = qix_timer_add(loop, LINGER_MS, linger_end, call);
    call_path_up(call, fd, reinterpret_cast<const sockaddr *>(&r->peer));
}

// ---- starting a round ---------------------------------------------------------------------------

static void send_info(qix_punch *run, uint16_t port, void *arg)
{
    (void)run;
    // Reached through on_port, which start_run sets for S2B rounds only. The round number goes
    // along so that punch_info on the other side can drop a port that belongs to an older round.
    auto *call = static_cast<qix_call *>(arg);
    char body[INFO_BYTES];
    snprintf(body, sizeof body, "{\"call_id\":\"%s\",\"round\":%d,\"port\":%u}", call->id_text,
             (int)call->round, (unsigned)port);
    qix_node_send(call->node, "punch_info", 0, body);
}

// 0 to run now, 1 when the caller waits for another punch's sockets.
static int hard_side_budget(qix_call *call)
{
    // Cuts n_sockets to what the budget leaves and decides who waits. With a budget of 200, 256
    // requested and nothing held, the round runs with 200. With 150 held only 50 are free, below
    // the need of 100: the caller waits, while the other side runs with 50.
    qix_node *node = call->node;
    qix_punch_cfg &c = call->pcfg;
    int requested = c.n_sockets, budget = qix_node_punch_budget(node);
    int held = others_hold(node, call);
    int free_now = budget - held > 0 ? budget - held : 0;
    c.n_sockets = free_now < requested ? free_now : requested;
    int64_t left = gap_left(node);
    // Half of what the round could get at best; the budget caps it, so a small budget alone never
    // makes a round wait.
    int need = (budget < requested ? budget : requested) / 2;
    // Only the caller may wait, because only it can ask for another round later. It waits even
    // with enough sockets free if another punch is running or the gap is not over.
    if (call->caller && (free_now < need || held > 0 || left > 0)) {
        if (free_now < need)
            QIX_LOGI("call %s: punch round %d: %d of %d hard-side sockets free: waiting for another punch to end",
                     call->id_text, (int)call->round, free_now, requested);
        else if (held > 0)
            QIX_LOGI("call %s: punch round %d: another hard-side punch holds the NAT's ports: waiting for it to end",
                     call->id_text, (int)call->round);
        else {
            int ago = (int)((qix_mono_ms() - node->last_hard_punch_ms) / 1000);
            QIX_LOGI("call %s: punch round %d: the last hard-side punch ended %d s ago: waiting %d s more for the NAT's ports",
                     call->id_text, (int)call->round, ago, (int)((left + 999) / 1000));
            // Needed only in this branch: in the two above, a running punch will call punch_next
            // when it ends, but here nothing else would wake the queue. One timer serves the whole
            // node.
            if (!node->punch_gap_t)
                node->punch_gap_t = qix_timer_add(node->loop, left, gap_fire, node);
        }
        // Puts the call into punch_next's queue; round_finished lets a network change restart it
        // as well.
        call->waiting_ports = 1;
        call->round_finished = 1;
        // A round that never ran does not count towards the limit. The check for zero covers the
        // first round, which was not requested.
        if (call->rounds_requested > 0)
            call->rounds_requested--;
        return 1;
    }
    if (c.n_sockets < requested)
        QIX_LOGI("call %s: punch round %d: %d of %d hard-side sockets (other punches hold the rest)",
                 call->id_text, (int)call->round, c.n_sockets, requested);
    return 0;
}

static void start_run(qix_call *call)
{
    qix_node *node = call->node;
    // The nominate key is copied just below, so the run waits for hs_done; call_punch_deferred
    // picks it up again from the flag.
    if (!call->hs_done) {
        call->deferred = 1;
        return;
    }
    call->deferred = 0;
    memcpy(call->pcfg.nomin_key, call->nominate, 32);
    // The old engine and its linger timer go together. Otherwise linger_end could fire later and
    // free the new engine.
    qix_timer_cancel(node->loop, call->linger_t);
    call->linger_t = nullptr;
    qix_punch_free(call->punch);
    call->punch = nullptr;
    qix_punch_cfg &c = call->pcfg;
    // Only the hard side of S3 takes sockets from the shared budget; other rounds go ahead without
    // queueing.
    int hard3 = c.strategy == QIX_PUNCH_HARD_EASY && c.hard;
    if (hard3 && hard_side_budget(call))
        return;
    c.sock6 = node->fd6;
    c.mute = qix_env_set("QIX_TEST_PUNCH_FAIL");
    if (c.strategy == QIX_PUNCH_S2B) {
        // S2B measures its fresh mapping against the probe servers, so it needs a current day key
        // and at least two servers.
        const qix_day_key *k = node_day_key(node, node->probe_keys);
        if (!k || node->probe_count < 2) {
            QIX_LOGW("call %s: punch round %d S2B: no probe servers to measure the fresh mapping with",
                     call->id_text, (int)call->round);
            return;
        }
        memcpy(c.probe_servers, node->probe, sizeof c.probe_servers);
        memcpy(c.probe_key, k->key, 32);
        memcpy(c.ticket, node->ticket, sizeof c.ticket);
        c.clock_offset = node->clock_offset;
        c.on_port = send_info;
    }
    call->punch = qix_punch_new(node->loop, &c, node->fd4, punch_done, call);
    if (!call->punch)
        return;
    // Recorded after hard_side_budget has cut n_sockets, so others_hold sees the real share. Zero
    // for other rounds makes release_sockets a no-op for them.
    call->punch_held = hard3 ? c.n_sockets : 0;
    // The peer's port may have come before this engine existed; punch_info stored it with its
    // round, and it is used only if that round is this one.
    if (call->info_round == call->round && call->info_port)
        qix_punch_peer_port(call->punch, (uint16_t)call->info_port);
}

static void start_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *call = static_cast<qix_call *>(arg);
    call->punch_start_t = nullptr;
    if (!call->ended)
        start_run(call);
}

void call_punch_deferred(qix_call *call)
{
    // A direct path may have come up while the start was deferred; the round is then dropped.
    if (call->deferred && !call->ended && !call->path_up)
        start_run(call);
}

// ---- "punch_start" and "punch_info" ---------------------------------------------------------------

static int get_range(const qix_json_doc *doc, int data, uint16_t *lo, uint16_t *hi)
{
    // Both ends must be valid ports, and lo and hi are written only then; on -1 the caller sets
    // its own values.
    int r = qix_json_get(doc, data, "range");
    int64_t a, b;
    if (qix_json_int(doc, qix_json_item(doc, r, 0), 1, 65535, &a) < 0 ||
        qix_json_int(doc, qix_json_item(doc, r, 1), 1, 65535, &b) < 0)
        return -1;
    *lo = (uint16_t)a;
    *hi = (uint16_t)b;
    return 0;
}

// A missing or out-of-range value gives the default, not the nearest bound: a "pps" of 5000
// becomes 200, not 1000.
static int32_t get_bounded(const qix_json_doc *doc, int data, const char *key, int64_t lo, int64_t hi,
                           int32_t def)
{
    int64_t v;
    return qix_json_get_int(doc, data, key, lo, hi, &v) == 0 ? (int32_t)v : def;
}

static void read_cands(qix_call *call, const qix_json_doc *doc, int data)
{
    qix_node *node = call->node;
    qix_punch_cfg &c = call->pcfg;
    int peer = qix_json_get(doc, data, "peer");
    int arr = qix_json_get(doc, peer, "cand");
    // The limit is on accepted candidates, not on the index, so rejected entries use up no slot;
    // the end of the array stops the loop.
    for (int i = 0; c.ncand < QIX_PUNCH_CANDS; i++) {
        int item = qix_json_item(doc, arr, i);
        if (item < 0)
            break;
        char a[QIX_ADDR_TEXT], t[16] = "";
        sockaddr_storage ss;
        if (qix_json_get_str(doc, item, "a", a, sizeof a) < 0 || qix_addr_parse(a, &ss) < 0)
            continue;
        qix_json_get_str(doc, item, "t", t, sizeof t);
        // Without an IPv6 socket there is nothing to send to this candidate from.
        if (ss.ss_family == AF_INET6 && node->fd6 < 0)
            continue;
        // The node's hook may turn down an address, judging by its name one that would be routed
        // into the tunnel itself.
        if (node->into_tun &&
            node->into_tun(node->into_tun_arg, reinterpret_cast<sockaddr *>(&ss), a, call->id_text))
            continue;
        c.cand[c.ncand++] = ss;
        // The first accepted IPv4 candidate of type "srflx" is taken as the peer's public address;
        // 16 is the size of a sockaddr_in.
        if (!c.peer_public_len && strcmp(t, "srflx") == 0 && ss.ss_family == AF_INET) {
            c.peer_public = ss;
            c.peer_public_len = 16;
        }
    }
    char ip[48];
    sockaddr_storage pub;
    if (qix_json_get_str(doc, peer, "pub_ip", ip, sizeof ip) > 0 && qix_addr_parse(ip, &pub) == 0 &&
        pub.ss_family == AF_INET)
        c.pub_ip = reinterpret_cast<sockaddr_in *>(&pub)->sin_addr.s_addr;
}

// Handles a round announced only to say that it will not run; an unknown reason is ignored.
static void skip_round(qix_call *call, const char *skip)
{
    if (strcmp(skip, "no_candidates") == 0) {
        QIX_LOGI("call %s: punch round %d skipped: a side has no candidates yet", call->id_text, (int)call->round);
        if (!call->caller || call->repunch_t || call->ws_mode)
            return;
        // Five quick retries, two seconds apart, while nocand_skips goes from 0 to 5; after that
        // the normal back-off takes over.
        if (call->nocand_skips > MAX_SKIPS) {
            call_repunch_schedule(call);
            return;
        }
        call->nocand_skips++;
        // A skipped round is given back, so waiting for candidates does not eat into MAX_ROUNDS.
        if (call->rounds_requested > 0)
            call->rounds_requested--;
        arm_repunch(call, SKIP_RETRY_MS);
    } else if (strcmp(skip, "no_strategy") == 0) {
        QIX_LOGI("call %s: punch round %d: both NATs are hard, no strategy works between them: the session "
                 "stays on the relay",
                 call->id_text, (int)call->round);
        // No retry is scheduled, but qix_node_repunch_now may ask again after a network change. A
        // relay that was waiting for the punch is told that it failed.
        call->round_finished = 1;
        if (call->relay_wait_t)
            call_relay_after_punch(call, 0);
    }
}

static void punch_start(qix_call *call, const qix_json_doc *doc, int data)
{
    qix_node *node = call->node;
    if (!call->caller)
        call_setup_rearm(call);
    // A call on the WebSocket relay never takes a path again; a path kept while nothing answers
    // gives way to a new one.
    if ((call->path_up && !call->path_kept) || call->ws_mode)
        return;
    if (call->secure || qix_env_set("QIX_NO_P2P")) {
        QIX_LOGI("call %s: punching disabled (%s)", call->id_text,
                 call->secure ? "connect_mode secure" : "QIX_NO_P2P");
        return;
    }
    int64_t round;
    // Round numbers must rise, so repeated and late messages are dropped here.
    if (qix_json_get_int(doc, data, "round", 1, 1000, &round) < 0 || round <= call->round)
        return;
    call->round = (int32_t)round;
    call->pcfg = qix_punch_cfg{};
    // Stays 0 until the whole message has been read; a message that breaks off below leaves the
    // round number used but the configuration invalid.
    call->pcfg_valid = 0;
    // This round answers the request, so its timeout is stopped. It must happen before skip_round,
    // which schedules no retry while repunch_t is set.
    if (call->req_outstanding) {
        call->req_outstanding = 0;
        qix_timer_cancel(node->loop, call->repunch_t);
        call->repunch_t = nullptr;
    }
    char skip[24];
    if (qix_json_get_str(doc, data, "skip", skip, sizeof skip) >= 0) {
        skip_round(call, skip);
        return;
    }
    qix_punch_cfg &c = call->pcfg;
    if (qix_json_get_b64(doc, data, "punch_key", c.punch_key, 32) != 32)
        return;
    uint8_t id[8];
    if (qix_json_get_b64(doc, data, "punch_id", id, 8) != 8)
        return;
    c.punch_id = load64_le(id);
    // The two sides need different roles: the caller is 0, the callee 1.
    c.role = call->caller ? 0 : 1;
    char word[16] = "";
    qix_json_get_str(doc, data, "strategy", word, sizeof word);
    c.strategy = qix_punch_strategy_of(word);
    c.hard = qix_json_eq(doc, qix_json_get(doc, data, "side"), "hard");
    read_cands(call, doc, data);
    if (get_range(doc, data, &c.port_lo, &c.port_hi) < 0)
        c.port_lo = c.port_hi = 0;
    c.m_total = get_bounded(doc, data, "m_total", 0, 4000, 1024);
    c.pps = get_bounded(doc, data, "pps", 1, 1000, 200);
    c.n_sockets = get_bounded(doc, data, "n_sockets", 0, 256, 0);
    c.timeout_ms = get_bounded(doc, data, "timeout_ms", 1000, 600000, QIX_PUNCH_DEFAULT_MS);
    c.delta = get_bounded(doc, data, "delta", -64, 64, 0);
    c.peer_delta = get_bounded(doc, data, "peer_delta", -64, 64, 0);
    c.window = get_bounded(doc, data, "window", 1, 128, 32);
    c.passes = get_bounded(doc, data, "passes", 1, 8, 4);
    // A "punch_info" may overtake its "punch_start": a port already stored for this round is kept,
    // one for another round is cleared.
    if (call->info_round != call->round)
        call->info_round = call->info_port = 0;
    int v;
    if (env_int("QIX_TEST_PUNCH_FAIL", &v))
        c.timeout_ms = v;
    if (env_int("QIX_TEST_S3_HARD", &v)) {
        c.strategy = QIX_PUNCH_HARD_EASY;
        c.hard = 1;
        c.n_sockets = v;
    }
    call->pcfg_valid = 1;
    // start_at is on the same clock as qix_node_time; it is preset to now, so a message without it
    // starts at once.
    int64_t now = qix_node_time(node), start_at = now;
    qix_json_get_int(doc, data, "start_at", 0, INT64_MAX, &start_at);
    QIX_LOGI("call %s: punch round %d %s %s, %d peer candidates, start in %lld ms", call->id_text,
             (int)call->round, strategy_text(c.strategy), c.hard ? "hard" : "easy", (int)c.ncand,
             (long long)(start_at - now));
    int hard3 = c.strategy == QIX_PUNCH_HARD_EASY && c.hard;
    // With a lead time set, each candidate gets two one-byte datagrams from the node's own sockets
    // ahead of the run, which opens the local firewall for the peer's packets. The hard side of S3
    // is left out.
    if (node->punch_lead_ms > 0 && !hard3) {
        static const uint8_t zero = 0;
        for (int pass = 0; pass < 2; pass++)
            for (int i = 0; i < c.ncand; i++) {
                int fd = c.cand[i].ss_family == AF_INET6 ? node->fd6 : node->fd4;
                if (fd >= 0)
                    qix_udp_send(fd, &zero, 1, reinterpret_cast<sockaddr *>(&c.cand[i]));
            }
        QIX_LOGD("call %s: firewall: flows to %d peer candidates opened before the punch", call->id_text,
                 (int)c.ncand);
    }
    // The engine starts early by the lead: a start 500 ms away with a lead of 200 gives 300; with
    // a lead of 800 it gives -300, which is raised to 0 below.
    int64_t delay = start_at - now - node->punch_lead_ms;
    int extra;
    if (env_int("QIX_TEST_PUNCH_DELAY", &extra))
        delay += extra;
    // A newer round replaces one whose start is still pending.
    qix_timer_cancel(node->loop, call->punch_start_t);
    call->punch_start_t = qix_timer_add(node->loop, delay < 0 ? 0 : delay, start_fire, call);
}

static void punch_info(qix_call *call, const qix_json_doc *doc, int data)
{
    int64_t round, port;
    // Ports below 1024 and rounds older than the current one are dropped; a later round is let
    // through, as its "punch_start" may still be on the way.
    if (qix_json_get_int(doc, data, "round", 1, 1000, &round) < 0 ||
        qix_json_get_int(doc, data, "port", 1024, 65535, &port) < 0 || round < call->round)
        return;
    if (round == call->round && call->punch) {
        qix_punch_peer_port(call->punch, (uint16_t)port);
        return;
    }
    // One slot only: a newer port overwrites the stored one, and start_run hands it to the engine.
    call->info_round = (int32_t)round;
    call->info_port = (int32_t)port;
}

// Any type other than "punch_start" is read as "punch_info", so the caller must pass these two
// only.
void call_punch_msg(qix_call *call, const char *type, const qix_json_doc *doc, int data)
{
    if (strcmp(type, "punch_start") == 0)
        punch_start(call, doc, data);
    else
        punch_info(call, doc, data);
}

int call_punch_input(qix_call *call, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    return qix_punch_input(call->punch, fd, data, len, from);
}

// Must run before the call's memory goes, since the timers and the engine all carry the call as
// their argument.
void call_punch_free(qix_call *call)
{
    qix_loop *loop = call->node->loop;
    qix_timer *timers[] = {call->punch_start_t, call->linger_t, call->repunch_t};
    for (qix_timer *t : timers)
        qix_timer_cancel(loop, t);
    call->punch_start_t = call->linger_t = call->repunch_t = nullptr;
    qix_punch_free(call->punch);
    call->punch = nullptr;
    // A call freed in mid-punch also counts as the end of a hard-side punch, so the next one in
    // the queue still keeps the gap.
    if (call->punch_held) {
        call->punch_held = 0;
        call->node->last_hard_punch_ms = qix_mono_ms();
        // Freed from the loop: the next queued punch may go (the call is already unlisted).
        punch_next(call->node);
    }
}
