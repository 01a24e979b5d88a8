// "forward" through the real qix program, a caller connected to a listening device on this
// machine: a SOCKS proxy beyond loopback is warned about and marked, a port 0 shows the port it
// got (in qix forward, the status text and the status JSON), a forward text that does not read
// names its field, a port that another program holds is named with the forward, the device's
// status says where it listens, and a reverse forward that the device refuses says what it would publish, in
// qix forward and in the answer of its add, which waits for the device's.
// What the device publishes decides at once: a UDP forward to a target it does not publish shows
// the refusal before any datagram goes, and both that forward and a refused reverse forward come
// up by themselves once the device publishes them.
#include <gtest/gtest.h>

#include <functional>

#include "../udp/udp_fixture.h"
#include "fwd_pair.h"
#include "platform/sys.h"

namespace forward_qix_test {

using contest::forward_line_until;
using contest::line_with;
using contest::Pair;
using contest::Site;
using Result = contest::Run;

TEST(CliForwardQix, WhatAForwardReallyDoes)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;

    // A SOCKS proxy on every address: allowed, warned about, marked.
    Result open = c.qix({"forward", "dev", "add", "-D", "*:0"});
    EXPECT_EQ(open.status, 0) << open.err;
    EXPECT_NE(open.out.find("warning: -D *:0 listens beyond this computer"), std::string::npos)
        << open.out;
    EXPECT_NE(forward_line_until(c, "-D *:0", "open to the network"), "");
    Result loop = c.qix({"forward", "dev", "add", "-D", "0"});
    EXPECT_EQ(loop.status, 0) << loop.err;
    EXPECT_EQ(loop.out.find("warning"), std::string::npos) << loop.out;

    // Port 0: the port the system chose, the same in qix forward, the text and the JSON status.
    std::string line = forward_line_until(c, "-D 0 ", "(port ");
    ASSERT_NE(line, "");
    std::string chosen = line.substr(line.find("(port ") + 6);
    chosen = chosen.substr(0, chosen.find(')'));
    EXPECT_GT(atoi(chosen.c_str()), 0) << line;
    EXPECT_EQ(line.find("open to the network"), std::string::npos) << line;
    Result text = c.qix({"status"});
    EXPECT_NE(line_with(text.out, "-D 0 ").find("(port " + chosen + ")"), std::string::npos)
        << text.out;
    Result json = c.qix({"status", "--json"});
    EXPECT_NE(json.out.find("\"listen_port\":" + chosen), std::string::npos) << json.out;

    // A text that does not read names the field at fault.
    struct Bad {
        const char *kind, *spec, *why;
    } bad[] = {
        {"-L", "8080:h:x", "HOSTPORT \"x\" is not a port number (1 to 65535)"},
        {"-L", "99999:h:80", "PORT \"99999\" is not a port number (0 to 65535)"},
        {"-L", "8080::80", "HOST is empty"},
        {"-D", "1080/udp", "/udp is for -L and -R"},
        {"-D", "a:b:1080", "the form is -D [BIND:]PORT"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.spec);
        Result r = c.qix({"forward", "dev", "add", b.kind, b.spec});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::string("dev: bad forward ") + b.kind + " " + b.spec + ": " + b.why),
                  std::string::npos)
            << r.err;
    }

    // A port that another program listens on: of several, the add names the one and where.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof at;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&at), &alen), 0);
    std::string taken = std::to_string(ntohs(at.sin_port));
    Result busy = c.qix({"forward", "dev", "add", "-L", "0:127.0.0.1:22", "-L", taken + ":127.0.0.1:22"});
    close(holder);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("dev: -L " + taken + ":127.0.0.1:22: cannot listen on 127.0.0.1:" + taken +
                            ": Address already in use\n"),
              std::string::npos)
        << busy.out << busy.err;
    // The device's status says where it listens for direct callers.
    EXPECT_NE(p.device.qix({"status"}).out.find("direct:  listening on UDP 127.0.0.1:" + p.port + "\n"),
              std::string::npos)
        << p.device.qix({"status"}).out;

    // The device publishes no reverse port: the refusal and what would allow it.
    std::string rport = std::to_string(contest::free_port());
    Result rev = c.qix({"forward", "dev", "add", "-R", rport + ":127.0.0.1:22"});
    EXPECT_EQ(rev.status, 1) << rev.err;
    std::string refused = forward_line_until(c, "-R " + rport, "refused");
    EXPECT_NE(refused.find("refused: the device publishes no reverse " + rport +
                           " (on the device: qix resource add reverse " + rport + " NAME)"),
              std::string::npos)
        << refused;
}

// A UDP forward whose target the device does not publish: dig's queries are refused on the
// device, and qix forward, the status text and the status JSON say so, with what the device
// would publish; once it publishes the target, the next query goes through and "up" is plain.
TEST(CliForwardQix, AUdpForwardShowsTheDevicesRefusal)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    std::string port = std::to_string(contest::free_port()),
                target = "127.0.0.1:" + std::to_string(contest::free_port());
    std::string spec = port + ":" + target + "/udp";
    Result add = c.qix({"forward", "dev", "add", "-L", spec});
    ASSERT_EQ(add.status, 0) << add.err;
    // A query that nobody answers: sent, and left to time out on its own.
    std::string dig = "dig @127.0.0.1 -p " + port + " example.org +tries=1 +timeout=1 >/dev/null 2>&1 &";

    // Asks until the forward's line holds "refused" (or no longer does), a query through the
    // forward before each look.
    auto line_after_queries = [&](bool refused) {
        std::string line;
        int64_t end = qix_mono_ms() + 20000;
        do {
            contest::run(dig);
            line = line_with(c.qix({"forward"}).out, "-L " + spec);
        } while ((line.find("refused") != std::string::npos) != refused && qix_mono_ms() < end);
        return line;
    };
    std::string why = target + "/udp not published by the peer";
    std::string refused = line_after_queries(true);
    EXPECT_NE(refused.find("up, refused: " + why + " (on the device: qix resource add udp " +
                           target + " NAME)"),
              std::string::npos)
        << refused;
    EXPECT_NE(line_with(c.qix({"status"}).out, "-L " + spec).find("up, refused: " + why),
              std::string::npos);
    // The line may say "refused" from the device's published list before any query was
    // refused; the JSON's count and "refused_why" are the device's refusals: a query first.
    Result json;
    int64_t end = qix_mono_ms() + 20000;
    do {
        contest::run(dig);
        json = c.qix({"status", "--json"});
    } while (json.out.find("\"refused_why\":") == std::string::npos && qix_mono_ms() < end);
    EXPECT_NE(json.out.find("\"state\":\"up\",\"status\":\"up, refused: " + why + "\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"refused_why\":\"" + why + "\""), std::string::npos) << json.out;

    Result pub = p.device.qix({"resource", "add", "udp", target, "dns"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    std::string line = line_after_queries(false);
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line.substr(line.size() - 3), " up") << line;
}

// curl through a TCP forward to a target that the device does not publish (a network that is
// not one of its own, outside its --allow lan): the connection is reset, the device's log names
// the target, why it refused it and what would publish it, the caller's log names the forward
// and the refused target, the status text shows the refusal and qix forward the device's word.
TEST(CliForwardQix, ATcpForwardsRefusedTargetIsLoggedOnBothSidesAndShown)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    std::string port = std::to_string(contest::free_port());
    std::string spec = port + ":198.18.2.5:80"; // never reached: refused before any connect
    Result add = c.qix({"forward", "dev", "add", "-L", spec});
    ASSERT_EQ(add.status, 0) << add.err;
    std::string curl = "curl -sS --max-time 20 http://127.0.0.1:" + port + "/";
    Result got = contest::run(curl);
    EXPECT_NE(got.status, 0) << got.out;

    std::string why = "198.18.2.5:80 not published by the peer";
    std::string said = "not in --allow lan (this computer and the private networks of its "
                       "interfaces); qix resource add tcp 198.18.2.5:80 NAME publishes it";
    std::string line = forward_line_until(c, "-L " + spec, "(the device: ");
    EXPECT_NE(line.find("up, refused: " + why + " (the device: " + said + ")"), std::string::npos)
        << line;
    EXPECT_NE(line_with(c.qix({"status"}).out, "-L " + spec).find("up, refused: " + why),
              std::string::npos);

    // Each side's log, as qix log shows it (the caller's line follows the device's answer).
    using contest::log_until;
    std::string dev = log_until(p.device, "198.18.2.5:80 refused");
    EXPECT_NE(dev.find("tunnel: the peer's connection to 198.18.2.5:80 refused: " + said),
              std::string::npos)
        << dev;
    std::string mine = log_until(c, "refused by the device");
    EXPECT_NE(mine.find("-> 198.18.2.5:80: refused by the device: " + why), std::string::npos)
        << mine;

    // Through a SOCKS proxy (curl its client) the caller's log names the target too, and the
    // proxy's line in qix forward.
    std::string socks = std::to_string(contest::free_port());
    ASSERT_EQ(c.qix({"forward", "dev", "add", "-D", socks}).status, 0);
    got = contest::run("curl -sS --max-time 20 --socks5 127.0.0.1:" + socks + " http://198.18.2.6:81/");
    EXPECT_NE(got.status, 0) << got.out;
    std::string socks_why = "198.18.2.6:81 not published by the peer";
    mine = log_until(c, socks_why);
    EXPECT_NE(mine.find("socks 127.0.0.1:" + socks + ": refused by the device: " + socks_why),
              std::string::npos)
        << mine;
    EXPECT_NE(forward_line_until(c, "-D " + socks, "up, refused: " + socks_why), "")
        << c.qix({"forward"}).out;
}

// A qix without the right to make a network device (here root without CAP_NET_ADMIN, as a
// user's qix is) refuses a -T forward at once with that reason, whether given to node add or
// to forward add: it said "added" and retried opening the device for ever.
TEST(CliForwardQix, TunForwardWithoutTheRightIsRefusedAtOnce)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    Site device, caller;
    const std::string node = "127.0.0.1:" + std::to_string(contest::free_port());
    Result d = device.qix({"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"});
    ASSERT_EQ(d.status, 0) << d.err;
    Result c = contest::run("cd " + contest::quote(caller.dir.path()) + " && HOME=" +
                            contest::quote(caller.dir.path()) +
                            " setpriv --inh-caps=-net_admin --bounding-set=-net_admin " +
                            contest::quote(QIX_BIN) + " -c " + contest::quote(caller.conf) +
                            " run -d");
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string refused = "-T 10.201.0.0/24: cannot open /dev/net/tun: needs CAP_NET_ADMIN";

    Result add = caller.qix({"node", "add", node, "--psk-file", device.key, "--name", "dev",
                             "-T", "10.201.0.0/24"});
    EXPECT_EQ(add.status, 1) << add.out << add.err;
    EXPECT_NE((add.out + add.err).find(refused), std::string::npos) << add.out << add.err;

    Result plain = caller.qix({"node", "add", node, "--psk-file", device.key, "--name", "dev",
                               "--temp"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    Result fwd = caller.qix({"forward", "dev", "add", "-T", "10.201.0.0/24"});
    EXPECT_NE(fwd.status, 0) << fwd.out << fwd.err;
    EXPECT_NE((fwd.out + fwd.err).find(refused), std::string::npos) << fwd.out << fwd.err;
    EXPECT_EQ(caller.qix({"forward"}).out.find("10.201.0.0/24"), std::string::npos);

    caller.qix({"stop"});
    device.qix({"stop"});
}

// The device's list decides without traffic: a UDP forward to a target it does not publish is
// shown refused (qix forward and the status text) before any datagram is sent, and a reverse
// forward it refused stays refused; once the device publishes both, the UDP forward is plainly
// "up" and the reverse forward comes up by itself, with no delete and add and still no datagram.
TEST(CliForwardQix, RefusalsFollowWhatTheDevicePublishes)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    std::string target = "127.0.0.1:" + std::to_string(contest::free_port());
    std::string spec = std::to_string(contest::free_port()) + ":" + target + "/udp";
    std::string rport = std::to_string(contest::free_port());
    Result udp = c.qix({"forward", "dev", "add", "-L", spec});
    ASSERT_EQ(udp.status, 0) << udp.err;
    // The add of a reverse forward answers once the device has: refused, it waits, and says so
    // (never "added" first).
    Result rev = c.qix({"forward", "dev", "add", "-R", rport + ":127.0.0.1:22"});
    EXPECT_EQ(rev.status, 1) << rev.out << rev.err;
    EXPECT_EQ(rev.err, "dev: -R " + rport + ":127.0.0.1:22 asked of the device\ndev: -R " + rport +
                           ":127.0.0.1:22 waits: refused: the device publishes no reverse " + rport +
                           " (on the device: qix resource add reverse " + rport + " NAME)\n");

    std::string why = "up, refused: " + target + "/udp not published by the peer";
    EXPECT_NE(forward_line_until(c, "-L " + spec, why), "") << c.qix({"forward"}).out;
    EXPECT_NE(line_with(c.qix({"status"}).out, "-L " + spec).find(why), std::string::npos)
        << c.qix({"status"}).out;
    EXPECT_NE(forward_line_until(c, "-R " + rport, "refused: the device publishes no reverse " + rport),
              "")
        << c.qix({"forward"}).out;

    Result pub = p.device.qix({"resource", "add", "udp", target, "dns"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    Result pub_rev = p.device.qix({"resource", "add", "reverse", rport, "back"});
    ASSERT_EQ(pub_rev.status, 0) << pub_rev.err;

    auto plain_up = [](const std::string &line) {
        return line.size() > 3 && line.substr(line.size() - 3) == " up";
    };
    EXPECT_NE(forward_line_until(c, "-L " + spec, plain_up), "") << c.qix({"forward"}).out;
    EXPECT_TRUE(plain_up(line_with(c.qix({"status"}).out, "-L " + spec))) << c.qix({"status"}).out;
    EXPECT_NE(forward_line_until(c, "-R " + rport, "up (callee port " + rport + ")"), "")
        << c.qix({"forward"}).out;
    // One the device publishes: asked, then added, up by the time the add answers.
    std::string rport2 = std::to_string(contest::free_port());
    ASSERT_EQ(p.device.qix({"resource", "add", "reverse", rport2, "back2"}).status, 0);
    rev = c.qix({"forward", "dev", "add", "-R", rport2 + ":127.0.0.1:22"});
    EXPECT_EQ(rev.status, 0) << rev.err;
    EXPECT_EQ(rev.out, "dev: -R " + rport2 + ":127.0.0.1:22 asked of the device\ndev: -R " + rport2 +
                           ":127.0.0.1:22 added\n");
    EXPECT_NE(line_with(c.qix({"forward"}).out, "-R " + rport2).find("up (callee port " + rport2 + ")"),
              std::string::npos)
        << c.qix({"forward"}).out;
}

// One datagram from client through the forward on port to the echo service on target, and its
// answer back: true once the answer came (a datagram lost while the session or the flow starts
// is sent again) before the bound.
bool echo_through(int client, uint16_t port, int target, const std::string &msg)
{
    int64_t end = qix_mono_ms() + 20000;
    while (qix_mono_ms() < end) {
        udptest::send_to(client, port, msg);
        pollfd t{target, POLLIN, 0};
        if (poll(&t, 1, 500) > 0) {
            sockaddr_in from;
            std::string got = udptest::recv_one(target, &from);
            sendto(target, got.data(), got.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   sizeof from);
        }
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 500) > 0 && udptest::recv_one(client) == msg)
            return true;
    }
    return false;
}

// The last column of the status text's session row: the connections the session carries.
std::string session_conns(Site &c)
{
    std::string text = c.qix({"status"}).out;
    std::string row = line_with(text, "  out ");
    size_t end = row.find_last_not_of(' ');
    size_t start = end == std::string::npos ? end : row.find_last_of(' ', end);
    return start == std::string::npos ? "" : row.substr(start + 1, end - start);
}

// An echo flow through a UDP forward is a connection it carries: the forward's count in the
// status JSON and the session's in the status text say 1 while it runs, and 2 once a second
// client's flow runs beside it.
TEST(CliForwardQix, AUdpForwardCountsItsFlows)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    uint16_t tport = 0, cport[2] = {};
    int target = udptest::udp_bound(&tport);
    int client[2] = {udptest::udp_bound(&cport[0]), udptest::udp_bound(&cport[1])};
    ASSERT_GE(target, 0);
    ASSERT_GE(client[0], 0);
    ASSERT_GE(client[1], 0);
    std::string to = "127.0.0.1:" + std::to_string(tport);
    Result pub = p.device.qix({"resource", "add", "udp", to, "echo"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    uint16_t port = (uint16_t)contest::free_port();
    Result add = c.qix({"forward", "dev", "add", "-L", std::to_string(port) + ":" + to + "/udp"});
    ASSERT_EQ(add.status, 0) << add.err;

    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(echo_through(client[n - 1], port, target, "ping " + std::to_string(n)));
        std::string json = c.qix({"status", "--json"}).out;
        EXPECT_NE(json.find("\"proto\":\"udp\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"conns\":" + std::to_string(n) + "}"), std::string::npos) << json;
        EXPECT_EQ(session_conns(c), std::to_string(n)) << c.qix({"status"}).out;
    }
    close(target);
    close(client[0]);
    close(client[1]);
}

} // namespace forward_qix_test
