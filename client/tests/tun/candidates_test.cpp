// The node's punching asks the peer-candidate filter about every candidate of the peer: one that
// the filter drops (an address routed into our own virtual network) is never punched, so a call
// whose every candidate is dropped stays on the platform's relay.
#include "../punch/call_fixture.h"

#include <string>
#include <vector>

namespace candidates_test {

using calltest::CallTest;

namespace {

struct Asked {
    std::vector<std::string> texts, call_ids;
    int drop = 0; // the answer
};

int filter(void *arg, const sockaddr *addr, const char *text, const char *call_id)
{
    Asked *a = static_cast<Asked *>(arg);
    EXPECT_NE(addr, nullptr);
    a->texts.push_back(text ? text : "(null)");
    a->call_ids.push_back(call_id ? call_id : "(null)");
    return a->drop;
}

class Candidates : public CallTest {
  protected:
    void SetUp() override
    {
        opts.relay_loopback = true;
        CallTest::SetUp();
    }
    // Starts a call with the filter on both nodes answering drop; its id once it is up.
    std::string call_up(Asked &caller_asked, Asked &callee_asked)
    {
        caller.node()->into_tun = filter;
        caller.node()->into_tun_arg = &caller_asked;
        callee.node()->into_tun = filter;
        callee.node()->into_tun_arg = &callee_asked;
        qix_call *c = qix_call_start(caller.node(), callee.number(), kPassword, nullptr);
        EXPECT_NE(c, nullptr);
        std::string id = c ? c->id_text : "";
        EXPECT_TRUE(advance_until(10000, [&] { return both_at_least(id, QIX_CALL_UP); }, 20));
        return id;
    }
    std::string path(calltest::Side &s, const std::string &id)
    {
        qix_call *c = s.find(id);
        return c ? qix_call_path(c) : "gone";
    }
};

TEST_F(Candidates, EveryCandidateIsAskedAboutAndKeptWhenTheFilterLetsItThrough)
{
    Asked a, b;
    std::string id = call_up(a, b);
    ASSERT_TRUE(advance_until(10000, [&] { return path(caller, id) == "p2p"; }, 20));
    ASSERT_FALSE(a.texts.empty());
    ASSERT_FALSE(b.texts.empty());
    for (const std::string &t : a.texts)
        EXPECT_NE(t.find("127.0.0.1:"), std::string::npos) << t;
    for (const std::string &c : a.call_ids)
        EXPECT_EQ(c, id);
}

TEST_F(Candidates, DroppedCandidatesAreNotPunchedAndTheRelayCarriesTheCall)
{
    qixtest::LogCapture log;
    Asked a, b;
    a.drop = b.drop = 1;
    std::string id = call_up(a, b);
    ASSERT_FALSE(a.texts.empty());
    EXPECT_EQ(log.count("0 peer candidates"), log.count("peer candidates, start in"));
    // A few rounds later the call is still on the relay: nothing was punched.
    advance_until(5000, [&] { return false; }, 50);
    EXPECT_EQ(path(caller, id), "relay");
    EXPECT_EQ(path(callee, id), "relay");
}

} // namespace

} // namespace candidates_test
