// What a hostile peer controls inside a session: the call's control messages, read by a live
// call whose tunnel is ready, with the callee's operations and its access policy in the loop
// (reverse listeners, bind requests, grant updates, replies to this side's requests). The
// first byte chooses the side (bit 0: 1 the calling side), the auth mode (bits 1-2: paired
// key, pairing password, account grant, direct key) and whether this side has a request out
// (bit 3); the rest is split at line feeds into control messages, each handed over as one
// control unit and followed by a service pass of the loop.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_call.h"

namespace {

int replies;
void on_reply(qix_call *, const qix_json_doc *, int, void *) { replies++; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    fuzz_node *f = fuzz_node_get();
    int caller = data[0] & 1, auth = 1 + (data[0] >> 1 & 3);
    qix_call *call = fuzz_call_make(f, caller, f->node.fd4, 0x33, auth, FUZZ_HELLO);
    if (!call)
        abort();
    replies = 0;
    int asked = 0;
    if (data[0] & 8)
        asked = qix_call_ctl_request(call, "status", "{}", on_reply, nullptr) == 0;
    size_t pos = 1;
    while (pos < size && !call->ended) {
        const void *nl = memchr(data + pos, '\n', size - pos);
        size_t end = nl ? (size_t)(static_cast<const uint8_t *>(nl) - data) : size;
        fuzz_ctl_unit(call, data + pos, end - pos);
        if (call->nrevs > QIX_CALL_REV_MAX)
            abort(); // listeners within their bound
        if (call->ended)
            break; // the next pass frees it
        qix_loop_once(f->loop, 0);
        pos = end + 1;
    }
    if (replies > asked)
        abort(); // one reply per request at most
    call_out_flush();
    fuzz_calls_drop(f);
    return 0;
}
