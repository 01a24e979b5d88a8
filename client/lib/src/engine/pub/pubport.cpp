// Public ports: admission of each connection of a public forward, the record it keeps until it
// ends, draining for quota, and the public ports document.
//
// Admission, in order: 1. the client address (IPv4-mapped becomes IPv4), 2. the allow list,
// 3. draining ("quota"), 4. connections per mapping, 5.-7. the client address's slot: open
// connections and a token bucket of new connections per minute, 8. the record. A connection is
// counted on its forward and its slot only with a record to give the counts back at its end.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/peers/fwd_internal.h"
#include "engine/peers/peers.h"
#include "engine/pub/pubport.h"
#include "node/core/node.h"
#include "platform/conf.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "qix/call.h"
#include "tunnel/policy.h"

namespace {

constexpr double MINUTE_MS = 60000.0;
constexpr int LIMIT_MAX = 100000; // of a configured limit

void *(*g_alloc)(void *, size_t) = realloc;

qix_peers *table_of(const qix_forward *f) { return f->peer->table; }

void addr_key(const sockaddr_storage &a, uint8_t key[16])
{
    memset(key, 0, 16);
    if (a.ss_family == AF_INET6) {
        memcpy(key, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, 16);
        return;
    }
    key[10] = key[11] = 0xff;
    memcpy(key + 12, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, 4);
}

// The client address, an IPv4-mapped IPv6 address as plain IPv4. 0, or -1.
int client_addr(int fd, sockaddr_storage *out)
{
    socklen_t len = sizeof *out;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(out), &len) < 0)
        return -1;
    if (out->ss_family == AF_INET6) {
        auto a6 = reinterpret_cast<sockaddr_in6 &>(*out);
        if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
            return 0;
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = a6.sin6_port;
        memcpy(&a4.sin_addr, a6.sin6_addr.s6_addr + 12, 4);
        memset(out, 0, sizeof *out);
        memcpy(out, &a4, sizeof a4);
        return 0;
    }
    return out->ss_family == AF_INET ? 0 : -1;
}

double capacity(int rate) { return rate <= 1 ? 1.0 : rate / 2.0; }

// The slot of this address (made or taken over), or -1 when every slot holds open connections
// or the table cannot be made.
int slot_for(qix_peers *t, const uint8_t key[16], uint64_t now)
{
    if (!t->pub_addrs &&
        !(t->pub_addrs = static_cast<qix_pub_addr *>(calloc(QIX_PUB_ADDR_SLOTS, sizeof(qix_pub_addr)))))
        return -1;
    int free_slot = -1, idle = -1;
    for (int i = 0; i < QIX_PUB_ADDR_SLOTS; i++) {
        const qix_pub_addr &s = t->pub_addrs[i];
        if (s.in_use && memcmp(s.key, key, 16) == 0)
            return i;
        if (!s.in_use && free_slot < 0)
            free_slot = i;
        if (s.in_use && s.open == 0 && (idle < 0 || s.last < t->pub_addrs[idle].last))
            idle = i;
    }
    int i = free_slot >= 0 ? free_slot : idle;
    if (i < 0)
        return -1;
    qix_pub_addr &s = t->pub_addrs[i];
    s = qix_pub_addr{};
    memcpy(s.key, key, 16);
    s.in_use = 1;
    s.tokens = capacity(t->pub_rate_per_addr);
    s.last = now;
    return i;
}

// Steps 5 to 7: the reason of a refusal, or null with *slot set (-1: not counted).
const char *address_check(qix_peers *t, const sockaddr_storage &client, int *slot)
{
    *slot = -1;
    int per_addr = t->pub_max_per_addr, rate = t->pub_rate_per_addr;
    if (per_addr == 0 && rate == 0)
        return nullptr;
    uint8_t key[16];
    addr_key(client, key);
    uint64_t now = (uint64_t)qix_mono_ms();
    int i = slot_for(t, key, now);
    if (i < 0)
        return nullptr;
    qix_pub_addr &s = t->pub_addrs[i];
    if (rate >= 1) {
        s.tokens += (double)(now - s.last) * rate / MINUTE_MS;
        if (s.tokens > capacity(rate))
            s.tokens = capacity(rate);
    }
    s.last = now;
    if (per_addr >= 1 && s.open >= per_addr)
        return "address_full";
    if (rate >= 1 && s.tokens < 1.0)
        return "address_rate";
    *slot = i;
    return nullptr;
}

void report_refused(qix_peers *t, qix_peer *p, uint64_t mapping, int port,
                    const sockaddr_storage &client, const char *reason, int was_open)
{
    if (t->cbs.peer_refused) {
        char text[QIX_ADDR_TEXT];
        qix_addr_str(reinterpret_cast<const sockaddr *>(&client), text, sizeof text);
        t->cbs.peer_refused(p, mapping, (uint16_t)port, text, reason, was_open, t->user);
    }
}

int fwd_port(const qix_forward *f) { return f->local_port ? f->local_port : f->bind_port; }

qix_pub_conn *find(qix_peers *t, uint64_t id)
{
    for (int i = 0; id && i < t->pub_count; i++)
        if (t->pubs[i].id == id)
            return &t->pubs[i];
    return nullptr;
}

// Ends a record: it leaves the array, its counts go back, and the end is reported (with a
// reason: a failure after admission; without: the connection's figures).
void conn_end(qix_peers *t, qix_pub_conn *rec, const qix_sublink_stats *stats, const char *reason)
{
    qix_pub_conn c = *rec;
    *rec = t->pubs[--t->pub_count];
    qix_forward *f = c.peer ? qix_peer_forward_at(c.peer, (int)c.index) : nullptr;
    if (f && f->id == c.fwd_id && f->pub_open > 0)
        f->pub_open--;
    if (c.slot >= 0 && t->pub_addrs && t->pub_addrs[c.slot].open > 0)
        t->pub_addrs[c.slot].open--;
    if (reason) {
        report_refused(t, c.peer, c.mapping, c.port, c.client, reason, 1);
        return;
    }
    if (t->cbs.peer_conn) {
        char text[QIX_ADDR_TEXT];
        qix_addr_str(reinterpret_cast<const sockaddr *>(&c.client), text, sizeof text);
        t->cbs.peer_conn(c.peer, c.call, c.mapping, (uint16_t)c.port, text, c.start,
                         qix_node_time(t->node), stats, t->user);
    }
}

// A new allow list holds for what runs too: each open connection of f that it refuses ends
// ("allow_from"), the others go on. A connection that a session carries is reset there and ends
// with its figures; one still waiting for the session is closed and ends as refused.
void refilter(qix_forward *f)
{
    qix_peers *t = table_of(f);
    if (!f->allow_count || !t->pub_count)
        return;
    auto *ids = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * (size_t)t->pub_count));
    if (!ids)
        return;
    int n = 0;
    for (int i = 0; i < t->pub_count; i++) {
        const qix_pub_conn &c = t->pubs[i];
        if (c.peer == f->peer && c.index == (uint32_t)f->index && c.fwd_id == f->id &&
            !qix_policy_rules_match(f->allow, f->allow_count, reinterpret_cast<const sockaddr *>(&c.client)))
            ids[n++] = c.id;
    }
    // Ending one reports it and moves records: each is looked up again by its id.
    for (int i = 0; i < n; i++) {
        qix_pub_conn *c = find(t, ids[i]);
        if (!c)
            continue;
        if (c->call && qix_call_sub_reset(c->call, c->sub, "allow_from"))
            continue; // its sub-connection's end ends the record
        if (c->peer)
            wait_drop_pub(c->peer, c->id);
        if ((c = find(t, ids[i])))
            conn_end(t, c, nullptr, "allow_from");
    }
    free(ids);
    if (n)
        QIX_LOGI("%s: %s: the new allow list ends %d open connection(s)", qix_peer_name(f->peer), f->text, n);
}

int grow(qix_peers *t)
{
    if (t->pub_count < t->pub_cap)
        return 0;
    int cap = t->pub_cap ? t->pub_cap * 2 : QIX_PUB_CONNS_FIRST_CAP;
    auto *n = static_cast<qix_pub_conn *>(g_alloc(t->pubs, (size_t)cap * sizeof(qix_pub_conn)));
    if (!n)
        return -1;
    t->pubs = n;
    t->pub_cap = cap;
    return 0;
}

} // namespace

void qix_pub_alloc_set(void *(*fn)(void *, size_t)) { g_alloc = fn ? fn : realloc; }

namespace {

// A decimal number written with a leading zero in an IPv4 address or in a prefix (01.2.3.4,
// 1.2.3.4/08); the hexadecimal groups of an IPv6 address may have them.
bool leading_zero(const char *text)
{
    const char *slash = strchr(text, '/');
    if (slash && slash[1] == '0' && slash[2] >= '0' && slash[2] <= '9')
        return true;
    if (strchr(text, ':'))
        return false;
    for (const char *p = text; *p; p++)
        if (*p == '0' && (p == text || p[-1] == '.') && p[1] >= '0' && p[1] <= '9')
            return true;
    return false;
}

} // namespace

const char *qix_pub_allow_why(const char *text, qix_rule *out)
{
    static const char NOT_ONE[] = "not an address or network (203.0.113.7, 203.0.113.0/24, 2001:db8::/32)";
    // The address parser takes no number with a leading zero (01.2.3.4, octal to some); the
    // prefix takes the same rule, so that no text is stored as written and read otherwise.
    if (text && leading_zero(text))
        return "a number with a leading zero";
    if (!text || !*text || strcmp(text, "*") == 0 || strcmp(text, "lan") == 0)
        return NOT_ONE;
    // The access rule's own reading: every spelling alike, no IPv6 form of IPv4 that no
    // visitor has.
    qix_rule rule;
    if (const char *why = qix_policy_rule_why(text, &rule))
        return why;
    // A visitor is matched by address alone: a port would match nobody.
    if (rule.port_lo != 0 || rule.port_hi != 65535)
        return "an allow list names addresses and networks, no port";
    if (out)
        *out = rule;
    return nullptr;
}

int qix_pub_allow_parse(const char *text, qix_rule *out)
{
    return qix_pub_allow_why(text, out) ? -1 : 0;
}

int qix_peer_forward_set_public(qix_peer *p, int index, const char *const *allow, int count,
                                uint32_t rate)
{
    qix_forward *f = qix_peer_forward_at(p, index);
    if (!f || f->udp || count < 0 || count > QIX_PUB_ALLOW_MAX || (count && !allow))
        return -1;
    qix_rule *rules = nullptr;
    if (count && !(rules = static_cast<qix_rule *>(malloc(sizeof(qix_rule) * (size_t)count))))
        return -1;
    for (int i = 0; i < count; i++)
        if (qix_pub_allow_parse(allow[i], &rules[i]) < 0) {
            free(rules);
            return -1;
        }
    free(f->allow);
    f->allow = rules;
    f->allow_count = count;
    f->pub = 1;
    f->rate = rate;
    refilter(f);
    return 0;
}

void qix_peers_set_limits(qix_peers *t, int per_mapping, int per_address, int per_minute)
{
    t->pub_max_per_map = per_mapping > 0 ? per_mapping : 0;
    t->pub_max_per_addr = per_address > 0 ? per_address : 0;
    t->pub_rate_per_addr = per_minute > 0 ? per_minute : 0;
}

void qix_peers_limits_conf(qix_peers *t, const qix_conf *conf, const char *key, int value)
{
    struct limit {
        const char *key;
        int def;
    };
    static const limit keys[] = {{"hosted_max_conns", 128}, {"hosted_ip_conns", 32}, {"hosted_ip_rate", 120}};
    int v[3];
    for (int i = 0; i < 3; i++) {
        if (key && strcmp(key, keys[i].key) == 0) {
            v[i] = value;
            continue;
        }
        const char *text = qix_conf_get(conf, keys[i].key, nullptr);
        char *end = nullptr;
        long n = text ? strtol(text, &end, 10) : keys[i].def;
        if (text && (end == text || *end || n < 0 || n > LIMIT_MAX)) {
            QIX_LOGW("config: %s: a number from 0 to %d; %d used", keys[i].key, LIMIT_MAX, keys[i].def);
            n = keys[i].def;
        }
        v[i] = (int)n;
    }
    qix_peers_set_limits(t, v[0], v[1], v[2]);
}

int qix_pub_admit(qix_forward *f, int fd, uint64_t *pub_id)
{
    qix_peers *t = table_of(f);
    *pub_id = 0;
    sockaddr_storage client{};
    int slot = -1;
    const char *why = nullptr;
    if (client_addr(fd, &client) < 0 ||
        (f->allow_count &&
         !qix_policy_rules_match(f->allow, f->allow_count, reinterpret_cast<const sockaddr *>(&client))))
        why = "allow_from";
    else if (f->draining)
        why = "quota";
    else if (t->pub_max_per_map >= 1 && f->pub_open >= t->pub_max_per_map)
        why = "mapping_full";
    else
        why = address_check(t, client, &slot);
    if (why) {
        qix_sock_close(fd);
        char text[QIX_ADDR_TEXT];
        QIX_LOGD("%s: %s: connection from %s refused (%s)", qix_peer_name(f->peer), f->text,
                 qix_addr_str(reinterpret_cast<const sockaddr *>(&client), text, sizeof text), why);
        report_refused(t, f->peer, f->mapping_id, fwd_port(f), client, why, 0);
        return -1;
    }
    // Admitted. Without a record nothing could give the counts back: the connection goes on
    // uncounted (and unreported at its end), its token spent.
    qix_pub_addr *s = slot >= 0 ? &t->pub_addrs[slot] : nullptr;
    if (s && t->pub_rate_per_addr >= 1)
        s->tokens -= 1.0;
    if (grow(t) == 0) {
        qix_pub_conn &c = t->pubs[t->pub_count++];
        c = qix_pub_conn{};
        c.id = ++t->pub_ids;
        c.peer = f->peer;
        c.index = (uint32_t)f->index;
        c.fwd_id = f->id;
        c.port = fwd_port(f);
        c.mapping = f->mapping_id;
        c.client = client;
        c.start = qix_node_time(t->node);
        c.slot = slot;
        f->pub_open++;
        if (s)
            s->open++;
        *pub_id = c.id;
    } else {
        QIX_LOGW("%s: %s: connection admitted without its record (no memory): not counted",
                 qix_peer_name(f->peer), f->text);
    }
    if (t->cbs.peer_opened) {
        char text[QIX_ADDR_TEXT];
        qix_addr_str(reinterpret_cast<const sockaddr *>(&client), text, sizeof text);
        t->cbs.peer_opened(f->peer, f->mapping_id, (uint16_t)fwd_port(f), text, t->user);
    }
    return 0;
}

void qix_pub_handed(qix_peers *t, uint64_t pub_id, qix_call *call, uint32_t id)
{
    if (qix_pub_conn *c = find(t, pub_id)) {
        c->call = call;
        c->sub = id;
    }
}

void qix_pub_failed(qix_peers *t, uint64_t pub_id, const char *reason)
{
    if (qix_pub_conn *c = find(t, pub_id))
        conn_end(t, c, nullptr, reason);
}

void qix_pub_sublink_done(qix_peers *t, qix_call *call, uint32_t id, const qix_sublink_stats *stats)
{
    for (int i = 0; i < t->pub_count; i++)
        if (t->pubs[i].call == call && t->pubs[i].sub == id) {
            conn_end(t, &t->pubs[i], stats, nullptr);
            return;
        }
}

void qix_pub_call_gone(qix_peers *t, qix_call *call)
{
    for (int i = 0; i < t->pub_count;) {
        if (call && t->pubs[i].call == call)
            conn_end(t, &t->pubs[i], nullptr, nullptr);
        else
            i++;
    }
}

void qix_pub_peer_gone(qix_peers *t, qix_peer *p)
{
    for (int i = 0; i < t->pub_count; i++)
        if (t->pubs[i].peer == p)
            t->pubs[i].peer = nullptr;
}

void qix_pubport_free(qix_peers *t)
{
    free(t->pubs);
    t->pubs = nullptr;
    t->pub_count = t->pub_cap = 0;
    free(t->pub_addrs);
    t->pub_addrs = nullptr;
}

int qix_pub_drain_ms(void)
{
    const char *v = getenv("QIX_TEST_DRAIN_MS");
    int ms = v ? atoi(v) : 0;
    return ms > 0 ? ms : QIX_PUB_DRAIN_MAX_MS;
}

int qix_peer_forward_drain(qix_peer *p, int index, int on)
{
    qix_forward *f = qix_peer_forward_at(p, index);
    if (!f)
        return -1;
    if (on) {
        if (!f->draining)
            f->drain_since = qix_mono_ms();
        f->draining = 1;
        return 0;
    }
    f->draining = 0;
    if (f->quota_closed) {
        f->quota_closed = 0;
        fwd_start(f);
    }
    return 0;
}

int qix_peer_forward_drained(qix_peer *p, int index)
{
    qix_forward *f = qix_peer_forward_at(p, index);
    if (!f)
        return 0;
    if (f->draining && !f->quota_closed) {
        qix_call *call = qix_peer_call(p);
        // The quota's bound: what still runs once the drain's time is over is ended (reset
        // there, so each ends with its figures; its record's end makes the count 0 by the next
        // poll). Bytes after the quota ran out stay within the slow rate times this time.
        if (call && qix_call_group_count(call, f->id) > 0 &&
            qix_mono_ms() - f->drain_since >= (uint64_t)qix_pub_drain_ms()) {
            int n = qix_call_group_reset(call, f->id, "quota");
            if (n > 0)
                QIX_LOGI("%s: %s: %d open connection(s) ended (quota, after %d s)", qix_peer_name(p),
                         f->text, n, qix_pub_drain_ms() / 1000);
        }
        if (!call || qix_call_group_count(call, f->id) == 0) {
            fwd_stop(f);
            f->quota_closed = 1;
            QIX_LOGI("%s: %s: closed (quota)", qix_peer_name(p), f->text);
        }
    }
    return f->quota_closed ? 1 : 0;
}

void qix_peers_public_json(qix_peers *t, int closing, qix_out *out)
{
    if (closing && !t->closing) {
        t->closing = 1;
        QIX_LOGI("public ports: closing (stopping), %d connection(s) open", t->pub_count);
    }
    qix_out_printf(out, "{\"open\":%d,\"closing\":%s,\"mappings\":[", t->pub_count,
                   t->closing ? "true" : "false");
    bool first = true;
    for (qix_peer *p = qix_peers_first(t); p; p = qix_peer_next(p)) {
        for (int i = 0; i < QIX_FWD_MAX; i++) {
            qix_forward *f = qix_peer_forward_at(p, i);
            if (!f || !f->pub)
                continue;
            if (t->closing && (f->fd >= 0 || f->retry_t)) {
                fwd_stop(f);
                QIX_LOGI("%s: %s: closed (stopping)", qix_peer_name(p), f->text);
            }
            qix_out_printf(out, "%s{\"mapping_id\":\"%llu\",\"port\":%d,\"listening\":%s,\"conns\":%d}",
                           first ? "" : ",", (unsigned long long)f->mapping_id, f->bind_port,
                           f->fd >= 0 ? "true" : "false", f->pub_open);
            first = false;
        }
    }
    qix_out_printf(out, "]}");
}
