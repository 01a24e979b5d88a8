// Files that hold secrets stay private: directories the system makes are 0700, a new log file
// is 0600 whatever the umask, a file readable by other users is told apart, and the temporary
// files that crashed writers left behind are removed while a live writer's stay.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "testutil.h"

namespace private_files_test {

namespace {

// Sets the umask for the scope (the usual 022 lets group and others read new files).
struct Umask {
    explicit Umask(mode_t m) : old(umask(m)) {}
    ~Umask() { umask(old); }
    mode_t old;
};

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void touch(const std::string &path, mode_t mode)
{
    ASSERT_EQ(qix_file_write(path.c_str(), "x", 1, 0644), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A process id that was in use and has ended.
long ended_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return (long)pid;
}

TEST(PrivateFiles, DirectoriesAreMadePrivateAndOldOnesKeepTheirMode)
{
    Umask u(022);
    qixtest::TempDir tmp;
    std::string top = tmp.file("a"), deep = top + "/b/c";
    ASSERT_EQ(qix_mkdir_p(deep.c_str()), 0);
    for (const std::string &d : {top, top + "/b", deep})
        EXPECT_EQ(mode_of(d), 0700u) << d;
    std::string shared = tmp.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(qix_mkdir_p((shared + "/data").c_str()), 0);
    EXPECT_EQ(mode_of(shared), 0755u); // not ours to change
    EXPECT_EQ(mode_of(shared + "/data"), 0700u);
}

TEST(PrivateFiles, ANewLogFileIsPrivate)
{
    Umask u(022);
    qixtest::TempDir tmp;
    std::string log = tmp.file("qix.log");
    ASSERT_EQ(qix_log_open(log.c_str(), 1 << 20), 0);
    EXPECT_EQ(mode_of(log), 0600u);
    std::string daemon_log = tmp.file("daemon.log");
    ASSERT_EQ(qix_log_open_daemon(daemon_log.c_str()), 0);
    qix_log_detach_terminal();
    QIX_LOGW("a line for the file");
    EXPECT_EQ(mode_of(daemon_log), 0600u);
    EXPECT_NE(qixtest::read_file(daemon_log).find("a line for the file"), std::string::npos);
}

TEST(PrivateFiles, ReadableByOthersIsToldApart)
{
    qixtest::TempDir tmp;
    std::string f = tmp.file("secret");
    const struct {
        mode_t mode;
        int exposed;
    } cases[] = {{0600, 0}, {0400, 0}, {0620, 0}, {0640, 1}, {0604, 1}, {0644, 1}};
    for (const auto &c : cases) {
        touch(f, c.mode);
        EXPECT_EQ(qix_file_exposed(f.c_str()), c.exposed) << std::oct << c.mode;
    }
    EXPECT_EQ(qix_file_exposed(tmp.file("missing").c_str()), 0);
}

TEST(PrivateFiles, TemporaryFilesOfEndedWritersAreRemoved)
{
    qixtest::TempDir tmp;
    std::string dead = std::to_string(ended_pid());
    std::string stale[] = {"local.json.tmp." + dead + ".7.0.0badf00d",
                           "identity.tmp." + dead + ".7.12.deadbeef"};
    std::string kept[] = {
        "local.json.tmp." + std::to_string(getpid()) + ".7.1.0badf00d", // this process writes it
        "local.json.tmp." + std::to_string(getppid()) + ".7.1.0badf00d", // a live writer
        "notes.tmp." + dead,                                             // not a writer's name
        "x.tmp." + dead + ".7.1.0BADF00D",                               // not its form either
        "x.tmp." + dead + ".7.1.0badf00d.old",
        "local.json",
    };
    for (const std::string &n : stale)
        touch(tmp.file(n.c_str()), 0600);
    for (const std::string &n : kept)
        touch(tmp.file(n.c_str()), 0600);
    std::string dir_like = tmp.file(("d.tmp." + dead + ".7.3.0badf00d").c_str());
    ASSERT_EQ(mkdir(dir_like.c_str(), 0700), 0); // only regular files go

    EXPECT_EQ(qix_file_tmp_sweep(tmp.path().c_str()), 2);
    for (const std::string &n : stale)
        EXPECT_NE(access(tmp.file(n.c_str()).c_str(), F_OK), 0) << n;
    for (const std::string &n : kept)
        EXPECT_EQ(access(tmp.file(n.c_str()).c_str(), F_OK), 0) << n;
    EXPECT_EQ(access(dir_like.c_str(), F_OK), 0);
    EXPECT_EQ(qix_file_tmp_sweep(tmp.path().c_str()), 0);
    EXPECT_EQ(qix_file_tmp_sweep(tmp.file("none").c_str()), -1);
    rmdir(dir_like.c_str());
}

} // namespace

} // namespace private_files_test
