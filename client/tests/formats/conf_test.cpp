// Configuration store and atomic file writes: the loader's line rules, the key tables, the
// store's limits and pointer lifetime, the file editor, and the atomic write under failure
// and concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/conf.h"
#include "testutil.h"

namespace conf_test {

namespace {

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

struct Conf {
    qix_conf c{};
    ~Conf() { qix_conf_free(&c); }
};

TEST(ConfKeys, Tables)
{
    struct Known {
        const char *key;
        int known;
    };
    const Known cases[] = {
        {"server", 1}, {"udp_port", 1}, {"node", 1}, {"resource", 1}, {"log_level", 1},
        {"control", 1}, {"control_token", 1}, {"web_dir", 1}, {"keep_awake", 1},
        {"peer_idle", 1}, {"hosted_ip_rate", 1}, {"connect_mode", 1}, {"pidfile", 1},
        // The four secrets: direct_psk is set at run time like the others.
        {"password", 1}, {"cred", 1}, {"model_cred", 1}, {"direct_psk", 1},
        {"direct_psk_file", 1},
        {"allow", 0}, {"allow_all", 0}, {"Server", 0}, {"server ", 0}, {"", 0}, {"tun_net", 0},
    };
    for (const Known &k : cases)
        EXPECT_EQ(qix_conf_known(k.key), k.known) << k.key;
    EXPECT_EQ(qix_conf_known(nullptr), 0);

    // Every key the engine reads through the store must be known, or "set" refuses it and a
    // module could claim it: the keys an application's setup may not override, the run-time
    // settings, and the rest of the node's and the program's keys.
    const char *const engine_keys[] = {
        "root", "serverlist", "serverlist_saved", "server", "server_pub", "doh_servers", "cred",
        "password", "model_cred", "serial", "serial_file", "hw_info", "model", "direct",
        "direct_psk", "direct_psk_file", "udp_port", "portmap", "connect_mode", "max_calls",
        "punch_lead_ms", "punch_sockets", "report_host", "hosted_trust", "peer_idle",
        "log_level", "keep_awake", "hosted_max_conns", "hosted_ip_conns", "hosted_ip_rate",
        "control", "control_token", "dir", "hosted_service", "hosted_exec", "sig_idle_s",
        "sig_wake_s", "udp_on_demand", "udp_public", "log", "node", "pidfile", "web_dir",
        "resource", "state",
    };
    for (const char *k : engine_keys)
        EXPECT_EQ(qix_conf_known(k), 1) << k;
}

TEST(ConfKeys, ValueOk)
{
    struct V {
        std::string v;
        int ok;
    };
    const V cases[] = {
        {"", 1},
        {"plain value = with equals", 1},
        {"caf\xC3\xA9", 1}, // bytes above 127 are fine
        {std::string(999, 'x'), 1},
        {std::string(1000, 'x'), 0},
        {"a#b", 0},
        {"tab\there", 0},
        {"new\nline", 0},
        {"del\x7F", 0},
        {"\x1F", 0},
    };
    for (const V &c : cases)
        EXPECT_EQ(qix_conf_value_ok(c.v.c_str()), c.ok) << c.v.size();
}

TEST(ConfLoad, LineRules)
{
    qixtest::TempDir dir;
    std::string path = dir.file("qix.conf");
    write_file(path,
               "# a comment line\n"
               "\n"
               "  server = a=b   # the rest is a comment\n"
               "no equals sign here\n"
               " = value without key\n"
               "\tudp_port\t=\t4000\r\n"
               "empty =\n"
               "node = n1\n"
               "resource = tcp 127.0.0.1:22 ssh\n"
               "node = n2\n"
               "server = second\n"
               "custom_key = kept # unknown keys are stored too\n"
               "#server = commented out\n"
               "last = no newline");
    Conf s;
    ASSERT_EQ(qix_conf_load(&s.c, path.c_str()), 0);
    EXPECT_STREQ(qix_conf_get(&s.c, "server", nullptr), "second");
    EXPECT_STREQ(qix_conf_get(&s.c, "udp_port", nullptr), "4000");
    EXPECT_STREQ(qix_conf_get(&s.c, "empty", "dflt"), "");
    EXPECT_STREQ(qix_conf_get_n(&s.c, "node", 0), "n1");
    EXPECT_STREQ(qix_conf_get_n(&s.c, "node", 1), "n2");
    EXPECT_EQ(qix_conf_get_n(&s.c, "node", 2), nullptr);
    EXPECT_STREQ(qix_conf_get(&s.c, "resource", nullptr), "tcp 127.0.0.1:22 ssh");
    EXPECT_STREQ(qix_conf_get(&s.c, "custom_key", nullptr), "kept");
    EXPECT_STREQ(qix_conf_get(&s.c, "last", nullptr), "no newline");
    EXPECT_STREQ(qix_conf_get(&s.c, "missing", "dflt"), "dflt");
    EXPECT_EQ(s.c.n, 8); // server, udp_port, empty, node, resource, node, custom_key, last
    EXPECT_STREQ(s.c.path, path.c_str());

    Conf none;
    EXPECT_EQ(qix_conf_load(&none.c, dir.file("absent.conf").c_str()), -1);
}

TEST(ConfLoad, OverlongLineSkippedWhole)
{
    // A line longer than the line buffer must not be split: its tail would read as a line of
    // its own ("password = stolen" here).
    qixtest::TempDir dir;
    std::string path = dir.file("qix.conf");
    std::string pad(QIX_CONF_LINE_MAX, 'x');
    std::string exact = "fits = yes #" + std::string(QIX_CONF_LINE_MAX - 12, 'c');
    ASSERT_EQ(exact.size(), QIX_CONF_LINE_MAX);
    write_file(path, "before = 1\n"
                     "comment = " + pad + "password = stolen\n"
                     "# " + pad + "\n"
                     "x" + pad + "server = evil\n" +
                     exact + "\n"
                     "after = 2\n" +
                     pad + "tail = at end of file");
    Conf s;
    ASSERT_EQ(qix_conf_load(&s.c, path.c_str()), 0);
    EXPECT_STREQ(qix_conf_get(&s.c, "before", nullptr), "1");
    EXPECT_STREQ(qix_conf_get(&s.c, "after", nullptr), "2");
    EXPECT_STREQ(qix_conf_get(&s.c, "fits", nullptr), "yes");
    EXPECT_EQ(qix_conf_get(&s.c, "password", nullptr), nullptr);
    EXPECT_EQ(qix_conf_get(&s.c, "comment", nullptr), nullptr);
    EXPECT_EQ(qix_conf_get(&s.c, "server", nullptr), nullptr);
    EXPECT_EQ(qix_conf_get(&s.c, "tail", nullptr), nullptr);
    EXPECT_EQ(s.c.n, 3);
}

TEST(ConfLoad, PathKeysResolveBesideTheFile)
{
    qixtest::TempDir dir;
    std::string sub = dir.file("etc");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string path = sub + "/node.conf";
    write_file(path, "state = data\n"
                     "log = logs/qix.log\n"
                     "serverlist = off\n"
                     "pidfile = /run/qix.pid\n"
                     "dir =\n"
                     "web_dir = web\n");
    Conf s;
    ASSERT_EQ(qix_conf_load(&s.c, path.c_str()), 0);
    EXPECT_EQ(std::string(qix_conf_get(&s.c, "state", "")), sub + "/data");
    EXPECT_EQ(std::string(qix_conf_get(&s.c, "log", "")), sub + "/logs/qix.log");
    EXPECT_STREQ(qix_conf_get(&s.c, "serverlist", ""), "off");
    EXPECT_STREQ(qix_conf_get(&s.c, "pidfile", ""), "/run/qix.pid");
    EXPECT_STREQ(qix_conf_get(&s.c, "dir", "x"), "");
    EXPECT_STREQ(qix_conf_get(&s.c, "web_dir", ""), "web"); // not a path key

    char out[256];
    EXPECT_STREQ(qix_conf_get_path(&s.c, "state", "state.json", out, sizeof out),
                 (sub + "/data").c_str());
    EXPECT_STREQ(qix_conf_get_path(&s.c, "missing", "state.json", out, sizeof out),
                 (sub + "/state.json").c_str());
    EXPECT_STREQ(qix_conf_get_path(&s.c, "missing", "state.json", out, 8), ""); // does not fit
    Conf empty;
    EXPECT_STREQ(qix_conf_get_path(&empty.c, "state", "state.json", out, sizeof out),
                 "state.json");

    // Set directly: relative to the given file, the value unchanged without a usable path.
    Conf r;
    ASSERT_EQ(qix_conf_set_rel(&r.c, "/etc/qix/qix.conf", "state", "s.json"), 0);
    EXPECT_STREQ(qix_conf_get(&r.c, "state", ""), "/etc/qix/s.json");
    ASSERT_EQ(qix_conf_set_rel(&r.c, "", "log", "q.log"), 0);
    EXPECT_STREQ(qix_conf_get(&r.c, "log", ""), "q.log");
    // A joined path beyond the value limit is refused like any long value.
    std::string long_dir = "/" + std::string(1000, 'd') + "/qix.conf";
    EXPECT_EQ(qix_conf_set_rel(&r.c, long_dir.c_str(), "dir", std::string(30, 'v').c_str()), -1);
    EXPECT_STREQ(r.c.bad_key, "dir");
}

TEST(ConfStore, Limits)
{
    Conf s;
    std::string v1023(QIX_CONF_VALUE_MAX, 'v'), v1024(QIX_CONF_VALUE_MAX + 1, 'v');
    EXPECT_EQ(qix_conf_set(&s.c, "ok", v1023.c_str()), 0);
    EXPECT_EQ(qix_conf_set(&s.c, "first", v1024.c_str()), -1);
    EXPECT_EQ(qix_conf_set(&s.c, "second", v1024.c_str()), -1);
    EXPECT_STREQ(s.c.bad_key, "first"); // the first one is kept for the message
    EXPECT_EQ(qix_conf_set(&s.c, "ok", v1024.c_str()), -1);
    EXPECT_EQ(std::string(qix_conf_get(&s.c, "ok", "")), v1023); // unchanged

    std::string k47(QIX_CONF_KEY_MAX, 'k'), k48(QIX_CONF_KEY_MAX + 1, 'k');
    EXPECT_EQ(qix_conf_set(&s.c, k47.c_str(), "v"), 0);
    EXPECT_EQ(qix_conf_set(&s.c, k48.c_str(), "v"), -1);
    EXPECT_EQ(qix_conf_set(&s.c, "", "v"), -1);

    for (int i = s.c.n; i < QIX_CONF_MAX_ENTRIES; i++)
        ASSERT_EQ(qix_conf_set(&s.c, ("key" + std::to_string(i)).c_str(), "v"), 0) << i;
    EXPECT_EQ(s.c.n, QIX_CONF_MAX_ENTRIES);
    EXPECT_EQ(qix_conf_set(&s.c, "one_more", "v"), -1);
    EXPECT_EQ(qix_conf_set(&s.c, "node", "v"), -1); // a repeat is a new entry too
    EXPECT_EQ(qix_conf_set(&s.c, "ok", "replaced"), 0); // replacing needs no entry
    EXPECT_STREQ(qix_conf_get(&s.c, "ok", ""), "replaced");
}

TEST(ConfStore, ReplacedValuesStayReadable)
{
    Conf s;
    ASSERT_EQ(qix_conf_set(&s.c, "server", "short"), 0);
    const char *p = qix_conf_get(&s.c, "server", nullptr);
    ASSERT_EQ(qix_conf_set(&s.c, "server", "a much longer value than before"), 0);
    EXPECT_STREQ(p, "short"); // retired, not freed
    EXPECT_STREQ(qix_conf_get(&s.c, "server", nullptr), "a much longer value than before");
    const char *q = qix_conf_get(&s.c, "server", nullptr);
    ASSERT_EQ(qix_conf_set(&s.c, "server", "tiny"), 0);
    EXPECT_EQ(qix_conf_get(&s.c, "server", nullptr), q); // in place
    EXPECT_STREQ(q, "tiny");
    ASSERT_EQ(qix_conf_set(&s.c, "server", q), 0); // a value from the store itself
    EXPECT_STREQ(qix_conf_get(&s.c, "server", nullptr), "tiny");
}

TEST(ConfStore, ShorterSecretLeavesNoTail)
{
    // A secret replaced in place by a shorter value must not linger after the terminator.
    Conf s;
    const char secret[] = "correct-horse-battery-staple";
    ASSERT_EQ(qix_conf_set(&s.c, "password", secret), 0);
    const char *p = qix_conf_get(&s.c, "password", nullptr);
    ASSERT_EQ(qix_conf_set(&s.c, "password", "x"), 0);
    ASSERT_EQ(qix_conf_get(&s.c, "password", nullptr), p);
    for (size_t i = 1; i < sizeof secret; i++)
        EXPECT_EQ(p[i], 0) << i;
}

TEST(ConfStore, CopyAndFree)
{
    qixtest::TempDir dir;
    std::string path = dir.file("qix.conf");
    write_file(path, "node = a\nserver = s\nnode = b\nresource = r\n");
    Conf src, dst;
    ASSERT_EQ(qix_conf_load(&src.c, path.c_str()), 0);
    EXPECT_EQ(qix_conf_set(&src.c, "big", std::string(2000, 'x').c_str()), -1);
    ASSERT_EQ(qix_conf_set(&dst.c, "stale", "gone"), 0);
    ASSERT_EQ(qix_conf_copy(&dst.c, &src.c), 0);
    EXPECT_EQ(qix_conf_get(&dst.c, "stale", nullptr), nullptr);
    ASSERT_EQ(dst.c.n, 4);
    const char *order[][2] = {{"node", "a"}, {"server", "s"}, {"node", "b"}, {"resource", "r"}};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(dst.c.keys[i], order[i][0]);
        EXPECT_STREQ(dst.c.vals[i], order[i][1]);
    }
    EXPECT_STREQ(dst.c.path, path.c_str());
    EXPECT_STREQ(dst.c.bad_key, "big");
    // The copy owns its strings.
    ASSERT_EQ(qix_conf_set(&src.c, "server", "changed"), 0);
    EXPECT_STREQ(qix_conf_get(&dst.c, "server", nullptr), "s");

    qix_conf_free(&dst.c);
    qix_conf zero{};
    EXPECT_EQ(memcmp(&dst.c, &zero, sizeof zero), 0);
    ASSERT_EQ(qix_conf_set(&dst.c, "server", "again"), 0); // usable after free
}

TEST(ConfEdit, Table)
{
    struct Edit {
        const char *name;
        const char *before;
        const char *key, *match, *value;
        int result;
        const char *after; // null: the file is unchanged
    };
    const Edit cases[] = {
        {"replace first, drop later", "# top\nserver = a\nlog = x\nserver = b\n", "server",
         nullptr, "c", 0, "# top\nserver = c\nlog = x\n"},
        {"remove", "server = a # old\nlog = x\nserver=b", "server", nullptr, nullptr, 0,
         "log = x\n"},
        {"append when absent", "log = x", "server", nullptr, "s", 0, "log = x\nserver = s\n"},
        {"comments and odd lines kept", "#server = a\n  \nnot a pair\n", "server", nullptr, "n",
         0, "#server = a\n  \nnot a pair\nserver = n\n"},
        {"repeatable: add", "node = a\n", "node", nullptr, "b", 0, "node = a\nnode = b\n"},
        {"repeatable: remove match", "node = a\nnode = b\nnode=a\n", "node", "a", nullptr, 0,
         "node = b\n"},
        {"repeatable: replace match", "resource = r1\nresource = r2\n", "resource", "r1", "r3",
         0, "resource = r2\nresource = r3\n"},
        {"value with equals", "", "server", nullptr, "a=b", 0, "server = a=b\n"},
        {"bad key", "server = a\n", "Server", nullptr, "b", -1, nullptr},
        {"key with digit", "server = a\n", "server2", nullptr, "b", -1, nullptr},
        {"empty key", "server = a\n", "", nullptr, "b", -1, nullptr},
        {"value with hash", "server = a\n", "server", nullptr, "b#c", -1, nullptr},
        {"value with newline", "server = a\n", "server", nullptr, "b\nnode = evil", -1,
         nullptr},
    };
    qixtest::TempDir dir;
    for (const Edit &e : cases) {
        std::string path = dir.file("edit.conf");
        write_file(path, e.before);
        EXPECT_EQ(qix_conf_file_edit(path.c_str(), e.key, e.match, e.value), e.result) << e.name;
        EXPECT_EQ(read_file(path), e.after ? e.after : e.before) << e.name;
    }
}

TEST(ConfEdit, MissingFileAndLongLines)
{
    qixtest::TempDir dir;
    std::string path = dir.file("new.conf");
    ASSERT_EQ(qix_conf_file_edit(path.c_str(), "password", nullptr, "hunter2"), 0);
    EXPECT_EQ(read_file(path), "password = hunter2\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A line the loader skips is no pair for the editor either: it stays as it was.
    std::string longline = "server = " + std::string(QIX_CONF_LINE_MAX, 'x');
    write_file(path, longline + "\nserver = a\n");
    ASSERT_EQ(qix_conf_file_edit(path.c_str(), "server", nullptr, "b"), 0);
    EXPECT_EQ(read_file(path), longline + "\nserver = b\n");

    EXPECT_EQ(qix_conf_file_edit(dir.file("no/such/dir/x.conf").c_str(), "server", nullptr, "b"),
              -1);
}

// ---- atomic file writes -------------------------------------------------------------------

TEST(FileWrite, ModesAndReadBack)
{
    qixtest::TempDir dir;
    struct M {
        uint32_t mode, want;
    };
    const M cases[] = {{0600, 0600}, {0400, 0600}, {0644, 0644}, {0640, 0640}};
    for (const M &m : cases) {
        std::string path = dir.file("f");
        std::string data = "mode " + std::to_string(m.mode);
        ASSERT_EQ(qix_file_write(path.c_str(), data.data(), data.size(), m.mode), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, m.want) << std::oct << m.mode;
        char *back = nullptr;
        ASSERT_EQ(qix_file_read(path.c_str(), &back), (long)data.size());
        EXPECT_EQ(std::string(back), data);
        free(back);
    }
    // An empty file is a file.
    ASSERT_EQ(qix_file_write(dir.file("empty").c_str(), "", 0, 0600), 0);
    char *back = nullptr;
    ASSERT_EQ(qix_file_read(dir.file("empty").c_str(), &back), 0);
    EXPECT_EQ(back[0], 0);
    free(back);
    EXPECT_EQ(qix_file_read(dir.file("missing").c_str(), &back), -1);
    EXPECT_EQ(qix_file_read(dir.path().c_str(), &back), -1); // a directory
    // A pipe at a state path is refused at once instead of blocking the loop on open.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(qix_file_read(dir.file("pipe").c_str(), &back), -1);
}

TEST(FileWrite, FailureLeavesTargetIntact)
{
    qixtest::TempDir dir;
    std::string path = dir.file("state.json");
    ASSERT_EQ(qix_file_write(path.c_str(), "old", 3, 0600), 0);

    // The write of the temporary file fails part-way (the file-size limit).
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved, small = {4096, 0};
    getrlimit(RLIMIT_FSIZE, &saved);
    small.rlim_max = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string big(100000, 'n');
    int r = qix_file_write(path.c_str(), big.data(), big.size(), 0600);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(read_file(path), "old");

    // The rename fails: the target is a directory.
    std::string d = dir.file("adir");
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(qix_file_write(d.c_str(), "x", 1, 0600), -1);

    // No directory to write in.
    EXPECT_EQ(qix_file_write(dir.file("none/f").c_str(), "x", 1, 0600), -1);

    std::vector<std::string> left = dir_entries(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"adir", "state.json"}));
    EXPECT_TRUE(dir_entries(d).empty());
}

// Each writer writes whole versions "<writer>:<round>:" padded to a fixed size; any reader
// must always see one whole version.
std::string version(int writer, int round)
{
    std::string v = std::to_string(writer) + ":" + std::to_string(round) + ":";
    v.resize(8192, (char)('a' + writer % 26));
    return v;
}

bool is_whole_version(const std::string &s)
{
    if (s.size() != 8192)
        return false;
    int w = atoi(s.c_str());
    return s.back() == (char)('a' + w % 26) && s.find_first_not_of(s.back(), s.rfind(':') + 1) ==
                                                   std::string::npos;
}

TEST(FileWrite, ConcurrentWritersNeverCollide)
{
    qixtest::TempDir dir;
    std::string path = dir.file("shared.json");
    constexpr int THREADS = 6, PROCS = 3, ROUNDS = 60;
    std::atomic<int> failures{0}, torn{0};
    std::atomic<bool> done{false};

    std::vector<pid_t> kids;
    for (int p = 0; p < PROCS; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int r = 0; r < ROUNDS; r++) {
                std::string v = version(100 + p, r);
                bad += qix_file_write(path.c_str(), v.data(), v.size(), 0600) != 0;
            }
            _exit(bad ? 1 : 0);
        }
        kids.push_back(pid);
    }
    // Then a reader, started after the fork so that no child inherits a lock it holds,
    // checks every version it sees while the writers run.
    std::thread reader([&] {
        while (!done) {
            char *b = nullptr;
            long n = qix_file_read(path.c_str(), &b);
            if (n >= 0 && !is_whole_version(std::string(b, (size_t)n)))
                torn++;
            free(b);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++)
        writers.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; r++) {
                std::string v = version(t, r);
                if (qix_file_write(path.c_str(), v.data(), v.size(), 0600) != 0)
                    failures++;
            }
        });
    for (std::thread &t : writers)
        t.join();
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(is_whole_version(read_file(path)));
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"shared.json"}); // no stray files
}

} // namespace

} // namespace conf_test
