// The programs of the call tests as a user runs them: the stand-in platform program, qix
// daemons with their commands, curl, and a web server of the test's own that serves a known
// pattern; each in a network namespace of the run or in this one. Output is gathered by a reader
// thread, so a test waits for a line and never sleeps.
#pragma once
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../console/console_util.h"
#include "tcpends.h"
#include "testutil.h"

namespace mx {

// A shell command line run in a namespace ("" for this one).
inline std::string in_ns(const std::string &netns, const std::string &cmd)
{
    return netns.empty() ? cmd : "ip netns exec " + netns + " " + cmd;
}

// A program running in the background; standard output and error go to one text.
class Proc {
  public:
    Proc(const std::string &netns, const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        std::vector<char *> argv, envp;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> all = env;
        for (char **e = environ; *e; e++)
            all.emplace_back(*e);
        for (const std::string &e : all)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        std::string ns_path = "/run/netns/" + netns;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) { // only async-signal-safe calls from here on
            dup2(p[1], 1);
            dup2(p[1], 2);
            if (!netns.empty()) {
                int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                    _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(p[1]);
        if (pid_ < 0) {
            close(p[0]);
            return;
        }
        reader_ = std::thread([this, fd = p[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                std::lock_guard<std::mutex> g(mu_);
                if (n > 0)
                    out_.append(buf, (size_t)n);
                cv_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> g(mu_);
            eof_ = true;
            cv_.notify_all();
        });
    }
    Proc(const Proc &) = delete;
    ~Proc() { stop(); }

    // Waits until the output holds one of the texts: its index, or -1 when the bound passed or
    // the program ended first.
    int wait_any(const std::vector<std::string> &texts, int bound_ms, size_t from = 0)
    {
        std::unique_lock<std::mutex> l(mu_);
        int found = -1;
        auto seen = [&] {
            for (size_t i = 0; i < texts.size() && found < 0; i++)
                if (out_.find(texts[i], from) != std::string::npos)
                    found = (int)i;
            return found >= 0 || eof_;
        };
        cv_.wait_for(l, std::chrono::milliseconds(bound_ms), seen);
        return found;
    }
    bool wait_for(const std::string &text, int bound_ms, size_t from = 0)
    {
        return wait_any({text}, bound_ms, from) == 0;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> g(mu_);
        return out_;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu_);
        return out_.size();
    }
    // Waits for the program's end: its exit status, or -1 when it still runs at the bound (or
    // ended by a signal).
    pid_t pid() const { return pid_; }
    int wait_exit(int bound_ms)
    {
        if (pid_ <= 0)
            return status_;
        {
            std::unique_lock<std::mutex> l(mu_);
            if (!cv_.wait_for(l, std::chrono::milliseconds(bound_ms), [this] { return eof_; }))
                return -1;
        }
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    // SIGTERM, then SIGKILL when it has not ended within the bound.
    void stop(int bound_ms = 10000)
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        {
            std::unique_lock<std::mutex> l(mu_);
            if (!cv_.wait_for(l, std::chrono::milliseconds(bound_ms), [this] { return eof_; }))
                kill(pid_, SIGKILL);
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    bool eof_ = false;
};

// The web server on the far side: answers one GET on 127.0.0.1:port of its namespace with a
// body of the pattern. The body goes in parts; part i > 0 waits until release(i) was called.
class PatternServer {
  public:
    PatternServer(const std::string &netns, uint16_t port, uint32_t seed, std::vector<uint64_t> parts)
        : seed_(seed), parts_(std::move(parts))
    {
        std::unique_lock<std::mutex> l(mu_);
        thread_ = std::thread([this, netns, port] { serve(netns, port); });
        cv_.wait(l, [this] { return state_ != 0; });
    }
    ~PatternServer()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            quit_ = true;
            released_ = parts_.size();
            cv_.notify_all();
        }
        thread_.join();
    }
    bool listening() const { return state_ == 1; }
    uint64_t total() const
    {
        uint64_t t = 0;
        for (uint64_t p : parts_)
            t += p;
        return t;
    }
    void release(size_t part)
    {
        std::lock_guard<std::mutex> g(mu_);
        released_ = std::max(released_, part);
        cv_.notify_all();
    }

  private:
    void serve(const std::string &netns, uint16_t port)
    {
        int fd = -1;
        if (netns.empty() || qixtest::enter_netns(netns)) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
                close(fd);
                fd = -1;
            }
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            state_ = fd >= 0 ? 1 : -1;
            cv_.notify_all();
        }
        if (fd < 0)
            return;
        int c = -1;
        while (c < 0 && !quit_) { // bounded by the test's end: it sets quit_ and we look again
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 200) > 0)
                c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        close(fd);
        if (c < 0)
            return;
        std::string req;
        char buf[1024];
        ssize_t n;
        while (req.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0)
            req.append(buf, (size_t)n);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(total()) + "\r\nConnection: close\r\n\r\n";
        bool ok = write(c, head.data(), head.size()) == (ssize_t)head.size();
        std::vector<uint8_t> chunk(262144);
        uint64_t off = 0;
        for (size_t i = 0; ok && i < parts_.size(); i++) {
            {
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait(l, [&] { return released_ >= i; });
                if (quit_)
                    break;
            }
            for (uint64_t end = off + parts_[i]; ok && off < end && !quit_;) {
                // A connection that a dead path holds open takes nothing for ever: the test's end
                // (quit_) ends the wait.
                if (!ready(c, POLLOUT))
                    continue;
                size_t k = (size_t)std::min<uint64_t>(chunk.size(), end - off);
                qixtest::pattern_fill(seed_, off, chunk.data(), k);
                ssize_t w = send(c, chunk.data(), k, MSG_NOSIGNAL | MSG_DONTWAIT); // a cut one ends the part
                ok = w > 0 || (w < 0 && (errno == EAGAIN || errno == EINTR));
                off += w > 0 ? (uint64_t)w : 0;
            }
        }
        shutdown(c, SHUT_WR);
        while (!quit_ && (!ready(c, POLLIN) || read(c, buf, sizeof buf) > 0)) {
        }
        close(c);
    }
    // Whether fd is ready for the events within 200 ms.
    static bool ready(int fd, short events)
    {
        pollfd pf{fd, events, 0};
        return poll(&pf, 1, 200) > 0;
    }

    uint32_t seed_;
    std::vector<uint64_t> parts_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    int state_ = 0; // 1 listening, -1 failed
    std::atomic<bool> quit_{false};
    size_t released_ = 0;
};

// Whether the file holds exactly the pattern's first `bytes` bytes; why not in *why.
inline bool file_is_pattern(const std::string &path, uint32_t seed, uint64_t bytes, std::string *why)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *why = "no output file";
        return false;
    }
    std::vector<uint8_t> got(1 << 20), want(1 << 20);
    uint64_t off = 0;
    size_t n;
    bool same = true;
    while (same && (n = fread(got.data(), 1, got.size(), f)) > 0) {
        qixtest::pattern_fill(seed, off, want.data(), n);
        if (memcmp(got.data(), want.data(), n) != 0) {
            same = false;
            *why = "bytes differ near offset " + std::to_string(off);
        }
        off += n;
    }
    fclose(f);
    if (same && off != bytes)
        *why = std::to_string(off) + " bytes instead of " + std::to_string(bytes);
    return same && off == bytes;
}

} // namespace mx
