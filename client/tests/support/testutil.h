// Shared test helpers: temporary directories, the fake clock, and paths into the source tree.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sys.h"

namespace qixtest {

// How long a test waits for a helper program it starts (a web, ssh or echo server, a bus, the
// stand-in platform) to say it is ready. Generous: a loaded machine took minutes to start a
// Python server, and the deadline costs nothing when the helper is quick.
constexpr int kHelperStartMs = 300000;

// Path of a file under the source tree's client/tests/vectors/.
std::string vector_path(const char *name);
// Path of a file or directory under the source tree.
std::string source_path(const char *rel);

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Installs itself as the process clock while alive; time moves only when a test moves it.
class FakeClock {
  public:
    explicit FakeClock(int64_t mono_ms = 1000000, int64_t unix_ms = 1767225600000);
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;
    void advance(int64_t ms) { mono_ += ms; boot_ += ms; unix_ += ms; }
    void suspend(int64_t ms) { boot_ += ms; unix_ += ms; } // time passes only on the boot clock
    void set_unix(int64_t ms) { unix_ = ms; }
    int64_t mono() const { return mono_; }

  private:
    static int64_t read_mono(void *arg);
    static int64_t read_boot(void *arg);
    static int64_t read_unix(void *arg);
    std::atomic<int64_t> mono_, boot_, unix_;
    qix_clock_src src_;
};

// True when the process may create network namespaces (root with CAP_SYS_ADMIN and ip(8)).
bool can_use_netns();
// Moves the calling thread into the named network namespace (/run/netns/NAME): sockets it makes
// from then on live there. False when it cannot.
bool enter_netns(const std::string &name);
// A file of the build tree by its path there ("testbed/netns/tb_usernat"), found from the place
// of the running test program (build/client/tests).
std::string build_path(const char *rel);

// The IPv4 loopback address 127.0.0.1 with the port.
inline sockaddr_in loopback4(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A loopback port of the given socket type that nobody uses (bound once, then released), never
// one this process was given before.
uint16_t free_port(int type = SOCK_STREAM);
// The same on the IPv6 loopback ([::1]); 0 where it cannot be bound (no IPv6 here).
uint16_t free_port6(int type = SOCK_DGRAM);

// The whole file at path, or "" when it cannot be read.
std::string read_file(const std::string &path);

// Polls cond every step_ms until it holds (true) or bound_ms of the monotonic clock have passed
// (then the last answer), however long each poll takes on a loaded machine.
inline bool wait_until(const std::function<bool()> &cond, int bound_ms, int step_ms = 50)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        usleep((useconds_t)step_ms * 1000);
    }
    return cond();
}

// Appends the stand-in platform's "root = " and "serverlist = " lines, found in what it printed,
// to conf; false when one is missing.
inline bool standin_conf_lines(const std::string &text, std::string *conf)
{
    for (const char *key : {"root = ", "serverlist = "}) {
        size_t at = text.find(key);
        if (at == std::string::npos)
            return false;
        *conf += text.substr(at, text.find('\n', at) + 1 - at);
    }
    return true;
}

// In a forked child: becomes the program at path with args after its own name; exits 127 when
// that cannot be.
[[noreturn]] inline void exec_program(const char *path, const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>(path)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
}

// The valid device number whose first eight digits are these.
uint64_t device_number(uint64_t first8);

} // namespace qixtest
