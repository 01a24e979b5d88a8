// Which process "stop" may end when the qix of a data folder answers at no control address: only
// the qix that holds the folder's lock, named by the lock file, run by this user. A process that
// got the id of a qix that has ended, and a holder of another user, are neither ended nor taken
// for this user's qix. (A folder that belongs to another user is refused before: it is not safe
// to use.) Root only: they need a process made with a chosen id, or run as another user.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/service.h"
#include "service_util.h"
#include "testutil.h"

namespace holder_test {

namespace {

using svctest::cmdline;
using svctest::Site;

constexpr uid_t NOBODY = 65534;

// The boot clock in the ticks a process's start time is counted in.
long long now_ticks()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    long hz = sysconf(_SC_CLK_TCK);
    return (long long)ts.tv_sec * hz + (long long)ts.tv_nsec / (1000000000LL / hz);
}

// A child that takes the lock of a folder as a qix does (its id and start in the file), then,
// when asked, takes other user ids, and lives until release(). ok once all of it is done.
struct LockHolder {
    pid_t pid = -1;
    int hold = -1;
    bool ok = false;

    explicit LockHolder(const std::string &lock, const uid_t *ids = nullptr)
    {
        int ready[2], held[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(held, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(held[1]);
            char text[64], c = 'n';
            int len = svc_folder_lock_text(text, sizeof text);
            int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (len > 0 && fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                pwrite(fd, text, (size_t)len, 0) == len && (!ids || setresuid(ids[0], ids[1], ids[2]) == 0))
                c = 'y';
            ssize_t ignored = write(ready[1], &c, 1);
            ignored = read(held[0], &c, 1); // until the test closes its end
            (void)ignored;
            _exit(0);
        }
        close(ready[1]);
        close(held[0]);
        hold = held[1];
        char c = 0;
        ok = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    // Whether it still runs (nobody ended it).
    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    // Lets it end: true when it ended by itself, not by a signal.
    bool release()
    {
        if (hold >= 0)
            close(hold);
        hold = -1;
        int st = 0;
        bool own = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st);
        pid = -1;
        return own;
    }
    ~LockHolder()
    {
        if (pid > 0)
            release();
    }
};

} // namespace

// The qix that took the lock has ended while its lock lives on (a descriptor of the file that
// another process shares, here this test), and its id went to a process started later: the file
// and the lock table both name that id. stop and status neither name that process nor signal it.
TEST(ServiceHolder, AProcessThatGotTheIdOfAnEndedQixIsNotEnded)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a process made with a chosen id)";
    Site s;
    contest::write_file(s.conf, ""); // no control address: stop looks at the folder's lock
    std::string lock = s.dir.file("qix.lock");
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    pid_t locker = fork();
    if (locker == 0) {
        char text[64];
        int len = svc_folder_lock_text(text, sizeof text);
        _exit(len > 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && pwrite(fd, text, (size_t)len, 0) == len
                  ? 0
                  : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(locker, &st, 0), locker);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    int other = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock went with its locker";
    close(other);

    // A process with the locker's id, as when ids have come round. Ids come round only after
    // the whole range of ids was used, so it starts at a later tick than the locker did: a start
    // time is counted in ticks (10 ms), and a fast machine would start it within the locker's.
    long long locked_at = -1;
    {
        char text[64] = {};
        ASSERT_GT(pread(fd, text, sizeof text - 1, 0), 0);
        const char *line = strchr(text, '\n');
        ASSERT_NE(line, nullptr) << text;
        locked_at = atoll(line + 1);
    }
    ASSERT_TRUE(qixtest::wait_until([&] { return now_ticks() > locked_at; }, 5000))
        << "the boot clock stays at the tick the locker started in";
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t tid = locker;
    clone_args ca{};
    ca.exit_signal = SIGCHLD;
    ca.set_tid = (uint64_t)(uintptr_t)&tid;
    ca.set_tid_size = 1;
    long later = syscall(SYS_clone3, &ca, sizeof ca);
    if (later == 0) {
        close(hold[1]);
        char c;
        ssize_t ignored = read(hold[0], &c, 1); // until the test closes its end
        (void)ignored;
        _exit(0);
    }
    close(hold[0]);
    if (later < 0) {
        close(hold[1]);
        close(fd);
        GTEST_SKIP() << "no process with a chosen id: " << strerror(errno);
    }
    ASSERT_GT(svc_process_started((pid_t)later), locked_at);
    std::string process = "(process " + std::to_string(later) + ")";
    for (const char *cmd : {"status", "stop"}) {
        SCOPED_TRACE(cmd);
        contest::Run r = s.qix({cmd});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("qix is not running"), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find(process), std::string::npos) << r.out << r.err;
        EXPECT_EQ(waitpid((pid_t)later, nullptr, WNOHANG), 0) << "the later process was ended";
    }
    close(hold[1]);
    EXPECT_EQ(waitpid((pid_t)later, &st, 0), later);
    EXPECT_TRUE(WIFEXITED(st)) << "the later process was signalled";
    close(fd);
}

// A holder of the lock that names itself, whose process is another user's (root asks): all its
// user ids another's, or only its real one (a program that another user ran, setuid to root's).
// stop names it, says why it ends nothing, and exits 1; the holder runs on.
TEST(ServiceHolder, AHolderOfAnotherUserIsNotEnded)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a process run as another user)";
    struct {
        const char *what;
        uid_t real, effective, saved;
    } cases[] = {
        {"another user's", NOBODY, NOBODY, NOBODY},
        {"another user's, setuid to root", NOBODY, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        contest::write_file(s.conf, "");
        uid_t ids[] = {c.real, c.effective, c.saved};
        LockHolder holder(s.dir.file("qix.lock"), ids);
        ASSERT_TRUE(holder.ok);
        std::string process = "(process " + std::to_string(holder.pid) + ")";
        contest::Run r = s.qix({"stop"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(process + " runs as another user: not ended"), std::string::npos)
            << r.err;
        EXPECT_TRUE(holder.running()) << "the holder was ended";
        EXPECT_TRUE(holder.release()) << "the holder was signalled";
    }
}

// A data folder of an ordinary user whose lock file is root's, held by a process of root (as
// when root ran a qix in it): that user's status, stop, start and restart neither say "not
// running" nor start a qix; they say that whether one runs is not known, and exit 1.
TEST(ServiceHolder, ALockFileOfAnotherUserIsNotTakenForNone)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv (a folder of another user)";
    qixtest::TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    std::string conf = dir.file("qix.conf"), lock = dir.file("qix.lock");
    contest::write_file(conf, "control = 127.0.0.1:" + std::to_string(qixtest::free_port()) + "\n");
    ASSERT_EQ(chown(conf.c_str(), NOBODY, NOBODY), 0);
    LockHolder holder(lock);
    ASSERT_TRUE(holder.ok);
    for (const char *cmd : {"status", "stop", "start", "restart"}) {
        SCOPED_TRACE(cmd);
        contest::Run r = contest::run("cd " + contest::quote(dir.path()) +
                                      " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                      contest::quote(QIX_BIN) + " -c " + contest::quote(conf) + " " +
                                      cmd + " </dev/null");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(lock + " cannot be read (Permission denied)"), std::string::npos)
            << r.err;
        EXPECT_EQ((r.out + r.err).find("not running"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(holder.running()) << "the holder was ended";
        EXPECT_TRUE(svctest::pids_with(conf).empty()) << "a qix was started";
    }
    EXPECT_TRUE(holder.release()) << "the holder was signalled";
}

} // namespace holder_test
