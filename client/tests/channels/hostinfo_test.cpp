// Host information: the fixed record the login sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/hostinfo.h"
#include "testutil.h"

namespace hostinfo_test {

namespace {

// Accepts exactly six lower-case hex pairs joined by colons: positions 2, 5, 8, 11 and 14 must be
// colons. A shorter text fails at its terminator, so nothing behind it is read.
bool is_mac_text(const char *t)
{
    for (int i = 0; i < 17; i++) {
        bool colon = i % 3 == 2;
        if (colon ? t[i] != ':' : !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f')))
            return false;
    }
    return t[17] == 0;
}

TEST(HostInfo, FillsEveryFieldInItsFormat)
{
    qixtest::TempDir dir;
    // The file ends in a newline, which must not appear in the machine ID checked below.
    std::ofstream(dir.file("id")) << "0123456789abcdef0123456789abcdef\n";
    qix_host_info info;
    memset(&info, 0x55, sizeof info); // everything must be overwritten or zeroed
    qix_host_info_get_from(&info, dir.file("id").c_str());
    // rfind from position 0 is a prefix test.
    EXPECT_EQ(std::string(info.os).rfind("Linux", 0), 0u) << info.os;
    const std::string arch = info.arch;
    EXPECT_TRUE(arch == "x86_64" || arch == "arm64" || arch == "x86" || arch == "other") << arch;
    // One byte stays zero because gethostname may leave a truncated name unterminated.
    char host[128] = {0};
    gethostname(host, sizeof host - 1);
    EXPECT_STREQ(info.hostname, host);
    EXPECT_STREQ(info.machine_id, "0123456789abcdef0123456789abcdef");
    ASSERT_GE(info.mac_count, 0);
    // The bounds are asserted, not just expected, because the loops below index the array by this
    // count.
    ASSERT_LE(info.mac_count, QIX_HOST_MACS);
    for (int i = 0; i < info.mac_count; i++) {
        EXPECT_TRUE(is_mac_text(info.macs[i])) << info.macs[i];
        EXPECT_STRNE(info.macs[i], "00:00:00:00:00:00");
        for (int k = 0; k < i; k++)
            EXPECT_STRNE(info.macs[i], info.macs[k]);
    }
    for (int i = info.mac_count; i < QIX_HOST_MACS; i++)
        EXPECT_EQ(info.macs[i][0], 0);
    EXPECT_EQ(qix_hw_items(), 0);
}

TEST(HostInfo, MachineIdStaysEmptyWhenAbsentOrNotText)
{
    qixtest::TempDir dir;
    // The explicit length keeps the zero byte inside the text; without it the string would end at
    // "ab" and be a plausible ID.
    std::ofstream(dir.file("binary"), std::ios::binary) << std::string("ab\0cd\n", 6);
    std::ofstream(dir.file("two")) << "abc\ndef\n";
    const std::string paths[] = {dir.file("missing"), dir.file("binary"), dir.file("two")};
    for (const std::string &p : paths) {
        // Not cleared beforehand, so an empty ID has to come from the call itself.
        qix_host_info info;
        qix_host_info_get_from(&info, p.c_str());
        EXPECT_STREQ(info.machine_id, "") << p;
    }
}

// In a namespace with only a loopback and one veth whose address we set, exactly that address
// is listed: loopback and duplicate (the veth's peer stays outside) are not.
TEST(HostInfo, ListsHardwareAddressesButNotLoopback)
{
    if (!qixtest::can_use_netns())
        GTEST_SKIP() << "needs root and network namespaces";
    // The process ID keeps test runs at the same time from sharing a namespace.
    std::string ns = "qixhost-" + std::to_string(getpid());
    auto sh = [](const std::string &c) { return std::system((c + " 2>/dev/null").c_str()) == 0; };
    ASSERT_TRUE(sh("ip netns add " + ns));
    // Both ends of the pair get the same address, so the single entry expected below also shows
    // that duplicates are dropped. A failure is only remembered here and asserted after the
    // namespace is deleted.
    bool ok = sh("ip -n " + ns + " link set lo up") &&
              sh("ip -n " + ns + " link add v0 address 02:00:5e:10:20:30 type veth peer name v1 address 02:00:5e:10:20:30");
    qix_host_info only_lo{}, with_veth{};
    // setns moves only the calling thread, so a thread of its own leaves the rest of the test in
    // its usual network. If it cannot enter, both records stay zeroed and the count of 1 fails.
    std::thread t([&] {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            return;
        close(fd);
        qix_host_info_get(&with_veth);
        // Deleting one end of a veth pair removes the other too, which leaves only loopback.
        sh("ip -n " + ns + " link del v0");
        qix_host_info_get(&only_lo);
    });
    t.join();
    sh("ip netns del " + ns);
    ASSERT_TRUE(ok);
    ASSERT_EQ(with_veth.mac_count, 1);
    EXPECT_STREQ(with_veth.macs[0], "02:00:5e:10:20:30");
    EXPECT_EQ(only_lo.mac_count, 0);
}

} // namespace

} // namespace hostinfo_test
