// The service under systemd itself: systemd runs as PID 1 of private PID, mount, network and
// cgroup namespaces (unshare), with its units on a tmpfs over /etc/systemd/system and no unit
// but a few empty targets, so nothing of the machine's own starts there. qix installs its
// service there (the configuration in a folder whose name needs systemd's quoting), starts it,
// answers "status" through it, is started again by systemd after a kill -9, stops, and leaves
// no file once uninstalled. Root only; skipped elsewhere.
#include <gtest/gtest.h>

#include "service_util.h"

namespace systemd_test {

namespace {

using svctest::Proc;

const char *BOOT = R"(set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /etc/systemd/system
mount -t cgroup2 none /sys/fs/cgroup
for t in default multi-user sysinit basic shutdown network-online; do
  printf '[Unit]\nDescription=%s\n' $t > /etc/systemd/system/$t.target
done
ip link set lo up
export SYSTEMD_UNIT_PATH=/etc/systemd/system container=qixtest
exec /lib/systemd/systemd --system --log-target=console --log-level=warning </dev/null
)";

class ServiceSystemd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        if (access("/lib/systemd/systemd", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
            access("/usr/bin/nsenter", X_OK) != 0)
            GTEST_SKIP() << "no systemd, unshare or nsenter";
        boot = std::make_unique<Proc>(std::vector<std::string>{
            "unshare", "--pid", "--fork", "--mount", "--net", "--cgroup", "--mount-proc",
            "bash", "-c", BOOT});
        // systemd is the one child of unshare.
        for (int i = 0; i < 100 && init <= 0; i++) {
            std::string kids = svctest::proc_file("/proc/" + std::to_string(boot->pid) + "/task/" +
                                                  std::to_string(boot->pid) + "/children");
            int pid = atoi(kids.c_str());
            if (pid > 0 && svctest::cmdline(pid).find("/lib/systemd/systemd") == 0)
                init = pid;
            else
                usleep(50000);
        }
        ASSERT_GT(init, 0) << boot->text;
        std::string state;
        for (int i = 0; i < 100; i++) {
            state = in({"systemctl", "is-system-running"}).out;
            if (state == "running\n" || state == "degraded\n")
                break;
            usleep(100000);
        }
        ASSERT_TRUE(state == "running\n" || state == "degraded\n") << state << boot->text;
    }
    void TearDown() override
    {
        if (init > 0)
            kill(init, SIGKILL); // the namespace's init: every process in it ends with it
        if (boot)
            boot->end(SIGKILL);
    }
    // A command inside the namespaces.
    contest::Run in(const std::vector<std::string> &argv)
    {
        std::string cmd = "nsenter -t " + std::to_string(init) + " -m -p -n";
        for (const std::string &a : argv)
            cmd += " " + contest::quote(a);
        return contest::run(cmd + " </dev/null");
    }
    contest::Run qix(std::vector<std::string> args)
    {
        args.insert(args.begin(), {QIX_BIN, "-c", conf});
        return in(args);
    }
    int main_pid()
    {
        return atoi(in({"systemctl", "show", "-p", "MainPID", "--value", "qixt.service"}).out.c_str());
    }

    std::unique_ptr<Proc> boot;
    int init = 0;
    qixtest::TempDir dir;
    std::string site = dir.path() + "/my qix 100%";
    std::string conf = site + "/qix.conf";
};

TEST_F(ServiceSystemd, InstallRunRestartStopUninstall)
{
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\n"));
    contest::Run r = qix({"service", "install", "--name", "qixt", "run"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The command line as the unit has it, '%' doubled.
    std::string unit_site = site + "%";
    EXPECT_EQ(r.out, "service qixt installed: " + std::string(QIX_BIN) + " -c \"" + unit_site +
                         "/qix.conf\" --dir \"" + unit_site + "\" service run --name qixt run\n");
    // systemd reads back the very words: the folder with its blank and '%'.
    std::string exec = in({"systemctl", "show", "-p", "ExecStart", "qixt.service"}).out;
    EXPECT_NE(exec.find("argv[]=" + std::string(QIX_BIN) + " -c " + conf + " --dir " + site +
                        " service run --name qixt run ;"),
              std::string::npos)
        << exec;
    EXPECT_EQ(in({"systemctl", "is-enabled", "qixt.service"}).out, "enabled\n");
    r = qix({"service", "install", "--name", "qixt", "run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("service qixt: already installed"), std::string::npos) << r.err;

    r = qix({"service", "start", "--name", "qixt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "service qixt: running\n");
    // Ready means answering: "status" goes through the service's control interface at once.
    r = qix({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("started:"), std::string::npos) << r.out;
    std::string token = qixtest::read_file(site + "/control.token");
    token.erase(token.find_last_not_of(" \n") + 1);
    contest::Run doc = in({"curl", "-s", "-H", "Authorization: Bearer " + token,
                           "http://127.0.0.1:2441/v1/status"});
    EXPECT_EQ(doc.out.rfind("{\"service\":\"qixt\",\"files\":", 0), 0u) << doc.out;
    // "start" finds the service that runs this configuration instead of a second daemon.
    r = qix({"start"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "qix is already running (qix restart starts it again)\n");

    int first = main_pid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(in({"kill", "-9", std::to_string(first)}).status, 0);
    int second = 0;
    for (int i = 0; i < 200 && (second == 0 || second == first); i++) {
        usleep(100000);
        if (qix({"service", "status", "--name", "qixt"}).out == "service qixt: running\n")
            second = main_pid();
    }
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(qix({"status"}).status, 0) << "the restarted daemon answers";

    r = qix({"service", "stop", "--name", "qixt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "service qixt: stopped\n");
    EXPECT_NE(qixtest::read_file(site + "/qixt.log").find("stopping"), std::string::npos);
    r = qix({"service", "uninstall", "--name", "qixt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "service qixt removed\n");
    EXPECT_EQ(r.err, "");
    contest::Run ls = in({"find", "/etc/systemd/system", "-name", "qixt*"});
    EXPECT_EQ(ls.out, "") << "no file of the service is left";
    r = qix({"service", "status", "--name", "qixt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "service qixt: not installed\n");
}

} // namespace

} // namespace systemd_test
