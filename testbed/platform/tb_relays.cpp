// The stand-in platform's UDP relay: one UDP socket, on loopback unless an address is given. Each accepted call gets an
// allocation (relay id and key) in "incoming" and "call_accepted"; a node binds with a sealed
// datagram under the platform's relay day key and gets an acknowledgement under the allocation's
// key; data from one bound side goes to the other, sealed again. A node's "relay_switch" for UDP
// sends the assignment to both sides again.
// The WebSocket relay: a call gets it from the start when a side reports that UDP is unusable,
// and later when a side asks for it ("relay_switch" with "mode": "ws", or "unreachable" after a
// relay that could not be reached). Both sides get the same relay id; the relay authenticates
// with the servers' key under the first server's id, or the id a test names; the answer to
// "unreachable" names the asking node's own server.
#include "tb_platform_internal.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

#include "node/nat/nat.h"
#include "node/core/node.h"
#include "platform/bytes.h"
#include "platform/loop.h"
#include "platform/sys.h"

constexpr int64_t DAY_MS = 86400000;
constexpr size_t DGRAM_MAX = 2100;
inline constexpr uint8_t LABEL_RELAY[12] = {'Q', 'I', 'X', '-', 'R', 'E', 'L', 'A', 'Y', '-', 'v', '1'};

struct tbp_alloc {
    uint8_t id[8];
    qix_siv_keys keys;
    uint8_t key[32];
    sockaddr_in side[2]; // bound addresses, port 0 when none
    uint32_t seq;
};

static void send_sealed(tb_platform *p, tbp_alloc *a, uint16_t kind, const uint8_t *data, size_t len,
                        const sockaddr_in *to)
{
    uint8_t buf[DGRAM_MAX];
    if (18 + len > sizeof buf)
        return;
    store16_le(buf + 12, kind);
    store32_le(buf + 14, a->seq++);
    if (len)
        memcpy(buf + 18, data, len);
    qix_siv_seal(&a->keys, 1, buf, len + 6);
    qix_udp_send(p->relay_fd, buf, 18 + len, reinterpret_cast<const sockaddr *>(to));
}

static tbp_alloc *alloc_by_id(tb_platform *p, const uint8_t id[8])
{
    for (auto &kv : p->allocs)
        if (memcmp(kv.second->id, id, 8) == 0)
            return kv.second;
    return nullptr;
}

// "address:port" (port 0: any), or loopback with any port when empty. 0, or -1.
static int where_of(const std::string &where, sockaddr_in *at)
{
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage ss;
    if (where.empty())
        return 0;
    if (qix_addr_parse(where.c_str(), &ss) < 0 || ss.ss_family != AF_INET)
        return -1;
    memcpy(at, &ss, sizeof *at);
    return 0;
}

static int same(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

static int try_bind(tb_platform *p, const uint8_t *data, size_t len, const sockaddr_in *from)
{
    int64_t today = qix_unix_ms() / DAY_MS;
    for (int64_t day = today - 1; day <= today + 1; day++) {
        uint8_t k[32], plain[QIX_PKT_MAX];
        tbp_day_key(p, "relay_keys", day, k);
        qix_siv_keys keys;
        qix_siv_derive(&keys, k, QIX_LABEL_RBIND);
        qix_pkt v;
        if (qix_pkt_open(&keys, 0, data, len, plain, &v) < 0 || v.type != QIX_PKT_RELAY_BIND || v.len != 8)
            continue;
        tbp_alloc *a = alloc_by_id(p, v.payload);
        if (!a)
            return 1;
        int slot = same(a->side[0], *from) ? 0 : same(a->side[1], *from) ? 1 : !a->side[0].sin_port ? 0
                                                                        : !a->side[1].sin_port ? 1
                                                                                               : -1;
        if (slot < 0)
            slot = 1; // a side that moved: the newest binding wins
        a->side[slot] = *from;
        p->stats.relay_binds++;
        send_sealed(p, a, 8, nullptr, 0, from);
        return 1;
    }
    return 0;
}

static void relay_read(qix_loop *, int fd, int, void *arg)
{
    auto *p = static_cast<tb_platform *>(arg);
    uint8_t buf[DGRAM_MAX], plain[DGRAM_MAX];
    for (;;) {
        sockaddr_in from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            return;
        if (p->relay_blocked || from.sin_family != AF_INET)
            continue;
        if (try_bind(p, buf, (size_t)n, &from))
            continue;
        for (auto &kv : p->allocs) {
            tbp_alloc *a = kv.second;
            int side = same(a->side[0], from) ? 0 : same(a->side[1], from) ? 1 : -1;
            if (side < 0)
                continue;
            int m = qix_siv_open(&a->keys, 0, buf, (size_t)n, plain);
            if (m < 6 || load16_le(plain) != 9)
                continue;
            if (a->side[!side].sin_port) {
                send_sealed(p, a, 9, plain + 6, (size_t)m - 6, &a->side[!side]);
                p->stats.relayed++;
            }
            break;
        }
    }
}

int tbp_relay_start(tb_platform *p, const std::string &where)
{
    sockaddr_in at = {};
    if (where_of(where, &at) < 0)
        return -1;
    p->relay_fd = qix_udp_socket(AF_INET, 0);
    socklen_t len = sizeof at;
    if (p->relay_fd < 0 || bind(p->relay_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0 ||
        getsockname(p->relay_fd, reinterpret_cast<sockaddr *>(&at), &len) < 0 ||
        qix_loop_add(p->loop, p->relay_fd, QIX_EV_READ, relay_read, p) < 0) {
        qix_sock_close(p->relay_fd);
        p->relay_fd = -1;
        return -1;
    }
    char text[QIX_ADDR_TEXT];
    p->relay_at = qix_addr_str(reinterpret_cast<sockaddr *>(&at), text, sizeof text);
    return 0;
}

int tbp_ws_relay_start(tb_platform *p, const std::string &where)
{
    sockaddr_in at = {};
    if (where_of(where, &at) < 0)
        return -1;
    p->ws_relay = tb_relay_new_at(p->loop, reinterpret_cast<const sockaddr *>(&at), nullptr, p->server_priv);
    if (!p->ws_relay)
        return -1;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &at.sin_addr, host, sizeof host);
    p->ws_url = std::string("ws://") + host + ":" + std::to_string(tb_relay_port(p->ws_relay)) + "/relay";
    return 0;
}

void tbp_ws_relay_stop(tb_platform *p)
{
    tb_relay_free(p->ws_relay);
    p->ws_relay = nullptr;
}

tb_relay *tb_platform_ws_relay(tb_platform *p) { return p->ws_relay; }

void tbp_relay_stop(tb_platform *p)
{
    if (p->relay_fd >= 0) {
        qix_loop_del(p->loop, p->relay_fd);
        qix_sock_close(p->relay_fd);
    }
    p->relay_fd = -1;
    for (auto &kv : p->allocs)
        delete kv.second;
    p->allocs.clear();
}

// A side's "nat" report says that UDP does not work there.
static int udp_unusable(const std::string &nat)
{
    qix_json_tok toks[64];
    qix_json_doc doc;
    int ok = 1;
    return !nat.empty() && qix_json_parse(&doc, nat.data(), nat.size(), toks, 64) == 0 &&
           qix_json_bool(&doc, qix_json_get(&doc, 0, "udp"), &ok) == 0 && !ok;
}

// The WebSocket relay's members; fresh: a new relay id, on the server own (0: the usual one).
static std::string ws_members(tb_platform *p, tbp_call *c, int fresh, uint32_t own = 0)
{
    int64_t server_id = own ? own : p->ws_server_id ? p->ws_server_id : p->servers.empty() ? 1 : p->servers[0]->id;
    if (fresh || !c->ws) {
        c->ws = 1;
        qix_random(c->ws_id, sizeof c->ws_id);
    }
    uint8_t unused[32];
    qix_random(unused, sizeof unused); // the WebSocket relay's records are keyed by the calls
    std::string body(1024, '\0');
    qix_jw w;
    qix_jw_init(&w, body.data(), body.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "mode", "ws");
    qix_jw_kb64(&w, "relay_id", c->ws_id, sizeof c->ws_id);
    qix_jw_kb64(&w, "alloc_key", unused, sizeof unused);
    qix_jw_key(&w, "ws");
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "url", p->ws_url.c_str());
    qix_jw_kint(&w, "server_id", server_id);
    qix_jw_end(&w);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    body.resize(n > 0 ? (size_t)n : 0);
    return ",\"relay\":" + body;
}

std::string tbp_relay_members(tb_platform *p, tbp_call *c)
{
    if (p->ws_relay && (c->ws || udp_unusable(c->nat[0]) || udp_unusable(c->nat[1])))
        return ws_members(p, c, 0);
    if (p->relay_fd < 0 || !p->relay_assign)
        return "";
    tbp_alloc *&a = p->allocs[c->id];
    if (!a) {
        a = new tbp_alloc{};
        qix_random(a->id, sizeof a->id);
        qix_random(a->key, sizeof a->key);
        qix_siv_derive(&a->keys, a->key, LABEL_RELAY);
    }
    std::string body(512, '\0');
    qix_jw w;
    qix_jw_init(&w, body.data(), body.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "mode", "udp");
    qix_jw_kb64(&w, "relay_id", a->id, sizeof a->id);
    qix_jw_kb64(&w, "alloc_key", a->key, sizeof a->key);
    qix_jw_key(&w, "udp");
    qix_jw_arr(&w);
    qix_jw_str(&w, p->relay_at.c_str());
    qix_jw_end(&w);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    body.resize(n > 0 ? (size_t)n : 0);
    return ",\"relay\":" + body;
}

void tbp_relay_forget(tb_platform *p, tbp_call *c)
{
    auto it = p->allocs.find(c->id);
    if (it == p->allocs.end())
        return;
    delete it->second;
    p->allocs.erase(it);
}

int tbp_relay_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id,
                  tbp_call *c, int from_callee)
{
    (void)from_callee;
    tb_platform *p = l->srv->p;
    if (strcmp(type, "relay_release") == 0) {
        p->stats.relay_releases++;
    } else if (strcmp(type, "relay_switch") == 0) {
        p->stats.relay_switches++;
        int unreachable = 0;
        qix_json_bool(doc, qix_json_get(doc, data, "unreachable"), &unreachable);
        int mode = qix_json_get(doc, data, "mode");
        int ws = unreachable || qix_json_eq(doc, mode, "ws");
        std::string members;
        if (ws && p->ws_relay && (unreachable || !c->ws)) // both sides have it once assigned
            members = ws_members(p, c, unreachable, unreachable ? l->srv->id : 0);
        else if (qix_json_eq(doc, mode, "udp") && !c->ws) // a call on the WebSocket relay stays there
            members = tbp_relay_members(p, c);
        std::string body = "{\"call_id\":\"" + c->id + "\"" + members + "}";
        for (int side = 0; side < 2 && !members.empty(); side++)
            if (tbp_link *to = tbp_call_side(p, c, side))
                tbp_send(to, "relay_switch", nullptr, nullptr, nullptr, nullptr, body);
    } else {
        return 0;
    }
    if (id)
        tbp_send(l, type, id, "ok", nullptr, nullptr, "{}");
    return 1;
}

void tb_platform_set_ws_server(tb_platform *p, uint32_t server_id) { p->ws_server_id = server_id; }

void tb_platform_set_relay(tb_platform *p, int assign, int blocked)
{
    p->relay_assign = assign;
    p->relay_blocked = blocked;
}
