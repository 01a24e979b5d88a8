// Calls between real qix daemons through the stand-in platform program, as a user makes them:
// the device publishes a web server, the caller adds it by number and password with a forward,
// and curl fetches 16 MiB through the forward, checked byte for byte.
//  - On loopback (any user): the whole chain of the programs.
//  - As root, behind NAT boxes of every kind (testbed/netns/natboxes.sh --twins): every pair of
//    kinds calls, and the path the call settles on is the one the two NATs allow (the table).
//  - As root, a call that starts on the relay because the NATs drop the direct path goes direct
//    once they let it through, under a transfer; a call whose UDP paths or WebSocket relay die
//    under a transfer notices within seconds and moves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "matrix_procs.h"
#include "tb_platform.h"

namespace matrix_test {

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
const std::vector<std::string> kNodeEnv = {"QIX_TEST_REPUNCH_MS=1000", "QIX_TEST_PUNCH_GAP_MS=1000",
                                           "QIX_TEST_WSR_PING_MS=5000"};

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
        std::vector<std::string> argv = {qixtest::build_path("testbed/platform/tb_platform"), "--dir", dir.path()};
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

    // With udp, waits until the NAT is measured with UDP working (a call placed while a side
    // believes UDP is blocked rightly settles on the WebSocket relay for good).
    bool start(const std::string &ns, const std::string &d, const std::string &conf_text, bool udp = false)
    {
        netns = ns;
        dir = d;
        conf = dir + "/qix.conf";
        mkdir(dir.c_str(), 0700);
        if (!contest::write_file(conf, conf_text))
            return false;
        daemon = std::make_unique<mx::Proc>(netns, std::vector<std::string>{qix_bin(), "-c", conf, "--dir", dir, "run"},
                                            kNodeEnv);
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
                          std::to_string(ports.server) + " web\n";
        if (!callee.start(callee_ns, dir + "/callee", dev, callee_udp))
            return "the device did not log in and measure its NAT:\n" + callee.log();
        if (!caller.start(caller_ns, dir + "/caller", base + ctl(ports.ctl_caller), caller_udp))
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
            std::vector<std::string>{bin, "-sS", "--no-buffer", "-o", out_file,
                                     "http://127.0.0.1:" + std::to_string(ports.forward) + "/blob"},
            std::vector<std::string>{});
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

// The strategy of the caller's first punching round, from its log ("" when none ran).
std::string first_strategy(const std::string &log)
{
    if (log.find("no strategy works") != std::string::npos)
        return "none";
    size_t at = log.find("punch round ");
    if (at == std::string::npos)
        return "";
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
    static void bring_up(const std::string &kinds, int ndevices)
    {
        if (!qixtest::can_use_netns())
            return;
        up = natboxes("up " + prefix() + " " + qixtest::build_path("testbed/netns/tb_usernat") + " --twins " + kinds) == 0;
        if (!up)
            return;
        standin = new StandIn;
        serving = standin->start(ns("inet"),
                                 {"--ws", "198.51.100.1:8080", "--probe",
                                  "198.51.100.1:3478,198.51.100.1:3479,198.51.100.2:3478", "--relay",
                                  "198.51.100.1:3480", "--ws-relay", "198.51.100.1:8081"},
                                 ndevices);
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

class NatMatrix : public NatBoxes {
  protected:
    static void SetUpTestSuite() { bring_up("", kNumKinds); }
};

// One pair: the caller behind the first box of its kind, the device behind the second box of its
// own. Paths as `qix status --json` names them; the strategy is the one of the first punching
// round ("none" when the stand-in finds none).
struct Cell {
    const char *caller, *callee;
    const char *path;
    const char *strategy;
};

// Mapping decides: when both NATs map each destination to the same port (none, fullcone,
// eim-adf, eim-apdf, impaired) the candidates alone meet (S1). Behind one NAT that maps per
// destination, the easy side learns the hard side's next port from a fresh socket when its
// ports run in sequence (S2B), and sprays ports against many sockets when they are random (S3).
// When both map per destination no strategy reaches the other side: the UDP relay carries the
// call. A firewall that drops UDP leaves only the relay over WebSocket, which the stand-in
// assigns from the start: no punching round runs ("").
const Cell kMatrix[] = {
    {"none", "none", "p2p", "S1"},
    {"none", "fullcone", "p2p", "S1"},
    {"none", "eim-adf", "p2p", "S1"},
    {"none", "eim-apdf", "p2p", "S1"},
    {"none", "apdm-random", "p2p", "S3"},
    {"none", "apdm-seq", "p2p", "S2B"},
    {"none", "udp-drop", "ws relay", ""},
    {"none", "impaired", "p2p", "S1"},
    {"fullcone", "fullcone", "p2p", "S1"},
    {"fullcone", "eim-adf", "p2p", "S1"},
    {"fullcone", "eim-apdf", "p2p", "S1"},
    {"fullcone", "apdm-random", "p2p", "S3"},
    {"fullcone", "apdm-seq", "p2p", "S2B"},
    {"fullcone", "udp-drop", "ws relay", ""},
    {"fullcone", "impaired", "p2p", "S1"},
    {"eim-adf", "eim-adf", "p2p", "S1"},
    {"eim-adf", "eim-apdf", "p2p", "S1"},
    {"eim-adf", "apdm-random", "p2p", "S3"},
    {"eim-adf", "apdm-seq", "p2p", "S2B"},
    {"eim-adf", "udp-drop", "ws relay", ""},
    {"eim-adf", "impaired", "p2p", "S1"},
    {"eim-apdf", "eim-apdf", "p2p", "S1"},
    {"eim-apdf", "apdm-random", "p2p", "S3"},
    {"eim-apdf", "apdm-seq", "p2p", "S2B"},
    {"eim-apdf", "udp-drop", "ws relay", ""},
    {"eim-apdf", "impaired", "p2p", "S1"},
    {"apdm-random", "apdm-random", "relay", "none"},
    {"apdm-random", "apdm-seq", "relay", "none"},
    {"apdm-random", "udp-drop", "ws relay", ""},
    {"apdm-random", "impaired", "p2p", "S3"},
    {"apdm-seq", "apdm-seq", "relay", "none"},
    {"apdm-seq", "udp-drop", "ws relay", ""},
    {"apdm-seq", "impaired", "p2p", "S2B"},
    {"udp-drop", "udp-drop", "ws relay", ""},
    {"udp-drop", "impaired", "ws relay", ""},
    {"impaired", "impaired", "p2p", "S1"},
};
constexpr size_t kCells = sizeof kMatrix / sizeof kMatrix[0];

struct Outcome {
    std::string path, strategy;
    std::string err;  // what failed: start, "node add", the fetch
    std::string logs; // both daemons' logs
    double secs = 0;
};

Outcome run_cell(const StandIn &s, const Cell &cell)
{
    Outcome o;
    auto t0 = std::chrono::steady_clock::now();
    int a = kind_index(cell.caller), b = kind_index(cell.callee);
    qixtest::TempDir dir;
    Call c;
    o.err = c.start(s, (size_t)(b - 1), ns("dev", b + kNumKinds), ns("dev", a), dir.path(), {kBlob},
                    strcmp(cell.callee, "udp-drop") != 0, strcmp(cell.caller, "udp-drop") != 0);
    if (o.err.empty())
        o.err = c.dial(s, (size_t)(b - 1));
    if (o.err.empty()) {
        // The call settles: direct once a round succeeds, else on a relay once the rounds say so.
        if (std::string(cell.path) == "p2p")
            c.caller.daemon->wait_for("direct path ", kSettleMs);
        else
            c.caller.daemon->wait_any({"no strategy works", "punching failed", "WS relay paired"}, kSettleMs);
        c.fetch();
        o.err = c.fetched();
        o.path = c.caller.path();
        o.strategy = first_strategy(c.caller.log());
        o.logs = c.logs();
    }
    c.stop();
    o.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return o;
}

TEST_F(NatMatrix, EveryPairOfKindsCallsAndTakesThePathTheirNatsAllow)
{
    std::vector<Outcome> out(kCells);
    std::vector<int> state(kCells, 0); // 0 waiting, 1 running, 2 done
    std::vector<bool> busy(2 * kNumKinds + 1, false);
    std::mutex mu;
    std::condition_variable cv;
    auto boxes = [](const Cell &c) { return std::make_pair(kind_index(c.caller), kind_index(c.callee) + kNumKinds); };
    auto worker = [&] {
        std::unique_lock<std::mutex> l(mu);
        for (;;) {
            size_t pick = kCells;
            bool left = false;
            for (size_t i = 0; i < kCells && pick == kCells; i++) {
                if (state[i] != 0)
                    continue;
                left = true;
                auto [x, y] = boxes(kMatrix[i]);
                if (!busy[x] && !busy[y])
                    pick = i;
            }
            if (!left)
                return;
            if (pick == kCells) { // every waiting pair needs a box in use: wait for one to end
                cv.wait(l);
                continue;
            }
            auto [x, y] = boxes(kMatrix[pick]);
            busy[x] = busy[y] = true;
            state[pick] = 1;
            l.unlock();
            Outcome o = run_cell(*standin, kMatrix[pick]);
            l.lock();
            out[pick] = o;
            state[pick] = 2;
            busy[x] = busy[y] = false;
            cv.notify_all();
        }
    };
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < kParallel; i++)
        workers.emplace_back(worker);
    for (auto &t : workers)
        t.join();
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    printf("%-26s %-9s %-9s %-9s %-9s %s\n", "caller -> device", "expected", "observed", "strategy", "observed",
           "seconds");
    for (size_t i = 0; i < kCells; i++) {
        const Cell &c = kMatrix[i];
        std::string pair = std::string(c.caller) + " -> " + c.callee;
        printf("%-26s %-9s %-9s %-9s %-9s %.1f\n", pair.c_str(), c.path, out[i].path.c_str(), c.strategy,
                   out[i].strategy.c_str(), out[i].secs);
    }
    printf("the matrix took %.0f s with %d pairs at once\n", total, kParallel);
    for (size_t i = 0; i < kCells; i++) {
        const Cell &c = kMatrix[i];
        SCOPED_TRACE(std::string(c.caller) + " -> " + c.callee);
        EXPECT_EQ(out[i].err, "");
        EXPECT_EQ(out[i].path, c.path) << out[i].logs;
        EXPECT_EQ(out[i].strategy, c.strategy);
    }
}

// ---- a call's path changes under a transfer ------------------------------------------------

// Two devices behind boxes that map independently and filter by address and port (boxes 4 and
// 12, public 198.18.4.2 and 198.18.12.2): their call goes direct by the candidates alone.
class PathChanges : public NatBoxes {
  protected:
    static void SetUpTestSuite() { bring_up("eim-apdf", 1); }
    void TearDown() override { cut(false); }
    // The caller's box drops all UDP between the two boxes, and nothing else: the signalling,
    // the probe servers and the UDP relay still pass. True when nft did it.
    static bool cut(bool on)
    {
        return drop(on, kBetweenBoxes);
    }
    // The caller's box drops what the nft rules (quoted lines) match, in both directions, in
    // place of what it dropped before (in one transaction: nothing passes between the two), until
    // called with on false (which lifts every drop). True when nft did it.
    static bool drop(bool on, const std::string &rules)
    {
        std::string box = ns("nat", 4);
        if (!on)
            return contest::run("ip netns exec " + box + " nft delete table ip cut").status == 0;
        return contest::run("printf '%s\\n' 'table ip cut' 'delete table ip cut' 'table ip cut {' "
                            "'chain f { type filter hook forward priority -10;' " +
                            rules + " '}' '}' | ip netns exec " + box + " nft -f -")
                   .status == 0;
    }
    static constexpr const char *kAllUdp = "'meta l4proto udp drop'";
    // UDP between the two boxes (the device's box is 198.18.12.2).
    static constexpr const char *kBetweenBoxes =
        "'ip daddr 198.18.12.2 meta l4proto udp drop' 'ip saddr 198.18.12.2 meta l4proto udp drop'";
    static constexpr const char *kUdpRelay =
        "'ip daddr 198.51.100.1 udp dport 3480 drop' 'ip saddr 198.51.100.1 udp sport 3480 drop'";
    static constexpr const char *kWsRelay =
        "'ip daddr 198.51.100.1 tcp dport 8081 drop' 'ip saddr 198.51.100.1 tcp sport 8081 drop'";
    // What is left of kNoticeMs since `from` (at least 1 ms).
    static int notice_left(std::chrono::steady_clock::time_point from)
    {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
        return std::max(1, kNoticeMs - (int)spent.count());
    }
    // Waits until the check holds, asking again every 200 ms; false at the bound.
    static bool poll_until(int bound_ms, const std::function<bool()> &holds)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        bool ok;
        while (!(ok = holds()) && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 200);
        return ok;
    }
    // A new fetch of the whole pattern through the forward, from a new web server; "" or what
    // went wrong.
    static std::string fetch_again(Call *c, uint64_t bytes)
    {
        if (c->curl)
            c->curl->stop();
        c->server = std::make_unique<mx::PatternServer>(c->callee.netns, c->ports.server, ++c->seed,
                                                        std::vector<uint64_t>{bytes});
        if (!c->server->listening())
            return "the web server cannot listen again";
        c->fetch();
        return c->fetched();
    }
    std::string start(Call *c, qixtest::TempDir &dir, std::vector<uint64_t> parts)
    {
        std::string err = c->start(*standin, 0, ns("dev", 4 + kNumKinds), ns("dev", 4), dir.path(), std::move(parts));
        return err.empty() ? c->dial(*standin, 0) : err;
    }
    // Starts the call with the web server's parts, waits until the caller's log says `settled`,
    // and fetches until the first part is in; "" or what failed, with the logs.
    std::string transfer(Call *c, qixtest::TempDir &dir, std::vector<uint64_t> parts, const char *settled)
    {
        uint64_t first = parts[0];
        std::string err = start(c, dir, std::move(parts));
        if (!err.empty())
            return err;
        if (!c->caller.daemon->wait_for(settled, kSettleMs))
            return std::string("no \"") + settled + "\" in the caller's log\n" + c->logs();
        c->fetch();
        return c->fetched_at_least(first, kSettleMs) ? "" : "the first part did not arrive\n" + c->logs();
    }
    static constexpr const char *kDirect = "direct path 198.18.12.2:"; // the caller's log when punched
    static constexpr uint64_t MiB = 1ull << 20;
    // A session whose paths die moves or ends within this; the transport's idle time alone takes
    // 60 s, and a dead TCP connection many minutes.
    static constexpr int kNoticeMs = 40000;
};

TEST_F(PathChanges, ARelayedCallGoesDirectOncePunchingWorks)
{
    ASSERT_TRUE(cut(true));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, "punching failed"), "");
    EXPECT_EQ(c.caller.path(), "relay");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(cut(false));
    ASSERT_TRUE(c.caller.daemon->wait_for(kDirect, kSettleMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "p2p");
    c.server->release(1);
    EXPECT_EQ(c.fetched(), ""); // one connection from start to end, byte-exact
    c.stop();
}

// The direct path is cut under a transfer: both sides fall back to the UDP relay, the transfer
// goes on there, and the call goes direct again once the path is let through.
TEST_F(PathChanges, ACutDirectPathFallsBackToTheRelayAndComesBack)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 6 * MiB, 6 * MiB}, kDirect), "");
    EXPECT_EQ(c.caller.path(), "p2p");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(cut(true));
    c.server->release(1);
    ASSERT_TRUE(c.fetched_at_least(10 * MiB, kSettleMs)) << c.logs();
    ASSERT_TRUE(c.caller.daemon->wait_for("direct path lost", kSettleMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "relay");

    mark = c.caller.daemon->size();
    ASSERT_TRUE(cut(false));
    ASSERT_TRUE(c.caller.daemon->wait_for(kDirect, kSettleMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "p2p");
    c.server->release(2);
    EXPECT_EQ(c.fetched(), ""); // one connection from start to end, byte-exact
    c.stop();
}

// Every UDP datagram of a punched call is dropped under a transfer: within seconds the status
// says that the other side does not answer, and the session moves to the WebSocket relay in place
// (the cut download is lost with the transport it ran on); the next download goes through.
TEST_F(PathChanges, APunchedCallThatLosesAllUdpMovesToTheWsRelay)
{
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, kDirect), "");
    EXPECT_EQ(c.caller.path(), "p2p");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, kAllUdp));
    auto cut_at = std::chrono::steady_clock::now();
    c.server->release(1);
    // The side with data in flight notices first: the device here, whose sessions read "no
    // answer"; the caller's node state reads "not answering" once it notices on its own.
    std::string number = std::to_string(standin->devices[0].first);
    std::string seen;
    EXPECT_TRUE(poll_until(notice_left(cut_at), [&] {
        seen = c.caller.cmd("node state " + number).out + c.callee.cmd("status").out;
        return seen.find("not answering for") != std::string::npos || seen.find(" no answer ") != std::string::npos;
    })) << seen << c.logs();
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", notice_left(cut_at), mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "ws relay");
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    c.stop();
}

// The UDP relay that carries a call goes dark under a transfer (the caller's box drops its
// datagrams): the call notices within seconds and moves to the WebSocket relay.
TEST_F(PathChanges, ARelayedCallWhoseUdpRelayGoesDarkMovesToTheWsRelay)
{
    ASSERT_TRUE(cut(true));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, "punching failed"), "");
    ASSERT_EQ(c.caller.path(), "relay");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kUdpRelay) + " " + kBetweenBoxes));
    c.server->release(1);
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay paired", kNoticeMs, mark)) << c.logs();
    EXPECT_EQ(c.caller.path(), "ws relay");
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    c.stop();
}

// The caller has no UDP at all, so the call runs over the WebSocket relay; then the path to that
// relay drops everything under a transfer, leaving the TCP connection open. The caller gives the
// relay up after two ping periods and says so; once the path is back, a new session carries a
// new download, and nothing blamed the device for what it never saw.
TEST_F(PathChanges, AWsRelayThatAnswersNothingIsGivenUp)
{
    ASSERT_TRUE(drop(true, kAllUdp));
    qixtest::TempDir dir;
    Call c;
    ASSERT_EQ(transfer(&c, dir, {4 * MiB, 12 * MiB}, "WS relay paired"), "");
    EXPECT_EQ(c.caller.path(), "ws relay");

    size_t mark = c.caller.daemon->size();
    ASSERT_TRUE(drop(true, std::string(kAllUdp) + " " + kWsRelay));
    c.server->release(1);
    ASSERT_TRUE(c.caller.daemon->wait_for("WS relay went silent", kNoticeMs, mark)) << c.logs();

    ASSERT_TRUE(drop(true, kAllUdp));
    EXPECT_EQ(fetch_again(&c, 4 * MiB), "") << c.logs();
    EXPECT_EQ(c.caller.path(), "ws relay");
    EXPECT_EQ(c.caller.log().find("not reached by the peer"), std::string::npos) << c.logs();
    c.stop();
}

} // namespace

} // namespace matrix_test
