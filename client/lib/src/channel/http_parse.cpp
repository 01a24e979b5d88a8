// HTTP/1.1 response framing: the header scan that decides when a reply is complete, and the
// chunked-body decoder. Everything here reads untrusted bytes and checks every bound.
#include <cstring>

#include "channel/http.h"
#include "platform/text.h"

static const uint8_t *find_crlf(const uint8_t *p, const uint8_t *end)
{
    for (; end - p >= 2; p++)
        if (p[0] == '\r' && p[1] == '\n')
            return p;
    return nullptr;
}

static const uint8_t *find_head_end(const uint8_t *buf, size_t len)
{
    for (size_t i = 0; i + 4 <= len; i++)
        if (memcmp(buf + i, "\r\n\r\n", 4) == 0)
            return buf + i;
    return nullptr;
}

static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// 1 when the line [p, end) starts with name (case-insensitive); *value is set past it.
static int header_is(const uint8_t *p, const uint8_t *end, const char *name, const uint8_t **value)
{
    size_t n = strlen(name);
    if ((size_t)(end - p) < n)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (lower(p[i]) != lower((uint8_t)name[i]))
            return 0;
    *value = p + n;
    return 1;
}

static int contains_ci(const uint8_t *p, const uint8_t *end, const char *word)
{
    size_t n = strlen(word);
    for (; (size_t)(end - p) >= n; p++) {
        size_t i = 0;
        while (i < n && lower(p[i]) == word[i])
            i++;
        if (i == n)
            return 1;
    }
    return 0;
}

static int blank(uint8_t c) { return c == ' ' || c == '\t'; }

// Strict Content-Length value: blanks, decimal digits without overflow, blanks. 0 or -1.
static int strict_length(const uint8_t *p, const uint8_t *end, uint64_t *out)
{
    while (p < end && blank(*p))
        p++;
    uint64_t v = 0;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
        if (v > (UINT64_MAX - 9) / 10)
            return -1;
        v = v * 10 + (uint64_t)(*p - '0');
    }
    while (p < end && blank(*p))
        p++;
    if (!digits || p != end)
        return -1;
    *out = v;
    return 0;
}

// Lenient value: blanks, then as many digits as there are (saturating).
static uint64_t lenient_length(const uint8_t *p, const uint8_t *end)
{
    while (p < end && blank(*p))
        p++;
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + (uint64_t)(*p - '0');
    return v;
}

struct head_info {
    const uint8_t *body; // first byte after the header block
    int chunked;
    int has_length;      // at least one Content-Length line
    int length_ok;       // every Content-Length line strict and equal
    uint64_t length;     // the strict value when length_ok
    uint64_t lenient;    // the first line's value read leniently
};

// Scans the header lines; -1 when the header block is not complete yet.
static int scan_head(const uint8_t *buf, size_t len, head_info *h)
{
    const uint8_t *head_end = find_head_end(buf, len);
    if (!head_end)
        return -1;
    memset(h, 0, sizeof *h);
    h->body = head_end + 4;
    h->length_ok = 1;
    const uint8_t *line = find_crlf(buf, head_end + 2) + 2; // past the status line
    while (line < head_end + 2) {
        const uint8_t *eol = find_crlf(line, head_end + 2);
        const uint8_t *v;
        if (header_is(line, eol, "transfer-encoding:", &v)) {
            if (contains_ci(v, eol, "chunked"))
                h->chunked = 1;
        } else if (header_is(line, eol, "content-length:", &v)) {
            uint64_t n = 0;
            if (!h->has_length)
                h->lenient = lenient_length(v, eol);
            if (strict_length(v, eol, &n) != 0 || (h->has_length && n != h->length))
                h->length_ok = 0;
            h->has_length = 1;
            h->length = n;
        }
        line = eol + 2;
    }
    return 0;
}

int64_t qix_http_dechunk(const uint8_t *body, size_t len, uint8_t *out)
{
    const uint8_t *p = body, *end = body + len;
    size_t written = 0;
    for (;;) {
        uint64_t size = 0;
        int digits = 0;
        for (; p < end; p++, digits++) {
            int c = lower(*p), d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                break;
            if (size >> 60)
                return -1;
            size = size << 4 | (uint64_t)d;
        }
        if (!digits || p == end)
            return -1;
        const uint8_t *eol = find_crlf(p, end);
        if (!eol || (eol != p && *p != ';'))
            return -1;
        p = eol + 2;
        if (size == 0)
            break;
        if ((uint64_t)(end - p) < size || (uint64_t)(end - p) - size < 2)
            return -1;
        if (p[size] != '\r' || p[size + 1] != '\n')
            return -1;
        if (out)
            memmove(out + written, p, (size_t)size);
        written += (size_t)size;
        p += size + 2;
    }
    for (;;) { // trailer lines, each "name: value", then the empty line
        const uint8_t *eol = find_crlf(p, end);
        if (!eol)
            return -1;
        if (eol == p)
            return (int64_t)written;
        if (!memchr(p, ':', (size_t)(eol - p)))
            return -1;
        p = eol + 2;
    }
}

int qix_http_resp_complete(const uint8_t *buf, size_t len)
{
    head_info h;
    if (scan_head(buf, len, &h) != 0)
        return 0;
    size_t body_len = (size_t)(buf + len - h.body);
    if (h.chunked)
        return qix_http_dechunk(h.body, body_len, nullptr) >= 0;
    return h.has_length && h.length_ok && body_len >= h.length;
}

const char *qix_http_resp_finish(uint8_t *buf, size_t len, int *status, uint8_t **body,
                                 size_t *body_len)
{
    head_info h;
    if (len < 12 || scan_head(buf, len, &h) != 0)
        return "bad response";
    int code = qix_http_status((const char *)buf);
    if (code < 0)
        return "bad response";
    uint8_t *b = buf + (h.body - buf);
    size_t n = (size_t)(buf + len - h.body);
    if (h.chunked) {
        int64_t d = qix_http_dechunk(b, n, b);
        if (d < 0)
            return "bad chunked body";
        n = (size_t)d;
    } else if (h.has_length) {
        if (h.lenient > n)
            return "body cut short";
        n = (size_t)h.lenient;
    }
    *status = code;
    *body = b;
    *body_len = n;
    return nullptr;
}
