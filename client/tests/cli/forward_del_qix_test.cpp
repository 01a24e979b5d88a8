// Forwards that stay after others were deleted, through the real qix program: the status text,
// its JSON (what the web console is built from) and the control interface's /v1/status show
// every live forward whatever slot it holds, as qix forward does, and curl still reaches the
// device through the last one.
#include <gtest/gtest.h>

#include "fwd_pair.h"

namespace forward_del_qix_test {

using contest::forward_line_until;
using contest::line_with;
using contest::Pair;
using contest::Site;
using Result = contest::Run;

namespace {

std::string bearer(Site &s)
{
    std::string token = s.token();
    while (!token.empty() && token.back() == '\n')
        token.pop_back();
    return "-H 'Authorization: Bearer " + token + "' ";
}

// "KIND PORT" of every forward in the status JSON, one a line in its order: from qix status
// --json, or from GET /v1/status with the control token.
std::string json_forwards(Site &s, bool control)
{
    std::string file = s.dir.file("st.json");
    if (control) {
        Result r = contest::run("curl -sS --max-time 20 -o " + file + " " + bearer(s) + "http://" +
                                s.control + "/v1/status");
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        Result r = s.qix({"status", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        contest::write_file(file, r.out);
    }
    Result jq = contest::run("jq -r '.peers[].mappings[] | \"\\(.kind) \\(.port)\"' " + file);
    EXPECT_EQ(jq.status, 0) << jq.err;
    return jq.out;
}

// The HTTP status that curl gets for the status of s through 127.0.0.1:port ("000" when nothing
// answers).
std::string http_code(Site &s, const std::string &port)
{
    return contest::run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Host: " +
                        s.control + "' " + bearer(s) + "http://127.0.0.1:" + port + "/v1/status")
        .out;
}

} // namespace

// Four forwards (-L, -L, -R, -L): the first is deleted, then the second; after each step qix
// forward, the status text, its JSON and /v1/status all list the forwards left.
TEST(CliForwardDelQix, StatusListsTheForwardsLeftAfterADelete)
{
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    // The -L targets: the caller's own control interface (an HTTP server on this computer, asked
    // through the forward with its address and token); the -R port: one the device publishes.
    auto port = [] { return std::to_string(contest::free_port()); };
    std::string a = port(), b = port(), r = port(), d = port();
    ASSERT_EQ(p.device.qix({"resource", "add", "reverse", r, "rv"}).status, 0);
    struct Fwd {
        std::string kind, spec, json;
    } fwds[] = {
        {"-L", a + ":" + c.control, "local " + a},
        {"-L", b + ":" + c.control, "local " + b},
        {"-R", r + ":127.0.0.1:" + port(), "remote " + r},
        {"-L", d + ":" + c.control, "local " + d},
    };
    std::vector<std::string> words = {"forward", "dev", "add"};
    for (const Fwd &f : fwds)
        words.insert(words.end(), {f.kind, f.spec});
    Result add = c.qix(words);
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    for (const Fwd &f : fwds)
        ASSERT_NE(forward_line_until(c, f.kind + " " + f.spec, " up"), "") << f.spec;

    for (int deleted = 0; deleted <= 2; deleted++) {
        SCOPED_TRACE(std::to_string(deleted) + " deleted");
        if (deleted > 0) {
            const Fwd &f = fwds[deleted - 1];
            Result del = c.qix({"forward", "dev", "del", f.kind, f.spec});
            ASSERT_EQ(del.status, 0) << del.out << del.err;
        }
        std::string want;
        Result listed = c.qix({"forward"}), text = c.qix({"status"});
        for (int i = 0; i < 4; i++) {
            const Fwd &f = fwds[i];
            bool live = i >= deleted;
            if (live)
                want += f.json + "\n";
            EXPECT_EQ(line_with(listed.out, f.kind + " " + f.spec) != "", live) << listed.out;
            EXPECT_EQ(line_with(text.out, f.kind + " " + f.spec) != "", live) << text.out;
        }
        EXPECT_EQ(json_forwards(c, false), want);
        EXPECT_EQ(json_forwards(c, true), want);
    }
    // The last -L still carries; the deleted ones carry nothing (their ports are free, and a
    // test beside this one may have taken one since: its answer is not this request's 200).
    EXPECT_EQ(http_code(c, d), "200");
    EXPECT_NE(http_code(c, a), "200");
    EXPECT_NE(http_code(c, b), "200");
}

} // namespace forward_del_qix_test
