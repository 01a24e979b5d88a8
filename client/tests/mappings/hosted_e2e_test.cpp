// A hosted executor of public mappings end to end: a qix with hosted_exec set, logged in to the
// account, takes the account's public mapping; while the quota is "exhausted" (nothing left) the
// public forward never listens and is reported with the quota's error, and "ok" brings it back;
// it then carries curl's requests to the device's web server, and when the quota is used up
// again takes no new visit, ends the one under way at the drain's bound and closes; the visits of two source addresses become two connection records that reach
// the stand-in under the mapping's whole 64-bit id.
#include "mappings_fixture.h"

namespace hosted_e2e_test {

namespace {

using maptest::eventually;
using maptest::listening;

constexpr uint32_t kSeed = 0x70b1c001;
constexpr uint64_t kBytes = 100000;

// curl from a source address through the public port to a fresh one-shot pattern server on the
// device's side; "" when the pattern arrived whole, else what went wrong.
std::string fetch(uint16_t server_port, uint16_t port, const std::string &from, const std::string &file)
{
    mx::PatternServer server("", server_port, kSeed, {kBytes});
    if (!server.listening())
        return "the web server cannot listen";
    contest::Run r = contest::run("curl -sS --max-time 30 --interface " + from + " -o " + file +
                                  " http://127.0.0.1:" + std::to_string(port) + "/");
    std::string why;
    if (r.status != 0)
        return "curl: " + r.err;
    return mx::file_is_pattern(file, kSeed, kBytes, &why) ? "" : why;
}

TEST(MappingsHosted, PublicMappingVisitsAndQuota)
{
    qixtest::TempDir dir;
    maptest::StandIn standin;
    ASSERT_TRUE(standin.start(1)) << (standin.proc ? standin.proc->text() : "");
    std::string num = std::to_string(standin.devices[0].first);
    uint16_t web_port = qixtest::free_port();

    maptest::Site device, hosted;
    ASSERT_TRUE(device.start(dir.file("dev"), standin.device_conf(0) + "resource = tcp 127.0.0.1:" +
                                                   std::to_string(web_port) + " web\n"))
        << device.log();
    // A visit under way when the quota runs out is ended once the drain's bound is over (1 s here).
    ASSERT_TRUE(hosted.start(dir.file("hosted"), standin.conf + "hosted_exec = 1\n", {"QIX_TEST_DRAIN_MS=1000"}))
        << hosted.log();
    // The month's traffic is used up and nothing is left: the first answer blocks public mappings,
    // and the mapping that comes later drains at once.
    ASSERT_NE(standin.command("quota 1000 exhausted 0").find("ok"), std::string::npos);
    ASSERT_TRUE(hosted.login_account()) << hosted.log();
    ASSERT_NE(standin.command("owner " + num + " 1000").find("ok"), std::string::npos);
    ASSERT_TRUE(hosted.daemon->wait_for("WARN  quota: this month's traffic is used up", maptest::kReadyMs))
        << hosted.log();
    // An id past 32 bits (mapping 3 would be its low half) stays whole from the list to the
    // visit's record.
    ASSERT_NE(standin.command("mapping_next 4294967299").find("ok"), std::string::npos);
    uint16_t port = qixtest::free_port();
    std::string json = "{\"device_id\":\"" + num + "\",\"kind\":\"public\",\"target_host\":\"127.0.0.1\"," +
                       "\"target_port\":" + std::to_string(web_port) + ",\"listen_port\":" + std::to_string(port) + "}";
    ASSERT_NE(standin.command("mapping 1000 " + json).find("ok"), std::string::npos);
    ASSERT_TRUE(hosted.daemon->wait_for("platform mapping 4294967299: -L [::]:" + std::to_string(port), maptest::kReadyMs))
        << hosted.log();
    auto last_report = [&] {
        std::string r = standin.command("reports mapping_report");
        size_t end = r.rfind("\nok");
        size_t from = end == std::string::npos ? std::string::npos : r.rfind('\n', end - 1);
        return end == std::string::npos ? std::string() : r.substr(from == std::string::npos ? 0 : from + 1, end - from);
    };
    EXPECT_TRUE(eventually([&] {
        return last_report().find("\"error\":\"quota: this month's traffic is used up\"") != std::string::npos;
    })) << standin.command("reports mapping_report") << hosted.log();
    EXPECT_FALSE(listening(port));

    // Traffic available again: the forward listens and carries the visits of two addresses.
    ASSERT_NE(standin.command("quota 1000 ok").find("ok"), std::string::npos);
    ASSERT_TRUE(hosted.daemon->wait_for("the quota is back, listening again", maptest::kReadyMs)) << hosted.log();
    EXPECT_TRUE(eventually([&] { return last_report().find("\"state\":\"listening\"") != std::string::npos; }))
        << standin.command("reports mapping_report");
    std::string file = dir.file("fetched");
    for (const char *from : {"127.0.0.1", "127.0.0.2"})
        EXPECT_EQ(fetch(web_port, port, from, file), "") << from << hosted.log();

    // A visit that would take minutes (curl reading slowly) is under way when the platform says
    // the quota is used up again: the port takes no new visit, and the one under way ends at the
    // drain's bound, not when it ends by itself; then the port closes, though traffic granted
    // before is left.
    mx::PatternServer slow_server("", web_port, kSeed, {uint64_t(1) << 30});
    ASSERT_TRUE(slow_server.listening());
    std::string slow_file = dir.file("slow");
    mx::Proc visit("", {"/bin/sh", "-c", "exec curl -sS --max-time 120 --limit-rate 100k -o '" + slow_file +
                                           "' http://127.0.0.1:" + std::to_string(port) + "/"}, {});
    ASSERT_TRUE(eventually([&] {
        struct stat st{};
        return stat(slow_file.c_str(), &st) == 0 && st.st_size > 0;
    })) << visit.text() << hosted.log();
    size_t seen = hosted.daemon->text().size();
    ASSERT_NE(standin.command("quota 1000 exhausted").find("ok"), std::string::npos);
    EXPECT_TRUE(hosted.daemon->wait_for("quota: this month's traffic is used up", maptest::kReadyMs, seen))
        << hosted.log();
    int ended = visit.wait_exit(60000);
    EXPECT_NE(ended, -1) << "the visit went on after the quota ran out\n" << hosted.log();
    EXPECT_NE(ended, 0) << "the visit was served whole: the drain did not end it";
    EXPECT_TRUE(hosted.daemon->wait_for("open connection(s) ended (quota, after 1 s)", maptest::kReadyMs, seen))
        << hosted.log();
    EXPECT_TRUE(eventually([&] { return !listening(port); })) << hosted.log();

    // Stopping flushes the visits: one record per source address reaches the platform.
    EXPECT_EQ(hosted.cmd("stop").status, 0);
    EXPECT_EQ(hosted.daemon->wait_exit(20000), 0) << hosted.log();
    // The stand-in may read the records after the daemon has ended, and after this question.
    std::string conns;
    eventually([&] {
        conns = standin.command("reports conn_report");
        return conns.find("\"from\":\"127.0.0.2\"") != std::string::npos;
    });
    EXPECT_NE(conns.find("\"from\":\"127.0.0.1\""), std::string::npos) << conns << hosted.log();
    EXPECT_NE(conns.find("\"from\":\"127.0.0.2\""), std::string::npos) << conns;
    EXPECT_NE(conns.find("\"mapping_id\":\"4294967299\""), std::string::npos) << conns;
}

} // namespace

} // namespace hosted_e2e_test
