// The HTTP server under a crowd of local clients that never finish their requests: a request
// has one deadline from its accept however slowly its bytes trickle in, and a full server makes
// room by closing the oldest unfinished request, so a proper request is always served. Time
// moves only through the fake clock.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "httpd.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "testutil.h"

namespace {

const qix_httpd_limits CONTROL_LIMITS = {32, 65536, 10000, 30000, 10000, 1};

// A server whose handler answers "ok" at once, except for "/wait", which it never answers.
class CrowdedServer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        http = qix_httpd_new(loop, &CONTROL_LIMITS, handle, this);
        ASSERT_NE(http, nullptr);
        int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0);
        ASSERT_EQ(listen(fd, 128), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        ASSERT_EQ(qix_httpd_add(http, fd, 0), 0);
    }
    void TearDown() override
    {
        for (int fd : clients)
            close(fd);
        qix_httpd_free(http);
        qix_loop_free(loop);
    }

    static void handle(void *arg, qix_http_conn *c, const qix_http_request *req)
    {
        CrowdedServer *s = static_cast<CrowdedServer *>(arg);
        if (std::string(req->target) == "/wait")
            s->waiting++;
        else
            qix_http_send(c, 200, "text/plain", nullptr, "ok", 2);
    }

    // A connected client, closed at the end of the test.
    int client()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        clients.push_back(fd);
        return fd;
    }
    void say(int fd, const std::string &text)
    {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    void pump(int passes = 10)
    {
        for (int i = 0; i < passes; i++)
            qix_loop_once(loop, 2);
    }
    // What the server sent before it closed, or "(open)" appended when it did not close within
    // the passes.
    std::string reply(int fd, int passes = 200)
    {
        std::string got;
        for (int i = 0; i < passes; i++) {
            qix_loop_once(loop, 2);
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                got.append(buf, (size_t)n);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return got;
        }
        return got + "(open)";
    }
    static std::string status_line(const std::string &r) { return r.substr(0, r.find("\r\n")); }

    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    qix_httpd *http = nullptr;
    int port = 0;
    int waiting = 0;
    std::vector<int> clients;
};

// A client that sends a byte every 3 s never completes its request: it is closed 10 s after its
// accept (plus at most one sweep), however long it keeps trickling.
TEST_F(CrowdedServer, ATricklingRequestEndsAtItsDeadlineFromTheAccept)
{
    int slow = client();
    pump();
    const std::string partial = "GET /x HTTP/1.1\r\nX: ";
    for (size_t i = 0; i < 3; i++) { // 0 s, 3 s, 6 s, 9 s: still open
        say(slow, partial.substr(i, 1));
        pump();
        clock.advance(3000);
        pump();
        ASSERT_EQ(qix_httpd_count(http), 1) << i;
    }
    say(slow, partial.substr(3, 1));
    clock.advance(3000); // 12 s after the accept, 3 s after its last byte
    pump();
    EXPECT_EQ(qix_httpd_count(http), 0);
    EXPECT_EQ(reply(slow, 5), "");
}

// 32 connections that say nothing, or a byte now and then, fill the server; a proper request
// still gets its answer, taking the place of the oldest of them. Filled up again, the server
// does the same for the next request, and the next.
TEST_F(CrowdedServer, AFullServerServesAProperRequestByClosingTheOldestUnfinished)
{
    std::vector<int> idle;
    auto add_idle = [&] {
        idle.push_back(client());
        pump(2);
        if (idle.size() % 2)
            say(idle.back(), "G"); // half of them have begun a request
        pump(2);
    };
    for (int i = 0; i < 32; i++)
        add_idle();
    ASSERT_EQ(qix_httpd_count(http), 32);
    for (size_t k = 0; k < 3; k++) {
        if (k > 0)
            add_idle(); // the answered one left a place: fill it
        ASSERT_EQ(qix_httpd_count(http), 32);
        int fd = client();
        say(fd, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string r = reply(fd);
        EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << k << ": " << r;
        EXPECT_TRUE(r.size() >= 2 && r.compare(r.size() - 2, 2, "ok") == 0) << k << ": " << r;
        // The oldest unfinished connection went (with no reply), the newer ones stay.
        EXPECT_EQ(reply(idle[k], 5), "") << k;
        EXPECT_EQ(reply(idle[k + 1], 5), "(open)") << k;
    }
    EXPECT_EQ(qix_httpd_count(http), 31);
}

// Requests that are complete and wait for their handler are never closed for a newcomer: when
// all 32 places hold such requests, the 33rd connection is closed without a reply.
TEST_F(CrowdedServer, CompleteRequestsKeepTheirPlaces)
{
    std::vector<int> busy;
    for (int i = 0; i < 32; i++) {
        busy.push_back(client());
        say(busy.back(), "GET /wait HTTP/1.1\r\n\r\n");
        pump(3);
    }
    ASSERT_EQ(waiting, 32);
    int late = client();
    say(late, "GET /status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply(late), "");
    EXPECT_EQ(qix_httpd_count(http), 32);
    for (int fd : busy)
        EXPECT_EQ(reply(fd, 2), "(open)");
}

} // namespace
