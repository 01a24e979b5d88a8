// The control-interface guard: TCP forwards never reach this computer's own web console
// listener, whatever a policy allows. Written at start-up, read by the tunnels; no lock.
#include "tunnel/policy.h"
#include "tunnel/policy_internal.h"

#include <cstring>
#include <netinet/in.h>

#include "platform/sys.h"

// Keeps a small table of guarded listener addresses and tests each forward's target against it.
// qix_guard_control fills the table, qix_guard_blocked compares ports first and addresses second,
// and both normalise through policy_target so that an IPv4-mapped address equals its IPv4 form.
constexpr int IF_LIST_MAX = 64;

static policy_addr g_guard[QIX_GUARD_MAX];
static int g_nguard;

static int same(const policy_addr *a, const policy_addr *b)
{
    // IPv4 fills only the first 4 of the 16 address bytes.
    size_t n = a->family == AF_INET ? 4 : 16;
    return a->family == b->family && memcmp(a->addr, b->addr, n) == 0;
}

static int is_unspecified(const policy_addr *a)
{
    static const uint8_t zero[16] = {0};
    return memcmp(a->addr, zero, a->family == AF_INET ? 4 : 16) == 0;
}

static int is_loopback(const policy_addr *a)
{
    static const uint8_t lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a->family == AF_INET)
        return a->addr[0] == 127 || a->addr[0] == 0;
    return is_unspecified(a) || memcmp(a->addr, lo6, 16) == 0;
}

static int is_own_address(const policy_addr *t)
{
    qix_if_addr ifs[IF_LIST_MAX];
    int n = policy_if_list(ifs, IF_LIST_MAX);
    for (int i = 0; i < n; i++) {
        policy_addr a;
        memset(&a, 0, sizeof a);
        a.family = ifs[i].family;
        memcpy(a.addr, ifs[i].addr, 16);
        if ((a.family == AF_INET || a.family == AF_INET6) && same(&a, t))
            return 1;
    }
    return 0;
}

void qix_guard_control(const sockaddr *sa)
{
    policy_addr a;
    if (policy_target(sa, 0, &a) < 0 || g_nguard >= QIX_GUARD_MAX)
        return;
    for (int i = 0; i < g_nguard; i++)
        if (same(&g_guard[i], &a) && g_guard[i].port == a.port)
            return;
    g_guard[g_nguard++] = a;
}

int qix_guard_blocked(const sockaddr *sa)
{
    policy_addr t;
    if (g_nguard == 0 || policy_target(sa, 0, &t) < 0)
        return 0;
    for (int i = 0; i < g_nguard; i++) {
        const policy_addr *g = &g_guard[i];
        if (g->port != t.port)
            continue;
        // A loopback target is blocked on a port match alone, whatever address the guarded
        // listener has.
        if (is_loopback(&t) || same(g, &t))
            return 1;
        // A wildcard listener answers on every interface, so each of this computer's own addresses
        // is blocked, in either family.
        if (is_unspecified(g) && is_own_address(&t))
            return 1;
    }
    return 0;
}

void qix_guard_reset(void) { g_nguard = 0; }
