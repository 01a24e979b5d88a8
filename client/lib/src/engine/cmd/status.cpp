// The engine's status documents: the text of "status", the status JSON and the configuration
// JSON. Every text that came from elsewhere (a peer, the platform, the host) goes through the one
// JSON string writer, which escapes it and replaces bytes that are not UTF-8.
#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/cmd/cmd.h"
#include "engine/core/engine.h"
#include "engine/cmd/jmembers.h"
#include "engine/pub/pub.h"
#include "engine/peers/peers.h"
#include "node/call/call.h"
#include "node/nat/nat.h"
#include "platform/hostinfo.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "qix/call.h"

namespace {

// Builds the status answers from the engine's current state and writes them piece by piece into a
// qix_out. The JSON documents go through the members writer, with a fresh writer for each nested
// object, while the text form prints labelled lines and a table of sessions. The status JSON and
// the text both walk the engine's calls, skip ended ones and use the same helpers for peer,
// address and round trip, so the two agree. The sessions JSON instead goes through the engine's
// session table. The helpers fill buffers of the caller, which must be written out before they are
// used again.
constexpr int LAN_ADDRS_MAX = 32;
// An idle session takes no round-trip sample, and its latest may be from a load long gone: one
// older than this is not shown.
constexpr int32_t RTT_SHOWN_MS = 30000;
// enroll_state_word uses the node's enroll_state as the index, so the order here must follow the
// state's values, 0 to 3.
const char *const enroll_words[] = {"none", "enrolling", "enrolled", "refused"};

// The host facts are read once per process; a function-local static is initialised once even
// when engines on several threads ask at the same time.
const qix_host_info &host_info()
{
    static const qix_host_info info = [] {
        qix_host_info h;
        qix_host_info_get(&h);
        return h;
    }();
    return info;
}

using members = qix_jmembers;

// Turns empty text into null, which the members writer prints as a JSON null instead of "".
const char *or_null(const char *s) { return s && *s ? s : nullptr; }

bool private4(uint32_t a)
{
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

bool holds(uint32_t addr, uint32_t prefix, uint32_t gw)
{
    // Prefix 0 would give an empty mask, under which each address would seem to hold the gateway.
    if (prefix < 1 || prefix > 32)
        return false;
    // A prefix of 24 gives ~0xff, which is 0xffffff00. 32 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    return (addr & mask) == (gw & mask);
}

void lan_addrs(qix_out *out)
{
    qix_if_addr list[LAN_ADDRS_MAX];
    int n = qix_if_list(list, LAN_ADDRS_MAX);
    uint32_t gw = 0;
    bool have_gw = qix_default_gw4(&gw) == 0;
    // private4 and holds work on host byte order, so the gateway is converted here and each
    // address below.
    gw = ntohl(gw);
    bool first = true;
    qix_out_printf(out, "[");
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < n; i++) {
            uint32_t a;
            if (list[i].family != AF_INET || list[i].loopback)
                continue;
            memcpy(&a, list[i].addr, 4);
            a = ntohl(a);
            // Pass 0 takes the addresses whose network holds the gateway and pass 1 the others, so
            // an entry is written in exactly one pass. Without a gateway the first pass writes
            // nothing and the second writes all the private ones.
            if (!private4(a) || (have_gw && holds(a, list[i].prefix, gw)) != (pass == 0))
                continue;
            qix_out_printf(out, "%s\"%u.%u.%u.%u\"", first ? "" : ",", a >> 24, (a >> 16) & 255,
                           (a >> 8) & 255, a & 255);
            first = false;
        }
    qix_out_printf(out, "]");
}

// The peer a call was made with or answered: the table's peer that owns it (its name, or in
// the text its label), else the device number, else its key, else "-".
void call_peer_text(qix_engine *e, qix_call *call, bool shown, const qix_call_info *ci, char *buf,
                    size_t size)
{
    static const uint8_t zero[32] = {};
    if (qix_peer *p = qix_cmd_call_peer(e, call))
        snprintf(buf, size, "%s", shown ? qix_peer_shown(p) : qix_peer_name(p));
    else if (ci->peer)
        snprintf(buf, size, "%" PRIu64, ci->peer);
    else if (memcmp(ci->peer_key, zero, 32) != 0)
        snprintf(buf, size, "key %016llx", (unsigned long long)qix_fp(ci->peer_key));
    else
        snprintf(buf, size, "-");
}

// The session's round trip as status shows it: -1 when there is none or it is stale.
int32_t shown_rtt_ms(const qix_call_info *ci)
{
    // A sample exactly 30000 ms old still counts; at 30001 ms the result is -1, which the JSON
    // carries as it is and the text shows as "-".
    return ci->srtt_ms >= 0 && ci->rtt_age_ms >= 0 && ci->rtt_age_ms <= RTT_SHOWN_MS ? ci->srtt_ms : -1;
}

// Leaves the text empty while no direct path is up; the JSON then shows null and the table "-".
void direct_addr_text(const qix_call_info *ci, char *buf, size_t size)
{
    if (ci->direct_up)
        qix_addr_str(reinterpret_cast<const sockaddr *>(&ci->direct_addr), buf, size);
    else
        buf[0] = 0;
}

void session_json(qix_engine *e, qix_out *out, qix_call *call, const qix_call_info *ci)
{
    char peer[QIX_PEER_TARGET_MAX + 1], addr[64];
    call_peer_text(e, call, false, ci, peer, sizeof peer);
    direct_addr_text(ci, addr, sizeof addr);
    members m{out};
    qix_out_printf(out, "{");
    m.str("id", ci->call_id);
    m.str("direction", ci->caller ? "out" : "in");
    m.str("peer", peer);
    m.str("state", ci->state == QIX_CALL_UP ? "established" : "connecting");
    m.str("path", or_null(ci->path));
    m.str("address", or_null(addr));
    m.num("up_s", ci->up_secs);
    m.num("rtt_ms", shown_rtt_ms(ci));
    m.num("tx_bytes", (long long)ci->bytes_sent);
    m.num("rx_bytes", (long long)ci->bytes_recv);
    m.num("sublinks", ci->sublinks);
    // The "udp" member is left out until the session has had a flow or a frame, so a reader must
    // accept its absence. Its fields are all numbers and need no escaping, hence the plain printf
    // after the key.
    if (ci->udp_flows || ci->udp_frames_out || ci->udp_frames_in) {
        m.key("udp");
        qix_out_printf(out, "{\"flows\":%u,\"out\":%" PRIu64 ",\"in\":%" PRIu64
                            ",\"dropped\":%" PRIu64 ",\"split\":%" PRIu64 "}",
                       ci->udp_flows, ci->udp_frames_out, ci->udp_frames_in, ci->udp_drops,
                       ci->udp_long);
    }
    m.str("app", or_null(ci->app));
    // Written only when true: a missing "hosted" means false.
    if (ci->hosted)
        m.boolean("hosted", true);
    qix_out_printf(out, "}");
}

// The server-reflexive address the probe found, or the empty text.
void public_addr(const qix_node &node, char *buf, size_t size)
{
    buf[0] = 0;
    // A zero address means that the probe found none, and the text stays empty.
    if (!node.nat.pub_ip)
        return;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // pub_ip is already in network byte order and goes in unchanged, while pub_port is in host
    // order and needs htons.
    a.sin_addr.s_addr = node.nat.pub_ip;
    a.sin_port = htons(node.nat.pub_port);
    qix_addr_str(reinterpret_cast<const sockaddr *>(&a), buf, size);
}

const char *enroll_state_word(const qix_engine *e)
{
    int s = e->node.enroll_state;
    // A number outweighs the state: with one, even "enrolling" or "none" reads as "enrolled", and
    // only a refusal still shows. Without a number the state picks the word, and a value outside
    // the table reads as "none".
    if (e->number)
        return s == QIX_ENROLL_REFUSED ? "refused" : "enrolled";
    return s >= 0 && s <= 3 ? enroll_words[s] : "none";
}

void when_text(int64_t unix_s, char *buf, size_t size)
{
    time_t t = (time_t)unix_s;
    struct tm tm;
    // localtime_r fills the local tm, so threads do not share the static buffer of localtime. A
    // time that cannot be converted, or a buffer too small for strftime, gives "?".
    if (!localtime_r(&t, &tm) || !strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm))
        snprintf(buf, size, "?");
}

} // namespace

// Takes milliseconds and rounds down at each step: 59999 gives "59 s", 5400000 gives "1 h 30 min",
// and 90061000 gives "1 d 1 h", since 25 whole hours leave 1 after the day.
void qix_cmd_running_text(int64_t ms, char *buf, size_t size)
{
    long long v = ms;
    if (v < 60000)
        snprintf(buf, size, "%lld s", v / 1000);
    else if (v < 3600000)
        snprintf(buf, size, "%lld min", v / 60000);
    else if (v < 86400000)
        snprintf(buf, size, "%lld h %02lld min", v / 3600000, v / 60000 % 60);
    else
        snprintf(buf, size, "%lld d %lld h", v / 86400000, v / 3600000 % 24);
}

// Takes seconds and keeps each unit to twice its usual limit, so short times stay precise: 119 is
// "119s", 120 is "2m", 7199 is "119m", 7200 is "2h00m", 172799 is "47h59m" and 172800 is "2d00h".
// A negative time gives "-".
void qix_cmd_up_text(int64_t s, char *buf, size_t size)
{
    long long v = s;
    if (v < 0)
        snprintf(buf, size, "-");
    else if (v < 120)
        snprintf(buf, size, "%llds", v);
    else if (v < 7200)
        snprintf(buf, size, "%lldm", v / 60);
    else if (v <= 172799)
        snprintf(buf, size, "%lldh%02lldm", v / 3600, v / 60 % 60);
    else
        snprintf(buf, size, "%lldd%02lldh", v / 86400, v / 3600 % 24);
}

// Changes unit only at ten of the next one: 10239 stays "10239 B" and 10240 becomes "10.0 KB".
// Just below a limit the rounding shows the full count, so 10485759 is "10240.0 KB" while 10485760
// is "10.0 MB".
void qix_cmd_bytes_text(uint64_t n, char *buf, size_t size)
{
    if (n < 10240)
        snprintf(buf, size, "%llu B", (unsigned long long)n);
    else if (n < 10485760)
        snprintf(buf, size, "%.1f KB", (double)n / 1024);
    else if (n <= 10737418239ull)
        snprintf(buf, size, "%.1f MB", (double)n / 1048576);
    else
        snprintf(buf, size, "%.1f GB", (double)n / 1073741824);
}

void qix_cmd_status_json(qix_engine *e, qix_out *out)
{
    const qix_node &node = e->node;
    const qix_host_info &h = host_info();
    members m{out};
    qix_out_printf(out, "{");
    m.str("version", QIX_LIB_VERSION);
    m.key("host");
    qix_out_printf(out, "{\"os\":");
    qix_out_json_str(out, h.os, strlen(h.os));
    qix_out_printf(out, ",\"arch\":");
    qix_out_json_str(out, h.arch, strlen(h.arch));
    qix_out_printf(out, "}");
    if (e->app_name[0]) {
        m.key("app");
        // The inner object needs a writer of its own: m has already written members, so its first
        // key in here would start with a comma.
        members a{out};
        qix_out_printf(out, "{");
        a.str("name", e->app_name);
        a.str("ver", or_null(e->app_ver));
        qix_out_printf(out, "}");
    }
    char num[24];
    // A 64-bit number has at most 20 digits, so 24 bytes hold it with its terminator. Zero stands
    // for no number and is written as null.
    snprintf(num, sizeof num, "%" PRIu64, e->number);
    m.str("number", e->number ? num : nullptr);
    m.str("role", e->number ? "node" : "client");
    // The "enroll" object exists only with a model credential; a reader must not expect it
    // otherwise.
    if (e->has_model) {
        m.key("enroll");
        members en{out};
        qix_out_printf(out, "{");
        en.str("state", enroll_state_word(e));
        en.str("error", or_null(node.enroll_err));
        en.str("reason", or_null(node.enroll_msg));
        en.num("at", node.enroll_ms / 1000);
        qix_out_printf(out, "}");
    }
    bool online = node.logged_in;
    m.boolean("online", online);
    // The node's server_id is reported only while logged in; offline the member is 0, whatever the
    // field still holds.
    m.unum("server", online ? node.server_id : 0);
    char acct[24];
    snprintf(acct, sizeof acct, "%" PRIu64, node.account_id);
    m.str("account", node.account_id ? acct : nullptr);
    m.str("account_login", node.account_id ? or_null(e->acct_name) : nullptr);
    m.num("udp_port", node.port4);
    m.num("started", node.created_unix_ms / 1000);
    // The uptime comes from the monotonic clock, so setting the system clock does not change it,
    // whereas "started" is wall-clock time.
    m.num("uptime_s", (qix_mono_ms() - node.created_mono_ms) / 1000);
    m.num("last_login", node.last_login_ms / 1000);
    m.num("logins", node.logins);
    // Each login after the first counts as one drop: 3 logins give 2. The test keeps 0 logins from
    // giving -1.
    m.num("drops", node.logins > 1 ? node.logins - 1 : 0);
    m.num("calls_out", node.calls_out);
    m.num("calls_in", node.calls_in);
    bool udp = node.nat.have_result && node.nat.udp_ok;
    m.key("nat");
    members nat{out};
    nat.open();
    nat.boolean("udp", udp);
    nat.str("mapping", qix_nat_mapping_str(node.nat.mapping));
    nat.str("allocation", qix_nat_alloc_str(node.nat.alloc));
    nat.str("filtering", qix_nat_filter_str(node.nat.filter));
    char pub[QIX_ADDR_TEXT];
    public_addr(node, pub, sizeof pub);
    // Needs a probe result with working UDP as well as an address; otherwise it is null.
    nat.str("srflx", udp && pub[0] ? pub : nullptr);
    nat.close();
    m.str("log_level", qix_log_level_name(qix_log_get_level()));
    m.key("lan_addrs");
    lan_addrs(out);
    m.key("resources");
    qix_pub_json(e, out);
    // The peer table comes with the peers and their forwards.
    int first = m.first;
    // The modules add their own members to this same object, so they get the comma state through
    // first. It is copied back afterwards for the "peers" key to go on from.
    qix_mods_status_json(e, out, &first);
    m.first = first;
    m.key("peers");
    qix_cmd_peers_json(e, out);
    m.key("sessions");
    qix_out_printf(out, "[");
    bool first_call = true;
    for (qix_call *c = qix_engine_call_first(e); c; c = qix_engine_call_next(e, c)) {
        qix_call_info ci;
        qix_engine_call_info(e, c, &ci);
        // Ended calls are skipped, so the comma depends on what has been written and not on the
        // place in the walk; otherwise a skipped first call would leave a leading comma.
        if (ci.state == QIX_CALL_ENDED)
            continue;
        if (!first_call)
            qix_out_printf(out, ",");
        first_call = false;
        session_json(e, out, c, &ci);
    }
    qix_out_printf(out, "]}\n");
}

// Skips no entry of the session table, so the index alone can decide the comma.
// qix_session_info_out writes the object itself.
void qix_cmd_sessions_json(qix_engine *e, qix_out *out)
{
    qix_out_printf(out, "[");
    for (int i = 0; i < e->sess_count; i++) {
        if (i)
            qix_out_printf(out, ",");
        qix_session_info_out(e, e->sess[i].call, out);
    }
    qix_out_printf(out, "]\n");
}

void qix_cmd_config_json(qix_engine *e, qix_out *out)
{
    char buf[600];
    members m{out};
    qix_out_printf(out, "{");
    // Stops at the null that qix_cmd_settable_key gives past the end. One buffer serves all keys
    // because m.str writes the value out before the next turn. Values are always strings, numbers
    // too: a max_calls of 32 is written as "32" in quotes.
    for (int i = 0; const char *k = qix_cmd_settable_key(i); i++)
        m.str(k, qix_cmd_get(e, k, buf, sizeof buf));
    qix_out_printf(out, "}\n");
}

namespace {

// The path column: the call's label, with the relay over WebSocket told from the UDP relay.
const char *path_text(qix_engine *e, qix_call *c, const qix_call_info *ci)
{
    const char *label = qix_engine_call_label(e, c);
    // Only the plain "Relayed" label is replaced; another label on the same path code stays as the
    // engine gave it.
    return qix_path_code_of(ci->path) == 3 && !strcmp(label, "Relayed") ? "Relayed (WS)" : label;
}

void status_sessions_text(qix_engine *e, qix_out *out)
{
    bool any = false;
    for (qix_call *c = qix_engine_call_first(e); c; c = qix_engine_call_next(e, c)) {
        qix_call_info ci;
        qix_engine_call_info(e, c, &ci);
        if (ci.state == QIX_CALL_ENDED)
            continue;
        // The heading waits for the first session that has not ended, so a walk that finds only
        // ended calls prints "no sessions" instead of an empty table. Its column widths must match
        // those of the row format below.
        if (!any)
            qix_out_printf(out, "\nsessions:\n  %-3s %-22s %-12s %-22s %7s %7s %10s %10s %4s\n", "",
                           "peer", "path", "address", "up", "rtt", "sent", "received", "conn");
        any = true;
        char peer[QIX_PEER_TARGET_MAX + 1], addr[64], up[32], rtt[16], sent[32], recv[32], suffix[100];
        call_peer_text(e, c, true, &ci, peer, sizeof peer);
        direct_addr_text(&ci, addr, sizeof addr);
        qix_cmd_up_text(ci.up_secs, up, sizeof up);
        // A session that no path answers says so, without the round trip of the time before.
        bool silent = ci.state == QIX_CALL_UP && !e->calls && qix_call_unanswered_ms(c) > 0;
        int32_t rtt_ms = shown_rtt_ms(&ci);
        if (rtt_ms < 0 || silent)
            snprintf(rtt, sizeof rtt, "-");
        else
            snprintf(rtt, sizeof rtt, "%d ms", (int)rtt_ms);
        qix_cmd_bytes_text(ci.bytes_sent, sent, sizeof sent);
        qix_cmd_bytes_text(ci.bytes_recv, recv, sizeof recv);
        // The hosted mark takes the place of the app text, which is cut to fit the suffix buffer.
        if (ci.hosted)
            snprintf(suffix, sizeof suffix, "  platform public mapping");
        else if (ci.app && *ci.app)
            snprintf(suffix, sizeof suffix, "  %s", ci.app);
        else
            suffix[0] = 0;
        // A peer's text on a terminal: control bytes would move the cursor or change colours.
        for (char *p = suffix; *p; p++)
            if ((unsigned char)*p < 0x20 || *p == 0x7f)
                *p = '?';
        // In the path column "connecting" comes before "no answer", and the real path shows only
        // when neither applies. The last column adds streams and UDP flows: 3 sublinks and 1 flow
        // show as 4.
        qix_out_printf(out, "  %-3s %-22s %-12s %-22s %7s %7s %10s %10s %4d%s\n",
                       ci.caller ? "out" : "in", peer,
                       ci.state != QIX_CALL_UP ? "connecting" : silent ? "no answer" : path_text(e, c, &ci),
                       addr[0] ? addr : "-", up, rtt, sent, recv,
                       (int)(ci.sublinks + ci.udp_flows), suffix);
    }
    if (!any)
        qix_out_printf(out, "\nno sessions (node lists the nodes)\n");
}

// What the check of the configuration file warned about when qix started: a qix started in
// the background or as a service showed it to nobody.
void conf_warnings_text(const qix_engine *e, qix_out *out)
{
    constexpr int SHOWN_MAX = 10;
    // Walks the warnings line by line. The first ten are printed and the others only counted, so
    // 13 lines give ten and "3 more warnings".
    const char *at = e->conf_warnings.data;
    int n = 0;
    for (; at && *at; n++) {
        const char *eol = strchr(at, '\n');
        size_t len = eol ? (size_t)(eol - at) : strlen(at);
        if (n < SHOWN_MAX) {
            // A line is first cut to the size of line; shown leaves four characters for each of
            // its bytes for the form that qix_text_shown writes.
            char line[QIX_CONF_PATH_SIZE + 256], shown[sizeof line * 4];
            snprintf(line, sizeof line, "%.*s", (int)len, at);
            qix_out_printf(out, "config:  %s\n", qix_text_shown(line, shown, sizeof shown));
        }
        // A last line without a newline moves to the terminator, which ends the loop. A closing
        // newline leads there too, so it adds no empty warning to the count.
        at = eol ? eol + 1 : at + len;
    }
    if (n > SHOWN_MAX)
        qix_out_printf(out, "config:  %d more warnings (qix log)\n", n - SHOWN_MAX);
}

} // namespace

void qix_cmd_status_text(qix_engine *e, qix_out *out)
{
    const qix_node &node = e->node;
    bool direct_only = e->node_cfg.no_platform;
    qix_out_printf(out, "qix %s\n", QIX_LIB_VERSION);
    // A number comes before the model credential, and with neither the line is left out.
    if (e->number)
        qix_out_printf(out, "number:  %" PRIu64 " (%s)\n", e->number,
                       e->has_cred ? "device credential" : "enrolled");
    else if (e->has_model)
        qix_out_printf(out, "number:  none yet (%s)\n",
                       node.enroll_state == QIX_ENROLL_REFUSED ? "the enrolment was refused"
                                                              : "enrolling");
    // Tested apart from the number, so a refusal and its error show even when a number exists.
    if (node.enroll_state == QIX_ENROLL_REFUSED)
        qix_out_printf(out, "enrol:   refused (%s%s%s)\n", node.enroll_err,
                       node.enroll_msg[0] ? ", " : "", node.enroll_msg);
    char when[64], running[48];
    when_text(node.created_unix_ms / 1000, when, sizeof when);
    qix_cmd_running_text(qix_mono_ms() - node.created_mono_ms, running, sizeof running);
    qix_out_printf(out, "started: %s, running %s\n", when, running);
    conf_warnings_text(e, out);
    if (direct_only)
        qix_out_printf(out, "server:  none (direct connections only)\n");
    else if (node.logged_in)
        qix_out_printf(out, "server:  online at server %u%s\n", node.server_id,
                       node.account_id ? ", account session" : "");
    else
        qix_out_printf(out, "server:  offline (connecting)\n");
    if (!direct_only) {
        if (node.logins > 0) {
            int drops = node.logins - 1;
            // Reuses when, whose start time has already been printed above.
            when_text(node.last_login_ms / 1000, when, sizeof when);
            qix_out_printf(out,
                           "login:   last %s, the connection dropped %d time%s since the start\n",
                           when, drops, drops == 1 ? "" : "s");
        } else {
            qix_out_printf(out, "login:   not logged in yet\n");
        }
    }
    qix_out_printf(out, "calls:   %u made, %u received\n", node.calls_out, node.calls_in);
    qix_out_printf(out, "udp:     local port %u\n", (unsigned)node.port4);
    if (e->direct) // where direct callers come (listen, --direct, direct)
        qix_out_printf(out, "direct:  listening on UDP %s\n", e->direct->addr_text);
    char pub[QIX_ADDR_TEXT];
    public_addr(node, pub, sizeof pub);
    // Without a usable probe result, a qix on direct connections only prints no nat line, while
    // the others say "unknown".
    if (node.nat.have_result && node.nat.udp_ok)
        qix_out_printf(out, "nat:     mapping %s, allocation %s, filtering %s, public %s\n",
                       qix_nat_mapping_str(node.nat.mapping), qix_nat_alloc_str(node.nat.alloc),
                       qix_nat_filter_str(node.nat.filter), pub[0] ? pub : "-");
    else if (!direct_only)
        qix_out_printf(out, "nat:     unknown (no answer from the probe servers)\n");
    qix_cmd_forwards_text(e, out);
    status_sessions_text(e, out);
    qix_mods_status_text(e, out);
}
