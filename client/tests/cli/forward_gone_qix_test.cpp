// A forwarded connection whose client's computer goes away without a word, through the real qix
// program: nc writes into a target that never reads, from a network namespace of its own, and
// the namespace's link is cut and the namespace removed. The caller's keepalive (shortened by
// QIX_TEST_KEEPALIVE_S) finds the client dead, the connection is ended, and the device resets
// its socket toward the target, so that what its system held for it goes. Needs root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "../console/qix_proc.h"
#include "fwd_pair.h"

namespace forward_gone_qix_test {

using contest::Pair;
using contest::Site;
using Result = contest::Run;

// Sockets toward port that are established (as ss counts them).
int established_to(const std::string &port)
{
    Result r = contest::run("ss -Htn state established '( dport = :" + port + " )' | wc -l");
    return atoi(r.out.c_str());
}

TEST(CliForwardGoneQix, AClientWhoseComputerWentAwayIsFoundAndItsTargetSocketReset)
{
    if (geteuid() != 0 || contest::run("command -v ip && command -v nc && command -v ss && "
                                       "command -v python3").status != 0)
        GTEST_SKIP() << "needs root, ip, nc, ss and python3";
    setenv("QIX_TEST_KEEPALIVE_S", "1", 1);
    Pair p;
    unsetenv("QIX_TEST_KEEPALIVE_S");
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;

    std::string id = std::to_string(getpid() % 100000);
    // A /30 of this test's own, so that runs at once do not share addresses.
    int block = (getpid() % 16384) * 4;
    std::string base = "10.98." + std::to_string(block / 256) + ".";
    std::string mine = base + std::to_string(block % 256 + 1), theirs = base + std::to_string(block % 256 + 2);
    std::string ns = "qixgone" + id, here = "qg" + id + "a", there = "qg" + id + "b";
    struct Net {
        std::string ns, here;
        ~Net()
        {
            contest::run("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9");
            contest::run("ip link del " + here + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null");
        }
    } net{ns, here};
    Result made = contest::run(
        "ip netns add " + ns + " && ip link add " + here + " type veth peer name " + there +
        " netns " + ns + " && ip addr add " + mine + "/30 dev " + here + " && ip link set " + here +
        " up && ip netns exec " + ns + " ip addr add " + theirs + "/30 dev " + there +
        " && ip netns exec " + ns + " ip link set " + there + " up");
    ASSERT_EQ(made.status, 0) << made.err;

    // The target accepts and never reads.
    std::string tport = std::to_string(contest::free_port()), fport = std::to_string(contest::free_port());
    std::string target = "import socket,sys,time\ns=socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(8)\nheld=[]\n"
                         "while True: held.append(s.accept()[0])\n";
    contest::write_file(c.dir.file("target.py"), target);
    contest::run("python3 " + c.dir.file("target.py") + " " + tport + " >/dev/null 2>&1 & echo $! >" +
                 c.dir.file("target.pid"));
    struct Stop {
        std::string pid;
        ~Stop() { contest::run("kill " + pid + " 2>/dev/null"); }
    } stop{contest::read_file(c.dir.file("target.pid"))};
    stop.pid = stop.pid.substr(0, stop.pid.find('\n'));
    Result add = c.qix({"forward", "dev", "add", "-L", mine + ":" + fport + ":127.0.0.1:" + tport});
    ASSERT_EQ(add.status, 0) << add.err;

    // nc in the namespace writes more than the target and the buffers on the way take.
    std::string nc = "ip netns exec " + ns + " sh -c 'head -c 64000000 /dev/zero | nc " + mine + " " +
                     fport + "' >/dev/null 2>&1 &";
    int64_t end = qix_mono_ms() + 30000;
    while (established_to(tport) == 0 && qix_mono_ms() < end) {
        if (contest::run("ip netns exec " + ns + " ss -Htn state established | wc -l").out != "0\n")
            qix_sleep_ms(200);
        else
            contest::run(nc), qix_sleep_ms(500);
    }
    ASSERT_EQ(established_to(tport), 1) << "the device did not reach the target";

    // The client's computer goes away: its link is cut, then the namespace with nc is removed.
    contest::run("ip link del " + here);
    contest::run("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns);
    end = qix_mono_ms() + 90000;
    while (established_to(tport) != 0 && qix_mono_ms() < end)
        qix_sleep_ms(250);
    EXPECT_EQ(established_to(tport), 0) << "the device still holds its socket toward the target";
    std::string log = contest::log_until(c, "its client is gone");
    EXPECT_NE(log.find("tunnel: a connection ended: its client is gone (it stopped answering)"),
              std::string::npos)
        << log;
}

} // namespace forward_gone_qix_test
