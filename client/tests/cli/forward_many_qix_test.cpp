// A caller with many forwards, through the real qix program: every command prints its whole
// output however long the daemon made it (the status text, its JSON and the forward list of a
// dozen nodes holding all the forwards they may, with long target names), and a node that holds
// all its forwards refuses another once per command, as a failure.
#include <gtest/gtest.h>

#include "../console/qix_proc.h"

namespace forward_many_qix_test {

using contest::Site;
using Result = contest::Run;

constexpr int NODES = 12;
constexpr int FORWARDS = 16; // what a node may hold

// A target host name of 200 characters: the lines and members that show it are long.
std::string long_host(int node)
{
    std::string h = "n" + std::to_string(node) + "-";
    while (h.size() < 200)
        h += "abcdefghij.";
    return h.substr(0, 199) + "x";
}

// Lines of text that hold needle.
int lines_with(const std::string &text, const std::string &needle)
{
    int n = 0;
    size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        n++;
        at = text.find('\n', at);
        if (at == std::string::npos)
            break;
    }
    return n;
}

// Times needle occurs in text.
int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// A caller whose nodes (direct ones that nobody answers, kept with --no-wait) hold 16 forwards
// each, every forward to a long host name.
struct ManyForwards {
    Site caller;
    std::vector<std::string> nodes;
    bool ok = false;
    ManyForwards()
    {
        Result run = caller.qix({"run", "-d"});
        EXPECT_EQ(run.status, 0) << run.err;
        ok = run.status == 0;
        for (int n = 0; n < NODES && ok; n++) {
            nodes.push_back("127.0.0.1:" + std::to_string(contest::free_port()));
            std::vector<std::string> words = {"node", "add", nodes.back(), "--psk-file",
                                              caller.key, "--temp", "--no-wait"};
            for (int i = 1; i <= FORWARDS; i++) {
                words.push_back("-L");
                words.push_back("0:" + long_host(n) + ":" + std::to_string(i));
            }
            Result add = caller.qix(words);
            EXPECT_EQ(add.status, 0) << add.out << add.err;
            ok = add.status == 0;
        }
    }
    ~ManyForwards() { caller.qix({"stop"}); }
};

TEST(CliManyForwardsQix, EveryCommandPrintsItsWholeOutput)
{
    ManyForwards m;
    ASSERT_TRUE(m.ok);
    Site &c = m.caller;

    Result fwd = c.qix({"forward"});
    ASSERT_EQ(fwd.status, 0) << fwd.err.substr(0, 300);
    EXPECT_GT(fwd.out.size(), 40000u);
    Result text = c.qix({"status"});
    ASSERT_EQ(text.status, 0) << text.err.substr(0, 300);
    EXPECT_GT(text.out.size(), 40000u);
    for (int n = 0; n < NODES; n++) {
        SCOPED_TRACE(m.nodes[n]);
        EXPECT_EQ(lines_with(fwd.out, long_host(n) + ":"), FORWARDS);
        EXPECT_EQ(lines_with(text.out, long_host(n) + ":"), FORWARDS);
    }
    // The status text ends with its sessions (the nodes' attempts, or none between them),
    // after all the forwards.
    size_t sessions = text.out.rfind("sessions");
    ASSERT_NE(sessions, std::string::npos) << text.out.substr(text.out.size() - 2000);
    EXPECT_GT(sessions, text.out.rfind(long_host(NODES - 1)));
    EXPECT_EQ(text.out.back(), '\n');

    Result json = c.qix({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err.substr(0, 300);
    EXPECT_GT(json.out.size(), 65536u); // beyond the largest request body too
    std::string file = c.dir.file("status.json");
    ASSERT_TRUE(contest::write_file(file, json.out));
    // jq reads the whole document: every node and every forward, the last one too.
    Result jq = contest::run("jq -r '.peers | length, ([.[].mappings[]] | length), "
                             ".[-1].mappings[-1].target_host' " + file);
    EXPECT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out, std::to_string(NODES) + "\n" + std::to_string(NODES * FORWARDS) + "\n" +
                          long_host(NODES - 1) + "\n");
}

// A node that holds its 16 forwards refuses more, through forward add and through node add: one
// line for the command that names the limit and every forward not added, exit status 1 (a
// failure, not a usage error), and nothing added.
TEST(CliManyForwardsQix, TheSeventeenthForwardIsRefusedOnce)
{
    ManyForwards m;
    ASSERT_TRUE(m.ok);
    Site &c = m.caller;
    const std::string &node = m.nodes[0];
    struct Case {
        std::vector<std::string> words;
    } cases[] = {
        {{"forward", node, "add", "-L", "0:127.0.0.1:1001", "-L", "0:127.0.0.1:1002"}},
        {{"node", "add", node, "--temp", "-L", "0:127.0.0.1:1001", "-L", "0:127.0.0.1:1002"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.words[0]);
        Result r = c.qix(k.words);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(count(r.err, "at most 16 forwards per node"), 1) << r.err;
        EXPECT_NE(r.err.find(node + ": at most 16 forwards per node (not added: -L "
                                    "0:127.0.0.1:1001, -L 0:127.0.0.1:1002)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("mappings"), std::string::npos) << r.err;
    }
    Result fwd = c.qix({"forward", node});
    EXPECT_EQ(fwd.status, 0) << fwd.err;
    EXPECT_EQ(fwd.out.find("127.0.0.1:100"), std::string::npos) << fwd.out;
    EXPECT_EQ(lines_with(fwd.out, long_host(0) + ":"), FORWARDS);
}

} // namespace forward_many_qix_test
