// Account grants: a peer reached through the account (no pairing) fetches a grant with
// "grant_get" before its call, and a hosted executor renews the grant of an open session with
// "grant_update" over the session. Also the seam through which the table starts calls and asks
// the platform.
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/peers/peers.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/log.h"
#include "qix/call.h"

namespace {

constexpr size_t GRANT_CERT_MAX = 1024;
constexpr size_t GRANT_MAX = 512;
constexpr size_t GRANT_ERROR_MAX = 31;

const qix_peer_calls k_default_calls = {
    qix_call_start,
    qix_call_start_grant,
    qix_direct_connect,
    qix_node_request,
};
// One pointer for the whole process, shared by all tables; passing null to qix_peers_calls_set
// puts the defaults back.
const qix_peer_calls *g_calls = &k_default_calls;

// The reply's "data" object, or -1.
int data_of(const qix_json_doc *doc)
{
    int d = doc ? qix_json_get(doc, 0, "data") : -1;
    // A "data" that is no object counts as missing, so callers need to test only for d >= 0.
    return d >= 0 && doc->toks[d].type == QIX_JSON_OBJ ? d : -1;
}

// The error text of a refused reply (the envelope's "error", else the data's), or "no reply".
void error_of(const qix_json_doc *doc, char *out, size_t size)
{
    snprintf(out, size, "no reply");
    if (!doc)
        return;
    char text[GRANT_ERROR_MAX + 1];
    int d = data_of(doc);
    // The data's error is looked up only when the envelope has none. An empty error text leaves
    // "no reply" in out.
    if (qix_json_get_str(doc, 0, "error", text, sizeof text) >= 0 ||
        (d >= 0 && qix_json_get_str(doc, d, "error", text, sizeof text) >= 0))
        if (text[0])
            snprintf(out, size, "%s", text);
}

bool session_up(const qix_peer *p) { return p->call && qix_call_state(p->call) == QIX_CALL_UP; }

// Answer to the "grant_update" that grant_renewed sent. A refusal ends the session instead of
// letting it go on under the old grant.
void grant_updated(qix_call *call, const qix_json_doc *doc, int ok, void *arg)
{
    auto *p = static_cast<qix_peer *>(arg);
    if (ok) {
        QIX_LOGI("%s: the device took the new target list", qix_peer_shown(p));
        return;
    }
    char why[GRANT_ERROR_MAX + 1];
    error_of(doc, why, sizeof why);
    QIX_LOGW("%s: grant_update refused (%s): the session starts again", qix_peer_shown(p), why);
    qix_call_end(call, "closed");
}

// Answer to the request of qix_peer_grant_update: passes the fresh grant on over the open session.
// The pending flag is cleared first, on every path, since while it is set no further renewal is
// asked for. If the session went down meanwhile, peer_renewal_late decides what follows.
void grant_renewed(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    auto *p = static_cast<qix_peer *>(arg);
    p->grant_pending = 0;
    if (!session_up(p)) {
        peer_renewal_late(p);
        return;
    }
    uint8_t grant[GRANT_MAX];
    int d = data_of(doc);
    int n = ok && d >= 0 ? qix_json_get_b64(doc, d, "grant", grant, sizeof grant) : -1;
    // One test covers a refused reply, a missing data object, a grant that cannot be read and an
    // empty one.
    if (n < 1) {
        QIX_LOGW("%s: no new grant: the session ends (no target left?)", qix_peer_shown(p));
        qix_call_end(p->call, "closed");
        return;
    }
    // 512 grant bytes become at most 684 characters of base64, and text has 686 bytes. The JSON
    // around it adds 12 characters, which the 16 extra bytes of data cover.
    char text[GRANT_MAX * 4 / 3 + 4], data[sizeof text + 16];
    qix_b64url_encode(grant, (size_t)n, text);
    snprintf(data, sizeof data, "{\"grant\":\"%s\"}", text);
    if (qix_call_ctl_request(p->call, "grant_update", data, grant_updated, p) < 0)
        qix_call_end(p->call, "closed");
}

} // namespace

// The pointer is kept, not the struct copied, so ops must stay valid for as long as it is set.
void qix_peers_calls_set(const qix_peer_calls *ops) { g_calls = ops ? ops : &k_default_calls; }
const qix_peer_calls *qix_peers_calls(void) { return g_calls; }

// Answer to the grant fetched before a call. It starts the call with the certificate and the
// grant, or hands the peer to peer_again or peer_finish with a reason.
void peer_grant_got(qix_node *node, const qix_json_doc *doc, int ok, void *arg)
{
    auto *p = static_cast<qix_peer *>(arg);
    p->grant_pending = 0;
    // The peer finished or got a call while the request was out: the grant is dropped, and only
    // the state change from clearing the flag may need a report.
    if (p->finished || p->call) {
        qix_peer_changed(p);
        return;
    }
    if (ok && doc) {
        uint8_t cert[GRANT_CERT_MAX], grant[GRANT_MAX];
        int d = data_of(doc);
        int cn = d >= 0 ? qix_json_get_b64(doc, d, "cert", cert, sizeof cert) : -1;
        int gn = d >= 0 ? qix_json_get_b64(doc, d, "grant", grant, sizeof grant) : -1;
        if (cn < 1 || gn < 1) {
            peer_again(p, "error");
            return;
        }
        p->account_used = 1;
        p->key_only = 0;
        qix_call *call = g_calls->start_grant(node, p->number, cert, (size_t)cn, grant, (size_t)gn);
        qix_wipe(grant, sizeof grant);
        if (!call) {
            peer_again(p, "error");
            return;
        }
        p->call = call;
        qix_peer_changed(p);
        return;
    }
    char why[GRANT_ERROR_MAX + 1];
    error_of(doc, why, sizeof why);
    // "unavailable" is final and finishes the peer; other errors go through peer_again with their
    // own text. An earlier "wrong_password" is kept as the reason, because it tells the user more
    // than "not_paired".
    if (!strcmp(why, "unavailable")) {
        p->account_used = 0;
        QIX_LOGW("%s: not paired yet, and the account has no access to it: give its password (-p)",
                 qix_peer_shown(p));
        peer_finish(p, !strcmp(p->why, "wrong_password") ? "wrong_password" : "not_paired");
        return;
    }
    QIX_LOGW("%s: the account's grant refused (%s)", qix_peer_shown(p), why);
    peer_again(p, why);
}

// Does nothing unless this node is a hosted executor, the session is up and no grant request is
// out.
void qix_peer_grant_update(qix_peer *p)
{
    qix_node *node = p->table->node;
    if (!node->cfg.hosted_exec || !session_up(p) || p->grant_pending)
        return;
    char data[64];
    snprintf(data, sizeof data, "{\"callee\":\"%llu\"}", (unsigned long long)p->number);
    // The flag is set only when the request went out, because grant_renewed, its answer, is what
    // clears it.
    if (g_calls->request(node, "grant_get", data, grant_renewed, p) == 0)
        p->grant_pending = 1;
}
