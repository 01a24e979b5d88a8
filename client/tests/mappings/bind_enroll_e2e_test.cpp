// "qix bind" and "qix enroll" against the stand-in platform with real qix daemons: a device
// approves a bind over a session that the bind opened with its pairing password, and the stand-in
// checks the device's proof with the key it enrolled; a device that never answers ends the bind
// with "timed out" and its temporary peer is gone; "qix enroll" gives a node a number, writes
// node.json (or asks nothing when it cannot), and the node logs in with that number at once and
// when it starts again.
#include "mappings_fixture.h"

#include <csignal>
#include <sys/stat.h>

namespace bind_enroll_e2e_test {

namespace {

using maptest::eventually;

// Whether the daemon's peer table holds a peer for the number.
bool has_peer(const maptest::Site &s, const std::string &num)
{
    std::string js = s.cmd("status --json").out;
    size_t peers = js.find("\"peers\":[");
    return peers != std::string::npos && js.find("\"name\":\"" + num + "\"", peers) != std::string::npos;
}

class BindEnroll : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(standin.start(2)) << (standin.proc ? standin.proc->text() : ""); }

    qixtest::TempDir dir;
    maptest::StandIn standin;
};

TEST_F(BindEnroll, ADeviceApprovesTheBindAndThePlatformChecksItsProof)
{
    maptest::Site device, client;
    ASSERT_TRUE(device.start(dir.file("dev"), standin.device_conf(0))) << device.log();
    ASSERT_TRUE(client.start(dir.file("client"), standin.conf)) << client.log();
    std::string num = std::to_string(standin.devices[0].first);

    // Without an account session the command says what to do first.
    contest::Run r = client.cmd("bind " + num + " -p " + maptest::kPassword);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("log in to an account first (qix account login)"), std::string::npos)
        << r.out << r.err;

    ASSERT_TRUE(client.login_account()) << client.log();
    r = client.cmd("bind " + num + " -p " + maptest::kPassword);
    ASSERT_EQ(r.status, 0) << r.out << r.err << client.log() << device.log();
    EXPECT_EQ(r.out.rfind("bound: " + num.substr(0, 3) + " " + num.substr(3, 3) + " " + num.substr(6, 3) + "  owner    online ", 0), 0u)
        << r.out;
    EXPECT_TRUE(client.daemon->wait_for("bound to " + num + " (command line)", maptest::kReadyMs));
    EXPECT_TRUE(device.daemon->wait_for("owner is now account 1000", maptest::kReadyMs)) << device.log();
    // The temporary peer of the bind does not stay (the key it learned does).
    EXPECT_TRUE(eventually([&] { return !has_peer(client, num); })) << client.cmd("status --json").out;

    r = client.cmd("bind 123");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bind 123: not a device number"), std::string::npos) << r.out << r.err;
}

TEST_F(BindEnroll, ASilentDeviceTimesOutAndItsPeerGoes)
{
    maptest::Site device, client;
    ASSERT_TRUE(device.start(dir.file("dev"), standin.device_conf(1))) << device.log();
    ASSERT_TRUE(client.start(dir.file("client"), standin.conf, {"QIX_TEST_BIND_MS=3000"})) << client.log();
    ASSERT_TRUE(client.login_account()) << client.log();
    std::string num = std::to_string(standin.devices[1].first);
    // Logged in at the platform, but it answers nothing.
    kill(device.daemon->pid(), SIGSTOP);
    contest::Run r = client.cmd("bind " + num + " -p " + maptest::kPassword);
    kill(device.daemon->pid(), SIGCONT);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("bind: timed out"), std::string::npos) << r.out << r.err << client.log();
    EXPECT_TRUE(eventually([&] { return !has_peer(client, num); })) << client.cmd("status --json").out;
}

TEST_F(BindEnroll, EnrolGivesTheNodeANumberItLogsInWith)
{
    maptest::Site client;
    ASSERT_TRUE(client.start(dir.file("client"), standin.conf)) << client.log();
    ASSERT_TRUE(client.login_account()) << client.log();
    // node.json cannot be written (a folder stands in its place): no number is asked for, so
    // no device that no node could log in as is left on the account.
    std::string node_json = client.dir + "/node.json";
    ASSERT_EQ(mkdir(node_json.c_str(), 0700), 0);
    contest::Run r = client.cmd("enroll my-pc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("cannot write " + node_json + ": no number asked for"), std::string::npos)
        << r.out << r.err;
    auto enrolled = [&] {
        return contest::run("grep -l '\"serial\":\"account:' " + standin.dir.path() + "/devices/*.json | wc -l").out;
    };
    EXPECT_EQ(enrolled(), "0\n");
    ASSERT_EQ(rmdir(node_json.c_str()), 0);

    r = client.cmd("enroll my-pc");
    ASSERT_EQ(r.status, 0) << r.out << r.err << client.log();
    EXPECT_EQ(enrolled(), "1\n");
    ASSERT_EQ(r.out.rfind("number:           ", 0), 0u) << r.out;
    std::string num = r.out.substr(18, 11);
    num.erase(std::remove(num.begin(), num.end(), ' '), num.end());
    ASSERT_EQ(num.size(), 9u) << r.out;
    EXPECT_NE(r.out.find("\npairing password: "), std::string::npos) << r.out;
    EXPECT_NE(qixtest::read_file(client.dir + "/node.json").find("\"number\":\"" + num + "\""), std::string::npos);
    // The node logs in again with its number at once: another computer reaches it by that
    // number and the pairing password without a restart.
    EXPECT_TRUE(eventually([&] { return standin.command("list").find(num + " at server") != std::string::npos; }))
        << standin.command("list") << client.log();
    size_t at = r.out.find("pairing password: ");
    std::string password = r.out.substr(at + 18, r.out.find('\n', at) - at - 18);
    maptest::Site other;
    ASSERT_TRUE(other.start(dir.file("other"), standin.conf)) << other.log();
    contest::Run add = other.cmd("node add " + num + " -p " + password + " --once");
    EXPECT_EQ(add.status, 0) << add.out << add.err << other.log() << client.log();

    r = client.cmd("enroll");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("already enrolled as " + num), std::string::npos) << r.out << r.err;

    EXPECT_EQ(client.cmd("stop").status, 0);
    EXPECT_EQ(client.daemon->wait_exit(20000), 0);
    maptest::Site again;
    ASSERT_TRUE(again.start(client.dir, standin.conf)) << again.log();
    EXPECT_NE(again.log().find("node " + num), std::string::npos) << again.log();
    EXPECT_TRUE(eventually([&] { return standin.command("list").find(num + " at server") != std::string::npos; }))
        << standin.command("list");
}

} // namespace

} // namespace bind_enroll_e2e_test
