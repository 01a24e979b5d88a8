// Sub-connections whose bytes stop moving, under the fake clock: a target that accepts and never
// reads, clients that write and close (or stay), and the places and windows of the session.
#include "tunfix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <vector>

#include "testutil.h"

namespace qixtest {
namespace stall_test {
namespace {

constexpr uint64_t KiB = 1024;
constexpr int TARGET_RCVBUF = 4096; // the stuck target takes next to nothing into its kernel

struct StallTest : TunnelFixture {
    FakeClock clock; // before SetUp makes the loop
    int target = -1; // listener of the target that never reads
    uint16_t target_port = 0;
    std::vector<int> accepted, clients;

    void SetUp() override
    {
        TunnelFixture::SetUp();
        target = tcp_listen_loopback(&target_port);
        ASSERT_GE(target, 0);
        int small = TARGET_RCVBUF;
        setsockopt(target, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    void TearDown() override
    {
        for (int fd : clients)
            if (fd >= 0)
                close(fd);
        for (int fd : accepted)
            close(fd);
        close(target);
        TunnelFixture::TearDown();
    }

    void accept_targets()
    {
        int fd;
        while ((fd = accept(target, nullptr, nullptr)) >= 0)
            accepted.push_back(fd);
    }

    // A client whose sub-connection goes to the target; its index in clients.
    int open_client(int *id)
    {
        int c;
        int a = local_pair(&c);
        if (a < 0)
            return -1;
        *id = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", target_port);
        clients.push_back(c);
        return (int)clients.size() - 1;
    }

    // Writes up to *left bytes into fd as far as it takes them now.
    static void write_some(int fd, uint64_t *left)
    {
        static const std::vector<uint8_t> chunk(16384, 'x');
        while (*left > 0) {
            size_t n = *left < chunk.size() ? (size_t)*left : chunk.size();
            ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            *left -= (uint64_t)w;
        }
    }

    // Loop passes while the clients write, until done() holds or nothing moved in a while.
    template <class F> bool pump(std::vector<uint64_t> &left, F done)
    {
        return run_until([&] {
            accept_targets();
            for (size_t i = 0; i < left.size(); i++)
                write_some(clients[i], &left[i]);
            return done();
        });
    }

    // Advances the clock in sweep-sized steps to ms past now, with loop passes in between.
    void advance(int64_t ms)
    {
        for (int64_t done = 0; done < ms; done += TUN_STALL_CHECK_MS) {
            int64_t step = ms - done < TUN_STALL_CHECK_MS ? ms - done : TUN_STALL_CHECK_MS;
            clock.advance(step);
            run_passes(20);
        }
    }
};

// A sub-connection whose bytes stop moving is reset 60 s after they last moved, and its place is
// free again, when the other end finished, when the session is full, or when its client left
// with bytes it cannot send; one whose ends stay open in a session with places is kept.
TEST_F(StallTest, AStalledSubConnectionIsResetAndItsPlaceFreed)
{
    enum Writes {
        UNTIL_QUEUED, // until the far side's queue holds bytes: all of them and the FIN get there
        PAST_CREDIT,  // 32 KiB more than the opener may send: they and the end of stream stay
                      // in the opener's socket
        ALL,          // 8 MiB, more than the target and the window take
    };
    struct Case {
        const char *name;
        int places;        // the session's places (both sides' limit)
        int conns;         // clients opened
        Writes writes;
        bool close_client; // the clients close once the bytes stop moving
        bool reset;        // the sub-connections are reset by the sweep
    } cases[] = {
        {"the client wrote and closed", 128, 1, UNTIL_QUEUED, true, true},
        {"the client left with bytes it cannot send", 128, 1, PAST_CREDIT, true, true},
        {"the session is full", 2, 2, ALL, false, true},
        {"both ends stay and the session has places", 128, 1, ALL, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        pipe.reset();
        pipe = std::make_unique<TunPipe>(loop, policy.get());
        pipe->start();
        ASSERT_TRUE(qix_tunnel_is_ready(pipe->caller.tun));
        pipe->caller.tun->peer_max_sublinks = k.places;
        pipe->callee.tun->peer_max_sublinks = k.places;
        for (int fd : clients)
            close(fd);
        for (int fd : accepted)
            close(fd);
        clients.clear();
        accepted.clear();

        std::vector<int> ids(k.conns);
        for (int i = 0; i < k.conns; i++) {
            ASSERT_GE(open_client(&ids[i]), 0);
            ASSERT_GT(ids[i], 0);
        }
        // Writes a step at a time, each until nothing moves any more, until the case's point.
        std::vector<uint64_t> left(k.conns, k.writes == ALL ? 8192 * KiB : 0);
        for (int step = 0; step < 1000; step++) {
            uint64_t last = ~0ull;
            int still = 0;
            ASSERT_TRUE(pump(left, [&] {
                uint64_t moved = pipe->caller.tun->bytes_up + pipe->callee.tun->bytes_down;
                still = moved == last ? still + 1 : 0;
                last = moved;
                return still > 500;
            }));
            qix_sub *far = callee_sub((uint32_t)ids[0]);
            qix_sub *near = caller_sub((uint32_t)ids[0]);
            ASSERT_NE(far, nullptr);
            ASSERT_NE(near, nullptr);
            if (k.writes == ALL || (k.writes == UNTIL_QUEUED && far->wq_len > 0))
                break;
            if (k.writes == PAST_CREDIT && near->credit <= 0) {
                left[0] = 32 * KiB;
                write_some(clients[0], &left[0]);
                ASSERT_EQ(left[0], 0u);
                break;
            }
            left[0] = 16 * KiB;
        }
        for (int i = 0; i < k.conns; i++)
            EXPECT_GT(callee_sub((uint32_t)ids[i])->wq_len, 0u) << "the far side's queue is empty";
        if (k.close_client) {
            for (int &fd : clients) {
                close(fd);
                fd = -1;
            }
            run_passes(200);
        }
        advance(TUN_STALL_MS - TUN_STALL_CHECK_MS);
        EXPECT_EQ(qix_tunnel_count(pipe->callee.tun), k.conns) << "reset before 60 s";
        advance(2 * TUN_STALL_CHECK_MS);
        if (!k.reset) {
            EXPECT_EQ(qix_tunnel_count(pipe->callee.tun), k.conns);
            EXPECT_EQ(qix_tunnel_count(pipe->caller.tun), k.conns);
            continue;
        }
        EXPECT_TRUE(run_until([&] {
            return qix_tunnel_count(pipe->callee.tun) == 0 &&
                   qix_tunnel_count(pipe->caller.tun) == 0;
        })) << "still held";
        int max = 0;
        EXPECT_EQ(qix_tunnel_places(pipe->caller.tun, &max), k.places);
        EXPECT_EQ(pipe->callee.tun->windows, 0u) << "the windows went with them";
        ASSERT_EQ(pipe->caller.done.size(), (size_t)k.conns);
        for (const TunDone &d : pipe->caller.done)
            EXPECT_TRUE(d.reason == "peer_reset" || d.reason == "stalled") << d.reason;
    }
}

// Many sub-connections into targets that take everything: each window may grow to 4 MiB, but
// those of the session together stay within their bound, so that one session cannot make this
// side hold more than that for its local sides.
TEST_F(StallTest, TheWindowsOfASessionStayWithinTheirBound)
{
    const int conns = 20;
    const uint64_t bytes = 2048 * KiB;
    TcpServer sink(loop, [this](int fd) {
        return std::make_unique<StreamEnd>(loop, fd, false, 0, 0, 7, false);
    });
    std::vector<std::unique_ptr<StreamEnd>> senders;
    for (int i = 0; i < conns; i++) {
        int c;
        int a = local_pair(&c);
        ASSERT_GE(a, 0);
        ASSERT_GT(qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", sink.port), 0);
        senders.push_back(std::make_unique<StreamEnd>(loop, c, false, 7, bytes, 0, false));
    }
    uint64_t most = 0;
    uint32_t widest = 0;
    ASSERT_TRUE(run_until(
        [&] {
            uint64_t sum = 0;
            for (qix_sub *s = pipe->callee.tun->subs; s; s = s->next) {
                sum += s->window;
                widest = s->window > widest ? s->window : widest;
            }
            most = sum > most ? sum : most;
            uint64_t got = 0;
            for (auto &e : sink.conns)
                got += e->received;
            return got == conns * bytes;
        },
        20000000));
    for (auto &e : sink.conns)
        EXPECT_FALSE(e->mismatch || e->failed);
    EXPECT_LE(most, TUN_WINDOWS_MAX_BYTES);
    EXPECT_EQ(widest, QIX_TUN_MAX_WINDOW) << "a window still grows to its largest";
}

} // namespace
} // namespace stall_test
} // namespace qixtest
