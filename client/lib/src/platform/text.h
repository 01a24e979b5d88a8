// The output buffer and the small strict text parsers.
#pragma once
#include <cstddef>
#include <cstdint>

// Growable text buffer with a sticky failure flag: after the first failure every write is
// ignored, so a writer checks once at the end. A zero-filled record is an empty buffer.
struct qix_out {
    char *data;      // zero-terminated when not null
    size_t len;      // bytes written, terminator excluded
    size_t cap;      // bytes allocated
    int failed;
};

void qix_out_write(qix_out *out, const void *bytes, size_t len);
void qix_out_printf(qix_out *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A JSON string literal: '"' and '\\' escaped, LF CR TAB as \n \r \t, other control bytes as
// \u00XX; well-formed UTF-8 is copied, and each ill-formed piece (see qix_utf8_next) becomes
// U+FFFD, so the literal is always valid JSON whatever the bytes were (a host name, a path).
void qix_out_json_str(qix_out *out, const void *bytes, size_t len);
void qix_out_free(qix_out *out); // frees data and zeroes every field

// Decodes the UTF-8 sequence at the start of s (len bytes). Returns the bytes it takes (1 to 4;
// 0 only when len is 0) and sets *cp to the code point, or to QIX_UTF8_BAD when those bytes are
// not well-formed UTF-8 (overlong, a surrogate, above U+10FFFF, a stray or missing continuation
// byte). A bad piece is one byte, or the longest start of a sequence that could have been
// valid, and stands for one U+FFFD.
constexpr uint32_t QIX_UTF8_BAD = 0xffffffffu;
size_t qix_utf8_next(const void *s, size_t len, uint32_t *cp);

// Text that another party chose (the platform, a peer, another account), made fit for a
// terminal: control characters (below 0x20, 0x7f, U+0080..U+009F), the line and paragraph
// separators, the bidirectional embeddings, overrides, isolates and marks, and the characters
// that show nothing (zero-width space and joiners, word joiner, zero-width no-break space) are
// shown as "\xHH" or "\uHHHH", and each byte of ill-formed UTF-8 as "\xHH"; the rest is
// copied. Writes at most size - 1 bytes, never part of an escape or of a character, and the
// terminator (size > 0); null in is the empty text. Returns out, so that it can stand as a printf argument. A size of
// 4 x strlen(in) + 1 always holds the whole text.
const char *qix_text_shown(const char *in, char *out, size_t size);

// The parsers return 0 and move the cursor past what they read, or -1 with the cursor unchanged.

// Next whitespace-separated word; -1 at the end of the text or when it needs out_size bytes.
int qix_text_word(const char **cursor, char *out, size_t out_size);
// Decimal int32 (leading whitespace and a sign allowed); -1 without digits or out of range.
int qix_text_int(const char **cursor, int32_t *out);
// Hexadecimal uint32 with an optional "0x"; -1 on a "-" sign, without digits or out of range.
int qix_text_hex(const char **cursor, uint32_t *out);
// A port number: decimal filling the whole text (leading blanks and a sign as strtol reads them)
// from lo (0 where a port may be left to the system, else 1) to 65535; -1 for anything else.
// Every port that a command, a configuration key or a forward text gives is read by it.
long qix_port_parse(const char *text, long lo);
// Percent-decodes len bytes of in into out, zero-terminated: the decoded length, or -1 for a
// '%' without two hex digits, a decoded control byte (below 0x20, or 0x7f) or more than
// size - 1 bytes.
long qix_text_pct_decode(const char *in, size_t len, char *out, size_t size);
// The same for a file name, in which any byte but NUL may stand: -1 only for a bad escape, a
// decoded NUL or no room.
long qix_text_pct_decode_name(const char *in, size_t len, char *out, size_t size);
// The value of one hex digit (either case), or -1.
int qix_hex_digit(int c);
// Six hex groups of at most ff separated by ':' and nothing after; 0, or -1.
int qix_text_mac(const char *text, uint8_t out[6]);
// The code of a "HTTP/1.x NNN" status line (100..999), or -1.
int qix_http_status(const char *line);
// Expiry in Unix seconds of "never" (0), a relative time ("90m", "1.5h", "+2e1s", units s m h d
// w, added to now_s) or a local date and time "YYYY-MM-DD HH:MM" (or with a 'T') after the
// start of 1970; -1 invalid.
int64_t qix_text_expiry(const char *text, int64_t now_s);
