// DNS TXT query building and answer parsing.
//
// Names in a response are only skipped, never followed: a compression pointer ends a name, so
// a pointer loop cannot make the parser spin, and at most 128 labels are walked per name.
#include "channel/dns.h"

#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"

int qix_dns_txt_query(const char *name, uint16_t id, uint8_t *buf, size_t cap)
{
    size_t n = strlen(name);
    if (cap < n + 18)
        return -1;
    if (n > 0 && name[n - 1] == '.')
        n--;
    store16_be(buf, id);
    store16_be(buf + 2, QIX_DNS_FLAG_RD);
    store16_be(buf + 4, 1);
    memset(buf + 6, 0, 6);
    size_t at = QIX_DNS_HEADER;
    size_t start = 0;
    while (start < n) {
        const char *dot = (const char *)memchr(name + start, '.', n - start);
        size_t end = dot ? (size_t)(dot - name) : n;
        size_t label = end - start;
        if (label == 0 || label > QIX_DNS_LABEL_MAX)
            return -1;
        buf[at++] = (uint8_t)label;
        memcpy(buf + at, name + start, label);
        at += label;
        start = end + 1;
        if (dot && start == n) // "a..": the dot we stripped was not the only trailing one
            return -1;
    }
    buf[at++] = 0;
    store16_be(buf + at, QIX_DNS_TYPE_TXT);
    store16_be(buf + at + 2, QIX_DNS_CLASS_IN);
    return (int)(at + 4);
}

// Moves *at past one encoded name; 0, or -1 on overrun or a bad length byte.
static int skip_name(const uint8_t *msg, size_t len, size_t *at)
{
    size_t p = *at;
    for (int labels = 0; labels <= QIX_DNS_NAME_LABELS_MAX; labels++) {
        if (p >= len)
            return -1;
        uint8_t b = msg[p];
        if (b == 0) {
            *at = p + 1;
            return 0;
        }
        if ((b & 0xC0) == 0xC0) {
            if (len - p < 2)
                return -1;
            *at = p + 2;
            return 0;
        }
        if (b > QIX_DNS_LABEL_MAX || len - p - 1 < b)
            return -1;
        p += 1 + (size_t)b;
    }
    return -1;
}

// Walks the whole message; with cb null it only validates. Returns the TXT count or -1.
static int walk(const uint8_t *msg, size_t len, qix_dns_txt_cb cb, void *arg)
{
    if (len < QIX_DNS_HEADER || !(msg[2] & 0x80) || (msg[3] & 0x0F) != 0)
        return -1;
    unsigned qd = load16_be(msg + 4), an = load16_be(msg + 6);
    size_t at = QIX_DNS_HEADER;
    for (unsigned i = 0; i < qd; i++) {
        if (skip_name(msg, len, &at) != 0 || len - at < 4)
            return -1;
        at += 4;
    }
    int count = 0;
    for (unsigned i = 0; i < an; i++) {
        if (skip_name(msg, len, &at) != 0 || len - at < 10)
            return -1;
        uint16_t type = load16_be(msg + at);
        size_t rdlen = load16_be(msg + at + 8);
        at += 10;
        if (len - at < rdlen)
            return -1;
        const uint8_t *rd = msg + at;
        at += rdlen;
        if (type != QIX_DNS_TYPE_TXT)
            continue;
        uint8_t *text = cb ? (uint8_t *)malloc(rdlen ? rdlen : 1) : nullptr;
        if (cb && !text)
            return -1;
        size_t out = 0;
        for (size_t p = 0; p < rdlen;) {
            size_t sl = rd[p];
            if (rdlen - p - 1 < sl) {
                free(text);
                return -1;
            }
            if (text)
                memcpy(text + out, rd + p + 1, sl);
            out += sl;
            p += 1 + sl;
        }
        if (cb)
            cb(text, out, arg);
        free(text);
        count++;
    }
    return count;
}

int qix_dns_txt_answers(const uint8_t *msg, size_t len, qix_dns_txt_cb cb, void *arg)
{
    int n = walk(msg, len, nullptr, nullptr);
    if (n <= 0 || !cb)
        return n;
    return walk(msg, len, cb, arg);
}
