// URL parsing and the WebSocket frame codec, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/ws.h"

namespace ws_codec_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Ports 1 and 65535 in the accepted table and 0 and 65536 in the refused one pin both ends of the
// range; the last three calls pin the output buffer sizes.
TEST(Url, ParsesSchemesHostsPortsAndPaths)
{
    struct Case {
        const char *url;
        int tls;
        const char *host;
        uint16_t port;
        const char *path;
    };
    // IPv6 brackets are stripped from the host, a missing path becomes "/", and a missing port
    // follows the scheme: 80 for ws, 443 for wss.
    const Case ok[] = {
        {"wss://[2001:db8::1]:8443/sig?x=1", 1, "2001:db8::1", 8443, "/sig?x=1"},
        {"ws://example.org", 0, "example.org", 80, "/"},
        {"https://h:65535/", 1, "h", 65535, "/"},
        {"http://10.0.0.1:1/a/b", 0, "10.0.0.1", 1, "/a/b"},
        {"wss://relay.example/", 1, "relay.example", 443, "/"},
    };
    for (const Case &c : ok) {
        // No row expects -1 or port 0, so an output the parser leaves unwritten fails the
        // comparison.
        int tls = -1;
        char host[256], path[512];
        uint16_t port = 0;
        ASSERT_EQ(qix_url_parse(c.url, &tls, host, sizeof host, &port, path, sizeof path), 0) << c.url;
        EXPECT_EQ(tls, c.tls) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
    const char *bad[] = {"ftp://h/", "ws://h:0/", "ws://h:65536/", "ws://h:80x/", "ws://h:/",
                         "ws://[::1/", "ws://[::1]x/", "ws:///path", "ws://:80/", "wss//h/"};
    for (const char *url : bad) {
        int tls;
        char host[256], path[512];
        uint16_t port;
        EXPECT_EQ(qix_url_parse(url, &tls, host, sizeof host, &port, path, sizeof path), -1) << url;
    }
    int tls;
    // Both sizes include the terminating NUL: "1234567" fills host and "/ab" fills path exactly,
    // so one more host character, or the longer "/abcd", must be refused rather than cut short.
    char host[8], path[4];
    uint16_t port;
    EXPECT_EQ(qix_url_parse("ws://1234567/ab", &tls, host, sizeof host, &port, path, sizeof path), 0);
    EXPECT_EQ(qix_url_parse("ws://12345678/ab", &tls, host, sizeof host, &port, path, sizeof path), -1);
    EXPECT_EQ(qix_url_parse("ws://h/abcd", &tls, host, sizeof host, &port, path, sizeof path), -1);
}

// Builds one complete frame. The payload goes in plain and is masked in place afterwards, using
// the same key the header carries.
Bytes frame(int opcode, const Bytes &payload, bool fin = true, const uint8_t *mask = nullptr)
{
    // Room for the longest header, 2 bytes plus an 8-byte length plus a 4-byte mask; the resize
    // then trims it to what was written.
    Bytes out(14);
    size_t hl = qix_ws_frame_header(out.data(), opcode, payload.size(), mask);
    out.resize(hl);
    out.insert(out.end(), payload.begin(), payload.end());
    if (mask)
        qix_ws_mask(out.data() + hl, payload.size(), mask);
    // Clears the top bit of the first byte, the FIN flag: 0x82 becomes 0x02.
    if (!fin)
        out[0] &= 0x7F;
    return out;
}

// Feeds a byte stream through the reassembler; returns the last result (-1 / -2 on error).
struct Reader {
    // Reassembly state lasts across feed calls, so unrelated streams need a Reader each.
    qix_ws_asm as{};
    std::vector<std::pair<int, Bytes>> events; // kind, data
    std::vector<int> codes;
    ~Reader() { qix_ws_asm_free(&as); }
    // Returns 1 once the whole stream is consumed, or 0 if it ends inside a frame. Events gathered
    // before a failure stay in the vectors.
    int64_t feed(Bytes stream, int from_client = 0)
    {
        size_t at = 0;
        while (at < stream.size()) {
            qix_ws_event ev;
            int64_t n = qix_ws_read_frame(&as, stream.data() + at, stream.size() - at, from_client, &ev);
            if (n <= 0)
                return n;
            // A fragment that does not finish its message is consumed without an event, so it
            // leaves no entry here.
            if (ev.kind != QIX_WS_EV_NONE)
                events.emplace_back(ev.kind, Bytes(ev.data, ev.data + ev.len));
            if (ev.kind == QIX_WS_EV_CLOSE)
                codes.push_back(ev.code);
            at += (size_t)n;
        }
        return 1;
    }
};

TEST(WsFrames, HeaderLengthsUseTheShortestForm)
{
    uint8_t h[14];
    const uint8_t mask[4] = {1, 2, 3, 4};
    EXPECT_EQ(qix_ws_frame_header(h, 2, 125, nullptr), 2u);
    EXPECT_EQ(qix_ws_frame_header(h, 2, 126, nullptr), 4u);
    EXPECT_EQ(qix_ws_frame_header(h, 2, 65535, nullptr), 4u);
    // 2 + 8 + 4 = 14 bytes. The second byte is then the mask bit 0x80 plus the length marker 127,
    // which gives 0xFF.
    EXPECT_EQ(qix_ws_frame_header(h, 2, 65536, mask), 14u);
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], 0xFF);
    // Every length form parses back to itself.
    for (size_t len : {0u, 125u, 126u, 65535u, 65536u, 131072u}) {
        Bytes f = frame(2, Bytes(len, 7));
        qix_ws_frame pf;
        EXPECT_EQ(qix_ws_frame_parse(f.data(), f.size(), 0, &pf), (int64_t)f.size()) << len;
        EXPECT_EQ(pf.payload_len, len);
        // One byte short is not an error: 0 asks for more input.
        EXPECT_EQ(qix_ws_frame_parse(f.data(), f.size() - 1, 0, &pf), 0) << len;
    }
}

TEST(WsFrames, ReassemblesFragmentsUpToTheLimit)
{
    // A quarter of the limit, so the final fragment carries the remaining half and the three
    // together reach the limit exactly.
    const size_t third = QIX_WS_MSG_MAX / 4;
    Bytes whole = frame(1, Bytes(third, 'a'), false);
    Bytes mid = frame(0, Bytes(third, 'b'), false);
    Bytes last = frame(0, Bytes(QIX_WS_MSG_MAX - 2 * third, 'c'));
    Bytes ping = frame(9, Bytes(125, 'p'));
    Bytes stream = whole;
    stream.insert(stream.end(), ping.begin(), ping.end()); // control frames may interleave
    stream.insert(stream.end(), mid.begin(), mid.end());
    stream.insert(stream.end(), last.begin(), last.end());
    Reader r;
    ASSERT_EQ(r.feed(stream), 1);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].first, QIX_WS_EV_PING);
    EXPECT_EQ(r.events[0].second.size(), 125u);
    EXPECT_EQ(r.events[1].first, QIX_WS_EV_MSG);
    ASSERT_EQ(r.events[1].second.size(), QIX_WS_MSG_MAX);
    // The index of the first byte of the second fragment: a 'b' here shows that the ping in
    // between left nothing in the message.
    EXPECT_EQ(r.events[1].second[third], 'b');
    EXPECT_EQ(r.events[1].second.back(), 'c');

    Reader over;
    // Each fragment is well under the limit on its own; only the running total passes it, by one
    // byte.
    Bytes one_more = frame(0, Bytes(QIX_WS_MSG_MAX - 2 * third + 1, 'c'));
    Bytes s2 = whole;
    s2.insert(s2.end(), mid.begin(), mid.end());
    s2.insert(s2.end(), one_more.begin(), one_more.end());
    EXPECT_EQ(over.feed(s2), -1);
    EXPECT_TRUE(over.events.empty());

    // A message made of empty fragments only is one empty message, with a readable pointer.
    Reader empty;
    Bytes e = frame(2, {}, false);
    Bytes e2 = frame(0, {}, false);
    Bytes e3 = frame(0, {});
    e.insert(e.end(), e2.begin(), e2.end());
    e.insert(e.end(), e3.begin(), e3.end());
    // Read directly instead of through feed, because Reader keeps only copies and the checks below
    // need the event's own pointer and binary flag. That flag comes from the opening opcode 2, as
    // continuations carry opcode 0.
    qix_ws_event ev;
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        int64_t n = qix_ws_read_frame(&empty.as, e.data() + at, e.size() - at, 0, &ev);
        ASSERT_GT(n, 0) << i;
        at += (size_t)n;
    }
    EXPECT_EQ(ev.kind, QIX_WS_EV_MSG);
    EXPECT_EQ(ev.len, 0u);
    EXPECT_EQ(ev.binary, 1);
    EXPECT_NE(ev.data, nullptr);
}

TEST(WsFrames, ProtocolErrors)
{
    const uint8_t mask[4] = {9, 9, 9, 9};
    Bytes len64 = {0x82, 127, 0, 0, 0, 0, 0, 2, 0, 1}; // 131073: refused from the header alone
    const struct {
        const char *what;
        Bytes stream;
    } cases[] = {
        {"masked from server", frame(2, {1, 2}, true, mask)},
        {"reserved bit", [] { Bytes f = frame(2, {1}); f[0] |= 0x40; return f; }()},
        {"opcode 3", frame(3, {})},
        {"opcode 11", frame(11, {})},
        {"126-byte ping", frame(9, Bytes(126, 0))},
        {"fragmented ping", frame(9, {}, false)},
        {"1-byte close", frame(8, {1})},
        {"continuation without start", frame(0, {1})},
        {"new message inside a fragmented one",
         [] { Bytes a = frame(2, {1}, false), b = frame(2, {2}); a.insert(a.end(), b.begin(), b.end()); return a; }()},
        {"64-bit length over the limit", len64},
    };
    // A fresh Reader for each case keeps a half-built message from one out of the next.
    for (const auto &c : cases) {
        Reader r;
        EXPECT_EQ(r.feed(c.stream), -1) << c.what;
    }
    // The same unmasked bytes pass as server input and fail as client input, so only the direction
    // decides.
    Reader client;
    EXPECT_EQ(client.feed(frame(2, {1, 2})), 1);
    EXPECT_EQ(client.feed(frame(2, {1, 2}), 1), -1) << "unmasked frame from a client";
}

TEST(WsFrames, CloseCodesAndMaskedClientFrames)
{
    Reader r;
    // The close code in network byte order: 0x03E8 is 1000.
    Bytes with_reason = {0x03, 0xE8};
    std::string reason(200, 'r');
    // 2 code bytes plus 123 of reason make 125, the largest control payload.
    with_reason.insert(with_reason.end(), reason.begin(), reason.begin() + 123);
    ASSERT_EQ(r.feed(frame(8, {})), 1);
    ASSERT_EQ(r.feed(frame(8, with_reason)), 1);
    // An empty close frame carries no code and is reported as 1005.
    EXPECT_EQ(r.codes, (std::vector<int>{1005, 1000}));
    EXPECT_EQ(r.events[1].first, QIX_WS_EV_CLOSE);

    const uint8_t mask[4] = {0xde, 0xad, 0xbe, 0xef};
    Reader server;
    // Five bytes against a four-byte key make the mask wrap: the fifth byte is combined with
    // mask[0] again.
    ASSERT_EQ(server.feed(frame(2, {1, 2, 3, 4, 5}, true, mask), 1), 1);
    EXPECT_EQ(server.events.at(0).second, (Bytes{1, 2, 3, 4, 5}));
}

TEST(WsFrames, AcceptTextMatchesTheHandshakeExample)
{
    char out[QIX_WS_ACCEPT_LEN + 1];
    qix_ws_accept_for("dGhlIHNhbXBsZSBub25jZQ==", out);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

} // namespace

} // namespace ws_codec_test
