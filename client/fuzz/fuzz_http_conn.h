// One connection's bytes through a loopback HTTP server of this process, whose loop the caller
// owns: the server's listener, its parse, its handler and its reply run as they do for a real
// client, one loop pass at a time on this thread.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loop.h"

namespace fuzz_http {

constexpr int IDLE_PASSES = 4000; // loop passes without a byte back before giving up (about 4 s)

// A loopback TCP port that nobody uses (bound once, then released).
inline uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 ||
        getsockname(fd, (sockaddr *)&sa, &len) != 0)
        abort();
    close(fd);
    return ntohs(sa.sin_port);
}

// A listening loopback socket for a server to own; its port in *port.
inline int listen_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (sockaddr *)&sa, &len) != 0)
        abort();
    *port = ntohs(sa.sin_port);
    return fd;
}

// Sends request on a new connection to port, closes the sending side, and pumps the loop until
// the server closes the connection: what it answered.
inline std::string exchange(qix_loop *loop, uint16_t port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || (connect(fd, (sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS))
        abort();
    size_t sent = 0;
    bool shut = false;
    std::string reply;
    for (int idle = 0; idle < IDLE_PASSES; idle++) {
        qix_loop_once(loop, 0);
        if (sent < request.size()) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
                sent = request.size(); // the server closed: its reply is read below
        }
        if (sent == request.size() && !shut) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, (size_t)n);
            idle = 0;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
            break;
        } else {
            pollfd pf{fd, POLLIN, 0};
            poll(&pf, 1, 1);
        }
    }
    close(fd);
    return reply;
}

inline void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// "$N" stands for the length of what follows the first blank line (the body, once the other
// stand-ins are replaced), so that a seed's Content-Length stays right.
inline void put_length(std::string &s)
{
    size_t blank = s.find("\r\n\r\n");
    size_t body = blank == std::string::npos ? s.size() : blank + 4;
    replace_all(s, "$N", std::to_string(s.size() - body));
}

// A reply is one HTTP/1.1 response with a status from 200 to 599, or nothing (the connection
// closed before a request was whole). Its status, or 0 for none.
inline int status_of(const std::string &reply)
{
    if (reply.empty())
        return 0;
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12)
        abort();
    int status = atoi(reply.c_str() + 9);
    if (status < 200 || status > 599)
        abort();
    return status;
}

} // namespace fuzz_http
