// The control interface: the token file, the listener's address rules and its Host and token
// checks (through curl), web files without a token, query parameters, the caller's identity,
// and the blocking client.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "console_util.h"
#include "platform/file_io.h"
#include "testutil.h"

namespace ctl_test {

using contest::curl;
using contest::Daemon;

// The second argument decides what happens when the file is absent: 0 fails, 1 creates it. Once a
// file is there, 1 reads it back, so both successful calls must give the same token.
TEST(CtlToken, MadeOncePrivateAndReadBack)
{
    qixtest::TempDir dir;
    std::string path = dir.file("control.token");
    char tok[96], again[96];
    EXPECT_EQ(qix_ctl_token(path.c_str(), 0, tok, sizeof tok), -1); // clients never make one
    ASSERT_EQ(qix_ctl_token(path.c_str(), 1, tok, sizeof tok), 0);
    EXPECT_EQ(strlen(tok), 43u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field, leaving the permissions:
    // read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(qix_ctl_token(path.c_str(), 1, again, sizeof again), 0);
    EXPECT_STREQ(tok, again);
    // The token has 43 characters and needs 44 bytes with its terminator, so a buffer of 43 is one
    // short. The call must fail rather than hand back a shortened token.
    EXPECT_EQ(qix_ctl_token(path.c_str(), 1, again, 43), -1); // cut: refused
}

// The cases overwrite one path and are read with creation allowed, so a refusal also shows that an
// existing but unusable file does not count as an absent one. Trailing blanks and newlines are
// trimmed before the length is judged: 16 characters pass, 15 do not.
TEST(CtlToken, FileContents)
{
    qixtest::TempDir dir;
    std::string path = dir.file("t");
    struct Case {
        std::string file;
        int rc;
        std::string token;
    } cases[] = {
        {"0123456789abcdef\n  \t\n", 0, "0123456789abcdef"},
        {"0123456789abcde\n", -1, "0123456789abcde"}, // 15 characters
        {"   \n\n", -1, ""},                          // blank: no new token over it
    };
    for (const Case &c : cases) {
        ASSERT_EQ(qix_file_write(path.c_str(), c.file.data(), c.file.size(), 0600), 0);
        char tok[96];
        EXPECT_EQ(qix_ctl_token(path.c_str(), 1, tok, sizeof tok), c.rc) << c.file;
        // The buffer is checked after a refusal too: it then holds the trimmed text that was
        // found, which is empty for the blank file.
        EXPECT_EQ(std::string(tok), c.token);
    }
    char *text = nullptr;
    // The last case left three spaces and two newlines, 5 bytes. Reading 5 back proves that the
    // refused call wrote no token over them.
    ASSERT_EQ(qix_file_read(path.c_str(), &text), 5);
    free(text);
}

// Port 0 lets the kernel pick a free port, so the accepted cases cannot collide with anything
// running. The loop is needed to create a listener but is not run here.
TEST(CtlListen, AddressRules)
{
    qix_loop *loop = qix_loop_new();
    char err[300];
    struct Case {
        const char *addr;
        const char *err; // null: accepted
    } cases[] = {
        {"127.0.0.2:0", nullptr},
        {"[::1]:0", nullptr},
        {"192.168.1.5:2441", "control: 192.168.1.5:2441 is not a loopback address"},
        {"[::2]:2441", "control: [::2]:2441 is not a loopback address"},
        {"localhost:2441", "control: bad address localhost:2441 (IP:PORT)"},
        {"2441", "control: bad address 2441 (IP:PORT)"},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that the message shown when an accepted address fails is not
        // left over from an earlier refusal.
        err[0] = 0;
        ctl_listener *l = qix_ctl_listen(loop, c.addr, "t", app_route, nullptr, err, sizeof err);
        if (c.err) {
            EXPECT_EQ(l, nullptr) << c.addr;
            EXPECT_STREQ(err, c.err);
        } else {
            EXPECT_NE(l, nullptr) << c.addr << ": " << err;
        }
        // This also runs for the refused cases, where the listener is null, so closing must accept
        // null.
        qix_ctl_close(l);
    }
    qix_loop_free(loop);
}

TEST(CtlListen, OneListenerPerAddressButARestartBindsAtOnce)
{
    Daemon d;
    char err[300];
    // A loop of the test's own: the daemon's loop is already running on another thread, and this
    // one has to outlast it for the second bind below.
    qix_loop *loop = qix_loop_new();
    EXPECT_EQ(qix_ctl_listen(loop, d.address.c_str(), "t", app_route, nullptr, err, sizeof err),
              nullptr);
    EXPECT_NE(strstr(err, "(another qix running there? set control = IP:PORT or control = off)"),
              nullptr)
        << err;
    // A served request leaves the daemon's side of the connection in TIME_WAIT.
    EXPECT_EQ(curl(d.auth() + d.url("/v1/status")).status, 200);
    // Joins the loop thread first, so that nothing is still serving from the listener when it is
    // closed on this thread.
    d.stop();
    qix_ctl_close(d.ctx.ctl);
    d.ctx.ctl = qix_ctl_listen(loop, d.address.c_str(), "t", app_route, nullptr, err, sizeof err);
    EXPECT_NE(d.ctx.ctl, nullptr) << err;
    qix_ctl_close(d.ctx.ctl);
    // The new listener belongs to the local loop and is closed before that loop is freed. Without
    // the reset, the Daemon destructor would close the same listener a second time.
    d.ctx.ctl = nullptr;
    qix_loop_free(loop);
}

TEST(CtlListen, HostAndTokenChecks)
{
    Daemon d;
    std::string port = d.address.substr(d.address.rfind(':') + 1);
    const std::string denied =
        "{\"error\":\"missing or wrong token (Authorization: Bearer, see control.token)\"}\n";
    // An empty body means that only the status is compared. The wrong Host cases carry a good
    // token, so their refusal comes from the Host check alone. "Host:" with no value makes curl
    // leave the header out. The last four show that the scheme is matched by case and the token by
    // its full length: one character less or more is refused.
    struct Case {
        std::string args;
        int status;
        std::string body;
    } cases[] = {
        {d.auth(), 200, ""},
        {d.auth() + "-H 'Host: localhost:" + port + "' ", 200, ""},
        {d.auth() + "-H 'Host: 127.0.0.9:" + port + "' ", 403,
         "{\"error\":\"Host is not the control address\"}\n"},
        {d.auth() + "-H 'Host:' ", 400, "{\"error\":\"no Host header\"}\n"},
        {"", 401, denied},
        {"-H 'Authorization: bearer " + d.token + "' ", 401, denied},
        {"-H 'Authorization: Bearer " + d.token.substr(1) + "' ", 401, denied},
        {"-H 'Authorization: Bearer " + d.token + "x' ", 401, denied},
    };
    for (const auto &c : cases) {
        contest::Http h = curl(c.args + d.url("/v1/status"));
        EXPECT_EQ(h.status, c.status) << c.args;
        if (!c.body.empty()) {
            EXPECT_EQ(h.body, c.body) << c.args;
        }
    }
}

// The console's files are served at its address of this run under the run's path, without a
// credential; the control address serves only a note that names qix web.
TEST(CtlListen, ConsoleFilesNeedNoToken)
{
    // The page's size is given as sizeof minus 1 to leave out the literal's terminator. The script
    // is marked as compressed although its bytes are not gzip, which works because its one
    // successful fetch accepts gzip and gets the stored form.
    static const uint8_t page[] = "<p>hi</p>";
    static const uint8_t script[] = "js";
    static const qix_web_file files[] = {
        {"/index.html", "text/html; charset=utf-8", page, sizeof page - 1, 0},
        {"/assets/a.js", "text/javascript; charset=utf-8", script, 2, 1}};
    Daemon d(files, 2);
    // Daemon leaves this empty when the console could not be set up, and the addresses built from
    // it below would then be meaningless.
    ASSERT_FALSE(d.console.empty());
    EXPECT_NE(d.console, d.address);
    // With -i the headers come before the body in one output, so the page is checked as the last 9
    // characters. The address ends in a slash and has a query, yet must give the index page.
    contest::Run r = contest::run("curl -s -i '" + d.console_url + "?x=1'");
    EXPECT_NE(r.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("X-Frame-Options: DENY\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Content-Security-Policy: default-src 'self'; script-src 'self'; "
                         "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
                         "'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "<p>hi</p>");

    r = contest::run("curl -s -I -H 'Accept-Encoding: gzip' " + d.console_url + "assets/a.js");
    EXPECT_NE(r.out.find("Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Cache-Control: public, max-age=31536000, immutable\r\n"),
              std::string::npos);

    // The first is under the run's path but does not exist. The others leave the run's path out,
    // so even files that exist must answer as missing.
    for (const std::string &missing : {d.console_url + "assets/missing.js",
                                       d.at_console("/assets/a.js"), d.at_console("/"),
                                       d.at_console("/index.html")}) {
        contest::Http h = curl(missing);
        EXPECT_EQ(h.status, 404) << missing;
        EXPECT_EQ(h.body, "{\"error\":\"no such file\"}\n");
    }
    EXPECT_EQ(curl(d.at_console("/v1/status")).status, 401);
    EXPECT_EQ(curl("-X POST " + d.console_url + "index.html").status, 401); // only GET and HEAD
    // The console's address does not take the control address as its Host, though both belong to
    // the same daemon.
    EXPECT_EQ(curl("-H 'Host: " + d.address + "' " + d.console_url).status, 403);
    // The control address: a note, no file, no console.
    contest::Http note = curl(d.url("/"));
    EXPECT_EQ(note.status, 200);
    EXPECT_NE(note.body.find("opens with <code>qix web</code>"), std::string::npos);
    EXPECT_EQ(curl(d.url("/assets/a.js")).status, 401);
}

// The buffer holds 7 characters and a terminator, so a longer value is cut: 123456789012 gives
// 1234567. A name must match whole, an absent one gives null while an empty value gives "", and
// the first of two equal names wins.
TEST(CtlParam, Lookup)
{
    char v[8];
    EXPECT_STREQ(qix_ctl_param("n=50&forget=1", "forget", v, sizeof v), "1");
    EXPECT_EQ(qix_ctl_param("forgetx=1", "forget", v, sizeof v), nullptr);
    EXPECT_STREQ(qix_ctl_param("forget=", "forget", v, sizeof v), "");
    EXPECT_EQ(qix_ctl_param("", "n", v, sizeof v), nullptr);
    EXPECT_STREQ(qix_ctl_param("n=123456789012", "n", v, sizeof v), "1234567");
    EXPECT_STREQ(qix_ctl_param("a=%20&n=1&n=2", "n", v, sizeof v), "1");
}

// The route sees who called: the test process itself over IPv4, nobody over IPv6.
static std::string g_caller;
// The listener is made with a null context, so the result goes to a global. It is written on the
// loop thread and read by the test after the join.
static int caller_route(void *, const qix_ctl_request *req, qix_out *out)
{
    char name[64];
    int elevated = -1;
    int rc = qix_ctl_caller(req, name, sizeof name, &elevated);
    g_caller = rc == 0 ? std::string(name) + (elevated ? " root" : " user") : "unknown";
    qix_out_printf(out, "{}");
    return 200;
}

TEST(CtlCaller, NamesTheUserOfTheClientSocket)
{
    passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string want = std::string(pw->pw_name) + (geteuid() == 0 ? " root" : " user");
    for (const char *host : {"127.0.0.1", "[::1]"}) {
        std::string addr = std::string(host) + ":" + std::to_string(contest::free_port());
        qix_loop *loop = qix_loop_new();
        char err[300];
        ctl_listener *l = qix_ctl_listen(loop, addr.c_str(), "0123456789abcdef", caller_route,
                                         nullptr, err, sizeof err);
        ASSERT_NE(l, nullptr) << err;
        std::thread t([loop] { qix_loop_run(loop); });
        curl("-H 'Authorization: Bearer 0123456789abcdef' http://" + addr + "/v1/x");
        qix_loop_stop(loop);
        // The join makes the route's write to g_caller visible here. The two turns expect
        // different text, so a name left from the IPv4 turn cannot pass for the IPv6 result.
        t.join();
        EXPECT_EQ(g_caller, strcmp(host, "[::1]") == 0 ? "unknown" : want) << host;
        qix_ctl_close(l);
        qix_loop_free(loop);
    }
}

// The client returns the HTTP status when a reply came, even a refusal such as 401. It returns -1
// when nobody listens, and -2 for an address it cannot parse, with the reason in the output.
TEST(CtlClient, StatusBodyAndFailures)
{
    Daemon d;
    qix_out out{};
    EXPECT_EQ(qix_ctl_http(d.address.c_str(), d.token.c_str(), "GET", "/v1/status", nullptr, &out,
                           5000),
              200);
    EXPECT_EQ(std::string(out.data), d.core.status);
    qix_out_free(&out);
    EXPECT_EQ(qix_ctl_http(d.address.c_str(), "wrong-token-wrong", "GET", "/v1/status", nullptr,
                           &out, 5000),
              401);
    qix_out_free(&out);
    std::string nobody = "127.0.0.1:" + std::to_string(contest::free_port());
    EXPECT_EQ(qix_ctl_http(nobody.c_str(), "t", "GET", "/", nullptr, &out, 5000), -1);
    EXPECT_EQ(qix_ctl_http("nowhere", "t", "GET", "/", nullptr, &out, 5000), -2);
    EXPECT_STREQ(out.data, "bad control address nowhere\n");
    qix_out_free(&out);
}

} // namespace ctl_test

namespace ctl_test {

// The web console's one-time codes are good once and for a minute; the session credential a
// code is traded for is good until the listener ends, and nothing else passes for one.
TEST(CtlWeb, CodesAreGoodOnceForAMinute)
{
    // Set up before the codes are made, so that their age follows this clock and the minute passes
    // without waiting.
    qixtest::FakeClock clock;
    ctl_web_creds *w = ctl_web_new();
    ASSERT_NE(w, nullptr);
    char a[64], b[64], s[64], s2[64];
    ASSERT_EQ(ctl_web_code(w, a, sizeof a), 0);
    // Two codes of the same age: the first is traded, the second left waiting, so that both kinds
    // are seen to expire together.
    ASSERT_EQ(ctl_web_code(w, b, sizeof b), 0);
    EXPECT_EQ(strlen(a), 22u);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(ctl_web_code_state(w, a), CTL_CODE_WAITING);
    ASSERT_EQ(ctl_web_trade(w, a, s, sizeof s), 0);
    EXPECT_EQ(strlen(s), 43u);
    EXPECT_EQ(ctl_web_session_ok(w, s), 1);
    EXPECT_EQ(ctl_web_trade(w, a, s2, sizeof s2), -1); // once
    EXPECT_EQ(ctl_web_code_state(w, a), CTL_CODE_TAKEN);
    clock.advance(QIX_WEB_CODE_MS - 1);
    EXPECT_EQ(ctl_web_code_state(w, b), CTL_CODE_WAITING);
    EXPECT_EQ(ctl_web_code_state(w, a), CTL_CODE_TAKEN);
    // The age now equals the limit exactly. One millisecond earlier both codes were still known,
    // so a code lasts while its age is below the limit.
    clock.advance(1);
    // Over: a code never traded and a traded one are both gone, and told apart from neither.
    EXPECT_EQ(ctl_web_code_state(w, b), CTL_CODE_GONE);
    EXPECT_EQ(ctl_web_code_state(w, a), CTL_CODE_GONE);
    EXPECT_EQ(ctl_web_code_state(w, "never-made-here-at-all"), CTL_CODE_GONE);
    EXPECT_EQ(ctl_web_trade(w, b, s2, sizeof s2), -1); // too old
    EXPECT_EQ(ctl_web_session_ok(w, s), 1);
    std::string shorter(s, strlen(s) - 1);
    // The list type is spelled out because the literal and the char arrays decay to different
    // pointer types, from which no common type would be deduced. A code itself must not pass as a
    // session credential.
    for (const char *bad : std::initializer_list<const char *>{"", shorter.c_str(), a, b})
        EXPECT_EQ(ctl_web_session_ok(w, bad), 0) << bad;
    ctl_web_free(w);
}

} // namespace ctl_test

namespace ctl_test {

// A compressed console file goes compressed only to a client that takes gzip; any other gets
// the file itself (decompressed here), whatever kind of deflate blocks gzip chose for it.
TEST(CtlListen, WebFilesDecompressedForAClientWithoutGzip)
{
    qixtest::TempDir dir;
    std::string text;
    // The numbers jump about (0, 919, 838 and so on) and repeat after 1000 lines, giving a long
    // text that compresses well without being one repeated line.
    for (int i = 0; i < 4000; i++)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the console\n";
    // The contents are chosen to draw different deflate blocks from gzip: short text tends to get
    // fixed codes, long text dynamic ones, and random bytes stored blocks. The empty file must
    // decompress to nothing.
    struct Made {
        std::string name, plain, gz;
    } made[] = {{"small", "<p>hi</p>", ""}, {"text", text, ""}, {"random", "", ""}, {"empty", "", ""}};
    contest::run("head -c 5000 /dev/urandom > " + dir.file("random"));
    made[2].plain = contest::read_file(dir.file("random").c_str());
    std::vector<qix_web_file> files;
    for (Made &m : made) {
        if (m.name != "random")
            contest::write_file(dir.file(m.name.c_str()), m.plain);
        ASSERT_EQ(contest::run("gzip -9n -c " + dir.file(m.name.c_str()) + " > " + dir.file(m.name.c_str()) + ".gz").status, 0);
        m.gz = contest::read_file((dir.file(m.name.c_str()) + ".gz").c_str());
    }
    // The entries point into the gz strings, which must stay unchanged while the daemon serves
    // them. The path is copied with strdup because the joined string is a temporary.
    for (Made &m : made)
        files.push_back({strdup(("/" + m.name).c_str()), "text/plain", reinterpret_cast<const uint8_t *>(m.gz.data()), m.gz.size(), 1});
    std::string broken = made[1].gz;
    // Damages one byte in the middle and leaves the gzip header whole, so the fault only shows
    // while decompressing.
    broken[broken.size() / 2] ^= 0x55;
    files.push_back({"/broken", "text/plain", reinterpret_cast<const uint8_t *>(broken.data()), broken.size(), 1});
    Daemon d(files.data(), (int)files.size());
    // Matching ignores case, a weight of 0 refuses gzip, and "*" includes it. With no header the
    // client gets the plain file.
    struct Case {
        std::string header; // Accept-Encoding, "" for none
        bool gzip;
    } cases[] = {{"", false}, {"identity", false}, {"gzip;q=0, identity", false}, {"br, gzip", true},
                 {"deflate, GZIP;q=0.5", true}, {"*", true}};
    for (const Made &m : made)
        for (const Case &c : cases) {
            SCOPED_TRACE(m.name + " with " + c.header);
            std::string out = dir.file("got");
            contest::Run r = contest::run("curl -s -D " + dir.file("head") + " -o " + out +
                                          (c.header.empty() ? "" : " -H 'Accept-Encoding: " + c.header + "'") +
                                          " " + d.console_url + m.name);
            std::string head = contest::read_file(dir.file("head").c_str());
            EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
            EXPECT_EQ(head.find("Content-Encoding: gzip\r\n") != std::string::npos, c.gzip) << head;
            EXPECT_NE(head.find("Vary: Accept-Encoding\r\n"), std::string::npos) << head;
            // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files.
            EXPECT_TRUE(contest::read_file(out.c_str()) == (c.gzip ? m.gz : m.plain));
        }
    // curl sends no Accept-Encoding here, which forces the daemon to decompress the damaged data.
    EXPECT_EQ(curl(d.console_url + "broken").status, 500);
    // The loop thread must be finished before the paths it looks up are freed. The destructor's
    // own stop then finds no thread to join and returns.
    d.stop();
    // Just the first four paths came from strdup; the fifth, "/broken", is a literal and must not
    // be freed.
    for (size_t i = 0; i < 4; i++)
        free(const_cast<char *>(files[i].path));
}

} // namespace ctl_test
