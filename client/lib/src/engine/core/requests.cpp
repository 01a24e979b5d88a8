// Platform requests an application sends through the engine: a fixed set of relayed types, sent
// over the node's signalling session, optionally signed with the node's key bound to that very
// session, and answered on the engine thread. The replies to account requests also change the
// engine's account session.
//
// 1. check the type against the relayed set, the login and the data (one JSON object);
// 2. signed: append "sign_pub" and "key_sig", the Ed25519 signature of the label followed by
//    the handshake hash of the current signalling channel, so the signature is good for this
//    session only;
// 3. send through the node's request table; the pending record lives until the reply;
// 4. on the reply: account replies start or end the account session, then done.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

constexpr int DATA_TOKENS = 2048;
constexpr size_t TYPE_MAX = 31;
constexpr size_t ACCOUNT_ID_TEXT_MAX = 23;
constexpr char SIGN_LABEL[] = "qix-client-key-v1";
constexpr size_t SIGN_LABEL_LEN = sizeof SIGN_LABEL - 1;
static_assert(SIGN_LABEL_LEN == 17);

constexpr const char *k_relay[] = {
    "verify_begin",       "verify_finish",         "account_register",      "account_login",
    "account_logout",     "account_get",           "account_update",        "account_delete",
    "plan_list",          "pay_ticket",            "password_change",       "password_reset_begin",
    "password_reset_finish", "device_list",        "device_get",            "device_update",
    "device_unbind",      "share_create",          "share_accept",          "share_list",
    "share_revoke",       "share_set",             "share_leave",           "owner_reset",
    "mapping_list",       "mapping_create",        "mapping_update",        "mapping_delete",
    "hosted_register",    "hosted_token",          "hosted_accounts",       "hosted_stats",
    "hosted_login",       "auth_providers",        "auth_begin",            "auth_status",
    "auth_finish",        "login_method_bind",     "login_method_unbind",   "pubconn_list",
};
static_assert(sizeof k_relay / sizeof k_relay[0] == 40);

constexpr size_t longest_type()
{
    size_t n = 0;
    for (const char *t : k_relay)
        n = std::max(n, std::char_traits<char>::length(t));
    return n;
}

// A request goes out as {"v":1,"type":"TYPE","id":"rN","data":DATA} in one signalling message;
// with the longest type and the longest id (N a positive int32) the data keeps the rest. Data
// beyond it, signed or not, is refused before anything is sent.
constexpr size_t ENVELOPE_FIXED = sizeof "{\"v\":1,\"type\":\"\",\"id\":\"r\",\"data\":}" - 1;
constexpr size_t ID_DIGITS_MAX = 10;
constexpr size_t BODY_MAX = QIX_SIG_MSG_MAX - ENVELOPE_FIXED - longest_type() - ID_DIGITS_MAX;

// Replies that start an account session, and those that end it.
const char *const k_starts[] = {"account_login", "account_register", "password_reset_finish",
                                "hosted_login", "auth_finish"};

struct pending {
    qix_engine *e;
    qix_request_done done;
    void *arg;
    char type[TYPE_MAX + 1];
};

bool in(const char *const *list, size_t n, const char *type)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(list[i], type) == 0)
            return true;
    return false;
}

bool data_is_object(const char *data)
{
    auto *toks = static_cast<qix_json_tok *>(malloc(sizeof(qix_json_tok) * DATA_TOKENS));
    if (!toks)
        return false;
    qix_json_doc doc;
    bool ok = qix_json_parse(&doc, data, strlen(data), toks, DATA_TOKENS) == 0 &&
              toks[0].type == QIX_JSON_OBJ;
    free(toks);
    return ok;
}

// The signed body in a new buffer (the caller wipes and frees it), or null: "bad request data".
char *signed_body(qix_engine *e, const char *data)
{
    const char *text = data && *data ? data : "{}";
    const char *close = strrchr(text, '}');
    qix_node *node = &e->node;
    if (!close || !node->sig || !node->chan.hash)
        return nullptr;
    uint8_t sig[64];
    if (qix_sign2(sig, node->id.sign_sk, SIGN_LABEL, SIGN_LABEL_LEN, node->chan.hash(node->sig),
                  64) < 0)
        return nullptr;
    char pub_b64[qix_b64url_len(32) + 1], sig_b64[qix_b64url_len(64) + 1];
    qix_b64url_encode(node->id.sign_pk, 32, pub_b64);
    qix_b64url_encode(sig, 64, sig_b64);
    size_t head = (size_t)(close - text);
    const char *comma = strchr(text, ':') ? "," : "";
    size_t n = head + strlen(comma) + sizeof "\"sign_pub\":\"\",\"key_sig\":\"\"}" - 1 +
               strlen(pub_b64) + strlen(sig_b64);
    if (n > BODY_MAX)
        return nullptr;
    char *body = static_cast<char *>(malloc(n + 1));
    if (!body)
        return nullptr;
    snprintf(body, n + 1, "%.*s%s\"sign_pub\":\"%s\",\"key_sig\":\"%s\"}", (int)head, text, comma,
             pub_b64, sig_b64);
    return body;
}

void set_cert(qix_engine *e, const uint8_t *cert, size_t len)
{
    qix_wipe(e->acct_cert, sizeof e->acct_cert);
    memcpy(e->acct_cert, cert, len);
    e->acct_cert_len = (uint32_t)len;
    // The node presents it at its next login.
    qix_wipe(e->node.acct_cert, sizeof e->node.acct_cert);
    memcpy(e->node.acct_cert, cert, len);
    e->node.acct_cert_len = len;
}

// An account session began: the certificate and id of the reply's data replace ours. 0, or -1
// when account.cert could not be written (the session holds until the engine ends).
int session_started(qix_engine *e, const qix_json_doc *doc)
{
    int data = qix_json_get(doc, 0, "data");
    uint8_t cert[QIX_CERT_BYTES];
    int n = data < 0 ? -1 : qix_json_get_b64(doc, data, "cert", cert, sizeof cert);
    int kept = 0;
    if (n > 0) {
        set_cert(e, cert, (size_t)n);
        kept = qix_save_account_cert(e);
    }
    qix_wipe(cert, sizeof cert);
    char id[ACCOUNT_ID_TEXT_MAX + 1];
    if (data >= 0 && qix_json_get_str(doc, data, "account_id", id, sizeof id) > 0 &&
        strspn(id, "0123456789") == strlen(id)) {
        // 23 digits may say more than 64 bits hold: such an id is not taken, never cut.
        errno = 0;
        unsigned long long v = strtoull(id, nullptr, 10);
        if (errno == ERANGE)
            QIX_LOGW("account id %s is out of range: not taken", id);
        else
            e->node.account_id = v;
    }
    QIX_LOGI("account %" PRIu64 ": session started", e->node.account_id);
    qix_mods_account(e, 1);
    if (e->peers)
        qix_peers_retry_now(e->peers); // peers that wait for an account grant
    qix_account_info(e);
    qix_ev_account(e);
    return kept;
}

// The reply's text for the caller; with not_kept (a path), the member "not_kept" holding it is
// added at the reply's end, so that the caller can say the session was not kept. Null: no memory.
char *reply_copy(const qix_json_doc *doc, const char *not_kept)
{
    // The member is written apart (a path is no secret), so that the reply, which may carry a
    // certificate, is copied once into a buffer of its size and wiped from there.
    qix_out member = {};
    const char *close = not_kept ? static_cast<const char *>(memrchr(doc->text, '}', doc->len)) : nullptr;
    size_t head = close ? (size_t)(close - doc->text) : doc->len;
    if (close) {
        size_t last = head;
        while (last > 0 && strchr(" \t\r\n", doc->text[last - 1]))
            last--;
        qix_out_printf(&member, "%s\"not_kept\":", last > 0 && doc->text[last - 1] != '{' ? "," : "");
        qix_out_json_str(&member, not_kept, strlen(not_kept));
    }
    char *copy = member.failed ? nullptr : static_cast<char *>(malloc(doc->len + member.len + 1));
    if (copy) {
        memcpy(copy, doc->text, head);
        if (member.len)
            memcpy(copy + head, member.data, member.len);
        memcpy(copy + head + member.len, doc->text + head, doc->len - head);
        copy[doc->len + member.len] = 0;
    }
    qix_out_free(&member);
    return copy;
}

void relay_done(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    pending *p = static_cast<pending *>(arg);
    qix_engine *e = p->e;
    const char *not_kept = nullptr;
    if (doc && ok) {
        if (in(k_starts, sizeof k_starts / sizeof k_starts[0], p->type)) {
            if (session_started(e, doc) != 0)
                not_kept = e->acct_cert_path;
        } else if (strcmp(p->type, "account_logout") == 0 ||
                   strcmp(p->type, "account_delete") == 0) {
            QIX_LOGI("account %" PRIu64 ": %s", e->node.account_id,
                     strcmp(p->type, "account_logout") == 0 ? "logged out" : "deleted");
            qix_forget_account(e);
            qix_mods_account(e, 0);
        }
    }
    if (p->done) {
        if (!doc) {
            p->done(p->arg, 0, nullptr);
        } else {
            char *copy = reply_copy(doc, not_kept);
            p->done(p->arg, ok ? 1 : 0, copy ? copy : "{}");
            if (copy) {
                qix_wipe(copy, strlen(copy));
                free(copy);
            }
        }
    }
    free(p);
}

int refuse(qix_out *out, int code, const char *msg)
{
    if (out)
        qix_out_printf(out, "%s\n", msg);
    return code;
}

} // namespace

int qix_plat_relayed(const char *type)
{
    return type && in(k_relay, sizeof k_relay / sizeof k_relay[0], type) ? 1 : 0;
}

int qix_plat_request(qix_engine *e, const char *type, const char *data, int sign,
                     qix_request_done done, void *arg, qix_out *out)
{
    if (!qix_plat_relayed(type))
        return refuse(out, QIX_EARG, "not a request an application may send");
    if (!e->node_up || !e->node.logged_in)
        return refuse(out, QIX_ESTATE, "not connected to the platform yet");
    if (data && *data && !data_is_object(data))
        return refuse(out, QIX_EARG, "bad request data (not a JSON object)");
    if (!sign && data && strlen(data) > BODY_MAX)
        return refuse(out, QIX_EARG, "bad request data");
    char *body = nullptr;
    if (sign && !(body = signed_body(e, data)))
        return refuse(out, QIX_EARG, "bad request data");
    const char *send = sign ? body : data && *data ? data : nullptr;
    pending *p = static_cast<pending *>(calloc(1, sizeof *p));
    int r = QIX_ENOMEM;
    if (p) {
        p->e = e;
        p->done = done;
        p->arg = arg;
        snprintf(p->type, sizeof p->type, "%s", type);
        r = qix_node_request(&e->node, type, send, relay_done, p) == 0 ? 0 : QIX_ESTATE;
        if (r != 0) {
            free(p);
            refuse(out, r, "cannot send the request");
        }
    }
    if (body) {
        qix_wipe(body, strlen(body));
        free(body);
    }
    return r;
}

// ---- the public call ----------------------------------------------------------------------

namespace {

struct request_op {
    const char *type, *data;
    int sign;
    qix_request_done done;
    void *arg;
    int result;
    qix_out err;
};

int request_body(qix_engine *e, void *a)
{
    request_op *r = static_cast<request_op *>(a);
    r->result = qix_plat_request(e, r->type, r->data, r->sign, r->done, r->arg, &r->err);
    if (r->result != 0 && r->err.len) {
        size_t n = r->err.len;
        while (n && r->err.data[n - 1] == '\n')
            n--;
        QIX_LOGI("qix_request %s: %.*s", r->type, (int)n, r->err.data);
    }
    return 0;
}

} // namespace

int qix_request(qix_engine *e, const char *type, const char *data, int sign, qix_request_done done,
                void *arg)
{
    if (!e || !type)
        return QIX_EARG;
    request_op r = {type, data, sign, done, arg, 0, {}};
    int rc = qix_api_op(e, request_body, &r);
    qix_out_free(&r.err);
    return rc != 0 ? rc : r.result;
}
