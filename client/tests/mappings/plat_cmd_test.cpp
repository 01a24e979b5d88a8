// The platform console commands' refusals before anything is sent: usage errors of "mapping" and
// "bind" (ids of 1 to 19 digits, log limits, public targets), and the checks that follow them.
#include <gtest/gtest.h>

#include "../platform-features/pf_fixture.h"
#include "cli.h"
#include "console.h"
#include "mappings.h"

namespace plat_cmd_test {

namespace {

const char kUsage[] =
    "qix mapping ls | add NUMBER [BIND:]PORT:HOST:HOSTPORT [--on node:N|client:ID] [--disabled] | "
    "add NUMBER HOST:HOSTPORT --public [--port PORT] [--allow CIDR,...] [--scheme http|https] "
    "[--for 8h|3d|1w|... | --until 'YYYY-MM-DD HH:MM' | --forever] [--disabled] | expire ID "
    "8h|3d|1w|'YYYY-MM-DD HH:MM'|never | allow ID CIDR,...|any | del ID | enable ID | disable ID | "
    "log [ID] [-n N]\n";

class PlatCmd : public pftest::PlatformEngine {
  protected:
    void SetUp() override
    {
        PlatformEngine::SetUp();
        qix_register_module(&qix_mod_cli);
        qix_register_module(&qix_mod_mappings);
        qix_register_module(&qix_mod_console);
        e = make(QIX_ROLE_DAEMON);
        ASSERT_NE(e, nullptr) << err;
    }
    int cmd(std::vector<const char *> words)
    {
        pftest::Reply r;
        EXPECT_EQ(qix_command(e, (int)words.size(), words.data(), pftest::Reply::done, &r), 0);
        EXPECT_EQ(r.calls, 1);
        out = r.text;
        return r.status;
    }
    qix_engine *e = nullptr;
    std::string out;
};

TEST_F(PlatCmd, UsageErrorsComeFirstAndSendNothing)
{
    const std::vector<std::vector<const char *>> usage = {
        {"mapping", "frob"},
        {"mapping", "del"},
        {"mapping", "del", "12345678901234567890"}, // 20 digits
        {"mapping", "enable", "12a"},
        {"mapping", "allow", "7"},
        {"mapping", "expire", "7", "soon"},
        {"mapping", "log", "-n", "0"},
        {"mapping", "log", "-n", "1001"},
        {"mapping", "log", "1", "2"},
        {"mapping", "log", "-n"},
        {"mapping", "add", "123456786", "8080:127.0.0.1:80", "--public"},  // a public target is HOST:PORT
        {"mapping", "add", "123456786", "127.0.0.1:80"},                   // a local one is not
        {"mapping", "add", "123456789", "8080:127.0.0.1:80"},              // no valid number
        {"mapping", "add", "123456786", "8080:127.0.0.1:80", "--for", "8h"},
        {"mapping", "add", "123456786", "8080:127.0.0.1:80", "--on", "node7"},
        {"mapping", "add", "123456786", "127.0.0.1:80", "--public", "--scheme", "ftp"},
        {"mapping", "add", "123456786", "127.0.0.1:80", "--public", "--port"},
    };
    for (const auto &words : usage) {
        EXPECT_EQ(cmd(words), 2) << words.back();
        EXPECT_EQ(out, kUsage) << words.back();
    }
    EXPECT_EQ(cmd({"bind"}), 2);
    EXPECT_EQ(out, "bind NUMBER [-p PASSWORD]\n");
    EXPECT_EQ(cmd({"bind", "123456789"}), 2);
    EXPECT_EQ(tb_platform_last_request(platform, "mapping_create"), "");
}

TEST_F(PlatCmd, OnlineAndAccountChecks)
{
    // "mapping" alone lists, as it does when the console program runs it without a daemon.
    for (std::vector<const char *> words : {std::vector<const char *>{"mapping", "ls"}, {"mapping"}}) {
        EXPECT_EQ(cmd(words), 1);
        EXPECT_EQ(out, "not connected to the platform yet\n");
    }
    ASSERT_TRUE(login(e));
    EXPECT_EQ(cmd({"mapping", "sync"}), 1);
    EXPECT_EQ(out, "no account session (qix account login)\n");
    EXPECT_EQ(cmd({"bind", "123456786"}), 1);
    EXPECT_EQ(out, "log in to an account first (qix account login)\n");
    EXPECT_EQ(cmd({"enroll"}), 1);
    EXPECT_EQ(out, "log in to an account first (qix account login)\n");
}

} // namespace

} // namespace plat_cmd_test
