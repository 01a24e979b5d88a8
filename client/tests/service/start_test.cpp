// "qix start", "restart" and the automatic start (of "web" too), with the real program: the daemon in the
// background in a session of its own, its options remembered with absolute file names, a second
// start that finds it, two starts at once, a restart with and without a daemon, and a daemon
// that ends at once reported at once. Without a platform a start does not wait for one.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service_util.h"
#include "testutil.h"

namespace start_test {

namespace {

using svctest::cmdline;
using svctest::Site;

// The platform is never reached here: the wait for it is cut short.
const svctest::Env FAST = {{"QIX_TEST_ONLINE_MS", "200"}};

std::string fd_target(pid_t pid, int fd)
{
    char buf[256];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Waits (bounded) until the site has no daemon; true when none is left.
bool gone(Site &s)
{
    return qixtest::wait_until([&] { return s.daemons().empty(); }, 10000, 100);
}

TEST(ServiceStart, TwiceAndRemembered)
{
    // No platform in the configuration: nothing to wait for, so no "not online yet" (and no
    // knob to shorten that wait either).
    Site s;
    std::string key = s.dir.file("key");
    contest::write_file(key, s.qix({"genpsk"}).out);
    std::string node = "127.0.0.1:" + std::to_string(qixtest::free_port()) + " --psk-file " + key;
    contest::Run r = s.qix({"start", "-d", "--node", node});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qix started in the background (log: " + s.dir.file("qix.log") + ")\n");
    std::vector<pid_t> d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    std::string line = cmdline(d[0]);
    EXPECT_NE(line.find(" run -d --log " + s.dir.file("qix.log") + " --pidfile " +
                        s.dir.file("qix.pid") + " --node " + node),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find(" -d", line.find(" -d") + 1), std::string::npos) << "the given -d is left out";
    // Detached: a session of its own, the standard streams on /dev/null.
    EXPECT_NE(getsid(d[0]), getsid(0));
    for (int fd = 0; fd < 3; fd++)
        EXPECT_EQ(fd_target(d[0], fd), "/dev/null") << fd;

    r = s.qix({"start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qix is already running (qix restart starts it again)\n");
    EXPECT_EQ(s.daemons(), d);

    EXPECT_EQ(s.qix({"stop"}).status, 0);
    ASSERT_TRUE(gone(s));
    // A start without options takes the remembered ones.
    r = s.qix({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(cmdline(d[0]).find(" --node " + node), std::string::npos) << cmdline(d[0]);
    EXPECT_NE(qixtest::read_file(s.dir.file("local.json")).find("\"start\""), std::string::npos);
}

TEST(ServiceStart, FileNamesAreRememberedAbsolute)
{
    // Given relative to the site's folder, then started again from another folder.
    Site s;
    s.env = FAST;
    contest::write_file(s.dir.file("key"), s.qix({"genpsk"}).out);
    std::string peer = "127.0.0.1:" + std::to_string(qixtest::free_port());
    contest::Run r = s.qix({"start", "--node", peer + "  --psk-file key", "--log", "run.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qix started in the background (log: " + s.dir.file("run.log") + ")\n");
    std::string local = qixtest::read_file(s.dir.file("local.json"));
    EXPECT_NE(local.find("\"" + peer + " --psk-file " + s.dir.file("key") + "\", \"--log\", \"" +
                         s.dir.file("run.log") + "\""),
              std::string::npos)
        << local;
    EXPECT_EQ(s.qix({"stop"}).status, 0);
    ASSERT_TRUE(gone(s));
    qixtest::TempDir elsewhere;
    r = contest::run("cd " + contest::quote(elsewhere.path()) + " && " + contest::quote(QIX_BIN) +
                     " -c " + contest::quote(s.conf) + " start </dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(cmdline(d[0]).find("--psk-file " + s.dir.file("key")), std::string::npos)
        << cmdline(d[0]);
    EXPECT_EQ(contest::run("ls -A " + contest::quote(elsewhere.path())).out, "")
        << "nothing made in the other folder";
}

// Two commands that start qix on their own, at once: both find the one daemon and go on.
TEST(ServiceStart, TwoStartsAtOnce)
{
    Site s;
    std::string q = contest::quote(QIX_BIN) + " -c " + contest::quote(s.conf);
    for (int round = 0; round < 3; round++) {
        contest::Run r = contest::run(
            "cd " + contest::quote(s.dir.path()) + " && { " + q + " get keep_awake >a.out 2>a.err & " +
            "a=$!; " + q + " get keep_awake >b.out 2>b.err & b=$!; wait $a; x=$?; wait $b; echo $x $?; }");
        EXPECT_EQ(r.out, "0 0\n") << round << ": " << qixtest::read_file(s.dir.file("a.err"))
                                  << qixtest::read_file(s.dir.file("b.err"));
        EXPECT_EQ(qixtest::read_file(s.dir.file("a.out")), "busy\n");
        EXPECT_EQ(qixtest::read_file(s.dir.file("b.out")), "busy\n");
        EXPECT_EQ(s.daemons().size(), 1u);
        EXPECT_EQ(s.qix({"stop"}).status, 0);
        ASSERT_TRUE(gone(s));
    }
}

TEST(ServiceStart, ConfiguredLogAndRefusedOptions)
{
    Site s;
    s.env = FAST;
    std::string log = s.dir.file("my.log");
    contest::write_file(s.conf, "control = " + s.control + "\nlog = " + log + "\n");
    // Not an option of run: refused before anything is remembered or started.
    contest::Run r = s.qix({"start", "--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qix start: unknown option --bogus\n"), std::string::npos) << r.err;
    EXPECT_EQ(qixtest::read_file(s.dir.file("local.json")), "");
    EXPECT_TRUE(s.daemons().empty());
    // A word too long to be remembered whole: refused, not cut.
    r = s.qix({"start", "--node", "127.0.0.1:9850 --name " + std::string(1100, 'n')});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qix start: a word of at most 1023 characters (127.0.0.1:9850 --name "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(qixtest::read_file(s.dir.file("local.json")), "");
    EXPECT_TRUE(s.daemons().empty());

    r = s.qix({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qix started in the background (log: " + log + ")\n");
    std::vector<pid_t> d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(cmdline(d[0]).find("--log"), std::string::npos) << cmdline(d[0]);
    EXPECT_NE(qixtest::read_file(log).find("control: http://"), std::string::npos);
}

TEST(ServiceStart, RestartWithAndWithoutADaemon)
{
    // Nothing has run here: a restart does not know what to start, says so and starts nothing.
    Site s;
    s.env = FAST;
    contest::Run r = s.qix({"restart"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qix restart: qix is not running, and how it ran here is not known (" +
                         s.dir.file("restart.json") + ": no such file); start it with qix start, "
                         "or as before (qix run -d, qix listen ... -d)\n");
    EXPECT_TRUE(s.daemons().empty());
    ASSERT_EQ(s.qix({"start"}).status, 0);
    std::vector<pid_t> first = s.daemons();
    ASSERT_EQ(first.size(), 1u);
    r = s.qix({"restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> second = s.daemons();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(svctest::cmdline(first[0]), "") << "the first daemon is gone";
    EXPECT_NE(s.status().find("\"power\":{\"keep_awake\":\"busy\""), std::string::npos);
    // Words that a start cannot take (more than it remembers) stop nothing.
    std::vector<std::string> words = {"restart"};
    for (int k = 0; k < 17; k++)
        words.insert(words.end(), {"--node", "127.0.0.1:" + std::to_string(20000 + k)});
    r = s.qix(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qix start: at most 32 words of options\n");
    EXPECT_EQ(s.daemons(), second);
}

// Whether some socket holds UDP port on 127.0.0.1 (bind refused with EADDRINUSE).
bool udp_taken(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = qixtest::loopback4((uint16_t)port);
    bool taken = bind(fd, (sockaddr *)&a, sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// A restart brings back what ran: the daemon of "listen" (its port, key file and policy), of a
// "run" started by hand with a node, of "start", and of "run" with as many nodes as it takes;
// whether that qix still runs, was killed (kill -9) or was stopped. Words given to "run" by hand
// are not remembered for a later "start".
TEST(ServiceStart, RestartBringsBackWhatRan)
{
    struct Case {
        const char *what;
        std::vector<std::string> words; // PORT stands for the port, KEY for the key file
        std::vector<std::string> again; // in the new daemon's command line
        bool listens;                   // UDP port PORT is taken while it runs
        size_t nodes;                   // of the command line, in the status
    };
    std::vector<std::string> many = {"run", "-d"};
    std::string many_line;
    for (int k = 0; k < 32; k++) {
        std::string node = "127.0.0.1:" + std::to_string(20000 + k) + " --psk-file KEY";
        many.insert(many.end(), {"--node", node});
        many_line += " --node " + node;
    }
    const Case cases[] = {
        {"listen", {"listen", "127.0.0.1:PORT", "--psk-file", "key", "--allow", "lan", "-d"},
         {" listen 127.0.0.1:PORT -d ", " --psk-file KEY --allow lan"}, true, 0},
        {"run", {"run", "-d", "--direct", "127.0.0.1:PORT", "--psk-file", "key"},
         {" run -d ", " --direct 127.0.0.1:PORT --psk-file KEY"}, true, 0},
        {"run", {"run", "-d", "--node", "127.0.0.1:PORT  --psk-file key --name far"},
         {" run -d ", " --node 127.0.0.1:PORT --psk-file KEY --name far"}, false, 1},
        {"run", {"start", "--node", "127.0.0.1:PORT --psk-file key --name far"},
         {" run -d ", " --node 127.0.0.1:PORT --psk-file KEY --name far"}, false, 1},
        {"run", many, {" run -d ", many_line}, false, 32},
    };
    for (const Case &c : cases) {
        for (const char *how : {"running", "kill -9", "stop"}) {
            SCOPED_TRACE(c.words[0] + " " + c.words[c.words.size() > 2 ? 2 : 1] + " (" +
                         std::to_string(c.words.size()) + " words), " + how);
            Site s;
            s.env = FAST;
            contest::write_file(s.dir.file("key"), s.qix({"genpsk"}).out);
            chmod(s.dir.file("key").c_str(), 0600);
            std::string port = std::to_string(qixtest::free_port());
            auto fill = [&](std::string w) {
                for (auto [from, to] : {std::pair<std::string, std::string>{"PORT", port},
                                        {"KEY", s.dir.file("key")}})
                    for (size_t at; (at = w.find(from)) != std::string::npos;)
                        w.replace(at, from.size(), to);
                return w;
            };
            std::vector<std::string> words;
            for (const std::string &w : c.words)
                words.push_back(fill(w));
            contest::Run r = s.qix(words);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<pid_t> first = svctest::pids_with(s.conf + " ");
            ASSERT_EQ(first.size(), 1u);
            std::string ran = cmdline(first[0]);
            if (std::string(how) == "kill -9") {
                kill(first[0], SIGKILL);
            } else if (std::string(how) == "stop") {
                EXPECT_EQ(s.qix({"stop"}).status, 0);
            }
            if (std::string(how) != "running") {
                ASSERT_TRUE(qixtest::wait_until([&] { return cmdline(first[0]).empty(); }, 10000));
            }

            r = s.qix({"restart"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("qix started in the background"), std::string::npos) << r.err;
            std::vector<pid_t> d = s.daemons();
            ASSERT_EQ(d.size(), 1u);
            EXPECT_NE(d[0], first[0]);
            for (const std::string &part : c.again)
                EXPECT_NE(cmdline(d[0]).find(fill(part)), std::string::npos)
                    << "ran: " << ran << "\nnow: " << cmdline(d[0]);
            if (c.listens) {
                EXPECT_TRUE(udp_taken(atoi(port.c_str()))) << "the new qix listens on " << port;
            }
            std::string status = s.status();
            EXPECT_NE(status.find("\"restart\":[\"" + std::string(c.what) + "\""), std::string::npos)
                << status.substr(0, 300);
            size_t nodes = 0;
            const std::string temporary = "\"source\":\"temporary\"";
            for (size_t at = 0; (at = status.find(temporary, at)) != std::string::npos; at++)
                nodes++;
            EXPECT_EQ(nodes, c.nodes);
            // Words given by hand are not remembered for a later start.
            std::string local = qixtest::read_file(s.dir.file("local.json"));
            EXPECT_EQ(local.find("\"start\"") != std::string::npos, words[0] == "start") << local;
        }
    }
}

// A restart starts qix again with the words it was started with: what was changed at run time
// in the nodes of those words (a forward deleted, a node deleted, one added for this run only)
// is said, and the words are what comes back. Without a change nothing is said.
TEST(ServiceStart, RestartSaysWhatItDoesNotBringBack)
{
    Site s;
    s.env = FAST;
    contest::write_file(s.dir.file("key"), s.qix({"genpsk"}).out);
    chmod(s.dir.file("key").c_str(), 0600);
    auto addr = [] { return "127.0.0.1:" + std::to_string(qixtest::free_port()); };
    std::string far = addr(), gone = addr(), extra = addr(), keep = std::to_string(qixtest::free_port()),
                cut = std::to_string(qixtest::free_port());
    std::string far_text = far + " --psk-file " + s.dir.file("key") + " --name far -L " + keep +
                           ":127.0.0.1:9 -L " + cut + ":127.0.0.1:9";
    std::string gone_text = gone + " --psk-file " + s.dir.file("key") + " --name gone";
    contest::Run r = s.qix({"run", "-d", "--node", far_text, "--node", gone_text});
    ASSERT_EQ(r.status, 0) << r.err;
    r = s.qix({"restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;

    EXPECT_EQ(s.qix({"forward", "far", "del", "-L", cut + ":127.0.0.1:9"}).status, 0);
    EXPECT_EQ(s.qix({"node", "del", "gone"}).status, 0);
    r = s.qix({"node", "add", extra, "--psk-file", "key", "--name", "extra", "--temp", "--no-wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = s.qix({"restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("note: changed since it started: far (its forwards changed), extra "
                          "(added for this run), gone (removed); a restart starts it again as it "
                          "was started (run ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(" --node \"" + far_text + "\" --node \"" + gone_text +
                         "\"), not as it is now\n"),
              std::string::npos)
        << r.err;
    std::string status = s.status();
    EXPECT_NE(status.find("\"label\":\"gone\""), std::string::npos);
    EXPECT_EQ(status.find("\"label\":\"extra\""), std::string::npos);
    EXPECT_NE(status.find("\"port\":" + cut), std::string::npos) << "the deleted forward is back";
}

// A key typed in: the restart says why it cannot, and the qix that runs goes on.
TEST(ServiceStart, RestartOfATypedKeyRefuses)
{
    Site s;
    s.env = FAST;
    std::string key = s.qix({"genpsk"}).out;
    contest::write_file(s.dir.file("key"), key);
    std::string port = std::to_string(qixtest::free_port());
    contest::Run r = contest::run("cd " + contest::quote(s.dir.path()) + " && " +
                                  contest::quote(QIX_BIN) + " -c " + contest::quote(s.conf) +
                                  " listen 127.0.0.1:" + port + " --psk - -d <key");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> first = svctest::pids_with(s.conf + " listen");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(cmdline(first[0]).find(key.substr(0, 20)), std::string::npos) << "no key shown";
    r = s.qix({"restart"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qix restart: the running qix cannot be started again as it runs: its key "
                     "was typed on standard input (--psk -), which qix keeps nowhere; start it "
                     "again with the key in a file (--psk-file FILE) (it goes on running)\n");
    EXPECT_EQ(svctest::pids_with(s.conf + " listen"), first);
    EXPECT_TRUE(udp_taken(atoi(port.c_str())));
    EXPECT_EQ(s.status().find(key.substr(0, 20)), std::string::npos) << "no key in the status";
}

TEST(ServiceStart, ADaemonThatEndsAtOnceIsReportedAtOnce)
{
    // Before the daemon leaves the terminal (its log cannot be opened) and after (its control
    // address is taken by another program): either way its own message is shown at once. Were
    // the end not seen, the wait for an answer would run out with another message.
    Site s;
    s.env = {{"QIX_TEST_ANSWER_MS", "60000"}};
    contest::Run r = s.qix({"start", "--log", "/nonexistent-dir/qix.log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qix: cannot open the log /nonexistent-dir/qix.log\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(s.daemons().empty());

    Site t;
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(t.control.substr(t.control.find(':') + 1).c_str()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    r = t.qix({"start"});
    close(busy);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(another qix running there? set control = IP:PORT or control = off)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qix: the background qix did not start\n"), std::string::npos) << r.err;
    EXPECT_TRUE(t.daemons().empty());
}

// A usage error of the commands that start qix is found before anything starts.
TEST(ServiceStart, SettingsWordsAreCheckedBeforeAStart)
{
    Site s;
    s.env = FAST;
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"set", "log_level", "shouting"}, "log_level: error, warn, info, debug or trace\n"},
        {{"set", "no_such_key", "1"}, "no_such_key: not a configuration key\n"},
        {{"set", "max_calls", "-5"}, "max_calls: a number from 0 to 4096\n"},
        {{"set", "log_level", "info", "extra"}, "set KEY VALUE [--no-save]\n"},
        {{"get", "a", "b"}, "get [KEY]\n"},
        {{"get", "no_such_key"}, "no_such_key: not a configuration key\n"},
    };
    for (const Case &c : cases) {
        contest::Run r = s.qix(c.words);
        EXPECT_EQ(r.status, 2) << c.words[1];
        EXPECT_EQ(r.err, c.err) << c.words[1];
        EXPECT_TRUE(s.daemons().empty()) << c.words[1];
    }
    // Good words go on to the daemon, which is started for them; a module's key is a key.
    contest::Run r = s.qix({"set", "log_level", "debug", "--no-save"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "log_level = debug (not saved)\n");
    EXPECT_EQ(s.daemons().size(), 1u);
    r = s.qix({"get", "tun_name"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Words that the new qix would refuse (a port out of range, a node without its port, a key file
// that cannot be read or holds no key, a direct node or listener without a key, an option run
// does not take): a restart refuses them before it stops the running qix, and neither it nor a
// start remembers them. A start whose qix does not come up remembers nothing either, and the
// words that worked are what later starts take.
TEST(ServiceStart, RefusedWordsStopAndRememberNothing)
{
    Site s;
    s.env = FAST;
    contest::write_file(s.dir.file("key"), s.qix({"genpsk"}).out);
    chmod(s.dir.file("key").c_str(), 0600);
    contest::write_file(s.dir.file("junk"), "not a key\n");
    chmod(s.dir.file("junk").c_str(), 0600);
    std::string good = "127.0.0.1:" + std::to_string(qixtest::free_port()) + " --psk-file " +
                       s.dir.file("key");
    contest::Run r = s.qix({"start", "--node", good});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> first = s.daemons();
    ASSERT_EQ(first.size(), 1u);
    const std::string local = qixtest::read_file(s.dir.file("local.json"));
    ASSERT_NE(local.find(good), std::string::npos) << local;
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"--direct", "70000", "--psk-file", "key"}, " --direct: \"70000\" is not a port number (0 to 65535)\n"},
        {{"--node", "127.0.0.1 --psk-file key"}, "a direct node needs its port: 127.0.0.1:PORT"},
        {{"--node", "127.0.0.1:9 --psk-file nokey"},
         " --psk-file " + s.dir.file("nokey") + ": cannot read " + s.dir.file("nokey")},
        {{"--direct", "9850", "--psk-file", "junk"}, "junk does not hold a key"},
        {{"--node", "127.0.0.1:9 --name far"}, "peer 127.0.0.1:9: needs --psk-file F"},
        {{"--direct", "9850"}, "direct connections need a key"},
        {{"--node", "127.0.0.1:9 --psk-file key --bogus x"}, "unknown option --bogus"},
        {{"--pidfile"}, "--pidfile needs a value"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"restart"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        r = s.qix(words);
        EXPECT_EQ(r.status, 2) << c.words[0] << " " << c.words.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(s.daemons(), first) << "still the one that ran: " << r.err;
        EXPECT_EQ(qixtest::read_file(s.dir.file("local.json")), local);
    }
    // Its own words no longer hold (the key is gone): it is not stopped for a start that fails.
    ASSERT_EQ(rename(s.dir.file("key").c_str(), s.dir.file("key.away").c_str()), 0);
    r = s.qix({"restart"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot read " + s.dir.file("key")), std::string::npos) << r.err;
    EXPECT_EQ(s.daemons(), first);
    ASSERT_EQ(rename(s.dir.file("key.away").c_str(), s.dir.file("key").c_str()), 0);

    EXPECT_EQ(s.qix({"stop"}).status, 0);
    ASSERT_TRUE(gone(s));
    for (const Case &c : cases) {
        std::vector<std::string> words = {"start"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        r = s.qix(words);
        EXPECT_EQ(r.status, 2) << c.words[0] << " " << c.words.back() << ": " << r.err;
        EXPECT_TRUE(s.daemons().empty()) << r.err;
        EXPECT_EQ(qixtest::read_file(s.dir.file("local.json")), local);
    }
    // Words that read well but whose qix fails: not remembered.
    r = s.qix({"start", "--log", "/nonexistent-dir/qix.log"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(qixtest::read_file(s.dir.file("local.json")), local);
    r = s.qix({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> d = s.daemons();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(cmdline(d[0]).find(" --node " + good), std::string::npos) << cmdline(d[0]);
}

TEST(ServiceStart, AutomaticStartAndControlOff)
{
    Site s;
    s.env = FAST;
    // "get" needs the daemon: it is started first.
    contest::Run r = s.qix({"get", "keep_awake"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "busy\n");
    EXPECT_EQ(s.daemons().size(), 1u);
    // "status" does not start one.
    Site t;
    r = t.qix({"status"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(t.daemons().empty());

    // "web --no-start" never starts one: without a token it says qix has not run here.
    Site w;
    w.env = FAST;
    r = w.qix({"web", "--no-open", "--no-start"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("qix web: qix has not run here yet (no control token in "), std::string::npos)
        << r.err;
    EXPECT_TRUE(w.daemons().empty());
    // "web" starts the daemon first, then prints the address of a console that answers.
    r = w.qix({"web", "--no-open"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("web console: http://127.", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("/#code="), std::string::npos) << r.out;
    EXPECT_EQ(w.daemons().size(), 1u);
    EXPECT_EQ(w.qix({"stop"}).status, 0);

    Site off("control = off\n");
    contest::write_file(off.conf, "control = off\n");
    r = off.qix({"start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qix: the configuration turns the control interface off (control = off): qix "
                     "cannot be started or reached in the background; run it with qix run\n");
    EXPECT_TRUE(off.daemons().empty());
}

} // namespace

} // namespace start_test
