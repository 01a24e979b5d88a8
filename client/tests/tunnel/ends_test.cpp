// How sub-connections end, under the fake clock: never for bytes that stop moving (a paused reader,
// a half-closed upload, a target that never reads, a full session), always when one of their
// ends is gone, the other end's socket reset with it; the places of a session when both sides
// open at once at the limit, and the windows of a session.
#include "tunfix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <functional>
#include <vector>

#include "testutil.h"

namespace qixtest {
namespace ends_test {
namespace {

constexpr uint64_t KiB = 1024;
constexpr int TARGET_RCVBUF = 4096; // the stuck target takes next to nothing into its kernel

struct EndsTest : TunnelFixture {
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
            ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        for (int64_t done = 0; done < ms; done += TUN_GONE_CHECK_MS) {
            int64_t step = ms - done < TUN_GONE_CHECK_MS ? ms - done : TUN_GONE_CHECK_MS;
            clock.advance(step);
            run_passes(20);
        }
    }

    void fresh_pipe(int places)
    {
        pipe.reset();
        pipe = std::make_unique<TunPipe>(loop, policy.get());
        pipe->start();
        ASSERT_TRUE(qix_tunnel_is_ready(pipe->caller.tun));
        pipe->caller.tun->peer_max_sublinks = places;
        pipe->callee.tun->peer_max_sublinks = places;
        for (int fd : clients)
            if (fd >= 0)
                close(fd);
        for (int fd : accepted)
            close(fd);
        clients.clear();
        accepted.clear();
    }

    // Loop passes until nothing has moved through the tunnel for a while.
    bool settle(std::vector<uint64_t> &left, const std::function<void()> &each = [] {})
    {
        uint64_t last = ~0ull;
        int still = 0;
        return pump(left, [&] {
            each();
            uint64_t moved = pipe->caller.tun->bytes_up + pipe->caller.tun->bytes_down +
                             pipe->callee.tun->bytes_up + pipe->callee.tun->bytes_down;
            still = moved == last ? still + 1 : 0;
            last = moved;
            return still > 500;
        });
    }
};

int tcp_state(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof ti;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? ti.tcpi_state : -1;
}

void reset_close(int fd)
{
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

// Connections whose bytes stop moving while both ends are there are kept, however long: a reader
// that pauses after the target finished, a client that half-closed and waits for its answer
// (with bytes still queued on either side), a target that never reads, a session whose every
// place is taken.
TEST_F(EndsTest, NoProgressAloneEndsNothing)
{
    enum Shape {
        UPLOAD_QUEUED,   // the client wrote, all of it reached the far side's queue, then half-closed
        UPLOAD_PAST_CREDIT, // the client wrote 32 KiB past its credit and half-closed
        READER_PAUSED,   // the target sent 192 KiB and finished; the client reads nothing
        FULL,            // every place is taken by clients writing into the target
        STAY,            // the client writes into the target and stays
    };
    struct Case {
        const char *name;
        Shape shape;
        int places, conns;
    } cases[] = {
        {"a half-closed upload whose bytes wait at the far side", UPLOAD_QUEUED, 128, 1},
        {"a half-closed upload whose bytes wait for credit", UPLOAD_PAST_CREDIT, 128, 1},
        {"a reader paused after the target finished", READER_PAUSED, 128, 1},
        {"the session is full", FULL, 2, 2},
        {"both ends stay and the session has places", STAY, 128, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_pipe(k.places);
        std::vector<int> ids(k.conns);
        for (int i = 0; i < k.conns; i++) {
            if (k.shape == READER_PAUSED) {
                int c;
                int a = local_pair(&c, 4096);
                ASSERT_GE(a, 0);
                ids[i] = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", target_port);
                clients.push_back(c);
            } else {
                ASSERT_GE(open_client(&ids[i]), 0);
            }
            ASSERT_GT(ids[i], 0);
        }
        bool big = k.shape == FULL || k.shape == STAY;
        std::vector<uint64_t> left(k.conns, big ? 8192 * KiB : 0);
        if (k.shape == READER_PAUSED) {
            uint64_t out = 192 * KiB;
            ASSERT_TRUE(settle(left, [&] {
                accept_targets();
                if (!accepted.empty() && out > 0) {
                    write_some(accepted[0], &out);
                    if (out == 0)
                        shutdown(accepted[0], SHUT_WR);
                }
            }));
            ASSERT_EQ(out, 0u);
            qix_sub *near = caller_sub((uint32_t)ids[0]);
            ASSERT_NE(near, nullptr);
            EXPECT_TRUE(near->peer_fin) << "the target's end of stream reached the opener";
            EXPECT_GT(near->wq_len, 0u) << "the opener holds bytes the reader has not taken";
        } else if (!big) {
            // Writes a step at a time until the case's point.
            for (int step = 0; step < 1000; step++) {
                ASSERT_TRUE(settle(left));
                qix_sub *far = callee_sub((uint32_t)ids[0]);
                qix_sub *near = caller_sub((uint32_t)ids[0]);
                ASSERT_NE(far, nullptr);
                ASSERT_NE(near, nullptr);
                if (k.shape == UPLOAD_QUEUED && far->wq_len > 0)
                    break;
                if (k.shape == UPLOAD_PAST_CREDIT && near->credit <= 0) {
                    left[0] = 32 * KiB;
                    write_some(clients[0], &left[0]);
                    ASSERT_EQ(left[0], 0u);
                    break;
                }
                left[0] = 16 * KiB;
            }
            shutdown(clients[0], SHUT_WR);
            ASSERT_TRUE(settle(left));
        } else {
            ASSERT_TRUE(settle(left));
            for (int i = 0; i < k.conns; i++)
                EXPECT_GT(callee_sub((uint32_t)ids[i])->wq_len, 0u) << "the far side's queue is empty";
        }
        advance(10 * 60000);
        EXPECT_EQ(qix_tunnel_count(pipe->callee.tun), k.conns);
        EXPECT_EQ(qix_tunnel_count(pipe->caller.tun), k.conns);
        EXPECT_TRUE(pipe->caller.done.empty());
        for (int fd : clients)
            EXPECT_NE(tcp_state(fd), TCP_CLOSE) << "the client's connection was reset";
        if (k.shape != READER_PAUSED)
            continue;
        // The reader comes back and gets every byte and the end of stream.
        uint64_t got = 0;
        bool eof = false;
        ASSERT_TRUE(run_until([&] {
            uint8_t buf[16384];
            ssize_t n = recv(clients[0], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got += (uint64_t)n;
            eof = eof || n == 0;
            return eof;
        }));
        EXPECT_EQ(got, 192 * KiB);
    }
}

// An end that is gone (it reset the connection) ends its sub-connection within a sweep, even
// while nothing reads its socket, and the other side's socket is reset, so that its kernel
// drops what it still held.
TEST_F(EndsTest, AnEndThatIsGoneEndsItsConnectionAndResetsTheOther)
{
    enum Gone { CLIENT, TARGET };
    struct Case {
        const char *name;
        Gone gone;
    } cases[] = {
        {"the client resets while its bytes wait for credit", CLIENT},
        {"the target resets while the paused reader holds the window", TARGET},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_pipe(128);
        int id = 0;
        std::vector<uint64_t> left(1, 0);
        if (k.gone == CLIENT) {
            ASSERT_GE(open_client(&id), 0);
            for (int step = 0; step < 1000; step++) {
                ASSERT_TRUE(settle(left));
                if (caller_sub((uint32_t)id)->credit <= 0)
                    break;
                left[0] = 64 * KiB;
            }
            left[0] = 32 * KiB;
            write_some(clients[0], &left[0]);
            ASSERT_EQ(left[0], 0u);
            ASSERT_TRUE(settle(left));
            EXPECT_FALSE(caller_sub((uint32_t)id)->events & QIX_EV_READ);
        } else {
            int c;
            int a = local_pair(&c, 4096);
            ASSERT_GE(a, 0);
            id = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", target_port);
            clients.push_back(c);
            uint64_t out = 64 * 1024 * KiB;
            ASSERT_TRUE(settle(left, [&] {
                accept_targets();
                if (!accepted.empty())
                    write_some(accepted[0], &out);
            }));
            ASSERT_GT(out, 0u) << "the target's bytes stopped moving";
            EXPECT_FALSE(callee_sub((uint32_t)id)->events & QIX_EV_READ);
        }
        ASSERT_GT(id, 0);
        ASSERT_EQ(accepted.size(), 1u);
        int &gone = k.gone == CLIENT ? clients[0] : accepted[0];
        int other = k.gone == CLIENT ? accepted[0] : clients[0];
        reset_close(gone);
        gone = -1;
        if (k.gone == TARGET)
            accepted.clear();
        run_passes(100);
        advance(2 * TUN_GONE_CHECK_MS);
        EXPECT_TRUE(run_until([&] {
            return qix_tunnel_count(pipe->callee.tun) == 0 && qix_tunnel_count(pipe->caller.tun) == 0;
        })) << "still held";
        EXPECT_TRUE(run_until([&] { return tcp_state(other) == TCP_CLOSE; }))
            << "the other end's socket was not reset";
        ASSERT_EQ(pipe->caller.done.size(), 1u);
        EXPECT_EQ(pipe->caller.done[0].reason, k.gone == CLIENT ? "local_reset" : "peer_reset");
        EXPECT_EQ(pipe->callee.tun->windows, 0u) << "the windows went with them";
    }
}

// Both kinds of socket of a sub-connection, the accepted client's and the target's, keep alive
// (so that an end whose host went away is found dead) and bound what their kernel holds unsent.
TEST_F(EndsTest, BothSocketsKeepAliveAndBoundTheirUnsentBytes)
{
    int id = 0;
    ASSERT_GE(open_client(&id), 0);
    ASSERT_TRUE(run_until([&] {
        accept_targets();
        qix_sub *far = callee_sub((uint32_t)id);
        return far && far->state == QIX_SUB_OPEN;
    }));
    int sockets[] = {caller_sub((uint32_t)id)->fd, callee_sub((uint32_t)id)->fd};
    for (int fd : sockets) {
        int on = 0, lowat = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
        EXPECT_EQ(on, 1);
        len = sizeof lowat;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len), 0);
        EXPECT_GT(lowat, 0);
    }
}

// Sub-connections opened from both sides in the same moment, when one place was left, both go
// through: neither side's count had the other's yet. A peer refused for want of places is told
// so: its open waits for a place, not failed as a target would be (and reads as a full session
// only when none comes: FarClockTest).
TEST_F(EndsTest, OpensThatCrossAtTheLastPlaceBothGoThrough)
{
    for (int i = 0; i < QIX_TUN_MAX_SUBLINKS - 1; i++) {
        int id = 0;
        ASSERT_GE(open_client(&id), 0);
        ASSERT_GT(id, 0) << i;
    }
    ASSERT_TRUE(run_until([&] {
        accept_targets();
        return qix_tunnel_count(pipe->callee.tun) == QIX_TUN_MAX_SUBLINKS - 1 &&
               accepted.size() == (size_t)QIX_TUN_MAX_SUBLINKS - 1;
    }));
    ASSERT_EQ(qix_tunnel_rev_add(pipe->caller.tun, 1, "127.0.0.1", target_port), 0);
    pipe->set_hold(true);
    int mine = 0;
    ASSERT_GE(open_client(&mine), 0);
    ASSERT_GT(mine, 0);
    int c;
    int a = local_pair(&c);
    ASSERT_GE(a, 0);
    clients.push_back(c);
    int theirs = qix_tunnel_open(pipe->callee.tun, a, 0, "127.0.0.1", target_port);
    ASSERT_GT(theirs, 0);
    pipe->set_hold(false);
    EXPECT_TRUE(run_until([&] {
        accept_targets();
        qix_sub *m = caller_sub((uint32_t)mine), *t = callee_sub((uint32_t)theirs);
        return m && t && m->state == QIX_SUB_OPEN && t->state == QIX_SUB_OPEN;
    })) << "an open that crossed the other was refused";
    EXPECT_TRUE(pipe->caller.done.empty());
    EXPECT_TRUE(pipe->callee.done.empty());
    EXPECT_EQ(qix_tunnel_places(pipe->caller.tun, nullptr), 0);

    // A refusal for want of places makes the opener wait for one.
    pipe->caller.tun->peer_max_sublinks = QIX_TUN_HELLO_MAX_SUBLINKS;
    pipe->set_hold(true);
    int refused = 0;
    ASSERT_GE(open_client(&refused), 0);
    ASSERT_GT(refused, 0);
    uint8_t close_unit[] = {QIX_TUN_CTRL_CLOSE, 5, 0, 0, 0, 0, 0, QIX_TUN_CLOSE_RESOURCES};
    close_unit[3] = (uint8_t)refused;
    close_unit[4] = (uint8_t)(refused >> 8);
    ASSERT_EQ(qix_tunnel_input_ctrl(pipe->caller.tun, close_unit, sizeof close_unit), 0);
    EXPECT_TRUE(pipe->caller.done.empty());
    ASSERT_NE(caller_sub((uint32_t)refused), nullptr);
    EXPECT_EQ(caller_sub((uint32_t)refused)->state, QIX_SUB_PLACE_WAIT);
}

// Many sub-connections into targets that take everything: each window may grow to 4 MiB, but
// those of the session together stay within their bound, so that one session cannot make this
// side hold more than that for its local sides.
TEST_F(EndsTest, TheWindowsOfASessionStayWithinTheirBound)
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
} // namespace ends_test
} // namespace qixtest
