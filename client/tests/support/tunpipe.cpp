// The in-memory tunnel transport for tests.
#include "tunpipe.h"

#include <cstring>

#include "platform/json.h"
#include "platform/loop.h"
#include "platform/sys.h"

namespace qixtest {

// Joins two tunnels in memory, with the write callbacks of each filling its own side's queue and a
// loop timer moving due units to the peer's input. Each tunnel gets its Side's address as the
// opaque qix_call pointer, and the callbacks cast it back to find their state. Writes never enter
// the other tunnel directly: they wait in the queue until deliver() runs, from the timer or from a
// test. The remaining callbacks mostly record what the tunnel reported, for tests to inspect.
const tun_io TunPipe::io = {
    TunPipe::write_ctrl, TunPipe::write_data, TunPipe::backlog,   TunPipe::ready,        TunPipe::control,
    TunPipe::broken,     TunPipe::unit,       TunPipe::target_ok, TunPipe::sublink_done,
    TunPipe::silent,
};

TunPipe::TunPipe(qix_loop *loop, qix_policy *callee_policy) : loop_(loop)
{
    caller.pipe = callee.pipe = this;
    caller.peer = &callee;
    callee.peer = &caller;
    caller.tun = qix_tunnel_new(loop, 1, &io, reinterpret_cast<qix_call *>(&caller), nullptr);
    callee.tun = qix_tunnel_new(loop, 0, &io, reinterpret_cast<qix_call *>(&callee), callee_policy);
}

TunPipe::~TunPipe()
{
    // The timer's argument is this pipe, so it must not fire after destruction.
    if (timer_)
        qix_timer_cancel(loop_, timer_);
    qix_tunnel_free(caller.tun);
    qix_tunnel_free(callee.tun);
}

void TunPipe::start()
{
    qix_tunnel_start(callee.tun);
    qix_tunnel_start(caller.tun);
    deliver();
    deliver();
}

void TunPipe::set_hold(bool on)
{
    hold_ = on;
    if (!on)
        arm();
}

void TunPipe::queue(Side *from, bool ctrl, const uint8_t *bytes, size_t len)
{
    // The due time is fixed here, so a later set_delay_ms() affects only units written afterwards.
    Unit u{ctrl, std::vector<uint8_t>(bytes, bytes + len), qix_mono_ms() + delay_ms_};
    from->out.push_back(std::move(u));
    from->queued += len;
    arm();
}

// One timer for the earliest unit due.
void TunPipe::arm()
{
    // deliver() arms again at its end and set_hold(false) on release, so neither case loses a
    // wakeup.
    if (hold_ || delivering_)
        return;
    int64_t due = INT64_MAX;
    // Looking at the fronts is enough, since order is kept: a unit due at 10 behind one due at 50
    // waits until 50.
    for (Side *s : {&caller, &callee})
        if (!s->out.empty() && s->out.front().due_ms < due)
            due = s->out.front().due_ms;
    if (due == INT64_MAX)
        return;
    // An earlier timer may stay: if it finds nothing due, deliver() arms the next one.
    if (timer_ && timer_due_ <= due)
        return;
    if (timer_)
        qix_timer_cancel(loop_, timer_);
    timer_due_ = due;
    timer_ = qix_timer_add(loop_, due - qix_mono_ms(), on_timer, this);
}

void TunPipe::on_timer(qix_loop *, void *arg)
{
    TunPipe *p = static_cast<TunPipe *>(arg);
    // Cleared before delivering, or arm() would take the fired timer for a pending one and the
    // destructor would cancel it.
    p->timer_ = nullptr;
    p->deliver();
}

bool TunPipe::deliver_side(Side *from, int64_t now)
{
    bool any = false;
    // hold_ is read again for each unit, so a hold set during delivery stops the rest.
    while (!hold_ && !from->out.empty() && from->out.front().due_ms <= now) {
        Unit u = std::move(from->out.front());
        from->out.pop_front();
        // The unit leaves the backlog before the peer handles it.
        from->queued -= u.bytes.size();
        any = true;
        qix_tunnel *to = from->peer->tun;
        if (!u.ctrl) {
            qix_tunnel_input_data(to, u.bytes.data(), u.bytes.size());
            continue;
        }
        // With a chunk of 4, a 10-byte unit arrives as 4, 4 and 2 bytes. An empty control unit
        // gives no input call, which also keeps a zero step from looping.
        size_t step = ctrl_chunk_ ? ctrl_chunk_ : u.bytes.size();
        for (size_t off = 0; off < u.bytes.size(); off += step) {
            size_t n = u.bytes.size() - off < step ? u.bytes.size() - off : step;
            qix_tunnel_input_ctrl(to, u.bytes.data() + off, n);
        }
    }
    return any;
}

void TunPipe::deliver()
{
    // A nested call returns at once; the outer loop picks up whatever was queued.
    if (delivering_)
        return;
    delivering_ = true;
    // Units written while delivering are delivered in this same pass when already due.
    for (;;) {
        int64_t now = qix_mono_ms();
        bool a = deliver_side(&caller, now);
        bool b = deliver_side(&callee, now);
        if (!a && !b)
            break;
        qix_tunnel_kick(caller.tun);
        qix_tunnel_kick(callee.tun);
    }
    delivering_ = false;
    // Must follow the clearing of delivering_, since arm() does nothing while it is set.
    arm();
}

int TunPipe::write_ctrl(qix_call *call, const uint8_t *unit, size_t len)
{
    Side *s = side_of(call);
    if (s->refuse_ctrl)
        return -1;
    s->ctrl_units++;
    s->pipe->queue(s, true, unit, len);
    return 0;
}

int TunPipe::write_data(qix_call *call, const uint8_t *unit, size_t len)
{
    Side *s = side_of(call);
    // A refused unit is neither queued nor counted; a refuse_data_len of 0 turns the length test
    // off.
    if (s->refuse_data || (s->refuse_data_len && len == s->refuse_data_len))
        return -1;
    s->data_units++;
    s->pipe->queue(s, false, unit, len);
    return 0;
}

size_t TunPipe::backlog(qix_call *call)
{
    Side *s = side_of(call);
    return s->queued + s->extra_backlog;
}

void TunPipe::ready(qix_call *call) { side_of(call)->ready++; }

void TunPipe::control(qix_call *call, const qix_json_doc *doc)
{
    char type[64] = "";
    qix_json_get_str(doc, 0, "type", type, sizeof type);
    side_of(call)->controls.push_back(type);
}

void TunPipe::broken(qix_call *call, const char *reason) { side_of(call)->broken = reason; }

void TunPipe::unit(qix_call *call, int type, const uint8_t *payload, size_t len)
{
    side_of(call)->app_units.emplace_back(type, std::vector<uint8_t>(payload, payload + len));
}

int TunPipe::target_ok(qix_call *call, const char *host, uint16_t port, qix_tunnel *)
{
    Side *s = side_of(call);
    return s->target_ok ? s->target_ok(host, port) : 1;
}

int TunPipe::silent(qix_call *call) { return side_of(call)->silent ? 1 : 0; }

void TunPipe::sublink_done(qix_call *call, uint32_t id, const qix_sublink_stats *st)
{
    side_of(call)->done.push_back(
        TunDone{id, st->bytes_up, st->bytes_down, st->ms_established, st->ms_first_byte, st->reason});
}

} // namespace qixtest
