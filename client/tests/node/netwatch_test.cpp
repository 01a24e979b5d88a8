// The network watch on the fake clock: the address digest, suspends seen on the boot clock,
// address changes, the socket check, and the link check after a network change.
#include "node_fixture.h"
#include "fake_ifs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace netwatch_test {

using nodetest::FakeChan;
using nodetest::LogCapture;

namespace {

using qixtest::fake_if_list;
using qixtest::fake_if4;
using qixtest::fake_if6;
using qixtest::fake_ifs;

class WatchTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        current = this;
        fake_ifs = {fake_if4("192.0.2.1")};
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override
    {
        qix_node_stop(&node);
        qix_loop_free(loop);
        current = nullptr;
    }

    void init(bool platform)
    {
        qix_node_cfg cfg = nodetest::platform_cfg(true);
        cfg.no_platform = platform ? 0 : 1;
        cfg.no_portmap = 1; // no gateway requests from a test
        qix_node_cbs cbs = {};
        cbs.on_net_change = on_net_change;
        cbs.on_offline = on_offline;
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, &cbs, this), 0);
        node.chan = FakeChan::ops; // connecting finds no channel to open
        node.if_list = fake_if_list;
        qix_node_call_ops ops = {};
        ops.check_paths = check_paths;
        qix_node_set_call_ops(&node, &ops);
        qix_node_start(&node);
    }
    // One watch period on both clocks, plus time the machine spent asleep.
    void tick(int64_t asleep_ms = 0)
    {
        clock.suspend(asleep_ms);
        clock.advance(2000);
        qix_loop_once(loop, 0);
    }

    static void on_net_change(qix_node *, const char *reason, void *)
    {
        current->changes.push_back(reason);
    }
    static void on_offline(qix_node *, const char *reason, void *) { current->offline = reason; }
    static void check_paths(qix_node *) { current->path_checks++; }

    static WatchTest *current;
    qixtest::FakeClock clock;
    FakeChan chan;
    qix_loop *loop = nullptr;
    qix_node node;
    std::vector<std::string> changes;
    std::string offline;
    int path_checks = 0;
};

WatchTest *WatchTest::current;

TEST(Digest, CountsGlobalPrefixesOnly)
{
    qix_node node = {};
    node.if_list = fake_if_list;

    fake_ifs = {};
    EXPECT_EQ(node_addrs_digest(&node), 1u);
    fake_ifs = {fake_if4("127.0.0.1", 1), fake_if6("fe80::1"), fake_if6("fd00::1"), fake_if6("::1")};
    EXPECT_EQ(node_addrs_digest(&node), 1u);

    // Known values: FNV-1a over the family and the address bytes (the /64 for IPv6), summed,
    // mixed with the count.
    fake_ifs = {fake_if4("192.0.2.1")};
    uint32_t one = node_addrs_digest(&node);
    EXPECT_EQ(one, 0x6b436ea5u);
    fake_ifs = {fake_if4("192.0.2.1"), fake_if6("2001:db8::1")};
    EXPECT_EQ(node_addrs_digest(&node), 0x3b349bf1u);

    fake_ifs = {fake_if4("192.0.2.1"), fake_if6("fe80::1234")};
    EXPECT_EQ(node_addrs_digest(&node), one); // link-local does not count
    fake_ifs = {fake_if6("2001:db8::1"), fake_if4("192.0.2.1")};
    EXPECT_EQ(node_addrs_digest(&node), 0x3b349bf1u); // order does not matter
    fake_ifs = {fake_if4("192.0.2.1"), fake_if6("2001:db8::ffff:1")};
    EXPECT_EQ(node_addrs_digest(&node), 0x3b349bf1u); // only the /64
    fake_ifs = {fake_if4("192.0.2.1"), fake_if6("2001:db8:0:1::1")};
    EXPECT_NE(node_addrs_digest(&node), 0x3b349bf1u);
}

TEST_F(WatchTest, FirstDigestIsStoredSilentlyThenChangesCheck)
{
    LogCapture log;
    init(false);
    EXPECT_NE(node.digest, 0u); // read at the start
    tick();
    EXPECT_TRUE(changes.empty());
    tick();
    EXPECT_TRUE(changes.empty());

    fake_ifs.push_back(fake_if6("fe80::9")); // no change that counts
    tick();
    EXPECT_TRUE(changes.empty());

    fake_ifs.push_back(fake_if6("2001:db8:1::9"));
    tick();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "the addresses changed");
    EXPECT_TRUE(log.has("network: the addresses changed: checking the connections"));
    EXPECT_EQ(path_checks, 1);
    EXPECT_EQ(node.paths_changed, 1);
    EXPECT_EQ(node.net_changes, 1u);
    tick();
    EXPECT_EQ(changes.size(), 1u);
}

// An address that changes before the watch's first period is over is a change like any other.
TEST_F(WatchTest, AChangeWithinTheFirstPeriodIsSeen)
{
    init(false);
    fake_ifs = {fake_if4("198.51.100.7")};
    tick();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "the addresses changed");
}

TEST_F(WatchTest, SuspendIsSeenOnTheBootClock)
{
    init(false);
    tick();
    tick(9999); // 11999 ms between ticks: nothing
    EXPECT_TRUE(changes.empty());
    tick(10000); // 12000 ms
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "suspended for 10 s");
    tick(3600000);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], "suspended for 3600 s");

    // A suspend that also changed the addresses runs one check, not two.
    fake_ifs = {fake_if4("198.51.100.7")};
    tick(20000);
    EXPECT_EQ(changes.size(), 3u);
    tick();
    EXPECT_EQ(changes.size(), 3u);
}

TEST_F(WatchTest, ABrokenSocketIsReopenedInsteadOfChecked)
{
    LogCapture log;
    init(false);
    tick();
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, node.fd4), node.fd4);
    close(null);
    // Take it off the loop so that only the watch's send can notice.
    qix_loop_del(loop, node.fd4);
    fake_ifs = {fake_if4("198.51.100.7")};
    tick();
    EXPECT_TRUE(log.has("udp: the IPv4 socket failed"));
    EXPECT_EQ(node.digest, node_addrs_digest(&node)); // stored before the reopen
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "the UDP socket was reopened");
}

TEST_F(WatchTest, NetworkChangePingsAndDeclaresASilentLinkDead)
{
    init(true);
    node.chan = FakeChan::ops;
    node.sig = chan.ch();
    node.logged_in = 1;
    tick();

    // The server answers: the link stays.
    node_net_check(&node, "test");
    EXPECT_EQ(chan.pings, 1);
    ASSERT_NE(node.netcheck_t, nullptr);
    clock.advance(100);
    chan.last_rx = qix_mono_ms();
    clock.advance(7900);
    qix_loop_once(loop, 0);
    EXPECT_EQ(node.netcheck_t, nullptr);
    EXPECT_EQ(node.sig, chan.ch());

    // Silence for 8 s after the check: dead.
    node_net_check(&node, "test");
    EXPECT_EQ(chan.pings, 2);
    clock.advance(7999);
    qix_loop_once(loop, 0);
    EXPECT_EQ(node.sig, chan.ch());
    clock.advance(1);
    qix_loop_once(loop, 0);
    EXPECT_EQ(node.sig, nullptr);
    EXPECT_EQ(offline, "no answer after a network change");
    EXPECT_EQ(node.logged_in, 0);

    // Not logged in (or asleep): no ping.
    node.sig = chan.ch();
    node_net_check(&node, "test");
    node.logged_in = 1;
    node.asleep = 1;
    node_net_check(&node, "test");
    EXPECT_EQ(chan.pings, 2);
    EXPECT_EQ(changes.size(), 4u);
}

} // namespace

} // namespace netwatch_test
