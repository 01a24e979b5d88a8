// A signed server list from untrusted bytes. An accepted list must lie inside the blob and end
// where the signature begins. Then the same bytes signed as the platform would sign them (the
// signer certificate by the first root with the issuer key as its key 1, the list by the
// issuer key, the length field made to match), so that the certificate's mask check and the
// list behind the signatures run on mutated bodies too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/cert.h"
#include "platform/bytes.h"
#include "cert_fuzz_keys.h"

static int check(const fuzz_cert_roots &roots, const uint8_t *data, size_t size)
{
    const uint8_t *list = nullptr;
    size_t len = 0;
    if (qix_serverlist_verify(roots.keys, 2, data, size, &list, &len) < 0)
        return -1;
    if (list < data || len > size || list + len + QIX_SIG_LEN != data + size)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_cert_roots roots;
    static const fuzz_key root(FUZZ_KEY_ROOT), issuer(FUZZ_KEY_ISSUER);
    check(roots, data, size);

    constexpr size_t CERT_AT = 4; // version, reserved, certificate length
    if (size < QIX_SERVERLIST_MIN)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    size_t cert_len = load16_le(copy.data() + 2);
    if (cert_len > size - QIX_SERVERLIST_MIN ||
        fuzz_cert_sign(copy.data() + CERT_AT, cert_len, root, issuer.pk) != cert_len)
        return 0;
    size_t body = CERT_AT + cert_len + 4, body_len = size - QIX_SERVERLIST_MIN - cert_len;
    store32_le(copy.data() + body - 4, (uint32_t)body_len);
    qix_mint_sign(copy.data() + body + body_len, issuer.sk, QIX_SERVERLIST_LABEL, copy.data() + body, body_len);
    if (check(roots, copy.data(), copy.size()) < 0 && copy[0] == QIX_SERVERLIST_VERSION) {
        qix_cert signer;
        qix_cert_parse(copy.data() + CERT_AT, cert_len, &signer);
        if (qix_cert_chain_verify(roots.keys, 2, &signer, QIX_MASK_SERVERLIST, nullptr, 0) == 0)
            abort(); // a signer the roots accept, and a list it signed: never refused
    }
    return 0;
}
