// JSON: a strict, allocation-free reader and a fixed-buffer writer.
//
// The reader validates a whole text in one pass and fills a caller-supplied token array, one
// token per value in document order; strings are never copied. Accessors then read values by
// token index: -1 means absent, and any index out of range or of the wrong type fails.
//
// The writer appends compact JSON to a caller buffer. It places commas and brackets itself and
// has a sticky failure flag: after the first overflow or misuse nothing more is written, and
// qix_jw_finish reports -1, so a caller checks once at the end.
#pragma once
#include <cstddef>
#include <cstdint>

// Limits that peers and stored files rely on.
constexpr size_t QIX_JSON_MAX_TEXT = 32768;   // bytes of one message or body
constexpr size_t QIX_JSON_MAX_FILE = 524288;  // bytes of one state file
constexpr size_t QIX_JSON_MAX_REPLY = UINT32_MAX; // bytes of a local daemon's reply: token offsets
constexpr int QIX_JSON_MAX_DEPTH = 6;         // nested objects and arrays
constexpr int QIX_JSON_MAX_MEMBERS = 256;     // members of an object, elements of an array
constexpr size_t QIX_JSON_KEY_MAX = 256;      // an escaped key unescapes into this, terminator included

enum {
    QIX_JSON_OBJ = 1,
    QIX_JSON_ARR = 2,
    QIX_JSON_STR = 3,
    QIX_JSON_NUM = 4,
    QIX_JSON_TRUE = 5,
    QIX_JSON_FALSE = 6,
    QIX_JSON_NULL = 7,
};

// One value. An object's token is followed by its members as key token (a string) then the
// value's subtree; an array's token by its elements' subtrees.
struct qix_json_tok {
    uint8_t type;    // QIX_JSON_*
    uint8_t escaped; // string: 1 when it holds at least one backslash escape
    uint16_t count;  // object: members; array: elements
    uint32_t start;  // string: the byte after the opening quote; others: the first byte
    uint32_t end;    // string: the closing quote; others: one past the last byte
    uint32_t next;   // index of the token after this value's whole subtree
};

// A parse over a caller-owned text, which must outlive the document.
struct qix_json_doc {
    const char *text;
    size_t len;
    qix_json_tok *toks;
    int32_t ntok;
    int32_t cap;
};

// ---- reader -------------------------------------------------------------------------------
// Exactly one value with only whitespace around it must fill the text. 0, or -1 on a syntax
// error, invalid UTF-8, a duplicate key, nesting deeper than 6, more than 256 members, too few
// tokens, or a text longer than QIX_JSON_MAX_TEXT. On failure the tokens are undefined.
int qix_json_parse(qix_json_doc *doc, const char *text, size_t len, qix_json_tok *toks, int cap);
// The same with the limit QIX_JSON_MAX_FILE, for state files.
int qix_json_parse_file(qix_json_doc *doc, const char *text, size_t len, qix_json_tok *toks,
                        int cap);
// The same with the limit QIX_JSON_MAX_REPLY, for the replies of the control interface, which
// are as long as the daemon's output (a status of many nodes and forwards): only the caller's
// tokens bound them.
int qix_json_parse_reply(qix_json_doc *doc, const char *text, size_t len, qix_json_tok *toks,
                         int cap);

// Accessors leave their outputs unchanged when they fail.
int qix_json_get(const qix_json_doc *doc, int obj, const char *key); // value token, or -1
int qix_json_item(const qix_json_doc *doc, int arr, int i);          // element token, or -1
// The unescaped string, zero-terminated, and its length; -1 when tok is not a string, size is
// 0, it holds \u0000, or it does not fit with its terminator.
int qix_json_str(const qix_json_doc *doc, int tok, char *out, size_t size);
// 1 when tok is a string without escapes whose bytes equal text exactly, else 0.
int qix_json_eq(const qix_json_doc *doc, int tok, const char *text);
// 0, or -1 when tok is not a number, has a fraction or exponent, does not fit 64 bits, or lies
// outside [min, max].
int qix_json_int(const qix_json_doc *doc, int tok, int64_t min, int64_t max, int64_t *out);
int qix_json_bool(const qix_json_doc *doc, int tok, int *out); // 0 (out 1 or 0), or -1
// A string without escapes decoded as base64url without padding: decoded length, or -1.
int qix_json_b64(const qix_json_doc *doc, int tok, uint8_t *out, size_t size);

// qix_json_get followed by the accessor.
int qix_json_get_str(const qix_json_doc *doc, int obj, const char *key, char *out, size_t size);
int qix_json_get_int(const qix_json_doc *doc, int obj, const char *key, int64_t min, int64_t max,
                     int64_t *out);
int qix_json_get_b64(const qix_json_doc *doc, int obj, const char *key, uint8_t *out,
                     size_t size);

// ---- writer -------------------------------------------------------------------------------
struct qix_jw {
    char *buf;
    size_t cap;
    size_t len;
    int failed;                          // sticky
    int depth;                           // open containers, 0..QIX_JSON_MAX_DEPTH
    uint8_t first[QIX_JSON_MAX_DEPTH + 1]; // per level: no item written yet
    char kind[QIX_JSON_MAX_DEPTH + 1];     // per level: '{' or '['
    int after_key;                       // a key was written and its value is due
};

void qix_jw_init(qix_jw *w, char *buf, size_t cap);
// Values. Inside an object a value must follow a key, else the writer fails.
void qix_jw_obj(qix_jw *w); // a seventh level fails
void qix_jw_arr(qix_jw *w);
void qix_jw_end(qix_jw *w); // fails at depth 0 or right after a key
void qix_jw_key(qix_jw *w, const char *key); // inside an object only, not twice in a row
// Strings are written as valid UTF-8: invalid sequences become U+FFFD.
void qix_jw_str(qix_jw *w, const char *text);
void qix_jw_strn(qix_jw *w, const char *text, size_t len);
void qix_jw_raw(qix_jw *w, const char *bytes, size_t len); // pre-built JSON, unchecked; not empty
void qix_jw_int(qix_jw *w, int64_t v);
void qix_jw_bool(qix_jw *w, int v);
void qix_jw_null(qix_jw *w);
void qix_jw_b64(qix_jw *w, const void *bytes, size_t len); // base64url without padding
// Key and value in one call; outside an object they fail.
void qix_jw_kstr(qix_jw *w, const char *key, const char *text);
void qix_jw_kint(qix_jw *w, const char *key, int64_t v);
void qix_jw_kbool(qix_jw *w, const char *key, int v);
void qix_jw_kb64(qix_jw *w, const char *key, const void *bytes, size_t len);
// Zero-terminates and returns the length; -1 when the writer failed or no byte is left for the
// terminator. Open containers are not checked.
int qix_jw_finish(qix_jw *w);
