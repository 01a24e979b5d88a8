// Platform requests through the public call: the relayed set, the data checks, signatures bound
// to the signalling session (checked by the stand-in), and the account session that login and
// logout replies start and end.
#include <sys/stat.h>

#include "crypto/cert.h"
#include "crypto/crypto.h"
#include "pf_fixture.h"
#include "platform/file_io.h"

namespace requests_test {

namespace {

using pftest::PlatformEngine;
using pftest::Reply;

const char *const RELAYED[] = {
    "verify_begin",  "verify_finish",   "account_register", "account_login",
    "account_logout", "account_get",    "account_update",   "account_delete",
    "plan_list",     "pay_ticket",      "password_change",  "password_reset_begin",
    "password_reset_finish", "device_list", "device_get",   "device_update",
    "device_unbind", "share_create",    "share_accept",     "share_list",
    "share_revoke",  "share_set",       "share_leave",      "owner_reset",
    "mapping_list",  "mapping_create",  "mapping_update",   "mapping_delete",
    "hosted_register", "hosted_token",  "hosted_accounts",  "hosted_stats",
    "hosted_login",  "auth_providers",  "auth_begin",       "auth_status",
    "auth_finish",   "login_method_bind", "login_method_unbind", "pubconn_list",
};

using Requests = PlatformEngine;

TEST_F(Requests, EveryRelayedTypeReachesThePlatformAndNoOtherIsSent)
{
    qix_engine *e = make();
    ASSERT_TRUE(login(e));
    for (const char *type : RELAYED) {
        SCOPED_TRACE(type);
        Reply r;
        ASSERT_EQ(qix_request(e, type, "{\"n\":1}", 0, Reply::done, &r), 0);
        ASSERT_TRUE(pump([&] { return r.calls > 0; }));
        // The stand-in keeps accounts' mappings and checks what changes them: {"n":1} names
        // no mapping.
        bool refused = !strcmp(type, "mapping_create") || !strcmp(type, "mapping_update") ||
                       !strcmp(type, "mapping_delete");
        EXPECT_EQ(r.status, refused ? 0 : 1);
        EXPECT_NE(r.text.find("\"reply_to\""), std::string::npos) << r.text;
        EXPECT_EQ(tb_platform_last_request(platform, type), "{\"n\":1}");
    }
    // Types the node sends itself, near misses and nothing at all.
    for (const char *type : {"login", "enroll", "call", "grant_get", "ACCOUNT_LOGIN", "account_login ",
                             "account", "", "pubconn_listx"}) {
        SCOPED_TRACE(type);
        Reply r;
        EXPECT_EQ(qix_request(e, type, nullptr, 0, Reply::done, &r), QIX_EARG);
        pump([] { return false; }, 100);
        EXPECT_EQ(r.calls, 0);
        EXPECT_EQ(tb_platform_last_request(platform, type), "");
    }
    EXPECT_TRUE(seen.has_log("qix_request call: not a request an application may send"));
    EXPECT_EQ(qix_request(e, nullptr, nullptr, 0, Reply::done, nullptr), QIX_EARG);
}

TEST_F(Requests, DataMustBeOneObjectAndTheNodeLoggedIn)
{
    qix_engine *e = make();
    Reply early;
    EXPECT_EQ(qix_request(e, "plan_list", nullptr, 0, Reply::done, &early), QIX_ESTATE);
    EXPECT_TRUE(seen.has_log("qix_request plan_list: not connected to the platform yet"));
    ASSERT_TRUE(login(e));
    struct Case {
        const char *data;
        int sign;
        int result;
        const char *sent; // what the platform gets; null: nothing
    } cases[] = {
        {"[1]", 0, QIX_EARG, nullptr},
        {"{\"a\":", 0, QIX_EARG, nullptr},
        {"\"text\"", 1, QIX_EARG, nullptr},
        {"{} {}", 0, QIX_EARG, nullptr},
        {"", 0, 0, "{}"},
        {nullptr, 0, 0, "{}"},
        {" {\"a\":[1,2]} ", 0, 0, "{\"a\":[1,2]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data ? c.data : "(null)");
        Reply r;
        ASSERT_EQ(qix_request(e, "plan_list", c.data, c.sign, Reply::done, &r), c.result);
        if (!c.sent) {
            pump([] { return false; }, 50);
            EXPECT_EQ(r.calls, 0);
            continue;
        }
        ASSERT_TRUE(pump([&] { return r.calls > 0; }));
        EXPECT_EQ(tb_platform_last_request(platform, "plan_list"), c.sent);
    }
    EXPECT_TRUE(seen.has_log("qix_request plan_list: bad request data (not a JSON object)"));
    EXPECT_EQ(early.calls, 0);
}

// The signature members follow the caller's members ("{" directly followed by them for an
// empty object), and the stand-in verifies them against the link's own handshake hash.
TEST_F(Requests, SignedRequestsAreBoundToTheirSession)
{
    qix_engine *e = make();
    ASSERT_TRUE(login(e));
    std::string pub(qix_b64url_len(32), '\0');
    qix_b64url_encode(e->id.sign_pk, 32, pub.data());
    struct Case {
        const char *data;
        const char *head; // the sent text up to "sign_pub"
    } cases[] = {{"{}", "{\"sign_pub\":"}, {nullptr, "{\"sign_pub\":"},
                 {"{\"a\":1}", "{\"a\":1,\"sign_pub\":"}, {"{\"a\":{\"b\":2}}", "{\"a\":{\"b\":2},\"sign_pub\":"}};
    std::string signed_text;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        Reply r;
        ASSERT_EQ(qix_request(e, "owner_reset", c.data, 1, Reply::done, &r), 0);
        ASSERT_TRUE(pump([&] { return r.calls > 0; }));
        EXPECT_EQ(r.status, 1) << r.text;
        EXPECT_NE(r.text.find("\"verified\":true"), std::string::npos) << r.text;
        signed_text = tb_platform_last_request(platform, "owner_reset");
        EXPECT_EQ(signed_text.rfind(c.head, 0), 0u) << signed_text;
        EXPECT_NE(signed_text.find("\"sign_pub\":\"" + pub + "\",\"key_sig\":\""), std::string::npos);
    }

    // A forged signature, and a good one replayed on a later session, are refused.
    std::string forged = signed_text;
    size_t sig_at = forged.find("\"key_sig\":\"") + 11;
    forged[sig_at] = forged[sig_at] == 'A' ? 'B' : 'A';
    Reply bad;
    ASSERT_EQ(qix_request(e, "owner_reset", forged.c_str(), 0, Reply::done, &bad), 0);
    ASSERT_TRUE(pump([&] { return bad.calls > 0; }));
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.text.find("bad_signature"), std::string::npos) << bad.text;

    std::string out;
    ASSERT_EQ(tb_platform_command(platform, "drop all", &out), 0);
    ASSERT_TRUE(pump([&] { return !e->node.logged_in; }));
    ASSERT_TRUE(login(e));
    Reply replay, fresh;
    ASSERT_EQ(qix_request(e, "owner_reset", signed_text.c_str(), 0, Reply::done, &replay), 0);
    ASSERT_TRUE(pump([&] { return replay.calls > 0; }));
    EXPECT_EQ(replay.status, 0);
    EXPECT_NE(replay.text.find("bad_signature"), std::string::npos) << replay.text;
    ASSERT_EQ(qix_request(e, "owner_reset", "{}", 1, Reply::done, &fresh), 0);
    ASSERT_TRUE(pump([&] { return fresh.calls > 0; }));
    EXPECT_EQ(fresh.status, 1) << fresh.text;
}

// The data of a request, signed or not, may fill one signalling message of 32,768 bytes with
// the longest type and the longest request id around it: at that size it goes out whole (and a
// signed one verifies); one byte more is refused before anything is sent.
TEST_F(Requests, DataFillsOneMessageAndNoMore)
{
    qix_engine *e = make();
    ASSERT_TRUE(login(e));
    const std::string type = "password_reset_finish"; // the longest relayed type
    const std::string id = "r2147483647";              // the longest request id
    const size_t envelope = std::string(R"({"v":1,"type":"","id":"","data":})").size() + type.size() + id.size();
    const size_t most = 32768 - envelope;
    // {"a":"x..."} of n bytes; signed, it grows by "," and the two members (43 and 86 characters).
    const size_t sign_members = 1 + std::string(R"("sign_pub":"","key_sig":"")").size() + 43 + 86;
    auto object = [](size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; };
    struct Case {
        int sign;
        size_t body;
        int result;
    } cases[] = {{1, most, 0}, {1, most + 1, QIX_EARG}, {0, most, 0}, {0, most + 1, QIX_EARG}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sign) + "/" + std::to_string(c.body));
        e->node.last_req = INT32_MAX - 1; // the next request is r2147483647
        std::string data = object(c.sign ? c.body - sign_members : c.body);
        Reply r;
        ASSERT_EQ(qix_request(e, type.c_str(), data.c_str(), c.sign, Reply::done, &r), c.result);
        if (c.result) {
            pump([] { return false; }, 50);
            EXPECT_EQ(r.calls, 0);
            EXPECT_TRUE(seen.has_log("qix_request " + type + ": bad request data"));
            continue;
        }
        ASSERT_TRUE(pump([&] { return r.calls > 0; }));
        EXPECT_EQ(r.status, 1) << r.text.substr(0, 200); // a bad signature would be refused
        EXPECT_EQ(tb_platform_last_request(platform, type).size(), c.body);
    }
    EXPECT_FALSE(seen.has_log("cannot send the request"));
}

// A request whose link goes before the answer still ends: done once, without a reply.
TEST_F(Requests, ALostLinkEndsTheRequestWithoutAReply)
{
    qix_engine *e = make();
    ASSERT_TRUE(login(e));
    Reply r;
    ASSERT_EQ(qix_request(e, "device_list", "{}", 0, Reply::done, &r), 0);
    std::string out;
    ASSERT_EQ(tb_platform_command(platform, "drop all", &out), 0);
    ASSERT_TRUE(pump([&] { return r.calls > 0; }));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.null_reply);
    pump([] { return false; }, 100);
    EXPECT_EQ(r.calls, 1);
}

// Login replies give the account its certificate (kept in account.cert, private) and id; a
// refused logout keeps them; a logout forgets them.
TEST_F(Requests, AccountLoginAndLogoutReplies)
{
    qix_engine *e = make();
    ASSERT_TRUE(login(e));
    std::string path = dir.file("account.cert");
    Reply in;
    ASSERT_EQ(qix_request(e, "account_login", "{\"email\":\"a@example.org\",\"password\":\"pw\"}", 1,
                          Reply::done, &in), 0);
    ASSERT_TRUE(pump([&] { return in.calls > 0; }));
    ASSERT_EQ(in.status, 1) << in.text;
    uint64_t account = e->node.account_id;
    ASSERT_NE(account, 0u);
    EXPECT_TRUE(seen.has_log("account " + std::to_string(account) + ": session started"));

    char *text = nullptr;
    long n = qix_file_read(path.c_str(), &text);
    ASSERT_GT(n, 0);
    std::string line(text, (size_t)n);
    free(text);
    ASSERT_EQ(line.back(), '\n');
    uint8_t got[QIX_CERT_BYTES];
    int len = qix_b64url_decode(line.data(), line.size() - 1, got, sizeof got);
    ASSERT_GT(len, 0);
    EXPECT_EQ(e->acct_cert_len, (uint32_t)len);
    EXPECT_EQ(e->node.acct_cert_len, (uint64_t)len);
    qix_cert issuer, subject;
    ASSERT_EQ(qix_cert_chain_parse(e->node.cfg.root, 1, got, (size_t)len, &issuer, &subject,
                                   qix_unix_ms() / 1000), 0);
    EXPECT_EQ(subject.role, QIX_ROLE_ACCOUNT);
    EXPECT_EQ(subject.subject_a, account);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(seen.events.empty());
    EXPECT_EQ(seen.events.back(), std::make_pair(std::string("account"),
                                                 "{\"account_id\":\"" + std::to_string(account) + "\"}"));

    tb_platform_refuse_request(platform, "account_logout", "unavailable");
    Reply refused;
    ASSERT_EQ(qix_request(e, "account_logout", nullptr, 0, Reply::done, &refused), 0);
    ASSERT_TRUE(pump([&] { return refused.calls > 0; }));
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(e->node.account_id, account);
    EXPECT_EQ(stat(path.c_str(), &st), 0);

    tb_platform_refuse_request(platform, "account_logout", "");
    Reply out;
    ASSERT_EQ(qix_request(e, "account_logout", nullptr, 0, Reply::done, &out), 0);
    ASSERT_TRUE(pump([&] { return out.calls > 0; }));
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(e->node.account_id, 0u);
    EXPECT_EQ(e->acct_cert_len, 0u);
    EXPECT_EQ(e->node.acct_cert_len, 0u);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(seen.has_log("account " + std::to_string(account) + ": logged out"));
    EXPECT_EQ(seen.events.back(), std::make_pair(std::string("account"), std::string("{\"account_id\":null}")));
}

// An account id is taken only when it fits 64 bits; a longer one is refused with a warning,
// never cut or saturated.
TEST_F(Requests, AccountIdsBeyond64BitsAreNotTaken)
{
    qix_engine *e = make();
    ASSERT_TRUE(login(e));
    struct Case {
        const char *id;
        bool refused;
        uint64_t after; // the account id afterwards
    } cases[] = {
        {"18446744073709551616", true, 0},
        {"99999999999999999999999", true, 0},
        {"18446744073709551615", false, UINT64_MAX},
        {"18446744073709551617", true, UINT64_MAX}, // the previous one stays
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        tb_platform_answer_request(platform, "account_login", std::string("{\"account_id\":\"") + c.id + "\"}");
        Reply r;
        ASSERT_EQ(qix_request(e, "account_login", "{}", 0, Reply::done, &r), 0);
        ASSERT_TRUE(pump([&] { return r.calls > 0; }));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(e->node.account_id, c.after);
        EXPECT_EQ(seen.has_log(std::string("account id ") + c.id + " is out of range: not taken"), c.refused);
    }
}

} // namespace

} // namespace requests_test
