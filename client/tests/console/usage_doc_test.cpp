// The examples of the user's guide (docs/usage.md) and of the README run as printed: each ```sh
// block is one test, run by bash with "set -e" in a directory of its own (its HOME and
// configuration folder: a fresh shell), with this build's qix first on PATH. Only the well-known port numbers of the examples are swapped
// for free ones, so that tests run side by side; whatever a failed block leaves running is
// stopped by its exit trap.
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

#include "qix_proc.h"

namespace usage_doc_test {

namespace {

// The port numbers the examples use.
const char *const EXAMPLE_PORTS[] = {"9850", "8080", "8000", "1080", "2442", "2443"};

// Each block begins with a comment that names its file.
std::vector<std::string> sh_blocks()
{
    std::vector<std::string> blocks;
    for (const char *name : {"docs/usage.md", "README.md"}) {
        std::string doc = qixtest::read_file(qixtest::source_path(name));
        size_t at = 0;
        while ((at = doc.find("\n```sh\n", at)) != std::string::npos) {
            size_t start = at + 7, end = doc.find("\n```", start);
            if (end == std::string::npos)
                break;
            blocks.push_back(std::string("# ") + name + "\n" + doc.substr(start, end - start + 1));
            at = end + 4;
        }
    }
    return blocks;
}

// text with every occurrence of the number from (not a part of a longer number) replaced.
std::string swap_number(const std::string &text, const std::string &from, const std::string &to)
{
    std::string out;
    size_t at = 0, hit;
    while ((hit = text.find(from, at)) != std::string::npos) {
        size_t end = hit + from.size();
        bool alone = (hit == 0 || !isdigit((unsigned char)text[hit - 1])) &&
                     (end == text.size() || !isdigit((unsigned char)text[end]));
        out += text.substr(at, hit - at) + (alone ? to : from);
        at = end;
    }
    return out + text.substr(at);
}

// Stops what a block started when it ends, however it ends.
const char TRAP[] =
    "trap 'rc=$?; set +e; for c in qix.conf */qix.conf; do [ -f \"$c\" ] && qix -c \"$c\" stop >/dev/null 2>&1; "
    "done; for p in *.pid; do [ -f \"$p\" ] && kill \"$(cat \"$p\")\" 2>/dev/null; done; "
    "kill $(jobs -p) 2>/dev/null; exit $rc' EXIT\n";

class UsageDoc : public testing::TestWithParam<std::string> {};

} // namespace

TEST_P(UsageDoc, ExampleRuns)
{
    qixtest::TempDir dir;
    std::string script = GetParam();
    std::set<uint16_t> taken;
    for (const char *port : EXAMPLE_PORTS) {
        uint16_t free = contest::free_port();
        for (int tries = 0; taken.count(free) && tries < 100; tries++)
            free = contest::free_port();
        taken.insert(free);
        script = swap_number(script, port, std::to_string(free));
    }
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(QIX_BIN, dir.file("bin/qix").c_str()), 0);
    // A python3 that starts slowly, as on a loaded machine: an example that uses the server it
    // starts must wait until it answers.
    ASSERT_TRUE(contest::write_file(dir.file("bin/python3"),
                                    "#!/bin/sh\nsleep 10\nexec /usr/bin/python3 \"$@\"\n"));
    ASSERT_EQ(chmod(dir.file("bin/python3").c_str(), 0700), 0);
    ASSERT_TRUE(contest::write_file(dir.file("example.sh"), std::string("set -e\n") + TRAP + script));
    std::string cmd = "cd " + contest::quote(dir.path()) + " && HOME=" + contest::quote(dir.path()) +
                      " XDG_CONFIG_HOME=" + contest::quote(dir.file("config")) +
                      // No platform answers here: a background start waits 0.2 s, not 20 s, for
                      // a login that cannot come.
                      " QIX_TEST_ONLINE_MS=200 PATH=" +
                      contest::quote(dir.file("bin")) + ":\"$PATH\" timeout 90 bash example.sh";
    contest::Run r = contest::run(cmd);
    EXPECT_EQ(r.status, 0) << "the example:\n" << GetParam() << "\noutput:\n" << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Blocks, UsageDoc, testing::ValuesIn(sh_blocks()));

// Both documents have examples that run (a block whose fence lost its "sh" would go untested).
TEST(UsageDocs, BothDocumentsHaveExamplesThatRun)
{
    int guide = 0, readme = 0;
    for (const std::string &b : sh_blocks()) {
        guide += b.rfind("# docs/usage.md\n", 0) == 0;
        readme += b.rfind("# README.md\n", 0) == 0;
    }
    EXPECT_GT(guide, 0);
    EXPECT_GT(readme, 0);
}

} // namespace usage_doc_test
