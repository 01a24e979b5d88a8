// Calls through the platform: the caller's "call", the callee's answer to "incoming", the
// caller's "call_accepted" and the third message of a pairing ("handshake").
//
// Both ends authenticate each other end to end inside these messages; the platform only carries
// them. Paired keys and account grants use Noise IK, pairing by password uses XXpsk3 keyed by a
// CPace exchange over the password. The prologue binds the call id and the callee's number, so
// a message cannot be replayed into another call.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cert.h"
#include "crypto/crypto.h"
#include "node/call/call.h"
#include "platform/bytes.h"
#include "platform/log.h"

// 11 label bytes, 16 call id bytes and 8 bytes of callee number, which is what prologue() writes;
// a change to one must be matched in the other.
constexpr size_t PROLOGUE_BYTES = 35;
constexpr size_t SID_BYTES = 24;
constexpr size_t HS_WRITE_MAX = 256;  // messages 1 and 3
constexpr size_t HS_WRITE2_MAX = 512; // message 2
constexpr size_t HS_READ_MAX = 512;
constexpr size_t HS_PAYLOAD_MAX = 64;
constexpr size_t MSG_BYTES = 4096;
constexpr size_t HANDSHAKE_BYTES = 1024;
constexpr size_t REQ_ID_MAX = 23;
constexpr size_t APP_PART_MAX = 39;
constexpr int DEFAULT_MAX_CALLS = 32;
// Both labels are exactly 11 characters, because prologue() copies 11 bytes without the
// terminator. A label of another length would be cut or would shift what follows. IK and grant
// calls share LABEL_CONN.
inline constexpr char LABEL_PAIR[] = "qix-pair-v1";
inline constexpr char LABEL_CONN[] = "qix-conn-v1";

// Both ends build these bytes for themselves and never send them, so the layout is part of the
// protocol. If the ends differ in label, call id or callee number, the handshake cannot complete.
// The number is stored little-endian so the bytes do not depend on the host.
static void prologue(const qix_call *call, uint8_t out[PROLOGUE_BYTES])
{
    memcpy(out, call->auth == QIX_AUTH_PAKE ? LABEL_PAIR : LABEL_CONN, 11);
    memcpy(out + 11, call->call_id, 16);
    store64_le(out + 27, call->callee);
}

// Ties the CPace exchange to this call and this callee: the same password with another call id
// gives another key. Both sides must have call_id and callee set before they come here.
static void cpace_sid(const qix_call *call, uint8_t out[SID_BYTES])
{
    memcpy(out, call->call_id, 16);
    store64_le(out + 16, call->callee);
}

// Needs auth, call_id and callee already set, as the prologue is built from them. The XXpsk3 key
// is not known to this function; the pairing paths add it afterwards with qix_noise_set_psk.
static int noise_start(qix_call *call, int initiator)
{
    uint8_t pro[PROLOGUE_BYTES];
    prologue(call, pro);
    const qix_identity &id = call->node->id;
    if (call->auth == QIX_AUTH_PAKE)
        return qix_noise_init(&call->hs, QIX_NOISE_XXPSK3, initiator, pro, sizeof pro, id.dh_sk,
                              nullptr, nullptr);
    // In IK the initiator must know the responder's static key in advance, so the caller passes
    // expect_key. The answering side passes null and learns the caller's key from message 1.
    return qix_noise_init(&call->hs, QIX_NOISE_IK, initiator, pro, sizeof pro, id.dh_sk,
                          initiator ? call->expect_key : nullptr, nullptr);
}

// Re-arms the setup at most once per call. The flag is set before arming, so a repeated
// "call_accepted" cannot keep extending the setup time.
void call_setup_rearm(qix_call *call)
{
    if (call->setup_rearmed || call->ended || !call->setup_t)
        return;
    call->setup_rearmed = 1;
    call_setup_arm(call);
}

// Common end of the handshake for both roles and all three modes, to be called once the last Noise
// message has been read or written. Keeps the peer's static key, turns the split keys into
// call->secret and starts the transport. On -1 the call itself is left for the function above to
// end or free.
int call_finish_handshake(qix_call *call)
{
    const uint8_t *rs = qix_noise_remote_static(&call->hs);
    if (!rs)
        return -1;
    uint8_t k1[32], k2[32];
    memcpy(call->peer_key, rs, 32);
    if (qix_noise_split(&call->hs, nullptr, nullptr, k1, k2, nullptr) < 0)
        return -1;
    // The 64-byte secret is k1 followed by k2. It has to be complete before call_start_transport
    // runs.
    memcpy(call->secret, k1, 32);
    memcpy(call->secret + 32, k2, 32);
    qix_wipe(k1, sizeof k1);
    qix_wipe(k2, sizeof k2);
    // The password and CPace state have done their work once the secret exists, so they do not
    // stay in memory for the rest of the call.
    qix_wipe(call->password, sizeof call->password);
    qix_wipe(&call->cpace, sizeof call->cpace);
    if (call_start_transport(call) < 0)
        return -1;
    call_punch_deferred(call);
    return 0;
}

// ---- the calling side ---------------------------------------------------------------------------

static const char *mode_word(int auth)
{
    return auth == QIX_AUTH_PAKE ? "pake" : auth == QIX_AUTH_GRANT ? "grant" : "ik";
}

// Builds message 1 and the "call" request around it. The cryptographic steps come first, so a
// failure there sends nothing. The Noise and CPace states stay in the call, since call_accepted
// continues from them.
static int send_call(qix_call *call)
{
    uint8_t msg1[HS_WRITE_MAX], share[QIX_CPACE_SHARE];
    // The share is sent beside the Noise message, not inside it: the callee needs it to derive the
    // pre-shared key.
    if (call->auth == QIX_AUTH_PAKE) {
        uint8_t sid[SID_BYTES];
        cpace_sid(call, sid);
        if (qix_cpace_start(&call->cpace, call->password, strlen(call->password), sid, sizeof sid,
                            share) < 0)
            return -1;
    }
    if (noise_start(call, 1) < 0)
        return -1;
    int n = qix_noise_write(&call->hs, nullptr, 0, msg1, sizeof msg1);
    if (n < 0)
        return -1;
    char *data = static_cast<char *>(malloc(MSG_BYTES));
    if (!data)
        return -1;
    qix_jw w;
    qix_jw_init(&w, data, MSG_BYTES);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "call_id", call->id_text);
    // The number goes out as a decimal string because many JSON readers lose precision above 2^53.
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
    char num[24];
    snprintf(num, sizeof num, "%llu", (unsigned long long)call->callee);
    qix_jw_kstr(&w, "callee", num);
    qix_jw_kstr(&w, "auth", mode_word(call->auth));
    qix_jw_kb64(&w, "hs", msg1, (size_t)n);
    if (call->auth == QIX_AUTH_GRANT)
        qix_jw_kb64(&w, "grant", call->grant, call->grant_len);
    if (call->auth == QIX_AUTH_PAKE)
        qix_jw_kb64(&w, "cpace", share, sizeof share);
    // The plugin is optional, but if it is present and fails, the whole request is given up: the
    // failed flag is picked up by the check on qix_jw_finish below.
    if (call_plugins.write_nat && call_plugins.write_nat(call->node, &w) < 0)
        w.failed = 1;
    qix_jw_end(&w);
    int req = qix_jw_finish(&w) < 0 ? -1 : qix_node_send(call->node, "call", 1, data);
    free(data);
    if (req < 0)
        return -1;
    // Kept so that the platform's reply can be matched to this call.
    call->req_num = req;
    return 0;
}

// grant: the account grant of a mode-3 call, else null. The grant goes into this call only, so
// a refused start leaves nothing behind for the next one.
static qix_call *start(qix_node *node, uint64_t callee, const char *password,
                       const uint8_t *peer_key, const uint8_t *grant, size_t grant_len)
{
    if (!node || !node->logged_in)
        return nullptr;
    // An overlong password is refused, not shortened: a cut password would derive a different key
    // and look like a wrong one.
    if (password && strlen(password) > QIX_CALL_PASSWORD_MAX)
        return nullptr;
    // One of the two is required. If both are given, the password wins and peer_key is ignored.
    if (!password && !peer_key)
        return nullptr;
    qix_call *call = call_new(node, 1);
    if (!call)
        return nullptr;
    call->secure = node->cfg.secure ? 1 : 0;
    call->callee = callee;
    if (password) {
        call->auth = QIX_AUTH_PAKE;
        snprintf(call->password, sizeof call->password, "%s", password);
    } else {
        call->auth = grant ? QIX_AUTH_GRANT : QIX_AUTH_IK;
        memcpy(call->expect_key, peer_key, 32);
    }
    if (call->auth == QIX_AUTH_GRANT) {
        // The call owns its own copy, so the grant passed in need not outlive this function. A
        // failed copy is caught by the condition below, before send_call could send a grant call
        // without its grant.
        call->grant = static_cast<uint8_t *>(malloc(grant_len));
        if (call->grant) {
            memcpy(call->grant, grant, grant_len);
            call->grant_len = grant_len;
        }
    }
    if ((call->auth == QIX_AUTH_GRANT && !call->grant) || send_call(call) < 0) {
        call_free(call);
        return nullptr;
    }
    call->state = QIX_CALL_CALLING;
    QIX_LOGI("call %s: calling %llu (%s)", call->id_text, (unsigned long long)callee,
             call->auth == QIX_AUTH_PAKE    ? "pairing"
             : call->auth == QIX_AUTH_GRANT ? "the account's grant"
                                            : "paired");
    return call;
}

qix_call *qix_call_start(qix_node *node, uint64_t callee, const char *password,
                         const uint8_t *peer_key)
{
    return start(node, callee, password, peer_key, nullptr, 0);
}

// Takes the callee's key from the platform's certificate chain, but only after checking the chain
// against the configured roots. The certificate must be for a device and for this very number:
// calling 1001 with a certificate for 1002 returns null before a call is created. The grant is not
// examined here; the callee's grant_check decides on it.
qix_call *qix_call_start_grant(qix_node *node, uint64_t callee, const uint8_t *chain,
                               size_t chain_len, const uint8_t *grant, size_t grant_len)
{
    if (!node || !chain || !grant || grant_len == 0 || grant_len > QIX_CALL_GRANT_MAX)
        return nullptr;
    qix_cert issuer, device;
    // Node time is in milliseconds, certificate checks take seconds.
    int64_t now_s = qix_node_time(node) / 1000;
    if (qix_cert_chain_parse(node->cfg.root, (size_t)node->cfg.root_count, chain, chain_len, &issuer,
                             &device, now_s) < 0 ||
        device.role != QIX_ROLE_DEVICE || device.subject_b != callee) {
        QIX_LOGW("call: the platform's certificate for %llu does not verify",
                 (unsigned long long)callee);
        return nullptr;
    }
    return start(node, callee, nullptr, device.pub2, grant, grant_len);
}

// Used for each failure in call_accepted, including local ones such as message 3 not being sent,
// so "auth_failed" does not always mean a wrong key or password.
static void hs_failed(qix_call *call)
{
    QIX_LOGW("call %s: handshake with the callee failed", call->id_text);
    call_end(call, "auth_failed");
}

// Continues the handshake that send_call began. For IK and grant calls, message 2 completes it; a
// pairing must also send message 3 before the keys can be split. Relay setup comes last, when the
// secret and the final secure setting are in place.
void call_accepted(qix_call *call, const qix_json_doc *doc, int data)
{
    call_setup_rearm(call);
    uint8_t msg2[HS_READ_MAX], payload[HS_PAYLOAD_MAX];
    int n = qix_json_get_b64(doc, data, "hs", msg2, sizeof msg2);
    if (n < 1) {
        hs_failed(call);
        return;
    }
    // Secure mode can be switched on by either side but not off: a missing or false value leaves a
    // locally secure call as it is.
    int secure = 0;
    if (qix_json_bool(doc, qix_json_get(doc, data, "secure"), &secure) == 0 && secure &&
        !call->secure) {
        call->secure = 1;
        QIX_LOGI("call %s: secure: relays only, no direct path", call->id_text);
    }
    if (call->auth == QIX_AUTH_PAKE) {
        // One spare byte in the buffer, and the decoded length must be exactly QIX_CPACE_SHARE, so
        // a longer share is not accepted as its first part.
        uint8_t share[QIX_CPACE_SHARE + 1], key[QIX_CPACE_KEY];
        if (qix_json_get_b64(doc, data, "cpace", share, sizeof share) != (int)QIX_CPACE_SHARE ||
            qix_cpace_finish(&call->cpace, share, 1, key) < 0) {
            hs_failed(call);
            return;
        }
        // XXpsk3 mixes this key in at message 3, so it must be set before that message is written.
        // Two different passwords therefore do not show up in the read of message 2 here, but when
        // the callee reads message 3.
        qix_noise_set_psk(&call->hs, key);
        qix_wipe(key, sizeof key);
    }
    if (qix_noise_read(&call->hs, msg2, (size_t)n, payload, sizeof payload) < 0) {
        hs_failed(call);
        return;
    }
    if (call->auth == QIX_AUTH_PAKE) {
        uint8_t msg3[HS_WRITE_MAX];
        int m = qix_noise_write(&call->hs, nullptr, 0, msg3, sizeof msg3);
        char body[HANDSHAKE_BYTES];
        qix_jw w;
        qix_jw_init(&w, body, sizeof body);
        qix_jw_obj(&w);
        qix_jw_kstr(&w, "call_id", call->id_text);
        qix_jw_kint(&w, "step", 3);
        // The guard keeps a negative length from being cast to a huge size_t; the error itself is
        // handled after the writer is closed.
        if (m > 0)
            qix_jw_kb64(&w, "msg", msg3, (size_t)m);
        qix_jw_end(&w);
        if (m < 0 || qix_jw_finish(&w) < 0 || qix_node_send(call->node, "handshake", 0, body) < 0) {
            hs_failed(call);
            return;
        }
    }
    if (call_finish_handshake(call) < 0) {
        hs_failed(call);
        return;
    }
    // Checked again because starting the transport or the deferred punching may have ended the
    // call, and an ended call must not go back to connecting.
    if (call->ended)
        return;
    // Relies on the order of the state values: a call that is already at or past connecting is not
    // moved back.
    if (call->state < QIX_CALL_CONNECTING)
        call_set_state(call, QIX_CALL_CONNECTING, nullptr);
    if (!call->ended && call_plugins.relay_setup)
        call_plugins.relay_setup(call, doc, data);
}

// ---- the answering side -------------------------------------------------------------------------

static void refuse(qix_node *node, const char *id, const char *why)
{
    qix_node_reply(node, "incoming", id, "error", why, nullptr);
}

// Counts what the max_calls limit applies to: live incoming calls through the platform. Outgoing,
// direct and ended calls take no place.
static int answering_calls(const qix_node *node)
{
    int n = 0;
    for (const qix_call *c = node->calls; c; c = c->next)
        if (!c->caller && !c->direct && !c->ended)
            n++;
    return n;
}

// Copies what the platform says about the caller. It comes from the plain JSON, not from the Noise
// messages, so it is description, not proof of identity; that rests on the handshake. Absent
// fields leave the call's values untouched.
static void read_caller(qix_call *call, const qix_json_doc *doc, int data)
{
    int caller = qix_json_get(doc, data, "caller");
    if (caller < 0)
        return;
    char num[24];
    if (qix_json_eq(doc, qix_json_get(doc, caller, "kind"), "node") &&
        qix_json_get_str(doc, caller, "id", num, sizeof num) > 0)
        call->peer_number = strtoull(num, nullptr, 10);
    int app = qix_json_get(doc, caller, "app");
    if (app >= 0) {
        char name[APP_PART_MAX + 1] = "", ver[APP_PART_MAX + 1] = "";
        qix_json_get_str(doc, app, "name", name, sizeof name);
        qix_json_get_str(doc, app, "ver", ver, sizeof ver);
        // Each part is cut to 32 characters, so the text is at most 65 long with the space
        // between.
        snprintf(call->desc, sizeof call->desc, "%.32s %.32s", name, ver);
    }
    int hosted = 0;
    if (qix_json_bool(doc, qix_json_get(doc, caller, "hosted"), &hosted) == 0)
        call->hosted = hosted;
}

// Reads the caller's message 1 (and the CPace share) and writes message 2: its length, or a
// refusal word.
static int answer_pake(qix_call *call, const qix_json_doc *doc, int data, const uint8_t *msg1,
                       size_t len1, uint8_t *msg2, uint8_t share[QIX_CPACE_SHARE], const char **why)
{
    qix_node *node = call->node;
    const qix_callee_ops &ops = node->callee_ops;
    int64_t locked = ops.locked ? ops.locked(node, node->callee) : 0;
    // The lock is a time in seconds, so the node's milliseconds are divided first. With a lock
    // until 1000, a time of 999500 ms gives 999 and is refused; 1000000 ms passes. Without a
    // callback the value 0 means no lock.
    if (qix_node_time(node) / 1000 < locked) {
        *why = "locked";
        return -1;
    }
    *why = "unauthorized";
    const char *pw = ops.password ? ops.password(node, node->callee) : nullptr;
    uint8_t peer_share[QIX_CPACE_SHARE + 1], sid[SID_BYTES], key[QIX_CPACE_KEY];
    // A callee with no password, or an empty one, does not accept pairing at all; an empty string
    // must never become a usable password.
    if (!pw || !*pw ||
        qix_json_get_b64(doc, data, "cpace", peer_share, sizeof peer_share) != (int)QIX_CPACE_SHARE)
        return -1;
    cpace_sid(call, sid);
    // The callee has both shares at this point, so it starts and finishes CPace in one go. The
    // role argument is 0 here and 1 at the caller.
    if (qix_cpace_start(&call->cpace, pw, strlen(pw), sid, sizeof sid, share) < 0 ||
        qix_cpace_finish(&call->cpace, peer_share, 0, key) < 0)
        return -1;
    int r = noise_start(call, 0);
    if (r == 0)
        qix_noise_set_psk(&call->hs, key);
    qix_wipe(key, sizeof key);
    uint8_t payload[HS_PAYLOAD_MAX];
    // Message 1 of XX proves nothing about the password. The caller stays unproven until
    // call_handshake reads message 3, which is why no keys are split on this path yet.
    if (r < 0 || qix_noise_read(&call->hs, msg1, len1, payload, sizeof payload) < 0)
        return -1;
    return qix_noise_write(&call->hs, nullptr, 0, msg2, HS_WRITE2_MAX);
}

// Records what call_grant_update and call_target_ok later compare against. On the answering side
// call->grant holds the target list of a hosted grant, while on the calling side it holds the
// grant itself. Other kinds store no list.
static int keep_grant(qix_call *call, const qix_grant *g, uint64_t account)
{
    call->grant_account = account;
    call->grant_issued = g->not_before;
    call->grant_kind = g->kind;
    if (g->kind != QIX_GRANT_HOSTED)
        return 0;
    // malloc(0) may return null, which would look like lack of memory. One byte for an empty list
    // also keeps call->grant non-null, which call_grant_update requires.
    call->grant = static_cast<uint8_t *>(malloc(g->targets_len ? g->targets_len : 1));
    if (!call->grant)
        return -1;
    memcpy(call->grant, g->targets, g->targets_len);
    call->grant_len = g->targets_len;
    return 0;
}

// Reads message 1 first, because it carries the caller's static key, then asks whether that key
// may call. Message 2 is written only after the answer is yes. A missing callback counts as a
// refusal.
static int answer_key(qix_call *call, const qix_json_doc *doc, int data, const uint8_t *msg1,
                      size_t len1, uint8_t *msg2, const char **why)
{
    qix_node *node = call->node;
    const qix_callee_ops &ops = node->callee_ops;
    *why = "unauthorized";
    uint8_t payload[HS_PAYLOAD_MAX];
    if (noise_start(call, 0) < 0 ||
        qix_noise_read(&call->hs, msg1, len1, payload, sizeof payload) < 0)
        return -1;
    const uint8_t *rs = qix_noise_remote_static(&call->hs);
    if (!rs)
        return -1;
    if (call->auth == QIX_AUTH_IK) {
        if (!ops.authorized || !ops.authorized(node, rs, node->callee))
            return -1;
    } else {
        uint8_t grant[QIX_CALL_GRANT_MAX + 1];
        int n = qix_json_get_b64(doc, data, "grant", grant, sizeof grant);
        uint64_t account = 0;
        qix_grant g;
        // The grant is checked together with the key the caller has just used in the handshake, so
        // a grant copied from someone else's call does not fit.
        if (n < 1 || n > (int)QIX_CALL_GRANT_MAX || !ops.grant_check ||
            ops.grant_check(node, grant, (size_t)n, rs, &account, &g, node->callee) < 0)
            return -1;
        if (keep_grant(call, &g, account) < 0)
            return -1;
    }
    return qix_noise_write(&call->hs, nullptr, 0, msg2, HS_WRITE2_MAX);
}

static int send_answer(qix_call *call, const char *id, const uint8_t *msg2, size_t len2,
                       const uint8_t share[QIX_CPACE_SHARE])
{
    char *data = static_cast<char *>(malloc(MSG_BYTES));
    if (!data)
        return -1;
    qix_jw w;
    qix_jw_init(&w, data, MSG_BYTES);
    qix_jw_obj(&w);
    qix_jw_kb64(&w, "hs", msg2, len2);
    if (call->auth == QIX_AUTH_PAKE)
        qix_jw_kb64(&w, "cpace", share, QIX_CPACE_SHARE);
    if (call_plugins.write_nat && call_plugins.write_nat(call->node, &w) < 0)
        w.failed = 1;
    qix_jw_end(&w);
    int r = qix_jw_finish(&w) < 0 ? -1 : qix_node_reply(call->node, "incoming", id, "ok", nullptr, data);
    free(data);
    return r;
}

// Answers one "incoming" request. Checks that need no call object come first; after call_new each
// refusal also frees the call. The handshake functions read auth, call_id and callee from the
// call, so these are filled in before answer_pake or answer_key runs.
void call_incoming(qix_node *node, const qix_json_doc *doc, int data)
{
    char id[REQ_ID_MAX + 1];
    // Without an id there is nothing to address a reply to, so the request is dropped silently.
    if (qix_json_get_str(doc, 0, "id", id, sizeof id) < 0)
        return;
    if (!node->callee_ops.authorized && !node->callee_ops.password && !node->callee_ops.grant_check) {
        refuse(node, id, "unauthorized");
        return;
    }
    uint8_t call_id[16];
    // A malformed call id is only noted here and refused as "bad_request" further down; the
    // duplicate check needs a valid one.
    int have_id = qix_json_get_b64(doc, data, "call_id", call_id, sizeof call_id) == (int)sizeof call_id;
    if (have_id && call_find_id(node, call_id)) {
        refuse(node, id, "conflict");
        return;
    }
    // A limit below 1 means the default, not "no calls": with max_calls 0, 32 calls may run and
    // the next is refused as busy.
    int limit = node->cfg.max_calls >= 1 ? node->cfg.max_calls : DEFAULT_MAX_CALLS;
    if (answering_calls(node) >= limit) {
        QIX_LOGW("call: %d sessions already, refusing a new one (busy)", answering_calls(node));
        refuse(node, id, "busy");
        return;
    }
    qix_call *call = call_new(node, 0);
    if (!call) {
        refuse(node, id, "busy");
        return;
    }
    call->secure = node->cfg.secure ? 1 : 0;
    snprintf(call->incoming_id, sizeof call->incoming_id, "%s", id);
    // The node's own number, not one taken from the request. A call meant for another number then
    // has a different prologue and its handshake cannot complete.
    call->callee = node->cfg.number;
    read_caller(call, doc, data);
    char auth[8];
    uint8_t msg1[HS_READ_MAX];
    int len1 = qix_json_get_b64(doc, data, "hs", msg1, sizeof msg1);
    if (!have_id || qix_json_get_str(doc, data, "auth", auth, sizeof auth) < 0 || len1 < 1) {
        call_free(call);
        refuse(node, id, "bad_request");
        return;
    }
    memcpy(call->call_id, call_id, 16);
    qix_b64url_encode(call->call_id, sizeof call->call_id, call->id_text);
    int secure = 0;
    if (qix_json_bool(doc, qix_json_get(doc, data, "secure"), &secure) == 0 && secure &&
        !call->secure) {
        call->secure = 1;
        QIX_LOGI("call %s: secure: relays only, no direct path", call->id_text);
    }
    const char *why = "unauthorized";
    uint8_t msg2[HS_WRITE2_MAX], share[QIX_CPACE_SHARE] = {};
    // Stays -1 for an unknown auth word, which is then refused as "unauthorized".
    int len2 = -1;
    if (strcmp(auth, "pake") == 0) {
        call->auth = QIX_AUTH_PAKE;
        len2 = answer_pake(call, doc, data, msg1, (size_t)len1, msg2, share, &why);
    } else if (strcmp(auth, "ik") == 0 || strcmp(auth, "grant") == 0) {
        call->auth = auth[0] == 'i' ? QIX_AUTH_IK : QIX_AUTH_GRANT;
        len2 = answer_key(call, doc, data, msg1, (size_t)len1, msg2, &why);
        // With IK the handshake is complete once message 2 is written, so the keys are split
        // before the answer goes out. A pairing waits for message 3 in call_handshake.
        if (len2 > 0 && call_finish_handshake(call) < 0)
            len2 = -1;
    }
    if (len2 < 1) {
        call_free(call);
        refuse(node, id, why);
        return;
    }
    if (send_answer(call, id, msg2, (size_t)len2, share) < 0) {
        call_free(call);
        return;
    }
    QIX_LOGI("call %s: incoming %s call accepted", call->id_text,
             call->auth == QIX_AUTH_PAKE ? "pairing" : "paired");
    call_set_state(call, QIX_CALL_CONNECTING, nullptr);
    if (!call->ended && call_plugins.relay_setup)
        call_plugins.relay_setup(call, doc, data);
}

// Third message of a pairing, the point where the callee learns whether the caller knew the
// password. A message that arrives after hs_done, or is malformed, is ignored without ending the
// call or reporting a failed attempt.
void call_handshake(qix_call *call, const qix_json_doc *doc, int data)
{
    if (call->hs_done)
        return;
    int64_t step = 0;
    uint8_t msg3[HS_READ_MAX], payload[HS_PAYLOAD_MAX];
    int n = qix_json_get_b64(doc, data, "msg", msg3, sizeof msg3);
    // The range 3 to 3 accepts no other step.
    if (qix_json_get_int(doc, data, "step", 3, 3, &step) < 0 || n < 1)
        return;
    qix_node *node = call->node;
    if (qix_noise_read(&call->hs, msg3, (size_t)n, payload, sizeof payload) < 0) {
        QIX_LOGW("call %s: pairing failed (wrong password)", call->id_text);
        // Reported only when message 3 does not decrypt, so the callback sees password failures
        // and not malformed messages.
        if (node->callee_ops.pair_failed)
            node->callee_ops.pair_failed(node, node->callee);
        call_end(call, "auth_failed");
        return;
    }
    if (call_finish_handshake(call) < 0) {
        // The password was right by now, so this ends as "error" and is not reported to
        // pair_failed.
        call_end(call, "error");
        return;
    }
    if (call_paired(call) < 0)
        return;
    QIX_LOGI("call %s: paired", call->id_text);
}

// A newer grant of the same account for a call opened by a hosted grant: its target list
// replaces the call's. The reply is "ok", or the error "forbidden" ("internal_error" when the
// copy cannot be made); nothing changes unless it is "ok".
void call_grant_update(qix_call *call, const qix_json_doc *doc)
{
    qix_node *node = call->node;
    const qix_callee_ops &ops = node->callee_ops;
    const char *err = "forbidden";
    int data = qix_json_get(doc, 0, "data");
    uint8_t blob[QIX_CALL_GRANT_MAX + 1];
    int n = data >= 0 ? qix_json_get_b64(doc, data, "grant", blob, sizeof blob) : -1;
    uint64_t account = 0;
    qix_grant g;
    // The new grant must pass grant_check for the key that opened the call, be hosted and name the
    // same account. An older one is refused so the list cannot be rolled back: if the current
    // grant was issued at 100, 99 is forbidden while 100 and 101 pass.
    if (!call->caller && call->auth == QIX_AUTH_GRANT && call->grant_kind == QIX_GRANT_HOSTED && call->grant &&
        n >= 1 && n <= (int)QIX_CALL_GRANT_MAX && ops.grant_check &&
        ops.grant_check(node, blob, (size_t)n, call->peer_key, &account, &g, node->callee) == 0 &&
        g.kind == QIX_GRANT_HOSTED && account == call->grant_account &&
        (int64_t)g.not_before >= call->grant_issued) {
        // The new copy is made before the old list is freed, so running out of memory leaves the
        // call with its previous targets.
        auto *targets = static_cast<uint8_t *>(malloc(g.targets_len ? g.targets_len : 1));
        if (targets) {
            memcpy(targets, g.targets, g.targets_len);
            free(call->grant);
            call->grant = targets;
            call->grant_len = g.targets_len;
            // Raises the floor for the next update.
            call->grant_issued = g.not_before;
            QIX_LOGI("call %s: platform public mapping: target list updated", call->id_text);
            qix_call_ctl_reply(call, "grant_update", doc, "ok", nullptr, nullptr);
            return;
        }
        err = "internal_error";
    }
    qix_call_ctl_reply(call, "grant_update", doc, "error", err, nullptr);
}

// Returns 1 if the call may connect to host and port. Only incoming calls opened by a hosted grant
// are limited to a list; for the others this function sets no limit.
int call_target_ok(qix_call *call, const char *host, uint16_t port)
{
    if (call->caller || call->auth != QIX_AUTH_GRANT || call->grant_kind != QIX_GRANT_HOSTED)
        return 1;
    // A temporary grant that borrows the call's current list for the check. It owns nothing and
    // must not be freed; an update through call_grant_update applies from the next check on.
    qix_grant g = {};
    g.targets = call->grant;
    g.targets_len = call->grant_len;
    if (qix_grant_target_allowed(&g, host, port))
        return 1;
    QIX_LOGW("call %s: platform public mapping: %s:%u is not one of its targets, refused",
             call->id_text, host, (unsigned)port);
    return 0;
}
