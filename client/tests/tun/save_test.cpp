// -T forwards kept in local.json: "forward NODE add -T NETWORK --save" writes the forward into the
// device record, the next engine brings it back, and "forward NODE del" takes it out again. Run
// on engines that are created and never started. A -T forward listens from the engine's creation,
// so its TUN is opened then: each test program names its own, as tests that run beside it open
// theirs.
#include "../engine/engine_fixture.h"

#include "cli.h"
#include "mod_tun.h"

#include <algorithm>
#include <unistd.h>

using namespace enginetest;

namespace save_test {

namespace {

const char NUM[] = "123456786"; // a valid device number

using Result = CmdResult;

size_t count(const std::string &s, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
        n++;
    return n;
}

class TunSave : public EngineFixture {
  public:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a -T forward opens its TUN: needs root";
        EngineFixture::SetUp();
        ASSERT_EQ(qix_register_module(&qix_mod_cli), 0);
        ASSERT_EQ(qix_register_module(&qix_mod_tun), 0);
        opt.data_dir = dir.path().c_str();
        write("qix.conf", platform_conf() + "udp_port = 0\ntun_name = qixs" + std::to_string(getpid() % 100000) + "\n");
    }

    // A new engine on the same data directory, as the next start of the daemon.
    void restart()
    {
        if (engine) {
            owned.erase(std::find(owned.begin(), owned.end(), engine));
            qix_destroy(engine);
            engine = nullptr;
        }
        ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    }

    std::string local_json() { return read("local.json"); }

    // The peer's forward list as "forward NODE" shows it.
    std::string forwards() { return run({"forward", NUM}).out; }
};

TEST_F(TunSave, SavedForwardComesBackAndDeleteForgetsIt)
{
    restart();
    ASSERT_EQ(run({"node", "add", NUM}).code, 0);
    Result r = run({"forward", NUM, "add", "-T", "203.0.113.77/24", "--save"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(NUM) + ": -T 203.0.113.77/24 added (saved)\n");
    // A temporary one beside it stays out of the file.
    ASSERT_EQ(run({"forward", NUM, "add", "-T", "198.51.100.0/24"}).code, 0);
    std::string lj = local_json();
    EXPECT_EQ(count(lj, "\"kind\": \"T\", \"spec\": \"203.0.113.0/24\""), 1u) << lj;
    EXPECT_EQ(lj.find("198.51.100"), std::string::npos) << lj;

    restart();
    std::string list = forwards();
    EXPECT_NE(list.find("-T 203.0.113.0/24"), std::string::npos) << list;
    EXPECT_EQ(list.find("198.51.100"), std::string::npos) << list;
    // Saving the peer again (it is already saved) writes no second entry.
    uint32_t id = 0;
    ASSERT_EQ(qix_peer_find(engine, NUM, &id), 0);
    uint32_t on = 1;
    EXPECT_EQ(qix_peer_setopt(engine, id, QIX_PEER_OPT_SAVED, &on, sizeof on), 0);
    EXPECT_EQ(count(local_json(), "203.0.113.0/24"), 1u) << local_json();

    r = run({"forward", NUM, "del", "-T", "203.0.113.0/24"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, std::string(NUM) + ": -T 203.0.113.0/24 removed (also from the configuration)\n");
    EXPECT_EQ(local_json().find("203.0.113"), std::string::npos) << local_json();
    restart();
    EXPECT_EQ(forwards().find("-T"), std::string::npos) << forwards();
}

// A file written by hand or by an older program: a -T network with host bits set and an entry of a
// kind this program lacks. The first loads under its normal form and is still the entry that
// saving keeps once and deleting removes; the unknown one is left out but kept in the file.
TEST_F(TunSave, HandWrittenEntriesKeepTheirPlace)
{
    write("local.json", std::string(R"({"devices": {")") + NUM + R"(": {"save": true, "forwards": [
        {"kind": "T", "spec": "203.0.113.9/24"}, {"kind": "Z", "spec": "kept as it is"}]}}})");
    restart();
    std::string list = forwards();
    EXPECT_NE(list.find("-T 203.0.113.0/24"), std::string::npos) << list;

    uint32_t id = 0;
    ASSERT_EQ(qix_peer_find(engine, NUM, &id), 0);
    uint32_t on = 1;
    EXPECT_EQ(qix_peer_setopt(engine, id, QIX_PEER_OPT_SAVED, &on, sizeof on), 0);
    std::string lj = local_json();
    EXPECT_EQ(count(lj, "203.0.113."), 1u) << lj;
    EXPECT_NE(lj.find("kept as it is"), std::string::npos) << lj;

    Result r = run({"forward", NUM, "del", "-T", "203.0.113.0/24"});
    EXPECT_EQ(r.code, 0) << r.out;
    lj = local_json();
    EXPECT_EQ(lj.find("203.0.113."), std::string::npos) << lj;
    EXPECT_NE(lj.find("kept as it is"), std::string::npos) << lj;
}

} // namespace

} // namespace save_test
