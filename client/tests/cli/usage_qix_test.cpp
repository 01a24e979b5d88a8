// Usage errors of the real qix program that must be found before anything starts: a port out of
// range, wherever a command or a configuration key takes one (the resolver and the socket calls
// would read 70000 as 4464 and 65536 as "any port"), and a mistyped option of node add, which
// used to start a daemon first and fail there with exit 1. Each is exit 2, names what is wrong,
// and leaves no daemon behind.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "../console/qix_proc.h"

namespace usage_qix_test {

using contest::Site;
using Result = contest::Run;

namespace {

// No daemon answers at the site's control address (status says so with exit 3).
bool nothing_started(Site &s)
{
    return s.qix({"status"}).status == 3;
}

} // namespace

TEST(CliUsageQix, APortOutOfRangeIsAUsageErrorForEveryCommandAndKey)
{
    struct Case {
        std::string conf;              // lines added to qix.conf
        std::vector<std::string> args; // KEY stands for the site's key file
        std::string said;              // on standard error
    } cases[] = {
        {"", {"listen", "70000", "--psk-file", "KEY"},
         "qix listen: \"70000\" is not a port number (0 to 65535)"},
        {"", {"listen", "127.0.0.1:98500", "--psk-file", "KEY"},
         "qix listen: \"98500\" is not a port number (0 to 65535)"},
        {"", {"listen", "65536", "--psk-file", "KEY"},
         "qix listen: \"65536\" is not a port number (0 to 65535)"},
        {"", {"listen", "-1", "--psk-file", "KEY"},
         "qix listen: \"-1\" is not a port number (0 to 65535)"},
        {"", {"run", "--direct", "127.0.0.1:70000", "--psk-file", "KEY"},
         "qix run --direct: \"70000\" is not a port number (0 to 65535)"},
        {"", {"node", "add", "127.0.0.1:70000", "--psk-file", "KEY", "--temp"},
         "peer 127.0.0.1:70000: \"70000\" is not a port number (1 to 65535)"},
        {"", {"node", "add", "127.0.0.1:0", "--psk-file", "KEY"},
         "peer 127.0.0.1:0: \"0\" is not a port number (1 to 65535)"},
        {"", {"node", "add", "[::1]:65536", "--psk-file", "KEY", "--once"},
         "peer [::1]:65536: \"65536\" is not a port number (1 to 65535)"},
        {"", {"run", "--node", "127.0.0.1:98500 --psk-file KEY"},
         "peer 127.0.0.1:98500: \"98500\" is not a port number (1 to 65535)"},
        {"", {"node", "add", "127.0.0.1:9850", "--psk-file", "KEY", "-L", "70000:127.0.0.1:80"},
         "peer 127.0.0.1:9850: bad forward -L 70000:127.0.0.1:80: PORT \"70000\" is not a port "
         "number (0 to 65535)"},
        {"", {"forward", "dev", "add", "-L", "8080:127.0.0.1:65536"},
         "dev: bad forward -L 8080:127.0.0.1:65536: HOSTPORT \"65536\" is not a port number (1 "
         "to 65535)"},
        {"", {"forward", "dev", "add", "-R", "98500:127.0.0.1:22"},
         "dev: bad forward -R 98500:127.0.0.1:22: PORT \"98500\""},
        {"", {"forward", "dev", "add", "-D", "65536"},
         "dev: bad forward -D 65536: PORT \"65536\""},
        {"control = 127.0.0.1:70000\n", {"status"},
         "control = 127.0.0.1:70000 in "},
        {"control = 127.0.0.1:0\n", {"forward"},
         "\"0\" is not a port number (1 to 65535)"},
        {"direct = 70000\ndirect_psk_file = KEY\n", {"run"},
         "direct = 70000 in "},
        {"udp_port = 98500\n", {"node", "add", "127.0.0.1:9850", "--psk-file", "KEY"},
         "udp_port = 98500 in "},
    };
    for (Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(c.conf + shown);
        Site s;
        auto with_key = [&](std::string t) {
            for (size_t at; (at = t.find("KEY")) != std::string::npos;)
                t.replace(at, 3, s.key);
            return t;
        };
        if (c.conf.find("control") != std::string::npos) // in place of the site's own
            contest::write_file(s.conf, c.conf);
        else if (!c.conf.empty())
            contest::write_file(s.conf, contest::read_file(s.conf) + with_key(c.conf));
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(with_key(a));
        Result r = s.qix(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.conf.find("control") == std::string::npos) {
            EXPECT_TRUE(nothing_started(s));
        }
        s.qix({"stop"}); // whatever a failing case started
    }

    // set of a key with a port, on a running daemon: refused, the setting unchanged.
    Site s;
    ASSERT_EQ(s.qix({"run", "-d"}).status, 0);
    Result bad = s.qix({"set", "direct", "127.0.0.1:70000"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("direct: [ADDR:]PORT, PORT a number from 0 to 65535"),
              std::string::npos)
        << bad.out << bad.err;
    Result udp = s.qix({"set", "udp_port", "65536"});
    EXPECT_EQ(udp.status, 2) << udp.out;
    EXPECT_EQ(s.qix({"get", "direct"}).out, "\n");
    // A good value that is read only at a start and not to be saved would never take effect.
    Result unsaved = s.qix({"set", "direct", "127.0.0.1:9850", "--no-save"});
    EXPECT_EQ(unsaved.status, 1) << unsaved.out << unsaved.err;
    EXPECT_NE(unsaved.err.find("direct: read only when qix starts"), std::string::npos) << unsaved.err;
    EXPECT_EQ(s.qix({"get", "direct"}).out, "\n");
    s.qix({"stop"});
}

// A typo in node add (--tmp for --temp, at the end where it looks like an option without its
// value, or in the middle): exit 2 naming it, before a daemon is started for it.
TEST(CliUsageQix, AMistypedOptionOfNodeAddStartsNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"node", "add", "127.0.0.1:9850", "--psk-file", "KEY", "--tmp"},
         "qix node: peer 127.0.0.1:9850: unknown option --tmp"},
        {{"node", "add", "127.0.0.1:9850", "--tmp", "--psk-file", "KEY", "--no-wait"},
         "qix node: peer 127.0.0.1:9850: unknown option --tmp"},
        {{"node", "add", "127.0.0.1:9850", "--psk-file", "KEY", "--name"},
         "qix node: peer 127.0.0.1:9850: --name needs a value"},
        {{"node", "add", "127.0.0.1:9850", "--psk-file", "KEY", "+", "127.0.0.1:9851", "-L"},
         "qix node: peer 127.0.0.1:9851: -L needs a value"},
        {{"forward", "dev", "add", "-L", "8080:127.0.0.1:80", "--sav"},
         "qix forward: dev: unknown option --sav"},
        {{"node", "add", "127.0.0.1:9850", "--psk-file", "KEY", "--name", "bad/name", "--no-wait"},
         "qix node: bad/name: a name is 1 to 32 letters, digits, '.', '_', '-', not only digits"},
        {{"node", "add", "127.0.0.1:9850", "--psk-file", "KEY", "--name", "12345"},
         "qix node: 12345: a name is"},
    };
    for (Case &c : cases) {
        Site s;
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a == "KEY" ? s.key : a);
        SCOPED_TRACE(c.said);
        Result r = s.qix(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(nothing_started(s));
        s.qix({"stop"});
    }
}

// Every command that starts a daemon when none runs (and those that ask one) reads all its words
// first: a bad value, a word too many or a missing key is exit 2 naming it, and no daemon was
// started for it. DEV is a device number that reads (its check digit right).
TEST(CliUsageQix, EveryCommandChecksItsWordsBeforeAnythingStarts)
{
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"mapping", "allow", "1", "10.0.0.300"}, "10.0.0.300: not an address or network"},
        {{"mapping", "allow", "1", "10.0.0.0/8", "extra"}, "mapping allow: extra: one word too many"},
        {{"mapping", "add", "DEV", "127.0.0.1:80", "--public", "--for", "0h"},
         "--for 0h: not a time (a count above 0 of h, d or w"},
        {{"mapping", "add", "DEV", "127.0.0.1:80", "--public", "--until", "2001-01-01 00:00"},
         "--until 2001-01-01 00:00: not later than now"},
        {{"mapping", "add", "DEV", "127.0.0.1:80", "--public", "--for", "8h", "--forever"},
         "--for and --forever: give one of --for, --until and --forever"},
        {{"mapping", "add", "DEV", "127.0.0.1:80", "--public", "--allow", "10.0.0.0/33"},
         "--allow 10.0.0.0/33: not an address or network"},
        {{"mapping", "add", "DEV", "8080:127.0.0.1:80", "--for", "8h"},
         "--for is for a public mapping"},
        {{"mapping", "add", "123456789", "8080:127.0.0.1:80"}, "123456789: not a device number"},
        {{"mapping", "expire", "1", "0h"}, "mapping expire 0h: not a time"},
        {{"mapping", "expire", "1", "2001-01-01 00:00"}, "not later than now"},
        {{"mapping", "expire", "x", "8h"}, "mapping expire x: not a mapping id"},
        {{"mapping", "del", "1", "2"}, "mapping del: 2: one word too many"},
        {{"mapping", "ls", "x"}, "mapping ls: x: it takes no more words"},
        {{"mapping", "log", "-n", "0"}, "mapping log -n 0: N is a number from 1 to 1000"},
        {{"mapping", "bogus"}, "mapping bogus: not a mapping command"},
        {{"node", "add", "1.2.3.4", "--psk-file", "KEY"},
         "peer 1.2.3.4: a direct node needs its port: 1.2.3.4:PORT"},
        {{"node", "add", "127.0.0.1:9850"},
         "peer 127.0.0.1:9850: needs --psk-file F (or --psk - to type its key)"},
        {{"node", "add", "127.0.0.1:9850", "--psk-file", "KEY", "+", "127.0.0.1:9851"},
         "peer 127.0.0.1:9851: needs --psk-file F"},
        {{"bind", "123456789"}, "bind 123456789: not a device number"},
        {{"bind", "DEV", "extra"}, "bind: extra: bind takes NUMBER [-p PASSWORD] only"},
        {{"enroll", "my", "pc"}, "enroll: pc: one word too many"},
        {{"unbind", "123456789"}, "unbind 123456789: not a device number"},
        {{"share", "x"}, "share x: not a device number"},
        {{"get", "nosuchkey"}, "nosuchkey: not a configuration key"},
        {{"set", "peer_idle", "x"}, "peer_idle"},
        {{"log", "-n", "-5"}, "log [-n LINES]: LINES is 0 or more"},
        {{"log", "-n", "1", "extra"}, "log [-n LINES]: extra: one word too many"},
        {{"log", "extra"}, "log [-n LINES]: extra: not an option of log"},
        {{"node", "del", "dev", "--forgot"}, "qix node: node del: unknown option --forgot"},
        {{"node", "wake", "dev", "--now"}, "qix node: node wake: unknown option --now"},
        {{"node", "state", "dev", "extra"}, "qix node: node state dev: extra: one node at a time"},
        {{"node", "set", "dev", "--nme", "x"}, "qix node: node set dev: unknown option --nme"},
        {{"node", "set", "dev", "--name", "bad/name"}, "qix node: bad/name: a name is 1 to 32"},
        {{"stop", "extra"}, "qix stop: extra: it takes no words"},
        {{"status", "extra"}, "qix status: extra: it takes no words"},
        {{"listen", "9850"}, "listen needs --psk-file F"},
        {{"node", "add", "DEV", "-T", "10.0.0.0/33"}, "qix node: peer 123456786: -T 10.0.0.0/33: bad prefix length"},
        {{"node", "add", "DEV", "-T", "300.1.1.0/24"}, "-T 300.1.1.0/24: not a network"},
        {{"node", "add", "DEV", "-X", "1"}, "peer 123456786: -X: not a kind of forward (-L, -D, -R, -T)"},
        {{"node", "add", "DEV", "--nick", "a\x01b"}, "peer 123456786: a nick is up to 128 bytes"},
        {{"node", "add", "DEV", "--temp", "--nick", "a\tb", "--no-wait"}, "a nick is up to"},
        {{"forward", "dev", "add", "-L", "8080:127.0.0.1:80", "extra"},
         "qix forward: dev: extra: not a forward (-L, -D or -R and its spec)"},
        {{"forward", "dev", "add", "-T", "10.0.0.0/33"}, "dev: -T 10.0.0.0/33: bad prefix length"},
        {{"forward", "dev", "del", "1", "extra"}, "dev: extra: not a forward number"},
        {{"forward", "del", "1x"}, "qix forward: 1x: not a forward number (qix forward lists them)"},
        {{"forward", "del", "1", "2x"}, "2x: not a forward number"},
        {{"mapping", "add", "DEV", "8080:127.0.0.1:80", "--on", "node:x"}, "--on node:x: node:NUMBER or client:ID"},
        {{"mapping", "add", "DEV", "8080:127.0.0.1:80", "--on", "host:1"}, "--on host:1: node:NUMBER or client:ID"},
        {{"run", "-d", "--node", "127.0.0.1:9850 --psk-file KEY --psk=k"},
         "qix run --node \"127.0.0.1:9850 --psk-file "},
        {{"run", "-d", "--node", "123456786 --temp -p"}, "peer 123456786: -p needs a value"},
        // A key in a spelling no reader takes is not repeated in the message.
        {{"run", "--psk=SECRETVALUE"}, "unknown option --psk=..."},
        {{"run", "-d", "--node", "127.0.0.1:9850 --psk=SECRETVALUE"}, "unknown option --psk=..."},
        {{"node", "add", "DEV", "--password=SECRETVALUE"}, "unknown option --password=..."},
        {{"bind", "DEV", "--password=SECRETVALUE"}, "qix bind: unknown option --password=..."},
        {{"mapping", "add", "DEV", "127.0.0.1:80", "--public", "--password=SECRETVALUE"},
         "mapping add: --password=...: unknown option"},
        {{"account", "login", "a@example.com", "--password=SECRETVALUE"}, "Usage:"},
    };
    for (Case &c : cases) {
        Site s;
        std::vector<std::string> args;
        std::string shown;
        for (const std::string &a : c.args) {
            args.push_back(a == "KEY" ? s.key : a == "DEV" ? "123456786" : a);
            shown += args.back() + " ";
        }
        SCOPED_TRACE(shown);
        Result r = s.qix(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("started"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("SECRETVALUE"), std::string::npos) << r.err;
        EXPECT_TRUE(nothing_started(s));
        s.qix({"stop"});
    }

    // run's nodes past their bounds: refused naming the bound, not cut.
    for (auto [nodes, words, said] : {std::tuple<int, int, std::string>{33, 3, "--node: at most 32 nodes"},
                                      {32, 9, "--node: at most 250 words in all the node texts"}}) {
        Site s;
        std::vector<std::string> args = {"run", "-d"};
        for (int i = 0; i < nodes; i++) {
            std::string text = "127.0.0.1:" + std::to_string(9000 + i) + " --psk-file " + s.key;
            for (int k = 3; k + 1 < words; k += 2)
                text += " --nick n" + std::to_string(k);
            args.insert(args.end(), {"--node", text});
        }
        Result r = s.qix(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("qix run " + said), std::string::npos) << r.err;
        EXPECT_TRUE(nothing_started(s));
        s.qix({"stop"});
    }

    // A saved direct node takes new words without its key: the add reaches the daemon.
    Site s;
    contest::write_file(s.dir.file("local.json"),
                        "{\"devices\":{\"127.0.0.1:9850\":{\"save\":true,\"psk_file\":\"" + s.key + "\"}}}\n");
    Result r = s.qix({"node", "add", "127.0.0.1:9850", "--temp"});
    EXPECT_EQ(r.err.find("needs --psk-file"), std::string::npos) << r.err;
    EXPECT_FALSE(nothing_started(s)) << r.err;
    s.qix({"stop"});
}

} // namespace usage_qix_test
