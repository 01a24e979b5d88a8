// The stand-in platform's account store: registration with a verification code, logins by
// password or in a browser ("waiting", then "ready" or "denied"), logout, password change and
// reset, deletion, and the account's details with its plan and traffic. It is as strict as the
// platform: unknown members aside, every member is checked, a session is needed where the
// platform needs one, and a failure is an error tbp_answer that changes nothing.
//
// The store lives in memory; tests drive it through the control commands at the end.
#include "tb_platform_internal.h"

#include <cstring>

#include "crypto/cert.h"
#include "crypto/crypto.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/sys.h"

namespace {

// Answers the account requests of a link from the maps in tb_platform. tbp_account_request picks a
// handler by type; the handler reads its members with tbp_str, checks them, changes the store and
// returns a tbp_answer, which is then sent. The session is the account id on the link: logged_in
// sets it and tbp_session looks it up. Registration and reset take verify_begin, verify_finish and
// then the finishing request, while a browser login takes auth_begin, a control command that makes
// it ready, and auth_finish. Unknown requests and commands go on to the device code.
constexpr size_t REPLY_BYTES = 8192;
constexpr size_t ADDRESS_MAX = 254, ACCOUNT_NAME_MAX = 64, PASSWORD_MAX = 159, CODE_MAX = 31, ID_MAX = 63;
constexpr size_t PASSWORD_MIN = 8;
constexpr int CODE_ATTEMPTS = 5;
constexpr int64_t CODE_TTL_MS = 10 * 60 * 1000;
constexpr int64_t PERIOD_S = 30 * 24 * 3600;
const char AUTH_URL[] = "https://login.qix.test/auth?txn=";

// The counter keeps ids apart within the store and the six random bytes make them hard to guess,
// as in v7-0a1b2c3d4e5f. With the one-letter prefixes used here an id stays well below ID_MAX, so
// clients can send it back.
std::string new_id(tb_platform *p, const char *prefix)
{
    uint8_t r[6];
    qix_random(r, sizeof r);
    char buf[48];
    snprintf(buf, sizeof buf, "%s%u-%02x%02x%02x%02x%02x%02x", prefix, p->next_id++, r[0], r[1], r[2],
             r[3], r[4], r[5]);
    return buf;
}

std::string new_code(tb_platform *p)
{
    // A code set by the verify_code command takes the place of a random one, so a test can know it
    // beforehand.
    if (!p->verify_code.empty())
        return p->verify_code;
    uint32_t r;
    qix_random(&r, sizeof r);
    char buf[8];
    // Leading zeros are kept because codes are compared as strings: r = 5000042 gives 000042.
    snprintf(buf, sizeof buf, "%06u", r % 1000000);
    return buf;
}

// Finds an account by exact match on its email or phone. An empty address matches nothing; without
// that test it would match an account that has no email or no phone, such as one made through a
// browser.
tbp_account *by_address(tb_platform *p, const std::string &address)
{
    for (auto &kv : p->accounts)
        if (!address.empty() && (kv.second.email == address || kv.second.phone == address))
            return &kv.second;
    return nullptr;
}

bool valid_address(const std::string &a, const std::string &channel)
{
    if (a.empty())
        return false;
    // One @ that is neither first nor last is enough: a@b passes, @b and a@ do not.
    if (channel == "email")
        return a.find('@') != std::string::npos && a.front() != '@' && a.back() != '@';
    // The phone characters leave out @, which lets account_register tell an email from a phone by
    // that sign alone.
    for (char c : a)
        if (!((c >= '0' && c <= '9') || c == '+' || c == ' ' || c == '-'))
            return false;
    return true;
}

// Starts a session for the account on the link: the id, the certificate and the account.
tbp_answer logged_in(tbp_link *l, const tbp_account &a)
{
    l->account = a.id;
    // The certificate is requested for this link's key; tbp_login_account later accepts one only
    // on a link whose key equals the subject's second key.
    std::string cert = tb_platform_account_cert(l->srv->p, a.id, l->key);
    std::string buf(REPLY_BYTES, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    // The id is sent as a string because JSON readers that hold numbers as doubles lose digits
    // above 2^53.
    qix_jw_kstr(&w, "account_id", std::to_string(a.id).c_str());
    qix_jw_kb64(&w, "cert", cert.data(), cert.size());
    qix_jw_kstr(&w, "name", a.name.c_str());
    qix_jw_end(&w);
    return tbp_answer_of(&w, buf);
}

// The verification of id for the purpose, when it is still good.
tbp_verification *verification(tb_platform *p, const std::string &id, const char *purpose)
{
    // An id made for another purpose counts as missing, so a reset code cannot register an
    // account. Whether the code was confirmed is not tested here; callers check verified
    // themselves.
    auto it = p->verifications.find(id);
    if (it == p->verifications.end() || it->second.purpose != purpose ||
        it->second.expires < qix_unix_ms())
        return nullptr;
    return &it->second;
}

// ---- the requests ----------------------------------------------------------------------------

tbp_answer verify_begin(tbp_link *l, const qix_json_doc *doc, int data, const char *purpose)
{
    tb_platform *p = l->srv->p;
    std::string channel, address;
    if (tbp_str(doc, data, "channel", 8, &channel) < 0 || tbp_str(doc, data, "address", ADDRESS_MAX, &address) < 0 ||
        (channel != "email" && channel != "phone") || !valid_address(address, channel))
        return tbp_refuse("bad_request");
    // Registering needs a free address and a reset needs a known one. The finishing requests look
    // the address up again, since the store can change while the code is on its way.
    tbp_account *a = by_address(p, address);
    if (strcmp(purpose, "register") == 0 && a)
        return tbp_refuse("conflict");
    if (strcmp(purpose, "reset") == 0 && !a)
        return tbp_refuse("not_found");
    tbp_verification v;
    v.address = address;
    v.purpose = purpose;
    v.code = new_code(p);
    v.expires = qix_unix_ms() + CODE_TTL_MS;
    // Kept so that the verify_code command can show the code.
    p->last_code = v.code;
    std::string id = new_id(p, "v");
    p->verifications[id] = v;
    tbp_answer r;
    r.data = "{\"verification_id\":\"" + id + "\"}"; // an id of our own: no escaping needed
    return r;
}

tbp_answer verify_finish(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    std::string id, code;
    if (tbp_str(doc, data, "verification_id", ID_MAX, &id) < 0 || tbp_str(doc, data, "code", CODE_MAX, &code) < 0)
        return tbp_refuse("bad_request");
    auto it = p->verifications.find(id);
    if (it == p->verifications.end() || it->second.expires < qix_unix_ms())
        return tbp_refuse("expired");
    tbp_verification &v = it->second;
    // The limit is tested before the code. Five wrong codes are each answered with forbidden, and
    // from the sixth try on even the right code gets rate_limited.
    if (v.attempts >= CODE_ATTEMPTS)
        return tbp_refuse("rate_limited");
    if (v.code != code) {
        v.attempts++;
        return tbp_refuse("forbidden");
    }
    // The entry stays in the map, because account_register or reset_finish still has to find it by
    // id and erase it.
    v.verified = 1;
    return tbp_answer();
}

// The length is counted in bytes, not characters. The upper limit is applied by tbp_str when the
// password is read.
bool password_ok(const std::string &pw) { return pw.size() >= PASSWORD_MIN; }

// A new account on the free plan, its traffic counted for 30 days from now.
tbp_account new_account(tb_platform *p)
{
    tbp_account a;
    a.id = p->next_account++;
    // period_end is in seconds while the clock gives milliseconds, hence the division before the
    // 2592000 seconds of the period are added.
    a.period_end = qix_unix_ms() / 1000 + PERIOD_S;
    return a;
}

tbp_answer account_register(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    std::string name, password, id;
    // The name may be left out and is then empty, but a name that is present must be a string
    // within the limit.
    if ((qix_json_get(doc, data, "name") >= 0 && tbp_str(doc, data, "name", ACCOUNT_NAME_MAX, &name) < 0) ||
        tbp_str(doc, data, "password", PASSWORD_MAX, &password) < 0 ||
        tbp_str(doc, data, "verification_id", ID_MAX, &id) < 0 || !password_ok(password))
        return tbp_refuse("bad_request");
    tbp_verification *v = verification(p, id, "register");
    if (!v || !v->verified)
        return tbp_refuse("forbidden");
    // Another link may have registered the same address after verify_begin found it free.
    if (by_address(p, v->address))
        return tbp_refuse("conflict");
    tbp_account a = new_account(p);
    a.name = name;
    (v->address.find('@') != std::string::npos ? a.email : a.phone) = v->address;
    a.password = password;
    // Erasing makes the verification good for one account. v points into the map, so its address
    // has to be copied before this line.
    p->verifications.erase(id);
    p->accounts[a.id] = a;
    return logged_in(l, p->accounts[a.id]);
}

tbp_answer account_login(tbp_link *l, const qix_json_doc *doc, int data)
{
    std::string login, password;
    if (tbp_str(doc, data, "login", ADDRESS_MAX, &login) < 0 || tbp_str(doc, data, "password", PASSWORD_MAX, &password) < 0)
        return tbp_refuse("bad_request");
    tbp_account *a = by_address(l->srv->p, login);
    // An unknown address, an account without a password and a wrong password get the same answer,
    // so the reply does not tell which it was.
    if (!a || a->password.empty() || a->password != password)
        return tbp_refuse("forbidden");
    return logged_in(l, *a);
}

tbp_answer reset_finish(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    std::string password, id;
    if (tbp_str(doc, data, "new_password", PASSWORD_MAX, &password) < 0 ||
        tbp_str(doc, data, "verification_id", ID_MAX, &id) < 0 || !password_ok(password))
        return tbp_refuse("bad_request");
    tbp_verification *v = verification(p, id, "reset");
    // The address comes from the verification, not from the request, so the new password can only
    // go to the account whose address was confirmed. No such account, or an unconfirmed code, ends
    // in the same refusal.
    tbp_account *a = v && v->verified ? by_address(p, v->address) : nullptr;
    if (!a)
        return tbp_refuse("forbidden");
    a->password = password;
    p->verifications.erase(id);
    return logged_in(l, *a);
}

tbp_answer password_change(tbp_link *l, const qix_json_doc *doc, int data)
{
    tbp_account *a = tbp_session(l);
    if (!a)
        return tbp_refuse("unauthenticated");
    std::string old_pw, new_pw;
    if (tbp_str(doc, data, "old_password", PASSWORD_MAX, &old_pw) < 0 ||
        tbp_str(doc, data, "new_password", PASSWORD_MAX, &new_pw) < 0 || !password_ok(new_pw))
        return tbp_refuse("bad_request");
    // An account without a password, such as one made through a browser, cannot gain one here,
    // since there is no old password to prove.
    if (a->password.empty() || a->password != old_pw)
        return tbp_refuse("forbidden");
    a->password = new_pw;
    return tbp_answer();
}

// Forgets the account: its devices, shares and invitations, and every session of it.
void forget_account(tb_platform *p, uint64_t id)
{
    // Owners go first, because the next two loops recognise the account's devices by their having
    // no owner left. In another order the shares and invitations of those devices would stay
    // behind.
    for (auto it = p->owners.begin(); it != p->owners.end();)
        it = it->second == id ? p->owners.erase(it) : std::next(it);
    // A share goes when it was given to this account or when its device has just lost its owner.
    for (auto it = p->shares.begin(); it != p->shares.end();)
        it = it->account == id || !p->owners.count(it->device) ? p->shares.erase(it) : std::next(it);
    for (auto it = p->invites.begin(); it != p->invites.end();)
        it = !p->owners.count(it->second.device) ? p->invites.erase(it) : std::next(it);
    // Other links may be logged in to the same account, so all of them are walked, not just the
    // one that asked.
    for (tbp_link *o : p->links)
        if (o->account == id)
            o->account = 0;
    p->accounts.erase(id);
}

// A browser transaction of the link's that is ready with this code, for the purpose.
tbp_auth *ready_auth(tb_platform *p, const qix_json_doc *doc, int data, const char *purpose, tbp_answer *err)
{
    std::string txn, code;
    if (tbp_str(doc, data, "transaction_id", ID_MAX, &txn) < 0 || tbp_str(doc, data, "code", CODE_MAX, &code) < 0) {
        *err = tbp_refuse("bad_request");
        return nullptr;
    }
    auto it = p->auths.find(txn);
    // A used transaction, or one begun for the other purpose, is answered as if it did not exist.
    if (it == p->auths.end() || it->second.purpose != purpose || it->second.used) {
        *err = tbp_refuse("not_found");
        return nullptr;
    }
    if (it->second.status != "ready" || it->second.code != code) {
        *err = tbp_refuse("forbidden");
        return nullptr;
    }
    // The transaction is not marked used here. Callers do that after their own checks, so a
    // refused request can be corrected and sent again with the same code.
    return &it->second;
}

tbp_answer account_delete(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_account *a = tbp_session(l);
    if (!a)
        return tbp_refuse("unauthenticated");
    // The presence of transaction_id picks the kind of proof. A bad transaction is refused at once
    // and does not fall back to the password.
    if (qix_json_get(doc, data, "transaction_id") >= 0) {
        tbp_answer err;
        tbp_auth *t = ready_auth(p, doc, data, "confirm", &err);
        if (!t)
            return err;
        // The confirmation must have been begun by the account that is now being deleted;
        // auth_begin recorded which one that was.
        if (t->account != a->id)
            return tbp_refuse("forbidden");
        t->used = 1;
    } else {
        std::string pw;
        if (tbp_str(doc, data, "password", PASSWORD_MAX, &pw) < 0)
            return tbp_refuse("bad_request");
        if (a->password.empty() || a->password != pw)
            return tbp_refuse("forbidden");
    }
    // The id is passed by value, so it outlives the account; a is dangling after this call.
    forget_account(p, a->id);
    return tbp_answer();
}

tbp_answer account_get(tbp_link *l)
{
    tbp_account *a = tbp_session(l);
    if (!a)
        return tbp_refuse("unauthenticated");
    std::string buf(REPLY_BYTES, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "account_id", std::to_string(a->id).c_str());
    if (!a->name.empty())
        qix_jw_kstr(&w, "name", a->name.c_str());
    if (!a->email.empty())
        qix_jw_kstr(&w, "email", a->email.c_str());
    if (!a->phone.empty())
        qix_jw_kstr(&w, "phone", a->phone.c_str());
    qix_jw_key(&w, "plan");
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "name", a->plan.c_str());
    // Zero means the plan has no end, and the member is then left out.
    if (a->plan_expires)
        qix_jw_kint(&w, "expires", a->plan_expires);
    qix_jw_kint(&w, "relay_kbps", a->relay_kbps);
    qix_jw_kint(&w, "used", a->used);
    qix_jw_kint(&w, "quota", a->quota);
    qix_jw_kint(&w, "period_end", a->period_end);
    // Reaching the quota already counts: 1000 used of 1000 is exhausted, 999 is not.
    qix_jw_kbool(&w, "exhausted", a->used >= a->quota);
    qix_jw_kint(&w, "public_max", a->public_max);
    qix_jw_end(&w);
    qix_jw_end(&w);
    return tbp_answer_of(&w, buf);
}

tbp_answer auth_begin(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    std::string provider, purpose;
    if (tbp_str(doc, data, "provider", 16, &provider) < 0 || tbp_str(doc, data, "purpose", 16, &purpose) < 0 ||
        (provider != "google" && provider != "wechat") || (purpose != "login" && purpose != "confirm"))
        return tbp_refuse("bad_request");
    tbp_auth t;
    t.provider = provider;
    t.purpose = purpose;
    // A login can start without a session, but a confirmation belongs to the logged-in account,
    // which account_delete compares later.
    if (purpose == "confirm") {
        tbp_account *a = tbp_session(l);
        if (!a)
            return tbp_refuse("unauthenticated");
        t.account = a->id;
    }
    std::string txn = new_id(p, "t");
    p->auths[txn] = t;
    p->last_txn = txn;
    tbp_answer r;
    // The id consists of our own letters, digits and a hyphen, so it needs no escaping in the JSON
    // or the URL.
    r.data = "{\"url\":\"" + std::string(AUTH_URL) + txn + "\",\"transaction_id\":\"" + txn + "\"}";
    return r;
}

tbp_answer auth_status(tbp_link *l, const qix_json_doc *doc, int data)
{
    std::string txn;
    if (tbp_str(doc, data, "transaction_id", ID_MAX, &txn) < 0)
        return tbp_refuse("bad_request");
    auto it = l->srv->p->auths.find(txn);
    if (it == l->srv->p->auths.end())
        return tbp_refuse("not_found");
    const tbp_auth &t = it->second;
    std::string buf(1024, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "status", t.status.c_str());
    if (!t.suggested.empty())
        qix_jw_kstr(&w, "suggested_name", t.suggested.c_str());
    // True when a finished browser login has no account yet. It tells the client that auth_finish
    // will need a name.
    qix_jw_kbool(&w, "new_account", t.status == "ready" && t.purpose == "login" && !t.account);
    qix_jw_end(&w);
    return tbp_answer_of(&w, buf);
}

tbp_answer auth_finish(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_answer err;
    tbp_auth *t = ready_auth(p, doc, data, "login", &err);
    if (!t)
        return err;
    // A login tied to an account needs no name. That account may have been deleted meanwhile, in
    // which case the transaction stays unused.
    if (t->account) {
        auto it = p->accounts.find(t->account);
        if (it == p->accounts.end())
            return tbp_refuse("not_found");
        t->used = 1;
        return logged_in(l, it->second);
    }
    std::string name;
    // Unlike in account_register, the name is required and must not be empty.
    if (tbp_str(doc, data, "name", ACCOUNT_NAME_MAX, &name) < 0 || name.empty())
        return tbp_refuse("bad_request");
    tbp_account a = new_account(p);
    a.name = name;
    a.provider = t->provider;
    t->used = 1;
    p->accounts[a.id] = a;
    return logged_in(l, p->accounts[a.id]);
}

tbp_answer account_logout(tbp_link *l)
{
    if (!tbp_session(l))
        return tbp_refuse("unauthenticated");
    l->account = 0;
    return tbp_answer();
}

} // namespace

tbp_answer tbp_refuse(const char *error)
{
    tbp_answer r;
    r.status = "error";
    r.error = error;
    return r;
}

// Closes the writer and keeps the n bytes written, since buf still has its full size with zeros at
// the end. A writer failure becomes internal_error, so a partial reply is not sent.
tbp_answer tbp_answer_of(qix_jw *w, const std::string &buf)
{
    int n = qix_jw_finish(w);
    if (n < 0)
        return tbp_refuse("internal_error");
    tbp_answer r;
    r.data = buf.substr(0, (size_t)n);
    return r;
}

// The id is looked up on every call, so a session whose account is gone gives null instead of
// stale data.
tbp_account *tbp_session(tbp_link *l)
{
    auto it = l->srv->p->accounts.find(l->account);
    return it == l->srv->p->accounts.end() ? nullptr : &it->second;
}

// Reads a string member of at most max bytes. A missing member, another JSON type or a longer
// string gives -1 and leaves out as it was.
int tbp_str(const qix_json_doc *doc, int obj, const char *key, size_t max, std::string *out)
{
    int t = qix_json_get(doc, obj, key);
    if (t < 0 || doc->toks[t].type != QIX_JSON_STR)
        return -1;
    std::string buf(max + 2, '\0');
    int n = qix_json_str(doc, t, buf.data(), buf.size());
    // The buffer is larger than max, so fitting into it is not enough: with max 8, a 9-byte string
    // is still refused.
    if (n < 0 || (size_t)n > max)
        return -1;
    out->assign(buf.data(), (size_t)n);
    return 0;
}

int tbp_account_request(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id)
{
    std::string t(type);
    tbp_answer r;
    if (t == "verify_begin")
        r = verify_begin(l, doc, data, "register");
    else if (t == "password_reset_begin")
        r = verify_begin(l, doc, data, "reset");
    else if (t == "verify_finish")
        r = verify_finish(l, doc, data);
    else if (t == "account_register")
        r = account_register(l, doc, data);
    else if (t == "account_login")
        r = account_login(l, doc, data);
    else if (t == "password_reset_finish")
        r = reset_finish(l, doc, data);
    else if (t == "password_change")
        r = password_change(l, doc, data);
    else if (t == "account_logout")
        r = account_logout(l);
    else if (t == "account_get")
        r = account_get(l);
    else if (t == "account_delete")
        r = account_delete(l, doc, data);
    else if (t == "auth_begin")
        r = auth_begin(l, doc, data);
    else if (t == "auth_status")
        r = auth_status(l, doc, data);
    else if (t == "auth_finish")
        r = auth_finish(l, doc, data);
    else
        return tbp_device_request(l, type, doc, data, id);
    // The handlers above only return their answer, and it is sent here once. Device requests
    // return earlier and do not pass this line.
    tbp_send(l, type, id, r.status, r.error, nullptr, r.data);
    return 1;
}

// Checks a login by certificate and returns the account id. The result is -1 when the certificate
// is refused, and 0 when it is good but the store is on and lacks the account.
int64_t tbp_login_account(tb_platform *p, tbp_link *l, const qix_json_doc *doc, int data, const char *key)
{
    uint8_t cert[QIX_CERT_BYTES];
    int n = qix_json_get_b64(doc, data, key, cert, sizeof cert);
    qix_cert issuer, subject;
    // The order matters: subject is read only after the chain has parsed. The key comparison ties
    // the certificate to this link, so one issued for another key is refused.
    if (n < 1 ||
        qix_cert_chain_parse(&p->root_pk, 1, cert, (size_t)n, &issuer, &subject, qix_unix_ms() / 1000) < 0 ||
        subject.role != QIX_ROLE_ACCOUNT || memcmp(subject.pub2, l->key, 32) != 0)
        return -1;
    if (p->accounts_on && !p->accounts.count(subject.subject_a))
        return 0;
    return (int64_t)subject.subject_a;
}

// ---- control ---------------------------------------------------------------------------------

int tbp_account_command(tb_platform *p, const std::vector<std::string> &args, std::string *out)
{
    const std::string &cmd = args[0];
    if (cmd == "accounts") { // accounts [on|off]: the store, and its accounts
        // Any word other than on switches the store off. The accounts in it are kept.
        if (args.size() >= 2)
            p->accounts_on = args[1] == "on";
        *out += std::string("accounts ") + (p->accounts_on ? "on" : "off") + "\n";
        for (const auto &kv : p->accounts)
            *out += std::to_string(kv.first) + " " + (kv.second.email.empty() ? kv.second.phone : kv.second.email) +
                    " devices " + std::to_string(tbp_account_devices(p, kv.first).size()) + "\n";
        return 1;
    }
    if (cmd == "verify_code") { // verify_code [CODE|-]: the codes sent from now on; the last one
        // A hyphen goes back to random codes. The line printed is the last code made, not the one
        // just set.
        if (args.size() >= 2)
            p->verify_code = args[1] == "-" ? "" : args[1];
        *out += "code " + p->last_code + "\n";
        return 1;
    }
    if (cmd == "auth" && args.size() >= 3) { // auth TXN ready [ACCOUNT] | denied | expired
        auto it = p->auths.find(args[1]);
        if (it == p->auths.end()) {
            *out += "no transaction " + args[1] + "\n";
            return 1;
        }
        tbp_auth &t = it->second;
        t.status = args[2];
        if (args[2] == "ready") {
            // Each ready command makes a fresh code, and the earlier one stops working.
            t.code = new_code(p);
            // The account can be chosen for a login only; a confirmation keeps the one recorded by
            // auth_begin. Without an account the login leads to a new one, for which a name is
            // suggested.
            if (args.size() >= 4 && t.purpose == "login")
                t.account = strtoull(args[3].c_str(), nullptr, 10);
            t.suggested = t.account ? "" : "Browser User";
        }
        *out += "code " + t.code + "\n";
        return 1;
    }
    if (cmd == "auth" && args.size() == 1) { // auth: the newest transaction
        *out += "transaction " + p->last_txn + "\n";
        return 1;
    }
    return tbp_device_command(p, args, out);
}
