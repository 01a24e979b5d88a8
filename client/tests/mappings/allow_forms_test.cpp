// The entries of an allow list, in every spelling, through every reader of them: "mapping allow"
// and "mapping add --allow" (the list check), the allow_from of a pushed mapping list (the
// executor's entry check), and "listen --allow" (a net resource, as the access policy reads it).
// One verdict for all: an entry is taken and then matches the visitor it names, or it is refused
// saying why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "engine/core/local.h"
#include "engine/pub/pubport.h"
#include "platform/text.h"
#include "pmap.h"
#include "tunnel/policy.h"

namespace allow_forms_test {

namespace {

sockaddr_storage visitor(const char *ip)
{
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(40000);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, ip, &in6->sin6_addr), 1) << ip;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(40000);
    }
    return ss;
}

const sockaddr *sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

} // namespace

TEST(AllowForms, EveryReaderTakesAnEntryThatMatchesItsVisitorOrRefusesIt)
{
    struct Case {
        const char *entry;
        const char *visitor; // the visitor it names, as the listener sees it; null: refused
        const char *why;     // part of the refusal
    } cases[] = {
        {"203.0.113.5", "203.0.113.5", nullptr},
        {"203.0.113.0/24", "203.0.113.77", nullptr},
        {"[2001:db8::1]", "2001:db8::1", nullptr},
        {"2001:db8::1", "2001:db8::1", nullptr},
        {"2001:db8::/32", "2001:db8:5::9", nullptr},
        {"::1", "::1", nullptr},
        // NAT64: a visitor translated into IPv6 has this address, in both spellings.
        {"64:ff9b::203.0.113.5", "64:ff9b::203.0.113.5", nullptr},
        {"[64:ff9b::203.0.113.5]", "64:ff9b::203.0.113.5", nullptr},
        {"64:ff9b::cb00:7105", "64:ff9b::203.0.113.5", nullptr},
        {"64:ff9b::/96", "64:ff9b::198.51.100.1", nullptr},
        // IPv6 forms of IPv4 that no visitor has: an IPv4 visitor is matched as IPv4.
        {"[::1.2.3.4]", nullptr, "IPv4-compatible"},
        {"::1.2.3.4", nullptr, "IPv4-compatible"},
        {"::102:304", nullptr, "IPv4-compatible"},
        {"::ffff:0:0:0/96", nullptr, "IPv4-translated"},
        {"[::ffff:0:1.2.3.4]", nullptr, "IPv4-translated"},
        {"::ffff:0:1.2.3.4", nullptr, "IPv4-translated"},
        {"[::ffff:1.2.3.4]", nullptr, "IPv4-mapped"},
        {"::ffff:1.2.3.4", nullptr, "IPv4-mapped"},
        {"::ffff:10.0.0.0/104", nullptr, "IPv4-mapped"},
        // The unspecified addresses: no visitor comes from one (every visitor is 0.0.0.0/0).
        {"0.0.0.0", nullptr, "no peer or visitor has"},
        {"0.0.0.0/8", nullptr, "no peer or visitor has"},
        {"[::]", nullptr, "no peer or visitor has"},
        {"::", nullptr, "no peer or visitor has"},
        {"::/127", nullptr, "the network of :: and ::1 only (::/127): no peer or visitor has ::"},
        {"::1/127", nullptr, "so write ::1 (this computer)"},
        {"[::]/127", nullptr, "so write ::1 (this computer)"},
        {"::/126", nullptr, "IPv4-compatible"},
        {"0.0.0.0/7", "1.2.3.4", nullptr},
        {"10.0.0.0/33", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        bool taken = c.visitor != nullptr;
        // mapping allow, mapping add --allow
        qix_out out{};
        EXPECT_EQ(qix_pmap_allow_list_check("--allow", c.entry, &out) == 0, taken) << out.data;
        if (!taken && c.why) {
            EXPECT_NE(std::string(out.data ? out.data : "").find(c.why), std::string::npos) << out.data;
        }
        qix_out_free(&out);
        // a pushed list's allow_from
        EXPECT_EQ(qix_pmap_allow_ok(c.entry), taken ? 1 : 0);
        // listen --allow: a net resource of the entry
        std::string line = std::string("net ") + c.entry + " allowed";
        qix_res res;
        char err[300] = "";
        bool res_ok = qix_res_from_line(&res, line.c_str(), err, sizeof err) == 0;
        EXPECT_EQ(res_ok, taken) << err;
        if (!taken && c.why) {
            EXPECT_NE(std::string(err).find(c.why), std::string::npos) << err;
        }
        if (!taken)
            continue;
        qix_policy policy = {};
        EXPECT_EQ(qix_policy_add(&policy, c.entry), 0);
        sockaddr_storage v = visitor(c.visitor);
        qix_rule rule;
        ASSERT_EQ(qix_pub_allow_why(c.entry, &rule), nullptr);
        EXPECT_EQ(qix_policy_rules_match(&rule, 1, sa(v)), 1) << "the visitor it names";
        EXPECT_EQ(qix_policy_allowed(&policy, sa(v)), 1);
        sockaddr_storage other = visitor(strchr(c.visitor, ':') ? "2001:db9::7" : "198.18.0.1");
        EXPECT_EQ(qix_policy_rules_match(&rule, 1, sa(other)), 0);
    }
}

} // namespace allow_forms_test
