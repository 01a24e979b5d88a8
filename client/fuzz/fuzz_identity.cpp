// Fuzzes the identity's files and credentials as a damaged disk, another local user or a
// mistyped configuration could leave them: the first byte picks what the rest is.
//   0: the identity seed file's text;
//   1: node.json's text;
//   2: a device credential's text ("QIXD1." ...);
//   3: a model credential's text ("QIXV2." ...);
//   4: the bytes of a device credential before its check, which the target appends and encodes;
//   5: the bytes of a model credential before its check, likewise (so that mutations of the
//      certificates inside reach their parser rather than stopping at the check).
// Beyond memory errors it checks what the engine relies on in what was taken.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cert.h"
#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "node/core/node.h"

namespace {

// "prefix" and base64url of raw with its 4-byte check appended.
std::string with_check(const char *prefix, const uint8_t *raw, size_t n)
{
    std::vector<uint8_t> all(raw, raw + n);
    uint8_t h[32];
    qix_kdf(h, nullptr, 0, raw, n);
    all.insert(all.end(), h, h + 4);
    std::string text(qix_b64url_len(all.size()) + 1, '\0');
    text.resize(qix_b64url_encode(all.data(), all.size(), text.data()));
    return prefix + text;
}

void model(const std::string &text)
{
    qix_model_id m;
    memset(&m, 0, sizeof m);
    uint8_t seed[32];
    if (qix_identity_model_cred(text.c_str(), &m, seed) != 0)
        return;
    // The chain is the model's two certificates, one after the other.
    qix_cert c1, c2;
    int l1 = m.chain_len <= QIX_CERT_BYTES ? qix_cert_parse(m.chain, m.chain_len, &c1) : -1;
    if (l1 <= 0 || qix_cert_parse(m.chain + l1, m.chain_len - (uint32_t)l1, &c2) != (int)m.chain_len - l1 ||
        memcmp(m.model_key, c2.pub2, 32) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    std::string text(reinterpret_cast<const char *>(p), n);
    switch (data[0] % 6) {
    case 0: {
        uint8_t seed[32];
        qix_seed_text(text.data(), text.size(), seed);
        break;
    }
    case 1: {
        uint64_t number = 0;
        char pw[QIX_DEVICE_PW_MAX + 1];
        if (qix_identity_node_json(text.data(), text.size(), &number, pw) == 0 &&
            (number == 0 || strnlen(pw, sizeof pw) == sizeof pw))
            abort();
        break;
    }
    case 2:
    case 4: {
        std::string cred = data[0] % 6 == 2 ? text : with_check("QIXD1.", p, n);
        uint64_t number;
        uint8_t seed[32];
        if (qix_identity_cred(cred.c_str(), &number, seed) == 0 && cred.compare(0, 6, "QIXD1.") != 0)
            abort();
        break;
    }
    default:
        model(data[0] % 6 == 3 ? text : with_check("QIXV2.", p, n));
        break;
    }
    return 0;
}
