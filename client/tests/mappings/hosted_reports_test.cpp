// A hosted executor's reports in one engine against the stand-in, on the fake clock: the traffic
// of each call it placed every 30 s ("usage_report", only what is new since the last report, and
// the rest when the call ends), and the records of public connections kept while the platform is
// out of reach, where only the oldest batch goes once 2,000 are waiting and the rest reach the
// platform in messages of at most 100 records when the node is back.
#include "map_engine.h"

#include "node/call/call.h"
#include "tunnel/tunnel_internal.h"

namespace hosted_reports_test {

namespace {

using maptest::MapEngine;

class HostedReports : public MapEngine {
  protected:
    // A call record of the node as a session would make it, with a tunnel whose byte counts the
    // test sets; no setup time-out runs.
    qix_call *place(bool caller, bool direct = false)
    {
        qix_call *c = call_new(&e->node, caller ? 1 : 0);
        EXPECT_NE(c, nullptr);
        qix_timer_cancel(e->node.loop, c->setup_t);
        c->setup_t = nullptr;
        c->direct = direct ? 1 : 0;
        c->tun = qix_tunnel_new(e->node.loop, c->caller, &call_tun_io, c, nullptr);
        EXPECT_NE(c->tun, nullptr);
        as_engine([&] { call_set_state(c, QIX_CALL_UP, nullptr); });
        return c;
    }
    // Runs body as the engine's thread would, its log lines going to the engine's log.
    template <typename F> void as_engine(F body)
    {
        qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
        body();
        qix_log_ctx_swap(prev);
    }
    std::vector<std::string> usage() { return tb_platform_reports(platform, "usage_report"); }
};

std::string usage_of(qix_call *c, uint64_t up, uint64_t down)
{
    return "{\"call_id\":\"" + std::string(c->id_text) + "\",\"up\":" + std::to_string(up) +
           ",\"down\":" + std::to_string(down) + "}";
}

TEST_F(HostedReports, UsageOfThePlacedCallsEvery30Seconds)
{
    ASSERT_NO_FATAL_FAILURE(start("hosted_exec = 1\n"));
    qix_call *placed = place(true);
    // Neither a call this node answered nor a direct one is the platform's to count.
    qix_call *answered = place(false);
    qix_call *direct = place(true, true);
    for (qix_call *c : {answered, direct}) {
        c->tun->bytes_up = 777;
        c->tun->bytes_down = 888;
    }
    placed->tun->bytes_up = 1000;
    placed->tun->bytes_down = 5000000000ull; // past 32 bits
    advance(29000);
    EXPECT_TRUE(usage().empty());
    advance(1000);
    ASSERT_EQ(usage(), std::vector<std::string>{usage_of(placed, 1000, 5000000000ull)});

    // Nothing new: nothing sent; then only what is new since the last report.
    advance(30000);
    EXPECT_EQ(usage().size(), 1u);
    placed->tun->bytes_up += 24;
    advance(30000);
    ASSERT_EQ(usage().size(), 2u);
    EXPECT_EQ(usage()[1], usage_of(placed, 24, 0));

    // The end of the call reports what it moved since, at once.
    placed->tun->bytes_down += 7;
    std::string id = placed->id_text;
    as_engine([&] { qix_call_end(placed, "closed"); });
    settle();
    ASSERT_EQ(usage().size(), 3u);
    EXPECT_EQ(usage()[2], "{\"call_id\":\"" + id + "\",\"up\":0,\"down\":7}");
    as_engine([&] {
        qix_call_end(answered, "closed");
        qix_call_end(direct, "closed");
    });
    settle();
    advance(60000);
    EXPECT_EQ(usage().size(), 3u);
}

// The mapping ids of the records in one "conn_report" body, in order.
std::vector<uint32_t> record_ids(const std::string &body)
{
    std::vector<uint32_t> ids;
    const std::string key = "\"mapping_id\":\"";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
        ids.push_back((uint32_t)strtoul(body.c_str() + at + key.size(), nullptr, 10));
    return ids;
}

TEST_F(HostedReports, OfflineRecordsLoseOnlyTheOldestBatch)
{
    ASSERT_NO_FATAL_FAILURE(start("hosted_exec = 1\n"));
    tb_platform_refuse_login(platform, "unavailable");
    std::string said;
    tb_platform_command(platform, "drop all", &said);
    ASSERT_TRUE(pump([&] { return !e->node.logged_in; }));

    // One refused connection from each of many mappings: a visit each, flushed as a record once
    // 30 s have passed, from the newest visit to the oldest.
    std::vector<uint32_t> want;
    auto refusals = [&](uint32_t first, uint32_t count) {
        as_engine([&] {
            for (uint32_t id = first; id < first + count; id++)
                qix_mod_mappings.peer_refused(e, nullptr, id, 443, "192.0.2.7:50000", "allow", 0);
        });
        advance(35000);
        for (uint32_t id = first + count - 1; id >= first; id--)
            want.push_back(id);
    };
    refusals(1, 1000);
    refusals(1001, 1000);
    EXPECT_EQ(count_logs("not reported"), 0);
    refusals(2001, 100);
    EXPECT_EQ(count_logs("public connection records: 100 not reported, the oldest dropped"), 1);
    EXPECT_TRUE(tb_platform_reports(platform, "conn_report").empty());
    want.erase(want.begin(), want.begin() + 100); // the oldest batch

    tb_platform_refuse_login(platform, "");
    for (int i = 0; i < 900 && !e->node.logged_in; i++)
        advance(1000);
    ASSERT_TRUE(e->node.logged_in);
    settle();
    std::vector<uint32_t> got;
    for (const std::string &body : tb_platform_reports(platform, "conn_report")) {
        std::vector<uint32_t> ids = record_ids(body);
        EXPECT_LE(ids.size(), 100u);
        got.insert(got.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(got.size(), 2000u);
    EXPECT_TRUE(got == want) << "the first record sent is " << (got.empty() ? 0 : got[0]);
}

} // namespace

} // namespace hosted_reports_test
