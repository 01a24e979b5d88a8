// VPN bypass: when a tunnel adapter owns the default route, sockets are bound to another usable
// adapter so that hole punching, relays and the signalling connection do not ride the VPN. It is
// the default bypass hook of platform/sys. Linux implementation in vpn_linux.cpp.
#pragma once
#include <cstdint>

constexpr int64_t QIX_VPN_RECHECK_MS = 3000; // a result is reused this long
constexpr int QIX_VPN_NAME_BYTES = 64;
constexpr int QIX_VPN_ADDRS = 8;             // IPv4 addresses kept per adapter

// 0 when no VPN is in the way (nothing is bound) or the socket was bound to the chosen adapter;
// -1 when a VPN is in the way and no other usable adapter exists, or binding fails (binding
// that is not permitted is logged once per process). family is AF_INET or AF_INET6.
int qix_vpn_bypass(int fd, int family);
// 1 when the last check found a VPN on the default route and another usable adapter; makes no
// new check.
int qix_vpn_in_way(void);
// 1 when the name, ASCII-lower-cased (first 63 characters), starts with a tunnel prefix.
int qix_if_tunnel_name(const char *name);

// One adapter as the check sees it.
struct qix_vpn_adapter {
    char name[QIX_VPN_NAME_BYTES];
    uint32_t index;
    int up;
    int hw_type;     // ARPHRD_* link type
    int tun_driver;  // a tun or tap device
    int physical;    // backed by a bus device (not a purely virtual one)
    int has_gateway; // some route leaves through it via a gateway
    uint32_t metric; // lowest metric of those routes
    uint32_t v4[QIX_VPN_ADDRS]; // network order
    int v4_count;
};
int qix_vpn_adapter_is_tunnel(const qix_vpn_adapter *a);
// Picks, for the default route's IPv4 address, the route adapter and, when it is a tunnel, the
// adapter to bind to: up, not a tunnel, with a gateway and an IPv4 address, of an Ethernet-like
// type; physical beats virtual, then the lower metric (the first wins a tie). Sets *route and
// *chosen to indexes into list or -1; returns 1 when the route adapter is a tunnel.
int qix_vpn_pick(const qix_vpn_adapter *list, int n, uint32_t route_addr, int *route, int *chosen);
