// Shared by the fuzz targets of the direct listener: the listener itself, a first message under
// its key, and the count of the sessions it answers.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_call.h"

// The one listener of the process under key (it holds a megabyte of receive buffers), on the
// fuzz node; every call empties its answer cache and its token buckets for a new input.
inline qix_direct *fuzz_direct_listener(fuzz_node *f, const uint8_t *key)
{
    static qix_direct *d = qix_direct_listen(&f->node, "127.0.0.1:0", key, &f->callee.policy);
    if (!d)
        abort();
    memset(d->cache, 0, sizeof d->cache);
    memset(d->rate, 0, sizeof d->rate);
    d->cache_next = 0;
    return d;
}

// A first message under the 32-byte key, its timestamp unix_ms, padded with npad bytes of pad
// (at most QIX_DIRECT_PAD_MAX taken), into out (QIX_DIRECT_MSG_MAX bytes); its length.
inline size_t fuzz_direct_first(const uint8_t *key, int64_t unix_ms, const uint8_t *pad, size_t npad,
                                uint8_t *out)
{
    qix_noise hs;
    uint8_t payload[8 + QIX_DIRECT_PAD_MAX];
    if (npad > QIX_DIRECT_PAD_MAX)
        npad = QIX_DIRECT_PAD_MAX;
    store64_le(payload, (uint64_t)unix_ms);
    memcpy(payload + 8, pad, npad);
    if (qix_noise_init(&hs, QIX_NOISE_NNPSK0, 1, QIX_DIRECT_PROLOGUE, sizeof QIX_DIRECT_PROLOGUE - 1,
                       nullptr, nullptr, key) < 0)
        abort();
    int n = qix_noise_write(&hs, payload, 8 + npad, out, QIX_DIRECT_MSG_MAX);
    qix_wipe(&hs, sizeof hs);
    if (n < 0)
        abort();
    return (size_t)n;
}

// The sessions of the node that a direct listener answers and that have not ended.
inline int fuzz_direct_answering(qix_node *node)
{
    int n = 0;
    for (qix_call *c = qix_node_calls(node); c; c = c->next)
        n += c->direct && !c->caller && !c->ended;
    return n;
}
