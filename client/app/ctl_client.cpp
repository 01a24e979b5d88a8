// The control client: one blocking HTTP request to the running daemon, under one deadline for
// connecting, sending and reading the whole reply (the daemon closes after it). A connection
// that the daemon ends without a byte of reply (a full listener makes room by closing one whose
// request it has not read) is tried once more. Before the
// token goes out, the kernel's TCP table must show that the listener belongs to this user or to
// root.
#include "ctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "node/core/node.h"
#include "platform/sys.h"

constexpr size_t READ_PIECE_BYTES = 16384;
constexpr int OWNER_TRIES = 5;      // looks at the TCP table before giving up
constexpr int OWNER_RETRY_MS = 20;

// Waits until fd is ready for events or the deadline passes; 0, or -1.
static int wait_for(int fd, short events, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - qix_mono_ms();
        if (left <= 0)
            return -1;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left > 1000000 ? 1000000 : (int)left);
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

static int connect_by(int fd, const sockaddr_storage *ss, int64_t deadline)
{
    socklen_t len = ss->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (connect(fd, reinterpret_cast<const sockaddr *>(ss), len) == 0)
        return 0;
    if (!qix_sock_inprogress() || wait_for(fd, POLLOUT, deadline) != 0)
        return -1;
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
        return -1;
    return 0;
}

static int send_all(int fd, const char *data, size_t len, int64_t deadline)
{
    size_t off = 0;
    while (off < len) {
        ssize_t n = send(fd, data + off, len - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
        } else if (n < 0 && qix_sock_again()) {
            if (wait_for(fd, POLLOUT, deadline) != 0)
                return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

// Reads until the peer closes; 0, or -1 on an error or the deadline.
static int read_all(int fd, qix_out *reply, int64_t deadline)
{
    char *piece = static_cast<char *>(malloc(READ_PIECE_BYTES));
    if (!piece)
        return -1;
    int rc = -1;
    for (;;) {
        ssize_t n = recv(fd, piece, READ_PIECE_BYTES, 0);
        if (n == 0) {
            rc = reply->failed ? -1 : 0;
            break;
        }
        if (n > 0) {
            qix_out_write(reply, piece, (size_t)n);
            continue;
        }
        if (!qix_sock_again() || wait_for(fd, POLLIN, deadline) != 0)
            break;
    }
    qix_wipe(piece, READ_PIECE_BYTES);
    free(piece);
    return rc;
}

// 0 when the other end of the connected fd is a socket of this user or of root; else -1 with
// the reason in out.
static int listener_trusted(int fd, const char *address, qix_out *out)
{
    sockaddr_storage me, peer;
    socklen_t ml = sizeof me, pl = sizeof peer;
    long uid = -1;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) == 0) {
        for (int i = 0; i < OWNER_TRIES && uid < 0; i++) {
            if (i > 0)
                qix_sleep_ms(OWNER_RETRY_MS);
            uid = qix_tcp_owner(&peer, &me); // the listener's end: local is the daemon
        }
    }
    if (uid < 0) {
        qix_out_printf(out, "cannot tell who listens on %s (not in the kernel's TCP table): the "
                            "token was not sent\n", address);
        return -1;
    }
    if (uid == 0 || uid == (long)geteuid())
        return 0;
    passwd pw, *res = nullptr;
    char buf[2048];
    const char *name = getpwuid_r((uid_t)uid, &pw, buf, sizeof buf, &res) == 0 && res
                           ? pw.pw_name : "?";
    qix_out_printf(out, "%s is held by user %s (uid %ld), not by this user or root: the token "
                        "was not sent\n", address, name, uid);
    return -1;
}

// One attempt of qix_ctl_http. *evicted is set when the daemon ended the connection before
// the deadline without a byte of reply: a full listener closes a connection whose request it
// has not read, so the request did not reach a route.
static int attempt(const sockaddr_storage &ss, const char *address, const char *token,
                   const char *method, const char *path, const char *body, qix_out *out,
                   int64_t deadline, int *evicted)
{
    *evicted = 0;
    int fd = qix_socket(ss.ss_family, SOCK_STREAM, 0, 0);
    if (fd < 0) {
        qix_out_printf(out, "control: %s\n", qix_sock_strerror());
        return -2;
    }
    if (connect_by(fd, &ss, deadline) != 0) {
        qix_sock_close(fd);
        return -1;
    }
    if (listener_trusted(fd, address, out) != 0) {
        qix_sock_close(fd);
        return -2;
    }
    size_t blen = body ? strlen(body) : 0;
    qix_out req{};
    qix_out_printf(&req,
                   "%s %s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nContent-Type: "
                   "application/json\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                   method, path, address, token, blen);
    qix_out_write(&req, body, blen);
    int sent = req.failed ? -1 : send_all(fd, req.data, req.len, deadline);
    if (req.data)
        qix_wipe(req.data, req.len);
    qix_out_free(&req);
    if (sent != 0) {
        qix_sock_close(fd);
        qix_out_printf(out, "no answer from the running qix\n");
        *evicted = qix_mono_ms() < deadline;
        return -2;
    }
    qix_out reply{};
    int rc = read_all(fd, &reply, deadline);
    qix_sock_close(fd);
    *evicted = reply.len == 0 && !reply.failed && qix_mono_ms() < deadline;
    int status = -2;
    if (rc != 0) {
        qix_out_printf(out, "no answer from the running qix\n");
    } else {
        const char *blank = reply.data ? strstr(reply.data, "\r\n\r\n") : nullptr;
        int code = reply.data ? qix_http_status(reply.data) : -1;
        if (code < 100 || !blank) {
            qix_out_printf(out, "bad reply from the control address\n");
        } else {
            qix_out_write(out, blank + 4, reply.len - (size_t)(blank + 4 - reply.data));
            status = code;
        }
    }
    if (reply.data)
        qix_wipe(reply.data, reply.len);
    qix_out_free(&reply);
    return status;
}

int qix_ctl_http(const char *address, const char *token, const char *method, const char *path,
                 const char *body, qix_out *out, int timeout_ms)
{
    sockaddr_storage ss;
    if (qix_addr_parse(address, &ss) != 0) {
        qix_out_printf(out, "bad control address %s\n", address);
        return -2;
    }
    int64_t deadline = qix_mono_ms() + timeout_ms;
    qix_out first{};
    int evicted;
    int st = attempt(ss, address, token, method, path, body, &first, deadline, &evicted);
    if (st == -2 && evicted) { // once: the request was dropped unread
        qix_out again{};
        int st2 = attempt(ss, address, token, method, path, body, &again, deadline, &evicted);
        if (st2 >= 0) { // else the first failure tells more
            if (first.data)
                qix_wipe(first.data, first.len);
            qix_out_free(&first);
            first = again;
            again = qix_out{};
            st = st2;
        }
        qix_out_free(&again);
    }
    if (first.len)
        qix_out_write(out, first.data, first.len);
    if (first.data) // a reply may carry what the daemon keeps private
        qix_wipe(first.data, first.len);
    qix_out_free(&first);
    return st;
}
