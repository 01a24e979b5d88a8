// Packets from the device that the stack would refuse (a bad header, a bad checksum, a wrong
// version, a length that does not add up) count as dropped, never as received, and reach
// neither a flow nor a connection; sound ones, a UDP datagram without a checksum and one in
// fragments among them, are taken.
#include "engine_fixture.h"

#include <algorithm>

namespace packet_check_test {

namespace {

using namespace tuntest;
using tunpkt::addr;

const uint32_t APP = addr(198, 19, 0, 7);
const uint32_t FAR = addr(198, 18, 0, 53);

// The IP header's checksum made right again after a change (over what there is of it).
void resum(Bytes &p)
{
    size_t hl = std::min((size_t)(p[0] & 15) * 4, p.size());
    store16_be(&p[10], 0);
    store16_be(&p[10], tunpkt::fold(tunpkt::sum16(p.data(), hl)));
}

class TunPacketChecks : public Routed {
  protected:
    // Feeds the datagram as two fragments, the first with 48 bytes of it.
    void feed_in_two(const Bytes &whole)
    {
        size_t cut = 20 + 48;
        Bytes a(whole.begin(), whole.begin() + cut), b(whole.begin(), whole.begin() + 20);
        b.insert(b.end(), whole.begin() + cut, whole.end());
        store16_be(&a[2], (uint16_t)a.size());
        store16_be(&a[6], 0x2000); // more fragments
        store16_be(&b[2], (uint16_t)b.size());
        store16_be(&b[6], 48 / 8);
        resum(a);
        resum(b);
        feed(a);
        feed(b);
    }
    // The counters of the status document, as "packets_in":..,"packets_out":..,"dropped":..
    std::string counts(int in, int out, int dropped)
    {
        return "\"packets_in\":" + std::to_string(in) + ",\"packets_out\":" + std::to_string(out) +
               ",\"dropped\":" + std::to_string(dropped) + ",";
    }
};

Bytes syn(uint16_t sport) { return tunpkt::tcp(APP, sport, FAR, 80, 1000, 0, tunpkt::SYN); }
Bytes dgram(const std::string &data) { return tunpkt::udp(APP, 5353, FAR, 53, data); }

// A TCP segment whose header claims doff bytes (its checksum right).
Bytes tcp_doff(size_t doff)
{
    Bytes t(20, 0);
    store16_be(&t[0], 40000);
    store16_be(&t[2], 80);
    t[12] = (uint8_t)((doff / 4) << 4);
    t[13] = tunpkt::SYN;
    store16_be(&t[14], 65535);
    return tunpkt::ip4(6, APP, FAR, t);
}

// A UDP datagram whose length field says len (its checksum right over what is there).
Bytes udp_len(uint16_t len)
{
    Bytes u(8 + 5, 'x');
    store16_be(&u[0], 5353);
    store16_be(&u[2], 53);
    store16_be(&u[4], len);
    return tunpkt::ip4(17, APP, FAR, u);
}

TEST_F(TunPacketChecks, RefusedPacketsCountAsDropped)
{
    struct Case {
        const char *what;
        Bytes pkt;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, Bytes p, auto change) {
        change(p);
        cases.push_back({what, p});
    };
    add("header checksum", syn(40001), [](Bytes &p) { p[10] ^= 1; });
    add("version 6 in an IPv4 header", syn(40002), [](Bytes &p) { p[0] = 0x65; resum(p); });
    add("version 5", syn(40003), [](Bytes &p) { p[0] = 0x55; resum(p); });
    add("total length past the packet", syn(40004), [](Bytes &p) {
        store16_be(&p[2], (uint16_t)(p.size() + 1));
        resum(p);
    });
    add("truncated", syn(40005), [](Bytes &p) { p.pop_back(); });
    add("total length inside the header", syn(40006), [](Bytes &p) {
        store16_be(&p[2], 19);
        resum(p);
    });
    add("header longer than the packet", dgram("x"), [](Bytes &p) { p[0] = 0x4f; resum(p); });
    add("TCP checksum", syn(40007), [](Bytes &p) { p[36] ^= 1; });
    add("TCP header cut", syn(40008), [](Bytes &p) {
        p.resize(36);
        store16_be(&p[2], 36);
        resum(p);
    });
    add("TCP data offset past the segment", tcp_doff(24), [](Bytes &) {});
    add("TCP data offset under 20", tcp_doff(16), [](Bytes &) {});
    add("UDP checksum (a byte changed)", dgram("query"), [](Bytes &p) { p[28] ^= 1; });
    add("UDP length short of the datagram", udp_len(12), [](Bytes &) {});
    add("UDP length past the datagram", udp_len(14), [](Bytes &) {});
    add("UDP length under its header", udp_len(7), [](Bytes &) {});
    int n = 0;
    for (const Case &c : cases) {
        feed(c.pkt);
        n++;
        EXPECT_NE(status().find(counts(0, 0, n)), std::string::npos) << c.what << ": " << status();
    }
    EXPECT_TRUE(take().empty()) << "no answer to any of them";
    EXPECT_TRUE(fake.sent.empty()) << fake.sent.size() << " reached a flow";
}

TEST_F(TunPacketChecks, SoundPacketsAreTaken)
{
    // A SYN is answered; a datagram with a checksum and one without (0) reach the flow.
    feed(syn(40001));
    std::vector<Seg> out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, tunpkt::SYN | tunpkt::ACK);
    feed(dgram("summed"));
    Bytes bare = dgram("bare");
    store16_be(&bare[26], 0);
    feed(bare);
    // A datagram in two fragments (the transport's checksum is the stack's to check).
    feed_in_two(dgram(std::string(100, 'f')));
    ASSERT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.sent[0].data, "summed");
    EXPECT_EQ(fake.sent[1].data, "bare");
    EXPECT_EQ(fake.sent[2].data, std::string(100, 'f'));
    EXPECT_NE(status().find(counts(5, 1, 0)), std::string::npos) << status();

    // The same with a byte of the datagram changed: the stack drops it once reassembled.
    Bytes spoiled = dgram(std::string(100, 'g'));
    spoiled[30] ^= 1;
    feed_in_two(spoiled);
    EXPECT_EQ(fake.sent.size(), 3u) << "a reassembled datagram with a bad checksum reached the flow";
}

} // namespace

} // namespace packet_check_test
