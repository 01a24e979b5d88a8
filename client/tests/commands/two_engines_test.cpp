// Two engines of role 2 on their own threads, joined by a direct link with a pre-shared key over
// loopback: both raise the session's up and closed events, list each other's session and carry
// application messages both ways.
#include "../engine/engine_fixture.h"
#include "engine_pair.h"
#include "json_check.h"

#include <chrono>
#include <condition_variable>

#include "node/call/call.h"
#include "platform/json.h"

using namespace enginetest;

namespace two_engines_test {
using jsoncheck::strict_ok;
using jsoncheck::take;

namespace {

// Bounds each wait on a Side. A wait ends as soon as its condition holds, so only a failing run
// lasts the full 20 seconds.
constexpr auto WAIT = std::chrono::seconds(20);

// What one engine's application heard; the engine thread writes, the test thread waits.
struct Side {
    // Guards the three containers below: the callbacks hold it while they append, and the waits
    // hold it while their conditions read.
    std::mutex lock;
    std::condition_variable cv;
    // The entries are shallow copies, so the text pointer in one must not be followed after the
    // callback. The string is in reasons at the same index, empty where the event had none.
    std::vector<qix_event> events; // texts are not kept
    std::vector<std::string> reasons;
    std::vector<std::pair<uint32_t, std::string>> data;

    static Side *of(void *u) { return static_cast<Side *>(u); }
    static void typed(void *u, const qix_event *ev)
    {
        Side *s = of(u);
        std::lock_guard<std::mutex> g(s->lock);
        s->events.push_back(*ev);
        s->reasons.push_back(ev->text ? ev->text : "");
        s->cv.notify_all();
    }
    static void app_data(void *u, uint32_t session, const uint8_t *d, size_t n)
    {
        Side *s = of(u);
        std::lock_guard<std::mutex> g(s->lock);
        // Building the string from pointer and length keeps zero bytes in a message and leaves no
        // reference to the engine's buffer.
        s->data.emplace_back(session, std::string((const char *)d, n));
        s->cv.notify_all();
    }
    // The first event of that type, once it came.
    bool wait_event(uint32_t type, qix_event *out)
    {
        std::unique_lock<std::mutex> g(lock);
        // The condition is tested before sleeping as well, so an event that came before this call
        // is found. Events are not removed: a second wait for the same type gives the same first
        // event. On a timeout *out is left as it was.
        return cv.wait_for(g, WAIT, [&] {
            for (const qix_event &ev : events)
                if (ev.type == type) {
                    *out = ev;
                    return true;
                }
            return false;
        });
    }
    bool wait_data(std::pair<uint32_t, std::string> *out)
    {
        std::unique_lock<std::mutex> g(lock);
        // The message stays in data, so another call on the same Side would return the first one
        // again; the test waits once per side.
        if (!cv.wait_for(g, WAIT, [&] { return !data.empty(); }))
            return false;
        *out = data.front();
        return true;
    }
};

// Runs through qix_api_op with arg pointing to a session id. The id is resolved to its call here,
// within the operation, and an id without a call gives -2 instead of a null pointer being used.
int end_body(qix_engine *e, void *arg)
{
    qix_call *call = qix_session_call(e, *static_cast<uint32_t *>(arg));
    if (!call)
        return -2;
    qix_call_end(call, "closed");
    return 0;
}


class TwoEngines : public DirectCall {
  public:
    static qix_callbacks callbacks(Side *side)
    {
        qix_callbacks cb;
        qix_callbacks_init(&cb);
        cb.user = side;
        cb.event_typed = Side::typed;
        cb.app_data = Side::app_data;
        return cb;
    }
    // Their addresses are the engines' user pointers, so they must stay in place while callbacks
    // can still run.
    Side side_a, side_b;
};

} // namespace

TEST_F(TwoEngines, SessionEventsListsAndApplicationData)
{
    dial(callbacks(&side_a), callbacks(&side_b));
    // A fatal assertion inside dial returns only from dial, so the test has to stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    qix_engine *a = listener, *b = caller;

    qix_event up_a, up_b;
    ASSERT_TRUE(side_a.wait_event(QIX_EV_SESSION_UP, &up_a));
    ASSERT_TRUE(side_b.wait_event(QIX_EV_SESSION_UP, &up_b));
    EXPECT_EQ(up_a.direction, 0u);
    EXPECT_EQ(up_b.direction, 1u);
    EXPECT_EQ(up_a.path, 1u); // direct
    EXPECT_EQ(up_b.path, 1u);
    EXPECT_NE(up_a.session_id, 0u);
    EXPECT_NE(up_b.session_id, 0u);

    // Each lists its one session.
    std::string ja = take(qix_sessions_json(a)), jb = take(qix_sessions_json(b));
    qix_json_tok ta[64], tb[64];
    qix_json_doc da, db;
    ASSERT_EQ(qix_json_parse(&da, ja.data(), ja.size(), ta, 64), 0) << ja;
    ASSERT_EQ(qix_json_parse(&db, jb.data(), jb.size(), tb, 64), 0) << jb;
    // Token 0 is the outer array, so its count is the number of sessions; item 0 below relies on
    // there being one.
    ASSERT_EQ(ta[0].count, 1u) << ja;
    ASSERT_EQ(tb[0].count, 1u) << jb;
    char id_a[40], id_b[40], dir_a_txt[8], dir_b_txt[8];
    int sa = qix_json_item(&da, 0, 0), sb = qix_json_item(&db, 0, 0);
    ASSERT_GT(qix_json_get_str(&da, sa, "call_id", id_a, sizeof id_a), 0);
    ASSERT_GT(qix_json_get_str(&db, sb, "call_id", id_b, sizeof id_b), 0);
    ASSERT_GT(qix_json_get_str(&da, sa, "direction", dir_a_txt, sizeof dir_a_txt), 0);
    ASSERT_GT(qix_json_get_str(&db, sb, "direction", dir_b_txt, sizeof dir_b_txt), 0);
    EXPECT_STREQ(dir_a_txt, "in");
    EXPECT_STREQ(dir_b_txt, "out");
    // Room for two ids, so that a count of one is not forced by the size of the array.
    uint32_t ids[2];
    size_t n = 0;
    ASSERT_EQ(qix_session_list(b, ids, 2, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(ids[0], up_b.session_id);
    qix_session_info si;
    qix_session_info_init_size(&si, sizeof si);
    ASSERT_EQ(qix_session_get(a, up_a.session_id, &si), 0);
    // Ties the two views together: the structure and the JSON list must name the same call.
    EXPECT_STREQ(si.call_id, id_a);
    EXPECT_EQ(si.caller, 0u);

    // Messages both ways, each arriving under the receiver's own session id.
    ASSERT_EQ(qix_session_send(b, up_b.session_id, "ping", 4), 0);
    std::pair<uint32_t, std::string> got;
    ASSERT_TRUE(side_a.wait_data(&got));
    EXPECT_EQ(got, std::make_pair(up_a.session_id, std::string("ping")));
    std::string big(16384, 'z');
    ASSERT_EQ(qix_session_send(a, up_a.session_id, big.data(), big.size()), 0);
    ASSERT_TRUE(side_b.wait_data(&got));
    // The wait takes the first entry of data, so the 16384 bytes must arrive in a single callback,
    // not in pieces.
    EXPECT_EQ(got, std::make_pair(up_b.session_id, big));

    // The caller ends it: both sides report the end and list nothing more.
    uint32_t sid = up_b.session_id;
    ASSERT_EQ(qix_api_op(b, end_body, &sid), 0);
    qix_event end_a, end_b;
    // Both closed events are awaited before the late send and the empty lists are checked, since
    // each engine ends the session on its own thread.
    ASSERT_TRUE(side_b.wait_event(QIX_EV_SESSION_CLOSED, &end_b));
    ASSERT_TRUE(side_a.wait_event(QIX_EV_SESSION_CLOSED, &end_a));
    EXPECT_EQ(end_a.session_id, up_a.session_id);
    EXPECT_EQ(end_b.session_id, up_b.session_id);
    EXPECT_EQ(end_b.code, 2); // closed
    EXPECT_EQ(qix_session_send(b, sid, "late", 4), QIX_ENOTFOUND);
    EXPECT_EQ(take(qix_sessions_json(a)), "[]\n");
    EXPECT_EQ(take(qix_sessions_json(b)), "[]\n");
}

} // namespace two_engines_test
