// Introducing the node to the platform once a channel is ready: enrolment of a device without a
// number, then the login, whose reply gives the platform's time, the ids, the keep-alive
// period, the ticket, the day keys, certificates and maybe a newer server list.
//
// "login" carries an id but no request slot: its reply is known by its type. "enroll" is an
// ordinary request.
#include "node/core/node.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/sig.h"
#include "crypto/cert.h"
#include "platform/hostinfo.h"
#include "platform/log.h"

// Sizes of the stack buffers that the login and enrolment bodies are written into. A new member in
// either body has to fit in here with the rest.
constexpr size_t LOGIN_BODY_BYTES = 4096;
constexpr size_t ENROLL_BODY_BYTES = 3072;
// Bounds only the list of hardware names in the log line. Names cut off there are still sent in
// full in the body.
constexpr size_t HW_NAMES_MAX = 135;
constexpr int32_t ENROLL_RETRY_MIN_MS = 10000;
// A measured round trip outside 1 to 9999 ms is not used to correct the clock; take_clock then
// takes the platform's time as it stands.
constexpr int64_t RTT_MAX_MS = 9999;
// 1073741824, so an accepted id fits the uint32_t it is cast to.
constexpr int64_t SERVER_ID_MAX = 1 << 30;
constexpr int64_t PING_S_MIN = 5, PING_S_MAX = 3600;
constexpr int64_t DAY_MS = 86400000;
constexpr int64_t DAY_S = 86400;
// Limit of a decoded server list in the login reply. A list pushed on its own gets half of this,
// 65536 bytes.
constexpr size_t LIST_BLOB_MAX = 131072;

// ---- sending ------------------------------------------------------------------------------

static void write_host(qix_jw *w)
{
    // Adds a "host" member to the object the caller has open, so it must run before that object is
    // ended. Both nested levels are closed again here.
    qix_host_info h;
    qix_host_info_get(&h);
    qix_jw_key(w, "host");
    qix_jw_obj(w);
    qix_jw_kstr(w, "os", h.os);
    qix_jw_kstr(w, "arch", h.arch);
    qix_jw_kstr(w, "hostname", h.hostname);
    qix_jw_kstr(w, "machine_id", h.machine_id);
    qix_jw_key(w, "macs");
    qix_jw_arr(w);
    // Bounded by the array as well as by the reported count, so a larger mac_count cannot read
    // past macs.
    for (int i = 0; i < h.mac_count && i < QIX_HOST_MACS; i++)
        qix_jw_str(w, h.macs[i]);
    qix_jw_end(w);
    qix_jw_end(w);
}

// Builds the login body for one of three roles and sends it. No callback is registered:
// node_msg_login takes the answer when it arrives. A body that cannot be finished or sent is only
// logged here, and the link is left as it is.
void node_login_send(qix_node *node)
{
    const qix_node_cfg *c = &node->cfg;
    char body[LOGIN_BODY_BYTES];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "role", c->node_role ? "node" : c->hosted ? "hosted" : "client");
    if (c->node_role) {
        // The number travels as decimal text. The largest 64-bit value has 20 digits, so 24 bytes
        // hold it with its terminator.
        char number[24];
        snprintf(number, sizeof number, "%" PRIu64, c->number);
        qix_jw_kstr(&w, "number", number);
        if (node->dev_cert_len)
            qix_jw_kb64(&w, "cert", node->dev_cert, node->dev_cert_len);
        if (node->acct_cert_len)
            qix_jw_kb64(&w, "account_cert", node->acct_cert, node->acct_cert_len);
        if (c->model)
            qix_jw_kstr(&w, "model", c->model);
        if (c->firmware)
            qix_jw_kstr(&w, "fw", c->firmware);
    } else if (node->acct_cert_len) {
        // A client or hosted login puts its account certificate under "cert", the name a node uses
        // for its device certificate. take_cert makes the same distinction by role when the reply
        // brings a "cert".
        qix_jw_kb64(&w, "cert", node->acct_cert, node->acct_cert_len);
    }
    if (c->app_name) {
        qix_jw_key(&w, "app");
        qix_jw_obj(&w);
        qix_jw_kstr(&w, "name", c->app_name);
        qix_jw_kstr(&w, "ver", c->app_version ? c->app_version : "");
        qix_jw_end(&w);
    }
    // A saved serial that is not zero goes before the one in node->serial.
    qix_jw_kint(&w, "sl_serial", node->saved_serial ? node->saved_serial : node->serial);
    if (!c->no_host_report)
        write_host(&w);
    qix_jw_end(&w);
    // Taken before the send, so that take_clock's round trip covers the sending too. Moving it
    // after the send would make the measured trip too short.
    node->login_sent_ms = qix_mono_ms();
    if (qix_jw_finish(&w) < 0 || qix_node_send(node, "login", 1, body) < 0)
        QIX_LOGW("login: send failed");
}

static void enroll_reply(qix_node *node, const qix_json_doc *doc, int ok, void *arg);

// The statement both keys sign: the channel's handshake hash, the serial with its length, the
// material's key and the node's signing key.
static size_t enroll_statement(const qix_node *node, const uint8_t *hash, uint8_t *out)
{
    const qix_enroll_material *m = node->cfg.enroll;
    size_t sl = strlen(m->serial);
    uint8_t *p = out;
    // The caller has already checked that the serial is at most QIX_ENROLL_SERIAL_MAX long, and
    // out must hold the hash, one length byte, the serial and 64 bytes of keys. A serial of 12
    // characters gives QIX_SIG_HASH + 77 bytes. The order and the length byte are part of what is
    // signed, so changing either changes both signatures.
    memcpy(p, hash, QIX_SIG_HASH);
    p += QIX_SIG_HASH;
    *p++ = (uint8_t)sl;
    memcpy(p, m->serial, sl);
    p += sl;
    memcpy(p, m->key, 32);
    p += 32;
    memcpy(p, node->id.sign_pk, 32);
    p += 32;
    return (size_t)(p - out);
}

// Proves possession of two keys, the model material's and the node's own, by signing the same
// statement with each, then sends the proof as a request that enroll_reply answers. It needs a
// live channel, for the statement begins with that channel's handshake hash; signatures made on
// one link therefore do not fit another.
void node_enroll_send(qix_node *node)
{
    const qix_enroll_material *m = node->cfg.enroll;
    // strnlen stops at the end of the field, so a serial that fills it without a terminator is
    // measured without reading on.
    size_t sl = strnlen(m->serial, sizeof m->serial);
    const uint8_t *hash = node->sig && node->chan.hash ? node->chan.hash(node->sig) : nullptr;
    if (sl < 1 || sl > QIX_ENROLL_SERIAL_MAX) {
        QIX_LOGE("enrol: no serial number (serial / serial_file)");
        return;
    }
    // Without a link, or with a channel that offers no hash, there is nothing to bind the
    // signatures to, and the enrolment is left out without a log line.
    if (!hash || m->chain_len > sizeof m->chain)
        return;
    // Room for the longest serial the check above lets through: hash, length byte, serial and two
    // keys of 32 bytes.
    uint8_t stmt[QIX_SIG_HASH + 1 + QIX_ENROLL_SERIAL_MAX + 64];
    size_t len = enroll_statement(node, hash, stmt);
    uint8_t sig_v[64], sig_d[64];
    size_t label = strlen(QIX_ENROLL_LABEL);
    qix_sign2(sig_v, m->sign_sk, QIX_ENROLL_LABEL, label, stmt, len);
    qix_sign2(sig_d, node->id.sign_sk, QIX_ENROLL_LABEL, label, stmt, len);

    char body[ENROLL_BODY_BYTES], names[HW_NAMES_MAX + 1] = "";
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kb64(&w, "model_chain", m->chain, m->chain_len);
    qix_jw_kstr(&w, "serial", m->serial);
    qix_jw_key(&w, "hw");
    qix_jw_arr(&w);
    for (int i = 0; i < m->hw_count && i < QIX_ENROLL_HW_MAX; i++) {
        // The name field may be full with no terminator. The copy has one byte more, and the
        // precision in the format keeps the read inside the field.
        char name[sizeof m->hw[i].name + 1];
        snprintf(name, sizeof name, "%.*s", (int)sizeof m->hw[i].name, m->hw[i].name);
        qix_jw_obj(&w);
        qix_jw_kstr(&w, "k", name);
        qix_jw_kb64(&w, "h", m->hw[i].hash, sizeof m->hw[i].hash);
        qix_jw_end(&w);
        // Appends at the current end. names always stays terminated, so at is at most HW_NAMES_MAX
        // and at least one byte is left for snprintf, which cuts what does not fit.
        size_t at = strlen(names);
        snprintf(names + at, sizeof names - at, "%s%s", at ? ", " : "", name);
    }
    qix_jw_end(&w);
    qix_jw_kb64(&w, "sign_pub", node->id.sign_pk, 32);
    qix_jw_kb64(&w, "sig_v", sig_v, sizeof sig_v);
    qix_jw_kb64(&w, "sig_d", sig_d, sizeof sig_d);
    if (node->cfg.model)
        qix_jw_kstr(&w, "model", node->cfg.model);
    if (node->cfg.firmware)
        qix_jw_kstr(&w, "fw", node->cfg.firmware);
    qix_jw_end(&w);
    QIX_LOGI("enrol: serial %s with the model credential, hardware items: %s", m->serial,
             names[0] ? names : "none");
    if (qix_jw_finish(&w) < 0 || qix_node_request(node, "enroll", body, enroll_reply, nullptr) < 0) {
        QIX_LOGW("enrol: send failed");
        return;
    }
    // A retry after a refusal keeps the refused state, with its error and message, until an
    // enrolment succeeds. Only a node that was not refused shows as busy.
    if (node->enroll_state != QIX_ENROLL_REFUSED)
        node->enroll_state = QIX_ENROLL_BUSY;
}

// ---- enrolment reply ----------------------------------------------------------------------

static const struct {
    // The codes are compared with the reply's "message", not with its "error", and the texts go
    // only to the log.
    const char *code, *text;
} k_refusals[] = {
    {"bad_chain", "the model credential is not one QIX's vendors signed"},
    {"bad_sig", "the enrolment's signatures are wrong"},
    {"unregistered", "the model is not registered on the platform (the vendor registers it)"},
    {"unbound", "this model credential was never given to the platform (the vendor binds it)"},
    {"revoked", "the model is disabled or this model credential revoked"},
    {"expired", "the model's registration has ended"},
    {"whitelist", "this serial number is not on the model's whitelist"},
    {"quota", "the model has all the devices it may have"},
    {"rate", "the model has had all its enrolments this hour"},
    {"clone", "a device with this serial number is online with other keys"},
    {"conflict", "this serial number belongs to another device (its owner releases it)"},
    {"wait", "the old identity was online moments ago"},
    {"disabled", "this device's number is disabled on the platform"},
};

static const char *refusal_text(const char *error, const char *message)
{
    // The exact reason is tried first, then the broader error class, then a fallback, so the
    // result is never null. It points to constant text that the caller must not free.
    for (const auto &r : k_refusals)
        if (strcmp(r.code, message) == 0)
            return r.text;
    if (strcmp(error, "rate_limited") == 0)
        return "over the model's quota or rate, or the old identity was online moments ago";
    if (strcmp(error, "conflict") == 0)
        return "this serial number belongs to another device (the owner releases it)";
    if (strcmp(error, "forbidden") == 0)
        return "revoked credential, serial not on the whitelist, or the old identity is online";
    return "no reason given";
}

// The number as decimal digits only; 0 for anything else.
static uint64_t decimal(const char *text)
{
    // Empty text gives 0, as malformed text does. A caller for whom 0 is a valid value has to tell
    // the two apart itself, as get_id does.
    if (!*text)
        return 0;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        // Checked before each step so that v * 10 + digit cannot wrap. The largest v let through
        // is 1844674407370955160, which with a digit 9 becomes 18446744073709551609, still below
        // UINT64_MAX.
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10)
            return 0;
        v = v * 10 + (uint64_t)(*p - '0');
    }
    return v;
}

// Reads and checks both members before it changes the node, so a return of -1 leaves the node as
// it was, and enroll_reply then handles the reply as a refusal.
static int take_enrolment(qix_node *node, const qix_json_doc *doc)
{
    int data = qix_json_get(doc, 0, "data");
    char number[24] = {};
    uint8_t cert[QIX_CERT_BYTES];
    if (data < 0 || qix_json_get_str(doc, data, "number", number, sizeof number) < 1)
        return -1;
    int clen = qix_json_get_b64(doc, data, "cert", cert, sizeof cert);
    uint64_t n = decimal(number);
    if (clen < 1 || n == 0)
        return -1;
    node->enroll_state = QIX_ENROLL_DONE;
    node->enroll_err[0] = node->enroll_msg[0] = '\0';
    node->enroll_ms = qix_unix_ms();
    memcpy(node->dev_cert, cert, (size_t)clen);
    node->dev_cert_len = (uint64_t)clen;
    // Number, role and certificate must be in place before the callback and the login below:
    // node_login_send reads the role from cfg and would otherwise introduce the device as a
    // client.
    node->cfg.number = n;
    node->cfg.node_role = 1;
    // The buffer was zeroed, so the offsets 3 and 6 give empty text for a short number.
    // "123456789" is logged as 123 456 789.
    QIX_LOGI("enrol: number %.3s %.3s %.3s", number, number + 3, number + 6);
    if (node->cbs.on_enrolled)
        node->cbs.on_enrolled(node, n, node->cbs_arg);
    // The login follows on the same link; enrolment does not need a new connection.
    node_login_send(node);
    return 0;
}

// Ends the enrolment request. A null document changes nothing here. An ok reply without a usable
// number and certificate falls through to the refusal path, where a missing error text becomes "no
// reply".
static void enroll_reply(qix_node *node, const qix_json_doc *doc, int ok, void *arg)
{
    (void)arg;
    if (!doc || (ok && take_enrolment(node, doc) == 0))
        return;
    char error[32], message[24];
    node_member_cut(doc, 0, "error", error, sizeof error);
    if (!error[0])
        snprintf(error, sizeof error, "no reply");
    node_member_cut(doc, 0, "message", message, sizeof message);
    QIX_LOGW("enrol: refused (%s%s%s): %s", error, message[0] ? ", " : "", message,
             refusal_text(error, message));
    // The retry waits at least as long as the engine is told.
    if (node->backoff_ms < ENROLL_RETRY_MIN_MS)
        node->backoff_ms = ENROLL_RETRY_MIN_MS;
    node->retry_floor_ms = node->backoff_ms;
    node->enroll_state = QIX_ENROLL_REFUSED;
    // These copies take the size of the node's fields, so the local buffers must be at least as
    // large as enroll_err and enroll_msg. Enlarging a field means enlarging its buffer above.
    memcpy(node->enroll_err, error, sizeof node->enroll_err);
    memcpy(node->enroll_msg, message, sizeof node->enroll_msg);
    node->enroll_ms = qix_unix_ms();
    // The wait is passed in whole seconds, at least 10 after the minimum above. State and error
    // are already stored, so the callback sees the finished refusal, and the link is dropped only
    // afterwards.
    if (node->cbs.on_enroll_failed)
        node->cbs.on_enroll_failed(node, error, message, node->backoff_ms / 1000, node->cbs_arg);
    node_link_drop(node, "enrolment refused", 1, 1);
}

// ---- login reply --------------------------------------------------------------------------

// A chain of the roots that certifies this node's key at the platform's time; 0, or -1.
static int cert_check(const qix_node *node, const uint8_t *buf, size_t len, qix_cert *subject)
{
    qix_cert issuer;
    // Validity is judged by the platform's time, not the machine's own clock. In a login reply
    // take_clock must therefore have run first, or a device with a wrong clock could refuse a good
    // certificate.
    int64_t now_s = qix_node_time(node) / 1000;
    if (qix_cert_chain_parse(node->cfg.root, (size_t)node->cfg.root_count, buf, len, &issuer,
                             subject, now_s) < 0)
        return -1;
    // A valid chain is not enough: the certificate must be for this node's own dh_pk. One issued
    // for another key is refused.
    return memcmp(subject->pub2, node->id.dh_pk, 32) == 0 ? 0 : -1;
}

static int64_t days_left(const qix_node *node, const qix_cert *c)
{
    // Whole days, with the fraction dropped: 216000 s left, which is two and a half days, gives 2.
    return ((int64_t)c->not_after - qix_node_time(node) / 1000) / DAY_S;
}

static void take_account_cert(qix_node *node, const uint8_t *buf, size_t len)
{
    qix_cert c;
    // Also reached through take_cert, in which case the chain is checked a second time. A failed
    // check or another role leaves the stored certificate untouched.
    if (cert_check(node, buf, len, &c) < 0 || c.role != QIX_ROLE_ACCOUNT) {
        QIX_LOGW("login: received account certificate does not verify, ignored");
        return;
    }
    // Both callers decode at most QIX_CERT_BYTES, which bounds len. The hook runs after the copy,
    // so it finds the new certificate in the node.
    memcpy(node->acct_cert, buf, len);
    node->acct_cert_len = len;
    QIX_LOGI("login: account certificate renewed (expires in %" PRId64 " days)",
             days_left(node, &c));
    if (node->acct_cert_hook.fn)
        node->acct_cert_hook.fn(node, node->acct_cert_hook.arg);
}

static void take_cert(qix_node *node, const uint8_t *buf, size_t len)
{
    qix_cert c;
    if (cert_check(node, buf, len, &c) < 0) {
        QIX_LOGW("login: received certificate does not verify, ignored");
        return;
    }
    // The role decides which kind is accepted under "cert": a device certificate for a node, an
    // account certificate for the others. Any other pairing is logged and dropped, so the stored
    // certificate stays.
    if (node->cfg.node_role && c.role == QIX_ROLE_DEVICE) {
        memcpy(node->dev_cert, buf, len);
        node->dev_cert_len = len;
        QIX_LOGI("login: certificate issued (expires in %" PRId64 " days)", days_left(node, &c));
        if (node->cert_hook.fn)
            node->cert_hook.fn(node, node->cert_hook.arg);
    } else if (!node->cfg.node_role && c.role == QIX_ROLE_ACCOUNT) {
        take_account_cert(node, buf, len);
    } else {
        QIX_LOGW("login: certificate of the wrong type, ignored");
    }
}

static void take_clock(qix_node *node, const qix_json_doc *doc, int data)
{
    int64_t t;
    // The upper limit of half the int64_t range leaves room for adding the half trip without
    // overflow.
    if (qix_json_get_int(doc, data, "time", 0, INT64_MAX / 2, &t) < 0)
        return;
    int64_t rtt = qix_mono_ms() - node->login_sent_ms;
    // The platform read its clock about half a round trip before the reply arrived. With a time of
    // 1000000, a trip of 80 ms and a local clock at 999000, the offset is 1000000 + 40 - 999000 =
    // 1040. It is negative when the local clock is ahead.
    int64_t half = rtt >= 1 && rtt <= RTT_MAX_MS ? rtt >> 1 : 0;
    node->clock_offset = t + half - qix_unix_ms();
}

// An id as decimal text (or a plain number); 0 with the value, -1 when absent or malformed.
static int get_id(const qix_json_doc *doc, int obj, const char *key, uint64_t *out)
{
    char text[64];
    int64_t v;
    if (qix_json_get_int(doc, obj, key, 0, INT64_MAX, &v) == 0) {
        *out = (uint64_t)v;
        return 0;
    }
    if (qix_json_get_str(doc, obj, key, text, sizeof text) < 0)
        return -1;
    uint64_t n = decimal(text);
    // decimal gives 0 both for zero and for bad text, so only the exact text "0" counts as zero.
    // "00" and "12x" are malformed.
    if (n == 0 && strcmp(text, "0") != 0)
        return -1;
    *out = n;
    return 0;
}

// Only an explicit account id of 0 ends the account: a reply that leaves the member out says
// nothing about it.
static void take_account(qix_node *node, const qix_json_doc *doc, int data)
{
    uint64_t account;
    if (get_id(doc, data, "account_id", &account) < 0)
        return;
    node->account_id = account;
    // Nothing has to be ended when the account is still there or no certificate is held. This also
    // keeps the hook from running again at later logins that report 0.
    if (account != 0 || !node->acct_cert_len)
        return;
    QIX_LOGW("login: account session expired or revoked, log in again");
    // Wiped and its length cleared before the hook runs, so a login sent from there no longer
    // carries the old certificate.
    qix_wipe(node->acct_cert, sizeof node->acct_cert);
    node->acct_cert_len = 0;
    if (node->account_lost.fn)
        node->account_lost.fn(node, node->account_lost.arg);
}

// Members of the reply that carry binary data; each is optional.
static void take_blobs(qix_node *node, const qix_json_doc *doc, int data)
{
    // One heap buffer serves all three members in turn, so each must be dealt with before the next
    // is decoded over it. If the allocation fails, these members are skipped and the login still
    // completes.
    auto *buf = static_cast<uint8_t *>(malloc(LIST_BLOB_MAX));
    if (!buf)
        return;
    int n = qix_json_get_b64(doc, data, "cert", buf, QIX_CERT_BYTES);
    // A "cert" that is present but cannot be decoded is passed on with length 0 and so leaves a
    // warning in the log. An absent one passes silently.
    if (qix_json_get(doc, data, "cert") >= 0)
        take_cert(node, buf, n > 0 ? (size_t)n : 0);
    n = qix_json_get_b64(doc, data, "account_cert", buf, QIX_CERT_BYTES);
    if (n > 0)
        take_account_cert(node, buf, (size_t)n);
    n = qix_json_get_b64(doc, data, "server_list", buf, LIST_BLOB_MAX);
    if (n > 0)
        node_server_list_update(node, buf, (size_t)n, nullptr);
    free(buf);
}

static void login_rejected(qix_node *node, const qix_json_doc *doc)
{
    char error[32];
    node_member_cut(doc, 0, "error", error, sizeof error);
    QIX_LOGW("login: rejected (%s)", error);
    // The failure is recorded against cur_server before the link is dropped, while that index
    // still names the server that rejected the login.
    node_server_failed(node, node->cur_server, 3);
    node_link_drop(node, "login rejected", 0, 1);
}

void node_msg_login(qix_node *node, const qix_json_doc *doc, int data)
{
    // Takes the login's answer in a fixed order: clock, ids, keys and probe servers, certificates,
    // and only then the online state and the work that depends on it. A reply on a link that is
    // already logged in is ignored, so it cannot start that work twice.
    if (!node->sig || node->logged_in)
        return; // not an answer to this link's login
    if (!qix_json_eq(doc, qix_json_get(doc, 0, "status"), "ok")) {
        login_rejected(node, doc);
        return;
    }
    int64_t v;
    // First, because the certificate checks further down use the corrected time.
    take_clock(node, doc, data);
    if (qix_json_get_int(doc, data, "server_id", 0, SERVER_ID_MAX, &v) == 0)
        node->server_id = (uint32_t)v;
    uint64_t id;
    if (get_id(doc, data, "client_id", &id) == 0)
        node->client_id = id;
    // Before take_blobs: an account id of 0 wipes the stored account certificate, and in the other
    // order it would wipe one that this same reply brought.
    take_account(node, doc, data);
    if (qix_json_get_int(doc, data, "ping_s", PING_S_MIN, PING_S_MAX, &v) == 0)
        node->ping_s = (int32_t)v;
    node_apply_keys(node, doc, data);
    int probe = qix_json_get(doc, data, "probe");
    // Whether the servers changed does not matter here, since node_nat_login is called at the end
    // in either case.
    if (probe >= 0)
        node_apply_probe(node, doc, probe);
    take_blobs(node, doc, data);

    node->logins++;
    node->logged_in = 1;
    node->round_ms = 0;
    node->last_login_ms = qix_unix_ms();
    node->offline_since = 0;
    node->next_round_ms = 0;
    // The deadline no longer applies once the login has succeeded. The pointer is cleared so that
    // nothing cancels the spent timer later.
    qix_timer_cancel(node->loop, node->deadline_t);
    node->deadline_t = nullptr;
    node->backoff_ms = 0;
    // The current server may have no entry, hence the test. A successful login clears the failures
    // counted against it.
    if (server_entry *e = node_cur_entry(node))
        e->failures = 0;
    QIX_LOGI("login: online at server %u (clock offset %" PRId64 " ms)", node->server_id,
             node->clock_offset);
    node_keepalive_start(node);
    node_call_ends_send(node);
    node_idle_start(node);
    node_nat_login(node);
}

// ---- keys, probe servers and the platform's own messages ----------------------------------

void node_parse_daykeys(const qix_json_doc *doc, int arr, qix_day_key keys[2])
{
    // Day 0 marks an empty slot. An entry that is malformed or of the wrong key length leaves its
    // slot empty, and since slots follow the positions in the array, keys[0] can be empty while
    // keys[1] is filled.
    memset(keys, 0, 2 * sizeof(qix_day_key));
    for (int i = 0; i < 2 && arr >= 0; i++) {
        int t = qix_json_item(doc, arr, i);
        if (t < 0)
            break;
        int64_t day;
        uint8_t key[33];
        if (qix_json_get_int(doc, t, "day", 0, INT32_MAX, &day) < 0 ||
            qix_json_get_b64(doc, t, "key", key, sizeof key) != 32)
            continue;
        keys[i].day = day;
        memcpy(keys[i].key, key, 32);
    }
}

const qix_day_key *node_day_key(const qix_node *node, const qix_day_key keys[2])
{
    // Days since the Unix epoch by the platform's clock: 1700000000000 ms gives 19675. A day
    // change therefore falls at midnight UTC.
    int64_t today = qix_node_time(node) / DAY_MS;
    for (int i = 0; i < 2; i++)
        if (keys[i].day != 0 && keys[i].day == today)
            return &keys[i];
    // With no key for today the first slot is used, whatever its day, and null is returned if that
    // slot is empty. The result points into keys, so parsing new keys into the same array changes
    // what it refers to.
    return keys[0].day != 0 ? &keys[0] : nullptr;
}

int node_apply_probe(qix_node *node, const qix_json_doc *doc, int arr)
{
    // Zeroed, so that unused slots compare equal in the memcmp below and the whole array can be
    // compared at once.
    sockaddr_in got[QIX_PROBE_SERVERS] = {};
    int n = 0;
    if (doc->toks[arr].type == QIX_JSON_ARR) {
        // i walks the items and n counts those accepted, so skipped items leave no gaps. An IPv6
        // address followed by two IPv4 ones fills got[0] and got[1], with n = 2.
        for (int i = 0; n < QIX_PROBE_SERVERS; i++) {
            int t = qix_json_item(doc, arr, i);
            if (t < 0)
                break;
            char text[QIX_ADDR_TEXT];
            sockaddr_storage ss;
            if (qix_json_str(doc, t, text, sizeof text) < 0 || qix_addr_parse(text, &ss) < 0 ||
                ss.ss_family != AF_INET)
                continue;
            memcpy(&got[n++], &ss, sizeof got[0]);
        }
    }
    // The comparison goes by position, so the same servers in another order count as a change. A
    // value that is not an array gives an empty list and clears the stored one.
    int changed = n != node->probe_count || memcmp(got, node->probe, sizeof got) != 0;
    memcpy(node->probe, got, sizeof got);
    node->probe_count = n;
    return changed;
}

void node_apply_keys(qix_node *node, const qix_json_doc *doc, int data)
{
    uint8_t ticket[QIX_TICKET_BYTES + 1];
    // Each member is optional, and an absent one keeps what the node has. The ticket is replaced
    // only when it decodes to exactly QIX_TICKET_BYTES.
    if (qix_json_get_b64(doc, data, "ticket", ticket, sizeof ticket) == (int)QIX_TICKET_BYTES)
        memcpy(node->ticket, ticket, QIX_TICKET_BYTES);
    int t = qix_json_get(doc, data, "probe_keys");
    if (t >= 0)
        node_parse_daykeys(doc, t, node->probe_keys);
    t = qix_json_get(doc, data, "relay_keys");
    // A key member that is present replaces both slots, even if none of its entries is usable.
    if (t >= 0)
        node_parse_daykeys(doc, t, node->relay_keys);
}

// New probe servers while logged in measure the NAT again.
static void probe_changed(qix_node *node)
{
    if (node->logged_in && node->fd4 >= 0 && !node->nat.probe)
        node_nat_refresh(node);
}

void node_msg_server_list(qix_node *node, const qix_json_doc *doc, int data)
{
    auto *buf = static_cast<uint8_t *>(malloc(LIST_BLOB_MAX / 2));
    if (!buf)
        return;
    int n = qix_json_get_b64(doc, data, "blob", buf, LIST_BLOB_MAX / 2);
    if (n > 0)
        node_server_list_update(node, buf, (size_t)n, nullptr);
    free(buf);
}

void node_msg_probe(qix_node *node, const qix_json_doc *doc, int data)
{
    int arr = qix_json_get(doc, data, "probe");
    // The list is stored in any case, but only a real change leads to a new measurement.
    if (arr >= 0 && node_apply_probe(node, doc, arr))
        probe_changed(node);
}

void node_msg_replaced(qix_node *node, const qix_json_doc *doc, int data)
{
    (void)doc;
    (void)data;
    // Only records the fact; the link is not dropped here.
    node->replaced = 1;
}

// New keys, a new ticket or new probe servers. New servers measure again; otherwise a node that
// is still unmeasured (it logged in without a usable probe key) measures now that it can.
void node_msg_keys(qix_node *node, const qix_json_doc *doc, int data)
{
    node_apply_keys(node, doc, data);
    int arr = qix_json_get(doc, data, "probe");
    if (arr >= 0 && node_apply_probe(node, doc, arr))
        probe_changed(node);
    else
        node_nat_measure_missing(node);
}

void node_msg_redirect(qix_node *node, const qix_json_doc *doc, int data)
{
    int64_t id;
    // A malformed id, or one that is not in the server list, leaves the node on its present link.
    if (qix_json_get_int(doc, data, "server_id", 0, SERVER_ID_MAX, &id) < 0)
        return;
    int idx = -1;
    for (int i = 0; i < node->server_count && idx < 0; i++)
        if (node->servers[i].id == (uint32_t)id)
            idx = i;
    if (idx < 0)
        return;
    QIX_LOGI("redirect to server %" PRId64, id);
    // The new server and the one-second wait are set before the drop, so they are already in place
    // when the old link ends.
    node->cur_server = idx;
    node->backoff_ms = 1000;
    // What waited on the old link cannot be answered on the new one; the engine is not told.
    node_link_drop(node, "redirected", 0, 0);
}
