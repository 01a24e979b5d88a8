// AnLiu test helpers: seal arbitrary plaintext under a connection's keys (to feed it malformed or
// hand-made datagrams), open what it sent, build and decode segments, capture its output, and a
// lossless two-end pair driven step by step.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "anliu/anliu.h"

namespace anltest {

using bytes = std::vector<uint8_t>;

extern const uint8_t test_key[32];

// anl_config_default with the test key, and without idle timeout or padding surprises unless
// the caller sets them.
anl_config config(uint32_t role);
// config as a call sets up its connection: MTU 1200, keepalive 15 s, idle timeout 60 s.
anl_config call_config(uint32_t role);

// A datagram that c accepts as coming from its peer: body is the segment area, sealed under the
// peer's direction with this packet number and send time. type 0x40 or 0x41 (padding is then
// part of body) or anything else to test refusal.
bytes seal_for(const anl_conn *c, const bytes &body, uint32_t pn, uint16_t t16, uint8_t type = ANL_TYPE_PLAIN);
// Opens a datagram that c sent; the whole datagram in clear (conv unmasked), or empty on a tag
// mismatch.
bytes open_from(const anl_conn *c, const uint8_t *dg, size_t len);
inline bytes open_from(const anl_conn *c, const bytes &dg) { return open_from(c, dg.data(), dg.size()); }

// Segment builders (the wire layout, written independently of the transport's writers).
void put_varint(bytes &b, uint32_t v);
void put_hdr(bytes &b, uint32_t kind, uint32_t id);
bytes data_seg(uint32_t id, uint32_t seq, const std::string &payload, uint32_t frag = 0,
               const uint8_t *open_rec = nullptr);
bytes ack_seg(uint32_t id, uint32_t cum, uint16_t wnd, uint16_t echo, uint8_t flags,
              const std::vector<std::pair<uint32_t, uint32_t>> &gap_len = {});
bytes ctrl_seg(uint32_t id, uint8_t code, const bytes &payload = {});
bytes cat(std::initializer_list<bytes> parts);

// One decoded segment.
struct seg {
    int kind = -1;
    uint32_t id = 0;
    uint8_t flags = 0;
    uint32_t frag = 0, seq = 0;      // data; seq also for forward
    bool has_open = false;
    uint8_t open_rec[5] = {};
    uint32_t cum = 0, wnd = 0, echo = 0; // ack
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // ack: gap, length
    uint8_t code = 0;                // control
    bytes payload;                   // data and control
};
// Decodes the segments of a datagram in clear (padding removed); false when malformed.
bool parse(const bytes &clear, std::vector<seg> *out);

// Output capture: install with anl_setoutput(c, capture::cb) and user = the capture.
struct capture {
    std::vector<bytes> dgs;
    void *ctx = nullptr; // for the test's own callbacks, which get the capture as user
    static int cb(const uint8_t *data, int len, anl_conn *conn, void *user);
};
// Opens and decodes every datagram c sent into cap, in order, and empties cap.
std::vector<seg> take_segments(const anl_conn *c, capture &cap);

// Two connections (roles 0 and 1) joined by a lossless, instant pipe, driven by hand.
struct pair {
    anl_conn *a = nullptr, *b = nullptr;
    capture out_a, out_b; // what each sent and has not been delivered yet
    uint32_t now = 1000;
    pair(const anl_config *ca = nullptr, const anl_config *cb = nullptr);
    ~pair();
    pair(const pair &) = delete;
    pair &operator=(const pair &) = delete;
    // Delivers everything in flight (both ways) until quiet; returns datagrams delivered.
    int pump(int max_rounds = 64);
    // Advances the clock by ms in steps of step ms, updating both ends and pumping.
    void run(uint32_t ms, uint32_t step = 5);
};

} // namespace anltest
