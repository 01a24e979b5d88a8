// What creation does with the files of its directories: the data directory made private, an
// identity that others can read refused, other secrets that others can read warned about,
// temporary files of crashed writers removed, and every line of qix.conf that is not taken as
// written told with its file and line.
#include "engine_fixture.h"

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace enginetest;

namespace create_files_test {

namespace {

class CreateFiles : public EngineFixture {
  protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        qix_callbacks_init(&cb);
        cb.user = &lines;
        cb.log = [](void *user, int, const char *line) {
            static_cast<std::vector<std::string> *>(user)->push_back(line);
        };
        opt.callbacks = &cb;
    }
    bool logged(const std::string &text) const
    {
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    static mode_t mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    qix_callbacks cb;
    std::vector<std::string> lines;
};

TEST_F(CreateFiles, DataDirectoryIsPrivateAndAnExposedIdentityIsRefused)
{
    mode_t old = umask(022);
    write("qix.conf", "dir = data\n");
    std::string data = dir.file("data");
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_EQ(mode_of(data), 0700u);
    std::string identity = data + "/identity";
    EXPECT_EQ(mode_of(identity), 0600u);
    std::string before = read("data/identity");

    for (mode_t exposed : {0640, 0604}) {
        ASSERT_EQ(chmod(identity.c_str(), exposed), 0);
        EXPECT_EQ(create(QIX_ROLE_DIRECT), -7);
        EXPECT_EQ(std::string(err), identity + " is readable by other users, so it is no secret: "
                                               "chmod 600 " + identity +
                                               " (or move it away to start with a new identity)");
        EXPECT_EQ(read("data/identity"), before); // neither used nor replaced
    }
    ASSERT_EQ(chmod(identity.c_str(), 0600), 0);
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;

    // The device's password in node.json: a warning, and the file still serves.
    write("data/node.json", "{\"number\":\"123456789\",\"password\":\"pw\"}\n");
    ASSERT_EQ(chmod((data + "/node.json").c_str(), 0644), 0);
    lines.clear();
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_TRUE(logged(data + "/node.json is readable by other users, and it holds the device's "
                              "password: chmod 600 " + data + "/node.json"));
    umask(old);
}

TEST_F(CreateFiles, TemporaryFilesOfACrashedRunAreRemoved)
{
    write("qix.conf", "");
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    std::string stale = "local.json.tmp." + std::to_string(pid) + ".1.0.0badf00d";
    write(stale.c_str(), "{\"devices\": {}}");
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_NE(access(dir.file(stale.c_str()).c_str(), F_OK), 0);
    EXPECT_TRUE(logged(dir.path() + ": 1 temporary file(s) of an earlier run removed"));
}

TEST_F(CreateFiles, ConfigurationLinesNotTakenAsWrittenAreTold)
{
    write("qix.conf", "udp_port = 0\n"
                      "udp_prot = 9850\n"
                      "max_calls = lots\n"
                      "just words\n"
                      "password = not shown\n");
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    std::string at = dir.path() + "/qix.conf:";
    EXPECT_TRUE(logged(at + "2: unknown key 'udp_prot': ignored"));
    EXPECT_TRUE(logged(at + "3: max_calls = lots: a number from 0 to 4096"));
    EXPECT_TRUE(logged(at + "4: not a key = value line: ignored"));
    for (const std::string &l : lines) {
        EXPECT_EQ(l.find(at + "1:"), std::string::npos) << l;
        EXPECT_EQ(l.find(at + "5:"), std::string::npos) << l;
    }
}

// Settings saved in local.json that their readers would not take (written by hand, or by an
// older qix) are told as the file's lines are, a key's value never repeated.
TEST_F(CreateFiles, SavedSettingsNotTakenAsWrittenAreToldWithoutTheirSecrets)
{
    write("qix.conf", "dir = data\n");
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    write("data/local.json", "{\"settings\": {\"peer_idle\": \"soon\", \"log_level\": \"info\", "
                             "\"direct_psk\": \"SECRET-not-a-key\", \"sig_idle_s\": \"9\\nFORGED line\"}}");
    lines.clear();
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    std::string at = dir.path() + "/data/local.json: setting ";
    EXPECT_TRUE(logged(at + "peer_idle = soon: a number from 0 to 86400"));
    EXPECT_TRUE(logged(at + "direct_psk = (hidden): a key of qix genpsk"));
    EXPECT_FALSE(logged("log_level = info"));
    EXPECT_FALSE(logged("SECRET"));
    EXPECT_TRUE(logged(at + "sig_idle_s = (a value with control characters): "));
    EXPECT_FALSE(logged("FORGED")) << "a line break in a value is not written into the log";
}

} // namespace

} // namespace create_files_test
