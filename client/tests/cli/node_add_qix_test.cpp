// "node add" through the real qix program: an add whose session is refused (a device number
// this computer is not paired with and no account, or a number that no device has) keeps
// nothing, whether qix waits for the session or not (--no-wait: the daemon drops the node it
// saved); a device that is only offline is kept; and a node that exists is not renamed by an
// add (a temporary one least of all). The daemon logs in to the stand-in platform, run on a
// thread of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "../console/qix_proc.h"
#include "platform/loop.h"
#include "tcpends.h"
#include "tb_platform.h"
#include "thread_platform.h"

namespace node_add_qix_test {

using contest::qix_run;
using contest::read_file;
using Result = contest::Run;

namespace {

const char NUM_A[] = "123456786"; // a valid device number that nobody paired with

using Platform = qixtest::ThreadPlatform;

// A daemon of the platform with a control address of its own, stopped at the end.
struct Daemon {
    Platform &pf;
    contest::Site s;
    bool ok = false;
    Daemon(Platform &platform)
        : pf(platform), s(tb_platform_conf(platform.p) + "udp_port = 0\nportmap = 0\n")
    {
        Result r = s.qix({"run", "-d"});
        EXPECT_EQ(r.status, 0) << r.err;
        ok = r.status == 0;
    }
    ~Daemon()
    {
        if (ok)
            s.qix({"stop"});
    }
};

} // namespace

// An add whose session is refused keeps nothing, whether qix waits (it says why and fails) or
// not (--no-wait: the daemon drops the node it saved): a device number this computer is not
// paired with, and no account; a number that no device has, though a password came with it (the
// platform says "not_found": not retried like a device that is only offline).
TEST(CliNodeAdd, AFailedAddKeepsNothing)
{
    Platform pf;
    ASSERT_NE(pf.p, nullptr);
    Daemon d(pf);
    ASSERT_TRUE(d.ok);
    std::string local_path = d.s.dir.file("local.json");
    auto kept_nothing = [&] {
        std::string local = read_file(local_path);
        EXPECT_EQ(local.find(NUM_A), std::string::npos) << local;
        EXPECT_EQ(local.find("nas"), std::string::npos) << local;
        Result nodes = d.s.qix({"node"});
        EXPECT_EQ(nodes.out.find(NUM_A), std::string::npos) << nodes.out;
        EXPECT_EQ(nodes.out.find("nas"), std::string::npos) << nodes.out;
    };
    const struct {
        std::vector<std::string> options;
        const char *reason, *said;
    } cases[] = {
        {{}, "not_paired", "nas: ended (not paired yet)"},
        {{"-p", "a-pairing-password"}, "not_found",
         "nas: ended: the platform has no device with this number (check the number)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> words = {"node", "add", NUM_A, "--name", "nas"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        Result add = d.s.qix(words);
        EXPECT_NE(add.status, 0) << add.out << add.err;
        EXPECT_NE(add.err.find(c.said), std::string::npos) << add.err;
        EXPECT_NE(add.err.find("nas: not kept"), std::string::npos) << add.err;
        kept_nothing();

        words.push_back("--no-wait");
        Result quick = d.s.qix(words);
        EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
        EXPECT_NE(quick.out.find("nas: connecting (saved)"), std::string::npos) << quick.out;
        EXPECT_TRUE(contest::dir_until(d.s.dir.path(), [&] {
            return read_file(local_path).find(NUM_A) == std::string::npos;
        }));
        Result log = d.s.qix({"log", "-n", "50"});
        EXPECT_NE(log.out.find(std::string(NUM_A) + ": not kept: its first session was refused (" +
                               c.reason + ")"),
                  std::string::npos)
            << log.out;
        kept_nothing();
    }
}

// A device that is only offline (the platform says so, the add gave its password) is kept when
// the wait is over, and the add says so and how to forget it; the add still fails (1).
TEST(CliNodeAdd, AnOfflineDeviceIsKept)
{
    Platform pf;
    ASSERT_NE(pf.p, nullptr);
    ASSERT_FALSE(pf.offline.empty());
    Daemon d(pf);
    ASSERT_TRUE(d.ok);
    setenv("QIX_TEST_NODE_WAIT_MS", "1500", 1);
    Result add = d.s.qix({"node", "add", pf.offline, "-p", "a-pairing-password", "--name", "nas"});
    unsetenv("QIX_TEST_NODE_WAIT_MS");
    EXPECT_EQ(add.status, 1) << add.out << add.err;
    EXPECT_NE(add.err.find("nas: not connected within 1 s (retry in "), std::string::npos) << add.err;
    EXPECT_NE(add.err.find("nas: kept: it connects once it can be reached (qix node del nas --forget "
                           "forgets it)\n"),
              std::string::npos)
        << add.err;
    EXPECT_EQ(add.err.find("not kept"), std::string::npos) << add.err;
    std::string local = read_file(d.s.dir.file("local.json"));
    EXPECT_NE(local.find(pf.offline), std::string::npos) << local;
    EXPECT_NE(local.find("nas"), std::string::npos) << local;
    Result nodes = d.s.qix({"node"});
    EXPECT_NE(nodes.out.find("nas"), std::string::npos) << nodes.out;
}

// A device kept while offline keeps the pairing password it was added with across a restart:
// in local.json (private to the owner, never in the log) until the pairing is done, so that it
// still pairs once it is seen, instead of ending "not_paired".
TEST(CliNodeAdd, AnOfflineDeviceKeepsItsPasswordAcrossARestart)
{
    Platform pf;
    ASSERT_NE(pf.p, nullptr);
    ASSERT_FALSE(pf.offline.empty());
    Daemon d(pf);
    ASSERT_TRUE(d.ok);
    const std::string pass = "kept-pairing-pass", local_path = d.s.dir.file("local.json");
    Result add = d.s.qix({"node", "add", pf.offline, "-p", pass, "--name", "nas", "--no-wait"});
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    EXPECT_NE(read_file(local_path).find(pass), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(local_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(d.s.qix({"stop"}).status, 0);
    Result again = d.s.qix({"run", "-d"});
    ASSERT_EQ(again.status, 0) << again.err;
    std::string state; // each look is a run of qix: no spinning
    for (int64_t end = qix_mono_ms() + 30000; qix_mono_ms() < end;) {
        Result r = d.s.qix({"node", "state", "nas"});
        state = r.out + r.err;
        if (state.find("retry in") != std::string::npos || state.find("ended") != std::string::npos)
            break;
    }
    EXPECT_NE(state.find("nas: retry in"), std::string::npos) << state;
    EXPECT_EQ(state.find("not_paired"), std::string::npos) << state;
    EXPECT_NE(read_file(local_path).find(pass), std::string::npos);
    Result log = d.s.qix({"log", "-n", "500"});
    EXPECT_EQ(log.out.find(pass), std::string::npos) << "the password is in the log";
}

// qix stops while node add waits for a device that is only offline: the add says that qix
// stopped before it connected and fails, and the device is kept, as a wait that ends keeps it.
TEST(CliNodeAdd, AStopDuringTheWaitKeepsAnOfflineDevice)
{
    Platform pf;
    ASSERT_NE(pf.p, nullptr);
    ASSERT_FALSE(pf.offline.empty());
    Daemon d(pf);
    ASSERT_TRUE(d.ok);
    const std::string local_path = d.s.dir.file("local.json");
    contest::Qix waiting(d.s.dir.path(), {"-c", d.s.conf, "node", "add", pf.offline, "-p",
                                          "a-pairing-password", "--name", "nas"});
    ASSERT_TRUE(contest::dir_until(d.s.dir.path(), [&] {
        return read_file(local_path).find(pf.offline) != std::string::npos;
    }));
    ASSERT_EQ(d.s.qix({"stop"}).status, 0);
    EXPECT_EQ(waiting.wait_exit(), 1) << waiting.err;
    EXPECT_NE(waiting.err.find("nas: qix stopped before it connected\n"), std::string::npos) << waiting.err;
    EXPECT_NE(waiting.err.find("nas: kept: it connects once qix runs and it can be reached (qix node del "
                               "nas --forget forgets it)\n"),
              std::string::npos)
        << waiting.err;
    EXPECT_NE(read_file(local_path).find(pf.offline), std::string::npos);
}

// A direct node that cannot be added keeps nothing either: not in qix node, not in local.json,
// whether a forward of it cannot run (its port is taken), the device does not answer the key,
// or the wait is interrupted with Ctrl+C. The unanswered key is named as the reason.
TEST(CliNodeAdd, AFailedDirectAddKeepsNothing)
{
    contest::Site device, caller;
    const std::string port = std::to_string(contest::free_port());
    const std::string node = "127.0.0.1:" + port;
    Result d = device.qix({"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"});
    ASSERT_EQ(d.status, 0) << d.err;
    Result c = caller.qix({"run", "-d"});
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string wrong = caller.key; // a key of its own: not the device's
    const std::string local_path = caller.dir.file("local.json");
    auto kept_nothing = [&](const std::string &name) {
        std::string local = read_file(local_path);
        EXPECT_EQ(local.find(name), std::string::npos) << local;
        EXPECT_EQ(local.find(node), std::string::npos) << local;
        Result nodes = caller.qix({"node"});
        EXPECT_EQ(nodes.out.find(name), std::string::npos) << nodes.out;
        EXPECT_EQ(nodes.out.find(node), std::string::npos) << nodes.out;
    };

    uint16_t taken_port;
    int taken = qixtest::tcp_listen_loopback(&taken_port);
    ASSERT_GE(taken, 0);
    Result busy = caller.qix({"node", "add", node, "--psk-file", device.key, "--name", "alpha",
                              "-L", std::to_string(taken_port) + ":127.0.0.1:9"});
    close(taken);
    EXPECT_EQ(busy.status, 1) << busy.out << busy.err;
    kept_nothing("\"alpha\"");

    Result add = caller.qix({"node", "add", node, "--psk-file", wrong, "--name", "dev"});
    EXPECT_EQ(add.status, 1) << add.out << add.err;
    EXPECT_NE(add.err.find("dev: no answer: wrong key, or the port is not reachable"), std::string::npos)
        << add.err;
    EXPECT_NE(add.err.find("dev: not kept (it never answered; --no-wait keeps a node that does not "
                           "answer yet)"),
              std::string::npos)
        << add.err;
    kept_nothing("\"alpha\"");

    // Its pairing password (here given to a direct node, which does not use it) is not in
    // the command line that other users read while it waits. Ctrl+C ends the wait, and so does
    // the terminal closing (SIGHUP): the node is not kept.
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        contest::Qix waiting(caller.dir.path(), {"-c", caller.conf, "node", "add", node, "--psk-file",
                                                 wrong, "--name", "late", "-p", "s3cret-pass"});
        EXPECT_TRUE(contest::dir_until(caller.dir.path(), [&] {
            return read_file(local_path).find("late") != std::string::npos;
        }));
        std::string cmdline; // /proc files tell no size: read to the end
        if (FILE *f = fopen(("/proc/" + std::to_string(waiting.pid) + "/cmdline").c_str(), "re")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                cmdline.append(buf, n);
            fclose(f);
        }
        EXPECT_NE(cmdline.find("late"), std::string::npos);
        EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << "the password shows in ps";
        kill(waiting.pid, sig);
        EXPECT_EQ(waiting.wait_exit(), 130) << waiting.err;
        EXPECT_NE(waiting.err.find("late: not kept"), std::string::npos) << waiting.err;
        kept_nothing("late");
    }

    caller.qix({"stop"});
    device.qix({"stop"});
}

namespace {

// The command line of a running process, as every local user reads it.
std::string cmdline_of(pid_t pid)
{
    std::string text; // /proc files tell no size: read to the end
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

// The process number in a pid file, once it is there.
pid_t pid_in(const std::string &file)
{
    if (!contest::file_becomes(file, true) ||
        !contest::dir_until(file.substr(0, file.rfind('/')), [&] { return !read_file(file).empty(); }))
        return -1;
    return (pid_t)atol(read_file(file).c_str());
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

// A pre-shared key given with --psk is taken out of the command line that other users read
// (listen, node add while it waits, a --node text of run) and still does its work; --psk -
// reads it from standard input; start, which keeps its words, refuses one.
TEST(CliNodeAdd, AKeyOnTheCommandLineIsTakenOutOfIt)
{
    contest::Site device, caller, runner;
    const std::string node = "127.0.0.1:" + std::to_string(contest::free_port());
    const std::string key = trimmed(read_file(device.key)), wrong = trimmed(read_file(caller.key));
    ASSERT_FALSE(key.empty());
    const std::string device_pid = device.dir.file("listen.pid");
    Result d = device.qix({"listen", node, "--psk", key, "--allow", "lan", "-d", "--pidfile", device_pid});
    ASSERT_EQ(d.status, 0) << d.err;
    pid_t listener = pid_in(device_pid);
    ASSERT_GT(listener, 0);
    std::string listen_line = cmdline_of(listener);
    EXPECT_NE(listen_line.find("--psk"), std::string::npos);
    EXPECT_EQ(listen_line.find(key), std::string::npos) << "listen's key shows in ps";

    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    contest::Qix typed(caller.dir.path(), {"-c", caller.conf, "node", "add", node, "--psk", "-", "--name", "dev"},
                       device.key);
    EXPECT_EQ(typed.wait_exit(60000), 0) << typed.err;
    EXPECT_NE(caller.qix({"node"}).out.find("dev"), std::string::npos);

    // A node that does not answer makes node add wait long enough to look at it.
    const std::string local_path = caller.dir.file("local.json");
    const std::string silent = "127.0.0.1:" + std::to_string(contest::free_port());
    contest::Qix waiting(caller.dir.path(), {"-c", caller.conf, "node", "add", silent, "--psk", wrong,
                                             "--name", "late"});
    EXPECT_TRUE(contest::dir_until(caller.dir.path(), [&] {
        return read_file(local_path).find("late") != std::string::npos;
    }));
    std::string add_line = cmdline_of(waiting.pid);
    EXPECT_NE(add_line.find("late"), std::string::npos);
    EXPECT_EQ(add_line.find(wrong), std::string::npos) << "node add's key shows in ps";
    kill(waiting.pid, SIGINT);
    waiting.wait_exit();

    const std::string run_pid = runner.dir.file("run.pid");
    Result r = runner.qix({"run", "-d", "--pidfile", run_pid, "--node", node + " --psk " + key + " --name viarun"});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t running = pid_in(run_pid);
    ASSERT_GT(running, 0);
    std::string run_line = cmdline_of(running);
    EXPECT_NE(run_line.find("viarun"), std::string::npos);
    EXPECT_EQ(run_line.find(key), std::string::npos) << "run's --node key shows in ps";
    bool up = false; // each look is a run of qix: no spinning
    for (int64_t end = qix_mono_ms() + 30000; !up && qix_mono_ms() < end;)
        up = runner.qix({"node", "state", "viarun"}).out.find("viarun: connected") != std::string::npos;
    EXPECT_TRUE(up) << "run's --node key does not open the session";

    Result start = caller.qix({"start", "--node", node + " --psk " + key});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("qix start --node: a key given with --psk would be kept where other users "
                             "read it; give it with --psk-file FILE"),
              std::string::npos)
        << start.err;

    runner.qix({"stop"});
    caller.qix({"stop"});
    device.qix({"stop"});
}

TEST(CliNodeAdd, AnAddDoesNotRenameANodeThatExists)
{
    Platform pf;
    ASSERT_NE(pf.p, nullptr);
    Daemon d(pf);
    ASSERT_TRUE(d.ok);
    std::string peer = "127.0.0.1:" + std::to_string(contest::free_port());
    Result add = d.s.qix({"node", "add", peer, "--psk-file", d.s.key, "--name", "first", "--no-wait"});
    ASSERT_EQ(add.status, 0) << add.err;
    for (const char *temp : {"--temp", ""}) {
        SCOPED_TRACE(temp);
        std::vector<std::string> words = {"node", "add", peer, "--psk-file", d.s.key, "--name",
                                          "second", "--no-wait"};
        if (*temp)
            words.push_back(temp);
        Result again = d.s.qix(words);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find("first: keeps its name (node set " + peer + " --name second renames it)"),
                  std::string::npos)
            << again.out;
    }
    std::string local = read_file(d.s.dir.file("local.json"));
    EXPECT_NE(local.find("first"), std::string::npos) << local;
    EXPECT_EQ(local.find("second"), std::string::npos) << local;
    Result set = d.s.qix({"node", "set", "first", "--name", "second"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_NE(read_file(d.s.dir.file("local.json")).find("second"), std::string::npos);
}

} // namespace node_add_qix_test
