// A direct session against copies of its own datagrams: a first message replayed from another
// address ahead of the caller's, a datagram of the session withheld on the way and sent from
// elsewhere, and the answer to a new handshake that arrives after the session it was meant to
// replace answered after all.
#include "call_fixture.h"

#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "testutil.h"

namespace calltest {
namespace direct_follow_test {
namespace {

// Stands between the nodes and their sockets: every datagram goes out as it would, except the
// ones a test asks to keep back (from one socket, at least min bytes long), which it may send
// later or from elsewhere. Batches may leave from the sending threads: one lock.
class Withhold {
  public:
    Withhold()
    {
        table_ = {send_one, send_batch, this};
        qix_udp_set_out(&table_);
    }
    ~Withhold() { qix_udp_set_out(nullptr); }
    void keep(int fd, size_t min, size_t max_count)
    {
        std::lock_guard<std::mutex> g(mu_);
        fd_ = fd;
        min_ = min;
        max_ = max_count;
    }
    std::vector<std::vector<uint8_t>> kept()
    {
        std::lock_guard<std::mutex> g(mu_);
        return kept_;
    }
    void stop()
    {
        std::lock_guard<std::mutex> g(mu_);
        max_ = 0;
    }

  private:
    bool take(int fd, const void *data, size_t len)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (fd != fd_ || len < min_ || kept_.size() >= max_)
            return false;
        auto *b = static_cast<const uint8_t *>(data);
        kept_.emplace_back(b, b + len);
        return true;
    }
    static ssize_t send_one(int fd, const void *data, size_t len, const sockaddr *dest, void *arg)
    {
        if (static_cast<Withhold *>(arg)->take(fd, data, len))
            return (ssize_t)len;
        socklen_t dlen = dest->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return sendto(fd, data, len, MSG_NOSIGNAL, dest, dlen);
    }
    // A message of a batch may carry a run of datagrams of one size (one per iovec, sent as
    // segments): each is judged, and sent, on its own. A message of one datagram with controls
    // of its own (its source address) goes as it is.
    static int send_batch(int fd, mmsghdr *msgs, unsigned count, void *arg)
    {
        auto *w = static_cast<Withhold *>(arg);
        for (unsigned i = 0; i < count; i++) {
            const msghdr &h = msgs[i].msg_hdr;
            if (h.msg_iovlen == 1 && h.msg_controllen) {
                if (sendmsg(fd, &h, MSG_NOSIGNAL) < 0 && i == 0)
                    return -1;
                continue;
            }
            for (size_t k = 0; k < h.msg_iovlen; k++) {
                const iovec &v = h.msg_iov[k];
                if (w->take(fd, v.iov_base, v.iov_len))
                    continue;
                if (sendto(fd, v.iov_base, v.iov_len, MSG_NOSIGNAL, static_cast<const sockaddr *>(h.msg_name),
                           h.msg_namelen) < 0 &&
                    i == 0 && k == 0)
                    return -1;
            }
        }
        return (int)count;
    }

    qix_udp_out table_{};
    std::mutex mu_;
    int fd_ = -1;
    size_t min_ = 0, max_ = 0;
    std::vector<std::vector<uint8_t>> kept_;
};

// A UDP socket on another loopback address, standing where a copy of a datagram is sent from.
struct Elsewhere {
    int fd = -1;
    uint16_t port = 0;
    Elsewhere()
    {
        fd = qix_udp_socket(AF_INET, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1); // 127.0.0.2
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Elsewhere() { close(fd); }
    sockaddr_storage addr() const
    {
        sockaddr_storage ss = loopback_addr(port);
        reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        return ss;
    }
    void send(const std::vector<uint8_t> &d, uint16_t to) const
    {
        sockaddr_storage a = loopback_addr(to);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
    }
    size_t received()
    {
        size_t n = 0;
        uint8_t b[2048];
        while (::recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0)
            n++;
        return n;
    }
};

uint16_t peer_port(const qix_call *c) { return ntohs(reinterpret_cast<const sockaddr_in *>(&c->peer)->sin_port); }

class DirectFollow : public CallFixture {
  protected:
    ShiftClock clock;
};

// A copy of the caller's first message, replayed from another address before the caller's own
// arrives: the listener answers both (the same answer), the caller's session comes up, and the
// device's side of it follows the caller's address once that answers a check.
TEST_F(DirectFollow, AFirstMessageReplayedFromElsewhereFirstStillLetsTheCallerIn)
{
    Logs logs;
    listen();
    ASSERT_FALSE(HasFatalFailure());
    Elsewhere copy;
    call = connect(); // its first message is on its way
    ASSERT_NE(call, nullptr);
    sockaddr_storage from = copy.addr();
    direct_input(listener, call->first_msg, call->first_len, reinterpret_cast<sockaddr *>(&from));
    ASSERT_EQ(live_sessions(&device.node), 1) << "the copy made the session";
    qix_call *c = call;
    ASSERT_TRUE(run_until([&] {
        return caller.state_count(c, QIX_CALL_ENDED) || (qix_call_ready(c) && qix_call_ready(device_call()));
    }, 20000)) << "the caller's own first message went unanswered";
    peer = device_call();
    EXPECT_EQ(peer_port(peer), caller.node.port4) << "the device's side is with the caller";
    EXPECT_EQ(logs.count("the peer now sends from 127.0.0.1:"), 1);
    EXPECT_EQ(live_sessions(&device.node), 1);
    EXPECT_GE(copy.received(), 1u) << "the copy's source got the answer too";
    const uint8_t unit[] = "to the caller";
    ASSERT_EQ(qix_call_app_send(peer, unit, sizeof unit), 0);
    ASSERT_TRUE(run_until([&] { return !caller.app.empty(); }, 4000));
}

// A datagram of the session kept back on the way and sent from another address is authentic and
// new to the device, but that address cannot answer the check it is sent: the device's side
// stays with the caller, and what it sends reaches the caller.
TEST_F(DirectFollow, AWithheldDatagramSentFromElsewhereMovesNothing)
{
    Withhold w;
    up();
    ASSERT_FALSE(HasFatalFailure());
    run_passes(40);
    Logs logs;
    w.keep(caller.node.fd4, 40, 1);
    const uint8_t unit[] = "kept back";
    ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
    ASSERT_TRUE(run_until([&] { return !w.kept().empty(); }, 4000));
    w.stop();
    Elsewhere attacker;
    attacker.send(w.kept()[0], listen_port);
    size_t checks = 0;
    ASSERT_TRUE(run_until([&] { return (checks += attacker.received()) > 0; }, 4000))
        << "the other address is checked";
    run_passes(20);
    EXPECT_EQ(logs.count("the peer now sends from"), 0);
    EXPECT_EQ(peer_port(peer), caller.node.port4);
    const uint8_t back[] = "to the caller";
    ASSERT_EQ(qix_call_app_send(peer, back, sizeof back), 0);
    ASSERT_TRUE(run_until([&] { return !caller.app.empty(); }, 4000));
    EXPECT_EQ(caller.app.back(), std::string(reinterpret_cast<const char *>(back), sizeof back));
    EXPECT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0);
}

// The device answers the new handshake beside a silent session, but its answer is late: the
// session answered first and the handshake was given up. The answer still makes its session,
// which ends as soon as it is up, so that the device's side of it closes now, not at its set-up
// time.
TEST_F(DirectFollow, ALateAnswerToAGivenUpHandshakeClosesItsSessionOnTheDevice)
{
    Withhold w;
    up();
    ASSERT_FALSE(HasFatalFailure());
    run_passes(40);
    Logs logs;
    device.node.drop_p2p_ms = 1; // the device hears the session no more; its listener still answers
    w.keep(listener->fd, 48, 16); // the listener's answers to the new handshake, kept back
    const uint8_t unit[] = "are you there";
    ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
    run_passes(10);
    for (int i = 0; i < 16 && w.kept().empty(); i++) {
        clock.jump(500);
        run_passes(20);
    }
    ASSERT_FALSE(w.kept().empty()) << "the new handshake was answered";
    ASSERT_TRUE(run_until([&] { return live_sessions(&device.node) == 2; }, 2000));
    EXPECT_EQ(call->successor, nullptr);
    device.node.drop_p2p_ms = 0;
    call_check_send(call);
    ASSERT_TRUE(run_until([&] { return !call->check_started; }, 4000)) << "the session answers";
    w.stop();
    sockaddr_storage to = loopback_addr(caller.node.port4);
    std::vector<uint8_t> answer = w.kept()[0];
    sendto(listener->fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(sockaddr_in));
    ASSERT_TRUE(run_until([&] { return live_sessions(&device.node) == 1; }, 2000))
        << "the device's extra session closed by the caller";
    EXPECT_EQ(device.state_count(peer, QIX_CALL_ENDED), 0) << device.end_reason(peer);
    EXPECT_EQ(caller.state_count(call, QIX_CALL_ENDED), 0) << caller.end_reason(call);
    EXPECT_EQ(logs.count("answers a new handshake but not this session"), 0);
    ASSERT_EQ(qix_call_app_send(call, unit, sizeof unit), 0);
    ASSERT_TRUE(run_until([&] { return device.app.size() >= 2; }, 4000));
}

} // namespace
} // namespace direct_follow_test
} // namespace calltest
