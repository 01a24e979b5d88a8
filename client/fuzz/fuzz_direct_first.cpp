// The direct listener's first message and the connecting side's answer, from strangers: the
// size gate, the answer cache, the per-address token buckets, the session limit, the Noise
// read and the timestamp window. A listener on the fuzz node (key KEY), emptied for every
// input, and one connecting call towards 127.0.0.1:9 made for it. The input is a script of records
//   [op u8][length u16 little-endian][bytes]
//   op 0: [source u8][bytes]: the bytes as a first message to the listener;
//   op 1: [source u8][timestamp offset i16, s][pad u8][payload pad bytes]: a first message
//         under the right key, its timestamp that far from the listener's clock;
//   op 2: [source u8][index u8]: one of the first messages written so far, again;
//   op 3: [ms u16]: the clock moves on by ms times 4;
//   op 4: the bytes as an answer to the connecting call, from its peer;
//   op 5: [payload bytes]: a right answer to the connecting call, carrying the payload.
// Sources: 127.0.0.1 to 127.0.0.4 and ::1, port 9 (bits 0-2 of the source byte), or another
// port (bit 3). An input makes at most KEYED first messages of op 1 (each one is a whole
// handshake and a session on the listener); the later ones are skipped. The session limit,
// which would need more of them, has a test of its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_direct.h"
#include "fuzz_records.h"

namespace {

const uint8_t KEY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const int MAX_OPS = 256;
const int KEYED = 8;

sockaddr_storage source(uint8_t b)
{
    sockaddr_storage ss = {};
    uint16_t port = (b & 8) ? (uint16_t)(9 + (b >> 4)) : 9;
    if ((b & 7) >= 4) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
    } else {
        sockaddr_in a = fuzz_addr(INADDR_LOOPBACK + (b & 3), port);
        memcpy(&ss, &a, sizeof a);
    }
    return ss;
}

// The answer the listener would give to the call's first message, with the payload.
size_t right_answer(const qix_call *call, const uint8_t *payload, size_t len, uint8_t *out)
{
    qix_noise hs;
    uint8_t first[QIX_DIRECT_MSG_MAX];
    if (qix_noise_init(&hs, QIX_NOISE_NNPSK0, 0, QIX_DIRECT_PROLOGUE, sizeof QIX_DIRECT_PROLOGUE - 1,
                       nullptr, nullptr, KEY) < 0 ||
        qix_noise_read(&hs, call->first_msg, call->first_len, first, sizeof first) < 8)
        abort(); // the call's own first message always reads under its key
    int n = qix_noise_write(&hs, payload, len, out, QIX_DIRECT_MSG_MAX);
    return n < 0 ? 0 : (size_t)n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_node *f = fuzz_node_get();
    qix_node *node = &f->node;
    qix_direct *d = fuzz_direct_listener(f, KEY);
    sockaddr_in peer = fuzz_peer();
    qix_call *conn = qix_direct_connect(node, reinterpret_cast<sockaddr *>(&peer), KEY);
    if (!conn)
        abort();
    std::vector<std::vector<uint8_t>> sent;
    uint8_t msg[QIX_DIRECT_MSG_MAX];
    fuzz_records in = {data, size, 0};
    uint8_t op;
    const uint8_t *p;
    size_t len;
    int keyed = 0;
    for (int ops = 0; ops < MAX_OPS && in.next(&op, &p, &len); ops++) {
        switch (op % 6) {
        case 0:
            if (len >= 1) {
                sockaddr_storage src = source(p[0]);
                direct_input(d, p + 1, len - 1, reinterpret_cast<sockaddr *>(&src));
            }
            break;
        case 1:
            if (len >= 4 && keyed++ < KEYED) {
                int64_t off = (int16_t)load16_le(p + 1);
                size_t n = fuzz_direct_first(KEY, qix_unix_ms() + off * 1000, p + 4, p[3] % (len - 3), msg);
                sent.emplace_back(msg, msg + n);
                sockaddr_storage src = source(p[0]);
                direct_input(d, msg, n, reinterpret_cast<sockaddr *>(&src));
            }
            break;
        case 2:
            if (len >= 2 && !sent.empty()) {
                const auto &m = sent[p[1] % sent.size()];
                sockaddr_storage src = source(p[0]);
                direct_input(d, m.data(), m.size(), reinterpret_cast<sockaddr *>(&src));
            }
            break;
        case 3:
            f->now_ms += 4 * (int64_t)(len >= 2 ? load16_le(p) : 1);
            break;
        case 4:
            node_udp_input(node, node->fd4, p, len, reinterpret_cast<sockaddr *>(&peer));
            break;
        default:
            if (fuzz_call_listed(f, conn) && !conn->hs_done && !conn->ended) {
                size_t n = right_answer(conn, p, len, msg);
                if (n && (node_udp_input(node, node->fd4, msg, n, reinterpret_cast<sockaddr *>(&peer)) != 1 ||
                          !conn->hs_done))
                    abort(); // the right answer always brings the call up
            }
            break;
        }
        if (fuzz_direct_answering(node) > QIX_DIRECT_SESSIONS)
            abort();
        qix_loop_once(f->loop, 0);
    }
    call_out_flush();
    fuzz_calls_drop(f);
    return 0;
}
