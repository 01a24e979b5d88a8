// A direct link through blips and moves, with real daemons in network namespaces of the test's
// own: the device ("qix listen") and the caller ("qix run --node ... -L ..."), a router between
// them, an sshd and a web server beside the device, ssh and curl beside the caller.
//
//   NS-c (caller)                 NS-r (router)                   NS-d (device)
//   +---------------+        +--------------------+        +---------------------+
//   | c0 10.91.1.2  +--------+ r1 10.91.1.1       |        | qix listen          |
//   |  (10.91.3.2   |  veth  |    10.91.3.1       |  veth  |   10.91.2.2:7000    |
//   |   after move) |        | r2 10.91.2.1       +--------+ d0 10.91.2.2        |
//   | qix run -L    |        | (cut: r2 down)     |        | sshd, http.server   |
//   | ssh, curl     |        +--------------------+        |   on 127.0.0.1      |
//   +---------------+                                      +---------------------+
//
// Cases: a 10 s cut of the link under an idle ssh session and a running download (both go on,
// the download intact); the caller's address changed under a download (the session follows it);
// the device killed and started again (the caller goes on with a new session); the caller
// killed, or stopped, and started again with -R ports (they pass from the old session to the new
// one at once: it came from the old one's address, or the old one ended); another computer with
// the key asking for a -R port while the caller's link is cut for 3.4 s (it stays with the
// caller); a cut longer than the idle time (shortened by QIX_TEST_IDLE_MS) ends the session,
// and the next one comes up once the link is back. Each prints its timings.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/sys.h"

#include "../punch/matrix_procs.h"
#include "three_sites.h"

namespace direct_blip_test {

using contest::quote;

namespace {

constexpr int WAIT_MS = 60000;
constexpr int LISTEN_PORT = 7000;
constexpr int SSH_PORT = 2201, SSH_FWD = 2202, HTTP_PORT = 8000, HTTP_FWD = 8080;
constexpr int BIG_MIB = 24;
const char *const DEVICE = "10.91.2.2:7000";

class DirectBlip : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!qixtest::can_use_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        std::string p = "qbl" + std::to_string(getpid());
        c = p + "c";
        r = p + "r";
        d = p + "d";
        made = true;
        std::string cmd = qixtest::three_sites(c, r, d, "10.91", "ip -n " + r + " addr add 10.91.3.1/24 dev r1; ");
        contest::Run run = contest::run(cmd);
        ASSERT_EQ(run.status, 0) << run.err;
        key = dir.file("key");
        run = contest::run(std::string(QIX_BIN) + " genpsk > " + key + " && chmod 600 " + key);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(contest::write_file(www.file("index.html"), "hello through qix\n", 0644));
        run = contest::run("head -c " + std::to_string(BIG_MIB) + "M /dev/urandom > " + www.file("big.bin") +
                           " && sha256sum < " + www.file("big.bin"));
        ASSERT_EQ(run.status, 0) << run.err;
        big_sum = run.out;
        http = &start(d, {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                          www.path(), std::to_string(HTTP_PORT)});
        ASSERT_TRUE(http->wait_for("Serving HTTP", qixtest::kHelperStartMs)) << http->text();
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
    // A qix of a site ("dev" or "call") with its folder, run in that site's namespace.
    std::vector<std::string> qix_args(const std::string &site, std::vector<std::string> args)
    {
        std::string home = dir.file(site.c_str());
        contest::run("mkdir -p " + home);
        // The device lets the caller open ports on it (-R).
        // The caller's UDP port is fixed (a test cuts it alone); a second caller beside it has a
        // control address and a UDP port of its own.
        EXPECT_TRUE(contest::write_file(home + "/qix.conf", site == "dev"    ? "control = 127.0.0.1:2441\n"
                                                                                "resource = reverse * back\n"
                                                             : site == "call" ? "control = 127.0.0.1:2441\n"
                                                                                "udp_port = 7101\n"
                                                                              : "control = 127.0.0.1:2442\n"));
        args.insert(args.begin(), {QIX_BIN, "-c", home + "/qix.conf"});
        return args;
    }
    mx::Proc &qix(const std::string &site, std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        std::string home = dir.file(site.c_str());
        std::vector<std::string> all = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"};
        all.insert(all.end(), env.begin(), env.end());
        return start(site == "dev" ? d : c, qix_args(site, std::move(args)), all);
    }
    mx::Proc &start_device(const std::vector<std::string> &env = {})
    {
        device = &qix("dev", {"listen", DEVICE, "--psk-file", key, "--allow", "lan"}, env);
        EXPECT_TRUE(device->wait_for("direct: listening on", WAIT_MS)) << device->text();
        return *device;
    }
    // The caller with -L to the device's sshd and web server, connected. A second caller beside
    // it listens on ports of its own (its forwards listen from its start).
    void start_caller(const std::vector<std::string> &env = {}, const std::string &extra = "",
                      const std::string &site = "call")
    {
        int off = site == "call" ? 0 : 100;
        caller = &qix(site,
                      {"run", "--node",
                       std::string(DEVICE) + " --psk-file " + key + " -L " + std::to_string(HTTP_FWD + off) +
                           ":127.0.0.1:" + std::to_string(HTTP_PORT) + " -L " + std::to_string(SSH_FWD + off) +
                           ":127.0.0.1:" + std::to_string(SSH_PORT) + extra},
                      env);
        ASSERT_TRUE(caller->wait_for(std::string(DEVICE) + ": connected (", WAIT_MS)) << caller->text();
    }
    void start_sshd()
    {
        contest::Run run = contest::run(
            "ssh-keygen -q -t ed25519 -N '' -f " + keys.file("hk") + " && ssh-keygen -q -t ed25519 -N '' -f " +
            keys.file("ck") + " && cp " + keys.file("ck.pub") + " " + keys.file("authorized") + " && chmod 600 " +
            keys.file("authorized") + " && mkdir -p /run/sshd");
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(contest::write_file(
            keys.file("cfg"), "Port " + std::to_string(SSH_PORT) + "\nListenAddress 127.0.0.1\nHostKey " +
                                  keys.file("hk") +
                                  "\nPermitRootLogin yes\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                                  "AuthorizedKeysFile " + keys.file("authorized") +
                                  "\nStrictModes no\nUsePAM no\nClientAliveInterval 0\nPidFile " +
                                  keys.file("sshd.pid") + "\n"));
        mx::Proc &sshd = start(d, {"/usr/sbin/sshd", "-D", "-e", "-f", keys.file("cfg")});
        ASSERT_TRUE(sshd.wait_for("Server listening", qixtest::kHelperStartMs)) << sshd.text();
    }
    // An ssh session through -L that says "connected", stays silent for idle_s, then says
    // "still here".
    mx::Proc &idle_ssh(int idle_s)
    {
        mx::Proc &s = start(c, {"/usr/bin/ssh", "-q", "-i", keys.file("ck"), "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30",
                                "-o", "ServerAliveInterval=0", "-p", std::to_string(SSH_FWD), "root@127.0.0.1",
                                "echo connected; sleep " + std::to_string(idle_s) + "; echo still here"});
        return s;
    }
    // A download of the big file through -L at a bounded rate, checked against its source.
    mx::Proc &download(const std::string &rate)
    {
        return start(c, {"/bin/sh", "-c",
                         "curl -sS --max-time 300 --limit-rate " + rate + " http://127.0.0.1:" +
                             std::to_string(HTTP_FWD) + "/big.bin | sha256sum; echo curl-done"});
    }
    contest::Run in_ns(const std::string &ns, const std::string &cmd)
    {
        return contest::run("ip netns exec " + ns + " sh -c " + quote(cmd));
    }
    std::string node_state()
    {
        std::vector<std::string> a = qix_args("call", {"node", "state", DEVICE});
        std::string cmd;
        for (const auto &w : a)
            cmd += quote(w) + " ";
        contest::Run run = in_ns(c, cmd);
        return run.out + run.err;
    }
    // Waits until node state reads what is given (a part of it).
    bool state_reads(const std::string &part, int bound_ms)
    {
        int64_t end = qix_mono_ms() + bound_ms;
        while (qix_mono_ms() < end) {
            if (node_state().find(part) != std::string::npos)
                return true;
            usleep(200000);
        }
        return false;
    }
    void cut() { ASSERT_EQ(contest::run("ip -n " + r + " link set r2 down").status, 0); }
    // Drops everything of the caller's UDP port (7101) in its namespace, both ways, or lifts that.
    void cut_caller(bool on)
    {
        std::string cmd = on ? "printf '%s\\n' 'table inet blip {' 'chain o { type filter hook output priority 0; "
                               "udp sport 7101 drop; }' 'chain i { type filter hook input priority 0; "
                               "udp dport 7101 drop; }' '}' | nft -f -"
                             : "nft delete table inet blip";
        ASSERT_EQ(in_ns(c, cmd).status, 0) << cmd;
    }
    // A web server beside the caller on port, serving text.
    void caller_web(int port, const std::string &text)
    {
        ASSERT_TRUE(contest::write_file(mine.file(std::to_string(port).c_str()), text, 0644));
        mx::Proc &web = start(c, {"/bin/sh", "-c", "cd " + mine.path() + " && mkdir -p w" + std::to_string(port) +
                                                      " && cp " + std::to_string(port) + " w" + std::to_string(port) +
                                                      "/index.html && exec /usr/bin/python3 -u -m http.server --bind "
                                                      "127.0.0.1 --directory w" + std::to_string(port) + " " +
                                                      std::to_string(port)});
        ASSERT_TRUE(web.wait_for("Serving HTTP", qixtest::kHelperStartMs)) << web.text();
    }
    std::string fetch_back(int port)
    {
        return in_ns(d, "curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/index.html").out;
    }
    void mend() { ASSERT_EQ(contest::run("ip -n " + r + " link set r2 up").status, 0); }
    // Lets real time pass (the length of a cut; no condition to wait for).
    static void hold(int ms) { usleep((useconds_t)ms * 1000); }
    static void figure(const std::string &what, int64_t ms)
    {
        printf("figure: %s: %lld ms\n", what.c_str(), (long long)ms);
        fflush(stdout);
    }
    bool curl_works()
    {
        contest::Run run = in_ns(c, "curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(HTTP_FWD) + "/index.html");
        return run.out == "hello through qix\n";
    }

    qixtest::TempDir dir, www, keys, mine;
    std::string c, r, d, key, big_sum;
    bool made = false;
    std::vector<std::unique_ptr<mx::Proc>> procs;
    mx::Proc *http = nullptr, *device = nullptr, *caller = nullptr;
};

} // namespace

// The link is cut for 10 s under an idle ssh session and a running download: the caller says
// "not answering" meanwhile, nothing ends, the ssh session speaks again after the cut and the
// download completes with the source's checksum, all in the first session.
TEST_F(DirectBlip, ATenSecondCutKeepsAnIdleSshAndADownload)
{
    ASSERT_NO_FATAL_FAILURE(start_sshd());
    start_device();
    ASSERT_NO_FATAL_FAILURE(start_caller());
    mx::Proc &ssh = idle_ssh(20);
    ASSERT_TRUE(ssh.wait_for("connected", WAIT_MS)) << ssh.text() << caller->text();
    mx::Proc &dl = download("1M");
    ASSERT_TRUE(state_reads("connected", WAIT_MS));
    hold(1500); // the download runs
    size_t mark = caller->size();
    cut();
    int64_t t0 = qix_mono_ms();
    EXPECT_TRUE(state_reads("not answering for", 8000)) << node_state() << caller->text().substr(mark);
    figure("cut: not answering shown after", qix_mono_ms() - t0);
    hold((int)(10000 - (qix_mono_ms() - t0)));
    mend();
    int64_t t1 = qix_mono_ms();
    EXPECT_TRUE(caller->wait_for("the peer answers again", WAIT_MS, mark)) << caller->text().substr(mark);
    figure("cut: answered again after the mend", qix_mono_ms() - t1);
    ASSERT_TRUE(dl.wait_for("curl-done", 300000)) << dl.text();
    EXPECT_EQ(dl.text(), big_sum + "curl-done\n");
    ASSERT_TRUE(ssh.wait_for("still here", WAIT_MS)) << ssh.text();
    EXPECT_EQ(ssh.wait_exit(WAIT_MS), 0) << ssh.text();
    std::string log = caller->text().substr(mark);
    EXPECT_EQ(log.find("session closed"), std::string::npos) << log;
    EXPECT_EQ(log.find("answers a new handshake"), std::string::npos) << log;
    EXPECT_EQ(device->text().find("session closed"), std::string::npos) << device->text();
    EXPECT_TRUE(curl_works());
}

// The caller's address changes under a download (a new address, the old one gone, the default
// route renewed): the next datagram from the new address moves the device's side of the
// session there; the session and the download go on.
TEST_F(DirectBlip, TheCallersNewAddressCarriesTheSession)
{
    start_device();
    ASSERT_NO_FATAL_FAILURE(start_caller());
    mx::Proc &dl = download("2M");
    size_t mark = caller->size(), dmark = device->size();
    int64_t t0 = qix_mono_ms();
    contest::Run run = in_ns(c, "ip addr add 10.91.3.2/24 dev c0 && ip addr del 10.91.1.2/24 dev c0 && "
                                "ip route replace default via 10.91.3.1");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(device->wait_for("the peer now sends from 10.91.3.2", WAIT_MS, dmark))
        << device->text().substr(dmark) << caller->text().substr(mark);
    figure("address change: the device follows after", qix_mono_ms() - t0);
    ASSERT_TRUE(dl.wait_for("curl-done", 300000)) << dl.text();
    EXPECT_EQ(dl.text(), big_sum + "curl-done\n");
    std::string log = caller->text().substr(mark);
    EXPECT_NE(log.find("network: the addresses changed"), std::string::npos) << log;
    EXPECT_EQ(log.find("session closed"), std::string::npos) << log;
    EXPECT_TRUE(curl_works());
}

// The device is killed under a download and started again: the caller, whose session the new
// process knows nothing of, goes on with a new session within seconds of its return, and the
// forward works again.
TEST_F(DirectBlip, ARestartedDeviceIsFoundSoonAfterItsReturn)
{
    start_device();
    ASSERT_NO_FATAL_FAILURE(start_caller());
    mx::Proc &dl = download("2M");
    hold(1500);
    size_t mark = caller->size();
    kill(device->pid(), SIGKILL);
    device->wait_exit(WAIT_MS);
    hold(3000);
    start_device();
    int64_t back = qix_mono_ms();
    ASSERT_TRUE(caller->wait_for("answers a new handshake but not this session", WAIT_MS, mark))
        << caller->text().substr(mark);
    ASSERT_TRUE(caller->wait_for(std::string(DEVICE) + ": connected (Direct)", WAIT_MS, mark))
        << caller->text().substr(mark);
    figure("restart: new session up after the device's return", qix_mono_ms() - back);
    std::string log = caller->text().substr(mark);
    EXPECT_EQ(log.find("reconnecting in"), std::string::npos) << log;
    dl.wait_for("curl-done", WAIT_MS); // the old session's download is gone with the old process
    EXPECT_TRUE(curl_works());
}

// The caller is killed and started again with its -R ports, on its UDP port of before: the
// device's old session, silent now, still holds them, but the new session comes from its peer's
// very address, so they pass to it at once, all of them, without "conflict" or a retry.
TEST_F(DirectBlip, ARestartedCallerGetsItsReversePortsBackAtOnce)
{
    const std::vector<int> ports = {9300, 9301, 9302};
    std::string rev;
    for (int p : ports) {
        ASSERT_NO_FATAL_FAILURE(caller_web(p + 100, "from the caller " + std::to_string(p) + "\n"));
        rev += " -R " + std::to_string(p) + ":127.0.0.1:" + std::to_string(p + 100);
    }
    start_device();
    ASSERT_NO_FATAL_FAILURE(start_caller({}, rev));
    for (int p : ports)
        ASSERT_TRUE(caller->wait_for(":" + std::to_string(p) + " -> 127.0.0.1", WAIT_MS)) << caller->text();
    ASSERT_EQ(fetch_back(9300), "from the caller 9300\n");
    struct Way {
        const char *name;
        int sig;
        const char *evidence;
    } ways[] = {{"killed", SIGKILL, "its peer's address started this session"},
                {"stopped", SIGTERM, "its session ended"}};
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        size_t dmark = device->size();
        kill(caller->pid(), way.sig);
        caller->wait_exit(WAIT_MS);
        int64_t t0 = qix_mono_ms();
        ASSERT_NO_FATAL_FAILURE(start_caller({}, rev));
        for (int p : ports)
            ASSERT_TRUE(caller->wait_for(":" + std::to_string(p) + " -> 127.0.0.1", 20000))
                << caller->text() << device->text().substr(dmark);
        figure(std::string("caller ") + way.name + " and started again: 3 -R ports back after", qix_mono_ms() - t0);
        EXPECT_EQ(caller->text().find("conflict"), std::string::npos) << caller->text();
        EXPECT_EQ(caller->text().find("again in"), std::string::npos) << caller->text();
        std::string dlog = device->text().substr(dmark);
        size_t passed = 0;
        for (size_t at = dlog.find(way.evidence); at != std::string::npos; at = dlog.find(way.evidence, at + 1))
            passed++;
        if (way.sig == SIGKILL) { // a stopped one's ports may be free before the new session asks
            EXPECT_EQ(passed, ports.size()) << dlog;
        }
        for (int p : ports)
            EXPECT_EQ(fetch_back(p), "from the caller " + std::to_string(p) + "\n");
    }
}

// Another computer with the key asks for the caller's -R port while the caller's link is cut for
// 3.4 s: the device checks the caller, which answers once the link is back, and the port stays
// with it; the other is told that another session of this key holds the port.
TEST_F(DirectBlip, ABlipNeverMovesALiveReversePort)
{
    ASSERT_NO_FATAL_FAILURE(caller_web(9400, "from the first caller\n"));
    ASSERT_NO_FATAL_FAILURE(caller_web(9401, "from the second caller\n"));
    start_device();
    ASSERT_NO_FATAL_FAILURE(start_caller({}, " -R 9300:127.0.0.1:9400"));
    ASSERT_TRUE(caller->wait_for(":9300 -> 127.0.0.1", WAIT_MS)) << caller->text();
    mx::Proc *first = caller;
    size_t dmark = device->size();
    ASSERT_NO_FATAL_FAILURE(cut_caller(true));
    int64_t t0 = qix_mono_ms();
    ASSERT_NO_FATAL_FAILURE(start_caller({}, " -R 9300:127.0.0.1:9401", "call2"));
    mx::Proc *second = caller;
    ASSERT_TRUE(device->wait_for("is held by session", WAIT_MS, dmark)) << device->text().substr(dmark);
    hold((int)(3400 - (qix_mono_ms() - t0)));
    ASSERT_NO_FATAL_FAILURE(cut_caller(false));
    ASSERT_TRUE(second->wait_for("another session of this key holds the port", WAIT_MS))
        << second->text() << device->text().substr(dmark);
    EXPECT_EQ(device->text().find("passes to session", dmark), std::string::npos) << device->text().substr(dmark);
    EXPECT_EQ(fetch_back(9300), "from the first caller\n");
    EXPECT_EQ(first->text().find("session closed"), std::string::npos) << first->text();
}

// A cut longer than the idle time (12 s here) ends the session and says why; the next session
// comes up once the link is back.
TEST_F(DirectBlip, ACutLongerThanTheIdleTimeEndsTheSession)
{
    const std::vector<std::string> env = {"QIX_TEST_IDLE_MS=12000"};
    start_device(env);
    ASSERT_NO_FATAL_FAILURE(start_caller(env));
    size_t mark = caller->size();
    cut();
    int64_t t0 = qix_mono_ms();
    ASSERT_TRUE(caller->wait_for("the transport's idle time: the session ends", WAIT_MS, mark))
        << caller->text().substr(mark);
    figure("long cut: session ended after", qix_mono_ms() - t0);
    ASSERT_TRUE(caller->wait_for("session closed (transport_lost)", WAIT_MS, mark)) << caller->text().substr(mark);
    mend();
    ASSERT_TRUE(caller->wait_for(std::string(DEVICE) + ": connected (Direct)", WAIT_MS, mark))
        << caller->text().substr(mark);
    EXPECT_TRUE(curl_works());
}

} // namespace direct_blip_test
