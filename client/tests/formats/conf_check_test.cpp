// The configuration file's check: every line that is not taken as written is told with the file
// and its line number (lines that do not parse, unknown keys, values their readers would not
// take), good lines and comments are not, and secrets never appear in a warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "platform/conf.h"
#include "platform/file_io.h"
#include "testutil.h"

namespace conf_check_test {

namespace {

std::vector<std::string> check(const std::string &path, int (*known)(void *, const char *) = nullptr)
{
    qixtest::LogCapture log(QIX_LOG_WARN);
    EXPECT_EQ(qix_conf_check_file(path.c_str(), known, nullptr), 0);
    return log.lines();
}

TEST(ConfCheck, EachBadLineIsToldWithItsFileAndLine)
{
    qixtest::TempDir tmp;
    std::string path = tmp.file("qix.conf");
    const std::string text = "# a comment\n"                          // 1
                             "\n"                                     // 2
                             "   \t  # an indented comment\n"         // 3
                             "udp_port = 9850\n"                      // 4
                             "udp_port 9850\n"                        // 5
                             " = 5\n"                                 // 6
                             "udp_prot = 9850\n"                      // 7
                             "udp_port = 99999\n"                     // 8
                             "max_calls = ten\n"                      // 9
                             "punch_lead_ms = -1\n"                   // 10
                             "punch_lead_ms = -2\n"                   // 11
                             "connect_mode = fast\n"                  // 12
                             "log_level = debug\n"                    // 13
                             "log_level = loud\n"                     // 14
                             "portmap = yes\n"                        // 15
                             "password = a\x01secret\n"               // 16
                             "server = a=b   # a comment\n"           // 17
                             + std::string(5000, 'k') + " = 1\n"      // 18
                             "hosted_exec = 18446744073709551616\n";  // 19
    ASSERT_EQ(qix_file_write(path.c_str(), text.data(), text.size(), 0600), 0);
    std::vector<std::string> got = check(path);
    const std::string at = path + ":";
    std::vector<std::string> want = {
        at + "5: not a key = value line: ignored",
        at + "6: no key before '=': ignored",
        at + "7: unknown key 'udp_prot': ignored",
        at + "8: udp_port = 99999: a number from 0 to 65535",
        at + "9: max_calls = ten: a number from 0 to 4096",
        at + "11: punch_lead_ms = -2: a number from -1 to 5000",
        at + "12: connect_mode = fast: p2p (direct paths first) or secure (relays only)",
        at + "14: log_level = loud: error, warn, info, debug or trace",
        at + "15: portmap = yes: 0 or 1",
        at + "16: the value of 'password' holds control characters",
        at + "18: longer than 4095 bytes or holds a nul byte: ignored",
        at + "19: hosted_exec = 18446744073709551616: a number from 0 to 9223372036854775807",
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NE(got[i].find(want[i]), std::string::npos) << got[i] << "\nwant " << want[i];
    for (const std::string &line : got)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// Keys the caller knows besides the system's (a module's) are not unknown.
TEST(ConfCheck, KeysOfTheCallerAreKnown)
{
    qixtest::TempDir tmp;
    std::string path = tmp.file("qix.conf");
    const std::string text = "tun_mtu = 1400\nudp_port = 1\nother = 2\n";
    ASSERT_EQ(qix_file_write(path.c_str(), text.data(), text.size(), 0600), 0);
    auto known = [](void *, const char *key) {
        return qix_conf_known(key) || std::string(key) == "tun_mtu" ? 1 : 0;
    };
    std::vector<std::string> got = check(path, known);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(path + ":3: unknown key 'other': ignored"), std::string::npos) << got[0];
    EXPECT_EQ(check(path).size(), 2u); // without the caller's keys tun_mtu is unknown too
    EXPECT_EQ(qix_conf_check_file(tmp.file("missing").c_str(), nullptr, nullptr), -1);
}

} // namespace

} // namespace conf_check_test
