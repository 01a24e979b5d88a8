// JSON reader: a recursive-descent validator that appends one token per value, and the
// accessors that read values back by token index. Nothing is allocated or copied; nesting is
// capped at QIX_JSON_MAX_DEPTH, so the recursion is too.
#include "platform/json.h"

#include <cstring>

#include "crypto/crypto.h"
#include "platform/text.h"

namespace {

// The state of one parse, shared by the parse_ functions below. pos only moves forward and stays
// at or below len; n is both the number of tokens used and the index of the next one, and stays at
// or below cap.
struct parser {
    const uint8_t *s;
    size_t len;
    size_t pos;
    qix_json_tok *toks;
    int cap;
    int n;
};

// The four hex digits after "\u" at s (which holds at least avail bytes), or -1.
long hex4(const uint8_t *s, size_t avail)
{
    if (avail < 4)
        return -1;
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int h = qix_hex_digit(s[i]);
        if (h < 0)
            return -1;
        // Four digits give at most 0xFFFF, so a valid result cannot be mistaken for -1.
        v = v << 4 | h;
    }
    return v;
}

// Writes cp as one to four UTF-8 bytes and returns their number, so out needs room for four. 0xE9,
// for example, takes the second branch and becomes C3 A9. Surrogates are not checked here;
// unescape has already combined or refused them.
size_t put_utf8(uint8_t *out, uint32_t cp)
{
    if (cp < 0x80) {
        out[0] = (uint8_t)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (uint8_t)(0xC0 | cp >> 6);
        out[1] = (uint8_t)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (uint8_t)(0xE0 | cp >> 12);
        out[1] = (uint8_t)(0x80 | (cp >> 6 & 0x3F));
        out[2] = (uint8_t)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (uint8_t)(0xF0 | cp >> 18);
    out[1] = (uint8_t)(0x80 | (cp >> 12 & 0x3F));
    out[2] = (uint8_t)(0x80 | (cp >> 6 & 0x3F));
    out[3] = (uint8_t)(0x80 | (cp & 0x3F));
    return 4;
}

// Unescapes the body of a validated string into out (size bytes, terminator included), or
// only measures it when out is null. The length, or -1 for \u0000, a malformed escape, or a
// result that does not fit with its terminator.
long unescape(const uint8_t *s, size_t len, char *out, size_t size)
{
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        uint8_t tmp[4];
        size_t n = 1;
        // A piece is what one turn of the loop adds to the result: one source byte as it stands,
        // or the decoded escape in tmp. Multi-byte UTF-8 characters pass through byte by byte.
        const uint8_t *piece = s + i;
        if (s[i] != '\\') {
            i++;
        } else {
            if (i + 1 >= len)
                return -1;
            uint8_t e = s[i + 1];
            i += 2;
            piece = tmp;
            switch (e) {
            case '"': case '\\': case '/': tmp[0] = e; break;
            case 'b': tmp[0] = '\b'; break;
            case 'f': tmp[0] = '\f'; break;
            case 'n': tmp[0] = '\n'; break;
            case 'r': tmp[0] = '\r'; break;
            case 't': tmp[0] = '\t'; break;
            case 'u': {
                long cp = hex4(s + i, len - i);
                // Zero is refused together with the -1 of a malformed escape, because a NUL inside
                // the result would cut the zero-terminated string short.
                if (cp <= 0)
                    return -1;
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate counts only with a low one escaped right behind it. The
                    // length test comes first, so that the two bytes read next exist.
                    long lo = i + 6 <= len && s[i] == '\\' && s[i + 1] == 'u'
                                  ? hex4(s + i + 2, len - i - 2) : -1;
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return -1;
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return -1;
                }
                n = put_utf8(tmp, (uint32_t)cp);
                break;
            }
            default:
                return -1;
            }
        }
        if (out) {
            // The comparison keeps one byte for the terminator: with size 4, three bytes fit and a
            // fourth is refused.
            if (o + n >= size)
                return -1;
            memcpy(out + o, piece, n);
        }
        o += n;
    }
    if (out) {
        if (o >= size)
            return -1;
        out[o] = 0;
    }
    return (long)o;
}

// The text of a key token: its raw bytes when it has no escapes, else its unescaped form in
// buf (QIX_JSON_KEY_MAX bytes). 0, or -1 when it does not unescape into buf.
int key_text(const char *text, const qix_json_tok *t, char *buf, const char **p, size_t *n)
{
    // Without escapes the result points into the text itself, has no terminator and may be longer
    // than QIX_JSON_KEY_MAX; only the escaped form is bound by the buffer. Callers must therefore
    // use the length, and keep buf alive as long as the pointer.
    if (!t->escaped) {
        *p = text + t->start;
        *n = t->end - t->start;
        return 0;
    }
    long r = unescape((const uint8_t *)text + t->start, t->end - t->start, buf, QIX_JSON_KEY_MAX);
    if (r < 0)
        return -1;
    *p = buf;
    *n = (size_t)r;
    return 0;
}

void skip_ws(parser *p)
{
    while (p->pos < p->len) {
        uint8_t c = p->s[p->pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            break;
        p->pos++;
    }
}

// Takes the next slot of the caller's array and returns its index, or -1 when the array is full.
// end and next stay zero until the caller has found the end of the value.
int new_tok(parser *p, uint8_t type, size_t start)
{
    if (p->n >= p->cap)
        return -1;
    qix_json_tok *t = &p->toks[p->n];
    memset(t, 0, sizeof *t);
    t->type = type;
    t->start = (uint32_t)start;
    return p->n++;
}

// At the opening quote.
int parse_string(parser *p)
{
    // start is the byte after the quote, so that start and end enclose the body alone.
    int k = new_tok(p, QIX_JSON_STR, p->pos + 1);
    if (k < 0)
        return -1;
    size_t i = p->pos + 1;
    uint8_t escaped = 0;
    for (;;) {
        if (i >= p->len)
            return -1;
        uint8_t c = p->s[i];
        if (c == '"')
            break;
        // Control characters must be escaped in JSON; a raw newline or NUL in a string fails here.
        if (c < 0x20)
            return -1;
        if (c >= 0x80) {
            uint32_t cp;
            // The decoder gets the remaining length, so a sequence cut off by the end of the text
            // is not read past it. The whole sequence is stepped over at once.
            i += qix_utf8_next(p->s + i, p->len - i, &cp);
            if (cp == QIX_UTF8_BAD)
                return -1;
            continue;
        }
        if (c != '\\') {
            i++;
            continue;
        }
        escaped = 1;
        if (i + 1 >= p->len)
            return -1;
        c = p->s[i + 1];
        i += 2;
        // The test for zero is needed because strchr also finds the terminator of its list: a
        // backslash followed by a NUL byte would otherwise pass as a valid escape.
        if (c && strchr("\"\\/bfnrt", c))
            continue;
        if (c != 'u')
            return -1;
        long cp = hex4(p->s + i, p->len - i);
        if (cp < 0)
            return -1;
        i += 4;
        // A low surrogate is valid only behind a high one, where the block below consumes it, so
        // one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return -1;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 6 > p->len || p->s[i] != '\\' || p->s[i + 1] != 'u')
                return -1;
            long lo = hex4(p->s + i + 2, p->len - i - 2);
            if (lo < 0xDC00 || lo > 0xDFFF)
                return -1;
            i += 6;
        }
    }
    qix_json_tok *t = &p->toks[k];
    t->escaped = escaped;
    t->end = (uint32_t)i;
    t->next = (uint32_t)(k + 1);
    p->pos = i + 1;
    return k;
}

// Steps over a run of decimal digits and returns how many there were, which lets parse_number
// demand at least one.
size_t digits(parser *p)
{
    size_t from = p->pos;
    while (p->pos < p->len && p->s[p->pos] >= '0' && p->s[p->pos] <= '9')
        p->pos++;
    return p->pos - from;
}

int parse_number(parser *p)
{
    size_t start = p->pos;
    if (p->pos < p->len && p->s[p->pos] == '-')
        p->pos++;
    // A leading zero ends the integer part. In "01" the token is just "0", and the "1" left behind
    // fails in the caller, which expects a comma, a closing bracket or the end of the text.
    if (p->pos < p->len && p->s[p->pos] == '0')
        p->pos++;
    else if (digits(p) == 0)
        return -1;
    if (p->pos < p->len && p->s[p->pos] == '.') {
        p->pos++;
        if (digits(p) == 0)
            return -1;
    }
    if (p->pos < p->len && (p->s[p->pos] == 'e' || p->s[p->pos] == 'E')) {
        p->pos++;
        if (p->pos < p->len && (p->s[p->pos] == '+' || p->s[p->pos] == '-'))
            p->pos++;
        if (digits(p) == 0)
            return -1;
    }
    // The token is taken only after the syntax has been checked; a number has no children, so its
    // place in the order does not suffer.
    int k = new_tok(p, QIX_JSON_NUM, start);
    if (k < 0)
        return -1;
    p->toks[k].end = (uint32_t)p->pos;
    p->toks[k].next = (uint32_t)(k + 1);
    return k;
}

int parse_literal(parser *p, const char *word, uint8_t type)
{
    size_t n = strlen(word);
    // Compares the remaining length first, so memcmp stays inside the text. What follows the word
    // is left to the caller: "truex" fails there on the "x".
    if (p->len - p->pos < n || memcmp(p->s + p->pos, word, n) != 0)
        return -1;
    int k = new_tok(p, type, p->pos);
    if (k < 0)
        return -1;
    p->pos += n;
    p->toks[k].end = (uint32_t)p->pos;
    p->toks[k].next = (uint32_t)(k + 1);
    return k;
}

// The key token k against the earlier keys of object o, which has count members so far:
// -1 when it repeats one of them or does not unescape into QIX_JSON_KEY_MAX bytes.
int check_key(parser *p, int o, int count, int k)
{
    const char *text = (const char *)p->s;
    // Two buffers are needed because both keys may be escaped, and the pointer to the new key must
    // survive each call for an older one.
    char nbuf[QIX_JSON_KEY_MAX], obuf[QIX_JSON_KEY_MAX];
    const char *nk;
    size_t nlen;
    if (key_text(text, &p->toks[k], nbuf, &nk, &nlen) < 0)
        return -1;
    // The first key sits right behind the object's token. In {"a":[1,2],"b":3} the key "a" is
    // token 1 and its array token 2, whose next is 5, the token of "b".
    int key = o + 1;
    for (int m = 0; m < count; m++) {
        const qix_json_tok *t = &p->toks[key];
        const char *ok;
        size_t olen;
        if (key_text(text, t, obuf, &ok, &olen) < 0)
            return -1;
        if (olen == nlen && memcmp(ok, nk, nlen) == 0)
            return -1;
        key = (int)p->toks[key + 1].next;
    }
    return 0;
}

int parse_value(parser *p, int depth);

// At the opening bracket; depth counts the containers around this one.
int parse_container(parser *p, int depth, uint8_t type)
{
    // The outermost container has depth 0, so depths 0 to 5 make the six allowed levels and a
    // seventh arrives here with 6. This also bounds the recursion through parse_value.
    if (depth >= QIX_JSON_MAX_DEPTH)
        return -1;
    // The container takes its token before its members do, which puts it in front of them in the
    // array; count, end and next are filled in once they are known.
    int c = new_tok(p, type, p->pos);
    if (c < 0)
        return -1;
    uint8_t close = type == QIX_JSON_OBJ ? '}' : ']';
    p->pos++;
    int count = 0;
    skip_ws(p);
    // The empty container is handled apart because the loop demands a member on each turn. That is
    // also what refuses a trailing comma: after "[1," a "]" is not a value.
    if (p->pos < p->len && p->s[p->pos] == close) {
        p->pos++;
    } else {
        for (;;) {
            skip_ws(p);
            if (type == QIX_JSON_OBJ) {
                if (p->pos >= p->len || p->s[p->pos] != '"')
                    return -1;
                int k = parse_string(p);
                // count does not include this key yet, so check_key compares it with the earlier
                // members only. Their values are complete by now, and their next fields can be
                // followed.
                if (k < 0 || check_key(p, c, count, k) < 0)
                    return -1;
                skip_ws(p);
                if (p->pos >= p->len || p->s[p->pos] != ':')
                    return -1;
                p->pos++;
            }
            if (parse_value(p, depth + 1) < 0)
                return -1;
            count++;
            skip_ws(p);
            if (p->pos >= p->len)
                return -1;
            uint8_t ch = p->s[p->pos++];
            if (ch == close)
                break;
            // The limit is tested at the comma: 256 members followed by the closing bracket pass,
            // while a comma after the 256th fails. The count thus fits its 16-bit field.
            if (ch != ',' || count >= QIX_JSON_MAX_MEMBERS)
                return -1;
        }
    }
    qix_json_tok *t = &p->toks[c];
    t->count = (uint16_t)count;
    t->end = (uint32_t)p->pos;
    // The members have taken their tokens by now, so p->n is the first index behind the whole
    // subtree.
    t->next = (uint32_t)p->n;
    return c;
}

int parse_value(parser *p, int depth)
{
    skip_ws(p);
    if (p->pos >= p->len)
        return -1;
    switch (p->s[p->pos]) {
    case '{': return parse_container(p, depth, QIX_JSON_OBJ);
    case '[': return parse_container(p, depth, QIX_JSON_ARR);
    case '"': return parse_string(p);
    case 't': return parse_literal(p, "true", QIX_JSON_TRUE);
    case 'f': return parse_literal(p, "false", QIX_JSON_FALSE);
    case 'n': return parse_literal(p, "null", QIX_JSON_NULL);
    // Any other byte ends up here; parse_number refuses what does not begin with a minus or a
    // digit.
    default: return parse_number(p);
    }
}

int parse(qix_json_doc *doc, const char *text, size_t len, qix_json_tok *toks, int cap,
          size_t limit)
{
    // Clearing first leaves ntok at 0 when the parse fails, so the accessors refuse every index of
    // such a document.
    memset(doc, 0, sizeof *doc);
    // The limits of the three entry points are at most UINT32_MAX, which is what lets token
    // offsets be stored in 32 bits.
    if (!text || !toks || cap <= 0 || len > limit)
        return -1;
    parser p = {(const uint8_t *)text, len, 0, toks, cap, 0};
    if (parse_value(&p, 0) < 0)
        return -1;
    skip_ws(&p);
    // Anything but whitespace behind the value is an error, so "{} {}" is refused.
    if (p.pos != len)
        return -1;
    doc->text = text;
    doc->len = len;
    doc->toks = toks;
    doc->ntok = p.n;
    doc->cap = cap;
    return 0;
}

// The common gate of the typed accessors: the token at i when it exists and has the wanted type,
// else null. A negative index fails too, so the -1 of a lookup can be passed on without a check.
const qix_json_tok *tok_of(const qix_json_doc *doc, int i, uint8_t type)
{
    if (!doc || i < 0 || i >= doc->ntok || doc->toks[i].type != type)
        return nullptr;
    return &doc->toks[i];
}

} // namespace

int qix_json_parse(qix_json_doc *doc, const char *text, size_t len, qix_json_tok *toks, int cap)
{
    return parse(doc, text, len, toks, cap, QIX_JSON_MAX_TEXT);
}

int qix_json_parse_file(qix_json_doc *doc, const char *text, size_t len, qix_json_tok *toks,
                        int cap)
{
    return parse(doc, text, len, toks, cap, QIX_JSON_MAX_FILE);
}

int qix_json_parse_reply(qix_json_doc *doc, const char *text, size_t len, qix_json_tok *toks,
                         int cap)
{
    return parse(doc, text, len, toks, cap, QIX_JSON_MAX_REPLY);
}

int qix_json_get(const qix_json_doc *doc, int obj, const char *key)
{
    const qix_json_tok *o = tok_of(doc, obj, QIX_JSON_OBJ);
    if (!o || !key)
        return -1;
    size_t klen = strlen(key);
    int k = obj + 1;
    for (int m = 0; m < o->count; m++) {
        char buf[QIX_JSON_KEY_MAX];
        const char *t;
        size_t n;
        // Parsing has refused duplicate keys, so the first match is the only one. Its value is the
        // token right behind the key.
        if (key_text(doc->text, &doc->toks[k], buf, &t, &n) == 0 && n == klen &&
            memcmp(t, key, n) == 0)
            return k + 1;
        // Jumps over the whole subtree of the value to the next key; the cost grows with the
        // number of members, not with the size of their values.
        k = (int)doc->toks[k + 1].next;
    }
    return -1;
}

int qix_json_item(const qix_json_doc *doc, int arr, int i)
{
    const qix_json_tok *a = tok_of(doc, arr, QIX_JSON_ARR);
    if (!a || i < 0 || i >= a->count)
        return -1;
    int e = arr + 1;
    // Each step skips one element with its subtree. In [[1,2],3] element 0 is token 1, whose next
    // is 4, the token of the 3.
    while (i-- > 0)
        e = (int)doc->toks[e].next;
    return e;
}

int qix_json_str(const qix_json_doc *doc, int tok, char *out, size_t size)
{
    const qix_json_tok *t = tok_of(doc, tok, QIX_JSON_STR);
    if (!t || !out || size == 0)
        return -1;
    const uint8_t *s = (const uint8_t *)doc->text + t->start;
    size_t len = t->end - t->start;
    // Measure first so that out stays unchanged on failure.
    long n = unescape(s, len, nullptr, 0);
    if (n < 0 || (size_t)n >= size)
        return -1;
    return (int)unescape(s, len, out, size);
}

int qix_json_eq(const qix_json_doc *doc, int tok, const char *text)
{
    const qix_json_tok *t = tok_of(doc, tok, QIX_JSON_STR);
    // A string with an escape does not match even if it would unescape to the same text;
    // qix_json_str is the way to compare such values.
    if (!t || t->escaped || !text)
        return 0;
    size_t n = t->end - t->start;
    return strlen(text) == n && memcmp(doc->text + t->start, text, n) == 0;
}

int qix_json_int(const qix_json_doc *doc, int tok, int64_t min, int64_t max, int64_t *out)
{
    const qix_json_tok *t = tok_of(doc, tok, QIX_JSON_NUM);
    if (!t || !out)
        return -1;
    const char *s = doc->text + t->start, *e = doc->text + t->end;
    int neg = s < e && *s == '-';
    // neg is 0 or 1 and so also the number of bytes to skip.
    s += neg;
    if (s == e)
        return -1;
    uint64_t v = 0;
    for (; s < e; s++) {
        if (*s < '0' || *s > '9')
            return -1; // a fraction or an exponent
        uint64_t d = (uint64_t)(*s - '0');
        // Tests before multiplying whether v * 10 + d still fits 64 bits, since unsigned
        // arithmetic would wrap silently.
        if (v > (UINT64_MAX - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    // The negative range reaches one further: 9223372036854775808 is accepted only behind a minus
    // sign.
    const uint64_t lim = (uint64_t)INT64_MAX + (uint64_t)neg;
    if (v > lim)
        return -1;
    // Negating in unsigned arithmetic avoids the signed overflow that -INT64_MIN would cause.
    int64_t r = neg ? (int64_t)(0 - v) : (int64_t)v;
    if (r < min || r > max)
        return -1;
    *out = r;
    return 0;
}

int qix_json_bool(const qix_json_doc *doc, int tok, int *out)
{
    if (!doc || !out || tok < 0 || tok >= doc->ntok)
        return -1;
    uint8_t type = doc->toks[tok].type;
    if (type != QIX_JSON_TRUE && type != QIX_JSON_FALSE)
        return -1;
    *out = type == QIX_JSON_TRUE;
    return 0;
}

int qix_json_b64(const qix_json_doc *doc, int tok, uint8_t *out, size_t size)
{
    const qix_json_tok *t = tok_of(doc, tok, QIX_JSON_STR);
    if (!t || t->escaped || !out)
        return -1;
    const char *s = doc->text + t->start;
    // Four characters decode to three bytes, and a rest of two or three characters to one or two
    // more: 43 characters need 10 * 3 + 2 = 32 bytes.
    size_t len = t->end - t->start;
    // The decoder clears its output when the text is bad: check the text first, in whole
    // groups through a small buffer, so that out stays unchanged on failure.
    if (len / 4 * 3 + (len % 4 ? len % 4 - 1 : 0) > size)
        return -1;
    // Holds the 48 bytes that a group of 64 characters decodes to. 64 is a multiple of four, so
    // cutting the text there splits no unit; only the last group may be shorter.
    uint8_t tmp[48];
    for (size_t off = 0; off < len; off += 64)
        if (qix_b64url_decode(s + off, len - off < 64 ? len - off : 64, tmp, sizeof tmp) < 0)
            return -1;
    return qix_b64url_decode(s, len, out, size);
}

// In this and the two functions below a missing key yields index -1, which the accessor refuses,
// so the caller sees the same -1 for an absent member and for an unusable one.
int qix_json_get_str(const qix_json_doc *doc, int obj, const char *key, char *out, size_t size)
{
    return qix_json_str(doc, qix_json_get(doc, obj, key), out, size);
}

int qix_json_get_int(const qix_json_doc *doc, int obj, const char *key, int64_t min, int64_t max,
                     int64_t *out)
{
    return qix_json_int(doc, qix_json_get(doc, obj, key), min, max, out);
}

int qix_json_get_b64(const qix_json_doc *doc, int obj, const char *key, uint8_t *out,
                     size_t size)
{
    return qix_json_b64(doc, qix_json_get(doc, obj, key), out, size);
}
