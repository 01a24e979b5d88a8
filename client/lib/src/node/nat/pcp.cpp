// Port mapping by PCP (RFC 6887) and NAT-PMP (RFC 6886): the message builders and parsers, and
// the blocking request that any thread may run. Both protocols are big-endian.
//
// PCP MAP request (60 bytes): version 2, opcode 1, lifetime, the client address as IPv4-mapped
// IPv6, the mapping nonce, protocol 17, internal port, suggested external port and address.
// A router keeps the mapping under its nonce: renewing or deleting it needs the same nonce.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "node/nat/nat.h"
#include "node/core/node.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sys.h"

// A reply carries the request's opcode with PCP_RESPONSE set, in both protocols: 1 is answered by
// 0x81, 0 by 0x80.
constexpr uint8_t PCP_VERSION = 2, PCP_OP_MAP = 1, PCP_RESPONSE = 0x80;
constexpr uint8_t NATPMP_VERSION = 0, NATPMP_OP_ADDR = 0, NATPMP_OP_MAP_UDP = 1;
constexpr uint8_t PROTO_UDP = 17;
constexpr size_t NATPMP_MAP_REPLY = 16, NATPMP_ADDR_REPLY = 12;
// exchange has one buffer of PCP_REPLY_READ bytes, so no read limit passed to it may be larger
// than that.
constexpr size_t PCP_REPLY_READ = 128, NATPMP_REPLY_READ = 64;
// The waits are 250, 500, 1000 and 2000 ms, so a silent gateway costs about 3750 ms per exchange,
// and 7.5 s when both protocols go unanswered.
constexpr int TRIES = 4;
constexpr int FIRST_WAIT_MS = 250; // doubled every try
constexpr size_t GW_TEXT_MAX = 63;
// Waits are cut in slices that re-read the clock, so that a test's clock moves them on.
constexpr int64_t POLL_SLICE_MS = 50;

static const uint8_t k_v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

const char *qix_portmap_method_str(uint32_t method)
{
    return method == QIX_PORTMAP_PCP ? "PCP" : method == QIX_PORTMAP_NATPMP ? "NAT-PMP" : "none";
}

// client4 is in network order and copied as it is; ports and lifetime are in host order. A
// lifetime of 0 asks for deletion.
size_t qix_pcp_build_map(uint8_t out[QIX_PCP_MAP_BYTES], const uint8_t nonce[QIX_PCP_NONCE],
                         uint32_t client4, uint16_t internal_port, uint16_t suggested_port,
                         uint32_t lifetime)
{
    memset(out, 0, QIX_PCP_MAP_BYTES);
    out[0] = PCP_VERSION;
    out[1] = PCP_OP_MAP;
    store32_be(out + 4, lifetime);
    memcpy(out + 8, k_v4_mapped, sizeof k_v4_mapped);
    memcpy(out + 20, &client4, 4);
    memcpy(out + 24, nonce, QIX_PCP_NONCE);
    out[36] = PROTO_UDP;
    store16_be(out + 40, internal_port);
    store16_be(out + 42, suggested_port);
    return QIX_PCP_MAP_BYTES;
}

// 0 for a success reply to this nonce, else -1 with out untouched. The length is tested first,
// since the fixed offsets read up to byte 59.
int qix_pcp_parse_map(const uint8_t *data, size_t len, const uint8_t nonce[QIX_PCP_NONCE],
                      qix_portmap_result *out)
{
    if (len < QIX_PCP_MAP_BYTES || data[0] != PCP_VERSION || data[1] != (PCP_RESPONSE | PCP_OP_MAP) ||
        data[3] != 0 || memcmp(data + 24, nonce, QIX_PCP_NONCE) != 0 || data[36] != PROTO_UDP)
        return -1;
    memset(out, 0, sizeof *out);
    out->method = QIX_PORTMAP_PCP;
    // The lifetime the router granted, which may differ from the one asked for; renewal is timed
    // by it.
    out->lifetime = load32_be(data + 4);
    out->epoch = load32_be(data + 8);
    out->internal_port = load16_be(data + 40);
    out->external_port = load16_be(data + 42);
    // An IPv4-mapped address is cut to its last 4 bytes; any other takes all 16 and is marked
    // family 6, which the node does not offer to peers.
    if (memcmp(data + 44, k_v4_mapped, sizeof k_v4_mapped) == 0) {
        out->family = 4;
        memcpy(out->external_addr, data + 56, 4);
    } else {
        out->family = 6;
        memcpy(out->external_addr, data + 44, 16);
    }
    return 0;
}

size_t qix_natpmp_build_map(uint8_t out[QIX_NATPMP_MAP_BYTES], uint16_t internal_port,
                            uint16_t suggested_port, uint32_t lifetime)
{
    out[0] = NATPMP_VERSION;
    out[1] = NATPMP_OP_MAP_UDP;
    out[2] = out[3] = 0;
    store16_be(out + 4, internal_port);
    store16_be(out + 6, suggested_port);
    store32_be(out + 8, lifetime);
    return QIX_NATPMP_MAP_BYTES;
}

int qix_natpmp_parse_map(const uint8_t *data, size_t len, qix_portmap_result *out)
{
    if (len < NATPMP_MAP_REPLY || data[0] != NATPMP_VERSION ||
        data[1] != (PCP_RESPONSE | NATPMP_OP_MAP_UDP) || load16_be(data + 2) != 0)
        return -1;
    memset(out, 0, sizeof *out);
    out->method = QIX_PORTMAP_NATPMP;
    out->family = 4;
    out->epoch = load32_be(data + 4);
    out->internal_port = load16_be(data + 8);
    out->external_port = load16_be(data + 10);
    out->lifetime = load32_be(data + 12);
    return 0;
}

int qix_natpmp_parse_addr(const uint8_t *data, size_t len, uint8_t out[4])
{
    if (len < NATPMP_ADDR_REPLY || data[0] != NATPMP_VERSION ||
        data[1] != (PCP_RESPONSE | NATPMP_OP_ADDR) || load16_be(data + 2) != 0)
        return -1;
    memcpy(out, data + 8, 4);
    return 0;
}

int qix_portmap_addr_public(const uint8_t a[4])
{
    // 100.64/10, the shared range of carrier NATs, is matched by the top two bits of the second
    // byte: 64 through 127. For 172 the mask covers 16 through 31.
    return !(a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
             (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
             (a[0] == 192 && a[1] == 168));
}

int qix_portmap_gateway_v4(uint32_t *out) { return qix_default_gw4(out); }

// ---- the blocking request -----------------------------------------------------------------

// The gateway: QIX_TEST_PORTMAP_GW ("ADDR" or "ADDR:PORT") or the default route's. 0, or -1.
static int gateway(sockaddr_in *gw)
{
    memset(gw, 0, sizeof *gw);
    gw->sin_family = AF_INET;
    gw->sin_port = htons(QIX_PORTMAP_PORT);
    const char *v = getenv("QIX_TEST_PORTMAP_GW");
    if (v && *v) {
        char text[GW_TEXT_MAX + 1];
        snprintf(text, sizeof text, "%s", v);
        char *colon = strrchr(text, ':');
        if (colon) {
            char *end;
            long port = strtol(colon + 1, &end, 10);
            if (end == colon + 1 || *end || port < 1 || port > 65535)
                return -1;
            gw->sin_port = htons((uint16_t)port);
            *colon = 0;
        }
        return inet_pton(AF_INET, text, &gw->sin_addr) == 1 ? 0 : -1;
    }
    uint32_t addr;
    if (qix_portmap_gateway_v4(&addr) < 0) {
        QIX_LOGI("portmap: no default IPv4 gateway");
        return -1;
    }
    gw->sin_addr.s_addr = addr;
    return 0;
}

static int connected_socket(const sockaddr_in *gw)
{
    int fd = qix_udp_socket(AF_INET, 1);
    if (fd < 0)
        return -1;
    // Connecting a UDP socket sends nothing; it limits what is received to the gateway and fixes
    // the local address that try_pcp reads back.
    if (connect(fd, reinterpret_cast<const sockaddr *>(gw), sizeof *gw) != 0) {
        qix_sock_close(fd);
        return -1;
    }
    return fd;
}

// Sends req and waits 250 ms << try for an answer that accept() takes: 0, or -1 after the
// tries. accept returns 0 for a good answer.
template <typename F>
static int exchange(int fd, const uint8_t *req, size_t len, size_t read_max, F accept)
{
    uint8_t buf[PCP_REPLY_READ];
    for (int t = 0; t < TRIES; t++) {
        // On a connected UDP socket the refusal of an earlier datagram can surface in a later
        // send, so it does not end the exchange; other errors do.
        if (send(fd, req, len, MSG_NOSIGNAL) < 0 && errno != ECONNREFUSED)
            return -1;
        int64_t until = qix_mono_ms() + (FIRST_WAIT_MS << t);
        // The time left is worked out anew each round, so unwanted packets cannot stretch the try.
        for (int64_t left; (left = until - qix_mono_ms()) > 0;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)(left < POLL_SLICE_MS ? left : POLL_SLICE_MS)) <= 0)
                continue;
            // poll can report readiness with nothing to read; without MSG_DONTWAIT the call could
            // then block past the deadline.
            ssize_t n = recv(fd, buf, read_max, MSG_DONTWAIT);
            if (n < 0)
                continue; // a refusal from an earlier send, or nothing after all
            // An answer that accept refuses, such as one with another nonce, leaves the rest of
            // the wait in force.
            if (accept(buf, (size_t)n) == 0)
                return 0;
        }
    }
    return -1;
}

static int try_pcp(const sockaddr_in *gw, uint16_t port, uint32_t lifetime,
                   const uint8_t nonce[QIX_PCP_NONCE], qix_portmap_result *out)
{
    int fd = connected_socket(gw);
    if (fd < 0)
        return -1;
    sockaddr_in local = {};
    socklen_t llen = sizeof local;
    // The PCP request has to name the client's own address, so the socket is asked which one
    // routing chose.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0) {
        qix_sock_close(fd);
        return -1;
    }
    uint8_t req[QIX_PCP_MAP_BYTES];
    qix_pcp_build_map(req, nonce, local.sin_addr.s_addr, port, port, lifetime);
    int r = exchange(fd, req, sizeof req, PCP_REPLY_READ, [&](const uint8_t *b, size_t n) {
        if (qix_pcp_parse_map(b, n, nonce, out) == 0)
            return 0;
        // A reply shorter than 4 bytes has no result code to show, hence the -1.
        QIX_LOGD("portmap: PCP reply not a success MAP (%zd bytes, result %d)", (ssize_t)n,
                 n >= 4 ? b[3] : -1);
        return -1;
    });
    qix_sock_close(fd);
    return r;
}

static int try_natpmp(const sockaddr_in *gw, uint16_t port, uint32_t lifetime,
                      qix_portmap_result *out)
{
    QIX_LOGD("portmap: no PCP, trying NAT-PMP");
    int fd = connected_socket(gw);
    if (fd < 0)
        return -1;
    uint8_t req[QIX_NATPMP_MAP_BYTES];
    qix_natpmp_build_map(req, port, port, lifetime);
    // The mapping comes first: its parser clears out, which would wipe an address fetched earlier.
    if (exchange(fd, req, sizeof req, NATPMP_REPLY_READ, [&](const uint8_t *b, size_t n) {
            return qix_natpmp_parse_map(b, n, out);
        }) < 0) {
        qix_sock_close(fd);
        return -1;
    }
    const uint8_t addr_req[2] = {NATPMP_VERSION, NATPMP_OP_ADDR};
    if (exchange(fd, addr_req, sizeof addr_req, NATPMP_REPLY_READ, [&](const uint8_t *b, size_t n) {
            return qix_natpmp_parse_addr(b, n, out->external_addr);
        }) < 0)
        QIX_LOGI("portmap: NAT-PMP mapped but external address query failed");
    qix_sock_close(fd);
    return 0;
}

// Blocks the calling thread. A PCP failure, be it silence or an error code, leads to NAT-PMP,
// which carries no nonce. Read out only after a return of 0.
int qix_portmap_request(uint16_t internal_port, uint32_t lifetime,
                        const uint8_t nonce[QIX_PCP_NONCE], qix_portmap_result *out)
{
    sockaddr_in gw;
    if (gateway(&gw) < 0)
        return -1;
    char text[QIX_ADDR_TEXT];
    QIX_LOGD("portmap: gateway %s", qix_addr_str(reinterpret_cast<sockaddr *>(&gw), text, sizeof text));
    if (try_pcp(&gw, internal_port, lifetime, nonce, out) == 0)
        return 0;
    return try_natpmp(&gw, internal_port, lifetime, out);
}
