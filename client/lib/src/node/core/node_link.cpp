// The signalling link: choosing a server, racing a second connection to it ("second access
// point"), losing the link, backing off, and the idle sleep of hosted executors.
//
//   connect -> one or two channels (login deadline) -> the first ready wins -> enrol or login
//   -> logged in -> lost: back-off timer -> connect again; or asleep until woken.
//
// Every failure ends in the back-off timer; no path gives up.
#include "node/core/node.h"

#include <cstring>

#include "channel/sig.h"
#include "platform/log.h"

// Drives the link through sig, sig2, logged_in, asleep and a handful of timers. node_connect opens
// the channels; node_sig_ready and node_sig_down compare the reporting channel with sig and sig2
// and ignore any other, which is why both pointers are cleared or moved before a channel is
// closed. The loss of the last usable channel goes through link_lost, which fails what depended on
// the link and arms the back-off timer. Falling asleep goes round link_lost, so it counts no
// failure and starts no back-off.
constexpr int64_t LOGIN_DEADLINE_MS = 20000;
constexpr int64_t REPLACED_FIRST_MS = 10000;
constexpr int64_t REPLACED_MAX_MS = 300000;
constexpr int64_t REPLACED_CALM_MS = 120000; // a login this long ago restarts the wait
constexpr int64_t IDLE_CHECK_MS = 1000;

const qix_sig_callbacks k_node_sig_cbs = {node_sig_ready, node_sig_msg, node_sig_down};

static qix_sig *open_chan(qix_node *node, const server_entry *e, int url)
{
    if (!node->chan.open)
        return nullptr;
    // The last argument follows route_toggle, which link_lost flips between attempts, so a retry
    // can take the other route.
    return node->chan.open(node->loop, e->urls[url], e->key, &node->id, QIX_SIG_PROLOGUE,
                           &k_node_sig_cbs, node, !node->route_toggle);
}

static void deadline_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    node->deadline_t = nullptr;
    // The timer is not restarted when the second channel takes over, so both share one deadline.
    // After a login, or with no channel left, it does nothing.
    if (node->sig && !node->logged_in)
        node_link_dead(node, "no login within 20 s");
}

static void reconnect_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    // Cleared before connecting: node_backoff_arm takes a set handle for a running wait, and a
    // connect that fails at once would then get no new timer.
    node->reconnect_t = nullptr;
    if (!node->sig && !node->asleep)
        node_connect(node);
}

void node_backoff_arm(qix_node *node)
{
    // One wait at a time: several failures in a row neither restart the timer nor lengthen it.
    if (node->reconnect_t)
        return;
    int32_t delay = node_backoff_delay(&node->backoff_ms);
    // The floor comes from replaced_wait and is used up here. With a floor of 10000 a computed
    // delay of 7000 becomes 10000, and the following attempt has the plain back-off again.
    if (delay < node->retry_floor_ms)
        delay = node->retry_floor_ms;
    node->retry_floor_ms = 0;
    node->reconnect_t = qix_timer_add(node->loop, delay, reconnect_cb, node);
}

void node_went_offline(qix_node *node)
{
    // Set only when zero, so failed retries keep the moment the outage began.
    if (!node->offline_since)
        node->offline_since = qix_mono_ms();
    node_sources_check(node);
    node_backoff_arm(node);
}

// The second access point: the chosen server's other URL, else another server of the same
// effective priority; none when there is no such server.
static void open_second(qix_node *node, int idx, int url, int64_t now)
{
    const server_entry *e = &node->servers[idx];
    // With two URLs this is the other one: 0 gives 1, and 1 gives 0.
    int idx2 = idx, url2 = (url + 1) % 2;
    if (e->url_count < 2) {
        // The server already in use is excluded by the last argument, so the race never runs twice
        // against one single-URL server.
        idx2 = node_server_pick(node->servers, node->server_count, now, node_server_prio(e, now),
                                idx);
        if (idx2 < 0)
            return;
        url2 = node->servers[idx2].failures % node->servers[idx2].url_count;
    }
    const server_entry *e2 = &node->servers[idx2];
    QIX_LOGI("signaling: and to server %u %s", e2->id, e2->urls[url2]);
    node->sig2 = open_chan(node, e2, url2);
    // A second channel that cannot be opened counts against its server only; the first goes on
    // alone.
    if (node->sig2)
        node->sig2_server = idx2;
    else
        node_server_failed(node, idx2, 1);
}

// Expects no open channel, since sig is overwritten: the callers check that sig is null or close
// the channels first.
void node_connect(qix_node *node)
{
    int64_t now = qix_mono_ms();
    server_entry *cur = node_cur_entry(node);
    // Stays with the current server until it has three failures, then picks from the whole list.
    int idx = cur && cur->failures < 3
                  ? node->cur_server
                  : node_server_pick(node->servers, node->server_count, now, -1, -1);
    if (idx < 0) {
        node->cur_server = -1;
        QIX_LOGW("signaling: no usable server in the list");
        node_went_offline(node);
        return;
    }
    node->cur_server = idx;
    const server_entry *e = &node->servers[idx];
    // The failure count walks through the URLs: with two of them, 0, 1 and 2 failures give URL 0,
    // 1 and 0.
    int url = e->failures % e->url_count;
    QIX_LOGI("signaling: connecting to server %u %s", e->id, e->urls[url]);
    node->sig = open_chan(node, e, url);
    // No channel means no later event to report the failure, so it is counted here and the retry
    // armed at once.
    if (!node->sig) {
        node_server_failed(node, idx, 1);
        QIX_LOGW("signaling: cannot connect to %s", e->urls[url]);
        node_went_offline(node);
        return;
    }
    open_second(node, idx, url, now);
    qix_timer_cancel(node->loop, node->deadline_t);
    node->deadline_t = qix_timer_add(node->loop, LOGIN_DEADLINE_MS, deadline_cb, node);
}

// A node without a number enrols first if it is set up to; one that has a number logs in.
static int wants_enrol(const qix_node *node)
{
    return node->cfg.enroll && node->cfg.number == 0;
}

void node_sig_ready(qix_sig *ch, void *arg)
{
    auto *node = static_cast<qix_node *>(arg);
    if (ch && ch == node->sig2) {
        // The winner becomes the primary, with its server index, before the loser is closed.
        // Should closing report the old channel as down, it matches neither pointer and the new
        // link is left alone.
        qix_sig *old = node->sig;
        node->sig = ch;
        node->cur_server = node->sig2_server;
        node->sig2 = nullptr;
        node->sig2_server = -1;
        const server_entry *e = node_cur_entry(node);
        QIX_LOGI("signaling: server %u %s answered first", e ? e->id : 0, "(second access point)");
        if (old && node->chan.close)
            node->chan.close(old);
    } else if (ch && ch == node->sig) {
        // The primary won, so the other channel is forgotten first and then closed, for the same
        // reason.
        qix_sig *second = node->sig2;
        node->sig2 = nullptr;
        node->sig2_server = -1;
        if (second && node->chan.close)
            node->chan.close(second);
    } else {
        return;
    }
    if (wants_enrol(node))
        node_enroll_send(node);
    else
        node_login_send(node);
}

// Counts a replacement: the wait restarts at 10 s after a calm period, else doubles to 300 s,
// and the next attempt waits at least that long.
static void replaced_wait(qix_node *node)
{
    node->replaced = 0;
    int64_t since = qix_unix_ms() - node->last_login_ms;
    int64_t wait = node->replaced_ms * 2;
    // From 0 the wait becomes 10 s, then 20, 40, 80, 160 and, capped, 300 s. Two nodes sharing one
    // identity thus push each other out less and less often.
    if (since > REPLACED_CALM_MS || wait < REPLACED_FIRST_MS)
        wait = REPLACED_FIRST_MS;
    if (wait > REPLACED_MAX_MS)
        wait = REPLACED_MAX_MS;
    node->replaced_ms = (int32_t)wait;
    node->backoff_ms = (int32_t)wait;
    // The floor guarantees the wait whatever node_backoff_delay makes of backoff_ms.
    node->retry_floor_ms = (int32_t)wait;
    QIX_LOGW("signaling: this identity logged in elsewhere (another qix with the same files?): "
             "logging in again in %d s",
             node->replaced_ms / 1000);
}

// The primary channel is gone (the caller has dropped it): everything that hung on the link
// fails, and the back-off timer runs.
static void link_lost(qix_node *node, const char *reason, int fail_add, int tell)
{
    // Kept before the flag is cleared, since it decides on the route change here and on the
    // on_offline call at the end.
    int was_online = node->logged_in;
    // Only an attempt that never logged in changes the route; a link that had worked is tried
    // again the same way.
    if (!was_online && qix_net_bypass_active()) {
        node->route_toggle = !node->route_toggle;
        QIX_LOGI("signaling: the next attempt %s",
                 node->route_toggle ? "on the default route (through the VPN)" : "around the VPN");
    }
    node->logged_in = 0;
    node_keepalive_stop(node);
    // Being replaced is not the server's fault, so no failure is counted against it.
    if (node->replaced)
        replaced_wait(node);
    else
        node_server_failed(node, node->cur_server, fail_add);
    QIX_LOGI("signaling: disconnected (%s)", reason);
    // Runs with logged_in already 0 and sig null, so a request callback that tries to send gets an
    // error instead of using the dead channel.
    node_requests_fail(node);
    if (node->call_ops.sig_lost)
        node->call_ops.sig_lost(node);
    node_went_offline(node);
    // Comes last, with the retry already armed, and only when a login was lost, so failed attempts
    // in a row are not reported again and again.
    if (was_online && tell && node->cbs.on_offline)
        node->cbs.on_offline(node, reason, node->cbs_arg);
}

void node_sig_down(qix_sig *ch, const char *reason, void *arg)
{
    auto *node = static_cast<qix_node *>(arg);
    // The primary is untouched: losing the second channel only ends the race.
    if (ch && ch == node->sig2) {
        const server_entry *e =
            node->sig2_server < node->server_count && node->sig2_server >= 0
                ? &node->servers[node->sig2_server]
                : nullptr;
        QIX_LOGW("signaling: second access point server %u failed (%s)", e ? e->id : 0, reason);
        node_server_failed(node, node->sig2_server, 1);
        node->sig2 = nullptr;
        node->sig2_server = -1;
        return;
    }
    if (!ch || ch != node->sig)
        return;
    // The primary failed before login while the other channel is still trying, so that one moves
    // up. Nothing is reported lost and no back-off starts.
    if (!node->logged_in && node->sig2) {
        const server_entry *e = node_cur_entry(node);
        QIX_LOGW("signaling: server %u failed (%s), waiting for the second access point",
                 e ? e->id : 0, reason);
        node_server_failed(node, node->cur_server, 1);
        node->sig = node->sig2;
        node->cur_server = node->sig2_server;
        node->sig2 = nullptr;
        node->sig2_server = -1;
        return;
    }
    node->sig = nullptr;
    link_lost(node, reason, 1, 1);
}

// Both pointers are cleared before link_lost runs, so its callbacks find no channel, and a down
// event during closing can neither promote the second channel nor count the loss twice.
void node_link_drop(qix_node *node, const char *reason, int fail_add, int tell)
{
    qix_sig *second = node->sig2;
    node->sig2 = nullptr;
    node->sig2_server = -1;
    if (second && node->chan.close)
        node->chan.close(second);
    qix_sig *primary = node->sig;
    node->sig = nullptr;
    link_lost(node, reason, fail_add, tell);
    if (primary && node->chan.close)
        node->chan.close(primary);
}

void node_link_dead(qix_node *node, const char *reason)
{
    QIX_LOGW("signaling: %s, reconnecting", reason);
    node_link_drop(node, reason, 1, 1);
}

void node_reconnect_now(qix_node *node)
{
    // Cuts a wait or an unfinished attempt short, but leaves a working login alone.
    if (node->logged_in || node->cfg.no_platform)
        return;
    node_chan_close(node);
    qix_timer_cancel(node->loop, node->reconnect_t);
    qix_timer_cancel(node->loop, node->deadline_t);
    node->reconnect_t = nullptr;
    node->deadline_t = nullptr;
    // Starts the back-off afresh, so if this attempt fails too the next wait does not build on the
    // earlier ones.
    node->backoff_ms = 0;
    node_connect(node);
}

// ---- idle sleep and waking ----------------------------------------------------------------

static void connect_awake(qix_node *node)
{
    // Must be cleared before connecting: reconnect_cb does nothing while asleep is set, so a
    // failed first attempt would not be retried.
    node->asleep = 0;
    node->backoff_ms = 0;
    if (!node->sig)
        node_connect(node);
}

static void wake_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    node->wake_t = nullptr;
    QIX_LOGI("signaling: connecting (%s)", "periodic refresh");
    connect_awake(node);
}

// Returns 1 when it ended a sleep and 0 when the node was awake. The refresh timer is cancelled
// because this connect takes its place.
int qix_node_wake(qix_node *node, const char *reason)
{
    if (!node->asleep)
        return 0;
    qix_timer_cancel(node->loop, node->wake_t);
    node->wake_t = nullptr;
    QIX_LOGI("signaling: connecting (%s)", reason);
    connect_awake(node);
    return 1;
}

// The link is kept for calls, requests still waiting for a reply, ends in use, and whatever the
// application reports through sig_busy.
static int link_needed(qix_node *node)
{
    if (node->calls)
        return 1;
    for (const auto &r : node->reqs)
        if (r.cb)
            return 1;
    for (const auto &e : node->ends)
        if (e.state != QIX_END_FREE)
            return 1;
    return node->cbs.sig_busy && node->cbs.sig_busy(node, node->cbs_arg);
}

static void go_to_sleep(qix_node *node)
{
    QIX_LOGI("signaling: not needed for %d s: disconnecting until it is", node->cfg.idle_ms / 1000);
    node_chan_close(node);
    node->sleeps++;
    node->asleep = 1;
    node->logged_in = 0;
    // Sockets are closed only when no call uses them; the NAT work is cancelled while they still
    // exist.
    if (node->cfg.udp_on_demand && !node->calls && node->fd4 >= 0) {
        node_nat_cancel(node);
        node_udp_close_all(node);
        QIX_LOGI("udp: closed until a session needs it");
    }
    node_keepalive_stop(node);
    node_requests_fail(node);
    // With wake_ms 0 there is no periodic refresh, and the sleep lasts until something asks for
    // the link.
    if (node->cfg.wake_ms > 0)
        node->wake_t = qix_timer_add(node->loop, node->cfg.wake_ms, wake_cb, node);
}

static void idle_cb(qix_loop *loop, void *arg)
{
    auto *node = static_cast<qix_node *>(arg);
    // Cleared first, because node_idle_start takes a set handle for a running check and would not
    // start one at the next login.
    node->idle_t = nullptr;
    if (!node->logged_in || node->asleep)
        return; // the next login starts the check again
    int64_t now = qix_mono_ms();
    if (link_needed(node))
        node->last_need_ms = now;
    // Each check that finds a need moves the mark, so the idle time counts from the last such
    // check. With idle_ms 30000, a check 29 s after it arms the next one, and one at 30 s or later
    // goes to sleep.
    if (now - node->last_need_ms >= node->cfg.idle_ms) {
        go_to_sleep(node);
        return;
    }
    node->idle_t = qix_timer_add(loop, IDLE_CHECK_MS, idle_cb, node);
}

void node_idle_start(qix_node *node)
{
    if (node->cfg.idle_ms <= 0 || node->idle_t)
        return;
    // Counts from now, so a fresh login gets a full idle period before it can be dropped.
    node->last_need_ms = qix_mono_ms();
    node->idle_t = qix_timer_add(node->loop, IDLE_CHECK_MS, idle_cb, node);
}

void node_link_timers_stop(qix_node *node)
{
    // Addresses of the handles, so that each can be cleared as well as cancelled. The timers carry
    // the node as their argument, so they have to be stopped before it goes away; channels are not
    // closed here.
    qix_timer **timers[] = {&node->reconnect_t, &node->deadline_t, &node->idle_t, &node->wake_t};
    for (qix_timer **t : timers) {
        qix_timer_cancel(node->loop, *t);
        *t = nullptr;
    }
    node_keepalive_stop(node);
}
