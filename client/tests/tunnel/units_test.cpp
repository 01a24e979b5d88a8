// The unit protocol, with the test playing the peer: the hello exchange, control framing and
// its errors, the data-input rules for ids, FIN and windows, and the limits on opening.
#include "tunfix.h"

#include <fcntl.h>
#include <string>

#include "platform/bytes.h"

namespace qixtest {
namespace units_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A control unit is a type byte, a 16-bit little-endian length and the payload, so ctrl(4, {9}) is
// 4, 1, 0, 9. The length is cut to 16 bits: a payload above 65535 bytes would get a header that no
// longer matches it.
Bytes ctrl(int type, const Bytes &payload)
{
    Bytes u = {(uint8_t)type, 0, 0};
    store16_le(u.data() + 1, (uint16_t)payload.size());
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

Bytes json(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Puts the 4-byte little-endian id in front of rest. With id 7 and {5, 0} this gives 7, 0, 0, 0,
// 5, 0, which is a whole data unit; with an empty rest it is a FIN. Credit and close payloads
// begin with the same id.
Bytes id_payload(uint32_t id, const Bytes &rest)
{
    Bytes p(4);
    store32_le(p.data(), id);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// The payload is 8 bytes, the id and then the byte count, so the whole unit is 11 bytes with its
// header. Callers that pass a literal 11 as the length rely on this.
Bytes credit(uint32_t id, uint32_t bytes)
{
    Bytes p(4);
    store32_le(p.data(), bytes);
    return ctrl(QIX_TUN_CTRL_CREDIT, id_payload(id, p));
}

// The payload of the last data unit a side wrote for id (empty when none).
Bytes last_data(const TunPipe::Side &side, uint32_t id)
{
    Bytes got;
    // Each match replaces the one before, so the last unit wins. A FIN has only the 4 id bytes and
    // leaves got empty, which looks the same as no unit at all.
    for (const TunPipe::Unit &u : side.out)
        if (!u.ctrl && u.bytes.size() >= 4 && load32_le(u.bytes.data()) == id)
            got.assign(u.bytes.begin() + 4, u.bytes.end());
    return got;
}

// Skips the 3 header bytes; only for control units, since a data unit starts with a 4-byte id
// instead.
std::string text_of(const TunPipe::Unit &u) { return std::string(u.bytes.begin() + 3, u.bytes.end()); }

// Compared byte for byte with what the tunnel writes, so a change in field order or spacing fails
// the test as well. The callee's hello lists socks, the caller's does not.
const char CALLEE_HELLO[] = "{\"v\":2,\"type\":\"hello\",\"data\":{\"init_window\":262144,\"max_sublinks\":128,\"socks\":[\"connect\"]}}";
const char CALLER_HELLO[] = "{\"v\":2,\"type\":\"hello\",\"data\":{\"init_window\":262144,\"max_sublinks\":128}}";

// A fresh pair whose units stay in the pipe until a test delivers or reads them.
struct RawTest : ::testing::Test {
    qix_loop *loop = nullptr;
    std::unique_ptr<TunPipe> pipe;
    void SetUp() override
    {
        loop = qix_loop_new();
        pipe = std::make_unique<TunPipe>(loop, nullptr);
        // Hold is set before any tunnel starts; otherwise a hello could reach the other side
        // before the test has looked at it.
        pipe->set_hold(true);
    }
    void TearDown() override
    {
        // The pipe and its tunnels were built on the loop, so they go first.
        pipe.reset();
        qix_loop_free(loop);
    }
    // Hands bytes straight to one tunnel as if the peer had sent them, past the pipe. The result
    // is the tunnel's own: 0 when it goes on, -1 once it is broken.
    int feed_ctrl(qix_tunnel *t, const Bytes &b) { return qix_tunnel_input_ctrl(t, b.data(), b.size()); }
    int feed_data(qix_tunnel *t, uint32_t id, const Bytes &payload)
    {
        Bytes u = id_payload(id, payload);
        return qix_tunnel_input_data(t, u.data(), u.size());
    }
    void release()
    {
        pipe->set_hold(false);
        pipe->deliver();
    }
};

TEST_F(RawTest, HelloExchangeEitherOrder)
{
    qix_tunnel_start(pipe->callee.tun);
    ASSERT_EQ(pipe->callee.out.size(), 1u);
    EXPECT_EQ(text_of(pipe->callee.out[0]), CALLEE_HELLO);
    release(); // the caller answers at once although it was not started
    // One delivery is enough for both sides: the callee's hello makes the caller send its own, and
    // that answer in turn makes the callee ready.
    EXPECT_EQ(pipe->caller.ready, 1);
    EXPECT_EQ(pipe->callee.ready, 1);
    EXPECT_TRUE(qix_tunnel_is_ready(pipe->caller.tun));
    qix_tunnel_start(pipe->caller.tun); // already sent: nothing more
    EXPECT_EQ(pipe->caller.ctrl_units, 1u);
    EXPECT_EQ(pipe->caller.ready, 1);

    // The other order: the caller's hello reaches a callee that has not started yet.
    TunPipe p2(loop, nullptr);
    p2.set_hold(true);
    qix_tunnel_start(p2.caller.tun);
    ASSERT_EQ(p2.caller.out.size(), 1u);
    EXPECT_EQ(text_of(p2.caller.out[0]), CALLER_HELLO);
    p2.set_hold(false);
    p2.deliver();
    // The two sides differ here. A caller answers a hello without having been started, while a
    // callee stays silent and not ready until qix_tunnel_start.
    EXPECT_EQ(p2.callee.ready, 0) << "not before the callee's own hello";
    EXPECT_EQ(p2.callee.ctrl_units, 0u);
    qix_tunnel_start(p2.callee.tun);
    // The caller's early hello was kept, so the callee is ready as soon as its own has gone out;
    // the caller need not repeat anything.
    EXPECT_EQ(p2.callee.ready, 1);
    p2.deliver();
    EXPECT_EQ(p2.caller.ready, 1);
}

TEST_F(RawTest, HelloFields)
{
    // The rows sit on both edges of the accepted ranges: a window of 4096 is taken and 4095 is
    // not, 4096 sub-connections are taken and 4097 or 0 are not. A value that is out of range, of
    // the wrong type or absent gives the default and does not break the tunnel, even when data is
    // no object.
    struct Case {
        const char *data;
        uint32_t window;
        int max_sublinks;
    } cases[] = {
        {"{\"init_window\":1048576,\"max_sublinks\":2}", 1048576, 2},
        {"{\"init_window\":4096,\"max_sublinks\":4096}", 4096, 4096},
        {"{\"init_window\":4095,\"max_sublinks\":4097}", QIX_TUN_INIT_WINDOW, QIX_TUN_MAX_SUBLINKS},
        {"{\"init_window\":16777217,\"max_sublinks\":0}", QIX_TUN_INIT_WINDOW, QIX_TUN_MAX_SUBLINKS},
        {"{\"init_window\":\"big\"}", QIX_TUN_INIT_WINDOW, QIX_TUN_MAX_SUBLINKS},
        {"{\"socks\":[\"connect\"]}", QIX_TUN_INIT_WINDOW, QIX_TUN_MAX_SUBLINKS}, // a caller's hello with it
        {"7", QIX_TUN_INIT_WINDOW, QIX_TUN_MAX_SUBLINKS},
    };
    for (const Case &c : cases) {
        TunPipe p(loop, nullptr);
        p.set_hold(true);
        qix_tunnel_start(p.callee.tun);
        std::string hello = std::string("{\"v\":2,\"type\":\"hello\",\"data\":") + c.data + "}";
        EXPECT_EQ(feed_ctrl(p.callee.tun, ctrl(1, json(hello))), 0) << c.data;
        EXPECT_EQ(p.callee.tun->peer_window, c.window) << c.data;
        EXPECT_EQ(p.callee.tun->peer_max_sublinks, c.max_sublinks) << c.data;
        EXPECT_EQ(p.callee.ready, 1);
        // Only one hello is allowed per tunnel. The same bytes that were accepted a line earlier
        // now break it.
        EXPECT_EQ(feed_ctrl(p.callee.tun, ctrl(1, json(hello))), -1) << "a second hello";
        EXPECT_EQ(p.callee.broken, "protocol error");
    }
}

TEST_F(RawTest, ControlFramingAndErrors)
{
    qix_tunnel_start(pipe->callee.tun);
    // A byte at a time: a message, an application unit, a skipped type, a hello.
    Bytes stream = ctrl(1, json("{\"v\":1,\"type\":\"resources\",\"data\":{}}"));
    for (const Bytes &u : {ctrl(QIX_TUN_UNIT_APP, {1, 2, 3}), ctrl(QIX_TUN_UNIT_UDP, {}), ctrl(9, {7, 7}),
                           ctrl(1, json(CALLER_HELLO))})
        stream.insert(stream.end(), u.begin(), u.end());
    // Single bytes make the tunnel keep a partial header or payload between calls. Every call must
    // return 0, also in the middle of a unit and across the type 9 unit, whose payload has to be
    // skipped in full or the next header would be read from the wrong place.
    for (uint8_t b : stream)
        ASSERT_EQ(qix_tunnel_input_ctrl(pipe->callee.tun, &b, 1), 0);
    // The hello is not among the controls: the tunnel uses it itself. The resources message came
    // before the peer's hello and was still passed on.
    EXPECT_EQ(pipe->callee.controls, std::vector<std::string>{"resources"});
    ASSERT_EQ(pipe->callee.app_units.size(), 2u);
    EXPECT_EQ(pipe->callee.app_units[0], (std::pair<int, Bytes>{QIX_TUN_UNIT_APP, {1, 2, 3}}));
    EXPECT_EQ(pipe->callee.app_units[1].first, QIX_TUN_UNIT_UDP);
    EXPECT_EQ(pipe->callee.ready, 1);

    // The oversized row is a bare header with length 0x4001, or 16385. Just 4 more bytes follow
    // it, so the refusal must come from the header and not after waiting for the payload. The
    // credit and close rows miss their exact sizes of 8 and 5 bytes by one, or name id 0.
    struct Case {
        const char *what;
        Bytes unit;
        const char *reason;
    } cases[] = {
        {"oversized", {1, 0x01, 0x40}, "oversized control unit"},
        {"not JSON", ctrl(1, json("{\"type\":")), "protocol error"},
        {"not an object", ctrl(1, json("[\"hello\"]")), "protocol error"},
        {"no type", ctrl(1, json("{\"v\":1}")), "protocol error"},
        {"type not a string", ctrl(1, json("{\"type\":1}")), "protocol error"},
        {"credit of 7 bytes", ctrl(2, {1, 0, 0, 0, 0, 1, 0}), "protocol error"},
        {"credit for id 0", credit(0, 100), "protocol error"},
        {"close of 6 bytes", ctrl(3, {1, 0, 0, 0, 1, 0}), "protocol error"},
        {"close for id 0", ctrl(3, {0, 0, 0, 0, 1}), "protocol error"},
    };
    for (const Case &c : cases) {
        TunPipe p(loop, nullptr);
        p.set_hold(true);
        qix_tunnel_start(p.callee.tun);
        // A good application unit follows the bad one in the same input. If the tunnel carried on
        // parsing after the error, that unit would show up in app_units.
        Bytes in = c.unit;
        Bytes after = ctrl(QIX_TUN_UNIT_APP, {9});
        in.insert(in.end(), after.begin(), after.end());
        EXPECT_EQ(feed_ctrl(p.callee.tun, in), -1) << c.what;
        EXPECT_EQ(p.callee.broken, c.reason) << c.what;
        EXPECT_TRUE(p.callee.app_units.empty()) << c.what << ": processing stops at the break";
        EXPECT_EQ(feed_ctrl(p.callee.tun, ctrl(QIX_TUN_UNIT_APP, {9})), -1) << "a broken tunnel takes nothing";
        EXPECT_EQ(feed_data(p.callee.tun, 1, {1}), -1);
    }

    // Credit and close before this side's hello went out.
    for (const Bytes &u : {credit(1, 100), ctrl(3, {1, 0, 0, 0, 1})}) {
        // This tunnel is never started. Both units are well formed and name id 1, so the missing
        // hello is the only thing left to break on.
        TunPipe p(loop, nullptr);
        EXPECT_EQ(feed_ctrl(p.callee.tun, u), -1);
        EXPECT_EQ(p.callee.broken, "protocol error");
    }
}

TEST_F(RawTest, DataUnitChecks)
{
    // Two kinds of fault with two reasons: a unit that cannot hold the 4-byte id or carries more
    // than 16384 bytes after it is a bad data message, while a well-sized unit that breaks the
    // rules for ids or for the hello is a protocol error.
    struct Case {
        const char *what;
        Bytes unit;
        bool start;
        const char *reason;
    } cases[] = {
        {"3 bytes", {1, 0, 0}, true, "bad data message"},
        {"payload above 16384", id_payload(1, Bytes(16385, 0)), true, "bad data message"},
        {"id 0", id_payload(0, {5}), true, "protocol error"},
        {"before this side's hello", id_payload(1, {5}), false, "protocol error"},
    };
    for (const Case &c : cases) {
        TunPipe p(loop, nullptr);
        p.set_hold(true);
        if (c.start)
            qix_tunnel_start(p.callee.tun);
        EXPECT_EQ(qix_tunnel_input_data(p.callee.tun, c.unit.data(), c.unit.size()), -1) << c.what;
        EXPECT_EQ(p.callee.broken, c.reason) << c.what;
    }
}

TEST_F(RawTest, PeerIdsOnTheCallee)
{
    qix_tunnel_start(pipe->callee.tun);
    qix_tunnel *t = pipe->callee.tun;
    // A SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). As the first
    // data for a new peer id it opens a sub-connection on the callee.
    const Bytes greeting = {5, 1, 0};
    EXPECT_EQ(feed_data(t, 1, {}), 0);
    EXPECT_EQ(qix_tunnel_count(t), 0) << "FIN for an unknown id is dropped";
    EXPECT_EQ(feed_data(t, 2, greeting), 0);
    EXPECT_EQ(qix_tunnel_count(t), 0) << "the callee's own parity is dropped";
    // The close has no sub-connection to end, yet it marks id 5 as used. Without that mark the
    // greeting on the next line would open it.
    EXPECT_EQ(feed_ctrl(t, ctrl(3, {5, 0, 0, 0, 1})), 0); // close for id 5, never seen
    EXPECT_EQ(feed_data(t, 5, greeting), 0);
    EXPECT_EQ(qix_tunnel_count(t), 0) << "data for an id the peer closed is late";
    size_t out_before = pipe->callee.out.size();
    EXPECT_EQ(feed_data(t, 7, greeting), 0);
    ASSERT_EQ(qix_tunnel_count(t), 1);
    qix_sub *s = sub_find(t, 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, QIX_SUB_REQUEST);
    ASSERT_EQ(pipe->callee.out.size(), out_before + 1);
    // The method reply {5, 0} behind id 7. The sub-connection now waits for the CONNECT request,
    // hence the request state.
    EXPECT_EQ(pipe->callee.out.back().bytes, (Bytes{7, 0, 0, 0, 5, 0}));

    // FIN before the request completed: the opener is told instead of waiting for ever.
    EXPECT_EQ(feed_data(t, 7, {}), 0);
    EXPECT_EQ(qix_tunnel_count(t), 0);
    EXPECT_EQ(pipe->callee.out.back().bytes, ctrl(3, {7, 0, 0, 0, QIX_TUN_CLOSE_PROTOCOL}));

    // 128 peer sub-connections at once, then a close for "out of resources".
    for (uint32_t id = 9; id < 9 + 2 * 128; id += 2)
        ASSERT_EQ(feed_data(t, id, greeting), 0);
    // The ids 9, 11 and so on up to 263 are 128 in all; id 7 no longer counts because its FIN
    // ended it. The next id, 265, is 0x109, so its close starts with the bytes 9 and 1. Only that
    // opening is refused, and the tunnel goes on.
    EXPECT_EQ(qix_tunnel_count(t), 128);
    EXPECT_EQ(feed_data(t, 9 + 2 * 128, greeting), 0);
    EXPECT_EQ(qix_tunnel_count(t), 128);
    EXPECT_EQ(pipe->callee.out.back().bytes, ctrl(3, {(9 + 2 * 128) & 0xff, 1, 0, 0, QIX_TUN_CLOSE_RESOURCES}));
}

// First units may arrive out of the order in which the peer took its ids (a -D opener sends
// its first unit once its client has greeted): an unused id below the highest is still a new
// sub-connection; a used one is late data; one too old to tell is refused, never left waiting.
TEST_F(RawTest, PeerIdsOutOfOrder)
{
    qix_tunnel_start(pipe->callee.tun);
    qix_tunnel *t = pipe->callee.tun;
    const Bytes greeting = {5, 1, 0};
    const Bytes method_ok = {5, 0};
    ASSERT_EQ(feed_data(t, 5, greeting), 0);
    ASSERT_EQ(feed_data(t, 1, greeting), 0);
    ASSERT_EQ(feed_data(t, 3, greeting), 0);
    EXPECT_EQ(qix_tunnel_count(t), 3);
    for (uint32_t id : {1u, 3u, 5u}) {
        ASSERT_NE(sub_find(t, id), nullptr) << id;
        EXPECT_EQ(last_data(pipe->callee, id), method_ok) << id << " answered";
    }
    // Ended by the peer (FIN before the request): later units for it are dropped.
    ASSERT_EQ(feed_data(t, 3, {}), 0);
    ASSERT_EQ(sub_find(t, 3), nullptr);
    size_t out_before = pipe->callee.out.size();
    EXPECT_EQ(feed_data(t, 3, greeting), 0);
    EXPECT_EQ(sub_find(t, 3), nullptr);
    // Late data is dropped without a word, not even a close, because the peer has already ended
    // this id itself.
    EXPECT_EQ(pipe->callee.out.size(), out_before);

    // Far ahead, then an unused id just inside the remembered span and one just below it.
    const uint32_t span = 2 * TUN_PEER_SEEN_IDS;
    const uint32_t high = 7 + 2 * span;
    ASSERT_EQ(feed_data(t, high, greeting), 0);
    ASSERT_EQ(feed_data(t, high - span + 2, greeting), 0);
    EXPECT_NE(sub_find(t, high - span + 2), nullptr);
    ASSERT_EQ(feed_data(t, high - span, greeting), 0);
    // This id was never used, but the tunnel can no longer tell, so it answers with a close.
    // Dropping the unit silently would leave an opener waiting.
    EXPECT_EQ(sub_find(t, high - span), nullptr);
    Bytes close_p(4);
    store32_le(close_p.data(), high - span);
    close_p.push_back(QIX_TUN_CLOSE_PROTOCOL);
    EXPECT_EQ(pipe->callee.out.back().bytes, ctrl(3, close_p));
    // Moving the span up forgets the ids that leave it: 5 is still open, 1 and 5 were used.
    EXPECT_NE(sub_find(t, 5), nullptr);
}

TEST_F(RawTest, FarSideSocksBufferLimit)
{
    qix_tunnel_start(pipe->callee.tun);
    // Returning 0 refuses the target, which gives a CONNECT reply the test can predict without
    // touching the network.
    pipe->callee.target_ok = [](const char *, uint16_t) { return 0; }; // no look-up, no connect
    std::string name(200, 'n');
    // The greeting (3 bytes), then CONNECT to a name (type 3) of 200 bytes: 3 + 5 + 200 + 2 = 210.
    // With 390 extra bytes the unit is 600 long and still handled; with 391 it is 601 and the
    // sub-connection is reset.
    Bytes request = {5, 1, 0, 5, 1, 0, 3, 200};
    request.insert(request.end(), name.begin(), name.end());
    request.insert(request.end(), {0, 80}); // 210 bytes
    struct Case {
        size_t extra;
        bool reset;
    } cases[] = {{390, false}, {391, true}};
    uint32_t id = 1;
    for (const Case &c : cases) {
        Bytes unit = request;
        unit.insert(unit.end(), c.extra, 'x');
        // Too much data before the request is answered costs only the sub-connection. The input
        // still returns 0, and the second case runs on the same tunnel.
        ASSERT_EQ(feed_data(pipe->callee.tun, id, unit), 0);
        EXPECT_EQ(qix_tunnel_count(pipe->callee.tun), 0);
        const Bytes &last = pipe->callee.out.back().bytes;
        if (c.reset) {
            EXPECT_EQ(last, ctrl(3, {(uint8_t)id, 0, 0, 0, QIX_TUN_CLOSE_PROTOCOL})) << c.extra;
        } else {
            ASSERT_EQ(pipe->callee.out.size(), 4u); // hello, method reply, CONNECT reply, FIN
            EXPECT_EQ(pipe->callee.out[1].bytes, (Bytes{(uint8_t)id, 0, 0, 0, 5, 0}));
            // Reply code 2 is "connection not allowed by ruleset", followed by an all-zero IPv4
            // address and port.
            EXPECT_EQ(pipe->callee.out[2].bytes, (Bytes{(uint8_t)id, 0, 0, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(last, (Bytes{(uint8_t)id, 0, 0, 0})) << "FIN after the refusal";
        }
        // A fresh id of the peer's parity; the old one counts as used and its data would be
        // dropped.
        id += 2;
    }
}

// The test plays the far side of the caller's own sub-connections.
struct OpenerTest : TunnelFixture {
    void SetUp() override
    {
        TunnelFixture::SetUp();
        // Hold comes after the base SetUp, which needs the hellos to pass before it can find both
        // tunnels ready.
        pipe->set_hold(true);
    }
    int feed(uint32_t id, const Bytes &payload)
    {
        Bytes u = id_payload(id, payload);
        return qix_tunnel_input_data(pipe->caller.tun, u.data(), u.size());
    }
    // A -L sub-connection whose far side has answered with success.
    int open_ok(int *client, int small_buf = 0)
    {
        // A successful open takes over a, so only the client end is left for the test to close.
        // The answer fed back holds two replies in one unit: {5, 0} for the method and 10 bytes
        // for a successful CONNECT, 12 bytes in all.
        int a = local_pair(client, small_buf);
        int id = a < 0 ? -1 : qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", 80);
        if (id > 0)
            feed((uint32_t)id, {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
        return id;
    }
};

TEST_F(OpenerTest, DataAfterFinResets)
{
    int client;
    int id = open_ok(&client);
    ASSERT_GT(id, 0);
    feed((uint32_t)id, {});
    qix_sub *s = caller_sub((uint32_t)id);
    ASSERT_NE(s, nullptr);
    // A FIN ends one direction only. The sub-connection stays, since the client may still send.
    EXPECT_EQ(s->shut, 1) << "the client's receiving side ended";
    feed((uint32_t)id, {'x'});
    EXPECT_EQ(caller_sub((uint32_t)id), nullptr);
    EXPECT_EQ(pipe->caller.out.back().bytes, ctrl(3, {(uint8_t)id, 0, 0, 0, QIX_TUN_CLOSE_PROTOCOL}));
    close(client);
}

TEST_F(OpenerTest, WindowOverrunResets)
{
    int client;
    int id = open_ok(&client, 4096); // the client reads nothing: the queue fills
    ASSERT_GT(id, 0);
    Bytes chunk(QIX_TUN_UNIT_MAX, 'w');
    size_t accepted = 0;
    // The second condition ends the loop even if the tunnel never enforces its window. A chunk is
    // counted only when the sub-connection outlived it.
    while (caller_sub((uint32_t)id) && accepted <= QIX_TUN_INIT_WINDOW) {
        feed((uint32_t)id, chunk);
        if (caller_sub((uint32_t)id))
            accepted += chunk.size();
    }
    EXPECT_EQ(caller_sub((uint32_t)id), nullptr);
    // The window is 262144 bytes, or 16 chunks of 16384. After 15 chunks and the 12-byte reply
    // 16372 bytes remain, so the sixteenth chunk is 12 bytes too long.
    EXPECT_EQ(accepted, 15 * QIX_TUN_UNIT_MAX) << "the reply's 12 bytes count against the window too";
    EXPECT_EQ(pipe->caller.out.back().bytes, ctrl(3, {(uint8_t)id, 0, 0, 0, QIX_TUN_CLOSE_PROTOCOL}));
    close(client);
}

TEST_F(OpenerTest, CreditUnitsRaiseCreditWithoutBound)
{
    int client;
    int id = open_ok(&client);
    ASSERT_GT(id, 0);
    qix_sub *s = caller_sub((uint32_t)id);
    int64_t before = s->credit;
    qix_tunnel_input_ctrl(pipe->caller.tun, credit((uint32_t)id, 0xffffffffu).data(), 11);
    qix_tunnel_input_ctrl(pipe->caller.tun, credit((uint32_t)id, 0xffffffffu).data(), 11);
    // The sum is above 8 billion, so credit has to be kept in 64 bits; a 32-bit field would wrap.
    EXPECT_EQ(s->credit, before + 2 * (int64_t)0xffffffffu);
    EXPECT_EQ(qix_tunnel_input_ctrl(pipe->caller.tun, credit(99, 5).data(), 11), 0) << "unknown id ignored";
    close(client);
}

TEST_F(OpenerTest, LocalSocksStripChecksTheMethodReply)
{
    int client;
    int a = local_pair(&client);
    // With 1 as the third argument there is no fixed target: the client names it in its own SOCKS5
    // request.
    int id = qix_tunnel_open(pipe->caller.tun, a, 1, nullptr, 0);
    ASSERT_GT(id, 0);
    const uint8_t greeting[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    send(client, greeting, sizeof greeting, 0);
    // The client's bytes are read by the loop, so it has to run. The open state means here that
    // the request was sent on; the far side has not answered yet.
    ASSERT_TRUE(run_until([&] { qix_sub *s = caller_sub((uint32_t)id); return s && s->state == QIX_SUB_OPEN; }));
    EXPECT_EQ(pipe->caller.out.back().bytes, id_payload((uint32_t)id, {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}))
        << "our greeting, then the client's own request";
    // Method 1 was not offered, so this reply cannot be accepted and the sub-connection is closed.
    feed((uint32_t)id, {5, 1});
    EXPECT_EQ(caller_sub((uint32_t)id), nullptr);
    EXPECT_EQ(pipe->caller.out.back().bytes, ctrl(3, {(uint8_t)id, 0, 0, 0, QIX_TUN_CLOSE_PROTOCOL}));
    close(client);
}

TEST_F(OpenerTest, OpenLimits)
{
    qix_tunnel *t = pipe->caller.tun;
    int client;
    int a = local_pair(&client);
    ASSERT_GE(a, 0);
    size_t units = pipe->caller.out.size();
    std::string long_name(256, 'h');
    EXPECT_EQ(qix_tunnel_open(t, a, 0, long_name.c_str(), 80), -1);
    EXPECT_EQ(qix_tunnel_open(t, a, 0, "", 80), -1);
    EXPECT_EQ(pipe->caller.out.size(), units) << "nothing was sent";
    // F_GETFD fails on a closed descriptor, so this shows that a refused open leaves a open. The
    // test uses it again further down.
    EXPECT_GE(fcntl(a, F_GETFD), 0) << "the socket is still the caller's";
    EXPECT_EQ(qix_tunnel_count(t), 0);

    for (uint32_t g = 1; g <= QIX_TUN_MAX_GROUPS; g++) {
        int c2;
        int a2 = local_pair(&c2);
        ASSERT_GT(qix_tunnel_open_rated(t, a2, 0, "10.0.0.1", 80, g, 1000), 0) << g;
        // Closing the client end does not end the sub-connection, because no loop pass runs to
        // notice it. All groups therefore stay in use, and group 4 counts two after the next open.
        close(c2);
    }
    EXPECT_EQ(qix_tunnel_open_rated(t, a, 0, "10.0.0.1", 80, 99, 1000), -1) << "a 17th group";
    int c3;
    int a3 = local_pair(&c3);
    EXPECT_GT(qix_tunnel_open_rated(t, a3, 0, "10.0.0.1", 80, 4, 5000), 0) << "an existing group";
    EXPECT_EQ(t->groups[3].rate, 5000u) << "every open sets the group's rate";
    EXPECT_EQ(qix_tunnel_group_count(t, 4), 2);

    // Sets the counter by hand rather than opening that many. Above the limit nothing is opened
    // and a is kept; just below it the open succeeds and takes a.
    t->next_id = QIX_TUN_ID_LIMIT + 1;
    EXPECT_EQ(qix_tunnel_open(t, a, 0, "10.0.0.1", 80), -1);
    t->next_id = QIX_TUN_ID_LIMIT - 1;
    EXPECT_EQ(qix_tunnel_open(t, a, 0, "10.0.0.1", 80), (int)(QIX_TUN_ID_LIMIT - 1));
    close(client);
    close(c3);
}

TEST_F(OpenerTest, PeerSublinkLimit)
{
    TunPipe p(loop, nullptr);
    p.set_hold(true);
    qix_tunnel_start(p.caller.tun);
    std::string hello = "{\"v\":2,\"type\":\"hello\",\"data\":{\"init_window\":65536,\"max_sublinks\":2}}";
    Bytes u = ctrl(1, json(hello));
    qix_tunnel_input_ctrl(p.caller.tun, u.data(), u.size());
    ASSERT_TRUE(qix_tunnel_is_ready(p.caller.tun));
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        int c;
        int a = local_pair(&c);
        clients.push_back(c);
        int id = qix_tunnel_open(p.caller.tun, a, 0, "10.0.0.1", 80);
        if (i < 2) {
            ASSERT_GT(id, 0);
            // The request is the 3-byte greeting plus a 10-byte CONNECT with an IPv4 address:
            // 65536 - 13 = 65523.
            EXPECT_EQ(sub_find(p.caller.tun, (uint32_t)id)->credit, 65536 - 13) << "the peer's window less the request";
        } else {
            EXPECT_EQ(id, -1);
            close(a);
        }
    }
    for (int c : clients)
        close(c);
}

// Both limits count every sub-connection, whichever side opened it: a peer cannot hold its
// full share beside ours.
TEST_F(OpenerTest, SublinkLimitsCountBothSidesSubConnections)
{
    TunPipe p(loop, nullptr);
    p.set_hold(true);
    qix_tunnel *t = p.caller.tun;
    ASSERT_EQ(qix_tunnel_rev_add(t, 1, "127.0.0.1", 80), 0); // the callee may open towards us
    qix_tunnel_start(t);
    std::string hello = "{\"v\":2,\"type\":\"hello\",\"data\":{\"init_window\":65536,\"max_sublinks\":2}}";
    Bytes u = ctrl(1, json(hello));
    qix_tunnel_input_ctrl(t, u.data(), u.size());
    ASSERT_TRUE(qix_tunnel_is_ready(t));
    const Bytes greeting = {5, 1, 0};
    // Even ids are the callee's, so this is an opening by the peer towards the caller.
    Bytes open2 = id_payload(2, greeting);
    ASSERT_EQ(qix_tunnel_input_data(t, open2.data(), open2.size()), 0);
    ASSERT_EQ(qix_tunnel_count(t), 1);

    // The peer allows 2 at once: its one and one of ours.
    int c1, c2;
    int a1 = local_pair(&c1), a2 = local_pair(&c2);
    EXPECT_GT(qix_tunnel_open(t, a1, 0, "10.0.0.1", 80), 0);
    EXPECT_EQ(qix_tunnel_open(t, a2, 0, "10.0.0.1", 80), -1);
    close(a2);
    ASSERT_EQ(qix_tunnel_count(t), 2);

    // We allow 128 at once, ours counted, and one more for ours that the peer has not answered
    // (its opens may have crossed it): the peer gets 128 of its own.
    uint32_t id = 4;
    for (; qix_tunnel_count(t) < QIX_TUN_MAX_SUBLINKS + 1; id += 2) {
        Bytes o = id_payload(id, greeting);
        ASSERT_EQ(qix_tunnel_input_data(t, o.data(), o.size()), 0);
        ASSERT_EQ(sub_find(t, id)->peer_opened, 1u) << id;
    }
    // One of ours and one of the peer's exist before the loop, which adds 127 with ids 4 to 256.
    // That makes 129, of which 128 are the peer's, and leaves id at 258, or 0x102, for the refused
    // one.
    EXPECT_EQ(id, 2u + 2 * 128);
    Bytes o = id_payload(id, greeting);
    ASSERT_EQ(qix_tunnel_input_data(t, o.data(), o.size()), 0);
    EXPECT_EQ(qix_tunnel_count(t), QIX_TUN_MAX_SUBLINKS + 1);
    EXPECT_EQ(p.caller.out.back().bytes, ctrl(3, {(uint8_t)id, (uint8_t)(id >> 8), 0, 0, QIX_TUN_CLOSE_RESOURCES}));
    close(c1);
    close(c2);
}

TEST_F(RawTest, ReverseForwardTable)
{
    qix_tunnel *t = pipe->caller.tun;
    std::string longest(255, 'h'), too_long(256, 'h');
    EXPECT_EQ(qix_tunnel_rev_add(t, 99, too_long.c_str(), 80), -1);
    EXPECT_EQ(qix_tunnel_rev_add(t, 99, nullptr, 80), -1);
    for (uint32_t id = 1; id <= QIX_TUN_MAX_REV; id++)
        ASSERT_EQ(qix_tunnel_rev_add(t, id, id == 1 ? longest.c_str() : "10.0.0.1", (uint16_t)id), 0);
    // The two failed adds above took no slot, or the loop could not have filled all sixteen.
    EXPECT_EQ(qix_tunnel_rev_add(t, 17, "10.0.0.1", 17), -1) << "a seventeenth";
    EXPECT_EQ(t->revs[0].host, longest);
    qix_tunnel_rev_del(t, 2); // the last record takes its place
    ASSERT_EQ(t->nrevs, QIX_TUN_MAX_REV - 1);
    // Deleting moves the last record into the gap, so the order of the table is not kept and an
    // index into revs is not valid across a delete.
    EXPECT_EQ(t->revs[1].id, (uint32_t)QIX_TUN_MAX_REV);
    qix_tunnel_rev_del(t, 2);
    EXPECT_EQ(t->nrevs, QIX_TUN_MAX_REV - 1) << "an unknown id changes nothing";
    EXPECT_EQ(qix_tunnel_rev_add(t, 17, "10.0.0.1", 17), 0);
}

TEST_F(OpenerTest, FreeEndsEverySubConnection)
{
    int client;
    ASSERT_GT(open_ok(&client), 0);
    int other;
    int a = local_pair(&other);
    ASSERT_GT(qix_tunnel_open(pipe->caller.tun, a, 0, "10.0.0.1", 80), 0);
    qix_tunnel_free(pipe->caller.tun);
    // The tunnel is gone, so the pipe's pointer is cleared before TearDown destroys the pipe.
    pipe->caller.tun = nullptr;
    // Both are reported, the one the far side had answered and the one still waiting for its
    // reply.
    ASSERT_EQ(pipe->caller.done.size(), 2u);
    for (const TunDone &d : pipe->caller.done)
        EXPECT_EQ(d.reason, "session_ended");
    char b;
    // An orderly end would make recv return 0. The error tells the application that its stream was
    // cut off.
    EXPECT_LT(recv(client, &b, 1, 0), 0) << "the client sees a reset";
    close(client);
    close(other);
}

TEST_F(OpenerTest, ControlMessagesAreEscaped)
{
    // The units have to reach the callee: its parser is what shows that the escaping gives valid
    // JSON.
    pipe->set_hold(false);
    qix_tunnel *t = pipe->caller.tun;
    EXPECT_GT(qix_tunnel_ctl_send(t, "odd\"type\\", "c1", nullptr, nullptr, nullptr, "{\"k\":[1,2]}"), -1);
    EXPECT_GT(qix_tunnel_ctl_send(t, "reply", nullptr, "c1", "error", "bad \"thing\"\n\x01", nullptr), -1);
    pipe->deliver();
    EXPECT_EQ(pipe->callee.controls, (std::vector<std::string>{"odd\"type\\", "reply"}));
    EXPECT_TRUE(pipe->callee.broken.empty());

    // Data that is not exactly one JSON value, or a message the peer could not parse, is
    // refused here rather than breaking the peer's tunnel.
    std::string deep = "[[[[[[1]]]]]]"; // fine alone, one level too deep inside the message
    // 600 numbers take only 1201 bytes, far below the unit limit, so this one is refused for its
    // number of values and not for its size.
    std::string many = "[";
    for (int i = 0; i < 600; i++)
        many += i ? ",1" : "1";
    many += "]";
    // The first string would close the data value early and add its own reply_to and status fields
    // if it were pasted in unchecked. The others are cut short, hold two values or none, nest too
    // deep or hold too many values.
    for (const std::string &bad : {std::string("{},\"reply_to\":\"c1\",\"status\":\"ok\""), std::string("{\"k\":"),
                                   std::string("{} {}"), std::string(""), deep, many}) {
        size_t units = pipe->caller.ctrl_units;
        EXPECT_EQ(qix_tunnel_ctl_send(t, "event", nullptr, nullptr, nullptr, nullptr, bad.c_str()), -1) << bad;
        EXPECT_EQ(pipe->caller.ctrl_units, units) << bad;
    }
    // Five nested arrays pass where six did not: the message object around the data takes one
    // level itself.
    EXPECT_GT(qix_tunnel_ctl_send(t, "event", nullptr, nullptr, nullptr, nullptr, "[[[[[1]]]]]"), -1);
    pipe->deliver();
    EXPECT_EQ(pipe->callee.controls.back(), "event");
    EXPECT_TRUE(pipe->callee.broken.empty());

    // Type 3 is the tunnel's own close unit, so an application may not send it this way. Neither
    // refused call puts anything in the pipe, which is why just one unit arrives below.
    EXPECT_EQ(qix_tunnel_unit_send(t, 3, nullptr, 0), -1);
    EXPECT_EQ(qix_tunnel_unit_send(t, 7, nullptr, 0), -1);
    const uint8_t media[2] = {1, 2};
    EXPECT_GE(qix_tunnel_unit_send(t, QIX_TUN_UNIT_MEDIA, media, 2), 0);
    pipe->deliver();
    ASSERT_EQ(pipe->callee.app_units.size(), 1u);
    EXPECT_EQ(pipe->callee.app_units[0].first, QIX_TUN_UNIT_MEDIA);
    std::string big(QIX_TUN_UNIT_MAX + 1, ' ');
    EXPECT_EQ(qix_tunnel_control(t, big.c_str(), big.size()), -1);
}

} // namespace
} // namespace units_test
} // namespace qixtest
