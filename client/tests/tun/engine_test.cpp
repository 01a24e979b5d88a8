// The TUN engine with packets fed in memory: network texts and route checks, the longest route
// choosing the session, TCP carried through a real tunnel pair to a loopback target, connections
// that wait for a session, and the limits.
#include "engine_fixture.h"
#include "logcapture.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "tcpends.h"
#include "tunpipe.h"
#include "tunnel/policy.h"

#include <arpa/inet.h>
#include <memory>
#include <sched.h>
#include <thread>

namespace engine_test {

namespace {

using namespace tuntest;
using tunpkt::addr;

const uint32_t APP = addr(198, 19, 0, 7); // the local application's address

TEST(TunParse, NetworkTexts)
{
    // Exactly one of net and err is set in a row, and net decides which branch of the loop below
    // checks it.
    struct Row {
        const char *spec;
        const char *net; // normalised "%s/%d", or null when refused
        // The full message, compared character for character, so a change of wording in the parser
        // has to be made here too.
        const char *err;
    } rows[] = {
        {"10.1.2.3/16", "10.1.0.0/16", nullptr},
        {"10.1.2.3", "10.1.2.3/32", nullptr},
        {"10.0.0.0/8", "10.0.0.0/8", nullptr},
        {"10.0.0.0/7", nullptr, "-T 10.0.0.0/7: at least /8 (a default route is not supported yet)"},
        {"0.0.0.0/0", nullptr, "-T 0.0.0.0/0: at least /8 (a default route is not supported yet)"},
        {"10.0.0.0/33", nullptr, "-T 10.0.0.0/33: bad prefix length"},
        {"10.0.0.0/16x", nullptr, "-T 10.0.0.0/16x: bad prefix length"},
        {"10.0.0.0/", nullptr, "-T 10.0.0.0/: bad prefix length"},
        {"10.0.0.0/-8", nullptr, "-T 10.0.0.0/-8: bad prefix length"},
        {"fd00::/8", nullptr, "-T fd00::/8: IPv4 networks only"},
        {"intranet", nullptr, "-T intranet: not a network (10.1.0.0/16)"},
        {"127.0.0.0/8", nullptr, "-T 127.0.0.0/8: lies in 127.0.0.0/8, this host's loopback: it "
                                 "answers there itself (nothing is ever routed into the TUN there)"},
        {"127.1.2.0/24", nullptr, "-T 127.1.2.0/24: lies in 127.0.0.0/8, this host's loopback: it "
                                  "answers there itself (nothing is ever routed into the TUN there)"},
        {"224.0.0.0/8", nullptr, "-T 224.0.0.0/8: lies in 224.0.0.0/4, multicast (nothing is ever "
                                 "routed into the TUN there)"},
        {"239.255.0.0/16", nullptr, "-T 239.255.0.0/16: lies in 224.0.0.0/4, multicast (nothing is "
                                    "ever routed into the TUN there)"},
        {"255.255.255.255", nullptr, "-T 255.255.255.255: lies in 240.0.0.0/4, reserved and broadcast "
                                     "(nothing is ever routed into the TUN there)"},
        {"0.1.0.0/16", nullptr, "-T 0.1.0.0/16: lies in 0.0.0.0/8, no destination (nothing is ever "
                                "routed into the TUN there)"},
        {"223.255.255.0/24", "223.255.255.0/24", nullptr},
        {"126.0.0.0/8", "126.0.0.0/8", nullptr},
        {"128.0.0.0/8", "128.0.0.0/8", nullptr},
        {"10.1.2/24", nullptr, "-T 10.1.2/24: not a network (10.1.0.0/16)"},
    };
    for (const Row &r : rows) {
        uint32_t net = 0;
        int prefix = 0;
        char err[160] = "";
        int rc = qix_tun_parse(r.spec, &net, &prefix, err, sizeof err);
        if (r.net) {
            // The assertion comes before net and prefix are formatted, since they mean something
            // only after a successful parse.
            ASSERT_EQ(rc, 0) << r.spec << ": " << err;
            char text[40];
            in_addr a{htonl(net)};
            snprintf(text, sizeof text, "%s/%d", inet_ntoa(a), prefix);
            EXPECT_STREQ(text, r.net) << r.spec;
        } else {
            EXPECT_EQ(rc, -1) << r.spec;
            EXPECT_STREQ(err, r.err) << r.spec;
        }
    }
}

TEST_F(Engine, RouteChecksAndTheOneDevice)
{
    char err[200] = "";
    EXPECT_EQ(qix_tun_route_add(t, 1, "198.19.0.0/16", err, sizeof err), -1);
    EXPECT_STREQ(err, "-T 198.19.0.0/16: covers the TUN's own address (tun_addr)");
    EXPECT_FALSE(fake.open) << "a refused route leaves the interface down";

    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    // Adding the same network for the same forward again succeeds without asking the device for a
    // second route; the single "+" entry checked below shows it.
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << "same forward";
    EXPECT_TRUE(fake.open);
    EXPECT_STREQ(qix_tun_name(t), "qixm0");
    EXPECT_EQ(fake.routes, std::vector<std::string>{"+198.18.0.0/16"});

    // A second engine of this process cannot have the stack while this one does.
    qix_tun_settings s = settings();
    // Creating the second engine is not what fails: the clash shows when it adds a route and needs
    // the device.
    qix_tun *other = qix_tun_new(loop, nullptr, &s, nullptr, nullptr);
    EXPECT_EQ(qix_tun_route_add(other, 7, "198.18.64.0/24", err, sizeof err), -1);
    EXPECT_STREQ(err, "another qix instance of this program has the TUN (one per process)");
    qix_tun_free(other);

    // Forward 1 already holds one route, so forwards 2 to 64 fill the table exactly. Their /24
    // networks lie inside forward 1's /16, so overlap between forwards is accepted as long as the
    // prefixes differ.
    for (uint32_t i = 2; i <= QIX_TUN_ROUTES_MAX; i++) {
        char spec[40];
        snprintf(spec, sizeof spec, "198.18.%u.0/24", i);
        ASSERT_EQ(qix_tun_route_add(t, i, spec, err, sizeof err), 0) << err;
    }
    EXPECT_EQ(qix_tun_route_add(t, 99, "198.18.200.0/24", err, sizeof err), -1);
    EXPECT_STREQ(err, "at most 64 -T networks");

    // Removing every route takes the device down; the status then names the configured device.
    for (uint32_t i = 1; i <= QIX_TUN_ROUTES_MAX; i++)
        qix_tun_route_del(t, i);
    EXPECT_FALSE(fake.open);
    // The last route call the device saw was a removal, so routes are withdrawn through the device
    // and not just forgotten in the table.
    EXPECT_EQ(fake.routes.back().substr(0, 1), "-");
    char sum[200];
    qix_tun_summary(t, sum, sizeof sum);
    EXPECT_STREQ(sum, "qixm0 down (no -T network)");
    std::string json = status();
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // counters after "routes" are left unchecked.
    EXPECT_EQ(json.rfind("{\"built\":true,\"up\":false,\"name\":\"qixm0\",\"addr\":\"198.19.255.1\","
                         "\"mtu\":1500,\"routes\":0,", 0), 0u) << json;

    // Now the other engine may have it.
    other = qix_tun_new(loop, nullptr, &s, nullptr, nullptr);
    // Both engines use the same device ops and so the same Fake, which is why fake.open below
    // tells about this engine's device. Freeing the engine with its route still in place must
    // close it.
    EXPECT_EQ(qix_tun_route_add(other, 7, "198.18.64.0/24", err, sizeof err), 0) << err;
    qix_tun_free(other);
    EXPECT_FALSE(fake.open);
}

// The checks against a host whose one interface is 10.50.0.1/24.
void expect_host_networks_refused(const qix_tun_settings &s)
{
    struct Row {
        const char *spec;
        const char *err;
    } rows[] = {
        {"10.50.0.0/16", "-T 10.50.0.0/16: meets this host's own network (10.50.0.1/24): its "
                         "own traffic would go into the TUN"},
        {"10.50.0.128/25", "-T 10.50.0.128/25: meets this host's own network (10.50.0.1/24): "
                           "its own traffic would go into the TUN"},
        {"10.51.0.0/16", ""},
        {"198.19.255.0/24", "-T 198.19.255.0/24: covers the TUN's own address (tun_addr)"},
    };
    for (const Row &r : rows) {
        char err[200] = "";
        // The buffer is fresh for each row, so an accepted network must also leave it empty.
        EXPECT_EQ(qix_tun_check(&s, nullptr, r.spec, err, sizeof err), r.err[0] ? -1 : 0);
        EXPECT_STREQ(err, r.err);
    }
}

TEST(TunCheck, NetworksOfThisHostAreRefused)
{
    if (!qixtest::can_use_netns())
        GTEST_SKIP() << "needs root and network namespaces";
    // unshare moves only the calling thread into the new network namespace, so a thread of its own
    // keeps the rest of the test process in the host's network. Commands started by system() from
    // this thread inherit the new namespace.
    std::thread th([] {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        // Up and running: a veth end carries once its peer is up too.
        ASSERT_EQ(system("ip link add d0 type veth peer name d1 && ip addr add 10.50.0.1/24 dev d0 "
                         "&& ip link set d1 up && ip link set d0 up && for i in $(seq 300); do "
                         "ip -o link show d0 | grep -q 'state UP' && break; sleep 0.01; done"), 0);
        // Settings without an interface list make the check read the system's interfaces, here
        // those of the new namespace.
        expect_host_networks_refused(qix_tun_settings{});
    });
    // The thread must be joined before th goes out of scope, as destroying a joinable std::thread
    // ends the program.
    th.join();
}

// The interface list of the settings stands for the system's: the same checks, and a list that
// claims more entries than asked for is read only up to the room given.
TEST(TunCheck, InterfacesFromTheSettings)
{
    qix_tun_settings s{};
    s.if_list = [](qix_if_addr *out, int max) {
        const uint8_t lo[4] = {127, 0, 0, 1}, own[4] = {10, 50, 0, 1};
        for (int i = 0; i < max; i++) {
            out[i] = qix_if_addr{};
            out[i].family = AF_INET;
            memcpy(out[i].addr, i == 0 ? own : lo, 4);
            out[i].prefix = i == 0 ? 24 : 8;
            out[i].loopback = i != 0;
        }
        // Claims five entries more than fit; a caller that took this count at its word would read
        // past its array.
        return max + 5;
    };
    expect_host_networks_refused(s);
}

// A loopback echo target behind a real tunnel pair that the fake session opens on.
struct Far {
    // A Far is a local of the test body, so it is destroyed before TearDown frees the loop it runs
    // on.
    Far(qix_loop *loop, Fake &fake)
        : server(loop, [loop](int fd) { return std::make_unique<qixtest::StreamEnd>(loop, fd, true); })
    {
        qix_policy_add(&policy, "*");
        pipe = std::make_unique<qixtest::TunPipe>(loop, &policy);
        pipe->start();
        // Until this is set, s_open answers -1 for each connection, so a test that needs a working
        // session creates its Far before the connection is opened.
        fake.tunnel = pipe->caller.tun;
        fake.target_port = server.port;
    }
    // The pipe holds a pointer to the policy. Members are destroyed in reverse order, so the pipe
    // goes first and the policy outlives it.
    qix_policy policy{};
    qixtest::TcpServer server;
    std::unique_ptr<qixtest::TunPipe> pipe;
};

// Runs the loop until cond holds, at most a bounded number of passes.
template <class F>
bool until(Engine *e, qix_loop *loop, F cond)
{
    // cond runs before each pass, so a condition that already holds costs no pass.
    for (int i = 0; i < 3000 && !cond(); i++)
        qix_loop_once(loop, 1);
    (void)e;
    // cond is evaluated once more here after it has held, so it must stay true when called again.
    // Conditions that empty the output with take() therefore keep their result in the Client.
    return cond();
}

TEST_F(Engine, TheLongestRouteChoosesTheSession)
{
    char err[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    ASSERT_EQ(qix_tun_route_add(t, 2, "198.18.1.0/24", err, sizeof err), 0) << err;
    fake.calls[1] = fake.calls[2] = true;
    Far far(loop, fake);
    Client a{this, APP, addr(198, 18, 1, 3), 40001, 80};
    Client b{this, APP, addr(198, 18, 2, 1), 40002, 443};
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    // call_of records each request, so this also shows that the engine asked once per connection.
    EXPECT_EQ(fake.asked, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(fake.opened, (std::vector<std::string>{"198.18.1.3:80", "198.18.2.1:443"}));
}

TEST_F(Engine, BytesBothWaysAndBothEnds)
{
    char err[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    fake.calls[1] = true;
    Far far(loop, fake);
    Client c{this, APP, addr(198, 18, 7, 7), 40000, 7};
    ASSERT_TRUE(c.connect());
    std::string sent;
    // 40 chunks of 1000 bytes, sent without reading acknowledgements in between. Each fits the MTU
    // of 1500 with its headers, and the changing letter makes a lost or swapped neighbour visible
    // in the comparison.
    for (int i = 0; i < 40; i++) {
        std::string chunk(1000, (char)('a' + i % 26));
        sent += chunk;
        c.send(chunk);
    }
    c.close_send();
    ASSERT_TRUE(until(this, loop, [&] {
        std::vector<Seg> segs = take();
        c.absorb(segs);
        // Stopping on a reset as well lets the checks below report it at once instead of using up
        // the passes.
        return c.fin || c.rst;
    }));
    EXPECT_FALSE(c.rst);
    EXPECT_EQ(c.got.size(), sent.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 40000 bytes.
    EXPECT_TRUE(c.got == sent) << "the echo came back changed";
    // Both ends closed: the connection leaves the engine.
    ASSERT_TRUE(until(this, loop, [&] {
        std::vector<Seg> segs = take();
        c.absorb(segs);
        char sum[200];
        qix_tun_summary(t, sum, sizeof sum);
        // The leading space matters: without it "10 TCP connections" would match too.
        return std::string(sum).find(" 0 TCP connections") != std::string::npos;
    }));
    EXPECT_FALSE(c.rst);
}

TEST_F(Engine, ConnectionsWaitForASessionThenGoOrAreReset)
{
    qixtest::LogCapture logs(QIX_LOG_WARN);
    char err[200], sum[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    Client early{this, APP, addr(198, 18, 0, 5), 41000, 7};
    // No session exists yet, as calls[1] is still false, but the handshake completes: the engine
    // answers the SYN itself and holds the connection.
    ASSERT_TRUE(early.connect());
    early.send("waited");
    qix_tun_summary(t, sum, sizeof sum);
    EXPECT_STREQ(sum, "qixm0 up, 1 network, 1 TCP connection (1 waiting for a session), 0 UDP flows");

    // The session comes up within 30 s: the connection goes, with what it buffered.
    advance(20000);
    fake.calls[1] = true;
    Far far(loop, fake);
    // The session and its tunnel are in place before the kick, which makes the engine try its
    // waiting connections again.
    qix_tun_kick(t);
    ASSERT_TRUE(until(this, loop, [&] {
        std::vector<Seg> segs = take();
        early.absorb(segs);
        return early.got == "waited";
    }));

    // Without a session for 30 s: reset, with the warning.
    fake.calls[1] = false;
    Client late{this, APP, addr(198, 18, 0, 6), 41001, 7};
    ASSERT_TRUE(late.connect());
    // The wait counts from this connection's own start: at 29 s it must still stand, and the two
    // steps of 1 s below carry it to 30 s and then 31 s, past the limit.
    advance(29000);
    std::vector<Seg> segs = take();
    late.absorb(segs);
    EXPECT_FALSE(late.rst);
    advance(1000);
    advance(1000);
    segs = take();
    late.absorb(segs);
    EXPECT_TRUE(late.rst);
    EXPECT_EQ(logs.count("tun: 198.18.0.6:7: no session within 30 s, reset"), 1);
    EXPECT_FALSE(early.rst);
}

TEST_F(Engine, ASessionThatRefusesResetsTheConnection)
{
    char err[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    fake.calls[1] = true;
    // call_of still returns a session; it is s_open that fails, so this is a refusal and not a
    // wait.
    fake.refuse_open = true;
    Client c{this, APP, addr(198, 18, 0, 5), 41000, 7};
    std::vector<Seg> rest;
    // Segments that connect reads besides the SYN-ACK go to rest and are not absorbed, so the
    // reset found below is one written after the handshake's ACK.
    c.connect(&rest);
    std::vector<Seg> segs = take();
    c.absorb(segs);
    EXPECT_TRUE(c.rst);
    std::string json = status();
    EXPECT_NE(json.find("\"tcp\":0,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"refused\":1}"), std::string::npos) << json;
}

TEST_F(Engine, AtMost4096Connections)
{
    char err[200], sum[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    // No session is up, so each connection stays in the waiting state and keeps its place although
    // its Client is gone. With 4096 connections the ports run from 1024 to 5119 and the source
    // address stays APP.
    for (int i = 0; i < QIX_TUN_TCP_MAX; i++) {
        Client c{this, APP + (uint32_t)(i / 60000), addr(198, 18, 0, 5), (uint16_t)(1024 + i % 60000), 7};
        ASSERT_TRUE(c.connect()) << i;
    }
    qix_tun_summary(t, sum, sizeof sum);
    EXPECT_STREQ(sum, "qixm0 up, 1 network, 4096 TCP connections (4096 waiting for a session), 0 UDP flows");
    // Port 65000 is outside the range used above, so this is a new connection. Its handshake still
    // completes and the reset follows; the unchanged summary shows that it displaced none of the
    // others.
    Client extra{this, APP, addr(198, 18, 0, 5), 65000, 7};
    ASSERT_TRUE(extra.connect());
    std::vector<Seg> segs = take();
    extra.absorb(segs);
    EXPECT_TRUE(extra.rst);
    qix_tun_summary(t, sum, sizeof sum);
    EXPECT_STREQ(sum, "qixm0 up, 1 network, 4096 TCP connections (4096 waiting for a session), 0 UDP flows");
}

TEST_F(Engine, PacketsTheEngineDoesNotCarryAreDropped)
{
    char err[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    Bytes icmp = tunpkt::ip4(1, APP, addr(198, 18, 0, 1), Bytes(8, 0));
    Bytes v6(40, 0);
    // The high four bits of the first byte are the IP version, here 6.
    v6[0] = 0x60;
    Bytes outside = tunpkt::udp(APP, 5000, addr(198, 17, 0, 1), 53, "x");
    Bytes short_hdr = tunpkt::udp(APP, 5000, addr(198, 18, 0, 1), 53, "x");
    // The low four bits count 32-bit words: 4 words are 16 bytes, below the 20 that an IPv4 header
    // needs.
    short_hdr[0] = 0x44; // header length 16
    // One byte short of the smallest IPv4 header.
    Bytes truncated(short_hdr.begin(), short_hdr.begin() + 19);
    for (const Bytes &p : {icmp, v6, outside, short_hdr, truncated})
        feed(p);
    EXPECT_TRUE(fake.sent.empty());
    std::string json = status();
    // The five packets count as dropped and not as packets_in.
    EXPECT_NE(json.find("\"packets_in\":0,\"packets_out\":0,\"dropped\":5,"), std::string::npos) << json;
}

// A device that fails takes the interface down with it (its connections gone) while the routes
// stay; the next route opens a device that carries every route of the table again.
TEST_F(Engine, AFailedDeviceComesBackWithEveryRouteOnTheNextRoute)
{
    qixtest::LogCapture logs(QIX_LOG_WARN);
    char err[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    ASSERT_EQ(qix_tun_route_add(t, 2, "198.20.0.0/16", err, sizeof err), 0) << err;
    Client waiting{this, APP, addr(198, 18, 0, 5), 41000, 7}; // no session: it waits
    ASSERT_TRUE(waiting.connect());
    fake.read_fails = true;
    // d_read fails before it takes the packet from the queue, so this datagram stays there and is
    // read from the new device ahead of the SYN sent at the end.
    feed(tunpkt::udp(APP, 5000, addr(198, 18, 0, 1), 53, "x"));
    EXPECT_FALSE(fake.open);
    EXPECT_EQ(logs.count("tun: qixm0: read failed: the device is gone"), 1);
    // The name is empty while no device is open, whereas the status goes on naming the configured
    // one.
    EXPECT_STREQ(qix_tun_name(t), "");
    std::string json = status();
    EXPECT_NE(json.find("\"up\":false,\"name\":\"qixm0\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"routes\":2,\"tcp\":0,\"waiting\":0,"), std::string::npos) << json;
    char sum[200];
    qix_tun_summary(t, sum, sizeof sum);
    EXPECT_STREQ(sum, "qixm0 down (the device is gone; 2 -T networks kept)");

    fake.read_fails = false;
    // Cleared before the next route is added, so the list compared below holds just what the new
    // device was asked for: the two kept routes first, then the new one.
    fake.routes.clear();
    ASSERT_EQ(qix_tun_route_add(t, 3, "198.21.0.0/16", err, sizeof err), 0) << err;
    EXPECT_TRUE(fake.open);
    EXPECT_EQ(fake.routes,
              (std::vector<std::string>{"+198.18.0.0/16", "+198.20.0.0/16", "+198.21.0.0/16"}));
    EXPECT_EQ(qix_tun_route_count(t), 3);
    // The new device carries the earlier routes' traffic.
    fake.calls[1] = true;
    Far far(loop, fake);
    Client again{this, APP, addr(198, 18, 0, 9), 41001, 7};
    ASSERT_TRUE(again.connect());
    EXPECT_EQ(fake.opened.back(), "198.18.0.9:7");
}

} // namespace

} // namespace engine_test
