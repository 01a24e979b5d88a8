// The HTTP GET client: framing of replies, and whole requests against the stand-in server on
// loopback, plain and over TLS, including servers that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "chan_util.h"
#include "channel/http.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "tb_http.h"
#include "tb_net.h"
#include "tb_tls.h"
#include "testutil.h"

namespace http_test {

namespace {

using chantest::pump;

// ---- framing ---------------------------------------------------------------------------------

struct Finished {
    // Null on success; only then is the body filled in.
    const char *err;
    int status = -1;
    std::string body;
};

// Works on a private copy because the finisher takes a writable buffer. The body is copied into
// the result before that buffer goes away.
Finished finish(const std::string &reply)
{
    std::string copy = reply;
    // One spare byte behind the reply, not counted in the length passed on.
    copy.push_back('\0');
    Finished f;
    uint8_t *body;
    size_t len;
    f.err = qix_http_resp_finish((uint8_t *)copy.data(), reply.size(), &f.status, &body, &len);
    if (!f.err)
        f.body.assign((const char *)body, len);
    return f;
}

// Only a result of 1 counts as complete, so false covers both "more is needed" and "malformed".
bool complete(const std::string &reply)
{
    return qix_http_resp_complete((const uint8_t *)reply.data(), reply.size()) == 1;
}

TEST(HttpFraming, CompletenessByLengthChunksOrEnd)
{
    // A reply counts as complete only when its own framing proves it. Without a length or chunks,
    // only the server's close can end it, and contradictory or unreadable lengths prove nothing
    // either. Header names and the word "chunked" match in any case, and blanks around the value
    // are allowed.
    const struct {
        const char *what;
        std::string reply;
        bool complete;
    } cases[] = {
        {"length reached", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
        {"length not yet", "HTTP/1.1 200 OK\r\ncontent-length:\t3 \r\n\r\nab", false},
        {"headers not yet", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
        {"two equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", true},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", false},
        {"malformed length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx", false},
        {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
        {"no framing", "HTTP/1.1 200 OK\r\n\r\nabc", false},
        {"chunked whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true},
        {"chunked without final line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.reply), c.complete) << c.what;
}

TEST(HttpFraming, FinishingAReply)
{
    // Chunk sizes are hexadecimal: "4" and "A" give 4 + 10 = 14 body bytes, with the extension and
    // the trailer dropped. The overflow case is 2 to the power 64, one more than 64 bits can hold.
    // With a length of 10, twelve bytes are cut to ten, while eight are an error.
    const struct {
        const char *what;
        std::string reply;
        const char *err;
        int status;
        std::string body;
    } cases[] = {
        {"length cuts a longer body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab", nullptr, 200, "0123456789"},
        {"length longer than body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567", "body cut short", -1, ""},
        {"404 with body", "HTTP/1.1 404 Not Found\r\n\r\nnope", nullptr, 404, "nope"},
        {"chunks with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
         nullptr, 200, "abcd0123456789"},
        {"chunk size without digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "bad chunked body", -1, ""},
        {"chunk data overrun", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", "bad chunked body", -1, ""},
        {"trailer without colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad\r\n\r\n", "bad chunked body", -1, ""},
        {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "bad chunked body", -1, ""},
        {"bad status line", "HTTP/2 200 OK\r\n\r\nbody", "bad response", -1, ""},
        {"no header end", "HTTP/1.1 200 OK\r\nX: y\r\n", "bad response", -1, ""},
        {"too short", "HTTP/1.1 2\r\n", "bad response", -1, ""},
    };
    for (const auto &c : cases) {
        Finished f = finish(c.reply);
        // For failures only the reason is compared; the status and body columns of those rows are
        // not looked at.
        if (c.err) {
            EXPECT_STREQ(f.err, c.err) << c.what;
        } else {
            // The text after the check is evaluated only when the check fails, and then f.err is
            // not null.
            EXPECT_EQ(f.err, nullptr) << c.what << ": " << f.err;
            EXPECT_EQ(f.status, c.status) << c.what;
            EXPECT_EQ(f.body, c.body) << c.what;
        }
    }
}

// ---- requests --------------------------------------------------------------------------------

struct Got {
    // Counted rather than flagged, so a test can tell one callback from two, and none from an
    // empty reply.
    int calls = 0;
    int status = 0;
    std::string body;
    std::string error;
};

// A null error is stored as "". A null body leaves the old text in place, so a Got used for a
// second request must be reset first.
void on_reply(int status, const uint8_t *body, size_t len, const char *error, void *arg)
{
    Got *g = static_cast<Got *>(arg);
    g->calls++;
    g->status = status;
    if (body)
        g->body.assign((const char *)body, len);
    g->error = error ? error : "";
}

// Created on first use and kept for the whole run, so the TLS tests share one certificate and its
// record of the last server name.
tb_tls_cert *shared_cert()
{
    static tb_tls_cert *cert = tb_tls_cert_new("list.test");
    return cert;
}

// The parameter picks the transport: true runs the test over TLS, false in plain HTTP.
class HttpGet : public ::testing::TestWithParam<bool> {
  protected:
    // Declared before the loop, so the fake clock exists when the loop is created.
    qixtest::FakeClock clock;
    qix_loop *loop = qix_loop_new();
    tb_http_server *server = nullptr;

    void SetUp() override
    {
        qix_sys_init();
        server = tb_http_server_new(loop, GetParam() ? shared_cert() : nullptr);
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override
    {
        // The server lives on the loop, so it goes first.
        tb_http_server_free(server);
        qix_loop_free(loop);
    }
    std::string url(const char *path = "/list.bin")
    {
        return std::string(GetParam() ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(tb_http_server_port(server)) + path;
    }
    // Installs the script, sends one request and pumps until the callback has run. The fake clock
    // is not moved here, so a reply has to come from the server's script and not from the timeout.
    Got get(const tb_http_script &script, size_t max_body = 65536, int64_t timeout_ms = 3000)
    {
        tb_http_server_set(server, script);
        Got g;
        qix_http_req *r = qix_http_get(loop, url().c_str(), nullptr, nullptr, max_body, timeout_ms, on_reply, &g);
        EXPECT_NE(r, nullptr);
        pump(loop, [&] { return g.calls > 0; });
        return g;
    }
};

// A script that sends everything at once. It closes afterwards by default, which is what ends a
// reply without framing.
tb_http_script now(const std::string &bytes, int end = TB_HTTP_CLOSE) { return {{{0, bytes}}, end}; }

TEST_P(HttpGet, BodiesInBothFramings)
{
    std::string body(50000, 'b');
    // A repeating alphabet shows bytes that were lost, doubled or moved, which a body of one
    // letter would hide unless its size changed.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('a' + i % 26);
    // Framed replies complete while the server keeps the connection open.
    Got g = get(now(tb_http_reply("200 OK", "Content-Length: 50000\r\n", body), TB_HTTP_KEEP_OPEN));
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.status, 200);
    EXPECT_TRUE(g.body == body) << g.body.size();
    std::string req = tb_http_server_last_request(server);
    // The whole request is compared, so a changed, added or reordered header fails here. The Host
    // header leaves out the port even though the URL has one.
    EXPECT_EQ(req, "GET /list.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: qix\r\nAccept: */*\r\n"
                   "Connection: close\r\n\r\n");

    g = get(now(tb_http_reply("200 OK", "Transfer-Encoding: chunked\r\n", tb_http_chunked(body, 7000)),
                TB_HTTP_KEEP_OPEN));
    EXPECT_EQ(g.error, "");
    EXPECT_TRUE(g.body == body) << g.body.size();

    // No limit at all: the limit plus the headroom must not wrap around.
    g = get(now(tb_http_reply("200 OK", "", body)), SIZE_MAX);
    EXPECT_EQ(g.error, "");
    EXPECT_TRUE(g.body == body) << g.body.size();

    g = get(now(tb_http_reply("404 Not Found", "", "missing")));
    EXPECT_EQ(g.status, 404);
    EXPECT_EQ(g.body, "missing");

    // A slow body: the header now, the rest 2 s later on the fake clock.
    std::string reply = tb_http_reply("200 OK", "Content-Length: 50000\r\n", body);
    // The first 1000 bytes hold the headers and the start of the body, so the client has to keep a
    // partial body while it waits.
    tb_http_server_set(server, {{{0, reply.substr(0, 1000)}, {2000, reply.substr(1000)}}, TB_HTTP_KEEP_OPEN});
    Got slow;
    // The server has already counted the earlier requests, so the new one is recognised by an
    // increase.
    int before = tb_http_server_requests(server);
    ASSERT_NE(qix_http_get(loop, url().c_str(), nullptr, "application/octet-stream", 65536, 3000, on_reply, &slow), nullptr);
    ASSERT_TRUE(pump(loop, [&] { return tb_http_server_requests(server) > before; }));
    // A condition that never holds just runs 30 short passes, giving a callback that comes too
    // early the chance to show.
    pump(loop, [] { return false; }, 30, 1);
    EXPECT_EQ(slow.calls, 0);
    // Releases the rest of the reply while staying under the request's 3000 ms timeout.
    clock.advance(2000);
    ASSERT_TRUE(pump(loop, [&] { return slow.calls > 0; }));
    EXPECT_TRUE(slow.body == body) << slow.body.size();
    EXPECT_NE(tb_http_server_last_request(server).find("Accept: application/octet-stream\r\n"), std::string::npos);
}

// With a fixed address the name is never looked up, yet it is what the server hears: in the
// Host header (without the port; an IPv6 literal in its brackets) and, over TLS, as the server
// name.
TEST_P(HttpGet, FixedAddressKeepsTheNameForHostAndServerName)
{
    sockaddr_storage ss{};
    sockaddr_in *a = (sockaddr_in *)&ss;
    a->sin_family = AF_INET;
    a->sin_port = htons(tb_http_server_port(server));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A null sni means the server name is not checked for that row. TLS server names are host
    // names, not address literals.
    const struct {
        const char *authority, *host, *sni;
    } cases[] = {
        {"list.test", "list.test", "list.test"},
        {"[::1]", "[::1]", nullptr},
        {"[2001:db8::7]", "[2001:db8::7]", nullptr},
        {"192.0.2.8", "192.0.2.8", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.authority);
        tb_http_server_set(server, now(tb_http_reply("200 OK", "Content-Length: 2\r\n", "ok")));
        // The URL carries the port and the expected Host header does not, so this also shows the
        // port being dropped.
        const std::string u = std::string(GetParam() ? "https" : "http") + "://" + c.authority +
                              ":" + std::to_string(tb_http_server_port(server)) + "/servers?v=2";
        Got g;
        ASSERT_NE(qix_http_get(loop, u.c_str(), &ss, nullptr, 100, 3000, on_reply, &g), nullptr);
        ASSERT_TRUE(pump(loop, [&] { return g.calls > 0; }));
        EXPECT_EQ(g.error, "");
        EXPECT_EQ(g.body, "ok");
        std::string head = std::string("GET /servers?v=2 HTTP/1.1\r\nHost: ") + c.host + "\r\n";
        // A prefix match: only the request line and the Host header matter here, and Host must
        // come first.
        EXPECT_EQ(tb_http_server_last_request(server).rfind(head, 0), 0u)
            << tb_http_server_last_request(server);
        if (GetParam() && c.sni) {
            EXPECT_EQ(tb_tls_cert_last_sni(shared_cert()), c.sni);
        }
    }
}

TEST_P(HttpGet, MisbehavingServersGiveEachReason)
{
    // Each row breaks the exchange at a different stage and expects its own reason. The
    // 200000-byte header never ends, so the size limit has to apply before any body begins. The
    // "too large" row sends 40000 bytes against a limit of 1000.
    const struct {
        const char *what;
        tb_http_script script;
        size_t max_body;
        const char *error;
    } cases[] = {
        {"garbage", now("SSH-2.0-nope\r\n\r\n"), 65536, "bad response"},
        {"closed before any byte", now(""), 65536, "bad response"},
        {"huge header block, never ended", now("HTTP/1.1 200 OK\r\nX: " + std::string(200000, 'h')), 65536, "response too large"},
        {"chunk size without digits", now(tb_http_reply("200 OK", "Transfer-Encoding: chunked\r\n", "xyz\r\nab\r\n0\r\n\r\n")), 65536, "bad chunked body"},
        {"body cut short", now(tb_http_reply("200 OK", "Content-Length: 10\r\n", "01234567")), 65536, "body cut short"},
        {"too large", now(tb_http_reply("200 OK", "", std::string(40000, 'x'))), 1000, "response too large"},
        {"reset after the request", {{}, TB_HTTP_RESET}, 65536, "read failed"},
    };
    for (const auto &c : cases) {
        Got g = get(c.script, c.max_body);
        // Whatever went wrong, the callback runs once, with status -1 and without the part of the
        // body that did arrive.
        EXPECT_EQ(g.calls, 1) << c.what;
        EXPECT_EQ(g.status, -1) << c.what;
        EXPECT_EQ(g.error, c.error) << c.what;
        EXPECT_EQ(g.body, "") << c.what;
    }
}

TEST_P(HttpGet, TimeoutDefaultsToFifteenSeconds)
{
    // The status line alone can never complete, and the connection stays open, so only the timeout
    // can end the request.
    tb_http_server_set(server, {{{0, "HTTP/1.1 200 OK\r\n"}}, TB_HTTP_KEEP_OPEN});
    Got g;
    // A timeout of 0 asks for the default.
    ASSERT_NE(qix_http_get(loop, url().c_str(), nullptr, nullptr, 100, 0, on_reply, &g), nullptr);
    ASSERT_TRUE(pump(loop, [&] { return tb_http_server_requests(server) == 1; }));
    // 14999 ms must not be enough; the one more millisecond below reaches 15000 and ends the
    // request.
    clock.advance(14999);
    pump(loop, [] { return false; }, 20, 1);
    EXPECT_EQ(g.calls, 0);
    clock.advance(1);
    ASSERT_TRUE(pump(loop, [&] { return g.calls > 0; }));
    EXPECT_EQ(g.error, "timeout");
}

// Runs each HttpGet test twice and names the runs Plain and Tls instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpGet, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Tls" : "Plain"; });

// ---- connecting ------------------------------------------------------------------------------

struct HttpConnect : ::testing::Test {
    qixtest::FakeClock clock;
    qix_loop *loop = qix_loop_new();
    // Runs even when an assertion ends the test early. The resolver hooks are local variables of
    // the test, so the pointer to them must not stay installed.
    ~HttpConnect() override
    {
        qix_loop_free(loop);
        qix_resolve_set_fn(nullptr);
    }
};

// The family can be overridden to build an address that no socket can be made for; the rest keeps
// the IPv4 layout.
sockaddr_storage loopback(uint16_t port, int family = AF_INET)
{
    sockaddr_storage ss{};
    sockaddr_in *a = (sockaddr_in *)&ss;
    a->sin_family = (sa_family_t)family;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ss;
}

int fail_lookup(const char *, const char *, const addrinfo *, addrinfo **, void *) { return EAI_NONAME; }

// The look-up succeeds, so the request gets as far as making a socket and fails there. The result
// is static because the caller uses it after this function returns; the matching free function
// therefore does nothing.
int odd_family_lookup(const char *, const char *, const addrinfo *, addrinfo **res, void *)
{
    static sockaddr_storage ss = loopback(80, 12345); // no socket of this family can be made
    static addrinfo ai{};
    ai.ai_addr = (sockaddr *)&ss;
    ai.ai_addrlen = sizeof(sockaddr_in);
    *res = &ai;
    return 0;
}

TEST_F(HttpConnect, FailureReasons)
{
    Got g;
    qix_resolve_fn fail = {fail_lookup, [](addrinfo *, void *) {}, nullptr};
    qix_resolve_set_fn(&fail);
    ASSERT_NE(qix_http_get(loop, "http://list.test/x", nullptr, nullptr, 100, 1000, on_reply, &g), nullptr);
    ASSERT_TRUE(pump(loop, [&] { return g.calls > 0; }));
    EXPECT_EQ(g.error, "cannot resolve");

    // Without the reset, calls would still be 1 and the next pump would return at once with the
    // old error.
    g = Got{};
    qix_resolve_fn odd = {odd_family_lookup, [](addrinfo *, void *) {}, nullptr};
    qix_resolve_set_fn(&odd);
    ASSERT_NE(qix_http_get(loop, "http://list.test/x", nullptr, nullptr, 100, 1000, on_reply, &g), nullptr);
    ASSERT_TRUE(pump(loop, [&] { return g.calls > 0; }));
    EXPECT_EQ(g.error, "cannot connect");

    g = Got{};
    // The odd resolver is still installed, but a fixed address needs no look-up, so the refused
    // connection is what gets reported.
    sockaddr_storage closed = loopback(chantest::unused_port());
    ASSERT_NE(qix_http_get(loop, "http://list.test/x", &closed, nullptr, 100, 1000, on_reply, &g), nullptr);
    ASSERT_TRUE(pump(loop, [&] { return g.calls > 0; }));
    EXPECT_EQ(g.error, "cannot connect to any server address");

    // A listener that never accepts and whose queue is full: the connection hangs.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose; getsockname below writes the real port back into this
    // address.
    sockaddr_storage hole = loopback(0);
    socklen_t len = sizeof(sockaddr_in);
    bind(lfd, (sockaddr *)&hole, len);
    // On Linux a backlog of 0 still admits one connection, so the two fillers are there to take up
    // the queue.
    listen(lfd, 0);
    getsockname(lfd, (sockaddr *)&hole, &len);
    int fillers[2];
    for (int &f : fillers) {
        // Non-blocking, or the connect that finds the queue full would hang the test itself.
        f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, (sockaddr *)&hole, len);
    }
    g = Got{};
    // The 60 s request timeout is far off, so what fires at 4999 + 1 = 5000 ms is the separate
    // limit on connecting.
    ASSERT_NE(qix_http_get(loop, "http://list.test/x", &hole, nullptr, 100, 60000, on_reply, &g), nullptr);
    pump(loop, [] { return false; }, 20, 1);
    clock.advance(4999);
    pump(loop, [] { return false; }, 20, 1);
    EXPECT_EQ(g.calls, 0);
    clock.advance(1);
    ASSERT_TRUE(pump(loop, [&] { return g.calls > 0; }));
    EXPECT_EQ(g.error, "connect timeout");
    // The sockets are plain descriptors outside the loop, so the test closes them itself.
    for (int f : fillers)
        close(f);
    close(lfd);

    // https against a server that answers in plain text.
    tb_listener *l = chantest::plain_text_server(loop);
    g = Got{};
    sockaddr_storage rude_addr = loopback(tb_listener_port(l));
    ASSERT_NE(qix_http_get(loop, "https://list.test/x", &rude_addr, nullptr, 100, 1000, on_reply, &g), nullptr);
    ASSERT_TRUE(pump(loop, [&] { return g.calls > 0; }));
    EXPECT_EQ(g.error, "tls handshake failed");
    // Freed here because the fixture frees the loop it listens on.
    tb_listener_free(l);
}

TEST_F(HttpConnect, RefusedAtOnceOrCancelledWithoutCallback)
{
    Got g;
    // An unsupported scheme is refused by a null return alone; the callback does not run as well.
    EXPECT_EQ(qix_http_get(loop, "gopher://x/", nullptr, nullptr, 1, 1, on_reply, &g), nullptr);
    // The slash and 700 letters make a path of 701 bytes, over the limit of 699.
    EXPECT_EQ(qix_http_get(loop, ("http://h/" + std::string(700, 'p')).c_str(), nullptr, nullptr, 1, 1, on_reply, &g), nullptr);
    // A 699-byte path is the longest; with it, an accept text of 252 bytes makes the request
    // exactly 1023 bytes, one more byte does not fit.
    const std::string path699 = "http://h/" + std::string(698, 'p');
    sockaddr_storage nobody = loopback(chantest::unused_port());
    qix_http_req *longest = qix_http_get(loop, path699.c_str(), &nobody, std::string(252, 'a').c_str(), 1, 1000,
                                         on_reply, &g);
    EXPECT_NE(longest, nullptr) << "request of 1023 bytes";
    // Cancelled before the loop runs, so the refused connection is never reported to the callback.
    qix_http_cancel(longest);
    EXPECT_EQ(qix_http_get(loop, path699.c_str(), &nobody, std::string(253, 'a').c_str(), 1, 1000, on_reply, &g),
              nullptr) << "request of 1024 bytes";
    qix_http_req *r = qix_http_get(loop, "http://localhost/x", nullptr, nullptr, 1, 1000, on_reply, &g);
    ASSERT_NE(r, nullptr);
    qix_http_cancel(r); // before the look-up finished
    // Cancelling null is allowed and does nothing.
    qix_http_cancel(nullptr);
    // Time for the abandoned look-up to finish, so a late result that still called back would be
    // caught.
    pump(loop, [] { return false; }, 50, 1);
    // All requests of this test share g, so the zero covers the refused ones as well as the
    // cancelled ones.
    EXPECT_EQ(g.calls, 0);
}

} // namespace

} // namespace http_test
