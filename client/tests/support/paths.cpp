// Test helpers shared by every test program.
#include "testutil.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <sched.h>

#include "platform/file_io.h"

namespace qixtest {

namespace {

// A socket of the type bound to the loopback port (0: any), or -1.
int bound(int type, uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback4(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The first port of the range the system hands out for bind to port 0 and for every outgoing
// connection (32768 unless configured otherwise).
uint16_t ephemeral_low()
{
    static const uint16_t low = [] {
        unsigned lo = 0, hi = 0;
        FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
        if (f) {
            if (fscanf(f, "%u %u", &lo, &hi) != 2)
                lo = 0;
            fclose(f);
        }
        return (uint16_t)(lo >= 2048 && lo <= 65535 ? lo : 32768);
    }();
    return low;
}

// A candidate port below that range, in its upper half, at random.
uint16_t candidate()
{
    thread_local std::minstd_rand rng((unsigned)getpid() * 2654435761u ^
                                      (unsigned)std::chrono::steady_clock::now().time_since_epoch().count() ^
                                      (unsigned)(uintptr_t)&rng);
    uint16_t low = ephemeral_low(), base = (uint16_t)(low / 2);
    return (uint16_t)(base + rng() % (unsigned)(low - base));
}

// Whether port is handed out for the first time by this process (then it is remembered): a
// test that asks for two ports binds both, and a port that nobody has bound yet could otherwise
// come back from the second draw (a forward to itself, two nodes at one address).
bool first_time(uint16_t port)
{
    static std::mutex lock;
    static std::set<uint16_t> given;
    std::lock_guard<std::mutex> hold(lock);
    return given.insert(port).second;
}

} // namespace

// TCP and UDP ports are two spaces: a port that no TCP socket holds may be another test's UDP
// socket (and a qix given it for "listen" binds both), so the port returned is free in both. It
// comes from below the system's ephemeral range: a port of that range let go is soon taken again
// by some program's outgoing connection on a busy machine, before the test's program binds it.
uint16_t free_port(int type)
{
    int other = type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM;
    for (int attempt = 0; attempt < 256; attempt++) {
        uint16_t port = candidate();
        int fd = bound(type, port);
        if (fd < 0)
            continue;
        int twin = bound(other, port);
        close(fd);
        if (twin >= 0) {
            close(twin);
            if (first_time(port))
                return port;
        }
    }
    return 0;
}

uint16_t free_port6(int type)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    for (int attempt = 0; attempt < 256; attempt++) {
        int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        a.sin6_port = htons(candidate());
        int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int err = errno;
        close(fd);
        if (rc == 0 && first_time(ntohs(a.sin6_port)))
            return ntohs(a.sin6_port);
        if (rc == 0)
            continue;
        if (err != EADDRINUSE)
            return 0; // no IPv6 here
    }
    return 0;
}

std::string read_file(const std::string &path)
{
    char *data = nullptr;
    long n = qix_file_read(path.c_str(), &data);
    std::string s = n >= 0 ? std::string(data, (size_t)n) : "";
    free(data);
    return s;
}

std::string source_path(const char *rel) { return std::string(QIX_SOURCE_DIR) + "/" + rel; }

std::string vector_path(const char *name)
{
    return std::string(QIX_SOURCE_DIR) + "/client/tests/vectors/" + name;
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qix-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

FakeClock::FakeClock(int64_t mono_ms, int64_t unix_ms)
    : mono_(mono_ms), boot_(mono_ms), unix_(unix_ms), src_{read_mono, read_boot, read_unix, this}
{
    qix_clock_set(&src_);
}

FakeClock::~FakeClock() { qix_clock_set(nullptr); }

int64_t FakeClock::read_mono(void *arg) { return static_cast<FakeClock *>(arg)->mono_.load(); }
int64_t FakeClock::read_boot(void *arg) { return static_cast<FakeClock *>(arg)->boot_.load(); }
int64_t FakeClock::read_unix(void *arg) { return static_cast<FakeClock *>(arg)->unix_.load(); }

bool can_use_netns()
{
    if (geteuid() != 0)
        return false;
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0)
        return false;
    // A namespace we make and remove at once proves the capability.
    char name[64];
    snprintf(name, sizeof name, "qix-probe-%d", (int)getpid());
    std::string add = std::string("ip netns add ") + name + " 2>/dev/null";
    if (std::system(add.c_str()) != 0)
        return false;
    std::string del = std::string("ip netns del ") + name + " 2>/dev/null";
    (void)std::system(del.c_str());
    return true;
}

bool enter_netns(const std::string &name)
{
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

std::string build_path(const char *rel)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = 0;
    std::string dir(exe);
    return dir.substr(0, dir.rfind('/')) + "/../../" + rel;
}

} // namespace qixtest
