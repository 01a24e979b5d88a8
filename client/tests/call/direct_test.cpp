// Direct connections with a pre-shared key between two nodes on loopback: a forwarded TCP
// connection end to end, the first message's checks at the listener, the resend schedule, the
// per-source buckets, and the key and address texts.
#include "call_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "tcpends.h"
#include "testutil.h"

namespace calltest {
namespace direct_test {
namespace {

using qixtest::StreamEnd;
using qixtest::TcpServer;

constexpr uint64_t MiB = 1024 * 1024;

using DirectTest = CallFixture;

TEST_F(DirectTest, Forwards256MiBExactBothWays)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(qix_call_auth(call), QIX_AUTH_DIRECT);
    EXPECT_EQ(qix_call_auth(peer), QIX_AUTH_DIRECT);
    EXPECT_STREQ(qix_call_path(call), "direct");
    EXPECT_EQ(caller.state_count(call, QIX_CALL_CONNECTING), 1);
    EXPECT_EQ(device.state_count(peer, QIX_CALL_CONNECTING), 1);

    const uint64_t total = 256 * MiB;
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 2, total, 1, true);
        target = e.get();
        return e;
    });
    int fd = forward(call, server.port);
    ASSERT_GE(fd, 0);
    StreamEnd client(loop, fd, false, 1, total, 2, true);
    ASSERT_TRUE(run_until([&] {
        return (client.eof && target && target->eof) || client.failed || client.mismatch ||
               (target && (target->failed || target->mismatch));
    }, 50000000));
    EXPECT_FALSE(client.failed);
    EXPECT_FALSE(client.mismatch);
    EXPECT_EQ(client.received, total);
    ASSERT_NE(target, nullptr);
    EXPECT_FALSE(target->mismatch);
    EXPECT_EQ(target->received, total);
    qix_call_info info;
    qix_call_info_get(call, &info);
    EXPECT_GT(info.bytes_sent, total);
    EXPECT_GT(info.bytes_recv, total);
    EXPECT_EQ(info.direct_up, 1u);
    uint64_t up_bytes = 0, down_bytes = 0;
    EXPECT_EQ(qix_call_usage_take(call, &up_bytes, &down_bytes), 0);
    EXPECT_EQ(up_bytes, total) << "from the local connection";
    EXPECT_EQ(down_bytes, total) << "to the local connection";
    EXPECT_EQ(qix_call_usage_take(call, &up_bytes, &down_bytes), 0);
    EXPECT_EQ(up_bytes + down_bytes, 0u) << "nothing moved since";
}

// A service that speaks first (a greeting before the client says anything): the device writes
// before the caller has sent a byte on its data stream, and the greeting must still arrive.
TEST_F(DirectTest, ServiceSpeakingFirstReachesASilentClient)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t total = 1 * MiB;
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 5, total, 0, true);
        target = e.get();
        return e;
    });
    int fd = forward(call, server.port);
    ASSERT_GE(fd, 0);
    StreamEnd client(loop, fd, false, 0, 0, 5, false);
    ASSERT_TRUE(run_until([&] { return client.eof || client.failed || client.mismatch; }, 20000));
    EXPECT_FALSE(client.mismatch);
    EXPECT_EQ(client.received, total);
}

// Data the device could not hand to the caller's data stream when it was accepted (its send
// refused for want of memory) stays pending; a later write or the service pass sends it, so the
// greeting still arrives whole instead of the device's side of the session stopping for good.
TEST_F(DirectTest, PendingDataRefusedAtAcceptanceIsSentLater)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t total = 1 * MiB;
    anl_stream *data = nullptr;
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        // The sub-connection is open on the device. Until the data stream is handed back, what
        // the service says queues as pending, as after a refused send at acceptance.
        data = peer->data;
        peer->data = nullptr;
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 5, total, 0, true);
        target = e.get();
        return e;
    });
    int fd = forward(call, server.port);
    ASSERT_GE(fd, 0);
    StreamEnd client(loop, fd, false, 0, 0, 5, false);
    ASSERT_TRUE(run_until([&] { return call_pending_bytes(peer) > 0 || client.failed; }, 20000));
    ASSERT_NE(data, nullptr);
    peer->data = data;
    ASSERT_TRUE(run_until([&] { return client.eof || client.failed || client.mismatch; }, 20000));
    EXPECT_FALSE(client.mismatch);
    EXPECT_EQ(client.received, total);
    EXPECT_EQ(call_pending_bytes(peer), 0u);
}

// The device takes the caller's data stream (tag 1) only with a receive window the call's
// streams share: a wider one would let the caller hold more of the device's memory in
// unacknowledged data than any of our own streams may. Refused, it is logged and the device
// goes on without it.
TEST_F(DirectTest, PeerDataStreamWiderThanTheCallsWindowIsRefused)
{
    struct row {
        int32_t window;
        bool taken;
    } rows[] = {{QIX_CALL_WINDOW, true}, {QIX_CALL_WINDOW + 1, false}};
    for (const row &r : rows) {
        Logs logs;
        device.states.clear();
        caller.states.clear();
        up();
        ASSERT_FALSE(HasFatalFailure());
        // The device forgets the data stream it took, as if the caller had not opened it yet.
        anl_stream *first = peer->data;
        ASSERT_NE(first, nullptr);
        peer->data = nullptr;
        anl_stream_opt o;
        anl_stream_opt_default(&o, 0);
        o.tag = QIX_CALL_DATA_TAG;
        o.send_window = QIX_CALL_WINDOW;
        o.recv_window = r.window;
        anl_stream *s = anl_stream_open(call->anl, &o, nullptr);
        ASSERT_NE(s, nullptr) << r.window;
        call_kick(call); // the stream's opening reaches the device without data
        const std::string refused = "receive window " + std::to_string(r.window) + " > 4096";
        ASSERT_TRUE(run_until([&] { return peer->data || logs.count(refused); }, 20000)) << r.window;
        run_passes(4);
        EXPECT_EQ(device.state_count(peer, QIX_CALL_ENDED), 0) << device.end_reason(peer);
        EXPECT_EQ(peer->data != nullptr, r.taken) << r.window;
        EXPECT_EQ(logs.count(refused), r.taken ? 0 : 1) << r.window;
        if (!r.taken)
            peer->data = first;
        TearDown();
        SetUp();
    }
}

// The peer's close message carries the reason; each side publishes state 4 once.
TEST_F(DirectTest, EndingOneSideEndsTheOtherWithTheReason)
{
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    qix_call_end(call, "bye");
    qix_call_end(call, "again");
    EXPECT_EQ(caller.end_reason(call), "bye");
    ASSERT_TRUE(run_until([&] { return device.state_count(peer, QIX_CALL_ENDED) > 0; }));
    EXPECT_EQ(device.end_reason(peer), "bye");
    EXPECT_EQ(logs.count("peer closed the session (bye)"), 1);
    // Each is freed once its close is acknowledged (the datagrams come in on receiving threads).
    EXPECT_TRUE(run_until([&] { return !qix_node_calls(&caller.node) && !qix_node_calls(&device.node); }));
    EXPECT_EQ(caller.state_count(call, QIX_CALL_ENDED), 1);
    EXPECT_EQ(device.state_count(peer, QIX_CALL_ENDED), 1);
}

// Under load the close of the ending side may not leave at once (a window full of data in
// flight, an empty pacer) or may be lost on the way, as when a busy listener is stopped. The
// ending call keeps its transport until the peer acknowledges the close, resending it: the peer
// ends with the reason instead of waiting for its dead-connection time, and the ended call is
// freed once its close is acknowledged. Here the close's first sending is lost.
TEST_F(DirectTest, ALostCloseIsSentAgainUntilThePeerHasIt)
{
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    peer->path_up = 0; // what the device sends now is lost
    qix_call_end(peer, "closed");
    EXPECT_EQ(device.end_reason(peer), "closed");
    EXPECT_EQ(qix_node_calls_closing(&device.node), 1);
    run_passes(4);
    ASSERT_NE(qix_node_calls(&device.node), nullptr) << "freed with its close unacknowledged";
    peer->path_up = 1;
    ASSERT_TRUE(run_until([&] { return caller.state_count(call, QIX_CALL_ENDED) > 0; }, 2000));
    EXPECT_EQ(caller.end_reason(call), "closed");
    EXPECT_EQ(logs.count("peer closed the session (closed)"), 1);
    ASSERT_TRUE(run_until([&] { return qix_node_calls(&device.node) == nullptr; }, 2000));
    EXPECT_EQ(qix_node_calls_closing(&device.node), 0);
    EXPECT_EQ(device.state_count(peer, QIX_CALL_ENDED), 1);
}

// A path that goes quiet both ways: each transport gives up after its idle time and each call
// ends with "transport_lost".
TEST_F(DirectTest, QuietPathEndsWithTransportLost)
{
    ShiftClock clock;
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    call->path_up = peer->path_up = 0; // nothing leaves either side any more
    run_passes(4);
    clock.jump(QIX_CALL_IDLE_MS + 1000);
    ASSERT_TRUE(run_until([&] {
        return caller.state_count(call, QIX_CALL_ENDED) && device.state_count(peer, QIX_CALL_ENDED);
    }, 2000));
    EXPECT_EQ(caller.end_reason(call), "transport_lost");
    EXPECT_EQ(device.end_reason(peer), "transport_lost");
    EXPECT_EQ(logs.count("connection dead"), 2);
}

TEST_F(DirectTest, ClosingTheListenerEndsItsSessions)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    qix_direct_close(listener);
    listener = nullptr;
    EXPECT_EQ(device.end_reason(peer), "closed");
    ASSERT_TRUE(run_until([&] { return caller.state_count(call, QIX_CALL_ENDED) > 0; }));
    EXPECT_EQ(caller.end_reason(call), "closed");
}

// ---- the first message ----------------------------------------------------------------------

// A raw UDP socket on a loopback address standing in for a connecting peer.
struct RawPeer {
    int fd = -1;
    explicit RawPeer(const char *ip = "127.0.0.1")
    {
        fd = qix_socket(AF_INET, SOCK_DGRAM, 0, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~RawPeer() { close(fd); }
    void send(const std::vector<uint8_t> &m, uint16_t port)
    {
        sockaddr_storage to = loopback_addr(port);
        sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(sockaddr_in));
    }
    void drain()
    {
        while (!recv().empty())
            ;
    }
    std::vector<uint8_t> recv()
    {
        uint8_t b[2048];
        ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
    }
};

std::vector<uint8_t> first_message(const uint8_t key[32], int64_t unix_ms, size_t pad)
{
    qix_noise hs;
    qix_noise_init(&hs, QIX_NOISE_NNPSK0, 1, "qix-direct-v1", 13, nullptr, nullptr, key);
    std::vector<uint8_t> payload(8 + pad, 0x5a);
    store64_le(payload.data(), (uint64_t)unix_ms);
    std::vector<uint8_t> out(1024);
    int n = qix_noise_write(&hs, payload.data(), payload.size(), out.data(), out.size());
    qix_wipe(&hs, sizeof hs);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

std::vector<uint8_t> grown(std::vector<uint8_t> m, size_t n)
{
    m.resize(n, 0);
    return m;
}

TEST_F(DirectTest, FirstMessageChecks)
{
    qixtest::FakeClock clock;
    Logs logs;
    listen();
    ASSERT_FALSE(HasFatalFailure());
    int64_t now = qix_unix_ms();
    uint8_t other_key[32];
    qix_random(other_key, sizeof other_key);
    struct Case {
        const char *name;
        std::vector<uint8_t> msg;
        bool session;
    } cases[] = {
        {"exactly a minute old", first_message(key, now - 60000, 0), true},
        {"a minute ahead", first_message(key, now + 60000, 64), true},
        {"older than a minute", first_message(key, now - 60001, 8), false},
        {"top bit set", first_message(key, INT64_MIN, 8), false},
        {"all ones", first_message(key, -1, 8), false},
        {"wrong key", first_message(other_key, now, 8), false},
        {"one byte short", std::vector<uint8_t>(55, 0x11), false},
        {"one byte too long", grown(first_message(key, now, 64), 257), false},
    };
    int expected = 0;
    for (auto &c : cases) {
        RawPeer p;
        ASSERT_FALSE(c.msg.empty()) << c.name;
        p.send(c.msg, listen_port);
        expected += c.session;
        bool answered = false;
        if (c.session) // a refused one leaves nothing to wait for
            run_until([&] { return (answered = answered || !p.recv().empty()) &&
                                   live_sessions(&device.node) == expected; }, 2000);
        else
            run_passes(5);
        EXPECT_EQ(live_sessions(&device.node), expected) << c.name;
        EXPECT_EQ(answered || !p.recv().empty(), c.session) << c.name << ": answered";
    }
    EXPECT_EQ(logs.count("stale timestamp ignored"), 3);
}

// A resent first message gets the cached answer and makes no second session, from its own source
// and from any other: a copy replayed from elsewhere ahead of the caller's must not leave the
// caller unanswered. Another source pays from its own bucket for it.
TEST_F(DirectTest, ResentFirstMessageGetsTheSameAnswerFromEverySource)
{
    qixtest::FakeClock clock;
    listen();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint8_t> m = first_message(key, qix_unix_ms(), 20);
    RawPeer a, b("127.0.0.2");
    a.send(m, listen_port);
    std::vector<uint8_t> answer; // the session's own datagrams follow it
    run_until([&] { return !(answer = a.recv()).empty(); }, 2000);
    ASSERT_FALSE(answer.empty());
    a.drain();
    a.send(m, listen_port);
    std::vector<uint8_t> again;
    run_until([&] { return !(again = a.recv()).empty(); }, 2000);
    EXPECT_EQ(again, answer) << "the cached answer again";
    int got = 0;
    for (int i = 0; i < QIX_DIRECT_TOKENS + 1; i++) {
        b.send(m, listen_port);
        std::vector<uint8_t> from_b;
        bool arrived = run_until([&] { return !(from_b = b.recv()).empty(); }, 200);
        if (arrived) {
            EXPECT_EQ(from_b, answer) << "the same answer elsewhere";
            got++;
        }
    }
    EXPECT_EQ(got, QIX_DIRECT_TOKENS) << "the other source's bucket bounds what it gets";
    EXPECT_EQ(device.node.calls_in, 1u);

    // Once the cache has forgotten it, the timestamp refuses the replay.
    clock.advance(QIX_DIRECT_CACHE_MS);
    run_passes(5);
    a.drain();
    a.send(m, listen_port);
    run_passes(5);
    EXPECT_TRUE(a.recv().empty());
    EXPECT_EQ(device.node.calls_in, 1u);
}

// What a listener gets besides first messages (after a restart, the lost session's checks,
// keep-alives and resends, all of a first message's sizes; or a first message under another
// key) costs its source no token: the caller's handshake that follows is answered at once.
TEST_F(DirectTest, OnlyFirstMessagesUnderTheKeySpendTokens)
{
    qixtest::FakeClock clock;
    listen();
    ASSERT_FALSE(HasFatalFailure());
    uint8_t other_key[32];
    qix_random(other_key, sizeof other_key);
    RawPeer a;
    sockaddr_storage from = loopback_addr(local_port(a.fd));
    for (int i = 0; i < 3 * QIX_DIRECT_TOKENS; i++) {
        std::vector<uint8_t> junk(QIX_DIRECT_MSG_MIN + (size_t)i * 6 % 200);
        qix_random(junk.data(), junk.size());
        direct_input(listener, junk.data(), junk.size(), reinterpret_cast<sockaddr *>(&from));
        std::vector<uint8_t> wrong = first_message(other_key, qix_unix_ms(), (size_t)i % 64);
        direct_input(listener, wrong.data(), wrong.size(), reinterpret_cast<sockaddr *>(&from));
    }
    EXPECT_EQ(live_sessions(&device.node), 0);
    std::vector<uint8_t> m = first_message(key, qix_unix_ms(), 8);
    direct_input(listener, m.data(), m.size(), reinterpret_cast<sockaddr *>(&from));
    EXPECT_EQ(live_sessions(&device.node), 1) << "answered at once, its tokens untouched";
    // First messages under the key still pay: ten in all from one source, then nothing.
    for (int i = 1; i < QIX_DIRECT_TOKENS + 3; i++) {
        m = first_message(key, qix_unix_ms(), (size_t)i);
        direct_input(listener, m.data(), m.size(), reinterpret_cast<sockaddr *>(&from));
    }
    EXPECT_EQ(live_sessions(&device.node), QIX_DIRECT_TOKENS);
}

TEST_F(DirectTest, SixtyFifthSessionIsDropped)
{
    qixtest::FakeClock clock;
    listen();
    ASSERT_FALSE(HasFatalFailure());
    // Ten attempts per source address: the sixty-fifth comes from an address of its own.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 8; i++)
        peers.push_back(std::make_unique<RawPeer>(("127.0.0." + std::to_string(i + 2)).c_str()));
    for (int i = 0; i < 64; i++) {
        peers[i / 10]->send(first_message(key, qix_unix_ms(), (size_t)(i % 64)), listen_port);
        run_until([&] { return live_sessions(&device.node) == i + 1; }, 2000);
    }
    EXPECT_EQ(live_sessions(&device.node), 64);
    peers[7]->send(first_message(key, qix_unix_ms(), 0), listen_port);
    run_passes(3);
    EXPECT_EQ(live_sessions(&device.node), 64);
    EXPECT_TRUE(peers[7]->recv().empty()) << "the 65th got no answer";
}

TEST_F(DirectTest, BucketsAreKeyedByTheWholeAddress)
{
    qixtest::FakeClock clock;
    auto d = std::make_unique<qix_direct>();
    memset(d.get(), 0, sizeof *d);
    auto v4 = [](const char *ip) {
        sockaddr_storage ss = {};
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(1000);
        inet_pton(AF_INET, ip, &a->sin_addr);
        return ss;
    };
    auto v6 = [](const char *ip) {
        sockaddr_storage ss = {};
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        return ss;
    };
    auto take = [&](const sockaddr_storage &s) {
        return direct_rate_take(d.get(), reinterpret_cast<const sockaddr *>(&s));
    };
    // 10.x and 74.x share their first byte modulo 64.
    sockaddr_storage a = v4("10.0.0.1"), b = v4("74.0.0.1"), x = v6("2001:db8::1"), y = v6("2001:db8::2");
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(take(a), 1) << i;
    EXPECT_EQ(take(a), 0) << "the eleventh attempt at once";
    EXPECT_EQ(take(b), 1);
    EXPECT_EQ(take(a), 0) << "another source did not refill this one";
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(take(x), 1);
    EXPECT_EQ(take(x), 0);
    EXPECT_EQ(take(y), 1) << "IPv6 sources have buckets of their own";
    clock.advance(200);
    EXPECT_EQ(take(a), 1) << "five tokens a second";
    EXPECT_EQ(take(a), 0);
}

// ---- the connecting side --------------------------------------------------------------------

TEST_F(DirectTest, NoAnswerEndsAfterEightResends)
{
    qixtest::FakeClock clock;
    Logs logs;
    RawPeer silent;
    listen_port = local_port(silent.fd);
    call = connect();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(qix_call_state(call), QIX_CALL_CALLING);
    const int64_t waits[] = {300, 600, 1200, 2000, 2000, 2000, 2000, 2000, 2000};
    int received = 0;
    for (int64_t w : waits) {
        const int sent = received + 1;
        run_until([&] {
            while (!silent.recv().empty())
                received++;
            return received >= sent;
        }, 2000);
        EXPECT_EQ(received, sent);
        EXPECT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0);
        clock.advance(w - 1);
        run_passes(2);
        EXPECT_TRUE(silent.recv().empty()) << "nothing before the wait is over";
        clock.advance(1);
    }
    run_until([&] { return caller.state_count(call, QIX_CALL_ENDED) > 0; }, 2000);
    EXPECT_EQ(received, 9) << "the first message and eight resends";
    EXPECT_EQ(caller.end_reason(call), "timeout");
    EXPECT_EQ(logs.count("wrong key, or the port is not reachable"), 1);
}

TEST_F(DirectTest, WrongKeyOpensNothing)
{
    uint8_t other[32];
    qix_random(other, sizeof other);
    listen();
    ASSERT_FALSE(HasFatalFailure());
    call = connect(other);
    ASSERT_NE(call, nullptr);
    run_until([&] { return false; }, 100);
    EXPECT_EQ(qix_node_calls(&device.node), nullptr);
    EXPECT_EQ(qix_call_state(call), QIX_CALL_CALLING);
}

// ---- texts ----------------------------------------------------------------------------------

TEST(DirectText, KeysFromTextAndFiles)
{
    qixtest::TempDir dir;
    char text[QIX_DIRECT_KEY_TEXT];
    qix_direct_genpsk(text);
    EXPECT_EQ(strlen(text), 43u);
    uint8_t k1[32], k2[32];
    ASSERT_EQ(qix_direct_psk(text, nullptr, k1), 0);
    EXPECT_EQ(qix_direct_psk("c2hvcnQ", nullptr, k2), -1);
    struct {
        const char *name;
        std::string body;
        int mode;
        int result;
    } files[] = {
        {"crlf", std::string(text) + "\r\n", 0600, 0},
        {"spaces", std::string(text) + "  \n\n", 0600, 0},
        {"tab", std::string(text) + "\t", 0600, -1},
        {"open", std::string(text) + "\n", 0644, -1},
        {"short", "c2hvcnQ\n", 0600, -1},
    };
    for (const auto &f : files) {
        std::string path = dir.file(f.name);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, f.body.data(), f.body.size()), (ssize_t)f.body.size());
        close(fd);
        chmod(path.c_str(), (mode_t)f.mode);
        memset(k2, 0, sizeof k2);
        EXPECT_EQ(qix_direct_psk(nullptr, path.c_str(), k2), f.result) << f.name;
        if (f.result == 0) {
            EXPECT_EQ(memcmp(k1, k2, 32), 0) << f.name;
        }
    }
    EXPECT_EQ(qix_direct_psk(nullptr, dir.file("missing").c_str(), k2), -1);
}

TEST(DirectText, Addresses)
{
    sockaddr_storage ss;
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    ASSERT_EQ(qix_direct_resolve(":7000", &ss), 0);
    EXPECT_EQ(a->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(a->sin_port), 7000);
    ASSERT_EQ(qix_direct_resolve("127.0.0.1:7001", &ss), 0);
    EXPECT_EQ(a->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(qix_direct_resolve("7000", &ss), -1) << "no colon";
    EXPECT_EQ(qix_direct_resolve("127.0.0.1:0", &ss), -1) << "port 0";
    EXPECT_EQ(qix_direct_resolve((std::string(256, 'a') + ":1").c_str(), &ss), -1);

    // IPv6 literals in brackets; without them the port could not be told from the address.
    const struct {
        const char *text, *addr;
        uint16_t port;
    } v6[] = {{"[::1]:7002", "::1", 7002}, {"[FE80::1]:7000", "fe80::1", 7000}, {"[::]:9", "::", 9}};
    for (const auto &c : v6) {
        memset(&ss, 0xAA, sizeof ss);
        ASSERT_EQ(qix_direct_resolve(c.text, &ss), 0) << c.text;
        ASSERT_EQ(ss.ss_family, AF_INET6) << c.text;
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        char text[INET6_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text), c.addr);
        EXPECT_EQ(ntohs(a6->sin6_port), c.port) << c.text;
    }
    ASSERT_EQ(qix_direct_resolve("[::ffff:10.0.0.1]:9", &ss), 0) << "taken as the IPv4 address";
    EXPECT_EQ(ss.ss_family, AF_INET);
    EXPECT_EQ(a->sin_addr.s_addr, htonl(0x0A000001));
    EXPECT_EQ(ntohs(a->sin_port), 9);
    for (const char *bad : {"::1:7002", "[::1]:0", "[]:7000", "[127.0.0.1]:7000", "[::1:7000",
                            "[::1]x:7000", "[nas.lan]:7000"})
        EXPECT_EQ(qix_direct_resolve(bad, &ss), -1) << bad;
}

// A listener on every IPv6 address takes a caller over IPv6 and one over IPv4, each with a
// forward that carries its bytes; the caller, a node without a platform, opens its IPv6 socket
// for the first.
TEST_F(DirectTest, IPv6CallerAndIPv4CallerOnOneListener)
{
    if (!qixtest::free_port6())
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_LT(caller.node.fd6, 0) << "a node without a platform has no IPv6 socket to begin with";
    listener = qix_direct_listen(&device.node, "[::]:0", key, &policy);
    ASSERT_NE(listener, nullptr);
    listen_port = local_port(listener->fd);
    EXPECT_EQ(std::string(listener->addr_text), "[::]:" + std::to_string(listen_port));
    const uint64_t total = 1 * MiB;
    for (int family : {AF_INET6, AF_INET}) {
        SCOPED_TRACE(family == AF_INET6 ? "over ::1" : "over 127.0.0.1");
        sockaddr_storage to = family == AF_INET6 ? loopback6_addr(listen_port) : loopback_addr(listen_port);
        qix_call *c = qix_direct_connect(&caller.node, reinterpret_cast<sockaddr *>(&to), key);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(run_until([&] { return caller.state_count(c, QIX_CALL_ENDED) || qix_call_ready(c); }));
        ASSERT_EQ(caller.state_count(c, QIX_CALL_ENDED), 0) << caller.end_reason(c);
        qix_call_info info;
        qix_call_info_get(c, &info);
        EXPECT_EQ(info.direct_addr.ss_family, family);
        EXPECT_EQ(c->path_fd, family == AF_INET6 ? caller.node.fd6 : caller.node.fd4);
        StreamEnd *target = nullptr;
        TcpServer server(loop, [&](int fd) {
            auto e = std::make_unique<StreamEnd>(loop, fd, false, 7, total, 0, true);
            target = e.get();
            return e;
        });
        int fd = forward(c, server.port);
        ASSERT_GE(fd, 0);
        StreamEnd client(loop, fd, false, 0, 0, 7, false);
        ASSERT_TRUE(run_until([&] { return client.eof || client.failed || client.mismatch; }, 20000));
        EXPECT_FALSE(client.mismatch);
        EXPECT_EQ(client.received, total);
    }
    EXPECT_GE(caller.node.fd6, 0);
}

TEST_F(DirectTest, BarePortListensOnEveryIPv4Address)
{
    listener = qix_direct_listen(&device.node, "0", key, &policy);
    ASSERT_NE(listener, nullptr);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(listener->fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr, htonl(INADDR_ANY));
}

} // namespace
} // namespace direct_test
} // namespace calltest
