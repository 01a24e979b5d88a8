// Logging: line format, contexts and their rings, the process-wide file with rotation, echo to
// standard error, the recent-lines copy, and the gate that rate-limits repeated lines.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/log.h"
#include "platform/log_gate.h"
#include "platform/log_internal.h"
#include "testutil.h"

namespace log_test {

namespace {

constexpr int64_t T0_UNIX_MS = 1767225600123; // 2026-01-01 00:00:00.123 UTC

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        qix_log_set_level(QIX_LOG_INFO);
    }
    qixtest::FakeClock clock{1000000, T0_UNIX_MS};
};

// A context made current for the scope, collecting what its callback receives.
struct Ctx {
    qix_log_ctx ctx{};
    std::vector<char> ring = std::vector<char>(QIX_LOG_RING_BYTES);
    std::vector<std::pair<int, std::string>> got;
    qix_log_ctx *prev;

    explicit Ctx(int level, bool with_fn = true, bool with_ring = true)
    {
        ctx.fn = with_fn ? collect : nullptr;
        ctx.arg = this;
        ctx.level = level;
        ctx.ring = with_ring ? ring.data() : nullptr;
        prev = qix_log_ctx_swap(&ctx);
    }
    ~Ctx() { qix_log_ctx_swap(prev); }
    static void collect(void *arg, int level, const char *line)
    {
        static_cast<Ctx *>(arg)->got.emplace_back(level, line);
    }
    std::string recent(size_t size = 20000)
    {
        std::vector<char> buf(size + 1, '#');
        size_t n = qix_log_recent(buf.data(), size);
        EXPECT_EQ(buf[size], '#'); // never written past size
        if (size == 0)
            return "";
        EXPECT_EQ(buf[n], 0);
        return std::string(buf.data(), n);
    }
};

// Redirects standard error into memory while alive.
class StderrCapture {
  public:
    StderrCapture()
    {
        fflush(stderr);
        saved_ = dup(2);
        mem_ = memfd_create("stderr", 0);
        dup2(mem_, 2);
    }
    ~StderrCapture() { finish(); }
    std::string finish()
    {
        if (saved_ < 0)
            return text_;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        lseek(mem_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(mem_, buf, sizeof buf)) > 0)
            text_.append(buf, (size_t)n);
        close(mem_);
        return text_;
    }

  private:
    int saved_ = -1, mem_ = -1;
    std::string text_;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(LogTest, LineFormatByLevel)
{
    struct Case {
        int level;
        const char *file;
        int line;
        const char *want;
    } cases[] = {
        {QIX_LOG_TRACE, "x.c", 3, "2026-01-01 00:00:00.123 TRACE m (x.c:3)"},
        {QIX_LOG_DEBUG, "a/b/c.c", 7, "2026-01-01 00:00:00.123 DEBUG m (c.c:7)"},
        {QIX_LOG_DEBUG, "dir/", 1, "2026-01-01 00:00:00.123 DEBUG m (:1)"},
        {QIX_LOG_INFO, "a/b/c.c", 7, "2026-01-01 00:00:00.123 INFO  m"},
        {QIX_LOG_WARN, "a/b/c.c", 7, "2026-01-01 00:00:00.123 WARN  m"},
        {QIX_LOG_ERROR, "a/b/c.c", 7, "2026-01-01 00:00:00.123 ERROR m"},
        {9, "a/b/c.c", 7, "2026-01-01 00:00:00.123 ERROR m"}, // clamped
    };
    Ctx c(QIX_LOG_TRACE);
    for (const Case &k : cases) {
        c.got.clear();
        qix_log_at(k.level, k.file, k.line, "%s", "m");
        ASSERT_EQ(c.got.size(), 1u);
        EXPECT_EQ(c.got[0].second, k.want);
        EXPECT_EQ(c.got[0].first, k.level > 4 ? 4 : k.level);
    }
}

TEST_F(LogTest, LongMessageAndLineAreCut)
{
    Ctx c(QIX_LOG_TRACE);
    std::string big(3000, 'a');
    qix_log_at(QIX_LOG_INFO, "f.c", 1, "%s", big.c_str());
    ASSERT_EQ(c.got.size(), 1u);
    const std::string prefix = "2026-01-01 00:00:00.123 INFO  ";
    EXPECT_EQ(c.got[0].second, prefix + std::string(2047, 'a'));

    // A long source name pushes the debug line past its limit: 2298 characters and a newline.
    std::string file = "src/" + std::string(400, 'f');
    c.got.clear();
    qix_log_at(QIX_LOG_DEBUG, file.c_str(), 9, "%s", big.c_str());
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].second.size(), QIX_LOG_LINE_BYTES - 2);
    std::string last = c.recent(QIX_LOG_LINE_BYTES);
    EXPECT_EQ(last.size(), QIX_LOG_LINE_BYTES - 1);
    EXPECT_EQ(last.back(), '\n');
}

TEST_F(LogTest, Levels)
{
    struct {
        const char *text;
        int want;
    } parse[] = {{"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4},
                 {"INFO", -1}, {"warning", -1}, {"", -1}, {nullptr, -1}};
    for (auto &p : parse)
        EXPECT_EQ(qix_log_level_parse(p.text), p.want) << (p.text ? p.text : "null");
    EXPECT_STREQ(qix_log_level_name(3), "warn");
    EXPECT_STREQ(qix_log_level_name(5), "?");
    EXPECT_STREQ(qix_log_level_name(-1), "?");

    qix_log_set_level(7);
    qix_log_set_level(-1);
    EXPECT_EQ(qix_log_get_level(), QIX_LOG_INFO);
    EXPECT_EQ(qix_log_on(QIX_LOG_DEBUG), 0);
    EXPECT_EQ(qix_log_on(QIX_LOG_INFO), 1);
    {
        // A context has its own level; setting it leaves the process-wide one alone.
        Ctx c(QIX_LOG_WARN);
        EXPECT_EQ(qix_log_get_level(), QIX_LOG_WARN);
        qix_log_at(QIX_LOG_INFO, "f.c", 1, "dropped");
        qix_log_at(QIX_LOG_WARN, "f.c", 1, "kept");
        ASSERT_EQ(c.got.size(), 1u);
        qix_log_set_level(7);
        EXPECT_EQ(qix_log_get_level(), QIX_LOG_WARN);
        qix_log_set_level(QIX_LOG_TRACE);
        EXPECT_EQ(qix_log_on(QIX_LOG_TRACE), 1);
    }
    EXPECT_EQ(qix_log_get_level(), QIX_LOG_INFO);
}

TEST_F(LogTest, ContextWithoutCallbackAlsoReachesProcessRing)
{
    {
        Ctx c(QIX_LOG_TRACE, false);
        qix_log_at(QIX_LOG_INFO, "f.c", 1, "both places %d", 42);
        EXPECT_EQ(c.recent(), "2026-01-01 00:00:00.123 INFO  both places 42\n");
    }
    char buf[256];
    size_t n = qix_log_recent(buf, sizeof buf);
    std::string all(buf, n);
    EXPECT_NE(all.find("INFO  both places 42\n"), std::string::npos);

    // A context without a ring gives an empty copy.
    Ctx none(QIX_LOG_TRACE, true, false);
    qix_log_at(QIX_LOG_INFO, "f.c", 1, "x");
    EXPECT_EQ(none.recent(), "");
}

TEST_F(LogTest, RecentCopiesNewestWholeLines)
{
    Ctx c(QIX_LOG_TRACE);
    const std::string l1 = "2026-01-01 00:00:00.123 INFO  one\n";
    const std::string l2 = "2026-01-01 00:00:00.123 INFO  two\n";
    const std::string l3 = "2026-01-01 00:00:00.123 INFO  three\n";
    QIX_LOGI("one");
    QIX_LOGI("two");
    QIX_LOGI("three");
    EXPECT_EQ(c.recent(), l1 + l2 + l3);
    EXPECT_EQ(c.recent(l2.size() + l3.size() + 1), l2 + l3); // a cut right at a line start
    EXPECT_EQ(c.recent(l2.size() + l3.size()), l3);
    EXPECT_EQ(c.recent(l3.size() + 1), l3);
    EXPECT_EQ(c.recent(l3.size()), ""); // smaller than the newest line
    EXPECT_EQ(c.recent(0), "");

    // After wrapping, the copy starts at a line start and ends with the newest line.
    for (int i = 0; i < 600; i++)
        QIX_LOGI("line %04d", i);
    std::string all = c.recent();
    ASSERT_LT(all.size(), QIX_LOG_RING_BYTES);
    EXPECT_EQ(all.rfind("2026-01-01 00:00:00.123 INFO  line 0599\n"), all.size() - 40);
    std::istringstream in(all);
    std::string line;
    int prev = -1;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 39u) << line;
        int n = atoi(line.c_str() + 35);
        if (prev >= 0) {
            EXPECT_EQ(n, prev + 1);
        }
        prev = n;
    }
}

TEST_F(LogTest, StderrWithoutFileShowsTimeOfDay)
{
    StderrCapture cap;
    QIX_LOGI("to the terminal");
    QIX_LOGD("filtered out");
    EXPECT_EQ(cap.finish(), "00:00:00.123 INFO  to the terminal\n");
}

TEST_F(LogTest, EchoRules)
{
    qixtest::TempDir dir;
    std::string path = dir.file("qix.log");
    ASSERT_EQ(qix_log_open(path.c_str(), 1 << 20), 0); // no rotation in this test
    {
        StderrCapture cap;
        ASSERT_EQ(qix_log_open_daemon(path.c_str()), 0); // echo on
        QIX_LOGW("both");
        qix_log_detach_terminal();
        QIX_LOGW("file only");
        EXPECT_EQ(cap.finish(), "00:00:00.123 WARN  both\n");
    }
    EXPECT_EQ(slurp(path), "2026-01-01 00:00:00.123 WARN  both\n"
                           "2026-01-01 00:00:00.123 WARN  file only\n");

    // A daemon open that fails turns echo off and keeps the previous file.
    ASSERT_EQ(qix_log_open_daemon(path.c_str()), 0);
    StderrCapture cap;
    EXPECT_EQ(qix_log_open_daemon(dir.file("no/such/dir.log").c_str()), -1);
    QIX_LOGE("still here");
    EXPECT_EQ(cap.finish(), "");
    EXPECT_NE(slurp(path).find("ERROR still here\n"), std::string::npos);
}

TEST(LogEcho, NeverReadsPastAShortLine)
{
    // A line that could not be formatted is just "\n": there is no date to cut off.
    struct {
        std::string line, want;
    } cases[] = {
        {"\n", "\n"},
        {"2026-01-01\n", "2026-01-01\n"},
        {"2026-01-01 x\n", "x\n"},
        {"2026-01-01 00:00:00.123 INFO  m\n", "00:00:00.123 INFO  m\n"},
    };
    for (auto &k : cases) {
        // An exact-size heap copy lets the address checker catch any read past the end.
        std::vector<char> exact(k.line.begin(), k.line.end());
        StderrCapture cap;
        log_echo(exact.data(), exact.size());
        EXPECT_EQ(cap.finish(), k.want);
    }
}

TEST_F(LogTest, RotationMovesTheFullFileAside)
{
    qixtest::TempDir dir;
    std::string path = dir.file("qix.log");
    std::string old = path + ".1";
    { std::ofstream(old) << "older rotation\n"; }
    ASSERT_EQ(qix_log_open(path.c_str(), 200), 0);
    // Each line is 30 + 60 + 1 = 91 bytes: the third passes 200 and is written in full first.
    std::string msg(60, 'x');
    std::string line = "2026-01-01 00:00:00.123 INFO  " + msg + "\n";
    StderrCapture cap;
    for (int i = 0; i < 3; i++)
        QIX_LOGI("%s", msg.c_str());
    EXPECT_EQ(slurp(old), line + line + line);
    EXPECT_EQ(slurp(path), "");
    QIX_LOGI("%s", msg.c_str());
    EXPECT_EQ(slurp(path), line);
    EXPECT_EQ(cap.finish(), ""); // a plain open does not echo
}

// The daemon's file is rotated at the default 10 MiB. The limit is process-wide and other tests
// lower it, so the check runs in a fresh copy of this program.
TEST_F(LogTest, DaemonFileRotatesAtTenMebibytes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qixtest::TempDir dir;
    std::string path = dir.file("qix.log");
    // The child runs this test afresh with a directory of its own and leaves by _exit, which
    // runs no destructor: it removes its 10 MiB of log itself.
    auto end = [&](int code) {
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        _exit(code);
    };
    auto body = [&] {
        if (qix_log_open_daemon(path.c_str()) != 0)
            end(2);
        qix_log_detach_terminal();
        std::string msg(2000, 'z');
        const off_t line_bytes = 30 + 2000 + 1;
        const off_t limit = 10 * 1024 * 1024;
        struct stat st;
        off_t written = 0;
        while (written <= limit) {
            QIX_LOGI("%s", msg.c_str());
            written += line_bytes;
            bool rotated = stat((path + ".1").c_str(), &st) == 0;
            if (rotated != (written > limit))
                end(3); // rotated early, or not right after the line that passed the limit
        }
        if (st.st_size != written || stat(path.c_str(), &st) != 0 || st.st_size != 0)
            end(4);
        end(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, OpenFailureKeepsPreviousFileAndReopenFollowsThePath)
{
    qixtest::TempDir dir;
    std::string path = dir.file("qix.log");
    ASSERT_EQ(qix_log_open(path.c_str(), 0), 0);
    EXPECT_EQ(qix_log_open(dir.file("missing/x.log").c_str(), 0), -1);
    EXPECT_EQ(qix_log_open(nullptr, 0), -1);
    QIX_LOGI("one");
    // Moved away by someone else: reopen starts a new file at the path.
    ASSERT_EQ(rename(path.c_str(), dir.file("moved").c_str()), 0);
    QIX_LOGI("two");
    qix_log_reopen();
    QIX_LOGI("three");
    EXPECT_EQ(slurp(dir.file("moved")), "2026-01-01 00:00:00.123 INFO  one\n"
                                        "2026-01-01 00:00:00.123 INFO  two\n");
    EXPECT_EQ(slurp(path), "2026-01-01 00:00:00.123 INFO  three\n");
}

TEST_F(LogTest, OpenMakesThePathAbsolute)
{
    qixtest::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    int rc = qix_log_open("rel.log", 100);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);
    // Rotation after the working directory changed still finds the file.
    std::string msg(80, 'y');
    QIX_LOGI("%s", msg.c_str());
    QIX_LOGI("%s", msg.c_str());
    EXPECT_NE(slurp(dir.file("rel.log.1")).find(msg), std::string::npos);
}

// A detached daemon without a log file (its terminal gone) writes nothing more to standard
// error: its start's pipe must end with the ready byte. The lines still reach the ring. Last in
// the file: detaching lasts for the process.
TEST_F(LogTest, DetachedWithoutAFileWritesNothingToStderr)
{
    StderrCapture cap;
    qix_log_detach_terminal();
    QIX_LOGW("after the ready byte");
    EXPECT_EQ(cap.finish(), "");
    char recent[4096];
    qix_log_recent(recent, sizeof recent);
    EXPECT_NE(std::string(recent).find("WARN  after the ready byte"), std::string::npos);
}


// The gate: a key's first line passes, its next only after the interval, and the line that
// passes tells how many were held back; a sweep over many keys is cut by the burst limit, and
// what a forgotten key held is still told.
TEST(LogGate, OneLinePerKeyPerIntervalWithTheHeldCount)
{
    qix_log_gate g{};
    struct Step {
        const char *key;
        int64_t now;
        int pass;
        uint32_t held;
    } steps[] = {
        {"a:80", 0, 1, 0},
        {"a:80", 1, 0, 0},
        {"a:80", 9999, 0, 0},
        {"b:80", 9999, 1, 0},     // another key has its own interval
        {"a:80", 10000, 1, 2},    // the two held back since
        {"a:80", 10001, 0, 0},
        {"a:80", 20000, 1, 1},
    };
    for (const Step &st : steps) {
        uint32_t held = 99;
        EXPECT_EQ(qix_log_gate_pass(&g, st.key, st.now, 10000, &held), st.pass) << st.key << " " << st.now;
        EXPECT_EQ(held, st.held) << st.key << " " << st.now;
    }

    // A sweep: BURST new keys pass in one interval, the rest are held and told by the next line.
    qix_log_gate sweep{};
    int passed = 0;
    for (int i = 0; i < 3 * QIX_LOG_GATE_BURST; i++) {
        std::string key = "10.0.0." + std::to_string(i) + ":22";
        passed += qix_log_gate_pass(&sweep, key.c_str(), 5, 10000, nullptr);
    }
    EXPECT_EQ(passed, QIX_LOG_GATE_BURST);
    uint32_t held = 0;
    EXPECT_EQ(qix_log_gate_pass(&sweep, "10.0.0.99:22", 10005, 10000, &held), 1);
    EXPECT_EQ(held, 2u * QIX_LOG_GATE_BURST);

    // A key pushed out by newer ones still has its held lines told.
    qix_log_gate few{};
    EXPECT_EQ(qix_log_gate_pass(&few, "old", 0, 100000, nullptr), 1);
    EXPECT_EQ(qix_log_gate_pass(&few, "old", 1, 100000, nullptr), 0);
    for (int i = 0; i < QIX_LOG_GATE_KEYS; i++) {
        std::string key = "k" + std::to_string(i);
        EXPECT_EQ(qix_log_gate_pass(&few, key.c_str(), 200000 + i, 100000, &held), 1);
        EXPECT_EQ(held, i == QIX_LOG_GATE_KEYS - 1 ? 1u : 0u) << key; // the last pushes "old" out
    }
}

} // namespace

} // namespace log_test
