// The tunnel's socket calls on Linux. errno is read here and nowhere else in the tunnel: reads
// and writes report "would block" or "failed", connects report the SOCKS5 reply their error
// stands for.
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

int qix_socks_rep_for_errno(int err)
{
    switch (err) {
    case 0:
        return QIX_SOCKS_OK;
    case ENETUNREACH:
        return QIX_SOCKS_NET_UNREACH;
    case EHOSTUNREACH:
        return QIX_SOCKS_HOST_UNREACH;
    case ECONNREFUSED:
        return QIX_SOCKS_REFUSED;
    case ETIMEDOUT:
        return QIX_SOCKS_TTL_EXPIRED;
    default:
        return QIX_SOCKS_FAILURE;
    }
}

static int set_nodelay(int fd)
{
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int tsock_prepare(int fd)
{
    if (qix_set_nonblock(fd) < 0)
        return -1;
    set_nodelay(fd); // not a TCP socket in some tests: harmless
    return 0;
}

int tsock_read(int fd, uint8_t *buf, size_t n)
{
    for (;;) {
        ssize_t r = recv(fd, buf, n, 0);
        if (r >= 0)
            return (int)r;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

int tsock_write(int fd, const uint8_t *b, size_t n)
{
    for (;;) {
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r >= 0)
            return (int)r;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -2;
    }
}

void tsock_shut_wr(int fd) { shutdown(fd, SHUT_WR); }

int tsock_peer_closed(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return 0;
    return ti.tcpi_state == TCP_CLOSE_WAIT || ti.tcpi_state == TCP_LAST_ACK ||
           ti.tcpi_state == TCP_CLOSE;
}

void tsock_close(int fd, int abort)
{
    if (fd < 0)
        return;
    if (abort)
        qix_sock_set_reset(fd);
    close(fd);
}

int tsock_connect(const sockaddr *sa, socklen_t len, int *rep)
{
    int fd = qix_socket(sa->sa_family, SOCK_STREAM, 0, 0);
    if (fd < 0) {
        *rep = qix_socks_rep_for_errno(errno);
        return -1;
    }
    set_nodelay(fd);
    int r;
    do
        r = connect(fd, sa, len);
    while (r < 0 && errno == EINTR);
    if (r == 0 || errno == EINPROGRESS)
        return fd;
    *rep = qix_socks_rep_for_errno(errno);
    close(fd);
    return -1;
}

int tsock_connect_result(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    return qix_socks_rep_for_errno(err);
}
