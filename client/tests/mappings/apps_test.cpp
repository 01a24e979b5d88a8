// "app": resources of saved nodes kept as apps, in local.json, through an engine with the console
// program's modules: add (a resource matched to the saved forward that reaches it), the listing,
// the status member, replacing, deleting, apps that follow the forwards they stand on, and "--keep"
// that saves the forward open now.
#include <gtest/gtest.h>

#include <fstream>

#include "../platform-features/pf_fixture.h"
#include "cli.h"
#include "console.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "mappings.h"

namespace apps_test {

namespace {

const char *const kLocal = R"({"devices": {"123456786": {
  "name": "nas", "save": true,
  "forwards": [
    {"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 18080, "host": "127.0.0.1", "hostport": 80},
    {"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 12222, "host": "127.0.0.1", "hostport": 22}],
  "resources": [{"name":"web","target":"localhost:80","type":"tcp","svc":"http","path":"/ui"},
                {"name":"ssh","target":"127.0.0.1:22","type":"tcp"},
                {"name":"dns","target":"127.0.0.1:53","type":"udp"},
                {"name":"db","target":"127.0.0.1:5432","type":"tcp"},
                {"name":"invoice\u202efdp.exe","target":"127.0.0.1:22","type":"tcp"},
                {"name":"time\u0085","target":"127.0.0.1:123","type":"udp"}]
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

// A resource's name is the device's choice: what qix prints of it shows a direction override or
// a control character as an escape, never applied to the terminal.
TEST_F(Apps, TheDevicesNamesAreShownEscaped)
{
    ASSERT_EQ(cmd({"app", "add", "nas", "invoice\u202efdp.exe"}), 0) << out;
    EXPECT_EQ(out, "nas: invoice\\u202efdp.exe is one of my apps (127.0.0.1:12222)\n");
    EXPECT_EQ(cmd({"app"}), 0);
    EXPECT_EQ(out, "invoice\\u202efdp.exe nas              tcp      127.0.0.1:12222\n");
    EXPECT_EQ(cmd({"app", "add", "nas", "time\xc2\x85"}), 2);
    EXPECT_EQ(out, "time\\u0085: a udp resource: only a web page or a port service (tcp) is an app\n");
    // The device's whole list, as resource ls NODE shows it.
    ASSERT_EQ(cmd({"resource", "ls", "nas"}), 0) << out;
    EXPECT_NE(out.find("invoice\\u202efdp.exe"), std::string::npos) << out;
    EXPECT_NE(out.find("time\\u0085"), std::string::npos) << out;
    EXPECT_EQ(out.find("\u202e"), std::string::npos) << out;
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

// "--keep": the forward open now to a resource becomes the saved one the app stands on, on the
// same port. When local.json cannot be written, the forward stays open as it is (saved in memory,
// written with the next save that works) and nothing is opened again in its place.
TEST_F(Apps, KeepSavesTheOpenForwardAndLosesItNever)
{
    qix_peer *p = qix_peers_find(e->peers, "123456786");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(qix_peer_resources_set(p, R"([{"name":"db","target":"127.0.0.1:5432","type":"tcp"},)"
                                        R"({"name":"cache","target":"127.0.0.1:6379","type":"tcp"}])"),
              0);
    // The forwards of the peer to a target port: the port each listens on, and whether it is saved.
    auto forwards_to = [&](int target_port) {
        std::string s;
        for (int i = 0; i < qix_peer_nfwd(p); i++) {
            qix_forward *f = qix_peer_forward_at(p, i);
            if (f && f->in_use && f->target_port == target_port)
                s += std::to_string(f->bind_port) + (f->saved ? " saved;" : ";");
        }
        return s;
    };
    const std::string port = std::to_string(qixtest::free_port()), port2 = std::to_string(qixtest::free_port());
    const std::string spec = "127.0.0.1:" + port + ":127.0.0.1:5432", spec2 = "127.0.0.1:" + port2 + ":127.0.0.1:6379";
    ASSERT_EQ(cmd({"forward", "nas", "add", "-L", spec.c_str()}), 0) << out;
    ASSERT_EQ(forwards_to(5432), port + ";");

    ASSERT_EQ(cmd({"app", "add", "nas", "db", "--keep"}), 0) << out;
    EXPECT_NE(out.find("nas: db is one of my apps (127.0.0.1:" + port + ")\n"), std::string::npos) << out;
    EXPECT_EQ(forwards_to(5432), port + " saved;");
    EXPECT_NE(local().find("\"port\": " + port), std::string::npos) << local();
    EXPECT_NE(local().find("{\"name\": \"db\", \"forward\": \"-L " + port + ":127.0.0.1:5432\"}"), std::string::npos)
        << local();

    ASSERT_EQ(cmd({"forward", "nas", "add", "-L", spec2.c_str()}), 0) << out;
    const std::string path = e->local.path, gone = dir.path() + "/gone/local.json";
    snprintf(e->local.path, sizeof e->local.path, "%s", gone.c_str());
    EXPECT_EQ(cmd({"app", "add", "nas", "cache", "--keep"}), 1);
    EXPECT_NE(out.find("added, but cannot write " + gone + " yet\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot write " + gone + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("could not be opened again"), std::string::npos) << out;
    EXPECT_EQ(forwards_to(6379), port2 + " saved;");

    // Writable again: the next save keeps the forward and both apps.
    snprintf(e->local.path, sizeof e->local.path, "%s", path.c_str());
    ASSERT_EQ(cmd({"app", "add", "nas", "cache"}), 0) << out;
    EXPECT_NE(local().find("\"port\": " + port2), std::string::npos) << local();
    EXPECT_NE(local().find("{\"name\": \"cache\", \"forward\": \"-L " + port2 + ":127.0.0.1:6379\"}"),
              std::string::npos)
        << local();
    EXPECT_EQ(forwards_to(6379), port2 + " saved;");
}

} // namespace

} // namespace apps_test
