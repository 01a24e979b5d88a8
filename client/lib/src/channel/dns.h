// DNS TXT queries for the server-list sources (RFC 1035 wire format; every field big-endian).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t QIX_DNS_TYPE_TXT = 16;
constexpr uint16_t QIX_DNS_CLASS_IN = 1;
constexpr uint16_t QIX_DNS_FLAG_RD = 0x0100;    // the only flag a query sets
constexpr size_t QIX_DNS_HEADER = 12;
constexpr size_t QIX_DNS_LABEL_MAX = 63;
constexpr int QIX_DNS_NAME_LABELS_MAX = 128; // labels skipped in one name before giving up

// One TXT answer: its character-strings joined without separators. The bytes are valid only
// during the call.
typedef void (*qix_dns_txt_cb)(const uint8_t *text, size_t len, void *arg);

// Builds a TXT query for name (one trailing "." accepted; "" asks for the root). Returns the
// query length, or -1 when cap < strlen(name) + 18 or a label is empty or longer than 63 bytes.
int qix_dns_txt_query(const char *name, uint16_t id, uint8_t *buf, size_t cap);

// Checks a whole response, then calls cb once per TXT answer in order. Returns the number of
// TXT answers (0 when there are none), or -1 for a malformed or unsuccessful response, in which
// case cb is never called.
int qix_dns_txt_answers(const uint8_t *msg, size_t len, qix_dns_txt_cb cb, void *arg);
