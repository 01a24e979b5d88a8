// The node's UDP input, the first code a datagram from anyone reaches: the direct-answer stage,
// the conversation peek, the transport of a live call, path checks and the other stages that
// parts of the call layer plug in. A device node holds three calls on its IPv4 socket, all
// with the peer 127.0.0.1:9: an answering direct session and a calling one, both up with fixed
// keys, and a direct connection still waiting for its answer. The input is a script of records
//   [op u8][length u16 little-endian][bytes]
//   op 0: the bytes as a datagram from the peer on the node's socket;
//   op 1: the bytes as a datagram from 127.0.0.2, port from the first byte;
//   op 2: [which call u8][segment area]: sealed as that call's peer would seal it (so that it
//         reaches the streams, the tunnel and its control messages) and sent from the peer;
//   op 3: the clock moves by the first byte times 8 ms;
//   op 4: [segment size u8][bytes]: a coalesced run from the peer, split as the socket reader
//         splits it, opened ahead and handed over datagram by datagram;
//   op 5: the bytes as a datagram from the peer on another socket;
//   op 6: [which call u8: bit 0 the call, bit 1 the data stream][bytes]: the call's far end sends
//         the bytes as tunnel units (control units, or data units on its data stream) in
//         well-formed datagrams.
// After each record the loop runs once, as after a read of the socket (the calls' service pass
// drains their streams then). The tunnels' look-ups and connects stay in memory (fuzz_far_side.h). The plugged-in stages check that they see only what their stage may see.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_call.h"
#include "fuzz_far_side.h"
#include "fuzz_records.h"

namespace {

const uint8_t DIRECT_KEY[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4,
                                3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8};
const int MAX_OPS = 128;

int stage_taken(qix_call *call, const uint8_t *data, size_t len)
{
    if (call->ended || !call->node)
        abort(); // stages see live calls only
    return len > 1 && data[1] == 0xa5; // a stage takes some of what it sees
}

int path_check(qix_call *call, int, const uint8_t *data, size_t len, const sockaddr *)
{
    if (len != 22) // the size of a path check
        abort();
    return stage_taken(call, data, len);
}

int relay_input(qix_call *call, int, const uint8_t *data, size_t len, const sockaddr *)
{
    return stage_taken(call, data, len);
}

int punch_input(qix_call *call, int, const uint8_t *data, size_t len, const sockaddr *)
{
    return stage_taken(call, data, len);
}

void as_received(void *arg, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    node_udp_input(static_cast<qix_node *>(arg), fd, data, len, from);
}

bool always(void *) { return true; }

// The run of one coalesced message, as the socket reader hands it over (a copy: the runs of a
// call's datagrams are opened in place).
void deliver_run(qix_node *node, int fd, const uint8_t *in, size_t len, size_t seg, const sockaddr *from)
{
    if (!seg || seg > len)
        seg = len;
    std::vector<uint8_t> msg(in, in + len);
    node_udp_hand_message(node, fd, msg.data(), len, seg, from, as_received, always, node);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_node *f = [] {
        fuzz_far_side_install();
        fuzz_node *n = fuzz_node_get();
        call_plugins.path_check = path_check;
        call_plugins.relay_input = relay_input;
        call_plugins.punch_input = punch_input;
        return n;
    }();
    static int other_fd = qix_udp_socket(AF_INET, 0);
    qix_node *node = &f->node;
    int fd = node->fd4;
    qix_call *calls[2];
    calls[0] = fuzz_call_make(f, 0, fd, 0x22, QIX_AUTH_DIRECT, FUZZ_HELLO);
    calls[1] = fuzz_call_make(f, 1, fd, 0x11, QIX_AUTH_DIRECT, FUZZ_HELLO);
    if (!calls[0] || !calls[1])
        abort();
    calls[0]->direct = calls[1]->direct = 1;
    sockaddr_in peer = fuzz_peer();
    if (!qix_direct_connect(node, reinterpret_cast<sockaddr *>(&peer), DIRECT_KEY))
        abort();
    uint32_t pn[2] = {1u << 20, 1u << 20}; // clear of the far ends' own packet numbers
    fuzz_far far[2];
    if (fuzz_far_open(&far[0], calls[0]) < 0 || fuzz_far_open(&far[1], calls[1]) < 0)
        abort();

    static uint8_t dg[QIX_CALL_MTU];
    fuzz_records in = {data, size, 0};
    uint8_t op;
    const uint8_t *p;
    size_t len;
    for (int ops = 0; ops < MAX_OPS && in.next(&op, &p, &len); ops++) {
        auto *from = reinterpret_cast<const sockaddr *>(&peer);
        switch (op % 7) {
        case 0:
            node_udp_input(node, fd, p, len, from);
            break;
        case 1: {
            sockaddr_in other = fuzz_addr(INADDR_LOOPBACK + 1, len ? p[0] : 0);
            node_udp_input(node, fd, p, len, reinterpret_cast<sockaddr *>(&other));
            break;
        }
        case 2: {
            if (len < 1)
                break;
            int which = p[0] & 1;
            qix_call *c = calls[which];
            if (!c || c->ended)
                break;
            size_t n = fuzz_seal(c, &pn[which], p + 1, len - 1, dg);
            if (n && node_udp_input(node, fd, dg, n, from) != 1)
                abort(); // a datagram of a live conversation is always consumed
            break;
        }
        case 3:
            f->now_ms += (len ? p[0] : 1) * 8;
            break;
        case 4:
            if (len >= 1)
                deliver_run(node, fd, p + 1, len - 1, p[0], from);
            break;
        case 5:
            node_udp_input(node, other_fd, p, len, from);
            break;
        default:
            if (len >= 1)
                fuzz_far_send(&far[p[0] & 1], p[0] & 2, p + 1, len - 1);
            break;
        }
        qix_loop_once(f->loop, 0);
        for (int i = 0; i < 2; i++)
            if (calls[i] && !fuzz_call_listed(f, calls[i]))
                calls[i] = far[i].call = nullptr; // ended and freed
    }
    fuzz_far_close(&far[0]);
    fuzz_far_close(&far[1]);
    call_out_flush();
    fuzz_calls_drop(f);
    return 0;
}
