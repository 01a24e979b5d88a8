// The stand-in platform's answers to the requests that applications relay through their node:
// a signed request is checked against the handshake hash of the link it came on, account logins
// get an account id and a certificate, and tests may make a type fail or answer it themselves.
#include "tb_platform_internal.h"

#include <cstring>

#include "crypto/crypto.h"
#include "platform/json.h"

namespace {

// Settles each relayed request by a fixed order of precedence and tells the caller, by 1 or 0,
// whether a reply has gone out. Both entry points first record the request, then apply a refusal
// or an answer set by a test. The second also checks the signature between those two and goes on
// to account handling, the built-in login reply and the plain "verified" reply. The tables live in
// tb_platform and last until changed, while the account and signing key belong to the link.
constexpr char SIGN_LABEL[] = "qix-client-key-v1";
constexpr size_t REPLY_BYTES = 4096;

const char *const k_logins[] = {"account_login", "account_register", "password_reset_finish",
                                "hosted_login", "auth_finish"};

bool is_login(const char *type)
{
    for (const char *t : k_logins)
        if (strcmp(t, type) == 0)
            return true;
    return false;
}

// 1 unsigned, 0 signed and good, -1 signed and bad.
int check_signature(tbp_link *l, const qix_json_doc *doc, int data)
{
    int pub_tok = qix_json_get(doc, data, "sign_pub"), sig_tok = qix_json_get(doc, data, "key_sig");
    // Only a request with neither field counts as unsigned; one that has just one of them goes on
    // to the checks below.
    if (pub_tok < 0 && sig_tok < 0)
        return 1;
    uint8_t pub[32], sig[64];
    // The lengths must match exactly, and the order matters: the verify runs only once both
    // buffers are full. The label goes in without its terminating zero, 17 bytes. The signed
    // message is this link's 64-byte handshake hash, so a signature made for a link with another
    // hash fails.
    if (qix_json_b64(doc, pub_tok, pub, sizeof pub) != 32 ||
        qix_json_b64(doc, sig_tok, sig, sizeof sig) != 64 ||
        qix_verify2(sig, pub, SIGN_LABEL, sizeof SIGN_LABEL - 1, tb_sig_hash(l->peer), 64) != 0)
        return -1;
    // The node's signing key, which a device it enrols later on this link proves with.
    memcpy(l->sign_pub, pub, 32);
    // Reached only after a good signature, so a bad or unsigned request leaves an earlier key in
    // place.
    l->has_sign_pub = 1;
    return 0;
}

// Each call uses up a fresh account id, so a second login on the same link gets a new id and
// certificate and replaces l->account.
std::string login_reply(tbp_link *l)
{
    tb_platform *p = l->srv->p;
    uint64_t account = p->next_account++;
    l->account = account;
    std::string cert = tb_platform_account_cert(p, account, l->key);
    char buf[REPLY_BYTES];
    qix_jw w;
    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_obj(&w);
    // The id goes out as a JSON string, so a reader that keeps numbers as doubles cannot round it.
    qix_jw_kstr(&w, "account_id", std::to_string(account).c_str());
    qix_jw_kb64(&w, "cert", cert.data(), cert.size());
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    return n < 0 ? "{}" : std::string(buf, (size_t)n);
}

} // namespace

int tbp_request_seen(tbp_link *l, const qix_json_doc *doc, int data, const char *type, const char *id)
{
    tb_platform *p = l->srv->p;
    const qix_json_tok &t = doc->toks[data];
    // Recorded before any refusal, so a test can also inspect requests that were turned down.
    p->last_requests[type] = std::string(doc->text + t.start, t.end - t.start);
    p->request_counts[type]++;
    auto refused = p->refuse_requests.find(type);
    if (refused != p->refuse_requests.end()) {
        tbp_send(l, type, id, "error", refused->second.c_str(), nullptr, "{}");
        return 1;
    }
    auto answer = p->request_answers.find(type);
    if (answer != p->request_answers.end()) {
        tbp_send(l, type, id, "ok", nullptr, nullptr, answer->second);
        return 1;
    }
    return 0;
}

int tbp_on_request(tbp_link *l, const qix_json_doc *doc, int data, const char *type, const char *id)
{
    tb_platform *p = l->srv->p;
    const qix_json_tok &t = doc->toks[data];
    p->last_requests[type] = std::string(doc->text + t.start, t.end - t.start);
    p->request_counts[type]++;
    auto refused = p->refuse_requests.find(type);
    if (refused != p->refuse_requests.end()) {
        tbp_send(l, type, id, "error", refused->second.c_str(), nullptr, "{}");
        return 1;
    }
    // Checked ahead of the answer table, so a badly signed request never gets a test's answer, and
    // a good one has its key stored even when a test answers it.
    int sig = check_signature(l, doc, data);
    if (sig < 0) {
        tbp_send(l, type, id, "error", "bad_signature", nullptr, "{}");
        return 1;
    }
    auto answer = p->request_answers.find(type);
    if (answer != p->request_answers.end()) {
        tbp_send(l, type, id, "ok", nullptr, nullptr, answer->second);
        return 1;
    }
    // With accounts on, this handler gets the first chance, ahead of the built-in login reply.
    if (p->accounts_on && tbp_account_request(l, type, doc, data, id))
        return 1;
    if (is_login(type)) {
        tbp_send(l, type, id, "ok", nullptr, nullptr, login_reply(l));
        return 1;
    }
    // No return here: the account is cleared, and the reply still depends on whether the request
    // was signed.
    if (!strcmp(type, "account_logout") || !strcmp(type, "account_delete"))
        l->account = 0;
    if (sig == 0) {
        tbp_send(l, type, id, "ok", nullptr, nullptr, "{\"verified\":true}");
        return 1;
    }
    // Unsigned and not handled above, so the caller has to reply.
    return 0;
}

void tb_platform_refuse_request(tb_platform *p, const std::string &type, const std::string &error)
{
    // An empty error lifts the refusal; otherwise it holds for every later request of this type.
    if (error.empty())
        p->refuse_requests.erase(type);
    else
        p->refuse_requests[type] = error;
}

void tb_platform_answer_request(tb_platform *p, const std::string &type, const std::string &data)
{
    // An empty string removes the answer, so a test that wants an empty reply must pass "{}".
    if (data.empty())
        p->request_answers.erase(type);
    else
        p->request_answers[type] = data;
}

std::string tb_platform_last_request(const tb_platform *p, const std::string &type)
{
    auto it = p->last_requests.find(type);
    return it == p->last_requests.end() ? "" : it->second;
}
