// Direct connections with a pre-shared key between two nodes on loopback.
#include "call_fixture.h"

#include <memory>

#include "tcpends.h"

namespace calltest {
namespace {

using qixtest::StreamEnd;
using qixtest::TcpServer;

constexpr uint64_t MiB = 1024 * 1024;

using DirectTest = CallFixture;

TEST_F(DirectTest, ConnectsAndForwardsBothWays)
{
    up();
    EXPECT_EQ(qix_call_state(call), QIX_CALL_UP);
    EXPECT_EQ(qix_call_state(peer), QIX_CALL_UP);
    EXPECT_EQ(qix_call_auth(call), QIX_AUTH_DIRECT);
    EXPECT_STREQ(qix_call_path(call), "direct");

    StreamEnd *target = nullptr;
    const uint64_t total = 4 * MiB;
    TcpServer server(loop, [&](int fd) {
        auto e = std::make_unique<StreamEnd>(loop, fd, false, 2, total, 1, true);
        target = e.get();
        return e;
    });
    uint16_t lp;
    int lfd = qixtest::tcp_listen_loopback(&lp);
    ASSERT_GE(lfd, 0);
    int client_fd = qixtest::tcp_connect_loopback(lp);
    int accepted = -1;
    ASSERT_TRUE(run_until([&] { return (accepted = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 1000));
    close(lfd);
    ASSERT_GT(qix_call_open(call, accepted, 0, "127.0.0.1", server.port), 0);
    StreamEnd client(loop, client_fd, false, 1, total, 2, true);
    ASSERT_TRUE(run_until([&] {
        return (client.eof && target && target->eof) || client.failed || client.mismatch;
    }));
    EXPECT_FALSE(client.mismatch);
    EXPECT_EQ(client.received, total);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->received, total);
    EXPECT_FALSE(target->mismatch);
}

} // namespace
} // namespace calltest
