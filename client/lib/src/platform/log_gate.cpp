// Rate limits for repeated log lines (log_gate.h).
#include "platform/log_gate.h"

#include <cstdio>
#include <cstring>

namespace {

qix_log_gate_key *find(qix_log_gate *g, const char *key)
{
    for (int i = 0; i < g->nkeys; i++)
        if (strncmp(g->keys[i].key, key, QIX_LOG_GATE_KEY_MAX) == 0)
            return &g->keys[i];
    return nullptr;
}

// A slot for a new key: a free one, else the one whose line passed longest ago (its held count
// moves to the gate's, so that it is still told).
qix_log_gate_key *make_room(qix_log_gate *g)
{
    if (g->nkeys < QIX_LOG_GATE_KEYS)
        return &g->keys[g->nkeys++];
    qix_log_gate_key *old = &g->keys[0];
    for (int i = 1; i < g->nkeys; i++)
        if (g->keys[i].passed_ms < old->passed_ms)
            old = &g->keys[i];
    g->held += old->held;
    return old;
}

} // namespace

int qix_log_gate_pass(qix_log_gate *g, const char *key, int64_t now_ms, int64_t interval_ms,
                      uint32_t *held)
{
    if (held)
        *held = 0;
    if (!g || !key)
        return 0;
    qix_log_gate_key *k = find(g, key);
    if (k && now_ms - k->passed_ms < interval_ms) {
        k->held++;
        return 0;
    }
    if (g->burst > 0 && now_ms - g->burst_ms >= interval_ms)
        g->burst = 0;
    if (g->burst >= QIX_LOG_GATE_BURST) {
        if (k)
            k->held++;
        else
            g->held++;
        return 0;
    }
    if (g->burst++ == 0)
        g->burst_ms = now_ms;
    uint32_t n = 0;
    if (!k) {
        k = make_room(g);
        snprintf(k->key, sizeof k->key, "%s", key);
    } else {
        n = k->held;
    }
    n += g->held;
    g->held = 0;
    k->passed_ms = now_ms;
    k->held = 0;
    if (held)
        *held = n;
    return 1;
}
