// A signed server list from untrusted bytes. An accepted list must lie inside the blob and end
// where the signature begins.
#include <cstdint>
#include <cstdlib>

#include "crypto/cert.h"
#include "cert_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_cert_roots roots;
    const uint8_t *list = nullptr;
    size_t len = 0;
    if (qix_serverlist_verify(roots.keys, 2, data, size, &list, &len) < 0)
        return 0;
    if (list < data || len > size || list + len + QIX_SIG_LEN != data + size)
        abort();
    return 0;
}
