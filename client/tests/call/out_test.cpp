// Datagrams of the calls leave in batches, runs of equal length as one segmented send; the
// direct listener reads coalesced runs back. Whatever is merged on the way, the receiver must
// see the same datagrams, with the same bytes, in the same order.
#include "call_fixture.h"

#include <algorithm>
#include <netinet/udp.h>

#include "platform/bytes.h"
#include "testutil.h"

namespace calltest {
namespace {

struct Udp {
    int fd = -1;
    uint16_t port = 0;
    Udp()
    {
        fd = qix_udp_socket(AF_INET, 0);
        sockaddr_storage a = loopback_addr(0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
        port = local_port(fd);
    }
    ~Udp() { close(fd); }
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
    std::vector<std::vector<uint8_t>> recv_all()
    {
        std::vector<std::vector<uint8_t>> out;
        uint8_t b[65536];
        for (;;) {
            ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n < 0)
                return out;
            out.emplace_back(b, b + n);
        }
    }
};

std::vector<uint8_t> datagram(int index, size_t len)
{
    std::vector<uint8_t> d(len);
    for (size_t i = 0; i < len; i++)
        d[i] = (uint8_t)(index * 31 + i);
    return d;
}

TEST(CallOut, RunsArriveAsTheDatagramsQueued)
{
    Udp from, a, b;
    sockaddr_storage to_a = loopback_addr(a.port), to_b = loopback_addr(b.port);
    struct Item {
        Udp *dst;
        size_t len;
    } items[] = {
        {&a, 1200}, {&a, 1200}, {&a, 1200}, {&a, 700},  // a run ending in a shorter one
        {&a, 1200}, {&a, 1200}, {&a, 50},  {&a, 60},    // longer after shorter starts anew
        {&a, 1200}, {&b, 1200}, {&b, 1200}, {&a, 1200}, // another address splits a run
        {&a, 1},    {&a, 1},    {&a, 1200},
    };
    std::vector<std::vector<uint8_t>> want_a, want_b;
    int index = 0;
    for (const Item &it : items) {
        std::vector<uint8_t> d = datagram(index++, it.len);
        const sockaddr_storage &to = it.dst == &a ? to_a : to_b;
        call_out_send(from.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to));
        (it.dst == &a ? want_a : want_b).push_back(d);
    }
    // Sixty full datagrams at once: more than one segmented send may carry.
    for (int i = 0; i < 60; i++) {
        std::vector<uint8_t> d = datagram(index++, 1200);
        call_out_send(from.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to_a));
        want_a.push_back(d);
    }
    call_out_flush();
    EXPECT_EQ(a.recv_all(), want_a);
    EXPECT_EQ(b.recv_all(), want_b);
}

std::vector<uint8_t> first_message(const uint8_t key[32], size_t pad)
{
    qix_noise hs;
    qix_noise_init(&hs, QIX_NOISE_NNPSK0, 1, "qix-direct-v1", 13, nullptr, nullptr, key);
    std::vector<uint8_t> payload(8 + pad, 0x5a);
    store64_le(payload.data(), (uint64_t)qix_unix_ms());
    std::vector<uint8_t> out(1024);
    int n = qix_noise_write(&hs, payload.data(), payload.size(), out.data(), out.size());
    qix_wipe(&hs, sizeof hs);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

// One segmented send of five first messages of one length reaches the listener as one read
// where the system coalesces: each must still open its own session.
using OutTest = CallFixture;

TEST_F(OutTest, ListenerSplitsCoalescedRuns)
{
    listen();
    ASSERT_FALSE(HasFatalFailure());
    Udp peer;
    sockaddr_storage to = loopback_addr(listen_port);
    for (int i = 0; i < 5; i++) {
        std::vector<uint8_t> m = first_message(key, 20);
        call_out_send(peer.fd, m.data(), m.size(), reinterpret_cast<const sockaddr *>(&to));
    }
    call_out_flush();
    run_passes(5);
    int sessions = 0;
    for (qix_call *c = qix_node_calls(&device.node); c; c = qix_call_next(c))
        sessions += qix_call_state(c) != QIX_CALL_ENDED;
    EXPECT_EQ(sessions, 5);
    int answers = 0;
    for (const auto &d : peer.recv_all())
        answers += d.size() <= QIX_DIRECT_MSG_MAX;
    EXPECT_GE(answers, 5);
}

// Sizes of the messages a receiver with receive offload reads: a run that left as one
// segmented send comes back as one message longer than any datagram.
std::vector<size_t> read_sizes_coalesced(Udp &u)
{
    std::vector<size_t> sizes;
    uint8_t b[65536];
    for (;;) {
        ssize_t n = ::recv(u.fd, b, sizeof b, MSG_DONTWAIT);
        if (n < 0)
            return sizes;
        sizes.push_back((size_t)n);
    }
}

// A socket that cannot segment (here: one that sends without checksums) refuses the run; its
// datagrams must still all leave, one by one. The thread then sends one by one for a minute and
// segments again after it.
TEST(CallOutRefused, RunsRefusedBySegmentationStillLeave)
{
    qixtest::FakeClock fake;
    Udp good, gro;
    int on = 1;
    int gro_ok = setsockopt(gro.fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    sockaddr_storage to_gro = loopback_addr(gro.port);
    auto send_run = [&] { // ten datagrams of 1200 bytes to a receiver that takes runs whole
        for (int i = 0; i < 10; i++) {
            std::vector<uint8_t> d = datagram(i, 1200);
            call_out_send(good.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to_gro));
        }
        call_out_flush();
        return read_sizes_coalesced(gro);
    };
    auto longest_of = [](const std::vector<size_t> &sizes) {
        return sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    };
    // Where loopback hands a segmented send over whole, the receiver shows whether one was made.
    gro_ok = gro_ok && longest_of(send_run()) == 12000;

    Udp from, a;
    int one = 1;
    ASSERT_EQ(setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    sockaddr_storage to = loopback_addr(a.port);
    std::vector<std::vector<uint8_t>> want;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 10; i++) {
            std::vector<uint8_t> d = datagram(round * 10 + i, i == 9 ? 300 : 1200);
            call_out_send(from.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to));
            want.push_back(d);
        }
        call_out_flush();
    }
    EXPECT_EQ(a.recv_all(), want);

    if (!gro_ok)
        GTEST_SKIP() << "no way to see segmented sends here";
    for (size_t n : send_run())
        EXPECT_EQ(n, 1200u) << "segmented within the minute after a refusal";
    fake.advance(60000);
    EXPECT_EQ(longest_of(send_run()), 12000u) << "segmenting did not come back";
}

} // namespace
} // namespace calltest
