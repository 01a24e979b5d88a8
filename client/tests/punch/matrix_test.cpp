// Calls between real qix daemons through the stand-in platform program, as a user makes them:
// the device publishes a web server, the caller adds it by number and password with a forward,
// and curl fetches 16 MiB through the forward, checked byte for byte.
//  - On loopback (any user): the whole chain of the programs.
//  - As root, behind NAT boxes of every kind (testbed/netns/natboxes.sh --twins): every pair of
//    kinds calls, and the path the call settles on is the one the two NATs allow (the table).
// The path changes under a transfer are in paths_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "matrix_calls.h"

namespace matrix_test {

namespace {

using namespace mxcall;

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

} // namespace

} // namespace matrix_test
