// Socket watches: an array of entries (holes reused lowest first) and an open-addressing hash
// from fd to entry, so dispatch finds a watch by fd at call time even after callbacks deleted
// or replaced watches. Hash slots hold 0 (empty), -1 (deleted) or k > 0 (entry k-1).
#include "platform/loop_internal.h"

#include <cstdlib>

// Keeps a loop's fd watches and turns them into poll entries and callbacks. Adding claims an array
// entry, rebuilds the hash if it is too full, then links the fd to the entry. In a pass, the
// active entries are copied into a pollfd array, and after the poll each ready fd is looked up
// again to reach its callback. Nothing here takes a lock, so calls belong on the thread that runs
// the loop.
constexpr int32_t WATCHES_FIRST = 64;
constexpr int32_t FD_SLOTS_MIN = 128;

static uint32_t fd_hash(int fd)
{
    uint32_t h = (uint32_t)fd * 0x9e3779b1u;
    // Folds the high bits into the low ones, because the callers' mask keeps only the low bits.
    return h ^ (h >> 15);
}

// The hash slot holding fd's active watch, or -1.
static int32_t find_slot(const qix_loop *loop, int fd)
{
    if (loop->fd_slot_count == 0)
        return -1;
    // The slot count is a power of two (FD_SLOTS_MIN doubled), so this mask wraps the probe.
    uint32_t mask = (uint32_t)loop->fd_slot_count - 1;
    uint32_t s = fd_hash(fd) & mask;
    for (int32_t probes = 0; probes < loop->fd_slot_count; probes++, s = (s + 1) & mask) {
        int32_t v = loop->fd_slots[s];
        // Only an empty slot ends the search; a deleted one is stepped over, since a colliding fd
        // may sit behind it.
        if (v == 0)
            return -1;
        if (v > 0) {
            const qix_watch *w = &loop->watches[v - 1];
            if (w->active && w->fd == (uint32_t)fd)
                return (int32_t)s;
        }
    }
    return -1;
}

// The table is kept at most half full, so a free slot always exists.
static void insert_slot(qix_loop *loop, int fd, int32_t entry)
{
    uint32_t mask = (uint32_t)loop->fd_slot_count - 1;
    uint32_t s = fd_hash(fd) & mask;
    while (loop->fd_slots[s] > 0)
        s = (s + 1) & mask;
    loop->fd_slots[s] = entry + 1;
}

static int rebuild(qix_loop *loop)
{
    // With 64 entries in use, want is 260 and the table grows to 512 slots; with few entries it
    // stays at 128 and merely sheds its deleted marks.
    int64_t want = 4 * (int64_t)loop->watch_count + 4;
    int32_t count = FD_SLOTS_MIN;
    while (count < want)
        count *= 2;
    int32_t *slots = static_cast<int32_t *>(calloc((size_t)count, sizeof *slots));
    if (!slots)
        return -1;
    // The old table is released only once the new one exists, so a failed rebuild leaves lookups
    // working.
    free(loop->fd_slots);
    loop->fd_slots = slots;
    loop->fd_slot_count = count;
    loop->fd_deleted = 0;
    for (int32_t i = 0; i < loop->watch_count; i++)
        if (loop->watches[i].active)
            insert_slot(loop, (int)loop->watches[i].fd, i);
    return 0;
}

// The lowest inactive entry, else a new one at the end; -1 if the array cannot grow.
static int32_t take_entry(qix_loop *loop)
{
    for (int32_t i = 0; i < loop->watch_count; i++)
        if (!loop->watches[i].active)
            return i;
    if (loop->watch_count == loop->watch_cap) {
        int32_t cap = loop->watch_cap ? loop->watch_cap * 2 : WATCHES_FIRST;
        void *grown = realloc(loop->watches, (size_t)cap * sizeof *loop->watches);
        if (!grown)
            return -1;
        loop->watches = static_cast<qix_watch *>(grown);
        loop->watch_cap = cap;
    }
    loop->watches[loop->watch_count] = qix_watch{};
    return loop->watch_count++;
}

int qix_loop_add(qix_loop *loop, int fd, int mask, qix_io_cb cb, void *arg)
{
    if (fd < 0 || find_slot(loop, fd) >= 0)
        return -1;
    int32_t count_before = loop->watch_count;
    int32_t i = take_entry(loop);
    if (i < 0)
        return -1;
    // Deleted slots count as used because they lengthen probes. With 128 slots, a sum of 63 still
    // fits (128), while 64 gives 130 and rebuilds. The new entry is still inactive here, so a
    // rebuild skips it and the insert below links it once.
    if (((int64_t)loop->fd_deleted + loop->watch_count) * 2 + 2 > loop->fd_slot_count &&
        rebuild(loop) != 0) {
        loop->watch_count = count_before; // give back an entry just appended
        return -1;
    }
    loop->watches[i] = qix_watch{cb, arg, 1, (uint32_t)fd, (uint32_t)mask};
    insert_slot(loop, fd, i);
    return 0;
}

int qix_loop_mod(qix_loop *loop, int fd, int mask)
{
    int32_t s = find_slot(loop, fd);
    if (s < 0)
        return -1;
    loop->watches[loop->fd_slots[s] - 1].mask = (uint32_t)mask;
    return 0;
}

void qix_loop_del(qix_loop *loop, int fd)
{
    int32_t s = find_slot(loop, fd);
    if (s < 0)
        return;
    qix_watch *w = &loop->watches[loop->fd_slots[s] - 1];
    loop->fd_slots[s] = -1;
    loop->fd_deleted++;
    w->active = 0;
    w->cb = nullptr;
    // Trims inactive entries off the end so that scans stay short; holes in the middle remain, as
    // moving entries would break the indexes in the hash.
    while (loop->watch_count > 0 && !loop->watches[loop->watch_count - 1].active)
        loop->watch_count--;
}

int loop_poll_events(short revents)
{
    // Errors also report readable, so POLLERR alone gives 5 and POLLERR with POLLOUT gives 7.
    if (revents & (POLLERR | POLLNVAL))
        return (revents & POLLOUT) ? QIX_EV_READ | QIX_EV_WRITE | QIX_EV_ERROR
                                   : QIX_EV_READ | QIX_EV_ERROR;
    return ((revents & (POLLIN | POLLHUP)) ? QIX_EV_READ : 0) |
           ((revents & POLLOUT) ? QIX_EV_WRITE : 0);
}

int32_t loop_fill_polls(const qix_loop *loop, pollfd *out, int32_t *owner, int32_t owner_id)
{
    int32_t n = 0;
    for (int32_t i = 0; i < loop->watch_count; i++) {
        const qix_watch *w = &loop->watches[i];
        if (!w->active)
            continue;
        // A mask of 0 still takes a poll slot, and poll can report errors or a hang-up on it.
        short events = (short)(((w->mask & QIX_EV_READ) ? POLLIN : 0) |
                               ((w->mask & QIX_EV_WRITE) ? POLLOUT : 0));
        out[n] = pollfd{(int)w->fd, events, 0};
        if (owner)
            owner[n] = owner_id;
        n++;
    }
    return n;
}

void loop_dispatch(qix_loop *loop, int fd, short revents)
{
    int32_t s = find_slot(loop, fd);
    if (s < 0)
        return;
    const qix_watch *w = &loop->watches[loop->fd_slots[s] - 1];
    // The callback may add watches and so move the array: w must not be used after this call.
    if (w->cb)
        w->cb(loop, fd, loop_poll_events(revents), w->arg);
}

void loop_watches_free(qix_loop *loop)
{
    free(loop->watches);
    free(loop->fd_slots);
    loop->watches = nullptr;
    loop->fd_slots = nullptr;
    loop->watch_count = loop->watch_cap = loop->fd_slot_count = loop->fd_deleted = 0;
}
