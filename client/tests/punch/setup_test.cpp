// Calls set up through the stand-in platform: pairing by password (right, wrong, the lockout),
// paired keys, account grants, and the set-up time-out. These calls have no path yet (the
// platform runs no punching round here), so they stop at "connecting" with the handshake done.
#include "call_fixture.h"

#include "crypto/cert.h"

namespace setup_test {

using calltest::CallTest;

namespace {

class SetupTest : public CallTest {
  protected:
    void SetUp() override
    {
        CallTest::SetUp();
        tb_platform_set_punch(platform, 0, 0);
    }
    // Starts a call and pumps until both sides are connecting or it ended: its id, "" when
    // none started. auth gets the call's mode.
    std::string call_with(const char *password, const uint8_t *key, int *auth = nullptr)
    {
        qix_call *c = qix_call_start(caller.node(), callee.number(), password, key);
        if (!c)
            return "";
        std::string id = c->id_text;
        if (auth)
            *auth = qix_call_auth(c);
        pump([&] { return both_at_least(id, QIX_CALL_CONNECTING) || ended(id); });
        return id;
    }
    std::string wait_end(qix_call *c)
    {
        if (!c)
            return "";
        std::string id = c->id_text;
        pump([&] { return ended(id); });
        return id;
    }
};

TEST_F(SetupTest, PairingWithTheRightPasswordThenThePairedKey)
{
    std::string id = call_with(kPassword, nullptr);
    ASSERT_TRUE(both_at_least(id, QIX_CALL_CONNECTING));
    qix_call *c = caller.find(id), *d = callee.find(id);
    ASSERT_TRUE(c && d);
    EXPECT_EQ(qix_call_auth(c), QIX_AUTH_PAKE);
    EXPECT_EQ(qix_call_auth(d), QIX_AUTH_PAKE);
    ASSERT_TRUE(pump([&] { return d->hs_done != 0; }));
    // Each side authenticated the other's static key, and both hold one session secret.
    EXPECT_EQ(memcmp(c->peer_key, callee.n->id.dh_pk, 32), 0);
    EXPECT_EQ(memcmp(d->peer_key, caller.n->id.dh_pk, 32), 0);
    EXPECT_EQ(memcmp(c->secret, d->secret, QIX_CALL_SECRET), 0);
    EXPECT_EQ(d->peer_number, caller.number());
    EXPECT_EQ(cs.paired_count, 1);
    EXPECT_EQ(memcmp(cs.paired[0].key, caller.n->id.dh_pk, 32), 0);
    // The password is not kept once the handshake ended.
    EXPECT_EQ(c->password[0], 0);

    // The paired key now opens a call without the password.
    int auth = 0;
    std::string id2 = call_with(nullptr, callee.n->id.dh_pk, &auth);
    ASSERT_TRUE(both_at_least(id2, QIX_CALL_CONNECTING));
    EXPECT_EQ(auth, QIX_AUTH_IK);
    EXPECT_EQ(memcmp(caller.find(id2)->secret, callee.find(id2)->secret, QIX_CALL_SECRET), 0);
}

TEST_F(SetupTest, AWrongPasswordFailsAndFiveLockThePairing)
{
    qixtest::LogCapture log;
    std::string id = call_with("wrong password!", nullptr);
    // The callee fails at the third message; the caller hears of it through the platform.
    ASSERT_TRUE(pump([&] { return ended(id); }));
    EXPECT_EQ(caller.reason_of(id), "auth_failed");
    EXPECT_EQ(callee.reason_of(id), "auth_failed");
    EXPECT_TRUE(log.has("pairing failed (wrong password)"));
    EXPECT_EQ(cs.fails, 1);
    EXPECT_EQ(cs.paired_count, 0);

    for (int i = 1; i < QIX_CALLEE_FAILS_TO_LOCK; i++) {
        std::string w = wait_end(qix_call_start(caller.node(), callee.number(), "wrong password!", nullptr));
        ASSERT_EQ(caller.reason_of(w), "auth_failed");
    }
    EXPECT_GT(cs.locked_until, 0);
    // Locked: even the right password is refused before it is looked at.
    std::string r = wait_end(qix_call_start(caller.node(), callee.number(), kPassword, nullptr));
    EXPECT_EQ(caller.reason_of(r), "locked");
    EXPECT_EQ(cs.paired_count, 0);
    // Past the lock the right password pairs.
    advance_until((QIX_CALLEE_LOCK_FIRST_S + 1) * 1000, [] { return false; }, 5000);
    ASSERT_TRUE(pump([&] { return caller.n->node.logged_in && callee.n->node.logged_in; }));
    std::string ok = call_with(kPassword, nullptr);
    ASSERT_TRUE(pump([&] { return cs.paired_count == 1; }));
}

TEST_F(SetupTest, RefusalsReachTheCaller)
{
    // A key the callee never paired.
    std::string id = call_with(nullptr, callee.n->id.dh_pk);
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(caller.reason_of(id), "unauthorized");
    // A device that enrolled and is not online; a number that no device enrolled with.
    uint64_t absent = 0;
    ASSERT_FALSE(tb_platform_device_cred(platform, &absent).empty());
    std::string off = wait_end(qix_call_start(caller.node(), absent, nullptr, callee.n->id.dh_pk));
    EXPECT_EQ(caller.reason_of(off), "offline");
    std::string unknown = wait_end(qix_call_start(caller.node(), 123456789, nullptr, callee.n->id.dh_pk));
    EXPECT_EQ(caller.reason_of(unknown), "not_found");
    // The wrong key for the device: the callee cannot read the first message.
    uint8_t stranger[32];
    qix_random(stranger, sizeof stranger);
    std::string k = call_with(nullptr, stranger);
    ASSERT_TRUE(ended(k));
    EXPECT_EQ(caller.reason_of(k), "unauthorized");
    EXPECT_EQ(tb_platform_stats_get(platform).accepted, 0);
    // Not logged in: nothing starts.
    qix_node_stop(caller.node());
    caller.n->up = false;
    EXPECT_EQ(qix_call_start(caller.node(), callee.number(), kPassword, nullptr), nullptr);
}

TEST_F(SetupTest, AGrantFromThePlatformOpensACall)
{
    tb_platform_set_grant_account(platform, 4242);
    struct Got {
        std::vector<uint8_t> cert, grant;
        int done = 0;
    } got;
    char body[64];
    snprintf(body, sizeof body, "{\"callee\":\"%llu\"}", (unsigned long long)callee.number());
    ASSERT_EQ(qix_node_request(caller.node(), "grant_get", body,
                               [](qix_node *, const qix_json_doc *doc, int ok, void *arg) {
                                   auto *g = static_cast<Got *>(arg);
                                   g->done = ok ? 1 : -1;
                                   int data = doc ? qix_json_get(doc, 0, "data") : -1;
                                   uint8_t buf[1024];
                                   int n = qix_json_get_b64(doc, data, "cert", buf, sizeof buf);
                                   if (n > 0)
                                       g->cert.assign(buf, buf + n);
                                   n = qix_json_get_b64(doc, data, "grant", buf, sizeof buf);
                                   if (n > 0)
                                       g->grant.assign(buf, buf + n);
                               },
                               &got),
              0);
    ASSERT_TRUE(pump([&] { return got.done != 0; }));
    ASSERT_EQ(got.done, 1);

    // A grant over 512 bytes, and a chain that names another device, start nothing.
    std::vector<uint8_t> big(QIX_CALL_GRANT_MAX + 1, 1);
    EXPECT_EQ(qix_call_start_grant(caller.node(), callee.number(), got.cert.data(), got.cert.size(),
                                   big.data(), big.size()),
              nullptr);
    EXPECT_EQ(qix_call_start_grant(caller.node(), callee.number() + 1, got.cert.data(),
                                   got.cert.size(), got.grant.data(), got.grant.size()),
              nullptr);
    // After a refused grant start, an ordinary call goes out with the key alone: the callee,
    // which never paired this caller, refuses it.
    int auth = 0;
    std::string plain = call_with(nullptr, callee.n->id.dh_pk, &auth);
    EXPECT_EQ(auth, QIX_AUTH_IK);
    EXPECT_EQ(caller.reason_of(plain), "unauthorized");

    qix_call *c = qix_call_start_grant(caller.node(), callee.number(), got.cert.data(), got.cert.size(),
                                       got.grant.data(), got.grant.size());
    ASSERT_NE(c, nullptr);
    std::string id = c->id_text;
    EXPECT_EQ(qix_call_auth(c), QIX_AUTH_GRANT);
    ASSERT_TRUE(pump([&] { return both_at_least(id, QIX_CALL_CONNECTING); }));
    EXPECT_EQ(qix_call_grant_account(callee.find(id)), 4242u);

    // A grant made out to another key is refused.
    uint8_t other[32];
    qix_random(other, sizeof other);
    std::string g2 = tb_platform_grant(platform, callee.number(), other, 4242, QIX_GRANT_ACCOUNT, {});
    std::string bad = wait_end(qix_call_start_grant(caller.node(), callee.number(), got.cert.data(),
                                                    got.cert.size(), (const uint8_t *)g2.data(), g2.size()));
    EXPECT_EQ(caller.reason_of(bad), "unauthorized");
}

TEST_F(SetupTest, ACallWithoutAPathTimesOutOnBothSides)
{
    std::string id = call_with(kPassword, nullptr);
    ASSERT_TRUE(both_at_least(id, QIX_CALL_CONNECTING));
    // The caller's timer was re-armed at "call_accepted": 25 s from then, not from the start.
    clock.advance(QIX_CALL_SETUP_MS - 100);
    settle();
    EXPECT_EQ(caller.state_of(id), QIX_CALL_CONNECTING);
    EXPECT_EQ(callee.state_of(id), QIX_CALL_CONNECTING);
    clock.advance(200);
    ASSERT_TRUE(pump([&] { return ended(id) && callee.state_of(id) == QIX_CALL_ENDED; }));
    EXPECT_EQ(caller.reason_of(id), "timeout");
    EXPECT_EQ(callee.reason_of(id), "timeout");
}

} // namespace

} // namespace setup_test
