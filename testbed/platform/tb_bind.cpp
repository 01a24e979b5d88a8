// The stand-in platform's binding of a device to an account and enrolment by an account:
// "bind_begin" opens an operation with a challenge, "bind_commit" checks the device's proof with
// the signing key it enrolled with and makes the account its owner (telling the device with
// "bind_committed"), and "node_enroll" gives the asking node a number and a device certificate.
#include "tb_platform_internal.h"

#include <cstring>

#include "crypto/cert.h"
#include "crypto/crypto.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/sys.h"

namespace {

// In seconds, unlike the millisecond lifetime of an invitation: an operation opened at second 1000
// gets expires 1600, and a commit in second 1600 is already too late.
constexpr int64_t BIND_S = 600;

void refuse(tbp_link *l, const char *type, const char *id, const char *error)
{
    tbp_send(l, type, id, "error", error, nullptr, "{}");
}

// The buffer has one byte more than the computed length, and the resize cuts the string to what
// the encoder wrote. A zero byte left at the end would make the text a different key in p->binds
// from the one that bind_commit looks up.
std::string b64(const uint8_t *bytes, size_t len)
{
    std::string out(qix_b64url_len(len) + 1, '\0');
    out.resize(qix_b64url_encode(bytes, len, out.data()));
    return out;
}

void on_begin(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    char dev[24];
    // 0 stands for a missing, empty or unreadable number, so the one test of number below covers
    // them all.
    uint64_t number = qix_json_get_str(doc, data, "device_id", dev, sizeof dev) > 0 ? qix_number_parse(dev) : 0;
    if (!l->account) {
        refuse(l, "bind_begin", id, "no_account");
        return;
    }
    if (!number || !p->devices.count(number)) {
        refuse(l, "bind_begin", id, "unknown_device");
        return;
    }
    // An unowned device passes, and so does one that this account already owns, which lets an
    // owner bind again. The count comes first because operator[] would add an owners entry for a
    // device that has none.
    if (p->owners.count(number) && p->owners[number] != l->account) {
        refuse(l, "bind_begin", id, "conflict");
        return;
    }
    tbp_bind_op op;
    op.account = l->account;
    op.device = number;
    qix_random(op.op, sizeof op.op);
    qix_random(op.challenge, sizeof op.challenge);
    // Kept as an absolute time because it is part of the signed statement: the device must sign
    // the same value that on_commit puts into the message.
    op.expires = qix_unix_ms() / 1000 + BIND_S;
    std::string op_text = b64(op.op, sizeof op.op);
    // The base64url text is both the key here and the operation_id sent out, so the commit finds
    // the operation by the text exactly as it received it.
    p->binds[op_text] = op;
    std::string body(512, '\0');
    qix_jw w;
    qix_jw_init(&w, body.data(), body.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "operation_id", op_text.c_str());
    qix_jw_kb64(&w, "challenge", op.challenge, sizeof op.challenge);
    qix_jw_kstr(&w, "account_id", std::to_string(op.account).c_str());
    qix_jw_kint(&w, "expires", op.expires);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    // The writer filled a buffer of fixed size; the body is cut to the finished length, or to
    // nothing when the writer reports no length.
    body.resize(n > 0 ? (size_t)n : 0);
    tbp_send(l, "bind_begin", id, "ok", nullptr, nullptr, body);
}

void on_commit(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    char op_text[64];
    uint8_t proof[64];
    int64_t key_gen;
    // The proof must decode to exactly 64 bytes, and the range given for key_gen makes the later
    // cast to uint32_t lossless.
    if (qix_json_get_str(doc, data, "operation_id", op_text, sizeof op_text) < 1 ||
        qix_json_get_b64(doc, data, "proof", proof, sizeof proof) != 64 ||
        qix_json_get_int(doc, data, "key_gen", 0, UINT32_MAX, &key_gen) < 0) {
        refuse(l, "bind_commit", id, "bad_request");
        return;
    }
    auto it = p->binds.find(op_text);
    // An operation of another account gets the same answer as an unknown one. A link without an
    // account cannot match, since on_begin stores only operations with a non-zero account.
    if (it == p->binds.end() || it->second.account != l->account) {
        refuse(l, "bind_commit", id, "not_found");
        return;
    }
    // Copied because erasing ends the iterator's life. The operation is removed before the proof
    // is checked, so each one allows a single attempt: after "bad_proof" the client has to start
    // again with bind_begin and a new challenge.
    tbp_bind_op op = it->second;
    p->binds.erase(it);
    auto dev = p->devices.find(op.device);
    uint8_t stmt[QIX_BIND_PROOF_LEN];
    // Apart from key_gen, the values come from the stored operation and not from the request, so a
    // proof made for another account, device, challenge or expiry does not verify.
    qix_bind_proof_msg(stmt, op.device, (uint32_t)key_gen, op.account, op.op, op.challenge, (uint64_t)op.expires);
    // The order matters: dev is compared with end() before dev->second is read for the signing
    // key.
    if (qix_unix_ms() / 1000 >= op.expires || dev == p->devices.end() ||
        qix_verify2(proof, dev->second.sign_pub, QIX_BIND_LABEL, strlen(QIX_BIND_LABEL), stmt, sizeof stmt) < 0) {
        refuse(l, "bind_commit", id, "bad_proof");
        return;
    }
    // Set before the reply is built, because tbp_device_json finds the account's alias for the
    // device through p->owners.
    p->owners[op.device] = op.account;
    tbp_send(l, "bind_commit", id, "ok", nullptr, nullptr, tbp_device_json(p, op.device));
    // The device is told only while it is connected; the binding stands either way. The message
    // has no id, as it answers no request.
    if (tbp_link *d = tbp_device_link(p, op.device)) {
        std::string body(256, '\0');
        qix_jw w;
        qix_jw_init(&w, body.data(), body.size());
        qix_jw_obj(&w);
        qix_jw_kstr(&w, "account_id", std::to_string(op.account).c_str());
        qix_jw_kb64(&w, "operation_id", op.op, sizeof op.op);
        qix_jw_end(&w);
        int n = qix_jw_finish(&w);
        body.resize(n > 0 ? (size_t)n : 0);
        tbp_send(d, "bind_committed", nullptr, nullptr, nullptr, nullptr, body);
    }
}

void on_enroll(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    if (!l->account) {
        refuse(l, "node_enroll", id, "no_account");
        return;
    }
    // A link that already has a number belongs to a numbered node, which must not be given a
    // second one.
    if (l->number) {
        refuse(l, "node_enroll", id, "conflict");
        return;
    }
    char fw[64];
    if (qix_json_get_str(doc, data, "fw", fw, sizeof fw) < 1) {
        refuse(l, "node_enroll", id, "bad_request");
        return;
    }
    // The device's keys are the node's: its key exchange key from the link, its signing key from
    // the signed account login on this link (with which it proves a bind later).
    tbp_device d;
    d.number = tbp_new_number(p);
    d.serial = "account:" + std::to_string(l->account);
    memcpy(d.dh_pub, l->key, 32);
    if (l->has_sign_pub)
        memcpy(d.sign_pub, l->sign_pub, 32);
    char name[160];
    // The name goes to two places: the device record, as the fallback, and the account's own
    // aliases, which tbp_device_json prefers. The number has to be set by now, as it is the key in
    // aliases.
    if (qix_json_get_str(doc, data, "name", name, sizeof name) > 0) {
        d.alias = name;
        auto acct = p->accounts.find(l->account);
        if (acct != p->accounts.end())
            acct->second.aliases[d.number] = name;
    }
    // Ownership is recorded only after the device is saved, so a failed save leaves no owners
    // entry for the number.
    if (tbp_device_save(p, d) < 0) {
        refuse(l, "node_enroll", id, "internal_error");
        return;
    }
    p->owners[d.number] = l->account;
    std::string body = tbp_enrol_body(p, d);
    tbp_send(l, "node_enroll", id, "ok", nullptr, nullptr, body);
}

} // namespace

std::string tbp_device_json(const tb_platform *p, uint64_t number)
{
    std::string body(512, '\0');
    qix_jw w;
    qix_jw_init(&w, body.data(), body.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "device_id", std::to_string(number).c_str());
    // The owner's name for it, else the name it was enrolled with.
    std::string alias;
    auto owner = p->owners.find(number);
    // A device without an owner yields accounts.end() as well, so the single test below covers
    // both a missing owner and a missing account.
    auto acct = owner == p->owners.end() ? p->accounts.end() : p->accounts.find(owner->second);
    auto dev = p->devices.find(number);
    if (acct != p->accounts.end() && acct->second.aliases.count(number))
        alias = acct->second.aliases.at(number);
    else if (dev != p->devices.end())
        alias = dev->second.alias;
    qix_jw_kstr(&w, "alias", alias.c_str());
    qix_jw_kstr(&w, "model", "qix");
    qix_jw_kstr(&w, "role", "owner");
    bool online = false;
    // A link counts only once it is logged in; one that merely carries the number does not make
    // the device online.
    for (const tbp_link *l : p->links)
        online = online || (l->logged_in && l->number == number);
    qix_jw_kbool(&w, "online", online);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    body.resize(n > 0 ? (size_t)n : 0);
    return body;
}

// Returns 1 when the message was dealt with here and 0 when it was not, which includes a message
// without an id, since each of these types needs one for its reply.
int tbp_bind_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id)
{
    if (!id)
        return 0;
    bool ours = !strcmp(type, "bind_begin") || !strcmp(type, "bind_commit") || !strcmp(type, "node_enroll");
    // Asked only for the three types of this module, and before any handler runs: when it reports
    // the request as seen, the handler is skipped, so a repeat does not open a second operation or
    // enrol a second number.
    if (ours && tbp_request_seen(l, doc, data, type, id))
        return 1;
    if (!strcmp(type, "bind_begin"))
        on_begin(l, doc, data, id);
    else if (!strcmp(type, "bind_commit"))
        on_commit(l, doc, data, id);
    else if (!strcmp(type, "node_enroll"))
        on_enroll(l, doc, data, id);
    else
        return 0;
    return 1;
}
