// The node's life: init copies the settings and opens the sockets, start begins the watch,
// stop returns the record to its settings.
#include "node/core/node.h"

#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "channel/sig.h"

// Builds and tears down one node record that the caller owns. Init zeroes it, copies settings,
// identity and callbacks by value, then loads servers and opens sockets as the settings ask. Start
// adds the network watch and the platform link, and stop undoes both and wipes the identity. The
// signalling channel is reached only through the operations table in the record, so init must run
// first.
constexpr int FD_LIMIT_WANTED = 4096;

static const qix_node_chan_ops k_sig_chan = {qix_sig_send, qix_sig_ping, qix_sig_last_rx,
                                             qix_sig_close, qix_sig_open, qix_sig_hash,
                                             qix_sig_finish};

// Takes "ms" or "ms:port": "1500:4000" sets 1500 and 4000, while "1500:70000" keeps 1500 with port
// 0, which means any port. Text without a leading number, or a negative one, leaves both fields at
// the zero from init.
static void read_drop_p2p(qix_node *node)
{
    const char *v = getenv("QIX_TEST_DROP_P2P");
    if (!v || !*v)
        return;
    char *end;
    long long ms = strtoll(v, &end, 10);
    if (end == v || ms < 0)
        return;
    long long port = 0;
    if (*end == ':') {
        const char *p = end + 1;
        port = strtoll(p, &end, 10);
        if (end == p || port < 0 || port > 65535)
            port = 0;
    }
    node->drop_p2p_ms = ms;
    node->drop_p2p_port = (int32_t)port;
}

static void set_punch_lead(qix_node *node)
{
    int lead = node->cfg.punch_lead_ms;
    const char *why = "punch_lead_ms";
    // Only a negative setting asks the firewall; 0 is kept and means no early start.
    if (lead < 0) {
        lead = (int)qix_firewall_lead_ms();
        why = "the application firewall drops unsolicited UDP";
    }
    node->punch_lead_ms = lead;
    if (lead > 0)
        QIX_LOGI("node: punching starts %d ms early (%s)", lead, why);
}

// Punching may hold many sockets at once; it gets a share of what the process may open.
static void set_sock_budget(qix_node *node)
{
    int limit = qix_fd_limit(FD_LIMIT_WANTED);
    // A limit of 4096 gives 1024, 1000 gives 500, and anything below 128, a negative result
    // included, gives 64.
    node->sock_budget = limit >= 2048 ? 1024 : limit >= 128 ? limit / 2 : 64;
}

static void free_lists(qix_node *node)
{
    free(node->servers);
    free(node->latest);
    node->servers = nullptr;
    node->latest = nullptr;
    node->server_count = 0;
    node->latest_count = 0;
    // The index pointed into the list just freed.
    node->cur_server = -1;
}

int qix_node_init(qix_node *node, qix_loop *loop, const qix_node_cfg *cfg,
                  const qix_identity *id, const qix_node_cbs *cbs, void *arg)
{
    memset(node, 0, sizeof *node);
    node->created_unix_ms = qix_unix_ms();
    node->created_mono_ms = qix_mono_ms();
    node->loop = loop;
    node->cfg = *cfg;
    if (id)
        node->id = *id;
    if (cbs)
        node->cbs = *cbs;
    node->cbs_arg = arg;
    node->chan = k_sig_chan;
    // After the memset these would read 0, which is a valid list index and a valid descriptor, so
    // "none" has to be set explicitly.
    node->cur_server = -1;
    node->sig2_server = -1;
    node->fd4 = -1;
    node->fd6 = -1;
    node->if_list = qix_if_list;
    read_drop_p2p(node);
    set_punch_lead(node);
    set_sock_budget(node);
    if (!cfg->no_platform && node_servers_load(node) <= 0) {
        QIX_LOGE("node: no server list (built-in %s, saved %s)",
                 cfg->serverlist ? cfg->serverlist : "-",
                 cfg->serverlist_saved ? cfg->serverlist_saved : "-");
        free_lists(node);
        qix_wipe(&node->id, sizeof node->id);
        return -1;
    }
    if (!cfg->udp_on_demand && node_udp_open_all(node) < 0) {
        QIX_LOGE("node: cannot open UDP socket: %s", qix_sock_strerror());
        free_lists(node);
        qix_wipe(&node->id, sizeof node->id);
        return -1;
    }
    return 0;
}

void qix_node_start(qix_node *node)
{
    if (!node->cfg.udp_on_demand)
        node_watch_start(node);
    if (node->cfg.no_platform)
        return;
    node_portmap_start(node);
    // A channel that is already open is kept rather than connected twice.
    if (!node->sig)
        node_connect(node);
}

void qix_node_set_call_ops(qix_node *node, const qix_node_call_ops *ops)
{
    if (ops)
        node->call_ops = *ops;
    else
        memset(&node->call_ops, 0, sizeof node->call_ops);
}

void qix_node_stop(qix_node *node)
{
    node_portmap_stop(node);
    // Calls are freed first, while the channels and sockets still exist.
    if (node->call_ops.free_all)
        node->call_ops.free_all(node);
    node_sources_stop(node);
    node_chan_close(node);
    node->logged_in = 0;
    // The channels are closed by now, so a request made from one of these callbacks fails to send
    // instead of going out.
    node_requests_fail(node);
    node_timers_cancel(node);
    node_link_timers_stop(node);
    node_nat_cancel(node);
    node->asleep = 0;
    node_udp_close_all(node);
    free_lists(node);
    qix_wipe(&node->id, sizeof node->id);
}

// Until an offset is learnt it is 0 and this is local time.
int64_t qix_node_time(const qix_node *node) { return qix_unix_ms() + node->clock_offset; }

int qix_node_sig_finish(qix_node *node)
{
    // Without the optional operation the result is 0 even when channels are open.
    if (!node->chan.finish)
        return 0;
    int open = 0;
    if (node->sig)
        open += node->chan.finish(node->sig);
    if (node->sig2)
        open += node->chan.finish(node->sig2);
    return open;
}

void node_chan_close(qix_node *node)
{
    qix_sig *second = node->sig2;
    qix_sig *primary = node->sig;
    // Both pointers are cleared before closing frees the channels, so the node never holds a freed
    // one and a second call does nothing.
    node->sig2 = nullptr;
    node->sig2_server = -1;
    node->sig = nullptr;
    if (node->chan.close) {
        if (second)
            node->chan.close(second);
        if (primary)
            node->chan.close(primary);
    }
}
