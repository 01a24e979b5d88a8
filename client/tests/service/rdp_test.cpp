// The remote-desktop member of the status document, built in a network namespace of its own:
// absent while nothing listens on the remote-desktop port, "listen":"other" once a program
// other than the desktop service listens there (IPv4 or IPv6), and rebuilt at most every 5 s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/service.h"
#include "testutil.h"

namespace rdp_test {

namespace {

int listen_on(int family, uint16_t port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

// Runs body in a child process inside a new network namespace with its loopback up; what the
// body returns, or "SKIP" when no namespace can be made.
std::string in_netns(std::string (*body)())
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out = "SKIP";
        if (unshare(CLONE_NEWNET) == 0) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
            ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
            out = s >= 0 && ioctl(s, SIOCSIFFLAGS, &ifr) == 0 ? body() : "no loopback";
        }
        ssize_t n = write(p[1], out.data(), out.size());
        _exit(n == (ssize_t)out.size() ? 0 : 1);
    }
    close(p[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

std::string member()
{
    qix_out o{};
    app_rdp_json(nullptr, &o);
    std::string s(o.data ? o.data : "", o.len);
    qix_out_free(&o);
    return s;
}

// No systemd to ask about the desktop service: only the listeners count.
void no_bus() { setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }

// A listener that is not a remote-desktop server: the desktop is not enabled.
const char *OTHER = "\"rdp\":{\"enabled\":false,\"port\":3389,\"listen\":\"other\"";

TEST(ServiceRdp, AListenerOnThePortMakesTheMember)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    std::string none = in_netns([] {
        no_bus();
        return "[" + member() + "]";
    });
    if (none == "SKIP")
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(none, "[]");
    for (int family : {AF_INET, AF_INET6}) {
        static int fam;
        fam = family;
        std::string got = in_netns([] {
            no_bus();
            if (listen_on(fam, 3389) < 0)
                return std::string("cannot listen");
            return member();
        });
        EXPECT_EQ(got.rfind(OTHER, 0), 0u) << family << ": " << got;
        EXPECT_EQ(got.substr(got.size() - 2), "},") << got;
    }
    // Another port is not the desktop's.
    EXPECT_EQ(in_netns([] {
                  no_bus();
                  return listen_on(AF_INET, 3390) < 0 ? std::string("cannot listen")
                                                      : "[" + member() + "]";
              }),
              "[]");
}

TEST(ServiceRdp, RebuiltAtMostEveryFiveSeconds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    std::string got = in_netns([] {
        no_bus();
        qixtest::FakeClock clock;
        std::string before = member();
        if (listen_on(AF_INET, 3389) < 0)
            return std::string("cannot listen");
        clock.advance(5000);
        std::string cached = member();
        clock.advance(1);
        return before + "|" + cached + "|" + member();
    });
    if (got == "SKIP")
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(got.rfind("||" + std::string(OTHER), 0), 0u) << got;
}

} // namespace

} // namespace rdp_test
