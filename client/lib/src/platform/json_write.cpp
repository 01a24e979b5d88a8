// JSON writer into a fixed caller buffer. Every write either fits whole, with a byte kept for
// the terminator, or sets the sticky failure flag and writes nothing.
#include "platform/json.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/text.h"

namespace {

const char replacement[] = "\xEF\xBF\xBD"; // U+FFFD

void fail(qix_jw *w) { w->failed = 1; }

// Room for a separator and need more bytes, and the separator written: the comma before an
// item that is not the first of its level and does not follow a key. key says whether the
// item is a key. False (and the writer failed) on misuse or overflow.
bool begin(qix_jw *w, size_t need, bool key)
{
    if (w->failed)
        return false;
    int d = w->depth;
    bool in_obj = d > 0 && w->kind[d] == '{';
    if (key ? !in_obj || w->after_key : in_obj && !w->after_key) {
        fail(w);
        return false;
    }
    size_t comma = d > 0 && !w->after_key && !w->first[d];
    if (w->cap - w->len < comma + need + 1) {
        fail(w);
        return false;
    }
    if (comma)
        w->buf[w->len++] = ',';
    if (d > 0)
        w->first[d] = 0;
    w->after_key = key;
    return true;
}

void put(qix_jw *w, const void *p, size_t n)
{
    memcpy(w->buf + w->len, p, n);
    w->len += n;
}

// Escaping of one byte below 0x80: its written length, and the text in out.
size_t ascii_esc(uint8_t c, char out[7])
{
    if (c == '"' || c == '\\') {
        out[0] = '\\';
        out[1] = (char)c;
        return 2;
    }
    if (c < 0x20) {
        snprintf(out, 7, "\\u%04x", c);
        return 6;
    }
    out[0] = (char)c;
    return 1;
}

// Writes s as a quoted string, or only measures it when w is null. Each ill-formed UTF-8
// piece becomes U+FFFD, by the same rule as qix_out_json_str, so that the result is always
// text our reader accepts.
size_t quoted(qix_jw *w, const uint8_t *s, size_t len)
{
    size_t n = 2;
    if (w)
        w->buf[w->len++] = '"';
    for (size_t i = 0; i < len;) {
        char esc[7];
        const char *piece = esc;
        size_t k, used;
        if (s[i] < 0x80) {
            k = ascii_esc(s[i], esc);
            used = 1;
        } else {
            uint32_t cp;
            used = qix_utf8_next(s + i, len - i, &cp);
            piece = cp == QIX_UTF8_BAD ? replacement : (const char *)s + i;
            k = cp == QIX_UTF8_BAD ? 3 : used;
        }
        if (w)
            put(w, piece, k);
        n += k;
        i += used;
    }
    if (w)
        w->buf[w->len++] = '"';
    return n;
}

void string_item(qix_jw *w, const char *text, size_t len, bool key)
{
    if (!text) {
        fail(w);
        return;
    }
    const uint8_t *s = (const uint8_t *)text;
    size_t need = quoted(nullptr, s, len) + key;
    if (!begin(w, need, key))
        return;
    quoted(w, s, len);
    if (key)
        w->buf[w->len++] = ':';
}

void open(qix_jw *w, char kind)
{
    if (w->depth >= QIX_JSON_MAX_DEPTH) {
        fail(w);
        return;
    }
    if (!begin(w, 1, false))
        return;
    w->buf[w->len++] = kind;
    w->depth++;
    w->first[w->depth] = 1;
    w->kind[w->depth] = kind;
}

} // namespace

void qix_jw_init(qix_jw *w, char *buf, size_t cap)
{
    memset(w, 0, sizeof *w);
    w->buf = buf;
    w->cap = buf ? cap : 0;
}

void qix_jw_obj(qix_jw *w) { open(w, '{'); }
void qix_jw_arr(qix_jw *w) { open(w, '['); }

void qix_jw_end(qix_jw *w)
{
    if (w->failed)
        return;
    if (w->depth == 0 || w->after_key || w->cap - w->len < 2) {
        fail(w);
        return;
    }
    w->buf[w->len++] = w->kind[w->depth] == '{' ? '}' : ']';
    w->depth--;
}

void qix_jw_key(qix_jw *w, const char *key)
{
    string_item(w, key, key ? strlen(key) : 0, true);
}

void qix_jw_str(qix_jw *w, const char *text)
{
    string_item(w, text, text ? strlen(text) : 0, false);
}

void qix_jw_strn(qix_jw *w, const char *text, size_t len)
{
    string_item(w, text, len, false);
}

void qix_jw_raw(qix_jw *w, const char *bytes, size_t len)
{
    if (!bytes || len == 0) {
        fail(w);
        return;
    }
    if (begin(w, len, false))
        put(w, bytes, len);
}

void qix_jw_int(qix_jw *w, int64_t v)
{
    char tmp[24];
    int n = snprintf(tmp, sizeof tmp, "%" PRId64, v);
    if (begin(w, (size_t)n, false))
        put(w, tmp, (size_t)n);
}

void qix_jw_bool(qix_jw *w, int v)
{
    const char *t = v ? "true" : "false";
    if (begin(w, strlen(t), false))
        put(w, t, strlen(t));
}

void qix_jw_null(qix_jw *w)
{
    if (begin(w, 4, false))
        put(w, "null", 4);
}

void qix_jw_b64(qix_jw *w, const void *bytes, size_t len)
{
    if (!bytes && len) {
        fail(w);
        return;
    }
    // The encoder writes its own terminator past the text; reserve the padded length.
    size_t padded = (len + 2) / 3 * 4;
    if (!begin(w, padded + 4, false))
        return;
    w->buf[w->len++] = '"';
    w->len += qix_b64url_encode(bytes, len, w->buf + w->len);
    w->buf[w->len++] = '"';
}

void qix_jw_kstr(qix_jw *w, const char *key, const char *text)
{
    qix_jw_key(w, key);
    qix_jw_str(w, text);
}

void qix_jw_kint(qix_jw *w, const char *key, int64_t v)
{
    qix_jw_key(w, key);
    qix_jw_int(w, v);
}

void qix_jw_kbool(qix_jw *w, const char *key, int v)
{
    qix_jw_key(w, key);
    qix_jw_bool(w, v);
}

void qix_jw_kb64(qix_jw *w, const char *key, const void *bytes, size_t len)
{
    qix_jw_key(w, key);
    qix_jw_b64(w, bytes, len);
}

int qix_jw_finish(qix_jw *w)
{
    if (w->failed || w->len >= w->cap)
        return -1;
    w->buf[w->len] = 0;
    return (int)w->len;
}
