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

constexpr size_t HOST_MAX = 255;

int direct_resolve_any(const char *text, sockaddr_storage *out, int port0)
{
    const char *colon = text ? strrchr(text, ':') : nullptr;
    // The resolver reads a port beyond 65535 modulo 65536: 70000 would be 4464.
    if (!colon || !out || (size_t)(colon - text) > HOST_MAX || qix_port_parse(colon + 1, 0) < 0)
        return -1;
    char host[HOST_MAX + 1];
    size_t hlen = (size_t)(colon - text);
    memcpy(host, text, hlen);
    host[hlen] = 0;
    addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(hlen ? host : "0.0.0.0", colon + 1, &hints, &res) != 0 || !res)
        return -1;
    int r = -1;
    auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    if (res->ai_family == AF_INET && (port0 || sin->sin_port != 0)) {
        memset(out, 0, sizeof *out);
        memcpy(out, sin, sizeof *sin);
        r = 0;
    }
    freeaddrinfo(res);
    return r;
}

int qix_direct_resolve(const char *text, sockaddr_storage *out)
{
    return direct_resolve_any(text, out, 0);
}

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
    errno = 0;
    long n = qix_file_read(path, &bytes);
    if (n < 0) {
        snprintf(why, why_size, "cannot read %s%s%s", path, errno ? ": " : "",
                 errno ? strerror(errno) : "");
        return -1;
    }
    size_t len = (size_t)n;
    while (len && (bytes[len - 1] == '\n' || bytes[len - 1] == '\r' || bytes[len - 1] == ' '))
        len--;
    int r = decode_key(bytes, len, key);
    qix_wipe(bytes, (size_t)n);
    free(bytes);
    if (r < 0)
        snprintf(why, why_size, "%s does not hold a key (32 random bytes in Base64url: qix genpsk "
                 "makes one)", path);
    return r;
}

int qix_direct_psk_why(const char *text, const char *path, uint8_t key[32], char *why,
                       size_t why_size)
{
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

void qix_direct_genpsk(char out[QIX_DIRECT_KEY_TEXT])
{
    uint8_t key[32];
    qix_random(key, sizeof key);
    qix_b64url_encode(key, sizeof key, out);
    qix_wipe(key, sizeof key);
}
