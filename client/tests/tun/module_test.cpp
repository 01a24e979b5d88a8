// The module "tun": its keys and their defaults, the check of a new tun_mtu (through the engine's
// "set", where any answer other than 0 refuses), the peer-candidate filter, which drops a
// candidate only when its best route goes into the configured device, and a device name that
// another process holds.
#include "../engine/engine_fixture.h"
#include "engine/cmd/cmd.h"
#include "logcapture.h"
#include "cli.h"
#include "mod_tun.h"
#include "tundev.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace module_test {

namespace {

TEST(TunModule, KeysAndTheirDefaults)
{
    struct Row {
        const char *name, *mtu, *addr;
        const char *want_name;
        int want_mtu;
        const char *want_addr;
    } rows[] = {
        {nullptr, nullptr, nullptr, "qix0", 9000, "198.19.255.1"},
        {"", "", "", "qix0", 9000, "198.19.255.1"},
        {"vpn7", "1400", "10.9.8.7", "vpn7", 1400, "10.9.8.7"},
        {"a-name-of-20-chars!!", "576", "::1", "a-name-of-20-ch", 576, "198.19.255.1"},
        {"t", "575", "10.1.2", "t", 9000, "198.19.255.1"},
        {"t", "100", "x", "t", 9000, "198.19.255.1"},
        {"t", "9000", nullptr, "t", 9000, "198.19.255.1"},
        {"t", "9001", nullptr, "t", 9000, "198.19.255.1"},
        {"t", "1400x", nullptr, "t", 9000, "198.19.255.1"},
    };
    for (const Row &r : rows) {
        qix_tun_settings s;
        qix_tun_keys_read(r.name, r.mtu, r.addr, &s);
        // Sixteen bytes hold the longest dotted IPv4 text, 15 characters, and its ending null.
        char addr[16];
        inet_ntop(AF_INET, &s.addr, addr, sizeof addr);
        EXPECT_STREQ(s.name, r.want_name);
        EXPECT_EQ(s.mtu, r.want_mtu) << (r.mtu ? r.mtu : "(null)");
        EXPECT_STREQ(addr, r.want_addr);
    }
}

// The check is about form and upper limit: digits only, so a sign, a leading space, a trailing
// letter and empty text are refused, while the leading zero of 09000 is harmless. The last row
// does not fit in 64 bits and must be refused, not wrapped into the range. The accepted range is
// wider than the one used on reading: 100 passes here, yet KeysAndTheirDefaults reads it as 9000.
TEST(TunModule, MtuCheck)
{
    struct Row {
        const char *value;
        bool ok;
    } rows[] = {{"0", true},   {"100", true},  {"1400", true}, {"9000", true}, {"09000", true},
                {"9001", false}, {"", false},  {"-1", false},  {"12a", false}, {" 12", false},
                {"99999999999999999999", false}};
    for (const Row &r : rows) {
        qix_out out{};
        int rc = qix_tun_key_check("tun_mtu", r.value, &out);
        // An answer that printed nothing may leave data null, which std::string must not be given.
        // The text is copied because it is compared after qix_out_free.
        std::string text(out.data ? out.data : "", out.len);
        qix_out_free(&out);
        EXPECT_EQ(rc, r.ok ? 0 : 2) << r.value;
        EXPECT_EQ(text, r.ok ? "" : "tun_mtu: a number from 0 to 9000\n") << r.value;
    }
    qix_out out{};
    // Only tun_mtu has a rule here; another key of the module passes with any text.
    EXPECT_EQ(qix_tun_key_check("tun_name", "anything at all", &out), 0);
    qix_out_free(&out);
}

// Answers -1 for every value of its key.
int refuse_negative(qix_engine *, const char *, const char *, qix_out *out)
{
    qix_out_printf(out, "never\n");
    // Deliberately neither 0 nor the 2 that the tun check gives, so the test can tell that the
    // engine turns any refusal into status 2.
    return -1;
}

class TunSet : public enginetest::EngineFixture {};

TEST_F(TunSet, AnyAnswerButZeroRefusesAndTheStatusIsTwo)
{
    static const char *const keys[] = {"never_key", nullptr};
    // Static, as is the key list with its closing nullptr, so that both outlive this test body
    // whatever the registration keeps. The braces zero every member that is not set below.
    static qix_module other{};
    other.name = "never";
    other.conf_keys = keys;
    other.conf_check = refuse_negative;
    ASSERT_EQ(qix_register_module(&qix_mod_tun), 0);
    ASSERT_EQ(qix_register_module(&other), 0);
    ASSERT_EQ(create(), 0) << err;
    struct Row {
        const char *key, *value;
        int code;
        const char *out;
    } rows[] = {
        {"tun_mtu", "9001", 2, "tun_mtu: a number from 0 to 9000\n"},
        {"never_key", "1", 2, "never\n"},
        {"tun_mtu", "1400", 0, nullptr},
    };
    for (const Row &r : rows) {
        qix_out out{};
        int code = qix_cmd_set(engine, r.key, r.value, 0, &out);
        std::string text(out.data ? out.data : "", out.len);
        qix_out_free(&out);
        EXPECT_EQ(code, r.code) << r.key << " " << r.value;
        if (r.out) {
            EXPECT_EQ(text, r.out);
        }
    }
    char buf[64];
    EXPECT_STREQ(qix_cmd_get(engine, "tun_mtu", buf, sizeof buf), "1400");
    // The refused value was not stored. This key shows it better than tun_mtu, whose refused 9001
    // is followed by an accepted 1400.
    EXPECT_STREQ(qix_cmd_get(engine, "never_key", buf, sizeof buf), "");
}

// A candidate routed into the configured device is dropped; one routed into another device whose
// name also begins with "qix" is not.
TEST(TunModule, CandidatesRoutedIntoTheConfiguredDeviceAreNotPunched)
{
    if (!qixtest::can_use_netns())
        GTEST_SKIP() << "needs root and network namespaces";
    // unshare moves only the calling thread into a new network namespace, so the work runs in a
    // thread of its own and the devices and routes never touch the test's main thread. The ip
    // commands started by system() inherit the namespace. A failed ASSERT leaves only the lambda.
    std::thread th([] {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(system("ip tuntap add dev mytun mode tun && ip link set mytun up && "
                         "ip route add 10.61.0.0/16 dev mytun && "
                         "ip tuntap add dev qixother mode tun && ip link set qixother up && "
                         "ip route add 10.60.0.0/16 dev qixother"), 0);
        qixtest::LogCapture logs(QIX_LOG_INFO);
        struct Row {
            const char *dev, *cand;
            int drop;
        } rows[] = {
            {"mytun", "10.61.0.1", 1},
            {"mytun", "10.60.0.1", 0},  // routed into qixother
            {"qix0", "10.60.0.1", 0},   // the prefix alone does not count
            {"mytun", "10.62.0.1", 0},  // no route at all
        };
        for (const Row &r : rows) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(4000);
            inet_pton(AF_INET, r.cand, &a.sin_addr);
            EXPECT_EQ(qix_tun_routed_into(r.dev, (sockaddr *)&a, r.cand, "c1"), r.drop)
                << r.dev << " " << r.cand;
        }
        // Of the four rows just the first may log a drop. The full text is counted once, then the
        // bare ending once, so a second drop under other wording of the address or device would
        // show.
        EXPECT_EQ(logs.count("call c1: peer candidate 10.61.0.1 is routed into mytun here (a -T "
                             "network): not punched"), 1);
        EXPECT_EQ(logs.count("not punched"), 1);
    });
    th.join();
}

// A -T network on a device that another process holds (another qix, say) could never come up:
// "forward add" refuses it with exit 1 and names tun_name, rather than saying "added". A free
// name, or a persistent device nobody holds, is no obstacle.
class TunHeld : public enginetest::EngineFixture {};

TEST_F(TunHeld, ADeviceAnotherProcessHoldsIsNamed)
{
    if (!qixtest::can_use_netns())
        GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_EQ(qix_register_module(&qix_mod_cli), 0);
    ASSERT_EQ(qix_register_module(&qix_mod_tun), 0);
    opt.data_dir = dir.path().c_str();
    std::thread th([this] {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        // ip exits after making this device, which is persistent and so stays behind with no
        // holder: the case that must count as free.
        ASSERT_EQ(system("ip tuntap add dev qixidle mode tun vnet_hdr"), 0);
        // The device made through this descriptor lives only while it is open, so it stays open
        // until all rows have run. The holder is this very process, but through a descriptor the
        // engine knows nothing of.
        int held = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "qixheld");
        ASSERT_EQ(ioctl(held, TUNSETIFF, &ifr), 0);
        EXPECT_EQ(qix_tundev_held("qixheld"), 1);
        EXPECT_EQ(qix_tundev_held("qixidle"), 0);
        EXPECT_EQ(qix_tundev_held("qixnone"), 0);
        // Attaching to an unknown name creates the device, so a probe must not leave one behind.
        EXPECT_EQ(if_nametoindex("qixnone"), 0u) << "asking made no device";

        struct Row {
            const char *tun_name;
            int code;
            std::string out;
        } rows[] = {
            {"qixheld", 1, "-T 10.77.0.0/16: the TUN qixheld (tun_name): another program holds it "
                           "(another qix?): give this one another tun_name\n"},
            {"qixnone", 0, "123456786: -T 10.77.0.0/16 added\n"},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.tun_name);
            // The file is written before create(), so each row's engine starts with that row's
            // tun_name. The node is then added first, because the forward is added to it.
            write("qix.conf", enginetest::platform_conf() + "udp_port = 0\ntun_name = " + r.tun_name + "\n");
            ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
            ASSERT_EQ(run({"node", "add", "123456786"}).code, 0);
            enginetest::CmdResult got = run({"forward", "123456786", "add", "-T", "10.77.0.0/16"});
            EXPECT_EQ(got.code, r.code);
            EXPECT_EQ(got.out, r.out);
        }
        close(held);
    });
    // The thread uses the fixture through this, so it must end before the test body does;
    // destroying a thread that was not joined would also end the program.
    th.join();
}

} // namespace

} // namespace module_test
