// Nodes at their edges through the real qix program, a caller and a listening device on this
// machine: an add that waits wakes an on-demand node; a forward of a node without a session
// says that it waits and for what; and with local.json unwritable (a full file system) every
// output, exit status and log line says what was written and what only took effect, each in
// one line.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fwd_pair.h"
#include "platform/sys.h"

namespace node_edges_qix_test {

using contest::forward_line_until;
using contest::line_with;
using contest::read_file;
using contest::Site;
using Result = contest::Run;

namespace {

// A data folder of the site on a small file system of its own: a tmpfs mounted in a mount
// namespace of this test process (which the daemons it starts inherit); qix() runs the site's
// qix with it (--dir). fill() leaves no byte free. Root only: ok is false elsewhere.
struct SmallDisk {
    Site &site;
    std::string dir, filler;
    bool ok = false;
    explicit SmallDisk(Site &s) : site(s), dir(s.dir.file("data")), filler(dir + "/filler")
    {
        ok = geteuid() == 0 && mkdir(dir.c_str(), 0700) == 0 && unshare(CLONE_NEWNS) == 0 &&
             mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    Result qix(std::vector<std::string> words)
    {
        words.insert(words.begin(), {"-c", site.conf, "--dir", dir});
        return contest::qix_run(site.dir.path(), words);
    }
    ~SmallDisk()
    {
        if (ok)
            umount2(dir.c_str(), MNT_DETACH);
    }
    bool fill()
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        bool full = errno == ENOSPC;
        close(fd);
        return full;
    }
    void free_space() { unlink(filler.c_str()); }
};

// The log of the disk's site once it holds want (or the bound passed).
std::string log_until(SmallDisk &d, const std::string &want)
{
    int64_t end = qix_mono_ms() + 20000;
    for (;;) {
        std::string log = d.qix({"log", "-n", "200"}).out;
        if (log.find(want) != std::string::npos || qix_mono_ms() >= end)
            return log;
        qix_sleep_ms(100);
    }
}

} // namespace

// With peer_idle set, a saved node connects on demand: the add that waits for it wakes it,
// and it connects at once; one added with --no-wait waits for its first connection.
TEST(CliNodeEdges, AnAddThatWaitsWakesAnOnDemandNode)
{
    Site device, caller;
    const std::string node = "127.0.0.1:" + std::to_string(contest::free_port());
    ASSERT_EQ(device.qix({"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"}).status, 0);
    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    ASSERT_EQ(caller.qix({"set", "peer_idle", "300"}).status, 0);

    Result add = caller.qix({"node", "add", node, "--psk-file", device.key, "--name", "dev"});
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    EXPECT_EQ(add.err.find("not kept"), std::string::npos) << add.err;
    Result state = caller.qix({"node", "state", "dev"});
    EXPECT_NE(state.out.find("dev: connected"), std::string::npos) << state.out << state.err;
    EXPECT_NE(read_file(caller.dir.file("local.json")).find("\"dev\""), std::string::npos);

    Result later = caller.qix({"node", "add", "127.0.0.1:" + std::to_string(contest::free_port()),
                               "--psk-file", device.key, "--name", "later", "--no-wait"});
    EXPECT_EQ(later.status, 0) << later.err;
    Result idle = caller.qix({"node", "state", "later"});
    EXPECT_NE(idle.err.find("later: on demand"), std::string::npos) << idle.out << idle.err;

    caller.qix({"stop"});
    device.qix({"stop"});
}

// qix stops while node add waits for a direct node that does not answer: the add says that qix
// stopped before the node connected and fails, and the node, which never answered, is not kept,
// neither in local.json nor at the next start.
// The device stops: while the caller tries again, node state says why the session ended, not
// only "connecting" (a direct try takes 20 s to fail).
TEST(CliNodeEdges, NodeStateSaysWhyWhileItConnectsAgain)
{
    contest::Pair p;
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.device.qix({"stop"}).status, 0);
    std::string state;
    for (int64_t end = qix_mono_ms() + 60000; qix_mono_ms() < end; qix_sleep_ms(100)) {
        Result r = p.caller.qix({"node", "state", "dev"});
        state = r.out + r.err; // not connected: exit 1, on standard error
        if (state.find("connecting") != std::string::npos)
            break;
    }
    EXPECT_EQ(state, "dev: connecting again (last: the other side closed the session)\n");
}

TEST(CliNodeEdges, AStopDuringTheWaitOfAnAddKeepsNoSilentDirectNode)
{
    Site caller;
    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    const std::string local = caller.dir.file("local.json");
    const std::string silent = "127.0.0.1:" + std::to_string(contest::free_port());
    contest::Qix waiting(caller.dir.path(), {"-c", caller.conf, "node", "add", silent, "--psk-file",
                                             caller.key, "--name", "dev"});
    ASSERT_TRUE(contest::dir_until(caller.dir.path(), [&] {
        return read_file(local).find("\"dev\"") != std::string::npos;
    }));
    ASSERT_EQ(caller.qix({"stop"}).status, 0);
    EXPECT_EQ(waiting.wait_exit(), 1) << waiting.err;
    EXPECT_NE(waiting.err.find("dev: qix stopped before it connected\n"), std::string::npos) << waiting.err;
    EXPECT_NE(waiting.err.find("dev: not kept (it never answered)\n"), std::string::npos) << waiting.err;
    EXPECT_EQ(read_file(local).find(silent), std::string::npos) << read_file(local);
    EXPECT_EQ(read_file(local).find("\"dev\""), std::string::npos) << read_file(local);

    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    Result nodes = caller.qix({"node"});
    EXPECT_EQ(nodes.out.find(silent), std::string::npos) << nodes.out;
    caller.qix({"stop"});
}

// A forward listens on while its node has no session; what it reads says that connections
// wait, and for what, in qix forward, the status text and the status JSON.
TEST(CliNodeEdges, AForwardOfANodeWithoutASessionSaysItWaits)
{
    contest::Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    Result add = c.qix({"forward", "dev", "add", "-L", "0:127.0.0.1:9"});
    ASSERT_EQ(add.status, 0) << add.err;
    std::string line = forward_line_until(c, "-L 0:", "up");
    EXPECT_EQ(line.find("waiting"), std::string::npos) << line;

    ASSERT_EQ(p.device.qix({"stop"}).status, 0);
    const std::string waits = "up, waiting: dev not connected";
    line = forward_line_until(c, "-L 0:", waits);
    EXPECT_NE(line, "") << c.qix({"forward"}).out;
    EXPECT_NE(line_with(c.qix({"status"}).out, "-L 0:").find(waits), std::string::npos);
    EXPECT_NE(c.qix({"status", "--json"}).out.find("\"status\":\"" + waits + "\""), std::string::npos);
}

// local.json cannot be written (its file system is full): node add and node set say so and
// exit 3 (done, not saved), and so does the log, the only thing a service's user sees; nothing
// claims a save. Once there is room again the next change is saved.
TEST(CliNodeEdges, WritesThatFailAreSaidAsSuch)
{
    Site device, caller;
    SmallDisk disk(caller);
    if (!disk.ok)
        GTEST_SKIP() << "needs root and mount namespaces";
    const std::string node = "127.0.0.1:" + std::to_string(contest::free_port());
    ASSERT_EQ(device.qix({"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"}).status, 0);
    ASSERT_EQ(disk.qix({"run", "-d"}).status, 0);
    const std::string local = disk.dir + "/local.json";
    ASSERT_TRUE(disk.fill());

    Result add = disk.qix({"node", "add", node, "--psk-file", device.key, "--name", "dev"});
    EXPECT_EQ(add.status, 3) << add.out << add.err;
    EXPECT_NE((add.out + add.err).find("dev: connecting, but cannot write " + local + " yet"),
              std::string::npos)
        << add.out << add.err;
    std::string log = log_until(disk, "peer dev added, but cannot write " + local + ": not saved yet");
    EXPECT_NE(log.find("peer dev added, but cannot write " + local + ": not saved yet"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("added and saved"), std::string::npos) << log;

    const struct {
        std::vector<std::string> words;
        std::string said, logged;
    } cases[] = {
        {{"node", "set", "dev", "--nick", "the box"},
         node + ": nick \"the box\", but cannot write " + local + " yet",
         node + ": nick \"the box\" in effect, but cannot write " + local + ": not saved yet"},
        {{"node", "set", "dev", "--name", "box"}, node + ": named box, but cannot write " + local + " yet",
         "named box in effect, but cannot write " + local + ": not saved yet"},
        {{"set", "hosted_ip_rate", "9"}, "hosted_ip_rate = 9: in effect now, but cannot write " + local + " yet",
         "hosted_ip_rate = 9, but cannot write " + local + ": not saved yet"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.words.back());
        Result r = disk.qix(c.words);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        std::string logged = log_until(disk, c.logged);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    Result nodes = disk.qix({"node"});
    EXPECT_NE(nodes.out.find("box"), std::string::npos) << nodes.out << nodes.err;

    disk.free_space();
    Result set = disk.qix({"node", "set", "box", "--nick", "saved now"});
    EXPECT_EQ(set.status, 0) << set.out << set.err;
    std::string text = read_file(local);
    EXPECT_NE(text.find("saved now"), std::string::npos) << text;
    EXPECT_NE(text.find("\"box\""), std::string::npos) << text;

    disk.qix({"stop"});
    device.qix({"stop"});
}

// The deletes and adds of forwards, resources, shares and nodes on a full file system: each
// exits 3, and its output and its log line (in the log file a service's user reads) say that
// the change is in effect but not saved, each in one line.
TEST(CliNodeEdges, DeletesAndAddsThatCannotBeWrittenAreLoggedAsSuch)
{
    Site device, caller;
    SmallDisk disk(caller);
    if (!disk.ok)
        GTEST_SKIP() << "needs root and mount namespaces";
    const std::string node = "127.0.0.1:" + std::to_string(contest::free_port());
    ASSERT_EQ(device.qix({"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"}).status, 0);
    const std::string log_file = caller.dir.file("daemon.log"), www = caller.dir.file("www");
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    ASSERT_EQ(disk.qix({"run", "-d", "--log", log_file}).status, 0);
    const std::string local = disk.dir + "/local.json", files = disk.dir + "/files.json";
    const std::string fwd = std::to_string(contest::free_port()) + ":127.0.0.1:9";
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"node", "add", node, "--psk-file", device.key, "--name", "dev"},
          {"forward", "dev", "add", "-L", fwd, "--save"},
          {"resource", "add", "tcp", "127.0.0.1:9", "r1"},
          {"files", "add", www, "--name", "w1"}}) {
        Result r = disk.qix(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
    }
    ASSERT_TRUE(disk.fill());

    const struct {
        std::vector<std::string> words;
        std::string said, logged;
    } cases[] = {
        {{"forward", "dev", "del", "-L", fwd},
         "dev: -L " + fwd + " removed, but cannot write " + local + " yet\n",
         "dev: mapping -L " + fwd + " removed, but cannot write " + local + ": not saved yet\n"},
        {{"resource", "add", "tcp", "127.0.0.1:8", "r2"},
         "r2: published (tcp 127.0.0.1:8), but cannot write " + local + " yet\n",
         "resource r2: tcp 127.0.0.1:8, but cannot write " + local + ": not saved yet\n"},
        {{"resource", "del", "r1"}, "r1: deleted, but cannot write " + local + " yet\n",
         "resource r1 deleted, but cannot write " + local + ": not saved yet\n"},
        {{"files", "add", www, "--name", "w2"}, "for this run only: " + files + " cannot be written\n",
         "files w2: " + www + " shared (root), but cannot write " + files + ": not saved yet\n"},
        {{"files", "del", "w1"}, "w1: deleted for this run only (" + files + " cannot be written)\n",
         "files w1: no longer shared, but cannot write " + files + ": not saved yet\n"},
        {{"node", "del", "dev"},
         "dev: disconnected, removed from the configuration, but cannot write " + local + " yet\n",
         "peer dev removed, but cannot write " + local + ": not saved yet\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1] + " " + c.words[2]);
        Result r = disk.qix(c.words);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(contest::dir_until(caller.dir.path(), [&] {
            return read_file(log_file).find(c.logged) != std::string::npos;
        })) << read_file(log_file);
    }
    // Every line of the log is a message of its own: none runs over two lines.
    std::string log = read_file(log_file);
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        EXPECT_EQ(log.compare(at, 2, "20"), 0) << log.substr(at, log.find('\n', at) - at);
        if (log.find('\n', at) == std::string::npos)
            break;
    }
    disk.free_space();
    disk.qix({"stop"});
    device.qix({"stop"});
}

} // namespace node_edges_qix_test
