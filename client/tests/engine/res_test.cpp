// Resources: the resource line, its checks, the resources message and the policy rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "engine/core/local.h"
#include "platform/json.h"
#include "platform/text.h"
#include "tunnel/policy.h"

namespace res_test {

// Each line goes through qix_res_from_line, which returns 0 and fills the record, or returns -1
// and leaves its reason in err. After the table come the two limits that depend on length: the
// longest line that is taken, and where a name or description that is too long gets cut.
TEST(ResourceLine, ParsesAndChecks)
{
    // Refused rows give only the line and its message, so their other pointers are null. A new
    // accepted row must fill all eight fields, with "" for a part that the line does not have.
    struct {
        const char *line;
        const char *error; // null: accepted
        const char *type, *service, *target, *path, *name, *desc;
    } cases[] = {
        {"tcp 127.0.0.1:22 ssh", nullptr, "tcp", "", "127.0.0.1:22", "", "ssh", ""},
        {"tcp/https 10.0.0.5:443/admin Router page | the router", nullptr, "tcp", "https", "10.0.0.5:443",
         "/admin", "Router page", "the router"},
        {"tcp [fe80::1]:8080 v6", nullptr, "tcp", "", "[fe80::1]:8080", "", "v6", ""},
        {"udp localhost:53 dns", nullptr, "udp", "", "localhost:53", "", "dns", ""},
        {"net 10.0.0.0/8 office", nullptr, "net", "", "10.0.0.0/8", "", "office", ""},
        {"reverse lan:2000-3000 back", nullptr, "reverse", "", "lan:2000-3000", "", "back", ""},
        {"tcp 127.0.0.1:0 zero", "zero: a tcp target is HOST:PORT: \"0\" is not a port number (1 to 65535, no leading 0)"},
        {"tcp 127.0.0.1:080 lead", "lead: a tcp target is HOST:PORT: \"080\" is not a port number (1 to 65535, no leading 0)"},
        {"tcp 127.0.0.1:99999 big", "big: a tcp target is HOST:PORT: \"99999\" is not a port number (1 to 65535, no leading 0)"},
        {"tcp example.com:80 named", "named: a tcp target is HOST:PORT, HOST an IP address ([v6]) or localhost"},
        {"udp/dns 10.0.0.1:53/x odd", "odd: a udp target is HOST:PORT: \"53/x\" is not a port number (1 to 65535, no leading 0)"},
        {"net/web 10.0.0.0/8 n", "n: a service (TYPE/SERVICE) is for tcp and udp"},
        {"tcp 10.0.0.1:80/p plain", "plain: a tcp target is HOST:PORT: \"80/p\" is not a port number (1 to 65535, no leading 0)"},
        {"tcp/http 10.0.0.1:80/a\"b q", "q: the path starts with / (no spaces)"},
        {"tcp/Web 10.0.0.1:80 w", "w: a service is 1 to 15 of a-z, 0-9 and -"},
        {"tcp/ 10.0.0.1:80 w", "resource: TYPE/SERVICE, the service 1 to 15 characters"},
        {"ftp 10.0.0.1:21 f", "f: the type is tcp, udp, net, socks or reverse (a web page: tcp/http)"},
        {"reverse 80 low", "low: a reverse target is [lan:]* or [lan:]PORT[-PORT] (1024 to 65535)"},
        {"net nowhere x", "x: a net target is lan, *, or ADDR[/PREFIX][:PORT[-PORT]]"},
        {"tcp 127.0.0.1:22", "resource = TYPE TARGET NAME [| DESCRIPTION]: the name"},
        {"tcp", "resource = TYPE TARGET NAME [| DESCRIPTION]"},
        {"", "resource = TYPE[/SERVICE] TARGET NAME [| DESCRIPTION]"},
        {"toolongtype 1:1 n", "resource = TYPE[/SERVICE] TARGET NAME [| DESCRIPTION]"},
        // Bytes that are not UTF-8 would come out of the resources message as U+FFFD, so the
        // list would not read back (peers would refuse it, local.json would lose it).
        {"tcp 127.0.0.1:22 caf\xe9", "the name is not UTF-8 text"},
        {"tcp 127.0.0.1:22 ok | caf\xc3", "ok: the description or path is not UTF-8 text"},
        {"tcp/http 127.0.0.1:80/\xff p", "p: the description or path is not UTF-8 text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        qix_res r;
        char err[200] = "";
        int rc = qix_res_from_line(&r, c.line, err, sizeof err);
        // The messages are compared whole, so a change of wording in the parser breaks this table.
        // The continue is needed because the expected fields of a refused row are null.
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
            continue;
        }
        ASSERT_EQ(rc, 0) << err;
        EXPECT_STREQ(r.type, c.type);
        EXPECT_STREQ(r.service, c.service);
        EXPECT_STREQ(r.target, c.target);
        EXPECT_STREQ(r.path, c.path);
        EXPECT_STREQ(r.name, c.name);
        EXPECT_STREQ(r.desc, c.desc);
        // A resource made from a line comes out marked fixed. The mark shows up again as
        // "fixed":true when such a record is written by qix_res_json.
        EXPECT_EQ(r.fixed, 1);
    }
    qix_res r;
    char err[200];
    // The text before the name is 14 characters, so 586 letters make a line of 600, which is
    // refused, and the 585 below make 599, the longest line taken. The whole line is measured
    // before any field is cut.
    EXPECT_EQ(qix_res_from_line(&r, ("tcp 1.2.3.4:5 " + std::string(586, 'n')).c_str(), err, sizeof err), -1);
    EXPECT_STREQ(err, "resource: too long");
    EXPECT_EQ(qix_res_from_line(&r, ("tcp 1.2.3.4:5 " + std::string(585, 'n')).c_str(), err, sizeof err), 0);
    // A name that does not fit its field is shortened without an error, unlike a line that is too
    // long.
    EXPECT_EQ(strlen(r.name), 64u); // cut to its field
    // A cut never splits a character: 33 two-byte characters give a name of 32 of them, and a
    // description cut at 256 bytes keeps whole characters too.
    std::string e_acute;
    // The 33 characters are 66 bytes. The lone x put before them below shifts every one to an odd
    // offset, so that a plain cut at 64 or 256 bytes would land in the middle of a character.
    for (int i = 0; i < 33; i++)
        e_acute += "\xc3\xa9";
    ASSERT_EQ(qix_res_from_line(&r, ("tcp 1.2.3.4:5 x" + e_acute + " | x" + e_acute + e_acute + e_acute + e_acute).c_str(),
                                err, sizeof err), 0) << err;
    // x and 66 bytes make 67. A cut at 64 would keep half of the last character, so the name ends
    // one byte earlier, at 1 + 62 = 63 bytes.
    EXPECT_EQ(std::string(r.name), "x" + e_acute.substr(0, 62));
    // The description is 1 + 4 * 66 = 265 bytes. By the same rule it stops at 1 + 254 = 255 and
    // not at 256.
    EXPECT_EQ(strlen(r.desc), 255u);
    qix_out out = {};
    qix_res_json(&out, &r, 1);
    // Written out and read back, the shortened record must still be accepted. The normalized text
    // belongs to the caller and goes back through free, while the output buffer has its own
    // qix_out_free.
    char *norm = qix_res_normalize(out.data, out.len);
    EXPECT_NE(norm, nullptr) << "a cut resource does not read back: " << out.data;
    free(norm);
    qix_out_free(&out);
}

TEST(ResourceMessage, ParseWriteNormalize)
{
    // The input has what normalizing must change: "http" as a type becomes tcp with the service
    // http, a missing type becomes tcp, the keys come out in one set order whatever order they
    // came in, and "fixed" is dropped.
    std::string text = "[{\"name\":\"web\",\"target\":\"10.0.0.5:80\",\"type\":\"http\",\"path\":\"/x\",\"fixed\":true},"
                       "{\"target\":\"127.0.0.1:22\",\"name\":\"ssh\",\"desc\":\"a \\\"shell\\\"\"}]";
    char *norm = qix_res_normalize(text.data(), text.size());
    ASSERT_NE(norm, nullptr);
    EXPECT_STREQ(norm, "[{\"name\":\"web\",\"target\":\"10.0.0.5:80\",\"type\":\"tcp\",\"svc\":\"http\",\"path\":\"/x\"},"
                       "{\"name\":\"ssh\",\"target\":\"127.0.0.1:22\",\"type\":\"tcp\",\"desc\":\"a \\\"shell\\\"\"}]");
    free(norm);
    // Every text here is valid JSON, so the refusal comes from the resource checks. A missing type
    // means tcp, as in the list above, but an empty one is an error. An entry without a usable
    // name is reported by its position, counted from 1.
    struct {
        const char *text, *error;
    } bad[] = {
        {"{}", "not a list of resources"},
        {"[{\"name\":\"a\"}]", "resource 1: a name and a target"},
        {"[{\"name\":\"a\",\"target\":\"1.2.3.4:5\"},{\"name\":\"a\",\"target\":\"1.2.3.4:6\"}]", "a: two resources of that name"},
        {"[{\"name\":\"a\",\"target\":\"1.2.3.4:5\",\"desc\":7}]",
         "a: a description of up to 256 bytes, a path of up to 128, a service of up to 15"},
        {"[{\"name\":\"a\",\"target\":\"1.2.3.4:5\",\"type\":\"\"}]",
         "a: the type is tcp, udp, net, socks or reverse (a web page: tcp/http)"},
    };
    for (const auto &b : bad) {
        // The parser puts its tokens in this array, so the array has to live as long as doc is in
        // use.
        qix_json_tok toks[64];
        qix_json_doc doc;
        ASSERT_EQ(qix_json_parse(&doc, b.text, strlen(b.text), toks, 64), 0);
        qix_res list[4];
        char err[200] = "";
        EXPECT_EQ(qix_res_parse(&doc, 0, list, 4, err, sizeof err), -1) << b.text;
        EXPECT_STREQ(err, b.error);
        // The same text must also fail as a whole in qix_res_normalize, which returns null and
        // gives no message.
        EXPECT_EQ(qix_res_normalize(b.text, strlen(b.text)), nullptr);
    }
    qix_res one[2];
    char err[200];
    ASSERT_EQ(qix_res_from_line(&one[0], "tcp 1.2.3.4:5 a", err, sizeof err), 0);
    qix_out out = {};
    // Here "fixed" is kept, because the record comes from a line and is written directly. In the
    // normalized text above, the mark sent in the input did not survive.
    qix_res_json(&out, one, 1);
    EXPECT_STREQ(out.data, "[{\"name\":\"a\",\"target\":\"1.2.3.4:5\",\"type\":\"tcp\",\"fixed\":true}]");
    qix_out_free(&out);
}

// A net or socks target in an IPv6 form of IPv4, or an unspecified address, matches nobody: a new
// one is refused, but a list
// that an older qix saved (local.json) or publishes, which took such targets, still reads whole,
// and the rule still matches nobody.
TEST(ResourceMessage, AListOfAnOlderQixWithTargetsThatMatchNobodyReads)
{
    // This target is refused as a new line, yet the same text is accepted below as part of a list.
    // The strict check must therefore stay in the line parser and not move into qix_res_parse.
    const char *line = "net ::ffff:10.0.0.0/104 old";
    qix_res r;
    char err[200] = "";
    EXPECT_EQ(qix_res_from_line(&r, line, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "IPv4-mapped"), nullptr) << err;

    // Three entries that match nobody stand before an ordinary one. If any of them made the reader
    // give up, the ssh entry would be lost with it.
    std::string text = "[{\"name\":\"old\",\"target\":\"::ffff:10.0.0.0/104\",\"type\":\"net\"},"
                       "{\"name\":\"proxy\",\"target\":\"[::1.2.3.4]\",\"type\":\"socks\"},"
                       "{\"name\":\"none\",\"target\":\"0.0.0.0\",\"type\":\"net\"},"
                       "{\"name\":\"ssh\",\"target\":\"127.0.0.1:22\"}]";
    char *norm = qix_res_normalize(text.data(), text.size());
    ASSERT_NE(norm, nullptr);
    free(norm);
    qix_json_tok toks[64];
    qix_json_doc doc;
    ASSERT_EQ(qix_json_parse(&doc, text.data(), text.size(), toks, 64), 0);
    qix_res list[4];
    // On success the return value is the number of resources read, so 4 shows that no entry was
    // skipped. It is also the full capacity of the list.
    ASSERT_EQ(qix_res_parse(&doc, 0, list, 4, err, sizeof err), 4) << err;
    // The policy has to start zeroed, since qix_res_rules fills in its rules and counts.
    qix_policy p = {};
    ASSERT_EQ(qix_res_rules(&p, list, 4), 0);
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
    EXPECT_EQ(qix_policy_allowed(&p, reinterpret_cast<const sockaddr *>(&v4)), 0);
}

TEST(ResourceRules, LocalhostGivesTwoRules)
{
    // One line for each way a rule is counted: localhost, a plain udp target, a bracketed IPv6
    // address, a network, and a reverse port without the lan: prefix.
    const char *lines[] = {"tcp localhost:8080 web", "udp 10.0.0.2:53 dns", "tcp [fe80::2]:22 ssh6",
                           "net 192.168.0.0/16 lan", "reverse 2000 back"};
    qix_res list[5];
    char err[200];
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(qix_res_from_line(&list[i], lines[i], err, sizeof err), 0) << err;
    qix_policy p = {};
    ASSERT_EQ(qix_res_rules(&p, list, 5), 0);
    // localhost counts twice, once for each loopback address, and the network counts among the tcp
    // rules: 2 + 1 + 1 = 4. The single udp rule is the dns line, so the network adds nothing
    // there.
    EXPECT_EQ(p.ntcp, 4); // 127.0.0.1:8080, [::1]:8080, [fe80::2]:22, 192.168.0.0/16
    EXPECT_EQ(p.nudp, 1);
    EXPECT_EQ(p.nrev, 1);
}

} // namespace res_test
