// A computer enrolled by an account, end to end against the stand-in platform: "qix enroll" gives
// it a number; started again, it logs in as that device with its account session; a mapping of
// the account carried out "--on node:N" listens there and carries curl to another device; and
// another account binds it once its owner let it go (refused while the first account owns it),
// the platform checking the device's consent with the key it enrolled, the device line naming it
// as it was enrolled.
#include "mappings_fixture.h"

#include <algorithm>

namespace enrolled_node_e2e_test {

namespace {

using maptest::eventually;

TEST(EnrolledNode, EnrolRestartMapOnItAndBindIt)
{
    qixtest::TempDir dir;
    maptest::StandIn standin;
    ASSERT_TRUE(standin.start(1)) << (standin.proc ? standin.proc->text() : "");
    std::string dev_num = std::to_string(standin.devices[0].first);
    // The web server behind the device, listening from the start (the daemons started later
    // take ports of their own).
    uint16_t web_port = qixtest::free_port();
    const uint32_t seed = 0x3a9c0e01;
    mx::PatternServer server("", web_port, seed, {1 << 18});
    ASSERT_TRUE(server.listening());
    maptest::Site device;
    ASSERT_TRUE(device.start(dir.file("dev"), standin.device_conf(0) + "resource = tcp 127.0.0.1:" +
                                                   std::to_string(web_port) + " web\n"))
        << device.log();

    // Enrolment by the account logged in on this computer.
    std::string pc_dir = dir.file("pc");
    auto pc = std::make_unique<maptest::Site>();
    ASSERT_TRUE(pc->start(pc_dir, standin.conf)) << pc->log();
    ASSERT_TRUE(pc->login_account()) << pc->log();
    contest::Run r = pc->cmd("enroll my-pc");
    ASSERT_EQ(r.status, 0) << r.out << r.err << pc->log();
    std::string num = r.out.substr(18, 11);
    num.erase(std::remove(num.begin(), num.end(), ' '), num.end());
    ASSERT_EQ(num.size(), 9u) << r.out;
    size_t at = r.out.find("pairing password: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string password = r.out.substr(at + 18, r.out.find('\n', at) - at - 18);

    // Started again: the device logs in with its number and keeps the account session.
    EXPECT_EQ(pc->cmd("stop").status, 0);
    EXPECT_EQ(pc->daemon->wait_exit(20000), 0) << pc->log();
    pc = std::make_unique<maptest::Site>();
    ASSERT_TRUE(pc->start(pc_dir, standin.conf)) << pc->log();
    EXPECT_TRUE(eventually([&] { return standin.command("list").find(num + " at server") != std::string::npos; }))
        << standin.command("list");
    r = pc->cmd("mapping ls");
    EXPECT_EQ(r.status, 0) << r.out << r.err << pc->log();
    EXPECT_EQ(r.out, "no mappings\n") << r.err;

    // A mapping of the account carried out on the enrolled computer.
    ASSERT_NE(standin.command("owner " + dev_num + " 1000").find("ok"), std::string::npos);
    uint16_t port = qixtest::free_port();
    std::string spec = "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(web_port);
    r = pc->cmd("mapping add " + dev_num + " " + spec + " --on node:" + num);
    ASSERT_EQ(r.status, 0) << r.out << r.err << pc->log();
    EXPECT_NE(r.out.find("on node " + num), std::string::npos) << r.out;
    ASSERT_TRUE(pc->daemon->wait_for("platform mapping 1: -L " + spec + " on " + dev_num, maptest::kReadyMs))
        << pc->log();
    // (No probe of the port: its connection would be the web server's one request.)
    ASSERT_TRUE(eventually([&] { return pc->cmd("mapping ls").out.find("listening") != std::string::npos; }))
        << pc->cmd("mapping ls").out << pc->log();
    {
        std::string out = dir.file("fetched");
        contest::Run c = contest::run("curl -sS --max-time 60 -o " + out + " http://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_EQ(c.status, 0) << c.err << pc->log() << device.log();
        std::string why;
        EXPECT_TRUE(mx::file_is_pattern(out, seed, server.total(), &why)) << why;
    }

    // Another account binds it: refused while the first account owns it, then, once that one
    // let it go, the device consents and the platform checks its proof.
    maptest::Site other;
    ASSERT_TRUE(other.start(dir.file("other"), standin.conf)) << other.log();
    ASSERT_TRUE(other.login_account()) << other.log();
    r = other.cmd("bind " + num + " -p " + password);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("bind_begin failed: conflict: the device belongs to another account: its owner "
                                   "takes it from that account first (qix unbind NUMBER)"),
              std::string::npos)
        << r.out << r.err;
    // The owner lets it go: the platform and the device forget the first account.
    ASSERT_NE(standin.command("owner " + num + " 0").find("ok"), std::string::npos);
    r = pc->cmd("owner-reset");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = other.cmd("bind " + num + " -p " + password);
    ASSERT_EQ(r.status, 0) << r.out << r.err << other.log() << pc->log();
    EXPECT_EQ(r.out, "bound: " + num.substr(0, 3) + " " + num.substr(3, 3) + " " + num.substr(6, 3) +
                         "  owner    online  qix      my-pc\n");
    EXPECT_TRUE(pc->daemon->wait_for("owner is now account 1001", maptest::kReadyMs)) << pc->log();
}

// The mappings this computer carried out as a client stop once it is enrolled (it carries out
// those on node:NUMBER then): "enroll" names them, and the platform shows them stopped, not
// listening.
TEST(EnrolledNode, EnrolSaysWhichMappingsStopRunningHere)
{
    qixtest::TempDir dir;
    maptest::StandIn standin;
    ASSERT_TRUE(standin.start(1)) << (standin.proc ? standin.proc->text() : "");
    std::string dev_num = std::to_string(standin.devices[0].first);
    maptest::Site device, pc;
    ASSERT_TRUE(device.start(dir.file("dev"), standin.device_conf(0))) << device.log();
    ASSERT_TRUE(pc.start(dir.file("pc"), standin.conf)) << pc.log();
    ASSERT_TRUE(pc.login_account()) << pc.log();
    ASSERT_NE(standin.command("owner " + dev_num + " 1000").find("ok"), std::string::npos);
    uint16_t port = qixtest::free_port();
    std::string spec = "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:9";
    contest::Run r = pc.cmd("mapping add " + dev_num + " " + spec);
    ASSERT_EQ(r.status, 0) << r.out << r.err << pc.log();
    ASSERT_TRUE(eventually([&] { return pc.cmd("mapping ls").out.find("listening") != std::string::npos; }))
        << pc.cmd("mapping ls").out << pc.log();
    std::string client = standin.client_id();

    r = pc.cmd("enroll my-pc");
    ASSERT_EQ(r.status, 0) << r.out << r.err << pc.log();
    std::string num = r.out.substr(18, 11);
    num.erase(std::remove(num.begin(), num.end(), ' '), num.end());
    EXPECT_NE(r.out.find("these mappings ran here for client " + client + " and stop now (this computer "
                         "carries out the mappings on node:" + num + "; qix mapping add ... --on node:" +
                         num + " makes one):\n  #1    " + dev_num + "  " + spec + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(eventually([&] { return !maptest::listening(port); }));
    std::string stopped = "stopped: this computer is node " + num + " now";
    EXPECT_TRUE(eventually([&] { return pc.cmd("mapping ls").out.find(stopped) != std::string::npos; }))
        << pc.cmd("mapping ls").out << pc.log();
}

} // namespace

} // namespace enrolled_node_e2e_test
