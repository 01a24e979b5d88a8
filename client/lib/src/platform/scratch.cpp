// Per-thread cache of scratch buffers: hot paths that need a large temporary buffer (a datagram,
// a JSON document) reuse one of four per thread instead of allocating each time.
#include "platform/sys.h"

#include <cstdlib>

constexpr int SCRATCH_SLOTS = 4;

struct scratch_slot {
    void *buf;
    size_t size;
    uint32_t in_use;
};

// The cache of one thread; the buffers not in use go with the thread.
struct scratch_cache {
    scratch_slot slot[SCRATCH_SLOTS];
    ~scratch_cache() { qix_scratch_trim(); }
};
static thread_local scratch_cache t_cache;

static void *take(scratch_slot *s, size_t size)
{
    free(s->buf);
    s->buf = malloc(size);
    s->size = s->buf ? size : 0;
    if (!s->buf)
        return nullptr;
    s->in_use = 1;
    return s->buf;
}

void *qix_scratch(size_t size)
{
    if (size == 0)
        size = 1;
    scratch_slot *slot = t_cache.slot;
    for (int i = 0; i < SCRATCH_SLOTS; i++) {
        if (!slot[i].in_use && slot[i].buf && slot[i].size >= size) {
            slot[i].in_use = 1;
            return slot[i].buf;
        }
    }
    for (int i = 0; i < SCRATCH_SLOTS; i++)
        if (!slot[i].in_use && !slot[i].buf)
            return take(&slot[i], size);
    for (int i = 0; i < SCRATCH_SLOTS; i++)
        if (!slot[i].in_use)
            return take(&slot[i], size); // its buffer is too small: replace it
    return malloc(size);
}

void qix_scratch_done(void *buf)
{
    if (!buf)
        return;
    for (scratch_slot &s : t_cache.slot) {
        if (s.buf == buf) {
            s.in_use = 0;
            return;
        }
    }
    free(buf);
}

void qix_scratch_trim(void)
{
    for (scratch_slot &s : t_cache.slot) {
        if (!s.in_use) {
            free(s.buf);
            s.buf = nullptr;
            s.size = 0;
        }
    }
}
