// Real qix daemons calling through the stand-in platform program, as a user makes calls: the
// platform with devices made beforehand, the daemons of the two sides with their commands, the
// device's web server and curl through the caller's forward, and the NAT boxes they sit behind
// (testbed/netns/natboxes.sh). Shared by the tests of the NAT matrix and of path changes.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "matrix_procs.h"
#include "tb_platform.h"

namespace mxcall {

namespace {


constexpr const char *kPassword = "matrix-pairing-1";
constexpr uint64_t kBlob = 16ull << 20;
constexpr int kReadyMs = 30000;   // login and the NAT measured
// The NAT measured with UDP working: a box that loses the probes of a loaded machine makes the
// first measurement say "no UDP", and the next comes 5 s later, then 20 s after that.
constexpr int kUdpMs = 60000;
constexpr int kSettleMs = 120000; // the call's path found: punching rounds, repunches, relays
// A fetch fails when curl's file stops growing this long (the transfer stalled), however long the
// whole takes: a loaded machine, a ThreadSanitizer build and a relayed path make it slow, not
// failed. As long as the call's path may take to change under it.
constexpr int kStallMs = kSettleMs;
// The timers of the nodes that the tests shorten: the wait before another punching round and
// the pause between two hard-side punches.
// The ping of a relay over WebSocket comes every 5 s, so that one that answers nothing is dead
// after 10 s.
// A call on the WebSocket relay asks its old punched path again every 5 s.
const std::vector<std::string> kNodeEnv = {"QIX_TEST_REPUNCH_MS=1000", "QIX_TEST_PUNCH_GAP_MS=1000",
                                           "QIX_TEST_WSR_PING_MS=5000", "QIX_TEST_WS_UDP_MS=5000"};

std::string qix_bin() { return QIX_BIN; }

// The stand-in platform program with devices made beforehand (a device credential each).
struct StandIn {
    qixtest::TempDir dir;
    std::unique_ptr<mx::Proc> proc;
    std::string conf; // the "root" and "serverlist" lines for a qix.conf
    std::vector<std::pair<uint64_t, std::string>> devices;
    std::string ns;
    std::vector<std::string> run_argv;

    // Stops the program and starts it again on the same directory: it knows the devices, and
    // nothing of the calls it routed.
    bool restart()
    {
        proc.reset();
        proc = std::make_unique<mx::Proc>(ns, run_argv, std::vector<std::string>{});
        return proc->wait_for("serverlist.bin\n", kReadyMs);
    }

    bool start(const std::string &netns, const std::vector<std::string> &args, int ndevices)
    {
        tb_platform *keys = tb_platform_open_keys(dir.path());
        if (!keys)
            return false;
        for (int i = 0; i < ndevices; i++) {
            uint64_t number = 0;
            std::string cred = tb_platform_device_cred(keys, &number);
            devices.emplace_back(number, cred);
        }
        tb_platform_free(keys);
        std::vector<std::string> argv = {qixtest::build_path("testbed/platform/tb_platform"), "--dir", dir.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        ns = netns;
        run_argv = argv;
        proc = std::make_unique<mx::Proc>(netns, argv, std::vector<std::string>{});
        if (!proc->wait_for("serverlist.bin\n", qixtest::kHelperStartMs))
            return false;
        return qixtest::standin_conf_lines(proc->text(), &conf);
    }
};

// A qix daemon of one side of a call, with its directory and configuration.
struct Node {
    std::string netns, dir, conf;
    std::unique_ptr<mx::Proc> daemon;

    // With udp, waits until the NAT is measured with UDP working (a call placed while a side
    // believes UDP is blocked rightly settles on the WebSocket relay for good).
    bool start(const std::string &ns, const std::string &d, const std::string &conf_text, bool udp = false,
               const std::vector<std::string> &more_env = {})
    {
        netns = ns;
        dir = d;
        conf = dir + "/qix.conf";
        mkdir(dir.c_str(), 0700);
        if (!contest::write_file(conf, conf_text))
            return false;
        std::vector<std::string> env = kNodeEnv;
        env.insert(env.end(), more_env.begin(), more_env.end());
        daemon = std::make_unique<mx::Proc>(netns, std::vector<std::string>{qix_bin(), "-c", conf, "--dir", dir, "run"},
                                            env);
        return udp ? daemon->wait_for("nat: udp=1", kUdpMs) : daemon->wait_for("nat: udp=", kReadyMs);
    }
    contest::Run cmd(const std::string &args) const
    {
        return contest::run(mx::in_ns(netns, "timeout 150 " + qix_bin() + " -c " + contest::quote(conf) +
                                                 " --dir " + contest::quote(dir) + " " + args));
    }
    // The path of this node's outgoing session: "p2p", "relay", "ws relay", "none"...
    std::string path() const
    {
        std::string js = cmd("status --json").out;
        size_t at = js.find("\"direction\":\"out\"");
        at = at == std::string::npos ? at : js.find("\"path\":\"", at);
        if (at == std::string::npos)
            return "no session";
        at += 8;
        return js.substr(at, js.find('"', at) - at);
    }
    std::string log() const { return daemon ? daemon->text() : ""; }
};

// The ports of one call: the device's web server and the caller's forward, and the control
// ports when both daemons share a namespace (0: the default).
struct Ports {
    uint16_t server = 8000, forward = 8001, ctl_callee = 0, ctl_caller = 0;
};

// Two daemons, the device's web server and the call between them.
struct Call {
    Node callee, caller;
    std::unique_ptr<mx::PatternServer> server;
    std::unique_ptr<mx::Proc> curl;
    std::string out_file;
    Ports ports;
    uint32_t seed = 0x5eed0001;
    std::vector<std::string> env; // for both daemons, beside kNodeEnv
    std::string dev_conf;         // more lines of the device's qix.conf

    // Starts both sides and the server; "" or what failed.
    std::string start(const StandIn &s, size_t device, const std::string &callee_ns, const std::string &caller_ns,
                      const std::string &dir, std::vector<uint64_t> parts, bool callee_udp = false,
                      bool caller_udp = false)
    {
        server = std::make_unique<mx::PatternServer>(callee_ns, ports.server, seed, std::move(parts));
        if (!server->listening())
            return "the web server cannot listen";
        auto ctl = [](uint16_t port) {
            return port ? "control = 127.0.0.1:" + std::to_string(port) + "\n" : std::string();
        };
        std::string base = s.conf + "portmap = 0\n";
        std::string dev = base + ctl(ports.ctl_callee) + "cred = " + s.devices[device].second +
                          "\npassword = " + kPassword + "\nresource = tcp 127.0.0.1:" +
                          std::to_string(ports.server) + " web\n" + dev_conf;
        if (!callee.start(callee_ns, dir + "/callee", dev, callee_udp, env))
            return "the device did not log in and measure its NAT:\n" + callee.log();
        if (!caller.start(caller_ns, dir + "/caller", base + ctl(ports.ctl_caller), caller_udp, env))
            return "the caller did not log in and measure its NAT:\n" + caller.log();
        out_file = dir + "/fetched";
        return "";
    }
    // "node add" with the forward; "" or what failed.
    std::string dial(const StandIn &s, size_t device)
    {
        contest::Run r = caller.cmd("node add " + std::to_string(s.devices[device].first) + " -p " + kPassword +
                                    " -L " + std::to_string(ports.forward) + ":127.0.0.1:" +
                                    std::to_string(ports.server) + " --temp");
        if (r.status != 0 || r.out.find("connected") == std::string::npos)
            return "node add: " + std::to_string(r.status) + " " + r.out + r.err + "\n" + caller.log();
        return "";
    }
    // curl through the forward, in the background; with a rate ("2M"), curl reads no faster.
    void fetch(const std::string &rate = "")
    {
        std::string bin = contest::run("command -v curl").out;
        bin.erase(bin.find_last_not_of("\n") + 1);
        std::vector<std::string> argv = {bin, "-sS", "--no-buffer", "-o", out_file};
        if (!rate.empty())
            argv.insert(argv.end(), {"--limit-rate", rate});
        argv.push_back("http://127.0.0.1:" + std::to_string(ports.forward) + "/blob");
        curl = std::make_unique<mx::Proc>(caller.netns, argv, std::vector<std::string>{});
    }
    // Waits for curl's end while its file keeps growing (stopping it once the file stood still for
    // kStallMs); "" when the whole pattern arrived, else what went wrong.
    std::string fetched()
    {
        bool ended = false;
        growing([&] { return ended = curl->wait_exit(0) >= 0 || curl->pid() <= 0; }, kStallMs);
        if (!ended)
            curl->stop();
        std::string why;
        if (!mx::file_is_pattern(out_file, seed, server->total(), &why))
            return "curl: " + curl->text() + (ended ? "" : "the transfer stalled\n") + why;
        return "";
    }
    // Waits until curl wrote at least `bytes`; false once its file stood still for stall_ms first.
    bool fetched_at_least(uint64_t bytes, int stall_ms)
    {
        return growing([&] { return written() >= bytes; }, stall_ms);
    }
    // The bytes curl wrote so far.
    uint64_t written() const
    {
        struct stat st;
        return stat(out_file.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    // Waits until done() holds, woken by the change notices of curl's file (and each second, for
    // an end that changes no file), for as long as the file keeps growing: false once it stood
    // still for stall_ms.
    bool growing(const std::function<bool()> &done, int stall_ms)
    {
        int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK); // the directory: the file may not be there yet
        inotify_add_watch(in, out_file.substr(0, out_file.rfind('/')).c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
        uint64_t had = written();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
        bool ok;
        int64_t left;
        while (!(ok = done())) {
            if (uint64_t now = written(); now != had) {
                had = now;
                until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
            }
            left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd pf{in, POLLIN, 0};
            poll(&pf, 1, (int)std::min<int64_t>(left, 1000));
            char buf[4096];
            while (read(in, buf, sizeof buf) > 0) {
            }
        }
        close(in);
        return ok;
    }
    std::string logs() { return "--- caller\n" + caller.log() + "--- device\n" + callee.log(); }
    void stop()
    {
        if (curl)
            curl->stop();
        caller.daemon.reset();
        callee.daemon.reset();
        server.reset();
    }
};

// ---- behind NAT boxes ----------------------------------------------------------------------

const char *const kKinds[] = {"none", "fullcone", "eim-adf", "eim-apdf", "apdm-random", "apdm-seq", "udp-drop", "impaired"};
constexpr int kNumKinds = sizeof kKinds / sizeof kKinds[0];
constexpr int kParallel = 6; // pairs called at once

int kind_index(const std::string &kind) // 1-based, as the boxes are numbered
{
    for (int i = 0; i < kNumKinds; i++)
        if (kind == kKinds[i])
            return i + 1;
    return 0;
}

std::string prefix()
{
    static std::string p = "qm" + std::to_string(getpid()) + "-";
    return p;
}

std::string ns(const char *role, int k = 0) { return prefix() + role + (k ? std::to_string(k) : std::string()); }

int natboxes(const std::string &args)
{
    return std::system(("bash " + qixtest::source_path("testbed/netns/natboxes.sh") + " " + args).c_str());
}

// The boxes (a second box of each kind: k + 8) and the stand-in on the small internet: its
// signalling server, the three probe servers and the UDP relay of calls.
class NatBoxes : public ::testing::Test {
  protected:
    // more: the stand-in's further options.
    static void bring_up(const std::string &kinds, int ndevices, const std::vector<std::string> &more = {})
    {
        if (!qixtest::can_use_netns())
            return;
        up = natboxes("up " + prefix() + " " + qixtest::build_path("testbed/netns/tb_usernat") + " --twins " + kinds) == 0;
        if (!up)
            return;
        standin = new StandIn;
        std::vector<std::string> args = {"--ws", "198.51.100.1:8080", "--probe",
                                         "198.51.100.1:3478,198.51.100.1:3479,198.51.100.2:3478", "--relay",
                                         "198.51.100.1:3480", "--ws-relay", "198.51.100.1:8081"};
        args.insert(args.end(), more.begin(), more.end());
        serving = standin->start(ns("inet"), args, ndevices);
    }
    static void TearDownTestSuite()
    {
        delete standin;
        standin = nullptr;
        if (up)
            natboxes("down " + prefix());
        up = serving = false;
    }
    void SetUp() override
    {
        if (!qixtest::can_use_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(up) << "the topology did not come up";
        ASSERT_TRUE(serving) << "the stand-in did not start: " << (standin->proc ? standin->proc->text() : "");
    }
    static inline bool up = false, serving = false;
    static inline StandIn *standin = nullptr;
};

} // namespace

} // namespace mxcall
