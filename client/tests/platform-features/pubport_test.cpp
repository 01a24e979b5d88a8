// Public ports: admission of connections on a public forward (allow list, quota, connections per
// mapping and per address, the per-address rate), the counts each admitted connection holds until
// it ends, also after failures, draining and the public ports document.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/peers/peers.h"
#include "engine_pair.h"
#include "engine/pub/pubport.h"
#include "pf_fixture.h"
#include "platform/sys.h"
#include "platform/text.h"

namespace pubport_test {

namespace {

using pftest::Engines;
using pftest::PlatformEngine;

struct Heard {
    std::vector<std::string> opened, refused, ended; // client, "reason/was_open", client
    static Heard *of(void *u) { return static_cast<Heard *>(u); }
};

// A loopback listener of the test's own: each connect() gives the accepted socket, whose peer is
// the client address the admission reads.
class Clients {
  public:
    explicit Clients(int family = AF_INET) : family_(family)
    {
        lfd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t len = addr(&a, 0);
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), len), 0);
        EXPECT_EQ(listen(lfd_, 256), 0);
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(a).sin_port
                                        : reinterpret_cast<sockaddr_in6 &>(a).sin6_port);
    }
    ~Clients() { close(lfd_); }
    // The accepted end of a new connection from the given IPv4 client address (127.x.y.z).
    int connect_from(const char *ip4 = "127.0.0.1")
    {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, ip4, &src.sin_addr);
        EXPECT_EQ(bind(c, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
        sockaddr_storage a{};
        socklen_t len = addr(&a, port_);
        if (family_ == AF_INET6) { // an IPv4 client of a dual-stack listener
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        } else {
            EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), len), 0);
        }
        int s = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        close(c); // the accepted end keeps its peer's address
        return s;
    }

  private:
    socklen_t addr(sockaddr_storage *a, uint16_t port)
    {
        if (family_ == AF_INET) {
            auto &a4 = reinterpret_cast<sockaddr_in &>(*a);
            a4.sin_family = AF_INET;
            a4.sin_port = htons(port);
            a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return sizeof a4;
        }
        auto &a6 = reinterpret_cast<sockaddr_in6 &>(*a);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        a6.sin6_addr = in6addr_any;
        return sizeof a6;
    }
    int family_;
    int lfd_ = -1;
    uint16_t port_ = 0;
};

// A direct peer in the table with one public L forward (mapping 77) that allows any client.
::testing::AssertionResult add_public(qix_peers *t, qix_peer **peer, int *index)
{
    uint8_t psk[32] = {1};
    qix_peer_params pp = {};
    pp.host = "127.0.0.1";
    pp.port = 9;
    pp.psk = psk;
    pp.connect = QIX_CONNECT_ON_DEMAND;
    char msg[200];
    int code = 0;
    if (!(*peer = qix_peers_create(t, &pp, msg, sizeof msg, &code)))
        return ::testing::AssertionFailure() << msg;
    qix_fwd_parts parts = {'L', 0, "127.0.0.1", 0, "127.0.0.1", 9};
    *index = qix_peer_forward_add_parts(*peer, &parts, 0, 77, msg, sizeof msg);
    if (*index < 0)
        return ::testing::AssertionFailure() << msg;
    if (qix_peer_forward_set_public(*peer, *index, nullptr, 0, 0) != 0)
        return ::testing::AssertionFailure() << "not made public";
    return ::testing::AssertionSuccess();
}

class PublicPorts : public Engines {
  protected:
    void SetUp() override
    {
        Engines::SetUp();
        e = make_in(dir, QIX_ROLE_DIRECT, "");
        ASSERT_NE(e, nullptr) << err;
        prev_log = qix_log_ctx_swap(&e->log); // as on the engine's thread
        qix_peers_cbs cbs = {};
        cbs.peer_opened = [](qix_peer *, uint64_t, uint16_t, const char *client, void *u) {
            Heard::of(u)->opened.push_back(client);
        };
        cbs.peer_refused = [](qix_peer *, uint64_t mapping, uint16_t, const char *, const char *why,
                                 int was_open, void *u) {
            EXPECT_EQ(mapping, 77u);
            Heard::of(u)->refused.push_back(std::string(why) + "/" + std::to_string(was_open));
        };
        cbs.peer_conn = [](qix_peer *, qix_call *, uint64_t, uint16_t, const char *client, int64_t,
                              int64_t, const qix_sublink_stats *, void *u) {
            Heard::of(u)->ended.push_back(client);
        };
        t = qix_peers_new(&e->node, nullptr, &cbs, &heard);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(add_public(t, &peer, &index));
        f = qix_peer_forward_at(peer, index);
    }
    void TearDown() override
    {
        qix_pub_alloc_set(nullptr);
        qix_peers_free(t);
        if (e)
            qix_log_ctx_swap(prev_log);
        Engines::TearDown();
    }
    // Admits a connection from ip; its record id, or 0 when refused (or kept without record).
    // An admitted socket would go to the session; here it is closed, its record stays.
    uint64_t admit(Clients &c, const char *ip = "127.0.0.1", int *result = nullptr)
    {
        uint64_t id = 0;
        int fd = c.connect_from(ip);
        int r = qix_pub_admit(f, fd, &id);
        if (r == 0)
            close(fd);
        if (result)
            *result = r;
        return r == 0 ? id : 0;
    }
    qix_engine *e = nullptr;
    qix_peers *t = nullptr;
    qix_peer *peer = nullptr;
    qix_forward *f = nullptr;
    int index = -1;
    Heard heard;
    qix_log_ctx *prev_log = nullptr;
};

TEST_F(PublicPorts, AllowListsAreSingleRulesAndMatchTheClient)
{
    const char *bad[][1] = {{"lan"}, {"*"}, {"nowhere"}, {nullptr}};
    for (auto &b : bad)
        EXPECT_EQ(qix_peer_forward_set_public(peer, index, b, 1, 0), -1);
    EXPECT_EQ(f->allow_count, 0);
    std::vector<const char *> many(65, "10.0.0.1");
    EXPECT_EQ(qix_peer_forward_set_public(peer, index, many.data(), 65, 0), -1);
    EXPECT_EQ(qix_peer_forward_set_public(peer, index + 1, nullptr, 0, 0), -1);

    const char *allow[] = {"127.0.0.2", "10.0.0.0/8"};
    ASSERT_EQ(qix_peer_forward_set_public(peer, index, allow, 2, 5), 0);
    EXPECT_EQ(f->rate, 5u);
    Clients c;
    EXPECT_NE(admit(c, "127.0.0.2"), 0u);
    int r = 0;
    EXPECT_EQ(admit(c, "127.0.0.3", &r), 0u);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(heard.refused, std::vector<std::string>{"allow_from/0"});
    ASSERT_EQ(heard.opened.size(), 1u);
    EXPECT_EQ(heard.opened[0].rfind("127.0.0.2:", 0), 0u) << heard.opened[0];
}

// An IPv4 client of a dual-stack listener is keyed, allowed and reported as plain IPv4.
TEST_F(PublicPorts, MappedClientsAreSeenAsIpv4)
{
    const char *allow[] = {"127.0.0.5"};
    ASSERT_EQ(qix_peer_forward_set_public(peer, index, allow, 1, 0), 0);
    Clients c(AF_INET6);
    EXPECT_NE(admit(c, "127.0.0.5"), 0u);
    ASSERT_EQ(heard.opened.size(), 1u);
    EXPECT_EQ(heard.opened[0].rfind("127.0.0.5:", 0), 0u) << heard.opened[0];
}

TEST_F(PublicPorts, LimitsPerMappingAndPerAddress)
{
    Clients c;
    qix_peers_set_limits(t, 3, 2, 0);
    std::vector<uint64_t> ids = {admit(c, "127.0.0.1"), admit(c, "127.0.0.1"), admit(c, "127.0.0.2")};
    int r = 0;
    EXPECT_EQ(admit(c, "127.0.0.1", &r), 0u); // a third from one address
    EXPECT_EQ(admit(c, "127.0.0.3", &r), 0u); // a fourth on the mapping
    EXPECT_EQ(heard.refused, (std::vector<std::string>{"mapping_full/0", "mapping_full/0"}));
    qix_peers_set_limits(t, 0, 2, 0);
    EXPECT_EQ(admit(c, "127.0.0.1", &r), 0u);
    EXPECT_EQ(heard.refused.back(), "address_full/0");
    EXPECT_EQ(f->pub_open, 3);
    // One ends: its mapping and its address each get their place back.
    qix_pub_failed(t, ids[0], "no_session");
    EXPECT_EQ(heard.refused.back(), "no_session/1");
    EXPECT_EQ(f->pub_open, 2);
    qix_peers_set_limits(t, 3, 2, 0);
    EXPECT_NE(admit(c, "127.0.0.1"), 0u);
}

// The per-address token bucket: a burst of half the rate per minute, then one per 60000/rate ms.
TEST_F(PublicPorts, NewConnectionsPerAddressPerMinute)
{
    qixtest::FakeClock clock;
    Clients c;
    qix_peers_set_limits(t, 0, 0, 120);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 60; i++)
        ids.push_back(admit(c));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
    int r = 0;
    EXPECT_EQ(admit(c, "127.0.0.1", &r), 0u);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(heard.refused.back(), "address_rate/0");
    EXPECT_NE(admit(c, "127.0.0.2"), 0u); // another address has its own bucket
    clock.advance(499);
    EXPECT_EQ(admit(c), 0u);
    clock.advance(1);
    EXPECT_NE(admit(c), 0u);
    EXPECT_EQ(admit(c), 0u);

    // Rate 1: one, then the next a minute later. The per-address limit is tested first.
    qix_peers_set_limits(t, 0, 0, 1);
    EXPECT_NE(admit(c, "127.0.0.9"), 0u);
    EXPECT_EQ(admit(c, "127.0.0.9"), 0u);
    clock.advance(60000);
    EXPECT_NE(admit(c, "127.0.0.9"), 0u);
    qix_peers_set_limits(t, 0, 2, 1);
    EXPECT_EQ(admit(c, "127.0.0.9"), 0u);
    EXPECT_EQ(heard.refused.back(), "address_full/0");
}

// Failures after admission give every count back, whichever way the connection ended; when no
// record can be kept, nothing is counted, so a mapping never fills with ghosts.
// A new list holds for the connections that are open: those it refuses end ("allow_from", counted
// as open before), those it admits go on, with the counts of each kept right.
TEST_F(PublicPorts, ANewAllowListEndsTheConnectionsItRefuses)
{
    Clients c;
    uint64_t a = admit(c, "127.0.0.2"), b = admit(c, "127.0.0.3"), d = admit(c, "127.0.0.4");
    ASSERT_TRUE(a && b && d);
    ASSERT_EQ(f->pub_open, 3);
    const char *allow[] = {"127.0.0.2", "127.0.0.4/32"};
    ASSERT_EQ(qix_peer_forward_set_public(peer, index, allow, 2, 0), 0);
    EXPECT_EQ(heard.refused, std::vector<std::string>{"allow_from/1"});
    EXPECT_EQ(f->pub_open, 2);
    ASSERT_EQ(t->pub_count, 2);
    std::vector<uint64_t> open = {t->pubs[0].id, t->pubs[1].id};
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (std::vector<uint64_t>{a, d}));
    EXPECT_TRUE(seen.has_log(": the new allow list ends 1 open connection(s)"));

    // The same list again, or one that admits everybody, ends nothing more.
    ASSERT_EQ(qix_peer_forward_set_public(peer, index, allow, 2, 0), 0);
    ASSERT_EQ(qix_peer_forward_set_public(peer, index, nullptr, 0, 0), 0);
    EXPECT_EQ(heard.refused.size(), 1u);
    EXPECT_EQ(f->pub_open, 2);
}

// A connection that waits for the session when a new list refuses it is closed and leaves the
// queue; the one the list admits waits on.
TEST_F(PublicPorts, AWaitingConnectionTheNewListRefusesIsClosed)
{
    qix_fwds_start(peer);
    ASSERT_GE(f->fd, 0);
    int fds[2];
    const char *from[] = {"127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 2; i++) {
        fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, to{};
        src.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, from[i], &src.sin_addr);
        ASSERT_EQ(bind(fds[i], reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
        to.sin_port = htons((uint16_t)f->local_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fds[i], reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        ASSERT_TRUE(pump([&] { return heard.opened.size() == (size_t)i + 1; }));
    }
    ASSERT_EQ(peer->fw.conn_count, 2);
    const char *allow[] = {"127.0.0.2"};
    ASSERT_EQ(qix_peer_forward_set_public(peer, index, allow, 1, 0), 0);
    EXPECT_EQ(heard.refused, std::vector<std::string>{"allow_from/1"});
    EXPECT_EQ(peer->fw.conn_count, 1);
    EXPECT_EQ(f->pub_open, 1);
    pollfd pf{fds[1], POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 5000), 1); // closed: its end of stream (or reset) is there
    pf = {fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0); // still waiting
    for (int c : fds)
        close(c);
}

TEST_F(PublicPorts, CountsAfterForcedFailures)
{
    Clients c;
    qix_peers_set_limits(t, 2, 1, 0);
    uint64_t a = admit(c, "127.0.0.1");
    ASSERT_NE(a, 0u);
    qix_pub_failed(t, a, "session_full");
    uint64_t b = admit(c, "127.0.0.1");
    ASSERT_NE(b, 0u);
    qix_pub_handed(t, b, reinterpret_cast<qix_call *>(0x1), 5);
    qix_pub_call_gone(t, reinterpret_cast<qix_call *>(0x1));
    EXPECT_EQ(heard.ended, std::vector<std::string>{heard.opened[1]});
    EXPECT_EQ(f->pub_open, 0);
    EXPECT_EQ(t->pub_count, 0);

    // Allocation of the records fails: the connections pass without being counted.
    qix_pub_alloc_set([](void *, size_t) -> void * { return nullptr; });
    free(t->pubs);
    t->pubs = nullptr;
    t->pub_cap = 0;
    for (int i = 0; i < 5; i++) {
        int r = -2;
        EXPECT_EQ(admit(c, "127.0.0.1", &r), 0u);
        EXPECT_EQ(r, 0) << "admitted without a record";
    }
    EXPECT_EQ(f->pub_open, 0);
    EXPECT_EQ(t->pub_addrs[0].open, 0);
    EXPECT_TRUE(seen.has_log("connection admitted without its record (no memory): not counted"));
    qix_pub_alloc_set(nullptr);
    EXPECT_NE(admit(c, "127.0.0.1"), 0u); // the mapping and the address take connections again
    EXPECT_EQ(heard.refused, (std::vector<std::string>{"session_full/1"}));

    // A peer removed with an open connection: the connection's end still frees its address.
    qix_peers_remove(t, peer);
    ASSERT_EQ(t->pub_count, 1);
    qix_pub_failed(t, t->pubs[0].id, "no_session");
    EXPECT_EQ(t->pub_addrs[0].open, 0);
}

// 1,024 addresses with an open connection each: a new address passes without per-address limits.
TEST_F(PublicPorts, AFullAddressTableAdmitsUncounted)
{
    Clients c;
    qix_peers_set_limits(t, 0, 1, 0);
    for (int i = 0; i < QIX_PUB_ADDR_SLOTS; i++) {
        std::string ip = "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_NE(admit(c, ip.c_str()), 0u) << ip;
    }
    uint64_t extra = admit(c, "127.9.9.9");
    ASSERT_NE(extra, 0u);
    EXPECT_NE(admit(c, "127.9.9.9"), 0u); // no slot: no per-address limit either
    qix_pub_failed(t, extra, "no_session");
    EXPECT_EQ(f->pub_open, QIX_PUB_ADDR_SLOTS + 1);
}

TEST_F(PublicPorts, DrainingClosesOnceTheLastConnectionEnds)
{
    Clients c;
    uint64_t open = admit(c);
    ASSERT_NE(open, 0u);
    ASSERT_EQ(qix_peer_forward_drain(peer, index, 1), 0);
    EXPECT_EQ(admit(c), 0u);
    EXPECT_EQ(heard.refused.back(), "quota/0");
    // No session holds a sub-connection of the mapping: it closes for quota, logged once.
    EXPECT_EQ(qix_peer_forward_drained(peer, index), 1);
    EXPECT_EQ(qix_peer_forward_drained(peer, index), 1);
    int closed = 0;
    for (const auto &l : seen.logs)
        closed += l.find("closed (quota)") != std::string::npos;
    EXPECT_EQ(closed, 1);
    ASSERT_EQ(qix_peer_forward_drain(peer, index, 0), 0);
    EXPECT_EQ(qix_peer_forward_drained(peer, index), 0);
    EXPECT_NE(admit(c), 0u);
    EXPECT_EQ(qix_peer_forward_drain(peer, index + 1, 1), -1);
}

// Closed for quota before its peer's forwards start (a hosted executor takes its mapping while
// the quota is used up): the start leaves it closed; the quota's return opens it.
TEST_F(PublicPorts, AMappingClosedForQuotaStaysClosedWhenItsPeerStarts)
{
    ASSERT_EQ(qix_peer_forward_drain(peer, index, 1), 0);
    EXPECT_EQ(qix_peer_forward_drained(peer, index), 1);
    qix_fwds_start(peer);
    EXPECT_LT(f->fd, 0);
    ASSERT_EQ(qix_peer_forward_drain(peer, index, 0), 0);
    EXPECT_GE(f->fd, 0);
}

TEST_F(PublicPorts, TheClosingDocumentStopsPublicListenersForGood)
{
    qix_fwds_start(peer);
    ASSERT_GE(f->fd, 0);
    Clients c;
    ASSERT_NE(admit(c), 0u);
    qix_out out = {};
    qix_peers_public_json(t, 0, &out);
    std::string port = std::to_string(f->bind_port);
    EXPECT_STREQ(out.data, ("{\"open\":1,\"closing\":false,\"mappings\":[{\"mapping_id\":\"77\",\"port\":" +
                            port + ",\"listening\":true,\"conns\":1}]}").c_str());
    qix_out_free(&out);
    for (int closing : {1, 0}) {
        qix_peers_public_json(t, closing, &out);
        EXPECT_STREQ(out.data, ("{\"open\":1,\"closing\":true,\"mappings\":[{\"mapping_id\":\"77\",\"port\":" +
                                port + ",\"listening\":false,\"conns\":1}]}").c_str());
        qix_out_free(&out);
    }
    EXPECT_TRUE(seen.has_log("public ports: closing (stopping), 1 connection(s) open"));
    qix_fwds_start(peer);
    EXPECT_LT(f->fd, 0);
}

// The public ports document through the public interface, asked from the test's thread while
// the engine runs on its own: the listening port, then the closing form, which stops the
// listener for good; an engine without a peer table answers with an empty document.
TEST_F(Engines, PublicPortsThroughThePublicInterface)
{
    EXPECT_EQ(qix_public_json(nullptr, 0), nullptr);
    std::string why;
    qix_engine *e = qixtest::direct_engine(dir.path(), nullptr, "", &why);
    ASSERT_NE(e, nullptr) << why;
    engines.push_back(e);
    // Not running yet: the body runs here, on the engine's table.
    struct Made {
        qix_forward *f = nullptr;
        bool ok = false;
    } made;
    auto add = [](qix_engine *x, void *arg) {
        auto *m = static_cast<Made *>(arg);
        qix_peer *peer = nullptr;
        int index = -1;
        m->ok = add_public(x->peers, &peer, &index);
        if (m->ok) {
            qix_fwds_start(peer);
            m->f = qix_peer_forward_at(peer, index);
        }
        return 0;
    };
    ASSERT_EQ(qix_api_op(e, add, &made), 0);
    ASSERT_TRUE(made.ok && made.f && made.f->fd >= 0);
    const int port = made.f->bind_port;
    const int local = made.f->local_port;
    ASSERT_GT(local, 0);
    qix_peers *table = e->peers;
    e->peers = nullptr;
    char *none = qix_public_json(e, 1);
    e->peers = table;
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "{\"open\":0,\"closing\":false,\"mappings\":[]}");
    qix_free(none);

    ASSERT_EQ(qix_start(e), 0);
    auto doc = [e](int closing) {
        char *text = qix_public_json(e, closing);
        std::string s = text ? text : "(null)";
        qix_free(text);
        return s;
    };
    const std::string entry = "{\"mapping_id\":\"77\",\"port\":" + std::to_string(port) + ",\"listening\":";
    EXPECT_EQ(doc(0), "{\"open\":0,\"closing\":false,\"mappings\":[" + entry + "true,\"conns\":0}]}");
    for (int closing : {1, 0})
        EXPECT_EQ(doc(closing), "{\"open\":0,\"closing\":true,\"mappings\":[" + entry + "false,\"conns\":0}]}");
    // The port no longer takes connections.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)local);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    close(c);
    qix_stop(e);
}

// Through the forward's own listener: the refused client is closed at once; the admitted one
// waits for the peer's session, counted on its mapping.
TEST_F(PublicPorts, TheListenerAdmitsAndRefuses)
{
    qix_peers_set_limits(t, 1, 0, 0);
    qix_fwds_start(peer);
    ASSERT_GE(f->fd, 0);
    ASSERT_GT(f->local_port, 0);
    int fds[2];
    for (int &c : fds) {
        c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)f->local_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        ASSERT_TRUE(pump([&] { return heard.opened.size() + heard.refused.size() == (size_t)(&c - fds + 1); }));
    }
    EXPECT_EQ(heard.opened.size(), 1u);
    EXPECT_EQ(heard.refused, std::vector<std::string>{"mapping_full/0"});
    EXPECT_EQ(f->pub_open, 1);
    // Closed by the admission: its end of stream is there within seconds (a client left open
    // fails the test instead of blocking it).
    pollfd pf{fds[1], POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 5000), 1);
    char b;
    EXPECT_EQ(recv(fds[1], &b, 1, MSG_DONTWAIT), 0);
    for (int c : fds)
        close(c);
}

// ---- limits from the configuration -----------------------------------------------------------

// A hosted executor holds its public ports to the configured limits; "set" changes one at once,
// the other two staying as configured.
class ConfiguredLimits : public PlatformEngine {
  protected:
    // Admits a connection from ip on the engine's public forward: true when admitted.
    bool admit(const char *ip)
    {
        int fd = clients.connect_from(ip);
        uint64_t id = 0;
        qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
        int r = qix_pub_admit(f, fd, &id);
        qix_log_ctx_swap(prev);
        if (r == 0)
            close(fd);
        return r == 0;
    }
    // The refusals logged since the previous look, reasons only.
    std::vector<std::string> refusals()
    {
        std::vector<std::string> r;
        for (; looked < seen.logs.size(); looked++) {
            const std::string &l = seen.logs[looked];
            size_t at = l.find("refused (");
            if (at != std::string::npos)
                r.push_back(l.substr(at + 9, l.find(')', at) - at - 9));
        }
        return r;
    }
    bool refused(const char *why) { return refusals() == std::vector<std::string>{why}; }
    int set(const char *key, const char *value)
    {
        const char *words[] = {"set", key, value, "--no-save"};
        int code = -1;
        qix_command(e, 4, words, [](void *u, int c, const char *) { *static_cast<int *>(u) = c; }, &code);
        return code;
    }
    void hosted(const std::string &limits)
    {
        e = make(QIX_ROLE_LOCAL, "hosted_exec = 7\n" + limits);
        ASSERT_NE(e, nullptr);
        e->log.level = QIX_LOG_DEBUG; // refusals are logged at debug
        qix_peer *peer = nullptr;
        int index = -1;
        ASSERT_TRUE(add_public(e->peers, &peer, &index));
        f = qix_peer_forward_at(peer, index);
    }
    qix_engine *e = nullptr;
    qix_forward *f = nullptr;
    Clients clients;
    size_t looked = 0;
};

TEST_F(ConfiguredLimits, TheConfiguredLimitsHoldAndSetChangesOne)
{
    hosted("hosted_max_conns = 3\nhosted_ip_conns = 2\n");
    EXPECT_TRUE(admit("127.0.0.1"));
    EXPECT_TRUE(admit("127.0.0.1"));
    EXPECT_FALSE(admit("127.0.0.1"));
    EXPECT_TRUE(refused("address_full"));
    EXPECT_TRUE(admit("127.0.0.2"));
    EXPECT_FALSE(admit("127.0.0.3"));
    EXPECT_TRUE(refused("mapping_full"));

    ASSERT_EQ(set("hosted_max_conns", "4"), 0);
    EXPECT_FALSE(admit("127.0.0.1")); // two per address still
    EXPECT_TRUE(refused("address_full"));
    EXPECT_TRUE(admit("127.0.0.3"));

    ASSERT_EQ(set("hosted_ip_rate", "1"), 0);
    EXPECT_FALSE(admit("127.0.0.4")); // four per mapping still
    EXPECT_TRUE(refused("mapping_full"));
    ASSERT_EQ(set("hosted_max_conns", "0"), 0);
    EXPECT_TRUE(admit("127.0.0.4"));
    EXPECT_FALSE(admit("127.0.0.4")); // one new connection per minute now
    EXPECT_TRUE(refused("address_rate"));
    EXPECT_EQ(f->pub_open, 5);
}

// The defaults, a bad value, and an engine that is no hosted executor (no limits set here).
TEST_F(ConfiguredLimits, DefaultsAndBadValues)
{
    struct Case {
        std::string conf;
        int per_map, per_addr, rate;
        const char *warning;
    } cases[] = {
        {"hosted_exec = 7\n", 128, 32, 120, nullptr},
        {"hosted_exec = 7\nhosted_ip_rate = 0\nhosted_ip_conns = 100000\n", 128, 100000, 0, nullptr},
        {"hosted_exec = 7\nhosted_max_conns = many\n", 128, 32, 120,
         "config: hosted_max_conns: a number from 0 to 100000; 128 used"},
        {"hosted_exec = 7\nhosted_ip_conns = 100001\n", 128, 32, 120,
         "config: hosted_ip_conns: a number from 0 to 100000; 32 used"},
        {"hosted_exec = 7\nhosted_ip_rate = -1\n", 128, 32, 120,
         "config: hosted_ip_rate: a number from 0 to 100000; 120 used"},
        {"hosted_max_conns = 5\n", 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        qixtest::TempDir at;
        seen.logs.clear();
        qix_engine *x = make_in(at, QIX_ROLE_LOCAL, tb_platform_conf(platform) + "portmap = 0\n" + c.conf);
        ASSERT_NE(x, nullptr) << err;
        EXPECT_EQ(x->peers->pub_max_per_map, c.per_map);
        EXPECT_EQ(x->peers->pub_max_per_addr, c.per_addr);
        EXPECT_EQ(x->peers->pub_rate_per_addr, c.rate);
        EXPECT_TRUE(!c.warning || seen.has_log(c.warning)) << c.warning;
    }
}

} // namespace

} // namespace pubport_test
