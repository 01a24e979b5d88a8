// The stand-in platform's devices of accounts: the list by cursor, an account's alias for a
// device, unbinding, and sharing a device with another account by a single-use invitation.
// An account has the devices it owns and those shared with it; each account names its devices
// itself. A change tells the account's other sessions with "devices_changed".
#include "tb_platform_internal.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/sys.h"

namespace {

// A full page has to fit: an entry with a 20-digit number and an alias of 128 one-byte characters
// takes about 208 bytes, so 100 of them need some 20,800 before any escaping. Raising PAGE_MAX or
// ALIAS_MAX means checking this again.
constexpr size_t REPLY_BYTES = 30000;
// CURSOR_MAX also limits device_id. A 64-bit number has at most 20 digits, so 23 is enough for
// both.
constexpr size_t ALIAS_MAX = 128, CURSOR_MAX = 23, INVITE_MAX = 63;
constexpr int64_t PAGE_MAX = 100;
// In milliseconds, 86,400,000, because it is added to qix_unix_ms() without conversion.
constexpr int64_t INVITE_TTL_MS = 24 * 3600 * 1000;

// "device_id" as a device number text.
uint64_t device_of(const qix_json_doc *doc, int data)
{
    std::string text;
    if (tbp_str(doc, data, "device_id", CURSOR_MAX, &text) < 0)
        return 0;
    uint64_t n = qix_number_parse(text.c_str());
    // The number is written out again and must equal the input, so each device has just one
    // accepted spelling: leading zeros, as in "007", are refused. 0 means no valid number.
    return n && std::to_string(n) == text ? n : 0;
}

// The account's role in the device: "owner", "visitor", or null when it has not got it.
const char *role_of(const tb_platform *p, uint64_t account, uint64_t device)
{
    // Ownership is looked at first, so an account that also has a share of the device still counts
    // as its owner.
    auto it = p->owners.find(device);
    if (it != p->owners.end() && it->second == account)
        return "owner";
    for (const tbp_share &s : p->shares)
        if (s.device == device && s.account == account)
            return "visitor";
    return nullptr;
}

// Writes members into an object that the caller has opened and must close, so callers can add
// more, as share_accept does. The alias is the account's own and stays empty when it has set none;
// the name from enrolment is not used here.
void device_json(qix_jw *w, const tb_platform *p, const tbp_account &a, uint64_t device, const char *role)
{
    auto alias = a.aliases.find(device);
    qix_jw_kstr(w, "device_id", std::to_string(device).c_str());
    qix_jw_kstr(w, "alias", alias == a.aliases.end() ? "" : alias->second.c_str());
    qix_jw_kstr(w, "role", role);
    // The cast is needed because tbp_device_link takes a non-const platform; it only searches the
    // links and changes nothing.
    qix_jw_kbool(w, "online", tbp_device_link(const_cast<tb_platform *>(p), device) != nullptr);
}

tbp_answer device_list(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_account *a = tbp_session(l);
    if (!a)
        return tbp_refuse("unauthenticated");
    int64_t limit;
    std::string cursor;
    // The lower bound of 1 matters to the paging: with a limit of 0 the loop would stop before any
    // entry, and next_cursor would be 0, the start of the list again.
    if (qix_json_get_int(doc, data, "limit", 1, PAGE_MAX, &limit) != 0)
        return tbp_refuse("bad_request");
    uint64_t after = 0;
    if (qix_json_get(doc, data, "cursor") >= 0) {
        // Digits only, because strtoull would also take leading spaces and a sign, and would
        // ignore text after the number.
        if (tbp_str(doc, data, "cursor", CURSOR_MAX, &cursor) < 0 || cursor.empty() ||
            cursor.find_first_not_of("0123456789") != std::string::npos)
            return tbp_refuse("bad_request");
        after = strtoull(cursor.c_str(), nullptr, 10);
    }
    // Sorted by device number, which the cursor relies on.
    auto all = tbp_account_devices(p, a->id);
    std::string buf(REPLY_BYTES, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    qix_jw_key(&w, "devices");
    qix_jw_arr(&w);
    int64_t n = 0;
    uint64_t last = 0;
    bool more = false;
    for (const auto &d : all) {
        // The cursor is the last number already sent. With devices 5, 8 and 9 and a limit of 2,
        // the first page has 5 and 8 with next_cursor 8, and the second skips both and ends with
        // 9. This still works if device 8 is removed in between.
        if (d.first <= after)
            continue;
        // Tested only when a further device is at hand, so a last page that happens to be exactly
        // full is still reported as complete.
        if (n == limit) {
            more = true;
            break;
        }
        qix_jw_obj(&w);
        device_json(&w, p, *a, d.first, d.second);
        qix_jw_end(&w);
        last = d.first;
        n++;
    }
    qix_jw_end(&w);
    qix_jw_kbool(&w, "complete", !more);
    if (more)
        qix_jw_kstr(&w, "next_cursor", std::to_string(last).c_str());
    qix_jw_end(&w);
    return tbp_answer_of(&w, buf);
}

tbp_answer device_update(tbp_link *l, const qix_json_doc *doc, int data)
{
    tbp_account *a = tbp_session(l);
    if (!a)
        return tbp_refuse("unauthenticated");
    uint64_t device = device_of(doc, data);
    std::string alias;
    if (!device || tbp_str(doc, data, "alias", ALIAS_MAX, &alias) < 0)
        return tbp_refuse("bad_request");
    // A visitor may name the device too, as aliases belong to the account and not to the device.
    if (!role_of(l->srv->p, a->id, device))
        return tbp_refuse("not_found");
    // An empty alias removes the entry instead of storing an empty text, so aliases holds only
    // names that were really given.
    if (alias.empty())
        a->aliases.erase(device);
    else
        a->aliases[device] = alias;
    tbp_devices_changed(l->srv->p, a->id, l);
    return tbp_answer();
}

// Takes the device from the account (from every account when the owner unbinds it).
tbp_answer device_unbind(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_account *a = tbp_session(l);
    if (!a)
        return tbp_refuse("unauthenticated");
    uint64_t device = device_of(doc, data);
    if (!device)
        return tbp_refuse("bad_request");
    const char *role = role_of(p, a->id, device);
    if (!role)
        return tbp_refuse("not_found");
    // The accounts to tell are gathered before the shares are erased, since afterwards nothing
    // would show who the visitors were.
    std::vector<uint64_t> told{a->id};
    if (strcmp(role, "owner") == 0) {
        p->owners.erase(device);
        for (const tbp_share &s : p->shares)
            if (s.device == device)
                told.push_back(s.account);
        p->shares.erase(std::remove_if(p->shares.begin(), p->shares.end(),
                                       [&](const tbp_share &s) { return s.device == device; }),
                        p->shares.end());
        // Open invitations go with the ownership; otherwise an old code could be accepted once the
        // device has a new owner. The loop continues from the iterator that erase returns, as the
        // erased one is no longer valid.
        for (auto it = p->invites.begin(); it != p->invites.end();)
            it = it->second.device == device ? p->invites.erase(it) : std::next(it);
    } else {
        // A visitor gives up only its own share; the owner, the other visitors and the open
        // invitations are untouched.
        p->shares.erase(std::remove_if(p->shares.begin(), p->shares.end(),
                                       [&](const tbp_share &s) { return s.device == device && s.account == a->id; }),
                        p->shares.end());
    }
    // Each account that lost the device also loses its alias for it, so the old name does not come
    // back if the device is added again. The asking link is left out because it gets the reply.
    for (uint64_t id : told) {
        auto it = p->accounts.find(id);
        if (it != p->accounts.end())
            it->second.aliases.erase(device);
        tbp_devices_changed(p, id, id == a->id ? l : nullptr);
    }
    return tbp_answer();
}

// The device of a request that the session's account owns, or 0 with the error in err.
uint64_t owned(tbp_link *l, const qix_json_doc *doc, int data, tbp_answer *err)
{
    tbp_account *a = tbp_session(l);
    uint64_t device = a ? device_of(doc, data) : 0;
    const char *role = device ? role_of(l->srv->p, a->id, device) : nullptr;
    // The first failing check decides the error: no session, then a bad number, then a device the
    // account has not got, then one it has only as a visitor. The values above are computed in a
    // chain, so a later one is looked up only if the earlier ones exist.
    if (!a)
        *err = tbp_refuse("unauthenticated");
    else if (!device)
        *err = tbp_refuse("bad_request");
    else if (!role)
        *err = tbp_refuse("not_found");
    else if (strcmp(role, "owner") != 0)
        *err = tbp_refuse("forbidden");
    else
        return device;
    return 0;
}

// The result points into the p->shares vector and is valid only until a share is added or removed.
// On null, err has been set.
tbp_share *share_of(tb_platform *p, uint64_t device, const qix_json_doc *doc, int data, tbp_answer *err)
{
    std::string text;
    if (tbp_str(doc, data, "account_id", 20, &text) < 0 || text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        *err = tbp_refuse("bad_request");
        return nullptr;
    }
    uint64_t account = strtoull(text.c_str(), nullptr, 10);
    for (tbp_share &s : p->shares)
        if (s.device == device && s.account == account)
            return &s;
    *err = tbp_refuse("not_found");
    return nullptr;
}

tbp_answer share_create(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_answer err;
    uint64_t device = owned(l, doc, data, &err);
    if (!device)
        return err;
    // 12 random bytes become 16 base64url characters, which fit in code with room for the
    // terminator.
    uint8_t r[12];
    qix_random(r, sizeof r);
    char code[32];
    qix_b64url_encode(r, sizeof r, code);
    // Keyed by the code, so several invitations for one device can be open at once, each with its
    // own expiry.
    p->invites[code] = tbp_invite{device, qix_unix_ms() + INVITE_TTL_MS};
    tbp_answer ok;
    // The code needs no JSON escaping, as the base64url alphabet has only letters, digits, "-" and
    // "_".
    ok.data = std::string("{\"invite\":\"") + code + "\"}";
    return ok;
}

tbp_answer share_list(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_answer err;
    uint64_t device = owned(l, doc, data, &err);
    if (!device)
        return err;
    std::string buf(REPLY_BYTES, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    qix_jw_key(&w, "visitors");
    qix_jw_arr(&w);
    for (const tbp_share &s : p->shares) {
        if (s.device != device)
            continue;
        auto it = p->accounts.find(s.account);
        qix_jw_obj(&w);
        qix_jw_kstr(&w, "account_id", std::to_string(s.account).c_str());
        // The name is left out when it is empty or the account is not found; the visitor is still
        // listed by its account_id.
        if (it != p->accounts.end() && !it->second.name.empty())
            qix_jw_kstr(&w, "name", it->second.name.c_str());
        qix_jw_kbool(&w, "public", s.pub);
        qix_jw_end(&w);
    }
    qix_jw_end(&w);
    qix_jw_end(&w);
    return tbp_answer_of(&w, buf);
}

tbp_answer share_set(tbp_link *l, const qix_json_doc *doc, int data)
{
    tbp_answer err;
    uint64_t device = owned(l, doc, data, &err);
    // share_of runs only for an owned device, so an error set by owned() is kept and returned as
    // it is.
    tbp_share *s = device ? share_of(l->srv->p, device, doc, data, &err) : nullptr;
    if (!s)
        return err;
    int t = qix_json_get(doc, data, "public"), pub;
    if (t < 0 || qix_json_bool(doc, t, &pub) != 0)
        return tbp_refuse("bad_request");
    // Changes the stored share directly through the pointer. The test above comes first, so a
    // request without a valid boolean leaves the share as it was.
    s->pub = pub;
    return tbp_answer();
}

tbp_answer share_revoke(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_answer err;
    uint64_t device = owned(l, doc, data, &err);
    tbp_share *s = device ? share_of(p, device, doc, data, &err) : nullptr;
    if (!s)
        return err;
    // Copied because s points into the vector, and after the erase that place holds another share
    // or none.
    uint64_t account = s->account;
    // The distance from data() is the index of the share, which works because a vector keeps its
    // elements in one block.
    p->shares.erase(p->shares.begin() + (s - p->shares.data()));
    auto it = p->accounts.find(account);
    if (it != p->accounts.end())
        it->second.aliases.erase(device);
    // No link is left out here: the asking session belongs to the owner, and the account that lost
    // the device has had no reply to tell it.
    tbp_devices_changed(p, account, nullptr);
    return tbp_answer();
}

tbp_answer share_accept(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_account *a = tbp_session(l);
    if (!a)
        return tbp_refuse("unauthenticated");
    std::string code;
    if (tbp_str(doc, data, "invite", INVITE_MAX, &code) < 0 || code.empty())
        return tbp_refuse("bad_request");
    auto it = p->invites.find(code);
    // An unknown code, an expired one and one for a device without an owner are answered alike. An
    // invitation is still good in the very millisecond of its expiry.
    if (it == p->invites.end() || it->second.expires < qix_unix_ms() || !p->owners.count(it->second.device))
        return tbp_refuse("not_found");
    uint64_t device = it->second.device;
    // Keeps a device from being shared twice with one account, and an owner from becoming its own
    // visitor. The code is not used up by this refusal, as it is erased only below, so another
    // account can still accept it.
    if (role_of(p, a->id, device))
        return tbp_refuse("conflict");
    p->invites.erase(it);
    // The device number was copied out above, since the invitation is already gone. A new share
    // starts with its public flag at 0 until the owner changes it with share_set.
    p->shares.push_back(tbp_share{device, a->id, 0});
    tbp_devices_changed(p, a->id, l);
    std::string buf(1024, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    device_json(&w, p, *a, device, "visitor");
    qix_jw_kstr(&w, "model", "");
    qix_jw_end(&w);
    return tbp_answer_of(&w, buf);
}

} // namespace

std::vector<std::pair<uint64_t, const char *>> tbp_account_devices(const tb_platform *p, uint64_t account)
{
    std::vector<std::pair<uint64_t, const char *>> out;
    for (const auto &kv : p->owners)
        if (kv.second == account)
            out.push_back({kv.first, "owner"});
    for (const tbp_share &s : p->shares)
        if (s.account == account)
            out.push_back({s.device, "visitor"});
    // Pairs compare by their first member, so the list is in ascending order of device number, as
    // the paging in device_list needs.
    std::sort(out.begin(), out.end());
    return out;
}

// The link in but is skipped, usually the one whose request made the change; null tells every
// logged-in session of the account. The message has no details, so a client has to fetch the list
// again.
void tbp_devices_changed(tb_platform *p, uint64_t account, const tbp_link *but)
{
    for (tbp_link *o : p->links)
        if (o != but && o->logged_in && o->account == account)
            tbp_send(o, "devices_changed", nullptr, nullptr, nullptr, nullptr, "{}");
}

// Returns 0 without sending anything for a type not handled here. Otherwise the handler's result
// becomes the one reply, and a plain tbp_answer() is what handlers return for success with nothing
// to report.
int tbp_device_request(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id)
{
    std::string t(type);
    tbp_answer r;
    if (t == "device_list")
        r = device_list(l, doc, data);
    else if (t == "device_update")
        r = device_update(l, doc, data);
    else if (t == "device_unbind")
        r = device_unbind(l, doc, data);
    else if (t == "share_create")
        r = share_create(l, doc, data);
    else if (t == "share_list")
        r = share_list(l, doc, data);
    else if (t == "share_set")
        r = share_set(l, doc, data);
    else if (t == "share_revoke")
        r = share_revoke(l, doc, data);
    else if (t == "share_accept")
        r = share_accept(l, doc, data);
    else
        return 0;
    // Sent after the handler has finished, so other sessions are sent devices_changed before the
    // asking one is sent its reply.
    tbp_send(l, type, id, r.status, r.error, nullptr, r.data);
    return 1;
}

// account_devices ACCOUNT COUNT: COUNT new devices owned by the account (their numbers listed);
// owner DEVICE ACCOUNT: the account owns the device; alias ACCOUNT DEVICE [TEXT]: the account's
// name for it (changed elsewhere); devices ACCOUNT: "NUMBER ROLE ALIAS" lines.
int tbp_device_command(tb_platform *p, const std::vector<std::string> &args, std::string *out)
{
    // args must hold at least the command word. Missing numbers are read as 0, and each command
    // checks the argument count itself.
    const std::string &cmd = args[0];
    uint64_t a1 = args.size() >= 2 ? strtoull(args[1].c_str(), nullptr, 10) : 0;
    uint64_t a2 = args.size() >= 3 ? strtoull(args[2].c_str(), nullptr, 10) : 0;
    if (cmd == "account_devices" && args.size() == 3 && p->accounts.count(a1) && a2 <= 10000) {
        for (uint64_t i = 0; i < a2; i++) {
            uint64_t n;
            // Only an owners entry is written for these devices, so a number that already has an
            // owner is drawn again rather than taken over.
            do
                n = tbp_new_number(p);
            while (p->owners.count(n));
            p->owners[n] = a1;
            *out += std::to_string(n) + "\n";
        }
        tbp_devices_changed(p, a1, nullptr);
        return 1;
    }
    // The number has to read the same by both parsers, so a text that qix_number_parse does not
    // accept in the same way as strtoull is turned down.
    if (cmd == "owner" && args.size() == 3 && qix_number_parse(args[1].c_str()) == a1 && p->accounts.count(a2)) {
        p->owners[a1] = a2;
        tbp_devices_changed(p, a2, nullptr);
        *out += "ok\n";
        return 1;
    }
    if (cmd == "alias" && args.size() >= 3 && p->accounts.count(a1) && role_of(p, a1, a2)) {
        std::string text;
        // The words after the device are joined again with single spaces: "alias 7 5 my box" gives
        // "my box". Without any words the alias is removed, just as an empty alias does in
        // device_update.
        for (size_t i = 3; i < args.size(); i++)
            text += (i > 3 ? " " : "") + args[i];
        if (text.empty())
            p->accounts[a1].aliases.erase(a2);
        else
            p->accounts[a1].aliases[a2] = text;
        tbp_devices_changed(p, a1, nullptr);
        *out += "ok\n";
        return 1;
    }
    if (cmd == "devices" && args.size() == 2 && p->accounts.count(a1)) {
        // operator[] adds nothing here, because the condition has already made sure that the
        // account exists.
        const tbp_account &a = p->accounts[a1];
        for (const auto &d : tbp_account_devices(p, a1)) {
            auto al = a.aliases.find(d.first);
            *out += std::to_string(d.first) + " " + d.second + " " + (al == a.aliases.end() ? "" : al->second) + "\n";
        }
        return 1;
    }
    // An unknown command, a wrong argument count and an unknown account all end here, with nothing
    // changed and nothing added to out.
    return 0;
}
