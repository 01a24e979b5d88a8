// JSON reader and writer: the accept/refuse table, the token layout, the accessors at their
// edges, the writer's escaping, nesting and overflow rules, and writer -> reader round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/json.h"

namespace json_test {

namespace {

int parse(const std::string &text, qix_json_doc *doc, std::vector<qix_json_tok> &toks)
{
    return qix_json_parse(doc, text.data(), text.size(), toks.data(), (int)toks.size());
}

int parse(const std::string &text)
{
    qix_json_doc doc;
    std::vector<qix_json_tok> toks(2048);
    return parse(text, &doc, toks);
}

std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string array_of(int n)
{
    std::string s = "[";
    for (int i = 0; i < n; i++)
        s += i ? ",0" : "0";
    return s + "]";
}

std::string object_of(int n)
{
    std::string s = "{";
    for (int i = 0; i < n; i++)
        s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return s + "}";
}

struct Case {
    const char *name;
    std::string text;
    int ok; // 0 parses, -1 refused
};

TEST(JsonParse, AcceptAndRefuse)
{
    const Case cases[] = {
        {"empty object", "{}", 0},
        {"empty array", "[]", 0},
        {"whitespace around", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n\r\t ", 0},
        {"scalars", "[true,false,null,\"\",0,-0,12,-3.25,1e5,1E+5,2e-7,0.5E1]", 0},
        {"simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", 0},
        {"u escapes of either case", "\"\\u00e9\\u00E9\"", 0},
        {"surrogate pair", "\"\\ud83d\\ude00\"", 0},
        {"raw two-byte", "\"\xC3\xA9\"", 0},
        {"raw three-byte", "\"\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\"", 0},
        {"raw four-byte edges", "\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", 0},
        {"DEL in string", "\"\x7F\"", 0},
        {"escaped nul parses", "\"\\u0000\"", 0},
        {"six levels", nested(6), 0},
        {"256 elements", array_of(256), 0},
        {"256 members", object_of(256), 0},
        {"same key in two objects", "[{\"a\":1},{\"a\":2}]", 0},
        {"same key nested", "{\"a\":{\"a\":1}}", 0},

        {"empty text", "", -1},
        {"blanks only", "   ", -1},
        {"form feed is not whitespace", "\f1", -1},
        {"trailing garbage", "{} x", -1},
        {"two values", "1 2", -1},
        {"extra bracket", "[1]]", -1},
        {"nul after value", std::string("1\0", 2), -1},
        {"trailing comma in array", "[1,]", -1},
        {"trailing comma in object", "{\"a\":1,}", -1},
        {"leading comma", "[,1]", -1},
        {"missing comma", "[1 2]", -1},
        {"missing colon", "{\"a\" 1}", -1},
        {"key not a string", "{1:2}", -1},
        {"unclosed array", "[1", -1},
        {"unclosed object", "{\"a\":1", -1},
        {"leading zero", "01", -1},
        {"bare dot", ".5", -1},
        {"dot without digits", "1.", -1},
        {"exponent without digits", "1e", -1},
        {"exponent sign only", "1e+", -1},
        {"minus alone", "-", -1},
        {"plus sign", "+1", -1},
        {"hex number", "0x10", -1},
        {"short literal", "tru", -1},
        {"capital literal", "True", -1},
        {"long literal", "nulll", -1},
        {"unterminated string", "\"abc", -1},
        {"raw control byte", "\"a\x01\"", -1},
        {"raw tab", "\"a\tb\"", -1},
        {"raw newline", "\"a\nb\"", -1},
        {"unknown escape", "\"\\x41\"", -1},
        {"escape at end", "\"\\", -1},
        {"short u escape", "\"\\u12\"", -1},
        {"bad hex digit", "\"\\u12g4\"", -1},
        {"lone high surrogate", "\"\\ud800\"", -1},
        {"high then plain", "\"\\ud800x\"", -1},
        {"high then non-low", "\"\\ud800\\u0041\"", -1},
        {"two highs", "\"\\ud800\\ud800\"", -1},
        {"lone low surrogate", "\"\\udc00\"", -1},
        {"low before high", "\"\\udc00\\ud800\"", -1},
        {"overlong two-byte nul", "\"\xC0\x80\"", -1},
        {"overlong two-byte", "\"\xC1\xBF\"", -1},
        {"overlong three-byte", "\"\xE0\x80\xAF\"", -1},
        {"overlong four-byte", "\"\xF0\x8F\xBF\xBF\"", -1},
        {"raw surrogate", "\"\xED\xA0\x80\"", -1},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", -1},
        {"lead F5", "\"\xF5\x80\x80\x80\"", -1},
        {"lone continuation", "\"\x80\"", -1},
        {"truncated sequence", "\"\xE2\x82\"", -1},
        {"sequence cut by end of text", "\"\xE2\x82", -1},
        {"bad continuation", "\"\xC3\x28\"", -1},
        {"raw byte outside string", "\xC3\xA9", -1},
        {"duplicate key", "{\"a\":1,\"a\":2}", -1},
        {"duplicate after others", "{\"a\":1,\"b\":2,\"c\":3,\"b\":4}", -1},
        {"duplicate through escape", "{\"ab\":1,\"\\u0061b\":2}", -1},
        {"duplicate both escaped", "{\"\\u0061\":1,\"\\u0061\":2}", -1},
        {"duplicate slash escape", "{\"a/b\":1,\"a\\/b\":2}", -1},
        {"key does not unescape", "{\"\\u0000\":1}", -1},
        {"seven levels", nested(7), -1},
        {"seven mixed levels", "{\"a\":[{\"b\":[{\"c\":[{}]}]}]}", -1},
        {"257 elements", array_of(257), -1},
        {"257 members", object_of(257), -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text), c.ok) << c.name;
}

TEST(JsonParse, KeyUnescapeLimit)
{
    // An escaped key must unescape, with its terminator, into 256 bytes.
    std::string fits = "{\"\\u0061" + std::string(254, 'b') + "\":1}";
    std::string too_long = "{\"\\u0061" + std::string(255, 'b') + "\":1}";
    EXPECT_EQ(parse(fits), 0);
    EXPECT_EQ(parse(too_long), -1);
    // A plain key has no such limit.
    EXPECT_EQ(parse("{\"" + std::string(1000, 'k') + "\":1}"), 0);
}

TEST(JsonParse, SizeLimits)
{
    // A string padded to the exact sizes.
    auto text = [](size_t total) { return "\"" + std::string(total - 2, 'x') + "\""; };
    qix_json_tok tok[1];
    qix_json_doc doc;
    std::string at = text(QIX_JSON_MAX_TEXT), over = text(QIX_JSON_MAX_TEXT + 1);
    EXPECT_EQ(qix_json_parse(&doc, at.data(), at.size(), tok, 1), 0);
    EXPECT_EQ(qix_json_parse(&doc, over.data(), over.size(), tok, 1), -1);
    EXPECT_EQ(qix_json_parse_file(&doc, over.data(), over.size(), tok, 1), 0);
    std::string file_at = text(QIX_JSON_MAX_FILE), file_over = text(QIX_JSON_MAX_FILE + 1);
    EXPECT_EQ(qix_json_parse_file(&doc, file_at.data(), file_at.size(), tok, 1), 0);
    EXPECT_EQ(qix_json_parse_file(&doc, file_over.data(), file_over.size(), tok, 1), -1);
}

TEST(JsonParse, TokenCapacity)
{
    std::string text = "{\"a\":[1,2]}"; // object, key, array, 1, 2
    qix_json_doc doc;
    std::vector<qix_json_tok> four(4), five(5);
    EXPECT_EQ(parse(text, &doc, four), -1);
    EXPECT_EQ(doc.ntok, 0); // accessors on a failed parse find nothing
    EXPECT_EQ(qix_json_get(&doc, 0, "a"), -1);
    ASSERT_EQ(parse(text, &doc, five), 0);
    EXPECT_EQ(doc.ntok, 5);
    EXPECT_EQ(qix_json_parse(&doc, text.data(), text.size(), five.data(), 0), -1);
}

TEST(JsonParse, TokenLayout)
{
    std::string text = "{\"k\\n\":[1,{\"x\":null}],\"s\":\"v\"}";
    qix_json_doc doc;
    std::vector<qix_json_tok> toks(16);
    ASSERT_EQ(parse(text, &doc, toks), 0);
    ASSERT_EQ(doc.ntok, 9);
    struct Want {
        uint8_t type, escaped;
        uint16_t count;
        uint32_t start, end, next;
    };
    const Want want[] = {
        {QIX_JSON_OBJ, 0, 2, 0, 30, 9},   // {...}
        {QIX_JSON_STR, 1, 0, 2, 5, 2},    // "k\n"
        {QIX_JSON_ARR, 0, 2, 7, 21, 7},   // [1,{"x":null}]
        {QIX_JSON_NUM, 0, 0, 8, 9, 4},    // 1
        {QIX_JSON_OBJ, 0, 1, 10, 20, 7},  // {"x":null}
        {QIX_JSON_STR, 0, 0, 12, 13, 6},  // "x"
        {QIX_JSON_NULL, 0, 0, 15, 19, 7}, // null
        {QIX_JSON_STR, 0, 0, 23, 24, 8},  // "s"
        {QIX_JSON_STR, 0, 0, 27, 28, 9},  // "v"
    };
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(toks[i].type, want[i].type);
        EXPECT_EQ(toks[i].escaped, want[i].escaped);
        EXPECT_EQ(toks[i].count, want[i].count);
        EXPECT_EQ(toks[i].start, want[i].start);
        EXPECT_EQ(toks[i].end, want[i].end);
        EXPECT_EQ(toks[i].next, want[i].next);
    }
}

class JsonDoc : public ::testing::Test {
  protected:
    void load(const std::string &t)
    {
        text = t;
        ASSERT_EQ(qix_json_parse(&doc, text.data(), text.size(), toks, 64), 0) << t;
    }
    std::string text;
    qix_json_doc doc;
    qix_json_tok toks[64];
};

TEST_F(JsonDoc, GetAndItem)
{
    load("{\"a\":1,\"b\\u0063\":[10,[20,21],{\"z\":true},30],\"d\":\"x\"}");
    EXPECT_EQ(qix_json_get(&doc, 0, "a"), 2);
    int arr = qix_json_get(&doc, 0, "bc"); // an escaped key is matched by its text
    ASSERT_GT(arr, 0);
    EXPECT_EQ(doc.toks[arr].type, QIX_JSON_ARR);
    EXPECT_EQ(qix_json_get(&doc, 0, "b\\u0063"), -1);
    EXPECT_EQ(qix_json_get(&doc, 0, "missing"), -1);
    EXPECT_EQ(qix_json_get(&doc, 0, ""), -1);
    EXPECT_EQ(qix_json_get(&doc, 0, "d"), doc.ntok - 1);
    EXPECT_EQ(qix_json_get(&doc, arr, "a"), -1);  // not an object
    EXPECT_EQ(qix_json_get(&doc, -1, "a"), -1);
    EXPECT_EQ(qix_json_get(&doc, 999, "a"), -1);

    int64_t v = 0;
    const int64_t want[] = {10, -1, -1, 30};
    for (int i = 0; i < 4; i++) {
        int e = qix_json_item(&doc, arr, i);
        ASSERT_GT(e, 0);
        if (want[i] >= 0) {
            ASSERT_EQ(qix_json_int(&doc, e, 0, 100, &v), 0);
            EXPECT_EQ(v, want[i]);
        }
    }
    EXPECT_EQ(qix_json_int(&doc, qix_json_item(&doc, qix_json_item(&doc, arr, 1), 1), 0, 100, &v),
              0);
    EXPECT_EQ(v, 21);
    int flag = 0;
    EXPECT_EQ(qix_json_bool(&doc, qix_json_get(&doc, qix_json_item(&doc, arr, 2), "z"), &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(qix_json_item(&doc, arr, 4), -1);
    EXPECT_EQ(qix_json_item(&doc, arr, -1), -1);
    EXPECT_EQ(qix_json_item(&doc, 0, 0), -1); // not an array
}

TEST_F(JsonDoc, StringAccessors)
{
    load("[\"plain\",\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\",\"\\u00e9\\u20AC\\ud83d\\ude00\","
         "\"nul\\u0000\",\"\",1]");
    char out[64];
    EXPECT_EQ(qix_json_str(&doc, 1, out, sizeof out), 5);
    EXPECT_STREQ(out, "plain");
    EXPECT_EQ(qix_json_str(&doc, 2, out, sizeof out), 12);
    EXPECT_STREQ(out, "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(qix_json_str(&doc, 3, out, sizeof out), 9);
    EXPECT_STREQ(out, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(qix_json_str(&doc, 5, out, sizeof out), 0);
    EXPECT_STREQ(out, "");

    // Failures leave out unchanged.
    strcpy(out, "keep");
    EXPECT_EQ(qix_json_str(&doc, 4, out, sizeof out), -1); // \u0000
    EXPECT_EQ(qix_json_str(&doc, 1, out, 5), -1);          // no room for the terminator
    EXPECT_EQ(qix_json_str(&doc, 6, out, sizeof out), -1); // a number
    EXPECT_EQ(qix_json_str(&doc, 1, out, 0), -1);
    EXPECT_EQ(qix_json_str(&doc, 3, out, 9), -1); // multi-byte output one short
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(qix_json_str(&doc, 1, out, 6), 5);

    EXPECT_EQ(qix_json_eq(&doc, 1, "plain"), 1);
    EXPECT_EQ(qix_json_eq(&doc, 1, "plai"), 0);
    EXPECT_EQ(qix_json_eq(&doc, 1, "plainer"), 0);
    EXPECT_EQ(qix_json_eq(&doc, 5, ""), 1);
    EXPECT_EQ(qix_json_eq(&doc, 6, "1"), 0);
}

TEST_F(JsonDoc, EqRefusesEscapedEvenWhenEqual)
{
    load("{\"k\":\"\\u0061\"}");
    EXPECT_EQ(qix_json_eq(&doc, 2, "a"), 0);
    char out[4];
    EXPECT_EQ(qix_json_get_str(&doc, 0, "k", out, sizeof out), 1);
    EXPECT_STREQ(out, "a");
}

TEST_F(JsonDoc, Integers)
{
    struct IntCase {
        const char *text;
        int64_t min, max;
        int ok;
        int64_t want;
    };
    const IntCase cases[] = {
        {"0", 0, 0, 0, 0},
        {"-0", 0, 0, 0, 0},
        {"9223372036854775807", INT64_MIN, INT64_MAX, 0, INT64_MAX},
        {"9223372036854775808", INT64_MIN, INT64_MAX, -1, 0},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, 0, INT64_MIN},
        {"-9223372036854775809", INT64_MIN, INT64_MAX, -1, 0},
        {"18446744073709551615", INT64_MIN, INT64_MAX, -1, 0},
        {"18446744073709551616", INT64_MIN, INT64_MAX, -1, 0},
        {"99999999999999999999999", INT64_MIN, INT64_MAX, -1, 0},
        {"2147483647", INT32_MIN, INT32_MAX, 0, INT32_MAX},
        {"2147483648", INT32_MIN, INT32_MAX, -1, 0},
        {"-2147483648", INT32_MIN, INT32_MAX, 0, INT32_MIN},
        {"-2147483649", INT32_MIN, INT32_MAX, -1, 0},
        {"65535", 0, 65535, 0, 65535},
        {"65536", 0, 65535, -1, 0},
        {"-1", 0, 65535, -1, 0},
        {"1.0", INT64_MIN, INT64_MAX, -1, 0},
        {"1e3", INT64_MIN, INT64_MAX, -1, 0},
        {"1E3", INT64_MIN, INT64_MAX, -1, 0},
        {"-5.5", INT64_MIN, INT64_MAX, -1, 0},
    };
    for (const IntCase &c : cases) {
        load(std::string("[") + c.text + "]");
        int64_t v = 77;
        EXPECT_EQ(qix_json_int(&doc, 1, c.min, c.max, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok == 0 ? c.want : 77) << c.text;
    }
    load("{\"s\":\"5\",\"b\":true,\"n\":5}");
    int64_t v = 77;
    EXPECT_EQ(qix_json_get_int(&doc, 0, "s", 0, 10, &v), -1); // a string is no number
    EXPECT_EQ(qix_json_get_int(&doc, 0, "missing", 0, 10, &v), -1);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(qix_json_get_int(&doc, 0, "n", 0, 10, &v), 0);
    EXPECT_EQ(v, 5);
}

TEST_F(JsonDoc, Bools)
{
    load("[true,false,null,1,\"true\"]");
    int v = 7;
    EXPECT_EQ(qix_json_bool(&doc, 1, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(qix_json_bool(&doc, 2, &v), 0);
    EXPECT_EQ(v, 0);
    v = 7;
    for (int t = 3; t <= 5; t++)
        EXPECT_EQ(qix_json_bool(&doc, t, &v), -1);
    EXPECT_EQ(qix_json_bool(&doc, -1, &v), -1);
    EXPECT_EQ(v, 7);
}

TEST_F(JsonDoc, Base64)
{
    // "AQID" is 01 02 03; "AQI" is 01 02.
    load("{\"a\":\"AQID\",\"b\":\"AQI\",\"e\":\"\\u0041QID\",\"p\":\"AQI=\",\"x\":\"A+ID\","
         "\"t\":\"AQJ\",\"z\":\"\",\"n\":5}");
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(qix_json_get_b64(&doc, 0, "a", out, 3), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(qix_json_get_b64(&doc, 0, "b", out, sizeof out), 2);
    EXPECT_EQ(qix_json_get_b64(&doc, 0, "z", out, sizeof out), 0);
    memset(out, 9, sizeof out);
    const char *bad[] = {"e", "p", "x", "t", "n", "missing"};
    for (const char *k : bad)
        EXPECT_EQ(qix_json_get_b64(&doc, 0, k, out, sizeof out), -1) << k;
    EXPECT_EQ(qix_json_get_b64(&doc, 0, "a", out, 2), -1); // does not fit
    for (uint8_t b : out)
        EXPECT_EQ(b, 9); // untouched by every failure
}

TEST_F(JsonDoc, LongBase64IsCheckedWhole)
{
    // A bad character far into a long text must fail before any byte is written.
    std::string b64(400, 'A');
    b64[390] = '*';
    load("[\"" + b64 + "\"]");
    std::vector<uint8_t> out(300, 9);
    EXPECT_EQ(qix_json_b64(&doc, 1, out.data(), out.size()), -1);
    for (uint8_t b : out)
        ASSERT_EQ(b, 9);
    b64[390] = 'A';
    load("[\"" + b64 + "\"]");
    EXPECT_EQ(qix_json_b64(&doc, 1, out.data(), out.size()), 300);
}

// ---- writer -------------------------------------------------------------------------------

std::string written(qix_jw *w)
{
    int n = qix_jw_finish(w);
    return n < 0 ? std::string("<failed>") : std::string(w->buf, (size_t)n);
}

TEST(JsonWrite, Structure)
{
    char buf[128];
    qix_jw w;
    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_obj(&w);
    qix_jw_key(&w, "a");
    qix_jw_arr(&w);
    qix_jw_int(&w, 1);
    qix_jw_int(&w, 2);
    qix_jw_end(&w);
    qix_jw_kbool(&w, "b", 1);
    qix_jw_end(&w);
    EXPECT_EQ(written(&w), "{\"a\":[1,2],\"b\":true}");

    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_arr(&w);
    qix_jw_null(&w);
    qix_jw_bool(&w, 0);
    qix_jw_int(&w, INT64_MIN);
    qix_jw_obj(&w);
    qix_jw_end(&w);
    qix_jw_arr(&w);
    qix_jw_end(&w);
    qix_jw_raw(&w, "{\"r\":1}", 7);
    qix_jw_str(&w, "");
    qix_jw_b64(&w, "\x01\x02\x03\x04", 4);
    qix_jw_end(&w);
    EXPECT_EQ(written(&w), "[null,false,-9223372036854775808,{},[],{\"r\":1},\"\",\"AQIDBA\"]");

    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "s", "v");
    qix_jw_kint(&w, "i", -5);
    qix_jw_kb64(&w, "k", "\xff", 1);
    qix_jw_key(&w, "o");
    qix_jw_obj(&w);
    qix_jw_end(&w);
    qix_jw_end(&w);
    EXPECT_EQ(written(&w), "{\"s\":\"v\",\"i\":-5,\"k\":\"_w\",\"o\":{}}");
}

TEST(JsonWrite, Misuse)
{
    struct Misuse {
        const char *name;
        void (*run)(qix_jw *);
    };
    const Misuse cases[] = {
        {"end at depth 0", [](qix_jw *w) { qix_jw_end(w); }},
        {"key at top level", [](qix_jw *w) { qix_jw_key(w, "a"); }},
        {"key in an array", [](qix_jw *w) { qix_jw_arr(w); qix_jw_key(w, "a"); }},
        {"two keys in a row", [](qix_jw *w) { qix_jw_obj(w); qix_jw_key(w, "a"); qix_jw_key(w, "b"); }},
        {"end after a key", [](qix_jw *w) { qix_jw_obj(w); qix_jw_key(w, "a"); qix_jw_end(w); }},
        {"value without key", [](qix_jw *w) { qix_jw_obj(w); qix_jw_int(w, 1); }},
        {"raw without key", [](qix_jw *w) { qix_jw_obj(w); qix_jw_raw(w, "1", 1); }},
        {"kstr outside object", [](qix_jw *w) { qix_jw_kstr(w, "a", "b"); }},
        {"kint in array", [](qix_jw *w) { qix_jw_arr(w); qix_jw_kint(w, "a", 1); }},
        {"null string", [](qix_jw *w) { qix_jw_str(w, nullptr); }},
        {"seventh level", [](qix_jw *w) { for (int i = 0; i < 7; i++) qix_jw_arr(w); }},
    };
    char buf[64];
    for (const Misuse &c : cases) {
        qix_jw w;
        qix_jw_init(&w, buf, sizeof buf);
        c.run(&w);
        EXPECT_EQ(qix_jw_finish(&w), -1) << c.name;
    }
    // Six levels are fine.
    qix_jw w;
    qix_jw_init(&w, buf, sizeof buf);
    for (int i = 0; i < 6; i++)
        qix_jw_arr(&w);
    for (int i = 0; i < 6; i++)
        qix_jw_end(&w);
    EXPECT_EQ(written(&w), "[[[[[[]]]]]]");
}

TEST(JsonWrite, Escaping)
{
    struct Esc {
        std::string in, out;
    };
    const Esc cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\n\r\t\b\f", "\"\\u000a\\u000d\\u0009\\u0008\\u000c\""},
        {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8 become U+FFFD: one for a stray byte, one for the start of a
        // sequence cut short.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},
        {"\xF0\x9F\x98" "x", "\"\xEF\xBF\xBD" "x\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\x80" "x", "\"\xEF\xBF\xBD" "x\""},
    };
    char buf[128];
    for (const Esc &c : cases) {
        qix_jw w;
        qix_jw_init(&w, buf, sizeof buf);
        qix_jw_strn(&w, c.in.data(), c.in.size());
        EXPECT_EQ(written(&w), c.out);
        // Keys follow the same rule.
        qix_jw_init(&w, buf, sizeof buf);
        qix_jw_obj(&w);
        qix_jw_key(&w, c.in.c_str());
        qix_jw_null(&w);
        qix_jw_end(&w);
        std::string key = c.in.c_str(); // up to the first nul
        if (key.size() == c.in.size()) {
            EXPECT_EQ(written(&w), "{" + c.out + ":null}");
        }
    }
}

TEST(JsonWrite, Overflow)
{
    // Every write needs room for itself plus the terminator, and nothing is written past
    // capacity; the exact-fit buffer succeeds and one byte less fails.
    const std::string want = "{\"key\":\"value\",\"n\":[12345]}";
    auto build = [](qix_jw *w) {
        qix_jw_obj(w);
        qix_jw_kstr(w, "key", "value");
        qix_jw_key(w, "n");
        qix_jw_arr(w);
        qix_jw_int(w, 12345);
        qix_jw_end(w);
        qix_jw_end(w);
    };
    for (size_t cap = 0; cap <= want.size() + 1; cap++) {
        std::vector<char> buf(cap + 8, '#');
        qix_jw w;
        qix_jw_init(&w, buf.data(), cap);
        build(&w);
        int n = qix_jw_finish(&w);
        if (cap == want.size() + 1) {
            ASSERT_EQ(n, (int)want.size());
            EXPECT_EQ(std::string(buf.data()), want);
        } else {
            EXPECT_EQ(n, -1) << cap;
        }
        for (size_t i = cap; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#') << "wrote past capacity " << cap;
    }
}

TEST(JsonWrite, StickyFailure)
{
    char buf[8];
    qix_jw w;
    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_arr(&w);
    qix_jw_str(&w, "too long for this");
    size_t len = w.len;
    qix_jw_int(&w, 1); // would fit, but the writer has failed
    qix_jw_end(&w);
    EXPECT_EQ(w.len, len);
    EXPECT_EQ(qix_jw_finish(&w), -1);
}

TEST(JsonWrite, FinishOnExactlyFullBuffer)
{
    char buf[4];
    qix_jw w;
    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_raw(&w, "123", 3); // leaves one byte: finish succeeds
    EXPECT_EQ(qix_jw_finish(&w), 3);
    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_raw(&w, "1234", 4); // would fill the buffer exactly: refused
    EXPECT_EQ(qix_jw_finish(&w), -1);
    qix_jw_init(&w, nullptr, 0);
    EXPECT_EQ(qix_jw_finish(&w), -1);
}

TEST(JsonWrite, Base64Room)
{
    // Room for the padded length plus 5 bytes is asked for, whatever the real length.
    uint8_t data[5] = {1, 2, 3, 4, 5}; // "AQIDBAU", padded length 8
    for (size_t cap = 12; cap <= 14; cap++) {
        char buf[16];
        qix_jw w;
        qix_jw_init(&w, buf, cap);
        qix_jw_b64(&w, data, sizeof data);
        EXPECT_EQ(qix_jw_finish(&w), cap >= 13 ? 9 : -1) << cap;
    }
}

// ---- round trips --------------------------------------------------------------------------

TEST(JsonRoundTrip, WriterOutputReadsBack)
{
    char buf[4096];
    qix_jw w;
    qix_jw_init(&w, buf, sizeof buf);
    const std::string text = "line\nquote\" back\\ tab\t \x01 \xC3\xA9\xF0\x9F\x98\x80 /";
    const uint8_t key[32] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 255};
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "text", text.c_str());
    qix_jw_kint(&w, "min", INT64_MIN);
    qix_jw_kint(&w, "max", INT64_MAX);
    qix_jw_kbool(&w, "f", 0);
    qix_jw_kb64(&w, "key", key, sizeof key);
    qix_jw_key(&w, "list");
    qix_jw_arr(&w);
    for (int i = 0; i < 3; i++) {
        qix_jw_obj(&w);
        qix_jw_kint(&w, "i", i);
        qix_jw_end(&w);
    }
    qix_jw_end(&w);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    ASSERT_GT(n, 0);

    qix_json_doc doc;
    qix_json_tok toks[32];
    ASSERT_EQ(qix_json_parse(&doc, buf, (size_t)n, toks, 32), 0) << buf;
    char s[256];
    ASSERT_EQ(qix_json_get_str(&doc, 0, "text", s, sizeof s), (int)text.size());
    EXPECT_EQ(std::string(s), text);
    int64_t v;
    ASSERT_EQ(qix_json_get_int(&doc, 0, "min", INT64_MIN, INT64_MAX, &v), 0);
    EXPECT_EQ(v, INT64_MIN);
    ASSERT_EQ(qix_json_get_int(&doc, 0, "max", INT64_MIN, INT64_MAX, &v), 0);
    EXPECT_EQ(v, INT64_MAX);
    int f = 1;
    EXPECT_EQ(qix_json_bool(&doc, qix_json_get(&doc, 0, "f"), &f), 0);
    EXPECT_EQ(f, 0);
    uint8_t back[32];
    ASSERT_EQ(qix_json_get_b64(&doc, 0, "key", back, sizeof back), 32);
    EXPECT_EQ(memcmp(back, key, 32), 0);
    int list = qix_json_get(&doc, 0, "list");
    ASSERT_EQ(doc.toks[list].count, 3);
    ASSERT_EQ(qix_json_get_int(&doc, qix_json_item(&doc, list, 2), "i", 0, 9, &v), 0);
    EXPECT_EQ(v, 2);
}

TEST(JsonRoundTrip, ArbitraryBytesAlwaysParse)
{
    // Whatever bytes a caller hands the writer, the reader accepts the result; valid UTF-8
    // without nul comes back unchanged.
    std::mt19937 rng(1234);
    char buf[2048];
    for (int round = 0; round < 2000; round++) {
        std::string in(rng() % 40, '\0');
        for (char &c : in) {
            // Mostly high bytes and controls, where the rules are.
            uint32_t r = rng();
            c = (char)(r % 3 == 0 ? r >> 8 : r % 3 == 1 ? 0x80 + (r >> 8) % 0x80 : (r >> 8) % 0x20 + 1);
        }
        qix_jw w;
        qix_jw_init(&w, buf, sizeof buf);
        qix_jw_strn(&w, in.data(), in.size());
        int n = qix_jw_finish(&w);
        ASSERT_GT(n, 0);
        qix_json_doc doc;
        qix_json_tok tok[1];
        ASSERT_EQ(qix_json_parse(&doc, buf, (size_t)n, tok, 1), 0) << round;
        // Compare with the reader's own verdict on the raw bytes as a JSON string body.
        bool has_nul = in.find('\0') != std::string::npos;
        std::string raw = "\"";
        for (char c : in)
            raw += (uint8_t)c < 0x20 || c == '"' || c == '\\' ? ' ' : c;
        raw += "\"";
        qix_json_doc rdoc;
        qix_json_tok rtok[1];
        bool valid = qix_json_parse(&rdoc, raw.data(), raw.size(), rtok, 1) == 0;
        if (valid && !has_nul) {
            char s[256];
            ASSERT_EQ(qix_json_str(&doc, 0, s, sizeof s), (int)in.size());
            EXPECT_EQ(std::string(s, in.size()), in);
        }
    }
}

} // namespace

} // namespace json_test
