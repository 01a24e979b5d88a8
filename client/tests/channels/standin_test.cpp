// The stand-in servers' connection layer: what the platform tests lean on when clients vanish.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chan_util.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_net.h"

namespace standin_test {

namespace {

struct Seen {
    tb_conn *conn = nullptr;
    int closed = 0;
};

const tb_conn_ops k_ops = {
    [](tb_conn *c, void *arg) { static_cast<Seen *>(arg)->conn = c; },
    nullptr,
    [](tb_conn *, void *arg) { static_cast<Seen *>(arg)->closed++; },
};

// A write to a client that reset its connection fails at once, but the owner hears of it from
// the loop, once: a relay writing to a partner while walking its clients must not see the
// partner freed inside the write.
TEST(StandIn, AFailedWriteIsReportedFromTheLoopOnce)
{
    qix_sys_init();
    qix_loop *loop = qix_loop_new();
    Seen seen;
    tb_listener *l = tb_listen(loop, nullptr, &k_ops, &seen);
    ASSERT_NE(l, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tb_listener_port(l));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    ASSERT_TRUE(chantest::pump(loop, [&] { return seen.conn != nullptr; }));

    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd); // a reset, seen by the server's socket at once on loopback
    const char bytes[] = "after the reset";
    int rc = 0;
    for (int i = 0; i < 4 && rc == 0; i++) // the first write may still be taken
        rc = tb_conn_write(seen.conn, bytes, sizeof bytes);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(seen.closed, 0) << "not from inside the write";
    EXPECT_EQ(tb_conn_write(seen.conn, bytes, sizeof bytes), -1) << "still allocated, and dead";
    tb_conn_close(seen.conn, 1); // an owner that closes it anyway changes nothing
    ASSERT_TRUE(chantest::pump(loop, [&] { return seen.closed > 0; }));
    chantest::pump(loop, [] { return false; }, 10, 0);
    EXPECT_EQ(seen.closed, 1);
    EXPECT_EQ(tb_listener_count(l), 0);
    tb_listener_free(l);
    qix_loop_free(loop);
}

} // namespace

} // namespace standin_test
