// The network watch: every 2 s it notices a machine that was suspended (the boot clock ran
// ahead of the tick) or interface addresses that changed (a digest of the global ones), and then
// checks the connections: the sockets, the signalling link, the NAT and the calls' paths.
#include "node/core/node.h"

#include <cinttypes>
#include <cstdio>
#include <netinet/in.h>

#include "platform/log.h"

constexpr int64_t WATCH_PERIOD_MS = 2000;
constexpr int64_t SUSPEND_SLACK_MS = 9999; // a tick late by more than this was a suspend
constexpr int64_t NETCHECK_WAIT_MS = 8000;
constexpr int DIGEST_ADDRS = 32;
constexpr uint32_t FNV_BASIS = 0x811c9dc5u, FNV_PRIME = 16777619u;
constexpr uint32_t DIGEST_MIX = 0x9e3779b1u;

static uint32_t fnv_addr(uint32_t family, const uint8_t *bytes, size_t len)
{
    uint32_t h = (FNV_BASIS ^ family) * FNV_PRIME;
    for (size_t i = 0; i < len; i++)
        h = (h ^ bytes[i]) * FNV_PRIME;
    return h;
}

// Non-loopback IPv4 addresses and the /64 of global IPv6 addresses (2000::/3); link-local and
// private changes do not move it. 1 when no interface is listed; never 0.
uint32_t node_addrs_digest(qix_node *node)
{
    qix_if_addr list[DIGEST_ADDRS];
    int n = node->if_list ? node->if_list(list, DIGEST_ADDRS) : 0;
    uint32_t sum = 0, count = 0;
    for (int i = 0; i < n; i++) {
        const qix_if_addr *a = &list[i];
        if (a->family == AF_INET && !a->loopback)
            sum += fnv_addr(a->family, a->addr, 4);
        else if (a->family == AF_INET6 && (a->addr[0] & 0xE0) == 0x20)
            sum += fnv_addr(a->family, a->addr, 8);
        else
            continue;
        count++;
    }
    return ((count * DIGEST_MIX) ^ sum) | 1u;
}

static void watch_cb(qix_loop *loop, void *arg)
{
    auto *node = static_cast<qix_node *>(arg);
    int64_t boot = qix_boot_ms();
    uint32_t digest = node_addrs_digest(node);
    node->watch_t = qix_timer_add(loop, WATCH_PERIOD_MS, watch_cb, node);
    int64_t late = boot - node->last_boot_ms - WATCH_PERIOD_MS;
    node->last_boot_ms = boot;
    if (!node->reopen_t && node_udp_check(node) < 0) {
        node->digest = digest;
        return;
    }
    if (late > SUSPEND_SLACK_MS) {
        char reason[48];
        snprintf(reason, sizeof reason, "suspended for %" PRId64 " s", late / 1000);
        node->digest = digest;
        node_net_check(node, reason);
        return;
    }
    if (digest != node->digest) {
        uint32_t old = node->digest;
        node->digest = digest;
        if (old)
            node_net_check(node, "the addresses changed");
    }
}

// The first reading is taken at once, so that a change within the first period is seen too.
void node_watch_start(qix_node *node)
{
    if (node->watch_t)
        return;
    node->last_boot_ms = qix_boot_ms();
    node->digest = node_addrs_digest(node);
    node->watch_t = qix_timer_add(node->loop, WATCH_PERIOD_MS, watch_cb, node);
}

// Nothing heard on the link since the check began: it died with the old network.
static void netcheck_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    node->netcheck_t = nullptr;
    if (!node->sig || !node->chan.last_rx || node->chan.last_rx(node->sig) >= node->netcheck_start)
        return;
    node->backoff_ms = 0;
    node_link_dead(node, "no answer after a network change");
}

// A logged-in link must answer a ping within the wait; one that is not logged in starts again
// at once on the new network. The NAT in front of an open socket may have changed either way.
static void check_link(qix_node *node)
{
    if (node->logged_in) {
        if (node->sig && node->chan.ping)
            node->chan.ping(node->sig);
        node->netcheck_start = qix_mono_ms();
        qix_timer_cancel(node->loop, node->netcheck_t);
        node->netcheck_t = qix_timer_add(node->loop, NETCHECK_WAIT_MS, netcheck_cb, node);
    } else {
        node_reconnect_now(node);
    }
    if (node->fd4 >= 0) {
        node->nat.mapping_only = node->nat.udp_ok && node->nat.alloc_known;
        node_nat_refresh(node);
    }
}

void node_net_check(qix_node *node, const char *reason)
{
    node->net_changes++;
    QIX_LOGI("network: %s: checking the connections", reason);
    node->paths_changed = 1; // read when the NAT settles, which the refresh below may do at once
    if (!node->reopen_t && node_udp_check(node) < 0)
        return;
    if (!node->cfg.no_platform && !node->asleep)
        check_link(node);
    if (node->call_ops.check_paths)
        node->call_ops.check_paths(node);
    if (node->cbs.on_net_change)
        node->cbs.on_net_change(node, reason, node->cbs_arg);
}

void node_timers_cancel(qix_node *node)
{
    qix_timer_cancel(node->loop, node->reopen_t);
    qix_timer_cancel(node->loop, node->watch_t);
    qix_timer_cancel(node->loop, node->netcheck_t);
    node->reopen_t = nullptr;
    node->watch_t = nullptr;
    node->netcheck_t = nullptr;
}
