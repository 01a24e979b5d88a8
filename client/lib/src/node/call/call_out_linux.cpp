// Datagrams of the calls leave in batches: AnLiu's output callback queues them per thread, and
// the call layer sends the queue with one sendmmsg after each flush. A batch holds one socket;
// a datagram for another socket sends the batch first.
//
// Segmentation offload: a run of queued datagrams to one address whose lengths are all equal
// (the last may be shorter) leaves as one message with UDP_SEGMENT, so the kernel walks its
// send path once per run instead of once per datagram. The datagrams on the wire are the same.
// A socket whose route cannot segment (EIO, EINVAL) gets its rest one by one, and this thread
// stops trying.
//
// While the UDP send seam is set (qix_udp_set_out), each batch goes to it in place of sendmmsg,
// built the same way, and the rest after a failure to its single send.
//
// Sending thread: the kernel's send path (on loopback the receiver's input path too, run in the
// sender's context) costs about as much as everything else the loop does for bulk data. So a
// batch of SENDER_MIN datagrams or more is handed to a sending thread of the loop's thread (made
// at the first such batch) and the loop goes on filling another. The sender owns a batch from the
// hand-over until it has sent it, then returns it to the free list; the loop owns the one it
// fills. Batches leave in the order they were handed over, and a smaller batch is sent at once
// by the loop only while the sender has nothing queued, so no datagram overtakes another. With
// SENDER_RING batches queued the loop waits for one (the sender is the bottleneck then). Closing
// a socket (qix_sock_close) on the loop's thread first waits until the sender has sent what it
// holds for that socket, so that no datagram leaves from a descriptor that was closed and
// perhaps reused (other sockets, a forwarded connection's for one, close at once). A
// process forked from one with a sender sends every batch itself. The seam sends on the loop.
//
// Sealing by the sender: a transport that leaves sealing to its sender (anl_set_seal_by_sender)
// queues its datagrams unsealed (call_out_send_unsealed) with a copy of its keys; whoever sends
// the batch, the sending thread or the loop, seals them first, runs of one key side by side, and
// wipes the copies. The cipher then runs beside the loop too.
//
// Lent buffers: such a transport may build its datagram in a buffer lent by the thread
// (call_out_lend, one out at a time) instead of its own. Queued unsealed, the lent buffer changes
// places with the batch's slot, which becomes the next one to lend, so the datagram is not
// copied; a batch holds its slots by pointer for this. The lent buffer belongs to no batch while
// it is out, so the batches may be sent, handed over or filled by anyone meanwhile. Sent any other
// way (sealed first, or to the relay), it is copied as before and given back.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "crypto/crypto.h"
#include "node/call/call.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/thread_signals.h"

constexpr int BATCH_MAX = 64;
constexpr size_t BATCH_DGRAM_BYTES = 1500; // a call's datagram is at most its MTU
constexpr int GSO_SEGS_MAX = 64;           // the kernel's limit of segments per message
constexpr size_t GSO_BYTES_MAX = 65000;    // below the 65507 bytes of one IPv4 message
// After a refused segmented send, datagrams leave one by one for this long, then segmenting is
// tried again: the refusal may have been one socket's or one route's, not the system's.
constexpr int64_t GSO_RETRY_MS = 60000;
constexpr int SENDER_MIN = 4;  // batches at least this long go to the sending thread
constexpr int SENDER_RING = 16;// batches queued for it at most

namespace {

struct slot {
    uint8_t bytes[BATCH_DGRAM_BYTES];
};

struct batch {
    int fd = -1;
    int count = 0;   // datagrams queued
    int nmsgs = 0;   // messages built from them at the flush
    size_t len[BATCH_MAX];
    socklen_t tolen[BATCH_MAX];
    sockaddr_storage to[BATCH_MAX];
    std::unique_ptr<slot> data[BATCH_MAX]; // made at the first use
    iovec iov[BATCH_MAX];
    mmsghdr msgs[BATCH_MAX];
    int first[BATCH_MAX]; // the first datagram of each message
    alignas(cmsghdr) uint8_t ctl[BATCH_MAX][CMSG_SPACE(sizeof(uint16_t))];
    qix_log_ctx *log = nullptr; // where the sender's failure reports go (the loop thread's)
    // Datagrams queued unsealed: key_of[i] indexes keys (-1: sealed already). A copy of the
    // keys, wiped once the batch is sealed.
    int8_t key_of[BATCH_MAX];
    anl_seal_key keys[BATCH_MAX];
    int nkeys = 0;
    ~batch() { qix_wipe(keys, sizeof keys[0] * (size_t)nkeys); }
};

// Seals the datagrams queued unsealed, runs of one key together, and wipes the keys.
void seal_queued(batch *b)
{
    if (b->nkeys == 0)
        return;
    for (int i = 0; i < b->count;) {
        int k = b->key_of[i];
        if (k < 0) {
            i++;
            continue;
        }
        uint8_t *bufs[BATCH_MAX];
        uint32_t lens[BATCH_MAX];
        uint32_t n = 0;
        for (; i < b->count && b->key_of[i] == k; i++, n++) {
            bufs[n] = b->data[i]->bytes;
            lens[n] = (uint32_t)b->len[i];
        }
        anl_seal_many(&b->keys[k], n, bufs, lens);
    }
    qix_wipe(b->keys, sizeof b->keys[0] * (size_t)b->nkeys);
    b->nkeys = 0;
}

thread_local std::unique_ptr<batch> t_batch;
thread_local std::unique_ptr<slot> t_loan; // the buffer to lend, or the one lent
thread_local bool t_lent;
thread_local int64_t t_gso_retry_at; // monotonic ms; 0 while segmenting is allowed

batch *get_batch()
{
    if (!t_batch)
        t_batch.reset(new (std::nothrow) batch);
    return t_batch.get();
}

int is_loopback(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24 == 127;
    return sa->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
}

// A socket bound to a device (around a VPN) reaches loopback only through the single send,
// which lifts the binding for the moment. The answer is kept for a second per socket: one that
// is out of date costs a failed batch, whose datagrams then go one by one anyway.
constexpr int64_t BOUND_RECHECK_MS = 1000;
thread_local int t_bound_fd = -1, t_bound;
thread_local int64_t t_bound_at;

int device_bound(int fd)
{
    int64_t now = qix_mono_ms();
    if (fd == t_bound_fd && now - t_bound_at < BOUND_RECHECK_MS)
        return t_bound;
    int ifindex = 0;
    socklen_t len = sizeof ifindex;
    t_bound = getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, &len) == 0 && ifindex != 0;
    t_bound_fd = fd;
    t_bound_at = now;
    return t_bound;
}

// The rest after a failed message goes one by one, so that each failure is judged alone.
void send_each(batch *b, int from)
{
    for (int i = from; i < b->count; i++)
        qix_udp_send(b->fd, b->data[i]->bytes, b->len[i], reinterpret_cast<sockaddr *>(&b->to[i]));
}

// How many datagrams from i on can share one segmented message.
int run_length(const batch *b, int i, int gso)
{
    if (!gso)
        return 1;
    size_t seg = b->len[i], bytes = seg;
    int n = 1;
    while (i + n < b->count && n < GSO_SEGS_MAX && b->len[i + n - 1] == seg &&
           b->len[i + n] <= seg && bytes + b->len[i + n] <= GSO_BYTES_MAX &&
           call_addr_eq(reinterpret_cast<const sockaddr *>(&b->to[i]),
                        reinterpret_cast<const sockaddr *>(&b->to[i + n]))) {
        bytes += b->len[i + n];
        n++;
    }
    return n;
}

void build_messages(batch *b, int gso)
{
    b->nmsgs = 0;
    for (int i = 0; i < b->count;) {
        int n = run_length(b, i, gso);
        int m = b->nmsgs++;
        for (int k = i; k < i + n; k++)
            b->iov[k] = {b->data[k]->bytes, b->len[k]};
        msghdr &h = b->msgs[m].msg_hdr;
        h = {};
        h.msg_name = &b->to[i];
        h.msg_namelen = b->tolen[i];
        h.msg_iov = &b->iov[i];
        h.msg_iovlen = (size_t)n;
        if (n > 1) {
            h.msg_control = b->ctl[m];
            h.msg_controllen = sizeof b->ctl[m];
            cmsghdr *cm = CMSG_FIRSTHDR(&h);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t seg = (uint16_t)b->len[i];
            memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        }
        b->first[m] = i;
        i += n;
    }
}

// Sends the batch (out: the seam, or null for the socket) and empties it.
void send_batch(batch *b, const qix_udp_out *out)
{
    seal_queued(b);
    if (!out && is_loopback(reinterpret_cast<sockaddr *>(&b->to[0])) && device_bound(b->fd)) {
        send_each(b, 0);
        b->count = 0;
        return;
    }
    if (t_gso_retry_at && qix_mono_ms() >= t_gso_retry_at)
        t_gso_retry_at = 0;
    build_messages(b, t_gso_retry_at == 0);
    int done = 0;
    while (done < b->nmsgs) {
        unsigned left = (unsigned)(b->nmsgs - done);
        int n = out ? out->send_batch(b->fd, b->msgs + done, left, out->arg)
                    : sendmmsg(b->fd, b->msgs + done, left, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EIO || errno == EINVAL) && b->msgs[done].msg_hdr.msg_controllen)
                t_gso_retry_at = qix_mono_ms() + GSO_RETRY_MS;
            break;
        }
        done += n;
    }
    if (done < b->nmsgs)
        send_each(b, b->first[done]);
    b->count = 0;
}

std::atomic<bool> g_forked{false};

void note_fork() { g_forked.store(true); }

// The sending thread of one loop thread and the batches it is handed.
struct sender {
    std::mutex mu;
    std::condition_variable work; // the sender waits for a batch or the stop
    std::condition_variable done; // the loop waits for a free batch or for the queue to empty
    std::unique_ptr<batch> queue[SENDER_RING];
    int head = 0, queued = 0;     // queue[head], ... in hand-over order
    std::unique_ptr<batch> spare[SENDER_RING + 2]; // at most RING queued, one sent, one filled
    int spares = 0;
    bool sending = false;         // the sender holds a batch taken off the queue
    int sending_fd = -1;          // and its socket
    bool stop = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            while (!queued && !stop)
                work.wait(lk);
            if (!queued)
                return;
            std::unique_ptr<batch> b = std::move(queue[head]);
            head = (head + 1) % SENDER_RING;
            queued--;
            sending = true;
            sending_fd = b->fd;
            lk.unlock();
            qix_log_ctx *prev = qix_log_ctx_swap(b->log);
            send_batch(b.get(), nullptr);
            qix_log_ctx_swap(prev);
            lk.lock();
            sending = false;
            sending_fd = -1;
            spare[spares++] = std::move(b);
            done.notify_all();
        }
    }

    bool idle_locked() const { return !queued && !sending; }

    bool idle()
    {
        std::lock_guard<std::mutex> lk(mu);
        return idle_locked();
    }

    // Queues *cur and puts a free batch in its place; waits while the queue is full.
    void hand_over(std::unique_ptr<batch> &cur)
    {
        cur->log = qix_log_ctx_current();
        std::unique_lock<std::mutex> lk(mu);
        while (queued == SENDER_RING)
            done.wait(lk);
        queue[(head + queued) % SENDER_RING] = std::move(cur);
        queued++;
        if (spares)
            cur = std::move(spare[--spares]);
        lk.unlock();
        work.notify_one();
        if (!cur)
            cur.reset(new (std::nothrow) batch);
    }

    // 1 while the sender holds a batch for fd (any batch when fd is -1).
    bool holds_locked(int fd) const
    {
        if (fd < 0)
            return !idle_locked();
        if (sending && sending_fd == fd)
            return true;
        for (int i = 0; i < queued; i++)
            if (queue[(head + i) % SENDER_RING]->fd == fd)
                return true;
        return false;
    }

    // Waits until the sender holds nothing for fd (nothing at all when fd is -1).
    void drain(int fd)
    {
        std::unique_lock<std::mutex> lk(mu);
        while (holds_locked(fd))
            done.wait(lk);
    }

    ~sender()
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
        }
        work.notify_one();
        thread.join(); // after the queue is sent
    }
};

// Owns the loop thread's sender; in a forked child the thread does not exist, and the record is
// left as it is.
struct sender_slot {
    sender *s = nullptr;
    ~sender_slot()
    {
        if (s && !g_forked.load())
            delete s;
    }
};
thread_local sender_slot t_sender;

void drain_before_close(int fd)
{
    if (t_sender.s && !g_forked.load())
        t_sender.s->drain(fd);
}

sender *get_sender()
{
    if (t_sender.s || g_forked.load())
        return t_sender.s;
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(nullptr, nullptr, note_fork);
        qix_sock_set_close_hook(drain_before_close);
    });
    auto *s = new (std::nothrow) sender;
    if (!s)
        return nullptr;
    try {
        qix_signals_held held;
        s->thread = std::thread([s] { s->run(); });
    } catch (...) {
        delete s;
        return nullptr;
    }
    t_sender.s = s;
    return s;
}

} // namespace

void call_out_flush(void)
{
    batch *b = t_batch.get();
    if (!b || b->count == 0)
        return;
    const qix_udp_out *out = qix_udp_out_get(); // a test's, in place of the socket
    sender *s = out || g_forked.load() ? nullptr : t_sender.s;
    if (!out && !s && b->count >= SENDER_MIN)
        s = get_sender();
    if (s && (b->count >= SENDER_MIN || !s->idle())) {
        s->hand_over(t_batch);
        return;
    }
    send_batch(b, out);
}

void call_out_drain(void) { drain_before_close(-1); }

namespace {

bool is_lent(const uint8_t *data) { return t_lent && data == t_loan->bytes; }

// Queues the datagram as the last one of the thread's batch: its index, or -1 when it cannot be
// queued (no batch, or a length no batch holds); the batch may have been sent first. The lent
// buffer, when take allows it, becomes the batch's slot instead of being copied.
int enqueue(int fd, const uint8_t *data, size_t len, const sockaddr *to, bool take = false)
{
    batch *b = get_batch();
    socklen_t tolen = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!b || len > BATCH_DGRAM_BYTES || len == 0)
        return -1;
    if (b->count && (b->fd != fd || b->count == BATCH_MAX)) {
        call_out_flush(); // may hand b to the sender and put another in its place
        if (!(b = get_batch()))
            return -1;
    }
    int i = b->count;
    if (take && is_lent(data)) {
        b->data[i].swap(t_loan);
        t_lent = false;
    } else {
        if (!b->data[i] && !(b->data[i] = std::unique_ptr<slot>(new (std::nothrow) slot)))
            return -1;
        memcpy(b->data[i]->bytes, data, len);
    }
    b->count++;
    b->fd = fd;
    memset(&b->to[i], 0, sizeof b->to[i]);
    memcpy(&b->to[i], to, tolen);
    b->tolen[i] = tolen;
    b->len[i] = len;
    b->key_of[i] = -1;
    return i;
}

} // namespace

void call_out_send(int fd, const uint8_t *data, size_t len, const sockaddr *to)
{
    if (enqueue(fd, data, len, to) >= 0)
        return;
    call_out_flush();
    qix_udp_send(fd, data, len, to);
}

void call_out_send_unsealed(int fd, uint8_t *data, size_t len, const sockaddr *to,
                            const anl_seal_key *key)
{
    int i = enqueue(fd, data, len, to, true);
    if (i < 0) { // it cannot wait in a batch: sealed in place here and sent at once
        uint32_t n32 = (uint32_t)len;
        anl_seal_many(key, 1, &data, &n32);
        call_out_send(fd, data, len, to);
        return;
    }
    batch *b = t_batch.get();
    if (b->nkeys == 0 || memcmp(&b->keys[b->nkeys - 1], key, sizeof *key) != 0)
        b->keys[b->nkeys++] = *key;
    b->key_of[i] = (int8_t)(b->nkeys - 1);
}

uint8_t *call_out_lend(size_t size)
{
    if (t_lent || size > BATCH_DGRAM_BYTES)
        return nullptr;
    if (!t_loan && !(t_loan = std::unique_ptr<slot>(new (std::nothrow) slot)))
        return nullptr;
    t_lent = true;
    return t_loan->bytes;
}

void call_out_give_back(const uint8_t *buf)
{
    if (is_lent(buf))
        t_lent = false;
}
