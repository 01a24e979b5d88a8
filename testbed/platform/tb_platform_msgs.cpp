// The stand-in platform's answers: "login", "enroll", and "ok" to every other message with an id.
#include "tb_platform_internal.h"

#include <cstdio>
#include <cstring>

#include "channel/sig.h"
#include "crypto/cert.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/sys.h"

// Reads each JSON message from a link, lets the call, mapping and bind handlers take it first, and
// otherwise answers it by type. Enrolment checks a model certificate and two signatures, then
// stores the device under the link's own key; a later "node" login finds that device by number and
// compares the key again. Both answer with a freshly signed device certificate. Everything sent
// goes through envelope, while the body under "data" is built beforehand as finished JSON text.
// The device store and the counters belong to the platform, the login state to the link.
constexpr int MSG_TOKENS = 4096;
constexpr size_t REPLY_BYTES = 65536;
constexpr int64_t DAY_MS = 86400000;

// The one envelope writer: "v", "type", then the id under its key ("reply_to" in answers,
// "id" in the platform's own requests; none when null), status, error, message and data.
static int envelope(tbp_link *l, const char *type, const char *id_key, const char *id, const char *status,
                    const char *error, const char *message, const std::string &data)
{
    // The data is copied in whole, so the buffer grows with it and REPLY_BYTES remains for the
    // members around it.
    std::string buf(REPLY_BYTES + data.size(), '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    qix_jw_kint(&w, "v", 1);
    qix_jw_kstr(&w, "type", type);
    if (id)
        qix_jw_kstr(&w, id_key, id);
    if (status)
        qix_jw_kstr(&w, "status", status);
    if (error)
        qix_jw_kstr(&w, "error", error);
    if (message)
        qix_jw_kstr(&w, "message", message);
    qix_jw_key(&w, "data");
    // Inserted without escaping or checking, so callers must pass complete JSON, "{}" when there
    // is nothing to say.
    qix_jw_raw(&w, data.data(), data.size());
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    if (n < 0)
        return -1;
    buf.resize((size_t)n);
    return tb_sig_send(l->peer, buf);
}

// With a null reply_to the message carries no id at all, as for the "replaced" notice.
int tbp_send(tbp_link *l, const char *type, const char *reply_to, const char *status,
             const char *error, const char *message, const std::string &data)
{
    return envelope(l, type, "reply_to", reply_to, status, error, message, data);
}

int tbp_send_req(tbp_link *l, const char *type, const char *id, const std::string &data)
{
    return envelope(l, type, "id", id, nullptr, nullptr, nullptr, data);
}

static void day_keys(qix_jw *w, const tb_platform *p, const char *kind)
{
    int64_t today = qix_unix_ms() / DAY_MS;
    qix_jw_key(w, kind);
    qix_jw_arr(w);
    // Today's and tomorrow's keys go out together, so a peer still connected at midnight UTC
    // already holds the next one. At 1728000000000 ms the days are 20000 and 20001.
    for (int64_t day = today; day <= today + 1; day++) {
        uint8_t key[32];
        tbp_day_key(p, kind, day, key);
        qix_jw_obj(w);
        qix_jw_kint(w, "day", day);
        qix_jw_kb64(w, "key", key, 32);
        qix_jw_end(w);
    }
    qix_jw_end(w);
}

// Writes members into an object the caller has already opened and must close, so the login answer
// and tbp_keys_json share one form. The ticket is new on each call.
static void keys_members(qix_jw *w, const tb_platform *p)
{
    uint8_t ticket[QIX_TICKET_BYTES];
    qix_random(ticket, sizeof ticket);
    qix_jw_kb64(w, "ticket", ticket, sizeof ticket);
    day_keys(w, p, "probe_keys");
    day_keys(w, p, "relay_keys");
    qix_jw_key(w, "probe");
    qix_jw_arr(w);
    for (const auto &a : p->probe)
        qix_jw_str(w, a.c_str());
    qix_jw_end(w);
}

std::string tbp_keys_json(const tb_platform *p)
{
    std::string buf(4096, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    keys_members(&w, p);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    buf.resize(n > 0 ? (size_t)n : 0);
    return buf;
}

// ---- login --------------------------------------------------------------------------------

// The device a "node" login names, when the key is its own: by the store, or by a device
// certificate of this platform for this key (which then enters the store).
static const tbp_device *login_device(tb_platform *p, tbp_link *l, const qix_json_doc *doc, int data)
{
    char num[24];
    if (qix_json_get_str(doc, data, "number", num, sizeof num) < 1)
        return nullptr;
    uint64_t number = strtoull(num, nullptr, 10);
    auto it = p->devices.find(number);
    // A number already in the store is decided by its stored key alone; a certificate in the
    // message cannot override it.
    if (it != p->devices.end())
        return memcmp(it->second.dh_pub, l->key, 32) == 0 ? &it->second : nullptr;
    uint8_t cert[QIX_CERT_BYTES];
    int n = qix_json_get_b64(doc, data, "cert", cert, sizeof cert);
    qix_cert issuer, subject;
    // The length test comes first because n is then converted to an unsigned size. A valid chain
    // is not enough: it must also be for a device, for this number and for the key this link uses.
    if (n < 1 ||
        qix_cert_chain_parse(&p->root_pk, 1, cert, (size_t)n, &issuer, &subject, qix_unix_ms() / 1000) < 0 ||
        subject.role != QIX_ROLE_DEVICE || subject.subject_b != number ||
        memcmp(subject.pub2, l->key, 32) != 0)
        return nullptr;
    // The serial stays empty, as it is not taken from the certificate.
    tbp_device d;
    d.number = number;
    memcpy(d.sign_pub, subject.pub1, 32);
    memcpy(d.dh_pub, subject.pub2, 32);
    if (tbp_device_save(p, d) < 0)
        return nullptr;
    return &p->devices[number];
}

// An identity that logs in again replaces its older link.
static void replace_older(tb_platform *p, tbp_link *l)
{
    for (size_t i = 0; i < p->links.size(); i++) {
        tbp_link *o = p->links[i];
        // Skips the link that is logging in, which may itself be logged in already, and links that
        // have not logged in yet.
        if (o == l || !o->logged_in || memcmp(o->key, l->key, 32) != 0)
            continue;
        tbp_send(o, "replaced", nullptr, nullptr, nullptr, nullptr, "{}");
        tbp_link_close(o);
        // The loop's i++ wraps this back to 0, so the scan restarts at the first link.
        i = (size_t)-1; // the list changed: start over
    }
}

static void on_login(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    const tbp_device *dev = nullptr;
    int node = qix_json_eq(doc, qix_json_get(doc, data, "role"), "node");
    // The device lookup runs only for the "node" role and only when no refusal is set; other roles
    // go on with dev null. A set refuse_login refuses every login and is itself the error code
    // sent.
    if (!p->refuse_login.empty() || (node && !(dev = login_device(p, l, doc, data)))) {
        const char *err = p->refuse_login.empty() ? "forbidden" : p->refuse_login.c_str();
        tbp_send(l, "login", id, "error", err, nullptr, "{}");
        return;
    }
    // Done after the checks, so that a refused login does not close the identity's working link.
    replace_older(p, l);
    int64_t serial = 0;
    qix_json_get_int(doc, data, "sl_serial", 0, INT64_MAX, &serial);
    std::string buf(REPLY_BYTES, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    qix_jw_kint(&w, "time", qix_unix_ms());
    qix_jw_kint(&w, "server_id", l->srv->id);
    qix_jw_kstr(&w, "client_id", std::to_string(l->client_id).c_str());
    qix_jw_kint(&w, "ping_s", p->ping_s);
    keys_members(&w, p);
    if (dev) {
        std::string cert = tb_platform_device_cert(p, dev->number, dev->sign_pub, dev->dh_pub);
        qix_jw_kb64(&w, "cert", cert.data(), cert.size());
    }
    // A peer that names no sl_serial counts as 0. With list_serial 3, a peer at 2 gets the list
    // and a peer at 3 does not.
    if (serial < p->list_serial && !p->list_blob.empty())
        qix_jw_kb64(&w, "server_list", p->list_blob.data(), p->list_blob.size());
    // A device keeps the account session it was enrolled or logged in with (its account
    // certificate), as a client keeps its own.
    int64_t account = tbp_login_account(p, l, doc, data, node ? "account_cert" : "cert");
    // A negative result leaves the member out and 0 is sent as "0"; the link records an account
    // only for a positive one.
    if (account >= 0)
        qix_jw_kstr(&w, "account_id", std::to_string(account).c_str());
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    if (n < 0)
        return;
    buf.resize((size_t)n);
    // The link is marked only once the answer's body is complete, so a failure above leaves its
    // login state unchanged.
    l->logged_in = 1;
    l->number = dev ? dev->number : 0;
    l->account = account > 0 ? (uint64_t)account : 0;
    p->stats.logins++;
    tbp_send(l, "login", id, "ok", nullptr, nullptr, buf);
}

// ---- enrolment ----------------------------------------------------------------------------

// Checks the request; null with the refusal's message code, or the device's number.
static const char *check_enrol(tb_platform *p, tbp_link *l, const qix_json_doc *doc, int data,
                               tbp_device *d)
{
    uint8_t chain[QIX_CERT_BYTES], sig_v[64], sig_d[64];
    char serial[QIX_ENROLL_SERIAL_MAX + 1];
    int n = qix_json_get_b64(doc, data, "model_chain", chain, sizeof chain);
    qix_cert issuer, model;
    if (n < 1 || qix_cert_chain_parse(&p->root_pk, 1, chain, (size_t)n, &issuer, &model,
                                      qix_unix_ms() / 1000) < 0 ||
        model.role != TB_ROLE_MODEL)
        return "bad_chain";
    if (qix_json_get_str(doc, data, "serial", serial, sizeof serial) < 1 ||
        qix_json_get_b64(doc, data, "sign_pub", d->sign_pub, 32) != 32 ||
        qix_json_get_b64(doc, data, "sig_v", sig_v, 64) != 64 ||
        qix_json_get_b64(doc, data, "sig_d", sig_d, 64) != 64)
        return "bad_sig";
    // The statement: handshake hash, serial with its length, the model's key, the signing key.
    std::string stmt((const char *)tb_sig_hash(l->peer), QIX_SIG_HASH);
    // The length byte shows where the serial ends: "AB" goes in as 2, 'A', 'B'. Both sides must
    // build these bytes identically or neither signature verifies.
    stmt.push_back((char)strlen(serial));
    stmt += serial;
    stmt.append((const char *)model.pub2, 32);
    stmt.append((const char *)d->sign_pub, 32);
    size_t label = strlen(QIX_ENROLL_LABEL);
    // Both signatures cover the same statement: sig_v shows possession of the model's key, sig_d
    // of the signing key being enrolled. The handshake hash at the front ties them to this
    // connection, so they do not verify on another one.
    if (qix_verify2(sig_v, model.pub1, QIX_ENROLL_LABEL, label, stmt.data(), stmt.size()) < 0 ||
        qix_verify2(sig_d, d->sign_pub, QIX_ENROLL_LABEL, label, stmt.data(), stmt.size()) < 0)
        return "bad_sig";
    d->serial = serial;
    // The DH key comes from the link, not from the message, so a device can enrol only the key it
    // connected with.
    memcpy(d->dh_pub, l->key, 32);
    // The store is keyed by number, so finding a serial takes a scan. The same serial under
    // another key is a conflict; devices stored without a serial never match, as an empty one was
    // refused above.
    for (const auto &kv : p->devices) {
        if (kv.second.serial != d->serial)
            continue;
        if (memcmp(kv.second.dh_pub, l->key, 32) != 0)
            return "conflict";
        d->number = kv.first; // the same device again keeps its number
    }
    return nullptr;
}

static void on_enroll(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    // A configured refusal comes before any check of the request, so even a valid one gets this
    // answer.
    if (!p->refuse_error.empty()) {
        tbp_send(l, "enroll", id, "error", p->refuse_error.c_str(),
                 p->refuse_message.empty() ? nullptr : p->refuse_message.c_str(), "{}");
        return;
    }
    tbp_device d;
    const char *refusal = check_enrol(p, l, doc, data, &d);
    if (refusal) {
        // Only a conflict has its own error code: "bad_chain" goes out as error "forbidden" with
        // message "bad_chain".
        tbp_send(l, "enroll", id, "error", strcmp(refusal, "conflict") == 0 ? "conflict" : "forbidden",
                 refusal, "{}");
        return;
    }
    // Still 0 when check_enrol found no earlier enrolment of this serial.
    if (!d.number)
        d.number = tbp_new_number(p);
    // Saved before the answer goes out, so a device is not told a number the store failed to keep.
    if (tbp_device_save(p, d) < 0) {
        tbp_send(l, "enroll", id, "error", "internal_error", nullptr, "{}");
        return;
    }
    std::string body = tbp_enrol_body(p, d);
    p->stats.enrols++;
    tbp_send(l, "enroll", id, "ok", nullptr, nullptr, body);
}

// The certificate is signed anew on each call, so a device that enrols again gets its old number
// with a new validity period. The result is empty if the body cannot be written.
std::string tbp_enrol_body(const tb_platform *p, const tbp_device &d)
{
    std::string cert = tb_platform_device_cert(p, d.number, d.sign_pub, d.dh_pub);
    std::string body(4096, '\0');
    qix_jw w;
    qix_jw_init(&w, body.data(), body.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "number", std::to_string(d.number).c_str());
    qix_jw_kb64(&w, "cert", cert.data(), cert.size());
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    body.resize(n > 0 ? (size_t)n : 0);
    return body;
}

void tbp_on_json(tbp_link *l, const std::string &text)
{
    std::vector<qix_json_tok> toks(MSG_TOKENS);
    qix_json_doc doc;
    // Text that does not parse, or whose top level is not an object, is dropped without an answer;
    // so is a message without a type or a "data" object.
    if (qix_json_parse(&doc, text.data(), text.size(), toks.data(), MSG_TOKENS) < 0 ||
        doc.toks[0].type != QIX_JSON_OBJ)
        return;
    char type[32], id[32];
    int data = qix_json_get(&doc, 0, "data");
    if (qix_json_get_str(&doc, 0, "type", type, sizeof type) < 0 || data < 0 ||
        doc.toks[data].type != QIX_JSON_OBJ)
        return;
    int has_id = qix_json_get_str(&doc, 0, "id", id, sizeof id) >= 0;
    // These handlers also see messages without an id, so they must run before the id test below.
    // The first to return nonzero has taken the message and ends the dispatch.
    if (tbp_call_msg(l, type, &doc, data, has_id ? id : nullptr) ||
        tbp_mapping_msg(l, type, &doc, data, has_id ? id : nullptr) ||
        tbp_bind_msg(l, type, &doc, data, has_id ? id : nullptr))
        return;
    if (!has_id)
        return; // only messages with an id are answered
    // tbp_on_request gets what is neither a login nor an enrolment; a type it does not take is
    // answered "ok" with empty data.
    if (strcmp(type, "login") == 0)
        on_login(l, &doc, data, id);
    else if (strcmp(type, "enroll") == 0)
        on_enroll(l, &doc, data, id);
    else if (tbp_on_request(l, &doc, data, type, id))
        return;
    else
        tbp_send(l, type, id, "ok", nullptr, nullptr, "{}");
}
