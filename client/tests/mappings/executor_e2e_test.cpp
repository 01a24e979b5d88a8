// Platform mappings carried out by a real qix: a mapping made with "qix mapping add" becomes an
// L forward on the client's peer for the device, reported "listening", that carries curl's
// download byte for byte; a second mapping on the same listen address is refused with the
// mapping's error; deleting a saved node that carries a mapping leaves the mapping open; a
// mapping stops at its expiry; a list of 70 gives 64 and a warning; logging
// out of the account takes every mapping and the platform's peer away.
#include "mappings_fixture.h"

#include <ctime>

namespace executor_e2e_test {

namespace {

using maptest::eventually;
using maptest::listening;

class MappingExecutor : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(standin.start(1)) << (standin.proc ? standin.proc->text() : "");
        number = standin.devices[0].first;
        dev_num = std::to_string(number);
        server_port = qixtest::free_port();
        ASSERT_TRUE(device.start(dir.file("dev"), standin.device_conf(0) + "resource = tcp 127.0.0.1:" +
                                                       std::to_string(server_port) + " web\n"))
            << device.log();
        ASSERT_TRUE(client.start(dir.file("client"), standin.conf)) << client.log();
        ASSERT_TRUE(client.login_account()) << client.log();
        // The account owns the device (as a bind would make it).
        ASSERT_NE(standin.command("owner " + dev_num + " 1000").find("ok"), std::string::npos);
    }

    std::string mapping_ls() { return client.cmd("mapping ls").out; }

    qixtest::TempDir dir;
    maptest::StandIn standin;
    maptest::Site device, client;
    uint64_t number = 0;
    std::string dev_num;
    uint16_t server_port = 0;
};

TEST_F(MappingExecutor, MappingBecomesAListeningForwardThatCarriesCurl)
{
    uint16_t port = qixtest::free_port();
    std::string spec = "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(server_port);
    contest::Run add = client.cmd("mapping add " + dev_num + " " + spec);
    ASSERT_EQ(add.status, 0) << add.out << add.err << client.log();
    EXPECT_NE(add.out.find("#1    " + dev_num + "  127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:"),
              std::string::npos)
        << add.out;
    ASSERT_TRUE(client.daemon->wait_for("platform mapping 1: -L " + spec + " on " + dev_num, maptest::kReadyMs))
        << client.log();
    ASSERT_TRUE(eventually([&] { return mapping_ls().find("listening") != std::string::npos; })) << mapping_ls();
    // Waiting for the session to the device was no error: "listening" is all the platform heard.
    std::string reports = standin.command("reports mapping_report");
    EXPECT_NE(reports.find("\"state\":\"listening\""), std::string::npos) << reports;
    EXPECT_EQ(reports.find("\"state\":\"error\""), std::string::npos) << reports;

    const uint32_t seed = 0x3a9c0001;
    mx::PatternServer server("", server_port, seed, {3 << 20});
    ASSERT_TRUE(server.listening());
    std::string out = dir.file("fetched");
    contest::Run r = contest::run("curl -sS --max-time 60 -o " + out + " http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(r.status, 0) << r.err << client.log();
    std::string why;
    EXPECT_TRUE(mx::file_is_pattern(out, seed, server.total(), &why)) << why;

    // The same listen address again: refused on this node with the mapping's own error.
    add = client.cmd("mapping add " + dev_num + " " + spec);
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    ASSERT_TRUE(eventually([&] {
        return mapping_ls().find("error: listen address in use by another mapping") != std::string::npos;
    })) << mapping_ls() << client.log();
    EXPECT_TRUE(listening(port));

    // Deleting the first leaves the second's error as it is and closes the listener.
    contest::Run del = client.cmd("mapping del 1");
    EXPECT_EQ(del.status, 0) << del.out << del.err;
    EXPECT_TRUE(client.daemon->wait_for("platform mapping 1: deleted", maptest::kReadyMs)) << client.log();
}

// A saved node that also carries a platform mapping: deleting it removes it from the
// configuration, and the mapping goes on (a session of its own at once), as the platform shows it.
TEST_F(MappingExecutor, DeletingASavedNodeKeepsItsPlatformMappingsOpen)
{
    contest::Run add = client.cmd("node add " + dev_num + " -p " + maptest::kPassword);
    ASSERT_EQ(add.status, 0) << add.out << add.err << client.log();
    uint16_t port = qixtest::free_port();
    std::string spec = "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(server_port);
    add = client.cmd("mapping add " + dev_num + " " + spec);
    ASSERT_EQ(add.status, 0) << add.out << add.err << client.log();
    ASSERT_TRUE(eventually([&] { return mapping_ls().find("listening") != std::string::npos; })) << mapping_ls();

    contest::Run del = client.cmd("node del " + dev_num);
    EXPECT_EQ(del.status, 0) << del.out << del.err;
    EXPECT_NE(del.out.find(dev_num + ": disconnected, removed from the configuration; connected again for its "
                                     "port mappings saved on the platform"),
              std::string::npos)
        << del.out << client.log();
    EXPECT_NE(client.log().find("platform mapping 1: its session was closed here, opening it again"),
              std::string::npos)
        << client.log();
    ASSERT_TRUE(eventually([&] { return listening(port); })) << client.log();
    EXPECT_TRUE(eventually([&] { return mapping_ls().find("listening") != std::string::npos; })) << mapping_ls();
    const uint32_t seed = 0x3a9c0002;
    mx::PatternServer server("", server_port, seed, {1 << 16});
    ASSERT_TRUE(server.listening());
    std::string out = dir.file("fetched");
    contest::Run r = contest::run("curl -sS --max-time 60 -o " + out + " http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(r.status, 0) << r.err << client.log();
    std::string why;
    EXPECT_TRUE(mx::file_is_pattern(out, seed, server.total(), &why)) << why;
    // The peer that carries it now is the platform's, not a saved node.
    contest::Run nodes = client.cmd("node");
    EXPECT_EQ(nodes.out.find("saved"), std::string::npos) << nodes.out;
}

// The device of a mapping, added as a node: kept (named, saved, its forwards may be saved),
// again after a "node del" of it, and still kept once the mapping is gone.
TEST_F(MappingExecutor, TheDeviceOfAMappingCanBeKeptAsANode)
{
    uint16_t port = qixtest::free_port();
    std::string spec = "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(server_port);
    ASSERT_EQ(client.cmd("mapping add " + dev_num + " " + spec).status, 0) << client.log();
    ASSERT_TRUE(eventually([&] { return mapping_ls().find("listening") != std::string::npos; })) << mapping_ls();
    std::string pw = dir.file("pw");
    ASSERT_TRUE(contest::write_file(pw, std::string(maptest::kPassword) + "\n"));
    auto kept = [&](const char *step) {
        SCOPED_TRACE(step);
        contest::Run nodes = client.cmd("node");
        size_t at = nodes.out.find(dev_num + " ");
        ASSERT_NE(at, std::string::npos) << nodes.out;
        std::string line = nodes.out.substr(at, nodes.out.find('\n', at) - at);
        EXPECT_NE(line.find("home"), std::string::npos) << line;
        EXPECT_NE(line.find("saved"), std::string::npos) << line;
        std::string local = qixtest::read_file(client.dir + "/local.json");
        EXPECT_NE(local.find(dev_num), std::string::npos) << local;
    };
    for (const char *round : {"added", "added again after node del"}) {
        SCOPED_TRACE(round);
        contest::Run add = client.cmd("node add " + dev_num + " -p - --name home < " + contest::quote(pw));
        EXPECT_EQ(add.status, 0) << add.out << add.err << client.log();
        EXPECT_NE(add.out.find(": saved\n"), std::string::npos) << add.out;
        kept(round);
        contest::Run fwd = client.cmd("forward home add -D 0 --save");
        EXPECT_EQ(fwd.status, 0) << fwd.out << fwd.err;
        contest::Run del = client.cmd("node del home");
        EXPECT_EQ(del.status, 0) << del.out << del.err;
        EXPECT_NE(del.out.find("removed from the configuration; connected again for its port mappings"),
                  std::string::npos)
            << del.out;
    }
    contest::Run add = client.cmd("node add " + dev_num + " -p - --name home < " + contest::quote(pw));
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    ASSERT_EQ(client.cmd("mapping del 1").status, 0);
    ASSERT_TRUE(client.daemon->wait_for("platform mapping 1: deleted", maptest::kReadyMs)) << client.log();
    kept("the mapping deleted");
}

TEST_F(MappingExecutor, MappingStopsAtItsExpiryAndIsReportedStopped)
{
    uint16_t port = qixtest::free_port();
    long long at = (long long)time(nullptr) + 3;
    std::string json = "{\"device_id\":\"" + dev_num + "\",\"listen_port\":" + std::to_string(port) +
                       ",\"target_host\":\"127.0.0.1\",\"target_port\":" + std::to_string(server_port) +
                       ",\"expires_at\":" + std::to_string(at) + ",\"executor\":{\"kind\":\"client\",\"id\":\"" +
                       standin.client_id() + "\"}}";
    ASSERT_NE(standin.command("mapping 1000 " + json).find("ok"), std::string::npos);
    ASSERT_TRUE(client.daemon->wait_for("platform mapping 1: -L", maptest::kReadyMs)) << client.log();
    ASSERT_TRUE(eventually([&] { return listening(port); }));
    ASSERT_TRUE(client.daemon->wait_for("platform mapping 1: its time is up", 10000)) << client.log();
    EXPECT_TRUE(eventually([&] { return !listening(port); }));
    EXPECT_TRUE(eventually([&] {
        return standin.command("reports mapping_report").find("\"state\":\"stopped\"") != std::string::npos;
    })) << standin.command("reports mapping_report");
}

TEST_F(MappingExecutor, SeventyMappingsGiveSixtyFourAndLoggingOutRemovesThemAll)
{
    std::string cid = standin.client_id();
    for (int i = 0; i < 70; i++) {
        // Enabled ones would need 70 forwards; the first two are, the rest wait disabled.
        std::string json = "{\"device_id\":\"" + dev_num + "\",\"listen_port\":" + std::to_string(20000 + i) +
                           ",\"target_host\":\"127.0.0.1\",\"target_port\":" + std::to_string(server_port) +
                           ",\"enabled\":" + (i < 2 ? "true" : "false") +
                           ",\"executor\":{\"kind\":\"client\",\"id\":\"" + cid + "\"}}";
        ASSERT_NE(standin.command("mapping 1000 " + json).find("ok"), std::string::npos) << i;
    }
    ASSERT_TRUE(client.daemon->wait_for("platform mappings: 64 for this client", maptest::kReadyMs)) << client.log();
    // The list may reach 64 before the last six are made: the warning comes with a later list.
    EXPECT_TRUE(client.daemon->wait_for("platform mappings: more than 64", maptest::kReadyMs)) << client.log();
    ASSERT_TRUE(client.daemon->wait_for("platform mapping 2: -L", maptest::kReadyMs)) << client.log();
    contest::Run nodes = client.cmd("node");
    EXPECT_NE(nodes.out.find(dev_num), std::string::npos) << nodes.out;

    contest::Http h = client.request("account_logout", "{}");
    EXPECT_EQ(h.status, 200) << h.body;
    ASSERT_TRUE(client.daemon->wait_for("no platform mapping left, session closed", maptest::kReadyMs))
        << client.log();
    EXPECT_NE(client.log().find("platform mapping 1: deleted"), std::string::npos);
    EXPECT_NE(client.log().find("platform mapping 2: deleted"), std::string::npos);
    nodes = client.cmd("node");
    EXPECT_EQ(nodes.out.find(dev_num), std::string::npos) << nodes.out;
}

} // namespace

} // namespace executor_e2e_test
