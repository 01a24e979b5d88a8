// The stack's fast paths: its checksum against a plain word-by-word sum, and the ACKs of an
// input batch (one per connection for a burst, duplicates never merged, none delayed past the
// batch).
#include "engine_fixture.h"

#include "lwip/inet_chksum.h"

#include <random>

namespace stack_test {

namespace {

using namespace tuntest;
using tunpkt::addr;

// Words in memory order, a last odd byte as the first byte of a zero-padded word, end-around
// carry after every addition.
uint16_t plain_sum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; i += 2) {
        uint8_t w[2] = {p[i], i + 1 < n ? p[i + 1] : (uint8_t)0};
        uint16_t v;
        memcpy(&v, w, 2);
        s += v;
        s = (s & 0xffff) + (s >> 16);
    }
    return (uint16_t)s;
}

TEST(TunChecksum, MatchesAPlainSumAtEveryLengthAndOffset)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(65536 + 16);
    for (uint8_t &b : buf)
        b = (uint8_t)rng();
    for (size_t off = 0; off < 8; off++)
        for (size_t n = 0; n < 80; n++)
            ASSERT_EQ(qix_lwip_chksum(buf.data() + off, (int)n), plain_sum(buf.data() + off, n))
                << "offset " << off << ", length " << n;
    // Long runs, and all ones (every addition carries).
    for (size_t n : {1499, 8960, 65535})
        EXPECT_EQ(qix_lwip_chksum(buf.data() + 3, (int)n), plain_sum(buf.data() + 3, n)) << n;
    std::vector<uint8_t> ones(65535, 0xff);
    EXPECT_EQ(qix_lwip_chksum(ones.data(), 65535), plain_sum(ones.data(), 65535));
    // The stack's checks over packets summed elsewhere come out right.
    tunpkt::Bytes p = tunpkt::tcp(addr(198, 19, 0, 7), 40000, addr(198, 18, 0, 5), 80, 1, 2,
                                  tunpkt::ACK, std::string(1001, 'x'));
    EXPECT_EQ(inet_chksum(p.data(), 20), 0);
}

class Acks : public Engine {
  protected:
    // Two connections from one client to two addresses of a routed network, their handshakes
    // taken.
    Client a{this, addr(198, 19, 0, 7), addr(198, 18, 0, 5), 40000, 7};
    Client b{this, addr(198, 19, 0, 7), addr(198, 18, 0, 6), 40001, 7};
    void connect_both()
    {
        char err[200];
        ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
        ASSERT_TRUE(a.connect());
        ASSERT_TRUE(b.connect());
        take();
    }
    // The packets, read in one readable callback.
    void batch(const std::vector<Bytes> &pkts)
    {
        for (const Bytes &p : pkts)
            fake.in.push_back(p);
        fake.readable(fake.readable_arg, reinterpret_cast<qix_tundev *>(&fake));
    }
    // The pure ACKs written to the client since the last take.
    std::vector<uint32_t> acks_to(const Client &c)
    {
        std::vector<uint32_t> r;
        for (const Seg &s : take())
            if (s.ok && s.proto == 6 && s.dport == c.sport && s.flags == tunpkt::ACK && s.data.empty())
                r.push_back(s.ack);
        return r;
    }
    Bytes seg(Client &c, uint32_t seq, size_t n)
    {
        return tunpkt::tcp(c.src, c.sport, c.dst, c.dport, seq, c.rcv, tunpkt::ACK,
                           std::string(n, 'd'));
    }
};

TEST_F(Acks, ABurstGetsOneAckPerConnection)
{
    // No session: the connections wait with their bytes buffered, and the stack still ACKs.
    ASSERT_NO_FATAL_FAILURE(connect_both());
    std::vector<Bytes> pkts;
    uint32_t a0 = a.snd, b0 = b.snd;
    for (uint32_t i = 0; i < 16; i++) {
        pkts.push_back(seg(a, a0 + i * 1000, 1000));
        pkts.push_back(seg(b, b0 + i * 1000, 1000));
    }
    batch(pkts);
    std::vector<Seg> all = take();
    fake.out.clear();
    size_t to_a = 0, to_b = 0;
    for (const Seg &s : all) {
        ASSERT_TRUE(s.ok && s.flags == tunpkt::ACK && s.data.empty());
        if (s.dport == a.sport) {
            to_a++;
            EXPECT_EQ(s.ack, a0 + 16000);
        } else {
            to_b++;
            EXPECT_EQ(s.ack, b0 + 16000);
        }
    }
    EXPECT_EQ(to_a, 1u);
    EXPECT_EQ(to_b, 1u);
    // The next batch has its own ACK.
    a.snd = a0 + 16000;
    batch({seg(a, a.snd, 1000), seg(a, a.snd + 1000, 1000)});
    EXPECT_EQ(acks_to(a), (std::vector<uint32_t>{a0 + 18000}));
}

TEST_F(Acks, DuplicatesAfterALossAllReachTheSender)
{
    char err[200];
    ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
    Client c{this, addr(198, 19, 0, 7), addr(198, 18, 0, 5), 40000, 7};
    ASSERT_TRUE(c.connect());
    take();
    uint32_t s0 = c.snd;
    // Segment 2 of 0..5 is lost: segment 1's ACK and a duplicate for each later segment all
    // acknowledge s0 + 2000, and the sender needs every one of them to retransmit quickly.
    std::vector<Bytes> pkts;
    for (uint32_t i = 0; i < 6; i++)
        if (i != 2)
            pkts.push_back(seg(c, s0 + i * 1000, 1000));
    batch(pkts);
    std::vector<uint32_t> acks = acks_to(c);
    size_t dups = 0;
    for (uint32_t a : acks)
        dups += a == s0 + 2000;
    EXPECT_EQ(dups, 4u);
    // The lost segment arrives: everything is acknowledged at once.
    batch({seg(c, s0 + 2000, 1000)});
    EXPECT_EQ(acks_to(c), (std::vector<uint32_t>{s0 + 6000}));
}

// The stack would ACK only every second segment and leave an odd last one to its timer (up to
// 250 ms, while the local sender's round trip is microseconds): each batch's data is
// acknowledged by the batch's end, the clock standing still, once per connection.
TEST_F(Acks, EveryBatchIsAcknowledgedWhole)
{
    ASSERT_NO_FATAL_FAILURE(connect_both());
    struct Case {
        uint32_t to_a, to_b; // segments of 1000 bytes in one batch
    } cases[] = {{1, 0}, {3, 0}, {1, 1}, {3, 2}, {0, 5}};
    for (const Case &k : cases) {
        std::vector<Bytes> pkts;
        for (uint32_t i = 0; i < k.to_a || i < k.to_b; i++) {
            if (i < k.to_a)
                pkts.push_back(seg(a, a.snd + i * 1000, 1000));
            if (i < k.to_b)
                pkts.push_back(seg(b, b.snd + i * 1000, 1000));
        }
        a.snd += k.to_a * 1000;
        b.snd += k.to_b * 1000;
        batch(pkts);
        std::vector<uint32_t> to_a, to_b;
        for (const Seg &s : take()) {
            ASSERT_TRUE(s.ok && s.flags == tunpkt::ACK && s.data.empty());
            (s.dport == a.sport ? to_a : to_b).push_back(s.ack);
        }
        EXPECT_EQ(to_a, k.to_a ? std::vector<uint32_t>{a.snd} : std::vector<uint32_t>{})
            << k.to_a << "+" << k.to_b;
        EXPECT_EQ(to_b, k.to_b ? std::vector<uint32_t>{b.snd} : std::vector<uint32_t>{})
            << k.to_a << "+" << k.to_b;
    }
    // Nothing was left for the timer.
    advance(250);
    EXPECT_TRUE(take().empty());
}

} // namespace

} // namespace stack_test
