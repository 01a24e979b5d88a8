// UDP forwarding over a live direct call on loopback: a forward's socket on the caller reaches a
// service beside the device, a reverse mapping opens a port on the device for a service beside
// the caller, and a real resolver answers a real DNS client through a forward.
#include "../call/call_fixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "node/udp/udpf.h"
#include "testutil.h"
#include "udp_fixture.h"

extern char **environ;

namespace calltest {
namespace forward_test {
namespace {

using udptest::Socket;

struct Reverse {
    uint32_t port = 0, id = 0;
    std::string error;
    bool done = false;
};

void on_reverse(qix_call *, uint32_t port, uint32_t id, const char *error, void *arg)
{
    auto *r = static_cast<Reverse *>(arg);
    r->port = port;
    r->id = id;
    r->error = error ? error : "";
    r->done = true;
}

class UdpForwardTest : public CallFixture {
  public:
    void SetUp() override
    {
        CallFixture::SetUp();
        ASSERT_EQ(qix_policy_add_udp(&policy, "127.0.0.1"), 0);
        ASSERT_EQ(qix_policy_add_reverse(&policy, "*"), 0);
    }

    // A forward's socket on the caller: what its clients send goes to host:port beside the device.
    std::unique_ptr<Socket> forward(const char *host, uint16_t port)
    {
        return std::make_unique<Socket>(loop, [this, host, port](Socket &s, const std::string &d, const sockaddr_in &from) {
            qix_call_udp_send(call, s.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from, host, port,
                              reinterpret_cast<const uint8_t *>(d.data()), d.size());
        });
    }

    // Sends from a fresh client socket and waits for the answer, sending again a few times as a
    // UDP client would (a datagram may be lost on a loaded machine); "" when none came. With
    // keep, the client stays open and its socket is left there (the next client cannot get its
    // port, and so its flow).
    std::string ask(uint16_t port, const std::string &msg, int *keep = nullptr)
    {
        uint16_t cport;
        int client = udptest::udp_bound(&cport);
        std::string got;
        for (int attempt = 0; client >= 0 && attempt < 5 && got.empty(); attempt++)
            if (udptest::send_to(client, port, msg) < 0 ||
                !run_until([&] { return !(got = udptest::recv_one(client)).empty(); }, 1000))
                got.clear();
        if (keep)
            *keep = client;
        else if (client >= 0)
            close(client);
        return got;
    }
};

TEST_F(UdpForwardTest, AForwardReachesAnEchoServiceBesideTheDevice)
{
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    Socket echo(loop, udptest::echo());
    auto fwd = forward("127.0.0.1", echo.port);
    int clients[2] = {-1, -1}; // two clients, two flows
    EXPECT_EQ(ask(fwd->port, "ping", &clients[0]), "ping");
    std::string big(QIX_UDPF_DGRAM_MAX, 'b'); // the largest datagram a frame carries
    EXPECT_EQ(ask(fwd->port, big, &clients[1]), big);

    qix_call_info info;
    qix_call_info_get(call, &info);
    EXPECT_EQ(info.udp_flows, 2u);
    EXPECT_GE(info.udp_frames_out, 2u);
    EXPECT_GE(info.udp_frames_in, 2u);
    EXPECT_GE(info.udp_long, 1u);
    EXPECT_EQ(info.udp_drops, 0u);
    EXPECT_EQ(logs.count("udp: stream open (frames kept "), 1);

    sockaddr_in from = udptest::lo(1);
    const uint8_t x = 'x';
    EXPECT_EQ(qix_call_udp_send(peer, fwd->fd, reinterpret_cast<sockaddr *>(&from), sizeof from, "127.0.0.1",
                                echo.port, &x, 1),
              -1); // the answering side opens no flows
    qix_call_udp_forget(call, fwd->fd);
    qix_call_info_get(call, &info);
    EXPECT_EQ(info.udp_flows, 0u);
    for (int c : clients)
        if (c >= 0)
            close(c);
}

TEST_F(UdpForwardTest, TheTestFrameAgeReplacesTheComputedOne)
{
    setenv("QIX_TEST_UDP_MAX_AGE_MS", "50", 1);
    Logs logs;
    up();
    ASSERT_FALSE(HasFatalFailure());
    Socket echo(loop, udptest::echo());
    auto fwd = forward("127.0.0.1", echo.port);
    EXPECT_EQ(ask(fwd->port, "ping"), "ping");
    unsetenv("QIX_TEST_UDP_MAX_AGE_MS");
    EXPECT_EQ(logs.count("udp: stream open (frames kept 50 ms)"), 1);
}

TEST_F(UdpForwardTest, AReverseMappingOpensADevicePortForAServiceBesideTheCaller)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    Socket echo(loop, udptest::echo()); // beside the caller
    Reverse r;
    ASSERT_EQ(qix_call_reverse(call, "127.0.0.1", 0, "127.0.0.1", echo.port, 1, on_reverse, &r), 0);
    ASSERT_TRUE(run_until([&] { return r.done; }));
    ASSERT_EQ(r.error, "");
    ASSERT_NE(r.port, 0u);
    EXPECT_EQ(ask((uint16_t)r.port, "over the reverse mapping"), "over the reverse mapping");
    EXPECT_EQ(echo.received, 1);

    qix_call_reverse_close(call, r.id);
    ASSERT_TRUE(run_until([&] { return peer->nrevs == 0; }));
    uint16_t cport;
    int client = udptest::udp_bound(&cport);
    udptest::send_to(client, (uint16_t)r.port, "after close");
    run_until([&] { return false; }, 200);
    EXPECT_EQ(echo.received, 1);
    close(client);
}

// ---- a real resolver and a real client --------------------------------------------------------------

bool have(const char *prog)
{
    std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Runs argv with its standard output in a pipe; the process id, or -1.
pid_t spawn(const std::vector<std::string> &args, int *out_fd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    *out_fd = p[0];
    return pid;
}

class DnsTest : public UdpForwardTest {
  public:
    void TearDown() override
    {
        if (dns > 0) {
            kill(dns, SIGTERM);
            waitpid(dns, nullptr, 0);
        }
        UdpForwardTest::TearDown();
    }

    // Runs dig against 127.0.0.1:port while the loop runs; its output.
    std::string dig(uint16_t port, int tries)
    {
        int out;
        pid_t pid = spawn({"dig", "@127.0.0.1", "-p", std::to_string(port), "qix.test", "A", "+short", "+time=1",
                           "+tries=" + std::to_string(tries)},
                          &out);
        if (pid <= 0)
            return "(dig did not start)";
        std::string answer;
        int status = -1;
        auto drain = [&] {
            char buf[256];
            ssize_t n;
            while ((n = read(out, buf, sizeof buf)) > 0)
                answer.append(buf, (size_t)n);
        };
        run_until([&] {
            drain();
            return waitpid(pid, &status, WNOHANG) == pid;
        }, 400000);
        drain();
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
        return answer;
    }

    // A resolver that answers qix.test on a free loopback port; the port, or 0. dnsmasq binds its
    // port a while after it starts (longer on a loaded machine): it is asked until it answers,
    // within a deadline. One that exits lost its port to another socket and starts again on
    // another.
    uint16_t start_resolver()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            uint16_t port = 0;
            int probe = udptest::udp_bound(&port);
            if (probe < 0)
                return 0;
            close(probe);
            int out;
            dns = spawn({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                         "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port),
                         "--address=/qix.test/192.0.2.7", "--user=root", "--group=root", "--pid-file"},
                        &out);
            close(out);
            if (dns <= 0)
                return 0;
            bool exited = false, answers = false;
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            qixtest::wait_until([&] {
                exited = waitpid(dns, nullptr, WNOHANG) == dns;
                answers = !exited && dig(port, 1) == "192.0.2.7\n";
                return exited || answers;
            }, std::max(left, 0));
            if (answers)
                return port;
            if (!exited) {
                kill(dns, SIGTERM);
                waitpid(dns, nullptr, 0);
            }
            dns = -1;
        }
        return 0;
    }

    pid_t dns = -1;
};

TEST_F(DnsTest, AQueryThroughAForwardReachesALocalResolver)
{
    if (!have("dnsmasq") || !have("dig"))
        GTEST_SKIP() << "dnsmasq and dig are installed by scripts/setup";
    uint16_t port = start_resolver();
    ASSERT_NE(port, 0);
    up();
    ASSERT_FALSE(HasFatalFailure());
    auto fwd = forward("127.0.0.1", port);
    std::string answer = dig(fwd->port, 3);
    qix_call_info info;
    qix_call_info_get(call, &info);
    EXPECT_EQ(answer, "192.0.2.7\n") << "flows " << info.udp_flows << " out " << info.udp_frames_out << " in "
                                      << info.udp_frames_in << " drops " << info.udp_drops;
}

} // namespace
} // namespace forward_test
} // namespace calltest
