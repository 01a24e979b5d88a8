// The access policy of a device: which TCP and UDP targets a peer may reach through it, which
// ports the peer may have reverse forwards listen on, and the table of this computer's own
// networks behind the "lan" rule. Beside it, a process-wide guard that keeps TCP forwards off
// this computer's control interface whatever the policy says.
//
// Rule text (at most 127 characters, no host names):
//   [IPV6] [IPV6]:PORTS [IPV6]/PREFIX [IPV6]/PREFIX:PORTS
//   ADDR[/PREFIX][:PORTS]   when the text holds a dot (IPv4)
//   ADDR[/PREFIX]           otherwise (a bare IPv6 address keeps its colons)
//   PORTS is N or N-M, 1 <= N <= M <= 65535; without it every port 0..65535 is covered.
// Reverse permission text: ["lan:"] then "*" (1024..65535) or N or N-M with N >= 1024.
//
// The policy lives on one loop thread; the guard is filled at start-up and only read after.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct qix_if_addr;

constexpr int QIX_POLICY_MAX_TCP = 64;
constexpr int QIX_POLICY_MAX_UDP = 32;
constexpr int QIX_POLICY_MAX_LAN = 64;
constexpr int QIX_POLICY_MAX_REVERSE = 16;
constexpr int QIX_POLICY_RULE_TEXT_MAX = 127;
constexpr int64_t QIX_POLICY_LAN_MAX_AGE_MS = 30000;
constexpr int QIX_GUARD_MAX = 4;

// Covers an address when the families are equal and the first prefix bits are equal (bits behind
// the prefix are neither cleared nor compared); covers a port when port_lo <= port <= port_hi.
struct qix_rule {
    uint32_t family; // AF_INET or AF_INET6
    uint8_t addr[16]; // network order; IPv4 in the first 4 bytes
    uint32_t prefix;
    uint16_t port_lo, port_hi;
};

struct qix_rev_perm {
    uint16_t port_lo, port_hi;
    uint8_t lan; // the listener may bind beyond loopback
};

// A zero-filled record is an empty policy.
struct qix_policy {
    qix_rule tcp[QIX_POLICY_MAX_TCP];
    int32_t ntcp;
    uint8_t lan;       // "lan" was given
    uint8_t allow_all; // "*" was given
    qix_rule lan_table[QIX_POLICY_MAX_LAN];
    int32_t nlan;
    int64_t lan_built_ms; // monotonic; 0 = never
    qix_rev_perm rev[QIX_POLICY_MAX_REVERSE];
    int32_t nrev;
    qix_rule udp[QIX_POLICY_MAX_UDP];
    int32_t nudp;
};

// Empties the TCP and UDP rules and the reverse permissions and clears both flags; the LAN
// table stays.
void qix_policy_clear(qix_policy *p);
// "*" allows everything, "lan" this computer's networks, else one TCP rule. 0, or -1 when the
// text does not parse or 64 rules are present.
int qix_policy_add(qix_policy *p, const char *text);
// One UDP rule ("*" and "lan" are not special). 0, or -1 on bad text or 32 rules present.
int qix_policy_add_udp(qix_policy *p, const char *text);
// One reverse permission. 0, or -1 on bad text or 16 present.
int qix_policy_add_reverse(qix_policy *p, const char *text);
// Rebuilds the LAN table from the interface list; records the time even when none is listed.
void qix_policy_refresh(qix_policy *p);

// Each answers 1 or 0; a null policy and families other than IPv4 and IPv6 give 0. An
// IPv4-mapped IPv6 target counts as IPv4; for allowed and udp_allowed 0.x.x.x counts as
// 127.0.0.1.
int qix_policy_allowed(qix_policy *p, const sockaddr *sa);
int qix_policy_udp_allowed(const qix_policy *p, const sockaddr *sa);
int qix_policy_lan_peer(qix_policy *p, const sockaddr *sa); // rebuilds a stale LAN table first
// Some rule covers the address with a port range that reaches 0 or 65535 (the target's port
// plays no part).
int qix_policy_rules_match(const qix_rule *rules, int count, const sockaddr *sa);
// May the peer have a reverse forward listening on port (0: any port); reaches_lan is set when
// the listener binds beyond loopback.
int qix_policy_reverse_ok(const qix_policy *p, uint32_t port, int reaches_lan);

// Why qix_policy_allowed refuses the target sa, for the device's log and its peer: the text
// (at most size - 1 characters) says what the policy lacks and which "qix resource add" would
// publish the target, e.g. "not in --allow lan: 198.18.2.0/24 is not a private network; qix
// resource add net 198.18.2.0/24 NAME publishes it". Reads the interface list (only when lan is
// given); meant for a refusal that is about to be told, not for every check.
void qix_policy_why(const qix_policy *p, const sockaddr *sa, char *out, size_t size);

// The same for a UDP target that qix_policy_udp_allowed refuses: "not a published udp resource
// (--allow publishes TCP only); qix resource add udp 10.0.0.5:53 NAME publishes it" (the
// parenthesis when lan or "*" is given, or a TCP rule covers the target).
void qix_policy_why_udp(const qix_policy *p, const sockaddr *sa, char *out, size_t size);

// Parses one rule: ADDR[/PREFIX][:PORTS] for IPv4, [ADDR][/PREFIX][:PORTS] or ADDR[/PREFIX]
// for IPv6, every spelling of one address read alike. 0, or -1. This is how the policy's table
// reads what it is given (qix_policy_add): rules stored or heard from an older qix load as they
// did, also an IPv6 form of IPv4 addresses, which matches nobody.
int qix_policy_parse_rule(const char *text, qix_rule *out);
// A new rule, from a user or the platform: as qix_policy_parse_rule, and an IPv6 form of IPv4
// addresses that no peer is ever seen with (IPv4-mapped, -compatible, -translated: an IPv4 peer
// is matched as IPv4) is no rule, since it would match nobody; nor is a network of unspecified
// addresses (0.0.0.0/8, ::). Null with the rule in out (if given), or why the text is no rule
// (for a user).
const char *qix_policy_rule_why(const char *text, qix_rule *out);

// Registers a control-interface address (IPv4 or IPv6 with port); duplicates and a fifth are
// ignored.
void qix_guard_control(const sockaddr *sa);
// 1 when a TCP forward to this target must be refused, else 0.
int qix_guard_blocked(const sockaddr *sa);
void qix_guard_reset(void); // test seam: forgets every registered address

// Test seam: the interface list that the LAN table and the guard read. Process-wide; null
// restores the system's list.
typedef int (*qix_if_list_fn)(qix_if_addr *out, int max, void *arg);
void qix_policy_set_if_list(qix_if_list_fn fn, void *arg);
