// Sealed probe datagrams: seal and open, the binding response, the uniform random range and the
// blocking binding query. A datagram is random-looking bytes of a size the sender draws: no
// magic, type or length travels in clear.
#include "node/nat/nat.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "platform/sys.h"

// Exactly twelve characters fill each array and leave no terminating zero, so a label has to be
// used by its size and never as a C string.
const uint8_t QIX_LABEL_PROBE[12] = {'Q', 'I', 'X', '-', 'P', 'R', 'O', 'B', 'E', '-', 'v', '1'};
const uint8_t QIX_LABEL_PUNCH[12] = {'Q', 'I', 'X', '-', 'P', 'U', 'N', 'C', 'H', '-', 'v', '1'};
const uint8_t QIX_LABEL_NOMIN[12] = {'Q', 'I', 'X', '-', 'N', 'O', 'M', 'I', 'N', '-', 'v', '1'};
const uint8_t QIX_LABEL_RBIND[12] = {'Q', 'I', 'X', '-', 'R', 'B', 'I', 'N', 'D', '-', 'v', '1'};

// Offsets in the plaintext (the datagram less its tag).
constexpr size_t P_TYPE = 0, P_LEN = 2, P_ID = 4, P_FIELD = 16, P_PAYLOAD = 20;
static_assert(QIX_SIV_TAG + P_PAYLOAD == QIX_PKT_HDR, "header is tag + 20 bytes");
constexpr size_t PLEN_MAX = 65535;
constexpr int QUERY_SENDS = 3;
// Milliseconds after the start of the query. A query with a 500 ms timeout gets only the first two
// sends.
constexpr int64_t QUERY_SEND_AT_MS[QUERY_SENDS] = {0, 200, 600};

// Builds the plaintext in place behind the space for the tag, then seals it there, so out needs
// room for total bytes. Returns total, or -1 with out untouched when the sizes do not fit.
int qix_pkt_seal(const qix_siv_keys *keys, int dir, uint32_t type, const uint8_t id[QIX_PKT_ID],
                 uint32_t field, const uint8_t *payload, size_t plen, size_t total, uint8_t *out)
{
    // The cap on plen keeps it within its 16-bit field and the sum in the last test from
    // overflowing. total may equal plen + QIX_PKT_HDR, and then there is no padding.
    if (total > QIX_PKT_MAX || plen > PLEN_MAX || total < plen + QIX_PKT_HDR)
        return -1;
    uint8_t *p = out + QIX_SIV_TAG;
    p[P_TYPE] = (uint8_t)type;
    p[P_TYPE + 1] = 0;
    store16_le(p + P_LEN, (uint16_t)plen);
    memcpy(p + P_ID, id, QIX_PKT_ID);
    store32_le(p + P_FIELD, field);
    // memmove lets the payload already lie in place at out + QIX_PKT_HDR; the header writes above
    // end just before it.
    if (plen)
        memmove(p + P_PAYLOAD, payload, plen);
    if (total > plen + QIX_PKT_HDR)
        qix_random(p + P_PAYLOAD + plen, total - plen - QIX_PKT_HDR);
    qix_siv_seal(keys, dir, out, total - QIX_SIV_TAG);
    return (int)total;
}

// plain receives the decrypted bytes and view->payload points into it, so the view is valid only
// as long as that buffer is. On -1 the view is not written.
int qix_pkt_open(const qix_siv_keys *keys, int dir, const uint8_t *data, size_t len,
                 uint8_t *plain, qix_pkt *view)
{
    int n = qix_siv_open(keys, dir, data, len, plain);
    // The cast keeps the comparison signed. Against a size_t, a negative n would turn into a huge
    // number and pass.
    if (n < (int)P_PAYLOAD)
        return -1;
    uint32_t plen = load16_le(plain + P_LEN);
    // What follows the payload is padding and is ignored. With n = 60 a plen of 40 still fits and
    // 41 is refused.
    if ((size_t)n < P_PAYLOAD + plen)
        return -1;
    view->type = plain[P_TYPE];
    memcpy(view->id, plain + P_ID, QIX_PKT_ID);
    view->field = load32_le(plain + P_FIELD);
    view->payload = plain + P_PAYLOAD;
    view->len = plen;
    return 0;
}

// Layout: family byte, little-endian port, address, little-endian server time. That is 3 + 4 + 8 =
// 15 bytes for family 4 and 27 for family 6. Longer payloads pass and their tail is ignored.
int qix_bind_resp_parse(const qix_pkt *view, qix_bind_resp *out)
{
    if (view->type != QIX_PKT_BIND_RESP || view->len == 0)
        return -1;
    const uint8_t *p = view->payload;
    size_t alen;
    if (p[0] == 4 && view->len >= QIX_BIND_RESP_MIN4)
        alen = 4;
    else if (p[0] == 6 && view->len >= QIX_BIND_RESP_MIN6)
        alen = 16;
    else
        return -1;
    memset(out, 0, sizeof *out);
    out->family = p[0];
    out->port = load16_le(p + 1);
    memcpy(out->addr, p + 3, alen);
    out->server_ms = load64_le(p + 3 + alen);
    return 0;
}

// Inverse of qix_bind_resp_parse. Takes the port in host order, writes every family but 6 as 4,
// and returns the length, 15 or 27, for which out must have room.
size_t qix_bind_resp_write(uint8_t *out, int family, uint16_t port, const uint8_t *addr,
                           uint64_t server_ms)
{
    size_t alen = family == 6 ? 16 : 4;
    out[0] = (uint8_t)(family == 6 ? 6 : 4);
    store16_le(out + 1, port);
    memcpy(out + 3, addr, alen);
    store64_le(out + 3 + alen, server_ms);
    return 3 + alen + 8;
}

// Both ends are included, and lo comes back when the range is empty or reversed.
uint32_t qix_rand_range(uint32_t lo, uint32_t hi)
{
    if (lo >= hi)
        return lo;
    uint32_t n = hi - lo + 1; // 0 only for the whole 32-bit range, which no caller asks
    if (n == 0) {
        uint32_t r;
        qix_random(&r, sizeof r);
        return r;
    }
    // Draws at or above the largest multiple of n are thrown away, since the remainder would
    // otherwise favour small values. For 10..12, n is 3 and limit 4294967295, so one value is
    // redrawn; r = 7 gives 10 + 1 = 11.
    uint32_t limit = (UINT32_MAX / n) * n;
    uint32_t r;
    do
        qix_random(&r, sizeof r);
    while (r >= limit);
    return lo + r % n;
}

// ---- blocking binding query ---------------------------------------------------------------

static int same_v4(const sockaddr_in *a, const sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// Each send draws a new size and a new time but keeps the id, so an answer to any of them fits the
// query. A failed seal or send is not reported; it counts as a lost datagram.
static void send_query(int fd, const sockaddr_in *server, const qix_siv_keys *keys,
                       const uint8_t id[QIX_PKT_ID], const uint8_t *payload, size_t plen,
                       int64_t clock_offset)
{
    uint8_t buf[QIX_PKT_MAX];
    size_t total = qix_rand_range(QIX_BIND_MIN_BYTES, QIX_BIND_MAX_BYTES);
    uint32_t field = (uint32_t)(qix_unix_ms() + clock_offset);
    if (qix_pkt_seal(keys, 0, QIX_PKT_BIND_REQ, id, field, payload, plen, total, buf) < 0)
        return;
    sendto(fd, buf, total, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(server), sizeof *server);
}

// 1 when the datagram answers the query (out set), else 0.
static int take_answer(int fd, const sockaddr_in *server, const qix_siv_keys *keys,
                       const uint8_t id[QIX_PKT_ID], sockaddr_in *out)
{
    uint8_t buf[QIX_PKT_MAX], plain[QIX_PKT_MAX];
    sockaddr_in from = {};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n <= 0 || flen < sizeof from || from.sin_family != AF_INET || !same_v4(&from, server))
        return 0;
    qix_pkt v;
    qix_bind_resp r;
    // The order matters: v is filled only once the datagram has opened, and r only once it has
    // parsed.
    if (qix_pkt_open(keys, 1, buf, (size_t)n, plain, &v) < 0 || memcmp(v.id, id, QIX_PKT_ID) != 0 ||
        qix_bind_resp_parse(&v, &r) < 0 || r.family != 4)
        return 0;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(r.port);
    memcpy(&out->sin_addr, r.addr, 4);
    return 1;
}

// Blocks for at most timeout_ms. Returns 0 with out set, or -1 on timeout or a poll error; a
// timeout of 0 returns -1 without sending.
int qix_bind_query(int fd, const sockaddr_in *server, const qix_siv_keys *keys,
                   const uint8_t *payload, size_t plen, int64_t clock_offset, sockaddr_in *out,
                   int timeout_ms)
{
    int64_t start = qix_mono_ms();
    uint8_t id[QIX_PKT_ID];
    qix_random(id, sizeof id);
    int sent = 0;
    for (;;) {
        int64_t now = qix_mono_ms();
        if (now - start >= timeout_ms)
            return -1;
        if (sent < QUERY_SENDS && now - start >= QUERY_SEND_AT_MS[sent]) {
            send_query(fd, server, keys, id, payload, plen, clock_offset);
            sent++;
            // Reading the clock again lets several overdue sends go out one after another before
            // the next poll.
            continue;
        }
        int64_t until = sent < QUERY_SENDS ? start + QUERY_SEND_AT_MS[sent] : start + timeout_ms;
        if (until > start + timeout_ms)
            until = start + timeout_ms;
        pollfd p = {fd, POLLIN, 0};
        int wait = (int)(until - now);
        int r = poll(&p, 1, wait > 0 ? wait : 0);
        if (r < 0 && errno != EINTR)
            return -1;
        // A stray datagram does not end the query; the loop goes back to waiting for the time that
        // is left.
        if (r > 0 && take_answer(fd, server, keys, id, out))
            return 0;
    }
}
