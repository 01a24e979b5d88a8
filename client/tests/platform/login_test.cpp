// Nodes on the stand-in platform: enrolment, logins of several nodes, a platform restart, the
// platform's "redirect" and "replaced", and a refused enrolment that is tried again.
#include "platform_fixture.h"

#include <sys/stat.h>

#include "platform/file_io.h"

namespace login_test {

using platformtest::PlatformTest;
using platformtest::TestNode;

namespace {

bool logged_in(const TestNode *n) { return n->node.logged_in != 0; }

TEST_F(PlatformTest, ADeviceEnrolsGetsItsNumberAndLogsIn)
{
    qix_enroll_material m;
    tb_platform_model(platform, "SN-0001", &m);
    qix_node_cfg c = cfg();
    c.enroll = &m;
    c.model = "testbox";
    TestNode *n = add_node(c);
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));

    uint64_t number = n->heard.enrolled;
    EXPECT_EQ(qix_number_parse(std::to_string(number).c_str()), number) << number;
    EXPECT_EQ(n->node.cfg.number, number);
    EXPECT_EQ(n->node.enroll_state, QIX_ENROLL_DONE);
    EXPECT_GT(n->node.dev_cert_len, 0u);
    EXPECT_EQ(n->heard.logins, 1);
    EXPECT_EQ(tb_platform_where(platform, number), 1u);
    struct stat st;
    EXPECT_EQ(stat(dir.file(("devices/" + std::to_string(number) + ".json").c_str()).c_str(), &st), 0);

    // The login gave the day keys, the ticket and the clock.
    EXPECT_NE(node_day_key(&n->node, n->node.probe_keys), nullptr);
    EXPECT_NE(node_day_key(&n->node, n->node.relay_keys), nullptr);
    uint8_t zero[QIX_TICKET_BYTES] = {};
    EXPECT_NE(memcmp(n->node.ticket, zero, sizeof zero), 0);
    EXPECT_EQ(n->node.client_id, tb_platform_client_id(n->id.dh_pk));

    // The same device enrolling again (a lost number file) keeps its number, across a restart.
    std::string port = std::to_string(tb_platform_port(platform, 1, 0));
    qix_identity id = n->id;
    nodes.clear();
    stop_platform();
    opts.servers = {{1, "127.0.0.1:" + port, "", ""}};
    start_platform();
    TestNode *again = add_node(c, &id);
    qix_node_start(&again->node);
    ASSERT_TRUE(pump([&] { return logged_in(again); }));
    EXPECT_EQ(again->heard.enrolled, number);
}

// Both nodes lose the platform, back off without spinning, and come back after its restart.
TEST_F(PlatformTest, TwoNodesLogInAndReconnectAfterARestart)
{
    std::string port = std::to_string(tb_platform_port(platform, 1, 0));
    TestNode *a = add_node(cfg());
    TestNode *b = add_node(cfg());
    qix_node_start(&a->node);
    qix_node_start(&b->node);
    ASSERT_TRUE(pump([&] { return logged_in(a) && logged_in(b); }));
    EXPECT_EQ(tb_platform_stats_get(platform).online, 2);

    qixtest::LogCapture log;
    stop_platform();
    ASSERT_TRUE(pump([&] { return a->heard.offline == 1 && b->heard.offline == 1; }));
    // Nothing happens while the clock stands still: no busy loop.
    settle(200);
    int attempts = log.count("signaling: connecting to server");
    EXPECT_EQ(attempts, 0);
    // Two minutes without a platform: the waits grow (0.5-1 s, 1-2, 2-4 ... up to 60 s), so
    // each node tries only a handful of times.
    for (int i = 0; i < 1200; i++) {
        clock.advance(100);
        qix_loop_once(loop, 0);
        qix_loop_once(loop, 0);
    }
    attempts = log.count("signaling: connecting to server");
    EXPECT_GE(attempts, 2 * 5);
    EXPECT_LE(attempts, 2 * 9);

    opts.servers = {{1, "127.0.0.1:" + port, "", ""}};
    start_platform();
    ASSERT_TRUE(advance_until(61000, [&] { return logged_in(a) && logged_in(b); }));
    EXPECT_EQ(a->heard.logins, 2);
    EXPECT_EQ(b->heard.logins, 2);
    EXPECT_EQ(a->node.backoff_ms, 0);
}

TEST_F(PlatformTest, RedirectMovesTheNodeToTheNamedServer)
{
    stop_platform();
    opts.servers = {{1, "127.0.0.1:0", "", ""}, {2, "127.0.0.1:0", "", ""}};
    start_platform();
    // Server 1 alone is preferred; server 2 is the one it redirects to.
    std::string list = tb_platform_list_json(platform, 5);
    size_t at = list.find("\"id\":2");
    ASSERT_NE(at, std::string::npos);
    list.insert(at, "\"prio\":5,");
    std::string blob = tb_platform_mint_list(platform, list);
    ASSERT_EQ(qix_file_write(dir.file("serverlist.bin").c_str(), blob.data(), blob.size(), 0644), 0);
    tb_platform_set_list(platform, blob);

    TestNode *n = add_node(cfg());
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));
    EXPECT_EQ(n->node.server_id, 1u);

    std::string out;
    std::string who = std::to_string(n->node.client_id);
    ASSERT_EQ(tb_platform_command(platform, "redirect " + who + " 7", &out), 0);
    settle();
    EXPECT_TRUE(logged_in(n)) << "an unknown server id is ignored";

    ASSERT_EQ(tb_platform_command(platform, "redirect " + who + " 2", &out), 0);
    ASSERT_TRUE(pump([&] { return !logged_in(n); }));
    EXPECT_EQ(n->heard.offline, 0) << "a redirect is not an outage for the engine";
    ASSERT_TRUE(advance_until(1100, [&] { return logged_in(n); }));
    EXPECT_EQ(n->node.server_id, 2u);
    EXPECT_EQ(tb_platform_where(platform, n->node.client_id), 2u);
}

// "replaced" waits at least 10 s, and twice as long when it comes again soon after a login.
TEST_F(PlatformTest, ReplacedWaitsAtLeastTenSecondsThenDoubles)
{
    TestNode *n = add_node(cfg());
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));
    std::string who = std::to_string(n->node.client_id), out;

    for (int64_t wait : {10000, 20000}) {
        ASSERT_EQ(tb_platform_command(platform, "replaced " + who, &out), 0);
        ASSERT_TRUE(pump([&] { return !logged_in(n); }));
        EXPECT_FALSE(advance_until(wait - 100, [&] { return logged_in(n); })) << wait;
        EXPECT_TRUE(advance_until(1000, [&] { return logged_in(n); })) << wait;
    }
    // Calm for over two minutes: back to 10 s.
    advance_until(121000, [] { return false; }, 1000);
    ASSERT_EQ(tb_platform_command(platform, "replaced " + who, &out), 0);
    ASSERT_TRUE(pump([&] { return !logged_in(n); }));
    EXPECT_EQ(n->node.replaced_ms, 10000);
}

// A second login of one identity replaces the first link; the older node hears "replaced".
TEST_F(PlatformTest, TheSameIdentityTwiceReplacesTheOlderLink)
{
    TestNode *a = add_node(cfg());
    qix_node_start(&a->node);
    ASSERT_TRUE(pump([&] { return logged_in(a); }));
    TestNode *b = add_node(cfg(), &a->id);
    qix_node_start(&b->node);
    ASSERT_TRUE(pump([&] { return logged_in(b) && !logged_in(a); }));
    EXPECT_EQ(a->node.replaced_ms, 10000);
    EXPECT_EQ(tb_platform_stats_get(platform).online, 1);
}

// The enrolment is refused: the engine hears the retry time, the node tries again after it
// (the channel was closed by the node itself), and enrols once the platform agrees.
TEST_F(PlatformTest, ARefusedEnrolmentIsTriedAgain)
{
    qix_enroll_material m;
    tb_platform_model(platform, "SN-0002", &m);
    qix_node_cfg c = cfg();
    c.enroll = &m;
    TestNode *n = add_node(c);
    tb_platform_refuse_enrol(platform, "forbidden", "clone");
    qixtest::LogCapture log;
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return n->heard.enroll_failed == 1; }));
    EXPECT_EQ(n->heard.retry_s, 10);
    EXPECT_EQ(n->heard.refusal, "forbidden/clone");
    EXPECT_EQ(n->node.enroll_state, QIX_ENROLL_REFUSED);
    EXPECT_EQ(log.count("enrol: refused (forbidden, clone): a device with this serial number is "
                        "online with other keys"),
              1);
    settle();
    EXPECT_FALSE(advance_until(9900, [&] { return n->heard.enroll_failed == 2; }));
    ASSERT_TRUE(advance_until(1000, [&] { return n->heard.enroll_failed == 2; }));

    tb_platform_refuse_enrol(platform, "", "");
    ASSERT_TRUE(advance_until(25000, [&] { return logged_in(n); }));
    EXPECT_NE(n->heard.enrolled, 0u);
    EXPECT_EQ(n->node.enroll_state, QIX_ENROLL_DONE);
}

// A newer list in the login reply replaces the active list (no current server any more); the
// loss of the link afterwards must not count a failure against a server that is not there.
TEST_F(PlatformTest, ALoginThatBringsAListThenALostLink)
{
    std::string port = std::to_string(tb_platform_port(platform, 1, 0));
    TestNode *n = add_node(cfg());
    tb_platform_set_list(platform, tb_platform_mint_list(platform, tb_platform_list_json(platform, 9)));
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));
    EXPECT_EQ(n->node.serial, 9);
    EXPECT_EQ(n->node.cur_server, -1);
    std::string out;
    ASSERT_EQ(tb_platform_command(platform, "drop " + std::to_string(n->node.client_id), &out), 0);
    ASSERT_TRUE(pump([&] { return n->heard.offline == 1; }));
    for (int i = 0; i < n->node.server_count; i++)
        EXPECT_EQ(n->node.servers[i].failures, 0);
    ASSERT_TRUE(advance_until(2000, [&] { return logged_in(n); }));
}

TEST_F(PlatformTest, ControlCommandsAnswer)
{
    TestNode *n = add_node(cfg());
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));
    std::string out;
    ASSERT_EQ(tb_platform_command(platform, "list", &out), 0);
    EXPECT_NE(out.find("client " + std::to_string(n->node.client_id) + " at server 1"), std::string::npos);
    out.clear();
    EXPECT_EQ(tb_platform_command(platform, "keys 12345", &out), -1);
    EXPECT_EQ(out, "not online: 12345\n");
    out.clear();
    EXPECT_EQ(tb_platform_command(platform, "frobnicate all", &out), -1);

    // New probe servers and keys reach the node.
    ASSERT_EQ(tb_platform_command(platform, "probe all 127.0.0.1:3478 127.0.0.2:3479 [::1]:3478", &out), 0);
    ASSERT_TRUE(pump([&] { return n->node.probe_count == 2; }));
    memset(n->node.ticket, 0, sizeof n->node.ticket);
    ASSERT_EQ(tb_platform_command(platform, "keys all", &out), 0);
    uint8_t zero[QIX_TICKET_BYTES] = {};
    ASSERT_TRUE(pump([&] { return memcmp(n->node.ticket, zero, sizeof zero) != 0; }));
}

} // namespace

namespace {

// A server with two URLs gets both connections; when the first URL is dead, the second
// (over TLS here) becomes the link.
TEST_F(PlatformTest, TheSecondAccessPointTakesOverFromADeadUrl)
{
    stop_platform();
    opts.servers = {{1, "", "127.0.0.1:0", ""}};
    start_platform();
    std::string wss = tb_platform_url(platform, 1, 1);
    ASSERT_FALSE(wss.empty());
    std::string json = tb_platform_list_json(platform, 2);
    size_t at = json.find(wss);
    ASSERT_NE(at, std::string::npos);
    json.insert(at, "ws://127.0.0.1:9/sig\",\"");
    std::string blob = tb_platform_mint_list(platform, json);
    ASSERT_EQ(qix_file_write(dir.file("serverlist.bin").c_str(), blob.data(), blob.size(), 0644), 0);

    qixtest::LogCapture log;
    TestNode *n = add_node(cfg());
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));
    EXPECT_EQ(log.count("signaling: connecting to server 1 ws://127.0.0.1:9/sig"), 1);
    EXPECT_EQ(log.count("signaling: and to server 1 " + wss), 1);
    // The refused URL usually fails before the other is ready; either way the TLS one wins.
    EXPECT_EQ(log.count("signaling: server 1 (second access point) answered first") +
                  log.count("waiting for the second access point"),
              1);
    EXPECT_EQ(n->node.cur_server, 0);
    EXPECT_EQ(n->node.sig2, nullptr);
    EXPECT_EQ(n->heard.logins, 1);
}

} // namespace

namespace {

// A hosted executor's link sleeps when nothing needs it and wakes on its period or when asked.
TEST_F(PlatformTest, AnIdleLinkSleepsAndWakes)
{
    qix_node_cfg c = cfg();
    c.idle_ms = 3000;
    c.wake_ms = 20000;
    TestNode *n = add_node(c);
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));
    EXPECT_EQ(qix_node_wake(&n->node, "asked"), 0);
    ASSERT_TRUE(advance_until(3500, [&] { return n->node.asleep != 0; }));
    EXPECT_EQ(n->heard.offline, 0) << "sleeping is no outage";
    EXPECT_EQ(n->node.sig, nullptr);
    settle();
    EXPECT_FALSE(advance_until(19000, [&] { return n->node.sig != nullptr; }, 500));
    ASSERT_TRUE(advance_until(2000, [&] { return logged_in(n); }));
    EXPECT_EQ(n->heard.logins, 2);

    ASSERT_TRUE(advance_until(3500, [&] { return n->node.asleep != 0; }));
    EXPECT_EQ(qix_node_wake(&n->node, "a session needs the platform"), 1);
    ASSERT_TRUE(pump([&] { return logged_in(n); }));
    EXPECT_EQ(n->node.sleeps, 2);
}

} // namespace

} // namespace login_test
