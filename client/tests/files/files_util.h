// Helpers of the file-sharing tests: a raw HTTP exchange (for targets no client would send) and
// a standalone file server ("qix files-serve --root") on a folder.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "../console/qix_proc.h"

namespace filestest {

// How long a test waits for what a daemon, a file server or a command is to do: a wait ends as
// soon as its condition holds, so only a failing test takes it whole.
constexpr int WAIT_MS = 60000;

struct Reply {
    int status = 0;
    std::string head, body;
    std::string header(const std::string &name) const
    {
        size_t p = head.find("\r\n" + name + ": ");
        if (p == std::string::npos)
            return "";
        p += name.size() + 4;
        return head.substr(p, head.find("\r\n", p) - p);
    }
};

// Sends request as it is to 127.0.0.1:port and reads the reply to its end (bounded).
inline Reply raw(int port, const std::string &request, int bound_ms = 10000)
{
    Reply r;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
        close(fd);
        return r;
    }
    std::string all;
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, bound_ms) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, (size_t)n);
    }
    close(fd);
    size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.status = atoi(all.c_str() + 9);
    r.head = all.substr(0, end + 2);
    r.body = all.substr(end + 4);
    return r;
}

inline Reply get(int port, const std::string &target, const std::string &extra = "",
                 const std::string &method = "GET")
{
    return raw(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\n" + extra + "\r\n");
}

// The port of a file-server log line "... on 127.0.0.1:PORT" in text after from; 0 when none.
inline int port_in(const std::string &text, size_t from = 0)
{
    size_t p = text.find(" on 127.0.0.1:", from);
    return p == std::string::npos ? 0 : atoi(text.c_str() + p + 14);
}

} // namespace filestest
