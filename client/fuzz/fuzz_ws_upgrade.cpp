// The WebSocket client's reading side against a hostile server: the upgrade reply and then the
// frames, read by the client in pieces of the input's choosing, through the client's
// read-to-frame glue (its in-memory pipe stands for the socket). The input is
// [piece size u8][reply bytes]; every "@A@" in the reply becomes the Sec-WebSocket-Accept value
// the client expects, so that the fuzzer gets past the upgrade. The client answers each message
// with a message of its own, so that its output runs too. Callbacks must come in order: open
// at most once and before any message, close at most once and last.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_chan.h"

namespace {

struct events {
    int opened, closed, msgs;
};

void on_open(qix_ws *, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->opened++ || e->closed)
        abort();
}

void on_msg(qix_ws *ws, const uint8_t *data, size_t len, int binary, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (!e->opened || e->closed || len > QIX_WS_MSG_MAX)
        abort();
    e->msgs++;
    qix_ws_send(ws, data, len < 64 ? len : 64, binary);
}

void on_close(qix_ws *, int, const char *reason, void *arg)
{
    auto *e = static_cast<events *>(arg);
    if (e->closed++ || !reason)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 300000)
        return 0;
    fuzz_server *s = fuzz_server_get();
    events ev = {0, 0, 0};
    static const qix_ws_callbacks cbs = {on_open, on_msg, on_close, nullptr};
    qix_ws *ws = qix_ws_connect(s->loop, s->url, &cbs, &ev);
    if (!ws || fuzz_server_accept(s) != 0)
        abort();
    char accept[QIX_WS_ACCEPT_LEN + 1];
    qix_ws_accept_for(s->key, accept);
    std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
    for (size_t at = 0; (at = reply.find("@A@", at)) != std::string::npos; at += QIX_WS_ACCEPT_LEN)
        reply.replace(at, 3, accept);
    size_t piece = data[0] ? data[0] : 65536;
    for (size_t off = 0; off < reply.size() && !ev.closed; off += piece) {
        size_t n = reply.size() - off < piece ? reply.size() - off : piece;
        if (fuzz_server_write(s, reply.data() + off, n) != 0)
            break;
    }
    if (!ev.closed)
        qix_ws_free(ws); // no callback after this
    fuzz_server_drop(s);
    return 0;
}
