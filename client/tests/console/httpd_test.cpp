// The HTTP server: request limits and errors of both servers (control: JSON errors, 64 KiB
// bodies; file server: plain errors, no bodies), HEAD and streamed replies, the connection
// limit with its eviction of the oldest silent connection, then of the oldest unfinished
// request, the minimum rate of a reply, the orderly end after an error reply, a request's deadline from its
// accept, and the idle limits per connection state, driven by the fake clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "httpd.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "testutil.h"

namespace httpd_test {

namespace {

const qix_httpd_limits CONTROL = {32, 65536, 10000, 30000, 10000, 1};
const qix_httpd_limits FILES = {64, 0, 15000, 15000, 60000, 0};
constexpr int SMALL_RCVBUF = 2048; // a slow client's receive buffer

struct Stream {
    size_t left = 0;
    int done = 0;
};

struct Server {
    qix_loop *loop = nullptr;
    qix_httpd *http = nullptr;
    int port = 0;
    uint64_t pending = 0; // id of the request that waits for a late reply
    std::string last_body, last_host;
    Stream stream;

    static size_t read_fn(void *arg, char *buf, size_t room)
    {
        Stream *s = static_cast<Stream *>(arg);
        size_t n = room < 3000 ? room : 3000;
        memset(buf, 'x', n);
        s->left -= n;
        return n;
    }
    static void done_fn(void *arg) { static_cast<Stream *>(arg)->done++; }

    static void handler(void *arg, qix_http_conn *c, const qix_http_request *req)
    {
        Server *s = static_cast<Server *>(arg);
        std::string t = req->target;
        char host[64];
        s->last_host = qix_http_header(req, "host", host, sizeof host) ? host : "-";
        s->last_body.assign(req->body, req->body_len);
        if (t == "/big") {
            std::string body(5000, 'b');
            qix_http_send(c, 200, "text/plain", nullptr, body.data(), body.size());
        } else if (t == "/stream") {
            s->stream.left = 200000;
            qix_http_head(c, 200, "application/octet-stream", 200000, nullptr);
            qix_http_stream(c, 200000, read_fn, done_fn, &s->stream);
        } else if (t == "/huge") { // more than any socket buffers hold
            s->stream.left = 64u << 20;
            qix_http_head(c, 200, "application/octet-stream", s->stream.left, nullptr);
            qix_http_stream(c, s->stream.left, read_fn, done_fn, &s->stream);
        } else if (t == "/never") {
            s->pending = qix_http_id(c);
        } else {
            qix_http_send(c, 200, "text/plain", "X-Test: 1\r\n", "hello", 5);
        }
    }

    explicit Server(const qix_httpd_limits &lim)
    {
        loop = qix_loop_new();
        http = qix_httpd_new(loop, &lim, handler, this);
        int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 64), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        EXPECT_EQ(qix_httpd_add(http, fd, 7), 0);
    }
    ~Server()
    {
        qix_httpd_free(http);
        qix_loop_free(loop);
    }

    // With rcvbuf, a client that takes little at a time: that receive buffer, set before it
    // connects.
    int connect_one(int rcvbuf = 0)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf) {
            EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }
    void pump(int passes = 5)
    {
        for (int i = 0; i < passes; i++)
            qix_loop_once(loop, 5);
    }
    // Reads what the server sends until it closes; "(open)" is appended when it did not close.
    std::string drain(int fd, int max_passes = 400)
    {
        std::string got;
        for (int i = 0; i < max_passes; i++) {
            qix_loop_once(loop, 5);
            char buf[65536];
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    got.append(buf, (size_t)n);
                    continue;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN))
                    return got;
                break;
            }
        }
        return got + "(open)";
    }
    std::string exchange(const std::string &req)
    {
        int fd = connect_one();
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += (size_t)n;
            else
                pump(1);
        }
        std::string r = drain(fd);
        close(fd);
        return r;
    }
};

std::string body_of(const std::string &reply)
{
    size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? "" : reply.substr(p + 4);
}

} // namespace

TEST(Httpd, RefusesWhatBreaksTheLimits)
{
    struct Case {
        const qix_httpd_limits *lim;
        std::string request;
        std::string status_line, body;
    } cases[] = {
        {&CONTROL, "GET / HTTP/1.1\r\n" + std::string(8193, 'a'), "HTTP/1.1 413 Payload Too Large",
         "{\"error\":\"headers too large\"}\n"},
        {&CONTROL, "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
         "{\"error\":\"body too large\"}\n"},
        {&CONTROL, "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
         "{\"error\":\"body too large\"}\n"},
        {&CONTROL, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
         "{\"error\":\"body too large\"}\n"},
        {&FILES, "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 413 Payload Too Large",
         "413 Payload Too Large\n"},
        {&CONTROL, "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "{\"error\":\"bad request line (HTTP/1.x)\"}\n"},
        {&CONTROL, "ABCDEFGH / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "{\"error\":\"bad request line (HTTP/1.x)\"}\n"},
        {&CONTROL, "GET index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "{\"error\":\"bad request line (HTTP/1.x)\"}\n"},
        {&CONTROL, "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "hello"},
        {&FILES, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "hello"},
        // A bare CR or LF in the target would reach a Location header through a redirect.
        {&FILES, "GET /dir\nSet-Cookie:x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "400 Bad Request\n"},
        {&FILES, "GET /dir\rX HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        {&FILES, std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        // A method cut short by a NUL would read as another one.
        {&FILES, std::string("GET\0X / HTTP/1.1\r\n\r\n", 20), "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        Server s(*c.lim);
        std::string r = s.exchange(c.request);
        EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status_line);
        EXPECT_EQ(body_of(r), c.body);
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(r.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_NE(r.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
        EXPECT_EQ(r.find("(open)"), std::string::npos);
    }
}

TEST(Httpd, TakesTheLargestBodyAndHeaders)
{
    Server s(CONTROL);
    std::string body(65536, 'z');
    std::string r = s.exchange("POST /x HTTP/1.1\r\nHOST:  a:1\r\nContent-Length: 65536\r\n\r\n" +
                               body + "trailing bytes are ignored");
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.last_body, body);
    EXPECT_EQ(s.last_host, "a:1");
    EXPECT_NE(r.find("\r\nX-Test: 1\r\n"), std::string::npos);
}

// The largest header block is taken however the reads split its blank line, and with the
// largest body it still fits the request buffer; one byte more is refused either way.
TEST(Httpd, LargestHeaderBlockTakenWhereverTheReadsSplitIt)
{
    std::string start = "POST /x HTTP/1.1\r\nContent-Length: 65536\r\nX: ";
    std::string body(65536, 'z');
    for (size_t block : {QIX_HTTP_HEAD_MAX, QIX_HTTP_HEAD_MAX + 1}) {
        // block bytes before the blank line
        std::string req = start + std::string(block - start.size(), 'h') + "\r\n\r\n" + body;
        int want = block == QIX_HTTP_HEAD_MAX ? QIX_HTTP_DONE : 413;
        for (size_t split = block - 1; split <= block + 4; split++) {
            SCOPED_TRACE(std::to_string(block) + " split at " + std::to_string(split));
            std::vector<char> in(65536 + QIX_HTTP_IN_SLACK);
            qix_http_parser p{};
            qix_http_request r;
            const char *message = nullptr;
            memcpy(in.data(), req.data(), split);
            int got = qix_http_parse(&p, in.data(), split, 0, 65536, &r, &message);
            if (got == QIX_HTTP_MORE) {
                memcpy(in.data() + split, req.data() + split, req.size() - split);
                got = qix_http_parse(&p, in.data(), req.size(), split, 65536, &r, &message);
            }
            ASSERT_EQ(got, want) << (message ? message : "");
            if (want == QIX_HTTP_DONE) {
                EXPECT_EQ(std::string(r.body, r.body_len), body);
            }
        }
        Server s(CONTROL);
        std::string reply = s.exchange(req);
        EXPECT_EQ(reply.substr(0, 12), want == QIX_HTTP_DONE ? "HTTP/1.1 200" : "HTTP/1.1 413") << body_of(reply);
        if (want == QIX_HTTP_DONE) {
            EXPECT_EQ(s.last_body, body);
        }
    }
}

TEST(Httpd, HeadSendsTheLengthWithoutTheBody)
{
    Server s(CONTROL);
    std::string r = s.exchange("HEAD /big HTTP/1.1\r\n\r\n");
    EXPECT_NE(r.find("Content-Length: 5000\r\n"), std::string::npos);
    EXPECT_EQ(body_of(r), "");
    std::string g = s.exchange("GET /big HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(g), std::string(5000, 'b'));

    std::string h = s.exchange("HEAD /stream HTTP/1.1\r\n\r\n");
    EXPECT_NE(h.find("Content-Length: 200000\r\n"), std::string::npos);
    EXPECT_EQ(body_of(h), "");
    EXPECT_EQ(s.stream.done, 1);
    EXPECT_EQ(s.stream.left, 200000u); // nothing was read
}

TEST(Httpd, StreamsABodyInPieces)
{
    Server s(CONTROL);
    std::string r = s.exchange("GET /stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(r), std::string(200000, 'x'));
    EXPECT_EQ(s.stream.left, 0u);
    EXPECT_EQ(s.stream.done, 1);
}

// A client that sends a byte every 3 s never completes its request: it is closed 10 s after its
// accept (plus at most one sweep), however long it keeps trickling.
TEST(Httpd, ATricklingRequestEndsAtItsDeadlineFromTheAccept)
{
    qixtest::FakeClock clock;
    Server s(CONTROL);
    int slow = s.connect_one();
    s.pump();
    const std::string partial = "GET /x HTTP/1.1\r\nX: ";
    for (size_t i = 0; i < 3; i++) { // bytes at 0, 3 and 6 s: still open at 9 s
        ASSERT_EQ(send(slow, partial.data() + i, 1, MSG_NOSIGNAL), 1);
        s.pump();
        clock.advance(3000);
        s.pump();
        ASSERT_EQ(qix_httpd_count(s.http), 1) << i;
    }
    ASSERT_EQ(send(slow, partial.data() + 3, 1, MSG_NOSIGNAL), 1);
    clock.advance(3000); // 12 s after the accept, 3 s after its last byte
    s.pump();
    EXPECT_EQ(qix_httpd_count(s.http), 0);
    EXPECT_EQ(s.drain(slow, 5), "");
    close(slow);
}

// 32 connections that say nothing, or have begun a request, fill the control server; a proper
// request still gets its answer, taking the place of the oldest of those that have sent
// nothing (a flood of empty connections must not evict a request on its way in). Filled up
// again, the server does the same for the next request, and the next.
TEST(Httpd, AFullServerServesAProperRequestByClosingTheOldestSilentOne)
{
    qixtest::FakeClock clock;
    Server s(CONTROL);
    std::vector<int> idle;
    auto add_idle = [&](bool partial) {
        idle.push_back(s.connect_one());
        s.pump(2);
        if (partial) {
            ASSERT_EQ(send(idle.back(), "G", 1, MSG_NOSIGNAL), 1);
        }
        s.pump(2);
    };
    for (int i = 0; i < 32; i++)
        add_idle(i % 2 == 0); // even: part of a request; odd: nothing
    ASSERT_EQ(qix_httpd_count(s.http), 32);
    for (size_t k = 0; k < 3; k++) {
        if (k > 0)
            add_idle(true); // the answered one left a place: fill it
        ASSERT_EQ(qix_httpd_count(s.http), 32);
        EXPECT_EQ(body_of(s.exchange("GET /x HTTP/1.1\r\n\r\n")), "hello") << k;
        // The oldest silent connection went (with no reply); the partial ones, older, stay.
        EXPECT_EQ(s.drain(idle[2 * k + 1], 5), "") << k;
        EXPECT_EQ(s.drain(idle[2 * k + 3], 5), "(open)") << k;
        EXPECT_EQ(s.drain(idle[0], 2), "(open)") << k;
    }
    // With no silent one left, the oldest partial request goes.
    for (size_t k = 3; k < 16; k++) {
        add_idle(true);
        s.exchange("GET /x HTTP/1.1\r\n\r\n");
    }
    add_idle(true);
    EXPECT_EQ(body_of(s.exchange("GET /x HTTP/1.1\r\n\r\n")), "hello");
    EXPECT_EQ(s.drain(idle[0], 5), "");
    EXPECT_EQ(s.drain(idle[2], 2), "(open)");
    for (int fd : idle)
        close(fd);
}

// One local user's connections take at most their bound of places: beyond it, a new one takes
// the place of that user's oldest silent one, though the server has room for more.
TEST(Httpd, OneUsersConnectionsTakeAtMostTheirBound)
{
    qixtest::FakeClock clock;
    qix_httpd_limits lim = CONTROL;
    lim.max_per_owner = 3;
    Server s(lim);
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
        fds.push_back(s.connect_one());
        s.pump(2);
    }
    EXPECT_EQ(qix_httpd_count(s.http), 3);
    EXPECT_EQ(s.drain(fds[0], 5), ""); // the oldest two made room
    EXPECT_EQ(s.drain(fds[1], 5), "");
    EXPECT_EQ(s.drain(fds[2], 2), "(open)");
    EXPECT_EQ(body_of(s.exchange("GET /x HTTP/1.1\r\n\r\n")), "hello");
    for (int fd : fds)
        close(fd);
}

// A reply that trickles out slower than the minimum rate is cut once its grace time is over,
// although it makes progress within the writing limit; a reader that keeps up is not.
TEST(Httpd, AReplySlowerThanTheMinimumRateIsCut)
{
    qixtest::FakeClock clock;
    qix_httpd_limits lim = FILES;
    lim.min_rate = 1 << 20; // 1 MiB/s: far more than the kernel's buffers hold
    Server s(lim);
    int slow = s.connect_one();
    const char huge[] = "GET /huge HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(slow, huge, sizeof huge - 1, MSG_NOSIGNAL), (ssize_t)sizeof huge - 1);
    s.pump();
    ASSERT_EQ(qix_httpd_count(s.http), 1);
    for (int i = 0; i < 30 && qix_httpd_count(s.http) == 1; i++) { // 30 s, under the 60 s limit
        clock.advance(1000);
        s.pump(2);
    }
    EXPECT_EQ(qix_httpd_count(s.http), 0) << "the slow reply was not cut";
    close(slow);
    // A reader that takes the reply as it comes gets all of it.
    EXPECT_EQ(body_of(s.exchange("GET /stream HTTP/1.1\r\n\r\n")).size(), 200000u);
}

// The minimum rate at its real value (2 KiB/s) against a real slow client: a small receive
// buffer read 170 bytes a second. The kernel takes megabytes of the reply at once, so what counts
// is what the client has acknowledged: the reply is cut soon after its grace time, not after the
// half hour that the kernel's buffers would last. A client that reads 8 KiB a second is not cut.
TEST(Httpd, ASlowReaderIsCutByWhatItHasAcknowledged)
{
    qixtest::FakeClock clock;
    qix_httpd_limits lim = FILES;
    lim.min_rate = 2048;
    Server s(lim);
    const char huge[] = "GET /huge HTTP/1.1\r\n\r\n";
    int slow = s.connect_one(SMALL_RCVBUF);
    int steady = s.connect_one();
    for (int fd : {slow, steady})
        ASSERT_EQ(send(fd, huge, sizeof huge - 1, MSG_NOSIGNAL), (ssize_t)sizeof huge - 1);
    s.pump();
    ASSERT_EQ(qix_httpd_count(s.http), 2);
    size_t slow_got = 0, steady_got = 0;
    int cut_at = 0;
    for (int sec = 1; sec <= 40; sec++) {
        clock.advance(1000);
        s.pump(2);
        char buf[8192];
        ssize_t n = recv(slow, buf, 170, 0);
        slow_got += n > 0 ? (size_t)n : 0;
        n = recv(steady, buf, sizeof buf, 0);
        steady_got += n > 0 ? (size_t)n : 0;
        if (!cut_at && qix_httpd_count(s.http) < 2)
            cut_at = sec;
    }
    EXPECT_GT(cut_at, 10) << "cut within its grace time";
    EXPECT_NE(cut_at, 0) << "a reader of 170 B/s was not cut in 40 s";
    EXPECT_GT(slow_got, 0u);
    EXPECT_EQ(qix_httpd_count(s.http), 1) << "a reader of 8 KiB/s was cut";
    EXPECT_GT(steady_got, 8192u * 30);
    close(slow);
    close(steady);
}

// A reply cut for its slowness (below the minimum rate, or stalled past the writing limit)
// ends with a reset: the reader gets what its own small buffer held and then the reset, not the
// megabytes that the server's kernel still queued for it, as an orderly close would deliver.
TEST(Httpd, ACutReaderGetsAResetNotTheRestOfTheReply)
{
    struct Case {
        const char *name;
        uint32_t min_rate;
        int64_t step_ms;
    } cases[] = {
        {"below the minimum rate", 1 << 20, 1000},
        {"stalled past the writing limit", 0, 20000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        qixtest::FakeClock clock;
        qix_httpd_limits lim = FILES;
        lim.min_rate = k.min_rate;
        Server s(lim);
        int slow = s.connect_one(SMALL_RCVBUF);
        const char huge[] = "GET /huge HTTP/1.1\r\n\r\n";
        ASSERT_EQ(send(slow, huge, sizeof huge - 1, MSG_NOSIGNAL), (ssize_t)sizeof huge - 1);
        s.pump();
        ASSERT_EQ(qix_httpd_count(s.http), 1);
        for (int i = 0; i < 40 && qix_httpd_count(s.http) == 1; i++) {
            clock.advance(k.step_ms);
            s.pump(2);
        }
        ASSERT_EQ(qix_httpd_count(s.http), 0) << "not cut";
        // Read everything that still comes, until the end, within a deadline.
        size_t after = 0;
        int end_errno = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (end_errno < 0 && std::chrono::steady_clock::now() < deadline) {
            char buf[65536];
            ssize_t n = recv(slow, buf, sizeof buf, 0);
            if (n > 0)
                after += (size_t)n;
            else if (n == 0)
                end_errno = 0;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                end_errno = errno;
            else {
                pollfd pfd = {slow, POLLIN, 0};
                poll(&pfd, 1, 100);
            }
        }
        EXPECT_EQ(end_errno, ECONNRESET) << "an orderly end after " << after << " bytes";
        EXPECT_LT(after, 65536u) << "the reader got what the server's kernel still held";
        close(slow);
    }
}

// A server whose places all hold slow readers (within their grace time, so not cut yet) still
// answers a newcomer: it takes the place of the slowest reply that is below the minimum rate.
TEST(Httpd, AServerFullOfSlowReadersStillAnswers)
{
    qixtest::FakeClock clock;
    qix_httpd_limits lim = FILES;
    lim.min_rate = 2048;
    lim.max_conns = 8;
    Server s(lim);
    const char huge[] = "GET /huge HTTP/1.1\r\n\r\n";
    std::vector<int> slow;
    for (int i = 0; i < 8; i++) {
        slow.push_back(s.connect_one(SMALL_RCVBUF));
        ASSERT_EQ(send(slow.back(), huge, sizeof huge - 1, MSG_NOSIGNAL), (ssize_t)sizeof huge - 1);
        s.pump(2);
    }
    ASSERT_EQ(qix_httpd_count(s.http), 8);
    clock.advance(3000);
    s.pump(2);
    EXPECT_EQ(body_of(s.exchange("GET /x HTTP/1.1\r\n\r\n")), "hello");
    EXPECT_EQ(qix_httpd_count(s.http), 7);
    for (int fd : slow)
        close(fd);
}

// An error reply to a request whose body still comes (413 on a server that takes no body)
// reaches the client whole and ends with the connection's orderly end, not a reset that could
// take the reply with it.
TEST(Httpd, AnErrorReplyEndsTheConnectionCleanly)
{
    qixtest::FakeClock clock;
    Server s(FILES);
    int fd = s.connect_one();
    std::string req = "POST /x HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b');
    size_t off = 0;
    std::string got;
    int end = 0; // 1: orderly end; -1: reset or error
    for (int i = 0; i < 400 && !end; i++) {
        if (off < req.size()) {
            ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += (size_t)n;
        }
        qix_loop_once(s.loop, 5);
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, (size_t)n);
                continue;
            }
            if (n == 0)
                end = 1;
            else if (errno != EAGAIN)
                end = -1;
            break;
        }
    }
    EXPECT_EQ(end, 1) << "errno " << errno;
    EXPECT_EQ(got.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << got;
    EXPECT_EQ(body_of(got), "413 Payload Too Large\n");
    close(fd);
    for (int i = 0; i < 50 && qix_httpd_count(s.http); i++)
        s.pump(1);
    EXPECT_EQ(qix_httpd_count(s.http), 0);
}

// Requests that are complete and wait for their handler are never closed for a newcomer: when
// all 32 places hold such requests, the 33rd connection is closed without a reply.
TEST(Httpd, CompleteRequestsKeepTheirPlaces)
{
    qixtest::FakeClock clock;
    Server s(CONTROL);
    std::vector<int> busy;
    for (int i = 0; i < 32; i++) {
        busy.push_back(s.connect_one());
        const char req[] = "GET /never HTTP/1.1\r\n\r\n";
        ASSERT_EQ(send(busy.back(), req, sizeof req - 1, MSG_NOSIGNAL), (ssize_t)sizeof req - 1);
        s.pump(3);
        ASSERT_NE(qix_httpd_find(s.http, s.pending), nullptr) << i;
    }
    int late = s.connect_one();
    const char req[] = "GET /x HTTP/1.1\r\n\r\n";
    (void)!send(late, req, sizeof req - 1, MSG_NOSIGNAL); // may find it closed already
    EXPECT_EQ(s.drain(late), "");
    close(late);
    EXPECT_EQ(qix_httpd_count(s.http), 32);
    for (int fd : busy) {
        EXPECT_EQ(s.drain(fd, 2), "(open)");
        close(fd);
    }
}

TEST(Httpd, ClosesASilentClientAfterTheReadingLimit)
{
    qixtest::FakeClock clock;
    Server s(CONTROL);
    int fd = s.connect_one();
    ASSERT_EQ(send(fd, "GET /x HT", 9, MSG_NOSIGNAL), 9);
    s.pump();
    clock.advance(10000);
    s.pump();
    EXPECT_EQ(qix_httpd_count(s.http), 1);
    clock.advance(2001); // past the limit, and one sweep later at the most
    s.pump();
    EXPECT_EQ(qix_httpd_count(s.http), 0);
    EXPECT_EQ(s.drain(fd, 5), "");
    close(fd);
}

// An idle server arms no timer at all (an idle daemon does not wake for it); the sweep comes
// back with the next connection and still closes a silent one in time.
TEST(Httpd, SleepsWithoutConnectionsAndSweepsAgainForTheNextOne)
{
    qixtest::FakeClock clock;
    Server s(CONTROL);
    s.pump();
    EXPECT_EQ(s.loop->heap_count, 0);
    EXPECT_EQ(body_of(s.exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n")), "hello");
    clock.advance(2001);
    s.pump();
    EXPECT_EQ(s.loop->heap_count, 0);
    clock.advance(600000);
    int fd = s.connect_one();
    ASSERT_EQ(send(fd, "GET /x HT", 9, MSG_NOSIGNAL), 9);
    s.pump();
    EXPECT_EQ(s.loop->heap_count, 1);
    clock.advance(10000);
    s.pump();
    EXPECT_EQ(qix_httpd_count(s.http), 1);
    clock.advance(2001);
    s.pump();
    EXPECT_EQ(qix_httpd_count(s.http), 0);
    EXPECT_EQ(s.drain(fd, 5), "");
    close(fd);
    clock.advance(2001);
    s.pump();
    EXPECT_EQ(s.loop->heap_count, 0);
}

TEST(Httpd, AnswersAnOverdueHandlerBeforeTheClientGivesUp)
{
    qixtest::FakeClock clock;
    Server s(CONTROL);
    int fd = s.connect_one();
    const char req[] = "POST /never HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(send(fd, req, sizeof req - 1, MSG_NOSIGNAL), (ssize_t)sizeof req - 1);
    s.pump();
    ASSERT_NE(s.pending, 0u);
    EXPECT_NE(qix_httpd_find(s.http, s.pending), nullptr);
    // Bytes sent while the handler runs are dropped.
    ASSERT_EQ(send(fd, "junk", 4, MSG_NOSIGNAL), 4);
    clock.advance(29000);
    s.pump();
    EXPECT_NE(qix_httpd_find(s.http, s.pending), nullptr);
    clock.advance(3001); // 32 s: the client (35 s) still waits
    std::string r = s.drain(fd);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(body_of(r).find("{\"error\":\"no answer in time"), std::string::npos);
    // The handler's late reply finds nobody.
    EXPECT_EQ(qix_httpd_find(s.http, s.pending), nullptr);
    close(fd);
}

TEST(Httpd, ALateReplyForAGoneClientIsDropped)
{
    Server s(CONTROL);
    int fd = s.connect_one();
    const char req[] = "GET /never HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fd, req, sizeof req - 1, MSG_NOSIGNAL), (ssize_t)sizeof req - 1);
    s.pump();
    ASSERT_NE(qix_httpd_find(s.http, s.pending), nullptr);
    close(fd);
    s.pump();
    EXPECT_EQ(qix_httpd_find(s.http, s.pending), nullptr);
    EXPECT_EQ(qix_httpd_count(s.http), 0);
}

TEST(Httpd, ReasonPhrases)
{
    const std::pair<int, const char *> table[] = {
        {200, "OK"}, {204, "OK"}, {206, "Partial Content"}, {301, "Moved Permanently"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {409, "Conflict"}, {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"}, {429, "Bad Request"}, {500, "Internal Server Error"},
        {503, "Service Unavailable"}, {504, "Internal Server Error"}};
    for (const auto &[status, phrase] : table)
        EXPECT_STREQ(qix_http_reason(status), phrase) << status;
}

} // namespace httpd_test
