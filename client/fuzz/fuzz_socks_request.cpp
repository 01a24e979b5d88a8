// SOCKS5 bytes on arbitrary input, three ways: the far side's greeting and request parsers
// (results checked against the input), the same bytes as the first data units of a peer-opened
// sub-connection (split where the first byte says), and as the far side's replies to an opener
// waiting for them. Targets are refused before any look-up or connect.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "platform/loop.h"
#include "tunnel/tunnel_internal.h"
#include "fuzz_tunnel.h"

namespace {

int write_unit(qix_call *, const uint8_t *, size_t) { return 0; }
size_t backlog(qix_call *) { return 0; }
int refuse(qix_call *, const char *, uint16_t, qix_tunnel *) { return 0; }
const tun_io io = {write_unit, write_unit, backlog, nullptr, nullptr, nullptr, nullptr, refuse, nullptr};

int v_read(void *, uint8_t *, size_t) { return -1; }
int v_write(void *, const uint8_t *, size_t len) { return (int)len; }
int v_ready(void *) { return 2; }
const qix_tunnel_vops vops = {v_read, v_write, v_ready, nullptr, nullptr};

const char HELLO[] = "{\"v\":2,\"type\":\"hello\",\"data\":{}}";

qix_tunnel *ready_tunnel(qix_loop *loop, int caller)
{
    qix_tunnel *t = qix_tunnel_new(loop, caller, &io, nullptr, nullptr);
    fuzz_tunnel_ready(t, HELLO);
    return t;
}

void feed(qix_tunnel *t, uint32_t id, const uint8_t *p, size_t n)
{
    uint8_t unit[QIX_TUN_DATA_HDR + QIX_TUN_UNIT_MAX];
    if (n > QIX_TUN_UNIT_MAX)
        n = QIX_TUN_UNIT_MAX;
    store32_le(unit, id);
    memcpy(unit + QIX_TUN_DATA_HDR, p, n);
    qix_tunnel_input_data(t, unit, QIX_TUN_DATA_HDR + n);
}

void parsers(const uint8_t *data, size_t size)
{
    int no_auth = -1;
    int g = socks_parse_greeting(data, size, &no_auth);
    if (g > (int)size || (g > 0 && no_auth != 0 && no_auth != 1))
        abort();
    size_t at = g > 0 ? (size_t)g : 0;
    socks_req r;
    int q = socks_parse_request(data + at, size - at, &r);
    if (q > (int)(size - at))
        abort();
    if (q > 0 && (strlen(r.name) > QIX_TUN_HOST_MAX || (r.atyp != 1 && r.atyp != 3 && r.atyp != 4)))
        abort();
    if (q > 0 && r.atyp == 3) {
        // What the opener would send for that name parses back to the same target.
        uint8_t out[300];
        int n = socks_build_request(r.name, r.port, out);
        socks_req back;
        if (n > 0 && (socks_parse_request(out + 3, (size_t)n - 3, &back) != n - 3 || back.port != r.port))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qix_loop *loop = qix_loop_new();
    parsers(data, size);
    if (size == 0)
        return 0;

    qix_tunnel *far = ready_tunnel(loop, 0);
    size_t split = data[0] % size;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    if (split > n)
        split = n;
    if (split > 0)
        feed(far, 1, p, split);
    if (n > split)
        feed(far, 1, p + split, n - split);
    qix_tunnel_free(far);

    qix_tunnel *opener = ready_tunnel(loop, 1);
    int id = qix_tunnel_open_v(opener, &vops, nullptr, "127.0.0.1", 80);
    if (id > 0 && n > 0) {
        feed(opener, (uint32_t)id, p, split ? split : n);
        if (split && n > split)
            feed(opener, (uint32_t)id, p + split, n - split);
    }
    qix_tunnel_free(opener);
    qix_loop_once(loop, 0);
    return 0;
}
