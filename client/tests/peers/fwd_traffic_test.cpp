// Forwards at work: listeners on loopback, a port in use retried, connections and datagrams
// waiting for the session and handed over in order when it comes up, the limits of the waiting
// lists, and the faults of forwards deleted or peers finished while traffic waits.
#include "fwd_fixture.h"
#include "shift_clock.h"

#include <fcntl.h>
#include <poll.h>

namespace fwd_traffic_test {

namespace {

using fwdtest::closed_by_peer;
using fwdtest::FwdFixture;
using fwdtest::tcp_client;

class FwdTraffic : public FwdFixture {
  public:
    // A loopback UDP socket of ours: a client of a UDP forward, or a target on the device side.
    int udp_socket(uint16_t *port = nullptr)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (port)
            *port = (uint16_t)qix_sock_local_port(fd);
        return fd;
    }

    void send_to(int fd, int port, size_t len)
    {
        std::vector<uint8_t> data(len, 0x5a);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd, data.data(), len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), (ssize_t)len);
    }

    int tcp_listener(uint16_t *port)
    {
        char err[64];
        int fd = listen_on("127.0.0.1", 0, SOCK_STREAM, err, sizeof err, nullptr);
        *port = (uint16_t)qix_sock_local_port(fd);
        return fd;
    }
};

// L, D and UDP forwards of an on-demand peer listen at once, on the ports the system chose.
TEST_F(FwdTraffic, ForwardsListenOnLoopback)
{
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND);
    int l = add(p, 'L', 0, nullptr, 0, "127.0.0.1", 80);
    int d = add(p, 'D', 0, nullptr, 0, nullptr, 0);
    int u = add(p, 'L', 1, nullptr, 0, "127.0.0.1", 53);
    ASSERT_GE(l, 0);
    ASSERT_GE(d, 0);
    ASSERT_GE(u, 0);
    for (int i : {l, d, u}) {
        qix_fwd_status st;
        ASSERT_EQ(qix_peer_forward_state(p, i, &st), 0);
        EXPECT_EQ(st.state, (uint32_t)QIX_FWD_UP);
        EXPECT_GT(st.port, 0);
        EXPECT_EQ(st.port, qix_sock_local_port(fwd(p, i)->fd));
        EXPECT_EQ(st.reason[0], 0);
    }
    for (int i : {l, d}) {
        int c = tcp_client(fwd(p, i)->local_port);
        EXPECT_GE(c, 0);
        close(c);
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].up, 1);
    EXPECT_EQ(reports[0].reason, "(null)");
    EXPECT_EQ(logs.count("SOCKS5 proxy on 127.0.0.1:"), 1);
}

// A port held by someone else: retried with back-off, reported failed with the in-use class;
// once the port is free, a network change starts it at once.
TEST_F(FwdTraffic, PortInUseIsRetried)
{
    uint16_t port;
    int holder = tcp_listener(&port);
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND);
    int i = add(p, 'L', 0, nullptr, port, "127.0.0.1", 80);
    ASSERT_GE(i, 0);
    qix_fwd_status st;
    ASSERT_EQ(qix_peer_forward_state(p, i, &st), 0);
    EXPECT_EQ(st.state, (uint32_t)QIX_FWD_FAILED);
    EXPECT_EQ(st.err_class, (uint32_t)QIX_FWD_ERR_IN_USE);
    EXPECT_STREQ(st.reason, "cannot listen: Address already in use");
    char buf[160];
    std::string text = qix_peer_forward_info(p, i, nullptr, nullptr, nullptr, buf, sizeof buf);
    EXPECT_TRUE(text == "retry in 1 s (cannot listen: Address already in use)" ||
                text == "retry in 2 s (cannot listen: Address already in use)") << text;
    EXPECT_EQ(logs.count("cannot listen: Address already in use, again in"), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, "cannot listen: Address already in use");
    close(holder);
    qix_fwds_net_changed(p);
    ASSERT_EQ(qix_peer_forward_state(p, i, &st), 0);
    EXPECT_EQ(st.state, (uint32_t)QIX_FWD_UP);
    EXPECT_EQ(st.port, port);
    EXPECT_EQ(reports.back().up, 1);
}

// Connections that arrive before the session wait; at session up each goes through the session
// in the order it came, and its bytes arrive unchanged at the target.
TEST_F(FwdTraffic, ConnectionsWaitAndAreHandedOverInOrder)
{
    listen();
    uint16_t target_port;
    int target = tcp_listener(&target_port);
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND);
    int i = add(p, 'L', 0, nullptr, 0, "127.0.0.1", target_port);
    ASSERT_GE(i, 0);
    const int n = 3;
    int clients[n];
    // All three are in the listener's queue before the loop runs: one readiness takes them all,
    // in the order they came, and the first starts the session.
    for (int k = 0; k < n; k++) {
        clients[k] = tcp_client(fwd(p, i)->local_port);
        ASSERT_GE(clients[k], 0);
        char c = (char)('0' + k);
        ASSERT_EQ(send(clients[k], &c, 1, 0), 1);
    }
    qix_loop_once(loop, 0);
    EXPECT_EQ(qix_fwds_waiting(p), n);
    EXPECT_FALSE(session_ready(p));
    EXPECT_EQ(logs.count("a connection to 127.0.0.1:"), 1); // the first starts the session
    std::vector<int> accepted;
    ASSERT_TRUE(run_until([&] {
        int s = accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0)
            accepted.push_back(s);
        return accepted.size() == n;
    }));
    EXPECT_EQ(qix_fwds_waiting(p), 0);
    EXPECT_EQ(fwd(p, i)->active, n);
    for (int k = 0; k < n; k++) {
        char c = 0;
        ASSERT_TRUE(run_until([&] { return recv(accepted[k], &c, 1, MSG_DONTWAIT) == 1; }));
        EXPECT_EQ(c, '0' + k) << "connection " << k << " came out of order";
        // And back: the reply reaches the client it belongs to.
        std::string reply = "reply " + std::to_string(k);
        ASSERT_EQ(send(accepted[k], reply.data(), reply.size(), 0), (ssize_t)reply.size());
        char in[16] = {};
        ASSERT_TRUE(run_until([&] { return recv(clients[k], in, sizeof in, MSG_DONTWAIT) == (ssize_t)reply.size(); }));
        EXPECT_EQ(std::string(in), reply);
    }
    for (int k = 0; k < n; k++) {
        close(accepted[k]);
        close(clients[k]);
    }
    ASSERT_TRUE(run_until([&] { return fwd(p, i)->active == 0; }));
    close(target);
}

// 64 connections wait for one peer's session; the 65th is not accepted (the listener is not
// read while 64 wait) but stays in the system's backlog, open; once the waiting ones are
// closed, it is accepted and waits in turn.
TEST_F(FwdTraffic, SixtyFifthWaitingConnectionWaitsInTheBacklog)
{
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND); // towards a port where nothing answers
    int i = add(p, 'L', 0, nullptr, 0, "127.0.0.1", 80);
    ASSERT_GE(i, 0);
    std::vector<int> clients;
    for (int k = 0; k < QIX_WAIT_CONNS_MAX; k++) {
        clients.push_back(tcp_client(fwd(p, i)->local_port));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(run_until([&] { return qix_fwds_waiting(p) == k + 1; }, 1000)) << k;
    }
    EXPECT_EQ(fwd(p, i)->paused, 1u);
    int late = tcp_client(fwd(p, i)->local_port);
    ASSERT_GE(late, 0);
    run_passes(10);
    EXPECT_EQ(qix_fwds_waiting(p), QIX_WAIT_CONNS_MAX);
    EXPECT_FALSE(closed_by_peer(late));
    for (int k = 0; k < QIX_WAIT_CONNS_MAX; k++)
        EXPECT_FALSE(closed_by_peer(clients[k])) << k;
    EXPECT_EQ(logs.count("too many connections waiting for the session, refused"), 0);
    demand_drop(p, "closed");
    EXPECT_EQ(logs.count("64 waiting connection(s) closed (closed)"), 1);
    for (int k = 0; k < QIX_WAIT_CONNS_MAX; k++)
        EXPECT_TRUE(run_until([&] { return closed_by_peer(clients[k]); }, 100)) << k;
    EXPECT_TRUE(run_until([&] { return qix_fwds_waiting(p) == 1; }, 1000)) << "the late one now waits";
    EXPECT_EQ(fwd(p, i)->paused, 0u);
    EXPECT_FALSE(closed_by_peer(late));
    for (int c : clients)
        close(c);
    close(late);
}

// Datagrams wait too: up to 65,000 bytes each (a longer one is dropped), 32 of them, 262,144
// bytes together.
TEST_F(FwdTraffic, WaitingDatagramLimits)
{
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND);
    int i = add(p, 'L', 1, nullptr, 0, "127.0.0.1", 53);
    ASSERT_GE(i, 0);
    int c = udp_socket();
    int port = fwd(p, i)->local_port;
    struct {
        size_t len;
        int count;
        uint64_t bytes;
    } steps[] = {
        {65001, 0, 0},         // fills the buffer: dropped
        {65000, 1, 65000},     // the largest that goes
        {65000, 2, 130000},
        {65000, 3, 195000},
        {65000, 4, 260000},
        {65000, 4, 260000},    // would pass 262,144 bytes
        {2144, 5, 262144},     // exactly up to it
        {1, 5, 262144},
    };
    for (const auto &s : steps) {
        send_to(c, port, s.len);
        run_until([&] { return p->fw.dgram_count == s.count && p->fw.dgram_bytes == s.bytes; }, 1000);
        EXPECT_EQ(p->fw.dgram_count, s.count) << s.len;
        EXPECT_EQ(p->fw.dgram_bytes, s.bytes) << s.len;
    }
    demand_drop(p, "closed");
    for (int k = 0; k < QIX_WAIT_DGRAMS_MAX + 1; k++)
        send_to(c, port, 10);
    run_until([&] { return p->fw.dgram_count == QIX_WAIT_DGRAMS_MAX; }, 1000);
    EXPECT_EQ(p->fw.dgram_count, QIX_WAIT_DGRAMS_MAX);
    close(c);
}

// A datagram of 65,000 bytes that waited goes through the session at session up. Its 55
// pieces must all arrive within the frame's age, 200 ms on a session without a round trip
// measured yet, which a loaded machine running sanitized builds does not always manage: the
// age is lifted here, since ageing is not what this test is about.
TEST_F(FwdTraffic, WaitingDatagramIsSentAtSessionUp)
{
    struct AgeLifted {
        AgeLifted() { setenv("QIX_TEST_UDP_MAX_AGE_MS", "60000", 1); }
        ~AgeLifted() { unsetenv("QIX_TEST_UDP_MAX_AGE_MS"); }
    } lifted;
    listen();
    uint16_t target_port;
    int target = udp_socket(&target_port);
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND);
    int i = add(p, 'L', 1, nullptr, 0, "127.0.0.1", target_port);
    ASSERT_GE(i, 0);
    int c = udp_socket();
    send_to(c, fwd(p, i)->local_port, 65000);
    std::vector<uint8_t> buf(70000);
    ssize_t got = -1;
    ASSERT_TRUE(run_until([&] { return (got = recv(target, buf.data(), buf.size(), 0)) > 0; }));
    EXPECT_EQ(got, 65000);
    EXPECT_EQ(p->fw.dgram_count, 0);
    close(c);
    close(target);
}

// A forward deleted while its connections wait closes them: they never reach a forward that
// takes its slot before the session comes up.
TEST_F(FwdTraffic, WaitersOfADeletedForwardAreClosed)
{
    listen();
    uint16_t old_port, new_port;
    int old_target = tcp_listener(&old_port), new_target = tcp_listener(&new_port);
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND);
    int i = add(p, 'L', 0, nullptr, 0, "127.0.0.1", old_port);
    int u = add(p, 'L', 1, nullptr, 0, "127.0.0.1", old_port);
    ASSERT_EQ(i, 0);
    int c = tcp_client(fwd(p, i)->local_port);
    int uc = udp_socket();
    send_to(uc, fwd(p, u)->local_port, 100);
    ASSERT_TRUE(run_until([&] { return qix_fwds_waiting(p) == 2; }, 1000));
    ASSERT_FALSE(session_ready(p));
    ASSERT_EQ(qix_peer_forward_del_at(p, i), 0);
    ASSERT_EQ(qix_peer_forward_del_at(p, u), 0);
    EXPECT_EQ(qix_fwds_waiting(p), 0);
    ASSERT_EQ(add(p, 'L', 0, nullptr, 0, "127.0.0.1", new_port), i); // the same slot
    ASSERT_TRUE(run_until([&] { return closed_by_peer(c) == 1; }, 1000));
    // The session comes up (started by the connection) and carries nothing.
    ASSERT_TRUE(run_until([&] { return session_ready(p); }));
    run_passes(50);
    EXPECT_LT(accept4(new_target, nullptr, nullptr, SOCK_NONBLOCK), 0);
    EXPECT_EQ(fwd(p, i)->active, 0);
    close(c);
    close(uc);
    close(old_target);
    close(new_target);
}

// A finished peer, on demand or not, starts no session for new traffic: it is refused at once
// instead of waiting out the demand check.
TEST_F(FwdTraffic, FinishedPeerRefusesAtOnce)
{
    for (int mode : {QIX_CONNECT_ON_DEMAND, QIX_CONNECT_ONCE}) {
        qix_peer *p = peer(mode, 2000 + mode);
        int i = add(p, 'L', 0, nullptr, 0, "127.0.0.1", 80);
        int u = add(p, 'L', 1, nullptr, 0, "127.0.0.1", 53);
        ASSERT_GE(u, 0);
        qix_fwds_start(p); // a one-off peer's forwards run after its session
        peer_finish(p, "wrong_password");
        int c = tcp_client(fwd(p, i)->local_port);
        int uc = udp_socket();
        send_to(uc, fwd(p, u)->local_port, 10);
        EXPECT_TRUE(run_until([&] { return closed_by_peer(c) == 1; }, 1000)) << mode;
        run_passes(3);
        EXPECT_EQ(qix_fwds_waiting(p), 0) << mode;
        EXPECT_EQ(qix_peer_call(p), nullptr);
        close(c);
        close(uc);
    }
    EXPECT_EQ(logs.count("session not ready, connection to 127.0.0.1:"), 2);
}

// A reverse forward: the device listens and sends what it accepts back to a target here; the
// mapping goes with the session and is asked for again by the next one.
TEST_F(FwdTraffic, ReverseForwardCarriesConnectionsBackAcrossSessions)
{
    qix_policy_clear(&policy);
    ASSERT_EQ(qix_policy_add_reverse(&policy, "*"), 0);
    listen();
    uint16_t device_port, target_port;
    int probe = tcp_listener(&device_port);
    close(probe);
    int target = tcp_listener(&target_port);
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    int i = add(p, 'R', 0, "127.0.0.1", device_port, "127.0.0.1", target_port);
    ASSERT_EQ(i, 0);
    char buf[64];
    EXPECT_STREQ(qix_peer_forward_info(p, i, nullptr, nullptr, nullptr, buf, sizeof buf),
                 "waiting for the session");
    for (int session = 0; session < 2; session++) {
        up(p);
        ASSERT_TRUE(run_until([&] { return fwd(p, i)->up == 1; })) << session;
        EXPECT_STREQ(qix_peer_forward_info(p, i, nullptr, nullptr, nullptr, buf, sizeof buf),
                     ("up (callee port " + std::to_string(device_port) + ")").c_str());
        EXPECT_EQ(reports.back().up, 1);
        int c = tcp_client(device_port);
        ASSERT_GE(c, 0);
        int a = -1;
        ASSERT_TRUE(run_until([&] { return (a = accept4(target, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }));
        ASSERT_EQ(send(c, "ping", 4, 0), 4);
        char in[8] = {};
        ASSERT_TRUE(run_until([&] { return recv(a, in, sizeof in, MSG_DONTWAIT) == 4; }));
        EXPECT_STREQ(in, "ping");
        close(a);
        close(c);
        qix_call_end(qix_peer_call(p), "closed");
        qix_fwd_status st;
        ASSERT_EQ(qix_peer_forward_state(p, i, &st), 0);
        EXPECT_EQ(st.state, (uint32_t)QIX_FWD_WAITING);
        EXPECT_EQ(st.port, 0);
        EXPECT_EQ(reports.back().up, 0);
        ASSERT_TRUE(run_until([&] { return qix_peer_call(p) == nullptr || !session_ready(p); }));
        qix_loop *l = loop;
        qix_timer_cancel(l, p->retry_t); // the test starts the next session itself
        p->retry_t = nullptr;
    }
    close(target);
}

// A reverse request's answer goes to the forward that asked, by id: when that forward is
// deleted and another takes its slot, the first answer closes the device's mapping and leaves
// the new forward alone.
TEST_F(FwdTraffic, ReverseAnswerFollowsTheForwardId)
{
    qix_policy_clear(&policy);
    ASSERT_EQ(qix_policy_add(&policy, "127.0.0.1"), 0);
    ASSERT_EQ(qix_policy_add_reverse(&policy, "*"), 0); // 1024 and above
    listen();
    uint16_t free_port;
    int probe = tcp_listener(&free_port);
    close(probe);
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    up(p);
    int i = add(p, 'R', 0, "127.0.0.1", free_port, "127.0.0.1", 22);
    ASSERT_EQ(i, 0);
    ASSERT_EQ(fwd(p, i)->asked, 1u);
    char buf[64];
    EXPECT_STREQ(qix_peer_forward_info(p, i, nullptr, nullptr, nullptr, buf, sizeof buf), "asked");
    ASSERT_EQ(qix_peer_forward_del_at(p, i), 0);
    ASSERT_EQ(add(p, 'R', 0, "127.0.0.1", 80, "127.0.0.1", 22), i); // below 1024: forbidden
    ASSERT_TRUE(run_until([&] { return fwd(p, i)->refused == 1; }));
    run_passes(20);
    qix_fwd_status st;
    ASSERT_EQ(qix_peer_forward_state(p, i, &st), 0);
    EXPECT_EQ(st.state, (uint32_t)QIX_FWD_FAILED);
    EXPECT_EQ(st.err_class, (uint32_t)QIX_FWD_ERR_POLICY);
    EXPECT_EQ(st.port, 0);
    EXPECT_STREQ(st.reason, "refused: the device publishes no reverse 80");
    EXPECT_EQ(fwd(p, i)->retry_t, nullptr); // not retried
    // The mapping the device opened for the deleted forward is closed again.
    EXPECT_TRUE(run_until([&] {
        int c = tcp_client(free_port);
        if (c >= 0)
            close(c);
        return c < 0;
    }, 2000));
    // A session end keeps the refusal and reports nothing new.
    size_t n = reports.size();
    qix_fwds_session_end(p);
    EXPECT_EQ(reports.size(), n);
}

} // namespace

namespace {

using qixtest::ShiftClock;

class FwdSubs : public FwdTraffic {
  public:
    void SetUp() override
    {
        FwdTraffic::SetUp();
        qix_peers_free(table);
        qix_peers_cbs cbs{};
        cbs.peer_fwd_refused = [](qix_peer *, int index, void *arg) {
            static_cast<FwdSubs *>(arg)->refused_reports.push_back(index);
        };
        table = qix_peers_new(&caller, nullptr, &cbs, this);
    }
    std::vector<int> refused_reports;
};

// Targets the device does not publish are counted per forward and reported at most once a
// second, the device's word on them reaches the forward that opened the connection, each side
// logs a target once in 10 s and then tells how many it held back; the session's end takes its
// open connections off the forward's count.
TEST_F(FwdSubs, RefusedTargetsAndOpenConnectionsAreCounted)
{
    ShiftClock clock;
    listen();
    uint16_t target_port;
    int target = tcp_listener(&target_port);
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    up(p);
    int open = add(p, 'L', 0, nullptr, 0, "127.0.0.1", target_port);
    int refused = add(p, 'L', 0, nullptr, 0, "127.0.0.2", 80); // the policy has 127.0.0.1 only
    int socks = add(p, 'D', 0, nullptr, 0, nullptr, 0);
    ASSERT_GE(socks, 0);
    std::vector<int> clients;
    for (int k = 0; k < 3; k++)
        clients.push_back(tcp_client(fwd(p, refused)->local_port));
    ASSERT_TRUE(run_until([&] { return fwd(p, refused)->refused_targets == 3; }));
    EXPECT_STREQ(fwd(p, refused)->refused_text, "127.0.0.2:80 not published by the peer");
    EXPECT_EQ(fwd(p, refused)->active, 0);
    EXPECT_EQ(refused_reports, std::vector<int>{refused});
    clock.jump(1000);
    clients.push_back(tcp_client(fwd(p, refused)->local_port));
    ASSERT_TRUE(run_until([&] { return fwd(p, refused)->refused_targets == 4; }));
    EXPECT_EQ(refused_reports, (std::vector<int>{refused, refused}));
    qix_fwd_status st;
    ASSERT_EQ(qix_peer_forward_state(p, refused, &st), 0);
    EXPECT_EQ(st.refused_targets, 4u);
    EXPECT_STREQ(st.refused_text, "127.0.0.2:80 not published by the peer");

    // A SOCKS5 client asking for a target the device does not publish.
    int s = tcp_client(fwd(p, socks)->local_port);
    const uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 2, 0, 80};
    ASSERT_EQ(send(s, hello, sizeof hello, 0), (ssize_t)sizeof hello);
    // The method reply and the refusal (reply code 2, not allowed) come back before it closes.
    uint8_t reply[12];
    size_t got = 0;
    ASSERT_TRUE(run_until([&] {
        ssize_t n = recv(s, reply + got, sizeof reply - got, MSG_DONTWAIT);
        got += n > 0 ? (size_t)n : 0;
        return got == sizeof reply || n == 0;
    }));
    ASSERT_EQ(got, sizeof reply);
    EXPECT_EQ(reply[3], 2);
    close(s);
    ASSERT_TRUE(run_until([&] { return fwd(p, socks)->refused_targets == 1; }));
    // The target, read from the client's request as it went by.
    EXPECT_STREQ(fwd(p, socks)->refused_text, "127.0.0.2:80 not published by the peer");

    // The device's word on the -L forward's target (it travels apart from the refusal, so it is
    // waited for); it comes with the device's log line, which the SOCKS proxy's refusal of the
    // same target did not get.
    const char *said = "not published; qix resource add tcp 127.0.0.2:80 NAME publishes it";
    ASSERT_TRUE(run_until([&] { return qix_forward_refused_why(fwd(p, refused)) != nullptr; }));
    EXPECT_STREQ(qix_forward_refused_why(fwd(p, refused)), said);
    EXPECT_EQ(qix_forward_refused_why(fwd(p, socks)), nullptr);
    // Five refusals of one target in 10 s: one line on each side; the next, 10 s on, says how
    // many were held back (the device's one line covers both forwards).
    EXPECT_EQ(logs.count("tunnel: the peer's connection to 127.0.0.2:80 refused: " + std::string(said)), 1);
    // One for each forward: the -L and the SOCKS proxy.
    EXPECT_EQ(logs.count(": refused by the device: 127.0.0.2:80 not published by the peer"), 2);
    clock.jump(QIX_FWD_REFUSED_LOG_MS);
    clients.push_back(tcp_client(fwd(p, refused)->local_port));
    ASSERT_TRUE(run_until([&] { return fwd(p, refused)->refused_targets == 5; }));
    EXPECT_EQ(logs.count("publishes it (4 more refused since the last line)"), 1);
    EXPECT_EQ(logs.count("not published by the peer (the device: " + std::string(said) +
                         ") (3 more refused since the last line)"),
              1);

    int c = tcp_client(fwd(p, open)->local_port);
    int a = -1;
    ASSERT_TRUE(run_until([&] { return (a = accept4(target, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }));
    EXPECT_EQ(fwd(p, open)->active, 1);
    qix_call_end(qix_peer_call(p), "closed");
    EXPECT_EQ(fwd(p, open)->active, 0);
    EXPECT_EQ(table->fw.sub_count, 0);
    close(a);
    close(c);
    for (int k : clients)
        close(k);
    close(target);
}

// The device's word is a peer's text: what reaches the forward (and so the log and qix forward)
// has its control characters, line breaks and bidirectional overrides escaped.
TEST_F(FwdSubs, TheDevicesWordOnARefusalIsEscaped)
{
    listen();
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    up(p);
    int refused = add(p, 'L', 0, nullptr, 0, "127.0.0.2", 80); // the policy has 127.0.0.1 only
    int client = tcp_client(fwd(p, refused)->local_port);
    ASSERT_TRUE(run_until([&] { return qix_forward_refused_why(fwd(p, refused)) != nullptr; }));
    ASSERT_TRUE(device.calls && device.calls->tun);
    std::string sub = std::to_string(fwd(p, refused)->refused_sub);
    std::string data = R"({"sub":)" + sub +
                       R"(,"target":"127.0.0.2:80","why":"clear\u001b[2J\nnext\u202e"})";
    ASSERT_GE(qix_tunnel_ctl_send(device.calls->tun, "target_refused", nullptr, nullptr, nullptr,
                                  nullptr, data.c_str()),
              0);
    ASSERT_TRUE(run_until([&] {
        const char *why = qix_forward_refused_why(fwd(p, refused));
        return why && strncmp(why, "clear", 5) == 0;
    }));
    EXPECT_STREQ(qix_forward_refused_why(fwd(p, refused)), "clear\\x1b[2J\\x0anext\\u202e");
    close(client);
}

} // namespace

} // namespace fwd_traffic_test
