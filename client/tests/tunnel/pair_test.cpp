// Two tunnels joined by the in-memory pipe, carrying real loopback TCP connections: bytes arrive
// exactly, half-closes pass both ways, a stalled reader holds up nobody else, and windows grow.
#include "tunfix.h"

#include <algorithm>

#include "platform/bytes.h"
#include "testutil.h"

namespace qixtest {
namespace pair_test {
namespace {

// Opens sub-connections on a caller tunnel, moves patterned bytes through them and checks both
// outer ends, the tunnel counters and the caller's done records. The near end is either one socket
// of a local pair or a table of callbacks over an in-memory endpoint. The far end is a loopback
// TCP server, or the test itself, which holds the pipe and feeds hand-made units to the caller.
// Sockets move while run_until or run_passes turns the shared loop, so a test prepares its ends
// first, then waits for a condition and inspects the result. Lookups through caller_sub are
// repeated after every wait, because a finished sub-connection is no longer found.
constexpr uint64_t MiB = 1024 * 1024;

using PairTest = TunnelFixture;

// The inner lambda copies the loop pointer, since the server keeps calling it for new connections
// after this function has returned. The single true puts the StreamEnd in echo mode. Other tests
// pass false there, followed by a send pattern, a send total, an expected pattern and whether to
// shut down after sending.
std::unique_ptr<TcpServer> echo_server(qix_loop *loop)
{
    return std::make_unique<TcpServer>(loop, [loop](int fd) { return std::make_unique<StreamEnd>(loop, fd, true); });
}

TEST_F(PairTest, SixtyFourMiBEchoExactWithHalfClose)
{
    auto echo = echo_server(loop);
    int c;
    int a = local_pair(&c);
    ASSERT_GE(a, 0);
    // The first sub-connection of a new tunnel has id 1. The lookup by a literal 1 and the id
    // check on the done record below both rest on this.
    int id = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", echo->port);
    ASSERT_EQ(id, 1);
    const uint64_t total = 64 * MiB;
    // Both pattern numbers are 11 because the echo must return exactly what was sent. The final
    // true ends the sending side after 64 MiB, and that end has to travel to the server and back
    // before client.eof can be seen.
    StreamEnd client(loop, c, false, 11, total, 11, true);
    // The largest window is collected while the transfer runs, because by the end the
    // sub-connection may be gone and its window with it.
    uint32_t max_window = 0;
    bool ok = run_until([&] {
        if (qix_sub *s = caller_sub(1))
            max_window = std::max(max_window, s->window);
        // A failure or a mismatch also ends the wait, so a broken run is reported by the checks
        // below instead of using up all its passes. The eof is needed besides the byte count, or
        // the returning half-close would go untested.
        return (client.eof && client.received == total) || client.failed || client.mismatch;
    }, 4000000);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(client.failed);
    EXPECT_FALSE(client.mismatch);
    EXPECT_EQ(client.received, total);
    EXPECT_EQ(max_window, QIX_TUN_MAX_WINDOW) << "a fast reader's window grows to 4 MiB";

    // The client can see its end before both tunnels have dropped the sub-connection, so the done
    // record is read only after both counts reach zero.
    ASSERT_TRUE(run_until([&] { return qix_tunnel_count(pipe->caller.tun) == 0 && qix_tunnel_count(pipe->callee.tun) == 0; }));
    ASSERT_EQ(pipe->caller.done.size(), 1u);
    const TunDone &d = pipe->caller.done[0];
    EXPECT_EQ(d.id, 1u);
    EXPECT_EQ(d.up, total);
    EXPECT_EQ(d.down, total);
    // The client ended its sending side first here, which gives local_closed. In
    // TargetHalfClosesFirst the far side ends first and the reason is peer_closed.
    EXPECT_EQ(d.reason, "local_closed");
    EXPECT_NE(d.ms_established, 4294967295u);
    EXPECT_NE(d.ms_first_byte, 4294967295u);
    EXPECT_TRUE(pipe->callee.done.empty()) << "only the opener reports";
    uint64_t up, down;
    qix_tunnel_local_bytes(pipe->caller.tun, &up, &down);
    EXPECT_EQ(up, total);
    EXPECT_EQ(down, total);
    EXPECT_TRUE(pipe->caller.broken.empty());
    EXPECT_TRUE(pipe->callee.broken.empty());
}

// The target ends its sending side first; the client keeps sending after it saw the end.
TEST_F(PairTest, TargetHalfClosesFirst)
{
    // The two directions differ in size and in pattern number (21 and 22), so swapped directions
    // or swapped counters cannot pass unnoticed.
    const uint64_t from_target = 3 * MiB, from_client = 5 * MiB;
    // Stays null until the server accepts the connection. The unique_ptr returned from the lambda
    // hands ownership to the server, so this is only a borrowed view and must not outlive it.
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 21, from_target, 22, true);
        target = e.get();
        return e;
    });
    int c;
    int a = local_pair(&c);
    ASSERT_GE(a, 0);
    ASSERT_GT(qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", server.port), 0);
    // The client starts with 64 KiB and no shutdown after sending. This keeps its direction open
    // while the target's 3 MiB and its end come in.
    StreamEnd client(loop, c, false, 22, 64 * 1024, 21, false);
    ASSERT_TRUE(run_until([&] { return client.eof || client.failed; }));
    EXPECT_EQ(client.received, from_target);
    ASSERT_NE(target, nullptr);
    EXPECT_FALSE(target->eof) << "the other direction is still open";

    // send_total is the total from the start, not an addition: 5 MiB is 5242880 bytes, of which
    // the first 65536 were already on offer, so 5177344 more follow. It and the shutdown flag are
    // set before set_reading, which makes the client look at its socket again; an idle client
    // would otherwise not notice the new total.
    client.send_total = from_client; // sending goes on after the end came in
    client.shut_after_send = true;
    client.set_reading(true);
    ASSERT_TRUE(run_until([&] { return (target->eof && target->received == from_client) || target->failed; }));
    EXPECT_FALSE(target->mismatch);
    EXPECT_FALSE(client.mismatch);
    EXPECT_EQ(target->received, from_client);
    ASSERT_TRUE(run_until([&] { return qix_tunnel_count(pipe->caller.tun) == 0 && qix_tunnel_count(pipe->callee.tun) == 0; }));
    ASSERT_EQ(pipe->caller.done.size(), 1u);
    EXPECT_EQ(pipe->caller.done[0].reason, "peer_closed");
    EXPECT_EQ(pipe->caller.done[0].up, from_client);
    EXPECT_EQ(pipe->caller.done[0].down, from_target);
}

TEST_F(PairTest, StalledReaderHoldsUpNobody)
{
    auto echo = echo_server(loop);
    const int n = 8, stalled = 3;
    const uint64_t each = 2 * MiB;
    std::vector<std::unique_ptr<StreamEnd>> clients;
    std::vector<int> ids;
    for (int i = 0; i < n; i++) {
        int c;
        // Only the client at index 3 gets a second argument other than 0, so the other seven run
        // under the same conditions as in the other tests.
        int a = local_pair(&c, i == stalled ? 4096 : 0);
        ASSERT_GE(a, 0);
        int id = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", echo->port);
        ASSERT_GT(id, 0);
        ids.push_back(id);
        // Each client has its own pattern number, 100 to 107. Bytes delivered to the wrong
        // sub-connection therefore show up as a mismatch even though all the lengths are equal.
        clients.push_back(std::make_unique<StreamEnd>(loop, c, false, 100 + i, each, 100 + i, true));
    }
    // Reading stops before the loop has run for these connections, so the stalled client takes
    // nothing from the start and its window has no reason to grow.
    clients[stalled]->set_reading(false);
    // A failed client counts as done too, so the wait ends early and the loop below names the
    // client that failed.
    auto others_done = [&] {
        for (int i = 0; i < n; i++)
            if (i != stalled && !(clients[i]->eof || clients[i]->failed))
                return false;
        return true;
    };
    ASSERT_TRUE(run_until(others_done, 2000000));
    for (int i = 0; i < n; i++) {
        if (i == stalled)
            continue;
        EXPECT_EQ(clients[i]->received, each) << i;
        EXPECT_FALSE(clients[i]->mismatch) << i;
        EXPECT_FALSE(clients[i]->failed) << i;
    }
    run_passes(2000); // let whatever can still move, move
    qix_sub *s = caller_sub((uint32_t)ids[stalled]);
    ASSERT_NE(s, nullptr) << "the stalled sub-connection was not reset";
    EXPECT_EQ(s->state, QIX_SUB_OPEN);
    EXPECT_EQ(s->window, QIX_TUN_INIT_WINDOW) << "a slow reader keeps its first window";
    EXPECT_GT(s->wq_len, 0u);
    // The queue holds bytes that arrived for the reader but could not be written to it yet. The
    // first window is the upper limit on what one stalled reader can make the tunnel store.
    EXPECT_LE(s->wq_len, QIX_TUN_INIT_WINDOW);
    EXPECT_FALSE(clients[stalled]->failed);

    // Once reading resumes, the queued bytes and the rest of the 2 MiB must still arrive in order.
    // This shows that the stall only delayed the stream and lost nothing.
    clients[stalled]->set_reading(true);
    ASSERT_TRUE(run_until([&] { return clients[stalled]->eof || clients[stalled]->failed; }, 2000000));
    EXPECT_EQ(clients[stalled]->received, each);
    EXPECT_FALSE(clients[stalled]->mismatch);
    ASSERT_TRUE(run_until([&] { return qix_tunnel_count(pipe->caller.tun) == 0; }));
    for (const TunDone &d : pipe->caller.done)
        EXPECT_EQ(d.reason, "local_closed") << d.id;
}

// A link with latency (20 ms each way, fake time) whose control bytes arrive three at a time:
// credit still comes back in time, the window still grows, and every byte arrives in order.
struct DelayedPairTest : TunnelFixture {
    FakeClock clock; // before SetUp makes the loop
};

TEST_F(DelayedPairTest, LatencyAndControlBytesInPieces)
{
    // Both pipe settings are made before the open, so the very first units already cross with the
    // delay and in pieces.
    pipe->set_delay_ms(20);
    pipe->set_ctrl_chunk(3);
    auto echo = echo_server(loop);
    int c;
    int a = local_pair(&c);
    ASSERT_GE(a, 0);
    int id = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", echo->port);
    ASSERT_GT(id, 0);
    const uint64_t total = 8 * MiB;
    StreamEnd client(loop, c, false, 91, total, 91, true);
    const int64_t start = clock.mono();
    uint32_t max_window = 0;
    bool over = false;
    // Each step lets the loop do its work at a standing clock and then moves time by 5 ms, so one
    // 20 ms crossing takes four steps. The cap of 20000 steps allows 100 seconds of fake time
    // before the test gives up.
    for (int step = 0; step < 20000 && !over; step++) {
        run_passes(20);
        if (qix_sub *s = caller_sub((uint32_t)id))
            max_window = std::max(max_window, s->window);
        over = (client.eof && client.received == total) || client.failed || client.mismatch;
        // The clock stays put once the transfer is over, so the elapsed time checked below has no
        // extra step in it.
        if (!over)
            clock.advance(5);
    }
    ASSERT_TRUE(over);
    EXPECT_FALSE(client.failed);
    EXPECT_FALSE(client.mismatch);
    EXPECT_EQ(client.received, total);
    // An echoed byte crosses the link twice, and 2 x 20 ms gives the 40 ms minimum.
    EXPECT_GE(clock.mono() - start, 40) << "nothing crossed faster than the link's delay";
    EXPECT_EQ(max_window, QIX_TUN_MAX_WINDOW);
    EXPECT_TRUE(pipe->caller.broken.empty());
    EXPECT_TRUE(pipe->callee.broken.empty());
}

TEST_F(PairTest, PausesOnBacklogAndResumesOnKick)
{
    TcpServer sink(loop, [&](int fd) { return std::make_unique<StreamEnd>(loop, fd, false, 0, 0, 31, false); });
    int c;
    int a = local_pair(&c);
    ASSERT_GE(a, 0);
    ASSERT_GT(qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", sink.port), 0);
    // 64 MiB is far more than passes before the pause, so the client still has data to send when
    // the tunnel resumes. A short stream could run dry and make the pause look as if it worked.
    StreamEnd client(loop, c, false, 31, 64 * MiB, 0, false);
    ASSERT_TRUE(run_until([&] { return pipe->caller.tun->bytes_up > 0; }));

    // The backlog is raised only after bytes have started to move, so the test sees a running
    // transfer stop rather than one that never began.
    pipe->caller.extra_backlog = 2 * MiB;
    ASSERT_TRUE(run_until([&] { return pipe->caller.tun->paused != 0; }));
    // These passes let anything already under way settle before the counter is sampled. The next
    // 2000 passes must then leave it unchanged.
    run_passes(100);
    uint64_t held = pipe->caller.tun->bytes_up;
    run_passes(2000);
    EXPECT_EQ(pipe->caller.tun->bytes_up, held) << "nothing is read while paused";

    // 600 KiB is 614400 bytes, above the resume level of 524288, so this kick must leave the
    // tunnel paused. Only the later kick, with the extra backlog at 0, clears the flag. Changing
    // the backlog by itself wakes nothing here; the kick makes the tunnel look at it again.
    pipe->caller.extra_backlog = 600 * 1024;
    qix_tunnel_kick(pipe->caller.tun);
    EXPECT_EQ(pipe->caller.tun->paused, 1) << "still above 512 KiB";
    pipe->caller.extra_backlog = 0;
    qix_tunnel_kick(pipe->caller.tun);
    EXPECT_EQ(pipe->caller.tun->paused, 0);
    ASSERT_TRUE(run_until([&] { return pipe->caller.tun->bytes_up > held; }));
}

// A data unit the transport refuses must not leave a hole: the sub-connection is reset, the
// client sees a reset and the far side is told.
TEST_F(PairTest, RefusedDataUnitResetsTheSubConnection)
{
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 0, 0, 41, false);
        target = e.get();
        return e;
    });
    int c;
    int a = local_pair(&c);
    ASSERT_GE(a, 0);
    int id = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", server.port);
    ASSERT_GT(id, 0);
    StreamEnd client(loop, c, false, 41, 1 * MiB, 0, false);
    ASSERT_TRUE(run_until([&] { return target && target->received > 0; }));
    // Refusal starts only after the target has received something, so the reset hits an
    // established stream in the middle of its data.
    pipe->caller.refuse_data = true;
    ASSERT_TRUE(run_until([&] { return caller_sub((uint32_t)id) == nullptr; }));
    ASSERT_TRUE(run_until([&] { return client.failed || client.eof; }));
    EXPECT_TRUE(client.failed) << "the client sees a reset, not a clean end";
    ASSERT_TRUE(run_until([&] { return target->failed || target->eof; }));
    EXPECT_TRUE(target->failed) << "the target sees a reset, not a clean end";
    // The target may hold any prefix of the 1 MiB, but that prefix must match the pattern from its
    // first byte. Together with the length check below this tells a cut stream from one with a
    // missing piece.
    EXPECT_FALSE(target->mismatch) << "what arrived has no hole";
    EXPECT_LT(target->received, 1 * MiB);
    ASSERT_EQ(pipe->caller.done.size(), 1u);
    EXPECT_EQ(pipe->caller.done[0].reason, "local_reset");
    EXPECT_EQ(qix_tunnel_count(pipe->callee.tun), 0);
}

// An in-memory virtual endpoint: reads come from a buffer, writes go to one with a limit.
struct MemEndpoint {
    // The names take the endpoint's side: out leaves it towards the tunnel and in is what the
    // tunnel delivered. out_off marks how much of out has been consumed, and out itself is never
    // shortened, so a test can compare in with out at the end.
    std::vector<uint8_t> out;  // bytes to hand to the tunnel
    size_t out_off = 0;
    bool out_end = true;       // end of stream once out is consumed
    std::vector<uint8_t> in;   // bytes the tunnel wrote
    size_t room = 1 << 20;     // v_write takes at most this many more bytes
    // closed_abort starts at -1 so that a v_closed with 0 can be told from one that never came.
    int shutdowns = 0, closed = 0, closed_abort = -1;

    size_t most_asked = 0; // the largest read the tunnel asked for
    // Returns the number of bytes copied, 0 for the end of the stream, or -1 when there is nothing
    // now but more may follow. Which of the last two applies depends on out_end, so a test that
    // wants the stream kept open must clear it.
    static int v_read(void *ctx, uint8_t *buf, size_t max)
    {
        auto *m = static_cast<MemEndpoint *>(ctx);
        m->most_asked = std::max(m->most_asked, max);
        size_t left = m->out.size() - m->out_off;
        if (left == 0)
            return m->out_end ? 0 : -1;
        size_t n = std::min(left, max);
        memcpy(buf, m->out.data() + m->out_off, n);
        m->out_off += n;
        return (int)n;
    }
    // Takes only what fits and returns that count, so a short write is normal and the tunnel has
    // to keep the rest. With room at 0 it returns 0, which means full and not failed.
    static int v_write(void *ctx, const uint8_t *data, size_t len)
    {
        auto *m = static_cast<MemEndpoint *>(ctx);
        size_t n = std::min(len, m->room);
        m->in.insert(m->in.end(), data, data + n);
        m->room -= n;
        return (int)n;
    }
    // Bit 1 means a read would give something and bit 2 means a write would be taken. A pending
    // end of stream counts as readable, because the tunnel can learn of it only by calling v_read
    // and getting 0.
    static int v_ready(void *ctx)
    {
        auto *m = static_cast<MemEndpoint *>(ctx);
        int r = 0;
        if (m->out_off < m->out.size() || m->out_end)
            r |= 1;
        if (m->room > 0)
            r |= 2;
        return r;
    }
    static void v_shutdown(void *ctx) { static_cast<MemEndpoint *>(ctx)->shutdowns++; }
    static void v_closed(void *ctx, int abort)
    {
        auto *m = static_cast<MemEndpoint *>(ctx);
        m->closed++;
        m->closed_abort = abort;
    }
};

// The entries are positional: read, write, ready, shutdown, closed. The tables further down
// replace single entries and must keep this order.
const qix_tunnel_vops mem_ops = {MemEndpoint::v_read, MemEndpoint::v_write, MemEndpoint::v_ready,
                                 MemEndpoint::v_shutdown, MemEndpoint::v_closed};

TEST_F(PairTest, VirtualEndpointEchoAndEnd)
{
    auto echo = echo_server(loop);
    MemEndpoint m;
    m.out.resize(3 * MiB);
    pattern_fill(51, 0, m.out.data(), m.out.size());
    m.room = 1 * MiB; // the virtual side fills up before all came back
    int id = qix_tunnel_open_v(pipe->caller.tun, &mem_ops, &m, "127.0.0.1", echo->port);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(run_until([&] { return m.in.size() == 1 * MiB; }));
    run_passes(500);
    EXPECT_EQ(m.in.size(), 1 * MiB) << "nothing beyond the room the endpoint gave";
    // No descriptor tells the loop that the endpoint has room again, so the new room has to be
    // announced with qix_tunnel_vkick.
    m.room = 64 * MiB;
    qix_tunnel_vkick(pipe->caller.tun, (uint32_t)id);
    ASSERT_TRUE(run_until([&] { return m.closed > 0; }, 2000000));
    EXPECT_EQ(m.in, m.out);
    EXPECT_EQ(m.most_asked, 16384u) << "a unit at a time";
    EXPECT_EQ(m.shutdowns, 1);
    EXPECT_EQ(m.closed, 1);
    EXPECT_EQ(m.closed_abort, 0);
    ASSERT_EQ(pipe->caller.done.size(), 1u);
    EXPECT_EQ(pipe->caller.done[0].reason, "local_closed");
}

TEST_F(PairTest, VirtualCloseWithAbortResetsTheTarget)
{
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 0, 0, 61, false);
        target = e.get();
        return e;
    });
    MemEndpoint m;
    m.out.resize(1000);
    pattern_fill(61, 0, m.out.data(), m.out.size());
    // With out_end false, v_read answers -1 after the 1000 bytes. The stream stays open, and the
    // end the target sees comes from the close call alone.
    m.out_end = false;
    int id = qix_tunnel_open_v(pipe->caller.tun, &mem_ops, &m, "127.0.0.1", server.port);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(run_until([&] { return target && target->received == 1000; }));
    qix_tunnel_vclose(pipe->caller.tun, (uint32_t)id, 1);
    EXPECT_EQ(caller_sub((uint32_t)id), nullptr);
    ASSERT_TRUE(run_until([&] { return target->failed || target->eof; }));
    EXPECT_TRUE(target->failed);
    EXPECT_EQ(m.closed, 0) << "no v_closed after the virtual side closed itself";
    ASSERT_EQ(pipe->caller.done.size(), 1u);
    EXPECT_EQ(pipe->caller.done[0].reason, "local_reset");
}

TEST_F(PairTest, VirtualCloseWithoutAbortSendsTheEnd)
{
    StreamEnd *target = nullptr;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 71, 5000, 72, true);
        target = e.get();
        return e;
    });
    MemEndpoint m;
    m.out.resize(2000);
    pattern_fill(72, 0, m.out.data(), m.out.size());
    m.out_end = false;
    int id = qix_tunnel_open_v(pipe->caller.tun, &mem_ops, &m, "127.0.0.1", server.port);
    ASSERT_GT(id, 0);
    // Both conditions matter. The 2000 bytes must have reached the target, and the one v_shutdown
    // shows that the target's own end has arrived, which is what lets the close below be a clean
    // one.
    ASSERT_TRUE(run_until([&] { return target && target->received == 2000 && m.shutdowns == 1; }));
    EXPECT_EQ(m.in.size(), 5000u);
    qix_tunnel_vclose(pipe->caller.tun, (uint32_t)id, 0); // the peer's end is in: a clean close
    EXPECT_EQ(caller_sub((uint32_t)id), nullptr);
    ASSERT_TRUE(run_until([&] { return target->eof || target->failed; }));
    EXPECT_TRUE(target->eof);
    EXPECT_FALSE(target->failed);
    EXPECT_EQ(m.closed, 0);
}

// The virtual side may close its own sub-connection, or (inside a poll) free the tunnel, from
// within a callback.
TEST_F(PairTest, VirtualCallbacksMayCloseOrFree)
{
    auto echo = echo_server(loop);
    struct Rude : MemEndpoint {
        qix_tunnel *t = nullptr;
        uint32_t id = 0;
        int reads = 0;
        bool free_on_write = false;
        // Closes the sub-connection on the second read and then still returns data from it. The
        // tunnel must notice after the callback that the sub-connection is gone instead of using
        // the count it got back. With 100000 bytes on offer and reads of at most 16384, a second
        // read is sure to be wanted.
        static int read_then_close(void *ctx, uint8_t *buf, size_t max)
        {
            auto *r = static_cast<Rude *>(ctx);
            if (++r->reads == 2)
                qix_tunnel_vclose(r->t, r->id, 1);
            return MemEndpoint::v_read(ctx, buf, max);
        }
        static int write_then_free(void *ctx, const uint8_t *data, size_t len)
        {
            auto *r = static_cast<Rude *>(ctx);
            // Decided before the write, because v_write lowers room: with room 100 and 5000 bytes
            // queued it falls to 0, and a test made afterwards would never free the tunnel.
            bool free_now = r->free_on_write && r->room > 0;
            int n = MemEndpoint::v_write(ctx, data, len);
            if (free_now)
                qix_tunnel_free(r->t);
            return n;
        }
    };
    const qix_tunnel_vops closing = {Rude::read_then_close, MemEndpoint::v_write, MemEndpoint::v_ready,
                                     MemEndpoint::v_shutdown, MemEndpoint::v_closed};
    Rude a;
    a.out.assign(100000, 'a');
    a.out_end = false;
    a.t = pipe->caller.tun;
    int id = qix_tunnel_open_v(a.t, &closing, &a, "127.0.0.1", echo->port);
    ASSERT_GT(id, 0);
    a.id = (uint32_t)id;
    ASSERT_TRUE(run_until([&] { return caller_sub(a.id) == nullptr; }));
    EXPECT_EQ(a.closed, 0);
    ASSERT_EQ(pipe->caller.done.size(), 1u);
    EXPECT_EQ(pipe->caller.done[0].reason, "local_reset");

    const qix_tunnel_vops freeing = {MemEndpoint::v_read, Rude::write_then_free, MemEndpoint::v_ready,
                                     MemEndpoint::v_shutdown, MemEndpoint::v_closed};
    Rude b;
    b.out.assign(5000, 'b');
    b.out_end = false;
    b.room = 0; // what comes back waits in the queue
    b.t = pipe->caller.tun;
    id = qix_tunnel_open_v(b.t, &freeing, &b, "127.0.0.1", echo->port);
    ASSERT_GT(id, 0);
    // With room at 0 all 5000 echoed bytes collect in the write queue. The kick below then leads
    // straight to a write while data is still queued, which is the moment the tunnel is to be
    // freed.
    ASSERT_TRUE(run_until([&] { qix_sub *s = caller_sub((uint32_t)id); return s && s->wq_len == 5000; }));
    b.free_on_write = true;
    b.room = 100;
    pipe->caller.tun = nullptr; // the endpoint frees it
    qix_tunnel_vkick(b.t, (uint32_t)id);
    run_passes(5);
    EXPECT_EQ(b.closed, 1);
    EXPECT_EQ(b.closed_abort, 1);
    // The list still holds the record of the first endpoint, so the freed sub-connection is the
    // second entry.
    ASSERT_EQ(pipe->caller.done.size(), 2u);
    EXPECT_EQ(pipe->caller.done[1].reason, "session_ended");
}

// Outside a poll too (a unit arrives, the peer closes, the call frees the tunnel), any callback
// of a virtual endpoint may free the tunnel or close a sibling: nothing is touched after it is
// gone (the sanitizers watch), every endpoint hears v_closed once, and every opened
// sub-connection is reported once.
TEST_F(PairTest, VirtualCallbacksMayFreeTheTunnelAnywhere)
{
    enum When { ON_WRITE, ON_SHUTDOWN, ON_CLOSED_BY_PEER, ON_CLOSED_IN_FREE };
    struct Freer : MemEndpoint {
        // Points at the owner's pointer, not at the tunnel, so both endpoints see at once that the
        // tunnel has been given up.
        qix_tunnel **t = nullptr;
        When when = ON_WRITE;
        uint32_t sibling = 0;
        qix_tunnel *t0 = nullptr; // the tunnel, for calls after the owner dropped its pointer
        static void free_tunnel(Freer *f)
        {
            // The owner's pointer is cleared before the free, because the free calls v_closed on
            // the endpoints. They test the same pointer, and a value still set there could start a
            // second free from inside the first.
            qix_tunnel *t = *f->t;
            *f->t = nullptr; // the owner drops its pointer, as the call would
            qix_tunnel_free(t);
        }
        static int v_write(void *ctx, const uint8_t *data, size_t len)
        {
            auto *f = static_cast<Freer *>(ctx);
            int n = MemEndpoint::v_write(ctx, data, len);
            if (f->when == ON_WRITE && *f->t)
                free_tunnel(f);
            return n;
        }
        static void v_shutdown(void *ctx)
        {
            auto *f = static_cast<Freer *>(ctx);
            MemEndpoint::v_shutdown(ctx);
            if (f->when == ON_SHUTDOWN && *f->t)
                free_tunnel(f);
        }
        static void v_closed(void *ctx, int abort)
        {
            auto *f = static_cast<Freer *>(ctx);
            MemEndpoint::v_closed(ctx, abort);
            if (f->when == ON_CLOSED_BY_PEER && *f->t)
                free_tunnel(f);
            // Runs inside qix_tunnel_free, when the owner's pointer is already null, so it goes
            // through t0. Only the actor has a sibling id set; the other endpoint keeps 0 and does
            // nothing here.
            if (f->when == ON_CLOSED_IN_FREE && f->sibling) {
                qix_tunnel_vclose(f->t0, f->sibling, 0); // the engine closes its other one
                qix_tunnel_free(f->t0);                  // and frees again
            }
        }
    };
    const qix_tunnel_vops ops = {MemEndpoint::v_read, Freer::v_write, MemEndpoint::v_ready, Freer::v_shutdown,
                                 Freer::v_closed};
    const uint8_t reply[] = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (When when : {ON_WRITE, ON_SHUTDOWN, ON_CLOSED_BY_PEER, ON_CLOSED_IN_FREE}) {
        SCOPED_TRACE(when);
        // Every case destroys its tunnel, so each gets a new pipe with its own done list.
        TunPipe p(loop, nullptr);
        p.start();
        p.set_hold(true); // the test plays the far side
        qix_tunnel *t = p.caller.tun;
        Freer f[2];
        int ids[2];
        for (int i = 0; i < 2; i++) {
            f[i].t = &p.caller.tun;
            f[i].t0 = t;
            f[i].out_end = false;
            ids[i] = qix_tunnel_open_v(t, &ops, &f[i], "10.0.0.1", 80);
            ASSERT_GT(ids[i], 0);
            // Builds a unit of 16 bytes, the id in little-endian order followed by the 12 reply
            // bytes. After it the sub-connection must be open, which the cases below need before
            // they can deliver data, an end or a close.
            std::vector<uint8_t> u(4);
            store32_le(u.data(), (uint32_t)ids[i]);
            u.insert(u.end(), reply, reply + sizeof reply);
            ASSERT_EQ(qix_tunnel_input_data(t, u.data(), u.size()), 0);
            ASSERT_EQ(sub_find(t, (uint32_t)ids[i])->state, QIX_SUB_OPEN);
        }
        // The actor: the first to be freed when the whole tunnel goes (the newest), else the
        // one the unit is for.
        int actor = when == ON_CLOSED_IN_FREE ? 1 : 0;
        f[actor].when = when;
        f[actor].sibling = (uint32_t)ids[1 - actor];
        uint8_t unit[7] = {0, 0, 0, 0, 'x', 'y', 'z'};
        store32_le(unit, (uint32_t)ids[0]);
        switch (when) {
        case ON_WRITE:
            // The result -1 tells the caller that the tunnel went away during the call. The local
            // t is stale from here on and is not used again.
            EXPECT_EQ(qix_tunnel_input_data(t, unit, sizeof unit), -1);
            break;
        case ON_SHUTDOWN:
            // Only the 4 id bytes are passed. A unit without payload is the peer's end of stream
            // and leads to v_shutdown instead of v_write.
            EXPECT_EQ(qix_tunnel_input_data(t, unit, 4), -1);
            break;
        case ON_CLOSED_BY_PEER: {
            uint8_t close[8] = {QIX_TUN_CTRL_CLOSE, 5, 0, 0, 0, 0, 0, 1};
            store32_le(close + 3, (uint32_t)ids[0]);
            EXPECT_EQ(qix_tunnel_input_ctrl(t, close, sizeof close), -1);
            break;
        }
        case ON_CLOSED_IN_FREE:
            p.caller.tun = nullptr;
            qix_tunnel_free(t);
            break;
        }
        EXPECT_EQ(p.caller.tun, nullptr);
        EXPECT_EQ(f[actor].closed, 1);
        // In the first three cases the free closes both endpoints, so each hears v_closed once. In
        // the last one the actor has closed its sibling itself, and an endpoint closed from its
        // own side is not called back.
        EXPECT_EQ(f[1 - actor].closed, when == ON_CLOSED_IN_FREE ? 0 : 1) << "no v_closed after its own close";
        ASSERT_EQ(p.caller.done.size(), 2u);
        EXPECT_NE(p.caller.done[0].id, p.caller.done[1].id);
    }
}

// An endpoint that says it is ready both ways but takes and gives nothing (a stack whose queue
// is full though its buffer has room): the poll stops after a round without progress instead of
// spinning the loop, and the endpoint's own kick resumes it.
TEST_F(PairTest, VirtualPollStopsWithoutProgress)
{
    struct Stuck : MemEndpoint {
        int calls = 0;
        void tick()
        {
            // A safety stop for the test itself. At call 1000 the endpoint accepts the 3 queued
            // bytes and ends its stream, so a spinning poll runs out of work and the call count
            // check can fail instead of the test hanging.
            if (++calls == 1000) { // a spinning poll would never leave its loop pass: end it here
                room = 3;
                out_end = true;
            }
        }
        static int v_read(void *ctx, uint8_t *buf, size_t max)
        {
            static_cast<Stuck *>(ctx)->tick();
            return MemEndpoint::v_read(ctx, buf, max);
        }
        static int v_write(void *ctx, const uint8_t *data, size_t len)
        {
            static_cast<Stuck *>(ctx)->tick();
            return MemEndpoint::v_write(ctx, data, len);
        }
        static int v_ready(void *) { return 3; }
    };
    const qix_tunnel_vops ops = {Stuck::v_read, Stuck::v_write, Stuck::v_ready, MemEndpoint::v_shutdown,
                                 MemEndpoint::v_closed};
    pipe->set_hold(true); // the test plays the far side
    Stuck m;
    m.out_end = false;
    m.room = 0;
    int id = qix_tunnel_open_v(pipe->caller.tun, &ops, &m, "10.0.0.1", 80);
    ASSERT_GT(id, 0);
    // The unit is 19 bytes long: 4 for the id, filled in below, 12 of reply and 3 of data. The
    // data behind the reply goes straight to the endpoint, which has no room, so exactly 3 bytes
    // stay queued.
    const uint8_t reply_and_data[] = {0, 0, 0, 0, 5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
    std::vector<uint8_t> u(reply_and_data, reply_and_data + sizeof reply_and_data);
    store32_le(u.data(), (uint32_t)id);
    ASSERT_EQ(qix_tunnel_input_data(pipe->caller.tun, u.data(), u.size()), 0);
    run_passes(100);
    EXPECT_LE(m.calls, 4) << "a handful of tries, not a poll of 64 rounds on every pass";
    ASSERT_NE(caller_sub((uint32_t)id), nullptr);
    EXPECT_EQ(caller_sub((uint32_t)id)->wq_len, 3u);

    // Both directions become possible before the single kick, so one kick has to deliver the
    // queued bytes and also pick up the new one.
    m.room = 100;
    m.out = {'z'};
    qix_tunnel_vkick(pipe->caller.tun, (uint32_t)id);
    run_passes(5);
    EXPECT_EQ(std::string(m.in.begin(), m.in.end()), "abc");
    EXPECT_EQ(pipe->caller.tun->bytes_up, 1u) << "the byte the endpoint now gives went out";
    qix_tunnel_vclose(pipe->caller.tun, (uint32_t)id, 1); // before the endpoint goes
}

} // namespace
} // namespace pair_test
} // namespace qixtest
