// The daemon's side of file sharing over its control listener, with a fake core behind it:
// the "files" commands and files.json, the lease protocol (parking, revisions, browse relay),
// the resources it publishes and withdraws, the eight file-server slots, and who may lease.
#include <gtest/gtest.h>
#include <future>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "../console/console_util.h"
#include "files/files_state.h"
#include "files/serve.h"
#include "files_util.h"
#include "platform/json.h"
#include "testutil.h"

namespace lease_test {

using contest::curl;
using contest::quote;

namespace {

std::string own_user()
{
    char u[80];
    files_os_user(u, sizeof u);
    return u;
}

std::string json_str(const std::string &s)
{
    qix_out o{};
    qix_out_json_str(&o, s.data(), s.size());
    std::string r(o.data, o.len);
    qix_out_free(&o);
    return r;
}

// A daemon's control listener and file sharing over a fake core, its loop on a thread.
struct Sharing {
    qixtest::TempDir dir;
    app_ctx ctx{};
    contest::FakeCore core;
    std::string address, token = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    std::thread thread;
    std::string share = dir.file("pub");

    // With real_server, the own user's file server is the real program, with a configuration
    // and a control token to reach this daemon.
    explicit Sharing(const char *park_and_window = "300,60000", const std::string &status = "",
                     bool real_server = false)
    {
        setenv("QIX_TEST_FILES_MS", park_and_window, 1);
        if (!status.empty())
            core.status = status; // before the loop thread reads it
        mkdir(share.c_str(), 0755);
        snprintf(ctx.data_dir, sizeof ctx.data_dir, "%s", dir.path().c_str());
        address = "127.0.0.1:" + std::to_string(contest::free_port());
        ctx.loop = qix_loop_new();
        ctx.api = &contest::FAKE_API;
        ctx.core = &core;
        char err[300];
        ctx.ctl = qix_ctl_listen(ctx.loop, address.c_str(), token.c_str(), app_route, &ctx, err,
                                 sizeof err);
        ctx.files = files_main_new(&ctx);
        // The own user's file server would be this test program: a harmless one instead.
        snprintf(ctx.files->exe, sizeof ctx.files->exe, "%s", real_server ? QIX_BIN : "/bin/true");
        if (real_server) {
            std::string conf = dir.file("qix.conf");
            contest::write_file(conf, "control = " + address + "\n");
            contest::write_file(dir.file("control.token"), token + "\n");
            chmod(dir.file("control.token").c_str(), 0600);
            snprintf(ctx.conf_path, sizeof ctx.conf_path, "%s", conf.c_str());
        }
        thread = std::thread([this] { qix_loop_run(ctx.loop); });
    }
    ~Sharing()
    {
        qix_loop_stop(ctx.loop);
        thread.join();
        files_main_free(ctx.files);
        qix_ctl_close(ctx.ctl);
        qix_loop_free(ctx.loop);
        unsetenv("QIX_TEST_FILES_MS");
        unsetenv("QIX_TEST_CALLER_CHECK");
    }
    contest::Http post(const std::string &path, const std::string &body, const std::string &tok = "")
    {
        return curl("-X POST -H 'Authorization: Bearer " + (tok.empty() ? token : tok) +
                    "' --data-binary " + quote(body) + " http://" + address + path);
    }
    // "files" words through POST /v1/cmd: the daemon's code and output.
    std::pair<int, std::string> files(const std::vector<std::string> &words)
    {
        std::string body = "{\"argv\":[\"files\"";
        for (const std::string &w : words)
            body += "," + json_str(w);
        contest::Http h = post("/v1/cmd", body + "]}");
        qix_json_tok toks[8];
        qix_json_doc doc;
        int64_t code = -1;
        char out[8192] = "";
        if (h.status == 200 && qix_json_parse(&doc, h.body.data(), h.body.size(), toks, 8) == 0) {
            qix_json_get_int(&doc, 0, "code", -100, 100, &code);
            qix_json_get_str(&doc, 0, "out", out, sizeof out);
        }
        return {(int)code, out};
    }
    contest::Http lease(const std::string &user, long long rev, const std::string &rest = "",
                        const std::string &tok = "", long pid = 0)
    {
        return post("/v1/files/lease", "{\"user\":" + json_str(user) +
                                           (pid ? ",\"pid\":" + std::to_string(pid) : "") +
                                           ",\"rev\":" + std::to_string(rev) + ",\"shares\":[" +
                                           rest + "]}",
                    tok);
    }
    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> g(core.lock);
        std::vector<std::string> r;
        for (auto &c : core.calls) {
            std::string line;
            for (auto &w : c)
                line += (line.empty() ? "" : " ") + w;
            r.push_back(line);
        }
        return r;
    }
};

bool has(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

TEST(FilesLease, SharePublishedAsItsServerReportsAndWithdrawn)
{
    Sharing s("20000,60000");
    std::string me = own_user();
    auto add = s.files({"add", s.share, "--user", me});
    EXPECT_EQ(add.first, 0) << add.second;
    EXPECT_EQ(add.second, "pub: " + s.share + " shared; it is published once the file server of " +
                              me + " serves it (qix files ls)\n");
    EXPECT_EQ(s.files({"ls"}).second, "pub              " + s.share + "  (" + me +
                                          ")  waiting for its user's file server (it runs while "
                                          "the user is logged in)\n");
    // A file server that has applied nothing gets the list at once.
    contest::Http first = s.lease(me, -1);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{\"rev\":1,\"shares\":[{\"name\":\"pub\",\"dir\":" + json_str(s.share) +
                              "}],\"browse\":[]}\n");
    // With the revision applied and a port reported, the request is parked (until news, or the
    // park time of 20 s) and the port is published meanwhile.
    auto parked = std::async(std::launch::async, [&] {
        return s.lease(me, 1, "{\"name\":\"pub\",\"port\":5555,\"error\":\"\"}");
    });
    std::string added = "resource add tcp/http 127.0.0.1:5555/ pub --desc 文件共享（只读） --temp";
    qixtest::wait_until([&] { return has(s.commands(), added); }, filestest::WAIT_MS);
    EXPECT_TRUE(has(s.commands(), added));
    EXPECT_NE(s.files({}).second.find("serving on 127.0.0.1:5555\n"), std::string::npos);
    std::string status = curl("-H 'Authorization: Bearer " + s.token + "' http://" + s.address +
                              "/v1/status").body;
    EXPECT_NE(status.find("\"files\":{\"self\":" + json_str(me) + ",\"spawn\":true,\"users\":[" +
                          json_str(me) + "],\"shares\":[{\"name\":\"pub\",\"dir\":" +
                          json_str(s.share) + ",\"user\":" + json_str(me) +
                          ",\"state\":\"serving\",\"port\":5555}]},"),
              std::string::npos)
        << status;
    // A new port: withdrawn and published again in the same pass; the server's older parked
    // request is answered, the new one parked.
    auto waiting = std::async(std::launch::async, [&] {
        return s.lease(me, 1, "{\"name\":\"pub\",\"port\":6666}");
    });
    EXPECT_EQ(parked.get().body, "{\"rev\":1,\"shares\":[{\"name\":\"pub\",\"dir\":" +
                                     json_str(s.share) + ",\"port\":6666}],\"browse\":[]}\n");
    std::vector<std::string> c = s.commands();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[c.size() - 2], "resource del pub");
    EXPECT_EQ(c.back(), "resource add tcp/http 127.0.0.1:6666/ pub --desc 文件共享（只读） --temp");
    std::string saved = contest::read_file(s.dir.file("files.json"));
    EXPECT_EQ(saved, "{\"shares\":[\n  {\"name\":\"pub\",\"dir\":" + json_str(s.share) +
                         ",\"user\":" + json_str(me) + ",\"port\":6666}],\n\"published\":[\"pub\"]}\n");
    // A parked request is answered at once by a change.
    EXPECT_EQ(s.files({"del", "pub"}).second, "pub: deleted\n");
    EXPECT_EQ(waiting.get().body, "{\"rev\":2,\"shares\":[],\"browse\":[]}\n");
    EXPECT_EQ(s.commands().back(), "resource del pub");
}

// One user has one file server: while the process that holds the user's slot lives, another
// file server of that user is refused, so the two never take turns at unparking each other and
// publishing their own ports. One whose holder has ended takes the slot over.
TEST(FilesLease, ASecondFileServerOfAUserIsRefused)
{
    Sharing s("20000,60000");
    std::string me = own_user();
    ASSERT_EQ(s.files({"add", s.share, "--user", me}).first, 0);
    long first = (long)getpid(), second = 1; // two processes that live
    ASSERT_EQ(s.lease(me, -1, "", "", first).status, 200);
    auto parked = std::async(std::launch::async, [&] {
        return s.lease(me, 1, "{\"name\":\"pub\",\"port\":5555}", "", first);
    });
    std::string added = "resource add tcp/http 127.0.0.1:5555/ pub --desc 文件共享（只读） --temp";
    qixtest::wait_until([&] { return has(s.commands(), added); }, filestest::WAIT_MS);
    ASSERT_TRUE(has(s.commands(), added));
    contest::Http other = s.lease(me, -1, "{\"name\":\"pub\",\"port\":6666}", "", second);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body, "{\"error\":\"another file server of this user runs\"}\n");
    // The first one's parked request still waits, and its port alone stays published.
    EXPECT_NE(parked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    for (const std::string &c : s.commands())
        EXPECT_EQ(c.find("6666"), std::string::npos) << c;
    EXPECT_NE(s.files({"ls"}).second.find("serving on 127.0.0.1:5555"), std::string::npos);
    // A file server whose holder has ended takes the slot at once.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(s.lease("someone", -1, "", "", gone).status, 200);
    EXPECT_EQ(s.lease("someone", -1, "", "", second).status, 200);
    EXPECT_EQ(s.files({"del", "pub"}).first, 0); // answers the parked request
    EXPECT_EQ(parked.get().status, 200);
}

const std::string NAME_RULE = ": a name of 1 to 64 bytes without '|', '/', '\\', '<', '>', '&', "
                              "quotes or control characters, not . or .. (a description: under "
                              "160 bytes)\n";

TEST(FilesLease, CommandsRefuseWhatTheyCannotDo)
{
    Sharing s("300,60000", "{\"resources\":[{\"name\":\"taken\",\"type\":\"tcp\"}],\"peers\":[{"
                           "\"name\":\"x\",\"resources\":[{\"name\":\"theirs\"}]}],\"sessions\":[]}");
    std::string me = own_user();
    contest::write_file(s.dir.file("plain"), "a file\n");
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string out;
    } cases[] = {
        {{"add", "rel/dir", "--user", me}, 2, "rel/dir: the directory as a full path\n"},
        {{"add", s.share, "--name", std::string(65, 'n'), "--user", me}, 2,
         std::string(65, 'n') + NAME_RULE},
        {{"add", s.share, "--name", "a|b", "--user", me}, 2, "a|b" + NAME_RULE},
        {{"add", s.share, "--desc", std::string(160, 'd'), "--user", me}, 2, "pub" + NAME_RULE},
        // Names that would leave a path, or be read as markup, or split a line.
        {{"add", s.share, "--name", "..", "--user", me}, 2, ".." + NAME_RULE},
        {{"add", s.share, "--name", "a/b", "--user", me}, 2, "a/b" + NAME_RULE},
        {{"add", s.share, "--name", "<b>x</b>", "--user", me}, 2, "<b>x</b>" + NAME_RULE},
        {{"add", s.share, "--name", "a\nb", "--user", me}, 2, "a\nb" + NAME_RULE},
        {{"add", s.share + "/a\nb/c", "--user", me}, 2,
         "the directory's name holds a control character: give another\n"},
        // Folders that no file server could serve, and users that do not exist.
        {{"add", s.share + "/none", "--user", me}, 2, s.share + "/none: no such directory\n"},
        {{"add", s.dir.file("plain"), "--user", me}, 2, s.dir.file("plain") + ": not a directory\n"},
        {{"add", s.share, "--name", "x", "--user", "no-such-user-qix"}, 2,
         "no-such-user-qix: no such user\n"},
        {{"add", s.share, "--name", "taken", "--user", me}, 2,
         "taken: a resource of that name is published already; give another (--name)\n"},
        {{"add", s.share, "--bogus", "x"}, 2,
         "files add DIRECTORY [--name NAME] [--desc TEXT] [--user USER]: --bogus?\n"},
        {{"add", s.share, "--name"}, 2,
         "files add DIRECTORY [--name NAME] [--desc TEXT] [--user USER]: --name?\n"},
        {{"del"}, 2, "files [ls] | files add DIRECTORY [--name NAME] [--desc TEXT] [--user USER] | "
                     "files del NAME\n"},
        {{"del", "none"}, 1, "none: no such share (qix files ls)\n"},
        {{"frob"}, 2, "files [ls] | files add DIRECTORY [--name NAME] [--desc TEXT] [--user USER] | "
                      "files del NAME\n"},
        {{}, 0, "no shares (qix files add DIRECTORY [--name NAME])\n"},
        // A name a peer published is not this device's.
        {{"add", s.share, "--name", "theirs", "--user", me}, 0,
         "theirs: " + s.share + " shared; it is published once the file server of " + me +
             " serves it (qix files ls)\n"},
        {{"add", s.share + "/", "--name", "theirs", "--user", me}, 2,
         "theirs: there is a share of that name (qix files del theirs first)\n"},
        // The name comes from the folder, trailing slashes aside; "/" gives "files".
        {{"add", s.share + "//", "--user", me}, 0,
         "pub: " + s.share + "// shared; it is published once the file server of " + me +
             " serves it (qix files ls)\n"},
        {{"add", "/", "--user", me}, 0,
         "files: / shared; it is published once the file server of " + me +
             " serves it (qix files ls)\n"},
    };
    for (const Case &c : cases) {
        auto r = s.files(c.words);
        EXPECT_EQ(r.first, c.code) << c.words.size();
        EXPECT_EQ(r.second, c.out);
    }
    // Deleting the second of three leaves the first and the third, in that order.
    EXPECT_EQ(s.files({"del", "pub"}).first, 0);
    std::string ls = s.files({"ls"}).second;
    EXPECT_LT(ls.find("theirs "), ls.find("files "));
    EXPECT_EQ(ls.find("\npub "), std::string::npos) << ls;
    EXPECT_NE(ls.rfind("pub ", 0), 0u) << ls;
}

// Another user's folder that this user cannot open, shared by a root daemon, is refused: its
// file server could never serve it (root only: nobody's access is what counts).
TEST(FilesLease, AFolderItsUserCannotOpenIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to share a folder of another user";
    Sharing s;
    passwd *pw = getpwuid(65534);
    ASSERT_TRUE(pw);
    std::string nobody = pw->pw_name;
    chmod(s.dir.path().c_str(), 0755);
    chmod(s.share.c_str(), 0700); // root's alone
    auto r = s.files({"add", s.share, "--user", nobody});
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.second.rfind(s.share + ": " + nobody + " cannot open this directory", 0), 0u)
        << r.second;
    chmod(s.share.c_str(), 0755);
    EXPECT_EQ(s.files({"add", s.share, "--user", nobody}).first, 0);
}

// A share whose state cannot be kept says so: files.json that cannot be written (here a
// folder stands in its place) makes add and del hold for this run only, with status 3.
TEST(FilesLease, AChangeThatCannotBeSavedHoldsForThisRunOnly)
{
    Sharing s;
    std::string me = own_user();
    ASSERT_EQ(mkdir(s.dir.file("files.json").c_str(), 0700), 0);
    auto add = s.files({"add", s.share, "--user", me});
    EXPECT_EQ(add.first, 3);
    EXPECT_NE(add.second.find("for this run only: " + s.dir.file("files.json") + " cannot be written\n"),
              std::string::npos)
        << add.second;
    auto del = s.files({"del", "pub"});
    EXPECT_EQ(del.first, 3);
    EXPECT_EQ(del.second, "pub: deleted for this run only (" + s.dir.file("files.json") +
                              " cannot be written)\n");
}

// A share is "serving" only once the engine has published its resource: a refusal (here the
// engine's limit) shows as an error with the engine's reason and is not listed as published;
// deleting a share's resource by hand is refused with the command that ends the share.
TEST(FilesLease, ServingOnlyWhatTheEngineHasPublished)
{
    Sharing s("20000,60000");
    std::string me = own_user();
    s.core.set([](contest::FakeCore &f) {
        f.answer = [](app_cmd_done done, void *user, const std::vector<std::string> &w) {
            if (w.size() > 4 && w[1] == "add" && w[4] == "full")
                done(user, 2, "at most 32 resources\n");
            else
                done(user, 0, "ok\n");
        };
    });
    ASSERT_EQ(s.files({"add", s.share, "--name", "full", "--user", me}).first, 0);
    ASSERT_EQ(s.files({"add", s.share, "--name", "pub", "--user", me}).first, 0);
    s.lease(me, -1);
    auto parked = std::async(std::launch::async, [&] {
        return s.lease(me, 2, "{\"name\":\"full\",\"port\":5555},{\"name\":\"pub\",\"port\":5556}");
    });
    std::string ls;
    qixtest::wait_until([&] {
        ls = s.files({"ls"}).second;
        return ls.find("error: not published") != std::string::npos && ls.find("serving") != std::string::npos;
    }, filestest::WAIT_MS);
    EXPECT_NE(ls.find("(" + me + ")  error: not published: at most 32 resources\n"), std::string::npos)
        << ls;
    EXPECT_NE(ls.find("(" + me + ")  serving on 127.0.0.1:5556\n"), std::string::npos) << ls;
    std::string status = curl("-H 'Authorization: Bearer " + s.token + "' http://" + s.address +
                              "/v1/status").body;
    EXPECT_NE(status.find("\"state\":\"error\",\"port\":0,\"error\":\"not published: at most 32 "
                          "resources\"}"),
              std::string::npos)
        << status;
    EXPECT_NE(contest::read_file(s.dir.file("files.json")).find("\"published\":[\"pub\"]}"),
              std::string::npos);
    // The share's resource is not deleted behind its back.
    contest::Http del = s.post("/v1/cmd", "{\"argv\":[\"resource\",\"del\",\"pub\"]}");
    EXPECT_EQ(del.body, "{\"code\":1,\"out\":\"pub: the resource of a shared folder (qix files del "
                        "pub)\\n\"}\n");
    EXPECT_FALSE(has(s.commands(), "resource del pub"));
    // Nor replaced: a resource of a share's name is the share's, published or not.
    for (std::string name : {"pub", "full"}) {
        contest::Http add = s.post("/v1/cmd", "{\"argv\":[\"resource\",\"add\",\"tcp\","
                                              "\"127.0.0.1:9999\",\"" + name + "\"]}");
        EXPECT_EQ(add.body, "{\"code\":2,\"out\":\"" + name + ": the resource of a shared folder "
                            "(qix files): give another name, or qix files del " + name +
                            " first\\n\"}\n");
        EXPECT_FALSE(has(s.commands(), "resource add tcp 127.0.0.1:9999 " + name));
    }
    contest::Http other = s.post("/v1/cmd", "{\"argv\":[\"resource\",\"add\",\"tcp\","
                                            "\"127.0.0.1:9999\",\"docs\"]}");
    EXPECT_EQ(other.status, 200);
    EXPECT_TRUE(has(s.commands(), "resource add tcp 127.0.0.1:9999 docs"));
    EXPECT_EQ(s.files({"del", "pub"}).first, 0); // answers the parked request
    parked.get();
    EXPECT_TRUE(has(s.commands(), "resource del pub"));
}

// The daemon's own user's real file server: a shared folder renamed away reads "error: folder
// gone" (and is withdrawn) instead of "serving" a 404 for everything; a folder made again at
// that path is served again, on the same port.
TEST(FilesLease, AFolderGoneAndMadeAgainIsToldAndServedAgain)
{
    Sharing s("300,60000", "", true);
    std::string me = own_user();
    contest::write_file(s.share + "/old.txt", "old\n");
    auto until = [&](const std::string &want) {
        std::string ls;
        if (qixtest::wait_until([&] { return (ls = s.files({"ls"}).second).find(want) != std::string::npos; }, filestest::WAIT_MS))
            return ls;
        return "not seen: " + want + "\n" + ls;
    };
    // The file server is started once a share of its user exists.
    ASSERT_EQ(s.files({"add", s.share, "--user", me}).first, 0);
    std::string ls = until("serving on 127.0.0.1:");
    int port = atoi(ls.c_str() + ls.find("serving on 127.0.0.1:") + 21);
    ASSERT_GT(port, 0) << ls << contest::read_file(s.dir.file("files.log"));
    EXPECT_EQ(filestest::get(port, "/old.txt").body, "old\n");

    ASSERT_EQ(rename(s.share.c_str(), (s.share + ".away").c_str()), 0);
    ls = until("error: folder gone\n");
    EXPECT_EQ(ls, "pub              " + s.share + "  (" + me + ")  error: folder gone\n");
    EXPECT_TRUE(has(s.commands(), "resource del pub"));
    EXPECT_EQ(filestest::get(port, "/old.txt").status, 503);

    mkdir(s.share.c_str(), 0755);
    contest::write_file(s.share + "/new.txt", "new\n");
    ls = until("serving on 127.0.0.1:");
    EXPECT_NE(ls.find("serving on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
        << ls;
    EXPECT_EQ(filestest::get(port, "/new.txt").body, "new\n");
    EXPECT_EQ(filestest::get(port, "/old.txt").status, 404);
    EXPECT_EQ(s.files({"del", "pub"}).first, 0);
}

TEST(FilesLease, BrowseRelayedThroughTheUsersFileServer)
{
    Sharing s;
    std::string me = own_user();
    mkdir(s.dir.file("pub/zeta").c_str(), 0755);
    mkdir(s.dir.file("pub/alpha").c_str(), 0755);
    mkdir(s.dir.file("pub/.hidden").c_str(), 0755);
    s.lease(me, -1); // the file server is alive
    auto browse = std::async(std::launch::async, [&] { return s.files({"browse", s.share}); });
    // The next lease carries the question; the file server's answer goes back to the command.
    contest::Http q;
    qixtest::wait_until([&] { return (q = s.lease(me, 0)).body.find("\"browse\":[{") != std::string::npos; },
                        filestest::WAIT_MS, 10);
    ASSERT_NE(q.body.find("\"browse\":[{\"id\":1,\"path\":" + json_str(s.share) + "}]"),
              std::string::npos)
        << q.body;
    qix_out a{};
    serve_browse_answer(&a, 1, s.share.c_str());
    std::string answer(a.data, a.len);
    qix_out_free(&a);
    EXPECT_EQ(answer, "{\"id\":1,\"sep\":\"/\",\"path\":" + json_str(s.share) + ",\"parent\":" +
                          json_str(s.dir.path()) + ",\"more\":false,\"dirs\":[\"alpha\",\"zeta\"]}");
    s.post("/v1/files/lease", "{\"user\":" + json_str(me) + ",\"rev\":0,\"shares\":[],\"browsed\":[" +
                                  answer + "]}");
    auto r = browse.get();
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, answer);
}

TEST(FilesLease, NinthUserIsRefusedAndBadBodies)
{
    Sharing s;
    for (int i = 1; i <= 8; i++)
        EXPECT_EQ(s.lease("user" + std::to_string(i), -1).status, 200) << i;
    contest::Http ninth = s.lease("user9", -1);
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(ninth.body, "{\"error\":\"too many users' file servers\"}\n");
    EXPECT_EQ(s.lease("user3", -1).status, 200); // a known user keeps its slot
    contest::Http bad = s.post("/v1/files/lease", "{\"rev\":1}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"body: {\\\"user\\\": \\\"...\\\", \\\"rev\\\": N, "
                        "\\\"shares\\\": [...]}\"}\n");
    EXPECT_EQ(s.post("/v1/files/lease", "{\"user\":\"a\",\"rev\":-5,\"shares\":[]}").status, 400);
    EXPECT_EQ(curl("-H 'Authorization: Bearer " + s.token + "' http://" + s.address +
                   "/v1/files/lease").status,
              405);
}

// A browse answer stops taking names before it outgrows what a lease body carries beside the
// share report, and says that the list is cut.
TEST(FilesLease, BrowseAnswerIsCutToFitTheLeaseBody)
{
    qixtest::TempDir dir;
    std::string many = dir.file("many");
    mkdir(many.c_str(), 0755);
    for (int i = 0; i < 300; i++) {
        char name[128];
        snprintf(name, sizeof name, "%03d-%s", i, std::string(90, 'x').c_str());
        mkdir((many + "/" + name).c_str(), 0755);
    }
    qix_out a{};
    serve_browse_answer(&a, 7, many.c_str());
    std::string answer(a.data, a.len);
    qix_out_free(&a);
    EXPECT_LE(answer.size(), SERVE_BROWSE_ANSWER_MAX);
    EXPECT_NE(answer.find(",\"more\":true,"), std::string::npos);
    std::vector<qix_json_tok> toks(1024);
    qix_json_doc doc;
    ASSERT_EQ(qix_json_parse(&doc, answer.data(), answer.size(), toks.data(), (int)toks.size()), 0);
    int dirs = qix_json_get(&doc, 0, "dirs");
    ASSERT_GE(dirs, 0);
    EXPECT_GT(toks[dirs].count, 50); // as many as fit, in order
    char first[128];
    qix_json_str(&doc, qix_json_item(&doc, dirs, 0), first, sizeof first);
    EXPECT_EQ(std::string(first, 4), "000-");
}

// The caller check: a process of another uid may not lease for this user (root only: the test
// drops a child to uid 65534).
TEST(FilesLease, AnotherUidIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another uid";
    Sharing s;
    setenv("QIX_TEST_CALLER_CHECK", "1", 1);
    int port = atoi(s.address.c_str() + s.address.rfind(':') + 1);
    auto as_nobody = [&](const std::string &request) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(100);
            filestest::Reply r = filestest::raw(port, request);
            _exit(r.status == 403 && r.body == "{\"error\":\"a file server of another user\"}\n" ? 3
                  : r.status == 200                                                          ? 2
                                                                                             : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    auto lease_for = [&](const std::string &user, const std::string &tok) {
        std::string body = "{\"user\":\"" + user + "\",\"rev\":-1,\"shares\":[]}";
        return "POST /v1/files/lease HTTP/1.1\r\nHost: " + s.address + "\r\nAuthorization: Bearer " +
               tok + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    EXPECT_EQ(as_nobody(lease_for("root", s.token)), 3);
    EXPECT_EQ(as_nobody(lease_for("nobody", s.token)), 2);
    EXPECT_EQ(as_nobody(lease_for("NOBODY", s.token)), 3); // names are compared exactly
    // A user's own lease credential: a file of theirs, good for their name from their uid only.
    std::string me = own_user();
    passwd *pw = getpwuid(65534);
    ASSERT_TRUE(pw);
    std::string nobody = pw->pw_name;
    chmod(s.dir.path().c_str(), 0755); // nobody opens the folder it is given
    EXPECT_EQ(s.files({"add", s.share, "--user", nobody}).first, 0);
    std::string path = s.dir.file(("files-lease-" + nobody + ".token").c_str());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string cred = contest::read_file(path);
    cred.resize(cred.find('\n'));
    EXPECT_EQ(as_nobody(lease_for(nobody, cred)), 2);
    EXPECT_EQ(as_nobody(lease_for("root", cred)), 3);
    EXPECT_EQ(s.lease(nobody, -1, "", cred).status, 403); // from root's uid
    EXPECT_EQ(curl("-H 'Authorization: Bearer " + cred + "' http://" + s.address + "/v1/status")
                  .status,
              401);
    EXPECT_EQ(s.post("/v1/cmd", "{\"argv\":[\"files\"]}", cred).status, 401);
}

// Runs the program as uid and gid with args; its standard error, and its exit status in *status
// (-1 when it still runs at the bound: then it is killed). A still-running server is left to
// run when keep is set, its pid in *keep.
std::string run_as(uid_t uid, gid_t gid, const std::vector<std::string> &args, int *status,
                   pid_t *keep = nullptr, int bound_ms = 10000)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(100);
        qixtest::exec_program(QIX_BIN, args);
    }
    close(p[1]);
    std::string err;
    *status = -1;
    int64_t end = qix_mono_ms() + bound_ms;
    int ended = 0; // its standard error closed: it has ended, or is ending
    for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        int left = (int)(end - qix_mono_ms());
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) {
            ended = 1;
            break;
        }
        err.append(buf, (size_t)n);
        if (keep && err.find(" on 127.0.0.1:") != std::string::npos)
            break;
    }
    close(p[0]);
    int st = 0;
    if (keep) {
        *keep = pid;
        return err;
    }
    if (waitpid(pid, &st, ended ? 0 : WNOHANG) == pid)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    else {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return err;
}

// The guide's set-up for another user's folder (qix run as root, USER runs its own file server
// with this qix's configuration and data directory): with the data directory private, as qix
// makes it, USER's file server could never read its lease credential, so the share is refused
// with the reason; USER's file server itself names that file. Let in, the set-up serves.
TEST(FilesLease, AnotherUsersShareNeedsItsUserToReachTheLeaseCredential)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to share a folder of another user";
    Sharing s;
    passwd *pw = getpwuid(65534);
    ASSERT_TRUE(pw);
    std::string nobody = pw->pw_name;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    qixtest::TempDir theirs;
    chmod(theirs.path().c_str(), 0755);
    std::string folder = theirs.file("folder"), conf = theirs.file("qix.conf");
    mkdir(folder.c_str(), 0755);
    contest::write_file(folder + "/hello.txt", "hello\n");
    contest::write_file(conf, "control = " + s.address + "\n");
    chmod(conf.c_str(), 0644);
    std::string data = s.dir.path();
    std::string cred = s.dir.file(("files-lease-" + nobody + ".token").c_str());
    std::vector<std::string> serve = {"-c", conf, "--dir", data, "files-serve", "--user", nobody};

    ASSERT_EQ(chmod(data.c_str(), 0700), 0);
    auto add = s.files({"add", folder, "--name", "theirs", "--user", nobody});
    EXPECT_EQ(add.first, 2);
    EXPECT_EQ(add.second, nobody + " cannot enter " + data + ", where its file server reads its "
                          "lease credential: let it in (chmod o+x " + data + "; the files there "
                          "stay private) or run qix with a data directory it can enter (--dir)\n");
    EXPECT_EQ(s.files({"ls"}).second, "no shares (qix files add DIRECTORY [--name NAME])\n");
    int status;
    std::string err = run_as(uid, gid, serve, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "qix files-serve: cannot read the lease credential " + cred + " (the qix that "
                   "shares this user's folders makes it there; this user must be able to enter "
                   "that folder)\n");

    ASSERT_EQ(chmod(data.c_str(), 0711), 0);
    add = s.files({"add", folder, "--name", "theirs", "--user", nobody});
    ASSERT_EQ(add.first, 0) << add.second;
    pid_t server = 0;
    err = run_as(uid, gid, serve, &status, &server);
    std::string ls;
    qixtest::wait_until([&] { return (ls = s.files({"ls"}).second).find("serving on") != std::string::npos; }, filestest::WAIT_MS);
    EXPECT_NE(ls.find("(" + nobody + ")  serving on 127.0.0.1:"), std::string::npos) << ls << err;
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
}

} // namespace lease_test
