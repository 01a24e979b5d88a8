// The stand-in platform's punching rounds: after a call is accepted, and at each "punch_request"
// of the caller, both sides get "punch_start" with the same round, id, key and strategy and each
// the other's candidates. The strategy follows from the two NAT reports: candidates only when
// both map independently of the destination, a fresh socket measured against a probe server
// when the hard side allocates in sequence, many sockets against a spray when it allocates at
// random, and none when both sides are hard. "punch_info" is passed on, "punch_result" kept.
#include "tb_platform_internal.h"

#include <cstdio>
#include <cstring>

#include "platform/json.h"
#include "platform/sys.h"

// Runs the rounds in which the two sides of a call try for a direct path. tbp_punch_msg takes the
// nodes' messages; tbp_punch_round asks the sides for new reports, answered stores them, and
// send_round goes out once no request is outstanding. It picks the strategy from the stored
// reports and sends each side its own body, or the same skip notice to both. The state lives in
// the call: asked holds the pending request ids, nat and cand the latest reports, round the
// counter. Side 0 is the caller and side 1 the callee throughout.
constexpr int NAT_TOKENS = 512;
// Added to the current time for start_at, so that both messages can arrive before the sides begin.
constexpr int64_t START_LEAD_MS = 150;
constexpr int HARD_SOCKETS = 256;

namespace {

// What is read out of one side's report. Members that were not reported stay empty or 0, and an
// empty map counts as not hard.
struct nat_view {
    std::string map, alloc, filter, pub_ip;
    int64_t delta = 0;
    int ncand = 0;
    bool hard() const { return map == "ADM" || map == "APDM"; }
};

nat_view read_nat(const std::string &nat, const std::string &cand)
{
    nat_view v;
    std::vector<qix_json_tok> toks(NAT_TOKENS);
    qix_json_doc doc;
    char buf[64];
    if (!nat.empty() && qix_json_parse(&doc, nat.data(), nat.size(), toks.data(), NAT_TOKENS) == 0) {
        if (qix_json_get_str(&doc, 0, "map", buf, sizeof buf) >= 0)
            v.map = buf;
        if (qix_json_get_str(&doc, 0, "alloc", buf, sizeof buf) >= 0)
            v.alloc = buf;
        if (qix_json_get_str(&doc, 0, "filter", buf, sizeof buf) >= 0)
            v.filter = buf;
        if (qix_json_get_str(&doc, 0, "pub_ip", buf, sizeof buf) >= 0)
            v.pub_ip = buf;
        qix_json_get_int(&doc, 0, "delta", -64, 64, &v.delta);
    }
    // The token array can be used again here, since everything wanted from the first document has
    // been copied into v. Candidates that are not a JSON array leave ncand at 0.
    if (!cand.empty() && qix_json_parse(&doc, cand.data(), cand.size(), toks.data(), NAT_TOKENS) == 0 &&
        doc.toks[0].type == QIX_JSON_ARR)
        v.ncand = doc.toks[0].count;
    return v;
}

std::string q(const std::string &s) { return "\"" + s + "\""; }

} // namespace

// Names the strategy and the hard side, or returns an empty string when both sides are hard. For
// example, side 0 with map "APDM", alloc "SEQUENTIAL" and delta 2 against a side that is not hard
// gives "S2B" and hard_side 0; with delta 0 it gives "S3", as there is no step to predict from.
std::string tb_punch_strategy(const std::string &nat0, const std::string &nat1, int *hard_side)
{
    nat_view a = read_nat(nat0, ""), b = read_nat(nat1, "");
    *hard_side = -1;
    if (!a.hard() && !b.hard())
        return "S1";
    if (a.hard() && b.hard())
        return "";
    *hard_side = a.hard() ? 0 : 1;
    const nat_view &h = a.hard() ? a : b;
    return h.alloc == "SEQUENTIAL" && h.delta != 0 ? "S2B" : "S3";
}

// Builds the message for one side: its own report supplies delta, the other side's supplies the
// candidates, address and peer_delta. A hard_side of -1 matches neither side, so under "S1" both
// are told "easy".
static std::string start_body(const tb_platform *p, const tbp_call &c, int side, const std::string &strategy,
                              int hard_side, const uint8_t id[8], const uint8_t key[32])
{
    nat_view self = read_nat(c.nat[side], c.cand[side]);
    nat_view peer = read_nat(c.nat[!side], c.cand[!side]);
    // The peer's candidates are copied in as raw JSON, so the buffer grows with their length; 4096
    // bytes are left for the other members.
    std::string body(4096 + c.cand[!side].size(), '\0');
    qix_jw w;
    qix_jw_init(&w, body.data(), body.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "call_id", c.id.c_str());
    qix_jw_kint(&w, "round", c.round);
    qix_jw_kb64(&w, "punch_id", id, 8);
    qix_jw_kb64(&w, "punch_key", key, 32);
    qix_jw_kstr(&w, "strategy", strategy.c_str());
    qix_jw_kstr(&w, "side", hard_side == side ? "hard" : "easy");
    qix_jw_key(&w, "peer");
    qix_jw_obj(&w);
    qix_jw_key(&w, "cand");
    // An empty string would leave the "cand" key without a value, hence the empty array. The
    // conditional yields a temporary, which the reference keeps alive to the end of the function.
    const std::string &cand = c.cand[!side].empty() ? std::string("[]") : c.cand[!side];
    qix_jw_raw(&w, cand.data(), cand.size());
    if (!peer.pub_ip.empty())
        qix_jw_kstr(&w, "pub_ip", peer.pub_ip.c_str());
    qix_jw_end(&w);
    qix_jw_key(&w, "range");
    qix_jw_arr(&w);
    qix_jw_int(&w, 1024);
    qix_jw_int(&w, 65535);
    qix_jw_end(&w);
    if (strategy == "S3" && hard_side == side)
        qix_jw_kint(&w, "n_sockets", HARD_SOCKETS);
    qix_jw_kint(&w, "delta", self.delta);
    qix_jw_kint(&w, "peer_delta", peer.delta);
    if (p->punch_timeout_ms)
        qix_jw_kint(&w, "timeout_ms", p->punch_timeout_ms);
    qix_jw_kint(&w, "start_at", qix_unix_ms() + START_LEAD_MS);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    // Cuts the buffer down to what was written; a writer that failed gives an empty body.
    body.resize(n > 0 ? (size_t)n : 0);
    return body;
}

static void send_both(tb_platform *p, tbp_call *c, const std::string &caller, const std::string &callee)
{
    if (tbp_link *l = tbp_call_side(p, c, 0))
        tbp_send(l, "punch_start", nullptr, nullptr, nullptr, nullptr, caller);
    if (tbp_link *l = tbp_call_side(p, c, 1))
        tbp_send(l, "punch_start", nullptr, nullptr, nullptr, nullptr, callee);
}

static void send_round(tb_platform *p, tbp_call *c);

// A round starts with fresh candidates: a side whose last report is not from this round's
// request is asked for them with "punch_request" first.
void tbp_punch_round(tb_platform *p, tbp_call *c, int fresh_caller)
{
    if (p->no_punch || c->ws) // a call on the WebSocket relay never takes a path again
        return;
    // With fresh_caller the caller's report has just come in with its own request, so the loop
    // starts at 1 and asks the callee alone.
    for (int side = fresh_caller ? 1 : 0; side < 2; side++) {
        tbp_link *l = tbp_call_side(p, c, side);
        if (!l)
            continue;
        // The counter belongs to the platform, so ids differ between calls too: after "q6" comes
        // "q7". Overwriting the old id makes a late answer to an earlier request match nothing.
        c->asked[side] = "q" + std::to_string(++p->next_req);
        tbp_send_req(l, "punch_request", c->asked[side].c_str(), "{\"call_id\":" + q(c->id) + "}");
    }
    // Reached with nothing pending when neither side could be asked; otherwise answered starts the
    // round after the last reply.
    if (c->asked[0].empty() && c->asked[1].empty())
        send_round(p, c);
}

// A side's answer to "punch_request".
static void answered(tb_platform *p, tbp_link *l, const qix_json_doc *doc, int data, const char *reply_to)
{
    for (auto &kv : p->calls) {
        tbp_call &c = kv.second;
        for (int side = 0; side < 2; side++) {
            // The id must match and the reply must come over the link of the side that was asked.
            if (c.asked[side] != reply_to || tbp_call_side(p, &c, side) != l)
                continue;
            c.asked[side].clear();
            std::string nat = tbp_member(doc, data, "nat"), cand = tbp_member(doc, data, "cand");
            // A member left out of the reply keeps the side's earlier report.
            if (!nat.empty())
                c.nat[side] = nat;
            if (!cand.empty())
                c.cand[side] = cand;
            if (c.asked[0].empty() && c.asked[1].empty())
                send_round(p, &c);
            return;
        }
    }
}

static void send_round(tb_platform *p, tbp_call *c)
{
    // Skipped rounds are numbered and counted as well, so the skip notice carries its own round
    // number.
    c->round++;
    p->stats.rounds++;
    std::string head = "{\"call_id\":" + q(c->id) + ",\"round\":" + std::to_string(c->round);
    if (read_nat(c->nat[0], c->cand[0]).ncand == 0 || read_nat(c->nat[1], c->cand[1]).ncand == 0) {
        std::string b = head + ",\"skip\":\"no_candidates\"}";
        send_both(p, c, b, b);
        return;
    }
    int hard_side;
    std::string strategy = tb_punch_strategy(c->nat[0], c->nat[1], &hard_side);
    if (strategy.empty()) {
        std::string b = head + ",\"skip\":\"no_strategy\"}";
        send_both(p, c, b, b);
        return;
    }
    c->strategy = strategy;
    // Drawn once per round and put into both bodies, since the two sides must share them.
    uint8_t id[8], key[32];
    qix_random(id, sizeof id);
    qix_random(key, sizeof key);
    send_both(p, c, start_body(p, *c, 0, strategy, hard_side, id, key),
              start_body(p, *c, 1, strategy, hard_side, id, key));
}

static std::string str_of(const qix_json_doc *doc, int obj, const char *key)
{
    char buf[64];
    return qix_json_get_str(doc, obj, key, buf, sizeof buf) < 0 ? "" : buf;
}

int tbp_punch_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    // Without an id this is a node's reply to the platform's request; with one it is a request by
    // the node itself, handled further down.
    if (strcmp(type, "punch_request") == 0 && !id) {
        char reply_to[32];
        if (qix_json_get_str(doc, 0, "reply_to", reply_to, sizeof reply_to) >= 0)
            answered(p, l, doc, data, reply_to);
        return 1;
    }
    tbp_call *c = tbp_call_find(p, str_of(doc, data, "call_id"));
    if (!c)
        return 0;
    // The number alone does not settle it when a client calls its own number, so the caller's
    // client id is ruled out too.
    int from_callee = l->number == c->callee && l->client_id != c->caller_client;
    // The negated flag is the index of the other side: a message from the callee (1) goes to side
    // 0.
    if (strcmp(type, "punch_info") == 0) {
        if (tbp_link *to = tbp_call_side(p, c, !from_callee))
            tbp_send(to, type, nullptr, nullptr, nullptr, nullptr, tbp_member(doc, 0, "data"));
    } else if (strcmp(type, "punch_result") == 0) {
        int ok = 0;
        qix_json_bool(doc, qix_json_get(doc, data, "ok"), &ok);
        int64_t round = 0;
        qix_json_get_int(doc, data, "round", 0, 1000, &round);
        p->results.push_back({c->id, (int)round, from_callee, ok, c->strategy});
    } else if (strcmp(type, "punch_request") == 0 && !from_callee) {
        // The caller's new reports must be stored before tbp_punch_round, which will not ask the
        // caller again.
        std::string nat = tbp_member(doc, data, "nat"), cand = tbp_member(doc, data, "cand");
        if (!nat.empty())
            c->nat[0] = nat;
        if (!cand.empty())
            c->cand[0] = cand;
        if (id)
            tbp_send(l, type, id, "ok", nullptr, nullptr, "{}");
        tbp_punch_round(p, c, 1);
    } else {
        return tbp_relay_msg(l, type, doc, data, id, c, from_callee);
    }
    return 1;
}

std::vector<tb_platform_punch> tb_platform_punches(const tb_platform *p) { return p->results; }

void tb_platform_set_punch(tb_platform *p, int on, int timeout_ms)
{
    p->no_punch = !on;
    p->punch_timeout_ms = timeout_ms;
}
