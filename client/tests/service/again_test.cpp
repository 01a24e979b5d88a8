// What comes back after a qix ended, with the real program: a crashed device comes back as it
// ran when a command starts qix on its own or "start" is typed, not as a plain run in its place;
// a data folder of an older qix (its start options in local.json only) is restarted with them;
// a restart.json that cannot be written leaves no older one to be brought back; a flag in a node
// text is no change to note; a configuration
// that shares its folder with another does not take the other's words; and a qix that has no
// control address to be asked at is named, not taken for another one, and "stop" ends it.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_util.h"
#include "testutil.h"

namespace again_test {

namespace {

using svctest::cmdline;
using svctest::Site;

const svctest::Env FAST = {{"QIX_TEST_ONLINE_MS", "200"}};

// Whether some socket holds UDP port on 127.0.0.1.
bool udp_taken(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = qixtest::loopback4((uint16_t)port);
    bool taken = bind(fd, (sockaddr *)&a, sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

void kill_all(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        qixtest::wait_until([&] { return cmdline(pid).empty(); }, 10000);
}

std::string with_key(Site &s)
{
    std::string key = s.dir.file("key");
    contest::write_file(key, s.qix({"genpsk"}).out);
    chmod(key.c_str(), 0600);
    return key;
}

} // namespace

// A device that listened and crashed: the command that starts qix on its own, and the "start"
// that the status suggests, bring back the listen (its port taken again), never a plain run.
TEST(ServiceAgain, ACrashedDeviceComesBackAsItRan)
{
    Site s;
    s.env = FAST;
    std::string key = with_key(s);
    std::string port = std::to_string(qixtest::free_port(SOCK_DGRAM));
    contest::Run r = s.qix({"listen", "127.0.0.1:" + port, "--psk-file", key, "--allow", "lan", "-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *how : {"get", "start"}) {
        SCOPED_TRACE(how);
        std::vector<pid_t> ran = svctest::pids_with(s.conf + " ");
        ASSERT_EQ(ran.size(), 1u);
        kill_all(ran);
        r = std::string(how) == "get" ? s.qix({"get", "log_level"}) : s.qix({"start"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<pid_t> d = s.daemons();
        ASSERT_EQ(d.size(), 1u) << r.err;
        EXPECT_NE(cmdline(d[0]).find(" listen 127.0.0.1:" + port + " -d "), std::string::npos)
            << cmdline(d[0]);
        EXPECT_TRUE(udp_taken(atoi(port.c_str())));
        EXPECT_NE(qixtest::read_file(s.dir.file("restart.json")).find("[\"listen\""),
                  std::string::npos);
    }
}

// A data folder from before restart.json: its start options (local.json) are what a restart
// starts; with none remembered either, it says so and starts nothing.
TEST(ServiceAgain, AnOlderDataFolderIsRestartedWithItsStartOptions)
{
    Site s;
    s.env = FAST;
    std::string key = with_key(s);
    std::string node = "127.0.0.1:" + std::to_string(qixtest::free_port()) + " --psk-file " + key;
    contest::write_file(s.dir.file("local.json"),
                        "{\n  \"start\": [\"--node\", \"" + node + "\"],\n  \"devices\": {\n  }\n}\n");
    contest::Run r = s.qix({"restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(cmdline(d[0]).find(" --node " + node), std::string::npos) << cmdline(d[0]);
}

// Two configurations in one folder share its restart.json: a restart with the other one's
// configuration refuses, naming the configuration that brings it back; with a qix of the other
// configuration running at the same control address, it stops nothing.
TEST(ServiceAgain, AConfigurationDoesNotTakeAnothersWords)
{
    Site s;
    s.env = FAST;
    std::string key = with_key(s);
    std::string other = s.dir.file("other.conf");
    contest::write_file(other, "control = " + s.control + "\n");
    std::string port = std::to_string(qixtest::free_port(SOCK_DGRAM));
    contest::Run r = s.qix({"run", "-d", "--direct", "127.0.0.1:" + port, "--psk-file", key});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> first = svctest::pids_with(s.conf + " ");
    ASSERT_EQ(first.size(), 1u);
    auto restart_other = [&] {
        return contest::run("cd " + contest::quote(s.dir.path()) + " && QIX_TEST_ONLINE_MS=200 " +
                            contest::quote(QIX_BIN) + " -c " + contest::quote(other) +
                            " restart </dev/null");
    };
    r = restart_other();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qix restart: the qix that runs here has the configuration " + s.conf +
                         ", not " + other + ": qix -c " + s.conf +
                         " restart starts it again (it goes on running)\n");
    EXPECT_EQ(svctest::pids_with(s.conf + " "), first);

    EXPECT_EQ(s.qix({"stop"}).status, 0);
    ASSERT_TRUE(qixtest::wait_until([&] { return svctest::pids_with(s.conf + " ").empty(); }, 10000));
    r = restart_other();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qix restart: qix is not running, and the qix that ran here last had the "
                     "configuration " + s.conf + ": qix -c " + s.conf + " restart brings it back\n");
    EXPECT_TRUE(svctest::pids_with(s.dir.path()).empty());
    r = s.qix({"restart"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(cmdline(d[0]).find(" --direct 127.0.0.1:" + port), std::string::npos) << cmdline(d[0]);
}

// A node text with a flag among its options (before its name and forwards) is read as node add
// reads it: a restart of a qix that was not changed says no change.
TEST(ServiceAgain, AFlagInANodeTextIsNoChange)
{
    Site s;
    s.env = FAST;
    std::string key = with_key(s);
    std::string node = "127.0.0.1:" + std::to_string(qixtest::free_port()) + " --temp --psk-file " +
                       key + " --name far -L " + std::to_string(qixtest::free_port()) +
                       ":127.0.0.1:9";
    contest::Run r = s.qix({"run", "-d", "--node", node});
    ASSERT_EQ(r.status, 0) << r.err;
    r = s.qix({"restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
    std::vector<pid_t> d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(cmdline(d[0]).find(" --node " + node), std::string::npos) << cmdline(d[0]);
}

// A listen whose configuration sets no control address answers nowhere: "stop", "status" and
// "restart" name it (its process) rather than say that nothing runs or blame another qix, and
// the restart stops and starts nothing.
TEST(ServiceAgain, AQixWithoutAControlAddressIsNamedAndStopEndsIt)
{
    Site s;
    s.env = FAST;
    std::string key = with_key(s);
    contest::write_file(s.conf, "");
    std::string port = std::to_string(qixtest::free_port(SOCK_DGRAM));
    contest::Run r = s.qix({"listen", "127.0.0.1:" + port, "--psk-file", key, "-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> first = svctest::pids_with(s.conf + " listen");
    ASSERT_EQ(first.size(), 1u);
    std::string process = "(process " + std::to_string(first[0]) + ")";
    r = s.qix({"status"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(process + " does not answer at the control address"), std::string::npos)
        << r.err;
    r = s.qix({"restart"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(process + " and does not answer at the control address"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("another qix"), std::string::npos) << r.err;
    EXPECT_EQ(svctest::pids_with(s.conf + " listen"), first);
    EXPECT_TRUE(udp_taken(atoi(port.c_str())));

    // stop ends it, and returns once it has ended.
    r = s.qix({"stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("stopped the qix of"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(process), std::string::npos) << r.out;
    EXPECT_TRUE(cmdline(first[0]).empty());
    EXPECT_FALSE(udp_taken(atoi(port.c_str())));
    r = s.qix({"status"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("qix is not running"), std::string::npos) << r.err;

    // A process that holds the folder's lock without being the qix that wrote it (the file
    // names the listen that has ended) is neither named a qix nor signalled.
    std::string lock = s.dir.file("qix.lock");
    int ready[2], hold[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t other = fork();
    if (other == 0) {
        close(ready[0]);
        close(hold[1]);
        int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        char c = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        ssize_t ignored = write(ready[1], &c, 1);
        (void)ignored;
        ignored = read(hold[0], &c, 1); // until the test closes its end
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    r = s.qix({"stop"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.find("(process " + std::to_string(other) + ")"), std::string::npos) << r.err;
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process was not ended";
    close(hold[1]);
    close(ready[0]);
    EXPECT_EQ(waitpid(other, nullptr, 0), other);
}

// restart.json on a full file system: the qix that runs cannot write its words, and the file of
// an earlier qix is not left to be brought back in its place. Root only (a tmpfs in a mount
// namespace of this test's own).
TEST(ServiceAgain, AnUnwrittenRestartFileBringsBackNoOlderQix)
{
    Site s;
    s.env = FAST;
    std::string key = with_key(s);
    std::string data = s.dir.file("data");
    if (geteuid() != 0 || mkdir(data.c_str(), 0700) != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    std::string port = std::to_string(qixtest::free_port(SOCK_DGRAM));
    contest::Run r = s.qix({"--dir", data, "run", "-d", "--direct", "127.0.0.1:" + port,
                            "--psk-file", key});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(s.qix({"--dir", data, "stop"}).status, 0);
    ASSERT_TRUE(qixtest::wait_until([&] { return s.daemons().empty(); }, 10000));
    ASSERT_NE(qixtest::read_file(data + "/restart.json").find("--direct"), std::string::npos);

    std::string filler = data + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    r = s.qix({"--dir", data, "run", "-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> second = s.daemons();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(access((data + "/restart.json").c_str(), F_OK), -1) << "the older words are gone";
    kill_all(second);
    r = s.qix({"--dir", data, "restart"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("how it ran here is not known"), std::string::npos) << r.err;
    EXPECT_TRUE(s.daemons().empty());
    EXPECT_FALSE(udp_taken(atoi(port.c_str()))) << "the older qix was not brought back";
    unlink(filler.c_str());
    umount2(data.c_str(), MNT_DETACH);
}

} // namespace again_test
