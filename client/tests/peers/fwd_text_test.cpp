// The canonical text of forwards, the error classes of reasons and the retry back-off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/peers/fwd.h"

namespace fwd_text_test {

namespace {

struct CanonCase {
    char kind;
    int udp;
    const char *bind;
    int bind_port;
    const char *target;
    int target_port;
    const char *text;
};

TEST(FwdText, CanonicalTextOfEachKind)
{
    const CanonCase cases[] = {
        {'L', 0, "127.0.0.1", 8080, "10.0.0.5", 80, "local 127.0.0.1:8080 -> 10.0.0.5:80"},
        {'D', 0, "127.0.0.1", 1080, "", 0, "socks 127.0.0.1:1080"},
        {'L', 1, "0.0.0.0", 53, "dns.lan", 53, "local udp 0.0.0.0:53 -> dns.lan:53"},
        {'R', 0, "::", 2222, "::1", 22, "remote [::]:2222 -> [::1]:22"},
        {'R', 1, "127.0.0.1", 0, "fe80::1", 5000, "remote udp 127.0.0.1:0 -> [fe80::1]:5000"},
    };
    for (const auto &c : cases) {
        char out[QIX_FWD_TEXT_MAX + 1];
        ASSERT_EQ(qix_fwd_canon(c.kind, c.udp, c.bind, c.bind_port, c.target, c.target_port, out,
                                sizeof out), 0);
        EXPECT_STREQ(out, c.text);
    }
}

// The longest parts a forward may hold give the longest text, and the text field holds it whole
// (a 300-byte field did not).
TEST(FwdText, LongestTextFitsItsField)
{
    std::string bind(QIX_FWD_BIND_MAX, 'a'), target(QIX_FWD_HOST_MAX, 'b');
    bind[1] = ':';   // brackets around both
    target[1] = ':';
    char out[QIX_FWD_TEXT_MAX + 1];
    ASSERT_EQ(qix_fwd_canon('R', 1, bind.c_str(), 65535, target.c_str(), 65535, out, sizeof out), 0);
    EXPECT_EQ(strlen(out), QIX_FWD_TEXT_MAX);
    EXPECT_GT(QIX_FWD_TEXT_MAX, 299u);
    EXPECT_EQ(qix_fwd_canon('R', 1, bind.c_str(), 65535, target.c_str(), 65535, out, sizeof out - 1), -1);
}

TEST(FwdText, ErrorClassOfReason)
{
    struct {
        const char *reason;
        int reverse, refused;
        uint32_t cls;
    } cases[] = {
        {nullptr, 0, 0, QIX_FWD_ERR_NONE},
        {"", 1, 0, QIX_FWD_ERR_NONE},
        {"cannot listen: Address already in use", 0, 0, QIX_FWD_ERR_IN_USE},
        {"port 80 is taken", 0, 0, QIX_FWD_ERR_IN_USE},
        {"cannot listen: Permission denied", 0, 0, QIX_FWD_ERR_LISTEN},
        {"bad bind address", 0, 0, QIX_FWD_ERR_LISTEN},
        {"too many mappings", 1, 0, QIX_FWD_ERR_LIMIT},
        {"limit reached", 0, 0, QIX_FWD_ERR_LIMIT},
        {"timeout", 1, 0, QIX_FWD_ERR_REVERSE},
        {"timeout", 0, 0, QIX_FWD_ERR_OTHER},
        {"cannot listen", 1, 1, QIX_FWD_ERR_POLICY},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qix_fwd_err_class(c.reason, c.reverse, c.refused), c.cls)
            << (c.reason ? c.reason : "(null)");
}

uint32_t draw_low(uint32_t) { return 0; }
uint32_t draw_high(uint32_t n) { return n; }

// Each wait lies within 3/4 of the delay and that plus half of it plus 1 ms; the delay doubles
// from 1 s up to 60 s.
TEST(FwdText, BackoffDoublesToItsCap)
{
    const int32_t delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    int32_t lo = 0, hi = 0;
    for (int32_t d : delays) {
        int32_t wait_lo = qix_fwd_backoff(&lo, draw_low);
        int32_t wait_hi = qix_fwd_backoff(&hi, draw_high);
        EXPECT_EQ(lo, d);
        EXPECT_EQ(hi, d);
        EXPECT_EQ(wait_lo, 3 * d / 4);
        EXPECT_EQ(wait_hi, 3 * d / 4 + d / 2 + 1);
    }
}

} // namespace

} // namespace fwd_text_test
