// Accounts and devices end to end: the tb_platform program with its account store, and two
// real qix daemons (A and B) logged in to one account through the account commands. A registers
// with a verification code, B logs in; the account's devices are listed page by page; a nick
// set on A while it cannot reach the platform is pushed at its next login; when the nick changes
// on A and on the platform (from B) meanwhile, the platform's wins; a device is unbound; A logs
// out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "../console/qix_proc.h"
#include "testutil.h"

namespace accounts_e2e_test {

namespace {

using contest::quote;

constexpr int READY_MS = 20000;
constexpr int SETTLE_MS = 30000;

// The tb_platform program with its control port; its standard output is read for the
// configuration it prints.
struct Platform {
    qixtest::TempDir dir;
    pid_t pid = -1;
    int out_fd = -1;
    std::string out, conf, control;

    bool start()
    {
        std::string ws = "127.0.0.1:" + std::to_string(contest::free_port());
        control = "127.0.0.1:" + std::to_string(contest::free_port());
        std::string bin = qixtest::build_path("testbed/platform/tb_platform");
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            execl(bin.c_str(), bin.c_str(), "--dir", dir.path().c_str(), "--ws", ws.c_str(), "--control",
                  control.c_str(), "--accounts", "on", (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        out_fd = p[0];
        while (out.find("serverlist = ") == std::string::npos || out.back() != '\n') {
            pollfd pf{out_fd, POLLIN, 0};
            char buf[1024];
            ssize_t n;
            if (poll(&pf, 1, READY_MS) <= 0 || (n = read(out_fd, buf, sizeof buf)) <= 0)
                return false;
            out.append(buf, (size_t)n);
        }
        for (const char *key : {"root = ", "serverlist = "}) {
            size_t at = out.find(key);
            conf += out.substr(at, out.find('\n', at) + 1 - at);
        }
        return true;
    }
    ~Platform()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0)
            close(out_fd);
    }

    // One control command; its answer.
    std::string cmd(const std::string &line) const
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)atoi(control.substr(control.rfind(':') + 1).c_str()));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        std::string answer;
        if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0) {
            std::string l = line + "\n";
            if (write(fd, l.data(), l.size()) == (ssize_t)l.size())
                shutdown(fd, SHUT_WR);
            char buf[65536];
            for (;;) {
                pollfd pf{fd, POLLIN, 0};
                ssize_t n;
                if (poll(&pf, 1, 5000) <= 0 || (n = read(fd, buf, sizeof buf)) <= 0)
                    break;
                answer.append(buf, (size_t)n);
            }
        }
        close(fd);
        return answer;
    }
};

// A qix daemon in a directory of its own, and its commands.
struct Daemon {
    qixtest::TempDir dir;
    std::string conf = dir.file("qix.conf");
    std::unique_ptr<contest::Qix> proc;

    bool start(const Platform &p)
    {
        std::string ctl = "127.0.0.1:" + std::to_string(contest::free_port());
        if (!contest::write_file(conf, p.conf + "control = " + ctl + "\nportmap = 0\n"))
            return false;
        proc = std::make_unique<contest::Qix>(dir.path(), std::vector<std::string>{"-c", conf, "run"});
        return proc->wait_for("login: online", READY_MS) && proc->wait_for("control: http://", READY_MS);
    }
    contest::Run qix(const std::vector<std::string> &args, const std::string &input = "") const
    {
        contest::write_file(dir.file("stdin.txt"), input);
        std::string cmd = "cd " + quote(dir.path()) + " && HOME=" + quote(dir.path()) + " " + QIX_BIN + " -c " +
                          quote(conf);
        for (const std::string &a : args)
            cmd += " " + quote(a);
        return contest::run(cmd + " < stdin.txt");
    }
    std::string local() const { return contest::read_file(dir.file("local.json")); }
    bool log_has(const std::string &text, int bound_ms = SETTLE_MS) { return proc->wait_for(text, bound_ms); }
};

// Polls until what() holds, within the bound.
template <class F> bool eventually(F what, int bound_ms = SETTLE_MS)
{
    return qixtest::wait_until(what, bound_ms, 100);
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The entry of key in local.json, as text.
std::string entry(const std::string &local, const std::string &key)
{
    size_t at = local.find("\"" + key + "\": {");
    return at == std::string::npos ? "" : local.substr(at, local.find('}', at) - at);
}

TEST(AccountsEndToEnd, RegisterLoginNicksBothWaysPagingUnbindLogout)
{
    Platform plat;
    ASSERT_TRUE(plat.start()) << plat.out;
    Daemon a, b;
    ASSERT_TRUE(a.start(plat)) << a.proc->err;
    ASSERT_TRUE(b.start(plat)) << b.proc->err;
    // The first link in the platform's list is A's.
    std::string links = plat.cmd("list");
    size_t at = links.find("client ");
    ASSERT_NE(at, std::string::npos) << links;
    std::string a_client = links.substr(at + 7, links.find(' ', at + 7) - at - 7);

    // Register on A with the code the platform sent; B logs in to the same account.
    ASSERT_EQ(plat.cmd("verify_code 4\"2\\1"), "code \n");
    contest::Run r = a.qix({"account", "register", "a@x.org", "Alice", "-p", "password123"}, "4\"2\\1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "account: 1000\nname:    Alice\n");
    EXPECT_EQ(r.err, "verification code: ");
    ASSERT_TRUE(a.log_has("account 1000: session started"));
    r = b.qix({"account", "login", "a@x.org"}, "wrong-password\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("login failed: forbidden"), std::string::npos) << r.err;
    // A session that cannot be written to account.cert (a folder stands in its place) holds for
    // this run only, and the login says so.
    ASSERT_EQ(mkdir(b.dir.file("account.cert").c_str(), 0700), 0);
    r = b.qix({"account", "login", "a@x.org"}, "password123\n");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "account: 1000\nname:    Alice\n");
    EXPECT_NE(r.err.find("cannot write " + b.dir.file("account.cert") + ": this login holds for this run only\n"),
              std::string::npos) << r.err;
    ASSERT_EQ(rmdir(b.dir.file("account.cert").c_str()), 0);
    r = b.qix({"account", "login", "a@x.org"}, "password123\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "account: 1000\nname:    Alice\n");
    r = a.qix({"account", "show"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("account: 1000\nname:    Alice\nemail:   a@x.org\nplan:    free\ntraffic: 0 KB of 10.0 GB"),
              std::string::npos) << r.out;

    // Sixty devices, one of them named on the platform: both daemons take the name.
    std::string numbers = plat.cmd("account_devices 1000 60");
    ASSERT_EQ(count(numbers, "\n"), 60) << numbers;
    std::string x = plat.cmd("devices 1000").substr(0, 9); // the lowest number: listed first
    ASSERT_EQ(plat.cmd("alias 1000 " + x + " nas"), "ok\n");
    for (Daemon *d : {&a, &b})
        ASSERT_TRUE(eventually([&] { return entry(d->local(), x).find("\"nick_synced\": \"nas\"") != std::string::npos; }))
            << d->local();
    r = a.qix({"node"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "owner, offline"), 60) << r.out;
    EXPECT_EQ(r.out.find("NODE "), 0u);
    EXPECT_NE(r.out.find(x + "              -            owner, offline    -                              nas\n"),
              std::string::npos) << r.out;
    EXPECT_NE(plat.cmd("last_request device_list").find("\"cursor\":\""), std::string::npos);

    // A cannot reach the platform; its nick set then goes out at its next login.
    ASSERT_EQ(plat.cmd("refuse_login unavailable"), "ok\n");
    ASSERT_EQ(plat.cmd("drop " + a_client), "ok\n");
    ASSERT_TRUE(a.log_has("login: rejected"));
    r = a.qix({"node", "set", x, "--nick", "mine"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plat.cmd("devices 1000").substr(0, 20), x + " owner nas\n");
    ASSERT_EQ(plat.cmd("refuse_login"), "ok\n");
    ASSERT_TRUE(eventually([&] { return plat.cmd("devices 1000").substr(0, 21) == x + " owner mine\n"; }))
        << plat.cmd("devices 1000");
    ASSERT_TRUE(eventually([&] { return entry(a.local(), x).find("\"nick_synced\": \"mine\"") != std::string::npos; }))
        << a.local();

    // Changed on both sides while A is away: B renames it on the platform, A here; the
    // platform's name is kept.
    ASSERT_EQ(plat.cmd("refuse_login unavailable"), "ok\n");
    links = plat.cmd("list");
    ASSERT_EQ(plat.cmd("drop " + a_client), "ok\n") << links;
    r = a.qix({"node", "set", x, "--nick", "here"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = b.qix({"node", "set", x, "--nick", "there"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = b.qix({"node"}); // B's listing merges: its nick goes to the platform
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return plat.cmd("devices 1000").substr(0, 22) == x + " owner there\n"; }))
        << plat.cmd("devices 1000");
    ASSERT_EQ(plat.cmd("refuse_login"), "ok\n");
    EXPECT_TRUE(a.log_has("devices: " + x + ": the nick changed here and on the platform; the platform's (there) is kept"))
        << a.proc->err;
    ASSERT_TRUE(eventually([&] { return entry(a.local(), x).find("\"nick\": \"there\"") != std::string::npos; }))
        << a.local();
    EXPECT_EQ(plat.cmd("devices 1000").substr(0, 22), x + " owner there\n");

    // Unbound: gone from the account and from the listing's account part; A keeps its nick.
    r = a.qix({"unbind", x});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(plat.cmd("devices 1000").find(x), std::string::npos);
    r = a.qix({"node"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "owner, offline"), 59) << r.out;
    EXPECT_NE(r.out.find(x + "              -            -                 -                              there\n"),
              std::string::npos) << r.out;
    std::string ex = entry(a.local(), x);
    EXPECT_NE(ex.find("\"nick\": \"there\""), std::string::npos) << ex;
    EXPECT_EQ(ex.find("nick_synced"), std::string::npos) << ex;
    r = a.qix({"unbind", x});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unbind failed: not_found"), std::string::npos) << r.err;

    // A platform that pages without end: B's listing stops after 10000 devices, 100 pages of
    // 100. (Its table is too long for the control client to carry; the pages are counted.)
    std::string page = "{\"devices\":[";
    for (int i = 0; i < 100; i++)
        page += std::string(i ? "," : "") + "{\"device_id\":\"" + std::to_string(100000000 + i) + "\",\"role\":\"owner\"}";
    page += "],\"complete\":false,\"next_cursor\":\"again\"}";
    ASSERT_EQ(plat.cmd("answer_request device_list " + page), "ok\n");
    int before = atoi(plat.cmd("requests device_list").c_str());
    b.qix({"node"});
    EXPECT_EQ(atoi(plat.cmd("requests device_list").c_str()) - before, 100);
    ASSERT_EQ(plat.cmd("answer_request device_list"), "ok\n");

    // Ids that are no device number (one with a direction override, a short one, one whose
    // check digit is wrong) are neither printed nor kept, and the log says so.
    ASSERT_EQ(plat.cmd("answer_request device_list {\"devices\":[{\"device_id\":\"1234\\u202e56786\","
                       "\"role\":\"owner\",\"alias\":\"bad\"},{\"device_id\":\"42\"},{\"device_id\":"
                       "\"123456789\",\"alias\":\"bad\"},{\"device_id\":\"123456786\",\"role\":\"owner\"}],"
                       "\"complete\":true}"),
              "ok\n");
    r = b.qix({"node"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("123456786"), std::string::npos) << r.out;
    for (const char *dropped : {"\u202e", "1234\\u202e", "123456789"})
        EXPECT_EQ(r.out.find(dropped), std::string::npos) << dropped << "\n" << r.out;
    EXPECT_EQ(b.local().find("\u202e"), std::string::npos) << b.local();
    EXPECT_EQ(b.local().find("123456789"), std::string::npos) << b.local();
    EXPECT_TRUE(b.log_has("devices: the platform listed 3 device ids that are no device number "
                          "(1234\\u202e56786): dropped"))
        << b.proc->err;
    ASSERT_EQ(plat.cmd("answer_request device_list"), "ok\n");

    // Without a daemon (control = off: none is started for them) the commands run in a core of
    // their own: a login there is kept in that directory, so the account's devices and details
    // come with the next command too.
    Daemon c; // never started
    ASSERT_TRUE(contest::write_file(c.conf, plat.conf + "control = off\nportmap = 0\n"));
    r = c.qix({"account", "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "not logged in to an account\n");
    r = c.qix({"account", "login", "a@x.org", "-p", "password123"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "account: 1000\nname:    Alice\n");
    r = c.qix({"account", "show"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("email:   a@x.org\n"), std::string::npos) << r.out;
    r = c.qix({"node"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "owner, offline"), 59) << r.out;
    r = c.qix({"account", "logout"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "logged out\n");
    r = c.qix({"unbind", x});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "log in to an account first (qix account login)\n");

    // Logged out: the listing shows only the nodes kept here, and the account is not there.
    r = a.qix({"account", "logout"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "logged out\n");
    r = a.qix({"node"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(not logged in to an account: only the devices kept here)\n"), std::string::npos) << r.out;
    r = a.qix({"account", "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("request failed: unauthenticated"), std::string::npos) << r.err;
}

} // namespace

} // namespace accounts_e2e_test
