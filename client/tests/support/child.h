// A program that a test runs in the background, its output read through a pipe.
#pragma once
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/sys.h"

namespace qixtest {

// A program of a test (a server, a daemon, a helper) with its standard output and error on one
// pipe, so that the test waits for the line that says it is ready instead of sleeping; the
// program is found on PATH, may get environment variables and a working directory of its own,
// and is ended (SIGTERM, then reaped) when the record goes.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::string text;

    explicit Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
                   const std::string &dir = "")
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            if (!dir.empty() && chdir(dir.c_str()) != 0)
                _exit(127);
            for (const auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> a;
            for (const std::string &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        fd = p[0];
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { end(); }
    // Reads until the output holds text (true), or it closes or the bound passes.
    bool wait_for(const std::string &t, int bound_ms = 30000, size_t from = 0)
    {
        int64_t end = qix_mono_ms() + bound_ms;
        while (text.find(t, from) == std::string::npos) {
            int left = (int)(end - qix_mono_ms());
            if (fd < 0 || left <= 0)
                return false;
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                close(fd);
                fd = -1;
            } else {
                text.append(buf, (size_t)n);
            }
        }
        return true;
    }
    int end(int sig = SIGTERM)
    {
        int st = -1;
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, &st, 0);
            pid = -1;
        }
        if (fd >= 0)
            close(fd);
        fd = -1;
        return st;
    }
};

} // namespace qixtest
