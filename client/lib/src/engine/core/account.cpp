// The engine's account session: the account certificate kept in account.cert (private), the
// account name the platform reports, and the "account" event that tells the application.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "platform/file_io.h"
#include "platform/json.h"

namespace {

// Takes the answer to the request of qix_account_info. A failed reply leaves the name as it is,
// which is empty since the request was made.
void name_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    qix_engine *e = static_cast<qix_engine *>(arg);
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    if (data < 0)
        return;
    // The first key that yields text wins: an account with both an email and a phone shows the
    // email.
    for (const char *key : {"email", "phone", "name"})
        if (qix_json_get_str(doc, data, key, e->acct_name, sizeof e->acct_name) > 0)
            return;
    e->acct_name[0] = 0;
}

} // namespace

int qix_save_account_cert(qix_engine *e)
{
    // The room beyond the encoded length takes the newline added below.
    char text[qix_b64url_len(QIX_CERT_BYTES) + 2];
    size_t n = qix_b64url_encode(e->acct_cert, e->acct_cert_len, text);
    text[n++] = '\n';
    int r = qix_file_write(e->acct_cert_path, text, n, 0600);
    // Wiped before the result is looked at, so the encoded certificate leaves the stack on failure
    // too.
    qix_wipe(text, sizeof text);
    if (r < 0)
        QIX_LOGE("cannot write %s", e->acct_cert_path);
    return r < 0 ? -1 : 0;
}

// Clears the copies of both engine and node. The event comes last, so it already reports no
// account. A file that is already gone is no error, and one that cannot be deleted only causes a
// warning.
void qix_forget_account(qix_engine *e)
{
    if (e->acct_cert_path && unlink(e->acct_cert_path) < 0 && errno != ENOENT)
        QIX_LOGW("cannot delete %s", e->acct_cert_path);
    e->acct_name[0] = 0;
    qix_wipe(e->acct_cert, sizeof e->acct_cert);
    e->acct_cert_len = 0;
    qix_wipe(e->node.acct_cert, sizeof e->node.acct_cert);
    e->node.acct_cert_len = 0;
    e->node.account_id = 0;
    qix_ev_account(e);
}

// Empties the name first, so an old one does not linger when the request is not made.
void qix_account_info(qix_engine *e)
{
    e->acct_name[0] = 0;
    qix_node *node = &e->node;
    if (!e->node_up || !node->logged_in || !node->account_id || node->cfg.hosted_exec)
        return;
    qix_node_request(node, "account_get", "{}", name_reply, e);
}

void qix_ev_account(qix_engine *e)
{
    uint64_t id = e->node.account_id;
    if (qix_events_typed(e)) {
        qix_event ev = {};
        ev.type = QIX_EV_ACCOUNT;
        ev.number = id;
        qix_ev_queue(e, &ev);
    } else if (e->cbs.event) {
        // The id is quoted because JSON readers that use doubles lose digits above 2^53. The
        // longest text has 37 characters.
        char text[64];
        if (id)
            snprintf(text, sizeof text, "{\"account_id\":\"%" PRIu64 "\"}", id);
        else
            snprintf(text, sizeof text, "{\"account_id\":null}");
        e->cbs.event(e->cbs.user, "account", text);
    }
}
