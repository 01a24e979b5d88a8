// Configuration, key derivation, sealing and the datagram layout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"
#include "platform/bytes.h"
#include "crypto/siv.h"

using namespace anltest;

namespace anl_packet_test {

namespace {

// Holds one connection for a scope, so the early return of a failed ASSERT releases it as well.
// Each holder's destructor releases, so a connection belongs in exactly one conn_ptr.
struct conn_ptr {
    anl_conn *c;
    explicit conn_ptr(anl_conn *x) : c(x) {}
    ~conn_ptr() { anl_release(c); }
};

// The hook's user pointer is an int of live blocks, raised here and lowered in count_free. It is
// back at 0 exactly when every block handed out has been returned.
void *count_alloc(void *user, size_t n)
{
    ++*static_cast<int *>(user);
    return malloc(n);
}
void count_free(void *user, void *p)
{
    --*static_cast<int *>(user);
    free(p);
}

} // namespace

TEST(AnlConfig, CreationRefusesBadConfigurations)
{
    struct row {
        const char *what;
        uint32_t conv;
        // Captureless lambdas convert to this plain function pointer, so each row can carry its
        // own edit.
        void (*edit)(anl_config *);
    } rows[] = {
        {"conv 0", 0, [](anl_config *) {}},
        {"role 2", 1, [](anl_config *c) { c->role = 2; }},
        {"mtu 105", 1, [](anl_config *c) { c->mtu = 105; }},
        {"mtu 65536", 1, [](anl_config *c) { c->mtu = 65536; }},
        {"max_pad 256", 1, [](anl_config *c) { c->max_pad = 256; }},
        {"max_age 30001", 1, [](anl_config *c) { c->max_age = 30001; }},
        {"send_window 32769", 1, [](anl_config *c) { c->send_window = 32769; }},
        {"recv_window 32769", 1, [](anl_config *c) { c->recv_window = 32769; }},
        {"send_window -1", 1, [](anl_config *c) { c->send_window = -1; }},
        {"recv_window -1", 1, [](anl_config *c) { c->recv_window = -1; }},
        {"alloc without free", 1, [](anl_config *c) { c->alloc = count_alloc; }},
        {"free without alloc", 1, [](anl_config *c) { c->free = count_free; }},
    };
    // Every row starts from a fresh config(0) and changes one thing, so a refusal can be put down
    // to that edit, or to the conv in the first row.
    for (auto &r : rows) {
        anl_config cfg = config(0);
        r.edit(&cfg);
        anl_conn *c = anl_create(r.conv, &cfg, nullptr);
        EXPECT_EQ(c, nullptr) << r.what;
        // Null when the refusal worked, which anl_release has to accept. A connection created by
        // mistake is freed here, so one failed row does not leak into the rest.
        anl_release(c);
    }
    EXPECT_EQ(anl_create(1, nullptr, nullptr), nullptr);

    // The limits themselves are accepted.
    anl_config cfg = config(1);
    // Each value lies one step inside a refused row above: 106 against 105, 255 against 256, 30000
    // against 30001, 32768 against 32769. The mtu has two ends, so its upper one needs a second
    // connection.
    cfg.mtu = 106;
    cfg.max_pad = 255;
    cfg.max_age = 30000;
    cfg.send_window = cfg.recv_window = 32768;
    conn_ptr a(anl_create(7, &cfg, nullptr));
    EXPECT_NE(a.c, nullptr);
    cfg.mtu = 65535;
    conn_ptr b(anl_create(7, &cfg, nullptr));
    EXPECT_NE(b.c, nullptr);
}

TEST(AnlConfig, DefaultsAndClamps)
{
    anl_config d0, d1;
    anl_config_default(&d0, 0);
    // A role other than 0 or 1 is folded to 1 by the defaults, whereas anl_create refuses a role
    // of 2 written into the configuration by hand.
    anl_config_default(&d1, 5);
    EXPECT_EQ(d0.role, 0u);
    EXPECT_EQ(d1.role, 1u);
    EXPECT_EQ(d0.idle_timeout, 0);
    EXPECT_EQ(d1.idle_timeout, 30000);
    EXPECT_EQ(d0.mtu, 1400u);
    EXPECT_EQ(d0.max_pad, 32u);

    struct row {
        const char *what;
        void (*edit)(anl_config *);
        // A pointer to member lets one table check different fields of the connection, as long as
        // each is a uint32_t. What is compared is the value the connection settled on, not the one
        // in the configuration.
        uint32_t anl_conn::*field;
        uint32_t want;
    } rows[] = {
        {"interval 0", [](anl_config *c) { c->interval = 0; }, &anl_conn::interval, 20},
        {"interval -3", [](anl_config *c) { c->interval = -3; }, &anl_conn::interval, 20},
        {"interval 9999", [](anl_config *c) { c->interval = 9999; }, &anl_conn::interval, 5000},
        {"initial_window 0", [](anl_config *c) { c->initial_window = 0; }, &anl_conn::initial_window, 16},
        {"dead_link 0", [](anl_config *c) { c->dead_link = 0; }, &anl_conn::dead_link, 20},
        {"max_age 0", [](anl_config *c) { c->max_age = 0; }, &anl_conn::max_age, 1000},
        {"keepalive -1", [](anl_config *c) { c->keepalive = -1; }, &anl_conn::keepalive, 0},
        {"idle -1", [](anl_config *c) { c->idle_timeout = -1; }, &anl_conn::idle_timeout, 0},
        {"quantum 0", [](anl_config *c) { c->quantum = 0; }, &anl_conn::quantum, 5600},
        {"quantum 3000", [](anl_config *c) { c->quantum = 3000; }, &anl_conn::quantum, 3000},
        {"rate 1e6: window", [](anl_config *c) { c->rate = 1000000; }, &anl_conn::initial_window, 217},
        {"rate 1e6: quantum", [](anl_config *c) { c->rate = 1000000; }, &anl_conn::quantum, 1400},
        {"rate 1e6, quantum 9000", [](anl_config *c) { c->rate = 1000000, c->quantum = 9000; }, &anl_conn::quantum, 9000},
        // 1e8 x 300 overflows 32 bits; the window is the 64-bit quotient.
        {"rate 1e8: window", [](anl_config *c) { c->rate = 100000000; }, &anl_conn::initial_window, 21786},
        {"rate 2e9: window capped", [](anl_config *c) { c->rate = 2000000000; }, &anl_conn::initial_window, 32768},
        {"rate small keeps window", [](anl_config *c) { c->rate = 1000; }, &anl_conn::initial_window, 16},
        {"rate: cwnd", [](anl_config *c) { c->rate = 1000000; }, &anl_conn::cwnd, 217},
        {"rto", [](anl_config *) {}, &anl_conn::rto, 600},
        {"payload_mtu", [](anl_config *) {}, &anl_conn::payload_mtu, 1365},
        {"avg_pkt", [](anl_config *) {}, &anl_conn::avg_pkt, 1399},
    };
    for (auto &r : rows) {
        anl_config cfg = config(0);
        r.edit(&cfg);
        conn_ptr c(anl_create(9, &cfg, nullptr));
        // A fatal check, because the next line reads through the pointer.
        ASSERT_NE(c.c, nullptr) << r.what;
        EXPECT_EQ(c.c->*r.field, r.want) << r.what;
    }

    // The windows live in the default stream rather than in the connection, so the table's member
    // pointers can't reach them. Zero is accepted here and means the default of 4096, unlike the
    // refused -1.
    anl_config cfg = config(0);
    cfg.send_window = 0;
    cfg.recv_window = 0;
    conn_ptr c(anl_create(9, &cfg, nullptr));
    EXPECT_EQ(c.c->default_stream->send_window, 4096u);
    EXPECT_EQ(c.c->default_stream->recv_window, 4096u);
    // The default stream has id 0, and the first stream opened by role 0 gets 2.
    EXPECT_EQ(c.c->next_sid, 2u);
    // Pacing starts with one full quantum of credit, here the default 5600.
    EXPECT_EQ(c.c->pace_credit, 5600);
}

TEST(AnlConfig, HooksAllocateEverythingAndReleaseFreesIt)
{
    int live = 0;
    anl_config cfg = config(0);
    cfg.alloc = count_alloc;
    cfg.free = count_free;
    cfg.hook_user = &live;
    anl_conn *c = anl_create(3, &cfg, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(live, 5); // record, three buffers, the default stream
    // Opening a stream and queueing a message allocate beyond what creation took. Nothing
    // acknowledges "hello", so the release has to free a connection that still holds unfinished
    // data.
    anl_stream_opt o;
    anl_stream_opt_default(&o, 0);
    anl_update(c, 10);
    ASSERT_NE(anl_stream_open(c, &o, nullptr), nullptr);
    ASSERT_EQ(anl_send(c, "hello", 5), 0);
    anl_release(c);
    EXPECT_EQ(live, 0);
}

namespace {

// Counts live blocks and fails every allocation once its budget of successes is used up.
struct budget {
    int live = 0;
    // With a budget of 2, two allocations succeed and every later one fails, since the count stays
    // at 0 until the test sets it again.
    long left = -1; // < 0: unlimited
    static void *alloc(void *u, size_t n)
    {
        auto *b = static_cast<budget *>(u);
        // A refused request leaves the live count alone, so the count stays equal to the blocks
        // that really exist.
        if (b->left == 0)
            return nullptr;
        if (b->left > 0)
            b->left--;
        b->live++;
        return malloc(n);
    }
    // This member hides the C function of the same name inside the struct, so the body must call
    // it as ::free or it would call itself.
    static void free(void *u, void *p)
    {
        static_cast<budget *>(u)->live--;
        ::free(p);
    }
};

} // namespace

// Creation fails cleanly whichever allocation runs out; later shortages are reported per call
// and leave the connection usable.
TEST(AnlConfig, OutOfMemoryAtEveryStepLeaksNothing)
{
    budget b;
    anl_config cfg = config(0);
    cfg.alloc = budget::alloc;
    cfg.free = budget::free;
    cfg.hook_user = &b;
    // A first creation with no limit measures how many blocks a complete connection holds. That
    // number bounds the loop below, so the loop follows along when creation starts to need more or
    // fewer.
    anl_conn *whole = anl_create(3, &cfg, nullptr);
    ASSERT_NE(whole, nullptr);
    const int needed = b.live;
    anl_release(whole);
    ASSERT_EQ(b.live, 0);
    // Round k lets k allocations succeed and fails the next one. With k = 0 the very first fails;
    // with k = needed - 1 only the last does. Each round must give back the k blocks it already
    // had.
    for (int k = 0; k < needed; k++) {
        b.left = k;
        EXPECT_EQ(anl_create(3, &cfg, nullptr), nullptr) << k;
        EXPECT_EQ(b.live, 0) << k;
    }

    b.left = -1;
    anl_conn *c = anl_create(3, &cfg, nullptr);
    ASSERT_NE(c, nullptr);
    anl_update(c, 10);
    anl_stream_opt o;
    anl_stream_opt_default(&o, 0);
    int err = 0;
    // The budget is cut only once the connection stands, so these failures come from opening a
    // stream and queueing a message, each of which must report ANL_ENOMEM itself.
    b.left = 0;
    EXPECT_EQ(anl_stream_open(c, &o, &err), nullptr);
    EXPECT_EQ(err, ANL_ENOMEM);
    EXPECT_EQ(c->next_sid, 2u); // the id was not used up
    EXPECT_EQ(anl_send(c, "x", 1), ANL_ENOMEM);
    b.left = -1;
    // The same two calls succeed once memory is back, and the stream gets id 2, the one the failed
    // attempt left unused.
    anl_stream *s = anl_stream_open(c, &o, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(anl_stream_id(s), 2);
    EXPECT_EQ(anl_send(c, "x", 1), 0);
    anl_release(c);
    EXPECT_EQ(b.live, 0);
}

TEST(AnlKeys, DerivedFromTwoKdfBlocksAndMirroredByRole)
{
    // Spelled out character by character because the nonce is exactly 12 bytes: a string literal
    // would bring a terminating zero, and C++ refuses one that does not fit the array.
    static const uint8_t nonce[12] = {'A', 'n', 'L', 'i', 'u', '-', 'K', 'D', 'F', '-', 'v', '1'};
    uint8_t a[64], b[64];
    // Blocks 0 and 1 of the same key and nonce give one 64-byte half per direction. Each half is
    // cut into a 32-byte packet key, a 16-byte MAC key and a 16-byte pool seed, at offsets 0, 32
    // and 48.
    qix_chacha20_block(test_key, 0, nonce, a);
    qix_chacha20_block(test_key, 1, nonce, b);
    anl_config c0 = config(0), c1 = config(1);
    conn_ptr x(anl_create(5, &c0, nullptr)), y(anl_create(5, &c1, nullptr));
    EXPECT_EQ(memcmp(pkt_key(x.c, 0), a, 32), 0);
    EXPECT_EQ(memcmp(pkt_key(x.c, 1), b, 32), 0);
    EXPECT_EQ(memcmp(mac_key(x.c, 0), a + 32, 16), 0);
    EXPECT_EQ(memcmp(mac_key(x.c, 1), b + 32, 16), 0);
    EXPECT_EQ(memcmp(pool_seed(x.c, 0), a + 48, 16), 0);
    EXPECT_EQ(memcmp(pool_seed(x.c, 1), b + 48, 16), 0);
    // Both roles derive the same 128 bytes, two blocks of 64. The role therefore decides only
    // which half seals and which opens, as the exchange below shows.
    EXPECT_EQ(memcmp(x.c->key_material, y.c->key_material, 128), 0);

    // What role 0 seals, role 1 opens, and the reverse; an end never accepts its own datagram.
    pair p;
    ASSERT_EQ(anl_send(p.a, "ping", 4), 0);
    ASSERT_EQ(p.out_a.dgs.size(), 1u);
    // A copy, because the datagram is fed in twice: first to its own sender, which must reject it,
    // then to the peer.
    bytes d = p.out_a.dgs[0];
    EXPECT_EQ(anl_input(p.a, d.data(), (long)d.size()), ANL_EAUTH);
    EXPECT_EQ(anl_input(p.b, d.data(), (long)d.size()), 0);
    char buf[8];
    EXPECT_EQ(anl_recv(p.b, buf, sizeof buf), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
}

TEST(AnlSeal, HeaderLayoutAndConvMask)
{
    pair p;
    // More than 16 bits on purpose: the header carries only the low half of the clock, so 0x12345
    // must show up as 0x2345.
    p.now = 0x12345;
    anl_update(p.a, p.now);
    // Each send leaves at once in a datagram of its own, with no flush in between, which gives
    // packet numbers 0, 1 and 2 to check.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(anl_send(p.a, "abc", 3), 0);
    ASSERT_EQ(p.out_a.dgs.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        const bytes &raw = p.out_a.dgs[i];
        bytes clear = open_from(p.a, raw);
        ASSERT_FALSE(clear.empty());
        EXPECT_EQ(load32_le(&clear[12]), 0x1234u);
        EXPECT_EQ(clear[16], ANL_TYPE_PLAIN); // carries data: not padded
        EXPECT_EQ(load16_le(&clear[17]), 0x2345);
        EXPECT_EQ(load32_le(&clear[19]), i);
        // The mask comes from tag bytes 1..11, so it never overlaps the conv field.
        uint32_t off = 1 + (raw[0] & 7);
        EXPECT_LE(off + 4, 12u);
        // The conv is hidden by XOR with four tag bytes picked by the low three bits of the first
        // one. If raw[0] is 0x0f, the offset is 1 + 7 = 8 and the mask is bytes 8 to 11. No key is
        // involved, so anl_peek_conv can undo it before the connection is known.
        EXPECT_EQ(load32_le(&raw[12]) ^ load32_le(&raw[off]), 0x1234u);
        uint32_t conv = 0;
        EXPECT_EQ(anl_peek_conv(raw.data(), (long)raw.size(), &conv), 0);
        EXPECT_EQ(conv, 0x1234u);
        // Encrypted: the segment area differs from the clear text.
        EXPECT_NE(memcmp(&raw[ANL_HDR], &clear[ANL_HDR], raw.size() - ANL_HDR), 0);
    }
    uint32_t conv;
    // The clear header fields end with the packet number in bytes 19 to 22, so 22 bytes are one
    // too few.
    uint8_t small[22] = {};
    EXPECT_EQ(anl_peek_conv(small, 22, &conv), ANL_EMALFORMED);
    EXPECT_EQ(anl_peek_conv(nullptr, 30, &conv), ANL_EINVAL);
    // The stated length far exceeds the array, so this must be refused on the length alone, before
    // any byte is read.
    EXPECT_EQ(anl_peek_conv(small, 65536, &conv), ANL_EMALFORMED);
}

TEST(AnlSeal, PaddingOfEmptyAndControlDatagrams)
{
    struct row {
        // A max_pad of 0 does not switch padding off for these datagrams: they still get 1 to 16
        // bytes.
        uint32_t max_pad, cap;
    } rows[] = {{0, 16}, {32, 32}, {255, 255}};
    for (auto &r : rows) {
        anl_config cfg = config(0);
        cfg.max_pad = r.max_pad;
        // Equal to the 100 ms step of the loop below, so nearly every one of the 600 updates sends
        // a keepalive. The later demand for 500 leaves some slack.
        cfg.keepalive = 100;
        capture cap;
        conn_ptr c(anl_create(77, &cfg, &cap));
        anl_setoutput(c.c, capture::cb);
        std::set<uint32_t> seen;
        uint32_t now = 0;
        anl_update(c.c, now);
        for (int i = 0; i < 600; i++) {
            now += 100;
            anl_update(c.c, now);
        }
        ASSERT_GE(cap.dgs.size(), 500u) << r.max_pad;
        for (auto &d : cap.dgs) {
            bytes clear = open_from(c.c, d);
            ASSERT_FALSE(clear.empty());
            ASSERT_EQ(clear[16], ANL_TYPE_PADDED);
            // The last clear byte holds the padding length and counts itself, which is why it is
            // at least 1 and the size is exactly the header plus that number.
            uint32_t pad = clear.back();
            EXPECT_GE(pad, 1u);
            EXPECT_LE(pad, r.cap);
            EXPECT_EQ(clear.size(), ANL_HDR + pad); // keepalive: header and padding only
            seen.insert(pad);
        }
        // Only about half the possible lengths are demanded, since random draws repeat: 500 even
        // draws from 255 values would show about 219 of them.
        EXPECT_GT(seen.size(), r.cap / 2) << "padding lengths should spread over 1.." << r.cap;
    }
}

// One end of a conversation that seals itself, leaves sealing to its sender, or builds in
// buffers its owner lends (refusing every refuse-th loan): the wire bytes and the lender's record.
struct sealing_end {
    bool by_sender = false, lends = false;
    int refuse = 0;
    anl_conn *c = nullptr;
    std::vector<bytes> wire;
    // Each buffer has its own heap block and stays until the end, so its address survives growth
    // of the vector and is not reused. The address comparisons in output and the pointers in
    // handed rely on both.
    std::vector<std::unique_ptr<bytes>> pool; // every buffer lent
    uint8_t *out = nullptr;                   // the one out now
    int loans = 0, refused = 0, filled = 0, given_back = 0, faults = 0;
    // Pairs the buffer's address with a copy of its bytes at that moment, so that a later write
    // through the old pointer shows up as a difference.
    std::vector<std::pair<const uint8_t *, bytes>> handed; // filled buffers as handed out

    // One callback serves both directions: a non-null back returns the unused buffer that is out,
    // a null one asks for a new loan of size bytes. At most one loan may be out at a time.
    static uint8_t *lend(anl_conn *, uint32_t size, uint8_t *back, void *user)
    {
        auto *e = static_cast<sealing_end *>(user);
        if (back) {
            e->faults += back != e->out;
            e->out = nullptr;
            e->given_back++;
            return nullptr;
        }
        e->faults += e->out != nullptr; // a second loan while one is out
        // With refuse at 3, requests 3, 6, 9 and so on are turned down. With 0 the test stops at
        // its first half and loans is not even counted.
        if (e->refuse && ++e->loans % e->refuse == 0) {
            e->refused++;
            return nullptr;
        }
        // Filled with 0xee rather than zeros, so a byte the transport forgot to write would differ
        // from the reference on the wire.
        e->pool.push_back(std::make_unique<bytes>(size, 0xee));
        e->out = e->pool.back()->data();
        return e->out;
    }

    static int output(const uint8_t *data, int len, anl_conn *c, void *user)
    {
        auto *e = static_cast<sealing_end *>(user);
        // Sealing below works on this copy, so the lent buffer keeps the bytes it was handed out
        // with and the check at the end of the test can compare them.
        bytes d(data, data + len);
        // Data at the lent address means the loan has ended by being filled. Anything else must
        // come from the connection's own memory, so a match with a pool buffer counts as a fault.
        if (e->out && data == e->out) {
            e->filled++;
            e->handed.emplace_back(data, d);
            e->out = nullptr;
        } else {
            for (auto &b : e->pool)
                e->faults += data == b->data(); // handed out again, or not lent now
        }
        // In this mode the datagram arrives in the clear and is sealed here, one at a time. The
        // wire list thus holds sealed bytes in every mode and can be compared directly.
        if (e->by_sender) {
            anl_seal_key key;
            anl_seal_key_get(c, &key);
            uint8_t *p = d.data();
            uint32_t n = (uint32_t)len;
            anl_seal_many(&key, 1, &p, &n);
        }
        e->wire.push_back(d);
        return 0;
    }
};

// The same random bytes (padding) in every conversation.
uint32_t random_at[2];
// A fixed sequence, 13, 180, 91 and so on modulo 256, with a separate position for each end so
// that one end's draws do not shift the other's.
void random_of(uint32_t end, uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i++)
        buf[i] = (uint8_t)(random_at[end]++ * 167 + 13);
}

// Bulk data both ways with every 13th datagram lost, acknowledgements, padding and keepalives:
// the transport must put the same bytes on the wire whoever seals and wherever it builds.
void converse(sealing_end &e)
{
    anl_config ca = config(0), cb = config(1);
    // Without this reset the second conversation would continue the sequence, and its padding
    // would differ from the first one's.
    random_at[0] = random_at[1] = 0;
    ca.random = [](void *, uint8_t *buf, size_t len) { random_of(0, buf, len); };
    cb.random = [](void *, uint8_t *buf, size_t len) { random_of(1, buf, len); };
    ca.max_pad = cb.max_pad = 24;
    ca.keepalive = cb.keepalive = 200;
    e.c = anl_create(0x5150, &ca, &e);
    capture back;
    anl_conn *peer = anl_create(0x5150, &cb, &back);
    // A fatal failure returns from this function only, so the caller has to ask HasFatalFailure
    // before it goes on.
    ASSERT_TRUE(e.c && peer);
    anl_setoutput(e.c, sealing_end::output);
    anl_setoutput(peer, capture::cb);
    anl_set_seal_by_sender(e.c, e.by_sender);
    if (e.lends)
        anl_set_lender(e.c, sealing_end::lend);
    bytes chunk(3000), sink(65536);
    size_t delivered = 0;
    uint32_t now = 1000;
    // Two seconds in steps of 5 ms. New messages stop after step 299, and the last 100 steps leave
    // time for resends and keepalives.
    for (int step = 0; step < 400; step++, now += 5) {
        for (int k = 0; step < 300 && k < 4; k++) {
            std::fill(chunk.begin(), chunk.end(), (uint8_t)(step * 4 + k));
            // The result is ignored: a send may be turned down when the queue is full, and with
            // the same clock and input that happens at the same step in every conversation.
            anl_send(e.c, chunk.data(), (long)chunk.size());
            if (k == 0 && step % 3 == 0)
                anl_send(peer, chunk.data(), 700);
        }
        anl_update(e.c, now);
        anl_flush(e.c);
        anl_update(peer, now);
        // The index runs on across steps and counts lost datagrams too, so numbers 5, 18, 31 and
        // so on vanish in every conversation alike. Losing them at random would make the wires
        // incomparable.
        for (; delivered < e.wire.size(); delivered++)
            if (delivered % 13 != 5)
                anl_input(peer, e.wire[delivered].data(), (long)e.wire[delivered].size());
        anl_flush(peer);
        for (auto &d : back.dgs)
            anl_input(e.c, d.data(), (long)d.size());
        back.dgs.clear();
        // Reads the peer until it has nothing left, then this end. Unread messages would otherwise
        // close the receive windows and stall the traffic.
        while (anl_recv(peer, sink.data(), (long)sink.size()) > 0 || anl_recv(e.c, sink.data(), (long)sink.size()) > 0) {
        }
    }
    anl_release(e.c);
    anl_release(peer);
}

TEST(AnlSeal, LentBuffersPutTheSameBytesOnTheWire)
{
    // The first end seals for itself and is the reference. The others add one change at a time:
    // sealing by the sender, lent buffers, then lent buffers with every third loan refused.
    sealing_end own, by_sender, lent, some_lent;
    by_sender.by_sender = lent.by_sender = some_lent.by_sender = true;
    lent.lends = some_lent.lends = true;
    some_lent.refuse = 3;
    for (sealing_end *e : {&own, &by_sender, &lent, &some_lent}) {
        converse(*e);
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_GT(own.wire.size(), 500u);
    // The first datagram that differs (the size when they all agree), to keep the report short.
    auto first_diff = [&](const sealing_end &e) {
        size_t i = 0;
        while (i < e.wire.size() && i < own.wire.size() && e.wire[i] == own.wire[i])
            i++;
        // Wires of different length yield SIZE_MAX, which can't equal the reference size, even if
        // one is a clean prefix of the other.
        return e.wire.size() == own.wire.size() ? i : SIZE_MAX;
    };
    EXPECT_EQ(first_diff(by_sender), own.wire.size());
    EXPECT_EQ(first_diff(lent), own.wire.size());
    EXPECT_EQ(first_diff(some_lent), own.wire.size());
    for (sealing_end *e : {&lent, &some_lent}) {
        EXPECT_EQ(e->faults, 0);
        EXPECT_EQ(e->out, nullptr); // none kept after the release
        // Every loan ends exactly one way, filled or given back. Refused requests never enter the
        // pool, so they don't disturb the sum.
        EXPECT_EQ(e->filled + e->given_back, (int)e->pool.size());
        for (auto &h : e->handed) // nothing written after it was handed out
            EXPECT_EQ(memcmp(h.first, h.second.data(), h.second.size()), 0);
    }
    EXPECT_EQ(lent.filled, (int)lent.wire.size()); // every datagram built where it was lent
    EXPECT_GT(some_lent.refused, 0);
    EXPECT_GT(some_lent.filled, 0);
    // A refused loan must not cost a datagram: it is built in the connection's own buffer and
    // still reaches the wire, so fewer are filled than sent.
    EXPECT_LT(some_lent.filled, (int)some_lent.wire.size());
}

TEST(AnlSeal, SegmentHeaderAndVarintEncodings)
{
    // The low four id bits sit in the first byte, and 0x10 there says that more follow in groups
    // of seven, lowest first. For 2048 the low bits are 0 and the rest is 128, which gives 10 80
    // 01.
    struct row {
        uint32_t id;
        bytes want;
    } rows[] = {
        {0, {0x00}},
        {15, {0x0f}},
        {16, {0x10, 0x01}},
        {2047, {0x1f, 0x7f}},
        {2048, {0x10, 0x80, 0x01}},
        {(1u << 18) - 1, {0x1f, 0xff, 0x7f}},
        {1u << 18, {0x10, 0x80, 0x80, 0x01}},
    };
    for (auto &r : rows) {
        uint8_t buf[8];
        int n = put_seg_hdr(buf, ANL_SEG_DATA, r.id);
        EXPECT_EQ(bytes(buf, buf + n), r.want) << r.id;
        // The predicted length must match what was written on both sides of every size step.
        EXPECT_EQ(id_hdr_len(r.id), n) << r.id;
    }
    uint8_t buf[4];
    // Seven bits per byte: 127 is the last value in one byte, and 16383, or 2^14 - 1, the last in
    // two.
    EXPECT_EQ(put_varint(buf, 127), 1);
    EXPECT_EQ(put_varint(buf, 128), 2);
    EXPECT_EQ(put_varint(buf, 16383), 2);
    EXPECT_EQ(put_varint(buf, 16384), 3);
    EXPECT_EQ(put_varint(buf, ANL_VARINT_MAX), 3);
    uint32_t v;
    const uint8_t over[3] = {0x80, 0x80, 0x80};
    EXPECT_EQ(get_varint(over, 3, &v), -1); // third byte may not continue
    EXPECT_EQ(get_varint(over, 2, &v), -1); // runs past the end
}

TEST(AnlClock, CheckUpdateIdleAndKeepalive)
{
    anl_config cfg = config(1);
    cfg.idle_timeout = 30000;
    cfg.keepalive = 15000;
    capture cap;
    conn_ptr c(anl_create(5, &cfg, &cap));
    anl_setoutput(c.c, capture::cb);

    EXPECT_EQ(anl_check(c.c, 777), 777u); // never updated
    anl_update(c.c, 1000);
    EXPECT_EQ(c.c->out_pos, ANL_HDR);     // an empty flush sends nothing
    EXPECT_TRUE(cap.dgs.empty());
    EXPECT_EQ(anl_check(c.c, 1000), 1020u);
    // The answer is an absolute time, not a delay, so asking 5 ms later still gives 1020.
    EXPECT_EQ(anl_check(c.c, 1005), 1020u);

    // A jump of more than 10 s makes the next update flush at once.
    EXPECT_EQ(anl_check(c.c, 1000 + 10001), 1000u + 10001);
    anl_update(c.c, 12000);
    EXPECT_EQ(c.c->next_flush, 12020u);

    // Keepalive after 15000 ms of silence: one padded empty datagram.
    anl_update(c.c, 15999);
    EXPECT_TRUE(cap.dgs.empty());
    anl_update(c.c, 16000);
    ASSERT_EQ(cap.dgs.size(), 1u);
    EXPECT_EQ(open_from(c.c, cap.dgs[0])[16], ANL_TYPE_PADDED);

    // Idle: dead at the first update 30000 ms after the last accepted datagram.
    anl_update(c.c, 30999);
    EXPECT_EQ(anl_state(c.c), 0);
    anl_update(c.c, 31000);
    EXPECT_EQ(anl_state(c.c), -1);
    // A dead connection still answers with one interval ahead, so a caller that sleeps until the
    // returned time does not spin.
    EXPECT_EQ(anl_check(c.c, 31000), 31020u);
    size_t before = cap.dgs.size();
    anl_update(c.c, 50000);
    EXPECT_EQ(cap.dgs.size(), before); // dead: no keepalive either
    EXPECT_EQ(anl_state(nullptr), -1);
}

} // namespace anl_packet_test
