// Access policy: rule grammar, matching and normalisation, the LAN table from an injected
// interface list, reverse permissions and the control-interface guard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "platform/sys.h"
#include "testutil.h"
#include "tunnel/policy.h"

namespace policy_test {

namespace {

sockaddr_storage addr(const char *ip, uint16_t port)
{
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
    } else {
        // ADD_FAILURE does not leave the function: the caller still gets a storage with family 0
        // and port 0, and the message names the bad text.
        ADD_FAILURE() << "bad test address " << ip;
    }
    return ss;
}

// The pointer refers to the caller's storage, so that storage must outlive each use of the result.
// The tests keep addresses in named variables for this.
const sockaddr *sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

// Makes one interface entry for FakeIfs. An IPv4 address fills only the first four bytes of addr
// and the rest stay zero. Unlike addr(), bad text is not reported here: the family just stays 0.
qix_if_addr iface(const char *ip, uint32_t prefix)
{
    qix_if_addr a;
    memset(&a, 0, sizeof a);
    if (inet_pton(AF_INET, ip, a.addr) == 1)
        a.family = AF_INET;
    else if (inet_pton(AF_INET6, ip, a.addr) == 1)
        a.family = AF_INET6;
    a.prefix = prefix;
    return a;
}

// Installs a fixed interface list for the policy and the guard while alive.
struct FakeIfs {
    // Tests change this list while the object is installed. fn reads it at each call, so a change
    // shows up the next time the interfaces are asked for.
    std::vector<qix_if_addr> list;
    // Counts the calls of fn, which lets a test tell an answer from a kept table from one that
    // read the interfaces again.
    int calls = 0;
    // Registers the address of this object, so it must stay where it is until the destructor runs;
    // a copy or a move would leave the callback with the old address.
    explicit FakeIfs(std::vector<qix_if_addr> l) : list(std::move(l)) { qix_policy_set_if_list(fn, this); }
    // Takes the callback back before the object goes, otherwise a later test would call fn with a
    // dangling pointer.
    ~FakeIfs() { qix_policy_set_if_list(nullptr, nullptr); }
    // Writes at most max entries and returns the number written, not the length of the list, so a
    // longer list is cut off silently.
    static int fn(qix_if_addr *out, int max, void *arg)
    {
        auto *self = static_cast<FakeIfs *>(arg);
        self->calls++;
        int n = 0;
        for (const auto &a : self->list)
            if (n < max)
                out[n++] = a;
        return n;
    }
};

// Gives a policy of zero bytes only, which the tests take as the empty state: no rules, no flags
// and no LAN table yet.
std::unique_ptr<qix_policy> new_policy()
{
    auto p = std::make_unique<qix_policy>();
    memset(p.get(), 0, sizeof *p);
    return p;
}

// The table fixes the defaults too: no prefix means the full address length (32 or 128), no port
// means 0 to 65535, and a single port sets both ends of the range. Port 0 cannot be written as a
// rule, though it is the low end of that default. IPv6 needs brackets to carry a port; without
// them the colons belong to the address.
TEST(Policy, RuleGrammar)
{
    struct Case {
        const char *text;
        int ok;
        uint32_t family, prefix;
        uint16_t lo, hi;
    } cases[] = {
        {"10.0.0.0/8:22", 1, AF_INET, 8, 22, 22},
        {"10.0.0.0/8", 1, AF_INET, 8, 0, 65535},
        {"10.0.0.1", 1, AF_INET, 32, 0, 65535},
        {"10.0.0.1:80-90", 1, AF_INET, 32, 80, 90},
        {"10.0.0.1:65535", 1, AF_INET, 32, 65535, 65535},
        {"10.0.0.1:0", 0, 0, 0, 0, 0},
        {"10.0.0.1:65536", 0, 0, 0, 0, 0},
        {"10.0.0.1:90-80", 0, 0, 0, 0, 0},
        {"10.0.0.1:8a", 0, 0, 0, 0, 0},
        {"10.0.0.1:", 0, 0, 0, 0, 0},
        {"10.0.0.1:-5", 0, 0, 0, 0, 0},
        {"10.0.0.0/33", 0, 0, 0, 0, 0},
        {"10.0.0.0/", 0, 0, 0, 0, 0},
        {"10.0.0.0/+8", 0, 0, 0, 0, 0},
        {"10.0.0.256", 0, 0, 0, 0, 0},
        {"[fd00::]/8:80-90", 1, AF_INET6, 8, 80, 90},
        {"[fd00::]:443", 1, AF_INET6, 128, 443, 443},
        {"[fd00::]/64", 1, AF_INET6, 64, 0, 65535},
        {"[::1]", 1, AF_INET6, 128, 0, 65535},
        {"[fd00::]x", 0, 0, 0, 0, 0},
        {"[fd00::", 0, 0, 0, 0, 0},
        {"[fd00::]/129", 0, 0, 0, 0, 0},
        {"fd00::1", 1, AF_INET6, 128, 0, 65535},
        {"fd00::/16", 1, AF_INET6, 16, 0, 65535},
        {"example.com:80", 0, 0, 0, 0, 0},
        {"localhost", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        qix_rule r;
        int rc = qix_policy_parse_rule(c.text, &r);
        EXPECT_EQ(rc == 0, c.ok == 1) << c.text;
        // A refused rule may leave r unset, so the fields are read only when the parser accepted
        // the text and the table expected that. The zeros in the refused rows are never compared.
        if (rc == 0 && c.ok) {
            EXPECT_EQ(r.family, c.family) << c.text;
            EXPECT_EQ(r.prefix, c.prefix) << c.text;
            EXPECT_EQ(r.port_lo, c.lo) << c.text;
            EXPECT_EQ(r.port_hi, c.hi) << c.text;
        }
    }
}

TEST(Policy, TcpMatching)
{
    auto p = new_policy();
    for (const char *rule : {"10.0.0.0/8:22", "192.168.5.7:80-90", "[fd00::]/8:443", "fe80::1", "10.200.0.0/9"})
        ASSERT_EQ(qix_policy_add(p.get(), rule), 0) << rule;
    struct Case {
        const char *ip;
        uint16_t port;
        int want;
    } cases[] = {
        {"10.1.2.3", 22, 1},
        {"10.1.2.3", 23, 0},
        {"10.200.1.1", 8080, 1},  // the /9 rule covers every port
        {"10.127.1.1", 8080, 0},  // outside the /9
        {"11.0.0.1", 22, 0},
        {"192.168.5.7", 80, 1},
        {"192.168.5.7", 90, 1},
        {"192.168.5.7", 91, 0},
        {"192.168.5.8", 85, 0},
        {"::ffff:10.9.9.9", 22, 1}, // mapped IPv6 counts as IPv4
        {"fd12::5", 443, 1},
        {"fc00::5", 443, 0},
        {"fe80::1", 1, 1},
        {"fe80::2", 1, 0},
    };
    for (const Case &c : cases) {
        auto ss = addr(c.ip, c.port);
        EXPECT_EQ(qix_policy_allowed(p.get(), sa(ss)), c.want) << c.ip << " port " << c.port;
        EXPECT_EQ(qix_policy_udp_allowed(p.get(), sa(ss)), 0) << "TCP rules are not UDP rules";
    }
}

TEST(Policy, ZeroAddressIsLoopbackAndFlags)
{
    auto p = new_policy();
    ASSERT_EQ(qix_policy_add(p.get(), "127.0.0.1:8080"), 0);
    auto zero = addr("0.0.0.0", 8080);
    auto zero_other = addr("0.1.2.3", 8080);
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(zero)), 1);
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(zero_other)), 1);
    EXPECT_EQ(qix_policy_allowed(nullptr, sa(zero)), 0);
    sockaddr_storage unix_family;
    memset(&unix_family, 0, sizeof unix_family);
    unix_family.ss_family = AF_UNIX;
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(unix_family)), 0);

    auto pub = addr("203.0.113.9", 1);
    // The same address is asked before and after "*" is added, so the flag alone makes the
    // difference.
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(pub)), 0);
    ASSERT_EQ(qix_policy_add(p.get(), "*"), 0);
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(pub)), 1);
    EXPECT_EQ(qix_policy_udp_allowed(p.get(), sa(pub)), 0) << "allow-all is TCP only";

    qix_policy_clear(p.get());
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(pub)), 0);
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(zero)), 0);
}

TEST(Policy, UdpRulesAndLimits)
{
    auto p = new_policy();
    // UDP takes address rules only; neither wide grant exists for it. These two refusals must not
    // use up a slot, or the fill loop below would fail before its end.
    EXPECT_EQ(qix_policy_add_udp(p.get(), "*"), -1);
    EXPECT_EQ(qix_policy_add_udp(p.get(), "lan"), -1);
    ASSERT_EQ(qix_policy_add_udp(p.get(), "10.0.0.5:53"), 0);
    auto dns = addr("10.0.0.5", 53);
    auto other = addr("10.0.0.5", 54);
    EXPECT_EQ(qix_policy_udp_allowed(p.get(), sa(dns)), 1);
    EXPECT_EQ(qix_policy_udp_allowed(p.get(), sa(other)), 0);
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(dns)), 0) << "UDP rules are not TCP rules";

    for (int i = 1; i < QIX_POLICY_MAX_UDP; i++)
        ASSERT_EQ(qix_policy_add_udp(p.get(), "10.0.0.1"), 0);
    EXPECT_EQ(qix_policy_add_udp(p.get(), "10.0.0.1"), -1);
    // Starts at 0: the full UDP table takes nothing from the TCP one.
    for (int i = 0; i < QIX_POLICY_MAX_TCP; i++)
        ASSERT_EQ(qix_policy_add(p.get(), "10.0.0.1"), 0);
    EXPECT_EQ(qix_policy_add(p.get(), "10.0.0.1"), -1);
    EXPECT_EQ(qix_policy_add(p.get(), "*"), 0) << "flags take no slot";
}

TEST(Policy, LanTableFromInterfaces)
{
    // The age of the LAN table is measured on this clock, so it moves only where the test advances
    // it.
    qixtest::FakeClock clock;
    // One entry for each way an interface is treated: private IPv4 and IPv6 networks, public
    // addresses of both families, and a private address with prefix 0, which must not be read as a
    // network that covers everything.
    FakeIfs ifs({iface("192.168.1.20", 24), iface("203.0.113.5", 24), iface("fd00:1::7", 64),
                 iface("2001:db8::7", 64), iface("10.8.0.2", 0)});
    auto p = new_policy();
    ASSERT_EQ(qix_policy_add(p.get(), "lan"), 0);
    struct Case {
        const char *ip;
        int want;
    } cases[] = {
        {"192.168.1.99", 1},  // private /24 of an interface
        {"192.168.2.1", 0},
        {"203.0.113.5", 1},   // a public interface's own address
        {"203.0.113.6", 0},   // but not its network
        {"127.9.9.9", 1},
        {"::1", 1},
        {"fd00:1::abcd", 1},
        {"2001:db8::7", 1},
        {"2001:db8::8", 0},
        {"10.8.0.2", 1},      // prefix 0: the address only
        {"10.8.0.3", 0},
        {"198.51.100.1", 0},
    };
    // While the lan flag is the only grant, the policy's answer and the plain LAN lookup must
    // agree. The twelve cases make 24 lookups, and all of them are served by one read of the
    // interfaces.
    for (const Case &c : cases) {
        auto ss = addr(c.ip, 4444);
        EXPECT_EQ(qix_policy_allowed(p.get(), sa(ss)), c.want) << c.ip;
        EXPECT_EQ(qix_policy_lan_peer(p.get(), sa(ss)), c.want) << c.ip;
    }
    EXPECT_EQ(ifs.calls, 1) << "the table is rebuilt once, then aged";

    // Without the flag the LAN table grants nothing.
    qix_policy_clear(p.get());
    auto lan_host = addr("192.168.1.99", 22);
    EXPECT_EQ(qix_policy_allowed(p.get(), sa(lan_host)), 0);
    EXPECT_EQ(qix_policy_lan_peer(p.get(), sa(lan_host)), 1) << "clear keeps the LAN table";

    // A stale table is rebuilt from the current interfaces.
    ifs.list = {iface("192.168.7.1", 24)};
    clock.advance(QIX_POLICY_LAN_MAX_AGE_MS);
    EXPECT_EQ(qix_policy_lan_peer(p.get(), sa(lan_host)), 1) << "not older than the limit yet";
    clock.advance(1);
    EXPECT_EQ(qix_policy_lan_peer(p.get(), sa(lan_host)), 0);
    auto new_lan = addr("192.168.7.200", 1);
    EXPECT_EQ(qix_policy_lan_peer(p.get(), sa(new_lan)), 1);
    EXPECT_EQ(ifs.calls, 2);
}

// Why a target is refused: what the policy lacks (a network of this computer that is not
// private, a target beyond lan, nothing published at all) and the resource that would publish it.
TEST(Policy, WhyATargetIsRefused)
{
    FakeIfs ifs({iface("192.168.1.20", 24), iface("198.18.2.1", 24), iface("2001:db8:5::1", 64)});
    auto lan = new_policy();
    ASSERT_EQ(qix_policy_add(lan.get(), "lan"), 0);
    auto rules = new_policy();
    ASSERT_EQ(qix_policy_add(rules.get(), "10.1.0.0/16:22"), 0);
    auto none = new_policy();
    struct Case {
        const qix_policy *p;
        const char *ip;
        uint16_t port;
        const char *want;
    } cases[] = {
        {lan.get(), "198.18.2.5", 80,
         "not in --allow lan: 198.18.2.0/24 is not a private network; qix resource add net "
         "198.18.2.0/24 NAME publishes it"},
        {lan.get(), "2001:db8:5::9", 443,
         "not in --allow lan: 2001:db8:5::/64 is not a private network; qix resource add net "
         "2001:db8:5::/64 NAME publishes it"},
        {lan.get(), "198.51.100.7", 80,
         "not in --allow lan (this computer and the private networks of its interfaces); qix "
         "resource add tcp 198.51.100.7:80 NAME publishes it"},
        {rules.get(), "10.1.2.3", 80, "not published; qix resource add tcp 10.1.2.3:80 NAME publishes it"},
        {none.get(), "2001:db8::1", 22,
         "nothing is published here; qix resource add tcp [2001:db8::1]:22 NAME publishes it"},
        {nullptr, "10.0.0.1", 22, "nothing is published here; qix resource add tcp 10.0.0.1:22 NAME publishes it"},
    };
    for (const Case &c : cases) {
        auto ss = addr(c.ip, c.port);
        char why[320];
        qix_policy_why(c.p, sa(ss), why, sizeof why);
        EXPECT_STREQ(why, c.want) << c.ip;
    }
}

TEST(Policy, LanTableKeepsAtMost64)
{
    qixtest::FakeClock clock;
    std::vector<qix_if_addr> many;
    for (int i = 0; i < 64; i++) {
        char ip[32];
        snprintf(ip, sizeof ip, "10.%d.0.1", i);
        many.push_back(iface(ip, 16));
    }
    FakeIfs ifs(many);
    auto p = new_policy();
    qix_policy_refresh(p.get());
    EXPECT_EQ(p->nlan, QIX_POLICY_MAX_LAN);
    EXPECT_EQ(p->lan_built_ms, clock.mono());
    ifs.list.clear();
    // An explicit refresh rebuilds at once, whatever the age: the clock has not moved since the
    // last build, yet the count falls.
    qix_policy_refresh(p.get());
    EXPECT_EQ(p->nlan, 2) << "loopback entries even without interfaces";
}

// The port of the target plays no part, but the port range of the rule does. The rule for port 22
// does not match even a target on port 22, while 60000-65535 matches a target on port 1.
TEST(Policy, RulesMatchIgnoresTargetPort)
{
    qix_rule rules[3];
    ASSERT_EQ(qix_policy_parse_rule("10.0.0.0/8:22", &rules[0]), 0);  // neither 0 nor 65535
    ASSERT_EQ(qix_policy_parse_rule("10.1.0.0/16:60000-65535", &rules[1]), 0);
    ASSERT_EQ(qix_policy_parse_rule("[fd00::]/8", &rules[2]), 0);
    auto a = addr("10.2.0.1", 22);
    auto b = addr("10.1.0.1", 1);
    auto c = addr("::ffff:10.1.0.1", 1);
    auto d = addr("fd00::9", 7);
    EXPECT_EQ(qix_policy_rules_match(rules, 3, sa(a)), 0);
    EXPECT_EQ(qix_policy_rules_match(rules, 3, sa(b)), 1);
    EXPECT_EQ(qix_policy_rules_match(rules, 3, sa(c)), 1);
    EXPECT_EQ(qix_policy_rules_match(rules, 3, sa(d)), 1);
    // The count bounds the search: with 2 the IPv6 rule in the third place is not looked at.
    EXPECT_EQ(qix_policy_rules_match(rules, 2, sa(d)), 0);
}

TEST(Policy, ReversePermissions)
{
    auto p = new_policy();
    // Ports below 1024 are refused with or without "lan:", as are reversed ranges, ports above
    // 65535 and text left over after the number.
    for (const char *bad : {"80", "1023", "lan:80", "2000-1999", "1024-65536", "*x", "lan:", "1024 ", "lan:lan:*"})
        EXPECT_EQ(qix_policy_add_reverse(p.get(), bad), -1) << bad;
    // None of the refused texts may have left a permission behind.
    EXPECT_EQ(qix_policy_reverse_ok(p.get(), 0, 0), 0);

    ASSERT_EQ(qix_policy_add_reverse(p.get(), "8000-8010"), 0);
    ASSERT_EQ(qix_policy_add_reverse(p.get(), "lan:9000"), 0);
    // A "lan:" permission is the wider one: lan:9000 grants port 9000 with lan 0 and 1, while
    // 8000-8010 grants its ports only with lan 0. Port 0 is in no range and needs "*" or "lan:*".
    struct Case {
        uint32_t port;
        int lan;
        int want;
    } cases[] = {
        {8000, 0, 1}, {8010, 0, 1}, {8011, 0, 0}, {9000, 0, 1},
        {8005, 1, 0}, {9000, 1, 1}, {0, 0, 0},    {0, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qix_policy_reverse_ok(p.get(), c.port, c.lan), c.want) << c.port << " lan " << c.lan;

    // "*" adds port 0 but keeps the lower limit, so 1023 stays refused, and it does not reach to
    // lan 1.
    ASSERT_EQ(qix_policy_add_reverse(p.get(), "*"), 0);
    EXPECT_EQ(qix_policy_reverse_ok(p.get(), 0, 0), 1);
    EXPECT_EQ(qix_policy_reverse_ok(p.get(), 0, 1), 0);
    EXPECT_EQ(qix_policy_reverse_ok(p.get(), 1023, 0), 0);
    ASSERT_EQ(qix_policy_add_reverse(p.get(), "lan:*"), 0);
    EXPECT_EQ(qix_policy_reverse_ok(p.get(), 0, 1), 1);
    EXPECT_EQ(qix_policy_reverse_ok(p.get(), 40000, 1), 1);
    EXPECT_EQ(qix_policy_reverse_ok(nullptr, 40000, 0), 0);

    // Fills whatever places are left after the adds above. Each equal entry must take a place, or
    // nrev would not grow and the loop would not end.
    while (p->nrev < QIX_POLICY_MAX_REVERSE)
        ASSERT_EQ(qix_policy_add_reverse(p.get(), "5000"), 0);
    EXPECT_EQ(qix_policy_add_reverse(p.get(), "5000"), -1);
    qix_policy_clear(p.get());
    EXPECT_EQ(qix_policy_reverse_ok(p.get(), 0, 0), 0);
}

// The guard's registrations belong to the process and not to an object, so they are dropped before
// and after each test; otherwise one test's control address would block targets in the next.
struct GuardTest : ::testing::Test {
    void SetUp() override { qix_guard_reset(); }
    void TearDown() override { qix_guard_reset(); }
};

TEST_F(GuardTest, NothingRegisteredBlocksNothing)
{
    auto lo = addr("127.0.0.1", 2441);
    EXPECT_EQ(qix_guard_blocked(sa(lo)), 0);
}

TEST_F(GuardTest, SpecificAddress)
{
    FakeIfs ifs({iface("192.168.1.20", 24)});
    auto ctl = addr("127.158.73.84", 2441);
    qix_guard_control(sa(ctl));
    struct Case {
        const char *ip;
        uint16_t port;
        int want;
    } cases[] = {
        {"127.158.73.84", 2441, 1},
        {"127.0.0.1", 2441, 1},      // any loopback on the port
        {"0.0.0.0", 2441, 1},
        {"::1", 2441, 1},
        {"::", 2441, 1},
        {"::ffff:127.158.73.84", 2441, 1},
        {"127.158.73.84", 2442, 0},
        {"192.168.1.20", 2441, 0},   // only an unspecified registration covers own addresses
        {"192.168.1.30", 2441, 0},
    };
    for (const Case &c : cases) {
        auto ss = addr(c.ip, c.port);
        EXPECT_EQ(qix_guard_blocked(sa(ss)), c.want) << c.ip << ":" << c.port;
    }
}

TEST_F(GuardTest, UnspecifiedCoversOwnAddresses)
{
    FakeIfs ifs({iface("192.168.1.20", 24), iface("fd00::20", 64)});
    auto any = addr("0.0.0.0", 8443);
    qix_guard_control(sa(any));
    auto own = addr("192.168.1.20", 8443);
    auto own6 = addr("fd00::20", 8443);
    auto other_host = addr("192.168.1.21", 8443);
    auto own_other_port = addr("192.168.1.20", 8444);
    EXPECT_EQ(qix_guard_blocked(sa(own)), 1);
    EXPECT_EQ(qix_guard_blocked(sa(own6)), 1);
    EXPECT_EQ(qix_guard_blocked(sa(other_host)), 0);
    EXPECT_EQ(qix_guard_blocked(sa(own_other_port)), 0);
    // The registration stays as it was; only the interfaces change, so the guard must look them up
    // at each question.
    ifs.list.clear();
    EXPECT_EQ(qix_guard_blocked(sa(own)), 0) << "read from the current interface list";
}

// Port 1 is registered three times but counts once, then ports 2, 3 and 4 fill the four places and
// port 5 finds none. If duplicates took places, port 2 would get the last one and port 4 would not
// be blocked.
TEST_F(GuardTest, RegistrationLimitAndDuplicates)
{
    auto a = addr("10.0.0.1", 1);
    for (int i = 0; i < 3; i++)
        qix_guard_control(sa(a));
    for (uint16_t port = 2; port <= 5; port++) {
        auto b = addr("10.0.0.1", port);
        qix_guard_control(sa(b));
    }
    auto fourth = addr("10.0.0.1", 4);
    auto fifth = addr("10.0.0.1", 5);
    EXPECT_EQ(qix_guard_blocked(sa(fourth)), 1) << "the duplicate took no slot";
    EXPECT_EQ(qix_guard_blocked(sa(fifth)), 0) << "a fifth address is ignored";
}

} // namespace

} // namespace policy_test
