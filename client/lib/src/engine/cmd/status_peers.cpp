// The peers of the status JSON: one object per peer of the table, with its forwards and the
// resources it published. Names, labels, nicknames and reasons may come from a peer or the
// platform; they go through the one JSON writer. A peer's resources text is inserted as JSON
// only when it parses strictly.
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/cmd/cmd.h"
#include "engine/core/engine.h"
#include "engine/cmd/jmembers.h"
#include "engine/peers/peers.h"
#include "platform/json.h"
#include "qix/call.h"

namespace {

// Leaves out the terminator, as FWD_STATUS_MAX does; the buffers are declared one byte larger.
constexpr size_t PEER_STATUS_MAX = 400;
constexpr size_t FWD_STATUS_MAX = 120;
constexpr int RESOURCES_TOKENS_MAX = 2048;
// Indexed by the state number of a forward, so the order must follow the QIX_FWD_ values and
// QIX_FWD_FAILED must stay the last.
const char *const fwd_state_names[] = {"waiting", "up", "failed"};

// Folds an empty string into nullptr, so the writer gets one form for "not set".
const char *or_null(const char *s) { return s && *s ? s : nullptr; }

// A mode other than the two tested counts as "keep".
const char *connect_word(int mode)
{
    return mode == QIX_CONNECT_ON_DEMAND ? "on_demand" : mode == QIX_CONNECT_ONCE ? "once" : "keep";
}

// Returns nullptr for a kind other than L, D and R. Callers use that as the test for a built-in
// forward: with a word they build the address from the fields, without one they show st.text.
const char *kind_word(char kind)
{
    return kind == 'L' ? "local" : kind == 'D' ? "socks" : kind == 'R' ? "remote" : nullptr;
}

// A built-in forward as the commands write it: [BIND:]PORT[:HOST:HOSTPORT][/udp], no bind part
// for 127.0.0.1, "*" for every address, IPv6 addresses in brackets.
const char *spec_text(const qix_fwd_status &st, char *buf, size_t size)
{
    // A colon can only occur in an IPv6 address here, and without the brackets it would run into
    // the port.
    auto host = [](const char *h) { return strchr(h, ':') ? "[" : ""; };
    auto close = [](const char *h) { return strchr(h, ':') ? "]" : ""; };
    int n = 0;
    if (st.bind_host[0] && strcmp(st.bind_host, "127.0.0.1") != 0) {
        bool all = strcmp(st.bind_host, "0.0.0.0") == 0;
        n = snprintf(buf, size, "%s%s%s:", all ? "" : host(st.bind_host),
                     all ? "*" : st.bind_host, all ? "" : close(st.bind_host));
    }
    if (n >= 0 && (size_t)n < size)
        n += snprintf(buf + n, size - (size_t)n, "%d", (int)st.bind_port);
    // A socks forward has no fixed target, so its text ends after the port.
    if (st.kind != 'D' && n >= 0 && (size_t)n < size)
        n += snprintf(buf + n, size - (size_t)n, ":%s%s%s:%d", host(st.target_host),
                      st.target_host, close(st.target_host), (int)st.target_port);
    if (st.udp && n >= 0 && (size_t)n < size)
        snprintf(buf + n, size - (size_t)n, "/udp");
    return buf;
}

// Parses only for the verdict; the tokens and the document are dropped. The tokens live on the
// heap, sized for RESOURCES_TOKENS_MAX.
bool json_ok(const char *text)
{
    size_t n = strlen(text);
    std::vector<qix_json_tok> toks(RESOURCES_TOKENS_MAX);
    qix_json_doc doc;
    return qix_json_parse(&doc, text, n, toks.data(), (int)toks.size()) == 0;
}

// Writes one element of the "mappings" array. The caller has filled st for the same index, and
// writes the commas between elements.
void forward_json(qix_out *out, qix_peer *p, int index, const qix_fwd_status &st)
{
    char status[FWD_STATUS_MAX + 1];
    // Without info the forward is still listed, with an empty status text.
    if (!qix_peer_forward_info(p, index, nullptr, nullptr, nullptr, status, sizeof status))
        status[0] = 0;
    char kind = (char)st.kind;
    qix_jmembers m{out};
    m.open();
    m.unum("id", qix_peer_forward_id(p, index));
    if (const char *word = kind_word(kind)) {
        m.str("kind", word);
        m.str("proto", st.udp ? "udp" : "tcp");
        m.str("listen_host", st.bind_host);
        m.num("port", st.bind_port);
        // "port" is what was asked for, "listen_port" what is bound now, 0 while the forward is
        // not up. A forward asked for port 0 that got 49152 shows 0 and 49152.
        m.num("listen_port", st.state == QIX_FWD_UP ? st.port : 0);
        if (kind != 'D') {
            m.str("target_host", st.target_host);
            m.num("target_port", st.target_port);
        }
    } else {
        // kind is a single char with no terminator, hence the explicit length of 1.
        m.strn("kind", &kind, 1);
        m.str("spec", st.text);
    }
    m.boolean("saved", st.saved != 0);
    if (st.mapping_id)
        m.dec_or_null("platform_id", st.mapping_id);
    // A state past the last name would read beyond the array, so it is reported as "failed".
    m.str("state", st.state <= QIX_FWD_FAILED ? fwd_state_names[st.state] : "failed");
    m.str("status", status);
    m.num("conns", st.active);
    // Counts of zero are left out together with their reasons; a reader must take a missing member
    // as none.
    if (st.refused_targets) {
        m.unum("refused", st.refused_targets);
        m.str("refused_why", st.refused_text);
    }
    if (st.failed_targets) {
        m.unum("failed", st.failed_targets);
        m.str("failed_why", st.failed_text);
    }
    if (st.full_refused)
        m.unum("full_refused", st.full_refused);
    m.close();
}

void peer_json(qix_out *out, qix_peer *p)
{
    char status[PEER_STATUS_MAX + 1];
    qix_jmembers m{out};
    m.open();
    m.str("name", qix_peer_name(p));
    m.str("label", or_null(qix_peer_label(p)));
    m.str("nick", or_null(qix_peer_nick(p)));
    m.boolean("saved", qix_peer_tag(p) == QIX_PEER_TAG_SAVED);
    m.unum("peer_id", qix_peer_id(p));
    m.str("connect", connect_word(qix_peer_connect_mode(p)));
    m.str("source", qix_cmd_tag_name(qix_peer_tag(p)));
    m.str("status", qix_peer_status(p, status, sizeof status));
    // The two reasons are looked at only while a password is needed, so neither appears without
    // "need_password".
    if (qix_peer_needs_password(p)) {
        m.boolean("need_password", true);
        if (qix_peer_password_wrong(p))
            m.boolean("password_wrong", true);
        if (qix_peer_pairing_lost(p))
            m.boolean("pairing_lost", true);
    }
    if (qix_peer_needs_account(p))
        m.boolean("need_account", true);
    qix_call *call = qix_peer_call(p);
    m.str("path", call ? qix_call_path(call) : nullptr);
    // The array is written by hand to the same output after its key, because each forward opens an
    // object of its own.
    m.key("mappings");
    qix_out_printf(out, "[");
    bool first = true;
    for (int i = 0; i < qix_peer_nfwd(p); i++) {
        qix_fwd_status st;
        // An index can hold no forward. It is skipped without renumbering, so i still addresses
        // the right one in forward_json, and the comma depends on first instead of i: with index 0
        // empty, index 1 must not start with a comma.
        if (!qix_peer_forward_at(p, i) || qix_peer_forward_state(p, i, &st) < 0)
            continue;
        if (!first)
            qix_out_printf(out, ",");
        first = false;
        forward_json(out, p, i, st);
    }
    qix_out_printf(out, "]");
    const char *res = qix_peer_resources(p);
    // The text goes in unescaped, so a broken one would spoil the whole status document; it then
    // loses only this member.
    if (res && *res && json_ok(res))
        m.raw("resources", res, strlen(res));
    m.close();
}

} // namespace

// A tag that is neither saved nor platform reads as "temporary".
const char *qix_cmd_tag_name(uint32_t tag)
{
    return tag == QIX_PEER_TAG_SAVED ? "saved" : tag == QIX_PEER_TAG_PLATFORM ? "platform" : "temporary";
}

void qix_cmd_peers_json(qix_engine *e, qix_out *out)
{
    qix_out_printf(out, "[");
    bool first = true;
    // An engine without a peer table gives an empty array.
    for (qix_peer *p = e->peers ? qix_peers_first(e->peers) : nullptr; p; p = qix_peer_next(p)) {
        if (!first)
            qix_out_printf(out, ",");
        first = false;
        peer_json(out, p);
    }
    qix_out_printf(out, "]");
}

void qix_cmd_forwards_text(qix_engine *e, qix_out *out)
{
    bool any = false;
    for (qix_peer *p = e->peers ? qix_peers_first(e->peers) : nullptr; p; p = qix_peer_next(p)) {
        for (int i = 0; i < qix_peer_nfwd(p); i++) {
            qix_fwd_status st;
            char status[FWD_STATUS_MAX + 1];
            // Stricter than the JSON: a forward whose info cannot be read gets no line at all.
            if (!qix_peer_forward_at(p, i) || qix_peer_forward_state(p, i, &st) < 0 ||
                !qix_peer_forward_info(p, i, nullptr, nullptr, nullptr, status, sizeof status))
                continue;
            // The heading waits for the first forward that is really printed, so with none the
            // output stays untouched.
            if (!any)
                qix_out_printf(out, "\nforwards:\n");
            any = true;
            char text[QIX_FWD_TEXT_MAX + 1];
            qix_out_printf(out, "  %-22s -%c %-32s %s", qix_peer_shown(p), (char)st.kind,
                           kind_word((char)st.kind) ? spec_text(st, text, sizeof text) : st.text,
                           status);
            // A port 0 listens where the system chose.
            if (st.state == QIX_FWD_UP && st.bind_port == 0 && st.port > 0 && st.kind != 'R')
                qix_out_printf(out, " (port %d)", (int)st.port);
            qix_out_printf(out, "\n");
        }
    }
}

// Finds the peer by comparing call pointers, and returns nullptr when no peer holds this call. The
// call must not be null, since peers without a call would compare equal.
qix_peer *qix_cmd_call_peer(qix_engine *e, qix_call *call)
{
    for (qix_peer *p = e->peers ? qix_peers_first(e->peers) : nullptr; p; p = qix_peer_next(p))
        if (qix_peer_call(p) == call)
            return p;
    return nullptr;
}
