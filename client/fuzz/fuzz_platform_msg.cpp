// Fuzzes what the platform sends a device node, from the envelope on: each message is parsed
// as the signalling channel parses a decrypted one and handed to the node, which answers its
// own types (server lists, probe servers, keys, redirects, replacement) and passes the rest to
// the call layer (incoming calls with their pairing shares and handshakes, punching, relay
// switches, call ends, revocations, binds) or to its owner as events. The input is a script of
// records [op u8][length u16 little-endian][bytes]:
//   op 0: the bytes as one message;
//   op 1: the clock moves by the first byte times 100 ms, and the loop runs once.
// The calls an input made are ended and freed after it.
//
// The node sends where the messages say (punching to their addresses, relays), so the target
// runs in a network namespace of its own, where nothing leaves the process; where it cannot
// make one (not root), it runs nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <vector>

#include "fuzz_call.h"
#include "fuzz_records.h"
#include "channel/sig.h"
#include "platform/json.h"

namespace {

constexpr size_t TOKENS_MAX = QIX_SIG_TOKENS_MAX;

bool isolated()
{
    static const bool ok = [] {
        if (unshare(CLONE_NEWNET) == 0)
            return true;
        fprintf(stderr, "fuzz_platform_msg: no network namespace of its own (needs root): runs nothing\n");
        return false;
    }();
    return ok;
}

// As the channel hands a message over: an object, with as many tokens as its size allows.
void deliver(fuzz_node *f, const uint8_t *bytes, size_t len)
{
    std::vector<char> text(bytes, bytes + len);
    text.push_back(0);
    size_t ntok = len / 2 + 2;
    if (ntok > TOKENS_MAX)
        ntok = TOKENS_MAX;
    std::vector<qix_json_tok> toks(ntok);
    qix_json_doc doc;
    if (qix_json_parse(&doc, text.data(), len, toks.data(), (int)ntok) != 0 || doc.ntok < 1 ||
        toks[0].type != QIX_JSON_OBJ)
        return;
    node_sig_msg(nullptr, &doc, &f->node);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!isolated())
        return 0;
    fuzz_node *f = fuzz_node_get();
    fuzz_records r{data, size, 0};
    uint8_t op;
    const uint8_t *b;
    size_t n;
    while (r.next(&op, &b, &n)) {
        if (op % 2 == 0) {
            deliver(f, b, n);
        } else {
            f->now_ms += (n ? b[0] : 0) * 100;
            qix_loop_once(f->loop, 0);
        }
    }
    qix_loop_once(f->loop, 0);
    fuzz_calls_drop(f);
    return 0;
}
