// A two-certificate chain from untrusted bytes, checked against two roots with and without the
// validity windows. An accepted chain must be two certificates spanning the input exactly.
// Then the same bytes signed as a chain would be (the first certificate by the first root with
// the issuer key as its key 1, the second by the issuer key), so that the role, mask and
// window checks behind the signatures run on mutated bodies too.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "crypto/cert.h"
#include "cert_fuzz_keys.h"

static void check(const fuzz_cert_roots &roots, const uint8_t *data, size_t size)
{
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
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_cert_roots roots;
    static const fuzz_key root(FUZZ_KEY_ROOT), issuer(FUZZ_KEY_ISSUER);
    check(roots, data, size);

    std::vector<uint8_t> copy(data, data + size);
    size_t n1 = fuzz_cert_sign(copy.data(), copy.size(), root, issuer.pk);
    if (n1 && fuzz_cert_sign(copy.data() + n1, copy.size() - n1, issuer, nullptr))
        check(roots, copy.data(), copy.size());
    return 0;
}
