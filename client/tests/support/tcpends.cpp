// Loopback TCP endpoints for tunnel tests.
#include "tcpends.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loop.h"
#include "platform/sys.h"

namespace qixtest {

// Drives both ends of loopback TCP streams from one event loop, so a test can check that bytes
// cross a tunnel unchanged. Sender and checker compute the same pattern from a seed and a stream
// offset, so no payload has to be stored for comparison. An accepted socket goes through the
// factory to a StreamEnd, whose io() moves bytes and ends in watch(), which derives the next event
// mask from the state.
constexpr size_t CHUNK_BYTES = 65536;
constexpr size_t ECHO_HOLD_BYTES = 262144; // an echo end stops reading while this much waits

// Each step (addition, xor-shift, odd multiplication) can be inverted, so different inputs give
// different words.
static uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

void pattern_fill(uint32_t seed, uint64_t off, uint8_t *buf, size_t n)
{
    // Works at any offset, so chunks need not be aligned: off 13 with n 5 takes bytes 5 to 7 of
    // word 1, then bytes 0 and 1 of word 2.
    for (size_t i = 0; i < n;) {
        uint64_t pos = off + i;
        uint64_t word = mix(((uint64_t)seed << 40) ^ (pos / 8));
        for (uint64_t b = pos % 8; b < 8 && i < n; b++, i++)
            buf[i] = (uint8_t)(word >> (8 * b));
    }
}

int tcp_listen_loopback(uint16_t *port, int backlog)
{
    int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then overwrites a with the port it chose.
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, backlog) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int tcp_connect_loopback(uint16_t port, int rcvbuf)
{
    int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 1);
    if (fd < 0)
        return -1;
    // Set before connect because TCP settles its window scale in the handshake.
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Non-blocking mode comes after connect, since a connect in progress would return -1 and count
    // as a failure here.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || qix_set_nonblock(fd) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- StreamEnd ----------------------------------------------------------------------------------

StreamEnd::StreamEnd(qix_loop *l, int f, bool e, uint32_t so, uint64_t total, uint32_t si, bool shut_after)
    : loop(l), fd(f), echo(e), seed_out(so), seed_in(si), send_total(total), shut_after_send(shut_after)
{
    qix_set_nonblock(fd);
    watch();
}

// The loop must outlive this object while it is registered; the descriptor leaves the loop before
// its number can be reused.
StreamEnd::~StreamEnd()
{
    if (mask_)
        qix_loop_del(loop, fd);
    if (fd >= 0)
        close(fd);
}

void StreamEnd::set_reading(bool on)
{
    reading = on;
    watch();
}

void StreamEnd::watch()
{
    uint32_t want = 0;
    // Bounds the unsent echo bytes: one more read can start at 262143, so at most 327679 wait.
    if (reading && !eof && !failed && pending.size() - pend_off < ECHO_HOLD_BYTES)
        want |= QIX_EV_READ;
    // Write interest outlasts the last byte while a shutdown is due, because io() does the
    // shutdown in its write branch.
    bool more = echo ? pending.size() > pend_off || (eof && !shut) : sent < send_total || (shut_after_send && !shut);
    if (more && !failed)
        want |= QIX_EV_WRITE;
    if (want == mask_)
        return;
    // A zero mask means the descriptor is not in the loop at all.
    if (mask_ == 0)
        qix_loop_add(loop, fd, (int)want, on_io, this);
    else if (want == 0)
        qix_loop_del(loop, fd);
    else
        qix_loop_mod(loop, fd, (int)want);
    mask_ = want;
}

void StreamEnd::on_io(qix_loop *, int, int events, void *arg) { static_cast<StreamEnd *>(arg)->io(events); }

void StreamEnd::io(int events)
{
    uint8_t buf[CHUNK_BYTES];
    if ((events & (QIX_EV_READ | QIX_EV_ERROR)) && reading && !eof) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0) {
            eof = true;
        } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            failed = true;
        } else if (r > 0) {
            if (echo) {
                pending.insert(pending.end(), buf, buf + r);
            } else {
                uint8_t want[CHUNK_BYTES];
                // received still holds the offset of this chunk's first byte; it advances only
                // after the check.
                pattern_fill(seed_in, received, want, (size_t)r);
                if (memcmp(want, buf, (size_t)r) != 0)
                    mismatch = true;
            }
            received += (uint64_t)r;
        }
    }
    if (events & (QIX_EV_WRITE | QIX_EV_ERROR)) {
        if (echo && pending.size() > pend_off) {
            ssize_t w = send(fd, pending.data() + pend_off, pending.size() - pend_off, MSG_NOSIGNAL);
            if (w > 0) {
                pend_off += (size_t)w;
                if (pend_off == pending.size()) {
                    pending.clear();
                    pend_off = 0;
                }
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                failed = true;
        } else if (!echo && sent < send_total) {
            size_t n = send_total - sent < CHUNK_BYTES ? (size_t)(send_total - sent) : CHUNK_BYTES;
            // Refilled from sent each time, so after a partial send the next call resumes at the
            // first unsent byte.
            pattern_fill(seed_out, sent, buf, n);
            ssize_t w = send(fd, buf, n, MSG_NOSIGNAL);
            if (w > 0)
                sent += (uint64_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                failed = true;
        }
        bool all_out = echo ? pending.size() == pend_off && eof : sent == send_total && shut_after_send;
        if (all_out && !shut && !failed) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
    }
    watch();
}

// ---- TcpServer ----------------------------------------------------------------------------------

TcpServer::TcpServer(qix_loop *l, std::function<std::unique_ptr<StreamEnd>(int fd)> m) : loop(l), make(std::move(m))
{
    fd = tcp_listen_loopback(&port);
    if (fd >= 0)
        qix_loop_add(loop, fd, QIX_EV_READ, on_accept, this);
}

TcpServer::~TcpServer()
{
    // The ends go first, each taking itself out of the loop.
    conns.clear();
    if (fd >= 0) {
        qix_loop_del(loop, fd);
        close(fd);
    }
}

void TcpServer::on_accept(qix_loop *, int, int, void *arg)
{
    TcpServer *s = static_cast<TcpServer *>(arg);
    // Drains the backlog until qix_accept returns a negative value; make() receives each
    // descriptor.
    for (;;) {
        int c = qix_accept(s->fd);
        if (c < 0)
            return;
        s->conns.push_back(s->make(c));
    }
}

} // namespace qixtest
