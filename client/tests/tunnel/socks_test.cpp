// SOCKS5 bytes: the opener's greeting and request, the far side's parsers, the reply codes for
// connect errors, and the opener reading the far side's replies (whole or a byte at a time).
#include "tunfix.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace qixtest {
namespace socks_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so a case can name a common head once and add only the bytes that
// differ.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Socks, RequestBytes)
{
    // The greeting (version 5, one method, no authentication) and the start of the request
    // (version 5, CONNECT, reserved 0) go out together, as the opener does not wait for the method
    // reply.
    const Bytes head = {5, 1, 0, 5, 1, 0};
    struct Case {
        const char *host;
        uint16_t port;
        Bytes want; // empty: refused
    } cases[] = {
        {"10.1.2.3", 22, cat({head, {1, 10, 1, 2, 3, 0, 22}})},
        {"::1", 443, cat({head, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}})},
        {"::ffff:1.2.3.4", 80, cat({head, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80}})},
        {"a.example", 0x1234, cat({head, {3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x12, 0x34}})},
        {"10.1.2", 1, cat({head, {3, 6, '1', '0', '.', '1', '.', '2', 0, 1}})}, // not an address: a name
        {"", 1, {}},
    };
    for (const Case &c : cases) {
        uint8_t out[300];
        int n = socks_build_request(c.host, c.port, out);
        if (c.want.empty()) {
            EXPECT_EQ(n, -1) << c.host;
            continue;
        }
        // Has to stop the test on a mismatch: with n at -1 the range built from out below would be
        // invalid.
        ASSERT_EQ(n, (int)c.want.size()) << c.host;
        EXPECT_EQ(Bytes(out, out + n), c.want) << c.host;
    }
    // The name's length is a single byte, so 255 is the longest. The 10 other bytes are 3 of
    // greeting, 4 of request head, 1 of length and 2 of port, 265 in all, which fits in out.
    std::string longest(255, 'x'), too_long(256, 'x');
    uint8_t out[300];
    EXPECT_EQ(socks_build_request(longest.c_str(), 1, out), 255 + 10);
    EXPECT_EQ(socks_build_request(too_long.c_str(), 1, out), -1);
}

// The result is the number of bytes used, 0 when more are needed, or -1 when it is not SOCKS5. A
// greeting is 2 bytes plus one per method: {5, 2, 2} announces two methods and so needs 4 bytes,
// but has 3.
TEST(Socks, GreetingParser)
{
    struct Case {
        Bytes in;
        int want, no_auth;
    } cases[] = {
        {{}, 0, 0},
        {{5}, 0, 0},
        {{4, 1, 0}, -1, 0},
        {{5, 2, 2}, 0, 0},          // one method of two so far
        {{5, 2, 2, 0}, 4, 1},
        {{5, 1, 2}, 3, 0},          // only user/password
        {{5, 0}, 2, 0},             // no methods at all
        {{5, 1, 0, 5, 1, 0}, 3, 1}, // the request behind it is not consumed
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a parser that accepts a greeting without setting
        // it is noticed.
        int no_auth = -1;
        int r = socks_parse_greeting(c.in.data(), c.in.size(), &no_auth);
        EXPECT_EQ(r, c.want) << ::testing::PrintToString(c.in);
        if (r > 0) {
            EXPECT_EQ(no_auth, c.no_auth) << ::testing::PrintToString(c.in);
        }
    }
}

// An unknown address type gives -2, apart from the -1 for a malformed head. The lengths add up as
// 4 of head, the address and 2 of port: 4+4+2 is 10 for IPv4, 4+16+2 is 22 for IPv6, and a name
// has its length byte as well, 4+1+3+2 for "abc".
TEST(Socks, RequestParser)
{
    struct Case {
        Bytes in;
        int want;
        uint8_t cmd, atyp;
        const char *name;
        uint16_t port;
    } cases[] = {
        {{5, 1, 0, 1}, 0, 0, 0, "", 0},
        {{5, 1, 0, 1, 127, 0, 0, 1, 0}, 0, 0, 0, "", 0},
        {{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, 10, 1, 1, "", 80},
        {{5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, 10, 2, 1, "", 80}, // BIND: parsed, refused later
        {{4, 1, 0, 1, 127, 0, 0, 1, 0, 80}, -1, 0, 0, "", 0},
        {{5, 1, 1, 1, 127, 0, 0, 1, 0, 80}, -1, 0, 0, "", 0},  // RSV must be 0
        {{5, 1, 0, 9, 0}, -2, 0, 0, "", 0},
        {{5, 1, 0, 3, 0, 0, 7}, 7, 1, 3, "", 7},
        {{5, 1, 0, 3, 3, 'a', 'b', 'c', 1, 0}, 10, 1, 3, "abc", 256},
        {{5, 1, 0, 3, 3, 'a', 'b', 'c', 1}, 0, 0, 0, "", 0},
        {cat({{5, 1, 0, 4}, Bytes(16, 0), {0, 22}}), 22, 1, 4, "", 22},
    };
    for (const Case &c : cases) {
        socks_req r;
        int n = socks_parse_request(c.in.data(), c.in.size(), &r);
        EXPECT_EQ(n, c.want) << ::testing::PrintToString(c.in);
        // Without a complete request the fields of r have no defined content, so they are not
        // compared.
        if (n <= 0)
            continue;
        EXPECT_EQ(r.cmd, c.cmd);
        EXPECT_EQ(r.atyp, c.atyp);
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(r.port, c.port);
    }
}

// Four errors have a code of their own. Others, such as a lack of descriptors or a denied
// permission, become the general failure.
TEST(Socks, ReplyForConnectError)
{
    struct Case {
        int err, rep;
    } cases[] = {
        {0, QIX_SOCKS_OK},
        {ENETUNREACH, QIX_SOCKS_NET_UNREACH},
        {EHOSTUNREACH, QIX_SOCKS_HOST_UNREACH},
        {ECONNREFUSED, QIX_SOCKS_REFUSED},
        {ETIMEDOUT, QIX_SOCKS_TTL_EXPIRED},
        {EACCES, QIX_SOCKS_FAILURE},
        {EADDRNOTAVAIL, QIX_SOCKS_FAILURE},
        {ENETDOWN, QIX_SOCKS_FAILURE},
        {EMFILE, QIX_SOCKS_FAILURE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qix_socks_rep_for_errno(c.err), c.rep) << c.err;
}

// The opener reads the far side's replies; nothing goes across, the test plays the far side.
struct ReplyTest : TunnelFixture {
    void feed(uint32_t id, const Bytes &payload)
    {
        // A data unit is the sub-connection's id in 4 little-endian bytes and then the payload. It
        // goes straight into the caller's tunnel, as if it had come from the far side.
        Bytes unit(4 + payload.size());
        store32_le(unit.data(), id);
        std::copy(payload.begin(), payload.end(), unit.begin() + 4);
        qix_tunnel_input_data(pipe->caller.tun, unit.data(), unit.size());
    }
};

TEST_F(ReplyTest, OpenerReadsReplies)
{
    // The method reply and the first three bytes of the request's reply; each case adds the
    // address type, the bound address and the port.
    const Bytes ok_head = {5, 0, 5, 0, 0};
    struct Case {
        const char *what;
        Bytes reply;
        const char *reason; // null: open, and the bytes behind the reply reach the client
    } cases[] = {
        {"IPv4 bound address", cat({ok_head, {1, 0, 0, 0, 0, 0, 0}}), nullptr},
        {"IPv6 bound address", cat({ok_head, {4}, Bytes(18, 0)}), nullptr},
        {"name bound address", cat({ok_head, {3, 3, 'a', 'b', 'c', 0, 0}}), nullptr},
        {"method refused", {5, 0xff}, "target_failed"},
        {"not version 5", {4, 0}, "target_failed"},
        {"not allowed", {5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}, "target_refused"},
        {"refused by target", {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "target_failed"},
        {"unknown ATYP", {5, 0, 5, 0, 0, 9, 0, 0, 0, 0, 0, 0}, "target_failed"},
    };
    pipe->set_hold(true); // the far side is the test
    for (bool bytewise : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (bytewise ? ", a byte per unit" : ", one unit"));
            int client;
            int a = local_pair(&client);
            ASSERT_GE(a, 0);
            // The tunnel gets one end of the pair, the test keeps the other and closes only that
            // one.
            int id = qix_tunnel_open(pipe->caller.tun, a, 0, "127.0.0.1", 80);
            ASSERT_GT(id, 0);
            // The list of finished sub-connections grows across the cases, so each case counts
            // from here.
            size_t done_before = pipe->caller.done.size();
            Bytes reply = c.reply;
            if (!c.reason)
                reply.insert(reply.end(), {'h', 'i'});
            // Byte by byte, a failure can be certain before the reply is complete, and the rest
            // then arrives for an id that is gone. It must not add a second entry to done.
            if (bytewise)
                for (uint8_t b : reply)
                    feed((uint32_t)id, {b});
            else
                feed((uint32_t)id, reply);
            qix_sub *s = caller_sub((uint32_t)id);
            if (c.reason) {
                EXPECT_EQ(s, nullptr);
                ASSERT_EQ(pipe->caller.done.size(), done_before + 1);
                EXPECT_EQ(pipe->caller.done.back().reason, c.reason);
                // The largest 32-bit value stands for a sub-connection that was never established.
                EXPECT_EQ(pipe->caller.done.back().ms_established, 4294967295u);
            } else {
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->state, QIX_SUB_OPEN);
                EXPECT_EQ(s->socks_len, 0u);
                char got[8] = {};
                // MSG_PEEK leaves the bytes in the socket. In the bytewise run 'h' may arrive
                // alone; a plain recv would take it, and no later pass could see 2 bytes.
                ASSERT_TRUE(run_until([&] { return recv(client, got, sizeof got, MSG_PEEK) == 2; }));
                EXPECT_EQ(std::string(got, 2), "hi") << "only the bytes behind the reply reach the client";
                qix_tunnel_vclose(pipe->caller.tun, (uint32_t)id, 1); // not virtual: ignored
                EXPECT_NE(caller_sub((uint32_t)id), nullptr);
            }
            close(client);
        }
    }
}

} // namespace
} // namespace socks_test
} // namespace qixtest
