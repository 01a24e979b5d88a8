// Two enrolled devices on the stand-in platform, in one process on one loop: a caller and a
// callee with its callee state (password, paired keys, grants). The fake clock drives every
// timer; the loop is pumped for the sockets.
#pragma once
#include "../platform/platform_fixture.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "node/call/call.h"
#include "node/callee/callee.h"
#include "qix/call.h"

namespace calltest {

// Calls are known by their id text: a freed call's memory may hold the next one.
struct StateSeen {
    std::string id;
    int state;
    std::string reason;
};

struct Side {
    platformtest::TestNode *n = nullptr;
    std::vector<StateSeen> states;
    int paired = 0;
    int app_units = 0; // application units received
    std::string app_bytes; // their bytes, in order
    qix_node *node() { return &n->node; }
    uint64_t number() { return n->node.cfg.number; }
    // The last state a call of this side published, 0 when none.
    int state_of(const std::string &id) const
    {
        int s = 0;
        for (const auto &x : states)
            if (x.id == id)
                s = x.state;
        return s;
    }
    std::string reason_of(const std::string &id) const
    {
        std::string r;
        for (const auto &x : states)
            if (x.id == id && x.state == QIX_CALL_ENDED)
                r = x.reason;
        return r;
    }
    // The live call with this id, or null.
    qix_call *find(const std::string &id)
    {
        for (qix_call *c = n->node.calls; c; c = c->next)
            if (!c->ended && id == c->id_text)
                return c;
        return nullptr;
    }
};

// Which of the stand-in's relays of calls run besides its probe servers.
enum Relays { kNoRelay, kUdpRelay, kBothRelays };

class CallTest : public platformtest::PlatformTest {
  protected:
    // The tests of a fixture may set the environment variables named in env: each is unset at
    // the end.
    explicit CallTest(Relays relays = kNoRelay, std::vector<const char *> env = {}) : env_(std::move(env))
    {
        opts.relay_loopback = relays != kNoRelay;
        opts.ws_relay_loopback = relays == kBothRelays;
    }
    void SetUp() override
    {
        opts.probe_loopback = true;
        PlatformTest::SetUp();
        caller.n = enrol("SN-CALLER", &caller);
        callee.n = enrol("SN-CALLEE", &callee);
        ASSERT_TRUE(pump([&] { return caller.number() && callee.number() && caller.n->node.logged_in &&
                                      callee.n->node.logged_in; }));
        std::string path = dir.file("callee.json");
        ASSERT_GE(qix_callee_init(&cs, path.c_str(), callee.number(), callee.n->id.seed, nullptr), 0);
        ASSERT_EQ(qix_callee_password_set(&cs, kPassword), 0);
        qix_callee_attach(&cs, callee.node());
        qix_calls_attach(caller.node());
        qix_calls_attach(callee.node());
        // Both have measured their NAT against the probe servers: candidates are known.
        ASSERT_TRUE(advance_until(5000, [&] {
            return caller.n->node.nat.ncand > 0 && callee.n->node.nat.ncand > 0;
        }, 20));
    }
    void TearDown() override
    {
        for (const char *v : env_)
            unsetenv(v);
        nodes.clear();
        PlatformTest::TearDown();
    }

    // Nodes keep UDP open and measure their NAT against the stand-in's probe servers; no host
    // address is offered as a candidate, so every path stays on loopback.
    virtual void tune(qix_node_cfg &c) { (void)c; }
    platformtest::TestNode *enrol(const char *serial, Side *side)
    {
        materials.emplace_back(new qix_enroll_material);
        tb_platform_model(platform, serial, materials.back().get());
        qix_node_cfg c = cfg();
        c.enroll = materials.back().get();
        c.node_role = 1;
        c.model = "testbox";
        c.udp_on_demand = 0;
        c.no_portmap = 1;
        tune(c);
        platformtest::TestNode *n = add_node(c);
        n->node.if_list = [](qix_if_addr *, int) { return 0; };
        n->node.cbs.on_call_state = [](qix_node *node, qix_call *call, int state, const char *reason,
                                       void *) {
            Side *s = side_of(node);
            s->states.push_back({call->id_text, state, reason ? reason : ""});
        };
        n->node.cbs.on_paired = [](qix_node *node, uint64_t, const uint8_t *, void *) {
            side_of(node)->paired++;
        };
        n->node.cbs.on_app_data = [](qix_node *node, qix_call *, const uint8_t *data, size_t len, void *) {
            Side *s = side_of(node);
            s->app_units++;
            s->app_bytes.append(reinterpret_cast<const char *>(data), len);
        };
        sides().push_back({&n->node, side});
        qix_node_start(&n->node);
        return n;
    }
    static std::vector<std::pair<qix_node *, Side *>> &sides()
    {
        static std::vector<std::pair<qix_node *, Side *>> v;
        return v;
    }
    static Side *side_of(qix_node *node)
    {
        for (auto &kv : sides())
            if (kv.first == node)
                return kv.second;
        return nullptr;
    }
    ~CallTest() override { sides().clear(); }

    bool both_at_least(const std::string &id, int state)
    {
        return caller.state_of(id) >= state && callee.state_of(id) >= state;
    }
    bool ended(const std::string &id) { return caller.state_of(id) == QIX_CALL_ENDED; }

    // A call from the caller to the callee by number and password; its id text, "" when refused.
    std::string start_call()
    {
        qix_call *c = qix_call_start(caller.node(), callee.number(), kPassword, nullptr);
        EXPECT_NE(c, nullptr);
        return c ? c->id_text : "";
    }
    std::string path_of(Side &s, const std::string &id)
    {
        qix_call *c = s.find(id);
        return c ? qix_call_path(c) : "gone";
    }
    bool both_path(const std::string &id, const char *path)
    {
        return path_of(caller, id) == path && path_of(callee, id) == path;
    }
    // Sends one application unit each way; true when both arrived within ms.
    bool exchange(const std::string &id, int64_t ms = 3000)
    {
        int a = caller.app_units, b = callee.app_units;
        const uint8_t unit[] = "ping";
        if (qix_call_app_send(caller.find(id), unit, sizeof unit) < 0 ||
            qix_call_app_send(callee.find(id), unit, sizeof unit) < 0)
            return false;
        return advance_until(ms, [&] { return caller.app_units > a && callee.app_units > b; }, 20);
    }

    static constexpr const char *kPassword = "correct horse battery";
    std::vector<std::unique_ptr<qix_enroll_material>> materials;
    Side caller, callee;
    qix_callee cs{};

  private:
    std::vector<const char *> env_;
};

} // namespace calltest
