// The engine's reactions to its peer table and the peers of the status JSON: names, labels,
// nicknames and reasons chosen by a peer or the platform keep every JSON text valid; typed
// events carry the peer's context as it is when they are delivered.
#include "../engine/engine_fixture.h"
#include "json_check.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/peers/peers.h"
#include "platform/json.h"

using namespace enginetest;

namespace peer_events_test {
using jsoncheck::strict_ok;
using jsoncheck::take;

namespace {



struct Heard {
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<std::string> typed;
    static void event(void *u, const char *name, const char *json)
    {
        static_cast<Heard *>(u)->named.emplace_back(name, json);
    }
    static void on_typed(void *u, const qix_event *ev)
    {
        static_cast<Heard *>(u)->typed.push_back(
            "ev" + std::to_string(ev->type) + " p" + std::to_string(ev->peer_id) + " ctx" +
            std::to_string(ev->context) + " n" + std::to_string(ev->number) + " " + ev->text);
    }
};

class PeerEvents : public EngineFixture {
  public:
    void make(bool typed)
    {
        qix_callbacks_init(&cb);
        cb.user = &heard;
        if (typed)
            cb.event_typed = Heard::on_typed;
        else
            cb.event = Heard::event;
        opt.callbacks = &cb;
        ASSERT_EQ(create(), 0) << err;
        if (!engine->peers) {
            own_table = true;
            engine->peers = qix_peers_new(&engine->node, &engine->local, &k_peers_cbs, engine);
        }
        ASSERT_NE(engine->peers, nullptr);
        qix_events_start(engine);
    }
    void TearDown() override
    {
        if (engine && own_table) {
            qix_peers_free(engine->peers);
            engine->peers = nullptr;
        }
        EngineFixture::TearDown();
    }
    qix_peer *direct_peer(const char *host, int port)
    {
        static const uint8_t psk[32] = {1};
        qix_peer_params pp = {};
        pp.host = host;
        pp.port = port;
        pp.psk = psk;
        pp.connect = QIX_CONNECT_ON_DEMAND;
        char e[128];
        int code = 0;
        qix_peer *p = qix_peers_create(engine->peers, &pp, e, sizeof e, &code);
        EXPECT_NE(p, nullptr) << e;
        return p;
    }
    qix_callbacks cb;
    Heard heard;
    bool own_table = false;
};

const std::string hostile = "a\"b\\c\x01\n\xff" "d";
const std::string hostile_json = "a\\\"b\\\\c\\u0001\\n\xef\xbf\xbd" "d";

} // namespace

TEST_F(PeerEvents, StatusJsonPeersWithHostileTexts)
{
    make(false);
    qix_peer *p1 = direct_peer("127.0.0.1", 9001);
    qix_peer *p2 = direct_peer("127.0.0.2", 9002);
    ASSERT_TRUE(p1 && p2);
    qix_peer_set_label(p1, hostile.c_str());
    qix_peer_set_nick_here(p1, hostile.c_str());
    ASSERT_EQ(qix_peer_resources_set(p1, "[{\"name\":\"we\\\"b\",\"type\":\"tcp\"}]"), 0);
    ASSERT_EQ(qix_peer_resources_set(p2, "[{\"name\":\"cut"), 0);
    std::string j = take(qix_status_json(engine));
    ASSERT_TRUE(strict_ok(j)) << j;
    size_t at = j.find(",\"peers\":[");
    ASSERT_NE(at, std::string::npos) << j;
    std::string peers = j.substr(at, j.find(",\"sessions\":") - at);
    EXPECT_NE(peers.find("{\"name\":\"127.0.0.1:9001\",\"label\":\"" + hostile_json + "\",\"nick\":\"" +
                         hostile_json + "\",\"saved\":false,\"peer_id\":1,\"connect\":\"on_demand\","
                         "\"source\":\"temporary\",\"status\":"),
              std::string::npos)
        << peers;
    EXPECT_NE(peers.find("\"mappings\":[],\"resources\":[{\"name\":\"we\\\"b\",\"type\":\"tcp\"}]}"),
              std::string::npos)
        << peers;
    // Resources that do not parse are left out rather than breaking the document.
    EXPECT_EQ(peers.find("cut"), std::string::npos) << peers;
    EXPECT_NE(peers.find("\"name\":\"127.0.0.2:9002\",\"label\":null,\"nick\":null"), std::string::npos)
        << peers;
}

TEST_F(PeerEvents, NamedEventsOfThePeerTable)
{
    make(false);
    qix_peer *p = direct_peer("127.0.0.1", 9003);
    ASSERT_NE(p, nullptr);
    k_peers_cbs.peer_done(p, hostile.c_str(), engine);
    // A forward that does not exist gives an empty object.
    k_peers_cbs.peer_fwd(p, 7, 1, "x", engine);
    ASSERT_EQ(heard.named.size(), 2u);
    EXPECT_EQ(heard.named[0].first, "peer_done");
    EXPECT_EQ(heard.named[0].second, "{\"peer\":\"127.0.0.1:9003\",\"why\":\"" + hostile_json + "\"}");
    EXPECT_EQ(heard.named[1], std::make_pair(std::string("forward"), std::string("{}")));
    for (auto &[name, json] : heard.named)
        EXPECT_TRUE(strict_ok(json)) << name << json;
}

TEST_F(PeerEvents, TypedEventsTakeTheContextAtDelivery)
{
    make(true);
    qix_peer *p = direct_peer("127.0.0.1", 9004);
    ASSERT_NE(p, nullptr);
    qix_peer_ctx_put(p, 5);
    k_peers_cbs.peer_changed(p, engine);
    k_peers_cbs.peer_gone(p, engine);
    qix_peer_ctx_put(p, 6);
    k_peers_cbs.peer_done(p, "no_path", engine); // no JSON form with typed events
    qix_events_flush(engine);
    // The change carries the context of delivery; the peer's leaving keeps its last one.
    EXPECT_EQ(heard.typed, (std::vector<std::string>{"ev6 p1 ctx6 n0 ", "ev7 p1 ctx5 n0 "}));
}

// Engines on different runtime threads read their direct peers' hosts at the same time: each
// thread keeps its own text, however the calls interleave.
TEST_F(PeerEvents, DirectTargetTextIsPerThread)
{
    make(false);
    qix_peer *p1 = direct_peer("127.0.0.1", 9201);
    qix_peer *p2 = direct_peer("127.0.0.2", 9202);
    ASSERT_TRUE(p1 && p2);
    std::mutex lock;
    std::condition_variable cv;
    int step = 0;
    std::string seen_first;
    std::thread first([&] {
        const char *host = nullptr;
        int port = 0;
        qix_peer_direct_target(p1, &host, &port);
        std::unique_lock<std::mutex> g(lock);
        step = 1;
        cv.notify_all();
        cv.wait(g, [&] { return step == 2; });
        seen_first = host;
    });
    std::thread second([&] {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return step == 1; });
        const char *host = nullptr;
        int port = 0;
        qix_peer_direct_target(p2, &host, &port);
        EXPECT_STREQ(host, "127.0.0.2");
        EXPECT_EQ(port, 9202);
        step = 2;
        cv.notify_all();
    });
    first.join();
    second.join();
    EXPECT_EQ(seen_first, "127.0.0.1");
}

} // namespace peer_events_test
