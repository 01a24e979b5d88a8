// Two real qix daemons on loopback, each with its own data directory and control address: a
// device ("qix listen") and a caller ("qix run --node ..."), with real clients on the forwards:
// curl through -L and through -D (a name that only the device resolves), ssh to an sshd the
// test starts, a 256 MiB file whose SHA-256 must match, a reverse forward reached from the
// device's side, nc -u through a UDP forward, the node and forward commands on the running
// caller with their effects in local.json and in "qix status", and a device killed and started
// again, which the caller notices within seconds and reaches anew.
//
//    curl, ssh, nc                                  http.server, sshd, UDP echo
//         |                                                     |
//    [caller: qix run]  ==== direct session (UDP, PSK) ====  [device: qix listen]
//      -L, -D, UDP -L listeners                            -R listener <-- curl
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../console/qix_proc.h"
#include "child.h"
#include "platform/file_io.h"
#include "platform/sys.h"
#include "testutil.h"

namespace e2e_test {

using contest::free_port;
using contest::Qix;

namespace {

using Proc = qixtest::Child;

using contest::read_file;

void write_file(const std::string &path, const std::string &text, uint32_t mode = 0600)
{
    ASSERT_TRUE(contest::write_file(path, text, mode)) << path;
}

std::string port_s(int port) { return std::to_string(port); }

// A qix site: a directory with its configuration (its own control address) and data.
struct Site {
    qixtest::TempDir dir;
    std::string conf = dir.file("qix.conf");
    Site() { write_file(conf, "control = 127.0.0.1:" + port_s(free_port()) + "\n"); }
    contest::Run qix(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-c", conf});
        return contest::qix_run(dir.path(), args);
    }
    std::string local_json() { return read_file(dir.file("local.json")); }
};

class E2E : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qix_sys_init();
        write_file(key, contest::qix_run(caller.dir.path(), {"genpsk"}).out);
        write_file(www.file("index.html"), "hello through qix\n", 0644);
        http_port = free_port();
        http = std::make_unique<Proc>(std::vector<std::string>{
            "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.path(),
            port_s(http_port)});
        ASSERT_TRUE(http->wait_for("Serving HTTP", qixtest::kHelperStartMs)) << http->text;
    }

    // The device: "qix listen", publishing this computer's networks and what extra adds.
    void start_device(const std::string &extra = "")
    {
        write_file(device.conf, read_file(device.conf) + extra);
        // A port found free may be taken by another test before the device binds it: then
        // another port.
        for (int tries = 0; tries < 3; tries++) {
            listen_port = free_port();
            if (device_starts() || device_proc->err.find("Address already in use") == std::string::npos)
                break;
        }
        ASSERT_NE(device_proc->err.find("control: http://"), std::string::npos) << device_proc->err;
    }

    bool device_starts()
    {
        device_proc = std::make_unique<Qix>(device.dir.path(), std::vector<std::string>{
            "-c", device.conf, "listen", host_port(listen_on, listen_port), "--psk-file", key,
            "--allow", "lan"});
        return device_proc->wait_for("control: http://");
    }

    // Starts the device on listen_port (again, after a restart).
    void launch_device() { ASSERT_TRUE(device_starts()) << device_proc->err; }

    // Reads the caller's standard error until text appears after its first `from` bytes.
    bool caller_logs_after(size_t from, const std::string &text, int bound_ms)
    {
        int64_t end = qix_mono_ms() + bound_ms;
        while (caller_proc->err.find(text, from) == std::string::npos) {
            if (qix_mono_ms() >= end || caller_proc->err_fd < 0)
                return false;
            caller_proc->wait_for("\x01never\x01", 200);
        }
        return true;
    }

    // The caller's daemon with one node: the device, with the forwards given.
    void start_caller(const std::string &forwards, const std::string &device_extra = "")
    {
        ASSERT_NO_FATAL_FAILURE(start_device(device_extra));
        caller_proc = std::make_unique<Qix>(caller.dir.path(), std::vector<std::string>{
            "-c", caller.conf, "run", "--node", target() + " --psk-file " + key + " " + forwards});
        ASSERT_TRUE(caller_proc->wait_for("control: http://")) << caller_proc->err;
        ASSERT_TRUE(connected()) << caller_proc->err;
    }

    std::string target() { return host_port(reach_at, listen_port); }
    static std::string host_port(const std::string &host, int port)
    {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port_s(port);
    }

    // The caller logs the session's coming up.
    bool connected() { return caller_proc->wait_for(target() + ": connected (", 60000); }

    contest::Run sh(const std::string &cmd) { return contest::run(cmd); }

    Site device, caller;
    std::string key = caller.dir.file("device.key");
    qixtest::TempDir www;
    int http_port = 0, listen_port = 0;
    std::string listen_on = "127.0.0.1", reach_at = "127.0.0.1"; // the device's address
    std::unique_ptr<Proc> http;
    std::unique_ptr<Qix> device_proc, caller_proc;
};

TEST_F(E2E, CurlThroughLocalAndSocksForwards)
{
    int lp = free_port(), sp = free_port();
    ASSERT_NO_FATAL_FAILURE(start_caller("-L " + port_s(lp) + ":127.0.0.1:" + port_s(http_port) + " -D " + port_s(sp)));
    contest::Run r = sh("curl -sS --max-time 30 http://127.0.0.1:" + port_s(lp) + "/index.html");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello through qix\n");
    // "localhost" is resolved on the device's side of the SOCKS5 proxy.
    r = sh("curl -sS --max-time 30 --socks5-hostname 127.0.0.1:" + port_s(sp) + " http://localhost:" +
           port_s(http_port) + "/index.html");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello through qix\n");
}

// The link over IPv6: the device listens on every address ([::]), the running caller adds it
// by its IPv6 loopback address with "node add", and curl reaches the web server through -L.
TEST_F(E2E, CurlOverADirectLinkOnIPv6)
{
    if (!qixtest::free_port6())
        GTEST_SKIP() << "no IPv6 loopback here";
    listen_on = "::";
    reach_at = "::1";
    ASSERT_NO_FATAL_FAILURE(start_device());
    caller_proc = std::make_unique<Qix>(caller.dir.path(), std::vector<std::string>{"-c", caller.conf, "run"});
    ASSERT_TRUE(caller_proc->wait_for("control: http://")) << caller_proc->err;
    int lp = free_port();
    contest::Run add = caller.qix({"node", "add", target(), "--psk-file", key, "-L",
                                   port_s(lp) + ":127.0.0.1:" + port_s(http_port)});
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    contest::Run r = sh("curl -sS --max-time 30 http://127.0.0.1:" + port_s(lp) + "/index.html");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello through qix\n");
    contest::Run nodes = caller.qix({"node"});
    EXPECT_NE(nodes.out.find(target()), std::string::npos) << nodes.out;
    EXPECT_NE(caller.local_json().find(target()), std::string::npos) << caller.local_json();
}

TEST_F(E2E, LargeFileKeepsItsSha256)
{
    std::string big = www.file("big.bin");
    ASSERT_EQ(sh("head -c 268435456 /dev/urandom > " + big).status, 0);
    contest::Run want = sh("sha256sum < " + big);
    ASSERT_EQ(want.status, 0);
    int lp = free_port();
    ASSERT_NO_FATAL_FAILURE(start_caller("-L " + port_s(lp) + ":127.0.0.1:" + port_s(http_port)));
    contest::Run got = sh("curl -sS --max-time 600 http://127.0.0.1:" + port_s(lp) + "/big.bin | sha256sum");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
}

TEST_F(E2E, SshThroughLocalForward)
{
    qixtest::TempDir s;
    ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + s.file("hk") + " && ssh-keygen -q -t ed25519 -N '' -f " +
                 s.file("ck") + " && cp " + s.file("ck.pub") + " " + s.file("authorized") + " && chmod 600 " +
                 s.file("authorized")).status, 0);
    int sshd_port = free_port();
    write_file(s.file("cfg"), "Port " + port_s(sshd_port) + "\nListenAddress 127.0.0.1\nHostKey " + s.file("hk") +
                                  "\nPermitRootLogin yes\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                                  "AuthorizedKeysFile " + s.file("authorized") +
                                  "\nStrictModes no\nUsePAM no\nPidFile " + s.file("sshd.pid") + "\n");
    mkdir("/run/sshd", 0755);
    Proc sshd({"/usr/sbin/sshd", "-D", "-e", "-f", s.file("cfg")});
    ASSERT_TRUE(sshd.wait_for("Server listening", qixtest::kHelperStartMs)) << sshd.text;
    int lp = free_port();
    ASSERT_NO_FATAL_FAILURE(start_caller("-L " + port_s(lp) + ":127.0.0.1:" + port_s(sshd_port)));
    contest::Run r = sh("ssh -q -i " + s.file("ck") + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                        "-o BatchMode=yes -o ConnectTimeout=30 -p " + port_s(lp) + " root@127.0.0.1 echo through-ssh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "through-ssh\n");
}

TEST_F(E2E, ReverseForwardIsReachedFromTheDevice)
{
    // The caller serves its own directory; the device reaches it through -R.
    int rp = free_port();
    ASSERT_NO_FATAL_FAILURE(start_caller("-R " + port_s(rp) + ":127.0.0.1:" + port_s(http_port), "resource = reverse * back\n"));
    // The caller logs the mapping once the device listens for it.
    ASSERT_TRUE(caller_proc->wait_for(": reverse mapping: callee", 30000)) << caller_proc->err;
    contest::Run r = sh("curl -sS --max-time 30 http://127.0.0.1:" + port_s(rp) + "/index.html");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello through qix\n");
}

TEST_F(E2E, UdpThroughForwardWithNc)
{
    int echo_port = free_port(), up = free_port();
    Proc echo({"python3", "-u", "-c",
               "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
               "s.bind(('127.0.0.1'," + port_s(echo_port) + "))\nprint('echo ready')\n"
               "while True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"});
    ASSERT_TRUE(echo.wait_for("echo ready", qixtest::kHelperStartMs)) << echo.text;
    ASSERT_NO_FATAL_FAILURE(start_caller("-L " + port_s(up) + ":127.0.0.1:" + port_s(echo_port) + "/udp",
                 "resource = udp 127.0.0.1:" + port_s(echo_port) + " echo\n"));
    contest::Run r;
    // A UDP client sends again when its datagram got no answer.
    for (int i = 0; i < 10; i++)
        if ((r = sh("(echo ping-udp; sleep 1) | nc -u -q 1 127.0.0.1 " + port_s(up))).out == "ping-udp\n")
            break;
    EXPECT_EQ(r.out, "ping-udp\n") << r.err;
}

// The device's process is killed and started again on its port: the caller's session now leads
// to a process that knows nothing of it. A curl through the forward finds the peer silent; the
// state says so while the peer is checked, the new process answers a new handshake that the
// caller tries beside the silent session, so the session is replaced within seconds (not after
// the transport's 60 s) and curl works again through the new one.
TEST_F(E2E, ARestartedDeviceIsNoticedWithinSecondsAndReachedAgain)
{
    int lp = free_port();
    ASSERT_NO_FATAL_FAILURE(start_caller("-L " + port_s(lp) + ":127.0.0.1:" + port_s(http_port)));
    std::string url = "http://127.0.0.1:" + port_s(lp) + "/index.html";
    contest::Run r = sh("curl -sS --max-time 30 " + url);
    ASSERT_EQ(r.out, "hello through qix\n") << r.err;

    kill(device_proc->pid, SIGKILL);
    waitpid(device_proc->pid, nullptr, 0);
    device_proc->status = 137;
    ASSERT_NO_FATAL_FAILURE(launch_device());

    size_t mark = caller_proc->err.size();
    Proc hung({"curl", "-sS", "--max-time", "40", url});
    ASSERT_TRUE(caller_logs_after(mark, "checking it", 20000)) << caller_proc->err.substr(mark);
    // The new handshake may have found the restarted device already: the state then reads
    // connected; it never reads as a session that ended or waits to try again.
    r = caller.qix({"node", "state", target()});
    std::string state = r.out + r.err;
    bool silent = state.find(target() + ": not answering for ") != std::string::npos;
    EXPECT_TRUE(silent || state == target() + ": connected (Direct)\n") << state;
    EXPECT_EQ(r.status, silent ? 1 : 0) << state;
    ASSERT_TRUE(caller_logs_after(mark, "answers a new handshake but not this session", 20000))
        << caller_proc->err.substr(mark);
    EXPECT_EQ(caller_proc->err.find("connection dead", mark), std::string::npos);
    EXPECT_EQ(caller_proc->err.find("reconnecting in", mark), std::string::npos) << "no back-off";
    ASSERT_TRUE(caller_logs_after(mark, target() + ": connected (Direct)", 30000)) << caller_proc->err.substr(mark);
    r = sh("curl -sS --max-time 30 " + url);
    EXPECT_EQ(r.out, "hello through qix\n") << r.err;
}

TEST_F(E2E, NodeAndForwardCommandsOnTheRunningCaller)
{
    int lp = free_port(), lp2 = free_port();
    ASSERT_NO_FATAL_FAILURE(start_caller("-L " + port_s(lp) + ":127.0.0.1:" + port_s(http_port)));
    std::string t = target();
    // The node of --node is temporary: nothing of it is saved yet.
    EXPECT_EQ(caller.local_json().find(t), std::string::npos) << caller.local_json();

    contest::Run r = caller.qix({"node", "state", t});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t + ": connected (Direct)\n");

    r = caller.qix({"node", "set", t, "--name", "dev", "--nick", "The device"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t + ": named dev\n" + t + ": nick \"The device\"\n");

    // node add on the running peer saves it, with its key file.
    r = caller.qix({"node", "add", "dev", "--psk-file", key});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("dev: saved\n"), std::string::npos) << r.out;
    std::string lj = caller.local_json();
    EXPECT_NE(lj.find("\"" + t + "\""), std::string::npos) << lj;
    EXPECT_NE(lj.find(key), std::string::npos) << lj;
    EXPECT_NE(lj.find("\"dev\""), std::string::npos) << lj;

    r = caller.qix({"forward", "dev", "add", "-L", port_s(lp2) + ":127.0.0.1:" + port_s(http_port), "--save"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dev: -L " + port_s(lp2) + ":127.0.0.1:" + port_s(http_port) + " added (saved)\n");
    EXPECT_NE(caller.local_json().find(port_s(lp2)), std::string::npos) << caller.local_json();
    r = sh("curl -sS --max-time 30 http://127.0.0.1:" + port_s(lp2) + "/index.html");
    EXPECT_EQ(r.out, "hello through qix\n") << r.err;

    r = caller.qix({"forward"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("dev (" + t + ") (saved)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-L " + port_s(lp) + ":127.0.0.1:" + port_s(http_port)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-L " + port_s(lp2) + ":127.0.0.1:" + port_s(http_port)), std::string::npos) << r.out;
    r = caller.qix({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Direct"), std::string::npos) << "the session: " << r.out;

    // The same forward written with its bind address.
    std::string spec2 = "127.0.0.1:" + port_s(lp2) + ":127.0.0.1:" + port_s(http_port);
    r = caller.qix({"forward", "dev", "del", "-L", spec2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dev: -L " + spec2 + " removed (also from the configuration)\n");
    EXPECT_EQ(caller.local_json().find(port_s(lp2)), std::string::npos) << caller.local_json();
    r = caller.qix({"forward", "dev"});
    EXPECT_EQ(r.out.find(port_s(lp2)), std::string::npos) << r.out;

    r = caller.qix({"node", "del", "dev"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dev: disconnected, removed from the configuration\n");
    r = caller.qix({"node", "state", t});
    EXPECT_EQ(r.status, 3);
    r = caller.qix({"status"});
    EXPECT_EQ(r.out.find("Direct"), std::string::npos) << "no session left: " << r.out;
    EXPECT_EQ(caller.local_json().find(key), std::string::npos) << caller.local_json();

    // Added again on the running caller: the command waits until it is connected.
    r = caller.qix({"node", "add", t, "--psk-file", key, "-L", port_s(lp2) + ":127.0.0.1:" + port_s(http_port)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("connected (Direct)"), std::string::npos) << r.out;
    r = sh("curl -sS --max-time 30 http://127.0.0.1:" + port_s(lp2) + "/index.html");
    EXPECT_EQ(r.out, "hello through qix\n") << r.err;
    r = caller.qix({"status"});
    EXPECT_NE(r.out.find("Direct"), std::string::npos) << r.out;
    EXPECT_NE(caller.local_json().find(port_s(lp2)), std::string::npos) << caller.local_json();
}

} // namespace

} // namespace e2e_test
