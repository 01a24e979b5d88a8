// The control client sends its token only to a listener of its own user or of root: a listener
// of another user on the control address (IPv4, IPv6, or an IPv6 socket taking IPv4 clients)
// gets nothing, and the client says why. Needs root to run a listener as another user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ctl.h"
#include "platform/text.h"
#include "qix_proc.h"
#include "tcpends.h"

namespace ctl_owner_test {

namespace {

constexpr uid_t NOBODY = 65534;
const char TOKEN[] = "owner-test-token-0123456789abcdef";

// A listener in a child process running as uid; it reports how many bytes its one client sent
// before closing (or 1 s of silence).
class Listener {
  public:
    Listener(int family, const char *bind_ip, uid_t uid)
    {
        int ports[2];
        EXPECT_EQ(pipe(ports), 0);
        EXPECT_EQ(pipe(report_), 0);
        pid_ = fork();
        if (pid_ == 0)
            serve(family, bind_ip, uid, ports[1]);
        close(ports[1]);
        close(report_[1]);
        if (read(ports[0], &port_, sizeof port_) != (ssize_t)sizeof port_)
            port_ = 0;
        close(ports[0]);
    }
    ~Listener()
    {
        close(report_[0]);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // The bytes the client sent, or -1 when the child reported nothing.
    long received()
    {
        long n = -1;
        pollfd p{report_[0], POLLIN, 0};
        if (poll(&p, 1, 5000) == 1 && read(report_[0], &n, sizeof n) != (ssize_t)sizeof n)
            n = -1;
        return n;
    }

  private:
    [[noreturn]] void serve(int family, const char *bind_ip, uid_t uid, int port_out)
    {
        int port = 0;
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) {
            (void)!write(port_out, &port, sizeof port);
            _exit(2);
        }
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, bind_ip, &a->sin_addr);
            len = sizeof *a;
        } else {
            sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, bind_ip, &a->sin6_addr);
            int off = 0; // "::" takes IPv4 clients too
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            len = sizeof *a;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
            port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
        (void)!write(port_out, &port, sizeof port);
        long got = 0;
        pollfd p{fd, POLLIN, 0};
        int c = poll(&p, 1, 5000) == 1 ? accept(fd, nullptr, nullptr) : -1;
        for (;;) {
            pollfd q{c, POLLIN, 0};
            char buf[4096];
            ssize_t n;
            if (c < 0 || poll(&q, 1, 1000) != 1 || (n = recv(c, buf, sizeof buf, 0)) <= 0)
                break;
            got += n;
        }
        (void)!write(report_[1], &got, sizeof got);
        _exit(0);
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int report_[2] = {-1, -1};
};

struct Case {
    int family;
    const char *bind_ip;
    const char *connect_to; // address text before ":PORT"
};

const Case CASES[] = {
    {AF_INET, "127.0.0.1", "127.0.0.1"},
    {AF_INET6, "::1", "[::1]"},
    {AF_INET6, "::", "127.0.0.1"}, // listed in tcp6 in its v4-mapped form
};

TEST(CtlOwner, AListenerOfAnotherUserGetsNoToken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    for (const Case &c : CASES) {
        Listener l(c.family, c.bind_ip, NOBODY);
        ASSERT_GT(l.port(), 0) << c.bind_ip;
        std::string addr = std::string(c.connect_to) + ":" + std::to_string(l.port());
        qix_out out{};
        EXPECT_EQ(qix_ctl_http(addr.c_str(), TOKEN, "GET", "/v1/status", nullptr, &out, 3000), -2)
            << addr;
        std::string text = out.data ? out.data : "";
        qix_out_free(&out);
        EXPECT_NE(text.find(addr + " is held by user "), std::string::npos) << text;
        EXPECT_NE(text.find("(uid 65534), not by this user or root: the token was not sent\n"),
                  std::string::npos) << text;
        EXPECT_EQ(l.received(), 0) << addr;
    }
}

// The same listener run as the client's own user gets the request, token and all.
TEST(CtlOwner, AListenerOfTheSameUserGetsTheRequest)
{
    for (const Case &c : CASES) {
        Listener l(c.family, c.bind_ip, geteuid());
        ASSERT_GT(l.port(), 0) << c.bind_ip;
        std::string addr = std::string(c.connect_to) + ":" + std::to_string(l.port());
        qix_out out{};
        // The child closes without a reply once the request is in: a bad reply, but sent.
        EXPECT_EQ(qix_ctl_http(addr.c_str(), TOKEN, "GET", "/v1/status", nullptr, &out, 5000), -2);
        EXPECT_STREQ(out.data, "bad reply from the control address\n") << addr;
        qix_out_free(&out);
        EXPECT_GT(l.received(), (long)sizeof TOKEN) << addr;
    }
}

// "qix web" asks the daemon for the console's one-time code over the same checked connection:
// with --no-start too (which starts nothing and so asks nothing else first), a listener of
// another user on the control address gets nothing and no address is printed or opened.
TEST(CtlOwner, WebGivesNoAddressForAListenerOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    for (const char *start : {"--no-start"}) {
        Listener l(AF_INET, "127.0.0.1", NOBODY);
        ASSERT_GT(l.port(), 0);
        qixtest::TempDir dir;
        std::string addr = "127.0.0.1:" + std::to_string(l.port());
        contest::write_file(dir.file("qix.conf"), "control = " + addr + "\ncontrol_token = " +
                                                      dir.file("control.token") + "\n");
        contest::write_file(dir.file("control.token"), std::string(TOKEN) + "\n");
        chmod(dir.file("control.token").c_str(), 0600);
        std::vector<std::string> words = {"-c", dir.file("qix.conf"), "web", "--no-open", start};
        contest::Run r = contest::qix_run(dir.path(), words);
        EXPECT_EQ(r.status, 1) << start;
        EXPECT_EQ(r.out, "") << start;
        EXPECT_NE(r.err.find(addr + " is held by user "), std::string::npos) << r.err;
        EXPECT_EQ(l.received(), 0) << start;
    }
}

} // namespace

// A socket's remains after its side closed first (TIME_WAIT, whose uid the kernel reads as 0)
// name no owner: they must not pass for root's.
TEST(CtlOwner, AClosedSocketsRemainsNameNoOwner)
{
    uint16_t port = 0;
    int lfd = qixtest::tcp_listen_loopback(&port, 4);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    pollfd pf{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1);
    int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    sockaddr_storage server_end{}, client_end{};
    socklen_t sl = sizeof server_end, cl = sizeof client_end;
    getsockname(s, reinterpret_cast<sockaddr *>(&server_end), &sl);
    getsockname(c, reinterpret_cast<sockaddr *>(&client_end), &cl);
    EXPECT_EQ(qix_tcp_owner(&server_end, &client_end), (long)geteuid());
    close(s); // the accepted side ends first; once the client ends too, it lies in TIME_WAIT
    close(c);
    close(lfd);
    EXPECT_EQ(qix_tcp_owner(&server_end, &client_end), -1);
}

} // namespace ctl_owner_test
