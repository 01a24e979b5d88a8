// The device's wait for a reverse port that another direct session of the same key holds: three
// answering sessions of one listener on the fuzz node, whose peers ask for ports, fall silent,
// answer, move, end and close, in any order, while the clock moves. The input is a script of
// records [op u8][length u16 little-endian][bytes]:
//   op 0: [who u8][port u8][flags u8]: session who % 3 asks for loopback port 50000 + port % 16
//         (flags bit 0: UDP; bit 1: port 0, the system's choice; bits 2-7 in the request id);
//   op 1: [who u8][bytes]: the bytes as a control message of that session (any request);
//   op 2: [who u8][listen id u8]: "reverse_close" of that id;
//   op 3: [who u8]: that session's peer is heard (a datagram, a check answered);
//   op 4: [who u8][address u8]: that session's peer address becomes 127.0.0.1 port 9 + address
//         % 4 (port 9 is where all three start);
//   op 5: [who u8]: that session ends (its close lingers, unacknowledged);
//   op 6: [ms u16]: the clock moves on by ms, and the loop runs once.
// Checked after each record: no session holds more listeners than its bound, no listening
// port is held by two live sessions, and no session has more requests waiting than it could
// have listeners; at the end every wait is freed with its session.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_call.h"
#include "fuzz_records.h"

namespace {

const int SESSIONS = 3;
const int MAX_OPS = 128;

// An answering direct session of the listener: a made call marked as one.
qix_call *session(fuzz_node *f, qix_direct *listener, uint8_t secret)
{
    qix_call *c = fuzz_call_make(f, 0, f->node.fd4, secret, QIX_AUTH_DIRECT, FUZZ_HELLO);
    if (!c)
        abort();
    c->direct = 1;
    c->listener = listener;
    c->policy = &f->callee.policy;
    return c;
}

bool live(fuzz_node *f, qix_call *c) { return fuzz_call_listed(f, c) && !c->ended; }

void check(fuzz_node *f)
{
    static uint32_t ports[65536 / 32];
    memset(ports, 0, sizeof ports);
    for (qix_call *c = qix_node_calls(&f->node); c; c = c->next) {
        if (c->nrevs > QIX_CALL_REV_MAX || call_rev_waiting(c) > QIX_CALL_REV_MAX)
            abort();
        if (c->ended)
            continue;
        for (int i = 0; i < c->nrevs; i++) {
            uint16_t port = c->revs[i].listen_port;
            if (c->revs[i].udp)
                continue;
            if (ports[port / 32] & (1u << (port % 32)))
                abort(); // one port, two live sessions
            ports[port / 32] |= 1u << (port % 32);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_node *f = fuzz_node_get();
    static qix_direct listener_tag; // compared, never read: the sessions share one listener
    qix_call *s[SESSIONS];
    for (int i = 0; i < SESSIONS; i++)
        s[i] = session(f, &listener_tag, (uint8_t)(0x51 + i));
    fuzz_records in = {data, size, 0};
    uint8_t op;
    const uint8_t *p;
    size_t len;
    char json[512];
    for (int ops = 0; ops < MAX_OPS && in.next(&op, &p, &len); ops++) {
        qix_call *c = len >= 1 ? s[p[0] % SESSIONS] : nullptr;
        if (c && !fuzz_call_listed(f, c))
            c = nullptr; // freed
        switch (op % 7) {
        case 0:
            if (c && len >= 3) {
                int n = snprintf(json, sizeof json,
                                 "{\"v\":1,\"type\":\"reverse_listen\",\"id\":\"r%u\",\"data\":{\"bind\":"
                                 "\"127.0.0.1\",\"port\":%u,\"target_host\":\"127.0.0.1\",\"target_port\":9%s}}",
                                 (unsigned)(p[2] >> 2), (p[2] & 2) ? 0u : 50000u + p[1] % 16,
                                 (p[2] & 1) ? ",\"udp\":true" : "");
                fuzz_ctl_unit(c, json, (size_t)n);
            }
            break;
        case 1:
            if (c && len > 1) {
                size_t n = len - 1 < sizeof json ? len - 1 : sizeof json;
                memcpy(json, p + 1, n);
                fuzz_ctl_unit(c, json, n);
            }
            break;
        case 2:
            if (c && len >= 2) {
                int n = snprintf(json, sizeof json,
                                 "{\"v\":1,\"type\":\"reverse_close\",\"id\":\"x\",\"data\":{\"listen_id\":%u}}",
                                 (unsigned)p[1]);
                fuzz_ctl_unit(c, json, (size_t)n);
            }
            break;
        case 3:
            if (c && !c->ended)
                c->last_rx = c->check_answered = qix_mono_ms();
            break;
        case 4:
            if (c && !c->ended && len >= 2) {
                sockaddr_in a = fuzz_addr(INADDR_LOOPBACK, (uint16_t)(9 + p[1] % 4));
                memset(&c->peer, 0, sizeof c->peer);
                memcpy(&c->peer, &a, sizeof a);
            }
            break;
        case 5:
            if (c && !c->ended)
                call_end(c, "closed");
            break;
        default:
            f->now_ms += len >= 2 ? load16_le(p) : 100;
            qix_loop_once(f->loop, 0);
            break;
        }
        check(f);
    }
    for (int i = 0; i < SESSIONS; i++)
        if (live(f, s[i]) && s[i]->nrevs > QIX_CALL_REV_MAX)
            abort();
    call_out_flush();
    fuzz_calls_drop(f);
    return 0;
}
