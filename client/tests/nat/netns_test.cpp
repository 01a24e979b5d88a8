// NAT kinds built for real in network namespaces (testbed/netns/natboxes.sh): a device behind
// each kind measures its NAT against the stand-in probe servers, and a direct call with a
// pre-shared key carries a large forwarded TCP stream through a box that loses, duplicates,
// reorders and delays packets. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "node/call/call.h"
#include "node/nat/nat.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_probe.h"
#include "tcpends.h"
#include "testutil.h"
#include "tunnel/policy.h"

namespace netns_test {

namespace {

// Measures real NAT behaviour and pushes a bulk stream through a bad path, using network
// namespaces that a shell script creates. The suite brings the topology up once, then keeps the
// probe servers on a thread in the "inet" namespace until teardown. On Linux a thread has its own
// current network namespace, so each party gets a thread that enters its namespace before opening
// sockets. Threads report through atomics where 0 means not yet, 1 ready and -1 failed. One test
// probes from several device namespaces at once; the other joins a caller and a device by a direct
// call and checks the bytes at the far end.
const uint8_t kProbeKey[32] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b,
                               0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66,
                               0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70};
constexpr uint16_t PROBE_PORT_A = 3478, PROBE_PORT_B = 3479;
// Under ThreadSanitizer every byte costs many times more: a smaller stream still crosses the
// impaired path's loss, duplication and reordering many thousand times.
#ifdef __SANITIZE_THREAD__
constexpr uint64_t TRANSFER_BYTES = 32ull << 20;
#else
// 256 MiB, that is 268435456 bytes.
constexpr uint64_t TRANSFER_BYTES = 256ull << 20;
#endif
constexpr int64_t TRANSFER_LIMIT_MS = 600000;
// Number of the device namespace behind the impairing box, "dev8"; the classification table uses
// dev1 to dev7.
constexpr int IMPAIRED = 8;

std::string prefix()
{
    // The process id keeps the namespaces of parallel runs apart.
    static std::string p = "qn" + std::to_string(getpid()) + "-";
    return p;
}

std::string ns(const char *role, int k = 0)
{
    // With process id 4321, ns("dev", 3) gives "qn4321-dev3" and ns("inet") gives "qn4321-inet": a
    // k of 0 adds no number.
    return prefix() + role + (k ? std::to_string(k) : std::string());
}

int script(const std::string &args)
{
    std::string cmd = "bash " + qixtest::source_path("testbed/netns/natboxes.sh") + " " + args;
    // This is the raw status from system(), not an exit code, so compare it only with 0.
    return std::system(cmd.c_str());
}

sockaddr_in v4(const char *ip, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// The topology and the probe servers, once for all tests of the file.
class NatBoxes : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!qixtest::can_use_netns())
            return;
        std::string usernat = qixtest::build_path("testbed/netns/tb_usernat");
        up = script("up " + prefix() + " " + usernat) == 0;
        if (!up)
            return;
        // Lives on this stack frame and is captured by reference. The wait below keeps the frame
        // alive until the thread has made its single write.
        std::atomic<int> ready{0};
        servers = std::thread([&ready] {
            // Has to come before the loop and the servers: a socket stays in the namespace it was
            // created in.
            if (!qixtest::enter_netns(ns("inet"))) {
                ready = -1;
                return;
            }
            loop = qix_loop_new();
            tb_probe_cfg cfg;
            tb_probe_cfg_loopback(&cfg, kProbeKey);
            inet_pton(AF_INET, "198.51.100.1", &cfg.addr[0]);
            inet_pton(AF_INET, "198.51.100.2", &cfg.addr[1]);
            cfg.port[0] = PROBE_PORT_A, cfg.port[1] = PROBE_PORT_B, cfg.port[2] = PROBE_PORT_A;
            tb_probe *p = tb_probe_start(loop, &cfg);
            ready = p ? 1 : -1;
            if (p)
                qix_loop_run(loop);
            tb_probe_stop(p);
            qix_loop_free(loop);
            loop = nullptr;
        });
        while (!ready)
            qix_sleep_ms(1);
        serving = ready == 1;
    }
    static void TearDownTestSuite()
    {
        if (servers.joinable()) {
            while (serving && !loop)
                qix_sleep_ms(1);
            if (loop)
                qix_loop_stop(loop);
            // The thread has to be joined before the script takes the namespaces down, and a
            // std::thread still joinable at exit would terminate the process.
            servers.join();
        }
        if (up)
            script("down " + prefix());
        up = serving = false;
    }
    void SetUp() override
    {
        // Missing rights skip the test, but with rights present a topology or server that failed
        // to start is a failure, so breakage is not hidden as a skip.
        if (!qixtest::can_use_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(up) << "the topology did not come up";
        ASSERT_TRUE(serving) << "the probe servers did not start";
    }
    static inline bool up = false, serving = false;
    static inline std::thread servers;
    // Atomic because the server thread sets and clears it while teardown reads it; the two flags
    // above are touched only by the test's main thread.
    static inline std::atomic<qix_loop *> loop{nullptr};
};

struct Expect {
    const char *kind;
    // With ok 0 the probe has to return -1 and the remaining fields are not compared.
    int ok, open, mapping, alloc, filter, delta;
};

TEST_F(NatBoxes, EveryKindIsClassified)
{
    // Row k is measured from namespace dev k+1, so the order here must match the numbering of the
    // boxes in the script.
    const Expect table[] = {
        {"none", 1, 1, QIX_MAP_EIM, QIX_ALLOC_PRESERVE, QIX_FILTER_EIF, 0},
        {"fullcone", 1, 0, QIX_MAP_EIM, QIX_ALLOC_PRESERVE, QIX_FILTER_EIF, 0},
        {"eim-adf", 1, 0, QIX_MAP_EIM, QIX_ALLOC_PRESERVE, QIX_FILTER_ADF, 0},
        {"eim-apdf", 1, 0, QIX_MAP_EIM, QIX_ALLOC_PRESERVE, QIX_FILTER_APDF, 0},
        {"apdm-random", 1, 0, QIX_MAP_APDM, QIX_ALLOC_RANDOM, QIX_FILTER_APDF, 0},
        {"apdm-seq", 1, 0, QIX_MAP_APDM, QIX_ALLOC_SEQUENTIAL, QIX_FILTER_APDF, 1},
        {"udp-drop", 0, 0, 0, 0, 0, 0},
    };
    constexpr int N = sizeof table / sizeof table[0];
    int rc[N];
    // Each thread writes only its own element of rc and res, and they are read after the joins, so
    // no lock is needed.
    qix_nat_result res[N] = {};
    std::vector<std::thread> devices;
    for (int k = 0; k < N; k++) {
        devices.emplace_back([k, &rc, &res] {
            // Neither 0 nor -1, so a thread that could not enter its namespace fails the check
            // even for the row that expects the probe to fail.
            rc[k] = -2;
            if (!qixtest::enter_netns(ns("dev", k + 1)))
                return;
            qix_natprobe_cfg cfg;
            qix_natprobe_cfg_init(&cfg);
            // The order carries meaning: server 1 differs from server 0 only in port, server 2
            // only in address. That is how port-dependent and address-dependent mapping are told
            // apart.
            cfg.servers[0] = v4("198.51.100.1", PROBE_PORT_A);
            cfg.servers[1] = v4("198.51.100.1", PROBE_PORT_B);
            cfg.servers[2] = v4("198.51.100.2", PROBE_PORT_A);
            cfg.nservers = 3;
            cfg.alloc_sockets = 4; // as the node measures
            memcpy(cfg.probe_key, kProbeKey, 32);
            rc[k] = qix_natprobe_run(&cfg, &res[k]);
        });
    }
    for (auto &t : devices)
        t.join();
    for (int k = 0; k < N; k++) {
        const Expect &e = table[k];
        SCOPED_TRACE(e.kind);
        ASSERT_EQ(rc[k], e.ok ? 0 : -1);
        if (!e.ok)
            continue;
        const qix_nat_result &r = res[k];
        // Printed before the checks, so the measured values are in the output when one of them
        // fails.
        printf("%-12s map=%s alloc=%s filter=%s delta=%d open=%d block=%u-%u\n", e.kind,
               qix_nat_mapping_str(r.mapping), qix_nat_alloc_str(r.alloc), qix_nat_filter_str(r.filter),
               r.delta, r.open, r.block[0], r.block[1]);
        EXPECT_EQ(r.open, e.open);
        EXPECT_EQ(r.mapping, e.mapping);
        EXPECT_EQ(r.alloc, e.alloc);
        EXPECT_EQ(r.filter, e.filter);
        EXPECT_EQ(r.delta, e.delta);
        EXPECT_EQ(r.ip_varies, 0);
    }
}

// ---- a large transfer through the impairing box -----------------------------------------

// One side of the call on its own thread and loop, inside a namespace.
struct Side {
    qix_loop *loop = nullptr;
    qix_node node{};
    qix_identity id{};
    std::atomic<int> stop{0};
};

bool side_init(Side *s)
{
    s->loop = qix_loop_new();
    qix_node_cfg cfg = {};
    cfg.no_platform = 1;
    qix_identity_generate(&s->id);
    if (qix_node_init(&s->node, s->loop, &cfg, &s->id, nullptr, nullptr) != 0)
        return false;
    qix_calls_attach(&s->node);
    return true;
}

void side_end(Side *s)
{
    // The node runs on the loop, so it is stopped before the loop is freed.
    qix_node_stop(&s->node);
    qix_loop_free(s->loop);
}

int tcp_listen(uint16_t *port)
{
    int fd = qix_socket(AF_INET, SOCK_STREAM, 0, 1);
    // Port 0 lets the kernel pick a free one, which getsockname then reads back for the caller.
    sockaddr_in a = v4("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Bytes go from the writer thread into a loopback TCP connection, whose accepted end is handed to
// the call. They cross the box to the device, which connects to the sink on its own loopback,
// where another thread compares them with the pattern.
TEST_F(NatBoxes, ImpairedPathCarriesALargeStreamByteExact)
{
    uint8_t key[32];
    qix_random(key, sizeof key);
    // Both ends regenerate the pattern from this seed and the stream offset, so no copy of the
    // data has to be kept.
    const uint32_t seed = 0x7a7a1234;

    // The device: direct listener on the internet, and a sink that checks the pattern.
    Side dev;
    std::atomic<int> dev_ready{0};
    std::atomic<uint16_t> direct_port{0}, sink_port{0};
    std::atomic<uint64_t> received{0};
    std::atomic<int> sink_ok{1};
    int sink_fd = -1;
    qix_policy policy{};
    std::thread dev_thread([&] {
        if (!qixtest::enter_netns(ns("inet")) || !side_init(&dev)) {
            dev_ready = -1;
            return;
        }
        qix_policy_add(&policy, "127.0.0.1");
        qix_direct *listener = qix_direct_listen(&dev.node, "198.51.100.1:0", key, &policy);
        uint16_t sp = 0;
        sink_fd = tcp_listen(&sp);
        if (!listener || sink_fd < 0) {
            dev_ready = -1;
            return;
        }
        sockaddr_in a;
        socklen_t len = sizeof a;
        getsockname(listener->fd, (sockaddr *)&a, &len);
        direct_port = ntohs(a.sin_port);
        sink_port = sp;
        // Set last: whoever sees 1 may rely on sink_fd and both ports being filled in.
        dev_ready = 1;
        while (!dev.stop)
            qix_loop_once(dev.loop, 20);
        qix_direct_close(listener);
        side_end(&dev);
    });
    std::thread sink([&] {
        while (!dev_ready)
            qix_sleep_ms(1);
        if (dev_ready < 0)
            return;
        int c = accept4(sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<uint8_t> buf(262144), want(262144);
        ssize_t n;
        while (c >= 0 && (n = read(c, buf.data(), buf.size())) > 0) {
            // received doubles as the stream offset, so reads of any size line up with the pattern
            // and a lost, repeated or swapped byte shows as a mismatch.
            qixtest::pattern_fill(seed, received, want.data(), (size_t)n);
            if (memcmp(buf.data(), want.data(), (size_t)n) != 0)
                sink_ok = 0;
            // Raised only after the comparison, so once the caller sees the full count every byte
            // has been checked.
            received += (uint64_t)n;
        }
        if (c >= 0)
            close(c);
    });
    while (!dev_ready)
        qix_sleep_ms(1);

    // The caller behind the box, on this thread's loop; the application writes from another.
    Side caller;
    std::atomic<int> caller_ready{0};
    int64_t start = 0, end = 0;
    std::thread caller_thread([&] {
        if (dev_ready < 0 || !qixtest::enter_netns(ns("dev", IMPAIRED)) || !side_init(&caller)) {
            caller_ready = -1;
            return;
        }
        sockaddr_in to = v4("198.51.100.1", direct_port);
        qix_call *call = qix_direct_connect(&caller.node, (sockaddr *)&to, key);
        int64_t deadline = qix_mono_ms() + 30000;
        // The call makes progress only while this loop is turned, so waiting means running it, for
        // 30 s at most.
        while (call && !qix_call_ready(call) && qix_mono_ms() < deadline)
            qix_loop_once(caller.loop, 10);
        uint16_t lport = 0;
        int lfd = tcp_listen(&lport);
        int app = qix_socket(AF_INET, SOCK_STREAM, 0, 1);
        sockaddr_in la = v4("127.0.0.1", lport);
        int s = -1;
        // The kernel completes the connect through the listen backlog, so one thread can connect
        // and then accept.
        if (call && qix_call_ready(call) && lfd >= 0 && connect(app, (sockaddr *)&la, sizeof la) == 0)
            s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The address and port are those of the sink in the device's namespace, the same address
        // the device's policy was given.
        if (s < 0 || qix_call_open(call, s, 0, "127.0.0.1", sink_port) < 0) {
            caller_ready = -1;
            qix_sock_close(app);
            qix_sock_close(lfd);
            side_end(&caller);
            return;
        }
        caller_ready = 1;
        start = qix_mono_ms();
        // Needs its own thread: the blocking write stalls once the buffers are full, and they
        // drain only while the loop below runs.
        std::thread writer([app, seed] {
            std::vector<uint8_t> buf(262144);
            for (uint64_t off = 0; off < TRANSFER_BYTES;) {
                size_t n = (size_t)std::min<uint64_t>(buf.size(), TRANSFER_BYTES - off);
                qixtest::pattern_fill(seed, off, buf.data(), n);
                ssize_t w = write(app, buf.data(), n);
                if (w <= 0)
                    return;
                // A short write moves the offset by what was taken, and the next round refills the
                // buffer from there.
                off += (uint64_t)w;
            }
            shutdown(app, SHUT_WR);
        });
        int64_t limit = start + TRANSFER_LIMIT_MS;
        // Waits for the sink's count, not for the writer: written bytes may still be in buffers or
        // on the path.
        while (received < TRANSFER_BYTES && qix_mono_ms() < limit)
            qix_loop_once(caller.loop, 10);
        end = qix_mono_ms();
        shutdown(app, SHUT_RDWR);
        writer.join();
        // Closed only after the join, since the writer uses this descriptor.
        close(app);
        qix_call_end(call, "closed");
        for (int i = 0; i < 10; i++)
            qix_loop_once(caller.loop, 1);
        close(lfd);
        side_end(&caller);
    });
    // The caller finishes first, while the device's loop still turns to serve the call; only then
    // is the device told to stop.
    caller_thread.join();
    dev.stop = 1;
    // If no connection ever came, the sink still blocks in accept; shutting down the listening
    // socket wakes it on Linux so the join can return.
    if (sink_fd >= 0)
        shutdown(sink_fd, SHUT_RDWR);
    sink.join();
    dev_thread.join();
    qix_sock_close(sink_fd);

    ASSERT_EQ(caller_ready, 1) << "the call did not come up through the box";
    double secs = (double)(end - start) / 1000.0;
    // The loss and delay figures are fixed text, not measurements. Goodput counts checked payload
    // only: 268435456 bytes in 100 s would print 21.5 Mbit/s.
    printf("impaired path (loss 5%%, duplication 1%%, reordering 5%%, 25 ms each way): %llu bytes in "
           "%.1f s, goodput %.1f Mbit/s\n",
           (unsigned long long)received.load(), secs, (double)received * 8 / 1e6 / (secs > 0 ? secs : 1));
    EXPECT_EQ(received, TRANSFER_BYTES);
    EXPECT_EQ(sink_ok, 1);
}

} // namespace

} // namespace netns_test
