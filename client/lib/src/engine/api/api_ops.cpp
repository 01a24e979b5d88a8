// Public operations on sessions, the node, pairing and the owner binding. Each body runs on the
// engine thread (or on the caller's while the engine is not running) with an argument record on
// the caller's stack; output records follow the size rule of the public records.
#include <cstdio>
#include <cstring>

#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "qix/call.h"

namespace {

constexpr size_t APP_UNIT_MAX = 16384;
// Smallest element stride accepted for the pairing array. The stride is checked before the engine
// call because copy_out by itself would accept a record of 8 bytes.
constexpr size_t PAIRING_INFO_MIN = 48;
constexpr size_t PASSWORD_BUF_MAX = 1048576;

// Copies the library's full record into the caller's, whose first 8 bytes give its size: the
// bytes both layouts know, zero beyond, the caller's size kept. -1 for a record below 8 bytes.
template <typename T> int copy_out(void *dst, const T &full)
{
    // The size must be read before the copy below, which overwrites these same 8 bytes. memcpy
    // avoids assuming the alignment of an untyped pointer.
    uint64_t size;
    memcpy(&size, dst, sizeof size);
    if (size < 8)
        return QIX_EARG;
    // With a library record of 48 bytes, a caller's size of 32 receives the first 32 bytes, and a
    // size of 64 receives 48 bytes followed by 16 zeros.
    size_t n = size < sizeof full ? (size_t)size : sizeof full;
    memcpy(dst, &full, n);
    if (size > n)
        memset(static_cast<uint8_t *>(dst) + n, 0, (size_t)(size - n));
    // The copy left the library's own size in the first field, so the caller's value is put back.
    memcpy(dst, &size, sizeof size);
    return 0;
}

void clear_err(char *err, size_t size)
{
    if (err && size)
        err[0] = 0;
}

void put_err(char *err, size_t size, const char *msg)
{
    if (err && size)
        snprintf(err, size, "%s", msg);
}

bool has_callee(const qix_engine *e) { return e->callee && e->number; }

// ---- sessions ---------------------------------------------------------------------------------

struct send_args {
    uint32_t id;
    const uint8_t *data;
    size_t len;
};

int send_body(qix_engine *e, void *arg)
{
    send_args *a = static_cast<send_args *>(arg);
    qix_call *call = qix_session_call(e, a->id);
    if (!call)
        return QIX_ENOTFOUND;
    static const uint8_t none = 0;
    return qix_call_app_send(call, a->data ? a->data : &none, a->len) == 0 ? 0 : QIX_ESTATE;
}

struct sess_get_args {
    uint32_t id;
    qix_session_info *out;
};

int sess_get_body(qix_engine *e, void *arg)
{
    sess_get_args *a = static_cast<sess_get_args *>(arg);
    const qix_session_ent *s = qix_session_find(e, a->id);
    if (!s)
        return QIX_ENOTFOUND;
    // The peer id comes from the session entry and the rest from a snapshot of its call. The
    // record starts zeroed, so no stack bytes reach the caller.
    qix_call_info ci;
    qix_engine_call_info(e, s->call, &ci);
    qix_session_info info = {};
    info.size = sizeof info;
    info.peer_id = s->peer_id;
    info.remote_number = ci.peer;
    info.caller = ci.caller;
    info.path = (uint32_t)qix_path_code_of(ci.path);
    snprintf(info.call_id, sizeof info.call_id, "%s", ci.call_id);
    return copy_out(a->out, info);
}

struct sess_list_args {
    uint32_t *ids;
    size_t cap;
    size_t *count;
};

int sess_list_body(qix_engine *e, void *arg)
{
    sess_list_args *a = static_cast<sess_list_args *>(arg);
    size_t n = 0;
    // Counting goes on past the capacity. With 5 sessions and cap 3, the first three ids are
    // stored, count becomes 5 and the result is QIX_ESIZE; cap 0 with null ids just asks for the
    // count.
    for (int i = 0; i < e->sess_count; i++) {
        if (n < a->cap)
            a->ids[n] = e->sess[i].id;
        n++;
    }
    *a->count = n;
    return n > a->cap ? QIX_ESIZE : 0;
}

// ---- the node ---------------------------------------------------------------------------------

int node_get_body(qix_engine *e, void *arg)
{
    const qix_node &n = e->node;
    qix_node_info info = {};
    info.size = sizeof info;
    info.number = e->number;
    info.role = (uint32_t)e->role;
    // Both conditions are needed, so a login flag left set while the node is down does not read as
    // online. The server id follows online, while the account id needs just the node up.
    info.online = e->node_up && n.logged_in ? 1 : 0;
    info.server = info.online ? n.server_id : 0;
    info.account = e->node_up ? n.account_id : 0;
    info.enrolling = e->has_model && !e->number ? 1 : 0;
    if (e->node_up && n.nat.have_result && n.nat.udp_ok) {
        info.nat_mapping = n.nat.mapping;
        info.nat_filtering = n.nat.filter;
        // The address bytes are printed in the order they lie in memory, with no swap. While the
        // address is 0, public_addr stays an empty string.
        if (n.nat.pub_ip) {
            const uint8_t *ip = reinterpret_cast<const uint8_t *>(&n.nat.pub_ip);
            snprintf(info.public_addr, sizeof info.public_addr, "%u.%u.%u.%u:%u", ip[0], ip[1],
                     ip[2], ip[3], (unsigned)n.nat.pub_port);
        }
    }
    info.udp_port = n.port4;
    info.started = (uint64_t)(e->start_time > 0 ? e->start_time : 0);
    info.peers = e->peers ? (uint32_t)qix_peers_count(e->peers) : 0;
    info.sessions = (uint32_t)e->sess_count;
    info.unsaved = e->local.write_failed ? 1 : 0;
    return copy_out(arg, info);
}

// The peers are told even when the node is down, because their links are handled apart from the
// node's own UDP state. An engine that has not started answers QIX_ESTATE.
int net_body(qix_engine *e, void *)
{
    if (!e->started)
        return QIX_ESTATE;
    if (e->node_up)
        qix_node_udp_reset(&e->node, "the network changed");
    if (e->peers)
        qix_peers_net_changed(e->peers);
    return 0;
}

int save_body(qix_engine *e, void *) { return qix_local_save(&e->local) == 0 ? 0 : QIX_EUNSAVED; }

// ---- pairing and the owner --------------------------------------------------------------------

struct pw_get_args {
    char *buf;
    size_t size;
};

int pw_get_body(qix_engine *e, void *arg)
{
    pw_get_args *a = static_cast<pw_get_args *>(arg);
    if (!has_callee(e))
        return QIX_ESTATE;
    // The reload comes before the length is taken, so the size check and the copy work on the
    // same, current password.
    callee_reload_if_changed(e->callee);
    size_t n = strlen(e->callee->password);
    // Equality fails too, since the terminating zero needs a byte: an 8-byte password needs size
    // 9. On QIX_ESIZE the caller keeps the empty string that qix_pairing_password_get put there.
    if (n >= a->size)
        return QIX_ESIZE;
    memcpy(a->buf, e->callee->password, n + 1);
    return 0;
}

struct pw_set_args {
    const char *pw;
    char *err;
    size_t size;
};

int pw_set_body(qix_engine *e, void *arg)
{
    pw_set_args *a = static_cast<pw_set_args *>(arg);
    if (!has_callee(e))
        return QIX_ESTATE;
    size_t n = strlen(a->pw);
    switch (qix_callee_password_set(e->callee, a->pw)) {
    case 0:
        return 0;
    // The new password already applies here and just the write failed, so a caller must not treat
    // QIX_EUNSAVED as a refusal.
    case -2:
        put_err(a->err, a->size, "in effect, but the device's state could not be written");
        return QIX_EUNSAVED;
    default:
        // The setter does not tell a bad length from bad text in its code, so the length measured
        // above picks the message.
        put_err(a->err, a->size,
                n < QIX_CALLEE_PASSWORD_MIN || n > QIX_CALLEE_PASSWORD_MAX
                    ? "the password needs 8 to 127 bytes"
                    : "the password must be UTF-8 text");
        return QIX_EARG;
    }
}

struct pair_list_args {
    void *arr;
    size_t elem, cap;
    size_t *count;
};

int pair_list_body(qix_engine *e, void *arg)
{
    pair_list_args *a = static_cast<pair_list_args *>(arg);
    if (!has_callee(e))
        return QIX_ESTATE;
    qix_callee *c = e->callee;
    callee_reload_if_changed(c);
    size_t n = (size_t)c->paired_count;
    for (size_t i = 0; i < n && i < a->cap; i++) {
        qix_pairing_info p = {};
        p.size = sizeof p;
        memcpy(p.key, c->paired[i].key, 32);
        p.paired_at = (uint64_t)(c->paired[i].added > 0 ? c->paired[i].added : 0);
        // Elements lie elem bytes apart, whatever the library's own record size: with elem 64,
        // element 2 starts at byte 128.
        void *dst = static_cast<uint8_t *>(a->arr) + i * a->elem;
        uint64_t size = a->elem;
        // copy_out takes the target's size from its first 8 bytes. Writing it here means the
        // caller need not prepare the array.
        memcpy(dst, &size, sizeof size);
        copy_out(dst, p);
    }
    *a->count = n;
    return n > a->cap ? QIX_ESIZE : 0;
}

int unpair_body(qix_engine *e, void *arg)
{
    if (!has_callee(e))
        return QIX_ESTATE;
    // The argument is the bare key pointer from qix_pairing_remove, with no record around it.
    switch (qix_callee_unpair_key(e->callee, static_cast<const uint8_t *>(arg))) {
    case 0:
        return 0;
    case -1:
        return QIX_ENOTFOUND;
    case -2:
        return QIX_EUNSAVED;
    default:
        return QIX_EARG;
    }
}

int owner_reset_body(qix_engine *e, void *)
{
    if (!has_callee(e))
        return QIX_ESTATE;
    int r = qix_callee_owner_reset(e->callee);
    return r == 0 ? 0 : r == -2 ? QIX_EUNSAVED : QIX_EARG;
}

} // namespace

int qix_session_send(qix_engine *e, uint32_t session, const void *data, size_t len)
{
    if (!data && len)
        return QIX_EARG;
    // Exactly 16384 bytes still pass. Both checks run on the caller's thread, before any work
    // reaches the engine.
    if (len > APP_UNIT_MAX)
        return QIX_ESIZE;
    send_args a = {session, static_cast<const uint8_t *>(data), len};
    return qix_api_op(e, send_body, &a);
}

int qix_session_get(qix_engine *e, uint32_t session, qix_session_info *out)
{
    if (!out || out->size < 8)
        return QIX_EARG;
    sess_get_args a = {session, out};
    return qix_api_op(e, sess_get_body, &a);
}

int qix_session_list(qix_engine *e, uint32_t *ids, size_t cap, size_t *count)
{
    if (!count || (!ids && cap))
        return QIX_EARG;
    sess_list_args a = {ids, cap, count};
    return qix_api_op(e, sess_list_body, &a);
}

int qix_node_get(qix_engine *e, qix_node_info *out)
{
    if (!out || out->size < 8)
        return QIX_EARG;
    return qix_api_op(e, node_get_body, out);
}

int qix_network_changed(qix_engine *e) { return qix_api_op(e, net_body, nullptr); }

int qix_save(qix_engine *e) { return qix_api_op(e, save_body, nullptr); }

int qix_pairing_password_get(qix_engine *e, char *buf, size_t size)
{
    if (!buf || size < 1 || size > PASSWORD_BUF_MAX)
        return QIX_EARG;
    // Any later failure, such as no callee or too small a buffer, leaves an empty string instead
    // of the buffer's old content.
    buf[0] = 0;
    pw_get_args a = {buf, size};
    return qix_api_op(e, pw_get_body, &a);
}

int qix_pairing_password_set(qix_engine *e, const char *password, char *err, size_t size)
{
    clear_err(err, size);
    if (!password)
        return QIX_EARG;
    pw_set_args a = {password, err, size};
    return qix_api_op(e, pw_set_body, &a);
}

int qix_pairing_list_size(qix_engine *e, qix_pairing_info *arr, size_t elem, size_t cap,
                          size_t *count)
{
    // A null array is accepted with cap 0, which asks for the count alone; elem must be valid even
    // then.
    if (!count || (!arr && cap) || elem < PAIRING_INFO_MIN)
        return QIX_EARG;
    pair_list_args a = {arr, elem, cap, count};
    return qix_api_op(e, pair_list_body, &a);
}

int qix_pairing_remove(qix_engine *e, const uint8_t key[32])
{
    // The cast just fits the key through the untyped argument; unpair_body turns it back into a
    // pointer to const and does not write through it.
    return qix_api_op(e, unpair_body, const_cast<uint8_t *>(key));
}

int qix_owner_reset(qix_engine *e) { return qix_api_op(e, owner_reset_body, nullptr); }
