// The typed event queue (order, delivery from the loop, events queued by the callback, the stop
// event) and the end codes.
#include "engine_fixture.h"

using namespace enginetest;

namespace events_test {

namespace {

// Records what an engine tells its callbacks and checks that typed events wait in a queue until
// the loop runs, that named events arrive at once, and which code each end reason maps to. make
// registers the callbacks and creates the engine; the test then drives the queue by hand with
// qix_events_start, qix_loop_once and qix_events_stop. Both callbacks append one string per event
// to the same list, so comparing that list checks content and order together. The loop is run from
// the test's own thread, hence no lock around the list.
struct Seen {
    qix_engine *e = nullptr;
    std::vector<std::string> got;
    bool requeue = false;
    static void typed(void *user, const qix_event *ev)
    {
        Seen *s = static_cast<Seen *>(user);
        // Type, text, name and JSON joined by colons, with a null JSON spelled out: an OFFLINE
        // event without text reads "2:::(none)".
        s->got.push_back(std::to_string(ev->type) + ":" + ev->text + ":" + ev->name + ":" +
                         (ev->json ? ev->json : "(none)"));
        if (s->requeue && ev->type == QIX_EV_NETWORK) {
            // Cleared first, so a later NETWORK event queues nothing more.
            s->requeue = false;
            qix_ev_simple(s->e, QIX_EV_OFFLINE, "from the callback");
        }
    }
    static void named(void *user, const char *name, const char *json)
    {
        static_cast<Seen *>(user)->got.push_back(std::string(name) + " " + json);
    }
};

class Events : public EngineFixture {
  public:
    void make(bool typed)
    {
        qix_callbacks_init(&cb);
        cb.user = &seen;
        if (typed)
            cb.event_typed = Seen::typed;
        cb.event = Seen::named;
        opt.callbacks = &cb;
        ASSERT_EQ(create(), 0) << err;
        // The engine exists only after create; typed needs it to queue an event from inside the
        // callback.
        seen.e = engine;
    }
    qix_callbacks cb;
    Seen seen;
};

} // namespace

TEST_F(Events, TypedQueueOrderAndStop)
{
    make(true);
    qix_ev_simple(engine, QIX_EV_NETWORK, "before start"); // dropped
    qix_events_start(engine);
    seen.requeue = true;
    qix_ev_simple(engine, QIX_EV_NETWORK, "changed");
    qix_emit(engine, "mine", "{\"n\":%d}", 1);
    qix_ev_simple(engine, QIX_EV_OFFLINE, nullptr);
    EXPECT_TRUE(seen.got.empty()); // delivered from the loop, not at once
    qix_loop_once(engine->loop, 0);
    // The callback's own event comes last because the plain OFFLINE one was already waiting when
    // NETWORK was delivered.
    EXPECT_EQ(seen.got, (std::vector<std::string>{
                            "14:changed::(none)",
                            "16::mine:{\"n\":1}",
                            "2:::(none)",
                            "2:from the callback::(none)", // queued during the flush, same flush
                        }));
    seen.got.clear();
    qix_ev_simple(engine, QIX_EV_ONLINE, "pending");
    qix_events_stop(engine); // what waits is delivered, then "stopped"
    EXPECT_EQ(seen.got, (std::vector<std::string>{"1:pending::(none)", "17:::(none)"}));
    qix_ev_simple(engine, QIX_EV_ONLINE, "after stop");
    qix_loop_once(engine->loop, 0);
    EXPECT_EQ(seen.got.size(), 2u);
}

TEST_F(Events, ClearDropsWithoutDelivery)
{
    make(true);
    qix_events_start(engine);
    qix_ev_simple(engine, QIX_EV_ONLINE, "never told");
    qix_events_clear(engine);
    qix_loop_once(engine->loop, 0);
    EXPECT_TRUE(seen.got.empty());
}

TEST_F(Events, NamedEventsGoAtOnce)
{
    make(false);
    qix_emit(engine, "mine", "{\"text\":\"%s\"}", "x");
    qix_ev_simple(engine, QIX_EV_ONLINE, "typed only"); // no typed callback: nothing
    EXPECT_EQ(seen.got, std::vector<std::string>{"mine {\"text\":\"x\"}"});
}

TEST(EndCodes, Table)
{
    // A set removed flag wins over the reason: "anything" gives 1, not 7. Null and "" count like
    // "closed", and case matters: "idle" is 1 while "Idle" falls through to 7.
    struct {
        const char *reason;
        int removed, code;
    } cases[] = {
        {"idle", 0, 1},          {"anything", 1, 1},     {nullptr, 0, 2},       {"", 0, 2},
        {"closed", 0, 2},        {"transport_lost", 0, 3}, {"timeout", 0, 3},  {"auth_failed", 0, 4},
        {"unauthorized", 0, 4},  {"wrong_password", 0, 4}, {"not_paired", 0, 4}, {"pairing_lost", 0, 4},
        {"no_account", 0, 4},    {"revoked", 0, 4},      {"forbidden", 0, 4},   {"busy", 0, 4},
        {"no_path", 0, 5},       {"unreachable", 0, 5},  {"offline", 0, 5},     {"quota", 0, 6},
        {"secure_plan", 0, 6},   {"plan_limit", 0, 6},   {"Idle", 0, 7},        {"whatever", 0, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qix_end_code(c.reason, c.removed), c.code) << (c.reason ? c.reason : "(null)");
}

} // namespace events_test
