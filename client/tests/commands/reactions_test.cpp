// The engine's reactions to its node: sessions and media streams entering and leaving their
// tables with their events, the session operations of the public interface, and the JSON events
// staying valid whatever text the platform or a peer put into them.
#include "../engine/engine_fixture.h"
#include "json_check.h"
#include "fake_calls.h"

#include "platform/json.h"
#include "platform/text.h"

using namespace enginetest;

namespace reactions_test {
using jsoncheck::strict_ok;
using jsoncheck::take;
using fakecalls::FakeCalls;

namespace {


// Everything the application heard, in order, as short texts.
struct Heard {
    // Typed events, application data and media callbacks go into one list, so a test can check
    // their order against each other and not just that each one arrived.
    std::vector<std::string> log;
    std::vector<std::pair<std::string, std::string>> named; // name, JSON
    // Non-zero makes media_open answer 0. The request is logged before the answer, so a refused
    // stream still leaves an "open" line.
    int refuse_media = 0;

    static Heard *of(void *u) { return static_cast<Heard *>(u); }
    static void typed(void *u, const qix_event *ev)
    {
        // The text follows a trailing space even when it is empty. A session's up event therefore
        // reads "ev11 s1 n123456789 d1 p1 c0 ", and the expected strings have to keep that last
        // blank.
        of(u)->log.push_back("ev" + std::to_string(ev->type) + " s" + std::to_string(ev->session_id) +
                             " n" + std::to_string(ev->number) + " d" + std::to_string(ev->direction) +
                             " p" + std::to_string(ev->path) + " c" + std::to_string(ev->code) + " " +
                             ev->text);
    }
    static void event(void *u, const char *name, const char *json)
    {
        of(u)->named.emplace_back(name, json);
    }
    static void session(void *u, uint32_t id, int up, const char *json)
    {
        // The id and direction of the change are folded into the name, such as "session 1 up", so
        // session reports can be compared in one sequence with the named JSON events.
        of(u)->named.emplace_back("session " + std::to_string(id) + (up ? " up" : " down"), json);
    }
    static void app_data(void *u, uint32_t s, const uint8_t *d, size_t n)
    {
        of(u)->log.push_back("app s" + std::to_string(s) + " " + std::string((const char *)d, n));
    }
    static int media_open(void *u, uint32_t s, uint32_t m, uint32_t kind)
    {
        of(u)->log.push_back("open s" + std::to_string(s) + " m" + std::to_string(m) + " k" +
                             std::to_string(kind));
        return of(u)->refuse_media ? 0 : 1;
    }
    static void media_closed(void *u, uint32_t m) { of(u)->log.push_back("closed m" + std::to_string(m)); }
};

class Reactions : public EngineFixture {
  public:
    // The callbacks must be in opt before create(), while the fake calls and the event delivery
    // need the engine that create() makes, hence the order of the steps.
    void make(bool typed)
    {
        qix_callbacks_init(&cb);
        cb.user = &heard;
        // One event form is set per engine and the other stays as qix_callbacks_init leaves it.
        // The typed tests then read heard.log and the JSON tests heard.named.
        if (typed)
            cb.event_typed = Heard::typed;
        else
            cb.event = Heard::event;
        cb.session = Heard::session;
        cb.app_data = Heard::app_data;
        cb.media_open = Heard::media_open;
        cb.media_closed = Heard::media_closed;
        opt.callbacks = &cb;
        ASSERT_EQ(create(), 0) << err;
        calls.install(engine);
        qix_events_start(engine);
    }
    // Reports a call's state through the engine's own callback table, as the node would, so no
    // network is needed. A null reason stands for an end without one.
    void state(qix_call *c, int st, const char *reason = nullptr)
    {
        k_node_cbs.on_call_state(&engine->node, c, st, reason, engine);
    }
    // Flushes the queued events first, then swaps the log out. Each check therefore sees just what
    // happened since the previous drain, and the next one starts from an empty log.
    std::vector<std::string> drain()
    {
        qix_events_flush(engine);
        std::vector<std::string> out;
        out.swap(heard.log);
        return out;
    }
    qix_callbacks cb;
    Heard heard;
    FakeCalls calls;
};

using Strings = std::vector<std::string>;

} // namespace

// Follows two calls from connecting to their end. Session ids are given in the order in which the
// calls come up, so a becomes 1 and b becomes 2.
TEST_F(Reactions, SessionsAndMediaWithTypedEvents)
{
    make(true);
    qix_call *a = calls.add("callA", 123456789, true, "p2p", "P2P");
    qix_call *b = calls.add("callB", 0, false, "ws relay", "WS relay");
    // Connecting alone is no session yet: the expected log has no entry for it.
    state(a, QIX_CALL_CONNECTING);
    state(a, QIX_CALL_UP);
    // The session's up event reaches the application before its first message.
    k_node_cbs.on_app_data(&engine->node, a, (const uint8_t *)"hello", 5, engine);
    state(b, QIX_CALL_UP);
    state(b, QIX_CALL_UP); // a second report adds nothing
    EXPECT_EQ(drain(), (Strings{"ev11 s1 n123456789 d1 p1 c0 ", "app s1 hello", "ev11 s2 n0 d0 p3 c0 "}));

    uint32_t ids[4];
    size_t n = 0;
    ASSERT_EQ(qix_session_list(engine, ids, 4, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    // With room for one id out of two the call fails, but n still holds the full count, so a
    // caller can enlarge its array and ask again.
    EXPECT_EQ(qix_session_list(engine, ids, 1, &n), QIX_ESIZE);
    EXPECT_EQ(n, 2u);
    qix_session_info si;
    qix_session_info_init_size(&si, sizeof si);
    ASSERT_EQ(qix_session_get(engine, 2, &si), 0);
    EXPECT_EQ(si.caller, 0u);
    EXPECT_EQ(si.path, 3u);
    EXPECT_STREQ(si.call_id, "callB");
    EXPECT_EQ(qix_session_get(engine, 9, &si), QIX_ENOTFOUND);

    // Two streams on b; when b ends they close, the later first, before the session does.
    EXPECT_EQ(k_node_cbs.on_media_open(&engine->node, b, 7, 3, engine), 1);
    // The application gets the engine's own stream ids, counted from 1. The node's 7 and 8 appear
    // in the log as m1 and m2, while the last number passes through as the kind.
    EXPECT_EQ(k_node_cbs.on_media_open(&engine->node, b, 8, 4, engine), 1);
    // The refusal is passed back to the node as 0. The attempt has still used up id 3, which is
    // why the lookup below asks for 3.
    heard.refuse_media = 1;
    EXPECT_EQ(k_node_cbs.on_media_open(&engine->node, a, 9, 5, engine), 0);
    qix_media_ent m;
    EXPECT_EQ(qix_media_find(engine, 3, &m), -1); // the refused stream left no entry
    // The reason travels as text and also sets the code: "transport_lost" gives c3, whereas the
    // null reason further down gives c2 and the text "closed".
    state(b, QIX_CALL_ENDED, "transport_lost");
    EXPECT_EQ(drain(), (Strings{"open s2 m1 k3", "open s2 m2 k4", "open s1 m3 k5", "closed m2",
                                "closed m1", "ev12 s2 n0 d0 p3 c3 transport_lost"}));
    EXPECT_EQ(qix_media_find(engine, 1, &m), -1);

    // A call that never came up ends silently; an ended session takes no messages.
    qix_call *c = calls.add("callC", 5, true, "p2p", "P2P");
    // callC was never reported as up, so it has no session to end and the next drain shows the end
    // of a alone.
    state(c, QIX_CALL_ENDED, "timeout");
    state(a, QIX_CALL_ENDED, nullptr);
    EXPECT_EQ(drain(), (Strings{"ev12 s1 n123456789 d1 p1 c2 closed"}));
    k_node_cbs.on_app_data(&engine->node, a, (const uint8_t *)"late", 4, engine);
    EXPECT_TRUE(drain().empty());
    // A null array is accepted when its capacity is 0, which is the way to ask for the count
    // alone.
    EXPECT_EQ(qix_session_list(engine, nullptr, 0, &n), 0);
    EXPECT_EQ(n, 0u);
}

// No session exists in this test, so the codes also show the order of the checks: arguments first,
// then the size, and the session lookup last.
TEST_F(Reactions, SessionSendRefusals)
{
    make(true);
    uint8_t big[16385] = {};
    EXPECT_EQ(qix_session_send(engine, 1, nullptr, 3), QIX_EARG);
    // One byte over the limit is refused for its size although session 1 does not exist. Exactly
    // 16384 bytes pass that check and fail at the lookup instead.
    EXPECT_EQ(qix_session_send(engine, 1, big, sizeof big), QIX_ESIZE);
    EXPECT_EQ(qix_session_send(engine, 1, big, 16384), QIX_ENOTFOUND);
    EXPECT_EQ(qix_session_send(engine, 0, big, 1), QIX_ENOTFOUND);
    size_t n;
    // A null array with room for 2 is a contradiction and is refused; with capacity 0 it is the
    // missing count pointer that is refused.
    EXPECT_EQ(qix_session_list(engine, nullptr, 2, &n), QIX_EARG);
    EXPECT_EQ(qix_session_list(engine, nullptr, 0, nullptr), QIX_EARG);
    EXPECT_EQ(qix_network_changed(engine), QIX_ESTATE); // not started
    // Pairs of path name and expected code, the code as text for atoi. The TCP relay shares code 2
    // with the plain relay, the WebSocket relay has its own 3, and names are matched with their
    // case, so "Relay" falls to 0 like any unknown word.
    const char *paths[][2] = {{"direct", "1"}, {"p2p", "1"}, {"relay", "2"}, {"relay tcp", "2"},
                              {"ws relay", "3"}, {"none", "0"}, {"Relay", "0"}, {"", "0"}};
    for (auto &p : paths)
        EXPECT_EQ(qix_path_code(p[0]), atoi(p[1])) << p[0];
    EXPECT_EQ(qix_path_code(nullptr), 0);
}

// Names, reasons and data that the platform or a peer chose: every JSON text the application
// gets parses strictly and carries the text whole (quotes, backslashes, control bytes, bytes
// that are not UTF-8).
TEST_F(Reactions, JsonEventsStayValidWithHostileText)
{
    make(false);
    // The literal is split before the final d because d is a hex digit: written together, the
    // escape \xfe would swallow it.
    const std::string hostile = "a\"b\\c\x01\x1f\n\xff\xfe" "d";
    qix_call *a = calls.add("id\"1\\", 0, false, "p2p", "P2P", hostile);
    // Set before the login callback because the "online" event reports this id.
    engine->node.server_id = 7;
    k_node_cbs.on_login(&engine->node, engine);
    state(a, QIX_CALL_UP);
    k_node_cbs.on_enroll_failed(&engine->node, hostile.c_str(), hostile.c_str(), 30, engine);
    k_node_cbs.on_offline(&engine->node, hostile.c_str(), engine);
    k_node_cbs.on_net_change(&engine->node, hostile.c_str(), engine);
    // Platform data of any length goes whole.
    std::string big(5000, 'x');
    std::string msg = "{\"type\":\"news\",\"data\":{\"text\":\"" + big + "\",\"q\":\"\\\"\"}}";
    std::vector<qix_json_tok> toks(64);
    qix_json_doc doc;
    ASSERT_EQ(qix_json_parse(&doc, msg.data(), msg.size(), toks.data(), 64), 0);
    // The index of the value of "data" within the root object. on_event takes this index and not a
    // text; -1 means there is no data and comes out as null.
    int data = qix_json_get(&doc, 0, "data");
    k_node_cbs.on_event(&engine->node, "news_1", &doc, data, engine);
    k_node_cbs.on_event(&engine->node, "plain", &doc, -1, engine);
    // Types the application never hears of.
    std::string long_type(65, 'a');
    // An upper-case letter, a hyphen, an empty name and a name of 65 characters are each dropped
    // without an event. The list of names below would show a third "platform" if one got through.
    for (const char *t : {"News", "a-b", "", long_type.c_str()})
        k_node_cbs.on_event(&engine->node, t, &doc, data, engine);
    state(a, QIX_CALL_ENDED, hostile.c_str());

    std::vector<std::string> names;
    for (auto &[name, json] : heard.named) {
        names.push_back(name);
        EXPECT_TRUE(strict_ok(json)) << name << ": " << json;
    }
    EXPECT_EQ(names, (Strings{"online", "session 1 up", "enroll_failed", "offline", "network", "platform",
                              "platform", "session 1 down"}));
    // Skips the "online" event, so index 0 is the session's up report, 4 and 5 are the two
    // platform events and 6 is the session's end.
    auto json_of = [&](size_t i) { return heard.named[i + 1].second; };
    EXPECT_EQ(heard.named[0].second, "{\"server\":7,\"account_id\":0}");
    // Each of the two bytes that are not UTF-8 becomes its own replacement character. A caller
    // without a number is named by its key, here all zeros.
    EXPECT_EQ(json_of(0), "{\"session\":1,\"peer\":\"key:0000000000000000\",\"path\":\"p2p\","
                          "\"direction\":\"in\",\"call_id\":\"id\\\"1\\\\\","
                          "\"app\":\"a\\\"b\\\\c\\u0001\\u001f\\n\xef\xbf\xbd\xef\xbf\xbd" "d\"}");
    EXPECT_EQ(json_of(1), "{\"error\":\"a\\\"b\\\\c\\u0001\\u001f\\n\xef\xbf\xbd\xef\xbf\xbd" "d\","
                          "\"reason\":\"a\\\"b\\\\c\\u0001\\u001f\\n\xef\xbf\xbd\xef\xbf\xbd" "d\","
                          "\"retry_in\":30}");
    // The offline reason loses its quotes, backslashes and control bytes.
    EXPECT_EQ(json_of(2), "{\"why\":\"abc\xef\xbf\xbd\xef\xbf\xbd" "d\"}");
    // The type is the name passed to on_event, "news_1", and not the "news" written inside the
    // message.
    EXPECT_EQ(json_of(4), "{\"type\":\"news_1\",\"data\":{\"text\":\"" + big + "\",\"q\":\"\\\"\"}}");
    EXPECT_EQ(json_of(5), "{\"type\":\"plain\",\"data\":null}");
}

// Typed events have one text field, so the link's events are reduced to it. The retry delays 12
// and 10 do not show up in the number, which stays 0.
TEST_F(Reactions, TypedEventTextsOfTheLink)
{
    make(true);
    k_node_cbs.on_enroll_failed(&engine->node, "forbidden", "", 12, engine);
    k_node_cbs.on_enroll_failed(&engine->node, "conflict", std::string(200, 'r').c_str(), 10, engine);
    k_node_cbs.on_offline(&engine->node, "link \"lost\"", engine);
    std::vector<std::string> got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "ev4 s0 n0 d0 p0 c0 forbidden");
    // Measured as the fixed prefix plus 95 bytes of text, so a long reason is shortened and the
    // event is still delivered.
    EXPECT_EQ(got[1].size(), std::string("ev4 s0 n0 d0 p0 c0 ").size() + 95) << "cut at 95";
    EXPECT_EQ(got[2], "ev2 s0 n0 d0 p0 c0 link lost");
}

TEST_F(Reactions, SessionsDocumentAndNodeRecord)
{
    make(false);
    // Ends with 0xc3, the first byte of a two-byte UTF-8 sequence whose second byte is absent. It
    // must come out as one replacement character and not swallow the closing quote.
    const std::string hostile = "x\"\\\x02\xc3";
    qix_call *a = calls.add("c1", 123456789, true, "p2p", "P2P");
    qix_call *b = calls.add("c2", 0, false, "relay", "Relay", hostile);
    // Marks the second call alone, so the document shows both forms: "hosted":true for c2 and no
    // such member for c1.
    calls.calls[1].ci.hosted = 1;
    state(a, QIX_CALL_UP);
    state(b, QIX_CALL_UP);
    char *text = qix_sessions_json(engine);
    ASSERT_NE(text, nullptr);
    std::string s = text;
    // The document belongs to the caller, who copies it before giving it back with qix_free.
    qix_free(text);
    // A known number is written here as a JSON number, while the status document writes it as a
    // string. "app" is left out when the call has no application text.
    EXPECT_EQ(s, "[{\"session\":1,\"peer\":123456789,\"path\":\"p2p\",\"direction\":\"out\","
                 "\"call_id\":\"c1\"},"
                 "{\"session\":2,\"peer\":\"key:0000000000000000\",\"path\":\"relay\","
                 "\"direction\":\"in\",\"call_id\":\"c2\",\"app\":\"x\\\"\\\\\\u0002\xef\xbf\xbd\","
                 "\"hosted\":true}]\n");
    EXPECT_TRUE(strict_ok(s)) << s;

    qix_node_info ni;
    qix_node_info_init_size(&ni, sizeof ni);
    ASSERT_EQ(qix_node_get(engine, &ni), 0);
    EXPECT_EQ(ni.sessions, 2u);
    EXPECT_EQ(ni.role, (uint32_t)QIX_ROLE_DIRECT);
    EXPECT_EQ(ni.number, 0u);
    EXPECT_EQ(ni.online, 0u);
    // A caller's older, shorter record gets what fits and keeps its size.
    struct {
        // The size claims 20 bytes: 8 for itself, 8 for the number and 4 for the role. The odd
        // starting values 99 and 77 prove that both fields were written.
        uint64_t size;
        uint64_t number;
        uint32_t role;
    } small = {20, 99, 77};
    ASSERT_EQ(qix_node_get(engine, reinterpret_cast<qix_node_info *>(&small)), 0);
    EXPECT_EQ(small.size, 20u);
    EXPECT_EQ(small.number, 0u);
    EXPECT_EQ(small.role, (uint32_t)QIX_ROLE_DIRECT);
    EXPECT_EQ(qix_node_get(engine, nullptr), QIX_EARG);
}

} // namespace reactions_test
