// Noise handshake messages from a stranger: each of the four patterns runs between two fixed
// parties up to a chosen message, which arrives altered (bytes flipped, cut or lengthened) and
// is read with a payload buffer of a chosen size. The input is
//   [pattern u8][message index u8][payload cap u8][cut/extend i8][flips: (offset u8, xor u8)...]
// Unaltered messages must read back their payload; an altered one must fail or read with
// the state untouched for the next try, never more payload than the buffer holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/noise.h"

namespace {

const char PROLOGUE[] = "fuzz";

struct party {
    uint8_t sk[32], pk[32], e[32];
};

party make(uint8_t seed)
{
    party p;
    memset(p.sk, seed, 32);
    memset(p.e, seed ^ 0x55, 32);
    qix_x25519_pub(p.pk, p.sk);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    static const party I = make(0x11), R = make(0x22);
    static const uint8_t PSK[32] = {0x33};
    int pattern = 1 + data[0] % 4;
    qix_noise hs[2];
    if (qix_noise_init(&hs[0], pattern, 1, PROLOGUE, sizeof PROLOGUE - 1, I.sk,
                       pattern <= QIX_NOISE_IK ? R.pk : nullptr, PSK) < 0 ||
        qix_noise_init(&hs[1], pattern, 0, PROLOGUE, sizeof PROLOGUE - 1, R.sk, nullptr, PSK) < 0)
        abort();
    qix_noise_fix_ephemeral(&hs[0], I.e);
    qix_noise_fix_ephemeral(&hs[1], R.e);
    int target = data[1] % 3;
    size_t cap = data[2];
    int adjust = (int8_t)data[3];
    static const uint8_t payload[40] = "a payload of a few bytes, for each one";
    uint8_t msg[512], out[256];
    for (int i = 0; i <= target; i++) {
        int w = i % 2, r = 1 - w;
        if (!qix_noise_my_turn(&hs[w]))
            break; // the pattern has fewer messages
        size_t plen = 1 + (size_t)i * 13;
        int n = qix_noise_write(&hs[w], payload, plen, msg, sizeof msg - 128);
        if (n < 0)
            abort();
        if (i < target) {
            if (qix_noise_read(&hs[r], msg, (size_t)n, out, sizeof out) != (int)plen)
                abort(); // an unaltered message reads back its payload
            continue;
        }
        size_t len = (size_t)n;
        if (adjust < 0)
            len = (size_t)-adjust > len ? 0 : len + adjust;
        else
            len += (size_t)adjust; // the extension holds whatever the buffer held
        for (size_t k = 4; k + 1 < size; k += 2)
            if (len)
                msg[data[k] % len] ^= data[k + 1];
        qix_noise before = hs[r];
        int got = qix_noise_read(&hs[r], msg, len, out, cap);
        if (got > (int)cap || (got >= 0 && got != (int)plen))
            abort();
        if (got < 0 && hs[r].pattern != 0 && memcmp(&before, &hs[r], sizeof before) != 0)
            abort(); // a refusal either kept the state as it was or wiped it for good
        qix_wipe(&before, sizeof before);
    }
    qix_wipe(hs, sizeof hs);
    return 0;
}
