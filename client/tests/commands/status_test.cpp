// The status text and JSON documents, the configuration document, and the queries and settings
// of the public interface.
#include "../engine/engine_fixture.h"
#include "fake_calls.h"

#include <arpa/inet.h>
#include <cstring>

#include "engine/cmd/cmd.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

using namespace enginetest;

namespace status_test {

namespace {

class Status : public EngineFixture {
  public:
    // The log level outlives a single engine, so it is put back for the tests that follow.
    void TearDown() override
    {
        qix_log_set_level(level_before);
        EngineFixture::TearDown();
    }
    // Read when the fixture is built, before the test body can create an engine that changes it.
    int level_before = qix_log_get_level();
};

// Copies a text the engine handed over and frees it. A null result becomes an empty string, which
// callers test for before reading further.
std::string take(char *text)
{
    std::string s = text ? text : "";
    qix_free(text);
    return s;
}

// Parses text whole with the project's strict reader; -1 on failure.
int parse(qix_json_doc *doc, std::vector<qix_json_tok> &toks, const std::string &text)
{
    // The tokens live in the caller's vector because the document is still read through them after
    // this function returns.
    toks.resize(4096);
    return qix_json_parse(doc, text.data(), text.size(), toks.data(), (int)toks.size());
}

// For tests that want the verdict alone: the document and its tokens are dropped on return.
bool parse_ok(const std::string &text)
{
    qix_json_doc doc;
    std::vector<qix_json_tok> toks;
    return parse(&doc, toks, text) == 0;
}

} // namespace

TEST_F(Status, StatusJsonOfAnEngineWithoutSessions)
{
    opt.app_name = "demo";
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    std::string s = take(qix_status_json(engine));
    ASSERT_FALSE(s.empty());
    // The tail is exactly 16 characters, counting the line end, so this also proves that nothing
    // follows the sessions.
    EXPECT_EQ(s.substr(s.size() - 16), ",\"sessions\":[]}\n") << s;
    qix_json_doc doc;
    std::vector<qix_json_tok> toks;
    ASSERT_EQ(parse(&doc, toks, s), 0) << s;
    // The members in their order.
    const char *order[] = {"\"version\":", "\"host\":{\"os\":", "\"app\":{\"name\":\"demo\",\"ver\":",
                           "\"number\":null", "\"role\":\"client\"", "\"online\":false",
                           "\"server\":0", "\"account\":null", "\"account_login\":null",
                           "\"udp_port\":", "\"started\":", "\"uptime_s\":", "\"last_login\":0",
                           "\"logins\":0", "\"drops\":0", "\"calls_out\":0", "\"calls_in\":0",
                           "\"nat\":{\"udp\":false,", "\"log_level\":", "\"lan_addrs\":[",
                           "\"resources\":[]", "\"peers\":[]", "\"sessions\":[]"};
    // Each search starts where the last member was found, so a member in the wrong place is not
    // found. One that is missing leaves the position alone, and the rest are still checked.
    size_t at = 0;
    for (const char *m : order) {
        size_t p = s.find(m, at);
        EXPECT_NE(p, std::string::npos) << m << " after " << at << " in " << s;
        if (p != std::string::npos)
            at = p;
    }
    EXPECT_EQ(s.find("\"enroll\""), std::string::npos);
    // "status --json" writes the same document.
    const char *words[] = {"status", "--json"};
    std::string via_cmd;
    // The callback is a plain function pointer and cannot capture, so the string to fill travels
    // as the user pointer. The result is parsed and not compared with s, since uptime_s can move
    // on between the two calls.
    ASSERT_EQ(qix_command(engine, 2, words,
                          [](void *u, int code, const char *text) {
                              EXPECT_EQ(code, 0);
                              *static_cast<std::string *>(u) = text;
                          },
                          &via_cmd),
              0);
    qix_json_doc doc2;
    std::vector<qix_json_tok> toks2;
    EXPECT_EQ(parse(&doc2, toks2, via_cmd), 0) << via_cmd;
}

// With a device credential in the configuration the role becomes "node" and the number is known,
// whereas the engine without one reports "client" and null.
TEST_F(Status, DeviceStatusTextAndJson)
{
    uint8_t seed[32];
    qix_random(seed, sizeof seed);
    write("qix.conf", platform_conf() + "cred = " + make_cred(123456789, seed) + "\npassword = default-pw\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    std::string j = take(qix_status_json(engine));
    EXPECT_NE(j.find("\"number\":\"123456789\",\"role\":\"node\""), std::string::npos) << j;

    qix_out out = {};
    qix_cmd_status_text(engine, &out);
    // The buffer is read by its length, and the text is copied before the buffer is freed.
    std::string t(out.data, out.len);
    qix_out_free(&out);
    // The version is taken from the library, so a new release does not break the expected heading.
    std::string want_head = std::string("qix ") + qix_version() + "\nnumber:  123456789 (device credential)\nstarted: ";
    EXPECT_EQ(t.substr(0, want_head.size()), want_head) << t;
    const char *tail = "server:  offline (connecting)\n"
                       "login:   not logged in yet\n"
                       "calls:   0 made, 0 received\n";
    // Searched for and not compared whole, since the start time and the ports differ from run to
    // run.
    EXPECT_NE(t.find(tail), std::string::npos) << t;
    EXPECT_NE(t.find("\nnat:     unknown (no answer from the probe servers)\n"
                     "\nno sessions (node lists the nodes)\n"),
              std::string::npos)
        << t;
}

// Online, the text and the JSON name the server by the id its login reply gave, the one the log
// names ("login: online at server 1"), not by its place in the server list.
TEST_F(Status, OnlineNamesTheServerAsTheLogDoes)
{
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    qix_node &n = engine->node;
    // The login state is written straight into the node, so no server is needed. The place in the
    // list is 0 and the id is 7, so a mix-up of the two would show as "server 0".
    n.logged_in = 1;
    n.cur_server = 0;
    n.server_id = 7;
    qix_out out = {};
    qix_cmd_status_text(engine, &out);
    std::string t(out.data, out.len);
    qix_out_free(&out);
    std::string j = take(qix_status_json(engine));
    // Put back before the checks, so that the engine is torn down as one that is offline.
    n.logged_in = 0;
    EXPECT_NE(t.find("\nserver:  online at server 7\n"), std::string::npos) << t;
    EXPECT_NE(j.find("\"online\":true,\"server\":7,"), std::string::npos) << j;
}

TEST_F(Status, DirectOnlyStatusText)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    qix_out out = {};
    qix_cmd_status_text(engine, &out);
    std::string t(out.data, out.len);
    qix_out_free(&out);
    // Without a server the login and nat lines make no sense and are left out, so "calls:" follows
    // the server line directly.
    EXPECT_NE(t.find("\nserver:  none (direct connections only)\ncalls:   0 made, 0 received\nudp:     local port "),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("login:"), std::string::npos);
    EXPECT_EQ(t.find("nat:"), std::string::npos);
    // The last 36 characters are this whole line with the line ends on both sides, so it must
    // close the text.
    EXPECT_EQ(t.substr(t.size() - 36), "\nno sessions (node lists the nodes)\n");
}

TEST_F(Status, DurationsAndSizes)
{
    // The two formatters take different units: qix_cmd_running_text takes milliseconds,
    // qix_cmd_up_text seconds. Values are cut, not rounded: 59999 ms is still "59 s". The short
    // form stays with seconds up to 119 and with hours up to 172799, one second below two days. A
    // negative time means none and gives "-".
    struct {
        void (*fn)(int64_t, char *, size_t);
        int64_t v;
        const char *want;
    } cases[] = {
        {qix_cmd_running_text, 59999, "59 s"},
        {qix_cmd_running_text, 60000, "1 min"},
        {qix_cmd_running_text, 3600000 + 5 * 60000, "1 h 05 min"},
        {qix_cmd_running_text, 86400000 * 2LL + 3600000 * 3, "2 d 3 h"},
        {qix_cmd_up_text, -1, "-"},
        {qix_cmd_up_text, 119, "119s"},
        {qix_cmd_up_text, 120, "2m"},
        {qix_cmd_up_text, 7200, "2h00m"},
        {qix_cmd_up_text, 172799, "47h59m"},
        {qix_cmd_up_text, 172800, "2d00h"},
    };
    char buf[64];
    for (const auto &c : cases) {
        c.fn(c.v, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.v;
    }
    // A unit is left when ten of the next are reached: 10239 stays in bytes, 10240 becomes "10.0
    // KB". One byte short of 10 GB is still counted in MB, and the single decimal rounds it up to
    // "10240.0 MB".
    struct {
        uint64_t n;
        const char *want;
    } sizes[] = {{10239, "10239 B"},     {10240, "10.0 KB"},           {10485760, "10.0 MB"},
                 {10737418239ull, "10240.0 MB"}, {10737418240ull, "10.0 GB"}};
    for (const auto &c : sizes) {
        qix_cmd_bytes_text(c.n, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.n;
    }
}

TEST_F(Status, ConfigDocumentGetAndSet)
{
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    char m[256];
    // The fourth argument says whether to save the setting; 0 changes the running engine alone.
    // Success leaves the message empty.
    EXPECT_EQ(qix_config_set(engine, "max_calls", "12", 0, m, sizeof m), 0);
    EXPECT_STREQ(m, "");
    EXPECT_EQ(qix_config_set(engine, "keep_awake", "off", 0, m, sizeof m), 0);
    std::string c = take(qix_config_json(engine));
    char lead[16], socks[16];
    // These defaults are read back from the engine, so the expected document checks names and
    // order without fixing their values. Every value is a string in the document, numbers
    // included.
    qix_config_get(engine, "punch_lead_ms", lead, sizeof lead);
    qix_config_get(engine, "punch_sockets", socks, sizeof socks);
    char level[16];
    qix_config_get(engine, "log_level", level, sizeof level);
    EXPECT_EQ(c, std::string("{\"log_level\":\"") + level + "\",\"max_calls\":\"12\",\"punch_lead_ms\":\"" +
                     lead + "\",\"punch_sockets\":\"" + socks +
                     "\",\"hosted_trust\":\"1\",\"connect_mode\":\"p2p\",\"peer_idle\":\"0\","
                     "\"keep_awake\":\"off\"}\n");

    // The port is read at start, so it cannot change now. Asked to save, the call returns 1, a
    // success that waits for the next start; without saving there is nothing it could do, and it
    // returns -7.
    EXPECT_EQ(qix_config_set(engine, "udp_port", "4000", 1, m, sizeof m), 1);
    EXPECT_EQ(qix_config_set(engine, "udp_port", "4001", 0, m, sizeof m), -7);
    EXPECT_NE(strstr(m, "read only when qix starts"), nullptr) << m;
    EXPECT_EQ(qix_config_set(engine, "max_calls", "5000", 0, m, sizeof m), -1);
    EXPECT_STREQ(m, "max_calls: a number from 0 to 4096");
    EXPECT_EQ(qix_config_set(engine, "max_calls", "6", 1, m, sizeof m), 0);
    // Points the settings file into a directory where it cannot be written, so the save fails
    // while the value itself is valid. The result is -9 with a message of its own, apart from the
    // -1 for a bad value.
    snprintf(engine->local.path, sizeof engine->local.path, "%s", dir.file("none/local.json").c_str());
    EXPECT_EQ(qix_config_set(engine, "max_calls", "6", 1, m, sizeof m), -9);
    EXPECT_NE(strstr(m, "but cannot write"), nullptr) << m;
    EXPECT_EQ(qix_config_set(engine, nullptr, "6", 0, m, sizeof m), -1);

    char buf[600];
    EXPECT_EQ(qix_config_get(engine, "max_calls", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "6");
    // The password can be asked for without an error, but its value is masked.
    EXPECT_EQ(qix_config_get(engine, "password", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "(hidden)");
    EXPECT_EQ(qix_config_get(engine, "nope", buf, sizeof buf), -2);
    // Three bytes hold "of" and the terminator. The cut text is delivered along with the error,
    // and a buffer of 0 bytes, which cannot even hold the terminator, is an argument error.
    EXPECT_EQ(qix_config_get(engine, "keep_awake", buf, 3), -5);
    EXPECT_STREQ(buf, "of");
    EXPECT_EQ(qix_config_get(engine, "keep_awake", buf, 0), -1);
}

TEST_F(Status, SettingsKeptByTheApplicationThroughTheInterface)
{
    // Must be set before create(), which takes the options.
    opt.flags = QIX_OPT_NO_SAVED_SETTINGS;
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    char m[128] = "x";
    // With saving left to the application, a request to save is refused as a whole: the running
    // value stays at 32. The same change without saving is accepted below.
    EXPECT_EQ(qix_config_set(engine, "max_calls", "3", 1, m, sizeof m), -4);
    EXPECT_STREQ(m, "");
    char buf[16];
    qix_config_get(engine, "max_calls", buf, sizeof buf);
    EXPECT_STREQ(buf, "32");
    EXPECT_EQ(qix_config_set(engine, "max_calls", "3", 0, m, sizeof m), 0);
}

// The log document is valid JSON whatever bytes were logged, and never larger than the ring.
TEST_F(Status, LogJsonEscapesAndIsCapped)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    char hostile[] = "set \"q\" \\ \x01 \xff\xfe end";
    // Logging goes to the current log context, so the engine's own is put in place for one line
    // and the previous one restored right after.
    qix_log_ctx *prev = qix_log_ctx_swap(&engine->log);
    QIX_LOGW("peer said %s", hostile);
    qix_log_ctx_swap(prev);
    // 0 asks for no particular length and still returns the message; the last value is far beyond
    // the ring and must be capped.
    for (int bytes : {0, 64, 1 << 30}) {
        std::string s = take(qix_log_json(engine, bytes));
        ASSERT_FALSE(s.empty()) << bytes;
        EXPECT_LE(s.size(), 16384u * 6 + 16);
        qix_json_doc doc;
        std::vector<qix_json_tok> toks;
        ASSERT_EQ(parse(&doc, toks, s), 0) << s;
        char lines[16384 * 4];
        int lt = qix_json_get(&doc, 0, "lines");
        ASSERT_GE(lt, 0);
        ASSERT_GE(qix_json_str(&doc, lt, lines, sizeof lines), 0);
        // Sixty-four bytes may cut the line in the middle, so the message is looked for in the two
        // larger requests.
        if (bytes != 64) {
            EXPECT_NE(strstr(lines, "peer said set \"q\" \\"), nullptr) << lines;
        }
        // The limit holds for the decoded text, not for the longer escaped form.
        EXPECT_LE(strlen(lines), bytes == 64 ? 64u : 16384u);
    }
}

// An engine with three calls up or connecting and one closed: the sessions part of the status
// text and of the status JSON, to the byte (the text's "conn" counts the tunnel's connections
// and the UDP flows). The application text is a peer's and holds quotes, a backslash, a control
// byte and a byte that is not UTF-8.
TEST_F(Status, GoldenSessionsOfStatusTextAndJson)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    fakecalls::FakeCalls calls;
    calls.install(engine);
    calls.add("c1", 123456789, true, "p2p", "P2P");
    auto &c1 = calls.calls.back().ci;
    c1.up_secs = 7200;
    c1.srtt_ms = 35;
    c1.bytes_sent = 10240;
    c1.bytes_recv = 5;
    // Two tunnel connections and one UDP flow make the 3 in the text's "conn" column. The JSON
    // keeps them apart, and the calls without flows have no "udp" member at all.
    c1.sublinks = 2;
    c1.udp_flows = 1;
    c1.udp_frames_out = 5;
    c1.udp_frames_in = 6;
    // The text output keeps the quote, the backslash and the last byte as they are and shows the
    // control byte as "?". The JSON escapes the first three and replaces the last.
    calls.add("c2", 0, false, "direct", "Direct", "de\"mo\\\x01\xff");
    auto &c2 = calls.calls.back().ci;
    c2.up_secs = 59;
    c2.bytes_recv = 10485760;
    // With the direct path up, its address fills the address column; the other calls show "-" and
    // null there.
    c2.direct_up = 1;
    auto *sin = reinterpret_cast<sockaddr_in *>(&c2.direct_addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(9850);
    inet_pton(AF_INET, "10.0.0.2", &sin->sin_addr);
    calls.add("c3", 5, true, "p2p", "P2P");
    // An ended call must appear in neither output, though it is still in the fake's list.
    calls.calls.back().ci.state = QIX_CALL_ENDED;
    calls.add("c4", 987654321, true, "none", "none");
    // While a call is connecting, the text shows that state in place of the path. The JSON has a
    // member for each, so its path stays "none".
    calls.calls.back().ci.state = QIX_CALL_CONNECTING;

    qix_out out = {};
    qix_cmd_status_text(engine, &out);
    std::string t(out.data, out.len);
    qix_out_free(&out);
    size_t at = t.find("\nsessions:\n");
    ASSERT_NE(at, std::string::npos) << t;
    // Compared to the very end of the text, so an extra line after the table would fail too. What
    // comes before the table depends on the machine and is not compared.
    EXPECT_EQ(t.substr(at),
              "\nsessions:\n"
              "      peer                   path         address                     up     rtt       sent   received conn\n"
              "  out 123456789              P2P          -                        2h00m   35 ms    10.0 KB        5 B    3\n"
              "  in  -                      Direct       10.0.0.2:9850              59s       -        0 B    10.0 MB    0  de\"mo\\?\xff\n"
              "  out 987654321              connecting   -                            -       -        0 B        0 B    0\n");

    std::string j = take(qix_status_json(engine));
    EXPECT_EQ(parse_ok(j), true) << j;
    at = j.find(",\"peers\":");
    ASSERT_NE(at, std::string::npos) << j;
    EXPECT_EQ(j.substr(at),
              ",\"peers\":[],\"sessions\":["
              "{\"id\":\"c1\",\"direction\":\"out\",\"peer\":\"123456789\",\"state\":\"established\","
              "\"path\":\"p2p\",\"address\":null,\"up_s\":7200,\"rtt_ms\":35,\"tx_bytes\":10240,"
              "\"rx_bytes\":5,\"sublinks\":2,\"udp\":{\"flows\":1,\"out\":5,\"in\":6,\"dropped\":0,"
              "\"split\":0},\"app\":null},"
              "{\"id\":\"c2\",\"direction\":\"in\",\"peer\":\"-\",\"state\":\"established\","
              "\"path\":\"direct\",\"address\":\"10.0.0.2:9850\",\"up_s\":59,\"rtt_ms\":-1,"
              "\"tx_bytes\":0,\"rx_bytes\":10485760,\"sublinks\":0,"
              "\"app\":\"de\\\"mo\\\\\\u0001\xef\xbf\xbd\"},"
              "{\"id\":\"c4\",\"direction\":\"out\",\"peer\":\"987654321\",\"state\":\"connecting\","
              "\"path\":\"none\",\"address\":null,\"up_s\":-1,\"rtt_ms\":-1,\"tx_bytes\":0,"
              "\"rx_bytes\":0,\"sublinks\":0,\"app\":null}]}\n");
}

// An idle session takes no round-trip sample: one older than half a minute, like none, is shown
// as "-" in the text and as -1 in the JSON instead of a figure from a load long gone.
TEST_F(Status, AStaleRoundTripIsNotShown)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    struct {
        // Age of the last sample: 30000 ms is the last one still shown, 30001 is too old, and -1
        // means no sample was taken.
        int32_t age_ms;
        const char *text, *json;
    } cases[] = {
        {0, "35 ms", "\"rtt_ms\":35,"},
        {30000, "35 ms", "\"rtt_ms\":35,"},
        {30001, "-", "\"rtt_ms\":-1,"},
        {600000, "-", "\"rtt_ms\":-1,"},
        {-1, "-", "\"rtt_ms\":-1,"},
    };
    // Each round installs a fresh set of calls, so one session is listed at a time. The round trip
    // is right-aligned to 7 characters: "35 ms" gets two blanks before it and "-" gets six.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.age_ms);
        fakecalls::FakeCalls calls;
        calls.install(engine);
        calls.add("c1", 123456789, true, "p2p", "P2P");
        calls.calls.back().ci.up_secs = 59;
        calls.calls.back().ci.srtt_ms = 35;
        calls.calls.back().ci.rtt_age_ms = k.age_ms;
        qix_out out = {};
        qix_cmd_status_text(engine, &out);
        std::string t(out.data, out.len);
        qix_out_free(&out);
        // The round trip is the column after the session's age.
        EXPECT_NE(t.find(std::string(" 59s ") + std::string(7 - strlen(k.text), ' ') + k.text + " "),
                  std::string::npos)
            << t;
        std::string j = take(qix_status_json(engine));
        EXPECT_NE(j.find(k.json), std::string::npos) << j;
    }
}

// The text's path column tells the two relays apart, as the JSON does: the UDP relay is
// "Relayed", the relay over WebSocket "Relayed (WS)".
TEST_F(Status, TheSessionsTextTellsTheTwoRelaysApart)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    fakecalls::FakeCalls calls;
    calls.install(engine);
    // Both relays carry the label "Relayed", so the text has to look at the path to tell them
    // apart. The expected column is padded to 12 characters, the width of "Relayed (WS)".
    struct Case {
        const char *path, *label, *shown;
    } cases[] = {{"relay", "Relayed", "Relayed     "}, {"ws relay", "Relayed", "Relayed (WS)"}, {"p2p", "P2P", "P2P         "}};
    // All three calls share one number, so the lines differ in the path column alone and a match
    // there cannot come from another column.
    for (const Case &c : cases)
        calls.add(c.path, 123456789, true, c.path, c.label);
    qix_out out = {};
    qix_cmd_status_text(engine, &out);
    std::string t(out.data, out.len);
    qix_out_free(&out);
    for (const Case &c : cases)
        EXPECT_NE(t.find(std::string("  out 123456789              ") + c.shown + " -"), std::string::npos) << c.path << "\n" << t;
}

} // namespace status_test
