// Datagrams of the calls arrive through a receiving thread: the mirror of the sending thread
// (call_out_linux.cpp). Opening a datagram (ChaCha20 and SipHash) is the largest part of what
// the loop does for bulk data of its own, so a socket that carries bulk data is read by a
// thread of its own, which opens each datagram of a call before the loop sees it.
//
// The keys: every transport that exists puts a copy of its receiving keys in a table kept under
// a lock (call_in_key_add, by the node and the connection number), with a generation number of
// its own, and takes it out when it is released (call_in_key_remove), both on the loop's
// thread. The receiving thread looks a datagram's connection number up once per run, copies the
// keys out under the lock, opens the run in place with the copy, and wipes the copy once the
// batch is opened. A datagram that is not a call's (a probe, signalling, the relay, a
// handshake), one whose number no key or more than one key holds, and one that did not open
// with the keys found is handed over as it was received, and the loop takes it as before.
//
// Hand-over: the thread reads with the batched reads (receive offload on, coalesced runs split
// by the loop as before) into one of a few batches and queues it; the loop, woken through an
// event descriptor, takes the batches in the order they were read and hands each datagram to
// the owner's input, with the generation of the keys it was opened with (0: as received). A
// datagram opened with keys that left the table before the loop took it (its call closed, its
// transport replaced) is dropped there and then, on the loop's thread, where keys leave the
// table: no datagram of a closed call reaches the owner, and no retired keys open anything
// later. Replay window, acknowledgements and everything else stateful stay on the loop.
//
// Ownership: the thread owns the socket's reads from call_in_start until call_in_stop, which
// the owner calls on the loop's thread before it closes the socket (also from inside its own
// input); it joins the thread and drops what was not handed over. The loop owns a batch from
// its hand-over until it has delivered it, then returns it to the free list; the thread owns
// the one it fills. With every batch queued the thread waits (the loop is the bottleneck then,
// and the socket's buffer takes the rest). A read error that breaks the socket ends the
// thread's reading and reaches the owner's failed callback after the datagrams read before it.
// A process forked from one with a receiving thread does not have it: there call_in_start
// reads nothing (the owner reads on the loop) and call_in_stop frees nothing it may share.
//
// The trial: the thread pays only where opening datagrams is what holds the loop back. Where
// the loop is behind for another reason, the hand-over (a second core's copy of every payload,
// the wakes, the switches) costs more than the thread takes off the loop, and the socket's
// datagrams are taken more slowly than without it. So an owner that starts the thread because
// its loop fell behind gives the rate at which the loop took the datagrams then
// (call_in_trial); the loop counts the datagrams the thread hands over, and once IN_TRIAL_MS
// have passed after a wake, the thread stays for the socket's life when that rate is at least
// IN_TRIAL_GAIN_PCT above the one before. Otherwise it is given up: it is stopped between two
// reads (all it read is queued by then), the loop delivers every queued batch in order, the
// event descriptors leave the loop and close, and the owner's trial callback reads the socket on
// the loop again, after the last datagram the thread read: nothing lost, nothing twice. The
// judging and the giving up happen on the loop after a wake's deliveries, never inside them.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include "crypto/crypto.h"
#include "node/call/call.h"
#include "node/call/call_in_gauge.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/thread_signals.h"

constexpr int IN_MSGS = 16;              // messages per read
constexpr size_t IN_MSG_BYTES = 65536;   // a datagram or a coalesced run of them
constexpr int IN_SEGS = 64;              // datagrams of one message opened (the kernel's most)
constexpr int IN_RING = 4;               // batches of a socket, queued or filled

constexpr int64_t IN_GAUGE_WINDOW_US = 100000; // a window of read passes lasts at least this
constexpr uint32_t IN_GAUGE_PASSES = 16;        // and holds at least this many passes
constexpr uint32_t IN_GAUGE_FULL_PCT = 75;      // of them full
constexpr int64_t IN_GAUGE_BUSY_PCT = 80;       // with the thread busy this much of the time
constexpr uint32_t IN_GAUGE_RUN = 3;            // windows behind in a row start the trial
constexpr int64_t IN_BACKOFF_FIRST_US = 10000000;  // judging nothing after a failed trial
constexpr int64_t IN_BACKOFF_MAX_US = 600000000;   // doubled by each further one up to this
// A trial lasts this long: thousands of batches at a bulk rate, many times the scheduler's slice
// and the senders' round trips, so the rate is the steady one; short enough that a thread that
// does not pay costs little.
constexpr int64_t IN_TRIAL_MS = 300;
constexpr uint64_t IN_TRIAL_GAIN_PCT = 10; // the thread stays when it takes this much more

// ---- the table of keys --------------------------------------------------------------------

namespace {

struct key_entry {
    const void *owner;
    uint32_t conv;
    uint64_t gen;
    anl_seal_key key;
};

std::mutex g_keys_mu;
std::vector<key_entry> g_keys; // short: the calls of the process that have a transport
uint64_t g_next_gen = 1;       // under g_keys_mu
std::atomic<uint64_t> g_removals{0}; // keys taken out so far

// The generation and a copy of the keys of the one transport of owner with conv: 1, or 0 when
// none or more than one holds it.
int key_find(const void *owner, uint32_t conv, uint64_t *gen, anl_seal_key *key)
{
    std::lock_guard<std::mutex> lk(g_keys_mu);
    const key_entry *found = nullptr;
    for (const key_entry &e : g_keys) {
        if (e.owner != owner || e.conv != conv)
            continue;
        if (found)
            return 0;
        found = &e;
    }
    if (!found)
        return 0;
    *gen = found->gen;
    *key = found->key;
    return 1;
}

bool key_live(uint64_t gen)
{
    std::lock_guard<std::mutex> lk(g_keys_mu);
    for (const key_entry &e : g_keys)
        if (e.gen == gen)
            return true;
    return false;
}

} // namespace

uint64_t call_in_key_add(const void *owner, uint32_t conv, const anl_conn *conn)
{
    key_entry e = {owner, conv, 0, {}};
    anl_open_key_get(conn, &e.key);
    uint64_t gen = 0;
    try {
        std::lock_guard<std::mutex> lk(g_keys_mu);
        e.gen = gen = g_next_gen++;
        g_keys.push_back(e);
    } catch (...) {
        gen = 0; // without memory the loop opens this transport's datagrams itself
    }
    qix_wipe(&e, sizeof e);
    return gen;
}

void call_in_key_remove(uint64_t gen)
{
    if (!gen)
        return;
    std::lock_guard<std::mutex> lk(g_keys_mu);
    for (size_t i = 0; i < g_keys.size(); i++) {
        if (g_keys[i].gen != gen)
            continue;
        qix_wipe(&g_keys[i], sizeof g_keys[i]);
        g_keys[i] = g_keys.back();
        qix_wipe(&g_keys.back(), sizeof g_keys.back());
        g_keys.pop_back();
        g_removals.fetch_add(1);
        return;
    }
}

// ---- batches ------------------------------------------------------------------------------

namespace {

struct in_batch {
    int n = 0;   // messages read
    int err = 0; // the read after them broke the socket (its error)
    size_t seg[IN_MSGS]; // a message's datagram size (0: dropped unread)
    uint64_t gen[IN_MSGS][IN_SEGS]; // the keys each datagram was opened with, 0: as received
    uint8_t data[IN_MSGS][IN_MSG_BYTES];
    sockaddr_storage from[IN_MSGS];
    iovec iov[IN_MSGS];
    mmsghdr msgs[IN_MSGS];
    alignas(cmsghdr) uint8_t ctl[IN_MSGS][CMSG_SPACE(sizeof(int))];

    void prepare()
    {
        n = err = 0;
        for (int i = 0; i < IN_MSGS; i++) {
            iov[i] = {data[i], sizeof data[i]};
            msghdr &h = msgs[i].msg_hdr;
            h = {};
            h.msg_name = &from[i];
            h.msg_namelen = sizeof from[i];
            h.msg_iov = &iov[i];
            h.msg_iovlen = 1;
            h.msg_control = ctl[i];
            h.msg_controllen = sizeof ctl[i];
        }
    }
};

// The keys of the runs of one batch, looked up once per connection number and wiped after.
struct key_cache {
    const void *owner;
    bool have = false, found = false;
    uint32_t conv = 0;
    uint64_t gen = 0;
    anl_seal_key key;
    explicit key_cache(const void *o) : owner(o) {}
    ~key_cache() { qix_wipe(&key, sizeof key); }

    const anl_seal_key *get(uint32_t c)
    {
        if (!have || c != conv) {
            have = true;
            conv = c;
            found = key_find(owner, c, &gen, &key) == 1;
        }
        return found ? &key : nullptr;
    }
};

// Opens the datagrams of message i that belong to a call, runs of one key together.
void open_message(in_batch *b, int i, key_cache *keys)
{
    const msghdr &h = b->msgs[i].msg_hdr;
    size_t len = b->msgs[i].msg_len, seg = node_udp_segment(&h, len);
    b->seg[i] = seg;
    if (!seg)
        return;
    uint8_t *bufs[IN_SEGS];
    uint32_t lens[IN_SEGS];
    uint8_t ok[IN_SEGS];
    int k = 0, nrun = 0; // the run waiting to be opened is datagrams k - nrun .. k - 1
    uint32_t run_conv = 0;
    uint64_t run_gen = 0;
    auto open_run = [&] {
        if (!nrun)
            return;
        anl_open_many(&keys->key, (uint32_t)nrun, bufs, lens, ok);
        for (int j = 0; j < nrun; j++)
            b->gen[i][k - nrun + j] = ok[j] ? run_gen : 0;
        nrun = 0;
    };
    for (size_t off = 0; off < len && k < IN_SEGS; off += seg, k++) {
        uint8_t *d = b->data[i] + off;
        size_t l = len - off < seg ? len - off : seg;
        uint32_t conv;
        b->gen[i][k] = 0;
        if (anl_peek_conv(d, (long)l, &conv) != 0) {
            open_run();
            continue;
        }
        if (nrun && conv != run_conv)
            open_run(); // before the cache takes another connection's keys
        if (!keys->get(conv)) {
            open_run();
            continue;
        }
        run_conv = conv;
        run_gen = keys->gen;
        bufs[nrun] = d;
        lens[nrun++] = (uint32_t)l;
    }
    open_run();
}

std::atomic<bool> g_forked{false};
std::atomic<bool> g_at_once{false};

void note_fork() { g_forked.store(true); }

} // namespace

// ---- whether a receiving thread pays (call_in_gauge.h) -------------------------------------

// A new window starting at the pass seen at wall_us; the back-off stays.
static void gauge_restart(call_in_gauge *g, int64_t wall_us, int64_t cpu_us)
{
    g->wall0_us = wall_us ? wall_us : 1;
    g->cpu0_us = cpu_us;
    g->passes = g->full = 0;
    g->dgrams = 0;
}

bool call_in_gauge_judge(call_in_gauge *g, bool full, uint32_t dgrams, int64_t wall_us,
                         int64_t cpu_us, uint64_t *rate)
{
    *rate = 0;
    if (g->quiet0_us) {
        if (wall_us < g->quiet0_us)
            g->quiet0_us = wall_us ? wall_us : 1; // a clock gone back ends no back-off early
        if (wall_us - g->quiet0_us < g->backoff_us) {
            g->wall0_us = 0; // a window starts after the back-off
            return false;
        }
        g->quiet0_us = 0;
    }
    if (!g->wall0_us || wall_us < g->wall0_us || cpu_us < g->cpu0_us) {
        if (g->wall0_us) { // a clock gone back: no run goes on across it
            g->behind_run = 0;
            g->run_rate = 0;
        }
        gauge_restart(g, wall_us, cpu_us);
        return false;
    }
    g->passes++;
    g->full += full;
    g->dgrams += dgrams;
    int64_t span = wall_us - g->wall0_us;
    if (span < IN_GAUGE_WINDOW_US || g->passes < IN_GAUGE_PASSES)
        return false;
    bool behind = (uint64_t)g->full * 100 >= (uint64_t)g->passes * IN_GAUGE_FULL_PCT &&
                  (cpu_us - g->cpu0_us) * 100 >= span * IN_GAUGE_BUSY_PCT;
    uint64_t window_rate = (uint64_t)((unsigned __int128)g->dgrams * 1000000 / (uint64_t)span);
    gauge_restart(g, wall_us, cpu_us);
    if (!behind) {
        g->behind_run = 0;
        g->run_rate = 0;
        return false;
    }
    g->run_rate = window_rate > g->run_rate ? window_rate : g->run_rate;
    if (++g->behind_run < IN_GAUGE_RUN)
        return false;
    *rate = g->run_rate;
    g->behind_run = 0;
    g->run_rate = 0;
    return true;
}

void call_in_gauge_trial_at(call_in_gauge *g, bool paid, int64_t wall_us)
{
    g->wall0_us = 0;
    g->behind_run = 0;
    g->run_rate = 0;
    if (paid) {
        g->quiet0_us = g->backoff_us = 0;
        return;
    }
    g->backoff_us = g->backoff_us ? g->backoff_us * 2 : IN_BACKOFF_FIRST_US;
    if (g->backoff_us > IN_BACKOFF_MAX_US)
        g->backoff_us = IN_BACKOFF_MAX_US;
    g->quiet0_us = wall_us ? wall_us : 1;
}

static int64_t clock_us(clockid_t id)
{
    timespec ts;
    if (clock_gettime(id, &ts) != 0)
        return 0;
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool call_in_gauge_needs_cpu(const call_in_gauge *g, int64_t wall_us)
{
    if (g->quiet0_us) // in the back-off nothing is judged; after it a window starts
        return wall_us >= g->quiet0_us && wall_us - g->quiet0_us >= g->backoff_us;
    if (!g->wall0_us || wall_us < g->wall0_us)
        return true;
    return wall_us - g->wall0_us >= IN_GAUGE_WINDOW_US && g->passes + 1 >= IN_GAUGE_PASSES;
}

bool call_in_gauge_pass(call_in_gauge *g, bool full, uint32_t dgrams, uint64_t *rate)
{
    int64_t wall = clock_us(CLOCK_MONOTONIC);
    int64_t cpu = call_in_gauge_needs_cpu(g, wall) ? clock_us(CLOCK_THREAD_CPUTIME_ID) : g->cpu0_us;
    return call_in_gauge_judge(g, full, dgrams, wall, cpu, rate);
}

void call_in_gauge_trial(call_in_gauge *g, bool paid)
{
    call_in_gauge_trial_at(g, paid, clock_us(CLOCK_MONOTONIC));
}

// ---- the trial ----------------------------------------------------------------------------

call_in_verdict call_in_trial_verdict(uint64_t rate_before, uint64_t dgrams, int64_t elapsed_ms)
{
    if (elapsed_ms < IN_TRIAL_MS)
        return CALL_IN_TRIAL_PENDING;
    // dgrams / elapsed against rate_before * (100 + IN_TRIAL_GAIN_PCT) / 100, in integers.
    unsigned __int128 with = (unsigned __int128)dgrams * 1000 * 100;
    unsigned __int128 want = (unsigned __int128)rate_before * (100 + IN_TRIAL_GAIN_PCT) * (uint64_t)elapsed_ms;
    return with >= want ? CALL_IN_TRIAL_PAYS : CALL_IN_TRIAL_FAILS;
}

// ---- the receiver -------------------------------------------------------------------------

struct call_in {
    qix_loop *loop;
    int fd;
    const void *owner;
    call_in_ops ops;
    void *arg;
    int wake_fd = -1; // the thread wakes the loop
    int stop_fd = -1; // the loop stops the thread
    qix_log_ctx *log = nullptr;

    std::mutex mu;
    std::condition_variable room; // the thread waits for a free batch
    std::unique_ptr<in_batch> queue[IN_RING];
    int head = 0, queued = 0;
    std::unique_ptr<in_batch> spare[IN_RING];
    int spares = 0, made = 0;
    bool signalled = false; // the wake descriptor holds a wake the loop has not answered
    bool stop = false;
    std::thread thread;

    // The loop's side.
    bool delivering = false; // inside the owner's input
    bool stopped = false;    // call_in_stop ran (from inside the input: freed when it returns)
    bool broken = false;     // the thread ended at a read that broke the socket
    // The trial: the loop's rate before (datagrams per second), 0: none or judged; its start
    // (monotonic ms) and the datagrams delivered since.
    uint64_t trial_before = 0;
    int64_t trial0_ms = 0;
    uint64_t trial_dgrams = 0;

    // The thread's side: a free batch, or null once stopped.
    in_batch *take_free(std::unique_ptr<in_batch> &out)
    {
        std::unique_lock<std::mutex> lk(mu);
        while (!stop && !spares && made == IN_RING)
            room.wait(lk);
        if (stop)
            return nullptr;
        if (spares) {
            out = std::move(spare[--spares]);
        } else {
            made++;
            lk.unlock();
            out.reset(new (std::nothrow) in_batch);
            lk.lock();
            if (!out) { // the batches made so far must do
                made--;
                while (!stop && !spares)
                    room.wait(lk);
                if (stop)
                    return nullptr;
                out = std::move(spare[--spares]);
            }
        }
        return out.get();
    }

    void hand_over(std::unique_ptr<in_batch> &b)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            queue[(head + queued) % IN_RING] = std::move(b);
            queued++;
            if (!signalled)
                wake = signalled = true;
        }
        if (wake) {
            uint64_t one = 1;
            ssize_t w = write(wake_fd, &one, sizeof one);
            (void)w; // a full counter still wakes the loop
        }
    }

    // Waits until the socket is readable: 1, or 0 when stopped.
    bool wait_readable()
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            int r = poll(p, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || (p[1].revents & POLLIN))
                return false;
            if (p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))
                return true;
        }
    }

    void run()
    {
        qix_log_ctx_swap(log);
        for (;;) {
            std::unique_ptr<in_batch> owned;
            in_batch *b = take_free(owned);
            if (!b)
                return;
            b->prepare();
            int n;
            for (;;) {
                n = recvmmsg(fd, b->msgs, IN_MSGS, MSG_DONTWAIT, nullptr);
                if (n > 0)
                    break;
                int code = n < 0 ? errno : EAGAIN;
                if (n < 0 && qix_sock_broken_code(code)) {
                    b->err = code; // handed over after what was read before
                    hand_over(owned);
                    return;
                }
                if (!wait_readable()) { // also after a harmless error, which the read cleared
                    std::lock_guard<std::mutex> lk(mu);
                    spare[spares++] = std::move(owned);
                    return;
                }
            }
            b->n = n;
            key_cache keys(owner);
            for (int i = 0; i < n; i++)
                open_message(b, i, &keys);
            hand_over(owned);
        }
    }

    // Delivers one batch on the loop: false when the receiver was stopped from inside.
    bool deliver(in_batch *b)
    {
        // The last generations checked, valid while no keys left the table since.
        uint64_t live_gen = 0, dead_gen = 0, removals = 0;
        for (int i = 0; i < b->n; i++) {
            size_t len = b->msgs[i].msg_len, seg = b->seg[i];
            if (!seg)
                continue;
            const auto *from = reinterpret_cast<const sockaddr *>(&b->from[i]);
            int k = 0;
            trial_dgrams += (len + seg - 1) / seg;
            for (size_t off = 0; off < len; off += seg, k++) {
                uint64_t gen = k < IN_SEGS ? b->gen[i][k] : 0;
                if (gen && g_removals.load() != removals) { // a call closed meanwhile
                    removals = g_removals.load();
                    live_gen = dead_gen = 0;
                }
                if (gen && gen != live_gen) {
                    if (gen == dead_gen)
                        continue;
                    if (!key_live(gen)) {
                        dead_gen = gen;
                        continue;
                    }
                    live_gen = gen;
                }
                size_t l = len - off < seg ? len - off : seg;
                ops.input(arg, fd, b->data[i] + off, l, from, gen);
                if (stopped)
                    return false;
            }
        }
        if (b->err) {
            broken = true;
            trial_before = 0; // no thread left to judge
            ops.failed(arg, fd, b->err);
            return !stopped;
        }
        return true;
    }

    void take_all()
    {
        uint64_t v;
        ssize_t r = read(wake_fd, &v, sizeof v);
        (void)r;
        delivering = true;
        for (int taken = 0; taken < IN_RING; taken++) { // then other sockets get their turn
            std::unique_ptr<in_batch> b;
            {
                std::lock_guard<std::mutex> lk(mu);
                if (!queued)
                    break;
                b = std::move(queue[head]);
                head = (head + 1) % IN_RING;
                queued--;
            }
            bool go_on = deliver(b.get());
            {
                std::lock_guard<std::mutex> lk(mu);
                spare[spares++] = std::move(b);
            }
            room.notify_one();
            if (!go_on)
                break;
        }
        if (!stopped && ops.done)
            ops.done(arg);
        delivering = false;
        if (stopped)
            return;
        bool again = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (queued)
                again = true;
            else
                signalled = false;
        }
        if (again) {
            uint64_t one = 1;
            ssize_t w = write(wake_fd, &one, sizeof one);
            (void)w;
        }
    }

    // After a wake: the trial judged once its time has passed (the receiver may be freed here).
    void judge_trial()
    {
        if (!trial_before || stopped || g_forked.load())
            return;
        int64_t now = qix_mono_ms();
        if (now < trial0_ms) { // a clock gone back: the trial begins again
            trial0_ms = now;
            trial_dgrams = 0;
            return;
        }
        call_in_verdict v = call_in_trial_verdict(trial_before, trial_dgrams, now - trial0_ms);
        if (v == CALL_IN_TRIAL_PENDING)
            return;
        trial_before = 0;
        if (v == CALL_IN_TRIAL_FAILS) {
            give_up();
            return;
        }
        delivering = true; // call_in_stop from inside frees nothing under our feet
        ops.trial(arg, fd, true);
        delivering = false;
        if (stopped)
            delete this;
    }

    // The thread stops between reads, everything it read is delivered in order, and the owner
    // reads the socket again; then the receiver is freed.
    void give_up()
    {
        end_thread();
        delivering = true;
        while (queued && !stopped) { // the thread has ended: the queue is the loop's alone
            std::unique_ptr<in_batch> b = std::move(queue[head]);
            head = (head + 1) % IN_RING;
            queued--;
            deliver(b.get());
        }
        if (!stopped && ops.done)
            ops.done(arg);
        if (!stopped) {
            close_fds();
            stopped = true; // call_in_stop from inside the callback does nothing
            ops.trial(arg, fd, false);
        }
        delivering = false;
        delete this;
    }

    void close_fds()
    {
        if (wake_fd >= 0) {
            qix_loop_del(loop, wake_fd);
            close(wake_fd);
        }
        if (stop_fd >= 0)
            close(stop_fd);
        wake_fd = stop_fd = -1;
    }

    void end_thread()
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
        }
        room.notify_one();
        uint64_t one = 1;
        ssize_t w = write(stop_fd, &one, sizeof one);
        (void)w;
        if (thread.joinable())
            thread.join();
    }
};

static void wake_cb(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)fd;
    (void)events;
    auto *r = static_cast<call_in *>(arg);
    r->take_all();
    if (r->stopped)
        delete r;
    else
        r->judge_trial();
}

call_in *call_in_start(qix_loop *loop, int fd, const void *owner, const call_in_ops *ops, void *arg)
{
    if (g_forked.load() || !loop || fd < 0 || !ops || !ops->input || !ops->failed)
        return nullptr;
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, note_fork); });
    auto *r = new (std::nothrow) call_in;
    if (!r)
        return nullptr;
    r->loop = loop;
    r->fd = fd;
    r->owner = owner;
    r->ops = *ops;
    r->arg = arg;
    r->log = qix_log_ctx_current();
    r->spare[0].reset(new (std::nothrow) in_batch); // the thread always has one
    if (!r->spare[0]) {
        delete r;
        return nullptr;
    }
    r->spares = r->made = 1;
    r->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wake_fd < 0 || r->stop_fd < 0 ||
        qix_loop_add(loop, r->wake_fd, QIX_EV_READ, wake_cb, r) != 0) {
        if (r->wake_fd >= 0)
            close(r->wake_fd);
        if (r->stop_fd >= 0)
            close(r->stop_fd);
        delete r;
        return nullptr;
    }
    try {
        qix_signals_held held;
        r->thread = std::thread([r] { r->run(); });
    } catch (...) {
        r->close_fds();
        delete r;
        return nullptr;
    }
    return r;
}

void call_in_trial(call_in *r, uint64_t rate_before)
{
    if (!r || !rate_before || !r->ops.trial || r->stopped || r->broken)
        return;
    r->trial_before = rate_before;
    r->trial0_ms = qix_mono_ms();
    r->trial_dgrams = 0;
}

void call_in_stop(call_in *r)
{
    if (!r || r->stopped)
        return;
    if (g_forked.load()) { // the thread does not exist here; its lock may be held for ever
        qix_loop_del(r->loop, r->wake_fd);
        return;
    }
    r->end_thread();
    r->close_fds();
    r->stopped = true;
    if (!r->delivering)
        delete r;
}

bool call_in_at_once(void) { return g_at_once.load(std::memory_order_relaxed); }

void call_in_set_at_once(bool on) { g_at_once.store(on); }
