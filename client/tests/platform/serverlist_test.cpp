// The server list in the node: which updates are taken, what is saved, the choice of a server
// by priority, penalty and weight, and the back-off steps.
#include "platform_fixture.h"

#include <set>
#include <unistd.h>

#include "platform/file_io.h"

namespace serverlist_test {

using platformtest::PlatformTest;

namespace {

class ListTest : public PlatformTest {
  protected:
    std::string list(int64_t serial, const std::string &extra = "")
    {
        std::string json = tb_platform_list_json(platform, serial);
        json.insert(json.size() - 1, extra);
        return tb_platform_mint_list(platform, json);
    }
    int update(qix_node *n, const std::string &blob)
    {
        return node_server_list_update(n, (const uint8_t *)blob.data(), blob.size(), "test");
    }
    std::string saved;
};

TEST_F(ListTest, OnlyANewerListSignedUnderTheRootsIsTaken)
{
    qix_node_cfg c = cfg();
    saved = dir.file("saved.bin");
    c.serverlist_saved = saved.c_str();
    platformtest::TestNode *n = add_node(c);
    ASSERT_EQ(n->node.serial, 1);

    qixtest::TempDir other_dir;
    tb_platform *other = tb_platform_open_keys(other_dir.path());
    ASSERT_NE(other, nullptr);
    std::string bad_sig = list(5);
    bad_sig[bad_sig.size() - 70] ^= 1; // inside the list text
    std::string trailing = list(5) + "x";
    const struct {
        const char *name;
        std::string blob;
    } refused[] = {
        {"bad signature", bad_sig},
        {"another root", tb_platform_mint_list(other, tb_platform_list_json(platform, 5))},
        {"a byte too many", trailing},
    };
    for (const auto &r : refused) {
        qixtest::LogCapture log;
        EXPECT_EQ(update(&n->node, r.blob), 0) << r.name;
        EXPECT_EQ(log.count("server list from test: signature check failed, ignored"), 1) << r.name;
    }
    tb_platform_free(other);
    {
        qixtest::LogCapture log;
        EXPECT_EQ(update(&n->node, list(1)), 0);
        EXPECT_TRUE(log.lines().empty()) << "the same serial is ignored silently";
    }
    EXPECT_EQ(n->node.serial, 1);

    // A seed list is used, not saved; a full list is saved and becomes the login's serial.
    ASSERT_EQ(update(&n->node, list(3, R"(,"full":false)")), 1);
    EXPECT_EQ(n->node.serial, 3);
    EXPECT_EQ(n->node.saved_serial, 1);
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
    std::string full = list(4);
    ASSERT_EQ(update(&n->node, full), 1);
    EXPECT_EQ(n->node.saved_serial, 4);
    char *text = nullptr;
    long len = qix_file_read(saved.c_str(), &text);
    ASSERT_EQ(len, (long)full.size());
    EXPECT_EQ(memcmp(text, full.data(), full.size()), 0);
    free(text);
}

TEST_F(ListTest, ANewListWithoutSourcesKeepsTheOldOnes)
{
    platformtest::TestNode *n = add_node(cfg());
    ASSERT_EQ(update(&n->node, list(2, R"(,"sources":{"doh":["a.test",""],"https":["http://no","https://yes/l"]})")), 1);
    EXPECT_EQ(n->node.meta.doh_count, 1);
    ASSERT_EQ(n->node.meta.https_count, 1);
    EXPECT_STREQ(n->node.meta.https[0], "https://yes/l");
    ASSERT_EQ(update(&n->node, list(3, R"(,"expires":99)")), 1);
    EXPECT_EQ(n->node.meta.doh_count, 1);
    EXPECT_STREQ(n->node.meta.doh[0], "a.test");
    EXPECT_EQ(n->node.meta.expires, 99);
}

server_entry entry(int prio, int weight, int failures = 0, int64_t penalty = 0)
{
    server_entry e = {};
    e.priority = prio;
    e.weight = weight;
    e.failures = failures;
    e.penalty_until = penalty;
    e.url_count = 1;
    return e;
}

TEST(ServerChoice, LowestEffectivePriorityThenWeight)
{
    const int64_t now = 1000;
    // The preferred entry is penalised: the choice is among the priority-1 entries, and an
    // entry of weight 0 counts as weight 1.
    server_entry list[] = {entry(0, 1, 3, now + 1), entry(1, 0), entry(1, 1), entry(2, 5)};
    std::set<int> seen;
    for (int i = 0; i < 200; i++)
        seen.insert(node_server_pick(list, 4, now, -1, -1));
    EXPECT_EQ(seen, (std::set<int>{1, 2}));
    // The penalty runs out: the entry is forgiven and preferred again.
    EXPECT_EQ(node_server_pick(list, 4, now + 1, -1, -1), 0);
    EXPECT_EQ(list[0].failures, 0);
    // The second access point: another entry of the same priority, or none.
    EXPECT_EQ(node_server_pick(list, 4, now + 1, 1, 1), 2);
    EXPECT_EQ(node_server_pick(list, 4, now + 1, 0, 0), -1);
    EXPECT_EQ(node_server_pick(list, 0, now, -1, -1), -1);
}

TEST(ServerChoice, BackOffDoublesToAMinute)
{
    int32_t window = 0;
    const int32_t lo[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int step = 0; step < 8; step++) {
        for (int k = 0; k < 20; k++) {
            int32_t w = window;
            int32_t d = node_backoff_delay(&w);
            EXPECT_GE(d, lo[step]) << step;
            EXPECT_LE(d, lo[step] * 2) << step;
        }
        node_backoff_delay(&window);
    }
    EXPECT_EQ(window, 60000);
}

} // namespace

} // namespace serverlist_test
