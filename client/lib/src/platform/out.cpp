// The growable output buffer, its JSON string writer and the UTF-8 decoding step they share.
#include "platform/text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr size_t OUT_FIRST_CAP_BYTES = 256;

// Makes room for n more bytes and the terminator; the write position, or null once failed.
static char *room(qix_out *out, size_t n)
{
    if (out->failed)
        return nullptr;
    if (n > SIZE_MAX - 2 - out->len) {
        out->failed = 1;
        return nullptr;
    }
    size_t need = out->len + n + 1;
    if (out->cap < need) {
        size_t cap = out->cap ? out->cap : OUT_FIRST_CAP_BYTES;
        while (cap < need)
            cap = cap > SIZE_MAX / 2 ? need : cap * 2;
        char *p = static_cast<char *>(realloc(out->data, cap));
        if (!p) {
            out->failed = 1;
            return nullptr;
        }
        out->data = p;
        out->cap = cap;
    }
    return out->data + out->len;
}

void qix_out_write(qix_out *out, const void *bytes, size_t len)
{
    char *p = room(out, len);
    if (!p)
        return;
    if (len)
        memcpy(p, bytes, len);
    out->len += len;
    out->data[out->len] = '\0';
}

void qix_out_printf(qix_out *out, const char *fmt, ...)
{
    if (out->failed)
        return;
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *p = n < 0 ? nullptr : room(out, (size_t)n);
    if (n < 0 || !p) {
        out->failed = 1;
        va_end(ap2);
        return;
    }
    vsnprintf(p, (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    out->len += (size_t)n;
}

void qix_out_free(qix_out *out)
{
    free(out->data);
    memset(out, 0, sizeof *out);
}

size_t qix_utf8_next(const void *s, size_t len, uint32_t *cp)
{
    const uint8_t *p = static_cast<const uint8_t *>(s);
    *cp = QIX_UTF8_BAD;
    if (len == 0)
        return 0;
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // Lead byte: sequence length, its payload bits, and the range its second byte must be in
    // (narrowed for E0/F0 against overlongs, ED against surrogates, F4 against > U+10FFFF).
    size_t need;
    uint32_t v;
    uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        need = 2;
        v = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        need = 3;
        v = b & 0x0f;
        lo = b == 0xe0 ? 0xa0 : 0x80;
        hi = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
        need = 4;
        v = b & 0x07;
        lo = b == 0xf0 ? 0x90 : 0x80;
        hi = b == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 1; // a continuation byte, C0/C1 (always overlong) or F5..FF
    }
    for (size_t i = 1; i < need; i++) {
        if (i >= len || p[i] < lo || p[i] > hi)
            return i; // bad: the valid-looking start so far
        v = (v << 6) | (p[i] & 0x3f);
        lo = 0x80;
        hi = 0xbf;
    }
    *cp = v;
    return need;
}

void qix_out_json_str(qix_out *out, const void *bytes, size_t len)
{
    static const char replacement[] = "\xef\xbf\xbd"; // U+FFFD
    if (len == 0) {
        qix_out_write(out, "\"\"", 2);
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    qix_out_write(out, "\"", 1);
    size_t run = 0; // start of the bytes that are copied as they are
    size_t i = 0;
    while (i < len && !out->failed) {
        uint8_t c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            i++;
            continue;
        }
        uint32_t cp = c;
        size_t n = c < 0x80 ? 1 : qix_utf8_next(p + i, len - i, &cp);
        if (cp != QIX_UTF8_BAD && c >= 0x80) {
            i += n; // well-formed: copied with the run
            continue;
        }
        qix_out_write(out, p + run, i - run);
        char esc[8];
        if (cp == QIX_UTF8_BAD)
            qix_out_write(out, replacement, 3);
        else if (c == '"' || c == '\\')
            qix_out_write(out, esc, (size_t)snprintf(esc, sizeof esc, "\\%c", c));
        else if (c == '\n')
            qix_out_write(out, "\\n", 2);
        else if (c == '\r')
            qix_out_write(out, "\\r", 2);
        else if (c == '\t')
            qix_out_write(out, "\\t", 2);
        else
            qix_out_write(out, esc, (size_t)snprintf(esc, sizeof esc, "\\u%04x", c));
        i += n;
        run = i;
    }
    qix_out_write(out, p + run, i - run);
    qix_out_write(out, "\"", 1);
}
