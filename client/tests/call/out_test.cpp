// Datagrams of the calls leave in batches, runs of equal length as one segmented send; the
// direct listener reads coalesced runs back. Whatever is merged on the way, the receiver must
// see the same datagrams, with the same bytes, in the same order.
#include "call_fixture.h"

#include <algorithm>
#include <netinet/udp.h>
#include <thread>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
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
    call_out_sync();
    EXPECT_EQ(a.recv_all(), want_a);
    EXPECT_EQ(b.recv_all(), want_b);
}

// Batches of every size, some leaving from the sender thread and some from this one, sealed
// and not: the receiver sees every datagram, in the order queued, and the unsealed ones sealed
// by their connection. A thread that ends right after a flush still sends everything.
TEST(CallOutSender, OrderAndSealingAcrossTheHelper)
{
    Udp from, a;
    int room = 4 << 20; // for a few rounds between the checks
    setsockopt(a.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_storage to = loopback_addr(a.port);
    anltest::pair conns; // a connection to seal with
    anl_conn *seal = conns.a;
    struct Sent {
        std::vector<uint8_t> clear;
        bool sealed;
    };
    std::vector<Sent> sent;
    int index = 0;
    auto queue = [&](bool unsealed) {
        std::vector<uint8_t> d;
        if (unsealed) {
            d = anltest::bytes(ANL_HDR + 40, 0);
            store32_le(&d[12], seal->conv);
            d[16] = ANL_TYPE_PLAIN;
            store32_le(&d[19], (uint32_t)index);
            memcpy(&d[ANL_HDR], "x", 1);
            store32_le(&d[ANL_HDR + 1], (uint32_t)index);
            call_out_send_unsealed(from.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to),
                                   seal);
        } else {
            d = datagram(index, 100 + index % 900);
            call_out_send(from.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to));
        }
        sent.push_back({d, unsealed});
        index++;
    };
    auto check = [&](const std::vector<std::vector<uint8_t>> &got) {
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < got.size(); i++) {
            if (!sent[i].sealed) {
                EXPECT_EQ(got[i], sent[i].clear) << i;
                continue;
            }
            anltest::bytes clear = anltest::open_from(seal, got[i]);
            ASSERT_EQ(clear.size(), sent[i].clear.size()) << i << ": not sealed by its connection";
            EXPECT_TRUE(std::equal(clear.begin() + 12, clear.end(), sent[i].clear.begin() + 12)) << i;
        }
        sent.clear();
    };
    for (int round = 0; round < 40; round++) {
        // Large and small by turns (a small one must not pass the large one before it), and
        // every size from 1 to 70: below and above what the helper takes, and more than full.
        int n = round % 2 ? 1 + round % 3 : 1 + round * 7 % 70;
        for (int i = 0; i < n; i++)
            queue(round % 3 != 0 || i % 2 == 0);
        call_out_flush();
        if (round % 5 == 4) {
            call_out_sync();
            check(a.recv_all());
        }
    }
    std::thread([&] {
        for (int i = 0; i < 60; i++)
            queue(i % 4 != 0);
        call_out_flush(); // the thread ends with its batch still with the helper
    }).join();
    check(a.recv_all());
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
    call_out_sync();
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
        call_out_sync();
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
    call_out_sync();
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
