// Access rules: parsing, matching, the LAN table and reverse permissions.
#include "tunnel/policy.h"
#include "tunnel/policy_internal.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "platform/sys.h"

// Turns rule text into address, prefix and port ranges, and decides from them which targets a
// policy permits. Parsing goes from read_rule down to the small number and address readers;
// matching first brings the socket address into one form with policy_target, then runs covers or
// covers_addr. The LAN table is kept in the policy itself and rebuilt from the interface list when
// it is too old. The functions at the end explain a refusal but do not decide one, so callers ask
// them after a target was refused.
static const char LAN_WORD[] = "lan";
static const char REV_LAN_PREFIX[] = "lan:";
// Lowest port a reverse permission can name; parse_ports refuses a range that starts below it.
constexpr uint16_t REV_PORT_MIN = 1024;

// ---- the interface list seam ----------------------------------------------------------------

static qix_if_list_fn g_if_fn;
static void *g_if_arg;

void qix_policy_set_if_list(qix_if_list_fn fn, void *arg)
{
    // A null fn brings back the system's own list. The guard's own-address test goes through the
    // same setting.
    g_if_fn = fn;
    g_if_arg = arg;
}

int policy_if_list(qix_if_addr *out, int max)
{
    return g_if_fn ? g_if_fn(out, max, g_if_arg) : qix_if_list(out, max);
}

// ---- targets --------------------------------------------------------------------------------

int policy_target(const sockaddr *sa, int zero_is_loopback, policy_addr *t)
{
    // Returns -1 for a null address or a family other than IPv4 and IPv6. Unused address bytes
    // stay zero, and the port is in host order.
    if (!sa)
        return -1;
    memset(t, 0, sizeof *t);
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        t->family = AF_INET;
        memcpy(t->addr, &in->sin_addr, 4);
        t->port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        t->port = ntohs(in6->sin6_port);
        // A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d. Taking the last 4 bytes as
        // IPv4 lets IPv4 rules match it.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            t->family = AF_INET;
            memcpy(t->addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            t->family = AF_INET6;
            memcpy(t->addr, in6->sin6_addr.s6_addr, 16);
        }
    } else {
        return -1;
    }
    if (zero_is_loopback && t->family == AF_INET && t->addr[0] == 0) {
        static const uint8_t lo[4] = {127, 0, 0, 1};
        memcpy(t->addr, lo, 4);
    }
    return 0;
}

static int covers_addr(const qix_rule *r, const policy_addr *t)
{
    if (r->family != t->family)
        return 0;
    uint32_t bits = r->prefix;
    uint32_t whole = bits / 8;
    if (memcmp(r->addr, t->addr, whole) != 0)
        return 0;
    uint32_t rest = bits % 8;
    // Needed for full prefixes too: with 128 bits, whole is 16 and the byte read below would lie
    // past the address.
    if (rest == 0)
        return 1;
    uint8_t mask = (uint8_t)(0xff << (8 - rest));
    return (r->addr[whole] & mask) == (t->addr[whole] & mask);
}

static int covers(const qix_rule *rules, int count, const policy_addr *t)
{
    // Address and port must match in the same rule; both port ends are included. An empty list
    // covers nothing.
    for (int i = 0; i < count; i++)
        if (covers_addr(&rules[i], t) && rules[i].port_lo <= t->port && t->port <= rules[i].port_hi)
            return 1;
    return 0;
}

// ---- rule text ------------------------------------------------------------------------------

// Decimal digits only, [len] bytes, value at most max; 0, or -1.
static int parse_dec(const char *s, size_t len, uint32_t max, uint32_t *out)
{
    // Ten digits cannot overflow the 64-bit sum, so the limit can be tested once at the end.
    // Leading zeros are accepted, signs and spaces are not.
    if (len == 0 || len > 10)
        return -1;
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (uint64_t)(s[i] - '0');
    }
    if (v > max)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

// N or N-M with min <= N <= M <= 65535.
static int parse_ports(const char *s, size_t len, uint32_t min, uint16_t *lo, uint16_t *hi)
{
    // Splits at the first dash. "8000-8099" has it at 4, leaving 9 - 4 - 1 = 4 bytes for the
    // second number. "80-" fails on the empty part and "80-90-100" on the second dash.
    const char *dash = static_cast<const char *>(memchr(s, '-', len));
    uint32_t a, b;
    if (!dash) {
        if (parse_dec(s, len, 65535, &a) < 0)
            return -1;
        b = a;
    } else if (parse_dec(s, (size_t)(dash - s), 65535, &a) < 0 ||
               parse_dec(dash + 1, len - (size_t)(dash - s) - 1, 65535, &b) < 0) {
        return -1;
    }
    if (a < min || b < a)
        return -1;
    *lo = (uint16_t)a;
    *hi = (uint16_t)b;
    return 0;
}

// ADDR (IPv4 or IPv6 literal) of [len] bytes into the rule's family and address.
static int parse_addr(const char *s, size_t len, qix_rule *r)
{
    // inet_pton needs a terminated string, while s is a slice of a longer text.
    char buf[QIX_POLICY_RULE_TEXT_MAX + 1];
    if (len == 0 || len >= sizeof buf)
        return -1;
    memcpy(buf, s, len);
    buf[len] = '\0';
    // An IPv4 address writes 4 bytes; the other 12 must be zero whatever was tried before.
    memset(r->addr, 0, sizeof r->addr);
    if (inet_pton(AF_INET, buf, r->addr) == 1) {
        r->family = AF_INET;
        return 0;
    }
    if (inet_pton(AF_INET6, buf, r->addr) == 1) {
        r->family = AF_INET6;
        return 0;
    }
    return -1;
}

// ADDR[/PREFIX] of [len] bytes.
static int parse_net(const char *s, size_t len, qix_rule *r)
{
    const char *slash = static_cast<const char *>(memchr(s, '/', len));
    size_t alen = slash ? (size_t)(slash - s) : len;
    if (parse_addr(s, alen, r) < 0)
        return -1;
    uint32_t full = r->family == AF_INET ? 32 : 128;
    r->prefix = full;
    if (slash && parse_dec(slash + 1, len - alen - 1, full, &r->prefix) < 0)
        return -1;
    return 0;
}

// An IPv6 network that holds IPv4 addresses in a form no peer or visitor is ever seen with:
// IPv4-mapped (::ffff:a.b.c.d: an IPv4 peer is matched as IPv4), IPv4-compatible (::a.b.c.d,
// deprecated, never a source; :: and ::1 are no such address) and IPv4-translated
// (::ffff:0:a.b.c.d, deprecated). The networks of NAT64 (64:ff9b::/96) are real IPv6 sources
// and not among them. Null, or why.
static const char *v4_form_why(const qix_rule &r)
{
    static const uint8_t zero[12] = {}, mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
                         translated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
    // Below 96 bits the prefix does not fix all 12 leading bytes, so the network also holds other
    // addresses; ::/0 must pass.
    if (r.family != AF_INET6 || r.prefix < 96)
        return nullptr;
    if (memcmp(r.addr, mapped, 12) == 0)
        return "an IPv4-mapped address: write it as IPv4 (203.0.113.7)";
    if (memcmp(r.addr, translated, 12) == 0)
        return "an IPv4-translated address (::ffff:0:0:0/96), which no peer has: write it as "
               "IPv4 (203.0.113.7)";
    // ::, ::1 and the network of both (::/127): unspecified_why tells what they are.
    bool low = r.prefix >= 127 && r.addr[12] == 0 && r.addr[13] == 0 && r.addr[14] == 0 &&
               r.addr[15] <= 1;
    if (memcmp(r.addr, zero, 12) == 0 && !low)
        return "an IPv4-compatible address (::/96), which no peer has: write it as IPv4 "
               "(203.0.113.7)";
    return nullptr;
}

// The text of a rule: null with the rule in out, or why it is none.
static const char *read_rule(const char *text, qix_rule *out)
{
    static const char NOT_ONE[] = "not an address or network (203.0.113.7, 203.0.113.0/24, 2001:db8::/32)";
    if (!text || !out)
        return NOT_ONE;
    // Reading one byte beyond the limit tells a text that is too long from one that just fits,
    // without scanning further.
    size_t len = strnlen(text, QIX_POLICY_RULE_TEXT_MAX + 1);
    if (len == 0 || len > (size_t)QIX_POLICY_RULE_TEXT_MAX)
        return NOT_ONE;
    // Built in a local rule and copied out only at the end, so a refused text leaves the caller's
    // rule as it was.
    qix_rule r;
    memset(&r, 0, sizeof r);
    // The full port range stands unless the text names ports.
    r.port_lo = 0;
    r.port_hi = 65535;
    const char *ports = nullptr;
    size_t plen = 0;
    // Brackets separate the address from a port, as in [2001:db8::1]:443 or [2001:db8::]/32:443.
    // An IPv4 address in brackets is accepted as well.
    if (text[0] == '[') {
        const char *close = static_cast<const char *>(memchr(text, ']', len));
        if (!close)
            return NOT_ONE;
        if (parse_addr(text + 1, (size_t)(close - text - 1), &r) < 0)
            return NOT_ONE;
        r.prefix = r.family == AF_INET ? 32 : 128;
        const char *rest = close + 1;
        const char *end = text + len;
        if (rest < end && *rest == '/') {
            // The prefix ends at the colon before the ports, or at the end of the text.
            const char *colon = static_cast<const char *>(memchr(rest, ':', (size_t)(end - rest)));
            const char *pend = colon ? colon : end;
            if (parse_dec(rest + 1, (size_t)(pend - rest - 1), r.family == AF_INET ? 32 : 128,
                          &r.prefix) < 0)
                return NOT_ONE;
            rest = pend;
        }
        if (rest < end) {
            // After the bracket and an optional prefix only a colon may follow, so trailing text
            // is refused. A colon with nothing after it fails later as an empty port.
            if (*rest != ':')
                return NOT_ONE;
            ports = rest + 1;
            plen = (size_t)(end - ports);
        }
    } else if (const char *dot = static_cast<const char *>(memchr(text, '.', len));
               dot && memchr(text, ':', (size_t)(dot - text))) {
        // A colon before the first dot: an IPv6 address that ends in a dotted IPv4 part
        // (64:ff9b::203.0.113.5), read as its bracketed spelling is; bare, it has no port.
        if (parse_net(text, len, &r) < 0 || r.family != AF_INET6)
            return NOT_ONE;
    } else if (dot) {
        const char *colon = static_cast<const char *>(memchr(text, ':', len));
        size_t nlen = colon ? (size_t)(colon - text) : len;
        if (parse_net(text, nlen, &r) < 0)
            return NOT_ONE;
        if (colon) {
            ports = colon + 1;
            plen = len - nlen - 1;
        }
    } else if (parse_net(text, len, &r) < 0) {
        // No dot: a bare IPv6 address or network, in which every colon belongs to the address.
        // 2001:db8::1:80 is therefore an address, not port 80.
        return NOT_ONE;
    }
    // Port 0 is refused in rule text; the range starting at 0 comes from leaving the ports out.
    if (ports && parse_ports(ports, plen, 1, &r.port_lo, &r.port_hi) < 0)
        return "not a port or range of ports (1 to 65535, as 80 or 8000-8099)";
    *out = r;
    return nullptr;
}

// A network within the unspecified addresses: no peer or visitor is ever seen with one of
// 0.0.0.0/8 (a target there is taken as this computer's 127.0.0.1) or with ::; nor the network
// of :: and ::1 (::/127), which names only this computer's ::1 then. Null, or why.
static const char *unspecified_why(const qix_rule &r)
{
    static const uint8_t zero[16] = {};
    if ((r.family == AF_INET && r.prefix >= 8 && r.addr[0] == 0) ||
        (r.family == AF_INET6 && r.prefix == 128 && memcmp(r.addr, zero, 16) == 0))
        return "an address that no peer or visitor has (0.0.0.0/8, ::): every IPv4 address is "
               "0.0.0.0/0, every IPv6 one ::/0";
    // Fifteen bytes are compared because a /127 ignores the last bit: ::/127 and ::1/127 are the
    // same network.
    if (r.family == AF_INET6 && r.prefix == 127 && memcmp(r.addr, zero, 15) == 0)
        return "the network of :: and ::1 only (::/127): no peer or visitor has ::, so write "
               "::1 (this computer)";
    return nullptr;
}

int qix_policy_parse_rule(const char *text, qix_rule *out)
{
    // Checks the form only. Networks that qix_policy_rule_why turns down for matching no peer
    // still parse here.
    return read_rule(text, out) ? -1 : 0;
}

const char *qix_policy_rule_why(const char *text, qix_rule *out)
{
    // Stricter than the plain parse, with the first reason found returned. out may be null for a
    // check alone, and is written only when all three tests pass.
    qix_rule r;
    if (const char *why = read_rule(text, &r))
        return why;
    if (const char *why = v4_form_why(r))
        return why;
    if (const char *why = unspecified_why(r))
        return why;
    if (out)
        *out = r;
    return nullptr;
}

// ---- the policy -----------------------------------------------------------------------------

void qix_policy_clear(qix_policy *p)
{
    if (!p)
        return;
    // Zero counts are enough, since entries past them are not read. The LAN table stays: it
    // describes the interfaces, not the rules.
    p->ntcp = 0;
    p->nudp = 0;
    p->nrev = 0;
    p->lan = 0;
    p->allow_all = 0;
}

int qix_policy_add(qix_policy *p, const char *text)
{
    if (!p || !text)
        return -1;
    // The words "*" and "lan" set a flag and take no slot, so they succeed even when the TCP list
    // is full.
    if (strcmp(text, "*") == 0) {
        p->allow_all = 1;
        return 0;
    }
    if (strcmp(text, LAN_WORD) == 0) {
        p->lan = 1;
        return 0;
    }
    // Parses straight into the first free slot; the count moves only on success, so a bad text
    // adds no rule.
    if (p->ntcp >= QIX_POLICY_MAX_TCP || qix_policy_parse_rule(text, &p->tcp[p->ntcp]) < 0)
        return -1;
    p->ntcp++;
    return 0;
}

int qix_policy_add_udp(qix_policy *p, const char *text)
{
    // Here "*" and "lan" have no special meaning: they are parsed as addresses and fail.
    if (!p || !text || p->nudp >= QIX_POLICY_MAX_UDP || qix_policy_parse_rule(text, &p->udp[p->nudp]) < 0)
        return -1;
    p->nudp++;
    return 0;
}

int qix_policy_add_reverse(qix_policy *p, const char *text)
{
    if (!p || !text || p->nrev >= QIX_POLICY_MAX_REVERSE)
        return -1;
    qix_rev_perm e = {0, 0, 0};
    // The terminator is left out of the length. "lan:8000-8010" sets the lan flag and goes on with
    // "8000-8010".
    size_t pre = sizeof REV_LAN_PREFIX - 1;
    if (strncmp(text, REV_LAN_PREFIX, pre) == 0) {
        e.lan = 1;
        text += pre;
    }
    // Any port means 1024 to 65535, the same entry that the text "1024-65535" gives.
    if (strcmp(text, "*") == 0) {
        e.port_lo = REV_PORT_MIN;
        e.port_hi = 65535;
    } else if (parse_ports(text, strlen(text), REV_PORT_MIN, &e.port_lo, &e.port_hi) < 0) {
        return -1;
    }
    p->rev[p->nrev++] = e;
    return 0;
}

static void lan_add(qix_policy *p, uint32_t family, const uint8_t *addr, uint32_t prefix)
{
    // A full table drops further entries without an error; the targets they would have covered are
    // then not permitted by lan.
    if (p->nlan >= QIX_POLICY_MAX_LAN)
        return;
    qix_rule *r = &p->lan_table[p->nlan++];
    memset(r, 0, sizeof *r);
    r->family = family;
    memcpy(r->addr, addr, family == AF_INET ? 4 : 16);
    r->prefix = prefix;
    r->port_lo = 0;
    r->port_hi = 65535;
}

static int is_private(const qix_if_addr *a)
{
    const uint8_t *b = a->addr;
    // Private IPv4 is 10/8, 172.16/12 and 192.168/16; the mask keeps 172.16 to 172.31.
    if (a->family == AF_INET)
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    // Masking the lowest bit accepts both fc and fd as the first byte. Link-local fe80 addresses
    // do not count as private.
    return (b[0] & 0xfe) == 0xfc;
}

void qix_policy_refresh(qix_policy *p)
{
    if (!p)
        return;
    static const uint8_t lo4[4] = {127, 0, 0, 0};
    static const uint8_t lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Loopback goes in first, so that it has its place however many interfaces follow.
    p->nlan = 0;
    lan_add(p, AF_INET, lo4, 8);
    lan_add(p, AF_INET6, lo6, 128);
    qix_if_addr ifs[QIX_POLICY_MAX_LAN];
    int n = policy_if_list(ifs, QIX_POLICY_MAX_LAN);
    for (int i = 0; i < n; i++) {
        const qix_if_addr *a = &ifs[i];
        if (a->family != AF_INET && a->family != AF_INET6)
            continue;
        uint32_t full = a->family == AF_INET ? 32 : 128;
        lan_add(p, a->family, a->addr, full);
        if (a->prefix >= 1 && a->prefix <= full && is_private(a))
            lan_add(p, a->family, a->addr, a->prefix);
    }
    // Stamped after the table is filled; lan_fresh measures the age from here.
    p->lan_built_ms = qix_mono_ms();
}

static void lan_fresh(qix_policy *p)
{
    // A zero stamp means the table was not built yet. Between rebuilds an interface change goes
    // unnoticed for up to the maximum age.
    if (p->lan_built_ms == 0 || qix_mono_ms() - p->lan_built_ms > QIX_POLICY_LAN_MAX_AGE_MS)
        qix_policy_refresh(p);
}

int qix_policy_allowed(qix_policy *p, const sockaddr *sa)
{
    policy_addr t;
    if (!p || policy_target(sa, 1, &t) < 0)
        return 0;
    // The explicit rules are tried before the lan flag, so the interface list is not read for
    // targets they already permit.
    if (p->allow_all || covers(p->tcp, p->ntcp, &t))
        return 1;
    if (!p->lan)
        return 0;
    // May rewrite the table inside p, which is why this takes a policy that is not const while the
    // UDP check does not.
    lan_fresh(p);
    return covers(p->lan_table, p->nlan, &t);
}

int qix_policy_udp_allowed(const qix_policy *p, const sockaddr *sa)
{
    policy_addr t;
    if (!p || policy_target(sa, 1, &t) < 0)
        return 0;
    // Only the UDP rules count: allow_all and lan do not open UDP.
    return covers(p->udp, p->nudp, &t);
}

int qix_policy_rules_match(const qix_rule *rules, int count, const sockaddr *sa)
{
    policy_addr t;
    if (!rules || policy_target(sa, 0, &t) < 0)
        return 0;
    for (int i = 0; i < count; i++)
        if (covers_addr(&rules[i], &t) && (rules[i].port_lo == 0 || rules[i].port_hi == 65535))
            return 1;
    return 0;
}

int qix_policy_lan_peer(qix_policy *p, const sockaddr *sa)
{
    if (!p)
        return 0;
    // Answers from the table whether or not the lan flag is set: it tells where a peer is, not
    // what it may reach.
    lan_fresh(p);
    return qix_policy_rules_match(p->lan_table, p->nlan, sa);
}

int qix_policy_reverse_ok(const qix_policy *p, uint32_t port, int reaches_lan)
{
    if (!p || port > 65535)
        return 0;
    for (int i = 0; i < p->nrev; i++) {
        const qix_rev_perm *e = &p->rev[i];
        // An entry without the lan prefix serves only listeners that do not reach the LAN; an
        // entry with it serves both kinds.
        if (reaches_lan && !e->lan)
            continue;
        // Port 0 names no particular port, so it needs an entry for the full range: 1024-65535
        // permits it, 1024-2000 does not.
        if (port == 0 ? (e->port_lo == REV_PORT_MIN && e->port_hi == 65535)
                      : (e->port_lo <= port && port <= e->port_hi))
            return 1;
    }
    return 0;
}

// ---- why a target is refused ------------------------------------------------------------------

static void addr_text(uint32_t family, const uint8_t *addr, char *out, size_t size)
{
    // Families other than AF_INET are printed as IPv6, and a failed conversion gives "?", so out
    // holds a string in either case.
    if (!inet_ntop(family == AF_INET ? AF_INET : AF_INET6, addr, out, (socklen_t)size))
        snprintf(out, size, "?");
}

// The network (prefix bits kept, the rest cleared) of an interface that holds t and whose
// network is not private; 0 and its text, or -1.
static int public_net_of(const policy_addr *t, char *out, size_t size)
{
    qix_if_addr ifs[QIX_POLICY_MAX_LAN];
    int n = policy_if_list(ifs, QIX_POLICY_MAX_LAN);
    for (int i = 0; i < n; i++) {
        const qix_if_addr *a = &ifs[i];
        uint32_t full = a->family == AF_INET ? 32 : 128;
        // Single-address prefixes are passed over along with private networks, since a host entry
        // has no wider network to suggest.
        if (a->family != t->family || a->prefix < 1 || a->prefix >= full || is_private(a))
            continue;
        qix_rule r{};
        r.family = a->family;
        memcpy(r.addr, a->addr, sizeof r.addr);
        r.prefix = a->prefix;
        if (!covers_addr(&r, t))
            continue;
        uint8_t net[16] = {};
        memcpy(net, a->addr, a->prefix / 8);
        if (a->prefix % 8)
            net[a->prefix / 8] = (uint8_t)(a->addr[a->prefix / 8] & (0xff << (8 - a->prefix % 8)));
        char ip[INET6_ADDRSTRLEN];
        addr_text(a->family, net, ip, sizeof ip);
        snprintf(out, size, "%s/%u", ip, a->prefix);
        return 0;
    }
    return -1;
}

// The target as "ADDR:PORT" ("[ADDR]:PORT" for IPv6) into target; 0, or -1 with the reason in
// out.
static int target_of(const sockaddr *sa, policy_addr *t, char *target, size_t tsize, char *out,
                     size_t size)
{
    if (policy_target(sa, 1, t) < 0) {
        snprintf(out, size, "not an IPv4 or IPv6 address");
        return -1;
    }
    char ip[INET6_ADDRSTRLEN];
    addr_text(t->family, t->addr, ip, sizeof ip);
    snprintf(target, tsize, t->family == AF_INET ? "%s:%u" : "[%s]:%u", ip, t->port);
    return 0;
}

void qix_policy_why(const qix_policy *p, const sockaddr *sa, char *out, size_t size)
{
    if (!out || !size)
        return;
    policy_addr t;
    // The 8 extra bytes hold "[", "]:" and five port digits, the 4 of net a slash and three prefix
    // digits; INET6_ADDRSTRLEN already counts the terminator.
    char target[INET6_ADDRSTRLEN + 8], net[INET6_ADDRSTRLEN + 4];
    if (target_of(sa, &t, target, sizeof target, out, size) < 0)
        return;
    const char *publish = "qix resource add tcp";
    // Tested before the general lan answer because it can name the network to publish. It reads
    // the interfaces afresh rather than the LAN table, which has no entry for a public network.
    if (p && p->lan && public_net_of(&t, net, sizeof net) == 0)
        snprintf(out, size, "not in --allow lan: %s is not a private network; qix resource add net %s NAME publishes it",
                 net, net);
    else if (p && p->lan)
        snprintf(out, size, "not in --allow lan (this computer and the private networks of its interfaces); %s %s NAME publishes it",
                 publish, target);
    else if (!p || (!p->ntcp && !p->allow_all))
        snprintf(out, size, "nothing is published here; %s %s NAME publishes it", publish, target);
    else
        snprintf(out, size, "not published; %s %s NAME publishes it", publish, target);
}

void qix_policy_why_udp(const qix_policy *p, const sockaddr *sa, char *out, size_t size)
{
    if (!out || !size)
        return;
    policy_addr t;
    char target[INET6_ADDRSTRLEN + 8];
    if (target_of(sa, &t, target, sizeof target, out, size) < 0)
        return;
    // --allow (net and socks resources) publishes TCP only: said where it would cover the target.
    bool tcp_only = p && (p->lan || p->allow_all || covers(p->tcp, p->ntcp, &t));
    // The addition explains a target that the TCP settings seem to cover. lan sets it without
    // checking that the target is on the LAN.
    snprintf(out, size, "not a published udp resource%s; qix resource add udp %s NAME publishes it",
             tcp_only ? " (--allow publishes TCP only)" : "", target);
}
