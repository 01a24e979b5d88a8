// Configuration store: parallel arrays of owned keys and values, the key tables, the file
// loader and the in-place file editor. Values may be secrets (passwords, keys), so every value
// buffer is wiped before it is freed or shortened in place.
#include "platform/conf.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/text.h"

namespace {

constexpr int32_t FIRST_CAP = 16; // entries allocated at first; doubles

// Every key the system reads from its configuration. Modules add keys of their own, which must
// not be in this table.
const char *const known_keys[] = {
    "control", "control_token", "cred", "dir", "direct", "direct_psk", "direct_psk_file",
    "hosted_trust", "hosted_service", "hosted_exec", "hosted_max_conns", "hosted_ip_conns",
    "hosted_ip_rate", "sig_idle_s", "sig_wake_s", "udp_on_demand", "udp_public", "doh_servers",
    "hw_info", "keep_awake", "log", "log_level", "max_calls", "model", "model_cred", "password",
    "node", "peer_idle", "pidfile", "portmap", "web_dir", "punch_lead_ms", "punch_sockets",
    "report_host", "resource", "root", "serial", "serial_file", "server", "server_pub",
    "serverlist", "serverlist_saved", "state", "connect_mode", "udp_port",
};

// Keys whose values are secrets (qix_conf_secret).
const char *const secret_keys[] = {"password", "cred", "model_cred", "direct_psk"};

// Keys whose relative values name files beside the configuration file.
const char *const path_keys[] = {
    "dir", "state", "serverlist", "serverlist_saved", "direct_psk_file", "log", "pidfile",
};

// Keys that may occur many times; every occurrence is kept, in order.
const char *const multi_keys[] = {"node", "resource"};

template <size_t N> bool in_table(const char *const (&table)[N], const char *key)
{
    if (!key)
        return false;
    for (const char *k : table)
        if (strcmp(k, key) == 0)
            return true;
    return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A warning about the configuration file: logged, and added as a line to warnings when given.
__attribute__((format(printf, 2, 3))) void warn(qix_out *warnings, const char *fmt, ...)
{
    char text[QIX_CONF_PATH_SIZE + 256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    QIX_LOGW("%s", text);
    if (warnings)
        qix_out_printf(warnings, "%s\n", text);
}

// A configuration line (len bytes, no newline): the comment cut, then key and value around the
// first "=", both trimmed. False for a line without "=" or with an empty key.
struct pair {
    const char *key, *val;
    size_t klen, vlen;
};

bool split_line(const char *line, size_t len, pair *p)
{
    const char *hash = (const char *)memchr(line, '#', len);
    if (hash)
        len = (size_t)(hash - line);
    const char *eq = (const char *)memchr(line, '=', len);
    if (!eq)
        return false;
    const char *k = line, *ke = eq, *v = eq + 1, *ve = line + len;
    while (k < ke && is_space(*k))
        k++;
    while (ke > k && is_space(ke[-1]))
        ke--;
    while (v < ve && is_space(*v))
        v++;
    while (ve > v && is_space(ve[-1]))
        ve--;
    if (k == ke)
        return false;
    *p = {k, v, (size_t)(ke - k), (size_t)(ve - v)};
    return true;
}

int find(const qix_conf *c, const char *key)
{
    for (int i = 0; i < c->n; i++)
        if (strcmp(c->keys[i], key) == 0)
            return i;
    return -1;
}

int grow(qix_conf *c)
{
    int32_t cap = c->cap ? c->cap * 2 : FIRST_CAP;
    char **k = (char **)realloc(c->keys, (size_t)cap * sizeof *k);
    if (!k)
        return -1;
    c->keys = k;
    char **v = (char **)realloc(c->vals, (size_t)cap * sizeof *v);
    if (!v)
        return -1;
    c->vals = v;
    size_t *vc = (size_t *)realloc(c->val_caps, (size_t)cap * sizeof *vc);
    if (!vc)
        return -1;
    c->val_caps = vc;
    c->cap = cap;
    return 0;
}

int add(qix_conf *c, const char *key, const char *value, size_t vlen)
{
    size_t klen = strlen(key);
    if (c->n >= qix_conf_max(c) || klen == 0 || klen > QIX_CONF_KEY_MAX)
        return -1;
    if (c->n == c->cap && grow(c) < 0)
        return -1;
    char *k = strdup(key);
    char *v = (char *)malloc(vlen + 1);
    if (!k || !v) {
        free(k);
        free(v);
        return -1;
    }
    memcpy(v, value, vlen + 1);
    c->keys[c->n] = k;
    c->vals[c->n] = v;
    c->val_caps[c->n] = vlen + 1;
    c->n++;
    return 0;
}

// In place when the value fits (the old text's tail wiped), else a new copy, and the old one
// retired so that pointers handed out earlier stay readable.
int replace(qix_conf *c, int i, const char *value, size_t vlen)
{
    if (vlen + 1 <= c->val_caps[i]) {
        memmove(c->vals[i], value, vlen + 1);
        memset(c->vals[i] + vlen + 1, 0, c->val_caps[i] - vlen - 1);
        return 0;
    }
    char *v = (char *)malloc(vlen + 1);
    if (!v)
        return -1;
    char **r = (char **)realloc(c->retired, (size_t)(c->nretired + 1) * sizeof *r);
    if (!r) {
        free(v);
        return -1;
    }
    c->retired = r;
    memcpy(v, value, vlen + 1);
    c->retired[c->nretired++] = c->vals[i];
    c->vals[i] = v;
    c->val_caps[i] = vlen + 1;
    return 0;
}

void wipe_free(char *s, size_t n)
{
    if (!s)
        return;
    qix_wipe(s, n);
    free(s);
}

// Reads one line of at most QIX_CONF_LINE_MAX bytes into line (without its newline). Returns
// its length; -1 at the end of the file; -2 for a line that is too long or holds a nul byte,
// which has been read to its end and is to be skipped whole.
long read_line(FILE *f, char *line)
{
    size_t n = 0;
    bool skip = false;
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
        if (n < QIX_CONF_LINE_MAX)
            line[n++] = (char)c;
        else
            skip = true;
        if (c == 0)
            skip = true;
    }
    if (c == EOF && n == 0 && !skip)
        return -1;
    return skip ? -2 : (long)n;
}

bool key_ok(const char *key)
{
    if (!key || !*key)
        return false;
    for (const char *p = key; *p; p++)
        if (!(*p >= 'a' && *p <= 'z') && *p != '_')
            return false;
    return true;
}

struct buf {
    char *p;
    size_t len, cap;
};

void put(buf *b, const char *s, size_t n)
{
    memcpy(b->p + b->len, s, n); // the buffer is sized for the whole result up front
    b->len += n;
}

void put_pair(buf *b, const char *key, const char *value)
{
    put(b, key, strlen(key));
    put(b, " = ", 3);
    put(b, value, strlen(value));
    put(b, "\n", 1);
}

} // namespace

int qix_conf_known(const char *key) { return in_table(known_keys, key); }

int qix_conf_value_ok(const char *value)
{
    if (!value)
        return 0;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)value; *p; p++, n++)
        if (*p < 32 || *p == 127 || *p == '#')
            return 0;
    return n <= QIX_CONF_VALUE_OK_MAX;
}

int qix_conf_max(const qix_conf *conf)
{
    return conf && conf->max > 0 ? conf->max : QIX_CONF_MAX_ENTRIES;
}

int qix_conf_has_room(const qix_conf *conf, const char *key)
{
    return conf && key &&
           ((!in_table(multi_keys, key) && find(conf, key) >= 0) || conf->n < qix_conf_max(conf));
}

int qix_conf_set(qix_conf *conf, const char *key, const char *value)
{
    if (!conf || !key || !value)
        return -1;
    size_t vlen = strlen(value);
    if (vlen > QIX_CONF_VALUE_MAX) {
        if (!conf->bad_key[0])
            snprintf(conf->bad_key, sizeof conf->bad_key, "%s", key);
        return -1;
    }
    if (!in_table(multi_keys, key)) {
        int i = find(conf, key);
        if (i >= 0)
            return replace(conf, i, value, vlen);
    }
    return add(conf, key, value, vlen);
}

int qix_conf_set_rel(qix_conf *conf, const char *conf_path, const char *key, const char *value)
{
    if (!value || !in_table(path_keys, key) || !*value || strcmp(value, "off") == 0 ||
        qix_path_is_abs(value) || !conf_path)
        return qix_conf_set(conf, key, value);
    char abs[QIX_CONF_PATH_SIZE];
    if (qix_abspath(conf_path, abs, sizeof abs) < 0)
        return qix_conf_set(conf, key, value);
    const char *slash = strrchr(abs, '/');
    if (!slash)
        return qix_conf_set(conf, key, value);
    // Too long a result is refused by qix_conf_set like any long value.
    char joined[QIX_CONF_PATH_SIZE + QIX_CONF_VALUE_MAX + 2];
    snprintf(joined, sizeof joined, "%.*s%s", (int)(slash - abs + 1), abs, value);
    int r = qix_conf_set(conf, key, joined);
    qix_wipe(joined, sizeof joined);
    return r;
}

const char *qix_conf_get(const qix_conf *conf, const char *key, const char *def)
{
    const char *v = qix_conf_get_n(conf, key, 0);
    return v ? v : def;
}

const char *qix_conf_get_n(const qix_conf *conf, const char *key, int n)
{
    if (!conf || !key || n < 0)
        return nullptr;
    for (int i = 0; i < conf->n; i++)
        if (strcmp(conf->keys[i], key) == 0 && n-- == 0)
            return conf->vals[i];
    return nullptr;
}

char *qix_conf_get_path(const qix_conf *conf, const char *key, const char *def, char *out,
                        size_t size)
{
    if (!out || size == 0)
        return out;
    const char *v = qix_conf_get(conf, key, nullptr);
    const char *slash = conf ? strrchr(conf->path, '/') : nullptr;
    int n;
    if (v)
        n = snprintf(out, size, "%s", v);
    else if (slash)
        n = snprintf(out, size, "%.*s%s", (int)(slash - conf->path + 1), conf->path, def);
    else
        n = snprintf(out, size, "%s", def);
    if (n < 0 || (size_t)n >= size)
        out[0] = 0; // a cut path would name another file
    return out;
}

void qix_conf_full_why(const qix_conf *conf, char *out, size_t size)
{
    snprintf(out, size, "%s:%d: more than %d entries: a configuration holds at most %d key = value lines",
             conf->path, (int)conf->full_line, qix_conf_max(conf), qix_conf_max(conf));
}

int qix_conf_load(qix_conf *conf, const char *path)
{
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f)
        return -1;
    if (qix_abspath(path, conf->path, sizeof conf->path) < 0) {
        if (strlen(path) < sizeof conf->path)
            strcpy(conf->path, path);
        else
            conf->path[0] = 0;
    }
    char line[QIX_CONF_LINE_MAX + 1];
    long n;
    for (int32_t no = 1; (n = read_line(f, line)) != -1; no++) {
        pair p;
        if (n < 0 || !split_line(line, (size_t)n, &p))
            continue;
        ((char *)p.key)[p.klen] = 0;
        ((char *)p.val)[p.vlen] = 0;
        int32_t had = conf->n;
        bool new_entry = in_table(multi_keys, p.key) || find(conf, p.key) < 0;
        if (qix_conf_set_rel(conf, conf->path, p.key, p.val) != 0 && new_entry &&
            had >= qix_conf_max(conf) && !conf->full_line)
            conf->full_line = no;
    }
    qix_wipe(line, sizeof line);
    fclose(f);
    return 0;
}

namespace {

// The rule of every key with a fixed form: the one place that says which values a reader takes
// as written. The file's check at start, "set" and the command line's check before it asks a
// daemon all ask qix_conf_value_why; a key without a row takes any one-line value.
struct value_rule {
    const char *key;
    char kind;      // 'n' a decimal number from min to max, 'w' one of the words, 'k' min to max
                    // base64url 32-byte keys separated by commas or blanks, 'a' [ADDR:]PORT
    long min, max;
    const char *words; // '|'-separated, for 'w'
    const char *why;   // what the value must be, for 'w' and 'k'
};

const char ZERO_ONE[] = "0 or 1";

const value_rule value_rules[] = {
    {"udp_port", 'n', 0, 65535, nullptr, nullptr},
    {"max_calls", 'n', 0, 4096, nullptr, nullptr},
    {"punch_lead_ms", 'n', -1, 5000, nullptr, nullptr},
    {"punch_sockets", 'n', 0, 4096, nullptr, nullptr},
    {"peer_idle", 'n', 0, 86400, nullptr, nullptr},
    {"hosted_max_conns", 'n', 0, 100000, nullptr, nullptr},
    {"hosted_ip_conns", 'n', 0, 100000, nullptr, nullptr},
    {"hosted_ip_rate", 'n', 0, 100000, nullptr, nullptr},
    {"sig_idle_s", 'n', 0, 2147483, nullptr, nullptr},
    {"sig_wake_s", 'n', 0, 2147483, nullptr, nullptr},
    {"hosted_exec", 'n', 0, LONG_MAX, nullptr, nullptr},
    {"hosted_trust", 'n', 0, 1, nullptr, nullptr},
    {"hosted_service", 'w', 0, 0, "0|1", ZERO_ONE},
    {"portmap", 'w', 0, 0, "0|1", ZERO_ONE},
    {"report_host", 'w', 0, 0, "0|1", ZERO_ONE},
    {"udp_on_demand", 'w', 0, 0, "0|1", ZERO_ONE},
    {"udp_public", 'w', 0, 0, "0|1", ZERO_ONE},
    {"connect_mode", 'w', 0, 0, "p2p|secure", "p2p (direct paths first) or secure (relays only)"},
    {"log_level", 'w', 0, 0, "error|warn|info|debug|trace", "error, warn, info, debug or trace"},
    {"keep_awake", 'w', 0, 0, "busy|ac|always|off",
     "busy (while others are connected), ac (on mains power), always or off"},
    {"root", 'k', 1, 2, nullptr,
     "the platform's key: one or two base64url keys of 32 bytes, separated by a comma"},
    {"server_pub", 'k', 1, 1, nullptr, "the server's key: base64url of 32 bytes"},
    {"direct_psk", 'k', 1, 1, nullptr, "a key of qix genpsk: base64url of 32 bytes"},
    {"direct", 'a', 0, 65535, nullptr, nullptr},
};

// Keys that only a node with a platform reads: a node of direct links only has no use for them.
const char *const platform_keys[] = {
    "root", "server", "server_pub", "serverlist", "serverlist_saved", "doh_servers",
    "max_calls", "punch_lead_ms", "punch_sockets", "connect_mode", "report_host", "portmap",
    "hosted_service", "hosted_exec", "sig_idle_s", "sig_wake_s", "udp_on_demand", "udp_public",
};

bool word_in(const char *words, const char *v)
{
    size_t n = strlen(v);
    for (const char *w = words; *w;) {
        const char *bar = strchr(w, '|');
        size_t len = bar ? (size_t)(bar - w) : strlen(w);
        if (len == n && strncmp(w, v, n) == 0)
            return true;
        w += len + (bar ? 1 : 0);
    }
    return false;
}

// Pieces separated by commas and blanks, each a base64url key of 32 bytes, min to max of them.
bool keys_ok(const char *v, long min, long max)
{
    long n = 0;
    for (const char *p = v; *p;) {
        p += strspn(p, ", \t");
        size_t len = strcspn(p, ", \t");
        if (!len)
            break;
        uint8_t key[32];
        int got = len <= 64 ? qix_b64url_decode(p, len, key, sizeof key) : -1;
        qix_wipe(key, sizeof key);
        if (got != 32 || ++n > max)
            return false;
        p += len;
    }
    return n >= min;
}

const value_rule *rule_of(const char *key)
{
    for (const value_rule &r : value_rules)
        if (strcmp(r.key, key) == 0)
            return &r;
    return nullptr;
}

// Warns about a value its reader would not take as written (the reader falls back or cuts).
void check_value(qix_out *w, const char *file, long no, const char *key, const char *v)
{
    if (qix_conf_has_control(v)) {
        warn(w, "%s:%ld: the value of '%s' holds control characters", file, no, key);
        return;
    }
    char why[160];
    if (qix_conf_value_why(key, v, why, sizeof why) == 0)
        return;
    if (qix_conf_secret(key))
        warn(w, "%s:%ld: %s: %s", file, no, key, why);
    else
        warn(w, "%s:%ld: %s = %s: %s", file, no, key, v, why);
}

} // namespace

int qix_conf_has_control(const char *v)
{
    for (const char *p = v; *p; p++)
        if ((unsigned char)*p < 32 || *p == 127)
            return 1;
    return 0;
}

int qix_conf_number(const char *text, long min, long max, long *n)
{
    if (!text)
        return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end || errno == ERANGE || v < min || v > max)
        return -1;
    if (n)
        *n = v;
    return 0;
}

int qix_conf_value_why(const char *key, const char *value, char *why, size_t size)
{
    const value_rule *r = key && value ? rule_of(key) : nullptr;
    if (!r)
        return 0;
    bool ok = true;
    switch (r->kind) {
    case 'n':
        ok = qix_conf_number(value, r->min, r->max, nullptr) == 0;
        if (!ok)
            snprintf(why, size, "a number from %ld to %ld", r->min, r->max);
        return ok ? 0 : -1;
    case 'w':
        ok = word_in(r->words, value);
        break;
    case 'k':
        ok = keys_ok(value, r->min, r->max);
        break;
    case 'a': {
        // Empty: no direct listener.
        const char *colon = strrchr(value, ':');
        ok = !*value || qix_port_parse(colon ? colon + 1 : value, r->min) >= 0;
        if (!ok)
            snprintf(why, size, "[ADDR:]PORT, PORT a number from %ld to %ld", r->min, r->max);
        return ok ? 0 : -1;
    }
    }
    if (!ok)
        snprintf(why, size, "%s", r->why);
    return ok ? 0 : -1;
}

int qix_conf_platform_key(const char *key) { return in_table(platform_keys, key); }

int qix_conf_secret(const char *key) { return in_table(secret_keys, key); }

const char *qix_conf_known_key(int i)
{
    return i >= 0 && i < (int)(sizeof known_keys / sizeof *known_keys) ? known_keys[i] : nullptr;
}

int qix_conf_check_file(const char *path, int (*known)(void *arg, const char *key), void *arg,
                        qix_out *w)
{
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f)
        return -1;
    char line[QIX_CONF_LINE_MAX + 1];
    long n, no = 0;
    while ((n = read_line(f, line)) != -1) {
        no++;
        pair p;
        if (n < 0) {
            warn(w, "%s:%ld: longer than %zu bytes or holds a nul byte: ignored", path, no,
                     QIX_CONF_LINE_MAX);
            continue;
        }
        if (!split_line(line, (size_t)n, &p)) {
            const char *hash = (const char *)memchr(line, '#', (size_t)n);
            size_t len = hash ? (size_t)(hash - line) : (size_t)n;
            size_t i = 0;
            while (i < len && is_space(line[i]))
                i++;
            if (i == len)
                continue; // blank, or a comment
            if (memchr(line, '=', len))
                warn(w, "%s:%ld: no key before '=': ignored", path, no);
            else
                warn(w, "%s:%ld: not a key = value line: ignored", path, no);
            continue;
        }
        ((char *)p.key)[p.klen] = 0;
        ((char *)p.val)[p.vlen] = 0;
        if (!(known ? known(arg, p.key) : qix_conf_known(p.key))) {
            warn(w, "%s:%ld: unknown key '%s': ignored", path, no, p.key);
        } else if (p.vlen > QIX_CONF_VALUE_MAX) {
            warn(w, "%s:%ld: the value of '%s' is longer than %zu bytes", path, no, p.key,
                     QIX_CONF_VALUE_MAX);
        } else {
            check_value(w, path, no, p.key, p.val);
        }
    }
    qix_wipe(line, sizeof line);
    fclose(f);
    return 0;
}

int qix_conf_copy(qix_conf *dst, const qix_conf *src)
{
    if (dst == src)
        return 0;
    int32_t max = dst->max;
    qix_conf_free(dst);
    dst->max = max;
    memcpy(dst->path, src->path, sizeof dst->path);
    memcpy(dst->bad_key, src->bad_key, sizeof dst->bad_key);
    dst->full_line = src->full_line;
    for (int i = 0; i < src->n; i++) {
        if (qix_conf_set(dst, src->keys[i], src->vals[i]) < 0) {
            qix_conf_free(dst);
            dst->max = max;
            return -1;
        }
    }
    return 0;
}

void qix_conf_free(qix_conf *conf)
{
    if (!conf)
        return;
    for (int i = 0; i < conf->n; i++) {
        free(conf->keys[i]);
        wipe_free(conf->vals[i], conf->val_caps[i]);
    }
    for (int i = 0; i < conf->nretired; i++)
        wipe_free(conf->retired[i], strlen(conf->retired[i]));
    free(conf->keys);
    free(conf->vals);
    free(conf->val_caps);
    free(conf->retired);
    memset(conf, 0, sizeof *conf);
}

int qix_conf_file_edit(const char *path, const char *key, const char *match, const char *value)
{
    if (!path || !key_ok(key) || (value && !qix_conf_value_ok(value)))
        return -1;
    char *old = nullptr;
    long olen = qix_file_read(path, &old);
    if (olen < 0) {
        if (errno != ENOENT)
            return -1;
        olen = 0;
    }
    // The old text, a newline for its last line, and one "key = value\n" line.
    size_t klen = strlen(key), vlen = value ? strlen(value) : 0;
    buf out = {nullptr, 0, (size_t)olen + 1 + klen + 3 + vlen + 1};
    out.p = (char *)malloc(out.cap);
    if (!out.p) {
        wipe_free(old, (size_t)olen);
        return -1;
    }
    bool multi = in_table(multi_keys, key), written = false;
    for (size_t at = 0; at < (size_t)olen;) {
        const char *s = old + at;
        const char *nl = (const char *)memchr(s, '\n', (size_t)olen - at);
        size_t len = nl ? (size_t)(nl - s) : (size_t)olen - at;
        at += len + (nl != nullptr);
        // Lines the loader skips are not pairs: they stay as they are.
        pair p;
        bool mine = len <= QIX_CONF_LINE_MAX && !memchr(s, 0, len) && split_line(s, len, &p) &&
                    p.klen == klen && memcmp(p.key, key, klen) == 0;
        if (mine && !multi) {
            if (value && !written)
                put_pair(&out, key, value);
            written = true;
            continue;
        }
        if (mine && match && p.vlen == strlen(match) && memcmp(p.val, match, p.vlen) == 0)
            continue;
        put(&out, s, len);
        put(&out, "\n", 1);
    }
    if (value && (multi || !written))
        put_pair(&out, key, value);
    int r = qix_file_write(path, out.p, out.len, 0600);
    wipe_free(old, (size_t)olen);
    wipe_free(out.p, out.cap);
    return r;
}
