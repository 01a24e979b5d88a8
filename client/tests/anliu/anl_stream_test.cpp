// Streams: ids and limits, options, acceptance and refusal, the close handshake, messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "anl_testseal.h"
#include "anliu/anl_internal.h"

using namespace anltest;

namespace anl_stream_test {

namespace {

// Starts from the defaults of the given kind, so that a test states only the fields it depends on.
anl_stream_opt opt(int kind = 0)
{
    anl_stream_opt o;
    anl_stream_opt_default(&o, kind);
    return o;
}

// Both the code and the stream id must match, so control traffic for other streams does not
// disturb the count.
int count_ctrl(const std::vector<seg> &segs, uint8_t code, uint32_t id)
{
    int n = 0;
    for (auto &s : segs)
        n += s.kind == ANL_SEG_CTRL && s.code == code && s.id == id;
    return n;
}

// Accept callback driven by a std::function kept in the capture's ctx.
using accept_fn = std::function<int(anl_stream *, anl_stream_opt *)>;
// A test hooks in by pointing ctx of the capture at its function, which must outlive the
// connection. It may edit the options; a result of 0 accepts the stream and -1 refuses it. Without
// a function the stream is accepted as announced.
int accept_cb(anl_conn *, anl_stream *s, anl_stream_opt *o, void *user)
{
    auto *fn = static_cast<accept_fn *>(static_cast<capture *>(user)->ctx);
    return fn ? (*fn)(s, o) : 0;
}

// Closes that still wait for the peer's answer, read through the public statistics.
uint32_t waiting_closes(const anl_conn *c)
{
    anl_stats st;
    anl_get_stats(c, &st);
    return st.closing;
}

// An allocator that fails once a budget of successful allocations is used up.
struct budget_alloc {
    // With left = 2 two allocations succeed and the third returns null. Freeing gives nothing
    // back, so a test resets the field itself.
    long left = -1; // < 0: unlimited
    static void *alloc(void *u, size_t n)
    {
        auto *b = static_cast<budget_alloc *>(u);
        if (b->left == 0)
            return nullptr;
        // Negative values are not counted down, so "unlimited" stays unlimited.
        if (b->left > 0)
            b->left--;
        return malloc(n);
    }
    // The qualified name is needed: inside the struct a plain free would find this member instead
    // of the C library function.
    static void free(void *, void *p) { ::free(p); }
};

// Counts what is allocated and not yet freed, and how many allocations were made.
struct count_alloc {
    // The two counters answer different questions: live must return to zero for nothing to leak,
    // while made never falls and so shows how often the allocator was asked.
    long live = 0, made = 0;
    static void *alloc(void *u, size_t n)
    {
        auto *c = static_cast<count_alloc *>(u);
        c->live++;
        c->made++;
        return malloc(n);
    }
    static void free(void *u, void *p)
    {
        static_cast<count_alloc *>(u)->live--;
        ::free(p);
    }
};

} // namespace

// A long transfer frees and takes full segments on both ends by the thousand: freed ones serve
// again instead of going back to the allocator, the data is the data sent, and release hands
// every one of them back.
TEST(AnlStream, FreedSegmentsServeAgainAndReleaseReturnsThem)
{
    // Declared before the pair so that they outlive it: its connections still call these hooks
    // while they are being released.
    count_alloc ma, mb;
    anl_config ca = config(0), cb = config(1);
    ca.alloc = count_alloc::alloc;
    ca.free = count_alloc::free;
    ca.hook_user = &ma;
    cb.alloc = count_alloc::alloc;
    cb.free = count_alloc::free;
    cb.hook_user = &mb;
    long base_a = 0, base_b = 0, segs = 0;
    {
        pair p(&ca, &cb);
        anl_stream_opt o = opt();
        o.stream_mode = 1;
        anl_stream *tx = anl_stream_open(p.a, &o, nullptr);
        ASSERT_NE(tx, nullptr);
        // Delivers the announcement first, so that the allocations for setting up the stream on
        // both ends fall before the baselines taken next.
        p.pump();
        base_a = ma.made;
        base_b = mb.made;
        std::string sent, got;
        std::vector<char> buf(65536);
        // Drains each readable stream. Reads are simply joined, which is valid because the byte
        // stream has no message boundaries to keep.
        auto read_all = [&] {
            anl_stream *rd[4];
            int n = anl_readable(p.b, rd, 4);
            for (int i = 0; i < n; i++)
                for (int r; (r = anl_stream_recv(rd[i], buf.data(), (long)buf.size())) > 0;)
                    got.append(buf.data(), (size_t)r);
        };
        for (int round = 0; round < 400; round++) {
            // Sizes cycle through 5000 to 11000 and letters through a to z, a pattern that repeats
            // after 182 rounds; the first byte, set from the round number, tells such look-alike
            // chunks apart.
            std::string chunk(5000 + round % 7 * 1000, (char)('a' + round % 26));
            chunk[0] = (char)round;
            // A refused chunk is left out of the expected data, so the comparison below covers
            // what was accepted.
            if (anl_stream_send(tx, chunk.data(), (long)chunk.size()) == 0)
                sent += chunk;
            p.run(5);
            read_all();
        }
        // Time for the last segments and their repeats to arrive before the final read.
        p.run(200);
        read_all();
        EXPECT_EQ(got, sent);
        // The number of full segments the data would fill. If every send is accepted the total is
        // 3197000 bytes, so the floor of 1000 below makes sure the transfer is long enough for the
        // ratio to mean something.
        segs = (long)(sent.size() / tx->seg_size);
        ASSERT_GT(segs, 1000);
        // Setting up a fresh segment each time would need about segs allocations; less than a
        // quarter of that can only be met by using freed ones again.
        EXPECT_LT(ma.made - base_a, segs / 4) << "sender: a fresh allocation per segment";
        EXPECT_LT(mb.made - base_b, segs / 4) << "receiver: a fresh allocation per segment";
    }
    // Checked after the inner scope has ended, since segments kept for reuse are still counted as
    // live until the connections are gone.
    EXPECT_EQ(ma.live, 0);
    EXPECT_EQ(mb.live, 0);
}

// Each row changes one field of otherwise valid defaults, so a refusal can only come from that
// field. Pairs such as 16 and 17 or 65535 and 65536 pin both sides of a limit.
TEST(AnlStream, OptionChecks)
{
    struct row {
        const char *what;
        int kind;
        void (*edit)(anl_stream_opt *);
        int ok;
    } rows[] = {
        {"defaults 0", 0, [](anl_stream_opt *) {}, 1},
        {"defaults 1", 1, [](anl_stream_opt *) {}, 1},
        {"fec -1 on kind 0", 0, [](anl_stream_opt *o) { o->fec = -1; }, 0},
        {"fec -2", 1, [](anl_stream_opt *o) { o->fec = -2; }, 0},
        {"fec_ratio 101 with fec on", 1, [](anl_stream_opt *o) { o->fec_ratio = 101; }, 0},
        {"fec_ratio 101 with fec off", 0, [](anl_stream_opt *o) { o->fec_ratio = 101; }, 1},
        {"latency_factor 17", 1, [](anl_stream_opt *o) { o->latency_factor = 17; }, 0},
        {"latency_factor 16", 1, [](anl_stream_opt *o) { o->latency_factor = 16; }, 1},
        {"latency_factor 1 on kind 0", 0, [](anl_stream_opt *o) { o->latency_factor = 1; }, 0},
        {"tag 65536", 0, [](anl_stream_opt *o) { o->tag = 65536; }, 0},
        {"tag 65535", 0, [](anl_stream_opt *o) { o->tag = 65535; }, 1},
        {"priority 4", 0, [](anl_stream_opt *o) { o->priority = 4; }, 0},
        {"send window 0", 0, [](anl_stream_opt *o) { o->send_window = 0; }, 0},
        {"recv window 0", 0, [](anl_stream_opt *o) { o->recv_window = 0; }, 0},
        {"recv window 32769", 0, [](anl_stream_opt *o) { o->recv_window = 32769; }, 0},
        {"kind 2", 0, [](anl_stream_opt *o) { o->kind = 2; }, 0},
        {"skip_wait -2", 1, [](anl_stream_opt *o) { o->skip_wait = -2; }, 0},
    };
    for (auto &r : rows) {
        anl_stream_opt o = opt(r.kind);
        r.edit(&o);
        EXPECT_EQ(stream_opt_check(&o) == 0, r.ok == 1) << r.what;
    }
    // The defaults are pinned as well, because callers that set nothing depend on them.
    anl_stream_opt f = opt(1);
    EXPECT_EQ(f.send_window, 512);
    EXPECT_EQ(f.recv_window, 512);
    EXPECT_EQ(f.frame_max_age, 500);
    EXPECT_EQ(f.skip_wait, -1);
    EXPECT_EQ(f.fec, -1);
    EXPECT_EQ(f.flush_now, 1);
    EXPECT_EQ(f.reports, 1);
    anl_stream_opt m = opt(0);
    EXPECT_EQ(m.priority, 2);
    EXPECT_EQ(m.send_window, 4096);
    EXPECT_EQ(m.flush_now, 0);
}

TEST(AnlStream, OpenIdsParityAndLimits)
{
    pair p;
    anl_stream_opt o = opt();
    // The first end hands out even ids from 2 and the other odd ids from 1, so both can open
    // streams at the same time without choosing the same id.
    for (uint32_t want : {2u, 4u, 6u}) {
        anl_stream *s = anl_stream_open(p.a, &o, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(anl_stream_id(s), (long)want);
    }
    for (uint32_t want : {1u, 3u, 5u})
        EXPECT_EQ(anl_stream_id(anl_stream_open(p.b, &o, nullptr)), (long)want);

    // 63 streams besides the default stream fit; the 64th is refused.
    anl_config cfg = config(0);
    // A connection without a peer: nothing answers its closes until the test builds the answer by
    // hand.
    anl_conn *c = anl_create(9, &cfg, nullptr);
    anl_update(c, 100);
    std::vector<anl_stream *> open;
    // Starts at a value that is not success, so the check in the loop proves that a successful
    // open writes 0.
    int err = 1;
    for (int i = 0; i < 63; i++) {
        open.push_back(anl_stream_open(c, &o, &err));
        ASSERT_NE(open.back(), nullptr) << i;
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(anl_stream_open(c, &o, &err), nullptr);
    EXPECT_EQ(err, ANL_ESTREAMS);
    // A close still waiting for its acknowledgement keeps its place.
    ASSERT_EQ(anl_stream_close(open.back()), 0);
    // The record is gone once the close succeeds, so its pointer must not stay in the list.
    open.pop_back();
    EXPECT_EQ(waiting_closes(c), 1u);
    EXPECT_EQ(anl_stream_open(c, &o, &err), nullptr);
    EXPECT_EQ(err, ANL_ESTREAMS);
    // Once the peer acknowledges the close, the place is free again.
    uint32_t closed_id = 2 + 2 * 62;
    bytes d = seal_for(c, ctrl_seg(closed_id, ANL_CTL_GONE), 0, 100);
    ASSERT_EQ(anl_input(c, d.data(), (long)d.size()), 0);
    EXPECT_EQ(waiting_closes(c), 0u);
    EXPECT_NE(anl_stream_open(c, &o, &err), nullptr);
    anl_release(c);

    // Ids run out below 2^25; a dead connection opens nothing; bad options.
    p.b->next_sid = ANL_SID_LIMIT - 1;
    EXPECT_NE(anl_stream_open(p.b, &o, &err), nullptr);
    EXPECT_EQ(anl_stream_open(p.b, &o, &err), nullptr);
    EXPECT_EQ(err, ANL_EIDS);
    anl_stream_opt bad = opt();
    bad.priority = 9;
    EXPECT_EQ(anl_stream_open(p.a, &bad, &err), nullptr);
    EXPECT_EQ(err, ANL_EINVAL);
    EXPECT_EQ(anl_stream_open(nullptr, &o, &err), nullptr);
    EXPECT_EQ(err, ANL_EINVAL);
    // The dead state is set directly, and the options are valid, so the error must come from the
    // state alone.
    p.a->state = -1;
    EXPECT_EQ(anl_stream_open(p.a, &o, &err), nullptr);
    EXPECT_EQ(err, ANL_EDEAD);
}

TEST(AnlStream, PeerOpensAcceptedOrRefused)
{
    struct row {
        const char *what;
        uint32_t id;
        uint8_t rec_flags;
        // An empty function leaves ctx null, and accept_cb then accepts. In the row that tries to
        // close the stream, anl_stream_close returns -1 and the callback passes that on as its own
        // refusal.
        accept_fn fn;
        bool accepted;
        uint16_t wnd = 512;      // announced
        uint32_t want_wnd = 512; // the accepted stream's receive window
    } rows[] = {
        {"accepted as announced", 2, 0, nullptr, true},
        {"own parity", 3, 0, nullptr, false},
        {"callback refuses", 2, 0, [](anl_stream *, anl_stream_opt *) { return -1; }, false},
        {"callback sets bad options", 2, 0, [](anl_stream *, anl_stream_opt *o) { return o->priority = 7, 0; }, false},
        {"callback asks for a frame stream", 2, 0, [](anl_stream *, anl_stream_opt *o) { return o->kind = 1, 0; }, true},
        {"a frame stream", 2, 1, nullptr, true},
        {"callback asks for a message stream", 2, 1, [](anl_stream *, anl_stream_opt *o) { return o->kind = 0, 0; }, true},
        // Closing inside the callback would free the record under the caller: refused.
        {"callback tries to close it", 2, 0, [](anl_stream *s, anl_stream_opt *) { return anl_stream_close(s) == -1 ? -1 : 0; },
         false},
        {"window 0 counts as 1", 2, 0, nullptr, true, 0, 1},
        {"window above the limit", 2, 0, nullptr, true, 40000, 32768},
        {"window above the limit, with a callback", 2, 0, [](anl_stream *, anl_stream_opt *) { return 0; }, true,
         65535, 32768},
    };
    for (auto &r : rows) {
        capture cap;
        // The pointer refers into the rows array, which outlives the connection made for the row.
        cap.ctx = r.fn ? &r.fn : nullptr;
        anl_config cfg = config(1);
        anl_conn *c = anl_create(0x77, &cfg, &cap);
        anl_setoutput(c, capture::cb);
        anl_set_accept(c, accept_cb);
        anl_update(c, 100);
        // The open record: flags, then window and tag with the low byte first. A window of 40000
        // is 0x9c40 and goes out as 0x40, 0x9c.
        const uint8_t rec[5] = {r.rec_flags, (uint8_t)r.wnd, (uint8_t)(r.wnd >> 8), 0x2a, 0x00}; // tag 42
        bytes d = seal_for(c, ctrl_seg(r.id, ANL_CTL_OPEN, bytes(rec, rec + 5)), 0, 9);
        // Refusing a stream is not an input error: the datagram is still accepted, and the refusal
        // shows in the reply checked below.
        ASSERT_EQ(anl_input(c, d.data(), (long)d.size()), 0) << r.what;
        anl_stream *s = stream_find(c, r.id);
        auto segs = take_segments(c, cap);
        if (r.accepted) {
            ASSERT_NE(s, nullptr) << r.what;
            EXPECT_EQ(anl_stream_tag(s), 42) << r.what;
            EXPECT_EQ(s->recv_window, r.want_wnd) << r.what;
            // The kind is bit 0 of the announced flags. The callback may change other options but
            // not this one, since the peer already cuts its data for the announced kind.
            EXPECT_EQ(s->kind, r.rec_flags & 1u) << r.what; // forced back to what was announced
            EXPECT_EQ(count_ctrl(segs, ANL_CTL_GONE, r.id), 0) << r.what;
        } else {
            EXPECT_EQ(s, nullptr) << r.what;
            // Exactly one answer goes out, which lets the peer drop the stream on its side.
            EXPECT_EQ(count_ctrl(segs, ANL_CTL_GONE, r.id), 1) << r.what;
            // Only the default stream is left, so a refused open takes no place from the limit.
            EXPECT_EQ(c->nstreams, 1u) << r.what;
        }
        anl_release(c);
    }
}

TEST(AnlStream, AcceptedPriorityReordersTheList)
{
    pair p;
    // The stream is announced with priority 2 and the callback raises it to 0, so its position in
    // the list must follow the edited value, not the announced one.
    accept_fn fn = [](anl_stream *, anl_stream_opt *o) { return o->priority = 0, 0; };
    p.out_b.ctx = &fn;
    anl_set_accept(p.b, accept_cb);
    anl_stream_opt o = opt();
    // Opened before the other stream arrives, so a list kept merely in order of arrival would put
    // it first and fail the check below.
    anl_stream *x = anl_stream_open(p.b, &o, nullptr); // priority 2, local
    ASSERT_NE(x, nullptr);
    ASSERT_NE(anl_stream_open(p.a, &o, nullptr), nullptr);
    p.pump();
    anl_stream *y = stream_find(p.b, 2);
    ASSERT_NE(y, nullptr);
    // default, then the accepted stream (now priority 0), then the local priority-2 stream.
    EXPECT_EQ(p.b->list_head, p.b->default_stream);
    EXPECT_EQ(p.b->list_head->lnext, y);
    EXPECT_EQ(y->lnext, x);
}

TEST(AnlStream, CloseHandshakeAndRecentIds)
{
    pair p;
    anl_stream_opt o = opt();
    anl_stream *s = anl_stream_open(p.a, &o, nullptr);
    // Data and its flush make the stream known to the peer, so that there is something to close on
    // both ends.
    ASSERT_EQ(anl_stream_send(s, "x", 1), 0);
    anl_flush(p.a);
    p.pump();
    ASSERT_NE(stream_find(p.b, 2), nullptr);

    // The default stream lives as long as its connection and cannot be closed on its own.
    EXPECT_EQ(anl_stream_close(anl_default_stream(p.a)), -1);
    EXPECT_EQ(anl_stream_close(nullptr), -1);
    ASSERT_EQ(anl_stream_close(s), 0);
    EXPECT_EQ(waiting_closes(p.a), 1u);
    ASSERT_EQ(p.out_a.dgs.size(), 1u); // code 7 leaves at once
    // Taking the segments also empties the capture, so this close never reaches the peer. It
    // counts as lost, which is what makes the repeats below necessary.
    EXPECT_EQ(count_ctrl(take_segments(p.a, p.out_a), ANL_CTL_CLOSE, 2), 1);

    // Unanswered, code 7 repeats with a growing backoff.
    std::vector<uint32_t> sent_at;
    // Up to five seconds of simulated time in steps of 5 ms. Each repeat is taken out of the
    // capture in the same way, so the peer stays silent.
    for (int i = 0; i < 1000 && sent_at.size() < 4; i++) {
        p.now += 5;
        anl_update(p.a, p.now);
        if (count_ctrl(take_segments(p.a, p.out_a), ANL_CTL_CLOSE, 2))
            sent_at.push_back(p.now);
    }
    ASSERT_EQ(sent_at.size(), 4u);
    EXPECT_GT(sent_at[2] - sent_at[1], sent_at[1] - sent_at[0]);
    EXPECT_GT(sent_at[3] - sent_at[2], sent_at[2] - sent_at[1]);

    // The peer closes its side keeping data and acknowledges; the id is then refused there.
    anl_update(p.a, p.now);
    // Brings the next repeat forward instead of waiting out the grown backoff. This one is left in
    // the capture, so the pump below delivers it and carries the answer back.
    p.a->closing[0].due = p.now;
    anl_flush(p.a);
    p.pump();
    EXPECT_EQ(waiting_closes(p.a), 0u);
    // The id can no longer be looked up, although data that was not read stays available, as
    // PeerCloseKeepsUnreadMessages shows.
    EXPECT_EQ(stream_find(p.b, 2), nullptr);
    // Late data with an open record, which would normally create the stream. The window bytes 0
    // and 1 mean 256.
    const uint8_t rec[5] = {0, 0, 1, 0, 0};
    // Packet number 500 lies beyond those used so far, so the datagram is not taken for a replay
    // and the refusal must come from the recently closed id.
    bytes d = seal_for(p.b, data_seg(2, 1, "late", 0, rec), 500, (uint16_t)p.now);
    ASSERT_EQ(anl_input(p.b, d.data(), (long)d.size()), 0);
    EXPECT_EQ(stream_find(p.b, 2), nullptr);
    EXPECT_EQ(count_ctrl(take_segments(p.b, p.out_b), ANL_CTL_GONE, 2), 1);
}

TEST(AnlStream, CloseRepeatsWithBackoffThenGivesUp)
{
    anl_config cfg = config(0);
    // Limits the close to five transmissions in all, the first one included.
    cfg.dead_link = 5;
    capture cap;
    anl_conn *c = anl_create(5, &cfg, &cap);
    anl_setoutput(c, capture::cb);
    anl_update(c, 0);
    anl_stream_opt o = opt();
    anl_stream *s = anl_stream_open(c, &o, nullptr);
    ASSERT_EQ(anl_stream_close(s), 0);
    std::vector<uint32_t> sent_at;
    // The loop runs on well past the last expected try: a sixth one would come at 3000 + 3200 =
    // 6200 ms and be recorded here.
    for (uint32_t t = 0; t < 20000; t += 10) {
        anl_update(c, t);
        if (count_ctrl(take_segments(c, cap), ANL_CTL_CLOSE, 2))
            sent_at.push_back(t);
    }
    // Without an RTT the first backoff is 200 ms, doubling; dead_link tries in all.
    EXPECT_EQ(sent_at, (std::vector<uint32_t>{0, 200, 600, 1400, 3000}));
    // Giving up also frees the entry, so a peer that never answers cannot hold a stream's place
    // for good.
    EXPECT_EQ(c->nclosing, 0u);
    anl_release(c);
}

TEST(AnlStream, CloseUnlinksTheStreamFromTheList)
{
    pair p;
    anl_stream_opt o = opt();
    // The ids are 2, 4 and 6. Closing the middle one means that links on both sides of it have to
    // be mended.
    anl_stream *s[3];
    for (auto &x : s)
        x = anl_stream_open(p.a, &o, nullptr);
    ASSERT_EQ(anl_stream_close(s[1]), 0);
    int n = 0;
    for (anl_stream *x = p.a->list_head; x; x = x->lnext) {
        EXPECT_NE(x, s[1]); // the freed record must not be reachable
        // Each node must be pointed back at by its successor, which catches a removal that
        // repaired one direction of the list alone.
        if (x->lnext) {
            EXPECT_EQ(x->lnext->lprev, x);
        }
        n++;
    }
    // The default stream and the two that are still open.
    EXPECT_EQ(n, 3);
    // Walking the list afterwards (flush, readable, stats, release) touches only live records.
    ASSERT_EQ(anl_stream_send(s[2], "after", 5), 0);
    anl_flush(p.a);
    anl_stream *out[4];
    EXPECT_EQ(anl_readable(p.a, out, 4), 0);
    anl_stats st;
    EXPECT_EQ(anl_get_stats(p.a, &st), 0);
    // The closed stream is no longer counted here, even while its close waits for an answer.
    EXPECT_EQ(st.streams, 3u);
    // Streams the peer closed stay listed until the application frees them: stream 4 (its
    // announcement arrived before its close) and stream 6 with its data.
    p.pump();
    ASSERT_EQ(anl_stream_close(s[2]), 0);
    p.pump();
    anl_stream *peer[4] = {};
    // Closed streams count as readable even with nothing to read, so the application gets a chance
    // to learn of the end and free them.
    ASSERT_EQ(anl_readable(p.b, peer, 4), 2);
    EXPECT_EQ(anl_stream_id(peer[0]), 4);
    EXPECT_EQ(anl_stream_id(peer[1]), 6);
    char buf[8];
    // Stream 4 never carried data and reports the end at once; stream 6 first hands over its 5
    // bytes and reports it on the next read.
    EXPECT_EQ(anl_stream_recv(peer[0], buf, sizeof buf), ANL_ECLOSED);
    EXPECT_EQ(anl_stream_recv(peer[1], buf, sizeof buf), 5);
    EXPECT_EQ(anl_stream_recv(peer[1], buf, sizeof buf), ANL_ECLOSED);
    // On this end the call just frees the record, after which the stream drops out of the readable
    // list.
    EXPECT_EQ(anl_stream_close(peer[0]), 0);
    EXPECT_EQ(anl_stream_close(peer[1]), 0);
    EXPECT_EQ(anl_readable(p.b, out, 4), 0);
    EXPECT_EQ(anl_stream_id(p.b->list_head->lnext), 2); // only the open stream 2 remains
    EXPECT_EQ(p.b->list_head->lnext->lnext, nullptr);
}

TEST(AnlStream, PeerCloseKeepsUnreadMessages)
{
    pair p;
    anl_stream_opt o = opt();
    anl_stream *s = anl_stream_open(p.a, &o, nullptr);
    ASSERT_EQ(anl_stream_send(s, "first", 5), 0);
    ASSERT_EQ(anl_stream_send(s, "second", 6), 0);
    anl_flush(p.a);
    p.pump();
    // The close goes out after both messages have been delivered but before the peer has read
    // either.
    ASSERT_EQ(anl_stream_close(s), 0);
    p.pump();
    anl_stream *r = nullptr;
    ASSERT_EQ(anl_readable(p.b, &r, 1), 1);
    ASSERT_NE(r, nullptr);
    anl_stream_stats st;
    anl_stream_get_stats(r, &st);
    // State 2 is a stream that the peer has closed.
    EXPECT_EQ(st.state, 2u);
    char buf[16];
    EXPECT_EQ(anl_stream_peeksize(r), 5);
    // The messages come out one per read with their boundaries kept, although the buffer has room
    // for both.
    EXPECT_EQ(anl_stream_recv(r, buf, sizeof buf), 5);
    EXPECT_EQ(anl_stream_recv(r, buf, sizeof buf), 6);
    // The end is reported only after the last message, so a reader that loops until an error loses
    // nothing.
    EXPECT_EQ(anl_stream_recv(r, buf, sizeof buf), ANL_ECLOSED);
    EXPECT_EQ(anl_stream_send(r, "x", 1), ANL_ECLOSED);
    // The number of datagrams is noted because closing a stream the peer has already closed should
    // send nothing.
    size_t before = p.out_b.dgs.size();
    EXPECT_EQ(anl_stream_close(r), 0); // already closed: no code 7
    EXPECT_EQ(p.out_b.dgs.size(), before);
}

TEST(AnlStream, ReassemblyAndReadErrors)
{
    capture cap;
    anl_config cfg = config(1);
    anl_conn *c = anl_create(0x55, &cfg, &cap);
    anl_setoutput(c, capture::cb);
    anl_update(c, 100);
    const uint8_t rec[5] = {0, 0x10, 0, 0, 0}; // message stream, window 16
    uint32_t pn = 0;
    // Each body gets a packet number of its own; with a repeated number the datagram would be
    // refused as a replay before its segments were looked at.
    auto feed = [&](const bytes &body) {
        bytes d = seal_for(c, body, pn++, 100);
        return anl_input(c, d.data(), (long)d.size());
    };
    // A three-segment message whose middle segment comes last.
    ASSERT_EQ(feed(data_seg(2, 0, "aaa", 2, rec)), 0);
    // The fourth argument counts the segments still to follow: 2, 1, 0 for this message. The open
    // record is needed only once, as the first segment has made the stream known.
    ASSERT_EQ(feed(data_seg(2, 2, "c", 0)), 0);
    anl_stream *s = stream_find(c, 2);
    ASSERT_NE(s, nullptr);
    char buf[16];
    // With a gap in the middle neither call reveals a partial message.
    EXPECT_EQ(anl_stream_recv(s, buf, sizeof buf), ANL_EAGAIN);
    EXPECT_EQ(anl_stream_peeksize(s), ANL_EAGAIN);
    ASSERT_EQ(feed(data_seg(2, 1, "bb", 1)), 0);
    // The size of the whole message: 3 + 2 + 1 bytes.
    EXPECT_EQ(anl_stream_peeksize(s), 6);
    EXPECT_EQ(anl_stream_recv(s, buf, 5), ANL_ESMALL); // one byte short: nothing consumed
    EXPECT_EQ(anl_stream_recv(s, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "aaabbc");
    EXPECT_EQ(anl_stream_recv(s, buf, 6), ANL_EAGAIN);
    EXPECT_EQ(anl_stream_recv(s, nullptr, 6), ANL_EINVAL);
    EXPECT_EQ(anl_stream_recv(s, buf, -1), ANL_EINVAL);
    // Duplicates and data beyond the window are dropped.
    ASSERT_EQ(feed(data_seg(2, 1, "dup", 0)), 0);
    // Segments 0 to 2 have been read, so the window of 16 covers 3 to 18, and 19 is the first
    // number outside it.
    ASSERT_EQ(feed(data_seg(2, 3 + 16, "far", 0)), 0);
    EXPECT_EQ(anl_stream_peeksize(s), ANL_EAGAIN);
    // Dropped segments must not stay in the count of buffered bytes.
    EXPECT_EQ(c->rcv_bytes, 0u);
    anl_release(c);
}

TEST(AnlStream, MessageSizeLimits)
{
    pair p;
    anl_stream_opt o = opt();
    // A window of four segments limits a message to four segments, since the receiver has to hold
    // all of it before it can be read.
    o.recv_window = 4;
    anl_stream *m = anl_stream_open(p.a, &o, nullptr);
    o.stream_mode = 1;
    anl_stream *b = anl_stream_open(p.a, &o, nullptr);
    // Until the peer knows the stream, each data segment gives up room for the open record, so the
    // limits have to be worked out from the smaller size.
    uint32_t size = m->seg_size - ANL_OPEN_REC; // the peer does not know the streams yet
    std::string big(size * 4 + 1, 'z');
    // One byte over four full segments would need a fifth. The message is refused as a whole and
    // nothing is queued.
    EXPECT_EQ(anl_stream_send(m, big.data(), (long)big.size()), ANL_ETOOBIG);
    EXPECT_EQ(anl_stream_waitsnd(m), 0);
    // One byte less fills exactly four segments, the largest message allowed.
    EXPECT_EQ(anl_stream_send(m, big.data(), (long)big.size() - 1), 0);
    EXPECT_EQ(anl_stream_waitsnd(m), 4);
    // A byte stream can be read piece by piece, so the same data is accepted there and simply
    // takes five segments.
    EXPECT_EQ(anl_stream_send(b, big.data(), (long)big.size()), 0);
    EXPECT_EQ(anl_stream_waitsnd(b), 5);
    EXPECT_EQ(anl_stream_send(m, big.data(), 0), ANL_EINVAL);
    EXPECT_EQ(anl_stream_send(m, nullptr, 3), ANL_EINVAL);
    EXPECT_EQ(anl_stream_send(nullptr, "x", 1), ANL_EINVAL);
    p.a->state = -1;
    EXPECT_EQ(anl_stream_send(m, "x", 1), ANL_EDEAD);
}

TEST(AnlStream, StreamModeTopsUpTheLastQueuedSegment)
{
    pair p;
    anl_stream_opt o = opt();
    o.stream_mode = 1;
    anl_stream *s = anl_stream_open(p.a, &o, nullptr);
    uint32_t size = s->seg_size - ANL_OPEN_REC;
    ASSERT_EQ(anl_stream_send(s, "0123456789", 10), 0);
    ASSERT_EQ(anl_stream_send(s, "abcdefghij", 10), 0);
    // Both writes share one segment, which saves the header of a second.
    EXPECT_EQ(anl_stream_waitsnd(s), 1);
    EXPECT_EQ(s->sndq.head->len, 20u);
    // Sized to fill the remaining size - 20 bytes of the first segment and spill 7 into a new one.
    std::string fill(size - 20 + 7, 'q');
    ASSERT_EQ(anl_stream_send(s, fill.data(), (long)fill.size()), 0);
    EXPECT_EQ(anl_stream_waitsnd(s), 2);
    EXPECT_EQ(s->sndq.head->len, size);
    EXPECT_EQ(s->sndq.tail->len, 7u);
    // The backlog counts the queued bytes of both segments: 20 from the first two writes and size
    // - 13 from the third.
    EXPECT_EQ(s->backlog, (uint64_t)size + 7);
}

TEST(AnlStream, RefusedSendLeavesTheStreamAsItWas)
{
    budget_alloc budget;
    anl_config ca = config(0), cb = config(1);
    ca.alloc = budget_alloc::alloc;
    ca.free = budget_alloc::free;
    // The budget starts out unlimited, so the pair and both streams are set up before any
    // allocation fails.
    ca.hook_user = &budget;
    pair p(&ca, &cb);
    anl_stream_opt o = opt();
    anl_stream *m = anl_stream_open(p.a, &o, nullptr);
    o.stream_mode = 1;
    anl_stream *b = anl_stream_open(p.a, &o, nullptr);
    uint32_t size = m->seg_size - ANL_OPEN_REC;
    // Five segments, more than any of the budgets below can supply.
    std::string msg(size * 5, 'm');
    ASSERT_EQ(anl_stream_send(m, "head", 4), 0);
    ASSERT_EQ(anl_stream_send(b, "tail", 4), 0);

    // Running out at the start, in the middle and just before the end covers a send that fails
    // with none, some or nearly all of its segments built.
    for (long fail_after : {0L, 2L, 4L}) {
        budget.left = fail_after;
        EXPECT_EQ(anl_stream_send(m, msg.data(), (long)msg.size()), ANL_ENOMEM) << fail_after;
        EXPECT_EQ(anl_stream_send(b, msg.data(), (long)msg.size()), ANL_ENOMEM) << fail_after;
        // Lifted again at once, so that the checks and the next round start with a working
        // allocator.
        budget.left = -1;
        EXPECT_EQ(anl_stream_waitsnd(m), 1);
        EXPECT_EQ(m->backlog, 4u);
        EXPECT_EQ(anl_stream_waitsnd(b), 1);
        // A byte stream first fills the last queued segment, so on failure that segment must keep
        // its old length and content too.
        EXPECT_EQ(b->sndq.head->len, 4u); // the top-up was not applied
        EXPECT_EQ(memcmp(b->sndq.head->data, "tail", 4), 0);
    }
    // The stream is intact: what the receiver gets is exactly what was accepted.
    ASSERT_EQ(anl_stream_send(m, "next", 4), 0);
    anl_flush(p.a);
    p.pump();
    anl_stream *r = stream_find(p.b, m->id);
    ASSERT_NE(r, nullptr);
    char buf[16];
    // Exactly two messages arrive, with no fragment of the refused ones in between.
    EXPECT_EQ(anl_stream_recv(r, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "head");
    EXPECT_EQ(anl_stream_recv(r, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
    EXPECT_EQ(anl_stream_recv(r, buf, sizeof buf), ANL_EAGAIN);
}

TEST(AnlStream, FragmentCountEncoding)
{
    // The first segment of a message announces how many follow. Values up to 30 fit the five-bit
    // field; 31 there means that the rest follows as a varint: 31 leaves 0 in one byte, 199 leaves
    // 168 in two.
    struct row {
        uint32_t segs, first_frag;
        size_t ext_bytes;
    } rows[] = {{31, 30, 0}, {32, 31, 1}, {200, 199, 2}};
    for (auto &r : rows) {
        anl_config c0 = config(0);
        c0.initial_window = 400;
        pair p(&c0);
        anl_stream_opt o = opt();
        anl_stream *s = anl_stream_open(p.a, &o, nullptr);
        // Drops the announcement, so the first captured datagram is data and the peer still has to
        // learn of the stream from the open record.
        p.out_a.dgs.clear();
        uint32_t size = s->seg_size - ANL_OPEN_REC;
        std::string msg(size * r.segs, 'f');
        ASSERT_EQ(anl_stream_send(s, msg.data(), (long)msg.size()), 0);
        anl_flush(p.a);
        ASSERT_FALSE(p.out_a.dgs.empty());
        bytes clear = open_from(p.a, p.out_a.dgs[0]);
        std::vector<seg> segs;
        ASSERT_TRUE(parse(clear, &segs));
        ASSERT_EQ(segs[0].kind, ANL_SEG_DATA);
        EXPECT_EQ(segs[0].frag, r.first_frag);
        // The flags byte comes after the datagram header and a one-byte stream header; its low
        // five bits hold the count or the marker 31.
        EXPECT_EQ(clear[ANL_HDR + 1] & 31, r.first_frag < 31 ? r.first_frag : 31u);
        // header, flags, extension, seq, open record, length varint, payload
        EXPECT_EQ(clear.size(), ANL_HDR + 1 + 1 + r.ext_bytes + 3 + 5 + 2 + size) << r.segs;
        p.run(3000);
        char *buf = new char[msg.size()];
        // The buffer has exactly the size of the message, so the count is shown to be decoded
        // correctly by the peer too.
        EXPECT_EQ(anl_stream_recv(stream_find(p.b, 2), buf, (long)msg.size()), (int)msg.size());
        delete[] buf;
    }
}

// The largest data segments a message stream cuts (longest id header, open record, three-byte
// fragment extension and length) still fit one datagram at both ends of the MTU range, and
// arrive whole.
TEST(AnlStream, LargestSegmentsFitTheDatagram)
{
    struct row {
        uint32_t mtu, first_id, segs;
        bool known; // false: sent before the peer knows the stream, with the open record
    } rows[] = {
        {ANL_MTU_MIN, 2, 16416, true},        // frag 16415: extension 16384 takes three bytes
        {ANL_MTU_MIN, 1u << 18, 16416, true}, // and a four-byte stream header
        {ANL_MTU_MIN, 1u << 18, 16416, false},
        {ANL_MTU_MAX, 1u << 18, 3, true},     // three-byte lengths
        {ANL_MTU_MAX, 1u << 18, 3, false},
        {20000, 16, 40, true},
    };
    for (auto &r : rows) {
        anl_config c0 = config(0), c1 = config(1);
        c0.mtu = c1.mtu = r.mtu;
        // A message must fit the receive window, and the longest one here has 16416 segments.
        c0.initial_window = c1.initial_window = 32768;
        pair p(&c0, &c1);
        size_t max_dg = 0;
        p.out_a.ctx = &max_dg;
        // Wraps the usual output callback: it notes the largest datagram and then passes it on, so
        // delivery works as before.
        anl_setoutput(p.a, [](const uint8_t *d, int len, anl_conn *c, void *user) {
            size_t *m = static_cast<size_t *>(static_cast<capture *>(user)->ctx);
            *m = std::max(*m, (size_t)len);
            return capture::cb(d, len, c, user);
        });
        // The length of the stream header grows with the id, so starting at a high one reaches the
        // longest header without opening thousands of streams. The value must be even to suit this
        // end.
        p.a->next_sid = r.first_id;
        anl_stream_opt o = opt();
        o.send_window = o.recv_window = 32768;
        anl_stream *s = anl_stream_open(p.a, &o, nullptr);
        ASSERT_NE(s, nullptr);
        if (r.known)
            p.pump();
        else
            p.out_a.dgs.clear(); // the announcement is lost
        uint32_t size = s->seg_size - (r.known ? 0 : ANL_OPEN_REC);
        // All segments but the last are full and the last holds a single byte, which gives exactly
        // the number of segments in the row.
        std::string msg(size * (r.segs - 1) + 1, 0);
        // The i / 251 term shifts the pattern as it goes, so that segments put together in the
        // wrong order do not look alike.
        for (size_t i = 0; i < msg.size(); i++)
            msg[i] = (char)(i * 7 + i / 251);
        ASSERT_EQ(anl_stream_send(s, msg.data(), (long)msg.size()), 0) << r.mtu;
        anl_flush(p.a);
        p.pump();
        anl_stream *in = stream_find(p.b, r.first_id); // known now, through the open records
        ASSERT_NE(in, nullptr) << r.mtu << " " << r.known;
        std::string got(msg.size(), 0);
        int n = ANL_EAGAIN;
        // At most 4000 steps of 5 ms, or 20 seconds. The read reports ANL_EAGAIN until the last
        // fragment is in, and any other result ends the loop.
        for (int step = 0; step < 4000 && n == ANL_EAGAIN; step++) {
            p.run(5);
            n = anl_stream_recv(in, got.data(), (long)got.size());
        }
        ASSERT_EQ(n, (int)msg.size()) << r.mtu << " " << r.first_id;
        EXPECT_TRUE(got == msg) << r.mtu;
        EXPECT_LE(max_dg, (size_t)r.mtu);
        // Guards the check above: it would also pass if the segments were cut far too small.
        EXPECT_GT(max_dg, (size_t)r.mtu / 2);
    }
}

// A receiver out of memory drops what it cannot buffer (the segment, or the range that would
// track it) and the sender's retransmissions fill the holes; the byte count stays exact.
TEST(AnlStream, ReceiverOutOfMemoryDropsAndRecovers)
{
    budget_alloc budget;
    anl_config ca = config(0), cb = config(1);
    cb.alloc = budget_alloc::alloc;
    cb.free = budget_alloc::free;
    // Only the receiver runs short; the sender keeps the default allocator.
    cb.hook_user = &budget;
    pair p(&ca, &cb);
    anl_stream *s = anl_default_stream(p.a);
    std::string msg(s->seg_size * 4, 0);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (char)(i % 253);
    ASSERT_EQ(anl_send(p.a, msg.data(), (long)msg.size()), 0);
    std::vector<bytes> dgs;
    // Takes the datagrams away from the pair, so the test decides by hand what arrives and with
    // how much memory.
    dgs.swap(p.out_a.dgs);
    ASSERT_EQ(dgs.size(), 4u); // one segment each
    // Indexed by datagram; the first entry is a placeholder, as that datagram is lost. A budget of
    // 1 pays for the segment but not for the range that tracks it, and 0 not even for the segment.
    const long left[] = {-1, 1, 0, -1}; // in order; out of order without a range; no segment
    for (size_t i = 0; i < dgs.size(); i++) {
        if (i == 0)
            continue; // lost on the way
        budget.left = left[i];
        ASSERT_EQ(anl_input(p.b, dgs[i].data(), (long)dgs[i].size()), 0) << i;
    }
    budget.left = -1;
    anl_stats st;
    anl_get_stats(p.b, &st);
    // The third datagram had no memory at all, and the second gave its segment back when the range
    // could not be allocated.
    EXPECT_EQ(st.rcv_bytes, s->seg_size); // only the last segment is held
    // Discards the acknowledgements made so far, so the sender hears of the gaps only from later
    // ones.
    p.out_b.dgs.clear();
    p.run(3000);
    std::string got;
    char buf[2048];
    int n;
    while ((n = anl_recv(p.b, buf, sizeof buf)) > 0) // byte chunks on the default stream
        got.append(buf, (size_t)n);
    // The loop must end because the stream is empty, not because of some other error.
    EXPECT_EQ(n, ANL_EAGAIN);
    EXPECT_TRUE(got == msg);
    anl_get_stats(p.b, &st);
    EXPECT_EQ(st.rcv_bytes, 0u);
}

// Until the peer shows that it knows a stream, the announcement repeats with a doubling backoff
// (200 ms without an RTT, at most 5 s) and every data segment carries the open record; any of
// the peer's data, acknowledgements, repairs, reports or skip notices for the stream end that.
TEST(AnlStream, AnnouncementRepeatsUntilThePeerKnowsTheStream)
{
    anl_config cfg = config(0);
    capture cap;
    anl_conn *c = anl_create(0x42, &cfg, &cap);
    anl_setoutput(c, capture::cb);
    uint32_t now = 1000;
    anl_update(c, now);
    anl_stream_opt o = opt();
    o.tag = 9;
    anl_stream *s = anl_stream_open(c, &o, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> announced;
    // Covers 19 seconds, enough for two gaps at the ceiling to show; nothing ever answers.
    for (; now <= 20000; now += 10) {
        anl_update(c, now);
        if (count_ctrl(take_segments(c, cap), ANL_CTL_OPEN, 2))
            announced.push_back(now - 1000);
    }
    // The gaps are 200, 400, 800, 1600 and 3200 ms. The next doubling would be 6400 and is cut to
    // 5000, which then repeats.
    EXPECT_EQ(announced, (std::vector<uint32_t>{0, 200, 600, 1400, 3000, 6200, 11200, 16200}));
    // Data before the peer knows: the open record rides along, in a segment 5 bytes shorter.
    std::string full(s->seg_size, 'd');
    // As many bytes as a full segment holds without the record: 5 of them no longer fit and go
    // into a second segment.
    ASSERT_EQ(anl_stream_send(s, full.data(), (long)full.size()), 0);
    anl_flush(c);
    auto segs = take_segments(c, cap);
    ASSERT_EQ(segs.size(), 2u);
    for (auto &x : segs) {
        ASSERT_EQ(x.kind, ANL_SEG_DATA);
        EXPECT_TRUE(x.has_open);
        // Byte 3 is the low half of the tag, after the flags and the two window bytes.
        EXPECT_EQ(x.open_rec[3], 9); // the tag
    }
    EXPECT_EQ(segs[0].payload.size(), s->seg_size - ANL_OPEN_REC);
    anl_release(c);

    // A report of the right length with zero content: its mere arrival for the stream is what
    // counts here.
    uint8_t report[ANL_REPORT_LEN] = {};
    struct row {
        const char *what;
        bytes seg;
    } rows[] = {
        {"ack", ack_seg(2, 0, 100, 0, 0)},
        {"data", data_seg(2, 0, "x")},
        {"repair", ctrl_seg(2, ANL_CTL_REPAIR, bytes(12, 1))},
        {"report", ctrl_seg(2, ANL_CTL_REPORT, bytes(report, report + sizeof report))},
        {"skip notice", ctrl_seg(2, ANL_CTL_SKIP, {0, 0, 0, 0})},
    };
    for (auto &r : rows) {
        capture cap2;
        anl_conn *x = anl_create(0x42, &cfg, &cap2);
        anl_setoutput(x, capture::cb);
        anl_update(x, 1000);
        anl_stream *t = anl_stream_open(x, &o, nullptr);
        // Throws away the first announcement, so that the count below sees repeats only.
        take_segments(x, cap2);
        bytes d = seal_for(x, r.seg, 0, 5);
        // The input comes before the send, so even the first data segment must go out without the
        // open record.
        ASSERT_EQ(anl_input(x, d.data(), (long)d.size()), 0) << r.what;
        ASSERT_EQ(anl_stream_send(t, "y", 1), 0);
        uint32_t n_open = 0, n_data = 0;
        // Seven seconds without further input. An unknown stream would be announced again after
        // 200, 600, 1400, 3000 and 6200 ms, so a missing stop would be noticed.
        for (uint32_t ms = 1000; ms <= 8000; ms += 10) {
            anl_update(x, ms);
            for (auto &g : take_segments(x, cap2)) {
                n_open += g.kind == ANL_SEG_CTRL && g.code == ANL_CTL_OPEN;
                if (g.kind == ANL_SEG_DATA && g.id == 2) {
                    n_data++;
                    EXPECT_FALSE(g.has_open) << r.what;
                }
            }
        }
        EXPECT_EQ(n_open, 0u) << r.what;
        // Makes sure that data was seen at all; without any, the check for the open record would
        // never have run.
        EXPECT_GE(n_data, 1u) << r.what;
        anl_stream_stats st;
        anl_stream_get_stats(t, &st);
        // State 1 is a stream that the peer is known to have.
        EXPECT_EQ(st.state, 1u) << r.what;
        anl_release(x);
    }
}

} // namespace anl_stream_test
