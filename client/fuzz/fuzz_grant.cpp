// An account grant from untrusted bytes (a caller sends it with its call), then its target list
// as the tunnel consults it. An accepted grant's targets must lie inside the blob. Then the
// same bytes signed by the issuer key under the label of their kind, so that the window,
// target-list and callee checks behind the signature run on mutated bodies too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/cert.h"
#include "platform/bytes.h"
#include "cert_fuzz_keys.h"

static int check(const uint8_t *data, size_t size, const uint8_t issuer_pk[32])
{
    qix_grant g;
    if (qix_grant_verify(data, size, issuer_pk, &g) < 0)
        return -1;
    if (g.targets != data + QIX_GRANT_OFF_TARGETS || g.targets_len + QIX_GRANT_FIXED != size)
        abort();
    qix_grant_target_allowed(&g, "host", 443);
    qix_grant_target_allowed(&g, "", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_key issuer(FUZZ_KEY_ISSUER);
    check(data, size, issuer.pk);

    if (size < QIX_GRANT_FIXED)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    size_t signed_len = size - QIX_SIG_LEN;
    store32_le(copy.data() + signed_len - 4, qix_key_id(issuer.pk));
    const char *label = copy[QIX_GRANT_OFF_KIND] == QIX_GRANT_HOSTED ? QIX_GRANT_HOSTED_LABEL : QIX_GRANT_LABEL;
    qix_mint_sign(copy.data() + signed_len, issuer.sk, label, copy.data(), signed_len);
    check(copy.data(), copy.size(), issuer.pk);
    return 0;
}
