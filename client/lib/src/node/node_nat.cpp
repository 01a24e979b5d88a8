// The NAT side of the node as the UDP code drives it. A probe needs probe servers, today's
// probe key and the login ticket, all of which only a login brings; the prober and candidate
// gathering plug in here. Until a probe can run, a measurement never starts and the state stays
// as the UDP code left it.
#include "node/node.h"

int node_nat_refresh(qix_node *node)
{
    node_nat_cancel(node);
    return 0;
}

void node_nat_cancel(qix_node *node) { node->nat.probe = nullptr; }

void node_nat_regather(qix_node *node) { (void)node; }

void qix_node_report_nat(qix_node *node) { (void)node; }

// No probe can run yet: the login is complete at once.
void node_nat_login(qix_node *node)
{
    if (node->logged_in && node->cbs.on_login)
        node->cbs.on_login(node, node->cbs_arg);
}
