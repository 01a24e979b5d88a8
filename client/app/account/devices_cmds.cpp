// The device commands: "unbind" takes a device from the account, "share" invites another
// account to a device and manages the accounts that use it, "share-accept" takes an invitation.
#include <cinttypes>
#include <cstring>

#include "app.h"
#include "plat.h"
#include "platform/text.h"

namespace {

enum { OK = 0, FAIL = 1 };
// Counts the terminating zero, so a text holds at most 159 bytes; its shown form gets four output
// bytes for each of the 160, 640 in all.
constexpr size_t FIELD_MAX = 160;

// A text member of the platform's reply as the terminal may show it (FIELD_SHOWN bytes), or def.
constexpr size_t FIELD_SHOWN = 4 * FIELD_MAX;
void str(const qix_json_doc *doc, int obj, const char *key, char *out, size_t size, const char *def)
{
    char text[FIELD_MAX];
    // A negative result covers the member that cannot be read. A member that is there but empty is
    // read as it is, and def is not used.
    if (qix_json_get_str(doc, obj, key, text, sizeof text) < 0)
        snprintf(text, sizeof text, "%s", def);
    qix_text_shown(text, out, size);
}

int visitors(const plat_reply *r)
{
    // Without data or without the list arr is -1, the loop body does not run, and the output is
    // the same "no visitors" line as for an empty list.
    int arr = r->data >= 0 ? qix_json_get(&r->doc, r->data, "visitors") : -1;
    int n = 0;
    for (int i = 0, item; arr >= 0 && (item = qix_json_item(&r->doc, arr, i)) >= 0; i++) {
        char account[FIELD_SHOWN], name[FIELD_SHOWN];
        str(&r->doc, item, "account_id", account, sizeof account, "");
        str(&r->doc, item, "name", name, sizeof name, "-");
        // The "-" given to str() stands in only for an unreadable name; an empty one is replaced
        // here so that its column stays filled.
        if (!name[0])
            snprintf(name, sizeof name, "-");
        int pub = 0;
        int t = qix_json_get(&r->doc, item, "public");
        if (t < 0 || qix_json_bool(&r->doc, t, &pub) != 0)
            pub = 0;
        printf("%-12s %-20s %s\n", account, name, pub ? "public mappings: allowed" : "");
        n++;
    }
    if (!n)
        printf("no visitors\n");
    return OK;
}

int accepted(const plat_reply *r)
{
    const qix_json_doc *doc = &r->doc;
    char id[FIELD_SHOWN], role[FIELD_SHOWN], model[FIELD_SHOWN], alias[FIELD_SHOWN];
    str(doc, r->data, "device_id", id, sizeof id, "");
    str(doc, r->data, "role", role, sizeof role, "");
    str(doc, r->data, "model", model, sizeof model, "");
    str(doc, r->data, "alias", alias, sizeof alias, "");
    int online = 0;
    int t = qix_json_get(doc, r->data, "online");
    if (t < 0 || qix_json_bool(doc, t, &online) != 0)
        online = 0;
    size_t n = strlen(id);
    // Prints the id in groups of three: "123456789" becomes "123 456 789". The tests on n keep id
    // + 3 and id + 6 inside a short id, so "1234" gives "123", "4" and an empty group.
    printf("%.3s %.3s %.3s  %-8s %-7s %-8s %s\n", id, n > 3 ? id + 3 : "", n > 6 ? id + 6 : "", role,
           online ? "online" : "offline", model, alias);
    return OK;
}

} // namespace

int plat_share_done(const plat_op *op, const plat_reply *r)
{
    if (!r->ok) {
        plat_failed(op->op == PLAT_UNBIND ? "unbind" : op->op == PLAT_SHARE ? "share" : "accept", r);
        return FAIL;
    }
    if (op->op == PLAT_ACCEPT)
        return accepted(r);
    // A share without a verb creates an invitation. This case must come before the strcmp below,
    // which needs a verb that is not null.
    if (op->op == PLAT_SHARE && !op->verb) {
        char invite[PLAT_ID_MAX + 1];
        if (!plat_data_str(r, "invite", invite, sizeof invite)) {
            fprintf(stderr, "share failed: no invitation in the reply\n");
            return FAIL;
        }
        char shown[4 * sizeof invite];
        printf("invite code (valid 24 hours, single use): %s\n", qix_text_shown(invite, shown, sizeof shown));
        return OK;
    }
    if (op->op == PLAT_SHARE && strcmp(op->verb, "list") == 0)
        return visitors(r);
    // Unbind, share public and share revoke end here: their replies hold nothing to print.
    printf("done\n");
    return OK;
}

int run_devices(app_ctx *ctx, plat_op *op)
{
    char device[24];
    // The device number travels as decimal text. The largest 64-bit value has 20 digits, which
    // fits in 24 bytes with the zero.
    snprintf(device, sizeof device, "%" PRIu64, op->device);
    plat_body b;
    const char *type;
    if (op->op == PLAT_ACCEPT) {
        type = "share_accept";
        b.str("invite", op->invite);
    } else if (op->op == PLAT_UNBIND) {
        type = "device_unbind";
        b.str("device_id", device);
    } else if (!op->verb || strcmp(op->verb, "list") == 0) {
        type = op->verb ? "share_list" : "share_create";
        b.str("device_id", device);
    } else if (strcmp(op->verb, "public") == 0) {
        type = "share_set";
        b.str("device_id", device).str("account_id", op->account).boolean("public", op->pub);
    } else {
        // parse_devices() lets only "list", "public" and "revoke" through, so what remains here is
        // "revoke". A new verb needs its own branch, or it would revoke access.
        type = "share_revoke";
        b.str("device_id", device).str("account_id", op->account);
    }
    // When the request cannot be sent, plat_share_done() is not called and the exit status is 1.
    return plat_last(ctx, op, type, &b, 0, plat_share_done);
}
