// The tray's core without a display: finding qix, the texts it shows (state line, mapping
// lines, tooltip), running children under a deadline, and polling a control listener with a
// fake qix script or the real qix.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../console/qix_proc.h"
#include "tray.h"

namespace tray_core_test {

namespace {

using contest::Daemon;
using qixtest::TempDir;

std::string find_in(const TempDir &d, const std::vector<std::string> &files)
{
    for (const std::string &f : files) {
        std::string path = d.path() + "/" + f;
        std::string dir = path.substr(0, path.rfind('/'));
        contest::run("mkdir -p " + contest::quote(dir));
        if (f.back() == '/')
            mkdir(path.c_str(), 0700);
        else
            contest::write_file(path, "#!/bin/sh\n");
    }
    mkdir((d.path() + "/build").c_str(), 0700);
    mkdir((d.path() + "/build/tray").c_str(), 0700);
    std::string sys1 = d.path() + "/usr/bin", sys2 = d.path() + "/usr/local/bin";
    const char *dirs[] = {sys1.c_str(), sys2.c_str()};
    char out[1024];
    tray_find_qix((d.path() + "/build/tray/qix-tray").c_str(), dirs, 2, out, sizeof out);
    std::string r = out;
    return r.rfind(d.path(), 0) == 0 ? r.substr(d.path().size()) : r;
}

TEST(TrayCore, FindsQixBesideThenBuildTreeThenSystemThenPath)
{
    struct Case {
        std::vector<std::string> files;
        std::string want;
    } cases[] = {
        {{"build/tray/qix", "build/app/qix", "usr/bin/qix"}, "/build/tray/qix"},
        {{"build/app/qix", "usr/bin/qix"}, "/build/tray/../app/qix"},
        {{"usr/bin/qix", "usr/local/bin/qix"}, "/usr/bin/qix"},
        {{"usr/local/bin/qix"}, "/usr/local/bin/qix"},
        {{"build/tray/qix/", "usr/local/bin/qix"}, "/usr/local/bin/qix"}, // a folder is no hit
        {{}, "qix"},
    };
    for (const Case &c : cases) {
        TempDir d;
        EXPECT_EQ(find_in(d, c.files), c.want) << c.files.size() << " files";
    }
}

TEST(TrayCore, StateLineOfEachState)
{
    struct Case {
        int state;
        const char *account, *login, *want;
    } cases[] = {
        {TRAY_NONE, "", "", "qix …"},
        {TRAY_NEVER, "", "", "qix 还没有运行过"},
        {TRAY_DOWN, "", "", "qix 未运行"},
        {TRAY_RUNNING, "123", "me@example.com", "运行中，未连接平台"},
        {TRAY_ONLINE, "123", "me@example.com", "在线（me@example.com）"},
        {TRAY_ONLINE, "123", "", "在线（123）"},
        {TRAY_ONLINE, "", "", "在线（未登录）"},
    };
    for (const Case &c : cases) {
        tray_state st{};
        st.state = c.state;
        snprintf(st.account, sizeof st.account, "%s", c.account);
        snprintf(st.login, sizeof st.login, "%s", c.login);
        char out[160];
        tray_describe(&st, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(TrayCore, MappingLines)
{
    struct Case {
        const char *node;
        tray_mapping m;
        const char *want;
    } cases[] = {
        {"nas", {"local", "udp", "0.0.0.0", "10.0.0.5", "", "up", 8080, 80},
         "nas  8080 → 10.0.0.5:80/udp"},
        {"nas", {"local", "tcp", "127.0.0.1", "192.168.1.2", "", "", 2222, 22},
         "nas  2222 → 192.168.1.2:22"},
        // IPv6 hosts are bracketed, so that the colons of the address do not split the line.
        {"nas", {"local", "tcp", "::1", "fe80::1", "", "up", 8080, 80}, "nas  8080 → [fe80::1]:80"},
        {"nas", {"remote", "tcp", "127.0.0.1", "2001:db8::7", "", "up (callee port 9000)", 9000, 22},
         "nas  远端 9000 → 本机 [2001:db8::7]:22"},
        {"nas", {"remote", "tcp", "127.0.0.1", "127.0.0.1", "", "waiting for the session", 9000, 9000},
         "nas  远端 9000 → 本机 127.0.0.1:9000（未建立）"},
        {"nas", {"socks", "tcp", "0.0.0.0", "", "", "retry in 4 s (address in use)", 1080, 0},
         "nas  SOCKS *:1080（重试中）"},
        {"nas", {"socks", "tcp", "::", "", "", "up", 1080, 0}, "nas  SOCKS [::]:1080"},
        {"nas", {"T", "", "", "", "10.1.0.0/16", "up (qix0)", 0, 0}, "nas  -T 10.1.0.0/16"},
        {"nas", {"", "", "", "", "x", "failed", 0, 0}, "nas  -? x（未建立）"},
        // A node name is cut on a character boundary: 13 characters of 3 bytes fit in 40.
        {"一二三四五六七八九十甲乙丙丁戊", {"local", "tcp", "127.0.0.1", "h", "", "", 1, 2},
         "一二三四五六七八九十甲乙丙  1 → h:2"},
    };
    for (const Case &c : cases) {
        char out[128];
        tray_mapping_line(c.node, &c.m, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
}

int chars(const std::string &s)
{
    int n = 0;
    for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
    return n;
}

TEST(TrayCore, TooltipKeepsWithinItsLimitWithTheTail)
{
    struct Case {
        int state, mappings, line_chars;
        int want_lines;
        const char *tail; // expected ending, "" for none
    } cases[] = {
        {TRAY_ONLINE, 9, 6, 8, "\n…另有 1 个"},   // all eight fit: the ninth is counted
        {TRAY_ONLINE, 8, 6, 8, ""},              // all shown: no tail
        {TRAY_RUNNING, 3, 6, 3, ""},
        {TRAY_ONLINE, 9, 30, 3, "\n…另有 6 个"},  // the limit comes first
        {TRAY_ONLINE, 2, 60, 1, "\n…另有 1 个"},  // the last line alone needs no room for a tail
        {TRAY_DOWN, 5, 6, 0, ""},                // a daemon that does not run shows no lines
    };
    for (const Case &c : cases) {
        tray_state st{};
        st.state = c.state;
        snprintf(st.login, sizeof st.login, "me");
        st.mappings = c.mappings;
        for (int i = 0; i < TRAY_MAX_LINES; i++)
            snprintf(st.lines[i], sizeof st.lines[i], "%d%s", i, std::string(c.line_chars - 1, 'x').c_str());
        char out[1024];
        tray_tooltip(&st, out, sizeof out, TRAY_TOOLTIP_CHARS);
        std::string tip = out;
        EXPECT_LE(chars(tip), TRAY_TOOLTIP_CHARS) << tip;
        int lines = 0;
        for (int i = 0; i < TRAY_MAX_LINES; i++)
            lines += tip.find("\n" + std::string(st.lines[i]) + "\n") != std::string::npos ||
                     (tip.size() >= strlen(st.lines[i]) &&
                      tip.compare(tip.size() - strlen(st.lines[i]), std::string::npos, st.lines[i]) == 0);
        EXPECT_EQ(lines, c.want_lines) << tip;
        if (*c.tail)
            EXPECT_EQ(tip.substr(tip.size() - strlen(c.tail)), c.tail) << tip;
        else
            EXPECT_EQ(tip.find("…另有"), std::string::npos) << tip;
    }
    // The one-line case sits at the edge: state line, one line and the tail fill it exactly.
    tray_state st{};
    st.state = TRAY_ONLINE;
    snprintf(st.login, sizeof st.login, "me");
    st.mappings = 1;
    char out[1024];
    std::string head = "在线（me）";
    snprintf(st.lines[0], sizeof st.lines[0], "%s", std::string(TRAY_TOOLTIP_CHARS - chars(head) - 1, 'y').c_str());
    tray_tooltip(&st, out, sizeof out, TRAY_TOOLTIP_CHARS);
    EXPECT_EQ(std::string(out), head + "\n" + st.lines[0]);
}

// ---- children -------------------------------------------------------------------------------

// Whether a process is gone (or only a zombie that nobody has reaped).
bool gone(long pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

int run_sh(const std::string &script, std::string &out, int deadline_ms, size_t size = 4096)
{
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    std::vector<char> buf(size);
    int rc = tray_run(argv, buf.data(), buf.size(), deadline_ms);
    out = buf.data();
    return rc;
}

TEST(TrayRun, StatusAndOutputOfTheChild)
{
    std::string out;
    EXPECT_EQ(run_sh("echo out; echo err >&2; exit 7", out, 20000), 7);
    EXPECT_EQ(out, "out\nerr\n");
    EXPECT_EQ(run_sh("printf 0123456789", out, 20000, 5), 0);
    EXPECT_EQ(out, "0123"); // size - 1 bytes kept
    EXPECT_EQ(run_sh("read x; echo \"[$x]\"", out, 20000), 0); // no standard input
    EXPECT_EQ(out, "[]\n");
    const char *missing[] = {"/nonexistent/qix", "web", nullptr};
    char buf[64];
    EXPECT_EQ(tray_run(missing, buf, sizeof buf, 20000), -1);
    const char *bare[] = {"qix-no-such-program", nullptr};
    EXPECT_EQ(tray_run(bare, buf, sizeof buf, 20000), -1);
}

// A child that started something which keeps the pipe open (a daemon, a browser) is not waited
// for once it has ended itself; the other thing is left alone.
TEST(TrayRun, ChildEndedWhileAGrandchildHoldsThePipe)
{
    std::string out;
    int rc = run_sh("sleep 30 & echo $!; echo started", out, 60000);
    long grandchild = atol(out.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("started"), std::string::npos);
    EXPECT_FALSE(gone(grandchild)); // returned without waiting for the pipe to end
    kill((pid_t)grandchild, SIGKILL);
}

// A child that does not end by the deadline is killed with its process group, grandchildren
// that hold the pipe included.
TEST(TrayRun, DeadlineEndsTheWholeGroup)
{
    std::string out;
    int rc = run_sh("sleep 30 & echo $!; sleep 30", out, 300);
    long grandchild = atol(out.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(rc, 128 + SIGKILL);
    bool dead = contest::dir_until("/proc", [&] { return gone(grandchild); }, 10000) || gone(grandchild);
    EXPECT_TRUE(dead);
    if (!dead)
        kill((pid_t)grandchild, SIGKILL);
}

// ---- polls ------------------------------------------------------------------------------------

// A fake qix: logs its words and answers "web" from a file the test writes.
struct FakeQix {
    TempDir dir;
    std::string path = dir.file("qix"), log = dir.file("words"), web = dir.file("web");
    FakeQix()
    {
        contest::write_file(path,
                            "#!/bin/sh\necho \"$@\" >> " + log + "\nrc=0\n[ -f " + web +
                                ".rc ] && rc=$(cat " + web + ".rc)\ncat " + web +
                                " 2>/dev/null\nexit $rc\n");
        chmod(path.c_str(), 0700);
    }
    void answer(const std::string &text, int rc = 0)
    {
        contest::write_file(web, text);
        contest::write_file(web + ".rc", std::to_string(rc));
    }
    // What "web --no-open --no-start" prints: the daemon's address with a new one-time code.
    void answer_daemon(const Daemon &d)
    {
        qix_web_ticket ticket;
        qix_out err{};
        EXPECT_EQ(qix_web_code(d.address.c_str(), d.token.c_str(), &ticket, &err), 0);
        qix_out_free(&err);
        EXPECT_EQ(ticket.console, d.console_url);
        answer_code(d, ticket.code);
    }
    void answer_code(const Daemon &d, const std::string &code)
    {
        answer("web console: " + d.console_url + "#code=" + code +
               "\n(the address works once, within a minute)\n");
    }
    int runs() const
    {
        std::string w = qixtest::read_file(log);
        return (int)std::count(w.begin(), w.end(), '\n');
    }
    tray_core core() const
    {
        tray_core t{};
        snprintf(t.qix, sizeof t.qix, "%s", path.c_str());
        snprintf(t.conf, sizeof t.conf, "/some/qix.conf");
        snprintf(t.user, sizeof t.user, "alice");
        return t;
    }
};

// A control listener whose core gives status, found through a fake "web", and the tray's record
// after its first poll.
struct Polled {
    Daemon d;
    FakeQix q;
    tray_core t;
    tray_state st;
    explicit Polled(const std::string &status)
    {
        d.core.set([&](contest::FakeCore &c) { c.status = status; });
        q.answer_daemon(d);
        t = q.core();
        tray_poll(&t, &st);
    }
};

TEST(TrayPoll, WhatTheWebCommandSays)
{
    qixtest::FakeClock clock;
    struct Case {
        std::string text;
        int rc, want;
    } cases[] = {
        {"qix web: qix has not run here yet (no control token in /x)\n", 3, TRAY_NEVER},
        {"qix web: this qix was built without the web console\n", 1, TRAY_DOWN},
        {"something else\n", 0, TRAY_DOWN},
        {"web console: http://127.0.0.1:1/#code=\n", 0, TRAY_DOWN},
        {"web console: http://127.0.0.1:1/#token=abcdefghijklmnopqrstuvwxyz\n", 0, TRAY_DOWN},
        {"web console: http://" + std::string(200, 'a') + "/#code=x\n", 0, TRAY_DOWN},
    };
    for (const Case &c : cases) {
        FakeQix q;
        q.answer(c.text, c.rc);
        tray_core t = q.core();
        tray_state st;
        tray_poll(&t, &st);
        EXPECT_EQ(st.state, c.want) << c.text;
        EXPECT_EQ(qixtest::read_file(q.log), "-c /some/qix.conf web --no-open --no-start\n");
        EXPECT_STREQ(t.token, "");
        // Not again within 10 s: the same answer without running qix.
        clock.advance(TRAY_WEB_AGAIN_MS - 1);
        tray_poll(&t, &st);
        EXPECT_EQ(st.state, c.want);
        EXPECT_EQ(q.runs(), 1);
        clock.advance(1);
        tray_poll(&t, &st);
        EXPECT_EQ(q.runs(), 2);
    }
    FakeQix none;
    tray_core t = none.core();
    snprintf(t.qix, sizeof t.qix, "%s", none.dir.file("missing").c_str());
    tray_state st;
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_DOWN);
}

const char *STATUS =
    "{\"version\":\"0.1.0\",\"number\":\"123456789\",\"online\":true,\"server\":2,"
    "\"account\":\"42\",\"account_login\":\"alice@example.com\","
    "\"peers\":[{\"name\":\"nas\",\"label\":\"客厅 NAS\",\"mappings\":["
    "{\"id\":1,\"kind\":\"local\",\"proto\":\"udp\",\"listen_host\":\"0.0.0.0\",\"port\":8080,"
    "\"target_host\":\"10.0.0.5\",\"target_port\":80,\"status\":\"up\"},"
    "{\"id\":2,\"kind\":\"socks\",\"proto\":\"tcp\",\"listen_host\":\"127.0.0.1\",\"port\":1080,"
    "\"status\":\"retry in 3 s (x)\"}]},"
    "{\"name\":\"10.9.0.1:9850\",\"label\":null,\"mappings\":["
    "{\"id\":3,\"kind\":\"T\",\"spec\":\"10.1.0.0/16\",\"status\":\"up (qix0)\"}]}],"
    "\"sessions\":[{\"id\":1},{\"id\":2}]}\n";

TEST(TrayPoll, StatusAndNodesOfARunningDaemon)
{
    Polled p(STATUS);
    Daemon &d = p.d;
    FakeQix &q = p.q;
    tray_core &t = p.t;
    tray_state &st = p.st;
    EXPECT_EQ(st.state, TRAY_ONLINE);
    EXPECT_EQ(std::string(t.addr), d.console); // the console's address of this run
    // The tray holds a web session credential of its own, never the control token.
    EXPECT_EQ(strlen(t.token), 43u);
    EXPECT_NE(std::string(t.token), d.token);
    EXPECT_EQ(st.server, 2);
    EXPECT_STREQ(st.account, "42");
    EXPECT_STREQ(st.login, "alice@example.com");
    EXPECT_STREQ(st.number, "123456789");
    EXPECT_STREQ(st.version, "0.1.0");
    EXPECT_STREQ(st.service, "");
    EXPECT_EQ(st.sessions, 2);
    EXPECT_EQ(st.files, 0);
    ASSERT_EQ(st.mappings, 3);
    EXPECT_STREQ(st.lines[0], "客厅 NAS  8080 → 10.0.0.5:80/udp");
    EXPECT_STREQ(st.lines[1], "客厅 NAS  SOCKS 1080（重试中）");
    EXPECT_STREQ(st.lines[2], "10.9.0.1:9850  -T 10.1.0.0/16");

    // Known address: the next poll runs no qix. Not online, and a status that does not parse.
    d.core.set([](contest::FakeCore &c) { c.status = "{\"online\":false,\"peers\":[],\"sessions\":[]}"; });
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_RUNNING);
    EXPECT_EQ(st.mappings, 0);
    d.core.set([](contest::FakeCore &c) { c.status = "{\"online\":true,"; });
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_RUNNING);
    EXPECT_EQ(q.runs(), 1);
}

TEST(TrayPoll, NineMappingsGiveEightLines)
{
    std::string peers = "[{\"name\":\"n\",\"mappings\":[";
    for (int i = 0; i < 9; i++)
        peers += std::string(i ? "," : "") + "{\"kind\":\"local\",\"proto\":\"tcp\",\"listen_host\":"
                 "\"127.0.0.1\",\"port\":" + std::to_string(800 + i) +
                 ",\"target_host\":\"h\",\"target_port\":80,\"status\":\"up\"}";
    peers += "]}]";
    Polled p("{\"online\":true,\"peers\":" + peers + ",\"sessions\":[]}");
    const tray_state &st = p.st;
    EXPECT_EQ(st.mappings, 9);
    EXPECT_STREQ(st.lines[7], "n  807 → h:80");
    char tip[1024];
    tray_tooltip(&st, tip, sizeof tip, TRAY_TOOLTIP_CHARS);
    EXPECT_EQ(std::string(tip), "在线（未登录）\nn  800 → h:80\nn  801 → h:80\nn  802 → h:80\n"
                                "n  803 → h:80\nn  804 → h:80\nn  805 → h:80\nn  806 → h:80\n"
                                "n  807 → h:80\n…另有 1 个");
}

// A daemon with many nodes writes a status beyond 32 KiB and 512 values, or with long target
// names beyond half a megabyte and tens of thousands of values: still read whole.
TEST(TrayPoll, LargeStatusOfManyNodes)
{
    struct Case {
        int nodes;
        std::string host;
        size_t beyond;
    } cases[] = {
        {30, "server.example.net", 32768},
        {200, std::string(190, 'h') + ".example.net", 524288},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.nodes);
        std::string peers = "[";
        for (int p = 0; p < k.nodes; p++) {
            peers += std::string(p ? "," : "") + "{\"name\":\"node-" + std::to_string(p) + "\",\"mappings\":[";
            for (int i = 0; i < 10; i++)
                peers += std::string(i ? "," : "") + "{\"kind\":\"local\",\"proto\":\"tcp\",\"listen_host\":"
                         "\"127.0.0.1\",\"port\":" + std::to_string(10000 + p * 10 + i) +
                         ",\"target_host\":\"" + k.host + "\",\"target_port\":443,"
                         "\"status\":\"retry in 12 s (the session is not up yet)\"}";
            peers += "]}";
        }
        peers += "]";
        std::string status = "{\"online\":true,\"account\":\"7\",\"peers\":" + peers + ",\"sessions\":[]}";
        ASSERT_GT(status.size(), k.beyond);
        Polled p(status);
        const tray_state &st = p.st;
        EXPECT_EQ(st.state, TRAY_ONLINE);
        EXPECT_STREQ(st.account, "7");
        EXPECT_EQ(st.mappings, k.nodes * 10);
        EXPECT_EQ(std::string(st.lines[0]).find("node-0  10000 → " + k.host.substr(0, 20)), 0u)
            << st.lines[0];
    }
}

// A code that the daemon does not take gives "not running"; a daemon that answers 401 (a new
// run, for which the tray's credential is dead) makes the next poll run "web" at once.
TEST(TrayPoll, RejectedCredentialIsLearnedAgain)
{
    qixtest::FakeClock clock;
    Daemon d;
    FakeQix q;
    q.answer_code(d, "not-a-code-of-this-daemon");
    tray_core t = q.core();
    tray_state st;
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_DOWN);
    EXPECT_STREQ(t.token, "");
    clock.advance(TRAY_WEB_AGAIN_MS);
    q.answer_daemon(d);
    tray_poll(&t, &st);
    EXPECT_EQ(q.runs(), 2);
    EXPECT_EQ(st.state, TRAY_ONLINE);
    // A used code is no good a second time.
    tray_core again = q.core();
    tray_poll(&again, &st);
    EXPECT_EQ(st.state, TRAY_DOWN);
    snprintf(t.token, sizeof t.token, "%s", "a-credential-of-an-earlier-run-of-qix");
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_DOWN);
    EXPECT_STREQ(t.token, "");
    q.answer_daemon(d);
    tray_poll(&t, &st);
    EXPECT_EQ(q.runs(), 4);
    EXPECT_EQ(st.state, TRAY_ONLINE);
}

// A daemon whose console's address nobody listens at any more has ended (its next run has
// another address): forgotten at once, and learned again as soon as "web" may run.
TEST(TrayPoll, AConsoleAddressNobodyListensAtIsForgottenAtOnce)
{
    qixtest::FakeClock clock;
    FakeQix q;
    tray_core t = q.core();
    tray_state st;
    {
        Daemon d;
        q.answer_daemon(d);
        tray_poll(&t, &st);
        EXPECT_EQ(st.state, TRAY_ONLINE);
    }
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_DOWN);
    EXPECT_STREQ(t.token, "");
    EXPECT_STREQ(t.addr, "");
    Daemon next;
    q.answer_daemon(next);
    clock.advance(TRAY_WEB_AGAIN_MS);
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_ONLINE);
    EXPECT_EQ(std::string(t.addr), next.console);
    EXPECT_EQ(q.runs(), 2);
}

// The user's file server for a daemon run as a service: started detached with the tray as its
// parent, at most once in 30 s.
TEST(TrayPoll, UserFileServerAtMostEveryThirtySeconds)
{
    qixtest::FakeClock clock;
    FakeQix q;
    setenv("XDG_STATE_HOME", q.dir.file("state").c_str(), 1);
    tray_core t = q.core();
    int64_t last = 0;
    ASSERT_EQ(tray_files_server(&t, &last), 1);
    std::string want = "-c /some/qix.conf files-serve --parent " + std::to_string(getpid()) +
                       " --log " + q.dir.file("state") + "/qix/files.log\n";
    EXPECT_TRUE(contest::dir_until(q.dir.path(), [&] { return q.runs() == 1; }, 20000));
    EXPECT_EQ(qixtest::read_file(q.log), want);
    struct stat st;
    EXPECT_EQ(stat(q.dir.file("state/qix").c_str(), &st), 0);
    clock.advance(TRAY_FILES_AGAIN_MS - 1);
    EXPECT_EQ(tray_files_server(&t, &last), 0);
    clock.advance(1);
    EXPECT_EQ(tray_files_server(&t, &last), 1);
    EXPECT_TRUE(contest::dir_until(q.dir.path(), [&] { return q.runs() == 2; }, 20000));
}

// The real qix: never run, then a daemon that runs without the platform, then stopped through
// the tray's own command.
TEST(TrayPoll, RealQixFromNeverRunToStopped)
{
    contest::Site site;
    tray_core t{};
    snprintf(t.qix, sizeof t.qix, "%s", QIX_BIN);
    snprintf(t.conf, sizeof t.conf, "%s", site.conf.c_str());
    tray_state st;
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_NEVER);

    contest::Qix daemon(site.dir.path(), site.listen_args());
    ASSERT_TRUE(daemon.wait_for("control: http://")) << daemon.err;
    tray_after_action(&t); // as after the tray's own start: no 10 s pause before "web"
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_RUNNING);
    EXPECT_NE(std::string(t.token), site.token().substr(0, site.token().find('\n')));
    // No platform is configured: the state is direct connections only, not "not connected".
    EXPECT_EQ(st.direct, 1);
    char line[160];
    tray_describe(&st, line, sizeof line);
    EXPECT_STREQ(line, "运行中（仅直连，未配置平台）");
    char out[2048];
    EXPECT_EQ(tray_qix(&t, out, sizeof out, "stop"), 0) << out;
    EXPECT_EQ(daemon.wait_exit(), 0);
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_DOWN);
}

} // namespace

} // namespace tray_core_test

namespace tray_core_test {

namespace {

// A daemon with a platform configured but not connected is "running, not connected", not
// direct: the status text's server line decides.
TEST(TrayPoll, DirectOnlyFromTheStatusText)
{
    for (int i = 0; i < 4; i++) {
        bool direct = i % 2 == 0;
        // A status text of many forwards is read whole too.
        std::string forwards = i < 2 ? "" : "\nforwards:\n";
        for (int n = 0; i >= 2 && n < 600; n++)
            forwards += "  node-" + std::to_string(n / 16) + "  -L 127.0.0.1:" +
                        std::to_string(10000 + n) + " -> server.example.net:443  waiting\n";
        SCOPED_TRACE(forwards.size());
        Daemon d;
        d.core.set([&](contest::FakeCore &c) {
            c.status = "{\"online\":false,\"peers\":[],\"sessions\":[]}";
            c.answer = [direct, forwards](app_cmd_done done, void *user,
                                          const std::vector<std::string> &w) {
                std::string text = w.size() == 1 && w[0] == "status"
                                       ? std::string("number:  none\nserver:  ") +
                                             (direct ? "none (direct connections only)\n"
                                                     : "offline (no answer)\n") +
                                             forwards
                                       : "";
                done(user, 0, text.c_str());
            };
        });
        FakeQix q;
        q.answer_daemon(d);
        tray_core t = q.core();
        tray_state st;
        tray_poll(&t, &st);
        EXPECT_EQ(st.state, TRAY_RUNNING);
        EXPECT_EQ(st.direct, direct ? 1 : 0);
        char line[160];
        tray_describe(&st, line, sizeof line);
        EXPECT_STREQ(line, direct ? "运行中（仅直连，未配置平台）" : "运行中，未连接平台");
    }
}

// The tray's own action (a start) ended: the next poll runs "web" at once, not after the 10 s
// pause that a poll of a daemon not running keeps.
TEST(TrayPoll, PollsAtOnceAfterItsOwnAction)
{
    qixtest::FakeClock clock;
    Daemon d;
    FakeQix q;
    q.answer("qix web: qix has not run here yet (no control token in /x)\n", 3);
    tray_core t = q.core();
    tray_state st;
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_NEVER);
    q.answer_daemon(d); // the start has run
    tray_poll(&t, &st);
    EXPECT_EQ(st.state, TRAY_NEVER); // within the pause: the last answer
    tray_after_action(&t);
    tray_poll(&t, &st);
    EXPECT_EQ(q.runs(), 2);
    EXPECT_EQ(st.state, TRAY_ONLINE);
}

// A fake xdg-open on PATH (and a private runtime folder) for the tray's console opening.
struct Opener {
    TempDir dir;
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    std::string old_rt = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    std::string args = dir.file("args"), run = dir.file("run");
    // script: what xdg-open does with its argument $1 after noting it and its mode
    explicit Opener(const std::string &script)
    {
        mkdir(dir.file("bin").c_str(), 0700);
        mkdir(run.c_str(), 0700);
        contest::write_file(dir.file("bin/xdg-open"),
                            "#!/bin/sh\necho \"$@\" >> " + args + "\nstat -c %a \"$1\" >> " + args +
                                "\n" + script + "\n");
        chmod(dir.file("bin/xdg-open").c_str(), 0700);
        setenv("PATH", (dir.file("bin") + ":" + old_path).c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    }
    ~Opener()
    {
        setenv("PATH", old_path.c_str(), 1);
        if (old_rt.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", old_rt.c_str(), 1);
    }
    bool run_empty() const { return contest::run("ls -A " + run).out.empty(); }
};

// The console opens through a new one-time code in a private redirect file: xdg-open's words
// hold only the file's name, the file is the user's alone and is gone once the page (here curl)
// has taken the code. When no browser opens, the click is told, not taken for success.
TEST(TrayOpen, ThroughARedirectFileOrToldWhyNot)
{
    Daemon d;
    FakeQix q;
    q.answer_daemon(d);
    tray_core t = q.core();
    tray_state st;
    tray_poll(&t, &st);
    ASSERT_EQ(st.state, TRAY_ONLINE);
    {
        // The "browser" follows the file's address: it takes the code there.
        Opener o("code=$(sed -n 's/.*#code=\\([A-Za-z0-9_-]*\\)&to=\\/account\".*/\\1/p' \"$1\" | head -n1)\n"
                 "curl -s -o /dev/null -X POST --data-binary \"{\\\"code\\\":\\\"$code\\\"}\" "
                 "http://" + d.console + "/v1/web-session\nexit 0");
        char msg[1024];
        EXPECT_EQ(tray_open_console(&t, "/account", msg, sizeof msg), 0) << msg;
        EXPECT_STREQ(msg, "");
        std::string args = qixtest::read_file(o.args);
        EXPECT_EQ(args.rfind(o.run + "/qix-web-", 0), 0u) << args;
        EXPECT_NE(args.find(".html\n600\n"), std::string::npos) << args;
        EXPECT_EQ(args.find("code"), std::string::npos) << args;
        EXPECT_TRUE(o.run_empty());
    }
    {
        Opener o("exit 3");
        char msg[1024];
        EXPECT_EQ(tray_open_console(&t, nullptr, msg, sizeof msg), -1);
        EXPECT_STREQ(msg, "打开控制台失败\nno browser opened the console (xdg-open failed)");
        EXPECT_TRUE(o.run_empty());
    }
}

} // namespace

} // namespace tray_core_test
