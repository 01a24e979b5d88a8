// What keeps a direct listener cheap to poke: the answer cache, so that a resent first message
// gets the same answer and no second session, and one token bucket per source address, which
// first messages under the key pay from.
//
// Buckets are keyed by the whole source address (IPv4 or IPv6). A new address takes a free
// entry, else the one idle longest: an entry idle for two seconds is full again anyway, so
// evicting it costs its owner nothing, and no two busy sources ever share one.
#include <cstring>
#include <netinet/in.h>

#include "node/call/call.h"
#include "platform/sys.h"

constexpr int64_t MILLI = 1000;

// A first message answered before gets the same answer from every source: a copy replayed from
// another address ahead of the caller's own must not leave the caller unanswered. The session
// made of it follows its peer to the address that answers its checks (direct_watch.cpp); the
// answer tells nothing that the first one did not, and is no longer than the message. Another
// source pays a token of its own for it.
int direct_cache_check(qix_direct *d, const uint8_t *msg, const sockaddr *from)
{
    int64_t now = qix_mono_ms();
    for (const direct_answer &e : d->cache) {
        if (!e.at_ms || now - e.at_ms >= QIX_DIRECT_CACHE_MS ||
            memcmp(e.head, msg, QIX_DIRECT_HEAD) != 0)
            continue;
        if (call_addr_eq(from, reinterpret_cast<const sockaddr *>(&e.src)) || direct_rate_take(d, from))
            qix_udp_send(d->fd, e.answer, e.len, from);
        return 1;
    }
    return 0;
}

void direct_cache_put(qix_direct *d, const uint8_t *msg, const sockaddr *from,
                      const uint8_t *answer, size_t len)
{
    direct_answer &e = d->cache[d->cache_next++ % QIX_DIRECT_CACHE];
    memcpy(e.head, msg, QIX_DIRECT_HEAD);
    e.at_ms = qix_mono_ms();
    memset(&e.src, 0, sizeof e.src);
    memcpy(&e.src, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    memcpy(e.answer, answer, len);
    e.len = len;
}

// The address alone: family and address bytes, the port cleared.
static sockaddr_storage host_of(const sockaddr *from)
{
    sockaddr_storage a = {};
    if (from->sa_family == AF_INET6) {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_addr = reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr;
    } else {
        auto *s = reinterpret_cast<sockaddr_in *>(&a);
        s->sin_family = AF_INET;
        s->sin_addr = reinterpret_cast<const sockaddr_in *>(from)->sin_addr;
    }
    return a;
}

static direct_bucket *bucket_for(qix_direct *d, const sockaddr_storage *host)
{
    direct_bucket *oldest = &d->rate[0];
    for (direct_bucket &b : d->rate) {
        if (b.last_ms && call_addr_eq(reinterpret_cast<const sockaddr *>(&b.addr),
                                      reinterpret_cast<const sockaddr *>(host)))
            return &b;
        if (b.last_ms < oldest->last_ms)
            oldest = &b;
    }
    oldest->addr = *host;
    oldest->last_ms = 0;
    return oldest;
}

int direct_rate_take(qix_direct *d, const sockaddr *from)
{
    sockaddr_storage host = host_of(from);
    direct_bucket *b = bucket_for(d, &host);
    int64_t now = qix_mono_ms();
    if (!b->last_ms) {
        b->milli = QIX_DIRECT_TOKENS * MILLI;
    } else if (now > b->last_ms) {
        b->milli += (now - b->last_ms) * QIX_DIRECT_REFILL_PER_S * MILLI / 1000;
        if (b->milli > QIX_DIRECT_TOKENS * MILLI)
            b->milli = QIX_DIRECT_TOKENS * MILLI;
    }
    b->last_ms = now ? now : 1;
    if (b->milli < MILLI)
        return 0;
    b->milli -= MILLI;
    return 1;
}
