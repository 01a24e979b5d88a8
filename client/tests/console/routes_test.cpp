// The daemon's control routes over a fake core, reached with curl: the words each route hands
// to the core, its replies and errors, and late replies from another thread.
#include <gtest/gtest.h>

#include "console_util.h"

namespace routes_test {

using contest::curl;
using contest::Daemon;
using W = std::vector<std::string>;

namespace {

// Sends the body with curl as given: --data-binary keeps newlines that plain --data would strip
// from a file, and the quoting keeps the JSON's own quotes away from the shell. The method is
// named with -X because curl picks POST by itself whenever there is data, and the config routes
// need PUT.
contest::Http post(const Daemon &d, const std::string &path, const std::string &body,
                   const char *method = "POST")
{
    return curl(d.auth() + "-X " + method + " --data-binary " + contest::quote(body) + " " +
                d.url(path));
}

} // namespace

TEST(Routes, CommandWordsAndReplies)
{
    Daemon d;
    contest::Http h = post(d, "/v1/cmd", "{\"argv\":[\"status\",\"--json\"]}");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "{\"code\":0,\"out\":\"ran status\\n\"}\n");
    EXPECT_EQ(d.core.last(), (W{"status", "--json"}));

    // The first three bodies have the wrong shape and share one reply. The last two pin the length
    // limit from both sides: 1024 bytes is refused for length, while a 1023-byte word followed by
    // an array gets the complaint about the array, so the word itself passed.
    struct Case {
        std::string body;
        int status;
        std::string reply;
    } bad[] = {
        {"{\"argv\":[]}", 400, "{\"error\":\"body: {\\\"argv\\\": [\\\"command\\\", ...]}\"}\n"},
        {"{\"args\":[\"x\"]}", 400, "{\"error\":\"body: {\\\"argv\\\": [\\\"command\\\", ...]}\"}\n"},
        {"[\"status\"]", 400, "{\"error\":\"body: {\\\"argv\\\": [\\\"command\\\", ...]}\"}\n"},
        {"{\"argv\":[\"status\",1]}", 400, "{\"error\":\"argv: strings only\"}\n"},
        {"{\"argv\":[\"" + std::string(1024, 'a') + "\"]}", 400,
         "{\"error\":\"argv: a word of more than 1023 bytes\"}\n"},
        {"{\"argv\":[\"" + std::string(1023, 'a') + "\",[]]}", 400, "{\"error\":\"argv: strings only\"}\n"},
    };
    // Taken after the one good command, so an unchanged count after the loop proves that no
    // refused body reached the core, not even the one whose first word was valid.
    size_t before = d.core.call_count();
    for (const Case &c : bad) {
        contest::Http r = post(d, "/v1/cmd", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 40);
    }
    EXPECT_EQ(d.core.call_count(), before);

    // With neither -X nor data curl sends a GET; the error text of the 405 is simply the method
    // the route accepts.
    h = curl(d.auth() + d.url("/v1/cmd"));
    EXPECT_EQ(h.status, 405);
    EXPECT_EQ(h.body, "{\"error\":\"POST\"}\n");
    d.core.set([](contest::FakeCore &c) { c.refuse = -3; });
    h = post(d, "/v1/cmd", "{\"argv\":[\"status\"]}");
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.body, "{\"error\":\"qix is stopping\"}\n");
}

TEST(Routes, LateReplyFromTheEngineThread)
{
    Daemon d;
    std::mutex engine_lock; // the loop thread starts the engine's threads, the test joins them
    std::vector<std::thread> engine;
    d.core.set([&](contest::FakeCore &c) {
        // Returns without calling done on the loop thread, so the request has to stay open until
        // the other thread answers.
        c.answer = [&](app_cmd_done done, void *user, const W &) {
            std::lock_guard<std::mutex> g(engine_lock);
            // done and user are captured by value because these parameters are gone once the
            // callback returns, which may be before the thread runs.
            engine.emplace_back([done, user] { done(user, 3, "line \"one\"\n"); });
        };
    });
    contest::Http h = post(d, "/v1/cmd", "{\"argv\":[\"node\",\"add\",\"x\"]}");
    // The reply can arrive while the loop thread is still inside emplace_back, so the lock is
    // needed before walking the vector. Each thread must be joined, since destroying a joinable
    // std::thread ends the program.
    std::lock_guard<std::mutex> g(engine_lock);
    for (auto &t : engine)
        t.join();
    // A command that ends with code 3 is still a successful request: the code travels in the body,
    // and the HTTP status stays 200.
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "{\"code\":3,\"out\":\"line \\\"one\\\"\\n\"}\n");
}

TEST(Routes, NodesConfigLogStop)
{
    // Shared by every refused name below: a broken escape (%2, %zz), a control byte (%00, %0A,
    // %1f, %7F), an empty name and one of 1024 bytes. Bytes above 0x7F are accepted, as %C3%A9
    // shows.
    const std::string DEL_REFUSED =
        "{\"error\":\"node name: percent-encoded text without control characters\"}\n";
    Daemon d;
    // In the first row the node text is split at blanks, dropping the extra ones, and "save":false
    // adds --temp. For DELETE the name is decoded into a single word, so my%20nas stays "my nas",
    // and forget=1 adds --forget while forget=yes does not.
    struct Case {
        std::string method, path, body;
        int status;
        // Empty also for routes that succeed without a command, such as GET /v1/nodes.
        W words;       // the command the core ran, or empty
        std::string reply; // or empty when not checked
    } cases[] = {
        {"POST", "/v1/nodes", "{\"node\":\" nas  -L 8080:127.0.0.1:80\",\"save\":false}", 200,
         {"node", "add", "nas", "-L", "8080:127.0.0.1:80", "--temp"}, ""},
        {"POST", "/v1/nodes", "{\"node\":\"nas\"}", 200, {"node", "add", "nas"}, ""},
        {"POST", "/v1/nodes", "{\"node\":\"\"}", 400, {},
         "{\"error\":\"body: {\\\"node\\\": \\\"NUMBER|NAME|HOST:PORT [-p PW] [-L ...]\\\", "
         "\\\"save\\\": true}\"}\n"},
        {"DELETE", "/v1/nodes/my%20nas?forget=1", "", 200, {"node", "del", "my nas", "--forget"}, ""},
        {"DELETE", "/v1/nodes/old%20nas%20100%25", "", 200, {"node", "del", "old nas 100%"}, ""},
        {"DELETE", "/v1/nodes/%5Bfe80%3A%3a1%5D%3A9850", "", 200, {"node", "del", "[fe80::1]:9850"}, ""},
        {"DELETE", "/v1/nodes/caf%C3%A9", "", 200, {"node", "del", "caf\xc3\xa9"}, ""},
        {"DELETE", "/v1/nodes/nas?forget=yes", "", 200, {"node", "del", "nas"}, ""},
        // A name that does not decode, or decodes to a NUL or control byte, runs nothing.
        {"DELETE", "/v1/nodes/nas%00x", "", 400, {}, DEL_REFUSED},
        {"DELETE", "/v1/nodes/nas%0Ax", "", 400, {}, DEL_REFUSED},
        {"DELETE", "/v1/nodes/nas%1f", "", 400, {}, DEL_REFUSED},
        {"DELETE", "/v1/nodes/nas%7F", "", 400, {}, DEL_REFUSED},
        {"DELETE", "/v1/nodes/nas%2", "", 400, {}, DEL_REFUSED},
        {"DELETE", "/v1/nodes/nas%zz", "", 400, {}, DEL_REFUSED},
        {"DELETE", "/v1/nodes/", "", 400, {}, DEL_REFUSED},
        {"DELETE", "/v1/nodes/" + std::string(1024, 'a'), "", 400, {}, DEL_REFUSED},
        {"GET", "/v1/log", "", 200, {"log", "-n", "100"}, "{\"lines\":\"ran log\\n\"}\n"},
        {"GET", "/v1/log?n=7", "", 200, {"log", "-n", "7"}, ""},
        {"POST", "/v1/stop", "", 200, {"stop"}, "{\"ok\":true}\n"},
        {"GET", "/v1/nodes", "", 200, {}, "{\"nodes\":[{\"name\":\"a\"}]}\n"},
        {"GET", "/v1/config", "", 200, {}, "{\"log_level\":\"info\"}\n"},
        {"PUT", "/v1/nodes", "", 404, {}, "{\"error\":\"no such route\"}\n"},
        {"POST", "/v1/config/log_level", "{\"value\":\"debug\"}", 404, {},
         "{\"error\":\"no such route\"}\n"},
        {"GET", "/v2/status", "", 404, {}, "{\"error\":\"no such route\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The rows share one daemon, so last() would still show an earlier row's command; only the
        // count can tell that nothing ran.
        size_t before = d.core.call_count();
        contest::Http h = c.body.empty() ? curl(d.auth() + "-X " + c.method + " " + d.url(c.path))
                                         : post(d, c.path, c.body, c.method.c_str());
        EXPECT_EQ(h.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(h.body, c.reply);
        }
        if (c.words.empty()) {
            EXPECT_EQ(d.core.call_count(), before);
        } else {
            EXPECT_EQ(d.core.last(), c.words);
        }
    }
}

TEST(Routes, ConfigSet)
{
    Daemon d;
    contest::Http h = post(d, "/v1/config/log_level", "{\"value\":\"debug\",\"save\":false}", "PUT");
    EXPECT_EQ(h.body, "{\"ok\":true,\"live\":true}\n");
    // A result of 1 still counts as success, but is reported as not live. The empty value is
    // accepted too, being a string.
    d.core.set([](contest::FakeCore &c) { c.config_rc = 1; });
    h = post(d, "/v1/config/udp_port", "{\"value\":\"\"}", "PUT");
    EXPECT_EQ(h.body, "{\"ok\":true,\"live\":false}\n");
    d.core.set([](contest::FakeCore &c) { c.config_rc = -1; });
    h = post(d, "/v1/config/nope", "{\"value\":\"1\"}", "PUT");
    EXPECT_EQ(h.status, 400);
    EXPECT_EQ(h.body, "{\"error\":\"nope: not a configuration key\"}\n");
    // A number is refused before the core is asked, which is why x is absent from the list below,
    // while nope, refused by the core itself, is in it.
    h = post(d, "/v1/config/x", "{\"value\":1}", "PUT");
    EXPECT_EQ(h.status, 400);
    EXPECT_EQ(d.core.get([](contest::FakeCore &c) { return c.config_sets; }), (W{"log_level=debug nosave", "udp_port= save", "nope=1 save"}));
}

TEST(Routes, StatusDocument)
{
    Daemon d;
    // The document is not passed through as raw text: "{ }" comes back as "{}" with a newline, and
    // whatever is not an object becomes an empty one, still with status 200.
    struct Case {
        std::string doc, reply;
    } cases[] = {
        {"{\"online\":true}\n", "{\"online\":true}\n"},
        {"{ }", "{}\n"},
        {"", "{}\n"}, // no document
        {"[1]", "{}\n"},
    };
    for (const Case &c : cases) {
        d.core.set([&c](contest::FakeCore &f) { f.status = c.doc; });
        contest::Http h = curl(d.auth() + d.url("/v1/status"));
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.body, c.reply) << c.doc;
    }
    // A status without nodes must give an empty array, not a missing field.
    d.core.set([](contest::FakeCore &c) { c.status = "{\"online\":true}"; });
    EXPECT_EQ(curl(d.auth() + d.url("/v1/nodes")).body, "{\"nodes\":[]}\n");
}

TEST(Routes, PlatformRequests)
{
    Daemon d;
    contest::Http h =
        post(d, "/v1/request", "{\"type\":\"device_list\",\"data\":\"{\\\"a\\\":1}\",\"proof\":true}");
    EXPECT_EQ(h.status, 200);
    // The platform's reply is passed on without the newline that ends the daemon's own replies.
    EXPECT_EQ(h.body, "{\"status\":\"ok\"}");
    EXPECT_EQ(d.core.last(), (W{"request", "device_list", "{\"a\":1}", "sign"}));
    // Empty data is allowed and is recorded as "(null)"; leaving out proof means unsigned.
    h = post(d, "/v1/request", "{\"type\":\"device_list\",\"data\":\"\"}");
    EXPECT_EQ(d.core.last(), (W{"request", "device_list", "(null)", "nosign"}));
    // Here the request is accepted but its answer comes back null, unlike the refusals below,
    // where the call itself returns a negative code.
    d.core.set([](contest::FakeCore &c) { c.request_reply = nullptr; });
    h = post(d, "/v1/request", "{\"type\":\"x\",\"data\":\"{}\"}");
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.body, "{\"error\":\"the connection to the platform was lost\"}\n");
    const std::pair<int, std::string> refusals[] = {
        {-1, "{\"error\":\"not a request the command line may send (or bad data)\"}\n"},
        {-3, "{\"error\":\"not connected to the platform yet\"}\n"}};
    for (const auto &[rc, body] : refusals) {
        d.core.set([rc](contest::FakeCore &c) { c.request_rc = rc; });
        h = post(d, "/v1/request", "{\"type\":\"x\",\"data\":\"{}\"}");
        EXPECT_EQ(h.status, rc == -1 ? 403 : 503);
        EXPECT_EQ(h.body, body);
    }
    // request_rc is still -3 from the loop above, so getting 400 and not 503 shows that the body
    // is checked before the core is asked. Data may be empty but not missing, and proof must be a
    // boolean.
    for (const char *body : {"{\"data\":\"{}\"}", "{\"type\":\"\",\"data\":\"{}\"}", "{\"type\":\"x\"}",
                             "{\"type\":\"x\",\"data\":\"{}\",\"proof\":1}"})
        EXPECT_EQ(post(d, "/v1/request", body).status, 400) << body;
}

} // namespace routes_test
