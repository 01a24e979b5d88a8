// The WebSocket client over its in-memory pipe: the same reading, parsing and writing as over a
// socket, with the server's bytes handed in by the test in pieces of its choosing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/sys.h"
#include "channel/ws.h"

namespace ws_pipe_test {

namespace {

using Bytes = std::vector<uint8_t>;

struct Far {
    std::string out;      // everything the client wrote
    int64_t take = -2;    // what write returns: -2 takes all, else this (0 full, -1 failure)
    int shuts = 0, closes = 0;
    qix_ws *closed_ws = nullptr;
};

const qix_ws_pipe k_pipe = {
    [](qix_ws *, const uint8_t *data, size_t len, void *arg) -> int64_t {
        auto *f = static_cast<Far *>(arg);
        if (f->take != -2)
            return f->take;
        f->out.append(reinterpret_cast<const char *>(data), len);
        return (int64_t)len;
    },
    [](qix_ws *, void *arg) { static_cast<Far *>(arg)->shuts++; },
    [](qix_ws *ws, void *arg) {
        auto *f = static_cast<Far *>(arg);
        f->closes++;
        f->closed_ws = ws;
    },
    nullptr,
};

struct Client {
    int opens = 0, closes = 0, code = -1;
    std::string reason;
    std::vector<std::pair<int, Bytes>> msgs;
};

const qix_ws_callbacks k_cbs = {
    [](qix_ws *, void *arg) { static_cast<Client *>(arg)->opens++; },
    [](qix_ws *, const uint8_t *data, size_t len, int binary, void *arg) {
        static_cast<Client *>(arg)->msgs.emplace_back(binary, Bytes(data, data + len));
    },
    [](qix_ws *, int code, const char *reason, void *arg) {
        auto *c = static_cast<Client *>(arg);
        c->closes++;
        c->code = code;
        c->reason = reason;
    },
    nullptr,
};

Bytes frame(int op, const std::string &payload, bool fin = true)
{
    Bytes f(14 + payload.size());
    size_t h = qix_ws_frame_header(f.data(), op, payload.size(), nullptr);
    if (!fin)
        f[0] &= 0x7F;
    memcpy(f.data() + h, payload.data(), payload.size());
    f.resize(h + payload.size());
    return f;
}

// The frames the client wrote after its request, unmasked: (opcode, payload).
std::vector<std::pair<int, std::string>> written_frames(const std::string &out)
{
    std::vector<std::pair<int, std::string>> frames;
    size_t pos = out.find("\r\n\r\n");
    if (pos == std::string::npos)
        return frames;
    Bytes b(out.begin() + (long)pos + 4, out.end());
    for (size_t at = 0; at < b.size();) {
        qix_ws_frame f;
        int64_t n = qix_ws_frame_parse(b.data() + at, b.size() - at, 1, &f);
        if (n <= 0)
            break;
        uint8_t *p = b.data() + at + f.header_len;
        qix_ws_mask(p, f.payload_len, f.mask);
        frames.emplace_back(f.opcode, std::string(p, p + f.payload_len));
        at += (size_t)n;
    }
    return frames;
}

class WsPipe : public ::testing::Test {
  protected:
    qix_loop *loop = qix_loop_new();
    Far far;
    Client client;
    qix_ws_pipe pipe = k_pipe;
    qix_ws *ws = nullptr;

    void SetUp() override
    {
        qix_sys_init();
        pipe.arg = &far;
        qix_ws_set_pipe(&pipe);
    }
    void TearDown() override
    {
        qix_ws_set_pipe(nullptr);
        if (far.closes == 0)
            qix_ws_free(ws);
        qix_loop_free(loop);
    }
    void connect()
    {
        ws = qix_ws_connect(loop, "ws://relay.test:8080/ws", &k_cbs, &client);
        ASSERT_NE(ws, nullptr);
    }
    // The 101 reply for the key in the request the client wrote.
    std::string reply()
    {
        size_t k = far.out.find("Sec-WebSocket-Key: ");
        EXPECT_NE(k, std::string::npos);
        char accept[QIX_WS_ACCEPT_LEN + 1];
        qix_ws_accept_for(far.out.substr(k + 19, QIX_WS_KEY_LEN).c_str(), accept);
        return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
    }
    void input(const Bytes &b, size_t piece)
    {
        for (size_t off = 0; off < b.size() && far.closes == 0; off += piece)
            qix_ws_input(ws, b.data() + off, std::min(piece, b.size() - off), 0);
    }
};

// The reply, a fragmented message with a ping inside it and a message at the size limit in one
// stream: whatever the pieces, the client gets the same messages and answers the ping; then a
// close frame, reported once, and the client drops its end of the pipe once.
TEST_F(WsPipe, AnyPiecesOfTheStreamGiveTheSameMessages)
{
    const std::string big(QIX_WS_MSG_MAX, 'b');
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        far = Far{};
        client = Client{};
        connect();
        EXPECT_EQ(far.out.rfind("GET /ws HTTP/1.1\r\nHost: relay.test\r\n", 0), 0u) << far.out;
        EXPECT_EQ(qix_ws_state(ws), QIX_WS_UPGRADING);
        std::string head = reply();
        Bytes stream(head.begin(), head.end());
        for (const Bytes &f : {frame(QIX_WS_OP_TEXT, "hel", false), frame(QIX_WS_OP_PING, "p1"),
                               frame(QIX_WS_OP_CONT, "lo"), frame(QIX_WS_OP_BINARY, big)})
            stream.insert(stream.end(), f.begin(), f.end());
        input(stream, piece);
        EXPECT_EQ(client.opens, 1);
        ASSERT_EQ(client.msgs.size(), 2u);
        EXPECT_EQ(client.msgs[0], (std::pair<int, Bytes>{0, Bytes{'h', 'e', 'l', 'l', 'o'}}));
        EXPECT_EQ(client.msgs[1], (std::pair<int, Bytes>{1, Bytes(big.begin(), big.end())}));
        auto frames = written_frames(far.out);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], (std::pair<int, std::string>{QIX_WS_OP_PONG, "p1"}));
        EXPECT_EQ(far.closes, 0);

        input(frame(QIX_WS_OP_CLOSE, std::string("\x0f\xa1", 2) + "bye"), piece);
        EXPECT_EQ(client.closes, 1);
        EXPECT_EQ(client.code, 4001);
        EXPECT_EQ(client.reason, "bye");
        EXPECT_EQ(far.closes, 1);
        EXPECT_EQ(far.closed_ws, ws);
    }
}

// The input buffer holds at most one largest frame however much is handed in at once; a frame
// over the limit fails as a protocol error; the end of the stream is "connection closed".
TEST_F(WsPipe, BoundedInputOversizeFramesAndTheEndOfTheStream)
{
    connect();
    std::string head = reply();
    Bytes flood(head.begin(), head.end());
    Bytes small = frame(QIX_WS_OP_BINARY, std::string(100, 's'));
    for (int i = 0; i < 10000; i++)
        flood.insert(flood.end(), small.begin(), small.end());
    qix_ws_input(ws, flood.data(), flood.size(), 0);
    EXPECT_EQ(client.msgs.size(), 10000u);
    EXPECT_LE(qix_ws_rx_capacity(ws), QIX_WS_MSG_MAX + QIX_WS_HEADER_MAX);
    Bytes over = frame(QIX_WS_OP_BINARY, std::string(QIX_WS_MSG_MAX, 'x'));
    ASSERT_EQ(over[1], 127); // a 64-bit length follows: make it the limit plus one
    over[7] = 0x02, over[8] = 0x00, over[9] = 0x01;
    over.push_back('x');
    qix_ws_input(ws, over.data(), over.size(), 0);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(client.code, QIX_WS_CLOSE_PROTOCOL);
    EXPECT_EQ(client.reason, "protocol error");
    EXPECT_EQ(far.closes, 1);

    far = Far{};
    client = Client{};
    connect();
    head = reply();
    Bytes b(head.begin(), head.end());
    Bytes msg = frame(QIX_WS_OP_TEXT, "last");
    b.insert(b.end(), msg.begin(), msg.end());
    qix_ws_input(ws, b.data(), b.size(), 1);
    ASSERT_EQ(client.msgs.size(), 1u);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(client.code, 0);
    EXPECT_EQ(client.reason, "connection closed");
    EXPECT_EQ(far.closes, 1);
}

// A full pipe keeps the output until an event finds room; a failing one fails the connection;
// qix_ws_finish ends the output after the close frame and then the server's end closes without
// a callback.
TEST_F(WsPipe, FullAndFailingPipesAndAnOrderlyFinish)
{
    connect();
    std::string head = reply();
    qix_ws_input(ws, reinterpret_cast<const uint8_t *>(head.data()), head.size(), 0);
    far.take = 0;
    ASSERT_EQ(qix_ws_send(ws, "kept", 4, 0), 0);
    EXPECT_GT(qix_ws_pending(ws), 0u);
    far.take = -2;
    qix_ws_input(ws, nullptr, 0, 0);
    EXPECT_EQ(qix_ws_pending(ws), 0u);
    ASSERT_EQ(written_frames(far.out).size(), 1u);

    EXPECT_EQ(qix_ws_finish(ws), 1);
    EXPECT_EQ(far.shuts, 1);
    auto frames = written_frames(far.out);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].first, QIX_WS_OP_CLOSE);
    qix_ws_input(ws, nullptr, 0, 1);
    EXPECT_EQ(client.closes, 0);
    EXPECT_EQ(qix_ws_state(ws), QIX_WS_CLOSED);
    EXPECT_EQ(far.closes, 1);
    qix_ws_free(ws);

    far = Far{};
    client = Client{};
    connect();
    head = reply();
    qix_ws_input(ws, reinterpret_cast<const uint8_t *>(head.data()), head.size(), 0);
    far.take = -1;
    EXPECT_EQ(qix_ws_send(ws, "lost", 4, 1), -1);
    qix_ws_input(ws, nullptr, 0, 0);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(client.reason, "write failed");
    EXPECT_EQ(far.closes, 1);
}

// A wss:// URL has no pipe to run its TLS over: refused at once, without a callback.
TEST_F(WsPipe, RefusesTls)
{
    EXPECT_EQ(qix_ws_connect(loop, "wss://relay.test/ws", &k_cbs, &client), nullptr);
    EXPECT_EQ(far.out, "");
    EXPECT_EQ(far.closes, 0);
    EXPECT_EQ(client.closes, 0);
}

} // namespace

} // namespace ws_pipe_test
