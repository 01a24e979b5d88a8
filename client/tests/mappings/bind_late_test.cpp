// A bind that ends (timed out) while the device has not yet answered "bind_approve": the device
// and a client with the console program's modules in this process, against the stand-in. The
// test holds the device's loop to keep the approval outstanding, then lets its late answer come.
// A peer that the bind made goes at once; the late approval commits nothing, and a peer of the
// user's own stays and can bind again.
#include <cstdlib>

#include "../platform-features/pf_fixture.h"
#include "cli.h"
#include "console.h"
#include "engine/peers/peers.h"
#include "mappings.h"

namespace bind_late_test {

namespace {

constexpr const char *kPassword = "late-approval-1";

class BindLate : public pftest::PlatformEngine, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override
    {
        popts.probe_loopback = true;
        PlatformEngine::SetUp();
        qix_register_module(&qix_mod_cli);
        qix_register_module(&qix_mod_mappings);
        qix_register_module(&qix_mod_console);
        std::string cred = tb_platform_device_cred(platform, &number);
        device = make_in(ddir, QIX_ROLE_DAEMON,
                         tb_platform_conf(platform) + "portmap = 0\ncred = " + cred + "\npassword = " + kPassword + "\n");
        client = make(QIX_ROLE_DAEMON);
        ASSERT_TRUE(device && client) << err;
        for (qix_engine *e : {device, client}) // only the server-reflexive candidates: all on loopback
            e->node.if_list = [](qix_if_addr *, int) { return 0; };
        // Both know their NAT before a session is asked for: its first punching round can run.
        ASSERT_TRUE(pump([&] { return count_logs("nat: udp=") >= 2 && device->node.logged_in && client->node.logged_in; },
                         20000));
        pftest::Reply r;
        ASSERT_EQ(qix_request(client, "account_login", "{\"email\":\"b@example.org\"}", 1, pftest::Reply::done, &r), 0);
        ASSERT_TRUE(pump([&] { return r.calls > 0; }));
        ASSERT_EQ(r.status, 1) << r.text;
    }
    void TearDown() override
    {
        PlatformEngine::TearDown();
        unsetenv("QIX_TEST_BIND_MS");
    }
    // Pumps the platform and the client only: the device hears nothing meanwhile.
    bool pump_without_device(const std::function<bool()> &done, int rounds = 4000)
    {
        for (int i = 0; i < rounds && !done(); i++) {
            qix_loop_once(ploop, i > 50 ? 1 : 0);
            qix_log_ctx *prev = qix_log_ctx_swap(&client->log);
            qix_loop_once(qix_engine_loop(client), 0);
            qix_log_ctx_swap(prev);
        }
        return done();
    }
    int requests(const char *type)
    {
        std::string n;
        tb_platform_command(platform, std::string("requests ") + type, &n);
        return atoi(n.c_str());
    }
    qix_peer *peer() { return qix_peers_find(client->peers, std::to_string(number).c_str()); }
    int count_logs(const std::string &part) const
    {
        int n = 0;
        for (const auto &l : seen.logs)
            n += l.find(part) != std::string::npos;
        return n;
    }
    // Starts "bind NUMBER -p PASSWORD" that times out after ms; its answer arrives in r.
    void bind(pftest::Reply *r, const char *ms)
    {
        setenv("QIX_TEST_BIND_MS", ms, 1);
        std::string num = std::to_string(number);
        const char *words[] = {"bind", num.c_str(), "-p", kPassword};
        ASSERT_EQ(qix_command(client, 4, words, pftest::Reply::done, r), 0);
    }

    qixtest::TempDir ddir;
    qix_engine *device = nullptr, *client = nullptr;
    uint64_t number = 0;
};

TEST_P(BindLate, TheLateApprovalCommitsNothing)
{
    const bool own_peer = GetParam();
    if (own_peer) { // the user's node, kept connected, with a session up before the bind
        qix_peer_opt o;
        qix_peer_opt_init(&o);
        o.target = 1;
        o.number = number;
        o.password = kPassword;
        uint32_t id = 0;
        char msg[200];
        ASSERT_EQ(qix_peer_create(client, &o, &id, msg, sizeof msg), 0) << msg;
        ASSERT_TRUE(pump([&] { return peer() && qix_peer_call(peer()) && qix_call_state(qix_peer_call(peer())) == QIX_CALL_UP; }, 20000));
    }
    // Everything runs until the platform has opened the operation; from then on the device
    // hears nothing, so "bind_approve" stays unanswered until the bind has timed out. A session
    // that took longer than the bind's time (a loaded machine) is tried again.
    pftest::Reply r;
    for (int attempt = 0; attempt < 3; attempt++) {
        r = pftest::Reply();
        const int begun = requests("bind_begin");
        bind(&r, "3000");
        ASSERT_TRUE(pump([&] { return requests("bind_begin") > begun || r.calls > 0; }, 20000)) << r.text;
        if (r.calls == 0)
            break;
        pump([] { return false; }, 100);
    }
    ASSERT_EQ(r.calls, 0) << r.text;
    ASSERT_TRUE(pump_without_device([&] { return r.calls > 0; }, 100000));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text, "bind: timed out\n");
    pump_without_device([] { return false; }, 100);
    EXPECT_EQ(peer() != nullptr, own_peer) << "the peer the bind made is gone at once";

    // The device answers late (when the session is still there to carry it): nothing is
    // committed and nothing else is said.
    const bool answered = pump([&] { return count_logs("bind requested for account") > 0; }, 3000);
    EXPECT_TRUE(answered || !own_peer);
    pump([] { return false; }, 200);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(requests("bind_commit"), 0);
    EXPECT_EQ(tb_platform_owner(platform, number), 0u);
    EXPECT_EQ(peer() != nullptr, own_peer);

    // The next bind runs whole.
    pftest::Reply again;
    bind(&again, "60000");
    ASSERT_TRUE(pump([&] { return again.calls > 0; }, 100000));
    EXPECT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(again.text.rfind("bound: ", 0), 0u) << again.text;
    EXPECT_EQ(tb_platform_owner(platform, number), client->node.account_id);
}

INSTANTIATE_TEST_SUITE_P(Peer, BindLate, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Own" : "MadeByTheBind"; });

} // namespace

} // namespace bind_late_test
