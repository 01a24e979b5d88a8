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
// A JSON string literal; invalid UTF-8 is written as U+FFFD so that the result always parses.
void qix_out_json_str(qix_out *out, const void *bytes, size_t len);
void qix_out_free(qix_out *out);

int qix_text_word(const char **cursor, char *out, size_t out_size); // 0, or -1
int qix_text_int(const char **cursor, int32_t *out);                // 0, or -1
int qix_text_hex(const char **cursor, uint32_t *out);               // 0, or -1
int qix_text_mac(const char *text, uint8_t out[6]);                 // 0, or -1
int qix_http_status(const char *line);                              // 100..999, or -1
int64_t qix_text_expiry(const char *text, int64_t now_s);           // s, 0 never, -1 invalid
