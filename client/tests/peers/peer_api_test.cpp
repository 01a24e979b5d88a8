// The peer operations of the public interface on engines that are not running (the caller runs
// each body): creation checks and messages, saved peers across a restart, listing, options.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../engine/engine_fixture.h"
#include "engine/peers/peers.h"
#include "peer_fixture.h"

namespace peer_api_test {

using enginetest::EngineFixture;
using peertest::device_number;

namespace {

// It has to outlive direct(), which returns its options by value with only a pointer to these
// bytes in them.
const uint8_t k_key[32] = {7, 7, 7};

// Tests on a daemon engine that the test body creates itself, so it can pick the role and flags,
// destroy the engine and start another on what the first one left on disk. Calls that explain a
// refusal do so in msg.
class PeerApi : public EngineFixture {
  public:
    void SetUp() override
    {
        EngineFixture::SetUp();
        write("qix.conf", enginetest::platform_conf());
    }
    // A daemon engine over the same data directory.
    qix_engine *daemon(uint32_t flags = 0)
    {
        // Set on each call, so a daemon made without an argument does not keep the flags of an
        // earlier one. The check below is an EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        opt.flags = flags;
        EXPECT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
        return engine;
    }
    // The number goes in as given. A test that wants it accepted passes one from device_number(),
    // whose check digit fits.
    static qix_peer_opt by_number(uint64_t n)
    {
        qix_peer_opt o;
        qix_peer_opt_init(&o);
        o.number = n;
        return o;
    }
    // Target 2 is a peer reached by host and port, which needs host, port and key together. Tests
    // tell such peers apart by the port alone.
    static qix_peer_opt direct(uint16_t port)
    {
        qix_peer_opt o;
        qix_peer_opt_init(&o);
        o.target = 2;
        o.host = "127.0.0.1";
        o.port = port;
        o.key = k_key;
        return o;
    }
    int add(qix_engine *e, const qix_peer_opt &o, uint32_t *id = nullptr)
    {
        // Spoils the text of the call before, so a call that leaves the buffer alone cannot pass
        // on an old message: "the name box..." would read "xhe name box...".
        msg[0] = 'x';
        return qix_peer_create(e, &o, id, msg, sizeof msg);
    }
    // What the engine has saved so far. A file that cannot be opened gives an empty string, so the
    // searches in it fail.
    std::string local_json()
    {
        std::ifstream f(dir.file("local.json"));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    char msg[256];
};

} // namespace

TEST_F(PeerApi, CreationRefusals)
{
    qix_engine *e = daemon();
    // Each row breaks one thing in options that start as a plain peer by number. A null msg stands
    // for the text that contains the number, which is put together in the loop. The long name has
    // 33 letters, one more than the 32 allowed.
    struct Row {
        const char *what;
        void (*edit)(qix_peer_opt &);
        int code;
        const char *msg;
    } rows[] = {
        {"size", [](qix_peer_opt &o) { o.size = 95; }, QIX_EARG, "options not initialised (qix_peer_opt_init)"},
        {"target", [](qix_peer_opt &o) { o.target = 3; }, QIX_EARG, "bad target, connect or flags"},
        {"flags", [](qix_peer_opt &o) { o.flags = 2; }, QIX_EARG, "bad target, connect or flags"},
        {"connect", [](qix_peer_opt &o) { o.connect = 3; }, QIX_EARG, "bad target, connect or flags"},
        {"idle", [](qix_peer_opt &o) { o.idle_ms = -1; }, QIX_EARG, "bad target, connect or flags"},
        {"once saved", [](qix_peer_opt &o) { o.connect = QIX_CONNECT_ONCE, o.flags = QIX_PERSIST; }, QIX_EARG,
         "a one-off peer is not saved (QIX_CONNECT_ONCE with QIX_PERSIST)"},
        {"on demand unsaved", [](qix_peer_opt &o) { o.connect = QIX_CONNECT_ON_DEMAND; }, QIX_EARG,
         "on demand is for saved peers (QIX_CONNECT_ON_DEMAND needs QIX_PERSIST)"},
        {"no key", [](qix_peer_opt &o) { o.target = 2, o.host = "127.0.0.1", o.port = 9; }, QIX_EARG,
         "a direct peer needs a host, a port and its key"},
        {"check digit", [](qix_peer_opt &o) { o.number = o.number + 1; }, QIX_EARG, nullptr},
        {"empty password", [](qix_peer_opt &o) { o.password = ""; }, QIX_EARG,
         "the password, name or nick is too long or not valid"},
        {"long name", [](qix_peer_opt &o) { o.name = "abcdefghijklmnopqrstuvwxyzabcdefg"; }, QIX_EARG,
         "the password, name or nick is too long or not valid"},
        {"digits name", [](qix_peer_opt &o) { o.name = "123"; }, QIX_EARG,
         "123: a name is 1 to 32 letters, digits, '.', '_', '-', not only digits"},
    };
    const uint64_t n = device_number(12345678);
    for (const Row &r : rows) {
        // Fresh options for each row, so one row's edit does not carry over into the next.
        qix_peer_opt o = by_number(n);
        r.edit(o);
        // Starts at a value other than 0, so the check below shows that a refused creation clears
        // the id.
        uint32_t id = 99;
        EXPECT_EQ(add(e, o, &id), r.code) << r.what;
        EXPECT_EQ(id, 0u) << r.what;
        // The check digit row adds 1 to a good number, so the message has to quote n + 1.
        std::string want = r.msg ? r.msg : std::to_string(n + 1) + ": not a number (9 digits with a check digit)";
        EXPECT_EQ(std::string(msg), want) << r.what;
    }
    // None of the refusals may leave a half-made peer behind. The count starts at 9 to show that
    // the call writes it.
    uint32_t count = 9;
    EXPECT_EQ(qix_peer_list(e, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(PeerApi, RefusalsOfTheEngineKind)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_EQ(add(engine, by_number(device_number(12345678))), QIX_ENOTHERE);
    EXPECT_STREQ(msg, "no platform here (QIX_ROLE_DIRECT)");
    qix_engine *e = daemon(QIX_OPT_NO_SAVED_OBJECTS);
    qix_peer_opt o = by_number(device_number(12345678));
    // The same number with QIX_PERSIST is accepted by a plain daemon in the Options test, so the
    // refusal here comes from the engine's flag.
    o.flags = QIX_PERSIST;
    EXPECT_EQ(add(e, o), QIX_ENOTHERE);
    EXPECT_STREQ(msg, "peers are not saved here (QIX_OPT_NO_SAVED_OBJECTS)");
}

TEST_F(PeerApi, SameTargetTwiceGivesTheFirstId)
{
    qix_engine *e = daemon();
    // Unlike the refusals above, which clear the id, a duplicate target hands back the id of the
    // peer that has it, so the caller can go on with that one.
    uint32_t first = 0, second = 0;
    ASSERT_EQ(add(e, direct(9000), &first), 0) << msg;
    EXPECT_EQ(add(e, direct(9000), &second), QIX_EEXISTS);
    EXPECT_EQ(second, first);
    EXPECT_STREQ(msg, "127.0.0.1:9000 is a peer already");
    // A name another peer holds is refused too.
    qix_peer_opt o = direct(9001);
    o.name = "box";
    ASSERT_EQ(add(e, o), 0) << msg;
    // A new port again, so that only the name can clash.
    o = direct(9002);
    o.name = "box";
    EXPECT_EQ(add(e, o), QIX_EEXISTS);
    EXPECT_STREQ(msg, "the name box is another peer's");
}

TEST_F(PeerApi, SavedPeerComesBackAfterARestart)
{
    qix_engine *e = daemon();
    qix_peer_opt o = direct(9000);
    o.flags = QIX_PERSIST;
    // On demand is accepted only together with the QIX_PERSIST set above.
    o.connect = QIX_CONNECT_ON_DEMAND;
    o.idle_ms = 7000;
    o.name = "box";
    o.nick = "The box";
    uint32_t id = 0;
    ASSERT_EQ(add(e, o, &id), 0) << msg;
    qix_forward_opt f;
    qix_forward_opt_init(&f);
    f.target_host = "10.0.0.5";
    f.target_port = 80;
    // The forward has a flag of its own for being saved. It is counted again after the restart.
    f.flags = QIX_PERSIST;
    ASSERT_EQ(qix_forward_create(e, id, &f, nullptr, msg, sizeof msg), 0) << msg;
    // Read while the engine still runs: the record is on disk as soon as the peer is created, not
    // only after an orderly shutdown.
    std::string saved = local_json();
    EXPECT_NE(saved.find("\"127.0.0.1:9000\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"psk\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"on_demand\""), std::string::npos) << saved;
    // The first engine goes before the second opens the same directory, so what the second lists
    // can only come from disk.
    qix_destroy(e);
    owned.clear();

    e = daemon();
    uint32_t ids[4], count = 0;
    ASSERT_EQ(qix_peer_list(e, ids, 4, &count), 0);
    ASSERT_EQ(count, 1u);
    qix_peer_info info;
    qix_peer_info_init(&info);
    ASSERT_EQ(qix_peer_get(e, ids[0], &info), 0);
    EXPECT_EQ(info.target, 2u);
    // The name given at creation is reported as the label.
    EXPECT_STREQ(info.label, "box");
    EXPECT_STREQ(info.nick, "The box");
    EXPECT_EQ(info.connect, (uint32_t)QIX_CONNECT_ON_DEMAND);
    EXPECT_EQ(info.flags, 1u);
    EXPECT_EQ(info.saved_on_disk, 1u);
    EXPECT_EQ(info.state, (uint32_t)QIX_PEER_ON_DEMAND);
    EXPECT_EQ(info.forwards, 1u); // its saved forward came back with it

    // Removing it clears its record: the next start has no peer.
    EXPECT_EQ(qix_peer_remove_id(e, ids[0]), 0);
    qix_destroy(e);
    owned.clear();
    e = daemon();
    EXPECT_EQ(qix_peer_list(e, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(PeerApi, ListFillsItsCapacityAndCountsAll)
{
    qix_engine *e = daemon();
    uint32_t made[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add(e, direct((uint16_t)(9000 + i)), &made[i]), 0) << msg;
    // Room for two of three peers: the call fills both places in the order of creation, sets count
    // to 3 and returns QIX_ESIZE, so a caller can ask again with enough room.
    uint32_t ids[2] = {}, count = 0;
    EXPECT_EQ(qix_peer_list(e, ids, 2, &count), QIX_ESIZE);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[0], made[0]);
    EXPECT_EQ(ids[1], made[1]);
    // A null list goes only with capacity 0, the way to ask for the count alone.
    EXPECT_EQ(qix_peer_list(e, nullptr, 2, &count), QIX_EARG);
    uint32_t id = 0;
    EXPECT_EQ(qix_peer_find(e, "127.0.0.1:9002", &id), 0);
    EXPECT_EQ(id, made[2]);
    // The id still holds made[2] from the search before, so the 0 below shows that a failed search
    // clears it.
    EXPECT_EQ(qix_peer_find(e, "127.0.0.1:9003", &id), QIX_ENOTFOUND);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(qix_peer_connect_now(e, made[0]), QIX_ESTATE); // not started
    EXPECT_EQ(qix_peer_connect_now(e, 77), QIX_ENOTFOUND);
}

TEST_F(PeerApi, Options)
{
    qix_engine *e = daemon();
    uint32_t temp = 0, saved = 0;
    ASSERT_EQ(add(e, direct(9000), &temp), 0) << msg;
    qix_peer_opt o = by_number(device_number(12345678));
    o.flags = QIX_PERSIST;
    ASSERT_EQ(add(e, o, &saved), 0) << msg;
    // The rows hold pointers to the values, so these need names. 86,400,001 ms is one millisecond
    // more than 24 hours.
    const uint32_t once = QIX_CONNECT_ONCE, demand = QIX_CONNECT_ON_DEMAND, one = 1, big = 86400001;
    // The rows run in order on the same two peers, and some rely on earlier ones: temp cannot be
    // saved because the row before made it one-off, and it cannot be called "nas" because saved
    // already took that. Numbers are passed with length 4, strings with length 0, and the context
    // is the pointer value itself.
    struct Row {
        uint32_t peer;
        int option;
        const void *value;
        size_t len;
        int code;
    } rows[] = {
        {saved, QIX_PEER_OPT_CONNECT, &once, 4, QIX_EARG},     // a saved peer is not one-off
        {temp, QIX_PEER_OPT_CONNECT, &demand, 4, QIX_EARG},    // on demand needs a saved peer
        {temp, QIX_PEER_OPT_CONNECT, &once, 2, QIX_EARG},      // wrong length
        {saved, QIX_PEER_OPT_IDLE, &big, 4, QIX_EARG},
        {temp, QIX_PEER_OPT_PASSWORD, "pw", 0, QIX_EARG},      // a direct peer has no password
        {saved, QIX_PEER_OPT_PASSWORD, "", 0, QIX_EARG},
        {saved, 8, &one, 4, QIX_EARG},
        {77, QIX_PEER_OPT_IDLE, &one, 4, QIX_ENOTFOUND},
        {saved, QIX_PEER_OPT_CONNECT, &demand, 4, 0},
        {saved, QIX_PEER_OPT_SAVED, &one, 4, 0},              // unchanged
        {temp, QIX_PEER_OPT_CONNECT, &once, 4, 0},
        {temp, QIX_PEER_OPT_SAVED, &one, 4, QIX_EARG},         // now one-off
        {saved, QIX_PEER_OPT_LABEL, "nas", 0, 0},
        {temp, QIX_PEER_OPT_LABEL, "nas", 0, QIX_EEXISTS},
        {saved, QIX_PEER_OPT_NICK, "My NAS", 0, 0},
        {saved, QIX_PEER_OPT_PASSWORD, "pw", 0, 0},
        {temp, QIX_PEER_OPT_CONTEXT, reinterpret_cast<const void *>(uintptr_t{0x1234}), 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(qix_peer_setopt(e, r.peer, r.option, r.value, r.len), r.code)
            << "peer " << r.peer << " option " << r.option;
    qix_peer_info info;
    qix_peer_info_init(&info);
    ASSERT_EQ(qix_peer_get(e, saved, &info), 0);
    // Still on demand: the refused rows left no trace on the peer.
    EXPECT_EQ(info.connect, (uint32_t)QIX_CONNECT_ON_DEMAND);
    EXPECT_STREQ(info.label, "nas");
    EXPECT_STREQ(info.nick, "My NAS");
    ASSERT_EQ(qix_peer_get(e, temp, &info), 0);
    EXPECT_EQ(info.context, 0x1234u);
    EXPECT_EQ(info.connect, (uint32_t)QIX_CONNECT_ONCE);
    // The new label reached the disk without a separate call to save it.
    std::string text = local_json();
    EXPECT_NE(text.find("\"nas\""), std::string::npos) << text;
}

// An output record shorter than the library's is cut, a longer one zero-extended.
TEST_F(PeerApi, InfoRecordSizes)
{
    qix_engine *e = daemon();
    uint32_t id = 0;
    ASSERT_EQ(add(e, direct(9000), &id), 0) << msg;
    qix_peer_info small;
    // The fill shows which bytes the call writes. The size is set after it, or it would be
    // overwritten.
    memset(&small, 0xee, sizeof small);
    small.size = 16;
    ASSERT_EQ(qix_peer_get(e, id, &small), 0);
    EXPECT_EQ(small.size, 16u);
    EXPECT_EQ(small.target, 2u);
    EXPECT_EQ(small.number, 0xeeeeeeeeeeeeeeeeull); // beyond the caller's size: untouched
    struct Bigger {
        qix_peer_info info;
        uint8_t more[16];
    } big;
    memset(&big, 0xee, sizeof big);
    big.info.size = sizeof big;
    ASSERT_EQ(qix_peer_get(e, id, &big.info), 0);
    // The last byte of the longer record: the zeros go right to the end of the size the caller
    // gave.
    EXPECT_EQ(big.more[15], 0);
    EXPECT_EQ(big.info.port, 9000);
    qix_peer_info tiny;
    // A size of 16 is cut to fit, but 4 is refused outright.
    tiny.size = 4;
    EXPECT_EQ(qix_peer_get(e, id, &tiny), QIX_EARG);
}

} // namespace peer_api_test
