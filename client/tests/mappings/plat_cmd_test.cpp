// The platform console commands' refusals before anything is sent: usage errors of "mapping" and
// "bind", each naming what is wrong (ids of 1 to 19 digits, log limits, public targets), bad values named (allow lists, the
// public port, times that are not ahead), and the checks that follow them.
#include <gtest/gtest.h>

#include "../platform-features/pf_fixture.h"
#include "cli.h"
#include "console.h"
#include "mappings.h"

namespace plat_cmd_test {

namespace {

// The complete usage text, compared byte for byte, so a changed word, blank or closing newline in
// the command's own help has to be changed here too. It is expected only after an unknown
// subcommand.
const char kUsage[] =
    "qix mapping ls | add NUMBER [BIND:]PORT:HOST:HOSTPORT [--on node:N|client:ID] [--disabled] | "
    "add NUMBER HOST:HOSTPORT --public [--port PORT] [--allow CIDR,...] [--scheme http|https] "
    "[--for 8h|3d|1w|... | --until 'YYYY-MM-DD HH:MM' | --forever] [--disabled] | expire ID "
    "8h|3d|1w|'YYYY-MM-DD HH:MM'|never | allow ID CIDR,...|any | del ID | enable ID | disable ID | "
    "log [ID] [-n N]\n";

// An engine with the three console modules that stays off the platform until a test logs it in, so
// a command can get no further than its own argument checks and the connection check.
class PlatCmd : public pftest::PlatformEngine {
  protected:
    // A fatal failure in here makes gtest skip the test body, so the tests may use e without
    // testing it for null.
    void SetUp() override
    {
        // This override replaces the base fixture's set-up, which runs only because it is called
        // here.
        PlatformEngine::SetUp();
        // The modules are registered before the engine is made, in the same order as in
        // MapEngine::start.
        qix_register_module(&qix_mod_cli);
        qix_register_module(&qix_mod_mappings);
        qix_register_module(&qix_mod_console);
        // No login follows, unlike in MapEngine::start: the refusals must come without a platform
        // connection.
        e = make(QIX_ROLE_DAEMON);
        ASSERT_NE(e, nullptr) << err;
    }
    // Runs one command and returns its exit code, leaving its text in out. Unlike MapEngine::cmd
    // it never pumps the loop, so it suits only commands that answer before qix_command returns; r
    // lives on this stack frame and must not be needed later.
    int cmd(std::vector<const char *> words)
    {
        pftest::Reply r;
        // The 0 expected here means that the engine took the command; the command's own exit code
        // arrives in r.status.
        EXPECT_EQ(qix_command(e, (int)words.size(), words.data(), pftest::Reply::done, &r), 0);
        // Exactly one reply, already here: a command that went on to wait for the platform would
        // show 0 calls and fail.
        EXPECT_EQ(r.calls, 1);
        out = r.text;
        return r.status;
    }
    qix_engine *e = nullptr;
    // Overwritten by each cmd(), so compare it before running the next command.
    std::string out;
};

TEST_F(PlatCmd, UsageErrorsComeFirstAndSendNothing)
{
    // Rows sit just past a limit where there is one: 20 digits for an id of at most 19, 0 and 1001
    // for a count of 1 to 1000. Where two options exclude each other, the message names them in
    // the order typed: --forever before --until gives "--forever and --until".
    struct Case {
        std::vector<const char *> words;
        std::string said; // the line that names what is wrong
    } usage[] = {
        {{"mapping", "frob"}, std::string("mapping frob: not a mapping command\n") + kUsage},
        {{"mapping", "del"}, "mapping del: which mapping? Its id (mapping ls)\n"},
        {{"mapping", "del", "12345678901234567890"}, // 20 digits
         "mapping del 12345678901234567890: not a mapping id (its number in mapping ls)\n"},
        {{"mapping", "enable", "12a"}, "mapping enable 12a: not a mapping id (its number in mapping ls)\n"},
        {{"mapping", "allow", "7"}, "mapping allow: give CIDR,... or any\n"},
        {{"mapping", "expire", "7", "soon"},
         "mapping expire soon: not a time (a count above 0 of h, d or w as in 8h, 3d, 1w; or "
         "'YYYY-MM-DD HH:MM'; or never)\n"},
        {{"mapping", "expire", "7", "8h", "x"}, "mapping expire: x: one word too many (quote a time with a blank)\n"},
        {{"mapping", "log", "-n", "0"}, "mapping log -n 0: N is a number from 1 to 1000\n"},
        {{"mapping", "log", "-n", "1001"}, "mapping log -n 1001: N is a number from 1 to 1000\n"},
        {{"mapping", "log", "1", "2"}, "mapping log: 2: one word too many\n"},
        {{"mapping", "log", "-n"}, "mapping log -n : N is a number from 1 to 1000\n"},
        {{"mapping", "add", "123456786", "8080:127.0.0.1:80", "--public"}, // a public target is HOST:PORT
         "mapping add 8080:127.0.0.1:80 --public: the target is HOST:HOSTPORT (HOSTPORT 1 to 65535)\n"},
        {{"mapping", "add", "123456786", "127.0.0.1:80"}, // a local one is not
         "mapping add 127.0.0.1:80: [BIND:]PORT:HOST:HOSTPORT, ports 1 to 65535\n"},
        {{"mapping", "add", "123456789", "8080:127.0.0.1:80"}, // no valid number
         "mapping add 123456789: not a device number (9 digits with a check digit)\n"},
        {{"mapping", "add", "123456786", "8080:127.0.0.1:80", "--for", "8h"},
         "mapping add: --for is for a public mapping (--public)\n"},
        {{"mapping", "add", "123456786", "8080:127.0.0.1:80", "--on", "node7"},
         "--on node7: node:NUMBER or client:ID\n"},
        {{"mapping", "add", "123456786", "127.0.0.1:80", "--public", "--scheme", "ftp"},
         "--scheme ftp: http or https\n"},
        {{"mapping", "add", "123456786", "127.0.0.1:80", "--public", "--port"},
         "mapping add: --port needs a value\n"},
        {{"mapping", "add", "123456786", "127.0.0.1:80", "--public", "--for", "8h", "--forever"},
         "mapping add: --for and --forever: give one of --for, --until and --forever\n"},
        {{"mapping", "add", "123456786", "127.0.0.1:80", "--public", "--forever", "--until", "2999-01-01 00:00"},
         "mapping add: --forever and --until: give one of --for, --until and --forever\n"},
    };
    // The whole text is compared, not a part of it, so a row also fails if the command prints the
    // usage after a message that should stand alone.
    for (const Case &c : usage) {
        EXPECT_EQ(cmd(c.words), 2) << c.said;
        EXPECT_EQ(out, c.said);
    }
    EXPECT_EQ(cmd({"bind"}), 2);
    EXPECT_EQ(out, "bind: which device? Give its number\n");
    // Nine digits, so the length is right and only the check digit is wrong; 123456786, used in
    // the rows above, passes.
    EXPECT_EQ(cmd({"bind", "123456789"}), 2);
    EXPECT_EQ(out, "bind 123456789: not a device number (9 digits with a check digit)\n");
    // Checked once after all the rows, since a request sent by any of them would still be the last
    // one of its type.
    EXPECT_EQ(tb_platform_last_request(platform, "mapping_create"), "");
}

// A bad value is named, exit 2, and nothing is sent: an allow list the executor could not use
// would take a working public port down, an empty one would let everybody in.
TEST_F(PlatCmd, BadValuesAreNamedAndSendNothing)
{
    // 17 entries, one more than an allow list may hold. The text is also longer than 40
    // characters, so the refusal quotes its first 40 and "...".
    const std::string many = "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,"
                             "1.1.1.9,1.1.1.10,1.1.1.11,1.1.1.12,1.1.1.13,1.1.1.14,1.1.1.15,1.1.1.16,1.1.1.17";
    // Two characters over the limit of 47, so the refusal is about length and quotes the entry in
    // full.
    const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128"; // 49 characters
    std::string hundred; // past the length of one word of the control interface too
    for (int i = 1; i <= 100; i++)
        hundred += (i > 1 ? ",10.1.1." : "10.1.1.") + std::to_string(i);
    // The words are bare pointers, some into longest, many and hundred, so those strings must
    // outlive the table and stay unchanged once it is built.
    struct Case {
        std::vector<const char *> words;
        std::string said;
    };
    // A complete public mapping without options; with one option added by a row, a refusal can
    // only be about that option.
    const char *pub[] = {"mapping", "add", "123456786", "127.0.0.1:80", "--public"};
    // Returns a new vector each time, so no row's options leak into the next.
    auto add = [&](std::vector<const char *> more) {
        std::vector<const char *> w(std::begin(pub), std::end(pub));
        w.insert(w.end(), more.begin(), more.end());
        return w;
    };
    // Begins with a blank because each row supplies the value and its colon. The rows wrap their
    // part in std::string, as two plain character pointers cannot be joined with +.
    const char *net = " not an address or network (203.0.113.7, 203.0.113.0/24, 2001:db8::/32)\n";
    const Case cases[] = {
        {{"mapping", "allow", "1", "10.0.0.0/33"}, std::string("10.0.0.0/33:") + net},
        {{"mapping", "allow", "1", "10.0.0.0/8,::1/129"}, std::string("::1/129:") + net},
        {{"mapping", "allow", "1", "lan"}, std::string("lan:") + net},
        {{"mapping", "allow", "1", "*"}, std::string("*:") + net},
        {{"mapping", "allow", "1", longest.c_str()}, longest + ": longer than 47 characters\n"},
        {{"mapping", "allow", "1", ","}, ",: no address or network (any lets everybody in)\n"},
        {{"mapping", "allow", "1", many.c_str()}, many.substr(0, 40) + "...: 17 addresses or networks, at most 16\n"},
        {{"mapping", "allow", "1", hundred.c_str()}, hundred.substr(0, 40) + "...: 100 addresses or networks, at most 16\n"},
        {{"mapping", "allow", "1", "1.2.3.4:80"}, "1.2.3.4:80: an allow list names addresses and networks, no port\n"},
        {{"mapping", "allow", "1", "10.0.0.0/8,[::1]:443"}, "[::1]:443: an allow list names addresses and networks, no port\n"},
        {{"mapping", "allow", "1", "203.0.113.0/24:1-1024"},
         "203.0.113.0/24:1-1024: an allow list names addresses and networks, no port\n"},
        {{"mapping", "allow", "1", "[::ffff:1.2.3.4]"}, "[::ffff:1.2.3.4]: an IPv4-mapped address: write it as IPv4 (203.0.113.7)\n"},
        {{"mapping", "allow", "1", "1.2.3.4/08"}, "1.2.3.4/08: a number with a leading zero\n"},
        {{"mapping", "allow", "1", "01.2.3.4/8"}, "01.2.3.4/8: a number with a leading zero\n"},
        {add({"--allow", "300.1.1.1/8"}), std::string("--allow 300.1.1.1/8:") + net},
        {add({"--allow", "10.0.0.1,::1/129"}), std::string("--allow ::1/129:") + net},
        {add({"--port", "70000"}), "--port 70000: not a port (0..65535)\n"},
        {add({"--port", "-1"}), "--port -1: not a port (0..65535)\n"},
        {add({"--port", "80x"}), "--port 80x: not a port (0..65535)\n"},
        {add({"--for", "0h"}), "--for 0h: not a time (a count above 0 of h, d or w as in 8h, 3d, 1w; or 'YYYY-MM-DD HH:MM')\n"},
        {add({"--for", "soon"}), "--for soon: not a time (a count above 0 of h, d or w as in 8h, 3d, 1w; or 'YYYY-MM-DD HH:MM')\n"},
        {add({"--until", "2001-02-03 04:05"}), "--until 2001-02-03 04:05: not later than now\n"},
        {{"mapping", "expire", "7", "2001-02-03 04:05"}, "mapping expire 2001-02-03 04:05: not later than now\n"},
    };
    for (const Case &c : cases) {
        // The last word is the bad value in every row, so a failure below shows which row it
        // belongs to.
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(cmd(c.words), 2);
        EXPECT_EQ(out, c.said);
    }
    // The rows both add mappings and change existing ones, so creation and update are each
    // checked.
    EXPECT_EQ(tb_platform_last_request(platform, "mapping_create"), "");
    EXPECT_EQ(tb_platform_last_request(platform, "mapping_update"), "");

    // Good values pass the checks and stop only at the platform, which this node is not on yet.
    const std::vector<std::vector<const char *>> good = {
        {"mapping", "allow", "1", "203.0.113.7,10.0.0.0/8,2001:db8::/32,[::1]"},
        {"mapping", "allow", "1", "any"},
        add({"--allow", "0.0.0.0/0", "--port", "0", "--for", "8h"}),
        add({"--port", "65535", "--until", "2999-01-01 00:00"}),
        {"mapping", "expire", "7", "never"},
    };
    for (const auto &words : good) {
        EXPECT_EQ(cmd(words), 1) << words.back();
        EXPECT_EQ(out, "not connected to the platform yet\n") << words.back();
    }
}

// Walks through the checks in order: first the platform connection, then the account session. Both
// refusals exit with 1.
TEST_F(PlatCmd, OnlineAndAccountChecks)
{
    // "mapping" alone lists, as it does when the console program runs it without a daemon.
    for (std::vector<const char *> words : {std::vector<const char *>{"mapping", "ls"}, {"mapping"}}) {
        EXPECT_EQ(cmd(words), 1);
        EXPECT_EQ(out, "not connected to the platform yet\n");
    }
    // This puts the node on the platform but starts no account session; that takes a separate
    // "account_login" request, as in MapEngine::start. The refusals below therefore change from
    // the connection to the account.
    ASSERT_TRUE(login(e));
    EXPECT_EQ(cmd({"mapping", "sync"}), 1);
    EXPECT_EQ(out, "no account session (qix account login)\n");
    // The number is a valid one, so bind gets past its argument check and stops at the missing
    // account.
    EXPECT_EQ(cmd({"bind", "123456786"}), 1);
    EXPECT_EQ(out, "log in to an account first (qix account login)\n");
    EXPECT_EQ(cmd({"enroll"}), 1);
    EXPECT_EQ(out, "log in to an account first (qix account login)\n");
}

} // namespace

} // namespace plat_cmd_test
