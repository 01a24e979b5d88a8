// The output buffer, its JSON string writer, UTF-8 decoding and the text parsers.
#include "platform/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace text_test {

// A refused allocation must come back as null so that the sticky flag can be seen, under
// either sanitizer's allocator.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// C linkage leaves the namespace out of the symbol, so each sanitizer's runtime finds its hook
// under the plain name. A build without that sanitizer has nothing that calls it.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Copies by length, not up to the first zero byte, and gives an empty string for a buffer whose
// data is null, because a std::string must not be built from a null pointer.
std::string str(const qix_out &o) { return o.data ? std::string(o.data, o.len) : std::string(); }

// Passes the size along, so a zero byte inside the input reaches the writer instead of ending the
// text. The result is copied out before the buffer is freed.
std::string json(const std::string &in)
{
    qix_out o = {};
    qix_out_json_str(&o, in.data(), in.size());
    std::string s = str(o);
    qix_out_free(&o);
    return s;
}

TEST(Out, GrowsByDoublingAndStaysTerminated)
{
    qix_out o = {};
    qix_out_write(&o, "", 0);
    ASSERT_NE(o.data, nullptr); // an empty write still gives an empty string
    EXPECT_EQ(o.cap, 256u);
    EXPECT_STREQ(o.data, "");

    std::string want;
    for (int i = 0; i < 40; i++) {
        qix_out_printf(&o, "line %d|", i);
        want += "line " + std::to_string(i) + "|";
    }
    // The 40 lines take 10 * 7 + 30 * 8 = 310 bytes, so the capacity is already 512 here. With
    // this text and "end" the length is 5313 plus the terminator, and doubling from 512 first fits
    // that at 8192.
    std::string big(5000, 'x'); // longer than the buffer at the time: measured, then written
    qix_out_printf(&o, "%s", big.c_str());
    want += big;
    qix_out_write(&o, "end", 3);
    want += "end";
    EXPECT_EQ(str(o), want);
    EXPECT_EQ(strlen(o.data), o.len);
    EXPECT_EQ(o.cap, 8192u);
    EXPECT_FALSE(o.failed);

    // Freeing brings back the zeroed state that a new buffer starts from.
    qix_out_free(&o);
    EXPECT_EQ(o.data, nullptr);
    EXPECT_EQ(o.len, 0u);
    EXPECT_EQ(o.cap, 0u);
}

TEST(Out, FailureIsStickyAndKeepsTheText)
{
    static const char small[] = "abc";
    // Both lengths are far larger than the real array, so growth has to be refused before a byte
    // is copied. The first overflows size_t once the 4 bytes already held are added. The second is
    // still a valid number and reaches the allocator, which must answer null.
    struct {
        const char *name;
        size_t len; // never read: growth refuses it first
    } cases[] = {
        {"size past the largest", SIZE_MAX - 1},
        {"allocation refused", SIZE_MAX / 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qix_out o = {};
        qix_out_write(&o, "kept", 4);
        qix_out_write(&o, small, c.len);
        EXPECT_TRUE(o.failed);
        // These writes would fit in the 256 bytes already held. They are dropped all the same, so
        // the text never has a gap in the middle where the refused piece belonged.
        qix_out_write(&o, "x", 1);
        qix_out_printf(&o, "%d", 7);
        qix_out_json_str(&o, "y", 1);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(str(o), "kept");
        EXPECT_STREQ(o.data, "kept");
        qix_out_free(&o);
        EXPECT_FALSE(o.failed);
    }
}

TEST(Out, JsonStringEscapes)
{
    struct {
        std::string in, want;
    } cases[] = {
        {std::string("a\tb\"\x01", 5), "\"a\\tb\\\"\\u0001\""},
        {"", "\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\n\r\b\f\x1f", "\"\\n\\r\\u0008\\u000c\\u001f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"del\x7f ok", "\"del\x7f ok\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json(c.in), c.want) << c.want;
}

// Text that is not UTF-8 (a host name or path in a legacy encoding) must still give a literal
// that a strict reader accepts: well-formed sequences stay, each bad piece is one U+FFFD.
TEST(Out, JsonStringRepairsUtf8)
{
    // How many replacements a row expects depends on where the sequence goes wrong. In e0 80 af
    // the second byte can't follow e0, so all three bytes are bad one by one. In e2 82 the start
    // is valid and only the end is missing, so the two bytes together give one. A quote after a
    // cut sequence is not swallowed with it and must still be escaped.
    const std::string R = "\xef\xbf\xbd";
    struct {
        const char *name;
        std::string in, want;
    } cases[] = {
        {"2-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"3-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"4-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"U+FFFD itself", R, R},
        {"latin-1 byte", "caf\xe9", "caf" + R},
        {"overlong 2-byte", "\xc0\xaf", R + R},
        {"overlong 3-byte", "\xe0\x80\xaf", R + R + R},
        {"overlong 4-byte", "\xf0\x8f\xbf\xbf", R + R + R + R},
        {"surrogate", "\xed\xa0\x80", R + R + R},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"F5 lead", "\xf5\x80", R + R},
        {"stray continuation", "a\x80z", "a" + R + "z"},
        {"truncated at the end", "ab\xe2\x82", "ab" + R},
        {"truncated before ASCII", "\xf0\x9f\x98\"", R + "\\\""},
        {"truncated then valid", "\xe2\x82\xc3\xa9", R + "\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = json(c.in);
        EXPECT_EQ(got, "\"" + c.want + "\"");
        // QIX_UTF8_BAD has to differ from 0xfffd, otherwise a correctly written replacement
        // character would fail here.
        for (size_t i = 0; i < got.size();) { // the whole literal is well-formed
            uint32_t cp;
            size_t n = qix_utf8_next(got.data() + i, got.size() - i, &cp);
            ASSERT_NE(cp, QIX_UTF8_BAD) << "at " << i;
            i += n;
        }
    }
}

TEST(Out, Utf8NextBoundaries)
{
    // The good rows sit at the edges of each length and on both sides of the surrogate gap. For a
    // bad row, n is the number of bytes to skip: f0 9f 98 41 gives 3, which leaves the 41 to be
    // decoded as "A", while e0 9f bf gives 1 because 9f can't follow e0.
    struct {
        std::string in;
        size_t n;
        uint32_t cp;
    } cases[] = {
        {"\x7f", 1, 0x7f},
        {"\xc2\x80", 2, 0x80},
        {"\xdf\xbf", 2, 0x7ff},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xed\x9f\xbf", 3, 0xd7ff},
        {"\xee\x80\x80", 3, 0xe000},
        {"\xef\xbf\xbf", 3, 0xffff},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"\xc1\xbf", 1, QIX_UTF8_BAD},
        {"\xe0\x9f\xbf", 1, QIX_UTF8_BAD},
        {"\xed\xa0\x80", 1, QIX_UTF8_BAD},
        {"\xf0\x8f\xbf\xbf", 1, QIX_UTF8_BAD},
        {"\xf4\x90\x80\x80", 1, QIX_UTF8_BAD},
        {"\xe2\x82", 2, QIX_UTF8_BAD},
        {"\xf0\x9f\x98", 3, QIX_UTF8_BAD},
        {"\xf0\x9f\x98\x41", 3, QIX_UTF8_BAD},
        {"\xbf", 1, QIX_UTF8_BAD},
        {"\xff", 1, QIX_UTF8_BAD},
    };
    for (const auto &c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(qix_utf8_next(c.in.data(), c.in.size(), &cp), c.n) << c.in;
        EXPECT_EQ(cp, c.cp) << c.in;
    }
    // Zero is returned only for empty input in these cases, so a loop has to test the remaining
    // length or it would stop advancing.
    uint32_t cp;
    EXPECT_EQ(qix_utf8_next("", 0, &cp), 0u);
}

TEST(Text, Words)
{
    const char *text = "  ab \t cde\n";
    const char *cur = text;
    // Room for three characters and the terminator.
    char w[4];
    ASSERT_EQ(qix_text_word(&cur, w, sizeof w), 0);
    EXPECT_STREQ(w, "ab");
    // The cursor stops right behind the word, at index 4, and leaves the whitespace there for the
    // next call to skip.
    EXPECT_EQ(cur, text + 4);
    ASSERT_EQ(qix_text_word(&cur, w, sizeof w), 0); // exactly fills the buffer
    EXPECT_STREQ(w, "cde");
    EXPECT_EQ(qix_text_word(&cur, w, sizeof w), -1); // only whitespace left
    EXPECT_EQ(cur, text + 10);

    const char *longer = " abcd";
    cur = longer;
    // On failure the cursor doesn't even move past the leading space, so the caller can try the
    // same word again with a larger buffer.
    EXPECT_EQ(qix_text_word(&cur, w, sizeof w), -1); // needs 5 bytes
    EXPECT_EQ(cur, longer);
}

TEST(Text, Int32Range)
{
    // The used count includes leading whitespace and the sign, so " +7x" consumes 3. The 20-digit
    // row overflows 64 bits as well, so a check made only after a wide conversion must also notice
    // that the conversion itself overflowed.
    struct {
        const char *in;
        int ok;
        int32_t v;
        size_t used;
    } cases[] = {
        {"42", 1, 42, 2},
        {" +7x", 1, 7, 3},
        {"2147483647", 1, INT32_MAX, 10},
        {"-2147483648", 1, INT32_MIN, 11},
        {"2147483648", 0, 0, 0},
        {"-2147483649", 0, 0, 0},
        {"99999999999999999999", 0, 0, 0},
        {"", 0, 0, 0},
        {"-", 0, 0, 0},
        {"x1", 0, 0, 0},
    };
    for (const auto &c : cases) {
        const char *cur = c.in;
        // A value no row expects, which shows that a failed parse leaves the output alone.
        int32_t v = -5;
        EXPECT_EQ(qix_text_int(&cur, &v), c.ok ? 0 : -1) << c.in;
        EXPECT_EQ(cur, c.in + c.used) << c.in;
        EXPECT_EQ(v, c.ok ? c.v : -5) << c.in;
    }
}

TEST(Text, Hex32Range)
{
    // A minus sign is refused even before zero, whereas strtoul would accept it and wrap -1 to the
    // largest value. The prefix counts as consumed: "  0x1A:" uses two spaces and four characters.
    struct {
        const char *in;
        int ok;
        uint32_t v;
        size_t used;
    } cases[] = {
        {"ff", 1, 255, 2},
        {"  0x1A:", 1, 0x1a, 6},
        {"0xffffffff", 1, 0xffffffffu, 10},
        {"0x100000000", 0, 0, 0},
        {"ffffffffffffffffffff", 0, 0, 0},
        {"-1", 0, 0, 0},
        {" -0", 0, 0, 0},
        {"zz", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto &c : cases) {
        const char *cur = c.in;
        uint32_t v = 5;
        EXPECT_EQ(qix_text_hex(&cur, &v), c.ok ? 0 : -1) << c.in;
        EXPECT_EQ(cur, c.in + c.used) << c.in;
        EXPECT_EQ(v, c.ok ? c.v : 5u) << c.in;
    }
}

TEST(Text, Mac)
{
    // A group has one or two hex digits and may have whitespace before it, but nothing may follow
    // the sixth.
    struct {
        const char *in;
        int ok;
        uint8_t mac[6];
    } cases[] = {
        {"00:11:22:aa:BB:ff", 1, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xff}},
        {"0:1:2:3:4:5", 1, {0, 1, 2, 3, 4, 5}},
        {"00: 11:22:33:44:55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00:11:22:33:44:55:66", 0, {}},
        {"00:11:22:33:44:55 ", 0, {}},
        {"100:11:22:33:44:55", 0, {}},
        {"00:11:22:33:44", 0, {}},
        {"00-11-22-33-44-55", 0, {}},
        {"00:11:22:33:44:-5", 0, {}},
        {"00:11::33:44:55", 0, {}},
        {"", 0, {}},
    };
    for (const auto &c : cases) {
        uint8_t mac[6];
        // A parser that stored each group as it went would already have put 00 into the first byte
        // for a row such as "00:11:22:33:44", so checking that byte is enough to catch it.
        memset(mac, 0xee, sizeof mac);
        ASSERT_EQ(qix_text_mac(c.in, mac), c.ok ? 0 : -1) << c.in;
        if (c.ok)
            EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.in;
        else
            EXPECT_EQ(mac[0], 0xee) << c.in; // untouched
    }
}

TEST(Text, HttpStatus)
{
    // The code needs exactly three digits, then a space or a line end. Without that end the number
    // might be cut short, so "HTTP/1.1 200" is refused.
    struct {
        const char *in;
        int code;
    } cases[] = {
        {"HTTP/1.1 204 No Content", 204},
        {"HTTP/1.0 200\r\n", 200},
        {"HTTP/1.1 101\n", 101},
        {"HTTP/1.10 999 x", 999},
        {"HTTP/1.1 200", -1},
        {"HTTP/2 200 OK", -1},
        {"HTTP/1.1 099 x", -1},
        {"HTTP/1.1 2000 x", -1},
        {"HTTP/1.1 20 x", -1},
        {"HTTP/1. 200 x", -1},
        {"HTTP/1.1  200 x", -1},
        {"http/1.1 200 x", -1},
        {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qix_http_status(c.in), c.code) << c.in;
}

TEST(Text, ExpiryRelative)
{
    // Small enough to check by hand: 1.5h adds 1.5 * 3600 = 5400, and 25e-2m adds 0.25 * 60 = 15.
    // Since 0 means "never" and -1 means refused, a duration of zero is refused, while one that is
    // only cut down to zero gives now.
    const int64_t now = 1000000;
    struct {
        const char *in;
        int64_t want;
    } cases[] = {
        {"never", 0},
        {"1.5h", now + 5400},
        {"1w", now + 604800},
        {"0d", -1},
        {"0.0s", -1},
        {"90m", now + 5400},
        {" +2d", now + 172800},
        {".5m", now + 30},
        {"5.s", now + 5},
        {"1e1s", now + 10},
        {"1.5E-1h", now + 540},
        {"25e-2m", now + 15},
        {"0.9s", now},                       // whole seconds, cut
        {"1e-99999999999s", now},            // tiny but not zero
        {"0.0166666666666666666667m", now + 1}, // exact: a rounded fraction would give now
        {"1h ", -1},
        {"1hh", -1},
        {"1x", -1},
        {"1.2.3s", -1},
        {"-1h", -1},
        {"e5s", -1},
        {"1es", -1},
        {"1e+s", -1},
        {"h", -1},
        {"", -1},
        {"Never", -1},
        {"1e18w", -1},
        {"9223372036854775807s", -1}, // overflows once now is added
    };
    for (const auto &c : cases)
        EXPECT_EQ(qix_text_expiry(c.in, now), c.want) << c.in;

    // The limit applies to the sum: the same duration is refused above with now at 1000000, but
    // fits exactly when now is 0.
    EXPECT_EQ(qix_text_expiry("9223372036854775807s", 0), INT64_MAX);
    EXPECT_EQ(qix_text_expiry("9223372036854775808s", 0), -1);
    // Here one second later would be 0, which would read as "never".
    EXPECT_EQ(qix_text_expiry("1s", -1), -1); // a negative now refuses the relative form
}

// Runs a test body with TZ set, restoring the process's zone afterwards.
struct TzScope {
    // A copy, because setenv may invalidate the pointer that getenv returned.
    std::string old;
    // Tells an unset TZ from an empty one, which the C library treats differently.
    bool had;
    explicit TzScope(const char *tz)
    {
        const char *o = getenv("TZ");
        had = o != nullptr;
        old = o ? o : "";
        setenv("TZ", tz, 1);
        // Makes the C library take up the new zone. Both TZ and the loaded zone belong to the
        // whole process, so no other thread should use local time while a scope is open.
        tzset();
    }
    ~TzScope()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST(Text, ExpiryAbsoluteIsLocalTime)
{
    const int64_t utc = 1893553440; // 2030-01-02 03:04 UTC
    {
        TzScope tz("UTC0");
        EXPECT_EQ(qix_text_expiry("2030-01-02 03:04", 5), utc);
        EXPECT_EQ(qix_text_expiry("2030-01-02T03:04", 5), utc);
        EXPECT_EQ(qix_text_expiry("2030-01-02 \t 03:04", 5), utc);
        EXPECT_EQ(qix_text_expiry("2028-02-29 00:00", 5), 1835395200);
    }
    {
        // In a POSIX zone string the sign is reversed: -1 means ahead of UTC, so 03:04 here is
        // 02:04 UTC.
        TzScope tz("XST-1"); // one hour east of UTC
        EXPECT_EQ(qix_text_expiry("2030-01-02 03:04", 5), utc - 3600);
    }
    // Holds until the test ends. The 1970 row below is exactly 0 only in UTC.
    TzScope tz("UTC0");
    // mktime would quietly turn February 29 of 2030 into March 1, so dates that don't exist have
    // to be refused explicitly. Field widths are fixed, and seconds or trailing text are not
    // accepted.
    const char *bad[] = {
        "2030-02-29 00:00", "2030-04-31 00:00", "2030-13-01 00:00", "2030-00-01 00:00",
        "2030-01-00 00:00", "2030-01-02 24:00", "2030-01-02 03:60", "0000-01-01 00:00",
        "2030-1-02 03:04",  "2030-01-02 3:04",  "2030-01-0203:04",  "2030-01-02TT03:04",
        "2030-01-02 03:04 ", "2030-01-02 03:04:05", "2030-01-02",
        "1970-01-01 00:00", // would read as "never"
        "1969-12-31 23:59", "1013-12-31 23:59",
    };
    for (const char *b : bad)
        EXPECT_EQ(qix_text_expiry(b, 5), -1) << b;
}

} // namespace

} // namespace text_test
