// Fuzzes the pairing exchange as a peer takes part in it: the share a peer sends reaches the
// password exchange's finish step, and the representative inside it the Elligator 2 map. The
// input is [password length u8][password][session id length u8][session id][32-byte scalar]
// [32-byte peer share]; missing bytes are zeros.
//
// Beyond memory errors it checks what pairing relies on: a peer's share either gives a key
// (never all zeros) or is refused, and either way the exchange cannot be finished again; the
// map's output is a canonical field element; and (for one input in eight) two sides with the
// same password and session id derive one key, with another password another.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/cpace.h"
#include "crypto/elligator.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t left;
    void take(void *out, size_t n)
    {
        size_t k = n < left ? n : left;
        memcpy(out, p, k);
        memset(static_cast<uint8_t *>(out) + k, 0, n - k);
        p += k;
        left -= k;
    }
    uint8_t byte()
    {
        uint8_t b = 0;
        take(&b, 1);
        return b;
    }
};

bool zero(const uint8_t *p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    uint8_t pw[256], sid[256], scalar[32], peer[QIX_CPACE_SHARE];
    size_t pw_len = r.byte();
    r.take(pw, pw_len);
    size_t sid_len = r.byte();
    r.take(sid, sid_len);
    r.take(scalar, sizeof scalar);
    r.take(peer, sizeof peer);

    // The map alone, on the peer's bytes as a representative.
    uint8_t u[QIX_FE_BYTES], again[QIX_FE_BYTES];
    qix_elligator_map(u, peer);
    qix_fe f;
    qix_fe_frombytes(&f, u);
    qix_fe_tobytes(again, &f);
    if (memcmp(u, again, sizeof u) != 0 || (u[31] & 0x80))
        abort();

    qix_cpace me = {};
    uint8_t share[QIX_CPACE_SHARE];
    int started = qix_cpace_start_fixed(&me, pw, pw_len, sid, sid_len, scalar, share);
    if (pw_len > QIX_CPACE_MAX_PASSWORD || sid_len > QIX_CPACE_MAX_SID) {
        if (started == 0)
            abort();
        return 0;
    }
    if (started != 0)
        return 0; // an all-zero share: the scalar was a multiple of the group's order

    // A peer's share: a key, or a refusal that leaves nothing to finish with.
    qix_cpace copy = me;
    uint8_t key[QIX_CPACE_KEY];
    memset(key, 0xa5, sizeof key);
    int got = qix_cpace_finish(&copy, peer, (int)(pw_len & 1), key);
    if (!zero(copy.scalar, sizeof copy.scalar) || qix_cpace_finish(&copy, peer, 0, key) == 0)
        abort();
    if (got == 0 && zero(key, sizeof key))
        abort();

    // An honest peer with the same password and session id agrees; with one more byte of
    // password, it does not. The field arithmetic of the map is slow under the sanitizers, so
    // one input in eight runs this part (which the input's lengths pick).
    if ((pw_len + sid_len) % 8 != 0)
        return 0;
    uint8_t other_scalar[32];
    for (size_t i = 0; i < sizeof other_scalar; i++)
        other_scalar[i] = (uint8_t)(scalar[i] ^ 0x5c ^ i);
    for (int wrong = 0; wrong < 2; wrong++) {
        if (wrong && pw_len == QIX_CPACE_MAX_PASSWORD)
            break;
        uint8_t pw2[256];
        memcpy(pw2, pw, pw_len);
        pw2[pw_len] = 'x';
        qix_cpace a = me, b = {};
        uint8_t share_b[QIX_CPACE_SHARE], ka[QIX_CPACE_KEY], kb[QIX_CPACE_KEY];
        if (qix_cpace_start_fixed(&b, pw2, pw_len + (size_t)wrong, sid, sid_len, other_scalar, share_b) != 0)
            continue;
        if (qix_cpace_finish(&a, share_b, 1, ka) != 0 || qix_cpace_finish(&b, share, 0, kb) != 0)
            abort(); // honest shares are never of low order
        if ((memcmp(ka, kb, sizeof ka) == 0) == (wrong == 1))
            abort();
    }
    return 0;
}
