// Shared by the tunnel fuzz targets: starts a tunnel and hands it the peer's hello, so that
// what follows is read by a ready tunnel.
#pragma once
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "tunnel/tunnel_internal.h"

inline void fuzz_tunnel_ready(qix_tunnel *t, const char *hello)
{
    qix_tunnel_start(t);
    size_t len = strlen(hello);
    uint8_t unit[3 + 256];
    if (len > sizeof unit - 3)
        abort();
    unit[0] = QIX_TUN_CTRL_JSON;
    store16_le(unit + 1, (uint16_t)len);
    memcpy(unit + 3, hello, len);
    qix_tunnel_input_ctrl(t, unit, 3 + len);
}
