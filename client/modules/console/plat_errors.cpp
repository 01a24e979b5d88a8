// The account, device and mapping requests' refusals, each with what it means for that request
// and what the user can do. A row with the type "*" holds for every request.
#include "plat_errors.h"

#include <cstdio>
#include <cstring>

#include "node/core/node.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Turns a platform refusal into a line the user can act on. The request's type and the error code
// from the reply are looked up together in a fixed table, since the same code means different
// things for different requests. qix_plat_error_text reads the code, asks qix_plat_error_hint for
// the advice and leaves refusals without a row to qix_platform_err. The only data is constant, so
// no order of calls is needed.
struct row {
    const char *type, *error, *text;
};

// The first matching row wins, so a row for one request must stand above a "*" row with the same
// error, or it would never be found. Type and error are compared exactly: forbidden means a wrong
// password for account_login but a foreign device for mapping_create.
const row k_rows[] = {
    {"account_login", "forbidden",
     "the email, phone or password is wrong (a forgotten password: qix account reset EMAIL|PHONE)"},
    {"account_login", "not_found", "no account has this email or phone (qix account register makes one)"},
    {"account_register", "conflict",
     "an account with this email or phone exists already (qix account login, or qix account reset)"},
    {"account_register", "forbidden", "the verification has expired: register again"},
    {"password_reset_finish", "forbidden", "the verification has expired: reset again"},
    {"verify_finish", "forbidden", "the code is wrong or too old: start again for a new one"},
    {"verify_begin", "conflict", "an account with this email or phone exists already (qix account login)"},
    {"password_reset_begin", "not_found", "no account has this email or phone"},
    {"account_delete", "forbidden", "the password is wrong: nothing was deleted"},
    {"password_change", "forbidden", "the current password is wrong (or the account has none)"},
    {"auth_finish", "forbidden", "the confirmation code is wrong or too old: log in again"},
    {"device_unbind", "forbidden", "only the device's owner takes it from the account"},
    {"device_unbind", "not_found", "the account has no device with this number (qix node lists them)"},
    {"share_create", "forbidden", "only the device's owner invites others to it"},
    {"share_create", "not_found", "the account has no device with this number (qix node lists them)"},
    {"share_list", "forbidden", "only the device's owner sees who may use it"},
    {"share_set", "forbidden", "only the device's owner changes who may use it"},
    {"share_set", "not_found", "that account is not among the device's visitors (qix share NUMBER list)"},
    {"share_revoke", "forbidden", "only the device's owner changes who may use it"},
    {"share_revoke", "not_found", "that account is not among the device's visitors (qix share NUMBER list)"},
    {"share_accept", "not_found", "the invitation code is wrong, used already or older than 24 hours"},
    {"share_accept", "conflict", "this account has the device already"},
    {"mapping_create", "forbidden",
     "the device is not this account's: bind it first (qix bind NUMBER), or ask its owner to share it"},
    {"mapping_create", "unknown_device", "no device has this number"},
    {"mapping_update", "not_found", "the account has no mapping with this number (qix mapping ls)"},
    {"mapping_update", "forbidden", "the mapping is another account's"},
    {"mapping_delete", "not_found", "the account has no mapping with this number (qix mapping ls)"},
    {"mapping_delete", "forbidden", "the mapping is another account's"},
    {"bind_begin", "conflict",
     "the device belongs to another account: its owner takes it from that account first (qix unbind NUMBER)"},
    {"bind_begin", "unknown_device", "no device has this number"},
    {"bind_commit", "bad_proof", "the platform could not check the device's consent: nothing was bound"},
    {"bind_commit", "not_found", "the binding took too long and has expired: bind again"},
    {"node_enroll", "conflict", "this computer has a number already"},
    {"*", "no_account", "not logged in to an account (qix account login)"},
};

} // namespace

const char *qix_plat_error_hint(const char *type, const char *error)
{
    // Without a type or a code there is nothing to look up; null tells the caller that no advice
    // exists, as it does after a search without a match.
    if (!type || !error)
        return nullptr;
    for (const row &r : k_rows)
        if ((strcmp(r.type, "*") == 0 || strcmp(r.type, type) == 0) && strcmp(r.error, error) == 0)
            return r.text;
    return nullptr;
}

void qix_plat_error_text(const char *type, const qix_json_doc *doc, char *out, size_t size)
{
    // Without room for even the terminator nothing is written.
    if (!out || !size)
        return;
    char error[32] = "", text[256];
    // A code that cannot be read is cleared, so that no partial text is compared with the table;
    // the general message is used then.
    if (doc && qix_json_get_str(doc, 0, "error", error, sizeof error) < 0)
        error[0] = 0;
    const char *hint = qix_plat_error_hint(type, error);
    // The code stays in front of the advice: share_accept refused with conflict gives "conflict:
    // this account has the device already". A line longer than the 256 bytes of text is cut by
    // snprintf.
    if (hint)
        snprintf(text, sizeof text, "%s: %s", error, hint);
    else
        qix_platform_err(doc, text, sizeof text);
    // Both kinds of message pass through here, because the general one is built from the reply and
    // must be made fit for the terminal as well.
    qix_text_shown(text, out, size);
}
