// The signalling channel against a hostile server over a WebSocket (its in-memory pipe): the
// server's Noise XK reply (qix_xk_finish), then its transport messages. The target plays the
// server with a fixed static key. The input is [xor position u8][xor value u8][records], where
// a non-zero xor value alters the server's handshake reply; records are
// [op u8][length u16 LE][bytes]:
//   op 0: the bytes as JSON, encrypted under the server's keys, in a binary message;
//   op 1: the same in a base64url text message;
//   op 2: the bytes as a binary message; op 3: as a text message;
//   op 4: the bytes straight onto the connection (frames of the input's making);
//   op 5: the node sends the bytes as a message of its own.
// Callbacks must come in order: ready once, messages only after it, close at most once and last.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/sig.h"
#include "fuzz_chan.h"
#include "fuzz_records.h"
#include "platform/json.h"

namespace {

struct events {
    int ready, closed, msgs;
};

void on_ready(qix_sig *, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->ready++ || e->closed)
        abort();
}

void on_msg(qix_sig *, const qix_json_doc *doc, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (!e->ready || e->closed || !doc || doc->ntok < 1 || doc->toks[0].type != QIX_JSON_OBJ)
        abort();
    e->msgs++;
}

void on_close(qix_sig *, const char *reason, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->closed++ || !reason || !*reason)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz_server *s = fuzz_server_get();
    static const qix_identity id = fuzz_identity(0x17);
    fuzz_xk_server x;
    fuzz_xk_init(&x, QIX_SIG_PROLOGUE);
    events ev = {0, 0, 0};
    static const qix_sig_callbacks cbs = {on_ready, on_msg, on_close};
    qix_sig *ch = qix_sig_open(s->loop, s->url, x.pub, &id, QIX_SIG_PROLOGUE, &cbs, &ev, 0);
    std::vector<uint8_t> m1, m3;
    uint8_t m2[128];
    if (!ch || fuzz_server_accept(s) != 0 || fuzz_server_upgrade(s) != 0 || fuzz_server_read(s, &m1) != 0)
        abort();
    static const uint8_t payload[2] = {'o', 'k'};
    int n2 = fuzz_xk_answer(&x, m1, payload, sizeof payload, m2, sizeof m2);
    if (n2 < 0)
        abort(); // the node's first message always reads
    m2[data[0] % n2] ^= data[1];
    fuzz_server_frame(s, QIX_WS_OP_BINARY, m2, (size_t)n2);
    if (ev.ready != (data[1] == 0) || (!ev.ready && !ev.closed))
        abort(); // the right reply makes the channel ready, an altered one ends it
    if (ev.ready && (fuzz_server_read(s, &m3) != 0 || fuzz_xk_done(&x, m3) != 0))
        abort(); // the node's last message always reads

    std::vector<uint8_t> buf;
    fuzz_records in = {data, size, 2};
    uint8_t op;
    const uint8_t *p;
    size_t len;
    while (ev.ready && !ev.closed && in.next(&op, &p, &len)) {
        switch (op % 6) {
        case 0:
        case 1: {
            buf.resize(len + QIX_NOISE_TAG);
            int n = qix_noise_encrypt(&x.tx, nullptr, 0, p, len, buf.data());
            if (n < 0)
                break;
            if (op % 6 == 0) {
                fuzz_server_frame(s, QIX_WS_OP_BINARY, buf.data(), (size_t)n);
            } else {
                std::vector<char> text(qix_b64url_len((size_t)n) + 1);
                qix_b64url_encode(buf.data(), (size_t)n, text.data());
                fuzz_server_frame(s, QIX_WS_OP_TEXT, text.data(), text.size() - 1);
            }
            break;
        }
        case 2:
            fuzz_server_frame(s, QIX_WS_OP_BINARY, p, len);
            break;
        case 3:
            fuzz_server_frame(s, QIX_WS_OP_TEXT, p, len);
            break;
        case 4:
            fuzz_server_write(s, p, len);
            break;
        default:
            qix_sig_send(ch, reinterpret_cast<const char *>(p), len);
            break;
        }
    }
    if (!ev.closed)
        qix_sig_close(ch);
    fuzz_server_drop(s);
    qix_wipe(&x, sizeof x);
    return 0;
}
