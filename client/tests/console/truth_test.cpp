// The qix program tells the user what really happened: usage errors exit 2 instead of printing
// nothing, a detached start reports its failure, "stop" returns once the daemon is gone, a
// detached one-shot run ends with its session, settings that only qix.conf sets are refused,
// and "node del" that could not write local.json says so in its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qix/qix.h"
#include "qix_proc.h"

namespace truth_test {

using contest::file_becomes;
using contest::Qix;
using contest::qix_run;
using contest::read_file;
using Result = contest::Run;
using contest::Site;

namespace {

const char *LISTENING = "control: http://";

std::string line_of(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &w : argv)
        s += w + " ";
    return s;
}

// A listen daemon with a control interface, stopped at the end.
struct Running {
    Site s;
    std::string port = std::to_string(contest::free_port());
    Qix d{s.dir.path(), {"-c", s.conf, "listen", "127.0.0.1:" + port, "--psk-file", s.key,
                         "--allow", "lan"}};
    bool ok = d.wait_for(LISTENING);
    ~Running()
    {
        if (d.status == -1)
            kill(d.pid, SIGTERM);
    }
};

} // namespace

TEST(ConsoleTruth, UsageErrorsExitTwo)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } cases[] = {
        {{"get", "nosuchkey"}, 2, "nosuchkey: not a configuration key\n"},
        {{"log", "-n", "abc"}, 2, "log [-n LINES]: LINES is a number\n"},
        {{"log", "-n"}, 2, "log [-n LINES]"},
        {{"log", "-n", "-5"}, 2, "log [-n LINES]: LINES is 0 or more\n"},
        {{"genpsk", "extra"}, 2, "qix genpsk: extra: it takes no words\n"},
        {{"id", "extra"}, 2, "qix id: extra: it takes no words\n"},
        // Keys that qix reads from qix.conf when it starts: a run-time value would never apply.
        {{"set", "control", "127.0.0.1:1"}, 2, "control: only in qix.conf"},
        {{"set", "log", "/tmp/x.log"}, 2, "log: only in qix.conf"},
        {{"set", "pidfile", "/tmp/x.pid"}, 2, "pidfile: only in qix.conf"},
        {{"set", "web_dir", "/tmp"}, 2, "web_dir: only in qix.conf"},
        {{"set", "control_token", "/tmp/t"}, 2, "control_token: only in qix.conf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(line_of(c.argv));
        Result res = r.s.qix(c.argv);
        EXPECT_EQ(res.status, c.status) << res.out;
        EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
    }
    Result ok = r.s.qix({"get", "log_level"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "info\n");
    EXPECT_EQ(r.s.qix({"log", "-n", "3"}).status, 0);
    EXPECT_EQ(read_file(r.s.dir.file("local.json")).find("control"), std::string::npos);
}

// With a daemon running, every word still counts: a word too many stops nothing, a bad value is
// named (the port, what a time or a name lacks), and a resource that the command line would
// publish under another name is refused.
TEST(ConsoleTruth, EveryWordCountsWhileQixRuns)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"stop", "extra"}, "qix stop: extra: it takes no words\n"},
        {{"status", "extra"}, "qix status: extra: it takes no words\n"},
        {{"log", "-n", "1", "extra"}, "log [-n LINES]: extra: one word too many\n"},
        {{"mapping", "allow", "1", "10.0.0.0/8", "extra"}, "mapping allow: extra: one word too many\n"},
        {{"mapping", "expire", "1", "0h"}, "mapping expire 0h: not a time ("},
        {{"mapping", "add", "123456786", "127.0.0.1:80", "--public", "--for", "8h", "--forever"},
         "mapping add: --for and --forever: give one of --for, --until and --forever\n"},
        {{"resource", "add", "tcp", "127.0.0.1:99999", "x"},
         "x: a tcp target is HOST:PORT: \"99999\" is not a port number (1 to 65535, no leading 0)\n"},
        {{"resource", "add", "tcp", "127.0.0.1:80", " x"}, "a name does not start or end with a blank\n"},
        {{"resource", "add", "tcp", "127.0.0.1:80", "x "}, "a name does not start or end with a blank\n"},
        {{"resource", "add", "tcp", "127.0.0.1:80 y", "x"}, "no blank in TYPE or TARGET\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(line_of(c.argv));
        Result res = r.s.qix(c.argv);
        EXPECT_EQ(res.status, 2) << res.out;
        EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
    }
    EXPECT_EQ(r.s.qix({"status"}).status, 0) << "stop extra stopped nothing";
    Result list = r.s.qix({"resource"});
    EXPECT_EQ(list.out.find(" x "), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("127.0.0.1:80"), std::string::npos) << list.out;
    // A name with a blank inside is a name (a qix.conf line holds one too): published as typed.
    Result named = r.s.qix({"resource", "add", "tcp", "127.0.0.1:80", "NAS web"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(r.s.qix({"resource", "del", "NAS web"}).status, 0);
}

// A listener whose key was typed on standard input cannot be started again by restart, and says
// why in those words (not those of a key given on the command line).
TEST(ConsoleTruth, RestartOfATypedKeySaysSo)
{
    Site s;
    std::string port = std::to_string(contest::free_port());
    Qix d{s.dir.path(), {"-c", s.conf, "listen", "127.0.0.1:" + port, "--psk", "-", "--allow", "lan"},
          s.key};
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    Result again = s.qix({"restart"});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(again.err.find("its key was typed on standard input (--psk -), which qix keeps nowhere"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(again.err.find("given on the command line"), std::string::npos) << again.err;
    EXPECT_EQ(s.qix({"status"}).status, 0) << "still running";
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// A configuration of more entries than the store holds is refused by name, line and limit,
// before anything starts.
TEST(ConsoleTruth, ConfigurationOverTheEntryLimitIsNamed)
{
    Site s;
    std::string lines = "control = " + s.control + "\n# the resources\n";
    for (int i = 0; i < 130; i++)
        lines += "resource = tcp 127.0.0.1:" + std::to_string(2000 + i) + " r" + std::to_string(i) + "\n";
    contest::write_file(s.conf, lines);
    // Line 1 holds control, 2 a comment: the 129th entry is the 128th resource, on line 130.
    const std::string why = "qix: " + s.conf + ":130: more than 128 entries: a configuration "
                            "holds at most 128 key = value lines\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"start"}, s.listen_args(), {"status"}}) {
        std::vector<std::string> words(args.begin() + (args[0] == "-c" ? 2 : 0), args.end());
        SCOPED_TRACE(words[0]);
        Result r = s.qix(words);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, why);
    }
    EXPECT_EQ(read_file(s.dir.file("control.token")), "") << "nothing started";
}

TEST(ConsoleTruth, NoConfigurationMeansNotRunning)
{
    qixtest::TempDir bare;
    for (const char *cmd : {"status", "log", "stop"}) {
        SCOPED_TRACE(cmd);
        Result r = qix_run(bare.path(), {"-c", bare.file("none.conf"), cmd});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("qix is not running"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("none.conf"), std::string::npos) << r.err;
    }
    Result v = qix_run(bare.path(), {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("qix ") + qix_version() + "\n");
}

// A file named with -c that does not exist is refused before anything starts (a daemon started
// without it took the default data directory, where the same -c never reached it); the commands
// that only ask the running qix still say that none runs with that file.
TEST(ConsoleTruth, NamedConfigurationThatIsNotThereIsRefused)
{
    qixtest::TempDir bare;
    const std::string none = bare.file("nosuch.conf"), pidfile = bare.file("qix.pid");
    Result k = qix_run(bare.path(), {"genpsk"});
    contest::write_file(bare.file("key"), k.out);
    const std::vector<std::vector<std::string>> cases = {
        {"listen", "127.0.0.1:" + std::to_string(contest::free_port()), "--psk-file", bare.file("key"),
         "-d", "--pidfile", pidfile},
        {"run", "--node", "127.0.0.1:9 --psk-file " + bare.file("key")},
        {"start"},
        {"node"},
        {"forward"},
        {"get"},
        {"id"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args[0]);
        args.insert(args.begin(), {"-c", none});
        Result r = qix_run(bare.path(), args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("no configuration file " + none), std::string::npos) << r.err;
        if (access(pidfile.c_str(), F_OK) == 0) { // a daemon that started anyway
            pid_t pid = (pid_t)atoi(read_file(pidfile).c_str());
            if (pid > 0)
                kill(pid, SIGTERM);
            unlink(pidfile.c_str());
            ADD_FAILURE() << "a daemon started without its configuration";
        }
    }
    Result r = qix_run(bare.path(), {"-c", none, "stop"});
    EXPECT_EQ(r.status, 3);
}

// Two daemons cannot share a data folder, whether two configuration files in one folder or
// --dir name it: the second is refused at its start, naming the folder, and the first one
// stops when told to.
TEST(ConsoleTruth, SecondDaemonInADataFolderIsRefused)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    const std::string second = r.s.dir.file("second.conf");
    contest::write_file(second, "control = 127.0.0.1:" + std::to_string(contest::free_port()) + "\n");
    qixtest::TempDir other;
    const std::string other_conf = other.file("qix.conf");
    contest::write_file(other_conf, "control = 127.0.0.1:" + std::to_string(contest::free_port()) + "\n");
    const std::vector<std::vector<std::string>> cases = {
        {"-c", second, "listen", "127.0.0.1:" + std::to_string(contest::free_port()), "--psk-file",
         r.s.key, "-d"},
        {"-c", second, "run", "-d"},
        {"-c", other_conf, "--dir", r.s.dir.path(), "run", "-d"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(line_of(args));
        Result res = qix_run(other.path(), args);
        EXPECT_EQ(res.status, 1) << res.err;
        EXPECT_NE(res.err.find("the data folder " + r.s.dir.path() + " is in use by another qix"),
                  std::string::npos) << res.err;
        if (res.status == 0) { // it runs: stop it again
            std::vector<std::string> stop(args.begin(), args.begin() + (args.size() == 6 ? 4 : 2));
            stop.push_back("stop");
            qix_run(other.path(), stop);
        }
    }
    Result stop = r.s.qix({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(r.d.wait_exit(), 0);
}

// PUT /v1/config/KEY: "live" is true only for a key that takes effect at once; a key read only
// at a start is refused when it is not to be saved (it would be gone by then).
TEST(ConsoleTruth, ConfigPutSaysWhetherTheSettingIsLive)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    std::string token = r.s.token();
    token.pop_back();
    struct Case {
        const char *key, *value, *save;
        int status;
        const char *reply;
    } cases[] = {
        {"log_level", "debug", "false", 200, "{\"ok\":true,\"live\":true}\n"},
        {"udp_port", "0", "true", 200, "{\"ok\":true,\"live\":false}\n"},
        {"udp_port", "0", "false", 400,
         "{\"error\":\"udp_port: read only when qix starts, and a setting not saved is gone by then: "
         "not changed (set it without --no-save)\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " save " + c.save);
        contest::Http h = contest::curl(
            "-X PUT -H 'Authorization: Bearer " + token + "' --data-binary '{\"value\":\"" +
            c.value + "\",\"save\":" + c.save + "}' http://" + r.s.control + "/v1/config/" + c.key);
        EXPECT_EQ(h.status, c.status) << h.body;
        EXPECT_EQ(h.body, c.reply);
    }
}

// "qix stop" returns once the daemon has ended: its ports are free for the next start.
TEST(ConsoleTruth, StopReturnsOnceTheDaemonIsGone)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    Result stop = r.s.qix({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    int st = 0;
    EXPECT_EQ(waitpid(r.d.pid, &st, WNOHANG), r.d.pid) << "still running after qix stop";
    r.d.status = 0;
    // The same ports at once, in the background: the start succeeds.
    std::string log = r.s.dir.file("again.log");
    Result again = r.s.qix({"listen", "127.0.0.1:" + r.port, "--psk-file", r.s.key, "--allow", "lan",
                         "-d", "--log", log});
    EXPECT_EQ(again.status, 0) << again.err;
    Result stop2 = r.s.qix({"stop"});
    EXPECT_EQ(stop2.status, 0) << stop2.err;
    EXPECT_NE(read_file(log).find("stopping"), std::string::npos) << read_file(log);
}

// "-d" waits for the daemon to run: a start that fails exits 1 with the reason.
TEST(ConsoleTruth, DetachedStartReportsItsFailure)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    // The control address is taken by the running daemon (the twin's data folder is its own).
    qixtest::TempDir own;
    Result twin = r.s.qix({"--dir", own.path(), "listen",
                           "127.0.0.1:" + std::to_string(contest::free_port()), "--psk-file",
                           r.s.key, "-d"});
    EXPECT_EQ(twin.status, 1);
    EXPECT_NE(twin.err.find("another qix running there?"), std::string::npos) << twin.err;
    EXPECT_NE(twin.err.find("qix: the background qix did not start\n"), std::string::npos);
    // A resource line that does not read.
    Site bad("resource = tcp nowhere NAS\n");
    Result res = bad.qix({"listen", "127.0.0.1:" + std::to_string(contest::free_port()),
                       "--psk-file", bad.key, "-d"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("qix: the background qix did not start\n"), std::string::npos)
        << res.err;
}

// A one-shot run in the background ends with its session.
TEST(ConsoleTruth, DetachedOneShotEndsWithItsSession)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    qixtest::TempDir other;
    std::string pidfile = other.file("once.pid");
    Result once = qix_run(other.path(), {"run", "--once", "-d", "--pidfile", pidfile, "--node",
                                      "127.0.0.1:" + r.port + " --psk-file " + r.s.key});
    ASSERT_EQ(once.status, 0) << once.err;
    ASSERT_TRUE(file_becomes(pidfile, true));
    ASSERT_TRUE(r.d.wait_for("session")) << r.d.err;
    kill(r.d.pid, SIGTERM);
    EXPECT_EQ(r.d.wait_exit(), 0);
    EXPECT_TRUE(file_becomes(pidfile, false)) << "the detached one-shot run did not end";
}

// "node del" whose change could not be written to local.json: the node would come back at the
// next start, so the command does not report success.
TEST(ConsoleTruth, NodeDelThatCannotBeSavedExitsThree)
{
    Running r;
    ASSERT_TRUE(r.ok) << r.d.err;
    std::string peer = "127.0.0.1:" + std::to_string(contest::free_port());
    Result add = r.s.qix({"node", "add", peer, "--psk-file", r.s.key, "--no-wait"});
    ASSERT_EQ(add.status, 0) << add.err;
    std::string local = r.s.dir.file("local.json");
    ASSERT_NE(read_file(local).find(peer), std::string::npos);
    // local.json can no longer be replaced: a directory stands in its place.
    ASSERT_EQ(unlink(local.c_str()), 0);
    ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
    ASSERT_TRUE(contest::write_file(local + "/keep", "x"));
    Result del = r.s.qix({"node", "del", peer});
    EXPECT_EQ(del.status, 3) << del.out << del.err;
    EXPECT_NE((del.out + del.err).find("cannot write"), std::string::npos) << del.out << del.err;
    unlink((local + "/keep").c_str());
    rmdir(local.c_str());
}

} // namespace truth_test
