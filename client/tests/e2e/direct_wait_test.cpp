// Connections that arrive while a direct link is cut, with real daemons in network namespaces of
// the test's own: the device ("qix listen") and the caller ("qix run --node ... -L ... -R ..."),
// a router between them, a web server beside each, curl beside each.
//
//   NS-c (caller)                 NS-r (router)                   NS-d (device)
//   +---------------+        +--------------------+        +---------------------+
//   | c0 10.92.1.2  +--------+ r1 10.92.1.1       |        | qix listen          |
//   | qix run -L -R |  veth  | r2 10.92.2.1       +--------+   10.92.2.2:7000    |
//   | http.server   |        | (cut: r2 down)     |  veth  | d0 10.92.2.2        |
//   |  127.0.0.1    |        +--------------------+        | http.server         |
//   | curl to -L    |                                      |  127.0.0.1, and     |
//   +---------------+                                      |  10.92.2.2 (plain)  |
//                                                          | curl to the -R port |
//                                                          +---------------------+
//
// Clients that come during a cut longer than a connection's longest wait for a session, but
// shorter than the session's idle time, all get their answer after it, through -L and through
// -R, as plain TCP clients across the same link do; none is refused or closed early, and nothing
// says the session is full.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/sys.h"

#include "../punch/matrix_procs.h"
#include "three_sites.h"

namespace direct_wait_test {

using contest::quote;

namespace {

constexpr int WAIT_MS = 60000;
constexpr int CUT_MS = 34000;    // past the 30 s that a connection may wait for a session
constexpr int IDLE_MS = 50000;   // the session's idle time: it outlives the cut
const char *const DEVICE = "10.92.2.2:7000";

class DirectWait : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!qixtest::can_use_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        if (system("curl --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no curl";
        std::string p = "qwt" + std::to_string(getpid());
        c = p + "c";
        r = p + "r";
        d = p + "d";
        made = true;
        std::string cmd = qixtest::three_sites(c, r, d, "10.92");
        contest::Run run = contest::run(cmd);
        ASSERT_EQ(run.status, 0) << run.err;
        key = dir.file("key");
        run = contest::run(std::string(QIX_BIN) + " genpsk > " + key + " && chmod 600 " + key);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(contest::write_file(www.file("index.html"), "from the device\n", 0644));
        ASSERT_TRUE(contest::write_file(mine.file("index.html"), "from the caller\n", 0644));
        web(d, "127.0.0.1", www.path(), 8000);
        web(d, "10.92.2.2", www.path(), 8002); // what plain TCP clients reach across the link
        web(c, "127.0.0.1", mine.path(), 8001);
    }
    void TearDown() override
    {
        procs.clear(); // every program ends before its namespace goes
        if (made)
            contest::run(qixtest::three_sites_gone(c, r, d));
    }
    mx::Proc &start(const std::string &ns, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {})
    {
        procs.emplace_back(new mx::Proc(ns, args, env));
        return *procs.back();
    }
    // A web server whose listening queue holds all the clients of a burst (http.server's own
    // holds 5, and the rest would wait on SYN retries, counted against qix).
    void web(const std::string &ns, const std::string &addr, const std::string &root, int port)
    {
        static const char serve[] =
            "import functools, http.server as h, sys\n"
            "h.ThreadingHTTPServer.request_queue_size = 1024\n"
            "handler = functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[3])\n"
            "s = h.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), handler)\n"
            "print('Serving HTTP', flush=True)\n"
            "s.serve_forever()\n";
        mx::Proc &w = start(ns, {"/usr/bin/python3", "-u", "-c", serve, addr, std::to_string(port), root});
        ASSERT_TRUE(w.wait_for("Serving HTTP", qixtest::kHelperStartMs)) << w.text();
    }
    // A qix of a site ("dev" or "call") with its folder, in that site's namespace; the device
    // lets the caller open ports on it (-R).
    mx::Proc &qix(const std::string &site, std::vector<std::string> args)
    {
        std::string home = dir.file(site.c_str());
        contest::run("mkdir -p " + home);
        EXPECT_TRUE(contest::write_file(home + "/qix.conf", site == "dev" ? "control = 127.0.0.1:2441\n"
                                                                             "resource = reverse * back\n"
                                                                           : "control = 127.0.0.1:2441\n"));
        args.insert(args.begin(), {QIX_BIN, "-c", home + "/qix.conf"});
        return start(site == "dev" ? d : c, args,
                     {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                      "QIX_TEST_IDLE_MS=" + std::to_string(IDLE_MS)});
    }
    // n curl clients at once in a namespace, each printing its HTTP status ("000" when it got
    // none), then "curl-done".
    mx::Proc &clients(const std::string &ns, const std::string &url, int n)
    {
        return start(ns, {"/bin/sh", "-c",
                          "curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max " + std::to_string(n) +
                              " --max-time 150 -o /dev/null -w '%{http_code}\\n' " + quote(url + "?[1-" +
                              std::to_string(n) + "]") + "; echo curl-done"});
    }
    // The count of "200" lines of a finished clients() run.
    static int answered(mx::Proc &p)
    {
        std::string t = p.text();
        int n = 0;
        for (size_t at = t.find("200\n"); at != std::string::npos; at = t.find("200\n", at + 4))
            n++;
        return n;
    }
    void cut() { ASSERT_EQ(contest::run("ip -n " + r + " link set r2 down").status, 0); }
    void mend() { ASSERT_EQ(contest::run("ip -n " + r + " link set r2 up").status, 0); }
    // Lets real time pass (the length of a cut; no condition to wait for).
    static void hold(int ms)
    {
        if (ms > 0)
            usleep((useconds_t)ms * 1000);
    }

    qixtest::TempDir dir, www, mine;
    std::string c, r, d, key;
    bool made = false;
    std::vector<std::unique_ptr<mx::Proc>> procs;
};

} // namespace

// During a 34 s cut: 10 clients of -L and 10 of the device's clients of the -R port come before
// either side has noticed the silence (their requests go into the session), 100 more of -L once
// the caller has (64 wait, the rest in the system's backlog) (20 plain TCP clients cross the
// same link to the device's own web server, for the figure beside them). After the cut every
// client of qix has its answer, in the same session; none was refused or closed, and with fewer
// than the 128 places of the session in use nothing said it was full.
TEST_F(DirectWait, ClientsThatComeDuringACutAreAllAnsweredAfterIt)
{
    mx::Proc &device = qix("dev", {"listen", DEVICE, "--psk-file", key, "--allow", "lan"});
    ASSERT_TRUE(device.wait_for("direct: listening on", WAIT_MS)) << device.text();
    mx::Proc &caller = qix("call", {"run", "--node", std::string(DEVICE) + " --psk-file " + key +
                                                         " -L 8080:127.0.0.1:8000 -R 9300:127.0.0.1:8001"});
    ASSERT_TRUE(caller.wait_for(std::string(DEVICE) + ": connected (", WAIT_MS)) << caller.text();
    ASSERT_TRUE(caller.wait_for(": reverse mapping: callee", WAIT_MS)) << caller.text();
    size_t mark = caller.size(), dmark = device.size();
    cut();
    int64_t t0 = qix_mono_ms();
    hold(500);
    mx::Proc &early = clients(c, "http://127.0.0.1:8080/index.html", 10);
    mx::Proc &back = clients(d, "http://127.0.0.1:9300/index.html", 10);
    ASSERT_TRUE(caller.wait_for("checking it", 15000, mark)) << caller.text().substr(mark);
    hold(1000);
    mx::Proc &late = clients(c, "http://127.0.0.1:8080/index.html", 100);
    mx::Proc &plain = clients(c, "http://10.92.2.2:8002/index.html", 20);
    hold(CUT_MS - (int)(qix_mono_ms() - t0));
    mend();
    int64_t t1 = qix_mono_ms();
    for (mx::Proc *p : {&early, &late, &back, &plain})
        ASSERT_TRUE(p->wait_for("curl-done", 150000)) << p->text();
    printf("figure: %d ms cut: answered through -L %d of 110, through -R %d of 10, plain TCP %d of 20, "
           "all done %lld ms after the mend\n",
           CUT_MS, answered(early) + answered(late), answered(back), answered(plain),
           (long long)(qix_mono_ms() - t1));
    fflush(stdout);
    EXPECT_EQ(answered(early), 10) << early.text() << caller.text().substr(mark);
    EXPECT_EQ(answered(late), 100) << late.text() << caller.text().substr(mark);
    EXPECT_EQ(answered(back), 10) << back.text() << device.text().substr(dmark);
    std::string log = caller.text().substr(mark), dlog = device.text().substr(dmark);
    for (const char *word : {"full", "carries all it can", "refused", "waited too long", "session closed"}) {
        EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
        EXPECT_EQ(dlog.find(word), std::string::npos) << word << "\n" << dlog;
    }
}

} // namespace direct_wait_test
