// Small strict parsers for words, numbers, MAC addresses, HTTP status lines and expiry times.
// Every parser takes the whole item or nothing: on failure the cursor does not move.
#include "platform/text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Exponents of relative expiry times saturate here: far beyond any useful value, small enough
// that walking the implied zeros stays cheap.
constexpr int64_t EXPIRY_EXP_CAP = 100000;

static int is_space(char c) { return isspace((unsigned char)c); }
static int is_digit(char c) { return c >= '0' && c <= '9'; }

int qix_text_word(const char **cursor, char *out, size_t out_size)
{
    const char *s = *cursor;
    while (is_space(*s))
        s++;
    const char *e = s;
    while (*e && !is_space(*e))
        e++;
    size_t n = (size_t)(e - s);
    if (n == 0 || n >= out_size)
        return -1;
    memcpy(out, s, n);
    out[n] = '\0';
    *cursor = e;
    return 0;
}

// Code points a terminal acts on, that reorder the line around them, or that show nothing and
// so make one text look like another: controls, the line and paragraph separators, the
// bidirectional embeddings, overrides, isolates and marks (U+061C, U+200E, U+200F), the zero-width
// space, joiners and word joiner, the invisible operators and the zero-width no-break space.
static int hidden_cp(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x180e ||
           (cp >= 0x200b && cp <= 0x200f) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

const char *qix_text_shown(const char *in, char *out, size_t size)
{
    if (!size)
        return out;
    size_t len = in ? strlen(in) : 0, n = 0;
    for (size_t i = 0; i < len;) {
        uint32_t cp;
        size_t k = qix_utf8_next(in + i, len - i, &cp);
        char esc[32];
        const char *piece = in + i;
        size_t plen = k;
        if (cp == QIX_UTF8_BAD) {
            plen = 0;
            for (size_t j = 0; j < k; j++)
                plen += (size_t)snprintf(esc + plen, sizeof esc - plen, "\\x%02x", (unsigned char)in[i + j]);
            piece = esc;
        } else if (hidden_cp(cp)) {
            plen = (size_t)snprintf(esc, sizeof esc, cp < 0x80 ? "\\x%02x" : "\\u%04x", (unsigned)cp);
            piece = esc;
        }
        if (n + plen > size - 1)
            break;
        memcpy(out + n, piece, plen);
        n += plen;
        i += k;
    }
    out[n] = 0;
    return out;
}

int qix_text_int(const char **cursor, int32_t *out)
{
    char *end;
    errno = 0;
    long v = strtol(*cursor, &end, 10);
    if (end == *cursor || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return -1;
    *out = (int32_t)v;
    *cursor = end;
    return 0;
}

long qix_port_parse(const char *text, long lo)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end || v < lo || v > 65535)
        return -1;
    return v;
}

int qix_hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

long qix_text_pct_decode_name(const char *in, size_t len, char *out, size_t size)
{
    if (!size)
        return -1;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        int c = (unsigned char)in[i];
        if (c == '%') {
            int hi = i + 1 < len ? qix_hex_digit(in[i + 1]) : -1;
            int lo = hi >= 0 && i + 2 < len ? qix_hex_digit(in[i + 2]) : -1;
            if (lo < 0)
                return -1;
            c = hi * 16 + lo;
            i += 2;
        }
        if (c == 0 || n + 1 >= size)
            return -1;
        out[n++] = (char)c;
    }
    out[n] = 0;
    return (long)n;
}

long qix_text_pct_decode(const char *in, size_t len, char *out, size_t size)
{
    long n = qix_text_pct_decode_name(in, len, out, size);
    for (long i = 0; i < n; i++) {
        unsigned char c = (unsigned char)out[i];
        if (c < 0x20 || c == 0x7f)
            return -1;
    }
    return n;
}

int qix_text_hex(const char **cursor, uint32_t *out)
{
    const char *s = *cursor;
    while (is_space(*s))
        s++;
    if (*s == '-')
        return -1;
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 16);
    if (end == s || errno == ERANGE || v > UINT32_MAX)
        return -1;
    *out = (uint32_t)v;
    *cursor = end;
    return 0;
}

int qix_text_mac(const char *text, uint8_t out[6])
{
    uint8_t mac[6];
    const char *s = text;
    for (int i = 0; i < 6; i++) {
        uint32_t v;
        if (i > 0 && *s++ != ':')
            return -1;
        if (qix_text_hex(&s, &v) != 0 || v > 255)
            return -1;
        mac[i] = (uint8_t)v;
    }
    if (*s != '\0')
        return -1;
    memcpy(out, mac, 6);
    return 0;
}

int qix_http_status(const char *line)
{
    if (strncmp(line, "HTTP/1.", 7) != 0)
        return -1;
    const char *p = line + 7;
    if (!is_digit(*p))
        return -1;
    while (is_digit(*p))
        p++;
    if (*p++ != ' ')
        return -1;
    if (!is_digit(p[0]) || !is_digit(p[1]) || !is_digit(p[2]))
        return -1;
    int code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    if (code < 100 || (p[3] != ' ' && p[3] != '\r' && p[3] != '\n'))
        return -1;
    return code;
}

// ---- expiry times -------------------------------------------------------------------------

static int64_t unit_seconds(char c)
{
    switch (c) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 604800;
    default: return 0;
    }
}

// A decimal number "III.FFF" scaled by 10^exp, as a digit string with the point at `point`.
struct decimal {
    const char *ip; // integer digits
    int64_t nint;
    const char *fp; // fraction digits
    int64_t nfrac;
    int64_t point; // digits before the point once the exponent is applied (may be < 0 or > n)
};

static int digit_at(const decimal *d, int64_t i)
{
    if (i < 0 || i >= d->nint + d->nfrac)
        return 0;
    return i < d->nint ? d->ip[i] - '0' : d->fp[i - d->nint] - '0';
}

// floor(d * unit) when it is at most limit: 0 and *out, else -1. Integer arithmetic only: the
// whole part digit by digit with an overflow check, the fractional part as one long
// multiplication by unit from its last digit, whose final carry is the whole seconds it adds.
static int decimal_times(const decimal *d, int64_t unit, int64_t limit, int64_t *out)
{
    int64_t whole = 0;
    for (int64_t i = 0; i < d->point; i++) {
        int dg = digit_at(d, i);
        if (whole > (limit - dg) / 10)
            return -1;
        whole = whole * 10 + dg;
    }
    if (whole > limit / unit)
        return -1;
    whole *= unit;
    int64_t carry = 0;
    for (int64_t i = d->nint + d->nfrac - 1; i >= d->point; i--) {
        if (i < 0 && carry == 0)
            break;
        carry = (digit_at(d, i) * unit + carry) / 10;
    }
    if (carry > limit - whole)
        return -1;
    *out = whole + carry;
    return 0;
}

// [blanks] ["+"] digits ["." digits] [("e"|"E") ["+"|"-"] digits] unit, with a non-zero digit.
static int relative_expiry(const char *s, int64_t now, int64_t *out)
{
    if (now < 0)
        return -1;
    while (is_space(*s))
        s++;
    if (*s == '+')
        s++;
    decimal d = {s, 0, s, 0, 0};
    while (is_digit(*s))
        s++;
    d.nint = s - d.ip;
    if (*s == '.') {
        d.fp = ++s;
        while (is_digit(*s))
            s++;
        d.nfrac = s - d.fp;
    }
    int nonzero = 0;
    for (int64_t i = 0; i < d.nint + d.nfrac; i++)
        nonzero |= digit_at(&d, i) != 0;
    if (!nonzero)
        return -1;
    int64_t exp = 0;
    if (*s == 'e' || *s == 'E') {
        s++;
        int neg = *s == '-';
        if (*s == '+' || *s == '-')
            s++;
        if (!is_digit(*s))
            return -1;
        for (; is_digit(*s); s++) {
            exp = exp * 10 + (*s - '0');
            if (exp > EXPIRY_EXP_CAP)
                exp = EXPIRY_EXP_CAP;
        }
        exp = neg ? -exp : exp;
    }
    int64_t unit = unit_seconds(*s);
    if (unit == 0 || s[1] != '\0')
        return -1;
    d.point = d.nint + exp;
    int64_t add;
    if (decimal_times(&d, unit, INT64_MAX - now, &add) != 0)
        return -1;
    *out = now + add;
    return 0;
}

static int fixed_digits(const char **s, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!is_digit((*s)[i]))
            return -1;
        v = v * 10 + ((*s)[i] - '0');
    }
    *s += n;
    *out = v;
    return 0;
}

static int month_days(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return days[month - 1] + (month == 2 && leap);
}

// "YYYY-MM-DD" then blanks or one 'T', then "HH:MM"; local time, seconds 0.
static int absolute_expiry(const char *s, int64_t *out)
{
    int y, mo, d, h, mi;
    if (fixed_digits(&s, 4, &y) || *s++ != '-' || fixed_digits(&s, 2, &mo) || *s++ != '-' ||
        fixed_digits(&s, 2, &d))
        return -1;
    if (*s == 'T') {
        s++;
    } else {
        if (*s != ' ' && *s != '\t')
            return -1;
        while (*s == ' ' || *s == '\t')
            s++;
    }
    if (fixed_digits(&s, 2, &h) || *s++ != ':' || fixed_digits(&s, 2, &mi) || *s != '\0')
        return -1;
    // A day past the end of its month is refused rather than rolled into the next month.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // A time at or before 1970 is no expiry: 0 would read as "never" and a negative time as a
    // failure (-1 is one of them).
    if (t == (time_t)-1 || t <= 0)
        return -1;
    *out = (int64_t)t;
    return 0;
}

int64_t qix_text_expiry(const char *text, int64_t now_s)
{
    if (strcmp(text, "never") == 0)
        return 0;
    int64_t t;
    if (relative_expiry(text, now_s, &t) == 0 || absolute_expiry(text, &t) == 0)
        return t;
    return -1;
}
