// Keep-awake against a private message bus with a stand-in for logind that records the
// inhibitors it hands out and sees them closed: "always" holds, "off" releases within a tick,
// and "busy" follows the sub-connections of a real incoming session (a daemon that others reach
// directly, a caller with a forward, a TCP connection through it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <tuple>

#include "service_util.h"
#include "testutil.h"

namespace awake_test {

namespace {

using svctest::Proc;

const char *BUS_CONF = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow own="*"/>
    <allow receive_sender="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)";

bool have(const char *path) { return access(path, X_OK) == 0; }

int tcp_socket(uint16_t port, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = listening ? bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 8) == 0
                       : connect(fd, (sockaddr *)&a, sizeof a) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

class ServiceAwake : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!have("/usr/bin/dbus-daemon") || !have("/usr/bin/python3") ||
            contest::run("/usr/bin/python3 -c 'import dbus, gi'").status != 0)
            GTEST_SKIP() << "no dbus-daemon or python3 with dbus and gi";
        std::string sock = dir.file("bus");
        char conf[2048];
        snprintf(conf, sizeof conf, BUS_CONF, sock.c_str());
        ASSERT_TRUE(contest::write_file(dir.file("bus.conf"), conf));
        bus = std::make_unique<Proc>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--nofork", "--print-address"});
        ASSERT_TRUE(bus->wait_for("unix:path=", qixtest::kHelperStartMs)) << bus->text;
        address = "unix:path=" + sock;
        std::vector<std::string> standin{
            "/usr/bin/python3", qixtest::source_path("client/tests/service/login1_standin.py"),
            address};
        if (mute)
            standin.push_back("mute");
        logind = std::make_unique<Proc>(standin);
        ASSERT_TRUE(logind->wait_for("ready\n", qixtest::kHelperStartMs)) << logind->text;
        ASSERT_EQ(mkdir(dir.file("power").c_str(), 0700), 0); // no battery: a desktop
    }
    // The device: a daemon of direct peers that answers on a direct port, publishing this
    // computer.
    void start_device()
    {
        contest::write_file(key, device.qix({"genpsk"}).out);
        contest::write_file(device.conf, "control = " + device.control + "\nresource = net lan lan\n");
        direct_port = qixtest::free_port(SOCK_DGRAM);
        daemon = std::make_unique<Proc>(
            std::vector<std::string>{QIX_BIN, "-c", device.conf, "run", "--direct",
                                     "127.0.0.1:" + std::to_string(direct_port), "--psk-file", key},
            svctest::Env{{"DBUS_SYSTEM_BUS_ADDRESS", address},
                         {"QIX_TEST_AWAKE_MS", "100"},
                         {"QIX_TEST_POWER_DIR", dir.file("power")}},
            device.dir.path());
        ASSERT_TRUE(daemon->wait_for("control: http://")) << daemon->text;
    }
    // Waits (bounded) until the status document says held or not.
    bool held_is(bool held)
    {
        std::string want = std::string("\"held\":") + (held ? "true" : "false");
        return qixtest::wait_until([&] { return device.status().find(want) != std::string::npos; }, 10000, 100);
    }
    size_t count(const std::string &what)
    {
        size_t n = 0;
        for (size_t at = logind->text.find(what); at != std::string::npos;
             at = logind->text.find(what, at + 1))
            n++;
        return n;
    }

    bool mute = false; // the stand-in never answers Inhibit
    qixtest::TempDir dir;
    std::string address;
    std::unique_ptr<Proc> bus, logind, daemon, caller_proc;
    svctest::Site device, caller;
    std::string key = dir.file("key");
    int direct_port = 0;
};

TEST_F(ServiceAwake, AlwaysHoldsAndOffReleases)
{
    ASSERT_NO_FATAL_FAILURE(start_device());
    EXPECT_EQ(device.qix({"set", "keep_awake", "always"}).status, 0);
    ASSERT_TRUE(logind->wait_for("inhibit sleep:idle qix block\n")) << logind->text;
    ASSERT_TRUE(held_is(true));
    std::string st = device.status();
    // logind's idle action suspends after 30 min; no battery, so no lid.
    EXPECT_NE(st.find("\"power\":{\"keep_awake\":\"always\",\"held\":true,\"why\":\"always\","
                      "\"battery\":false,\"ac\":true,\"sleep_ac\":1800,\"sleep_dc\":1800},"),
              std::string::npos)
        << st;
    EXPECT_EQ(count("inhibit"), 1u) << "held once, not taken again every tick";

    EXPECT_EQ(device.qix({"set", "keep_awake", "off"}).status, 0);
    ASSERT_TRUE(logind->wait_for("released\n")) << logind->text;
    EXPECT_TRUE(daemon->wait_for("keep_awake: the system may sleep again")) << daemon->text;
    ASSERT_TRUE(held_is(false));
    EXPECT_NE(device.status().find("\"power\":{\"keep_awake\":\"off\",\"held\":false,\"battery\""),
              std::string::npos);

    // A daemon that ends however it ends releases what it holds.
    EXPECT_EQ(device.qix({"set", "keep_awake", "always"}).status, 0);
    ASSERT_TRUE(held_is(true));
    daemon->end(SIGKILL);
    EXPECT_TRUE(logind->wait_for("released\n", 20000, logind->text.rfind("inhibit")))
        << logind->text;
}

TEST_F(ServiceAwake, BusyFollowsAnIncomingSessionsTraffic)
{
    ASSERT_NO_FATAL_FAILURE(start_device());
    int target_port = qixtest::free_port();
    int target = tcp_socket((uint16_t)target_port, true);
    ASSERT_GE(target, 0);
    int local_port = qixtest::free_port();
    caller_proc = std::make_unique<Proc>(
        std::vector<std::string>{QIX_BIN, "-c", caller.conf, "run", "--node",
                                 "127.0.0.1:" + std::to_string(direct_port) + " --psk-file " + key +
                                     " -L " + std::to_string(local_port) + ":127.0.0.1:" +
                                     std::to_string(target_port)},
        svctest::Env{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
        caller.dir.path());
    ASSERT_TRUE(caller_proc->wait_for(": connected (", 60000)) << caller_proc->text;
    // Connected, but nothing flows: the session alone does not keep the machine awake.
    ASSERT_TRUE(held_is(false));
    EXPECT_EQ(count("inhibit"), 0u) << logind->text;

    int conn = tcp_socket((uint16_t)local_port, false);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(logind->wait_for("inhibit sleep:idle qix block\n")) << logind->text;
    ASSERT_TRUE(held_is(true));
    EXPECT_NE(device.status().find("\"why\":\"busy\""), std::string::npos);
    // The connection ends at both ends: the sub-connection is gone.
    close(conn);
    int far = accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(far, 0);
    close(far);
    EXPECT_TRUE(logind->wait_for("released\n")) << logind->text;
    EXPECT_TRUE(held_is(false));
    close(target);
}

// A laptop on mains power: the lid's action on mains power (logind's HandleLidSwitch-
// ExternalPower, "ignore") is reported.
TEST_F(ServiceAwake, ALaptopReportsItsLid)
{
    for (const auto &[name, type, online] :
         {std::tuple{"BAT0", "Battery", ""}, std::tuple{"AC", "Mains", "1"}}) {
        std::string d = dir.file("power/") + name;
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        contest::write_file(d + "/type", std::string(type) + "\n");
        if (*online)
            contest::write_file(d + "/online", std::string(online) + "\n");
    }
    ASSERT_NO_FATAL_FAILURE(start_device());
    std::string want = "\"battery\":true,\"ac\":true,\"sleep_ac\":1800,\"sleep_dc\":1800,"
                       "\"lid_ac\":0},";
    std::string st;
    qixtest::wait_until([&] { return (st = device.status()).find(want) != std::string::npos; }, 10000, 100);
    EXPECT_NE(st.find(want), std::string::npos) << st;
}

// A logind that takes the question and never answers: the control interface, on the same loop,
// answers all the while.
class ServiceAwakeMute : public ServiceAwake {
  protected:
    void SetUp() override
    {
        mute = true;
        ServiceAwake::SetUp();
    }
};

TEST_F(ServiceAwakeMute, TheControlInterfaceAnswersWhileLogindDoesNot)
{
    ASSERT_NO_FATAL_FAILURE(start_device());
    EXPECT_EQ(device.qix({"set", "keep_awake", "always"}).status, 0);
    ASSERT_TRUE(logind->wait_for("inhibit sleep:idle qix block unanswered\n")) << logind->text;
    std::string tok = device.token();
    tok.erase(tok.find_last_not_of(" \n") + 1);
    for (int i = 0; i < 10; i++) {
        contest::Run r = contest::run("curl -s --max-time 0.5 -H " +
                                      contest::quote("Authorization: Bearer " + tok) + " http://" +
                                      device.control + "/v1/status");
        EXPECT_NE(r.out.find("\"power\":{\"keep_awake\":\"always\",\"held\":false"),
                  std::string::npos)
            << i << ": " << r.out;
        usleep(50000);
    }
}

} // namespace

} // namespace awake_test
