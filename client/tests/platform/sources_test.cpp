// Server lists from outside the platform: after the offline time (shortened here), the node
// asks the list's HTTPS URLs or its DNS names through a DNS-over-HTTPS resolver, takes the
// newer list and connects to the server it names.
#include "platform_fixture.h"

#include <cstdlib>

#include "tb_sources.h"

namespace sources_test {

using platformtest::PlatformTest;

namespace {

struct Case {
    const char *name;
    bool doh;
    bool text; // HTTPS answers base64url text instead of bytes
};

class SourcesTest : public PlatformTest {
  protected:
    void run(const Case &k)
    {
        SCOPED_TRACE(k.name);
        sources = tb_sources_new(loop, nullptr);
        ASSERT_NE(sources, nullptr);
        std::string port = std::to_string(tb_sources_port(sources));
        tb_sources_names(sources, {"list.qix.test"});
        tb_sources_as_text(sources, k.text);
        stop_platform();
        if (k.doh)
            opts.doh_names = {"list.qix.test"};
        else
            opts.https_urls = {"https://127.0.0.1:" + port + "/serverlist"};
        start_platform();
        doh = "127.0.0.1:" + port + "=doh.qix.test";
        qix_node_cfg c = cfg();
        c.doh_servers = doh.c_str();
        platformtest::TestNode *n = add_node(c);
        qix_node_start(&n->node);
        ASSERT_TRUE(pump([&] { return n->node.logged_in != 0; }));

        // The platform moves to another port; only the sources know.
        qixtest::LogCapture log;
        tb_platform *old = platform;
        start_platform(); // on another port while the old one still holds its own
        tb_platform_free(old);
        ASSERT_TRUE(pump([&] { return n->node.logged_in == 0; }));
        tb_sources_set(sources, tb_platform_mint_list(platform, tb_platform_list_json(platform, 2)));
        ASSERT_TRUE(advance_until(30000, [&] { return n->node.logged_in != 0; }));
        EXPECT_EQ(n->node.serial, 2);
        EXPECT_EQ(log.count("asking the external channels"), 1);
        EXPECT_GE(tb_sources_requests(sources), 1);
        EXPECT_EQ(log.count("server list: serial 2, 1 servers from "), 1);
    }
    void TearDown() override
    {
        nodes.clear();
        tb_sources_free(sources);
        PlatformTest::TearDown();
        unsetenv("QIX_TEST_SOURCES_AFTER_MS");
    }
    tb_sources *sources = nullptr;
    std::string doh;
};

TEST_F(SourcesTest, DnsOverHttpsUpdatesTheListAfterTheOfflineTime)
{
    setenv("QIX_TEST_SOURCES_AFTER_MS", "5000", 1);
    run({"doh", true, false});
}

TEST_F(SourcesTest, HttpsUpdatesTheListAsBytesOrText)
{
    setenv("QIX_TEST_SOURCES_AFTER_MS", "5000", 1);
    run({"https text", false, true});
}

// Before the offline time nothing is asked; a list that is no newer changes nothing.
TEST_F(SourcesTest, NothingIsAskedBeforeTheOfflineTime)
{
    setenv("QIX_TEST_SOURCES_AFTER_MS", "60000", 1);
    sources = tb_sources_new(loop, nullptr);
    std::string port = std::to_string(tb_sources_port(sources));
    stop_platform();
    opts.https_urls = {"https://127.0.0.1:" + port + "/serverlist"};
    start_platform();
    tb_sources_set(sources, tb_platform_list(platform));
    platformtest::TestNode *n = add_node(cfg());
    qix_node_start(&n->node);
    ASSERT_TRUE(pump([&] { return n->node.logged_in != 0; }));
    stop_platform();
    advance_until(59000, [] { return false; }, 500);
    EXPECT_EQ(tb_sources_requests(sources), 0);
    advance_until(70000, [&] { return tb_sources_requests(sources) > 0; }, 500);
    EXPECT_EQ(tb_sources_requests(sources), 1);
    settle();
    EXPECT_EQ(n->node.serial, 1);
}

} // namespace

} // namespace sources_test
