// The WebSocket relay client against a hostile relay over a WebSocket (its in-memory pipe): the
// relay's Noise XK reply, then its control messages, records and data. The target plays the
// relay with a fixed static key. The input is [xor position u8][xor value u8][records], where
// a non-zero xor value alters the relay's handshake reply; records are
// [op u8][length u16 LE][bytes]:
//   op 0: the bytes as a control text, encrypted under the relay's keys, type byte 0;
//   op 1: a record (type 1) of the bytes; op 2: data (type 2) of the bytes;
//   op 3: the bytes as a binary message; op 4: as a text message;
//   op 5: the bytes straight onto the connection;
//   op 6: the client sends the bytes as data;
//   op 7: [ms u16]: the clock moves on by ms times 4 (by the ping interval without the bytes)
//         and the loop runs a pass, so that the relay's timer fires when due.
// Callbacks must come in order: nothing after the relay is gone for good, paired before data
// is sent, and gone(null) at most once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/wsr.h"
#include "fuzz_chan.h"
#include "fuzz_records.h"
#include "platform/bytes.h"

namespace {

struct events {
    int paired, records, data, gone, peer_gone;
};

void on_paired(qix_wsr *r, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->gone || !qix_wsr_paired(r))
        abort();
    e->paired++;
}

void on_record(qix_wsr *, const uint8_t *, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->gone)
        abort();
    e->records++;
}

void on_data(qix_wsr *, const uint8_t *, size_t, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->gone)
        abort();
    e->data++;
}

void on_gone(qix_wsr *r, const char *reason, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->gone || !reason)
        abort();
    if (r)
        e->peer_gone++;
    else
        e->gone++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz_server *s = fuzz_server_get();
    static const qix_identity id = fuzz_identity(0x18);
    static const uint8_t relay_id[QIX_WSR_ID_LEN] = {1, 2, 3, 4, 5, 6, 7, 8};
    fuzz_xk_server x;
    fuzz_xk_init(&x, QIX_WSR_PROLOGUE);
    events ev = {0, 0, 0, 0, 0};
    static const qix_wsr_callbacks cbs = {on_paired, on_record, on_data, on_gone, nullptr};
    qix_wsr *r = qix_wsr_open(s->loop, s->url, x.pub, &id, relay_id, &cbs, &ev);
    std::vector<uint8_t> m1, m3;
    uint8_t m2[128];
    if (!r || fuzz_server_accept(s) != 0 || fuzz_server_upgrade(s) != 0 || fuzz_server_read(s, &m1) != 0)
        abort();
    int n2 = fuzz_xk_answer(&x, m1, nullptr, 0, m2, sizeof m2);
    if (n2 < 0)
        abort();
    m2[data[0] % n2] ^= data[1];
    fuzz_server_frame(s, QIX_WS_OP_BINARY, m2, (size_t)n2);
    int up = !ev.gone && fuzz_server_read(s, &m3) == 0 && fuzz_xk_done(&x, m3) == 0;
    if (up == (data[1] != 0))
        abort(); // the right reply always gets the relay's last message, an altered one never

    std::vector<uint8_t> buf;
    fuzz_records in = {data, size, 2};
    uint8_t op;
    const uint8_t *p;
    size_t len;
    while (up && !ev.gone && in.next(&op, &p, &len)) {
        switch (op % 8) {
        case 0: {
            buf.resize(1 + len + QIX_NOISE_TAG);
            buf[0] = QIX_WSR_CONTROL;
            int n = qix_noise_encrypt(&x.tx, nullptr, 0, p, len, buf.data() + 1);
            if (n >= 0)
                fuzz_server_frame(s, QIX_WS_OP_BINARY, buf.data(), 1 + (size_t)n);
            break;
        }
        case 1:
        case 2:
            buf.resize(1 + len);
            buf[0] = op % 8 == 1 ? QIX_WSR_RECORD : QIX_WSR_DATA;
            memcpy(buf.data() + 1, p, len);
            fuzz_server_frame(s, QIX_WS_OP_BINARY, buf.data(), buf.size());
            break;
        case 3:
            fuzz_server_frame(s, QIX_WS_OP_BINARY, p, len);
            break;
        case 4:
            fuzz_server_frame(s, QIX_WS_OP_TEXT, p, len);
            break;
        case 5:
            fuzz_server_write(s, p, len);
            break;
        case 6:
            if (qix_wsr_send(r, QIX_WSR_DATA, p, len) == 0 && !ev.paired)
                abort(); // nothing is sent before the peer is paired
            break;
        default:
            s->now_ms += len >= 2 ? 4 * (int64_t)load16_le(p) : QIX_WSR_PING_MS;
            qix_loop_once(s->loop, 0);
            break;
        }
    }
    if (!ev.gone)
        qix_wsr_close(r);
    fuzz_server_drop(s);
    qix_wipe(&x, sizeof x);
    return 0;
}
