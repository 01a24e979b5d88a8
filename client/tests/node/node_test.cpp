// Node core: the envelope writer, the request table and reply matching, the receive dispatch,
// stop and link loss, and the call-end reports, over a fake signalling channel.
#include "node_fixture.h"

#include <deque>
#include <netinet/in.h>
#include <unistd.h>
#include <map>

namespace node_test {

using nodetest::FakeChan;
using nodetest::LogCapture;
using nodetest::Msg;

namespace {

// Records what a request's callback was given. An ok of -1 means it has not run.
struct Reply {
    int calls = 0;
    bool had_doc = false;
    int ok = -1;
    std::string type;
};

class NodeTest : public ::testing::Test {
  public:
    // A slot is in use exactly when it has a callback. Public because the probe in the stop test
    // calls it from outside the class, while a callback is running.
    int busy_slots() const
    {
        int n = 0;
        for (const auto &s : node.reqs)
            n += s.cb != nullptr;
        return n;
    }

  protected:
    void SetUp() override
    {
        // Two of the callbacks, dispatch and sig_lost, get no user argument and reach the test
        // through this pointer.
        current = this;
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        qix_node_cfg cfg = nodetest::platform_cfg(false);
        qix_node_cbs cbs = {};
        cbs.on_offline = on_offline;
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, &cbs, this), 0);
        // Replaced after init, which sets up the node. From here sends go to the fake's list. The
        // node counts as connected but not as logged in; tests that need a login set the flag
        // themselves.
        node.chan = FakeChan::ops;
        node.sig = chan.ch();
        qix_node_call_ops ops = {};
        ops.dispatch = dispatch;
        ops.sig_lost = sig_lost;
        qix_node_set_call_ops(&node, &ops);
    }
    void TearDown() override
    {
        // Stopping fails the requests still open and so writes to their Reply records. It has to
        // run while those and the current pointer are valid.
        qix_node_stop(&node);
        qix_loop_free(loop);
        current = nullptr;
    }

    // Hands a parsed message straight to the node's receive function. The document lives only for
    // this call, so a callback has to copy what it wants to keep.
    void inject(const std::string &json)
    {
        Msg m(json);
        ASSERT_TRUE(m.ok) << json;
        node_sig_msg(chan.ch(), &m.doc, &node);
    }
    // The record is both the place for the result and the key by which the request can be
    // cancelled.
    int request(Reply *r) { return qix_node_request(&node, "probe_me", nullptr, on_reply, r); }

    static void on_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
    {
        auto *r = static_cast<Reply *>(arg);
        r->calls++;
        r->had_doc = doc != nullptr;
        r->ok = ok;
        char type[32];
        // Copied, because the document is gone once the injected message has been handled.
        if (doc && qix_json_get_str(doc, 0, "type", type, sizeof type) >= 0)
            r->type = type;
    }
    static void dispatch(qix_node *, const char *type, const qix_json_doc *, int)
    {
        current->dispatched.push_back(type);
    }
    static void sig_lost(qix_node *) { current->lost++; }
    static void on_offline(qix_node *, const char *reason, void *) { current->offline = reason; }

    static NodeTest *current;
    qixtest::FakeClock clock;
    FakeChan chan;
    qix_loop *loop = nullptr;
    qix_node node;
    std::deque<Reply> replies; // outlive the node's stop in TearDown
    // A deque keeps references to its elements valid when it grows at the end. In a vector the
    // addresses held by the request table could go stale.
    Reply &fresh() { return replies.emplace_back(); }
    std::vector<std::string> dispatched;
    int lost = 0;
    std::string offline;
};

NodeTest *NodeTest::current;

TEST_F(NodeTest, EnvelopeMembersInOrder)
{
    // The return value is the request number if an id was asked for and 0 if not. The numbers
    // start at 1 and become "r1" and "r2" in the text; null data is written as an empty object.
    EXPECT_EQ(qix_node_send(&node, "ping_x", 0, nullptr), 0);
    EXPECT_EQ(qix_node_send(&node, "t", 1, "{\"a\":1}"), 1);
    EXPECT_EQ(qix_node_send(&node, "t", 1, nullptr), 2);
    EXPECT_EQ(qix_node_reply(&node, "incoming", "r7", "error", "busy", nullptr), 0);
    EXPECT_EQ(qix_node_reply(&node, "x", "r8", "ok", nullptr, "{\"k\":\"v\"}"), 0);
    const char *want[] = {
        R"({"v":1,"type":"ping_x","data":{}})",
        R"({"v":1,"type":"t","id":"r1","data":{"a":1}})",
        R"({"v":1,"type":"t","id":"r2","data":{}})",
        R"({"v":1,"type":"incoming","reply_to":"r7","status":"error","error":"busy","data":{}})",
        R"({"v":1,"type":"x","reply_to":"r8","status":"ok","data":{"k":"v"}})",
    };
    ASSERT_EQ(chan.sent.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(chan.sent[i], want[i]);
}

TEST_F(NodeTest, SendFailsWithoutChannelOrRoom)
{
    Reply &r = fresh();
    // The data alone fits, the envelope does not: 6 + (MAX - 30) + 2 gives MAX - 22 characters,
    // and the 26 characters around it for type "t" make MAX + 4.
    std::string big = "{\"p\":\"" + std::string(QIX_SIG_MSG_MAX - 30, 'a') + "\"}";
    EXPECT_EQ(qix_node_send(&node, "t", 0, big.c_str()), -1);
    EXPECT_EQ(qix_node_request(&node, "t", big.c_str(), on_reply, &r), -1);

    // Here the envelope is fine but the channel refuses it, so the slot has to be given back.
    chan.fail_send = true;
    EXPECT_EQ(request(&r), -1);
    chan.fail_send = false;

    node.sig = nullptr;
    EXPECT_EQ(qix_node_send(&node, "t", 0, nullptr), -1);
    EXPECT_EQ(qix_node_reply(&node, "t", "r1", "ok", nullptr, nullptr), -1);
    EXPECT_EQ(request(&r), -1);

    EXPECT_TRUE(chan.sent.empty());
    EXPECT_EQ(busy_slots(), 0);
    // A request that returns -1 does not also run its callback, so a caller handles the failure
    // once.
    EXPECT_EQ(r.calls, 0);
}

TEST_F(NodeTest, SeventeenthRequestIsRefusedAndSendsNothing)
{
    std::vector<Reply *> r;
    for (int i = 0; i < 17; i++)
        r.push_back(&fresh());
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(request(r[i]), 0) << i;
    // The table has 16 slots. The refusal comes before anything is sent and uses up no number: the
    // next request that succeeds is r17.
    EXPECT_EQ(request(r[16]), -1);
    ASSERT_EQ(chan.sent.size(), 16u);
    EXPECT_NE(chan.sent[15].find("\"id\":\"r16\""), std::string::npos);

    // A reply frees a slot for the next one.
    inject(R"({"type":"probe_me","reply_to":"r4","status":"ok","data":{}})");
    // Numbers start at 1 and the vector at 0, so r4 belongs to r[3].
    EXPECT_EQ(r[3]->calls, 1);
    EXPECT_EQ(request(r[16]), 0);
    EXPECT_NE(chan.sent.back().find("\"id\":\"r17\""), std::string::npos);
}

// Slots and numbers differ once a slot is reused: the number decides, and ok is exactly
// "status":"ok".
TEST_F(NodeTest, ReplyGoesToTheSlotHoldingItsNumber)
{
    struct {
        const char *status;
        int ok;
    } cases[] = {
        {R"("status":"ok",)", 1},
        {R"("status":"error",)", 0},
        {"", 0},
        {R"("status":"OK",)", 0},
        {R"("status":1,)", 0},
    };
    for (const auto &c : cases) {
        Reply &a = fresh(), &b = fresh(), &c3 = fresh(), &late = fresh();
        ASSERT_EQ(request(&a), 0);
        ASSERT_EQ(request(&b), 0);
        ASSERT_EQ(request(&c3), 0);
        // This answer frees the third slot while a and b keep the first two.
        int third = node.last_req;
        inject(R"({"type":"probe_me","reply_to":"r)" + std::to_string(third) +
               R"(","data":{}})");
        ASSERT_EQ(c3.calls, 1);
        ASSERT_EQ(request(&late), 0); // takes the third slot with a new number
        // In the first round the three requests are 1, 2 and 3, and the late one is number 4 in
        // the slot at index 2. Matching by slot position would miss it.
        int num = node.last_req;
        ASSERT_EQ(node.reqs[2].num, num);
        inject(std::string(R"({"type":"probe_me","reply_to":"r)") + std::to_string(num) + "\"," +
               c.status + R"("data":{}})");
        EXPECT_EQ(late.calls, 1) << c.status;
        EXPECT_TRUE(late.had_doc);
        EXPECT_EQ(late.ok, c.ok) << c.status;
        EXPECT_EQ(late.type, "probe_me");
        EXPECT_EQ(a.calls + b.calls, 0);
        EXPECT_TRUE(dispatched.empty());
        // The other two requests have been answered, so cancelling these empties the table and the
        // next round uses the same slots again.
        qix_node_cancel_requests(&node, &a);
        qix_node_cancel_requests(&node, &b);
    }
}

TEST_F(NodeTest, RepliesThatMatchNoSlotAreDispatchedByType)
{
    Reply &r = fresh();
    ASSERT_EQ(request(&r), 0); // r1
    // Near misses of r1: no prefix, wrong case, extra characters, a bare number, an unused number.
    // The last is 2^32 + 1, which would turn into 1 and match if it were cut to 32 bits.
    const char *reply_to[] = {R"("1")", R"("x1")", R"("r")", R"("r1x")", R"("r 1")",
                              R"("r99")", R"("R1")", "1", R"("r-1")", R"("r4294967297")"};
    for (const char *rt : reply_to)
        inject(std::string(R"({"type":"call_rejected","reply_to":)") + rt +
               R"(,"status":"ok","data":{}})");
    // An unmatched reply is not lost: it is passed on by its type like any other message, and the
    // open request stays open.
    EXPECT_EQ(dispatched.size(), std::size(reply_to));
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(busy_slots(), 1);
}

TEST_F(NodeTest, MalformedEnvelopesAreDropped)
{
    Reply &r = fresh();
    ASSERT_EQ(request(&r), 0); // r1
    // The type has to be a string of at most 31 characters and data has to be an object. The row
    // that answers r1 shows that this is checked before the reply is matched: with an array as
    // data it does not end the request.
    const std::string cases[] = {
        R"({"data":{}})",
        R"({"type":5,"data":{}})",
        R"({"type":"x"})",
        R"({"type":"x","data":[]})",
        R"({"type":"x","data":"{}"})",
        R"({"type":"x","data":null})",
        R"({"type":")" + std::string(32, 'a') + R"(","data":{}})",
        R"({"type":"x","reply_to":"r1","status":"ok","data":[1]})",
        R"([{"type":"x","data":{}}])",
    };
    for (const auto &c : cases)
        inject(c);
    EXPECT_TRUE(dispatched.empty());
    EXPECT_EQ(r.calls, 0);

    // 31 characters is still a type.
    inject(R"({"type":")" + std::string(31, 'a') + R"(","data":{}})");
    EXPECT_EQ(dispatched.size(), 1u);
}

TEST_F(NodeTest, OwnTypesStayWithTheNode)
{
    LogCapture log;
    // Even with empty data these six are kept from the call layer. The message after them shows
    // that dispatch itself works.
    for (const char *t : {"login", "server_list", "probe", "replaced", "keys", "redirect"})
        inject(std::string(R"({"type":")") + t + R"(","data":{}})");
    EXPECT_TRUE(dispatched.empty());
    inject(R"({"type":"incoming","id":"p1","data":{"call_id":"x"}})");
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0], "incoming");
    EXPECT_TRUE(log.has("sig < incoming id=p1"));
}

TEST_F(NodeTest, StopFailsOutstandingRequestsWithTheirSlotsFree)
{
    struct Probe {
        NodeTest *t;
        int calls = 0;
        int busy_inside = -1;
        int retry = 0;
        // Starts true, so a false afterwards proves that the callback ran with no document and
        // with ok at 0.
        bool had_doc = true;
    } p1{this}, p2{this};
    auto cb = [](qix_node *n, const qix_json_doc *doc, int ok, void *arg) {
        auto *p = static_cast<Probe *>(arg);
        p->calls++;
        p->had_doc = doc != nullptr || ok;
        p->busy_inside = p->t->busy_slots();
        // Asks for a new request from inside the stop. If it were accepted, the node would be
        // stopped with a request nobody ends.
        p->retry = qix_node_request(n, "again", nullptr, on_reply, nullptr);
    };
    ASSERT_EQ(qix_node_request(&node, "a", nullptr, cb, &p1), 0);
    ASSERT_EQ(qix_node_request(&node, "b", nullptr, cb, &p2), 0);
    qix_node_stop(&node);
    EXPECT_EQ(p1.calls, 1);
    EXPECT_EQ(p2.calls, 1);
    EXPECT_FALSE(p1.had_doc);
    EXPECT_EQ(p1.busy_inside, 1); // its own slot is already free
    // The requests are failed in slot order: the first callback still sees the second request, and
    // the second sees an empty table.
    EXPECT_EQ(p2.busy_inside, 0);
    EXPECT_EQ(p1.retry, -1); // the channel is closed first
    EXPECT_EQ(chan.closed, 1);
    EXPECT_EQ(busy_slots(), 0);
}

TEST_F(NodeTest, CancelledRequestsAreNeverCalled)
{
    Reply &a = fresh(), &b = fresh();
    ASSERT_EQ(request(&a), 0);
    ASSERT_EQ(request(&b), 0);
    ASSERT_EQ(request(&a), 0);
    // The argument is the key, so one call removes both requests made with a and leaves the one
    // made with b.
    qix_node_cancel_requests(&node, &a);
    EXPECT_EQ(busy_slots(), 1);
    inject(R"({"type":"probe_me","reply_to":"r1","status":"ok","data":{}})");
    // A reply to a cancelled request matches no slot and is treated as an ordinary message.
    EXPECT_EQ(dispatched.size(), 1u);
    qix_node_stop(&node);
    EXPECT_EQ(a.calls, 0);
    // The stop still ends the request that was not cancelled.
    EXPECT_EQ(b.calls, 1);
}

TEST_F(NodeTest, LinkLossFailsRequestsAndTellsCallsAndEngine)
{
    Reply &r = fresh();
    ASSERT_EQ(request(&r), 0);
    // Decides whether the engine is told of the loss; the call layer and the open requests do not
    // depend on it in this test.
    node.logged_in = 1;
    node_link_dead(&node, "the server went silent");
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.had_doc);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(offline, "the server went silent");
    EXPECT_EQ(node.sig, nullptr);
    EXPECT_EQ(chan.closed, 1);
    EXPECT_NE(node.offline_since, 0);

    // Not logged in: the engine hears nothing.
    offline.clear();
    // The loss cleared the channel, so it is put back by hand. The login flag was cleared with it
    // and stays 0, which is the case wanted here.
    node.sig = chan.ch();
    node_link_dead(&node, "no login within 20 s");
    EXPECT_TRUE(offline.empty());
}

// ---- init ---------------------------------------------------------------------------------

// A node that cannot work says why and holds nothing afterwards.
TEST(NodeInit, FailuresSayWhy)
{
    qixtest::FakeClock clock;
    qix_loop *loop = qix_loop_new();
    ASSERT_NE(loop, nullptr);
    // Bound to port 0, the socket gets a free port from the system, which getsockname then reads.
    // It stays open through the loop so that the port is really taken.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);

    qix_node_cfg no_list = {};
    no_list.serverlist = "/nowhere/list.bin";
    qix_node_cfg port_taken = {};
    // Without a platform no server list is needed, so init gets as far as opening the socket.
    port_taken.no_platform = 1;
    port_taken.udp_port = ntohs(a.sin_port);
    struct {
        const qix_node_cfg *cfg;
        const char *log;
    } cases[] = {
        {&no_list, "node: no server list (built-in /nowhere/list.bin, saved -)"},
        {&port_taken, "node: cannot open UDP socket: Address already in use"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        qix_node node;
        EXPECT_EQ(qix_node_init(&node, loop, c.cfg, nullptr, nullptr, nullptr), -1);
        EXPECT_TRUE(log.has(c.log)) << c.log;
        // No stop follows a failed init, so init has to close what it opened and leave the fields
        // in their empty state.
        EXPECT_EQ(node.fd4, -1);
        EXPECT_EQ(node.fd6, -1);
        EXPECT_EQ(node.servers, nullptr);
    }
    close(holder);
    qix_loop_free(loop);
}

TEST(NodeInit, TestPairAndPunchLead)
{
    qixtest::FakeClock clock;
    qix_loop *loop = qix_loop_new();
    ASSERT_NE(loop, nullptr);
    struct {
        // The format is milliseconds with an optional port after a colon. A bad time gives 0 for
        // both. A bad or missing port, as in "10:70000" and "10:", gives port 0 but keeps the
        // time.
        const char *drop; // null: unset
        int64_t ms;
        int32_t port;
    } drops[] = {
        {nullptr, 0, 0},   {"1500", 1500, 0}, {"1500:4000", 1500, 4000},
        {"x", 0, 0},       {"-5", 0, 0},      {"10:70000", 10, 0},
        {"10:", 10, 0},
    };
    for (const auto &d : drops) {
        if (d.drop)
            setenv("QIX_TEST_DROP_P2P", d.drop, 1);
        else
            unsetenv("QIX_TEST_DROP_P2P");
        qix_node_cfg cfg = nodetest::platform_cfg(false);
        qix_node node;
        // The variable is read during init, so it has to be set before this line.
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(node.drop_p2p_ms, d.ms) << (d.drop ? d.drop : "unset");
        EXPECT_EQ(node.drop_p2p_port, d.port) << (d.drop ? d.drop : "unset");
        qix_node_stop(&node);
    }
    // The environment belongs to the whole process, and a value left behind would affect later
    // nodes.
    unsetenv("QIX_TEST_DROP_P2P");

    LogCapture log;
    qix_node_cfg cfg = nodetest::platform_cfg(false);
    cfg.punch_lead_ms = 250;
    qix_node node;
    ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(node.punch_lead_ms, 250);
    EXPECT_TRUE(log.has("node: punching starts 250 ms early (punch_lead_ms)"));
    // Checked as a range because nothing in this test fixes the exact value.
    EXPECT_GE(node.sock_budget, 64);
    EXPECT_LE(node.sock_budget, 1024);
    qix_node_stop(&node);
    qix_loop_free(loop);
}

// ---- call-end reports ---------------------------------------------------------------------

std::map<std::string, std::string> end_body(const std::string &sent)
{
    // Picks the checked members out of a sent call-end message. A missing member is left out of
    // the map, so looking it up gives an empty string and the comparison fails cleanly.
    Msg m(sent);
    std::map<std::string, std::string> out;
    if (!m.ok)
        return out;
    int data = qix_json_get(&m.doc, 0, "data");
    char buf[64];
    int64_t ago;
    if (qix_json_get_str(&m.doc, 0, "type", buf, sizeof buf) >= 0)
        out["type"] = buf;
    if (qix_json_get_str(&m.doc, data, "call_id", buf, sizeof buf) >= 0)
        out["call_id"] = buf;
    if (qix_json_get_str(&m.doc, data, "reason", buf, sizeof buf) >= 0)
        out["reason"] = buf;
    if (qix_json_get_int(&m.doc, data, "ago_ms", 0, INT64_MAX, &ago) >= 0)
        out["ago_ms"] = std::to_string(ago);
    return out;
}

TEST_F(NodeTest, CallEndWhileOfflineIsSentAfterLogin)
{
    LogCapture log;
    // The fake channel is open, but the node is not logged in, and that alone holds the report
    // back.
    qix_node_call_end(&node, "AAAAAAAAAAAAAAAAAAAAAA", "closed");
    EXPECT_TRUE(log.has("call AAAAAAAAAAAAAAAAAAAAAA: ended (closed), the platform is told "
                        "after the next login"));
    EXPECT_TRUE(chan.sent.empty());

    clock.advance(1500);
    node.logged_in = 1;
    // Called by hand in place of a login.
    node_call_ends_send(&node);
    ASSERT_EQ(chan.sent.size(), 1u);
    auto body = end_body(chan.sent[0]);
    EXPECT_EQ(body["type"], "call_end");
    EXPECT_EQ(body["call_id"], "AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(body["reason"], "closed");
    // The age is worked out when the report is sent: it was recorded at the start and the clock
    // moved 1500 ms since.
    EXPECT_EQ(body["ago_ms"], "1500");
    EXPECT_EQ(node.ends[0].state, (uint32_t)QIX_END_SENT);

    // Whatever the status, a reply ends the record.
    inject(R"({"type":"call_end","reply_to":"r1","status":"error","data":{}})");
    // The record is kept until the reply, so a report lost on the way could be sent again. An
    // error reply ends it as well.
    EXPECT_EQ(node.ends[0].state, (uint32_t)QIX_END_FREE);
    EXPECT_TRUE(dispatched.empty());
}

TEST_F(NodeTest, CallEndsInFlightGoBackOnLinkLoss)
{
    node.logged_in = 1;
    // Long texts do not make the report fail; they arrive at the record's length limits.
    qix_node_call_end(&node, std::string(40, 'c').c_str(), std::string(30, 'r').c_str());
    qix_node_call_end(&node, "b", "timeout");
    ASSERT_EQ(chan.sent.size(), 2u);
    EXPECT_EQ(end_body(chan.sent[0])["call_id"], std::string(QIX_CALL_END_ID_MAX, 'c'));
    EXPECT_EQ(end_body(chan.sent[0])["reason"], std::string(QIX_CALL_END_REASON_MAX, 'r'));

    node_link_dead(&node, "x");
    // Sent but not answered is not enough: losing the link puts both records back in the queue,
    // since their replies can no longer come.
    EXPECT_EQ(node.ends[0].state, (uint32_t)QIX_END_TO_SEND);
    EXPECT_EQ(node.ends[1].state, (uint32_t)QIX_END_TO_SEND);

    // The next login sends both again; a reply to the first sends nothing new.
    chan.sent.clear();
    node.sig = chan.ch();
    node.logged_in = 1;
    node_call_ends_send(&node);
    ASSERT_EQ(chan.sent.size(), 2u);
    EXPECT_EQ(end_body(chan.sent[1])["call_id"], "b");
}

TEST_F(NodeTest, CallEndTableOverwritesTheFirstUnsentAndDropsWhenAllAwaitReplies)
{
    node.logged_in = 1;
    for (int i = 0; i < 20; i++)
        qix_node_call_end(&node, ("id" + std::to_string(i)).c_str(), "closed");
    // Only 16 requests fit: four wait unsent.
    EXPECT_EQ(chan.sent.size(), 16u);
    // Each report in flight takes one of the 16 request slots, so records 0 to 15 are sent and 16
    // to 19 wait.
    EXPECT_EQ(node.ends[15].state, (uint32_t)QIX_END_SENT);
    EXPECT_EQ(node.ends[16].state, (uint32_t)QIX_END_TO_SEND);
    for (int i = 20; i < 32; i++)
        qix_node_call_end(&node, ("id" + std::to_string(i)).c_str(), "closed");
    qix_node_call_end(&node, "newest", "closed");
    // Records 0 to 31 are full. The 33rd report takes the place of the first unsent one, so id16
    // is lost, while records awaiting a reply are left alone.
    EXPECT_STREQ(node.ends[16].call_id, "newest");
    EXPECT_STREQ(node.ends[17].call_id, "id17");

    // A reply frees its record and lets the next unsent one go.
    inject(R"({"type":"call_end","reply_to":"r1","status":"ok","data":{}})");
    EXPECT_EQ(node.ends[0].state, (uint32_t)QIX_END_FREE);
    // The reply to r1 frees record 0 and a request slot, and the slot goes to the first waiting
    // record, number 16.
    EXPECT_EQ(node.ends[16].state, (uint32_t)QIX_END_SENT);
    EXPECT_EQ(end_body(chan.sent.back())["call_id"], "newest");

    // Set by hand, because with 16 request slots the table cannot fill up with sent reports. With
    // nothing unsent to overwrite, the new report is dropped and the table stays byte for byte the
    // same.
    for (auto &e : node.ends)
        e.state = QIX_END_SENT;
    qix_call_end_rec before[QIX_NODE_CALL_ENDS];
    memcpy(before, node.ends, sizeof before);
    qix_node_call_end(&node, "dropped", "closed");
    EXPECT_EQ(memcmp(before, node.ends, sizeof before), 0);
    // Undoes the forced states before TearDown stops the node.
    for (auto &e : node.ends)
        e.state = QIX_END_FREE;
}

} // namespace

} // namespace node_test
