// The forward text: every accepted text reads into the record the forward means
// and prints back as its normal form, which reads in again as the same record.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fwd_text.h"
#include "qix/qix.h"

namespace fwd_text_test {

namespace {

// The record a text should parse to. In the tables kind is 1 for 'L', 2 for 'D' and 3 for 'R'; udp
// is compared with the record's protocol and is 1 only for a text ending in "/udp". A 'D' row has
// no target, so its host is null and its hostport 0.
struct rec {
    uint32_t kind, udp;
    const char *bind; // null: none
    uint16_t port;
    const char *host; // null: none
    uint16_t hostport;
};

// Building a std::string from a null pointer is undefined, so null gets a text of its own: two
// nulls compare equal, and a null differs from an empty host.
std::string str(const char *s) { return s ? s : "(null)"; }

std::string print(char kind, const qix_forward_opt &o)
{
    char out[400];
    qix_fwd_spec(kind, (int)o.protocol, o.bind_host ? o.bind_host : "127.0.0.1", o.bind_port,
                 o.target_host, o.target_port, out, sizeof out);
    return out;
}

// Uses EXPECT throughout, so one bad row reports every field that differs; what carries the kind
// and text of the row into each message.
void expect_rec(const qix_forward_opt &o, const rec &r, const std::string &what)
{
    EXPECT_EQ(o.kind, r.kind) << what;
    EXPECT_EQ(o.protocol, r.udp) << what;
    EXPECT_EQ(str(o.bind_host), str(r.bind)) << what;
    EXPECT_EQ(o.bind_port, r.port) << what;
    EXPECT_EQ(str(o.target_host), str(r.host)) << what;
    EXPECT_EQ(o.target_port, r.hostport) << what;
}

TEST(FwdText, AcceptedTextsReadAndPrintBackAsTheSameForward)
{
    struct row {
        char kind;
        const char *text;
        rec want;
        const char *printed;
    } rows[] = {
        {'L', "8080:127.0.0.1:80", {1, 0, nullptr, 8080, "127.0.0.1", 80}, "8080:127.0.0.1:80"},
        {'L', "127.0.0.1:8080:localhost:80", {1, 0, "127.0.0.1", 8080, "localhost", 80},
         "8080:localhost:80"},
        {'L', "*:8080:nas:80", {1, 0, "0.0.0.0", 8080, "nas", 80}, "*:8080:nas:80"},
        {'L', ":8080:nas:80", {1, 0, "0.0.0.0", 8080, "nas", 80}, "*:8080:nas:80"},
        {'L', "0.0.0.0:8080:nas:80", {1, 0, "0.0.0.0", 8080, "nas", 80}, "*:8080:nas:80"},
        {'L', "192.168.1.2:0:nas:80", {1, 0, "192.168.1.2", 0, "nas", 80},
         "192.168.1.2:0:nas:80"},
        {'L', "5353:10.0.0.1:53/udp", {1, 1, nullptr, 5353, "10.0.0.1", 53},
         "5353:10.0.0.1:53/udp"},
        {'L', "8080:h:80/tcp", {1, 0, nullptr, 8080, "h", 80}, "8080:h:80"},
        {'L', "[::1]:8080:[fe80::1]:22", {1, 0, "::1", 8080, "fe80::1", 22},
         "[::1]:8080:[fe80::1]:22"},
        {'R', "2222:[fe80::1]:22", {3, 0, nullptr, 2222, "fe80::1", 22}, "2222:[fe80::1]:22"},
        {'R', "*:9000:127.0.0.1:9000", {3, 0, "0.0.0.0", 9000, "127.0.0.1", 9000},
         "*:9000:127.0.0.1:9000"},
        {'L', "65535:h:65535", {1, 0, nullptr, 65535, "h", 65535}, "65535:h:65535"},
        // strtol's leading blanks and sign are part of a number.
        {'L', " 8080:h:+80", {1, 0, nullptr, 8080, "h", 80}, "8080:h:80"},
        // A ']' not followed by ':' or the end: plain text up to the next ':'.
        {'L', "8080:[ab]c:80", {1, 0, nullptr, 8080, "[ab]c", 80}, "8080:[ab]c:80"},
        // A host that opens a bracket it never closes goes in brackets, or a later ']' would
        // close it when the text is read again.
        {'L', "[[]:5:]:8", {1, 0, "[", 5, "]", 8}, "[[]:5:]:8"},
        {'R', "[[x]:5:y]:8", {3, 0, "[x", 5, "y]", 8}, "[[x]:5:y]:8"},
        {'D', "1080", {2, 0, nullptr, 1080, nullptr, 0}, "1080"},
        {'D', "0", {2, 0, nullptr, 0, nullptr, 0}, "0"},
        {'D', "*:1080", {2, 0, "0.0.0.0", 1080, nullptr, 0}, "*:1080"},
        {'D', ":1080", {2, 0, "0.0.0.0", 1080, nullptr, 0}, "*:1080"},
        {'D', "1080/tcp", {2, 0, nullptr, 1080, nullptr, 0}, "1080"},
        {'D', "[::]:1080", {2, 0, "::", 1080, nullptr, 0}, "[::]:1080"},
        {'D', "127.0.0.1:1080", {2, 0, "127.0.0.1", 1080, nullptr, 0}, "1080"},
    };
    for (const row &r : rows) {
        std::string what = std::string(1, r.kind) + " " + r.text;
        // The host pointers in o lead into this buffer, so it has to live until o has been
        // compared and printed.
        char scratch[300];
        qix_forward_opt o;
        ASSERT_EQ(qix_fwd_parse(r.kind, r.text, &o, scratch, sizeof scratch), 0) << what;
        // o is not initialized here, so the parser itself must have filled in the size.
        EXPECT_EQ(o.size, sizeof o) << what;
        expect_rec(o, r.want, what);
        std::string printed = print(r.kind, o);
        EXPECT_EQ(printed, r.printed) << what;
        // The printed text is the normal form: it reads in as the same forward and prints again
        // unchanged (a bind of 127.0.0.1 and none are the same forward).
        char scratch2[300];
        qix_forward_opt again;
        ASSERT_EQ(qix_fwd_parse(r.kind, printed.c_str(), &again, scratch2, sizeof scratch2), 0)
            << printed;
        EXPECT_EQ(print(r.kind, again), printed);
    }
}

TEST(FwdText, RefusedTexts)
{
    // The first two rows fail for their kind letter: "8080:h:80" is a good text for 'L', but a
    // lower-case 'l' is no kind. The others use a known kind with a bad text.
    struct row {
        char kind;
        const char *text;
    } rows[] = {
        {'T', "10.0.0.0/24"}, {'l', "8080:h:80"},
        {'D', "1080/udp"},    {'D', "/tcp"},         // four characters: no suffix, no port
        {'D', "1:2:3"},       {'D', "a:b:c:d"},      {'D', ""}, {'D', "1080x"}, {'D', "65536"},
        {'D', "-1"},          {'D', "*:"},
        {'L', "8080"},        {'L', "8080:h"},       {'L', "1:2:3:4:5"},
        {'L', "8080::80"},    {'L', "8080:h:0"},     {'L', "8080:h:"},  {'L', "8080:h:70000"},
        {'L', "x:h:80"},      {'L', "-1:h:80"},      {'L', "8080:h:80/sctp"},
        {'L', "99999999999999999999:h:80"},          {'R', "8080:[]:80"},
        {'R', "b:8080:h:80:1"},
    };
    for (const row &r : rows) {
        char scratch[300];
        qix_forward_opt o;
        EXPECT_EQ(qix_fwd_parse(r.kind, r.text, &o, scratch, sizeof scratch), -1)
            << r.kind << " " << r.text;
        // A refused 'D' text still leaves 65535 in bind_port. That number is also a valid port, so
        // only the return value tells a refusal.
        if (r.kind == 'D') {
            EXPECT_EQ(o.bind_port, 0xffff) << r.text;
        }
    }
    char scratch[300];
    qix_forward_opt o;
    EXPECT_EQ(qix_fwd_parse('D', nullptr, &o, scratch, sizeof scratch), -1);
}

// A port followed by a page or a bare "/" (an address copied from a URL): refused, and the
// reason says what to drop; other bad ports keep their range.
TEST(FwdText, WhyNamesThePageToDrop)
{
    // The advice to drop the page is given only when what stands before the slash is a usable
    // port: "8123/" gets it, while "0/" and "x/" get the range. The field named is PORT or
    // HOSTPORT, whichever is at fault.
    struct row {
        char kind;
        const char *text, *why;
    } rows[] = {
        {'L', "8080:127.0.0.1:8123/",
         "HOSTPORT \"8123/\" is not a port number: drop \"/\" (a forward reaches a port, not a page)"},
        {'L', "8080:127.0.0.1:8123/index.html",
         "HOSTPORT \"8123/index.html\" is not a port number: drop \"/index.html\" (a forward "
         "reaches a port, not a page)"},
        {'R', "9000/:127.0.0.1:80",
         "PORT \"9000/\" is not a port number: drop \"/\" (a forward reaches a port, not a page)"},
        {'D', "1080/", "PORT \"1080/\" is not a port number: drop \"/\" (a forward reaches a port, not a page)"},
        {'L', "8080:h:0/", "HOSTPORT \"0/\" is not a port number (1 to 65535)"},
        {'L', "8080:h:x/", "HOSTPORT \"x/\" is not a port number (1 to 65535)"},
        {'L', "8080:h:70000", "HOSTPORT \"70000\" is not a port number (1 to 65535)"},
    };
    for (const row &r : rows) {
        char scratch[300], why[QIX_FWD_WHY_TEXT];
        qix_forward_opt o;
        EXPECT_EQ(qix_fwd_parse(r.kind, r.text, &o, scratch, sizeof scratch), -1) << r.text;
        // The reason is worked out from the kind and the text again, not from the refused record,
        // so both calls must get the same two.
        qix_fwd_why(r.kind, r.text, why, sizeof why);
        EXPECT_STREQ(why, r.why) << r.text;
    }
}

TEST(FwdText, ScratchBoundsTheText)
{
    char scratch[10];
    qix_forward_opt o;
    EXPECT_EQ(qix_fwd_parse('L', "8080:h:80", &o, scratch, 10), 0); // 9 characters and the end
    EXPECT_STREQ(o.target_host, "h");
    // Ten characters and the end need 11 bytes, one more than the buffer has, so the text is
    // refused and not cut.
    EXPECT_EQ(qix_fwd_parse('L', "8080:hh:80", &o, scratch, 10), -1);
    // The record points into the scratch copy, not into the caller's text.
    std::string text = "8080:nas:80";
    char s2[64];
    ASSERT_EQ(qix_fwd_parse('L', text.c_str(), &o, s2, sizeof s2), 0);
    // The new content has the same length and fits the string's present storage, so a host pointer
    // into the caller's text would now read x's.
    text.assign(text.size(), 'x');
    EXPECT_STREQ(o.target_host, "nas");
}

TEST(FwdText, PrintingIsCutAndTerminated)
{
    const char *full = "[::1]:8080:[fe80::1]:22/udp";
    // The full text has 27 characters, so 28 is the first size that holds it whole and 29 leaves a
    // byte spare. Size 1 has room for the terminator alone.
    for (size_t size = 1; size <= strlen(full) + 2; size++) {
        char out[64];
        memset(out, '#', sizeof out);
        // The result is the length really written, not the length the full text would need as with
        // snprintf.
        size_t n = qix_fwd_spec('L', 1, "::1", 8080, "fe80::1", 22, out, size);
        EXPECT_EQ(n, strlen(out));
        EXPECT_LT(n, size);
        EXPECT_EQ(std::string(out), std::string(full).substr(0, n)) << size;
        EXPECT_EQ(out[size], '#') << size; // nothing written past the buffer
    }
    char out[64];
    // A 'D' forward prints no target even when one is passed, and a null bind host adds nothing
    // before the port.
    qix_fwd_spec('D', 0, nullptr, 1080, "ignored", 9, out, sizeof out);
    EXPECT_STREQ(out, "1080");
    qix_fwd_spec('L', 0, "127.0.0.1", 8080, "", 80, out, sizeof out);
    EXPECT_STREQ(out, "8080");
}

TEST(FwdText, SplitKeepsBracketedColonsAndCountsParts)
{
    // max is the most parts allowed and count the expected result, -1 when the text has more. An
    // empty text is still one part, so a max of 0 refuses even "a".
    struct row {
        const char *text;
        int max;
        int count;
        const char *parts[4];
    } rows[] = {
        {"a:b:c:d", 4, 4, {"a", "b", "c", "d"}},
        {"a:b:c:d:e", 4, -1, {}},
        {"a", 0, -1, {}},
        {"", 4, 1, {""}},
        {"a:", 4, 2, {"a", ""}},
        {"[::1]:80", 4, 2, {"::1", "80"}},
        {"[::1]", 4, 1, {"::1"}},
        {"[a]b:80", 4, 2, {"[a]b", "80"}},
        {"[no-close:80", 4, 2, {"[no-close", "80"}},
        {"1:[2001:db8::1]:3", 3, 3, {"1", "2001:db8::1", "3"}},
    };
    for (const row &r : rows) {
        // The split takes a writable buffer and the parts are read from it afterwards, so each row
        // works on its own copy, which must outlive them.
        std::string buf = r.text;
        char *parts[4] = {};
        int n = qix_fwd_split(buf.data(), parts, r.max);
        // Has to stop the test on a mismatch, since n then indexes r.parts, which holds four
        // entries. A refused row has n = -1 and skips the loop.
        ASSERT_EQ(n, r.count) << r.text;
        for (int i = 0; i < n; i++)
            EXPECT_STREQ(parts[i], r.parts[i]) << r.text << " part " << i;
    }
}

// An empty bind and "*" both mean all IPv4 addresses; another address comes back unchanged.
TEST(FwdText, BindAllAddresses)
{
    EXPECT_STREQ(qix_fwd_bind(""), "0.0.0.0");
    EXPECT_STREQ(qix_fwd_bind("*"), "0.0.0.0");
    EXPECT_STREQ(qix_fwd_bind("10.1.2.3"), "10.1.2.3");
}

} // namespace

} // namespace fwd_text_test
