// The URL parser of the WebSocket and HTTP clients: scheme, host (IPv6 literals in brackets),
// optional port, path.
#include <cstring>

#include "channel/ws.h"

int qix_url_parse(const char *url, int *is_tls, char *host, size_t host_cap, uint16_t *port,
                  char *path, size_t path_cap)
{
    static const struct { const char *prefix; int tls; uint16_t port; } schemes[] = {
        {"wss://", 1, 443}, {"https://", 1, 443}, {"ws://", 0, 80}, {"http://", 0, 80}};
    const char *p = nullptr;
    int tls = 0;
    uint16_t def = 0;
    for (const auto &s : schemes)
        if (strncmp(url, s.prefix, strlen(s.prefix)) == 0) {
            p = url + strlen(s.prefix);
            tls = s.tls;
            def = s.port;
            break;
        }
    if (!p)
        return -1;
    const char *slash = strchr(p, '/');
    const char *auth_end = slash ? slash : p + strlen(p);
    const char *h = p, *h_end, *rest;
    if (*p == '[') {
        const char *close = (const char *)memchr(p, ']', (size_t)(auth_end - p));
        if (!close)
            return -1;
        h = p + 1;
        h_end = close;
        rest = close + 1;
    } else {
        const char *colon = (const char *)memchr(p, ':', (size_t)(auth_end - p));
        h_end = colon ? colon : auth_end;
        rest = h_end;
    }
    uint32_t port_value = def;
    if (rest != auth_end) {
        // Only a colon with something after it may follow the host, so "host:" is refused.
        if (*rest != ':' || rest + 1 == auth_end)
            return -1;
        port_value = 0;
        for (const char *d = rest + 1; d < auth_end; d++) {
            if (*d < '0' || *d > '9')
                return -1;
            port_value = port_value * 10 + (uint32_t)(*d - '0');
            // Checking after each digit keeps the value from overflowing: it never exceeds 655359.
            if (port_value > 65535)
                return -1;
        }
        if (port_value == 0)
            return -1;
    }
    size_t hl = (size_t)(h_end - h);
    // Equality is refused too, since the terminating null needs a byte.
    if (hl == 0 || hl >= host_cap)
        return -1;
    const char *path_src = slash ? slash : "/";
    size_t pl = strlen(path_src);
    if (pl >= path_cap)
        return -1;
    memcpy(host, h, hl);
    host[hl] = 0;
    memcpy(path, path_src, pl + 1);
    *is_tls = tls;
    *port = (uint16_t)port_value;
    return 0;
}
