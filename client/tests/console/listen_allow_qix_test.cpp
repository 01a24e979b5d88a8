// listen --allow through the real program: an IPv6 address reads the same bare or in brackets,
// and a network in an IPv6 form of IPv4 that no peer has is refused naming why, before
// anything starts.
#include <gtest/gtest.h>

#include "qix_proc.h"

namespace listen_allow_qix_test {

using contest::Site;
using Result = contest::Run;

TEST(ListenAllowQix, EverySpellingHasOneVerdict)
{
    Site s;
    struct Case {
        const char *allow;
        bool taken;
        const char *said;
    } cases[] = {
        {"64:ff9b::203.0.113.5", true, ""},
        {"[64:ff9b::203.0.113.5]", true, ""},
        {"[::1.2.3.4]", false, "IPv4-compatible"},
        {"::1.2.3.4", false, "IPv4-compatible"},
        {"::ffff:0:0:0/96", false, "IPv4-translated"},
        {"::ffff:10.0.0.0/104", false, "IPv4-mapped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.allow);
        std::vector<std::string> listen = s.listen_args();
        listen.erase(listen.begin(), listen.begin() + 2);
        listen.back() = c.allow; // in place of --allow lan
        listen.push_back("-d");
        Result r = s.qix(listen);
        if (c.taken) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(s.qix({"stop"}).status, 0);
        } else {
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            if (r.status == 0)
                s.qix({"stop"}); // taken after all: not left running
            EXPECT_NE(r.err.find(std::string("qix listen --allow ") + c.allow + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_EQ(s.qix({"status"}).status, 3) << "nothing started";
        }
    }
    // A value too long for any address is refused as such, never read cut.
    std::vector<std::string> listen = s.listen_args();
    listen.erase(listen.begin(), listen.begin() + 2);
    listen.back() = "10.0.0.1" + std::string(400, '0');
    Result r = s.qix(listen);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("qix listen --allow: an address or network, not 408 characters"), std::string::npos) << r.err;
}

} // namespace listen_allow_qix_test
