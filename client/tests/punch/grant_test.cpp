// A call opened by a hosted grant takes a newer grant of the same account over the session
// ("grant_update"): its target list is replaced, and every other grant is refused and changes
// nothing.
#include "call_fixture.h"

#include <cstdio>

#include "crypto/cert.h"
#include "crypto/crypto.h"
#include "engine/peers/peers.h"

namespace grant_test {

using calltest::CallTest;

namespace {

using Targets = std::vector<std::pair<std::string, uint16_t>>;

class GrantUpdateTest : public CallTest {
  protected:
    struct Reply {
        int done = 0; // 1 ok, -1 refused
        std::string error;
    };
    // "grant_get" through the caller's node: the device's chain and a grant for the caller.
    bool fetch(std::vector<uint8_t> *cert, std::vector<uint8_t> *grant)
    {
        struct Got {
            std::vector<uint8_t> *cert, *grant;
            int done;
        } got{cert, grant, 0};
        char body[64];
        snprintf(body, sizeof body, "{\"callee\":\"%llu\"}", (unsigned long long)callee.number());
        auto cb = [](qix_node *, const qix_json_doc *doc, int ok, void *arg) {
            auto *g = static_cast<Got *>(arg);
            int data = doc ? qix_json_get(doc, 0, "data") : -1;
            uint8_t buf[1024];
            int n = qix_json_get_b64(doc, data, "cert", buf, sizeof buf);
            g->cert->assign(buf, buf + (n > 0 ? n : 0));
            n = qix_json_get_b64(doc, data, "grant", buf, sizeof buf);
            g->grant->assign(buf, buf + (n > 0 ? n : 0));
            g->done = ok ? 1 : -1;
        };
        return qix_node_request(caller.node(), "grant_get", body, cb, &got) == 0 &&
               pump([&] { return got.done != 0; }) && got.done == 1;
    }
    Reply update(const std::string &id, const std::string &grant)
    {
        Reply r;
        std::string text(qix_b64url_len(grant.size()) + 1, '\0');
        text.resize(qix_b64url_encode(reinterpret_cast<const uint8_t *>(grant.data()), grant.size(), text.data()));
        std::string data = "{\"grant\":\"" + text + "\"}";
        auto cb = [](qix_call *, const qix_json_doc *doc, int ok, void *arg) {
            auto *r = static_cast<Reply *>(arg);
            char err[32] = "";
            qix_json_get_str(doc, 0, "error", err, sizeof err);
            r->error = err;
            r->done = ok ? 1 : -1;
        };
        EXPECT_EQ(qix_call_ctl_request(caller.find(id), "grant_update", data.c_str(), cb, &r), 0);
        advance_until(2000, [&] { return r.done != 0; }, 20);
        return r;
    }
    bool allowed(const std::string &id, const char *host, uint16_t port)
    {
        return call_target_ok(callee.find(id), host, port);
    }
    std::string hosted(uint64_t account, uint8_t kind, const Targets &t, const uint8_t *key = nullptr)
    {
        return tb_platform_grant(platform, callee.number(), key ? key : caller.n->id.dh_pk, account, kind, t);
    }
};

TEST_F(GrantUpdateTest, ANewerGrantReplacesTheTargetsAndOthersAreRefused)
{
    qixtest::LogCapture log;
    tb_platform_set_grant_account(platform, 4242);
    tb_platform_set_grant_targets(platform, {{"db.internal", 5432}});
    std::vector<uint8_t> cert, first;
    ASSERT_TRUE(fetch(&cert, &first));
    clock.advance(2000); // every later grant is newer than the first
    qix_call *c = qix_call_start_grant(caller.node(), callee.number(), cert.data(), cert.size(),
                                       first.data(), first.size());
    ASSERT_NE(c, nullptr);
    std::string id = c->id_text;
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    EXPECT_TRUE(allowed(id, "db.internal", 5432));
    EXPECT_FALSE(allowed(id, "web.internal", 80));

    // The platform's targets change; the caller fetches the new grant and hands it over.
    tb_platform_set_grant_targets(platform, {{"web.internal", 80}});
    std::vector<uint8_t> newer;
    ASSERT_TRUE(fetch(&cert, &newer));
    Reply ok = update(id, std::string(newer.begin(), newer.end()));
    EXPECT_EQ(ok.done, 1) << ok.error;
    EXPECT_TRUE(log.has("platform public mapping: target list updated"));
    EXPECT_TRUE(allowed(id, "web.internal", 80));
    EXPECT_FALSE(allowed(id, "db.internal", 5432));

    uint8_t stranger[32];
    qix_random(stranger, sizeof stranger);
    const struct {
        const char *what;
        std::string grant;
    } refused[] = {
        {"an older grant", std::string(first.begin(), first.end())},
        {"another account", hosted(999, QIX_GRANT_HOSTED, {{"db.internal", 5432}})},
        {"an account grant", hosted(4242, QIX_GRANT_ACCOUNT, {})},
        {"another caller's grant", hosted(4242, QIX_GRANT_HOSTED, {{"db.internal", 5432}}, stranger)},
        {"no grant", std::string()},
    };
    for (const auto &r : refused) {
        Reply got = update(id, r.grant);
        EXPECT_EQ(got.done, -1) << r.what;
        EXPECT_EQ(got.error, "forbidden") << r.what;
    }
    EXPECT_TRUE(allowed(id, "web.internal", 80));
    EXPECT_FALSE(allowed(id, "db.internal", 5432));
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);
}

TEST_F(GrantUpdateTest, ACallWithoutATargetListTakesNoGrant)
{
    tb_platform_set_grant_account(platform, 4242);
    std::vector<uint8_t> cert, grant;
    ASSERT_TRUE(fetch(&cert, &grant)); // an account grant: every target allowed
    qix_call *c = qix_call_start_grant(caller.node(), callee.number(), cert.data(), cert.size(),
                                       grant.data(), grant.size());
    ASSERT_NE(c, nullptr);
    std::string id = c->id_text;
    ASSERT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
    clock.advance(2000);
    Reply got = update(id, hosted(4242, QIX_GRANT_HOSTED, {{"db.internal", 5432}}));
    EXPECT_EQ(got.error, "forbidden");
    EXPECT_TRUE(allowed(id, "anything.internal", 22));
}

// The executor's end: a peer of its table reached with a hosted grant renews the grant of its
// open session when told to. The device takes a newer grant of the same account and the
// session goes on with the new targets; a grant it refuses ends the session, which the peer
// starts again.
class GrantRenewal : public GrantUpdateTest {
  protected:
    void SetUp() override
    {
        GrantUpdateTest::SetUp();
        if (HasFatalFailure())
            return;
        qix_node *node = caller.node();
        node->cfg.hosted_exec = 1;
        node->account_id = 4242; // logged in to the account that the platform's grants name
        table() = t = qix_peers_new(node, nullptr, &k_cbs, nullptr);
        ASSERT_NE(t, nullptr);
        // The node's session changes reach the table as the engine passes them on.
        node->cbs.on_call_state = [](qix_node *n, qix_call *call, int state, const char *reason, void *) {
            side_of(n)->states.push_back({call->id_text, state, reason ? reason : ""});
            qix_peers_on_call_state(table(), call, state, reason);
        };
    }
    void TearDown() override
    {
        qix_peers_free(t);
        table() = nullptr;
        GrantUpdateTest::TearDown();
    }
    static qix_peers *&table()
    {
        static qix_peers *t = nullptr;
        return t;
    }
    bool session_up(qix_peer *p)
    {
        qix_call *c = qix_peer_call(p);
        return c && qix_call_state(c) == QIX_CALL_UP && callee.state_of(c->id_text) == QIX_CALL_UP;
    }
    static constexpr qix_peers_cbs k_cbs = {};
    qix_peers *t = nullptr;
};

TEST_F(GrantRenewal, TheDeviceTakesTheRenewedGrantOrTheSessionStartsAgain)
{
    qixtest::LogCapture log;
    tb_platform_set_grant_account(platform, 4242);
    tb_platform_set_grant_targets(platform, {{"db.internal", 5432}});
    qix_peer_params pp = {callee.number(), nullptr, 0, nullptr, nullptr, QIX_CONNECT_KEEP, 0};
    char err[200] = "";
    qix_peer *p = qix_peers_create(t, &pp, err, sizeof err, nullptr);
    ASSERT_NE(p, nullptr) << err;
    qix_peers_on_login(t);
    ASSERT_TRUE(advance_until(10000, [&] { return session_up(p); }, 20));
    std::string id = qix_peer_call(p)->id_text;
    EXPECT_TRUE(allowed(id, "db.internal", 5432));
    EXPECT_FALSE(allowed(id, "web.internal", 80));

    // The mapping's targets change: the renewed grant reaches the device over the session.
    clock.advance(2000); // a later grant is a newer one
    tb_platform_set_grant_targets(platform, {{"web.internal", 80}});
    qix_peer_grant_update(p);
    ASSERT_TRUE(advance_until(5000, [&] { return log.has("the device took the new target list"); }, 20));
    EXPECT_TRUE(allowed(id, "web.internal", 80));
    EXPECT_FALSE(allowed(id, "db.internal", 5432));
    EXPECT_EQ(qix_peer_call(p), caller.find(id));
    EXPECT_EQ(caller.state_of(id), QIX_CALL_UP);

    // A grant of another account: the device refuses it, the session ends and starts again.
    clock.advance(2000);
    tb_platform_set_grant_account(platform, 999);
    qix_peer_grant_update(p);
    ASSERT_TRUE(advance_until(5000, [&] { return ended(id); }, 20));
    EXPECT_TRUE(log.has("grant_update refused (forbidden): the session starts again"));
    EXPECT_EQ(caller.reason_of(id), "closed");
    EXPECT_EQ(qix_peer_state(p, nullptr, nullptr), QIX_PEER_RETRY);
    EXPECT_STREQ(qix_peer_last_why(p), "closed");
    tb_platform_set_grant_account(platform, 4242);
    ASSERT_TRUE(advance_until(10000, [&] { return session_up(p); }, 20));
    EXPECT_NE(qix_peer_call(p)->id_text, id);
}

} // namespace

} // namespace grant_test
