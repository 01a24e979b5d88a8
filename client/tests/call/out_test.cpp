// Datagrams of the calls leave in batches, runs of equal length as one segmented send; the
// direct listener reads coalesced runs back. Whatever is merged on the way, the receiver must
// see the same datagrams, with the same bytes, in the same order.
#include "call_fixture.h"

#include <algorithm>
#include <netinet/udp.h>

#include "platform/bytes.h"
#include "testutil.h"

namespace calltest {
namespace out_test {
namespace {

using Udp = LoopbackUdp;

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
    call_out_drain(); // the long queue went to the sending thread
    EXPECT_EQ(a.recv_all(), want_a);
    EXPECT_EQ(b.recv_all(), want_b);
}

// Datagrams queued unsealed leave sealed with their own keys, whatever the runs: runs of one key
// longer than a sealing group, keys that alternate, and sealed datagrams between them.
TEST(CallOut, UnsealedDatagramsLeaveSealedWithTheirKeys)
{
    Udp from, a;
    sockaddr_storage to = loopback_addr(a.port);
    anl_seal_key keys[2];
    for (int k = 0; k < 2; k++) {
        memset(keys[k].pkt, 0x10 + k, sizeof keys[k].pkt);
        memset(keys[k].mac, 0x20 + k, sizeof keys[k].mac);
    }
    // key: 0 or 1, or -1 for a datagram queued sealed (as it is).
    std::vector<int> plan = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 1, 0, 1, 1, -1, -1, 0};
    std::vector<std::vector<uint8_t>> want;
    int index = 0;
    for (int key : plan) {
        size_t len = index % 3 ? 1200 : 200;
        std::vector<uint8_t> d = datagram(index++, len);
        if (key < 0) {
            call_out_send(from.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to));
            want.push_back(d);
            continue;
        }
        call_out_send_unsealed(from.fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to),
                               &keys[key]);
        uint8_t *buf = d.data();
        uint32_t len32 = (uint32_t)len;
        anl_seal_many(&keys[key], 1, &buf, &len32);
        want.push_back(d);
    }
    call_out_flush();
    call_out_drain();
    EXPECT_EQ(a.recv_all(), want);
}

// A transport builds its datagrams in the buffer the thread lends. Queued unsealed, the lent
// buffer is queued where it lies and the next loan is another buffer; meanwhile batches are sent
// and filled around it (another socket, copied datagrams, a full batch, the sending thread), and
// one sent by copy is given back. Every datagram must leave intact, sealed, in order.
TEST(CallOut, LentBuffersLeaveWhereTheyLie)
{
    Udp from, a, b;
    sockaddr_storage to_a = loopback_addr(a.port), to_b = loopback_addr(b.port);
    const auto *sa = reinterpret_cast<const sockaddr *>(&to_a);
    anl_seal_key key;
    memset(key.pkt, 0x31, sizeof key.pkt);
    memset(key.mac, 0x42, sizeof key.mac);
    std::vector<std::vector<uint8_t>> want;
    int index = 0;
    auto sealed = [&](std::vector<uint8_t> d) {
        uint8_t *p = d.data();
        uint32_t n = (uint32_t)d.size();
        anl_seal_many(&key, 1, &p, &n);
        return d;
    };

    uint8_t *first = call_out_lend(1500);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(call_out_lend(1500), nullptr); // one out at a time
    std::vector<uint8_t> d = datagram(index++, 1200);
    memcpy(first, d.data(), d.size());
    call_out_send_unsealed(from.fd, first, d.size(), sa, &key);
    want.push_back(sealed(d));

    // Built in the next loan while another socket's datagram sends the batch and copied ones
    // queue behind it.
    uint8_t *next = call_out_lend(1500);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, first); // first is queued
    d = datagram(index++, 1200);
    memcpy(next, d.data(), d.size());
    std::vector<uint8_t> other = datagram(index++, 300);
    call_out_send(from.fd, other.data(), other.size(), reinterpret_cast<const sockaddr *>(&to_b));
    std::vector<uint8_t> copied = datagram(index++, 1200);
    call_out_send(from.fd, copied.data(), copied.size(), sa);
    call_out_flush();
    call_out_send(from.fd, copied.data(), copied.size(), sa);
    want.push_back(copied);
    want.push_back(copied);
    call_out_send_unsealed(from.fd, next, d.size(), sa, &key);
    want.push_back(sealed(d));

    // Sent by copy (as to the relay), then given back: lent again.
    uint8_t *relayed = call_out_lend(1500);
    ASSERT_NE(relayed, nullptr);
    d = datagram(index++, 800);
    memcpy(relayed, d.data(), d.size());
    call_out_send(from.fd, relayed, d.size(), sa);
    want.push_back(d);
    call_out_give_back(relayed);
    call_out_give_back(first); // not the lent one: nothing happens
    EXPECT_EQ(call_out_lend(2000), nullptr); // larger than a slot
    // More than a batch holds, every one built in a loan: full batches go to the sending thread
    // while the next ones are built.
    for (int i = 0; i < 80; i++) {
        uint8_t *buf = call_out_lend(1500);
        ASSERT_NE(buf, nullptr);
        d = datagram(index++, i % 7 ? 1200 : 100);
        memcpy(buf, d.data(), d.size());
        call_out_send_unsealed(from.fd, buf, d.size(), sa, &key);
        want.push_back(sealed(d));
    }
    call_out_flush();
    call_out_drain();
    EXPECT_EQ(a.recv_all(), want);
    EXPECT_EQ(b.recv_all(), std::vector<std::vector<uint8_t>>{other});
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
    auto sessions = [&] {
        int n = 0;
        for (qix_call *c = qix_node_calls(&device.node); c; c = qix_call_next(c))
            n += qix_call_state(c) != QIX_CALL_ENDED;
        return n;
    };
    int answers = 0;
    run_until([&] {
        for (const auto &d : peer.recv_all())
            answers += d.size() <= QIX_DIRECT_MSG_MAX;
        return sessions() >= 5 && answers >= 5;
    }, 2000);
    EXPECT_EQ(sessions(), 5);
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
// datagrams must still all leave, one by one. The sending thread then sends one by one for a
// minute and segments again after it.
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
        call_out_drain();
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
    call_out_drain(); // runs of ten went to the sending thread, which learnt the refusal
    EXPECT_EQ(a.recv_all(), want);

    if (!gro_ok)
        GTEST_SKIP() << "no way to see segmented sends here";
    for (size_t n : send_run())
        EXPECT_EQ(n, 1200u) << "segmented within the minute after a refusal";
    fake.advance(60000);
    EXPECT_EQ(longest_of(send_run()), 12000u) << "segmenting did not come back";
}

// The send seam in place of the sockets: what each batch and each single send carried.
struct SeamRecorder {
    struct Batch {
        int fd;
        std::vector<size_t> segs; // per message: its segment size, 0 when not segmented
    };
    std::vector<Batch> batches;
    std::vector<std::vector<uint8_t>> sent; // every datagram, batches split into them, in order
    int singles = 0;
    int refuse = 0; // errno for the next batch, then 0
    qix_udp_out out{send_one, send_batch, this};

    SeamRecorder() { qix_udp_set_out(&out); }
    ~SeamRecorder() { qix_udp_set_out(nullptr); }
    SeamRecorder(const SeamRecorder &) = delete;
    SeamRecorder &operator=(const SeamRecorder &) = delete;

    static ssize_t send_one(int, const void *data, size_t len, const sockaddr *, void *arg)
    {
        auto *r = static_cast<SeamRecorder *>(arg);
        r->singles++;
        const auto *p = static_cast<const uint8_t *>(data);
        r->sent.emplace_back(p, p + len);
        return (ssize_t)len;
    }
    static int send_batch(int fd, mmsghdr *msgs, unsigned count, void *arg)
    {
        auto *r = static_cast<SeamRecorder *>(arg);
        Batch b{fd, {}};
        for (unsigned m = 0; m < count; m++) {
            const msghdr &h = msgs[m].msg_hdr;
            uint16_t seg = 0;
            if (const cmsghdr *cm = h.msg_controllen ? CMSG_FIRSTHDR(&h) : nullptr)
                memcpy(&seg, CMSG_DATA(cm), sizeof seg);
            b.segs.push_back(seg);
        }
        r->batches.push_back(b);
        if (r->refuse) {
            errno = r->refuse;
            r->refuse = 0;
            return -1;
        }
        for (unsigned m = 0; m < count; m++)
            for (size_t i = 0; i < msgs[m].msg_hdr.msg_iovlen; i++) {
                const iovec &v = msgs[m].msg_hdr.msg_iov[i];
                const auto *p = static_cast<const uint8_t *>(v.iov_base);
                r->sent.emplace_back(p, p + v.iov_len);
            }
        return (int)count;
    }
};

// Through the seam a flush is one batch per socket, runs still segmented, and no socket is
// touched (the descriptors here are not open). A segmented batch refused with EIO leaves one
// datagram at a time; the next minute's batches are not segmented, then segmenting returns.
TEST(CallOutSeam, BatchesAndRefusalsThroughTheSeam)
{
    qixtest::FakeClock fake(int64_t(1) << 50); // past any earlier refusal's minute on this thread
    SeamRecorder rec;
    const int fd_a = 1000, fd_b = 1001;
    sockaddr_storage to = loopback_addr(9);
    auto queue = [&](int fd, int first, int n, std::vector<std::vector<uint8_t>> *want) {
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> d = datagram(first + i, i == n - 1 ? 300 : 1200);
            call_out_send(fd, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&to));
            want->push_back(d);
        }
    };
    std::vector<std::vector<uint8_t>> want;
    queue(fd_a, 0, 5, &want);
    queue(fd_b, 5, 3, &want); // another socket sends what fd_a queued first
    call_out_flush();
    EXPECT_EQ(rec.sent, want);
    ASSERT_EQ(rec.batches.size(), 2u);
    EXPECT_EQ(rec.batches[0].fd, fd_a);
    EXPECT_EQ(rec.batches[0].segs, std::vector<size_t>{1200});
    EXPECT_EQ(rec.batches[1].fd, fd_b);
    EXPECT_EQ(rec.batches[1].segs, std::vector<size_t>{1200});
    EXPECT_EQ(rec.singles, 0);

    const struct {
        int refuse;
        int64_t advance_ms;
        std::vector<size_t> segs; // of the batch the flush made
        int singles;              // datagrams that then left one by one
    } steps[] = {
        {EIO, 0, {1200}, 4},                 // refused: all four one by one
        {0, 59000, {0, 0, 0, 0}, 0},         // within the minute: not segmented
        {0, 1000, {1200}, 0},                // the minute is over
        {EAGAIN, 0, {1200}, 4},              // any other failure: one by one, segmenting kept
        {0, 0, {1200}, 0},
    };
    int index = 100;
    for (const auto &st : steps) {
        SCOPED_TRACE(testing::Message() << "refuse " << st.refuse << " after " << st.advance_ms);
        fake.advance(st.advance_ms);
        rec.batches.clear();
        rec.sent.clear();
        rec.singles = 0;
        rec.refuse = st.refuse;
        want.clear();
        queue(fd_a, index, 4, &want);
        index += 4;
        call_out_flush();
        EXPECT_EQ(rec.sent, want);
        ASSERT_EQ(rec.batches.size(), 1u);
        EXPECT_EQ(rec.batches[0].segs, st.segs);
        EXPECT_EQ(rec.singles, st.singles);
    }
}

} // namespace
} // namespace out_test
} // namespace calltest
