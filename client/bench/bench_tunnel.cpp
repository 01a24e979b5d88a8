// Throughput of TCP forwarded through a direct call over loopback: two nodes, each on its own
// loop and thread, joined by a direct connection with a pre-shared key. Applications stand at
// both ends on threads of their own, as they would beside a real node: writers push as fast as
// they may into N local connections handed to qix_call_open, and the device's side forwards them
// to a loopback sink that counts and discards. One line per run:
//   tunnel mode=direct conns=N seconds=S mbytes=M mbps=R cpu_pct=C node_cpu_pct=D
// (M in 10^6 bytes, R in 10^6 bits per second, C the process's CPU time over wall time, D the
// same for the threads of the two nodes alone: every thread but the applications', which are
// named "app-...").
// A count of 0 measures the idle call instead: both nodes up, no connection, and the line adds
// the process's resident memory (rss_kib, both nodes and the bench together).
// Usage: bench_tunnel [seconds per run, default 10] [connection counts, default 1 8]
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "node/call/call.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tunnel/policy.h"

namespace {

constexpr size_t IO_BYTES = 262144;
constexpr int64_t SETTLE_MS = 1000; // the transport's rate settles before counting starts

int64_t now_ms() { return qix_mono_ms(); }

int listen_tcp(uint16_t *port, int blocking = 0)
{
    int fd = qix_socket(AF_INET, SOCK_STREAM, 0, blocking);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// ---- the device: listener and sink ----------------------------------------------------------

struct Device {
    qix_loop *loop = nullptr;
    qix_node node{};
    qix_identity id{};
    qix_policy policy{};
    qix_direct *listener = nullptr;
    uint16_t direct_port = 0, sink_port = 0;
    int sink_fd = -1;
    std::atomic<uint64_t> received{0};
    std::atomic<int> stop{0};
    std::mutex conns_mu; // the sink thread adds, the main thread shuts down
    std::vector<int> conns;
};

// Accepts the forwarded connections and reads each on a thread of its own until it ends.
void sink_run(Device *d, int count)
{
    std::vector<std::thread> readers;
    for (int i = 0; i < count && !d->stop; i++) {
        int c = accept4(d->sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            break;
        {
            std::lock_guard<std::mutex> lock(d->conns_mu);
            d->conns.push_back(c);
        }
        readers.emplace_back([d, c] {
            pthread_setname_np(pthread_self(), "app-sink");
            static thread_local uint8_t buf[IO_BYTES];
            ssize_t n;
            while ((n = read(c, buf, sizeof buf)) > 0)
                d->received += (uint64_t)n;
        });
    }
    for (auto &t : readers)
        t.join();
}

void device_run(Device *d, uint8_t key[32], std::atomic<int> *ready)
{
    d->loop = qix_loop_new();
    qix_node_cfg cfg = {};
    cfg.no_platform = 1;
    qix_identity_generate(&d->id);
    if (qix_node_init(&d->node, d->loop, &cfg, &d->id, nullptr, nullptr) != 0) {
        *ready = -1;
        return;
    }
    qix_calls_attach(&d->node);
    qix_policy_add(&d->policy, "127.0.0.1");
    d->listener = qix_direct_listen(&d->node, "127.0.0.1:0", key, &d->policy);
    d->sink_fd = listen_tcp(&d->sink_port, 1);
    if (!d->listener || d->sink_fd < 0) {
        *ready = -1;
        return;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(d->listener->fd, reinterpret_cast<sockaddr *>(&ss), &len);
    d->direct_port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    *ready = 1;
    while (!d->stop)
        qix_loop_once(d->loop, 200); // a wake-up of its own only to see the end
    qix_direct_close(d->listener);
    for (int i = 0; i < 10; i++)
        qix_loop_once(d->loop, 1);
    qix_node_stop(&d->node); // the sink's socket is the main thread's to close, after the sink
    qix_loop_free(d->loop);
}

// ---- the caller: writers --------------------------------------------------------------------

// Writes into one connection until it fails (the run's end shuts it down).
void writer_run(int fd)
{
    pthread_setname_np(pthread_self(), "app-writer");
    static thread_local uint8_t buf[IO_BYTES];
    while (write(fd, buf, sizeof buf) > 0)
        ;
}

double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of this process's threads that are not the applications' (not named "app-...").
double node_cpu_seconds()
{
    double ticks = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], buf[512];
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char *open = strchr(buf, '('), *close = strrchr(buf, ')');
        if (!open || !close || strncmp(open + 1, "app-", 4) == 0)
            continue;
        unsigned long utime = 0, stime = 0; // fields 14 and 15; the text after ')' starts at 3
        if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            ticks += (double)(utime + stime);
    }
    closedir(dir);
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

long rss_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    if (f)
        fclose(f);
    return kib;
}

int run(int conns, int seconds)
{
    uint8_t key[32];
    qix_random(key, sizeof key);
    Device dev;
    std::atomic<int> ready{0};
    std::thread th(device_run, &dev, key, &ready);
    while (!ready)
        qix_sleep_ms(1);
    if (ready < 0) {
        fprintf(stderr, "bench_tunnel: the device side did not start\n");
        dev.stop = 1;
        th.join();
        return 1;
    }
    qix_loop *loop = qix_loop_new();
    qix_node node;
    qix_identity id;
    qix_identity_generate(&id);
    qix_node_cfg cfg = {};
    cfg.no_platform = 1;
    if (qix_node_init(&node, loop, &cfg, &id, nullptr, nullptr) != 0)
        return 1;
    qix_calls_attach(&node);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dev.direct_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    qix_call *call = qix_direct_connect(&node, reinterpret_cast<sockaddr *>(&to), key);
    int64_t deadline = now_ms() + 10000;
    while (call && !qix_call_ready(call) && now_ms() < deadline)
        qix_loop_once(loop, 10);
    if (!call || !qix_call_ready(call)) {
        fprintf(stderr, "bench_tunnel: the call did not come up\n");
        dev.stop = 1;
        th.join();
        return 1;
    }
    uint16_t lport;
    int lfd = listen_tcp(&lport);
    std::vector<int> clients;
    std::vector<std::thread> writers;
    std::thread sink(sink_run, &dev, conns);
    for (int i = 0; i < conns; i++) {
        int c = qix_socket(AF_INET, SOCK_STREAM, 0, 1);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(lport);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int s;
        while ((s = accept(lfd, nullptr, nullptr)) < 0)
            ;
        if (qix_call_open(call, s, 0, "127.0.0.1", dev.sink_port) < 0) {
            fprintf(stderr, "bench_tunnel: open failed\n");
            exit(1); // threads are running: no orderly way back
        }
        clients.push_back(c);
        writers.emplace_back(writer_run, c);
    }
    int64_t settle = now_ms() + SETTLE_MS;
    while (now_ms() < settle)
        qix_loop_once(loop, 10);
    uint64_t start_bytes = dev.received;
    double start_cpu = cpu_seconds(), start_node_cpu = node_cpu_seconds();
    int64_t start = now_ms(), end = start + (int64_t)seconds * 1000;
    while (now_ms() < end) // idle: wake-ups of the nodes' own only, for the most part
        qix_loop_once(loop, conns ? 10 : 1000);
    double secs = (double)(now_ms() - start) / 1000.0;
    double cpu = cpu_seconds() - start_cpu, node_cpu = node_cpu_seconds() - start_node_cpu;
    uint64_t bytes = dev.received - start_bytes;
    printf("tunnel mode=direct conns=%d seconds=%.1f mbytes=%.1f mbps=%.1f cpu_pct=%.1f node_cpu_pct=%.1f", conns,
           secs, (double)bytes / 1e6, (double)bytes * 8 / 1e6 / secs, cpu / secs * 100, node_cpu / secs * 100);
    if (conns == 0)
        printf(" rss_kib=%ld", rss_kib());
    printf("\n");
    fflush(stdout);
    if (getenv("QIX_BENCH_DUMP"))
        qix_node_dump(&node);
    for (int c : clients)
        shutdown(c, SHUT_RDWR);
    for (auto &t : writers)
        t.join();
    for (int c : clients)
        close(c);
    qix_call_end(call, "closed");
    for (int i = 0; i < 10; i++)
        qix_loop_once(loop, 1);
    close(lfd);
    qix_node_stop(&node);
    qix_loop_free(loop);
    dev.stop = 1;
    th.join();
    shutdown(dev.sink_fd, SHUT_RDWR); // an accept still waiting for a connection returns
    {
        std::lock_guard<std::mutex> lock(dev.conns_mu);
        for (int c : dev.conns)
            shutdown(c, SHUT_RDWR); // the readers see their end
    }
    sink.join();
    for (int c : dev.conns)
        close(c);
    close(dev.sink_fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qix_sys_init();
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    if (seconds < 1)
        seconds = 10;
    std::vector<int> counts;
    for (int i = 2; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = {1, 8};
    for (int n : counts)
        if (n < 0 || run(n, seconds) != 0)
            return 1;
    return 0;
}
