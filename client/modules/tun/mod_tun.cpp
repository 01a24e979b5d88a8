// The module "tun" (mod_tun.h): the slots of its module record, the slots of its forward kind,
// and the peer-candidate filter.
#include "mod_tun.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

#include "engine/core/engine.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "tundev.h"

namespace {

constexpr size_t SUMMARY_MAX = 200;
const char *const DEFAULT_ADDR = "198.19.255.1";

// One per qix_engine, made in t_create and freed in t_destroy. The same pointer is the module's
// state, the ctx of the forward kind and the argument of the peer-candidate filter, so it has to
// outlive the use of all three.
struct tun_mod {
    qix_engine *e;
    qix_tun *tun; // none until the first -T forward comes up
    qix_tun_settings s;
};

tun_mod *state_of(qix_engine *e) { return static_cast<tun_mod *>(qix_mod_state(e, &qix_mod_tun)); }

// ---- the forward kind ------------------------------------------------------------------------

int k_parse(void *, const char *spec, char *out, size_t out_size, char *err, size_t err_size)
{
    uint32_t net;
    int prefix;
    if (qix_tun_parse(spec, &net, &prefix, err, err_size) < 0)
        return -1;
    in_addr a{htonl(net)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    snprintf(out, out_size, "%s/%d", text, prefix);
    return 0;
}

// Answers -1 when the network itself is refused and -3 when only the device's name stands in the
// way. qix_tun_name gives "" for a null engine too, so the held test also runs before the first
// k_up; once the device is open it is skipped, as the holder is then this engine.
int k_check(void *ctx, const char *spec, char *err, size_t err_size)
{
    tun_mod *m = static_cast<tun_mod *>(ctx);
    int rc = qix_tun_check(&m->s, m->e->node_up ? &m->e->node : nullptr, spec, err, err_size);
    // Until this engine has the device open, another process may hold the name: the route
    // could never come up, so it is refused now rather than said "added".
    if (rc == 0 && !qix_tun_name(m->tun)[0] && qix_tundev_held(m->s.name)) {
        snprintf(err, err_size, "-T %s: the TUN %s (tun_name): %s", spec, m->s.name, QIX_TUNDEV_HELD);
        return -3;
    }
    return rc;
}

qix_call *tun_call(void *ctx, uint32_t fwd)
{
    tun_mod *m = static_cast<tun_mod *>(ctx);
    return m->e->peers ? qix_peers_fwd_call(m->e->peers, fwd) : nullptr;
}

// The forward counts the connection and hears how it ends (a target the device refuses).
void tun_opened(void *ctx, uint32_t fwd, qix_call *call, uint32_t id, const char *host,
                uint16_t port)
{
    tun_mod *m = static_cast<tun_mod *>(ctx);
    if (m->e->peers)
        qix_peers_fwd_sub(m->e->peers, fwd, call, id, host, port);
}

const qix_tun_cbs tun_cbs = {tun_call, tun_opened};

// The engine is made once and kept: if adding the route fails, or k_down later removes the last
// one, m->tun stays for the next k_up. qix_tun_new opens no device; qix_tun_route_add does that
// when it needs one. Settings and callbacks are copied there, while m is held by pointer as their
// argument.
int k_up(void *ctx, uint32_t fwd, const char *spec, char *err, size_t err_size)
{
    tun_mod *m = static_cast<tun_mod *>(ctx);
    if (!m->tun) {
        m->tun = qix_tun_new(m->e->loop, m->e->node_up ? &m->e->node : nullptr, &m->s, &tun_cbs, m);
        if (!m->tun) {
            snprintf(err, err_size, "no memory");
            return -1;
        }
    }
    return qix_tun_route_add(m->tun, fwd, spec, err, err_size);
}

void k_down(void *ctx, uint32_t fwd)
{
    tun_mod *m = static_cast<tun_mod *>(ctx);
    if (m->tun)
        qix_tun_route_del(m->tun, fwd);
}

void k_kick(void *ctx)
{
    tun_mod *m = static_cast<tun_mod *>(ctx);
    if (m->tun)
        qix_tun_kick(m->tun);
}

const char *k_name(void *ctx)
{
    tun_mod *m = static_cast<tun_mod *>(ctx);
    return qix_tun_name(m->tun);
}

// Filled by position, so the functions must stand in the order of the fields of qix_peer_kind.
const qix_peer_kind tun_kind = {'T', k_parse, k_check, k_up, k_down, k_kick, k_name};

// ---- the peer-candidate filter ---------------------------------------------------------------

int into_tun(void *arg, const sockaddr *addr, const char *text, const char *call_id)
{
    tun_mod *m = static_cast<tun_mod *>(arg);
    // The open device's own name comes first, because the name it got is reported by the open
    // call; the configured name serves while no device is up.
    const char *name = m->tun && qix_tun_name(m->tun)[0] ? qix_tun_name(m->tun) : m->s.name;
    return qix_tun_routed_into(name, addr, text, call_id);
}

// ---- the module's slots -----------------------------------------------------------------------

int t_create(qix_engine *e, char *err, size_t err_len)
{
    tun_mod *m = new (std::nothrow) tun_mod{};
    if (!m) {
        snprintf(err, err_len, "no memory");
        return -1;
    }
    m->e = e;
    qix_tun_keys_read(qix_conf_get(&e->conf, "tun_name", nullptr),
                      qix_conf_get(&e->conf, "tun_mtu", nullptr),
                      qix_conf_get(&e->conf, "tun_addr", nullptr), &m->s);
    // Nothing is registered before this point, so the out-of-memory return above leaves no pointer
    // to a missing state behind.
    qix_mod_set_state(e, &qix_mod_tun, m);
    if (e->peers)
        qix_peers_add_kind(e->peers, &tun_kind, m);
    e->node.into_tun = into_tun;
    e->node.into_tun_arg = m;
    return 0;
}

int t_end(qix_engine *e, int phase)
{
    tun_mod *m = state_of(e);
    // The engine goes in phase 2 only. Clearing the pointer lets t_destroy call qix_tun_free
    // again, which does nothing on null, and makes the status slots and k_kick skip it.
    if (m && phase == 2) {
        qix_tun_free(m->tun);
        m->tun = nullptr;
    }
    return 0;
}

void t_destroy(qix_engine *e)
{
    tun_mod *m = state_of(e);
    if (!m)
        return;
    // The filter is taken back only if it still points at this state; it must be gone before m is
    // deleted, or the node would call into_tun with a dangling argument.
    if (e->node.into_tun_arg == m) {
        e->node.into_tun = nullptr;
        e->node.into_tun_arg = nullptr;
    }
    qix_tun_free(m->tun);
    qix_mod_set_state(e, &qix_mod_tun, nullptr);
    delete m;
}

void t_status_text(qix_engine *e, qix_out *out)
{
    tun_mod *m = state_of(e);
    // Until a first -T forward has made the engine, the status has no tun line at all, and
    // t_status_json leaves out its key in the same way.
    if (!m || !m->tun)
        return;
    char line[SUMMARY_MAX];
    qix_tun_summary(m->tun, line, sizeof line);
    qix_out_printf(out, "\ntun:     %s\n", line);
}

void t_status_json(qix_engine *e, qix_out *out, int *first)
{
    tun_mod *m = state_of(e);
    if (!m || !m->tun)
        return;
    qix_mod_jkey(out, first, "tun");
    qix_tun_status_json(m->tun, out);
}

int t_check(qix_engine *, const char *key, const char *value, qix_out *out)
{
    return qix_tun_key_check(key, value, out);
}

const char *const t_keys[] = {"tun_name", "tun_mtu", "tun_addr", nullptr};

} // namespace

const qix_module qix_mod_tun = [] {
    qix_module m{};
    m.name = "tun";
    m.create = t_create;
    m.end = t_end;
    m.destroy = t_destroy;
    m.status_json = t_status_json;
    m.status_text = t_status_text;
    m.conf_keys = t_keys;
    m.conf_check = t_check;
    return m;
}();

void qix_tun_keys_read(const char *name, const char *mtu, const char *addr, qix_tun_settings *out)
{
    *out = qix_tun_settings{};
    // A name longer than 15 characters is cut to fit. The fields not set here (dev, session,
    // if_list) stay null, which selects the system's devices, the call layer and the system's
    // interface list.
    snprintf(out->name, sizeof out->name, "%s", name && *name ? name : "qix0");
    char *end = nullptr;
    long n = mtu && *mtu ? strtol(mtu, &end, 10) : 0;
    // end stays null when no value was parsed. "1400" gives 1400; "1400x" leaves end at the x, so
    // 0 goes in and 9000 comes out, just as for an unset key.
    out->mtu = qix_tun_mtu_of(end && *end ? 0 : n);
    in_addr a;
    if (!addr || inet_pton(AF_INET, addr, &a) != 1)
        inet_pton(AF_INET, DEFAULT_ADDR, &a);
    out->addr = a.s_addr;
}

int qix_tun_key_check(const char *key, const char *value, qix_out *out)
{
    if (strcmp(key, "tun_mtu") != 0)
        return 0;
    // A null or empty tun_mtu is refused here, and since ok is tested before *p, a null value is
    // never read.
    bool ok = value && *value;
    for (const char *p = value; ok && *p; p++)
        ok = *p >= '0' && *p <= '9';
    while (ok && value[0] == '0' && value[1])
        value++; // leading zeros
    // With leading zeros gone, at most four digits remain, so atoi cannot overflow: "0001400" is
    // judged as 1400, "9001" fails on its value and "10000" on its length.
    if (ok && strlen(value) <= 4 && atoi(value) <= QIX_TUN_MTU_MAX)
        return 0;
    qix_out_printf(out, "tun_mtu: a number from 0 to 9000\n");
    return 2;
}

int qix_tun_routed_into(const char *dev_name, const sockaddr *addr, const char *text,
                        const char *call_id)
{
    if (!addr || addr->sa_family != AF_INET || !dev_name || !*dev_name)
        return 0; // the device carries no IPv6: nothing of it is routed into it
    uint32_t index = 0;
    char name[IF_NAMESIZE] = "";
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(addr);
    // Both the index and the name must be found before the comparison; a route that cannot be
    // resolved counts as not ours, so the candidate stays in use.
    if (qix_route4_oif(in->sin_addr.s_addr, &index) != 0 || !if_indextoname(index, name) ||
        strcmp(name, dev_name) != 0)
        return 0;
    QIX_LOGI("call %s: peer candidate %s is routed into %s here (a -T network): not punched",
             call_id ? call_id : "", text ? text : "", name);
    return 1;
}
