// One certificate from untrusted bytes: parse, then check its signature against a root and an
// issuer key. A parse must span 160..512 bytes inside the input. Then the same bytes signed by
// the issuer key: the signature must verify, and the issuer key must not verify it as a root.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/cert.h"
#include "cert_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_cert_roots roots;
    static const fuzz_key issuer(FUZZ_KEY_ISSUER);

    qix_cert c;
    int n = qix_cert_parse(data, size, &c);
    if (n < 0)
        return 0;
    if (n < (int)QIX_CERT_FIXED || n > (int)QIX_CERT_MAX || (size_t)n > size || c.raw != data ||
        c.raw_len != (size_t)n)
        abort();
    qix_cert_check_sig(&c, roots.keys[0]);
    qix_cert_check_sig(&c, issuer.pk);

    std::vector<uint8_t> copy(data, data + size);
    if (fuzz_cert_sign(copy.data(), copy.size(), issuer, nullptr) != (size_t)n ||
        qix_cert_parse(copy.data(), copy.size(), &c) != n || qix_cert_check_sig(&c, issuer.pk) != 0 ||
        qix_cert_check_sig(&c, roots.keys[0]) == 0)
        abort(); // signed by the issuer: its signature and no other
    qix_cert_chain_verify(roots.keys, 2, &c, c.role_mask, nullptr, FUZZ_CERT_NOW_S);
    return 0;
}
