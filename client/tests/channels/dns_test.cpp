// DNS TXT query building and answer parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/dns.h"

namespace dns_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Returns exactly the bytes the builder wrote, under the fixed ID 0x1234. A refusal (negative
// result) comes back as an empty vector, so the tests read empty() as "refused".
Bytes query(const char *name, size_t cap = 600)
{
    Bytes b(cap);
    int n = qix_dns_txt_query(name, 0x1234, b.data(), b.size());
    if (n < 0)
        return {};
    b.resize((size_t)n);
    return b;
}

TEST(DnsQuery, BuildsHeaderQuestionAndLabels)
{
    Bytes q = query("ab.c");
    // ID, flags with only "recursion desired" set, one question; then the labels, the root byte,
    // type 16 (TXT) and class 1 (IN).
    const Bytes want = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                        2, 'a', 'b', 1, 'c', 0, 0, 16, 0, 1};
    EXPECT_EQ(q, want);
    EXPECT_EQ(query("ab.c."), want) << "one trailing dot builds the same query";
    // 12 header bytes, one zero byte for the root name, 4 for type and class.
    EXPECT_EQ(query("").size(), 17u) << "root";
}

TEST(DnsQuery, RefusesBadLabelsAndSmallBuffers)
{
    // 63 bytes is the longest label DNS allows, so the pair sits on both sides of the limit.
    std::string l63(63, 'x'), l64(64, 'x');
    EXPECT_FALSE(query((l63 + ".org").c_str()).empty());
    const std::string bad[] = {"a..b", l64 + ".org", ".a", "a.b..", ".."};
    for (const std::string &name : bad)
        EXPECT_TRUE(query(name.c_str()).empty()) << name;
    uint8_t buf[64];
    // The 11 characters of "example.org" encode to 13 bytes; with the 12-byte header and 4 bytes
    // of type and class that is 29. So 28 must fail and 29 must fit exactly.
    EXPECT_EQ(qix_dns_txt_query("example.org", 1, buf, 11 + 17), -1);
    EXPECT_EQ(qix_dns_txt_query("example.org", 1, buf, 11 + 18), 11 + 18);
}

// A response builder: header, one question, then answers.
struct Msg {
    Bytes b;
    // The count goes into the header only; rr() does not update it, so pass the number of records
    // that will be added.
    explicit Msg(uint8_t flags2 = 0x81, uint8_t flags3 = 0x80, uint16_t an = 0)
    {
        b = {0xab, 0xcd, flags2, flags3, 0, 1, (uint8_t)(an >> 8), (uint8_t)an, 0, 0, 0, 0};
        const uint8_t q[] = {3, 'f', 'o', 'o', 0, 0, 16, 0, 1};
        b.insert(b.end(), q, q + sizeof q);
    }
    // Appends one record and returns the message, so calls can be chained.
    Msg &rr(uint16_t type, const Bytes &rdata, bool pointer_name = true)
    {
        if (pointer_name) {
            b.push_back(0xC0);
            // A compression pointer to offset 12, where the question's name starts.
            b.push_back(12);
        } else {
            const uint8_t n[] = {1, 'x', 0};
            b.insert(b.end(), n, n + 3);
        }
        const uint8_t fixed[] = {(uint8_t)(type >> 8), (uint8_t)type, 0, 1, 0, 0, 1, 0,
                                 (uint8_t)(rdata.size() >> 8), (uint8_t)rdata.size()};
        b.insert(b.end(), fixed, fixed + sizeof fixed);
        b.insert(b.end(), rdata.begin(), rdata.end());
        return *this;
    }
};

struct Got {
    std::vector<std::string> texts;
};

void collect(const uint8_t *text, size_t len, void *arg)
{
    // The text is taken by its length, so it needs no terminator.
    static_cast<Got *>(arg)->texts.emplace_back((const char *)text, len);
}

int parse(const Bytes &m, Got *got) { return qix_dns_txt_answers(m.data(), m.size(), collect, got); }

TEST(DnsAnswers, DeliversTxtAnswersJoinedAndSkipsOthers)
{
    Msg m(0x81, 0x80, 3);
    // Two strings in one record must join to "abcd"; the address record (type 1) must be stepped
    // over; a TXT record with no strings still counts, as an empty text.
    m.rr(16, {2, 'a', 'b', 2, 'c', 'd'}).rr(1, {127, 0, 0, 1}, false).rr(16, {});
    Got got;
    EXPECT_EQ(parse(m.b, &got), 2);
    ASSERT_EQ(got.texts.size(), 2u);
    EXPECT_EQ(got.texts[0], "abcd");
    EXPECT_EQ(got.texts[1], "");

    Got none;
    EXPECT_EQ(parse(Msg().b, &none), 0);
    EXPECT_TRUE(none.texts.empty());
}

TEST(DnsAnswers, RefusesMalformedOrFailedResponsesWithoutCallingBack)
{
    struct Case {
        const char *what;
        Bytes msg;
    };
    Msg good(0x81, 0x80, 2);
    // The first record is valid here and in the overrun message, so a parser that delivered as it
    // went would leave a text behind and fail the empty check.
    good.rr(16, {1, 'a'}).rr(16, {1, 'b'});
    Bytes truncated = good.b;
    truncated.pop_back();
    Msg overrun(0x81, 0x80, 2);
    overrun.rr(16, {1, 'a'}).rr(16, {5, 'b'}); // second string runs past its record
    Msg nxdomain(0x81, 0x83, 0);
    Msg query_bit(0x01, 0x80, 0);
    Msg too_many_labels(0x81, 0x80, 0);
    // Cuts back to the bare header to write a question of 130 labels; the type and class added
    // after them leave the name as the thing to refuse.
    too_many_labels.b.resize(12);
    for (int i = 0; i < 130; i++) {
        too_many_labels.b.push_back(1);
        too_many_labels.b.push_back('a');
    }
    too_many_labels.b.push_back(0);
    too_many_labels.b.insert(too_many_labels.b.end(), {0, 16, 0, 1});
    Msg bad_label_bits(0x81, 0x80, 0);
    // Byte 12 is the length of the question's first label. 0x40 is neither a plain length (up to
    // 63) nor a pointer (0xC0).
    bad_label_bits.b[12] = 0x40;
    Msg cut_pointer(0x81, 0x80, 1);
    cut_pointer.b.push_back(0xC0);
    const Case cases[] = {
        {"short header", Bytes(11, 0x80)},
        {"QR clear", query_bit.b},
        {"RCODE 3", nxdomain.b},
        {"truncated record", truncated},
        {"string past record", overrun.b},
        {"over 128 labels", too_many_labels.b},
        {"label length 64+", bad_label_bits.b},
        {"pointer cut", cut_pointer.b},
    };
    for (const Case &c : cases) {
        Got got;
        EXPECT_EQ(parse(c.msg, &got), -1) << c.what;
        EXPECT_TRUE(got.texts.empty()) << c.what;
    }
}

TEST(DnsAnswers, PointerLoopInNameIsSkippedNotFollowed)
{
    // An answer whose owner name points at itself: skipping ends at the pointer.
    Msg m(0x81, 0x80, 1);
    // Offset 21, after the header and the 9-byte question: the record's name starts here, and its
    // pointer is then redirected to this same offset.
    size_t at = m.b.size();
    m.rr(16, {1, 'z'});
    m.b[at] = 0xC0;
    m.b[at + 1] = (uint8_t)at;
    Got got;
    EXPECT_EQ(parse(m.b, &got), 1);
    EXPECT_EQ(got.texts.at(0), "z");
}

} // namespace

} // namespace dns_test
