// The missing-argument checks of the command tables, the synopsis of "account" against what its
// verbs read, and the after-failure hook that shows the running daemon's nodes or forwards.
#include <gtest/gtest.h>

#include "console_util.h"
#include "platform/file_io.h"
#include "qix_proc.h"
#include "testutil.h"

namespace cmds_test {

namespace {

// Standard error of a call to app_check_args, and its result.
std::pair<int, std::string> check(app_ctx *ctx, std::vector<std::string> words)
{
    // The pointers lead into words, which is this function's own copy, so they are writable and
    // last through the call. No null pointer ends the array; the count alone bounds it.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // Text still buffered from before must go to the real standard error, not into the capture.
    fflush(stderr);
    FILE *tmp = tmpfile();
    // Keeps the real standard error open under another number, so that it can be put back after
    // descriptor 2 is pointed at the temporary file.
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    int rc = app_check_args(ctx, (int)argv.size(), argv.data());
    // Has to come before descriptor 2 is restored, or buffered output of the call would miss the
    // temporary file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string err;
    // Descriptor 2 shared its file position with tmp, which therefore stands after the written
    // text; reading has to start from the beginning.
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        err.append(buf, n);
    fclose(tmp);
    return {rc, err};
}

} // namespace

TEST(Cmds, MissingArguments)
{
    app_ctx ctx{};
    snprintf(ctx.data_dir, sizeof ctx.data_dir, "/nonexistent");
    // With control off and a data directory that does not exist, the outcome rests on the words
    // alone and not on a daemon that happens to run on the machine.
    qix_conf_set(&ctx.conf, "control", "off");
    const char *B = "give forward numbers (qix forward lists them), or: qix forward NODE del -L|-D|-R SPEC";
    struct Case {
        std::vector<std::string> words;
        const char *message; // null: passes
    } cases[] = {
        {{"node"}, nullptr},
        {{"node", "add"}, "which node? Give its number, a name given before, or HOST:PORT"},
        {{"node", "add", "1.2.3.4:5", "--psk-file", "k"}, nullptr},
        {{"node", "del"}, "which node? Give its number or its name (or all)"},
        {{"node", "wake"}, "which node? Give its number or its name (or all)"},
        {{"node", "set", "nas"}, "what to set? --name NAME or --nick TEXT"},
        {{"node", "set", "nas", "--name", "x"}, nullptr},
        {{"node", "list"}, "add, del, set or wake? (qix node alone lists the nodes)"},
        {{"forward"}, nullptr},
        {{"forward", "nas"}, nullptr},
        {{"forward", "ls"}, "no ls needed: qix forward shows the forwards (qix forward NODE those of one node)"},
        {{"forward", "add", "-L", "1:a:2"}, "the node comes first: qix forward NODE add -L|-D|-R SPEC"},
        {{"forward", "del"}, "which forward? Give its number (qix forward lists them)"},
        {{"forward", "del", "3", "4"}, nullptr},
        {{"forward", "del", "3", "x"}, B},
        {{"forward", "nas", "ls"}, "no ls needed: qix forward NODE shows its forwards"},
        {{"forward", "nas", "up"}, "add or del after the node?"},
        {{"forward", "nas", "add"}, "which forward? Give -L, -D, -R or -T and its spec"},
        // "-L" has a word after it, but not a forward: refused before anything starts
        {{"forward", "nas", "add", "-L", "--save"},
         "nas: bad forward -L --save: the form is -L [BIND:]PORT:HOST:HOSTPORT[/udp] (an IPv6 "
         "address in brackets)"},
        {{"forward", "nas", "add", "-L", "8080:127.0.0.1:80", "--save"}, nullptr},
        {{"forward", "nas", "add", "--save", "-L"}, "which forward? Give -L, -D, -R or -T and its spec"},
        {{"forward", "nas", "del", "2"}, nullptr},
        {{"forward", "nas", "del"}, "which forward? Give its number (qix forward lists them)"},
        {{"set", "a"}, "give a setting and its value (qix get lists them)"},
        {{"set", "a", "b"}, nullptr},
        {{"passwd"}, "give the new password, or --reset"},
        {{"unpair"}, "which caller? Its line in qix show, or all"},
        {{"listen"}, "which port? e.g. qix listen 9850 --psk-file key"},
        {{"unbind"}, "which device? Give its number"},
        {{"share-accept"}, "give the invitation code"},
        {{"account"}, "what to do? register, login, logout, show, passwd, reset or delete"},
        {{"account", "register", "me@example.com"}, "give your email or phone and a name"},
        {{"account", "login"}, "give your email or phone"},
        {{"account", "login", "--google"}, nullptr},
        {{"status"}, nullptr},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        auto [rc, err] = check(&ctx, c.words);
        if (!c.message) {
            EXPECT_EQ(rc, 0);
            // Passing also means silent: accepted words may not print a warning.
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(rc, 2);
        // For "node del" this is "qix node: which node? Give its number or its name (or all)",
        // then a line starting "Usage:   qix node". Only this beginning is compared, so the rest
        // of the synopsis may change freely.
        std::string head = "qix " + c.words[0] + ": " + c.message + "\nUsage:   qix " + c.words[0];
        EXPECT_EQ(err.substr(0, head.size()), head);
        EXPECT_NE(err.find("More:    qix help " + c.words[0] + "\n"), std::string::npos);
    }
    // Releases the entry that qix_conf_set put into the configuration.
    qix_conf_free(&ctx.conf);
}

// The synopsis of "account" names -p for each verb whose reader takes it, and for no other: a
// verb's line of "qix help account" against what the verb does with "-p PASSWORD" after its own
// words (a usage error, exit 2, or its request tried: here on a qix without a platform, exit 1).
TEST(Cmds, TheAccountSynopsisNamesThePasswordWhereAVerbTakesIt)
{
    qixtest::TempDir dir;
    // Gives each command a configuration of its own, with control off, so that no running daemon
    // takes part.
    ASSERT_TRUE(contest::write_file(dir.file("qix.conf"), "control = off\n"));
    std::string help = contest::qix_run(dir.path(), {"help", "account"}).out;
    struct Case {
        const char *verb;
        std::vector<std::string> words;
    } cases[] = {
        {"register", {"me@example.com", "Me"}}, {"login", {"me@example.com"}}, {"logout", {}},
        {"show", {}}, {"passwd", {}}, {"reset", {"me@example.com"}}, {"delete", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verb);
        std::string line;
        for (size_t at = 0, eol; at < help.size(); at = eol + 1) {
            eol = help.find('\n', at);
            // A last line without a newline ends at the end of the text; at then becomes size + 1
            // and the loop stops.
            eol = eol == std::string::npos ? help.size() : eol;
            // The added space lets a verb at the very end of a line match too: "qix account
            // logout" contains " logout " only with it. If several lines match, the last one is
            // kept.
            std::string l = help.substr(at, eol - at) + " ";
            if (l.find("qix account ") != std::string::npos &&
                l.find(std::string(" ") + c.verb + " ") != std::string::npos)
                line = l;
        }
        // Without this, a verb missing from the help would look like one whose line does not offer
        // -p.
        ASSERT_FALSE(line.empty()) << help;
        std::vector<std::string> args = {"-c", dir.file("qix.conf"), "account", c.verb};
        args.insert(args.end(), c.words.begin(), c.words.end());
        args.insert(args.end(), {"-p", "pw-SECRET"});
        contest::Run r = contest::qix_run(dir.path(), args);
        // Both sides are truth values that must agree. Exit 2 means the verb refused -p, so its
        // line must not name it; any other status means -p was read, so the line must.
        EXPECT_EQ(r.status != 2, line.find("[-p PASSWORD") != std::string::npos)
            << line << "\n" << r.err;
        // The password must not be repeated in the error output, whether the verb took it or
        // refused it.
        EXPECT_EQ(r.err.find("pw-SECRET"), std::string::npos) << r.err;
    }
}

TEST(Cmds, AFailedDeleteShowsWhatIsLeft)
{
    contest::Daemon d;
    d.core.set([](contest::FakeCore &c) {
        // The answer shows which request came: "forward nas" gets two lines, the first with
        // "(nas)", while a single word such as "node" gets one line.
        c.answer = [](app_cmd_done done, void *user, const std::vector<std::string> &w) {
            std::string text = w.size() > 1 ? "1 -L 8080 (" + w[1] + ")\n2 -D 1080\n" : "1 -L 8080\n";
            done(user, 0, text.c_str());
        };
    });
    qixtest::TempDir dir;
    app_ctx ctx{};
    snprintf(ctx.data_dir, sizeof ctx.data_dir, "%s", dir.path().c_str());
    // ctx plays the client of this daemon: it has the daemon's address here, and the token goes
    // into control.token in its data directory before the first check.
    qix_conf_set(&ctx.conf, "control", d.address.c_str());
    std::string tok = d.token + "\n";
    ASSERT_EQ(qix_file_write(dir.file("control.token").c_str(), tok.data(), tok.size(), 0600), 0);

    auto [rc, err] = check(&ctx, {"forward", "nas", "del"});
    EXPECT_EQ(rc, 2);
    // The listing follows the usage error under its own heading, with each line of the daemon's
    // answer indented by four spaces.
    EXPECT_NE(err.find("\nForwards now:\n    1 -L 8080 (nas)\n    2 -D 1080\n"), std::string::npos) << err;
    // The hook asks for the listing of the named node only: "del" is dropped and "nas" kept.
    EXPECT_EQ(d.core.last(), (std::vector<std::string>{"forward", "nas"}));

    std::tie(rc, err) = check(&ctx, {"node", "del"});
    EXPECT_NE(err.find("\nNodes now:\n    1 -L 8080\n"), std::string::npos) << err;
    // No node was named in "node del", so the request is the bare "node".
    EXPECT_EQ(d.core.last(), (std::vector<std::string>{"node"}));

    // No daemon: nothing more is shown.
    d.stop();
    qix_ctl_close(d.ctx.ctl);
    // Cleared so that the closed handle is not left in the daemon's context for later use.
    d.ctx.ctl = nullptr;
    std::tie(rc, err) = check(&ctx, {"forward", "del"});
    // ctx still holds the old address and token, but nothing answers there any more, so even the
    // heading is left out.
    EXPECT_EQ(err.find("Forwards now:"), std::string::npos);
    qix_conf_free(&ctx.conf);
}

} // namespace cmds_test
