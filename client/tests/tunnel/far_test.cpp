// The far side: the reply code for every way a target can fail, seen by a local SOCKS5 client
// through a -D opener; reverse-forward targets on the caller; the connect timer; -D clients
// greeting out of accept order; the opener's deadlines.
#include "tunfix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <string>

#include "platform/resolve.h"
#include "testutil.h"

namespace qixtest {
namespace far_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Names the fake resolver knows: each maps to numeric addresses.
std::map<std::string, std::vector<std::string>> g_names;

int fake_lookup(const char *host, const char *service, const addrinfo *hints, addrinfo **res, void *)
{
    auto it = g_names.find(host);
    if (it == g_names.end())
        return EAI_NONAME;
    addrinfo *head = nullptr, **tail = &head;
    for (const std::string &ip : it->second) {
        addrinfo h = *hints;
        h.ai_flags |= AI_NUMERICHOST;
        addrinfo *one = nullptr;
        if (getaddrinfo(ip.c_str(), service, &h, &one) != 0)
            continue;
        *tail = one;
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    *res = head;
    return head ? 0 : EAI_NONAME;
}

void fake_release(addrinfo *res, void *) { freeaddrinfo(res); }

const qix_resolve_fn fake_resolver = {fake_lookup, fake_release, nullptr};

Bytes request_v4(const char *ip, uint16_t port, uint8_t cmd = 1)
{
    Bytes r = {5, cmd, 0, 1, 0, 0, 0, 0, (uint8_t)(port >> 8), (uint8_t)port};
    inet_pton(AF_INET, ip, r.data() + 4);
    return r;
}

Bytes request_v6(const char *ip, uint16_t port)
{
    Bytes r = {5, 1, 0, 4};
    r.resize(4 + 16);
    inet_pton(AF_INET6, ip, r.data() + 4);
    r.push_back((uint8_t)(port >> 8));
    r.push_back((uint8_t)port);
    return r;
}

Bytes request_name(const std::string &name, uint16_t port)
{
    Bytes r = {5, 1, 0, 3, (uint8_t)name.size()};
    r.insert(r.end(), name.begin(), name.end());
    r.push_back((uint8_t)(port >> 8));
    r.push_back((uint8_t)port);
    return r;
}

Bytes cat_bytes(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct FarTest : TunnelFixture {
    std::unique_ptr<TcpServer> echo;

    void SetUp() override
    {
        TunnelFixture::SetUp();
        qix_resolve_set_fn(&fake_resolver);
        echo = std::make_unique<TcpServer>(loop, [this](int fd) { return std::make_unique<StreamEnd>(loop, fd, true); });
    }
    void TearDown() override
    {
        echo.reset();
        TunnelFixture::TearDown();
        qix_resolve_set_fn(nullptr);
        qix_guard_reset();
        g_names.clear();
    }

    // Reads until want bytes came or the connection ended; the bytes read.
    Bytes read_some(int fd, size_t want, bool *ended = nullptr)
    {
        Bytes got;
        bool end = false;
        run_until([&] {
            uint8_t buf[256];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r > 0)
                got.insert(got.end(), buf, buf + r);
            else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                end = true;
            return end || got.size() >= want;
        });
        if (ended)
            *ended = end;
        return got;
    }

    // A -D client: greeting, then the request; returns the CONNECT reply's REP, or -1.
    int socks_connect(int *client_out, const Bytes &request)
    {
        int c;
        int a = local_pair(&c);
        if (a < 0 || qix_tunnel_open(pipe->caller.tun, a, 1, nullptr, 0) < 0)
            return -1;
        *client_out = c;
        const uint8_t greeting[3] = {5, 1, 0};
        send(c, greeting, sizeof greeting, 0);
        Bytes m = read_some(c, 2);
        if (m != Bytes{5, 0})
            return -1;
        send(c, request.data(), request.size(), 0);
        Bytes reply = read_some(c, 10);
        if (reply.size() < 10 || reply[0] != 5)
            return -1;
        return reply[1];
    }
};

TEST_F(FarTest, ReplyCodes)
{
    uint16_t closed_port;
    int tmp = tcp_listen_loopback(&closed_port);
    ASSERT_GE(tmp, 0);
    close(tmp); // nothing listens there now

    uint16_t ctl_port;
    int ctl = tcp_listen_loopback(&ctl_port);
    ASSERT_GE(ctl, 0);
    sockaddr_in ctl_addr{};
    ctl_addr.sin_family = AF_INET;
    ctl_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ctl_addr.sin_port = htons(ctl_port);
    qix_guard_control(reinterpret_cast<sockaddr *>(&ctl_addr));

    g_names["ok.test"] = {"127.0.0.1"};
    g_names["mixed.test"] = {"127.0.0.1", "10.0.0.1"};
    g_names["ctl.test"] = {"127.0.0.1"};
    g_names["hooked.test"] = {"127.0.0.1"};
    pipe->callee.target_ok = [](const char *host, uint16_t) { return strcmp(host, "hooked.test") != 0; };

    uint16_t ep = echo->port;
    struct Case {
        const char *what;
        Bytes request;
        int rep;
    } cases[] = {
        {"address allowed", request_v4("127.0.0.1", ep), QIX_SOCKS_OK},
        {"name allowed", request_name("ok.test", ep), QIX_SOCKS_OK},
        {"address outside the policy", request_v4("127.0.0.2", ep), QIX_SOCKS_NOT_ALLOWED},
        {"IPv6 outside the policy", request_v6("::1", ep), QIX_SOCKS_NOT_ALLOWED},
        {"one of the names' addresses refused", request_name("mixed.test", ep), QIX_SOCKS_NOT_ALLOWED},
        {"the call's hook refuses", request_name("hooked.test", ep), QIX_SOCKS_NOT_ALLOWED},
        {"control interface by address", request_v4("127.0.0.1", ctl_port), QIX_SOCKS_NOT_ALLOWED},
        {"control interface by name", request_name("ctl.test", ctl_port), QIX_SOCKS_NOT_ALLOWED},
        {"control interface as 0.0.0.0", request_v4("0.0.0.0", ctl_port), QIX_SOCKS_NOT_ALLOWED},
        {"connection refused", request_v4("127.0.0.1", closed_port), QIX_SOCKS_REFUSED},
        {"name unknown", request_name("missing.test", ep), QIX_SOCKS_HOST_UNREACH},
        {"empty name", request_name("", ep), QIX_SOCKS_HOST_UNREACH},
        {"BIND", request_v4("127.0.0.1", ep, 2), QIX_SOCKS_BAD_COMMAND},
        {"UDP ASSOCIATE", request_v4("127.0.0.1", ep, 3), QIX_SOCKS_BAD_COMMAND},
        {"address type 9", {5, 1, 0, 9, 0, 0, 0, 0, 0, 0}, QIX_SOCKS_BAD_ATYP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int client = -1;
        size_t done_before = pipe->caller.done.size();
        EXPECT_EQ(socks_connect(&client, c.request), c.rep);
        if (client < 0)
            continue;
        if (c.rep == QIX_SOCKS_OK) {
            send(client, "ping", 4, 0);
            EXPECT_EQ(read_some(client, 4), (Bytes{'p', 'i', 'n', 'g'}));
        } else {
            bool ended = false;
            read_some(client, 1, &ended);
            EXPECT_TRUE(ended) << "the far side's end of stream follows a failure reply";
        }
        close(client);
        ASSERT_TRUE(run_until([&] { return pipe->caller.done.size() == done_before + 1; }));
        const std::string &reason = pipe->caller.done.back().reason;
        if (c.rep == QIX_SOCKS_NOT_ALLOWED)
            EXPECT_EQ(reason, "target_refused");
        else
            EXPECT_NE(reason, "target_refused");
    }
    ASSERT_TRUE(run_until([&] { return qix_tunnel_count(pipe->callee.tun) == 0; }));
    close(ctl);
}

TEST_F(FarTest, LocalClientGreetings)
{
    struct Case {
        Bytes greeting;
        Bytes want; // what the client reads before the end
    } cases[] = {
        {{5, 1, 2}, {5, 0xff}}, // only user/password
        {{5, 0}, {5, 0xff}},    // no methods
        {{4, 1, 0}, {}},        // not SOCKS5: dropped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.greeting));
        int client;
        int a = local_pair(&client);
        ASSERT_GE(a, 0);
        int id = qix_tunnel_open(pipe->caller.tun, a, 1, nullptr, 0);
        ASSERT_GT(id, 0);
        send(client, c.greeting.data(), c.greeting.size(), 0);
        bool ended = false;
        EXPECT_EQ(read_some(client, 16, &ended), c.want);
        EXPECT_TRUE(ended);
        EXPECT_EQ(caller_sub((uint32_t)id), nullptr);
        close(client);
    }
    EXPECT_EQ(pipe->caller.data_units, 0u) << "nothing reached the far side";
}

// The far side's own greeting check, reached by a -L opener with a crafted first unit.
TEST_F(FarTest, FarSideRefusesGreetingWithoutNoAuth)
{
    pipe->set_hold(true);
    uint8_t unit[] = {1, 0, 0, 0, 5, 1, 2};
    qix_tunnel_input_data(pipe->callee.tun, unit, sizeof unit);
    EXPECT_EQ(qix_tunnel_count(pipe->callee.tun), 0);
    ASSERT_EQ(pipe->callee.out.size(), 2u);
    EXPECT_EQ(pipe->callee.out[0].bytes, (Bytes{1, 0, 0, 0, 5, 0xff}));
    EXPECT_EQ(pipe->callee.out[1].bytes, (Bytes{1, 0, 0, 0})) << "then FIN";
}

// A failure reply the transport refuses is not followed by a clean end (which the opener
// would take for an empty answer): the sub-connection is reset instead.
TEST_F(FarTest, RefusedFailureReplyResets)
{
    pipe->set_hold(true);
    struct Case {
        const char *what;
        Bytes payload;
        size_t refused_len; // the reply unit, id included
    } cases[] = {
        {"greeting without method 0", {5, 1, 2}, 4 + 2},
        {"target outside the policy", cat_bytes({{5, 1, 0}, request_v4("127.0.0.2", 80)}), 4 + 10},
    };
    uint32_t id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pipe->callee.refuse_data_len = c.refused_len;
        Bytes unit = {(uint8_t)id, 0, 0, 0};
        unit.insert(unit.end(), c.payload.begin(), c.payload.end());
        size_t before = pipe->callee.out.size();
        qix_tunnel_input_data(pipe->callee.tun, unit.data(), unit.size());
        EXPECT_EQ(qix_tunnel_count(pipe->callee.tun), 0);
        ASSERT_GT(pipe->callee.out.size(), before);
        const TunPipe::Unit &last = pipe->callee.out.back();
        EXPECT_TRUE(last.ctrl);
        EXPECT_EQ(last.bytes, (Bytes{QIX_TUN_CTRL_CLOSE, 5, 0, (uint8_t)id, 0, 0, 0, QIX_TUN_CLOSE_LOCAL}));
        for (size_t i = before; i < pipe->callee.out.size(); i++)
            EXPECT_FALSE(!pipe->callee.out[i].ctrl && pipe->callee.out[i].bytes.size() == 4) << "no FIN";
        id += 2;
    }
}

TEST_F(FarTest, ReverseTargetsOnTheCaller)
{
    auto callee_open = [&](const char *host, uint16_t port, int *client) {
        int a = local_pair(client);
        return a < 0 ? -1 : qix_tunnel_open(pipe->callee.tun, a, 0, host, port);
    };
    // Without a registered reverse forward the caller refuses every peer-opened id.
    int c0;
    ASSERT_GT(callee_open("127.0.0.1", echo->port, &c0), 0);
    ASSERT_TRUE(run_until([&] { return pipe->callee.done.size() == 1; }));
    EXPECT_EQ(pipe->callee.done[0].reason, "target_failed");
    close(c0);

    // Addresses compare as addresses: the mapped form names the same target.
    ASSERT_EQ(qix_tunnel_rev_add(pipe->caller.tun, 7, "::ffff:127.0.0.1", echo->port), 0);
    int c1;
    int id = callee_open("127.0.0.1", echo->port, &c1);
    ASSERT_GT(id, 0);
    ASSERT_EQ(id % 2, 0) << "the callee numbers its own ids even";
    StreamEnd client(loop, c1, false, 81, 100000, 81, true);
    ASSERT_TRUE(run_until([&] { return client.eof || client.failed; }));
    EXPECT_EQ(client.received, 100000u);
    EXPECT_FALSE(client.mismatch);

    // Another port is not the registered target, and the caller has no policy to fall back on.
    int c2;
    ASSERT_GT(callee_open("127.0.0.1", (uint16_t)(echo->port + 1), &c2), 0);
    ASSERT_TRUE(run_until([&] { return pipe->callee.done.size() == 3; }));
    EXPECT_EQ(pipe->callee.done[2].reason, "target_refused");
    close(c2);
    EXPECT_TRUE(pipe->caller.done.empty()) << "peer-opened sub-connections are not reported";

    qix_tunnel_rev_del(pipe->caller.tun, 7);
    EXPECT_EQ(pipe->caller.tun->nrevs, 0);
}

TEST_F(FarTest, ReverseTargetIPv6TextForms)
{
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a6;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr *>(&a6), sizeof a6) < 0 || listen(probe, 8) < 0) {
        if (probe >= 0)
            close(probe);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    getsockname(probe, reinterpret_cast<sockaddr *>(&a6), &len);
    uint16_t port = ntohs(a6.sin6_port);
    ASSERT_EQ(qix_tunnel_rev_add(pipe->caller.tun, 1, "0:0::1", port), 0);
    int client;
    int a = local_pair(&client);
    ASSERT_GE(a, 0);
    int id = qix_tunnel_open(pipe->callee.tun, a, 0, "::1", port);
    ASSERT_GT(id, 0);
    int accepted = -1;
    ASSERT_TRUE(run_until([&] { return (accepted = accept(probe, nullptr, nullptr)) >= 0; }));
    ASSERT_TRUE(run_until([&] { qix_sub *s = callee_sub((uint32_t)id); return s && s->state == QIX_SUB_OPEN; }));
    close(accepted);
    close(client);
    close(probe);
}

// Look-ups that wait for the test: the seventeenth name at once is answered "general failure".
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
// The far side's seam: a resolver answering on the loop and a connect that never opens a
// socket, each recording what it was asked.
struct SeamJob {
    qix_loop *loop;
    qix_timer *timer;
    qix_resolve_cb cb;
    void *arg;
    uint16_t port;
};
struct Seam {
    std::vector<std::string> names;
    std::vector<std::string> connects; // "address:port"
    int cancels = 0;
    int rep = QIX_SOCKS_NET_UNREACH;
    bool hold = false; // look-ups are not answered
} g_seam;

void seam_answer(qix_loop *, void *arg)
{
    auto *j = static_cast<SeamJob *>(arg);
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(j->port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int32_t len = sizeof *in;
    j->cb(reinterpret_cast<qix_resolve_job *>(j), 0, &ss, &len, 1, j->arg);
    delete j;
}

const qix_tunnel_far_fns seam_fns = {
    [](const sockaddr *sa, socklen_t, int *rep) {
        char ip[INET_ADDRSTRLEN] = "?";
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        g_seam.connects.push_back(std::string(ip) + ":" + std::to_string(ntohs(in->sin_port)));
        *rep = g_seam.rep;
        return -1;
    },
    [](qix_loop *loop, const char *host, uint16_t port, int, qix_resolve_cb cb, void *arg) {
        g_seam.names.push_back(host);
        auto *j = new SeamJob{loop, nullptr, cb, arg, port};
        if (!g_seam.hold)
            j->timer = qix_timer_add(loop, 0, seam_answer, j);
        return reinterpret_cast<qix_resolve_job *>(j);
    },
    [](qix_resolve_job *job) {
        auto *j = reinterpret_cast<SeamJob *>(job);
        g_seam.cancels++;
        if (j->timer)
            qix_timer_cancel(j->loop, j->timer);
        delete j;
    },
};

// With the seam set, names and connects go through it: the client gets the reply of the
// seam's failure, and a look-up still unanswered when its tunnel goes is cancelled through it.
TEST_F(FarTest, TargetsThroughTheSeam)
{
    g_seam = Seam{};
    qix_tunnel_set_far_fns(&seam_fns);
    struct Restore {
        ~Restore() { qix_tunnel_set_far_fns(nullptr); }
    } restore;
    int c1 = -1, c2 = -1;
    EXPECT_EQ(socks_connect(&c1, request_name("seam.test", 4321)), QIX_SOCKS_NET_UNREACH);
    g_seam.rep = QIX_SOCKS_REFUSED;
    EXPECT_EQ(socks_connect(&c2, request_v4("127.0.0.1", 4322)), QIX_SOCKS_REFUSED);
    EXPECT_EQ(g_seam.names, std::vector<std::string>{"seam.test"});
    EXPECT_EQ(g_seam.connects, (std::vector<std::string>{"127.0.0.1:4321", "127.0.0.1:4322"}));
    EXPECT_EQ(g_seam.cancels, 0);
    close(c1);
    close(c2);

    g_seam.hold = true;
    int c;
    int a = local_pair(&c);
    ASSERT_GT(qix_tunnel_open(pipe->caller.tun, a, 0, "pending.test", 80), 0);
    ASSERT_TRUE(run_until([&] { return g_seam.names.size() == 2; }));
    pipe.reset();
    EXPECT_EQ(g_seam.cancels, 1);
    EXPECT_EQ(g_seam.connects.size(), 2u);
    close(c);
}

bool g_gate_open;

int gated_lookup(const char *host, const char *service, const addrinfo *hints, addrinfo **res, void *arg)
{
    std::unique_lock<std::mutex> l(g_gate_lock);
    g_gate_cv.wait(l, [] { return g_gate_open; });
    return fake_lookup(host, service, hints, res, arg);
}

void open_gate()
{
    {
        std::lock_guard<std::mutex> l(g_gate_lock);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
}

TEST_F(FarTest, SixteenNamesResolvingAtOnce)
{
    g_gate_open = false;
    struct Opener {
        ~Opener() { open_gate(); } // whatever happens, no worker stays blocked
    } opener;
    const qix_resolve_fn gated = {gated_lookup, fake_release, nullptr};
    qix_resolve_set_fn(&gated);
    g_names["slow.test"] = {"127.0.0.1"};
    std::vector<int> clients;
    for (int i = 0; i < 16; i++) {
        int c;
        int a = local_pair(&c);
        ASSERT_GT(qix_tunnel_open(pipe->caller.tun, a, 0, "slow.test", echo->port), 0);
        clients.push_back(c);
    }
    auto resolving = [&] {
        int n = 0;
        for (qix_sub *s = pipe->callee.tun->subs; s; s = s->next)
            n += s->state == QIX_SUB_RESOLVING;
        return n;
    };
    ASSERT_TRUE(run_until([&] { return resolving() == 16; }));
    int client = -1;
    EXPECT_EQ(socks_connect(&client, request_name("slow.test", echo->port)), QIX_SOCKS_FAILURE);
    close(client);
    open_gate();
    ASSERT_TRUE(run_until([&] {
        int open = 0;
        for (qix_sub *s = pipe->callee.tun->subs; s; s = s->next)
            open += s->state == QIX_SUB_OPEN;
        return open == 16;
    }, 2000000));
    for (int c : clients)
        close(c);
}

// A client that sends its bytes and ends its sending side at once: the end of stream reaches
// the far side while the name is still resolving, and is passed on once the target is connected
// instead of dropping the sub-connection.
TEST_F(FarTest, EndOfStreamWhileResolvingIsPassedOn)
{
    g_gate_open = false;
    struct Opener {
        ~Opener() { open_gate(); }
    } opener;
    const qix_resolve_fn gated = {gated_lookup, fake_release, nullptr};
    qix_resolve_set_fn(&gated);
    g_names["late.test"] = {"127.0.0.1"};
    int c;
    int a = local_pair(&c);
    ASSERT_GE(a, 0);
    int id = qix_tunnel_open(pipe->caller.tun, a, 0, "late.test", echo->port);
    ASSERT_GT(id, 0);
    ASSERT_EQ(send(c, "early bytes", 11, 0), 11);
    shutdown(c, SHUT_WR);
    ASSERT_TRUE(run_until([&] {
        qix_sub *s = callee_sub((uint32_t)id);
        return s && s->state == QIX_SUB_RESOLVING && s->peer_fin;
    }));
    open_gate();
    bool ended = false;
    Bytes got = read_some(c, 11, &ended);
    EXPECT_EQ(std::string(got.begin(), got.end()), "early bytes");
    if (!ended)
        read_some(c, 1, &ended);
    EXPECT_TRUE(ended) << "the target's end comes back after the echo";
    ASSERT_TRUE(run_until([&] { return pipe->caller.done.size() == 1; }));
    EXPECT_EQ(pipe->caller.done[0].reason, "local_closed");
    EXPECT_NE(pipe->caller.done[0].ms_established, 4294967295u);
    close(c);
}

// -D clients greet in any order, not in the order they were accepted: the far side takes each
// sub-connection whatever the order of their first units.
TEST_F(FarTest, DynamicClientsGreetingOutOfAcceptOrder)
{
    const int n = 3;
    int clients[n];
    int ids[n];
    for (int i = 0; i < n; i++) {
        int a = local_pair(&clients[i]);
        ASSERT_GE(a, 0);
        ids[i] = qix_tunnel_open(pipe->caller.tun, a, 1, nullptr, 0);
        ASSERT_GT(ids[i], 0);
    }
    const uint8_t greeting[3] = {5, 1, 0};
    Bytes request = request_v4("127.0.0.1", echo->port);
    for (int i = n - 1; i >= 0; i--) { // the last accepted greets first
        send(clients[i], greeting, sizeof greeting, 0);
        ASSERT_EQ(read_some(clients[i], 2), (Bytes{5, 0})) << i;
        send(clients[i], request.data(), request.size(), 0);
        ASSERT_TRUE(run_until([&] { return callee_sub((uint32_t)ids[i]) != nullptr; }));
    }
    for (int i = 0; i < n; i++) {
        Bytes reply = read_some(clients[i], 10);
        ASSERT_EQ(reply.size(), 10u) << "client " << i << " got its CONNECT reply";
        EXPECT_EQ(reply[1], QIX_SOCKS_OK) << i;
        const std::string word = "ping " + std::to_string(i);
        send(clients[i], word.data(), word.size(), 0);
        Bytes got = read_some(clients[i], word.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), word) << i;
        close(clients[i]);
    }
    ASSERT_TRUE(run_until([&] { return qix_tunnel_count(pipe->caller.tun) == 0; }));
    ASSERT_TRUE(run_until([&] { return qix_tunnel_count(pipe->callee.tun) == 0; }));
}

// A connect that never completes is answered with TTL expired when the 10 s timer runs out.
struct FarClockTest : FarTest {
    FakeClock clock;

    // Whether the connection has ended (reset or closed) by now, after any bytes it still holds.
    static bool ended_now(int fd)
    {
        uint8_t buf[256];
        for (int i = 0; i < 64; i++) {
            ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
            if (r < 0)
                return false;
        }
        return false;
    }
};

TEST_F(FarClockTest, ConnectTimesOut)
{
    uint16_t port;
    int full = tcp_listen_loopback(&port, 0);
    ASSERT_GE(full, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    int client;
    int a = local_pair(&client);
    ASSERT_GE(a, 0);
    int id = qix_tunnel_open(pipe->caller.tun, a, 1, nullptr, 0); // a -D client, to see the reply
    ASSERT_GT(id, 0);
    const uint8_t greeting[3] = {5, 1, 0};
    send(client, greeting, sizeof greeting, 0);
    ASSERT_EQ(read_some(client, 2), (Bytes{5, 0}));
    Bytes request = request_v4("127.0.0.1", port);
    send(client, request.data(), request.size(), 0);
    ASSERT_TRUE(run_until([&] { qix_sub *s = callee_sub((uint32_t)id); return s && s->state == QIX_SUB_CONNECTING; }));
    clock.advance(9999);
    run_passes(50);
    ASSERT_NE(callee_sub((uint32_t)id), nullptr) << "not before 10 s";
    clock.advance(1);
    Bytes reply = read_some(client, 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], QIX_SOCKS_TTL_EXPIRED);
    EXPECT_EQ(callee_sub((uint32_t)id), nullptr);
    close(client);
    client = -1;
    ASSERT_TRUE(run_until([&] { return pipe->caller.done.size() == 1; }));
    // A -D client reads the reply itself; the opener still reads it as a failed target.
    EXPECT_EQ(pipe->caller.done[0].reason, "target_failed");
    for (int f : fillers)
        close(f);
    close(full);
}

// The opener's deadlines: a -D client that never greets is dropped after 10 s, and an opener
// whose far side never answers (a far side that dropped its first unit) is reset after 30 s
// with a close, so neither holds a local connection or a sub-connection slot for ever.
TEST_F(FarClockTest, OpenerDeadlines)
{
    // A silent -D client.
    int silent;
    int a = local_pair(&silent);
    ASSERT_GE(a, 0);
    int id = qix_tunnel_open(pipe->caller.tun, a, 1, nullptr, 0);
    ASSERT_GT(id, 0);
    clock.advance(TUN_GREETING_MS - 1);
    run_passes(50);
    ASSERT_NE(caller_sub((uint32_t)id), nullptr) << "not before the greeting deadline";
    clock.advance(1);
    run_passes(50);
    EXPECT_EQ(caller_sub((uint32_t)id), nullptr);
    EXPECT_TRUE(ended_now(silent));
    EXPECT_EQ(pipe->caller.data_units, 0u) << "the far side never heard of it";
    close(silent);

    // A far side that never answers: the -L request and the -D request are both held.
    pipe->set_hold(true);
    int lc, dc;
    int la = local_pair(&lc);
    int lid = qix_tunnel_open(pipe->caller.tun, la, 0, "127.0.0.1", echo->port);
    ASSERT_GT(lid, 0);
    int da = local_pair(&dc);
    int did = qix_tunnel_open(pipe->caller.tun, da, 1, nullptr, 0);
    ASSERT_GT(did, 0);
    const uint8_t greeting[3] = {5, 1, 0};
    send(dc, greeting, sizeof greeting, 0);
    ASSERT_EQ(read_some(dc, 2), (Bytes{5, 0}));
    ASSERT_TRUE(run_until([&] { return caller_sub((uint32_t)did)->state == QIX_SUB_OPEN; }));
    clock.advance(TUN_REPLY_MS - 1);
    run_passes(50);
    ASSERT_NE(caller_sub((uint32_t)lid), nullptr) << "not before the reply deadline";
    ASSERT_NE(caller_sub((uint32_t)did), nullptr);
    size_t done_before = pipe->caller.done.size();
    clock.advance(1);
    run_passes(50);
    ASSERT_EQ(pipe->caller.done.size(), done_before + 2);
    EXPECT_EQ(qix_tunnel_count(pipe->caller.tun), 0);
    for (size_t i = done_before; i < pipe->caller.done.size(); i++)
        EXPECT_EQ(pipe->caller.done[i].reason, "no_reply");
    int closes = 0;
    for (const TunPipe::Unit &u : pipe->caller.out)
        closes += u.ctrl && u.bytes.size() == 8 && u.bytes[0] == QIX_TUN_CTRL_CLOSE;
    EXPECT_EQ(closes, 2) << "the far side is told";
    for (int fd : {lc, dc}) {
        EXPECT_TRUE(ended_now(fd));
        close(fd);
    }
    pipe->set_hold(false);
    pipe->deliver();
}

// While the session's peer does not answer, an opener waits with it however long the silence
// lasts (the session ends by itself at its idle time), -L and -D alike; once the peer answers
// again it has the whole reply deadline from then, and is reset only if the far side still says
// nothing after it.
TEST_F(FarClockTest, AnOpenerWaitsThroughTheSilenceOfItsPeer)
{
    pipe->set_hold(true);
    pipe->caller.silent = true;
    int lc, dc;
    int la = local_pair(&lc);
    int lid = qix_tunnel_open(pipe->caller.tun, la, 0, "127.0.0.1", echo->port);
    ASSERT_GT(lid, 0);
    int da = local_pair(&dc);
    int did = qix_tunnel_open(pipe->caller.tun, da, 1, nullptr, 0);
    ASSERT_GT(did, 0);
    const uint8_t greeting[3] = {5, 1, 0};
    send(dc, greeting, sizeof greeting, 0);
    ASSERT_EQ(read_some(dc, 2), (Bytes{5, 0}));
    ASSERT_TRUE(run_until([&] { return caller_sub((uint32_t)did)->state == QIX_SUB_OPEN; }));
    for (int k = 0; k < 6; k++) { // 60 s of silence, in steps the deadline's looks can follow
        clock.advance(TUN_REPLY_MS / 3);
        run_passes(50);
    }
    ASSERT_NE(caller_sub((uint32_t)lid), nullptr) << "reset during the silence";
    ASSERT_NE(caller_sub((uint32_t)did), nullptr);
    EXPECT_FALSE(ended_now(lc));
    EXPECT_FALSE(ended_now(dc));

    // The peer answers again, but its tunnel still says nothing of these two.
    pipe->caller.silent = false;
    clock.advance(TUN_REPLY_MS - 2 * TUN_SILENT_LOOK_MS);
    run_passes(50);
    ASSERT_NE(caller_sub((uint32_t)lid), nullptr) << "the deadline counts from the answer";
    clock.advance(2 * TUN_SILENT_LOOK_MS + 1);
    run_passes(50);
    EXPECT_EQ(caller_sub((uint32_t)lid), nullptr);
    EXPECT_EQ(caller_sub((uint32_t)did), nullptr);
    for (int fd : {lc, dc}) {
        EXPECT_TRUE(ended_now(fd));
        close(fd);
    }
    pipe->set_hold(false);
    pipe->deliver();
}

// Through a silence the reply that comes once the peer answers again opens the connection: the
// echo answers what the client sent during the silence.
TEST_F(FarClockTest, AConnectionOpenedDuringASilenceWorksAfterIt)
{
    pipe->set_hold(true);
    pipe->caller.silent = true;
    int lc;
    int la = local_pair(&lc);
    int lid = qix_tunnel_open(pipe->caller.tun, la, 0, "127.0.0.1", echo->port);
    ASSERT_GT(lid, 0);
    send(lc, "ping", 4, 0);
    for (int k = 0; k < 5; k++) { // 50 s
        clock.advance(TUN_REPLY_MS / 3);
        run_passes(50);
    }
    ASSERT_NE(caller_sub((uint32_t)lid), nullptr);
    pipe->caller.silent = false;
    pipe->set_hold(false);
    pipe->deliver();
    Bytes got = read_some(lc, 4);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    close(lc);
}

// Each side counts every sub-connection, and opens only below the count the peer announced. A
// close travels with the control units and an open with the data units, so a close sent before
// an open may arrive after it: the peer still counts the place given back and refuses the open
// for want of one. The open waits for that place and its client's bytes reach the target once
// the close is in, on the callee (-R), the caller (-L) and a -D client alike, also when its client
// had sent more before the refusal than the far side takes with a request; a place that never
// comes ends it after the reply deadline, as "session_full", its open sent again only a bounded
// number of times.
TEST_F(FarClockTest, AnOpenThatOvertookAGivenBackPlaceWaitsForIt)
{
    struct Case {
        const char *what;
        bool callee_opens;
        bool socks; // a -D client: its greeting and request, then its bytes
        size_t bytes; // what the client sends before the reply
        bool close_lost;
    };
    const Case cases[] = {
        {"-R: the close comes after the open", true, false, 5, false},
        {"-L: the close comes after the open", false, false, 5, false},
        {"-L: more bytes than a request leaves room for", false, false, 4000, false},
        {"-D: the close comes after the open", false, true, 5, false},
        {"-D: more bytes than the greeting's read takes", false, true, 4000, false},
        {"-R: the close never comes", true, false, 5, true},
        {"-D: the close never comes", false, true, 5, true},
    };
    for (const Case &c : cases) {
        pipe = std::make_unique<TunPipe>(loop, policy.get());
        pipe->start();
        TunPipe::Side &opener = c.callee_opens ? pipe->callee : pipe->caller;
        TunPipe::Side &far = c.callee_opens ? pipe->caller : pipe->callee;
        if (c.callee_opens) {
            ASSERT_EQ(qix_tunnel_rev_add(pipe->caller.tun, 7, "127.0.0.1", echo->port), 0);
        }
        std::vector<int> clients, ids;
        for (int i = 0; i < QIX_TUN_MAX_SUBLINKS; i++) {
            int cl;
            int a = local_pair(&cl);
            ASSERT_GE(a, 0);
            int id = qix_tunnel_open(opener.tun, a, 0, "127.0.0.1", echo->port);
            ASSERT_GT(id, 0) << c.what << ": " << i;
            clients.push_back(cl);
            ids.push_back(id);
        }
        ASSERT_TRUE(run_until([&] {
            for (int id : ids)
                if (qix_sub *s = sub_find_open(opener.tun, (uint32_t)id); !s || s->state != QIX_SUB_OPEN)
                    return false;
            return qix_tunnel_count(far.tun) == QIX_TUN_MAX_SUBLINKS;
        })) << c.what;

        pipe->set_hold(true);
        ASSERT_EQ(qix_tunnel_sub_reset(opener.tun, (uint32_t)ids[0], "local_reset"), 1);
        int client;
        int a = local_pair(&client);
        int id = qix_tunnel_open(opener.tun, a, c.socks ? 1 : 0, "127.0.0.1", echo->port);
        ASSERT_GT(id, 0) << c.what << ": a place by the opener's count";
        Bytes data(c.bytes);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)('a' + i % 26);
        Bytes sent = c.socks ? cat_bytes({{5, 1, 0}, request_v4("127.0.0.1", echo->port), data}) : data;
        Bytes want = c.socks ? cat_bytes({{5, 0}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, data}) : data;
        ASSERT_EQ(send(client, sent.data(), sent.size(), 0), (ssize_t)sent.size());
        size_t up = sent.size() - (c.socks ? 3 : 0); // a -D opener's own greeting does not count
        ASSERT_TRUE(run_until([&] { return sub_find_open(opener.tun, (uint32_t)id)->bytes_up == up; })) << c.what;
        // The open and its bytes overtake the close, which arrives after them or not at all.
        std::stable_partition(opener.out.begin(), opener.out.end(), [](const TunPipe::Unit &u) { return !u.ctrl; });
        if (c.close_lost) {
            while (!opener.out.empty() && opener.out.back().ctrl) {
                opener.queued -= opener.out.back().bytes.size();
                opener.out.pop_back();
            }
        }
        uint64_t units = opener.data_units;
        pipe->set_hold(false);
        pipe->deliver();

        Bytes got;
        bool ended = false;
        int64_t waited = 0;
        for (; waited <= 2 * (int64_t)TUN_REPLY_MS && got.size() < want.size() && !ended; waited += 100) {
            clock.advance(100);
            run_passes(20);
            uint8_t buf[4096];
            ssize_t r;
            while ((r = recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.insert(got.end(), buf, buf + r);
            ended = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            if (c.close_lost && waited < (int64_t)TUN_REPLY_MS - 1000) {
                ASSERT_FALSE(ended) << c.what << ": closed after " << waited << " ms";
            }
        }
        if (!c.close_lost) {
            EXPECT_EQ(got, want) << c.what;
            EXPECT_LE(qix_tunnel_count(far.tun), QIX_TUN_MAX_SUBLINKS) << c.what;
        } else {
            EXPECT_TRUE(ended) << c.what;
            EXPECT_GE(waited, (int64_t)TUN_REPLY_MS - 1000) << c.what;
            ASSERT_FALSE(opener.done.empty());
            EXPECT_EQ(opener.done.back().id, (uint32_t)id) << c.what;
            EXPECT_EQ(opener.done.back().reason, "session_full") << c.what;
            EXPECT_LT(opener.data_units - units, 60u) << c.what << ": sent again without bound";
        }
        EXPECT_EQ(sub_find_open(opener.tun, (uint32_t)id) != nullptr, !c.close_lost) << c.what;
        close(client);
        for (int cl : clients)
            close(cl);
    }
}

} // namespace
} // namespace far_test
} // namespace qixtest
