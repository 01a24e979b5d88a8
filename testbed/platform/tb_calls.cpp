// The stand-in platform's call routing: a caller's "call" becomes the callee's "incoming" (a
// call to a number that no device enrolled with is refused with "not_found", to a device that
// is not connected with "offline"), the callee's answer becomes "call_accepted" (or
// "call_rejected"), the third message of a pairing is passed on as "handshake", and an end
// reported by one side reaches the other as "call_ended". "grant_get" is answered with the
// device's certificate chain and an account grant for the asking key. Punching rounds and
// relays are coordinated in tb_punch.cpp.
#include "tb_platform_internal.h"

#include <cstdio>
#include <cstring>

#include "crypto/cert.h"
#include "mint.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/sys.h"

// In seconds. A grant made at second 10000 is valid from 9940 to 13600, as tb_platform_grant
// starts it 60 seconds early.
constexpr uint32_t GRANT_S = 3600;

// Returns the first logged-in link with the number, or null when the device is not connected. The
// link is looked up afresh at each use, so callers need not keep a pointer that could outlive the
// connection.
tbp_link *tbp_device_link(tb_platform *p, uint64_t number)
{
    for (tbp_link *l : p->links)
        if (l->logged_in && l->number == number)
            return l;
    return nullptr;
}

tbp_link *tbp_client_link(tb_platform *p, uint64_t client_id)
{
    for (tbp_link *l : p->links)
        if (l->logged_in && l->client_id == client_id)
            return l;
    return nullptr;
}

// The result points into p->calls and must not be used after the call is erased.
tbp_call *tbp_call_find(tb_platform *p, const std::string &id)
{
    auto it = p->calls.find(id);
    return it == p->calls.end() ? nullptr : &it->second;
}

// The callee is found by device number but the caller by client id, because a caller may have no
// number. Null means that side is not connected at the moment.
tbp_link *tbp_call_side(tb_platform *p, const tbp_call *c, int callee)
{
    return callee ? tbp_device_link(p, c->callee) : tbp_client_link(p, c->caller_client);
}

// The member of data as raw JSON text, or empty.
std::string tbp_member(const qix_json_doc *doc, int obj, const char *key)
{
    int t = qix_json_get(doc, obj, key);
    if (t < 0)
        return "";
    const qix_json_tok &tok = doc->toks[t];
    size_t start = tok.start, end = tok.end;
    // For "nat":"x" the token covers only x; widening it by one on each side brings the quotes
    // along, so the result can be pasted into another body as valid JSON.
    if (tok.type == QIX_JSON_STR) { // the quotes are outside the token
        start--;
        end++;
    }
    return std::string(doc->text + start, end - start);
}

// A missing member and one that cannot be read both become an empty string, so callers cannot tell
// them from an empty value.
static std::string str_member(const qix_json_doc *doc, int obj, const char *key)
{
    char buf[2048];
    return qix_json_get_str(doc, obj, key, buf, sizeof buf) < 0 ? "" : buf;
}

static std::string quoted(const std::string &s) { return "\"" + s + "\""; }

static void on_call(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    std::string call_id = str_member(doc, data, "call_id");
    uint64_t callee = strtoull(str_member(doc, data, "callee").c_str(), nullptr, 10);
    tbp_link *to = tbp_device_link(p, callee);
    // A call id already in use is refused, because p->calls[call_id] below would otherwise hand
    // back the running call and overwrite its sides.
    if (call_id.empty() || tbp_call_find(p, call_id)) {
        tbp_send(l, "call", id, "error", "bad_request", nullptr, "{}");
        return;
    }
    if (!to) { // a number no device ever enrolled with, or a device that is not connected
        if (!p->devices.count(callee))
            tbp_send(l, "call", id, "error", "not_found", "device", "{}");
        else
            tbp_send(l, "call", id, "error", "offline", nullptr, "{}");
        return;
    }
    // The entry is created only after all refusals, so a refused call leaves nothing behind and
    // its id can be used again.
    tbp_call &c = p->calls[call_id];
    c.id = call_id;
    c.callee = callee;
    c.caller_client = l->client_id;
    c.caller_number = l->number;
    // Index 0 holds the caller's values and index 1 the callee's, which on_answer fills in. They
    // are kept as raw JSON.
    c.nat[0] = tbp_member(doc, data, "nat");
    c.cand[0] = tbp_member(doc, data, "cand");
    // The callee's answer carries this id as reply_to, and on_answer finds the call by it. With
    // next_req at 4 the id is "p5".
    c.incoming_id = "p" + std::to_string(++p->next_req);
    tbp_send(l, "call", id, "ok", nullptr, nullptr, "{}");
    std::string body = "{\"call_id\":" + quoted(call_id) + ",\"caller\":{\"kind\":\"node\",\"id\":" +
                       quoted(std::to_string(l->number ? l->number : l->client_id)) + "}";
    // Copied unread as raw JSON, and left out when absent, so the callee sees only what the caller
    // sent.
    for (const char *k : {"auth", "hs", "grant", "cpace"}) {
        std::string m = tbp_member(doc, data, k);
        if (!m.empty())
            body += ",\"" + std::string(k) + "\":" + m;
    }
    // The relay text is appended straight after a finished member, so when it is not empty it has
    // to begin with its own comma.
    body += tbp_relay_members(p, &c) + "}";
    tbp_send_req(to, "incoming", c.incoming_id.c_str(), body);
}

// The callee's answer to "incoming".
static void on_answer(tbp_link *l, const qix_json_doc *doc, int data, const char *reply_to)
{
    tb_platform *p = l->srv->p;
    tbp_call *c = nullptr;
    // The number is matched as well as the id, so a device can answer only calls that were made to
    // it.
    for (auto &kv : p->calls)
        if (kv.second.incoming_id == reply_to && kv.second.callee == l->number)
            c = &kv.second;
    // A repeated answer to an accepted call is dropped here; otherwise it would send call_accepted
    // again and start another punching round.
    if (!c || c->accepted)
        return;
    tbp_link *caller = tbp_call_side(p, c, 0);
    // The status and error are members of the message itself (object 0), while nat, cand, hs and
    // cpace are inside data.
    int ok = qix_json_eq(doc, qix_json_get(doc, 0, "status"), "ok");
    if (!ok) {
        std::string err = str_member(doc, 0, "error");
        p->stats.rejected++;
        if (caller)
            tbp_send(caller, "call_rejected", nullptr, nullptr, nullptr, nullptr,
                     "{\"call_id\":" + quoted(c->id) + ",\"error\":" + quoted(err) + "}");
        p->calls.erase(c->id);
        return;
    }
    // Marked even when the caller has gone. In that case the function stops before the accepted
    // count and the punching, which need both sides.
    c->accepted = 1;
    c->nat[1] = tbp_member(doc, data, "nat");
    c->cand[1] = tbp_member(doc, data, "cand");
    if (!caller)
        return;
    std::string body = "{\"call_id\":" + quoted(c->id);
    for (const char *k : {"hs", "cpace"}) {
        std::string m = tbp_member(doc, data, k);
        if (!m.empty())
            body += ",\"" + std::string(k) + "\":" + m;
    }
    // Noted before tbp_relay_members is called, so that the test below can tell whether c->ws
    // became set during that call. Only then does the callee need a relay_switch; if it was set
    // earlier, "incoming" already reflected it.
    int had_ws = c->ws;
    std::string relay = tbp_relay_members(p, c);
    body += relay + "}";
    tbp_send(caller, "call_accepted", nullptr, nullptr, nullptr, nullptr, body);
    if (c->ws && !had_ws) // the callee cannot use UDP: it got the UDP relay with "incoming"
        tbp_send(l, "relay_switch", nullptr, nullptr, nullptr, nullptr, "{\"call_id\":" + quoted(c->id) + relay + "}");
    p->stats.accepted++;
    // The first round starts only after call_accepted has been sent, so the caller has the
    // callee's answer before punching begins.
    tbp_punch_round(p, c, 0);
}

// A message about a call from one of its sides, passed on to the other as it is.
static void pass_on(tbp_link *l, const char *type, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    tbp_call *c = tbp_call_find(p, str_member(doc, data, "call_id"));
    if (!c)
        return;
    // The client id settles the case of a node that calls its own number: its number equals the
    // callee's, yet it is the caller. Negating the result gives the side to send to, so a message
    // from the callee (1) asks for side 0, the caller.
    int from_callee = l->number == c->callee && l->client_id != c->caller_client;
    if (tbp_link *to = tbp_call_side(p, c, !from_callee))
        tbp_send(to, type, nullptr, nullptr, nullptr, nullptr, tbp_member(doc, 0, "data"));
}

static void on_call_end(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    std::string id = str_member(doc, data, "call_id");
    tbp_call *c = tbp_call_find(p, id);
    // When both sides report the end, the second report finds no call and changes nothing;
    // tbp_call_msg still answers it with "ok" if it has an id.
    if (!c)
        return;
    std::string reason = str_member(doc, data, "reason");
    int from_callee = l->number == c->callee && l->client_id != c->caller_client;
    // One line for each ended call, such as "c1 caller busy", where the second word is the side
    // that reported the end.
    p->ends.push_back(id + " " + (from_callee ? "callee " : "caller ") + reason);
    if (tbp_link *to = tbp_call_side(p, c, !from_callee))
        tbp_send(to, "call_ended", nullptr, nullptr, nullptr, nullptr,
                 "{\"call_id\":" + quoted(id) + ",\"reason\":" + quoted(reason) + "}");
    // This needs the call's data, so it comes before the erase, after which c is dangling.
    tbp_relay_forget(p, c);
    p->calls.erase(id);
}

std::string tb_platform_grant(const tb_platform *p, uint64_t device, const uint8_t grantee[32],
                              uint64_t account, uint8_t kind,
                              const std::vector<std::pair<std::string, uint16_t>> &targets)
{
    // These entries only point at the strings in targets, so targets must stay unchanged until the
    // grant has been minted.
    std::vector<qix_mint_target> t;
    for (const auto &x : targets)
        t.push_back({x.first.c_str(), x.second});
    qix_mint_grant_opts g = {};
    g.kind = kind;
    g.device = device;
    memcpy(g.grantee, grantee, 32);
    g.subject = account;
    uint32_t now = (uint32_t)(qix_unix_ms() / 1000);
    // Starting a minute in the past lets a checker whose clock is slightly behind accept a fresh
    // grant.
    g.not_before = now - 60;
    g.not_after = now + GRANT_S;
    g.targets = t.data();
    g.target_count = t.size();
    uint8_t out[1024];
    int n = qix_mint_grant(out, sizeof out, &g, p->issuer_sk);
    // A failed mint gives an empty string, which no successful grant can be confused with as long
    // as callers test for it.
    return n < 0 ? "" : std::string((const char *)out, (size_t)n);
}

static void on_grant_get(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    uint64_t callee = strtoull(str_member(doc, data, "callee").c_str(), nullptr, 10);
    auto it = p->devices.find(callee);
    // The account the test chose, else the device's owner when the asking node is logged in to it.
    auto owner = p->owners.find(callee);
    // A set grant_account wins whoever asks. Without it, when account 7 owns the device, a link
    // logged in to 7 gets 7, while a link of account 8 or of none gets 0 and is refused below.
    uint64_t account = p->grant_account          ? p->grant_account
                       : owner != p->owners.end() && l->account && owner->second == l->account ? l->account
                                                                                               : 0;
    if (it == p->devices.end() || !account) {
        tbp_send(l, "grant_get", id, "error", "unavailable", nullptr, "{}");
        return;
    }
    std::string cert = tb_platform_device_cert(p, callee, it->second.sign_pub, it->second.dh_pub);
    // The targets decide the kind: none gives an account grant, and one or more give a hosted
    // grant that carries them.
    uint8_t kind = p->grant_targets.empty() ? QIX_GRANT_ACCOUNT : QIX_GRANT_HOSTED;
    std::string grant = tb_platform_grant(p, callee, l->key, account, kind, p->grant_targets);
    std::string body(4096, '\0');
    qix_jw w;
    qix_jw_init(&w, body.data(), body.size());
    qix_jw_obj(&w);
    qix_jw_kb64(&w, "cert", cert.data(), cert.size());
    qix_jw_kb64(&w, "grant", grant.data(), grant.size());
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    body.resize(n > 0 ? (size_t)n : 0);
    tbp_send(l, "grant_get", id, "ok", nullptr, nullptr, body);
}

// Returns 0 before login, leaving the message to the caller. Types that match nothing here,
// including "call" or "grant_get" without an id, go on to tbp_punch_msg, whose result is returned.
int tbp_call_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id)
{
    if (!l->logged_in)
        return 0;
    if (strcmp(type, "call") == 0 && id) {
        on_call(l, doc, data, id);
    } else if (strcmp(type, "incoming") == 0 && !id) {
        // "incoming" without an id is the callee's reply to our request of that type. The buffer
        // has room for "p" and the 20 digits of the largest 64-bit counter.
        char reply_to[32];
        if (qix_json_get_str(doc, 0, "reply_to", reply_to, sizeof reply_to) >= 0)
            on_answer(l, doc, data, reply_to);
    } else if (strcmp(type, "handshake") == 0) {
        pass_on(l, type, doc, data);
    } else if (strcmp(type, "call_end") == 0) {
        on_call_end(l, doc, data);
        if (id)
            tbp_send(l, type, id, "ok", nullptr, nullptr, "{}");
    } else if (strcmp(type, "grant_get") == 0 && id) {
        on_grant_get(l, doc, data, id);
    } else {
        return tbp_punch_msg(l, type, doc, data, id);
    }
    return 1;
}

// Setting 0 brings back the rule that only the owner's account gets a grant.
void tb_platform_set_grant_account(tb_platform *p, uint64_t account) { p->grant_account = account; }

// The list is copied and replaces the former one; an empty list switches on_grant_get back to
// account grants.
void tb_platform_set_grant_targets(tb_platform *p, const std::vector<std::pair<std::string, uint16_t>> &targets)
{
    p->grant_targets = targets;
}

std::vector<std::string> tb_platform_call_ends(const tb_platform *p) { return p->ends; }
