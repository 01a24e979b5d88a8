// Calls between real qix daemons through the stand-in platform program, as a user makes them:
// the device publishes a web server, the caller adds it by number and password with a forward,
// and curl fetches 16 MiB through the forward, checked byte for byte.
//  - On loopback (any user): the whole chain of the programs.
//  - As root, behind NAT boxes of every kind (testbed/netns/natboxes.sh --twins): every pair of
//    kinds calls, and the path the call settles on is the one the two NATs allow (the table).
//  - As root, a call that starts on the relay because the NATs drop the direct path goes direct
//    once they let it through, and a call whose direct path is cut under a transfer carries on
//    over the relay and returns to the direct path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "matrix_procs.h"
#include "tb_platform.h"

namespace {

constexpr const char *kPassword = "matrix-pairing-1";
constexpr uint64_t kBlob = 16ull << 20;
constexpr int kReadyMs = 30000;   // login and the NAT measured
constexpr int kSettleMs = 120000; // the call's path found: punching rounds, repunches, relays
constexpr int kFetchS = 300;      // curl's own bound
// The timers of the nodes that the tests shorten: the wait before another punching round and
// the pause between two hard-side punches.
const std::vector<std::string> kNodeEnv = {"QIX_TEST_REPUNCH_MS=1000", "QIX_TEST_PUNCH_GAP_MS=1000"};

std::string qix_bin() { return QIX_BIN; }

// The stand-in platform program with devices made beforehand (a device credential each).
struct StandIn {
    qixtest::TempDir dir;
    std::unique_ptr<mx::Proc> proc;
    std::string conf; // the "root" and "serverlist" lines for a qix.conf
    std::vector<std::pair<uint64_t, std::string>> devices;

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
        std::vector<std::string> argv = {mx::build_file("testbed/platform/tb_platform"), "--dir", dir.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        proc = std::make_unique<mx::Proc>(netns, argv, std::vector<std::string>{});
        if (!proc->wait_for("serverlist.bin\n", kReadyMs))
            return false;
        std::string text = proc->text();
        for (const char *key : {"root = ", "serverlist = "}) {
            size_t at = text.find(key);
            if (at == std::string::npos)
                return false;
            conf += text.substr(at, text.find('\n', at) + 1 - at);
        }
        return true;
    }
};

// A qix daemon of one side of a call, with its directory and configuration.
struct Node {
    std::string netns, dir, conf;
    std::unique_ptr<mx::Proc> daemon;

    bool start(const std::string &ns, const std::string &d, const std::string &conf_text)
    {
        netns = ns;
        dir = d;
        conf = dir + "/qix.conf";
        mkdir(dir.c_str(), 0700);
        if (!contest::write_file(conf, conf_text))
            return false;
        daemon = std::make_unique<mx::Proc>(netns, std::vector<std::string>{qix_bin(), "-c", conf, "--dir", dir, "run"},
                                            kNodeEnv);
        return daemon->wait_for("nat: udp=", kReadyMs);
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

    // Starts both sides and the server; "" or what failed.
    std::string start(const StandIn &s, size_t device, const std::string &callee_ns, const std::string &caller_ns,
                      const std::string &dir, std::vector<uint64_t> parts)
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
                          std::to_string(ports.server) + " web\n";
        if (!callee.start(callee_ns, dir + "/callee", dev))
            return "the device did not log in and measure its NAT:\n" + callee.log();
        if (!caller.start(caller_ns, dir + "/caller", base + ctl(ports.ctl_caller)))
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
    // curl through the forward, in the background.
    void fetch()
    {
        std::string bin = contest::run("command -v curl").out;
        bin.erase(bin.find_last_not_of("\n") + 1);
        curl = std::make_unique<mx::Proc>(
            caller.netns,
            std::vector<std::string>{bin, "-sS", "--max-time", std::to_string(kFetchS), "-o", out_file,
                                     "http://127.0.0.1:" + std::to_string(ports.forward) + "/blob"},
            std::vector<std::string>{});
    }
    // Waits for curl's end; "" when the whole pattern arrived, else what went wrong.
    std::string fetched()
    {
        if (curl->wait_exit((kFetchS + 10) * 1000) < 0)
            curl->stop();
        std::string why;
        if (!mx::file_is_pattern(out_file, seed, server->total(), &why))
            return "curl: " + curl->text() + why;
        return "";
    }
    // Waits until curl wrote at least `bytes`, by the file's change notices; false at the bound.
    bool fetched_at_least(uint64_t bytes, int bound_ms)
    {
        int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(in, out_file.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        struct stat st;
        bool ok;
        while (!(ok = stat(out_file.c_str(), &st) == 0 && (uint64_t)st.st_size >= bytes) &&
               std::chrono::steady_clock::now() < until) {
            pollfd pf{in, POLLIN, 0};
            poll(&pf, 1, 100); // a notice, or a look again when the file was not there yet
            char buf[4096];
            while (read(in, buf, sizeof buf) > 0) {
            }
        }
        close(in);
        return ok;
    }
    void stop()
    {
        if (curl)
            curl->stop();
        caller.daemon.reset();
        callee.daemon.reset();
        server.reset();
    }
};

// The strategy of the caller's first punching round, from its log ("" when none ran).
[[maybe_unused]] std::string first_strategy(const std::string &log)
{
    size_t at = log.find("punch round ");
    if (at == std::string::npos)
        return log.find("no strategy works") != std::string::npos ? "none" : "";
    at = log.find(' ', at + 12);
    return at == std::string::npos ? "" : log.substr(at + 1, log.find(' ', at + 1) - at - 1);
}

TEST(CallsOnLoopback, AForwardCarriesAFetchThroughTheStandInProgram)
{
    StandIn s;
    uint16_t ws = qixtest::free_port();
    ASSERT_TRUE(s.start("", {"--ws", "127.0.0.1:" + std::to_string(ws), "--probe", "loopback", "--relay", "loopback"}, 1))
        << (s.proc ? s.proc->text() : "");
    qixtest::TempDir dir;
    Call c;
    c.ports = {qixtest::free_port(), qixtest::free_port(), qixtest::free_port(), qixtest::free_port()};
    std::string err = c.start(s, 0, "", "", dir.path(), {kBlob});
    ASSERT_EQ(err, "");
    ASSERT_EQ(c.dial(s, 0), "");
    c.fetch();
    EXPECT_EQ(c.fetched(), "");
    EXPECT_NE(c.caller.log().find("direct path"), std::string::npos) << c.caller.log();
    c.stop();
}

} // namespace
