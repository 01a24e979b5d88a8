// A public mapping's allow list as a user changes it, end to end: a hosted executor (a qix with
// hosted_exec set, logged in to the account) carries the mapping to a device's web server, curl
// visits it from two loopback addresses. A new list is applied in place: the visit it admits goes
// on to its last byte, the one it refuses ends, and the port is never closed. Lists that would
// match no visitor are refused where they are typed, and one pushed to the platform from
// elsewhere is refused by the executor, which serves on with the list in force: "mapping ls"
// shows that list and names the refused one.
#include "mappings_fixture.h"

#include <sys/stat.h>

namespace hosted_allow_e2e_test {

namespace {

using maptest::eventually;

constexpr uint32_t kSeed = 0xa110c001;
constexpr uint64_t kPart = 262144; // the server holds the second part until the test lets it go

// A hosted executor carrying one public mapping to the device's web port.
struct Hosted {
    qixtest::TempDir dir;
    maptest::StandIn standin;
    maptest::Site device, hosted;
    uint16_t web_port = 0, port = 0;
    std::string id; // the mapping's

    // The mapping with allow_from (a JSON array, or "" for none); a failure is said in *why.
    bool start(const std::string &allow, std::string *why)
    {
        if (!standin.start(1)) {
            *why = "stand-in: " + (standin.proc ? standin.proc->text() : "");
            return false;
        }
        std::string num = std::to_string(standin.devices[0].first);
        web_port = qixtest::free_port();
        if (!device.start(dir.file("dev"), standin.device_conf(0) + "resource = tcp 127.0.0.1:" +
                                                 std::to_string(web_port) + " web\n")) {
            *why = "device: " + device.log();
            return false;
        }
        if (!hosted.start(dir.file("hosted"), standin.conf + "hosted_exec = 1\n") || !hosted.login_account()) {
            *why = "hosted: " + hosted.log();
            return false;
        }
        standin.command("owner " + num + " 1000");
        port = qixtest::free_port();
        std::string json = "{\"device_id\":\"" + num + "\",\"kind\":\"public\",\"target_host\":\"127.0.0.1\"," +
                           "\"target_port\":" + std::to_string(web_port) + ",\"listen_port\":" + std::to_string(port) +
                           (allow.empty() ? "" : ",\"allow_from\":" + allow) + "}";
        std::string said = standin.command("mapping 1000 " + json);
        id = said.substr(0, said.find('\n'));
        if (said.find("ok") == std::string::npos ||
            !hosted.daemon->wait_for("platform mapping " + id + ": -L [::]:" + std::to_string(port), maptest::kReadyMs) ||
            !hosted.daemon->wait_for("forwarding :::" + std::to_string(port), maptest::kReadyMs)) {
            *why = said + hosted.log();
            return false;
        }
        return true;
    }
    // How often the public port was opened.
    int opened() const
    {
        std::string t = hosted.log(), line = "forwarding :::" + std::to_string(port) + " ";
        int n = 0;
        for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1))
            n++;
        return n;
    }
};

// curl from a source address through the public port, in the background.
struct Visit {
    std::string file;
    mx::Proc curl;
    Visit(const std::string &from, uint16_t port, const std::string &f)
        : file(f), curl("", {"/usr/bin/curl", "-sS", "--max-time", "120", "--interface", from, "-o", f,
                             "http://127.0.0.1:" + std::to_string(port) + "/"},
                        {})
    {
    }
    uint64_t size() const
    {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    int finish() { return curl.wait_exit(maptest::kReadyMs); } // curl's exit status, -1 past the bound
};

// Waits until the hosted executor has applied the nth change of the mapping.
bool changed(Hosted &h, int nth)
{
    std::string line = "platform mapping " + h.id + ": changed";
    return eventually([&] {
        std::string t = h.hosted.log();
        int n = 0;
        for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1))
            n++;
        return n >= nth;
    });
}

TEST(MappingsHostedAllow, ANewListIsAppliedInPlace)
{
    Hosted h;
    std::string why;
    ASSERT_TRUE(h.start("[\"127.0.0.0/8\"]", &why)) << why;

    // A visit under way that the new list still admits goes on to its last byte.
    {
        mx::PatternServer server("", h.web_port, kSeed, {kPart, kPart});
        ASSERT_TRUE(server.listening());
        Visit a("127.0.0.1", h.port, h.dir.file("a"));
        ASSERT_TRUE(eventually([&] { return a.size() >= kPart / 2; })) << a.curl.text() << h.hosted.log();
        contest::Run r = h.hosted.cmd("mapping allow " + h.id + " 10.0.0.0/8,127.0.0.0/8");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(changed(h, 1)) << h.hosted.log();
        server.release(1);
        EXPECT_EQ(a.finish(), 0) << a.curl.text() << h.hosted.log();
        std::string bad;
        EXPECT_TRUE(mx::file_is_pattern(a.file, kSeed, 2 * kPart, &bad)) << bad;
    }
    // One that the next list refuses ends; the port stays and serves the address it admits.
    {
        mx::PatternServer server("", h.web_port, kSeed, {kPart, kPart});
        ASSERT_TRUE(server.listening());
        Visit b("127.0.0.2", h.port, h.dir.file("b"));
        ASSERT_TRUE(eventually([&] { return b.size() >= kPart / 2; })) << b.curl.text() << h.hosted.log();
        contest::Run r = h.hosted.cmd("mapping allow " + h.id + " 127.0.0.1");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(changed(h, 2)) << h.hosted.log();
        EXPECT_TRUE(h.hosted.daemon->wait_for(": the new allow list ends 1 open connection(s)", maptest::kReadyMs))
            << h.hosted.log();
        EXPECT_NE(b.finish(), 0) << "a refused visit went on";
        server.release(1);
        EXPECT_LT(b.size(), 2 * kPart);
    }
    {
        mx::PatternServer server("", h.web_port, kSeed, {kPart});
        ASSERT_TRUE(server.listening());
        Visit c("127.0.0.1", h.port, h.dir.file("c"));
        EXPECT_EQ(c.finish(), 0) << c.curl.text() << h.hosted.log();
        std::string bad;
        EXPECT_TRUE(mx::file_is_pattern(c.file, kSeed, kPart, &bad)) << bad;
    }
    EXPECT_EQ(h.opened(), 1) << h.hosted.log();
}

// A list that would lock its visitors out is refused where it is typed (exit 2, the value named),
// and one pushed from elsewhere is refused by the executor, which serves on with the list in
// force and says so under the new revision.
TEST(MappingsHostedAllow, ARefusedListIsNamedAndTheListInForceShown)
{
    Hosted h;
    std::string why;
    ASSERT_TRUE(h.start("[\"127.0.0.1\"]", &why)) << why;

    struct Typed {
        std::string list, said;
    };
    // Lists past the 16 entries, past the length of one word of the control interface too.
    auto many = [](int n) {
        std::string l;
        for (int i = 0; i < n; i++)
            l += (i ? ",10.1." : "10.1.") + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        return l;
    };
    const Typed typed[] = {
        {many(100), ": 100 addresses or networks, at most 16"},
        {many(500), ": 500 addresses or networks, at most 16"},
        {"1.2.3.4:80", "1.2.3.4:80: an allow list names addresses and networks, no port"},
        {"10.0.0.0/8,[::1]:443", "[::1]:443: an allow list names addresses and networks, no port"},
        {"203.0.113.0/24:1-1024", "203.0.113.0/24:1-1024: an allow list names addresses and networks, no port"},
        {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]: an IPv4-mapped address: write it as IPv4 (203.0.113.7)"},
        {"1.2.3.4/08", "1.2.3.4/08: a number with a leading zero"},
        {"01.2.3.4/8", "01.2.3.4/8: a number with a leading zero"},
    };
    for (const Typed &t : typed) {
        SCOPED_TRACE(t.list.substr(0, 60));
        contest::Run r = h.hosted.cmd("mapping allow " + h.id + " '" + t.list + "'");
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(t.said), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("control:"), std::string::npos) << r.out << r.err;
    }

    std::string seventeen;
    for (int i = 1; i <= 17; i++)
        seventeen += (i > 1 ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i) + "\"";
    const std::string pushed[] = {"\"1.2.3.4:80\"", seventeen, "\"[::ffff:127.0.0.1]\"", "\"10.0.0.0/08\""};
    for (const std::string &list : pushed) {
        SCOPED_TRACE(list);
        ASSERT_NE(h.standin.command("mapping_set " + h.id + " {\"allow_from\":[" + list + "]}").find("ok"),
                  std::string::npos);
        std::string ls;
        EXPECT_TRUE(eventually([&] {
            ls = h.hosted.cmd("mapping ls").out;
            return ls.find("allow 127.0.0.1  enabled  listening: the allow list ") != std::string::npos &&
                   ls.find(" was refused") != std::string::npos;
        })) << ls << h.hosted.log();
        EXPECT_EQ(ls.find("not reported"), std::string::npos) << ls;
    }
    // It serves on, with the list in force.
    mx::PatternServer server("", h.web_port, kSeed, {kPart});
    ASSERT_TRUE(server.listening());
    Visit v("127.0.0.1", h.port, h.dir.file("v"));
    EXPECT_EQ(v.finish(), 0) << v.curl.text() << h.hosted.log();
    EXPECT_EQ(h.opened(), 1) << h.hosted.log();
}

} // namespace

} // namespace hosted_allow_e2e_test
