// The address of a direct node through the real qix program: a node given by a name is looked
// up again at each attempt, so that it follows its device to a new address (the name's records
// come from an /etc/hosts of the test's own, in a mount namespace); and a saved IPv6 node stays
// in the table while this computer has no IPv6 route to it, says why it waits, and connects
// once there is one (a network namespace of the test's own). Root only; skipped elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "../console/qix_proc.h"
#include "platform/sys.h"

namespace direct_addr_qix_test {

using contest::read_file;
using contest::Site;
using Result = contest::Run;

namespace {

// This process in a new namespace of the kind (CLONE_NEWNS, CLONE_NEWNET) until the end of the
// scope; the daemons it starts meanwhile stay in it. ok is false where it cannot be made.
struct OwnNamespace {
    int kind, back = -1;
    bool ok = false;
    explicit OwnNamespace(int k) : kind(k)
    {
        back = open(k == CLONE_NEWNET ? "/proc/self/ns/net" : "/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        ok = geteuid() == 0 && back >= 0 && unshare(k) == 0;
    }
    ~OwnNamespace()
    {
        if (ok)
            setns(back, kind);
        if (back >= 0)
            close(back);
    }
};

void rewrite(const std::string &path, const std::string &text) // in place: a bind mount follows it
{
    if (FILE *f = fopen(path.c_str(), "w")) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

// Asks node state until its words hold want (or the bound passed); those words.
std::string state_until(Site &s, const std::string &node, const std::string &want)
{
    std::string said; // each look is a run of qix: no spinning
    for (int64_t end = qix_mono_ms() + 30000; qix_mono_ms() < end;) {
        Result r = s.qix({"node", "state", node});
        said = r.out + r.err;
        if (said.find(want) != std::string::npos)
            break;
    }
    return said;
}

} // namespace

// The device behind a name moves to another address and starts again there: the caller, which
// looks the name up again for its next attempt, reaches it there, and the log says so.
TEST(CliDirectAddr, ANameIsLookedUpAgainAtEachAttempt)
{
    OwnNamespace ns(CLONE_NEWNS);
    if (!ns.ok || access("/etc/hosts", F_OK) != 0)
        GTEST_SKIP() << "needs root, mount namespaces and /etc/hosts";
    qixtest::TempDir dir;
    const std::string hosts = dir.file("hosts");
    rewrite(hosts, "127.0.0.1 localhost\n127.0.0.2 nas.qixtest\n");
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);

    Site first, second, caller;
    const std::string port = std::to_string(contest::free_port());
    ASSERT_EQ(first.qix({"listen", "127.0.0.2:" + port, "--psk-file", first.key, "--allow", "lan", "-d"}).status, 0);
    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    Result add = caller.qix({"node", "add", "nas.qixtest:" + port, "--psk-file", first.key, "--name", "nas"});
    EXPECT_EQ(add.status, 0) << add.out << add.err;

    ASSERT_EQ(first.qix({"stop"}).status, 0);
    EXPECT_EQ(state_until(caller, "nas", "retry in").find("connected"), std::string::npos);
    rewrite(hosts, "127.0.0.1 localhost\n127.0.0.3 nas.qixtest\n");
    ASSERT_EQ(second.qix({"listen", "127.0.0.3:" + port, "--psk-file", first.key, "--allow", "lan", "-d"}).status, 0);
    caller.qix({"node", "wake", "nas"});
    std::string state = state_until(caller, "nas", "nas: connected");
    EXPECT_NE(state.find("nas: connected"), std::string::npos) << state;
    Result log = caller.qix({"log", "-n", "200"});
    EXPECT_NE(log.out.find("nas: its name now gives 127.0.0.3:" + port + " (was 127.0.0.2:" + port + ")"),
              std::string::npos)
        << log.out;

    caller.qix({"stop"});
    second.qix({"stop"});
    umount2("/etc/hosts", MNT_DETACH);
}

// A saved node at an IPv6 address, and a start where this computer has no IPv6 route: the node
// stays a node, says why it waits, and connects once the route is there.
TEST(CliDirectAddr, ASavedIPv6NodeWaitsForARoute)
{
    OwnNamespace ns(CLONE_NEWNET);
    if (!ns.ok)
        GTEST_SKIP() << "needs root and network namespaces";
    const std::string v6 = "2001:db8::1";
    auto ip = [](const std::string &words) { return system(("ip " + words + " 2>/dev/null").c_str()); };
    ASSERT_EQ(ip("link set lo up"), 0);
    if (ip("-6 addr add " + v6 + "/128 dev lo nodad") != 0)
        GTEST_SKIP() << "no IPv6 here";

    Site device, caller;
    const std::string port = std::to_string(contest::free_port());
    const std::string node = "[" + v6 + "]:" + port;
    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    Result add = caller.qix({"node", "add", node, "--psk-file", device.key, "--name", "v6", "--no-wait"});
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    ASSERT_EQ(caller.qix({"stop"}).status, 0);
    ASSERT_EQ(ip("-6 addr del " + v6 + "/128 dev lo"), 0);

    ASSERT_EQ(caller.qix({"run", "-d"}).status, 0);
    std::string state = state_until(caller, "v6", "(no_ipv6_route)");
    EXPECT_NE(state.find("v6: retry in "), std::string::npos) << state;
    EXPECT_NE(state.find("(no_ipv6_route)"), std::string::npos) << state;
    Result log = caller.qix({"log", "-n", "200"});
    EXPECT_NE(log.out.find("v6: no route to it over IPv6 here ("), std::string::npos) << log.out;

    ASSERT_EQ(ip("-6 addr add " + v6 + "/128 dev lo nodad"), 0);
    ASSERT_EQ(device.qix({"listen", node, "--psk-file", device.key, "--allow", "lan", "-d"}).status, 0);
    caller.qix({"node", "wake", "v6"});
    state = state_until(caller, "v6", "v6: connected");
    EXPECT_NE(state.find("v6: connected"), std::string::npos) << state;

    caller.qix({"stop"});
    device.qix({"stop"});
}

} // namespace direct_addr_qix_test
