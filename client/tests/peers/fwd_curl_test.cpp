// curl through a forward: an HTTP POST whose body the server on the device's side sends back,
// through an L forward and through a D forward (curl speaking SOCKS5), byte for byte. The peer
// connects on demand, so curl's connection also waits for the session it starts.
#include "fwd_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "testutil.h"

namespace fwd_curl_test {

namespace {

using fwdtest::FwdFixture;

// A blocking HTTP server on its own thread: each request's body comes back as the response.
class EchoHttp {
  public:
    // Port 0 lets the system pick a free port. It is read back before the thread starts, so port
    // is ready once the object exists.
    EchoHttp()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 8);
        port = (uint16_t)qix_sock_local_port(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the accept() that serve() waits in fail, so the thread ends and join()
    // returns. Closing comes last, so the thread cannot meet a descriptor that is closed or
    // already used for something else.
    ~EchoHttp()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t port = 0;
    std::atomic<int> served{0};

  private:
    void serve()
    {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            // Limits each recv to 20 s: the destructor's shutdown is on the listening socket and
            // does not wake a recv on c, so a silent client would hold up the join.
            timeval tv{20, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string in;
            char buf[65536];
            size_t head = std::string::npos, want = 0;
            for (;;) {
                if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
                    size_t cl = in.find("Content-Length: ");
                    want = cl == std::string::npos ? 0 : strtoul(in.c_str() + cl + 16, nullptr, 10);
                }
                // The blank line takes 4 bytes after head: with head at 150 and a body of 262144
                // the request is whole at 262298 bytes.
                if (head != std::string::npos && in.size() >= head + 4 + want)
                    break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.append(buf, (size_t)n);
            }
            if (head != std::string::npos) {
                std::string body = in.substr(head + 4, want);
                std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
                for (size_t off = 0; off < out.size();) {
                    ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    off += (size_t)n;
                }
                served++;
            }
            close(c);
        }
    }
    int fd_ = -1;
    std::thread thread_;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class FwdCurl : public FwdFixture {};

TEST_F(FwdCurl, PostEchoedByteForByteThroughLocalAndSocksForwards)
{
    if (system("curl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no curl";
    qixtest::TempDir dir;
    std::string in = dir.path() + "/in", out = dir.path() + "/out";
    {
        std::string body(256 * 1024, 0);
        qix_random(body.data(), body.size());
        std::ofstream(in, std::ios::binary) << body;
    }
    // Before peer(), which copies the device's port when it is called; the other way round, the
    // peer would point at port 9.
    listen();
    EchoHttp server;
    qix_peer *p = peer(QIX_CONNECT_ON_DEMAND);
    int l = add(p, 'L', 0, nullptr, 0, "127.0.0.1", server.port);
    int d = add(p, 'D', 0, nullptr, 0, nullptr, 0);
    ASSERT_GE(l, 0);
    ASSERT_GE(d, 0);
    // The empty Expect header stops curl from waiting for a 100 Continue that EchoHttp does not
    // send.
    const std::string curl = "curl -s -S --max-time 30 -H 'Expect:' --data-binary @" + in + " -o " + out + " ";
    const std::string runs[] = {
        curl + "http://127.0.0.1:" + std::to_string(fwd(p, l)->local_port) + "/echo",
        curl + "--socks5-hostname 127.0.0.1:" + std::to_string(fwd(p, d)->local_port) +
            " http://127.0.0.1:" + std::to_string(server.port) + "/echo",
    };
    for (const auto &cmd : runs) {
        // Otherwise the second run could pass on the first one's output.
        unlink(out.c_str());
        std::atomic<int> rc{-1}, done{0};
        // curl needs a thread of its own: the forwards run on the loop that this thread turns, so
        // a blocking system() here would stop the traffic curl waits for.
        std::thread t([&] {
            rc = system(cmd.c_str());
            done = 1;
        });
        bool finished = run_until([&] { return done.load() == 1; }, 20000);
        // Joined before the ASSERT, which may return: destroying a thread that is still joinable
        // ends the program.
        t.join();
        ASSERT_TRUE(finished);
        EXPECT_EQ(rc.load(), 0) << cmd;
        EXPECT_TRUE(slurp(out) == slurp(in)) << cmd;
    }
    EXPECT_EQ(server.served.load(), 2);
    EXPECT_TRUE(run_until([&] { return fwd(p, l)->active == 0 && fwd(p, d)->active == 0; }));
}

} // namespace

} // namespace fwd_curl_test
