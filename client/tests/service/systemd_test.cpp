// The service under systemd itself: systemd runs as PID 1 of private PID, mount, network and
// cgroup namespaces (unshare), with its units on a tmpfs over /etc/systemd/system and no unit
// but a few empty targets, so nothing of the machine's own starts there. qix installs its
// service there (the configuration in a folder whose name needs systemd's quoting), starts it,
// answers "status" through it, is started again by systemd after a kill -9, stops, and leaves
// no file once uninstalled. A daemon that fails at once reads stopped with its exit code and is
// restarted by the ladder, then given up on; a key named relative to the installer's folder is
// found by the service; a data folder that others may write is refused at the install. Root
// only; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service_util.h"
#include "testutil.h"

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
        // A cgroup of its own, so that the systemd of a test run beside this one does not
        // manage the same units' cgroups.
        cgroup = own_cgroup();
        std::string join = cgroup.empty() ? "" : "echo $$ > " + contest::quote(cgroup + "/cgroup.procs") + " && ";
        boot = std::make_unique<Proc>(std::vector<std::string>{
            "sh", "-c", join + "exec unshare --pid --fork --mount --net --cgroup --mount-proc bash -c " +
                            contest::quote(BOOT)});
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
        qixtest::wait_until([&] {
            state = in({"systemctl", "is-system-running"}).out;
            return state == "running\n" || state == "degraded\n";
        }, 10000, 100);
        ASSERT_TRUE(state == "running\n" || state == "degraded\n") << state << boot->text;
    }
    void TearDown() override
    {
        if (init > 0)
            kill(init, SIGKILL); // the namespace's init: every process in it ends with it
        if (boot)
            boot->end(SIGKILL);
        // The cgroups systemd made, deepest first, once their processes have gone.
        if (!cgroup.empty())
            qixtest::wait_until([&] {
                return contest::run("find " + contest::quote(cgroup) + " -depth -type d -exec rmdir {} + "
                                    "2>/dev/null; test ! -d " + contest::quote(cgroup))
                           .status == 0;
            }, 10000, 100);
    }
    // A new cgroup under this process's own in the host's cgroup2 hierarchy, or "" without one.
    static std::string own_cgroup()
    {
        std::string mounts = svctest::proc_file("/proc/self/mountinfo"), root;
        for (size_t at = 0; at < mounts.size();) {
            size_t end = mounts.find('\n', at);
            std::string line = mounts.substr(at, end - at);
            at = end == std::string::npos ? mounts.size() : end + 1;
            size_t dash = line.find(" - cgroup2 ");
            if (dash == std::string::npos)
                continue;
            // id parent major:minor root mount-point ...
            char point[512];
            if (sscanf(line.c_str(), "%*s %*s %*s %*s %511s", point) == 1)
                root = point;
            break;
        }
        std::string mine = svctest::proc_file("/proc/self/cgroup");
        size_t v2 = mine.find("0::");
        if (root.empty() || v2 == std::string::npos)
            return "";
        std::string path = mine.substr(v2 + 3, mine.find('\n', v2) - v2 - 3);
        static int serial;
        std::string dir = root + (path == "/" ? "" : path) + "/qixtest-" + std::to_string(getpid()) +
                          "-" + std::to_string(++serial);
        return mkdir(dir.c_str(), 0755) == 0 ? dir : "";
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
    // Waits (bounded) until the file holds text.
    bool file_has(const std::string &path, const std::string &text)
    {
        return qixtest::wait_until([&] { return qixtest::read_file(path).find(text) != std::string::npos; }, 60000, 100);
    }
    int main_pid()
    {
        return atoi(in({"systemctl", "show", "-p", "MainPID", "--value", "qixt.service"}).out.c_str());
    }

    std::unique_ptr<Proc> boot;
    std::string cgroup;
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
    qixtest::wait_until([&] {
        if (qix({"service", "status", "--name", "qixt"}).out == "service qixt: running\n")
            second = main_pid();
        return second != 0 && second != first;
    }, 20000, 100);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(qix({"status"}).status, 0) << "the restarted daemon answers";

    r = qix({"service", "stop", "--name", "qixt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "service qixt: stopped\n")
        << in({"systemctl", "show", "-p", "Result", "-p", "ExecMainCode", "-p", "ExecMainStatus",
               "-p", "NRestarts", "qixt.service"}).out
        << qixtest::read_file(site + "/qixt.log");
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

TEST_F(ServiceSystemd, AFailingDaemonIsStoppedAndRestartedByTheLadder)
{
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\nresource = garbage here\n"));
    // One second of the ladder lasts 200 ms here: the first restart comes 1 s after the end.
    ASSERT_EQ(in({"systemctl", "set-environment", "QIX_TEST_RESTART_MS=200"}).status, 0);
    ASSERT_EQ(qix({"service", "install", "--name", "qixt", "run"}).status, 0);
    contest::Run r = qix({"service", "start", "--name", "qixt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "service qixt: stopped (exit code 1)\n");
    EXPECT_NE(r.err.find("service qixt did not start: see " + site + "/qixt.log (or journalctl -u "
                         "qixt)\n"),
              std::string::npos)
        << r.err;
    // Restarted after 5, 30 and 60 s, then given up on.
    std::string log = site + "/qixt.log";
    ASSERT_TRUE(file_has(log, "not started again")) << qixtest::read_file(log);
    // The unit is stopped once systemd has run what follows its end.
    qixtest::wait_until([&] { return qix({"service", "status", "--name", "qixt"}).out.find("stopped") != std::string::npos; },
                        10000, 100);
    std::string text = qixtest::read_file(log);
    size_t at = 0;
    for (const char *step : {"started again in 5 s (restart 1 of 3)",
                             "started again in 30 s (restart 2 of 3)",
                             "started again in 60 s (restart 3 of 3)",
                             "for the fourth time within a day; not started again"}) {
        size_t next = text.find(step, at);
        EXPECT_NE(next, std::string::npos) << step << "\n" << text;
        at = next == std::string::npos ? at : next;
    }
    EXPECT_EQ(text.find("restart 4"), std::string::npos);
    r = qix({"service", "status", "--name", "qixt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "service qixt: stopped (exit code 1)\n");
    EXPECT_EQ(in({"systemctl", "show", "-p", "ActiveState", "--value", "qixt.service"}).out,
              "failed\n");

    // Mended, started by hand: it runs, and the ladder starts afresh.
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\n"));
    r = qix({"service", "start", "--name", "qixt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "service qixt: running\n");
    r = qix({"service", "status", "--name", "qixt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "service qixt: running\n");
    // A kill is a failure: restarted, the first step of the new ladder.
    int first = main_pid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(in({"kill", "-9", std::to_string(first)}).status, 0);
    EXPECT_TRUE(file_has(log, "(signal, killed KILL); started again in 5 s (restart 1 of 3)"))
        << qixtest::read_file(log);
    EXPECT_EQ(qix({"service", "uninstall", "--name", "qixt"}).status, 0);
}

// The log that the ladder and the messages name is the one the daemon writes: none with
// "log = off" (the journal only, and no file named "off" where systemd runs it), the unit's
// --log when it has one, for "service start" and for "qix start" of the service alike.
TEST_F(ServiceSystemd, TheLadderAndTheMessagesNameTheLogTheDaemonWrites)
{
    ASSERT_NE(access("/off", F_OK), 0) << "a file /off is there already: this test cannot tell";
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    const std::string failing = "control = 127.0.0.1:2441\nresource = garbage here\n";
    ASSERT_EQ(in({"systemctl", "set-environment", "QIX_TEST_RESTART_MS=200"}).status, 0);
    // The ladder has run after the first end once the second end is counted.
    auto second_end = [&] {
        return qixtest::wait_until([&] { return in({"cat", "/run/qix/qixt.failures"}).out.rfind("2 ", 0) == 0; }, 30000,
                                   100);
    };

    ASSERT_TRUE(contest::write_file(conf, failing + "log = off\n"));
    ASSERT_EQ(qix({"service", "install", "--name", "qixt", "run"}).status, 0);
    contest::Run r = qix({"service", "start", "--name", "qixt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("service qixt did not start: see journalctl -u qixt\n"), std::string::npos)
        << r.err;
    ASSERT_TRUE(second_end()) << in({"cat", "/run/qix/qixt.failures"}).out;
    EXPECT_NE(access("/off", F_OK), 0) << "the ladder wrote a log named off";
    EXPECT_EQ(in({"find", site, "-name", "*.log"}).out, "");
    EXPECT_EQ(qix({"service", "uninstall", "--name", "qixt"}).status, 0);

    // The unit's --log: the ladder writes there, and every message names it.
    ASSERT_TRUE(contest::write_file(conf, failing));
    r = in({"sh", "-c", "cd " + contest::quote(site) + " && " + contest::quote(QIX_BIN) +
                            " -c qix.conf service install --name qixt run --log run.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string where = site + "/run.log (or journalctl -u qixt)";
    r = qix({"service", "start", "--name", "qixt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("service qixt did not start: see " + where + "\n"), std::string::npos) << r.err;
    ASSERT_TRUE(second_end());
    EXPECT_NE(qixtest::read_file(site + "/run.log").find("started again in 5 s (restart 1 of 3)"),
              std::string::npos)
        << qixtest::read_file(site + "/run.log");
    EXPECT_NE(access((site + "/qixt.log").c_str(), F_OK), 0) << "the ladder wrote its own log";
    r = qix({"start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qix: systemd did not start the service qixt (see " + where + ")\n"),
              std::string::npos)
        << r.err;
    // Mended, with no restart of the ladder waiting: qix start starts it.
    ASSERT_EQ(qix({"service", "stop", "--name", "qixt"}).status, 0);
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\n"));
    r = qix({"start"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qix started in the background (log: " + where + ")\n");
    EXPECT_EQ(qix({"service", "uninstall", "--name", "qixt"}).status, 0);
}

TEST_F(ServiceSystemd, FileNamesAreAbsoluteAndTheConfigurationMustExist)
{
    // A folder without blanks: a key's name inside a --node text cannot hold one.
    site = dir.path() + "/site";
    conf = site + "/qix.conf";
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\n"));
    ASSERT_EQ(in({"sh", "-c", "umask 077 && " + contest::quote(QIX_BIN) + " genpsk > " +
                                  contest::quote(site + "/key")})
                  .status,
              0);
    // Installed from the site's folder with the key and the log named relative to it.
    std::string node = "127.0.0.1:9 --psk-file key";
    contest::Run r = in({"sh", "-c", "cd " + contest::quote(site) + " && " + contest::quote(QIX_BIN) +
                                         " -c qix.conf service install --name qixt run --node " +
                                         contest::quote(node) + " --log run.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string exec = in({"systemctl", "show", "-p", "ExecStart", "qixt.service"}).out;
    EXPECT_NE(exec.find(" --node 127.0.0.1:9 --psk-file " + site + "/key --log " + site + "/run.log"),
              std::string::npos)
        << exec;
    r = qix({"service", "start", "--name", "qixt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "service qixt: running\n");
    EXPECT_NE(qixtest::read_file(site + "/run.log").find("control: http://"), std::string::npos);
    EXPECT_EQ(in({"test", "-e", "/run.log"}).status, 1) << "no log at the root";
    EXPECT_EQ(qix({"service", "uninstall", "--name", "qixt"}).status, 0);

    // A configuration that is not there: refused, and no folder made for it.
    std::string home = dir.path() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    r = in({"env", "HOME=" + home, QIX_BIN, "-c", site + "/none.conf", "service", "install", "run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "service install: cannot read the configuration " + site +
                         "/none.conf (give it with -c FILE before service)\n");
    EXPECT_EQ(in({"find", "/etc/systemd/system", "-name", "qix.service"}).out, "");
    EXPECT_EQ(in({"find", home, "-mindepth", "1"}).out, "") << "nothing made in the home folder";
    r = in({"env", "HOME=" + home, QIX_BIN, "service", "install", "run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(in({"find", home, "-mindepth", "1"}).out, "");

    // A data folder that others may write: the service's daemon would refuse it at every start
    // (with a log that does not say why), so the install refuses it, naming it.
    ASSERT_EQ(chmod(site.c_str(), 0777), 0);
    r = qix({"service", "install", "--name", "qixt", "run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qix: the data folder " + site + " is not safe to use: "), std::string::npos)
        << r.err;
    EXPECT_EQ(in({"find", "/etc/systemd/system", "-name", "qixt.service"}).out, "");
    ASSERT_EQ(chmod(site.c_str(), 0700), 0);
}

// Words that the service's daemon would refuse at every start are refused at the install, and
// no unit is written; a service whose words stop holding later (its key file gone) says why in
// its log.
TEST_F(ServiceSystemd, TheInstallRefusesWordsTheServiceCannotStartWith)
{
    site = dir.path() + "/site";
    conf = site + "/qix.conf";
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\n"));
    std::string key = site + "/key";
    ASSERT_EQ(in({"sh", "-c", "umask 077 && " + contest::quote(QIX_BIN) + " genpsk > " +
                                  contest::quote(key)})
                  .status,
              0);
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"run", "--bogus"}, "service install: unknown option --bogus\n"},
        {{"listen", "9850"}, "listen needs --psk-file F"},
        {{"run", "--direct", "70000", "--psk-file", key}, "\"70000\" is not a port number"},
        {{"run", "--node", "127.0.0.1 --psk-file " + key}, "a direct node needs its port"},
        {{"run", "--node", "127.0.0.1:9 --psk-file " + site + "/nokey"}, "cannot read " + site + "/nokey"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"service", "install", "--name", "qixt"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        contest::Run r = qix(words);
        EXPECT_EQ(r.status, 2) << c.words[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(in({"find", "/etc/systemd/system", "-name", "qixt*"}).out, "") << c.words[1];
    }

    contest::Run r = qix({"service", "install", "--name", "qixt", "run", "--node",
                          "127.0.0.1:9 --psk-file " + key});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(unlink(key.c_str()), 0);
    r = qix({"service", "start", "--name", "qixt"});
    EXPECT_EQ(r.status, 1);
    std::string log = site + "/qixt.log";
    EXPECT_TRUE(file_has(log, "service qixt: service run --psk-file " + key + ": cannot read " + key))
        << qixtest::read_file(log);
    EXPECT_EQ(qix({"service", "uninstall", "--name", "qixt"}).status, 0);
}

// The remote-desktop member of a daemon that does not run as root: the desktop service's
// listener is told from another program's by the socket's cgroup, which anyone may read. A
// system bus (dbus-daemon started by systemd) carries systemd's answer about the service.
// A system bus (dbus-daemon started by systemd) and a desktop service "xrdp" (a web server on
// the desktop's port) running.
const char *DESKTOP_UNITS =
    "printf '[Socket]\\nListenStream=/run/dbus/system_bus_socket\\n' > "
    "/etc/systemd/system/dbus.socket && printf '[Service]\\nExecStart="
    "/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile "
    "--systemd-activation --nosyslog\\n' > /etc/systemd/system/dbus.service && "
    "printf '[Service]\\nExecStart=/usr/bin/python3 -m http.server 3389 --bind "
    "127.0.0.1\\n' > /etc/systemd/system/xrdp.service && systemctl daemon-reload "
    "&& systemctl start dbus.socket dbus.service xrdp.service";

TEST_F(ServiceSystemd, AnUnprivilegedDaemonTellsTheDesktopServicesListener)
{
    if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no dbus-daemon or setpriv";
    contest::Run r = in({"sh", "-c", DESKTOP_UNITS});
    ASSERT_EQ(r.status, 0) << r.err;
    site = dir.path() + "/nobody";
    conf = site + "/qix.conf";
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\n"));
    ASSERT_EQ(chown(site.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(conf.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    r = in({"sh", "-c", "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" +
                            contest::quote(site) + " " + contest::quote(QIX_BIN) + " -c " +
                            contest::quote(conf) + " run >" + contest::quote(site + "/out") +
                            " 2>&1 &"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto member = [&](const std::string &want) {
        std::string doc;
        if (qixtest::wait_until([&] {
                std::string tok = qixtest::read_file(site + "/control.token");
                tok.erase(tok.find_last_not_of(" \n") + 1);
                doc = in({"curl", "-s", "--max-time", "5", "-H", "Authorization: Bearer " + tok,
                          "http://127.0.0.1:2441/v1/status"})
                          .out;
                return doc.find(want) != std::string::npos;
            }, 20000, 100))
            return doc;
        return "not found: " + want + "\n" + doc + qixtest::read_file(site + "/out");
    };
    // Until the service's server has bound its port (systemctl returns once it is started), the
    // port has no listener: "none".
    std::string desktop = "\"rdp\":{\"enabled\":true,\"port\":3389,\"listen\":\"rdp\"";
    std::string doc = member(desktop);
    EXPECT_NE(doc.find(desktop), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"files\":{\"self\":\"nobody\""), std::string::npos) << doc;

    // The service stopped, another program on its port: not a desktop.
    ASSERT_EQ(in({"systemctl", "stop", "xrdp.service"}).status, 0);
    ASSERT_EQ(in({"sh", "-c", "python3 -m http.server 3389 --bind 127.0.0.1 >/dev/null 2>&1 &"}).status, 0);
    std::string other = "\"rdp\":{\"enabled\":false,\"port\":3389,\"listen\":\"other\"";
    doc = member(other);
    EXPECT_NE(doc.find(other), std::string::npos) << doc;
}

// The desktop member is one snapshot of systemd's word on the service and the port's listeners:
// while the service stops and another program takes its port, and back, no status shows the
// service's old state beside the new listeners (enabled with another program's listener, or
// not enabled with the service's own).
TEST_F(ServiceSystemd, TheDesktopMemberIsOneSnapshot)
{
    if (access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "no dbus-daemon";
    contest::Run r = in({"sh", "-c", DESKTOP_UNITS});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ASSERT_TRUE(contest::write_file(conf, "control = 127.0.0.1:2441\n"));
    r = in({"sh", "-c", contest::quote(QIX_BIN) + " -c " + contest::quote(conf) + " run >" +
                            contest::quote(site + "/out") + " 2>&1 &"});
    ASSERT_EQ(r.status, 0) << r.err;
    // "enabled,listen" of the member, "-" without one.
    auto state = [&] {
        std::string tok = qixtest::read_file(site + "/control.token");
        tok.erase(tok.find_last_not_of(" \n") + 1);
        std::string doc = in({"curl", "-s", "--max-time", "5", "-H", "Authorization: Bearer " + tok,
                              "http://127.0.0.1:2441/v1/status"})
                              .out;
        size_t at = doc.find("\"rdp\":{\"enabled\":");
        if (at == std::string::npos)
            return std::string("-");
        at += strlen("\"rdp\":{\"enabled\":");
        size_t l = doc.find("\"listen\":\"", at);
        std::string enabled = doc.substr(at, doc.find(',', at) - at);
        return l == std::string::npos ? enabled + ",?" : enabled + "," + doc.substr(l + 10, doc.find('"', l + 10) - l - 10);
    };
    // Every state seen until want, each once.
    auto until = [&](const std::string &want) {
        std::vector<std::string> seen;
        qixtest::wait_until([&] {
            std::string now = state();
            if (seen.empty() || seen.back() != now)
                seen.push_back(now);
            return now == want;
        }, 30000, 100);
        return seen;
    };
    auto text = [](const std::vector<std::string> &v) {
        std::string t;
        for (const std::string &s : v)
            t += s + " ";
        return t;
    };
    std::vector<std::string> seen = until("true,rdp");
    ASSERT_EQ(seen.back(), "true,rdp") << text(seen) << qixtest::read_file(site + "/out");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(in({"systemctl", "stop", "xrdp.service"}).status, 0);
        std::string pid = in({"sh", "-c", "python3 -m http.server 3389 --bind 127.0.0.1 >/dev/null 2>&1 & echo $!"}).out;
        seen = until("false,other");
        EXPECT_EQ(seen.back(), "false,other") << text(seen);
        for (const std::string &s : seen)
            EXPECT_TRUE(s == "true,rdp" || s == "false,none" || s == "false,other") << text(seen);
        ASSERT_EQ(in({"kill", pid.substr(0, pid.find('\n'))}).status, 0);
        seen = until("false,none");
        EXPECT_EQ(seen.back(), "false,none") << text(seen);
        ASSERT_EQ(in({"systemctl", "start", "xrdp.service"}).status, 0);
        seen = until("true,rdp");
        EXPECT_EQ(seen.back(), "true,rdp") << text(seen);
        for (const std::string &s : seen)
            EXPECT_TRUE(s == "false,none" || s == "true,none" || s == "true,rdp") << text(seen);
    }
}

// Without systemd running (here: a /run of its own, where systemd left nothing) every service
// command says so once and fails.
TEST(ServiceNoSystemd, EveryCommandSaysSoOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    for (const char *verb : {"status", "start", "stop", "uninstall"}) {
        contest::Run r = contest::run("unshare --mount sh -c 'mount --make-rprivate / && mount -t "
                                      "tmpfs tmpfs /run && exec " + std::string(QIX_BIN) +
                                      " service " + verb + "' </dev/null");
        EXPECT_EQ(r.status, 1) << verb;
        EXPECT_EQ(r.out, "") << verb;
        EXPECT_EQ(r.err, "service qix: qix's service needs systemd running, and this system was "
                         "not started with systemd\n")
            << verb;
    }
    contest::Run r = contest::run("unshare --mount sh -c 'mount --make-rprivate / && mount -t tmpfs "
                                  "tmpfs /run && exec " + std::string(QIX_BIN) +
                                  " service install connect x' </dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "service install: which command? (run ... | listen PORT ...)\n");
}

} // namespace

} // namespace systemd_test
