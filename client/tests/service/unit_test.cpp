// The systemd unit that "service install" writes: its command line read back by systemd's own
// checker (systemd-analyze verify, which must have nothing to say) and by the unit reader that
// finds the service of a configuration, for words that need systemd's quoting.
#include <gtest/gtest.h>

#include "service/service.h"
#include "service_util.h"

namespace unit_test {

namespace {

TEST(ServiceUnit, OddWordsVerifyAndReadBack)
{
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "no systemd-analyze";
    const std::vector<std::string> cases[] = {
        {"run"},
        {"run", "--node", "123456789 -L 8080:127.0.0.1:80"},      // blanks
        {"run", "--log", "/var/log/qix 100%.log"},                 // a specifier's '%'
        {"run", "--node", "%n %h %%"},
        {"run", "--node", "$HOME ${PATH} $$"},                     // variables
        {"run", "--node", ";"},                                    // a lone semicolon
        {"run", "--node", "a;b", ";x"},
        {"run", "--log", "C:\\logs\\"},                            // a trailing backslash
        {"run", "--node", "say \"hi\" and 'bye'"},                 // quotes
        {"run", "--node", "tab\there"},
        {"run", "--node", ""},                                     // an empty word
        {"listen", "9850", "--psk-file", "/etc/qix/key #1"},       // a comment sign
    };
    for (const auto &tail : cases) {
        qixtest::TempDir dir;
        // The configuration path itself carries a blank and a '%', so every case tests those ahead
        // of its own words. The program has to be an absolute path, as svc_unit_text refuses a
        // relative one.
        std::vector<std::string> words = {QIX_BIN, "-c", dir.file("my conf%.conf"), "--dir",
                                          dir.path(), "service", "run", "--name", "qixt"};
        words.insert(words.end(), tail.begin(), tail.end());
        std::vector<const char *> argv;
        for (const std::string &w : words)
            argv.push_back(w.c_str());
        qix_out unit{};
        char err[300];
        ASSERT_EQ(svc_unit_text(&unit, "qixt", (int)argv.size(), argv.data(), err, sizeof err), 0)
            << err;
        std::string text(unit.data, unit.len);
        qix_out_free(&unit);
        SCOPED_TRACE(text);
        std::string path = dir.file("qixt.service");
        ASSERT_TRUE(contest::write_file(path, text, 0644));
        contest::Run v = contest::run("systemd-analyze verify " + contest::quote(path));
        // Both are checked because systemd-analyze can print a warning and still exit with 0.
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, "");
        // Rows keep what an earlier case left in them, so only the first n count. The longest
        // command here has 13 words.
        static char back[32][1100];
        int n = svc_unit_argv(text.c_str(), back, 32);
        // Keeps the loop from indexing past words, and catches a dropped empty word: the case
        // ending in "" has 9 + 3 = 12 words and would come back as 11.
        ASSERT_EQ(n, (int)words.size());
        for (int i = 0; i < n; i++)
            EXPECT_EQ(back[i], words[i]);
    }
}

TEST(ServiceUnit, RefusesLineBreaksAndBadNames)
{
    // A line break ends a setting in a unit file, so the rest of this word would become an
    // ExecStartPre line of its own. Such a word is refused, not quoted.
    const char *argv[] = {"/usr/local/bin/qix", "run", "--node", "a\nExecStartPre=/bin/sh"};
    qix_out unit{};
    char err[300];
    EXPECT_EQ(svc_unit_text(&unit, "qix", 4, argv, err, sizeof err), -1);
    // A refusal leaves no partial text behind.
    EXPECT_EQ(unit.len, 0u);
    argv[3] = "bell\a";
    EXPECT_EQ(svc_unit_text(&unit, "qix", 4, argv, err, sizeof err), -1);
    // The last word is made acceptable again, so the relative program is the only reason left to
    // refuse.
    argv[0] = "qix";
    argv[3] = "ok";
    EXPECT_EQ(svc_unit_text(&unit, "qix", 4, argv, err, sizeof err), -1) << "a relative program";
    qix_out_free(&unit);
    // '-' and '.' may stand inside a name but not at its start. The two long names mark the limit:
    // six groups of ten characters plus "abc" make 63, one more makes 64.
    struct {
        const char *name;
        int ok;
    } names[] = {{"qix", 1}, {"qix-2.office_a", 1}, {"", 0}, {"../etc/x", 0}, {"a b", 0},
                 {"-x", 0}, {".x", 0}, {"a@b", 0},
                 {"a123456789a123456789a123456789a123456789a123456789a123456789abc", 1},
                 {"a123456789a123456789a123456789a123456789a123456789a123456789abcd", 0}};
    for (const auto &c : names)
        EXPECT_EQ(svc_name_ok(c.name), c.ok) << c.name;
}

// The forms that need no systemd: refusals with their messages and statuses.
TEST(ServiceUnit, CommandRefusals)
{
    svctest::Site s;
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"service", "run", "run"}, 1,
         "\"service run\" is started by the service manager; run the command directly\n"},
        {{"service", "install"}, 2, "service install: which command? (run ... | listen PORT ...)\n"},
        {{"service", "install", "status"}, 2, "service install: which command?"},
        {{"service", "install", "--name", "../x", "run"}, 2, "service: a name of 1 to 63"},
        {{"service", "bogus"}, 2, "Usage:   qix service install"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        // systemd sets INVOCATION_ID for what it starts. It is emptied here so that a test run
        // inside a unit does not pass its own value on to the command.
        contest::Run r = s.qix(c.args, {{"INVOCATION_ID", ""}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

} // namespace

} // namespace unit_test
