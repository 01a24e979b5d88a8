// The TUN engine: whole IPv4 networks carried through a peer's session. Each -T forward adds a
// route: a network of at least /8 that the system routes into the TUN device (tundev.h). IP
// packets that local applications send into the device go to the user-space TCP/IP stack
// (lwIP); every TCP connection it accepts becomes a virtual sub-connection of the session's
// tunnel towards the packet's destination as seen from the device, every UDP flow a flow of the
// session's UDP forwarder. Answers leave the device with the first packet's destination as their
// source.
//
// The stack and its one network interface exist once per process; one engine at a time owns
// them. Everything runs on the engine's loop thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "node/udp/udpf.h"
#include "tundev.h"

struct qix_call;
struct qix_if_addr;
struct qix_node;
struct qix_out;
struct qix_tun;
struct qix_tunnel;
struct qix_tunnel_vops;

constexpr int QIX_TUN_ROUTES_MAX = 64;
constexpr int QIX_TUN_TCP_MAX = 4096;
constexpr int QIX_TUN_UDP_MAX = 4096;
constexpr int QIX_TUN_MTU_MIN = 576, QIX_TUN_MTU_MAX = 9000;
constexpr size_t QIX_TUN_NAME_MAX = 15;
constexpr size_t QIX_TUN_SPEC_MAX = 63;
constexpr size_t QIX_TUN_UDP_PAYLOAD_MAX = 65507; // 65535 less the IPv4 and UDP headers
constexpr int64_t QIX_TUN_WAIT_MS = 30000;        // a connection waits this long for a session

// How the engine reaches sessions: the call layer's operations, or a test's.
struct qix_tun_session_ops {
    int (*open_v)(qix_call *call, const qix_tunnel_vops *ops, void *ctx, const char *host,
                  uint16_t port, qix_tunnel **tun);
    int (*udp_send_v)(qix_call *call, void *key, qix_udpf_deliver_fn deliver, const char *host,
                      uint16_t port, const uint8_t *data, size_t len);
    void (*udp_forget_v)(qix_node *node, void *key);
};

struct qix_tun_settings {
    char name[QIX_TUN_NAME_MAX + 1]; // the device's name; "qix0" when empty
    int mtu;                         // 576..9000; any other value gives 9000
    uint32_t addr;                   // the interface's own IPv4 address, network order
    const qix_tundev_ops *dev;       // null: the system's TUN devices
    const qix_tun_session_ops *session; // null: the call layer
    // The host's own interface addresses that a route must not meet (qix_if_list's shape); null:
    // the system's, read at every check.
    int (*if_list)(qix_if_addr *out, int max);
};

// The engine's owner: tun_call gives the call that carries forward fwd now, or null;
// tun_opened (may be null) hears of each connection of forward fwd that became sub-connection
// id of the call's tunnel, towards host:port.
struct qix_tun_cbs {
    qix_call *(*tun_call)(void *arg, uint32_t fwd);
    void (*tun_opened)(void *arg, uint32_t fwd, qix_call *call, uint32_t id, const char *host,
                       uint16_t port);
};

// Null when memory runs out.
qix_tun *qix_tun_new(qix_loop *loop, qix_node *node, const qix_tun_settings *settings,
                     const qix_tun_cbs *cbs, void *arg);
// Removes every route, resets every connection and flow, takes the interface down and frees it.
void qix_tun_free(qix_tun *t);

// Network text: "A.B.C.D/N" or "A.B.C.D" (/32), N from 8 to 32. *network (host order) has its
// host bits cleared. 0, or -1 with the message.
int qix_tun_parse(const char *spec, uint32_t *network, int *prefix, char *err, size_t err_len);
// The checks of a new route without adding it. 0, or -1 with the message.
int qix_tun_check(const qix_tun_settings *s, qix_node *node, const char *spec, char *err,
                  size_t err_len);
int qix_tun_route_add(qix_tun *t, uint32_t fwd, const char *spec, char *err, size_t err_len);
void qix_tun_route_del(qix_tun *t, uint32_t fwd);
int qix_tun_route_count(const qix_tun *t);
// Connections waiting for a session try again (a session came up).
void qix_tun_kick(qix_tun *t);
const char *qix_tun_name(const qix_tun *t); // the device's name while up, else ""
// The one-line summary (at most size - 1 characters) and the status object.
void qix_tun_summary(const qix_tun *t, char *buf, size_t size);
void qix_tun_status_json(const qix_tun *t, qix_out *out);
int qix_tun_built(void);

// Tests: the default settings' MTU and address rules as the module applies them.
int qix_tun_mtu_of(long mtu);
