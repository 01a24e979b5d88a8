// The public forward operations on an engine of role 2 that has not started: their checks and
// messages, the forwards kept in local.json, listing, describing and removing.
#include "../engine/engine_fixture.h"

#include <fstream>
#include <iterator>

#include "engine/peers/fwd.h"
#include "platform/sys.h"

using namespace enginetest;

namespace fwd_api_test {

namespace {

// Drives the public forward calls on one engine per test and checks the codes, messages and
// records they give. SetUp creates the engine with a data directory, make_peer adds a peer to hold
// forwards, and forward() fills one option record, calls create and leaves the error text in msg.
// Ids tie the calls together: a peer's id goes to create and list, and the forward's id that
// create returns goes to get, setopt and remove. No test starts the engine, so whatever a check
// sees was done inside the calls themselves.
class FwdApi : public EngineFixture {
  public:
    void SetUp() override
    {
        EngineFixture::SetUp();
        opt.data_dir = dir.path().c_str();
        ASSERT_EQ(create(), 0) << err;
        qix_random(key, sizeof key);
    }

    uint32_t make_peer(int port, uint32_t connect = QIX_CONNECT_KEEP, uint32_t flags = 0)
    {
        qix_peer_opt po;
        qix_peer_opt_init(&po);
        po.target = 2;
        po.host = "127.0.0.1";
        po.port = (uint16_t)port;
        po.key = key;
        po.connect = connect;
        po.flags = flags;
        uint32_t id = 0;
        char e[200] = "";
        EXPECT_EQ(qix_peer_create(engine, &po, &id, e, sizeof e), 0) << e;
        return id;
    }

    int forward(uint32_t peer, uint32_t kind, uint32_t proto, const char *bind, int port,
                const char *target, int target_port, uint32_t flags = 0, uint32_t *id = nullptr)
    {
        qix_forward_opt fo;
        qix_forward_opt_init(&fo);
        fo.kind = kind;
        fo.protocol = proto;
        fo.bind_host = bind;
        fo.bind_port = (uint16_t)port;
        fo.target_host = target;
        fo.target_port = (uint16_t)target_port;
        fo.flags = flags;
        fo.context = 77;
        uint32_t got = 0;
        // Marks the buffer: if the call writes no message, what is left of an earlier one now
        // starts with x and cannot pass for the expected text.
        msg[0] = 'x';
        int r = qix_forward_create(engine, peer, &fo, &got, msg, sizeof msg);
        if (id)
            *id = got;
        return r;
    }

    std::string local_json()
    {
        // A file that cannot be opened reads as an empty string, so a check that a text is absent
        // passes then too.
        std::ifstream f(dir.file("local.json"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    uint8_t key[32];
    char msg[400];
};

TEST_F(FwdApi, RefusalsAndTheirMessages)
{
    uint32_t p = make_peer(1001);
    qix_forward_opt small;
    qix_forward_opt_init_size(&small, 56);
    char e[100];
    EXPECT_EQ(qix_forward_create(engine, p, &small, nullptr, e, sizeof e), QIX_EARG);
    EXPECT_STREQ(e, "options not initialised (qix_forward_opt_init)");
    EXPECT_EQ(qix_forward_create(engine, p, nullptr, nullptr, e, sizeof e), QIX_EARG);
    struct {
        // Kinds 1 to 3 and protocols 0 and 1 exist: kinds 0 and 4 and protocol 2 lie just outside,
        // while kind 2 with protocol 1 is refused as a pair.
        uint32_t kind, proto;
        const char *bind, *target;
        int target_port;
        // QIX_PERSIST is a known flag and gets past the first check; it fails because make_peer()
        // made this peer without it.
        uint32_t flags;
        int code;
        const char *msg;
    } cases[] = {
        {0, 0, nullptr, "h", 80, 0, QIX_EARG, "bad kind, protocol or flags (UDP: LOCAL and REMOTE)"},
        {4, 0, nullptr, "h", 80, 0, QIX_EARG, "bad kind, protocol or flags (UDP: LOCAL and REMOTE)"},
        {1, 2, nullptr, "h", 80, 0, QIX_EARG, "bad kind, protocol or flags (UDP: LOCAL and REMOTE)"},
        {2, 1, nullptr, nullptr, 0, 0, QIX_EARG, "bad kind, protocol or flags (UDP: LOCAL and REMOTE)"},
        {1, 0, nullptr, "h", 80, 2, QIX_EARG, "bad kind, protocol or flags (UDP: LOCAL and REMOTE)"},
        {1, 0, nullptr, "h", 80, QIX_PERSIST, QIX_EARG, "a saved forward needs a saved peer"},
        {1, 0, nullptr, "", 80, 0, QIX_EARG, "the target needs a host and a port"},
        {3, 0, nullptr, "h", 0, 0, QIX_EARG, "the target needs a host and a port"},
        {3, 0, "gateway.lan", "h", 80, 0, QIX_EARG,
         "a remote forward listens on an address of the peer (an IP address)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(forward(p, c.kind, c.proto, c.bind, 0, c.target, c.target_port, c.flags), c.code) << c.msg;
        EXPECT_STREQ(msg, c.msg);
    }
    EXPECT_EQ(forward(999, 1, 0, nullptr, 0, "h", 80), QIX_ENOTFOUND);
    // Starts at a wrong value, so the 0 below must have been written by the call. Peer 0 stands
    // for all peers, and a null array with room for 0 ids just asks for the number.
    size_t count = 9;
    EXPECT_EQ(qix_forward_list(engine, 0, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(FwdApi, BindAddressesOfRemoteForwards)
{
    uint32_t p = make_peer(1001);
    struct {
        const char *bind;
        const char *stored;
    } cases[] = {{nullptr, "127.0.0.1"}, {"", "127.0.0.1"}, {"localhost", "127.0.0.1"},
                 {"*", "0.0.0.0"}, {"10.1.2.3", "10.1.2.3"}, {"::1", "::1"}};
    int port = 20000;
    for (const auto &c : cases) {
        uint32_t id = 0;
        ASSERT_EQ(forward(p, 3, 0, c.bind, port++, "127.0.0.1", 22, 0, &id), 0) << msg;
        qix_forward_info info;
        qix_forward_info_init(&info);
        ASSERT_EQ(qix_forward_get(engine, id, &info), 0);
        EXPECT_STREQ(info.bind_host, c.stored);
        EXPECT_EQ(info.kind, 3u);
        EXPECT_EQ(info.state, 0u); // asked at the next session
        EXPECT_EQ(info.context, 77u);
    }
}

// An on-demand peer's forwards listen at once: one that cannot is not kept, its error returned.
TEST_F(FwdApi, AForwardThatCannotListenIsNotKept)
{
    uint32_t p = make_peer(1001, QIX_CONNECT_ON_DEMAND, QIX_PERSIST);
    char e[64];
    // Holds a port the system picked, so the forward's own bind fails; closing it later lets the
    // same port succeed, which shows the holder was the only obstacle.
    int holder = listen_on("127.0.0.1", 0, SOCK_STREAM, e, sizeof e, nullptr);
    int port = qix_sock_local_port(holder);
    EXPECT_EQ(forward(p, 1, 0, nullptr, port, "127.0.0.1", 80), QIX_ENOTMADE);
    EXPECT_STREQ(msg, "cannot listen: Address already in use");
    size_t count = 9;
    EXPECT_EQ(qix_forward_list(engine, p, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    close(holder);
    uint32_t id = 0;
    ASSERT_EQ(forward(p, 1, 0, nullptr, port, "127.0.0.1", 80, 0, &id), 0) << msg;
    qix_forward_info info;
    qix_forward_info_init(&info);
    ASSERT_EQ(qix_forward_get(engine, id, &info), 0);
    EXPECT_EQ(info.state, 1u);
    EXPECT_EQ(info.listen_port, port);
    EXPECT_EQ(info.peer_id, p);
    EXPECT_EQ(info.state_text[0], 0);
}

TEST_F(FwdApi, SavedForwardsAreKeptInLocalJson)
{
    uint32_t p = make_peer(1001, QIX_CONNECT_KEEP, QIX_PERSIST);
    uint32_t kept = 0, temp = 0;
    ASSERT_EQ(forward(p, 1, 1, nullptr, 5353, "10.0.0.53", 53, QIX_PERSIST, &kept), 0) << msg;
    // Saved peer, but no QIX_PERSIST on this forward: it exists until removed and stays out of the
    // file.
    ASSERT_EQ(forward(p, 2, 0, nullptr, 1080, nullptr, 0, 0, &temp), 0) << msg;
    std::string j = local_json();
    EXPECT_NE(j.find("10.0.0.53"), std::string::npos) << j;
    EXPECT_EQ(j.find("1080"), std::string::npos) << j;
    qix_forward_info info;
    qix_forward_info_init(&info);
    ASSERT_EQ(qix_forward_get(engine, kept, &info), 0);
    EXPECT_EQ(info.flags, 1u);
    EXPECT_EQ(info.saved_on_disk, 1u);
    EXPECT_EQ(info.protocol, 1u);
    EXPECT_EQ(qix_forward_remove(engine, kept), 0);
    EXPECT_EQ(local_json().find("10.0.0.53"), std::string::npos);
    EXPECT_EQ(qix_forward_get(engine, kept, &info), QIX_ENOTFOUND);
    EXPECT_EQ(qix_forward_remove(engine, kept), QIX_ENOTFOUND);
    EXPECT_EQ(qix_forward_remove(engine, temp), 0);
}

TEST_F(FwdApi, ListGetAndOptions)
{
    uint32_t a = make_peer(1001), b = make_peer(1002);
    uint32_t ids[4] = {};
    // k = 1 goes to b, 0 and 2 to a. The list is grouped by peer, so the order is ids[0], ids[2],
    // ids[1] and not the order of creation.
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(forward(k == 1 ? b : a, 1, 0, nullptr, 0, "h", 80 + k, 0, &ids[k]), 0) << msg;
    uint32_t out[4] = {};
    size_t count = 0;
    EXPECT_EQ(qix_forward_list(engine, 0, out, 4, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[0], ids[0]); // peer by peer, in table order
    EXPECT_EQ(out[1], ids[2]);
    EXPECT_EQ(out[2], ids[1]);
    EXPECT_EQ(qix_forward_list(engine, 0, out, 2, &count), QIX_ESIZE);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(qix_forward_list(engine, b, out, 4, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(qix_forward_list(engine, 999, out, 4, &count), QIX_ENOTFOUND);
    EXPECT_EQ(qix_forward_list(engine, 0, nullptr, 4, &count), QIX_EARG);
    EXPECT_EQ(qix_forward_list(engine, 0, out, 4, nullptr), QIX_EARG);

    EXPECT_EQ(qix_forward_setopt(engine, ids[0], 2, nullptr, 0), QIX_EARG);
    EXPECT_EQ(qix_forward_setopt(engine, ids[0], 1, nullptr, 4), QIX_EARG);
    EXPECT_EQ(qix_forward_setopt(engine, 999, 1, nullptr, 0), QIX_ENOTFOUND);
    // Option 1 sets the context: the pointer itself is the value and the length must be 0, so
    // 0x1234 is stored as a number and comes back in info.context.
    EXPECT_EQ(qix_forward_setopt(engine, ids[0], 1, reinterpret_cast<const void *>(uintptr_t{0x1234}), 0), 0);
    // A caller whose record is larger gets its tail zeroed; one of 8 bytes only its size.
    struct Bigger {
        qix_forward_info info;
        uint8_t tail[16];
    } big;
    memset(&big, 0xee, sizeof big);
    // Set by hand, since qix_forward_get writes as many bytes as size says. The 0xee filling shows
    // which bytes it touched: the 16 of the tail must turn to 0.
    big.info.size = sizeof big;
    ASSERT_EQ(qix_forward_get(engine, ids[0], &big.info), 0);
    EXPECT_EQ(big.info.context, 0x1234u);
    EXPECT_STREQ(big.info.target_host, "h");
    EXPECT_EQ(big.info.size, sizeof big);
    for (uint8_t t : big.tail)
        EXPECT_EQ(t, 0);
    qix_forward_info tiny;
    memset(&tiny, 0xee, sizeof tiny);
    tiny.size = 8;
    ASSERT_EQ(qix_forward_get(engine, ids[0], &tiny), 0);
    // peer_id lies past the first 8 bytes, so its filling is still there.
    EXPECT_EQ(tiny.peer_id, 0xeeeeeeeeu);
    EXPECT_EQ(qix_forward_get(engine, ids[0], nullptr), QIX_EARG);
}

} // namespace

} // namespace fwd_api_test
