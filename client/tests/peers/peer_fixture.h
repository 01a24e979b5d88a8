// A peer table on a node without a platform, a fake clock and a scripted call seam: sessions by
// number, with a grant and direct ones are real call records that the test brings up and ends;
// requests to the platform sit in the node's request table until the test answers them. Every
// callback of the table is recorded as a line.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/local.h"
#include "engine/peers/peers.h"
#include "logcapture.h"
#include "node/call/call.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/loop.h"
#include "qix/call.h"
#include "testutil.h"

namespace peertest {

using qixtest::device_number;

// Runs a real peer table, node and loop under hand-moved time, with the network and the platform
// replaced by the test. Sessions the table asks for pass through static functions to made(), which
// builds a call record and lists it in starts; up() and end() then move that record, and the
// node's state callback carries the change to the table. Requests wait in the node's slots until
// answer() completes them. Session starts and requests find their Bench through one static
// pointer, so with two alive they go to the one built last, and destroying either clears it.
class Bench {
  public:
    // A started session by number: what it was started with.
    struct Start {
        uint64_t number;
        std::string password; // "" none
        bool key;             // with the pinned key
        bool grant;           // with an account grant
        qix_call *call;
    };

    explicit Bench(uint64_t own_number = 0)
    {
        // Set before the table exists, because the start and request functions reach the Bench
        // only through this pointer.
        bench() = this;
        loop = qix_loop_new();
        qix_node_cfg cfg = {};
        cfg.no_platform = 1;
        cfg.number = own_number;
        qix_identity id;
        qix_identity_generate(&id);
        static const qix_node_cbs cbs = {nullptr, on_call_state};
        EXPECT_EQ(qix_node_init(&node, loop, &cfg, &id, &cbs, this), 0);
        qix_identity_wipe(&id);
        qix_calls_attach(&node);
        char err[200];
        EXPECT_EQ(qix_local_load(&local, dir.path().c_str(), err, sizeof err), 0) << err;
        // The order must follow the struct's fields; events whose slot is null leave no line in
        // events.
        static const qix_peers_cbs pcbs = {on_up,      on_done,   on_fwd,     nullptr,   nullptr,
                                           nullptr,    on_changed, on_fwd_gone, on_gone, nullptr};
        t = qix_peers_new(&node, &local, &pcbs, this);
        static const qix_peer_calls calls = {start, start_grant, direct, request};
        // The setter names no table, so the replacement is shared until the destructor takes it
        // back.
        qix_peers_calls_set(&calls);
    }
    ~Bench()
    {
        // The table goes first since it was built on the node and the local store, and the node
        // goes before the loop it was given.
        qix_peers_free(t);
        qix_peers_calls_set(nullptr);
        qix_node_stop(&node);
        qix_loop_free(loop);
        qix_local_free(&local);
        bench() = nullptr;
    }
    // The node, the table and the static pointer hold this object's address, and a copy would free
    // the same loop and table twice.
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // Time moves and the loop runs what fell due.
    void tick(int64_t ms = 0)
    {
        // The clock moves first, so the single pass that follows sees the new time; watch a
        // repeating check with several small steps.
        clock.advance(ms);
        qix_loop_once(loop, 0);
    }
    void login(uint64_t account = 0)
    {
        // Sets the node's fields only: the table learns of the login when the test calls
        // qix_peers_on_login. Account 0 means no account.
        node.logged_in = 1;
        node.account_id = account;
    }
    qix_peer *by_number(uint64_t n, int connect = QIX_CONNECT_KEEP, const char *pw = nullptr,
                        int32_t idle = 0)
    {
        qix_peer_params p = {n, nullptr, 0, nullptr, pw, connect, idle};
        char err[200] = "";
        qix_peer *peer = qix_peers_create(t, &p, err, sizeof err, nullptr);
        // ASSERT_NE needs a void function, so a failed creation is reported here and null still
        // reaches the caller.
        EXPECT_NE(peer, nullptr) << err;
        return peer;
    }
    qix_peer *direct_peer(const char *host, int port, int connect = QIX_CONNECT_KEEP)
    {
        static const uint8_t key[32] = {1, 2, 3};
        qix_peer_params p = {0, host, port, key, nullptr, connect, 0};
        char err[200] = "";
        qix_peer *peer = qix_peers_create(t, &p, err, sizeof err, nullptr);
        EXPECT_NE(peer, nullptr) << err;
        return peer;
    }
    // The peer's device entry holds a pinned key.
    void pin(uint64_t n)
    {
        local_device *d = qix_local_dev(&local, std::to_string(n).c_str(), 1);
        ASSERT_NE(d, nullptr);
        // Filler is enough, as the start functions note only whether a key was given.
        memset(d->pub, 0x5a, sizeof d->pub);
        d->has_key = 1;
    }
    static void up(qix_call *call) { call_up(call); }
    // A null reason is accepted; the peer then reports "closed".
    static void end(qix_call *call, const char *reason) { qix_call_end(call, reason); }

    // The request waiting in the node's table, or null.
    qix_node_req *pending()
    {
        // A set callback marks a slot as taken. The lowest taken slot wins, not the oldest
        // request: if slot 0 is freed and refilled while slot 1 waits, the newer one is returned.
        for (auto &r : node.reqs)
            if (r.cb)
                return &r;
        return nullptr;
    }
    // Answers the waiting request with a reply envelope (null: the link went down).
    void answer(const char *reply)
    {
        qix_node_req *r = pending();
        ASSERT_NE(r, nullptr);
        // Copied out and the slot freed before the callback runs, because the callback may send
        // another request into that same slot; clearing it afterwards would lose that one.
        qix_node_req req = *r;
        *r = qix_node_req{};
        if (!reply) {
            req.cb(&node, nullptr, 0, req.arg);
            return;
        }
        qix_json_tok toks[64];
        qix_json_doc doc;
        ASSERT_EQ(qix_json_parse(&doc, reply, strlen(reply), toks, 64), 0);
        // An error reply still hands over the document, with 0 for ok, so the callback can read
        // its error; doc and toks last only for this call.
        req.cb(&node, &doc, qix_json_eq(&doc, qix_json_get(&doc, 0, "status"), "ok"), req.arg);
    }

    int state(const qix_peer *p, uint32_t *code = nullptr, int64_t *ms = nullptr)
    {
        return qix_peer_state(p, code, ms);
    }
    std::string status(const qix_peer *p)
    {
        char buf[128];
        return qix_peer_status(p, buf, sizeof buf);
    }
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const auto &e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }

    // Members are built before the constructor body and destroyed after the destructor body, so
    // the fake clock covers the loop's whole life.
    qixtest::FakeClock clock;
    qixtest::TempDir dir;
    qixtest::LogCapture logs;
    qix_loop *loop = nullptr;
    qix_node node = {};
    qix_local local = {};
    qix_peers *t = nullptr;
    // Entries stay after their session ends, so index 1 is the second session started; refused
    // starts are not listed.
    std::vector<Start> starts;
    int refuse_starts = 0;     // the next this many starts give no call
    bool refuse_requests = false;
    std::string last_request;  // "type data"
    std::vector<std::string> events;

  private:
    static Bench *&bench()
    {
        static Bench *b = nullptr;
        return b;
    }
    static qix_call *made(qix_node *node, uint64_t n, const char *pw, bool key, bool grant)
    {
        Bench *b = bench();
        if (b->refuse_starts > 0) {
            b->refuse_starts--;
            return nullptr;
        }
        qix_call *c = call_new(node, 1);
        c->callee = n;
        // A null password is stored as "", so the two look alike to a test.
        b->starts.push_back({n, pw ? pw : "", key, grant, c});
        return c;
    }
    static qix_call *start(qix_node *node, uint64_t n, const char *pw, const uint8_t *key)
    {
        return made(node, n, pw, key != nullptr, false);
    }
    static qix_call *start_grant(qix_node *node, uint64_t n, const uint8_t *, size_t, const uint8_t *, size_t)
    {
        // The bytes passed in are dropped; the entry shows only that a grant was used.
        return made(node, n, nullptr, false, true);
    }
    static qix_call *direct(qix_node *node, const sockaddr *, const uint8_t *)
    {
        // Direct sessions have no number and are listed with 0.
        qix_call *c = made(node, 0, nullptr, false, false);
        if (c)
            c->direct = 1;
        return c;
    }
    static int request(qix_node *node, const char *type, const char *data,
                       void (*cb)(qix_node *, const qix_json_doc *, int, void *), void *arg)
    {
        Bench *b = bench();
        // Noted before any refusal, so a test sees the attempt even when sending fails.
        b->last_request = std::string(type) + " " + data;
        if (b->refuse_requests)
            return -1;
        for (auto &r : node->reqs) {
            if (!r.cb) {
                r = {1, cb, arg};
                return 0;
            }
        }
        // A full table gives the same result as a refused request.
        return -1;
    }
    static void on_call_state(qix_node *, qix_call *call, int state, const char *reason, void *arg)
    {
        // Goes by the node's own argument, not the static pointer, so the change reaches the right
        // table with two Benches alive.
        qix_peers_on_call_state(static_cast<Bench *>(arg)->t, call, state, reason);
    }
    static Bench *of(void *user) { return static_cast<Bench *>(user); }
    static std::string id(const qix_peer *p) { return std::to_string(qix_peer_id(p)); }
    static void on_up(qix_peer *p, qix_call *, void *u) { of(u)->events.push_back("up " + id(p)); }
    static void on_done(qix_peer *p, const char *why, void *u)
    {
        of(u)->events.push_back("done " + id(p) + " " + why);
    }
    static void on_fwd(qix_peer *p, int i, int up, const char *, void *u)
    {
        of(u)->events.push_back("fwd " + id(p) + " " + std::to_string(i) + " " + std::to_string(up));
    }
    static void on_changed(qix_peer *p, void *u)
    {
        uint32_t code;
        // Read during the callback, so the line keeps the state of that moment: "changed 1 2 0" is
        // peer 1, state 2, code 0.
        int s = qix_peer_state(p, &code, nullptr);
        of(u)->events.push_back("changed " + id(p) + " " + std::to_string(s) + " " + std::to_string(code));
    }
    static void on_fwd_gone(qix_peer *p, int i, void *u)
    {
        of(u)->events.push_back("fwd_gone " + id(p) + " " + std::to_string(i));
    }
    static void on_gone(qix_peer *p, void *u) { of(u)->events.push_back("gone " + id(p)); }
};

} // namespace peertest
