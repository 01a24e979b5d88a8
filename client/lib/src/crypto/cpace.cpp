// CPace over X25519:
//   1. G = Elligator2(BLAKE2b-256("qix-cpace-v1" || len(pw) || pw || len(sid) || sid))
//   2. Y = X25519(scalar, G), sent to the peer
//   3. K = X25519(scalar, Y_peer)
//   4. key = BLAKE2b-256 keyed with K over "qix-cpace-isk-v1" || sid || Y_initiator || Y_responder
#include "crypto/cpace.h"

#include <cstring>
#include <sodium.h>

#include "crypto/crypto.h"
#include "crypto/elligator.h"
#include "platform/sys.h"

namespace {

// Runs one side of a password exchange in two steps, with a qix_cpace context carrying the state
// between them. Start hashes the password and session id to a curve point, multiplies it by a
// secret scalar and hands out the result as this side's share. Finish multiplies the peer's share
// by the same scalar and hashes the result with the session id and both shares into the key. Start
// must succeed before each finish, because finish uses up the scalar.
constexpr size_t LABEL_LEN = sizeof QIX_CPACE_LABEL - 1;
constexpr size_t ISK_LABEL_LEN = sizeof QIX_CPACE_ISK_LABEL - 1;
static_assert(LABEL_LEN == 12 && ISK_LABEL_LEN == 16, "labels are hashed without terminator");

// The password's generator point: its u-coordinate.
void generator(uint8_t g[32], const void *password, size_t password_len, const void *sid,
               size_t sid_len)
{
    uint8_t hash[32], len_byte;
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, sizeof hash);
    crypto_generichash_update(&st, (const uint8_t *)QIX_CPACE_LABEL, LABEL_LEN);
    // The length bytes keep the boundary between the fields in the hash: "ab" with "c" gives
    // 2,a,b,1,c, while "a" with "bc" gives 1,a,2,b,c. The casts lose nothing because the caller
    // has already capped the lengths at 255 and 64.
    len_byte = (uint8_t)password_len;
    crypto_generichash_update(&st, &len_byte, 1);
    crypto_generichash_update(&st, (const uint8_t *)password, password_len);
    len_byte = (uint8_t)sid_len;
    crypto_generichash_update(&st, &len_byte, 1);
    crypto_generichash_update(&st, (const uint8_t *)sid, sid_len);
    crypto_generichash_final(&st, hash, sizeof hash);
    qix_elligator_map(g, hash);
    qix_wipe(&st, sizeof st);
    qix_wipe(hash, sizeof hash);
}

} // namespace

int qix_cpace_start_fixed(qix_cpace *ctx, const void *password, size_t password_len,
                          const void *sid, size_t sid_len, const uint8_t scalar[32],
                          uint8_t share_out[QIX_CPACE_SHARE])
{
    static const uint8_t none = 0;
    // Clearing first leaves started at 0 on every early return, so finish refuses the context. The
    // scalar argument must therefore not point into ctx.
    qix_wipe(ctx, sizeof *ctx);
    if (password_len > QIX_CPACE_MAX_PASSWORD || sid_len > QIX_CPACE_MAX_SID)
        return -1;
    if ((!password && password_len) || (!sid && sid_len))
        return -1;
    uint8_t g[32];
    generator(g, password ? password : &none, password_len, sid ? sid : &none, sid_len);
    memcpy(ctx->scalar, scalar, sizeof ctx->scalar);
    int rc = qix_x25519(ctx->y, ctx->scalar, g);
    qix_wipe(g, sizeof g);
    if (rc < 0) {
        qix_wipe(ctx, sizeof *ctx);
        return -1;
    }
    if (sid_len)
        memcpy(ctx->sid, sid, sid_len);
    ctx->sid_len = (uint32_t)sid_len;
    // Set last, once the scalar, share and session id are all in place.
    ctx->started = 1;
    memcpy(share_out, ctx->y, QIX_CPACE_SHARE);
    return 0;
}

int qix_cpace_start(qix_cpace *ctx, const void *password, size_t password_len, const void *sid,
                    size_t sid_len, uint8_t share_out[QIX_CPACE_SHARE])
{
    uint8_t scalar[32];
    qix_random(scalar, sizeof scalar);
    int rc = qix_cpace_start_fixed(ctx, password, password_len, sid, sid_len, scalar, share_out);
    qix_wipe(scalar, sizeof scalar);
    return rc;
}

int qix_cpace_finish(qix_cpace *ctx, const uint8_t peer_share[QIX_CPACE_SHARE], int initiator,
                     uint8_t key_out[QIX_CPACE_KEY])
{
    if (!ctx->started)
        return -1; // a wiped scalar would still give a key, just not one the peer shares
    uint8_t k[32];
    int rc = qix_x25519(k, ctx->scalar, peer_share);
    // Wiped before rc is checked, so a rejected peer share also ends the exchange and a retry
    // needs a new start.
    qix_wipe(ctx->scalar, sizeof ctx->scalar);
    ctx->started = 0;
    if (rc < 0) {
        qix_wipe(k, sizeof k);
        return -1;
    }
    // label || sid || initiator's share || responder's share
    uint8_t msg[ISK_LABEL_LEN + QIX_CPACE_MAX_SID + 2 * QIX_CPACE_SHARE];
    size_t len = 0;
    memcpy(msg, QIX_CPACE_ISK_LABEL, ISK_LABEL_LEN);
    len += ISK_LABEL_LEN;
    memcpy(msg + len, ctx->sid, ctx->sid_len);
    len += ctx->sid_len;
    // Ordered by role, not by own and peer, so both sides hash the same bytes; they must pass
    // opposite initiator values. With a 5-byte session id, len ends at 16 + 5 + 32 + 32 = 85.
    memcpy(msg + len, initiator ? ctx->y : peer_share, QIX_CPACE_SHARE);
    len += QIX_CPACE_SHARE;
    memcpy(msg + len, initiator ? peer_share : ctx->y, QIX_CPACE_SHARE);
    len += QIX_CPACE_SHARE;
    qix_kdf(key_out, k, sizeof k, msg, len);
    qix_wipe(k, sizeof k);
    qix_wipe(msg, sizeof msg);
    return 0;
}
