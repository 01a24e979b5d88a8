// The call layer's side of the node: signalling messages by type and call, the losses of the
// link and of sockets, the order of the datagram stages, and ending and freeing.
#include "call_fixture.h"

#include "node/callee/callee.h"
#include "platform/bytes.h"

namespace calltest {
namespace dispatch_test {
namespace {

// A parsed message kept alive while a test uses it.
struct Msg {
    // The default member values are set before this body runs, so they do not overwrite the parse
    // result. The parser reads the member text, not the argument, which has been moved from by
    // then.
    explicit Msg(std::string t) : text(std::move(t))
    {
        // At most 256 tokens fit. Only a result of 0 sets ok, and dispatch() checks that before it
        // uses the document.
        ok = qix_json_parse(&doc, text.data(), text.size(), toks, 256) == 0;
        data = qix_json_get(&doc, 0, "data");
    }
    std::string text;
    qix_json_tok toks[256];
    qix_json_doc doc = {};
    int data = -1;
    bool ok = false;
};

// The hooks are plain function pointers, so their lambdas cannot capture the test. They count here
// through g_seen instead.
struct Seen {
    int relay = 0, punch = 0, path = 0, handshake = 0, accepted = 0;
    std::vector<std::string> events;
    int revoked = 0;
    uint64_t revoke_account = 0;
    int paired_result = 0;
};
// Set from SetUp to the end of TearDown. The hooks use it unchecked, so none may run outside that
// span.
Seen *g_seen;

class DispatchTest : public CallFixture {
  public:
    void SetUp() override
    {
        CallFixture::SetUp();
        g_seen = &seen;
        // The plug-in table is global to the process. This copy lets TearDown put it back, so that
        // the stubs do not leak into other tests.
        saved = call_plugins;
        // Returning 0 means "not mine", so the datagram goes on to the next stage. That is how one
        // stray datagram can raise both the relay and the punch count.
        call_plugins.relay_input = [](qix_call *, int, const uint8_t *, size_t, const sockaddr *) {
            g_seen->relay++;
            return 0;
        };
        call_plugins.punch_input = [](qix_call *, int, const uint8_t *, size_t, const sockaddr *) {
            g_seen->punch++;
            return 0;
        };
        call_plugins.path_check = [](qix_call *, int, const uint8_t *, size_t, const sockaddr *) {
            g_seen->path++;
            return 0;
        };
        call_plugins.handshake = [](qix_call *, const qix_json_doc *, int) { g_seen->handshake++; };
        call_plugins.accepted = [](qix_call *, const qix_json_doc *, int) { g_seen->accepted++; };
        caller.node.cbs.on_event = [](qix_node *, const char *type, const qix_json_doc *, int, void *) {
            g_seen->events.push_back(type);
        };
    }
    void TearDown() override
    {
        // The real plug-ins are back before the fixture takes its nodes down. g_seen is cleared
        // only after that, because on_event still points to a lambda that writes through it.
        call_plugins = saved;
        CallFixture::TearDown();
        g_seen = nullptr;
    }

    // A call of the caller node in the given role and state, without a transport.
    qix_call *bare(int is_caller, int state, int auth = QIX_AUTH_IK)
    {
        // The call joins the node's list, and the tests never free it themselves. State and auth
        // are written straight into the fields, so none of the steps that normally lead there are
        // run.
        qix_call *c = call_new(&caller.node, is_caller);
        c->state = state;
        c->auth = auth;
        return c;
    }

    void dispatch(const std::string &json)
    {
        Msg m(json);
        // A failed assertion returns from this helper only; the calling test carries on.
        ASSERT_TRUE(m.ok) << json;
        char type[32];
        qix_json_get_str(&m.doc, 0, "type", type, sizeof type);
        node_dispatch(&caller.node, type, &m.doc, m.data);
    }

    // The text in more is spliced in behind the id, inside data, so it must start with its own
    // comma. For example, ",\"reason\":\"bye\"" gives {"call_id":"...","reason":"bye"}.
    static std::string about(const qix_call *c, const char *type, const std::string &more = "")
    {
        return std::string("{\"type\":\"") + type + "\",\"data\":{\"call_id\":\"" + c->id_text + "\"" +
               more + "}}";
    }

    Seen seen;
    qix_call_plugins saved;
};

TEST_F(DispatchTest, MessagesAboutACall)
{
    qix_call *a = bare(1, QIX_CALL_CALLING);
    qix_call *b = bare(1, QIX_CALL_CONNECTING);
    qix_call *callee = bare(0, QIX_CALL_CONNECTING, QIX_AUTH_PAKE);

    dispatch(about(a, "call_ended"));
    EXPECT_EQ(caller.end_reason(a), "closed") << "no reason given";
    dispatch(about(b, "call_ended", ",\"reason\":\"bye\""));
    EXPECT_EQ(caller.end_reason(b), "bye");
    dispatch(about(b, "call_ended", ",\"reason\":\"again\""));
    EXPECT_EQ(caller.state_count(b, QIX_CALL_ENDED), 1) << "an ended call hears nothing more";

    dispatch(about(callee, "call_rejected", ",\"error\":\"busy\""));
    EXPECT_EQ(callee->state, QIX_CALL_CONNECTING) << "a rejection is for callers only";
    dispatch(about(callee, "call_accepted"));
    EXPECT_EQ(seen.accepted, 0);
    // The callee is still connecting, since the two messages before left it alone, so this step
    // reaches the plug-in.
    dispatch(about(callee, "handshake"));
    EXPECT_EQ(seen.handshake, 1);

    // The same two messages now go to a caller, with the opposite outcome: the handshake count
    // stays at 1 and the accepted count goes from 0 to 1.
    qix_call *c = bare(1, QIX_CALL_CALLING, QIX_AUTH_PAKE);
    dispatch(about(c, "handshake"));
    EXPECT_EQ(seen.handshake, 1) << "a handshake step is for the callee";
    dispatch(about(c, "call_accepted"));
    EXPECT_EQ(seen.accepted, 1);
    // A rejection takes its end reason from the error field, where call_ended takes it from
    // reason. The call can still be rejected here because the accepted stub left its state alone.
    dispatch(about(c, "call_rejected", ",\"error\":\"quota\""));
    EXPECT_EQ(caller.end_reason(c), "quota");

    dispatch("{\"type\":\"call_ended\",\"data\":{\"call_id\":\"AAAAAAAAAAAAAAAAAAAAAA\"}}");
    EXPECT_EQ(callee->state, QIX_CALL_CONNECTING) << "unknown ids change nothing";
    // From here on a, b and c must not be touched. The callee never ended, so it is the one left
    // at the head of the list.
    run_passes(3);
    EXPECT_EQ(qix_node_calls(&caller.node), callee) << "ended calls are freed on the next pass";
}

TEST_F(DispatchTest, PlatformRefusalAndOtherMessages)
{
    qix_call *a = bare(1, QIX_CALL_CALLING);
    qix_call *b = bare(1, QIX_CALL_CALLING);
    // A reply names its request as "r" and this number. Its data holds no call id, so "r8" finds b
    // by the number alone.
    a->req_num = 7;
    b->req_num = 8;
    dispatch("{\"type\":\"call\",\"reply_to\":\"r8\",\"status\":\"error\",\"error\":\"offline\",\"data\":{}}");
    EXPECT_EQ(caller.end_reason(b), "offline");
    EXPECT_EQ(a->state, QIX_CALL_CALLING);
    dispatch("{\"type\":\"call\",\"reply_to\":\"r7\",\"status\":\"ok\",\"data\":{}}");
    EXPECT_EQ(a->state, QIX_CALL_CALLING) << "an accepted request changes nothing";

    // Without reply_to an unknown type is handed to the application. With it, as in "r99", the
    // message counts as a reply and does not get that far.
    dispatch("{\"type\":\"news\",\"data\":{\"x\":1}}");
    dispatch("{\"type\":\"late\",\"reply_to\":\"r99\",\"data\":{}}");
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0], "news") << "replies nobody waits for are dropped";
}

TEST_F(DispatchTest, RevokeEndsTheAccountsGrantCalls)
{
    caller.node.callee_ops.revoke = [](qix_node *, uint64_t account, int64_t, int, void *) {
        g_seen->revoked++;
        g_seen->revoke_account = account;
    };
    // Each of the other two calls differs from g1 in one respect: g2 has another account, k
    // another kind of authentication. Both must survive.
    qix_call *g1 = bare(0, QIX_CALL_UP, QIX_AUTH_GRANT);
    qix_call *g2 = bare(0, QIX_CALL_UP, QIX_AUTH_GRANT);
    qix_call *k = bare(0, QIX_CALL_UP, QIX_AUTH_IK);
    g1->grant_account = 42;
    g2->grant_account = 43;
    k->grant_account = 42;
    dispatch("{\"type\":\"revoke\",\"data\":{\"before\":5}}");
    EXPECT_EQ(seen.revoked, 0) << "the account is required";
    // The account arrives as a string and reaches the hook as the number 42.
    dispatch("{\"type\":\"revoke\",\"data\":{\"account_id\":\"42\",\"before\":5,\"owner\":true}}");
    EXPECT_EQ(seen.revoked, 1);
    EXPECT_EQ(seen.revoke_account, 42u);
    EXPECT_EQ(caller.end_reason(g1), "revoked");
    EXPECT_EQ(g2->state, QIX_CALL_UP);
    EXPECT_EQ(k->state, QIX_CALL_UP);
}

TEST_F(DispatchTest, SignalLossEndsOnlyCallsNotYetUp)
{
    qix_call *calling = bare(1, QIX_CALL_CALLING);
    qix_call *up_call = bare(1, QIX_CALL_UP);
    node_sig_lost(&caller.node);
    EXPECT_EQ(caller.end_reason(calling), "signaling lost");
    EXPECT_EQ(up_call->state, QIX_CALL_UP);
}

TEST_F(DispatchTest, LostSocketEndsTheCallsOnIt)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    qix_call *other = bare(0, QIX_CALL_UP, QIX_AUTH_IK);
    qix_node_calls_lost_fd(&caller.node, caller.node.fd4, "udp_socket_failed");
    EXPECT_EQ(caller.end_reason(call), "udp_socket_failed");
    // The system reuses descriptor numbers, so a kept one could later name some other socket.
    EXPECT_EQ(call->path_fd, -1);
    EXPECT_EQ(caller.end_reason(other), "udp_socket_failed") << "every call of the main socket";
}

TEST_F(DispatchTest, PairingThatCannotBeKeptEndsTheCall)
{
    // Static, so the lambda can read it without a capture. It has to be set before each
    // call_paired.
    static int result;
    caller.node.callee_ops.paired = [](qix_node *, const uint8_t *, void *) { return result; };
    qix_call *kept = bare(0, QIX_CALL_CONNECTING, QIX_AUTH_PAKE);
    result = 0;
    EXPECT_EQ(call_paired(kept), 0);
    EXPECT_EQ(kept->state, QIX_CALL_CONNECTING);
    qix_call *lost = bare(0, QIX_CALL_CONNECTING, QIX_AUTH_PAKE);
    result = -1;
    EXPECT_EQ(call_paired(lost), -1);
    EXPECT_EQ(caller.end_reason(lost), "error");
}

// Almost any datagram has a conversation id; one that no call owns goes on to the later stages.
TEST_F(DispatchTest, DatagramStagesAfterTheConversationPeek)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    sockaddr_storage from = loopback_addr(9);
    auto *src = reinterpret_cast<sockaddr *>(&from);
    std::vector<uint8_t> stray(100, 0x33);
    uint32_t conv;
    ASSERT_EQ(anl_peek_conv(stray.data(), (long)stray.size(), &conv), 0);
    ASSERT_NE(conv, call->conv);
    EXPECT_EQ(node_udp_input(&caller.node, caller.node.fd4, stray.data(), stray.size(), src), 0);
    EXPECT_EQ(seen.relay, 1);
    EXPECT_EQ(seen.punch, 1);

    // The call's own conversation with a forged body is taken, and goes no further.
    std::vector<uint8_t> forged(100, 0x44);
    ASSERT_EQ(anl_peek_conv(forged.data(), (long)forged.size(), &conv), 0);
    // The peek returns the field with a mask removed, so XOR of the raw field (0x44444444 here)
    // and the peeked id yields that mask. Storing call->conv under the same mask makes the peek
    // return the call's id; the second peek confirms that the mask did not change with the field.
    uint32_t mask = conv ^ load32_le(forged.data() + ANL_TAG); // the id field follows the tag
    store32_le(forged.data() + ANL_TAG, call->conv ^ mask);
    ASSERT_EQ(anl_peek_conv(forged.data(), (long)forged.size(), &conv), 0);
    ASSERT_EQ(conv, call->conv);
    // The result is 1 although the body cannot be authentic: the id alone decides that the later
    // stages do not see it.
    EXPECT_EQ(node_udp_input(&caller.node, caller.node.fd4, forged.data(), forged.size(), src), 1);
    EXPECT_EQ(seen.relay, 1);

    std::vector<uint8_t> check(22, 0x55);
    EXPECT_EQ(node_udp_input(&caller.node, caller.node.fd4, check.data(), check.size(), src), 0);
    EXPECT_EQ(seen.path, 1) << "22 bytes are too short for the peek: a path check, perhaps";
    EXPECT_EQ(seen.relay, 2) << "that opened with no call's keys goes on";
    EXPECT_EQ(qix_call_state(call), QIX_CALL_UP);
}

// The loop opens a run of one size (receive offload) in place, as far as it holds datagrams of
// one conversation and at most a group: those that open carry the keys' generation and their
// plaintext; the rest keep their bytes for the stages after the peek.
TEST_F(DispatchTest, ARunOfACallsDatagramsOpensInPlace)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    // Generation 0 marks a datagram that was not opened, so the checks below need the call's own
    // to differ from it.
    ASSERT_NE(call->anl_gen, 0u);
    anl_seal_key key; // what the peer seals with
    anl_open_key_get(call->anl, &key);
    const size_t L = 200;
    // Fills the datagram with its number, then writes the header behind the tag: conversation,
    // type at 16, a zero field at 17, the packet number at 19. Sealing works in place through b,
    // so d is returned sealed.
    auto sealed = [&](uint32_t conv, uint32_t pn) {
        std::vector<uint8_t> d(L, (uint8_t)pn);
        store32_le(d.data() + ANL_TAG, conv);
        d[16] = ANL_TYPE_PLAIN;
        store16_le(d.data() + 17, 0);
        store32_le(d.data() + 19, pn);
        uint8_t *b = d.data();
        uint32_t n = (uint32_t)L;
        anl_seal_many(&key, 1, &b, &n);
        return d;
    };
    std::vector<std::vector<uint8_t>> dg;
    for (uint32_t pn = 0; pn < 10; pn++)
        dg.push_back(sealed(call->conv, pn));
    dg[3][L - 1] ^= 1;                        // not authentic
    dg.push_back(sealed(call->conv + 1, 10)); // another conversation
    std::vector<uint8_t> run;
    for (auto &d : dg)
        run.insert(run.end(), d.begin(), d.end());

    uint64_t gen[QIX_OPEN_RUN];
    // The run holds 11 datagrams, 2200 bytes, but the call stops at the group limit, which is also
    // the size of gen.
    EXPECT_EQ(node_udp_open_run(&caller.node, run.data(), run.size(), L, gen), QIX_OPEN_RUN);
    for (size_t k = 0; k < QIX_OPEN_RUN; k++) {
        SCOPED_TRACE(k);
        const uint8_t *got = run.data() + k * L;
        // A datagram that fails does not end the run. It still counts in the result, with
        // generation 0.
        if (k == 3) {
            EXPECT_EQ(gen[k], 0u);
            EXPECT_EQ(memcmp(got, dg[k].data(), L), 0) << "as received";
            continue;
        }
        EXPECT_EQ(gen[k], call->anl_gen);
        EXPECT_EQ(load32_le(got + ANL_TAG), call->conv);
        EXPECT_EQ(load32_le(got + 19), (uint32_t)k);
        EXPECT_EQ(got[L - 1], (uint8_t)k) << "the body in clear";
    }
    // The run stops where the conversation changes; a conversation without a call stays sealed.
    EXPECT_EQ(node_udp_open_run(&caller.node, run.data() + 8 * L, 3 * L, L, gen), 2u);
    EXPECT_EQ(gen[0], call->anl_gen);
    EXPECT_EQ(gen[1], call->anl_gen);
    // The result counts datagrams covered, not opened: 1 here, with generation 0.
    EXPECT_EQ(node_udp_open_run(&caller.node, run.data() + 10 * L, L, L, gen), 1u);
    EXPECT_EQ(gen[0], 0u);
    EXPECT_EQ(memcmp(run.data() + 10 * L, dg[10].data(), L), 0);
    std::vector<uint8_t> tiny(22, 0x55); // too short for a peek
    EXPECT_EQ(node_udp_open_run(&caller.node, tiny.data(), tiny.size(), tiny.size(), gen), 1u);
    EXPECT_EQ(gen[0], 0u);
    EXPECT_EQ(tiny, std::vector<uint8_t>(22, 0x55));

    // What opened goes in as opened: the transport takes it as a datagram of its peer.
    anl_stats before, after;
    anl_get_stats(call->anl, &before);
    auto fresh = sealed(call->conv, 100);
    EXPECT_EQ(node_udp_open_run(&caller.node, fresh.data(), L, L, gen), 1u);
    ASSERT_EQ(gen[0], call->anl_gen);
    sockaddr_storage from = loopback_addr(9);
    node_udp_input_opened(&caller.node, caller.node.fd4, fresh.data(), L, reinterpret_cast<sockaddr *>(&from),
                          gen[0]);
    anl_get_stats(call->anl, &after); // judged past its tag: taken, or too old for the clock
    // Which of the three counters rises depends on timing, so only their sum is fixed. An
    // unchanged authfail shows that the plaintext was not checked against its tag a second time,
    // which would have failed.
    EXPECT_EQ(after.rx + after.stale + after.replayed, before.rx + before.stale + before.replayed + 1);
    EXPECT_EQ(after.authfail, before.authfail);
    qix_wipe(&key, sizeof key);
}

} // namespace
} // namespace dispatch_test
} // namespace calltest
