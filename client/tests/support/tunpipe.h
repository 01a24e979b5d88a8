// An in-memory transport that joins two tunnels the way a call does: what one side writes
// through its tun_io table reaches the other side's input on the loop (control units as a byte
// stream, data units whole, in the order written), after a settable delay. The backlog each side
// sees is its undelivered bytes plus a settable extra; delivery can be held. After delivering,
// the pipe kicks both tunnels, as the call does after draining its transport.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tunnel/tunnel.h"

struct qix_loop;
struct qix_timer;

namespace qixtest {

struct TunDone {
    uint32_t id;
    uint64_t up, down;
    uint32_t ms_established, ms_first_byte;
    std::string reason;
};

class TunPipe {
  public:
    struct Unit {
        bool ctrl;
        std::vector<uint8_t> bytes;
        int64_t due_ms;
    };

    struct Side {
        TunPipe *pipe = nullptr;
        qix_tunnel *tun = nullptr;
        std::deque<Unit> out; // written, not delivered yet
        size_t queued = 0;    // bytes in out
        size_t extra_backlog = 0;
        int ready = 0;        // tun_ready calls
        std::string broken;
        std::vector<std::string> controls; // "type" of each control message seen
        std::vector<std::pair<int, std::vector<uint8_t>>> app_units;
        std::vector<TunDone> done;
        bool refuse_data = false; // tun_write_data fails
        size_t refuse_data_len = 0; // tun_write_data fails for units of exactly this length
        bool refuse_ctrl = false; // tun_write_ctrl fails
        bool silent = false;      // its peer does not answer (tun_silent)
        uint64_t data_units = 0, ctrl_units = 0;
        // Asked on the callee for each target; null accepts everything.
        std::function<int(const char *host, uint16_t port)> target_ok;
        Side *peer = nullptr;
    };

    // Makes both tunnels; the callee gets callee_policy. Neither is started.
    TunPipe(qix_loop *loop, qix_policy *callee_policy);
    ~TunPipe(); // frees both tunnels and the delivery timer
    TunPipe(const TunPipe &) = delete;
    TunPipe &operator=(const TunPipe &) = delete;

    void start();                 // both hellos; then delivers them
    void deliver();               // delivers every unit already due, both ways
    void set_hold(bool on);       // holding: nothing is delivered
    void set_delay_ms(int64_t ms) { delay_ms_ = ms; }
    void set_ctrl_chunk(size_t n) { ctrl_chunk_ = n; } // control bytes fed in pieces of n (0: whole)
    bool idle() const { return caller.out.empty() && callee.out.empty(); }

    Side caller, callee;

    static const tun_io io;

  private:
    static Side *side_of(qix_call *call) { return reinterpret_cast<Side *>(call); }
    static int write_ctrl(qix_call *call, const uint8_t *unit, size_t len);
    static int write_data(qix_call *call, const uint8_t *unit, size_t len);
    static size_t backlog(qix_call *call);
    static void ready(qix_call *call);
    static void control(qix_call *call, const qix_json_doc *doc);
    static void broken(qix_call *call, const char *reason);
    static void unit(qix_call *call, int type, const uint8_t *payload, size_t len);
    static int target_ok(qix_call *call, const char *host, uint16_t port, qix_tunnel *t);
    static void sublink_done(qix_call *call, uint32_t id, const qix_sublink_stats *st);
    static int silent(qix_call *call);
    static void on_timer(qix_loop *loop, void *arg);

    void queue(Side *from, bool ctrl, const uint8_t *bytes, size_t len);
    void arm();
    bool deliver_side(Side *from, int64_t now);

    qix_loop *loop_;
    qix_timer *timer_ = nullptr;
    int64_t timer_due_ = 0;
    int64_t delay_ms_ = 0;
    size_t ctrl_chunk_ = 0;
    bool hold_ = false;
    bool delivering_ = false;
};

} // namespace qixtest
