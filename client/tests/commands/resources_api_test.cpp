// Published resources through the public interface: the caller's record checked and turned
// into a resource, the lists of the engine and of a peer in the caller's records.
#include "../engine/engine_fixture.h"

#include "engine/peers/peers.h"

using namespace enginetest;

namespace resources_api_test {

namespace {

class ResourcesApi : public EngineFixture {
  public:
    // Creates the engine and gives it a peer table if create() left none. own_table remembers who
    // made it, so TearDown frees just what the test itself built.
    void make()
    {
        ASSERT_EQ(create(), 0) << err;
        if (!engine->peers) {
            own_table = true;
            engine->peers = qix_peers_new(&engine->node, &engine->local, &k_peers_cbs, engine);
        }
    }
    void TearDown() override
    {
        // The table was built with pointers into the engine, so it has to go while the engine
        // still exists. The pointer is cleared so that the rest of the teardown does not meet a
        // freed table. engine can be null here when create() failed.
        if (engine && own_table) {
            qix_peers_free(engine->peers);
            engine->peers = nullptr;
        }
        EngineFixture::TearDown();
    }
    // Builds a valid service record for a test to spoil or publish. The type is left to the
    // initialiser, which makes it 1, as the listing further down shows. Name and address are
    // borrowed pointers, so the strings must outlive the record.
    static qix_resource tcp(const char *name, const char *addr, uint16_t port)
    {
        qix_resource r;
        qix_resource_init_size(&r, sizeof r);
        r.name = name;
        r.address = addr;
        r.port = port;
        return r;
    }
    bool own_table = false;
};

} // namespace

TEST_F(ResourcesApi, RecordsAreCheckedBeforePublishing)
{
    make();
    char m[160];
    struct Case {
        const char *what;
        qix_resource r;
        const char *msg;
    };
    // One byte or more past what is accepted. Both strings are declared before the cases because
    // the records point into them.
    std::string long_name(65, 'n'), long_addr(60, 'a');
    std::vector<Case> cases;
    // Each case starts from a record that would pass and breaks one thing, either in the arguments
    // of tcp() or by changing the stored copy through cases.back().
    cases.push_back({"type 0", tcp("web", "127.0.0.1", 80), "bad type or flags, or a name, service, path or description too long"});
    cases.back().r.type = 0;
    cases.push_back({"long name", tcp(long_name.c_str(), "127.0.0.1", 80), "bad type or flags, or a name, service, path or description too long"});
    cases.push_back({"flags 2", tcp("web", "127.0.0.1", 80), "bad type or flags, or a name, service, path or description too long"});
    cases.back().r.flags = 2;
    cases.push_back({"no port", tcp("web", "127.0.0.1", 0), "a service needs an address and a port"});
    cases.push_back({"no address", tcp("web", nullptr, 80), "a service needs an address and a port"});
    cases.push_back({"long address", tcp("web", long_addr.c_str(), 65535), "the service's address is too long"});
    cases.push_back({"net without rule", tcp("lan", nullptr, 0), "a rule of 1 to 63 bytes is needed"});
    // With type 3 the absent address and port are no longer the complaint; the message asks for a
    // rule instead.
    cases.back().r.type = 3;
    for (Case &c : cases) {
        // Starts from a known text so that a message left over from the previous case cannot pass
        // for this one.
        strcpy(m, "x");
        EXPECT_EQ(qix_resource_put(engine, &c.r, m, sizeof m), QIX_EARG) << c.what;
        EXPECT_STREQ(m, c.msg) << c.what;
    }
    qix_resource r = tcp("web", "127.0.0.1", 80);
    // A size this small is taken as a record that was not initialised, even though its other
    // fields are valid.
    r.size = 75;
    EXPECT_EQ(qix_resource_put(engine, &r, m, sizeof m), QIX_EARG);
    EXPECT_STREQ(m, "not initialised (qix_resource_init)");
    EXPECT_EQ(qix_resource_put(engine, nullptr, m, sizeof m), QIX_EARG);
    // Starts at 9 so that the 0 checked below must have been written by the call. Id 0 in the
    // listing means the engine's own resources.
    size_t n = 9;
    qix_resource_info list[2];
    ASSERT_EQ(qix_resource_list_size(engine, 0, list, sizeof list[0], 2, &n), 0);
    EXPECT_EQ(n, 0u) << "a refusal publishes nothing";
}

TEST_F(ResourcesApi, PublishListAndRemove)
{
    make();
    char m[160];
    qix_resource v6 = tcp("ssh6", "::1", 22);
    ASSERT_EQ(qix_resource_put(engine, &v6, m, sizeof m), 0) << m;
    qix_resource net;
    // A network is described by its rule and needs neither address nor port.
    qix_resource_init_size(&net, sizeof net);
    net.type = 3;
    net.name = "office";
    net.rule = "10.1.0.0/16";
    net.description = "the office network";
    net.flags = QIX_PERSIST;
    ASSERT_EQ(qix_resource_put(engine, &net, m, sizeof m), 0) << m;

    qix_resource_info list[2];
    size_t n = 0;
    // Room for one of two resources is an error, but n still reports 2, the capacity to come back
    // with.
    EXPECT_EQ(qix_resource_list_size(engine, 0, list, sizeof list[0], 1, &n), QIX_ESIZE);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(qix_resource_list_size(engine, 0, list, sizeof list[0], 2, &n), 0);
    // The list keeps the order of publishing. The IPv6 address comes back as it was given, without
    // brackets.
    EXPECT_EQ(list[0].type, 1u);
    EXPECT_STREQ(list[0].name, "ssh6");
    EXPECT_STREQ(list[0].address, "::1");
    EXPECT_EQ(list[0].port, 22);
    EXPECT_EQ(list[0].flags, 0u);
    EXPECT_EQ(list[1].type, 3u);
    EXPECT_STREQ(list[1].rule, "10.1.0.0/16");
    EXPECT_STREQ(list[1].description, "the office network");
    // QIX_PERSIST comes back as flag 1, and saved_on_disk confirms that the resource was also
    // written.
    EXPECT_EQ(list[1].flags, 1u);
    EXPECT_EQ(list[1].saved_on_disk, 1u);
    // A caller's smaller element gets what fits of each.
    std::vector<uint8_t> small(2 * 618, 0xee);
    ASSERT_EQ(qix_resource_list_size(engine, 0, reinterpret_cast<qix_resource_info *>(small.data()),
                                     618, 2, &n), 0);
    qix_resource_info second = {};
    // Elements lie 618 bytes apart, the size the caller named, so the second starts at offset 618.
    // It is copied out because that offset need not suit the alignment of the record.
    memcpy(&second, small.data() + 618, 618);
    EXPECT_EQ(second.size, 618u);
    EXPECT_STREQ(second.name, "office");
    // One byte less is refused, so 618 is the smallest element accepted.
    EXPECT_EQ(qix_resource_list_size(engine, 0, list, 617, 2, &n), QIX_EARG);

    EXPECT_EQ(qix_resource_remove(engine, "ssh6"), 0);
    // Removing the same name twice tells the caller that nothing was there; an empty name is an
    // argument error and not a failed search.
    EXPECT_EQ(qix_resource_remove(engine, "ssh6"), QIX_ENOTFOUND);
    EXPECT_EQ(qix_resource_remove(engine, ""), QIX_EARG);
    ASSERT_EQ(qix_resource_list_size(engine, 0, list, sizeof list[0], 2, &n), 0);
    EXPECT_EQ(n, 1u);
}

TEST_F(ResourcesApi, ResourcesAPeerAnnounced)
{
    make();
    static const uint8_t psk[32] = {1};
    qix_peer_params pp = {};
    pp.host = "127.0.0.1";
    pp.port = 9100;
    pp.psk = psk;
    char m[128];
    int code;
    qix_peer *p = qix_peers_create(engine->peers, &pp, m, sizeof m, &code);
    ASSERT_NE(p, nullptr) << m;
    qix_resource_info list[4];
    size_t n = 9;
    // A known peer that has announced nothing is a success with an empty list, unlike the unknown
    // id 99 below.
    ASSERT_EQ(qix_resource_list_size(engine, qix_peer_id(p), list, sizeof list[0], 4, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qix_resource_list_size(engine, 99, list, sizeof list[0], 4, &n), QIX_ENOTFOUND);
    // The target is one text, "[fd00::5]:8080". The listing splits it into address and port and
    // takes off the brackets.
    ASSERT_EQ(qix_peer_resources_set(p, "[{\"name\":\"web\",\"type\":\"tcp\",\"target\":\"[fd00::5]:8080\"}]"), 0);
    ASSERT_EQ(qix_resource_list_size(engine, qix_peer_id(p), list, sizeof list[0], 4, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0].name, "web");
    EXPECT_STREQ(list[0].address, "fd00::5");
    EXPECT_EQ(list[0].port, 8080);
    EXPECT_EQ(list[0].flags, 0u);
}

} // namespace resources_api_test
