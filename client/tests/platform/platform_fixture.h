// Nodes against the stand-in platform in one process: the platform and the nodes share a loop,
// the fake clock drives every timer, and the loop is pumped for the sockets.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "node/core/node.h"
#include "platform/loop.h"
#include "tb_platform.h"
#include "testutil.h"

namespace platformtest {

// What the engine would hear from one node.
struct Heard {
    int logins = 0;
    int offline = 0;
    uint64_t enrolled = 0;
    int enroll_failed = 0;
    int retry_s = -1;
    std::string refusal;
    int account_lost = 0;
};

inline qix_node_cbs heard_cbs()
{
    qix_node_cbs c = {};
    c.on_login = [](qix_node *, void *a) { static_cast<Heard *>(a)->logins++; };
    c.on_offline = [](qix_node *, const char *, void *a) { static_cast<Heard *>(a)->offline++; };
    c.on_enrolled = [](qix_node *, uint64_t n, void *a) { static_cast<Heard *>(a)->enrolled = n; };
    c.on_enroll_failed = [](qix_node *, const char *err, const char *msg, int retry, void *a) {
        auto *h = static_cast<Heard *>(a);
        h->enroll_failed++;
        h->retry_s = retry;
        h->refusal = std::string(err) + "/" + msg;
    };
    return c;
}

// One node with its identity and what it heard.
struct TestNode {
    qix_node node{};
    qix_identity id{};
    Heard heard;
    bool up = false;
    ~TestNode()
    {
        if (up)
            qix_node_stop(&node);
        qix_identity_wipe(&id);
    }
};

class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qix_sys_init();
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        start_platform();
    }
    void TearDown() override
    {
        nodes.clear();
        tb_platform_free(platform);
        qix_loop_free(loop);
    }
    // Starts (or restarts, on the same ports and directory) the stand-in.
    void start_platform(const tb_platform_opts *o = nullptr)
    {
        tb_platform_opts def;
        if (!o) {
            def = opts;
            o = &def;
        }
        platform = tb_platform_new(loop, o);
        ASSERT_NE(platform, nullptr);
    }
    void stop_platform()
    {
        tb_platform_free(platform);
        platform = nullptr;
    }
    // The platform's root key and its list file; UDP stays closed.
    qix_node_cfg cfg()
    {
        qix_node_cfg c = {};
        memcpy(c.root[0], tb_platform_root_pub(platform), 32);
        c.root_count = 1;
        list_path = dir.file("serverlist.bin");
        c.serverlist = list_path.c_str();
        c.udp_on_demand = 1;
        c.no_host_report = 1;
        return c;
    }
    TestNode *add_node(const qix_node_cfg &c, const qix_identity *id = nullptr)
    {
        nodes.push_back(std::make_unique<TestNode>());
        TestNode *n = nodes.back().get();
        if (id)
            n->id = *id;
        else
            qix_identity_generate(&n->id);
        qix_node_cbs cbs = heard_cbs();
        EXPECT_EQ(qix_node_init(&n->node, loop, &c, &n->id, &cbs, &n->heard), 0);
        n->up = true;
        return n;
    }
    bool pump(const std::function<bool()> &done, int max = 2000)
    {
        for (int i = 0; i < max && !done(); i++)
            qix_loop_once(loop, 5);
        return done();
    }
    // Moves the clock in steps, pumping after each, until done() holds or ms have passed.
    bool advance_until(int64_t ms, const std::function<bool()> &done, int64_t step = 100)
    {
        for (int64_t t = 0; t < ms && !done(); t += step) {
            clock.advance(step);
            for (int i = 0; i < 8 && !done(); i++)
                qix_loop_once(loop, i < 4 ? 0 : 1);
        }
        return done();
    }
    void settle(int passes = 50)
    {
        for (int i = 0; i < passes; i++)
            qix_loop_once(loop, 2);
    }

    qixtest::FakeClock clock{1000000, 1767225600000};
    qixtest::TempDir dir;
    tb_platform_opts opts = [this] {
        tb_platform_opts o;
        o.dir = dir.path();
        return o;
    }();
    std::string list_path;
    qix_loop *loop = nullptr;
    tb_platform *platform = nullptr;
    std::vector<std::unique_ptr<TestNode>> nodes;
};

} // namespace platformtest
