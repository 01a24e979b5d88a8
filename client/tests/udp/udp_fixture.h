// Loopback UDP endpoints for the forwarding tests: a bound socket, an echo service and a
// forward's listening socket, all driven by one event loop.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loop.h"

namespace udptest {

inline sockaddr_in lo(uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A non-blocking datagram socket on 127.0.0.1 with an ephemeral port; -1 (and port 0) on failure.
inline int udp_bound(uint16_t *port)
{
    *port = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = lo(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline int send_to(int fd, uint16_t port, const std::string &data)
{
    sockaddr_in a = lo(port);
    return (int)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// One datagram, or "" when none waits.
inline std::string recv_one(int fd, sockaddr_in *from = nullptr)
{
    char buf[65536];
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
    if (from)
        *from = a;
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// A loopback socket watched on the loop; each datagram goes to on_datagram.
class Socket {
  public:
    Socket(qix_loop *loop, std::function<void(Socket &, const std::string &, const sockaddr_in &)> cb)
        : loop_(loop), cb_(std::move(cb))
    {
        fd = udp_bound(&port);
        if (fd >= 0)
            qix_loop_add(loop_, fd, QIX_EV_READ, on_read, this);
    }
    ~Socket()
    {
        if (fd >= 0) {
            qix_loop_del(loop_, fd);
            close(fd);
        }
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd = -1;
    uint16_t port = 0;
    int received = 0;

  private:
    static void on_read(qix_loop *, int fd, int, void *arg)
    {
        auto *s = static_cast<Socket *>(arg);
        for (;;) {
            sockaddr_in from;
            std::string d;
            char buf[65536];
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                return;
            d.assign(buf, (size_t)n);
            s->received++;
            s->cb_(*s, d, from);
        }
    }
    qix_loop *loop_;
    std::function<void(Socket &, const std::string &, const sockaddr_in &)> cb_;
};

// Sends every datagram back to its sender.
inline std::function<void(Socket &, const std::string &, const sockaddr_in &)> echo()
{
    return [](Socket &s, const std::string &d, const sockaddr_in &from) {
        sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    };
}

} // namespace udptest
