/*
 * Simulates a two-way link between AnLiu connections in virtual nanoseconds, driven by a heap of
 * events instead of a real clock. linksim_run takes the earliest event, moves the time to it and
 * delivers a datagram, wakes an end, calls a test function or changes a direction's settings. What
 * a connection outputs goes through link_send, which decides its fate and queues an arrival at the
 * other end of the flow; that arrival feeds the peer and lets its application act. All flows share
 * each direction's serialiser, policer and random generators. Those generators are seeded from the
 * configuration, and the link's outcomes are folded into a hash by which runs can be compared.
 */
#include "linksim.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const uint64_t NS_PER_MS = 1000000, NS_PER_US = 1000;
const uint32_t PPM = 1000000;
const uint32_t SAME_MS_WAKES = 64; // wakes in one transport ms before the end is pushed on

enum ev_kind : uint8_t { EV_ARRIVE, EV_WAKE, EV_CALL, EV_SETDIR };
// Each effect has its own generator in each direction, so switching on duplication, for instance,
// does not shift the draws that decide losses.
enum rng_kind { R_LOSS, R_GE, R_JITTER, R_REORDER, R_DUP, R_FLIP, R_KINDS };
enum trace_kind : uint8_t { T_DELIVER, T_QUEUE, T_LOSS, T_BLACKOUT, T_POLICE };

// The generator is xoshiro256**, its state filled by splitmix64 so that even a seed of 0 gives a
// usable state. It uses integer arithmetic only, so a seed gives the same sequence everywhere.
struct rng {
    uint64_t s[4];
    void seed(uint64_t x)
    {
        for (auto &w : s) { // splitmix64
            x += 0x9e3779b97f4a7c15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w = z ^ (z >> 31);
        }
    }
    uint64_t next()
    {
        auto rotl = [](uint64_t v, int k) { return (v << k) | (v >> (64 - k)); };
        uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
    // A chance of 0 returns false without a draw, so an effect that is off leaves its generator
    // untouched; 1000000 or more is always true.
    bool chance(uint32_t ppm) { return ppm && next() % PPM < ppm; }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

// seq counts pushes and breaks ties, so events of the same time run in the order they were queued.
// idx depends on kind: a slot in pkts for an arrival, the generation for a wake, an index into
// calls or dir_changes for the others.
struct event {
    uint64_t t, seq;
    ev_kind kind;
    uint8_t side; // end index: 2 x flow + side
    uint32_t idx;
};
// The standard heap functions keep the greatest element in front; comparing the wrong way round
// puts the earliest event there.
struct later {
    bool operator()(const event &a, const event &b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
};

// A negative dir means both directions. The time from is inside the blackout, to is not.
struct blackout {
    int dir;
    uint64_t from, to;
};

struct callback {
    linksim_event_fn fn;
    void *arg;
};

} // namespace

struct linksim_end {
    linksim *sim;
    int side;
    anl_conn *conn;
    linksim_app_fn app;
    void *arg;
    uint32_t gen;        // the armed wake's generation; older wakes are stale
    uint64_t wake_at;    // ns, or UINT64_MAX when none is armed
    uint32_t last_ms, same_ms;
    rng random;
};

struct linksim {
    linksim_cfg cfg;
    uint64_t now;
    uint64_t seq;
    bool stopped;
    std::vector<event> heap;
    // Datagrams in flight are named by their index here, since the vector may move as it grows;
    // free_pkts lists the slots that can be used again.
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<uint32_t> free_pkts;
    std::vector<blackout> blackouts;
    std::vector<callback> calls;
    std::vector<std::pair<int, linksim_dir>> dir_changes;
    linksim_end end[2 * LINKSIM_FLOWS]; // flow f: end[2f] is side 0, end[2f + 1] side 1
    bool next_wake;         // ends re-arm at anl_next_wake, as a call does
    uint64_t busy_until[2]; // ns at which each direction's serialiser is free
    uint64_t tokens[2];     // policer: bytes x 1e9 (ns resolution without rounding loss)
    uint64_t tokens_at[2];  // ns of the last refill
    bool tokens_set[2];     // the bucket was filled once (it starts full)
    bool ge_bad[2];
    rng r[2][R_KINDS];
    uint64_t hash;
    linksim_stats st;
    linksim_tap_fn tap;
    void *tap_arg;
    linksim_queue_fn qprobe;
    void *qprobe_arg;
};

static void push(linksim *sim, uint64_t t, ev_kind kind, int side, uint32_t idx)
{
    sim->heap.push_back(event{t, sim->seq++, kind, (uint8_t)side, idx});
    std::push_heap(sim->heap.begin(), sim->heap.end(), later());
}

// Folds one outcome into the running hash (FNV-1a): time, kind, direction, length, result and the
// first 12 bytes, zero-filled when the datagram is shorter. Numbers go in with the host's byte
// order.
static void trace(linksim *sim, trace_kind kind, int dir, const uint8_t *data, int len, int result)
{
    uint8_t rec[8 + 1 + 1 + 4 + 4 + 12];
    memcpy(rec, &sim->now, 8);
    rec[8] = kind;
    rec[9] = (uint8_t)dir;
    memcpy(rec + 10, &len, 4);
    memcpy(rec + 14, &result, 4);
    memset(rec + 18, 0, 12);
    memcpy(rec + 18, data, (size_t)std::min(len, 12)); // the tag: covers the whole content
    for (uint8_t b : rec) {
        sim->hash ^= b;
        sim->hash *= 0x100000001b3ull;
    }
}

// The transport's clock is 32 bits and wraps: with start_ms 0xFFFFFFF0 it reads 0x10 after 32 ms,
// so a test can place the wrap where it wants.
static uint32_t clock_ms(const linksim *sim) { return sim->cfg.start_ms + (uint32_t)(sim->now / NS_PER_MS); }

static bool blacked_out(const linksim *sim, int dir, uint64_t t)
{
    for (auto &b : sim->blackouts)
        if ((b.dir < 0 || b.dir == dir) && t >= b.from && t < b.to)
            return true;
    return false;
}

static uint32_t pkt_store(linksim *sim, const uint8_t *data, int len)
{
    uint32_t idx;
    if (!sim->free_pkts.empty()) {
        idx = sim->free_pkts.back();
        sim->free_pkts.pop_back();
    } else {
        idx = (uint32_t)sim->pkts.size();
        sim->pkts.emplace_back();
    }
    sim->pkts[idx].assign(data, data + len);
    return idx;
}

// The policer of a direction: refills its bucket up to the burst, then takes the datagram's
// bytes from it, or refuses it when too few are left.
static bool police_pass(linksim *sim, int dir, uint64_t wire)
{
    const linksim_dir &d = sim->cfg.dir[dir];
    const uint64_t scale = 1000000000ull;
    uint64_t cap = (uint64_t)d.police_burst * scale;
    if (!sim->tokens_set[dir]) {
        sim->tokens_set[dir] = true;
        sim->tokens[dir] = cap;
    }
    sim->tokens[dir] = std::min(sim->tokens[dir], cap); // the burst may have shrunk
    // Elapsed ns times bits per second may exceed 64 bits, hence the wider type. 1 ms at 8000000
    // bit/s adds 1000000 x 8000000 / 8 = 10^12, which is 1000 bytes in this scale.
    unsigned __int128 add = (unsigned __int128)(sim->now - sim->tokens_at[dir]) * d.police_bps / 8;
    // Comparing with the room left, instead of adding first, avoids overflow. It relies on the
    // clamp above, without which cap minus tokens could go below zero.
    sim->tokens[dir] = add >= cap - sim->tokens[dir] ? cap : sim->tokens[dir] + (uint64_t)add;
    sim->tokens_at[dir] = sim->now;
    if (sim->tokens[dir] < wire * scale)
        return false;
    sim->tokens[dir] -= wire * scale;
    return true;
}

// The link's side of an output from end src: queue, serialise, lose, delay, duplicate,
// corrupt. The datagram arrives at the other end of src's flow.
static void link_send(linksim *sim, int src, const uint8_t *data, int len)
{
    // The lowest bit of an end's index is its side, and the direction is named after the sending
    // side: 0 for side 0 to side 1.
    int dir = src & 1;
    const linksim_dir &d = sim->cfg.dir[dir];
    linksim_dir_stats &ds = sim->st.dir[dir];
    rng *r = sim->r[dir];
    ds.sent++;
    ds.bytes_sent += (uint64_t)len;
    if (blacked_out(sim, dir, sim->now)) {
        ds.blackout_drops++;
        trace(sim, T_BLACKOUT, dir, data, len, 0);
        return;
    }
    // The policer comes before the queue: what it refuses takes no serialiser time, while a
    // datagram that the queue then drops has already spent its tokens.
    if (d.police_bps && !police_pass(sim, dir, (uint64_t)len + LINKSIM_HEADER_BYTES)) {
        ds.police_drops++;
        trace(sim, T_POLICE, dir, data, len, 0);
        return;
    }
    uint64_t start = std::max(sim->now, sim->busy_until[dir]);
    if (d.rate_bps) {
        uint64_t wire = (uint64_t)len + LINKSIM_HEADER_BYTES;
        // The serialiser's remaining busy time turned into bytes: 2 ms at 8000000 bit/s is a
        // backlog of 2000. A queue_bytes of 0 sets no limit.
        uint64_t backlog = (start - sim->now) * d.rate_bps / 8 / 1000000000ull;
        if (d.queue_bytes && backlog + wire > d.queue_bytes) {
            ds.queue_drops++;
            trace(sim, T_QUEUE, dir, data, len, 0);
            return;
        }
        // Sending takes the wire size at the line rate: 1000 bytes at 8000000 bit/s keep the
        // serialiser busy for 1 ms more.
        sim->busy_until[dir] = start + wire * 8 * 1000000000ull / d.rate_bps;
        if (sim->qprobe)
            sim->qprobe(sim, dir, src / 2, start - sim->now, len, sim->qprobe_arg);
    } else {
        // Without a rate sending takes no time, but a backlog left from an earlier rate is still
        // waited for.
        sim->busy_until[dir] = start;
    }
    bool lost;
    if (d.ge_enter_ppm || d.ge_leave_ppm) {
        // Two-state burst loss (Gilbert-Elliott): the state moves first, then the loss is drawn
        // with the rate of the new state. A ge_leave_ppm of 250000 makes a bad spell last 4
        // datagrams on average. The loss comes after the serialiser, so a lost datagram has still
        // used the line.
        sim->ge_bad[dir] = sim->ge_bad[dir] ? !r[R_GE].chance(d.ge_leave_ppm) : r[R_GE].chance(d.ge_enter_ppm);
        lost = r[R_LOSS].chance(sim->ge_bad[dir] ? d.ge_loss_ppm : d.loss_ppm);
    } else {
        lost = r[R_LOSS].chance(d.loss_ppm);
    }
    if (lost) {
        ds.losses++;
        trace(sim, T_LOSS, dir, data, len, 0);
        return;
    }
    uint64_t arrive = sim->busy_until[dir] + (uint64_t)d.delay_us * NS_PER_US;
    // Jitter is drawn anew for each datagram and can therefore change their order by itself, even
    // with reorder_ppm at 0.
    if (d.jitter_us)
        arrive += r[R_JITTER].below((uint64_t)d.jitter_us * NS_PER_US + 1);
    if (r[R_REORDER].chance(d.reorder_ppm))
        arrive += (uint64_t)d.reorder_us * NS_PER_US;
    uint32_t idx = pkt_store(sim, data, len);
    if (r[R_FLIP].chance(d.flip_ppm)) {
        // One bit is chosen over the whole datagram: bit 12 is bit 4 of byte 1.
        uint64_t bit = r[R_FLIP].below((uint64_t)len * 8);
        sim->pkts[idx][bit / 8] ^= (uint8_t)(1u << (bit % 8));
        ds.flips++;
    }
    push(sim, arrive, EV_ARRIVE, src ^ 1, idx);
    if (r[R_DUP].chance(d.dup_ppm)) {
        // The copy is made after the flip and so carries the same damage. Storing it may make pkts
        // grow, but moving the inner vectors keeps their buffers in place, so the source pointer
        // stays valid.
        uint32_t copy = pkt_store(sim, sim->pkts[idx].data(), len);
        // The extra delay is never negative and seq is higher, so the copy arrives after the
        // original even when both have the same time.
        push(sim, arrive + r[R_DUP].below((uint64_t)d.dup_us * NS_PER_US + 1), EV_ARRIVE, src ^ 1, copy);
        ds.duplicates++;
    }
}

static int out_cb(const uint8_t *data, int len, anl_conn *, void *user)
{
    linksim_end *e = static_cast<linksim_end *>(user);
    // The end's place in the array gives its index, which holds both flow and side. Drops are not
    // reported: the connection gets 0 whatever the link does.
    link_send(e->sim, (int)(e - e->sim->end), data, len);
    return 0;
}

// Each draw yields 8 bytes and what is left of the last one is thrown away. Every end has its own
// generator, so one connection's use of random bytes does not alter the other's.
static void random_cb(void *user, uint8_t *buf, size_t len)
{
    linksim_end *e = static_cast<linksim_end *>(user);
    while (len) {
        uint64_t v = e->random.next();
        size_t n = std::min(len, sizeof v);
        memcpy(buf, &v, n);
        buf += n;
        len -= n;
    }
}

// Asks the connection when it next needs an update and queues a wake for then. Because the queue
// cannot drop an entry, raising gen makes the earlier wake stale instead.
static void rearm(linksim *sim, linksim_end *e)
{
    uint32_t now_ms = clock_ms(sim);
    uint32_t due = sim->next_wake ? anl_next_wake(e->conn, now_ms) : anl_check(e->conn, now_ms);
    // The signed difference stays right across the clock's wrap; a time already past counts as due
    // now.
    int32_t delta = (int32_t)(due - now_ms);
    if (delta < 0)
        delta = 0;
    if (delta == 0) {
        // Asked again within the same ms: allow a few, then move on to the next ms.
        e->same_ms = e->last_ms == now_ms ? e->same_ms + 1 : 0;
        e->last_ms = now_ms;
        if (e->same_ms >= SAME_MS_WAKES) {
            delta = 1;
            sim->st.spin_guards++;
        }
    }
    // Later wakes fall on the start of a transport ms: at 5.3 ms a delta of 2 gives 7.0 ms, the
    // first moment at which the clock reads the due value.
    uint64_t ms_start = sim->now - sim->now % NS_PER_MS;
    uint64_t at = delta ? ms_start + (uint64_t)delta * NS_PER_MS : sim->now;
    if (at == e->wake_at)
        return; // already armed for that time
    e->wake_at = at;
    push(sim, at, EV_WAKE, (int)(e - sim->end), ++e->gen);
}

static void service(linksim *sim, linksim_end *e)
{
    // The application goes first, so that the wake is computed with what it has just queued or
    // read.
    if (e->app)
        e->app(sim, e->side, e->conn, e->arg);
    rearm(sim, e);
}

static void on_arrive(linksim *sim, int end, uint32_t idx)
{
    int dir = 1 - (end & 1);
    std::vector<uint8_t> p; // taken out: the end's output may grow the store meanwhile
    p.swap(sim->pkts[idx]);
    linksim_end *e = &sim->end[end];
    // Blackouts are checked on arrival as well as on sending, so a datagram already under way is
    // lost if it would land inside one.
    if (blacked_out(sim, dir, sim->now)) {
        sim->st.dir[dir].blackout_drops++;
        trace(sim, T_BLACKOUT, dir, p.data(), (int)p.size(), 0);
    } else {
        sim->st.dir[dir].delivered++;
        sim->st.dir[dir].bytes_delivered += p.size();
        if (sim->tap)
            sim->tap(sim, dir, p.data(), (int)p.size(), sim->tap_arg);
        int rc = 0;
        if (e->conn) {
            // The connection's clock is brought up to date before the input, since the last update
            // may lie well in the past.
            anl_update(e->conn, clock_ms(sim));
            rc = anl_input(e->conn, p.data(), (long)p.size());
            sim->st.dir[dir].refused += rc < 0;
        }
        // Recorded before the application runs, so the delivery precedes in the hash whatever the
        // application sends in answer.
        trace(sim, T_DELIVER, dir, p.data(), (int)p.size(), rc);
        if (e->conn)
            service(sim, e);
    }
    p.swap(sim->pkts[idx]); // keep the buffer for reuse
    // The slot becomes free only now; until then no output made while handling this datagram can
    // take it.
    sim->free_pkts.push_back(idx);
}

void linksim_set_next_wake(linksim *sim, bool on) { sim->next_wake = on; }

// Replaces a later wake by one at the current time, for example after a test has queued data from
// outside the application callback. It is queued behind events already waiting for this instant;
// an end without a connection is left alone.
void linksim_kick(linksim *sim, int flow, int side)
{
    if (flow < 0 || flow >= LINKSIM_FLOWS || side < 0 || side > 1)
        return;
    linksim_end *e = &sim->end[2 * flow + side];
    if (!e->conn || e->wake_at == sim->now)
        return;
    e->wake_at = sim->now;
    push(sim, sim->now, EV_WAKE, 2 * flow + side, ++e->gen);
}

static void on_wake(linksim *sim, int end, uint32_t gen)
{
    linksim_end *e = &sim->end[end];
    if (!e->conn || gen != e->gen)
        return;
    // Cleared before service, because rearm skips a time equal to wake_at and would otherwise not
    // queue another wake for this same instant.
    e->wake_at = UINT64_MAX;
    sim->st.wakes++;
    anl_update(e->conn, clock_ms(sim));
    service(sim, e);
}

linksim *linksim_new(const linksim_cfg *cfg)
{
    linksim *sim = new linksim();
    sim->cfg = *cfg;
    sim->hash = 0xcbf29ce484222325ull;
    for (int d = 0; d < 2; d++)
        for (int k = 0; k < R_KINDS; k++)
            sim->r[d][k].seed(cfg->seed ^ (0x1000u * (uint64_t)(d + 1) + (uint64_t)k) * 0x9e3779b97f4a7c15ull);
    for (int s = 0; s < 2 * LINKSIM_FLOWS; s++) {
        linksim_end &e = sim->end[s];
        e = linksim_end{};
        e.sim = sim;
        e.side = s & 1;
        e.wake_at = UINT64_MAX;
        e.random.seed(cfg->seed ^ (0xabcdef00ull + (uint64_t)s));
    }
    return sim;
}

void linksim_free(linksim *sim)
{
    if (!sim)
        return;
    // The connections belong to the simulation once attached, so the caller must not release them.
    // They hold pointers into sim and therefore go before it.
    for (auto &e : sim->end)
        anl_release(e.conn);
    delete sim;
}

anl_conn *linksim_attach(linksim *sim, int side, anl_config *cfg, uint32_t conv, linksim_app_fn app, void *arg)
{
    return linksim_attach_flow(sim, 0, side & 1, cfg, conv, app, arg);
}

anl_conn *linksim_attach_flow(linksim *sim, int flow, int side, anl_config *cfg, uint32_t conv, linksim_app_fn app,
                              void *arg)
{
    if (flow < 0 || flow >= LINKSIM_FLOWS || side < 0 || side > 1)
        return nullptr;
    linksim_end *e = &sim->end[2 * flow + side];
    // Changes the caller's cfg: its random source is replaced by the seeded one. The end is passed
    // as user, by which both random_cb and out_cb find their way back.
    cfg->random = random_cb;
    e->conn = anl_create(conv, cfg, e);
    if (!e->conn)
        return nullptr;
    e->app = app;
    e->arg = arg;
    anl_setoutput(e->conn, out_cb);
    // Sets the connection's clock before rearm asks it for a time. The application is not called
    // here but at the first wake or arrival.
    anl_update(e->conn, clock_ms(sim));
    rearm(sim, e);
    return e->conn;
}

// The user pointer of an attached connection is its linksim_end, not the test's own argument; the
// connection's callbacks get at the latter through this.
void *linksim_user_arg(void *user) { return static_cast<linksim_end *>(user)->arg; }

// until_ms is a time since the start, not a duration, and events exactly at it still run. Returns
// 0 when stopped, with the remaining events kept for the next run, and 1 otherwise.
int linksim_run(linksim *sim, uint64_t until_ms)
{
    uint64_t until = until_ms * NS_PER_MS;
    sim->stopped = false;
    while (!sim->stopped && !sim->heap.empty()) {
        // Copied out before the pop, since the handlers push new events and may move the heap's
        // storage.
        event ev = sim->heap.front();
        if (ev.t > until)
            break;
        std::pop_heap(sim->heap.begin(), sim->heap.end(), later());
        sim->heap.pop_back();
        // The time is simply set to the event's, so nothing may be scheduled before the current
        // time, or the clock would run backwards.
        sim->now = ev.t;
        sim->st.events++;
        switch (ev.kind) {
        case EV_ARRIVE: on_arrive(sim, ev.side, ev.idx); break;
        case EV_WAKE: on_wake(sim, ev.side, ev.idx); break;
        case EV_CALL: sim->calls[ev.idx].fn(sim, sim->calls[ev.idx].arg); break;
        case EV_SETDIR: {
            auto &ch = sim->dir_changes[ev.idx];
            // Applies to datagrams sent from now on; those in flight keep the arrival time they
            // were given.
            sim->cfg.dir[ch.first] = ch.second;
            break;
        }
        }
    }
    if (sim->stopped)
        return 0;
    if (sim->now < until)
        sim->now = until; // idle until the end of the run
    return 1;
}

void linksim_stop(linksim *sim) { sim->stopped = true; }
uint64_t linksim_now_ns(const linksim *sim) { return sim->now; }
uint32_t linksim_clock(const linksim *sim) { return clock_ms(sim); }

// Copies the settings at once, so the caller's struct may go, and applies them when the event
// comes up.
void linksim_set_dir(linksim *sim, uint64_t at_ms, int dir, const linksim_dir *d)
{
    sim->dir_changes.emplace_back(dir & 1, *d);
    push(sim, at_ms * NS_PER_MS, EV_SETDIR, 0, (uint32_t)sim->dir_changes.size() - 1);
}

void linksim_blackout(linksim *sim, int dir, uint64_t from_ms, uint64_t to_ms)
{
    // Needs no event: sends and arrivals look the interval up by time.
    sim->blackouts.push_back(blackout{dir, from_ms * NS_PER_MS, to_ms * NS_PER_MS});
}

void linksim_at(linksim *sim, uint64_t at_ms, linksim_event_fn fn, void *arg)
{
    linksim_at_us(sim, at_ms * 1000, fn, arg);
}

void linksim_at_us(linksim *sim, uint64_t at_us, linksim_event_fn fn, void *arg)
{
    sim->calls.push_back(callback{fn, arg});
    push(sim, at_us * NS_PER_US, EV_CALL, 0, (uint32_t)sim->calls.size() - 1);
}

// Sends a hand-made datagram as if from that side of flow 0. It meets the same policing, queueing
// and loss as any other and arrives at the opposite side.
void linksim_inject(linksim *sim, int side, const uint8_t *data, int len) { link_send(sim, side & 1, data, len); }

void linksim_set_tap(linksim *sim, linksim_tap_fn fn, void *arg)
{
    sim->tap = fn;
    sim->tap_arg = arg;
}

// The probe is called only for datagrams that a direction with a rate accepts, and the wait it
// gets leaves out the datagram's own sending time.
void linksim_set_queue_probe(linksim *sim, linksim_queue_fn fn, void *arg)
{
    sim->qprobe = fn;
    sim->qprobe_arg = arg;
}

uint64_t linksim_hash(const linksim *sim) { return sim->hash; }
const linksim_stats *linksim_get_stats(const linksim *sim) { return &sim->st; }

// Side 0 opens one stream, remembered in *out across calls, and tops it up until queue_segs wait
// or a send is refused; a failed open is tried again at the next call. Side 1 reads up to four
// ready streams empty and discards the data, adding the byte count to got unless that is null.
void linksim_bulk(int side, anl_conn *c, anl_stream **out, int queue_segs, uint64_t *got)
{
    static uint8_t chunk[16384];
    static uint8_t buf[65536];
    if (side == 0) {
        if (!*out) {
            anl_stream_opt o;
            anl_stream_opt_default(&o, 0);
            o.tag = 1;
            o.stream_mode = 1;
            *out = anl_stream_open(c, &o, nullptr);
        }
        while (*out && anl_stream_waitsnd(*out) < queue_segs &&
               anl_stream_send(*out, chunk, sizeof chunk) == 0) {
        }
        return;
    }
    anl_stream *ready[4];
    int n = anl_readable(c, ready, 4);
    for (int i = 0; i < n && i < 4; i++) {
        int k;
        while ((k = anl_stream_recv(ready[i], buf, sizeof buf)) > 0)
            if (got)
                *got += (uint64_t)k;
    }
}
