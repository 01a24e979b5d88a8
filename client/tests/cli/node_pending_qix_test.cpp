// A node that "node add" saved while it waits is pending until it answers, through the real qix
// program: when qix is killed during the wait (kill -9, which no handler sees), the add says the
// node is not kept, and the next start drops it (an entry that was there before the add stays,
// as a device of the list that is no node here); a node that answered is kept, also when it
// answered an older qix that ran between the kill and the next start.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fwd_pair.h"

namespace node_pending_qix_test {

using contest::read_file;
using contest::Site;
using Result = contest::Run;

namespace {

// The process number in a pid file, once it is there.
pid_t pid_in(const std::string &file)
{
    if (!contest::dir_until(file.substr(0, file.rfind('/')),
                            [&] { return atol(read_file(file).c_str()) > 0; }))
        return -1;
    return (pid_t)atol(read_file(file).c_str());
}

// A caller daemon whose process the test may kill.
struct Caller {
    Site s;
    std::string pidfile = s.dir.file("qix.pid");
    pid_t start()
    {
        unlink(pidfile.c_str());
        Result r = s.qix({"run", "-d", "--pidfile", pidfile});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? pid_in(pidfile) : -1;
    }
    // kill -9, and the wait until the process is gone (its pidfd).
    void kill9(pid_t pid)
    {
        ASSERT_GT(pid, 0);
        int fd = (int)syscall(SYS_pidfd_open, pid, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 60000), 1);
        close(fd);
    }
    ~Caller() { s.qix({"stop"}); }
};

} // namespace

TEST(CliNodePendingQix, AKillDuringTheWaitKeepsNoNodeThatNeverAnswered)
{
    Site device;
    const std::string dev_addr = "127.0.0.1:" + std::to_string(contest::free_port());
    ASSERT_EQ(device.qix({"listen", dev_addr, "--psk-file", device.key, "--allow", "lan", "-d"}).status,
              0);
    Caller c;
    const std::string local = c.s.dir.file("local.json");
    pid_t pid = c.start();

    // A node that answers: kept, its mark gone once it is up.
    Result up = c.s.qix({"node", "add", dev_addr, "--psk-file", device.key, "--name", "dev"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_EQ(read_file(local).find("\"pending\""), std::string::npos) << read_file(local);

    // Nodes that never answer, killed during their add's wait: one that the add made, and the
    // device's entry that stays after node del (no --forget) with the device stopped.
    ASSERT_EQ(c.s.qix({"node", "del", "dev"}).status, 0);
    ASSERT_EQ(device.qix({"stop"}).status, 0);
    struct Case {
        std::string addr, name;
        bool entry_stays;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(contest::free_port()), "gone", false},
        {dev_addr, "dev", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> words = {"-c", c.s.conf, "node", "add", k.addr, "--psk-file",
                                          c.s.key};
        if (!k.entry_stays)
            words.insert(words.end(), {"--name", k.name});
        contest::Qix waiting(c.s.dir.path(), words);
        ASSERT_TRUE(contest::dir_until(c.s.dir.path(), [&] {
            return waiting.out().find(k.name + ": connecting (saved)\n") != std::string::npos;
        })) << waiting.out();
        c.kill9(pid);
        EXPECT_EQ(waiting.wait_exit(), 1) << waiting.err;
        EXPECT_NE(waiting.err.find(k.name + ": qix stopped before it connected\n"), std::string::npos)
            << waiting.err;
        EXPECT_NE(waiting.err.find(k.name + ": not kept (it never answered)\n"), std::string::npos)
            << waiting.err;

        pid = c.start();
        // Not a node of this qix (a kept entry is listed, with nothing here); the entry goes
        // when the add made it.
        Result peers = c.s.qix({"status", "--json"});
        EXPECT_EQ(peers.out.find(k.addr), std::string::npos) << peers.out;
        Result nodes = c.s.qix({"node"});
        EXPECT_EQ(nodes.out.find(k.name) != std::string::npos, k.entry_stays) << nodes.out;
        std::string after = read_file(local);
        EXPECT_EQ(after.find("\"pending\""), std::string::npos) << after;
        EXPECT_EQ(after.find("\"" + k.name + "\"") != std::string::npos, k.entry_stays) << after;
        EXPECT_NE(contest::log_until(c.s, k.name + ": not kept: qix ended before it answered")
                      .find(k.name + ": not kept: qix ended before it answered"),
                  std::string::npos);
    }

    // The add itself killed during its wait (kill -9: no handler runs, nothing is undone): the
    // node stays pending, so the next start drops it.
    const std::string orphan = "127.0.0.1:" + std::to_string(contest::free_port());
    contest::Qix waiting(c.s.dir.path(), {"-c", c.s.conf, "node", "add", orphan, "--psk-file",
                                          c.s.key, "--name", "orphan"});
    ASSERT_TRUE(contest::dir_until(c.s.dir.path(), [&] {
        return waiting.out().find("orphan: connecting (saved)\n") != std::string::npos;
    })) << waiting.out();
    c.kill9(waiting.pid);
    waiting.wait_exit();
    EXPECT_NE(read_file(local).find("\"pending\""), std::string::npos) << read_file(local);
    c.kill9(pid);
    pid = c.start();
    EXPECT_EQ(c.s.qix({"status", "--json"}).out.find(orphan), std::string::npos);
    EXPECT_EQ(read_file(local).find("orphan"), std::string::npos) << read_file(local);
    EXPECT_NE(contest::log_until(c.s, "orphan: not kept: qix ended before it answered")
                  .find("orphan: not kept: qix ended before it answered"),
              std::string::npos);
}

// qix is killed while an add waits for a node that does not answer yet; an older qix, which
// keeps the mark without knowing it, runs next and reaches the node, writing what the node
// publishes beside it: the next start of this qix keeps the node.
TEST(CliNodePendingQix, ANodeThatAnOlderQixReachedMeanwhileIsKept)
{
    Site device;
    const std::string dev_addr = "127.0.0.1:" + std::to_string(contest::free_port());
    std::vector<std::string> listen = {"listen", dev_addr, "--psk-file", device.key, "--allow", "lan", "-d"};
    {
        Result started = device.qix(listen);
        ASSERT_EQ(started.status, 0) << started.out << started.err;
    }
    Caller c;
    const std::string local = c.s.dir.file("local.json");
    pid_t pid = c.start();
    // What the device publishes, as a qix that reached it writes it.
    Result up = c.s.qix({"node", "add", dev_addr, "--psk-file", device.key, "--name", "dev"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const std::string query = "'.devices[\"" + dev_addr + "\"].resources'";
    std::string published = contest::run("jq -c " + query + " " + local).out;
    ASSERT_NE(published, "");
    ASSERT_NE(published, "null\n") << read_file(local);
    ASSERT_EQ(c.s.qix({"node", "del", "dev", "--forget"}).status, 0);
    ASSERT_EQ(device.qix({"stop"}).status, 0);

    contest::Qix waiting(c.s.dir.path(), {"-c", c.s.conf, "node", "add", dev_addr, "--psk-file",
                                          device.key, "--name", "dev"});
    ASSERT_TRUE(contest::dir_until(c.s.dir.path(), [&] {
        return waiting.out().find("dev: connecting (saved)\n") != std::string::npos;
    })) << waiting.out();
    c.kill9(pid);
    EXPECT_EQ(waiting.wait_exit(), 1) << waiting.err;
    ASSERT_NE(read_file(local).find("\"pending\""), std::string::npos) << read_file(local);
    // The older qix's run: the mark kept, what the node published written beside it.
    published.pop_back();
    Result older = contest::run("jq " + query + "' = " + published + "' " + local + " > " + local +
                                ".new && mv " + local + ".new " + local);
    ASSERT_EQ(older.status, 0) << older.err;

    ASSERT_GT(c.start(), 0);
    EXPECT_NE(c.s.qix({"node"}).out.find("dev"), std::string::npos);
    std::string after = read_file(local);
    EXPECT_EQ(after.find("\"pending\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"dev\""), std::string::npos) << after;
    EXPECT_NE(contest::log_until(c.s, "dev: kept: it answered after qix ended during its add")
                  .find("dev: kept: it answered after qix ended during its add"),
              std::string::npos);
    // Its device back: it connects as any saved node.
    {
        Result started = device.qix(listen);
        ASSERT_EQ(started.status, 0) << started.out << started.err;
    }
    std::string state;
    for (int64_t end = qix_mono_ms() + 30000; qix_mono_ms() < end; qix_sleep_ms(100))
        if ((state = c.s.qix({"node", "state", "dev"}).out).find("connected") != std::string::npos)
            break;
    EXPECT_NE(state.find("dev: connected"), std::string::npos) << state;
    device.qix({"stop"});
}

} // namespace node_pending_qix_test
