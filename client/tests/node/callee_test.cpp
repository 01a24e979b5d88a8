// The callee over a real state file in a temporary directory: loading and saving, the lockout
// and its time base, pairing up to the last key slot, revokes, a file changed by another
// process, the commands, grants and the owner binding.
#include "node_fixture.h"

#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/cert.h"
#include "mint.h"
#include "node/callee/callee.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace callee_test {

using nodetest::FakeChan;
using nodetest::LogCapture;
using nodetest::Msg;

namespace {

// The device number used everywhere here: in the state, in the certificate and in the grants.
// "show" prints it in groups of three digits.
constexpr uint64_t NUMBER = 123456786;
constexpr const char *DEFAULT_PW = "default-pw-1";

// Gives a distinct key for each index. The index takes two bytes because the tests go past 255:
// 1000 is 0x03e8, stored as e8 03.
std::array<uint8_t, 32> key_of(int i)
{
    std::array<uint8_t, 32> k{};
    k[0] = (uint8_t)i;
    k[1] = (uint8_t)(i >> 8);
    k[31] = 0x5a;
    return k;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Another process rewriting the file the way every writer of it does.
void write_file(const std::string &path, const std::string &text)
{
    ASSERT_EQ(qix_file_write(path.c_str(), text.data(), text.size(), 0600), 0);
}

// A callee attached to a node whose messages are recorded, with its state file in a temporary
// directory. Tests mostly call through node.callee_ops, the way the call layer does, and then look
// at c, at the file and at chan.sent.
class CalleeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        qix_node_cfg cfg = nodetest::platform_cfg(false);
        ASSERT_EQ(qix_node_init(&node, loop, &cfg, nullptr, nullptr, nullptr), 0);
        node.chan = FakeChan::ops;
        node.sig = chan.ch();
        path = dir.file("state.json");
        for (int i = 0; i < 32; i++)
            seed[i] = (uint8_t)(i + 1);
    }
    void TearDown() override
    {
        qix_node_stop(&node);
        qix_loop_free(loop);
    }
    // Kept out of SetUp() so that a test can write a file or change path first. Calling it again
    // acts as a restart on the same file. It attaches even when the init failed, since the callee
    // then works with its defaults.
    int init()
    {
        int r = qix_callee_init(&c, path.c_str(), NUMBER, seed, DEFAULT_PW);
        qix_callee_attach(&c, &node);
        return r;
    }
    // Messages of one type the node sent, oldest first.
    std::vector<std::string> sent(const char *type)
    {
        std::vector<std::string> out;
        for (const auto &s : chan.sent)
            if (s.find(std::string("\"type\":\"") + type + "\"") != std::string::npos)
                out.push_back(s);
        return out;
    }
    // The platform's time in seconds, clock_offset included. Lock times are compared with this and
    // not with the machine's own clock.
    int64_t server_now() const { return qix_node_time(&node) / 1000; }
    std::string cmd(const char *word, std::vector<const char *> args, int *code)
    {
        qix_out out = {};
        *code = qix_callee_cmd(&c, word, (int)args.size(), args.data(), &out);
        // A command may print nothing and leave data null. The text is copied before the buffer is
        // freed.
        std::string text = out.data ? out.data : "";
        qix_out_free(&out);
        return text;
    }

    qixtest::FakeClock clock;
    qixtest::TempDir dir;
    std::string path;
    FakeChan chan;
    qix_loop *loop = nullptr;
    qix_node node;
    qix_callee c;
    uint8_t seed[32];
};

TEST_F(CalleeTest, MissingFileGivesDefaultsAndSavesPrivately)
{
    // A missing file is a normal first start, so the result is 0. A file that exists but cannot be
    // parsed gives -1.
    ASSERT_EQ(init(), 0);
    EXPECT_STREQ(node.callee_ops.password(&node, node.callee), DEFAULT_PW);
    EXPECT_EQ(node.callee_ops.policy, &c.policy);
    EXPECT_EQ(c.hosted_trust, 1);
    ASSERT_EQ(qix_callee_save(&c), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file holds the password as plain text, so nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Compares the whole text, so the names and the order of the members are fixed here. An owner
    // or a certificate that is not set leaves no member behind.
    EXPECT_EQ(slurp(path), R"({"password":"default-pw-1","paired":[],"fails":0,"locked_until":0,)"
                           R"("lock_secs":0,"owner_reset_pending":0,"revokes":[]})");
}

TEST_F(CalleeTest, EveryMemberSurvivesARestart)
{
    ASSERT_EQ(init(), 0);
    auto k1 = key_of(1), k2 = key_of(2);
    ASSERT_EQ(qix_callee_password_set(&c, "another-pw"), 0);
    ASSERT_EQ(node.callee_ops.paired(&node, k1.data(), node.callee), 0);
    ASSERT_EQ(node.callee_ops.paired(&node, k2.data(), node.callee), 0);
    // Seven failures are one lock and a remainder: the fifth sets a lock of 900 s and starts the
    // count over, and two more leave fails at 2.
    for (int i = 0; i < 7; i++)
        node.callee_ops.pair_failed(&node, node.callee);
    // The largest 64-bit account shows that the number survives the file exactly. A double, which
    // many JSON readers use for numbers, could not hold it.
    node.callee_ops.revoke(&node, 18446744073709551615ull, 77, 0, node.callee);
    c.owner = 42;
    c.cert_len = 3;
    memcpy(c.cert, "abc", 3);
    ASSERT_EQ(qix_callee_owner_reset(&c), 0);
    // The reset has just cleared the owner and set the pending flag. The owner is set again so
    // that both members are in the file at once.
    c.owner = 42;
    ASSERT_EQ(qix_callee_save(&c), 0);
    qix_callee before = c;

    qix_callee again;
    // This second state is not attached to a node, so what it holds can only come from the file.
    ASSERT_EQ(qix_callee_init(&again, path.c_str(), NUMBER, seed, DEFAULT_PW), 0);
    EXPECT_STREQ(again.password, "another-pw");
    ASSERT_EQ(again.paired_count, 2);
    EXPECT_EQ(memcmp(again.paired, before.paired, sizeof before.paired[0] * 2), 0);
    EXPECT_EQ(again.fails, 2);
    EXPECT_EQ(again.locked_until, before.locked_until);
    EXPECT_EQ(again.lock_secs, 900);
    EXPECT_EQ(again.cert_len, 3u);
    EXPECT_EQ(again.owner, 42u);
    EXPECT_EQ(again.owner_reset_pending, 1);
    ASSERT_EQ(again.revoke_count, 1);
    EXPECT_EQ(again.revokes[0].account, 18446744073709551615ull);
    EXPECT_EQ(again.revokes[0].before, 77);
}

// Every table at its limit still fits the file and its parse: nothing is cut or lost.
TEST_F(CalleeTest, AFullStateSurvivesARestart)
{
    ASSERT_EQ(init(), 0);
    snprintf(c.password, sizeof c.password, "%s", std::string(QIX_CALLEE_PASSWORD_MAX, 'w').c_str());
    for (int i = 0; i < QIX_CALLEE_PAIRED_MAX; i++) {
        auto k = key_of(i);
        memcpy(c.paired[i].key, k.data(), 32);
        // The times near INT64_MAX are as long as such numbers get in the text, and each is
        // different, so a lost or swapped entry shows.
        c.paired[i].added = INT64_MAX - i;
    }
    c.paired_count = QIX_CALLEE_PAIRED_MAX;
    for (int i = 0; i < QIX_CALLEE_REVOKES_MAX; i++)
        c.revokes[i] = qix_revoke{UINT64_MAX - (uint64_t)i, INT64_MAX - i};
    c.revoke_count = QIX_CALLEE_REVOKES_MAX;
    for (int i = 0; i < QIX_CERT_BYTES; i++)
        c.cert[i] = (uint8_t)(i * 7);
    c.cert_len = QIX_CERT_BYTES;
    c.owner = UINT64_MAX;
    // Four is the highest count that stays, because the fifth failure turns it into a lock.
    c.fails = 4;
    c.locked_until = INT64_MAX;
    c.lock_secs = QIX_CALLEE_LOCK_MAX_S;
    ASSERT_EQ(qix_callee_save(&c), 0);

    qix_callee again;
    ASSERT_EQ(qix_callee_init(&again, path.c_str(), NUMBER, seed, DEFAULT_PW), 0);
    EXPECT_STREQ(again.password, c.password);
    ASSERT_EQ(again.paired_count, QIX_CALLEE_PAIRED_MAX);
    EXPECT_EQ(memcmp(again.paired, c.paired, sizeof c.paired), 0);
    ASSERT_EQ(again.revoke_count, QIX_CALLEE_REVOKES_MAX);
    EXPECT_EQ(memcmp(again.revokes, c.revokes, sizeof c.revokes), 0);
    ASSERT_EQ(again.cert_len, (uint64_t)QIX_CERT_BYTES);
    EXPECT_EQ(memcmp(again.cert, c.cert, QIX_CERT_BYTES), 0);
    EXPECT_EQ(again.owner, UINT64_MAX);
    EXPECT_EQ(again.fails, 4);
    EXPECT_EQ(again.locked_until, INT64_MAX);
    EXPECT_EQ(again.lock_secs, QIX_CALLEE_LOCK_MAX_S);
}

TEST_F(CalleeTest, CorruptOrOddFilesGiveDefaults)
{
    // 43 base64url characters carry 258 bits, enough for the 32 bytes of a key. "AAAA" makes only
    // 3 bytes and the last entry has no key at all, so one of the three entries remains.
    const std::string good = "\"" + std::string(43, 'A') + "\"";
    struct {
        const char *name;
        std::string text;
        int result;
        int paired;
        const char *password;
    } cases[] = {
        {"array", "[]", -1, 0, DEFAULT_PW},
        {"truncated", R"({"password":"x)", -1, 0, DEFAULT_PW},
        {"empty", "", -1, 0, DEFAULT_PW},
        {"empty password", R"({"password":""})", 0, 0, DEFAULT_PW},
        {"keys of the wrong size are skipped",
         R"({"password":"pw-from-file","paired":[{"pub":"AAAA","added":1},{"pub":)" + good +
             R"(,"added":2},{"added":3}]})",
         0, 1, "pw-from-file"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        LogCapture log;
        write_file(path, t.text);
        EXPECT_EQ(init(), t.result);
        EXPECT_EQ(c.paired_count, t.paired);
        EXPECT_STREQ(c.password, t.password);
        if (t.result < 0) {
            EXPECT_TRUE(log.has("state: " + path + " is corrupt, using defaults"));
        }
    }
}

// Wrong passwords: every fifth locks, for 900 s doubling up to a day; a good pairing resets the
// doubling but not a running lock.
TEST_F(CalleeTest, LockoutDoublesUpToADay)
{
    ASSERT_EQ(init(), 0);
    // 900 doubles six times to 57600. The next step would be 115200, which is cut to 86400, one
    // day, and stays there.
    const int64_t want[] = {900, 1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400};
    for (int64_t secs : want) {
        // The clock stands still throughout, so each later lock falls into the one before it:
        // failures count even while pairing is locked. It also makes the comparison with
        // server_now() exact.
        for (int i = 0; i < 4; i++)
            node.callee_ops.pair_failed(&node, node.callee);
        EXPECT_EQ(c.fails, 4);
        node.callee_ops.pair_failed(&node, node.callee);
        EXPECT_EQ(c.fails, 0);
        EXPECT_EQ(c.lock_secs, secs);
        EXPECT_EQ(node.callee_ops.locked(&node, node.callee), server_now() + secs);
    }
    auto reports = sent("lock_report");
    // One report goes out per lock, nine in all, and none for the failures in between.
    ASSERT_EQ(reports.size(), std::size(want));
    EXPECT_NE(reports.back().find("{\"locked_until\":" + std::to_string(server_now() + 86400) +
                                  "}"),
              std::string::npos);

    int64_t until = c.locked_until;
    auto k = key_of(9);
    ASSERT_EQ(node.callee_ops.paired(&node, k.data(), node.callee), 0);
    // The good pairing leaves the running lock as it was but forgets its length, so the next lock
    // is 900 s and not another day.
    EXPECT_EQ(c.locked_until, until);
    for (int i = 0; i < 5; i++)
        node.callee_ops.pair_failed(&node, node.callee);
    EXPECT_EQ(c.lock_secs, 900);
}

// The lock is written and compared in the platform's time: a local clock that runs behind does
// not shorten it.
TEST_F(CalleeTest, LockoutUsesThePlatformClock)
{
    ASSERT_EQ(init(), 0);
    // The offset is added to the local clock to get the platform's time. A lock written in local
    // time would have been over three hours ago by the platform's clock.
    node.clock_offset = 3 * 3600 * 1000; // this machine is three hours slow
    for (int i = 0; i < 5; i++)
        node.callee_ops.pair_failed(&node, node.callee);
    int64_t until = node.callee_ops.locked(&node, node.callee);
    EXPECT_EQ(until, server_now() + 900);
    EXPECT_GT(until, server_now()); // still locked as the call layer sees it
    int code;
    EXPECT_NE(cmd("show", {}, &code).find("pairing locked:   900 s left\n"), std::string::npos);
    // After exactly 900 s no time is left and the line is gone, so the lock does not include its
    // last second.
    clock.advance(900 * 1000);
    EXPECT_EQ(cmd("show", {}, &code).find("pairing locked"), std::string::npos);
}

TEST_F(CalleeTest, PairingKeepsKeysUpToTheLastSlot)
{
    ASSERT_EQ(init(), 0);
    auto k0 = key_of(0);
    EXPECT_EQ(node.callee_ops.authorized(&node, k0.data(), node.callee), 0);
    ASSERT_EQ(node.callee_ops.paired(&node, k0.data(), node.callee), 0);
    // Pairing a known key adds no second entry but still sends the list, which is why two syncs
    // are counted below.
    ASSERT_EQ(node.callee_ops.paired(&node, k0.data(), node.callee), 0); // once only
    EXPECT_EQ(c.paired_count, 1);
    EXPECT_EQ(node.callee_ops.authorized(&node, k0.data(), node.callee), 1);
    EXPECT_EQ(c.paired[0].added, qix_unix_ms() / 1000);

    // The paired list goes to the platform as 8-byte fingerprints.
    auto syncs = sent("paired_sync");
    ASSERT_EQ(syncs.size(), 2u);
    // The fingerprint is a 64-bit number sent as its eight bytes, lowest first. They make 11
    // base64url characters, which fit text with the terminator.
    uint8_t fp[8];
    uint64_t v = qix_fp(k0.data());
    for (int i = 0; i < 8; i++)
        fp[i] = (uint8_t)(v >> (8 * i));
    char text[16];
    qix_b64url_encode(fp, 8, text);
    EXPECT_NE(syncs[1].find(std::string("\"data\":{\"fps\":[\"") + text + "\"]}"),
              std::string::npos);

    // Filled up by another process.
    std::string full = R"({"password":"pw-12345","paired":[)";
    // The list includes key_of(0), so the caller paired above is still known once the file is
    // full.
    for (int i = 0; i < QIX_CALLEE_PAIRED_MAX; i++) {
        auto k = key_of(i);
        char pub[48];
        qix_b64url_encode(k.data(), 32, pub);
        full += std::string(i ? "," : "") + R"({"pub":")" + pub + R"(","added":1})";
    }
    write_file(path, full + "]}");
    // No restart is needed: the question itself makes the callee notice the new file and load it.
    EXPECT_EQ(node.callee_ops.authorized(&node, key_of(255).data(), node.callee), 1);
    EXPECT_EQ(c.paired_count, QIX_CALLEE_PAIRED_MAX);

    // Full: no pairing is offered, a late one is refused, a known key still re-pairs.
    LogCapture log;
    // A null password tells the call layer that pairing is not on offer.
    EXPECT_EQ(node.callee_ops.password(&node, node.callee), nullptr);
    EXPECT_TRUE(log.has("pairing refused: 256 callers are paired already"));
    auto extra = key_of(1000);
    size_t before = sent("paired_sync").size();
    EXPECT_EQ(node.callee_ops.paired(&node, extra.data(), node.callee), -1);
    EXPECT_EQ(node.callee_ops.authorized(&node, extra.data(), node.callee), 0);
    // The refusal also sends the list once more, so the platform learns that the late caller is
    // not in it.
    EXPECT_EQ(sent("paired_sync").size(), before + 1);
    EXPECT_EQ(node.callee_ops.paired(&node, k0.data(), node.callee), 0);

    // A freed slot offers pairing again, also across a restart.
    ASSERT_EQ(qix_callee_unpair_key(&c, k0.data()), 0);
    EXPECT_EQ(qix_callee_unpair_key(&c, k0.data()), -1);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(c.paired_count, QIX_CALLEE_PAIRED_MAX - 1);
    EXPECT_STREQ(node.callee_ops.password(&node, node.callee), "pw-12345");
}

TEST_F(CalleeTest, RevokesUpdateDropTheOldestAndClearTheOwner)
{
    ASSERT_EQ(init(), 0);
    // Fills the table with accounts 1 to 64 in order, so account n sits at index n - 1.
    for (int i = 1; i <= QIX_CALLEE_REVOKES_MAX; i++)
        node.callee_ops.revoke(&node, (uint64_t)i, i * 10, 0, node.callee);
    node.callee_ops.revoke(&node, 5, 999, 0, node.callee); // updated in place
    EXPECT_EQ(c.revoke_count, QIX_CALLEE_REVOKES_MAX);
    EXPECT_EQ(c.revokes[4].before, 999);
    // The table is full, so the entry at the front goes and the rest move down: account 2 is now
    // first and 1000 last.
    node.callee_ops.revoke(&node, 1000, 1, 0, node.callee); // the 65th drops account 1
    EXPECT_EQ(c.revoke_count, QIX_CALLEE_REVOKES_MAX);
    EXPECT_EQ(c.revokes[0].account, 2u);
    EXPECT_EQ(c.revokes[QIX_CALLEE_REVOKES_MAX - 1].account, 1000u);

    LogCapture log;
    c.owner = 77;
    // The owner is cleared only when the account matches and the owner flag is set. Here the flag
    // is set for another account, next the account matches without the flag, and the third call
    // has both.
    node.callee_ops.revoke(&node, 76, 1, 1, node.callee);
    EXPECT_EQ(c.owner, 77u);
    node.callee_ops.revoke(&node, 77, 1, 0, node.callee);
    EXPECT_EQ(c.owner, 77u);
    node.callee_ops.revoke(&node, 77, 1, 1, node.callee);
    EXPECT_EQ(c.owner, 0u);
    EXPECT_TRUE(log.has("revoked account 77 (owner)"));
    // The log line repeats the flag of the request. It says "(owner)" for account 76 although the
    // owner stayed.
    EXPECT_TRUE(log.has("revoked account 76 (owner)"));

    qix_callee again;
    ASSERT_EQ(qix_callee_init(&again, path.c_str(), NUMBER, seed, DEFAULT_PW), 0);
    EXPECT_EQ(again.revoke_count, QIX_CALLEE_REVOKES_MAX);
    // Account 1000 pushed out 1, 76 pushed out 2 and 77 pushed out 3, which leaves 4 at the front.
    // The second revoke of 77 only updated its entry.
    EXPECT_EQ(again.revokes[0].account, 4u);
}

// A console command in another process rewrites the file; the daemon's next answer reads it,
// and its own next write keeps that change.
TEST_F(CalleeTest, FileChangedBehindItsBack)
{
    ASSERT_EQ(init(), 0);
    auto mine = key_of(1);
    ASSERT_EQ(node.callee_ops.paired(&node, mine.data(), node.callee), 0);

    auto theirs = key_of(2);
    char pub[48];
    qix_b64url_encode(theirs.data(), 32, pub);
    write_file(path, std::string(R"({"password":"changed-outside","paired":[{"pub":")") + pub +
                         R"(","added":5}]})");
    EXPECT_STREQ(node.callee_ops.password(&node, node.callee), "changed-outside");
    EXPECT_EQ(node.callee_ops.authorized(&node, theirs.data(), node.callee), 1);
    // The file replaces what was in memory and is not merged with it: a key missing from the new
    // text is no longer paired.
    EXPECT_EQ(node.callee_ops.authorized(&node, mine.data(), node.callee), 0);

    write_file(path, R"({"password":"changed-again"})");
    // The failure has to load the changed file before it counts and saves. Writing straight from
    // memory would bring back the earlier password.
    node.callee_ops.pair_failed(&node, node.callee);
    std::string text = slurp(path);
    EXPECT_NE(text.find("\"password\":\"changed-again\""), std::string::npos);
    EXPECT_NE(text.find("\"fails\":1"), std::string::npos);

    // What the engine set is its own, not the file's: a reload keeps it.
    c.hosted_trust = 0;
    write_file(path, R"({"password":"changed-third"})");
    EXPECT_STREQ(node.callee_ops.password(&node, node.callee), "changed-third");
    EXPECT_EQ(c.hosted_trust, 0);

    // Removed behind its back: the defaults, as at a start without the file.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_STREQ(node.callee_ops.password(&node, node.callee), DEFAULT_PW);
}

// A file that cannot be read for the moment (no descriptor left) is neither taken for
// missing nor overwritten with defaults.
TEST_F(CalleeTest, UnreadableForNowKeepsWhatIsKnown)
{
    ASSERT_EQ(init(), 0);
    auto mine = key_of(1);
    ASSERT_EQ(node.callee_ops.paired(&node, mine.data(), node.callee), 0);
    write_file(path, R"({"password":"set-elsewhere"})");

    LogCapture log;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup() returns the lowest free descriptor number. With the limit set to that number no
    // further file can be opened: if 0 to 6 are in use, next is 7, and a limit of 7 allows only
    // numbers up to 6.
    int next = dup(0);
    ASSERT_GE(next, 0);
    close(next);
    struct rlimit tight = old;
    tight.rlim_cur = (rlim_t)next;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The result is only stored here and checked once the limit is back. A failed ASSERT would
    // return and leave the whole process without descriptors.
    int authorized = node.callee_ops.authorized(&node, mine.data(), node.callee);
    node.callee_ops.pair_failed(&node, node.callee);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

    // The caller was paired before and is still let in from memory, although the file on disk no
    // longer lists it.
    EXPECT_EQ(authorized, 1);
    EXPECT_TRUE(log.has("state: cannot read " + path));
    // The failed attempt must not be saved now. The file holds a password this process has not
    // seen, and a write would erase it.
    EXPECT_EQ(slurp(path), R"({"password":"set-elsewhere"})");
    EXPECT_STREQ(node.callee_ops.password(&node, node.callee), "set-elsewhere");
}

TEST_F(CalleeTest, Show)
{
    ASSERT_EQ(init(), 0);
    auto k = key_of(3);
    ASSERT_EQ(node.callee_ops.paired(&node, k.data(), node.callee), 0);
    int code;
    std::string text = cmd("show", {}, &code);
    EXPECT_EQ(code, 0);
    char b64[48], fp[20], when[32];
    qix_b64url_encode(k.data(), 32, b64);
    // "show" prints the fingerprint as 16 hexadecimal digits, where the sync message carries it as
    // base64url bytes.
    snprintf(fp, sizeof fp, "%016llx", (unsigned long long)qix_fp(k.data()));
    time_t t = (time_t)c.paired[0].added;
    struct tm tm;
    // The pairing time is shown in local time, so the expected text is built with the same time
    // zone.
    localtime_r(&t, &tm);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    EXPECT_EQ(text, std::string("number:           123 456 786\n"
                                "current password: default-pw-1\n"
                                "default password: default-pw-1\n"
                                "owner account:    none\n"
                                "paired callers:   1\n"
                                "   1  ") +
                        fp + "  " + when + "  " + b64 + "\n");
    c.owner = 99;
    ASSERT_EQ(qix_callee_password_set(&c, "other-pass"), 0);
    text = cmd("show", {}, &code);
    EXPECT_NE(text.find("current password: other-pass (changed)\n"), std::string::npos);
    EXPECT_NE(text.find("owner account:    99\n"), std::string::npos);
}

// The rows run in order on one state, and the last two columns give that state after the row. Code
// 2 is wrong usage, 1 a refusal and -2 a word this command set does not know. A failed row must
// leave password and callers as the row before left them.
TEST_F(CalleeTest, Commands)
{
    ASSERT_EQ(init(), 0);
    auto add = [&](int n) {
        for (int i = 0; i < n; i++) {
            auto k = key_of(100 + i);
            ASSERT_EQ(node.callee_ops.paired(&node, k.data(), node.callee), 0);
        }
    };
    add(3);
    // The last of several password arguments wins: "--reset new-pass-2" sets the new one,
    // "new-pass-3 --reset" goes back to the default. Byte ff does not occur in UTF-8, and c3 needs
    // a continuation byte where a "w" follows. "2x" is refused as a whole and not read as 2.
    struct {
        const char *word;
        std::vector<const char *> args;
        int code;
        const char *out;
        const char *password; // afterwards
        int paired;
    } cases[] = {
        {"passwd", {}, 2, "passwd NEW | --reset [--clear]\n", DEFAULT_PW, 3},
        {"passwd", {"--clear"}, 2, "passwd NEW | --reset [--clear]\n", DEFAULT_PW, 3},
        {"passwd", {"short"}, 1, "the password needs at least 8 characters\n", DEFAULT_PW, 3},
        {"passwd", {"new-pass-1"}, 0, "password changed\n", "new-pass-1", 3},
        {"passwd", {"--reset", "new-pass-2"}, 0, "password changed\n", "new-pass-2", 3},
        {"passwd", {"new-pass-3", "--reset"}, 0, "password reset to the default\n", DEFAULT_PW, 3},
        {"passwd", {"pass\xffword"}, 1, "the password must be UTF-8 text\n", DEFAULT_PW, 3},
        {"passwd", {"pass\xc3word"}, 1, "the password must be UTF-8 text\n", DEFAULT_PW, 3},
        {"unpair", {}, 2, "unpair N | all\n", DEFAULT_PW, 3},
        {"unpair", {"0"}, 1, "no such entry\n", DEFAULT_PW, 3},
        {"unpair", {"4"}, 1, "no such entry\n", DEFAULT_PW, 3},
        {"unpair", {"2x"}, 1, "no such entry\n", DEFAULT_PW, 3},
        {"unpair", {"2"}, 0, "removed\n", DEFAULT_PW, 2},
        {"passwd", {"--reset", "--clear"}, 0,
         "password reset to the default, all paired callers removed\n", DEFAULT_PW, 0},
        {"unpair", {"all"}, 0, "removed\n", DEFAULT_PW, 0},
        {"pair", {}, -2, "", DEFAULT_PW, 0},
    };
    for (const auto &t : cases) {
        int code;
        std::string out = cmd(t.word, t.args, &code);
        std::string what = std::string(t.word) + " " + (t.args.empty() ? "" : t.args[0]);
        EXPECT_EQ(code, t.code) << what;
        EXPECT_EQ(out, t.out) << what;
        EXPECT_STREQ(c.password, t.password) << what;
        EXPECT_EQ(c.paired_count, t.paired) << what;
        // Only the row that removes entry 2 leaves two callers. Entries count from 1, so of the
        // keys 100, 101 and 102 the middle one is gone.
        if (t.paired == 2) {
            EXPECT_EQ(c.paired[0].key[0], 100); // the later entries moved up
            EXPECT_EQ(c.paired[1].key[0], 102);
        }
    }

    // A new password ends the lockout.
    for (int i = 0; i < 5; i++)
        node.callee_ops.pair_failed(&node, node.callee);
    int code;
    cmd("passwd", {"new-pass-4"}, &code);
    EXPECT_EQ(c.locked_until, 0);
    EXPECT_EQ(c.lock_secs, 0);
    EXPECT_EQ(qix_callee_password_set(&c, "short"), -1);
    // The longest password is 127 bytes. One of 128 is refused with -1 and not shortened, and the
    // old one stays.
    EXPECT_EQ(qix_callee_password_set(&c, std::string(128, 'p').c_str()), -1);
    EXPECT_EQ(qix_callee_password_set(&c, std::string(127, 'p').c_str()), 0);
    // ed a0 80 has the form of a three-byte character but stands for U+D800, half of a surrogate
    // pair, which UTF-8 does not allow.
    EXPECT_EQ(qix_callee_password_set(&c, "pass\xed\xa0\x80word"), -1); // a surrogate
    EXPECT_STREQ(c.password, std::string(127, 'p').c_str());

    // Text beyond ASCII is kept as it is and still matches after a reload.
    ASSERT_EQ(qix_callee_password_set(&c, "p\xc3\xa4ssw\xc3\xb6rd-\xe2\x82\xac"), 0);
    qix_callee again;
    ASSERT_EQ(qix_callee_init(&again, path.c_str(), NUMBER, seed, DEFAULT_PW), 0);
    EXPECT_STREQ(again.password, "p\xc3\xa4ssw\xc3\xb6rd-\xe2\x82\xac");
}

TEST_F(CalleeTest, OwnerResetIsToldAtTheNextLogin)
{
    ASSERT_EQ(init(), 0);
    c.owner = 5;
    int code;
    EXPECT_EQ(cmd("owner-reset", {}, &code),
              "owner forgotten; the platform is told at the next login\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(c.owner, 0u);

    // Without a link the reset stays pending.
    node.sig = nullptr;
    qix_callee_on_login(&c);
    EXPECT_EQ(c.owner_reset_pending, 1);
    node.sig = chan.ch();
    qix_callee_on_login(&c);
    EXPECT_EQ(c.owner_reset_pending, 0);
    // Counts of one show that the attempt without a link sent nothing. The login below repeats the
    // other reports but not this one, as the flag is cleared.
    EXPECT_EQ(sent("owner_reset").size(), 1u);
    EXPECT_EQ(sent("paired_sync").size(), 1u);
    EXPECT_EQ(sent("lock_report").size(), 1u);
    qix_callee_on_login(&c);
    EXPECT_EQ(sent("owner_reset").size(), 1u);

    // The cleared flag was saved too, so a restart does not tell the platform a second time.
    qix_callee again;
    ASSERT_EQ(qix_callee_init(&again, path.c_str(), NUMBER, seed, DEFAULT_PW), 0);
    EXPECT_EQ(again.owner_reset_pending, 0);
}

TEST_F(CalleeTest, SaveFailureIsReportedAndTheChangeKept)
{
    // The directory does not exist. Loading sees just a missing file and succeeds, and only the
    // later saves fail.
    path = dir.file("missing/state.json");
    ASSERT_EQ(init(), 0);
    LogCapture log;
    int code;
    std::string out = cmd("passwd", {"new-pass-9"}, &code);
    EXPECT_EQ(code, 1);
    // rfind() with position 0 tests for a prefix. What follows the colon is the system's reason
    // and is left open.
    EXPECT_EQ(out.rfind("cannot write " + path + ": ", 0), 0u);
    EXPECT_TRUE(log.has("state: cannot write " + path));
    EXPECT_STREQ(c.password, "new-pass-9");
    // -2 means that the change was made in memory but could not be saved, unlike -1 for a refused
    // value. The other two calls report the same, although no caller is paired and no owner is
    // set.
    EXPECT_EQ(qix_callee_password_set(&c, "new-pass-10"), -2);
    EXPECT_EQ(qix_callee_unpair_key(&c, nullptr), -2);
    EXPECT_EQ(qix_callee_owner_reset(&c), -2);
}

// A path too long to keep is refused whole, never cut to name some other file.
TEST_F(CalleeTest, APathTooLongIsRefusedNotCut)
{
    // Cut to its first 1023 bytes it would still name a file here: slashes may repeat.
    std::string base = dir.file("");
    // "state.json" has 10 characters, so the slashes fill the path up to exactly
    // QIX_CALLEE_PATH_MAX. The ".new" added below makes it four too long, and only those four
    // would be cut.
    std::string cut = base + std::string(QIX_CALLEE_PATH_MAX - base.size() - 10, '/') + "state.json";
    ASSERT_EQ(cut.size(), QIX_CALLEE_PATH_MAX);
    path = cut + ".new";
    LogCapture log;
    EXPECT_EQ(init(), -1);
    EXPECT_TRUE(log.has("is too long"));
    EXPECT_STREQ(node.callee_ops.password(&node, node.callee), DEFAULT_PW);
    // No path was kept, so saving fails as well. The stat() below confirms that no state.json
    // appeared under the shortened name.
    EXPECT_EQ(qix_callee_password_set(&c, "new-pass-11"), -2);
    struct stat st;
    EXPECT_NE(stat(dir.file("state.json").c_str(), &st), 0);
}

// ---- grants and the owner binding ---------------------------------------------------------

class CalleeCertTest : public CalleeTest {
  protected:
    void SetUp() override
    {
        CalleeTest::SetUp();
        uint8_t s[32];
        memset(s, 1, 32);
        qix_mint_keypair(root_pk, root_sk, s);
        memset(s, 2, 32);
        qix_mint_keypair(issuer_pk, issuer_sk, s);
        memcpy(node.cfg.root[0], root_pk, 32);
        node.cfg.root_count = 1;
        // Uses the seed that init() also passes to the callee, so the certificate names the keys
        // the callee really has.
        qix_identity_from_seed(&dev, seed);
        now = (uint32_t)(qix_unix_ms() / 1000);
        ASSERT_EQ(init(), 0);
        issue_cert(QIX_MASK_GRANT | (1u << QIX_ROLE_DEVICE));
        for (int i = 0; i < 32; i++)
            caller[i] = (uint8_t)(0xc0 + i);
    }
    void TearDown() override
    {
        qix_identity_wipe(&dev);
        CalleeTest::TearDown();
    }
    // Replaces the node's certificate chain. mask is what the issuer may sign, and a test calls
    // this again with fewer rights. The generation of 3 comes back in the binding reply.
    void issue_cert(uint16_t mask)
    {
        qix_mint_cert_opts iss = {};
        iss.role = QIX_ROLE_ISSUER;
        iss.not_before = now - 1000;
        iss.not_after = now + 100000;
        iss.role_mask = mask;
        memcpy(iss.pub1, issuer_pk, 32);
        qix_mint_cert_opts sub = {};
        sub.role = QIX_ROLE_DEVICE;
        sub.subject_b = NUMBER;
        sub.not_before = now - 1000;
        sub.not_after = now + 100000;
        sub.key_gen = 3;
        memcpy(sub.pub1, dev.sign_pk, 32);
        memcpy(sub.pub2, dev.dh_pk, 32);
        int n = qix_mint_chain(node.dev_cert, sizeof node.dev_cert, &iss, root_sk, &sub, issuer_sk);
        ASSERT_GT(n, 0);
        node.dev_cert_len = (uint64_t)n;
    }
    // nb and na are seconds relative to now. The grant is made out to whatever caller holds at
    // this moment, so a test can change caller before or after. If minting fails, the result is
    // empty.
    std::vector<uint8_t> grant(uint8_t kind, int64_t nb, int64_t na, uint64_t device = NUMBER,
                               uint64_t subject = 555)
    {
        qix_mint_grant_opts g = {};
        g.kind = kind;
        g.device = device;
        memcpy(g.grantee, caller, 32);
        g.subject = subject;
        g.not_before = (uint32_t)(now + nb);
        g.not_after = (uint32_t)(now + na);
        std::vector<uint8_t> out(512);
        int n = qix_mint_grant(out.data(), out.size(), &g, issuer_sk);
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }
    // Presents the grant as coming from the current caller. The account stays 0 unless the check
    // fills it in.
    int check(const std::vector<uint8_t> &g, uint64_t *account = nullptr)
    {
        uint64_t acc = 0;
        qix_grant rec;
        int r = node.callee_ops.grant_check(&node, g.data(), g.size(), caller, &acc, &rec,
                                            node.callee);
        if (account)
            *account = acc;
        return r;
    }

    uint8_t root_pk[32], root_sk[64], issuer_pk[32], issuer_sk[64], caller[32];
    qix_identity dev;
    uint32_t now = 0;
};

TEST_F(CalleeCertTest, GrantWindowKindDeviceAndKey)
{
    uint64_t account = 0;
    EXPECT_EQ(check(grant(1, -10, 3600), &account), 0);
    EXPECT_EQ(account, 555u);
    // Each end of the window has 300 s of leeway, the last second included: 300 passes and 301
    // does not, on both sides. Kinds 1 and 2 are accepted and 3 is not.
    struct {
        const char *name;
        std::vector<uint8_t> g;
        int result;
    } cases[] = {
        {"hosted kind", grant(2, -10, 3600), 0},
        {"other kind", grant(3, -10, 3600), -1},
        {"starts in 300 s", grant(1, 300, 3600), 0},
        {"starts in 301 s", grant(1, 301, 3600), -1},
        {"ended 300 s ago", grant(1, -7200, -300), 0},
        {"ended 301 s ago", grant(1, -7200, -301), -1},
        {"another device", grant(1, -10, 3600, NUMBER + 1), -1},
        {"empty", {}, -1},
    };
    for (const auto &t : cases)
        EXPECT_EQ(check(t.g), t.result) << t.name;

    auto g = grant(1, -10, 3600);
    g[40] ^= 1; // a signed byte
    EXPECT_EQ(check(g), -1);
    caller[0] ^= 1; // another caller
    // caller is changed for now, and a grant made out to the changed key passes. After it is
    // changed back, the same grant is refused: it is bound to the key in it.
    EXPECT_EQ(check(grant(1, -10, 3600)), 0);
    auto for_first = grant(1, -10, 3600);
    caller[0] ^= 1;
    EXPECT_EQ(check(for_first), -1);
}

TEST_F(CalleeCertTest, GrantRefusals)
{
    auto g = grant(1, -10, 3600);
    // A revoke naming the grant's own issue time lets it pass; one second later does not.
    node.callee_ops.revoke(&node, 555, now - 10, 0, node.callee);
    EXPECT_EQ(check(g), 0);
    // The grant starts at now - 10. A revoke refuses grants that start before its own time, so now
    // - 10 still passes and now - 9 does not.
    node.callee_ops.revoke(&node, 555, now - 9, 0, node.callee);
    EXPECT_EQ(check(g), -1);
    // A time of 0 refuses nothing, which lifts the revoke. Otherwise the checks below would fail
    // because of it and prove nothing.
    node.callee_ops.revoke(&node, 555, 0, 0, node.callee);

    // The time is the platform's: an hour ahead of this machine here.
    auto ahead = grant(1, 3600 - 10, 7200);
    EXPECT_EQ(check(ahead), -1);
    node.clock_offset = 3600 * 1000;
    EXPECT_EQ(check(ahead), 0);
    node.clock_offset = 0;

    c.grants_accepted = 0;
    EXPECT_EQ(check(g), -1);
    c.grants_accepted = 1;
    issue_cert(1u << QIX_ROLE_DEVICE); // an issuer that may not sign grants
    EXPECT_EQ(check(g), -1);
    // Without a certificate there is no issuer to hold the grant against, so it is refused.
    node.dev_cert_len = 0;
    EXPECT_EQ(check(g), -1);
}

struct Replies {
    std::vector<std::string> got; // "type status error data"
    int auth = 1;
};
// The call operations get no user argument, so the fakes reach the current test's record through
// this pointer. It is set in SetUp() and cleared in TearDown().
Replies *g_replies;

int fake_auth(qix_call *) { return g_replies->auth; }
int fake_reply(qix_call *, const char *type, const qix_json_doc *, const char *status,
               const char *error, const char *data)
{
    // A missing error or data text is written as "-", so each reply is a line of four parts that a
    // test can compare whole.
    g_replies->got.push_back(std::string(type) + " " + status + " " + (error ? error : "-") + " " +
                             (data ? data : "-"));
    return 0;
}

// Control requests arrive through a stand-in call layer that records the replies.
class CalleeBindTest : public CalleeCertTest {
  protected:
    void SetUp() override
    {
        CalleeCertTest::SetUp();
        g_replies = &r;
        qix_node_call_ops ops = {};
        ops.call_auth = fake_auth;
        ops.ctl_reply = fake_reply;
        qix_node_set_call_ops(&node, &ops);
        memset(op_id, 7, 16);
        memset(challenge, 8, 16);
    }
    void TearDown() override
    {
        g_replies = nullptr;
        CalleeCertTest::TearDown();
    }
    void request(const std::string &data, const char *type = "bind_approve")
    {
        Msg m(std::string(R"({"v":1,"type":")") + type + R"(","id":"c1","data":)" + data + "}");
        ASSERT_TRUE(m.ok);
        // The call is null because neither fake looks at it. Each request is handled within this
        // line, so its reply is the last entry of r.got when it returns.
        node.callee_ops.control(&node, nullptr, &m.doc, node.callee);
    }
    // The account goes in as a JSON string, which lets a test pass an empty or malformed one. Both
    // ids are 16 bytes, 22 characters in base64url.
    std::string bind_data(const char *account, int64_t expires)
    {
        char op_b64[32], ch_b64[32];
        qix_b64url_encode(op_id, 16, op_b64);
        qix_b64url_encode(challenge, 16, ch_b64);
        return std::string(R"({"account_id":")") + account + R"(","operation_id":")" + op_b64 +
               R"(","challenge":")" + ch_b64 + R"(","expires":)" + std::to_string(expires) + "}";
    }

    Replies r;
    uint8_t op_id[16], challenge[16];
};

TEST_F(CalleeBindTest, Refusals)
{
    const std::string good = bind_data("4242", 1900000000);
    // Only auth values 1 and 2 may bind, while 3 and 4 are turned away even with good data. The
    // short ids decode to 3 bytes where 16 are needed.
    struct {
        const char *name;
        int auth;
        std::string data;
        const char *type;
        const char *reply;
    } cases[] = {
        {"a grant's call", 3, good, "bind_approve", "bind_approve error forbidden -"},
        {"a direct call", 4, good, "bind_approve", "bind_approve error forbidden -"},
        {"short ids", 1,
         R"({"account_id":"4242","operation_id":"AAAA","challenge":"AAAA","expires":1})",
         "bind_approve", "bind_approve error bad_request -"},
        {"empty account", 1, bind_data("", 1), "bind_approve", "bind_approve error bad_request -"},
        {"account not a number", 1, bind_data("42x", 1), "bind_approve",
         "bind_approve error bad_request -"},
        {"no expiry", 1, R"({"account_id":"1"})", "bind_approve", "bind_approve error bad_request -"},
        {"another type", 1, "{}", "resources_please", "resources_please error unsupported_type -"},
    };
    for (const auto &t : cases) {
        r.auth = t.auth;
        request(t.data, t.type);
        EXPECT_EQ(r.got.back(), t.reply) << t.name;
    }
    // A certificate chain that does not lead to the roots.
    r.auth = 1;
    // This data is in good order and comes with a permitted auth value, so changing the trusted
    // root is the only cause for the refusal.
    node.cfg.root[0][0] ^= 1;
    request(good);
    EXPECT_EQ(r.got.back(), "bind_approve error bad_request -");
    // Each request got exactly one reply, and none of the refused ones left a binding waiting to
    // be committed.
    EXPECT_EQ(r.got.size(), std::size(cases) + 1);
    EXPECT_EQ(c.bind.until, 0);
}

TEST_F(CalleeBindTest, ApprovedThenCommitted)
{
    LogCapture log;
    r.auth = 2;
    request(bind_data("4242", 1900000000));
    // Refers into r.got, and a further request may move its elements. Use it only before the next
    // call of request().
    const std::string &ok = r.got.back();
    ASSERT_EQ(ok.rfind("bind_approve ok - {\"proof\":\"", 0), 0u) << ok;
    EXPECT_TRUE(log.has("bind requested for account 4242"));
    Msg reply(ok.substr(ok.find('{')));
    ASSERT_TRUE(reply.ok);
    uint8_t proof[64];
    ASSERT_EQ(qix_json_get_b64(&reply.doc, 0, "proof", proof, sizeof proof), 64);
    int64_t key_gen = 0;
    ASSERT_EQ(qix_json_get_int(&reply.doc, 0, "key_gen", 0, 100, &key_gen), 0);
    EXPECT_EQ(key_gen, 3);
    // The proof is checked against the device's key with the number, generation, account,
    // operation, challenge and expiry of this request, so it cannot stand for another binding.
    EXPECT_EQ(qix_mint_bind_check(proof, dev.sign_pk, NUMBER, 3, 4242, op_id, challenge,
                                  1900000000),
              0);

    // The platform commits it: only the same account and operation, within 600 s.
    uint8_t other_op[16];
    memset(other_op, 9, 16);
    // Neither a wrong operation nor a wrong account is accepted, and neither uses up the approval:
    // the matching commit below still works.
    node.callee_ops.bind_committed(&node, 4242, other_op, node.callee);
    node.callee_ops.bind_committed(&node, 4243, op_id, node.callee);
    EXPECT_EQ(c.owner, 0u);
    // One second before the 600 s end. BindingRunsOut shows that at exactly 600 s it is too late.
    clock.advance(599 * 1000);
    node.callee_ops.bind_committed(&node, 4242, op_id, node.callee);
    EXPECT_EQ(c.owner, 4242u);
    EXPECT_TRUE(log.has("owner is now account 4242"));
    EXPECT_EQ(c.bind.until, 0);

    // With an owner, another binding conflicts.
    request(bind_data("7", 1900000000));
    EXPECT_EQ(r.got.back(), "bind_approve error conflict -");
}

TEST_F(CalleeBindTest, BindingRunsOut)
{
    // An expiry of 5 is long past by the clock, yet the request is approved: it goes into the
    // proof for the platform to judge. The device's own limit is the 600 s that pass below.
    request(bind_data("9", 5));
    ASSERT_EQ(r.got.back().rfind("bind_approve ok", 0), 0u);
    clock.advance(600 * 1000);
    node.callee_ops.bind_committed(&node, 9, op_id, node.callee);
    EXPECT_EQ(c.owner, 0u);
}

TEST_F(CalleeCertTest, CertificateTravelsBetweenNodeAndState)
{
    // A certificate issued at login is kept in the state file and given back to the next node.
    node.cert_hook.fn(&node, node.cert_hook.arg);
    uint64_t len = node.dev_cert_len;
    ASSERT_EQ(c.cert_len, len);

    qix_node other;
    qix_node_cfg cfg = nodetest::platform_cfg(false);
    ASSERT_EQ(qix_node_init(&other, loop, &cfg, nullptr, nullptr, nullptr), 0);
    qix_callee again;
    ASSERT_EQ(qix_callee_init(&again, path.c_str(), NUMBER, seed, DEFAULT_PW), 0);
    // Attaching is what hands the stored certificate to the node: other had none of its own and
    // now has the same bytes.
    qix_callee_attach(&again, &other);
    EXPECT_EQ(other.dev_cert_len, len);
    EXPECT_EQ(memcmp(other.dev_cert, node.dev_cert, (size_t)len), 0);
    // This node shares the fixture's loop, so it must be stopped before TearDown() frees that.
    qix_node_stop(&other);
}

} // namespace

} // namespace callee_test
