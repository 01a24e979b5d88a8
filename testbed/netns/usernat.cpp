// tb_usernat: a user-space UDP NAT on a TUN device, for the kinds of NAT that nftables cannot
// express (full-cone filtering, address-dependent filtering, sequential port allocation), and a
// path impairment (loss, duplication, reordering, delay, a bottleneck) that the testbed's kernel
// lacks.
//
// The NAT box routes what arrives from its inside into the TUN device and the public address
// to it; this program rewrites the IPv4 UDP packets it reads and writes them back:
//   outbound (source inside): the source becomes public:port of the flow's mapping;
//   inbound  (destination public): allowed by the filter, the destination becomes the inside
//   address and port of the mapping of that public port.
// Every other packet is dropped. Mappings live as long as the program.
//
// Usage: tb_usernat --tun NAME --public A.B.C.D [--mapping eim|adm|apdm]
//          [--filter eif|adf|apdf] [--alloc preserve|seq|random] [--loss PCT] [--dup PCT]
//          [--reorder PCT] [--delay MS] [--rate MBIT] [--queue-ms MS] [--tun-in NAME]
// Percentages are of packets, in each direction; delay is added in each direction, and a
// reordered packet waits a few milliseconds more than the others.
//
// The bottleneck (--rate): each direction is a link of that many Mbit/s (a token bucket without
// burst: a packet leaves once the link has carried the one before it) behind a drop-tail queue
// that holds --queue-ms of the link's time (default 100 ms; about one bandwidth-delay product is
// what a router gives). A packet that finds the queue full is dropped, as a router drops it.
// Loss is drawn before the queue (a packet lost on the way does not take the link's time); the
// delay is added after the link. On SIGTERM or SIGINT the program prints its counts per
// direction on standard error: packets passed, lost at random, dropped by the full queue.
//
// --tun-in: inbound packets (to the public address) come in on a second TUN device, routed there
// by the box, and a second thread serves it; each direction then has a core of its own.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <queue>
#include <random>
#include <set>
#include <sys/ioctl.h>
#include <thread>
#include <time.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

enum { MAP_EIM, MAP_ADM, MAP_APDM };
enum { FILTER_EIF, FILTER_ADF, FILTER_APDF };
enum { ALLOC_PRESERVE, ALLOC_SEQ, ALLOC_RANDOM };

constexpr uint16_t SEQ_FIRST_PORT = 20000;
constexpr uint16_t PORT_MIN = 1024;
constexpr int REORDER_EXTRA_MS = 7;
constexpr size_t PKT_MAX = 65536;

struct Options {
    const char *tun = nullptr;
    const char *tun_in = nullptr; // a second device for inbound packets, or none
    uint32_t pub = 0; // network order
    int mapping = MAP_EIM, filter = FILTER_APDF, alloc = ALLOC_PRESERVE;
    double loss = 0, dup = 0, reorder = 0;
    int delay_ms = 0;
    double rate_mbit = 0; // 0: no bottleneck
    double queue_ms = 100;
};

enum { DIR_OUT, DIR_IN };

// One direction of the bottleneck, and what happened to its packets.
struct Link {
    int64_t free_ns = 0; // when the link has carried every packet queued so far
    uint64_t passed = 0, lost = 0, queue_drops = 0;
};

struct Endpoint {
    uint32_t addr; // network order
    uint16_t port; // host order
    bool operator<(const Endpoint &o) const { return std::tie(addr, port) < std::tie(o.addr, o.port); }
};

struct Mapping {
    Endpoint inside;
    uint16_t ext;
    std::set<Endpoint> contacted;
};

struct Delayed {
    int64_t due; // ns
    uint64_t seq;
    std::vector<uint8_t> pkt;
    bool operator>(const Delayed &o) const { return std::tie(due, seq) > std::tie(o.due, o.seq); }
};

Options opt;
std::map<std::tuple<Endpoint, Endpoint>, uint16_t> by_flow; // (inside, key dest) -> ext port
std::map<uint16_t, Mapping> by_ext;
uint16_t next_seq = SEQ_FIRST_PORT;
std::mt19937_64 rng(0x5eed); // port allocation, under nat_mu
std::mutex nat_mu;           // the mappings, shared by the two devices' threads
std::atomic<int> stopping;

// One TUN device's thread: what it reads, it translates, impairs and writes back to the same
// device. With --tun-in, inbound packets come in on a device of their own, served by a thread of
// its own, so that each direction of a fast path has a core.
struct Worker {
    int fd = -1;
    std::mt19937_64 rng;
    std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>> held;
    uint64_t held_seq = 0;
    std::vector<std::vector<uint8_t>> spare; // buffers of packets sent, for reuse
    Link links[2];
};

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool chance(Worker &w, double pct) { return pct > 0 && std::uniform_real_distribution<double>(0, 100)(w.rng) < pct; }

uint16_t load16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void store16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }

uint32_t sum_bytes(const uint8_t *p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += load16(p + i);
    if (n & 1)
        sum += (uint32_t)p[n - 1] << 8;
    return sum;
}

uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

// Recomputes the IPv4 header and UDP checksums of a packet whose addresses or ports changed.
void checksums(uint8_t *ip, size_t ihl, size_t len)
{
    store16(ip + 10, 0);
    store16(ip + 10, fold(sum_bytes(ip, ihl, 0)));
    uint8_t *udp = ip + ihl;
    size_t ulen = len - ihl;
    store16(udp + 6, 0);
    uint32_t s = sum_bytes(ip + 12, 8, 0) + 17 + (uint32_t)ulen;
    uint16_t c = fold(sum_bytes(udp, ulen, s));
    store16(udp + 6, c ? c : 0xFFFF);
}

bool port_free(uint16_t p) { return p >= PORT_MIN && !by_ext.count(p); }

uint16_t allocate(uint16_t wanted)
{
    if (opt.alloc == ALLOC_PRESERVE) {
        for (uint32_t i = 0; i < 65536; i++) {
            uint16_t p = (uint16_t)(wanted + i);
            if (port_free(p))
                return p;
        }
        return 0;
    }
    if (opt.alloc == ALLOC_SEQ) {
        for (uint32_t i = 0; i < 65536; i++, next_seq++)
            if (port_free(next_seq))
                return next_seq++;
        return 0;
    }
    for (int i = 0; i < 100000; i++) {
        uint16_t p = (uint16_t)std::uniform_int_distribution<int>(PORT_MIN, 65535)(rng);
        if (port_free(p))
            return p;
    }
    return 0;
}

// Rewrites an outbound packet; false to drop it.
bool outbound(uint8_t *ip, size_t ihl, size_t len)
{
    uint8_t *udp = ip + ihl;
    Endpoint in{}, dst{};
    memcpy(&in.addr, ip + 12, 4);
    in.port = load16(udp);
    memcpy(&dst.addr, ip + 16, 4);
    dst.port = load16(udp + 2);
    Endpoint key = opt.mapping == MAP_EIM ? Endpoint{0, 0}
                 : opt.mapping == MAP_ADM ? Endpoint{dst.addr, 0}
                                          : dst;
    auto it = by_flow.find({in, key});
    uint16_t ext;
    if (it != by_flow.end()) {
        ext = it->second;
    } else {
        ext = allocate(in.port);
        if (!ext)
            return false;
        by_flow[{in, key}] = ext;
        by_ext[ext] = Mapping{in, ext, {}};
    }
    by_ext[ext].contacted.insert(dst);
    memcpy(ip + 12, &opt.pub, 4);
    store16(udp, ext);
    checksums(ip, ihl, len);
    return true;
}

bool inbound(uint8_t *ip, size_t ihl, size_t len)
{
    uint8_t *udp = ip + ihl;
    Endpoint from{};
    memcpy(&from.addr, ip + 12, 4);
    from.port = load16(udp);
    auto it = by_ext.find(load16(udp + 2));
    if (it == by_ext.end())
        return false;
    const Mapping &m = it->second;
    if (opt.filter == FILTER_APDF && !m.contacted.count(from))
        return false;
    if (opt.filter == FILTER_ADF) {
        auto c = m.contacted.lower_bound(Endpoint{from.addr, 0});
        if (c == m.contacted.end() || c->addr != from.addr)
            return false;
    }
    memcpy(ip + 16, &m.inside.addr, 4);
    store16(udp + 2, m.inside.port);
    checksums(ip, ihl, len);
    return true;
}

// The packet as translated (its direction in *dir), or false to drop it.
bool translate(uint8_t *ip, size_t len, int *dir)
{
    if (len < 20 || (ip[0] >> 4) != 4 || ip[9] != 17)
        return false;
    size_t ihl = (size_t)(ip[0] & 15) * 4;
    if (ihl < 20 || len < ihl + 8 || load16(ip + 2) != len || (load16(ip + 6) & 0x3FFF) != 0)
        return false; // no fragments
    if (memcmp(ip + 16, &opt.pub, 4) == 0) {
        *dir = DIR_IN;
        return inbound(ip, ihl, len);
    }
    *dir = DIR_OUT;
    return outbound(ip, ihl, len);
}

void emit(int fd, const uint8_t *pkt, size_t len)
{
    if (write(fd, pkt, len) < 0 && errno != EAGAIN && errno != EINVAL)
        perror("tb_usernat: write");
}

// When a packet of len bytes that arrives now has crossed the bottleneck of direction dir, or -1
// when the queue before it is full.
int64_t cross(Link &l, int64_t now, size_t len)
{
    if (opt.rate_mbit <= 0)
        return now;
    int64_t start = l.free_ns > now ? l.free_ns : now;
    if ((double)(start - now) > opt.queue_ms * 1e6)
        return -1;
    l.free_ns = start + (int64_t)((double)len * 8e3 / opt.rate_mbit); // ns at MBIT Mbit/s
    return l.free_ns;
}

void pass(Worker &w, const uint8_t *pkt, size_t len, int dir)
{
    Link &l = w.links[dir];
    if (chance(w, opt.loss)) {
        l.lost++;
        return;
    }
    int copies = chance(w, opt.dup) ? 2 : 1;
    for (int i = 0; i < copies; i++) {
        int64_t now = now_ns(), out = cross(l, now, len);
        if (out < 0) {
            l.queue_drops++;
            continue;
        }
        l.passed++;
        int64_t due = out + ((int64_t)opt.delay_ms + (chance(w, opt.reorder) ? REORDER_EXTRA_MS : 0)) * 1000000;
        if (due <= now) {
            emit(w.fd, pkt, len);
            continue;
        }
        std::vector<uint8_t> copy;
        if (!w.spare.empty()) {
            copy = std::move(w.spare.back());
            w.spare.pop_back();
        }
        copy.assign(pkt, pkt + len);
        w.held.push(Delayed{due, w.held_seq++, std::move(copy)});
    }
}

void serve(Worker &w)
{
    std::vector<uint8_t> buf(PKT_MAX);
    while (!stopping.load()) {
        int64_t wait = w.held.empty() ? 1000000000 : w.held.top().due - now_ns();
        pollfd p = {w.fd, POLLIN, 0};
        if (wait > 0) {
            if (wait > 1000000000)
                wait = 1000000000;
            timespec ts = {(time_t)(wait / 1000000000), (long)(wait % 1000000000)};
            ppoll(&p, 1, &ts, nullptr);
        }
        for (int i = 0; i < 256; i++) {
            ssize_t n = read(w.fd, buf.data(), buf.size());
            if (n <= 0)
                break;
            int dir = DIR_OUT;
            bool keep;
            {
                std::lock_guard<std::mutex> lk(nat_mu);
                keep = translate(buf.data(), (size_t)n, &dir);
            }
            if (keep)
                pass(w, buf.data(), (size_t)n, dir);
        }
        int64_t now = now_ns();
        while (!w.held.empty() && w.held.top().due <= now) {
            auto &pkt = const_cast<std::vector<uint8_t> &>(w.held.top().pkt); // popped next
            emit(w.fd, pkt.data(), pkt.size());
            if (w.spare.size() < 4096)
                w.spare.push_back(std::move(pkt));
            w.held.pop();
        }
    }
}

int open_tun(const char *name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int choice(const char *v, const char *const *names, int n)
{
    for (int i = 0; i < n; i++)
        if (strcmp(v, names[i]) == 0)
            return i;
    fprintf(stderr, "tb_usernat: unknown value %s\n", v);
    exit(2);
}

void parse(int argc, char **argv)
{
    static const char *const maps[] = {"eim", "adm", "apdm"}, *const filters[] = {"eif", "adf", "apdf"},
                              *const allocs[] = {"preserve", "seq", "random"};
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *k = argv[i], *v = argv[i + 1];
        if (!strcmp(k, "--tun"))
            opt.tun = v;
        else if (!strcmp(k, "--tun-in"))
            opt.tun_in = v;
        else if (!strcmp(k, "--public"))
            inet_pton(AF_INET, v, &opt.pub);
        else if (!strcmp(k, "--mapping"))
            opt.mapping = choice(v, maps, 3);
        else if (!strcmp(k, "--filter"))
            opt.filter = choice(v, filters, 3);
        else if (!strcmp(k, "--alloc"))
            opt.alloc = choice(v, allocs, 3);
        else if (!strcmp(k, "--loss"))
            opt.loss = atof(v);
        else if (!strcmp(k, "--dup"))
            opt.dup = atof(v);
        else if (!strcmp(k, "--reorder"))
            opt.reorder = atof(v);
        else if (!strcmp(k, "--delay"))
            opt.delay_ms = atoi(v);
        else if (!strcmp(k, "--rate"))
            opt.rate_mbit = atof(v);
        else if (!strcmp(k, "--queue-ms"))
            opt.queue_ms = atof(v);
        else {
            fprintf(stderr, "tb_usernat: unknown option %s\n", k);
            exit(2);
        }
    }
    if (opt.rate_mbit < 0 || opt.queue_ms < 0) {
        fprintf(stderr, "tb_usernat: --rate and --queue-ms cannot be negative\n");
        exit(2);
    }
    if (!opt.tun || !opt.pub) {
        fprintf(stderr, "usage: tb_usernat --tun NAME --public A.B.C.D [options]\n");
        exit(2);
    }
}

void on_signal(int) { stopping.store(1); }

} // namespace

int main(int argc, char **argv)
{
    parse(argc, argv);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    Worker w[2];
    int nw = opt.tun_in ? 2 : 1;
    for (int i = 0; i < nw; i++) {
        w[i].fd = open_tun(i ? opt.tun_in : opt.tun);
        if (w[i].fd < 0) {
            perror("tb_usernat: tun");
            return 1;
        }
        w[i].rng.seed(0x5eed + (uint64_t)i);
    }
    std::thread in;
    if (nw == 2)
        in = std::thread([&w] { serve(w[1]); });
    serve(w[0]);
    if (in.joinable())
        in.join();
    for (int d = 0; d < 2; d++) {
        Link sum;
        for (int i = 0; i < nw; i++) {
            sum.passed += w[i].links[d].passed;
            sum.lost += w[i].links[d].lost;
            sum.queue_drops += w[i].links[d].queue_drops;
        }
        fprintf(stderr, "tb_usernat: %s passed=%llu lost=%llu queue_drops=%llu\n", d == DIR_OUT ? "out" : "in",
                (unsigned long long)sum.passed, (unsigned long long)sum.lost,
                (unsigned long long)sum.queue_drops);
    }
    for (int i = 0; i < nw; i++)
        close(w[i].fd);
    return 0;
}
