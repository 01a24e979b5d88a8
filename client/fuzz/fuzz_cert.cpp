// One certificate from untrusted bytes: parse, then check its signature against a root and an
// issuer key. A parse must span 160..512 bytes inside the input.
#include <cstdint>
#include <cstdlib>

#include "crypto/cert.h"
#include "cert_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_cert_roots roots;
    static uint8_t issuer_pk[32], issuer_sk[64];
    static const bool ready = (fuzz_cert_key(issuer_pk, issuer_sk, FUZZ_KEY_ISSUER), true);
    (void)ready;

    qix_cert c;
    int n = qix_cert_parse(data, size, &c);
    if (n < 0)
        return 0;
    if (n < (int)QIX_CERT_FIXED || n > (int)QIX_CERT_MAX || (size_t)n > size || c.raw != data ||
        c.raw_len != (size_t)n)
        abort();
    qix_cert_check_sig(&c, roots.keys[0]);
    qix_cert_check_sig(&c, issuer_pk);
    return 0;
}
