// Forwards judged by the list that the peer's session tells: which UDP targets it can judge
// (addresses, not names), the device's own refusal standing against a list that shows the
// target, a list that no longer counts once its session ended, and a refused reverse forward
// asked again only when a list allows it.
#include "fwd_fixture.h"

#include "engine/core/local.h"
#include "testutil.h"

namespace fwd_heard_test {

namespace {

using fwdtest::FwdFixture;

class FwdHeard : public FwdFixture {
  public:
    // The session tells a list made of resource lines.
    void tell(qix_peer *p, std::vector<std::string> lines)
    {
        std::vector<qix_res> list(lines.size());
        char err[200];
        for (size_t i = 0; i < lines.size(); i++)
            ASSERT_EQ(qix_res_from_line(&list[i], lines[i].c_str(), err, sizeof err), 0) << err;
        qix_fwds_heard(p, list.data(), (int)list.size());
    }

    std::string status(qix_peer *p, int index)
    {
        char buf[160];
        const char *s = qix_peer_forward_info(p, index, nullptr, nullptr, nullptr, buf, sizeof buf);
        return s ? s : "(none)";
    }

    // One datagram from a loopback socket of ours to a UDP forward's port.
    void datagram_to(int port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = qixtest::loopback4((uint16_t)port);
        EXPECT_EQ(sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 1);
        close(fd);
    }
};

// One list judges every UDP -L forward it can: an address it publishes is plainly up, one it
// does not is "up, refused" with the reason, localhost is the device's 127.0.0.1 and ::1, and a
// name (which the device resolves) is never judged. The next list publishes the refused one.
TEST_F(FwdHeard, AListJudgesTheUdpTargetsItCan)
{
    listen();
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    up(p);
    struct Case {
        const char *host;
        int port;
        const char *status;
    } cases[] = {
        {"127.0.0.2", 5353, "up"},
        {"127.0.0.2", 5999, "up, refused: 127.0.0.2:5999/udp not published by the peer"},
        {"localhost", 5354, "up"},
        {"::1", 5354, "up"},
        {"127.0.0.1", 5354, "up"},
        {"::1", 5353, "up, refused: [::1]:5353/udp not published by the peer"},
        {"dns.invalid", 53, "up"},
    };
    std::vector<int> index;
    for (const Case &c : cases)
        index.push_back(add(p, 'L', 1, nullptr, 0, c.host, c.port));
    tell(p, {"udp 127.0.0.2:5353 dns", "udp localhost:5354 local", "tcp 127.0.0.2:5999 web"});
    for (size_t i = 0; i < index.size(); i++) {
        SCOPED_TRACE(std::string(cases[i].host) + ":" + std::to_string(cases[i].port));
        ASSERT_GE(index[i], 0);
        EXPECT_EQ(status(p, index[i]), cases[i].status);
    }
    qix_fwd_status st;
    ASSERT_EQ(qix_peer_forward_state(p, index[1], &st), 0);
    EXPECT_EQ(st.state, (uint32_t)QIX_FWD_UP);
    EXPECT_NE(st.refusing, 0u);
    EXPECT_EQ(st.refused_targets, 0u); // nothing was sent, so nothing was refused yet

    tell(p, {"udp 127.0.0.2:5999 dns2"});
    EXPECT_EQ(status(p, index[1]), "up");
    EXPECT_EQ(status(p, index[0]), "up, refused: 127.0.0.2:5353/udp not published by the peer");
}

// The device's refusal is the authority: a list that shows the target does not clear it, unless
// that list publishes what the list before it did not.
TEST_F(FwdHeard, TheDevicesRefusalStandsUntilAListPublishesAnew)
{
    listen(); // the device's policy takes UDP to 127.0.0.1 only
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    up(p);
    uint16_t port = qixtest::free_port(SOCK_DGRAM);
    int i = add(p, 'L', 1, nullptr, 0, "127.0.0.2", port);
    ASSERT_GE(i, 0);
    std::string published = "udp 127.0.0.2:" + std::to_string(port) + " it";
    std::string refused = "up, refused: 127.0.0.2:" + std::to_string(port) + "/udp not published by the peer";
    tell(p, {published}); // the list shows it, but the device's policy does not take it
    EXPECT_EQ(status(p, i), "up");
    datagram_to(fwd(p, i)->local_port);
    ASSERT_TRUE(run_until([&] { return fwd(p, i)->refused_targets == 1; }));
    EXPECT_EQ(status(p, i), refused);

    tell(p, {published}); // the same list again
    EXPECT_EQ(status(p, i), refused);
    tell(p, {}); // a list without it, then one that publishes it anew
    EXPECT_EQ(status(p, i), refused);
    tell(p, {published});
    EXPECT_EQ(status(p, i), "up");
}

// A list counts for its session only: once the session ends, a forward added is not judged by
// it, while what the list said of the forwards it judged stays; both show that they wait for a
// session.
TEST_F(FwdHeard, AnEndedSessionsListJudgesNothingNew)
{
    listen();
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    up(p);
    int judged = add(p, 'L', 1, nullptr, 0, "127.0.0.2", 5999);
    tell(p, {"udp 127.0.0.2:5353 dns"});
    EXPECT_EQ(status(p, judged), "up, refused: 127.0.0.2:5999/udp not published by the peer");
    qix_call_end(qix_peer_call(p), "closed");
    ASSERT_EQ(qix_peer_call(p), nullptr);
    int later = add(p, 'L', 1, nullptr, 0, "127.0.0.2", 5998);
    ASSERT_GE(later, 0);
    const std::string waiting = std::string("up, waiting: ") + qix_peer_shown(p) + " not connected";
    EXPECT_EQ(status(p, later), waiting);
    EXPECT_EQ(fwd(p, later)->refusing, 0u);
    EXPECT_EQ(status(p, judged), waiting);
    EXPECT_NE(fwd(p, judged)->refusing, 0u);
}

// A reverse forward refused by the device's policy is asked again when a list allows its port
// (on loopback or, with "lan:", beyond it) and not for a list that does not; the device's answer
// decides whether it comes up.
TEST_F(FwdHeard, ARefusedReverseForwardIsAskedWhenAListAllowsIt)
{
    qix_policy_clear(&policy);
    listen();
    qix_peer *p = peer(QIX_CONNECT_KEEP);
    up(p);
    uint16_t port = qixtest::free_port();
    std::string rport = std::to_string(port);
    int i = add(p, 'R', 0, "127.0.0.1", port, "127.0.0.1", 22);
    int lan = add(p, 'R', 0, "0.0.0.0", port, "127.0.0.1", 23);
    ASSERT_GE(i, 0);
    ASSERT_GE(lan, 0);
    ASSERT_TRUE(run_until([&] { return fwd(p, i)->refused && fwd(p, lan)->refused; }));

    tell(p, {"tcp 127.0.0.1:" + rport + " web"}); // no reverse permission
    EXPECT_EQ(fwd(p, i)->asked, 0u);
    tell(p, {"reverse " + rport + " back"}); // on loopback only: not the 0.0.0.0 one
    EXPECT_EQ(fwd(p, i)->asked, 1u);
    EXPECT_EQ(fwd(p, lan)->asked, 0u);
    // The device still refuses (its policy has not changed): refused again, not retried.
    ASSERT_TRUE(run_until([&] { return !fwd(p, i)->asked; }));
    EXPECT_EQ(status(p, i), "refused: the device publishes no reverse " + rport);
    EXPECT_EQ(fwd(p, i)->retry_t, nullptr);

    ASSERT_EQ(qix_policy_add_reverse(&policy, rport.c_str()), 0);
    tell(p, {"reverse " + rport + " back"});
    ASSERT_TRUE(run_until([&] { return fwd(p, i)->up == 1; }));
    EXPECT_EQ(status(p, i), "up (callee port " + rport + ")");
    EXPECT_EQ(status(p, lan), "refused: the device publishes no reverse lan:" + rport);
}

} // namespace

} // namespace fwd_heard_test
