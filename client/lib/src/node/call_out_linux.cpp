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
// The sender: a loop thread that hands out a batch of at least SENDER_MIN_DGRAMS gives it to a
// helper thread of its own, which seals the datagrams queued unsealed (their connection's
// anl_seal_out) and sends them, while the loop goes on filling the next batch. Two batches per
// thread, one with the loop and one with the helper, so at most one is in flight; a smaller
// batch waits for that one and leaves from the loop itself, so the order on the wire is the
// order of queueing. A loop that finds the helper still busy seals its batch itself first. Sockets and connections named by a batch in flight must stay open:
// call_out_sync, before a socket is closed or a connection released, sends what is queued and
// waits until it has left.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <thread>

#include "anliu/anliu.h"
#include "node/call.h"
#include "platform/sys.h"

constexpr int BATCH_MAX = 64;
constexpr size_t BATCH_DGRAM_BYTES = 1500; // a call's datagram is at most its MTU
constexpr int GSO_SEGS_MAX = 64;           // the kernel's limit of segments per message
constexpr size_t GSO_BYTES_MAX = 65000;    // below the 65507 bytes of one IPv4 message
// After a refused segmented send, datagrams leave one by one for this long, then segmenting is
// tried again: the refusal may have been one socket's or one route's, not the system's.
constexpr int64_t GSO_RETRY_MS = 60000;
// Smaller batches (handshakes, acknowledgements, control) leave from the loop: a hand-over costs
// a wake-up that a few datagrams do not repay.
constexpr int SENDER_MIN_DGRAMS = 8;
// Polls of the hand-over before a side sleeps: some tens of microseconds, about the time a
// loop takes to fill the next batch while the traffic lasts.
constexpr int HANDOVER_POLLS = 1000;

namespace {

#if defined(__x86_64__) || defined(__i386__)
inline void cpu_relax() { __builtin_ia32_pause(); }
#else
inline void cpu_relax() {}
#endif

struct batch {
    int fd = -1;
    int count = 0;   // datagrams queued
    int nmsgs = 0;   // messages built from them at the flush
    size_t len[BATCH_MAX];
    socklen_t tolen[BATCH_MAX];
    sockaddr_storage to[BATCH_MAX];
    uint8_t data[BATCH_MAX][BATCH_DGRAM_BYTES];
    iovec iov[BATCH_MAX];
    mmsghdr msgs[BATCH_MAX];
    int first[BATCH_MAX]; // the first datagram of each message
    const anl_conn *seal[BATCH_MAX]; // the connection that seals the datagram; null: sealed
    int nseal = 0;                   // datagrams with a connection
    int64_t now = 0;                 // the loop's clock when the batch was handed out
    alignas(cmsghdr) uint8_t ctl[BATCH_MAX][CMSG_SPACE(sizeof(uint16_t))];
};

// What the sending of one loop thread's batches keeps; used by one thread at a time (the loop,
// or its helper while a batch is in flight).
struct send_state {
    int bound_fd = -1, bound = 0;
    int64_t bound_at = 0;
    int64_t gso_retry_at = 0; // monotonic ms; 0 while segmenting is allowed
};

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

int device_bound(send_state *st, int fd, int64_t now)
{
    if (fd == st->bound_fd && now - st->bound_at < BOUND_RECHECK_MS)
        return st->bound;
    int ifindex = 0;
    socklen_t len = sizeof ifindex;
    st->bound = getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, &len) == 0 && ifindex != 0;
    st->bound_fd = fd;
    st->bound_at = now;
    return st->bound;
}

// The rest after a failed message goes one by one, so that each failure is judged alone.
void send_each(batch *b, int from)
{
    for (int i = from; i < b->count; i++)
        qix_udp_send(b->fd, b->data[i], b->len[i], reinterpret_cast<sockaddr *>(&b->to[i]));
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
            b->iov[k] = {b->data[k], b->len[k]};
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


// Seals what the batch holds unsealed: runs of one connection together.
void seal_batch(batch *b)
{
    if (!b->nseal)
        return;
    uint8_t *buf[BATCH_MAX];
    uint32_t len[BATCH_MAX];
    for (int i = 0; i < b->count;) {
        const anl_conn *conn = b->seal[i];
        int n = 0;
        while (i + n < b->count && b->seal[i + n] == conn) {
            buf[n] = b->data[i + n];
            len[n] = (uint32_t)b->len[i + n];
            n++;
        }
        if (conn)
            anl_seal_out(conn, (size_t)n, buf, len);
        i += n;
    }
    b->nseal = 0;
}

void send_batch(send_state *st, batch *b)
{
    seal_batch(b);
    if (is_loopback(reinterpret_cast<sockaddr *>(&b->to[0])) && device_bound(st, b->fd, b->now)) {
        send_each(b, 0);
        b->count = 0;
        return;
    }
    if (st->gso_retry_at && b->now >= st->gso_retry_at)
        st->gso_retry_at = 0;
    build_messages(b, st->gso_retry_at == 0);
    int done = 0;
    while (done < b->nmsgs) {
        int n = sendmmsg(b->fd, b->msgs + done, (unsigned)(b->nmsgs - done), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EIO || errno == EINVAL) && b->msgs[done].msg_hdr.msg_controllen)
                st->gso_retry_at = b->now + GSO_RETRY_MS;
            break;
        }
        done += n;
    }
    if (done < b->nmsgs)
        send_each(b, b->first[done]);
    b->count = 0;
}

// One loop thread's output: the batch it fills, the spare, and the helper that sends a batch
// handed to it. The hand-over is one atomic pointer; each side polls it for a moment before it
// sleeps, and the other wakes it only when it sleeps (a futex wake per batch would cost about
// what sending a small batch does). The mutex only guards falling asleep.
struct outq {
    std::unique_ptr<batch> fill, spare;
    send_state st;
    std::atomic<batch *> job{nullptr}; // with the helper until it is sent
    std::atomic<bool> stop{false};
    std::atomic<bool> helper_sleeps{false}, loop_sleeps{false};
    std::mutex mu;
    std::condition_variable wake, done;
    std::thread helper;

    ~outq()
    {
        if (!helper.joinable())
            return;
        stop.store(true);
        rouse(wake);
        helper.join();
    }

    void rouse(std::condition_variable &cv)
    {
        { std::lock_guard<std::mutex> lock(mu); }
        cv.notify_one();
    }

    // Polls until ready() holds, then sleeps on cv with the sleeper flag raised.
    template <typename F> void await(F ready, std::atomic<bool> &sleeps, std::condition_variable &cv)
    {
        for (int i = 0; i < HANDOVER_POLLS; i++) {
            if (ready())
                return;
            cpu_relax();
        }
        std::unique_lock<std::mutex> lock(mu);
        sleeps.store(true);
        cv.wait(lock, ready);
        sleeps.store(false);
    }

    void run()
    {
        for (;;) {
            await([this] { return job.load() || stop.load(); }, helper_sleeps, wake);
            batch *b = job.load();
            if (!b)
                return;
            send_batch(&st, b);
            job.store(nullptr);
            if (loop_sleeps.load())
                rouse(done);
        }
    }

    // Returns once the batch in flight, if any, has left; its memory is the spare again.
    void wait() { await([this] { return job.load() == nullptr; }, loop_sleeps, done); }

    // Hands the filled batch to the helper (started on first use); false when no helper could
    // be started, and the batch stays.
    bool hand_over()
    {
        if (job.load()) // the helper is behind: seal here instead of waiting idle
            seal_batch(fill.get());
        wait();
        if (!spare)
            spare.reset(new (std::nothrow) batch);
        if (!spare)
            return false;
        if (!helper.joinable()) {
            try {
                helper = std::thread([this] { run(); });
            } catch (...) {
                return false;
            }
        }
        job.store(fill.get());
        fill.swap(spare);
        if (helper_sleeps.load())
            rouse(wake);
        return true;
    }
};

thread_local std::unique_ptr<outq> t_out;

batch *get_batch()
{
    if (!t_out)
        t_out.reset(new (std::nothrow) outq);
    if (t_out && !t_out->fill)
        t_out->fill.reset(new (std::nothrow) batch);
    return t_out ? t_out->fill.get() : nullptr;
}

void queue(int fd, const uint8_t *data, size_t len, const sockaddr *to, const anl_conn *seal)
{
    batch *b = get_batch();
    socklen_t tolen = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!b || len > BATCH_DGRAM_BYTES || len == 0) {
        call_out_sync();
        uint8_t one[BATCH_DGRAM_BYTES];
        if (seal && len <= sizeof one && len > 0) {
            memcpy(one, data, len);
            uint8_t *p = one;
            uint32_t l = (uint32_t)len;
            anl_seal_out(seal, 1, &p, &l);
            data = one;
        }
        qix_udp_send(fd, data, len, to);
        return;
    }
    if (b->count && (b->fd != fd || b->count == BATCH_MAX)) {
        call_out_flush();
        b = t_out->fill.get();
    }
    int i = b->count++;
    b->fd = fd;
    memcpy(b->data[i], data, len);
    memset(&b->to[i], 0, sizeof b->to[i]);
    memcpy(&b->to[i], to, tolen);
    b->tolen[i] = tolen;
    b->len[i] = len;
    b->seal[i] = seal;
    b->nseal += seal != nullptr;
}

} // namespace

void call_out_flush(void)
{
    outq *q = t_out.get();
    batch *b = q ? q->fill.get() : nullptr;
    if (!b || b->count == 0)
        return;
    b->now = qix_mono_ms(); // the helper reads no clock: tests drive it
    if (b->count >= SENDER_MIN_DGRAMS && q->hand_over())
        return;
    q->wait();
    send_batch(&q->st, b);
}

void call_out_sync(void)
{
    call_out_flush();
    if (t_out)
        t_out->wait();
}

void call_out_send(int fd, const uint8_t *data, size_t len, const sockaddr *to)
{
    queue(fd, data, len, to, nullptr);
}

void call_out_send_unsealed(int fd, const uint8_t *data, size_t len, const sockaddr *to,
                            const anl_conn *conn)
{
    queue(fd, data, len, to, conn);
}
