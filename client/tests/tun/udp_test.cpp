// UDP through the TUN engine, packets fed in memory: a datagram becomes a flow of the session's
// forwarder, answers go back from the flow's destination, flows end after 60 s without use, and
// the limits (4096 flows; answers of up to 65,507 bytes, the most an IPv4 datagram carries).
#include "engine_fixture.h"

namespace udp_test {

namespace {

using namespace tuntest;
using tunpkt::addr;

const uint32_t APP = addr(198, 19, 0, 7);
const uint32_t DNS = addr(198, 18, 0, 53);

// Adds to the fixture a reader of the engine's output that gives whole and fragmented answers the
// same form, so the tests compare addresses, ports and payload alike.
class Udp : public Routed {
  protected:
    // Reassembles the fragments written since the last take into UDP payloads.
    std::vector<Seg> datagrams()
    {
        std::vector<Seg> r;
        std::string frags;
        Seg head;
        for (const Seg &s : take()) {
            // The mask covers the more-fragments bit (0x2000) and the 13-bit offset but not
            // don't-fragment (0x4000), so zero means an unfragmented packet, whose ports and data
            // are already parsed.
            if ((s.frag & 0x3fff) == 0) {
                r.push_back(s);
                continue;
            }
            if ((s.frag & 0x1fff) == 0)
                head = s;
            // Pieces are joined in the order they were written and their offsets are not compared,
            // so this relies on the fragments of one datagram coming in order and not mixed with
            // another's.
            frags += s.data;
            if (!(s.frag & 0x2000)) { // the last fragment
                // Only the first fragment carries the UDP header, so the joined bytes start with
                // its 8 bytes: source port at 0, destination port at 2, payload from 8.
                head.data = frags.substr(8);
                head.sport = load16_be((const uint8_t *)frags.data());
                head.dport = load16_be((const uint8_t *)frags.data() + 2);
                r.push_back(head);
                frags.clear();
            }
        }
        return r;
    }
};

TEST_F(Udp, ADatagramAndItsAnswers)
{
    feed(tunpkt::udp(APP, 5353, DNS, 53, "query"));
    feed(tunpkt::udp(APP, 5353, DNS, 53, "again"));
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0].host, "198.18.0.53");
    EXPECT_EQ(fake.sent[0].port, 53);
    EXPECT_EQ(fake.sent[0].data, "query");
    EXPECT_EQ(fake.sent[1].key, fake.sent[0].key) << "one flow for one four-tuple";
    // Only the source port differs, which is enough for a flow of its own; the three datagrams so
    // far make the two flows that the status shows below.
    feed(tunpkt::udp(APP, 5354, DNS, 53, "other"));
    EXPECT_NE(fake.sent[2].key, fake.sent[0].key);

    fake.sent[0].deliver(fake.sent[0].key, (const uint8_t *)"answer", 6);
    std::vector<Seg> out = datagrams();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].src, DNS);
    EXPECT_EQ(out[0].sport, 53);
    EXPECT_EQ(out[0].dst, APP);
    EXPECT_EQ(out[0].dport, 5353);
    EXPECT_EQ(out[0].data, "answer");
    EXPECT_NE(status().find("\"udp\":2,"), std::string::npos) << status();
}

TEST_F(Udp, AnswersUpToWhatIPv4Carries)
{
    feed(tunpkt::udp(APP, 5353, DNS, 53, "q"));
    ASSERT_EQ(fake.sent.size(), 1u);
    std::string big(QIX_TUN_UDP_PAYLOAD_MAX, 'x');
    // Bytes that vary with their position make a lost or misplaced fragment show in the
    // comparison, which a run of one letter could hide.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7);
    fake.sent[0].deliver(fake.sent[0].key, (const uint8_t *)big.data(), big.size());
    std::vector<Seg> out = datagrams();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].data == big) << "65,507 bytes arrive whole, in fragments";
    std::string before = status();
    std::string over(QIX_TUN_UDP_PAYLOAD_MAX + 1, 'x');
    // One byte past the limit: nothing is written, not even a first fragment, and the answer
    // counts as dropped.
    fake.sent[0].deliver(fake.sent[0].key, (const uint8_t *)over.data(), over.size());
    EXPECT_TRUE(take().empty());
    EXPECT_NE(status().find("\"dropped\":1,"), std::string::npos) << status();
}

TEST_F(Udp, FlowsEndAfterAMinuteUnusedOrWithTheirRoute)
{
    feed(tunpkt::udp(APP, 1000, DNS, 53, "a"));
    advance(30000);
    feed(tunpkt::udp(APP, 1001, DNS, 53, "b"));
    advance(31000); // the first is 61 s old, the second 31 s
    ASSERT_EQ(fake.forgotten.size(), 1u);
    EXPECT_EQ(fake.forgotten[0], fake.sent[0].key);
    EXPECT_NE(status().find("\"udp\":1,"), std::string::npos);
    // The second flow has been idle for only 31 s, so its end here comes from the route's removal,
    // not from the timeout.
    qix_tun_route_del(t, 1);
    ASSERT_EQ(fake.forgotten.size(), 2u);
    EXPECT_EQ(fake.forgotten[1], fake.sent[1].key);
}

TEST_F(Udp, AtMost4096Flows)
{
    // Source ports 1024 to 5119 give each datagram a flow of its own; 9999 below lies outside them
    // and so needs one more.
    for (int i = 0; i < QIX_TUN_UDP_MAX; i++)
        feed(tunpkt::udp(APP, (uint16_t)(1024 + i), DNS, 53, "x"));
    EXPECT_EQ(fake.sent.size(), (size_t)QIX_TUN_UDP_MAX);
    feed(tunpkt::udp(APP, 9999, DNS, 53, "x"));
    EXPECT_EQ(fake.sent.size(), (size_t)QIX_TUN_UDP_MAX);
    // The refused datagram neither pushes out an existing flow nor counts in udp_total.
    EXPECT_NE(status().find("\"udp\":4096,\"tcp_total\":0,\"udp_total\":4096,"), std::string::npos) << status();
    EXPECT_NE(status().find("\"dropped\":1,"), std::string::npos) << status();
}

TEST_F(Udp, WithoutASessionTheDatagramIsDropped)
{
    fake.calls[1] = false;
    feed(tunpkt::udp(APP, 1000, DNS, 53, "a"));
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_NE(status().find("\"dropped\":1,"), std::string::npos) << status();
}

} // namespace

} // namespace udp_test
