// Shared by the call fuzz targets: a device node without a platform on its own loop, with the
// callee's operations and an access policy, on a clock the target moves; and calls made by hand
// from a fixed session secret, so that their conversation id and transport keys are the same in
// every run and a seed can carry datagrams of the conversation.
//
// Every datagram the node and its calls send (to 127.0.0.1 port 9 and the like) is taken by the
// UDP send seam instead of a socket and dropped, after a check that it is one a peer could read;
// one the socket could not send (an IPv6 address on an IPv4 socket) fails as it would there.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "anliu/anl_internal.h"
#include "node/call/call.h"
#include "node/callee/callee.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/sys.h"
#include "tunnel/tunnel_internal.h"

struct fuzz_node {
    qix_loop *loop;
    qix_node node;
    qix_identity id;
    qix_callee callee;
    int64_t now_ms; // the monotonic and boot clocks
};

inline int64_t fuzz_clock_mono(void *arg) { return static_cast<fuzz_node *>(arg)->now_ms; }
inline int64_t fuzz_clock_unix(void *arg) { return 1767225600000 + static_cast<fuzz_node *>(arg)->now_ms; }

inline int fuzz_no_lookup(const char *, const char *, const addrinfo *, addrinfo **, void *) { return EAI_NONAME; }
inline void fuzz_no_release(addrinfo *, void *) {}

inline void fuzz_log_off(void *, int, const char *) {}

// A datagram leaving the node: to an IPv4 or IPv6 address, and no longer than a peer reads.
inline void fuzz_out_check(size_t len, const sockaddr *dest)
{
    if (!dest || (dest->sa_family != AF_INET && dest->sa_family != AF_INET6) ||
        len > QIX_UDP_DGRAM_MAX)
        abort();
}

// The family of each socket sent on, asked once per input (fuzz_calls_drop forgets them: an
// input's own sockets close, and their numbers come back for others).
inline int fuzz_out_family[1024]; // 0 not asked yet, else the family, or minus the errno
inline void fuzz_out_forget() { memset(fuzz_out_family, 0, sizeof fuzz_out_family); }

// 0 when the system would send the datagram, else its errno: an IPv4 socket sends to IPv4
// addresses only (a listener's answer to an IPv6 source fails as on a socket).
inline int fuzz_out_refusal(int fd, const sockaddr *dest)
{
    if (!dest)
        abort();
    if (fd < 0 || fd >= (int)(sizeof fuzz_out_family / sizeof fuzz_out_family[0]))
        return EBADF;
    int &fam = fuzz_out_family[fd];
    if (!fam) {
        int d = 0;
        socklen_t len = sizeof d;
        fam = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &d, &len) == 0 ? d : -errno;
    }
    if (fam < 0)
        return -fam;
    return fam == AF_INET && dest->sa_family != AF_INET ? EAFNOSUPPORT : 0;
}

inline ssize_t fuzz_out_send(int fd, const void *, size_t len, const sockaddr *dest, void *)
{
    fuzz_out_check(len, dest);
    if (int code = fuzz_out_refusal(fd, dest)) {
        errno = code;
        return -1;
    }
    return (ssize_t)len;
}

// A batch as sendmmsg gets it: a segmented message holds datagrams of its segment size, the
// last possibly shorter. As sendmmsg, a refused message ends the batch: -1 when it is the
// first, else the count sent before it.
inline int fuzz_out_batch(int fd, mmsghdr *msgs, unsigned count, void *)
{
    for (unsigned m = 0; m < count; m++) {
        const msghdr &h = msgs[m].msg_hdr;
        if (int code = fuzz_out_refusal(fd, static_cast<const sockaddr *>(h.msg_name))) {
            if (m > 0)
                return (int)m;
            errno = code;
            return -1;
        }
        size_t seg = 0, total = 0;
        if (h.msg_controllen) {
            const cmsghdr *cm = CMSG_FIRSTHDR(&h);
            if (!cm || cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_SEGMENT)
                abort();
            uint16_t v;
            memcpy(&v, CMSG_DATA(cm), sizeof v);
            seg = v;
        } else if (h.msg_iovlen != 1) {
            abort();
        }
        for (size_t i = 0; i < h.msg_iovlen; i++) {
            size_t len = h.msg_iov[i].iov_len;
            if (seg && (len > seg || (i + 1 < h.msg_iovlen && len != seg)))
                abort(); // the receiver would split it into other datagrams than were queued
            fuzz_out_check(len, static_cast<const sockaddr *>(h.msg_name));
            total += len;
        }
        msgs[m].msg_len = (unsigned)total;
    }
    return (int)count;
}

inline char fuzz_dir[64]; // the callee's state directory, removed at exit
inline void fuzz_dir_remove()
{
    std::error_code ec;
    std::filesystem::remove_all(fuzz_dir, ec);
}

// The node, made once per process: UDP sockets open (nothing is sent on them: the send seam
// takes what leaves), calls attached, the callee's state in a
// fresh directory, its policy allowing TCP to 127.0.0.1 port 9 and reverse listeners on
// loopback ports 50000 to 50015.
inline fuzz_node *fuzz_node_get()
{
    static fuzz_node *fn = [] {
        static qix_log_ctx quiet = {};
        quiet.fn = fuzz_log_off;
        quiet.level = QIX_LOG_TRACE; // lines are formatted, hostile texts included, then dropped
        qix_log_ctx_swap(&quiet);
        static const qix_resolve_fn no_names = {fuzz_no_lookup, fuzz_no_release, nullptr};
        qix_resolve_set_fn(&no_names);
        qix_sys_init();
        static const qix_udp_out no_sockets = {fuzz_out_send, fuzz_out_batch, nullptr};
        qix_udp_set_out(&no_sockets);
        auto *f = new fuzz_node();
        f->now_ms = 1000000;
        static qix_clock_src src = {fuzz_clock_mono, fuzz_clock_mono, fuzz_clock_unix, f};
        qix_clock_set(&src);
        f->loop = qix_loop_new();
        snprintf(fuzz_dir, sizeof fuzz_dir, "/tmp/qix-fuzz-XXXXXX");
        if (!f->loop || !mkdtemp(fuzz_dir))
            abort();
        atexit(fuzz_dir_remove);
        uint8_t seed[32];
        memset(seed, 0x42, sizeof seed);
        qix_identity_from_seed(&f->id, seed);
        qix_node_cfg cfg = {};
        cfg.no_platform = 1;
        cfg.node_role = 1;
        cfg.number = 123456782;
        if (qix_node_init(&f->node, f->loop, &cfg, &f->id, nullptr, nullptr) != 0)
            abort();
        qix_calls_attach(&f->node);
        char path[128];
        snprintf(path, sizeof path, "%s/state.json", fuzz_dir);
        qix_callee_init(&f->callee, path, cfg.number, seed, "fuzz-password");
        if (qix_policy_add(&f->callee.policy, "127.0.0.1:9") != 0 ||
            qix_policy_add_reverse(&f->callee.policy, "50000-50015") != 0)
            abort();
        qix_callee_attach(&f->callee, &f->node);
        return f;
    }();
    return fn;
}

inline sockaddr_in fuzz_addr(uint32_t host, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

// The peer every made call talks to.
inline sockaddr_in fuzz_peer() { return fuzz_addr(INADDR_LOOPBACK, 9); }

// A live call with its direct path up on fd towards fuzz_peer(), its transport started from
// the session secret filled with secret_byte, auth mode auth. The tunnel is ready when hello is
// set (the peer's hello handed to it). Null on failure.
inline qix_call *fuzz_call_make(fuzz_node *f, int caller, int fd, uint8_t secret_byte, int auth,
                                const char *hello)
{
    qix_call *call = call_new(&f->node, caller);
    if (!call)
        return nullptr;
    call->auth = auth;
    call->secure = 1;
    call->path_fd = fd;
    sockaddr_in peer = fuzz_peer();
    memcpy(&call->peer, &peer, sizeof peer);
    call->path_start = call->last_rx = qix_mono_ms();
    call->path_up = 1;
    memset(call->secret, secret_byte, sizeof call->secret);
    if (call_start_transport(call) < 0) {
        call_end(call, "error");
        return nullptr;
    }
    call->state = QIX_CALL_CONNECTING;
    if (hello) {
        qix_tunnel_start(call->tun);
        size_t len = strlen(hello);
        uint8_t unit[3 + 256];
        if (len > sizeof unit - 3)
            abort();
        unit[0] = QIX_TUN_CTRL_JSON;
        store16_le(unit + 1, (uint16_t)len);
        memcpy(unit + 3, hello, len);
        qix_tunnel_input_ctrl(call->tun, unit, 3 + len);
    }
    return call;
}

// 1 when call is still in the node's list (an ended call is freed by a pass of the loop).
inline int fuzz_call_listed(fuzz_node *f, const qix_call *call)
{
    for (const qix_call *c = qix_node_calls(&f->node); c; c = c->next)
        if (c == call)
            return 1;
    return 0;
}

// Ends every call of the node and runs the loop until they are freed (bounded). A call whose
// close no peer acknowledges here lingers: the clock moves past its wait.
inline void fuzz_calls_drop(fuzz_node *f)
{
    for (qix_call *c = qix_node_calls(&f->node); c; c = c->next)
        if (!c->ended)
            call_end(c, "closed");
    for (int i = 0; i < 8 && qix_node_calls(&f->node); i++) {
        if (i == 4)
            f->now_ms += QIX_CALL_CLOSE_LINGER_MS;
        qix_loop_once(f->loop, 0);
    }
    if (qix_node_calls(&f->node))
        abort(); // an ended call must be freed by its 0 ms timer or its linger
    fuzz_out_forget();
}

// A segment area sealed as the peer of call would seal it: its next packet number, a send time
// on the transport's clock. Returns the datagram's length (out holds QIX_CALL_MTU bytes), or 0
// when the area does not fit.
inline size_t fuzz_seal(qix_call *call, uint32_t *pn, const uint8_t *area, size_t len, uint8_t *out)
{
    const anl_conn *c = call->anl;
    if (!c || len > c->mtu - ANL_HDR)
        return 0;
    int n = anl_seal_raw(c, 1 - c->role, ANL_TYPE_PLAIN, (uint16_t)(c->now + 5), (*pn)++, area,
                         (uint32_t)len, out);
    return n > 0 ? (size_t)n : 0;
}

// The far end of a made call on the node's IPv4 socket: a transport with the call's keys and
// conversation in the other role, whose datagrams go into the node's UDP input from fuzz_peer().
// What the input sends on it reaches the call as well-formed datagrams: tunnel control units on
// the default stream, data units on a stream tagged as the tunnel's data stream.
struct fuzz_far {
    anl_conn *conn;
    anl_stream *data; // the far end's own data stream (only when it is the calling side)
    qix_call *call;
    qix_node *node;
};

inline int fuzz_far_out(const uint8_t *data, int len, anl_conn *, void *user)
{
    auto *far = static_cast<fuzz_far *>(user);
    sockaddr_in from = fuzz_peer();
    if (far->call)
        node_udp_input(far->node, far->node->fd4, data, (size_t)len, reinterpret_cast<sockaddr *>(&from));
    return 0;
}

// 0, or -1 (the call has no transport).
inline int fuzz_far_open(fuzz_far *far, qix_call *call)
{
    *far = fuzz_far{nullptr, nullptr, call, call->node};
    if (!call->anl)
        return -1;
    anl_config cfg;
    anl_config_default(&cfg, call->caller ? 1 : 0);
    qix_kdf(cfg.key, call->secret, QIX_CALL_SECRET, QIX_LABEL_ANL_KEY, sizeof QIX_LABEL_ANL_KEY - 1);
    cfg.mtu = QIX_CALL_MTU;
    far->conn = anl_create(call->conv, &cfg, far);
    qix_wipe(&cfg, sizeof cfg);
    if (!far->conn)
        return -1;
    anl_setoutput(far->conn, fuzz_far_out);
    anl_update(far->conn, (uint32_t)qix_mono_ms());
    if (!call->caller) {
        anl_stream_opt o;
        anl_stream_opt_default(&o, 0);
        o.tag = QIX_CALL_DATA_TAG;
        o.send_window = o.recv_window = QIX_CALL_WINDOW;
        far->data = anl_stream_open(far->conn, &o, nullptr);
    }
    return 0;
}

// Sends bytes as units on the control stream, or on the data stream when data is set and the
// far end has one, and flushes them into the node. The caller sets far->call to null once the
// call is freed.
inline void fuzz_far_send(fuzz_far *far, int data, const uint8_t *bytes, size_t len)
{
    if (!far->conn || !far->call || far->call->ended || !len)
        return;
    if (data && far->data)
        anl_stream_send(far->data, bytes, (long)len);
    else
        anl_send(far->conn, bytes, (long)len);
    anl_update(far->conn, (uint32_t)qix_mono_ms());
    anl_flush(far->conn);
}

inline void fuzz_far_close(fuzz_far *far)
{
    if (far->conn)
        anl_release(far->conn);
    far->conn = nullptr;
}

// The bytes (at most one unit) as a control message of the call's tunnel, when it has one.
inline void fuzz_ctl_unit(qix_call *call, const void *json, size_t len)
{
    if (call->ended || !call->tun || len > QIX_TUN_UNIT_MAX)
        return;
    static uint8_t unit[QIX_TUN_CTRL_HDR + QIX_TUN_UNIT_MAX];
    unit[0] = QIX_TUN_CTRL_JSON;
    store16_le(unit + 1, (uint16_t)len);
    memcpy(unit + QIX_TUN_CTRL_HDR, json, len);
    qix_tunnel_input_ctrl(call->tun, unit, QIX_TUN_CTRL_HDR + len);
}

constexpr char FUZZ_HELLO[] = "{\"v\":2,\"type\":\"hello\",\"data\":{\"init_window\":262144,\"max_sublinks\":128}}";
