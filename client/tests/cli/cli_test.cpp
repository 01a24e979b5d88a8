// The "node" and "forward" commands on a real engine (not started, so nothing connects): each
// argument vector against its exit status, its text and what it leaves in the peer table and in
// local.json.
#include "../engine/engine_fixture.h"

#include <atomic>
#include <ctime>
#include <sys/stat.h>

#include "cli.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "platform/file_io.h"
#include "../console/console_util.h"
#include "engine/core/engine.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "shift_clock.h"

using namespace enginetest;

namespace cli_test {
using contest::line_with;

namespace {

// Nine digits, the last a check digit: 123456785 differs from NUM_A in that digit alone and is
// refused in NodeAddRefusalsCreateNothing. Expected texts below spell both numbers out, so a
// change here has to be carried into them.
const char NUM_A[] = "123456786", NUM_B[] = "987654329"; // valid device numbers

using Result = CmdResult;

// One row for table(): the words of a command with the exit status and text it must give. Rows run
// in order on one engine, so a row can depend on what earlier rows left behind.
struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out; // a part of the text
};

// Joins the words for the trace shown with a failed check. Nothing is quoted, so a nick like
// "Living room" reads there as two words.
std::string line_of(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &w : argv)
        s += w + " ";
    return s;
}

// Gives each test an engine that is created but not started, in its own data directory. Commands
// go through run(), and the helpers here read the result back from the two places it can land: the
// peer table and local.json.
class Cli : public EngineFixture {
  public:
    void SetUp() override
    {
        EngineFixture::SetUp();
        // SetUp runs before each test, so within one process this registration is repeated and has
        // to return 0 each time.
        ASSERT_EQ(qix_register_module(&qix_mod_cli), 0);
        opt.data_dir = dir.path().c_str();
        // The configuration file is written before create(), so that the engine finds it when it
        // is made.
        write("qix.conf", platform_conf() + "udp_port = 0\n");
        ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
        psk = random_key_b64();
        key_file = dir.file("peer.key");
        // The file holds exactly the text of psk, with no newline added. A search for psk in
        // local.json therefore tells whether the key itself was stored or just the path of this
        // file.
        ASSERT_EQ(qix_file_write(key_file.c_str(), psk.data(), psk.size(), 0600), 0);
    }

    // Runs each case and checks its status and text.
    void table(const std::vector<Case> &cases)
    {
        // The checks are EXPECT, so a failed row does not stop the rest. When several rows fail,
        // look at the first one: later ones may fail only because its effect is absent.
        for (const Case &c : cases) {
            SCOPED_TRACE(line_of(c.argv));
            Result r = run(c.argv);
            EXPECT_EQ(r.code, c.code) << r.out;
            // A substring is enough, which lets a row give just the telling part of a long usage
            // text. Tests that need the whole text compare r.out with EXPECT_EQ themselves.
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
    }

    // Ids of the peers in the table, saved and temporary alike. There is room for 64, far more
    // than a test here adds.
    std::vector<uint32_t> peers()
    {
        uint32_t ids[64], n = 0;
        EXPECT_EQ(qix_peer_list(engine, ids, 64, &n), 0);
        return std::vector<uint32_t>(ids, ids + n);
    }

    // Looks a peer up by any key the commands take: its name, its device number or HOST:PORT. A
    // key that is not found fails the test here, but the function still goes on and returns a
    // struct, so read that first failure before any mismatch in the fields.
    qix_peer_info peer(const char *key)
    {
        qix_peer_info info;
        qix_peer_info_init_size(&info, sizeof info);
        uint32_t id = 0;
        EXPECT_EQ(qix_peer_find(engine, key, &id), 0) << key;
        EXPECT_EQ(qix_peer_get(engine, id, &info), 0);
        return info;
    }

    // Reads the file anew at each call, so a check sees what the latest command saved. Keep the
    // string in a variable if several checks are to look at one state.
    std::string local_json() { return read("local.json"); }

    // "127.0.0.1:PORT" of a direct peer with its key as text.
    std::vector<std::string> direct(int port, std::vector<std::string> more = {})
    {
        std::vector<std::string> w = {"node", "add", "127.0.0.1:" + std::to_string(port), "--psk", psk};
        w.insert(w.end(), more.begin(), more.end());
        return w;
    }

    // psk is the key as Base64url text and key_file the path of a file with that same text.
    std::string psk, key_file;
};

// Usage errors and refused input of any group are exit 2 (the add stops at the first).
TEST_F(Cli, NodeAddRefusalsCreateNothing)
{
    // The two rows with a malformed forward, 8080:h and 1080/udp, give 1 where the others give 2:
    // their peer is already added when the forward fails, and has to be taken away again. Options
    // are case sensitive, so -l is an unknown option and is refused as such.
    table({
        {{"node", "add"}, 2, "no peer given\n"},
        {{"node", "add", "--once"}, 2, "no peer given\n"},
        {{"node", "add", NUM_A, "--on-demand", "--once"}, 2, "--on-demand is for saved nodes"},
        {{"node", "add", "--temp", NUM_A, "--on-demand"}, 2, "--on-demand is for saved nodes"},
        {{"node", "add", "nas"}, 2, "nas: no device has this name (qix node add NUMBER --name nas gives it)"},
        {{"node", "add", NUM_A, "-p"}, 2, "peer 123456786: -p needs a value"},
        {{"node", "add", NUM_A, "-L", "8080:h:80", "--nick"}, 2, "peer 123456786: --nick needs a value"},
        {{"node", "add", NUM_A, "--colour", "red"}, 2, "peer 123456786: unknown option --colour"},
        {{"node", "add", "12345678"}, 2, "peer 12345678: not a number (9 digits with a check digit) or HOST:PORT"},
        {{"node", "add", "123456785"}, 2, "not a number"},
        {{"node", "add", "127.0.0.1:9000", "-L", "8080:h:80"}, 2, "peer 127.0.0.1:9000: needs --psk-file F (or --psk - to type its key)"},
        {{"node", "add", "127.0.0.1:9000", "--psk", "short"}, 2, "peer 127.0.0.1:9000: the key must be 32 random bytes in Base64url"},
        {{"node", "add", "127.0.0.1:9000", "--psk-file", "/nonexistent/key"}, 2, "peer 127.0.0.1:9000: cannot read /nonexistent/key: No such file or directory"},
        {{"node", "add", "127.0.0.1"}, 2, "127.0.0.1: no device has this name; a direct node needs its port: 127.0.0.1:PORT"},
        {{"node", "add", NUM_A, "--nick", "a#b"}, 2, "123456786: a saved peer's words must be one line without '#'"},
        // A forward that cannot be added takes its new peer away again.
        {{"node", "add", NUM_A, "-L", "8080:h"}, 1, "123456786: bad forward -L 8080:h"},
        {{"node", "add", NUM_A, "-D", "1080/udp"}, 1, "bad forward -D 1080/udp"},
        {{"node", "add", NUM_A, "-l", "8080:h:80"}, 2, "unknown option -l"},
        // The first group fails: the second is not handled.
        {{"node", "add", "12345", "+", NUM_B}, 2, "not a number"},
    });
    // Checked once after the whole table, so a peer left by any row shows up here, though not
    // which row left it. NUM_B occurs only in the last row, behind the "+", so its absence shows
    // that the second group was not handled.
    EXPECT_TRUE(peers().empty());
    EXPECT_EQ(local_json().find(NUM_A), std::string::npos);
    EXPECT_EQ(local_json().find(NUM_B), std::string::npos);
}

TEST_F(Cli, NodeAddSavesUnlessTemporaryOrOnce)
{
    // The "+" starts a second group with its own peer and options: the name and -L belong to
    // NUM_A, the key file and -D to the direct node. Port 0 avoids a fixed local port that another
    // program might hold.
    Result r = run({"node", "add", NUM_A, "--name", "nas", "-L", "127.0.0.1:0:localhost:80", "+",
                    "127.0.0.1:9000", "--psk-file", key_file, "-D", "0"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Both lines are matched as one string, so their order counts: the forward is reported before
    // the peer. The new name already replaces the number in them.
    EXPECT_NE(r.out.find("nas: -L 127.0.0.1:0:localhost:80 added (saved)\nnas: connecting (saved)\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("127.0.0.1:9000: connecting (saved)\n"), std::string::npos) << r.out;
    r = run({"node", "add", NUM_B, "--temp"});
    EXPECT_EQ(r.code, 0) << r.out;
    // Compared whole, because the point is what is absent: a temporary peer is reported without
    // "(saved)".
    EXPECT_EQ(r.out, std::string(NUM_B) + ": connecting\n");
    ASSERT_EQ(peers().size(), 3u);

    qix_peer_info a = peer("nas"), b = peer(NUM_B), d = peer("127.0.0.1:9000");
    // Bit 0 of flags marks a saved peer: set for the two added plainly, clear for the one added
    // with --temp.
    EXPECT_EQ(a.flags & 1, 1u);
    EXPECT_STREQ(a.label, "nas");
    EXPECT_EQ(a.connect, (uint32_t)QIX_CONNECT_KEEP);
    EXPECT_EQ(b.flags & 1, 0u);
    EXPECT_EQ(d.flags & 1, 1u);
    std::string lj = local_json();
    EXPECT_NE(lj.find(NUM_A), std::string::npos) << lj;
    EXPECT_NE(lj.find("\"nas\""), std::string::npos) << lj;
    EXPECT_NE(lj.find("localhost"), std::string::npos) << lj;
    EXPECT_NE(lj.find(key_file), std::string::npos) << "the key file is kept by its path: " << lj;
    EXPECT_EQ(lj.find(psk), std::string::npos) << "not the key itself: " << lj;
    EXPECT_EQ(lj.find(NUM_B), std::string::npos) << lj;

    // --once: a one-off, and --on-demand on a saved peer marks the choice as the user's.
    r = run({"node", "del", "all"});
    // "all" takes the temporary peer along with the saved ones. The adds below then start from an
    // empty table.
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(peers().empty());
    EXPECT_EQ(run({"node", "add", NUM_A, "--once"}).code, 0);
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_ONCE);
    EXPECT_EQ(run({"node", "add", NUM_B, "--on-demand"}).code, 0);
    EXPECT_EQ(peer(NUM_B).connect, (uint32_t)QIX_CONNECT_ON_DEMAND);
    // The mode alone would not tell a choice made by hand from one that follows peer_idle, so the
    // choice is stored too. SavedPeersFollowTheOnDemandRule shows the difference it makes.
    EXPECT_NE(local_json().find("on_demand_set"), std::string::npos) << local_json();
}

namespace {

using qixtest::ShiftClock;

} // namespace

// A direct node that an add which waits saved is pending in local.json for as long as that add
// may wait; once no add can wait for it any more (a client that died, the console's add), it is
// kept like any saved node, not dropped at the next start.
TEST_F(Cli, ANodeIsPendingOnlyWhileItsAddMayWait)
{
    // Lets the test pass the time an add may wait without really waiting for it.
    ShiftClock clock;
    Result r = run({"node", "add", "127.0.0.1:9000", "--psk-file", key_file});
    ASSERT_EQ(r.code, 0) << r.out;
    qix_loop_once(engine->loop, 0);
    EXPECT_NE(local_json().find("\"pending\": \"forget\""), std::string::npos) << local_json();
    clock.jump(61000);
    // Taken after the jump. Taken before, a clock moved on by 61000 ms would already be past a
    // limit of 20000 ms, and the loop below would not run once.
    int64_t end = qix_mono_ms() + 20000;
    // Turns the loop until the mark is gone from the file or the time is up. Running out of time
    // is not reported here; the check after the loop catches it.
    while (local_json().find("\"pending\"") != std::string::npos && qix_mono_ms() < end)
        qix_loop_once(engine->loop, 10);
    EXPECT_EQ(local_json().find("\"pending\""), std::string::npos) << local_json();
    // Losing the mark must not lose the node: it is still there and still saved.
    EXPECT_EQ(peer("127.0.0.1:9000").flags & 1, 1u);
}

TEST_F(Cli, NodeAddOnAPeerThatExists)
{
    // Starts as a temporary peer with one forward, so the next add has both a peer and a forward
    // to treat differently.
    ASSERT_EQ(run({"node", "add", NUM_A, "--temp", "-L", "127.0.0.1:0:h:80"}).code, 0);
    // Saving it later keeps the forwards it had temporary; the new ones are saved.
    Result r = run({"node", "add", NUM_A, "-L", "127.0.0.1:0:h:81"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("123456786: already a peer (connecting)\n123456786: saved\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(the same as: forward 123456786 add -L 127.0.0.1:0:h:81)\n"), std::string::npos) << r.out;
    EXPECT_EQ(peer(NUM_A).flags & 1, 1u);
    r = run({"forward", NUM_A});
    EXPECT_NE(line_with(r.out, "-L 0:h:80 ").find(" temporary "), std::string::npos) << r.out;
    EXPECT_NE(line_with(r.out, "-L 0:h:81 ").find(" saved "), std::string::npos) << r.out;

    r = run({"node", "add", NUM_A});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("(add forwards to it with: forward 123456786 add -L|-D|-R SPEC)"), std::string::npos) << r.out;
    r = run({"node", "add", NUM_A, "--nick", "the NAS"});
    EXPECT_NE(r.out.find("123456786: nick \"the NAS\"\n"), std::string::npos) << r.out;
    EXPECT_STREQ(peer(NUM_A).nick, "the NAS");
    // Four adds named the same number, and they all ended at one peer.
    EXPECT_EQ(peers().size(), 1u);
}

TEST_F(Cli, NodeDel)
{
    ASSERT_EQ(run({"node", "add", NUM_A, "--name", "nas"}).code, 0);
    ASSERT_EQ(run({"node", "add", NUM_B, "--temp"}).code, 0);
    // The rows follow one device through its states. Deleting nas removes the peer but keeps its
    // name, so deleting NUM_A again still gives 0; after --forget nothing is known of it, and the
    // same command gives 1. NUM_B was temporary, so its text says nothing of the configuration.
    table({
        {{"node", "del"}, 2, "node del NAME|NUMBER|HOST:PORT|all [--forget]\n"},
        {{"node", "del", "--forget"}, 2, "node del NAME"},
        {{"node", "del", "nope"}, 1, "nope: not a node here (node lists them)\n"},
        {{"node", "del", "nas"}, 0, "nas: disconnected, removed from the configuration\n"},
        // Its name stays until it is forgotten.
        {{"node", "del", NUM_A}, 0, "123456786: not connected; its name, nick and key are kept (--forget removes them)\n"},
        {{"node", "del", NUM_B}, 0, "987654329: disconnected\n"},
        {{"node", "del", "nas", "--forget"}, 0, "123456786: name, nick and key forgotten\n"},
        {{"node", "del", NUM_A}, 1, "not a node here"},
    });
    EXPECT_TRUE(peers().empty());
    EXPECT_EQ(local_json().find(NUM_A), std::string::npos) << local_json();
}

TEST_F(Cli, NodeSetNamesAndNicks)
{
    ASSERT_EQ(run({"node", "add", NUM_A}).code, 0);
    ASSERT_EQ(run({"node", "add", NUM_B, "--name", "taken"}).code, 0);
    table({
        {{"node", "set", "nas"}, 1, "nas: not a device number, HOST:PORT or a name given before\n"},
        {{"node", "set", NUM_A, "--name", "nas", "--nick", "Living room"}, 0, "123456786: named nas\n123456786: nick \"Living room\"\n"},
        {{"node", "set", "nas", "--name", "taken"}, 2, "the name taken is another node's already\n"},
        {{"node", "set", "nas", "--name", "12345"}, 2, "12345: a name is letters, digits"},
        {{"node", "set", "nas", "--nick", std::string(129, 'x')}, 2, "a nick is up to 128 bytes of text without control characters or direction overrides\n"},
        {{"node", "set", "nas", "--nick", "tab\there"}, 2, "a nick is up to 128 bytes"},
        // What others would see reordered or acted on: a direction override, a C1 control, a
        // line separator, bytes that are not UTF-8.
        {{"node", "set", "nas", "--nick", "invoice\u202efdp.exe"}, 2, "without control characters or direction overrides\n"},
        {{"node", "set", "nas", "--nick", "a\u2067b"}, 2, "a nick is up to 128 bytes"},
        {{"node", "set", "nas", "--nick", "next\xc2\x85line"}, 2, "a nick is up to 128 bytes"},
        {{"node", "set", "nas", "--nick", "one\u2028two"}, 2, "a nick is up to 128 bytes"},
        {{"node", "set", "nas", "--nick", "bad\xff"}, 2, "a nick is up to 128 bytes"},
        // The pairs before the bad one stay applied.
        {{"node", "set", "nas", "--nick", "Attic", "--name"}, 2, "node set NUMBER|NAME [--name NAME] [--nick TEXT]\n"},
        {{"node", "set", "nas", "--size", "3"}, 2, "node set NUMBER|NAME"},
        {{"node", "set", "nas"}, 0, "NODE"},
    });
    qix_peer_info a = peer(NUM_A);
    EXPECT_STREQ(a.label, "nas");
    // "Attic" came from a command that ended in a usage error, and it replaced "Living room". The
    // refused nicks in between left no trace.
    EXPECT_STREQ(a.nick, "Attic");
    Result r = run({"node", "set", "nas"});
    EXPECT_NE(r.out.find("123456786"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nas"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Attic"), std::string::npos) << r.out;

    ASSERT_EQ(run({"node", "del", NUM_B, "--forget"}).code, 0);
    // NUM_B is no longer a peer and its old name is forgotten. A number is enough for set, which
    // keeps name and nick in local.json without adding a peer.
    r = run({"node", "set", NUM_B, "--name", "garage", "--nick", "Garage"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(local_json().find("garage"), std::string::npos) << local_json();
    EXPECT_NE(local_json().find("Garage"), std::string::npos) << local_json();
    // The name given before finds the device again.
    r = run({"node", "add", "garage", "--temp"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The add was given only the name, so finding the label on NUM_B shows that the name led back
    // to the number.
    EXPECT_STREQ(peer(NUM_B).label, "garage");
}

TEST_F(Cli, NodeStateAndWake)
{
    // The engine is not started, so the peer stays at "waiting for the server". That is status 1,
    // apart from 3 for an unknown node and 2 for wrong usage.
    ASSERT_EQ(run({"node", "add", NUM_A, "--temp"}).code, 0);
    table({
        {{"node", "state", "nope"}, 3, "nope: not a node here\n"},
        {{"node", "state", NUM_A}, 1, "123456786: waiting for the server\n"},
        {{"node", "state"}, 2, "node | node add"},
        {{"node", "wake"}, 2, "node | node add"},
        {{"node", "wake", "nope"}, 3, "nope: not a node here\n"},
        {{"node", "frob"}, 2, "node | node add"},
    });
}

TEST_F(Cli, ForwardAddListAndDelete)
{
    // One saved and one temporary node, since --save is allowed for forwards of the first and
    // refused for the second.
    ASSERT_EQ(run({"node", "add", NUM_A, "--name", "nas"}).code, 0);
    ASSERT_EQ(run({"node", "add", NUM_B, "--temp"}).code, 0);
    // A malformed spec gives 2 here but 1 under "node add", where a peer had been made first. The
    // last three rows succeed and leave the forwards that the rest of the test lists and deletes:
    // a saved -L and an unsaved -D on nas, and a UDP one on NUM_B.
    table({
        {{"forward", "add"}, 2, "the node comes first: forward NODE add ...\n"},
        {{"forward", "del"}, 2, "the node comes first: forward NODE del ...\n"},
        {{"forward", "add", "-L", "1:h:2"}, 2, "the node comes first: forward NODE add ...\n"},
        {{"forward", "del", "nas"}, 2, "the node comes first: forward NODE del ...\n"},
        {{"forward", "nope"}, 1, "nope: not a node this one connects to\n"},
        {{"forward", "nas", "list"}, 2, "forward [NODE] | forward NODE add"},
        {{"forward", "nas", "add"}, 2, "forward [NODE] | forward NODE add"},
        {{"forward", "nas", "add", "-L"}, 2, "forward [NODE]"},
        {{"forward", "nas", "add", "1:h:2"}, 2, "forward [NODE]"},
        {{"forward", "nas", "add", "-L", "8080:h", "--save"}, 2, "nas: bad forward -L 8080:h: the form is -L [BIND:]PORT:HOST:HOSTPORT[/udp] (an IPv6 address in brackets)\n"},
        {{"forward", "nope", "add", "-L", "0:h:2"}, 1, "nope: not a node this one connects to\n"},
        {{"forward", NUM_B, "add", "-L", "0:h:2", "--save"}, 2, "987654329 is a temporary peer: its mappings are temporary too (node add keeps it)\n"},
        {{"forward", "nas", "add", "-L", "127.0.0.1:0:localhost:80", "--save"}, 0, "nas: -L 127.0.0.1:0:localhost:80 added (saved)\n"},
        {{"forward", "nas", "add", "-D", "0"}, 0, "nas: -D 0 added\n"},
        {{"forward", NUM_B, "add", "-L", "0:[::1]:22/udp"}, 0, "987654329: -L 0:[::1]:22/udp added\n"},
    });
    Result r = run({"forward"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("nas (123456786) (saved)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("987654329 (temporary)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-L 0:localhost:80"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-L 0:[::1]:22/udp"), std::string::npos) << r.out;
    r = run({"forward", NUM_B});
    // The list without a node names both peers, so this shows that naming one leaves the other
    // out.
    EXPECT_EQ(r.out.find("nas"), std::string::npos) << "one node only: " << r.out;
    EXPECT_NE(local_json().find("localhost"), std::string::npos) << local_json();

    // The same forward written another way is found; a number names one forward of any peer.
    table({
        {{"forward", "nas", "del", "-L", "0:localhost:81"}, 1, "nas: no mapping -L 0:localhost:81\n"},
        {{"forward", "nas", "del", "-L", "0:localhost:80"}, 0, "nas: -L 0:localhost:80 removed (also from the configuration)\n"},
        {{"forward", "nas", "del", "77"}, 1, "nas: no forward number 77 (forward nas lists them)\n"},
        {{"forward", "del", "77", "78"}, 1, "no forward number 77 (forward lists them)\nno forward number 78"},
        // A word that is no forward number removes nothing: usage.
        {{"forward", "del", "77", "x"}, 2, "x: not a forward number (qix forward lists them)\n"},
        {{"forward", "del", "1x"}, 2, "1x: not a forward number (qix forward lists them)\n"},
        {{"forward", "nas", "del", "-T", "10.0.0.0/8"}, 1, "nas: no mapping -T 10.0.0.0/8\n"},
    });
    EXPECT_EQ(local_json().find("localhost"), std::string::npos) << local_json();
    uint32_t ids[8];
    size_t n = 0;
    // With 0 for the peer, forwards of all peers are listed. Two are left, -D 0 on nas and the UDP
    // one on 987654329.
    ASSERT_EQ(qix_forward_list(engine, 0, ids, 8, &n), 0);
    ASSERT_EQ(n, 2u);
    // The numbers come from the list, not from a guess, and they need no node in front: one
    // command removes forwards of two different peers.
    r = run({"forward", "del", std::to_string(ids[0]), std::to_string(ids[1])});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("nas: -D 0 removed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("987654329: -L 0:[::1]:22/udp removed\n"), std::string::npos) << r.out;
    ASSERT_EQ(qix_forward_list(engine, 0, ids, 8, &n), 0);
    EXPECT_EQ(n, 0u);
}

// A forward removed while connections are open says that they stay open until they end.
TEST_F(Cli, ForwardDelTellsOfTheConnectionsThatStay)
{
    ASSERT_EQ(run({"node", "add", NUM_A, "--name", "nas"}).code, 0);
    // The counts cover the plural, the singular and no open connection, where the remark is left
    // out altogether.
    struct Step {
        const char *spec;
        int open;
        const char *said;
    } steps[] = {
        {"0:localhost:80", 2, "nas: -L 0:localhost:80 removed; 2 connections stay open until they end\n"},
        {"0:localhost:81", 1, "nas: -L 0:localhost:81 removed; 1 connection stays open until it ends\n"},
        {"0:localhost:82", 0, "nas: -L 0:localhost:82 removed\n"},
    };
    for (const Step &k : steps) {
        ASSERT_EQ(run({"forward", "nas", "add", "-L", k.spec}).code, 0);
        qix_peer *p = qix_peers_find(engine->peers, "nas");
        ASSERT_NE(p, nullptr);
        qix_forward *f = nullptr;
        // A slot can be null, so the loop keeps the last forward it finds. Each round deletes the
        // forward it added, so that is the one just made.
        for (int i = 0; i < qix_peer_nfwd(p); i++)
            if (qix_forward *g = qix_peer_forward_at(p, i))
                f = g;
        ASSERT_NE(f, nullptr);
        f->active = k.open; // as its handed connections count
        Result r = run({"forward", "nas", "del", "-L", k.spec});
        EXPECT_EQ(r.code, 0);
        // Compared whole: the forward was added without --save, so the text must not mention the
        // configuration either.
        EXPECT_EQ(r.out, k.said);
    }
}

TEST_F(Cli, SavedPeersFollowTheOnDemandRule)
{
    ASSERT_EQ(run({"node", "add", NUM_A}).code, 0);
    ASSERT_EQ(run({"node", "add", NUM_B, "--temp"}).code, 0);
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_KEEP);
    // Any value above 0 puts saved peers on demand at once, including one added before the
    // setting.
    Result r = run({"set", "peer_idle", "60"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_ON_DEMAND);
    EXPECT_EQ(peer(NUM_B).connect, (uint32_t)QIX_CONNECT_KEEP) << "temporary peers keep connected";
    // A reverse forward needs the session: the peer keeps connected while it has one.
    r = run({"forward", NUM_A, "add", "-R", "0:127.0.0.1:22", "--save"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The reverse forward overrides peer_idle, which is still 60. Deleting it brings the peer back
    // on demand with no further command.
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_KEEP);
    r = run({"forward", NUM_A, "del", "-R", "0:127.0.0.1:22"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_ON_DEMAND);
    // New saved peers start on demand; one chosen on demand by hand refuses a reverse forward.
    ASSERT_EQ(run({"node", "del", NUM_B}).code, 0);
    // The temporary NUM_B had to be deleted first, as --on-demand is for saved nodes.
    ASSERT_EQ(run({"node", "add", NUM_B, "--on-demand"}).code, 0);
    r = run({"forward", NUM_B, "add", "-R", "0:127.0.0.1:22"});
    // NUM_A accepted a reverse forward while on demand, because only the setting had put it there.
    // NUM_B was put there by the user, so the command is refused and the mode stays.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "987654329: an on-demand node cannot have a reverse forward\n");
    // Back at 0, the setting releases the peer that followed it and leaves the one chosen by hand.
    ASSERT_EQ(run({"set", "peer_idle", "0"}).code, 0);
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_KEEP);
    EXPECT_EQ(peer(NUM_B).connect, (uint32_t)QIX_CONNECT_ON_DEMAND) << "chosen by hand";
}

// "get peer_idle" shows what is in force: 0 while saved nodes keep connected, so that setting
// the value it shows changes nothing; a value above 0 makes them connect on demand, now and at
// the next start.
TEST_F(Cli, PeerIdleShowsWhatIsInForce)
{
    ASSERT_EQ(run({"node", "add", NUM_A}).code, 0);
    EXPECT_EQ(run({"get", "peer_idle"}).out, "0\n");
    std::string all = run({"get"}).out;
    // The spaces before the equals sign are part of the match, so a change to the width of the
    // name column in "get" breaks this line.
    EXPECT_NE(all.find("peer_idle      = 0\n"), std::string::npos) << all;
    Result same = run({"set", "peer_idle", "0"});
    ASSERT_EQ(same.code, 0) << same.out;
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_KEEP) << "the value shown changes nothing";
    ASSERT_EQ(run({"set", "peer_idle", "300"}).code, 0);
    EXPECT_EQ(run({"get", "peer_idle"}).out, "300\n");
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_ON_DEMAND);
    // The next start reads the saved value: the same mode, the same value shown.
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    EXPECT_EQ(run({"get", "peer_idle"}).out, "300\n");
    EXPECT_EQ(peer(NUM_A).connect, (uint32_t)QIX_CONNECT_ON_DEMAND);
}

TEST_F(Cli, NodeListShowsSavedAndTemporaryPeers)
{
    // An empty list is no error; its text is left open.
    Result r = run({"node"});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(run({"node", "add", NUM_A, "--name", "nas", "--nick", "Attic"}).code, 0);
    ASSERT_EQ(run({"node", "add", NUM_B, "--temp"}).code, 0);
    r = run({"node"});
    EXPECT_EQ(r.code, 0);
    // rfind with position 0 can match only at the very start, so the header must be the first
    // thing printed.
    EXPECT_EQ(r.out.rfind("NODE                   NAME         ACCOUNT           HERE", 0), 0u) << r.out;
    // The spaces follow the header's columns, which start at offsets 0, 23, 36 and 54; changing a
    // width means changing the header and both rows. A "-" fills a column with nothing to show,
    // such as the name of NUM_B.
    EXPECT_NE(r.out.find("123456786              nas          -                 waiting for the server, saved"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Attic"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("987654329              -            -                 waiting for the server, this time"), std::string::npos) << r.out;
}

} // namespace

} // namespace cli_test
