/*
 * Seals and opens datagrams with a connection's own keys, writes and reads the segments inside
 * them, and runs two connections against each other in memory. The segment writers return clear
 * bytes, which cat joins and seal_for seals as if the peer had sent them. The other way, a
 * datagram caught by capture::cb goes through open_from and then parse. A pair's datagrams wait in
 * its two captures until pump delivers them, and its clock moves only in run.
 */
#include "anl_testseal.h"

#include <cstring>

#include <gtest/gtest.h>

#include "anliu/anl_internal.h"
#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "crypto/siv.h"

namespace anltest {

const uint8_t test_key[32] = {0x51, 0x69, 0x78, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x6b, 0x65,
                              0x79, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                              0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13};

// Both ends of a pair get the same key from here, without which neither could open the other's
// datagrams.
anl_config config(uint32_t role)
{
    anl_config cfg;
    anl_config_default(&cfg, role);
    memcpy(cfg.key, test_key, 32);
    cfg.idle_timeout = 0;
    return cfg;
}

anl_config call_config(uint32_t role)
{
    anl_config cfg = config(role);
    cfg.mtu = 1200;
    cfg.keepalive = 15000;
    cfg.idle_timeout = 60000;
    return cfg;
}

// Seals with the peer's role, 1 - c->role, so the result is something c can receive; c only lends
// its keys and is not the sender.
bytes seal_for(const anl_conn *c, const bytes &body, uint32_t pn, uint16_t t16, uint8_t type)
{
    bytes out(ANL_HDR + body.size());
    int n = anl_seal_raw(c, 1 - c->role, type, t16, pn, body.data(), (uint32_t)body.size(), out.data());
    out.resize((size_t)n);
    return out;
}

// Opens what c itself sent, hence c->role where seal_for uses the opposite. The result keeps the
// datagram's full length and offsets, with bytes 12 onwards in the clear; a short datagram or a
// wrong tag gives an empty result.
bytes open_from(const anl_conn *c, const uint8_t *dg, size_t len)
{
    if (len < ANL_HDR)
        return {};
    bytes b(dg, dg + len);
    // The mask is four bytes taken from inside the 12-byte tag: off runs from 1 to 8, so the last
    // byte read is at most b[11]. With b[0] & 7 equal to 5, bytes 6 to 9 unmask bytes 12 to 15.
    uint32_t off = 1 + (b[0] & 7);
    for (uint32_t i = 0; i < 4; i++)
        b[12 + i] ^= b[off + i];
    qix_chacha20_xor(pkt_key(c, c->role), b.data(), 0, b.data() + 16, len - 16);
    uint8_t tag[16];
    // The tag covers the clear bytes, so unmasking and decrypting must come first. Only 12 of its
    // 16 bytes travel in the datagram.
    qix_siphash128(mac_key(c, c->role), b.data() + 12, len - 12, tag);
    if (memcmp(tag, b.data(), 12) != 0)
        return {};
    return b;
}

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02. get_varint reads at most three bytes, so values above 2097151 do not read back.
void put_varint(bytes &b, uint32_t v)
{
    while (v >= 128) {
        b.push_back((uint8_t)(v | 128));
        v >>= 7;
    }
    b.push_back((uint8_t)v);
}

// The kind takes the top two bits and the id's low four bits the bottom; 0x10 says the rest of the
// id follows. Id 37 gives low bits 5, the flag, then a varint of 2.
void put_hdr(bytes &b, uint32_t kind, uint32_t id)
{
    b.push_back((uint8_t)(kind << 6 | (id & 15) | (id >= 16 ? 0x10 : 0)));
    if (id >= 16)
        put_varint(b, id >> 4);
}

// Low byte first; the top eight bits of v are dropped, so numbers wrap at 2^24.
static void put24(bytes &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)(v >> 16));
}

bytes data_seg(uint32_t id, uint32_t seq, const std::string &payload, uint32_t frag, const uint8_t *open_rec)
{
    bytes b;
    put_hdr(b, ANL_SEG_DATA, id);
    // 31 is an escape, not just a value: frag 40 is written as 31 and a varint of 9, and frag 31
    // itself still needs a varint of 0. open_rec is null or points to five bytes.
    b.push_back((uint8_t)((frag < 31 ? frag : 31) | (open_rec ? 0x80 : 0)));
    if (frag >= 31)
        put_varint(b, frag - 31);
    put24(b, seq);
    if (open_rec)
        b.insert(b.end(), open_rec, open_rec + 5);
    put_varint(b, (uint32_t)payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The fixed part is 1 + 3 + 2 + 2 = 8 bytes, which parse checks in one go. Gaps and lengths are
// written as given, without any check.
bytes ack_seg(uint32_t id, uint32_t cum, uint16_t wnd, uint16_t echo, uint8_t flags,
              const std::vector<std::pair<uint32_t, uint32_t>> &gap_len)
{
    bytes b;
    put_hdr(b, ANL_SEG_ACK, id);
    b.push_back(flags);
    put24(b, cum);
    b.push_back((uint8_t)wnd);
    b.push_back((uint8_t)(wnd >> 8));
    b.push_back((uint8_t)echo);
    b.push_back((uint8_t)(echo >> 8));
    put_varint(b, (uint32_t)gap_len.size());
    for (auto &r : gap_len) {
        put_varint(b, r.first);
        put_varint(b, r.second);
    }
    return b;
}

bytes ctrl_seg(uint32_t id, uint8_t code, const bytes &payload)
{
    bytes b;
    put_hdr(b, ANL_SEG_CTRL, id);
    b.push_back(code);
    put_varint(b, (uint32_t)payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

static bool get_varint(const bytes &b, size_t &pos, size_t end, uint32_t *v)
{
    uint32_t x = 0;
    // A third byte that still has its top bit set is refused, and v is written only on success.
    for (int i = 0; i < 3; i++) {
        if (pos >= end)
            return false;
        uint8_t c = b[pos++];
        x |= (uint32_t)(c & 127) << (7 * i);
        if (!(c & 128)) {
            *v = x;
            return true;
        }
    }
    return false;
}

static bool get24(const bytes &b, size_t &pos, size_t end, uint32_t *v)
{
    if (end - pos < 3)
        return false;
    *v = b[pos] | b[pos + 1] << 8 | (uint32_t)b[pos + 2] << 16;
    pos += 3;
    return true;
}

// Takes the output of open_from; its empty result fails the size check. Segments are appended to
// out, and those read before a malformed one stay there when false is returned.
bool parse(const bytes &clear, std::vector<seg> *out)
{
    if (clear.size() < ANL_HDR)
        return false;
    size_t end = clear.size();
    // The last byte counts the padding, itself included: 4 drops the last four bytes. Zero is
    // refused, as is a count that would reach into the header.
    if (clear[16] == ANL_TYPE_PADDED) {
        uint8_t pad = clear[end - 1];
        if (pad < 1 || pad > end - ANL_HDR)
            return false;
        end -= pad;
    } else if (clear[16] != ANL_TYPE_PLAIN) {
        return false;
    }
    size_t pos = ANL_HDR;
    while (pos < end) {
        seg s;
        uint8_t h = clear[pos++];
        s.kind = h >> 6;
        s.id = h & 15;
        if (h & 0x10) {
            uint32_t v;
            if (!get_varint(clear, pos, end, &v))
                return false;
            s.id |= v << 4;
        }
        uint32_t len;
        switch (s.kind) {
        case ANL_SEG_DATA:
            if (pos >= end)
                return false;
            s.flags = clear[pos++];
            s.frag = s.flags & 31;
            if (s.frag == 31) {
                uint32_t v;
                if (!get_varint(clear, pos, end, &v))
                    return false;
                s.frag = 31 + v;
            }
            if (!get24(clear, pos, end, &s.seq))
                return false;
            if (s.flags & 0x40)
                pos += 2;
            if (s.flags & 0x80) {
                if (end - pos < 5)
                    return false;
                s.has_open = true;
                memcpy(s.open_rec, &clear[pos], 5);
                pos += 5;
            }
            // Comparing the remaining bytes with len avoids a sum that could overflow; a
            // successful get_varint leaves pos at most at end.
            if (!get_varint(clear, pos, end, &len) || end - pos < len)
                return false;
            s.payload.assign(clear.begin() + (long)pos, clear.begin() + (long)(pos + len));
            pos += len;
            break;
        case ANL_SEG_ACK: {
            if (end - pos < 8)
                return false;
            s.flags = clear[pos++];
            // The result can be ignored, as the eight bytes were checked above.
            get24(clear, pos, end, &s.cum);
            s.wnd = load16_le(&clear[pos]);
            s.echo = load16_le(&clear[pos + 2]);
            pos += 4;
            uint32_t count;
            if (!get_varint(clear, pos, end, &count))
                return false;
            // A huge count cannot run on: each range needs at least two bytes, so the loop fails
            // at the end of the datagram.
            for (uint32_t i = 0; i < count; i++) {
                uint32_t g, l;
                if (!get_varint(clear, pos, end, &g) || !get_varint(clear, pos, end, &l))
                    return false;
                s.ranges.push_back({g, l});
            }
            break;
        }
        case ANL_SEG_FWD:
            if (!get24(clear, pos, end, &s.seq))
                return false;
            break;
        default:
            if (pos >= end)
                return false;
            s.code = clear[pos++];
            if (!get_varint(clear, pos, end, &len) || end - pos < len)
                return false;
            s.payload.assign(clear.begin() + (long)pos, clear.begin() + (long)(pos + len));
            pos += len;
            break;
        }
        out->push_back(std::move(s));
    }
    return true;
}

// cap must be the capture of c, since the datagrams are opened with c's sending keys. A bad
// datagram fails the test but the rest are still read.
std::vector<seg> take_segments(const anl_conn *c, capture &cap)
{
    std::vector<seg> all;
    for (auto &d : cap.dgs)
        if (!parse(open_from(c, d), &all))
            ADD_FAILURE() << "a datagram the connection sent does not open or parse";
    cap.dgs.clear();
    return all;
}

int capture::cb(const uint8_t *data, int len, anl_conn *, void *user)
{
    static_cast<capture *>(user)->dgs.emplace_back(data, data + len);
    return 0;
}

// A null configuration means config() for that role. The connections keep the addresses of out_a
// and out_b for the callback, so a pair must not move while they live.
pair::pair(const anl_config *ca, const anl_config *cb)
{
    anl_config c0 = ca ? *ca : config(0), c1 = cb ? *cb : config(1);
    a = anl_create(0x1234, &c0, &out_a);
    b = anl_create(0x1234, &c1, &out_b);
    anl_setoutput(a, capture::cb);
    anl_setoutput(b, capture::cb);
    anl_update(a, now);
    anl_update(b, now);
}

pair::~pair()
{
    anl_release(a);
    anl_release(b);
}

int pair::pump(int max_rounds)
{
    int n = 0;
    for (int r = 0; r < max_rounds && (!out_a.dgs.empty() || !out_b.dgs.empty()); r++) {
        std::vector<bytes> from_a, from_b;
        // Both queues are emptied before anything is delivered, so replies wait for the next
        // round. What is left after max_rounds stays queued.
        from_a.swap(out_a.dgs);
        from_b.swap(out_b.dgs);
        for (auto &d : from_a) {
            // The receiver's clock is brought up to now before the input; pump itself takes no
            // simulated time.
            anl_update(b, now);
            anl_input(b, d.data(), (long)d.size());
            n++;
        }
        for (auto &d : from_b) {
            anl_update(a, now);
            anl_input(a, d.data(), (long)d.size());
            n++;
        }
    }
    return n;
}

// Whole steps only: 25 ms in steps of 10 moves the clock by 30. A step of zero would never end.
void pair::run(uint32_t ms, uint32_t step)
{
    for (uint32_t t = 0; t < ms; t += step) {
        now += step;
        anl_update(a, now);
        anl_update(b, now);
        pump();
    }
}

} // namespace anltest
