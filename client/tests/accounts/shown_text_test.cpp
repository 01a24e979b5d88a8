// Text that another party chose, made fit for a terminal (qix_text_shown): what a terminal acts
// on or reorders by is shown as an escape, ill-formed UTF-8 byte by byte, the rest as it is; a
// short buffer takes whole characters and whole escapes only.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace shown_text_test {

namespace {

// Both tests pass each input through qix_text_shown and compare the string it returns with the
// expected one. The first gives every row a buffer large enough for its longest possible result,
// so only the escaping is judged; the second fixes the buffer at six bytes, so only the cut is.
struct Case {
    const char *what;
    std::string in;
    std::string out;
};

TEST(ShownText, ControlsAndBadBytesBecomeVisible)
{
    // Some literals are split because a hex escape takes in every hex digit after it: "\x07d"
    // would be read as one escape, not a bell and a d.
    const Case cases[] = {
        {"plain text", "my nas", "my nas"},
        {"a carriage return and an escape sequence forge no line", "Bob\r\x1b[2KEve", "Bob\\x0d\\x1b[2KEve"},
        {"a line feed, a tab, a bell and DEL", "a\nb\tc\x07" "d\x7f", "a\\x0ab\\x09c\\x07d\\x7f"},
        {"C1 controls as characters (CSI)", "x\xc2\x9b" "31m", "x\\u009b31m"},
        {"a lone C1 byte is ill-formed", "x\x9b" "31m", "x\\x9b31m"},
        {"a right-to-left override and an isolate", "a\xe2\x80\xae" "b\xe2\x81\xa6", "a\\u202eb\\u2066"},
        {"the line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
        {"a zero-width space and a right-to-left mark make one name look like another",
         "nas\xe2\x80\x8b" "a\xe2\x80\x8f", "nas\\u200ba\\u200f"},
        {"the other zero-width and direction marks",
         "\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xd8\x9c\xe2\x81\xa0\xe2\x81\xa4\xef\xbb\xbf\xe1\xa0\x8e",
         "\\u200c\\u200d\\u200e\\u061c\\u2060\\u2064\\ufeff\\u180e"},
        {"a visible neighbour stays (the hyphen U+2010)",
         "a\xe2\x80\x90" "b", "a\xe2\x80\x90" "b"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a cut sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"letters beyond ASCII stay", "K\xc3\xb6ln \xe5\x8c\x97\xe4\xba\xac \xf0\x9f\x96\xa5", "K\xc3\xb6ln \xe5\x8c\x97\xe4\xba\xac \xf0\x9f\x96\xa5"},
        {"a backslash stays", "a\\x41", "a\\x41"},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One byte grows to at most four characters, as \r does to \x0d, plus the terminator. The
        // 0x55 fill keeps a missing terminator from passing unnoticed behind zeros.
        std::string buf(4 * c.in.size() + 1, '\x55');
        EXPECT_EQ(std::string(qix_text_shown(c.in.c_str(), buf.data(), buf.size())), c.out);
    }
    char buf[4];
    // Null input must give an empty string, not a null pointer.
    EXPECT_STREQ(qix_text_shown(nullptr, buf, sizeof buf), "");
}

TEST(ShownText, AShortBufferTakesWholeEscapesAndCharacters)
{
    // Six bytes hold five characters and the terminator: "a" and \x1b make five and fit, while
    // "ab" and \x1b would make six, so the whole escape goes.
    const Case cases[] = {
        {"an escape that does not fit is left out", "ab\x1b", "ab"},
        {"an escape that fits", "a\x1b", "a\\x1b"},
        {"a character that does not fit is left out", "abcd\xc3\xb6", "abcd"},
        {"text cut at the size", "abcdefgh", "abcde"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char buf[6];
        EXPECT_EQ(std::string(qix_text_shown(c.in.c_str(), buf, sizeof buf)), c.out);
    }
}

} // namespace

} // namespace shown_text_test
