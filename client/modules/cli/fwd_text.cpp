// The forward text: reading into a forward options record and printing back.
#include "fwd_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "qix/qix.h"

namespace {

// Turns a forward text into an options record and back, and words the reason when a text does not
// read. Parsing copies the text to the caller's scratch, cuts a protocol suffix, splits the copy
// at its colons and checks the fields. The record then points into scratch, so scratch must live
// as long as the record is used. qix_fwd_why takes the same steps in the same order, so that it
// names the fault that stopped the parse.
constexpr int FIELDS_MAX = 4;
constexpr size_t SUFFIX_LEN = 4; // "/udp", "/tcp"
const char ALL_ADDRS[] = "0.0.0.0";
const char LOOPBACK[] = "127.0.0.1";

// A port field read whole in base 10, within [lo, 65535]; -1 when it is not.
long port_of(const char *field, long lo) { return qix_port_parse(field, lo); }

bool suffix_cut(char *text, size_t *len, const char *suffix)
{
    // A text no longer than the suffix is refused, which also keeps the comparison from starting
    // before the text. strcmp runs to the closing 0, so only an ending matches.
    if (*len <= SUFFIX_LEN || strcmp(text + *len - SUFFIX_LEN, suffix) != 0)
        return false;
    *len -= SUFFIX_LEN;
    text[*len] = 0;
    return true;
}

// Appends text to out[*at..size), cut to fit; false once out is full.
bool put(char *out, size_t size, size_t *at, const char *text)
{
    if (*at + 1 >= size)
        return false;
    size_t n = strlen(text), room = size - 1 - *at;
    if (n > room)
        n = room;
    memcpy(out + *at, text, n);
    *at += n;
    out[*at] = 0;
    // A text that was cut still gives true. *at is then size - 1, and it is the next call that
    // reports out as full.
    return true;
}

// A host goes in brackets when it holds ':' (an IPv6 address), and when it starts with '[' but
// holds no ']': written plainly, the next ']' of the text would close it when read again.
bool put_host(char *out, size_t size, size_t *at, const char *host)
{
    bool wrap = strchr(host, ':') || (host[0] == '[' && !strchr(host, ']'));
    return (!wrap || put(out, size, at, "[")) && put(out, size, at, host) &&
           (!wrap || put(out, size, at, "]"));
}

int parse_fields(char kind, char **f, int n, qix_forward_opt *o)
{
    // has_bind is also the index of the port: in BIND:PORT:HOST:HOSTPORT it is 1 and the host is
    // f[2]; without BIND it is 0 and the host is f[1].
    int has_bind = kind == 'D' ? n == 2 : n == 4;
    if (kind == 'D' ? n > 2 : n < 3)
        return -1;
    long port = port_of(f[has_bind], 0);
    if (port < 0)
        return -1;
    if (has_bind)
        o->bind_host = qix_fwd_bind(f[0]);
    o->bind_port = (uint16_t)port;
    if (kind == 'D')
        return 0;
    const char *host = f[has_bind + 1];
    long target = port_of(f[has_bind + 2], 1);
    if (!*host || target < 0)
        return -1;
    // Only the pointer is kept, so the field's buffer must outlive the record.
    o->target_host = host;
    o->target_port = (uint16_t)target;
    return 0;
}

} // namespace

const char *qix_fwd_bind(const char *text)
{
    return !text || !*text || strcmp(text, "*") == 0 ? ALL_ADDRS : text;
}

// Cuts text in place, and the parts point into it. "[::1]:80:host:22" gives "::1", "80", "host"
// and "22". Empty fields count, so "a:" gives two; more than max fields give -1.
int qix_fwd_split(char *text, char **parts, int max)
{
    if (max <= 0)
        return -1;
    int n = 0;
    char *p = text;
    for (;;) {
        if (n == max)
            return -1;
        char *close = *p == '[' ? strchr(p, ']') : nullptr;
        // A bracket counts only when its field ends right after it. Otherwise, as in "[::1]x:80",
        // the text is split at every colon, brackets and all.
        if (close && (close[1] == ':' || close[1] == 0)) {
            parts[n++] = p + 1;
            *close = 0;
            p = close + 1;
        } else {
            parts[n++] = p;
            p += strcspn(p, ":");
        }
        if (*p == 0)
            return n;
        *p++ = 0; // the ':' after the field
    }
}

int qix_fwd_parse(char kind, const char *text, qix_forward_opt *o, char *scratch,
                  size_t scratch_size)
{
    // Done before any check, so the record is initialised even when the text is refused.
    qix_forward_opt_init_size(o, sizeof *o);
    if (kind != 'L' && kind != 'D' && kind != 'R')
        return -1;
    o->kind = kind == 'L' ? 1 : kind == 'D' ? 2 : 3;
    int rc = -1;
    size_t len = text ? strlen(text) : 0;
    if (text && scratch && len < scratch_size) {
        memcpy(scratch, text, len + 1);
        bool udp = suffix_cut(scratch, &len, "/udp");
        if (!udp)
            suffix_cut(scratch, &len, "/tcp");
        char *f[FIELDS_MAX];
        int n = qix_fwd_split(scratch, f, FIELDS_MAX);
        if (!(udp && kind == 'D') && n > 0) {
            o->protocol = udp ? 1 : 0;
            rc = parse_fields(kind, f, n, o);
        }
    }
    if (rc != 0 && kind == 'D')
        o->bind_port = 0xffff;
    return rc;
}

namespace {

// A port field that is a port followed by "/" and more (a page, or nothing: an address copied
// from a URL such as "127.0.0.1:8123/"): the words that say what to drop, else null.
const char *page_after_port(const char *field, long lo, char *hint, size_t size)
{
    const char *slash = strchr(field, '/');
    char port[8];
    // The part before the slash must fit port with its closing 0, so 7 characters at most; a
    // longer one is no port anyway.
    if (!slash || (size_t)(slash - field) >= sizeof port)
        return nullptr;
    snprintf(port, sizeof port, "%.*s", (int)(slash - field), field);
    if (port_of(port, lo) < 0)
        return nullptr;
    snprintf(hint, size, ": drop \"%s\" (a forward reaches a port, not a page)", slash);
    return hint;
}

} // namespace

void qix_fwd_why(char kind, const char *text, char *why, size_t size)
{
    char scratch[QIX_FWD_WHY_TEXT];
    size_t len = text ? strlen(text) : 0;
    const char *form = kind == 'D' ? "[BIND:]PORT" : "[BIND:]PORT:HOST:HOSTPORT[/udp]";
    if (kind != 'L' && kind != 'D' && kind != 'R') {
        snprintf(why, size, "the kind is -L, -D or -R");
        return;
    }
    if (!text || len >= sizeof scratch) {
        snprintf(why, size, "the text is too long");
        return;
    }
    memcpy(scratch, text, len + 1);
    bool udp = suffix_cut(scratch, &len, "/udp");
    if (!udp)
        suffix_cut(scratch, &len, "/tcp");
    if (udp && kind == 'D') {
        snprintf(why, size, "/udp is for -L and -R (a SOCKS proxy carries TCP)");
        return;
    }
    char *f[FIELDS_MAX];
    int n = qix_fwd_split(scratch, f, FIELDS_MAX);
    if (n < 0 || (kind == 'D' ? n > 2 : n < 3)) {
        snprintf(why, size, "the form is -%c %s (an IPv6 address in brackets)", kind, form);
        return;
    }
    int has_bind = kind == 'D' ? n == 2 : n == 4;
    char hint[QIX_FWD_WHY_TEXT];
    if (port_of(f[has_bind], 0) < 0) {
        const char *drop = page_after_port(f[has_bind], 0, hint, sizeof hint);
        snprintf(why, size, "PORT \"%s\" is not a port number%s", f[has_bind],
                 drop ? drop : " (0 to 65535)");
        return;
    }
    if (kind != 'D' && !*f[has_bind + 1]) {
        snprintf(why, size, "HOST is empty");
        return;
    }
    if (kind != 'D' && port_of(f[has_bind + 2], 1) < 0) {
        const char *drop = page_after_port(f[has_bind + 2], 1, hint, sizeof hint);
        snprintf(why, size, "HOSTPORT \"%s\" is not a port number%s", f[has_bind + 2],
                 drop ? drop : " (1 to 65535)");
        return;
    }
    // Reached when none of the checks above found a fault, so only the general form is left to
    // give.
    snprintf(why, size, "the form is -%c %s", kind, form);
}

size_t qix_fwd_spec(char kind, int udp, const char *bind_host, uint16_t port,
                    const char *target_host, uint16_t target_port, char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = 0;
    size_t at = 0;
    char num[8];
    bool ok = true;
    if (bind_host && strcmp(bind_host, LOOPBACK) != 0)
        ok = put_host(out, size, &at, strcmp(bind_host, ALL_ADDRS) == 0 ? "*" : bind_host) &&
             put(out, size, &at, ":");
    snprintf(num, sizeof num, "%u", (unsigned)port);
    ok = ok && put(out, size, &at, num);
    if (ok && kind != 'D' && target_host && *target_host) {
        snprintf(num, sizeof num, "%u", (unsigned)target_port);
        ok = put(out, size, &at, ":") && put_host(out, size, &at, target_host) &&
             put(out, size, &at, ":") && put(out, size, &at, num);
    }
    if (ok && udp)
        put(out, size, &at, "/udp");
    // The length without the closing 0. A cut text has length size - 1, the same as one that just
    // fits.
    return at;
}
