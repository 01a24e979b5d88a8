// "app": resources of saved nodes kept as apps, in local.json, through an engine with the console
// program's modules: add (a resource matched to the saved forward that reaches it), the listing,
// the status member, replacing, deleting, and apps that follow the forwards they stand on.
#include <gtest/gtest.h>

#include <fstream>

#include "../platform-features/pf_fixture.h"
#include "cli.h"
#include "console.h"
#include "mappings.h"

namespace {

const char *const kLocal = R"({"devices": {"123456786": {
  "name": "nas", "save": true,
  "forwards": [
    {"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 18080, "host": "127.0.0.1", "hostport": 80},
    {"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 12222, "host": "127.0.0.1", "hostport": 22}],
  "resources": [{"name":"web","target":"localhost:80","type":"tcp","svc":"http","path":"/ui"},
                {"name":"ssh","target":"127.0.0.1:22","type":"tcp"},
                {"name":"dns","target":"127.0.0.1:53","type":"udp"},
                {"name":"db","target":"127.0.0.1:5432","type":"tcp"}]
}}})";

class Apps : public pftest::PlatformEngine {
  protected:
    void SetUp() override
    {
        PlatformEngine::SetUp();
        qix_register_module(&qix_mod_cli);
        qix_register_module(&qix_mod_mappings);
        qix_register_module(&qix_mod_console);
        e = make_in(dir, QIX_ROLE_DAEMON, tb_platform_conf(platform) + "portmap = 0\n", kLocal);
        ASSERT_NE(e, nullptr) << err;
    }
    // The command's exit code; its text in out.
    int cmd(std::vector<const char *> words)
    {
        pftest::Reply r;
        int rc = qix_command(e, (int)words.size(), words.data(), pftest::Reply::done, &r);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.calls, 1);
        out = r.text;
        return r.status;
    }
    std::string local() { return qixtest::read_file(dir.file("local.json")); }
    std::string status()
    {
        char *doc = qix_status_json(e);
        std::string text = doc ? doc : "";
        qix_free(doc);
        return text;
    }

    qix_engine *e = nullptr;
    std::string out;
};

TEST_F(Apps, AddListDeleteAndTheLocalFile)
{
    EXPECT_EQ(cmd({"app"}), 0);
    EXPECT_EQ(out, "no apps yet (qix app add NODE RESOURCE: a resource with a saved forward to it)\n");

    // A target of localhost:80 matches the saved forward to 127.0.0.1:80.
    ASSERT_EQ(cmd({"app", "add", "nas", "web"}), 0) << out;
    EXPECT_EQ(out, "nas: web is one of my apps (http://127.0.0.1:18080/ui)\n");
    ASSERT_EQ(cmd({"app", "add", "123456786", "ssh"}), 0) << out;
    EXPECT_EQ(out, "nas: ssh is one of my apps (127.0.0.1:12222)\n");
    EXPECT_NE(local().find(R"("apps": [{"name": "web", "svc": "http", "path": "/ui", "forward": "-L 18080:127.0.0.1:80"}, {"name": "ssh", "forward": "-L 12222:127.0.0.1:22"}])"),
              std::string::npos)
        << local();

    EXPECT_EQ(cmd({"app", "ls"}), 0);
    EXPECT_EQ(out, "web                  nas              http     http://127.0.0.1:18080/ui\n"
                   "ssh                  nas              tcp      127.0.0.1:12222\n");
    EXPECT_NE(status().find(R"("apps":[{"node":"123456786","name":"web","svc":"http","path":"/ui","forward":"-L 18080:127.0.0.1:80"},{"node":"123456786","name":"ssh","svc":"","path":"","forward":"-L 12222:127.0.0.1:22"}])"),
              std::string::npos)
        << status();

    // Adding an app of the same name replaces it: the count stays.
    ASSERT_EQ(cmd({"app", "add", "nas", "ssh"}), 0) << out;
    EXPECT_EQ(cmd({"app"}), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

    EXPECT_EQ(cmd({"app", "del", "nas", "ssh"}), 0);
    EXPECT_EQ(out, "nas: 1 app removed\n");
    EXPECT_EQ(cmd({"app", "del", "nas", "ssh"}), 1);
    EXPECT_EQ(out, "nas: no app \"ssh\" (qix app lists them)\n");
    EXPECT_EQ(cmd({"app", "del", "nas", "all"}), 0);
    EXPECT_EQ(out, "nas: 1 app removed\n");
    EXPECT_EQ(local().find("\"apps\""), std::string::npos) << local();
}

TEST_F(Apps, RefusalsNameWhatIsMissing)
{
    struct Case {
        std::vector<const char *> words;
        int code;
        const char *text;
    } cases[] = {
        {{"app", "add", "other", "web"}, 1, "other: not a node kept here (qix node add other keeps it)\n"},
        {{"app", "add", "nas", "ftp"}, 1, "nas: it publishes no resource \"ftp\" (qix resource ls nas)\n"},
        {{"app", "add", "nas", "dns"}, 2, "dns: a udp resource: only a web page or a port service (tcp) is an app\n"},
        {{"app", "add", "nas", "db"}, 1,
         "db: no saved forward to 127.0.0.1:5432 (qix forward nas add -L PORT:127.0.0.1:5432 --save)\n"},
        {{"app", "add", "nas"}, 2, "app [ls] | app add NODE RESOURCE [--keep] | app del NODE RESOURCE|all\n"},
        {{"app", "add", "nas", "web", "--kept"}, 2, "app [ls] | app add NODE RESOURCE [--keep] | app del NODE RESOURCE|all\n"},
        {{"app", "del", "nas"}, 2, "app [ls] | app add NODE RESOURCE [--keep] | app del NODE RESOURCE|all\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cmd(c.words), c.code) << c.words[1];
        EXPECT_EQ(out, c.text);
    }
}

TEST_F(Apps, AnAppFollowsTheSavedForwardItStandsOn)
{
    ASSERT_EQ(cmd({"app", "add", "nas", "web"}), 0) << out;
    ASSERT_EQ(cmd({"app", "add", "nas", "ssh"}), 0) << out;
    ASSERT_EQ(cmd({"forward", "nas", "del", "-L", "18080:127.0.0.1:80"}), 0) << out;
    EXPECT_EQ(cmd({"app"}), 0);
    EXPECT_EQ(out, "ssh                  nas              tcp      127.0.0.1:12222\n");
    EXPECT_NE(status().find(R"("apps":[{"node":"123456786","name":"ssh","svc":"","path":"","forward":"-L 12222:127.0.0.1:22"}])"),
              std::string::npos)
        << status();
    // The change of saved forwards wrote the list without the app.
    EXPECT_NE(local().find(R"("apps": [{"name": "ssh", "forward": "-L 12222:127.0.0.1:22"}])"), std::string::npos)
        << local();
}

} // namespace
