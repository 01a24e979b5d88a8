// The direct listener's answers to first messages it answered before, and a session following
// its peer to another address: one session of the listener (key KEY), made at the start from
// 127.0.0.1 port 9, whose far end (a transport with the session's keys) the input drives, among
// copies of its datagrams and of first messages from other sources. The input is a script of
// records [op u8][length u16 little-endian][bytes]:
//   op 0: [source u8][bytes]: the bytes to the listener;
//   op 1: [source u8][index u8]: one of the first messages written so far, again;
//   op 2: [source u8][pad u8]: a new first message under the key (at most KEYED an input);
//   op 3: [source u8][bytes]: the far end sends the bytes on its control stream, which the
//         session reads as tunnel units (one it cannot read ends the session at the next pass
//         of the loop); its datagrams arrive from the source (and are kept);
//   op 4: [source u8][index u8]: one of the far end's datagrams kept so far, again;
//   op 5: [source u8][flags u8][id 8 bytes]: a sealed check of the far end (flags bit 0: an
//         answer, else a request; bit 1: with the id the session's own check of another
//         address carries, else the bytes given);
//   op 6: [ms u16]: the clock moves on by ms times 4, and the loop runs once.
// Sources: 127.0.0.1 to 127.0.0.4, port 9 (bits 0-1 of the source byte) or 10 + bits 4-7 (bit
// 3). Checked after each record: the session's peer moves only to the address that answered
// the check the session sent there, with that check's id; and the listener holds at most its
// bound of sessions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/siv.h"
#include "fuzz_direct.h"
#include "fuzz_records.h"

namespace {

const uint8_t KEY[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const int MAX_OPS = 256;
const int KEYED = 8;
const size_t KEPT = 64;
const size_t CHECK_BYTES = 22;

sockaddr_storage source(uint8_t b)
{
    sockaddr_storage ss = {};
    uint16_t port = (b & 8) ? (uint16_t)(10 + (b >> 4)) : 9;
    sockaddr_in a = fuzz_addr(INADDR_LOOPBACK + (b & 3), port);
    memcpy(&ss, &a, sizeof a);
    return ss;
}

std::vector<std::vector<uint8_t>> far_out; // what the far end sent during the current record

int far_output(const uint8_t *data, int len, anl_conn *, void *)
{
    if (len > 0 && far_out.size() < KEPT)
        far_out.emplace_back(data, data + len);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_node *f = fuzz_node_get();
    qix_node *node = &f->node;
    qix_direct *d = fuzz_direct_listener(f, KEY);
    std::vector<std::vector<uint8_t>> firsts, kept;
    uint8_t msg[QIX_DIRECT_MSG_MAX];
    // The session: the first message from 127.0.0.1 port 9.
    sockaddr_storage home = source(0);
    static const uint8_t no_pad[1] = {0};
    size_t n0 = fuzz_direct_first(KEY, qix_unix_ms(), no_pad, 0, msg);
    firsts.emplace_back(msg, msg + n0);
    direct_input(d, msg, n0, reinterpret_cast<sockaddr *>(&home));
    qix_call *sess = qix_node_calls(node);
    if (!sess || sess->caller || !sess->direct || sess->ended)
        abort(); // a fresh first message under the key always makes a session
    fuzz_far far;
    if (fuzz_far_open(&far, sess) < 0)
        abort();
    anl_setoutput(far.conn, far_output);
    fuzz_records in = {data, size, 0};
    uint8_t op;
    const uint8_t *p;
    size_t len;
    int keyed = 0;
    for (int ops = 0; ops < MAX_OPS && in.next(&op, &p, &len); ops++) {
        bool alive = fuzz_call_listed(f, sess) && !sess->ended;
        sockaddr_storage was = alive ? sess->peer : sockaddr_storage{};
        call_roam roam = alive ? sess->roam : call_roam{};
        sockaddr_storage src = source(len ? p[0] : 0);
        auto *from = reinterpret_cast<sockaddr *>(&src);
        const uint8_t *answered_id = nullptr; // the id of a check answer sent in this record
        uint8_t id[8] = {};
        switch (op % 7) {
        case 0:
            if (len >= 1)
                direct_input(d, p + 1, len - 1, from);
            break;
        case 1:
            if (len >= 2) {
                const auto &m = firsts[p[1] % firsts.size()];
                direct_input(d, m.data(), m.size(), from);
            }
            break;
        case 2:
            if (len >= 2 && keyed++ < KEYED) {
                size_t n = fuzz_direct_first(KEY, qix_unix_ms(), p + 2, (size_t)p[1] % (len - 1), msg);
                firsts.emplace_back(msg, msg + n);
                direct_input(d, msg, n, from);
            }
            break;
        case 3:
            if (len >= 2 && alive) {
                far_out.clear();
                anl_send(far.conn, p + 1, (long)(len - 1));
                anl_update(far.conn, (uint32_t)qix_mono_ms());
                anl_flush(far.conn);
                for (const auto &dg : far_out) {
                    if (kept.size() < KEPT)
                        kept.push_back(dg);
                    if (fuzz_call_listed(f, sess))
                        direct_input(d, dg.data(), dg.size(), from);
                }
            }
            break;
        case 4:
            if (len >= 2 && !kept.empty()) {
                const auto &dg = kept[p[1] % kept.size()];
                direct_input(d, dg.data(), dg.size(), from);
            }
            break;
        case 5:
            if (len >= 2 && alive && sess->pcheck_ready) {
                uint8_t buf[CHECK_BYTES] = {};
                if (p[1] & 2)
                    memcpy(id, roam.id, sizeof id);
                else
                    memcpy(id, p + 2, len - 2 < sizeof id ? len - 2 : sizeof id);
                store16_le(buf + 12, (p[1] & 1) ? 11 : 10);
                memcpy(buf + 14, id, sizeof id);
                qix_siv_seal(&sess->pcheck, 0, buf, CHECK_BYTES - 12); // the calling side's direction
                if (p[1] & 1)
                    answered_id = id;
                direct_input(d, buf, sizeof buf, from);
            }
            break;
        default:
            f->now_ms += 4 * (int64_t)(len >= 2 ? load16_le(p) : 1);
            qix_loop_once(f->loop, 0);
            break;
        }
        if (alive && fuzz_call_listed(f, sess) &&
            !call_addr_eq(reinterpret_cast<sockaddr *>(&was), reinterpret_cast<sockaddr *>(&sess->peer))) {
            // Moved: only by the answer to the session's own check of the address it moved to.
            if (!answered_id || !roam.sent || memcmp(answered_id, roam.id, sizeof roam.id) != 0 ||
                !call_addr_eq(from, reinterpret_cast<sockaddr *>(&roam.to)) ||
                !call_addr_eq(from, reinterpret_cast<sockaddr *>(&sess->peer)))
                abort();
        }
        if (fuzz_direct_answering(node) > QIX_DIRECT_SESSIONS)
            abort();
    }
    fuzz_far_close(&far);
    far_out.clear();
    call_out_flush();
    fuzz_calls_drop(f);
    return 0;
}
