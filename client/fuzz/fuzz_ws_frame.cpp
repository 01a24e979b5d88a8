// Fuzzes the WebSocket frame reader: the first byte picks the direction (server or client
// frames), the rest is a byte stream fed in pieces of varying size, as reads deliver it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int from_client = data[0] & 1;
    size_t piece = (size_t)(data[0] >> 1) + 1;
    std::vector<uint8_t> buf;
    qix_ws_asm as{};
    size_t at = 1;
    while (at < size) {
        size_t n = size - at < piece ? size - at : piece;
        buf.insert(buf.end(), data + at, data + at + n);
        at += n;
        for (;;) {
            qix_ws_event ev;
            int64_t used = qix_ws_read_frame(&as, buf.data(), buf.size(), from_client, &ev);
            if (used < 0) {
                qix_ws_asm_free(&as);
                return 0;
            }
            if (used == 0)
                break;
            if ((size_t)used > buf.size() || ev.len > QIX_WS_MSG_MAX)
                abort();
            if (ev.kind == QIX_WS_EV_MSG || ev.kind == QIX_WS_EV_PING) {
                uint8_t sink = 0;
                for (size_t i = 0; i < ev.len; i++)
                    sink = (uint8_t)(sink ^ ev.data[i]);
                asm volatile("" : : "r"(sink));
            }
            if (ev.kind == QIX_WS_EV_CLOSE && strlen(ev.reason) > QIX_WS_REASON_MAX)
                abort();
            buf.erase(buf.begin(), buf.begin() + used);
        }
    }
    qix_ws_asm_free(&as);
    return 0;
}
