// The platform-mapping executor in one engine against the stand-in, on the fake clock: a change
// anywhere in a long target host is a change, the rate of a public mapping in bytes per second
// past 32 bits, a bad allow list that leaves a serving public port as it was, a quota used up
// told at once, and a list request that fails keeps the carried mappings and their expiry.
#include "map_engine.h"

#include <algorithm>

#include "node/core/node.h"

namespace executor_list_test {

namespace {

using maptest::MapEngine;

// A mapping as the platform lists it; extra members are added as given (",\"k\":v").
std::string mapping(uint64_t id, uint64_t device, int listen_port, const std::string &target_host,
                    const std::string &extra = "", const char *kind = "local")
{
    return "{\"mapping_id\":\"" + std::to_string(id) + "\",\"revision\":\"1\",\"device_id\":\"" +
           std::to_string(device) + "\",\"kind\":\"" + kind +
           "\",\"listen_host\":\"127.0.0.1\",\"listen_port\":" + std::to_string(listen_port) +
           ",\"target_host\":\"" + target_host + "\",\"target_port\":80" + extra + "}";
}

class ExecutorLists : public MapEngine {
  protected:
    uint64_t device = maptest::device_number(31415926);
};

// Labels of 63 characters: 255 characters in all, the longest host a mapping may name.
std::string long_host(char last = 'd')
{
    std::string h = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                    std::string(62, 'd');
    return h + last;
}

// The revision stays the same: only the host tells the new list from the old one.
TEST_F(ExecutorLists, AChangeAnywhereInALongHostIsAChange)
{
    ASSERT_NO_FATAL_FAILURE(start());
    int port = qixtest::free_port();
    const std::string host = long_host();
    ASSERT_EQ(host.size(), 255u);
    list({mapping(1, device, port, host)});
    ASSERT_EQ(carried().size(), 1u);
    ASSERT_NE(forward_of(device, 1), nullptr);
    EXPECT_EQ(forward_of(device, 1)->target_host, host);

    struct Case {
        const char *what;
        std::string host;
        bool changed;
        size_t carried;
    };
    std::string first = host, middle = host;
    first[0] = 'x';
    middle[200] = 'x';
    const Case cases[] = {
        {"the same list again", host, false, 1},
        {"the last character", long_host('e'), true, 1},
        {"the character at 200", middle, true, 1},
        {"the first character", first, true, 1},
        {"one character past the limit", long_host() + "d", true, 0},
    };
    std::string now = host;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int before = count_logs("platform mapping 1: changed") + count_logs("platform mapping 1: deleted");
        list({mapping(1, device, port, c.host)});
        int after = count_logs("platform mapping 1: changed") + count_logs("platform mapping 1: deleted");
        EXPECT_EQ(after - before, c.changed ? 1 : 0);
        EXPECT_EQ(carried().size(), c.carried);
        if (c.carried) {
            now = c.host;
            ASSERT_NE(forward_of(device, 1), nullptr);
            EXPECT_EQ(forward_of(device, 1)->target_host, now);
        } else {
            EXPECT_EQ(forward_of(device, 1), nullptr);
        }
    }
}

// "rate_kbps" up to 2097152 KB/s: the bytes per second reach 2^31, past a signed 32-bit product.
TEST_F(ExecutorLists, PublicRatesInBytesPerSecondPast32Bits)
{
    ASSERT_NO_FATAL_FAILURE(start("hosted_exec = 1\n"));
    struct Case {
        int64_t kbps;
        uint32_t rate; // bytes per second on the public forward, 0 none
    } cases[] = {
        {0, 0},
        {1, 1024},
        {2097151, 2147482624u},
        {2097152, 2147483648u},
        {2097153, 0}, // past the limit: no rate read
    };
    std::vector<std::string> maps;
    uint64_t id = 1;
    for (const Case &c : cases)
        maps.push_back(mapping(id++, device, qixtest::free_port(), "127.0.0.1",
                               ",\"rate_kbps\":" + std::to_string(c.kbps), "public"));
    list(maps);
    ASSERT_EQ(carried().size(), std::size(cases));
    id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kbps);
        qix_forward *f = forward_of(device, id++);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->pub);
        EXPECT_EQ(f->rate, c.rate);
    }
}

// A public mapping that serves keeps its port and its allow list when the platform sends a list
// it cannot use whole (a prefix out of range, an address that is none, an entry too long to hold,
// one that is no text, an entry with a port or in the IPv4-mapped form, which would match no
// visitor, a prefix written with a leading zero, one entry past the 16 it carries, empty entries,
// which must never mean everybody); it says so under the new revision with the list in force. A
// new mapping with such a list opens nothing and says why.
TEST_F(ExecutorLists, ABadAllowListNeverClosesAServingPort)
{
    ASSERT_NO_FATAL_FAILURE(start("hosted_exec = 1\n"));
    const int port = qixtest::free_port();
    auto pub = [&](uint64_t id, int listen_port, const std::string &allow) {
        return mapping(id, device, listen_port, "127.0.0.1", ",\"allow_from\":[" + allow + "]", "public");
    };
    list({pub(1, port, "\"10.0.0.0/8\"")});
    ASSERT_EQ(carried(), std::vector<uint64_t>{1});
    qix_forward *f = forward_of(device, 1);
    ASSERT_NE(f, nullptr);
    const uint32_t id = f->id;
    const int32_t fd = f->fd;
    ASSERT_EQ(f->allow_count, 1);
    std::string seventeen;
    for (int i = 1; i <= 17; i++)
        seventeen += (i > 1 ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i) + "\"";

    const std::string bad[] = {
        "\"10.0.0.0/33\"",
        "\"300.1.1.1/8\"",
        "\"10.0.0.1\",\"::1/129\"",
        "\"lan\"",
        "\"2001:db8::1\",\"" + std::string(48, '1') + "\"",
        "\"10.0.0.1\",5",
        "\"1.2.3.4:80\"",
        "\"[::1]:443\"",
        "\"203.0.113.0/24:1-1024\"",
        "\"[::ffff:10.1.2.3]\"",
        "\"::ffff:10.0.0.0/104\"",
        "\"10.0.0.0/08\"",
        "\"010.0.0.0/8\"",
        seventeen,
        "\"\"",
        "\"\",\"\"",
        "\"10.0.0.1\",\"\"",
        "\"10.0.0.1\",null",
    };
    for (const std::string &allow : bad) {
        SCOPED_TRACE(allow);
        const int warned = count_logs("platform mapping 1: bad allow_from, the list it serves stays");
        list({pub(1, port, allow)});
        EXPECT_EQ(count_logs("platform mapping 1: bad allow_from, the list it serves stays"), warned + 1);
        EXPECT_EQ(count_logs("platform mapping 1: changed"), 0);
        EXPECT_EQ(carried(), std::vector<uint64_t>{1});
        f = forward_of(device, 1);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->id, id);
        EXPECT_EQ(f->fd, fd);
        EXPECT_EQ(f->allow_count, 1);
    }
    // The platform hears that the mapping listens on, with the list it had.
    const std::string kept = "{\"mapping_id\":\"1\",\"revision\":\"1\",\"state\":\"listening\",\"error\":"
                             "\"allow_from refused; in force: 10.0.0.0/8\"}";
    EXPECT_TRUE(pump([&] {
        std::vector<std::string> r = tb_platform_reports(platform, "mapping_report");
        return std::find(r.begin(), r.end(), kept) != r.end();
    })) << ::testing::PrintToString(tb_platform_reports(platform, "mapping_report"));

    // A new mapping with a bad list opens no port; a good list replaces the served one in place.
    const int port2 = qixtest::free_port();
    list({pub(1, port, "\"10.0.0.0/8\",\"2001:db8::/32\""), pub(2, port2, "\"10.0.0.0/33\"")});
    EXPECT_EQ(count_logs("platform mapping 1: changed, its port stays"), 1);
    ASSERT_NE(forward_of(device, 1), nullptr);
    EXPECT_EQ(forward_of(device, 1)->id, id);
    EXPECT_EQ(forward_of(device, 1)->fd, fd);
    EXPECT_EQ(forward_of(device, 1)->allow_count, 2);
    EXPECT_EQ(forward_of(device, 2), nullptr);
    EXPECT_TRUE(seen.has_log("platform mapping 2: bad allow_from"));
    std::vector<std::string> reports = tb_platform_reports(platform, "mapping_report");
    EXPECT_NE(std::find(reports.begin(), reports.end(),
                        "{\"mapping_id\":\"2\",\"revision\":\"1\",\"state\":\"error\",\"error\":\"bad allow_from\"}"),
              reports.end())
        << ::testing::PrintToString(reports);
}

// The quota runs out while a public mapping listens and its traffic has long been idle: the
// mapping is reported in error and its forward, with no connection to wait for, closes at once
// (no visitor is let in to get an empty reply), not at the next quota request a minute later,
// nor once the traffic granted before is spent: the platform's word counts at once. A mapping
// that arrives meanwhile never listens, not even for a moment.
struct QuotaCase {
    const char *state; // the platform's
    const char *text;  // the executor's error
};

class QuotaUsedUp : public ExecutorLists, public ::testing::WithParamInterface<QuotaCase> {};

TEST_P(QuotaUsedUp, IsToldAtOnce)
{
    const QuotaCase q = GetParam();
    ASSERT_NO_FATAL_FAILURE(start("hosted_exec = 1\n"));
    const int port = qixtest::free_port();
    list({mapping(1, device, port, "127.0.0.1", "", "public")});
    ASSERT_NE(forward_of(device, 1), nullptr);
    auto state = [&] {
        const char *st = nullptr;
        qix_pmap_info(qix_mappings_pmap(e), 0, nullptr, nullptr, &st);
        return std::string(st ? st : "");
    };
    auto fwd_status = [&] {
        qix_peer *p = qix_peers_find(e->peers, std::to_string(device).c_str());
        char buf[200];
        const char *t = p ? qix_peer_forward_info(p, forward_of(device, 1)->index, nullptr, nullptr,
                                                  nullptr, buf, sizeof buf)
                          : nullptr;
        return std::string(t ? t : "");
    };
    advance(10000); // idle: the quota ticks have stopped
    ASSERT_TRUE(forward_of(device, 1)->up) << log_text();
    ASSERT_EQ(state(), "listening");
    const std::string listening = "{\"mapping_id\":\"1\",\"revision\":\"1\",\"state\":\"listening\"}";
    auto last_report = [&] {
        std::vector<std::string> r = tb_platform_reports(platform, "mapping_report");
        return r.empty() ? std::string() : r.back();
    };
    ASSERT_TRUE(pump([&] { return last_report() == listening; })) << last_report();

    // The platform tells of the quota; the node asks and hears it is out. No time passes.
    std::string said;
    tb_platform_command(platform, "quota " + std::to_string(account) + " " + q.state, &said);
    ASSERT_TRUE(pump([&] { return seen.has_log(std::string("platform mappings: ") + q.text); })) << log_text();
    EXPECT_EQ(state(), "error");
    const std::string out_of_quota = "{\"mapping_id\":\"1\",\"revision\":\"1\",\"state\":\"error\",\"error\":\"" +
                                     std::string(q.text) + "\"}";
    EXPECT_TRUE(pump([&] { return last_report() == out_of_quota; })) << last_report();
    EXPECT_FALSE(forward_of(device, 1)->up);
    EXPECT_EQ(fwd_status(), "closed (quota)");

    // A mapping that arrives now, on the device's peer or on a new one, opens no port at all.
    const uint64_t other = maptest::device_number(27182818);
    const int port2 = qixtest::free_port(), port3 = qixtest::free_port();
    list({mapping(1, device, port, "127.0.0.1", "", "public"), mapping(2, device, port2, "127.0.0.1", "", "public"),
          mapping(3, other, port3, "127.0.0.1", "", "public")});
    for (uint64_t id : {2, 3}) {
        SCOPED_TRACE(id);
        qix_forward *f = forward_of(id == 2 ? device : other, id);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(f->up);
        EXPECT_LT(f->fd, 0);
        EXPECT_EQ(count_logs(":" + std::to_string(id == 2 ? port2 : port3) + " -> "), 0) << log_text();
        const std::string told = "{\"mapping_id\":\"" + std::to_string(id) +
                                 "\",\"revision\":\"1\",\"state\":\"error\",\"error\":\"" + q.text + "\"}";
        std::vector<std::string> r = tb_platform_reports(platform, "mapping_report");
        EXPECT_NE(std::find(r.begin(), r.end(), told), r.end()) << ::testing::PrintToString(r);
    }
    list({mapping(1, device, port, "127.0.0.1", "", "public")});

    tb_platform_command(platform, "quota " + std::to_string(account) + " ok", &said);
    ASSERT_TRUE(pump([&] { return seen.has_log("the quota is back, listening again"); })) << log_text();
    EXPECT_TRUE(forward_of(device, 1)->up);
    EXPECT_EQ(state(), "listening");
    EXPECT_TRUE(pump([&] { return last_report() == listening; })) << last_report();
}

INSTANTIATE_TEST_SUITE_P(States, QuotaUsedUp,
                         ::testing::Values(QuotaCase{"no_public", "quota: the plan has no public mapping"},
                                           QuotaCase{"exhausted", "quota: this month's traffic is used up"}),
                         [](const ::testing::TestParamInfo<QuotaCase> &i) { return std::string(i.param.state); });

// Mapping 1 runs out in 30 s and mapping 21 has no end; the 19 between them are disabled, so the
// list takes two pages. A request that fails on either page leaves both carried, and mapping 1
// still stops on time while 21 stays.
class FailedList : public MapEngine, public ::testing::WithParamInterface<int> {};

TEST_P(FailedList, KeepsTheCarriedMappingsAndTheirExpiry)
{
    const int fail_page = GetParam();
    uint64_t device = 0;
    ASSERT_FALSE(tb_platform_device_cred(platform, &device).empty());
    ASSERT_NO_FATAL_FAILURE(start());
    tb_platform_set_owner(platform, device, account);
    const std::string exec =
        ",\"executor\":{\"kind\":\"client\",\"id\":\"" + std::to_string(e->node.client_id) + "\"}";
    const int64_t ends = qix_node_time(&e->node) / 1000 + 30;
    for (int i = 1; i <= 21; i++) {
        std::string json = "{\"device_id\":\"" + std::to_string(device) + "\",\"listen_port\":" +
                           std::to_string(i == 1 || i == 21 ? qixtest::free_port() : 40000 + i) +
                           ",\"target_host\":\"127.0.0.1\",\"target_port\":80" + exec +
                           (i == 1    ? ",\"expires_at\":" + std::to_string(ends)
                            : i == 21 ? std::string()
                                      : std::string(",\"enabled\":false")) +
                           "}";
        std::string why;
        ASSERT_EQ(tb_platform_add_mapping(platform, account, json, &why), (uint64_t)i) << why;
    }
    const std::vector<uint64_t> both = {1, 21};
    ASSERT_EQ(cmd({"mapping", "sync"}), 0);
    ASSERT_TRUE(pump([&] { return carried() == both; })) << ::testing::PrintToString(carried()) << log_text();

    auto asked = [&] {
        std::string n;
        tb_platform_command(platform, "requests mapping_list", &n);
        return atoi(n.c_str());
    };
    const int before = asked();
    ASSERT_EQ(cmd({"mapping", "sync"}), 0);
    // The stand-in answers the pages before the failing one, then refuses.
    for (int i = 0; i < 4000 && asked() < before + fail_page - 1; i++) {
        qix_loop_once(ploop, 0);
        qix_loop_once(qix_engine_loop(e), 0);
    }
    tb_platform_refuse_request(platform, "mapping_list", "unavailable");
    ASSERT_TRUE(pump([&] { return seen.has_log("platform mappings: mapping_list failed (unavailable)"); }));
    EXPECT_EQ(asked(), before + fail_page);
    EXPECT_EQ(carried(), both);

    advance(31000);
    EXPECT_TRUE(seen.has_log("platform mapping 1: its time is up"));
    EXPECT_EQ(carried(), std::vector<uint64_t>{21});
    EXPECT_EQ(forward_of(device, 1), nullptr);
    EXPECT_NE(forward_of(device, 21), nullptr);
    EXPECT_FALSE(seen.has_log("platform mapping 21: deleted"));
    std::vector<std::string> reports = tb_platform_reports(platform, "mapping_report");
    EXPECT_NE(std::find(reports.begin(), reports.end(), "{\"mapping_id\":\"1\",\"revision\":\"1\",\"state\":\"stopped\"}"),
              reports.end())
        << ::testing::PrintToString(reports);
}

INSTANTIATE_TEST_SUITE_P(OnPage, FailedList, ::testing::Values(1, 2));

} // namespace

} // namespace executor_list_test
