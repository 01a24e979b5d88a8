// The qix program itself, as a user runs it: exit statuses, help texts, and a "listen" daemon
// driven from the command line and with curl, stopped by command and by signals.
#include <gtest/gtest.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <sys/inotify.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/file_io.h"
#include "platform/sys.h"
#include "qix_proc.h"
#include "testutil.h"

namespace qix_test {

using contest::Qix;
using contest::Site;
using contest::dir_until;
using contest::file_becomes;
using contest::qix_run;
using Result = contest::Run;

namespace {

using contest::read_file;

void write_file(const std::string &path, const std::string &text, uint32_t mode = 0600)
{
    ASSERT_TRUE(contest::write_file(path, text, mode)) << path;
}

std::string golden(const char *name)
{
    return read_file(qixtest::source_path("client/tests/console/golden/") + name);
}

const char *LISTENING = "control: http://";

} // namespace

TEST(Qix, ExitStatuses)
{
    Site s;
    Site off("control = off\n");
    qixtest::TempDir bare; // no configuration at all
    struct Case {
        Site *site;
        std::vector<std::string> args;
        int status;
        std::string err; // a part of standard error
    } cases[] = {
        {nullptr, {}, 2, ""},
        {nullptr, {"help"}, 0, ""},
        {nullptr, {"help", "nosuch"}, 2, "qix: no command \"nosuch\" (qix help lists them)\n"},
        {nullptr, {"nosuch"}, 2, "qix: no command \"nosuch\" (qix help lists them)\n"},
        {nullptr, {"status"}, 3, "qix is not running (start it: qix start)\n(no configuration "},
        {nullptr, {"stop"}, 3, "; a qix run without a configuration file has no control address: "
                               "Ctrl+C or kill ends it)\n"},
        {nullptr, {"show"}, 1, "qix: cannot read the configuration "},
        {nullptr, {"run", "--once"}, 2, "qix run --once: with which node? (--node \"NUMBER ...\")\n"},
        {nullptr, {"listen", "9850"}, 2,
         "listen needs --psk-file F (or --psk - to type the key); make a key with: qix genpsk\n"},
        {nullptr, {"listen", "9850", "--psk", "k", "--allow", "a#b"}, 2,
         "resource: one line without '#'\n"},
        {nullptr, {"run", "--bogus"}, 2, "Usage:   qix run [-d] [--log FILE]"},
        {&s, {"status"}, 3, "qix is not running (start it: qix start)\n"},
        {&s, {"stop"}, 3, "qix is not running (start it: qix start)\n"},
        {&s, {"log"}, 3, "qix is not running (start it: qix start)\n"},
        {&off, {"node", "add", "123456789"}, 3,
         "qix is not running with a control address (control = off) (start it: qix start); qix "
         "run --node \"...\" runs a node in the foreground\n"},
        {&s, {"set", "log_level"}, 2, "qix set: give a setting and its value (qix get lists them)\n"},
        {&s, {"bind"}, 2,
         "qix bind: which device? Give its number\nUsage:   qix bind NUMBER [-p PASSWORD]\nExample: "
         "qix bind 123456789 -p WXKT-PLMQ\nMore:    qix help bind\n"},
        {&s, {"forward", "add", "-L", "1:a:2"}, 2,
         "qix forward: the node comes first: qix forward NODE add -L|-D|-R SPEC\nUsage:   qix "
         "forward [NODE]\n         qix forward NODE add -L|-D|-R|-T SPEC... [--save]\n         "
         "qix forward del NUMBER...\n         qix forward NODE del NUMBER|-L|-D|-R|-T SPEC...\n"},
        {&s, {"node", "ls"}, 2, "qix node: add, del, set or wake? (qix node alone lists the nodes)\n"},
        // An option a command does not have is named, never ignored.
        {&s, {"status", "--jsn"}, 2, "qix status: unknown option --jsn\nUsage:   qix status [--json]\n"},
        {&s, {"stop", "--force"}, 2, "qix stop: unknown option --force\n"},
        {&s, {"log", "-n"}, 2, "qix log: -n needs a value\n"},
        {&s, {"web", "--no-browser"}, 2, "qix web: unknown option --no-browser\n"},
        {&s, {"start", "--direkt", "9850"}, 2, "qix start: unknown option --direkt\n"},
        {&s, {"run", "--nodes", "192.168.1.20:9850"}, 2, "qix run: unknown option --nodes\n"},
        {nullptr, {"listen", "9850", "--psk-file", "k", "--alow", "lan"}, 2,
         "qix listen: unknown option --alow\n"},
        // A direct node without its port, with or without a configuration (here one without a
        // platform).
        {&s, {"run", "--node", "192.168.1.20 --psk-file key"}, 2,
         "qix run --node \"192.168.1.20 --psk-file key\": peer 192.168.1.20: a direct node needs "
         "its port: 192.168.1.20:PORT\n"},
        {nullptr, {"run", "--node", "192.168.1.20 --psk-file key"}, 2,
         "a direct node needs its port: 192.168.1.20:PORT\n"},
    };
    // The commands that start qix in the background name the file they looked for, without -c.
    for (std::vector<std::string> args : {std::vector<std::string>{"forward"}, {"get"}, {"set", "log_level", "debug"}}) {
        Result r = qix_run(bare.path(), args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "qix: no configuration file " + bare.path() + "/config/qix/qix.conf (the default: no "
                         "-c FILE was given); create it, or name one with -c FILE\n")
            << args[0];
    }
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        Result r = c.site ? c.site->qix(c.args) : qix_run(bare.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // "id" and "genpsk" need no configuration.
    Result r = qix_run(bare.path(), {"id"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 11), "client_id: ");
    r = qix_run(bare.path(), {"genpsk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 44u);
}

TEST(Qix, HelpTexts)
{
    qixtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *file;
        int status;
    } cases[] = {
        {{"-c", "/etc/x.conf", "help"}, "help.txt", 0},
        {{"-c", "/etc/x.conf"}, "help.txt", 2},
        {{"help", "run"}, "help-run.txt", 0},
        {{"help", "node"}, "help-node.txt", 0},
        {{"resource", "--help"}, "help-resource.txt", 0},
        {{"help", "listen"}, "help-listen.txt", 0},
        {{"help", "web"}, "help-web.txt", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Result r = qix_run(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, golden(c.file));
    }
}

TEST(Qix, ListenDaemonServesTheCommandLine)
{
    Site s;
    Qix d(s.dir.path(), s.listen_args());
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    struct stat st;
    ASSERT_EQ(stat(s.dir.file("control.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string token = s.token();
    token.pop_back();
    EXPECT_EQ(token.size(), 43u);

    // Each command line gives what the daemon's /v1/cmd gives for the same words.
    for (std::vector<std::string> words :
         {std::vector<std::string>{"status"}, {"get"}, {"get", "log_level"},
          {"set", "log_level", "debug", "--no-save"}, {"log", "-n", "5"}}) {
        std::string json = "{\"argv\":[";
        for (size_t i = 0; i < words.size(); i++)
            json += (i ? ",\"" : "\"") + words[i] + "\"";
        json += "]}";
        contest::Http h = contest::curl("-H 'Authorization: Bearer " + token + "' --data-binary '" +
                                        json + "' http://" + s.control + "/v1/cmd");
        ASSERT_EQ(h.status, 200) << words[0];
        Result r = s.qix(words);
        int code = atoi(h.body.c_str() + h.body.find(':') + 1);
        EXPECT_EQ(r.status, code) << words[0];
        EXPECT_FALSE((r.status == 0 ? r.out : r.err).empty()) << words[0];
    }
    // A setting says whether it applies at once or only after a restart.
    for (auto [key, live] : {std::pair<std::string, bool>{"log_level", true}, {"tun_mtu", false}}) {
        contest::Http h = contest::curl("-X PUT -H 'Authorization: Bearer " + token +
                                        "' --data-binary '{\"value\":\"" +
                                        (live ? "info" : "1400") + "\",\"save\":false}' http://" +
                                        s.control + "/v1/config/" + key);
        EXPECT_EQ(h.status, 200) << key;
        EXPECT_EQ(h.body, std::string("{\"ok\":true,\"live\":") + (live ? "true" : "false") + "}\n")
            << key;
    }
    Result st_json = s.qix({"id"});
    EXPECT_EQ(st_json.status, 0);

    // Host and token refusals.
    contest::Http h = contest::curl("http://" + s.control + "/v1/status");
    EXPECT_EQ(h.status, 401);
    h = contest::curl("-H 'Host: 127.0.0.1' -H 'Authorization: Bearer " + token + "' http://" +
                      s.control + "/v1/status");
    EXPECT_EQ(h.status, 403);
    // The built-in console, at its address of this run: index.html (compressed, never cached)
    // names its assets under a hash of the set, and those are cached for good.
    std::smatch m;
    std::string web = s.qix({"web", "--no-open"}).out;
    ASSERT_TRUE(std::regex_search(web, m, std::regex("^web console: (http://[^#]+/)#code="))) << web;
    std::string console = m[1];
    h = contest::curl("--compressed -D - " + console);
    EXPECT_EQ(h.status, 200);
    EXPECT_NE(h.body.find("Cache-Control: no-store"), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("Content-Encoding: gzip"), std::string::npos) << h.body;
    size_t at = h.body.find("src=\"assets/");
    ASSERT_NE(at, std::string::npos) << h.body;
    std::string app = h.body.substr(at + 5, h.body.find('"', at + 5) - at - 5);
    EXPECT_EQ(app.size(), std::string("assets/0123456789abcdef/app.js").size()) << app;
    h = contest::curl("--compressed -D - " + console + app);
    EXPECT_EQ(h.status, 200);
    EXPECT_NE(h.body.find("Cache-Control: public, max-age=31536000, immutable"), std::string::npos);
    EXPECT_NE(h.body.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
    EXPECT_NE(h.body.find("takeCode"), std::string::npos);
    EXPECT_EQ(contest::curl(console + "assets/0000000000000000/app.js").status, 404);
    EXPECT_EQ(contest::curl("http://" + s.control + "/" + app).status, 401); // not there

    Result stop = s.qix({"stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "stopping\n");
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
}

TEST(Qix, SignalsStopAndReopenTheLog)
{
    Site s;
    std::string log = s.dir.file("qix.log");
    Qix d(s.dir.path(), s.listen_args(log));
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    // The log rotated away: SIGHUP makes the daemon write a new one.
    ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
    kill(d.pid, SIGHUP);
    ASSERT_TRUE(d.wait_for("log reopened (SIGHUP)")) << d.err;
    EXPECT_NE(read_file(log).find("log reopened (SIGHUP)"), std::string::npos);
    EXPECT_NE(read_file(log + ".old").find(LISTENING), std::string::npos);
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
    EXPECT_NE(d.err.find("SIGTERM: stopping"), std::string::npos);
}

// "log = off" in qix.conf: no log file, the log stays on standard error.
TEST(Qix, LogOffWritesNoLogFile)
{
    Site s("log = off\n");
    Qix d(s.dir.path(), s.listen_args());
    EXPECT_TRUE(d.wait_for(LISTENING)) << d.err;
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
    struct stat st;
    EXPECT_NE(stat(s.dir.file("off").c_str(), &st), 0) << read_file(s.dir.file("off"));
}

TEST(Qix, ARestartBindsTheControlAddressAtOnce)
{
    Site s;
    {
        Qix d(s.dir.path(), s.listen_args());
        ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
        // A served request leaves the daemon's end of the connection in TIME_WAIT.
        EXPECT_NE(s.qix({"get"}).status, 3);
        // A second daemon (with a data folder of its own) cannot listen there while the first
        // one does.
        qixtest::TempDir own;
        std::vector<std::string> twin_args = s.listen_args();
        twin_args.insert(twin_args.begin() + 2, {"--dir", own.path()});
        Qix twin(s.dir.path(), twin_args);
        EXPECT_EQ(twin.wait_exit(), 1);
        EXPECT_NE(twin.err.find("(another qix running there? set control = IP:PORT or control = off)"),
                  std::string::npos)
            << twin.err;
        kill(d.pid, SIGINT);
        EXPECT_EQ(d.wait_exit(), 0);
    }
    Qix again(s.dir.path(), s.listen_args());
    ASSERT_TRUE(again.wait_for(LISTENING)) << again.err;
    EXPECT_EQ(s.qix({"stop"}).status, 0);
    EXPECT_EQ(again.wait_exit(), 0);
}

// A misspelt key or a bad value of qix.conf is warned about in the foreground; a qix started in
// the background shows nobody that, so qix status lists what its start warned about.
TEST(Qix, StatusShowsTheConfigurationWarnings)
{
    Site s("contrl = 127.0.0.1:1\nlog_level = loud\n");
    std::vector<std::string> args = s.listen_args();
    args.erase(args.begin(), args.begin() + 2); // the -c FILE that s.qix gives
    args.push_back("-d");
    Result d = s.qix(args);
    ASSERT_EQ(d.status, 0) << d.err;
    Result st = s.qix({"status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("config:  " + s.conf + ":2: unknown key 'contrl': ignored\n"),
              std::string::npos)
        << st.out;
    EXPECT_NE(st.out.find("config:  " + s.conf +
                          ":3: log_level = loud: error, warn, info, debug or trace\n"),
              std::string::npos)
        << st.out;
    EXPECT_EQ(s.qix({"stop"}).status, 0);
}

TEST(Qix, ListenWithoutControlOpensNone)
{
    qixtest::TempDir dir;
    Result k = qix_run(dir.path(), {"genpsk"});
    write_file(dir.file("key"), k.out);
    std::string port = std::to_string(contest::free_port());
    Qix d(dir.path(), {"listen", "127.0.0.1:" + port, "--psk-file", dir.file("key")});
    ASSERT_TRUE(d.wait_for("direct: listening on")) << d.err;
    // The start line says that callers come over UDP, and what a firewall must let in.
    EXPECT_NE(d.err.find("direct: listening on UDP 127.0.0.1:" + port +
                         " (a firewall must let UDP port " + port + " in)"),
              std::string::npos)
        << d.err;
    EXPECT_NE(d.err.find("note: nothing is published here"), std::string::npos);
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
    EXPECT_EQ(d.err.find(LISTENING), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(dir.file("config/qix/control.token").c_str(), &st), 0);

    // Resources published at run time (kept in local.json) are published here too: no note.
    write_file(dir.file("config/qix/local.json"),
               "{\"resources\":[{\"name\":\"web\",\"target\":\"127.0.0.1:8080\",\"type\":"
               "\"tcp\"}]}\n");
    Qix p(dir.path(), {"listen", "127.0.0.1:" + std::to_string(contest::free_port()), "--psk-file",
                       dir.file("key")});
    ASSERT_TRUE(p.wait_for("direct: listening on")) << p.err;
    EXPECT_EQ(p.err.find("nothing is published"), std::string::npos) << p.err;
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
}

// The console's address of this run, "http://IP:PORT/RUN/", and its code from "web --no-open"
// output; empty when the output is not of that form.
static std::pair<std::string, std::string> console_of(const std::string &out)
{
    std::smatch m;
    static const std::regex form("^web console: (http://127\\.\\d+\\.\\d+\\.\\d+:\\d+/[\\w-]{22}/)"
                                 "#code=([\\w-]{22})\n");
    if (!std::regex_search(out, m, form))
        return {};
    return {m[1], m[2]};
}

static std::string origin_of(const std::string &console)
{
    return console.substr(0, console.find('/', 7));
}

// The console's address carries a one-time code, never the control token, and its origin is
// new on every run, apart from the control address: the page trades the code there once for a
// session credential that the daemon keeps in memory, and that counts only there. Opening it
// hands xdg-open only the name of a private redirect file, which is gone once the page has taken
// the code; a browser that does not open is told with exit status 1.
TEST(Qix, WebAddressCarriesAOneTimeCode)
{
    Site s;
    Qix d(s.dir.path(), s.listen_args());
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    std::string token = s.token().substr(0, s.token().find('\n'));
    Result web = s.qix({"web", "--no-open"});
    EXPECT_EQ(web.status, 0) << web.err;
    auto [console, code] = console_of(web.out);
    ASSERT_FALSE(console.empty()) << web.out;
    std::string origin = origin_of(console);
    EXPECT_NE(origin, "http://" + s.control);
    EXPECT_EQ(web.out.find(token), std::string::npos) << web.out;
    EXPECT_EQ(web.out.substr(web.out.find('\n') + 1), "(the address works once, within a minute)\n");

    auto trade = [&](const std::string &at, const std::string &c) {
        return contest::curl("-X POST --data-binary '{\"code\":\"" + c + "\"}' " + at +
                             "/v1/web-session");
    };
    // The control address takes no code and serves no console, only a note.
    EXPECT_EQ(trade("http://" + s.control, code).status, 401);
    contest::Http note = contest::curl("http://" + s.control + "/");
    EXPECT_NE(note.body.find("opens with <code>qix web</code>"), std::string::npos) << note.body;
    EXPECT_EQ(note.body.find("<script"), std::string::npos) << note.body;
    EXPECT_NE(contest::curl("--compressed " + console).body.find("<script type=\"module\""),
              std::string::npos);
    EXPECT_EQ(contest::curl(origin + "/index.html").status, 404); // only under this run's path

    contest::Http h = trade(origin, code);
    ASSERT_EQ(h.status, 200) << h.body;
    ASSERT_EQ(h.body.rfind("{\"session\":\"", 0), 0u) << h.body;
    std::string session = h.body.substr(12, h.body.find('"', 12) - 12);
    EXPECT_EQ(session.size(), 43u);
    std::string bearer = "-H 'Authorization: Bearer " + session + "' ";
    contest::Run st = contest::run("curl -s -i " + bearer + origin + "/v1/status");
    EXPECT_EQ(st.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << st.out;
    EXPECT_NE(st.out.find("\r\nQix-Proof: "), std::string::npos) << st.out;
    // The session counts only at the console, the token only at the control address, and a
    // page of another origin is refused.
    EXPECT_EQ(contest::curl(bearer + "http://" + s.control + "/v1/status").status, 401);
    EXPECT_EQ(contest::curl("-H 'Authorization: Bearer " + token + "' " + origin + "/v1/status")
                  .status, 401);
    EXPECT_EQ(contest::curl(bearer + "-H 'Origin: http://" + s.control + "' " + origin +
                            "/v1/status").status, 403);
    // Once only; and no code is made without a credential.
    h = trade(origin, code);
    EXPECT_EQ(h.status, 403);
    EXPECT_NE(h.body.find("used already or is over a minute old"), std::string::npos) << h.body;
    EXPECT_EQ(contest::curl("-X POST http://" + s.control + "/v1/web-code").status, 401);
    EXPECT_EQ(contest::curl("-X POST " + origin + "/v1/web-code").status, 401);

    // Opening: a "browser" that takes the code from the file it is given, and one that fails.
    qixtest::TempDir bin;
    std::string run = bin.file("run"), args = bin.file("args");
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    std::string old_path = getenv("PATH"), trade_it =
        "code=$(sed -n 's/.*#code=\\([A-Za-z0-9_-]*\\)\".*/\\1/p' \"$1\" | head -n1)\n"
        "curl -s -o /dev/null -X POST --data-binary \"{\\\"code\\\":\\\"$code\\\"}\" " +
        origin + "/v1/web-session\n";
    std::string opening = "web console: " + console + " (opening it in the browser)\n";
    struct Case {
        std::string then; // what the browser does after noting its words and the file's mode
        int status;
        std::string out, err;
    } cases[] = {
        {trade_it + "exit 0", 0, opening + "opened in the browser\n", ""},
        {"exit 3", 1, opening, "qix web: no browser opened the console (xdg-open failed)\n"},
    };
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    for (const Case &c : cases) {
        write_file(bin.file("xdg-open"), "#!/bin/sh\necho \"$@\" > " + args + "\nstat -c %a \"$1\" >> " +
                                             args + "\n" + c.then + "\n");
        chmod(bin.file("xdg-open").c_str(), 0700);
        Result o = s.qix({"web"});
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
        std::string words = read_file(args);
        EXPECT_EQ(words.rfind(run + "/qix-web-", 0), 0u) << words;
        EXPECT_NE(words.find(".html\n600\n"), std::string::npos) << words;
        EXPECT_EQ(words.find("code"), std::string::npos) << words;
        EXPECT_EQ(contest::run("ls -A " + run).out, "");
    }
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(s.qix({"stop"}).status, 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.err;

    // The next run has another origin and another path.
    Qix again(s.dir.path(), s.listen_args());
    ASSERT_TRUE(again.wait_for(LISTENING)) << again.err;
    auto [next, next_code] = console_of(s.qix({"web", "--no-open"}).out);
    ASSERT_FALSE(next.empty());
    EXPECT_NE(origin_of(next), origin);
    EXPECT_NE(next.substr(origin_of(next).size()), console.substr(origin.size()));
    EXPECT_EQ(contest::curl(origin + "/v1/status").status, 0); // nobody there any more
    EXPECT_EQ(s.qix({"stop"}).status, 0);
    EXPECT_EQ(again.wait_exit(), 0) << again.err;
}

// At the console's address only this user's (or root's) connections trade a code or use a
// session: another local user who learns a code, or a session credential, gets nothing.
TEST(Qix, WebConsoleServesOnlyItsUser)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to ask as another user";
    Site s;
    Qix d(s.dir.path(), s.listen_args());
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    Result web = s.qix({"web", "--no-open"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(web.out, m, std::regex("^web console: (http://[^/]+)/\\S*#code=([\\w-]+)\n")))
        << web.out;
    std::string origin = m[1], code = m[2];
    std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    std::string body = "-X POST --data-binary '{\"code\":\"" + code + "\"}' " + origin +
                       "/v1/web-session";
    contest::Run other = contest::run(nobody + "curl -s -m 20 -w '\\n%{http_code}' " + body);
    EXPECT_EQ(other.out.substr(other.out.rfind('\n') + 1), "403") << other.out;
    EXPECT_EQ(other.out.find("session"), std::string::npos) << other.out;
    // The code is still good for its user.
    contest::Http h = contest::curl(body);
    ASSERT_EQ(h.status, 200) << h.body;
    std::string session = h.body.substr(12, h.body.find('"', 12) - 12);
    other = contest::run(nobody + "curl -s -m 20 -w '\\n%{http_code}' -H 'Authorization: Bearer " +
                         session + "' " + origin + "/v1/status");
    EXPECT_EQ(other.out.substr(other.out.rfind('\n') + 1), "403") << other.out;
    EXPECT_EQ(contest::curl("-H 'Authorization: Bearer " + session + "' " + origin + "/v1/status")
                  .status, 200);
    EXPECT_EQ(s.qix({"stop"}).status, 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
}

// A page that never takes its address is not "opened": qix web waits out the code's life and
// says so. Redirect files that a killed qix web left are removed by the next one once their code
// is over, in the runtime folder and in private folders of the temporary folder; a fresh one (an
// opening under way) stays.
TEST(Qix, WebSaysWhenThePageNeverTookItsAddress)
{
    Site s;
    setenv("QIX_TEST_WEB_CODE_MS", "400", 1);
    Qix d(s.dir.path(), s.listen_args());
    unsetenv("QIX_TEST_WEB_CODE_MS");
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    qixtest::TempDir bin;
    std::string run = bin.file("run"), tmp = bin.file("tmp"), left = tmp + "/qix-web-Ab12Cd";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
    write_file(run + "/qix-web-old123.html", "<p>#code=old</p>");
    write_file(run + "/qix-web-new123.html", "<p>#code=new</p>");
    write_file(run + "/other.html", "not ours");
    write_file(left + "/qix-web-old456.html", "<p>#code=old</p>");
    ASSERT_EQ(contest::run("touch -d '1 hour ago' " + run + "/qix-web-old123.html " + run +
                           "/other.html " + left + "/qix-web-old456.html " + left).status, 0);
    // Fresh when qix web looks, however long a loaded machine takes to start it (the code's life
    // is 400 ms here).
    ASSERT_EQ(contest::run("touch -d '+1 minute' " + run + "/qix-web-new123.html").status, 0);
    write_file(bin.file("xdg-open"), "#!/bin/sh\nexit 0\n"); // a browser that never loads it
    chmod(bin.file("xdg-open").c_str(), 0700);
    std::string old_path = getenv("PATH");
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    Result o = s.qix({"web"});
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(o.out.find("opened in the browser"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "qix web: the browser did not open the console within 1 s, and its address "
                     "is no use now\n(qix web --no-open prints an address to open by hand)\n");
    EXPECT_EQ(contest::run("cd " + run + " && ls -A").out, "other.html\nqix-web-new123.html\n");
    EXPECT_EQ(contest::run("ls -A " + tmp).out, "");
    EXPECT_EQ(s.qix({"stop"}).status, 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
}

// web_dir replaces the built-in console: a folder of compressed files is served as it is, an
// empty one gives the placeholder page. "web" still gives the address (the daemon serves that
// page, and the tray must not take the refusal for a daemon that does not run), and says why
// the page holds no console.
TEST(Qix, WebDirReplacesTheBuiltInConsole)
{
    qixtest::TempDir pages;
    std::string empty = pages.file("empty"), full = pages.file("full");
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    ASSERT_EQ(contest::run("printf '<p>own page</p>' | gzip -9n > " + full + "/index.html.gz").status, 0);
    struct Case {
        std::string dir;
        std::string page; // a part of what GET / gives
        int web;          // the status of "web --no-open"
        std::string err;  // a part of its standard error
    } cases[] = {
        {full, "<p>own page</p>", 0, ""},
        {empty, "The web console is not installed", 0, "holds no web console files (web_dir"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        Site s("web_dir = " + c.dir + "\n");
        Qix d(s.dir.path(), s.listen_args());
        ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
        std::string console;
        for (auto words : {std::vector<std::string>{"web", "--no-open"},
                           std::vector<std::string>{"web", "--no-open", "--no-start"}}) {
            Result web = s.qix(words);
            EXPECT_EQ(web.status, c.web);
            EXPECT_NE(web.err.find(c.err), std::string::npos) << web.err;
            console = console_of(web.out).first;
            EXPECT_FALSE(console.empty()) << web.out;
        }
        contest::Http h = contest::curl("--compressed " + console);
        EXPECT_EQ(h.status, 200);
        EXPECT_NE(h.body.find(c.page), std::string::npos) << h.body;
        if (c.dir == empty) {
            // The page that only says so takes no code: the browser gets its plain address.
            std::string old_path = getenv("PATH");
            write_file(s.dir.file("xdg-open"), "#!/bin/sh\necho \"$@\" > " + s.dir.file("args") + "\n");
            chmod(s.dir.file("xdg-open").c_str(), 0700);
            setenv("PATH", (s.dir.path() + ":" + old_path).c_str(), 1);
            Result web = s.qix({"web"});
            setenv("PATH", old_path.c_str(), 1);
            EXPECT_EQ(web.status, 0) << web.err;
            EXPECT_EQ(web.out, "web console: " + console +
                                   " (opening it in the browser)\nopened in the browser\n");
            EXPECT_EQ(read_file(s.dir.file("args")), console + "\n");
        }
        kill(d.pid, SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0) << d.err;
    }
}

// "run" with a configuration that names no platform: a daemon of direct peers with its control
// interface, stopped by command, rather than a refusal for want of root keys.
TEST(Qix, RunWithoutAPlatformServesDirectPeers)
{
    Site s;
    Qix d(s.dir.path(), {"-c", s.conf, "run"});
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    EXPECT_NE(d.err.find(s.conf + " names no platform (no \"root =\" line, the platform's key): direct nodes only"), std::string::npos) << d.err;
    Result st = s.qix({"status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("direct connections only"), std::string::npos) << st.out;
    Result add = s.qix({"node", "add", "123456786", "--no-wait"});
    EXPECT_EQ(add.status, 1);
    EXPECT_EQ(add.err, "peer 123456786: a device number is reached through the platform, and this qix runs "
                       "without one (direct nodes only: HOST:PORT --psk-file F)\n");
    EXPECT_EQ(s.qix({"stop"}).status, 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
}

TEST(Qix, OneShotRunAgainstAListenerEndsByItself)
{
    Site s;
    std::string port = std::to_string(contest::free_port());
    std::vector<std::string> la = {"-c", s.conf, "listen", "127.0.0.1:" + port, "--psk-file", s.key,
                                   "--allow", "lan"};
    Qix d(s.dir.path(), la);
    ASSERT_TRUE(d.wait_for(LISTENING)) << d.err;
    qixtest::TempDir other;
    Qix once(other.path(), {"run", "--once", "--node", "127.0.0.1:" + port + " --psk-file " + s.key});
    ASSERT_TRUE(once.wait_for(": connected (")) << once.err;
    // The listener goes away: the session ends, and with it the one-shot run.
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    int rc = once.wait_exit(60000);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc << ": " << once.err;
}

TEST(Qix, DetachedDaemonWritesItsPidFileAndRemovesIt)
{
    Site s;
    std::string pidfile = s.dir.file("qix.pid"), log = s.dir.file("qix.log");
    std::vector<std::string> args = s.listen_args(log);
    args.insert(args.end(), {"-d", "--pidfile", pidfile});
    Qix parent(s.dir.path(), args);
    EXPECT_EQ(parent.wait_exit(), 0) << parent.err;
    ASSERT_TRUE(file_becomes(pidfile, true));
    long pid = atol(read_file(pidfile).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, (long)parent.pid);
    // It leads a session of its own.
    EXPECT_EQ(getsid((pid_t)pid), (pid_t)pid);
    // The control listener is open once the log says so.
    ASSERT_TRUE(dir_until(s.dir.path(), [&] { return read_file(log).find(LISTENING) != std::string::npos; }))
        << read_file(log);
    Result stop = s.qix({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(file_becomes(pidfile, false));
    EXPECT_NE(read_file(log).find("stopping"), std::string::npos);
}

} // namespace qix_test

namespace qix_test {

namespace {

// Runs fn as uid in a child process; true when it returned 0.
bool as_user(uid_t uid, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgid(uid) == 0 && setuid(uid) == 0 ? fn() : 99);
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

} // namespace

// A root daemon writes its pid file and its log only where no other user can point it
// elsewhere: another user's symbolic link, a folder of another user, and another user's file in
// a sticky folder are refused, and the file they aim at is left as it was; a new file in a
// sticky folder (as in /tmp) is fine.
TEST(Qix, PidFileAndLogOnlyWhereNoOtherUserLeads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t NOBODY = 65534;
    Site s;
    ASSERT_EQ(chmod(s.dir.path().c_str(), 0711), 0);
    std::string shared = s.dir.file("shared"), theirs = s.dir.file("theirs"),
                victim = s.dir.file("victim");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
    write_file(victim, "keep\n");
    // A folder of root's with files named as the daemon's, reached through a link another user
    // made to it (a link of root's there is fine).
    std::string root_dir = s.dir.file("root-only");
    ASSERT_EQ(mkdir(root_dir.c_str(), 0755), 0);
    write_file(root_dir + "/qix.pid", "keep\n");
    write_file(root_dir + "/qix.log", "keep\n");
    ASSERT_EQ(symlink(root_dir.c_str(), (shared + "/roots").c_str()), 0);
    ASSERT_TRUE(as_user(NOBODY, [&] {
        return symlink(victim.c_str(), (shared + "/link.pid").c_str()) == 0 &&
                       symlink(victim.c_str(), (shared + "/link.log").c_str()) == 0 &&
                       symlink(root_dir.c_str(), (shared + "/folder").c_str()) == 0 &&
                       close(open((shared + "/their.pid").c_str(), O_CREAT | O_WRONLY, 0644)) == 0
                   ? 0
                   : 1;
    }));
    struct Case {
        const char *option;
        std::string path;
        std::string err; // "" when the daemon runs
    } cases[] = {
        {"--pidfile", shared + "/link.pid", "qix: the pid file " + shared + "/link.pid is a symbolic link"},
        {"--log", shared + "/link.log", "qix: the log " + shared + "/link.log is a symbolic link"},
        {"--pidfile", shared + "/their.pid", "qix: the pid file " + shared + "/their.pid belongs to another user"},
        {"--pidfile", theirs + "/qix.pid", "qix: the pid file " + theirs + "/qix.pid is in " + theirs + ", which another user may write"},
        {"--pidfile", shared + "/folder/qix.pid", "qix: the pid file " + shared + "/folder/qix.pid is in " + shared + ", which another user may write"},
        {"--log", shared + "/folder/qix.log", "qix: the log " + shared + "/folder/qix.log is in " + shared + ", which another user may write"},
        {"--pidfile", shared + "/new.pid", ""},
        {"--pidfile", shared + "/roots/new.pid", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Result r = qix_run(s.dir.path(), {"-c", s.conf, "listen",
                                          "127.0.0.1:" + std::to_string(contest::free_port()),
                                          "--psk-file", s.key, "-d", c.option, c.path});
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(dir_until(c.path.substr(0, c.path.rfind('/')), [&] { return !read_file(c.path).empty(); }));
            EXPECT_EQ(s.qix({"stop"}).status, 0);
            EXPECT_TRUE(file_becomes(c.path, false)); // the file it wrote, removed on exit
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        EXPECT_EQ(read_file(victim), "keep\n");
        EXPECT_EQ(read_file(root_dir + "/qix.pid"), "keep\n");
        EXPECT_EQ(read_file(root_dir + "/qix.log"), "keep\n");
    }
}

// A root qix does not start on a data folder, or with a control token, that another user could
// have planted (that user would command root's qix with the token they chose): a folder of
// theirs, one that others may write (named with --dir or dir in the configuration), or a token
// in a folder that others may write. A folder of root's within a sticky folder (as in /tmp) is
// fine.
TEST(Qix, DataFolderAndTokenOnlyOutOfOtherUsersReach)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t NOBODY = 65534;
    Site s;
    ASSERT_EQ(chmod(s.dir.path().c_str(), 0711), 0);
    std::string theirs = s.dir.file("theirs"), open_dir = s.dir.file("open"),
                sticky = s.dir.file("sticky"), mine = sticky + "/mine";
    for (const std::string &d : {theirs, open_dir, sticky})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    const std::string planted = "planted-by-nobody\n";
    ASSERT_TRUE(as_user(NOBODY, [&] {
        return write(open((theirs + "/control.token").c_str(), O_CREAT | O_WRONLY, 0600),
                     planted.data(), planted.size()) == (ssize_t)planted.size() &&
                       write(open((sticky + "/planted.token").c_str(), O_CREAT | O_WRONLY, 0600),
                             planted.data(), planted.size()) == (ssize_t)planted.size()
                   ? 0
                   : 1;
    }));
    std::string with_dir = s.dir.file("dir.conf"), with_token = s.dir.file("token.conf");
    write_file(with_dir, "control = " + s.control + "\ndir = " + theirs + "\n");
    write_file(with_token, "control = " + s.control + "\ndir = " + mine + "\ncontrol_token = " +
                               sticky + "/planted.token\n");
    struct Case {
        std::vector<std::string> args;
        std::string err; // "" when the daemon runs
    } cases[] = {
        {{"-c", s.conf, "--dir", theirs, "run", "-d"},
         "qix: the data folder " + theirs + " is not safe to use: " + theirs + " belongs to nobody"},
        {{"-c", with_dir, "run", "-d"},
         "qix: the data folder " + theirs + " is not safe to use: " + theirs + " belongs to nobody"},
        {{"-c", s.conf, "--dir", open_dir, "run", "-d"},
         "qix: the data folder " + open_dir + " is not safe to use: " + open_dir +
             " (of root) may be written by other users"},
        {{"-c", with_token, "run", "-d"},
         "qix: the control token " + sticky + "/planted.token is not safe to use: " + sticky +
             " (of root) may be written by other users"},
        {{"-c", s.conf, "--dir", mine, "run", "-d"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
        Result r = qix_run(s.dir.path(), c.args);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(qix_run(s.dir.path(), {"-c", s.conf, "--dir", mine, "stop"}).status, 0);
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_NE(qix_run(s.dir.path(), {"-c", s.conf, "status"}).status, 0);
        }
    }
    EXPECT_EQ(read_file(theirs + "/control.token"), planted);
    EXPECT_EQ(read_file(sticky + "/planted.token"), planted);
}

} // namespace qix_test
