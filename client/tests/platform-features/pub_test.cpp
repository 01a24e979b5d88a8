// Published resources: the list an engine loads from qix.conf and local.json, the "resource"
// command that changes it (refusals leave it whole), the size limit of the resources message,
// and the list reaching a caller over a direct call and over a call through the platform, at
// once and on every change, up to the size limit.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "engine/pub/pub.h"
#include "pf_fixture.h"
#include "platform/file_io.h"
#include "platform/text.h"
#include "qix/call.h"
#include "tunnel/policy.h"

namespace pub_test {

namespace {

using pftest::read_file;

using pftest::Engines;
using pftest::PlatformEngine;

struct Cmd {
    int code = -100;
    std::string out;
};

Cmd run(qix_engine *e, std::vector<const char *> words)
{
    Cmd c;
    EXPECT_EQ(qix_command(e, (int)words.size(), words.data(),
                          [](void *u, int code, const char *text) {
                              static_cast<Cmd *>(u)->code = code;
                              static_cast<Cmd *>(u)->out = text;
                          },
                          &c),
              0);
    return c;
}

std::string json(qix_engine *e)
{
    qix_out out = {};
    qix_pub_json(e, &out);
    std::string s = out.data ? out.data : "";
    qix_out_free(&out);
    return s;
}

bool allowed(qix_policy *p, const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return qix_policy_allowed(p, reinterpret_cast<sockaddr *>(&a)) == 1;
}

// A description that takes twice its length in the message: quotes are escaped.
const std::string QUOTES(256, '"');

// A resource line of about 600 bytes of message.
std::string long_line(int i)
{
    return "resource = tcp 10.0.0." + std::to_string(i) + ":80 r" + std::to_string(i) + " | " + QUOTES + "\n";
}

using Published = Engines;

TEST_F(Published, LoadTakesFixedLinesThenSavedOnesAndBuildsThePolicy)
{
    std::string local = R"({"resources":[{"name":"web","target":"10.0.0.9:80","type":"tcp"},)"
                        R"({"name":"ssh","target":"10.0.0.7:22","type":"tcp"}],)"
                        R"("devices":{"123456789":{"name":"nas","resources":[{"name":"files","target":"10.1.0.1:445"}]}}})";
    qix_engine *e = make_in(dir, QIX_ROLE_DIRECT, "resource = tcp 10.0.0.5:22 ssh\nallow = lan\n", local);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(json(e), R"([{"name":"ssh","target":"10.0.0.5:22","type":"tcp","fixed":true},)"
                       R"({"name":"web","target":"10.0.0.9:80","type":"tcp"}])");
    EXPECT_EQ(e->pub[1].save, 1);
    EXPECT_TRUE(seen.has_log("resources: ssh of local.json left out (qix.conf has one of that name)"));
    EXPECT_TRUE(seen.has_log("config: allow / allow_all are gone"));
    EXPECT_TRUE(allowed(&e->policy, "10.0.0.5", 22));
    EXPECT_TRUE(allowed(&e->policy, "10.0.0.9", 80));
    EXPECT_FALSE(allowed(&e->policy, "10.0.0.7", 22));

    Cmd ls = run(e, {"resource"});
    EXPECT_EQ(ls.code, 0);
    EXPECT_EQ(ls.out, "ssh                  tcp       10.0.0.5:22  (fixed: qix.conf or --allow)\n"
                      "web                  tcp       10.0.0.9:80\n");
    // What a device published, as local.json keeps it from an earlier run.
    for (const char *node : {"nas", "123456789"}) {
        Cmd heard = run(e, {"resource", "ls", node});
        EXPECT_EQ(heard.code, 0);
        EXPECT_EQ(heard.out, "files                tcp       10.1.0.1:445\n");
    }
    Cmd never = run(e, {"resource", "ls", "987654321"});
    EXPECT_EQ(never.code, 1);
    EXPECT_EQ(never.out, "987654321: nothing heard yet (its resources come with a session)\n");
}

TEST_F(Published, ABadConfigurationStopsCreation)
{
    struct Case {
        std::string conf;
        const char *error;
    } cases[] = {
        {"resource = tcp 10.0.0.5:0 zero\n",
         "/qix.conf: resource = tcp 10.0.0.5:0 zero: zero: a tcp target is HOST:PORT: \"0\" is not a "
         "port number (1 to 65535, no leading 0)"},
        {"resource = tcp 10.0.0.5:22 a\nresource = udp 10.0.0.5:53 a\n", "config: two resources named a"},
        {[] {
             std::string s;
             for (int i = 0; i < 33; i++)
                 s += "resource = tcp 10.0.1." + std::to_string(i) + ":22 n" + std::to_string(i) + "\n";
             return s;
         }(),
         "config: at most 32 resources"},
        {[] {
             std::string s;
             for (int i = 0; i < 17; i++)
                 s += "resource = reverse " + std::to_string(2000 + i) + " r" + std::to_string(i) + "\n";
             return s;
         }(),
         "resources: too many targets"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        qixtest::TempDir at;
        EXPECT_EQ(make_in(at, QIX_ROLE_DIRECT, c.conf), nullptr);
        // A refused line is named with the file it stands in.
        std::string want = c.error[0] == '/' ? at.path() + c.error : c.error;
        EXPECT_EQ(std::string(err), want);
    }
}

// Fixed lines whose message would not fit one control message are left out past the limit,
// with a warning, so that what callers are sent is always the whole list.
TEST_F(Published, FixedResourcesAreHeldToTheMessageLimit)
{
    std::string conf;
    for (int i = 1; i <= 32; i++)
        conf += long_line(i);
    qix_engine *e = make_in(dir, QIX_ROLE_DIRECT, conf);
    ASSERT_NE(e, nullptr) << err;
    std::string list = json(e);
    EXPECT_LE(list.size(), QIX_PUB_MESSAGE_MAX);
    ASSERT_GE(e->pub_count, 15);
    ASSERT_LT(e->pub_count, 32);
    std::string first_out = "r" + std::to_string(e->pub_count + 1);
    EXPECT_TRUE(seen.has_log("resources: " + first_out +
                             " of qix.conf left out (the list would be too long: descriptions take room)"));
    EXPECT_NE(list.find("\"r" + std::to_string(e->pub_count) + "\""), std::string::npos);
    // The last one left out is reachable by nobody, and warned about too.
    EXPECT_TRUE(seen.has_log("resources: r32 of qix.conf left out"));
    EXPECT_FALSE(allowed(&e->policy, "10.0.0.32", 80));
}

TEST_F(Published, CommandAddsReplacesAndDeletes)
{
    qix_engine *e = make_in(dir, QIX_ROLE_DIRECT, "resource = tcp 10.0.0.5:22 ssh\n");
    ASSERT_NE(e, nullptr) << err;
    struct Step {
        std::vector<const char *> words;
        int code;
        const char *out;
    } steps[] = {
        {{"resource", "add", "tcp/https", "10.0.0.6:443/admin", "Router", "page", "--desc", "the router"},
         2, "resource add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp]: page?\n"},
        {{"resource", "add", "tcp/https", "10.0.0.6:443/admin", "Router page", "--desc", "the router"},
         0, "Router page: published (tcp/https 10.0.0.6:443/admin)\n"},
        {{"resource", "add", "udp", "localhost:53", "dns"}, 0, "dns: published (udp localhost:53)\n"},
        {{"resource", "add", "tcp", "10.0.0.8:22", "ssh"}, 2, "ssh: fixed (qix.conf): not changed here\n"},
        {{"resource", "add", "tcp", "10.0.0.8:22", "a|b"}, 2, "no | in a name\n"},
        {{"resource", "add", "tcp", "10.0.0.8:22", "x", "--desc", "a|b"}, 2,
         "resource add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp]: --desc?\n"},
        {{"resource", "add", "tcp", "10.0.0.8:22", "x", "--desc"}, 2,
         "resource add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp]: --desc?\n"},
        {{"resource", "add", "tcp", "10.0.0.8"}, 2, "resource add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp]\n"},
        {{"resource", "add", "net", "nowhere", "x"}, 2, "x: a net target is lan, *, or ADDR[/PREFIX][:PORT[-PORT]]\n"},
        {{"resource", "add", "udp", "10.0.0.9:53", "dns"}, 0, "dns: published (udp 10.0.0.9:53)\n"},
        {{"resource", "del", "ssh"}, 2, "ssh: fixed (qix.conf): not changed here\n"},
        {{"resource", "del", "nope"}, 1, "nope: no such resource added here\n"},
        {{"resource", "del"}, 2, "resource [ls [NODE]] | add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp] | del NAME|all\n"},
        {{"resource", "del", "dns"}, 0, "dns: deleted\n"},
        {{"resource", "add", "tcp", "10.0.0.7:80", "now", "--temp"}, 0,
         "now: published (tcp 10.0.0.7:80) for this run only\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.words[1]) + " " + (s.words.size() > 2 ? s.words[2] : ""));
        Cmd c = run(e, s.words);
        EXPECT_EQ(c.code, s.code);
        EXPECT_EQ(c.out, s.out);
    }
    EXPECT_EQ(json(e), R"([{"name":"ssh","target":"10.0.0.5:22","type":"tcp","fixed":true},)"
                       R"({"name":"Router page","target":"10.0.0.6:443","type":"tcp","svc":"https",)"
                       R"("desc":"the router","path":"/admin"},)"
                       R"({"name":"now","target":"10.0.0.7:80","type":"tcp"}])");
    EXPECT_TRUE(allowed(&e->policy, "10.0.0.6", 443));
    EXPECT_EQ(e->policy.nudp, 0);
    // Only the changeable part is saved, and a new engine reads it back.
    std::string saved = read_file(dir.file("local.json"));
    EXPECT_NE(saved.find("\"Router page\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"ssh\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"now\""), std::string::npos) << "--temp: this run only: " << saved;

    EXPECT_EQ(run(e, {"resource", "del", "all"}).out, "all: deleted\n");
    Cmd again = run(e, {"resource", "del", "all"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "all: nothing to delete\n");
    EXPECT_EQ(read_file(dir.file("local.json")).find("Router"), std::string::npos);
}

TEST_F(Published, LimitsLeaveTheListAsItWas)
{
    qix_engine *e = make_in(dir, QIX_ROLE_DIRECT, "");
    ASSERT_NE(e, nullptr) << err;
    for (int i = 0; i < 32; i++) {
        std::string target = "10.0.2." + std::to_string(i) + ":80", name = "n" + std::to_string(i);
        ASSERT_EQ(run(e, {"resource", "add", "tcp", target.c_str(), name.c_str()}).code, 0) << i;
    }
    Cmd full = run(e, {"resource", "add", "tcp", "10.0.3.1:80", "n32"});
    EXPECT_EQ(full.code, 2);
    EXPECT_EQ(full.out, "at most 32 resources\n");
    EXPECT_EQ(run(e, {"resource", "add", "tcp", "10.0.3.1:80", "n5"}).code, 0); // a replacement

    // Long descriptions: the change that would pass the message limit is refused whole.
    const std::string &desc = QUOTES;
    std::string before;
    int refused = -1;
    for (int i = 0; i < 32 && refused < 0; i++) {
        before = json(e);
        std::string target = "10.0.2." + std::to_string(i) + ":80", name = "n" + std::to_string(i);
        Cmd c = run(e, {"resource", "add", "tcp", target.c_str(), name.c_str(), "--desc", desc.c_str()});
        if (c.code != 0) {
            refused = i;
            EXPECT_EQ(c.code, 2);
            EXPECT_EQ(c.out, "the list would be too long (descriptions take room)\n");
        }
    }
    ASSERT_GT(refused, 0);
    EXPECT_EQ(json(e), before);
    EXPECT_LE(json(e).size(), QIX_PUB_MESSAGE_MAX);

    // A policy table that cannot hold the change: list and policy as before.
    ASSERT_EQ(run(e, {"resource", "del", "all"}).code, 0);
    for (int i = 0; i < 16; i++) {
        std::string port = std::to_string(2000 + i), name = "r" + std::to_string(i);
        ASSERT_EQ(run(e, {"resource", "add", "reverse", port.c_str(), name.c_str()}).code, 0);
    }
    Cmd over = run(e, {"resource", "add", "reverse", "3000", "r16"});
    EXPECT_EQ(over.code, 1);
    EXPECT_EQ(over.out, "too many targets for the policy table\n");
    EXPECT_EQ(e->pub_count, 16);
    EXPECT_EQ(e->policy.nrev, 16);
    EXPECT_TRUE(seen.has_log("resources: a target does not fit the policy table"));
}

TEST_F(Published, SavingRulesAndAnUnwritableState)
{
    qix_engine *e = make_in(dir, QIX_ROLE_DIRECT, "", "", QIX_OPT_NO_SAVED_OBJECTS);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(run(e, {"resource", "add", "tcp", "10.0.0.1:80", "web"}).code, 0);
    EXPECT_EQ(read_file(dir.file("local.json")).find("web"), std::string::npos);
    EXPECT_EQ(e->pub[0].save, 0);
    qix_res r;
    char msg[200];
    ASSERT_EQ(qix_res_from_line(&r, "tcp 10.0.0.2:80 api", msg, sizeof msg), 0);
    r.fixed = 0;
    r.save = 1;
    EXPECT_EQ(qix_pub_put(e, &r, msg, sizeof msg), QIX_ENOTHERE);
    EXPECT_STREQ(msg, "resources are not saved here (QIX_OPT_NO_SAVED_OBJECTS)");

    qixtest::TempDir other;
    qix_engine *f = make_in(other, QIX_ROLE_DIRECT, "");
    ASSERT_NE(f, nullptr) << err;
    snprintf(f->local.path, sizeof f->local.path, "%s", (other.path() + "/gone/local.json").c_str());
    Cmd c = run(f, {"resource", "add", "tcp", "10.0.0.1:80", "web"});
    EXPECT_EQ(c.code, 3);
    EXPECT_EQ(c.out, "web: published (tcp 10.0.0.1:80), but cannot write " + other.path() +
                         "/gone/local.json yet\n");
    EXPECT_TRUE(allowed(&f->policy, "10.0.0.1", 80)); // in force all the same
}

// The texts of the "resources" events the engines gave, in order.
std::vector<std::string> resources_heard(const pftest::Seen &seen)
{
    std::vector<std::string> r;
    for (const auto &[name, text] : seen.events)
        if (name == "resources")
            r.push_back(text);
    return r;
}

// ---- over a direct call -----------------------------------------------------------------------

uint16_t free_udp_port() { return qixtest::free_port(SOCK_DGRAM); }

class DirectCall : public Engines {
  protected:
    void SetUp() override
    {
        Engines::SetUp();
        qix_random(key, sizeof key);
        std::string b64(qix_b64url_len(32) + 1, '\0');
        b64.resize(qix_b64url_encode(key, 32, b64.data()));
        port = free_udp_port();
        device = make_in(ddir, QIX_ROLE_DIRECT,
                         "direct = 127.0.0.1:" + std::to_string(port) + "\ndirect_psk = " + b64 +
                             "\nresource = tcp 127.0.0.1:22 ssh\n");
        ASSERT_NE(device, nullptr) << err;
        caller = make_in(dir, QIX_ROLE_DIRECT, "resource = tcp 127.0.0.1:80 mine\n");
        ASSERT_NE(caller, nullptr) << err;
    }
    std::vector<std::string> heard() const { return resources_heard(seen); }
    qix_call *call()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return qix_direct_connect(&caller->node, reinterpret_cast<sockaddr *>(&a), key);
    }

    qixtest::TempDir ddir;
    uint8_t key[32];
    uint16_t port = 0;
    qix_engine *device = nullptr, *caller = nullptr;
};

TEST_F(DirectCall, TheCallerHearsTheListAtOnceAndOnEveryChange)
{
    qix_call *c = call();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pump([&] { return heard().size() == 1; }));
    uint32_t session = qix_session_of(caller, c);
    ASSERT_NE(session, 0u);
    EXPECT_EQ(heard()[0], "{\"session\":" + std::to_string(session) + R"(,"resources":[{"name":"ssh","target":"127.0.0.1:22","type":"tcp"}]})");
    EXPECT_TRUE(seen.has_log("1 resource published"));

    ASSERT_EQ(run(device, {"resource", "add", "udp", "127.0.0.1:53", "dns", "--desc", "names"}).code, 0);
    ASSERT_TRUE(pump([&] { return heard().size() == 2; }));
    EXPECT_NE(heard()[1].find(R"({"name":"dns","target":"127.0.0.1:53","type":"udp","desc":"names"})"),
              std::string::npos) << heard()[1];
    EXPECT_TRUE(seen.has_log("2 resources published"));

    // The caller's own list never goes to the device: its call is an outgoing one.
    ASSERT_EQ(run(caller, {"resource", "add", "tcp", "127.0.0.1:81", "more"}).code, 0);
    pump([] { return false; }, 200);
    EXPECT_EQ(heard().size(), 2u);
    for (const auto &h : heard())
        EXPECT_EQ(h.find("mine"), std::string::npos);
}

// A list at the message limit arrives whole; a peer's list of 33 is refused with a warning.
TEST_F(DirectCall, ListsAtTheLimitArriveAndOversizedOnesAreRefused)
{
    const std::string &desc = QUOTES;
    for (int i = 0; i < 32; i++) {
        std::string target = "127.0.0." + std::to_string(i + 1) + ":80", name = "n" + std::to_string(i);
        if (run(device, {"resource", "add", "tcp", target.c_str(), name.c_str(), "--desc", desc.c_str()}).code != 0)
            break;
    }
    qix_out list = {};
    qix_pub_json(device, &list);
    size_t sent = list.len;
    qix_out_free(&list);
    EXPECT_GT(sent, QIX_PUB_MESSAGE_MAX - 600); // one more would not fit
    ASSERT_NE(call(), nullptr);
    ASSERT_TRUE(pump([&] { return heard().size() == 1; }));
    EXPECT_GT(heard()[0].size(), sent);

    std::string many = "{\"resources\":[";
    for (int i = 0; i < 33; i++)
        many += std::string(i ? "," : "") + "{\"name\":\"x" + std::to_string(i) + "\",\"target\":\"10.0.0.1:80\"}";
    many += "]}";
    qix_call *in = qix_node_calls(&device->node);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(qix_call_ctl_event(in, "resources", many.c_str()), 0);
    ASSERT_TRUE(pump([&] { return seen.has_log("resources from the peer refused: at most 32 resources"); }));
    EXPECT_EQ(heard().size(), 1u);
}

// ---- over a call through the platform -----------------------------------------------------------

// Two devices with device credentials, logged in to the stand-in, which runs probe servers on
// loopback so that each knows its candidates; the caller adds the other by number and password.
class PlatformCall : public PlatformEngine {
  protected:
    void SetUp() override
    {
        popts.probe_loopback = true;
        PlatformEngine::SetUp();
        device = make_device(ddir, "resource = tcp 127.0.0.1:22 ssh\n", &number);
        caller = make_device(dir, "resource = tcp 127.0.0.1:80 mine\n", nullptr);
        ASSERT_TRUE(device && caller);
        ASSERT_TRUE(pump([&] { return device->node.logged_in && caller->node.logged_in; }));
    }
    qix_engine *make_device(const qixtest::TempDir &at, const std::string &extra, uint64_t *num)
    {
        uint64_t n = 0;
        std::string cred = tb_platform_device_cred(platform, &n);
        qix_engine *e = make_in(at, QIX_ROLE_DAEMON,
                                tb_platform_conf(platform) + "portmap = 0\ncred = " + cred +
                                    "\npassword = " + PASSWORD + "\n" + extra);
        EXPECT_NE(e, nullptr) << err;
        if (e) // only the server-reflexive candidates: every path stays on loopback
            e->node.if_list = [](qix_if_addr *, int) { return 0; };
        if (num)
            *num = n;
        return e;
    }
    // The caller's peer for the device; pumps until the caller heard `count` lists.
    bool call_and_hear(size_t count)
    {
        qix_peer_opt o;
        qix_peer_opt_init(&o);
        o.target = 1;
        o.number = number;
        o.password = PASSWORD;
        uint32_t id = 0;
        char msg[200];
        if (qix_peer_create(caller, &o, &id, msg, sizeof msg) != 0) {
            ADD_FAILURE() << msg;
            return false;
        }
        return pump([&] { return heard().size() >= count; }, 20000);
    }
    std::vector<std::string> heard() const { return resources_heard(seen); }
    static constexpr const char *PASSWORD = "pairing-words-1";
    qixtest::TempDir ddir;
    qix_engine *device = nullptr, *caller = nullptr;
    uint64_t number = 0;
};

// The caller hears the device's list when the call comes up and on every change, up to a list
// at the size limit; a change that would pass the limit is refused and nothing is sent.
TEST_F(PlatformCall, TheCallerHearsTheListUpToTheLimit)
{
    ASSERT_TRUE(call_and_hear(1));
    qix_call *c = qix_node_calls(&caller->node);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(std::string(qix_call_path(c)), "direct"); // a call the platform set up
    uint32_t session = qix_session_of(caller, c);
    ASSERT_NE(session, 0u);
    EXPECT_EQ(heard()[0], "{\"session\":" + std::to_string(session) +
                              R"(,"resources":[{"name":"ssh","target":"127.0.0.1:22","type":"tcp"}]})");

    // Long descriptions until the list is full: each accepted change arrives whole.
    size_t accepted = 0;
    for (int i = 0; i < 31; i++) {
        std::string target = "127.0.0." + std::to_string(i + 1) + ":80", name = "n" + std::to_string(i);
        Cmd r = run(device, {"resource", "add", "tcp", target.c_str(), name.c_str(), "--desc", QUOTES.c_str()});
        if (r.code != 0) {
            EXPECT_EQ(r.out, "the list would be too long (descriptions take room)\n");
            break;
        }
        accepted++;
        ASSERT_TRUE(pump([&] { return heard().size() == accepted + 1; }, 20000)) << i;
    }
    ASSERT_GT(accepted, 0u);
    ASSERT_LT(accepted, 31u) << "the limit was never reached";
    size_t sent = json(device).size();
    EXPECT_GT(sent, QIX_PUB_MESSAGE_MAX - 600); // one more did not fit
    const std::string last = heard().back();
    // What the device sent, less the mark of its fixed resource (a heard one is never fixed).
    std::string want = "{\"session\":" + std::to_string(session) + ",\"resources\":" + json(device) + "}";
    const std::string fixed = ",\"fixed\":true";
    ASSERT_NE(want.find(fixed), std::string::npos);
    want.erase(want.find(fixed), fixed.size());
    EXPECT_TRUE(last == want) << "heard " << last.size() << " bytes, sent " << want.size() << "; they part at "
                              << std::mismatch(last.begin(), last.end(), want.begin(), want.end()).first - last.begin();
    EXPECT_TRUE(seen.has_log(std::to_string(accepted + 1) + " resources published"));

    // The refused change sent nothing; the caller's own list never goes to the device.
    ASSERT_EQ(run(caller, {"resource", "add", "tcp", "127.0.0.1:81", "more"}).code, 0);
    pump([] { return false; }, 300);
    EXPECT_EQ(heard().size(), accepted + 1);
    for (const auto &h : heard())
        EXPECT_EQ(h.find("mine"), std::string::npos);
}

} // namespace

} // namespace pub_test
