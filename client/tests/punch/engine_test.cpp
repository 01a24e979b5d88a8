// The punching engine on loopback, two runs against each other on the fake clock: candidates
// only, the hard side's extra sockets against the easy side, the fresh socket measured against
// the stand-in probe servers, a muted or absent peer running into the deadline, the limit on
// extra sockets, and the bounded catch-up of a random spray after a stall.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>

#include "node/nat/nat.h"
#include "node/call/punch.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_probe.h"
#include "testutil.h"

namespace engine_test {

namespace {

const uint8_t kProbeKey[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                               9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2};

sockaddr_storage loopback(uint16_t port)
{
    sockaddr_storage ss = {};
    auto *s = reinterpret_cast<sockaddr_in *>(&ss);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s->sin_port = htons(port);
    return ss;
}

// One side: its shared socket (which a node would own), its run and what the run reported.
struct Side {
    int fd = -1;
    uint16_t port = 0;
    qix_punch *run = nullptr;
    int results = 0;
    qix_punch_result res{};
    int path_fd = -1;
    uint16_t fresh_port = 0;
    Side *peer = nullptr;
    ~Side()
    {
        qix_punch_free(run);
        if (path_fd >= 0 && path_fd != fd)
            qix_sock_close(path_fd);
    }
};

class Engine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        for (Side *s : {&a, &b}) {
            s->fd = qix_udp_socket(AF_INET, 0);
            sockaddr_storage any = loopback(0);
            ASSERT_EQ(bind(s->fd, reinterpret_cast<sockaddr *>(&any), sizeof(sockaddr_in)), 0);
            sockaddr_in local;
            socklen_t len = sizeof local;
            getsockname(s->fd, reinterpret_cast<sockaddr *>(&local), &len);
            s->port = ntohs(local.sin_port);
            ASSERT_EQ(qix_loop_add(loop, s->fd, QIX_EV_READ, shared_read, s), 0);
        }
        a.peer = &b;
        b.peer = &a;
    }
    void TearDown() override
    {
        for (Side *s : {&a, &b}) {
            qix_punch_free(s->run);
            s->run = nullptr;
            qix_loop_del(loop, s->fd);
            qix_sock_close(s->fd);
        }
        tb_probe_stop(probe);
        qix_loop_free(loop);
    }
    // The node's part: datagrams of the shared socket go to the run.
    static void shared_read(qix_loop *, int fd, int, void *arg)
    {
        auto *s = static_cast<Side *>(arg);
        uint8_t buf[2048];
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen)) >= 0)
            if (s->run)
                qix_punch_input(s->run, fd, buf, (size_t)n, reinterpret_cast<sockaddr *>(&from));
    }
    static void done(qix_punch *, const qix_punch_result *res, int fd, void *arg)
    {
        auto *s = static_cast<Side *>(arg);
        s->results++;
        s->res = *res;
        s->path_fd = fd;
    }
    static void on_port(qix_punch *, uint16_t port, void *arg)
    {
        auto *s = static_cast<Side *>(arg);
        s->fresh_port = port;
        qix_punch_peer_port(s->peer->run, port); // what the platform's "punch_info" does
    }
    qix_punch_cfg base(uint32_t role, uint32_t strategy)
    {
        qix_punch_cfg c = {};
        c.role = role;
        c.strategy = strategy;
        c.punch_id = 0x1122334455667788ull;
        memset(c.punch_key, 0x5a, 32);
        memset(c.nomin_key, 0xa5, 32);
        c.sock6 = -1;
        c.pub_ip = htonl(INADDR_LOOPBACK);
        c.pps = 200;
        c.m_total = 1024;
        return c;
    }
    void start(Side &s, const qix_punch_cfg &c)
    {
        s.run = qix_punch_new(loop, &c, s.fd, done, &s);
        ASSERT_NE(s.run, nullptr);
    }
    // Moves the clock in ticks until done() or ms have passed.
    bool run_for(int64_t ms, const std::function<bool()> &stop)
    {
        for (int64_t t = 0; t < ms && !stop(); t += 10) {
            clock.advance(10);
            for (int i = 0; i < 4; i++)
                qix_loop_once(loop, i < 2 ? 0 : 1);
        }
        return stop();
    }
    bool both_done() { return a.results && b.results; }

    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    tb_probe *probe = nullptr;
    Side a, b;
};

TEST_F(Engine, CandidatesOnlyAgreeOnOnePath)
{
    qix_punch_cfg ca = base(0, QIX_PUNCH_CANDIDATES), cb = base(1, QIX_PUNCH_CANDIDATES);
    ca.cand[0] = loopback(b.port);
    ca.ncand = 1;
    cb.cand[0] = loopback(a.port);
    cb.cand[1] = loopback(1); // a dead candidate beside the good one
    cb.ncand = 2;
    start(a, ca);
    start(b, cb);
    ASSERT_TRUE(run_for(3000, [&] { return both_done(); }));
    for (Side *s : {&a, &b}) {
        EXPECT_EQ(s->results, 1);
        EXPECT_EQ(s->res.ok, 1u);
        EXPECT_EQ(s->res.sock, 0);
        EXPECT_EQ(s->path_fd, s->fd);
        EXPECT_EQ(s->res.peer_len, 16u);
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&s->res.peer)->sin_port), s->peer->port);
        EXPECT_EQ(s->res.local_port, s->port);
        EXPECT_GE(s->res.probes_recv, 1u);
        ASSERT_EQ(s->res.nseen, 1u);
        EXPECT_EQ(s->res.seen[0], s->peer->port);
    }
    EXPECT_GE(a.res.rtt_ms, 0);
    EXPECT_EQ(b.res.rtt_ms, -1);
    EXPECT_GE(a.res.acks_recv, 1u);
    // Finished runs still answer, and nothing is reported twice.
    ASSERT_TRUE(qix_punch_finished(a.run) && qix_punch_finished(b.run));
    run_for(1000, [] { return false; });
    EXPECT_EQ(a.results, 1);
    EXPECT_EQ(b.results, 1);
}

TEST_F(Engine, TheHardSidesExtraSocketCarriesThePath)
{
    // The hard side (role 1) probes only from its extra sockets; the easy side (role 0) answers
    // and probes back from its shared socket, then nominates.
    qix_punch_cfg easy = base(0, QIX_PUNCH_HARD_EASY), hard = base(1, QIX_PUNCH_HARD_EASY);
    easy.port_lo = easy.port_hi = 1; // its spray goes nowhere useful
    easy.m_total = 10;
    hard.hard = 1;
    hard.n_sockets = 6;
    hard.peer_public = loopback(a.port);
    hard.peer_public_len = 16;
    start(a, easy);
    start(b, hard);
    EXPECT_EQ(qix_punch_sockets(b.run), 7);
    ASSERT_TRUE(run_for(4000, [&] { return both_done(); }));
    ASSERT_EQ(b.res.ok, 1u);
    ASSERT_EQ(a.res.ok, 1u);
    EXPECT_GE(b.res.sock, 1);
    ASSERT_GE(b.path_fd, 0);
    EXPECT_NE(b.path_fd, b.fd);
    // The path's socket passed to us; the run keeps only it, and answers on it.
    EXPECT_EQ(qix_punch_sockets(b.run), 1);
    sockaddr_in local;
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(b.path_fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    EXPECT_EQ(b.res.local_port, ntohs(local.sin_port));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&a.res.peer)->sin_port), b.res.local_port);
}

TEST_F(Engine, AFreshSocketMeasuredAgainstTheProbeServers)
{
    tb_probe_cfg pc;
    tb_probe_cfg_loopback(&pc, kProbeKey);
    probe = tb_probe_start(loop, &pc);
    ASSERT_NE(probe, nullptr);
    sockaddr_in servers[3];
    tb_probe_addrs(probe, servers);
    for (uint32_t role : {0u, 1u}) {
        qix_punch_cfg c = base(role, QIX_PUNCH_S2B);
        memcpy(c.probe_servers, servers, sizeof c.probe_servers);
        memcpy(c.probe_key, kProbeKey, 32);
        c.on_port = on_port;
        c.peer_delta = 0; // no NAT: the peer's fresh port is the port
        c.window = 4;
        start(role ? b : a, c);
    }
    ASSERT_TRUE(run_for(4000, [&] { return both_done(); }));
    EXPECT_NE(a.fresh_port, 0);
    EXPECT_NE(b.fresh_port, 0);
    ASSERT_EQ(a.res.ok, 1u);
    ASSERT_EQ(b.res.ok, 1u);
    EXPECT_EQ(a.res.local_port, a.fresh_port);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&a.res.peer)->sin_port), b.fresh_port);

    // Without answers from the probe servers a run never learns its port; the deadline ends it.
    Side c;
    tb_probe_mute(probe, 0, 1);
    qix_punch_cfg lone = base(0, QIX_PUNCH_S2B);
    memcpy(lone.probe_servers, servers, sizeof lone.probe_servers);
    memcpy(lone.probe_key, kProbeKey, 32);
    lone.timeout_ms = 2000;
    c.run = qix_punch_new(loop, &lone, a.fd, done, &c);
    ASSERT_TRUE(run_for(2100, [&] { return c.results > 0; }));
    EXPECT_EQ(c.res.ok, 0u);
    EXPECT_EQ(c.path_fd, -1);
    EXPECT_EQ(c.res.probes_sent, 0u);
    tb_probe_stats st;
    tb_probe_stats_get(probe, &st);
    EXPECT_EQ(st.binds[0], 2u) << "the two runs above measured once each";
}

TEST_F(Engine, NoPathBeforeTheDeadline)
{
    // A muted peer consumes our probes and answers nothing; a zero time-out means 8 s.
    qix_punch_cfg ca = base(0, QIX_PUNCH_CANDIDATES), cb = base(1, QIX_PUNCH_CANDIDATES);
    ca.cand[0] = loopback(b.port);
    ca.ncand = 1;
    cb.mute = 1;
    cb.timeout_ms = 600000;
    start(a, ca);
    start(b, cb);
    ASSERT_FALSE(run_for(QIX_PUNCH_DEFAULT_MS - 20, [&] { return a.results > 0; }));
    ASSERT_TRUE(run_for(100, [&] { return a.results > 0; }));
    EXPECT_EQ(a.res.ok, 0u);
    EXPECT_EQ(a.res.sock, -1);
    EXPECT_EQ(a.path_fd, -1);
    EXPECT_GT(a.res.probes_sent, 10u);
    EXPECT_EQ(a.res.acks_recv, 0u);
    EXPECT_EQ(b.res.probes_recv, 0u);
    EXPECT_EQ(qix_punch_sockets(a.run), 0);
    // A failed run takes nothing any more.
    uint8_t junk[100] = {};
    sockaddr_storage from = loopback(b.port);
    EXPECT_EQ(qix_punch_input(a.run, a.fd, junk, sizeof junk, reinterpret_cast<sockaddr *>(&from)), 0);
}

TEST_F(Engine, AHardSideOpensAtMost511Sockets)
{
    qix_punch_cfg hard = base(1, QIX_PUNCH_HARD_EASY);
    hard.hard = 1;
    hard.n_sockets = 600;
    hard.peer_public = loopback(a.port);
    hard.timeout_ms = 1000;
    start(b, hard);
    EXPECT_EQ(qix_punch_sockets(b.run), QIX_PUNCH_SOCKETS);
    ASSERT_TRUE(run_for(1100, [&] { return b.results > 0; }));
    EXPECT_EQ(b.res.ok, 0u);
    EXPECT_EQ(qix_punch_sockets(b.run), 0);
}

TEST_F(Engine, ASprayCatchesUpOnlyAFewProbesAfterAStall)
{
    // Strategy 5 sprays the peer's public address from a fresh socket at 200 per second; after
    // the loop stalled for 10 s the next tick sends a handful, not the 2000 it missed.
    qix_punch_cfg c = base(0, QIX_PUNCH_SPRAY);
    c.port_lo = c.port_hi = b.port;
    c.timeout_ms = 600000;
    int got = 0;
    struct Count {
        static void read(qix_loop *, int fd, int, void *arg)
        {
            uint8_t buf[512];
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
                ++*static_cast<int *>(arg);
        }
    };
    qix_loop_del(loop, b.fd);
    ASSERT_EQ(qix_loop_add(loop, b.fd, QIX_EV_READ, Count::read, &got), 0);
    start(a, c);
    run_for(100, [] { return false; });
    EXPECT_GE(got, 15);
    EXPECT_LE(got, 25);
    got = 0;
    clock.advance(10000);
    for (int i = 0; i < 8; i++)
        qix_loop_once(loop, i < 4 ? 0 : 1);
    EXPECT_GT(got, 0);
    EXPECT_LE(got, 8);
    // And the rate goes on from there.
    got = 0;
    run_for(100, [] { return false; });
    EXPECT_GE(got, 15);
    EXPECT_LE(got, 25);
}

} // namespace

} // namespace engine_test
