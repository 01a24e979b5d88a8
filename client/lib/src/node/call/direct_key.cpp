// The texts of direct connections: the peer's address and the pre-shared key (43 characters of
// base64url for 32 random bytes, given directly or in a file only its owner may read).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "crypto/crypto.h"
#include "node/call/call.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/text.h"

// Turns what a user types for a direct connection into binary values and makes new keys. An
// address text is split at its port, resolved, and brought to plain IPv4 where it is IPv4 written
// as IPv6; a separate probe asks the system whether an IPv6 address has a route. A key comes from
// the text if one is given, else from the file, and both ways end in the same decoder, which
// accepts exactly 32 bytes. Buffers that held key bytes are wiped before they are released.
constexpr size_t HOST_MAX = 255;

// The first IPv4 address among the results, else the first IPv6 one; null when neither.
static const addrinfo *preferred(const addrinfo *res)
{
    const addrinfo *v6 = nullptr;
    for (const addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            return a;
        if (a->ai_family == AF_INET6 && !v6)
            v6 = a;
    }
    return v6;
}

static uint16_t port_of(const sockaddr *a)
{
    return ntohs(a->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port
                                          : reinterpret_cast<const sockaddr_in *>(a)->sin_port);
}

// Returns 0 or -1, and writes out only on success. Port 0 is refused unless port0 is set.
int direct_resolve_any(const char *text, sockaddr_storage *out, int port0)
{
    const char *colon = text ? strrchr(text, ':') : nullptr;
    // The resolver reads a port beyond 65535 modulo 65536: 70000 would be 4464.
    if (!colon || !out || qix_port_parse(colon + 1, 0) < 0)
        return -1;
    // For "[::1]:443" the last colon is at index 5, so hlen is 5; dropping the brackets leaves
    // "::1" with hlen 3.
    const char *h = text;
    size_t hlen = (size_t)(colon - text);
    int bracketed = hlen >= 2 && h[0] == '[' && h[hlen - 1] == ']';
    if (bracketed) {
        h++;
        hlen -= 2;
    }
    // An IPv6 address goes in brackets: without them its last colon would pass for the port's.
    if (hlen > HOST_MAX || (bracketed && !hlen) || (!bracketed && memchr(h, ':', hlen)))
        return -1;
    char host[HOST_MAX + 1];
    memcpy(host, h, hlen);
    host[hlen] = 0;
    addrinfo hints = {}, *res = nullptr;
    hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // A bracketed host must be a literal address, so it never causes a name lookup.
    hints.ai_flags = bracketed ? AI_NUMERICHOST : 0;
    // An empty host, as in ":4000", means the IPv4 wildcard address.
    if (getaddrinfo(hlen ? host : "0.0.0.0", colon + 1, &hints, &res) != 0 || !res)
        return -1;
    int r = -1;
    const addrinfo *a = preferred(res);
    if (a && a->ai_addrlen <= sizeof *out && (port0 || port_of(a->ai_addr) != 0)) {
        memset(out, 0, sizeof *out);
        memcpy(out, a->ai_addr, a->ai_addrlen);
        r = 0;
    }
    if (r == 0)
        qix_direct_unmap(out);
    freeaddrinfo(res);
    return r;
}

void qix_direct_unmap(sockaddr_storage *a)
{
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(a);
    if (a->ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
        return;
    // An IPv4 address written as IPv6: the node's IPv6 socket carries IPv6 only.
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = a6->sin6_port;
    // The last four of the 16 bytes are the IPv4 address, already in network order, as is the
    // port, so neither is swapped.
    memcpy(&v4.sin_addr, &a6->sin6_addr.s6_addr[12], 4);
    // a6 points into the same storage, so clearing it must wait until v4 holds the address and
    // port.
    memset(a, 0, sizeof *a);
    memcpy(a, &v4, sizeof v4);
}

int qix_direct_resolve(const char *text, sockaddr_storage *out)
{
    return direct_resolve_any(text, out, 0);
}

// Null and non-IPv6 addresses return 0 untested; -1 leaves in errno why the socket or the connect
// failed.
int qix_direct_route(const sockaddr_storage *to)
{
    if (!to || to->ss_family != AF_INET6)
        return 0;
    // Connecting a datagram socket sends nothing: it only finds the route.
    int fd = qix_socket(AF_INET6, SOCK_DGRAM, 0, 0);
    if (fd < 0)
        return -1;
    int r = connect(fd, reinterpret_cast<const sockaddr *>(to), sizeof(sockaddr_in6));
    // Closing the socket may overwrite the errno of connect.
    int saved = errno;
    qix_sock_close(fd);
    errno = saved;
    return r == 0 ? 0 : -1;
}

// key stays untouched unless the text decodes to exactly 32 bytes.
static int decode_key(const char *text, size_t len, uint8_t key[32])
{
    uint8_t buf[48];
    int n = qix_b64url_decode(text, len, buf, sizeof buf);
    if (n == 32)
        memcpy(key, buf, 32);
    qix_wipe(buf, sizeof buf);
    return n == 32 ? 0 : -1;
}

static int key_from_file(const char *path, uint8_t key[32], char *why, size_t why_size)
{
    if (qix_file_too_open(path)) {
        snprintf(why, why_size, "%s is readable by others; chmod 600 it", path);
        return -1;
    }
    char *bytes = nullptr;
    // Cleared so that a failure that sets no errno doesn't print a stale reason.
    errno = 0;
    long n = qix_file_read(path, &bytes);
    if (n < 0) {
        snprintf(why, why_size, "cannot read %s%s%s", path, errno ? ": " : "",
                 errno ? strerror(errno) : "");
        return -1;
    }
    size_t len = (size_t)n;
    // An editor's line end is tolerated: 43 characters and a newline give n = 44 and len = 43.
    // Leading blanks are not trimmed.
    while (len && (bytes[len - 1] == '\n' || bytes[len - 1] == '\r' || bytes[len - 1] == ' '))
        len--;
    int r = decode_key(bytes, len, key);
    // Wipes n bytes, not the trimmed len, and must come before the free.
    qix_wipe(bytes, (size_t)n);
    free(bytes);
    if (r < 0)
        snprintf(why, why_size, "%s does not hold a key (32 random bytes in Base64url: qix genpsk "
                 "makes one)", path);
    return r;
}

// A non-empty text wins over path, and a bad one fails without trying the file. On success why is
// an empty string.
int qix_direct_psk_why(const char *text, const char *path, uint8_t key[32], char *why,
                       size_t why_size)
{
    // Stands in when the caller wants no reason, so the code below can write one unconditionally;
    // snprintf cuts it to fit.
    char none[8];
    if (!why || !why_size) {
        why = none;
        why_size = sizeof none;
    }
    why[0] = 0;
    if (text && *text) {
        if (decode_key(text, strlen(text), key) == 0)
            return 0;
        snprintf(why, why_size, "the key must be 32 random bytes in Base64url (qix genpsk makes one)");
        return -1;
    }
    if (path && *path)
        return key_from_file(path, key, why, why_size);
    snprintf(why, why_size, "no key given (--psk-file FILE)");
    return -1;
}

int qix_direct_psk(const char *text, const char *path, uint8_t key[32])
{
    char why[QIX_DIRECT_WHY_MAX];
    int r = qix_direct_psk_why(text, path, key, why, sizeof why);
    if (r < 0)
        QIX_LOGW("direct: %s", why);
    return r;
}

// 32 bytes are 256 bits, at 6 bits a character 43 characters; only this text outlives the call.
void qix_direct_genpsk(char out[QIX_DIRECT_KEY_TEXT])
{
    uint8_t key[32];
    qix_random(key, sizeof key);
    qix_b64url_encode(key, sizeof key, out);
    qix_wipe(key, sizeof key);
}
