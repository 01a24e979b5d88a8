// Address texts: "1.2.3.4:5", "[::1]:5", and the bare forms "1.2.3.4" and "::1" (port 0).
#include "node/core/node.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

// Converts between address text and sockaddr_storage, for numeric addresses alone: no name is
// looked up. Both parsers clear the output first and hand the host part to fill, which picks the
// family by looking for a colon. qix_addr_parse also splits off the port and clears the output
// again after each failed attempt. qix_addr_str goes the other way and brackets IPv6 hosts, so
// that its text can be parsed again.
constexpr size_t HOST_MAX = 63;

// A decimal port below 65536 filling the text; -1 otherwise.
static int parse_port(const char *p)
{
    if (!*p)
        return -1;
    long v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v cannot overflow however long the text is: "65536" passes
        // as 6553 and is refused at its last digit.
        if (v > 65535)
            return -1;
    }
    return (int)v;
}

// The host need not end in a NUL, as it may be a slice of a longer text; the copy supplies the NUL
// that inet_pton needs. The family is set only once the address has parsed.
static int fill(const char *host, size_t host_len, int port, sockaddr_storage *out)
{
    if (host_len == 0 || host_len > HOST_MAX)
        return -1;
    char h[HOST_MAX + 1];
    memcpy(h, host, host_len);
    h[host_len] = '\0';
    if (memchr(h, ':', host_len)) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
        if (inet_pton(AF_INET6, h, &a6->sin6_addr) != 1)
            return -1;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((uint16_t)port);
        return 0;
    }
    auto *a4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, h, &a4->sin_addr) != 1)
        return -1;
    a4->sin_family = AF_INET;
    a4->sin_port = htons((uint16_t)port);
    return 0;
}

int qix_addr_literal(const char *host, uint16_t port, sockaddr_storage *out)
{
    memset(out, 0, sizeof *out);
    return host ? fill(host, strlen(host), port, out) : -1;
}

int qix_addr_parse(const char *text, sockaddr_storage *out)
{
    memset(out, 0, sizeof *out);
    if (!text)
        return -1;
    size_t len = strlen(text);
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        int port = close && close[1] == ':' ? parse_port(close + 2) : -1;
        if (port < 0 || !memchr(text + 1, ':', (size_t)(close - text - 1)) ||
            fill(text + 1, (size_t)(close - text - 1), port, out) < 0) {
            memset(out, 0, sizeof *out);
            return -1;
        }
        return 0;
    }
    // HOST:PORT first, so that every text of that form keeps its meaning; then a bare address.
    const char *colon = strrchr(text, ':');
    // "::1" splits into host ":" and port 1, fails as a host and is then read whole with port 0.
    // "fe80::1:5" does split: address fe80::1, port 5.
    if (colon) {
        int port = parse_port(colon + 1);
        if (port >= 0 && fill(text, (size_t)(colon - text), port, out) == 0)
            return 0;
        memset(out, 0, sizeof *out);
    }
    if (fill(text, len, 0, out) == 0)
        return 0;
    memset(out, 0, sizeof *out);
    return -1;
}

// A null address or another family gives "-"; a small buffer gets a cut but terminated text.
char *qix_addr_str(const sockaddr *addr, char *out, size_t size)
{
    if (!out || size == 0)
        return out;
    char host[INET6_ADDRSTRLEN];
    if (addr && addr->sa_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        snprintf(out, size, "%s:%u", host, (unsigned)ntohs(a->sin_port));
    } else if (addr && addr->sa_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        snprintf(out, size, "[%s]:%u", host, (unsigned)ntohs(a->sin6_port));
    } else {
        snprintf(out, size, "-");
    }
    return out;
}
