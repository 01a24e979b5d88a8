// Keeping a logged-in link alive and noticing when it is not:
//   - the ping timer pings every period (the platform's "ping_s", else 25 s) and declares the
//     link dead when nothing arrived for three periods;
//   - the expect-reply timer (10 s), started by a request, a ping or the call layer, pings once
//     when nothing arrived since it started and declares the link dead at the second miss.
#include "node/core/node.h"

#include "platform/log.h"

constexpr int64_t PING_DEFAULT_MS = 25000;
constexpr int64_t SILENT_PERIODS = 3;
constexpr int64_t EXPECT_MS = 10000;

static int64_t ping_period(const qix_node *node)
{
    return node->ping_s > 0 ? (int64_t)node->ping_s * 1000 : PING_DEFAULT_MS;
}

static int64_t last_rx(const qix_node *node)
{
    return node->sig && node->chan.last_rx ? node->chan.last_rx(node->sig) : 0;
}

static void send_ping(qix_node *node)
{
    if (node->sig && node->chan.ping)
        node->chan.ping(node->sig);
}

static void expect_cb(qix_loop *loop, void *arg)
{
    auto *node = static_cast<qix_node *>(arg);
    node->expect_t = nullptr;
    if (!node->logged_in || !node->sig || last_rx(node) >= node->expect_start)
        return;
    if (node->expect_pinged) {
        node_link_dead(node, "the server stopped answering");
        return;
    }
    send_ping(node);
    node->expect_pinged = 1;
    node->expect_start = qix_mono_ms();
    node->expect_t = qix_timer_add(loop, EXPECT_MS, expect_cb, node);
}

void node_expect_start(qix_node *node, int pinged)
{
    if (!node->logged_in || node->expect_t)
        return;
    node->expect_start = qix_mono_ms();
    node->expect_pinged = pinged;
    node->expect_t = qix_timer_add(node->loop, EXPECT_MS, expect_cb, node);
}

void node_sig_probe(qix_node *node)
{
    if (!node->logged_in || node->expect_t)
        return;
    send_ping(node);
    node_expect_start(node, 1);
}

static void ping_cb(qix_loop *loop, void *arg)
{
    auto *node = static_cast<qix_node *>(arg);
    node->ping_t = nullptr;
    if (!node->sig)
        return;
    int64_t period = ping_period(node);
    if (qix_mono_ms() - last_rx(node) > SILENT_PERIODS * period) {
        node_link_dead(node, "the server went silent");
        return;
    }
    send_ping(node);
    node_expect_start(node, 1);
    node->ping_t = qix_timer_add(loop, period, ping_cb, node);
}

void node_keepalive_start(qix_node *node)
{
    qix_timer_cancel(node->loop, node->ping_t);
    node->ping_t = qix_timer_add(node->loop, ping_period(node), ping_cb, node);
}

void node_keepalive_stop(qix_node *node)
{
    qix_timer_cancel(node->loop, node->ping_t);
    qix_timer_cancel(node->loop, node->expect_t);
    node->ping_t = nullptr;
    node->expect_t = nullptr;
}
