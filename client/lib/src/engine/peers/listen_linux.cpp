// Listening sockets of forwards: a TCP listener for L and D forwards, a bound UDP socket for UDP
// forwards. Address reuse is for TCP only: on UDP it would let two forwards share one port. An
// IPv6 socket says explicitly whether it takes IPv4 too (only the wildcard "::" does).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/peers/fwd.h"
#include "platform/sys.h"

namespace {

int set_int(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Only the wildcard (and an IPv4-mapped address, which cannot be bound v6-only) takes IPv4.
int v6_only(const sockaddr *sa)
{
    const in6_addr *a = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(a) || IN6_IS_ADDR_V4MAPPED(a) ? 0 : 1;
}

int fail(int fd, char *err, size_t err_size, int *in_use)
{
    int code = errno;
    if (in_use)
        *in_use = qix_sock_in_use();
    snprintf(err, err_size, "cannot listen: %s", qix_sock_strerror_code(code));
    qix_sock_close(fd);
    return -1;
}

} // namespace

int listen_on(const char *host, int port, int type, char *err, size_t err_size, int *in_use)
{
    if (in_use)
        *in_use = 0;
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (port < 0 || port > 65535 || getaddrinfo(host, service, &hints, &res) != 0 || !res) {
        snprintf(err, err_size, "bad bind address");
        return -1;
    }
    int fd = qix_socket(res->ai_family, type, 0, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        snprintf(err, err_size, "cannot listen: %s", qix_sock_strerror());
        return -1;
    }
    int bad = 0;
    if (type == SOCK_STREAM)
        bad |= set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (res->ai_family == AF_INET6)
        bad |= set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6_only(res->ai_addr));
    if (!bad)
        bad = bind(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (!bad && type == SOCK_STREAM)
        bad = listen(fd, QIX_LISTEN_BACKLOG);
    if (bad)
        return fail(fd, err, err_size, in_use);
    return fd;
}

int qix_sock_local_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return -1;
}
