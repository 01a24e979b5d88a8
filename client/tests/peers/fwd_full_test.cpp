// A session that carries all it can: many short connections in parallel through one L forward
// (more than the session's places) are all answered by the one session, those beyond its places
// waiting for a free one; the forward's status says the session is full and counts the
// connections that waited too long, for as long as its places are all held; clients of a
// session that does not answer, and the device's clients of a reverse port, wait rather than
// being refused; and a stream of refused connections logs one line, not one line each.
#include "fwd_fixture.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <thread>

#include "testutil.h"

namespace fwd_full_test {

namespace {

using fwdtest::closed_by_peer;
using fwdtest::FwdFixture;
using fwdtest::tcp_client;

// An HTTP server on its own thread: each whole request gets "ok" and the connection is closed;
// a connection that sends nothing is held open until its client closes it.
class ShortHttp {
  public:
    ShortHttp()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 1024), 0);
        port = (uint16_t)qix_sock_local_port(fd_);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ShortHttp()
    {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    uint16_t port = 0;
    std::atomic<int> held{0}; // connections open at the server

  private:
    struct Conn {
        int fd;
        std::string in;
    };
    void serve()
    {
        static const char answer[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
        std::vector<Conn> conns;
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (const Conn &c : conns)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 1000) < 0 || fds[0].revents)
                break;
            std::vector<Conn> keep;
            for (size_t k = 0; k < conns.size(); k++) {
                Conn &c = conns[k];
                if (!fds[k + 2].revents) {
                    keep.push_back(std::move(c));
                    continue;
                }
                char buf[4096];
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n > 0)
                    c.in.append(buf, (size_t)n);
                if (n > 0 && c.in.find("\r\n\r\n") == std::string::npos) {
                    keep.push_back(std::move(c));
                    continue;
                }
                if (n > 0)
                    (void)!send(c.fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
                close(c.fd);
            }
            conns = std::move(keep);
            if (fds[1].revents)
                for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                    conns.push_back({c, {}});
            held = (int)conns.size();
        }
        for (const Conn &c : conns)
            close(c.fd);
    }
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

class FwdFull : public FwdFixture {
  public:
    // Runs the loop until done() or ms have passed.
    bool until(const std::function<bool()> &done, int ms = 60000)
    {
        auto pass = [&] {
            qix_loop_once(loop, 5);
            return done();
        };
        return done() || qixtest::wait_until(pass, ms, 0);
    }
    // The device listening, an on-demand peer with its session up and its L forward to
    // 127.0.0.1:port; the forward's index.
    int forward_up(qix_peer *&p, uint16_t port)
    {
        listen();
        p = peer(QIX_CONNECT_ON_DEMAND);
        int i = add(p, 'L', 0, nullptr, 0, "127.0.0.1", port);
        EXPECT_GE(i, 0);
        if (i >= 0)
            up(p);
        return i;
    }
    // What a client reads until the forward closes its connection (into *got); false at the bound.
    bool read_to_end(int fd, std::string *got)
    {
        return until([&] {
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got->append(buf, (size_t)n);
            return n == 0;
        });
    }
    std::string status(qix_peer *p, int i)
    {
        char buf[160];
        const char *s = qix_peer_forward_info(p, i, nullptr, nullptr, nullptr, buf, sizeof buf);
        return s ? s : "";
    }
};

// 200 clients at once, each making short requests, through one forward of one session of 128
// places (sub-connections linger a little after their clients close, so places run out even
// below 128 clients): every request is answered, nothing is refused, the session stays the same
// and is not stalled, and the forward shows plain "up" once the burst is over.
TEST_F(FwdFull, TwoHundredParallelShortClientsAreAllAnswered)
{
    if (system("curl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no curl";
    ShortHttp server;
    qix_peer *p = nullptr;
    int i = forward_up(p, server.port);
    ASSERT_TRUE(i >= 0 && session_ready(p));
    qix_call *call = qix_peer_call(p);
    qixtest::TempDir dir;
    std::string codes = dir.path() + "/codes";
    const int requests = 1000;
    std::string cmd = "curl -s --parallel --parallel-immediate --parallel-max 200 --max-time 60 "
                      "-o /dev/null -w '%{http_code}\\n' 'http://127.0.0.1:" +
                      std::to_string(fwd(p, i)->local_port) + "/[1-" + std::to_string(requests) +
                      "]' >" + codes;
    std::atomic<int> done{0};
    std::thread t([&] {
        (void)!system(cmd.c_str());
        done = 1;
    });
    bool finished = until([&] { return done.load() == 1; }, 240000);
    t.join();
    ASSERT_TRUE(finished);
    std::ifstream in(codes);
    int ok = 0, lines = 0;
    for (std::string line; std::getline(in, line); lines++)
        ok += line == "200";
    EXPECT_EQ(lines, requests);
    EXPECT_EQ(ok, requests);
    EXPECT_EQ(fwd(p, i)->full_refused, 0u);
    EXPECT_EQ(qix_peer_call(p), call); // the same session carried them all
    EXPECT_TRUE(until([&] { return fwd(p, i)->active == 0 && status(p, i) == "up"; }));
    EXPECT_EQ(fwd(p, i)->paused, 0u);
    EXPECT_EQ(logs.count("connection to 127.0.0.1:"), 0);
}

// The session's 128 places all held: the next connection waits for one, the status says "up,
// full: 128 connections, 0 refused"; with 64 waiting the listener is no longer read (the next
// client stays in the system's backlog); those that wait too long are closed and counted; once
// places free, the waiting client gets its answer and the forward is plain "up" again.
TEST_F(FwdFull, ConnectionsBeyondThePlacesWaitAndTheForwardSaysFull)
{
    ShortHttp server;
    qix_peer *p = nullptr;
    int i = forward_up(p, server.port);
    ASSERT_TRUE(i >= 0 && session_ready(p));
    int max = 0;
    ASSERT_EQ(qix_call_places(qix_peer_call(p), &max), max);
    ASSERT_EQ(max, 128);
    int port = fwd(p, i)->local_port;
    std::vector<int> held, waiting;
    for (int k = 0; k < max; k++) {
        held.push_back(tcp_client(port));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(until([&] { return fwd(p, i)->active == k + 1; }, 10000)) << k;
    }
    ASSERT_TRUE(until([&] { return server.held.load() == max; }));
    EXPECT_EQ(qix_call_places(qix_peer_call(p), nullptr), 0);

    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    for (int k = 0; k < QIX_WAIT_CONNS_MAX; k++) {
        waiting.push_back(tcp_client(port));
        ASSERT_EQ(send(waiting.back(), get, sizeof get - 1, 0), (ssize_t)sizeof get - 1);
        ASSERT_TRUE(until([&] { return qix_fwds_waiting(p) == k + 1; }, 10000)) << k;
    }
    EXPECT_EQ(status(p, i), "up, full: 128 connections, 0 refused");
    EXPECT_FALSE(closed_by_peer(waiting.front()));

    // The wait is full: the next client is left in the backlog, not accepted and reset.
    int late = tcp_client(port);
    ASSERT_GE(late, 0);
    ASSERT_EQ(send(late, get, sizeof get - 1, 0), (ssize_t)sizeof get - 1);
    ASSERT_TRUE(until([&] { return fwd(p, i)->paused == 1; }, 10000));
    run_passes(5);
    EXPECT_EQ(qix_fwds_waiting(p), QIX_WAIT_CONNS_MAX);
    EXPECT_FALSE(closed_by_peer(late));

    // Those that waited longer than the limit are closed and counted; the late one now waits.
    qix_fwds_wait_expire(p, (uint64_t)qix_mono_ms() + QIX_WAIT_MAX_MS + 1);
    EXPECT_EQ(logs.count("64 connection(s) waited too long for a place in the session (128 "
                         "connections), closed"),
              1);
    EXPECT_EQ(logs.count("the session carries all it can (128 connections): connections wait for "
                         "a place"),
              1);
    for (int c : waiting)
        EXPECT_TRUE(until([&] { return closed_by_peer(c) == 1; }, 5000));
    ASSERT_TRUE(until([&] { return qix_fwds_waiting(p) == 1; }, 10000));
    EXPECT_EQ(status(p, i), "up, full: 128 connections, 64 refused");
    EXPECT_EQ(fwd(p, i)->paused, 0u);

    // Places free: the late client is answered, and the forward is no longer full.
    for (int c : held)
        close(c);
    std::string got;
    ASSERT_TRUE(read_to_end(late, &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
    close(late);
    EXPECT_TRUE(until([&] { return status(p, i) == "up" && fwd(p, i)->active == 0; }))
        << status(p, i) << ", " << fwd(p, i)->active << " open";
    EXPECT_EQ(fwd(p, i)->full_refused, 64u);
    for (int c : waiting)
        close(c);
}

// The last waiting client gives up (closed after the longest wait) while the session's 128
// places are still held: the forward still says full, with the client counted, until places
// free; then it is plain "up" again, with no new connection needed to say so.
TEST_F(FwdFull, FullStaysWhileThePlacesAreHeldAfterTheLastWaitEnds)
{
    ShortHttp server;
    qix_peer *p = nullptr;
    int i = forward_up(p, server.port);
    ASSERT_TRUE(i >= 0 && session_ready(p));
    int max = 0;
    ASSERT_EQ(qix_call_places(qix_peer_call(p), &max), max);
    int port = fwd(p, i)->local_port;
    std::vector<int> held;
    for (int k = 0; k < max; k++) {
        held.push_back(tcp_client(port));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(until([&] { return fwd(p, i)->active == k + 1; }, 10000)) << k;
    }
    int waiter = tcp_client(port);
    ASSERT_GE(waiter, 0);
    ASSERT_TRUE(until([&] { return qix_fwds_waiting(p) == 1; }, 10000));
    EXPECT_EQ(status(p, i), "up, full: 128 connections, 0 refused");

    qix_fwds_wait_expire(p, (uint64_t)qix_mono_ms() + QIX_WAIT_MAX_MS + 1);
    EXPECT_TRUE(until([&] { return closed_by_peer(waiter) == 1; }, 5000));
    EXPECT_EQ(qix_fwds_waiting(p), 0);
    EXPECT_EQ(status(p, i), "up, full: 128 connections, 1 refused");
    run_passes(5);
    EXPECT_EQ(status(p, i), "up, full: 128 connections, 1 refused");

    for (int c : held)
        close(c);
    EXPECT_TRUE(until([&] { return status(p, i) == "up" && fwd(p, i)->active == 0; }))
        << status(p, i) << ", " << fwd(p, i)->active << " open";
    close(waiter);
}

// A session whose tunnel starts again while the session stays up, as when it moves to the relay
// over WebSocket: a connection that arrives meanwhile waits for the new tunnel and is answered
// once it is ready, instead of being closed at once.
TEST_F(FwdFull, AConnectionWhileTheTunnelStartsAgainWaitsForIt)
{
    ShortHttp server;
    qix_peer *p = nullptr;
    int i = forward_up(p, server.port);
    ASSERT_TRUE(i >= 0 && session_ready(p));
    qix_call *call = qix_peer_call(p);
    qix_tunnel *tun = call->tun;
    call->tun = nullptr; // the new tunnel is not there yet
    int c = tcp_client(fwd(p, i)->local_port);
    ASSERT_GE(c, 0);
    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(c, get, sizeof get - 1, 0), (ssize_t)sizeof get - 1);
    bool waited = until([&] { return qix_fwds_waiting(p) == 1 || closed_by_peer(c) == 1; }, 10000);
    call->tun = tun;
    ASSERT_TRUE(waited);
    EXPECT_EQ(qix_fwds_waiting(p), 1) << "closed instead of waiting";
    std::string got;
    ASSERT_TRUE(read_to_end(c, &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
    close(c);
}

// A session that is up but takes no connection now (its peer silent, here its tunnel away): 64
// clients wait for it, and the listener is not read for those after them, who wait in the
// system's backlog instead of being accepted and closed; nothing says "full" or counts a
// refusal, since the session's places are not held; the longest wait does not close those that
// wait for a session that lives; once it answers, all 100 get their answer.
TEST_F(FwdFull, ClientsOfASessionThatDoesNotAnswerWaitAndAreNotRefused)
{
    ShortHttp server;
    qix_peer *p = nullptr;
    int i = forward_up(p, server.port);
    ASSERT_TRUE(i >= 0 && session_ready(p));
    qix_call *call = qix_peer_call(p);
    qix_tunnel *tun = call->tun;
    call->tun = nullptr;
    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    std::vector<int> clients;
    for (int k = 0; k < 100; k++) {
        clients.push_back(tcp_client(fwd(p, i)->local_port));
        ASSERT_GE(clients.back(), 0) << k;
        ASSERT_EQ(send(clients.back(), get, sizeof get - 1, 0), (ssize_t)sizeof get - 1);
        qix_loop_once(loop, 0);
    }
    bool paused = until([&] { return fwd(p, i)->paused == 1; }, 10000);
    run_passes(5);
    int waiting = qix_fwds_waiting(p);
    int closed = 0;
    for (int c : clients)
        closed += closed_by_peer(c);
    int expired = qix_fwds_wait_expire(p, (uint64_t)qix_mono_ms() + QIX_WAIT_MAX_MS + 1);
    std::string st = status(p, i);
    call->tun = tun;
    EXPECT_TRUE(paused);
    EXPECT_EQ(waiting, QIX_WAIT_CONNS_MAX);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(expired, 0) << "a connection waits as long as its session lives";
    EXPECT_EQ(st.find("full"), std::string::npos) << st;
    EXPECT_EQ(fwd(p, i)->full_refused, 0u);
    for (size_t k = 0; k < clients.size(); k++) {
        std::string got;
        ASSERT_TRUE(read_to_end(clients[k], &got)) << k;
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << k << ": " << got;
        close(clients[k]);
    }
    EXPECT_EQ(qix_peer_call(p), call);
    EXPECT_EQ(logs.count("carries all it can"), 0);
    EXPECT_EQ(logs.count("refused"), 0);
    EXPECT_EQ(logs.count("waited too long"), 0);
    EXPECT_EQ(fwd(p, i)->paused, 0u);
}

// The session's 128 places held by a forward's clients: every forward of the session says full,
// the reverse one too; a client of the reverse port on the device waits for a place, as the
// forward's own clients do, and gets its answer once a place frees.
TEST_F(FwdFull, ReverseClientsWaitForAPlaceAndEveryForwardSaysFull)
{
    ShortHttp server;
    listen();
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    int l = add(p, 'L', 0, nullptr, 0, "127.0.0.1", server.port);
    uint16_t rport = 0;
    int probe = -1;
    for (int k = 0; k < 50 && probe < 0; k++) { // a free port in the device's reverse range
        rport = (uint16_t)(20000 + (getpid() * 7 + k * 131) % 10000);
        probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = qixtest::loopback4(rport);
        if (bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(probe);
            probe = -1;
        }
    }
    ASSERT_GE(probe, 0);
    close(probe);
    int r = add(p, 'R', 0, "127.0.0.1", rport, "127.0.0.1", server.port);
    ASSERT_TRUE(l >= 0 && r >= 0);
    up(p);
    ASSERT_TRUE(until([&] { return fwd(p, r)->up == 1 && fwd(p, l)->up == 1; }));
    int max = 0;
    ASSERT_EQ(qix_call_places(qix_peer_call(p), &max), max);
    std::vector<int> held;
    for (int k = 0; k < max; k++) {
        held.push_back(tcp_client(fwd(p, l)->local_port));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(until([&] { return fwd(p, l)->active == k + 1; }, 10000)) << k;
    }
    ASSERT_TRUE(until([&] { return qix_call_places(qix_peer_call(p), nullptr) == 0; }));
    EXPECT_EQ(status(p, l), "up, full: 128 connections, 0 refused");
    EXPECT_EQ(status(p, r), "up (callee port " + std::to_string(rport) + "), full: 128 connections");

    qix_call *dev = device.calls;
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(until([&] { return qix_call_places(dev, nullptr) == 0; })); // its side too
    int c = tcp_client(rport);
    ASSERT_GE(c, 0);
    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(c, get, sizeof get - 1, 0), (ssize_t)sizeof get - 1);
    bool waits = until([&] { return call_rev_queue_count(dev) == 1 || closed_by_peer(c) == 1; }, 10000);
    EXPECT_TRUE(waits);
    EXPECT_EQ(closed_by_peer(c), 0) << "closed instead of waiting for a place";
    EXPECT_EQ(logs.count("the session carries all it can (128 connections): connections wait for a place"), 1);

    close(held.back());
    held.pop_back();
    std::string got;
    ASSERT_TRUE(read_to_end(c, &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
    close(c);
    for (int h : held)
        close(h);
    EXPECT_TRUE(until([&] { return status(p, l) == "up" && call_rev_queue_count(dev) == 0; })) << status(p, l);
}

// Refused connections of one forward log one line per reason every 10 s, the lines held back
// counted in the next: a stream of them cannot flood the log.
TEST_F(FwdFull, RefusedConnectionsLogOneLine)
{
    qix_peer *p = peer(QIX_CONNECT_ONCE, 2000);
    int i = add(p, 'L', 0, nullptr, 0, "127.0.0.1", 80);
    ASSERT_GE(i, 0);
    qix_fwds_start(p);
    peer_finish(p, "wrong_password");
    for (int k = 0; k < 20; k++) {
        int c = tcp_client(fwd(p, i)->local_port);
        ASSERT_GE(c, 0);
        EXPECT_TRUE(until([&] { return closed_by_peer(c) == 1; }, 5000)) << k;
        close(c);
    }
    EXPECT_EQ(logs.count("session not ready, connection to 127.0.0.1:"), 1);
}

} // namespace

} // namespace fwd_full_test
