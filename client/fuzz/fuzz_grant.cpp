// An account grant from untrusted bytes (a caller sends it with its call), then its target list
// as the tunnel consults it. An accepted grant's targets must lie inside the blob.
#include <cstdint>
#include <cstdlib>

#include "crypto/cert.h"
#include "cert_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t issuer_pk[32], issuer_sk[64];
    static const bool ready = (fuzz_cert_key(issuer_pk, issuer_sk, FUZZ_KEY_ISSUER), true);
    (void)ready;

    qix_grant g;
    if (qix_grant_verify(data, size, issuer_pk, &g) < 0)
        return 0;
    if (g.targets != data + QIX_GRANT_OFF_TARGETS || g.targets_len + QIX_GRANT_FIXED != size)
        abort();
    qix_grant_target_allowed(&g, "host", 443);
    qix_grant_target_allowed(&g, "", 0);
    return 0;
}
