// Adding forwards to peers: the checks of the parts, bind host defaults, duplicates, port
// conflicts across peers, the slot limit and reuse, and module kinds. The peers here have no
// session and their forwards are not started, so nothing listens.
#include "fwd_fixture.h"

namespace fwd_add_test {

namespace {

using fwdtest::FwdFixture;

// Checks what adding a forward to a peer accepts, refuses and stores. Each test makes peers in the
// fixture's table, adds forwards through add() or, for a module's kind, qix_peer_forward_add_kind,
// then compares the result, the message and the stored slot. A result of 0 or more is the slot's
// index; -1 means bad parts or a duplicate, -2 no free slot and -3 a port held by another peer's
// forward. The fixture's reports and gone lists show what the table told its owner meanwhile.
class FwdAdd : public FwdFixture {};

TEST_F(FwdAdd, BadPartsAreRefusedWithTheirMessage)
{
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    std::string long_bind(64, '1');
    struct {
        char kind;
        int udp;
        const char *bind;
        // An int, so that bad values reach the check unchanged: cut to 16 bits, 65536 would become
        // 0 and -1 would become 65535, and neither would be refused as out of range.
        int port;
        const char *target;
        int target_port;
        const char *msg;
    } cases[] = {
        {'X', 0, nullptr, 80, "h", 80, "-L, -D or -R"},
        {'L', 0, nullptr, 65536, "h", 80, "bad listening port or address"},
        {'L', 0, nullptr, -1, "h", 80, "bad listening port or address"},
        {'L', 0, long_bind.c_str(), 80, "h", 80, "bad listening port or address"},
        {'L', 0, nullptr, 80, "", 80, "the target needs a host and a port"},
        {'L', 0, nullptr, 80, nullptr, 80, "the target needs a host and a port"},
        {'R', 0, nullptr, 80, "a b", 80, "the target needs a host and a port"},
        {'L', 1, nullptr, 80, "h", 0, "the target needs a host and a port"},
        {'L', 0, nullptr, 80, "h", 65536, "the target needs a host and a port"},
        {'D', 1, nullptr, 1080, nullptr, 0, "UDP forwards are -L or -R, not -D"},
    };
    for (const auto &c : cases) {
        std::string msg;
        EXPECT_EQ(add(p, c.kind, c.udp, c.bind, c.port, c.target, c.target_port, &msg), -1) << c.msg;
        EXPECT_EQ(msg, c.msg);
    }
    // A refusal leaves nothing behind: no slot in use, and no report carrying the index of a
    // forward that was not kept.
    EXPECT_EQ(qix_peer_forward_used(p), 0);
    EXPECT_TRUE(reports.empty());
}

TEST_F(FwdAdd, BindHostDefaultsAndCanonicalText)
{
    qix_peer *p = peer(QIX_CONNECT_ONCE);
    struct {
        const char *bind;
        const char *stored;
        const char *text;
    } cases[] = {
        {nullptr, "127.0.0.1", "local 127.0.0.1:0 -> h:1"},
        {"localhost", "127.0.0.1", "local 127.0.0.1:0 -> h:2"},
        {"", "0.0.0.0", "local 0.0.0.0:0 -> h:3"},
        {"*", "0.0.0.0", "local 0.0.0.0:0 -> h:4"},
        {"::1", "::1", "local [::1]:0 -> h:5"},
    };
    int n = 0;
    for (const auto &c : cases) {
        int i = add(p, 'L', 0, c.bind, 0, "h", ++n);
        ASSERT_GE(i, 0);
        EXPECT_STREQ(fwd(p, i)->bind_host, c.stored);
        EXPECT_STREQ(fwd(p, i)->text, c.text);
    }
    // A one-off node's forwards wait for its one session: each was reported once, waiting,
    // with no socket.
    ASSERT_EQ(reports.size(), 5u);
    for (const auto &r : reports) {
        EXPECT_EQ(r.up, 0);
        // on_fwd writes a null reason as "(null)", so this also shows that the table passed an
        // empty string and not a null pointer.
        EXPECT_EQ(r.reason, "");
    }
    EXPECT_EQ(fwd(p, 0)->fd, -1);
    char buf[128];
    EXPECT_STREQ(qix_peer_forward_info(p, 0, nullptr, nullptr, nullptr, buf, sizeof buf), "waiting");

    // Any other node's forwards listen from the start, before its first session.
    for (int mode : {QIX_CONNECT_KEEP, QIX_CONNECT_ON_DEMAND}) {
        SCOPED_TRACE(mode);
        qix_peer *q = peer(mode, 10 + mode);
        int i = add(q, 'L', 0, nullptr, 0, "h", 9);
        ASSERT_GE(i, 0);
        // No loop pass runs between add() and these checks, so the socket is opened and the report
        // made inside the call itself.
        EXPECT_EQ(fwd(q, i)->up, 1u);
        EXPECT_GE(fwd(q, i)->fd, 0);
        EXPECT_EQ(reports.back().up, 1);
    }
}

TEST_F(FwdAdd, DuplicatesAndPortConflicts)
{
    // A duplicate is looked for within one peer, a taken port across peers, hence two of them;
    // their ports, 1001 and 1002, tell them apart in the messages.
    qix_peer *a = peer(QIX_CONNECT_KEEP, 1001), *b = peer(QIX_CONNECT_KEEP, 1002);
    ASSERT_EQ(add(a, 'L', 0, "127.0.0.1", 8080, "10.0.0.5", 80), 0);
    std::string msg;
    EXPECT_EQ(add(a, 'L', 0, "localhost", 8080, "10.0.0.5", 80, &msg), -1);
    EXPECT_EQ(msg, "127.0.0.1:1001: forward #1 is that one already (local 127.0.0.1:8080 -> 10.0.0.5:80)");
    struct {
        const char *bind;
        int udp;
        char kind;
        uint64_t mapping;
        int taken;
    } cases[] = {
        {"0.0.0.0", 0, 'L', 0, 1},   // the wildcard covers 127.0.0.1
        {"localhost", 0, 'D', 0, 1}, // read as 127.0.0.1
        {"127.0.0.2", 0, 'L', 0, 0}, // another address
        {"127.0.0.1", 1, 'L', 0, 0}, // UDP has ports of its own
        {"127.0.0.1", 0, 'R', 0, 0}, // listens on the device, not here
        {"127.0.0.1", 0, 'L', 7, 0}, // a platform mapping's forward is not checked
    };
    int n = 0;
    for (const auto &c : cases) {
        // Target ports run from 100 to 105, so no accepted case is a duplicate of another and only
        // the listening side can decide. A D forward has no target host.
        int r = add(b, c.kind, c.udp, c.bind, 8080, c.kind == 'D' ? nullptr : "t", 100 + n++, &msg,
                    c.mapping);
        if (c.taken) {
            EXPECT_EQ(r, -3) << c.bind;
            EXPECT_EQ(msg, "127.0.0.1:1002: port 8080 is taken by forward #1 (127.0.0.1:1001: "
                           "local 127.0.0.1:8080 -> 10.0.0.5:80)");
        } else {
            EXPECT_GE(r, 0) << c.bind << " " << msg;
        }
    }
    // Port 0 never conflicts.
    EXPECT_GE(add(a, 'L', 0, "0.0.0.0", 0, "t", 1), 0);
    EXPECT_GE(add(b, 'L', 0, "0.0.0.0", 0, "t", 1), 0);
}

TEST_F(FwdAdd, SeventeenthRefusedAndAFreedSlotIsReusedWithANewId)
{
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    // Fills slots 0 to 15 in order, which gives them the ids 1 to 16; distinct target ports keep
    // the forwards from being duplicates.
    for (int i = 0; i < QIX_FWD_MAX; i++)
        ASSERT_EQ(add(p, 'L', 0, nullptr, 0, "t", i + 1), i);
    std::string msg;
    EXPECT_EQ(add(p, 'L', 0, nullptr, 0, "t", 999, &msg), -2);
    EXPECT_EQ(msg, std::string(qix_peer_name(p)) + ": at most 16 forwards per node");
    EXPECT_EQ(qix_peer_forward_del_at(p, 5), 0);
    EXPECT_EQ(gone, std::vector<int>{5});
    EXPECT_EQ(qix_peer_forward_del_at(p, 5), -1);
    EXPECT_EQ(qix_peer_forward_id(p, 5), 0u);
    EXPECT_EQ(add(p, 'L', 0, nullptr, 0, "t", 999), 5);
    // Slot 5 held id 6 before the delete. The refused add used up no id, so the next one after 16
    // is 17.
    EXPECT_EQ(qix_peer_forward_id(p, 5), 17u);
    EXPECT_EQ(qix_peer_forward_by_id(p, 6), -1); // the deleted one's id is not reused
    EXPECT_EQ(qix_peer_forward_used(p), 16);
    int index = -1;
    EXPECT_EQ(qix_peers_fwd_find(table, 17, &index), p);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(qix_peers_fwd_find(table, 0, &index), nullptr);
}

// A module's kind: a letter, a parse that writes the canonical text, a check.
struct Kind {
    int ups = 0, downs = 0, kicks = 0;
    static int parse(void *, const char *text, char *out, size_t size, char *err, size_t err_size)
    {
        if (strncmp(text, "net", 3) != 0) {
            snprintf(err, err_size, "not a network: %s", text);
            return -1;
        }
        snprintf(out, size, "net %s", text + 3 + (text[3] == ' '));
        return 0;
    }
    // Gets what parse wrote, not the user's text: "net bad" parses well and is refused only here.
    static int check(void *, const char *canon, char *err, size_t err_size)
    {
        if (strstr(canon, "bad")) {
            snprintf(err, err_size, "refused: %s", canon);
            return -1;
        }
        return 0;
    }
    static int up(void *arg, uint32_t, const char *, char *, size_t)
    {
        static_cast<Kind *>(arg)->ups++;
        return 0;
    }
    static void down(void *arg, uint32_t) { static_cast<Kind *>(arg)->downs++; }
    static const char *name(void *) { return "tun0"; }
};

const qix_peer_kind k_kind_t = {'T', Kind::parse, Kind::check, Kind::up, Kind::down, nullptr, Kind::name};

TEST_F(FwdAdd, ModuleKinds)
{
    Kind k;
    // D, L and R belong to the built-in forwards; a small letter and a digit are refused as well.
    // Only the letter differs from the kind that is accepted below, so it alone causes the -1.
    for (char c : {'D', 'L', 'R', 'a', '1'}) {
        qix_peer_kind bad = k_kind_t;
        bad.letter = c;
        EXPECT_EQ(qix_peers_add_kind(table, &bad, &k), -1) << c;
    }
    ASSERT_EQ(qix_peers_add_kind(table, &k_kind_t, &k), 0);
    qix_peer *a = peer(QIX_CONNECT_ON_DEMAND, 1001), *b = peer(QIX_CONNECT_KEEP, 1002);
    char err[200];
    int i = qix_peer_forward_add_kind(a, 'T', "net 10.0.0.0/8", 1, err, sizeof err);
    ASSERT_GE(i, 0) << err;
    EXPECT_STREQ(fwd(a, i)->text, "net 10.0.0.0/8");
    EXPECT_EQ(k.ups, 1); // an on-demand peer's forwards run from the start
    char buf[64];
    EXPECT_STREQ(qix_peer_forward_info(a, i, nullptr, nullptr, nullptr, buf, sizeof buf), "up (tun0)");
    // The module asks for the session of its forward: none yet, so one is started.
    uint32_t id = qix_peer_forward_id(a, i);
    EXPECT_EQ(qix_peers_fwd_call(table, id), nullptr);
    EXPECT_EQ(logs.count("127.0.0.1:1001: a connection through -T net 10.0.0.0/8: starting the session"), 1);
    EXPECT_NE(qix_peer_call(a), nullptr);
    EXPECT_EQ(qix_peers_fwd_call(table, id), nullptr); // connecting: nothing more
    EXPECT_EQ(logs.count("starting the session"), 1);
    EXPECT_EQ(qix_peer_forward_add_kind(a, 'T', "net10.0.0.0/8", 1, err, sizeof err), -1);
    EXPECT_STREQ(err, "127.0.0.1:1001: forward #1 is that one already (net 10.0.0.0/8)");
    // A kind's text is unique in the whole table, not just within a peer: b is refused what a
    // holds, and gets it at the end once a's forward is deleted.
    EXPECT_EQ(qix_peer_forward_add_kind(b, 'T', "net 10.0.0.0/8", 1, err, sizeof err), -1);
    EXPECT_STREQ(err, "-T net 10.0.0.0/8 goes through 127.0.0.1:1001 already (forward #1)");
    EXPECT_EQ(qix_peer_forward_add_kind(b, 'T', "net bad", 1, err, sizeof err), -1);
    EXPECT_STREQ(err, "refused: net bad");
    EXPECT_EQ(qix_peer_forward_add_kind(b, 'T', "lan", 1, err, sizeof err), -1);
    EXPECT_STREQ(err, "not a network: lan");
    EXPECT_EQ(qix_peer_forward_add_kind(b, 'Q', "x", 1, err, sizeof err), -1);
    EXPECT_STREQ(err, "127.0.0.1:1002: no kind of forward -Q here");
    char out[64];
    EXPECT_STREQ(qix_peers_kind_norm(table, 'T', "net1.2.3.0/24", out, sizeof out), "net 1.2.3.0/24");
    EXPECT_STREQ(qix_peers_kind_norm(table, 'T', "lan", out, sizeof out), "lan");
    EXPECT_EQ(qix_peer_forward_del_at(a, i), 0);
    EXPECT_EQ(k.downs, 1);
    EXPECT_GE(qix_peer_forward_add_kind(b, 'T', "net 10.0.0.0/8", 1, err, sizeof err), 0) << err;
}

} // namespace

} // namespace fwd_add_test
