// The callee's pairing side: the password, the paired keys and the lockout after wrong
// passwords, and what the platform hears about them after each login.
#include "node/callee/callee.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/log.h"

// Holds a full table: 8 fingerprint bytes take at most 12 base64 characters, 15 with quotes and
// comma, so 256 keys need 3840 bytes plus the frame.
constexpr size_t SYNC_BYTES = 8192;
constexpr size_t REPORT_BYTES = 64;

int64_t callee_now(const qix_callee *c)
{
    return (c->node ? qix_node_time(c->node) : qix_unix_ms()) / 1000;
}

static qix_callee *of(void *ctx) { return static_cast<qix_callee *>(ctx); }

// Returns the key's index or -1; qix_ct_eq gives 0 for equal keys. The loop goes on after a match,
// so a key's position does not shorten the search. Callers reload the state first.
static int find_key(const qix_callee *c, const uint8_t key[32])
{
    int found = -1;
    for (int i = 0; i < c->paired_count; i++)
        if (qix_ct_eq(c->paired[i].key, key, 32) == 0)
            found = i;
    return found;
}

// ---- operations for incoming calls --------------------------------------------------------

static int op_authorized(qix_node *node, const uint8_t key[32], void *ctx)
{
    (void)node;
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    return find_key(c, key) >= 0;
}

// No pairing is offered while every key slot is taken: the caller would believe it paired while
// its key could not be kept.
static const char *op_password(qix_node *node, void *ctx)
{
    (void)node;
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    if (c->paired_count >= QIX_CALLEE_PAIRED_MAX) {
        QIX_LOGW("pairing refused: %d callers are paired already (unpair one first)",
                 c->paired_count);
        return nullptr;
    }
    return c->password;
}

// The answer is an absolute time in platform seconds, not a flag: 0 before any lock, and possibly
// a time already past.
static int64_t op_locked(qix_node *node, void *ctx)
{
    (void)node;
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    return c->locked_until;
}

static int op_paired(qix_node *node, const uint8_t key[32], void *ctx)
{
    (void)node;
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    // A success ends the escalation: the next lock needs five new failures and starts at 900 s
    // again. locked_until stays as it is.
    c->fails = 0;
    c->lock_secs = 0;
    int kept = 0;
    // A key that is already paired keeps its slot and its added time, so pairing again takes no
    // second slot.
    if (find_key(c, key) < 0) {
        if (c->paired_count < QIX_CALLEE_PAIRED_MAX) {
            qix_paired *p = &c->paired[c->paired_count++];
            memcpy(p->key, key, 32);
            p->added = qix_unix_ms() / 1000;
        } else {
            QIX_LOGW("pairing: no room for another key (%d paired), the caller is refused",
                     c->paired_count);
            kept = -1;
        }
    }
    qix_callee_save(c);
    callee_sync_paired(c);
    return kept;
}

static void send_lock_report(qix_callee *c)
{
    if (!c->node)
        return;
    char body[REPORT_BYTES];
    snprintf(body, sizeof body, "{\"locked_until\":%" PRId64 "}", c->locked_until);
    qix_node_send(c->node, "lock_report", 0, body);
}

static void op_pair_failed(qix_node *node, void *ctx)
{
    (void)node;
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    if (++c->fails >= QIX_CALLEE_FAILS_TO_LOCK) {
        // Locks run 900, 1800, 3600 and so on up to 57600, then stay at 86400 until a pairing
        // succeeds. Comparing with half the maximum picks the cap before doubling could pass it:
        // 57600 is above 43200.
        c->lock_secs = c->lock_secs <= 0 ? QIX_CALLEE_LOCK_FIRST_S
                       : c->lock_secs > QIX_CALLEE_LOCK_MAX_S / 2 ? QIX_CALLEE_LOCK_MAX_S
                                                                   : 2 * c->lock_secs;
        c->fails = 0;
        c->locked_until = callee_now(c) + c->lock_secs;
        QIX_LOGW("pairing locked for %" PRId64 " s after repeated wrong passwords", c->lock_secs);
        send_lock_report(c);
    }
    // Runs for each wrong password, not only at a lock, so the count does not live in memory
    // alone.
    qix_callee_save(c);
}

// ---- life ---------------------------------------------------------------------------------

int qix_callee_init(qix_callee *c, const char *path, uint64_t number, const uint8_t seed[32],
                    const char *default_pw)
{
    // Also clears the node pointer, so callee_now uses local time until qix_callee_attach sets it.
    memset(c, 0, sizeof *c);
    // A cut path would name another file: with none, every save fails and says so.
    int too_long = path && strlen(path) > QIX_CALLEE_PATH_MAX;
    if (too_long)
        QIX_LOGE("state: the path %.64s... is too long (%zu bytes at most)", path,
                 QIX_CALLEE_PATH_MAX);
    else
        snprintf(c->path, sizeof c->path, "%s", path ? path : "");
    c->number = number;
    if (seed)
        memcpy(c->seed, seed, 32);
    snprintf(c->default_pw, sizeof c->default_pw, "%s", default_pw ? default_pw : "");
    c->grants_accepted = 1;
    c->hosted_trust = 1;
    snprintf(c->password, sizeof c->password, "%s", c->default_pw);
    qix_policy_refresh(&c->policy);
    // Has to come after the defaults: they stay in force where nothing is loaded, and setting them
    // later would overwrite loaded values.
    int r = callee_load(c);
    return too_long ? -1 : r;
}

// The node got a new device certificate at login: keep it with the state.
static void on_cert(qix_node *node, void *ctx)
{
    qix_callee *c = of(ctx);
    callee_reload_if_changed(c);
    // A certificate larger than the buffer is recorded with length 0, meaning none, rather than
    // cut; qix_callee_attach then installs nothing.
    size_t len = node->dev_cert_len <= sizeof c->cert ? (size_t)node->dev_cert_len : 0;
    memcpy(c->cert, node->dev_cert, len);
    c->cert_len = len;
    qix_callee_save(c);
}

void qix_callee_attach(qix_callee *c, qix_node *node)
{
    c->node = node;
    // The initializers are positional and must follow the member order of qix_callee_ops.
    // op_authorized and op_paired have the same signature, so swapping them would still compile.
    // The policy is passed by address, so the record must stay in place while the node uses it.
    c->ops = qix_callee_ops{op_authorized,          op_password,    op_locked,
                            op_paired,              op_pair_failed, callee_grant_check,
                            callee_revoke,          callee_bind_committed,
                            callee_control,         &c->policy};
    node->callee_ops = c->ops;
    node->callee = c;
    node->cert_hook = qix_node_hook{on_cert, c};
    if (c->cert_len) {
        memcpy(node->dev_cert, c->cert, (size_t)c->cert_len);
        node->dev_cert_len = c->cert_len;
    }
}

// Sends the full list of fingerprints, not a change: an unpaired key shows by its absence, and an
// empty table sends an empty array.
void callee_sync_paired(qix_callee *c)
{
    if (!c->node)
        return;
    char body[SYNC_BYTES];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_key(&w, "fps");
    qix_jw_arr(&w);
    for (int i = 0; i < c->paired_count; i++) {
        uint8_t fp[8];
        store64_le(fp, qix_fp(c->paired[i].key));
        qix_jw_b64(&w, fp, sizeof fp);
    }
    qix_jw_end(&w);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) >= 0)
        qix_node_send(c->node, "paired_sync", 0, body);
}

void qix_callee_on_login(qix_callee *c)
{
    callee_reload_if_changed(c);
    callee_sync_paired(c);
    send_lock_report(c);
    // The reset is forgotten only once the platform was told.
    if (c->owner_reset_pending && c->node && qix_node_send(c->node, "owner_reset", 0, "{}") == 0) {
        // A failed send leaves the flag set, so the next login tries again.
        c->owner_reset_pending = 0;
        qix_callee_save(c);
    }
}
