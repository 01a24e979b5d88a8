// Fuzzes the UDP flows a peer opens, and the rest of a call's UDP forwarder that the peer's
// frames and control units reach. The first byte picks the side: even, the device (flows to
// any target, which its policy checks: only UDP to 127.0.0.1 port 9 is allowed); odd, the
// caller (flows towards its reverse maps: map 7 is 127.0.0.1 port 9, map 8 a name). The rest is
// a script of records [op u8][length u16 little-endian][bytes]:
//   op 0: the bytes as a frame from the peer (over the relay);
//   op 1: the bytes as a control unit from the peer;
//   op 2: the clock moves by the first byte times 1 s, and the loop runs once (the idle sweep);
//   op 3: the bytes as a datagram of a local TUN flow towards 127.0.0.1 port 9 (the flow key
//         from the first byte), as the caller's TUN engine sends it;
//   op 4: [map id u8] that reverse map is removed (its flows with it).
// Names resolve to nothing at once; the only sockets are those of flows the policy lets reach
// 127.0.0.1 port 9, where nothing answers. The forwarder is made anew for every input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_records.h"
#include "node/udp/udpf_internal.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "tunnel/policy.h"

namespace {

struct World {
    qix_loop *loop;
    qix_policy policy;
    int64_t now_ms;
    size_t frames, units;
};

World *g;

int64_t clock_ms(void *) { return g->now_ms; }
int64_t clock_unix(void *) { return 1767225600000 + g->now_ms; }
int no_lookup(const char *, const char *, const addrinfo *, addrinfo **, void *) { return EAI_NONAME; }
void no_release(addrinfo *, void *) {}
void log_off(void *, int, const char *) {}

// What the forwarder sends must be well formed: frames parse, units are 5 or 6 bytes.
int io_unit(qix_call *, const uint8_t *u, size_t n)
{
    if ((n != 5 && n != 6) || (u[0] != QIX_UDPF_CONFIRM && u[0] != QIX_UDPF_CLOSE))
        abort();
    g->units++;
    return 0;
}
int io_write(qix_call *, const uint8_t *p, size_t n)
{
    qix_udpf_frame fr;
    if (qix_udpf_frame_parse(p, n, &fr) != 0)
        abort();
    g->frames++;
    return 0;
}
size_t io_backlog(qix_call *) { return 0; }
int io_allowed(qix_call *) { return 1; }
const udp_io IO = {io_unit, io_write, io_backlog, nullptr, io_allowed};

void delivered(void *, const uint8_t *, size_t) {}

World *world()
{
    if (g)
        return g;
    static qix_log_ctx quiet = {};
    quiet.fn = log_off;
    quiet.level = QIX_LOG_TRACE; // lines are formatted, hostile texts included, then dropped
    qix_log_ctx_swap(&quiet);
    static const qix_resolve_fn no_names = {no_lookup, no_release, nullptr};
    qix_resolve_set_fn(&no_names);
    qix_sys_init();
    g = new World();
    g->now_ms = 1000000;
    static qix_clock_src src = {clock_ms, clock_ms, clock_unix, nullptr};
    qix_clock_set(&src);
    g->loop = qix_loop_new();
    if (!g->loop || qix_policy_add_udp(&g->policy, "127.0.0.1:9") != 0)
        abort();
    return g;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    World *w = world();
    int caller = data[0] & 1;
    qix_udpf *f = qix_udpf_new(w->loop, nullptr, caller, caller ? nullptr : &w->policy, &IO, nullptr);
    if (!f)
        return 0;
    if (caller && (qix_udpf_rev_add(f, 7, "127.0.0.1", 9) != 0 || qix_udpf_rev_add(f, 8, "device.invalid", 53) != 0))
        abort();
    fuzz_records r{data, size, 1};
    uint8_t op;
    const uint8_t *b;
    size_t n;
    uintptr_t keys[256];
    while (r.next(&op, &b, &n)) {
        switch (op % 5) {
        case 0:
            qix_udpf_ws_input(f, b, n);
            break;
        case 1:
            qix_udpf_unit_input(f, b, n);
            break;
        case 2:
            w->now_ms += (n ? b[0] : 0) * 1000;
            qix_loop_once(w->loop, 0);
            break;
        case 3:
            if (caller && n >= 1)
                qix_udpf_send_v(f, &keys[b[0]], delivered, "127.0.0.1", 9, b + 1, n - 1);
            break;
        case 4:
            if (n >= 1)
                qix_udpf_rev_del(f, b[0]);
            break;
        }
        qix_udpf_stats st;
        qix_udpf_get_stats(f, &st);
        if (st.flows > (uint32_t)QIX_UDPF_FLOWS_MAX)
            abort();
    }
    qix_udpf_free(f);
    // A look-up still running finishes on a worker and is dropped on the loop.
    qix_loop_once(w->loop, 0);
    return 0;
}
