// The WebSocket client against the stand-in server on loopback, plain and over TLS, and
// against servers that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "chan_util.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "tb_net.h"
#include "tb_tls.h"
#include "tb_ws.h"
#include "testutil.h"
#include "channel/ws.h"

namespace ws_test {

namespace {

using Bytes = std::vector<uint8_t>;
using chantest::pump;

struct ClientLog {
    int opens = 0, drains = 0, closes = 0;
    int close_code = -1;
    std::string reason;
    std::vector<std::pair<int, Bytes>> msgs; // binary flag, bytes
    bool free_in_msg = false;
    qix_ws *ws = nullptr;
};

const qix_ws_callbacks k_client_cbs = {
    [](qix_ws *, void *arg) { static_cast<ClientLog *>(arg)->opens++; },
    [](qix_ws *ws, const uint8_t *data, size_t len, int binary, void *arg) {
        ClientLog *l = static_cast<ClientLog *>(arg);
        l->msgs.emplace_back(binary, Bytes(data, data + len));
        if (l->free_in_msg) {
            qix_ws_free(ws);
            l->ws = nullptr;
        }
    },
    [](qix_ws *, int code, const char *reason, void *arg) {
        ClientLog *l = static_cast<ClientLog *>(arg);
        l->closes++;
        l->close_code = code;
        l->reason = reason;
        l->ws = nullptr;
    },
    [](qix_ws *, void *arg) { static_cast<ClientLog *>(arg)->drains++; },
};

struct ServerLog {
    std::vector<tb_ws_peer *> peers;
    std::vector<std::pair<int, Bytes>> msgs;
    int closes = 0;
    bool echo = false;
};

const tb_ws_server_cbs k_server_cbs = {
    [](tb_ws_peer *p, void *arg) { static_cast<ServerLog *>(arg)->peers.push_back(p); },
    [](tb_ws_peer *p, const uint8_t *data, size_t len, int binary, void *arg) {
        ServerLog *l = static_cast<ServerLog *>(arg);
        l->msgs.emplace_back(binary, Bytes(data, data + len));
        if (l->echo)
            tb_ws_send(p, binary ? QIX_WS_OP_BINARY : QIX_WS_OP_TEXT, data, len);
    },
    [](tb_ws_peer *p, void *arg) {
        ServerLog *l = static_cast<ServerLog *>(arg);
        l->closes++;
        for (auto &q : l->peers)
            if (q == p)
                q = nullptr;
    },
};

tb_tls_cert *shared_cert()
{
    static tb_tls_cert *cert = tb_tls_cert_new("relay.test");
    return cert;
}

class WsTest : public ::testing::TestWithParam<bool> {
  protected:
    qix_loop *loop = qix_loop_new();
    ServerLog slog;
    ClientLog clog;
    tb_ws_server *server = nullptr;

    void SetUp() override
    {
        qix_sys_init();
        server = tb_ws_server_new(loop, GetParam() ? shared_cert() : nullptr, &k_server_cbs, &slog);
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override
    {
        qix_ws_free(clog.ws);
        tb_ws_server_free(server);
        qix_loop_free(loop);
    }
    std::string url(const char *path = "/ws")
    {
        return std::string(GetParam() ? "wss" : "ws") + "://127.0.0.1:" +
               std::to_string(tb_ws_server_port(server)) + path;
    }
    // Connects and waits for both ends to be open.
    tb_ws_peer *open()
    {
        clog.ws = qix_ws_connect(loop, url().c_str(), &k_client_cbs, &clog);
        if (!clog.ws || !pump(loop, [&] { return clog.opens == 1 && !slog.peers.empty(); }))
            return nullptr;
        return slog.peers.back();
    }
    bool closed() { return pump(loop, [&] { return clog.closes > 0; }); }
};

TEST_P(WsTest, MessagesBothWaysWithFragmentsAndPings)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(qix_ws_state(clog.ws), QIX_WS_OPEN);
    std::string req = tb_ws_server_last_request(server);
    EXPECT_EQ(req.rfind("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);

    ASSERT_EQ(qix_ws_send(clog.ws, "hello", 5, 0), 0);
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 7);
    ASSERT_EQ(qix_ws_send(clog.ws, big.data(), big.size(), 1), 0);
    ASSERT_TRUE(pump(loop, [&] { return slog.msgs.size() == 2; }));
    EXPECT_EQ(slog.msgs[0], (std::pair<int, Bytes>{0, Bytes{'h', 'e', 'l', 'l', 'o'}}));
    EXPECT_EQ(slog.msgs[1], (std::pair<int, Bytes>{1, big}));

    // Server to client: a message of exactly the limit in three fragments with a ping between.
    Bytes whole(QIX_WS_MSG_MAX);
    for (size_t i = 0; i < whole.size(); i++)
        whole[i] = (uint8_t)(i >> 9);
    const size_t cut1 = 40000, cut2 = 100000;
    Bytes frames;
    auto add = [&](int op, bool fin, const uint8_t *p, size_t n) {
        uint8_t h[14];
        size_t hl = qix_ws_frame_header(h, op, n, nullptr);
        if (!fin)
            h[0] &= 0x7F;
        frames.insert(frames.end(), h, h + hl);
        frames.insert(frames.end(), p, p + n);
    };
    add(QIX_WS_OP_BINARY, false, whole.data(), cut1);
    add(QIX_WS_OP_PING, true, (const uint8_t *)std::string(125, 'p').data(), 125);
    add(QIX_WS_OP_CONT, false, whole.data() + cut1, cut2 - cut1);
    add(QIX_WS_OP_CONT, true, whole.data() + cut2, whole.size() - cut2);
    add(QIX_WS_OP_TEXT, true, (const uint8_t *)"tail", 4);
    ASSERT_EQ(tb_ws_send_raw(peer, frames.data(), frames.size()), 0);
    ASSERT_TRUE(pump(loop, [&] { return clog.msgs.size() == 2 && tb_ws_server_pongs(server) == 1; }));
    EXPECT_EQ(clog.msgs[0], (std::pair<int, Bytes>{1, whole}));
    EXPECT_EQ(clog.msgs[1], (std::pair<int, Bytes>{0, Bytes{'t', 'a', 'i', 'l'}}));
    EXPECT_GT(qix_ws_last_rx(clog.ws), 0);

    ASSERT_EQ(qix_ws_ping(clog.ws), 0);
    ASSERT_TRUE(pump(loop, [&] { return tb_ws_server_pings(server) == 1; }));
    EXPECT_EQ(clog.closes, 0);
}

TEST_P(WsTest, ReportsThePeersCloseCode)
{
    const struct {
        int code;
        std::string reason;
        int want_code;
        std::string want_reason;
    } cases[] = {
        {4001, "going away now", 4001, "going away now"},
        {0, "", 1005, ""},
        {1000, std::string(200, 'r'), 1000, std::string(123, 'r')}, // frame holds 123 of them
        {-1, "", 0, "connection closed"}, // the stream ends without a close frame
    };
    for (const auto &c : cases) {
        clog = ClientLog{};
        tb_ws_peer *peer = open();
        ASSERT_NE(peer, nullptr);
        tb_ws_close(peer, c.code, c.reason.substr(0, 123).c_str());
        ASSERT_TRUE(closed()) << c.want_code;
        EXPECT_EQ(clog.close_code, c.want_code);
        EXPECT_EQ(clog.reason, c.want_reason);
        EXPECT_EQ(clog.closes, 1);
    }
}

// A reset connection. Without output waiting, the read fails: "read failed". A send into it
// fails with -1 and keeps its bytes; the next event flushes before reading: "write failed".
TEST_P(WsTest, AResetConnectionFailsReadsAndSends)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    tb_ws_reset(peer);
    ASSERT_TRUE(closed());
    EXPECT_EQ(clog.close_code, 0);
    EXPECT_EQ(clog.reason, "read failed");

    clog = ClientLog{};
    peer = open();
    ASSERT_NE(peer, nullptr);
    tb_ws_reset(peer);
    int rc = 0;
    for (int i = 0; i < 4 && rc == 0; i++) // the first send may still be taken
        rc = qix_ws_send(clog.ws, "late", 4, 1);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(clog.closes, 0) << "a failed send does not close";
    ASSERT_TRUE(closed());
    EXPECT_EQ(clog.reason, "write failed");
}

// With the bypass asked for, each socket passes the binding hook before it connects; without,
// none does.
TEST_P(WsTest, BypassBindsEachSocketOnlyWhenAsked)
{
    static std::vector<int> families;
    families.clear();
    qix_udp_hook_set([](int, int family, void *) { families.push_back(family); return 0; }, nullptr);
    clog.ws = qix_ws_connect_ext(loop, url().c_str(), &k_client_cbs, &clog, 1);
    ASSERT_NE(clog.ws, nullptr);
    EXPECT_EQ(families, std::vector<int>{AF_INET});
    ASSERT_TRUE(pump(loop, [&] { return clog.opens == 1 || clog.closes; })) << clog.reason;
    qix_ws_free(clog.ws);
    clog = ClientLog{};
    clog.ws = qix_ws_connect(loop, url().c_str(), &k_client_cbs, &clog);
    ASSERT_TRUE(pump(loop, [&] { return clog.opens == 1 || clog.closes; })) << clog.reason;
    EXPECT_EQ(families.size(), 1u);
    qix_udp_hook_set(nullptr, nullptr);
}

TEST_P(WsTest, RefusesHostileFramesFromTheServer)
{
    auto hdr = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
    const struct {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"masked", hdr({0x82, 0x82, 1, 2, 3, 4, 9, 9})},
        {"reserved bit", hdr({0xC2, 0x00})},
        {"opcode 5", hdr({0x85, 0x00})},
        {"126-byte ping", [] { Bytes b = {0x89, 126, 0, 126}; b.resize(130, 'p'); return b; }()},
        {"1-byte close", hdr({0x88, 0x01, 0x03})},
        {"continuation first", hdr({0x80, 0x01, 'x'})},
        {"length over the limit, payload never sent", hdr({0x82, 127, 0, 0, 0, 0, 0, 2, 0, 1})},
        {"length of 2^63", hdr({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto &c : cases) {
        clog = ClientLog{};
        tb_ws_peer *peer = open();
        ASSERT_NE(peer, nullptr) << c.what;
        tb_ws_send_raw(peer, c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(closed()) << c.what;
        EXPECT_EQ(clog.close_code, QIX_WS_CLOSE_PROTOCOL) << c.what;
        EXPECT_EQ(clog.reason, "protocol error") << c.what;
        EXPECT_TRUE(clog.msgs.empty()) << c.what;
    }
}

TEST_P(WsTest, AFloodOfFramesNeverGrowsTheInputPastOneFrame)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    // 6 MiB of whole 64 KiB messages, written faster than the client reads them.
    const int count = 96;
    Bytes payload(65536, 'f');
    size_t most = 0;
    for (int i = 0; i < count; i++)
        ASSERT_EQ(tb_ws_send(peer, QIX_WS_OP_BINARY, payload.data(), payload.size()), 0);
    ASSERT_TRUE(pump(loop, [&] {
        most = std::max(most, qix_ws_rx_capacity(clog.ws));
        return clog.msgs.size() == (size_t)count;
    }));
    EXPECT_LE(most, QIX_WS_MSG_MAX + QIX_WS_HEADER_MAX);
    EXPECT_EQ(clog.closes, 0);
}

// A server that pings without end and never reads must not grow the client's output: pongs
// stop being queued while output backs up, and the connection stays up.
TEST_P(WsTest, PingsFromAServerThatNeverReadsDoNotGrowTheOutput)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    tb_ws_pause(peer, 1);
    Bytes batch;
    const std::string payload(QIX_WS_CONTROL_MAX, 'p');
    for (int i = 0; i < 1024; i++) {
        uint8_t h[14];
        size_t hl = qix_ws_frame_header(h, QIX_WS_OP_PING, payload.size(), nullptr);
        batch.insert(batch.end(), h, h + hl);
        batch.insert(batch.end(), payload.begin(), payload.end());
    }
    size_t most = 0;
    for (int round = 0; round < 96; round++) { // 12 MiB of pings, more than the sockets hold
        ASSERT_EQ(tb_ws_send_raw(peer, batch.data(), batch.size()), 0);
        ASSERT_EQ(tb_ws_send(peer, QIX_WS_OP_TEXT, "m", 1), 0); // read after the batch's pings
        ASSERT_TRUE(pump(loop, [&] { return clog.msgs.size() == (size_t)round + 1; })) << round;
        most = std::max(most, qix_ws_pending(clog.ws));
    }
    EXPECT_GT(most, 0u) << "the client's pongs never backed up";
    EXPECT_LE(most, QIX_WS_MSG_MAX);
    EXPECT_EQ(clog.closes, 0);
    tb_ws_pause(peer, 0);
    ASSERT_TRUE(pump(loop, [&] { return qix_ws_pending(clog.ws) == 0; }));
}

// A ping that arrives while much output waits is not forgotten: its pong goes once the output
// has drained, so a peer timing pongs out does not drop a busy but healthy link.
TEST_P(WsTest, APingDuringABackedUpUploadIsAnsweredOnceTheOutputDrains)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    tb_ws_pause(peer, 1);
    const Bytes big(QIX_WS_MSG_MAX, 'u');
    // Far more than the sockets can take while the server does not read, so the output is
    // still backed up when the ping is read, whatever room the kernel finds meanwhile.
    for (int i = 0; i < 800 && qix_ws_pending(clog.ws) <= (8u << 20); i++) { // 100 MiB at most
        ASSERT_EQ(qix_ws_send(clog.ws, big.data(), big.size(), 1), 0);
        qix_loop_once(loop, 0);
    }
    ASSERT_GT(qix_ws_pending(clog.ws), 8u << 20) << "the output never backed up";
    const int before = tb_ws_server_pongs(server);
    uint8_t h[14];
    size_t hl = qix_ws_frame_header(h, QIX_WS_OP_PING, 4, nullptr);
    Bytes ping(h, h + hl);
    ping.insert(ping.end(), {'l', 'a', 's', 't'});
    ASSERT_EQ(tb_ws_send_raw(peer, ping.data(), ping.size()), 0);
    ASSERT_EQ(tb_ws_send(peer, QIX_WS_OP_TEXT, "m", 1), 0); // read after the ping
    ASSERT_TRUE(pump(loop, [&] { return clog.msgs.size() == 1; }));
    tb_ws_pause(peer, 0);
    ASSERT_TRUE(pump(loop, [&] {
        return qix_ws_pending(clog.ws) == 0 && tb_ws_server_pongs(server) > before;
    }, 20000, 1)) << qix_ws_pending(clog.ws) << " " << tb_ws_server_pongs(server) << " " << before;
    EXPECT_EQ(tb_ws_server_last_pong(server), "last");
    EXPECT_EQ(clog.closes, 0);
}

// Small numbered messages of varied sizes, sent while the receiver does not read and then
// delivered once it resumes: every one arrives whole and in order, both ways. Over TLS a write
// that backs up must be retried with the same bytes while more output queues behind them.
Bytes numbered(uint32_t i)
{
    Bytes m(700 + (i * 37) % 613);
    for (size_t k = 0; k < m.size(); k++)
        m[k] = (uint8_t)(i * 131 + k);
    m[0] = (uint8_t)i, m[1] = (uint8_t)(i >> 8), m[2] = (uint8_t)(i >> 16);
    return m;
}

TEST_P(WsTest, SmallMessagesSentIntoABackedUpStreamArriveWholeAndInOrder)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);

    // Client to server: the server stops reading; the client sends until its output backs up.
    tb_ws_pause(peer, 1);
    uint32_t sent = 0;
    while (sent < 60000 && qix_ws_pending(clog.ws) < (1u << 20)) {
        Bytes m = numbered(sent++);
        ASSERT_EQ(qix_ws_send(clog.ws, m.data(), m.size(), 1), 0) << sent;
        if (sent % 64 == 0)
            qix_loop_once(loop, 0);
    }
    ASSERT_GE(qix_ws_pending(clog.ws), 1u << 20) << "the output never backed up";
    tb_ws_pause(peer, 0);
    ASSERT_TRUE(pump(loop, [&] { return slog.msgs.size() == sent || slog.closes > 0; }, 20000, 1));
    ASSERT_EQ(slog.msgs.size(), sent);
    for (uint32_t i = 0; i < sent; i++)
        ASSERT_EQ(slog.msgs[i], (std::pair<int, Bytes>{1, numbered(i)})) << i;

    // Server to client: the server writes without the loop running, so the client reads none
    // of it until the loop turns again.
    uint32_t back = 0;
    while (back < 10000) { // about 10 MB, more than loopback sockets hold
        Bytes m = numbered(back++);
        ASSERT_EQ(tb_ws_send(peer, QIX_WS_OP_BINARY, m.data(), m.size()), 0) << back;
    }
    ASSERT_TRUE(pump(loop, [&] { return clog.msgs.size() == back || clog.closes > 0; }, 20000, 1));
    ASSERT_EQ(clog.msgs.size(), back);
    for (uint32_t i = 0; i < back; i++)
        ASSERT_EQ(clog.msgs[i], (std::pair<int, Bytes>{1, numbered(i)})) << i;
    EXPECT_EQ(clog.closes, 0);
}

// An orderly end: what was sent goes out, then the close frame and the stream's end; nothing
// more is sent or delivered, and the server's end closes the connection without a callback (the
// owner still frees it).
TEST_P(WsTest, FinishSendsWhatWasQueuedAndEndsWithoutCallbacks)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(qix_ws_send(clog.ws, "one", 3, 0), 0);
    ASSERT_EQ(qix_ws_send(clog.ws, "two", 3, 1), 0);
    EXPECT_EQ(qix_ws_finish(clog.ws), 1);
    EXPECT_EQ(qix_ws_send(clog.ws, "three", 5, 0), -1);
    EXPECT_EQ(qix_ws_ping(clog.ws), -1);
    tb_ws_send(peer, QIX_WS_OP_TEXT, "late", 4); // the server has not read the end yet
    ASSERT_TRUE(pump(loop, [&] { return qix_ws_finish(clog.ws) == 0; }));
    EXPECT_EQ(qix_ws_state(clog.ws), QIX_WS_CLOSED);
    ASSERT_TRUE(pump(loop, [&] { return slog.closes == 1; }));
    ASSERT_EQ(slog.msgs.size(), 2u);
    EXPECT_EQ(slog.msgs[0], (std::pair<int, Bytes>{0, Bytes{'o', 'n', 'e'}}));
    EXPECT_EQ(slog.msgs[1], (std::pair<int, Bytes>{1, Bytes{'t', 'w', 'o'}}));
    EXPECT_TRUE(clog.msgs.empty());
    EXPECT_EQ(clog.closes, 0);
    EXPECT_NE(clog.ws, nullptr); // freed by TearDown, as its owner would
}

TEST_P(WsTest, FreeInsideACallbackStopsDeliveryWithoutCloseCallback)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    clog.free_in_msg = true;
    Bytes three;
    for (const char *m : {"one", "two", "three"}) {
        uint8_t h[14];
        size_t hl = qix_ws_frame_header(h, QIX_WS_OP_TEXT, strlen(m), nullptr);
        three.insert(three.end(), h, h + hl);
        three.insert(three.end(), m, m + strlen(m));
    }
    tb_ws_send_raw(peer, three.data(), three.size());
    ASSERT_TRUE(pump(loop, [&] { return !clog.msgs.empty(); }));
    ASSERT_TRUE(pump(loop, [&] { return slog.closes == 1; })) << "the server sees the socket go";
    EXPECT_EQ(clog.msgs.size(), 1u);
    EXPECT_EQ(clog.closes, 0);
}

TEST_P(WsTest, DrainFollowsABacklogOfOutput)
{
    tb_ws_peer *peer = open();
    ASSERT_NE(peer, nullptr);
    Bytes chunk(QIX_WS_MSG_MAX, 'd');
    int sent = 0;
    while (qix_ws_pending(clog.ws) == 0 && sent < 400) {
        ASSERT_EQ(qix_ws_send(clog.ws, chunk.data(), chunk.size(), 1), 0);
        sent++;
    }
    ASSERT_GT(qix_ws_pending(clog.ws), 0u) << "the socket never pushed back";
    ASSERT_TRUE(pump(loop, [&] { return clog.drains > 0; }, 20000, 1));
    EXPECT_EQ(qix_ws_pending(clog.ws), 0u);
    ASSERT_TRUE(pump(loop, [&] { return slog.msgs.size() == (size_t)sent; }, 20000, 1));
}

TEST_P(WsTest, RejectsABadUpgradeReply)
{
    const int modes[] = {TB_UPGRADE_WRONG_ACCEPT, TB_UPGRADE_NO_ACCEPT, TB_UPGRADE_STATUS_200,
                         TB_UPGRADE_HUGE_HEADER};
    for (int mode : modes) {
        clog = ClientLog{};
        tb_ws_server_set_upgrade(server, mode);
        clog.ws = qix_ws_connect(loop, url().c_str(), &k_client_cbs, &clog);
        ASSERT_NE(clog.ws, nullptr);
        ASSERT_TRUE(closed()) << mode;
        EXPECT_EQ(clog.reason, "websocket upgrade rejected") << mode;
        EXPECT_EQ(clog.close_code, 0);
        EXPECT_EQ(clog.opens, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Tls" : "Plain"; });

// ---- connecting ------------------------------------------------------------------------------

// A resolver answer under the test's control.
struct Answer {
    int error = 0;
    std::vector<sockaddr_storage> addrs;
    static int lookup(const char *, const char *, const addrinfo *, addrinfo **res, void *arg)
    {
        Answer *a = static_cast<Answer *>(arg);
        if (a->error)
            return a->error;
        addrinfo *head = nullptr, **tail = &head;
        for (sockaddr_storage &ss : a->addrs) {
            addrinfo *ai = new addrinfo{};
            ai->ai_addr = (sockaddr *)&ss;
            ai->ai_addrlen = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            *tail = ai;
            tail = &ai->ai_next;
        }
        *res = head;
        return 0;
    }
    static void release(addrinfo *res, void *)
    {
        while (res) {
            addrinfo *n = res->ai_next;
            delete res;
            res = n;
        }
    }
    Answer() { qix_resolve_fn fn = {lookup, release, this}; qix_resolve_set_fn(&fn); }
    ~Answer() { qix_resolve_set_fn(nullptr); }
    void add(uint16_t port, int family = AF_INET)
    {
        sockaddr_storage ss{};
        sockaddr_in *a = (sockaddr_in *)&ss;
        a->sin_family = (sa_family_t)family;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addrs.push_back(ss);
    }
};

// A resolved name is what the server hears: in the Host header (without the port) and, over
// TLS, as the server name.
TEST_P(WsTest, ResolvedNameGoesIntoHostHeaderAndServerName)
{
    Answer answer;
    answer.add(tb_ws_server_port(server));
    const std::string port = std::to_string(tb_ws_server_port(server));
    clog.ws = qix_ws_connect(loop, ((GetParam() ? "wss" : "ws") + std::string("://relay.test:") + port + "/ws?x=1").c_str(),
                             &k_client_cbs, &clog);
    ASSERT_NE(clog.ws, nullptr);
    ASSERT_TRUE(pump(loop, [&] { return clog.opens == 1 || clog.closes; })) << clog.reason;
    std::string req = tb_ws_server_last_request(server);
    EXPECT_EQ(req.rfind("GET /ws?x=1 HTTP/1.1\r\nHost: relay.test\r\n", 0), 0u) << req;
    if (GetParam()) {
        EXPECT_EQ(tb_tls_cert_last_sni(shared_cert()), "relay.test");
    }
}

// A listener whose accept queue is full: further connection attempts hang unanswered.
struct BlackHole {
    int lfd = -1;
    std::vector<int> fillers;
    uint16_t port = 0;
    BlackHole()
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lfd, (sockaddr *)&a, sizeof a);
        listen(lfd, 0);
        getsockname(lfd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 2; i++) { // the queue takes backlog + 1
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, (sockaddr *)&a, sizeof a);
            fillers.push_back(fd);
        }
    }
    ~BlackHole()
    {
        for (int fd : fillers)
            close(fd);
        close(lfd);
    }
};

struct WsConnect : ::testing::Test {
    qixtest::FakeClock clock;
    qix_loop *loop = qix_loop_new();
    ClientLog clog;
    Answer answer;
    ~WsConnect() override
    {
        qix_ws_free(clog.ws);
        qix_loop_free(loop);
    }
    // Connects and waits until the name is resolved and the first attempt runs (its socket
    // watched, its timer armed) or the connection failed: the resolver answers from a thread,
    // so the fake clock may move only from then on.
    void start(const char *url = "ws://server.test/x")
    {
        int before = watching();
        clog.ws = qix_ws_connect(loop, url, &k_client_cbs, &clog);
        ASSERT_NE(clog.ws, nullptr);
        ASSERT_TRUE(pump(loop, [&] { return watching() > before || clog.closes > 0; }));
    }
    int watching() const
    {
        int n = 0;
        for (int32_t i = 0; i < loop->watch_count; i++)
            n += loop->watches[i].active != 0;
        return n;
    }
    bool closed() { return pump(loop, [&] { return clog.closes > 0; }); }
    void idle() { pump(loop, [] { return false; }, 20, 1); }
};

TEST_F(WsConnect, FailureReasons)
{
    answer.error = EAI_NONAME;
    start();
    ASSERT_TRUE(closed());
    EXPECT_EQ(clog.reason, "cannot resolve the server name");

    clog = ClientLog{};
    answer.error = 0;
    answer.add(1, 12345); // no socket of this family can be made
    start();
    ASSERT_TRUE(closed());
    EXPECT_EQ(clog.reason, "cannot connect");

    clog = ClientLog{};
    clog.ws = qix_ws_connect(loop, ("ws://127.0.0.1:" + std::to_string(chantest::unused_port()) + "/").c_str(),
                             &k_client_cbs, &clog);
    ASSERT_NE(clog.ws, nullptr);
    ASSERT_TRUE(closed());
    EXPECT_EQ(clog.reason, "cannot connect to any server address");

    // TLS against a server that answers in plain text.
    clog = ClientLog{};
    tb_listener *l = chantest::plain_text_server(loop);
    clog.ws = qix_ws_connect(loop, ("wss://127.0.0.1:" + std::to_string(tb_listener_port(l)) + "/").c_str(),
                             &k_client_cbs, &clog);
    ASSERT_TRUE(closed());
    EXPECT_EQ(clog.reason, "tls handshake failed");
    tb_listener_free(l);

    EXPECT_EQ(qix_ws_connect(loop, "ftp://x/", &k_client_cbs, &clog), nullptr);
}

TEST_F(WsConnect, BlackHoledAddressesGetOneSecondTheLastFive)
{
    BlackHole hole1, hole2;
    ServerLog slog;
    tb_ws_server *server = tb_ws_server_new(loop, nullptr, &k_server_cbs, &slog);
    answer.add(hole1.port);
    answer.add(hole2.port);
    answer.add(tb_ws_server_port(server));
    start();
    idle();
    EXPECT_EQ(clog.opens, 0);
    clock.advance(999);
    idle();
    EXPECT_TRUE(slog.peers.empty());
    clock.advance(1);
    idle();
    clock.advance(1000); // the second black hole's turn is over: the third connects
    ASSERT_TRUE(pump(loop, [&] { return clog.opens == 1; }));
    EXPECT_EQ(clog.closes, 0);
    qix_ws_free(clog.ws);
    clog.ws = nullptr;
    tb_ws_server_free(server);

    // All black holes: 1000, 1000, then 5000 ms for the last.
    BlackHole hole3;
    answer.addrs.clear();
    answer.add(hole1.port);
    answer.add(hole2.port);
    answer.add(hole3.port);
    clog = ClientLog{};
    start();
    idle();
    clock.advance(1000);
    idle();
    clock.advance(1000);
    idle();
    clock.advance(4999);
    idle();
    EXPECT_EQ(clog.closes, 0);
    clock.advance(1);
    ASSERT_TRUE(closed());
    EXPECT_EQ(clog.reason, "connect timeout");
}

} // namespace

} // namespace ws_test
