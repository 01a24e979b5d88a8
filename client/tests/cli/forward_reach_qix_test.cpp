// What a forward shows when the device cannot give what it carries, through the real qix
// program: a reverse forward whose port the device stops publishing during the session goes
// down as refused and comes back, listening again, once the device publishes the port again; a
// target that the device publishes but cannot reach (nothing listens there, a name that does not
// resolve) is named in both logs with the reason, and the forward shows the failure and counts
// it.
#include <gtest/gtest.h>

#include "fwd_pair.h"

namespace forward_reach_qix_test {

using contest::forward_line_until;
using contest::line_with;
using contest::log_until;
using contest::Pair;
using contest::Site;
using Result = contest::Run;

namespace {

constexpr int CURL_NO_LISTENER = 7;

// curl's exit status for a connection to 127.0.0.1:port: 7 when nothing listens there.
int curl_status(const std::string &port)
{
    return contest::run("curl -sS --max-time 10 http://127.0.0.1:" + port + "/ >/dev/null").status;
}

// Whether something listens on 127.0.0.1:port within the bound.
bool listening(const std::string &port)
{
    int64_t end = qix_mono_ms() + 20000;
    while (curl_status(port) == CURL_NO_LISTENER) {
        if (qix_mono_ms() >= end)
            return false;
        qix_sleep_ms(100);
    }
    return true;
}

} // namespace

TEST(CliForwardReachQix, AReverseForwardFollowsTheDevicesPublishedPort)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    std::string rport = std::to_string(contest::free_port());
    std::string spec = rport + ":127.0.0.1:" + std::to_string(contest::free_port());
    Result pub = p.device.qix({"resource", "add", "reverse", rport, "rv"});
    ASSERT_EQ(pub.status, 0) << pub.out << pub.err;
    Result add = c.qix({"forward", "dev", "add", "-R", spec});
    ASSERT_EQ(add.status, 0) << add.err;
    std::string up = "up (callee port " + rport + ")";
    ASSERT_NE(forward_line_until(c, "-R " + spec, up), "");
    EXPECT_TRUE(listening(rport)); // the device listens (nothing behind it)

    // The device stops publishing the port: it stops listening, and the forward says so.
    Result del = p.device.qix({"resource", "del", "rv"});
    ASSERT_EQ(del.status, 0) << del.out << del.err;
    std::string refused = forward_line_until(c, "-R " + spec, "refused");
    EXPECT_NE(refused.find("refused: the device publishes no reverse " + rport), std::string::npos)
        << refused;
    EXPECT_EQ(refused.find(up), std::string::npos) << refused;
    EXPECT_EQ(curl_status(rport), CURL_NO_LISTENER);

    // It publishes the port again: the forward asks again by itself and the device listens.
    pub = p.device.qix({"resource", "add", "reverse", rport, "rv"});
    ASSERT_EQ(pub.status, 0) << pub.out << pub.err;
    EXPECT_NE(forward_line_until(c, "-R " + spec, up), "");
    EXPECT_TRUE(listening(rport));
}

// The README's own example with no web server on the device: curl through -L to a port where
// nothing listens, and through -D to a name that does not resolve.
TEST(CliForwardReachQix, ATargetTheDeviceCannotReachIsLoggedOnBothSidesAndShown)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    std::string lport = std::to_string(contest::free_port());
    std::string target = "127.0.0.1:" + std::to_string(contest::free_port()); // nothing listens
    std::string spec = lport + ":" + target;
    ASSERT_EQ(c.qix({"forward", "dev", "add", "-L", spec}).status, 0);
    Result got = contest::run("curl -sS --max-time 20 http://127.0.0.1:" + lport + "/");
    EXPECT_NE(got.status, 0) << got.out;

    std::string why = target + " not reached by the peer";
    std::string said = "connection refused (nothing listens there)";
    std::string line = forward_line_until(c, "-L " + spec, "(the device: ");
    EXPECT_NE(line.find("up, failed: " + why + " (the device: " + said + ")"), std::string::npos)
        << line;
    EXPECT_NE(line_with(c.qix({"status"}).out, "-L " + spec).find("up, failed: " + why),
              std::string::npos);
    Result json = c.qix({"status", "--json"});
    EXPECT_NE(json.out.find("\"failed\":1,\"failed_why\":\"" + why + "\""), std::string::npos)
        << json.out;
    std::string dev = log_until(p.device, target + " failed");
    EXPECT_NE(dev.find("tunnel: the peer's connection to " + target + " failed: " + said),
              std::string::npos)
        << dev;
    std::string mine = log_until(c, why);
    EXPECT_NE(mine.find("-> " + target + ": " + why), std::string::npos) << mine;

    // A name that does not resolve on the device, through the SOCKS proxy.
    std::string dport = std::to_string(contest::free_port());
    ASSERT_EQ(c.qix({"forward", "dev", "add", "-D", dport}).status, 0);
    ASSERT_NE(forward_line_until(c, "-D " + dport, "up"), "");
    got = contest::run("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + dport +
                       " http://nosuch.invalid/");
    EXPECT_NE(got.status, 0) << got.out;
    line = forward_line_until(c, "-D " + dport, "(the device: ");
    EXPECT_NE(line.find("up, failed: nosuch.invalid:80 not reached by the peer (the device: the name "),
              std::string::npos)
        << line;
    dev = log_until(p.device, "nosuch.invalid:80 failed");
    EXPECT_NE(dev.find("tunnel: the peer's connection to nosuch.invalid:80 failed: the name "),
              std::string::npos)
        << dev;
}

} // namespace forward_reach_qix_test
