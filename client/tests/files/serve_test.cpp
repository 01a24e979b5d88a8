// The file server by itself ("qix files-serve --root DIR"): what each request target gets,
// byte ranges, HEAD and other methods, and the folder page, against a folder that holds the
// things a share must never give away (a link out of it, a FIFO, dot folders).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "files_util.h"
#include "tcpends.h"
#include "platform/sys.h"
#include "testutil.h"

namespace serve_test {

using filestest::get;
using filestest::Reply;

namespace {

void put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// One standalone file server on a folder made for the test.
struct Served {
    qixtest::TempDir dir;
    std::string root = dir.file("share");
    std::unique_ptr<contest::Qix> q;
    int port = 0;

    Served()
    {
        mkdir(root.c_str(), 0755);
        for (const char *d : {"docs", "a", ".git", "zdir", "evil.example"})
            mkdir((root + "/" + d).c_str(), 0755);
        put(root + "/ten.bin", "0123456789");
        put(root + "/empty.txt", "");
        put(root + "/a/b", "inside a");
        put(root + "/.git/config", "secret");
        put(root + "/com10", "not a device");
        put(root + "/con.txt", "a device name");
        put(root + "/été.txt", "accents");
        // Ordinary names here, whatever other systems make of them.
        put(root + "/a:b", "colon");
        put(root + "/trail ", "blank");
        put(root + "/ctl\x01x", "control");
        put(root + "/back\\slash", "backslash");
        put(dir.file("outside.txt"), "outside");
        symlink((dir.path() + "/outside.txt").c_str(), (root + "/out.txt").c_str());
        symlink("../outside.txt", (root + "/up.txt").c_str());
        symlink("ten.bin", (root + "/in.bin").c_str());
        mkfifo((root + "/fifo").c_str(), 0644);
        if (geteuid() == 0) // a device node (the null device's numbers), for root only
            mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
        q = std::make_unique<contest::Qix>(dir.path(),
                                           std::vector<std::string>{"files-serve", "--root", root});
        if (q->wait_for(" on 127.0.0.1:"))
            port = filestest::port_in(q->err);
    }
};

} // namespace

TEST(FilesServe, TargetsTable)
{
    Served s;
    ASSERT_GT(s.port, 0) << s.q->err;
    // The address goes to standard output right after the log line on standard error.
    std::string out;
    qixtest::wait_until([&] { return !(out = s.q->out()).empty(); }, filestest::WAIT_MS, 10);
    EXPECT_EQ(out, "http://127.0.0.1:" + std::to_string(s.port) + "/\n");
    struct Case {
        std::string target;
        int status;
        std::string body_or_location; // the body of a 200, the Location of a 301
    } cases[] = {
        {"/", 200, ""},
        {"/docs", 301, "/docs/"},
        {"/docs?x=1", 301, "/docs/?x=1"},
        {"/docs/", 200, ""},
        {"/ten.bin", 200, "0123456789"},
        {"/a%2Fb", 200, "inside a"}, // %2F splits a segment
        {"/a/b?ignored", 200, "inside a"},
        {"/a%5Cb", 404, ""},
        {"/back%5Cslash", 200, "backslash"},
        {"//evil.example", 301, "/evil.example/"}, // never "//evil.example/": another site
        {"///evil.example?x=//y", 301, "/evil.example/?x=//y"},
        {"/a%3Ab", 200, "colon"},
        {"/trail%20", 200, "blank"},
        {"/ctl%01x", 200, "control"},
        {"/..", 404, ""},
        {"/a/../ten.bin", 404, ""},
        {"/%2e%2e/outside.txt", 404, ""},
        {"/.git/config", 404, ""},
        {"/%2Egit/config", 404, ""},
        {"/ten.bin%00", 404, ""},
        {"/ten%zz", 404, ""},
        {"/ten%2", 404, ""},
        {"/" + std::string(2100, 'x'), 404, ""},
        {"/out.txt", 404, ""}, // a link out of the share
        {"/up.txt", 404, ""},
        {"/in.bin", 200, "0123456789"}, // a link inside it
        {"/fifo", 404, ""},
        {"/con.txt", 200, "a device name"},
        {"/null", 404, ""},
        {"/LPT1", 404, ""},
        {"/com10", 200, "not a device"},
        {"/missing", 404, ""},
        {"/docs?a\rSet-Cookie: x=1", 400, ""}, // a bare CR must not reach a Location header
        {"/docs?a\x01", 400, ""},
        {"/%C3%A9t%C3%A9.txt", 200, "accents"},
    };
    for (const Case &c : cases) {
        Reply r = get(s.port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.status == 301) {
            EXPECT_EQ(r.header("Location"), c.body_or_location) << c.target;
        } else if (c.status == 200 && !c.body_or_location.empty()) {
            EXPECT_EQ(r.body, c.body_or_location) << c.target;
        }
    }
    // curl agrees where it can send the target as it is.
    contest::Http h = contest::curl("--path-as-is http://127.0.0.1:" + std::to_string(s.port) +
                                    "/docs/../../outside.txt");
    EXPECT_EQ(h.status, 404);
    Reply d = get(s.port, "/%C3%A9t%C3%A9.txt");
    EXPECT_EQ(d.header("Content-Disposition"), "inline; filename*=UTF-8''%C3%A9t%C3%A9.txt");
    EXPECT_EQ(d.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(d.header("Accept-Ranges"), "bytes");
}

TEST(FilesServe, RangesHeadAndMethods)
{
    Served s;
    ASSERT_GT(s.port, 0) << s.q->err;
    struct Case {
        const char *range;
        int status;
        const char *content_range, *body;
    } cases[] = {
        {"bytes=0-0", 206, "bytes 0-0/10", "0"},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=3-", 206, "bytes 3-9/10", "3456789"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
        {"bytes=-0", 416, "bytes */10", ""},
        {"bytes=4-2", 416, "bytes */10", ""},
        {"bytes=x-", 416, "bytes */10", ""},
        {"bytes=0-1,3-4", 200, "", "0123456789"}, // several ranges: the whole file
        {"items=0-1", 200, "", "0123456789"},
        {"bytes=0-18446744073709551615", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=2-99999999999999999999999", 206, "bytes 2-9/10", "23456789"},
        {"bytes=18446744073709551616-", 416, "bytes */10", ""},
        {"bytes=-99999999999999999999", 206, "bytes 0-9/10", "0123456789"},
    };
    for (const Case &c : cases) {
        Reply r = get(s.port, "/ten.bin", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(get(s.port, "/empty.txt", "Range: bytes=-1\r\n").status, 416);
    EXPECT_EQ(get(s.port, "/empty.txt", "Range: bytes=0-\r\n").status, 416);
    // curl -r asks for a range as a user would.
    contest::Http h = contest::curl("-r 2-4 http://127.0.0.1:" + std::to_string(s.port) + "/ten.bin");
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(h.body, "234");

    Reply head = get(s.port, "/ten.bin", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.body, "");
    Reply post = get(s.port, "/ten.bin", "", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");
    EXPECT_EQ(post.body, "405 Method Not Allowed\n");
    EXPECT_EQ(get(s.port, "/ten.bin", "", "DELETE").status, 405);
}

TEST(FilesServe, FolderPageOrderAndWhatItLeavesOut)
{
    Served s;
    ASSERT_GT(s.port, 0) << s.q->err;
    Reply r = get(s.port, "/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    // Folders first, then files, each in byte order; links out, the FIFO and dot names absent.
    std::vector<std::string> hrefs;
    for (size_t p = 0; (p = r.body.find("<a href=\"", p)) != std::string::npos;) {
        p += 9;
        hrefs.push_back(r.body.substr(p, r.body.find('"', p) - p));
    }
    std::vector<std::string> want = {"a/",         "docs/",   "evil.example/", "zdir/",
                                     "a%3Ab",      "back%5Cslash", "com10",   "con.txt",
                                     "ctl%01x",    "empty.txt", "in.bin",  "ten.bin",
                                     "trail%20",   "%C3%A9t%C3%A9.txt"};
    EXPECT_EQ(hrefs, want) << r.body;
    // Whatever the page lists is served.
    for (const std::string &h : hrefs)
        EXPECT_EQ(get(s.port, "/" + h).status, 200) << h;
    EXPECT_NE(r.body.find("<title>files/</title>"), std::string::npos);
    EXPECT_NE(r.body.find(">10 B</td>"), std::string::npos);
    Reply sub = get(s.port, "/a/");
    EXPECT_NE(sub.body.find("<a href=\"../\">../</a>"), std::string::npos);
    EXPECT_NE(sub.body.find("<h1>files /a/</h1>"), std::string::npos);
}

// A FIFO or a device node inside a share is looked at, never opened (opening a FIFO would
// release a writer blocked on it; opening a device node can act on the device): inotify sees
// every open of a file in the share's folder.
TEST(FilesServe, FifosAndDeviceNodesAreNeverOpened)
{
    Served s;
    ASSERT_GT(s.port, 0) << s.q->err;
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, s.root.c_str(), IN_OPEN), 0);
    for (const char *target : {"/fifo", "/null", "/fifo/", "/null?x", "/ten.bin"})
        get(s.port, target);
    // The server opened the file before it answered, so its event is queued by now.
    std::vector<std::string> opened;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        for (char *p = buf; p < buf + n;) {
            inotify_event *e = reinterpret_cast<inotify_event *>(p);
            if (e->len)
                opened.push_back(e->name);
            p += sizeof *e + e->len;
        }
    close(in);
    EXPECT_EQ(opened, std::vector<std::string>{"ten.bin"});
}

// Only processes of the server's user or root are served, and only with a Host that is an
// address literal or localhost: another uid (root only: a child drops to 65534) and a name
// that a web page may have pointed at this machine get 403.
TEST(FilesServe, OtherUsersAndNamedHostsAreRefused)
{
    Served s;
    ASSERT_GT(s.port, 0) << s.q->err;
    std::string p = std::to_string(s.port);
    struct Case {
        std::string host; // "" for none
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, 200}, {"127.0.0.1", 200},        {"localhost:" + p, 200},
        {"LocalHost", 200},      {"[::1]:" + p, 200},       {"evil.example:" + p, 403},
        {"127.0.0.1.nip.io", 403}, {"localhost.evil.example", 403}, {"127.0.0.1:x", 403},
        {"[::1", 403},           {"", 400},
    };
    for (const Case &c : cases) {
        std::string head = "GET /ten.bin HTTP/1.1\r\n" +
                           (c.host.empty() ? "" : "Host: " + c.host + "\r\n") + "\r\n";
        EXPECT_EQ(filestest::raw(s.port, head).status, c.status) << c.host;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another uid";
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        _exit(get(s.port, "/ten.bin").status == 403 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another uid was served";
}

// A web page reads nothing of a share through the user's own browser: a request that the
// browser says comes from another site (or another port of this one) is refused unless it is a
// top-level navigation, and every reply, the server's own errors too, tells the browser to hand
// it to no other origin.
TEST(FilesServe, OtherSitesPagesReadNothing)
{
    Served s;
    ASSERT_GT(s.port, 0) << s.q->err;
    auto fetch = [](const char *site, const char *mode, const char *dest) {
        std::string h;
        if (site)
            h += std::string("Sec-Fetch-Site: ") + site + "\r\n";
        if (mode)
            h += std::string("Sec-Fetch-Mode: ") + mode + "\r\n";
        if (dest)
            h += std::string("Sec-Fetch-Dest: ") + dest + "\r\n";
        return h;
    };
    struct Case {
        const char *site, *mode, *dest;
        int status;
    } cases[] = {
        {nullptr, nullptr, nullptr, 200},               // curl, or a browser that tells nothing
        {"none", "navigate", "document", 200},          // typed in, or a bookmark
        {"same-origin", "no-cors", "image", 200},       // the share's own page
        {"same-origin", "cors", "empty", 200},
        {"cross-site", "navigate", "document", 200},    // a link followed from another site
        {"same-site", "navigate", "document", 200},
        {"cross-site", "no-cors", "script", 403},       // <script src=...>
        {"cross-site", "no-cors", "image", 403},        // <img src=...>
        {"same-site", "no-cors", "image", 403},         // another port of this address
        {"cross-site", "cors", "empty", 403},           // fetch()
        {"cross-site", "navigate", "iframe", 403},      // framed
        {"cross-site", "navigate", nullptr, 403},
        {"cross-site", nullptr, "document", 403},
    };
    for (const Case &c : cases) {
        Reply r = get(s.port, "/ten.bin", fetch(c.site, c.mode, c.dest));
        std::string what = std::string(c.site ? c.site : "-") + " " + (c.mode ? c.mode : "-") +
                           " " + (c.dest ? c.dest : "-");
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin") << what;
        if (c.status == 403) {
            EXPECT_EQ(r.body, "403 Forbidden\n") << what;
        }
    }
    for (const std::string &req :
         {std::string("GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
          std::string("GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
          std::string("GET /ten.bin HTTP/1.1\r\n\r\n"), // no Host: 400
          std::string("GET /ten.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx"),
          std::string("GET /ten.bin HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n")}) {
        Reply r = filestest::raw(s.port, req);
        EXPECT_NE(r.status, 0) << req;
        EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin") << r.status << " " << req;
    }
}

TEST(FilesServe, StandaloneUsageAndMissingFolder)
{
    qixtest::TempDir dir;
    contest::Run bad = contest::qix_run(dir.path(), {"files-serve", "--bogus", "1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("qix files-serve: --bogus?\nUsage: qix files-serve", 0), 0u) << bad.err;
    contest::Run missing = contest::qix_run(dir.path(), {"files-serve", "--root", dir.file("none")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("qix files-serve: no such directory, or this user cannot read it\n"),
              std::string::npos)
        << missing.err;
}

// A file server started again on the port it served (as a restarted daemon's file server asks
// for its share's port again) gets it, though the connections it closed there still linger in
// the kernel (TIME_WAIT: the server closes first, after every reply).
TEST(FilesServe, ThePortOfAUsedShareIsHadAgainAtOnce)
{
    qixtest::TempDir dir;
    std::string root = dir.file("share");
    mkdir(root.c_str(), 0755);
    put(root + "/ten.bin", "0123456789");
    std::string listen = "127.0.0.1:" + std::to_string(contest::free_port());
    std::vector<std::string> args = {"files-serve", "--root", root, "--listen", listen};
    int port = 0;
    {
        contest::Qix first(dir.path(), args);
        ASSERT_TRUE(first.wait_for(" on 127.0.0.1:")) << first.err;
        port = filestest::port_in(first.err);
        EXPECT_EQ(get(port, "/ten.bin").body, "0123456789");
    }
    contest::Qix again(dir.path(), args);
    ASSERT_TRUE(again.wait_for(" on 127.0.0.1:", 5000)) << again.err;
    EXPECT_EQ(filestest::port_in(again.err), port) << again.err;
    EXPECT_EQ(get(port, "/ten.bin").body, "0123456789");
}

// A daemon whose lease replies cannot be read: the file server waits before it asks again
// instead of asking in a tight loop.
TEST(FilesServe, UnreadableLeaseReplyIsNotAskedForAgainAtOnce)
{
    qixtest::TempDir dir;
    uint16_t port = 0;
    int lfd = qixtest::tcp_listen_loopback(&port, 16);
    ASSERT_GE(lfd, 0);
    std::string control = "127.0.0.1:" + std::to_string(port);
    put(dir.file("qix.conf"), "control = " + control + "\n");
    put(dir.file("control.token"), "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG\n");
    chmod(dir.file("control.token").c_str(), 0600);
    contest::Qix child(dir.path(), {"-c", dir.file("qix.conf"), "files-serve", "--user", "u"});
    int asked = 0;
    // The first request comes once the child runs (a loaded machine may take seconds to start
    // it); the window for asking again counts from that request.
    int64_t end = qix_mono_ms() + 20000;
    while (qix_mono_ms() < end) {
        pollfd pf{lfd, POLLIN, 0};
        if (poll(&pf, 1, (int)(end - qix_mono_ms())) <= 0)
            break;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        if (asked++ == 0)
            end = qix_mono_ms() + 1500;
        std::string req;
        char buf[4096];
        pollfd cp{c, POLLIN, 0};
        while (req.find("}") == std::string::npos && poll(&cp, 1, 2000) > 0) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            req.append(buf, (size_t)n);
        }
        EXPECT_NE(req.find("POST /v1/files/lease HTTP/1.1"), std::string::npos) << req;
        static const char garbage[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!";
        send(c, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
        close(c);
    }
    close(lfd);
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 2) << "the file server asked again at once after an unreadable reply";
}

} // namespace serve_test
