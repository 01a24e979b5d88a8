// The tunnel's socket calls on Linux. errno is read here and nowhere else in the tunnel: reads
// and writes report "would block" or "failed", connects report the SOCKS5 reply their error
// stands for.
//
// Every socket of a sub-connection (an accepted client, a target) gets TCP keepalive, so that an
// end whose host or kernel let go of it is found dead once it stays silent (its kernel answers
// the first probe with a reset, or nothing answers at all), and a bound on the bytes queued in
// its kernel that are not sent yet: a target that never reads holds that much of this
// computer's memory at most, while a fast one is fed on every wake-up.
#include <cerrno>
#include <cstdlib>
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

constexpr int KEEPALIVE_IDLE_S = 120;  // silence before the first probe
constexpr int KEEPALIVE_INTVL_S = 30;  // between probes
constexpr int KEEPALIVE_COUNT = 4;     // unanswered probes before the end is dead
constexpr int NOTSENT_MAX_BYTES = 262144;

// The keepalive's silence and interval in seconds: QIX_TEST_KEEPALIVE_S when set (tests),
// else KEEPALIVE_IDLE_S.
static int keepalive_idle_s()
{
    const char *v = getenv("QIX_TEST_KEEPALIVE_S");
    long n = v && *v ? strtol(v, nullptr, 10) : 0;
    return n > 0 && n <= KEEPALIVE_IDLE_S ? (int)n : KEEPALIVE_IDLE_S;
}

static int set_int(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Not a TCP socket in some tests: each option that does not apply is harmless.
static void set_options(int fd)
{
    set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    int idle = keepalive_idle_s();
    set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
    set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, idle < KEEPALIVE_INTVL_S ? idle : KEEPALIVE_INTVL_S);
    set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT);
    set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, NOTSENT_MAX_BYTES);
}

int tsock_prepare(int fd)
{
    if (qix_set_nonblock(fd) < 0)
        return -1;
    set_options(fd);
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

const char *tsock_gone(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state != TCP_CLOSE)
        return nullptr;
    // Closed: by a reset or a keepalive that went unanswered (the socket holds the error), or
    // in order (both ends sent their end of stream; what is left to read still counts).
    int e = 0;
    len = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0 || e == 0)
        return nullptr;
    return e == ETIMEDOUT ? "it stopped answering" : "it reset the connection";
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
    set_options(fd);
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
