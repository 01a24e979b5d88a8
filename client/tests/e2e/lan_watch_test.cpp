// "--allow lan" follows the computer's networks, as root in a network namespace of the test's
// own: a device ("qix listen --allow lan") and a caller ("qix run --node ... -L") start while
// the namespace has no 10.77.0.0/24, and curl through the caller's forward to 10.77.0.1 is
// refused; the address 10.77.0.1/24 is added afterwards, with a web server on it. Once the
// device's network watch has seen the change, curl through the forward reaches that server: the new private subnet is published at once, not when the table
// of this computer's networks ages out.
//
//   namespace NS (lo, and a veth pair whose end nic0 gets 10.77.0.1/24 after the start)
//     curl --> 127.0.0.1:8080 [caller: qix run -L 8080:10.77.0.1:8000]
//              == direct session ==> [device: qix listen --allow lan] --> http.server 10.77.0.1:8000
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "platform/sys.h"
#include <vector>

#include "../punch/matrix_procs.h"

namespace lan_watch_test {

using contest::quote;

namespace {

constexpr int WAIT_MS = 60000;

class LanWatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!qixtest::can_use_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "qixlan-" + std::to_string(getpid());
        made = true;
        contest::Run r = contest::run("set -e; ip netns add " + ns + "; ip -n " + ns +
                                      " link set lo up; ip -n " + ns +
                                      " link add nic0 type veth peer name nic1; ip -n " + ns +
                                      " link set nic0 up; ip -n " + ns + " link set nic1 up");
        ASSERT_EQ(r.status, 0) << r.err;
        key = dir.file("key");
        r = contest::run(std::string(QIX_BIN) + " genpsk > " + key + " && chmod 600 " + key);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override
    {
        procs.clear(); // every program ends before its namespace goes
        if (made)
            contest::run("ip netns del " + ns);
    }
    mx::Proc &start(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        procs.emplace_back(new mx::Proc(ns, args, env));
        return *procs.back();
    }
    // A qix with a folder of its own (its HOME and configuration); the namespace is the test's
    // own, so the device's control interface is at the usual address.
    mx::Proc &qix(const std::string &site, std::vector<std::string> args)
    {
        std::string home = dir.file(site.c_str());
        contest::run("mkdir -p " + home);
        EXPECT_TRUE(contest::write_file(home + "/qix.conf", site == "dev" ? "control = 127.0.0.1:2441\n"
                                                                           : "control = off\n"));
        args.insert(args.begin(), {QIX_BIN, "-c", home + "/qix.conf"});
        return start(args, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"});
    }
    // Waits until the device has run for more than one tick of its network watch (2 s): an
    // address added before the first tick is the one it starts from, not a change.
    bool device_ran_3s()
    {
        int64_t end = qix_mono_ms() + WAIT_MS;
        while (qix_mono_ms() < end) {
            std::string out = in_ns(std::string(QIX_BIN) + " -c " + dir.file("dev") +
                                    "/qix.conf status").out;
            size_t at = out.find(", running ");
            if (at != std::string::npos && out.find(" s\n", at) != std::string::npos &&
                atoi(out.c_str() + at + 10) >= 3)
                return true;
            if (at != std::string::npos && out.find(" min\n", at) != std::string::npos)
                return true;
        }
        return false;
    }
    contest::Run in_ns(const std::string &cmd)
    {
        return contest::run("ip netns exec " + ns + " sh -c " + quote(cmd));
    }

    qixtest::TempDir dir;
    std::string ns, key;
    bool made = false;
    std::vector<std::unique_ptr<mx::Proc>> procs;
};

} // namespace

TEST_F(LanWatch, ASubnetGainedAfterTheStartIsPublished)
{
    mx::Proc &d = qix("dev", {"listen", "127.0.0.1:9850", "--psk-file", key, "--allow", "lan"});
    ASSERT_TRUE(d.wait_for("direct: listening on", WAIT_MS)) << d.text();
    mx::Proc &c = qix("call", {"run", "--node",
                               "127.0.0.1:9850 --psk-file " + key + " -L 8080:10.77.0.1:8000"});
    ASSERT_TRUE(c.wait_for("127.0.0.1:9850: connected (", WAIT_MS)) << c.text();

    ASSERT_TRUE(device_ran_3s()) << d.text();
    // Not this computer's network yet: refused, which reads the table of its networks.
    contest::Run r = in_ns("curl -sS --max-time 20 http://127.0.0.1:8080/index.html");
    EXPECT_NE(r.status, 0) << r.out;
    ASSERT_TRUE(d.wait_for("not in --allow lan", WAIT_MS)) << d.text();
    size_t before = d.size();
    ASSERT_EQ(in_ns("ip addr add 10.77.0.1/24 dev nic0").status, 0);
    qixtest::TempDir www;
    ASSERT_TRUE(contest::write_file(www.file("index.html"), "on the new subnet\n", 0644));
    mx::Proc &http = start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "10.77.0.1",
                            "--directory", www.path(), "8000"});
    ASSERT_TRUE(http.wait_for("Serving HTTP", qixtest::kHelperStartMs)) << http.text();
    ASSERT_TRUE(d.wait_for("network: the addresses changed", WAIT_MS, before))
        << d.text() << in_ns("ip addr").out;

    r = in_ns("curl -sS --max-time 20 http://127.0.0.1:8080/index.html");
    EXPECT_EQ(r.status, 0) << r.err << "\ndevice:\n" << d.text() << "\ncaller:\n" << c.text();
    EXPECT_EQ(r.out, "on the new subnet\n");
    EXPECT_EQ(d.text().find("not in --allow lan", before), std::string::npos) << d.text();
}

} // namespace lan_watch_test
