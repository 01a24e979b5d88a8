// The pure parts of forwards: the canonical text, the error class of a reason and the retry
// back-off.
#include <cstdio>
#include <cstring>

#include "engine/peers/fwd.h"

namespace {

const char *kind_word(char kind)
{
    return kind == 'D' ? "socks" : kind == 'R' ? "remote" : "local";
}

} // namespace

int qix_fwd_canon(char kind, int udp, const char *bind_host, int bind_port,
                  const char *target_host, int target_port, char *out, size_t size)
{
    int b6 = strchr(bind_host, ':') != nullptr;
    int n = snprintf(out, size, "%s%s %s%s%s:%d", kind_word(kind), udp ? " udp" : "",
                     b6 ? "[" : "", bind_host, b6 ? "]" : "", bind_port);
    if (n < 0 || (size_t)n >= size)
        return -1;
    if (kind == 'D')
        return 0;
    int t6 = strchr(target_host, ':') != nullptr;
    int m = snprintf(out + n, size - (size_t)n, " -> %s%s%s:%d", t6 ? "[" : "", target_host,
                     t6 ? "]" : "", target_port);
    return m < 0 || (size_t)m >= size - (size_t)n ? -1 : 0;
}

// The order of the tests decides: "cannot listen: Address already in use" holds the words of two
// classes and counts as IN_USE because that test comes first.
uint32_t qix_fwd_err_class(const char *reason, int reverse, int refused)
{
    if (refused)
        return QIX_FWD_ERR_POLICY;
    if (!reason || !*reason)
        return QIX_FWD_ERR_NONE;
    if (strstr(reason, "in use") || strstr(reason, "taken"))
        return QIX_FWD_ERR_IN_USE;
    if (strstr(reason, "cannot listen") || strstr(reason, "bind"))
        return QIX_FWD_ERR_LISTEN;
    if (strstr(reason, "too many") || strstr(reason, "limit"))
        return QIX_FWD_ERR_LIMIT;
    return reverse ? QIX_FWD_ERR_REVERSE : QIX_FWD_ERR_OTHER;
}

int32_t qix_fwd_backoff(int32_t *delay, uint32_t (*rnd)(uint32_t n))
{
    int32_t d = *delay;
    // Comparing with half the cap before doubling keeps the delay from passing the cap.
    int32_t D = d <= 0 ? QIX_FWD_RETRY_FIRST_MS
                       : (d > QIX_FWD_RETRY_CAP_MS / 2 ? QIX_FWD_RETRY_CAP_MS : 2 * d);
    *delay = D;
    // The random part goes into the wait but not into the stored delay: D = 1000 gives 750 +
    // rnd(501).
    return 3 * D / 4 + (int32_t)rnd((uint32_t)(D / 2 + 1));
}
