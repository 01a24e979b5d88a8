// The callee's account side: grants checked against the platform issuer of the device's own
// certificate, revoked accounts, and the owner binding (approved over a call, committed by the
// platform).
#include "node/callee/callee.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cert.h"
#include "platform/log.h"

// Fits the largest reply: a 64-byte signature is 88 base64 characters, and the names, punctuation,
// a number of up to 20 digits and the terminator add 44, which makes 132.
constexpr size_t BIND_REPLY_BYTES = 160;

static qix_callee *of(void *ctx) { return static_cast<qix_callee *>(ctx); }

// ---- grants -------------------------------------------------------------------------------

static int revoked(const qix_callee *c, uint64_t account, uint32_t not_before)
{
    // The comparison is strict: with before at 1000, a grant whose not_before is 999 is refused
    // and one at 1000 passes.
    for (int i = 0; i < c->revoke_count; i++)
        if (c->revokes[i].account == account && c->revokes[i].before > (int64_t)not_before)
            return 1;
    return 0;
}

// Returns 0 for a grant that this key may use on this device, else -1 without a reason. The
// outputs are written only on success, and either may be null.
int callee_grant_check(qix_node *node, const uint8_t *blob, size_t len, const uint8_t key[32],
                       uint64_t *account, qix_grant *out, void *ctx)
{
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    if (!c->grants_accepted || node->dev_cert_len == 0)
        return -1;
    qix_cert issuer;
    // The issuer's key alone is not enough: its role mask must also allow it to issue grants.
    if (qix_cert_parse(node->dev_cert, (size_t)node->dev_cert_len, &issuer) < 0 ||
        !(issuer.role_mask & QIX_MASK_GRANT))
        return -1;
    qix_grant g;
    if (qix_grant_verify(blob, len, issuer.pub1, &g) < 0)
        return -1;
    int64_t now = callee_now(c);
    // The grant must name this device and the caller's own key, so a grant copied by another
    // caller fails. The slack widens the window at both ends: at now 10000, a not_before up to
    // 10300 and a not_after down to 9700 are accepted.
    if ((g.kind != QIX_GRANT_ACCOUNT && g.kind != QIX_GRANT_HOSTED) || g.device != c->number ||
        qix_ct_eq(g.grantee, key, 32) != 0 ||
        (int64_t)g.not_before > now + QIX_CALLEE_GRANT_SLACK_S ||
        (int64_t)g.not_after < now - QIX_CALLEE_GRANT_SLACK_S || revoked(c, g.subject, g.not_before))
        return -1;
    if (account)
        *account = g.subject;
    if (out)
        *out = g;
    return 0;
}

// ---- revokes ------------------------------------------------------------------------------

void callee_revoke(qix_node *node, uint64_t account, int64_t before, int owner, void *ctx)
{
    (void)node;
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    qix_revoke *r = nullptr;
    for (int i = 0; i < c->revoke_count && !r; i++)
        if (c->revokes[i].account == account)
            r = &c->revokes[i];
    if (!r) {
        // Entries stand in the order in which accounts were first revoked. At 64 the first is
        // dropped and the rest move down one, which leaves slot 63 for the new account.
        if (c->revoke_count == QIX_CALLEE_REVOKES_MAX) { // the oldest makes room
            memmove(&c->revokes[0], &c->revokes[1], sizeof c->revokes[0] * (QIX_CALLEE_REVOKES_MAX - 1));
            c->revoke_count--;
        }
        r = &c->revokes[c->revoke_count++];
        r->account = account;
    }
    // An account has one entry, so a repeated revoke replaces its time and keeps its place in the
    // order.
    r->before = before;
    if (owner && c->owner == account)
        c->owner = 0;
    QIX_LOGI("revoked account %" PRIu64 "%s", account, owner ? " (owner)" : "");
    qix_callee_save(c);
}

// ---- owner binding ------------------------------------------------------------------------

void callee_bind_committed(qix_node *node, uint64_t account, const uint8_t op_id[16], void *ctx)
{
    (void)node;
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    // Only the pending operation can be committed: account and operation id must both match what
    // bind_approve recorded, and the time must be before the limit. Anything else is ignored
    // without a reply.
    if (!c->bind.until || c->bind.account != account || memcmp(c->bind.op_id, op_id, 16) != 0 ||
        callee_now(c) >= c->bind.until)
        return;
    c->owner = account;
    // Clearing the pending binding makes a repeated commit of the same operation do nothing.
    memset(&c->bind, 0, sizeof c->bind);
    qix_callee_save(c);
    QIX_LOGI("owner is now account %" PRIu64, account);
}

struct bind_req {
    uint64_t account;
    char account_text[24];
    uint8_t op_id[16];
    uint8_t challenge[16];
    int64_t expires;
};

static int read_bind(const qix_json_doc *doc, bind_req *b)
{
    int data = qix_json_get(doc, 0, "data");
    if (data < 0 || qix_json_get_str(doc, data, "account_id", b->account_text,
                                     sizeof b->account_text) <= 0)
        return -1;
    char *end;
    b->account = strtoull(b->account_text, &end, 10);
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into
    // 18446744073709551615, so the first character must be a digit. The end check refuses trailing
    // text such as "12x".
    if (*end || b->account_text[0] < '0' || b->account_text[0] > '9')
        return -1;
    // Both values must decode to exactly 16 bytes. The lower bound of 0 on expires keeps its later
    // cast to unsigned from changing the value.
    if (qix_json_get_b64(doc, data, "operation_id", b->op_id, sizeof b->op_id) != 16 ||
        qix_json_get_b64(doc, data, "challenge", b->challenge, sizeof b->challenge) != 16 ||
        qix_json_get_int(doc, data, "expires", 0, INT64_MAX, &b->expires) < 0)
        return -1;
    return 0;
}

// The device agrees to belong to the account: it signs the bind statement with its identity.
// Returns the error code, or null with the reply's data written.
static const char *bind_approve(qix_callee *c, int auth, const qix_json_doc *doc, char *reply,
                                size_t size)
{
    callee_reload_if_changed(c);
    qix_node *node = c->node;
    if (auth != 1 && auth != 2)
        return "forbidden";
    // An owned device refuses even the account that owns it; the owner has to be cleared first.
    if (c->owner)
        return "conflict";
    bind_req b;
    qix_cert issuer, dev;
    if (read_bind(doc, &b) < 0 ||
        qix_cert_chain_parse(node->cfg.root, (size_t)node->cfg.root_count, node->dev_cert,
                             (size_t)node->dev_cert_len, &issuer, &dev, 0) < 0)
        return "bad_request";
    // The request is fully parsed before this point, so a bad one leaves an earlier pending
    // binding alone. A valid one replaces it, and the earlier operation can no longer be
    // committed.
    c->bind.account = b.account;
    memcpy(c->bind.op_id, b.op_id, 16);
    // A commit 599 s from now is still accepted, one at 600 s is not.
    c->bind.until = callee_now(c) + QIX_CALLEE_BIND_S;

    uint8_t stmt[QIX_BIND_PROOF_LEN], sig[64];
    qix_bind_proof_msg(stmt, c->number, dev.ext1, b.account, b.op_id, b.challenge,
                       (uint64_t)b.expires);
    qix_identity id;
    qix_identity_from_seed(&id, c->seed);
    int signed_ok = qix_sign2(sig, id.sign_sk, QIX_BIND_LABEL, strlen(QIX_BIND_LABEL), stmt,
                              sizeof stmt);
    // Wiped before the result is looked at, so the derived signing key is gone on the failure path
    // too.
    qix_identity_wipe(&id);
    if (signed_ok < 0) { // never send a zero proof for a statement that could not be signed
        memset(&c->bind, 0, sizeof c->bind);
        return "internal_error";
    }
    qix_jw w;
    qix_jw_init(&w, reply, size);
    qix_jw_obj(&w);
    qix_jw_kb64(&w, "proof", sig, sizeof sig);
    qix_jw_kint(&w, "key_gen", dev.ext1);
    qix_jw_end(&w);
    qix_jw_finish(&w);
    QIX_LOGI("bind requested for account %s", b.account_text);
    return nullptr;
}

// Control requests the call layer does not handle itself: only "bind_approve".
int callee_control(qix_node *node, qix_call *call, const qix_json_doc *doc, void *ctx)
{
    qix_callee *c = of(ctx);
    if (!node->call_ops.ctl_reply)
        return -1;
    // Starts empty, so a request without a type is answered as unsupported.
    char type[32] = "";
    qix_json_get_str(doc, 0, "type", type, sizeof type);
    if (strcmp(type, "bind_approve") != 0)
        return node->call_ops.ctl_reply(call, type, doc, "error", "unsupported_type", nullptr);
    // Without a call_auth operation the level is 0, which bind_approve refuses as forbidden.
    int auth = node->call_ops.call_auth ? node->call_ops.call_auth(call) : 0;
    char reply[BIND_REPLY_BYTES];
    const char *err = bind_approve(c, auth, doc, reply, sizeof reply);
    if (err)
        return node->call_ops.ctl_reply(call, type, doc, "error", err, nullptr);
    return node->call_ops.ctl_reply(call, type, doc, "ok", nullptr, reply);
}
