// The entry limit of qix.conf is the one a file meets, through the real qix program: a file of
// as many entries as the guide allows starts "run" and "listen" (whose own options, the
// settings saved in local.json and the keys qix adds have room of their own), and a setting
// that "set" saves into such a file's data directory lets qix start again. A setting that
// local.json has no room for is refused, with nothing changed.
#include <gtest/gtest.h>

#include "qix_proc.h"

namespace conf_room_qix_test {

using contest::read_file;
using contest::Site;
using Result = contest::Run;

namespace {

constexpr int FILE_MAX = 128; // entries of a configuration file, as the guide gives them

// The lines after "control = ..." of a file of entries in all: keys that qix warns of and
// ignores, but which are entries of the file all the same.
std::string padding(int entries)
{
    std::string lines;
    for (int i = 1; i < entries; i++)
        lines += "note_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    return lines;
}

} // namespace

TEST(ConfRoomQix, AFileAtTheLimitStartsEveryDaemon)
{
    Site s(padding(FILE_MAX));
    ASSERT_EQ(s.qix({"status"}).status, 3); // read, and nothing runs
    std::vector<std::string> listen = s.listen_args();
    listen.erase(listen.begin(), listen.begin() + 2);
    listen.push_back("-d");
    for (const std::vector<std::string> &start : {std::vector<std::string>{"run", "-d"}, listen}) {
        SCOPED_TRACE(start[0]);
        Result r = s.qix(start);
        EXPECT_EQ(r.status, 0) << r.err;
        Result st = s.qix({"status"});
        EXPECT_EQ(st.status, 0) << st.err;
        EXPECT_EQ(s.qix({"stop"}).status, 0);
    }
}

TEST(ConfRoomQix, ASavedSettingLetsQixStartAgain)
{
    Site s(padding(FILE_MAX - 1));
    ASSERT_EQ(s.qix({"run", "-d"}).status, 0);
    struct Setting {
        const char *key, *value;
    } settings[] = {{"peer_idle", "301"}, {"hosted_ip_rate", "9"}};
    for (const Setting &kv : settings) {
        Result set = s.qix({"set", kv.key, kv.value});
        EXPECT_EQ(set.status, 0) << set.out << set.err;
    }
    ASSERT_EQ(s.qix({"stop"}).status, 0);
    Result again = s.qix({"run", "-d"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(s.qix({"get", "peer_idle"}).out, "301\n");
    EXPECT_NE(read_file(s.dir.file("local.json")).find("\"hosted_ip_rate\": \"9\""), std::string::npos);
    EXPECT_EQ(s.qix({"stop"}).status, 0);
}

// A setting that the next start would refuse is not saved (exit 1, the reason said), and qix
// starts again; once the key it needs is there, the same setting is saved and taken.
TEST(ConfRoomQix, ASettingTheNextStartWouldRefuseIsNotSaved)
{
    Site s;
    ASSERT_EQ(s.qix({"run", "-d"}).status, 0);
    std::string port = std::to_string(contest::free_port());
    std::string direct = "127.0.0.1:" + port;
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string said;
    } cases[] = {
        {{"set", "direct", direct}, 1,
         "direct: not set: the next start would refuse it: direct connections need a key"},
        {{"set", "model_cred", "QIXV2.nothing"}, 1,
         "model_cred: not set: the next start would refuse it: bad 'model_cred'"},
        {{"set", "direct_psk_file", s.dir.file("nokey")}, 0, ""},
        {{"set", "direct", direct}, 1, "direct: not set: the next start would refuse it: direct: "},
        {{"set", "direct_psk_file", s.key}, 0, ""},
        {{"set", "direct", direct}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.words[2]);
        Result r = s.qix(c.words);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        std::string saved = "\"" + c.words[1] + "\": \"" + c.words[2] + "\"";
        EXPECT_EQ(read_file(s.dir.file("local.json")).find(saved) != std::string::npos,
                  c.status == 0);
    }
    ASSERT_EQ(s.qix({"stop"}).status, 0);
    Result again = s.qix({"run", "-d"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(s.qix({"status"}).out.find("direct:  listening on UDP " + direct + "\n"),
              std::string::npos);
    EXPECT_EQ(s.qix({"stop"}).status, 0);
}

// local.json holding as many settings as it may (written by hand): a setting of a new key is
// refused (exit 1) and changes nothing, in effect or in the file; one it holds is changed.
TEST(ConfRoomQix, ASettingThatLocalJsonHasNoRoomForIsRefused)
{
    Site s;
    std::string json = "{\n  \"settings\": {\n    \"peer_idle\": \"302\"";
    for (int i = 1; i < FILE_MAX; i++)
        json += ",\n    \"x" + std::to_string(i) + "\": \"1\"";
    json += "\n  }\n}\n";
    ASSERT_TRUE(contest::write_file(s.dir.file("local.json"), json));
    ASSERT_EQ(s.qix({"run", "-d"}).status, 0);
    EXPECT_EQ(s.qix({"get", "peer_idle"}).out, "302\n");

    Result full = s.qix({"set", "max_calls", "9"});
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_NE((full.out + full.err).find("max_calls: not set: " + s.dir.file("local.json") +
                                         " holds 128 settings, the most it may\n"),
              std::string::npos)
        << full.out << full.err;
    EXPECT_EQ(s.qix({"get", "max_calls"}).out, "32\n");
    EXPECT_EQ(read_file(s.dir.file("local.json")).find("max_calls"), std::string::npos);

    Result held = s.qix({"set", "peer_idle", "303"});
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    EXPECT_EQ(s.qix({"get", "peer_idle"}).out, "303\n");
    EXPECT_NE(read_file(s.dir.file("local.json")).find("\"peer_idle\": \"303\""),
              std::string::npos);
    EXPECT_EQ(s.qix({"stop"}).status, 0);
}

} // namespace conf_room_qix_test
