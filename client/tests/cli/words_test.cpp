// One verdict on a node's words, whatever path reads them: each form of a node text (flags before
// and after a secret, tabs, several blanks, several nodes, spellings that no reader takes) goes
// through the reader itself, the wiper of the command line (run --node and node add), the check
// before anything starts, the engine's node add, the words a restart remembers, and what start,
// restart and service install refuse to keep. Then the bounds of run's nodes, and the checks of
// forward texts of a module's kind.
#include "../engine/engine_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../console/console_util.h"
#include "account/plat.h"
#include "cli.h"
#include "cli_words.h"
#include "console.h"
#include "mappings.h"
#include "platform/file_io.h"
#include "service/service.h"

using namespace enginetest;

namespace words_test {

namespace {

const char NUMBER[] = "123456786"; // a device number that reads
const char PW[] = "pw-4417-secret";

// The words of a text as node add takes them.
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> w;
    for (size_t at = 0; at < text.size();) {
        at = text.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", at);
        w.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end;
    }
    return w;
}

// What app_take_secrets did to a command line, in a child process (it keeps what it takes for
// the life of the process): its result, the command line's own bytes afterwards (what other users
// read) and the words that the program reads on with.
struct Wiped {
    int rc = -100;
    std::vector<std::string> shown, kept;
};

Wiped wipe(const std::vector<std::string> &words)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::vector<std::vector<char>> bufs;
        for (const std::string &w : words)
            bufs.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
        std::vector<char *> argv;
        for (auto &b : bufs)
            argv.push_back(b.data());
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        int rc = app_take_secrets(argv[0], (int)argv.size(), argv.data());
        std::string out = std::to_string(rc) + '\n';
        for (auto &b : bufs)
            out += std::string(b.data()) + '\n';
        for (char *a : argv)
            out += std::string(a) + '\n';
        ssize_t ignored = write(p[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(p[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    Wiped w;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(got.substr(at, end - at));
    if (lines.size() != 2 * words.size() + 1)
        return w;
    w.rc = atoi(lines[0].c_str());
    w.shown.assign(lines.begin() + 1, lines.begin() + 1 + (long)words.size());
    w.kept.assign(lines.begin() + 1 + (long)words.size(), lines.end());
    return w;
}

std::string joined(const std::vector<std::string> &w)
{
    std::string s;
    for (const std::string &x : w)
        s += x + "\n";
    return s;
}

class Words : public EngineFixture {
  public:
    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_EQ(qix_register_module(&qix_mod_cli), 0);
        qix_register_module(&qix_mod_mappings);
        qix_register_module(&qix_mod_console);
        opt.data_dir = dir.path().c_str();
        write("qix.conf", platform_conf() + "udp_port = 0\n");
        ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
        key = random_key_b64();
        key_file = dir.file("peer.key");
        ASSERT_EQ(qix_file_write(key_file.c_str(), key.data(), key.size(), 0600), 0);
    }
    std::string key, key_file;
};

} // namespace

TEST_F(Words, EveryPathFindsTheSameSecretsAndErrors)
{
    struct Form {
        const char *what;
        std::string text;   // KEY: a key, PW: a password, FILE: a key file, PEER: a direct node
        const char *secret; // the option that holds a secret, or nullptr
        bool usage;         // the words do not read
    };
    const std::string peer = "127.0.0.1:9850";
    const Form forms[] = {
        {"a key", "PEER --psk KEY", "--psk", false},
        {"a key after --temp", "PEER --temp --psk KEY", "--psk", false},
        {"a key after --once and before a name", "PEER --once --psk KEY --name viaonce", "--psk", false},
        {"a key between tabs", "PEER\t--psk\tKEY", "--psk", false},
        {"a key among blanks and --no-wait", "  PEER   --no-wait  --psk   KEY  ", "--psk", false},
        {"a password after --no-wait", std::string(NUMBER) + " --no-wait -p PW", "-p", false},
        {"a password after --on-demand", std::string(NUMBER) + " --on-demand -p PW --name nas", "-p", false},
        {"a password after a forward", std::string(NUMBER) + " -L 8080:127.0.0.1:80 -p PW", "-p", false},
        {"a password and a key of a second node", std::string(NUMBER) + " -p PW + PEER --temp --psk KEY",
         "-p", false},
        {"a key file", "PEER --psk-file FILE --name byfile", nullptr, false},
        {"a nick that reads as -p", std::string(NUMBER) + " --nick -p", nullptr, false},
        {"a key in a spelling no reader takes", "PEER --psk=KEY", nullptr, true},
        {"a password left out", std::string(NUMBER) + " --temp -p", nullptr, true},
        {"a key before a mistyped flag", "PEER --psk KEY --tmp", "--psk", true},
        {"a key of a node whose port was left out", "127.0.0.1 --psk KEY", "--psk", true},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.what);
        std::string text = f.text;
        for (auto [from, to] : {std::pair<std::string, std::string>{"PEER", peer}, {"KEY", key},
                                {"PW", PW}, {"FILE", key_file}})
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        std::vector<std::string> words = split(text);
        bool secret = f.secret != nullptr;
        auto holds_secret = [&](const std::string &s) {
            return s.find(key) != std::string::npos || s.find(PW) != std::string::npos;
        };

        // The reader.
        const char *found = qix_words_text_secret(text.c_str());
        EXPECT_STREQ(found, f.secret);

        // The wiper of run --node: what other users read holds no secret; run reads on the
        // same text.
        Wiped run = wipe({"run", "--node", text});
        EXPECT_EQ(run.rc, 0);
        ASSERT_EQ(run.shown.size(), 3u);
        if (secret) {
            EXPECT_FALSE(holds_secret(run.shown[2])) << run.shown[2];
        }
        EXPECT_EQ(run.kept[2], text);
        EXPECT_EQ(run.shown[2] != text, secret) << run.shown[2];
        // The wiper of node add: the same words are secrets.
        std::vector<std::string> add = {"node", "add"};
        add.insert(add.end(), words.begin(), words.end());
        Wiped node = wipe(add);
        EXPECT_EQ(node.rc, 0);
        if (secret) {
            EXPECT_FALSE(holds_secret(joined(node.shown))) << joined(node.shown);
        }
        EXPECT_EQ(joined(node.shown) != joined(add), secret) << joined(node.shown);
        EXPECT_EQ(node.kept, add);

        // The check before anything starts, for run and for node add.
        char why[600] = "";
        std::vector<const char *> run_argv = {"run", "--node", text.c_str()};
        EXPECT_EQ(qix_words_run_check(3, run_argv.data(), why, sizeof why), f.usage ? 2 : 0) << why;
        if (secret) {
            EXPECT_FALSE(holds_secret(why)) << why; // what it says of the text it refuses
        }
        std::vector<const char *> add_argv;
        for (const std::string &w : add)
            add_argv.push_back(w.c_str());
        EXPECT_EQ(qix_cli_words_check((int)add_argv.size(), add_argv.data(), why, sizeof why),
                  f.usage ? 2 : 0)
            << why;
        // The engine's node add.
        CmdResult r = run_command(engine, add);
        EXPECT_EQ(r.code == 2, f.usage) << r.code << " " << r.out;

        // The words a restart would replay (of a daemon that ran: words that read): the reason
        // instead, and never the secret.
        app_ctx ctx{};
        std::vector<std::string> daemon = {"run", "--node", text};
        std::vector<char *> dargv;
        for (std::string &w : daemon)
            dargv.push_back(w.data());
        app_again_note(&ctx, (int)dargv.size(), dargv.data());
        std::string again = ctx.again.data ? ctx.again.data : "";
        EXPECT_EQ(again.rfind("\"", 0) == 0, secret) << again;
        if (secret || !f.usage) {
            EXPECT_FALSE(holds_secret(again)) << again;
        }
        qix_out_free(&ctx.again);

        // What start, restart and service install would keep: refused.
        for (std::vector<std::string> kept :
             {std::vector<std::string>{"start", "--node", text}, {"restart", "-d", "--node", text},
              {"service", "install", "run", "--node", text},
              {"service", "install", "--name", "x", "run", "--log", "l", "--node", text}}) {
            Wiped k = wipe(kept);
            EXPECT_EQ(k.rc != 0, secret) << kept[0];
        }
    }
}

// bind's pairing password and the account's password after -p, read by the same reader on every
// path: the wiper of the command line, the check before anything starts, the reading of the
// account's and the device's operation, and the engine's bind. A word that stands as a value
// of another option is none; a key given to a command that takes none is one still.
TEST_F(Words, BindAndAccountFindTheirPasswordsOnEveryPath)
{
    struct Form {
        std::vector<std::string> argv; // KEY: a key, PW: a password
        const char *secret;            // the option that holds a secret, or nullptr
        bool usage;                    // the words do not read
    };
    const std::string n = NUMBER, me = "me@example.com";
    const Form forms[] = {
        {{"bind", n, "-p", "PW"}, "-p", false},
        {{"bind", "-p", "PW", n}, "-p", false},
        {{"bind", n, "-p", "-x"}, "-p", false}, // a password that starts with a dash
        {{"bind", n, "-p"}, nullptr, true},
        {{"bind", n, "--psk", "KEY"}, "--psk", true},
        {{"bind", n, "-p", "PW", "extra"}, "-p", true},
        {{"bind", "-p", "PW"}, "-p", true},
        {{"account", "login", me, "-p", "PW"}, "-p", false},
        {{"account", "login", "-p", "PW", me}, "-p", false},
        {{"account", "register", me, "Me", "-p", "PW"}, "-p", false},
        {{"account", "register", me, "-p", "PW"}, "-p", false},
        {{"account", "reset", me, "-p", "PW"}, "-p", false},
        {{"account", "delete", "-p", "PW"}, "-p", false},
        {{"account", "passwd", "-p", "PW"}, "-p", false},
        {{"account", "login", "--google", "--name", "-p"}, nullptr, false},
        {{"account", "show", "-p", "PW"}, "-p", true},
        {{"account", "delete", "--google", "-p", "PW"}, "-p", true},
        {{"account", "login", me, "-p"}, nullptr, true},
        {{"account", "login", me, "--psk", "KEY"}, "--psk", true},
        {{"account", "register", "-p", "PW"}, "-p", true},
    };
    for (const Form &f : forms) {
        std::vector<std::string> words = f.argv;
        for (std::string &w : words)
            w = w == "PW" ? PW : w == "KEY" ? key : w;
        SCOPED_TRACE(joined(words));
        std::vector<const char *> argv;
        for (const std::string &w : words)
            argv.push_back(w.c_str());
        bool secret = f.secret != nullptr;

        // The reader.
        EXPECT_STREQ(qix_words_secret((int)argv.size(), argv.data(), nullptr), f.secret);

        // The wiper: what other users read holds no secret; the command reads on the same words.
        Wiped w = wipe(words);
        EXPECT_EQ(w.rc, 0);
        std::string shown = joined(w.shown);
        if (secret) {
            EXPECT_EQ(shown.find(PW), std::string::npos) << shown;
            EXPECT_EQ(shown.find(key), std::string::npos) << shown;
        }
        EXPECT_EQ(shown != joined(words), secret) << shown;
        EXPECT_EQ(w.kept, words);

        // The check before anything starts refuses nothing that reads.
        app_ctx ctx{};
        std::vector<std::vector<char>> bufs;
        std::vector<char *> args;
        for (const std::string &x : words)
            bufs.emplace_back(x.c_str(), x.c_str() + x.size() + 1);
        for (auto &b : bufs)
            args.push_back(b.data());
        int check = app_check_args(&ctx, (int)args.size(), args.data());
        EXPECT_TRUE(check == 0 || f.usage) << check;
        qix_out why{};
        EXPECT_EQ(qix_console_words_check((int)argv.size(), argv.data(), &why) != 0,
                  f.usage && words[0] == "bind")
            << (why.data ? why.data : "");
        qix_out_free(&why);

        // The operation read from the words: its password is the one given.
        plat_op op{};
        int rc = app_platform_parse(args[0], (int)args.size(), args.data(), &op);
        EXPECT_EQ(rc != 0, f.usage) << rc;
        if (!f.usage) {
            auto p = std::find(words.begin(), words.end(), "-p");
            EXPECT_STREQ(op.password, secret ? (p + 1)->c_str() : nullptr);
        }

        // The engine's bind: a usage error, or on to the account it lacks.
        if (words[0] == "bind") {
            CmdResult r = run_command(engine, words);
            EXPECT_EQ(r.code, f.usage ? 2 : 1) << r.out;
        }
    }
    // A password in a spelling that no reader takes is refused without being repeated, by the
    // engine's bind as by the check before it.
    std::string eq = std::string("--password=") + PW;
    const char *spelt[] = {"bind", NUMBER, eq.c_str()};
    qix_out why{};
    EXPECT_EQ(qix_console_words_check(3, spelt, &why), 2);
    EXPECT_EQ(std::string(why.data ? why.data : "").find(PW), std::string::npos) << why.data;
    qix_out_free(&why);
    CmdResult r = run_command(engine, {"bind", NUMBER, eq});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out.find(PW), std::string::npos) << r.out;
}

// A key or a password where the command takes none is a secret all the same, and listen's own
// key is one.
TEST(WordsCmd, SecretsOutsideANodeText)
{
    struct Case {
        std::vector<std::string> argv;
        const char *secret;
    } cases[] = {
        {{"listen", "9850", "--psk", "k"}, "--psk"},
        {{"listen", "9850", "-d", "--psk", "k", "--allow", "lan"}, "--psk"},
        {{"listen", "9850", "--psk-file", "--psk"}, nullptr}, // a file named so
        {{"run", "--psk", "k"}, "--psk"},
        {{"run", "--log", "-p"}, nullptr},
        {{"run", "-d", "--node", "1.2.3.4:9 --psk-file f", "--node", "1.2.3.4:8 --temp --psk k"}, "--psk"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv;
        for (const std::string &w : c.argv)
            argv.push_back(w.c_str());
        EXPECT_STREQ(qix_words_secret((int)argv.size(), argv.data(), nullptr), c.secret) << c.argv[1];
    }
    Wiped listen = wipe({"listen", "9850", "-d", "--psk", "a-typed-key"});
    EXPECT_EQ(listen.rc, 0);
    EXPECT_EQ(joined(listen.shown).find("a-typed-key"), std::string::npos);
    EXPECT_EQ(listen.kept[4], "a-typed-key");
}

// A word that is the value of an option is that value wherever the words are read again: a log
// file named "-d" is no "-d" to leave out of the words a restart replays, and a file name after
// --log is made absolute as a file.
TEST(WordsCmd, AValueIsNeverTakenForAnOption)
{
    std::vector<std::string> words = {"run", "-d", "--log", "-d", "--pidfile", "--node"};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    app_ctx ctx{};
    app_again_note(&ctx, (int)argv.size(), argv.data());
    std::string again = ctx.again.data ? ctx.again.data : "";
    qix_out_free(&ctx.again);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string dir = cwd;
    EXPECT_EQ(again, "[\"run\",\"--log\",\"" + dir + "/-d\",\"--pidfile\",\"" + dir + "/--node\"]");

    const char *listen[] = {"listen", "9850", "--allow", "-d", "--psk-file", "k", "-d"};
    std::vector<const char *> of = svc_value_of(7, listen);
    const std::vector<std::string> want = {"", "", "", "--allow", "", "--psk-file", ""};
    EXPECT_EQ(std::vector<std::string>(of.begin(), of.end()), want);
}

// run takes 32 nodes and 250 words in all their texts; more is refused naming the bound, never
// cut.
TEST(WordsCmd, RunRefusesNodesPastItsBounds)
{
    auto check = [](int nodes, int words_each) {
        std::vector<std::string> w = {"run", "-d"};
        for (int i = 0; i < nodes; i++) {
            std::string text = "127.0.0.1:" + std::to_string(9000 + i) + " --psk-file k";
            for (int k = 3; k + 1 < words_each; k += 2)
                text += " --name n" + std::to_string(i);
            w.push_back("--node");
            w.push_back(text);
        }
        std::vector<const char *> argv;
        for (const std::string &x : w)
            argv.push_back(x.c_str());
        char why[600] = "";
        int rc = qix_words_run_check((int)argv.size(), argv.data(), why, sizeof why);
        return std::make_pair(rc, std::string(why));
    };
    EXPECT_EQ(check(32, 5).first, 0);  // 160 words and 31 "+"
    EXPECT_EQ(check(1, 249).first, 0);
    EXPECT_EQ(check(1, 251).first, 2);
    auto too_many = check(33, 3);
    EXPECT_EQ(too_many.first, 2);
    EXPECT_NE(too_many.second.find("at most 32 nodes"), std::string::npos) << too_many.second;
    auto too_long = check(32, 9); // 288 words and 31 "+"
    EXPECT_EQ(too_long.first, 2);
    EXPECT_NE(too_long.second.find("at most 250 words"), std::string::npos) << too_long.second;
}

} // namespace words_test
