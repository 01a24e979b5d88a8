// The one table of what a refused platform request means: the same error word says different
// things for different requests, a word the table lacks keeps the platform's own text, and
// whatever the platform sent is shown with its control characters visible.
#include <gtest/gtest.h>

#include <string>

#include "plat_errors.h"
#include "platform/json.h"

namespace plat_errors_test {

namespace {

// Each Case runs through text_of, which parses the reply into a token document, has the error text
// written into a local buffer and hands back a copy for the test to compare word for word. Rows
// share no state, so their order does not matter. The closing check skips text_of and asks the
// hint lookup directly.
struct Case {
    const char *type;
    std::string reply; // null: no reply
    std::string text;
};

std::string text_of(const Case &c)
{
    qix_json_tok toks[32];
    qix_json_doc doc;
    char out[1024];
    // The four letters "null" stand for a missing reply, since a std::string cannot hold a null
    // pointer; they are never parsed as JSON.
    if (c.reply == "null") {
        qix_plat_error_text(c.type, nullptr, out, sizeof out);
        return out;
    }
    // A reply that fails to parse yields a marker no row expects, so a mistyped row fails and the
    // unparsed doc is never used.
    if (qix_json_parse(&doc, c.reply.data(), c.reply.size(), toks, 32) != 0)
        return "(bad test reply)";
    qix_plat_error_text(c.type, &doc, out, sizeof out);
    return out;
}

TEST(PlatErrors, EachRequestSaysWhatItsRefusalMeans)
{
    const Case cases[] = {
        {"account_login", R"({"status":"error","error":"forbidden"})",
         "forbidden: the email, phone or password is wrong (a forgotten password: qix account reset EMAIL|PHONE)"},
        {"account_delete", R"({"status":"error","error":"forbidden"})",
         "forbidden: the password is wrong: nothing was deleted"},
        {"mapping_create", R"({"status":"error","error":"forbidden"})",
         "forbidden: the device is not this account's: bind it first (qix bind NUMBER), or ask its owner to share it"},
        {"bind_begin", R"({"status":"error","error":"conflict","message":"owned"})",
         "conflict: the device belongs to another account: its owner takes it from that account first (qix unbind NUMBER)"},
        {"bind_commit", R"({"status":"error","error":"bad_proof"})",
         "bad_proof: the platform could not check the device's consent: nothing was bound"},
        {"share_list", R"({"status":"error","error":"no_account"})",
         "no_account: not logged in to an account (qix account login)"},
        {"account_login", R"({"status":"error","error":"rate_limited"})",
         "rate_limited: too many attempts; wait a minute and try again"},
        {"mapping_create", R"({"status":"error","error":"plan_limit"})",
         "plan_limit: the account's plan allows no more public mappings (the free plan: none); upgrade it or delete one"},
        {"account_login", "null",
         "no reply: the platform did not answer (no connection to it, or it timed out); try again"},
        {"account_get", R"({"status":"error","error":"x\u001b[2Jy"})", "x\\x1b[2Jy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.reply);
        EXPECT_EQ(text_of(c), c.text);
    }
    // "forbidden" has a meaning under three request types above, yet a type without its own entry
    // must get null, not borrow one of those.
    EXPECT_EQ(qix_plat_error_hint("account_show", "forbidden"), nullptr);
}

} // namespace

} // namespace plat_errors_test
