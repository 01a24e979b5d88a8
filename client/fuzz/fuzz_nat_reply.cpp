// Fuzzes what the gateway and the probe servers send back: the first byte picks the parser
// (PCP mapping answer, NAT-PMP mapping answer, NAT-PMP address answer, a probe datagram as it
// arrives, or a binding-response payload sealed under the probe key so the inner parser is
// reached past the tag check); the rest is the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "node/nat/nat.h"

namespace {

const uint8_t kNonce[QIX_PCP_NONCE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

const qix_siv_keys &probe_keys()
{
    static qix_siv_keys k = [] {
        qix_siv_keys v;
        qix_siv_derive(&v, kKey, QIX_LABEL_PROBE);
        return v;
    }();
    return k;
}

void check_result(const qix_portmap_result &r)
{
    if (r.family != 4 && r.family != 6)
        abort();
}

void check_bind(const qix_bind_resp &b)
{
    if (b.family != 4 && b.family != 6)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t which = data[0] % 5;
    data++, size--;
    switch (which) {
    case 0: {
        qix_portmap_result r{};
        if (qix_pcp_parse_map(data, size, kNonce, &r) == 0) {
            check_result(r);
            if (r.method != QIX_PORTMAP_PCP)
                abort();
        }
        break;
    }
    case 1: {
        qix_portmap_result r{};
        if (qix_natpmp_parse_map(data, size, &r) == 0 && r.method != QIX_PORTMAP_NATPMP)
            abort();
        break;
    }
    case 2: {
        uint8_t a[4];
        qix_natpmp_parse_addr(data, size, a);
        break;
    }
    case 3: {
        std::vector<uint8_t> plain(size + 1);
        qix_pkt v{};
        if (qix_pkt_open(&probe_keys(), 1, data, size, plain.data(), &v) == 0) {
            qix_bind_resp b{};
            if (qix_bind_resp_parse(&v, &b) == 0)
                check_bind(b);
        }
        break;
    }
    default: {
        // Sealed so the datagram passes the tag: the bytes are a BIND_RESP payload.
        if (size > 1400)
            return 0;
        uint8_t id[QIX_PKT_ID] = {7};
        size_t total = size + 32 < 60 ? 60 : size + 32;
        std::vector<uint8_t> sealed(total), plain(total);
        if (qix_pkt_seal(&probe_keys(), 1, QIX_PKT_BIND_RESP, id, 0, data, size, total,
                         sealed.data()) != (int)total)
            abort();
        qix_pkt v{};
        if (qix_pkt_open(&probe_keys(), 1, sealed.data(), total, plain.data(), &v) != 0)
            abort();
        if (v.len != size || v.type != QIX_PKT_BIND_RESP)
            abort();
        qix_bind_resp b{};
        if (qix_bind_resp_parse(&v, &b) == 0)
            check_bind(b);
        break;
    }
    }
    return 0;
}
