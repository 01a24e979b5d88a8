// Node configuration: settings from the store, the log level, key files, device numbers and
// the platform's error texts.
#include "node_fixture.h"

#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "platform/conf.h"

namespace cfg_test {

using nodetest::LogCapture;

namespace {

// Encodes n copies of one fill byte as base64url. The buffer has one byte more than the encoded
// length, and the resize cuts it to the length the encoder returned, so no stray NUL ends up in a
// setting or a key file. A different fill per key lets a test tell from one byte which key was
// taken.
std::string b64(uint8_t fill, size_t n = 32)
{
    std::vector<uint8_t> bytes(n, fill);
    std::string out(qix_b64url_len(n) + 1, '\0');
    out.resize(qix_b64url_encode(bytes.data(), n, out.data()));
    return out;
}

// Holds a settings store for one scope: filled by the constructor, freed by the destructor. Code
// that looks at strings taken from the store has to run while this object is alive.
struct Conf {
    Conf(std::initializer_list<std::pair<const char *, std::string>> pairs)
    {
        // A failed set is reported with EXPECT because gtest's ASSERT macros return from the
        // function, which a constructor does not allow.
        for (const auto &p : pairs)
            EXPECT_EQ(qix_conf_set(&c, p.first, p.second.c_str()), 0);
    }
    ~Conf() { qix_conf_free(&c); }
    qix_conf c = {};
};

// Each row builds a store, converts it and then checks up to three things: the result, a piece of
// the log and the fields of the configuration.
TEST(NodeCfg, FromConf)
{
    const std::string k1 = b64(1), k2 = b64(2), k3 = b64(3);
    struct Case {
        const char *name;
        // The backing array lives as long as the table because the rows are brace-initialised in
        // place. Copying a row out of the table would copy a reference to that array, not the
        // pairs.
        std::initializer_list<std::pair<const char *, std::string>> pairs;
        int result;
        // Null means that the log is not looked at, not that it has to be empty.
        const char *log;
        // Null for the failing rows, whose configuration is not read.
        std::function<void(const qix_node_cfg &)> check;
    };
    const Case cases[] = {
        {"no root", {}, -1, "config: 'root' (platform root public key) is required", nullptr},
        {"root without a key", {{"root", "abc, " + b64(1, 31)}}, -1, "config: bad 'root'", nullptr},
        {"three keys take two",
         {{"root", k1 + ", " + k2 + " " + k3}},
         0,
         nullptr,
         [&](const qix_node_cfg &c) {
             // Commas and spaces both separate keys. The first two are kept in the order given,
             // and a third does not make the call fail.
             EXPECT_EQ(c.root_count, 2);
             EXPECT_EQ(c.root[0][0], 1);
             EXPECT_EQ(c.root[1][0], 2);
         }},
        {"a bad piece is skipped",
         {{"root", "zz," + k2}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             // The bad piece leaves no gap: the second text in the setting becomes key 0.
             EXPECT_EQ(c.root_count, 1);
             EXPECT_EQ(c.root[0][0], 2);
         }},
        {"defaults",
         {{"root", k1}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             EXPECT_EQ(c.udp_port, 0);
             // Unset is -1 here, which keeps it apart from a configured 0.
             EXPECT_EQ(c.punch_lead_ms, -1);
             EXPECT_EQ(c.max_calls, 0);
             EXPECT_EQ(c.no_portmap, 0);
             EXPECT_EQ(c.no_host_report, 0);
             EXPECT_EQ(c.secure, 0);
             EXPECT_EQ(c.hosted, 0);
             EXPECT_EQ(c.server, nullptr);
             EXPECT_EQ(c.serverlist_saved, nullptr);
             EXPECT_EQ(c.wake_ms, 0);
             // The hook's state is not a field of the configuration, so it is read through its own
             // getter.
             EXPECT_EQ(qix_udp_hook_is_on(), 1);
         }},
        {"server needs its key", {{"root", k1}, {"server", "wss://a/ws"}}, -1,
         "config: 'server' needs 'server_pub'", nullptr},
        {"server key of 31 bytes",
         {{"root", k1}, {"server", "wss://a/ws"}, {"server_pub", b64(7, 31)}},
         -1,
         "needs 'server_pub'",
         nullptr},
        {"server with its key",
         {{"root", k1}, {"server", "wss://a/ws"}, {"server_pub", b64(7)}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             EXPECT_STREQ(c.server, "wss://a/ws");
             // Index 31 is the last of the 32 key bytes, so a copy that stopped short would show
             // here.
             EXPECT_EQ(c.server_pub[31], 7);
         }},
        {"saved list off",
         {{"root", k1}, {"serverlist", "/x/list.bin"}, {"serverlist_saved", "off"}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             EXPECT_STREQ(c.serverlist, "/x/list.bin");
             // The word "off" becomes null and is not taken as a path; the other list setting
             // keeps its value.
             EXPECT_EQ(c.serverlist_saved, nullptr);
         }},
        {"numbers",
         {{"root", k1},
          {"udp_port", "4500"},
          {"max_calls", "x9"},
          {"punch_lead_ms", "250"},
          {"punch_sockets", "12"}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             EXPECT_EQ(c.udp_port, 4500);
             // Text that is not a number gives the default 0, and the call still succeeds.
             EXPECT_EQ(c.max_calls, 0);
             EXPECT_EQ(c.punch_lead_ms, 250);
             EXPECT_EQ(c.punch_sockets, 12);
         }},
        // A port is never cut to 16 bits, and a signed executor id is no id.
        {"out of range",
         {{"root", k1}, {"udp_port", "70000"}, {"hosted_exec", "-1"}, {"sig_idle_s", "60"}},
         0,
         "config: 'udp_port' 70000 is not a port number (0 to 65535), any port is used",
         [](const qix_node_cfg &c) {
             // Cut to 16 bits, 70000 would become 4464 (70000 - 65536), a valid but wrong port.
             // The result has to be 0 instead.
             EXPECT_EQ(c.udp_port, 0);
             EXPECT_EQ(c.hosted_exec, 0u);
             // The idle period falls with the executor: "-1" gives executor 0, and without an
             // executor the 60 seconds are ignored.
             EXPECT_EQ(c.idle_ms, 0);
         }},
        {"negative port", {{"root", k1}, {"udp_port", "-1"}}, 0, "'udp_port' -1 is not a port",
         [](const qix_node_cfg &c) { EXPECT_EQ(c.udp_port, 0); }},
        {"flags only on exact words",
         {{"root", k1}, {"portmap", "00"}, {"report_host", "no"}, {"hosted_service", "true"}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             // "00" and "no" are not "0", and "true" is not "1", so the three flags keep their
             // defaults.
             EXPECT_EQ(c.no_portmap, 0);
             EXPECT_EQ(c.no_host_report, 0);
             EXPECT_EQ(c.hosted, 0);
         }},
        {"flags set",
         {{"root", k1},
          {"portmap", "0"},
          {"report_host", "0"},
          {"hosted_service", "1"},
          {"connect_mode", "secure"}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             // The first two settings are inverted: "0" in the store turns the "no" flag on.
             EXPECT_EQ(c.no_portmap, 1);
             EXPECT_EQ(c.no_host_report, 1);
             EXPECT_EQ(c.hosted, 1);
             EXPECT_EQ(c.secure, 1);
             EXPECT_EQ(qix_udp_hook_is_on(), 0);
         }},
        {"idle settings need a hosted executor",
         {{"root", k1}, {"sig_idle_s", "60"}, {"udp_on_demand", "1"}, {"udp_public", "1"}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             // The settings are well formed but have no effect without a hosted executor, and the
             // call does not fail.
             EXPECT_EQ(c.idle_ms, 0);
             EXPECT_EQ(c.udp_on_demand, 0);
             EXPECT_EQ(c.udp_public, 0);
         }},
        {"hosted executor",
         {{"root", k1},
          {"hosted_exec", "18446744073709551615"},
          {"sig_idle_s", "60"},
          {"udp_on_demand", "1"},
          {"udp_public", "1"}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             // This is 2^64 - 1, the largest value of the field, so the id has to be parsed as
             // unsigned over the full 64 bits.
             EXPECT_EQ(c.hosted_exec, UINT64_MAX);
             EXPECT_EQ(c.idle_ms, 60000);
             // No wake period is given in this row, so with an executor it defaults to 600 s,
             // while the 60 s idle period becomes 60000 ms.
             EXPECT_EQ(c.wake_ms, 600000);
             EXPECT_EQ(c.udp_on_demand, 1);
             EXPECT_EQ(c.udp_public, 1);
         }},
        {"on demand needs an idle period",
         {{"root", k1}, {"hosted_exec", "5"}, {"udp_on_demand", "1"}, {"sig_wake_s", "30"}},
         0,
         nullptr,
         [](const qix_node_cfg &c) {
             EXPECT_EQ(c.udp_on_demand, 0);
             // The wake period is taken without an idle period (30 s gives 30000 ms); on demand is
             // not.
             EXPECT_EQ(c.wake_ms, 30000);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        LogCapture log;
        Conf conf(c.pairs);
        qix_node_cfg cfg;
        // The fill makes an unwritten field visible: a default of 0 passes only if the conversion
        // really stored it.
        memset(&cfg, 0xAA, sizeof cfg);
        EXPECT_EQ(qix_node_cfg_from_conf(&cfg, &conf.c), c.result);
        if (c.log) {
            EXPECT_TRUE(log.has(c.log));
        }
        if (c.check)
            c.check(cfg);
        // The hook outlives the row. The row with the flags set leaves it off, and without this
        // line the later rows and tests would inherit that.
        qix_udp_hook_on(1);
    }
}

TEST(NodeCfg, LogLevel)
{
    LogCapture log;
    // The level goes to debug first, so that the failing call after it can be seen to change
    // nothing.
    Conf debug({{"log_level", "debug"}});
    EXPECT_EQ(qix_conf_apply_log_level(&debug.c), 0);
    EXPECT_EQ(qix_log_get_level(), QIX_LOG_DEBUG);
    Conf loud({{"log_level", "loud"}});
    EXPECT_EQ(qix_conf_apply_log_level(&loud.c), -1);
    EXPECT_EQ(qix_log_get_level(), QIX_LOG_DEBUG);
    EXPECT_TRUE(log.has("config: unknown log_level 'loud' (error, warn, info, debug, trace)"));
    Conf none({});
    EXPECT_EQ(qix_conf_apply_log_level(&none.c), 0);
    // A missing setting does not keep the current level: it sets info. This also means the test
    // does not leave the process at debug.
    EXPECT_EQ(qix_log_get_level(), QIX_LOG_INFO);
}

// Reads a whole file unchanged, in binary mode. A file that cannot be opened gives an empty
// string.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the file's contents. The temporary stream is closed at the end of the statement, so the
// text is on file before the next call reads it.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(NodeCfg, SeedFiles)
{
    qixtest::TempDir dir;
    uint8_t seed[32];
    struct {
        const char *name;
        std::string text;
        // The bad files are tried with creation allowed, the case in which a replacement would be
        // possible.
        int create;
        int result;
    } cases[] = {
        {"key and blank lines", b64(9) + "\n\n  \n", 0, 0},
        {"31 bytes", b64(9, 31) + "\n", 1, -1},
        {"33 bytes", b64(9, 33) + "\n", 1, -1},
        {"not base64url", "not a key\n", 1, -1},
    };
    for (const auto &c : cases) {
        std::string path = dir.file(c.name);
        spit(path, c.text);
        // Clears the key of the previous row, so the 9 checked below comes from this call.
        memset(seed, 0, sizeof seed);
        EXPECT_EQ(qix_seed_file(path.c_str(), seed, c.create), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(seed[0], 9);
        }
        EXPECT_EQ(slurp(path), c.text) << c.name; // a bad file is never replaced
    }

    std::string missing = dir.file("identity");
    // Without the create flag a missing file is an error. This call comes first, since the next
    // one makes the file.
    EXPECT_EQ(qix_seed_file(missing.c_str(), seed, 0), -1);
    ASSERT_EQ(qix_seed_file(missing.c_str(), seed, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    // The mask drops the file type bits. The key may be read and written by its owner and by
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = slurp(missing);
    EXPECT_EQ(text.size(), qix_b64url_len(32) + 1);
    EXPECT_EQ(text.back(), '\n');
    uint8_t again[32];
    // The flag means create if missing: a second call returns the stored key and makes no new one.
    ASSERT_EQ(qix_seed_file(missing.c_str(), again, 1), 0);
    EXPECT_EQ(memcmp(seed, again, 32), 0);

    // Something that exists but cannot be read as a file is left alone.
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(qix_seed_file(sub.c_str(), seed, 1), -1);
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    LogCapture log;
    // The missing parent directories are not created. The check stops after the colon, where the
    // system's reason follows.
    std::string nowhere = dir.file("no/such/dir/identity");
    EXPECT_EQ(qix_seed_file(nowhere.c_str(), seed, 1), -1);
    EXPECT_TRUE(log.has("cannot write " + nowhere + ": "));
}

TEST(NodeCfg, DeviceNumbers)
{
    struct {
        const char *text;
        // 0 means no number. It cannot be mistaken for a device, because a leading zero is
        // refused. Spaces, tabs and dashes are dropped wherever they stand, while a dot or a
        // letter refuses the whole text.
        uint64_t number;
    } cases[] = {
        {"123456786", 123456786},
        {"123 456 786", 123456786},
        {"123-456-786", 123456786},
        {" 1-2 3 456\t78-6 ", 123456786},
        {"987654329", 987654329},
        {"123456785", 0},  // wrong check digit
        {"123456768", 0},  // two digits swapped
        {"012345671", 0},  // right check digit, leading zero
        {"12345678", 0},   // eight digits
        {"1234567860", 0}, // ten digits
        {"123456786x", 0},
        {"123.456.786", 0},
        {"", 0},
        {"---", 0},
        {"99999999999999999999999", 0},
    };
    // The long row of nines does not fit 64 bits, so it also checks that an overflow cannot wrap
    // round to a number.
    for (const auto &c : cases)
        EXPECT_EQ(qix_number_parse(c.text), c.number) << c.text;
    EXPECT_EQ(qix_number_parse(nullptr), 0u);
}

TEST(NodeCfg, PlatformErrorTexts)
{
    struct {
        const char *reply; // null: no document
        // The line is the error code, then the message in brackets if it is a single word such as
        // not_found, then an explanation if one is known. A message with spaces is not shown,
        // though "no reply" still selects its explanation. A word with no explanation of its own
        // falls back to the code's, as x_y does for port_taken. A code of 36 characters is cut to
        // 31.
        const char *line;
    } cases[] = {
        {R"({"error":"forbidden","message":"not_found"})", "forbidden (not_found): not found"},
        {R"({"error":"forbidden","message":"Not Found here"})", "forbidden: not allowed"},
        {R"({"error":"forbidden","message":"no reply"})",
         "forbidden: the platform did not answer (no connection to it, or it timed out); try "
         "again"},
        {nullptr, "no reply: the platform did not answer (no connection to it, or it timed out); "
                  "try again"},
        {R"({"status":"error"})", "no reply: the platform did not answer (no connection to it, "
                                  "or it timed out); try again"},
        {R"({"error":"quota"})", "quota: this month's traffic of the account is used up"},
        {R"({"error":"weird"})", "weird"},
        {R"({"error":"weird","message":"some_word"})", "weird (some_word)"},
        {R"({"error":"weird","message":"Free text"})", "weird"},
        {R"({"error":"port_taken","message":"x_y"})", "port_taken (x_y): that port is already in use"},
        {R"({"error":"abcdefghijklmnopqrstuvwxyz0123456789"})", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const auto &c : cases) {
        char out[256];
        if (c.reply) {
            nodetest::Msg m(c.reply);
            ASSERT_TRUE(m.ok);
            qix_platform_err(&m.doc, out, sizeof out);
        } else {
            // Takes the same path as a document without an error member: both give the "no reply"
            // line.
            qix_platform_err(nullptr, out, sizeof out);
        }
        EXPECT_STREQ(out, c.line) << (c.reply ? c.reply : "(none)");
    }
}

} // namespace

} // namespace cfg_test
