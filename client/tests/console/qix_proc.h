// The real qix program as a subprocess of a test: each in a temporary directory of its own
// (its working directory, HOME and configuration folder), with its standard error read through
// a pipe so that a test waits for a log line instead of sleeping.
#pragma once
#include <csignal>
#include <functional>
#include <sys/inotify.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console_util.h"
#include "platform/sys.h"
#include "testutil.h"

namespace contest {

struct Qix {
    pid_t pid = -1;
    int err_fd = -1;
    std::string err;     // standard error read so far
    std::string out_file;
    int status = -1;     // exit status once reaped

    // in_file, when given, is its standard input.
    Qix(const std::string &dir, const std::vector<std::string> &args, const std::string &in_file = "")
    {
        out_file = dir + "/stdout.txt";
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 2);
            int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            if (!in_file.empty()) {
                int in = open(in_file.c_str(), O_RDONLY);
                if (in < 0 || dup2(in, 0) < 0)
                    _exit(127);
            }
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            setenv("HOME", dir.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
            qixtest::exec_program(QIX_BIN, args);
        }
        close(p[1]);
        err_fd = p[0];
    }
    Qix(const Qix &) = delete;
    ~Qix()
    {
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err_fd >= 0)
            close(err_fd);
    }

    // Reads standard error until it holds text (true) or it closes or the bound passes.
    bool wait_for(const std::string &text, int bound_ms = 20000)
    {
        while (err.find(text) == std::string::npos) {
            if (err_fd < 0)
                return false;
            pollfd pf{err_fd, POLLIN, 0};
            if (poll(&pf, 1, bound_ms) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(err_fd, buf, sizeof buf);
            if (n <= 0) {
                close(err_fd);
                err_fd = -1;
                return err.find(text) != std::string::npos;
            }
            err.append(buf, (size_t)n);
        }
        return true;
    }
    // Reads standard error to its end and reaps the process; its exit status, or -1 when it did
    // not end within the bound (or ended by a signal).
    int wait_exit(int bound_ms = 20000)
    {
        wait_for("\x01never\x01", bound_ms);
        if (err_fd >= 0)
            return -1; // still running
        int st = 0;
        if (waitpid(pid, &st, 0) != pid)
            return -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
    }
    std::string out() const
    {
        FILE *f = fopen(out_file.c_str(), "r");
        std::string s;
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        if (f)
            fclose(f);
        return s;
    }
};

// Runs qix to its end: exit status, standard output and standard error. The bound lies beyond
// the program's own longest wait (35 s for a platform command, 15 s for the daemon's answer), so
// that on a loaded machine a slow command ends with its own message rather than being killed
// silently by the test; a qix still running at the bound is killed, and err says so.
inline Run qix_run(const std::string &dir, const std::vector<std::string> &args)
{
    constexpr int bound_ms = 60000;
    Qix q(dir, args);
    Run r;
    r.status = q.wait_exit(bound_ms);
    r.err = q.err;
    r.out = q.out();
    if (r.status == -1 && q.err_fd >= 0) {
        r.err += "\n(qix";
        for (const std::string &a : args)
            r.err += " " + a;
        r.err += ": still running after " + std::to_string(bound_ms / 1000) + " s, killed)\n";
    }
    return r;
}

// A directory with a configuration whose control address is a free loopback port, and a
// pre-shared key for "listen".
struct Site {
    qixtest::TempDir dir;
    std::string control = "127.0.0.1:" + std::to_string(contest::free_port());
    std::string conf = dir.file("qix.conf");
    std::string key = dir.file("key");
    Site(const std::string &extra = "")
    {
        contest::write_file(conf, "control = " + control + "\n" + extra);
        Run k = qix_run(dir.path(), {"genpsk"});
        contest::write_file(key, k.out);
    }
    Run qix(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-c", conf});
        return qix_run(dir.path(), args);
    }
    std::vector<std::string> listen_args(const std::string &extra_log = "")
    {
        std::vector<std::string> a = {"-c", conf, "listen",
                                      "127.0.0.1:" + std::to_string(contest::free_port()),
                                      "--psk-file", key, "--allow", "lan"};
        if (!extra_log.empty()) {
            a.push_back("--log");
            a.push_back(extra_log);
        }
        return a;
    }
    std::string token() { return read_file(dir.file("control.token")); }
};


// Waits until cond() holds, woken by every change in directory dir (inotify), so that a
// detached daemon, which gives no other sign, is followed without sleeping; false when the bound
// passes first.
inline bool dir_until(const std::string &dir, const std::function<bool()> &cond,
                      int bound_ms = 60000)
{
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY |
                                                         IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    int64_t end = qix_mono_ms() + bound_ms;
    bool ok;
    while (!(ok = cond()) && qix_mono_ms() < end) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, (int)(end - qix_mono_ms())) > 0) {
            char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        }
    }
    close(fd);
    return ok;
}

inline bool file_becomes(const std::string &path, bool present)
{
    std::string dir = path.substr(0, path.rfind('/'));
    return dir_until(dir, [&] { return (access(path.c_str(), F_OK) == 0) == present; });
}

} // namespace contest
