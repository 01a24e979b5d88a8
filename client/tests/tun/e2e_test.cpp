// The virtual interface end to end, as root: two network namespaces joined by a veth pair, a
// device ("qix listen") in one and a caller ("qix run --node ... -T 10.97.0.0/24") in the other
// over a direct link, and real programs on both ends: curl fetching a page and a 64 MiB file
// (SHA-256 compared) from a web server on the device's address 10.97.0.1, nc sending datagrams
// to a UDP echo there, ping getting no answer (with one line in the log that says why), iperf3 -u floods both ways against an iperf3 server there, the routes a
// killed caller left on its device deleted by the next run, a deleted device coming back with
// its routes, the forward command adding and deleting -T forwards on the running caller, and a
// saved -T forward routed again after a restart.
//
//   namespace CALL                                     namespace DEV
//   +----------------------------------+               +----------------------------------+
//   | curl, nc -u, iperf3 -u           |               | http.server, UDP echo, iperf3 -s |
//   |   --> 10.97.0.1                  |               |   on 10.97.0.1 (on lo)           |
//   | qix0  (route 10.97.0.0/24)       |               |                                  |
//   | qix run --node "10.99.0.2:9850   |               | qix listen 10.99.0.2:9850        |
//   |   --psk-file K -T 10.97.0.0/24"  |   veth pair   |   --allow 10.97.0.0/24           |
//   | vcall 10.99.0.1/24  -------------+---------------+------------- vdev 10.99.0.2/24   |
//   +----------------------------------+               +----------------------------------+
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

#include "../punch/matrix_procs.h"

namespace e2e_test {

using contest::quote;

namespace {

const std::string LISTEN = "10.99.0.2:9850";
const std::string TARGET = "10.97.0.1";
constexpr int WAIT_MS = 60000;
// A transfer that stalls fails within seconds: no connection within 10 s, or less than 64 KiB/s
// for 5 s, ends curl (a healthy tunnel moves tens of MiB/s); 120 s bounds the whole of it.
const std::string CURL_BOUNDS = "--connect-timeout 10 --speed-limit 65536 --speed-time 5 "
                                "--max-time 120";

class TunE2E : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!qixtest::can_use_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun";
        std::string id = std::to_string(getpid());
        ns_call = "qixtun-call-" + id;
        ns_dev = "qixtun-dev-" + id;
        made = true;
        contest::Run r = contest::run(
            "set -e; ip netns add " + ns_call + "; ip netns add " + ns_dev +
            "; ip link add vcall netns " + ns_call + " type veth peer name vdev netns " + ns_dev +
            "; ip -n " + ns_call + " link set lo up; ip -n " + ns_dev + " link set lo up" +
            "; ip -n " + ns_call + " addr add 10.99.0.1/24 dev vcall; ip -n " + ns_call +
            " link set vcall up; ip -n " + ns_dev + " addr add 10.99.0.2/24 dev vdev; ip -n " +
            ns_dev + " link set vdev up; ip -n " + ns_dev + " addr add " + TARGET + "/32 dev lo");
        ASSERT_EQ(r.status, 0) << r.err;
        key = dir.file("key");
        r = contest::run(std::string(QIX_BIN) + " genpsk > " + key + " && chmod 600 " + key);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override
    {
        procs.clear(); // every program ends before its namespace goes
        if (made)
            contest::run("ip netns del " + ns_call + "; ip netns del " + ns_dev);
    }

    // A program in a namespace, kept until the test ends.
    mx::Proc &start(const std::string &ns, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {})
    {
        procs.emplace_back(new mx::Proc(ns, args, env));
        return *procs.back();
    }
    // A qix with a site directory of its own (its HOME and configuration).
    mx::Proc &qix(const std::string &ns, const std::string &site, std::vector<std::string> args,
                  const std::string &conf_extra = "")
    {
        std::string home = dir.file(site.c_str());
        contest::run("mkdir -p " + home);
        std::string conf = home + "/qix.conf";
        EXPECT_TRUE(contest::write_file(conf, "control = off\n" + conf_extra));
        args.insert(args.begin(), {QIX_BIN, "-c", conf});
        return start(ns, args, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"});
    }
    void start_device(const std::string &conf_extra = "")
    {
        mx::Proc &d = qix(ns_dev, "dev", {"listen", LISTEN, "--psk-file", key, "--allow",
                                          "10.97.0.0/24"}, conf_extra);
        ASSERT_TRUE(d.wait_for("direct: listening on", WAIT_MS)) << d.text();
    }
    // The caller through a shell that prints its process id first ("pid=N"), so that a test can
    // kill it as a crash would.
    mx::Proc &start_caller(const std::string &forwards, const std::string &conf_text = "control = off\n")
    {
        std::string home = dir.file("call");
        contest::run("mkdir -p " + home);
        std::string conf = home + "/qix.conf";
        EXPECT_TRUE(contest::write_file(conf, conf_text));
        std::string cmd = "echo pid=$$; exec " + std::string(QIX_BIN) + " -c " + conf +
                          " run --node " + quote(LISTEN + " --psk-file " + key + " " + forwards);
        mx::Proc &c = start(ns_call, {"/bin/sh", "-c", cmd},
                            {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"});
        EXPECT_TRUE(c.wait_for(LISTEN + ": connected (", WAIT_MS)) << c.text();
        // A forward's route is made after the session is up: wait for the forward itself.
        if (forwards.rfind("-T ", 0) == 0) {
            EXPECT_TRUE(c.wait_for(forward_up(forwards.substr(3)), WAIT_MS)) << c.text();
        }
        return c;
    }
    // What the caller prints once its -T forward of NETWORK is routed.
    std::string forward_up(const std::string &network) const
    {
        return LISTEN + ": -T " + network + ": through qix0";
    }
    // A command of the running caller (through its control interface).
    contest::Run caller_cmd(const std::string &words)
    {
        std::string home = dir.file("call");
        return in(ns_call, "HOME=" + home + " XDG_CONFIG_HOME=" + home + "/config " + QIX_BIN +
                               " -c " + home + "/qix.conf " + words);
    }
    contest::Run in(const std::string &ns, const std::string &cmd)
    {
        return contest::run("ip netns exec " + ns + " sh -c " + quote(cmd));
    }
    // The routes through the caller's qix0, one per line ("10.97.0.0/24 proto 113 ...").
    std::string routes() { return in(ns_call, "ip -4 route show dev qix0").out; }

    qixtest::TempDir dir;
    std::string ns_call, ns_dev, key;
    bool made = false;
    std::vector<std::unique_ptr<mx::Proc>> procs;
};

TEST_F(TunE2E, CurlAndA64MiBFileKeepItsSha256)
{
    qixtest::TempDir www;
    ASSERT_TRUE(contest::write_file(www.file("index.html"), "hello through the interface\n", 0644));
    contest::Run r = contest::run("head -c 67108864 /dev/urandom > " + www.file("big.bin") +
                                  " && sha256sum < " + www.file("big.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = r.out;
    mx::Proc &http = start(ns_dev, {"/usr/bin/python3", "-u", "-m", "http.server", "--bind",
                                    TARGET, "--directory", www.path(), "8080"});
    ASSERT_TRUE(http.wait_for("Serving HTTP", qixtest::kHelperStartMs)) << http.text();
    ASSERT_NO_FATAL_FAILURE(start_device());
    mx::Proc &c = start_caller("-T 10.97.0.0/24");
    EXPECT_NE(routes().find("10.97.0.0/24 proto 113"), std::string::npos) << routes();

    r = in(ns_call, "curl -sS " + CURL_BOUNDS + " http://" + TARGET + ":8080/index.html");
    EXPECT_EQ(r.status, 0) << r.err << c.text();
    EXPECT_EQ(r.out, "hello through the interface\n");
    r = in(ns_call, "curl -sS " + CURL_BOUNDS + " http://" + TARGET + ":8080/big.bin | sha256sum");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
}

// The device deleted under a running caller ("ip link del") takes the interface down; the next
// -T forward opens a new device with the earlier forward's route as well as its own, and curl
// reaches the earlier network again. "forward NODE del -T" then removes a -T forward and its
// route.
TEST_F(TunE2E, ADeletedDeviceComesBackWithEveryRouteOnTheNextForward)
{
    qixtest::TempDir www;
    ASSERT_TRUE(contest::write_file(www.file("index.html"), "back again\n", 0644));
    mx::Proc &http = start(ns_dev, {"/usr/bin/python3", "-u", "-m", "http.server", "--bind",
                                    TARGET, "--directory", www.path(), "8080"});
    ASSERT_TRUE(http.wait_for("Serving HTTP", qixtest::kHelperStartMs)) << http.text();
    ASSERT_NO_FATAL_FAILURE(start_device());
    mx::Proc &c = start_caller("-T 10.97.0.0/24", "control = 127.0.0.1:2441\n");
    ASSERT_TRUE(c.wait_for("control: http://", WAIT_MS)) << c.text();
    contest::Run st = caller_cmd("status");
    EXPECT_NE(st.out.find("\ntun:     qix0 up, 1 network, 0 TCP connections (0 waiting for a "
                          "session), 0 UDP flows\n"), std::string::npos) << st.out << st.err;
    ASSERT_EQ(in(ns_call, "ip link del qix0").status, 0);
    ASSERT_TRUE(c.wait_for("tun: qix0: read failed: the device is gone", WAIT_MS)) << c.text();
    st = caller_cmd("status");
    EXPECT_NE(st.out.find("\ntun:     qix0 down (the device is gone; 1 -T network kept)\n"),
              std::string::npos) << st.out << st.err;

    contest::Run r = caller_cmd("forward " + LISTEN + " add -T 10.96.0.0/24");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string now = routes();
    EXPECT_NE(now.find("10.97.0.0/24 proto 113"), std::string::npos) << now << c.text();
    EXPECT_NE(now.find("10.96.0.0/24 proto 113"), std::string::npos) << now;
    r = in(ns_call, "curl -sS " + CURL_BOUNDS + " http://" + TARGET + ":8080/index.html");
    EXPECT_EQ(r.status, 0) << r.err << c.text();
    EXPECT_EQ(r.out, "back again\n");
    // The forward is found by its network however it is written; its route goes, the other stays.
    r = caller_cmd("forward " + LISTEN + " del -T 10.96.0.77/24");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    now = routes();
    EXPECT_EQ(now.find("10.96.0.0/24"), std::string::npos) << now;
    EXPECT_NE(now.find("10.97.0.0/24 proto 113"), std::string::npos) << now;
}

// "forward NODE add -T NETWORK --save" on a running caller keeps the forward in local.json: the
// next start, with no -T on its command line, routes the network again, and deleting the forward
// there takes it out of the file as well.
TEST_F(TunE2E, ASavedForwardIsRoutedAgainAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(start_device());
    mx::Proc &first = start_caller("", "control = 127.0.0.1:2441\n");
    ASSERT_TRUE(first.wait_for("control: http://", WAIT_MS)) << first.text();
    contest::Run r = caller_cmd("node add " + LISTEN + " --psk-file " + key);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = caller_cmd("forward " + LISTEN + " add -T 10.97.0.0/24 --save");
    EXPECT_EQ(r.out, LISTEN + ": -T 10.97.0.0/24 added (saved)\n") << r.err;
    EXPECT_NE(routes().find("10.97.0.0/24 proto 113"), std::string::npos) << routes();
    first.stop();

    std::string home = dir.file("call");
    mx::Proc &second = start(ns_call, {QIX_BIN, "-c", home + "/qix.conf", "run"},
                             {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"});
    ASSERT_TRUE(second.wait_for(LISTEN + ": connected (", WAIT_MS)) << second.text();
    ASSERT_TRUE(second.wait_for("control: http://", WAIT_MS)) << second.text();
    ASSERT_TRUE(second.wait_for(forward_up("10.97.0.0/24"), WAIT_MS)) << second.text();
    EXPECT_NE(routes().find("10.97.0.0/24 proto 113"), std::string::npos) << routes() << second.text();
    r = caller_cmd("forward " + LISTEN + " del -T 10.97.0.0/24");
    EXPECT_EQ(r.out, LISTEN + ": -T 10.97.0.0/24 removed (also from the configuration)\n") << r.err;
    r = in(ns_call, "cat $(find " + home + " -name local.json)");
    EXPECT_NE(r.out.find(LISTEN), std::string::npos) << r.out << r.err; // the peer stays saved
    EXPECT_EQ(r.out.find("\"spec\": \"10.97.0.0/24\""), std::string::npos) << r.out;
}

// A connection through -T to a network the device does not publish: curl's connection is reset,
// the device logs the target and why it refused it, the caller logs the refusal on its forward,
// the status text shows it on the -T forward and qix forward the device's word too.
TEST_F(TunE2E, ATargetTheDeviceDoesNotPublishIsLoggedOnBothSidesAndShown)
{
    ASSERT_NO_FATAL_FAILURE(start_device());
    mx::Proc &c = start_caller("-T 10.96.0.0/24", "control = 127.0.0.1:2441\n");
    ASSERT_TRUE(c.wait_for("control: http://", WAIT_MS)) << c.text();
    contest::Run r = in(ns_call, "curl -sS --max-time 20 http://10.96.0.1:8080/");
    EXPECT_NE(r.status, 0) << r.out;
    mx::Proc &d = *procs.front();
    const std::string said = "not published; qix resource add tcp 10.96.0.1:8080 NAME publishes it";
    EXPECT_TRUE(d.wait_for("tunnel: the peer's connection to 10.96.0.1:8080 refused: " + said,
                           WAIT_MS))
        << d.text();
    const std::string why = "10.96.0.1:8080 not published by the peer";
    EXPECT_TRUE(c.wait_for(LISTEN + ": -T 10.96.0.0/24: refused by the device: " + why, WAIT_MS))
        << c.text();
    // The device's word travels apart from its refusal: asked until it is in.
    std::string line;
    for (int64_t end = qix_mono_ms() + WAIT_MS; qix_mono_ms() < end; qix_sleep_ms(100)) {
        line = contest::line_with(caller_cmd("forward").out, "-T 10.96.0.0/24");
        if (line.find("(the device: ") != std::string::npos)
            break;
    }
    EXPECT_NE(line.find("up (qix0), refused: " + why + " (the device: " + said + ")"),
              std::string::npos)
        << line;
    EXPECT_NE(contest::line_with(caller_cmd("status").out, "-T 10.96.0.0/24")
                  .find("up (qix0), refused: " + why),
              std::string::npos)
        << caller_cmd("status").out;
}

// ping through the interface gets no answer (ICMP is not carried: TCP and UDP are), and the
// caller's log says so once, not once per packet.
TEST_F(TunE2E, PingIsNotCarriedAndTheLogSaysSoOnce)
{
    if (contest::run("command -v ping").status != 0)
        GTEST_SKIP() << "no ping";
    ASSERT_NO_FATAL_FAILURE(start_device());
    mx::Proc &c = start_caller("-T 10.97.0.0/24");
    const std::string said = "qix0: ping (ICMP) to " + TARGET + " is not carried: -T carries TCP "
                             "and UDP only";
    contest::Run r = in(ns_call, "ping -n -c 2 -i 0.2 -W 1 " + TARGET);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(c.wait_for(said, WAIT_MS)) << c.text();
    r = in(ns_call, "ping -n -c 3 -i 0.2 -W 1 " + TARGET);
    EXPECT_NE(r.status, 0) << r.out;
    std::string log = c.text();
    size_t first = log.find(said);
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
}

TEST_F(TunE2E, UdpEchoWithNc)
{
    mx::Proc &echo = start(ns_dev, {"/usr/bin/python3", "-u", "-c",
                                    "import socket\n"
                                    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                    "s.bind(('" + TARGET + "',7777))\nprint('echo ready')\n"
                                    "while True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"});
    ASSERT_TRUE(echo.wait_for("echo ready", qixtest::kHelperStartMs)) << echo.text();
    ASSERT_NO_FATAL_FAILURE(start_device("resource = udp " + TARGET + ":7777 echo\n"));
    mx::Proc &c = start_caller("-T 10.97.0.0/24");
    // nc ends after the one answer it waits for (-W 1), or after 5 s without one; like any UDP
    // client, the test sends again when no answer came.
    std::string big(16000, 'u'); // more than the MTU (9000): in fragments both ways
    for (const std::string &msg : {std::string("ping-udp"), big}) {
        contest::Run r;
        for (int i = 0; i < 3 && r.out != msg; i++)
            r = in(ns_call, "printf %s " + msg + " | nc -u -W 1 -w 5 " + TARGET + " 7777");
        EXPECT_TRUE(r.out == msg) << r.out.size() << " bytes back of " << msg.size() << "\n"
                                  << r.err << c.text();
    }
}

// iperf3 -u runs one after another, each flooding the session (-b 0: as fast as iperf3 can send,
// more than the session carries), the second the other way (-R), and each gets its answer and its
// report. Each run opens with one datagram that the server answers; the server takes the first
// datagram on its port after the run began over TCP. The datagrams of a run still queued when it
// ends are dropped at most 200 ms later (the UDP stream's frame age at this round trip), so a run
// starts a second after the last: sooner, a slow session (a sanitizer build on a loaded machine)
// still delivers the last run's datagrams after the next run's TCP connection, the server answers
// the last run's port, and iperf3 fails with "unable to read from stream socket" whatever qix
// does. How long they may wait when the session is fast is the UDP tests' (UdpfQueue). timeout
// bounds each run: iperf3 waits 30 s for that answer.
TEST_F(TunE2E, Iperf3UdpFloodsBothWaysEachGetTheirAnswer)
{
    contest::Run which = contest::run("command -v iperf3");
    if (which.status != 0)
        GTEST_SKIP() << "no iperf3";
    std::string iperf3 = which.out.substr(0, which.out.find('\n'));
    mx::Proc &srv = start(ns_dev, {iperf3, "-s", "-B", TARGET, "-p", "5201", "--forceflush"});
    ASSERT_TRUE(srv.wait_for("Server listening", qixtest::kHelperStartMs)) << srv.text();
    ASSERT_NO_FATAL_FAILURE(start_device("resource = udp " + TARGET + ":5201 iperf3\n"));
    mx::Proc &c = start_caller("-T 10.97.0.0/24");
    for (const char *dir : {"", " -R"}) {
        contest::Run r = in(ns_call, "sleep 1; timeout 20 iperf3 -c " + TARGET + " -u -b 0 -t 1" + dir);
        EXPECT_EQ(r.status, 0) << "iperf3 -u" << dir << ": " << r.out << r.err << c.text();
        EXPECT_NE(r.out.find("iperf Done."), std::string::npos) << r.out;
    }
}

// A device made beforehand (as an administrator makes one for a user) outlives a qix killed
// with SIGKILL, and so do the routes that qix put on it; the next run deletes them and keeps
// the routes that are not its own.
TEST_F(TunE2E, RoutesLeftByAKilledRunAreDeletedAtTheNextStart)
{
    ASSERT_EQ(in(ns_call, "ip tuntap add dev qix0 mode tun").status, 0);
    ASSERT_NO_FATAL_FAILURE(start_device());
    mx::Proc &first = start_caller("-T 10.97.0.0/24");
    ASSERT_TRUE(first.wait_for("\n", WAIT_MS));
    std::string out = first.text();
    pid_t pid = (pid_t)atoi(out.c_str() + out.find("pid=") + 4);
    ASSERT_GT(pid, 1) << out;
    ASSERT_NE(routes().find("10.97.0.0/24 proto 113"), std::string::npos) << routes();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(first.wait_exit(WAIT_MS), -1); // ended by the signal
    ASSERT_NE(routes().find("10.97.0.0/24 proto 113"), std::string::npos) << routes();
    ASSERT_EQ(in(ns_call, "ip route add 10.95.0.0/24 dev qix0").status, 0); // not ours

    mx::Proc &second = start_caller("-T 10.96.0.0/24");
    EXPECT_TRUE(second.wait_for("tun: qix0: deleted 1 route left by an earlier run", WAIT_MS))
        << second.text();
    std::string now = routes();
    EXPECT_EQ(now.find("10.97.0.0/24"), std::string::npos) << now;
    EXPECT_NE(now.find("10.96.0.0/24 proto 113"), std::string::npos) << now;
    EXPECT_NE(now.find("10.95.0.0/24"), std::string::npos) << now;
}

} // namespace

} // namespace e2e_test
