// The UDP forwarder on its own: two forwarders (caller and device) joined by a queue that plays
// the relay path, loopback UDP services as targets and clients, and the fake clock for idling.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <netdb.h>
#include <string>
#include <vector>

#include "logcapture.h"
#include "node/udp/udpf_internal.h"
#include "platform/bytes.h"
#include "platform/resolve.h"
#include "testutil.h"
#include "tunnel/policy.h"
#include "udp_fixture.h"

namespace udpf_test {

namespace {

using udptest::Socket;

// One control unit as an End sent it, decoded from its bytes: the kind in byte 0, the flow id
// little-endian in bytes 1 to 4, and a reason in byte 5 when the unit has one.
struct Unit {
    uint8_t kind;
    uint32_t id;
    uint8_t reason;
};

// One side of the pair and everything its forwarder did. The address of an End is handed to the
// forwarder as its qix_call, so the callbacks below find their way back to the right side. frames
// and units keep the full record for the checks, while wire is emptied as it is delivered.
struct End {
    qix_udpf *f = nullptr;
    std::vector<std::string> frames; // sent
    std::vector<Unit> units;         // sent
    // Frames and units share one queue so that they reach the peer in the order they were sent;
    // two queues could let a close overtake the frame before it.
    std::deque<std::pair<bool, std::string>> wire; // (frame?, bytes) towards the peer
    // What io_backlog reports to the forwarder; a test raises it to act out a relay that cannot
    // keep up.
    size_t backlog = 0;
    int allowed = 1;
    std::vector<std::pair<int, int>> answers; // (listening socket, reason) of u_answer

    // Filters the sent units down to the closes, in sending order. The result is a fresh copy, so
    // clearing units starts the count again.
    std::vector<Unit> closes() const
    {
        std::vector<Unit> out;
        for (const auto &u : units)
            if (u.kind == QIX_UDPF_CLOSE)
                out.push_back(u);
        return out;
    }
    // The id is the first four bytes of a frame, little-endian. At least one frame must have been
    // sent, since back() on an empty vector is undefined.
    uint32_t last_id() const { return load32_le(reinterpret_cast<const uint8_t *>(frames.back().data())); }
};

// Reverses the cast done in make(). The pointer is never a real qix_call here, so it may only be
// used through this function.
End *end_of(qix_call *c) { return reinterpret_cast<End *>(c); }

// Records a unit twice, decoded for the checks and raw for the peer. It reads bytes 0 to 4 without
// looking at n, so a unit must have at least five bytes; one of exactly five gets reason 0, one of
// six takes u[5].
int io_unit(qix_call *c, const uint8_t *u, size_t n)
{
    end_of(c)->units.push_back({u[0], load32_le(u + 1), n > 5 ? u[5] : (uint8_t)0});
    end_of(c)->wire.emplace_back(false, std::string(reinterpret_cast<const char *>(u), n));
    return 0;
}
// Copies the frame into both lists, since p belongs to the forwarder and delivery happens later,
// in deliver(). Returning 0 reports the write as done.
int io_write(qix_call *c, const uint8_t *p, size_t n)
{
    end_of(c)->frames.emplace_back(reinterpret_cast<const char *>(p), n);
    end_of(c)->wire.emplace_back(true, std::string(reinterpret_cast<const char *>(p), n));
    return 0;
}
size_t io_backlog(qix_call *c) { return end_of(c)->backlog; }
int io_allowed(qix_call *c) { return end_of(c)->allowed; }
void io_answer(qix_call *c, int fd, int reason) { end_of(c)->answers.emplace_back(fd, reason); }
// The initialisers are positional, so their order must follow the fields of udp_io. The fourth
// callback is left null.
const udp_io test_io = {io_unit, io_write, io_backlog, nullptr, io_allowed, io_answer};

// Points into the string, which must outlive the use. A temporary such as bytes(std::string("1"))
// in an argument list lasts until that call has returned, and no longer.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Two forwarders on one loop, with no network between them: what one End writes waits in its wire
// until pass() feeds it to the other. Datagrams to and from real loopback sockets move only while
// the loop turns, so a test has to keep passing until its condition holds.
class UdpfPair : public ::testing::Test {
  public:
    void SetUp() override
    {
        qix_sys_init();
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        // policy is a plain member without an initialiser, so it has to be zeroed before the first
        // rule is added.
        memset(&policy, 0, sizeof policy);
        // The rule names no port, which lets the tests reach echo services on whatever ephemeral
        // port they were given.
        ASSERT_EQ(qix_policy_add_udp(&policy, "127.0.0.1"), 0);
        make(nullptr);
    }
    // Replaces both forwarders, so flows, counters and statistics start again. The records in the
    // two Ends (frames, units, answers, wire) are left as they are, and a test that calls this
    // again clears the ones it counts. Only the device gets a policy, as it decides which targets
    // may be reached.
    void make(qix_policy *device_policy_override)
    {
        qix_udpf_free(caller.f);
        qix_udpf_free(device.f);
        caller.f = qix_udpf_new(loop, nullptr, 1, nullptr, &test_io, reinterpret_cast<qix_call *>(&caller));
        device.f = qix_udpf_new(loop, nullptr, 0, device_policy_override ? device_policy_override : &policy,
                                &test_io, reinterpret_cast<qix_call *>(&device));
    }
    void TearDown() override
    {
        // The forwarders go before the loop they were created on. Sockets declared in a test body
        // are already gone by then, so they too leave a loop that still exists.
        qix_udpf_free(caller.f);
        qix_udpf_free(device.f);
        qix_loop_free(loop);
    }

    // Hands over everything queued, including what is appended to the same queue meanwhile. Each
    // entry is copied out before the pop, so the bytes stay valid while the receiver works on
    // them.
    static void deliver(End &from, End &to)
    {
        while (!from.wire.empty()) {
            auto [frame, b] = from.wire.front();
            from.wire.pop_front();
            if (frame)
                qix_udpf_ws_input(to.f, bytes(b), b.size());
            else
                qix_udpf_unit_input(to.f, bytes(b), b.size());
        }
    }
    // The caller's side goes first, so a refusal the device makes at once is back at the caller
    // within the same pass. What the loop then reads from sockets, such as an echo's answer,
    // crosses the wire in the next pass.
    void pass()
    {
        deliver(caller, device);
        deliver(device, caller);
        qix_loop_once(loop, 1);
    }
    // done may consume what it looks at: it is asked once per pass.
    template <class F> bool run_until(F done, int max = 20000)
    {
        // The condition is checked before each pass, so one that already holds costs no pass.
        // After max passes the answer is false, without another look.
        for (int i = 0; i < max; i++) {
            if (done())
                return true;
            pass();
        }
        return false;
    }

    // A datagram of a client on the caller's side towards host:port on the device's side.
    int send(int listener, uint16_t client_port, const char *host, uint16_t port, const std::string &d)
    {
        // The source address is made from the port alone, so a client needs no socket of its own.
        // A different client_port means a different client, and with that a flow of its own.
        sockaddr_in src = udptest::lo(client_port);
        return qix_udpf_send(caller.f, listener, reinterpret_cast<sockaddr *>(&src), sizeof src, host, port,
                             bytes(d), d.size());
    }

    qix_loop *loop = nullptr;
    qix_policy policy;
    End caller, device;
};

// ---- frames -------------------------------------------------------------------------------------

std::string frame(uint32_t id, uint8_t flags, const std::string &rest)
{
    // Five header bytes, the id little-endian and then the flags, followed by rest as it stands.
    // frame(1, 0, "abc") gives 01 00 00 00 00 and the three letters, eight bytes in all.
    std::string f(5, '\0');
    store32_le(reinterpret_cast<uint8_t *>(f.data()), id);
    f[4] = (char)flags;
    return f + rest;
}

// Covers both sides of each boundary: header, host length, port, map id, flags and the size limit.
// The payload is what remains after the header and the target or map id; in the "target" case the
// length byte, "a.b" and two port bytes are taken off, leaving only "q".
TEST(UdpfFrame, ParseTable)
{
    // The lengths are given explicitly because the literals contain zero bytes, at which a plain C
    // string would end. Both numbers are little-endian: 35 00 is port 53, 07 00 00 00 is map id 7.
    const std::string port53("\x35\x00", 2), map7("\x07\x00\x00\x00", 4);
    struct Case {
        const char *name;
        std::string bytes;
        int result;
        size_t payload;
    } cases[] = {
        {"four bytes", std::string(4, '\1'), -1, 0},
        {"header only", frame(1, 0, ""), 0, 0},
        {"plain datagram", frame(1, 0, "abc"), 0, 3},
        {"target", frame(1, 1, std::string("\x03", 1) + "a.b" + port53 + "q"), 0, 1},
        {"target with host length 0", frame(1, 1, std::string("\x00", 1) + port53), -1, 0},
        {"target with a NUL in the host", frame(1, 1, std::string("\x03" "a\0b", 4) + port53), -1, 0},
        {"target host cut short", frame(1, 1, std::string("\x05", 1) + "abc"), -1, 0},
        {"target without its port", frame(1, 1, std::string("\x03", 1) + "a.b" + "\x35"), -1, 0},
        {"map id", frame(2, 2, map7 + "xy"), 0, 2},
        {"map id cut short", frame(2, 2, "\x07\x00"), -1, 0},
        {"unknown flags", frame(1, 3, "abc"), -1, 0},
        {"largest datagram", frame(1, 0, std::string(QIX_UDPF_DGRAM_MAX, 'x')), 0, QIX_UDPF_DGRAM_MAX},
        {"datagram one byte too long", frame(1, 0, std::string(QIX_UDPF_DGRAM_MAX + 1, 'x')), -1, 0},
    };
    for (const auto &c : cases) {
        qix_udpf_frame fr;
        int r = qix_udpf_frame_parse(bytes(c.bytes), c.bytes.size(), &fr);
        EXPECT_EQ(r, c.result) << c.name;
        // The payload length is compared only for accepted frames; a refused one promises nothing
        // about the contents of fr.
        if (r == 0) {
            EXPECT_EQ(fr.len, c.payload) << c.name;
        }
    }
    qix_udpf_frame fr;
    std::string t = frame(9, 1, std::string("\x09", 1) + "127.0.0.1" + port53);
    ASSERT_EQ(qix_udpf_frame_parse(bytes(t), t.size(), &fr), 0);
    EXPECT_STREQ(fr.host, "127.0.0.1");
    EXPECT_EQ(fr.port, 53);
    std::string m = frame(4, 2, map7);
    ASSERT_EQ(qix_udpf_frame_parse(bytes(m), m.size(), &fr), 0);
    EXPECT_EQ(fr.map_id, 7u);
}

// ---- flows ----------------------------------------------------------------------------------------

TEST_F(UdpfPair, EchoThroughAFlowConfirmedAfterItsFirstFrame)
{
    Socket echo(loop, udptest::echo());
    // Plays the forward's listening socket: whatever a client sends to it enters the caller's
    // forwarder, with the client's address as the flow's source.
    Socket fwd(loop, [&](Socket &s, const std::string &d, const sockaddr_in &from) {
        qix_udpf_send(caller.f, s.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from, "127.0.0.1",
                      echo.port, bytes(d), d.size());
    });
    uint16_t cport;
    int client = udptest::udp_bound(&cport);
    ASSERT_GE(client, 0);

    std::string got;
    for (const char *msg : {"ping", "pong"}) {
        ASSERT_GT(udptest::send_to(client, fwd.port, msg), 0);
        // recv_one takes the datagram off the socket, so the condition has to keep it in got; a
        // second read afterwards would find nothing.
        bool ok = run_until([&] { return !(got = udptest::recv_one(client)).empty(); });
        ASSERT_TRUE(ok) << msg;
        EXPECT_EQ(got, msg);
    }
    ASSERT_EQ(caller.frames.size(), 2u);
    EXPECT_EQ((uint8_t)caller.frames[0][4], QIX_UDPF_TARGET); // until the device confirmed
    EXPECT_EQ(caller.frames[1].size(), QIX_UDPF_HDR + 4);     // then a bare header
    EXPECT_EQ(load32_le(bytes(caller.frames[0])), load32_le(bytes(caller.frames[1]))); // one flow
    EXPECT_EQ(device.units.size(), 1u);
    EXPECT_EQ(device.units[0].kind, QIX_UDPF_CONFIRM);
    // The confirm is told to the call once, with the forward's socket.
    EXPECT_EQ(caller.answers, (std::vector<std::pair<int, int>>{{fwd.fd, 0}}));

    qix_udpf_stats st;
    qix_udpf_get_stats(caller.f, &st);
    EXPECT_EQ(st.flows, 1u);
    EXPECT_EQ(qix_udpf_flows_of(caller.f, fwd.fd, 0), 1); // the forward's, not another socket's
    EXPECT_EQ(qix_udpf_flows_of(caller.f, echo.fd, 0), 0);
    EXPECT_EQ(st.frames_out, 2u);
    EXPECT_EQ(st.frames_in, 2u);
    // Payload only, without the frame headers: "ping" and "pong", 4 + 4.
    EXPECT_EQ(st.bytes_in, 8u);
    close(client);
}

// on_deliver is a plain function that gets nothing but the key, so it reaches the test's vector
// through this pointer. It must be set before a virtual flow can receive an answer.
std::vector<std::string> *g_delivered;
void on_deliver(void *key, const uint8_t *d, size_t n)
{
    g_delivered->push_back(std::string(static_cast<const char *>(key)) + ":" +
                           std::string(reinterpret_cast<const char *>(d), n));
}

TEST_F(UdpfPair, VirtualFlowsAnswerThroughTheirCallbackAndAreForgottenByKey)
{
    Socket echo(loop, udptest::echo());
    std::vector<std::string> delivered;
    g_delivered = &delivered;
    char key_a[] = "a", key_b[] = "b";
    ASSERT_EQ(qix_udpf_send_v(caller.f, key_a, on_deliver, "127.0.0.1", echo.port, bytes(std::string("1")), 1), 0);
    ASSERT_EQ(qix_udpf_send_v(caller.f, key_b, on_deliver, "127.0.0.1", echo.port, bytes(std::string("2")), 1), 0);
    ASSERT_TRUE(run_until([&] { return delivered.size() == 2; }));
    // The two answers may arrive in either order, so they are sorted before the comparison.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{"a:1", "b:2"}));

    qix_udpf_forget_v(caller.f, key_a);
    // No pass lies between the call and this check: the close is sent while forgetting. The device
    // learns of it only in the passes below, which leave key b's flow on both sides.
    ASSERT_EQ(caller.closes().size(), 1u);
    EXPECT_EQ(caller.closes()[0].reason, QIX_UDPF_CLOSED);
    ASSERT_TRUE(run_until([&] { return device.f->nflows == 1; }));
    EXPECT_EQ(caller.f->nflows, 1u);
    EXPECT_EQ(qix_udpf_send_v(caller.f, nullptr, on_deliver, "127.0.0.1", 9, bytes(std::string("x")), 1), -1);
    g_delivered = nullptr;
}

// ---- refusals -------------------------------------------------------------------------------------

int lookup_none(const char *, const char *, const addrinfo *, addrinfo **, void *) { return EAI_NONAME; }
// Nothing to free, as lookup_none never produces a result.
void release_none(addrinfo *, void *) {}

TEST_F(UdpfPair, TheDeviceRefusesFlowsWithAReason)
{
    qix_resolve_fn none = {lookup_none, release_none, nullptr};
    // Makes every name lookup fail at once, so the unresolvable case does not depend on a real
    // name server.
    qix_resolve_set_fn(&none);
    qix_policy empty = {};
    qix_policy lan = {}; // --allow lan, and a UDP service published beside it
    ASSERT_EQ(qix_policy_add(&lan, "lan"), 0);
    // The published service is on port 53 while the cases ask for port 9, so the device has a UDP
    // rule for this address and must still refuse.
    ASSERT_EQ(qix_policy_add_udp(&lan, "127.0.0.1:53"), 0);
    struct Case {
        const char *name;
        const char *host;
        int allowed;
        qix_policy *device_policy; // null: the fixture's
        uint8_t reason;
        const char *log;
        const char *device_log; // the device's line, which says how to publish the target
    } cases[] = {
        {"target not published", "127.0.0.2", 1, nullptr, QIX_UDPF_REFUSED,
         "udp: 127.0.0.2:9: not a published udp resource, refused on the other side",
         "udp: 127.0.0.2:9: refused: not a published udp resource; qix resource add udp "
         "127.0.0.2:9 NAME publishes it"},
        {"in --allow lan, which is TCP", "127.0.0.1", 1, &lan, QIX_UDPF_REFUSED,
         "udp: 127.0.0.1:9: not a published udp resource, refused on the other side",
         "udp: 127.0.0.1:9: refused: not a published udp resource (--allow publishes TCP only); "
         "qix resource add udp 127.0.0.1:9 NAME publishes it"},
        {"UDP not allowed on the call", "127.0.0.1", 0, nullptr, QIX_UDPF_REFUSED, nullptr, nullptr},
        {"no udp rules at all", "127.0.0.1", 1, &empty, QIX_UDPF_REFUSED, nullptr, nullptr},
        {"name does not resolve", "nowhere.invalid", 1, nullptr, QIX_UDPF_TARGET_FAILED,
         "udp: nowhere.invalid:9: failed on the other side", nullptr},
    };
    for (const auto &c : cases) {
        // A capture for each case, so that a line logged by an earlier case is not counted again.
        qixtest::LogCapture logs;
        make(c.device_policy);
        // make() keeps the old records, and the checks below expect exactly one close and one
        // answer for this case.
        caller.units.clear();
        caller.answers.clear();
        device.units.clear();
        device.allowed = c.allowed;
        // Sending succeeds even for a target that will be refused, since the caller does not judge
        // it. The refusal comes back as a close, which removes the flow that run_until waits for.
        ASSERT_EQ(send(100, 5000, c.host, 9, "x"), 0) << c.name;
        ASSERT_TRUE(run_until([&] { return caller.f->nflows == 0; })) << c.name;
        ASSERT_EQ(device.closes().size(), 1u) << c.name;
        EXPECT_EQ(device.closes()[0].reason, c.reason) << c.name;
        EXPECT_EQ(device.f->nflows, 0u) << c.name;
        qix_udpf_stats st;
        qix_udpf_get_stats(caller.f, &st);
        EXPECT_EQ(st.refusals, 1u) << c.name;
        EXPECT_EQ(caller.answers, (std::vector<std::pair<int, int>>{{100, c.reason}})) << c.name;
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1) << c.name;
        }
        if (c.device_log) {
            EXPECT_EQ(logs.count(c.device_log), 1) << c.name;
        }
    }
    qix_resolve_set_fn(nullptr);
}

TEST_F(UdpfPair, UnknownAndStaleIdsAreClosedNotOpened)
{
    Socket echo(loop, udptest::echo());
    ASSERT_EQ(send(100, 5000, "127.0.0.1", echo.port, "x"), 0);
    // Waits for the device's unit as well as the datagram, so that the flow is settled on both
    // sides before it is closed.
    ASSERT_TRUE(run_until([&] { return echo.received == 1 && !device.units.empty(); }));
    uint32_t id = caller.last_id();
    std::string first = caller.frames.back(); // carries the target
    // Ends the flows of listener 100, here the only one, and sends the close that makes the device
    // drop its half.
    qix_udpf_forget_fd(caller.f, 100);
    ASSERT_TRUE(run_until([&] { return device.f->nflows == 0; }));

    // The caller's ids are odd and the device's even. With id 1 from the first flow, the cases use
    // 1 again, then 2, 3 and 5. Each parses as a frame, so the device answers with a close rather
    // than staying silent. substr(5) cuts the header off and keeps target and payload.
    struct Case {
        const char *name;
        std::string frame;
    } cases[] = {
        {"a late frame of a flow closed here", first},
        {"an id of the device's own parity", frame(2, 1, first.substr(5))},
        {"a target with port 0", frame(id + 2, 1, std::string("\x09", 1) + "127.0.0.1" + std::string(2, '\0'))},
        {"a new id without a target", frame(id + 4, 0, "x")},
    };
    for (const auto &c : cases) {
        device.units.clear();
        qix_udpf_ws_input(device.f, bytes(c.frame), c.frame.size());
        ASSERT_EQ(device.closes().size(), 1u) << c.name;
        EXPECT_EQ(device.closes()[0].reason, QIX_UDPF_CLOSED) << c.name;
        EXPECT_EQ(device.f->nflows, 0u) << c.name;
    }
    device.units.clear();
    std::string bad = frame(id + 6, 1, std::string("\x00", 1));
    qix_udpf_ws_input(device.f, bytes(bad), bad.size()); // malformed: ignored without a word
    EXPECT_TRUE(device.units.empty());
    // Still the one datagram from the start: none of the frames above got through to the service.
    EXPECT_EQ(echo.received, 1);
}

// ---- limits ---------------------------------------------------------------------------------------

class UdpfLimits : public UdpfPair {
  public:
    // A flow from each port on a listener, one millisecond apart.
    void fill(int listener, uint16_t first_port, int n)
    {
        for (int i = 0; i < n; i++) {
            // Moving the clock before each send gives every flow its own time of last activity, so
            // which one is the oldest is never a tie.
            clock.advance(1);
            ASSERT_EQ(send(listener, (uint16_t)(first_port + i), "127.0.0.1", 9, "x"), 0);
        }
    }
    // Searches the caller's source chains for the flow of one client on one listener, and returns
    // 0 when there is none. The address is compared as raw bytes, which works because lo() zeroes
    // the whole structure, padding included.
    uint32_t id_of(int listener, uint16_t port)
    {
        sockaddr_in a = udptest::lo(port);
        sockaddr_storage ss = {};
        memcpy(&ss, &a, sizeof a);
        for (auto *head : caller.f->by_src)
            for (udpf_flow *fl = head; fl; fl = fl->src_next)
                if (fl->fd == listener && memcmp(&fl->src, &ss, sizeof a) == 0)
                    return fl->id;
        return 0;
    }
    // A member, so it exists before SetUp creates the loop and the forwarders, and outlives
    // TearDown.
    qixtest::FakeClock clock;
};

// Nothing is passed to the device here, so only the caller's own table is at work and each close
// comes from making room.
TEST_F(UdpfLimits, TheLeastRecentlyActiveClientGivesWayPerListenerAndOverall)
{
    fill(100, 1000, QIX_UDPF_FLOWS_PER_LISTENER);
    uint32_t oldest = id_of(100, 1000), second = id_of(100, 1001), third = id_of(100, 1002);
    clock.advance(1);
    ASSERT_EQ(send(100, 1001, "127.0.0.1", 9, "again"), 0); // the second becomes recent
    ASSERT_EQ(send(100, 1001, "127.0.0.1", 9, "again"), 0);
    EXPECT_EQ(caller.f->nflows, 256u);
    EXPECT_TRUE(caller.closes().empty());

    // Port 1000 is now the least recent, and 1001 has just been refreshed, so the next in line is
    // 1002. The two newcomers therefore push out the first and the third client.
    fill(100, 2000, 2); // the 257th and 258th clients of the listener
    ASSERT_EQ(caller.closes().size(), 2u);
    EXPECT_EQ(caller.closes()[0].id, oldest);
    EXPECT_EQ(caller.closes()[1].id, third);
    EXPECT_NE(id_of(100, 1001), 0u);
    // The same id as before shows that the flow was kept, not closed and opened again.
    EXPECT_EQ(id_of(100, 1001), second);
    EXPECT_EQ(caller.f->nflows, 256u);

    // With listener 100 these make 4 * 256 = 1024 flows. Each listener is exactly full, so nobody
    // has to give way yet.
    fill(101, 1000, 256);
    fill(102, 1000, 256);
    fill(103, 1000, 256);
    EXPECT_EQ(caller.f->nflows, 1024u);
    EXPECT_EQ(caller.closes().size(), 2u);
    // On listener 100, 1000 and 1002 are gone and 1001 was refreshed, which leaves 1003 as the
    // oldest.
    uint32_t overall_oldest = id_of(100, 1003);
    fill(104, 1000, 1); // a new listener: the oldest flow of all gives way
    ASSERT_EQ(caller.closes().size(), 3u);
    EXPECT_EQ(caller.closes()[2].id, overall_oldest);
    EXPECT_EQ(caller.f->nflows, 1024u);
    for (const auto &u : caller.closes())
        EXPECT_EQ(u.reason, QIX_UDPF_CLOSED);
}

TEST_F(UdpfLimits, IdsWrapPastLiveFlows)
{
    fill(100, 1000, 2);
    EXPECT_EQ(id_of(100, 1000), 1u);
    EXPECT_EQ(id_of(100, 1001), 3u);
    // A flow's id is twice the counter minus 1: 1 gives 1, 2 gives 3. Setting the counter just
    // below its maximum reaches the wrap without opening all the flows in between. The next flow
    // takes the maximum; after that 1 and 2 lead to live ids, so 3 is used, giving id 5.
    caller.f->counter = QIX_UDPF_COUNTER_MAX - 1;
    fill(100, 1002, 3);
    EXPECT_EQ(id_of(100, 1002), 2 * QIX_UDPF_COUNTER_MAX - 1); // the last id before the wrap
    EXPECT_EQ(id_of(100, 1003), 5u); // 1 and 3 are still in use
    EXPECT_EQ(id_of(100, 1004), 7u);
    EXPECT_EQ(id_of(100, 1000), 1u); // the long-lived flow keeps its id
}

TEST_F(UdpfLimits, FlowsEndAfterSixtySecondsWithoutTraffic)
{
    Socket echo(loop, udptest::echo());
    ASSERT_EQ(send(100, 5000, "127.0.0.1", echo.port, "x"), 0);
    ASSERT_TRUE(run_until([&] { return echo.received == 1; }));
    // A condition that never holds just runs 20 passes. The fake clock stands still meanwhile, so
    // they add no idle time.
    run_until([&] { return false; }, 20); // the answer comes back (activity on both sides)
    EXPECT_EQ(caller.f->nflows, 1u);
    EXPECT_EQ(device.f->nflows, 1u);
    // Stops one step short of the limit. If it is 60000 ms, t runs from 0 to 50000, which is 11
    // steps or 55 seconds, and the flows must still be there. The next 5 seconds complete the
    // limit.
    for (int64_t t = 0; t < QIX_UDPF_IDLE_MS - 5000; t += 5000) {
        clock.advance(5000);
        pass();
    }
    EXPECT_EQ(caller.f->nflows, 1u);
    EXPECT_EQ(device.f->nflows, 1u);
    clock.advance(5000);
    pass();
    pass();
    EXPECT_EQ(caller.f->nflows, 0u);
    EXPECT_EQ(device.f->nflows, 0u);
    ASSERT_FALSE(caller.closes().empty());
    EXPECT_EQ(caller.closes()[0].reason, QIX_UDPF_CLOSED);
    EXPECT_EQ(caller.f->idle_t, nullptr); // no sweep without flows
}

TEST_F(UdpfPair, ARelayWithAFullBacklogDropsDatagrams)
{
    caller.backlog = QIX_UDPF_WS_BACKLOG_MAX;
    EXPECT_EQ(send(100, 5000, "127.0.0.1", 9, "x"), 0);
    // A backlog equal to the maximum still lets the datagram through; one byte more drops it.
    // Either way the flow exists already, so only the backlog decides.
    caller.backlog = QIX_UDPF_WS_BACKLOG_MAX + 1;
    EXPECT_EQ(send(100, 5000, "127.0.0.1", 9, "x"), -1);
    std::string big(QIX_UDPF_DGRAM_MAX + 1, 'x');
    // Back to no backlog, so that the size alone is the reason for this drop.
    caller.backlog = 0;
    EXPECT_EQ(send(100, 5000, "127.0.0.1", 9, big), -1);
    qix_udpf_stats st;
    qix_udpf_get_stats(caller.f, &st);
    EXPECT_EQ(st.frames_out, 1u);
    EXPECT_EQ(st.drops, 2u);
    EXPECT_EQ(caller.frames.size(), 1u);
}

// ---- reverse maps ---------------------------------------------------------------------------------

TEST_F(UdpfPair, DeviceListenersReachOnlyRegisteredMapsOnTheCaller)
{
    qixtest::LogCapture logs;
    Socket echo(loop, udptest::echo()); // a service beside the caller
    Socket listener(loop, [&](Socket &s, const std::string &d, const sockaddr_in &from) {
        qix_udpf_send_rev(device.f, s.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from, 7, bytes(d),
                          d.size());
    });
    uint16_t cport;
    int client = udptest::udp_bound(&cport); // a client on the device's side
    ASSERT_GE(client, 0);

    // Map 7 is not registered yet. This datagram is lost rather than held back, which is why
    // "hello" is the first thing the client receives later.
    ASSERT_GT(udptest::send_to(client, listener.port, "early"), 0);
    // Waiting for the device to drop its flow as well makes "hello" open a new one instead of
    // using the refused one.
    ASSERT_TRUE(run_until([&] { return !caller.closes().empty() && device.f->nflows == 0; }));
    EXPECT_EQ(caller.closes()[0].reason, QIX_UDPF_REFUSED);
    EXPECT_EQ(logs.count("udp: reverse mapping 7: not a mapping there, refused on the caller's side"), 1);

    ASSERT_EQ(qix_udpf_rev_add(caller.f, 7, "127.0.0.1", echo.port), 0);
    std::string got;
    ASSERT_GT(udptest::send_to(client, listener.port, "hello"), 0);
    ASSERT_TRUE(run_until([&] { return !(got = udptest::recv_one(client)).empty(); }));
    EXPECT_EQ(got, "hello");
    // The device names only a map id. The host and port come from the caller's own registration,
    // so the device cannot choose a target there.
    EXPECT_EQ((uint8_t)device.frames.back()[4], QIX_UDPF_MAP);

    // Removes the earlier refusal from the record, so the one close counted below is from deleting
    // the map.
    caller.units.clear();
    qix_udpf_rev_del(caller.f, 7); // its flows end with it
    ASSERT_EQ(caller.closes().size(), 1u);
    EXPECT_EQ(caller.f->nflows, 0u);
    ASSERT_TRUE(run_until([&] { return device.f->nflows == 0; }));
    EXPECT_EQ(qix_udpf_rev_add(device.f, 7, "127.0.0.1", 9), -1); // the device keeps none
    close(client);
}

// Two mappings on the caller: each device listener's datagrams reach the service of its own map
// id, and an id the caller never registered is refused there.
TEST_F(UdpfPair, ReverseMappingsAreFoundByTheirMapId)
{
    qixtest::LogCapture logs;
    // Makes a service that puts its tag in front of each answer, so the reply itself shows which
    // mapping the datagram took.
    auto tagged = [](const char *tag) {
        return [tag](Socket &s, const std::string &d, const sockaddr_in &from) {
            std::string r = std::string(tag) + d;
            sendto(s.fd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
        };
    };
    Socket svc_a(loop, tagged("A:")), svc_b(loop, tagged("B:")); // services beside the caller
    // map_id is captured by value, because the returned callback is used long after this call has
    // ended.
    auto listener_for = [&](uint32_t map_id) {
        return [this, map_id](Socket &s, const std::string &d, const sockaddr_in &from) {
            qix_udpf_send_rev(device.f, s.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from, map_id,
                              bytes(d), d.size());
        };
    };
    Socket l7(loop, listener_for(7)), l8(loop, listener_for(8)), l9(loop, listener_for(9));
    ASSERT_EQ(qix_udpf_rev_add(caller.f, 7, "127.0.0.1", svc_a.port), 0);
    ASSERT_EQ(qix_udpf_rev_add(caller.f, 8, "127.0.0.1", svc_b.port), 0);
    uint16_t cport;
    int client = udptest::udp_bound(&cport);
    ASSERT_GE(client, 0);
    struct Case {
        const Socket *listener;
        const char *want;
    } cases[] = {{&l8, "B:x8"}, {&l7, "A:x7"}, {&l8, "B:y8"}};
    for (const Case &c : cases) {
        // Drops the two-character tag to get what the client sends: "B:x8" means send "x8" through
        // l8 and expect service B to answer. l8 comes up twice with l7 in between, and still has
        // one flow when they are counted below.
        std::string sent = std::string(c.want).substr(2);
        ASSERT_GT(udptest::send_to(client, c.listener->port, sent), 0);
        std::string got;
        ASSERT_TRUE(run_until([&] { return !(got = udptest::recv_one(client)).empty(); })) << c.want;
        EXPECT_EQ(got, c.want);
    }
    // Each mapping's flows are its own: one client through each listener, counted by map id on
    // the caller and by listener on the device.
    EXPECT_EQ(qix_udpf_flows_of(caller.f, -1, 7), 1);
    EXPECT_EQ(qix_udpf_flows_of(caller.f, -1, 8), 1);
    EXPECT_EQ(qix_udpf_flows_of(device.f, l8.fd, 0), 1);
    EXPECT_EQ(qix_udpf_flows_of(device.f, l9.fd, 0), 0);
    ASSERT_GT(udptest::send_to(client, l9.port, "z9"), 0);
    ASSERT_TRUE(run_until([&] { return logs.count("udp: reverse mapping 9: not a mapping there, refused on the caller's side") == 1; }));
    EXPECT_TRUE(udptest::recv_one(client).empty());
    EXPECT_EQ(qix_udpf_flows_of(caller.f, -1, 9), 0);
    close(client);
}

} // namespace

} // namespace udpf_test
