// Datagrams of the calls leave in batches: AnLiu's output callback queues them per thread, and
// the call layer sends the queue with one sendmmsg after each flush. A batch holds one socket;
// a datagram for another socket sends the batch first.
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

#include "node/call.h"
#include "platform/sys.h"

constexpr int BATCH_MAX = 64;
constexpr size_t BATCH_DGRAM_BYTES = 1500; // a call's datagram is at most its MTU

namespace {

struct batch {
    int fd = -1;
    int count = 0;
    mmsghdr msgs[BATCH_MAX];
    iovec iov[BATCH_MAX];
    sockaddr_storage to[BATCH_MAX];
    uint8_t data[BATCH_MAX][BATCH_DGRAM_BYTES];
};

thread_local std::unique_ptr<batch> t_batch;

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
// which lifts the binding for the moment.
int device_bound(int fd)
{
    int ifindex = 0;
    socklen_t len = sizeof ifindex;
    return getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, &len) == 0 && ifindex != 0;
}

// The rest after a failed datagram goes one by one, so that each failure is judged alone.
void send_each(batch *b, int from)
{
    for (int i = from; i < b->count; i++)
        qix_udp_send(b->fd, b->iov[i].iov_base, b->iov[i].iov_len,
                     reinterpret_cast<sockaddr *>(&b->to[i]));
}

} // namespace

void call_out_flush(void)
{
    batch *b = t_batch.get();
    if (!b || b->count == 0)
        return;
    int done = 0;
    if (is_loopback(reinterpret_cast<sockaddr *>(&b->to[0])) && device_bound(b->fd)) {
        send_each(b, 0);
        b->count = 0;
        return;
    }
    while (done < b->count) {
        int n = sendmmsg(b->fd, b->msgs + done, (unsigned)(b->count - done), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += n;
    }
    if (done < b->count)
        send_each(b, done);
    b->count = 0;
}

void call_out_send(int fd, const uint8_t *data, size_t len, const sockaddr *to)
{
    batch *b = get_batch();
    socklen_t tolen = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!b || len > BATCH_DGRAM_BYTES) {
        call_out_flush();
        qix_udp_send(fd, data, len, to);
        return;
    }
    if (b->count && (b->fd != fd || b->count == BATCH_MAX))
        call_out_flush();
    int i = b->count++;
    b->fd = fd;
    memcpy(b->data[i], data, len);
    memcpy(&b->to[i], to, tolen);
    b->iov[i] = {b->data[i], len};
    msghdr &h = b->msgs[i].msg_hdr;
    h = {};
    h.msg_name = &b->to[i];
    h.msg_namelen = tolen;
    h.msg_iov = &b->iov[i];
    h.msg_iovlen = 1;
}
