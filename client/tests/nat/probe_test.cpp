// The NAT prober against the stand-in probe servers on loopback, where nothing maps or
// filters: what each phase concludes, what silent servers change, stray answers, cancelling,
// and the blocking variant. Time is the fake clock's; datagrams are real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <thread>

#include "node/nat/nat.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_probe.h"
#include "testutil.h"

namespace probe_test {

namespace {

const uint8_t kKey[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                          7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1};

// One thread does everything here: the test turns the loop by hand and moves the fake clock
// between turns. The run sends on the fixture's socket but does not read it, so read_cb has to
// hand it each datagram.
class Prober : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        tb_probe_cfg pc;
        tb_probe_cfg_loopback(&pc, kKey);
        probe = tb_probe_start(loop, &pc);
        ASSERT_NE(probe, nullptr);
        sock = qix_udp_socket(AF_INET, 0);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        ASSERT_EQ(bind(sock, (sockaddr *)&any, sizeof any), 0);
        socklen_t len = sizeof local;
        getsockname(sock, (sockaddr *)&local, &len);
        ASSERT_EQ(qix_loop_add(loop, sock, QIX_EV_READ, read_cb, this), 0);
        qix_natprobe_cfg_init(&cfg);
        tb_probe_addrs(probe, cfg.servers);
        cfg.nservers = 3;
        memcpy(cfg.probe_key, kKey, 32);
        cfg.alloc_sockets = 4;
        cfg.sock = sock;
    }
    // A finished run was already cleared by done_cb, so cancel gets null then. The socket leaves
    // the loop before it is closed, and the loop goes last because the servers still hang on it.
    void TearDown() override
    {
        qix_natprobe_cancel(run);
        qix_loop_del(loop, sock);
        qix_sock_close(sock);
        tb_probe_stop(probe);
        qix_loop_free(loop);
    }
    static void read_cb(qix_loop *, int fd, int, void *arg)
    {
        auto *t = static_cast<Prober *>(arg);
        uint8_t buf[2048];
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n;
        // Reads until the socket is empty. recvfrom overwrites flen with the length of the
        // sender's address, so it is set back before the next call.
        while ((n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &flen)) >= 0) {
            t->offered++;
            t->taken += qix_natprobe_input(t->run, fd, buf, (size_t)n, (sockaddr *)&from);
            flen = sizeof from;
        }
    }
    // Clears run first, so that TearDown does not cancel a run that has ended. The result may be
    // null, and res then keeps what it held.
    static void done_cb(int ok, const qix_nat_result *r, void *arg)
    {
        auto *t = static_cast<Prober *>(arg);
        t->run = nullptr;
        t->calls++;
        t->ok = ok;
        if (r)
            t->res = *r;
    }
    // Gives the run up to 400 turns of 20 ms, 8 s of fake time, and returns as soon as it reports.
    // The loop turns before the clock moves, so waiting datagrams are handled before the next
    // timers fall due. calls must be 0 on entry.
    void probe_now()
    {
        run = qix_natprobe_start(loop, &cfg, done_cb, this);
        ASSERT_NE(run, nullptr);
        for (int i = 0; i < 400 && calls == 0; i++) {
            qix_loop_once(loop, 0);
            clock.advance(20);
        }
        ASSERT_EQ(calls, 1);
    }
    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    tb_probe *probe = nullptr;
    qix_natprobe *run = nullptr;
    qix_natprobe_cfg cfg;
    sockaddr_in local;
    int sock = -1;
    int calls = 0, ok = -1, offered = 0, taken = 0;
    qix_nat_result res = {};
};

TEST_F(Prober, NoNatAtAll)
{
    probe_now();
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(res.local_port, ntohs(local.sin_port));
    EXPECT_EQ(res.open, 1);
    EXPECT_EQ(res.mapping, QIX_MAP_EIM);
    EXPECT_EQ(res.alloc, QIX_ALLOC_PRESERVE);
    EXPECT_EQ(res.filter, QIX_FILTER_EIF);
    EXPECT_EQ(res.nalloc, 4u);
    EXPECT_EQ(res.ip_varies, 0);
    // With no NAT in between, each server reports the socket's own port. That makes the mapping
    // endpoint-independent and the ports preserved.
    for (int s = 0; s < 3; s++) {
        EXPECT_EQ(res.answered[s], 1u);
        EXPECT_EQ(ntohs(res.mapped_addr[s].sin_port), res.local_port);
        EXPECT_GE(res.sends[s], 1u);
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(res.alloc_mapped[i], res.alloc_local[i]);
    EXPECT_EQ(res.clock_valid, 1u);
    EXPECT_EQ(res.at, (uint32_t)(qix_unix_ms() / 1000));
    tb_probe_stats st;
    tb_probe_stats_get(probe, &st);
    // The verdict on filtering rests on these bounces: datagrams sent by servers 1 and 2.
    EXPECT_GE(st.bounces[1], 1u);
    EXPECT_GE(st.bounces[2], 1u);
}

// The mapping is known only when all three servers answer. A bounce from server 2 is enough for
// EIF, while one from server 1 alone gives ADF. Without server 0 the whole run fails, so the last
// two columns of that row are not compared.
TEST_F(Prober, SilentServersShapeTheResult)
{
    struct {
        const char *name;
        int nservers, muted, ok, mapping, filter;
    } cases[] = {
        {"one server", 1, -1, 1, QIX_MAP_UNKNOWN, QIX_FILTER_UNKNOWN}, // no filtering phase
        {"server 2 silent", 3, 2, 1, QIX_MAP_UNKNOWN, QIX_FILTER_ADF},  // only server 1 bounces
        {"server 1 silent", 3, 1, 1, QIX_MAP_UNKNOWN, QIX_FILTER_EIF},
        {"server 0 silent", 3, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Sets all three servers each time, which also lifts the mute of the case before. A muted
        // value of -1 matches none.
        for (int s = 0; s < 3; s++)
            tb_probe_mute(probe, s, s == c.muted);
        cfg.nservers = c.nservers;
        // probe_now() waits for calls to leave 0, and an old result left in res could pass for a
        // new one.
        calls = 0;
        res = {};
        probe_now();
        EXPECT_EQ(ok, c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(res.mapping, c.mapping);
        EXPECT_EQ(res.filter, c.filter);
        EXPECT_EQ(res.alloc, QIX_ALLOC_PRESERVE);
    }
}

TEST_F(Prober, AllocationSocketsAreCapped)
{
    // Asks for more sockets than a run will open: 100 becomes 32. With the filter test off, the
    // filter stays unknown.
    cfg.alloc_sockets = 100;
    cfg.filter_test = 0;
    probe_now();
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(res.nalloc, 32u);
    EXPECT_EQ(res.filter, QIX_FILTER_UNKNOWN);
}

TEST_F(Prober, OnlyServersAnswersAreTakenAndStraysMatchNothing)
{
    run = qix_natprobe_start(loop, &cfg, done_cb, this);
    ASSERT_NE(run, nullptr);
    // A binding response under the right key, from a server, for no transaction of the run.
    qix_siv_keys k;
    qix_siv_derive(&k, kKey, QIX_LABEL_PROBE);
    uint8_t payload[32], d[200], id[12] = {1};
    size_t plen = qix_bind_resp_write(payload, 4, 1234, (const uint8_t *)"\x01\x02\x03\x04", 0);
    ASSERT_EQ(qix_pkt_seal(&k, 1, QIX_PKT_BIND_RESP, id, 0, payload, plen, 100, d), 100);
    // A return of 1 means the datagram came from a server on the run's socket and was consumed,
    // even if its id matches no request. A return of 0 leaves it to other users of the socket.
    EXPECT_EQ(qix_natprobe_input(run, sock, d, 100, (sockaddr *)&cfg.servers[0]), 1);
    sockaddr_in other = cfg.servers[0];
    // Flipping the lowest bit gives a port that is sure to differ, as 40000 becomes 40001, while
    // the address stays that of a server.
    other.sin_port = htons(ntohs(other.sin_port) ^ 1);
    EXPECT_EQ(qix_natprobe_input(run, sock, d, 100, (sockaddr *)&other), 0);
    EXPECT_EQ(qix_natprobe_input(run, sock + 1000, d, 100, (sockaddr *)&cfg.servers[0]), 0);
    // The loop of probe_now() is repeated here because the run had to be started earlier, before
    // the strays were fed in.
    for (int i = 0; i < 400 && calls == 0; i++) {
        qix_loop_once(loop, 0);
        clock.advance(20);
    }
    ASSERT_EQ(ok, 1);
    EXPECT_NE(ntohs(res.mapped_addr[0].sin_port), 1234); // the stray changed nothing
}

TEST_F(Prober, CancelledRunNeverCallsBack)
{
    run = qix_natprobe_start(loop, &cfg, done_cb, this);
    ASSERT_NE(run, nullptr);
    // One turn gets the run under way before it is cancelled. The 200 turns after that cover 4 s
    // of fake time in which a leftover timer or answer could still call back.
    qix_loop_once(loop, 0);
    qix_natprobe_cancel(run);
    run = nullptr;
    for (int i = 0; i < 200; i++) {
        qix_loop_once(loop, 0);
        clock.advance(20);
    }
    EXPECT_EQ(calls, 0);
}

TEST(ProberStart, RefusesWhatCannotRun)
{
    qix_loop *loop = qix_loop_new();
    qix_natprobe_cfg cfg;
    qix_natprobe_cfg_init(&cfg);
    EXPECT_EQ(cfg.alloc_sockets, 8);
    EXPECT_EQ(cfg.filter_test, 1);
    EXPECT_EQ(cfg.sock, -1);
    // Each refused start lacks one thing: here there is a server but the socket is still -1, and
    // below there is a socket number but no server.
    cfg.nservers = 1;
    EXPECT_EQ(qix_natprobe_start(loop, &cfg, [](int, const qix_nat_result *, void *) {}, nullptr), nullptr);
    cfg.nservers = 0;
    cfg.sock = 0;
    EXPECT_EQ(qix_natprobe_start(loop, &cfg, [](int, const qix_nat_result *, void *) {}, nullptr), nullptr);
    qix_nat_result r;
    EXPECT_EQ(qix_natprobe_run(&cfg, &r), -1);
    qix_loop_free(loop);
}

TEST(ProberBlocking, MeasuresOnItsOwnSocket)
{
    qix_loop *loop = qix_loop_new();
    tb_probe_cfg pc;
    tb_probe_cfg_loopback(&pc, kKey);
    tb_probe *probe = tb_probe_start(loop, &pc);
    ASSERT_NE(probe, nullptr);
    // qix_natprobe_run() blocks this thread, so the servers need one of their own. There is no
    // fake clock in this test, so the run takes real time.
    std::thread t([loop] { qix_loop_run(loop); });
    qix_natprobe_cfg cfg;
    qix_natprobe_cfg_init(&cfg);
    tb_probe_addrs(probe, cfg.servers);
    cfg.nservers = 3;
    cfg.alloc_sockets = 3;
    memcpy(cfg.probe_key, kKey, 32);
    qix_nat_result r = {};
    int rc = qix_natprobe_run(&cfg, &r);
    qix_loop_stop(loop);
    t.join();
    tb_probe_stop(probe);
    qix_loop_free(loop);
    // Checked only after the thread is joined and all is freed. A failed ASSERT returns at once,
    // and destroying a thread that is still joinable ends the process.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r.mapping, QIX_MAP_EIM);
    EXPECT_EQ(r.alloc, QIX_ALLOC_PRESERVE);
    EXPECT_EQ(r.filter, QIX_FILTER_EIF);
    EXPECT_NE(r.local_port, 0);
}

} // namespace

} // namespace probe_test
