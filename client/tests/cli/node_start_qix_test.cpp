// A caller that starts before its device, through the real qix program: the forwards of a node it
// loads at its start (run --node, or a node saved earlier) listen at once, and curl's
// connection, made before the device runs, waits for the session and gets its answer. The
// README's steps in their order: a node of run --node is kept by node add with the same -L,
// which then comes back with it at the next start. And an address that this computer has no
// route to is said as the system says it.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "fwd_pair.h"
#include "platform/sys.h"

namespace node_start_qix_test {

using contest::forward_line_until;
using contest::line_with;
using contest::read_file;
using contest::Site;
using Result = contest::Run;

namespace {

// Whether a TCP connection to 127.0.0.1:port is established (ss sees it), within the bound.
bool connected_to(const std::string &port)
{
    for (int64_t end = qix_mono_ms() + 20000; qix_mono_ms() < end; qix_sleep_ms(100))
        if (!contest::run("ss -Htn state established '( dport = :" + port + " )'").out.empty())
            return true;
    return false;
}

} // namespace

TEST(CliNodeStartQix, ForwardsOfANodeLoadedAtTheStartListenBeforeItsSession)
{
    if (contest::run("command -v curl && command -v ss").status != 0)
        GTEST_SKIP() << "needs curl and ss";
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "a saved node, qix start" : "run --node");
        Site device, caller;
        const std::string node = "127.0.0.1:" + std::to_string(contest::free_port());
        const std::string lport = std::to_string(contest::free_port());
        // The -L target: the caller's control interface, an HTTP server that the device reaches.
        const std::string spec = lport + ":" + caller.control;
        std::vector<std::string> listen = {"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"};
        if (saved) {
            // Saved while both run; then both stop, and the caller comes back first.
            {
                Result started = device.qix(listen);
                ASSERT_EQ(started.status, 0) << started.out << started.err;
            }
            ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
            Result add = caller.qix({"node", "add", node, "--psk-file", device.key, "--name", "dev", "-L", spec});
            ASSERT_EQ(add.status, 0) << add.out << add.err;
            ASSERT_EQ(caller.qix({"stop"}).status, 0);
            ASSERT_EQ(device.qix({"stop"}).status, 0);
            Result start = caller.qix({"start"});
            ASSERT_EQ(start.status, 0) << start.err;
        } else {
            Result run = caller.qix({"run", "-d", "--node", node + " --psk-file " + device.key +
                                                            " --name dev -L " + spec});
            ASSERT_EQ(run.status, 0) << run.err;
        }
        // Listening with no session: up, waiting for the node.
        std::string line = forward_line_until(caller, "-L " + spec, "up");
        EXPECT_NE(line.find("not connected"), std::string::npos) << line;

        std::string code;
        std::thread client([&] {
            code = contest::run("curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H 'Host: " +
                                caller.control + "' http://127.0.0.1:" + lport + "/v1/status")
                       .out;
        });
        bool waiting = connected_to(lport);
        Result d = device.qix(listen);
        client.join();
        EXPECT_TRUE(waiting) << "curl's connection was not taken before the device ran";
        EXPECT_EQ(d.status, 0) << d.err;
        // The control interface answered (without its token: 401), through the session.
        EXPECT_EQ(code, "401") << read_file(caller.dir.file("qix.log"));
        caller.qix({"stop"});
        device.qix({"stop"});
    }
}

TEST(CliNodeStartQix, NodeAddKeepsANodeOfRunNodeWithItsForward)
{
    Site device, caller;
    const std::string node = "127.0.0.1:" + std::to_string(contest::free_port());
    const std::string lport = std::to_string(contest::free_port());
    const std::string spec = lport + ":127.0.0.1:80";
    ASSERT_EQ(device.qix({"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"}).status, 0);
    Result run = caller.qix({"run", "-d", "--node", node + " --psk-file " + device.key + " -L " + spec +
                                                    " -D 0"});
    ASSERT_EQ(run.status, 0) << run.err;

    Result add = caller.qix({"node", "add", node, "--psk-file", device.key, "--name", "nas", "-L", spec});
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    EXPECT_NE(add.out.find("nas: saved"), std::string::npos) << add.out;
    EXPECT_NE(add.out.find("nas: -L " + spec + " kept (saved)"), std::string::npos) << add.out;
    EXPECT_EQ(add.err.find("that one already"), std::string::npos) << add.err;
    // The forward kept is the one that ran (one -L, still its number), and only it is saved.
    Result fwd = caller.qix({"forward"});
    EXPECT_NE(line_with(fwd.out, "-L " + spec).find("saved"), std::string::npos) << fwd.out;
    EXPECT_EQ(line_with(fwd.out, "-D ").find("saved"), std::string::npos) << fwd.out;
    std::string local = read_file(caller.dir.file("local.json"));
    EXPECT_NE(local.find("\"nas\""), std::string::npos) << local;
    EXPECT_NE(local.find("\"port\": " + lport), std::string::npos) << local;
    EXPECT_EQ(local.find("\"socks\""), std::string::npos) << local;
    ASSERT_EQ(caller.qix({"stop"}).status, 0);

    // The next start brings the node back with its -L, and without the -D of that run.
    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    std::string back = forward_line_until(caller, "-L " + spec, "saved");
    EXPECT_NE(back, "") << caller.qix({"forward"}).out;
    EXPECT_EQ(line_with(caller.qix({"forward"}).out, "-D "), "");
    caller.qix({"stop"});
    device.qix({"stop"});
}

// A caller with no route to the address it is given (a network namespace with only loopback,
// as a machine on another network than the printed address): node add says at once what the
// system answered, not that the key may be wrong after the attempts ran out, and keeps nothing.
TEST(CliNodeStartQix, AnAddressWithNoRouteIsSaidAsTheSystemSaysIt)
{
    if (geteuid() != 0 || contest::run("command -v unshare && command -v ip").status != 0)
        GTEST_SKIP() << "needs root (a network namespace), unshare and ip";
    Site caller;
    const std::string qix = std::string(QIX_BIN) + " -c " + caller.conf;
    const std::string log = caller.dir.file("log.txt");
    Result r = contest::run("cd " + caller.dir.path() + " && export HOME=" + caller.dir.path() +
                            " XDG_CONFIG_HOME=" + caller.dir.path() + "/config && unshare -n sh -c '" +
                            "ip link set lo up && " + qix + " run -d && " + qix + " node add 10.213.0.1:9850 " +
                            "--psk-file " + caller.key + " --name dev; s=$?; " + qix + " node >&2; " + qix +
                            " log -n 100 >" + log + "; " + qix + " stop; exit $s'");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("dev: Network is unreachable: this computer has no route to its address"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("wrong key"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dev: not kept"), std::string::npos) << r.err;
    EXPECT_NE(read_file(log).find("10.213.0.1:9850: Network is unreachable (this computer has no route to "
                                  "it: check the address)"),
              std::string::npos)
        << read_file(log);
}

} // namespace node_start_qix_test
