// A two-certificate chain from untrusted bytes, checked against two roots with and without the
// validity windows. An accepted chain must be two certificates spanning the input exactly.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "crypto/cert.h"
#include "cert_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_cert_roots roots;
    for (int64_t now : {FUZZ_CERT_NOW_S, (int64_t)0}) {
        qix_cert issuer, subject;
        if (qix_cert_chain_parse(roots.keys, 2, data, size, &issuer, &subject, now) < 0)
            continue;
        if (issuer.raw != data || subject.raw != data + issuer.raw_len ||
            issuer.raw_len + subject.raw_len != size || issuer.role != QIX_ROLE_ISSUER)
            abort();
        // The issuer alone, as a server-list or grant signer would be checked.
        qix_cert_chain_verify(roots.keys, 2, &issuer, QIX_MASK_SERVERLIST | QIX_MASK_GRANT, nullptr, now);
    }
    return 0;
}
