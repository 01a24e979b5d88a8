// File sharing end to end, with the real program: a "listen" daemon shares a folder (its own
// file-server child serves it and the daemon publishes it), a second daemon reaches it through
// a -L forward and curl fetches a 64 MiB file (16 MiB under ThreadSanitizer) byte for byte and
// a range of it; deleting the share withdraws it, a restart publishes it again on the port it
// had (though it was used), browsing lists folders, and the child ends as soon as its daemon is
// killed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "files_util.h"
#include "platform/sys.h"
#include "testutil.h"

namespace daemon_test {

using contest::Qix;
using Result = contest::Run;

namespace {

// Under ThreadSanitizer both daemons are several times slower: a smaller file still crosses
// many reads and windows, and the run stays within its bounds when the machine is loaded.
#ifdef __SANITIZE_THREAD__
constexpr size_t BIG_BYTES = 16u << 20;
#else
constexpr size_t BIG_BYTES = 64u << 20;
#endif
// How long the test waits for the file server to end once its daemon is gone. It ends at once,
// but a sanitized process takes a while to end on a loaded machine (its leak check, or the
// teardown of ThreadSanitizer's shadow memory): one that outlives this bound never ends.
constexpr int CHILD_END_MS = filestest::WAIT_MS;

// Waits (bounded) until cond holds; the daemons give no other sign of a lease's effect.
bool until(const std::function<bool()> &cond, int bound_ms = 30000)
{
    return qixtest::wait_until(cond, bound_ms, 100);
}

// A whole file of any size (also under /proc, whose files tell no size).
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Site {
    qixtest::TempDir dir;
    std::string control = "127.0.0.1:" + std::to_string(contest::free_port());
    std::string conf = dir.file("qix.conf");
    Site() { contest::write_file(conf, "control = " + control + "\n"); }
    Result qix(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-c", conf});
        return contest::qix_run(dir.path(), args);
    }
};

std::string big_content()
{
    std::string s(BIG_BYTES, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < s.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&s[i], &x, 8);
    }
    return s;
}

int serving_port(Site &s, const std::string &name)
{
    Result ls = s.qix({"files", "ls"});
    size_t p = ls.out.find(name + " ");
    if (p != 0 && (p = ls.out.find("\n" + name + " ")) == std::string::npos)
        return 0;
    size_t at = ls.out.find("serving on 127.0.0.1:", p);
    size_t eol = ls.out.find('\n', p + 1);
    return at != std::string::npos && at < eol ? atoi(ls.out.c_str() + at + 21) : 0;
}

// The file-server child of the daemon pid, by its command line; 0 when none.
pid_t child_of(pid_t daemon)
{
    DIR *d = opendir("/proc");
    pid_t found = 0;
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string cmd = slurp(std::string("/proc/") + e->d_name + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(" files-serve --parent " + std::to_string(daemon) + " ") != std::string::npos)
            found = atoi(e->d_name);
    }
    if (d)
        closedir(d);
    return found;
}

} // namespace

TEST(FilesDaemon, ShareFetchedThroughASecondDaemonWithdrawnAndPublishedAgain)
{
    Site a, b;
    std::string key = a.dir.file("key");
    contest::write_file(key, a.qix({"genpsk"}).out);
    std::string share = a.dir.file("share");
    mkdir(share.c_str(), 0755);
    mkdir((share + "/sub").c_str(), 0755);
    std::string big = big_content();
    ASSERT_TRUE(contest::write_file(share + "/big.bin", big, 0644));
    std::string direct = std::to_string(contest::free_port());
    std::vector<std::string> listen = {"-c", a.conf, "listen", "127.0.0.1:" + direct, "--psk-file", key};
    auto da = std::make_unique<Qix>(a.dir.path(), listen);
    ASSERT_TRUE(da->wait_for("control: http://")) << da->err;

    Result add = a.qix({"files", "add", share, "--name", "pub"});
    ASSERT_EQ(add.status, 0) << add.err;
    int port = 0;
    ASSERT_TRUE(until([&] { return (port = serving_port(a, "pub")) > 0; })) << da->err;
    ASSERT_TRUE(until([&] { return a.qix({"resource"}).out.find("pub ") == 0; }));
    EXPECT_NE(a.qix({"resource"}).out.find("127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos);

    Qix db(b.dir.path(), {"-c", b.conf, "run"});
    ASSERT_TRUE(db.wait_for("control: http://")) << db.err;
    std::string fwd = std::to_string(contest::free_port());
    Result node = b.qix({"node", "add", "127.0.0.1:" + direct, "--psk-file", key, "--name", "a",
                         "-L", fwd + ":127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(node.status, 0) << node.err << node.out;
    std::string got = b.dir.file("got.bin");
    contest::Run whole = contest::run("curl -s -m 120 -o " + got + " -w '%{http_code}' http://127.0.0.1:" +
                                      fwd + "/big.bin");
    EXPECT_EQ(whole.out, "200");
    EXPECT_TRUE(slurp(got) == big) << "the big file differs";
    contest::Run part = contest::run("curl -s -m 60 -r 1000000-1999999 -o " + got +
                                     " -w '%{http_code}' http://127.0.0.1:" + fwd + "/big.bin");
    EXPECT_EQ(part.out, "206");
    EXPECT_TRUE(slurp(got) == big.substr(1000000, 1000000));
    // Through the forward too, a Host that names another site is refused.
    EXPECT_EQ(contest::curl("-o /dev/null -H 'Host: evil.example' http://127.0.0.1:" + fwd +
                            "/big.bin").status,
              403);

    // Browsing lists the folders of a folder through the file server.
    Result browse = a.qix({"files", "browse", share});
    EXPECT_EQ(browse.status, 0) << browse.err;
    EXPECT_EQ(browse.out, share + "\n  sub/\n");
    Result json = a.qix({"files", "browse", share, "--json"});
    EXPECT_NE(json.out.find("\"dirs\":[\"sub\"]}\n"), std::string::npos) << json.out;
    Result places = a.qix({"files", "browse"});
    EXPECT_NE(places.out.find("/            /\n"), std::string::npos) << places.out;
    Result missing = a.qix({"files", "browse", share + "/none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "qix files: " + share + "/none: cannot open this folder\n");

    // Deleted: withdrawn, and the forward reaches nothing any more.
    Result del = a.qix({"files", "del", "pub"});
    EXPECT_EQ(del.out, "pub: deleted\n");
    EXPECT_TRUE(until([&] { return a.qix({"resource"}).out.find("pub ") == std::string::npos; }));
    EXPECT_TRUE(until([&] {
        return contest::curl("http://127.0.0.1:" + fwd + "/big.bin -o /dev/null").status != 200;
    }));

    // Shared again and the daemon restarted: published again once its file server reports.
    ASSERT_EQ(a.qix({"files", "add", share, "--name", "pub"}).status, 0);
    ASSERT_TRUE(until([&] { return (port = serving_port(a, "pub")) > 0; }));
    // Used before the restart (its closed connections linger on the port), it keeps its port.
    EXPECT_EQ(contest::curl("-o /dev/null http://127.0.0.1:" + std::to_string(port) + "/big.bin")
                  .status,
              200);
    EXPECT_EQ(a.qix({"stop"}).status, 0);
    EXPECT_EQ(da->wait_exit(), 0) << da->err;
    da = std::make_unique<Qix>(a.dir.path(), listen);
    ASSERT_TRUE(da->wait_for("control: http://")) << da->err;
    EXPECT_TRUE(until([&] { return a.qix({"resource"}).out.find("pub ") == 0; }))
        << a.qix({"resource"}).out;
    EXPECT_TRUE(until([&] { return serving_port(a, "pub") > 0; }));
    EXPECT_EQ(serving_port(a, "pub"), port);

    // Killed, the daemon takes its file server with it at once (the child watches a pidfd).
    pid_t child = 0;
    ASSERT_TRUE(until([&] { return (child = child_of(da->pid)) > 0; }));
    // It starts with no signal held, though the daemon holds those it reads from a signalfd.
    std::string st = slurp("/proc/" + std::to_string(child) + "/status");
    EXPECT_NE(st.find("SigBlk:\t0000000000000000\n"), std::string::npos) << st;
    int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
    int daemon_fd = (int)syscall(SYS_pidfd_open, da->pid, 0);
    ASSERT_GE(pidfd, 0);
    ASSERT_GE(daemon_fd, 0);
    kill(da->pid, SIGKILL);
    // From the moment the daemon is gone (a sanitized build takes a while to die).
    pollfd df{daemon_fd, POLLIN, 0};
    ASSERT_EQ(poll(&df, 1, 30000), 1);
    pollfd pf{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, CHILD_END_MS), 1) << "the file server outlived its daemon";
    close(pidfd);
    close(daemon_fd);
}

// A share added while files.json cannot be written holds for this run only, and so does its
// resource: saved nowhere, even when local.json is written after it, it is gone after a restart
// and its name can be shared again. A share whose port was taken meanwhile moves, and says so.
TEST(FilesDaemon, ARunOnlyShareLeavesNoResourceAndAMovedPortIsSaid)
{
    Site a;
    std::string key = a.dir.file("key");
    contest::write_file(key, a.qix({"genpsk"}).out);
    std::string share = a.dir.file("share");
    mkdir(share.c_str(), 0755);
    std::vector<std::string> listen = {"-c", a.conf, "listen",
                                       "127.0.0.1:" + std::to_string(contest::free_port()),
                                       "--psk-file", key};
    ASSERT_EQ(mkdir(a.dir.file("files.json").c_str(), 0700), 0); // cannot be written over
    auto da = std::make_unique<Qix>(a.dir.path(), listen);
    ASSERT_TRUE(da->wait_for("control: http://")) << da->err;
    Result add = a.qix({"files", "add", share, "--name", "sh"});
    EXPECT_EQ(add.status, 3);
    EXPECT_NE(add.err.find("for this run only"), std::string::npos) << add.out << add.err;
    ASSERT_TRUE(until([&] { return a.qix({"resource"}).out.find("sh ") == 0; }))
        << a.qix({"resource"}).out;
    // local.json written with everything published now: the share's resource is not in it.
    ASSERT_EQ(a.qix({"resource", "add", "tcp", "127.0.0.1:9", "other"}).status, 0);
    std::string local = contest::read_file(a.dir.file("local.json"));
    EXPECT_NE(local.find("other"), std::string::npos) << local;
    EXPECT_EQ(local.find("\"sh\""), std::string::npos) << local;
    EXPECT_EQ(a.qix({"stop"}).status, 0);
    EXPECT_EQ(da->wait_exit(), 0) << da->err;

    ASSERT_EQ(rmdir(a.dir.file("files.json").c_str()), 0);
    da = std::make_unique<Qix>(a.dir.path(), listen);
    ASSERT_TRUE(da->wait_for("control: http://")) << da->err;
    std::string res = a.qix({"resource"}).out;
    EXPECT_EQ(res.find("sh "), std::string::npos) << res;
    EXPECT_NE(res.find("other "), std::string::npos) << res;
    add = a.qix({"files", "add", share, "--name", "sh"});
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    int port = 0;
    ASSERT_TRUE(until([&] { return (port = serving_port(a, "sh")) > 0; }));

    // Its port taken by another program while qix is down: served on another, with a warning.
    EXPECT_EQ(a.qix({"stop"}).status, 0);
    EXPECT_EQ(da->wait_exit(), 0) << da->err;
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, (sockaddr *)&at, sizeof at), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    da = std::make_unique<Qix>(a.dir.path(), listen);
    ASSERT_TRUE(da->wait_for("control: http://")) << da->err;
    int moved = 0;
    EXPECT_TRUE(until([&] { return (moved = serving_port(a, "sh")) > 0; }));
    EXPECT_NE(moved, port);
    std::string said = "files sh: moved from port " + std::to_string(port) + " (taken) to " +
                       std::to_string(moved) + ": a caller's forward to 127.0.0.1:" +
                       std::to_string(port) + " no longer reaches this share";
    EXPECT_TRUE(da->wait_for(said)) << da->err;
    close(taken);
    EXPECT_EQ(a.qix({"stop"}).status, 0);
    EXPECT_EQ(da->wait_exit(), 0) << da->err;
}

} // namespace daemon_test
